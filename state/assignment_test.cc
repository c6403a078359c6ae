// The assignment and escalation pass against a small database on a fake
// clock: shifts across midnight and whole-day shifts, escalation by age and
// the walk that stops at the first change, filters, targets and owners of
// assignments, the apps of staff and groups, the redraw events and their
// once-a-second throttle, and the time of a full installation's rebuild.
#include "state/assignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "platform/bitmap.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_time.h"
#include "state/simu.h"
#include "state/test_records.h"
#include "wire/addressing.h"

namespace {

// Drives the assignment pass against a DBContext made current by the fixture, a FakeClockSource,
// and this module's number fixed at 5. Each test adds shift, filter, assignment, app-owner, group
// and pager records to the database and call or fault records to the lists, then runs
// UpdateAssignmentAnnunciations, forcing UpdateAnnun when a map rebuild is wanted, and reads back
// app_map bits, escalation bits or the globals. The redraw tests call UpdateAnnunciationNow with
// Record installed as the dispatch and read the captured codes. SetUp resets the pass, so each
// test's first call loads settings and rebuilds the app tables.
constexpr int64_t kMondayMidnight = 1797206400;  // Monday 14 December 2026, 00:00 UTC
constexpr int64_t kDay = 86400;
constexpr int kMyModule = 5;

// Filled by Record, the dispatch installed in SetUp, in the order UpdateAnnunciationNow sends;
// SetUp clears both.
std::vector<int> g_dispatched;  // codes of the events the pass sent
std::vector<EVTMSG> g_events;

void Record(EVTMSG* event) {
  g_dispatched.push_back(event->type);
  g_events.push_back(*event);
}

// Day 0 is Monday: At(1, 5, 59) is the base plus 86400 + 18000 + 3540 seconds, Tuesday 05:59.
int64_t At(int day, int hour, int minute, int second = 0) {
  return kMondayMidnight + day * kDay + hour * 3600 + minute * 60 + second;
}

class AssignmentTest : public ::testing::Test {
 protected:
  // The clock is installed before ResetAssignmentState, so the first pass sees Monday 12:00; the
  // dispatch is set after the reset, which leaves the hook alone.
  void SetUp() override {
    saved_module_ = MyModule.load();
    MyModule = kMyModule;
    TIME_OFFSET = 0;
    clock_.Set(At(0, 12, 0), 1000);
    SetClockSource(&clock_);
    ResetAssignmentState();
    SetAnnunciationDispatch(Record);
    g_dispatched.clear();
    g_events.clear();
  }
  void TearDown() override {
    // The lists are freed before the reset so no record outlives its test, and the hook goes back
    // to nullptr for code run later.
    FreeList(&CallList);
    FreeList(&FaultList);
    SetAnnunciationDispatch(nullptr);
    ResetAssignmentState();
    SetClockSource(nullptr);
    MyModule = saved_module_;
  }

  static void FreeList(LCell** list) {
    while (*list != nullptr) free(LRemove(list, *list));
  }

  // A record at the end of its list (the pass reads the lists only).
  ANNUNEVT* AddRecord(LCell** list, int code, int type, int klass, int64_t start) {
    // calloc leaves app_map, zones and escalation at zero; data1 is the type the filters test and
    // data2 the class the targets test.
    auto* r = static_cast<ANNUNEVT*>(calloc(1, sizeof(ANNUNEVT)));
    r->net.event.type = code;
    r->net.event.data1 = type;
    r->net.event.data2 = klass;
    r->net.event.time = static_cast<int32_t>(start);
    r->net.event.src_module = kMyModule;
    r->net.zone_flag = 0;
    // The comparator never orders a record before another, so records keep the order they were
    // added in, which the walk tests rely on.
    EXPECT_NE(LInsert(list, r, [](void*, void*) { return false; }), nullptr);
    return r;
  }
  ANNUNEVT* AddCall(int type = 10, int klass = kClassStation, int64_t start = 0) {
    // A start of 0 means the clock's current second, so the record's age starts at 0.
    return AddRecord(&CallList, 307, type, klass, start != 0 ? start : clock_.SystemSeconds());
  }
  ANNUNEVT* AddFault(int type = 10, int klass = kClassStation, int64_t start = 0) {
    return AddRecord(&FaultList, 309, type, klass, start != 0 ? start : clock_.SystemSeconds());
  }

  dbrec::Shift* AddShift(int index, uint8_t weekdays, int start, int end) {
    // weekdays has one bit per day, bit 1 for Monday, and start and end are minutes of the day,
    // such as 1320 for 22:00.
    auto* s = Add<dbrec::Shift>(db_, dbtable::Shift);
    s->Index = static_cast<uint8_t>(index);
    s->WeekDays[0] = weekdays;
    s->StartTime = static_cast<uint16_t>(start);
    s->EndTime = static_cast<uint16_t>(end);
    return s;
  }
  // A shift that is always on.
  void AddAlwaysShift(int index = 1) { AddShift(index, 0x7f, 0, 0); }

