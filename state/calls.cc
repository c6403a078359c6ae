// Calls and faults: the records of every active call and fault, their two
// priority lists, how a device's machine starts and ends them, and what goes
// to the other modules, the interface programs and the paging engine.
#include "state/calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/db_hooks.h"
#include "database/db_server.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/notices.h"
#include "state/stadb.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/db_scan.h"
#include "wire/devices.h"
#include "wire/message_types.h"

// Head cells of the listed calls and faults.
LCell* CallList = nullptr;
LCell* FaultList = nullptr;
// Incremented on each insert and each removal in either list, including an insert that fails.
uint32_t AnnunListsVersion = 0;

namespace {

using wire::kCallEnd;
using wire::kCallStart;
using wire::kCallUpdate;
using wire::kFaultEnd;
using wire::kFaultsPresent;
using wire::kFaultStart;
using wire::kMaintenanceFaultOn;
using wire::kRecordEvent;
using wire::kTimeUpdate;

// Fault type numbers tested by IsAmbassadorFault, IsOrphanFault and BuildStationZones.
constexpr int kFaultNetwork = 0;
constexpr int kFaultOrphan = 13;
constexpr int kFaultServer = 19;
constexpr int kFaultModuleVersion = 29;
constexpr int kFaultModuleConfig = 44;
constexpr int kFaultModuleUnsupported = 81;
constexpr int kFaultOrphanSystem = 90;

constexpr int kFaultClassModule = 1;  // FC_MOD
constexpr int kFaultClassDevice = 2;  // FC_DEV

using wire::kNone16;
using wire::kTypeStation;
constexpr int kInputs = 64;  // width of a record's input set
// One byte of the record text is kept for a NUL, so a text of full length still ends inside the
// zeroed record.
constexpr int kRecordTextMax = kRecordEvtTextSize - 1;

// 0 when the device or its definition is null.
int DeviceType(const Device* d) { return d != nullptr && d->definition != nullptr ? d->definition->type : 0; }
int SideFilter(const Machine* m) {
  // kSideAny when there is no machine or no definition.
  return m != nullptr && m->definition != nullptr ? static_cast<int>(m->definition->side) : static_cast<int>(kSideAny);
}

// Copies at most 8 characters of a name into the record's name field; the
// rest of the field stays zero, and a full name carries no NUL.
void SetName(EVTMSG* event, const char* name) {
  memset(event->name, 0, sizeof event->name);
  memcpy(event->name, name, strnlen(name, sizeof event->name));
}

// The station of a location into destination bytes 25-28; nothing when the
// location is none or no station sits there.
void SetAssociatedStation(EVTMSG* event, int location) {
  // On return the destination keeps whatever it held, which is zero when it comes from
  // BuildStationEvent.
  if (location < 0 || location == kNone16) return;
  int module = 0, port = 0, address = 0;
  // A nonzero result means no station, so the destination stays unset.
  if (LocationStation(location, &module, &port, &address) != 0) return;
  event->dst_module = static_cast<uint8_t>(module);
  event->dst_type = kTypeStation;
  event->dst_line = static_cast<uint8_t>(port);
  event->dst_address = static_cast<uint8_t>(address);
}

// A fault start or end is classed by its fault type's class. Module faults are kClassModule,
// device faults go by line and address, and any other class, including -1 for a type without
// record, is kClassSystem. Every other code goes by line and address.
int DetermineDeviceClass(const Device* device, int code, int type) {
  if (code == kFaultStart || code == kFaultEnd) {
    switch (FaultClass(type)) {
      case kFaultClassModule:
        return kClassModule;
      case kFaultClassDevice:
        return DevClassFromPortAddress(device->line, device->address);
      default:
        return kClassSystem;
    }
  }
  return DevClassFromPortAddress(device->line, device->address);
}

// The end code of a start code; any other code is logged and kept.
int EndCode(int code) {
  if (code == kCallStart) return kCallEnd;
  if (code == kFaultStart) return kFaultEnd;
  DebugOut("EndNetEvent: unexpected event type %d\n", code);
  return code;
}

// An input number indexes the record's 64-bit input set, one bit per activating input.
void SetInput(ANNUNEVT* record, int input) { SetBit(record->inputs, input, kInputs); }
void ClearInput(ANNUNEVT* record, int input) { ClrBit(record->inputs, input, kInputs); }
bool InputSet(const ANNUNEVT* record, int input) { return TestBit(record->inputs, input, kInputs) != 0; }
bool AnyInputSet(const ANNUNEVT* record) { return CountBits(record->inputs, kInputs) != 0; }

// Returns the first listed record with the same type number, source and side. Code, priority and
// time are not compared, so a key built with an end code still finds the started record.
LCell* FindSame(LCell* list, const ANNUNEVT* key) {
  return LFind(list, const_cast<ANNUNEVT*>(key), [](void* item, void* k) {
    return SameAnnunEvent(static_cast<const ANNUNEVT*>(item), static_cast<const ANNUNEVT*>(k)) != 0;
  });
}

// The listed record's 73 bytes under another code.
void BroadcastWithCode(const ANNUNEVT* record, int code) {
  // Sent from a copy so the listed record keeps its own code.
  NETEVTMSG copy = record->net;
  copy.event.type = code;
  NetBroadcastNetEvent(&copy);
}

// calloc zeroes every field, including the input set. DropCell or a failed insert frees the
// record.
ANNUNEVT* NewRecord() { return static_cast<ANNUNEVT*>(calloc(1, sizeof(ANNUNEVT))); }

// Unlinks a cell, frees its record and returns the cell that followed it.
LCell* DropCell(LCell** list, LCell* cell) {
  LCell* next = cell->next;
  // The version changes before the cell goes, so each removal counts once.
  ++AnnunListsVersion;
  free(LRemove(list, cell));
  return next;
}

}  // namespace

