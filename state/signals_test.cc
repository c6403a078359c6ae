// Audio requests, broadcasts, the location broadcast through the central
// device, the transmitter zone-change notice, the matching helpers and the
// debug lines: the bytes that reach the audio manager's and the module
// bus's queues, and the events that reach devices through the local queue.
#include "state/signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/msghdr.h"
#include "state/actions.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "state/test_records.h"
#include "wire/addressing.h"
#include "wire/am_msg.h"
#include "wire/message_types.h"

namespace {

// CurrentTime is set to this value, so events are expected to carry it truncated to 32 bits in
// their time field.
constexpr int64_t kNow = 1797242400;
// A type whose data block is smaller than the screen block, so ScreenData gives none for it; it
// also shows up as "mach = 84" in the debug lines.
constexpr int kTransmitterType = 84;

// A machine for actions that need one; its side (2) is what the debug lines print after the device
// address.
const MachineDef kPlainMachine = {nullptr, nullptr, 0, 2, 0, "signals_test_machine"};
// Type 116 is the app type that ConnectCall accepts and that appears in the request's source type
// word.
const DeviceDef kAppDef = {"test_app", nullptr, nullptr, nullptr, 116};
// The monitor type has a full-size screen block, so the multi-audio accessor can write into it.
const DeviceDef kMonitorDef = {"test_monitor", nullptr, nullptr, nullptr, 52};
const DeviceDef kTransmitterDef = {"test_transmitter", nullptr, nullptr, nullptr, kTransmitterType};

// Reads a native-order 32-bit word at a byte offset with memcpy, so unaligned offsets are fine.
int32_t WordAt(const std::vector<uint8_t>& body, size_t offset) {
  int32_t v;
  memcpy(&v, body.data() + offset, 4);
  return v;
}

// Drains the local event queue until PollLocalEvent fails, so each call sees only events queued
// since the last drain.
std::vector<EVTMSG> LocalEvents() {
  std::vector<EVTMSG> out;
  EVTMSG e;
  while (PollLocalEvent(&e) == 0) out.push_back(e);
  return out;
}

class SignalsTest : public ::testing::Test {
 protected:
  // Saves the engine and signal hooks before any test can replace them, and starts each test on
  // module 79 with the fake clock and fresh queues.
  void SetUp() override {
    MyModule = 79;
    TIME_OFFSET = 0;
    clock_.Set(kNow, 5000);
    SetClockSource(&clock_);
    ASSERT_EQ(hvQueueInit(), 0);
    saved_engine_ = GetEngineHooks();
    saved_signals_ = GetSignalHooks();
    ResetEngine();
    SetEngineComm(nullptr);
    InstallDeviceLifecycleHooks();
    CurrentTime = kNow;
    CurrentEvent = nullptr;
    UpdateAnnun = 0;
  }
  // The global lists may point into fixture storage, so they are cleared before that storage goes
  // away; made devices and their data blocks are then freed.
  void TearDown() override {
    CallList = nullptr;
    FaultList = nullptr;
    CurrentEvent = nullptr;
    for (Device* d : made_) {
      std::free(d->data);
      delete d;
    }
    ResetEngine();
    SetEngineComm(nullptr);
    GetEngineHooks() = saved_engine_;
    GetSignalHooks() = saved_signals_;
    SetClockSource(nullptr);
    MyModule = 79;
    UpdateAnnun = 0;
  }

  // A device outside the device list, with its data block.
  Device* MakeDevice(const DeviceDef* def, int line, int address, int module = 79) {
    // Built outside the engine's device list so that actions can be called on it directly; the
    // match fields copy its own module, line and address.
    auto* d = new Device{};
    d->definition = def;
    d->module = static_cast<uint8_t>(module);
    d->line = static_cast<uint8_t>(line);
    d->address = static_cast<uint8_t>(address);
    d->match_module = d->module;
    d->match_line = d->line;
    d->match_address = d->address;
    InitializeDeviceData(d);
    made_.push_back(d);
    return d;
  }
  Device* App(int address) { return MakeDevice(&kAppDef, kAppPort, address); }
  static void SetCalleePort(Device* d, int32_t port) {
    memcpy(static_cast<uint8_t*>(d->data) + kScreenCalleeProxyPortOffset, &port, 4);
  }
  // Writes the saved-source record; byte 1 gets an arbitrary value that the default accessor never
  // reads.
  static void SelectStation(Device* d, int kind, int module, int line, int address, int side) {
    uint8_t* s = static_cast<uint8_t*>(d->data) + kScreenSavedSourceOffset;
    s[0] = static_cast<uint8_t>(kind);
    s[1] = '<';
    s[2] = static_cast<uint8_t>(module);
    s[3] = static_cast<uint8_t>(line);
    s[4] = static_cast<uint8_t>(address);
    s[5] = static_cast<uint8_t>(side);
  }
  // Location 65535 marks a transmitter with no location; an index with no record added gives -1 in
  // lookups.
  void AddTransmitter(int index, int location) {
    auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    t->Index = static_cast<uint16_t>(index);
    t->Location = static_cast<uint16_t>(location);
  }
  void AddForeign(int index, int location) {
    auto* f = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
    f->Index = static_cast<uint16_t>(index);
    f->Location = static_cast<uint16_t>(location);
  }

