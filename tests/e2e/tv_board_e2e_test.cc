// The TV's call board through the real server on the demo care home: a TV
// client connects and gets its board, a pull-cord alarm appears on it with
// its tone, the reset clears it, and a reconnect redraws it.
// GCC 12 with the sanitizers warns falsely inside <regex> (an uninitialized
// std::function in a moved NFA state); the warning is kept elsewhere.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"
#include "wire/screen_lines.h"

namespace {

using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::ReceiverEvent;
using testing_support::SmallSendBuffers;
using testing_support::SourcePath;
using testing_support::StuckClient;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kEventPort = 50070;
const std::string kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kGreeting = "CLIENT TV 1 0 \"" + kGuid + "\" 1920 1080\n";
const std::string kBathroomCall =
    "B4 0 20 100 10 1819 210 \"Bathroom call\" \"C-RB102\" \"\" \"Rose Ward bathroom 102\" 16711680 10066329 "
    "16777215 16777215";

std::string CallName(int i) {
  char name[16];
  snprintf(name, sizeof name, "S-%05d", i);
  return name;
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

class TvBoardE2E : public testing_support::ServerTest {
 protected:
  void StartServer(const std::string& tables = DemoFile("default.tbl")) {
    work_.Write("default.tbl", tables);
    work_.Write("volatile.tbl", WithSilentFaultTypes(DemoFile("volatile.tbl")));
    ServerTest::StartServer();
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
    EXPECT_TRUE(b[2] == "R 0 2 1055 1020 1114 1079" || b[2] == "B 0 2 1055 1020 1114 1079 \"\" 2 13421772 16777215")
        << b[2];
    for (int slot = 20; slot <= 24; ++slot) {
      const int y1 = 10 + (slot - 20) * 196;
      EXPECT_EQ(b[3 + slot - 20],
                "R 0 " + std::to_string(slot) + " 100 " + std::to_string(y1) + " 1819 " + std::to_string(y1 + 200));
    }
    EXPECT_EQ(b[8], "R 0 39 1560 990 1819 1049");
    EXPECT_EQ(b[9], "F");
  }
};

TEST_F(TvBoardE2E, BoardShowsThePullCordCallWithItsToneUntilTheResetAndRedrawsOnReconnect) {
  StartServer();
  LineClient tv;
  Identify(&tv, kGreeting);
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

  // The bathroom call's tone (track 4, 309 ms) comes back once a second, each on its own.
  std::vector<Clock::time_point> tones;
  const auto listen_until = Clock::now() + seconds(4);
  std::string line;
  while (Clock::now() < listen_until && tv.ReadLine(&line, seconds(2))) {
    if (line == "T 4 ") tones.push_back(Clock::now());
  }
  ASSERT_GE(tones.size(), 3u);
  // The first repeat waits for the next tick of the server's one-second
  // timers, so it may come early; from then on the tone keeps a second apart.
  for (size_t i = 2; i < tones.size(); ++i) {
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
  Identify(&again, kGreeting);
  ASSERT_TRUE(ReadBatch(&again, &batch)) << Tail();
  ASSERT_NO_FATAL_FAILURE(ExpectEmptyBoard(batch));
}

// Many TV displays on plain loopback sockets, read together with poll.
class TVWall {
 public:
  ~TVWall() {
    for (int fd : fds_) close(fd);
  }
  bool Connect(int count) {
    boards_.resize(count);
    pending_.resize(count);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEventPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      // The server may still be opening its port: retry for a while.
      int fd = -1;
      for (const auto until = Clock::now() + seconds(20); fd < 0 && Clock::now() < until;) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd);
          fd = -1;
          std::this_thread::sleep_for(milliseconds(100));
        }
      }
      if (fd < 0) return false;
      char guid[40];
      snprintf(guid, sizeof guid, "00000000-0000-4000-8000-%012d", i);
      const std::string greeting = "CLIENT TV 1 " + std::to_string(i) + " \"" + guid + "\" 1920 1080\n";
      if (write(fd, greeting.data(), greeting.size()) != static_cast<ssize_t>(greeting.size())) return false;
      fcntl(fd, F_SETFL, O_NONBLOCK);
      fds_.push_back(fd);
    }
    return true;
  }
  // Reads whatever arrives for `period`, applying whole batches.
  void Read(milliseconds period) {
    const auto until = Clock::now() + period;
    std::vector<pollfd> p(fds_.size());
    while (Clock::now() < until) {
      for (size_t i = 0; i < fds_.size(); ++i) p[i] = pollfd{fds_[i], POLLIN, 0};
      const int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
      if (poll(p.data(), p.size(), std::max(left, 1)) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        char buf[8192];
        const ssize_t n = read(fds_[i], buf, sizeof buf);
        if (n > 0) Take(static_cast<int>(i), std::string(buf, static_cast<size_t>(n)));
      }
    }
  }
  // The call slots' source texts of each board.
  const std::map<int, std::string>& Board(int tv) const { return boards_[tv].slots; }
  // When a whole batch last changed the board's call slots.
  Clock::time_point ChangedAt(int tv) const { return boards_[tv].changed_at; }
  int MostBoardsInOneSecond() const { return most_in_a_second_; }
  size_t LargestBatch() const { return largest_batch_; }
  std::vector<std::string> bad_lines;

 private:
  struct State {
    std::map<int, std::string> slots;
    std::string batch;
    std::map<int64_t, int> boards_by_second;
    std::map<int, std::string> slots_shown;  // at the end of the last batch
    Clock::time_point changed_at{};
  };
  void Take(int tv, const std::string& bytes) {
    std::string& buffered = pending_[tv];
    buffered += bytes;
    size_t nl;
    while ((nl = buffered.find('\n')) != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      State& s = boards_[tv];
      if (line.empty()) {  // the end of one batch
        largest_batch_ = std::max(largest_batch_, s.batch.size() + 1);
        s.batch.clear();
        if (s.slots != s.slots_shown) {
          s.slots_shown = s.slots;
          s.changed_at = Clock::now();
        }
        continue;
      }
      s.batch += line + "\n";
      ScreenLine l;
      std::string copy = line;
      if (ReadScreenLine(copy.data(), &l) != ScreenLineRead::kApplied) {
        bad_lines.push_back(line);
        continue;
      }
      if (l.kind == ScreenLineKind::kClear) s.slots.clear();
      if (l.kind == ScreenLineKind::kRemove) s.slots.erase(l.id);
      if (l.kind == ScreenLineKind::kButton4) s.slots[l.id] = l.text[1];
      if (l.kind == ScreenLineKind::kFlush) {
        const int64_t second = std::chrono::duration_cast<seconds>(Clock::now().time_since_epoch()).count();
        most_in_a_second_ = std::max(most_in_a_second_, ++s.boards_by_second[second]);
      }
    }
  }
  std::vector<int> fds_;
  std::vector<State> boards_;
  std::vector<std::string> pending_;
  int most_in_a_second_ = 0;
  size_t largest_batch_ = 0;
};