// ---------------------------------------------------------------- fault kinds

int IsAmbassadorFault(int fault_type) {
  // The faults listed here are still kept in FaultList, but rtStartFault and rtEndFault do not
  // broadcast them.
  switch (fault_type) {
    case kFaultNetwork:
    case kFaultServer:
    case kFaultModuleVersion:
    case kFaultModuleConfig:
    case kFaultModuleUnsupported:
      return 1;
    default:
      return 0;
  }
}

int IsOrphanFault(int fault_type) { return fault_type == kFaultOrphan || fault_type == kFaultOrphanSystem ? 1 : 0; }

int IsNonFilterableFault(int fault_type) { return IsAmbassadorFault(fault_type) || IsOrphanFault(fault_type) ? 1 : 0; }

// ---------------------------------------------------------------- list order

int CompareAnnunEventPriority(const ANNUNEVT* listed, const ANNUNEVT* added) {
  // Returns 1 when the added record belongs ahead of the listed one. For example, 200 against 90
  // gives 1, and 90 against 200 gives 0. With equal priority 90 and times 1000 against 1000 it
  // gives 0, while an added time of 999 gives 1.
  const uint8_t p_listed = listed->net.event.priority;
  const uint8_t p_added = added->net.event.priority;
  if (p_added != p_listed) return p_added > p_listed ? 1 : 0;
  // Equal time goes behind: only an earlier start moves ahead.
  return added->net.event.time < listed->net.event.time ? 1 : 0;
}

int SameAnnunEvent(const ANNUNEVT* a, const ANNUNEVT* b) {
  // Identity is the type number, the source module, type, line and address, and the side;
  // priority, time, code and flags play no part.
  const EVTMSG& x = a->net.event;
  const EVTMSG& y = b->net.event;
  return x.data1 == y.data1 && x.src_type == y.src_type && x.src_module == y.src_module && x.src_line == y.src_line &&
                 x.src_address == y.src_address && x.side == y.side
             ? 1
             : 0;
}

int InsertAnnunEvent(LCell** list, ANNUNEVT* record) {
  if (list == nullptr || record == nullptr) return -1;
  ++AnnunListsVersion;
  // LInsert is given CompareAnnunEventPriority as its order test.
  LCell* cell = LInsert(list, record, [](void* existing, void* added) {
    return CompareAnnunEventPriority(static_cast<const ANNUNEVT*>(existing), static_cast<const ANNUNEVT*>(added)) != 0;
  });
  return cell != nullptr ? 0 : -1;
}

