#include "screens/guess_guard.h"

int GuessWaitSeconds(int wrong_entries) {
  if (wrong_entries < kGuessFreeTries) return 0;
  const int doublings = wrong_entries - kGuessFreeTries;
  if (doublings >= 10) return kGuessLongestWaitSeconds;
  const int wait = 1 << doublings;
  return wait < kGuessLongestWaitSeconds ? wait : kGuessLongestWaitSeconds;
}

int GuessGuard::Wrong(int64_t now_ms) {
  ++wrong_;
  const int wait = GuessWaitSeconds(wrong_);
  closed_until_ms_ = now_ms + wait * 1000LL;
  return wait;
}
