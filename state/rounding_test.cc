// Rounding: the choice among active schedules, the countdown and event of
// each minute tick and button press, the remembered parameters of
// transmitters and foreign devices, and the two settings checks.
#include "state/rounding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_time.h"
#include "state/actions.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/test_records.h"

namespace {

// Monday 14 December 2026, 10:00 (minute 600 of the day).
constexpr int64_t kMonday10 = 1797242400;
// All seven bits of the day mask, so the default schedule runs every day.
constexpr uint8_t kEveryDay = 0x7F;

const MachineDef kRoundingMachine = {nullptr, nullptr, 0, 2, 0, "rounding_test_machine"};
const DeviceDef kTransmitterDef = {"test_transmitter", nullptr, nullptr, nullptr, 84};
const DeviceDef kForeignDef = {"test_foreign", nullptr, nullptr, nullptr, 75};
const DeviceDef kMonitorDef = {"test_monitor", nullptr, nullptr, nullptr, 52};

class RoundingTest : public ::testing::Test {
 protected:
  // The clock is fixed so every schedule with the default 480 to 1200 window and day mask covers
  // now; MyModule matches the module MakeDevice gives each device.
  void SetUp() override {
    MyModule = 79;
    TIME_OFFSET = 0;
    clock_.Set(kMonday10, 1000);
    SetClockSource(&clock_);
    ResetEngine();
  }
  // Frees every device MakeDevice made, data block included, before resetting the engine and
  // dropping the fake clock.
  void TearDown() override {
    for (Device* d : made_) {
      std::free(d->data);
      delete d;
    }
    ResetEngine();
    SetClockSource(nullptr);
  }

  // Line and address decide which table index the actions find; InitializeDeviceData gives the
  // device the data block the rounding words live in.
  Device* MakeDevice(const DeviceDef* def, int line, int address) {
    auto* d = new Device{};
    d->definition = def;
    d->module = 79;
    d->line = static_cast<uint8_t>(line);
    d->address = static_cast<uint8_t>(address);
    InitializeDeviceData(d);
    made_.push_back(d);
    return d;
  }
  // Transmitter index 0 is line 1, address 0.
  Device* Transmitter(uint32_t assignments) {
    auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    t->Index = 0;
    // The four bytes of `assignments` become the record's map, so `1u << 4` pairs with schedule
    // index 4 and 0x2 with index 1.
    memcpy(t->Rounding, &assignments, 4);
    // A second call after ClearAll re-points the same line and address to a new map; its returned
    // device can go unused.
    return MakeDevice(&kTransmitterDef, 1, 0);
  }
  // Foreign index 0 is line 100, address 0.
  Device* Foreign(uint32_t assignments) {
    auto* f = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
    f->Index = 0;
    memcpy(f->Rounding, &assignments, 4);
    return MakeDevice(&kForeignDef, 100, 0);
  }
  // The reminder is narrowed to 8 bits, so values of 256 and above wrap; the defaults cover now on
  // every day.
  void Schedule(int index, int period, int reminder, int start = 480, int end = 1200, uint8_t days = kEveryDay) {
    auto* s = Add<dbrec::RoundingSchedules>(db_, dbtable::RoundingSchedules);
    s->Index = static_cast<uint8_t>(index);
    s->WeekDays[0] = days;
    s->StartTime = static_cast<uint16_t>(start);
    s->EndTime = static_cast<uint16_t>(end);
    s->Period = static_cast<uint16_t>(period);
    s->Reminder = static_cast<uint8_t>(reminder);
  }
  // Every event the actions queued, by code.
  std::vector<int> Queued() {
    std::vector<int> codes;
    EVTMSG e;
    while (PollLocalEvent(&e) == 0) codes.push_back(e.type);
    return codes;
  }
  static int32_t Word(const Device* d, int i) {
    int32_t v;
    memcpy(&v, static_cast<const char*>(d->data) + 4 * i, 4);
    return v;
  }

  FakeClockSource clock_;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  // Its countdown is where the value passed to rtTimer is checked.
  Machine machine_{nullptr, &kRoundingMachine, nullptr, nullptr, {}};
  std::vector<Device*> made_;
};

TEST_F(RoundingTest, ShortestPeriodWinsThenLongestReminder) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> schedules;  // index, period, reminder
    int period;
    int reminder;
  };
  // Each pair appears in both record orders, so the result may not depend on which schedule the
  // table lists first.
  const Case cases[] = {
      {"shorter period, with its own reminder", {{0, 60, 10}, {1, 30, 5}}, 30, 5},
      {"shorter period listed first", {{1, 30, 5}, {0, 60, 10}}, 30, 5},
      {"equal periods: longer reminder", {{0, 60, 5}, {1, 60, 10}}, 60, 10},
      {"equal periods, longer listed first", {{0, 60, 10}, {1, 60, 5}}, 60, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.ClearAll();
    for (const auto& s : c.schedules) Schedule(s[0], s[1], s[2]);
    // Bits 0 and 1: both schedules assigned.
    const uint8_t map[4] = {0x03, 0, 0, 0};
    int period = -1;
    int reminder = -1;
    ASSERT_EQ(FindActiveRoundingParameters(map, &period, &reminder), 0);
    EXPECT_EQ(period, c.period);
    EXPECT_EQ(reminder, c.reminder);
  }
}

