// The clocks the server reads, behind one seam so tests can drive time.
#pragma once

#include <cstdint>
#include <mutex>

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // System time, whole seconds since the epoch.
  virtual int64_t SystemSeconds() = 0;
  // Raw monotonic clock (never slewed or set), whole seconds.
  virtual int64_t RawMonotonicSeconds() = 0;
  // Monotonic clock in milliseconds, for timeouts shorter than a second. The
  // real one unless a clock has its own.
  virtual int64_t MonotonicMilliseconds();
  // How long, in real milliseconds, a waiting thread may sleep when its next
  // work is due `due_ms` milliseconds of this clock from now (-1: nothing is
  // due, wait for a wake-up). A clock that follows real time passes it
  // through; a clock set by hand may move at any moment, so a waiter looks
  // at it again after a few milliseconds.
  virtual int SleepMilliseconds(int64_t due_ms);
  // Milliseconds of this clock until the next whole second of the raw
  // monotonic clock (1-1000), and of the system clock.
  virtual int64_t MillisecondsToNextRawSecond();
  virtual int64_t MillisecondsToNextSystemSecond();
};

// The real clocks.
ClockSource& SystemClockSource();

// The clock in use; the real one unless a test installed another.
ClockSource& GetClockSource();
// Installs a clock (nullptr restores the real one). The caller keeps ownership.
void SetClockSource(ClockSource* clock);

// A clock a test sets by hand. The test's thread moves it while the
// threads under test read it.
class FakeClockSource : public ClockSource {
 public:
  int64_t SystemSeconds() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return system_;
  }
  int64_t RawMonotonicSeconds() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_;
  }
  int64_t MonotonicMilliseconds() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return monotonic_ * 1000 + milliseconds_;
  }
  void Set(int64_t system, int64_t monotonic) {
    std::lock_guard<std::mutex> lock(mutex_);
    system_ = system;
    monotonic_ = monotonic;
    milliseconds_ = 0;
  }
  void Advance(int64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    system_ += seconds;
    monotonic_ += seconds;
  }
  // Moves the millisecond clock alone (the whole seconds follow it).
  void AdvanceMilliseconds(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    milliseconds_ += ms;
    monotonic_ += milliseconds_ / 1000;
    system_ += milliseconds_ / 1000;
    milliseconds_ %= 1000;
  }

 private:
  std::mutex mutex_;
  int64_t system_ = 0;
  int64_t monotonic_ = 0;
  int64_t milliseconds_ = 0;
};

// Real time with the phases of its two clocks set apart (tests): the raw
// monotonic clock as it runs, and a system clock that starts at
// `system_start` seconds and turns its second `system_phase_ms` milliseconds
// before the raw clock turns its own (0-999). Its whole seconds may be read
// `seconds_read_late_ms` late, as time() can show the old second for a few
// milliseconds after the turn. Waiters sleep as with the real clocks.
class PhasedClockSource : public ClockSource {
 public:
  PhasedClockSource(int64_t system_start, int system_phase_ms, int seconds_read_late_ms = 0);
  int64_t SystemSeconds() override;
  int64_t RawMonotonicSeconds() override;
  int64_t MonotonicMilliseconds() override;
  int SleepMilliseconds(int64_t due_ms) override;
  int64_t MillisecondsToNextRawSecond() override;
  int64_t MillisecondsToNextSystemSecond() override;
  // Nanoseconds of each clock now.
  int64_t RawNanoseconds() const;
  int64_t SystemNanoseconds() const;

 private:
  int64_t system_offset_ns_;
  int64_t read_late_ns_;
};
