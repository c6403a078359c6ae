// The clocks the server reads, behind one seam so tests can drive time.
#pragma once

#include <cstdint>

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // System time, whole seconds since the epoch.
  virtual int64_t SystemSeconds() = 0;
  // Raw monotonic clock (never slewed or set), whole seconds.
  virtual int64_t RawMonotonicSeconds() = 0;
};

// The real clocks.
ClockSource& SystemClockSource();

// The clock in use; the real one unless a test installed another.
ClockSource& GetClockSource();
// Installs a clock (nullptr restores the real one). The caller keeps ownership.
void SetClockSource(ClockSource* clock);

// A clock a test sets by hand.
class FakeClockSource : public ClockSource {
 public:
  int64_t SystemSeconds() override { return system_; }
  int64_t RawMonotonicSeconds() override { return monotonic_; }
  void Set(int64_t system, int64_t monotonic) { system_ = system; monotonic_ = monotonic; }
  void Advance(int64_t seconds) { system_ += seconds; monotonic_ += seconds; }

 private:
  int64_t system_ = 0;
  int64_t monotonic_ = 0;
};
