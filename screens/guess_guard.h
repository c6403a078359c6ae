// Slows the guessing of a short secret typed on a screen: the LCD panel's
// PIN and the monitors' access passwords. Four digits are only ten thousand
// guesses: after the first few wrong entries each costs a growing wait, so
// walking the space takes weeks.
#pragma once

#include <cstdint>

// The first kGuessFreeTries - 1 wrong entries cost nothing; from then on
// each makes the device wait before it checks another, 1 s doubling up to
// kGuessLongestWaitSeconds. A right entry starts the count again.
constexpr int kGuessFreeTries = 3;
constexpr int kGuessLongestWaitSeconds = 600;
int GuessWaitSeconds(int wrong_entries);

// Wrong entries in a row at one device, and until when (monotonic ms) no
// entry is checked.
class GuessGuard {
 public:
  // Milliseconds left of the wait (0: the next entry is checked).
  int64_t WaitLeftMs(int64_t now_ms) const { return now_ms < closed_until_ms_ ? closed_until_ms_ - now_ms : 0; }
  // Counts a wrong entry; returns the wait in seconds that it starts (0: none).
  int Wrong(int64_t now_ms);
  void Right() { *this = GuessGuard{}; }
  int wrong() const { return wrong_; }

 private:
  int wrong_ = 0;
  int64_t closed_until_ms_ = 0;
};
