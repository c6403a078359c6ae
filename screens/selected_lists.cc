// The selected station's list settings: the zones it belongs to and watches,
// its call filter, check-in times and vacation, and rounding schedules. Each
// is a statement to the module that holds the station; the answer's bitmap
// then marks the list's buttons, drawn from the start-up orderings.
#include <cstdio>
#include <cstring>
#include <string>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/schema.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "screens/layouts.h"
#include "screens/orderings.h"
#include "screens/paired.h"
#include "screens/screen_data.h"
#include "screens/screen_text.h"
#include "screens/smdb_query.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/stadb.h"
#include "wire/addressing.h"
#include "wire/db_scan.h"

namespace {

// Icons for a list entry whose bit in the answer is set or clear.
constexpr int kIconSet = 9;
constexpr int kIconClear = 10;

// Missing device data counts as scroll 0.
int ScrollOf(const ScreenDeviceData* data) { return data != nullptr ? data->scroll : 0; }

// The list entry slot k of a list shows, or -1 when it lies outside the list.
int Entry(const ScreenDeviceData* data, intptr_t k, int skip, int count) {
  // Widened so that large intptr_t values don't wrap. Slot 2 with scroll 5 and skip 1 gives entry
  // 8, which is valid only when count is above 8.
  const long long i = static_cast<long long>(k) + ScrollOf(data) + skip;
  // A negative slot is rejected even when the scroll would bring the sum into range.
  return k >= 0 && i >= 0 && i < count ? static_cast<int>(i) : -1;
}

bool Slot(intptr_t slot) { return slot >= 0 && slot < kSlotCount; }

// A source of type '3' takes the monitor form of each statement; any other type takes the station
// form.
bool MonitorSource(const SavedSource& s) { return s.type == '3'; }

int StationIndex(const SavedSource& s) { return s.line * 32 + s.address; }

// Sends one statement about the selected thing to the module that holds it.
void AskSource(Device* device, int result_event, const char* format, int a = 0, int b = 0, int c = 0) {
  // The statement goes to the module recorded in the source, so a station held by another module
  // is asked there; without device data nothing is sent.
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  SendSMDBQuery(device, data->source.module, result_event, format, a, b, c);
}

// The statement in its monitor or its station form, by what is selected.
void AskMonitorOrStation(Device* device, int result_event, const char* monitor_form, const char* station_form,
                         int value = -1) {
  // Monitor forms get the monitor index; station forms get line then address; a given value goes
  // ahead of either.
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const SavedSource& s = data->source;
  if (MonitorSource(s)) {
    const int m = MonitorIndex(s.line, s.address);
    // A negative value means there is no leading value, so a real value must be zero or more.
    if (value < 0) {
      AskSource(device, result_event, monitor_form, m);
    } else {
      AskSource(device, result_event, monitor_form, value, m);
    }
  } else if (value < 0) {
    AskSource(device, result_event, station_form, s.line, s.address);
  } else {
    AskSource(device, result_event, station_form, value, s.line, s.address);
  }
}

// Marks a list button by the answer's bitmap (left at the start of the
// answer by the bitmap conversion): icon 9 when the entry's bit is set.
void BitButton(Device* device, intptr_t slot, int bit, const char* text) {
  // The caller must ensure the payload is non-null and at least bit / 8 + 1 bytes long.
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(slot)) return;
  const auto* map = reinterpret_cast<const uint8_t*>(CurrentPayload);
  // Bits run from the low end of each byte: bit 10 is bit 2 of byte 1.
  data->icon[slot] = (map[bit / 8] >> (bit % 8)) & 1 ? kIconSet : kIconClear;
  WriteButton(device, static_cast<int>(slot), text);
}

// Returns -1 when the button is hidden; otherwise it writes empty text and returns 0.
int ShowWhen(bool shown, char* out) {
  if (!shown) return -1;
  out[0] = '\0';
  return 0;
}

}  // namespace

// ---- queries