  void AddCallFilter(int index, std::initializer_list<int> types) {
    auto* f = Add<dbrec::CallFilter>(db_, dbtable::CallFilter);
    f->Index = static_cast<uint8_t>(index);
    // Each listed type sets its bit, so a record passes when its data1 is one of them.
    for (int t : types) SetBit(f->CallFilter, t, 256);
  }
  void AddFaultFilter(int index, std::initializer_list<int> types) {
    auto* f = Add<dbrec::FaultFilter>(db_, dbtable::FaultFilter);
    f->Index = static_cast<uint8_t>(index);
    for (int t : types) SetBit(f->FaultFilter, t, 256);
  }
  // Defaults: any target, shift 1, call and fault filter 1, and Level 0xff, which shares bit 0
  // with every record the pass has marked.
  dbrec::Assignment* AddAssignment(int owner_type, int owner_index, int target_type = 2, int target_index = 0,
                                   int shift = 1, int filter = 1, int fault_filter = 1, int level = 0xff) {
    auto* a = Add<dbrec::Assignment>(db_, dbtable::Assignment);
    a->Index = static_cast<uint16_t>(next_assignment_++);
    a->StaffType = static_cast<uint8_t>(owner_type);
    a->StaffIndex = static_cast<uint8_t>(owner_index);
    a->AssignType = static_cast<uint8_t>(target_type);
    a->AssignIndex = static_cast<uint16_t>(target_index);
    a->ShiftIndex = static_cast<uint8_t>(shift);
    a->FilterIndex = static_cast<uint8_t>(filter);
    a->FaultFilterIndex = static_cast<uint8_t>(fault_filter);
    a->Level = static_cast<uint8_t>(level);
    return a;
  }
  // Device type 5 is the one the pass takes for an app, as the test with type 1 shows, and owner
  // type 0 is staff.
  void AddAppOwner(int app, int staff, int device_type = 5, int owner_type = 0) {
    auto* d = Add<dbrec::DeviceAssignment>(db_, dbtable::DeviceAssignment);
    d->DeviceIndex = static_cast<uint32_t>(app);
    d->DeviceType = static_cast<uint8_t>(device_type);
    d->OwnerIndex = static_cast<uint16_t>(staff);
    d->OwnerType = static_cast<uint8_t>(owner_type);
  }
  void AddGroup(int index, std::initializer_list<int> staff) {
    auto* g = Add<dbrec::StaffGroup>(db_, dbtable::StaffGroup);
    g->Index = static_cast<uint8_t>(index);
    for (int s : staff) SetBit(g->Staff, s, 256);
  }
  dbrec::PagerSettings* AddPagerSettings(int secondary, int others) {
    // Secondary and the six other time-outs, in seconds of age; the first pass copies them into
    // SecondaryTimeout and the rest.
    auto* p = Add<dbrec::PagerSettings>(db_, dbtable::PagerSettings);
    p->Secondary = static_cast<uint16_t>(secondary);
    p->Tertiary = p->Esc4 = p->Esc5 = p->Esc6 = p->Esc7 = p->Esc8 = static_cast<uint16_t>(others);
    return p;
  }

  // One pass that must rebuild the app maps.
  void Rebuild(int ticked = 0) {
    // Set by hand because the pass rebuilds the app maps only while a change is pending.
    UpdateAnnun = 1;
    UpdateAssignmentAnnunciations(ticked);
  }