// ---------------------------------------------------------------- describing the source

int DevClassFromPortAddress(int line, int address) {
  // Tested in this order: monitor, then transmitter, then foreign device. A line and address known
  // to none of them is system.
  if (MonitorIndex(line, address) >= 0) return kClassMonitor;
  if (TransmitterIndex(line, address) >= 0) return kClassTransmitter;
  if (ForeignIndex(line, address) >= 0) return kClassForeign;
  return kClassSystem;
}

void BuildStationEvent(const Device* device, const Machine* machine, int code, int type, EVTMSG* event) {
  // Zeroed first, so the destination, name, flags and data3 start empty for every code.
  memset(event, 0, sizeof *event);
  event->type = code;
  event->data1 = type;
  event->time = static_cast<int32_t>(CurrentTime);
  event->src_module = device->module;
  event->src_type = static_cast<uint8_t>(DeviceType(device));
  event->src_line = device->line;
  event->src_address = device->address;
  const int side = SideFilter(machine);
  event->side = static_cast<uint8_t>(side);

  // Codes other than call or fault codes, such as a record event, carry priority 0.
  int priority = 0;
  if (code == kCallStart || code == kCallEnd || code == kCallUpdate) {
    priority = CallPriority(type);
  } else if (code == kFaultStart || code == kFaultEnd) {
    priority = FaultPriority(type);
  }
  event->priority = static_cast<uint8_t>(priority);

  const int device_class = DetermineDeviceClass(device, code, type);
  event->data2 = device_class;
  if (device_class == kClassModule) {
    char name[16];
    // For example, module 3 gives "MODULE03", eight characters that fill the name with no NUL. A
    // monitor or other device name found below replaces it.
    snprintf(name, sizeof name, "MODULE%02d", device->module);
    SetName(event, name);
  }

  // Blank unless a transmitter side or a foreign station's letter applies.
  event->side_letter = ' ';
  // Only a foreign device sets a location here; every other source keeps kNone16.
  int location = kNone16;
  int index;
  if ((index = MonitorIndex(device->line, device->address)) >= 0) {
    char name[9] = {};
    if (MonitorName(index, name) == 0) SetName(event, name);
  } else if ((index = TransmitterIndex(device->line, device->address)) >= 0) {
    SetName(event, TransmitterInfo[index].name);
    if (side == kSideA) event->side_letter = 'A';
    if (side == kSideB) event->side_letter = 'B';
    // Only a transmitter that stays put is tied to the station of its place.
    if (HWTypeMobile(TransHWType(index)) == 0) SetAssociatedStation(event, GetTransLocation(index));
  } else if ((index = ForeignIndex(device->line, device->address)) >= 0) {
    ForeignStationFields fields;  // one lookup of the record for all four
    if (ForeignStation(index, side, &fields) == 0) SetName(event, fields.name);
    event->side_letter = static_cast<char>(fields.side_letter);
    location = fields.location;
    if (fields.type == 0) SetAssociatedStation(event, location);
  } else if (device_class != kClassSystem && device_class != kClassModule) {
    DebugOut("BuildStationEvent: invalid line and address for KV743 device %d:%d arg2 %d\n", device->line,
             device->address, device_class);
  }
  // The low 16 bits of data3 hold the location; StartCall and EndCall keep them apart from the
  // flags.
  event->data3 |= location & 0xffff;
}

