// Slows the guessing of a short secret typed on a screen: the LCD panel's
// PIN and the monitors' access passwords. Four digits are only ten thousand
// guesses: after the first few wrong entries each costs a growing wait, so
// walking the space takes weeks.
#pragma once

#include <cstddef>
#include <cstdint>

// The first kGuessFreeTries - 1 wrong entries cost nothing; from then on
// each makes the device wait before it checks another, 1 s doubling up to
// the guard's longest wait (kGuessLongestWaitSeconds unless given).
constexpr int kGuessFreeTries = 3;
constexpr int kGuessLongestWaitSeconds = 600;
int GuessWaitSeconds(int wrong_entries, int longest_wait_seconds = kGuessLongestWaitSeconds);

// Each 15 min without a wrong entry takes one off the count: whoever
// mistyped a few times yesterday is not kept waiting today, and a guesser
// gains nothing by pausing.
constexpr int64_t kGuessForgetMs = 15 * 60 * 1000;

// A wait in whole seconds as a person reads it: "40 s", "10 min" or
// "4 min 46 s". Returns what snprintf returns.
int FormatGuessWait(char* out, size_t size, int seconds);

// Wrong entries in a row at one device, and until when (monotonic ms) no
// entry is checked. A right entry starts the count again. Each whole
// `forget_after_ms` without a wrong entry takes one off the count (0:
// none): an occasional mistype never waits, while a guesser who pauses
// gets back one cheap try per pause and so no more tries a day than one who
// keeps guessing at the longest wait.
class GuessGuard {
 public:
  explicit GuessGuard(int longest_wait_seconds = kGuessLongestWaitSeconds, int64_t forget_after_ms = kGuessForgetMs)
      : longest_wait_seconds_(longest_wait_seconds), forget_after_ms_(forget_after_ms) {}
  // Milliseconds left of the wait (0: the next entry is checked).
  int64_t WaitLeftMs(int64_t now_ms) const { return now_ms < closed_until_ms_ ? closed_until_ms_ - now_ms : 0; }
  // Counts a wrong entry; returns the wait in seconds that it starts (0: none).
  int Wrong(int64_t now_ms);
  void Right() {
    wrong_ = 0;
    closed_until_ms_ = 0;
  }
  int wrong() const { return wrong_; }

 private:
  int longest_wait_seconds_;
  int64_t forget_after_ms_;
  int wrong_ = 0;
  int64_t last_wrong_ms_ = 0;
  int64_t closed_until_ms_ = 0;
};
