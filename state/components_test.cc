// Supervised programs and server health: the start vectors of every row, the
// start and reap bookkeeping (failed starts, double starts, foreign
// children), the enable checks against the settings, the fan reading off the
// state processor's thread, the clock check, the nightly schedule and the
// flag files.
#include "state/components.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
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
#include "state/sm_engine.h"
#include "state/test_records.h"
#include "tests/harness/test_support.h"
#include "wire/codes.h"

namespace {

using Argv = std::vector<std::string>;

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MyModule = 79;
    ASSERT_EQ(hvQueueInit(), 0);
    ResetEngine();
    ResetComponents();
    central_.definition = GetDeviceDefByType(100);
    ASSERT_NE(central_.definition, nullptr);
    central_.module = 79;
    SetProcessLauncher(&launcher_);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitFanReadingIdle(10000));
    SetProcessLauncher(nullptr);
    GetComponentHooks() = ComponentHooks{};
    ResetComponents();
    ResetEngine();
    hvQueueInit();
  }

  // The codes the actions queued to the device, oldest first.
  static std::vector<int> Queued() {
    std::vector<int> codes;
    EVTMSG e;
    while (PollLocalEvent(&e) == 0) codes.push_back(e.type);
    return codes;
  }
  std::vector<int> Run(ActionFn action, intptr_t a1 = 0, intptr_t a2 = 0) {
    action(&central_, nullptr, a1, a2, 0);
    return Queued();
  }

  // The relay's log, which a start of its row may write, is the test's own.
  testing_support::TempDir work_;
  testing_support::ScopedWorkDir work_scope_{work_.path(), 79};
  Device central_{};
  RecordingProcessLauncher launcher_;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
};

// While it lives, the relay's row runs `path` (a file of the test's own).
class ScopedRelayPath {
 public:
  explicit ScopedRelayPath(const char* path) : saved_(COMPONENTS[kPushRelayRow].path) {
    COMPONENTS[kPushRelayRow].path = path;
  }
  ~ScopedRelayPath() { COMPONENTS[kPushRelayRow].path = saved_; }
  ScopedRelayPath(const ScopedRelayPath&) = delete;
  ScopedRelayPath& operator=(const ScopedRelayPath&) = delete;

 private:
  const char* saved_;
};

// ---------------------------------------------------------------- starting and reaping

