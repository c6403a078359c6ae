// Device lifecycle: data blocks by type, transmitter devices following the
// Transmitter table through statements, the leaving and zone-change events,
// and the reaping pass.
#include "state/lifecycle.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "state/sm_engine.h"
#include "state/sm_fixture_tables.h"
#include "state/sm_tables.h"
#include "state/test_records.h"
#include "state/trans_db.h"
#include "tests/harness/test_support.h"

namespace {

void ClearTransmitterFlags() {
  UpdateTransmitterDevices = 0;
  UpdateTransmitterZones = 0;
  UpdateTransmitterLeaving = 0;
  for (TransmitterInfoEntry& e : TransmitterInfo) e.destroy = e.create = e.zone_change = e.leaving = 0;
}

int TypeOf(const Device* d) { return d->definition ? d->definition->type : -1; }

struct Seen {
  int type;
  bool dead;
};

// Devices of this module at a place, in list order.
std::vector<Seen> DevicesAt(int line, int address) {
  std::vector<Seen> out;
  for (Device* d = devlist; d != nullptr; d = d->next)
    if (d->module == 79 && d->line == line && d->address == address) out.push_back({TypeOf(d), d->dead != 0});
  return out;
}

int ListLength() {
  int n = 0;
  for (Device* d = devlist; d != nullptr; d = d->next) ++n;
  return n;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MyModule = 79;
    saved_hooks_ = GetEngineHooks();
    ResetEngine();
    InstallDeviceLifecycleHooks();
    saved_ = GetQueryServices();
    QueryServices s;
    InstallHookServices(&s);
    SetQueryServices(&s);
    memset(TransmitterInfo, 0, sizeof TransmitterInfo);
    ClearTransmitterFlags();
    // Hardware 12 is a ZR232 (84), 13 a ZR251 (90); 14 names a machine
    // number without a definition.
    const int hardware[][2] = {{12, 84}, {13, 90}, {14, 250}};
    for (const auto& h : hardware) {
      auto* hw = Add<dbrec::HardwareDefinition>(db_, dbtable::HardwareDefinition);
      hw->HWID = static_cast<uint8_t>(h[0]);
      hw->StateMachine = static_cast<uint8_t>(h[1]);
    }
    SetupTransmitterInfo();
  }
  void TearDown() override {
    ResetEngine();
    GetEngineHooks() = saved_hooks_;
    SetQueryServices(&saved_);
    DBContext empty;
    ScopedCurrentDB scope(&empty);
    SetupTransmitterInfo();
    ClearTransmitterFlags();
    SetQueryServices(&saved_);
  }

  void MustQ(const std::string& statement) {
    std::vector<char> buf(statement.begin(), statement.end());
    buf.push_back('\0');
    std::string r = DoQuery(&cursor_, buf.data(), 1);
    ASSERT_EQ(r.rfind("OK:", 0), 0u) << statement << " -> " << r;
  }

  dbrec::Transmitter* AddTransmitter(int index, uint32_t id, int hwtype) {
    auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    t->Index = static_cast<uint16_t>(index);
    t->ID = id;
    t->HWType = static_cast<uint8_t>(hwtype);
    t->InUse = 1;
    return t;
  }

  EngineHooks saved_hooks_;
  QueryServices saved_;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  DBCursor cursor_;
};

TEST(DeviceData, SizeFollowsTheDeviceType) {
  struct Case {
    int type;
    size_t size;
  };
  const Case cases[] = {{52, 1652}, {56, 1652}, {116, 1652}, {117, 1652}, {75, 16},   {80, 12}, {98, 12},
                        {180, 12},  {183, 12},  {187, 12},   {123, 104},  {175, 516}, {51, 0},  {57, 0},
                        {76, 0},    {99, 0},    {100, 0},    {103, 0},    {120, 0},   {181, 0}, {182, 0}};
  for (const Case& c : cases) EXPECT_EQ(DeviceDataSize(c.type), c.size) << "type " << c.type;
}

