// The TV's call board through the real server on the demo care home: a TV
// client connects and gets its board, a pull-cord alarm appears on it with
// its tone, the reset clears it, and a reconnect redraws it.
#include <chrono>
#include <regex>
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
using testing_support::ReadFile;
using testing_support::SourcePath;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kEventPort = 50070;
const std::string kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kGreeting = "CLIENT TV 1 0 \"" + kGuid + "\" 1920 1080\n";
const std::string kBathroomCall =
    "B4 0 20 100 10 1819 210 \"Bathroom call\" \"C-RB102\" \"\" \"Rose Ward bathroom 102\" 16711680 10066329 "
    "16777215 16777215";

std::string ReceiverEvent(const std::string& name, long radio_id) {
  return "EVTMSG " + name + " " + std::to_string(radio_id) + " 0 0 0 79 0 0 0 2 79 255 255 255 0 \" \" \"\"\n";
}

// The demo's fault types play track 0; the test's copy gives them none, so
// the only tone is the call's.
std::string WithSilentFaultTypes(const std::string& table) {
  std::string out;
  bool fault_types = false;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(start, end - start);
    if (line.rfind("TABLE", 0) == 0) fault_types = line.rfind("TABLE FaultType", 0) == 0;
    if (fault_types && line.rfind("RECORD", 0) == 0) {
      // ... DutyAnnun Sticky Track Interval "LongName" ...: the track is the
      // second number before the first quote.
      std::smatch m;
      const size_t quote = line.find('"');
      std::string head = line.substr(0, quote + 1);
      if (std::regex_match(head, m, std::regex(R"(^(.* )\S+( \S+ ")$)"))) {
        line = m[1].str() + "255" + m[2].str() + line.substr(quote + 1);
      }
    }
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

class TvBoardE2E : public ::testing::Test {
 protected:
  void StartServer() {
    ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
    work_.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
    work_.Write("volatile.tbl", WithSilentFaultTypes(ReadFile(SourcePath("data/demo/volatile.tbl"))));
    ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, work_.path(), work_.File("server.log")));
    ASSERT_TRUE(server_.WaitForOutput("Initialization Complete.", seconds(60))) << Tail();
  }

  std::string Tail() {
    const std::string& o = server_.output();
    return o.substr(o.size() > 4000 ? o.size() - 4000 : 0);
  }

  void ConnectTV(LineClient* tv) {
    ASSERT_TRUE(tv->Connect(kEventPort, seconds(20))) << Tail();
    ASSERT_TRUE(tv->Send(kGreeting));
  }

  // One batch: its lines up to the empty line the event interface puts
  // after each. Every line must read as a screen line.
  bool ReadBatch(LineClient* tv, std::vector<std::string>* batch, milliseconds timeout = seconds(10)) {
    batch->clear();
    const auto until = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (!tv->ReadLine(&line, left)) return false;
      if (line.empty()) return true;
      std::string copy = line;
      ScreenLine parsed;
      EXPECT_EQ(ReadScreenLine(copy.data(), &parsed), ScreenLineRead::kApplied) << line;
      batch->push_back(line);
    }
    return false;
  }

  // Reads batches until one holds a line equal to `wanted`; the lines read
  // are appended to `seen`.
  bool WaitForScreenLine(LineClient* tv, const std::string& wanted, milliseconds timeout,
                         std::vector<std::string>* seen) {
    const auto until = Clock::now() + timeout;
    std::vector<std::string> batch;
    while (Clock::now() < until) {
      if (!ReadBatch(tv, &batch, std::chrono::duration_cast<milliseconds>(until - Clock::now()))) return false;
      seen->insert(seen->end(), batch.begin(), batch.end());
      for (const std::string& l : batch)
        if (l == wanted) return true;
    }
    return false;
  }

  void ExpectEmptyBoard(const std::vector<std::string>& b) {
    ASSERT_EQ(b.size(), 10u) << ::testing::PrintToString(b);
    EXPECT_EQ(b[0], "C 0");
    EXPECT_TRUE(std::regex_match(b[1], std::regex(R"(B 0 0 870 1020 1049 1079 "\d{1,2}:\d\d" 0 13421772 0)"))) << b[1];
    EXPECT_TRUE(b[2] == "R 0 2 1055 1020 1114 1079" ||
                b[2] == "B 0 2 1055 1020 1114 1079 \"\" 2 13421772 16777215")
        << b[2];
    for (int slot = 20; slot <= 24; ++slot) {
      const int y1 = 10 + (slot - 20) * 196;
      EXPECT_EQ(b[3 + slot - 20], "R 0 " + std::to_string(slot) + " 100 " + std::to_string(y1) + " 1819 " +
                                      std::to_string(y1 + 200));
    }
    EXPECT_EQ(b[8], "R 0 39 1560 990 1819 1049");
    EXPECT_EQ(b[9], "F");
  }

  TempDir work_;
  ChildProcess server_;
};

