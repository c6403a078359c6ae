#include "platform/settings.h"

namespace {
Settings& Storage() {
  static Settings s;
  return s;
}
}  // namespace

const Settings& GetSettings() { return Storage(); }
void SetSettings(const Settings& s) { Storage() = s; }
