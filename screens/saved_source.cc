// Filling the selection (`SavedSource`) from a list entry, this device or a
// paired monitor's master; the side; and the patient, location and owner
// the transmitter and foreign-device answers bring.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "screens/annunciation.h"
#include "screens/layouts.h"
#include "screens/paired.h"
#include "screens/screen_data.h"
#include "state/actions.h"
#include "state/calls.h"
#include "state/devdb.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/db_scan.h"
#include "wire/devices.h"

namespace {

constexpr int16_t kNoDetectedLocation = static_cast<int16_t>(wire::kNone16);
constexpr size_t kLongName = 64;  // names this long or longer are cut
constexpr size_t kCutName = 60;

int ScrollOf(const ScreenDeviceData* data) { return data != nullptr ? data->scroll : 0; }

// Selects the source of a call, status or fault record; nothing without one.
void SaveRecordSource(Device* device, Machine* machine, const ANNUNEVT* record) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || record == nullptr) return;
  // The record's second argument holds its source's kind.
  SaveSourceFromEvent(data->source, record->net.event.data2, record->net.event.src_type, record->net.event);
  rtQueueSavedSourceType(device, machine, 0, 0, 0);
}

// A name slot of an info answer: removed when empty; a long location name
// is cut to 60 characters and "...".
void NameSlot(Device* device, intptr_t slot, const char* name, bool cut_long) {
  if (name == nullptr || name[0] == '\0') {
    WriteRemove(device, static_cast<int>(slot));
    return;
  }
  if (cut_long && std::strlen(name) >= kLongName) {
    const std::string cut = std::string(name, kCutName) + "...";
    WriteButton(device, static_cast<int>(slot), cut.c_str());
    return;
  }
  WriteButton(device, static_cast<int>(slot), name);
}

}  // namespace

namespace {

// A client may read a redraw late (a phone saving power: hundreds of ms),
// so a press that left it within this time of a slot's new call may have
// been made on the call the slot showed before.
constexpr int64_t kSlotSettleMs = 500;

// A press on a call slot selects the call the slot showed when the press
// was made: the list may have moved since the client was last sent it (a
// higher call came in, one ended), and another call in that place is not
// what the operator chose. When the shown call is gone, or came to the
// slot too short a time ago to be the one seen, the press does nothing but
// redraw, so the operator sees what is there now and presses again.
void SaveShownCallSource(Device* device, Machine* machine, CallSlotList list, intptr_t position) {
  EVTMSG drawn;
  int64_t shown_since_ms = 0;
  const ANNUNEVT* call = nullptr;
  const char* where = list == CallSlotList::kMini ? "small button" : "list";
  if (position >= 0 && position < kSlotCount &&
      DrawnCall(device, list, static_cast<int>(position), &drawn, &shown_since_ms)) {
    const int64_t shown_ms = GetClockSource().MonotonicMilliseconds() - shown_since_ms;
    if (shown_ms < kSlotSettleMs) {
      DebugOut("ScreenPress: the call shown at %s position %d on %d:%d came there %lld ms before, press refused\n",
               where, static_cast<int>(position), device->line, device->address, static_cast<long long>(shown_ms));
      rtQueueEvent(device, machine, wire::kAnnunThrottled, 0, 0);
      return;
    }
    call = ShownCallLike(device, drawn);
  }
  if (call == nullptr) {
    DebugOut("ScreenPress: the call shown at %s position %d on %d:%d is gone, press refused\n", where,
             static_cast<int>(position), device->line, device->address);
    rtQueueEvent(device, machine, wire::kAnnunThrottled, 0, 0);
    return;
  }
  SaveRecordSource(device, machine, call);
}

}  // namespace

void rtSaveCallSource(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  SaveShownCallSource(device, machine, CallSlotList::kList, a1);
}
// The frame's two small call buttons show the first two calls whatever the
// list's scroll (`rtMiniCallButton`): a press picks the call it shows.
void rtSaveMiniCallSource(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  SaveShownCallSource(device, machine, CallSlotList::kMini, a1);
}
void rtSaveStatusSource(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  SaveRecordSource(device, machine, NthStatus(device, static_cast<int>(a1) + data->scroll, data->status_filter));
}
void rtSaveFaultSource(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  SaveRecordSource(device, machine, NthFault(device, static_cast<int>(a1) + ScrollOf(ScreenData(device))));
}

void rtSaveThisDeviceAsSource(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  const int type = DeviceType(device);
  if (data == nullptr || type < wire::kTypeMonitor || type > wire::kTypeAPIPairedMonitor) return;
  SavedSource& s = data->source;
  s = SavedSource{3,  wire::kTypeMonitor, static_cast<uint8_t>(MyModule.load()), device->line, device->address, 2, "",
                  ' '};
  char name[9] = {};
  if (MonitorName(MonitorIndex(device->line, device->address), name) == 0) CopyName9(s.name, name, sizeof name);
}

