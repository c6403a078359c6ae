// wardserver: the central server.
//
// Start-up runs in this thread before any other thread exists, in a fixed
// order; then the interface threads start and this thread serves the
// database requests of the other threads until the server is told to stop
// (a console "shutdown", or SIGTERM / SIGINT).
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "database/db_procs.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "interfaces/configif.h"
#include "interfaces/eventif.h"
#include "platform/brand.h"
#include "platform/db_scan.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"

namespace {

// The brand chosen by the brand file (0 when there is none).
int BrandID = 0;

// Only the flag: everything else happens in the threads that read it.
void OnStopSignal(int) { ShuttingDown.store(1); }

void InstallStopSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A client that goes away mid-write must not end the server.
  signal(SIGPIPE, SIG_IGN);
}

// The server clock: the saved offset, or else local time.
void RestoreClockOffset() {
  if (load_timediff() == 0) {
    DebugOut("reloaded timediff, time = %d\n", static_cast<int>(sm_time()));
    return;
  }
  DebugOut("unable to reload timediff\n");
  const time_t now = sm_chiptime();
  struct tm local;
  long offset = 0;
  if (localtime_r(&now, &local) != nullptr) offset = local.tm_gmtoff;
  sm_settime(now + static_cast<time_t>(offset));
}

// Waits until a request is queued on "/datman" or the wait runs out. The
// wait is bounded because a stop signal cannot wake a condition variable.
void WaitForRequests() {
  HvQueue& q = hv_linux_queues[kQueueDatman];
  std::unique_lock<std::mutex> lock(q.mutex);
  q.ready.wait_for(lock, std::chrono::milliseconds(50), [&q] {
    return (q.buffer != nullptr && q.buffer->count > 0) || ShuttingDown.load() != 0;
  });
}

void ServeDatabaseRequests() {
  while (ShuttingDown.load() == 0) {
    PI_LockMutex(DBImageMutex);
    const int served = ProcessDBRequests();
    PI_UnlockMutex(DBImageMutex);
    if (!served) WaitForRequests();
  }
}

struct ServerThread {
  const char* name;
  void* (*entry)(void*);
  pthread_t id;
  bool started;
};

}  // namespace

int main(int argc, char** argv) {
  // Every text protocol goes through the scanner: a server that cannot
  // read its input must not start.
  if (TestDBScan() != 0) {
    printf("Tests failed!\n");
    return 1;
  }
  if (argc == 2 && strcmp(argv[1], "--test") == 0) return 0;

  InstallStopSignals();
  MyModule = 79;
  BrandID = LoadBrandID(GetSettings().DataFile("brand").c_str());
  RestoreClockOffset();
  if (hvQueueInit() != 0) {
    DebugOut("Queue Initialization Error\n");
    return 1;
  }
  if (CreateDBMutexes() != 0 || InitDatabaseServer() != 0) {
    DebugOut("Database Server Initialization Error\n");
    return 1;
  }
  // The meta table reports the console's config mode.
  MetaInfoSources meta;
  meta.configure_mode = [] { return ConfigMode.load(); };
  SetMetaInfoSources(&meta);
  DebugOut("Initialization Complete.\n");

  ServerThread threads[] = {
      {"configif", configif_main, {}, false},
      {"eventif", eventif_main, {}, false},
  };
  for (ServerThread& t : threads) {
    t.started = pthread_create(&t.id, nullptr, t.entry, nullptr) == 0;
    if (!t.started) DebugOut("wardserver: unable to start the %s thread\n", t.name);
  }

  ServeDatabaseRequests();

  // Threads waiting on a queue see the flag now rather than at their next
  // time-out.
  hvWakeAllReaders();
  for (ServerThread& t : threads) {
    if (t.started) pthread_join(t.id, nullptr);
  }
  // The autosave thread saves once more as it ends; without it, a change
  // not saved yet is saved here.
  WakeDBImageMaint();
  if (JoinDBImageMaint() != 0 && (RefreshDelay.load() > 0 || RefreshLimit.load() > 0)) SaveDatabase(0);
  DebugOut("wardserver: stopped\n");
  return 0;
}