TEST_F(RoundingTest, OnlyAssignedSchedulesCoveringNowApply) {
  Schedule(0, 20, 0, 480, 1200, 0x01);  // Sundays only
  Schedule(1, 25, 0, 0, 480);           // before 8:00
  Schedule(2, 30, 0);                   // not in the map
  Schedule(31, 45, 5);                  // bit 31: the last byte of the map
  // Only schedule 31 passes: 0 runs only on Sundays, 1 ends at minute 480 before now (600), and 2
  // is not in the map.
  const uint8_t map[4] = {0x03, 0, 0, 0x80};
  int period = -1;
  int reminder = -1;
  ASSERT_EQ(FindActiveRoundingParameters(map, &period, &reminder), 0);
  EXPECT_EQ(period, 45);
  EXPECT_EQ(reminder, 5);

  const uint8_t only_first[4] = {0x01, 0, 0, 0};
  period = reminder = -1;
  // Schedule 0 alone is assigned and it is a Sunday schedule, so nothing applies.
  EXPECT_EQ(FindActiveRoundingParameters(only_first, &period, &reminder), -1);
  EXPECT_EQ(period, -1);  // untouched without a schedule
}

TEST_F(RoundingTest, InvalidSchedulesAreSkippedWithTheirLogLines) {
  Schedule(0, 30, 40);  // reminder longer than the period
  Schedule(1, 0, 0);
  Schedule(2, 1441, 0);
  Schedule(32, 10, 0);
  // 1440 % 256 = 160 keeps the reminder within 8 bits and below the period.
  Schedule(3, 1440, 1440 % 256);  // the longest valid period
  DebugCapture log;
  // Every bit set, so only the validity checks decide.
  const uint8_t map[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  int period = -1;
  int reminder = -1;
  ASSERT_EQ(FindActiveRoundingParameters(map, &period, &reminder), 0);
  EXPECT_EQ(period, 1440);
  EXPECT_TRUE(log.Contains("FindActiveRoundingSchedule: schedule has invalid parameters period: 30 reminder: 40!\n"));
  EXPECT_TRUE(log.Contains("FindActiveRoundingSchedule: schedule has invalid parameters period: 0 reminder: 0!\n"));
  EXPECT_TRUE(log.Contains("FindActiveRoundingSchedule: schedule has invalid parameters period: 1441 reminder: 0!\n"));
  EXPECT_TRUE(log.Contains("FindActiveRoundingSchedule: schedule index 32 out of range!\n"));

  db_.ClearAll();
  Schedule(0, 30, 40);
  // With only an invalid schedule nothing is found.
  EXPECT_EQ(FindActiveRoundingParameters(map, &period, &reminder), -1);
}

TEST_F(RoundingTest, ResetStartsTheCountdownTowardsTheReminder) {
  struct Case {
    int reminder;
    int32_t timer;
    int event;
  };
  // 60 minutes is 3600 s; a 10-minute reminder takes 600 off for 3000 and kRoundingToReminder, a
  // zero one leaves 3600 with kRoundingNoReminder.
  const Case cases[] = {{10, 3000, kRoundingToReminder}, {0, 3600, kRoundingNoReminder}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reminder);
    db_.ClearAll();
    Schedule(4, 60, c.reminder);
    Device* d = Transmitter(1u << 4);
    // Reset ignores the countdown at entry, so this 17 never reaches the result.
    machine_.countdown = 17;
    DebugCapture log;
    rtUpdateRounding(d, &machine_, 1, 0, 0);
    EXPECT_EQ(machine_.countdown, c.timer);
    EXPECT_EQ(Queued(), std::vector<int>{c.event});
    EXPECT_EQ(Word(d, 0), c.reminder * 60);
    EXPECT_EQ(Word(d, 1), 3600);
    EXPECT_TRUE(log.Contains("UpdateRounding: reset, new params 3600 " + std::to_string(c.reminder * 60) + "\n"));
    EXPECT_TRUE(log.Contains("UpdateRounding: new timer before considering reminder 3600\n"));
  }
}

