// An alarm reaches every screen in the TV's second: the monitor's call list,
// the app's first call and the LCD panel's call line are redrawn by events
// their machines queue when the server's once-a-second redraw event comes,
// and those run right after it, not at the server's next timer tick.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/screen_road.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::InsideTestNamespace;
using testing_support::TempDir;

// Until the monotonic clock the server's timers tick on is `ms`
// milliseconds into its second (the test runs in the server's namespace).
void SleepUntilIntoTickSecond(int ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  int64_t target = now - now % 1000000000 + static_cast<int64_t>(ms) * 1000000;
  if (target <= now) target += 1000000000;
  std::this_thread::sleep_for(std::chrono::nanoseconds(target - now));
}

TEST(ScreensInStepE2E, MonitorAppAndLCDShowAnAlarmWithTheTV) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  TempDir work;
  screen_road::ScreenRoad road(work.path());
  ASSERT_EQ(road.Start(), "");
  // Just after a tick: a redraw left for the next one would come most of a
  // second after the TV's board. Generous for a busy machine: in step, the
  // screens follow the TV within a few passes.
  constexpr double kInStepMs = 400;
  // Other threads' requests often wake the loop soon after a redraw anyway:
  // a redraw left behind shows on some alarms only, so there are five.
  for (int i = 0; i < 5; ++i) {
    SleepUntilIntoTickSecond(100);
    screen_road::Times t;
    ASSERT_EQ(road.Alarm(i, &t), "") << "alarm " << i;
    std::printf("alarm %d: event writer %.0f ms, TV %.0f ms, monitor %.0f ms, app %.0f ms, LCD %.0f ms\n", i, t.writer,
                t.tv, t.monitor, t.app, t.lcd);
    EXPECT_LT(t.monitor - t.tv, kInStepMs) << "alarm " << i << ": the monitor's list a redraw behind the TV";
    EXPECT_LT(t.app - t.tv, kInStepMs) << "alarm " << i << ": the app's line a redraw behind the TV";
    EXPECT_LT(t.lcd - t.tv, kInStepMs) << "alarm " << i << ": the LCD a redraw behind the TV";
  }
}

}  // namespace
