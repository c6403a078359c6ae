#include "state/sm_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "state/actions.h"
#include "state/lifecycle.h"
#include "state/signals.h"
#include "state/sm_fixture_tables.h"

namespace {

struct Rec {
  const Device* device;
  std::string machine;
  long a1;
  EVTMSG event;
  bool had_event;
  std::string payload;
};
std::vector<Rec> g_recs;
std::string g_text;

}  // namespace

// Test-only actions named by the fixture machines.
void tRecord(Device* d, Machine* m, intptr_t a1, intptr_t, intptr_t) {
  Rec r{d, m->definition->name, static_cast<long>(a1), {}, CurrentEvent != nullptr, {}};
  if (CurrentEvent) r.event = *CurrentEvent;
  if (CurrentPayload) r.payload = CurrentPayload;
  g_recs.push_back(r);
}

void tRecordText(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) { g_text = reinterpret_cast<const char*>(a1); }

// Makes one recording device at line 9, address 9, the first time it runs.
int g_made = 0;
void tMakeDevice(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  if (g_made++ == 0) InstantiateDevice(&fixture_DevTransmitter, 79, 255, 9, 9, 9, 9, 0);
}

namespace {

EVTMSG Event(int code, int module = 79, int type = 255, int line = 255, int address = 255, int side = 2) {
  EVTMSG e = {};
  e.type = code;
  e.dst_module = static_cast<uint8_t>(module);
  e.dst_type = static_cast<uint8_t>(type);
  e.dst_line = static_cast<uint8_t>(line);
  e.dst_address = static_cast<uint8_t>(address);
  e.side = static_cast<uint8_t>(side);
  return e;
}

std::vector<long> A1s() {
  std::vector<long> out;
  for (const Rec& r : g_recs) out.push_back(r.a1);
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEngine();
    MyModule = 79;
    clock_.Set(1765724692, 1000);  // Sunday 14 December 2025, 15:04:52 UTC
    SetClockSource(&clock_);
    g_recs.clear();
    g_text.clear();
  }
  void TearDown() override {
    ResetEngine();
    SetClockSource(nullptr);
  }
  Device* Make(const DeviceDef& def, int line, int address, int module = 79, int match_module = 255) {
    return InstantiateDevice(&def, module, match_module, line, address, line, address, 0);
  }
  void Send(EVTMSG e) { DispatchEvent(&e, nullptr); }
  static Machine* MachineOf(Device* d, const char* name) {
    for (Machine* m = d->machines; m; m = m->next)
      if (std::strcmp(m->definition->name, name) == 0) return m;
    return nullptr;
  }
  FakeClockSource clock_;
};

TEST_F(EngineTest, InitListRunsThenStateZeroWithAValidEmptyEvent) {
  Device* d = Make(fixture_DevEngine, 1, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(A1s(), (std::vector<long>{20, 21}));  // init, then entry of S0
  for (const Rec& r : g_recs) {
    EXPECT_TRUE(r.had_event);
    EXPECT_EQ(r.event.type, 0);
  }
  EXPECT_EQ(CurrentEvent, nullptr);
  Machine* m = MachineOf(d, "fixture_sta_Reenter_001");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state, &m->definition->states[0]);
  EXPECT_EQ(m->countdown, 7);
  for (Machine* each = d->machines; each; each = each->next) EXPECT_NE(each->state, nullptr);
}

TEST_F(EngineTest, OnlyTheFirstMatchingTransitionRunsAndLaterRowsSeeTheNewState) {
  Device* d = Make(fixture_DevEngine, 1, 1);
  g_recs.clear();
  // Side A events: the side-B derived machine of this device stays out.
  Send(Event(500, 79, 255, 255, 255, 0));
  EXPECT_EQ(A1s(), (std::vector<long>{1}));
  g_recs.clear();
  Send(Event(501, 79, 255, 255, 255, 0));  // rows after rtsetstate still run; entry of S1 in between
  EXPECT_EQ(A1s(), (std::vector<long>{3, 5, 4}));
  g_recs.clear();
  Send(Event(501, 79, 255, 255, 255, 0));  // offered once per machine: now S1's transition
  EXPECT_EQ(A1s(), (std::vector<long>{6}));
  EXPECT_NE(d, nullptr);
}

TEST_F(EngineTest, ReenteringAStateRunsExitThenEntryAndRestartsItsTimer) {
  Device* d = Make(fixture_DevEngine, 1, 1);
  Machine* m = MachineOf(d, "fixture_sta_Reenter_001");
  m->countdown = 3;
  g_recs.clear();
  Send(Event(600));
  EXPECT_EQ(A1s(), (std::vector<long>{22, 21}));
  EXPECT_EQ(m->countdown, 7);
  EXPECT_EQ(m->state, &m->definition->states[0]);
}

TEST_F(EngineTest, TimerSetAfterAStateChangeWinsOverTheEntryList) {
  Device* d = Make(fixture_DevEngine, 1, 1);
  Machine* m = MachineOf(d, "fixture_sta_Reenter_001");
  g_recs.clear();
  Send(Event(601));
  EXPECT_EQ(A1s(), (std::vector<long>{22, 23}));
  EXPECT_EQ(m->state, &m->definition->states[2]);
  EXPECT_EQ(m->countdown, 30);
}

TEST_F(EngineTest, QueuedEventsArriveAfterEveryDeviceSawTheCurrentOneInQueuedOrder) {
  Device* a = Make(fixture_DevQueueDevice, 1, 1);
  Device* b = Make(fixture_DevQueueDevice, 1, 2);
  clock_.Advance(5);
  Send(Event(700, 79, 201));
  ASSERT_EQ(g_recs.size(), 4u);  // nothing queued has been seen yet
  for (const Rec& r : g_recs) EXPECT_EQ(r.event.type, 700);
  EXPECT_EQ(g_recs[0].device, a);
  EXPECT_EQ(g_recs[2].device, b);
  g_recs.clear();
  RunQueuedEvents();
  std::vector<std::pair<const Device*, int>> got;
  for (const Rec& r : g_recs) got.push_back({r.device, r.event.type});
  EXPECT_EQ(got, (std::vector<std::pair<const Device*, int>>{{a, 701}, {a, 702}, {b, 701}, {b, 702}}));
  // A queued event is addressed from the device to itself and stamped.
  const EVTMSG& e = g_recs[0].event;
  EXPECT_EQ(e.src_module, 79);
  EXPECT_EQ(e.src_type, 201);
  EXPECT_EQ(e.src_line, 1);
  EXPECT_EQ(e.src_address, 1);
  EXPECT_EQ(e.dst_module, 79);
  EXPECT_EQ(e.dst_type, 201);
  EXPECT_EQ(e.dst_line, 1);
  EXPECT_EQ(e.dst_address, 1);
  EXPECT_EQ(e.side, 2);
  EXPECT_EQ(e.time, 1765724692 + 5);
  EXPECT_EQ(CurrentEvent, nullptr);
}

