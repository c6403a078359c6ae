// The actions that give every wireless transmitter its common behaviour, and
// the check-in schedule shared with the foreign devices.
#include "state/transmitters.h"

#include <algorithm>
#include <optional>
#include <cstdint>
#include <cstring>
#include <limits>

#include "database/db_hooks.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/hv_time.h"
#include "state/actions.h"
#include "state/calls.h"
#include "state/devdb.h"
#include "state/lifecycle.h"
#include "state/signals.h"
#include "state/sm_engine.h"
#include "wire/devices.h"

int32_t LastCheckInCheck[kTransmitterCount];
int32_t LastForeignCheckInCheck[kForeignCount];
int TransmitterResetKeepoutES = kDefaultResetKeepoutES;

namespace {

using wire::kTypeForeignDevice;
constexpr int kNinetySecondTimeout = 0xffff;
constexpr int kWholeDaySeconds = 86400;
constexpr int kMinutesPerDay = 1440;

// A check-in window's length in seconds: a whole day when it ends as it
// starts.
int CheckInPeriod(const CheckInStart& w) {
  return w.start == w.end ? kWholeDaySeconds : ((w.end - w.start + kMinutesPerDay) % kMinutesPerDay) * 60;
}

// The check-in tables start at "none" without a call from start-up.
const bool g_checkins_reset = [] {
  ResetCheckInChecks();
  return true;
}();

// Raw monotonic second at which the signal-strength statement last armed
// the autosave; none yet.
constexpr int64_t kNeverArmed = std::numeric_limits<int64_t>::min();
int64_t g_rssi_armed_at = kNeverArmed;

int DeviceType(const Device* d) { return d != nullptr && d->definition != nullptr ? d->definition->type : -1; }

// The transmitter index of the device (its line and address), or -1.
int TransIndex(const Device* device) { return TransmitterIndex(device->line, device->address); }

// The strongest-signal byte of the device's data block, or NULL for a device
// whose block has no room for it.
uint8_t* RSSIByte(Device* device) {
  if (device->data == nullptr || DeviceDataSize(DeviceType(device)) <= static_cast<size_t>(kTransmitterMaxRSSIOffset))
    return nullptr;
  return static_cast<uint8_t*>(device->data) + kTransmitterMaxRSSIOffset;
}

// Puts the location into the low half of data3 of each record of the list
// that has none yet; true when one changed.
bool GiveLocation(LCell* list, const Device* device, int location) {
  bool changed = false;
  for (LCell* c = list; c != nullptr; c = c->next) {
    auto* record = static_cast<ANNUNEVT*>(c->item);
    if (record == nullptr || TransmitterMatch(record, device) == 0) continue;
    uint32_t data3 = static_cast<uint32_t>(record->net.event.data3);
    if ((data3 & 0xffffu) != wire::kNone16) continue;
    record->net.event.data3 = static_cast<int32_t>((data3 & 0xffff0000u) | static_cast<uint32_t>(location & 0xffff));
    changed = true;
  }
  return changed;
}

void KillHeld(LCell** list, const Device* device) {
  LCell* c = *list;
  while (c != nullptr) {
    auto* record = static_cast<ANNUNEVT*>(c->item);
    if (record != nullptr && TransmitterMatch(record, device) != 0) {
      c = KillAnnunEvent(list, c);
    } else {
      c = c->next;
    }
  }
}

}  // namespace

void ResetCheckInChecks() {
  std::fill(std::begin(LastCheckInCheck), std::end(LastCheckInCheck), kCheckInMinuteNone);
  std::fill(std::begin(LastForeignCheckInCheck), std::end(LastForeignCheckInCheck), kCheckInMinuteNone);
}

void ResetRSSIAutosaveLimit() { g_rssi_armed_at = kNeverArmed; }

// ---- check-in schedules

