// The transmitter table: built at start-up from the Transmitter records,
// the lookup by radio ID with its cache and its index, and the entries and
// request flags following insert, update and delete statements.
#include "state/trans_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "tests/harness/test_support.h"

namespace {

// Zeroes the three summary flags and each entry's request fields, so a step sees only what its own
// statement raised.
void ClearTransmitterFlags() {
  UpdateTransmitterDevices = 0;
  UpdateTransmitterZones = 0;
  UpdateTransmitterLeaving = 0;
  for (TransmitterInfoEntry& e : TransmitterInfo) e.destroy = e.create = e.zone_change = e.leaving = 0;
}

// Installs hook services as the query services, saving the previous ones, and starts from an empty
// table; TearDown restores those services.
class TransDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetQueryServices();
    QueryServices s;
    InstallHookServices(&s);
    SetQueryServices(&s);
    memset(TransmitterInfo, 0, sizeof TransmitterInfo);
    ClearTransmitterFlags();
  }
  void TearDown() override {
    SetQueryServices(&saved_);
    // Leave no entries behind for the next test's lookups.
    DBContext empty;
    ScopedCurrentDB scope(&empty);
    // This wraps the saved services that were just set; setting them again below puts back the
    // saved services without the wrapper.
    SetupTransmitterInfo();
    SetQueryServices(&saved_);
  }

  // Runs one statement through DoQuery on a NUL-terminated copy and returns the reply text.
  std::string Q(const std::string& statement) {
    std::vector<char> buf(statement.begin(), statement.end());
    buf.push_back('\0');
    return DoQuery(&cursor_, buf.data(), 1);
  }
  void MustQ(const std::string& statement) {
    std::string r = Q(statement);
    // Any reply not beginning with "OK:" fails the test and shows the statement with its reply.
    ASSERT_EQ(r.rfind("OK:", 0), 0u) << statement << " -> " << r;
  }

  // A record as a restored image brings it: no hooks run.
  dbrec::Transmitter* AddRecord(int index, uint32_t id, const char* name, int hwtype, int in_use) {
    // Records added this way bypass the notify service, so the entries and the index see them only
    // after SetupTransmitterInfo.
    auto* t = static_cast<dbrec::Transmitter*>(db_.CreateThing(GetTableById(dbtable::Transmitter)));
    EXPECT_NE(t, nullptr);
    t->Index = static_cast<uint16_t>(index);
    t->ID = id;
    // strnlen bounds the copy to the field; a longer name is cut at the field's size.
    memcpy(t->Name, name, strnlen(name, sizeof t->Name));
    t->HWType = static_cast<uint8_t>(hwtype);
    t->InUse = static_cast<uint8_t>(in_use);
    return t;
  }

  QueryServices saved_;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  DBCursor cursor_;
};

TEST_F(TransDbTest, StartUpBuildsAnEntryPerRecord) {
  AddRecord(7, 5001, "PENDANT7", 12, 1);
  AddRecord(8, 5002, "Door", 14, 0);
  // 15044 is the last index that fits; 15045 must be logged and skipped.
  AddRecord(15044, 5003, "LAST", 1, 1);
  AddRecord(15045, 5004, "TOOFAR", 1, 1);
  TransmitterInfo[100].valid = 1;  // stale: the build zeroes the whole table first
  TransmitterInfo[100].id = 5005;

  DebugCapture log;
  SetupTransmitterInfo();
  EXPECT_TRUE(log.Contains("SetupTransmitterInfo: record index 15045 invalid\n")) << log.Text();

  struct Expect {
    int index;
    uint32_t id;
    const char* name;
    int hwtype, create;
  };
  // Each kept record gives a valid entry with its own fields, with create taken from InUse and no
  // other request raised.
  const Expect entries[] = {{7, 5001, "PENDANT7", 12, 1}, {8, 5002, "Door", 14, 0}, {15044, 5003, "LAST", 1, 1}};
  for (const Expect& x : entries) {
    const TransmitterInfoEntry& e = TransmitterInfo[x.index];
    EXPECT_EQ(e.valid, 1) << x.index;
    EXPECT_EQ(e.id, x.id) << x.index;
    EXPECT_STREQ(e.name, x.name) << x.index;
    EXPECT_EQ(e.name[8], '\0') << x.index;  // byte 16 of the entry
    EXPECT_EQ(e.hwtype, x.hwtype) << x.index;
    EXPECT_EQ(e.create, x.create) << x.index;
    EXPECT_EQ(e.destroy + e.zone_change + e.leaving, 0) << x.index;
    EXPECT_EQ(TransmitterIdToIndex(x.id), x.index);
  }
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&TransmitterInfo[7])[16], 0);
  EXPECT_EQ(TransmitterInfo[100].valid, 0);
  // 5004 was skipped as out of range and 5005 was wiped by the zeroing, so neither is found.
  EXPECT_EQ(TransmitterIdToIndex(5004), -1);
  EXPECT_EQ(TransmitterIdToIndex(5005), -1);

  struct Addr {
    uint32_t id;
    int result, hwtype, line, address;
  };
  const Addr addresses[] = {
      {5001, 0, 12, 1, 7},
      {5003, 0, 1, 59, 254},
      {5004, -1, -9, -9, -9},
      {0, -1, -9, -9, -9},
  };
  for (const Addr& a : addresses) {
    int hwtype = -9, line = -9, address = -9;
    EXPECT_EQ(TransmitterIdToDevPortAddr(a.id, &hwtype, &line, &address), a.result) << a.id;
    EXPECT_EQ(hwtype, a.hwtype) << a.id;
    EXPECT_EQ(line, a.line) << a.id;
    EXPECT_EQ(address, a.address) << a.id;
  }
}