TEST_F(ComponentsTest, EveryRowStartsWithItsVector) {
  const std::string kPy = "/usr/local/kv742/py/";
  // `log`: screen's options that keep the window's output in a file.
  auto screen = [](const char* name, Argv rest, Argv log = {}) {
    Argv v = {"screen"};
    v.insert(v.end(), log.begin(), log.end());
    v.insert(v.end(), {"-S", name, "-D", "-m"});
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  struct Case {
    int row;
    bool once;
    Argv argv;
  };
  // The relay's window is logged when its program can run: one stands in for
  // it, as no build machine has it installed.
  EXPECT_STREQ(COMPONENTS[kPushRelayRow].path, "/usr/local/kv742/bin/pushrelay");
  testing_support::TempDir dir;
  dir.Write("pushrelay", "#!/bin/sh\n");
  chmod(dir.File("pushrelay").c_str(), 0755);
  const std::string relay = dir.File("pushrelay");
  const ScopedRelayPath relay_path(relay.c_str());
  const testing_support::ScopedWorkDir work(dir.path(), 79);
  const Case cases[] = {
      {0, false, screen("inovonics_fa", {"python", kPy + "inovonics.pyc"})},
      {1, false, screen("inovonics_es", {"python", kPy + "echostream.pyc"})},
      {2, false, screen("central_monitoring", {"python", kPy + "centralmonitoring.pyc"})},
      {3, false, screen("rf_pager", {"python", kPy + "pager.pyc"})},
      {4, false, screen("phone_pager", {"python", kPy + "phone.pyc"})},
      {5, false, screen("emailer", {"python", kPy + "emailer.pyc"})},
      {6, false, screen("event_writer", {"python", kPy + "EventWriter.pyc"})},
      {7, false, screen("api_server", {"python", kPy + "apiserver.pyc"})},
      {8, false, screen("reporting_emailer", {"python", kPy + "reportingemailer.pyc"})},
      {9, false, screen("push_notifier", {relay}, {"-L", "-Logfile", "pushrelay.log"})},
      {10, false, screen("media_gateway", {"python", kPy + "hvmg.pyc"})},
      {11, false, screen("external_api", {"python", kPy + "pellora_api.pyc"})},
      {12, false, screen("rondish", {"python", kPy + "hx243.pyc"})},
      {14, false, screen("launch_vayyar", {"/usr/local/kv742/scripts/launch_vayyar.sh"})},
      {15, true, {"python", kPy + "configbackup.pyc"}},
      {16, true, {"python", kPy + "reportingbackup.pyc"}},
      {17, true, {"python", kPy + "reportingsync_KV742.pyc"}},
      {18, true, {"python", kPy + "exportbackups.pyc"}},
      {19, true, {"python", kPy + "reportingprune.pyc"}},
      {20, true, {"/usr/local/kv742/scripts/logrotate_cleanup.sh"}},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    launcher_.spawned.clear();
    rtRelaunchComponent(&central_, nullptr, c.row, c.once, 0);
    ASSERT_EQ(launcher_.spawned.size(), 1u) << c.row;
    EXPECT_EQ(launcher_.spawned[0], c.argv) << c.row;
    EXPECT_GT(COMPONENTS[c.row].pid, 0) << c.row;
    const std::string name = COMPONENTS[c.row].name;
    EXPECT_TRUE(log.Contains("Relaunching " + name + "\n")) << log.Text();
    EXPECT_TRUE(log.Contains("Storing pid " + std::to_string(COMPONENTS[c.row].pid) + " for " + name + "\n"));
  }
}

TEST_F(ComponentsTest, EmptyRowAndSecondStartStartNothing) {
  DebugCapture log;
  rtRelaunchComponent(&central_, nullptr, 13, 0, 0);
  EXPECT_TRUE(launcher_.spawned.empty());
  EXPECT_TRUE(log.Contains("no path defined\n"));

  rtRelaunchComponent(&central_, nullptr, 6, 0, 0);
  rtRelaunchComponent(&central_, nullptr, 6, 0, 0);
  EXPECT_EQ(launcher_.spawned.size(), 1u);
  EXPECT_TRUE(log.Contains("Skipping relaunch of event_writer until old copy is reaped\n"));
}

TEST_F(ComponentsTest, MissingProgramFileStillStartsAndIsNamed) {
  DebugCapture log;
  rtRelaunchComponent(&central_, nullptr, 3, 0, 0);  // no controller programs on a build machine
  EXPECT_EQ(launcher_.spawned.size(), 1u);
  EXPECT_TRUE(log.Contains("/usr/local/kv742/py/pager.pyc does not exist\n")) << log.Text();
}

// A relay that cannot run would get screen's "Cannot exec" line in its log
// at every start (every 5 s): the server writes that line there itself, once,
// and starts screen without the log. The line comes again when the log ends
// otherwise (the relay wrote since, another reason, a removed log).
TEST_F(ComponentsTest, RelayThatCannotRunIsNamedInItsLogOnce) {
  testing_support::TempDir dir;
  const std::string relay = dir.File("pushrelay");
  const ScopedRelayPath relay_path(relay.c_str());
  const testing_support::ScopedWorkDir work(dir.path(), 79);
  const std::string log = dir.File("pushrelay.log");
  // Starts the relay `starts` times, each reaped before the next; the log.
  const auto start = [&](int starts) {
    for (int i = 0; i < starts; ++i) {
      launcher_.spawned.clear();
      rtRelaunchComponent(&central_, nullptr, kPushRelayRow, 0, 0);
      EXPECT_EQ(launcher_.spawned.size(), 1u) << "still started: it may be installed later";
      launcher_.Exit(COMPONENTS[kPushRelayRow].pid);
      rtReap(&central_, nullptr, 0, 0, 0);
    }
    return testing_support::ReadFile(log);
  };
  const std::string missing = "Cannot exec '" + relay + "': No such file or directory\n";
  const std::string refused = "Cannot exec '" + relay + "': Permission denied\n";
  const Argv unlogged = {"screen", "-S", "push_notifier", "-D", "-m", relay};

  EXPECT_EQ(start(3), missing);
  ASSERT_FALSE(launcher_.spawned.empty());
  EXPECT_EQ(launcher_.spawned.back(), unlogged);
  // As screen wrote it (a terminal's line end and one more "\r").
  dir.Write("pushrelay.log", "EOF\r\nCannot exec '" + relay + "': No such file or directory\r\r\n");
  const std::string by_screen = testing_support::ReadFile(log);
  EXPECT_EQ(start(2), by_screen);
  // The relay ran and wrote since.
  std::ofstream(log, std::ios::app) << "received 'TN'\r\n";
  EXPECT_EQ(start(2), by_screen + "received 'TN'\r\n" + missing);
  dir.Write("pushrelay", "#!/bin/sh\n");
  chmod(relay.c_str(), 0644);
  EXPECT_EQ(start(2), by_screen + "received 'TN'\r\n" + missing + refused);
  unlink(relay.c_str());
  unlink(log.c_str());
  ASSERT_EQ(mkdir(relay.c_str(), 0755), 0);
  EXPECT_EQ(start(2), refused) << "a removed log gets the line again";
  ASSERT_EQ(rmdir(relay.c_str()), 0);

  // Installed: its window is logged again, and the server adds nothing.
  dir.Write("pushrelay", "#!/bin/sh\n");
  chmod(relay.c_str(), 0755);
  EXPECT_EQ(start(2), refused);
  ASSERT_FALSE(launcher_.spawned.empty());
  EXPECT_EQ(launcher_.spawned.back(), ComponentArgv(kPushRelayRow, false));
  EXPECT_EQ(launcher_.spawned.back()[1], "-L");
}

// The server compares the end of the relay's log, however long the log has
// grown: the line it ends with is not written again at the next starts.
TEST_F(ComponentsTest, RelayThatCannotRunIsNamedOnceInALongLog) {
  testing_support::TempDir dir;
  const std::string relay = dir.File("pushrelay");
  const ScopedRelayPath relay_path(relay.c_str());
  const testing_support::ScopedWorkDir work(dir.path(), 79);
  std::string earlier;
  while (earlier.size() <= 2 * kRelayLogLastLine) earlier += "received 'TN'\r\n";
  const std::string text = earlier + "Cannot exec '" + relay + "': No such file or directory\r\r\n";
  dir.Write("pushrelay.log", text);
  for (int i = 0; i < 3; ++i) {
    rtRelaunchComponent(&central_, nullptr, kPushRelayRow, 0, 0);
    launcher_.Exit(COMPONENTS[kPushRelayRow].pid);
    rtReap(&central_, nullptr, 0, 0, 0);
  }
  EXPECT_EQ(launcher_.spawned.size(), 3u);
  EXPECT_EQ(testing_support::ReadFile(dir.File("pushrelay.log")), text);
}

TEST_F(ComponentsTest, FailedStartKeepsNoPidAndTheNextStartWorks) {
  DebugCapture log;
  launcher_.fail_spawns = 1;
  rtRelaunchComponent(&central_, nullptr, 6, 0, 0);
  EXPECT_EQ(COMPONENTS[6].pid, 0);
  EXPECT_TRUE(log.Contains("Could not start event_writer\n"));
  EXPECT_FALSE(log.Contains("Storing pid"));
  rtRelaunchComponent(&central_, nullptr, 6, 0, 0);
  EXPECT_EQ(launcher_.spawned.size(), 2u);
  EXPECT_NE(COMPONENTS[6].pid, 0);
}

TEST_F(ComponentsTest, NightlyJobPlaysTheStartSoundFirst) {
  static std::vector<std::string>* order;
  std::vector<std::string> events;
  order = &events;
  GetComponentHooks().play_start_sound = [] { order->push_back("sound"); };
  class Ordered : public RecordingProcessLauncher {
   public:
    pid_t Spawn(const Argv& argv) override {
      order->push_back("spawn");
      return RecordingProcessLauncher::Spawn(argv);
    }
  } launcher;
  SetProcessLauncher(&launcher);
  rtRelaunchComponent(&central_, nullptr, 15, 1, 0);
  rtRelaunchComponent(&central_, nullptr, 6, 0, 0);  // supervised programs start silently
  EXPECT_EQ(events, (std::vector<std::string>{"sound", "spawn", "spawn"}));
}

TEST_F(ComponentsTest, ReapFreesOnlyFinishedRowsAndLeavesOtherChildren) {
  rtRelaunchComponent(&central_, nullptr, 6, 0, 0);
  rtRelaunchComponent(&central_, nullptr, 15, 1, 0);
  const pid_t writer = COMPONENTS[6].pid;
  const pid_t job = COMPONENTS[15].pid;
  launcher_.running.insert(4242);  // a child of the database code: not ours
  launcher_.Exit(4242);
  RegisterChildPid(5000);
  launcher_.running.insert(5000);
  launcher_.Exit(5000);

  DebugCapture log;
  launcher_.Exit(job);
  rtReap(&central_, nullptr, 0, 0, 0);
  EXPECT_EQ(COMPONENTS[15].pid, 0);
  EXPECT_EQ(COMPONENTS[6].pid, writer);
  EXPECT_TRUE(log.Contains("Reaping pid " + std::to_string(job) + " for backup_config\n"));
  EXPECT_EQ(launcher_.reaped, (std::vector<pid_t>{job, 5000}));
  EXPECT_EQ(launcher_.exited.count(4242), 1u);

  // The job runs again on the next night only now that its copy is gone.
  rtRelaunchComponent(&central_, nullptr, 15, 1, 0);
  EXPECT_NE(COMPONENTS[15].pid, 0);
}

TEST_F(ComponentsTest, PidOfNoChildIsNotKept) {
  rtRelaunchComponent(&central_, nullptr, 9, 0, 0);
  launcher_.running.clear();  // gone without a trace (waited for elsewhere)
  rtReap(&central_, nullptr, 0, 0, 0);
  EXPECT_EQ(COMPONENTS[9].pid, 0);
}

TEST_F(ComponentsTest, RestartStormReapsEveryChildAndKeepsNoStalePid) {
  // Every supervised row is started every 5 s while down (the fastest any
  // listing restarts), every child dies at once every few minutes, and the
  // reaper runs every second, for a day.
  const int kRows[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14};
  DebugCapture quiet;
  int starts = 0;
  for (int second = 0; second < 86400; ++second) {
    if (second % 5 == 0) {
      for (int row : kRows) {
        const size_t before = launcher_.spawned.size();
        rtRelaunchComponent(&central_, nullptr, row, 0, 0);
        starts += static_cast<int>(launcher_.spawned.size() - before);
      }
    }
    if (second % 300 == 299) launcher_.ExitAll();
    rtReap(&central_, nullptr, 0, 0, 0);
    for (int row : kRows) {
      const pid_t pid = COMPONENTS[row].pid;
      ASSERT_TRUE(pid == 0 || launcher_.running.count(pid) != 0 || launcher_.exited.count(pid) != 0)
          << "row " << row << " keeps pid " << pid << " at " << second;
    }
  }
  EXPECT_TRUE(launcher_.exited.empty());  // every finished child reaped
  // One start per row per life: the first and one after each of the 287
  // deaths before the last one (at the day's last second).
  EXPECT_EQ(starts, static_cast<int>(std::size(kRows)) * (86400 / 300));
}

// ---------------------------------------------------------------- enable checks

TEST_F(ComponentsTest, EnableChecksFollowTheirSettings) {
  auto* settings = Add<dbrec::Settings>(db_, dbtable::Settings);
  auto* central = Add<dbrec::CentralSettings>(db_, dbtable::CentralSettings);
  auto* pager = Add<dbrec::PagerSettings>(db_, dbtable::PagerSettings);
  auto* inovonics = Add<dbrec::Inovonics>(db_, dbtable::Inovonics);
  auto* rondish = Add<dbrec::Rondish>(db_, dbtable::Rondish);
  auto* cm = Add<dbrec::CMSettings>(db_, dbtable::CMSettings);
  auto* smtp = Add<dbrec::SMTPSettings>(db_, dbtable::SMTPSettings);
  struct Case {
    const char* name;
    ActionFn action;
    int wanted;
    int not_wanted;  // 0: queues nothing
    std::function<void()> enable;
  };
  const Case cases[] = {
      {"inovonics", rtCheckInovonicsDisabled, wire::kInovonicsEnabled, wire::kInovonicsDisabled,
       [&] { inovonics->Enabled = 1; }},
      {"echostream", rtCheckEchoStreamDisabled, wire::kEchoStreamEnabled, wire::kEchoStreamDisabled,
       [&] { inovonics->ESEnabled = 1; }},
      {"cm", rtCheckCMDisabled, wire::kCentralMonitoringEnabled, wire::kCentralMonitoringDisabled,
       [&] { cm->Enabled = 1; }},
      {"event writer", rtCheckEventWriterDisabled, wire::kEventWriterEnabled, wire::kEventWriterDisabled,
       [&] { settings->EventWriterEnabled = 1; }},
      {"rf paging", rtCheckRFPagingDisabled, wire::kRFPagingEnabled, wire::kRFPagingDisabled,
       [&] { pager->Enabled = 0x10000; }},
      {"base", rtCheckBaseSupervisionDisabled, wire::kBaseSupervisionEnabled, wire::kBaseSupervisionDisabled,
       [&] { pager->BaseSupervision = 1; }},
      {"phone out", rtCheckPhoneOutDisabled, wire::kPhoneOutEnabled, wire::kPhoneOutDisabled,
       [&] { settings->PhoneOutMode = 2; }},
      {"media gateway", rtCheckMGNeeded, wire::kMediaGatewayNeeded, wire::kMediaGatewayNotNeeded,
       [&] { settings->PhoneOutMode = 2; }},
      {"emailer", rtCheckEmailerDisabled, wire::kEmailerEnabled, wire::kEmailerDisabled,
       [&] { smtp->Mode = 1, smtp->Enabled = 1; }},
      {"report emailer", rtCheckReportEmailerDisabled, wire::kReportEmailerEnabled, wire::kReportEmailerDisabled,
       [&] { smtp->Mode = 1, smtp->ReportsEnabled = 1; }},
      {"api", rtCheckAPINeeded, wire::kApiServerNeeded, wire::kApiServerNotNeeded,
       [&] { Add<dbrec::Interfaces>(db_, dbtable::Interfaces)->Protocol = 3; }},
      {"ext api", rtCheckExtAPINeeded, wire::kExternalApiNeeded, wire::kExternalApiNotNeeded,
       [&] { central->ExternalAPI = 1; }},
      {"rondish", rtCheckRondishDisabled, wire::kRondishEnabled, wire::kRondishDisabled, [&] { rondish->Enabled = 1; }},
      {"vayyar", rtCheckVayyarNeeded, wire::kVayyarNeeded, wire::kVayyarNotNeeded,
       [&] {
         auto* i = Add<dbrec::Interfaces>(db_, dbtable::Interfaces);
         i->Index = 9;
         i->Protocol = 11;
       }},
      {"auto paging", rtCheckAutoPagingDisabled, 0, wire::kAutoPagingDisabled, [&] { pager->AutoPage = 1; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.action), std::vector<int>{c.not_wanted}) << c.name << " before";
  }
  for (const Case& c : cases) {
    c.enable();
    const std::vector<int> expected = c.wanted != 0 ? std::vector<int>{c.wanted} : std::vector<int>{};
    EXPECT_EQ(Run(c.action), expected) << c.name << " after";
  }
}

TEST_F(ComponentsTest, EmailersNeedAnEmailModeAsWell) {
  auto* smtp = Add<dbrec::SMTPSettings>(db_, dbtable::SMTPSettings);
  smtp->Mode = 0;
  smtp->Enabled = 1;
  smtp->ReportsEnabled = 1;
  EXPECT_EQ(Run(rtCheckEmailerDisabled), std::vector<int>{wire::kEmailerDisabled});
  EXPECT_EQ(Run(rtCheckReportEmailerDisabled), std::vector<int>{wire::kReportEmailerDisabled});
}

TEST_F(ComponentsTest, VayyarCountsOnlyItsProtocol) {
  auto* i = Add<dbrec::Interfaces>(db_, dbtable::Interfaces);
  i->Index = 1;
  i->Protocol = 14;
  EXPECT_EQ(Run(rtCheckVayyarNeeded), std::vector<int>{wire::kVayyarNotNeeded});
}

// ---------------------------------------------------------------- fan

TEST(FanSpeed, ReadingAndThresholds) {
  struct Case {
    const char* text;
    int rpm;
    int event;
  };
  const Case cases[] = {
      {"2499\n", 2499, wire::kFanStalled},
      {"2500\n", 2500, wire::kFanNormal},
      {"5950", 5950, wire::kFanNormal},
      {"5951 rpm\n", 5951, wire::kFanFast},
      {"", -1, wire::kFanStalled},
      {"fan\n", -1, wire::kFanStalled},
      {"  3000\n", 3000, wire::kFanNormal},
      {"000000000000003000", 3, wire::kFanStalled},  // only the first 15 characters count
      {"99999999999999", -1, wire::kFanStalled},     // no such speed
  };
  for (const Case& c : cases) {
    const int rpm = ParseFanRPM(c.text, std::strlen(c.text));
    EXPECT_EQ(rpm, c.rpm) << c.text;
    EXPECT_EQ(FanEventFor(rpm), c.event) << c.text;
  }
}

class FanTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    reader_ = OpenComm(kQueueSme);
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    ComponentsTest::TearDown();
    CloseComm(reader_);
  }
  // The event the reading sent to queue 9, or 0.
  int Reading() {
    if (!WaitFanReadingIdle(10000)) return 0;
    EVTMSG e{};
    int length = sizeof e;
    if (CommPoll(reader_, &length, &e) != static_cast<int>(sizeof e)) return 0;
    EXPECT_EQ(e.dst_type, 100);
    return e.type;
  }
  CommConnection* reader_ = nullptr;
};

