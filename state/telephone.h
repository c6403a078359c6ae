// Telephone ports: each port's dial string and target, owned by the state
// processor's thread, and the parts of dialing the port machines use.
#pragma once

#include <cstdint>

constexpr int kPhoneFirstLine = 145;
constexpr int kPhoneLastLine = 180;
constexpr int kDialStringSize = 128;  // at most 127 keys and a NUL

enum PhoneTargetKind : uint8_t {
  kPhoneTargetNone = 0,
  kPhoneTargetSystem = 1,
  kPhoneTargetStation = 3,
  kPhoneTargetZone = 4
};

struct PhoneData {
  char dial[kDialStringSize];     // digits and '#'
  uint8_t letter_toggle;          // 1 once the dial string began with "##"
  uint8_t target_kind;            // PhoneTargetKind
  int32_t target;                 // station: module << 16 | port << 8 | address; zone: its number
  uint8_t side;                   // station side: 0 A, 1 B, 2 both
  uint8_t modules_to_answer[10];  // name-lookup answers still awaited (80-bit map)
};

// The entry of a port line (145-180), or NULL for any other line.
PhoneData* PhoneDataOf(int line);
// Every port back to zero (start-up and tests).
void ResetPhoneData();

// Reads a typed target number (a leading '#' already skipped): the event to
// queue, 1708 with the target stored in `data` or 1709. The target kind is
// set as soon as the first digit names it.
int ResolveDialNumber(const char* digits, PhoneData* data);

// The dial string resolved: a typed number gives its event (1708 or 1709);
// a name gives the text to look up (rewritten in place to letters when it
// holds a '#', then compared exactly). A leading "##" sets the letter-table
// toggle for the rest of the call.
struct DialResolution {
  bool by_name = false;
  int code = 0;                // 1708 or 1709 when not by name
  int exact = 0;               // by name: 1 letters, 0 keypad digits
  const char* name = nullptr;  // by name: inside the port's dial string
};
DialResolution ResolveDialString(PhoneData* data, bool name_dialing, int dial_format);