void rtCheckCheckInSchedule(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int day = -1, minute = -1;
  if (GetDayOfWeekAndMinuteOfDay(&day, &minute) != 0) {
    DebugOut("Error getting time info day %d minute %d\n", day, minute);
    return;
  }
  int32_t* last = nullptr;
  int index = -1;
  bool foreign = DeviceType(device) == kTypeForeignDevice;
  if (foreign) {
    index = ForeignIndex(device->line, device->address);
    if (index >= 0) last = &LastForeignCheckInCheck[index];
  } else {
    index = TransIndex(device);
    if (index >= 0) last = &LastCheckInCheck[index];
  }
  if (last == nullptr) return;
  const int64_t now = static_cast<int64_t>(sm_time());
  const int64_t current = ServerMinuteOf(now);
  // Each minute is examined once, however often the machine ticks in it.
  // The minutes a step of the clock forward (or a late tick) went over are
  // examined too, back to a day; after a step back none is examined twice.
  int64_t first = current;
  if (!MinutesToExamine(*last, current, &first)) return;
  // A window that lay wholly in time the clock stepped over never was: no
  // one could check in during it, so it is not missed.
  const auto stepped_over = [&](const CheckInStart& w) {
    const int64_t opened = w.minute * 60;
    if (!ServerClockSteps().SteppedOver(opened, opened + CheckInPeriod(w))) return false;
    DebugOut(
        "CheckCheckInSchedule: check-in window of %02d:%02d to %02d:%02d of %s %d lay wholly in time the clock "
        "stepped over: skipped\n",
        w.start / 60, w.start % 60, (w.end / 60) % 24, w.end % 60, foreign ? "foreign device" : "transmitter", index);
    return true;
  };
  CheckInStart found{};
  const int hit = foreign ? FindLatestForeignCheckIn(index, first, current, &found, stepped_over)
                          : FindLatestTransmitterCheckIn(index, first, current, &found, stepped_over);
  if (hit == 0) {
    const int period = CheckInPeriod(found);
    int seconds = period;
    if (found.minute < current) {
      // A window that opened in a minute stepped over keeps its end; one
      // already over (it opened before the step, or the look came late) is
      // missed at once.
      const int64_t left = found.minute * 60 + period - now;
      seconds = static_cast<int>(std::clamp<int64_t>(left, 1, period));
      DebugOut("CheckCheckInSchedule: check-in window of %02d:%02d opened %lld minutes ago, %d seconds left\n",
               found.start / 60, found.start % 60, static_cast<long long>(current - found.minute), seconds);
    }
    DebugOut("SendStartCheckIn: queuing an event!\n");
    rtQueueEventWithArgs(device, machine, kCheckInStart, seconds, 0, 0);
  }
  *last = static_cast<int32_t>(current);
}

void rtSetCheckInTimer(Device*, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int32_t seconds = CurrentEvent != nullptr ? CurrentEvent->data1 : 0;
  machine->countdown = seconds > 0 ? seconds : 0;
}

// ---- scheduled ignore and the reset keep-out

void rtQueueUnlessScheduledIgnore(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  int day = -1, minute = -1;
  if (GetDayOfWeekAndMinuteOfDay(&day, &minute) != 0) {
    // Without the clock no shift can be shown active: an alarm is never
    // held back for that.
    DebugOut("QueueUnlessScheduledIgnore: error getting time info, sending event %d\n", static_cast<int>(a1));
    rtQueueEventWithArgs(device, machine, static_cast<int>(a1), 0, 0, 0);
    return;
  }
  if (FindActiveTransmitterSchedule(TransIndex(device), day, minute) == 0) {
    DebugOut("QueueUnlessScheduledIgnore active schedule found, not sending event!\n");
    return;
  }
  rtQueueEventWithArgs(device, machine, static_cast<int>(a1), 0, 0, 0);
}

void rtSetTransmitterResetKeepoutES(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  int seconds = static_cast<int>(a1);
  if (seconds < 0) {
    DebugOut("Invalid transmitter reset timeout %d requested\n", seconds);
    seconds = kDefaultResetKeepoutES;
  }
  TransmitterResetKeepoutES = seconds;
}

void rtCheckESMessagingMode(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  rtQueueEventWithArgs(device, machine, EchoStreamIsDirected() ? kESDirected : kESNotDirected, 0, 0, 0);
}

void rtTransmitterResetTimer(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int keepout = TransHWFamily(TransIndex(device)) == 1 ? TransmitterResetKeepoutES : 0;
  if (keepout <= 0) {
    rtQueueEventWithArgs(device, machine, kResetKeepoutOver, 0, 0, 0);
    return;
  }
  machine->countdown = keepout;
}

// ---- signal strength

void rtClearTransmitterMaxRSSI(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (uint8_t* rssi = RSSIByte(device)) *rssi = 0;
}

void rtUpdateTransmitterMaxRSSI(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  uint8_t* rssi = RSSIByte(device);
  if (rssi == nullptr || CurrentEvent == nullptr) return;
  *rssi = std::max(*rssi, static_cast<uint8_t>(CurrentEvent->data2));
}

