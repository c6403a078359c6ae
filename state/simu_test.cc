// The state processor's start and main loop: what InitStateProcessor makes,
// the order of the steps of a pass, the loop's idle wait and its stop, and
// the address texts read at start.
#include "state/simu.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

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
#include "platform/port_ipc.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"
#include "state/assignment.h"
#include "state/calldb_types.h"
#include "state/device_catalogue.h"
#include "state/intake.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/sm_fixture_tables.h"
#include "state/test_records.h"
#include "state/trans_db.h"
#include "wire/addressing.h"
#include "wire/message_types.h"

namespace {

int TypeOf(const Device* d) { return d->definition ? d->definition->type : -1; }

Device* FirstAt(int line, int address) {
  for (Device* d = devlist; d != nullptr; d = d->next)
    if (d->module == 79 && d->line == line && d->address == address) return d;
  return nullptr;
}

int CountAt(int line, int address) {
  int n = 0;
  for (Device* d = devlist; d != nullptr; d = d->next)
    if (d->module == 79 && d->line == line && d->address == address) ++n;
  return n;
}

std::atomic<int> g_passes{0};
int g_second_passed = -1;

class SimuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MyModule = 79;
    ShuttingDown = 0;
    StartupPager = 0;
    ASSERT_EQ(hvQueueInit(), 0);
    ASSERT_EQ(CreateDBMutexes(), 0);
    saved_engine_ = GetEngineHooks();
    saved_simu_ = GetSimuHooks();
    ResetEngine();
    saved_ = GetQueryServices();
    QueryServices s;
    InstallHookServices(&s);
    SetQueryServices(&s);
    memset(TransmitterInfo, 0, sizeof TransmitterInfo);
    UpdateTransmitterDevices = UpdateTransmitterZones = UpdateTransmitterLeaving = 0;
    auto* hw = Add<dbrec::HardwareDefinition>(db_, dbtable::HardwareDefinition);
    hw->HWID = 12;
    hw->StateMachine = 84;
    g_passes = 0;
    g_second_passed = -1;
    saved_records_ = GetStartupRecords();
    GetStartupRecords() = StartupRecords{};
  }
  void TearDown() override {
    ShuttingDown = 0;
    StartupPager = 0;
    ResetEngine();
    if (SMEConnSR != nullptr) CloseComm(SMEConnSR);
    SMEConnSR = nullptr;
    SetEngineComm(nullptr);
    GetEngineHooks() = saved_engine_;
    GetSimuHooks() = saved_simu_;
    GetStartupRecords() = saved_records_;
    SetQueryServices(&saved_);
    DBContext empty;
    ScopedCurrentDB scope(&empty);
    SetupTransmitterInfo();
    UpdateTransmitterDevices = UpdateTransmitterZones = UpdateTransmitterLeaving = 0;
    SetQueryServices(&saved_);
  }

  void AddTransmitter(int index, uint32_t id, int in_use) {
    auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    t->Index = static_cast<uint16_t>(index);
    t->ID = id;
    t->HWType = 12;
    t->InUse = static_cast<uint8_t>(in_use);
  }

  EngineHooks saved_engine_;
  SimuHooks saved_simu_;
  StartupRecords saved_records_;
  QueryServices saved_;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
};