TEST_F(TvBoardE2E, BoardShowsThePullCordCallWithItsToneUntilTheResetAndRedrawsOnReconnect) {
  StartServer();
  LineClient tv;
  ConnectTV(&tv);
  std::vector<std::string> batch;
  ASSERT_TRUE(ReadBatch(&tv, &batch)) << Tail();
  ASSERT_NO_FATAL_FAILURE(ExpectEmptyBoard(batch));

  LineClient receiver;
  ASSERT_TRUE(receiver.Connect(kEventPort, seconds(20)));
  ASSERT_TRUE(receiver.Send("CLIENT INOVONICS\n"));
  const auto alarm_at = Clock::now();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));  // pull cord, Rose Ward bathroom 102

  std::vector<std::string> seen;
  ASSERT_TRUE(WaitForScreenLine(&tv, kBathroomCall, seconds(10), &seen)) << ::testing::PrintToString(seen) << Tail();
  const auto shown_after = Clock::now() - alarm_at;
  EXPECT_LE(shown_after, seconds(2)) << "board redrawn after "
                                     << std::chrono::duration_cast<milliseconds>(shown_after).count() << " ms";

  // The call's tone (track 0, 803 ms) comes back once a second, each on its own.
  std::vector<Clock::time_point> tones;
  const auto listen_until = Clock::now() + seconds(4);
  std::string line;
  while (Clock::now() < listen_until && tv.ReadLine(&line, seconds(2))) {
    if (line == "T 0 ") tones.push_back(Clock::now());
  }
  ASSERT_GE(tones.size(), 3u);
  for (size_t i = 1; i < tones.size(); ++i) {
    const auto gap = std::chrono::duration_cast<milliseconds>(tones[i] - tones[i - 1]).count();
    EXPECT_GT(gap, 500) << i;
    EXPECT_LT(gap, 1700) << i;
  }

  // The reset counts once the keep-out is over; the board empties and the
  // tone stops.
  std::this_thread::sleep_until(alarm_at + seconds(16));
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOff", 4200103)));
  seen.clear();
  ASSERT_TRUE(WaitForScreenLine(&tv, "R 0 20 100 10 1819 210", seconds(20), &seen)) << ::testing::PrintToString(seen);
  const auto quiet_until = Clock::now() + seconds(3);
  while (Clock::now() < quiet_until && tv.ReadLine(&line, milliseconds(500))) {
    EXPECT_NE(line.rfind("T ", 0), 0u) << "tone after the reset: " << line;
  }

  // The same TV on a new connection gets its whole board again.
  tv.Close();
  LineClient again;
  ConnectTV(&again);
  ASSERT_TRUE(ReadBatch(&again, &batch)) << Tail();
  ASSERT_NO_FATAL_FAILURE(ExpectEmptyBoard(batch));
}

}  // namespace