// Call starts, call ends and record events from transmitters or foreign devices take their
// device's zone map. Fault starts and ends take it only from a transmitter, and never for an
// orphan fault. Any other code returns with the record untouched.
void BuildStationZones(const Device* device, NETEVTMSG* record) {
  const int code = record->event.type;
  const int device_class = record->event.data2;
  bool own_map = false;
  if (code == kCallStart || code == kCallEnd || code == kRecordEvent) {
    own_map = device_class == kClassTransmitter || device_class == kClassForeign;
  } else if (code == kFaultStart || code == kFaultEnd) {
    own_map = device_class == kClassTransmitter && record->event.data1 != kFaultOrphan;
  } else {
    return;
  }
  if (own_map) {
    int lookup = -1;
    if (device_class == kClassTransmitter) {
      lookup = TransZones(TransmitterIndex(device->line, device->address), record->zones);
    } else {
      lookup = ForeignZones(ForeignIndex(device->line, device->address), record->zones);
    }
    if (lookup == 0) {
      record->zone_flag = kZonesValid;
      return;
    }
    // A failed lookup may have written part of the map, so it is cleared before being marked
    // unknown.
    memset(record->zones, 0, sizeof record->zones);
  }
  record->zone_flag = kZonesUnknown;
}

void FillCallLocation(ANNUNEVT* record) {
  const EVTMSG& e = record->net.event;
  record->location = static_cast<int16_t>(kNone16);
  const char* answer = nullptr;
  switch (e.data2) {
    case kClassStation:
    case kClassStation4:
      answer = RunSMQuery("select location from StationLocation where StationModule = %d and StationIndex = %d",
                          e.src_module, e.src_line * 32 + e.src_address);
      break;
    case kClassTransmitter:
      answer =
          RunSMQuery("select location from Transmitter where Index = %d", TransmitterIndex(e.src_line, e.src_address));
      break;
    case kClassForeign:
      answer =
          RunSMQuery("select location from ForeignDevice where Index = %d", ForeignIndex(e.src_line, e.src_address));
      break;
    default:
      break;
  }
  if (answer != nullptr) {
    char text[kMsgBufferSize];
    // DBScanResult works on a local, writable copy of the answer.
    snprintf(text, sizeof text, "%s", answer);
    int32_t location = 0;
    // A failed scan keeps kNone16 and returns without the closing log line.
    if (DBScanResult(text, "N", &location) != 0) {
      DebugOut("FillCallLocation: error scanning call location query\n");
      return;
    }
    record->location = static_cast<int16_t>(location);
  }
  DebugOut("Filling ANNUNEVT location with: %d\n", record->location);
}

// ---------------------------------------------------------------- calls

int GetCallType(const Device* device, int input, int escalated) {
  int index;
  // A transmitter is checked first. A device that is neither a transmitter nor a foreign device
  // gives -1.
  if ((index = TransmitterIndex(device->line, device->address)) >= 0) {
    return escalated ? TransEscCallType(index, input) : TransCallType(index, input);
  }
  if ((index = ForeignIndex(device->line, device->address)) >= 0) {
    return escalated ? ForeignEscCallType(index, input) : ForeignCallType(index, input);
  }
  DebugOut("GetCallType: line and address %d:%d invalid for transmitter or foreign device\n", device->line,
           device->address);
  return -1;
}

void StartCall(Device* device, Machine* machine, int type, int input, int flags) {
  ANNUNEVT built = {};
  BuildStationEvent(device, machine, kCallStart, type, &built.net.event);
  BuildStationZones(device, &built.net);
  // Flags live in the high half only: the low half is the location.
  const int32_t high_flags = static_cast<int32_t>(static_cast<uint32_t>(flags) & 0xffff0000u);
  if (flags != 0) built.net.event.data3 |= high_flags;
  DebugOut("StartCall: call type %d, input %d\n", type, input);

  // A start from the same source, type and side adds no second record. It only sets the input, and
  // when flags are given it ORs them in and broadcasts an update.
  if (LCell* cell = FindSame(CallList, &built); cell != nullptr) {
    auto* listed = static_cast<ANNUNEVT*>(cell->item);
    if (flags != 0) {
      listed->net.event.data3 |= high_flags;
      DebugOut("StartCall: broadcasting call updated to update flags\n");
      BroadcastWithCode(listed, kCallUpdate);
    }
    SetInput(listed, input);
    return;
  }

  // When no record is listed, the built event is copied into a new one, given its input and its
  // location, and ordered into CallList. An insert that fails frees the record with nothing
  // broadcast.
  ANNUNEVT* record = NewRecord();
  if (record == nullptr) return;
  *record = built;
  SetInput(record, input);
  FillCallLocation(record);
  if (InsertAnnunEvent(&CallList, record) != 0) {
    free(record);
    return;
  }
  NetBroadcastNetEvent(&record->net);
}

