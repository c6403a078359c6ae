// Calls and faults: record bytes, list order, calls held by several inputs,
// swaps, faults, what is broadcast to other modules and handed to the paging
// engine, record events and the call location.
#include "state/calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "platform/bitmap.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/notices.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "state/test_records.h"
#include "state/trans_db.h"
#include "wire/message_types.h"

namespace {

// Fixed clock written to CurrentTime in SetUp, so every time word in a record or message can be
// compared exactly; tests move CurrentTime forward only to tell a start time from an end time.
constexpr int kNow = 100000;

// Call types: 10 and 12 priority 7, 11 priority 5. Fault types: 0 network
// (module class), 13 orphan and 23 low battery (device class), 50 system.
constexpr int kNurseCall = 10;
// Priority 5, below the nurse call's 7, so a bath call is listed after a nurse call whatever their
// start times.
constexpr int kBathCall = 11;
// Raised through EscTypes[0] of call map 3 by rtStartEscCall on input 0; it is a separate call
// type, so it gets its own record beside the nurse call.
constexpr int kEscalated = 12;

// Transmitter 5 (line 1, address 5) uses call map 3: inputs 0 and 1 raise
// the nurse call, 2 the bath call, 3 nothing.
constexpr int kTxIndex = 5;
// Foreign device 3 (line 100, address 3).
constexpr int kFdIndex = 3;
// Location 40 is at station 4 / port 2 / address 7.
constexpr int kLocation = 40;

// Reads a 4-byte word through memcpy, so an offset into a packed record or message body need not
// be aligned; the word is taken in host byte order.
int32_t Word(const uint8_t* bytes, int offset) {
  int32_t v;
  memcpy(&v, bytes + offset, 4);
  return v;
}

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// Walks n cells from the head and returns that cell's item as a record; a list shorter than n + 1
// cells gives nullptr.
const ANNUNEVT* At(LCell* list, int n) {
  for (LCell* c = list; c != nullptr; c = c->next, --n)
    if (n == 0) return static_cast<const ANNUNEVT*>(c->item);
  return nullptr;
}

// The call or fault type (data1) of the nth listed record, or -1 when the list has no such cell,
// so an EXPECT fails cleanly instead of dereferencing null.
int TypeAt(LCell* list, int n) {
  const ANNUNEVT* r = At(list, n);
  return r != nullptr ? r->net.event.data1 : -1;
}

// Only the side field matters to these tests: side A puts 0 in byte 24 and letter 'A', side B puts
// 1 and 'B' (or the foreign device's second Sides letter), any side gives ' '.
const MachineDef kSideAMachine = {nullptr, nullptr, 0, kSideA, 0, "test_sta_SideA_000"};
const MachineDef kSideBMachine = {nullptr, nullptr, 0, kSideB, 0, "test_sta_SideB_000"};
const MachineDef kAnySideMachine = {nullptr, nullptr, 0, kSideAny, 0, "test_sta_Any_000"};
// The last field shows up as the record's source device type in byte 21 (90 for the transmitter),
// so each kind of device is told apart by it.
const DeviceDef kTransmitterDef = {"TestTransmitter", nullptr, nullptr, nullptr, 90};
const DeviceDef kForeignDef = {"TestForeign", nullptr, nullptr, nullptr, 70};
const DeviceDef kMonitorDef = {"TestMonitor", nullptr, nullptr, nullptr, 30};
const DeviceDef kAmbassadorDef = {"TestAmbassador", nullptr, nullptr, nullptr, 2};

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Devices built with module 79 are this module's own; NetSendNetEvent refuses 79 and the
    // paging engine's queue is addressed to it.
    MyModule = 79;
    ASSERT_EQ(hvQueueInit(), 0);
    ResetEngine();
    SetEngineComm(nullptr);
    DropCallTypeCache();
    DropStationRecordCaches();
    // Lists and caches are global, so they are emptied before each test as well as after, keeping
    // one test's records out of the next.
    ClearAnnunLists();
    ResetInterfaceIds();
    // Cleared so a test can see that starting a call or fault raises it to 1, and that a refused
    // start leaves it at 0.
    UpdateAnnun = 0;
    CurrentTime = kNow;
    // rtRecordEventAtOldTime reads the current event; null keeps a stale pointer from an earlier
    // test out of reach.
    CurrentEvent = nullptr;

    AddCallType(kNurseCall, 7);
    AddCallType(kBathCall, 5);
    AddCallType(kEscalated, 7);
    // Arguments are type, priority, class and short name. Class 1 gives a module fault (record
    // class 1), 2 the device's own class (5 for the transmitter), 0 a system fault (class 0); the
    // name appears in the start log.
    AddFaultType(0, 8, 1, "Network");
    AddFaultType(13, 9, 2, "Orphan");
    AddFaultType(23, 4, 2, "LowBatt");
    AddFaultType(50, 6, 0, "");

    // Call map 3 is shared by the transmitter and the foreign device. Input 3 maps to type 0,
    // which starts nothing. EscTimes[0] = 30 is what rtCallTimer loads for input 0; other inputs
    // have 0.
    auto* map = Add<dbrec::CallMapping>(db_, dbtable::CallMapping);
    map->MapIndex = 3;
    map->CallTypes[0] = kNurseCall;
    map->CallTypes[1] = kNurseCall;
    map->CallTypes[2] = kBathCall;
    map->CallTypes[3] = 0;
    map->EscTypes[0] = kEscalated;
    map->EscTimes[0] = 30;

    // HWID 12 is fixed and 13 mobile; only a fixed transmitter gets a station in its records'
    // destination bytes, so switching HWType between them flips that.
    auto* hw = Add<dbrec::HardwareDefinition>(db_, dbtable::HardwareDefinition);
    hw->HWID = 12;
    hw->Mobile = 0;
    auto* mobile = Add<dbrec::HardwareDefinition>(db_, dbtable::HardwareDefinition);
    mobile->HWID = 13;
    mobile->Mobile = 1;

    // Eight name bytes with no terminator fill the whole name field; byte 39 of a record is still
    // 0. Zones 3 and 200 lie in different map bytes (0 and 25).
    tx_ = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    tx_->Index = kTxIndex;
    tx_->ID = 123456;
    memcpy(tx_->Name, "PENDANT1", 8);
    tx_->HWType = 12;
    tx_->CallMapIndex = 3;
    tx_->Location = kLocation;
    SetBit(tx_->Zones, 3, 256);
    SetBit(tx_->Zones, 200, 256);
    // Run once the transmitter record exists; TearDown repeats it against an empty database so no
    // transmitter data survives into the next test.
    SetupTransmitterInfo();

    fd_ = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
    fd_->Index = kFdIndex;
    memcpy(fd_->Name, "BEDEXIT", 7);
    // Letters per side: side B takes 'R', the second letter.
    memcpy(fd_->Sides, "LRX", 3);
    fd_->CallMapIndex = 3;
    fd_->Location = kLocation;
    // Type 0 is the only foreign device type that gets a station in its records.
    fd_->DeviceType = 0;
    SetBit(fd_->Zones, 17, 256);