TEST_F(RoundingTest, ScheduleChangeCarriesTheCountdownOver) {
  // Counting towards the reminder of 60/10 with 1200 s left, the device
  // gets a 90/10 schedule: 1200 + 600 + 1800 = 3600, less the reminder.
  Schedule(0, 60, 10);
  Device* d = Transmitter(0x1);
  rtUpdateRounding(d, &machine_, 1, 0, 0);
  Queued();
  machine_.countdown = 1200;
  db_.ClearAll();
  Schedule(1, 90, 10);
  // Re-points the same transmitter to schedule 1 only.
  Transmitter(0x2);
  DebugCapture log;
  // Without reset the stored 3600/600 differ from 5400/600, so the change path carries the
  // countdown over.
  rtUpdateRounding(d, &machine_, 0, 0, 0);
  EXPECT_EQ(machine_.countdown, 3000);
  EXPECT_EQ(Queued(), std::vector<int>{kRoundingToReminder});
  EXPECT_TRUE(log.Contains("UpdateRounding: changed, old params 3600 600, new params 5400 600\n"));
  EXPECT_TRUE(log.Contains("UpdateRounding: new timer before considering reminder 3600\n"));
  EXPECT_EQ(Word(d, 0), 600);
  EXPECT_EQ(Word(d, 1), 5400);
}