  FakeClockSource clock_;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  EngineHooks saved_engine_;
  SignalHooks saved_signals_;
  Machine machine_{nullptr, &kPlainMachine, nullptr, nullptr, {}};
  std::vector<Device*> made_;
};

// ---------------------------------------------------------------- audio requests

TEST_F(SignalsTest, ConnectCallFromAnAppSendsTheRequestRecord) {
  Device* app = App(3);
  SetCalleePort(app, 35002);
  DebugCapture log;
  ConnectCall(app, 12, 1, 5, 1);

  EXPECT_TRUE(log.Contains("ConnectCall  SRC 79:142:3:2  DEST 12:1:5:1\n"));
  std::vector<QueuedMessage> sent = DrainQueue(kQueueAudman);
  ASSERT_EQ(sent.size(), 1u);
  const QueuedMessage& m = sent[0];
  EXPECT_EQ(m.header.msgtype, MSG_AUDIO);
  EXPECT_EQ(static_cast<int>(m.header.datalen), kAmMsgSize);
  EXPECT_EQ(m.header.dst_queue, kQueueAudman);
  EXPECT_EQ(m.header.dst_module, 79);
  ASSERT_EQ(m.body.size(), static_cast<size_t>(kAmMsgSize));
  // Every word not set below must be zero, because AudioRequest zeroes the whole message. Word 44
  // holds the wildcard destination type and word 40 the source side 2.
  std::vector<int32_t> expected(kAmMsgSize / 4, 0);
  expected[0 / 4] = AUDIO_REQUEST;
  expected[4 / 4] = kAudioPointToPoint;
  expected[16 / 4] = 17;
  expected[20 / 4] = 35002;
  expected[24 / 4] = 116;
  expected[28 / 4] = 79;
  expected[32 / 4] = kAppPort;
  expected[36 / 4] = 3;
  expected[40 / 4] = 2;
  expected[44 / 4] = 255;
  expected[48 / 4] = 12;
  expected[52 / 4] = 1;
  expected[56 / 4] = 5;
  expected[60 / 4] = 1;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(WordAt(m.body, i * 4), expected[i]) << "offset " << i * 4;
}

TEST_F(SignalsTest, ConnectCallFromAnotherDeviceTypeSendsNothing) {
  // A monitor is not an app, so the only effect is the log line; neither queue gets a message.
  Device* monitor = MakeDevice(&kMonitorDef, kMonitorPort, 0);
  DebugCapture log;
  ConnectCall(monitor, 12, 1, 5, 1);
  EXPECT_EQ(log.Text(), "ConnectCall called from unexpected device type on KV742\n");
  EXPECT_TRUE(DrainQueue(kQueueAudman).empty());
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
}

TEST_F(SignalsTest, DisconnectAndHoldDifferOnlyInTheHoldWord) {
  struct Case {
    void (*send)(const Device*);
    void (*action)(Device*, Machine*, intptr_t, intptr_t, intptr_t);
    int32_t hold;
    const char* line;
  };
  const Case cases[] = {
      {DisconnectCall, rtDisconnectCall, 0, "DisconnectCall  SRC 79:142:9:2\n"},
      {HoldCall, rtHoldCall, 1, "HoldCall  SRC 79:142:9:2\n"},
  };
  Device* app = App(9);
  // Each case runs once through the function and once through its action, and the two must give
  // the same bytes; only word 12 (hold) differs between the cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (int by_action = 0; by_action < 2; ++by_action) {
      DebugCapture log;
      if (by_action) c.action(app, &machine_, 0, 0, 0);
      else c.send(app);
      EXPECT_EQ(log.Text(), c.line);
      std::vector<QueuedMessage> sent = DrainQueue(kQueueAudman);
      ASSERT_EQ(sent.size(), 1u);
      std::vector<int32_t> expected(kAmMsgSize / 4, 0);
      expected[0] = AUDIO_DESTROY;
      expected[12 / 4] = c.hold;
      expected[24 / 4] = 116;
      expected[28 / 4] = 79;
      expected[32 / 4] = kAppPort;
      expected[36 / 4] = 9;
      expected[40 / 4] = 2;
      for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(WordAt(sent[0].body, i * 4), expected[i]) << "offset " << i * 4;
    }
  }
}

TEST_F(SignalsTest, ConnectActionUsesTheSelectedStation) {
  Device* app = App(4);
  SetCalleePort(app, 40000);
  SelectStation(app, 4, 21, 2, 17, 0);
  rtConnectCall(app, &machine_, 0, 0, 0);
  std::vector<QueuedMessage> sent = DrainQueue(kQueueAudman);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(WordAt(sent[0].body, 20), 40000);
  EXPECT_EQ(WordAt(sent[0].body, 48), 21);
  EXPECT_EQ(WordAt(sent[0].body, 52), 2);
  EXPECT_EQ(WordAt(sent[0].body, 56), 17);
  EXPECT_EQ(WordAt(sent[0].body, 60), 0);

  // Nothing selected: no request to nowhere.
  SelectStation(app, kSavedSourceNone, 0, 0, 0, 0);
  rtConnectCall(app, &machine_, 0, 0, 0);
  EXPECT_TRUE(DrainQueue(kQueueAudman).empty());
}

