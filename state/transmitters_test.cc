// Transmitter behaviours on real device definitions and a fake clock:
// presence supervision, battery and tamper faults, check-in windows, the
// reset keep-out, location into calls, signal strength and the end of every
// call and fault of a removed transmitter.
#include "state/transmitters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/db_save.h"
#include "database/query.h"
#include "platform/clock_source.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/lists.h"
#include "platform/msghdr.h"
#include "platform/settings.h"
#include "state/actions.h"
#include "state/calls.h"
#include "state/devdb.h"
#include "state/lifecycle.h"
#include "state/rounding.h"
#include "state/sm_engine.h"
#include "state/sm_tables.h"
#include "state/test_records.h"
#include "tests/harness/test_support.h"
#include "wire/message_types.h"

namespace {

// Monday 14 December 2026, 00:00 UTC.
constexpr int64_t kMondayMidnight = 1797206400;
// Bit index of Monday in the WeekDays masks, used as 1 << kMonday; kMondayMidnight is such a
// Monday, so a Monday-only window can open on day 0 of At() but not on day 1.
constexpr int kMonday = 1;
// MyModule and both the source and destination module of every event Send builds, and the module
// every device is instantiated under.
constexpr int kModule = 79;

// Device types used: 82 ZR238 (scheduled supervision, resettable alarm,
// tamper, location), 83 ZR235 (check-in of input 2), 84 ZR232 (supervision,
// signal strength, tamper), 86 ZR253 (rounding input), 91 ZR256 (case switch check-in or tamper),
// 94 ZR230_ZR237 (secondary battery faults).
constexpr int kZR238 = 82;
constexpr int kZR235 = 83;
constexpr int kZR232 = 84;
constexpr int kZR253 = 86;
constexpr int kZR256 = 91;
constexpr int kZR230 = 94;

// Call types SetUp writes into slots 0 to 2 of CallMapping row 1. Every AddTransmitter record
// names map 1, so a call on input n is listed with data1 equal to the matching constant, which is
// what Calls counts.
constexpr int kCallTypeInput0 = 11;
constexpr int kCallTypeInput1 = 12;
constexpr int kCallTypeInput2 = 13;

// Fixture for all the behaviour tests: a fresh engine with the device lifecycle hooks, query
// services that report table changes, a fake clock at 08:00 Monday, empty call and fault lists,
// and the shared globals of state/transmitters.h back at their defaults.
class TransmitterTest : public ::testing::Test {
 protected:
  // The engine hooks and query services are saved before ResetEngine and the hook installs change
  // them, so TearDown can restore what the process had before the test.
  void SetUp() override {
    MyModule = kModule;
    ASSERT_EQ(hvQueueInit(), 0);
    saved_hooks_ = GetEngineHooks();
    ResetEngine();
    InstallDeviceLifecycleHooks();
    SetEngineComm(nullptr);
    saved_services_ = GetQueryServices();
    QueryServices s = saved_services_;
    InstallHookServices(&s);
    // Each table change made through a query goes to PostDBUpdate, so an update such as the
    // signal-strength statement can touch RefreshDelay and RefreshLimit as it would outside the
    // test.
    s.changed = [](const DBTable*) { PostDBUpdate(); };
    SetQueryServices(&s);
    // Per-transmitter state left by an earlier test would leak into this one, so it is zeroed
    // along with TIME_OFFSET.
    memset(TransmitterInfo, 0, sizeof TransmitterInfo);
    TIME_OFFSET = 0;
    // The clock starts at 08:00 Monday; SetAt gives the fake clock 5000 + 28800 = 33800 as its
    // second value there.
    SetAt(kMondayMidnight + 8 * 3600);
    SetClockSource(&clock_);
    ClearAnnunLists();
    // Every global the actions keep between calls is put back: the minute tables, the last RSSI
    // arming, the keep-out, the redraw flag and both autosave timers.
    ResetCheckInChecks();
    ResetRSSIAutosaveLimit();
    TransmitterResetKeepoutES = kDefaultResetKeepoutES;
    UpdateAnnun = 0;
    RefreshDelay = 0;
    RefreshLimit = 0;
    // The single call mapping row, index 1, that every transmitter record refers to.
    auto* map = Add<dbrec::CallMapping>(db_, dbtable::CallMapping);
    map->MapIndex = 1;
    map->CallTypes[0] = kCallTypeInput0;
    map->CallTypes[1] = kCallTypeInput1;
    map->CallTypes[2] = kCallTypeInput2;
    // The bus queue that BusEventCodes drains; an ASSERT here ends SetUp, and with it the test,
    // when the queue cannot be opened.
    bus_ = OpenComm(kQueueModbus);
    ASSERT_NE(bus_, nullptr);
  }

  // Undoes SetUp roughly in reverse and resets the same globals, so a test that changed the
  // keep-out, the timers or the minute tables leaves nothing behind.
  void TearDown() override {
    ResetEngine();
    ClearAnnunLists();
    CloseComm(bus_);
    SetEngineComm(nullptr);
    SetClockSource(nullptr);
    GetEngineHooks() = saved_hooks_;
    SetQueryServices(&saved_services_);
    RefreshDelay = 0;
    RefreshLimit = 0;
    ResetCheckInChecks();
    TransmitterResetKeepoutES = kDefaultResetKeepoutES;
  }

  // The fake clock takes two values: the wall-clock second and one that starts at 5000 at Monday
  // midnight and moves one for one with it, so it stays positive for every time the tests use.
  void SetAt(int64_t t) { clock_.Set(t, 5000 + (t - kMondayMidnight)); }

  // A record supervised by default: InUse 1, Timeout in minutes (1 gives a 60 s wait, 0xffff gives
  // 90 s), call map 1 and Location 0xffff, which the location code treats as no location. ID is
  // 1000 plus the index.
  dbrec::Transmitter* AddTransmitter(int index, int timeout = 1) {
    auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    t->Index = static_cast<uint16_t>(index);
    t->ID = 1000 + static_cast<uint32_t>(index);
    t->InUse = 1;
    t->Timeout = static_cast<uint16_t>(timeout);
    t->CallMapIndex = 1;
    t->Location = 0xffff;
    return t;
  }

  // Places the device at the line and address the transmitter index maps to, so TransIndex finds
  // the index again. The queued events run at once, so timers and first queries of the machines
  // are done before the test looks; on an unknown type it returns null after a non-fatal failure.
  Device* Make(int index, int type) {
    int line = 0, address = 0;
    EXPECT_EQ(TransmitterPortAddress(index, &line, &address), 0);
    const DeviceDef* def = GetDeviceDefByType(type);
    EXPECT_NE(def, nullptr) << type;
    if (def == nullptr) return nullptr;
    Device* d = InstantiateDevice(def, kModule, 255, line, address, line, address, 0);
    RunQueuedEvents();
    return d;
  }

  // An event from the receiver for the device, with what its local queue
  // sets off.
  void Send(const Device* d, int code, int32_t d1 = 0, int32_t d2 = 0, int32_t d3 = 0, int32_t d4 = 0) {
    // Zero-initialised so unused fields read 0; data2 to data4 carry what the actions read, such
    // as the signal strength or the three locations.
    EVTMSG e = {};
    e.type = code;
    e.data1 = d1;
    e.data2 = d2;
    e.data3 = d3;
    e.data4 = d4;
    // Side 2 and destination type 255 address the event to the device as Make instantiated it;
    // source and destination are both the device's line and address.
    e.side = 2;
    e.src_module = kModule;
    e.src_line = d->line;
    e.src_address = d->address;
    e.dst_module = kModule;
    e.dst_type = 255;
    e.dst_line = d->line;
    e.dst_address = d->address;
    // Dispatch alone only handles this event; RunQueuedEvents also runs the local events its
    // actions queue, such as kCheckInStart, before Send returns.
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
  }

