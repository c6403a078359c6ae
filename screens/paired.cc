// Paired monitors: a monitor that acts as the screen of a master station on
// a controller module. Events to and from the master, the take-over of the
// master's zones and filters, the master's audio, and the reports to the
// external-API client for the API variant. Also the selection of a station
// or master by that client, and the name query that follows it.
#include <cstdio>
#include <cstring>
#include <string>

#include "database/catalogue_records.h"
#include "database/db_server.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "screens/paired.h"
#include "screens/screen_data.h"
#include "screens/smdb_query.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/intake.h"
#include "state/notices.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/db_scan.h"
#include "wire/devices.h"
#include "wire/message_types.h"
#include "wire/serialize.h"

// Copies at most 8 characters and never reads past source_size. All 9 bytes are zero-filled first,
// so the result is always terminated; for example "NURSESTATION" becomes "NURSESTA".
void CopyName9(char* destination, const char* source, size_t source_size) {
  const size_t n = strnlen(source, source_size < 8 ? source_size : 8);
  std::memset(destination, 0, 9);
  std::memcpy(destination, source, n);
}

namespace {

using wire::kPageSelected;
using wire::kPairedHandsetThreshold;
using wire::kPairedMasterAnnunciation;
using wire::kPairedMasterAnnunciationChange;
using wire::kPairedMasterAudioConnected;
using wire::kPairedMasterAudioDisconnected;
using wire::kPairedMasterChanged;
using wire::kPairedMasterIncomingAudioConnected;
using wire::kPairedMasterOffline;
using wire::kPairedMasterPageAudioConnected;
using wire::kPairedMasterPresent;
using wire::kPairedMasterToneSilence;
using wire::kPairedSettings;
using wire::kStationNameAnswer;
using wire::kTypePairedMaster;
// The type characters used when addressing the master or this monitor in reports.
constexpr int kMasterTypeChar = '2';
constexpr int kMonitorTypeChar = '3';

bool IsPaired(const Device* device) {
  const int type = DeviceType(device);
  return type == wire::kTypePairedMonitor || type == wire::kTypeAPIPairedMonitor;
}

// The reports a master sends its paired monitors, and its module's answer
// to the annunciation query (which names the monitor as its source).
bool FromPairedMaster(int code) {
  // Only these codes are checked by PairedMasterEventTaken; every other code passes through it
  // unchecked.
  switch (code) {
    case kPairedMasterAnnunciation:
    case kPairedMasterPresent:
    case kPairedMasterOffline:
    case kPairedMasterIncomingAudioConnected:
    case kPairedMasterPageAudioConnected:
    case kPairedMasterAudioConnected:
    case kPairedMasterAudioDisconnected:
    case kPairedMasterAnnunciationChange:
    case kPairedMasterToneSilence:
      return true;
    default:
      return false;
  }
}

// The master the monitor's record names: module and station index as the
// record holds them, -1 and -1 without the record.
struct NamedMaster {
  // The -1 defaults are what RecordMaster yields without a record. They also mean every g_followed
  // entry starts as {-1, -1} before any monitor has saved its master.
  int module = -1;
  int index = -1;
  bool operator==(const NamedMaster&) const = default;
};

// Reads the monitor's record on every call and checks nothing, so the values can be out of range.
NamedMaster RecordMaster(const Device* device) {
  const int monitor = MonitorIndex(device->line, device->address);
  return {MonitorPairedMasterModule(monitor), MonitorPairedMasterIndex(monitor)};
}

// The master each monitor (by index) follows: the one its record named when
// it last asked for its master or saw the record change.
constexpr int kMonitorIndexes = 256;
// Because each entry starts at {-1, -1}, a monitor with a record differs on its first
// rtCheckPairedMasterChange unless rtSavePairedMaster ran before it.
NamedMaster g_followed[kMonitorIndexes];

// The paired master's module and station index from the monitor's record;
// false (nothing to send to) without the record or with a module outside
// 1-80.
bool PairedMaster(const Device* device, int* module, int* index) {
  // Both outputs are written even when the function returns false.
  const int monitor = MonitorIndex(device->line, device->address);
  *module = MonitorPairedMasterModule(monitor);
  *index = MonitorPairedMasterIndex(monitor);
  if (!SmdbTargetModule(*module) || *index < 0) {
    DebugOut("PairedMaster: monitor %d has no master to reach (module %d, index %d)\n", monitor, *module, *index);
    return false;
  }
  return true;
}

// The destination is fixed at 8 bytes. A name of 8 or more characters fills it with no terminator,
// and shorter names are zero-padded.
void CopyName8(char* destination, const char* source) {
  std::memset(destination, 0, 8);
  std::memcpy(destination, source, strnlen(source, 8));
}

// This monitor as the destination of a report to the external-API client.
void ThisMonitorAsDestination(const Device* device, EVTMSG* e) {
  // MyModule is atomic, so its value is read once with load().
  e->dst_module = static_cast<uint8_t>(MyModule.load());
  e->dst_type = kMonitorTypeChar;
  e->dst_line = device->line;
  e->dst_address = device->address;
}

void SendToExtAPI(int msgtype, int length, const void* body) {
  const int slot = InterfaceIdSlot(&ExtAPIInterfaceId);
  if (slot < 0) return;  // the client is not connected: the report is dropped
  SendToEventIf(msgtype, slot, length, body);
}

}  // namespace