TEST_F(SignalsTest, MultiAudioSubsetIsOneByteOfTheScreenData) {
  Device* monitor = MakeDevice(&kMonitorDef, kMonitorPort, 1);
  const uint8_t* data = static_cast<const uint8_t*>(monitor->data);
  // Setting 5 and then 0 must leave the whole block zero again, which proves no other byte was
  // touched.
  rtSetMultiAudioSubset(monitor, &machine_, 5, 0, 0);
  EXPECT_EQ(data[kScreenMultiAudioSubsetOffset], 5);
  rtSetMultiAudioSubset(monitor, &machine_, 0, 0, 0);
  EXPECT_EQ(data[kScreenMultiAudioSubsetOffset], 0);
  EXPECT_EQ(std::count(data, data + kScreenDataSize, 0), kScreenDataSize);

  // A device without screen data is left alone.
  Device* t = MakeDevice(&kTransmitterDef, 1, 0);
  // The transmitter's block is smaller than the screen block, so the accessor returns null and the
  // first 12 bytes stay zero.
  rtSetMultiAudioSubset(t, &machine_, 5, 0, 0);
  const uint8_t* tdata = static_cast<const uint8_t*>(t->data);
  EXPECT_EQ(std::count(tdata, tdata + 12, 0), 12);
}

// ---------------------------------------------------------------- broadcasts

TEST_F(SignalsTest, SignalLocalStationsReachesEveryStationOfThisModule) {
  // The action never reads the device, so a null device is passed.
  rtSignalLocalStations(nullptr, &machine_, 1737, 0, 0);
  std::vector<EVTMSG> queued = LocalEvents();
  ASSERT_EQ(queued.size(), 1u);
  EVTMSG expected = {};
  expected.type = 1737;
  expected.time = static_cast<int32_t>(kNow);
  expected.src_module = 79;
  // 60 and 255 are the values kTypeStation and kMatchAny have here; the destination is this
  // module's stations only.
  expected.src_type = 60;
  expected.src_line = 255;
  expected.src_address = 255;
  expected.side = 2;
  expected.dst_module = 79;
  expected.dst_type = 60;
  expected.dst_line = 255;
  expected.dst_address = 255;
  EXPECT_EQ(memcmp(&queued[0], &expected, sizeof expected), 0);
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
}

TEST_F(SignalsTest, BroadcastSingleEventGoesLocallyAndToEveryModule) {
  EVTMSG expected = {};
  expected.type = 357;
  expected.time = static_cast<int32_t>(kNow);
  expected.src_module = 79;
  expected.side = 2;
  expected.dst_module = 255;
  expected.dst_type = 255;
  expected.dst_line = 255;
  expected.dst_address = 255;

  rtBroadcastSingleEvent(nullptr, &machine_, 357, 0, 0);
  std::vector<EVTMSG> queued = LocalEvents();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(memcmp(&queued[0], &expected, sizeof expected), 0);
  // Other modules: through the module bus's queue, for their queue 9.
  std::vector<QueuedMessage> sent = DrainQueue(kQueueModbus);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_EVENT);
  EXPECT_EQ(sent[0].header.dst_queue, kQueueSme);
  // 255 here is the all-modules destination, and both tags are wildcards.
  EXPECT_EQ(sent[0].header.dst_module, 255);
  EXPECT_EQ(sent[0].header.dst_tag1, 255);
  EXPECT_EQ(sent[0].header.dst_tag2, 255);
  ASSERT_EQ(sent[0].body.size(), sizeof(EVTMSG));
  EXPECT_EQ(memcmp(sent[0].body.data(), &expected, sizeof expected), 0);

  // The local-only variant queues an identical event but sends nothing to the module bus.
  rtBroadcastSingleEventLocally(nullptr, &machine_, 2217, 0, 0);
  queued = LocalEvents();
  ASSERT_EQ(queued.size(), 1u);
  expected.type = 2217;
  EXPECT_EQ(memcmp(&queued[0], &expected, sizeof expected), 0);
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
}

TEST_F(SignalsTest, UpdateTimeServerHandsTheEventToTheModuleBus) {
  EVTMSG e = {};
  e.type = 306;
  e.data1 = 1797000000;
  e.src_module = 3;
  e.dst_type = 100;
  // The event is forwarded as it is, so the body must equal it byte for byte, headed to module
  // 79's module bus queue with tags 0.
  CurrentEvent = &e;
  DebugCapture log;
  rtUpdateTimeServer(nullptr, &machine_, 0, 0, 0);
  EXPECT_EQ(log.Text(), "UpdateTimeServer...\n");
  std::vector<QueuedMessage> sent = DrainQueue(kQueueModbus);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_EVENT);
  EXPECT_EQ(sent[0].header.dst_queue, kQueueModbus);
  EXPECT_EQ(sent[0].header.dst_module, 79);
  EXPECT_EQ(sent[0].header.dst_tag1, 0);
  EXPECT_EQ(sent[0].header.dst_tag2, 0);
  ASSERT_EQ(sent[0].body.size(), sizeof e);
  EXPECT_EQ(memcmp(sent[0].body.data(), &e, sizeof e), 0);
}

// ---------------------------------------------------------------- location broadcast

std::vector<int> g_answered;  // addresses of the devices whose 2300 ran

void RecordAnswer(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  g_answered.push_back(device->line * 1000 + device->address);
}

