// What the harnesses share to keep an input cheap.
//
// DrainAllQueues empties every message queue. A harness that runs the engine without the
// threads that read its queues calls it after each input: what the machines
// sent stays bounded, and no input pays for the queues its predecessors
// filled.
#pragma once

#include <cstdint>

#include "platform/circular_buffer.h"
#include "platform/clock_source.h"
#include "platform/hv_queue.h"

// Harness bookkeeping that is not code under test is left out of the
// coverage: every comparison traced there costs a callback and guides nothing.
#if defined(__clang__)
#define WARD_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define WARD_FUZZ_UNTRACED
#endif

WARD_FUZZ_UNTRACED inline void DrainAllQueues() {
  static uint8_t buffer[kQueueItemSize];
  for (int id = 0; id < kQueueCount; ++id) {
    // No other thread touches the queues in a harness: an empty one is passed
    // over without taking its lock (harnesses drain after every step).
    const CircularBuffer* held = hv_linux_queues[id].buffer;
    if (held == nullptr || held->count == 0) continue;
    while (hvQueueCount(id) > 0) hvReadMessage(id, buffer, sizeof buffer);
  }
}

// A clock set by hand for a harness whose one thread both moves and reads
// it: the test clock's lock, taken at every reading (each timer pass and
// many actions read the time), has nothing to guard here.
class HarnessClock : public ClockSource {
 public:
  int64_t SystemSeconds() override { return system_; }
  int64_t RawMonotonicSeconds() override { return monotonic_; }
  int64_t MonotonicMilliseconds() override { return monotonic_ * 1000; }
  void Set(int64_t system, int64_t monotonic) {
    system_ = system;
    monotonic_ = monotonic;
  }
  void Advance(int64_t seconds) {
    system_ += seconds;
    monotonic_ += seconds;
  }

 private:
  int64_t system_ = 0;
  int64_t monotonic_ = 0;
};

// The machines and the readers allocate and free many blocks per input; with the
// sanitizer's default quarantine (256 MB) every one lands on fresh pages.
// A short quarantine still catches a use right after a free.
#define WARD_FUZZ_SHORT_QUARANTINE \
  extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
