// Interface-program notices: what the state processor sends the event
// writer, auto tester, central monitoring, API servers, report emailer,
// Rondish receiver and media gateway through the event interface, and the
// forwarding of foreign-device events.
#include "state/notices.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "database/db_server.h"
#include "database/query_parse.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/lifecycle.h"
#include "state/signals.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/db_scan.h"
#include "wire/devices.h"
#include "wire/message_types.h"

// Each id holds the client slot of its program once that program's save action has run. Until then
// it holds the start value given in id_states.
int CMInterfaceId = 0;
int EWInterfaceId = 0;
int ATInterfaceId = 0;
int APIInterfaceId = 0;
int ExtAPIInterfaceId = 0;
int PushInterfaceId = 0;
int RondishInterfaceId = 0;
int ReportEmailerInterfaceId = 0;
// A start value of -1 is also outside the slot range that InterfaceIdSlot accepts.
int MediaGatewayInterfaceId = -1;

namespace {

// Any id value above this is treated as having no slot.
constexpr int kMaxClientSlot = 777;
using wire::kIncidentActive;
using wire::kIncidentInactive;
using wire::kNone16;
using wire::kTimeUpdate;
using wire::kTypeForeignDevice;
using wire::kTypeIncidentReport;
using wire::kTypeStation;

// Each id with its start value, the down event its program's client sends
// when it goes away, whether its save action has run, and the connection
// the program identified on (messages for it go to that one only).
struct IdState {
  int* id;
  int start;
  int32_t down_event;
  // This flag tells a real slot 0 apart from the start value 0: an unsaved id at its start value
  // yields no slot.
  bool saved;
  // SendToProgram uses this connection in preference to the slot's current one, so a later client
  // reusing the slot is not sent messages meant for this program.
  uint16_t connection;
};

// StateOf matches by the id's address, so only these nine globals have start values, down events
// and connections.
IdState id_states[] = {
    {&CMInterfaceId, 0, 1794, false, kNoConnection},
    {&EWInterfaceId, 0, 1796, false, kNoConnection},
    {&ATInterfaceId, 0, 1798, false, kNoConnection},
    {&APIInterfaceId, 0, 1851, false, kNoConnection},
    {&ExtAPIInterfaceId, 0, 1855, false, kNoConnection},
    {&PushInterfaceId, 0, 2132, false, kNoConnection},
    {&RondishInterfaceId, 0, 1808, false, kNoConnection},
    {&ReportEmailerInterfaceId, 0, 1806, false, kNoConnection},
    {&MediaGatewayInterfaceId, -1, 1858, false, kNoConnection},
};

// Returns nullptr for any int that is not one of the table's ids.
IdState* StateOf(const int* id) {
  for (IdState& s : id_states)
    if (s.id == id) return &s;
  return nullptr;
}

// The program's up event carries its client slot in the first argument.
void SaveInterfaceId(int* id) {
  // Without a current event the id keeps its value. The slot taken from data1 is not range-checked
  // here; InterfaceIdSlot checks it when the id is used.
  if (CurrentEvent == nullptr) return;
  *id = CurrentEvent->data1;
  if (IdState* s = StateOf(id)) {
    s->saved = true;
    // The connection is recorded at save time, so messages sent later go to this connection only.
    s->connection = ClientConnection(*id);
  }
}

int DeviceTypeOf(const Device* device) {
  return device != nullptr && device->definition != nullptr ? device->definition->type : -1;
}

// The device's data block when the device is of that type and the block
// holds `size` bytes; NULL otherwise.
void* DataOf(Device* device, int type, size_t size) {
  // Returns nullptr for a missing device, a missing block or another type. A type whose registered
  // block is smaller than size also yields nullptr, so callers can index up to size bytes.
  if (device == nullptr || device->data == nullptr || DeviceTypeOf(device) != type) return nullptr;
  if (DeviceDataSize(type) < size) return nullptr;
  return device->data;
}

int32_t* OverrideWords(Device* device) {
  // The override words hold one saved foreign index per input slot, and InputSlot gives only 0 or
  // 1.
  return static_cast<int32_t*>(DataOf(device, kTypeForeignDevice, kForeignOverrideWords * sizeof(int32_t)));
}

IncidentReportData* IncidentData(Device* device) {
  return static_cast<IncidentReportData*>(DataOf(device, kTypeIncidentReport, sizeof(IncidentReportData)));
}

int OwnForeignIndex(const Device* device) {
  // Returns -1 for a null device; callers treat any negative index as nothing to do.
  return device != nullptr ? ForeignIndex(device->line, device->address) : -1;
}

// The current event with its time replaced by the current time.
void SendCurrentEventNow(const int* id) {
  if (CurrentEvent == nullptr) return;
  // Works on a copy, so CurrentEvent keeps its original time for later actions.
  EVTMSG e = *CurrentEvent;
  e.time = static_cast<int32_t>(CurrentTime);
  SendToProgram(id, MSG_EVENT, sizeof e, &e);
}

void SendEndIfTold(const ANNUNEVT* record, uint8_t bit, const int* id) {
  // An end goes only to a program whose told bit is set on the record, that is, one that was sent
  // the start.
  if (record == nullptr || (record->told & bit) == 0) return;
  NETEVTMSG end;
  EndNetEvent(record, &end);
  SendToProgram(id, MSG_NETEVENT, sizeof end, &end);
}

int InputSlot(intptr_t input) {
  // Input 46 maps to slot 0 and 49 to slot 1. Any other input gives -1, and every caller returns
  // without acting on -1.
  if (input == 46) return 0;
  if (input == 49) return 1;
  return -1;
}

// Every call, then every fault, in list order.
template <class F>
void ForEachRecord(F f) {
  // Walks CallList first and then FaultList, casting each cell's item to a record.
  for (LCell* list : {CallList, FaultList})
    for (LCell* cell = list; cell != nullptr; cell = cell->next) f(static_cast<ANNUNEVT*>(cell->item));
}

// Hands every record not yet told to the program, in list order; the bit is
// set only for a notice that was queued, so a record goes once the program
// has a slot and the queue takes it. The first notice not queued ends the
// pass (the next pass starts again from there, keeping the order).
void UpdateProgram(const char* who, const int* id, uint8_t bit, int (*send)(const ANNUNEVT*), bool central_monitoring) {
  // Without a slot nothing is sent and no bits change, so every untold record waits for a later
  // pass.
  if (InterfaceIdSlot(id) < 0) return;
  bool stopped = false;
  ForEachRecord([&](ANNUNEVT* record) {
    // Records already told are skipped. After a send fails, so is every record after it.
    if (stopped || (record->told & bit) != 0) return;
    // A record that fails the central monitoring check is skipped but left unmarked, so each pass
    // checks it again.
    if (central_monitoring && CentralMonitoringMatch(record) == 0) return;
    if (send(record) != 0) {
      DebugOut("%s: notice of event %d not queued, sent at a later pass\n", who, record->net.event.type);
      stopped = true;
      return;
    }
    // The bit is set only after the queue accepted the notice.
    record->told |= bit;
  });
}

void ClearTold(uint8_t bit) {
  // Clears the bit on every call and fault, so the next update pass sends them all again.
  ForEachRecord([bit](ANNUNEVT* record) { record->told &= static_cast<uint8_t>(~bit); });
}

// Whether the event writer's machine is where it hands records over (its
// update pass ran and its clear has not since).
bool event_writer_receiving = false;

void (*push_relay_connected)() = nullptr;

// The default match shows nothing on the LCD until SetLCDAnnunMatch installs another.
int NoLCDMatch(const ANNUNEVT*) { return 0; }
LCDAnnunMatchFn lcd_match = NoLCDMatch;

}  // namespace