TEST_F(TransDbTest, SharedIdGoesToTheLowestIndexAndIdsAreFullWidth) {
  // Index 20 is added after 30 but wins because each ID's list is kept sorted. Deleting 20 through
  // a statement re-indexes and leaves 30 as the answer.
  AddRecord(30, 0x80000001u, "B", 1, 1);
  AddRecord(20, 0x80000001u, "A", 1, 1);
  // 0x00000001 shares the low bytes but is a different key.
  AddRecord(40, 0x00000001u, "C", 1, 1);  // same low bytes, other ID
  SetupTransmitterInfo();
  EXPECT_EQ(TransmitterIdToIndex(0x80000001u), 20);
  EXPECT_EQ(TransmitterIdToIndex(0x00000001u), 40);
  MustQ("delete from transmitter where index = 20");
  EXPECT_EQ(TransmitterIdToIndex(0x80000001u), 30);
}

TEST_F(TransDbTest, RepeatedIdIsAnsweredFromTheCache) {
  AddRecord(3, 777, "X", 1, 1);
  AddRecord(4, 778, "Y", 1, 1);
  SetupTransmitterInfo();
  uint64_t before = TransmitterIndexLookups();
  // The second lookup of 777 is answered from the cache and does not count; 778 misses the cache
  // and counts.
  EXPECT_EQ(TransmitterIdToIndex(777), 3);
  EXPECT_EQ(TransmitterIdToIndex(777), 3);
  EXPECT_EQ(TransmitterIndexLookups() - before, 1u);
  EXPECT_EQ(CachedTransmitterId, 3);
  EXPECT_EQ(TransmitterIdToIndex(778), 4);
  EXPECT_EQ(TransmitterIndexLookups() - before, 2u);

  // The cached entry deleted: the next lookup searches again and finds none.
  MustQ("delete from transmitter where index = 4");
  // Deleting entry 4 ran the notify wrapper, which cleared the cache; the lookup searches again
  // (count 3) and leaves the cache at -1.
  EXPECT_EQ(TransmitterIdToIndex(778), -1);
  EXPECT_EQ(TransmitterIndexLookups() - before, 3u);
  EXPECT_EQ(CachedTransmitterId, -1);
}

