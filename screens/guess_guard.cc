/*
 * Turns a count of wrong entries into a wait that doubles from 1 s up to a ceiling, prints a wait
 * for a person to read, and keeps GuessGuard's count. Wrong first forgives one entry per whole
 * forget period, then counts the new entry and closes checking for its wait.
 */
#include "screens/guess_guard.h"

#include <cstdio>

int GuessWaitSeconds(int wrong_entries, int longest_wait_seconds) {
  if (wrong_entries < kGuessFreeTries) return 0;
  const int doublings = wrong_entries - kGuessFreeTries;
  if (doublings >= 30) return longest_wait_seconds;
  // E.g. 5 wrong entries give 2 doublings, a 4 s wait.
  const int64_t wait = int64_t{1} << doublings;
  return wait < longest_wait_seconds ? static_cast<int>(wait) : longest_wait_seconds;
}

int FormatGuessWait(char* out, size_t size, int seconds) {
  if (seconds < 60) return snprintf(out, size, "%d s", seconds);
  if (seconds % 60 == 0) return snprintf(out, size, "%d min", seconds / 60);
  return snprintf(out, size, "%d min %d s", seconds / 60, seconds % 60);
}

int GuessGuard::Wrong(int64_t now_ms) {
  if (forget_after_ms_ > 0 && wrong_ > 0 && now_ms > last_wrong_ms_) {
    const int64_t forgiven = (now_ms - last_wrong_ms_) / forget_after_ms_;
    wrong_ = forgiven >= wrong_ ? 0 : wrong_ - static_cast<int>(forgiven);
  }
  ++wrong_;
  last_wrong_ms_ = now_ms;
  const int wait = GuessWaitSeconds(wrong_, longest_wait_seconds_);
  closed_until_ms_ = now_ms + wait * 1000LL;
  return wait;
}
