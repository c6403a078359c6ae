// Annunciation between modules: what other modules' broadcasts change (and
// what a module may not change), follow records, the annunciation lists,
// orphans and the ambassador machines on a fake clock.
#include "state/annunciation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/cursor.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/db_locks.h"
#include "database/db_server.h"
#include "machines/sm_generated.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/actions.h"
#include "state/calls.h"
#include "state/intake.h"
#include "state/sm_engine.h"
#include "state/test_records.h"
#include "state/trans_db.h"
#include "wire/am_msg.h"
#include "wire/message_types.h"

namespace {

// Call type that SetUp registers with priority 7 and puts in call mapping 3, which the transmitter
// at kTxIndex uses, so calls of this type from that transmitter resolve to a known call.
constexpr int kNurseCall = 10;
// Fault types that SetUp registers with class 2 (kZonedFault) and class 0 (kSysFault); the tests
// place kSysFault records at line and address 255 with zone_flag set and expect them treated as
// the system-class records.
constexpr int kZonedFault = 26;
constexpr int kSysFault = 50;
// Index of the transmitter row created in SetUp; the orphan test also uses it as the device
// address and as the address of the call it lists.
constexpr int kTxIndex = 5;

// Copies four bytes instead of casting, so an offset into a message body needs no alignment; the
// value is in native byte order. For example, Word(body, 0) == 1890 tests the event code stored at
// the start of a net event body.
int32_t Word(const uint8_t* bytes, int offset) {
  int32_t v;
  memcpy(&v, bytes + offset, 4);
  return v;
}

// memset clears every field the arguments do not set (zones, destination fields, data2, data3), so
// records compare the same from run to run; the call or fault type goes in data1 and all_zones
// goes in zone_flag.
NETEVTMSG Net(int code, int module, int line, int address, int type, int side = 0, int all_zones = 0) {
  NETEVTMSG n;
  memset(&n, 0, sizeof n);
  n.event.type = code;
  n.event.data1 = type;
  n.event.src_module = static_cast<uint8_t>(module);
  n.event.src_line = static_cast<uint8_t>(line);
  n.event.src_address = static_cast<uint8_t>(address);
  n.event.side = static_cast<uint8_t>(side);
  n.event.priority = 5;
  n.zone_flag = static_cast<int8_t>(all_zones);
  return n;
}

// Lays out a raw follow record: the code in the first four bytes, then module, line and address in
// bytes 4 to 6. Every other byte is the fill value, so a later check of bytes 7 and 70 shows which
// copy of the record is listed.
std::vector<uint8_t> Follow(int code, int module, int line, int address, uint8_t fill) {
  std::vector<uint8_t> f(kFollowEventSize, fill);
  memcpy(f.data(), &code, 4);
  f[4] = static_cast<uint8_t>(module);
  f[5] = static_cast<uint8_t>(line);
  f[6] = static_cast<uint8_t>(address);
  return f;
}

// Counts the records of a list whose source module matches, reading each item as an ANNUNEVT; a
// record sent twice counts once only if the list dropped the duplicate.
int CountFrom(LCell* list, int module) {
  int n = 0;
  for (LCell* c = list; c != nullptr; c = c->next) n += static_cast<ANNUNEVT*>(c->item)->net.event.src_module == module;
  return n;
}

// Returns the first record whose source module, line and address all match, or nullptr when none
// does.
ANNUNEVT* Listed(LCell* list, int module, int line, int address) {
  for (LCell* c = list; c != nullptr; c = c->next) {
    auto* r = static_cast<ANNUNEVT*>(c->item);
    if (r->net.event.src_module == module && r->net.event.src_line == line && r->net.event.src_address == address)
      return r;
  }
  return nullptr;
}

// A record of this module, listed directly (as StartCall would list it).
ANNUNEVT* ListLocal(LCell** list, int code, int line, int address, int type, int side = 0, int all_zones = 0) {
  // calloc leaves orphan_count, orphaned and annunciated at zero, and module 79 equals the
  // MyModule value set in SetUp, so the record counts as one of this module's own.
  auto* r = static_cast<ANNUNEVT*>(calloc(1, sizeof(ANNUNEVT)));
  r->net = Net(code, 79, line, address, type, side, all_zones);
  InsertAnnunEvent(list, r);
  return r;
}

// A null-terminated set of orphan machines for the transmitter definition below; the device built
// from it counts unconfirmed calls and raises the orphan fault.
const MachineDef* const kOrphanMachines[] = {&orphan_sta_OrphanEventDetector_000, &orphan_sta_OrphanFault_001, nullptr};
// Has no machines; it only gives the hand-built central device in the module-fault test a
// definition.
const DeviceDef kCentralDef = {"TestCentral", nullptr, nullptr, nullptr, 100};
// A machine definition accepting any side, given to the hand-built Machine passed directly to the
// rt functions.
const MachineDef kAnySideMachine = {nullptr, nullptr, 0, kSideAny, 0, "test_sta_Any_000"};
const MachineDef* const kModuleOrphanMachines[] = {&orphan_module_sta_OrphanEventDetector_000,
                                                   &orphan_module_sta_OrphanFault_001, nullptr};
// The central device built from this definition runs the module-level orphan machines, which watch
// the system-class faults of this module.
const DeviceDef kModuleOrphanCentralDef = {"TestCentral", kModuleOrphanMachines, nullptr, nullptr, 100};
const DeviceDef kOrphanTransmitterDef = {"TestTransmitter", kOrphanMachines, nullptr, nullptr, 90};

// Each test starts with empty annunciation lists, a fake clock and a fresh database holding the
// fault types, one call type, one call mapping and one transmitter.
class AnnunciationTest : public ::testing::Test {
 protected:
  // MyModule is set to 79 before anything else runs, and the engine hooks are saved before
  // ResetEngine so TearDown can put them back unchanged.
  void SetUp() override {
    MyModule = 79;
    ASSERT_EQ(hvQueueInit(), 0);
    saved_hooks_ = GetEngineHooks();
    ResetEngine();
    SetEngineComm(nullptr);
    ClearAnnunLists();
    ClearNurseFollowList();
    ResetModuleDepartures();
    UpdateAnnun = 0;
    // The fake clock and CurrentTime start on the same second, and Wait advances both together, so
    // timers and code reading CurrentTime see the same time.
    clock_.Set(1765724692, 1000);
    SetClockSource(&clock_);
    CurrentTime = 1765724692;
    AddFaultType(0, 8, 1);   // network: module class, ambassador fault
    AddFaultType(13, 9, 2);  // orphan
    AddFaultType(kZonedFault, 4, 2);
    AddFaultType(kSysFault, 6, 0);
    AddFaultType(90, 9, 0);
    // The call type, the mapping with MapIndex 3 and the transmitter with CallMapIndex 3 form the
    // chain that ties transmitter kTxIndex to kNurseCall.
    auto* c = Add<dbrec::CallType>(db_, dbtable::CallType);
    c->CallType = kNurseCall;
    c->Priority = 7;
    auto* map = Add<dbrec::CallMapping>(db_, dbtable::CallMapping);
    map->MapIndex = 3;
    map->CallTypes[0] = kNurseCall;
    auto* tx = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    tx->Index = kTxIndex;
    tx->ID = 99;
    tx->CallMapIndex = 3;
    tx->Location = 0xffff;
    // Reads the rows added above from the current database (scope_ points at db_), so it has to
    // come after them.
    SetupTransmitterInfo();
  }
  // Transmitter info is rebuilt from an empty context while the empty scope is open, so nothing
  // built from db_ is left once the fixture and db_ are destroyed.
  void TearDown() override {
    ClearAnnunLists();
    ClearNurseFollowList();
    ResetEngine();
    GetEngineHooks() = saved_hooks_;
    SetClockSource(nullptr);
    DBContext empty;
    ScopedCurrentDB scope(&empty);
    SetupTransmitterInfo();
  }
  // Fields are narrowed to uint8_t, so a value above 255 would wrap.
  void AddFaultType(int type, int priority, int fault_class) {
    auto* f = Add<dbrec::FaultType>(db_, dbtable::FaultType);
    f->FaultType = static_cast<uint8_t>(type);
    f->Priority = static_cast<uint8_t>(priority);
    f->FaultClass = static_cast<uint8_t>(fault_class);
  }
  // Runs one second at a time: the clock and CurrentTime move, then timers are served, then the
  // events those timers queued are run in the same second. Wait(35) is therefore 35 such passes.
  void Wait(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      ++CurrentTime;
      ServiceTimers();
      RunQueuedEvents();
    }
  }
  // DistributeNetEvent takes a non-const pointer, so the const test data is passed as a local
  // copy.
  static void Distribute(const NETEVTMSG& n, int sender) {
    NETEVTMSG copy = n;
    DistributeNetEvent(&copy, sender);
  }
  // Drains the whole modbus queue and keeps only one message type, so messages of any other type
  // are lost, and a later call sees only messages sent after this one.
  static std::vector<QueuedMessage> Sent(int msgtype) {
    std::vector<QueuedMessage> out;
    for (QueuedMessage& m : DrainQueue(kQueueModbus))
      if (m.header.msgtype == msgtype) out.push_back(m);
    return out;
  }