// The transmitter's button (1015) asks for 2249 at its location; every
// device answers 2249 at its own location with 2300.
const FuncEntry kButton[] = {{rtSendLocationBroadcastRequest, 2249, 7, 0}};
// Every member receiving 2249 checks its own location against data1 and, on a match, queues 2300
// to itself.
const FuncEntry kCheck[] = {{rtCheckLocationBroadcast, 2300, 0, 0}};
const FuncEntry kAnswer[] = {{RecordAnswer, 0, 0, 0}};
const TransitionDef kMemberTransitions[] = {{1015, 0, 1, kButton}, {2249, 0, 1, kCheck}, {2300, 0, 1, kAnswer}};
const StateDef kMemberStates[] = {{nullptr, nullptr, kMemberTransitions, 0, 0, 3}};
const MachineDef kMemberMachine = {nullptr, kMemberStates, 0, 2, 1, "signals_test_member"};
const MachineDef* const kMemberMachines[] = {&kMemberMachine, nullptr};
const DeviceDef kMemberTransmitter = {"member_transmitter", kMemberMachines, nullptr, nullptr, kTransmitterType};
const DeviceDef kMemberForeign = {"member_foreign", kMemberMachines, nullptr, nullptr, 75};
const DeviceDef kMemberMonitor = {"member_monitor", kMemberMachines, nullptr, nullptr, 52};

// The central device turns the 2283 request into the requested code, carrying the sender's
// location.
const FuncEntry kHandle[] = {{rtBroadcastLocationEvent, 0, 0, 0}};
const TransitionDef kCentralTransitions[] = {{2283, 0, 1, kHandle}};
const StateDef kCentralStates[] = {{nullptr, nullptr, kCentralTransitions, 0, 0, 1}};
const MachineDef kCentralMachine = {nullptr, kCentralStates, 0, 2, 1, "signals_test_central"};
const MachineDef* const kCentralMachines[] = {&kCentralMachine, nullptr};
const DeviceDef kCentral = {"central", kCentralMachines, nullptr, nullptr, 100};

TEST_F(SignalsTest, LocationBroadcastReachesOnlyDevicesAtTheSendersLocation) {
  struct Case {
    const char* name;
    int sender_location;  // -1: the sender has no record
    std::vector<int> answered;
  };
  // Places: transmitter index n is line 1, address n; foreign index n is
  // line 100, address n.
  const Case cases[] = {
      {"location 12", 12, {1000, 1001, 100000}},
      {"sender without a location", 65535, {}},
      {"sender without a record", -1, {}},
  };
  // Each case rebuilds database and engine from scratch, so answers from one case cannot leak into
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.ClearAll();
    ResetEngine();
    InstallDeviceLifecycleHooks();
    g_answered.clear();
    if (c.sender_location >= 0) AddTransmitter(0, c.sender_location);
    AddTransmitter(1, 12);
    AddTransmitter(2, 13);
    AddTransmitter(3, 65535);
    AddForeign(0, 12);
    AddForeign(1, 65535);
    ASSERT_NE(InstantiateDevice(&kCentral, 79, 79, 0, 0, 0, 0, 0), nullptr);
    // Transmitter 0 is the sender; 1 is at 12, 2 at 13, 3 has no location and 4 has no record, and
    // neither foreign device at 65535 nor the monitor should answer.
    for (int i = 0; i <= 4; ++i)  // index 4 has no record
      ASSERT_NE(InstantiateDevice(&kMemberTransmitter, 79, 79, 1, i, 1, i, 0), nullptr);
    ASSERT_NE(InstantiateDevice(&kMemberForeign, 79, 79, kForeignFirstPort, 0, kForeignFirstPort, 0, 0), nullptr);
    ASSERT_NE(InstantiateDevice(&kMemberForeign, 79, 79, kForeignFirstPort, 1, kForeignFirstPort, 1, 0), nullptr);
    ASSERT_NE(InstantiateDevice(&kMemberMonitor, 79, 79, kMonitorPort, 0, kMonitorPort, 0, 0), nullptr);

    EVTMSG button = {};
    button.type = 1015;
    button.side = 2;
    button.dst_module = 79;
    button.dst_type = kTransmitterType;
    button.dst_line = 1;
    button.dst_address = 0;
    // The button starts the chain: request 2283 queued locally (this module is the central one),
    // rebroadcast 2249 to every device, then 2300 from each device at the same location, all run
    // by RunQueuedEvents.
    DispatchEvent(&button, nullptr);
    RunQueuedEvents();
    std::sort(g_answered.begin(), g_answered.end());
    EXPECT_EQ(g_answered, c.answered);
    // Everything stays on module 79, so nothing goes to the module bus.
    EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
  }
}