// ---- events to the master

int SendPairedMasterEventArgs(Device* device, int code, int selected_source, int32_t data1, int32_t data2,
                              int32_t data3) {
  if (!IsPaired(device)) return -1;
  ScreenDeviceData* data = ScreenData(device);
  int module = -1, index = -1;
  if (data == nullptr || !PairedMaster(device, &module, &index)) return -1;
  EVTMSG e{};
  e.type = code;
  e.data1 = data1;
  e.data2 = data2;
  e.data3 = data3;
  e.dst_module = static_cast<uint8_t>(module);
  e.dst_type = kTypePairedMaster;
  e.dst_line = static_cast<uint8_t>(index / 32);
  e.dst_address = static_cast<uint8_t>(index % 32);
  // With selected_source 1 the saved selected source goes as the event's source, including its
  // name. With any other value this monitor is the source, with src_type 0 and side 2.
  if (selected_source == 1) {
    const SavedSource& s = data->source;
    e.src_type = s.type;
    e.src_module = s.module;
    e.src_line = s.line;
    e.src_address = s.address;
    e.side = s.side;
    e.side_letter = s.side_letter;
    CopyName8(e.name, s.name);
  } else {
    e.src_module = static_cast<uint8_t>(MyModule.load());
    e.src_type = 0;
    e.src_line = device->line;
    e.src_address = device->address;
    e.side = 2;
  }
  return SendFromEngine(MSG_EVENT, kQueueSme, module, e.dst_line, e.dst_address, sizeof e, &e);
}

namespace {
// The engine hook sends only a bare code: this monitor as the source and no data.
void SendPairedMasterEventHook(Device* device, Machine*, int code) {
  SendPairedMasterEventArgs(device, code, 0, 0, 0, 0);
}
}  // namespace

// Until this runs the engine has no hook through which to send paired-master events.
void InstallPairedMonitorHooks() { GetEngineHooks().send_paired_master_event = SendPairedMasterEventHook; }

void rtSendPairedMasterEvent(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  // a1 is the event code, a2 the selected_source switch and a3 the first data word.
  SendPairedMasterEventArgs(device, static_cast<int>(a1), static_cast<int>(a2), static_cast<int32_t>(a3), 0, 0);
}

void rtSendPageSelectedToPairedMaster(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Forwards the current event's three data words unchanged under kPageSelected. Nothing is sent
  // when there is no current event.
  if (CurrentEvent == nullptr) return;
  SendPairedMasterEventArgs(device, kPageSelected, 0, CurrentEvent->data1, CurrentEvent->data2, CurrentEvent->data3);
}

namespace {
// data1 carries the page kind (0 master page, 1 all call, 2 page) and data2 the audio subset.
// data3 carries the audio zone only for kind 2 and is 0 otherwise.
void SuggestPage(Device* device, int32_t kind, bool with_zone) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  SendPairedMasterEventArgs(device, kPageSelected, 0, kind, data->multi_audio_subset,
                            with_zone ? data->multi_audio_zone : 0);
}
}  // namespace

