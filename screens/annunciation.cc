/*
 * Decides which annunciation records (calls on CallList, faults on FaultList) a device shows, and
 * builds counted lookups, per-monitor silence and tone choice on that test. ShownTest picks the
 * rule by device type and reads that device's filter settings once, at the first record it is
 * asked about. Nth walks a list and counts only the records a predicate accepts; CallClasses
 * caches CallClass results during one walk. Silence is kept as one bit per monitor index in each
 * record's silence_map. rtUpdateTVTone stores the chosen track and interval in the device's screen
 * data, and rtSendTVTone and rtTimerTVTone only read those stored values.
 */
#include "screens/annunciation.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/bitmap.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/signals.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/devices.h"

// Indexed by a playable track from 0 to 9. rtTimerTVTone adds the interval times 100 to the entry
// and rounds up to whole thousands; for example, track 0 with interval 2 gives (803 + 200 + 999) /
// 1000 = 2.
const int kToneDurations[10] = {803, 708, 1010, 708, 309, 1258, 1253, 916, 1365, 1278};

namespace {

using wire::kFaultStart;
using wire::kToneChanged;
// The width used for every call, fault, app and silence map; record types are masked with 0xFF
// before testing so they stay inside it.
constexpr int kMapBits = 256;

bool IsFault(const ANNUNEVT* r) { return r->net.event.type == kFaultStart; }
int RecordType(const ANNUNEVT* r) { return r->net.event.data1; }
bool AllZones(const ANNUNEVT* r) { return r->net.zone_flag != 0; }
int MonitorIndexOf(const Device* d) { return MonitorIndex(d->line, d->address); }
bool IsMonitorType(int type) { return type >= 51 && type <= 56; }

const ANNUNEVT* Record(const LCell* c) { return static_cast<const ANNUNEVT*>(c->item); }

// The settings a monitor or TV filters with, looked up once: a walk over the
// lists tests every record it passes against the same records.
struct FilterSettings {
  const uint8_t* zones = nullptr;
  const uint8_t* calls = nullptr;
  int monitor = -1;
  bool always_faults = false;  // non-filterable faults pass the fault filter
  // A monitor's fault filter, read at the first fault; NULL passes every fault.
  const uint8_t* Faults() const {
    // faults_read_ tells "not read yet" apart from "read and NULL", so MonitorFaultFilter runs at
    // most once per settings object even when it returns NULL.
    if (!faults_read_) {
      faults_ = MonitorFaultFilter(monitor);
      faults_read_ = true;
    }
    return faults_;
  }

 private:
  mutable const uint8_t* faults_ = nullptr;
  mutable bool faults_read_ = false;
};

FilterSettings MonitorSettings(int index, bool always_faults) {
  FilterSettings s;
  s.zones = MonitorZones(index);
  s.calls = MonitorCallFilter(index);
  s.monitor = index;
  s.always_faults = always_faults;
  return s;
}

// monitor stays -1 and always_faults stays false; this causes no problem because TVMatch never
// calls Faults().
FilterSettings TVSettings(const Device* device) {
  const int index = TVIndex(device->line, device->address);
  FilterSettings s;
  s.zones = TVZones(index);
  s.calls = TVCallFilter(index);
  return s;
}

// A monitor's rule by its record's zones, call filter and fault filter; no
// record shows everything.
bool MonitorMatch(const ANNUNEVT* record, const FilterSettings& s) {
  // Without zones or a call filter, the monitor filters nothing: every record passes, including
  // faults that the fault filter would reject.
  if (s.zones == nullptr || s.calls == nullptr) return true;
  // Faults skip the call filter. On an always_faults monitor a non-filterable fault passes
  // whatever its zones are; any other fault must pass the fault filter and then either be
  // all-zones or cross the monitor's zones.
  if (IsFault(record)) {
    if (s.always_faults && IsNonFilterableFault(RecordType(record))) return true;
    const uint8_t* faults = s.Faults();
    const bool passes = faults == nullptr || TestBit(faults, RecordType(record) & 0xFF, kMapBits);
    return passes && (AllZones(record) || ZoneCross(record->net.zones, s.zones));
  }
  if (AllZones(record)) return true;
  return ZoneCross(record->net.zones, s.zones) && TestBit(s.calls, RecordType(record) & 0xFF, kMapBits);
}

// Unlike MonitorMatch, the all-zones check comes before the settings check. Once the zones cross,
// a fault passes without the call filter.
bool TVMatch(const ANNUNEVT* record, const FilterSettings& s) {
  if (AllZones(record)) return true;
  if (s.zones == nullptr || s.calls == nullptr) return true;
  if (!ZoneCross(record->net.zones, s.zones)) return false;
  return IsFault(record) || TestBit(s.calls, RecordType(record) & 0xFF, kMapBits);
}

bool AlwaysFaultsType(int type) { return type == 52 || type == 55 || type == 56; }

// What one device shows, by its type's rule (orphaned records everywhere but
// on apps), with its settings read once, at the first record asked about:
// every call button of a redraw asks, mostly of an empty list.
class ShownTest {
 public:
  explicit ShownTest(const Device* device) : device_(device), type_(DeviceType(device)) {}
  // Orphaned records pass on TVs and monitors even when the filter rejects them. An app shows only
  // records whose app_map holds its index, and with a negative index it shows nothing. Any other
  // device type shows every record.
  bool operator()(const ANNUNEVT* r) const {
    Load();
    if (type_ == 117) return TVMatch(r, settings_) || r->orphaned;
    if (type_ == kTypeApp) return app_ >= 0 && TestBit(r->app_map, app_, kMapBits);
    if (IsMonitorType(type_)) return MonitorMatch(r, settings_) || r->orphaned;
    return true;
  }