// ---------------------------------------------------------------- interface ids

int InterfaceIdSlot(const int* id) {
  // Worked cases: CM at 0 and unsaved gives -1, and the same after a save of slot 0 gives 0. The
  // media gateway at -1 gives -1, and 778 gives -1.
  const IdState* s = StateOf(id);
  if (s == nullptr) return -1;
  const int value = *id;
  if (!s->saved && value == s->start) return -1;
  if (value < 0 || value > kMaxClientSlot) return -1;
  return value;
}

void NoticeClientGone(int slot) {
  for (IdState& s : id_states) {
    // Resets every id whose value equals the slot, not only the one whose program sent the down
    // event.
    if (*s.id != slot) continue;
    *s.id = s.start;
    s.saved = false;
    s.connection = kNoConnection;
  }
  // Cleared on any client going away, so the event writer's dying-event hand-over waits for its
  // next update pass.
  event_writer_receiving = false;
}

void NoticeProgramDown(const EVTMSG& event) {
  for (const IdState& s : id_states) {
    // The event's data1 names the slot that went away.
    if (event.type == s.down_event) NoticeClientGone(event.data1);
  }
}

void ResetInterfaceIds() {
  for (IdState& s : id_states) {
    *s.id = s.start;
    s.saved = false;
    s.connection = kNoConnection;
  }
}

