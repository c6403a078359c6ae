#include "state/simu.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include <mutex>

#include "database/db_hooks.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "platform/clock_source.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/hv_time.h"
#include "platform/port_ipc.h"
#include "platform/process_launcher.h"
#include "platform/readiness.h"
#include "platform/settings.h"
#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/schema.h"
#include "state/annunciation.h"
#include "state/calldb_types.h"
#include "state/device_catalogue.h"
#include "state/devdb.h"
#include "state/stadb.h"
#include "state/intake.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/trans_db.h"

int RTPProxyControlSocket = -1;
char SystemMACText[32] = "";
char FacilityMACText[32] = "";
char FacilityIPText[16] = "";

namespace {

// The address query scripts are run by the interpreter's absolute path,
// without a shell; a controller without them keeps these texts.
constexpr const char* kPython = "/usr/bin/python";
constexpr const char* kDefaultMAC = "00:00:00:00:00:00";
constexpr const char* kDefaultIP = "0.0.0.0";

enum class ScriptAnswer { kLine, kNoLine, kNotRun };

// One line of the script's output, cut to `limit` characters, trailing
// white space stripped.
ScriptAnswer RunAddressScript(const char* script, const char* interface, size_t limit, std::string* line) {
  const std::string path = GetSettings().install_root + "/py/" + script;
  std::string output;
  if (!GetProcessLauncher().Capture({kPython, path, interface}, &output)) return ScriptAnswer::kNotRun;
  const size_t end = output.find('\n');
  std::string first = output.substr(0, end);
  if (first.size() > limit) first.resize(limit);
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back()))) first.pop_back();
  if (first.empty()) return ScriptAnswer::kNoLine;
  *line = first;
  return ScriptAnswer::kLine;
}

void KeepText(char* destination, size_t size, const std::string& text) {
  std::snprintf(destination, size, "%s", text.c_str());
}

// An idle pass sleeps until there is work: a message on queue 9, a
// database request, another module's answer to an all-module statement or
// the deadline of its wait, a reply on the RTP-proxy control socket, a
// wake-up from a thread that changed the database, the stop, the next whole second of
// the monotonic clock, when the timers, the minute clock and the escalation
// walk are due, or, while a redraw event 2121 is owed, the turn of the
// server second (the system clock's, in its own phase) it is owed to.
// Events a pass's later steps queued never wait here: such a pass counts
// as work and the next one follows at once.
// One readiness set over these descriptors, made again when one changed
// (tests make the queues anew).
struct WaitSet {
  ReadinessSet set;
  int sme_fd = -1;
  int datman_fd = -1;
  int datcli_fd = -1;
  int rtp_fd = -1;
};
WaitSet g_wait;
// Queue 9's descriptor once the loop waits on it, for WakeStateProcessor,
// which a stop signal's handler calls too: it must neither lock nor create.
std::atomic<int> g_wake_fd{-1};

constexpr uint32_t kSmeTag = 0;
constexpr uint32_t kDatmanTag = 1;
constexpr uint32_t kRtpTag = 2;
constexpr uint32_t kDatcliTag = 3;

bool ReadyWaitSet(int sme_fd, int datman_fd, int datcli_fd, int rtp_fd) {
  if (g_wait.set.IsOpen() && g_wait.sme_fd == sme_fd && g_wait.datman_fd == datman_fd &&
      g_wait.datcli_fd == datcli_fd && g_wait.rtp_fd == rtp_fd)
    return true;
  g_wait.set.Close();
  g_wait.sme_fd = g_wait.datman_fd = g_wait.datcli_fd = g_wait.rtp_fd = -1;
  if (!g_wait.set.Open()) return false;
  // The control socket wakes once per new reply (edge-triggered): the pass
  // reads what it reads, and a reply left unread must not keep the loop
  // spinning.
  if (!g_wait.set.Watch(sme_fd, readiness::kRead, kSmeTag) ||
      !g_wait.set.Watch(datman_fd, readiness::kRead, kDatmanTag) ||
      (datcli_fd >= 0 && !g_wait.set.Watch(datcli_fd, readiness::kRead, kDatcliTag)) ||
      (rtp_fd >= 0 && !g_wait.set.Watch(rtp_fd, readiness::kRead | readiness::kEdge, kRtpTag))) {
    g_wait.set.Close();
    return false;
  }
  g_wait.sme_fd = sme_fd;
  g_wait.datman_fd = datman_fd;
  g_wait.datcli_fd = datcli_fd;
  g_wait.rtp_fd = rtp_fd;
  g_wake_fd.store(sme_fd);
  return true;
}

