// 255 standard monitors on their Call list, running their real machines
// through 1,000 calls started and ended in ten seconds: each answers its
// polls, none is dropped by supervision, every line reads, each list shows
// the top five calls mid-storm and none at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "screens/screens_test_support.h"
#include "state/assignment.h"
#include "state/sm_tables.h"

namespace {

using screens_test::ScreensTest;
using SteadyClock = std::chrono::steady_clock;

constexpr int kMonitors = 255;
constexpr int kCall = 10;
constexpr int kCalls = 1000;
constexpr int kSeconds = 10;
constexpr int kPassesPerSecond = 10;
constexpr int kFirstSlot = 3;  // client slot of monitor i is kFirstSlot + i

class MonitorStormTest : public ScreensTest {
 protected:
  // Resets assignment state, clears the annunciation dispatch and zeroes both throttle fields
  // before registering call type kCall, the only type the storm raises.
  void SetUp() override {
    ScreensTest::SetUp();
    ResetAssignmentState();
    SetAnnunciationDispatch(nullptr);
    UpdateThrottledTimestamp = 0;
    UpdateThrottledDiffered = 0;
    AddCallType(kCall, 50, 0, 255, 0, "Nurse call", "Nurse", 3);
  }
  void TearDown() override {
    ResetEngine();
    ScreensTest::TearDown();
  }
  // Builds an event for device type 53, the type every monitor is instantiated from, addressed to
  // monitor index on kMonitorPort.
  static EVTMSG To(int index, int code, int a1 = 0, int a2 = 0, int a3 = 0) {
    return screens_test::EventTo(53, kMonitorPort, index, code, a1, a2, a3);
  }
  // The next second: device timers, then the annunciation pass when asked.
  void NextSecond(bool annunciate) {
    clock_.Advance(1);
    CurrentTime = sm_time();
    ServiceTimers();
    if (annunciate) UpdateAnnunciationNow();
    RunQueuedEvents();
  }
  // Applies every batch to the lists, answers each poll, counts drops.
  void Drain(std::vector<std::map<int, std::string>>* lists) {
    std::vector<int> polled;
    for (const QueuedMessage& m : DrainQueue(kQueueEvtif)) {
      // The destination tags carry the client slot; for example tags 1 and 1 give slot 257, which
      // is monitor 254.
      const int monitor = m.header.dst_tag1 * 256 + m.header.dst_tag2 - kFirstSlot;
      ASSERT_TRUE(monitor >= 0 && monitor < kMonitors);
      // A client-off message counts as a supervision drop rather than failing at once, so the
      // final check can report the total.
      if (m.header.msgtype == MSG_CLIENT_OFF) {
        ++dropped_;
        continue;
      }
      ASSERT_EQ(m.header.msgtype, MSG_CLIENT_TEXT);
      ASSERT_LE(m.body.size(), 498u);
      // The body's final byte is excluded before the text is split into lines.
      std::string text(m.body.begin(), m.body.end() - 1);
      for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // When no newline remains, find returns npos, substr takes the rest, and start jumps to
        // the end to stop the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        if (line == "P") {
          // Polls are collected and answered only after every queued message is applied.
          polled.push_back(monitor);
          continue;
        }
        ScreenLine l;
        ASSERT_EQ(ReadScreenLine(line.data(), &l), ScreenLineRead::kApplied) << line;
        auto& list = (*lists)[monitor];
        if (l.kind == ScreenLineKind::kClear) list.clear();
        if (l.kind == ScreenLineKind::kRemove) list.erase(l.id);
        // Only button-4 lines with ids 20 to 24 are kept, one per slot, which is why a list holds
        // at most five entries.
        if (l.kind == ScreenLineKind::kButton4 && l.id >= 20 && l.id <= 24) list[l.id] = l.text[1];
      }
    }
    // Each poll is answered once with event 1202, and the queue is run so the answer takes effect
    // before the next pass.
    for (int monitor : polled) {  // the display's "A"
      EVTMSG a = To(monitor, 1202);
      DispatchEvent(&a, nullptr);
    }
    RunQueuedEvents();
  }
  int dropped_ = 0;
};