TEST_F(SignalsTest, LocationRequestCarriesCodeClassAndValueToTheCentralDevice) {
  Device* t = MakeDevice(&kTransmitterDef, 1, 6);
  rtSendLocationBroadcastRequest(t, &machine_, 2249, 7, 0);
  std::vector<EVTMSG> queued = LocalEvents();
  ASSERT_EQ(queued.size(), 1u);
  EVTMSG expected = {};
  expected.type = 2283;
  expected.data1 = 2249;
  expected.data2 = 5;
  expected.data3 = 7;
  expected.time = static_cast<int32_t>(kNow);
  expected.src_module = 79;
  expected.src_type = kTransmitterType;
  expected.src_line = 1;
  expected.src_address = 6;
  expected.dst_module = 79;
  expected.dst_type = 100;
  EXPECT_EQ(memcmp(&queued[0], &expected, sizeof expected), 0);

  // On another module: to module 79's queue 9 once it exists, else dropped.
  MyModule = 12;
  rtSendLocationBroadcastRequest(t, &machine_, 2249, 7, 0);
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
  auto* m = Add<dbrec::Module>(db_, dbtable::Module);
  m->Modnum = 79;
  m->Exists = 1;
  rtSendLocationBroadcastRequest(t, &machine_, 2249, 7, 0);
  EXPECT_TRUE(LocalEvents().empty());
  std::vector<QueuedMessage> sent = DrainQueue(kQueueModbus);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_EVENT);
  EXPECT_EQ(sent[0].header.dst_queue, kQueueSme);
  EXPECT_EQ(sent[0].header.dst_module, 79);
  ASSERT_EQ(sent[0].body.size(), sizeof expected);
  EXPECT_EQ(memcmp(sent[0].body.data(), &expected, sizeof expected), 0);
}

TEST_F(SignalsTest, DeviceLocationByClassWithFallbacks) {
  AddTransmitter(7, 300);
  AddForeign(3, 301);
  auto* sl = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
  sl->StationModule = 5;
  sl->StationIndex = 2 * 32 + 9;
  sl->Location = 302;
  auto* sl0 = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
  sl0->StationModule = 5;
  sl0->StationIndex = 9;
  sl0->Location = 303;
  struct Case {
    int device_class, module, line, address, location;
  };
  const Case cases[] = {
      {5, 79, 1, 7, 300},                  // transmitter
      {5, 79, 1, 8, -1},                   // transmitter without a record
      {6, 79, kForeignFirstPort, 3, 301},  // foreign device
      {6, 79, kForeignFirstPort, 4, 65535},
      {5, 79, kForeignFirstPort, 3, 301},  // not a transmitter address: as a foreign device
      {4, 5, 2, 9, 302},                   // station
      {6, 5, 2, 9, 302},                   // not a foreign address: as a station
      {5, 5, 0, 9, 303},                   // neither: as a station
      {4, 5, 2, 10, -1},                   // station without a record
      {3, 79, 0, 0, 65535},
      {0, 79, 1, 7, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device_class << " " << c.line << ":" << c.address);
    EXPECT_EQ(GetDeviceLocation(c.device_class, c.module, c.line, c.address), c.location);
  }
}

// ---------------------------------------------------------------- zone change

class ZoneChangeTest : public SignalsTest {
 protected:
  // zones[0] = 0x01 is a marker that shows whether a record's map was overwritten. The deque keeps
  // earlier records' addresses stable as more are added.
  ANNUNEVT* Record(int code, int module, int line, int address, int8_t zone_flag) {
    records_.emplace_back();
    ANNUNEVT* r = &records_.back();
    memset(r, 0, sizeof *r);
    r->net.event.type = code;
    r->net.event.src_module = static_cast<uint8_t>(module);
    r->net.event.src_line = static_cast<uint8_t>(line);
    r->net.event.src_address = static_cast<uint8_t>(address);
    r->net.zone_flag = zone_flag;
    r->net.zones[0] = 0x01;
    return r;
  }
  // Links the given records into cells held in a vector that is never resized afterwards, so the
  // cell pointers stay valid.
  void List(LCell** list, std::vector<ANNUNEVT*> items) {
    cells_.emplace_back(items.size());
    std::vector<LCell>& cells = cells_.back();
    for (size_t i = 0; i < items.size(); ++i) cells[i] = {items[i], i + 1 < items.size() ? &cells[i + 1] : nullptr};
    *list = cells.empty() ? nullptr : &cells[0];
  }
  std::deque<ANNUNEVT> records_;
  std::deque<std::vector<LCell>> cells_;
};

TEST_F(ZoneChangeTest, WithoutActiveRecordsNothingIsBroadcast) {
  auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
  t->Index = 2;
  t->Zones[31] = 0x80;
  Device* d = MakeDevice(&kTransmitterDef, 1, 2);
  // A record from address 3 does not match the device, so nothing is copied, broadcast or flagged.
  ANNUNEVT* other = Record(307, 79, 1, 3, kZonesValid);
  List(&CallList, {other});
  rtCheckSourceZoneBroadcast(d, &machine_, 0, 0, 0);
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
  EXPECT_EQ(UpdateAnnun.load(), 0);
  EXPECT_EQ(other->net.zones[0], 0x01);
  EXPECT_EQ(other->net.zones[31], 0);
}