int SendToProgram(const int* id, int msgtype, int length, const void* body) {
  // Returns -1 when the id has no slot. Otherwise it returns what the event interface returns,
  // which UpdateProgram treats as not queued when nonzero.
  const int slot = InterfaceIdSlot(id);
  if (slot < 0) return -1;
  const IdState* s = StateOf(id);
  // An id set by hand, not by its save action, names the slot's connection.
  const uint16_t connection = s != nullptr && s->connection != kNoConnection ? s->connection : ClientConnection(slot);
  return SendToEventIfConnection(msgtype, slot, connection, length, body);
}

// The save actions ignore their device, machine and arguments; the slot comes from the current
// event.
void rtSaveCMInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SaveInterfaceId(&CMInterfaceId); }
void rtSaveEWInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SaveInterfaceId(&EWInterfaceId); }
void rtSaveATInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SaveInterfaceId(&ATInterfaceId); }
void rtSaveAPIInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SaveInterfaceId(&APIInterfaceId); }
void rtSaveExtAPIInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  SaveInterfaceId(&ExtAPIInterfaceId);
  DebugOut("Saving ExtAPI ID: %d\n", ExtAPIInterfaceId);
}
void rtSavePushInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  SaveInterfaceId(&PushInterfaceId);
  // The hook runs only when the save produced a usable slot.
  if (push_relay_connected != nullptr && InterfaceIdSlot(&PushInterfaceId) >= 0) push_relay_connected();
}
void SetPushRelayConnectedHook(void (*hook)()) { push_relay_connected = hook; }
void rtSaveRondishInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SaveInterfaceId(&RondishInterfaceId); }
void rtSaveReportEmailerInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  SaveInterfaceId(&ReportEmailerInterfaceId);
}
void rtSaveMediaGatewayInterfaceId(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  SaveInterfaceId(&MediaGatewayInterfaceId);
}

// ---------------------------------------------------------------- events to one program

void rtSendEventToAPIServer(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SendCurrentEventNow(&APIInterfaceId); }
void rtSendEventToExtAPI(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SendCurrentEventNow(&ExtAPIInterfaceId); }
void rtSendEventToEW(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SendCurrentEventNow(&EWInterfaceId); }

// The push relay answers a test push with NS (event 2138), which ends its fault.
void rtSendPushNotificationTest(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // sizeof "TN" is 3, so the terminating NUL is sent too.
  SendToProgram(&PushInterfaceId, MSG_CLIENT_TEXT, sizeof "TN", "TN");
}

void rtSendEventToRondishInterface(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // A zeroed event whose only field set is the type taken from the first argument.
  EVTMSG e = {};
  e.type = static_cast<int32_t>(a1);
  SendToProgram(&RondishInterfaceId, MSG_EVENT, sizeof e, &e);
}

