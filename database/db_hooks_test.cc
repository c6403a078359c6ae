/*
 * Tests the hook layer through DoQuery against a fresh DBContext. They cover the binding of each
 * table's hook ids, which flag each statement raises, the deferred clean-up after staff and
 * staff-group deletes, station call-map validation, hook value collection, and the requests the
 * Transmitter hooks leave in TransmitterInfo. HookTest installs the hook and lock services for
 * every test and clears the flags and the transmitter table. Afterwards it runs any still-queued
 * triggered queries and restores the saved services.
 */
#include "database/db_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_locks.h"
#include "database/query.h"
#include "platform/debug_out.h"

namespace {

// UpdateAssignments starts at 1, so clearing it too lets each test see only the flags its own
// statements raised.
void ClearFlags() {
  UpdateAnnun = 0;
  UpdateAssignments = 0;
  UpdateTransmitterDevices = 0;
  UpdateTransmitterZones = 0;
  UpdateTransmitterLeaving = 0;
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services in force before the test are saved so that TearDown can put them back.
    saved_ = GetQueryServices();
    QueryServices s;
    InstallHookServices(&s);
    InstallLockServices(&s);
    SetQueryServices(&s);
    ClearFlags();
    // TransmitterInfo is global and keeps its contents between tests, so it is reset here.
    memset(TransmitterInfo, 0, sizeof TransmitterInfo);
  }
  void TearDown() override {
    // Queued statements run while this test's database is still the current one.
    RunTriggeredQueries();
    SetQueryServices(&saved_);
  }

  std::string Q(const std::string& statement) {
    // A mutable, NUL-terminated copy is made because DoQuery takes a char pointer.
    std::vector<char> buf(statement.begin(), statement.end());
    buf.push_back('\0');
    return DoQuery(&cursor_, buf.data(), 1);
  }
  void MustQ(const std::string& statement) {
    std::string r = Q(statement);
    // Success means the answer starts with "OK:". The ASSERT ends only this helper, not the
    // calling test.
    ASSERT_EQ(r.rfind("OK:", 0), 0u) << statement << " -> " << r;
  }

  // Stations come only from the image; tests make them directly.
  void AddStation(int index, const char* name, int exists = 1, int module = 3, int port = 4, int address = 5) {
    auto* s = static_cast<dbrec::Station*>(db_.CreateThing(GetTableByName("Station")));
    ASSERT_NE(s, nullptr);
    s->Index = static_cast<uint8_t>(index);
    s->Module = static_cast<uint8_t>(module);
    s->Port = static_cast<uint8_t>(port);
    s->Address = static_cast<uint8_t>(address);
    s->Exists = static_cast<uint8_t>(exists);
    // A name longer than ArchName is cut to the field size.
    memcpy(s->ArchName, name, strnlen(name, sizeof s->ArchName));
  }

  QueryServices saved_;
  // Db_ is declared before scope_, so it exists before scope_ makes it current and outlives it on
  // destruction.
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  DBCursor cursor_;
};

// The ids must equal their array positions because HookEntry indexes by id. Each table listed must
// name hooks whose entries hold a function of the right kind. The post hook is checked without a
// None test because every listed table has one.
TEST(HookTable, EveryHookIdIsBoundToAFunctionOfItsKind) {
  for (int i = 0; i < kDBHookCount; ++i) EXPECT_EQ(static_cast<int>(kDBHooks[i].id), i);
  struct Case {
    const char* table;
    DBHook validate, pre, post;
  } cases[] = {
      {"Station", DBHook::StationPreValidate, DBHook::None, DBHook::StationPostNotify},
      {"Zone", DBHook::None, DBHook::None, DBHook::ZonePostNotify},
      {"Transmitter", DBHook::None, DBHook::TransmitterPreNotify, DBHook::TransmitterPostNotify},
      {"Staff", DBHook::None, DBHook::StaffPreNotify, DBHook::NotifyUpdateAssignments},
      {"StaffGroup", DBHook::None, DBHook::StaffGroupPreNotify, DBHook::NotifyUpdateAssignments},
      {"DeviceAssignment", DBHook::None, DBHook::None, DBHook::NotifyUpdateAssignments},
      {"Assignment", DBHook::None, DBHook::None, DBHook::NotifyUpdateAssignments},
      {"Monitor", DBHook::None, DBHook::None, DBHook::NotifyUpdateAnnunciation},
  };
  for (const Case& c : cases) {
    const DBTable* t = GetTableByName(c.table);
    ASSERT_NE(t, nullptr) << c.table;
    EXPECT_EQ(t->validate_hook, c.validate) << c.table;
    EXPECT_EQ(t->pre_hook, c.pre) << c.table;
    EXPECT_EQ(t->post_hook, c.post) << c.table;
    if (c.validate != DBHook::None) {
      EXPECT_NE(kDBHooks[static_cast<int>(c.validate)].validate, nullptr);
    }
    if (c.pre != DBHook::None) {
      EXPECT_NE(kDBHooks[static_cast<int>(c.pre)].notify, nullptr);
    }
    EXPECT_NE(kDBHooks[static_cast<int>(c.post)].notify, nullptr) << c.table;
  }
}