  // Declared before scope_ so the scope points at a db_ that is already built; members are
  // destroyed in reverse order, so the scope ends before db_ goes.
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  FakeClockSource clock_;
  EngineHooks saved_hooks_;
};

// One run of net events: each step by a sender, with what the lists hold
// after it and the line it logs.
TEST_F(AnnunciationTest, NetEventsChangeOnlyRecordsTheSenderOwns) {
  // data3 set here must appear in the listed call after the update step (step 5), showing that the
  // update copies the field.
  NETEVTMSG update = Net(391, 5, 1, 2, kNurseCall);
  update.event.data3 = 0x00420000;
  struct Step {
    NETEVTMSG event;
    int sender;
    int calls, faults;
    const char* log;
  };
  // Only the module named in the event may change its record: a different sender is refused, and
  // module 79 is refused even from itself because its own records are not changed by broadcasts.
  const Step steps[] = {
      {Net(307, 5, 1, 2, kNurseCall), 5, 1, 0, ""},
      {Net(307, 5, 1, 2, kNurseCall), 5, 1, 0, "DistributeNetEvent: Ignoring duplicate CallStart\n"},
      {Net(307, 6, 1, 3, kNurseCall), 5, 1, 0, "DistributeNetEvent: 307 for module 6 from module 5 refused\n"},
      {Net(307, 79, 1, 3, kNurseCall), 79, 1, 0, "DistributeNetEvent: 307 for module 79 from module 79 refused\n"},
      {Net(308, 5, 1, 2, kNurseCall), 6, 1, 0, "DistributeNetEvent: 308 for module 5 from module 6 refused\n"},
      {update, 5, 1, 0, "CallUpdate: updating call flags\n"},
      {Net(309, 5, 1, 2, kZonedFault), 5, 1, 1, ""},
      {Net(309, 5, 1, 2, kZonedFault), 5, 1, 1, "DistributeNetEvent: Ignoring duplicate FaultStart\n"},
      {Net(310, 5, 1, 2, kZonedFault), 7, 1, 1, "DistributeNetEvent: 310 for module 5 from module 7 refused\n"},
      {Net(310, 5, 1, 2, kZonedFault), 5, 1, 0, ""},
      {Net(310, 5, 1, 2, kZonedFault), 5, 1, 0, "EndFault: no match found!\n"},
      {Net(308, 5, 1, 2, kNurseCall), 5, 0, 0, ""},
      {Net(308, 5, 1, 2, kNurseCall), 5, 0, 0, "CallEnd: no match found!\n"},
      {Net(391, 5, 1, 2, kNurseCall), 5, 0, 0, "CallUpdate: no match found!\n"},
  };
  // n numbers the steps for failure messages; step 5 is the update row.
  int n = 0;
  for (const Step& s : steps) {
    DebugCapture log;
    UpdateAnnun = 0;
    Distribute(s.event, s.sender);
    EXPECT_EQ(LCount(CallList), s.calls) << "step " << n;
    EXPECT_EQ(LCount(FaultList), s.faults) << "step " << n;
    // An empty log string means the step has no log check, not that nothing was logged.
    if (*s.log != '\0') {
      EXPECT_TRUE(log.Contains(s.log)) << "step " << n << ": " << log.Text();
    }
    if (n == 5) {
      EXPECT_EQ(Listed(CallList, 5, 1, 2)->net.event.data3, 0x00420000);
    }
    ++n;
  }
}