TEST_F(SimuTest, StartMakesTheStartupDevicesAndFlagsTheTransmittersInUse) {
  AddTransmitter(7, 4100, 1);
  AddTransmitter(8, 4200, 0);
  auto* monitor = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  monitor->Index = 1;
  monitor->Type = 0;  // standard
  auto* report = Add<dbrec::Reports>(db_, dbtable::Reports);
  report->Index = 2;
  report->Type = 4;
  auto* other_report = Add<dbrec::Reports>(db_, dbtable::Reports);
  other_report->Index = 3;
  other_report->Type = 1;
  auto* foreign = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
  foreign->Index = 5;
  foreign->Enabled = 1;
  auto* disabled = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
  disabled->Index = 6;
  disabled->Enabled = 0;
  auto* mutable_call = Add<dbrec::CallType>(db_, dbtable::CallType);
  mutable_call->CallType = 5;
  mutable_call->CanMute = 1;
  auto* mutable_fault = Add<dbrec::FaultType>(db_, dbtable::FaultType);
  mutable_fault->FaultType = 7;
  mutable_fault->CanMute = 1;
  memset(CallTypeMutable, 0, sizeof CallTypeMutable);
  memset(FaultTypeMutable, 0, sizeof FaultTypeMutable);
  // The settings read once come in their order, before the devices: each
  // step notes what was already there when it ran.
  static std::string* steps;
  std::string seen;
  steps = &seen;
  auto note = [](const char* step) {
    *steps += step;
    *steps += CallCanMute(5) ? "+mute" : "";
    *steps += devlist != nullptr ? "+devices" : "";
    *steps += ";";
  };
  static decltype(note)* noter;
  noter = &note;
  GetSimuHooks().load_static_settings = [] { (*noter)("static"); };
  GetSimuHooks().init_definition_orderings = [] { (*noter)("orderings"); };
  {
    DebugCapture quiet;
    ASSERT_EQ(InitStateProcessor(), 0);
  }
  EXPECT_NE(SMEConnSR, nullptr);
  EXPECT_EQ(seen, "static;orderings;");
  EXPECT_EQ(CallCanMute(5), 1);
  EXPECT_EQ(FaultCanMute(7), 1);
  EXPECT_EQ(CallCanMute(6), 0);
  EXPECT_EQ(UpdateTransmitterDevices.load(), 1);
  EXPECT_EQ(TransmitterInfo[7].create, 1);
  EXPECT_EQ(TransmitterInfo[8].create, 0);
  ASSERT_NE(devlist, nullptr);
  EXPECT_EQ(TypeOf(devlist), 100);  // Central comes first
  EXPECT_EQ(CountAt(1, 7), 0);      // transmitters come with the next step
  // The engine now gives every device its data block: the LCD panel's.
  Device* lcd = nullptr;
  for (Device* d = devlist; d != nullptr; d = d->next)
    if (TypeOf(d) == 175) lcd = d;
  ASSERT_NE(lcd, nullptr);
  EXPECT_NE(lcd->data, nullptr);

  // The devices the database asks for, from its records.
  struct Place {
    const char* what;
    int (*window)(int, int*, int*);
    int index;
    int type;  // -1: no device
    bool codevice;
  };
  const Place places[] = {
      {"monitor with a record", MonitorPortAddress, 1, 51, true},
      {"monitor without a record", MonitorPortAddress, 2, 51, false},
      {"incident report of type 4", IncidentReportPortAddress, 2, 123, false},
      {"report of another type", IncidentReportPortAddress, 3, -1, false},
      {"enabled foreign device", ForeignPortAddress, 5, 75, false},
      {"disabled foreign device", ForeignPortAddress, 6, -1, false},
  };
  for (const Place& p : places) {
    int line = 0, address = 0;
    ASSERT_EQ(p.window(p.index, &line, &address), 0) << p.what;
    Device* d = FirstAt(line, address);
    if (p.type < 0) {
      EXPECT_EQ(d, nullptr) << p.what;
      continue;
    }
    ASSERT_NE(d, nullptr) << p.what;
    EXPECT_EQ(TypeOf(d), p.type) << p.what;
    EXPECT_EQ(d->codevice != nullptr, p.codevice) << p.what;
  }

  ReInstantiateTransmitters();
  EXPECT_EQ(CountAt(1, 7), 1);
  EXPECT_EQ(CountAt(1, 8), 0);
  EXPECT_EQ(UpdateTransmitterDevices.load(), 0);
}