  static bool HasApp(const ANNUNEVT* r, int app) { return TestBit(r->app_map, app, 256) != 0; }

  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  FakeClockSource clock_;
  int saved_module_ = 0;
  int next_assignment_ = 1;
};

// --- shifts --------------------------------------------------------------------------------

struct ShiftCase {
  int day;  // 0 Monday
  int hour;
  int minute;
  bool active;
};

// The assignments these cases use give every app, so an active shift shows as all 256 bits and an
// inactive one as none.
void CheckShift(FakeClockSource* clock, const std::vector<ShiftCase>& cases, ANNUNEVT* call, const char* what) {
  for (const ShiftCase& c : cases) {
    clock->Set(At(c.day, c.hour, c.minute), 1000);
    UpdateAnnun = 1;
    UpdateAssignmentAnnunciations(0);
    EXPECT_EQ(CountBits(call->app_map, 256) == 256, c.active)
        << what << ": day " << c.day << " " << c.hour << ":" << c.minute;
  }
}

TEST_F(AssignmentTest, ShiftAcrossMidnightBelongsToTheDayItStarts) {
  // 22:00 to 06:00 on Monday belongs to Monday and runs into Tuesday morning, while Monday's early
  // hours would need Sunday's bit.
  AddShift(1, 1u << 1, 1320, 360);  // 22:00 to 06:00, Monday only
  AddCallFilter(1, {10});
  AddAssignment(2, 0);  // every app, anything, on shift 1
  ANNUNEVT* call = AddCall();
  CheckShift(&clock_,
             {{0, 5, 0, false},  // Monday morning: Sunday is not in the shift
              {0, 21, 59, false},
              {0, 22, 0, true},
              {0, 23, 59, true},
              {1, 0, 0, true},  // Tuesday
              {1, 5, 59, true},
              {1, 6, 0, false},
              {1, 22, 0, false},   // Tuesday evening is not a shift day
              {6, 23, 0, false}},  // Sunday
             call, "22:00-06:00 Monday");
}

TEST_F(AssignmentTest, ShiftWithEqualStartAndEndLastsADay) {
  // Bit 3 with day 2 is Wednesday; equal start and end run from 08:00 to 08:00 the next day, so
  // Thursday 08:00 is already outside.
  AddShift(1, 1u << 3, 480, 480);  // Wednesday from 08:00, 24 hours
  AddCallFilter(1, {10});
  AddAssignment(2, 0);
  ANNUNEVT* call = AddCall();
  CheckShift(&clock_,
             {{2, 7, 59, false},
              {2, 8, 0, true},
              {2, 23, 59, true},
              {3, 0, 0, true},
              {3, 7, 59, true},
              {3, 8, 0, false},
              {1, 8, 0, false}},
             call, "whole day from 08:00 Wednesday");
}

TEST_F(AssignmentTest, OnlyAssignmentsOfActiveShiftsCount) {
  // At 12:00 only shift 1 holds, giving staff 7's app 3; at 18:00 only shift 2 does, giving staff
  // 8's app 4, and the rebuild drops app 3 again.
  AddShift(1, 1u << 1, 540, 1020);   // Monday 09:00-17:00
  AddShift(2, 1u << 1, 1020, 1320);  // Monday 17:00-22:00
  AddCallFilter(1, {10});
  AddAppOwner(3, 7);
  AddAppOwner(4, 8);
  AddAssignment(0, 7, 2, 0, 1);
  AddAssignment(0, 8, 2, 0, 2);
  ANNUNEVT* call = AddCall();
  Rebuild();  // 12:00
  EXPECT_TRUE(HasApp(call, 3));
  EXPECT_FALSE(HasApp(call, 4));
  EXPECT_EQ(call->escalation & 1, 1);  // an active assignment marks level 1
  clock_.Set(At(0, 18, 0), 1000);
  Rebuild();
  EXPECT_FALSE(HasApp(call, 3));
  EXPECT_TRUE(HasApp(call, 4));
}

// --- escalation ----------------------------------------------------------------------------

TEST_F(AssignmentTest, SecondaryLevelAtItsTimeoutThenItsAssignmentAddsApps) {
  AddPagerSettings(60, 3600);
  AddAlwaysShift();
  AddCallFilter(1, {10});
  AddAppOwner(4, 7);
  // Level 2 matches only escalation bit 0x02, which the record gains at 60 seconds of age.
  AddAssignment(0, 7, 2, 0, 1, 1, 1, /*level=*/2);
  const int64_t start = clock_.SystemSeconds();
  ANNUNEVT* call = AddCall(10, kClassStation, start);
  // RebuildMobileApps sets UpdateAnnun and UpdateAnnunciationNow clears it, so the later checks
  // see only escalation changes.
  UpdateAssignmentAnnunciations(0);  // first pass: settings and apps
  EXPECT_EQ(SecondaryTimeout, 60);
  EXPECT_EQ(TertiaryTimeout, 3600);
  EXPECT_EQ(Esc8Timeout, 3600);
  UpdateAnnunciationNow();

  // At 59 seconds nothing is reached, so UpdateAnnun stays 0 and the maps are not rebuilt.
  clock_.Set(start + 59, 1059);
  UpdateAssignmentAnnunciations(1);
  EXPECT_EQ(call->escalation & 2, 0);
  EXPECT_EQ(UpdateAnnun.load(), 0);
  EXPECT_FALSE(HasApp(call, 4));

  clock_.Set(start + 60, 1060);
  // Reaching level 2 sets UpdateAnnun, so the same pass rebuilds the map and adds app 4; Tertiary
  // at 3600 is not yet reached.
  UpdateAssignmentAnnunciations(1);
  EXPECT_EQ(call->escalation, 0x03);  // level 1 from the pass, level 2 by age
  EXPECT_EQ(UpdateAnnun.load(), 1);
  EXPECT_TRUE(HasApp(call, 4));
  EXPECT_EQ(CountBits(call->app_map, 256), 1);
}

TEST_F(AssignmentTest, EscalationOnlyInPassesThatTicked) {
  AddPagerSettings(60, 3600);
  const int64_t start = clock_.SystemSeconds();
  ANNUNEVT* call = AddCall(10, kClassStation, start);
  // The first pass sets UpdateAnnun through the app rebuild; clearing it lets a ticking pass walk.
  UpdateAssignmentAnnunciations(0);
  UpdateAnnun = 0;
  clock_.Set(start + 120, 1120);
  // ticked 0 skips the walk even at 120 seconds of age.
  UpdateAssignmentAnnunciations(0);
  EXPECT_EQ(call->escalation & 2, 0);
  UpdateAssignmentAnnunciations(1);
  EXPECT_EQ(call->escalation & 2, 2);
}

TEST_F(AssignmentTest, WithoutPagerSettingsEveryLevelAtTheFirstCheckOneRecordPerTick) {
  // Without a PagerSettings record every time-out reads as 0, as the 0xFE expectation shows, so
  // age 0 reaches every level.
  ANNUNEVT* first = AddCall();
  ANNUNEVT* second = AddCall();
  ANNUNEVT* fault = AddFault();
  UpdateAssignmentAnnunciations(0);  // apps rebuilt: the pass has a change already
  UpdateAnnun = 0;

  // The walk stops at the first record that changes, giving one record per ticking pass: the first
  // call, then the second, then the fault.
  UpdateAssignmentAnnunciations(1);
  EXPECT_EQ(first->escalation, 0xFE);
  EXPECT_EQ(second->escalation, 0);  // the walk stopped after the first change
  EXPECT_EQ(fault->escalation, 0);
  EXPECT_EQ(UpdateAnnun.load(), 1);

  UpdateAnnun = 0;
  UpdateAssignmentAnnunciations(1);
  EXPECT_EQ(second->escalation, 0xFE);
  EXPECT_EQ(fault->escalation, 0);

  UpdateAnnun = 0;
  UpdateAssignmentAnnunciations(1);  // calls done: the faults come after them
  EXPECT_EQ(fault->escalation, 0xFE);

  UpdateAnnun = 0;
  UpdateAssignmentAnnunciations(1);  // nothing left to reach
  EXPECT_EQ(UpdateAnnun.load(), 0);
}

TEST_F(AssignmentTest, EscalationWalkWaitsWhileAChangeIsPending) {
  ANNUNEVT* call = AddCall();
  UpdateAssignmentAnnunciations(0);
  UpdateAnnun = 1;  // a list change in this pass
  // With UpdateAnnun already set the walk does not start, and the rebuild that runs has no
  // assignments to mark anything.
  UpdateAssignmentAnnunciations(1);
  EXPECT_EQ(call->escalation & 0xFE, 0);
}

TEST_F(AssignmentTest, EscalationLevelsFollowEachTimeout) {
  auto* p = AddPagerSettings(10, 0);
  p->Tertiary = 20;
  p->Esc4 = 30;
  p->Esc5 = 40;
  p->Esc6 = 50;
  p->Esc7 = 60;
  p->Esc8 = 70;
  const int64_t start = clock_.SystemSeconds();
  ANNUNEVT* call = AddCall(10, kClassStation, start);
  UpdateAssignmentAnnunciations(0);
  // Each age is checked after clearing UpdateAnnun so the walk runs: 9 reaches nothing, 25 reaches
  // 10 and 20 (0x06), 69 reaches up to 60 (0x7E), and 70 all seven (0xFE).
  const struct {
    int age;
    uint8_t escalation;
  } cases[] = {{9, 0x00}, {10, 0x02}, {25, 0x06}, {45, 0x1E}, {69, 0x7E}, {70, 0xFE}};
  for (const auto& c : cases) {
    clock_.Set(start + c.age, 1000 + c.age);
    UpdateAnnun = 0;
    UpdateAssignmentAnnunciations(1);
    EXPECT_EQ(call->escalation, c.escalation) << "age " << c.age;
  }
}

TEST_F(AssignmentTest, SettingsAreLoadedOnce) {
  auto* p = AddPagerSettings(60, 3600);
  AddCallFilter(1, {10});
  UpdateAssignmentAnnunciations(0);
  EXPECT_EQ(AssignmentAnnunciationInitialized, 1);
  // Changing the record and adding filter 2 after the first pass has no effect, since settings and
  // filters are read only once.
  p->Secondary = 5;
  AddCallFilter(2, {10});
  UpdateAssignmentAnnunciations(0);
  EXPECT_EQ(SecondaryTimeout, 60);
  // The filter added later is not known until the next start.
  AddAlwaysShift();
  AddAssignment(2, 0, 2, 0, 1, /*filter=*/2);
  ANNUNEVT* call = AddCall();
  Rebuild();
  // Filter 2 was never loaded, so its slot is empty and the assignment gives no app.
  EXPECT_EQ(CountBits(call->app_map, 256), 0);
}

// --- filters -------------------------------------------------------------------------------

TEST_F(AssignmentTest, CallAndFaultFiltersDecide) {
  AddAlwaysShift();
  // Call type 11 passes filter 1 and fault type 40 passes filter 2; a fault is checked only
  // against the fault filter.
  AddCallFilter(1, {10, 11});
  AddFaultFilter(2, {40});
  AddAppOwner(4, 7);
  AddAssignment(0, 7, 2, 0, 1, /*filter=*/1, /*fault_filter=*/2);
  ANNUNEVT* listed_call = AddCall(11);
  ANNUNEVT* other_call = AddCall(12);
  ANNUNEVT* listed_fault = AddFault(40);
  ANNUNEVT* other_fault = AddFault(11);  // in the call filter only
  Rebuild();
  EXPECT_TRUE(HasApp(listed_call, 4));
  EXPECT_FALSE(HasApp(other_call, 4));
  EXPECT_TRUE(HasApp(listed_fault, 4));
  EXPECT_FALSE(HasApp(other_fault, 4));
}

TEST_F(AssignmentTest, FilterIndexWithoutAFilterRecordAssignsNothing) {
  AddAlwaysShift();
  AddCallFilter(1, {10});
  AddAppOwner(4, 7);
  // Index 9 names no filter record, so neither list gets an app, though the active assignment
  // still sets bit 0.
  AddAssignment(2, 0, 2, 0, 1, /*filter=*/9, /*fault_filter=*/9);
  ANNUNEVT* call = AddCall(10);
  ANNUNEVT* fault = AddFault(10);
  Rebuild();
  EXPECT_EQ(CountBits(call->app_map, 256), 0);
  EXPECT_EQ(CountBits(fault->app_map, 256), 0);
  EXPECT_EQ(call->escalation & 1, 1);  // the assignment is active all the same
}

// --- apps of staff and groups --------------------------------------------------------------

TEST_F(AssignmentTest, AppsOfStaffAndTheirGroups) {
  // Staff 7 is in groups 3 and 9 and staff 8 in groups 3 and 5, so apps 4 and 6 each count two
  // groups.
  AddGroup(3, {7, 8});
  AddGroup(9, {7});
  AddGroup(5, {8});
  AddAppOwner(4, 7);
  AddAppOwner(6, 8);
  AddAppOwner(255, 7);                     // no app index
  AddAppOwner(2, 7, /*device_type=*/1);    // not an app
  AddAppOwner(1, 7, 5, /*owner_type=*/1);  // owned by a group, not by staff
  DebugCapture log;
  UpdateAssignmentAnnunciations(0);
  // The rebuild clears UpdateAssignments and sets UpdateAnnun.
  EXPECT_EQ(UpdateAssignments.load(), 0);
  EXPECT_EQ(UpdateAnnun.load(), 1);
  EXPECT_EQ(MobileAppStaff[4], 7);
  EXPECT_EQ(MobileAppStaff[6], 8);
  for (int app : {0, 1, 2, 254}) EXPECT_EQ(MobileAppStaff[app], -1) << app;
  EXPECT_EQ(CountBits(MobileAppGroups[4], 256), 2);
  EXPECT_TRUE(TestBit(MobileAppGroups[4], 3, 256));
  EXPECT_TRUE(TestBit(MobileAppGroups[4], 9, 256));
  EXPECT_TRUE(TestBit(MobileAppGroups[6], 5, 256));
  EXPECT_TRUE(log.Contains("Mobile app 4 assigned to staff 7 in 2 groups\n"));
  EXPECT_TRUE(log.Contains("Mobile app 6 assigned to staff 8 in 2 groups\n"));
  // The group-owned record is skipped, so app 1 keeps -1 and gets no debug line.
  EXPECT_FALSE(log.Contains("Mobile app 1 "));
}

TEST_F(AssignmentTest, AppsAreRebuiltOnlyWhenTheAssignmentTablesChanged) {
  AddAppOwner(4, 7);
  UpdateAssignmentAnnunciations(0);
  ASSERT_EQ(MobileAppStaff[4], 7);
  // Clearing the table without setting UpdateAssignments changes nothing; only the flag brings a
  // rebuild, which returns app 4 to -1.
  db_.ClearTable(GetTableById(dbtable::DeviceAssignment));
  AddAppOwner(5, 7);
  UpdateAssignmentAnnunciations(0);
  EXPECT_EQ(MobileAppStaff[4], 7);
  UpdateAssignments = 1;
  UpdateAssignmentAnnunciations(0);
  EXPECT_EQ(MobileAppStaff[4], -1);
  EXPECT_EQ(MobileAppStaff[5], 7);
}

TEST_F(AssignmentTest, AnAppHandedToAnotherStaffMemberKeepsOnlyTheirGroups) {
  AddGroup(3, {7});
  AddGroup(5, {8});
  AddAppOwner(4, 7);
  // Two records for app 4: the later one, staff 8, wins, and staff 7's groups are cleared.
  AddAppOwner(4, 8);
  UpdateAssignmentAnnunciations(0);
  EXPECT_EQ(MobileAppStaff[4], 8);
  EXPECT_FALSE(TestBit(MobileAppGroups[4], 3, 256));
  EXPECT_TRUE(TestBit(MobileAppGroups[4], 5, 256));
}

TEST_F(AssignmentTest, AppOfStaffInTwoGroupsGetsEveryRecordGivenToThemOrToAll) {
  AddAlwaysShift();
  AddCallFilter(1, {10});
  AddGroup(3, {7});
  // Group 9 holds both staff members, so an assignment to it reaches apps 4 and 6.
  AddGroup(9, {7, 8});
  AddGroup(5, {8});
  AddAppOwner(4, 7);
  AddAppOwner(6, 8);
  const struct {
    int owner_type;
    int owner_index;
    bool app4;
    bool app6;
  } cases[] = {
      {0, 7, true, false}, {1, 3, true, false}, {1, 9, true, true},   {2, 0, true, true},
      {0, 8, false, true}, {1, 5, false, true}, {0, 9, false, false}, {3, 7, false, false},
  };
  // Each case starts with one assignment and a fresh call. App 200 has no owner and is reached
  // only by owner type 2, which fills every bit; staff 9 has no app and type 3 is unknown, so both
  // give none.
  for (const auto& c : cases) {
    db_.ClearTable(GetTableById(dbtable::Assignment));
    AddAssignment(c.owner_type, c.owner_index);
    ANNUNEVT* call = AddCall(10);
    Rebuild();
    EXPECT_EQ(HasApp(call, 4), c.app4) << c.owner_type << "/" << c.owner_index;
    EXPECT_EQ(HasApp(call, 6), c.app6) << c.owner_type << "/" << c.owner_index;
    EXPECT_EQ(HasApp(call, 200), c.owner_type == 2);
    FreeList(&CallList);
  }
}

TEST_F(AssignmentTest, AppMapsAreRebuiltFromNothingOnlyWhenSomethingChanged) {
  AddAlwaysShift();
  AddCallFilter(1, {10});
  AddAppOwner(4, 7);
  AddAssignment(0, 7);
  ANNUNEVT* call = AddCall(10);
  SetBit(call->app_map, 100, 256);   // stale
  // The first pass rebuilds the app tables, which sets UpdateAnnun, so the stale bit is cleared.
  UpdateAssignmentAnnunciations(0);  // the first pass rebuilds the apps: a change
  EXPECT_TRUE(HasApp(call, 4));
  EXPECT_FALSE(HasApp(call, 100));
  UpdateAnnun = 0;
  SetBit(call->app_map, 100, 256);
  // With UpdateAnnun at 0 the maps are not touched, so the stale bit stays.
  UpdateAssignmentAnnunciations(0);  // nothing changed: maps left alone
  EXPECT_TRUE(HasApp(call, 100));
}

TEST_F(AssignmentTest, AssignmentLevelMustShareABitWithTheRecord) {
  AddAlwaysShift();
  AddCallFilter(1, {10});
  AddAppOwner(4, 7);
  AddAssignment(0, 7, 2, 0, 1, 1, 1, /*level=*/0x04);
  ANNUNEVT* call = AddCall(10);
  // The pass adds bit 0, giving 0x03, which shares no bit with Level 0x04; set to 0x04 the record
  // becomes 0x05 and matches.
  call->escalation = 0x02;
  Rebuild();
  EXPECT_FALSE(HasApp(call, 4));
  call->escalation = 0x04;
  Rebuild();
  EXPECT_TRUE(HasApp(call, 4));
}

// --- targets and owners --------------------------------------------------------------------

TEST_F(AssignmentTest, TargetsOfAnAssignment) {
  // References and indices come from the same functions the pass uses, with this module's number
  // from SetUp.
  const int station_ref = StationReference(kMyModule, 1, 12, 2);
  const int transmitter = TransmitterIndex(3, 17);
  const int foreign = ForeignIndex(101, 4);
  ASSERT_GE(transmitter, 0);
  ASSERT_GE(foreign, 0);
  struct Case {
    const char* what;
    int klass;
    int module;
    int line;
    int address;
    int zone_flag;
    int zone;  // -1 none
    int target_type;
    int target_index;
    int expected;
  };
  // A set zone_flag matches any zone index in range, while 256 and -1 fail the range check first.
  const Case cases[] = {
      {"station class 2", kClassStation, kMyModule, 1, 12, 0, -1, 0, station_ref, 1},
      {"station class 4", kClassStation4, kMyModule, 1, 12, 0, -1, 0, station_ref, 1},
      {"station, other address", kClassStation, kMyModule, 1, 13, 0, -1, 0, station_ref, 0},
      {"station, other module", kClassStation, kMyModule + 1, 1, 12, 0, -1, 0, station_ref, 0},
      {"monitor is no station", kClassMonitor, kMyModule, 1, 12, 0, -1, 0, station_ref, 0},
      {"zone in the map", kClassStation, kMyModule, 1, 12, 0, 40, 1, 40, 1},
      {"zone not in the map", kClassStation, kMyModule, 1, 12, 0, 40, 1, 41, 0},
      {"all zones", kClassStation, kMyModule, 1, 12, 1, -1, 1, 200, 1},
      {"zone 256 names none", kClassStation, kMyModule, 1, 12, 1, -1, 1, 256, 0},
      {"negative zone", kClassStation, kMyModule, 1, 12, 1, -1, 1, -1, 0},
      {"anything", kClassMonitor, 9, 0, 0, 0, -1, 2, 12345, 1},
      {"transmitter", kClassTransmitter, kMyModule, 3, 17, 0, -1, 3, transmitter, 1},
      {"transmitter, other index", kClassTransmitter, kMyModule, 3, 18, 0, -1, 3, transmitter, 0},
      {"transmitter of a peer", kClassTransmitter, kMyModule + 1, 3, 17, 0, -1, 3, transmitter, 0},
      {"transmitter index, station record", kClassStation, kMyModule, 3, 17, 0, -1, 3, transmitter, 0},
      {"foreign device", kClassForeign, kMyModule, 101, 4, 0, -1, 4, foreign, 1},
      {"foreign device of a peer", kClassForeign, kMyModule + 1, 101, 4, 0, -1, 4, foreign, 0},
      {"foreign index, transmitter record", kClassTransmitter, kMyModule, 101, 4, 0, -1, 4, foreign, 0},
      {"unknown target type", kClassStation, kMyModule, 1, 12, 1, -1, 5, 0, 0},
  };
  for (const Case& c : cases) {
    // A zeroed stack record, so only the fields set below take part.
    ANNUNEVT r = {};
    r.net.event.data2 = c.klass;
    r.net.event.src_module = static_cast<uint8_t>(c.module);
    r.net.event.src_line = static_cast<uint8_t>(c.line);
    r.net.event.src_address = static_cast<uint8_t>(c.address);
    r.net.zone_flag = static_cast<int8_t>(c.zone_flag);
    if (c.zone >= 0) SetBit(r.net.zones, c.zone, 256);
    EXPECT_EQ(CheckAnnunEventAssignment(&r, c.target_type, c.target_index), c.expected) << c.what;
  }
}

TEST_F(AssignmentTest, StationTargetReachesTheAppsThroughThePass) {
  AddAlwaysShift();
  AddCallFilter(1, {10});
  AddAppOwner(4, 7);
  AddAssignment(0, 7, 0, StationReference(kMyModule, 1, 12, 2));
  ANNUNEVT* here = AddCall(10);
  here->net.event.src_line = 1;
  here->net.event.src_address = 12;
  ANNUNEVT* there = AddCall(10);
  there->net.event.src_line = 1;
  there->net.event.src_address = 13;
  Rebuild();
  EXPECT_TRUE(HasApp(here, 4));
  EXPECT_FALSE(HasApp(there, 4));
}

TEST_F(AssignmentTest, OwnersOfAnAppMap) {
  // The tables are set directly, without a rebuild, to test the per-owner walk on its own.
  MobileAppStaff[4] = 7;
  MobileAppStaff[10] = 7;
  MobileAppStaff[6] = 8;
  SetBit(MobileAppGroups[4], 3, 256);
  SetBit(MobileAppGroups[6], 3, 256);
  SetBit(MobileAppGroups[6], 9, 256);
  const struct {
    int owner_type;
    int owner_index;
    std::vector<int> apps;
    int count;
  } cases[] = {
      {0, 7, {4, 10}, 2},         {0, 8, {6}, 1}, {0, 9, {}, 0}, {1, 3, {4, 6}, 2}, {1, 9, {6}, 1},
      {2, 0, {0, 254, 255}, 256}, {3, 7, {}, 0},
  };
  for (const auto& c : cases) {
    ANNUNEVT r = {};
    AddToAnnunEventAppMap(&r, c.owner_type, c.owner_index);
    EXPECT_EQ(CountBits(r.app_map, 256), c.count) << c.owner_type << "/" << c.owner_index;
    for (int app : c.apps) EXPECT_TRUE(TestBit(r.app_map, app, 256)) << app;
  }
}

// --- redraw events -------------------------------------------------------------------------

TEST_F(AssignmentTest, RedrawEventsGoToEveryDevice) {
  clock_.Set(At(0, 12, 0), 1000);
  UpdateAnnun = 1;
  UpdateAnnunciationNow();
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].type, 1566);
  EXPECT_EQ(g_events[1].type, 2121);
  for (const EVTMSG& e : g_events) {
    EXPECT_EQ(e.dst_module, 255);
    EXPECT_EQ(e.dst_type, 255);
    EXPECT_EQ(e.dst_line, 255);
    EXPECT_EQ(e.dst_address, 255);
    // Only type and the destination bytes are set.
    EXPECT_EQ(e.data1 | e.data2 | e.data3 | e.time, 0);
    EXPECT_EQ(e.src_module | e.src_type | e.src_line | e.src_address | e.side | e.priority, 0);
  }
  EXPECT_EQ(UpdateAnnun.load(), 0);
  EXPECT_EQ(UpdateThrottledTimestamp, static_cast<int32_t>(At(0, 12, 0)));
  g_dispatched.clear();
  // With no change and nothing owed, neither event goes out, even five seconds later.
  UpdateAnnunciationNow();  // nothing changed, nothing owed
  clock_.Advance(5);
  UpdateAnnunciationNow();
  EXPECT_TRUE(g_dispatched.empty());
}

