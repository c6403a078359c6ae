// A station of a controller as the party of an event: the source fields a
// master's audio report or a client's station selection carries.
#pragma once

#include <cstdint>
#include <cstring>

#include "wire/evtmsg.h"

namespace testing_support {

// Station `line`/`address` of `module` on both sides (side letter ' '),
// named `name`: eight characters at most, with no NUL when all eight are
// used.
inline EVTMSG StationParty(int module, int line, int address, const char* name = "") {
  EVTMSG party{};
  party.src_module = static_cast<uint8_t>(module);
  party.src_type = '<';
  party.src_line = static_cast<uint8_t>(line);
  party.src_address = static_cast<uint8_t>(address);
  party.side = 2;
  party.side_letter = ' ';
  std::memcpy(party.name, name, strnlen(name, sizeof party.name));
  return party;
}

}  // namespace testing_support