TEST_F(HookTest, StatementsRaiseTheFlagOfTheirTable) {
  // These rows give the update and delete cases below something to match.
  MustQ("insert into zone zoneid zonename values 3 \"North\"");
  MustQ("insert into monitor index name values 1 \"Desk\"");
  MustQ("insert into staff index name values 1 \"Ann\"");
  MustQ("insert into staffgroup index name values 1 \"Day\"");
  MustQ("insert into assignment index stafftype staffindex level values 1 0 1 2");
  MustQ("insert into deviceassignment deviceindex ownerindex devicetype ownertype values 1 2 4 0");
  struct Case {
    const char* statement;
    std::atomic<int32_t>* flag;  // nullptr: no flag
  } cases[] = {
      {"insert into zone zoneid zonename values 4 \"South\"", &UpdateAnnun},
      {"update zone set zonename = \"East\" where zoneid = 3", &UpdateAnnun},
      {"delete from zone where zoneid = 4", &UpdateAnnun},
      {"update monitor set name = \"Hall\"", &UpdateAnnun},
      {"insert into staff index name values 2 \"Bob\"", &UpdateAssignments},
      {"update staff set name = \"Ben\" where index = 2", &UpdateAssignments},
      {"update staffgroup set name = \"Night\"", &UpdateAssignments},
      {"update assignment set level = 3", &UpdateAssignments},
      {"insert into deviceassignment deviceindex ownerindex devicetype ownertype values 2 2 4 0", &UpdateAssignments},
      {"delete from deviceassignment where deviceindex = 2", &UpdateAssignments},
      // Without hooks nothing is announced.
      {"quietly update zone set zonename = \"West\"", nullptr},
      {"quietly update staff set name = \"Bo\"", nullptr},
      // A table without hooks.
      {"insert into patient index name values 1 \"Pat\"", nullptr},
      // A select changes nothing.
      {"select name from staff", nullptr},
  };
  std::atomic<int32_t>* all[] = {&UpdateAnnun, &UpdateAssignments, &UpdateTransmitterDevices, &UpdateTransmitterZones,
                                 &UpdateTransmitterLeaving};
  // Each case starts from cleared flags and must raise exactly its own flag and leave all four
  // others at 0. Any answer not starting with ERROR passes.
  for (const Case& c : cases) {
    ClearFlags();
    std::string r = Q(c.statement);
    EXPECT_TRUE(r.rfind("ERROR", 0) != 0) << c.statement << " -> " << r;
    for (std::atomic<int32_t>* f : all) EXPECT_EQ(f->load(), f == c.flag ? 1 : 0) << c.statement;
  }
}

// The hook is called directly, because zone 256 is one past the range it accepts.
TEST_F(HookTest, ZoneHookIgnoresAZoneOutOfRange) {
  DebugCapture log;
  DBHookValue values[4] = {{256, nullptr, 0}, {}, {}, {}};
  ZonePostNotify(GetTableByName("Zone"), kQueryUpdate, values);
  EXPECT_EQ(UpdateAnnun.load(), 0);
  EXPECT_TRUE(log.Contains("ZonePostNotify: zone 256 out of range!\n"));
}