TEST_F(EngineTest, QueuedEventsCarryTheirArguments) {
  Make(fixture_DevQueueDevice, 1, 1);
  Send(Event(710, 79, 201));
  EVTMSG copy = Event(712, 79, 201);
  copy.data1 = 7;
  copy.data2 = -8;
  copy.data3 = 9;
  Send(copy);
  g_recs.clear();
  RunQueuedEvents();
  ASSERT_EQ(g_recs.size(), 2u);
  EXPECT_EQ(g_recs[0].event.type, 711);
  EXPECT_EQ(g_recs[0].event.data1, 42);
  EXPECT_EQ(g_recs[0].event.data2, 0);
  EXPECT_EQ(g_recs[1].event.type, 713);
  EXPECT_EQ(g_recs[1].event.data1, 7);
  EXPECT_EQ(g_recs[1].event.data2, -8);
  EXPECT_EQ(g_recs[1].event.data3, 9);
}

TEST_F(EngineTest, SideFiltersAndTheSideOfQueuedEvents) {
  Make(fixture_DevSides, 1, 1);
  struct Case {
    int side;
    std::vector<long> machines;  // tRecord argument: 0 A, 1 B, 2 any
  } cases[] = {{0, {0, 2}}, {1, {1, 2}}, {2, {0, 1, 2}}};
  for (const Case& c : cases) {
    g_recs.clear();
    Send(Event(800, 79, 255, 255, 255, c.side));
    EXPECT_EQ(A1s(), c.machines) << "side " << c.side;
  }
  g_recs.clear();
  Send(Event(801, 79, 255, 255, 255, 2));
  RunQueuedEvents();  // the side-B machine's event has side 1
  EXPECT_EQ(A1s(), (std::vector<long>{1, 2}));
  ASSERT_FALSE(g_recs.empty());
  EXPECT_EQ(g_recs[0].event.side, 1);
}

TEST_F(EngineTest, MatchingRulesWithCoDevicesAndAmbassadors) {
  Device* central = Make(fixture_DevCentral, 255, 255);
  Device* amb5 = InstantiateDevice(&fixture_DevAmbassador, 5, 5, 255, 255, 255, 255, 0);
  Device* amb6 = InstantiateDevice(&fixture_DevAmbassador, 6, 6, 255, 255, 255, 255, 0);
  Device* mon1 = Make(fixture_DevMonitor, 0, 1);
  Device* co1 = InstantiateDevice(&fixture_DevStandardMonitor, 79, 255, 0, 1, 0, 1, 1);
  SetCoDevice(mon1, co1);
  Device* mon2 = Make(fixture_DevMonitor, 0, 2);
  Device* co2 = InstantiateDevice(&fixture_DevStandardMonitor, 79, 255, 0, 2, 0, 2, 1);
  SetCoDevice(mon2, co2);
  Device* tx = Make(fixture_DevTransmitter, 1, 5);
  std::map<const Device*, std::string> names = {{central, "central"}, {amb5, "amb5"}, {amb6, "amb6"},
                                                {co1, "co1"},         {co2, "co2"},   {tx, "tx"}};
  struct Case {
    int module, type, line, address;
    std::vector<std::string> reached;
  } cases[] = {
      {79, 53, 0, 1, {"co1"}},  // the monitor type reaches the co-device through its container
      {79, 51, 0, 2, {"co2"}},  // the container fits: its co-device follows untested
      {79, 255, 0, 1, {"central", "co1"}},
      {5, 101, 255, 255, {"amb5"}},
      {255, 101, 255, 255, {"amb5", "amb6"}},
      {79, 101, 255, 255, {}},
      {79, 84, 1, 5, {"tx"}},
      {79, 60, 1, 5, {}},  // a station type: no device here
      {79, 255, 1, 5, {"central", "tx"}},
      {255, 255, 255, 255, {"central", "amb5", "amb6", "co1", "co2", "tx"}},
      {6, 255, 255, 255, {"central", "amb6", "co1", "co2", "tx"}},
      {6, 255, 0, 255, {"central", "amb6", "co1", "co2"}},
  };
  for (bool indexed : {true, false}) {
    SetIndexedDispatch(indexed);
    for (const Case& c : cases) {
      g_recs.clear();
      Send(Event(950, c.module, c.type, c.line, c.address));
      std::vector<std::string> got;
      for (const Rec& r : g_recs) got.push_back(names[r.device]);
      EXPECT_EQ(got, c.reached) << (indexed ? "indexed " : "linear ") << c.module << "/" << c.type << "/" << c.line
                                << "/" << c.address;
    }
  }
}

// The index keeps the candidates of the last fully addressed event; a device
// made at that place since is reached by the next such event.
TEST_F(EngineTest, ADeviceMadeBetweenTwoEventsToTheSamePlaceGetsTheSecond) {
  Device* first = Make(fixture_DevTransmitter, 1, 1);
  Send(Event(950, 79, 255, 1, 1));
  ASSERT_EQ(g_recs.size(), 1u);
  Device* second = Make(fixture_DevTransmitter, 1, 1);
  Device* everywhere = InstantiateDevice(&fixture_DevTransmitter, 79, 255, 2, 2, 255, 255, 0);
  g_recs.clear();
  Send(Event(950, 79, 255, 1, 1));
  std::vector<const Device*> reached;
  for (const Rec& r : g_recs) reached.push_back(r.device);
  EXPECT_EQ(reached, (std::vector<const Device*>{first, second, everywhere}));
}

TEST_F(EngineTest, ADeviceMadeDuringADispatchGetsTheEventAsTheWalkWouldGiveIt) {
  for (bool indexed : {true, false}) {
    ResetEngine();
    SetIndexedDispatch(indexed);
    g_made = 0;
    g_recs.clear();
    Make(fixture_DevTransmitter, 1, 1);
    InstantiateDevice(&fixture_DevMakerDevice, 79, 255, 1, 2, 255, 255, 0);  // fits every line and address
    Send(Event(950, 79, 255, 9, 9));                                         // the device made at 9/9 is reached too
    ASSERT_EQ(g_recs.size(), 1u) << indexed;
    EXPECT_EQ(g_recs[0].device->line, 9);
    g_recs.clear();
    Send(Event(950, 79, 84, 9, 9));
    EXPECT_EQ(g_recs.size(), 1u) << indexed;
  }
}