    auto* mon = Add<dbrec::Monitor>(db_, dbtable::Monitor);
    mon->Index = 2;
    memcpy(mon->Name, "DESK", 4);

    auto* station = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
    station->StationModule = 4;
    // The index packs port and address as port * 32 + address (2 * 32 + 7 = 71); records show it
    // unpacked as port 2, address 7 in bytes 27 and 28, and FillCallLocation finds location 40
    // from module 4 and this index.
    station->StationIndex = 2 * 32 + 7;
    station->Location = kLocation;

    // Line decides the class: 1 is a transmitter (class 5), 100 a foreign device (6), 0 a monitor
    // (3). The ambassador sits on module 12 with line and address 255, which no class window
    // takes, and its faults are named MODULE12.
    MakeDevice(&transmitter_, &kTransmitterDef, 79, 1, kTxIndex);
    MakeDevice(&foreign_, &kForeignDef, 79, 100, kFdIndex);
    MakeDevice(&monitor_, &kMonitorDef, 79, 0, 2);
    MakeDevice(&ambassador_, &kAmbassadorDef, 12, 255, 255);
    side_a_.definition = &kSideAMachine;
    side_b_.definition = &kSideBMachine;
    any_side_.definition = &kAnySideMachine;
  }

  // Undoes SetUp's global changes in the same order of concerns, so globals left behind cannot
  // leak into tests outside this fixture.
  void TearDown() override {
    ClearAnnunLists();
    ResetEngine();
    SetEngineComm(nullptr);
    DropCallTypeCache();
    DropStationRecordCaches();
    UpdateAnnun = 0;
    // The empty context is current only inside TearDown, while SetupTransmitterInfo runs again.
    DBContext empty;
    ScopedCurrentDB scope(&empty);
    SetupTransmitterInfo();
  }

  void AddCallType(int type, int priority) {
    auto* c = Add<dbrec::CallType>(db_, dbtable::CallType);
    c->CallType = static_cast<uint8_t>(type);
    c->Priority = static_cast<uint8_t>(priority);
  }
  // Copies strlen(name) bytes and writes no terminator; the empty name copies nothing.
  void AddFaultType(int type, int priority, int fault_class, const char* name) {
    auto* f = Add<dbrec::FaultType>(db_, dbtable::FaultType);
    f->FaultType = static_cast<uint8_t>(type);
    f->Priority = static_cast<uint8_t>(priority);
    f->FaultClass = static_cast<uint8_t>(fault_class);
    memcpy(f->ShortName, name, strlen(name));
  }
  // Resets the whole device before setting four fields, so nothing from an earlier use of the same
  // Device survives; module, line and address narrow to one byte, 255 standing for none.
  static void MakeDevice(Device* d, const DeviceDef* def, int module, int line, int address) {
    *d = Device{};
    d->definition = def;
    d->module = static_cast<uint8_t>(module);
    d->line = static_cast<uint8_t>(line);
    d->address = static_cast<uint8_t>(address);
  }

  // Net events sent to other modules (they leave through the module bus).
  std::vector<QueuedMessage> Broadcasts() { return DrainQueue(kQueueModbus); }
  // The first word of each message body is its code: 307 call start, 308 call end, 309 fault
  // start, 310 fault end, 391 flags change, 2222 record event.
  static std::vector<int> Codes(const std::vector<QueuedMessage>& sent) {
    std::vector<int> codes;
    for (const QueuedMessage& s : sent) codes.push_back(Word(s.body.data(), 0));
    return codes;
  }

  DBContext db_;
  // Declared after db_, so db_ is built first; the scope makes it the current database for the
  // whole test and restores the previous one when the fixture is destroyed.
  ScopedCurrentDB scope_{&db_};
  dbrec::Transmitter* tx_ = nullptr;
  dbrec::ForeignDevice* fd_ = nullptr;
  Device transmitter_{}, foreign_{}, monitor_{}, ambassador_{};
  Machine side_a_{}, side_b_{}, any_side_{};
};

// ---------------------------------------------------------------- record bytes

TEST_F(CallsTest, TransmitterCallRecordBytesAndBroadcast) {
  DebugCapture log;
  // Arguments after the machine are input 0 and the flags; only the high 16 bits of the flags
  // reach the record.
  rtStartCall(&transmitter_, &side_a_, 0, 0x00050000, 0);
  ASSERT_EQ(LCount(CallList), 1);
  const uint8_t* r = Bytes(At(CallList, 0));

  // The head follows the calls.h layout: code, call type, class, location-and-flags word, start
  // time.
  EXPECT_EQ(Word(r, 0), 307);
  EXPECT_EQ(Word(r, 4), kNurseCall);
  EXPECT_EQ(Word(r, 8), 5);                                    // transmitter class
  EXPECT_EQ(static_cast<uint32_t>(Word(r, 12)), 0x0005ffffu);  // flags high, no foreign location low
  EXPECT_EQ(Word(r, 16), kNow);
  EXPECT_EQ(r[20], 79);
  EXPECT_EQ(r[21], 90);
  EXPECT_EQ(r[22], 1);
  EXPECT_EQ(r[23], kTxIndex);
  EXPECT_EQ(r[24], 0);  // side A
  // Destination bytes hold the station of the transmitter's location 40: module 4, type 60, port 2
  // and address 7 unpacked from index 71.
  EXPECT_EQ(r[25], 4);  // station of the transmitter's location
  EXPECT_EQ(r[26], 60);
  EXPECT_EQ(r[27], 2);
  EXPECT_EQ(r[28], 7);
  EXPECT_EQ(r[29], 7);  // priority
  EXPECT_EQ(r[30], 'A');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 31), 8), "PENDANT1");
  EXPECT_EQ(r[39], 0);
  // A zone flag of 0 means the map that follows is the device's own; 1 in other tests goes with
  // every zone or no usable map.
  EXPECT_EQ(static_cast<int8_t>(r[40]), 0);  // the zone map is valid
  EXPECT_EQ(TestBit(r + 41, 3, 256), 1);
  EXPECT_EQ(TestBit(r + 41, 200, 256), 1);
  EXPECT_EQ(CountBits(r + 41, 256), 2);
  int16_t location;
  memcpy(&location, r + 140, 2);
  EXPECT_EQ(location, kLocation);
  // The inputs map has one bit per input, 64 in all; only input 0 holds this call.
  EXPECT_EQ(TestBit(r + 144, 0, 64), 1);
  EXPECT_EQ(CountBits(r + 144, 64), 1);
  EXPECT_EQ(UpdateAnnun.load(), 1);
  EXPECT_TRUE(log.Contains("StartCall: call type 10, input 0\n"));
  EXPECT_TRUE(log.Contains("Filling ANNUNEVT location with: 40\n"));

  // One broadcast to every module (255 in the module and both tags) on queue kQueueSme, carrying
  // exactly the record's first 73 bytes.
  auto sent = Broadcasts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_NETEVENT);
  EXPECT_EQ(sent[0].header.dst_queue, kQueueSme);
  EXPECT_EQ(sent[0].header.dst_module, 255);
  EXPECT_EQ(sent[0].header.dst_tag1, 255);
  EXPECT_EQ(sent[0].header.dst_tag2, 255);
  ASSERT_EQ(sent[0].body.size(), 73u);
  EXPECT_EQ(memcmp(sent[0].body.data(), r, 73), 0);
}

