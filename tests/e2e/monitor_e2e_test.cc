// The demo's standard monitor through the real server, as a scripted
// display client: it opens on the Call list, a pull-cord alarm appears there
// as a call button with its tone, and the reset clears it; its keypads
// (dial, password, clock) and the access rights that an Access record added
// and deleted over the configuration console gives its settings screen.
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
constexpr uint16_t kConfigPort = 50060;
const std::string kPrompt = "config> ";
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

  // Connects as the demo's standard monitor and waits for its Call list.
  void ConnectMonitor(LineClient* monitor) {
    ASSERT_TRUE(monitor->Connect(kEventPort, seconds(20))) << Tail();
    ASSERT_TRUE(monitor->Send(kGreeting));
    std::vector<std::string> seen;
    ASSERT_TRUE(WaitFor(monitor, "B 1 4 ", seconds(10), &seen)) << ::testing::PrintToString(seen) << Tail();
    ASSERT_TRUE(WaitFor(monitor, "F", seconds(5), &seen)) << ::testing::PrintToString(seen);
  }
  // Sends `lines` (each a display line without its line end) and waits for
  // a line that starts with `prefix` and holds `text`; true when one came.
  bool SendAndWait(LineClient* c, const std::vector<std::string>& lines, const std::string& prefix,
                   const std::string& text, std::vector<std::string>* seen, milliseconds timeout = seconds(10)) {
    for (const std::string& l : lines) {
      if (!c->Send(l + "\n")) return false;
    }
    const auto until = Clock::now() + timeout;
    std::string found;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (!WaitFor(c, prefix, left, seen, &found)) return false;
      if (found.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Reads what arrives for `quiet`; the lines read go to `seen`.
  void Drain(LineClient* c, milliseconds quiet, std::vector<std::string>* seen) {
    WaitFor(c, "\x01", quiet, seen);
  }
  // One configuration statement; its answer up to the prompt.
  std::string Configure(const std::string& statement) {
    testing_support::ConsoleClient console;
    if (!console.Connect(kConfigPort, seconds(20))) return "no console";
    console.ReadUntilEnd(kPrompt);
    if (!console.Send(statement + "\n")) return "not sent";
    return console.ReadUntilEnd("\n" + kPrompt);
  }
  std::string PlaySounds() { return Configure("select playsounds from monitor where index = 1"); }
  static bool Has(const std::vector<std::string>& seen, const std::string& text) {
    for (const std::string& l : seen)
      if (l.find(text) != std::string::npos) return true;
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

// The keypads of the standard monitor: a key on the Call list opens the dial
// keypad with its character; a name that no controller knows fails after
// the lookup's time-out; the password keypad hides what is typed and
// refuses a password that no Access record has.
TEST_F(MonitorE2E, KeypadsDialHidePasswordsAndRefuseAnUnknownOne) {
  StartServer();
  LineClient monitor;
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor(&monitor));
  std::vector<std::string> seen;
  // Key '7' (code 55) on the Call list: the dial keypad shows it typed.
  ASSERT_TRUE(SendAndWait(&monitor, {"D 55"}, "B", "\"'7'\"", &seen)) << ::testing::PrintToString(seen);
  // "8" and "Q" typed by touch, then Enter: the demo's controllers are not
  // on line, so the lookup gets no match and gives up.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 7", "B 10"}, "B", "\"'78Q'\"", &seen)) << ::testing::PrintToString(seen);
  const auto entered = Clock::now();
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Station not found, or multiple matches.\"", &seen))
      << ::testing::PrintToString(seen) << Tail();
  EXPECT_LE(Clock::now() - entered, seconds(5));
  EXPECT_TRUE(Has(seen, "\"'78Q'\"")) << "the lookup screen names what was dialled: " << ::testing::PrintToString(seen);
  // Cancel: back on the Call list.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 39"}, "B", "\"Calls\"", &seen)) << ::testing::PrintToString(seen);

  // No Access record: the lock is drawn; it opens the password keypad,
  // which shows a star per character.
  ASSERT_TRUE(Has(seen, "B 1 8 ") || WaitFor(&monitor, "B 1 8 ", seconds(5), &seen))
      << "the access lock: " << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 8", "B 0", "B 1", "B 2"}, "B", "\"Password: ***\"", &seen))
      << ::testing::PrintToString(seen);
  EXPECT_FALSE(Has(seen, "123")) << "the typed password is never shown";
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Invalid Access Password.\"", &seen))
      << ::testing::PrintToString(seen);
  // The clock needs a right nobody has: the press on it changes nothing.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 39"}, "B", "\"Calls\"", &seen)) << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  seen.clear();
  ASSERT_TRUE(monitor.Send("B 0\n"));
  Drain(&monitor, seconds(2), &seen);
  EXPECT_FALSE(Has(seen, "C 1")) << ::testing::PrintToString(seen);
}