TEST_F(EngineTest, DeadDevicesAndTheirCoDevicesAreSkipped) {
  Device* mon = Make(fixture_DevMonitor, 0, 1);
  SetCoDevice(mon, InstantiateDevice(&fixture_DevStandardMonitor, 79, 255, 0, 1, 0, 1, 1));
  Device* tx = Make(fixture_DevTransmitter, 1, 5);
  mon->dead = 1;
  for (bool indexed : {true, false}) {
    SetIndexedDispatch(indexed);
    g_recs.clear();
    Send(Event(950, 255, 255, 255, 255));
    ASSERT_EQ(g_recs.size(), 1u);
    EXPECT_EQ(g_recs[0].device, tx);
  }
}

// The index must deliver exactly what the plain walk delivers, in the same
// order, for any event.
TEST_F(EngineTest, IndexedDeliveryEqualsTheLinearWalkOnRandomEvents) {
  std::mt19937 rng(12345);
  auto pick = [&](std::initializer_list<int> values) {
    std::vector<int> v(values);
    return v[rng() % v.size()];
  };
  Make(fixture_DevCentral, 255, 255);
  for (int m = 1; m <= 6; ++m) InstantiateDevice(&fixture_DevAmbassador, m, m, 255, 255, 255, 255, 0);
  for (int a = 0; a < 6; ++a) {
    Device* mon = Make(fixture_DevMonitor, 0, a);
    SetCoDevice(mon, InstantiateDevice(&fixture_DevStandardMonitor, 79, 255, 0, a, 0, a, 1));
  }
  for (int line = 1; line <= 3; ++line)
    for (int a = 0; a < 8; ++a) Make(fixture_DevTransmitter, line, a);
  for (int a = 0; a < 5; ++a) {
    Device* f = Make(fixture_DevForeignDevice, 100, a);
    if (a % 2) SetCoDevice(f, InstantiateDevice(&fixture_DevVayyar, 79, 255, 100, a, 100, a, 1));
  }
  // A device whose match fields differ from its own place, and one made late.
  InstantiateDevice(&fixture_DevTransmitter, 79, 3, 2, 2, 255, 4, 0);
  Make(fixture_DevCentral, 1, 255);
  for (int i = 0; i < 3000; ++i) {
    EVTMSG e = Event(950, pick({79, 255, 3, 5, 1}), pick({255, 53, 51, 84, 100, 101, 75, 76, 60}),
                     pick({255, 0, 1, 2, 3, 100}), pick({255, 0, 1, 2, 4, 5, 7}), pick({0, 1, 2}));
    std::vector<const Device*> by_index, by_walk;
    SetIndexedDispatch(true);
    g_recs.clear();
    Send(e);
    for (const Rec& r : g_recs) by_index.push_back(r.device);
    SetIndexedDispatch(false);
    g_recs.clear();
    Send(e);
    for (const Rec& r : g_recs) by_walk.push_back(r.device);
    ASSERT_EQ(by_index, by_walk) << "event " << i << " " << int(e.dst_module) << "/" << int(e.dst_type) << "/"
                                 << int(e.dst_line) << "/" << int(e.dst_address);
  }
}

// ---- a device whose machines take few codes: written by hand, to hold
// machines without states and a row that needs a right next to plain ones
const FuncEntry kRec1[] = {{&tRecord, 1, 0, 0}};
const FuncEntry kRec2[] = {{&tRecord, 2, 0, 0}};
const FuncEntry kRec3[] = {{&tRecord, 3, 0, 0}};
const FuncEntry kRec4ToState1[] = {{&tRecord, 4, 0, 0}, {&rtsetstate, 1, 0, 0}};
const FuncEntry kRec5ToState0[] = {{&tRecord, 5, 0, 0}, {&rtsetstate, 0, 0, 0}};
const TransitionDef kSideARows[] = {{500, 0, 1, kRec1}, {501, 0, 1, kRec2}};
const StateDef kSideAStates[] = {{nullptr, nullptr, kSideARows, 0, 0, 2}};
const TransitionDef kRightRows[] = {{500, 0, 1, kRec1, kRightStation}, {502, 0, 1, kRec3}};
const StateDef kRightStates[] = {{nullptr, nullptr, kRightRows, 0, 0, 2}};
const TransitionDef kTwoStateRows0[] = {{501, 0, 2, kRec4ToState1}};
const TransitionDef kTwoStateRows1[] = {{503, 0, 2, kRec5ToState0}, {500, 0, 1, kRec3}};
const StateDef kTwoStates[] = {{nullptr, nullptr, kTwoStateRows0, 0, 0, 1},
                               {nullptr, nullptr, kTwoStateRows1, 0, 0, 2}};
const MachineDef kStateless = {nullptr, nullptr, 0, kSideAny, 0, "hand_Stateless"};
const MachineDef kSideAMachine = {nullptr, kSideAStates, 0, kSideA, 1, "hand_SideA"};
const MachineDef kRightMachine = {nullptr, kRightStates, 0, kSideAny, 1, "hand_Right"};
const MachineDef kStatelessB = {nullptr, nullptr, 0, kSideB, 0, "hand_StatelessB"};
const MachineDef kTwoStateMachine = {nullptr, kTwoStates, 0, kSideAny, 2, "hand_TwoStates"};
const MachineDef* const kSparseList[] = {&kStateless,  &kSideAMachine,    &kRightMachine,
                                         &kStatelessB, &kTwoStateMachine, nullptr};
const DeviceDef kSparseDevice = {"Sparse", kSparseList, nullptr, nullptr, 212};

// A device's machines that have no row for a code are passed over without a
// search; what runs and what is logged must be what the walk of every
// machine gives: the same rows in the same order, the "no state" line for
// each machine without a state on the event's side, the refusal of a row
// that needs a right.
TEST_F(EngineTest, MachinesWithoutARowForTheCodeChangeNothingObservable) {
  struct Step {
    int code, side;
    std::vector<long> recorded;
    int no_state_lines;
    bool refused;
  } steps[] = {
      {500, 2, {1}, 2, true},  // the right machine refuses; the two-state one is in state 0
      {500, 0, {1}, 1, true},    {500, 1, {}, 2, true},   {501, 2, {2, 4}, 2, false},
      {500, 2, {1, 3}, 2, true},  // the two-state machine now takes 500 as well
      {503, 1, {5}, 2, false},   {502, 0, {3}, 1, false}, {504, 2, {}, 2, false},
      {0, 2, {}, 2, false},      {-7, 1, {}, 2, false},   {32000, 2, {}, 2, false},
  };
  std::string walk_log, plan_log;
  std::vector<long> walk_recs, plan_recs;
  for (bool plan : {false, true}) {
    ResetEngine();
    SetIndexedDispatch(plan);
    g_recs.clear();
    Make(kSparseDevice, 4, 4);
    DebugCapture log;
    std::string all;
    for (const Step& s : steps) {
      log.Clear();
      g_recs.clear();
      Send(Event(s.code, 79, 255, 255, 255, s.side));
      EXPECT_EQ(A1s(), s.recorded) << s.code << " side " << s.side << (plan ? " plan" : " walk");
      EXPECT_EQ(log.Count("StateMachine: machine has no state!\n"), s.no_state_lines) << s.code << " side " << s.side;
      EXPECT_EQ(log.Contains("StateMachine: hand_Right refused event 500: access right 2 not held\n"), s.refused)
          << s.code << " side " << s.side;
      for (long a1 : A1s()) (plan ? plan_recs : walk_recs).push_back(a1);
      all += log.Text();
    }
    (plan ? plan_log : walk_log) = all;
  }
  EXPECT_EQ(plan_recs, walk_recs);
  EXPECT_EQ(plan_log, walk_log);  // the same lines in the same order
}