  // Steps one second at a time: advance, decrement every countdown, run what fired. A countdown of
  // n therefore fires on the nth second, which is why the tests wait n - 1 seconds and then one
  // more.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(1);
      DecrementAllDeviceTimers();
      RunQueuedEvents();
    }
  }

  // Finds the first machine whose definition name contains _sta_<name>_; a missing one is a
  // non-fatal failure and null, so StateOf and Countdown then return -1.
  static Machine* MachineNamed(const Device* d, const char* name) {
    const std::string key = std::string("_sta_") + name + "_";
    for (Machine* m = d->machines; m != nullptr; m = m->next)
      if (m->definition->name != nullptr && std::string(m->definition->name).find(key) != std::string::npos) return m;
    ADD_FAILURE() << "no machine " << name;
    return nullptr;
  }
  // The state number is the position of the current state in its definition's state array.
  static int StateOf(const Device* d, const char* name) {
    Machine* m = MachineNamed(d, name);
    if (m == nullptr || m->state == nullptr) return -1;
    return static_cast<int>(m->state - m->definition->states);
  }
  static int Countdown(const Device* d, const char* name) {
    Machine* m = MachineNamed(d, name);
    return m != nullptr ? m->countdown : -1;
  }

  // Listed records of the device with that type (data1).
  static int Count(LCell* list, const Device* d, int type) {
    int n = 0;
    for (LCell* c = list; c != nullptr; c = c->next) {
      const auto* r = static_cast<const ANNUNEVT*>(c->item);
      const EVTMSG& e = r->net.event;
      // A record counts for the device when its type and its source line and address match; the
      // module is not compared.
      if (e.data1 == type && e.src_line == d->line && e.src_address == d->address) ++n;
    }
    return n;
  }
  static int Faults(const Device* d, int type) { return Count(FaultList, d, type); }
  static int Calls(const Device* d, int type) { return Count(CallList, d, type); }
  // Returns a pointer into the live call list, so a test can watch the same record change under
  // later events while it stays listed.
  static const ANNUNEVT* CallOf(const Device* d, int type) {
    for (LCell* c = CallList; c != nullptr; c = c->next) {
      const auto* r = static_cast<const ANNUNEVT*>(c->item);
      if (r->net.event.data1 == type && r->net.event.src_line == d->line && r->net.event.src_address == d->address)
        return r;
    }
    return nullptr;
  }

  // Event codes of the call and fault messages the bus queue holds (drained).
  std::vector<int> BusEventCodes() {
    // Drains the queue: each call removes what it reads, which is why the removal test calls it
    // once beforehand to discard earlier messages.
    std::vector<int> codes;
    unsigned char body[kMsgMaxBody];
    for (;;) {
      int length = sizeof body;
      if (CommPoll(bus_, &length, body) < 0) break;
      // Anything other than a network event, or too short to hold one, is skipped; memcpy copies
      // the message out of the byte buffer without an aligned read.
      if (bus_->header()->msgtype != MSG_NETEVENT || length < static_cast<int>(sizeof(NETEVTMSG))) continue;
      NETEVTMSG net;
      memcpy(&net, body, sizeof net);
      codes.push_back(net.event.type);
    }
    return codes;
  }

  FakeClockSource clock_;
  EngineHooks saved_hooks_;
  QueryServices saved_services_;
  DBContext db_;
  // Declared after db_, so it is constructed after the context it points to and destroyed before
  // it.
  ScopedCurrentDB scope_{&db_};
  CommConnection* bus_ = nullptr;
};

// ---------------------------------------------------------------- supervision

TEST_F(TransmitterTest, SilentTransmitterIsMissingAfterItsTimeoutAndBackWithItsNextReport) {
  // For each case: no fault one second short of the wait, a report restarts it, a fault at the
  // full wait, and the next report clears the fault and restarts the countdown at the full value.
  struct Case {
    int timeout;
    int seconds;
  };
  // Timeout 0xffff means 90 s; any other value is minutes, so 1 gives 60 s and 3 gives 180 s.
  const Case cases[] = {{0xffff, 90}, {1, 60}, {3, 180}};
  // A fresh index per case, because the records of earlier cases stay in the database.
  int index = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    AddTransmitter(index, c.timeout);
    Device* d = Make(index, kZR232);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(StateOf(d, "Supervision"), 1);
    EXPECT_EQ(Countdown(d, "Supervision"), c.seconds);
    // For timeout 1: 59 s, a report, 59 s more with no fault, then at 60 s after the report the
    // machine goes to state 2 with one fault.
    Seconds(c.seconds - 1);
    EXPECT_EQ(Faults(d, 26), 0);
    Send(d, 1003, 0, 50);  // a report restarts the wait
    Seconds(c.seconds - 1);
    EXPECT_EQ(Faults(d, 26), 0);
    Seconds(1);
    EXPECT_EQ(StateOf(d, "Supervision"), 2);
    EXPECT_EQ(Faults(d, 26), 1);
    Send(d, 1003, 0, 50);
    EXPECT_EQ(Faults(d, 26), 0);
    EXPECT_EQ(StateOf(d, "Supervision"), 1);
    EXPECT_EQ(Countdown(d, "Supervision"), c.seconds);
    ++index;
  }
}

// A timeout of 0 leaves the countdown at 0, so no wait ever ends; six hours with a report between
// raise nothing.
TEST_F(TransmitterTest, TimeoutZeroOrNoRecordIsNeverMissing) {
  AddTransmitter(20, 0);
  // For this device TransTimeout has no record to read, and the machine never leaves state 0.
  Device* zero = Make(20, kZR232);
  Device* unrecorded = Make(21, kZR232);  // no Transmitter record
  ASSERT_NE(zero, nullptr);
  ASSERT_NE(unrecorded, nullptr);
  EXPECT_EQ(Countdown(zero, "Supervision"), 0);
  Seconds(3 * 3600);
  Send(zero, 1003, 0, 40);
  Seconds(3 * 3600);
  EXPECT_EQ(Faults(zero, 26), 0);
  EXPECT_EQ(Faults(unrecorded, 26), 0);
  // Without a record InUse reads 0: the device is not supervised at all.
  EXPECT_EQ(StateOf(unrecorded, "Supervision"), 0);
}

TEST_F(TransmitterTest, TransmitterAwaitingItsFirstReportIsNotMissingUntilItReports) {
  // InUse 2 marks a transmitter expected but not yet heard from.
  AddTransmitter(30, 1)->InUse = 2;
  Device* d = Make(30, kZR232);
  ASSERT_NE(d, nullptr);
  // State 4 holds only five seconds before the machine waits in state 3, where no timeout runs.
  EXPECT_EQ(StateOf(d, "Supervision"), 4);
  Seconds(5);
  EXPECT_EQ(StateOf(d, "Supervision"), 3);
  Seconds(4 * 3600);
  EXPECT_EQ(Faults(d, 26), 0);
  // The first report writes InUse 1 to the record and starts normal supervision, so the usual 60 s
  // wait then applies.
  Send(d, 1003, 0, 30);
  EXPECT_EQ(GetTransInUse(30), 1);
  EXPECT_EQ(StateOf(d, "Supervision"), 1);
  Seconds(59);
  EXPECT_EQ(Faults(d, 26), 0);
  Seconds(1);
  EXPECT_EQ(Faults(d, 26), 1);
}

// Each event 1065 holds the machine in state 5 for 900 s; the second one, 600 s in, restarts that,
// so state 3 returns 1500 s after the first.
TEST_F(TransmitterTest, LeavingTransmitterIsNotAwaitedForFifteenMinutesAfterItsLastLeavingEvent) {
  AddTransmitter(31, 1)->InUse = 2;
  Device* d = Make(31, kZR232);
  ASSERT_NE(d, nullptr);
  Seconds(5);
  Send(d, 1065);
  EXPECT_EQ(StateOf(d, "Supervision"), 5);
  Seconds(600);
  Send(d, 1065);  // starts the 15 minutes again
  Seconds(899);
  EXPECT_EQ(StateOf(d, "Supervision"), 5);
  Seconds(1);
  EXPECT_EQ(StateOf(d, "Supervision"), 3);
  EXPECT_EQ(Faults(d, 26), 0);
}

