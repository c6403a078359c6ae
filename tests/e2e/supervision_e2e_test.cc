// Supervision of the controller's programs through the real server on the
// demo care home: stand-ins play the event writer, the RF pager's program,
// the fan script and the push relay (tests/harness/standin_main.cc), started
// by the server itself under screen; faults are read as the auto tester.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kStandins = "/usr/local/kv742/standin/";

bool Install(const std::string& from, const std::string& to) {
  const std::string folder = to.substr(0, to.rfind('/'));
  std::string out;
  if (RunProgram({"/bin/mkdir", "-p", folder}, &out) != 0) return false;
  return RunProgram({"/bin/cp", from, to}, &out) == 0 && chmod(to.c_str(), 0755) == 0;
}

// Lines of a stand-in's record file ("<name>.starts" or "<name>.lines").
std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(kStandins + file));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return done();
}

// Whether process `pid` runs (a zombie has ended).
bool Running(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A fault as the auto tester is told it: start or end, and its type.
struct FaultLine {
  bool start;
  int type;
  Clock::time_point at;
};

class SupervisionE2E : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    ASSERT_TRUE(Install(ProgramPath("ward_standin"), "/usr/local/bin/python"));
    ASSERT_TRUE(Install(ProgramPath("ward_standin"), "/usr/local/kv742/bin/pushrelay"));
    std::string out;
    ASSERT_EQ(RunProgram({"/bin/rm", "-rf", kStandins}, &out), 0);  // an earlier test's records
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", kStandins}, &out), 0);
  }
  void Play(const std::string& program, const std::string& script) {
    work_.Write("play", script);
    Copy(program);
  }
  void Copy(const std::string& program) {
    std::string out;
    ASSERT_EQ(RunProgram({"/bin/cp", work_.File("play"), kStandins + program}, &out), 0);
  }

  void StartServer(const std::string& extra = "") {
    work_.Write("default.tbl", DemoFile("default.tbl") + extra);
    ASSERT_NO_FATAL_FAILURE(ServerTest::StartServer());
    ASSERT_NO_FATAL_FAILURE(Identify(&tester_, "CLIENT AUTOTESTER\n"));
  }

  // Reads the auto tester's lines for up to `timeout`, keeping the faults.
  void ReadFaults(milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < end) {
      if (!tester_.ReadLine(&line, milliseconds(200))) continue;
      if (line.rfind("NETEVTMSG ", 0) != 0) continue;
      bool start = false;
      int type = -1;
      if (ParseFaultLine(line, &start, &type)) faults_.push_back({start, type, Clock::now()});
      all_ += line + "\n";
    }
  }
  bool Has(bool start, int type) const {
    for (const FaultLine& f : faults_)
      if (f.start == start && f.type == type) return true;
    return false;
  }
  // Seconds from the server's launch, or from when it was up.
  double SecondsToFault(bool start, int type, bool from_up = false) const {
    for (const FaultLine& f : faults_)
      if (f.start == start && f.type == type)
        return std::chrono::duration<double>(f.at - (from_up ? up_ : launched_)).count();
    return -1;
  }

  LineClient tester_;
  std::vector<FaultLine> faults_;
  std::string all_;
};

