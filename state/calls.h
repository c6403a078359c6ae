// Calls and faults: the 152-byte record of every active call or fault, the
// two priority-ordered lists the screens, panels, apps and the paging engine
// read, and the functions that start, end and broadcast them. State
// processor thread only, under DBImageMutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/lists.h"
#include "state/sm_engine.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/serialize.h"

constexpr int kAnnunEvtSize = 152;

// Bits of the told byte: which receivers have been handed the record.
constexpr uint8_t kToldLCD = 0x01;
constexpr uint8_t kToldAutoPager = 0x02;
constexpr uint8_t kToldEventWriter = 0x04;
constexpr uint8_t kToldCentralMonitoring = 0x08;
constexpr uint8_t kToldAutoTester = 0x10;

// Device classes carried in the record's second argument.
using wire::kClassForeign;
using wire::kClassModule;
using wire::kClassMonitor;
using wire::kClassStation;
using wire::kClassStation4;
using wire::kClassSystem;
using wire::kClassTransmitter;

#pragma pack(push, 1)
// One active call or fault. The first 73 bytes are the NETEVTMSG that goes
// to other modules; the rest stays on this module. In the head: code
// (event.type), call or fault type (data1), class (data2), location and flags
// (data3: low 16 bits location of a foreign device else 0xffff, high 16 bits
// call flags), start time (time).
struct ANNUNEVT {
  NETEVTMSG net;            // 0
  uint8_t told;             // 73
  uint8_t annunciated;      // 74: bit 0 shown by this module's primary annunciator
  uint8_t app_map[32];      // 75: app indexes assigned to it
  uint8_t silence_map[32];  // 107: monitor indexes that silenced its tone
  uint8_t escalation;       // 139: one bit per level reached
  int16_t location;         // 140: location index of a call (-1 = 0xffff none), 0 in a fault
  uint8_t orphan_count;     // 142
  uint8_t orphaned;         // 143
  uint8_t inputs[8];        // 144: call-type inputs of the device holding the call
};
#pragma pack(pop)

static_assert(sizeof(ANNUNEVT) == kAnnunEvtSize);
static_assert(offsetof(ANNUNEVT, net) == 0);
static_assert(offsetof(ANNUNEVT, told) == 73);
static_assert(offsetof(ANNUNEVT, annunciated) == 74);
static_assert(offsetof(ANNUNEVT, app_map) == 75);
static_assert(offsetof(ANNUNEVT, silence_map) == 107);
static_assert(offsetof(ANNUNEVT, escalation) == 139);
static_assert(offsetof(ANNUNEVT, location) == 140);
static_assert(offsetof(ANNUNEVT, orphan_count) == 142);
static_assert(offsetof(ANNUNEVT, orphaned) == 143);
static_assert(offsetof(ANNUNEVT, inputs) == 144);

// The two lists of ANNUNEVT pointers, in priority order: higher priority
// byte first, then earlier start time; equal ones keep their arrival order.
extern LCell* CallList;
extern LCell* FaultList;
// Moves on whenever a record is listed or unlinked, so that an index over
// the lists knows when it is stale.
extern uint32_t AnnunListsVersion;

// Fault types treated apart.
int IsAmbassadorFault(int fault_type);
int IsOrphanFault(int fault_type);
int IsNonFilterableFault(int fault_type);

// Nonzero when the new record goes before the listed one.
int CompareAnnunEventPriority(const ANNUNEVT* listed, const ANNUNEVT* added);
// Nonzero when both are the same call or fault (code not compared).
int SameAnnunEvent(const ANNUNEVT* a, const ANNUNEVT* b);
// Inserts a record into its list in priority order; 0, or -1 without memory.
int InsertAnnunEvent(LCell** list, ANNUNEVT* record);

// Class by line and address: 3 monitor, 5 transmitter, 6 foreign device, 0.
int DevClassFromPortAddress(int line, int address);
// Fills a 40-byte event describing the device (first bytes of `event`).
void BuildStationEvent(const Device* device, const Machine* machine, int code, int type, EVTMSG* event);
// Fills the zone flag and map of a record that starts with a built event.
void BuildStationZones(const Device* device, NETEVTMSG* record);
void FillCallLocation(ANNUNEVT* record);

int GetCallType(const Device* device, int input, int escalated);
void StartCall(Device* device, Machine* machine, int type, int input, int flags);
void EndCall(Device* device, Machine* machine, int type, int input, int flags);
void HandleCallStartOrEnd(Device* device, Machine* machine, int input, int start, int escalated, int flags);

// Tells the interface programs and the paging engine that the record ends.
void CheckAnnunsForDyingEvent(ANNUNEVT* record);
// Ends one listed record as a removed source does: broadcasts its end (308 or
// 310), tells whoever was told of it, unlinks and frees it. Returns the next
// cell of the list.
LCell* KillAnnunEvent(LCell** list, LCell* cell);
// A copy of the record's 73 bytes with 307 turned into 308 (309 into 310)
// and the time word set to the current time.
void EndNetEvent(const ANNUNEVT* record, NETEVTMSG* out);

// Broadcasts: message type 1 to queue 9 of every other module, of one module,
// the follow event (type 10), and the hand-over to the paging engine.
void NetBroadcastNetEvent(const NETEVTMSG* event);
void NetSendNetEvent(const NETEVTMSG* event, int module);
void NetSendFollowEvent(const void* follow_event, int module);
// 0 once queued, else nonzero.
int SendNetEventToAutoPager(const NETEVTMSG* event);

// A record event (98 bytes, type 33) to the event writer; 0, or -1 refused.
// Nothing is sent while no event writer has identified.
int SendRecordEvent(const Device* device, const Machine* machine, const char* text, int use_time, int32_t time);

// Frees every record of both lists (tests and tools).
void ClearAnnunLists();