TEST_F(LifecycleTest, NewDevicesGetAZeroedBlockOfTheirTypesSize) {
  struct Case {
    int type;
    size_t size;
  };
  const Case cases[] = {{84, 12}, {175, 516}, {120, 0}};
  for (const Case& c : cases) {
    const DeviceDef* def = GetDeviceDefByType(c.type);
    ASSERT_NE(def, nullptr) << c.type;
    Device* d = InstantiateDevice(def, 79, 255, 1, 1, 1, 1, 0);
    ASSERT_NE(d, nullptr) << c.type;
    if (c.size == 0) {
      EXPECT_EQ(d->data, nullptr) << c.type;
    } else {
      ASSERT_NE(d->data, nullptr) << c.type;
      EXPECT_GE(malloc_usable_size(d->data), c.size) << c.type;
    }
  }
}

// Statements on the Transmitter table make, remake and destroy the device in
// the next pass; the reaping pass then frees the dead record.
TEST_F(LifecycleTest, StatementsMakeRemakeAndReapTheTransmitterDevice) {
  struct Step {
    const char* statement;
    std::vector<Seen> before_reap;  // devices at port 1, address 7 after the pass
    const char* log;                // a line the pass logs
    int destroyed;                  // type whose machines heard 1560, 0 none
  };
  const std::vector<Step> steps = {
      {"insert into transmitter index id name hwtype inuse values 7 4100 \"PENDANT\" 12 1",
       {{84, false}},
       "InstantiateTransmitter: instantiating transmitter device for index 7 (port 1 addr 7) hwtype 12\n",
       0},
      {"update transmitter set hwtype = 13 where index = 7",
       {{84, true}, {90, false}},
       "DestroyTransmitter: destroying tranmitter device for index 7 (port 1 addr 7)\n",
       84},
      {"update transmitter set inuse = 0 where index = 7", {{90, true}}, "DestroyTransmitter( 7 )\n", 90},
      {"update transmitter set inuse = 1 where index = 7", {{90, false}}, "hwtype 13\n", 0},
      {"update transmitter set hwtype = 14 where index = 7",
       {{90, true}},
       "InstantiateTransmitter: device definition not found for hwtype 14 (sm 250)\n",
       90},
      {"update transmitter set hwtype = 12 where index = 7", {{84, false}}, "could not find transmitter device", 0},
      {"delete from transmitter where index = 7", {{84, true}}, "destroying tranmitter device for index 7", 84},
  };
  for (const Step& s : steps) {
    ClearTransmitterFlags();
    MustQ(s.statement);
    ASSERT_EQ(UpdateTransmitterDevices.load(), 1) << s.statement;
    DebugCapture log;
    ReInstantiateTransmitters();
    EXPECT_EQ(UpdateTransmitterDevices.load(), 0) << s.statement;
    EXPECT_EQ(TransmitterInfo[7].destroy + TransmitterInfo[7].create, 0) << s.statement;
    EXPECT_TRUE(log.Contains(s.log)) << s.statement << "\n" << log.Text();
    // The destroy event reaches the machines while they are whole: the
    // transmitter's own destroy action ends its calls and faults.
    if (s.destroyed != 0) {
      const std::string heard = "\"transmitter_destroy\" mach = " + std::to_string(s.destroyed) + " 79:1:7:";
      EXPECT_TRUE(log.Contains(heard)) << s.statement << "\n" << log.Text();
    } else {
      EXPECT_FALSE(log.Contains("transmitter_destroy")) << s.statement << "\n" << log.Text();
    }
    const std::vector<Seen> seen = DevicesAt(1, 7);
    ASSERT_EQ(seen.size(), s.before_reap.size()) << s.statement;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].type, s.before_reap[i].type) << s.statement << " #" << i;
      EXPECT_EQ(seen[i].dead, s.before_reap[i].dead) << s.statement << " #" << i;
    }
    RemoveDeadDevices();
    for (const Seen& d : DevicesAt(1, 7)) EXPECT_FALSE(d.dead) << s.statement;
  }
  EXPECT_EQ(ListLength(), 0);
}