void rtSendIncidentReport(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  if (device == nullptr) return;
  EVTMSG e = {};
  e.type = static_cast<int32_t>(a1);
  // The device's address is the report index, the same one rtLoadIncidentReportSettings looks up.
  e.data1 = device->address;
  const IncidentReportData* data = IncidentData(device);
  // Without a data block of the incident report type, the start time is sent as 0.
  e.data2 = data != nullptr ? data->start_time : 0;
  // A report sent on a clock change carries the time before the change.
  e.time = CurrentEvent != nullptr && CurrentEvent->type == kTimeUpdate ? CurrentEvent->data1
                                                                        : static_cast<int32_t>(CurrentTime);
  DebugOut("SendIncidentReport: index %d type %d\n", e.data1, e.type);
  SendToProgram(&ReportEmailerInterfaceId, MSG_EVENT, sizeof e, &e);
}

// A null event is dropped; SendToProgram drops it too when the gateway has no slot.
void SendEventToMediaGateway(const EVTMSG* event) {
  if (event == nullptr) return;
  SendToProgram(&MediaGatewayInterfaceId, MSG_EVENT, sizeof *event, event);
}

void rtSendEventToMediaGateway(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  SendEventToMediaGateway(CurrentEvent);
}

void rtSendNewEventToMediaGateway(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  if (device == nullptr) return;
  EVTMSG e = {};
  e.type = static_cast<int32_t>(a1);
  // Source and destination are both this module's telephone port at the device's line, address 0,
  // on side 2.
  e.src_module = e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.src_type = e.dst_type = kTypeTelephonePort;
  e.src_line = e.dst_line = device->line;  // the media gateway reads the port from here
  e.src_address = e.dst_address = 0;
  e.side = 2;
  SendEventToMediaGateway(&e);
}

int SendNetEventToEventWriter(const ANNUNEVT* record) {
  // A null record gives -1, which an update pass counts as not queued. Only the record's net part
  // is sent.
  return record != nullptr ? SendToProgram(&EWInterfaceId, MSG_NETEVENT, sizeof record->net, &record->net) : -1;
}
int SendNetEventToAutoTester(const ANNUNEVT* record) {
  return record != nullptr ? SendToProgram(&ATInterfaceId, MSG_NETEVENT, sizeof record->net, &record->net) : -1;
}
int SendNetEventToCentralMonitoring(const ANNUNEVT* record) {
  return record != nullptr ? SendToProgram(&CMInterfaceId, MSG_NETEVENT, sizeof record->net, &record->net) : -1;
}

// ---------------------------------------------------------------- end notices

void CheckIfEWHasDyingEvent(const ANNUNEVT* record) {
  // The event writer is the record of calls: one that starts and ends
  // before the next hand-over pass (the same pass, when its start and its
  // acknowledge come together) is handed over now, in list order with the
  // others still untold, so its start precedes its end.
  if (record != nullptr && event_writer_receiving && (record->told & kToldEventWriter) == 0)
    UpdateProgram("CheckIfEWHasDyingEvent", &EWInterfaceId, kToldEventWriter, SendNetEventToEventWriter, false);
  // Runs after any hand-over above, so a record just handed over also gets its end in the same
  // call.
  SendEndIfTold(record, kToldEventWriter, &EWInterfaceId);
}
// Central monitoring and the auto tester get an end only for records they were told of; nothing is
// handed over first.
void CheckIfCMHasDyingEvent(const ANNUNEVT* record) { SendEndIfTold(record, kToldCentralMonitoring, &CMInterfaceId); }
void CheckIfATHasDyingEvent(const ANNUNEVT* record) { SendEndIfTold(record, kToldAutoTester, &ATInterfaceId); }

// ---------------------------------------------------------------- passes over the calls and faults

