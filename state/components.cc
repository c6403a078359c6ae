#include "state/components.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "database/cursor.h"
#include "database/db_save.h"
#include "database/query.h"
#include "platform/clock_source.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/flag_file.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/sm_engine.h"
#include "wire/codes.h"
#include "wire/message_types.h"

Component COMPONENTS[kComponentCount] = {
    {"inovonics_fa", "python", "/usr/local/kv742/py/inovonics.pyc", 0},
    {"inovonics_es", "python", "/usr/local/kv742/py/echostream.pyc", 0},
    {"central_monitoring", "python", "/usr/local/kv742/py/centralmonitoring.pyc", 0},
    {"rf_pager", "python", "/usr/local/kv742/py/pager.pyc", 0},
    {"phone_pager", "python", "/usr/local/kv742/py/phone.pyc", 0},
    {"emailer", "python", "/usr/local/kv742/py/emailer.pyc", 0},
    {"event_writer", "python", "/usr/local/kv742/py/EventWriter.pyc", 0},
    {"api_server", "python", "/usr/local/kv742/py/apiserver.pyc", 0},
    {"reporting_emailer", "python", "/usr/local/kv742/py/reportingemailer.pyc", 0},
    {"push_notifier", nullptr, "/usr/local/kv742/bin/pushrelay", 0},
    {"media_gateway", "python", "/usr/local/kv742/py/hvmg.pyc", 0},
    {"external_api", "python", "/usr/local/kv742/py/pellora_api.pyc", 0},
    {"rondish", "python", "/usr/local/kv742/py/hx243.pyc", 0},
    {nullptr, nullptr, nullptr, 0},
    {"launch_vayyar", nullptr, "/usr/local/kv742/scripts/launch_vayyar.sh", 0},
    {"backup_config", "python", "/usr/local/kv742/py/configbackup.pyc", 0},
    {"backup_reporting", "python", "/usr/local/kv742/py/reportingbackup.pyc", 0},
    {"synch_reporting", "python", "/usr/local/kv742/py/reportingsync_KV742.pyc", 0},
    {"export_backups", "python", "/usr/local/kv742/py/exportbackups.pyc", 0},
    {"prune_reporting", "python", "/usr/local/kv742/py/reportingprune.pyc", 0},
    {"logrotate_cleanup", nullptr, "/usr/local/kv742/scripts/logrotate_cleanup.sh", 0},
};

