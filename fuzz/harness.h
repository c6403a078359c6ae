// What the harnesses share to keep an input cheap.
//
// DrainAllQueues empties every message queue. A harness that runs the engine without the
// threads that read its queues calls it after each input: what the machines
// sent stays bounded, and no input pays for the queues its predecessors
// filled.
#pragma once

#include <cstdint>

#include "platform/circular_buffer.h"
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

// The machines and the readers allocate and free many blocks per input; with the
// sanitizer's default quarantine (256 MB) every one lands on fresh pages.
// A short quarantine still catches a use right after a free.
#define WARD_FUZZ_SHORT_QUARANTINE \
  extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