TEST_F(EngineTest, TimerTicksOnTheFakeClock) {
  Device* d = Make(fixture_DevTimed, 1, 1);
  Machine* m = d->machines;
  EXPECT_EQ(ServiceTimers(), 0);  // the first call only takes the second
  Send(Event(900));
  EXPECT_EQ(m->countdown, 1);
  struct Case {
    int jump;
    size_t ticks;
    bool logged;
  } cases[] = {{1, 1, false}, {10, 10, true}, {15, 15, true}, {16, 1, true}, {20, 1, true}, {-5, 1, true}};
  for (const Case& c : cases) {
    g_recs.clear();
    DebugCapture log;
    clock_.Set(clock_.SystemSeconds(), clock_.RawMonotonicSeconds() + c.jump);
    EXPECT_EQ(ServiceTimers(), 1);
    EXPECT_EQ(g_recs.size(), c.ticks) << "jump " << c.jump;
    EXPECT_EQ(log.Contains("ServiceTimers: unexpected delta " + std::to_string(c.jump) + "\n"), c.logged);
    for (const Rec& r : g_recs) {
      EXPECT_EQ(r.event.type, 302);
      EXPECT_EQ(r.event.side, 0);
      EXPECT_EQ(r.event.src_type, 203);
      EXPECT_EQ(r.event.dst_line, 1);
    }
  }
  g_recs.clear();
  EXPECT_EQ(ServiceTimers(), 0);  // same second: nothing
  Send(Event(901));               // the timer stopped
  clock_.Advance(3);
  ServiceTimers();
  EXPECT_TRUE(g_recs.empty());
}

TEST_F(EngineTest, TimerOfOneRaises302AtTheNextTickAndAStoppedTimerStaysOff) {
  Device* d = Make(fixture_DevEngine, 1, 1);
  Machine* m = MachineOf(d, "fixture_sta_Reenter_001");
  ServiceTimers();
  Send(Event(602));  // rtTimer (1); its 302 row does not re-arm
  g_recs.clear();
  clock_.Advance(1);
  ServiceTimers();
  EXPECT_EQ(A1s(), (std::vector<long>{302}));
  EXPECT_EQ(m->countdown, 0);
  g_recs.clear();
  clock_.Advance(1);
  ServiceTimers();
  EXPECT_TRUE(g_recs.empty());
}

TEST_F(EngineTest, MinuteClockRaises1567WithItsFields) {
  Make(fixture_DevTimed, 1, 1);
  Make(fixture_DevSides, 1, 2);  // no side filter of its own for 1567: nothing recorded there
  ServiceClocks();               // the first call always raises it
  ASSERT_EQ(g_recs.size(), 1u);
  const EVTMSG& e = g_recs[0].event;
  EXPECT_EQ(e.type, 1567);
  EXPECT_EQ(e.data1, (15 << 16) | (4 << 8) | 52);
  EXPECT_EQ(e.data2, (125 << 16) | (11 << 8) | 14);  // years since 1900, month 0-11
  EXPECT_EQ(e.data3, 15 * 60 + 4);
  EXPECT_EQ(e.time, 1765724692);
  EXPECT_EQ(e.dst_module, 255);
  EXPECT_EQ(e.dst_type, 255);
  EXPECT_EQ(e.dst_line, 255);
  EXPECT_EQ(e.dst_address, 255);
  EXPECT_EQ(e.priority, 0);  // weekday: Sunday
  EXPECT_EQ(e.side, 0);
  EXPECT_EQ(e.src_module, 0);
  g_recs.clear();
  clock_.Advance(7);  // 15:04:59: same minute
  ServiceClocks();
  EXPECT_TRUE(g_recs.empty());
  clock_.Advance(1);  // 15:05:00
  ServiceClocks();
  ASSERT_EQ(g_recs.size(), 1u);
  EXPECT_EQ(g_recs[0].event.data3, 15 * 60 + 5);
}

TEST_F(EngineTest, MachinesThatKeepQueuingEachOtherAreCut) {
  Make(fixture_DevLoop, 1, 1);
  DebugCapture log;
  Send(Event(1000));
  RunQueuedEvents();
  EXPECT_TRUE(log.Contains("RunQueuedEvents: machines keep queuing events"));
  EVTMSG left;
  EXPECT_EQ(PollLocalEvent(&left), -1);
}

TEST_F(EngineTest, APayloadReachesActionsAsNulTerminatedText) {
  Make(fixture_DevTimed, 1, 1);
  const char bytes[4] = {'a', 'b', 'c', 'd'};  // no NUL of its own
  EVTMSG e = Event(950, 79, 203, 1, 1);
  e.type = 1567;
  DispatchEventWithPayload(&e, bytes, 3);
  ASSERT_EQ(g_recs.size(), 1u);
  EXPECT_EQ(g_recs[0].payload, "abc");
  EXPECT_EQ(CurrentPayload, nullptr);
}

TEST_F(EngineTest, TextArgumentsAndDerivedMachines) {
  Device* d = Make(fixture_DevEngine, 1, 1);
  Send(Event(1100));
  EXPECT_EQ(g_text, "hello, world");
  Machine* m = MachineOf(d, "fixture_sta_Derived_011");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->definition->side, 1);
  g_recs.clear();
  Send(Event(502, 79, 255, 255, 255, 1));  // 500 became 502, argument 1 became 9
  EXPECT_EQ(A1s(), (std::vector<long>{9}));
  g_recs.clear();
  Send(Event(501, 79, 255, 255, 255, 1));  // FirstMatch (any side) and Derived both step
  EXPECT_EQ(A1s(), (std::vector<long>{3, 5, 4, 3, 7, 4}));
  g_recs.clear();
  Send(Event(501, 79, 255, 255, 255, 1));
  EXPECT_EQ(A1s(), (std::vector<long>{6, 8}));
  Send(Event(503, 79, 255, 255, 255, 1));
  EXPECT_EQ(m->state, &m->definition->states[0]);
}