constexpr int kTVs = 255;
constexpr long kFirstRadioId = 5000000;

// The demo with TVs 1-254 beside TV 0, and `calls` acknowledged call buttons
// S-00000, S-00001, ... (radio ids from kFirstRadioId): the alarm starts a
// call, the acknowledgement ends it.
std::string WallTables(int calls) {
  std::string extra = "\nTABLE TV\n";
  for (int i = 1; i < kTVs; ++i)
    extra += "RECORD " + std::to_string(i) + " 1 0 \"TV" + std::to_string(i) + "\" [1-4] [1-255] 0\n";
  extra += "TABLE HardwareDefinition\nRECORD HWID_ZR235 83 1 2 0 1 0 0 1 1 0 0 0 0\nTABLE Transmitter\n";
  for (int i = 0; i < calls; ++i) {
    extra += "RECORD " + std::to_string(100 + i) + " 1 " + std::to_string(kFirstRadioId + i) + " \"" + CallName(i) +
             "\" HWID_ZR235 2 60 600 1 0 0 65535 65535 65535 65535 0 0 0 0 0 [1] [] [] [] 0 0 0\n";
  }
  return ReadFile(SourcePath("data/demo/default.tbl")) + extra;
}

TEST_F(TvBoardE2E, StormOfCallsOnTwoHundredFiftyFiveBoards) {
  constexpr int kCalls = 1000;
  ASSERT_NO_FATAL_FAILURE(StartServer(WallTables(kCalls)));

  TVWall wall;
  ASSERT_TRUE(wall.Connect(kTVs));
  wall.Read(seconds(3));
  for (int tv = 0; tv < kTVs; ++tv) ASSERT_TRUE(wall.Board(tv).empty()) << tv;

  LineClient receiver;
  ASSERT_TRUE(receiver.Connect(kEventPort, seconds(20)));
  ASSERT_TRUE(receiver.Send("CLIENT INOVONICS\n"));
  // 1,000 calls start over five seconds, then end over five more.
  for (const char* step : {"AlarmOn", "Acknowledge"}) {
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(receiver.Send(ReceiverEvent(step, kFirstRadioId + i)));
      if (i % 100 == 99) wall.Read(milliseconds(500));
    }
    wall.Read(seconds(3));
    for (int tv = 0; tv < kTVs; ++tv) {
      if (std::string(step) == "AlarmOn") {
        // Equal priorities: the earliest calls lead.
        const std::map<int, std::string> top = {
            {20, "S-00000"}, {21, "S-00001"}, {22, "S-00002"}, {23, "S-00003"}, {24, "S-00004"}};
        ASSERT_EQ(wall.Board(tv), top) << "TV " << tv;
      } else {
        ASSERT_TRUE(wall.Board(tv).empty()) << "TV " << tv;
      }
    }
  }
  EXPECT_TRUE(wall.bad_lines.empty()) << ::testing::PrintToString(wall.bad_lines);
  EXPECT_LE(wall.LargestBatch(), 498u) << "a batch and its NUL";
  // The throttled redraw comes once a second, at the turn of the server
  // second; the 15-second refresh may fall into the same second, and on a
  // loaded machine a late write to one of 255 boards may arrive in the same
  // second as the next one. Unthrottled, a board would follow every one of
  // 200 calls a second.
  std::printf("TV storm: at most %d boards in one second of arrival\n", wall.MostBoardsInOneSecond());
  EXPECT_LE(wall.MostBoardsInOneSecond(), 5);
  // Nothing on the way was dropped: no overlong line, no full queue, no
  // client-text message refused by the event interface.
  for (const char* drop : {"SendKV782Text: line of", "dropping messages", "bytes dropped"}) {
    EXPECT_EQ(server_.output().find(drop), std::string::npos) << drop;
  }
}