void rtQuerySelectedStationZones(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Each statement in this file carries its own result event number, which names the answer event
  // that comes back.
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) AskSource(device, 1323, "call stationzones %d %d", data->source.line, data->source.address);
}
void rtQuerySelectedStationZonesWatched(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // No value is passed, so the monitor form gets the index alone and the station form gets line
  // and address.
  AskMonitorOrStation(device, 1324, "select zones from monitor where index = %d", "call stationzoneswatched %d %d");
}
void rtQuerySelectedStationCallFilter(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  AskMonitorOrStation(device, 1325, "select callfilter from monitor where index = %d",
                      "select callfilter from station where port = %d and address = %d");
}
void rtQuerySelectedStationCheckIn(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) {
    // Check-in and rounding rows are keyed by the flat station index, even when a monitor is
    // selected.
    AskSource(device, 1326, "select vacation assignments from checkinassignments where index = %d",
              StationIndex(data->source));
  }
}
void rtQuerySelectedStationRounding(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) {
    AskSource(device, 1346, "select enabled assignments from roundingassignments where index = %d",
              StationIndex(data->source));
  }
}

void rtQueryToggleSelectedStationZone(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // The list slot plus the scroll picks a position, and the ordering maps that position to a zone
  // id.
  const int i = Entry(data, a1, 0, NumDefinedZones);
  if (i < 0) return;
  // Flips the station's bit in that zone's localstation map: the station index is the bit, the
  // zone id picks the row.
  AskSource(device, 1327, "update zone flipbit( localstation , %d ) where zoneid = %d", StationIndex(data->source),
            OrderingOfDefinedZones[i]);
}
void rtQuerySetAllSelectedStationZones(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // There is no where clause, so the station's bit is set in every zone.
  if (data != nullptr) AskSource(device, 1328, "update zone setbit( localstation , %d )", StationIndex(data->source));
}
void rtQuerySetNoneSelectedStationZones(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) AskSource(device, 1329, "update zone clrbit( localstation , %d )", StationIndex(data->source));
}

void rtQueryToggleSelectedStationZoneWatched(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a1, 0, NumDefinedZones);
  if (i < 0) return;
  const int zone = OrderingOfDefinedZones[i];
  // For a monitor the zone is flipped in the monitor's own zones map; for a station the station's
  // bit is flipped in that zone's localannun map.
  if (MonitorSource(data->source)) {
    AskSource(device, 1330, "update monitor flipbit( zones , %d ) where index = %d", zone,
              MonitorIndex(data->source.line, data->source.address));
  } else {
    AskSource(device, 1330, "update zone flipbit( localannun , %d ) where zoneid = %d", StationIndex(data->source),
              zone);
  }
}
void rtQuerySetAllSelectedStationZonesWatched(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  if (MonitorSource(data->source)) {
    // Only the monitor form is filled in, because this branch is reached only when a monitor is
    // selected.
    AskMonitorOrStation(device, 1331, "update monitor set zones = [ 0 - 255 ] where index = %d", "");
  } else {
    AskSource(device, 1331, "update zone setbit( localannun , %d )", StationIndex(data->source));
  }
}
void rtQuerySetNoneSelectedStationZonesWatched(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  if (MonitorSource(data->source)) {
    AskMonitorOrStation(device, 1332, "update monitor set zones = [ ] where index = %d", "");
  } else {
    AskSource(device, 1332, "update zone clrbit( localannun , %d )", StationIndex(data->source));
  }
}

void rtQueryToggleSelectedStationCallFilter(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Call types skip ordering entry 0 (skip 1), so slot 0 at scroll 0 toggles ordering entry 1.
  const int i = Entry(data, a1, 1, NumDefinedCallTypes);
  if (i < 0) return;
  // The call type goes first, ahead of the monitor index or the line and address.
  AskMonitorOrStation(device, 1333, "update monitor flipbit( callfilter , %d ) where index = %d",
                      "update station flipbit( callfilter , %d ) where port = %d and address = %d",
                      OrderingOfDefinedCallTypes[i]);
}
void rtQuerySetAllSelectedStationCallFilter(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  AskMonitorOrStation(device, 1334, "update monitor set callfilter = [ 0 - 255 ] where index = %d",
                      "update station set callfilter = [ 0 - 255 ] where port = %d and address = %d");
}
void rtQuerySetNoneSelectedStationCallFilter(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  AskMonitorOrStation(device, 1335, "update monitor set callfilter = [ ] where index = %d",
                      "update station set callfilter = [ ] where port = %d and address = %d");
}

