#include "platform/port_ipc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/debug_out.h"

pthread_mutex_t* PI_GetMutex() {
  auto* mutex = new pthread_mutex_t;
  if (pthread_mutex_init(mutex, nullptr) != 0) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

int PI_LockMutex(pthread_mutex_t* mutex) { return mutex ? pthread_mutex_lock(mutex) : EINVAL; }

int PI_UnlockMutex(pthread_mutex_t* mutex) { return mutex ? pthread_mutex_unlock(mutex) : EINVAL; }

namespace {

constexpr size_t kCodeChars = 8;

// The start-up table: reserved codes first, then free slots, then the end.
constexpr ThreadSlot kInitialSlots[kThreadTableSlots] = {
    {"Main", "main  ", 1},
    {"", "dbgout", 0},
    {"", "cesmdb", 0},
    {"", "modbus", 0},
    {"", "modnum", 0},
    {"", "lodmon", 0},
    {"", "savedb", 0},
    {"", "cfgif ", 0},
    {"", "audmgr", 0},
    {"", "dismod", 0},
    {"", "modtst", 0},
    {"", nullptr, 0},
    {"", nullptr, 0},
    {"", nullptr, 0},
    {"", nullptr, 0},
    {"", nullptr, 0},
    {"", nullptr, kThreadTableEnd},
};

// Storage for the codes copied into free slots.
char g_code_copies[kThreadTableSlots][kCodeChars + 1];
std::mutex g_table_mutex;

}  // namespace

// Constant-initialised, so it is ready before any static constructor runs.
ThreadSlot KV733Threads[kThreadTableSlots] = {
    kInitialSlots[0],  kInitialSlots[1],  kInitialSlots[2],  kInitialSlots[3],  kInitialSlots[4],  kInitialSlots[5],
    kInitialSlots[6],  kInitialSlots[7],  kInitialSlots[8],  kInitialSlots[9],  kInitialSlots[10], kInitialSlots[11],
    kInitialSlots[12], kInitialSlots[13], kInitialSlots[14], kInitialSlots[15], kInitialSlots[16],
};

void PI_ResetThreadTable() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  memcpy(KV733Threads, kInitialSlots, sizeof KV733Threads);
  memset(g_code_copies, 0, sizeof g_code_copies);
}

int CreateThread(const char* title, const char* code, int* slot_number, const pthread_attr_t* attributes,
                 ThreadEntry entry, void* argument) {
  if (!code) code = "";
  std::lock_guard<std::mutex> lock(g_table_mutex);
  int slot = 0;
  while (slot < kThreadTableSlots - 1) {
    const char* own = KV733Threads[slot].code;
    if (own == nullptr || strncmp(own, code, kCodeChars) == 0) break;
    ++slot;
  }
  ThreadSlot& s = KV733Threads[slot];
  if (s.code == nullptr && s.id == kThreadTableEnd) {
    DebugOut("Create Thread Failure: Thread Table Full\n");
    return ENOMEM;
  }
  pthread_t id;
  int rc = pthread_create(&id, attributes, entry, argument);
  if (rc != 0) {
    DebugOut("Create Thread Failure: %s\n", strerror(rc));
    return rc;
  }
  s.id = id;
  // Named after its code so that a technician can tell the threads apart
  // (top -H, /proc/<pid>/task/*/comm); the kernel keeps 15 characters.
  char thread_name[16];
  snprintf(thread_name, sizeof thread_name, "%s", code[0] != '\0' ? code : (title ? title : ""));
  if (thread_name[0] != '\0') pthread_setname_np(id, thread_name);
  if (s.code == nullptr) {
    snprintf(g_code_copies[slot], sizeof g_code_copies[slot], "%s", code);
    s.code = g_code_copies[slot];
  }
  snprintf(s.name, sizeof s.name, "%s", title ? title : "");
  if (slot_number) *slot_number = slot + 1;
  return 0;
}

pthread_t PI_StartTask(ThreadEntry entry, const TaskRecord* task, void* argument) {
  int slot = 0;
  int rc = CreateThread(task ? task->title : "", task ? task->code : "", &slot, nullptr, entry, argument);
  if (rc != 0) {
    DebugOut("PortIpc: Error starting thread.\n");
    return static_cast<pthread_t>(rc);
  }
  return KV733Threads[slot - 1].id;
}

void ABORT_APP(const char* text) {
  DebugOut("CRITICAL ERROR: %s\n", text ? text : "");
  DebugOut("Type a number and press Enter to exit.\n");
  fflush(nullptr);
  // Only a person at a terminal can answer; a service or a closed input
  // must not keep a failed server hanging.
  if (isatty(STDIN_FILENO)) {
    int number = 0;
    if (scanf("%d", &number) != 1) {
      // Anything typed ends the wait.
    }
  }
  fflush(nullptr);
  _exit(1);
}