// Staff 7 is in both groups, staff 8 only in group 1. Assignment 3 is a group assignment whose
// index happens to be 7.
TEST_F(HookTest, DeletingStaffLeavesGroupsAndAssignmentsAfterTheDeleteAnswered) {
  MustQ("insert into staff index name values 7 \"Ann\"");
  MustQ("insert into staff index name values 8 \"Bob\"");
  MustQ("insert into staffgroup index name staff values 1 \"Day\" [7 8]");
  MustQ("insert into staffgroup index name staff values 2 \"Night\" [7]");
  MustQ("insert into assignment index stafftype staffindex level values 1 0 7 1");
  MustQ("insert into assignment index stafftype staffindex level values 2 0 8 1");
  MustQ("insert into assignment index stafftype staffindex level values 3 1 7 1");  // group 7, not staff 7
  ClearFlags();
  DebugCapture log;
  EXPECT_EQ(Q("delete from staff where index = 7"), "OK: 1 row(s) deleted");
  EXPECT_TRUE(log.Contains("StaffPreNotify: deleting links to staff 7 (Ann)\n"));
  EXPECT_EQ(UpdateAssignments.load(), 1);
  // Queued, not run yet: the groups are untouched until the statement is over.
  EXPECT_EQ(PendingTriggeredQueries(), 2);
  EXPECT_EQ(Q("quickselect staff from staffgroup"),
            "[#8001000000000000000000000000000000000000000000000000000000000000] "
            "[#8000000000000000000000000000000000000000000000000000000000000000] ");
  // Both groups held staff 7, so the queued clear updates 2 rows. Afterwards only staff 8's bit is
  // left in group 1, and group 2 is empty.
  RunTriggeredQueries();
  EXPECT_TRUE(log.Contains("Triggered Query \"update staffgroup clrbit( staff , 7 )\"\n"));
  EXPECT_TRUE(log.Contains("Triggered Result \"OK: 2 row(s) updated\"\n"));
  EXPECT_TRUE(log.Contains("Triggered Query \"delete from assignment where stafftype = 0 and staffindex = 7\"\n"));
  EXPECT_EQ(Q("quickselect staff from staffgroup"),
            "[#0001000000000000000000000000000000000000000000000000000000000000] "
            "[#0000000000000000000000000000000000000000000000000000000000000000] ");
  // Only assignment 1, the staff assignment of 7, is gone.
  EXPECT_EQ(Q("quickselect index from assignment"), "2 3 ");
}

// A quiet delete queues nothing, so assignment 1 survives. The later group delete removes only
// assignment 2, the stafftype 1 assignment of group 1, and keeps assignment 3, which belongs to
// group 2.
TEST_F(HookTest, QuietDeleteAndGroupDelete) {
  MustQ("insert into staff index name values 7 \"Ann\"");
  MustQ("insert into staffgroup index name staff values 1 \"Day\" [7]");
  MustQ("insert into assignment index stafftype staffindex level values 1 0 7 1");
  MustQ("insert into assignment index stafftype staffindex level values 2 1 1 1");
  MustQ("insert into assignment index stafftype staffindex level values 3 1 2 1");
  EXPECT_EQ(Q("quietly delete from staff where index = 7"), "OK: 1 row(s) deleted");
  EXPECT_EQ(PendingTriggeredQueries(), 0);
  EXPECT_EQ(Q("quickselect index from assignment"), "1 2 3 ");

  DebugCapture log;
  EXPECT_EQ(Q("delete from staffgroup where index = 1"), "OK: 1 row(s) deleted");
  EXPECT_TRUE(log.Contains("StaffGroupPreNotify: deleting links to staff group 1 (Day)\n"));
  RunTriggeredQueries();
  EXPECT_EQ(Q("quickselect index from assignment"), "1 3 ");
}