// InUse 0 keeps the machine in state 0, where no timer runs.
TEST_F(TransmitterTest, NotInUseTransmitterIsNotSupervised) {
  AddTransmitter(32, 1)->InUse = 0;
  Device* d = Make(32, kZR232);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(StateOf(d, "Supervision"), 0);
  Seconds(120);
  EXPECT_EQ(Faults(d, 26), 0);
}

TEST_F(TransmitterTest, ScheduledSupervisionWaitsWhileAShiftIsActive) {
  // Shift 3: every day 07:00-09:00; the clock starts at 08:00 Monday.
  auto* shift = Add<dbrec::Shift>(db_, dbtable::Shift);
  // Shift 3 covers all seven days (mask 0x7f); bit 3 of Schedule[0] ties it to the transmitter.
  shift->Index = 3;
  shift->WeekDays[0] = 0x7f;
  shift->StartTime = 7 * 60;
  shift->EndTime = 9 * 60;
  auto* t = AddTransmitter(40, 1);
  t->Schedule[0] = 1 << 3;
  Device* d = Make(40, kZR238);
  ASSERT_NE(d, nullptr);
  DebugCapture log;
  // After the 60 s timeout the check falls inside the shift and rtQueueUnlessScheduledIgnore
  // queues nothing, so the machine waits in state 3 with no fault; 60 + 3480 seconds later it is
  // 08:59.
  Seconds(60);
  EXPECT_EQ(StateOf(d, "Supervision"), 3);
  EXPECT_TRUE(log.Contains("QueueUnlessScheduledIgnore active schedule found, not sending event!\n"));
  Seconds(3480);  // 08:59, still in the shift
  EXPECT_EQ(StateOf(d, "Supervision"), 3);
  EXPECT_EQ(Faults(d, 26), 0);
  Seconds(120);  // 09:01: a check after the shift lets the fault through
  EXPECT_EQ(StateOf(d, "Supervision"), 2);
  EXPECT_EQ(Faults(d, 26), 1);
}

TEST_F(TransmitterTest, ScheduledIgnoreLetsTheEventThroughWhenTheClockCannotBeRead) {
  auto* shift = Add<dbrec::Shift>(db_, dbtable::Shift);
  shift->Index = 0;
  shift->WeekDays[0] = 0x7f;
  shift->StartTime = 0;
  shift->EndTime = 0;  // the whole day
  // Bit 0 selects shift 0, whose equal start and end cover the whole day, so the event would be
  // held back if the clock could be read.
  AddTransmitter(41, 1)->Schedule[0] = 1;
  Device* d = Make(41, kZR238);
  ASSERT_NE(d, nullptr);
  Machine* m = MachineNamed(d, "Supervision");
  ASSERT_NE(m, nullptr);
  // A clock that gives no calendar date.
  clock_.Set(std::numeric_limits<int64_t>::max() / 2, 0);
  // The guard confirms the clock gives no day and minute, so the call below takes the error path.
  int day = 0, minute = 0;
  ASSERT_EQ(GetDayOfWeekAndMinuteOfDay(&day, &minute), -1);
  // Called directly, with 1811 as the event to queue: on the error path it is queued at once to
  // the device's own line and address.
  rtQueueUnlessScheduledIgnore(d, m, 1811, 0, 0);
  EVTMSG e;
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 1811);
  EXPECT_EQ(e.dst_line, d->line);
  EXPECT_EQ(e.dst_address, d->address);
}

// ---------------------------------------------------------------- battery, tamper

TEST_F(TransmitterTest, LowBatteryFaultStartsEndsAndComesBackADayAfterAcknowledge) {
  // Timeout 0 keeps supervision out of the battery checks.
  AddTransmitter(50, 0);
  Device* d = Make(50, kZR232);
  ASSERT_NE(d, nullptr);
  Send(d, 1013);
  EXPECT_EQ(Faults(d, 23), 1);
  EXPECT_EQ(FindTransmitterRec(50)->BatteryLow, 1);
  Seconds(10);
  // The end of the low battery clears fault 23 and BatteryLow, and stores the battery-changed
  // time; with TIME_OFFSET 0 that equals the fake clock's system seconds.
  Send(d, 1014);
  EXPECT_EQ(Faults(d, 23), 0);
  EXPECT_EQ(FindTransmitterRec(50)->BatteryLow, 0);
  EXPECT_EQ(FindTransmitterRec(50)->BatteryChanged, static_cast<uint32_t>(clock_.SystemSeconds()));
  Send(d, 1013);
  // Acknowledging the renewed low battery removes fault 23 and keeps it away for 86400 s: none at
  // 86399 s, one again at the next second.
  Send(d, 352);  // acknowledged
  EXPECT_EQ(Faults(d, 23), 0);
  Seconds(86399);
  EXPECT_EQ(Faults(d, 23), 0);
  Seconds(1);
  EXPECT_EQ(Faults(d, 23), 1);
}

TEST_F(TransmitterTest, TamperFaultStandsUntilAcknowledgedUnlessTamperIsIgnored) {
  AddTransmitter(51, 0);
  AddTransmitter(52, 0)->IgnoreTamper = 1;
  Device* watched = Make(51, kZR232);
  Device* ignored = Make(52, kZR232);
  Device* unrecorded = Make(53, kZR232);
  ASSERT_TRUE(watched && ignored && unrecorded);
  // Only the transmitter with a record and IgnoreTamper 0 gets fault 27; rtCheckTamperEnabled
  // queues nothing for the other two.
  for (Device* d : {watched, ignored, unrecorded}) Send(d, 1011);
  EXPECT_EQ(Faults(watched, 27), 1);
  EXPECT_EQ(Faults(ignored, 27), 0);
  EXPECT_EQ(Faults(unrecorded, 27), 0);
  // Fault 27 ends only with the acknowledgement 352, and a new 1011 raises it again.
  Send(watched, 1012);  // the case closed: the fault stays
  EXPECT_EQ(Faults(watched, 27), 1);
  Send(watched, 352);
  EXPECT_EQ(Faults(watched, 27), 0);
  Send(watched, 1011);
  EXPECT_EQ(Faults(watched, 27), 1);
}

TEST_F(TransmitterTest, CaseSwitchHeldAMinuteIsATamperReleasedSoonerACheckIn) {
  AddTransmitter(54, 0);
  Device* d = Make(54, kZR256);
  ASSERT_NE(d, nullptr);
  // Released at 59 s the case switch raises no tamper and the machine is back in state 0; held 60
  // s it raises fault 27, which stays after the release.
  Send(d, 1011);
  Seconds(59);
  Send(d, 1012);
  EXPECT_EQ(Faults(d, 27), 0);
  EXPECT_EQ(StateOf(d, "CheckInButtonOrTamper"), 0);
  Send(d, 1011);
  Seconds(60);
  EXPECT_EQ(Faults(d, 27), 1);
  Send(d, 1012);
  EXPECT_EQ(StateOf(d, "CheckInButtonOrTamper"), 0);
  EXPECT_EQ(Faults(d, 27), 1);
}

TEST_F(TransmitterTest, SecondaryBatteryFaults) {
  struct Case {
    int on;
    int off;
    int fault;
  };
  // Each case is the event that raises the fault, the one that ends it and the fault type; for
  // fault 65 the ending event is the acknowledgement 352.
  const Case cases[] = {{1067, 1066, 64}, {1069, 352, 65}};
  AddTransmitter(55, 0);
  Device* d = Make(55, kZR230);
  ASSERT_NE(d, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Send(d, c.on);
    EXPECT_EQ(Faults(d, c.fault), 1);
    Send(d, c.off);
    EXPECT_EQ(Faults(d, c.fault), 0);
  }
}