TEST_F(AssignmentTest, FiveChangesInOneSecondGiveOne2121ThenOneMoreNextSecond) {
  const int64_t second = At(0, 12, 0);
  // The first change sends both events, since the last throttled second is 0; the next four in the
  // same second send only 1566 and leave one 2121 owed.
  for (int pass = 0; pass < 5; ++pass) {
    clock_.Set(second, 1000);
    UpdateAnnun = 1;
    UpdateAnnunciationNow();
  }
  EXPECT_EQ(std::count(g_dispatched.begin(), g_dispatched.end(), 1566), 5);
  EXPECT_EQ(std::count(g_dispatched.begin(), g_dispatched.end(), 2121), 1);
  EXPECT_EQ(UpdateThrottledDiffered, 1);
  int64_t owed_after = -1;
  EXPECT_TRUE(AnnunciationOwed(&owed_after));  // the main loop wakes when this second is over
  EXPECT_EQ(owed_after, second);

  g_dispatched.clear();
  UpdateAnnunciationNow();  // same second, nothing new: still owed
  EXPECT_TRUE(g_dispatched.empty());
  clock_.Set(second + 1, 1001);
  UpdateAnnunciationNow();  // next second, no change: the owed one
  EXPECT_EQ(g_dispatched, std::vector<int>{2121});
  EXPECT_EQ(UpdateThrottledDiffered, 0);
  EXPECT_FALSE(AnnunciationOwed(&owed_after));
  // After the owed one has gone out, no more is sent without a change.
  UpdateAnnunciationNow();
  EXPECT_EQ(g_dispatched, std::vector<int>{2121});
}

