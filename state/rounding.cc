/*
 * Works out which rounding schedule applies now to a transmitter or foreign device and turns it
 * into a countdown on the device's machine. rtUpdateRounding loads the device's 32-bit assignment
 * map and lets FindActiveRoundingParameters pick a schedule by the current weekday and minute. It
 * converts the minutes to seconds, sets the timer, queues one rounding event and stores the new
 * reminder and period in the device's data block. Those stored words are what the next update
 * compares and carries against, and what rtSetActiveRoundingReminderTimer reads back, so a
 * reminder timer needs an earlier update.
 */
#include "state/rounding.h"

#include <algorithm>
#include <cstring>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/schema.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/hv_time.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "wire/addressing.h"

namespace {

constexpr int kScheduleSlots = 32;  // bits of the assignment map
constexpr int kMaxPeriod = 1440;    // minutes in a day
constexpr int kSecondsPerMinute = 60;

// Word numbers of the remembered reminder in each kind's data block; the
// period is the word after it.
constexpr int kTransmitterReminderWord = 0;
constexpr int kForeignReminderWord = 2;

int DeviceType(const Device* d) { return d != nullptr && d->definition != nullptr ? d->definition->type : -1; }

// Which word of the data block holds the reminder: -1 when the device is
// neither a transmitter nor a foreign device.
int ReminderWord(const Device* device) {
  if (TransmitterIndex(device->line, device->address) >= 0) return kTransmitterReminderWord;
  if (ForeignIndex(device->line, device->address) >= 0) return kForeignReminderWord;
  return -1;
}

// The two words, when the block is big enough to hold them: a device type
// without a block (or a smaller one) must not be written past its end.
int32_t* RoundingWords(const Device* device) {
  const int word = ReminderWord(device);
  if (word < 0 || device->data == nullptr) return nullptr;
  // Example: a foreign device needs (2 + 2) * 4 = 16 bytes, a transmitter 8.
  const size_t needed = static_cast<size_t>(word + 2) * sizeof(int32_t);
  if (DeviceDataSize(DeviceType(device)) < needed) return nullptr;
  return static_cast<int32_t*>(device->data) + word;
}

// memcpy keeps reads and writes independent of the data block's alignment and allocated type.
int32_t LoadWord(const int32_t* words, int i) {
  int32_t v;
  memcpy(&v, words + i, sizeof v);
  return v;
}

void StoreWord(int32_t* words, int i, int32_t v) { memcpy(words + i, &v, sizeof v); }

}  // namespace

int FindActiveRoundingParameters(const uint8_t* map, int* period, int* reminder) {
  if (GetTableById(dbtable::RoundingSchedules) == nullptr) {
    DebugOut("FindActiveRoundingParameters: RoundingSchedules table not found\n");
    return -1;
  }
  int weekday = 0;
  int minute = 0;
  if (GetDayOfWeekAndMinuteOfDay(&weekday, &minute) != 0) {
    DebugOut("FindActiveRoundingParameters: error getting day of week and minute\n");
    return -1;
  }
  bool found = false;
  int best_period = 0;
  int best_reminder = 0;
  for (void* r = FindFirstRecord(dbtable::RoundingSchedules); r != nullptr;
       r = NextTableRecord(dbtable::RoundingSchedules, r)) {
    const auto* s = static_cast<const dbrec::RoundingSchedules*>(r);
    // An index of 32 or more would test a bit past the 4-byte map.
    if (s->Index >= kScheduleSlots) {
      DebugOut("FindActiveRoundingSchedule: schedule index %d out of range!\n", s->Index);
      continue;
    }
    // A reminder equal to the period passes; a longer reminder, a zero period or one beyond a day
    // is skipped.
    if (s->Period == 0 || s->Period > kMaxPeriod || s->Period < s->Reminder) {
      DebugOut("FindActiveRoundingSchedule: schedule has invalid parameters period: %d reminder: %d!\n", s->Period,
               s->Reminder);
      continue;
    }
    if (TestBit(map, s->Index, kScheduleSlots) == 0) continue;
    // WeekDays[0] is the day mask that, with the start and end minutes, decides whether the shift
    // covers now.
    if (TimeInShift(weekday, minute, s->WeekDays[0], s->StartTime, s->EndTime) == 0) continue;
    // The first match always sets both values; after that a shorter period replaces both, and an
    // equal one only raises the reminder: 60/10 then 30/5 gives 30/5, and 60/5 then 60/10 gives
    // 60/10.
    if (!found || s->Period < best_period) {
      best_period = s->Period;
      best_reminder = s->Reminder;
    } else if (s->Period == best_period && s->Reminder > best_reminder) {
      best_reminder = s->Reminder;
    }
    found = true;
  }
  if (!found) return -1;
  *period = best_period;
  *reminder = best_reminder;
  return 0;
}