// ---- counters and guards: written by hand, since no machine source uses them
void Rec40(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) { tRecord(d, m, 40, 0, 0); }
void Rec41(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) { tRecord(d, m, 41, 0, 0); }
void Rec70(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) { tRecord(d, m, 70, 0, 0); }
void Rec71(Device* d, Machine* m, intptr_t, intptr_t, intptr_t) { tRecord(d, m, 71, 0, 0); }
const FuncEntry kZeroList[] = {{&Rec70, 0, 0, 0}};
const FuncEntry kNonzeroList[] = {{&Rec71, 0, 0, 0}};
const CounterDef kCounter = {kNonzeroList, kZeroList, 1, 1};
const CounterDef kOtherCounter = {nullptr, nullptr, 0, 0};
const Guard kGuardSet[] = {{0, &kCounter}};
const Guard kGuardClear[] = {{1, &kCounter}};
const Guard kGuardMissing[] = {{0, &kOtherCounter}};
const FuncEntry kL40[] = {{&Rec40, 0, 0, 0}};
const FuncEntry kL41[] = {{&Rec41, 0, 0, 0}};
const GuardList kWhenSet = {1, kGuardSet, kL41};
const GuardList kWhenClear = {1, kGuardClear, kL40};
const GuardList kWhenMissing = {1, kGuardMissing, kL41};
const FuncEntry kInc[] = {{&rtIncrement, reinterpret_cast<intptr_t>(&kCounter), 0, 0}};
const FuncEntry kDec[] = {{&rtDecrement, reinterpret_cast<intptr_t>(&kCounter), 0, 0}};
const FuncEntry kBadState[] = {{&rtsetstate, 5, 0, 0}};
const TransitionDef kTransitions[] = {
    {400, 1, 1, &kWhenSet}, {400, 1, 1, &kWhenClear},   {401, 0, 1, kInc},
    {402, 0, 1, kDec},      {403, 1, 1, &kWhenMissing}, {404, 0, 1, kBadState},
};
const StateDef kStates[] = {{nullptr, nullptr, kTransitions, 0, 0, 6}};
const MachineDef kCounting = {nullptr, kStates, 0, 2, 1, "hand_counting"};
const MachineDef* const kCountingList[] = {&kCounting, nullptr};
const CounterDef* const kCounters[] = {&kCounter, nullptr};
const DeviceDef kCountingDevice = {"Counting", kCountingList, kCounters, nullptr, 210};
const DeviceDef kNoCounterDevice = {"NoCounter", kCountingList, nullptr, nullptr, 211};

TEST_F(EngineTest, CountersRunTheirListsAndGuardsChooseTransitions) {
  Device* d = Make(kCountingDevice, 1, 1);
  ASSERT_NE(GetDeviceCounters(d), nullptr);
  struct Step {
    int code;
    std::vector<long> recorded;
    int value;
  } steps[] = {
      {400, {40}, 0},  // guard asking for a nonzero counter fails: the next transition
      {401, {71}, 1},  // 0 -> 1 runs the nonzero list
      {401, {}, 2},   {400, {41}, 2}, {402, {}, 1}, {402, {70}, 0},  // 1 -> 0 runs the zero list
  };
  for (const Step& s : steps) {
    g_recs.clear();
    Send(Event(s.code));
    EXPECT_EQ(A1s(), s.recorded) << s.code;
    EXPECT_EQ(GetDeviceCounters(d)->value, s.value) << s.code;
  }
  DebugCapture log;
  Send(Event(402));
  EXPECT_TRUE(log.Contains("Decrement: counter already at 0\n"));
  EXPECT_EQ(GetDeviceCounters(d)->value, 0);
  g_recs.clear();
  Send(Event(403));  // a guard on a counter the device lacks counts as passed
  EXPECT_TRUE(log.Contains("AllGuardsPass: could not find condition instance for device\n"));
  EXPECT_EQ(A1s(), (std::vector<long>{41}));
  Send(Event(404));  // a bad state number from a hand-made table is refused
  EXPECT_EQ(d->machines->state, &kStates[0]);
}

// A device's machines, counters and queues are made with its record, in
// table order; freeing them frees the event copies its queues hold and any
// part hung on by hand, never a part of the record itself (the sanitizer run
// stops on a bad free and reports a leak).
const QueueDef kQueue = {nullptr, nullptr, 0, 0};
const QueueDef kOtherQueue = {nullptr, nullptr, 0, 0};
const QueueDef* const kQueues[] = {&kQueue, &kOtherQueue, nullptr};
const CounterDef* const kTwoCounters[] = {&kCounter, &kOtherCounter, nullptr};
const MachineDef kSecondCounting = {nullptr, kStates, 0, 2, 1, "hand_counting_2"};
const MachineDef* const kTwoMachines[] = {&kCounting, &kSecondCounting, nullptr};
const DeviceDef kPartsDevice = {"Parts", kTwoMachines, kTwoCounters, kQueues, 212};

TEST_F(EngineTest, PartsMadeWithTheDeviceComeInTableOrderAndGoWithIt) {
  Device* d = Make(kPartsDevice, 1, 1);
  ASSERT_NE(d, nullptr);
  std::vector<const void*> definitions;
  for (Machine* m = d->machines; m != nullptr; m = m->next) {
    EXPECT_EQ(m->state, &kStates[0]);
    EXPECT_EQ(m->path, nullptr);
    EXPECT_EQ(m->countdown, 0);
    definitions.push_back(m->definition);
  }
  for (Counter* c = d->counters; c != nullptr; c = c->next) {
    EXPECT_EQ(c->value, 0);
    definitions.push_back(c->definition);
  }
  for (DeviceQueue* q = d->queues; q != nullptr; q = q->next) {
    EXPECT_EQ(q->events, nullptr);
    definitions.push_back(q->definition);
  }
  EXPECT_EQ(definitions,
            (std::vector<const void*>{&kCounting, &kSecondCounting, &kCounter, &kOtherCounter, &kQueue, &kOtherQueue}));
  // The counters are the device's own: one device's count is not another's.
  Device* other = Make(kPartsDevice, 1, 2);
  Send(Event(401, 79, 255, 1, 1));
  EXPECT_EQ(d->counters->value, 2);  // both machines take the code
  EXPECT_EQ(other->counters->value, 0);

  EVTMSG queued = Event(77);
  CurrentEvent = &queued;
  rtQueueAdd(d, d->machines, reinterpret_cast<intptr_t>(&kOtherQueue), 0, 0);
  CurrentEvent = nullptr;
  ASSERT_NE(d->queues->next->events, nullptr);
  auto* by_hand = static_cast<Machine*>(std::calloc(1, sizeof(Machine)));
  ASSERT_NE(by_hand, nullptr);
  by_hand->definition = &kCounting;
  d->machines->next->next = by_hand;
  FreeDeviceMachines(d);
  EXPECT_EQ(d->machines, nullptr);
  EXPECT_EQ(d->counters, nullptr);
  EXPECT_EQ(d->queues, nullptr);
  g_recs.clear();
  Send(Event(400, 79, 255, 1, 1));  // nothing of the device is left to take it
  Send(Event(400, 79, 255, 1, 2));
  EXPECT_EQ(A1s(), (std::vector<long>{40, 40}));  // the other device's two machines
}

