// The fan script's output line: any bytes give a speed or "none", only the
// first 15 characters count, and every reading maps to one of the three fan
// events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "state/components.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int rpm = ParseFanRPM(text, size);
  if (rpm < -1) abort();
  if (size > 15 && rpm != ParseFanRPM(text, 15)) abort();
  const int event = FanEventFor(rpm);
  if (event != 2107 && event != 2108 && event != 2109) abort();
  if (rpm < 0 && event != 2108) abort();
  return 0;
}