// ---------------------------------------------------------------- check-in

class CheckInTest : public TransmitterTest {
 protected:
  // A CheckInTimes row: Index is the slot number, start and end are minutes of the day, and
  // weekdays is a bit per day (0x7f all seven).
  void AddWindow(int slot, int start, int end, uint8_t weekdays = 0x7f) {
    auto* row = Add<dbrec::CheckInTimes>(db_, dbtable::CheckInTimes);
    row->Index = static_cast<uint8_t>(slot);
    row->WeekDays[0] = weekdays;
    row->StartTime = static_cast<uint16_t>(start);
    row->EndTime = static_cast<uint16_t>(end);
  }
  // A transmitter with check-in slot 0 whose first 30-second look comes at
  // the start of minute `minute` of Monday.
  Device* MakeBefore(int index, int minute, int slot = 0) {
    // The slot bit is bit slot % 8 of byte slot / 8, so slot 10 is bit 2 of CheckIn[1]. Timeout 0
    // keeps supervision out of the way, and for minute 480 the clock is set to 07:59:30.
    AddTransmitter(index, 0)->CheckIn[slot / 8] = static_cast<uint8_t>(1 << (slot % 8));
    SetAt(kMondayMidnight + minute * 60 - 30);
    return Make(index, kZR235);
  }
};

TEST_F(CheckInTest, WindowPeriodFollowsItsStartAndEnd) {
  struct Case {
    int start;
    int end;
    int seconds;
  };
  // Start equal to end gives 86400 s; 23:00 to 01:00 gives ((60 - 1380 + 1440) % 1440) * 60 = 7200
  // s; 08:00 to 08:30 gives 1800 s.
  const Case cases[] = {{8 * 60, 8 * 60, 86400}, {23 * 60, 60, 7200}, {8 * 60, 8 * 60 + 30, 1800}};
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    AddWindow(slot, c.start, c.end);
    Device* d = MakeBefore(100 + slot, c.start, slot);
    ASSERT_NE(d, nullptr);
    DebugCapture log;
    Seconds(30);
    EXPECT_TRUE(log.Contains("SendStartCheckIn: queuing an event!\n"));
    EXPECT_EQ(StateOf(d, "CheckIn2"), 1);
    EXPECT_EQ(Countdown(d, "CheckIn2"), c.seconds);
    ++slot;
  }
}

// The look at 08:00:00 opens the window; after the check-in the look at 08:00:30 finds the minute
// already in LastCheckInCheck and opens nothing.
TEST_F(CheckInTest, TwoLooksInOneMinuteStartTheWindowOnce) {
  AddWindow(0, 8 * 60, 9 * 60);
  Device* d = MakeBefore(110, 8 * 60);
  ASSERT_NE(d, nullptr);
  Seconds(30);  // 08:00:00
  ASSERT_EQ(StateOf(d, "CheckIn2"), 1);
  Send(d, 1017);  // checked in at once: looks again at 08:00:30
  ASSERT_EQ(StateOf(d, "CheckIn2"), 0);
  Seconds(30);
  EXPECT_EQ(StateOf(d, "CheckIn2"), 0);
  // The table holds the server minute, seconds divided by 60, of the last look.
  EXPECT_EQ(LastCheckInCheck[110], (kMondayMidnight + 8 * 3600) / 60);
  // 86370 one-second steps bring the clock to 08:00:00 the next day, a minute not examined yet, so
  // the all-days window opens again.
  Seconds(24 * 3600 - 30);  // the next morning's 08:00 opens it again
  EXPECT_EQ(StateOf(d, "CheckIn2"), 1);
}

// A check-in inside the 600 s window returns the machine to state 0 with no call; the next day the
// window runs out and raises a call on input 2, which a late check-in ends.
TEST_F(CheckInTest, ReportInsideTheWindowRaisesNoCallAMissedOneRaisesInputTwosCall) {
  AddWindow(0, 8 * 60, 8 * 60 + 10);
  Device* d = MakeBefore(120, 8 * 60);
  ASSERT_NE(d, nullptr);
  Seconds(30);
  ASSERT_EQ(StateOf(d, "CheckIn2"), 1);
  Seconds(300);
  Send(d, 1017);
  EXPECT_EQ(StateOf(d, "CheckIn2"), 0);
  Seconds(3600);
  EXPECT_EQ(Calls(d, kCallTypeInput2), 0);

  // The next day nobody checks in.
  SetAt(kMondayMidnight + 86400 + 8 * 60 * 60 - 20);
  // The look comes at 08:00:10, and the window runs its full 600 s from that look, so its call
  // comes 600 s after it.
  Seconds(30);
  ASSERT_EQ(StateOf(d, "CheckIn2"), 1);
  Seconds(599);
  EXPECT_EQ(Calls(d, kCallTypeInput2), 0);
  Seconds(1);
  EXPECT_EQ(StateOf(d, "CheckIn2"), 2);
  EXPECT_EQ(Calls(d, kCallTypeInput2), 1);
  Send(d, 1017);  // a late check-in ends it
  EXPECT_EQ(Calls(d, kCallTypeInput2), 0);
  EXPECT_EQ(StateOf(d, "CheckIn2"), 0);
}

TEST_F(CheckInTest, WindowAtMidnightRightAfterStartIsNotPassedOver) {
  // Monday only, 00:00 to 01:00; the device is made 30 s before Monday midnight.
  AddWindow(0, 0, 60, 1 << kMonday);
  Device* d = MakeBefore(130, 0);  // made at 23:59:30 on Sunday
  ASSERT_NE(d, nullptr);
  Seconds(30);
  EXPECT_EQ(StateOf(d, "CheckIn2"), 1);
  EXPECT_EQ(Countdown(d, "CheckIn2"), 3600);
}

TEST_F(CheckInTest, WindowOnOtherDaysOrOtherSlotsDoesNotStart) {
  AddWindow(0, 8 * 60, 9 * 60, 1 << 2);  // Tuesday only
  AddWindow(1, 8 * 60, 9 * 60);          // slot 1 not held by the transmitter
  // Slot 40 lies outside the slots the lookup accepts; only its log line shows it was read.
  AddWindow(40, 8 * 60, 9 * 60);         // out of range
  Device* d = MakeBefore(140, 8 * 60);
  ASSERT_NE(d, nullptr);
  DebugCapture log;
  Seconds(30);
  EXPECT_EQ(StateOf(d, "CheckIn2"), 0);
  EXPECT_TRUE(log.Contains("FindActiveCheckIn: checkintime index 40 out of range!\n"));
}