TEST_F(AnnunciationTest, ZoneChangeAndOrphanMarksFollowTheOwnerOnly) {
  // Three records from module 5: a call and a zoned fault at 1/2, and a system fault at 255/255
  // with zone_flag set.
  Distribute(Net(307, 5, 1, 2, kNurseCall), 5);
  Distribute(Net(309, 5, 1, 2, kZonedFault), 5);
  Distribute(Net(309, 5, 255, 255, kSysFault, 0, 1), 5);
  NETEVTMSG zones = Net(1593, 5, 1, 2, 0, 0, 1);
  // The zone change carries a zone map and a destination; only the owner's copy of it should reach
  // the records at 1/2.
  zones.zones[3] = 0x81;
  zones.event.dst_module = 4;
  zones.event.dst_line = 9;
  NETEVTMSG orphaned = Net(1890, 5, 1, 2, 0, 0, 1);
  NETEVTMSG module_orphaned = Net(1893, 5, 0, 0, 0, 0, 1);
  // Forged by module 6: nothing changes.
  Distribute(zones, 6);
  Distribute(orphaned, 6);
  Distribute(module_orphaned, 6);
  const ANNUNEVT* call = Listed(CallList, 5, 1, 2);
  const ANNUNEVT* fault = Listed(FaultList, 5, 1, 2);
  const ANNUNEVT* sys = Listed(FaultList, 5, 255, 255);
  EXPECT_EQ(call->net.zones[3], 0);
  EXPECT_EQ(call->orphaned, 0);
  EXPECT_EQ(sys->orphaned, 0);
  // From module 5 itself the zone map and destination go into both records at 1/2, and the orphan
  // mark goes only to records with that source triple.
  Distribute(zones, 5);
  Distribute(orphaned, 5);
  EXPECT_EQ(call->net.zones[3], 0x81);
  EXPECT_EQ(fault->net.zones[3], 0x81);
  EXPECT_EQ(call->net.zone_flag, 0);  // the map, not the flag
  EXPECT_EQ(call->net.event.dst_module, 4);
  EXPECT_EQ(call->net.event.dst_line, 9);
  EXPECT_EQ(call->orphaned, 1);
  EXPECT_EQ(fault->orphaned, 1);
  EXPECT_EQ(sys->orphaned, 0);  // another source
  // The module-wide mark reaches the system fault at 255/255, which the per-source mark left
  // alone; the fault at 1/2 keeps its earlier mark.
  Distribute(module_orphaned, 5);
  EXPECT_EQ(sys->orphaned, 1);  // system class
  EXPECT_EQ(fault->orphaned, 1);
  EXPECT_EQ(UpdateAnnun.load(), 1);
}

TEST_F(AnnunciationTest, FollowRecordsAddReplaceUpdateAndRemoveByTheirOwner) {
  struct Step {
    std::vector<uint8_t> record;
    int sender;
    int count;
    uint8_t kept_fill;  // byte 7 of the listed record afterwards (0 none)
    const char* log;
  };
  // A start for an existing source replaces the listed copy, a start for a new address adds one,
  // an update changes only a matching record, and an end removes it. A non-owner, this module
  // itself, and an unknown code change nothing.
  const Step steps[] = {
      {Follow(1543, 5, 1, 2, 0x11), 5, 1, 0x11, ""},
      {Follow(1543, 5, 1, 2, 0x22), 5, 1, 0x22, ""},  // replaces, never a stale copy
      {Follow(1543, 5, 1, 3, 0x33), 5, 2, 0x22, ""},
      {Follow(1545, 5, 1, 2, 0x44), 5, 2, 0x44, ""},
      {Follow(1545, 5, 1, 9, 0x55), 5, 2, 0x44, "UpdateFollow: no match found!\n"},
      {Follow(1544, 5, 1, 2, 0), 6, 2, 0x44, "HandleRemoteFollowEvent: 1544 for module 5 from module 6 refused\n"},
      {Follow(1543, 79, 1, 2, 0x66), 79, 2, 0x44,
       "HandleRemoteFollowEvent: 1543 for module 79 from module 79 refused\n"},
      {Follow(1544, 5, 1, 2, 0), 5, 1, 0, ""},
      {Follow(1544, 5, 1, 2, 0), 5, 1, 0, "EndFollow: no match found!\n"},
      {Follow(1546, 5, 1, 2, 0), 5, 1, 0, "HandleRemoteFollowEvent: ERROR unhandled evttype 1546\n"},
  };
  int n = 0;
  for (const Step& s : steps) {
    DebugCapture log;
    // The handler takes a writable pointer, so each step gets its own copy of the const test
    // record.
    std::vector<uint8_t> copy = s.record;
    HandleRemoteFollowEvent(copy.data(), s.sender);
    EXPECT_EQ(LCount(NurseFollowList), s.count) << "step " << n;
    // Both byte 7 and byte 70 must carry the latest fill, so the whole listed record was replaced
    // or updated, not just its head.
    if (s.kept_fill != 0) {
      const uint8_t* kept = nullptr;
      for (LCell* c = NurseFollowList; c != nullptr; c = c->next) {
        const uint8_t* f = static_cast<const uint8_t*>(c->item);
        if (f[4] == 5 && f[5] == 1 && f[6] == 2) kept = f;
      }
      ASSERT_NE(kept, nullptr) << "step " << n;
      EXPECT_EQ(kept[7], s.kept_fill) << "step " << n;
      EXPECT_EQ(kept[70], s.kept_fill) << "step " << n;
    }
    if (*s.log != '\0') {
      EXPECT_TRUE(log.Contains(s.log)) << "step " << n << ": " << log.Text();
    }
    ++n;
  }
}