TEST_F(HookTest, StationCallMapCannotChangeWhileTheStationHasCalls) {
  AddStation(5, "Room5");
  AddStation(6, "Room6");
  // Station 5 has two calls, so its call map is locked. Station 6 has none.
  MustQ("insert into stafflocation index totalcallcount values 5 2");
  MustQ("insert into stafflocation index totalcallcount values 6 0");
  struct Case {
    const char* statement;
    const char* answer;
  } cases[] = {
      {"update station set callmapindex = 3 where index = 5", "ERROR: table prevalidate failed"},
      {"update station set archname = \"Suite\" callmapindex = 3 where index = 5", "ERROR: table prevalidate failed"},
      // Validation runs with hooks off too.
      {"quietly update station set callmapindex = 3 where index = 5", "ERROR: table prevalidate failed"},
      {"update station set archname = \"Suite\" where index = 5", "OK: 1 row(s) updated"},
      {"update station set callmapindex = 3 where index = 6", "OK: 1 row(s) updated"},
  };
  for (const Case& c : cases) EXPECT_EQ(Q(c.statement), c.answer) << c.statement;
  // Station 5 keeps call map 0 but takes the new name from the accepted rename. Station 6 takes
  // call map 3.
  EXPECT_EQ(Q("quickselect callmapindex archname from station"), "0 \"Suite\" 3 \"Room6\" ");
}

// A table whose hook field has a type no hook takes.
TEST_F(HookTest, AHookFieldOfUnknownTypeRefusesValidationAndSkipsNotification) {
  // Type 9 is one CollectHookValues does not handle. The second entry ends the field list.
  static const DBField fields[] = {{"Odd", 9, 1, 0, nullptr, nullptr, 0}, {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
  DBTable table = {};
  table.name = "Oddity";
  table.record_size = 4;
  table.field_count = 1;
  table.fields = fields;
  // The Station validate hook and the Zone post hook are borrowed. Collection fails before either
  // runs, so validation returns -1 without calling StationPreValidate and UpdateAnnun stays 0.
  table.validate_hook = DBHook::StationPreValidate;
  table.post_hook = DBHook::ZonePostNotify;
  table.hook_fields[0] = &fields[0];
  uint8_t record[4] = {1, 2, 3, 4};
  DebugCapture log;
  EXPECT_EQ(ValidateChange(kQueryUpdate, &table, record, nullptr, 0), -1);
  EXPECT_TRUE(log.Contains("ValidateChange: unhandled field type 9 for table Oddity\n"));
  NotifyClients(false, kQueryUpdate, &table, record);
  EXPECT_TRUE(log.Contains("NotifyClients: unhandled field type 9 for table Oddity\n"));
  EXPECT_EQ(UpdateAnnun.load(), 0);
}

TEST_F(HookTest, HookValuesByFieldType) {
  MustQ("insert into staff index name values 9 \"Carla\"");
  const DBTable* t = GetTableByName("Staff");
  void* rec = db_.FirstRecord(t);
  DBHookValue v[4];
  int type = 0, deftype = 0;
  // For Staff, hook field 0 is the numeric index, field 1 the 24-byte name as a reference, and
  // field 2 is absent and reads as zeros.
  ASSERT_EQ(CollectHookValues(t, rec, v, &type, &deftype), 0);
  EXPECT_EQ(v[0].number, 9u);
  EXPECT_EQ(v[0].ref, nullptr);
  ASSERT_NE(v[1].ref, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(v[1].ref)), "Carla");
  EXPECT_EQ(v[1].size, 24);
  EXPECT_EQ(v[2].number, 0u);
  EXPECT_EQ(v[2].ref, nullptr);
  MustQ("insert into transmitter index values 700");
  const DBTable* tt = GetTableByName("Transmitter");
  // Transmitter hook field 0 is 16 bits wide, so 700 survives, which a single byte could not hold.
  ASSERT_EQ(CollectHookValues(tt, db_.FirstRecord(tt), v, &type, &deftype), 0);
  EXPECT_EQ(v[0].number, 700u);  // u16
}

class TransmitterHookTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    // Hardware type 10 is not mobile and 11 is mobile. Type 12, used later, has no definition.
    MustQ("insert into hardwaredefinition hwid mobile values 10 0");
    MustQ("insert into hardwaredefinition hwid mobile values 11 1");
  }
  void AddTransmitter(int index, int hwtype, int in_use) {
    char s[256];
    // Each transmitter gets id 5000 + index, name "Tx<index>", timeout 30, location 100 and call
    // filter 1, so a case can change any of these from a known value.
    snprintf(
        s, sizeof s,
        "insert into transmitter index id name hwtype inuse timeout location callfilter values %d %d \"Tx%d\" %d %d 30 "
        "100 1",
        index, 5000 + index, index, hwtype, in_use);
    MustQ(s);
  }
  const TransmitterInfoEntry& Entry(int index) { return TransmitterInfo[index]; }
  // Only the requests are cleared; valid, id, name and hwtype keep what the insert set.
  void ClearRequests() {
    for (TransmitterInfoEntry& e : TransmitterInfo) e.destroy = e.create = e.zone_change = e.leaving = 0;
    ClearFlags();
  }
};

