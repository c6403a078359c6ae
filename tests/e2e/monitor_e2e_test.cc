// The demo's standard monitor through the real server, as a scripted
// display client: it opens on the Call list, a pull-cord alarm appears there
// as a call button with its tone, and the reset clears it.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/screen_lines.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
using testing_support::ProgramPath;
using testing_support::ReceiverEvent;
using testing_support::ReadFile;
using testing_support::SourcePath;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kEventPort = 50070;
const std::string kGuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kGreeting = "CLIENT MONITORTHIN 3 1 \"" + kGuid + "\" 1920 1080\n";

class MonitorE2E : public ::testing::Test {
 protected:
  void StartServer() {
    ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
    work_.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
    work_.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
    ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, work_.path(), work_.File("server.log")));
    ASSERT_TRUE(server_.WaitForOutput("Initialization Complete.", seconds(60))) << Tail();
  }
  std::string Tail() {
    const std::string& o = server_.output();
    return o.substr(o.size() > 4000 ? o.size() - 4000 : 0);
  }
  // Reads lines until one starts with `prefix`; every screen line read must
  // parse. The lines read are appended to `seen`.
  bool WaitFor(LineClient* c, const std::string& prefix, milliseconds timeout, std::vector<std::string>* seen,
               std::string* found = nullptr) {
    const auto until = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (!c->ReadLine(&line, left)) return false;
      if (line.empty()) continue;
      if (line != "P") {
        std::string copy = line;
        ScreenLine parsed;
        EXPECT_EQ(ReadScreenLine(copy.data(), &parsed), ScreenLineRead::kApplied) << line;
      }
      seen->push_back(line);
      if (line.rfind(prefix, 0) == 0) {
        if (found != nullptr) *found = line;
        return true;
      }
    }
    return false;
  }

  TempDir work_;
  ChildProcess server_;
};

TEST_F(MonitorE2E, StandardMonitorShowsThePullCordOnItsCallListUntilTheReset) {
  StartServer();
  LineClient monitor;
  ASSERT_TRUE(monitor.Connect(kEventPort, seconds(20))) << Tail();
  ASSERT_TRUE(monitor.Send(kGreeting));
  std::vector<std::string> seen;
  // The Call list: cleared, the frame's Calls button, the list flushed.
  ASSERT_TRUE(WaitFor(&monitor, "B 1 4 ", seconds(10), &seen)) << ::testing::PrintToString(seen) << Tail();
  ASSERT_TRUE(WaitFor(&monitor, "F", seconds(5), &seen)) << ::testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "C 1"), seen.end()) << ::testing::PrintToString(seen);

  LineClient receiver;
  ASSERT_TRUE(receiver.Connect(kEventPort, seconds(20)));
  ASSERT_TRUE(receiver.Send("CLIENT INOVONICS\n"));
  const auto alarm_at = Clock::now();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));  // pull cord, Rose Ward bathroom 102
  seen.clear();
  std::string button;
  ASSERT_TRUE(WaitFor(&monitor, "B4 1 20 ", seconds(10), &seen, &button)) << ::testing::PrintToString(seen) << Tail();
  EXPECT_LE(Clock::now() - alarm_at, seconds(2));
  EXPECT_NE(button.find("\"C-RB102\""), std::string::npos) << button;
  ASSERT_TRUE(WaitFor(&monitor, "T ", seconds(5), &seen)) << "the call's tone";

  std::this_thread::sleep_until(alarm_at + seconds(16));  // past the reset keep-out
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOff", 4200103)));
  seen.clear();
  ASSERT_TRUE(WaitFor(&monitor, "R 1 20 ", seconds(20), &seen)) << ::testing::PrintToString(seen);
}

}  // namespace