TEST_F(AnnunciationTest, AnnunciationListsSplitAt124AndFoldAllZonesFaults) {
  for (int i = 0; i < 130; ++i) {
    Distribute(Net(307, 3, 1 + i / 100, i % 100, kNurseCall, i % 2), 3);
  }
  // Only records marked annunciated go into a list, so the marking has to come before the extra
  // call below.
  for (LCell* c = CallList; c != nullptr; c = c->next) static_cast<ANNUNEVT*>(c->item)->annunciated = 1;
  Distribute(Net(307, 3, 9, 9, kNurseCall), 3);  // not shown here: not listed
  // Module 4 gets three all-zones faults on side 1 and two zoned faults on side 0. The three
  // all-zones faults fold into one entry, so module 4 gets 1 + 2 = 3 entries.
  for (int i = 0; i < 3; ++i) Distribute(Net(309, 4, 10 + i, 1, kZonedFault, 1, 1), 4);
  for (int i = 0; i < 2; ++i) Distribute(Net(309, 4, 20 + i, 1, kZonedFault, 0, 0), 4);
  for (LCell* c = FaultList; c != nullptr; c = c->next) static_cast<ANNUNEVT*>(c->item)->annunciated = 1;
  rtSendRemoteAnnunciationNotifications(nullptr, nullptr, 0, 0, 0);
  const std::vector<QueuedMessage> lists = Sent(MSG_ANNUN_LIST);
  std::vector<int> to3, to4;
  const uint8_t* four = nullptr;
  for (const QueuedMessage& m : lists) {
    // A body is one count byte followed by room for 124 four-byte entries: 1 + 124 × 4 = 497
    // bytes, whatever the count.
    ASSERT_EQ(m.body.size(), 497u);
    EXPECT_EQ(m.header.dst_queue, kQueueSme);
    EXPECT_EQ(m.header.dst_tag1, 255);
    if (m.header.dst_module == 3) to3.push_back(m.body[0]);
    if (m.header.dst_module == 4) {
      to4.push_back(m.body[0]);
      four = m.body.data();
    }
  }
  // 130 entries split as one full list of 124 and one of 130 − 124 = 6.
  EXPECT_EQ(to3, (std::vector<int>{124, 6}));
  ASSERT_EQ(to4, std::vector<int>{3});
  EXPECT_EQ(four[1 + 2], 1 | 0xC0);
  EXPECT_EQ(four[1 + 3], kZonedFault);
  EXPECT_EQ(four[5 + 2], 0x80);
  EXPECT_EQ(four[5 + 0], 20);
  EXPECT_EQ(four[9 + 0], 21);
}

TEST_F(AnnunciationTest, IncomingListConfirmsMatchingRecordsOfThisModule) {
  // Four records of this module, each with orphan_count 5, so a confirmation shows up as a reset
  // to 0.
  ANNUNEVT* call = ListLocal(&CallList, 307, 1, 5, kNurseCall, 1);
  ANNUNEVT* other_side = ListLocal(&CallList, 307, 1, 6, kNurseCall, 0);
  ANNUNEVT* all_zones = ListLocal(&FaultList, 309, 255, 255, kSysFault, 0, 1);
  ANNUNEVT* zoned = ListLocal(&FaultList, 309, 1, 5, kZonedFault, 0, 0);
  for (ANNUNEVT* r : {call, other_side, all_zones, zoned}) r->orphan_count = 5;
  uint8_t list[kAnnunListSize] = {};
  list[0] = 3;
  // The first entry matches the call at 1/5 on side 1, and the second names side 1 at 1/6 while
  // that record is on side 0. The third has line and address 0 with 0xC0 set, and still matches
  // the system fault listed at 255/255 by its type.
  const uint8_t entries[3][4] = {{1, 5, 1, kNurseCall}, {1, 6, 1, kNurseCall}, {0, 0, 0xC0, kSysFault}};
  memcpy(list + 1, entries, sizeof entries);
  ProcessIncomingAnnunList(list, 79);  // never from this module
  EXPECT_EQ(call->orphan_count, 5);
  ProcessIncomingAnnunList(list, 3);
  EXPECT_EQ(call->orphan_count, 0);
  EXPECT_EQ(other_side->orphan_count, 5);  // the entry names side B
  EXPECT_EQ(all_zones->orphan_count, 0);
  // No entry matches the zoned fault at 1/5: the entry at 1/5 carries the call type.
  EXPECT_EQ(zoned->orphan_count, 5);
  list[0] = 200;  // a count beyond 124 reads 124 entries only
  // Nothing is checked afterwards; the call only has to finish without reading past the 124
  // entries the buffer holds.
  ProcessIncomingAnnunList(list, 3);
}

// A transmitter call that nobody confirms: the fault after 35 s (the count
// already at 6 before the check), 1890 every 30 s, one confirming list ends it.
TEST_F(AnnunciationTest, UnconfirmedTransmitterCallIsOrphanedAndOneConfirmationClearsIt) {
  // The transmitter device runs the orphan machines from kOrphanMachines and sits at address
  // kTxIndex, where the call listed below also sits.
  Device* tx = InstantiateDevice(&kOrphanTransmitterDef, 79, 255, 1, kTxIndex, 1, kTxIndex, 0);
  ASSERT_NE(tx, nullptr);
  RunQueuedEvents();
  ServiceTimers();
  ANNUNEVT* call = ListLocal(&CallList, 307, 1, kTxIndex, kNurseCall, 0);
  // Clears messages sent while the device started, so the counts below see only what the orphan
  // machines send.
  DrainQueue(kQueueModbus);
  auto orphan_fault = [] { return Listed(FaultList, 79, 1, kTxIndex); };
  Wait(30);
  // Thirty seconds with no confirmation leave the count at 6 and no orphan fault yet.
  EXPECT_EQ(call->orphan_count, 6);
  EXPECT_EQ(orphan_fault(), nullptr);
  Wait(5);
  ASSERT_NE(orphan_fault(), nullptr);
  // The raised fault has type 13, the type SetUp registers with priority 9 and class 2.
  EXPECT_EQ(orphan_fault()->net.event.data1, 13);
  EXPECT_EQ(call->orphaned, 1);
  std::vector<QueuedMessage> sent = Sent(MSG_NETEVENT);
  int marks = 0;
  // Counts net events with code 1890 whose byte 40 is 1, the mark set on the call; Sent drains the
  // queue, so the next count sees only later messages.
  for (const QueuedMessage& m : sent) marks += Word(m.body.data(), 0) == 1890 && m.body[40] == 1;
  EXPECT_EQ(marks, 1);
  Wait(30);
  marks = 0;
  // Thirty seconds later the mark has been sent exactly once more.
  for (const QueuedMessage& m : Sent(MSG_NETEVENT)) marks += Word(m.body.data(), 0) == 1890 && m.body[40] == 1;
  EXPECT_EQ(marks, 1);
  uint8_t list[kAnnunListSize] = {1, 1, kTxIndex, 0, kNurseCall};
  ProcessIncomingAnnunList(list, 3);
  Wait(5);
  EXPECT_EQ(orphan_fault(), nullptr);
  EXPECT_EQ(call->orphaned, 0);
  int cleared = 0;
  // Ending the orphan sends 1890 once more, now with byte 40 set to 0.
  for (const QueuedMessage& m : Sent(MSG_NETEVENT)) cleared += Word(m.body.data(), 0) == 1890 && m.body[40] == 0;
  EXPECT_EQ(cleared, 1);
}