void rtQueryToggleSelectedStationVacation(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(a1)) return;
  // Sends the opposite of the flag rtProcessVacation stored in the slot: a stored 0 sends 1, and
  // any other value sends 0.
  AskSource(device, 1336, "update checkinassignments set vacation = %d where index = %d",
            data->slot_data[a1] == 0 ? 1 : 0, StationIndex(data->source));
}
void rtQueryToggleSelectedStationCheckInTime(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a1, 0, NumDefinedCheckInTimes);
  if (i < 0) return;
  // The check-in id from the ordering is the bit flipped in the station's assignments.
  AskSource(device, 1337, "update checkinassignments flipbit( assignments , %d ) where index = %d",
            OrderingOfDefinedCheckInTimes[i], StationIndex(data->source));
}
void rtQuerySetNoneSelectedStationCheckInTimes(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) {
    AskSource(device, 1338, "update checkinassignments set assignments = [ ] where index = %d",
              StationIndex(data->source));
  }
}
void rtQueryToggleSelectedStationRoundingSchedule(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a1, 0, NumDefinedRoundingSchedules);
  if (i < 0) return;
  // The rounding schedule id from the ordering is the bit flipped in the station's assignments.
  AskSource(device, 1347, "update roundingassignments flipbit( assignments , %d ) where index = %d",
            OrderingOfDefinedRoundingSchedules[i], StationIndex(data->source));
}
void rtQuerySetNoneSelectedStationRoundingSchedules(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) {
    AskSource(device, 1348, "update roundingassignments set assignments = [ ] where index = %d",
              StationIndex(data->source));
  }
}

// ---- list buttons

void rtZoneFilterButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  // a1 is the button slot and a2 the list slot used with the scroll; the button is removed when
  // the entry is past the list, there is no answer, or the zone has no name.
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a2, 0, NumDefinedZones);
  char name[kZoneNameSize + 1] = {};
  if (i < 0 || CurrentPayload == nullptr || ZoneName(OrderingOfDefinedZones[i], name) != 0) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  // The zone id itself is the bit index into the answer's bitmap.
  BitButton(device, a1, OrderingOfDefinedZones[i], name);
}

// Name-only zone button that needs no answer.
void rtZoneButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a2, 0, NumDefinedZones);
  char name[kZoneNameSize + 1] = {};
  if (i < 0 || ZoneName(OrderingOfDefinedZones[i], name) != 0) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  WriteButton(device, static_cast<int>(a1), name);
}

void rtSetMultiAudioZone(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a1, 0, NumDefinedZones);
  // List slots outside the list leave the multi-audio zone unchanged.
  if (i >= 0) data->multi_audio_zone = static_cast<uint8_t>(OrderingOfDefinedZones[i]);
}

void rtCallFilterButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Uses the same skip of 1 as the call filter toggle, so a button and its toggle name the same
  // call type.
  const int i = Entry(data, a2, 1, NumDefinedCallTypes);
  char name[9] = {};
  if (i < 0 || CurrentPayload == nullptr || CallShortName(OrderingOfDefinedCallTypes[i], name) != 0) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  // Forces a NUL in the ninth byte, whatever CallShortName wrote.
  name[8] = '\0';
  BitButton(device, a1, OrderingOfDefinedCallTypes[i], name);
}

void rtCheckInTimeButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a2, 0, NumDefinedCheckInTimes);
  // Check-in ids outside 0-31 remove the button instead of being looked up in the bitmap.
  if (i < 0 || CurrentPayload == nullptr || OrderingOfDefinedCheckInTimes[i] < 0 ||
      OrderingOfDefinedCheckInTimes[i] > 31) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  BitButton(device, a1, OrderingOfDefinedCheckInTimes[i], RepresentationOfDefinedCheckInTimes[i]);
}

void rtRoundingScheduleButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a2, 0, NumDefinedRoundingSchedules);
  // Schedule ids outside 0-31 remove the button instead of being looked up in the bitmap.
  if (i < 0 || CurrentPayload == nullptr || OrderingOfDefinedRoundingSchedules[i] < 0 ||
      OrderingOfDefinedRoundingSchedules[i] > 31) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  BitButton(device, a1, OrderingOfDefinedRoundingSchedules[i], RepresentationOfDefinedRoundingSchedules[i]);
}

