/*
 * Puts every clock read behind one replaceable ClockSource: an atomic pointer holds an installed
 * clock, and GetClockSource falls back to a real one built on first use. The base class gives a
 * CLOCK_MONOTONIC millisecond clock and a waiting rule for hand-set clocks that caps each sleep at
 * a few milliseconds; the real and phased clocks pass due times straight through. The phased clock
 * derives both clocks from CLOCK_MONOTONIC_RAW nanoseconds, with the system clock a fixed offset
 * away.
 */
#include "platform/clock_source.h"

#include <atomic>
#include <climits>
#include <ctime>

namespace {

// Poll period for clocks moved by hand: the base SleepMilliseconds never returns more than this.
constexpr int kHandClockPollMs = 5;

// Rounded up, and one more: epoll and poll time out on another clock than
// the one read here, so a wait of the bare rest could end a hair before the
// second turns and need a second wait.
int64_t MillisecondsToNextSecondAt(int64_t ns) { return (1000000000L - ns % 1000000000L + 999999L) / 1000000L + 1; }

int64_t NanosecondsOf(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000L + ts.tv_nsec;
}

// From 2,300,000,000 ns the rest of the second is 700 ms, rounded and plus one gives 701; exactly
// on a turn the result is 1001, one nanosecond before it 2.
int64_t MillisecondsToNextSecondOf(clockid_t id) { return MillisecondsToNextSecondAt(NanosecondsOf(id)); }

// A clock that follows real time lets a waiter sleep until its work is due.
int PassThrough(int64_t due_ms) {
  if (due_ms < 0) return -1;
  // Clamped to fit the int the sleep returns.
  return due_ms > INT_MAX ? INT_MAX : static_cast<int>(due_ms);
}

class RealClock : public ClockSource {
 public:
  int64_t SystemSeconds() override { return static_cast<int64_t>(::time(nullptr)); }
  int64_t RawMonotonicSeconds() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return ts.tv_sec;
  }
  int SleepMilliseconds(int64_t due_ms) override { return PassThrough(due_ms); }
  int64_t MillisecondsToNextRawSecond() override { return MillisecondsToNextSecondOf(CLOCK_MONOTONIC_RAW); }
  int64_t MillisecondsToNextSystemSecond() override { return MillisecondsToNextSecondOf(CLOCK_REALTIME); }
};

std::atomic<ClockSource*> g_clock{nullptr};

}  // namespace

int64_t ClockSource::MonotonicMilliseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ClockSource::SleepMilliseconds(int64_t due_ms) {
  // A due of 3 sleeps 3 ms; a due of 100, or -1 for nothing due, sleeps 5 and then looks again,
  // since a test may move the clock in between.
  if (due_ms < 0 || due_ms > kHandClockPollMs) return kHandClockPollMs;
  return static_cast<int>(due_ms);
}

// Reads the virtual millisecond clock, so a FakeClockSource 250 ms past a second answers 750; its
// system variant gives the same.
int64_t ClockSource::MillisecondsToNextRawSecond() { return 1000 - MonotonicMilliseconds() % 1000; }

int64_t ClockSource::MillisecondsToNextSystemSecond() { return 1000 - MonotonicMilliseconds() % 1000; }

ClockSource& SystemClockSource() {
  static RealClock clock;
  return clock;
}

ClockSource& GetClockSource() {
  // Acquire pairs with SetClockSource's release, so a clock built before it was installed is seen
  // whole.
  ClockSource* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : SystemClockSource();
}

void SetClockSource(ClockSource* clock) { g_clock.store(clock, std::memory_order_release); }

PhasedClockSource::PhasedClockSource(int64_t system_start, int system_phase_ms, int seconds_read_late_ms)
    : read_late_ns_(static_cast<int64_t>(seconds_read_late_ms) * 1000000L) {
  const int64_t raw_second = NanosecondsOf(CLOCK_MONOTONIC_RAW) / 1000000000L;
  // With raw at 100.x s, system_start 5000 and phase 300, raw 100.7 reads 5001.0: the system
  // second turns 300 ms before raw turns to 101.
  system_offset_ns_ = (system_start - raw_second) * 1000000000L + static_cast<int64_t>(system_phase_ms) * 1000000L;
}

int64_t PhasedClockSource::RawNanoseconds() const { return NanosecondsOf(CLOCK_MONOTONIC_RAW); }
int64_t PhasedClockSource::SystemNanoseconds() const { return RawNanoseconds() + system_offset_ns_; }
// Subtracting read_late_ns_ keeps the old second showing after each turn, while
// MillisecondsToNextSystemSecond still counts to the true turn.
int64_t PhasedClockSource::SystemSeconds() { return (SystemNanoseconds() - read_late_ns_) / 1000000000L; }
int64_t PhasedClockSource::RawMonotonicSeconds() { return RawNanoseconds() / 1000000000L; }
int64_t PhasedClockSource::MonotonicMilliseconds() { return RawNanoseconds() / 1000000L; }
int PhasedClockSource::SleepMilliseconds(int64_t due_ms) { return PassThrough(due_ms); }
int64_t PhasedClockSource::MillisecondsToNextRawSecond() { return MillisecondsToNextSecondAt(RawNanoseconds()); }
int64_t PhasedClockSource::MillisecondsToNextSystemSecond() { return MillisecondsToNextSecondAt(SystemNanoseconds()); }