int GetRoundingWords(const Device* device, int32_t* reminder, int32_t* period) {
  // A null device, or one without room for the words, gives -1 and leaves both outputs untouched.
  const int32_t* words = device != nullptr ? RoundingWords(device) : nullptr;
  if (words == nullptr) return -1;
  *reminder = LoadWord(words, 0);
  *period = LoadWord(words, 1);
  return 0;
}

void rtUpdateRounding(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  const bool reset = a1 != 0;
  const bool no_carry = a2 != 0;
  const int32_t remaining = machine->countdown;

  // Stays all zero for a device that is neither kind, so no schedule matches and it ends with
  // timer 0 and kRoundingNotActive.
  uint8_t map[kScheduleSlots / 8] = {};
  const int trans_index = TransmitterIndex(device->line, device->address);
  const int foreign_index = trans_index < 0 ? ForeignIndex(device->line, device->address) : -1;
  if (trans_index >= 0) {
    // A failed load returns before the timer, stored words or queue are touched.
    if (TransRoundingAssignments(trans_index, map) != 0) {
      DebugOut("UpdateRounding: unable to load transmitter rounding assignments\n");
      return;
    }
  } else if (foreign_index >= 0) {
    if (ForeignRoundingAssignments(foreign_index, map) != 0) {
      DebugOut("UpdateRounding: unable to load foreign rounding assignments\n");
      return;
    }
  }

  int32_t old_reminder = 0;
  int32_t old_period = 0;
  GetRoundingWords(device, &old_reminder, &old_period);

  int period = 0;
  int reminder = 0;
  int32_t new_period = 0;
  int32_t new_reminder = 0;
  int32_t timer = 0;
  int event = kRoundingNotActive;
  if (FindActiveRoundingParameters(map, &period, &reminder) != 0) {
    // With no schedule the timer and any stored words become 0 and kRoundingNotActive is queued;
    // reset calls skip the log line.
    if (!reset) DebugOut("UpdateRounding: rounding no longer active\n");
  } else {
    new_period = period * kSecondsPerMinute;
    new_reminder = reminder * kSecondsPerMinute;
    if (reset) {
      DebugOut("UpdateRounding: reset, new params %d %d\n", new_period, new_reminder);
      timer = new_period;
    } else {
      // Unchanged parameters return before any log, store, timer or event, so the running
      // countdown keeps its value.
      if (new_period == old_period && new_reminder == old_reminder) return;
      DebugOut("UpdateRounding: changed, old params %d %d, new params %d %d\n", old_period, old_reminder, new_period,
               new_reminder);
      // Counting towards the reminder, the timer stops short of the period
      // by the old reminder: put it back before carrying the countdown over.
      int32_t left = remaining;
      // Example: old 3600/600 with 1200 left gives left 1800; a new period of 5400 adds 1800 for
      // 3600, while a new period of 1200 cuts it to 1200. With no_carry the old reminder is not
      // added back.
      if (!no_carry) left += old_reminder;
      if (new_period > old_period) timer = left + (new_period - old_period);
      else if (new_period == old_period) timer = left;
      else timer = std::min(left, new_period);
    }
    DebugOut("UpdateRounding: new timer before considering reminder %d\n", timer);
    // Example: timer 3600 with reminder 600 becomes 3000 and kRoundingToReminder; timer 1200 with
    // reminder 1200 stays and gives kRoundingInReminder, since the reminder is not below the
    // timer.
    if (new_reminder == 0) {
      event = kRoundingNoReminder;
    } else if (new_reminder < timer) {
      timer -= new_reminder;
      event = kRoundingToReminder;
    } else {
      event = kRoundingInReminder;
    }
  }

  // Stored on every path reaching here, zeros included, so the next update compares against what
  // this one chose.
  if (int32_t* words = RoundingWords(device); words != nullptr) {
    StoreWord(words, 0, new_reminder);
    StoreWord(words, 1, new_period);
  }
  rtTimer(device, machine, timer, 0, 0);
  rtQueueEventWithArgs(device, machine, event, 0, 0, 0);
}

void rtSetActiveRoundingReminderTimer(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int32_t reminder = 0;
  int32_t period = 0;
  if (GetRoundingWords(device, &reminder, &period) != 0) reminder = 0;
  rtTimer(device, machine, reminder, 0, 0);
}

void rtCheckRoundingEnabled(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // Only the first RoundingSettings record is read; no record or a zero flag queues nothing.
  const auto* s = static_cast<const dbrec::RoundingSettings*>(FindFirstRecord(dbtable::RoundingSettings));
  if (s != nullptr && s->Enabled != 0) rtQueueEventWithArgs(device, machine, kRoundingEnabled, 0, 0, 0);
}

void rtCheckRoundingResetButton(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const auto* s = static_cast<const dbrec::RoundingSettings*>(FindFirstRecord(dbtable::RoundingSettings));
  if (s != nullptr && s->ResetButton != 0) rtQueueEventWithArgs(device, machine, kRoundingResetButtonEnabled, 0, 0, 0);
}
