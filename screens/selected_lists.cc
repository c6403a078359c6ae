// The selected station's list settings: the zones it belongs to and watches,
// its call filter, check-in times and vacation, and rounding schedules. Each
// is a statement to the module that holds the station; the answer's bitmap
// then marks the list's buttons, drawn from the start-up orderings.
#include <cstdio>
#include <cstring>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/schema.h"
#include "platform/addressing.h"
#include "platform/db_scan.h"
#include "platform/debug_out.h"
#include "screens/layouts.h"
#include "screens/orderings.h"
#include "screens/screen_data.h"
#include "screens/screen_text.h"
#include "screens/smdb_query.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/stadb.h"

namespace {

constexpr int kIconSet = 9;
constexpr int kIconClear = 10;

int ScrollOf(const ScreenDeviceData* data) { return data != nullptr ? data->scroll : 0; }

// The list entry slot k of a list shows, or -1 when it lies outside the list.
int Entry(const ScreenDeviceData* data, intptr_t k, int skip, int count) {
  const long long i = static_cast<long long>(k) + ScrollOf(data) + skip;
  return k >= 0 && i >= 0 && i < count ? static_cast<int>(i) : -1;
}

bool Slot(intptr_t slot) { return slot >= 0 && slot < kSlotCount; }

bool MonitorSource(const SavedSource& s) { return s.type == '3'; }

int StationIndex(const SavedSource& s) { return s.line * 32 + s.address; }

// Sends one statement about the selected thing to the module that holds it.
void AskSource(Device* device, int result_event, const char* format, int a = 0, int b = 0, int c = 0) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  SendSMDBQuery(device, data->source.module, result_event, format, a, b, c);
}

// The statement in its monitor or its station form, by what is selected.
void AskMonitorOrStation(Device* device, int result_event, const char* monitor_form, const char* station_form,
                         int value = -1) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const SavedSource& s = data->source;
  if (MonitorSource(s)) {
    const int m = MonitorIndex(s.line, s.address);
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
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(slot)) return;
  const auto* map = reinterpret_cast<const uint8_t*>(CurrentPayload);
  data->icon[slot] = (map[bit / 8] >> (bit % 8)) & 1 ? kIconSet : kIconClear;
  WriteButton(device, static_cast<int>(slot), text);
}

int ShowWhen(bool shown, char* out) {
  if (!shown) return -1;
  out[0] = '\0';
  return 0;
}

}  // namespace

// ---- queries

void rtQuerySelectedStationZones(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) AskSource(device, 1323, "call stationzones %d %d", data->source.line, data->source.address);
}
void rtQuerySelectedStationZonesWatched(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  AskMonitorOrStation(device, 1324, "select zones from monitor where index = %d", "call stationzoneswatched %d %d");
}
void rtQuerySelectedStationCallFilter(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  AskMonitorOrStation(device, 1325, "select callfilter from monitor where index = %d",
                      "select callfilter from station where port = %d and address = %d");
}
void rtQuerySelectedStationCheckIn(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) {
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
  const int i = Entry(data, a1, 0, NumDefinedZones);
  if (i < 0) return;
  AskSource(device, 1327, "update zone flipbit( localstation , %d ) where zoneid = %d", StationIndex(data->source),
            OrderingOfDefinedZones[i]);
}
void rtQuerySetAllSelectedStationZones(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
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
  if (MonitorSource(data->source)) {
    AskSource(device, 1330, "update monitor flipbit( zones , %d ) where index = %d", zone,
              MonitorIndex(data->source.line, data->source.address));
  } else {
    AskSource(device, 1330, "update zone flipbit( localannun , %d ) where zoneid = %d", StationIndex(data->source), zone);
  }
}
void rtQuerySetAllSelectedStationZonesWatched(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  if (MonitorSource(data->source)) {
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
  const int i = Entry(data, a1, 1, NumDefinedCallTypes);
  if (i < 0) return;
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
  AskSource(device, 1336, "update checkinassignments set vacation = %d where index = %d", data->slot_data[a1] == 0 ? 1 : 0,
            StationIndex(data->source));
}
void rtQueryToggleSelectedStationCheckInTime(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a1, 0, NumDefinedCheckInTimes);
  if (i < 0) return;
  AskSource(device, 1337, "update checkinassignments flipbit( assignments , %d ) where index = %d",
            OrderingOfDefinedCheckInTimes[i], StationIndex(data->source));
}
void rtQuerySetNoneSelectedStationCheckInTimes(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) {
    AskSource(device, 1338, "update checkinassignments set assignments = [ ] where index = %d", StationIndex(data->source));
  }
}
void rtQueryToggleSelectedStationRoundingSchedule(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a1, 0, NumDefinedRoundingSchedules);
  if (i < 0) return;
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
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a2, 0, NumDefinedZones);
  char name[kZoneNameSize + 1] = {};
  if (i < 0 || CurrentPayload == nullptr || ZoneName(OrderingOfDefinedZones[i], name) != 0) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  BitButton(device, a1, OrderingOfDefinedZones[i], name);
}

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
  if (i >= 0) data->multi_audio_zone = static_cast<uint8_t>(OrderingOfDefinedZones[i]);
}

void rtCallFilterButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a2, 1, NumDefinedCallTypes);
  char name[9] = {};
  if (i < 0 || CurrentPayload == nullptr || CallShortName(OrderingOfDefinedCallTypes[i], name) != 0) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  name[8] = '\0';
  BitButton(device, a1, OrderingOfDefinedCallTypes[i], name);
}

void rtCheckInTimeButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a2, 0, NumDefinedCheckInTimes);
  if (i < 0 || CurrentPayload == nullptr || OrderingOfDefinedCheckInTimes[i] < 0 || OrderingOfDefinedCheckInTimes[i] > 31) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  BitButton(device, a1, OrderingOfDefinedCheckInTimes[i], RepresentationOfDefinedCheckInTimes[i]);
}

void rtRoundingScheduleButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  const int i = Entry(data, a2, 0, NumDefinedRoundingSchedules);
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
  ScreenDeviceData* data = ScreenData(device);
  int32_t flag = 0;
  char* rest = nullptr;
  if (data == nullptr || !Slot(slot) || CurrentPayload == nullptr || DBScanResult(CurrentPayload, "NR", &flag, &rest) != 0) {
    WriteRemove(device, static_cast<int>(slot));
    CurrentPayload = nullptr;
    return;
  }
  data->colour[slot] = flag != 0 ? kColourSelected : kColourNormal;
  if (keep_in_slot) data->slot_data[slot] = static_cast<uint8_t>(flag != 0);
  WriteButton(device, static_cast<int>(slot), text);
  CurrentPayload = rest;
}
}  // namespace

void rtProcessVacation(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  FlagButton(device, a1, "Vacation", true);
}
void rtProcessStationRoundingEnabled(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  FlagButton(device, a1, "Enabled", false);
}

// ---- capability checks

void rtCheckHasCheckin(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) rtQueueEvent(device, machine, data->has_check_in != 0 ? a1 : a2, 0, 0);
}

void rtCheckHasRounding(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const auto* settings = static_cast<const dbrec::RoundingSettings*>(FindFirstRecord(dbtable::RoundingSettings));
  const bool on = settings != nullptr && settings->Enabled != 0;
  rtQueueEvent(device, machine, data->has_rounding != 0 && on ? a1 : a2, 0, 0);
}

// ---- scroll-down providers

int ScrollDownZones(Device* device, Machine*, char* out, intptr_t k) {
  return ShowWhen(k + ScrollOf(ScreenData(device)) < NumDefinedZones, out);
}
int ScrollDownCallTypes(Device* device, Machine*, char* out, intptr_t k) {
  return ShowWhen(k + ScrollOf(ScreenData(device)) + 1 < NumDefinedCallTypes, out);
}
int ScrollDownCheckIn(Device* device, Machine*, char* out, intptr_t k) {
  return ShowWhen(k + ScrollOf(ScreenData(device)) < NumDefinedCheckInTimes, out);
}
int ScrollDownRounding(Device* device, Machine*, char* out, intptr_t k) {
  return ShowWhen(k + ScrollOf(ScreenData(device)) < NumDefinedRoundingSchedules, out);
}