// Type 75 is placed at the foreign device address for index 7, so rtCheckCheckInSchedule takes the
// foreign path and reads the ForeignDevice record's slot bits.
TEST_F(CheckInTest, ForeignDeviceUsesItsOwnRecordAndMinuteTable) {
  AddWindow(5, 8 * 60, 8 * 60 + 45);
  auto* f = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
  f->Index = 7;
  f->CheckIn[0] = 1 << 5;
  int line = 0, address = 0;
  ASSERT_EQ(ForeignPortAddress(7, &line, &address), 0);
  const DeviceDef* def = GetDeviceDefByType(75);
  ASSERT_NE(def, nullptr);
  Device* d = InstantiateDevice(def, kModule, 255, line, address, line, address, 0);
  ASSERT_NE(d, nullptr);
  // Transmitter 7 exists too, without that slot: the foreign record counts.
  AddTransmitter(7, 0);
  // Instantiation leaves local events queued; they are drained so the polls below see only what
  // the two direct calls queue.
  EVTMSG e;
  while (PollLocalEvent(&e) == 0) {
  }
  SetAt(kMondayMidnight + 8 * 3600 + 10);
  // Both looks fall in minute 08:00, at 08:00:10; the first queues kCheckInStart, the second finds
  // the minute already examined.
  for (int look = 0; look < 2; ++look) rtCheckCheckInSchedule(d, d->machines, 0, 0, 0);
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, kCheckInStart);
  // The whole 45-minute window, 2700 s, because it opened in this very minute.
  EXPECT_EQ(e.data1, 45 * 60);
  EXPECT_EQ(e.dst_line, line);
  EXPECT_EQ(e.dst_address, address);
  EXPECT_EQ(e.side, d->machines->definition->side);
  EXPECT_NE(PollLocalEvent(&e), 0);  // the second look in the minute queued nothing
  EXPECT_EQ(LastForeignCheckInCheck[7], (kMondayMidnight + 8 * 3600) / 60);
  // The transmitter table keeps its none value although a transmitter with index 7 exists.
  EXPECT_EQ(LastCheckInCheck[7], kCheckInMinuteNone);
}

// The clock moved by the server's own time setting (as the module bus's time
// service moves it), its offset file kept in a folder of the test's own.
class ClockStepTest : public CheckInTest {
 protected:
  // sm_settime keeps its offset file under data_root, so the test points it at its own temporary
  // folder.
  void SetUp() override {
    CheckInTest::SetUp();
    saved_settings_ = GetSettings();
    Settings s = saved_settings_;
    s.data_root = dir_.path();
    SetSettings(s);
  }
  // The step is undone by zeroing TIME_OFFSET before the settings are restored.
  void TearDown() override {
    TIME_OFFSET = 0;
    SetSettings(saved_settings_);
    CheckInTest::TearDown();
  }
  // Seconds from Monday midnight: At(0, 10, 4, 30) is 36270 s past it, and a negative day such as
  // At(-1, ...) falls on the Sunday before.
  static int64_t At(int day, int hour, int minute, int second = 0) {
    return kMondayMidnight + day * 86400 + hour * 3600 + minute * 60 + second;
  }
  // Moves the server time with the server's own setting, not the fake clock; the ASSERT inside
  // means callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StepClockTo(int64_t t) { ASSERT_EQ(sm_settime(static_cast<time_t>(t)), 0); }
  // A transmitter holding the slots, made so that its check-in machine
  // looks at `t` and every 30 s after.
  Device* MakeLookingAt(int index, std::initializer_list<int> slots, int64_t t) {
    // Slots are ORed in, so one transmitter can hold several windows. TIME_OFFSET is zeroed and
    // the clock set 30 s early, so after Seconds(30) the first look has been made at t.
    dbrec::Transmitter* record = AddTransmitter(index, 0);
    for (int slot : slots) record->CheckIn[slot / 8] |= static_cast<uint8_t>(1 << (slot % 8));
    TIME_OFFSET = 0;
    SetAt(t - 30);
    Device* d = Make(index, kZR235);
    Seconds(30);
    return d;
  }
  // Runs the clock on until the device's check-in window starts, at most
  // `limit` seconds; the server time then.
  int64_t UntilStarted(const Device* d, int limit = 30) {
    // Stops at the first second the check-in machine leaves state 0, or at the limit; returns the
    // server time, step included.
    for (int i = 0; i < limit && StateOf(d, "CheckIn2") == 0; ++i) Seconds(1);
    return static_cast<int64_t>(sm_time());
  }
  testing_support::TempDir dir_;
  Settings saved_settings_;
};

TEST_F(ClockStepTest, AStepOverAWindowsOpeningStartsItForTheTimeLeft) {
  // kStarts: the window opens and runs to its row's end; kSkipped: only the skip line is logged;
  // kNothing: no window opens and no skip line is logged.
  enum Outcome { kStarts, kSkipped, kNothing };
  struct Case {
    const char* what;
    int start;  // the window, minutes of the day
    int end;
    uint8_t weekdays;
    int64_t before;  // the clock set from
    int run;         // seconds the clock then runs
    int64_t after;   // to
    Outcome outcome;
  };
  // Cases in order: a 10:05 opening stepped over; a 10:05-10:06 window wholly stepped over; a
  // window opened at 10:05:00 with no look before the step, so it ends at once; a one-hour step
  // over 02:30; two days forward, where only the latest opening counts; a Monday window more than
  // a day back.
  const Case cases[] = {
      {"two minutes over 10:05", 10 * 60 + 5, 10 * 60 + 10, 0x7f, At(0, 10, 4, 30), 0, At(0, 10, 6, 31), kStarts},
      {"over the whole window: it never was", 10 * 60 + 5, 10 * 60 + 6, 0x7f, At(0, 10, 4, 30), 0, At(0, 10, 6, 31),
       kSkipped},
      {"opened before the step: missed at once", 10 * 60 + 5, 10 * 60 + 6, 0x7f, At(0, 10, 4, 45), 25, At(0, 10, 7, 0),
       kStarts},
      {"an hour forward, as daylight saving", 2 * 60 + 30, 3 * 60 + 30, 0x7f, At(0, 1, 59, 30), 0, At(0, 3, 0, 0),
       kStarts},
      {"two days forward: the latest opening", 10 * 60 + 5, 10 * 60 + 10, 0x7f, At(0, 10, 4, 30), 0, At(2, 10, 6, 31),
       kStarts},
      {"a window of Monday only, a day and more back", 10 * 60 + 5, 10 * 60 + 10, 1 << kMonday, At(0, 10, 4, 30), 0,
       At(1, 10, 6, 31), kNothing},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddWindow(slot, c.start, c.end, c.weekdays);
    Device* d = MakeLookingAt(300 + slot, {slot}, c.before);
    ASSERT_NE(d, nullptr);
    // The tail of the DebugOut message, with transmitter and the device's index.
    const std::string skip_line =
        " of transmitter " + std::to_string(300 + slot) + " lay wholly in time the clock stepped over: skipped\n";
    ++slot;
    ASSERT_EQ(StateOf(d, "CheckIn2"), 0) << "not open yet";
    Seconds(c.run);
    ASSERT_NO_FATAL_FAILURE(StepClockTo(c.after));
    DebugCapture log;
    // Up to 60 s, because the first look after the step may come 30 s later.
    const int64_t started = UntilStarted(d, 60);
    const bool skipped = log.Contains(skip_line);
    EXPECT_EQ(skipped, c.outcome == kSkipped) << log.Text();
    if (c.outcome != kStarts) {
      EXPECT_EQ(StateOf(d, "CheckIn2"), 0);
      EXPECT_EQ(Calls(d, kCallTypeInput2), 0);
      continue;
    }
    ASSERT_EQ(StateOf(d, "CheckIn2"), 1) << log.Text();
    EXPECT_TRUE(log.Contains("SendStartCheckIn: queuing an event!\n"));
    // The window keeps the end its row gives it.
    const int64_t day_start = c.after - (c.after - kMondayMidnight) % 86400;
    const int64_t end = day_start + c.end * 60;
    const int left = static_cast<int>(std::max<int64_t>(end - started, 1));
    // Nobody checks in: no call one second before the end, and the call on input 2 at the end.
    EXPECT_EQ(Countdown(d, "CheckIn2"), left);
    // Nobody checks in: the missed check-in's call comes when it ends.
    Seconds(left - 1);
    EXPECT_EQ(Calls(d, kCallTypeInput2), 0);
    Seconds(1);
    EXPECT_EQ(StateOf(d, "CheckIn2"), 2);
    EXPECT_EQ(Calls(d, kCallTypeInput2), 1);
  }
}