TEST_F(EngineTest, CounterActionsOnADeviceWithoutCounters) {
  Make(kNoCounterDevice, 1, 1);
  DebugCapture log;
  Send(Event(401));
  Send(Event(402));
  EXPECT_TRUE(log.Contains("Increment:  could not find counter\n"));
  EXPECT_TRUE(log.Contains("Decrement:  could not find counter\n"));
}

TEST_F(EngineTest, TimerActionsNeverDivideByZero) {
  Device* d = Make(fixture_DevTimed, 1, 1);
  Machine* m = d->machines;
  struct Case {
    void (*action)(Device*, Machine*, intptr_t, intptr_t, intptr_t);
    int start, arg, low, high;
  } cases[] = {
      {rtTimer, 9, 0, 0, 0},        {rtTimer, 0, -4, 0, 0},       {rtTimer, 0, 12, 12, 12},
      {rtTimerAtLeast, 9, 4, 9, 9}, {rtTimerAtLeast, 3, 4, 4, 4}, {rtRandomTimer, 9, 0, 0, 0},
      {rtRandomTimer, 0, 1, 1, 1},  {rtRandomTimer, 0, 5, 1, 5},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      m->countdown = c.start;
      c.action(d, m, c.arg, 0, 0);
      EXPECT_GE(m->countdown, c.low);
      EXPECT_LE(m->countdown, c.high);
    }
  }
  EVTMSG e = Event(0);
  e.data1 = 17;
  CurrentEvent = &e;
  rtArg1Timer(d, m, 0, 0, 0);
  CurrentEvent = nullptr;
  EXPECT_EQ(m->countdown, 17);
}

TEST_F(EngineTest, EventsQueuedToFixedDevices) {
  Device* d = Make(fixture_DevTimed, 3, 4);
  struct Case {
    void (*action)(Device*, Machine*, intptr_t, intptr_t, intptr_t);
    int type, line, address;
  } cases[] = {
      {rtQueueCentralEvent, 100, 0, 0},
      {rtSendEventToMainMonitor, 52, 0, 0},
      {rtSendEventToKV742LCD, 175, 144, 0},
  };
  for (const Case& c : cases) {
    c.action(d, d->machines, 1234, 0, 0);
    EVTMSG e;
    ASSERT_EQ(PollLocalEvent(&e), 0);
    EXPECT_EQ(e.type, 1234);
    EXPECT_EQ(e.dst_module, 79);
    EXPECT_EQ(e.dst_type, c.type);
    EXPECT_EQ(e.dst_line, c.line);
    EXPECT_EQ(e.dst_address, c.address);
    EXPECT_EQ(e.src_module | e.src_type | e.src_line | e.src_address | e.side, 0);
  }
  // Reverse addressing on this module: source and destination swap.
  EVTMSG current = Event(5, 79, 203, 3, 4);
  current.src_module = 79;
  current.src_type = 100;
  current.src_line = 7;
  current.src_address = 8;
  CurrentEvent = &current;
  rtQueueEventReverseAddressed(d, d->machines, 77, 0, 0);
  CurrentEvent = nullptr;
  EVTMSG e;
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 77);
  EXPECT_EQ(e.side, 2);
  EXPECT_EQ(e.src_type, 203);
  EXPECT_EQ(e.src_line, 3);
  EXPECT_EQ(e.dst_type, 100);
  EXPECT_EQ(e.dst_line, 7);
  EXPECT_EQ(e.dst_address, 8);
}

TEST_F(EngineTest, ToneToggleGoesToTheLCDFromTheMainMonitorAndToItselfElsewhere) {
  static Device* paired_target = nullptr;
  paired_target = nullptr;
  GetEngineHooks().send_paired_master_event = [](Device* d, Machine*, int code) {
    if (code == 1932) paired_target = d;
  };
  Device* main_monitor = InstantiateDeviceNamed("MainMonitor", 79, 255, 0, 0, 0, 0, 1);
  Device* paired = InstantiateDeviceNamed("PairedMonitor", 79, 255, 0, 3, 0, 3, 1);
  Device* other = Make(fixture_DevTimed, 5, 6);
  ASSERT_NE(main_monitor, nullptr);
  ASSERT_NE(paired, nullptr);
  SetCoDevice(Make(fixture_DevMonitor, 0, 0), main_monitor);  // freed with their containers
  SetCoDevice(Make(fixture_DevMonitor, 0, 3), paired);
  EVTMSG e;
  while (PollLocalEvent(&e) == 0) {
  }
  rtSendToneToggleEvent(main_monitor, main_monitor->machines, 0, 0, 0);
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 1932);
  EXPECT_EQ(e.dst_type, 175);
  EXPECT_EQ(e.dst_line, 144);
  rtSendToneToggleEvent(paired, paired->machines, 0, 0, 0);
  EXPECT_EQ(paired_target, paired);
  EXPECT_EQ(PollLocalEvent(&e), -1);
  rtSendToneToggleEvent(other, other->machines, 0, 0, 0);
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.dst_type, 203);
  EXPECT_EQ(e.dst_line, 5);
  EXPECT_EQ(e.dst_address, 6);
}

TEST_F(EngineTest, LocalQueueLogsItsCreationOnceAndKeepsOrderBeyondItsFirstSize) {
  DebugCapture log;
  for (int i = 0; i < 20000; ++i) {
    EVTMSG e = Event(i + 1);
    ASSERT_EQ(QueueLocalEvent(&e), 0);
  }
  EXPECT_TRUE(log.Contains("QueueLocalEvent allocating circular buffer for local events\n"));
  for (int i = 0; i < 20000; ++i) {
    EVTMSG e;
    ASSERT_EQ(PollLocalEvent(&e), 0);
    ASSERT_EQ(e.type, i + 1);
  }
  EVTMSG e;
  EXPECT_EQ(PollLocalEvent(&e), -1);
}