TEST_F(AnnunciationTest, ModuleFaultOrphanMarksSystemAndModuleFaultsOnly) {
  // A hand-built device and machine, so the rt functions run directly, without an engine instance
  // or timers.
  Device central{};
  central.definition = &kCentralDef;
  central.module = 79;
  central.line = central.address = 255;
  Machine m{};
  m.definition = &kAnySideMachine;
  ANNUNEVT* sys = ListLocal(&FaultList, 309, 255, 255, kSysFault, 0, 1);
  ANNUNEVT* zoned = ListLocal(&FaultList, 309, 1, 5, kZonedFault);
  ANNUNEVT* orphan = ListLocal(&FaultList, 309, 1, 6, 90);  // non-filterable
  DrainQueue(kQueueModbus);
  // Marking sets orphaned only on the system fault at 255/255 and sends one 1893 with byte 40 set
  // to 1 to module 255.
  rtUpdateOrphanedModuleFaultFlags(&central, &m, 1, 0, 0);
  EXPECT_EQ(sys->orphaned, 1);
  EXPECT_EQ(zoned->orphaned, 0);
  EXPECT_EQ(orphan->orphaned, 0);
  const std::vector<QueuedMessage> sent = Sent(MSG_NETEVENT);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Word(sent[0].body.data(), 0), 1893);
  EXPECT_EQ(sent[0].body[40], 1);
  EXPECT_EQ(sent[0].header.dst_module, 255);
  // Each check adds one to the system fault's count only, so six checks give 6 while the other two
  // stay at 0.
  for (int i = 0; i < 6; ++i) rtCheckForModuleFaultOrphan(&central, &m, 0, 0, 0);
  EXPECT_EQ(sys->orphan_count, 6);
  EXPECT_EQ(zoned->orphan_count, 0);
  EXPECT_EQ(orphan->orphan_count, 0);
}

// This module's system fault that nobody confirms: FaultOrphan of the
// module (90) and 1893 to every module, repeated every 30 s; one list that
// confirms it ends both.
TEST_F(AnnunciationTest, UnconfirmedModuleFaultRaisesModuleOrphanUntilConfirmed) {
  // The central device at line and address 255 runs the module orphan machines, which watch this
  // module's system-class faults.
  ASSERT_NE(InstantiateDevice(&kModuleOrphanCentralDef, 79, 255, 255, 255, 255, 255, 0), nullptr);
  RunQueuedEvents();
  ServiceTimers();
  ANNUNEVT* sys = ListLocal(&FaultList, 309, 255, 255, kSysFault, 0, 1);
  ANNUNEVT* zoned = ListLocal(&FaultList, 309, 1, 5, kZonedFault);  // a device fault: not counted
  DrainQueue(kQueueModbus);
  auto module_orphan = [] {
    for (LCell* c = FaultList; c != nullptr; c = c->next)
      if (static_cast<ANNUNEVT*>(c->item)->net.event.data1 == 90) return true;
    return false;
  };
  auto marks = [](int flag) {
    int n = 0;
    for (const QueuedMessage& m : Sent(MSG_NETEVENT)) n += Word(m.body.data(), 0) == 1893 && m.body[40] == flag;
    return n;
  };
  // Same timing as the transmitter case: no module orphan after 30 s, and one within the next 5 s.
  Wait(30);
  EXPECT_FALSE(module_orphan());
  Wait(5);
  EXPECT_TRUE(module_orphan());
  EXPECT_EQ(sys->orphaned, 1);
  EXPECT_EQ(zoned->orphaned, 0);
  EXPECT_EQ(zoned->orphan_count, 0);
  EXPECT_EQ(marks(1), 1);
  Wait(30);
  EXPECT_EQ(marks(1), 1);
  // The entry has line and address 0, flag 0xC0 and kSysFault, the same shape as in the
  // incoming-list test, and it confirms the system fault.
  uint8_t list[kAnnunListSize] = {1, 0, 0, 0xC0, kSysFault};
  ProcessIncomingAnnunList(list, 3);
  Wait(5);
  EXPECT_FALSE(module_orphan());
  EXPECT_EQ(sys->orphaned, 0);
  // Ending the module orphan sends one 1893 with byte 40 set to 0.
  EXPECT_EQ(marks(0), 1);
}