TEST_F(SupervisionE2E, DemoWithoutTheControllerProgramsShowsItsProgramFaults) {
  StartServer();
  ReadFaults(seconds(25));
  EXPECT_TRUE(Has(true, 66)) << all_;
  EXPECT_TRUE(Has(true, 31)) << all_;
  EXPECT_TRUE(Has(true, 32)) << all_;
  EXPECT_TRUE(Has(true, 76)) << all_;
  EXPECT_TRUE(Has(true, 53)) << all_;  // the API program never connects
  // Seconds from the server's start (init included: generous upper bounds).
  EXPECT_LT(SecondsToFault(true, 66), 10.0);
  EXPECT_GT(SecondsToFault(true, 31), 14.0);
  EXPECT_GT(SecondsToFault(true, 32), 14.0);
  EXPECT_GT(SecondsToFault(true, 76), 19.0);
  const std::vector<std::string> relay = Lines("pushrelay.starts");
  ASSERT_FALSE(relay.empty());  // at 5 s, again 5 s after its fault
  EXPECT_NE(relay[0].find(" pushrelay"), std::string::npos) << relay[0];
  for (const FaultLine& f : faults_) {
    if (f.start) {
      // 75: no LCD panel connected; 53: the demo's API interface program is
      // missing; 30: the demo's supervised monitors have no display. None is
      // a fault of this test's making.
      EXPECT_TRUE(f.type == 66 || f.type == 31 || f.type == 32 || f.type == 76 || f.type == 75 || f.type == 53 ||
                  f.type == 30)
          << f.type;
    }
  }
  // Started under screen, found through the fixed folders.
  const std::vector<std::string> starts = Lines("EventWriter.pyc.starts");
  ASSERT_FALSE(starts.empty()) << server_.output();
  EXPECT_NE(starts[0].find(" python /usr/local/kv742/py/EventWriter.pyc"), std::string::npos) << starts[0];
  // Programs the demo does not want are never started.
  for (const char* program : {"inovonics.pyc", "echostream.pyc", "centralmonitoring.pyc", "phone.pyc", "emailer.pyc",
                              "reportingemailer.pyc", "hvmg.pyc", "pellora_api.pyc", "hx243.pyc"}) {
    EXPECT_TRUE(Lines(std::string(program) + ".starts").empty()) << program;
  }
}

// An API program that outlived a server restart identifies at once, within
// the supervision's first 5 s: it counts as up, so no second copy is started
// and its fault (53) is never raised.
TEST_F(SupervisionE2E, ApiProgramUpAtTheStartIsNeitherStartedAgainNorFaulted) {
  StartServer();
  LineClient api;
  Identify(&api, "CLIENT API\n");
  printf("API program up %.1f s after the server's launch\n",
         std::chrono::duration<double>(Clock::now() - launched_).count());
  ReadFaults(seconds(25));
  EXPECT_FALSE(Has(true, 53)) << all_;
  EXPECT_TRUE(Lines("apiserver.pyc.starts").empty()) << server_.output();
  // Still supervised: its loss raises the fault.
  api.Close();
  ReadFaults(seconds(5));
  EXPECT_TRUE(Has(true, 53)) << all_;
}

TEST_F(SupervisionE2E, PagerProgramThatNeverConnectsIsRetriedOnceThenOnlyOnRepair) {
  StartServer();
  auto starts = [] { return Lines("pager.pyc.starts").size(); };
  ASSERT_TRUE(WaitUntil([&] { return starts() == 1; }, seconds(5))) << server_.output();
  ReadFaults(seconds(16));
  ASSERT_TRUE(Has(true, 32)) << all_;
  EXPECT_GT(SecondsToFault(true, 32), 14.0);
  ASSERT_TRUE(WaitUntil([&] { return starts() == 2; }, seconds(10)));
  ReadFaults(seconds(10));
  EXPECT_EQ(starts(), 2u);  // no more on its own
  // A client's repair request reaches every faulted program's machine.
  ASSERT_TRUE(tester_.Send("EVTMSG RepairRequest 0 0 0 0 79 0 0 0 2 79 100 255 255 0 \" \" \"\"\n"));
  EXPECT_TRUE(WaitUntil([&] { return starts() == 3; }, seconds(5))) << server_.output();
}