namespace {
// "NR" flag answers: the flag colours the slot; the rest of the answer (the
// bitmap) is left for the list.
void FlagButton(Device* device, intptr_t slot, const char* text, bool keep_in_slot) {
  // On any failure the slot is removed and CurrentPayload is cleared, so list buttons that read it
  // afterwards remove themselves too.
  ScreenDeviceData* data = ScreenData(device);
  int32_t flag = 0;
  char* rest = nullptr;
  if (data == nullptr || !Slot(slot) || CurrentPayload == nullptr ||
      DBScanResult(CurrentPayload, "NR", &flag, &rest) != 0) {
    WriteRemove(device, static_cast<int>(slot));
    CurrentPayload = nullptr;
    return;
  }
  data->colour[slot] = flag != 0 ? kColourSelected : kColourNormal;
  // Storing the flag here lets rtQueryToggleSelectedStationVacation send its opposite.
  if (keep_in_slot) data->slot_data[slot] = static_cast<uint8_t>(flag != 0);
  WriteButton(device, static_cast<int>(slot), text);
  // Moves the payload past the flag, so BitButton reads the bitmap from its start; the flag button
  // must therefore run before the list buttons.
  CurrentPayload = rest;
}
}  // namespace

void rtProcessVacation(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  FlagButton(device, a1, "Vacation", true);
}
void rtProcessStationRoundingEnabled(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // Rounding's flag only colours the slot; nothing is stored in it.
  FlagButton(device, a1, "Enabled", false);
}

// ---- capability checks: the selected station's answer to "stationinfo"

namespace {
// Takes a pointer to one byte field of ScreenDeviceData and queues event yes when that field is
// nonzero, otherwise no; the fields are filled by rtProcessStationInfo, which must run first.
void QueueByCapability(Device* device, Machine* machine, uint8_t ScreenDeviceData::*capability, intptr_t yes,
                       intptr_t no) {
  const ScreenDeviceData* data = ScreenData(device);
  // Without device data no event is queued at all.
  if (data != nullptr) rtQueueEvent(device, machine, data->*capability != 0 ? yes : no, 0, 0);
}
}  // namespace

void rtCheckCanAnnunciate(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  QueueByCapability(device, machine, &ScreenDeviceData::can_annunciate, a1, a2);
}

void rtCheckHasCheckin(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  QueueByCapability(device, machine, &ScreenDeviceData::has_check_in, a1, a2);
}

void rtCheckHasAudio(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  QueueByCapability(device, machine, &ScreenDeviceData::has_audio, a1, a2);
}

void rtCheckHasRounding(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const auto* settings = static_cast<const dbrec::RoundingSettings*>(FindFirstRecord(dbtable::RoundingSettings));
  // A missing RoundingSettings record counts as off, just like a disabled one.
  const bool on = settings != nullptr && settings->Enabled != 0;
  rtQueueEvent(device, machine, data->has_rounding != 0 && on ? a1 : a2, 0, 0);
}

// ---- scroll-down providers

int ScrollDownZones(Device* device, Machine*, char* out, intptr_t k) {
  // Shown while an entry lies past slot k: with k 5 and scroll 3, 9 zones show the button and 8
  // hide it.
  return ShowWhen(k + ScrollOf(ScreenData(device)) < NumDefinedZones, out);
}
int ScrollDownCallTypes(Device* device, Machine*, char* out, intptr_t k) {
  // The +1 matches the skip of call type entry 0 used by the call type buttons.
  return ShowWhen(k + ScrollOf(ScreenData(device)) + 1 < NumDefinedCallTypes, out);
}
int ScrollDownCheckIn(Device* device, Machine*, char* out, intptr_t k) {
  return ShowWhen(k + ScrollOf(ScreenData(device)) < NumDefinedCheckInTimes, out);
}
int ScrollDownRounding(Device* device, Machine*, char* out, intptr_t k) {
  return ShowWhen(k + ScrollOf(ScreenData(device)) < NumDefinedRoundingSchedules, out);
}

// ---- fault filter, behaviour (call mapping), station info, monitor tones