void rtUpdateEWAnnunciation(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // Set before the pass so dying events arriving after this point are handed over at once.
  event_writer_receiving = true;
  UpdateProgram("rtUpdateEWAnnunciation", &EWInterfaceId, kToldEventWriter, SendNetEventToEventWriter, false);
}
void rtUpdateATAnnunciation(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  UpdateProgram("rtUpdateATAnnunciation", &ATInterfaceId, kToldAutoTester, SendNetEventToAutoTester, false);
}
void rtUpdateCMAnnunciation(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // Only this pass filters records through CentralMonitoringMatch.
  UpdateProgram("rtUpdateCMAnnunciation", &CMInterfaceId, kToldCentralMonitoring, SendNetEventToCentralMonitoring,
                true);
}
void rtUpdateAPAnnunciation(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // Unlike the other passes, no interface slot is checked here; the auto pager's send decides
  // whether a notice was queued, and the first refusal ends the pass.
  bool stopped = false;
  ForEachRecord([&stopped](ANNUNEVT* record) {
    if (stopped || (record->told & kToldAutoPager) != 0) return;
    if (SendNetEventToAutoPager(&record->net) != 0) {
      DebugOut("rtUpdateAPAnnunciation: notice of event %d not queued, sent at a later pass\n", record->net.event.type);
      stopped = true;
      return;
    }
    record->told |= kToldAutoPager;
  });
}

void rtClearEWAnnunciation(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // Cleared first, so CheckIfEWHasDyingEvent no longer hands records over after the bits are
  // reset.
  event_writer_receiving = false;
  ClearTold(kToldEventWriter);
}
void rtClearATAnnunciation(Device*, Machine*, intptr_t, intptr_t, intptr_t) { ClearTold(kToldAutoTester); }
void rtClearCMAnnunciation(Device*, Machine*, intptr_t, intptr_t, intptr_t) { ClearTold(kToldCentralMonitoring); }
void rtClearAPAnnunciation(Device*, Machine*, intptr_t, intptr_t, intptr_t) { ClearTold(kToldAutoPager); }

// ---------------------------------------------------------------- central monitoring

int PatientCentralMonitored(int patient) {
  // -1 and kNone16 both mean no patient, which is not monitored.
  if (patient == -1 || patient == kNone16) return 0;
  SMQueryAnswer a = AskSMQuery("quickselect location from patientlocation where patient = %d", patient);
  // The answer can come in pages: the inner loop scans each location of one page, and "next"
  // fetches the following page.
  while (!a.EndOfAnswers()) {
    char* p = a.text;
    while (p != nullptr && *p != '\0') {
      int32_t location = 0;
      char* rest = nullptr;
      // A field that does not scan ends this page; the next page is still read.
      if (DBScanResult(p, "NR", &location, &rest) != 0) break;
      if (LocationCentralMonitored(location) != 0) return 1;
      p = rest;
    }
    a = AskSMQuery("next");
  }
  return 0;
}

int GetForeignPatient(int index) {
  SMQueryAnswer a = AskSMQuery(
      "select ownerindex from deviceassignment where ownertype = 2 and devicetype = 4 and deviceindex = %d", index);
  int32_t patient = -1;
  // Gives -1 when no assignment row scans.
  if (DBScanResult(a.text, "N", &patient) != 0) return -1;
  return patient;
}

int GetForeignOwner(int index, int* type, int* owner) {
  SMQueryAnswer a =
      AskSMQuery("select ownertype ownerindex from deviceassignment where devicetype = 4 and deviceindex = %d", index);
  int32_t t = 0, o = 0;
  const int rc = DBScanResult(a.text, "NN", &t, &o);
  // The outputs are written only when both fields scan, and either may be null. The scan's result
  // is returned as is.
  if (rc == 0) {
    if (type != nullptr) *type = t;
    if (owner != nullptr) *owner = o;
  }
  return rc;
}