namespace {

// Events of this module.
using wire::kClockCheckNeeded;
using wire::kClockCheckNotNeeded;
using wire::kClockUnset;
using wire::kFanFast;
using wire::kFanNormal;
using wire::kFanStalled;
constexpr int kFanStalledBelow = 2500;
constexpr int kFanFastAbove = 5950;
// A system clock not later than this has never been set.
constexpr int64_t kClockValidAfter = 1774541941;

const char* const kFanCommand[] = {"python", "/usr/local/kv742/py/fan_rpm.pyc"};

std::set<pid_t> g_other_children;

void Queue(Device* device, Machine* machine, int code) { rtQueueEventWithArgs(device, machine, code, 0, 0, 0); }

void Choose(Device* device, Machine* machine, bool wanted, int yes, int no) {
  Queue(device, machine, wanted ? yes : no);
}

// The count a "select count" statement answers; 0 when it cannot be read.
long CountOf(const char* statement) {
  char text[256];
  std::snprintf(text, sizeof text, "%s", statement);
  DBCursor cursor;
  const char* answer = DoQuery(&cursor, text, 0);
  if (answer == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(answer, &end, 10);
  if (end == answer || errno != 0) return 0;
  return n;
}

// ---- fan reading, off the state processor's thread

// A reading's thread sends its event through the queues: it is joined
// before the next reading starts and when the server ends, never left to
// run while the program's statics (the queues among them) are destroyed.
struct FanReader {
  std::mutex mutex;
  std::condition_variable idle_cv;
  bool busy = false;    // one reading at a time
  bool closed = false;  // the server ends: no reading starts any more
  std::thread thread;   // the last reading's
  std::atomic<int> last_rpm{-1};
};
FanReader& Fan() {
  static FanReader* reader = new FanReader;  // never destroyed: its thread is only joined
  return *reader;
}

void ReadFan(EVTMSG event) {
  std::string output;
  int rpm = -1;
  const std::vector<std::string> argv(std::begin(kFanCommand), std::end(kFanCommand));
  // One line of at most 15 characters is all a reading is: a script that
  // writes more is stopped there, so it cannot grow the server.
  const CaptureEnd end = GetProcessLauncher().CaptureFor(argv, kFanReadTimeoutMs, kFanLineLimit + 1, &output);
  if (end == CaptureEnd::kExited || end == CaptureEnd::kTruncated) {
    rpm = ParseFanRPM(output.data(), output.size());
  }
  FanReader& fan = Fan();
  fan.last_rpm.store(rpm);
  event.type = FanEventFor(rpm);
  if (CommConnection* c = OpenComm(kQueueSme)) {
    CommSend(c, MSG_EVENT, kQueueSme, event.dst_module, event.dst_line, event.dst_address, sizeof event, &event);
    CloseComm(c);
  }
  std::lock_guard<std::mutex> lock(fan.mutex);
  fan.busy = false;
  fan.idle_cv.notify_all();
}

void RunStatement(const char* statement) {
  char text[32];
  std::snprintf(text, sizeof text, "%s", statement);
  DBCursor cursor;
  DoQuery(&cursor, text, 0);
}

// Why the kernel would refuse to run `path` as a program ("No such file or
// directory", "Permission denied"); empty when it would run it.
std::string WhyNotRunnable(const char* path) {
  if (access(path, X_OK) != 0) return std::strerror(errno);
  struct stat st;
  if (stat(path, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return std::strerror(EACCES);
  return {};
}

// Appends `line` to the relay's log in the working folder (where screen
// keeps it) unless the log already ends with it.
void WriteOnceToRelayLog(const std::string& line) {
  const std::string path = GetSettings().work_dir + "/" + kPushRelayLog;
  if (LogEndsWith(ReadLogEnd(path, kRelayLogLastLine), {{false, "", line}})) return;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    DebugOut("%s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    DebugOut("%s: %s\n", path.c_str(), std::strerror(errno));
  }
  close(fd);
}

void SaveAndFlag(const char* flag) {
  // Its save is the stop's: a refusal is named when the server ends, not
  // announced as a retry that never comes.
  BeginDatabaseStop();
  RunStatement("autosaveoff");
  RunStatement("save");
  CreateFlagFile(flag);
  ShuttingDown.store(1);
}

}  // namespace

// ---- components

std::vector<std::string> ComponentArgv(int row, bool once, bool keep_log) {
  if (row < 0 || row >= kComponentCount || COMPONENTS[row].path == nullptr) return {};
  const Component& c = COMPONENTS[row];
  std::vector<std::string> argv;
  if (!once) argv = {"screen", "-S", c.name, "-D", "-m"};
  // The relay says why it ends in one line of its own (a missing or unsafe
  // settings file, a broken key); its detached window would lose that line,
  // so the window's output is kept in a file the technician reads.
  if (!once && keep_log && row == kPushRelayRow) argv.insert(argv.begin() + 1, {"-L", "-Logfile", kPushRelayLog});
  if (c.launcher != nullptr) argv.emplace_back(c.launcher);
  argv.emplace_back(c.path);
  return argv;
}

void ResetComponents() {
  for (Component& c : COMPONENTS) c.pid = 0;
  g_other_children.clear();
  FanReader& fan = Fan();
  std::lock_guard<std::mutex> lock(fan.mutex);
  fan.closed = false;
}

ComponentHooks& GetComponentHooks() {
  static ComponentHooks hooks;
  return hooks;
}

void RegisterChildPid(pid_t pid) {
  if (pid > 0) g_other_children.insert(pid);
}

void rtRelaunchComponent(Device*, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const int row = static_cast<int>(a1);
  const bool once = a2 != 0;
  if (row < 0 || row >= kComponentCount) {
    DebugOut("rtRelaunchComponent: no component %d\n", row);
    return;
  }
  Component& c = COMPONENTS[row];
  if (c.path == nullptr) {
    DebugOut("Skipping relaunch of %s, no path defined\n", c.name != nullptr ? c.name : "?");
    return;
  }
  if (c.pid != 0) {
    DebugOut("Skipping relaunch of %s until old copy is reaped\n", c.name);
    return;
  }
  DebugOut("Relaunching %s\n", c.name);
  if (once && GetComponentHooks().play_start_sound) GetComponentHooks().play_start_sound();
  // A missing program still gets its start (the controller may install it
  // later); the line tells the technician which file is missing.
  const std::string folders = GetSettings().program_path;
  if (c.launcher != nullptr && FindProgram(c.launcher, folders).empty()) {
    DebugOut("%s: program %s not found in %s\n", c.name, c.launcher, folders.c_str());
  }
  if (access(c.path, F_OK) != 0) DebugOut("%s: program file %s does not exist\n", c.name, c.path);
  // A relay that cannot run (not installed, as for a server run by hand from
  // the build folders) would get screen's "Cannot exec" line in its log at
  // every start: the server writes that line there once instead, and the
  // window of this start is not logged.
  bool keep_log = true;
  if (!once && row == kPushRelayRow) {
    const std::string why = WhyNotRunnable(c.path);
    if (!why.empty()) {
      keep_log = false;
      WriteOnceToRelayLog("Cannot exec '" + std::string(c.path) + "': " + why);
    }
  }
  const pid_t pid = GetProcessLauncher().Spawn(ComponentArgv(row, once, keep_log));
  if (pid <= 0) {
    // No pid kept: a pid no child carries would block every later start.
    DebugOut("Could not start %s\n", c.name);
    return;
  }
  DebugOut("Storing pid %d for %s\n", static_cast<int>(pid), c.name);
  c.pid = pid;
}

void rtReap(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // Only our own children: the database's and the captures' children are
  // waited for by their owners.
  ProcessLauncher& launcher = GetProcessLauncher();
  for (Component& c : COMPONENTS) {
    if (c.pid == 0) continue;
    const pid_t r = launcher.Reap(c.pid);
    if (r == 0) continue;
    DebugOut("Reaping pid %d for %s\n", static_cast<int>(c.pid), c.name);
    c.pid = 0;
  }
  for (auto it = g_other_children.begin(); it != g_other_children.end();) {
    it = launcher.Reap(*it) != 0 ? g_other_children.erase(it) : std::next(it);
  }
}

// ---- enable checks

// Each check queues its wanted event when the condition holds, else its
// not-wanted event.
#define WARD_ENABLE_CHECK(name, wanted, not_wanted, condition) \
  void name(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) { Choose(d, m, (condition), wanted, not_wanted); }
WARD_ENABLE_CHECK(rtCheckInovonicsDisabled, wire::kInovonicsEnabled, wire::kInovonicsDisabled,
                  InovonicsIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckEchoStreamDisabled, wire::kEchoStreamEnabled, wire::kEchoStreamDisabled,
                  EchoStreamIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckCMDisabled, wire::kCentralMonitoringEnabled, wire::kCentralMonitoringDisabled,
                  CentralMonitoringEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckEventWriterDisabled, wire::kEventWriterEnabled, wire::kEventWriterDisabled,
                  EventWriterIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckRFPagingDisabled, wire::kRFPagingEnabled, wire::kRFPagingDisabled, RFPagingIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckBaseSupervisionDisabled, wire::kBaseSupervisionEnabled, wire::kBaseSupervisionDisabled,
                  BaseSupervisionIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckPhoneOutDisabled, wire::kPhoneOutEnabled, wire::kPhoneOutDisabled, PhoneOutIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckMGNeeded, wire::kMediaGatewayNeeded, wire::kMediaGatewayNotNeeded, PhoneOutIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckEmailerDisabled, wire::kEmailerEnabled, wire::kEmailerDisabled,
                  EmailMode() != 0 && EmailerIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckReportEmailerDisabled, wire::kReportEmailerEnabled, wire::kReportEmailerDisabled,
                  EmailMode() != 0 && ReportEmailerIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckAPINeeded, wire::kApiServerNeeded, wire::kApiServerNotNeeded, ForeignInterfaceCount() > 0)
WARD_ENABLE_CHECK(rtCheckExtAPINeeded, wire::kExternalApiNeeded, wire::kExternalApiNotNeeded, ExtAPIIsEnabled() != 0)
WARD_ENABLE_CHECK(rtCheckRondishDisabled, wire::kRondishEnabled, wire::kRondishDisabled, RondishIsEnabled() != 0)
#undef WARD_ENABLE_CHECK

void rtCheckVayyarNeeded(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) {
  constexpr int kVayyarProtocol = 11;
  char statement[96];
  std::snprintf(statement, sizeof statement, "select count from interfaces where protocol = %d", kVayyarProtocol);
  Choose(d, m, CountOf(statement) > 0, wire::kVayyarNeeded, wire::kVayyarNotNeeded);
}
void rtCheckAutoPagingDisabled(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) {
  if (AutoPagingIsEnabled() == 0) Queue(d, m, wire::kAutoPagingDisabled);
}

// ---- fan

int ParseFanRPM(const char* text, size_t length) {
  if (length > kFanLineLimit) length = kFanLineLimit;
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == length || text[i] < '0' || text[i] > '9') return -1;
  long value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 1000000000) return -1;  // no fan turns this fast: garbage
  }
  return static_cast<int>(value);
}