TEST_F(ZoneChangeTest, ActiveRecordsTakeTheNewMapAndOtherModulesAreTold) {
  auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
  t->Index = 2;
  t->Zones[4] = 0x10;
  t->Zones[31] = 0x80;
  Device* d = MakeDevice(&kTransmitterDef, 1, 2);
  ANNUNEVT* call = Record(307, 79, 1, 2, kZonesUnknown);
  ANNUNEVT* other = Record(307, 79, 1, 3, kZonesValid);
  ANNUNEVT* fault = Record(309, 79, 1, 2, kZonesValid);
  List(&CallList, {other, call});
  List(&FaultList, {fault});

  rtCheckSourceZoneBroadcast(d, &machine_, 0, 0, 0);
  for (ANNUNEVT* r : {call, fault}) {
    EXPECT_EQ(memcmp(r->net.zones, t->Zones, 32), 0);
  }
  EXPECT_EQ(call->net.zone_flag, kZonesUnknown);  // the flag stays
  EXPECT_EQ(fault->net.zone_flag, kZonesValid);
  EXPECT_EQ(other->net.zones[0], 0x01);
  EXPECT_EQ(other->net.zones[4], 0);
  EXPECT_EQ(UpdateAnnun.load(), 1);

  std::vector<QueuedMessage> sent = DrainQueue(kQueueModbus);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_NETEVENT);
  EXPECT_EQ(sent[0].header.dst_queue, kQueueSme);
  EXPECT_EQ(sent[0].header.dst_module, 255);
  ASSERT_EQ(sent[0].body.size(), static_cast<size_t>(kNetEvtMsgSize));
  // Word 0 is the notice's event code, bytes 20-23 hold source module, type, line and address,
  // byte 40 the zone flag, and bytes 41-72 the map.
  EXPECT_EQ(WordAt(sent[0].body, 0), 1593);
  EXPECT_EQ(sent[0].body[20], 79);  // source module, line, address
  EXPECT_EQ(sent[0].body[22], 1);
  EXPECT_EQ(sent[0].body[23], 2);
  EXPECT_EQ(sent[0].body[40], kZonesValid);
  EXPECT_EQ(memcmp(sent[0].body.data() + 41, t->Zones, 32), 0);
}

TEST_F(ZoneChangeTest, MissingTransmitterRecordIsLogged) {
  Device* d = MakeDevice(&kTransmitterDef, 1, 9);
  // Without a transmitter record, the matching call record keeps its marker, nothing is sent and
  // UpdateAnnun stays 0.
  ANNUNEVT* call = Record(307, 79, 1, 9, kZonesValid);
  List(&CallList, {call});
  DebugCapture log;
  rtCheckSourceZoneBroadcast(d, &machine_, 0, 0, 0);
  EXPECT_EQ(log.Text(), "CheckSourceZoneBroadcast: transmitter zones not found for index 9\n");
  EXPECT_EQ(call->net.zones[0], 0x01);
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
  EXPECT_EQ(UpdateAnnun.load(), 0);
}

// ---------------------------------------------------------------- matching and settings