int CentralMonitoringForTransmitter(int index) {
  const int hwtype = TransHWType(index);
  if (hwtype == -1) {
    DebugOut("CentralMonitoringForTransmitter: error finding hwtype for transmitter %d\n", index);
    return 0;
  }
  const int mobile = HWTypeMobile(hwtype);
  if (mobile == -1) {
    DebugOut("CentralMonitoringForTransmitter: error finding mobile for hwtype %d\n", hwtype);
    return 0;
  }
  // A fixed transmitter (mobile 0) follows its location. A mobile one is sent when mobile sending
  // is on, and otherwise follows its patient's locations.
  if (mobile == 0) return LocationCentralMonitored(GetTransLocation(index));
  if (CentralMonitoringSendMobileEnabled()) return 1;
  return PatientCentralMonitored(GetTransPatient(index));
}

int CentralMonitoringForForeignDevice(int index) {
  // Types 0 to 4 are handled; -1 and any other value are logged as errors and give 0.
  const int type = ForeignDeviceType(index);
  switch (type) {
    case 0:
      return LocationCentralMonitored(ForeignDeviceLocation(index));
    case 1:
    case 3:
      if (CentralMonitoringSendMobileEnabled()) return 1;
      return PatientCentralMonitored(GetForeignPatient(index));
    case 2:
    case 4:
      // For types 2 and 4 only the mobile-sending setting decides.
      return CentralMonitoringSendMobileEnabled();
    case -1:
      DebugOut("CentralMonitoringForForeignDevice: error finding hwtype for foreign device %d\n", index);
      return 0;
    default:
      DebugOut("CentralMonitoringForForeignDevice: error finding device_type for foreign device %d\n", index);
      return 0;
  }
}

// The result is the answer of the check that decides, so a location
// without a record (-1) is a match like any other nonzero answer.
int CentralMonitoringMatch(const ANNUNEVT* record) {
  if (record == nullptr) return 0;
  // Monitoring must be enabled, the clock readable and a schedule active at this weekday and
  // minute before the record's source is looked at.
  if (CentralMonitoringEnabled() == 0) {
    DebugOut("CentralMonitoringMatch: cm not enabled\n");
    return 0;
  }
  int weekday = 0, minute = 0;
  if (GetDayOfWeekAndMinuteOfDay(&weekday, &minute) != 0) {
    DebugOut("CentralMonitoringMatch: error getting current day and minute\n");
    return 0;
  }
  if (ActiveCentralMonitoringSchedule(weekday, minute) == 0) return 0;
  const EVTMSG& e = record->net.event;
  // The device class is carried in the event's data2.
  const int device_class = e.data2;
  switch (device_class) {
    case kClassSystem:
    case kClassModule:
    case kClassMonitor:
      return CentralMonitoringSendSystemEnabled();
    case kClassStation:
    case kClassStation4:
      return LocationCentralMonitored(StationLocation(e.src_module, e.src_line * 32 + e.src_address));
    case kClassTransmitter: {
      const int index = TransmitterIndex(e.src_line, e.src_address);
      if (index < 0) {
        DebugOut("CentralMonitoringMatch: error finding index for transmitter at %d:%d\n", e.src_line, e.src_address);
        return 0;
      }
      return CentralMonitoringForTransmitter(index);
    }
    case kClassForeign: {
      const int index = ForeignIndex(e.src_line, e.src_address);
      if (index < 0) {
        DebugOut("CentralMonitoringMatch: error finding index for foreign device at %d:%d\n", e.src_line,
                 e.src_address);
        return 0;
      }
      return CentralMonitoringForForeignDevice(index);
    }
    default:
      DebugOut("CentralMonitoringMatch: unhandled device class %d\n", device_class);
      return 0;
  }
}

// ---------------------------------------------------------------- foreign devices

