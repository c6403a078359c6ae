// Reads arbitrary bytes as the relay's settings file text: a refusal always
// names its fault, and accepted settings hold every required field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pushrelay/relay_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RelaySettings settings;
  std::string error;
  const bool ok = ParseRelaySettings(std::string_view(reinterpret_cast<const char*>(data), size), &settings, &error);
  if (!ok && error.empty()) abort();
  if (ok && (settings.auth_key.empty() || settings.key_id.empty() || settings.team_id.empty() ||
             settings.topic.empty() || settings.test_token.empty() || settings.endpoint.empty()))
    abort();
  return 0;
}
