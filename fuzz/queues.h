// Empties every message queue. A harness that runs the engine without the
// threads that read its queues calls it after each input: what the machines
// sent stays bounded, and no input pays for the queues its predecessors
// filled.
#pragma once

#include <cstdint>

#include "platform/hv_queue.h"

inline void DrainAllQueues() {
  static uint8_t buffer[kQueueItemSize];
  for (int id = 0; id < kQueueCount; ++id) {
    while (hvQueueCount(id) > 0) hvReadMessage(id, buffer, sizeof buffer);
  }
}