// An in-use insert asks for a start, while one not in use is valid but asks for nothing. Deleting
// the in-use transmitter asks for a stop. Deleting the unused one asks for nothing, so
// UpdateTransmitterDevices stays 0.
TEST_F(TransmitterHookTest, InsertFillsTheEntryAndStartsTransmittersInUse) {
  DebugCapture log;
  AddTransmitter(5, 10, 1);
  AddTransmitter(6, 10, 0);
  const TransmitterInfoEntry& e = Entry(5);
  EXPECT_EQ(e.valid, 1);
  EXPECT_EQ(e.id, 5005u);
  EXPECT_STREQ(e.name, "Tx5");
  EXPECT_EQ(e.hwtype, 10);
  EXPECT_EQ(e.create, 1);
  EXPECT_EQ(e.destroy, 0);
  EXPECT_TRUE(log.Contains("TransmitterPostNotify: start statemachines for 5!\n"));
  EXPECT_EQ(Entry(6).valid, 1);
  EXPECT_EQ(Entry(6).create, 0);
  EXPECT_EQ(UpdateTransmitterDevices.load(), 1);

  ClearRequests();
  EXPECT_EQ(Q("delete from transmitter where index = 5"), "OK: 1 row(s) deleted");
  EXPECT_EQ(Entry(5).valid, 0);
  EXPECT_EQ(Entry(5).destroy, 1);
  EXPECT_TRUE(log.Contains("TransmitterPostNotify: stop existing statemachines for 5!\n"));
  EXPECT_EQ(UpdateTransmitterDevices.load(), 1);
  ClearRequests();
  EXPECT_EQ(Q("delete from transmitter where index = 6"), "OK: 1 row(s) deleted");
  EXPECT_EQ(Entry(6).valid, 0);
  EXPECT_EQ(Entry(6).destroy, 0);
  EXPECT_EQ(UpdateTransmitterDevices.load(), 0);
}

TEST_F(TransmitterHookTest, UpdatesRequestRestartZoneChangeStopOrStart) {
  struct Case {
    int hwtype;
    int in_use;
    const char* set;
    int destroy, create, zone;
    const char* log;
  } cases[] = {
      {10, 1, "name = \"Other\"", 1, 1, 0, "restart statemachines"},
      {10, 1, "id = 77", 1, 1, 0, "restart statemachines"},
      {10, 1, "timeout = 45", 1, 1, 0, "restart statemachines"},
      {10, 1, "batterylow = 1", 1, 1, 0, "restart statemachines"},
      {10, 1, "ignoretamper = 1", 1, 1, 0, "restart statemachines"},
      {10, 1, "callmapindex = 4", 1, 1, 0, "restart statemachines"},
      {10, 1, "hwtype = 11", 1, 1, 0, "restart statemachines"},
      {10, 1, "inuse = 2", 1, 1, 0, "restart statemachines"},
      {10, 1, "zones = [3]", 0, 0, 1, "zone change"},
      {10, 1, "callfilter = 2", 0, 0, 1, "zone change"},
      {10, 1, "location = 101", 0, 0, 1, "zone change"},  // not mobile
      {11, 1, "location = 101", 0, 0, 0, nullptr},        // mobile
      {12, 1, "location = 101", 0, 0, 0, nullptr},        // no definition: mobile
      {10, 1, "interval = 9", 0, 0, 0, nullptr},
      {10, 1, "inuse = 0", 1, 0, 0, "stop existing statemachines"},
      {10, 0, "inuse = 1", 0, 1, 0, "start statemachines"},
      {10, 0, "name = \"Other\"", 0, 0, 0, nullptr},
  };
  // Each case gets its own transmitter, index 101 onward, so requests from one case cannot show up
  // in another.
  int index = 100;
  for (const Case& c : cases) {
    ++index;
    AddTransmitter(index, c.hwtype, c.in_use);
    ClearRequests();
    DebugCapture log;
    std::string statement = "update transmitter set " + std::string(c.set) + " where index = " + std::to_string(index);
    ASSERT_EQ(Q(statement), "OK: 1 row(s) updated") << statement;
    const TransmitterInfoEntry& e = Entry(index);
    EXPECT_EQ(e.destroy, c.destroy) << statement;
    EXPECT_EQ(e.create, c.create) << statement;
    EXPECT_EQ(e.zone_change, c.zone) << statement;
    EXPECT_EQ(UpdateTransmitterDevices.load(), c.destroy || c.create ? 1 : 0) << statement;
    EXPECT_EQ(UpdateTransmitterZones.load(), c.zone) << statement;
    if (c.log != nullptr) {
      EXPECT_TRUE(
          log.Contains(std::string("TransmitterPostNotify: ") + c.log + " for " + std::to_string(index) + "!\n"))
          << statement << "\n"
          << log.Text();
    } else {
      // A case that asks for nothing must leave no hook log line at all.
      EXPECT_FALSE(log.Contains("TransmitterPostNotify:")) << statement << "\n" << log.Text();
    }
  }
  // Case 2 (index 102) changed only the id, so its name stays "Tx102"; case 1 (index 101) changed
  // the name.
  EXPECT_STREQ(Entry(102).name, "Tx102");
  EXPECT_EQ(Entry(102).id, 77u);
  EXPECT_STREQ(Entry(101).name, "Other");
}