// How long after the turn of a second its whole seconds may still read the
// old one (time() reads a clock that is updated on the kernel's tick), and
// how soon to look again meanwhile.
constexpr int64_t kSecondReadLateMs = 20;
constexpr int64_t kSecondReadLatePollMs = 1;

// Milliseconds of the clock until an owed 2121 can go out: the server second
// after the one the last went out in.
int64_t MillisecondsToOwedRedraw(ClockSource& clock, int64_t sent_second) {
  if (static_cast<int64_t>(sm_time()) != sent_second) return 0;
  const int64_t to_turn = clock.MillisecondsToNextSystemSecond();
  // Just past the turn, and the seconds still read the old one.
  if (to_turn > 1000 - kSecondReadLateMs) return kSecondReadLatePollMs;
  return to_turn;
}

// Real milliseconds until the pass has something due.
int IdleWaitMs() {
  ClockSource& clock = GetClockSource();
  int64_t due = clock.MillisecondsToNextRawSecond();
  int64_t sent_second = 0;
  const SimuHooks& hooks = GetSimuHooks();
  if (hooks.annunciation_owed != nullptr && hooks.annunciation_owed(&sent_second))
    due = std::min(due, MillisecondsToOwedRedraw(clock, sent_second));
  const int64_t net_due = NetWaitDueMs();
  if (net_due >= 0) due = std::min(due, net_due);
  return clock.SleepMilliseconds(due);
}

void WaitForWork() {
  const int sme_fd = hvQueueNotifyFd(kQueueSme);
  const int datman_fd = hvQueueNotifyFd(kQueueDatman);
  const int datcli_fd = hvQueueNotifyFd(kQueueDatcli);
  const int rtp_fd = GetSimuHooks().service_rtp_proxy != nullptr ? RTPProxyControlSocket : -1;
  if (sme_fd >= 0 && datman_fd >= 0 && ReadyWaitSet(sme_fd, datman_fd, datcli_fd, rtp_fd)) {
    if (ShuttingDown.load() != 0) return;
    ReadinessSet::Ready ready[4];
    const int n = g_wait.set.Wait(ready, 4, IdleWaitMs());
    for (int k = 0; k < n; ++k) {
      if (ready[k].tag == kSmeTag) hvQueueNotifyDrain(kQueueSme);
      if (ready[k].tag == kDatmanTag) hvQueueNotifyDrain(kQueueDatman);
      if (ready[k].tag == kDatcliTag) hvQueueNotifyDrain(kQueueDatcli);
    }
    return;
  }
  HvQueue& q = hv_linux_queues[kQueueSme];
  std::unique_lock<std::mutex> lock(q.mutex);
  q.ready.wait_for(lock, std::chrono::milliseconds(IdleWaitMs()), [] {
    const HvQueue& sme = hv_linux_queues[kQueueSme];
    return (sme.buffer != nullptr && sme.buffer->count > 0) || ShuttingDown.load() != 0;
  });
}

// The records the start-up devices are made from, read from the current
// database.
int MonitorTypeFromDB(int index) {
  const auto* m = static_cast<const dbrec::Monitor*>(FindRecordByNumber(dbtable::Monitor, index));
  return m != nullptr ? m->Type : -1;
}

std::vector<int> IncidentReportIndexesFromDB() {
  std::vector<int> out;
  for (void* r = NextTableRecord(dbtable::Reports, nullptr); r != nullptr; r = NextTableRecord(dbtable::Reports, r)) {
    const auto* report = static_cast<const dbrec::Reports*>(r);
    if (report->Type == 4) out.push_back(report->Index);
  }
  return out;
}

bool ForeignDevicesFromDB(std::vector<StartupRecords::Foreign>* out) {
  if (GetTableById(dbtable::ForeignDevice) == nullptr) return false;
  for (void* r = NextTableRecord(dbtable::ForeignDevice, nullptr); r != nullptr;
       r = NextTableRecord(dbtable::ForeignDevice, r)) {
    const auto* f = static_cast<const dbrec::ForeignDevice*>(r);
    out->push_back({f->Index, f->Enabled, ForeignDeviceProtocol(f->Interface)});
  }
  return true;
}

// Seams a caller installed (tests) are kept.
void InstallDatabaseStartupRecords() {
  StartupRecords& records = GetStartupRecords();
  if (records.monitor_type == nullptr) records.monitor_type = MonitorTypeFromDB;
  if (records.incident_report_indexes == nullptr) records.incident_report_indexes = IncidentReportIndexesFromDB;
  if (records.foreign_devices == nullptr) records.foreign_devices = ForeignDevicesFromDB;
}

}  // namespace

void WakeStateProcessor() {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  const uint64_t one = 1;
  // A counter already set reads as ready: a failed write loses nothing.
  const ssize_t written = write(fd, &one, sizeof one);
  (void)written;
}