TEST_F(MonitorStormTest, EveryCallListFollowsAThousandCallsAndNoMonitorIsDropped) {
  const DeviceDef* def = GetDeviceDefByType(53);
  ASSERT_NE(def, nullptr);
  for (int i = 0; i < kMonitors; ++i) {
    auto* rec = Add<dbrec::Monitor>(db_, dbtable::Monitor);
    rec->Index = static_cast<uint8_t>(i);
    // Each monitor gets zone bit 1 and the kCall filter bit.
    SetBit(rec->Zones, 1, 256);
    SetBit(rec->CallFilter, kCall, 256);
    ASSERT_NE(InstantiateDevice(def, 79, 79, kMonitorPort, i, kMonitorPort, i, 0), nullptr);
  }
  RunQueuedEvents();
  ServiceTimers();  // takes the first second
  for (int i = 0; i < kMonitors; ++i) {
    EVTMSG up = To(i, kClientUp, kFirstSlot + i, 1920, 1080);
    DispatchEvent(&up, nullptr);
  }
  RunQueuedEvents();
  std::vector<std::map<int, std::string>> lists(kMonitors);
  ASSERT_NO_FATAL_FAILURE(Drain(&lists));

  // A fixed seed makes priorities and call lengths repeat on every run.
  std::mt19937 random(19);
  std::vector<std::pair<ANNUNEVT*, int>> active;
  std::vector<double> refresh_ms;  // the first pass of each second: the 2121 redraw
  int started = 0;
  const int passes = kSeconds * kPassesPerSecond;
  // Passes 0 through 100 inclusive: 101 passes, with the clock advanced on 11 of them.
  for (int pass = 0; pass <= passes; ++pass) {
    if (pass % kPassesPerSecond == 0) {
      clock_.Advance(1);
      CurrentTime = sm_time();
      ServiceTimers();
    }
    // Starts calls at 12.5 per pass: pass 0 starts calls 0 to 12, and the last call starts on pass
    // 79, within eight seconds.
    for (; started < kCalls && started * 8 * kPassesPerSecond < (pass + 1) * kCalls; ++started) {
      // Call 7 gives "1007", then "007", so the name is "S007".
      const std::string name = "S" + std::to_string(1000 + started).substr(1);
      ANNUNEVT* r = AddRecord(false, kCall, static_cast<int>(random() % 200), {1}, name.c_str());
      // Each call ends 10 to 19 passes after it starts, capped at pass 99, so every call ends
      // before the last pass.
      active.emplace_back(
          r, std::min(pass + kPassesPerSecond + static_cast<int>(random() % kPassesPerSecond), passes - 1));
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
    const auto t0 = SteadyClock::now();
    UpdateAnnunciationNow();
    RunQueuedEvents();
    // Only the first pass of each second is timed, giving 11 samples.
    if (pass % kPassesPerSecond == 0)
      refresh_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    ASSERT_NO_FATAL_FAILURE(Drain(&lists));
    // Pass 82 comes after every call has started and before any started on pass 79 can end. An
    // extra second with annunciation lets every list settle before it is compared with the top
    // five.
    if (pass == 8 * kPassesPerSecond + 2) {
      NextSecond(true);
      ASSERT_NO_FATAL_FAILURE(Drain(&lists));
      const std::map<int, std::string> top = screens_test::TopFiveCallSources();
      ASSERT_EQ(top.size(), 5u);
      for (int i = 0; i < kMonitors; ++i) ASSERT_EQ(lists[i], top) << "monitor " << i;
    }
  }
  EXPECT_EQ(started, kCalls);
  EXPECT_EQ(CallList, nullptr);
  // One more annunciated second delivers the final removals, so each list must be empty.
  NextSecond(true);
  ASSERT_NO_FATAL_FAILURE(Drain(&lists));
  for (int i = 0; i < kMonitors; ++i) EXPECT_TRUE(lists[i].empty()) << "monitor " << i;
  // Past the 25-second answer time-out: still connected while answering.
  for (int s = 0; s < 30; ++s) {
    // No annunciation here; Drain still answers every poll each second, so no monitor may be
    // dropped.
    NextSecond(false);
    ASSERT_NO_FATAL_FAILURE(Drain(&lists));
  }
  EXPECT_EQ(dropped_, 0) << "monitors that answered every poll were dropped";
  std::sort(refresh_ms.begin(), refresh_ms.end());
  std::printf("Monitor storm: %d monitors, %d calls; 2121 pass median %.3f ms, p99 %.3f ms\n", kMonitors, kCalls,
              refresh_ms[refresh_ms.size() / 2], refresh_ms[refresh_ms.size() * 99 / 100]);
}

}  // namespace
