// modflash's check of a module's answer to an upload: a refusal's status
// line is short and free of control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/modflash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto line = modflash::RefusalLine(answer);
  if (!line) return 0;
  if (line->size() > 200 || line->rfind("HTTP/1.", 0) != 0) abort();
  if ((*line)[9] != '4' && (*line)[9] != '5') abort();
  for (char c : *line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) abort();
  return 0;
}