// A pass destroys in step 1 and reaps in step 7; events queued by step 2
// are dispatched in the same pass, those of step 8 wait for the next one.
TEST_F(SimuTest, PassRunsItsStepsInOrder) {
  SMEConnSR = OpenComm(kQueueSme);
  ASSERT_NE(SMEConnSR, nullptr);
  InstallDeviceLifecycleHooks();
  AddTransmitter(7, 4100, 1);
  SetupTransmitterInfo();
  UpdateTransmitterDevices = 1;
  static int* second;
  second = &g_second_passed;
  GetSimuHooks().update_assignment_annunciations = [](int s) { *second = s; };
  GetSimuHooks().update_annunciation_now = [] { ++g_passes; };
  DebugCapture quiet;
  EXPECT_EQ(ProcessEvents(), 0);  // no message on queue 9
  EXPECT_EQ(CountAt(1, 7), 1);
  EXPECT_EQ(g_passes.load(), 1);
  EXPECT_NE(g_second_passed, -1);

  TransmitterInfo[7].leaving = 1;
  UpdateTransmitterLeaving = 1;
  TransmitterInfo[7].zone_change = 1;
  UpdateTransmitterZones = 1;
  TransmitterInfo[7].destroy = 1;
  UpdateTransmitterDevices = 1;
  EXPECT_EQ(ProcessEvents(), 0);
  EXPECT_EQ(CountAt(1, 7), 0);  // destroyed and reaped in one pass
  EVTMSG e;
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 1592);  // the leaving event was already dispatched
  EXPECT_NE(PollLocalEvent(&e), 0);

  const EVTMSG message = {};
  CommConnection* sender = OpenComm(kQueueEvtif);
  ASSERT_NE(sender, nullptr);
  ASSERT_EQ(CommSend(sender, MSG_EVENT, kQueueSme, 79, 0, 0, sizeof message, &message), 0);
  EXPECT_EQ(ProcessEvents(), 1);
  EXPECT_EQ(g_passes.load(), 3);
  CloseComm(sender);
}

TEST_F(SimuTest, PassServesDatabaseRequestsUnderTheImageLock) {
  SMEConnSR = OpenComm(kQueueSme);
  ASSERT_NE(SMEConnSR, nullptr);
  EXPECT_EQ(SimuPass(), 0);
  const unsigned char runt[4] = {1, 2, 3, 4};  // shorter than a header: served and dropped
  ASSERT_EQ(hvSendMessage(hvOpenQueue(kQueueDatman), runt, sizeof runt), 0);
  EXPECT_NE(SimuPass(), 0);
  EXPECT_EQ(hvQueueCount(kQueueDatman), 0);
  // The lock is free again between passes.
  EXPECT_EQ(pthread_mutex_trylock(DBImageMutex), 0);
  pthread_mutex_unlock(DBImageMutex);
}

// Nanoseconds of the raw monotonic clock, the one the timers count.
int64_t RawNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits until the raw monotonic clock is `ms` milliseconds into a second.
void SleepUntilIntoSecond(int ms) {
  const int64_t now = RawNanoseconds();
  int64_t target = now - now % 1000000000 + static_cast<int64_t>(ms) * 1000000;
  if (target <= now) target += 1000000000;
  std::this_thread::sleep_for(std::chrono::nanoseconds(target - now));
}

