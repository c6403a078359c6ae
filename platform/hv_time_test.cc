#include "platform/hv_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/clock_source.h"
#include "platform/settings.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::TempDir;

// Sunday 2024-01-07 00:00:00 UTC.
constexpr time_t kSunday = 1704585600;

class ServerClock : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetSettings();
    Settings s = saved_;
    s.data_root = dir_.path();
    SetSettings(s);
    clock_.Set(kSunday, 500);
    SetClockSource(&clock_);
    TIME_OFFSET.store(0);
  }
  void TearDown() override {
    SetClockSource(nullptr);
    SetSettings(saved_);
    TIME_OFFSET.store(0);
  }
  TempDir dir_;
  FakeClockSource clock_;
  Settings saved_;
};

TEST_F(ServerClock, SavedOffsetPutsClockAheadAndSetTimeWritesNewOffset) {
  dir_.Write("timediff", "3600\n");
  ASSERT_EQ(load_timediff(), 0);
  EXPECT_EQ(TIME_OFFSET.load(), 3600);
  EXPECT_EQ(sm_chiptime(), kSunday);
  EXPECT_EQ(sm_time(), kSunday + 3600);

  EXPECT_EQ(sm_settime(sm_chiptime() + 7200), 0);
  EXPECT_EQ(TIME_OFFSET.load(), 7200);
  EXPECT_EQ(sm_time(), kSunday + 7200);
  EXPECT_EQ(dir_.Read("timediff"), "7200\n");
  // The system clock is not touched: the fake still reads the same.
  EXPECT_EQ(sm_chiptime(), kSunday);
}

TEST_F(ServerClock, OffsetRoundTripsThroughTheFile) {
  for (int32_t offset : {0, 1, -1, -18000, 3600, 50400, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(offset);
    TIME_OFFSET.store(offset);
    ASSERT_EQ(save_timediff(), 0);
    TIME_OFFSET.store(12345);
    ASSERT_EQ(load_timediff(), 0);
    EXPECT_EQ(TIME_OFFSET.load(), offset);
  }
}

TEST_F(ServerClock, LoadFailsOnMissingOrNonNumericFileAndKeepsOffset) {
  TIME_OFFSET.store(42);
  EXPECT_EQ(load_timediff(), -1);  // no file yet
  for (const char* content : {"", "abc\n", "\n\n", "x3600\n"}) {
    SCOPED_TRACE(content);
    dir_.Write("timediff", content);
    EXPECT_EQ(load_timediff(), -1);
    EXPECT_EQ(TIME_OFFSET.load(), 42);
  }
  dir_.Write("timediff", "  -300 trailing\n");
  EXPECT_EQ(load_timediff(), 0);
  EXPECT_EQ(TIME_OFFSET.load(), -300);
}

TEST_F(ServerClock, SaveReplacesTheFileInOneStepAndLeavesNoTemporary) {
  dir_.Write("timediff", "111\n");
  // A second name for the old file: an in-place rewrite would change it too,
  // a rename-replace leaves it holding the old offset.
  ASSERT_EQ(link(dir_.File("timediff").c_str(), dir_.File("old").c_str()), 0);
  TIME_OFFSET.store(-7200);
  ASSERT_EQ(save_timediff(), 0);
  EXPECT_EQ(dir_.Read("timediff"), "-7200\n");
  EXPECT_EQ(dir_.Read("old"), "111\n");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_TRUE(e.path().filename() == "timediff" || e.path().filename() == "old") << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST_F(ServerClock, SaveIntoMissingDirectoryFailsButSetTimeStillSetsClock) {
  Settings s = GetSettings();
  s.data_root = dir_.File("absent");
  SetSettings(s);
  EXPECT_EQ(save_timediff(), -1);
  EXPECT_EQ(sm_settime(kSunday + 60), -1);
  EXPECT_EQ(sm_time(), kSunday + 60);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("absent")));
}

TEST_F(ServerClock, SetTimeFarFromSystemClockSaturatesTheOffset) {
  clock_.Set(0, 0);
  sm_settime(static_cast<time_t>(INT64_C(1) << 40));
  EXPECT_EQ(TIME_OFFSET.load(), INT32_MAX);
  sm_settime(-(static_cast<time_t>(INT64_C(1) << 40)));
  EXPECT_EQ(TIME_OFFSET.load(), INT32_MIN);
}

TEST_F(ServerClock, RawTimeIgnoresTheOffset) {
  sm_settime(kSunday + 100000);
  EXPECT_EQ(sm_raw_time(), 500);
  clock_.Advance(3);
  EXPECT_EQ(sm_raw_time(), 503);
}

