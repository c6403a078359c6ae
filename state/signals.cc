/*
 * Implements the state-machine actions that reach past their own device, plus helpers that other
 * code shares. Audio actions build a zeroed AM_MSG from the device and send it to this module's
 * audio manager queue. Connect reads the app's selected station and callee proxy port through the
 * replaceable SignalHooks. Event actions queue a copy locally, send it through the module bus to
 * every module, or both. In the location broadcast, a device asks the central device to
 * rebroadcast a code carrying the sender's location, and each receiver compares that location with
 * its own. Queue and condition actions find the device's record by the definition pointer in a1
 * and run that definition's function lists when the record changes between empty and non-empty, or
 * between zero and non-zero.
 */
#include "state/signals.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "database/db_hooks.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "wire/addressing.h"
#include "wire/am_msg.h"
#include "wire/devices.h"
#include "wire/message_types.h"

// Stays 0 until LoadStaticSettings copies monitor 0's Primary flag into it; later database changes
// are not seen until the next load.
int KV742IsPrimaryAnnuncator = 0;

namespace {

// Written as src_side of every audio request and as side of every event built by EventToAll and
// rtBroadcastLocationEvent.
constexpr int kBothSides = 2;
using wire::kMatchAny;
using wire::kTypeCentral;
using wire::kTypeStation;
constexpr int kStationsPerPort = 32;
// 32 bytes give a 256-bit zone map; bit n lives in byte n / 8, so bit 255 is 0x80 of byte 31.
constexpr int kZoneMapBytes = 32;

// Returns 0 for a null device or definition, so callers can compare the type without null checks
// of their own.
int DeviceType(const Device* d) { return d != nullptr && d->definition != nullptr ? d->definition->type : 0; }

// The screen data block, when this device has one of the full size.
const uint8_t* ScreenData(const Device* device) {
  if (device == nullptr || device->data == nullptr) return nullptr;
  // A device whose type has a smaller data block, such as a transmitter, gets no screen data, so
  // the default accessors report nothing and never write into its block.
  if (DeviceDataSize(DeviceType(device)) < static_cast<size_t>(kScreenDataSize)) return nullptr;
  return static_cast<const uint8_t*>(device->data);
}

// The saved-source record holds kind, type, module, port, address and side, one byte each; byte 1
// (type) is not read. A kind of 255 means nothing is selected, and on -1 the out parameters are
// left as they were.
int DefaultSelectedStation(const Device* device, int* module, int* port, int* address, int* side) {
  const uint8_t* data = ScreenData(device);
  if (data == nullptr) return -1;
  const uint8_t* source = data + kScreenSavedSourceOffset;
  if (source[0] == kSavedSourceNone) return -1;
  *module = source[2];
  *port = source[3];
  *address = source[4];
  *side = source[5];
  return 0;
}

// The field sits at an odd offset, so it is read with memcpy rather than through an int32_t
// pointer; 0 is returned when the device has no screen data.
int DefaultCalleeProxyPort(const Device* device) {
  const uint8_t* data = ScreenData(device);
  if (data == nullptr) return 0;
  int32_t port;
  memcpy(&port, data + kScreenCalleeProxyPortOffset, sizeof port);
  return port;
}

// ScreenData only checks size and returns const, so the writable pointer is rebuilt from
// device->data at offset 735.
uint8_t* DefaultMultiAudioSubset(Device* device) {
  const uint8_t* data = ScreenData(device);
  return data != nullptr ? static_cast<uint8_t*>(device->data) + kScreenMultiAudioSubsetOffset : nullptr;
}

// GetSignalHooks starts from these three screen-data readers until the screen code replaces them.
SignalHooks DefaultSignalHooks() {
  SignalHooks h;
  h.selected_station = DefaultSelectedStation;
  h.callee_proxy_port = DefaultCalleeProxyPort;
  h.multi_audio_subset = DefaultMultiAudioSubset;
  return h;
}

// The source fields shared by every audio request of a device.
AM_MSG AudioRequest(const Device* device, int32_t type) {
  // The whole message is zeroed first, so every field a caller does not set (hold, destination,
  // media port) goes out as 0. The source side is always kBothSides, whatever the device.
  AM_MSG m;
  memset(&m, 0, sizeof m);
  m.type = type;
  m.src_type = DeviceType(device);
  m.src_module = MyModule.load();
  m.src_port = device->line;
  m.src_address = device->address;
  m.src_side = kBothSides;
  return m;
}

// Disconnect and hold share this path and differ only in the hold word (0 or 1). The format
// receives source module, port, address and side in that order.
void SendDestroy(const Device* device, int hold, const char* format) {
  AM_MSG m = AudioRequest(device, AUDIO_DESTROY);
  m.hold = hold;
  DebugOut(format, m.src_module, m.src_port, m.src_address, m.src_side);
  SendAudioManagerMsg(&m);
}

// An event from this module to every device (of this module when queued
// locally, of every module through the state processors' queues).
EVTMSG EventToAll(int code) {
  // Data fields and the source type, line and address stay 0. The time is CurrentTime truncated to
  // 32 bits, and every destination field is a wildcard.
  EVTMSG e;
  memset(&e, 0, sizeof e);
  e.type = code;
  e.time = static_cast<int32_t>(CurrentTime);
  e.src_module = static_cast<uint8_t>(MyModule.load());
  e.side = kBothSides;
  e.dst_module = kMatchAny;
  e.dst_type = kMatchAny;
  e.dst_line = kMatchAny;
  e.dst_address = kMatchAny;
  return e;
}

// Location indexes run 0-65534; 65535 (and a missing record's -1) is none.
bool IsLocation(int location) { return location >= 0 && location < kNone16; }

// Prints type, data1-3, source type module:line:address:side and destination type
// module:line:address of CurrentEvent; prints nothing when there is no event.
void DebugEventLine() {
  const EVTMSG* e = CurrentEvent;
  if (e == nullptr) return;
  DebugOut("STATE-MACHINE-DEBUG: evt = %d( %d %d %d ) , src = %d %d:%d:%d:%d , dest = %d %d:%d:%d\n", e->type, e->data1,
           e->data2, e->data3, e->src_type, e->src_module, e->src_line, e->src_address, e->side, e->dst_type,
           e->dst_module, e->dst_line, e->dst_address);
}

}  // namespace