void SendToFDLocation(Device* device, int code) {
  const int index = OwnForeignIndex(device);
  if (index < 0) return;
  // No foreign index, no location or an unresolvable station each end the call without sending.
  const int location = ForeignDeviceLocation(index);
  if (location == kNone16) return;
  int module = 0, port = 0, address = 0;
  if (LocationStation(location, &module, &port, &address) != 0) return;
  EVTMSG e = {};
  e.type = code;
  e.time = static_cast<int32_t>(CurrentTime);
  e.src_module = e.dst_module = static_cast<uint8_t>(module);
  e.src_type = e.dst_type = kTypeStation;
  e.src_line = e.dst_line = static_cast<uint8_t>(port);
  e.src_address = e.dst_address = static_cast<uint8_t>(address);
  // The side comes from the foreign device's location record.
  e.side = static_cast<uint8_t>(ForeignDeviceLocationSide(index));
  // A station on this module gets the event on the local queue; otherwise it is sent to that
  // module.
  if (module == MyModule.load()) {
    QueueLocalEvent(&e);
    return;
  }
  SendFromEngine(MSG_EVENT, kQueueSme, module, port, address, sizeof e, &e);
}

void rtForwardForeignAction(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Forwards only the current event's type, stamped with the current time, to the device's
  // location station.
  if (CurrentEvent != nullptr) SendToFDLocation(device, CurrentEvent->type);
}

void rtCheckOverridableSource(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const int own = OwnForeignIndex(device);
  // Acts only when data1 names this device's own foreign index. It then queues a1 with the current
  // event's three data words.
  if (own < 0 || CurrentEvent == nullptr || CurrentEvent->data1 != own) return;
  rtQueueEventWithArgs(device, machine, static_cast<int>(a1), CurrentEvent->data1, CurrentEvent->data2,
                       CurrentEvent->data3);
}

void rtCheckOverridingDest(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const int own = OwnForeignIndex(device);
  // Same as the source check, but matches this device against data2.
  if (own < 0 || CurrentEvent == nullptr || CurrentEvent->data2 != own) return;
  rtQueueEventWithArgs(device, machine, static_cast<int>(a1), CurrentEvent->data1, CurrentEvent->data2,
                       CurrentEvent->data3);
}

void rtSaveOverriddenDevice(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const int slot = InputSlot(a1);
  int32_t* words = OverrideWords(device);
  if (slot < 0 || words == nullptr || CurrentEvent == nullptr) return;
  // Remembers which foreign device overrode this input, taken from the event's data1.
  words[slot] = CurrentEvent->data1;
}

void rtQueueOverridingEvent(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const int slot = InputSlot(a1);
  const int32_t* words = OverrideWords(device);
  if (slot < 0 || words == nullptr) return;
  const int saved = words[slot];
  // A saved value of -1 means nothing to send to.
  if (saved == -1) return;
  const int own = OwnForeignIndex(device);
  DebugOut("foreign device %d sending %d (from input %d) to override device %d\n", own, static_cast<int>(a2),
           static_cast<int>(a1), saved);
  int port = 0, address = 0;
  // The saved foreign index is resolved to a port and address; if that fails, nothing is queued.
  if (ForeignPortAddress(saved, &port, &address) != 0) return;
  EVTMSG e = {};
  e.type = static_cast<int32_t>(a2);
  e.time = static_cast<int32_t>(CurrentTime);
  e.src_module = e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.src_type = e.dst_type = kTypeForeignDevice;
  // The source is this device and the destination is the saved device, both foreign-device type on
  // this module; the event is queued locally only.
  e.src_line = device->line;
  e.src_address = device->address;
  e.side = 2;
  e.dst_line = static_cast<uint8_t>(port);
  e.dst_address = static_cast<uint8_t>(address);
  QueueLocalEvent(&e);
}

void rtCheckOverriddenSource(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  const int slot = InputSlot(a1);
  const int32_t* words = OverrideWords(device);
  if (slot < 0 || words == nullptr || CurrentEvent == nullptr) return;
  // Queues a2 only when the event's data1 is the device saved for this input.
  if (words[slot] != CurrentEvent->data1) return;
  rtQueueEventWithArgs(device, machine, static_cast<int>(a2), CurrentEvent->data1, CurrentEvent->data2,
                       CurrentEvent->data3);
}

// ---------------------------------------------------------------- incident reports