TEST_F(CallsTest, ForeignDeviceCallTakesItsSideLocationStationAndZones) {
  // Input 1 of the foreign device raises the nurse call on side B.
  rtStartCall(&foreign_, &side_b_, 1, 0, 0);
  ASSERT_EQ(LCount(CallList), 1);
  const uint8_t* r = Bytes(At(CallList, 0));
  EXPECT_EQ(Word(r, 8), 6);
  // A foreign device's own location goes in the low half of data3; for other devices that half is
  // 0xffff.
  EXPECT_EQ(Word(r, 12), kLocation);  // the foreign device's location in the low half
  EXPECT_EQ(r[24], 1);
  EXPECT_EQ(r[25], 4);
  EXPECT_EQ(r[26], 60);
  EXPECT_EQ(r[30], 'R');  // its letter for side B
  // The name is 7 bytes, so it reads up to the terminator that follows it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 31)), "BEDEXIT");
  EXPECT_EQ(r[40], 0);
  EXPECT_EQ(TestBit(r + 41, 17, 256), 1);
  EXPECT_EQ(CountBits(r + 41, 256), 1);
}

TEST_F(CallsTest, StationOnlyForAFixedTransmitterAndAForeignDeviceOfType0) {
  struct Case {
    const char* what;
    Device* device;
    int hwtype;
    int foreign_type;
    int station_module;
  };
  const Case cases[] = {
      {"fixed transmitter", &transmitter_, 12, 0, 4},
      {"mobile transmitter", &transmitter_, 13, 0, 0},
      {"foreign device type 0", &foreign_, 12, 0, 4},
      {"foreign device type 1", &foreign_, 12, 1, 0},
  };
  // Each case sets both HWType and DeviceType, since the records are changed in place and the
  // other field would otherwise carry over.
  for (const Case& c : cases) {
    tx_->HWType = static_cast<uint8_t>(c.hwtype);
    fd_->DeviceType = static_cast<uint8_t>(c.foreign_type);
    EVTMSG e;
    BuildStationEvent(c.device, &side_a_, 307, kNurseCall, &e);
    EXPECT_EQ(e.dst_module, c.station_module) << c.what;
    // Type 60 appears only together with a station module, so a zero module must come with type 0.
    EXPECT_EQ(e.dst_type, c.station_module != 0 ? 60 : 0) << c.what;
  }
}

TEST_F(CallsTest, AForeignDeviceWithoutARecordLogsOnceAndTakesNoNameLetterOrPlace) {
  Device unknown_fd;  // a foreign line and address without a record
  MakeDevice(&unknown_fd, &kForeignDef, 79, 100, 8);
  DebugCapture log;
  EVTMSG e;
  // The 0xAA fill shows that every checked field is written even when the lookup fails, not left
  // over.
  memset(&e, 0xAA, sizeof e);
  BuildStationEvent(&unknown_fd, &side_b_, 307, kNurseCall, &e);
  EXPECT_EQ(log.Count("ForeignDeviceName: did not find record for foreign device 8\n"), 1);
  // The failed lookup is logged exactly once: no other lookup on this path adds a "did not find"
  // line.
  EXPECT_EQ(log.Count("did not find"), 1);
  EXPECT_EQ(std::string(e.name, strnlen(e.name, 8)), "");
  EXPECT_EQ(e.side_letter, 0);
  EXPECT_EQ(e.data3, 0xffff);
  EXPECT_EQ(e.dst_module, 0);  // no station: the type is not 0
  EXPECT_EQ(e.dst_type, 0);
}

TEST_F(CallsTest, ClassNameAndSideLetterBySource) {
  struct Case {
    const char* what;
    Device* device;
    Machine* machine;
    int code;
    int type;
    int klass;
    const char* name;
    char side_letter;
    int priority;
  };
  // Priority comes from the call type for 307 and 391, from the fault type for 309 and 310, and is
  // 0 for a 2222 record event; a fault type with class 0 gives class 0 and no name.
  const Case cases[] = {
      {"transmitter side B", &transmitter_, &side_b_, 2222, 0, 5, "PENDANT1", 'B', 0},
      {"transmitter either side", &transmitter_, &any_side_, 307, kBathCall, 5, "PENDANT1", ' ', 5},
      {"monitor", &monitor_, &any_side_, 2222, 0, 3, "DESK", ' ', 0},
      {"module fault of an ambassador", &ambassador_, &any_side_, 309, 0, 1, "MODULE12", ' ', 8},
      {"system fault", &ambassador_, &any_side_, 310, 50, 0, "", ' ', 6},
      {"device fault of a transmitter", &transmitter_, &side_a_, 309, 23, 5, "PENDANT1", 'A', 4},
      {"call-flags change", &transmitter_, &side_a_, 391, kNurseCall, 5, "PENDANT1", 'A', 7},
  };
  for (const Case& c : cases) {
    EVTMSG e;
    // Prefilled so that e.zero and data3 are shown to be written, not left at 0xAA.
    memset(&e, 0xAA, sizeof e);
    BuildStationEvent(c.device, c.machine, c.code, c.type, &e);
    EXPECT_EQ(e.type, c.code) << c.what;
    EXPECT_EQ(e.data1, c.type) << c.what;
    EXPECT_EQ(e.data2, c.klass) << c.what;
    EXPECT_EQ(e.data3, 0xffff) << c.what;
    EXPECT_EQ(e.time, kNow) << c.what;
    EXPECT_EQ(std::string(e.name, strnlen(e.name, 8)), c.name) << c.what;
    EXPECT_EQ(e.side_letter, c.side_letter) << c.what;
    EXPECT_EQ(e.priority, c.priority) << c.what;
    EXPECT_EQ(e.zero, 0) << c.what;
  }
}

