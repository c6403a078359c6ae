// The server clock: system time plus an installation offset kept in the
// "timediff" state file. The operating system's clock is never set.
// Weekday, minute and shift arithmetic breaks sm_time() down as UTC, which
// gives local wall-clock fields because the offset carries the time zone.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// Seconds added to the system time; 0 until loaded or set. Read by every
// thread, written by the module bus when a peer sets the clock.
extern std::atomic<int32_t> TIME_OFFSET;

// System time, whole seconds since the epoch.
time_t sm_chiptime();
// The server clock: sm_chiptime() + TIME_OFFSET.
time_t sm_time();
// Makes the server clock read t from now on and stores the offset.
// Returns what save_timediff returned (the offset is set either way).
int sm_settime(time_t t);

// Reads the offset file into TIME_OFFSET: 0, or -1 when the file cannot be
// opened or holds no number (TIME_OFFSET is then left alone).
int load_timediff();
// Writes TIME_OFFSET to the offset file as "%d\n". The file is replaced in
// one step (temporary file, fsync, rename) so a crash keeps either the old
// or the new offset. 0 when written, -1 when not (nothing is logged).
int save_timediff();

// Whole seconds of the raw monotonic clock; no clock change moves it.
int64_t sm_raw_time();

// Sleep the calling thread (resumed after signals until the time is up).
void sm_usleep(unsigned long microseconds);
void sm_sleep(unsigned int seconds);

// Weekday (0 Sunday - 6 Saturday) and minute of the day (0-1439) of
// sm_time() broken down as UTC. 0, or -1 when the breakdown fails.
int GetDayOfWeekAndMinuteOfDay(int* weekday, int* minute);
// The same for the server second t.
int DayOfWeekAndMinuteOf(time_t t, int* weekday, int* minute);

// ---- Minutes of the server clock across its steps
//
// Tasks that act once in a minute of the day (check-in windows, scheduled
// pages) count minutes of the server clock from the epoch: minute t / 60
// (rounded down), day d of them is weekday (d + 4) mod 7, 1 January 1970
// being a Thursday. A step of the clock forward must not lose the minutes
// it went over, nor a step back act on a minute twice.
constexpr int64_t kMinuteNone = -1;           // no minute examined yet
constexpr int64_t kMinuteLookBack = 24 * 60;  // how far back a step forward is followed
int64_t ServerMinuteOf(int64_t t);
// Whether a task that last examined minute `last` (kMinuteNone: none) has
// minutes to examine now that the clock is in minute `current`: from *first
// (set only then) to current. A second look in the same minute has none.
// After a step forward (or a late look) they start after `last`, at most
// kMinuteLookBack minutes back. After a step back there is none until the
// clock is past `last` again (those were examined already), unless the step
// went back more than kMinuteLookBack: the task starts afresh at `current`.
// The task then remembers `current` as its last minute.
bool MinutesToExamine(int64_t last, int64_t current, int64_t* first);
// The latest minute from first to last (at most kMinuteLookBack apart)
// that is minute `minute_of_day` (0-1439) of a day whose weekday bit is set
// in `weekdays` (bit d = weekday d); -1 when there is none.
int64_t LatestMinuteOfDay(uint8_t weekdays, int minute_of_day, int64_t first, int64_t last);

// Finds the steps of the server clock by comparing it with the raw
// monotonic clock from one look to the next, and keeps the stretches of
// server time that steps forward went over, so that what lay wholly in
// time that never passed can be told from what was merely looked at late.
// A step lands between two looks: only the server time stepped over
// wherever between them it landed counts, so the closer the looks the
// closer the stretch. One thread's.
class ClockStepWatch {
 public:
  void Look();
  // Whether the server seconds from `from` up to `to` lay wholly in one
  // stretch a step forward went over.
  bool SteppedOver(int64_t from, int64_t to) const;
  void Reset();

 private:
  struct Stretch {
    int64_t from;  // the stretch runs after this second, up to `to`
    int64_t to;
  };
  static constexpr int kKept = 8;  // the latest; older ones fall out
  Stretch kept_[kKept] = {};
  int count_ = 0;
  int next_ = 0;
  bool looked_ = false;
  int64_t server_ = 0;
  int64_t raw_ = 0;
};

// 1 when (weekday, minute) lies in a shift from minute `start` to minute
// `end` on the days set in `weekdays` (bit d = weekday d), else 0. When
// start >= end the shift runs overnight (a whole day when equal) and the
// early part belongs to the previous day's bit.
int TimeInShift(int weekday, int minute, uint8_t weekdays, uint16_t start, uint16_t end);