TEST_F(AssignmentTest, AChangeInANewSecondSendsBothAtOnce) {
  const int64_t second = At(0, 12, 0);
  clock_.Set(second, 1000);
  UpdateAnnun = 1;
  UpdateAnnunciationNow();
  UpdateAnnun = 1;
  UpdateAnnunciationNow();  // owed
  clock_.Set(second + 1, 1001);
  g_dispatched.clear();
  UpdateAnnun = 1;
  // A change in a new second sends both at once, which also settles the owed one.
  UpdateAnnunciationNow();
  EXPECT_EQ(g_dispatched, (std::vector<int>{1566, 2121}));
  EXPECT_EQ(UpdateThrottledDiffered, 0);
}

TEST_F(AssignmentTest, HooksAreInstalledIntoTheMainLoop) {
  // The hooks are saved and restored so later tests keep the main loop's hooks.
  SimuHooks saved = GetSimuHooks();
  GetSimuHooks() = SimuHooks{};
  InstallAssignmentHooks();
  EXPECT_EQ(GetSimuHooks().update_assignment_annunciations, &UpdateAssignmentAnnunciations);
  EXPECT_EQ(GetSimuHooks().update_annunciation_now, &UpdateAnnunciationNow);
  EXPECT_EQ(GetSimuHooks().annunciation_owed, &AnnunciationOwed);
  GetSimuHooks() = saved;
}