// The ambassador of module 5, as the module bus drives it.
TEST_F(AnnunciationTest, AmbassadorFollowsItsModuleDownAndUp) {
  // Ambassador for module 5. The bus events below name module 5 and type 101, so they reach this
  // device.
  Device* amb = InstantiateDeviceNamed("Ambassador", 5, 5, 255, 255, 255, 255, 0);
  ASSERT_NE(amb, nullptr);
  RunQueuedEvents();
  ServiceTimers();
  // Feeds one module-bus event in through HandleSmeMessage and runs what it queues, as a real
  // arrival would.
  auto bus_event = [&](int code) {
    EVTMSG e;
    memset(&e, 0, sizeof e);
    e.type = code;
    e.data1 = 470;
    e.data2 = static_cast<int32_t>(0xC0000269u);
    e.src_module = e.dst_module = 5;
    e.src_type = e.dst_type = 101;
    e.dst_line = e.dst_address = 255;
    HandleSmeMessage(MSG_EVENT, 0, 0, &e, sizeof e);
    RunQueuedEvents();
  };
  // Counts 1775 requests sent to module 5's SME queue; Sent drains the queue, so each call counts
  // only requests made since the last one.
  auto asks = [] {
    int n = 0;
    for (const QueuedMessage& m : Sent(MSG_EVENT))
      n += m.header.dst_module == 5 && m.header.dst_queue == kQueueSme && Word(m.body.data(), 0) == 1775;
    return n;
  };
  auto network_fault = [] {
    for (LCell* c = FaultList; c != nullptr; c = c->next) {
      auto* r = static_cast<ANNUNEVT*>(c->item);
      if (r->net.event.data1 == 0 && r->net.event.src_module == 5) return true;
    }
    return false;
  };
  // After module 5 comes up, no request is sent in the first 4 s and exactly one is sent by 5 s.
  bus_event(1561);
  Wait(4);
  EXPECT_EQ(asks(), 0);
  Wait(1);
  EXPECT_EQ(asks(), 1);

  // Its records, one call duplicated by the answer to 1775.
  Distribute(Net(307, 5, 1, 2, kNurseCall), 5);
  Distribute(Net(307, 5, 1, 2, kNurseCall), 5);
  Distribute(Net(309, 5, 1, 2, kZonedFault), 5);
  std::vector<uint8_t> follow = Follow(1543, 5, 1, 2, 0x11);
  HandleRemoteFollowEvent(follow.data(), 5);
  ASSERT_EQ(CountFrom(CallList, 5), 1);
  // Clears earlier audio messages, so the single message checked below comes from the drop.
  DrainQueue(kQueueAudman);

  // The drop removes every call, fault and follow record of module 5 at once and tells the audio
  // manager once, with module 5 as the source.
  bus_event(1562);
  EXPECT_EQ(CountFrom(CallList, 5), 0);
  EXPECT_EQ(CountFrom(FaultList, 5), 0);
  EXPECT_EQ(LCount(NurseFollowList), 0);
  const std::vector<QueuedMessage> audio = DrainQueue(kQueueAudman);
  ASSERT_EQ(audio.size(), 1u);
  AM_MSG am;
  memcpy(&am, audio[0].body.data(), sizeof am);
  EXPECT_EQ(am.type, AUDIO_NETFAULT_NOTIFY);
  EXPECT_EQ(am.src_module, 5);
  // The quiet drop sends no end to other modules.
  for (const QueuedMessage& m : Sent(MSG_NETEVENT)) EXPECT_NE(Word(m.body.data(), 0), 308);
  // The network fault (fault type 0 from module 5) is raised at 10 s after the drop, not at 9 s.
  Wait(9);
  EXPECT_FALSE(network_fault());
  Wait(1);
  EXPECT_TRUE(network_fault());

  // Coming back ends the network fault at once, and 5 s later module 5 is asked for its records
  // again.
  bus_event(1561);
  EXPECT_FALSE(network_fault());
  Wait(5);
  EXPECT_EQ(asks(), 1);
}

// The module bus's word that module m came or went, as it arrives on queue 9.
void BusEvent(int code, int module) {
  EVTMSG e;
  memset(&e, 0, sizeof e);
  e.type = code;
  e.data1 = 470;
  e.src_module = e.dst_module = static_cast<uint8_t>(module);
  // Modules 76 and 77 are given source type 102 and all others 101, the types the departure test
  // expects on each module's network fault.
  e.src_type = e.dst_type = static_cast<uint8_t>(module == 76 || module == 77 ? 102 : 101);
  e.dst_line = e.dst_address = 255;
  HandleSmeMessage(MSG_EVENT, 0, 0, &e, sizeof e);
  RunQueuedEvents();
}

// Modules 76-78 and 80 have no ambassador that follows them, yet their
// calls go when they go, and one that comes gets the calls that stand here
// and is asked for its own.
TEST_F(AnnunciationTest, AModuleNoAmbassadorFollowsKeepsNoCallAfterItGoes) {
  // The only ambassador instantiated here is for module 76, and nothing is instantiated for 78 or
  // 80, yet each of the three is served on the bus events alone.
  ASSERT_NE(InstantiateDeviceNamed("UnsupportedAmbassador", 76, 76, 255, 255, 255, 255, 0), nullptr);
  RunQueuedEvents();
  // This module's call, which every arriving module must be sent.
  ListLocal(&CallList, 307, 1, 9, kNurseCall);
  for (int m : {76, 78, 80}) {
    DrainQueue(kQueueModbus);
    BusEvent(1561, m);
    int ours = 0, asks = 0;
    for (const QueuedMessage& q : DrainQueue(kQueueModbus)) {
      if (q.header.dst_module != m) continue;
      // A call from this module is a 307 net event with 79 in body byte 20. The request for the
      // arriving module's records is a 1775 event.
      ours += q.header.msgtype == MSG_NETEVENT && Word(q.body.data(), 0) == 307 && q.body[20] == 79;
      asks += q.header.msgtype == MSG_EVENT && Word(q.body.data(), 0) == 1775;
    }
    EXPECT_EQ(ours, 1) << "module " << m << " gets the call standing here";
    EXPECT_EQ(asks, 1) << "module " << m << " is asked for its records";
    Distribute(Net(307, m, 1, 2, kNurseCall), m);
    Distribute(Net(309, m, 1, 2, kZonedFault), m);
    std::vector<uint8_t> follow = Follow(1543, m, 1, 2, 0x11);
    HandleRemoteFollowEvent(follow.data(), m);
    ASSERT_EQ(CountFrom(CallList, m), 1);
    BusEvent(1562, m);
    EXPECT_EQ(CountFrom(CallList, m), 0) << "module " << m;
    EXPECT_EQ(CountFrom(FaultList, m), 0) << "module " << m;
    EXPECT_EQ(LCount(NurseFollowList), 0) << "module " << m;
    // Dropping module m removes only m's records; the call of module 79 listed above stays each
    // round.
    EXPECT_EQ(CountFrom(CallList, 79), 1) << "this module's call stays";
  }
}

