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

// 1 when (weekday, minute) lies in a shift from minute `start` to minute
// `end` on the days set in `weekdays` (bit d = weekday d), else 0. When
// start >= end the shift runs overnight (a whole day when equal) and the
// early part belongs to the previous day's bit.
int TimeInShift(int weekday, int minute, uint8_t weekdays, uint16_t start, uint16_t end);
