// The 40-byte event record that every device-to-device event travels in,
// and its byte order on the module bus.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kEvtMsgSize = 40;

#pragma pack(push, 1)
struct EVTMSG {
  int32_t type;   // event code (names in EVENT_TYPES)
  int32_t data1;  // first argument
  int32_t data2;  // second argument
  int32_t data3;  // third argument
  union {
    int32_t time;   // server time at which the event was queued (events of the actions)
    int32_t data4;  // a fourth argument otherwise
  };
  uint8_t src_module;
  uint8_t src_type;  // device type
  uint8_t src_line;  // port
  uint8_t src_address;
  uint8_t side;         // 0 A, 1 B, 2 both
  uint8_t dst_module;   // 255 = any
  uint8_t dst_type;     // 255 = any
  uint8_t dst_line;     // 255 = any
  uint8_t dst_address;  // 255 = any
  uint8_t priority;     // call or fault priority; a small argument in other events
  char side_letter;     // printable side of the source station
  char name[8];         // short source name; no NUL when all 8 characters are used
  uint8_t zero;
};
#pragma pack(pop)

static_assert(sizeof(EVTMSG) == kEvtMsgSize);
static_assert(offsetof(EVTMSG, type) == 0);
static_assert(offsetof(EVTMSG, data1) == 4);
static_assert(offsetof(EVTMSG, data2) == 8);
static_assert(offsetof(EVTMSG, data3) == 12);
static_assert(offsetof(EVTMSG, time) == 16);
static_assert(offsetof(EVTMSG, data4) == 16);
static_assert(offsetof(EVTMSG, src_module) == 20);
static_assert(offsetof(EVTMSG, src_type) == 21);
static_assert(offsetof(EVTMSG, src_line) == 22);
static_assert(offsetof(EVTMSG, src_address) == 23);
static_assert(offsetof(EVTMSG, side) == 24);
static_assert(offsetof(EVTMSG, dst_module) == 25);
static_assert(offsetof(EVTMSG, dst_type) == 26);
static_assert(offsetof(EVTMSG, dst_line) == 27);
static_assert(offsetof(EVTMSG, dst_address) == 28);
static_assert(offsetof(EVTMSG, priority) == 29);
static_assert(offsetof(EVTMSG, side_letter) == 30);
static_assert(offsetof(EVTMSG, name) == 31);
static_assert(offsetof(EVTMSG, zero) == 39);

// Module-bus byte order: the five words at offsets 0-16 become big-endian;
// bytes 20-39 travel as they are. Records that begin with an EVTMSG
// (NETEVTMSG, RECORDEVT, the forward event) pass their head. Both convert
// in place and return the record; ntohEvent undoes htonEvent.
EVTMSG* htonEvent(EVTMSG* event);
EVTMSG* ntohEvent(EVTMSG* event);