TEST_F(SupervisionE2E, EventWriterIsRestartedFiveSecondsAfterItDies) {
  Play("EventWriter.pyc", "connect EVENTWRITER\n");
  StartServer();
  ASSERT_TRUE(WaitUntil([] { return ReadFile(kStandins + "EventWriter.pyc.lines").size() > 0; }, seconds(20)))
      << server_.output();
  ReadFaults(seconds(16));  // past the 15 s it has to connect
  EXPECT_FALSE(Has(true, 31)) << all_;
  std::vector<std::string> starts = Lines("EventWriter.pyc.starts");
  ASSERT_EQ(starts.size(), 1u);
  std::remove((kStandins + "EventWriter.pyc.lines").c_str());

  const pid_t writer = static_cast<pid_t>(std::stol(starts.back()));
  const auto killed = Clock::now();
  const int killed_rc = kill(writer, SIGKILL);
  const int kill_error = errno;
  ASSERT_EQ(killed_rc, 0) << "the writer had ended on its own: " << std::strerror(kill_error) << "\n"
                          << server_.output();
  ReadFaults(seconds(3));
  ASSERT_TRUE(Has(true, 31)) << all_;
  EXPECT_LT(std::chrono::duration<double>(faults_.back().at - killed).count(), 2.5);
  const std::size_t before = starts.size();
  ASSERT_TRUE(WaitUntil([&] { return Lines("EventWriter.pyc.starts").size() == before + 1; }, seconds(15)));
  const double restart = std::chrono::duration<double>(Clock::now() - killed).count();
  // The closed connection starts the fault at once and its 5-s timer counts
  // whole server seconds (4 to 5 s); then the launch under screen, which a
  // busy machine may slow by a second or so.
  EXPECT_GE(restart, 4.0);
  EXPECT_LT(restart, 6.5);
  // The new copy is told the writer came back, and the fault ends.
  EXPECT_TRUE(WaitUntil(
      [] { return ReadFile(kStandins + "EventWriter.pyc.lines").find("Event Writer Restarted") != std::string::npos; },
      seconds(20)))
      << ReadFile(kStandins + "EventWriter.pyc.lines");
  ReadFaults(seconds(2 * testing_support::kSlowBuild));
  EXPECT_TRUE(Has(false, 31)) << all_;
}

TEST_F(SupervisionE2E, FanFaultFollowsTheFanScript) {
  Play("fan_rpm.pyc", "print 2400\n");
  StartServer();
  ReadFaults(seconds(8));
  ASSERT_TRUE(Has(true, 66)) << all_;
  // The first check, on the machine's 5-s timer (4 to 5 whole server seconds
  // from its start): the margin covers the script's run and the way to the
  // tester on a busy machine, and stays short of the next check 5 s later.
  // (The server's own start, slower in the sanitizer build, is not counted.)
  EXPECT_GT(SecondsToFault(true, 66), 4.0);
  EXPECT_LT(SecondsToFault(true, 66, true), 7.5);
  Play("fan_rpm.pyc", "print 3000\n");  // read every 15 s while the fault lasts
  ReadFaults(seconds(17));
  EXPECT_TRUE(Has(false, 66)) << all_;
  EXPECT_FALSE(Has(true, 67)) << all_;
}

// Stopped while a fan reading waits for a hung script, the server waits for
// the reading: the script is stopped at the reading's deadline, and none
// runs on after the server.
TEST_F(SupervisionE2E, AStopWaitsForAHungFanScriptAndLeavesItNotRunning) {
  Play("fan_rpm.pyc", "hang\n");
  StartServer();
  ASSERT_TRUE(WaitUntil([] { return !Lines("fan_rpm.pyc.starts").empty(); }, seconds(20))) << Tail();
  const auto reading = Clock::now();
  const pid_t script = static_cast<pid_t>(std::stol(Lines("fan_rpm.pyc.starts")[0]));
  ASSERT_TRUE(Running(script));
  server_.Kill(SIGTERM);
  ASSERT_EQ(server_.Wait(seconds(20)), 0) << server_.output();
  const double waited = std::chrono::duration<double>(Clock::now() - reading).count();
  const bool left_running = Running(script);
  if (left_running) kill(script, SIGKILL);
  EXPECT_FALSE(left_running) << "the fan script runs on after the server";
  // The reading's deadline is 3 s from the script's launch, a moment before
  // its start line was seen.
  EXPECT_GE(waited, 2.0) << "the server did not wait for the fan reading";
  EXPECT_NE(server_.output().find("wardserver: stopped\n"), std::string::npos) << Tail();
}

}  // namespace