TEST_F(FanTest, ReadingComesBackOnTheQueueAndIsKept) {
  char buffer[16] = "";
  launcher_.capture_output = "2400\n";
  EXPECT_EQ(Run(rtCheckFanStatus), std::vector<int>{});  // nothing queued in this thread
  EXPECT_EQ(Reading(), wire::kFanStalled);
  ASSERT_EQ(InfoFanRPM(&central_, nullptr, buffer, 0), 0);
  EXPECT_STREQ(buffer, "2400");
  EXPECT_EQ(launcher_.captured.back(), (Argv{"python", "/usr/local/kv742/py/fan_rpm.pyc"}));

  launcher_.capture_output = "3000\n";
  Run(rtCheckFanStatus);
  EXPECT_EQ(Reading(), wire::kFanNormal);
}

TEST_F(FanTest, HungOrMissingScriptGivesNoReading) {
  char buffer[16] = "";
  for (bool hangs : {true, false}) {
    launcher_.capture_hangs = hangs;
    launcher_.capture_ok = hangs;  // not hung: could not be started
    Run(rtCheckFanStatus);
    EXPECT_EQ(Reading(), wire::kFanStalled) << hangs;
    EXPECT_EQ(InfoFanRPM(&central_, nullptr, buffer, 0), -1);
  }
}

