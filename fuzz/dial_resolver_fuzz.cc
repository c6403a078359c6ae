// The telephone ports' dial resolver on any keys: digits and '#' in any
// order and length, name dialing on or off, either letter table. A number
// that resolves must name a real station, zone or the system; a name to
// look up stays inside the dial string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "state/telephone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool name_dialing = data[0] & 1;
  const int dial_format = (data[0] >> 1) & 1;
  PhoneData p;
  memset(&p, 0, sizeof p);
  p.letter_toggle = (data[0] >> 2) & 1;
  size_t n = 0;
  for (size_t i = 1; i < size && n < kDialStringSize - 1; ++i) {
    const uint8_t b = data[i] % 11;
    p.dial[n++] = b == 10 ? '#' : static_cast<char>('0' + b);
  }
  const DialResolution r = ResolveDialString(&p, name_dialing, dial_format);
  if (r.by_name) {
    if (!name_dialing) abort();
    if (r.name < p.dial || r.name + strlen(r.name) >= p.dial + sizeof p.dial) abort();
    return 0;
  }
  if (r.code != 1708 && r.code != 1709) abort();
  if (r.code == 1708) {
    if (p.target_kind == kPhoneTargetStation) {
      const int module = p.target >> 16, port = (p.target >> 8) & 0xff, address = p.target & 0xff;
      if (module < 1 || module > 80 || port > 3 || address > 31 || p.side > 2) abort();
    } else if (p.target_kind == kPhoneTargetZone) {
      if (p.target < 0 || p.target > 255) abort();
    } else if (p.target_kind != kPhoneTargetSystem) {
      abort();
    }
  }
  return 0;
}
