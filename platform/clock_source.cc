#include "platform/clock_source.h"

#include <atomic>
#include <ctime>

namespace {

class RealClock : public ClockSource {
 public:
  int64_t SystemSeconds() override { return static_cast<int64_t>(::time(nullptr)); }
  int64_t RawMonotonicSeconds() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return ts.tv_sec;
  }
};

std::atomic<ClockSource*> g_clock{nullptr};

}  // namespace

int64_t ClockSource::MonotonicMilliseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ClockSource& SystemClockSource() {
  static RealClock clock;
  return clock;
}

ClockSource& GetClockSource() {
  ClockSource* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : SystemClockSource();
}

void SetClockSource(ClockSource* clock) { g_clock.store(clock, std::memory_order_release); }