TEST_F(LifecycleTest, NothingHappensWithoutTheDevicesFlag) {
  AddTransmitter(3, 77, 12);
  SetupTransmitterInfo();
  ASSERT_EQ(TransmitterInfo[3].create, 1);
  UpdateTransmitterDevices = 0;
  ReInstantiateTransmitters();
  EXPECT_EQ(ListLength(), 0);
  EXPECT_EQ(TransmitterInfo[3].create, 1);  // waits for the flag
  UpdateTransmitterDevices = 1;
  ReInstantiateTransmitters();
  EXPECT_EQ(DevicesAt(1, 3).size(), 1u);
}

TEST_F(LifecycleTest, LeavingAndZoneFlagsQueueTheirEventOncePerTransmitter) {
  struct Case {
    const char* name;
    void (*check)();
    std::atomic<int32_t>* global;
    uint8_t TransmitterInfoEntry::*pending;
    int code;
  };
  const Case cases[] = {
      {"leaving", CheckTransmitterLeaving, &UpdateTransmitterLeaving, &TransmitterInfoEntry::leaving, 1065},
      {"zones", CheckTransmitterZoneChanges, &UpdateTransmitterZones, &TransmitterInfoEntry::zone_change, 1592},
  };
  for (const Case& c : cases) {
    ClearTransmitterFlags();
    EVTMSG drained;
    while (PollLocalEvent(&drained) == 0) {
    }
    TransmitterInfo[7].*c.pending = 1;
    TransmitterInfo[300].*c.pending = 1;    // port 2, address 45
    TransmitterInfo[15044].*c.pending = 1;  // the last: port 59, address 254
    // The entry flags wait for the summary flag.
    c.check();
    EXPECT_NE(PollLocalEvent(&drained), 0) << c.name;
    EXPECT_EQ(TransmitterInfo[7].*c.pending, 1) << c.name;

    c.global->store(1);
    c.check();
    EXPECT_EQ(c.global->load(), 0) << c.name;
    const int places[][2] = {{1, 7}, {2, 45}, {59, 254}};
    for (const auto& p : places) {
      EVTMSG e;
      ASSERT_EQ(PollLocalEvent(&e), 0) << c.name;
      EXPECT_EQ(e.type, c.code) << c.name;
      EXPECT_EQ(e.dst_module, 79) << c.name;
      EXPECT_EQ(e.dst_type, 255) << c.name;
      EXPECT_EQ(e.dst_line, p[0]) << c.name;
      EXPECT_EQ(e.dst_address, p[1]) << c.name;
      EXPECT_EQ(e.data1 + e.src_module + e.side, 0) << c.name;
    }
    EXPECT_NE(PollLocalEvent(&drained), 0) << c.name << ": one event each";
    EXPECT_EQ(TransmitterInfo[7].*c.pending + TransmitterInfo[300].*c.pending + TransmitterInfo[15044].*c.pending, 0)
        << c.name;
  }
}