// A function-local static, built from the defaults on first use; it is returned by reference so
// the screen code (or a test) can replace or restore the accessors.
SignalHooks& GetSignalHooks() {
  static SignalHooks hooks = DefaultSignalHooks();
  return hooks;
}

// ---------------------------------------------------------------- audio requests

int SendAudioManagerMsg(const void* am_msg) {
  // Sends kAmMsgSize bytes as MSG_AUDIO to the audman queue of this module with both tags 0; the
  // result of the send is not checked and 0 is always returned.
  SendFromEngine(MSG_AUDIO, kQueueAudman, MyModule.load(), 0, 0, kAmMsgSize, am_msg);
  return 0;
}

void ConnectCall(const Device* device, int module, int port, int address, int side) {
  // Only app devices may place calls; any other type gets a log line and no message.
  if (DeviceType(device) != kTypeApp) {
    DebugOut("ConnectCall called from unexpected device type on KV742\n");
    return;
  }
  AM_MSG m = AudioRequest(device, AUDIO_REQUEST);
  m.kind = kAudioPointToPoint;
  m.mode = kAudioBothWays;
  const SignalHooks& hooks = GetSignalHooks();
  // The media port comes from the hook, or is 0 when the hook has been removed; for example, a
  // stored port of 35002 lands in the word at byte 20.
  m.media_port = hooks.callee_proxy_port != nullptr ? hooks.callee_proxy_port(device) : 0;
  // The destination type is a wildcard; module, port, address and side are taken from the
  // arguments unchanged.
  m.dst_type = kMatchAny;
  m.dst_module = module;
  m.dst_port = port;
  m.dst_address = address;
  m.dst_side = side;
  DebugOut("ConnectCall  SRC %d:%d:%d:%d  DEST %d:%d:%d:%d\n", m.src_module, m.src_port, m.src_address, m.src_side,
           module, port, address, side);
  SendAudioManagerMsg(&m);
}

void DisconnectCall(const Device* device) { SendDestroy(device, 0, "DisconnectCall  SRC %d:%d:%d:%d\n"); }

void HoldCall(const Device* device) { SendDestroy(device, 1, "HoldCall  SRC %d:%d:%d:%d\n"); }

void rtConnectCall(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  int module = 0;
  int port = 0;
  int address = 0;
  int side = 0;
  const SignalHooks& hooks = GetSignalHooks();
  // For an app, the hook fills the destination, and a missing hook or a -1 answer stops here. Any
  // other device falls through with zeros, and ConnectCall then logs and sends nothing.
  if (DeviceType(device) == kTypeApp &&
      (hooks.selected_station == nullptr || hooks.selected_station(device, &module, &port, &address, &side) != 0)) {
    // An app without a selected station has nothing to connect to.
    DebugOut("ConnectCall: no selected station\n");
    return;
  }
  ConnectCall(device, module, port, address, side);
}