TEST_F(RoundingTest, ChangeRulesByPeriodAndCarry) {
  // Old schedule 60/10 (3600/600), timer at entry 1200.
  struct Case {
    const char* name;
    int period;
    int reminder;
    intptr_t no_carry;
    int32_t timer;
    int event;
  };
  // Traces: no carry leaves 1200, plus the 1800 growth, less 600 gives 2400; same period carries
  // 1200 + 600 = 1800, less 300; 1800 is cut to the new 1200 period with no reminder; 1800 is cut
  // to 1500, less 300; 20/20 without carry keeps 1200, equal to the reminder, so
  // kRoundingInReminder.
  const Case cases[] = {
      {"period grew, no carry", 90, 10, 1, 1200 + 1800 - 600, kRoundingToReminder},
      {"same period, new reminder", 60, 5, 0, 1800 - 300, kRoundingToReminder},
      {"shrank below the countdown", 20, 0, 0, 1200, kRoundingNoReminder},
      {"shrank below the countdown, carried", 25, 5, 0, 1500 - 300, kRoundingToReminder},
      {"shrank: reminder window reached", 20, 20, 1, 1200, kRoundingInReminder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.ClearAll();
    Schedule(0, 60, 10);
    Device* d = Transmitter(0x1);
    // Reset first stores 3600/600 as the old parameters.
    rtUpdateRounding(d, &machine_, 1, 0, 0);
    Queued();
    db_.ClearAll();
    Schedule(0, c.period, c.reminder);
    Transmitter(0x1);
    machine_.countdown = 1200;
    rtUpdateRounding(d, &machine_, 0, c.no_carry, 0);
    EXPECT_EQ(machine_.countdown, c.timer);
    EXPECT_EQ(Queued(), std::vector<int>{c.event});
  }
}

TEST_F(RoundingTest, UnchangedParametersChangeNothing) {
  Schedule(0, 60, 10);
  Device* d = Transmitter(0x1);
  rtUpdateRounding(d, &machine_, 1, 0, 0);
  Queued();
  machine_.countdown = 1234;
  DebugCapture log;
  // Both calls stop at the equality check, before any log line, whatever the carry flag.
  rtUpdateRounding(d, &machine_, 0, 0, 0);
  rtUpdateRounding(d, &machine_, 0, 1, 0);
  EXPECT_EQ(machine_.countdown, 1234);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(log.Text(), "");
}

TEST_F(RoundingTest, NoScheduleTurnsRoundingOff) {
  Schedule(0, 60, 10, 0, 480);  // over before 10:00
  Device* d = Transmitter(0x1);
  memcpy(d->data, "\x58\x02\x00\x00\x10\x0e\x00\x00", 8);  // 600, 3600
  machine_.countdown = 500;
  DebugCapture log;
  rtUpdateRounding(d, &machine_, 0, 0, 0);
  // No schedule: the timer and both stored words drop to 0.
  EXPECT_EQ(machine_.countdown, 0);
  EXPECT_EQ(Queued(), std::vector<int>{kRoundingNotActive});
  EXPECT_EQ(Word(d, 0), 0);
  EXPECT_EQ(Word(d, 1), 0);
  EXPECT_TRUE(log.Contains("UpdateRounding: rounding no longer active\n"));

  // Idle ticks run with reset: the same event, without the line.
  log.Clear();
  rtUpdateRounding(d, &machine_, 1, 0, 0);
  EXPECT_EQ(Queued(), std::vector<int>{kRoundingNotActive});
  EXPECT_FALSE(log.Contains("no longer active"));
}

TEST_F(RoundingTest, MissingRecordKeepsTheDeviceAsItWas) {
  Device* t = MakeDevice(&kTransmitterDef, 1, 7);
  Device* f = MakeDevice(&kForeignDef, 100, 7);
  Schedule(0, 60, 10);
  machine_.countdown = 99;
  DebugCapture log;
  rtUpdateRounding(t, &machine_, 1, 0, 0);
  rtUpdateRounding(f, &machine_, 1, 0, 0);
  EXPECT_EQ(machine_.countdown, 99);
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(log.Contains("UpdateRounding: unable to load transmitter rounding assignments\n"));
  EXPECT_TRUE(log.Contains("UpdateRounding: unable to load foreign rounding assignments\n"));
}

TEST_F(RoundingTest, ForeignDeviceKeepsItsParametersInWordsTwoAndThree) {
  Schedule(0, 30, 5);
  Device* d = Foreign(0x1);
  rtUpdateRounding(d, &machine_, 1, 0, 0);
  // 30 minutes is 1800 s; less the 300 s reminder gives 1500.
  EXPECT_EQ(machine_.countdown, 1500);
  EXPECT_EQ(Queued(), std::vector<int>{kRoundingToReminder});
  EXPECT_EQ(Word(d, 0), 0);  // the overriding slots stay untouched
  EXPECT_EQ(Word(d, 1), 0);
  EXPECT_EQ(Word(d, 2), 300);
  EXPECT_EQ(Word(d, 3), 1800);
  // Reads the reminder back from word 2.
  rtSetActiveRoundingReminderTimer(d, &machine_, 0, 0, 0);
  EXPECT_EQ(machine_.countdown, 300);
}

TEST_F(RoundingTest, ReminderTimerComesFromTheDevicesOwnWord) {
  Schedule(0, 60, 10);
  Device* t = Transmitter(0x1);
  rtUpdateRounding(t, &machine_, 1, 0, 0);
  // Takes the 600 s stored by the reset above.
  rtSetActiveRoundingReminderTimer(t, &machine_, 0, 0, 0);
  EXPECT_EQ(machine_.countdown, 600);

  // Any other device stops the timer.
  Device* monitor = MakeDevice(&kMonitorDef, 0, 0);
  // The monitor has no rounding words, so GetRoundingWords fails and the timer is set to 0.
  rtSetActiveRoundingReminderTimer(monitor, &machine_, 0, 0, 0);
  EXPECT_EQ(machine_.countdown, 0);
}

TEST_F(RoundingTest, OtherDevicesHaveAnEmptyMapAndNoWords) {
  Schedule(0, 60, 10);
  Device* monitor = MakeDevice(&kMonitorDef, 0, 0);
  // Snapshot of the block, to show the action writes no word for this device.
  const std::vector<char> before(static_cast<char*>(monitor->data), static_cast<char*>(monitor->data) + 16);
  machine_.countdown = 40;
  // The empty map finds no schedule even though schedule 0 exists.
  rtUpdateRounding(monitor, &machine_, 1, 0, 0);
  EXPECT_EQ(machine_.countdown, 0);
  EXPECT_EQ(Queued(), std::vector<int>{kRoundingNotActive});
  EXPECT_EQ(std::vector<char>(static_cast<char*>(monitor->data), static_cast<char*>(monitor->data) + 16), before);
}

TEST_F(RoundingTest, SettingsChecksQueueOnlyWhenTheRecordSaysSo) {
  // Map 0 is enough: the settings checks read only the RoundingSettings record.
  Device* d = Transmitter(0);
  rtCheckRoundingEnabled(d, &machine_, 0, 0, 0);
  rtCheckRoundingResetButton(d, &machine_, 0, 0, 0);
  EXPECT_TRUE(Queued().empty());  // no RoundingSettings record

  auto* s = Add<dbrec::RoundingSettings>(db_, dbtable::RoundingSettings);
  rtCheckRoundingEnabled(d, &machine_, 0, 0, 0);
  rtCheckRoundingResetButton(d, &machine_, 0, 0, 0);
  EXPECT_TRUE(Queued().empty());  // both flags 0

  s->Enabled = 1;
  rtCheckRoundingEnabled(d, &machine_, 0, 0, 0);
  rtCheckRoundingResetButton(d, &machine_, 0, 0, 0);
  // Only Enabled is set, so the reset-button check queues nothing.
  EXPECT_EQ(Queued(), std::vector<int>{kRoundingEnabled});
  s->ResetButton = 1;
  rtCheckRoundingResetButton(d, &machine_, 0, 0, 0);
  EVTMSG e;
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, kRoundingResetButtonEnabled);
  EXPECT_EQ(e.dst_line, 1);  // to the device itself
  EXPECT_EQ(e.dst_address, 0);
  // 84 is the type field of kTransmitterDef, the device the event was queued for.
  EXPECT_EQ(e.dst_type, 84);
}

}  // namespace