// The hook copies Leaving into the entry and clears it in the record. The following RSSI update
// finds Leaving 0, but the entry's request stays because the hook never lowers it.
TEST_F(TransmitterHookTest, LeavingIsTakenOverFromTheRecord) {
  AddTransmitter(9, 10, 1);
  ClearRequests();
  EXPECT_EQ(Q("update transmitter set leaving = 1 where index = 9"), "OK: 1 row(s) updated");
  EXPECT_EQ(UpdateTransmitterLeaving.load(), 1);
  EXPECT_EQ(Entry(9).leaving, 1);
  EXPECT_EQ(Q("select leaving from transmitter where index = 9"), "0 ");
  // A further change before the main loop's pass keeps the request.
  EXPECT_EQ(Q("update transmitter set rssi = 4 where index = 9"), "OK: 1 row(s) updated");
  EXPECT_EQ(Entry(9).leaving, 1);
  // Inserted leaving.
  ClearRequests();
  MustQ("insert into transmitter index leaving values 10 1");
  EXPECT_EQ(Entry(10).leaving, 1);
  EXPECT_EQ(UpdateTransmitterLeaving.load(), 1);
  EXPECT_EQ(Q("select leaving from transmitter where index = 10"), "0 ");
}

TEST_F(TransmitterHookTest, IndexBeyondTheTableTouchesNoEntry) {
  // The whole table is snapshotted to prove that the out-of-range insert writes no byte of it.
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(TransmitterInfo),
                              reinterpret_cast<uint8_t*>(TransmitterInfo) + sizeof TransmitterInfo);
  DebugCapture log;
  MustQ("insert into transmitter index id name inuse leaving values 15045 42 \"Far\" 1 1");
  // The old value reads 0 because an insert zeroes the old copy. Although the row is in use and
  // leaving, no flag is raised.
  EXPECT_TRUE(log.Contains("TransmitterPostNotify: ERROR transmitter index out of range old 0 new 15045\n"))
      << log.Text();
  EXPECT_EQ(memcmp(before.data(), TransmitterInfo, sizeof TransmitterInfo), 0);
  EXPECT_EQ(UpdateTransmitterDevices.load(), 0);
  EXPECT_EQ(UpdateTransmitterLeaving.load(), 0);
  // The highest index that fits is taken.
  MustQ("insert into transmitter index id inuse values 15044 43 1");
  EXPECT_EQ(Entry(15044).valid, 1);
  EXPECT_EQ(Entry(15044).id, 43u);
}

}  // namespace