void EndCall(Device* device, Machine* machine, int type, int input, int flags) {
  ANNUNEVT ended = {};
  BuildStationEvent(device, machine, kCallEnd, type, &ended.net.event);

  LCell* cell = FindSame(CallList, &ended);
  if (cell == nullptr) {
    DebugOut("EndCall: no match found!\n");
    return;
  }
  auto* listed = static_cast<ANNUNEVT*>(cell->item);
  // Only an input that started this call can end it.
  if (!InputSet(listed, input)) {
    DebugOut("EndCall: not an activated input\n");
    return;
  }
  DebugOut("EndCall: call type %d, input %d\n", type, input);
  // The mask clears the given flags but never the low 16 bits. For example, flags 0x00010000 give
  // the mask 0xFFFEFFFF, so the location survives.
  if (flags != 0) listed->net.event.data3 &= ~flags | 0xffff;
  ClearInput(listed, input);

  // The call stays listed while any other input still holds it.
  if (AnyInputSet(listed)) {
    DebugOut("EndCall: leaving call active due to additional activating inputs\n");
    if (flags != 0) {
      DebugOut("EndCall: broadcasting call updated to update flags\n");
      BroadcastWithCode(listed, kCallUpdate);
    }
    return;
  }
  // The end sent is the newly built one, with the end code and current time, not the listed
  // record.
  NetBroadcastNetEvent(&ended.net);
  // The annunciators are told before the record is freed by DropCell.
  CheckAnnunsForDyingEvent(listed);
  DropCell(&CallList, cell);
}

void HandleCallStartOrEnd(Device* device, Machine* machine, int input, int start, int escalated, int flags) {
  // A line or address of 255 stands for -1 in the byte fields, as the log shows: the device is not
  // placed.
  if (device->line == 255 || device->address == 255) {
    DebugOut("HandleCallStartOrEnd: line and/or address -1 %d:%d\n", device->line, device->address);
    return;
  }
  const int type = GetCallType(device, input, escalated);
  if (type == -1) {
    DebugOut("HandleCallStartOrEnd: error loading calltype for input %d\n", input);
    return;
  }
  // A type of 0 means the input has no call.
  if (type == 0) {
    DebugOut("HandleCallStartOrEnd: no calltype set for input %d\n", input);
    return;
  }
  if (type < 0 || type > 255) {
    DebugOut("HandleCallStartOrEnd: invalid calltype %d loaded for input %d\n", type, input);
    return;
  }
  if (start) {
    StartCall(device, machine, type, input, flags);
  } else {
    EndCall(device, machine, type, input, flags);
  }
  // Set only when a start or end was actually attempted, after every check above has passed.
  UpdateAnnun = 1;
}

// ---------------------------------------------------------------- ends and broadcasts

void EndNetEvent(const ANNUNEVT* record, NETEVTMSG* out) {
  *out = record->net;
  out->event.type = EndCode(record->net.event.type);
  out->event.time = static_cast<int32_t>(CurrentTime);
}

void CheckAnnunsForDyingEvent(ANNUNEVT* record) {
  CheckIfCMHasDyingEvent(record);
  CheckIfEWHasDyingEvent(record);
  CheckIfATHasDyingEvent(record);
  // Only a record already passed to the auto pager gets an end sent there.
  if (record->told & kToldAutoPager) {
    NETEVTMSG ended;
    EndNetEvent(record, &ended);
    SendNetEventToAutoPager(&ended);
  }
}