SimuHooks& GetSimuHooks() {
  static SimuHooks hooks;
  return hooks;
}

// A system MAC script that runs but says nothing still counts as read;
// the facility texts must have a line.
int InitInfoMACAddress() {
  int result = 0;
  std::string line;
  const ScriptAnswer system = RunAddressScript("getmac.pyc", "eth0", 31, &line);
  if (system != ScriptAnswer::kLine) {
    DebugOut("InitInfoMACAddress: no answer for eth0, using %s\n", kDefaultMAC);
    line = kDefaultMAC;
    if (system == ScriptAnswer::kNotRun) result = -1;
  }
  KeepText(SystemMACText, sizeof SystemMACText, line);
  DebugOut("InitInfoMACAddress PELLORA: buffer \"%s\"\n", SystemMACText);
  if (RunAddressScript("getmac.pyc", "eth1", 31, &line) != ScriptAnswer::kLine) {
    DebugOut("InitInfoMACAddress: no answer for eth1, using %s\n", kDefaultMAC);
    line = kDefaultMAC;
    result = -1;
  }
  KeepText(FacilityMACText, sizeof FacilityMACText, line);
  DebugOut("InitInfoMACAddress FACILITY: buffer \"%s\"\n", FacilityMACText);
  return result;
}

int InitInfoIPAddress() {
  int result = 0;
  std::string line;
  if (RunAddressScript("getip.pyc", "eth1", 15, &line) != ScriptAnswer::kLine) {
    DebugOut("InitInfoIPAddress: no answer for eth1, using %s\n", kDefaultIP);
    line = kDefaultIP;
    result = -1;
  }
  KeepText(FacilityIPText, sizeof FacilityIPText, line);
  DebugOut("InitInfoIPAddress FACILITY: buffer \"%s\"\n", FacilityIPText);
  return result;
}

int InitStateProcessor() {
  if (SMEConnSR == nullptr) SMEConnSR = OpenComm(kQueueSme);
  if (SMEConnSR == nullptr) return -1;
  SetEngineComm(SMEConnSR);
  InstallDeviceLifecycleHooks();
  InstallIntakeHooks();
  if (GetSimuHooks().load_static_settings) GetSimuHooks().load_static_settings();
  if (GetSimuHooks().init_definition_orderings) GetSimuHooks().init_definition_orderings();
  LoadCallTypeMutable();
  LoadFaultTypeMutable();
  SetupTransmitterInfo();
  UpdateTransmitterDevices.store(1);
  InstallDatabaseStartupRecords();
  InstantiateStartupDevices();
  InstantiateForeignDevices();
  return 0;
}

int ProcessEvents() {
  const SimuHooks& hooks = GetSimuHooks();
  ReInstantiateTransmitters();
  CheckTransmitterLeaving();
  // A reply taken counts as work: the next reply may already wait, and the
  // edge-triggered wait would not wake for it.
  const int proxy = hooks.service_rtp_proxy ? hooks.service_rtp_proxy() : 0;
  const int got = PollEvents() || proxy;
  const int second = ServiceTimers();
  if (second) {
    ServiceClocks();
    ServiceModuleDepartures();
  }
  RemoveDeadDevices();
  CheckTransmitterZoneChanges();
  if (hooks.update_assignment_annunciations) hooks.update_assignment_annunciations(second);
  if (hooks.update_annunciation_now) hooks.update_annunciation_now();
  return got;
}

int SimuPass() {
  PI_LockMutex(DBImageMutex);
  const int a = ProcessEvents();
  const int b = ProcessDBRequests();
  // The steps after the drain (the timers' actions, the zone checks, the
  // redraw events 1566 and 2121) leave events for the next pass: a monitor's
  // list redraw among them must not wait for the next second.
  const bool queued = LocalQueuesHoldWork();
  PI_UnlockMutex(DBImageMutex);
  return a || b || queued;
}

int simu_process() {
  if (RTPProxyControlSocket < 0) RTPProxyControlSocket = GetDgramSock("127.0.0.1", GetSettings().rtp_proxy_reply_port);
  if (RTPProxyControlSocket < 0) {
    DebugOut("simu_process: no RTP-proxy control socket\n");
  } else {
    // Replies are read once per pass: a read must never wait.
    fcntl(RTPProxyControlSocket, F_SETFL, fcntl(RTPProxyControlSocket, F_GETFL) | O_NONBLOCK);
  }
  while (ShuttingDown.load() == 0) {
    if (!SimuPass()) WaitForWork();
    if (StartupPager.load() == 0) StartupPager.store(1);
  }
  return 0;
}

void* simu_main(void*) {
  simu_process();
  return nullptr;
}
