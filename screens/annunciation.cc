#include "screens/annunciation.h"

#include "platform/addressing.h"
#include "platform/bitmap.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/signals.h"

const int kToneDurations[10] = {803, 708, 1010, 708, 309, 1258, 1253, 916, 1365, 1278};

namespace {

constexpr int kFaultCode = 309;
constexpr int kToneChangedEvent = 1365;
constexpr int kMapBits = 256;

bool IsFault(const ANNUNEVT* r) { return r->net.event.type == kFaultCode; }
int RecordType(const ANNUNEVT* r) { return r->net.event.data1; }
bool AllZones(const ANNUNEVT* r) { return r->net.zone_flag != 0; }
int MonitorIndexOf(const Device* d) { return MonitorIndex(d->line, d->address); }
bool IsMonitorType(int type) { return type >= 51 && type <= 56; }

const ANNUNEVT* Record(const LCell* c) { return static_cast<const ANNUNEVT*>(c->item); }

template <class Counts>
const ANNUNEVT* Nth(const LCell* list, int n, Counts counts) {
  if (n < 0) return nullptr;
  for (const LCell* c = list; c != nullptr; c = c->next) {
    const ANNUNEVT* r = Record(c);
    if (counts(r) && n-- == 0) return r;
  }
  return nullptr;
}

}  // namespace

namespace {

// A monitor's rule by its record's zones, call filter and fault filter;
// non-filterable faults pass every filter where `always_faults` is set.
int MatchMonitorSettings(const ANNUNEVT* record, int index, bool always_faults) {
  const uint8_t* zones = MonitorZones(index);
  const uint8_t* calls = MonitorCallFilter(index);
  if (zones == nullptr || calls == nullptr) return 1;
  if (IsFault(record)) {
    if (always_faults && IsNonFilterableFault(RecordType(record))) return 1;
    const uint8_t* faults = MonitorFaultFilter(index);
    const bool passes = faults == nullptr || TestBit(faults, RecordType(record) & 0xFF, kMapBits);
    return passes && (AllZones(record) || ZoneCross(record->net.zones, zones)) ? 1 : 0;
  }
  if (AllZones(record)) return 1;
  return ZoneCross(record->net.zones, zones) && TestBit(calls, RecordType(record) & 0xFF, kMapBits) ? 1 : 0;
}

}  // namespace

int MonitorAnnunMatch(const ANNUNEVT* record, const Device* device) {
  const int type = DeviceType(device);
  return MatchMonitorSettings(record, MonitorIndexOf(device), type == 52 || type == 55 || type == 56);
}

int KV742AnnunMatch(const ANNUNEVT* record) { return MatchMonitorSettings(record, 0, true); }

int TVAnnunMatch(const ANNUNEVT* record, const Device* device) {
  if (AllZones(record)) return 1;
  const int index = TVIndex(device->line, device->address);
  const uint8_t* zones = TVZones(index);
  const uint8_t* calls = TVCallFilter(index);
  if (zones == nullptr || calls == nullptr) return 1;
  if (!ZoneCross(record->net.zones, zones)) return 0;
  return IsFault(record) || TestBit(calls, RecordType(record) & 0xFF, kMapBits) ? 1 : 0;
}

int ShownOnDevice(const ANNUNEVT* record, const Device* device) {
  const int type = DeviceType(device);
  if (type == 117) return TVAnnunMatch(record, device) || record->orphaned;
  if (type == kAppDeviceType) {
    const int app = AppIndex(device->line, device->address);
    return app >= 0 && TestBit(record->app_map, app, kMapBits);
  }
  if (IsMonitorType(type)) return MonitorAnnunMatch(record, device) || record->orphaned;
  return 1;
}

int RecordCallClass(const ANNUNEVT* record) { return CallClass(RecordType(record)); }

int IsCallClass(int call_class) { return call_class == 0 || call_class == 4; }

const ANNUNEVT* NthCall(const Device* device, int n) {
  const bool tv = DeviceType(device) == 117;
  return Nth(CallList, n, [&](const ANNUNEVT* r) {
    return ShownOnDevice(r, device) && (tv || IsCallClass(RecordCallClass(r)));
  });
}

const ANNUNEVT* NthStatus(const Device* device, int n, int class_filter) {
  return Nth(CallList, n, [&](const ANNUNEVT* r) {
    if (!ShownOnDevice(r, device)) return false;
    const int c = RecordCallClass(r);
    return !IsCallClass(c) && (class_filter == 0 || c == class_filter);
  });
}