int FanEventFor(int rpm) {
  if (rpm < kFanStalledBelow) return kFanStalled;
  if (rpm > kFanFastAbove) return kFanFast;
  return kFanNormal;
}

bool WaitFanReadingIdle(int timeout_ms) {
  FanReader& fan = Fan();
  std::unique_lock<std::mutex> lock(fan.mutex);
  const bool idle = fan.idle_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !fan.busy; });
  // The reading has sent its event: its thread ends at once, and no test
  // leaves it unjoined.
  if (idle && fan.thread.joinable()) fan.thread.join();
  return idle;
}

void rtCheckFanStatus(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // The script may hang; the state processor never waits for it. The reading
  // comes back as an event on queue 9; a check while one runs adds nothing.
  FanReader& fan = Fan();
  std::lock_guard<std::mutex> lock(fan.mutex);
  if (fan.busy || fan.closed) return;
  // The last reading has sent its event: its thread ends at once.
  if (fan.thread.joinable()) fan.thread.join();
  EVTMSG event = {};
  event.time = static_cast<int32_t>(CurrentTime);
  event.src_module = event.dst_module = device->module;
  event.src_type = event.dst_type = static_cast<uint8_t>(device->definition != nullptr ? device->definition->type : 0);
  event.src_line = event.dst_line = device->line;
  event.src_address = event.dst_address = device->address;
  event.side = machine != nullptr ? machine->definition->side : 2;
  try {
    fan.thread = std::thread(ReadFan, event);
    fan.busy = true;
  } catch (const std::system_error&) {
    DebugOut("Fan: cannot start a reading\n");
  }
}