void rtQueryMasterOrMonitorFaultFilter(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  AskMonitorOrStation(device, 1357, "select faultfilter from monitor where index = %d",
                      "select faultfilter from station where port = %d and address = %d");
}
void rtQueryFaultFilters(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // Asks this module rather than the source's, passing a1 and the scroll as the two selectnext
  // numbers.
  SendSMDBQuery(device, MyModule.load(), 1358, "selectnext %d %d index name from faultfilter", static_cast<int>(a1),
                ScrollOf(ScreenData(device)));
}
void rtQuerySetMasterOrMonitorFaultFilter(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(a1)) return;
  // The value is the filter number ChoiceButton stored in the clicked slot, or 255 from the
  // default button.
  AskMonitorOrStation(device, 1359, "update monitor set faultfilter = %d where index = %d",
                      "update station set faultfilter = %d where port = %d and address = %d", data->slot_data[a1]);
}
void rtQuerySelectedStationBehavior(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  AskSource(device, 1354, "select callmapindex callmapgroup from station where port = %d and address = %d",
            data->source.line, data->source.address);
}
void rtQueryStationBehaviors(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Lists only mappings in the group saved by rtSaveSelectedStationBehavior, so that answer must
  // be handled first.
  SendSMDBQuery(device, MyModule.load(), 1355,
                "selectnext %d %d mapindex name from callmapping where callmapgroup = %d", static_cast<int>(a1),
                data->scroll, data->call_map_group);
}
void rtQuerySetSelectedStationBehavior(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(a1)) return;
  // The mapping number is the one ChoiceButton stored in the clicked slot.
  AskSource(device, 1356, "update station set callmapindex = %d where port = %d and address = %d", data->slot_data[a1],
            data->source.line, data->source.address);
}
void rtQueryStationInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) AskSource(device, 1312, "call stationinfo %d %d", data->source.line, data->source.address);
}
void rtQueryMonitorInfo(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const int m = MonitorIndex(data->source.line, data->source.address);
  if (m == 0) {
    rtQueueEvent(device, machine, 2129, 0, 0);  // the main monitor's tones are not switched here
    return;
  }
  AskSource(device, 1339, "select playsounds from monitor where index = %d", m);
}
void rtToggleMonitorTones(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  AskSource(device, 1340, "update monitor flipbit( playsounds , 0 ) where index = %d",
            MonitorIndex(data->source.line, data->source.address));
}

namespace {
// A chosen-one-of list record "NSR": slot data = its number, icon 9 when it
// is the current choice.
void ChoiceButton(Device* device, intptr_t slot, int current) {
  // Each call consumes one record (number, name) and leaves the rest in CurrentPayload for the
  // next slot, so slots must be drawn in list order.
  ScreenDeviceData* data = ScreenData(device);
  int32_t index = 0;
  char* name = nullptr;
  char* rest = nullptr;
  if (data == nullptr || !Slot(slot) || CurrentPayload == nullptr ||
      DBScanResult(CurrentPayload, "NSR", &index, &name, &rest) != 0) {
    WriteRemove(device, static_cast<int>(slot));
    CurrentPayload = nullptr;
    return;
  }
  data->slot_data[slot] = static_cast<uint8_t>(index);
  // With current 3, only a record numbered 3 gets the set icon.
  data->icon[slot] = index == current ? kIconSet : kIconClear;
  WriteButton(device, static_cast<int>(slot), name);
  CurrentPayload = rest;
}
}  // namespace

void rtSaveMasterOrMonitorFaultFilter(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  int32_t filter = 0;
  if (data == nullptr || CurrentPayload == nullptr || DBScanResult(CurrentPayload, "N", &filter) != 0) return;
  // A malformed or missing answer leaves the previously saved filter in place.
  data->fault_filter = static_cast<uint8_t>(filter);
}
void rtProcessFaultFilter(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  ChoiceButton(device, a1, data != nullptr ? data->fault_filter : -1);
}
void rtDefaultFaultFilterButton(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(a1)) return;
  // The default entry carries 255, so choosing it sends 255, and a saved 255 marks this button.
  data->icon[a1] = data->fault_filter == 255 ? kIconSet : kIconClear;
  data->slot_data[a1] = 255;
  WriteButton(device, static_cast<int>(a1), "Default (All Faults)");
}
void rtSaveSelectedStationBehavior(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  int32_t index = 0, group = 0;
  if (data == nullptr || CurrentPayload == nullptr || DBScanResult(CurrentPayload, "NN", &index, &group) != 0) return;
  data->call_map_index = static_cast<uint8_t>(index);
  // The group is kept for rtQueryStationBehaviors and the index for rtProcessStationBehavior.
  data->call_map_group = static_cast<uint8_t>(group);
}
void rtProcessStationBehavior(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  ChoiceButton(device, a1, data != nullptr ? data->call_map_index : -1);
}
void rtCheckSetSelectedStationBehaviorResult(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // The station's controller refuses a new mapping while it has calls.
  const bool refused = CurrentPayload != nullptr && std::strcmp(CurrentPayload, "ERROR: table prevalidate failed") == 0;
  rtQueueEvent(device, machine, refused ? 1364 : 1204, 0, 0);
}