void rtDisconnectCall(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { DisconnectCall(device); }

void rtHoldCall(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { HoldCall(device); }

// Stores the low byte of a1 (300 would store 44). With no hook, or no screen data, nothing is
// written.
void rtSetMultiAudioSubset(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const SignalHooks& hooks = GetSignalHooks();
  uint8_t* subset = hooks.multi_audio_subset != nullptr ? hooks.multi_audio_subset(device) : nullptr;
  if (subset != nullptr) *subset = static_cast<uint8_t>(a1);
}

// ---------------------------------------------------------------- broadcasts

void rtSignalLocalStations(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // The source becomes "any station", and the destination is every station of this module only;
  // nothing leaves the module.
  EVTMSG e = EventToAll(static_cast<int>(a1));
  e.src_type = kTypeStation;
  e.src_line = kMatchAny;
  e.src_address = kMatchAny;
  e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.dst_type = kTypeStation;
  QueueLocalEvent(&e);
}

// The same event is queued locally and also sent through the module bus to the state engine queue
// of all modules, with wildcard tags.
void rtBroadcastSingleEvent(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  EVTMSG e = EventToAll(static_cast<int>(a1));
  QueueLocalEvent(&e);
  SendFromEngine(MSG_EVENT, kQueueSme, kAllModules, kMatchAny, kMatchAny, sizeof e, &e);
}

// Same event as rtBroadcastSingleEvent, but only queued locally.
void rtBroadcastSingleEventLocally(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  EVTMSG e = EventToAll(static_cast<int>(a1));
  QueueLocalEvent(&e);
}

// The log line is written even without an event; the current event itself is then forwarded byte
// for byte to this module's module bus queue.
void rtUpdateTimeServer(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  DebugOut("UpdateTimeServer...\n");
  if (CurrentEvent == nullptr) return;
  SendFromEngine(MSG_EVENT, kQueueModbus, MyModule.load(), 0, 0, sizeof(EVTMSG), CurrentEvent);
}

// ---------------------------------------------------------------- location broadcast

int GetDeviceLocation(int device_class, int module, int line, int address) {
  // Classes fall through: a transmitter address with no transmitter index is tried as a foreign
  // device, then as a station. Class 5 at the first foreign port, address 3, finds foreign index
  // 3. A found index with no record returns -1, and any other class returns 65535.
  if (device_class == kClassTransmitter) {
    const int index = TransmitterIndex(line, address);
    if (index >= 0) return GetTransLocation(index);
    device_class = kClassForeign;
  }
  if (device_class == kClassForeign) {
    const int index = ForeignIndex(line, address);
    if (index >= 0) return ForeignDeviceLocation(index);
    device_class = kClassStation4;
  }
  if (device_class == kClassStation4) return StationLocation(module, line * kStationsPerPort + address);
  return kNone16;
}

// data1 carries the code to rebroadcast, data2 the sender's class from its port and address, and
// data3 is a2. Source fields let the central device look up the sender's location.
void rtSendLocationBroadcastRequest(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  EVTMSG e;
  memset(&e, 0, sizeof e);
  e.type = kLocationBroadcastRequest;
  e.data1 = static_cast<int32_t>(a1);
  e.data2 = DevClassFromPortAddress(device->line, device->address);
  e.data3 = static_cast<int32_t>(a2);
  e.time = static_cast<int32_t>(CurrentTime);
  e.src_module = device->module;
  e.src_type = static_cast<uint8_t>(DeviceType(device));
  e.src_line = device->line;
  e.src_address = device->address;
  e.dst_module = kCentralModule;
  e.dst_type = kTypeCentral;
  // On the central module the request is queued locally. Elsewhere it is sent only when
  // GetCentralModule reports the central module, and otherwise it is silently dropped.
  if (MyModule.load() == kCentralModule) QueueLocalEvent(&e);
  else if (GetCentralModule() == kCentralModule)
    SendFromEngine(MSG_EVENT, kQueueSme, kCentralModule, 0, 0, sizeof e, &e);
}

// Runs on the central device for a location request. It queues the requested code to every device
// of this module, with data1 set to the sender's location computed from the request's class and
// source.
void rtBroadcastLocationEvent(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  const EVTMSG* request = CurrentEvent;
  if (request == nullptr) return;
  EVTMSG e;
  memset(&e, 0, sizeof e);
  e.type = request->data1;
  e.data1 = GetDeviceLocation(request->data2, request->src_module, request->src_line, request->src_address);
  e.side = kBothSides;
  e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.dst_type = kMatchAny;
  e.dst_line = kMatchAny;
  e.dst_address = kMatchAny;
  QueueLocalEvent(&e);
}

// A device whose own location is a real index equal to the broadcast's data1 queues the a1 event
// to itself. Because own locations of 65535 or -1 fail IsLocation, a sender without a location or
// record reaches nobody.
void rtCheckLocationBroadcast(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  if (CurrentEvent == nullptr) return;
  const int own = GetDeviceLocation(DevClassFromPortAddress(device->line, device->address), device->module,
                                    device->line, device->address);
  if (!IsLocation(own) || CurrentEvent->data1 != own) return;
  rtQueueEventWithArgs(device, machine, static_cast<int>(a1), 0, 0, 0);
}

// The transmitter's zone map is read from the database by its index; a missing record is logged
// and nothing changes.
void rtCheckSourceZoneBroadcast(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const int index = TransmitterIndex(device->line, device->address);
  uint8_t zones[kZoneMapBytes];
  if (TransZones(index, zones) != 0) {
    DebugOut("CheckSourceZoneBroadcast: transmitter zones not found for index %d\n", index);
    return;
  }
  bool matched = false;
  // Every matching record on both lists is updated, not just the first; only the map is copied,
  // and each record's zone_flag keeps its value.
  for (LCell** list : {&CallList, &FaultList}) {
    for (LCell* cell = *list; cell != nullptr; cell = cell->next) {
      auto* record = static_cast<ANNUNEVT*>(cell->item);
      if (record == nullptr || TransmitterMatch(record, device) == 0) continue;
      memcpy(record->net.zones, zones, sizeof record->net.zones);
      matched = true;
    }
  }
  // Other modules hold records of this transmitter only when it has some.
  if (!matched) return;
  // The notice is a station event of kSourceZoneChange, marked with valid zones and carrying the
  // new map. UpdateAnnun is then raised for the annunciation side.
  NETEVTMSG notice;
  memset(&notice, 0, sizeof notice);
  BuildStationEvent(device, machine, kSourceZoneChange, 0, &notice.event);
  notice.zone_flag = kZonesValid;
  memcpy(notice.zones, zones, sizeof notice.zones);
  NetBroadcastNetEvent(&notice);
  UpdateAnnun = 1;
}

// ---------------------------------------------------------------- per-device queues and conditions

namespace {

// Matches by definition pointer identity, so two definitions with equal contents are still
// different queues; the first match wins, and a null device finds none.
DeviceQueue* FindQueue(Device* device, intptr_t definition) {
  for (DeviceQueue* q = device != nullptr ? device->queues : nullptr; q != nullptr; q = q->next)
    if (reinterpret_cast<intptr_t>(q->definition) == definition) return q;
  return nullptr;
}

// Same pointer-identity lookup as FindQueue, over the device's counters.
Counter* FindCondition(Device* device, intptr_t definition) {
  for (Counter* c = device != nullptr ? device->counters : nullptr; c != nullptr; c = c->next)
    if (reinterpret_cast<intptr_t>(c->definition) == definition) return c;
  return nullptr;
}

// Exposes the events field as a cell-list head so that the list functions can rewrite it in place.
LCell** QueueCells(DeviceQueue* queue) { return reinterpret_cast<LCell**>(&queue->events); }

}  // namespace

// The copy is zero-filled heap memory; with no current event it stays all zero. A failed
// allocation or insert frees it and logs.
void rtQueueAdd(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  DeviceQueue* queue = FindQueue(device, a1);
  if (queue == nullptr) {
    DebugOut("QueueAdd: could not find queue\n");
    return;
  }
  auto* entry = static_cast<EVTMSG*>(calloc(1, sizeof(EVTMSG)));
  if (entry != nullptr && CurrentEvent != nullptr) *entry = *CurrentEvent;
  if (entry == nullptr || LInsert(QueueCells(queue), entry, LCompare()) == nullptr) {
    free(entry);
    DebugOut("QueueAdd: could not malloc node\n");
    return;
  }
  // A count of 1 after the insert means the queue was empty before, so only the first entry runs
  // the non-empty list.
  if (LCount(*QueueCells(queue)) == 1)
    RunFuncList(device, machine, queue->definition->nonempty_list, queue->definition->nonempty_count);
}

void rtQueueRemove(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  DeviceQueue* queue = FindQueue(device, a1);
  if (queue == nullptr) {
    DebugOut("QueueRemove: could not find queue\n");
    return;
  }
  LCell** cells = QueueCells(queue);
  // Entries are removed one at a time, re-finding after each removal, and each copy is freed. With
  // entries 1500, 1501, 1500 and a type-matching function on current type 1500, the log reads "3
  // down to 1".
  const int before = LCount(*cells);
  const auto match = reinterpret_cast<QueueMatchFn>(a2);
  LCompare compare;
  if (match != nullptr)
    compare = [match](void* item, void* key) {
      return match(static_cast<const EVTMSG*>(item), static_cast<const EVTMSG*>(key)) != 0;
    };
  // Without a match function every entry goes; with one, the entries it
  // matches against the current event (none when there is no event).
  for (;;) {
    LCell* cell = nullptr;
    if (match == nullptr) cell = *cells;
    else if (CurrentEvent != nullptr) cell = LFind(*cells, CurrentEvent, compare);
    if (cell == nullptr) break;
    free(LRemove(cells, cell));
  }
  const int after = LCount(*cells);
  DebugOut("QueueRemove %d down to %d\n", before, after);
  // Only a non-empty queue that this call emptied runs the empty list; removing from an already
  // empty queue runs nothing.
  if (before > 0 && after == 0)
    RunFuncList(device, machine, queue->definition->empty_list, queue->definition->empty_count);
}

// The function sees each entry in list order (newest first) and may modify it in place; a null
// function does nothing.
void rtQueueDo(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  DeviceQueue* queue = FindQueue(device, a1);
  if (queue == nullptr) {
    DebugOut("QueueDo: could not find queue\n");
    return;
  }
  const auto function = reinterpret_cast<QueueDoFn>(a2);
  if (function == nullptr) return;
  LDo(*QueueCells(queue), [function](void* item) { function(static_cast<EVTMSG*>(item)); });
}

void rtSet(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  Counter* condition = FindCondition(device, a1);
  if (condition == nullptr) {
    DebugOut("Set: could not find condition\n");
    return;
  }
  // Only the 0 -> 1 change runs the non-zero list; a value already above 0 (for example 3) is left
  // as it is.
  if (condition->value != 0) return;
  condition->value = 1;
  RunFuncList(device, machine, condition->definition->nonzero_list, condition->definition->nonzero_count);
}

void rtClear(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  Counter* condition = FindCondition(device, a1);
  if (condition == nullptr) {
    DebugOut("Clear: could not find condition\n");
    return;
  }
  // Any non-zero value, 3 included, drops to 0 and runs the zero list once; an already zero
  // condition runs nothing.
  if (condition->value == 0) return;
  condition->value = 0;
  RunFuncList(device, machine, condition->definition->zero_list, condition->definition->zero_count);
}

// ---------------------------------------------------------------- matching

int ZoneCross(const uint8_t* a, const uint8_t* b) {
  // A bytewise AND over all 32 bytes, so the result is the same with the arguments swapped.
  for (int i = 0; i < kZoneMapBytes; ++i)
    if ((a[i] & b[i]) != 0) return 1;
  return 0;
}

int SourceMatch(const ANNUNEVT* record, const Device* device) {
  const EVTMSG& e = record->net.event;
  // Source type and side are not compared, so records from any device type at the same module,
  // line and address match.
  return e.src_module == device->module && e.src_line == device->line && e.src_address == device->address ? 1 : 0;
}

// Uses the same module, line and address rule as SourceMatch.
int TransmitterMatch(const ANNUNEVT* record, const Device* device) { return SourceMatch(record, device); }

int LoadStaticSettings() {
  KV742IsPrimaryAnnuncator = MonitorPrimary(0);
  return KV742IsPrimaryAnnuncator;
}

// ---------------------------------------------------------------- debug lines

void rtDebug(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  // Prints a1, the device's type and module:line:address, then the machine's side (0 without a
  // machine) and the device's match fields, followed by the current event line.
  DebugOut("STATE-MACHINE-DEBUG: %d mach = %d %d:%d:%d:%d , disp = %d:%d:%d\n", static_cast<int>(a1),
           DeviceType(device), device->module, device->line, device->address,
           machine != nullptr ? machine->definition->side : 0, device->match_module, device->match_line,
           device->match_address);
  DebugEventLine();
}

void rtDebugStr(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  // A zero a1 prints an empty quoted string.
  const char* text = a1 != 0 ? reinterpret_cast<const char*>(a1) : "";
  DebugOut("STATE-MACHINE-DEBUG: \"%s\" mach = %d %d:%d:%d:%d , disp = %d:%d:%d\n", text, DeviceType(device),
           device->module, device->line, device->address, machine != nullptr ? machine->definition->side : 0,
           device->match_module, device->match_line, device->match_address);
  DebugEventLine();
}