 private:
  // Only the branch for the device's type reads anything; for other types the settings stay at
  // their defaults and app_ stays -1.
  void Load() const {
    if (loaded_) return;
    loaded_ = true;
    if (type_ == 117) {
      settings_ = TVSettings(device_);
    } else if (type_ == kTypeApp) {
      app_ = AppIndex(device_->line, device_->address);
    } else if (IsMonitorType(type_)) {
      settings_ = MonitorSettings(MonitorIndexOf(device_), AlwaysFaultsType(type_));
    }
  }

  const Device* device_;
  int type_;
  mutable bool loaded_ = false;
  mutable int app_ = -1;
  mutable FilterSettings settings_;
};

// Call classes by type within one walk, each looked up once.
class CallClasses {
 public:
  CallClasses() { std::fill(std::begin(class_), std::end(class_), kUnknown); }
  int Of(const ANNUNEVT* r) {
    int& c = class_[RecordType(r) & 0xFF];
    if (c == kUnknown) c = CallClass(RecordType(r));
    return c;
  }

 private:
  // Marks a type whose class has not been looked up yet in this walk.
  static constexpr int kUnknown = -1000;
  int class_[256];
};

// n is zero-based and counts only the records that counts accepts: with n = 2, the third accepted
// record is returned. A negative n, or a list that runs out first, gives nullptr. counts runs on
// each record up to the hit, which is how ShownTest and CallClasses load lazily.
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

// Builds its settings anew on each call, so the fault filter is read again every time.
int MonitorAnnunMatch(const ANNUNEVT* record, const Device* device) {
  return MonitorMatch(record, MonitorSettings(MonitorIndexOf(device), AlwaysFaultsType(DeviceType(device)))) ? 1 : 0;
}

// Always uses monitor index 0, with non-filterable faults passing.
int KV742AnnunMatch(const ANNUNEVT* record) { return MonitorMatch(record, MonitorSettings(0, true)) ? 1 : 0; }

int TVAnnunMatch(const ANNUNEVT* record, const Device* device) { return TVMatch(record, TVSettings(device)) ? 1 : 0; }

int ShownOnDevice(const ANNUNEVT* record, const Device* device) { return ShownTest(device)(record) ? 1 : 0; }

int RecordCallClass(const ANNUNEVT* record) { return CallClass(RecordType(record)); }

// Classes 0 and 4 are calls; every other class counts as a status in NthStatus.
int IsCallClass(int call_class) { return call_class == 0 || call_class == 4; }

// An empty list (no call standing: most redraws) answers before the
// device's test and the class table are set up.
const ANNUNEVT* NthCall(const Device* device, int n) {
  if (CallList == nullptr) return nullptr;
  // On a TV every shown record counts as a call whatever its class, so CallClasses is consulted
  // only for other devices.
  const bool tv = DeviceType(device) == wire::kTypeTV;
  const ShownTest shown(device);
  CallClasses classes;
  return Nth(CallList, n, [&](const ANNUNEVT* r) { return shown(r) && (tv || IsCallClass(classes.Of(r))); });
}

// A class_filter of 0 accepts any class that is not a call class.
const ANNUNEVT* NthStatus(const Device* device, int n, int class_filter) {
  if (CallList == nullptr) return nullptr;
  const ShownTest shown(device);
  CallClasses classes;
  return Nth(CallList, n, [&](const ANNUNEVT* r) {
    if (!shown(r)) return false;
    const int c = classes.Of(r);
    return !IsCallClass(c) && (class_filter == 0 || c == class_filter);
  });
}

const ANNUNEVT* NthFault(const Device* device, int n) { return Nth(FaultList, n, ShownTest(device)); }

// Counts every shown record on CallList, calls and statuses alike, without looking at classes.
const ANNUNEVT* NthCallOrStatus(const Device* device, int n) { return Nth(CallList, n, ShownTest(device)); }

// A match needs the same type, source module, type, line, address, side and all bytes of the name.
// Only the first matching record is tested; if the device does not show it, the result is nullptr
// and the search goes no further.
const ANNUNEVT* ShownCallLike(const Device* device, const EVTMSG& call) {
  for (const LCell* c = CallList; c != nullptr; c = c->next) {
    const ANNUNEVT* r = Record(c);
    const EVTMSG& e = r->net.event;
    if (e.data1 == call.data1 && e.src_module == call.src_module && e.src_type == call.src_type &&
        e.src_line == call.src_line && e.src_address == call.src_address && e.side == call.side &&
        std::memcmp(e.name, call.name, sizeof e.name) == 0) {
      return ShownTest(device)(r) ? r : nullptr;
    }
  }
  return nullptr;
}

namespace {

bool CanMute(const ANNUNEVT* r) {
  return IsFault(r) ? FaultCanMute(RecordType(r)) != 0 : CallCanMute(RecordType(r)) != 0;
}

// Visits CallList first and then FaultList, using one ShownTest loaded for both lists.
template <class Visit>
void ForEachShownMuteable(const Device* device, Visit visit) {
  const ShownTest shown(device);
  for (LCell* list : {CallList, FaultList}) {
    for (LCell* c = list; c != nullptr; c = c->next) {
      ANNUNEVT* r = static_cast<ANNUNEVT*>(c->item);
      if (shown(r) && CanMute(r)) visit(r);
    }
  }
}

}  // namespace

// Gives 1 only if at least one shown, muteable record exists and every such record has this
// monitor's silence bit set; with no such records it gives 0.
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

// Orphaned records count even when they are not shown. The silence bit is checked only for a
// monitor index above 0, so index 0 and non-monitors (-1) ignore silence_map.
bool CountsForTone(const ANNUNEVT* r, const ShownTest& shown, int monitor_index) {
  if (!shown(r) && !r->orphaned) return false;
  if (monitor_index > 0 && TestBit(r->silence_map, monitor_index, kMapBits)) return false;
  return true;
}

// Starts with no tone, so a monitor whose sounds are off ends with none. Each counted record in
// priority order overwrites both values, and the callback returns true once a playable track has
// been written. A negative interval is stored as 0.
void ChooseTone(const Device* device, ScreenDeviceData* data) {
  data->tone_track = kToneNone;
  data->tone_interval = 0;
  const int type = DeviceType(device);
  const int monitor = IsMonitorType(type) ? MonitorIndexOf(device) : -1;
  if (IsMonitorType(type) && MonitorPlaySounds(monitor) == 0) return;
  const ShownTest shown(device);
  WalkCallsAndFaultsByPriority([&](const ANNUNEVT* r) {
    if (!CountsForTone(r, shown, monitor)) return false;
    const int type_of = RecordType(r);
    const int track = PlayableTrack(IsFault(r) ? FaultToneTrack(type_of) : CallToneTrack(type_of));
    const int interval = IsFault(r) ? FaultToneInterval(type_of) : CallToneInterval(type_of);
    data->tone_track = static_cast<uint8_t>(track);
    data->tone_interval = static_cast<uint8_t>(interval < 0 ? 0 : interval);
    return track != kToneNone;
  });
}

// Touches only the shown, muteable records, the same set MonitorSilenced judges by.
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
  // The old values are kept before ChooseTone overwrites them, so kToneChanged is queued only when
  // the track or the interval actually changes.
  const uint8_t track = data->tone_track, interval = data->tone_interval;
  ChooseTone(device, data);
  if (track != data->tone_track || interval != data->tone_interval) {
    rtQueueEvent(device, machine, kToneChanged, 0, 0);
  }
}