// Statements change the records; the entries, the lookup and the flags follow.
TEST_F(TransDbTest, StatementsKeepTheLookupAndTheFlagsCurrent) {
  SetupTransmitterInfo();
  struct Step {
    const char* statement;
    std::vector<std::pair<uint32_t, int>> lookups;  // id -> index
    int devices, zones, leaving;                    // summary flags after the step
    int destroy, create, zone_change, leave;        // entry 7 after the step
  };
  // An in-use insert raises create and the device flag; an ID change raises destroy and create.
  // Zones raise zone_change and leaving raises leaving. A second record with ID 4200 at 8 leaves 7
  // as the answer, and deleting 7 moves the ID to 8.
  const std::vector<Step> steps = {
      {"insert into transmitter index id name hwtype inuse values 7 4100 \"PENDANT\" 12 1",
       {{4100, 7}},
       1,
       0,
       0,
       0,
       1,
       0,
       0},
      {"update transmitter set id = 4200 where index = 7", {{4100, -1}, {4200, 7}}, 1, 0, 0, 1, 1, 0, 0},
      {"update transmitter set zones = [3 9] where index = 7", {{4200, 7}}, 0, 1, 0, 0, 0, 1, 0},
      {"update transmitter set leaving = 1 where index = 7", {{4200, 7}}, 0, 0, 1, 0, 0, 0, 1},
      {"update transmitter set inuse = 0 where index = 7", {{4200, 7}}, 1, 0, 0, 1, 0, 0, 0},
      {"update transmitter set inuse = 1 where index = 7", {{4200, 7}}, 1, 0, 0, 0, 1, 0, 0},
      {"insert into transmitter index id name hwtype inuse values 8 4200 \"SECOND\" 12 0",
       {{4200, 7}},
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      {"delete from transmitter where index = 7", {{4200, 8}}, 1, 0, 0, 1, 0, 0, 0},
      {"delete from transmitter where index = 8", {{4200, -1}}, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Step& s : steps) {
    // Flags are cleared before each statement, so each step checks only what that statement
    // raised.
    ClearTransmitterFlags();
    MustQ(s.statement);
    for (const auto& [id, index] : s.lookups) EXPECT_EQ(TransmitterIdToIndex(id), index) << s.statement << " id " << id;
    EXPECT_EQ(UpdateTransmitterDevices.load(), s.devices) << s.statement;
    EXPECT_EQ(UpdateTransmitterZones.load(), s.zones) << s.statement;
    EXPECT_EQ(UpdateTransmitterLeaving.load(), s.leaving) << s.statement;
    const TransmitterInfoEntry& e = TransmitterInfo[7];
    EXPECT_EQ(e.destroy, s.destroy) << s.statement;
    EXPECT_EQ(e.create, s.create) << s.statement;
    EXPECT_EQ(e.zone_change, s.zone_change) << s.statement;
    EXPECT_EQ(e.leaving, s.leave) << s.statement;
  }
  // The leaving request was taken out of the record when it was raised.
  MustQ("insert into transmitter index id leaving values 9 4300 1");
  // Index 9's record is the only one left after the deletes, so FirstRecord returns it.
  auto* rec = static_cast<dbrec::Transmitter*>(db_.FirstRecord(GetTableById(dbtable::Transmitter)));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Leaving, 0);
  EXPECT_EQ(TransmitterInfo[9].leaving, 1);
  EXPECT_EQ(TransmitterIdToIndex(4300), 9);
}

TEST_F(TransDbTest, OutOfRangeInsertTouchesNoEntry) {
  SetupTransmitterInfo();
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(TransmitterInfo),
                              reinterpret_cast<uint8_t*>(TransmitterInfo) + sizeof TransmitterInfo);
  // The statement succeeds, yet no byte of TransmitterInfo changes and the ID is not found; 15044
  // is accepted.
  MustQ("insert into transmitter index id inuse values 15045 6000 1");
  EXPECT_EQ(memcmp(before.data(), TransmitterInfo, sizeof TransmitterInfo), 0);
  EXPECT_EQ(TransmitterIdToIndex(6000), -1);
  MustQ("insert into transmitter index id inuse values 15044 6001 1");
  EXPECT_EQ(TransmitterIdToIndex(6001), 15044);
}

// Every transmitter index in use: each ID found at its own index, and the
// cost of the build and of a lookup that misses the cache.
TEST_F(TransDbTest, FullTableOfEveryIndex) {
  // The IDs are distinct, three apart and all above 0x01000000, so none equals 42 or 0x7FFFFFFF.
  auto id_of = [](int index) { return 0x01000000u + static_cast<uint32_t>(index) * 3u; };
  // Records are added from the highest index down, so the build has to place each one by its Index
  // field, not by the order the records arrive in. Odd indexes are in use.
  for (int i = kTransmitterCount - 1; i >= 0; --i) AddRecord(i, id_of(i), "T", 3, i % 2);
  auto t0 = std::chrono::steady_clock::now();
  SetupTransmitterInfo();
  auto t1 = std::chrono::steady_clock::now();
  // The lookups' cost is this thread's CPU time: waits for a core on a busy
  // machine are not in it.
  const double cpu_before = testing_support::ThreadCpuSeconds();
  int wrong = 0;
  for (int i = 0; i < kTransmitterCount; ++i) {
    if (TransmitterIdToIndex(id_of(i)) != i) ++wrong;
  }
  const double lookup_s = testing_support::ThreadCpuSeconds() - cpu_before;
  EXPECT_EQ(wrong, 0);
  int created = 0;
  for (const TransmitterInfoEntry& e : TransmitterInfo) created += e.create;
  // Indexes 0-15044 hold 7522 odd ones, which is kTransmitterCount / 2 rounded down.
  EXPECT_EQ(created, kTransmitterCount / 2);
  EXPECT_EQ(TransmitterIdToIndex(0x7FFFFFFFu), -1);
  double setup_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  // CPU seconds spent per lookup, in nanoseconds.
  double lookup_ns = lookup_s * 1e9 / kTransmitterCount;
  RecordProperty("setup_ms", std::to_string(setup_ms));
  RecordProperty("lookup_ns", std::to_string(lookup_ns));
  std::printf("full table: setup %.2f ms, lookup %.0f ns each\n", setup_ms, lookup_ns);
  // A lookup must not walk the table: far below a scan of 15045 entries.
  EXPECT_LT(lookup_ns, 20000.0);

  // A statement changes the last entry's ID, so it answers to 42 and no longer to its old ID.
  MustQ("update transmitter set id = 42 where index = 15044");
  EXPECT_EQ(TransmitterIdToIndex(42), 15044);
  EXPECT_EQ(TransmitterIdToIndex(id_of(15044)), -1);
}

}  // namespace
