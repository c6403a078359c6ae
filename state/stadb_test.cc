// Station, module, zone and settings records: values against a small
// database, the fixed values when records are missing, the caches, the
// autosave arming of the module setters and the module actions.
#include "state/test_records.h"
#include "state/stadb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_save.h"
#include "database/query.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/sm_engine.h"

namespace {

// Discards every queued local event by polling until PollLocalEvent stops returning 0, so events
// queued by one case are not seen by the next.
void DrainLocalEvents() {
  EVTMSG e;
  while (PollLocalEvent(&e) == 0) {
  }
}

// Drains the local queue and returns the event types in the order they were polled. The queue is
// empty afterwards, so each call sees only events queued since the previous one.
std::vector<int> LocalEventCodes() {
  std::vector<int> codes;
  EVTMSG e;
  while (PollLocalEvent(&e) == 0) codes.push_back(e.type);
  return codes;
}

// Zeroes both autosave counters. Armed looks only at RefreshDelay, so a setter counts as arming
// the autosave when it leaves the delay nonzero.
void Disarm() {
  RefreshDelay = 0;
  RefreshLimit = 0;
}
bool Armed() { return RefreshDelay.load() != 0; }

class StaDbTest : public ::testing::Test {
 protected:
  // Cached records are dropped first, so no pointer cached against another test's database is
  // returned here. MyModule is set to 79, so module 79 is this module's own, which the MyModule
  // actions check against.
  void SetUp() override {
    DropStationRecordCaches();
    DrainLocalEvents();
    Disarm();
    MyModule = 79;
  }
  // CurrentEvent is cleared because tests point it at an EVTMSG on their own stack, which is gone
  // once the test returns.
  void TearDown() override {
    DrainLocalEvents();
    Disarm();
    CurrentEvent = nullptr;
  }

  // The small site of these tests.
  void Populate() {
    auto* st = Add<dbrec::Station>(db_, dbtable::Station);
    st->Index = 37;  // port 1, address 5
    st->Exists = 1;
    auto* cm = Add<dbrec::CallMapping>(db_, dbtable::CallMapping);
    cm->MapIndex = 4;
    // Slot 2 is the one the getter case reads back, expecting 17.
    cm->CallTypes[2] = 17;
    auto* hw = Add<dbrec::HardwareDefinition>(db_, dbtable::HardwareDefinition);
    hw->HWID = 12;
    hw->StateMachine = 63;
    auto* sl = Add<dbrec::StaffLocation>(db_, dbtable::StaffLocation);
    sl->Index = 37;
    sl->TotalCallCount = 3;
    auto* m = Add<dbrec::Module>(db_, dbtable::Module);
    m->Modnum = 79;
    m->Exists = 1;
    m->Ready = 1;
    auto* m2 = Add<dbrec::Module>(db_, dbtable::Module);
    m2->Modnum = 12;
    m2->Exists = 2;
    m2->Ready = 0;
    // The getter cases expect DialFormat 7 and MaintenanceFaultEnabled 5 to be read back as 1,
    // while EnablePhoneAcknowledge 2 is read back unchanged.
    auto* s = Add<dbrec::Settings>(db_, dbtable::Settings);
    s->DialFormat = 7;
    s->EnablePhoneAcknowledge = 2;
    // Four bytes with no NUL. The getter case compares exactly these four bytes.
    memcpy(s->PhoneAccessCode, "9876", 4);
    s->MaintenanceFaultEnabled = 5;
    auto* z = Add<dbrec::Zone>(db_, dbtable::Zone);
    z->ZoneID = 9;
    memcpy(z->ZoneName, "North Wing", 10);
  }

  // The device keeps a pointer to def, so def must outlive it. Module, line and address are cut to
  // 8 bits, and the definition has no machines, counters or queues.
  Device MakeDevice(DeviceDef* def, int type, int module, int line, int address) {
    def->name = "TestDevice";
    def->machines = nullptr;
    def->counters = nullptr;
    def->queues = nullptr;
    def->type = static_cast<int16_t>(type);
    Device d{};
    d.definition = def;
    d.module = static_cast<uint8_t>(module);
    d.line = static_cast<uint8_t>(line);
    d.address = static_cast<uint8_t>(address);
    return d;
  }