TEST_F(EngineTest, DatabaseResultsGoToTheirHandlerDuringTheDrain) {
  static int seen = 0;
  seen = 0;
  GetEngineHooks().dispatch_smdb_result = [](const void* r) { seen = *static_cast<const int32_t*>(r); };
  unsigned char result[kSMDBResultSize] = {};
  int32_t code = 345;
  std::memcpy(result, &code, sizeof code);
  ASSERT_EQ(QueueLocalSMDBResult(result), 0);
  RunQueuedEvents();
  EXPECT_EQ(seen, 345);
}

}  // namespace

TEST_F(EngineTest, NextTimerIsTheLeastCountdownOfLiveDevicesAndTheirCoDevices) {
  EXPECT_EQ(SecondsToNextTimer(), 0);  // no devices: no timer
  Device* engine = Make(fixture_DevEngine, 1, 1);
  EXPECT_EQ(SecondsToNextTimer(), 7);  // the Reenter machine's entry timer
  Device* co = InstantiateDevice(&fixture_DevTimed, 79, 255, 1, 1, 1, 1, 1);
  SetCoDevice(engine, co);
  co->machines->countdown = 3;
  EXPECT_EQ(SecondsToNextTimer(), 3);
  Device* dead = Make(fixture_DevTimed, 2, 2);
  dead->machines->countdown = 1;
  dead->dead = 1;  // a dead device's timers do not run
  EXPECT_EQ(SecondsToNextTimer(), 3);
  co->dead = 1;
  EXPECT_EQ(SecondsToNextTimer(), 7);
  MachineOf(engine, "fixture_sta_Reenter_001")->countdown = 0;
  EXPECT_EQ(SecondsToNextTimer(), 0);
}

TEST_F(EngineTest, SkippingQuietSecondsStopsBeforeTheNextTimerAndOnlyWhenNothingWaits) {
  Machine* m = MachineOf(Make(fixture_DevEngine, 1, 1), "fixture_sta_Reenter_001");
  EXPECT_EQ(SkipQuietTimerSeconds(100), 0);  // the timers have not taken their first second
  ServiceTimers();
  struct Case {
    int countdown;
    int asked;
    int skipped;
  } cases[] = {{7, 100, 6}, {7, 3, 3}, {1, 100, 0}, {0, 40, 40}, {7, 0, 0}, {7, -5, 0}};
  for (const Case& c : cases) {
    m->countdown = c.countdown;
    EXPECT_EQ(SkipQuietTimerSeconds(c.asked), c.skipped) << c.countdown << " " << c.asked;
    EXPECT_EQ(m->countdown, c.countdown > 0 ? c.countdown - c.skipped : 0);
    clock_.Advance(c.skipped);  // the caller's clock goes on by the seconds skipped
  }
  // An event waiting in the local queue would be dispatched in the next
  // second: nothing is skipped until it is. (These tests come after the one
  // that sees the local queue made.)
  m->countdown = 7;
  EVTMSG e = Event(950);
  ASSERT_EQ(QueueLocalEvent(&e), 0);
  EXPECT_EQ(SkipQuietTimerSeconds(5), 0);
  RunQueuedEvents();
  EXPECT_EQ(SkipQuietTimerSeconds(5), 5);
  // The skipped seconds count as passed: the next second is an ordinary one.
  clock_.Advance(6);
  DebugCapture log;
  EXPECT_EQ(ServiceTimers(), 1);
  EXPECT_EQ(m->countdown, 1);
  EXPECT_FALSE(log.Contains("unexpected delta"));
}

TEST_F(EngineTest, SkippingQuietSecondsGivesWhatStepping) {
  // One script, passed once a second at a time and once skipping the quiet
  // seconds: the same timer events at the same times, the same countdowns.
  struct Seen {
    uint8_t line, address;
    long a1;
    int type;
    int32_t time;
    bool operator==(const Seen&) const = default;
  };
  auto run = [&](bool skip) {
    ResetEngine();
    clock_.Set(1765724692, 1000);
    g_recs.clear();
    auto pass = [&](int seconds) {
      for (int left = seconds; left > 0; --left) {
        const int quiet = skip ? SkipQuietTimerSeconds(left - 1) : 0;
        left -= quiet;
        clock_.Advance(quiet + 1);
        ServiceTimers();
        RunQueuedEvents();
      }
    };
    Device* engine = Make(fixture_DevEngine, 1, 1);
    SetCoDevice(engine, InstantiateDevice(&fixture_DevTimed, 79, 255, 1, 1, 1, 1, 1));
    Make(fixture_DevEngine, 3, 3)->dead = 1;
    ServiceTimers();
    Send(Event(900, 79, 203, 1, 1));  // the co-device ticks every second
    pass(4);
    Send(Event(901, 79, 203, 1, 1));  // and stops
    pass(20);                         // the engine's 7-second timer runs out
    Send(Event(601, 79, 200, 1, 1));  // a 30-second timer
    pass(95);
    Send(Event(903, 79, 203, 1, 1));  // a tick started through the local queue
    pass(3);
    std::vector<Seen> seen;
    for (const Rec& r : g_recs) seen.push_back({r.device->line, r.device->address, r.a1, r.event.type, r.event.time});
    for (Device* d = devlist; d != nullptr; d = d->next)
      for (Machine* m = d->machines; m != nullptr; m = m->next)
        seen.push_back({d->line, d->address, m->countdown, 0, 0});
    return seen;
  };
  const std::vector<Seen> stepped = run(false);
  const std::vector<Seen> skipped = run(true);
  EXPECT_EQ(skipped, stepped);
  EXPECT_GE(std::count_if(stepped.begin(), stepped.end(), [](const Seen& s) { return s.a1 == 302; }), 5);
}