// One client that never reads and keeps earning answers (coming back each
// time the server closes it) among 255 TVs while calls start and end: every
// TV's board shows each change about as soon as the once-a-second redraw
// allows.
TEST_F(TvBoardE2E, OneStuckClientDelaysNoBoard) {
  constexpr int kCalls = 5;
  ASSERT_NO_FATAL_FAILURE(StartServer(WallTables(kCalls)));
  ASSERT_TRUE(SmallSendBuffers());
  TVWall wall;
  ASSERT_TRUE(wall.Connect(kTVs));
  wall.Read(seconds(3));
  for (int tv = 0; tv < kTVs; ++tv) ASSERT_TRUE(wall.Board(tv).empty()) << tv;

  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::thread stuck([&] {
    std::string batch;
    for (int i = 0; i < 50; ++i) batch += "CLIENT MONITORTHIN x\n";  // ERROR, no login needed
    while (!stop) {
      StuckClient c;
      if (!c.Connect(kEventPort)) break;
      while (!stop && !c.closed) {
        c.Provoke(batch);
        std::this_thread::sleep_for(milliseconds(2));
      }
      if (c.closed) ++closed;
    }
  });

  LineClient receiver;
  ASSERT_TRUE(receiver.Connect(kEventPort, seconds(20)));
  ASSERT_TRUE(receiver.Send("CLIENT INOVONICS\n"));
  // Calls 0-4 start one after another, then end from the last.
  std::vector<std::pair<const char*, int>> steps;
  for (int i = 0; i < kCalls; ++i) steps.push_back({"AlarmOn", i});
  for (int i = kCalls - 1; i >= 0; --i) steps.push_back({"Acknowledge", i});
  std::map<int, std::string> expected;
  std::vector<double> waits_ms;
  for (const auto& [step, call] : steps) {
    if (std::string(step) == "AlarmOn") {
      expected[20 + call] = CallName(call);
    } else {
      expected.erase(20 + call);
    }
    const auto sent = Clock::now();
    ASSERT_TRUE(receiver.Send(ReceiverEvent(step, kFirstRadioId + call)));
    std::vector<bool> shown(kTVs, false);
    int left = kTVs;
    for (const auto until = sent + seconds(20); left > 0 && Clock::now() < until;) {
      wall.Read(milliseconds(50));
      for (int tv = 0; tv < kTVs; ++tv) {
        if (shown[tv] || wall.ChangedAt(tv) <= sent || wall.Board(tv) != expected) continue;
        shown[tv] = true;
        --left;
        waits_ms.push_back(std::chrono::duration<double, std::milli>(wall.ChangedAt(tv) - sent).count());
      }
    }
    ASSERT_EQ(left, 0) << step << " " << call << ": boards not shown in 20 s";
  }
  stop = true;
  stuck.join();

  std::sort(waits_ms.begin(), waits_ms.end());
  const double median = waits_ms[waits_ms.size() / 2];
  const double worst = waits_ms.back();
  // The redraw comes with the next of the server's one-second ticks, so a
  // quiet machine shows every board within a little over a second; a stuck
  // client that held the interface would add its second of retries.
  std::printf(
      "TV wall with a stuck client: %zu boards, wait median %.0f ms, worst %.0f ms (each waits for the next "
      "one-second redraw); stuck client closed %d times\n",
      waits_ms.size(), median, worst, closed.load());
  EXPECT_LT(worst, 4000.0);
  // The stuck client was indeed closed for not reading, more than once.
  EXPECT_GE(closed.load(), 2);
  EXPECT_TRUE(wall.bad_lines.empty()) << ::testing::PrintToString(wall.bad_lines);
}

}  // namespace