// 150 pendants expected from 10:30 to 10:40 each day, the clock at 10:01.
// Stepped over the window, they raise no missed check-in, each window's skip
// logged once; a window the clock passed in real time (the looks came late)
// is missed by all.
TEST_F(ClockStepTest, AStepOverAWholeWindowRaisesNoMissedCheckIn) {
  // The same window for every pendant in every case.
  constexpr int kPendants = 150;
  struct Case {
    const char* what;
    int64_t step;  // seconds the clock is set forward, or 0
    int64_t then;  // seconds it is set forward again a second later, or 0
    int late;      // seconds the clock runs on without a look
    int calls;     // missed check-ins then
  };
  // In the late case there is no step: the window lay in time the clock really passed, so it is
  // found, already over, and missed at once.
  const Case cases[] = {
      {"an hour forward", 3600, 0, 0, 0},
      {"a day and an hour forward", 25 * 3600, 0, 0, 0},
      {"an hour forward, and another a second later", 3600, 3600, 0, 0},
      {"no step, the looks an hour late", 0, 0, 3600, kPendants},
  };
  constexpr int kSlot = 10;
  AddWindow(kSlot, 10 * 60 + 30, 10 * 60 + 40);
  int first = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pendants of the case before are gone.
    ResetEngine();
    // Each case starts with no devices and empty lists; the indices move on by 150 because the
    // earlier records stay in the database.
    InstallDeviceLifecycleHooks();
    SetEngineComm(nullptr);
    ClearAnnunLists();
    std::vector<Device*> pendants;
    TIME_OFFSET = 0;
    SetAt(At(0, 10, 1) - 30);
    for (int i = 0; i < kPendants; ++i) {
      AddTransmitter(first + i, 0)->CheckIn[kSlot / 8] |= static_cast<uint8_t>(1 << (kSlot % 8));
      pendants.push_back(Make(first + i, kZR235));
      ASSERT_NE(pendants.back(), nullptr);
    }
    // The first look of each pendant comes at 10:01:00; the step follows it before the next look.
    Seconds(30);  // every pendant looks at 10:01
    if (c.step != 0) {
      ASSERT_NO_FATAL_FAILURE(StepClockTo(static_cast<int64_t>(sm_time()) + c.step));
    }
    DebugCapture log;
    if (c.then != 0) {
      Seconds(1);
      ASSERT_NO_FATAL_FAILURE(StepClockTo(static_cast<int64_t>(sm_time()) + c.then));
    }
    // Moves the fake clock with no timer tick, so no step is recorded and the looks simply come an
    // hour late.
    clock_.Advance(c.late);
    // After the one second already run in the double-step case, both paths reach the look 30 s
    // after 10:01:00, plus the one second a missed window needs to raise its call.
    Seconds(c.then != 0 ? 30 : 31);
    int calls = 0, open = 0;
    for (const Device* d : pendants) {
      calls += Calls(d, kCallTypeInput2);
      open += StateOf(d, "CheckIn2") == 1 ? 1 : 0;
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(open, 0);
    const std::string text = log.Text();
    size_t skips = 0;
    for (size_t at = text.find("10:30 to 10:40 of transmitter "); at != std::string::npos;
         at = text.find("10:30 to 10:40 of transmitter ", at + 1))
      ++skips;
    // Log capture starts after the first step, so in the double-step case each pendant's skip line
    // is counted once.
    EXPECT_EQ(skips, c.calls == 0 ? static_cast<size_t>(kPendants) : 0u);
    EXPECT_TRUE(c.calls != 0 ||
                log.Contains("check-in window of 10:30 to 10:40 of transmitter " + std::to_string(first) +
                             " lay wholly in time the clock stepped over: "
                             "skipped\n"))
        << text.substr(0, 2000);
    first += kPendants;
  }
}

TEST_F(ClockStepTest, AStepBackExaminesNoMinuteTwiceUnlessItIsLongerThanADay) {
  // Two one-minute windows, 10:05 and 10:08, both on slot bits held by transmitter 320.
  AddWindow(0, 10 * 60 + 5, 10 * 60 + 6);
  AddWindow(1, 10 * 60 + 8, 10 * 60 + 9);
  Device* d = MakeLookingAt(320, {0, 1}, At(0, 10, 4, 40));
  ASSERT_NE(d, nullptr);
  // The look at 10:05:10 opens the 10:05 window; after a check-in and 60 s in all the clock stands
  // near 10:06.
  UntilStarted(d);
  ASSERT_EQ(StateOf(d, "CheckIn2"), 1);
  Seconds(20);
  Send(d, 1017);  // checked in
  ASSERT_EQ(StateOf(d, "CheckIn2"), 0);
  Seconds(40);

  // Back to before 10:05: the window that opened then does not open again,
  // so no second check-in is asked for and no missed one raised.
  ASSERT_NO_FATAL_FAILURE(StepClockTo(At(0, 10, 4, 40)));
  // Until about 10:07:40 every minute has been examined before, so nothing is asked for again.
  DebugCapture log;
  Seconds(180);
  EXPECT_EQ(StateOf(d, "CheckIn2"), 0);
  EXPECT_EQ(Calls(d, kCallTypeInput2), 0);
  EXPECT_FALSE(log.Contains("SendStartCheckIn")) << log.Text();
  // Past the minutes examined before, the next window opens as it should.
  const int64_t started = UntilStarted(d, 120);
  // The 10:08 window opens in its own minute, so its countdown is the whole 60 s.
  EXPECT_EQ(StateOf(d, "CheckIn2"), 1);
  EXPECT_EQ(started / 60, At(0, 10, 8) / 60);
  EXPECT_EQ(Countdown(d, "CheckIn2"), 60);
  Send(d, 1017);

  // Back more than a day: the examination starts afresh.
  ASSERT_NO_FATAL_FAILURE(StepClockTo(At(-1, 10, 4, 40)));
  // A step back of more than a day makes the examination start afresh, so the 10:05 window of the
  // day before opens.
  UntilStarted(d, 60);
  EXPECT_EQ(StateOf(d, "CheckIn2"), 1);
}

// ---------------------------------------------------------------- reset keep-out

TEST_F(TransmitterTest, ResetKeepoutHoldsHardwareFamilyOneOnly) {
  // Only family 1 takes the 15 s keep-out; for any other family rtTransmitterResetTimer queues
  // kResetKeepoutOver at once, so the alarm machine is already in state 2.
  struct Case {
    int family;
    int keepout;
  };
  const Case cases[] = {{1, 15}, {0, 0}, {2, 0}};
  int index = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    auto* t = AddTransmitter(index, 0);
    t->HWFamily = static_cast<uint16_t>(c.family);
    Device* d = Make(index, kZR238);
    ASSERT_NE(d, nullptr);
    Send(d, 1007);
    ASSERT_EQ(Calls(d, kCallTypeInput0), 1);
    if (c.keepout > 0) {
      EXPECT_EQ(StateOf(d, "Alarm"), 1);
      // A reset at 14 s is ignored; at 24 s the keep-out is over (state 2) and the call still
      // stands.
      Seconds(c.keepout - 1);
      Send(d, 1015);  // too early: ignored
      Seconds(10);
      EXPECT_EQ(Calls(d, kCallTypeInput0), 1);
      EXPECT_EQ(StateOf(d, "Alarm"), 2);
    } else {
      EXPECT_EQ(StateOf(d, "Alarm"), 2);
    }
    // The accepted reset moves to state 3; the call ends two seconds later and the machine returns
    // to state 0.
    Send(d, 1015);
    EXPECT_EQ(StateOf(d, "Alarm"), 3);
    Seconds(1);
    EXPECT_EQ(Calls(d, kCallTypeInput0), 1);
    Seconds(1);
    EXPECT_EQ(Calls(d, kCallTypeInput0), 0);
    EXPECT_EQ(StateOf(d, "Alarm"), 0);
    ++index;
  }
}