// Ends a listed record with its original time under the end code, then returns the next cell so a
// caller can walk the list while killing records.
LCell* KillAnnunEvent(LCell** list, LCell* cell) {
  if (list == nullptr || cell == nullptr) return nullptr;
  auto* record = static_cast<ANNUNEVT*>(cell->item);
  // The other modules get the record itself under its end code.
  NETEVTMSG ended = record->net;
  ended.event.type = EndCode(record->net.event.type);
  NetBroadcastNetEvent(&ended);
  CheckAnnunsForDyingEvent(record);
  return DropCell(list, cell);
}

void NetBroadcastNetEvent(const NETEVTMSG* event) {
  // Sent on the SME queue to all modules, with line and address 255.
  SendFromEngine(MSG_NETEVENT, kQueueSme, kAllModules, 255, 255, sizeof *event, event);
}

void NetSendNetEvent(const NETEVTMSG* event, int module) {
  // A net event to this module itself is refused and logged.
  if (module == MyModule.load()) {
    DebugOut("NetSendNetEvent: ERROR netevent sent to this module!\n");
    return;
  }
  SendFromEngine(MSG_NETEVENT, kQueueSme, module, 255, 255, sizeof *event, event);
}

void NetSendFollowEvent(const void* follow_event, int module) {
  // Sent with a fixed size of 71 bytes.
  constexpr int kFollowEventSize = 71;
  SendFromEngine(MSG_FOLLOW_EVENT, kQueueSme, module, 255, 255, kFollowEventSize, follow_event);
}

int SendNetEventToAutoPager(const NETEVTMSG* event) {
  // Goes to the paging queue of this module; the result is SendFromEngine's.
  return SendFromEngine(MSG_NETEVENT, kQueuePage, MyModule.load(), 255, 255, sizeof *event, event);
}

// ---------------------------------------------------------------- record events

int SendRecordEvent(const Device* device, const Machine* machine, const char* text, int use_time, int32_t time) {
  // A null text is treated as empty.
  if (text == nullptr) text = "";
  RECORDEVT record = {};
  // A text that is too long is rejected with -1 before anything is built or sent.
  if (strlen(text) > static_cast<size_t>(kRecordTextMax)) {
    DebugOut("RecordEvent: '%s' too long!\n", text);
    return -1;
  }
  memcpy(record.text, text, strlen(text));
  DebugOut("RecordEvent: '%s'\n", text);
  // Until an event writer has identified there is nobody to write to.
  if (InterfaceIdSlot(&EWInterfaceId) < 0) return 0;
  BuildStationEvent(device, machine, kRecordEvent, 0, &record.net.event);
  BuildStationZones(device, &record.net);
  // use_time replaces the current time set by BuildStationEvent with the time given.
  if (use_time) record.net.event.time = time;
  SendToProgram(&EWInterfaceId, MSG_RECORD_EVENT, sizeof record, &record);
  return 0;
}

// Frees every record in both lists. Nothing is broadcast and no annunciator is told.
void ClearAnnunLists() {
  while (CallList != nullptr) DropCell(&CallList, CallList);
  while (FaultList != nullptr) DropCell(&FaultList, FaultList);
}

// ---------------------------------------------------------------- actions

void rtStartCall(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  // a1 is the input and a2 the flags. The escalated variants below differ only in taking the
  // escalated call type.
  HandleCallStartOrEnd(device, machine, static_cast<int>(a1), 1, 0, static_cast<int>(a2));
}

void rtEndCall(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  HandleCallStartOrEnd(device, machine, static_cast<int>(a1), 0, 0, static_cast<int>(a2));
}

void rtStartEscCall(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  HandleCallStartOrEnd(device, machine, static_cast<int>(a1), 1, 1, static_cast<int>(a2));
}

void rtEndEscCall(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  HandleCallStartOrEnd(device, machine, static_cast<int>(a1), 0, 1, static_cast<int>(a2));
}

void rtSwapCall(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) {
  const int old_input = static_cast<int>(a1);
  const int new_input = static_cast<int>(a2);
  const int flags = static_cast<int>(a3);
  // Both inputs are looked up with the plain call type, even when either lookup fails.
  if (GetCallType(device, old_input, 0) == GetCallType(device, new_input, 0)) {
    // Same call: take the new input first so the call never drops.
    HandleCallStartOrEnd(device, machine, new_input, 1, 0, flags);
    HandleCallStartOrEnd(device, machine, old_input, 0, 0, flags);
  } else {
    // Different calls: the old one is ended before the new one starts.
    HandleCallStartOrEnd(device, machine, old_input, 0, 0, flags);
    HandleCallStartOrEnd(device, machine, new_input, 1, 0, flags);
  }
}