TEST_F(ServerClock, WeekdayAndMinuteComeFromServerClockAsUtc) {
  struct Case {
    time_t system;
    int32_t offset;
    int weekday;
    int minute;
  } cases[] = {
      {kSunday, 0, 0, 0},
      {kSunday + 86399, 0, 0, 1439},
      {kSunday + 86400, 0, 1, 0},
      {kSunday + 6 * 86400 + 13 * 3600 + 37 * 60 + 59, 0, 6, 13 * 60 + 37},
      // Offset moves the clock across midnight into Monday 01:00.
      {kSunday + 86400 - 1800, 5400, 1, 60},
      // Negative offset moves Sunday 00:30 back to Saturday 23:30.
      {kSunday + 1800, -3600, 6, 23 * 60 + 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    clock_.Set(c.system, 0);
    TIME_OFFSET.store(c.offset);
    int weekday = -1, minute = -1;
    ASSERT_EQ(GetDayOfWeekAndMinuteOfDay(&weekday, &minute), 0);
    EXPECT_EQ(weekday, c.weekday);
    EXPECT_EQ(minute, c.minute);
  }
}

TEST_F(ServerClock, WeekdayFailsWhenTimeCannotBeBrokenDown) {
  clock_.Set(INT64_MAX - 10, 0);
  int weekday = -1, minute = -1;
  EXPECT_EQ(GetDayOfWeekAndMinuteOfDay(&weekday, &minute), -1);
}

// Minutes a task acting once per minute examines after ticks and steps of
// the clock: last examined 1000.
TEST(ServerMinutes, MinutesToExamineAfterTicksAndSteps) {
  struct Case {
    const char* what;
    int64_t last, current;
    bool any;
    int64_t first;
  } cases[] = {
      {"never looked", kMinuteNone, 1000, true, 1000},
      {"same minute again", 1000, 1000, false, 0},
      {"the next minute", 1000, 1001, true, 1001},
      {"forward over 59 minutes", 1000, 1060, true, 1001},
      {"forward over more than a day: a day back", 1000, 1000 + 3000, true, 1000 + 3000 - 1439},
      {"back a minute", 1000, 999, false, 0},
      {"back just under a day", 1000, 1000 - 1439, false, 0},
      {"back a day: afresh", 1000, 1000 - 1440, true, 1000 - 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t first = -7;
    EXPECT_EQ(MinutesToExamine(c.last, c.current, &first), c.any);
    EXPECT_EQ(first, c.any ? c.first : -7);
  }
  EXPECT_EQ(ServerMinuteOf(kSunday + 59), kSunday / 60);
  EXPECT_EQ(ServerMinuteOf(-1), -1);
}

// A stretch of server time and whether the step watch holds it stepped over.
struct SteppedOverCase {
  const char* what;
  int64_t from, to;
  bool stepped;
};

// A step of the server clock is told from the clock merely read late by the
// raw clock beside it; only server time surely stepped over counts.
TEST_F(ServerClock, StepWatchKeepsTheServerTimeAStepForwardWentOver) {
  ClockStepWatch watch;
  const time_t t0 = kSunday + 10 * 3600;  // 10:00:00
  clock_.Set(t0, 500);
  watch.Look();
  clock_.Advance(1);
  watch.Look();
  // Forward an hour within the next second.
  sm_settime(sm_time() + 3600);
  clock_.Advance(1);
  watch.Look();
  // The clock read 10:00:01 before, 11:00:02 after: stepped over for sure
  // are the seconds after 10:00:03 up to 11:00:00.
  const SteppedOverCase cases[] = {
      {"10:30 to 10:40", t0 + 1800, t0 + 2400, true},
      {"10:00:04 to 11:00:00", t0 + 4, t0 + 3600, true},
      {"from 10:00:03, maybe passed", t0 + 3, t0 + 60, false},
      {"to 11:00:01, maybe passed", t0 + 3000, t0 + 3601, false},
      {"before the step", t0 - 600, t0 - 60, false},
  };
  for (const SteppedOverCase& c : cases) EXPECT_EQ(watch.SteppedOver(c.from, c.to), c.stepped) << c.what;

  // Looks late (the clocks ran an hour between them): no step.
  clock_.Advance(3600);
  watch.Look();
  EXPECT_FALSE(watch.SteppedOver(t0 + 3600 + 600, t0 + 3600 + 1200));
  EXPECT_TRUE(watch.SteppedOver(t0 + 1800, t0 + 2400));
  // Back before the stretch: that time comes again, so it is real after all.
  sm_settime(t0);
  clock_.Advance(1);
  watch.Look();
  EXPECT_FALSE(watch.SteppedOver(t0 + 1800, t0 + 2400));
}

// Two steps forward a second apart (a time service setting the clock twice):
// the second step's stretch does not push out the first one's.
TEST_F(ServerClock, StepWatchKeepsTheFirstOfTwoStepsASecondApart) {
  ClockStepWatch watch;
  const time_t t0 = kSunday + 10 * 3600;  // 10:00:00
  clock_.Set(t0, 500);
  watch.Look();
  for (int step = 0; step < 2; ++step) {
    // Forward an hour within the next second.
    sm_settime(sm_time() + 3600);
    clock_.Advance(1);
    watch.Look();
  }
  // The looks read 10:00:00, 11:00:01 and 12:00:02: stepped over are the
  // seconds after 10:00:02 up to 10:59:59 and after 11:00:03 up to 12:00:00.
  const SteppedOverCase cases[] = {
      {"10:30 to 10:40, in the first step", t0 + 1800, t0 + 2400, true},
      {"10:00:03 to 10:59:59, all of the first step", t0 + 3, t0 + 3599, true},
      {"11:30 to 11:40, in the second step", t0 + 5400, t0 + 6000, true},
      {"10:50 to 11:10, over the second that passed between", t0 + 3000, t0 + 4200, false},
  };
  for (const SteppedOverCase& c : cases) EXPECT_EQ(watch.SteppedOver(c.from, c.to), c.stepped) << c.what;
}

constexpr uint8_t Bit(int d) { return static_cast<uint8_t>(1u << d); }
constexpr int At(int hour, int min) { return hour * 60 + min; }

TEST(TimeInShift, ShiftsAcrossMidnightAndWithinTheDay) {
  enum { Sun, Mon, Tue, Wed, Thu, Fri, Sat };
  struct Case {
    int weekday;
    int minute;
    uint8_t days;
    uint16_t start, end;
    int expect;
  } cases[] = {
      // Night shift 22:00-07:00 on Monday only.
      {Mon, At(23, 0), Bit(Mon), 1320, 420, 1},
      {Tue, At(6, 59), Bit(Mon), 1320, 420, 1},
      {Tue, At(7, 0), Bit(Mon), 1320, 420, 0},
      {Mon, At(6, 0), Bit(Mon), 1320, 420, 0},
      {Mon, At(22, 0), Bit(Mon), 1320, 420, 1},
      {Mon, At(21, 59), Bit(Mon), 1320, 420, 0},
      {Tue, At(23, 0), Bit(Mon), 1320, 420, 0},
      // Equal start and end: Monday 08:00 to Tuesday 07:59.
      {Mon, At(8, 0), Bit(Mon), 480, 480, 1},
      {Mon, At(7, 59), Bit(Mon), 480, 480, 0},
      {Mon, At(23, 59), Bit(Mon), 480, 480, 1},
      {Tue, At(7, 59), Bit(Mon), 480, 480, 1},
      {Tue, At(8, 0), Bit(Mon), 480, 480, 0},
      // Sunday morning belongs to Saturday's overnight shift.
      {Sun, 10, Bit(Sat), 1320, 420, 1},
      {Sun, 10, Bit(Sun), 1320, 420, 0},
      {Sat, At(23, 0), Bit(Sat), 1320, 420, 1},
      // Same-day shift 08:00-16:00: start inclusive, end exclusive.
      {Wed, At(8, 0), Bit(Wed), 480, 960, 1},
      {Wed, At(15, 59), Bit(Wed), 480, 960, 1},
      {Wed, At(16, 0), Bit(Wed), 480, 960, 0},
      {Wed, At(7, 59), Bit(Wed), 480, 960, 0},
      {Thu, At(9, 0), Bit(Wed), 480, 960, 0},
      {Fri, At(9, 0), 0x7f, 480, 960, 1},
      {Fri, At(9, 0), 0, 480, 960, 0},
      // Whole day from midnight: start = end = 0.
      {Thu, 0, Bit(Thu), 0, 0, 1},
      {Thu, 1439, Bit(Thu), 0, 0, 1},
      {Fri, 0, Bit(Thu), 0, 0, 0},
      // A weekday outside 0-6 is in no shift.
      {7, At(9, 0), 0xff, 480, 960, 0},
      {-1, At(9, 0), 0xff, 480, 960, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "day " << c.weekday << " minute " << c.minute << " start " << c.start
                                      << " end " << c.end);
    EXPECT_EQ(TimeInShift(c.weekday, c.minute, c.days, c.start, c.end), c.expect);
  }
}

TEST(Sleep, SleepsAtLeastTheTimeAsked) {
  auto t0 = std::chrono::steady_clock::now();
  sm_usleep(20000);
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_GE(t1 - t0, std::chrono::microseconds(20000));
  sm_sleep(0);
}

}  // namespace