const ANNUNEVT* NthFault(const Device* device, int n) {
  return Nth(FaultList, n, [&](const ANNUNEVT* r) { return ShownOnDevice(r, device) != 0; });
}

const ANNUNEVT* NthCallOrStatus(const Device* device, int n) {
  return Nth(CallList, n, [&](const ANNUNEVT* r) { return ShownOnDevice(r, device) != 0; });
}

namespace {

bool CanMute(const ANNUNEVT* r) {
  return IsFault(r) ? FaultCanMute(RecordType(r)) != 0 : CallCanMute(RecordType(r)) != 0;
}

template <class Visit>
void ForEachShownMuteable(const Device* device, Visit visit) {
  for (LCell* list : {CallList, FaultList}) {
    for (LCell* c = list; c != nullptr; c = c->next) {
      ANNUNEVT* r = static_cast<ANNUNEVT*>(c->item);
      if (ShownOnDevice(r, device) && CanMute(r)) visit(r);
    }
  }
}

}  // namespace

int MonitorSilenced(const Device* device) {
  const int index = MonitorIndexOf(device);
  if (index < 0) return 0;
  bool any = false, all = true;
  ForEachShownMuteable(device, [&](const ANNUNEVT* r) {
    any = true;
    if (!TestBit(r->silence_map, index, kMapBits)) all = false;
  });
  return any && all ? 1 : 0;
}

// ---------------------------------------------------------------- tones

namespace {

// A track the client can play; anything else is no tone.
int PlayableTrack(int track) { return track >= 0 && track <= 9 ? track : kToneNone; }

bool CountsForTone(const ANNUNEVT* r, const Device* device, int monitor_index) {
  if (!ShownOnDevice(r, device) && !r->orphaned) return false;
  if (monitor_index > 0 && TestBit(r->silence_map, monitor_index, kMapBits)) return false;
  return true;
}

void ChooseTone(const Device* device, ScreenDeviceData* data) {
  data->tone_track = kToneNone;
  data->tone_interval = 0;
  const int type = DeviceType(device);
  const int monitor = IsMonitorType(type) ? MonitorIndexOf(device) : -1;
  if (IsMonitorType(type) && MonitorPlaySounds(monitor) == 0) return;
  WalkCallsAndFaultsByPriority([&](const ANNUNEVT* r) {
    if (!CountsForTone(r, device, monitor)) return false;
    const int type_of = RecordType(r);
    const int track = PlayableTrack(IsFault(r) ? FaultToneTrack(type_of) : CallToneTrack(type_of));
    const int interval = IsFault(r) ? FaultToneInterval(type_of) : CallToneInterval(type_of);
    data->tone_track = static_cast<uint8_t>(track);
    data->tone_interval = static_cast<uint8_t>(interval < 0 ? 0 : interval);
    return track != kToneNone;
  });
}

void SetSilenceBits(const Device* device, bool silence) {
  const int index = MonitorIndexOf(device);
  if (index < 0) return;
  ForEachShownMuteable(device, [&](ANNUNEVT* r) {
    if (silence) {
      SetBit(r->silence_map, index, kMapBits);
    } else {
      ClrBit(r->silence_map, index, kMapBits);
    }
  });
}

}  // namespace

void rtInitTVTone(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) {
    data->tone_track = kToneNone;
    data->tone_interval = 0;
  }
}

void rtUpdateTVTone(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const uint8_t track = data->tone_track, interval = data->tone_interval;
  ChooseTone(device, data);
  if (track != data->tone_track || interval != data->tone_interval) {
    rtQueueEvent(device, machine, kToneChangedEvent, 0, 0);
  }
}

void rtToggleTVTone(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (!IsMonitorType(DeviceType(device))) return;
  SetSilenceBits(device, !MonitorSilenced(device));
}

void rtResetTVTone(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (!IsMonitorType(DeviceType(device))) return;
  const int index = MonitorIndexOf(device);
  if (index < 0) return;
  for (LCell* list : {CallList, FaultList}) {
    for (LCell* c = list; c != nullptr; c = c->next) ClrBit(static_cast<ANNUNEVT*>(c->item)->silence_map, index, kMapBits);
  }
}

void rtSendTVTone(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || data->tone_track > 9) return;
  AppendScreenLine(device, ToneLine(data->tone_track));
  Flush782Text(device, machine);
}

void rtTimerTVTone(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || machine == nullptr) return;
  if (data->tone_track > 9) {
    rtTimer(device, machine, 0, 0, 0);
    return;
  }
  rtTimer(device, machine, (kToneDurations[data->tone_track] + data->tone_interval * 100 + 999) / 1000, 0, 0);
}
