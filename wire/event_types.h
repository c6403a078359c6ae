// Names of the event codes that may appear on the text interfaces. Codes
// without a name exist and stay inside the server.
#pragma once

#include <cstdint>

struct EventType {
  const char* name;  // case-sensitive identifier
  int32_t code;
};

constexpr int kEventTypeCount = 325;
// kEventTypeCount named rows, then {NULL, -1}.
extern const EventType EVENT_TYPES[kEventTypeCount + 1];

// The code named exactly name (case-sensitive), or -1.
int LookupEvent(const char* name);
// The name of code, or NULL when the code has no name.
const char* ReverseLookupEvent(int code);