void rtToggleTVTone(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (!IsMonitorType(DeviceType(device))) return;
  // If every shown muteable record is already silenced, this clears the bits; otherwise it sets
  // them on all of those records.
  SetSilenceBits(device, !MonitorSilenced(device));
}

void rtResetTVTone(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (!IsMonitorType(DeviceType(device))) return;
  const int index = MonitorIndexOf(device);
  if (index < 0) return;
  // Clears this monitor's bit on every record in both lists, whether or not the device shows it.
  for (LCell* list : {CallList, FaultList}) {
    for (LCell* c = list; c != nullptr; c = c->next)
      ClrBit(static_cast<ANNUNEVT*>(c->item)->silence_map, index, kMapBits);
  }
}

void rtSendTVTone(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Any stored track above 9 is treated as no tone, which covers kToneNone as it is stored in a
  // uint8_t.
  if (data == nullptr || data->tone_track > 9) return;
  AppendScreenLine(device, ToneLine(data->tone_track));
  Flush782Text(device, machine);
}

void rtTimerTVTone(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || machine == nullptr) return;
  if (data->tone_track > 9) {
    // With no tone, the timer is set to 0.
    rtTimer(device, machine, 0, 0, 0);
    return;
  }
  rtTimer(device, machine, (kToneDurations[data->tone_track] + data->tone_interval * 100 + 999) / 1000, 0, 0);
}
