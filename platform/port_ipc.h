// Port IPC: the mutexes that guard the database, the named start of threads
// through a fixed thread table, and the fatal stop.
#pragma once

#include <pthread.h>

// Allocates and initialises a default (non-recursive) mutex; NULL when that
// fails. The mutex lives for the rest of the process.
pthread_mutex_t* PI_GetMutex();
// Lock / unlock; the system result (0 on success, EINVAL for NULL).
int PI_LockMutex(pthread_mutex_t* mutex);
int PI_UnlockMutex(pthread_mutex_t* mutex);

// What PI_StartTask is asked to start: a readable title and the short code
// (at most 8 characters) that names the thread's slot.
struct TaskRecord {
  char title[32];
  const char* code;
};

// One slot of the thread table. A slot with a code is reserved for the
// thread of that code; slots without a code are free; the last slot (id -1,
// kThreadTableEnd) ends the table.
struct ThreadSlot {
  char name[32];
  const char* code;
  pthread_t id;
};

constexpr int kThreadTableSlots = 17;
constexpr pthread_t kThreadTableEnd = static_cast<pthread_t>(-1);

extern ThreadSlot KV733Threads[kThreadTableSlots];

using ThreadEntry = void* (*)(void*);

// Starts a thread with default attributes through CreateThread and returns
// its identifier; when it cannot be started, prints
// "PortIpc: Error starting thread." and returns the error number.
pthread_t PI_StartTask(ThreadEntry entry, const TaskRecord* task, void* argument);

// Starts `entry` (argument) and files it in the thread table: in the slot
// reserved for `code`, else in the first free slot. Sets *slot_number to the
// slot index + 1 and returns 0; 12 when the table is full; the system error
// number when the thread cannot be created.
int CreateThread(const char* title, const char* code, int* slot_number, const pthread_attr_t* attributes,
                 ThreadEntry entry, void* argument);

// Puts the thread table back to its start-up contents (tests).
void PI_ResetThreadTable();

// Fatal stop: prints "CRITICAL ERROR: <text>" and a prompt, waits for a
// number when standard input is a terminal, and ends the process with
// status 1. Never returns.
[[noreturn]] void ABORT_APP(const char* text);