TEST_F(CallsTest, ZonesByCodeAndClass) {
  Device unknown_tx;  // a transmitter line and address without a record
  MakeDevice(&unknown_tx, &kTransmitterDef, 79, 1, 9);
  Device unknown_fd;
  MakeDevice(&unknown_fd, &kForeignDef, 79, 100, 8);
  struct Case {
    const char* what;
    Device* device;
    int code;
    int type;
    int flag;
    int zone;  // a zone expected in the map, -1 for an empty map
  };
  // Known transmitter and foreign device records give flag 0 and their own map for calls, their
  // ends, record events and device-class faults of a transmitter. Orphan, foreign device and
  // system faults, monitors and unknown devices give flag 1.
  const Case cases[] = {
      {"transmitter call", &transmitter_, 307, kNurseCall, 0, 200},
      {"transmitter call end", &transmitter_, 308, kNurseCall, 0, 3},
      {"transmitter record event", &transmitter_, 2222, 0, 0, 3},
      {"foreign call", &foreign_, 307, kNurseCall, 0, 17},
      {"foreign record event", &foreign_, 2222, 0, 0, 17},
      {"transmitter without record", &unknown_tx, 307, kNurseCall, 1, -1},
      {"foreign device without record", &unknown_fd, 2222, 0, 1, -1},
      {"monitor record event", &monitor_, 2222, 0, 1, -1},
      {"transmitter device fault", &transmitter_, 309, 23, 0, 3},
      {"transmitter fault end", &transmitter_, 310, 23, 0, 200},
      {"transmitter orphan fault", &transmitter_, 309, 13, 1, -1},
      {"foreign device fault", &foreign_, 309, 23, 1, -1},
      {"system fault", &transmitter_, 310, 50, 1, -1},
  };
  for (const Case& c : cases) {
    NETEVTMSG r;
    memset(&r, 0x5A, sizeof r);  // stale bytes: a lookup that fails must clear the map
    BuildStationEvent(c.device, &side_a_, c.code, c.type, &r.event);
    BuildStationZones(c.device, &r);
    EXPECT_EQ(r.zone_flag, c.flag) << c.what;
    // Each case names one zone of the two the transmitter has; for flag-1 cases of known devices
    // the map is not checked.
    if (c.zone >= 0) {
      EXPECT_EQ(TestBit(r.zones, c.zone, 256), 1) << c.what;
    } else if (c.device == &unknown_tx || c.device == &unknown_fd) {
      EXPECT_EQ(CountBits(r.zones, 256), 0) << c.what;
    }
  }
  // Any other code leaves flag and map as they were.
  NETEVTMSG other;
  memset(&other, 0x5A, sizeof other);
  BuildStationEvent(&transmitter_, &side_a_, 391, kNurseCall, &other.event);
  BuildStationZones(&transmitter_, &other);
  // Code 391 leaves both the flag and the last map byte at the 0x5A fill.
  EXPECT_EQ(static_cast<uint8_t>(other.zone_flag), 0x5A);
  EXPECT_EQ(other.zones[31], 0x5A);
}

TEST_F(CallsTest, FaultTypeWithoutRecordIsNamedQuestionMark) {
  DebugCapture log;
  // Type 77 has no fault type record: the log names it "?", the class falls to 0 (system), the
  // zone flag is 1, and the start is still broadcast.
  rtStartFault(&transmitter_, &side_a_, 77, 0, 0);
  EXPECT_TRUE(log.Contains("rtStartFault fault_type is 77 (?)\n")) << log.Text();
  ASSERT_EQ(LCount(FaultList), 1);
  const uint8_t* r = Bytes(At(FaultList, 0));
  EXPECT_EQ(Word(r, 8), 0);  // no fault class: system
  EXPECT_EQ(r[40], 1);
  EXPECT_EQ(Codes(Broadcasts()), std::vector<int>{309});
}

TEST_F(CallsTest, EscalatedCallEndsThroughItsOwnType) {
  rtStartEscCall(&transmitter_, &side_a_, 0, 0, 0);
  rtStartCall(&transmitter_, &side_a_, 0, 0, 0);
  // Two records: the nurse call and the escalated call differ in type, and SameAnnunEvent compares
  // the type.
  ASSERT_EQ(LCount(CallList), 2);  // the escalated type is another call
  Broadcasts();
  rtEndEscCall(&transmitter_, &side_a_, 0, 0, 0);
  ASSERT_EQ(LCount(CallList), 1);
  EXPECT_EQ(TypeAt(CallList, 0), kNurseCall);
  auto sent = Broadcasts();
  // Only the escalated record ends, and its end carries type 12; the nurse call keeps its record.
  ASSERT_EQ(Codes(sent), std::vector<int>{308});
  EXPECT_EQ(Word(sent[0].body.data(), 4), kEscalated);
}

TEST_F(CallsTest, FlagsOnTheLastInputEndTheCallWithoutAChange) {
  rtStartCall(&transmitter_, &side_a_, 0, 0x00040000, 0);
  Broadcasts();
  DebugCapture log;
  rtEndCall(&transmitter_, &side_a_, 0, 0x00040000, 0);
  // The last input ending removes the call, so no 391 flags change goes out first.
  EXPECT_FALSE(log.Contains("EndCall: broadcasting call updated to update flags\n"));
  EXPECT_EQ(LCount(CallList), 0);
  auto sent = Broadcasts();
  ASSERT_EQ(Codes(sent), std::vector<int>{308});
  // The end's flag half is 0 although the call started with 0x0004.
  EXPECT_EQ(static_cast<uint32_t>(Word(sent[0].body.data(), 12)), 0x0000ffffu);
}