void rtSaveTransmitterMaxRSSI(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const uint8_t* rssi = RSSIByte(device);
  int value = rssi != nullptr ? *rssi : 0;
  int index = TransIndex(device);
  // The statement arms the autosave; a save already pending takes the new
  // value anyway, and otherwise the image is rewritten for signal strength
  // at most once per interval.
  const int64_t now = GetClockSource().RawMonotonicSeconds();
  const bool armed = RefreshDelay.load() > 0 || RefreshLimit.load() > 0;
  const bool may_arm = !armed && (g_rssi_armed_at == kNeverArmed || now - g_rssi_armed_at >= kRSSIAutosaveInterval);
  std::optional<ScopedAutosaveHold> hold;
  if (!may_arm) hold.emplace();
  RunSMQuery("update transmitter set rssi = %d where index = %d", value, index);
  if (may_arm && (RefreshDelay.load() > 0 || RefreshLimit.load() > 0)) g_rssi_armed_at = now;
}

// ---- presence supervision

void rtCheckTransmitterInUse(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  switch (GetTransInUse(TransIndex(device))) {
    case 1:
      rtQueueEventWithArgs(device, machine, kTransmitterInUse, 0, 0, 0);
      break;
    case 2:
      rtQueueEventWithArgs(device, machine, kTransmitterAwaiting, 0, 0, 0);
      break;
    default:
      break;
  }
}

void rtSetTransmitterInUse(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  SetTransInUse(TransIndex(device), static_cast<int>(a1));
}

void rtSetTransmitterTimer(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int timeout = TransTimeout(TransIndex(device));
  if (timeout < 0) {
    machine->countdown = 0;  // no record: not supervised
    return;
  }
  machine->countdown = timeout == kNinetySecondTimeout ? 90 : timeout * 60;
}

// ---- location

void rtCheckTransLocationAlgorithm(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int index = TransIndex(device);
  int family = TransHWFamily(index);
  bool exact = (family == 1 || family == 2) && TransHWType(index) == AdvancedLocationHWType();
  rtQueueEventWithArgs(device, machine, exact ? kExactLocationAlgorithm : kVagueLocationAlgorithm, 0, 0, 0);
}

void rtClearTransLocation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  SetTransLocationActive(TransIndex(device), 0);
}

void rtUpdateTransLocation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (CurrentEvent == nullptr) return;
  const EVTMSG& e = *CurrentEvent;
  if (e.data2 == kNone16) return;
  int index = TransIndex(device);
  SetTransLocations(index, e.data2, e.data3, e.data4);
  SetTransLocationTime(index, static_cast<uint32_t>(sm_time()));
  SetTransLocationActive(index, 1);
  DebugOut("UpdateTransLocation: updated location for transmitter %d with location %d\n", index, e.data2);
}

void rtCheckDetectedLocationBroadcast(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  int location = GetTransLocationIfActive(TransIndex(device));
  if (location < 0 || location == kNone16) return;
  bool changed = GiveLocation(CallList, device, location);
  if (GiveLocation(FaultList, device, location)) changed = true;
  if (changed) UpdateAnnun = 1;
}

// ---- battery and tamper

void rtUpdateBatteryChanged(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  SetTransBatteryChanged(TransIndex(device), static_cast<uint32_t>(sm_time()));
}

void rtUpdateBatteryLowStatus(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  SetTransBatteryLow(TransIndex(device), a1 != 0 ? 1 : 0);
}

void rtCheckTamperEnabled(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int index = TransIndex(device);
  // No record, no tamper supervision.
  if (FindTransmitterRec(index) == nullptr || TransTamperIgnored(index) != 0) return;
  rtQueueEventWithArgs(device, machine, kTamperSupervised, 0, 0, 0);
}

// ---- removal

void rtTransmitterKillEvents(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  DebugOut("TransmitterKillEvents\n");
  KillHeld(&CallList, device);
  KillHeld(&FaultList, device);
  UpdateAnnun = 1;
}

// ---- incident reports

void rtSaveIncidentStartTime(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (device->data == nullptr || DeviceDataSize(DeviceType(device)) < kIncidentStartTimeOffset + sizeof(int32_t)) {
    DebugOut("SaveIncidentStartTime: device has no incident report data\n");
    return;
  }
  int32_t start = static_cast<int32_t>(CurrentTime);
  std::memcpy(static_cast<uint8_t*>(device->data) + kIncidentStartTimeOffset, &start, sizeof start);
}