// The loop sleeps while nothing is due instead of waking on a period,
// starts the pager after its first pass, takes a message arriving in the
// middle of a long wait at once and ends on the stop.
TEST_F(SimuTest, LoopSleepsWhenIdleTakesAMessageAtOnceAndStops) {
  SMEConnSR = OpenComm(kQueueSme);
  ASSERT_NE(SMEConnSR, nullptr);
  Device* timed = InstantiateDevice(&fixture_DevTimed, 79, 255, 9, 9, 9, 9, 0);
  ASSERT_NE(timed, nullptr);
  GetSimuHooks().update_annunciation_now = [] { ++g_passes; };

  std::thread loop([] { simu_main(nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (StartupPager.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(StartupPager.load(), 1);
  EXPECT_GE(RTPProxyControlSocket, 0);

  // 100 ms into a second: the loop is in a wait that ends 900 ms later.
  SleepUntilIntoSecond(100);
  const int before = g_passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(g_passes.load() - before, 1) << "passes in 200 ms with nothing due";

  EVTMSG start = {};
  start.type = 900;
  start.dst_module = 79;
  start.dst_type = 203;
  start.dst_line = 9;
  start.dst_address = 9;
  CommConnection* sender = OpenComm(kQueueEvtif);
  ASSERT_NE(sender, nullptr);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(CommSend(sender, MSG_EVENT, kQueueSme, 79, 0, 0, sizeof start, &start), 0);
  int countdown = 0;
  while (countdown == 0 && std::chrono::steady_clock::now() < sent + std::chrono::seconds(2)) {
    PI_LockMutex(DBImageMutex);
    countdown = timed->machines->countdown;
    PI_UnlockMutex(DBImageMutex);
    if (countdown == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(countdown, 1);
  // The wait would have gone on for another 600 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));

  // The stop, as the stop signal gives it.
  SleepUntilIntoSecond(100);
  const auto stop_asked = std::chrono::steady_clock::now();
  ShuttingDown = 1;
  WakeStateProcessor();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, std::chrono::milliseconds(300));
  CloseComm(sender);
}

// A reply of the RTP proxy ends an idle wait at once, and two replies that
// arrive together are both taken (one per pass: the wait wakes only once).
std::atomic<int> g_proxy_replies{0};

TEST_F(SimuTest, ProxyRepliesEndTheIdleWaitAtOnceAndAreAllTaken) {
  SMEConnSR = OpenComm(kQueueSme);
  ASSERT_NE(SMEConnSR, nullptr);
  g_proxy_replies = 0;
  GetSimuHooks().service_rtp_proxy = [] {
    char reply[64];
    if (recv(RTPProxyControlSocket, reply, sizeof reply, MSG_DONTWAIT) < 0) return 0;
    ++g_proxy_replies;
    return 1;
  };
  std::thread loop([] { simu_main(nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (StartupPager.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(RTPProxyControlSocket, 0);
  sockaddr_in to{};
  socklen_t length = sizeof to;
  ASSERT_EQ(getsockname(RTPProxyControlSocket, reinterpret_cast<sockaddr*>(&to), &length), 0);
  const int proxy = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(proxy, 0);

  // 100 ms into a second: the loop is in a wait that ends 900 ms later.
  SleepUntilIntoSecond(100);
  const auto sent = std::chrono::steady_clock::now();
  for (const char* reply : {"U26 35000", "L26 35002"})
    ASSERT_GT(sendto(proxy, reply, strlen(reply), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  while (g_proxy_replies.load() < 2 && std::chrono::steady_clock::now() < sent + std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_proxy_replies.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));

  ShuttingDown = 1;
  WakeStateProcessor();
  loop.join();
  close(proxy);
}

// After waits of a whole second each, a device's timer still runs out in
// the very second it is due, and no second is skipped or ticked twice.
struct Tick {
  int64_t raw_ns;
  int32_t countdown;
};
std::vector<Tick> g_tick_log;
Machine* g_timed_machine = nullptr;

TEST_F(SimuTest, DeviceTimerRunsOutInTheSecondItIsDueAfterLongWaits) {
  SMEConnSR = OpenComm(kQueueSme);
  ASSERT_NE(SMEConnSR, nullptr);
  DebugCapture log;
  Device* engine = InstantiateDevice(&fixture_DevEngine, 79, 255, 9, 9, 9, 9, 0);
  ASSERT_NE(engine, nullptr);
  g_timed_machine = nullptr;
  // The machine whose timer runs out without being set again.
  for (Machine* m = engine->machines; m != nullptr; m = m->next)
    if (std::strstr(m->definition->name, "Reenter") != nullptr) g_timed_machine = m;
  ASSERT_NE(g_timed_machine, nullptr);
  g_tick_log.clear();
  GetSimuHooks().update_assignment_annunciations = [](int second) {
    if (second) g_tick_log.push_back({RawNanoseconds(), g_timed_machine->countdown});
  };
  GetSimuHooks().update_annunciation_now = [] { ++g_passes; };

  std::thread loop([] { simu_main(nullptr); });
  SleepUntilIntoSecond(300);
  PI_LockMutex(DBImageMutex);
  const int64_t set_second = RawNanoseconds() / 1000000000;
  g_timed_machine->countdown = 2;
  g_tick_log.clear();
  const int passes_before = g_passes.load();
  PI_UnlockMutex(DBImageMutex);
  // Due at the start of the second two after this one; looked at a second later.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  size_t ticks = 0;
  while (ticks < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PI_LockMutex(DBImageMutex);
    ticks = g_tick_log.size();
    PI_UnlockMutex(DBImageMutex);
  }
  ShuttingDown = 1;
  WakeStateProcessor();
  loop.join();
  ASSERT_GE(g_tick_log.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const int64_t second = g_tick_log[k].raw_ns / 1000000000;
    EXPECT_EQ(second, set_second + 1 + static_cast<int64_t>(k)) << "tick " << k;
    // Woken by the turn of the second, not by something else later on.
    EXPECT_LT(g_tick_log[k].raw_ns % 1000000000, 400000000) << "tick " << k;
  }
  EXPECT_EQ(g_tick_log[0].countdown, 1);
  EXPECT_EQ(g_tick_log[1].countdown, 0) << "ran out in the second it was due";
  // A pass per tick, and few besides.
  EXPECT_LE(g_passes.load() - passes_before, 8);
  EXPECT_EQ(log.Text().find("unexpected delta"), std::string::npos) << log.Text();
}

// With no message and no database request the loop still reads the clock
// every pass: each second that passes is one tick of the timers, and an idle
// second passes none.
std::atomic<int> g_ticks{0};

TEST_F(SimuTest, IdleLoopTicksOncePerSecondOfTheMonotonicClock) {
  SMEConnSR = OpenComm(kQueueSme);
  ASSERT_NE(SMEConnSR, nullptr);
  FakeClockSource clock;
  clock.Set(1700000000, 5000);
  SetClockSource(&clock);
  g_ticks = 0;
  GetSimuHooks().update_assignment_annunciations = [](int second) {
    if (second) ++g_ticks;
  };
  GetSimuHooks().update_annunciation_now = [] { ++g_passes; };
  DebugCapture quiet;  // a first tick after another test's clock logs its delta

  std::thread loop([] { simu_main(nullptr); });
  auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  ASSERT_TRUE(wait_for([] { return g_passes.load() >= 3; }));
  const int settled = g_ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_ticks.load(), settled) << "no second passed";

  for (int second = 1; second <= 3; ++second) {
    PI_LockMutex(DBImageMutex);  // the loop reads the clock inside a pass
    clock.Advance(1);
    PI_UnlockMutex(DBImageMutex);
    EXPECT_TRUE(wait_for([&] { return g_ticks.load() == settled + second; })) << "second " << second;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_ticks.load(), settled + 3);

  ShuttingDown = 1;
  loop.join();
  SetClockSource(nullptr);
}

// The last steps of a pass dispatch events whose actions queue more (a
// monitor answers 2121 by queuing its list's redraw): the next pass follows
// at once instead of after the idle wait.
std::atomic<bool> g_raise{false};

TEST_F(SimuTest, EventsTheLastStepsOfAPassQueueRunInTheNextPassAtOnce) {
  SMEConnSR = OpenComm(kQueueSme);
  ASSERT_NE(SMEConnSR, nullptr);
  Device* timed = InstantiateDevice(&fixture_DevTimed, 79, 255, 9, 9, 9, 9, 0);
  ASSERT_NE(timed, nullptr);
  g_raise = false;
  // As the redraw events go out: straight to the device, whose machine
  // queues 900 for itself.
  GetSimuHooks().update_annunciation_now = [] {
    ++g_passes;
    if (!g_raise.exchange(false)) return;
    EVTMSG e = {};
    e.type = 903;
    e.dst_module = 79;
    e.dst_type = 203;
    e.dst_line = 9;
    e.dst_address = 9;
    DispatchEvent(&e, nullptr);
  };
  std::thread loop([] { simu_main(nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (StartupPager.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(StartupPager.load(), 1);

  // 100 ms into a second: the idle wait would end 900 ms later.
  SleepUntilIntoSecond(100);
  const auto raised = std::chrono::steady_clock::now();
  g_raise = true;
  WakeStateProcessor();
  int countdown = 0;
  while (countdown == 0 && std::chrono::steady_clock::now() < raised + std::chrono::seconds(2)) {
    PI_LockMutex(DBImageMutex);
    countdown = timed->machines->countdown;
    PI_UnlockMutex(DBImageMutex);
    if (countdown == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto took = std::chrono::steady_clock::now() - raised;
  ShuttingDown = 1;
  WakeStateProcessor();
  loop.join();
  EXPECT_EQ(countdown, 1) << "the queued event never ran";
  EXPECT_LT(took, std::chrono::milliseconds(300)) << "the queued event waited for the next second";
}

// A change in the second a 2121 already went out in owes the next one; it
// goes out at the turn of the server second, wherever the monotonic clock's
// tick falls in that second, and also when the whole seconds are read a
// little late after the turn.
struct Sent {
  int type;
  int64_t system_ns;
};
std::vector<Sent> g_sent;
PhasedClockSource* g_phased = nullptr;

TEST_F(SimuTest, AnOwedRedrawGoesOutAtTheTurnOfTheServerSecondNotAtTheTick) {
  struct Case {
    int system_phase_ms;  // how long before the tick the server second turns
    int read_late_ms;
  };
  for (const Case c : {Case{500, 0}, Case{700, 0}, Case{500, 12}}) {
    SCOPED_TRACE(::testing::Message() << "phase " << c.system_phase_ms << " ms, read late " << c.read_late_ms);
    if (SMEConnSR == nullptr) SMEConnSR = OpenComm(kQueueSme);
    ASSERT_NE(SMEConnSR, nullptr);
    PhasedClockSource clock(1700000000, c.system_phase_ms, c.read_late_ms);
    g_phased = &clock;
    SetClockSource(&clock);
    ResetAssignmentState();
    UpdateAnnun = 0;
    g_sent.clear();
    SetAnnunciationDispatch([](EVTMSG* e) { g_sent.push_back({e->type, g_phased->SystemNanoseconds()}); });
    InstallAssignmentHooks();
    GetSimuHooks().update_assignment_annunciations = nullptr;  // no database here
    DebugCapture quiet;                                        // the phased clock's first tick logs its delta

    // Until the server second is `ms` milliseconds old.
    auto into_system_second = [&](int ms) {
      const int64_t now = clock.SystemNanoseconds();
      int64_t target = now - now % 1000000000 + static_cast<int64_t>(ms) * 1000000;
      if (target <= now) target += 1000000000;
      std::this_thread::sleep_for(std::chrono::nanoseconds(target - now));
    };
    auto change = [] {
      PI_LockMutex(DBImageMutex);
      UpdateAnnun = 1;
      PI_UnlockMutex(DBImageMutex);
      WakeStateProcessor();
    };
    auto count = [](int type) {
      PI_LockMutex(DBImageMutex);
      int n = 0;
      for (const Sent& s : g_sent) n += s.type == type;
      PI_UnlockMutex(DBImageMutex);
      return n;
    };
    auto wait_for = [&](int type, int n) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (count(type) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return count(type) >= n;
    };

    ShuttingDown = 0;
    std::thread loop([] { simu_main(nullptr); });
    into_system_second(100);
    change();
    ASSERT_TRUE(wait_for(2121, 1));
    into_system_second(300);  // the same server second
    change();
    ASSERT_TRUE(wait_for(1566, 2));
    EXPECT_EQ(count(2121), 1) << "a second 2121 in one server second";
    const bool sent = wait_for(2121, 2);
    ShuttingDown = 1;
    WakeStateProcessor();
    loop.join();
    SetClockSource(nullptr);
    SetAnnunciationDispatch(nullptr);
    g_phased = nullptr;
    ASSERT_TRUE(sent) << "the owed 2121 never went out";
    std::vector<Sent> redraws;
    for (const Sent& s : g_sent)
      if (s.type == 2121) redraws.push_back(s);
    const int64_t first_second = redraws[0].system_ns / 1000000000;
    EXPECT_EQ(redraws[1].system_ns / 1000000000, first_second + 1);
    // The tick is 300 ms or more after the turn; the turn wakes the loop.
    EXPECT_LT(redraws[1].system_ns % 1000000000, 150000000)
        << "after the turn by " << redraws[1].system_ns % 1000000000 / 1000000 << " ms";
  }
  ResetAssignmentState();
}

TEST(AddressTexts, ScriptsRunWithoutAShellAndMissingOnesGiveADefault) {
  Settings s;
  s.install_root = "/opt/test-root";
  const Settings saved = GetSettings();
  SetSettings(s);
  struct Case {
    bool ok;
    const char* output;
    int result;
    const char* mac;
    const char* ip;
  };
  const Case cases[] = {
      {true, "00:1a:2b:3c:4d:5e  \nsecond line\n", 0, "00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:"},
      {true, "0123456789012345678901234567890123456789\n", 0, "0123456789012345678901234567890", "012345678901234"},
      {true, "   \n", -1, "00:00:00:00:00:00", "0.0.0.0"},
      {false, "", -1, "00:00:00:00:00:00", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    RecordingProcessLauncher launcher;
    launcher.capture_ok = c.ok;
    launcher.capture_output = c.output;
    SetProcessLauncher(&launcher);
    DebugCapture log;
    EXPECT_EQ(InitInfoMACAddress(), c.result) << c.output;
    EXPECT_EQ(InitInfoIPAddress(), c.result) << c.output;
    SetProcessLauncher(nullptr);
    EXPECT_STREQ(SystemMACText, c.mac);
    EXPECT_STREQ(FacilityMACText, c.mac);
    EXPECT_STREQ(FacilityIPText, c.ip);
    EXPECT_TRUE(log.Contains(std::string("InitInfoMACAddress PELLORA: buffer \"") + c.mac + "\"\n")) << log.Text();
    EXPECT_TRUE(log.Contains(std::string("InitInfoMACAddress FACILITY: buffer \"") + c.mac + "\"\n"));
    EXPECT_TRUE(log.Contains(std::string("InitInfoIPAddress FACILITY: buffer \"") + c.ip + "\"\n"));
    const std::vector<std::vector<std::string>> expected = {
        {"/usr/bin/python", "/opt/test-root/py/getmac.pyc", "eth0"},
        {"/usr/bin/python", "/opt/test-root/py/getmac.pyc", "eth1"},
        {"/usr/bin/python", "/opt/test-root/py/getip.pyc", "eth1"},
    };
    EXPECT_EQ(launcher.captured, expected);
  }
  SetSettings(saved);
}

// Each script gives its own answer: the system MAC script may run and say
// nothing, but one that cannot run, or a facility script without a line,
// fails the read.
class ScriptedLauncher : public RecordingProcessLauncher {
 public:
  struct Answer {
    bool ran;
    const char* output;
  };
  std::vector<Answer> answers;
  bool Capture(const std::vector<std::string>& argv, std::string* output) override {
    const Answer a = answers.at(captured.size());
    captured.push_back(argv);
    if (!a.ran) return false;
    *output = a.output;
    return true;
  }
};

TEST(AddressTexts, OnlyAScriptThatCannotRunOrAFacilityScriptWithoutALineFailsTheMACRead) {
  struct Case {
    ScriptedLauncher::Answer eth0, eth1;
    int result;
    const char* system_mac;
    const char* facility_mac;
  };
  const Case cases[] = {
      {{true, "\n"}, {true, "aa:bb\n"}, 0, "00:00:00:00:00:00", "aa:bb"},
      {{true, "aa:bb\n"}, {true, "cc:dd\n"}, 0, "aa:bb", "cc:dd"},
      {{false, ""}, {true, "aa:bb\n"}, -1, "00:00:00:00:00:00", "aa:bb"},
      {{true, "aa:bb\n"}, {true, "  \n"}, -1, "aa:bb", "00:00:00:00:00:00"},
      {{true, "aa:bb\n"}, {false, ""}, -1, "aa:bb", "00:00:00:00:00:00"},
  };
  for (const Case& c : cases) {
    ScriptedLauncher launcher;
    launcher.answers = {c.eth0, c.eth1};
    SetProcessLauncher(&launcher);
    DebugCapture log;
    EXPECT_EQ(InitInfoMACAddress(), c.result) << c.eth0.output << "|" << c.eth1.output;
    SetProcessLauncher(nullptr);
    EXPECT_STREQ(SystemMACText, c.system_mac);
    EXPECT_STREQ(FacilityMACText, c.facility_mac);
  }
}

}  // namespace