TEST(DevClass, ByLineAndAddressWindows) {
  struct Case {
    int line, address, klass;
  };
  const Case cases[] = {{0, 0, 3},   {0, 254, 3},   {0, 255, 0}, {1, 0, 5},   {59, 254, 5}, {60, 0, 0},
                        {100, 0, 6}, {139, 254, 6}, {140, 0, 0}, {142, 1, 0}, {255, 255, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(DevClassFromPortAddress(c.line, c.address), c.klass) << c.line << ":" << c.address;
}

// ---------------------------------------------------------------- order

ANNUNEVT* Listed(int type, int priority, int time) {
  // Zeroed by calloc, so only type, priority and time decide where it is listed; the list owns it
  // afterwards and ClearAnnunLists in TearDown frees it.
  auto* r = static_cast<ANNUNEVT*>(calloc(1, sizeof(ANNUNEVT)));
  r->net.event.data1 = type;
  r->net.event.priority = static_cast<uint8_t>(priority);
  r->net.event.time = time;
  return r;
}

TEST_F(CallsTest, ListOrderHigherFirstThenEarlierAndEqualOnesBehind) {
  // (type, priority, time) in arrival order.
  const int arrivals[][3] = {{1, 7, 100}, {2, 5, 90}, {3, 7, 100}, {4, 7, 50}, {5, 200, 300}, {6, 7, 100}, {7, 5, -10}};
  for (const auto& a : arrivals) ASSERT_EQ(InsertAnnunEvent(&CallList, Listed(a[0], a[1], a[2])), 0);
  // 200 is above 127: the priority byte compares unsigned.
  const int expected[] = {5, 4, 1, 3, 6, 7, 2};
  ASSERT_EQ(LCount(CallList), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(TypeAt(CallList, i), expected[i]) << i;
}

TEST_F(CallsTest, LowerPriorityCallStartedLaterIsListedBehind) {
  rtStartCall(&transmitter_, &side_a_, 0, 0, 0);  // priority 7
  CurrentTime = kNow + 5;
  rtStartCall(&foreign_, &side_a_, 2, 0, 0);  // priority 5
  CurrentTime = kNow + 9;
  // Same priority 7 as the nurse call but a later start, so it sits second; its higher priority
  // still puts it ahead of the earlier bath call.
  rtStartEscCall(&foreign_, &side_a_, 0, 0, 0);  // priority 7, later
  ASSERT_EQ(LCount(CallList), 3);
  EXPECT_EQ(TypeAt(CallList, 0), kNurseCall);
  EXPECT_EQ(TypeAt(CallList, 1), kEscalated);
  EXPECT_EQ(TypeAt(CallList, 2), kBathCall);
}

TEST(SameAnnunEvent, IdentityIgnoresTheCode) {
  ANNUNEVT a = {};
  a.net.event.type = 307;
  a.net.event.data1 = 10;
  a.net.event.src_module = 79;
  a.net.event.src_type = 90;
  a.net.event.src_line = 1;
  a.net.event.src_address = 5;
  a.net.event.side = 0;
  // b differs only in code, time and priority, none of which identify the call.
  ANNUNEVT b = a;
  b.net.event.type = 308;
  b.net.event.time = 99;
  b.net.event.priority = 3;
  EXPECT_NE(SameAnnunEvent(&a, &b), 0);
  struct Change {
    const char* what;
    void (*apply)(EVTMSG*);
  };
  // Each change alters one identifying field of a copy of a, which must then no longer match.
  const Change changes[] = {
      {"type", [](EVTMSG* e) { e->data1 = 11; }},           {"module", [](EVTMSG* e) { e->src_module = 78; }},
      {"device type", [](EVTMSG* e) { e->src_type = 91; }}, {"line", [](EVTMSG* e) { e->src_line = 2; }},
      {"address", [](EVTMSG* e) { e->src_address = 6; }},   {"side", [](EVTMSG* e) { e->side = 1; }},
  };
  for (const Change& c : changes) {
    ANNUNEVT d = a;
    c.apply(&d.net.event);
    EXPECT_EQ(SameAnnunEvent(&a, &d), 0) << c.what;
  }
}

// ---------------------------------------------------------------- inputs

TEST_F(CallsTest, TwoInputsHoldOneCallUntilTheLastEnds) {
  rtStartCall(&transmitter_, &side_a_, 0, 0, 0);
  // The second input adds a bit to the same record; only the first start is broadcast.
  rtStartCall(&transmitter_, &side_a_, 1, 0, 0);
  EXPECT_EQ(Codes(Broadcasts()), std::vector<int>{307});
  ASSERT_EQ(LCount(CallList), 1);
  EXPECT_EQ(CountBits(At(CallList, 0)->inputs, 64), 2);

  DebugCapture log;
  // Input 1 still holds the call, so ending input 0 only clears its bit and sends nothing.
  rtEndCall(&transmitter_, &side_a_, 0, 0, 0);
  EXPECT_TRUE(log.Contains("EndCall: leaving call active due to additional activating inputs\n"));
  EXPECT_TRUE(Broadcasts().empty());
  ASSERT_EQ(LCount(CallList), 1);

  CurrentTime = kNow + 60;
  rtEndCall(&transmitter_, &side_a_, 1, 0, 0);
  EXPECT_EQ(LCount(CallList), 0);
  auto sent = Broadcasts();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].body.size(), 73u);
  const uint8_t* b = sent[0].body.data();
  EXPECT_EQ(Word(b, 0), 308);
  EXPECT_EQ(Word(b, 4), kNurseCall);
  EXPECT_EQ(Word(b, 16), kNow + 60);
  EXPECT_EQ(b[23], kTxIndex);
  // The broadcast end zeroes the zone flag and map, bytes 40 to 72; the paging engine's end keeps
  // them.
  for (int i = 40; i < 73; ++i) EXPECT_EQ(b[i], 0) << "zone part byte " << i;
}

TEST_F(CallsTest, EndingWhatWasNotStartedIsRefused) {
  DebugCapture log;
  // Nothing is listed yet, so the end finds no record and changes nothing.
  rtEndCall(&transmitter_, &side_a_, 0, 0, 0);
  EXPECT_TRUE(log.Contains("EndCall: no match found!\n"));
  rtStartCall(&transmitter_, &side_a_, 0, 0, 0);
  Broadcasts();
  log.Clear();
  // Input 1 never started this call, so the end is refused and the call stays with no broadcast.
  rtEndCall(&transmitter_, &side_a_, 1, 0, 0);
  EXPECT_EQ(log.Text().find("EndCall: not an activated input\n") != std::string::npos, true) << log.Text();
  EXPECT_EQ(LCount(CallList), 1);
  EXPECT_TRUE(Broadcasts().empty());
  // The other side's machine holds a call of its own.
  rtEndCall(&transmitter_, &side_b_, 0, 0, 0);
  EXPECT_EQ(LCount(CallList), 1);
}

TEST_F(CallsTest, SwapBetweenInputsOfOneCallTypeNeverEndsTheCall) {
  rtStartCall(&transmitter_, &side_a_, 0, 0, 0);
  Broadcasts();
  // Inputs 0 and 1 both map to the nurse call: the swap moves the held bit from 0 to 1 and
  // broadcasts nothing.
  rtSwapCall(&transmitter_, &side_a_, 0, 1, 0);
  EXPECT_TRUE(Broadcasts().empty());
  ASSERT_EQ(LCount(CallList), 1);
  EXPECT_EQ(TestBit(At(CallList, 0)->inputs, 0, 64), 0);
  EXPECT_EQ(TestBit(At(CallList, 0)->inputs, 1, 64), 1);
}

TEST_F(CallsTest, SwapBetweenCallTypesEndsOneAndStartsTheOther) {
  rtStartCall(&transmitter_, &side_a_, 1, 0, 0);
  Broadcasts();
  // Input 1 maps to the nurse call and input 2 to the bath call, so the old call's end is
  // broadcast before the new call's start.
  rtSwapCall(&transmitter_, &side_a_, 1, 2, 0);
  auto sent = Broadcasts();
  ASSERT_EQ(Codes(sent), (std::vector<int>{308, 307}));
  EXPECT_EQ(Word(sent[0].body.data(), 4), kNurseCall);
  EXPECT_EQ(Word(sent[1].body.data(), 4), kBathCall);
  ASSERT_EQ(LCount(CallList), 1);
  EXPECT_EQ(TypeAt(CallList, 0), kBathCall);
}

TEST_F(CallsTest, InputsWithoutAUsableCallTypeStartNothing) {
  struct Case {
    const char* what;
    Device* device;
    int input;
    const char* log;
  };
  Device central;
  MakeDevice(&central, &kAmbassadorDef, 79, 255, 255);
  Device unplaced;
  MakeDevice(&unplaced, &kMonitorDef, 79, 0, 2);
  const Case cases[] = {
      {"call type 0", &transmitter_, 3, "HandleCallStartOrEnd: no calltype set for input 3\n"},
      {"input beyond the map", &transmitter_, 64, "HandleCallStartOrEnd: error loading calltype for input 64\n"},
      {"no line or address", &central, 0, "HandleCallStartOrEnd: line and/or address -1 255:255\n"},
      {"not a transmitter", &unplaced, 0,
       "GetCallType: line and address 0:2 invalid for transmitter or foreign device\n"},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    // Reset in each pass so a case that raised it could not hide behind an earlier one.
    UpdateAnnun = 0;
    rtStartCall(c.device, &side_a_, c.input, 0, 0);
    EXPECT_TRUE(log.Contains(c.log)) << c.what << ": " << log.Text();
    EXPECT_EQ(LCount(CallList), 0) << c.what;
    EXPECT_EQ(UpdateAnnun.load(), 0) << c.what;
    EXPECT_TRUE(Broadcasts().empty()) << c.what;
  }
}

TEST_F(CallsTest, FlagsOfAHeldCallAreBroadcastAsAChange) {
  rtStartCall(&transmitter_, &side_a_, 0, 0, 0);
  Broadcasts();
  DebugCapture log;
  // Input 1 joins the held call with flags, so a 391 change is broadcast instead of a second
  // start.
  rtStartCall(&transmitter_, &side_a_, 1, 0x00020003, 0);
  EXPECT_TRUE(log.Contains("StartCall: broadcasting call updated to update flags\n"));
  auto sent = Broadcasts();
  ASSERT_EQ(Codes(sent), std::vector<int>{391});
  // Only the high half takes flags: the low half keeps the location.
  EXPECT_EQ(static_cast<uint32_t>(Word(sent[0].body.data(), 12)), 0x0002ffffu);
  EXPECT_EQ(Word(Bytes(At(CallList, 0)), 0), 307);

  // Input 1 still holds the call, so ending input 0 with flag 0x0002 sends a change that clears
  // that flag.
  rtEndCall(&transmitter_, &side_a_, 0, 0x00020000, 0);
  EXPECT_TRUE(log.Contains("EndCall: broadcasting call updated to update flags\n"));
  sent = Broadcasts();
  ASSERT_EQ(Codes(sent), std::vector<int>{391});
  EXPECT_EQ(static_cast<uint32_t>(Word(sent[0].body.data(), 12)), 0x0000ffffu);
}

// ---------------------------------------------------------------- location

TEST_F(CallsTest, FillCallLocationByClass) {
  struct Case {
    const char* what;
    int klass;
    int line, address;
    int location;
    const char* log;
  };
  // The lookup follows the class: transmitter and foreign device by their address index, a station
  // (class 2) by module 4 and port * 32 + address, which gives 71 here; a monitor gets -1 without
  // an error, an unknown transmitter -1 with one.
  const Case cases[] = {
      {"transmitter", 5, 1, kTxIndex, kLocation, "Filling ANNUNEVT location with: 40\n"},
      {"unknown transmitter", 5, 1, 9, -1, "FillCallLocation: error scanning call location query\n"},
      {"foreign device", 6, 100, kFdIndex, kLocation, "Filling ANNUNEVT location with: 40\n"},
      {"station", 2, 2, 7, kLocation, "Filling ANNUNEVT location with: 40\n"},
      {"monitor", 3, 0, 2, -1, "Filling ANNUNEVT location with: -1\n"},
  };
  for (const Case& c : cases) {
    // Only class, module, line and address are set; the lookup needs nothing more.
    ANNUNEVT r = {};
    r.net.event.data2 = c.klass;
    r.net.event.src_module = 4;
    r.net.event.src_line = static_cast<uint8_t>(c.line);
    r.net.event.src_address = static_cast<uint8_t>(c.address);
    DebugCapture log;
    FillCallLocation(&r);
    EXPECT_EQ(r.location, c.location) << c.what;
    EXPECT_TRUE(log.Contains(c.log)) << c.what << ": " << log.Text();
  }
}

// ---------------------------------------------------------------- faults

TEST_F(CallsTest, TwoEqualFaultsGiveTwoRecordsAndEachEndRemovesOne) {
  DebugCapture log;
  rtStartFault(&transmitter_, &side_a_, 23, 0, 0);
  CurrentTime = kNow + 1;
  // Faults are not merged like calls: an equal fault starts a second record and a second 309.
  rtStartFault(&transmitter_, &side_a_, 23, 0, 0);
  EXPECT_TRUE(log.Contains("rtStartFault fault_type is 23 (LowBatt)\n"));
  EXPECT_EQ(LCount(FaultList), 2);
  EXPECT_EQ(Codes(Broadcasts()), (std::vector<int>{309, 309}));
  EXPECT_EQ(UpdateAnnun.load(), 1);

  rtEndFault(&transmitter_, &side_a_, 23, 0, 0);
  EXPECT_EQ(LCount(FaultList), 1);
  // With equal priority the earlier start is listed first, so the kNow record is the one the first
  // end removed.
  EXPECT_EQ(At(FaultList, 0)->net.event.time, kNow + 1);  // the first listed went
  rtEndFault(&transmitter_, &side_a_, 23, 0, 0);
  EXPECT_EQ(LCount(FaultList), 0);
  EXPECT_EQ(Codes(Broadcasts()), (std::vector<int>{310, 310}));

  // No record left: the end still goes out.
  rtEndFault(&transmitter_, &side_a_, 23, 0, 0);
  EXPECT_EQ(Codes(Broadcasts()), std::vector<int>{310});
}

TEST_F(CallsTest, FaultZonesOrphanAllZonesLowBatteryTransmitterZones) {
  rtStartFault(&transmitter_, &side_a_, 13, 0, 0);
  rtStartFault(&transmitter_, &side_a_, 23, 0, 0);
  ASSERT_EQ(LCount(FaultList), 2);
  // The orphan fault's priority 9 lists it before low battery's 4.
  const uint8_t* orphan = Bytes(At(FaultList, 0));  // priority 9
  const uint8_t* battery = Bytes(At(FaultList, 1));
  EXPECT_EQ(Word(orphan, 4), 13);
  EXPECT_EQ(Word(orphan, 8), 5);
  EXPECT_EQ(orphan[29], 9);
  // An orphan fault takes flag 1 with an empty map; low battery, a device-class fault, takes the
  // transmitter's zones.
  EXPECT_EQ(orphan[40], 1);
  EXPECT_EQ(CountBits(orphan + 41, 256), 0);
  EXPECT_EQ(Word(battery, 4), 23);
  EXPECT_EQ(battery[29], 4);
  EXPECT_EQ(battery[40], 0);
  EXPECT_EQ(TestBit(battery + 41, 3, 256), 1);
  EXPECT_EQ(TestBit(battery + 41, 200, 256), 1);
  int16_t location;
  memcpy(&location, battery + 140, 2);
  EXPECT_EQ(location, 0);  // faults carry no location
}

TEST_F(CallsTest, AmbassadorFaultsNeverReachOtherModules) {
  // Fault type 0 is an ambassador fault, so neither its start nor its end is broadcast, though it
  // is listed and named after module 12.
  rtStartFault(&ambassador_, &any_side_, 0, 0, 0);
  ASSERT_EQ(LCount(FaultList), 1);
  const uint8_t* r = Bytes(At(FaultList, 0));
  EXPECT_EQ(Word(r, 8), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 31), 8), "MODULE12");
  EXPECT_EQ(r[40], 1);
  rtEndFault(&ambassador_, &any_side_, 0, 0, 0);
  EXPECT_EQ(LCount(FaultList), 0);
  EXPECT_TRUE(Broadcasts().empty());
}

