// 255 TVs running their real machines through a storm of calls: every batch
// stays within its bound and whole lines, each TV's last board shows the
// top five calls and then none, and the throttled refresh draws each board
// at most once a second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "screens/annunciation.h"
#include "screens/screens_test_support.h"
#include "state/assignment.h"
#include "state/sm_tables.h"

namespace {

using screens_test::ScreensTest;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTVs = 255;
constexpr int kCall = 10;  // the call type
constexpr int kCalls = 1000;
constexpr int kSeconds = 10;
constexpr int kPassesPerSecond = 10;
constexpr int kFirstSlot = 3;  // client slot of TV i is kFirstSlot + i

class TvStormTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    ResetAssignmentState();
    SetAnnunciationDispatch(nullptr);
    UpdateThrottledTimestamp = 0;
    UpdateThrottledDiffered = 0;
    AddCallType(kCall, 50, 0, 2, 0, "Nurse call", "Nurse", 3);
  }
  void TearDown() override {
    ResetEngine();
    ScreensTest::TearDown();
  }

  // What one TV's client would show: the text of each call slot.
  struct Board {
    std::map<int, std::string> slots;
    int flushes_this_second = 0;
  };

  // Reads every batch sent, applies it to the boards and checks its form.
  void Drain(std::vector<Board>* boards) {
    for (const QueuedMessage& m : DrainQueue(kQueueEvtif)) {
      ASSERT_EQ(m.header.msgtype, MSG_CLIENT_TEXT);
      ASSERT_LE(m.body.size(), 498u);
      ASSERT_FALSE(m.body.empty());
      ASSERT_EQ(m.body.back(), 0);
      const int slot = m.header.dst_tag1 * 256 + m.header.dst_tag2;
      const int tv = slot - kFirstSlot;
      ASSERT_TRUE(tv >= 0 && tv < kTVs) << slot;
      std::string text(m.body.begin(), m.body.end() - 1);
      ASSERT_EQ(text.back(), '\n') << "a batch ends with a whole line";
      ++batches_;
      size_t start = 0;
      while (start < text.size()) {
        const size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ScreenLine l;
        ASSERT_EQ(ReadScreenLine(line.data(), &l), ScreenLineRead::kApplied) << line;
        Board& b = (*boards)[tv];
        switch (l.kind) {
          case ScreenLineKind::kClear:
            b.slots.clear();
            break;
          case ScreenLineKind::kRemove:
            b.slots.erase(l.id);
            break;
          case ScreenLineKind::kButton4:
            b.slots[l.id] = l.text[1];
            break;
          case ScreenLineKind::kFlush:
            ++b.flushes_this_second;
            break;
          default:
            break;
        }
      }
    }
  }

  size_t batches_ = 0;
};

TEST_F(TvStormTest, EveryBoardFollowsAThousandCallsOnceASecond) {
  const DeviceDef* tv_def = GetDeviceDefByType(117);
  ASSERT_NE(tv_def, nullptr);
  for (int i = 0; i < kTVs; ++i) {
    ASSERT_NE(InstantiateDevice(tv_def, 79, 79, kTVPort, i, kTVPort, i, 0), nullptr);
  }
  std::vector<Board> boards(kTVs);
  for (int i = 0; i < kTVs; ++i) {
    EVTMSG up{};
    up.type = kClientUp;
    up.data1 = kFirstSlot + i;
    up.data2 = 1920;
    up.data3 = 1080;
    up.side = 2;
    up.dst_module = 79;
    up.dst_type = 117;
    up.dst_line = kTVPort;
    up.dst_address = static_cast<uint8_t>(i);
    DispatchEvent(&up, nullptr);
  }
  RunQueuedEvents();
  ASSERT_NO_FATAL_FAILURE(Drain(&boards));
  for (int i = 0; i < kTVs; ++i) ASSERT_EQ(boards[i].flushes_this_second, 1) << "TV " << i << " got its board";

  // Calls start in the first eight seconds and each lasts one to two
  // seconds; every one has ended by the last second.
  std::mt19937 random(17);
  std::vector<std::pair<ANNUNEVT*, int>> active;  // record, pass it ends in
  std::vector<double> pass_ms;                    // passes inside a second: tones only
  std::vector<double> board_pass_ms;              // the first pass of each second redraws every board
  int started = 0;
  const int passes = kSeconds * kPassesPerSecond;
  const int start_passes = 8 * kPassesPerSecond;
  for (int pass = 0; pass <= passes; ++pass) {
    if (pass % kPassesPerSecond == 0) {
      clock_.Advance(1);
      for (Board& b : boards) b.flushes_this_second = 0;
    }
    for (; started < kCalls && started * start_passes < (pass + 1) * kCalls; ++started) {
      const std::string name = "S" + std::to_string(1000 + started).substr(1);
      ANNUNEVT* r = AddRecord(false, kCall, static_cast<int>(random() % 200), {}, name.c_str());
      const int ends = pass + kPassesPerSecond + static_cast<int>(random() % kPassesPerSecond);
      active.emplace_back(r, std::min(ends, passes - 1));
    }
    for (auto it = active.begin(); it != active.end();) {
      if (it->second <= pass) {
        screens_test::EndCallRecord(it->first);
        it = active.erase(it);
      } else {
        ++it;
      }
    }
    UpdateAnnun = 1;
    CurrentTime = sm_time();
    const auto t0 = SteadyClock::now();
    UpdateAnnunciationNow();
    RunQueuedEvents();
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    (pass % kPassesPerSecond == 0 ? board_pass_ms : pass_ms).push_back(ms);
    ASSERT_NO_FATAL_FAILURE(Drain(&boards));
    for (int i = 0; i < kTVs; ++i) {
      ASSERT_LE(boards[i].flushes_this_second, 1) << "TV " << i << " drawn twice in one second, pass " << pass;
    }
    if (pass == start_passes + 2) {
      // Mid-storm: a throttled board may lag a second behind; let it catch up.
      clock_.Advance(1);
      for (Board& b : boards) b.flushes_this_second = 0;
      UpdateAnnunciationNow();
      RunQueuedEvents();
      ASSERT_NO_FATAL_FAILURE(Drain(&boards));
      const std::map<int, std::string> top = screens_test::TopFiveCallSources();
      ASSERT_EQ(top.size(), 5u) << "enough calls are active to fill the board";
      for (int i = 0; i < kTVs; ++i) ASSERT_EQ(boards[i].slots, top) << "TV " << i;
    }
  }
  EXPECT_EQ(started, kCalls);
  EXPECT_TRUE(active.empty());
  EXPECT_EQ(CallList, nullptr);
  // The last change reaches every board within the next second.
  clock_.Advance(1);
  UpdateAnnunciationNow();
  RunQueuedEvents();
  ASSERT_NO_FATAL_FAILURE(Drain(&boards));
  for (int i = 0; i < kTVs; ++i) EXPECT_TRUE(boards[i].slots.empty()) << "TV " << i;

  for (std::vector<double>* v : {&pass_ms, &board_pass_ms}) std::sort(v->begin(), v->end());
  std::printf(
      "TV storm: %d TVs, %d calls, %zu batches; board pass median %.3f ms, p99 %.3f ms; tone-only pass median %.3f "
      "ms, p99 %.3f ms\n",
      kTVs, kCalls, batches_, board_pass_ms[board_pass_ms.size() / 2], board_pass_ms[board_pass_ms.size() * 99 / 100],
      pass_ms[pass_ms.size() / 2], pass_ms[pass_ms.size() * 99 / 100]);
}

}  // namespace