// The server ends while a reading's script still runs: the end waits for
// that reading, whose event is still sent, and no check after it starts one.
TEST_F(FanTest, ServerEndWaitsForTheReadingUnderWayAndStartsNoOther) {
  struct HeldLauncher : RecordingProcessLauncher {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    CaptureEnd CaptureFor(const Argv& argv, int timeout_ms, size_t max_output, std::string* output) override {
      std::unique_lock<std::mutex> lock(mutex);
      released_cv.wait(lock, [&] { return released; });
      return RecordingProcessLauncher::CaptureFor(argv, timeout_ms, max_output, output);
    }
  } held;
  held.capture_output = "3000\n";
  SetProcessLauncher(&held);
  Run(rtCheckFanStatus);
  std::atomic<bool> ended{false};
  std::thread server_end([&] {
    JoinFanReading();
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended) << "the end did not wait for the reading";
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.released = true;
  }
  held.released_cv.notify_all();
  server_end.join();
  EXPECT_EQ(Reading(), wire::kFanNormal);
  Run(rtCheckFanStatus);
  EXPECT_TRUE(WaitFanReadingIdle(1000));
  EXPECT_EQ(held.captured.size(), 1u) << "a reading started after the end";
  SetProcessLauncher(&launcher_);
}

// The fan script is read for one line: a script that goes on writing is
// stopped there, so its reading counts and it cannot grow the server.
TEST_F(FanTest, AFloodingScriptIsReadForItsFirstLineOnly) {
  char folder[] = "/tmp/fanXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string python = std::string(folder) + "/python";
  FILE* f = fopen(python.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("#!/bin/sh\necho 3000\nwhile :; do echo 4000 4000 4000 4000; done\n", f);
  fclose(f);
  ASSERT_EQ(chmod(python.c_str(), 0755), 0);
  const Settings saved = GetSettings();
  Settings s = saved;
  s.program_path = folder;
  SetSettings(s);
  SetProcessLauncher(nullptr);
  // As in the server: a child keeps an ignored SIGPIPE, so closing the pipe
  // alone would not stop it.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);

  Run(rtCheckFanStatus);
  EXPECT_EQ(Reading(), wire::kFanNormal);
  char buffer[16] = "";
  ASSERT_EQ(InfoFanRPM(&central_, nullptr, buffer, 0), 0);
  EXPECT_STREQ(buffer, "3000");

  sigaction(SIGPIPE, &old, nullptr);
  SetSettings(saved);
  unlink(python.c_str());
  rmdir(folder);
}

// ---------------------------------------------------------------- clock and schedule

TEST_F(ComponentsTest, ClockCheckOnlyWithAPushTokenAndOnlyWhileUnset) {
  EXPECT_EQ(Run(rtCheckRTCTimeRequired), std::vector<int>{wire::kClockCheckNotNeeded});
  auto* app = Add<dbrec::MobileApp>(db_, dbtable::MobileApp);
  app->Index = 1;
  EXPECT_EQ(Run(rtCheckRTCTimeRequired), std::vector<int>{wire::kClockCheckNotNeeded});  // an app without a token
  std::strcpy(app->PushToken, "abc");
  EXPECT_EQ(Run(rtCheckRTCTimeRequired), std::vector<int>{wire::kClockCheckNeeded});

  FakeClockSource clock;
  SetClockSource(&clock);
  clock.Set(1774541941, 5);
  EXPECT_EQ(Run(rtCheckRTCTimeValid), std::vector<int>{wire::kClockUnset});
  clock.Set(1774541942, 6);
  EXPECT_EQ(Run(rtCheckRTCTimeValid), std::vector<int>{});
  SetClockSource(nullptr);
}

TEST_F(ComponentsTest, NightlyScheduleByMinuteAndSetting) {
  auto* central = Add<dbrec::CentralSettings>(db_, dbtable::CentralSettings);
  struct Case {
    int minute;
    std::function<void(bool)> set;
    int event;
  };
  const Case cases[] = {
      {60, [&](bool on) { central->AutoBackupConfig = on; }, wire::kBackupConfigDue},
      {90, [&](bool on) { central->AutoBackupReporting = on; }, wire::kBackupReportingDue},
      {120, [&](bool on) { central->AutoExportBackups = on; }, wire::kExportBackupsDue},
      {150, [&](bool on) { central->AutoPruneReporting = on ? 256 : 0; },
       wire::kPruneReportingDue},  // any nonzero count
      {180, [&](bool on) { central->AutoSynchReporting = on; }, wire::kSynchReportingDue},
      {300, [](bool) {}, wire::kLogCleanupDue},
  };
  auto at = [&](int minute) {
    EVTMSG e{};
    e.type = wire::kMinute;
    e.data3 = minute;
    CurrentEvent = &e;
    std::vector<int> got = Run(rtCheckBackupScheduleWithUpdateClock);
    CurrentEvent = nullptr;
    return got;
  };
  for (const Case& c : cases) {
    c.set(false);
    EXPECT_EQ(at(c.minute), c.minute == 300 ? std::vector<int>{wire::kLogCleanupDue} : std::vector<int>{}) << c.minute;
    c.set(true);
    EXPECT_EQ(at(c.minute), std::vector<int>{c.event}) << c.minute;
  }
  for (int minute : {0, 59, 61, 149, 301, 1439}) EXPECT_EQ(at(minute), std::vector<int>{}) << minute;
}

// ---------------------------------------------------------------- reboot, shutdown, set-up menu

class FlagTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    char templ[] = "/tmp/flagsXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    saved_ = GetSettings();
    Settings s = saved_;
    s.flags_root = dir_;
    SetSettings(s);
    services_.save = [this] {
      statements_.push_back("save");
      return 0;
    };
    services_.autosave_off = [this] { statements_.push_back("autosaveoff"); };
    SetQueryServices(&services_);
    ShuttingDown = 0;
  }
  void TearDown() override {
    ShuttingDown = 0;
    // The stop these actions begin, and the flags they could not write, are
    // forgotten with the test.
    SetDBImageSync(nullptr);
    DBAutoSave.store(1);
    RefreshDelay.store(0);
    RefreshLimit.store(0);
    ResetDBSaveFailures();
    ForgetUnwrittenFlagFiles();
    SetQueryServices(nullptr);
    SetSettings(saved_);
    for (const char* f : {"reboot", "shutdown", "setup_menu", "target"}) {
      unlink((dir_ + "/" + f).c_str());
      rmdir((dir_ + "/" + f).c_str());
    }
    rmdir(dir_.c_str());
    ComponentsTest::TearDown();
  }
  // The last line logged.
  static std::string LastLine(const DebugCapture& log) {
    std::string t = log.Text();
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') + 1);
  }
  std::string NotWrittenLine(const char* flag) const {
    return "wardserver: the stop's flag file " + dir_ + "/" + flag +
           " could not be written (Is a directory): what it asks for will not happen";
  }
  bool IsFile(const char* name) {
    struct stat st {};
    return lstat((dir_ + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  }

  std::string dir_;
  Settings saved_;
  QueryServices services_;
  std::vector<std::string> statements_;
};

TEST_F(FlagTest, RebootAndShutdownSaveOnceThenFlagAndStop) {
  struct Case {
    ActionFn action;
    const char* flag;
  };
  for (const Case& c : {Case{rtReboot, "reboot"}, Case{rtShutdown, "shutdown"}}) {
    statements_.clear();
    ShuttingDown = 0;
    Run(c.action);
    EXPECT_EQ(statements_, (std::vector<std::string>{"autosaveoff", "save"})) << c.flag;
    EXPECT_TRUE(IsFile(c.flag)) << c.flag;
    EXPECT_NE(ShuttingDown.load(), 0) << c.flag;
  }
}

TEST_F(FlagTest, SetupMenuOnlyCreatesItsFlag) {
  Run(rtSetSetupMenuFlag);
  EXPECT_TRUE(IsFile("setup_menu"));
  EXPECT_TRUE(statements_.empty());
  EXPECT_EQ(ShuttingDown.load(), 0);
}

TEST_F(FlagTest, PlantedLinkIsNotFollowed) {
  const std::string target = dir_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/reboot").c_str()), 0);
  DebugCapture log;
  Run(rtReboot);
  EXPECT_NE(access(target.c_str(), F_OK), 0);  // nothing created through the link
  EXPECT_TRUE(log.Contains("Could not create flag file"));
  EXPECT_NE(ShuttingDown.load(), 0);
}

TEST_F(FlagTest, MissingFlagsFolderStillStops) {
  Settings s = GetSettings();
  s.flags_root = dir_ + "/missing";
  SetSettings(s);
  DebugCapture log;
  Run(rtShutdown);
  EXPECT_TRUE(log.Contains("Could not create flag file " + dir_ + "/missing/shutdown"));
  EXPECT_EQ(statements_, (std::vector<std::string>{"autosaveoff", "save"}));
  EXPECT_NE(ShuttingDown.load(), 0);
}

// A folder in place of the flag stands for a flags folder that cannot be
// written: every stop still ends, but not as a clean one, and its last line
// names the flag.
TEST_F(FlagTest, AStopWhoseFlagCannotBeWrittenEndsWithItsOwnStatus) {
  struct Case {
    const char* stop;
    std::vector<ActionFn> actions;  // as the LCD panel's menu runs them
    const char* blocked;            // the flag with a folder in its place; nullptr: none
    int status;
  };
  const Case cases[] = {
      {"Reboot", {rtReboot}, "reboot", kExitFlagNotWritten},
      {"Shutdown", {rtShutdown}, "shutdown", kExitFlagNotWritten},
      {"SetupModeMenuFlag", {rtSetSetupMenuFlag, rtReboot}, "setup_menu", kExitFlagNotWritten},
      {"SetupModeRebootFlag", {rtSetSetupMenuFlag, rtReboot}, "reboot", kExitFlagNotWritten},
      {"RebootWritten", {rtReboot}, nullptr, kExitStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    for (const char* f : {"reboot", "shutdown", "setup_menu"}) {
      unlink((dir_ + "/" + f).c_str());
      rmdir((dir_ + "/" + f).c_str());
    }
    if (c.blocked != nullptr) {
      ASSERT_EQ(mkdir((dir_ + "/" + c.blocked).c_str(), 0700), 0);
    }
    ResetDBSaveFailures();
    ForgetUnwrittenFlagFiles();
    ShuttingDown = 0;
    DebugCapture log;
    for (ActionFn action : c.actions) Run(action);
    EXPECT_NE(ShuttingDown.load(), 0);
    EXPECT_EQ(FinishStop(), c.status) << log.Text();
    if (c.blocked != nullptr) {
      EXPECT_EQ(LastLine(log), NotWrittenLine(c.blocked)) << log.Text();
      EXPECT_EQ(log.Count("could not be written"), 1) << log.Text();
    } else {
      EXPECT_FALSE(log.Contains("Could not create flag file")) << log.Text();
      EXPECT_FALSE(log.Contains("could not be written")) << log.Text();
    }
  }
}

// Both failures are named; the status says the changes are lost, which a
// restart cannot mend (the technician can ask for the reboot again).
TEST_F(FlagTest, LostChangesWinOverAnUnwrittenFlagAndBothAreNamed) {
  struct Case {
    const char* name;
    bool disk_refuses;
    bool flag_blocked;
    int status;
    std::vector<std::string> last;  // the stop's last lines
  };
  const std::string lost =
      "SaveDatabase: no save succeeded since the start: the changes since the start were not saved";
  const Case cases[] = {
      {"Clean", false, false, kExitStopped, {"SaveImageSector: successfully saved! database.img"}},
      {"ChangesLost", true, false, kExitChangesNotSaved, {lost}},
      {"FlagNotWritten", false, true, kExitFlagNotWritten, {NotWrittenLine("reboot")}},
      {"Both", true, true, kExitChangesNotSaved, {lost, NotWrittenLine("reboot")}},
  };
  // The stop's own save is a real one, in a folder of the test's.
  services_.save = [] { return SaveDatabase(1); };
  services_.autosave_off = [] { DBAutoSaveOff(); };
  SetQueryServices(&services_);
  testing_support::TempDir work;
  testing_support::ScopedWorkDir in_work(work.path(), 79);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rmdir((dir_ + "/reboot").c_str());
    unlink((dir_ + "/reboot").c_str());
    if (c.flag_blocked) {
      ASSERT_EQ(mkdir((dir_ + "/reboot").c_str(), 0700), 0);
    }
    SetDBImageSync(c.disk_refuses ? +[](int) { return -1; } : nullptr);
    unlink(work.File("database.img").c_str());
    DBAutoSave.store(1);
    ResetDBSaveFailures();
    ForgetUnwrittenFlagFiles();
    PostDBUpdate();  // a change to save
    DebugCapture log;
    Run(rtReboot);
    EXPECT_EQ(FinishStop(), c.status) << log.Text();
    std::string text = log.Text();
    std::vector<std::string> last;
    for (size_t n = c.last.size(); n > 0; --n) {
      text.pop_back();
      const size_t at = text.rfind('\n');
      last.insert(last.begin(), text.substr(at + 1));
      text.erase(at + 1);
    }
    EXPECT_EQ(last, c.last) << log.Text();
  }
}

// The panel's stop begins before its "autosaveoff": a change made after its
// save (by a thread still running) is saved at the end, as the technician's
// autosave, still on, asks; the stop's own switch does not count as theirs.
TEST_F(FlagTest, AChangeAfterThePanelStopsSaveIsSavedAtTheStop) {
  services_.save = [this] {
    statements_.push_back("save");
    return SaveDatabase(1);
  };
  services_.autosave_off = [this] {
    statements_.push_back("autosaveoff");
    DBAutoSaveOff();
  };
  SetQueryServices(&services_);
  testing_support::TempDir work;
  testing_support::ScopedWorkDir in_work(work.path(), 79);
  for (ActionFn stop : {rtReboot, rtShutdown}) {
    statements_.clear();
    ResetDBSaveFailures();
    DBAutoSave.store(1);
    Run(stop);
    ASSERT_EQ(statements_, (std::vector<std::string>{"autosaveoff", "save"}));
    PostDBUpdate();
    DebugCapture log;
    EXPECT_EQ(FinishStop(), kExitStopped) << log.Text();
    EXPECT_EQ(log.Count("SaveDatabaseImage"), 1) << log.Text();
    EXPECT_EQ(LastLine(log), "SaveImageSector: successfully saved! database.img") << log.Text();
  }
}

}  // namespace
