// The display client's reading of a web server's answer to a picture request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "panel/pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::string body;
  if (panel::ReadPictureAnswer(answer, &body)) {
    // The body is always a tail piece of what arrived.
    if (body.size() > answer.size() || answer.find("\r\n\r\n") == std::string::npos) __builtin_trap();
  }
  return 0;
}