TEST(FaultKinds, AmbassadorOrphanAndNonFilterable) {
  struct Case {
    int type, ambassador, orphan;
  };
  // Ambassador types are 0, 19, 29, 44 and 81; orphan types are 13 and 90; non-filterable is
  // either. 23, 1, 255 and -1 are neither.
  const Case cases[] = {{0, 1, 0},  {19, 1, 0}, {29, 1, 0}, {44, 1, 0},  {81, 1, 0}, {13, 0, 1},
                        {90, 0, 1}, {23, 0, 0}, {1, 0, 0},  {255, 0, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsAmbassadorFault(c.type), c.ambassador) << c.type;
    EXPECT_EQ(IsOrphanFault(c.type), c.orphan) << c.type;
    EXPECT_EQ(IsNonFilterableFault(c.type), c.ambassador | c.orphan) << c.type;
  }
}

TEST_F(CallsTest, FaultCheckQueuesOnlyWhenAFaultIsListed) {
  EVTMSG e;
  rtCheckForFaults(&transmitter_, &side_a_, 0, 0, 0);
  // -1 means no local event was queued, since no fault is listed yet.
  EXPECT_EQ(PollLocalEvent(&e), -1);
  rtStartFault(&transmitter_, &side_a_, 23, 0, 0);
  rtCheckForFaults(&transmitter_, &side_a_, 0, 0, 0);
  ASSERT_EQ(PollLocalEvent(&e), 0);
  // Event 1868 is addressed back to the device's own line and address.
  EXPECT_EQ(e.type, 1868);
  EXPECT_EQ(e.dst_line, 1);
  EXPECT_EQ(e.dst_address, kTxIndex);
}