TEST_F(LifecycleTest, DeallocateMarksDeadAndReapingUnlinksOnlyTheDead) {
  {
    DebugCapture log;
    DeallocateDevice(nullptr, 0);
    EXPECT_TRUE(log.Contains("DeallocateDevice: device is NULL!\n"));
  }
  const DeviceDef* def = GetDeviceDefByType(84);
  ASSERT_NE(def, nullptr);
  Device* made[5];
  for (int i = 0; i < 5; ++i) made[i] = InstantiateDevice(def, 79, 255, 1, i, 1, i, 0);
  // First, middle and last of the list die.
  for (int i : {0, 2, 4}) {
    DeallocateDevice(made[i], 0);
    EXPECT_EQ(made[i]->dead, 1);
    EXPECT_EQ(made[i]->machines, nullptr);
    EXPECT_EQ(made[i]->data, nullptr);
  }
  EXPECT_EQ(ListLength(), 5);
  RemoveDeadDevices();
  std::vector<Device*> left;
  for (Device* d = devlist; d != nullptr; d = d->next) left.push_back(d);
  EXPECT_EQ(left, (std::vector<Device*>{made[1], made[3]}));
  // A co-device is in no list: the free flag frees its record at once.
  Device* co = InstantiateDevice(def, 79, 255, 1, 9, 1, 9, 1);
  ASSERT_NE(co, nullptr);
  DeallocateDevice(co, 1);
  EXPECT_EQ(ListLength(), 2);
}

// Removing every transmitter in one statement costs one pass over the list,
// not one per transmitter: ten times the transmitters must take nowhere near
// a hundred times as long.
TEST_F(LifecycleTest, BulkRemovalIsNotQuadratic) {
  auto run = [this](int count) {
    for (int i = 0; i < count; ++i) AddTransmitter(i, 100000u + i, 12);
    SetupTransmitterInfo();
    UpdateTransmitterDevices = 1;
    {
      DebugCapture quiet;
      ReInstantiateTransmitters();
    }
    EXPECT_EQ(ListLength(), count);
    ClearTransmitterFlags();
    {
      DebugCapture quiet;  // one line per transmitter
      MustQ("delete from transmitter");
    }
    // This thread's CPU time: waits for a core on a busy machine are not work.
    const double start = testing_support::ThreadCpuSeconds();
    {
      DebugCapture quiet;
      ReInstantiateTransmitters();
      RemoveDeadDevices();
    }
    const double seconds = testing_support::ThreadCpuSeconds() - start;
    EXPECT_EQ(ListLength(), 0);
    return seconds;
  };
  // The best of three runs of each size: a cold cache only ever adds work.
  auto best = [&run](int count) {
    double b = run(count);
    for (int i = 0; i < 2; ++i) b = std::min(b, run(count));
    return b;
  };
  const double small = best(1000);
  const double large = best(10000);
  RecordProperty("small_s", std::to_string(small));
  RecordProperty("large_s", std::to_string(large));
  // A sanitizer build's freeing grows with its quarantine: more room there,
  // still well short of the hundredfold a walk per transmitter gives.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const double factor = 60;
#else
  const double factor = 30;
#endif
  EXPECT_LT(large, factor * small + 0.05) << "1000: " << small << " s, 10000: " << large << " s";
}

}  // namespace

namespace {

// A destroyed device hears nothing more; a new one at the same place does.
TEST_F(LifecycleTest, EventsForADestroyedDeviceReachOnlyItsSuccessor) {
  EVTMSG start = {};
  start.type = 900;  // starts the fixture machine's timer
  start.dst_module = 79;
  start.dst_type = 203;
  start.dst_line = 9;
  start.dst_address = 9;
  Device* first = InstantiateDevice(&fixture_DevTimed, 79, 255, 9, 9, 9, 9, 0);
  ASSERT_NE(first, nullptr);
  DispatchEvent(&start, nullptr);
  ASSERT_EQ(first->machines->countdown, 1);  // the index knows the device

  DeallocateDevice(first, 0);
  DispatchEvent(&start, nullptr);  // reaches no device: its machines are gone
  EXPECT_EQ(first->machines, nullptr);
  RemoveDeadDevices();
  EXPECT_EQ(devlist, nullptr);

  Device* second = InstantiateDevice(&fixture_DevTimed, 79, 255, 9, 9, 9, 9, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->machines->countdown, 0);
  DispatchEvent(&start, nullptr);
  EXPECT_EQ(second->machines->countdown, 1);
}

}  // namespace