// Modules 76-78 and 80 are reported gone as an ambassador reports its
// module: the audio manager at once and once, the network fault 10 s
// later, ended when the module is back. One back within 10 s raises none.
TEST_F(AnnunciationTest, AModuleNoAmbassadorFollowsRaisesItsNetworkFaultTenSecondsAfterItGoes) {
  ASSERT_NE(InstantiateDeviceNamed("UnsupportedAmbassador", 76, 76, 255, 255, 255, 255, 0), nullptr);
  RunQueuedEvents();
  ServiceTimers();
  // Seconds pass as the state processor's passes see them.
  auto pass = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      ++CurrentTime;
      ServiceTimers();
      ServiceModuleDepartures();
      RunQueuedEvents();
    }
  };
  auto network_faults = [](int m) {
    std::vector<const ANNUNEVT*> out;
    for (LCell* c = FaultList; c != nullptr; c = c->next) {
      const auto* r = static_cast<const ANNUNEVT*>(c->item);
      if (r->net.event.data1 == 0 && r->net.event.src_module == m) out.push_back(r);
    }
    return out;
  };
  struct Case {
    int module;
    int source_type;  // of the fault: the module's ambassador type
  };
  // 76 gets type 102 and 78 and 80 get type 101, the types BusEvent gives these modules.
  for (const Case& c : {Case{76, 102}, Case{78, 101}, Case{80, 101}}) {
    SCOPED_TRACE("module " + std::to_string(c.module));
    BusEvent(1561, c.module);
    DrainQueue(kQueueAudman);
    BusEvent(1562, c.module);
    const std::vector<QueuedMessage> audio = DrainQueue(kQueueAudman);
    ASSERT_EQ(audio.size(), 1u);
    AM_MSG am;
    memcpy(&am, audio[0].body.data(), sizeof am);
    EXPECT_EQ(am.type, AUDIO_NETFAULT_NOTIFY);
    EXPECT_EQ(am.src_module, c.module);
    // Nine seconds after the drop there is no fault; the tenth second raises exactly one, of type
    // 309 with the module's source type.
    pass(9);
    EXPECT_TRUE(network_faults(c.module).empty());
    pass(1);
    const std::vector<const ANNUNEVT*> faults = network_faults(c.module);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]->net.event.type, 309);
    EXPECT_EQ(faults[0]->net.event.src_type, c.source_type);
    // No 309 goes out to other modules while the fault stands.
    for (const QueuedMessage& m : Sent(MSG_NETEVENT))
      EXPECT_NE(Word(m.body.data(), 0), 309) << "an ambassador fault stays on this module";
    // The fault stays up for 30 s more, and the audio manager is not told again.
    pass(30);
    EXPECT_EQ(network_faults(c.module).size(), 1u);
    EXPECT_TRUE(DrainQueue(kQueueAudman).empty()) << "told once per departure";
    BusEvent(1561, c.module);
    EXPECT_TRUE(network_faults(c.module).empty()) << "ended when it is back";
    pass(15);
    EXPECT_TRUE(network_faults(c.module).empty());
  }
  // A second drop of 78 is told to the audio manager again; the module comes back after 5 s, so 20
  // s later no fault has been raised.
  BusEvent(1562, 78);
  EXPECT_EQ(DrainQueue(kQueueAudman).size(), 1u) << "a new departure is told again";
  pass(5);
  BusEvent(1561, 78);
  pass(20);
  EXPECT_TRUE(network_faults(78).empty()) << "back within 10 s";
}

// A module that leaves takes the database locks of its requesters with it,
// whether an ambassador follows it or not; another module's lock stays.
TEST_F(AnnunciationTest, AModuleThatLeavesKeepsNoDatabaseLock) {
  // Module 5 has an ambassador and module 2 has none; the locks of both go when they leave.
  ASSERT_NE(InstantiateDeviceNamed("Ambassador", 5, 5, 255, 255, 255, 255, 0), nullptr);
  RunQueuedEvents();
  ASSERT_EQ(InitImplicitHandles(), 0);
  // A configuration requester (queue 18) of module m takes the lock.
  auto lock = [](int module, const char* name) {
    // Finds or creates the cursor slot of a requester on kQueueConfig for the module, with tags 0
    // and 3; the release log names the same slot as 18:m:0:3.
    DBCursor** slot = LocateCursorSlot(nullptr, kQueueConfig, module, 0, 3);
    EXPECT_NE(slot, nullptr);
    if (slot == nullptr) return std::string("(no slot)");
    if (*slot == nullptr) *slot = new DBCursor();
    char word[32];
    snprintf(word, sizeof word, "%s", name);
    char answer[128];
    DoLockUnlock(*slot, 1, word, answer, sizeof answer);
    return std::string(answer);
  };
  // Walks the lock table up to the entry with a null name and returns the module owning the named
  // lock, or -1 when no requester holds it.
  auto owner_module = [](const char* name) {
    for (DatabaseLock* l = DatabaseLocks(); l->name != nullptr; ++l) {
      if (strcmp(l->name, name) != 0 || l->owner == nullptr) continue;
      int queue = 0, module = -1, tag5 = 0, tag6 = 0;
      LocateCursorInfo(l->owner, &queue, &module, &tag5, &tag6);
      return module;
    }
    return -1;  // free
  };
  struct Case {
    int module;  // 2: no ambassador follows it; 5: one does
  };
  for (const Case& c : {Case{2}, Case{5}}) {
    EXPECT_EQ(lock(c.module, "Patient"), "OK: Patient lock acquired");
    // Module 3's lock is taken each round and released at the end by module 3's own departure, so
    // the next round can take it again.
    EXPECT_EQ(lock(3, "Transmitter"), "OK: Transmitter lock acquired");
    BusEvent(1561, c.module);  // coming up frees nothing
    EXPECT_EQ(owner_module("Patient"), c.module);
    DebugCapture log;
    BusEvent(1562, c.module);
    EXPECT_EQ(owner_module("Patient"), -1) << "module " << c.module;
    EXPECT_EQ(owner_module("Transmitter"), 3) << "module " << c.module;
    // The log names the freed lock by queue, module and the two tags: for module 2 it reads
    // 18:2:0:3.
    EXPECT_TRUE(log.Contains("ReleaseModuleLocks: module " + std::to_string(c.module) +
                             " left, Patient lock of 18:" + std::to_string(c.module) + ":0:3 released\n"))
        << log.Text();
    BusEvent(1562, 3);
    EXPECT_EQ(owner_module("Transmitter"), -1);
  }
  FreeImplicitHandles();
}

