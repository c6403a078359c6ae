// Process-wide flags that every thread reads. Each has one writer at a time;
// they are atomics because the readers are other threads.
#pragma once

#include <atomic>

// This controller's module number (79 for the server), from the settings.
extern std::atomic<int> MyModule;
// Set (non-zero) when the server is to stop; every thread loop ends on it.
extern std::atomic<int> ShuttingDown;
// Set to 1 by the state processor after its first pass; the paging engine waits for it.
extern std::atomic<int> StartupPager;