TEST_F(TransmitterTest, KeepoutSettingRefusesANegativeValue) {
  DebugCapture log;
  // Zero is accepted as it is; only a negative value is replaced by the default 15 and logged.
  rtSetTransmitterResetKeepoutES(nullptr, nullptr, 0, 0, 0);
  EXPECT_EQ(TransmitterResetKeepoutES, 0);
  rtSetTransmitterResetKeepoutES(nullptr, nullptr, -4, 0, 0);
  EXPECT_EQ(TransmitterResetKeepoutES, 15);
  EXPECT_TRUE(log.Contains("Invalid transmitter reset timeout -4 requested\n"));
  // A keep-out of 0 takes the reset of a family 1 alarm at once.
  rtSetTransmitterResetKeepoutES(nullptr, nullptr, 0, 0, 0);
  // With the keep-out at 0 even family 1 goes straight to state 2.
  AddTransmitter(210, 0)->HWFamily = 1;
  Device* d = Make(210, kZR238);
  ASSERT_NE(d, nullptr);
  Send(d, 1007);
  EXPECT_EQ(StateOf(d, "Alarm"), 2);
}

TEST_F(TransmitterTest, MessagingModeFollowsTheDirectedSetting) {
  AddTransmitter(220, 0);
  Device* d = Make(220, kZR232);
  ASSERT_NE(d, nullptr);
  EVTMSG e;
  // Events the instantiation queued are drained so the poll sees only the reply to the direct
  // call.
  while (PollLocalEvent(&e) == 0) {
  }
  rtCheckESMessagingMode(d, d->machines, 0, 0, 0);
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 2213);  // no settings record: not directed
  // With a settings record whose ESDirected is 1 the other event code is queued.
  auto* ino = Add<dbrec::Inovonics>(db_, dbtable::Inovonics);
  ino->ESDirected = 1;
  rtCheckESMessagingMode(d, d->machines, 0, 0, 0);
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 2214);
}

// ---------------------------------------------------------------- location

TEST_F(TransmitterTest, LocationAlgorithmFollowsTheAdvancedLocationHardwareType) {
  auto* ino = Add<dbrec::Inovonics>(db_, dbtable::Inovonics);
  ino->AdvLocHWType = 40;
  struct Case {
    int family;
    int hwtype;
    int state;
  };
  // The exact algorithm (state 2) needs family 1 or 2 and HWType equal to AdvLocHWType 40; each
  // other pairing gets the vague one (state 1).
  const Case cases[] = {{1, 40, 2}, {2, 40, 2}, {0, 40, 1}, {1, 41, 1}, {3, 40, 1}};
  int index = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    auto* t = AddTransmitter(index, 0);
    t->HWFamily = static_cast<uint16_t>(c.family);
    t->HWType = static_cast<uint8_t>(c.hwtype);
    Device* d = Make(index, kZR238);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(StateOf(d, "Location"), c.state);
    ++index;
  }
}

TEST_F(TransmitterTest, FirstLocationReachesCallsWithoutOneAndExpiresAfterTenMinutes) {
  AddTransmitter(310, 0);
  Device* d = Make(310, kZR238);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(StateOf(d, "Location"), 1);  // vague reports
  // The alarm call starts with 0xffff in the low half of data3; the high half is kept to show it
  // survives.
  Send(d, 1007);
  const ANNUNEVT* call = CallOf(d, kCallTypeInput0);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->net.event.data3 & 0xffff, 0xffff);
  const int32_t high = call->net.event.data3 & static_cast<int32_t>(0xffff0000u);

  // A report whose location is 0xffff is dropped before any record or call changes; UpdateAnnun is
  // still 1 from the start of the call.
  Send(d, 1006, 0, 0xffff);  // no location in it
  EXPECT_EQ(call->net.event.data3 & 0xffff, 0xffff);
  EXPECT_EQ(UpdateAnnun.load(), 1);  // from the call start
  UpdateAnnun = 0;

  DebugCapture log;
  // The first real location fills the call's empty low half, keeps the high half, sets the redraw
  // flag and stores all three locations, the time and LocationActive.
  Send(d, 1006, 0, 321, 322, 323);
  EXPECT_EQ(call->net.event.data3 & 0xffff, 321);
  EXPECT_EQ(call->net.event.data3 & static_cast<int32_t>(0xffff0000u), high);
  EXPECT_EQ(UpdateAnnun.load(), 1);
  EXPECT_TRUE(log.Contains("UpdateTransLocation: updated location for transmitter 310 with location 321\n"));
  const dbrec::Transmitter* t = FindTransmitterRec(310);
  EXPECT_EQ(t->Location, 321);
  EXPECT_EQ(t->Location2, 322);
  EXPECT_EQ(t->Location3, 323);
  EXPECT_EQ(t->LocationActive, 1);
  EXPECT_EQ(t->LocationTime, static_cast<uint32_t>(clock_.SystemSeconds()));

  UpdateAnnun = 0;
  // The call's low half is no longer empty, so it keeps 321 and the flag stays 0, while the record
  // takes the new location.
  Send(d, 1006, 0, 555);  // the call keeps its first location
  EXPECT_EQ(call->net.event.data3 & 0xffff, 321);
  EXPECT_EQ(UpdateAnnun.load(), 0);
  EXPECT_EQ(t->Location, 555);

  // LocationActive clears 600 s after the last location report.
  Seconds(599);
  EXPECT_EQ(t->LocationActive, 1);
  Seconds(1);
  EXPECT_EQ(t->LocationActive, 0);
}

TEST_F(TransmitterTest, LocationIsGivenToTheTransmittersFaultsAndNoOtherDevicesCalls) {
  AddTransmitter(320, 0);
  AddTransmitter(321, 0);
  Device* d = Make(320, kZR238);
  Device* other = Make(321, kZR238);
  ASSERT_TRUE(d && other);
  Send(d, 1011);  // tamper fault
  Send(other, 1007);
  ASSERT_EQ(Faults(d, 27), 1);
  // The location reaches fault 27 of this transmitter; the other device's call keeps 0xffff
  // because its source does not match.
  Send(d, 1006, 0, 77);
  for (LCell* c = FaultList; c != nullptr; c = c->next) {
    const auto* r = static_cast<const ANNUNEVT*>(c->item);
    if (r->net.event.data1 == 27) {
      EXPECT_EQ(r->net.event.data3 & 0xffff, 77);
    }
  }
  const ANNUNEVT* others = CallOf(other, kCallTypeInput0);
  ASSERT_NE(others, nullptr);
  EXPECT_EQ(others->net.event.data3 & 0xffff, 0xffff);
}

TEST_F(TransmitterTest, LocationReportOfATransmitterWithoutItsRecordChangesNothing) {
  Device* d = Make(330, kZR238);  // no Transmitter record
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(StateOf(d, "Location"), 1);
  UpdateAnnun = 0;
  DebugCapture log;
  // The setters find no record and log it; the broadcast then finds no active location, so no call
  // changes and UpdateAnnun stays 0.
  Send(d, 1006, 0, 77);
  EXPECT_TRUE(log.Contains("SetTransLocationActive: did not find record for transmitter 330\n"));
  EXPECT_TRUE(log.Contains("UpdateTransLocation: updated location for transmitter 330 with location 77\n"));
  EXPECT_EQ(FindTransmitterRec(330), nullptr);
  EXPECT_EQ(UpdateAnnun.load(), 0);
}

// ---------------------------------------------------------------- signal strength