void JoinFanReading() {
  FanReader& fan = Fan();
  std::thread reading;
  {
    std::lock_guard<std::mutex> lock(fan.mutex);
    fan.closed = true;
    reading = std::move(fan.thread);
  }
  if (reading.joinable()) reading.join();
}

int InfoFanRPM(Device*, Machine*, char* buffer, intptr_t) {
  const int rpm = Fan().last_rpm.load();
  if (rpm < 0) return -1;
  std::sprintf(buffer, "%d", rpm);
  return 0;
}

// ---- clock and nightly schedule

void rtCheckRTCTimeRequired(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) {
  Choose(d, m, CountOf("select count from mobileapp where pushtoken != \"\"") > 0, kClockCheckNeeded,
         kClockCheckNotNeeded);
}

void rtCheckRTCTimeValid(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) {
  if (GetClockSource().SystemSeconds() <= kClockValidAfter) Queue(d, m, kClockUnset);
}

void rtCheckBackupScheduleWithUpdateClock(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) {
  if (CurrentEvent == nullptr) return;
  struct Job {
    int minute;
    int (*enabled)();
    int event;
  };
  static const Job kJobs[] = {
      {60, AutoBackupConfigIsEnabled, wire::kBackupConfigDue},
      {90, AutoBackupReportingIsEnabled, wire::kBackupReportingDue},
      {120, AutoExportBackupsIsEnabled, wire::kExportBackupsDue},
      {150, AutoPruneReportingIsEnabled, wire::kPruneReportingDue},
      {180, AutoSynchReportingIsEnabled, wire::kSynchReportingDue},
      {300, nullptr, wire::kLogCleanupDue},
  };
  const int minute = CurrentEvent->data3;
  for (const Job& job : kJobs) {
    if (job.minute == minute && (job.enabled == nullptr || job.enabled() != 0)) Queue(d, m, job.event);
  }
}

// ---- flag files

void rtReboot(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SaveAndFlag("reboot"); }
void rtShutdown(Device*, Machine*, intptr_t, intptr_t, intptr_t) { SaveAndFlag("shutdown"); }
void rtSetSetupMenuFlag(Device*, Machine*, intptr_t, intptr_t, intptr_t) { CreateFlagFile("setup_menu"); }

int FinishStop() {
  const bool changes_lost = FinishDatabaseSaves() != 0;
  const std::vector<UnwrittenFlagFile> unwritten = UnwrittenFlagFiles();
  for (const UnwrittenFlagFile& f : unwritten) {
    DebugOut("wardserver: the stop's flag file %s could not be written (%s): what it asks for will not happen\n",
             f.path.c_str(), f.cause.c_str());
  }
  if (changes_lost) return kExitChangesNotSaved;
  return unwritten.empty() ? kExitStopped : kExitFlagNotWritten;
}