void rtSuggestMasterPage(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { SuggestPage(device, 0, false); }
void rtSuggestAllCall(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { SuggestPage(device, 1, false); }
void rtSuggestPage(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { SuggestPage(device, 2, true); }

// ---- connection and tone silence

void rtSavePairedMasterConnected(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->paired_master_connected = 1;
}
void rtSavePairedMasterDisconnected(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->paired_master_connected = 0;
}
void rtInitPairedMasterToneSilence(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->paired_master_silenced = 0;
}
void rtSavePairedMasterToneSilence(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  // The tone-silence state is taken from the current event's priority field.
  if (data != nullptr && CurrentEvent != nullptr) data->paired_master_silenced = CurrentEvent->priority;
}

// ---- which master

bool PairedMasterEventTaken(const Device* device, const EVTMSG* event) {
  // Answers true, meaning keep the event, for anything outside the check: no event, an unpaired
  // device, or a code that does not come from the master.
  if (event == nullptr || !IsPaired(device) || !FromPairedMaster(event->type)) return true;
  const NamedMaster named = RecordMaster(device);
  // The module bus vouches for the sending module. The master's own reports
  // name it as their source; an audio connection names the connected party
  // instead, which may be another master.
  bool taken = SmdbTargetModule(named.module) && named.index >= 0 && CurrentEventSender == named.module;
  // Reports other than an audio connection that name a paired master as source must also name this
  // monitor's master exactly. With index 70, that means src_module equal to the named module,
  // src_line 2 and src_address 6.
  if (taken && event->type != kPairedMasterAudioConnected && event->src_type == kTypePairedMaster) {
    taken = event->src_module == named.module && event->src_line * 32 + event->src_address == named.index;
  }
  if (!taken) {
    DebugOut(
        "PairedMaster: event %d from module %d (%d:%d:%d) is not from the master of monitor %d (module %d, "
        "index %d), dropped\n",
        event->type, CurrentEventSender, event->src_module, event->src_line, event->src_address,
        MonitorIndex(device->line, device->address), named.module, named.index);
  }
  return taken;
}

void rtSavePairedMaster(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const int monitor = MonitorIndex(device->line, device->address);
  // Monitor indexes outside 0-255 are not tracked and are silently ignored.
  if (monitor >= 0 && monitor < kMonitorIndexes) g_followed[monitor] = RecordMaster(device);
}

void rtCheckPairedMasterChange(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const int monitor = MonitorIndex(device->line, device->address);
  if (monitor < 0 || monitor >= kMonitorIndexes) return;
  const NamedMaster named = RecordMaster(device);
  NamedMaster& followed = g_followed[monitor];
  // When the record still names the followed master nothing is queued, so a change is reported
  // once and then absorbed into g_followed.
  if (named == followed) return;
  DebugOut("CheckPairedMasterChange: monitor %d follows module %d index %d, was module %d index %d\n", monitor,
           named.module, named.index, followed.module, followed.index);
  followed = named;
  rtQueueEventWithArgs(device, machine, kPairedMasterChanged, 0, 0, 0);
}

// ---- annunciation take-over

void rtQueryPairedMasterAnnunciation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  DebugOut("QueryPairedMasterAnnunciation\n");
  int module = -1, index = -1;
  if (!IsPaired(device) || !PairedMaster(device, &module, &index)) return;
  // The query goes to the master's own module and is split the same way as the event address,
  // index/32 then index%32. Its answer comes back under kPairedMasterAnnunciation, which
  // FromPairedMaster treats as a master report.
  SendSMDBQuery(device, module, kPairedMasterAnnunciation, "call stationannunciation %d %d", index / 32, index % 32);
}

void rtProcessPairedMasterAnnunciation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  std::string answer = CurrentPayload != nullptr ? std::string(CurrentPayload) : std::string();
  uint8_t zones[32] = {}, call_filter[32] = {};
  int32_t fault_filter = 0;
  // Expects two 256-bit maps (32 bytes each) followed by a number. On a scan failure nothing is
  // written and the monitor's record keeps its old maps.
  if (DBScanResult(answer.data(), "B256B256N", zones, call_filter, &fault_filter) != 0) {
    DebugOut("ProcessPairedMasterAnnunciation: invalid result.\n");
    return;
  }
  char zone_text[DBBitMapTextSize(256)], filter_text[DBBitMapTextSize(256)];
  DBWriteBitMap(zone_text, zones, 256);
  DBWriteBitMap(filter_text, call_filter, 256);
  const int monitor = MonitorIndex(device->line, device->address);
  char statement[256];
  // The master's zones, call filter and fault filter overwrite those in this monitor's own record,
  // which is how the monitor takes over what the master annunciates.
  std::snprintf(statement, sizeof statement,
                "update monitor set zones = %s callfilter = %s faultfilter = %d where index = %d", zone_text,
                filter_text, static_cast<int>(fault_filter), monitor);
  DebugOut("ProcessPairedMasterAnnunciation: update query '%s', %d, %d\n", statement, static_cast<int>(fault_filter),
           monitor);
  const char* result = RunSMQuery("%s", statement);
  DebugOut("ProcessPairedMasterAnnunciation: result '%s'\n", result != nullptr ? result : "");
}

// The master is taken from the record without the checks PairedMaster makes. The update is
// addressed from the master to this monitor, and it is dropped when the external-API client is not
// connected.
void rtSendPairedMasterAnnunciation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (!IsPaired(device)) return;
  const int monitor = MonitorIndex(device->line, device->address);
  const int module = MonitorPairedMasterModule(monitor);
  const int index = MonitorPairedMasterIndex(monitor);
  ANNUNUPDATE u{};
  u.event.type = kPairedMasterAnnunciationChange;
  u.event.src_module = static_cast<uint8_t>(module);
  u.event.src_type = kMasterTypeChar;
  u.event.src_line = static_cast<uint8_t>(index / 32);
  u.event.src_address = static_cast<uint8_t>(index % 32);
  ThisMonitorAsDestination(device, &u.event);
  // Without the monitor's record every map stays empty. With it, a fault
  // filter that has no record of its own means "every fault".
  if (FindMonitorRecord(monitor) != nullptr) {
    // Each map is copied only when its accessor returns one, so a missing zone or call-filter map
    // goes out as all zeros.
    if (const uint8_t* z = MonitorZones(monitor)) std::memcpy(u.zones, z, sizeof u.zones);
    if (const uint8_t* c = MonitorCallFilter(monitor)) std::memcpy(u.call_filter, c, sizeof u.call_filter);
    if (const uint8_t* f = MonitorFaultFilter(monitor)) {
      std::memcpy(u.fault_filter, f, sizeof u.fault_filter);
    } else {
      std::memset(u.fault_filter, 0xFF, sizeof u.fault_filter);
    }
  }
  SendToExtAPI(MSG_ANNUN_UPDATE, sizeof u, &u);
}