TEST_F(TransmitterTest, StoredSignalStrengthIsTheStrongestOfABurst) {
  AddTransmitter(400, 0);
  Device* d = Make(400, kZR232);
  ASSERT_NE(d, nullptr);
  const dbrec::Transmitter* t = FindTransmitterRec(400);
  EXPECT_EQ(t->RSSI, 0);
  // Reports 20 s apart keep the burst going; the statement comes 30 s after the last one, at 70 s,
  // and writes the strongest, 70.
  for (int strength : {40, 70, 55}) {
    Send(d, 1003, 0, strength);
    Seconds(20);
  }
  EXPECT_EQ(t->RSSI, 0);  // the burst has not ended
  Seconds(10);
  EXPECT_EQ(t->RSSI, 70);
  // The stored strongest value is cleared at the end of each burst, so a weaker burst is stored as
  // it is.
  Send(d, 1003, 0, 20);  // a new burst starts from nothing
  Seconds(30);
  EXPECT_EQ(t->RSSI, 20);
}

TEST_F(TransmitterTest, SignalStrengthLeavesTheRememberedRoundingParametersAlone) {
  // ZR253 runs both the rounding input and the signal-strength machine; the
  // rounding machine keeps its reminder and period in the same data block.
  auto* schedule = Add<dbrec::RoundingSchedules>(db_, dbtable::RoundingSchedules);
  // Reminder 15 and period 60 are minutes; the rounding machine keeps them as 900 and 3600
  // seconds.
  schedule->Index = 2;
  schedule->WeekDays[0] = 0x7f;
  schedule->Period = 60;
  schedule->Reminder = 15;
  AddTransmitter(420, 0)->Rounding[0] = 1 << 2;
  Device* d = Make(420, kZR253);
  ASSERT_NE(d, nullptr);
  Machine* rounding = MachineNamed(d, "SimpleRoundingInput_10");
  ASSERT_NE(rounding, nullptr);
  rtUpdateRounding(d, rounding, 1, 0, 0);
  RunQueuedEvents();
  int32_t reminder = 0, period = 0;
  ASSERT_EQ(GetRoundingWords(d, &reminder, &period), 0);
  ASSERT_EQ(reminder, 900);
  ASSERT_EQ(period, 3600);

  const dbrec::Transmitter* t = FindTransmitterRec(420);
  // The rounding words are unchanged after each save, so clearing and updating touch only the byte
  // at kTransmitterMaxRSSIOffset.
  for (int strength : {20, 35}) {
    SCOPED_TRACE(strength);
    Send(d, 1003, 0, strength);
    Seconds(30);
    EXPECT_EQ(t->RSSI, strength);  // not seeded from the rounding words
    ASSERT_EQ(GetRoundingWords(d, &reminder, &period), 0);
    EXPECT_EQ(reminder, 900);
    EXPECT_EQ(period, 3600);
  }
}

TEST_F(TransmitterTest, SignalStrengthArmsTheAutosaveAtMostOncePerInterval) {
  AddTransmitter(410, 0);
  // Instantiation runs the statement once with strength 0, and nothing has armed yet, so it arms.
  Device* d = Make(410, kZR232);  // its first statement (0) arms at once
  ASSERT_NE(d, nullptr);
  const dbrec::Transmitter* t = FindTransmitterRec(410);
  EXPECT_GT(RefreshLimit.load(), 0);
  // Zeroed as after a save, and the arming time stays at instantiation. Each later statement comes
  // 30 s after the one before: 30, 60, 90, 120 and 150 s after it.
  RefreshDelay = 0;  // as if saved
  RefreshLimit = 0;
  struct Step {
    int strength;
    int delay_before;
    int limit_before;
    bool arms;  // else the timers stay as they were
  };
  // One burst every 30 s: the statement ends each burst 30 s after its start.
  const Step steps[] = {
      {50, 0, 0, false},   // 30 s after the last arming: too soon
      {60, 0, 0, true},    // 60 s after it
      {61, 0, 0, false},   // 30 s after that
      {62, 3, 40, false},  // a save armed by another change is neither moved nor stretched
      {63, 0, 0, true},    // 90 s after the last arming
  };
  // Each step writes the strength to the record. It re-arms only when no save is pending and 60 s
  // have passed since the last arming; a pending save (3 and 40) is left as it was.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.strength);
    RefreshDelay = s.delay_before;
    RefreshLimit = s.limit_before;
    Send(d, 1003, 0, s.strength);
    Seconds(30);
    EXPECT_EQ(t->RSSI, s.strength);
    if (s.arms) {
      EXPECT_EQ(RefreshDelay.load(), 10);
      EXPECT_EQ(RefreshLimit.load(), 60);
    } else {
      EXPECT_EQ(RefreshDelay.load(), s.delay_before);
      EXPECT_EQ(RefreshLimit.load(), s.limit_before);
    }
  }
}

// ---------------------------------------------------------------- removal

TEST_F(TransmitterTest, RemovingATransmitterEndsEachOfItsCallsAndFaults) {
  // Two transmitters, so the removal can be seen to spare the other one's call.
  AddTransmitter(500, 0);
  AddTransmitter(501, 0);
  Device* d = Make(500, kZR238);
  Device* other = Make(501, kZR238);
  ASSERT_TRUE(d && other);
  Machine* m = MachineNamed(d, "Alarm");
  ASSERT_NE(m, nullptr);
  // Calls on inputs 0 and 1 are started directly, besides the tamper fault and the other device's
  // alarm.
  rtStartCall(d, m, 0, 0, 0);
  rtStartCall(d, m, 1, 0, 0);
  Send(d, 1011);  // and a tamper fault
  Send(other, 1007);
  ASSERT_EQ(Calls(d, kCallTypeInput0) + Calls(d, kCallTypeInput1), 2);
  ASSERT_EQ(Faults(d, 27), 1);
  // Discards the messages the calls and fault produced so far.
  BusEventCodes();
  UpdateAnnun = 0;

  DebugCapture log;
  // Destroying the transmitter runs TransmitterKillEvents: each of its records leaves both lists
  // and the redraw flag is set.
  DestroyTransmitter(500);
  EXPECT_TRUE(log.Contains("TransmitterKillEvents\n"));
  std::vector<int> codes = BusEventCodes();
  // The bus sees code 308 twice and code 310 once, one message for each call and one for the fault
  // ended; the other device's call is the only one left.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 308), 2);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 310), 1);
  EXPECT_EQ(Calls(d, kCallTypeInput0) + Calls(d, kCallTypeInput1), 0);
  EXPECT_EQ(Faults(d, 27), 0);
  EXPECT_EQ(Calls(other, kCallTypeInput0), 1);
  EXPECT_EQ(LCount(CallList), 1);
  EXPECT_EQ(UpdateAnnun.load(), 1);
}

// ---------------------------------------------------------------- incident reports

TEST_F(TransmitterTest, IncidentStartTimeIsKeptInTheReportDevicesData) {
  const DeviceDef* def = GetDeviceDefByType(123);
  ASSERT_NE(def, nullptr);
  Device* report = InstantiateDevice(def, kModule, 255, 181, 0, 181, 0, 0);
  ASSERT_NE(report, nullptr);
  ASSERT_NE(report->data, nullptr);
  // The action stores CurrentTime as a signed 32-bit value at offset 100 with memcpy, and the test
  // reads it back the same way.
  CurrentTime = 1797240000;
  rtSaveIncidentStartTime(report, report->machines, 0, 0, 0);
  int32_t stored = 0;
  memcpy(&stored, static_cast<uint8_t*>(report->data) + kIncidentStartTimeOffset, sizeof stored);
  EXPECT_EQ(stored, 1797240000);
  // A device without that data block is left alone.
  AddTransmitter(600, 0);
  Device* d = Make(600, kZR232);
  ASSERT_NE(d, nullptr);
  // For a device whose block is too small the action logs and returns; the test compares the first
  // 12 bytes of its block before and after.
  uint8_t before[12];
  memcpy(before, d->data, sizeof before);
  rtSaveIncidentStartTime(d, d->machines, 0, 0, 0);
  EXPECT_EQ(memcmp(before, d->data, sizeof before), 0);
}

}  // namespace
