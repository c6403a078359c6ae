// The LCD panel's "L" line on any text: always one line whose quoted text
// holds no quote and no control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "screens/lcd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  char line[96];
  BuildLCDLine(line, sizeof line, data[0] % 4, text.c_str());
  const size_t n = strlen(line);
  if (n < 6 || line[n - 1] != '"') abort();
  const char* open = strchr(line, '"');
  if (open == nullptr || open + 1 > line + n - 1) abort();
  for (const char* c = open + 1; c < line + n - 1; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b == '"' || b < 0x20 || b == 0x7f) abort();
  }
  return 0;
}