  DBContext db_;
  // Declared after db_, so db_ is current for the whole test and this scope ends before db_ is
  // destroyed.
  ScopedCurrentDB scope_{&db_};
};

// One getter case: the name printed on failure, the call, and the values expected with the
// populated database and with an empty one.
struct AccessorCase {
  const char* name;
  std::function<int()> read;
  int with_record;
  int without_record;
};

// Every getter of this file: its value on the small site, and its fixed
// value once the records are gone.
TEST_F(StaDbTest, GettersReadTheRecordOrGiveTheirFixedValue) {
  // StationExists(256 + 37) finding station 37 shows that only the low byte of the index is used.
  // The FindCallMapping case yields -7 when the record is missing, so a null result is told apart
  // from a value that was read.
  const std::vector<AccessorCase> cases = {
      {"StationExists", [] { return StationExists(37); }, 1, -1},
      {"StationExists low byte", [] { return StationExists(256 + 37); }, 1, -1},
      {"FindCallMapping", [] { return FindCallMapping(4) != nullptr ? FindCallMapping(4)->CallTypes[2] : -7; }, 17, -7},
      {"DeviceTypeForHardwareType", [] { return DeviceTypeForHardwareType(12); }, 63, 0},
      {"TotalCallCount", [] { return TotalCallCount(37); }, 3, 0},
      {"CheckModuleExists", [] { return CheckModuleExists(12); }, 2, 0},
      {"CheckModuleStatus", [] { return CheckModuleStatus(79); }, 1, 0},
      {"GetCentralModule", [] { return GetCentralModule(); }, 79, 0},
      {"GetDialFormat", [] { return GetDialFormat(); }, 1, 0},
      {"GetEnablePhoneAcknowledge", [] { return GetEnablePhoneAcknowledge(); }, 2, 0},
      {"GetPhoneAccessCode",
       [] { return GetPhoneAccessCode() != nullptr && memcmp(GetPhoneAccessCode(), "9876", 4) == 0 ? 1 : 0; }, 1, 0},
      {"GetMaintenanceFaultEnabled", [] { return GetMaintenanceFaultEnabled(); }, 1, 0},
      {"FindSettings", [] { return FindSettings() != nullptr ? 1 : 0; }, 1, 0},
  };
  Populate();
  // This loop also fills the caches with records of db_, so the second loop checks that switching
  // databases does not hand them out.
  for (const AccessorCase& c : cases) EXPECT_EQ(c.read(), c.with_record) << c.name;
  DBContext empty;
  // Makes the empty database current, in place of db_, until the end of the test.
  ScopedCurrentDB scope(&empty);
  for (const AccessorCase& c : cases) EXPECT_EQ(c.read(), c.without_record) << c.name << " (missing)";
}

TEST_F(StaDbTest, MissingModuleIsLogged) {
  // No Populate here, so neither module 33 nor module 34 has a record. Both getters return 0 and
  // log the number they were given.
  DebugCapture log;
  EXPECT_EQ(CheckModuleExists(33), 0);
  EXPECT_EQ(CheckModuleStatus(34), 0);
  EXPECT_TRUE(log.Contains("CheckModuleExists( 33 ) no record found!\n")) << log.Text();
  EXPECT_TRUE(log.Contains("CheckModuleStatus( 34 ) no record found!\n")) << log.Text();
}

// No Populate here: the only zone is the one made below. ZoneName is expected to copy all 20
// characters and add a NUL at buffer[20], leaving buffer[21] as it was. A missing zone returns -1
// and writes nothing into the buffer.
TEST_F(StaDbTest, ZoneNameCopiesTwentyCharactersAndANul) {
  auto* z = Add<dbrec::Zone>(db_, dbtable::Zone);
  z->ZoneID = 4;
  memcpy(z->ZoneName, "ABCDEFGHIJKLMNOPQRST", 20);  // fills the field: no NUL in the record
  char buffer[32];
  memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(ZoneName(4, buffer), 0);
  EXPECT_STREQ(buffer, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(buffer[21], 'x');
  memset(buffer, 'y', sizeof buffer);
  EXPECT_EQ(ZoneName(5, buffer), -1);
  EXPECT_EQ(buffer[0], 'y');
}

// --- caches -----------------------------------------------------------------------

TEST_F(StaDbTest, CachedRecordsNeverOutliveTheirRecords) {
  Populate();
  const DBTable* stations = GetTableById(dbtable::Station);
  const DBTable* mappings = GetTableById(dbtable::CallMapping);
  const DBTable* locations = GetTableById(dbtable::StaffLocation);
  dbrec::Station* st = FindStationRec(37);
  ASSERT_NE(st, nullptr);
  // A second lookup returns the same pointer, which the later checks rely on to show the cached
  // record.
  EXPECT_EQ(FindStationRec(37), st);
  ASSERT_NE(FindCallMapping(4), nullptr);
  ASSERT_NE(FindStaffLocationRec(37), nullptr);
  // A miss keeps the cached record.
  EXPECT_EQ(FindStationRec(38), nullptr);
  EXPECT_EQ(FindStationRec(37), st);

  // Records removed behind the caches' back (no hooks run).
  db_.DestroyRecord(stations, st);
  db_.DestroyRecord(mappings, FindCallMapping(4));
  db_.DestroyRecord(locations, FindStaffLocationRec(37));
  // DestroyRecord runs no cache hooks, yet every lookup misses afterwards. The test expects the
  // caches to see that their record is gone from the table before handing it out.
  EXPECT_EQ(FindStationRec(37), nullptr);
  EXPECT_EQ(StationExists(37), -1);
  EXPECT_EQ(FindCallMapping(4), nullptr);
  EXPECT_EQ(TotalCallCount(37), 0);

  // A new record with the same key is found, not a stale pointer.
  auto* again = Add<dbrec::Station>(db_, dbtable::Station);
  again->Index = 37;
  again->Exists = 9;
  // Exists 9 tells the new record apart from the destroyed one, which had 1.
  EXPECT_EQ(StationExists(37), 9);

  // Another database does not see this one's cached record.
  DBContext other;
  ScopedCurrentDB scope(&other);
  // Station 37 was cached from db_. The other database has no station records, so the lookup must
  // miss.
  EXPECT_EQ(FindStationRec(37), nullptr);
}

TEST_F(StaDbTest, CachedStationFollowsAKeyRewrittenInPlace) {
  auto* a = Add<dbrec::Station>(db_, dbtable::Station);
  a->Index = 1;
  a->Exists = 1;
  auto* b = Add<dbrec::Station>(db_, dbtable::Station);
  b->Index = 2;
  b->Exists = 2;
  ASSERT_EQ(StationExists(1), 1);
  a->Index = 3;  // the cached record now carries another key
  // NoteRecordChanged reports that the cached record's key moved from 1 to 3. Afterwards the old
  // key misses and the new key finds the same record, with Exists 1.
  db_.NoteRecordChanged(GetTableById(dbtable::Station), a);
  EXPECT_EQ(StationExists(1), -1);
  EXPECT_EQ(StationExists(3), 1);
}

// --- modules ------------------------------------------------------------------------

TEST_F(StaDbTest, OnlySetModuleExistsArmsTheAutosave) {
  // Module 5 has a record and module 6 has none. Arming is expected even when SetModuleExists
  // finds nothing to set.
  auto* m = Add<dbrec::Module>(db_, dbtable::Module);
  m->Modnum = 5;
  struct SetterCase {
    const char* name;
    std::function<void()> run;
    bool arms;
  };
  const std::vector<SetterCase> cases = {
      {"SetModuleExists", [] { SetModuleExists(5, 1); }, true},
      {"SetModuleExists without record", [] { SetModuleExists(6, 1); }, true},
      {"SetModuleStatus", [] { SetModuleStatus(5, 1); }, false},
      {"SetModuleType", [] { SetModuleType(5, 470); }, false},
      {"SetModuleIP", [] { SetModuleIP(5, "10.1.2.3"); }, false},
  };
  // Each setter starts disarmed, so only its own effect is measured. The setters run on module 5
  // in table order, and the checks after the loop read what they left behind.
  for (const SetterCase& c : cases) {
    Disarm();
    c.run();
    EXPECT_EQ(Armed(), c.arms) << c.name;
  }
  // Exists and Ready are both 1 from the calls with argument 1. Type and IP come from the last two
  // setters.
  EXPECT_EQ(m->Exists, 1);
  EXPECT_EQ(m->Ready, 1);
  EXPECT_EQ(m->Type, 470);
  EXPECT_STREQ(m->IP, "10.1.2.3");
}

TEST_F(StaDbTest, SetModuleIPPadsWithNulsAndStopsAtSixteen) {
  auto* m = Add<dbrec::Module>(db_, dbtable::Module);
  m->Modnum = 5;
  memset(m->IP, 'z', sizeof m->IP);
  SetModuleIP(5, "1.2.3.4");
  for (size_t i = 7; i < sizeof m->IP; ++i) EXPECT_EQ(m->IP[i], '\0') << i;
  memset(m->Name, 'n', sizeof m->Name);
  // The 21-character address keeps only its first 16 characters, the size of the field, with no
  // NUL. Name is prefilled with 'n' to show that nothing is written past the field.
  SetModuleIP(5, "123.123.123.123456789");
  EXPECT_EQ(std::string(m->IP, sizeof m->IP), "123.123.123.1234");
  EXPECT_EQ(m->Name[0], 'n');  // the next field is untouched
}

TEST_F(StaDbTest, CentralStartUpActionsMakeTheServerModuleExist) {
  auto* m = Add<dbrec::Module>(db_, dbtable::Module);
  m->Modnum = 79;
  memcpy(m->IP, "stale", 5);
  // The record has neither Exists nor Ready set yet, so the central module is 0 until the actions
  // run.
  EXPECT_EQ(GetCentralModule(), 0);
  DeviceDef def;
  Device central = MakeDevice(&def, 1, 79, 0, 0);
  // rtSetModuleExists and rtSetModuleStatus take their value from the first argument (1).
  // rtSetMyModuleType needs no CurrentEvent and sets Type 470, and rtSetMyModuleIP empties the
  // stale address.
  record_actions::rtSetModuleExists(&central, nullptr, 1, 0, 0);
  record_actions::rtSetMyModuleType(&central, nullptr, 0, 0, 0);
  record_actions::rtSetMyModuleIP(&central, nullptr, 0, 0, 0);
  record_actions::rtSetModuleStatus(&central, nullptr, 1, 0, 0);
  EXPECT_EQ(GetCentralModule(), 79);
  EXPECT_EQ(m->Exists, 1);
  EXPECT_EQ(m->Ready, 1);
  EXPECT_EQ(m->Type, 470);
  EXPECT_EQ(m->IP[0], '\0');
}

TEST_F(StaDbTest, MyModuleActionsRefuseAnotherModule) {
  auto* m = Add<dbrec::Module>(db_, dbtable::Module);
  m->Modnum = 12;
  DeviceDef def;
  // A type 101 device on module 12, while MyModule is 79. Both MyModule actions refuse it and log
  // the module, leaving Type at 0.
  Device amb = MakeDevice(&def, 101, 12, 0, 0);
  DebugCapture log;
  record_actions::rtSetMyModuleType(&amb, nullptr, 0, 0, 0);
  record_actions::rtSetMyModuleIP(&amb, nullptr, 0, 0, 0);
  EXPECT_EQ(m->Type, 0);
  EXPECT_TRUE(log.Contains("rtSetMyModuleType called in the context of module 12!\n")) << log.Text();
  EXPECT_TRUE(log.Contains("rtSetMyModuleIP called in the context of module 12!\n")) << log.Text();
}

TEST_F(StaDbTest, ModuleGoingUpSetsTypeAndDottedAddress) {
  struct Case {
    int32_t type_arg;
    uint32_t address;
    const char* text;
  };
  const Case cases[] = {
      {470, 0x0A000105u, "10.0.1.5"},
      {3, 0xC0A80105u, "192.168.1.5"},  // first byte above 127
      {65535, 0xFFFFFFFFu, "255.255.255.255"},
  };
  auto* m = Add<dbrec::Module>(db_, dbtable::Module);
  m->Modnum = 12;
  DeviceDef def;
  Device amb = MakeDevice(&def, 101, 12, 0, 0);
  for (const Case& c : cases) {
    EVTMSG up{};
    up.type = kModuleUp;
    up.data1 = c.type_arg;
    up.data2 = static_cast<int32_t>(c.address);
    // The actions read the type and the address from CurrentEvent, which must be a kModuleUp
    // event. TearDown clears this pointer to a stack value.
    CurrentEvent = &up;
    DebugCapture log;
    record_actions::rtSetModuleType(&amb, nullptr, 0, 0, 0);
    record_actions::rtSetModuleIP(&amb, nullptr, 0, 0, 0);
    EXPECT_EQ(m->Type, c.type_arg);
    EXPECT_STREQ(m->IP, c.text);
    // The log line repeats the module number and the dotted text just written.
    EXPECT_TRUE(log.Contains(std::string("rtSetModuleIP 12 => '") + c.text + "'\n")) << log.Text();
  }
  // "Redetect" clears both.
  record_actions::rtClearModuleType(&amb, nullptr, 0, 0, 0);
  record_actions::rtClearModuleIP(&amb, nullptr, 0, 0, 0);
  EXPECT_EQ(m->Type, 0);
  EXPECT_EQ(m->IP[0], '\0');
}

TEST_F(StaDbTest, ModuleTypeAndAddressIgnoreOtherEvents) {
  auto* m = Add<dbrec::Module>(db_, dbtable::Module);
  m->Modnum = 12;
  m->Type = 8;
  memcpy(m->IP, "1.1.1.1", 7);
  DeviceDef def;
  Device amb = MakeDevice(&def, 101, 12, 0, 0);
  EVTMSG other{};
  other.type = 333;
  other.data1 = 470;
  other.data2 = 0x0A000105;
  CurrentEvent = &other;
  DebugCapture log;
  record_actions::rtSetModuleType(&amb, nullptr, 0, 0, 0);
  record_actions::rtSetModuleIP(&amb, nullptr, 0, 0, 0);
  EXPECT_EQ(m->Type, 8);
  EXPECT_STREQ(m->IP, "1.1.1.1");
  EXPECT_TRUE(log.Contains("rtSetModuleType called with CurrentEvent other than ModuleGoingUp, unexpected!\n"));
  EXPECT_TRUE(log.Contains("rtSetModuleIP called with CurrentEvent other than ModuleGoingUp, unexpected!\n"));
}

TEST_F(StaDbTest, ActiveModuleMapHoldsReadyModulesBelowEighty) {
  // Pairs of module number and Ready. Modules 1 and 79 are ready and in range, 12 is not ready,
  // and 80 and 85 are ready but outside the 80-bit map.
  const int modules[][2] = {{1, 1}, {79, 1}, {12, 0}, {85, 1}, {80, 1}};
  for (const auto& mr : modules) {
    auto* m = Add<dbrec::Module>(db_, dbtable::Module);
    m->Modnum = static_cast<uint8_t>(mr[0]);
    m->Ready = static_cast<uint8_t>(mr[1]);
  }
  uint8_t map[10];
  // The 10-byte map (80 bits) is prefilled with 0xEE. A count of exactly 2 shows that
  // GetActiveModuleMap clears every bit before setting those of the ready modules.
  memset(map, 0xEE, sizeof map);
  DebugCapture log;
  GetActiveModuleMap(map);
  EXPECT_EQ(CountBits(map, 80), 2);
  EXPECT_EQ(TestBit(map, 1, 80), 1);
  EXPECT_EQ(TestBit(map, 79, 80), 1);
  EXPECT_EQ(TestBit(map, 12, 80), 0);
  // Each module number of 80 or above is logged and skipped.
  EXPECT_TRUE(log.Contains("GetActiveModuleMap modnum 85 out of range\n")) << log.Text();
  EXPECT_TRUE(log.Contains("GetActiveModuleMap modnum 80 out of range\n")) << log.Text();

  DBContext empty;
  ScopedCurrentDB scope(&empty);
  memset(map, 0xEE, sizeof map);
  GetActiveModuleMap(map);
  // With no module records the map comes back all zero, not as it was prefilled.
  EXPECT_EQ(CountBits(map, 80), 0);
}

// --- existence checks -------------------------------------------------------------------

TEST_F(StaDbTest, CheckIfExistedQueuesOnlyForDevicesWhoseRecordExists) {
  // Monitor 3 exists and is supervised, monitor 4 has a record with Exists left at 0, and module
  // 12 exists. The cases find monitors by device address and ambassadors by module.
  auto* mon = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  mon->Index = 3;
  mon->Exists = 1;
  mon->Supervised = 1;
  auto* gone = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  gone->Index = 4;
  auto* mod = Add<dbrec::Module>(db_, dbtable::Module);
  mod->Modnum = 12;
  mod->Exists = 1;
  struct Case {
    const char* name;
    int type, module, line, address;
    bool queues;
  };
  // Types 51, 52 and 56 are checked as monitors, 50 and 115 as stations, and 101 and 103 as
  // ambassadors. Each case expects exactly one kDeviceExisted or no event at all.
  const Case cases[] = {
      {"monitor that exists", 51, 79, 0, 3, true},
      {"monitor marked absent", 56, 79, 0, 4, false},
      {"monitor without record", 52, 79, 0, 9, false},
      {"station with empty table", 50, 3, 1, 5, false},
      {"station type 115 with empty table", 115, 3, 1, 5, false},
      {"ambassador of existing module", 101, 12, 0, 0, true},
      {"ambassador of unknown module", 103, 13, 0, 0, false},
  };
  for (const Case& c : cases) {
    DeviceDef def;
    Device d = MakeDevice(&def, c.type, c.module, c.line, c.address);
    record_actions::rtCheckIfExisted(&d, nullptr, 0, 0, 0);
    std::vector<int> codes = LocalEventCodes();
    EXPECT_EQ(codes, c.queues ? std::vector<int>{kDeviceExisted} : std::vector<int>{}) << c.name;
  }
  // A station whose record exists (only an image can bring one).
  auto* st = Add<dbrec::Station>(db_, dbtable::Station);
  st->Index = 37;
  st->Exists = 1;
  DeviceDef def;
  Device station = MakeDevice(&def, 60, 3, 1, 5);
  record_actions::rtCheckIfExisted(&station, nullptr, 0, 0, 0);
  EXPECT_EQ(LocalEventCodes(), std::vector<int>{kDeviceExisted});

  DebugCapture log;
  // Type 77 is none of the handled types. Both checks log it and queue nothing.
  Device odd = MakeDevice(&def, 77, 79, 0, 0);
  record_actions::rtCheckIfExisted(&odd, nullptr, 0, 0, 0);
  record_actions::rtCheckIfSupervised(&odd, nullptr, 0, 0, 0);
  EXPECT_TRUE(LocalEventCodes().empty());
  EXPECT_TRUE(log.Contains("CheckIfExisted called from invalid device type 77\n")) << log.Text();
  EXPECT_TRUE(log.Contains("CheckIfSupervised called from invalid device type 77\n")) << log.Text();

  // Monitor 3 has Supervised 1 and queues kDeviceSupervised. Monitor 4 never had it set and queues
  // nothing.
  Device supervised = MakeDevice(&def, 51, 79, 0, 3);
  record_actions::rtCheckIfSupervised(&supervised, nullptr, 0, 0, 0);
  EXPECT_EQ(LocalEventCodes(), std::vector<int>{kDeviceSupervised});
  Device unsupervised = MakeDevice(&def, 51, 79, 0, 4);
  record_actions::rtCheckIfSupervised(&unsupervised, nullptr, 0, 0, 0);
  EXPECT_TRUE(LocalEventCodes().empty());
}

TEST_F(StaDbTest, MachineTablesReachTheseActionsThroughTheRegistry) {
  const char* const names[] = {"rtSetModuleExists", "rtSetModuleStatus",   "rtSetMyModuleType", "rtSetModuleType",
                               "rtClearModuleType", "rtSetMyModuleIP",     "rtSetModuleIP",     "rtClearModuleIP",
                               "rtCheckIfExisted",  "rtCheckIfSupervised", "rtSetMonitorExists"};
  for (const char* name : names) {
    // Each name must be registered so that state machine tables can name the action.
    const ActionInfo* info = FindAction(name);
    ASSERT_NE(info, nullptr) << name;
  }
  auto* m = Add<dbrec::Module>(db_, dbtable::Module);
  m->Modnum = 12;
  DeviceDef def;
  Device amb = MakeDevice(&def, 101, 12, 0, 0);
  // Calling through the registry passes the first argument as the value to store: 1 into Ready and
  // 3 into Exists.
  FindAction("rtSetModuleStatus")->function(&amb, nullptr, 1, 0, 0);
  FindAction("rtSetModuleExists")->function(&amb, nullptr, 3, 0, 0);
  EXPECT_EQ(m->Ready, 1);
  EXPECT_EQ(m->Exists, 3);
  auto* mon = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  mon->Index = 6;
  Device monitor = MakeDevice(&def, 51, 79, 0, 6);
  // rtSetMonitorExists finds the monitor by the device address, 6.
  FindAction("rtSetMonitorExists")->function(&monitor, nullptr, 1, 0, 0);
  EXPECT_EQ(mon->Exists, 1);
}

// --- zone names --------------------------------------------------------------------------

TEST_F(StaDbTest, ZoneNameLookupByKeypadOrExactly) {
  // Each name fills only the first four bytes of ZoneName. On a phone keypad, CALL and BALL both
  // dial 2255, and WARD dials 9273.
  const std::pair<int, const char*> zones[] = {{7, "CALL"}, {3, "BALL"}, {5, "WARD"}};
  for (const auto& z : zones) {
    auto* rec = Add<dbrec::Zone>(db_, dbtable::Zone);
    rec->ZoneID = static_cast<uint8_t>(z.first);
    memcpy(rec->ZoneName, z.second, strlen(z.second));
  }
  struct Case {
    const char* text;
    int exact;
    int code;
    int zone;
    const char* log;
  };
  // Keypad text 2255 matches two zones and is reported as multiple, with zone 7 in data1. A letter
  // in the text, as in B255, matches only that letter, so only BALL is found. Exact matching is
  // case-sensitive, and 225 finds no name.
  const Case cases[] = {
      {"2255", 0, kNameLookupMultipleFound, 7, "ZoneNameLookup( \"2255\" ) MultipleFound\n"},
      {"CALL", 1, kNameLookupZoneFound, 7, "ZoneNameLookup( \"CALL\" ) ZoneFound 7\n"},
      {"call", 1, kNameLookupNothingFound, 0, "ZoneNameLookup( \"call\" ) NothingFound\n"},
      {"B255", 0, kNameLookupZoneFound, 3, "ZoneNameLookup( \"B255\" ) ZoneFound 3\n"},
      {"9273", 0, kNameLookupZoneFound, 5, "ZoneNameLookup( \"9273\" ) ZoneFound 5\n"},
      {"225", 0, kNameLookupNothingFound, 0, "ZoneNameLookup( \"225\" ) NothingFound\n"},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    EVTMSG e = ZoneNameLookup(c.text, c.exact);
    EXPECT_EQ(e.type, c.code) << c.text;
    EXPECT_EQ(e.data1, c.zone) << c.text;
    // Only type and data1 may be set. Every other byte of the returned event must be zero.
    EVTMSG rest = e;
    rest.type = 0;
    rest.data1 = 0;
    EVTMSG zero{};
    EXPECT_EQ(memcmp(&rest, &zero, sizeof rest), 0) << c.text;
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
  DBContext empty;
  ScopedCurrentDB scope(&empty);
  // With no zone records the lookup finds nothing.
  EXPECT_EQ(ZoneNameLookup("2255", 0).type, kNameLookupNothingFound);
}

}  // namespace