TEST_F(CallsTest, MaintenanceCheckQueuesOnlyWhenTheFaultIsEnabled) {
  EVTMSG e;
  // Without a Settings record, or with the fault not enabled, nothing is queued; only a nonzero
  // MaintenanceFaultEnabled queues 1869.
  rtCheckMaintenanceFaultEnabled(&transmitter_, &side_a_, 0, 0, 0);  // no settings record
  EXPECT_EQ(PollLocalEvent(&e), -1);
  auto* settings = Add<dbrec::Settings>(db_, dbtable::Settings);
  rtCheckMaintenanceFaultEnabled(&transmitter_, &side_a_, 0, 0, 0);
  EXPECT_EQ(PollLocalEvent(&e), -1);
  settings->MaintenanceFaultEnabled = 1;
  rtCheckMaintenanceFaultEnabled(&transmitter_, &side_a_, 0, 0, 0);
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 1869);
}

// ---------------------------------------------------------------- ends told to others

TEST_F(CallsTest, PagingEngineHearsTheEndOnlyOfWhatItWasHanded) {
  rtStartCall(&transmitter_, &side_a_, 0, 0, 0);
  rtStartCall(&transmitter_, &side_a_, 2, 0, 0);
  ASSERT_EQ(LCount(CallList), 2);
  // At returns const, so the cast sets the bit in place; the nurse call (priority 7) is first,
  // ahead of the bath call.
  const_cast<ANNUNEVT*>(At(CallList, 0))->told |= kToldAutoPager;  // the nurse call
  CurrentTime = kNow + 30;
  rtEndCall(&transmitter_, &side_a_, 2, 0, 0);
  // The bath call was never handed to the paging engine, so its end goes nowhere on the page
  // queue.
  EXPECT_TRUE(DrainQueue(kQueuePage).empty());
  rtEndCall(&transmitter_, &side_a_, 0, 0, 0);
  auto sent = DrainQueue(kQueuePage);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_NETEVENT);
  // The paging engine runs on this module, so its copy is addressed to module 79 rather than
  // broadcast.
  EXPECT_EQ(sent[0].header.dst_module, 79);
  EXPECT_EQ(sent[0].header.dst_tag1, 255);
  ASSERT_EQ(sent[0].body.size(), 73u);
  EXPECT_EQ(Word(sent[0].body.data(), 0), 308);
  EXPECT_EQ(Word(sent[0].body.data(), 16), kNow + 30);
  // 0x08 in the first map byte is zone 3: the end keeps the record's map.
  EXPECT_EQ(sent[0].body[41 + 0], 0x08);  // the record's zones, unlike the broadcast end
}

TEST_F(CallsTest, EndNetEventTurnsStartCodesIntoEndCodes) {
  struct Case {
    int code, end;
    bool logged;
  };
  // 391 has no end code: it passes through unchanged and is logged.
  const Case cases[] = {{307, 308, false}, {309, 310, false}, {391, 391, true}};
  for (const Case& c : cases) {
    ANNUNEVT r = {};
    r.net.event.type = c.code;
    r.net.event.time = 5;
    r.net.zones[0] = 0x42;
    NETEVTMSG out;
    DebugCapture log;
    EndNetEvent(&r, &out);
    EXPECT_EQ(out.event.type, c.end);
    // The time word becomes CurrentTime, not the record's 5; the zone map is copied as it was.
    EXPECT_EQ(out.event.time, kNow);
    EXPECT_EQ(out.zones[0], 0x42);
    EXPECT_EQ(log.Contains("EndNetEvent: unexpected event type 391\n"), c.logged) << c.code;
  }
}

TEST_F(CallsTest, KillAnnunEventEndsTheRecordAsItStood) {
  rtStartCall(&transmitter_, &side_a_, 0, 0, 0);
  rtStartFault(&transmitter_, &side_a_, 23, 0, 0);
  rtStartFault(&transmitter_, &side_a_, 13, 0, 0);
  Broadcasts();
  CurrentTime = kNow + 100;
  // The call was the only cell, so nothing follows it.
  EXPECT_EQ(KillAnnunEvent(&CallList, CallList), nullptr);
  LCell* next = KillAnnunEvent(&FaultList, FaultList);  // the orphan fault leads
  // The returned next cell is the new head, where low battery now stands.
  EXPECT_EQ(next, FaultList);
  ASSERT_EQ(LCount(FaultList), 1);
  EXPECT_EQ(TypeAt(FaultList, 0), 23);
  EXPECT_EQ(CallList, nullptr);
  auto sent = Broadcasts();
  ASSERT_EQ(Codes(sent), (std::vector<int>{308, 310}));
  // Broadcast with the record's start time, although CurrentTime has moved on to kNow + 100, and
  // with its zones kept.
  EXPECT_EQ(Word(sent[0].body.data(), 16), kNow);  // the record's own time
  EXPECT_EQ(sent[0].body[41], 0x08);
}