TEST_F(SignalsTest, ZoneCrossNeedsOneSharedBit) {
  struct Case {
    const char* name;
    std::vector<int> a, b;
    int cross;
  };
  const Case cases[] = {
      {"share only bit 255", {3, 255}, {200, 255}, 1},
      {"share bit 0", {0}, {0, 9}, 1},
      {"both empty", {}, {}, 0},
      {"one empty", {1, 2, 3}, {}, 0},
      {"disjoint, same byte", {8}, {9}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    // Bit n is set as 1 << (n % 8) in byte n / 8, so bit 255 is 0x80 of byte 31.
    for (int bit : c.a) a[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    for (int bit : c.b) b[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(ZoneCross(a, b), c.cross);
    // Each case is checked in both argument orders.
    EXPECT_EQ(ZoneCross(b, a), c.cross);
  }
}

TEST_F(SignalsTest, SourceMatchComparesModuleLineAndAddress) {
  Device* d = MakeDevice(&kTransmitterDef, 1, 2, 79);
  struct Case {
    int module, line, address, match;
  };
  const Case cases[] = {{79, 1, 2, 1}, {78, 1, 2, 0}, {79, 2, 2, 0}, {79, 1, 3, 0}};
  for (const Case& c : cases) {
    ANNUNEVT r;
    memset(&r, 0, sizeof r);
    r.net.event.src_module = static_cast<uint8_t>(c.module);
    r.net.event.src_line = static_cast<uint8_t>(c.line);
    r.net.event.src_address = static_cast<uint8_t>(c.address);
    // A type that differs from the device's must not affect the result.
    r.net.event.src_type = 99;  // the type is not compared
    EXPECT_EQ(SourceMatch(&r, d), c.match);
    EXPECT_EQ(TransmitterMatch(&r, d), c.match);
  }
}

TEST_F(SignalsTest, StaticSettingsReadMonitorZerosPrimaryFlag) {
  KV742IsPrimaryAnnuncator = 1;
  // With no monitor record, the flag loads as 0 and replaces the 1 set above.
  EXPECT_EQ(LoadStaticSettings(), 0);  // no record
  EXPECT_EQ(KV742IsPrimaryAnnuncator, 0);
  auto* m = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  m->Index = 0;
  m->Primary = 1;
  EXPECT_EQ(LoadStaticSettings(), 1);
  EXPECT_EQ(KV742IsPrimaryAnnuncator, 1);
  m->Primary = 0;
  // Changing the record afterwards does not change the cached flag; the global is reset at the end
  // so later tests start from 0.
  EXPECT_EQ(KV742IsPrimaryAnnuncator, 1);  // until the next load
  KV742IsPrimaryAnnuncator = 0;
}

TEST_F(SignalsTest, DebugLinesNameTheMachineAndTheEvent) {
  Device* d = MakeDevice(&kTransmitterDef, 1, 2, 79);
  d->match_module = 79;
  d->match_line = 255;
  d->match_address = 2;
  {
    DebugCapture log;
    rtDebug(d, &machine_, 42, 0, 0);
    // 84 is the transmitter type, 79:1:2 the device, the last 2 the machine's side, and "disp"
    // shows the match fields set above.
    EXPECT_EQ(log.Text(), "STATE-MACHINE-DEBUG: 42 mach = 84 79:1:2:2 , disp = 79:255:2\n");
  }
  EVTMSG e = {};
  e.type = 1737;
  e.data1 = 1;
  e.data2 = -2;
  e.data3 = 3;
  e.src_type = 60;
  e.src_module = 12;
  e.src_line = 1;
  e.src_address = 4;
  e.side = 1;
  e.dst_type = 255;
  e.dst_module = 79;
  e.dst_line = 255;
  e.dst_address = 255;
  CurrentEvent = &e;
  DebugCapture log;
  // With CurrentEvent set, the quoted text line is followed by the event line, negative data
  // printed as is.
  rtDebugStr(d, &machine_, reinterpret_cast<intptr_t>("AppAudioConnected"), 0, 0);
  EXPECT_EQ(log.Text(),
            "STATE-MACHINE-DEBUG: \"AppAudioConnected\" mach = 84 79:1:2:2 , disp = 79:255:2\n"
            "STATE-MACHINE-DEBUG: evt = 1737( 1 -2 3 ) , src = 60 12:1:4:1 , dest = 255 79:255:255\n");
}

// ---------------------------------------------------------------- per-device queues and conditions

// Which list ran: the recording action adds its a1 to the record.
std::vector<int> ran_lists;
// Records its a1, so the markers below show which of the four lists ran and how often.
void RecordList(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) { ran_lists.push_back(static_cast<int>(a1)); }

constexpr int kNonEmpty = 1, kEmpty = 2, kNonZero = 3, kZero = 4;
const FuncEntry kNonEmptyList[] = {{RecordList, kNonEmpty, 0, 0}};
const FuncEntry kEmptyList[] = {{RecordList, kEmpty, 0, 0}};
const FuncEntry kNonZeroList[] = {{RecordList, kNonZero, 0, 0}};
const FuncEntry kZeroList[] = {{RecordList, kZero, 0, 0}};
const QueueDef kQueueDef = {kNonEmptyList, kEmptyList, 1, 1};
// Same contents as kQueueDef but a different address; lookups compare pointers, so the device has
// no queue for it.
const QueueDef kOtherQueueDef = {kNonEmptyList, kEmptyList, 1, 1};
const CounterDef kConditionDef = {kNonZeroList, kZeroList, 1, 1};
const CounterDef kOtherConditionDef = {kNonZeroList, kZeroList, 1, 1};

// Matches on event type only, so every entry with the current event's type is removed.
int SameCode(const EVTMSG* entry, const EVTMSG* current) { return entry->type == current->type ? 1 : 0; }

std::vector<int> seen_codes;
void SeeCode(EVTMSG* entry) { seen_codes.push_back(entry->type); }

class DeviceQueueTest : public SignalsTest {
 protected:
  // The fixture's queue and condition are hooked onto the device, and tests select them by passing
  // their definitions' addresses as a1.
  void SetUp() override {
    SignalsTest::SetUp();
    ran_lists.clear();
    seen_codes.clear();
    device_ = MakeDevice(&kTransmitterDef, 1, 2, 79);
    queue_.definition = &kQueueDef;
    condition_.definition = &kConditionDef;
    device_->queues = &queue_;
    device_->counters = &condition_;
  }
  void TearDown() override {
    // Empty the queue so that its copies are freed.
    CurrentEvent = nullptr;
    DebugCapture quiet;
    rtQueueRemove(device_, &machine_, Def(&kQueueDef), 0, 0);
    device_->queues = nullptr;
    device_->counters = nullptr;
    SignalsTest::TearDown();
  }
  template <class T>
  static intptr_t Def(const T* definition) {
    return reinterpret_cast<intptr_t>(definition);
  }
  // Each add copies the fixture's event at the moment of the call, with data1 set to ten times the
  // code.
  void Add(int code) {
    event_ = {};
    event_.type = code;
    event_.data1 = code * 10;
    CurrentEvent = &event_;
    rtQueueAdd(device_, &machine_, Def(&kQueueDef), 0, 0);
  }
  // Collects entry types through rtQueueDo, so the result also shows list order.
  std::vector<int> Entries() {
    seen_codes.clear();
    rtQueueDo(device_, &machine_, Def(&kQueueDef), reinterpret_cast<intptr_t>(SeeCode), 0);
    return seen_codes;
  }

  Device* device_ = nullptr;
  DeviceQueue queue_{};
  Counter condition_{};
  EVTMSG event_{};
};

// A destroyed device takes its queued event copies with it (the sanitizer
// run's leak check reports them otherwise).
TEST_F(DeviceQueueTest, FreeingTheDeviceFreesItsQueuedEvents) {
  // A calloc'd queue replaces the fixture's member queue for this test; FreeDeviceMachines is then
  // expected to clear both the queue and machine lists.
  auto* queue = static_cast<DeviceQueue*>(calloc(1, sizeof(DeviceQueue)));
  ASSERT_NE(queue, nullptr);
  queue->definition = &kQueueDef;
  device_->queues = queue;
  device_->counters = nullptr;  // the fixture's condition lives on the stack
  Add(5);
  Add(6);
  ASSERT_EQ(Entries().size(), 2u);
  FreeDeviceMachines(device_);
  EXPECT_EQ(device_->queues, nullptr);
  EXPECT_EQ(device_->machines, nullptr);
}

TEST_F(DeviceQueueTest, AddPutsACopyAtTheHeadAndOnlyTheFirstEntryRunsTheNonEmptyList) {
  Add(1500);
  EXPECT_EQ(ran_lists, std::vector<int>({kNonEmpty}));
  // Changing the fixture's event after an add must not change the stored copy.
  event_.type = 9999;  // the queue holds a copy, not the event itself
  Add(1501);
  Add(1502);
  // The second and third adds find the queue non-empty, so the non-empty list ran only once.
  EXPECT_EQ(ran_lists, std::vector<int>({kNonEmpty}));
  EXPECT_EQ(Entries(), std::vector<int>({1502, 1501, 1500}));
}

TEST_F(DeviceQueueTest, RemoveWithAMatchFunctionTakesOnlyMatchingEntries) {
  Add(1500);
  Add(1501);
  Add(1500);
  ran_lists.clear();
  EVTMSG current = {};
  current.type = 1500;
  CurrentEvent = &current;
  {
    DebugCapture log;
    rtQueueRemove(device_, &machine_, Def(&kQueueDef), reinterpret_cast<intptr_t>(SameCode), 0);
    // Both 1500 entries go and 1501 stays; the queue is not empty, so the empty list does not run.
    EXPECT_EQ(log.Text(), "QueueRemove 3 down to 1\n");
  }
  EXPECT_TRUE(ran_lists.empty());  // not empty yet
  EXPECT_EQ(Entries(), std::vector<int>({1501}));
  current.type = 1501;
  rtQueueRemove(device_, &machine_, Def(&kQueueDef), reinterpret_cast<intptr_t>(SameCode), 0);
  EXPECT_EQ(ran_lists, std::vector<int>({kEmpty}));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DeviceQueueTest, RemoveWithoutAMatchFunctionEmptiesTheQueueAndAnEmptyQueueRunsNothing) {
  Add(1500);
  Add(1501);
  ran_lists.clear();
  {
    DebugCapture log;
    rtQueueRemove(device_, &machine_, Def(&kQueueDef), 0, 0);
    EXPECT_EQ(log.Text(), "QueueRemove 2 down to 0\n");
  }
  EXPECT_EQ(ran_lists, std::vector<int>({kEmpty}));
  ran_lists.clear();
  DebugCapture log;
  // Removing from an empty queue logs "0 down to 0" and runs no list.
  rtQueueRemove(device_, &machine_, Def(&kQueueDef), 0, 0);
  EXPECT_EQ(log.Text(), "QueueRemove 0 down to 0\n");
  EXPECT_TRUE(ran_lists.empty());
  // Emptied, the next entry is the first again.
  Add(1502);
  EXPECT_EQ(ran_lists, std::vector<int>({kNonEmpty}));
}

TEST_F(DeviceQueueTest, ConditionsRunTheirListsOnlyWhenTheyChange) {
  struct Step {
    void (*action)(Device*, Machine*, intptr_t, intptr_t, intptr_t);
    int32_t value_after;
    std::vector<int> lists;
  };
  const Step steps[] = {
      {rtClear, 0, {}}, {rtSet, 1, {kNonZero}}, {rtSet, 1, {}}, {rtClear, 0, {kZero}}, {rtClear, 0, {}},
  };
  for (const Step& step : steps) {
    ran_lists.clear();
    step.action(device_, &machine_, Def(&kConditionDef), 0, 0);
    EXPECT_EQ(condition_.value, step.value_after);
    EXPECT_EQ(ran_lists, step.lists);
  }
  // A counter raised above 1 by other actions is cleared too.
  condition_.value = 3;
  ran_lists.clear();
  rtClear(device_, &machine_, Def(&kConditionDef), 0, 0);
  EXPECT_EQ(condition_.value, 0);
  EXPECT_EQ(ran_lists, std::vector<int>({kZero}));
}

TEST_F(DeviceQueueTest, AQueueOrConditionTheDeviceLacksIsLogged) {
  EVTMSG current = {};
  CurrentEvent = &current;
  struct Case {
    void (*action)(Device*, Machine*, intptr_t, intptr_t, intptr_t);
    intptr_t definition;
    const char* line;
  };
  const Case cases[] = {
      {rtQueueAdd, Def(&kOtherQueueDef), "QueueAdd: could not find queue\n"},
      {rtQueueRemove, Def(&kOtherQueueDef), "QueueRemove: could not find queue\n"},
      {rtQueueDo, Def(&kOtherQueueDef), "QueueDo: could not find queue\n"},
      {rtSet, Def(&kOtherConditionDef), "Set: could not find condition\n"},
      {rtClear, Def(&kOtherConditionDef), "Clear: could not find condition\n"},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    // SeeCode is passed as a2 to every action; only the queue actions would read it, and here each
    // stops at the failed lookup first.
    c.action(device_, &machine_, c.definition, reinterpret_cast<intptr_t>(SeeCode), 0);
    EXPECT_EQ(log.Text(), c.line);
  }
  EXPECT_TRUE(ran_lists.empty());
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