void rtProcessStationInfo(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  std::string answer = CurrentPayload != nullptr ? std::string(CurrentPayload) : std::string();
  DebugOut("ProcessStationInfo: result \"%s\"\n", answer.c_str());
  char* relay1 = nullptr;
  char* relay2 = nullptr;
  int32_t state1 = 0, state2 = 0, present = 0, sides = 0, check_in = 0, annunciate = 0, audio = 0, rounding = 0;
  // Ten fields: two relay names, each with a state, then presence, side count and four capability
  // flags; a bad answer queues 1363 and keeps the old capabilities.
  if (DBScanResult(answer.data(), "SNSNNNNNNN", &relay1, &state1, &relay2, &state2, &present, &sides, &check_in,
                   &annunciate, &audio, &rounding) != 0) {
    rtQueueEvent(device, machine, 1363, 0, 0);
    return;
  }
  // Presence must be exactly 1 to queue 1362; the fields below are stored either way.
  rtQueueEvent(device, machine, present == 1 ? 1362 : 1363, 0, 0);
  data->relay2_state = static_cast<uint8_t>(state2);
  data->side_count = static_cast<uint8_t>(sides);
  data->has_check_in = static_cast<uint8_t>(check_in);
  data->can_annunciate = static_cast<uint8_t>(annunciate);
  data->has_audio = static_cast<uint8_t>(audio);
  data->has_rounding = static_cast<uint8_t>(rounding);
  // An empty name leaves the stored relay name as it was.
  if (relay1[0] != '\0') CopyName9(data->relay1_name, relay1, std::strlen(relay1));
  if (relay2[0] != '\0') CopyName9(data->relay2_name, relay2, std::strlen(relay2));
}

void rtProcessMonitorInfo(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  int32_t plays = 0;
  if (data == nullptr || !Slot(a1) || CurrentPayload == nullptr || DBScanResult(CurrentPayload, "N", &plays) != 0)
    return;
  // Any nonzero playsounds value marks Play Tones with the set icon.
  data->icon[a1] = plays != 0 ? kIconSet : kIconClear;
  WriteButton(device, static_cast<int>(a1), "Play Tones");
}

// ---- titles by what is selected

int StationOrMasterSettingsSubTitled(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Only kinds 2 and 4 get a subtitle; any other kind returns -1.
  if (data == nullptr || (data->source.kind != 2 && data->source.kind != 4)) return -1;
  // The name may lack a NUL, so its length is capped at the field: kind 4 with name Room 12 gives
  // "Station Room 12", cut to kProviderTextSize.
  std::snprintf(out, kProviderTextSize, "%s %.*s", data->source.kind == 2 ? "Master" : "Station",
                static_cast<int>(strnlen(data->source.name, sizeof data->source.name)), data->source.name);
  return 0;
}

namespace {
// Draws an icon-only button with icon a2 in the slot, but only when the selected source is of the
// given kind.
void IconButtonIfKind(Device* device, intptr_t slot, intptr_t icon, int kind) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(slot) || data->source.kind != kind) return;
  data->icon[slot] = static_cast<int32_t>(icon);
  WriteButton(device, static_cast<int>(slot), "");
}
}  // namespace

void rtIconButtonIfStationSelected(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  IconButtonIfKind(device, a1, a2, 4);
}
void rtIconButtonIfMasterSelected(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  IconButtonIfKind(device, a1, a2, 2);
}