// A module that leaves while a net statement of one of its requesters waits
// here for another module's piece: the statement ends before the module's
// locks are released, so the late piece takes it on to no lock here for the
// requester that went, and its held-back request does not run.
TEST_F(AnnunciationTest, AModuleThatLeavesHasItsWaitingNetStatementEndedFirst) {
  // Module 2 is marked ready in the module table, so the net statement below sends its piece to
  // module 2.
  ASSERT_EQ(InitDatabaseService(), 0);
  auto* module2 = Add<dbrec::Module>(db_, dbtable::Module);
  module2->Modnum = 2;
  module2->Ready = 1;
  // A message to this module, served at once.
  auto put = [](int type, int src_queue, int src_module, int dst_queue, const char* text, int tag1 = 0, int tag2 = 0) {
    MSGHDR h{};
    h.msgtype = static_cast<uint8_t>(type);
    h.src_queue = static_cast<uint8_t>(src_queue);
    h.src_module = static_cast<uint8_t>(src_module);
    h.dst_queue = static_cast<uint8_t>(dst_queue);
    h.dst_module = 79;
    h.dst_tag1 = static_cast<uint8_t>(tag1);
    h.dst_tag2 = static_cast<uint8_t>(tag2);
    PutMessage(dst_queue, h, text, static_cast<int>(strlen(text)) + 1);
    ProcessDBRequests();
  };
  // Module 3's pager runs "net lock Transmitter" here; module 2 is asked first.
  put(MSG_DB_REQUEST, kQueuePagedb, 3, kQueueDatman, "1 net lock Transmitter");
  // The net statement sends exactly one request, to module 2, and waits for its answer.
  const std::vector<QueuedMessage> asked = DrainQueue(kQueueModbus);
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].header.dst_module, 2);
  // Queued behind the pending net statement, so it does not run until that statement ends.
  put(MSG_DB_REQUEST, kQueuePagedb, 3, kQueueDatman, "1 lock Patient");  // held back behind the piece

  DebugCapture log;
  // Module 3 leaves; the log shows its waiting net statement ended and two answers dropped before
  // its locks are released.
  BusEvent(1562, 3);
  EXPECT_TRUE(
      log.Contains("EndModuleNetRequests: module 3 left, net statement of 14:3:0:0 ended, 2 answer(s) dropped\n"))
      << log.Text();
  // Module 2's piece comes late.
  put(MSG_DB_RESULT, kQueueDatman, 2, kQueueDatcli, "1 EOF", asked[0].header.src_tag1, asked[0].header.src_tag2);
  // Neither lock was taken for module 3: the ended statement did not lock, and the held-back
  // request never ran.
  EXPECT_STREQ(RunSMQuery("lock Transmitter"), "OK: Transmitter lock acquired");
  EXPECT_STREQ(RunSMQuery("lock Patient"), "OK: Patient lock acquired");
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty()) << "nothing more for module 3 or module 2";
  FreeImplicitHandles();
}

// The ambassador reports a departure to the audio manager on the drop and
// again when the fault is raised 10 s later: the audio manager hears of it
// once, so a page set up in between is not cut.
TEST_F(AnnunciationTest, TheAudioManagerHearsOfADepartureOnce) {
  ASSERT_NE(InstantiateDeviceNamed("Ambassador", 5, 5, 255, 255, 255, 255, 0), nullptr);
  RunQueuedEvents();
  ServiceTimers();
  // Two rounds show that each departure is told once: at the drop, with nothing more when the
  // fault is raised 10 s later.
  for (int round = 0; round < 2; ++round) {
    BusEvent(1561, 5);
    Wait(6);
    DrainQueue(kQueueAudman);
    BusEvent(1562, 5);
    EXPECT_EQ(DrainQueue(kQueueAudman).size(), 1u) << "round " << round;
    Wait(11);
    EXPECT_TRUE(DrainQueue(kQueueAudman).empty()) << "round " << round;
  }
}

// Version and configuration faults stand 10 s after the last 1839 / 1840.
TEST_F(AnnunciationTest, VersionAndConfigFaultsEndTenSecondsAfterTheLastReport) {
  ASSERT_NE(InstantiateDeviceNamed("Ambassador", 5, 5, 255, 255, 255, 255, 0), nullptr);
  RunQueuedEvents();
  ServiceTimers();
  // A report from module 5, type 101, with no data, served at once.
  auto report = [](int code) {
    EVTMSG e;
    memset(&e, 0, sizeof e);
    e.type = code;
    e.src_module = e.dst_module = 5;
    e.src_type = e.dst_type = 101;
    e.dst_line = e.dst_address = 255;
    HandleSmeMessage(MSG_EVENT, 0, 0, &e, sizeof e);
    RunQueuedEvents();
  };
  auto standing = [](int type) {
    for (LCell* c = FaultList; c != nullptr; c = c->next) {
      auto* r = static_cast<ANNUNEVT*>(c->item);
      if (r->net.event.data1 == type && r->net.event.src_module == 5) return true;
    }
    return false;
  };
  // 1839 stands for fault type 29 and 1840 for 44. Each fault ends 10 s after the last report, not
  // after the first: reports at 0 s and 8 s, and the fault still stands at 17 s and is gone at 18
  // s.
  for (const auto& [code, fault] : {std::pair{1839, 29}, std::pair{1840, 44}}) {
    report(code);
    EXPECT_TRUE(standing(fault)) << code;
    Wait(8);
    report(code);  // about once a second while the module keeps announcing
    Wait(9);
    EXPECT_TRUE(standing(fault)) << code;
    Wait(1);
    EXPECT_FALSE(standing(fault)) << code;
  }
}

TEST_F(AnnunciationTest, ForwardSendsThisModulesRecordsButNoAmbassadorFault) {
  // Only the module field is set; forwarding sends this module's records to module 5.
  Device amb{};
  amb.module = 5;
  ListLocal(&CallList, 307, 1, 2, kNurseCall);
  ListLocal(&FaultList, 309, 1, 3, kZonedFault);
  ListLocal(&FaultList, 309, 255, 255, 0);  // network fault: stays here
  // A call from module 6 is not this module's record, so it is not forwarded.
  Distribute(Net(307, 6, 1, 2, kNurseCall), 6);
  DrainQueue(kQueueModbus);
  rtAmbassadorForwardEvents(&amb, nullptr, 0, 0, 0);
  const std::vector<QueuedMessage> sent = Sent(MSG_NETEVENT);
  // Two messages go out, the local call and the zoned fault, both to module 5 with 79 in body byte
  // 20; the network fault at 255/255 stays here.
  ASSERT_EQ(sent.size(), 2u);
  for (const QueuedMessage& m : sent) {
    EXPECT_EQ(m.header.dst_module, 5);
    EXPECT_EQ(m.body[20], 79);
  }
}

}  // namespace