void rtCallTimer(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  int seconds = 0;
  // Only a foreign device has an escalation time; any other device, or a time that is not
  // positive, sets the countdown to 0.
  const int index = ForeignIndex(device->line, device->address);
  if (index >= 0) seconds = ForeignEscTime(index, static_cast<int>(a1));
  machine->countdown = seconds > 0 ? seconds : 0;
}

void rtStartFault(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const int type = static_cast<int>(a1);
  ANNUNEVT* record = NewRecord();
  if (record == nullptr) {
    UpdateAnnun = 1;
    return;
  }
  // Used only in the log line: "?" when the fault type has no record.
  char name[9] = "?";
  if (FaultShortName(type, name) != 0) snprintf(name, sizeof name, "?");
  DebugOut("rtStartFault fault_type is %d (%s)\n", type, name);
  BuildStationEvent(device, machine, kFaultStart, type, &record->net.event);
  BuildStationZones(device, &record->net);
  // A failed insert frees the record with nothing broadcast. UpdateAnnun is still set on every
  // path out of this action.
  if (InsertAnnunEvent(&FaultList, record) != 0) {
    free(record);
    UpdateAnnun = 1;
    return;
  }
  // The fault is listed either way; only the broadcast depends on its kind.
  if (!IsAmbassadorFault(type)) NetBroadcastNetEvent(&record->net);
  UpdateAnnun = 1;
}

void rtEndFault(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const int type = static_cast<int>(a1);
  ANNUNEVT ended = {};
  BuildStationEvent(device, machine, kFaultEnd, type, &ended.net.event);
  // The end is broadcast before the list is searched, so it goes out even when no listed fault
  // matches.
  if (!IsAmbassadorFault(type)) NetBroadcastNetEvent(&ended.net);
  // Only the first matching record is told and dropped.
  if (LCell* cell = FindSame(FaultList, &ended); cell != nullptr) {
    CheckAnnunsForDyingEvent(static_cast<ANNUNEVT*>(cell->item));
    DropCell(&FaultList, cell);
  }
  UpdateAnnun = 1;
}

void rtRecordEvent(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  SendRecordEvent(device, machine, reinterpret_cast<const char*>(a1), 0, 0);
}

void rtRecordEventAtOldTime(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  // The time comes from the current event, which must be a TimeUpdate; its data1 carries that
  // time.
  if (CurrentEvent == nullptr || CurrentEvent->type != kTimeUpdate) {
    DebugOut("RecordEventAtOldTime: unexpected event type, expecting TimeUpdate\n");
    return;
  }
  SendRecordEvent(device, machine, reinterpret_cast<const char*>(a1), 1, CurrentEvent->data1);
}

void rtRecordDiagnostic(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  // Numbers from 0 to 255 are accepted, so "Diagnostic 255" is the longest text built.
  if (a1 < 0 || a1 > 255) {
    DebugOut("RecordeDiagnostic: invalid number %d\n!", static_cast<int>(a1));
    return;
  }
  char text[kRecordEvtTextSize];
  snprintf(text, sizeof text, "Diagnostic %d", static_cast<int>(a1));
  SendRecordEvent(device, machine, text, 0, 0);
}

void rtCheckForFaults(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // kFaultsPresent is queued only while at least one fault is listed.
  if (FaultList != nullptr) rtQueueEventWithArgs(device, machine, kFaultsPresent, 0, 0, 0);
}

void rtCheckMaintenanceFaultEnabled(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // kMaintenanceFaultOn is queued only when GetMaintenanceFaultEnabled returns nonzero.
  if (GetMaintenanceFaultEnabled()) rtQueueEventWithArgs(device, machine, kMaintenanceFaultOn, 0, 0, 0);
}