// --- a full installation --------------------------------------------------------------------

TEST_F(AssignmentTest, FullInstallationRebuildStaysWellInsideTheRedrawPeriod) {
  constexpr int kApps = 255;
  constexpr int kCalls = 1000;
  constexpr int kFaults = 200;
  constexpr int kAssignments = 500;
  AddAlwaysShift();
  std::vector<int> all_types;
  auto* cf = Add<dbrec::CallFilter>(db_, dbtable::CallFilter);
  cf->Index = 1;
  FillBitMap(cf->CallFilter, 256);
  auto* ff = Add<dbrec::FaultFilter>(db_, dbtable::FaultFilter);
  ff->Index = 1;
  FillBitMap(ff->FaultFilter, 256);
  // Group g holds staff g, g + 32 and so on, plus staff (g * 7) % 256, which may already be in it.
  for (int g = 0; g < 32; ++g) {
    auto* group = Add<dbrec::StaffGroup>(db_, dbtable::StaffGroup);
    group->Index = static_cast<uint8_t>(g);
    for (int s = g; s < 256; s += 32) SetBit(group->Staff, s, 256);
    SetBit(group->Staff, (g * 7) % 256, 256);
  }
  // Apps 200 to 254 share staff 0 to 54 with apps 0 to 54.
  for (int app = 0; app < kApps; ++app) AddAppOwner(app, app % 200);
  for (int a = 0; a < kAssignments; ++a) {
    const int owner_type = a % 3 == 2 ? 1 : 0;  // two staff for each group
    // Even assignments target zone a % 64, odd ones a station on line a % 4, address a % 32.
    const int target_type = a % 2 == 0 ? 1 : 0;
    AddAssignment(owner_type, owner_type == 1 ? a % 32 : a % 200, target_type,
                  target_type == 1 ? a % 64 : StationReference(kMyModule, a % 4, a % 32, 2));
  }
  for (int c = 0; c < kCalls; ++c) {
    // Types 1 to 255 all pass the full filters, and each call's line, address and zone line up
    // with some assignments.
    ANNUNEVT* call = AddCall(1 + c % 255);
    call->net.event.src_line = static_cast<uint8_t>(c % 4);
    call->net.event.src_address = static_cast<uint8_t>(c % 32);
    SetBit(call->net.zones, c % 64, 256);
  }
  for (int f = 0; f < kFaults; ++f) AddFault(1 + f % 100);

  {
    DebugCapture quiet;                // one line per app
    UpdateAssignmentAnnunciations(0);  // settings and apps
  }
  // Best of three forced rebuilds, in milliseconds.
  double best_ms = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    Rebuild();
    const auto t1 = std::chrono::steady_clock::now();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("[ figures  ] rebuild of %d calls, %d faults, %d assignments, %d apps: %.2f ms\n", kCalls, kFaults,
              kAssignments, kApps, best_ms);

  // The fast path gives what the per-record owner walk gives.
  int assigned = 0;
  // The reference applies only target and owner, which is enough here because the shift is always
  // active, both filters take every type, and every Level is 0xff.
  for (LCell* cell = CallList; cell != nullptr; cell = cell->next) {
    auto* call = static_cast<ANNUNEVT*>(cell->item);
    ANNUNEVT expected = {};
    for (void* r = db_.FirstRecord(GetTableById(dbtable::Assignment)); r != nullptr; r = db_.NextRecord(r)) {
      const auto* a = static_cast<const dbrec::Assignment*>(r);
      if (CheckAnnunEventAssignment(call, a->AssignType, a->AssignIndex))
        AddToAnnunEventAppMap(&expected, a->StaffType, a->StaffIndex);
    }
    ASSERT_EQ(memcmp(call->app_map, expected.app_map, 32), 0);
    assigned += CountBits(call->app_map, 256) > 0;
  }
  // More than half the calls must get an app, so the comparison is not between two empty maps.
  EXPECT_GT(assigned, kCalls / 2);
  // The rebuild runs inside the state processor's pass: the screens' once-a-
  // second redraw must not wait on it (best of three, so a busy machine's
  // pauses do not count).
  EXPECT_LT(best_ms, 1000.0);
}

}  // namespace