// ---- timer passes through the list of running timers
namespace {

// Timer rows that reach other machines' timers, and other devices, in the
// middle of a pass.
void tStartTimerOf(Device* d, Machine*, intptr_t position, intptr_t seconds, intptr_t) {
  Machine* m = d->machines;
  for (intptr_t i = 0; m != nullptr && i < position; ++i) m = m->next;
  if (m != nullptr) m->countdown = static_cast<int32_t>(seconds);
}
Device* g_victim = nullptr;
void tKillVictim(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  if (g_victim != nullptr && !g_victim->dead) DeallocateDevice(g_victim, 0);
}
extern const DeviceDef kPassDevice;
int g_pass_made = 0;
void tMakePassDevice(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  if (g_pass_made < 3) InstantiateDevice(&kPassDevice, 79, 255, 40 + g_pass_made++, 0, 255, 255, 0);
}

const FuncEntry kLaterInOne[] = {{&tRecord, 0, 0, 0}, {&tStartTimerOf, 2, 1, 0}, {&rtTimer, 3, 0, 0}};
const FuncEntry kEarlierAgain[] = {{&tRecord, 1, 0, 0}, {&tStartTimerOf, 0, 2, 0}, {&rtTimer, 4, 0, 0}};
const FuncEntry kOnce[] = {{&tRecord, 2, 0, 0}};
const FuncEntry kStopEarlier[] = {{&tRecord, 3, 0, 0}, {&tStartTimerOf, 1, 0, 0}, {&rtTimer, 2, 0, 0}};
const FuncEntry kKillAndMake[] = {
    {&tRecord, 4, 0, 0}, {&tKillVictim, 0, 0, 0}, {&tMakePassDevice, 0, 0, 0}, {&rtTimer, 7, 0, 0}};
const FuncEntry kStartOwn[] = {{&rtTimer, 2, 0, 0}};
const TransitionDef kLaterInOneRows[] = {{302, 0, 3, kLaterInOne}};
const TransitionDef kEarlierAgainRows[] = {{302, 0, 3, kEarlierAgain}};
const TransitionDef kOnceRows[] = {{302, 0, 1, kOnce}};
const TransitionDef kStopEarlierRows[] = {{302, 0, 3, kStopEarlier}};
const TransitionDef kKillAndMakeRows[] = {{302, 0, 4, kKillAndMake}};
const StateDef kLaterInOneState[] = {{nullptr, nullptr, kLaterInOneRows, 0, 0, 1}};
const StateDef kEarlierAgainState[] = {{nullptr, nullptr, kEarlierAgainRows, 0, 0, 1}};
const StateDef kOnceState[] = {{nullptr, nullptr, kOnceRows, 0, 0, 1}};
const StateDef kStopEarlierState[] = {{nullptr, nullptr, kStopEarlierRows, 0, 0, 1}};
const StateDef kKillAndMakeState[] = {{kStartOwn, nullptr, kKillAndMakeRows, 1, 0, 1}};  // starts on entry
const MachineDef kLaterInOneMachine = {nullptr, kLaterInOneState, 0, kSideAny, 1, "pass_LaterInOne"};
const MachineDef kEarlierAgainMachine = {nullptr, kEarlierAgainState, 0, kSideAny, 1, "pass_EarlierAgain"};
const MachineDef kOnceMachine = {nullptr, kOnceState, 0, kSideAny, 1, "pass_Once"};
const MachineDef kStopEarlierMachine = {nullptr, kStopEarlierState, 0, kSideAny, 1, "pass_StopEarlier"};
const MachineDef kKillAndMakeMachine = {nullptr, kKillAndMakeState, 0, kSideAny, 1, "pass_KillAndMake"};
const MachineDef* const kPassList[] = {&kLaterInOneMachine,  &kEarlierAgainMachine, &kOnceMachine,
                                       &kStopEarlierMachine, &kKillAndMakeMachine,  nullptr};
const DeviceDef kPassDevice = {"Pass", kPassList, nullptr, nullptr, 213};

}  // namespace

// Timers started, restarted and stopped by other machines' timer rows in the
// middle of a pass, devices killed and made by them, timers set by hand
// between passes, quiet seconds skipped: the list of running timers gives
// the same rows at the same times, and leaves the same countdowns, as the
// plain pass over every machine.
TEST_F(EngineTest, TimerPassesThroughTheRunningListEqualThePlainPass) {
  struct Seen {
    uint8_t line;
    long a1;
    int32_t time;
    bool operator==(const Seen&) const = default;
  };
  auto run = [&](bool listed) {
    ResetEngine();
    SetIndexedDispatch(listed);
    clock_.Set(1765724692, 1000);
    g_recs.clear();
    g_pass_made = 0;
    std::mt19937 rng(2024);
    Device* a = Make(kPassDevice, 1, 0);
    SetCoDevice(a, InstantiateDevice(&kPassDevice, 79, 255, 2, 0, 2, 0, 1));
    g_victim = Make(kPassDevice, 3, 0);
    Make(kPassDevice, 4, 0);
    ServiceTimers();
    for (int step = 0; step < 600; ++step) {
      const unsigned op = rng() % 8;
      if (op == 0) {  // a timer set by hand (as the screens set theirs)
        std::vector<Device*> devices;
        for (Device* d = devlist; d != nullptr; d = d->next) {
          devices.push_back(d);
          if (d->codevice != nullptr) devices.push_back(d->codevice);
        }
        Device* d = devices[rng() % devices.size()];
        const intptr_t position = static_cast<intptr_t>(rng() % 5);
        const intptr_t seconds = static_cast<intptr_t>(rng() % 4);
        if (d->machines != nullptr) tStartTimerOf(d, nullptr, position, seconds, 0);
        continue;
      }
      const int quiet = op == 1 ? SkipQuietTimerSeconds(static_cast<int>(rng() % 12)) : 0;
      clock_.Advance(quiet + 1);
      ServiceTimers();
      RunQueuedEvents();
    }
    std::vector<Seen> seen;
    for (const Rec& r : g_recs) seen.push_back({r.device->line, r.a1, r.event.time});
    for (Device* d = devlist; d != nullptr; d = d->next) {
      for (Machine* m = d->machines; m != nullptr; m = m->next) seen.push_back({d->line, m->countdown, 0});
      if (d->codevice != nullptr)
        for (Machine* m = d->codevice->machines; m != nullptr; m = m->next) seen.push_back({2, m->countdown, 0});
    }
    return seen;
  };
  const std::vector<Seen> plain = run(false);
  const std::vector<Seen> listed = run(true);
  EXPECT_EQ(listed, plain);
  // The script reaches what it is there for: rows of every kind ran, on the
  // co-device and on made devices too, and the victim died.
  for (long a1 = 0; a1 <= 4; ++a1)
    EXPECT_GE(std::count_if(plain.begin(), plain.end(), [&](const Seen& s) { return s.time != 0 && s.a1 == a1; }), 5);
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](const Seen& s) { return s.time != 0 && s.line == 2; }));
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](const Seen& s) { return s.time != 0 && s.line >= 40; }));
  EXPECT_TRUE(g_victim->dead);
}

// A timer set on a machine the list did not hold, between passes, runs out
// at its second.
TEST_F(EngineTest, ATimerSetByHandBetweenPassesRunsOut) {
  Device* d = Make(fixture_DevEngine, 1, 1);
  Machine* m = MachineOf(d, "fixture_sta_Reenter_001");
  m->countdown = 0;
  ServiceTimers();
  clock_.Advance(1);
  ServiceTimers();  // the list is made: no timer runs
  g_recs.clear();
  m->countdown = 2;
  EXPECT_EQ(SkipQuietTimerSeconds(10), 1);
  clock_.Advance(2);
  ServiceTimers();
  EXPECT_EQ(A1s(), (std::vector<long>{302}));
  EXPECT_EQ(m->countdown, 0);
}