// ---- the master's audio

void rtSavePairedAudioDestination(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || CurrentEvent == nullptr) return;
  data->paired_state = 1;
  const EVTMSG& e = *CurrentEvent;
  if (e.src_line <= 1) {
    data->paired_class = 4;
  } else if (e.src_line <= 3) {
    data->paired_class = 2;
  } else {
    DebugOut("SavePairedAudioDestination: Unknown line. Unable to determine devclass");
    return;
  }
  data->paired_type = e.src_type;
  data->paired_module = e.src_module;
  data->paired_line = e.src_line;
  data->paired_address = e.src_address;
  data->paired_side = e.side;
  CopyName9(data->paired_name, e.name, sizeof e.name);
  data->paired_side_letter = e.side_letter;
  DebugOut("SavePairedAudioDestination: %d %d", e.src_module, e.src_line * 32 + e.src_address);
}

void rtSavePairedAudioDestinationUnknown(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // State 2 is incoming audio from a party that is not known;
  // rtSendPairedMasterAudioConnectionStatus reports it as kPairedMasterIncomingAudioConnected.
  if (ScreenDeviceData* data = ScreenData(device)) data->paired_state = 2;
}
void rtSavePairedAudioDestinationPageAudio(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // State 3 is page audio and is reported as kPairedMasterPageAudioConnected.
  if (ScreenDeviceData* data = ScreenData(device)) data->paired_state = 3;
}

// Resets to state 0, which the status report sends as disconnected, and blanks the saved party.
void rtClearPairedAudioDestination(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  data->paired_state = 0;
  data->paired_class = 0;
  data->paired_type = 0;
  data->paired_module = 0;
  data->paired_line = 0;
  data->paired_address = 0;
  data->paired_side = 0;
  data->paired_name[0] = '\0';
  data->paired_side_letter = 0;
  DebugOut("ClearPairedAudioDestination");
}