void rtLoadIncidentReportSettings(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  IncidentReportData* data = IncidentData(device);
  if (data == nullptr) return;
  // A report without settings watches every call and fault in every zone.
  data->filter_zones = 0;
  ClearBitMap(data->zones, 256);
  FillBitMap(data->call_types, 256);
  FillBitMap(data->fault_types, 256);
  SMQueryAnswer a =
      AskSMQuery("select filterzones zones callfilter faultfilter from reports where index = %d", device->address);
  int32_t filter = 0, call_filter = 0, fault_filter = 0;
  uint8_t zones[32] = {};
  // Zones come back as a 256-bit map in 32 bytes. If this row does not scan, the defaults stay.
  if (DBScanResult(a.text, "NB256NN", &filter, zones, &call_filter, &fault_filter) != 0) return;
  data->filter_zones = static_cast<uint8_t>(filter);
  memcpy(data->zones, zones, sizeof zones);
  a = AskSMQuery("select callfilter from callfilter where index = %d", call_filter);
  uint8_t map[32];
  // Each filter map is replaced only when its own row scans; otherwise that map keeps every type.
  if (DBScanResult(a.text, "B256", map) == 0) memcpy(data->call_types, map, sizeof map);
  a = AskSMQuery("select faultfilter from faultfilter where index = %d", fault_filter);
  if (DBScanResult(a.text, "B256", map) == 0) memcpy(data->fault_types, map, sizeof map);
}

void rtCheckIncidentEventActive(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const IncidentReportData* data = IncidentData(device);
  if (data == nullptr) return;
  const struct {
    LCell* list;
    const uint8_t* types;
  } walks[] = {{CallList, data->call_types}, {FaultList, data->fault_types}};
  bool active = false;
  for (const auto& walk : walks) {
    for (LCell* cell = walk.list; cell != nullptr && !active; cell = cell->next) {
      const ANNUNEVT* record = static_cast<const ANNUNEVT*>(cell->item);
      // Types are indexed by the event's data1 in a 256-bit map.
      if (TestBit(walk.types, record->net.event.data1, 256) == 0) continue;
      // A record counts when it carries a zone flag, or the report does not filter zones, or their
      // zone maps overlap.
      active = record->net.zone_flag != 0 || data->filter_zones == 0 || ZoneCross(record->net.zones, data->zones);
    }
    if (active) break;
  }
  // Each call queues exactly one event, active or inactive.
  rtQueueEventWithArgs(device, machine, active ? kIncidentActive : kIncidentInactive, 0, 0, 0);
}

// ---------------------------------------------------------------- LCD panel

void SetLCDAnnunMatch(LCDAnnunMatchFn match) { lcd_match = match != nullptr ? match : NoLCDMatch; }

void rtUpdateLCDAnnun(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  ForEachRecord([](ANNUNEVT* record) {
    const bool shown = lcd_match(record) != 0;
    // Shown and orphaned records are marked told. Bit 0 of annunciated is set only for a shown
    // record while KV742IsPrimaryAnnuncator is set, and cleared otherwise.
    if (shown || record->orphaned != 0) {
      if (KV742IsPrimaryAnnuncator != 0 && shown) record->annunciated |= 0x01;
      else record->annunciated &= static_cast<uint8_t>(~0x01);
      record->told |= kToldLCD;
      return;
    }
    // A record the LCD no longer shows loses its bit 0 silence, bit 0 of annunciated and its LCD
    // told bit.
    ClrBit(record->silence_map, 0, 256);
    record->annunciated &= static_cast<uint8_t>(~0x01);
    record->told &= static_cast<uint8_t>(~kToldLCD);
  });
}

void rtClearLCDAnnun(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  ForEachRecord([](ANNUNEVT* record) {
    // Unlike the update pass, this clears every record and leaves silence maps alone.
    record->told &= static_cast<uint8_t>(~kToldLCD);
    record->annunciated &= static_cast<uint8_t>(~0x01);
  });
}
