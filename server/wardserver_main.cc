// wardserver: the central server.
//
// Start-up runs in this thread before any other thread exists, in a fixed
// order: database, state processor and its devices, transmitters; then the
// six threads start (the state processor, which also serves the database
// requests of the other threads, first) and this thread waits for them
// until the server is told to stop (a console "shutdown", or SIGTERM /
// SIGINT / SIGHUP). It exits with 0, 3 when the changes since the last
// good save of the database could not be saved as it stopped, or 4 when
// the stop's flag file could not be written (state/components.h).
#include <pthread.h>
#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "database/db_procs.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "interfaces/audman.h"
#include "interfaces/configif.h"
#include "interfaces/eventif.h"
#include "interfaces/modbus.h"
#include "pager/pager.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/folder_lock.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"
#include "screens/app_audio.h"
#include "screens/screen_data.h"
#include "state/assignment.h"
#include "state/components.h"
#include "state/lifecycle.h"
#include "state/signals.h"
#include "state/simu.h"
#include "wire/brand.h"
#include "wire/db_scan.h"

namespace {

// Only the flag: everything else happens in the threads that read it.
void OnStopSignal(int) {
  ShuttingDown.store(1);
  WakeStateProcessor();
}

void InstallStopSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A closed terminal or a lost session (the server run by hand or in
  // screen) stops it as SIGTERM does: the last edits are saved first.
  sigaction(SIGHUP, &action, nullptr);
  // A client that goes away mid-write must not end the server.
  signal(SIGPIPE, SIG_IGN);
}

// The working folder named in full, for a line a technician reads.
std::string FolderName(const std::string& dir) {
  char full[PATH_MAX];
  return realpath(dir.c_str(), full) != nullptr ? std::string(full) : dir;
}

// Takes the working folder's database for this process's life: a second
// server on the same folder would load it and later save over the first
// one's changes. False (with one line) when another running server holds
// it. A folder where no lock can be made (a read-only one) still starts:
// its saves fail and raise their fault as before.
bool HoldWorkingFolder(FolderLock* lock) {
  const std::string& dir = GetSettings().work_dir;
  switch (lock->Take(dir)) {
    case FolderLock::Result::kTaken:
      return true;
    case FolderLock::Result::kHeldByOther: {
      // 0: a holder in another pid namespace that has not written its pid yet.
      const std::string pid = lock->holder() > 0 ? std::to_string(lock->holder()) : "unknown";
      DebugOut("wardserver: the database in %s is held by another server (pid %s): not started\n",
               FolderName(dir).c_str(), pid.c_str());
      return false;
    }
    case FolderLock::Result::kNotLockable:
      DebugOut("wardserver: cannot lock the database in %s (%s): started without the lock\n", FolderName(dir).c_str(),
               lock->error().c_str());
      return true;
  }
  return true;
}

struct ServerThread {
  const char* name;
  void* (*entry)(void*);
  pthread_t id;
  bool started;
};

}  // namespace

int main(int argc, char** argv) {
  // The server takes no options but "--test". Anything else (a "--help", a
  // mistyped option) must not start a live server that opens its ports and
  // announces itself on the LAN.
  const bool self_test_only = argc == 2 && strcmp(argv[1], "--test") == 0;
  if (argc > 1 && !self_test_only) {
    fprintf(stderr, "usage: wardserver [--test]\n");
    return 2;
  }
  // Every text protocol goes through the scanner: a server that cannot
  // read its input must not start.
  if (TestDBScan() != 0) {
    DebugOut("Tests failed!\n");
    return 1;
  }
  if (self_test_only) return 0;
  // Before anything is loaded from the folder or written to it.
  FolderLock folder_lock;
  if (!HoldWorkingFolder(&folder_lock)) return 1;

  InstallStopSignals();
  MyModule = 79;
  BrandID = LoadBrandID(GetSettings().DataFile("brand").c_str());
  modbus_init_time();
  if (hvQueueInit() != 0) {
    DebugOut("Queue Initialization Error\n");
    return 1;
  }
  // A controller without the address scripts starts with default texts.
  InitInfoMACAddress();
  InitInfoIPAddress();
  if (CreateDBMutexes() != 0 || InitDatabaseServer() != 0) {
    DebugOut("Database Server Initialization Error\n");
    return 1;
  }
  // The meta table reports the console's config mode and the address
  // texts read above.
  MetaInfoSources meta;
  meta.configure_mode = [] { return ConfigMode.load(); };
  meta.system_mac = [] { return std::string(SystemMACText); };
  meta.facility_mac = [] { return std::string(FacilityMACText); };
  meta.facility_ip = [] { return std::string(FacilityIPText); };
  SetMetaInfoSources(&meta);
  // The autosave thread already runs: the devices are made under the lock.
  PI_LockMutex(DBImageMutex);
  // The calls' derived state and the redraw events close every pass; the
  // settings read once are read before the first device is made.
  InstallAssignmentHooks();
  // The screens' seams go in after the engine's defaults and before the
  // first device is made.
  GetSimuHooks().load_static_settings = [] {
    LoadStaticSettings();
    InstallScreenHooks();
    InstallAppAudioHooks();
  };
  const int sm = InitStateProcessor();
  if (sm == 0) ReInstantiateTransmitters();
  // What the start loaded (the saved image, or the import files when there
  // is none) and wrote while making its devices, the next start loads and
  // writes again: none of it is a change a stop could lose.
  NoteDatabaseLoaded();
  PI_UnlockMutex(DBImageMutex);
  if (sm != 0) {
    DebugOut("State Machine Initialization Error\n");
    return 1;
  }
  DebugOut("Initialization Complete.\n");

  ServerThread threads[] = {
      {"simu", simu_main, {}, false},         {"modbus", modbus_main, {}, false},
      {"configif", configif_main, {}, false}, {"eventif", eventif_main, {}, false},
      {"pager", pager_main, {}, false},       {"audiomanager", audiomanager_main, {}, false},
  };
  for (ServerThread& t : threads) {
    t.started = pthread_create(&t.id, nullptr, t.entry, nullptr) == 0;
    if (!t.started) DebugOut("wardserver: unable to start the %s thread\n", t.name);
    // Named so that top -H and /proc tell the threads apart.
    if (t.started) pthread_setname_np(t.id, t.name);
  }
  // Without the state processor nothing would ever set the stop flag.
  if (!threads[0].started) ShuttingDown.store(1);

  bool woken = false;
  for (ServerThread& t : threads) {
    if (!t.started) continue;
    pthread_join(t.id, nullptr);
    if (!woken) {
      // Threads waiting on a queue see the flag now rather than at their
      // next time-out.
      hvWakeAllReaders();
      woken = true;
    }
  }
  // A thread a machine action started (a fan reading) still sends through
  // the queues: it ends before they are destroyed with the statics.
  JoinFanReading();
  // The autosave thread saves once more as it ends; a change it missed is
  // saved here. Changes the disk refused, and a flag file the stop could
  // not write, are named in the log and in the exit status, so that whoever
  // restarts the server sees that the stop did not end as asked.
  WakeDBImageMaint();
  JoinDBImageMaint();
  const int status = FinishStop();
  DebugOut("wardserver: stopped\n");
  return status;
}