void rtSaveAudioDestAsSource(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  // Only state 1 holds a known party to copy. After copying, rtQueueSavedSourceType queues the
  // event for the new source's type.
  if (data == nullptr || data->paired_state != 1) return;
  SavedSource& s = data->source;
  s.kind = data->paired_class;
  s.type = data->paired_type;
  s.module = data->paired_module;
  s.line = data->paired_line;
  s.address = data->paired_address;
  s.side = data->paired_side;
  CopyName9(s.name, data->paired_name, sizeof data->paired_name);
  s.side_letter = data->paired_side_letter;
  rtQueueSavedSourceType(device, machine, 0, 0, 0);
}

void rtSendPairedMasterAudioConnectionStatus(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !IsPaired(device)) return;
  EVTMSG e{};
  // State 1 is the only state that carries the connected party in the report. A state outside 0-3
  // sends nothing at all.
  switch (data->paired_state) {
    case 0:
      e.type = kPairedMasterAudioDisconnected;
      break;
    case 1:
      e.type = kPairedMasterAudioConnected;
      e.src_type = data->paired_type;
      e.src_module = data->paired_module;
      e.src_line = data->paired_line;
      e.src_address = data->paired_address;
      e.side = data->paired_side;
      CopyName8(e.name, data->paired_name);
      e.side_letter = data->paired_side_letter;
      break;
    case 2:
      e.type = kPairedMasterIncomingAudioConnected;
      break;
    case 3:
      e.type = kPairedMasterPageAudioConnected;
      break;
    default:
      return;
  }
  ThisMonitorAsDestination(device, &e);
  SendToExtAPI(MSG_EVENT, sizeof e, &e);
}

// ---- the paired master's volumes

void rtQueryPairedSettings(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Unlike the annunciation query, this one passes the master's index whole rather than split into
  // line and address.
  int module = -1, index = -1;
  if (!IsPaired(device) || !PairedMaster(device, &module, &index)) return;
  SendSMDBQuery(device, module, kPairedSettings,
                "select tonevolume voicevolume preannounce from KV782Settings where index = %d", index);
}

void rtQueryPairedHandsetThreshold(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  int module = -1, index = -1;
  if (!IsPaired(device) || !PairedMaster(device, &module, &index)) return;
  SendSMDBQuery(device, module, kPairedHandsetThreshold, "select handsetthreshold from KV782Settings where index = %d",
                index);
}

// ---- selection by the external-API client

void SaveSourceFromEvent(SavedSource& s, int kind, int type, const EVTMSG& e) {
  // The caller picks the kind and type. Module, line, address, side and name come from the event's
  // source, and the name is cut to 8 characters.
  s.kind = static_cast<uint8_t>(kind);
  s.type = static_cast<uint8_t>(type);
  s.module = e.src_module;
  s.line = e.src_line;
  s.address = e.src_address;
  s.side = e.side;
  s.side_letter = e.side_letter;
  CopyName9(s.name, e.name, sizeof e.name);
}

namespace {
void SaveEventSource(Device* device, int kind, int type) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || CurrentEvent == nullptr) return;
  SaveSourceFromEvent(data->source, kind, type, *CurrentEvent);
}
}  // namespace

void rtSaveSelectedStationInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Stores kind 4 with the event's own source type. Without a current event SaveEventSource writes
  // nothing.
  SaveEventSource(device, 4, CurrentEvent != nullptr ? CurrentEvent->src_type : 0);
}
void rtSaveSelectedMasterInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Stores kind 2 with the master type character, whatever type the event itself carries.
  SaveEventSource(device, 2, kMasterTypeChar);
}

void rtQueryStationName(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The query is sent to the saved source's module, with its line used as the port. It is sent
  // even when no source is selected.
  SendSMDBQuery(device, data->source.module, kStationNameAnswer,
                "select archname from station where port = %d and address = %d", data->source.line,
                data->source.address);
}

void rtProcessStationName(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  std::string answer = CurrentPayload != nullptr ? std::string(CurrentPayload) : std::string();
  DebugOut("ProcessStationName: result \"%s\"\n", answer.c_str());
  // The answer may hold several names. Each pass scans one name and the rest of the answer, so the
  // last name scanned is the one kept, cut to 8 characters. An empty answer or a first scan that
  // fails leaves the saved name unchanged.
  char* rest = answer.data();
  for (;;) {
    char* name = nullptr;
    char* next = nullptr;
    if (rest == nullptr || DBScanResult(rest, "SR", &name, &next) != 0) break;
    CopyName9(data->source.name, name, strlen(name));
    rest = next;
  }
}