TEST_F(CallsTest, NetEventToOneModuleButNeverToThisOne) {
  NETEVTMSG e = {};
  e.event.type = 307;
  DebugCapture log;
  // Module 79 is this one: the event is refused, logged, and neither queued locally nor sent on
  // the bus.
  NetSendNetEvent(&e, 79);
  EXPECT_TRUE(log.Contains("NetSendNetEvent: ERROR netevent sent to this module!\n"));
  EXPECT_TRUE(DrainQueue(kQueueSme).empty());
  EXPECT_TRUE(Broadcasts().empty());
  NetSendNetEvent(&e, 12);
  auto sent = Broadcasts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_NETEVENT);
  EXPECT_EQ(sent[0].header.dst_module, 12);
  EXPECT_EQ(sent[0].header.dst_queue, kQueueSme);

  // 71 bytes, first set to 7 and the rest 0; the body is sent at that size.
  uint8_t follow[71] = {7};
  NetSendFollowEvent(follow, 12);
  sent = Broadcasts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_FOLLOW_EVENT);
  EXPECT_EQ(sent[0].header.dst_queue, kQueueSme);
  EXPECT_EQ(sent[0].body.size(), 71u);
}

// ---------------------------------------------------------------- record events

TEST_F(CallsTest, RecordEventGoesToTheEventWriter) {
  // A nonzero interface id stands for an identified event writer; without one nothing is sent.
  EWInterfaceId = 300;
  DebugCapture log;
  // The text reaches the action through its integer argument as a pointer.
  rtRecordEvent(&transmitter_, &side_a_, reinterpret_cast<intptr_t>("Low Battery Cleared"), 0, 0);
  EXPECT_TRUE(log.Contains("RecordEvent: 'Low Battery Cleared'"));
  auto sent = DrainQueue(kQueueEvtif);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_RECORD_EVENT);
  EXPECT_EQ(sent[0].header.dst_tag1, 1);
  EXPECT_EQ(sent[0].header.dst_tag2, 44);
  // The 73-byte head is followed by 25 text bytes, 73 to 97; the last is always the terminator.
  ASSERT_EQ(sent[0].body.size(), 98u);
  const uint8_t* b = sent[0].body.data();
  EXPECT_EQ(Word(b, 0), 2222);
  EXPECT_EQ(Word(b, 4), 0);
  EXPECT_EQ(Word(b, 8), 5);
  EXPECT_EQ(Word(b, 16), kNow);
  // A record event carries priority 0 and the transmitter's zones with flag 0.
  EXPECT_EQ(b[29], 0);
  EXPECT_EQ(b[40], 0);
  EXPECT_EQ(TestBit(b + 41, 200, 256), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 73)), "Low Battery Cleared");
  EXPECT_EQ(b[97], 0);
}

// No event writer has identified: nothing is sent, and the log line ends
// before the next one begins.
TEST_F(CallsTest, RecordEventWithoutAnEventWriterSendsNothing) {
  DebugCapture log;
  // Returns 0 although nothing is sent; the log line is still closed by its own newline.
  EXPECT_EQ(SendRecordEvent(&transmitter_, &side_a_, "Low Battery Cleared", 0, 0), 0);
  DebugOut("next\n");
  EXPECT_EQ(log.Text(), "RecordEvent: 'Low Battery Cleared'\nnext\n");
  EXPECT_TRUE(DrainQueue(kQueueEvtif).empty());
}

TEST_F(CallsTest, RecordEventTextLengthLimit) {
  EWInterfaceId = 300;  // an event writer is connected
  const std::string longest(24, 'x');
  const std::string too_long(25, 'y');
  DebugCapture log;
  EXPECT_EQ(SendRecordEvent(&transmitter_, &side_a_, longest.c_str(), 0, 0), 0);
  // 24 characters fill the text field before its terminator; 25 are refused with -1 and a log
  // line.
  EXPECT_EQ(SendRecordEvent(&transmitter_, &side_a_, too_long.c_str(), 0, 0), -1);
  EXPECT_TRUE(log.Contains("RecordEvent: '" + too_long + "' too long!\n"));
  auto sent = DrainQueue(kQueueEvtif);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].body.data() + 73)), longest);
}

TEST_F(CallsTest, RecordEventAtOldTimeOnlyOnATimeUpdate) {
  EWInterfaceId = 300;  // an event writer is connected
  EVTMSG update = {};
  update.type = 305;
  update.data1 = 4242;
  // A time update (305) lends its data1 as the record event's time; any other type is refused.
  CurrentEvent = &update;
  rtRecordEventAtOldTime(&monitor_, &any_side_, reinterpret_cast<intptr_t>("Clock Set"), 0, 0);
  auto sent = DrainQueue(kQueueEvtif);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Word(sent[0].body.data(), 16), 4242);
  EXPECT_EQ(Word(sent[0].body.data(), 8), 3);
  // A monitor's record event carries flag 1 and class 3.
  EXPECT_EQ(sent[0].body[40], 1);  // a monitor belongs to every zone

  update.type = 306;
  DebugCapture log;
  rtRecordEventAtOldTime(&monitor_, &any_side_, reinterpret_cast<intptr_t>("Clock Set"), 0, 0);
  EXPECT_TRUE(log.Contains("RecordEventAtOldTime: unexpected event type, expecting TimeUpdate\n"));
  EXPECT_TRUE(DrainQueue(kQueueEvtif).empty());
  // Cleared before the test ends so no pointer to this stack event outlives it.
  CurrentEvent = nullptr;
}

TEST_F(CallsTest, DiagnosticNumbersFrom0To255) {
  EWInterfaceId = 300;  // an event writer is connected
  DebugCapture log;
  // Only 0 to 255 are accepted; the text is "Diagnostic" and the number.
  rtRecordDiagnostic(&transmitter_, &side_a_, 255, 0, 0);
  rtRecordDiagnostic(&transmitter_, &side_a_, 256, 0, 0);
  rtRecordDiagnostic(&transmitter_, &side_a_, -1, 0, 0);
  // The expected log text is matched byte for byte, the '!' after the newline included.
  EXPECT_TRUE(log.Contains("RecordeDiagnostic: invalid number 256\n!"));
  EXPECT_TRUE(log.Contains("RecordeDiagnostic: invalid number -1\n!"));
  auto sent = DrainQueue(kQueueEvtif);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].body.data() + 73)), "Diagnostic 255");
}

// ---------------------------------------------------------------- timers

TEST_F(CallsTest, CallTimerIsTheForeignDevicesEscalationTime) {
  Machine m{};
  m.definition = &kAnySideMachine;
  // The foreign device's input 0 loads EscTimes[0] = 30 from call map 3; input 1 has no escalation
  // time and gives 0.
  rtCallTimer(&foreign_, &m, 0, 0, 0);
  EXPECT_EQ(m.countdown, 30);
  rtCallTimer(&foreign_, &m, 1, 0, 0);
  EXPECT_EQ(m.countdown, 0);
  // A transmitter sets 0 even over a countdown of 9, so the countdown is overwritten, not kept.
  m.countdown = 9;
  rtCallTimer(&transmitter_, &m, 0, 0, 0);
  EXPECT_EQ(m.countdown, 0);
}

}  // namespace