void rtSavePairedMasterAsSource(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  const int type = DeviceType(device);
  if (data == nullptr || (type != wire::kTypePairedMonitor && type != wire::kTypeAPIPairedMonitor)) return;
  const int monitor = MonitorIndex(device->line, device->address);
  const int master = MonitorPairedMasterIndex(monitor);
  const int module = MonitorPairedMasterModule(monitor);
  data->source = SavedSource{kSavedSourceNone, 0, kSavedSourceNone, kSavedSourceNone, kSavedSourceNone, 2, "", ' '};
  if (master < 0 || module < 0) return;  // no record: stays cleared
  data->source = SavedSource{2,
                             wire::kTypeMaster,
                             static_cast<uint8_t>(module),
                             static_cast<uint8_t>(master / 32),
                             static_cast<uint8_t>(master % 32),
                             2,
                             "",
                             ' '};
}

void rtClearSavedSource(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  data->source = SavedSource{kSavedSourceNone, 0, kSavedSourceNone, kSavedSourceNone, kSavedSourceNone, 2, "", ' '};
}

void rtSaveSide(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  if (a1 < 0 || a1 > 2) {
    DebugOut("Cannot save invalid side: %d\n", static_cast<int>(a1));
    return;
  }
  DebugOut("Saving Side: %d\n", static_cast<int>(a1));
  data->source.side = static_cast<uint8_t>(a1);
  data->source.side_letter = "AB "[a1];
}

void rtSavePatientInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr)
    data->selected_location = static_cast<int16_t>(GetPatientDefaultLocation(data->selected_patient));
}
void rtSaveStationLocation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  data->selected_location =
      static_cast<int16_t>(StationLocation(data->source.module, data->source.line * 32 + data->source.address));
}
void rtSelectPatient2(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) data->selected_patient = data->second_patient;
}
void rtQueueSavedOwnerType(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr && data->owner_type == 2) rtQueueEvent(device, machine, wire::kOwnerIsPatient, 0, 0);
}

void rtProcessTransmitterInfo(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  std::string answer = CurrentPayload != nullptr ? std::string(CurrentPayload) : std::string();
  DebugOut("ProcessTransmitterInfo: result \"%s\"\n", answer.c_str());
  char *tx = nullptr, *patient = nullptr, *patient2 = nullptr, *location = nullptr, *detected = nullptr;
  int32_t p1 = 0, p2 = 0, loc = 0, det = 0, det2 = 0, det3 = 0;
  if (DBScanResult(answer.data(), "SNSNSNSNSNN", &tx, &p1, &patient, &p2, &patient2, &loc, &location, &det, &detected,
                   &det2, &det3) != 0) {
    return;
  }
  data->selected_patient = static_cast<int16_t>(p1);
  data->second_patient = static_cast<int16_t>(p2);
  data->selected_location = static_cast<int16_t>(loc);
  data->detected_locations[0] = static_cast<int16_t>(det);
  data->detected_locations[1] = static_cast<int16_t>(det2);
  data->detected_locations[2] = static_cast<int16_t>(det3);
  NameSlot(device, a1, patient, false);
  NameSlot(device, a2, patient2, false);
  NameSlot(device, a3, location, true);
  NameSlot(device, 31, detected, true);
}

void rtProcessForeignDeviceInfo(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  std::string answer = CurrentPayload != nullptr ? std::string(CurrentPayload) : std::string();
  DebugOut("ProcessForeignDeviceInfo: result \"%s\"\n", answer.c_str());
  char *fd = nullptr, *owner = nullptr, *patient2 = nullptr, *location = nullptr, *detected = nullptr;
  int32_t owner_type = 0, staff_type = 0, owner_index = 0, p2 = 0, loc = 0, det = 0;
  if (DBScanResult(answer.data(), "SNNNSNSNSNS", &fd, &owner_type, &staff_type, &owner_index, &owner, &p2, &patient2,
                   &loc, &location, &det, &detected) != 0) {
    return;
  }
  data->owner_type = static_cast<uint8_t>(owner_type);
  data->owner_index = static_cast<int16_t>(owner_index);
  if (owner_type == 2) data->selected_patient = static_cast<int16_t>(owner_index);
  data->second_patient = static_cast<int16_t>(p2);
  data->selected_location = static_cast<int16_t>(loc);
  data->detected_locations[0] = static_cast<int16_t>(det);
  data->detected_locations[1] = kNoDetectedLocation;
  data->detected_locations[2] = kNoDetectedLocation;
  int icon = 0;
  if (owner_type == 1) {
    icon = 21;
  } else if (owner_type == 2) {
    icon = 16;
  } else if (owner_type == 0) {
    icon = staff_type >= 1 && staff_type <= 3 ? 17 + staff_type : 17;
  }
  if (a1 >= 0 && a1 < kSlotCount) data->icon[a1] = icon;
  NameSlot(device, a1, owner, false);
  NameSlot(device, a2, patient2, false);
  NameSlot(device, a3, location, true);
  NameSlot(device, 31, detected, true);
}