// Rights come from Access records: with only a keyed record, the settings
// screen asks for the password and its tone button does nothing; after the
// password the button is drawn and flips the monitor's tones; with the
// record deleted the drawn button does nothing again. The password also
// opens the clock, whose keypad starts with the century.
TEST_F(MonitorE2E, AnAccessRecordGivesTheSettingsScreenItsRightsOnlyWhileItExists) {
  StartServer();
  ASSERT_EQ(Configure("insert into Access * values \"4711\" 1 1 1 1 1 1 1 1 1").rfind("OK", 0), 0u) << Tail();
  ASSERT_EQ(PlaySounds(), "1 \n" + kPrompt);
  LineClient monitor;
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor(&monitor));
  std::vector<std::string> seen;
  // Settings without the password.
  ASSERT_TRUE(SendAndWait(&monitor, {"B 3"}, "B", "\"Access Password Required\"", &seen))
      << ::testing::PrintToString(seen) << Tail();
  Drain(&monitor, milliseconds(500), &seen);
  EXPECT_FALSE(Has(seen, "\"Play Tones\"")) << ::testing::PrintToString(seen);
  seen.clear();
  ASSERT_TRUE(monitor.Send("B 47\n"));
  Drain(&monitor, seconds(1), &seen);
  EXPECT_EQ(PlaySounds(), "1 \n" + kPrompt) << "refused without the right";

  // The password: "4711" on the keypad (slots 3, 6, 0, 0).
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 8", "B 3", "B 6", "B 0", "B 0"}, "B", "\"Password: ****\"", &seen))
      << ::testing::PrintToString(seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Calls\"", &seen)) << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 3"}, "B", "\"Play Tones\"", &seen)) << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  ASSERT_TRUE(monitor.Send("B 47\n"));
  const auto until = Clock::now() + seconds(10);
  while (PlaySounds() != "0 \n" + kPrompt && Clock::now() < until) Drain(&monitor, milliseconds(100), &seen);
  EXPECT_EQ(PlaySounds(), "0 \n" + kPrompt) << "the press flipped the tones";

  // The clock: its keypad starts with "20".
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 0"}, "B", "\"Set Time\"", &seen)) << ::testing::PrintToString(seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 36"}, "B", "\"Set Time: 20yy-mm-dd hh:mm\"", &seen))
      << ::testing::PrintToString(seen);
  // "2", "6", then a month tens of 2, which no month has.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 1", "B 5", "B 1"}, "B", "\"Set Time: 2026-mm-dd hh:mm\"", &seen))
      << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(500), &seen);
  EXPECT_FALSE(Has(seen, "2026-2")) << ::testing::PrintToString(seen);

  // Back to the settings; the record deleted, the drawn button does nothing.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 39", "B 3"}, "B", "\"Play Tones\"", &seen))
      << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  ASSERT_EQ(Configure("delete from Access where password = \"4711\"").rfind("OK", 0), 0u);
  seen.clear();
  ASSERT_TRUE(monitor.Send("B 47\n"));
  Drain(&monitor, seconds(1), &seen);
  EXPECT_EQ(PlaySounds(), "0 \n" + kPrompt) << "refused once the record is gone";
  EXPECT_NE(server_.output().find("refused event 1255"), std::string::npos) << Tail();
}

}  // namespace
