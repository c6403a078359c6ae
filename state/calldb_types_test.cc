// Call types, fault types and access rights: every attribute and its fixed
// value for a type without record, the call-type cache, the tone-silence
// maps, fault filters, and the access tests over a table of users.
#include "state/test_records.h"
#include "state/calldb_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "state/trans_db.h"

namespace {

// Each test gets a fresh DBContext made current through scope_, and SetUp drops the call-type
// cache so that no test starts with a record found by an earlier one.
class CallDbTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { DropCallTypeCache(); }

  // Adds a record holding only its type number; the cast keeps the low byte, so a type of 276
  // would be stored as 20.
  dbrec::CallType* AddCallType(int type) {
    auto* c = Add<dbrec::CallType>(db_, dbtable::CallType);
    c->CallType = static_cast<uint8_t>(type);
    return c;
  }
  dbrec::FaultType* AddFaultType(int type) {
    auto* f = Add<dbrec::FaultType>(db_, dbtable::FaultType);
    f->FaultType = static_cast<uint8_t>(type);
    return f;
  }

  // Declared before scope_ so the context is built before scope_ takes its address and is
  // destroyed after it.
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
};

// One accessor call with the value it must return while the record exists and the one it must
// return once the current database is empty.
struct AttrCase {
  const char* name;
  std::function<int()> read;
  int with_record;
  int without_record;
};

TEST_F(CallDbTypesTest, CallTypeAttributesOrTheirFixedValues) {
  dbrec::CallType* c = AddCallType(20);
  c->Priority = 200;
  c->CallClass = 4;
  c->Attended = 1;
  c->CallLed = 8;  // FAST
  c->Dome1 = 1;
  c->Dome6 = 2;
  c->Dome2ColorB = 1;
  c->Dome2ColorR = 4;
  c->DomeRate1 = 18;
  c->DomeRate4 = 24;
  c->DomeColorPri1 = 3;
  c->DomeColorPri4 = 8;
  c->DomeColorAlt2 = 6;
  c->ScreenColor = 3;
  c->PeriphLed = 2;
  c->DutyAnnun = 4;
  c->DutyClass = 3;
  c->StickyDome = 1;
  c->MasDVRTrk = 255;
  c->MasDVRInt = 15;
  c->K0Color = 0xF0;  // enumerated: read back as a signed byte

  // Even with a record, an index outside its range gives 0: dome 0 or 7, Dome2Color 4, rate 0,
  // colour 5 or -1. Type 256 + 20 reads record 20 because only the low byte is used.
  const std::vector<AttrCase> cases = {
      {"CallPriority", [] { return CallPriority(20); }, 200, -1},
      {"CallClass", [] { return CallClass(20); }, 4, -1},
      {"CallAttended", [] { return CallAttended(20); }, 1, -1},
      {"CallLed", [] { return CallLed(20); }, 8, -1},
      {"CallDome 1", [] { return CallDome(20, 1); }, 1, 0},
      {"CallDome 6", [] { return CallDome(20, 6); }, 2, 0},
      {"CallDome 7", [] { return CallDome(20, 7); }, 0, 0},
      {"CallDome 0", [] { return CallDome(20, 0); }, 0, 0},
      {"CallDome2Color 1 (B)", [] { return CallDome2Color(20, 1); }, 1, 0},
      {"CallDome2Color 3 (R)", [] { return CallDome2Color(20, 3); }, 4, 0},
      {"CallDome2Color 4", [] { return CallDome2Color(20, 4); }, 0, 0},
      {"CallRate 1", [] { return CallRate(20, 1); }, 18, 0},
      {"CallRate 4", [] { return CallRate(20, 4); }, 24, 0},
      {"CallRate 0", [] { return CallRate(20, 0); }, 0, 0},
      {"CallColorPri 1", [] { return CallColorPri(20, 1); }, 3, 0},
      {"CallColorPri 4", [] { return CallColorPri(20, 4); }, 8, 0},
      {"CallColorPri 5", [] { return CallColorPri(20, 5); }, 0, 0},
      {"CallColorAlt 2", [] { return CallColorAlt(20, 2); }, 6, 0},
      {"CallColorAlt -1", [] { return CallColorAlt(20, -1); }, 0, 0},
      {"CallScreenColor", [] { return CallScreenColor(20); }, 3, 1},
      {"CallK0Color (signed)", [] { return CallK0Color(20); }, -16, -1},
      {"PeriphLedSt", [] { return PeriphLedSt(20); }, 2, -1},
      {"DutyAnnun", [] { return DutyAnnun(20); }, 4, -1},
      {"CallDutyClass", [] { return CallDutyClass(20); }, 3, -1},
      {"CallStickyDome", [] { return CallStickyDome(20); }, 1, -1},
      {"CallToneTrack", [] { return CallToneTrack(20); }, 255, -1},
      {"CallToneInterval", [] { return CallToneInterval(20); }, 15, -1},
      {"low byte of the type", [] { return CallPriority(256 + 20); }, 200, -1},
  };
  for (const AttrCase& a : cases) EXPECT_EQ(a.read(), a.with_record) << a.name;
  // The same lambdas run again with an empty context made current, so each accessor falls back to
  // its fixed value.
  DBContext empty;
  ScopedCurrentDB scope(&empty);
  for (const AttrCase& a : cases) EXPECT_EQ(a.read(), a.without_record) << a.name << " (missing)";
}

TEST_F(CallDbTypesTest, MissingCallTypeLogsAndLeavesNamesUntouched) {
  {
    DebugCapture log;
    EXPECT_EQ(CallPriority(33), -1);
    // A miss through CallPriority logs twice: first the lookup's line, then the accessor's own.
    EXPECT_EQ(log.Text(), "no record found for calltype 33\nCallPriority: couldn't find call type 33\n");
  }
  {
    DebugCapture log;
    // CallScreenColor logs only the lookup's line and returns its fixed 1.
    EXPECT_EQ(CallScreenColor(33), 1);
    EXPECT_EQ(log.Text(), "no record found for calltype 33\n");
  }
  char name[32];
  // The buffer is filled with '#' so that any write by a failed name read would show.
  memset(name, '#', sizeof name);
  EXPECT_EQ(CallShortName(33, name), -1);
  EXPECT_EQ(CallLongName(33, name), -1);
  EXPECT_EQ(name[0], '#');
}

TEST_F(CallDbTypesTest, NamesAreCopiedWithATerminatingNul) {
  dbrec::CallType* c = AddCallType(9);
  // 24 characters fill the field with no NUL. A 25-byte copy therefore puts the NUL at buffer[24]
  // and leaves buffer[25] as '#'.
  memcpy(c->LongName, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);  // fills the field
  memcpy(c->ShortName, "Bath", 4);
  dbrec::FaultType* f = AddFaultType(5);
  // Eight characters fill the short-name field; the reader must still end them with a NUL inside
  // its 9 bytes, leaving buffer[9] untouched.
  memcpy(f->ShortName, "CODESTA!", 8);
  char buffer[40];
  memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(CallLongName(9, buffer), 0);
  EXPECT_STREQ(buffer, "ABCDEFGHIJKLMNOPQRSTUVWX");
  EXPECT_EQ(buffer[25], '#');
  memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(CallShortName(9, buffer), 0);
  EXPECT_STREQ(buffer, "Bath");
  EXPECT_EQ(buffer[9], '#');
  memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(FaultShortName(5, buffer), 0);
  EXPECT_STREQ(buffer, "CODESTA!");
  EXPECT_EQ(buffer[9], '#');
  memset(buffer, '#', sizeof buffer);
  // Fault type 6 has no record, so the buffer keeps its '#'.
  EXPECT_EQ(FaultShortName(6, buffer), -1);
  EXPECT_EQ(buffer[0], '#');
}

TEST_F(CallDbTypesTest, FaultTypeAttributesOrTheirFixedValues) {
  dbrec::FaultType* f = AddFaultType(105);
  f->Priority = 90;
  f->FaultClass = 2;
  f->Dome1 = 1;
  f->Dome6 = 8;
  f->DomeRate1 = 2;
  f->DomeRate4 = 4;
  f->DomeColorPri1 = 3;
  f->DomeColorAlt4 = 5;
  f->DutyAnnun = 1;
  f->StickyDome = 1;
  f->MasDVRTrk = 12;
  f->MasDVRInt = 30;
  const std::vector<AttrCase> cases = {
      {"FaultPriority", [] { return FaultPriority(105); }, 90, -1},
      {"FaultClass", [] { return FaultClass(105); }, 2, -1},
      {"FaultDome 1", [] { return FaultDome(105, 1); }, 1, 0},
      {"FaultDome 6", [] { return FaultDome(105, 6); }, 8, 0},
      {"FaultDome 7", [] { return FaultDome(105, 7); }, 0, 0},
      {"FaultRate 1", [] { return FaultRate(105, 1); }, 2, 0},
      {"FaultRate 4", [] { return FaultRate(105, 4); }, 4, 0},
      {"FaultRate 5", [] { return FaultRate(105, 5); }, 0, 0},
      {"FaultColorPri 1", [] { return FaultColorPri(105, 1); }, 3, 0},
      {"FaultColorAlt 4", [] { return FaultColorAlt(105, 4); }, 5, 0},
      {"FaultColorAlt 0", [] { return FaultColorAlt(105, 0); }, 0, 0},
      {"FaultDutyAnnun", [] { return FaultDutyAnnun(105); }, 1, -1},
      {"FaultStickyDome", [] { return FaultStickyDome(105); }, 1, -1},
      {"FaultToneTrack", [] { return FaultToneTrack(105); }, 12, -1},
      {"FaultToneInterval", [] { return FaultToneInterval(105); }, 30, -1},
  };
  for (const AttrCase& a : cases) EXPECT_EQ(a.read(), a.with_record) << a.name;
  DBContext empty;
  ScopedCurrentDB scope(&empty);
  // The log is captured only over the reads without a record, so only the misses' lines are
  // checked.
  DebugCapture log;
  for (const AttrCase& a : cases) EXPECT_EQ(a.read(), a.without_record) << a.name << " (missing)";
  // Only FaultPriority logs; the fault lookup itself is silent.
  EXPECT_EQ(log.Text(), "FaultPriority: couldn't find fault type 105\n");
}

// --- the call-type cache ------------------------------------------------------------------

TEST_F(CallDbTypesTest, CachedCallTypeNeverOutlivesItsRecord) {
  dbrec::CallType* c = AddCallType(7);
  c->Priority = 70;
  // The first lookup caches record 7. A miss on 8 must not replace that cache, so 7 is found again
  // afterwards.
  ASSERT_EQ(FindCallType(7), c);
  EXPECT_EQ(FindCallType(8), nullptr);  // a miss keeps the cache
  EXPECT_EQ(FindCallType(7), c);

  // Removed behind the cache's back: the lookup misses instead of reading freed memory.
  db_.DestroyRecord(GetTableById(dbtable::CallType), c);
  EXPECT_EQ(FindCallType(7), nullptr);
  EXPECT_EQ(CallPriority(7), -1);
  // A new record with the same type number is found and read, not the destroyed one.
  dbrec::CallType* again = AddCallType(7);
  again->Priority = 71;
  EXPECT_EQ(CallPriority(7), 71);

  // Through statements with the table hooks installed: update and delete.
  QueryServices saved = GetQueryServices();
  QueryServices s;
  InstallHookServices(&s);
  InstallTransmitterTableHooks(&s);
  SetQueryServices(&s);
  DBCursor cursor;
  char update[] = "update calltype set priority = 72 where calltype = 7";
  // rfind with position 0 tests that the reply begins with "OK:".
  EXPECT_EQ(std::string(DoQuery(&cursor, update, 1)).rfind("OK:", 0), 0u);
  EXPECT_EQ(CallPriority(7), 72);
  char remove[] = "delete from calltype where calltype = 7";
  EXPECT_EQ(std::string(DoQuery(&cursor, remove, 1)).rfind("OK:", 0), 0u);
  EXPECT_EQ(CallPriority(7), -1);
  SetQueryServices(&saved);

  // Another database does not see this one's record.
  AddCallType(9)->Priority = 90;
  ASSERT_EQ(CallPriority(9), 90);
  // The cache may still hold record 9 from the first context; the lookup must miss in the second.
  DBContext other;
  ScopedCurrentDB scope(&other);
  EXPECT_EQ(CallPriority(9), -1);
}

// --- tone silence maps and fault filters ----------------------------------------------------

TEST_F(CallDbTypesTest, CanMuteMapsAreTakenAtStartUp) {
  // The types include 1, 127, 128, 200 and 255, spread across the 256-entry map, with type 2
  // explicitly not mutable.
  const std::pair<int, int> calls[] = {{1, 1}, {2, 0}, {127, 1}, {128, 1}, {200, 1}, {255, 1}};
  for (const auto& [type, mute] : calls) AddCallType(type)->CanMute = static_cast<uint8_t>(mute);
  AddFaultType(3)->CanMute = 1;
  AddFaultType(4)->CanMute = 0;
  // A CanMute of 9 reads back as 1: any nonzero value sets the entry.
  AddFaultType(105)->CanMute = 9;
  LoadCallTypeMutable();
  LoadFaultTypeMutable();
  for (const auto& [type, mute] : calls) EXPECT_EQ(CallCanMute(type), mute) << type;
  EXPECT_EQ(CallCanMute(3), 0);
  // Unlike FindCallType, the mute check does not take the low byte: -1 and 257 both give 0.
  EXPECT_EQ(CallCanMute(-1), 0);
  EXPECT_EQ(CallCanMute(256 + 1), 0);
  EXPECT_EQ(FaultCanMute(3), 1);
  EXPECT_EQ(FaultCanMute(4), 0);
  EXPECT_EQ(FaultCanMute(105), 1);
  EXPECT_EQ(FaultCanMute(300), 0);

  // A later change of CanMute waits for the next start.
  FindCallType(2)->CanMute = 1;
  EXPECT_EQ(CallCanMute(2), 0);
  LoadCallTypeMutable();
  EXPECT_EQ(CallCanMute(2), 1);

  DBContext empty;
  ScopedCurrentDB scope(&empty);
  // Loading from an empty context clears every entry set by the earlier loads.
  LoadCallTypeMutable();
  LoadFaultTypeMutable();
  EXPECT_EQ(CallCanMute(200), 0);
  EXPECT_EQ(FaultCanMute(3), 0);
}

TEST_F(CallDbTypesTest, FaultFilterMapByIndex) {
  auto* ff = Add<dbrec::FaultFilter>(db_, dbtable::FaultFilter);
  ff->Index = 4;
  ff->FaultFilter[12] = 0x81;
  const uint8_t* map = GetFaultFilter(4);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map[12], 0x81);
  // The map returned is the record's own array, not a copy.
  EXPECT_EQ(map, ff->FaultFilter);
  EXPECT_EQ(GetFaultFilter(5), nullptr);
}

// --- access rights ---------------------------------------------------------------------------

struct User {
  const char* password;
  // The nine rights in the record's field order.
  uint8_t rights[9];  // Master Station Transmitter Zone Patient Staff Clock Redetect Reporting
};

void AddUsers(DBContext& db, const std::vector<User>& users) {
  for (const User& u : users) {
    auto* a = Add<dbrec::Access>(db, dbtable::Access);
    // A password as long as the field is copied whole with no NUL. The nine rights are copied from
    // Master onwards, which relies on the record's nine right fields being consecutive in this
    // order.
    memcpy(a->Password, u.password, strnlen(u.password, sizeof a->Password));
    memcpy(&a->Master, u.rights, 9);
  }
}

using Feature = int (*)(const char*);
// Seven checks, in the order of the rights with Transmitter and Reporting left out, since neither
// has a feature check.
const Feature kFeatures[7] = {CheckAccessFeatureMaster,  CheckAccessFeatureStation, CheckAccessFeatureZone,
                              CheckAccessFeaturePatient, CheckAccessFeatureStaff,   CheckAccessFeatureClock,
                              CheckAccessFeatureRedetect};

// The seven features as a string of 0/1 for a password.
std::string Features(const char* password) {
  // For example, a user with only Clock gives "0000010".
  std::string s;
  for (Feature f : kFeatures) s += static_cast<char>('0' + f(password));
  return s;
}

TEST_F(CallDbTypesTest, AccessRightsByPassword) {
  AddUsers(db_, {
                    {"1234", {0, 0, 0, 0, 0, 0, 1, 0, 0}},              // clock only
                    {"12345", {1, 1, 1, 1, 1, 1, 1, 1, 1}},             // a longer password, everything
                    {"SUPERVISOR1234XY", {1, 0, 0, 1, 0, 0, 0, 1, 0}},  // fills the field
                    {"nurse", {0, 1, 0, 0, 1, 1, 0, 0, 0}},
                });
  struct Case {
    const char* password;
    int known;
    const char* features;  // Master Station Zone Patient Staff Clock Redetect
  };
  // Matching is whole and case-sensitive. A prefix ("123"), a longer text ("123456"), one
  // character past a full field, or one short of it all fail, and so does the empty text when no
  // record has an empty password.
  const Case cases[] = {
      {"1234", 1, "0000010"},
      {"12345", 1, "1111111"},
      {"123", 0, "0000000"},     // prefix of both
      {"123456", 0, "0000000"},  // longer than any
      {"SUPERVISOR1234XY", 1, "1010001"},
      {"SUPERVISOR1234XYZ", 0, "0000000"},  // one character beyond the field
      {"SUPERVISOR1234X", 0, "0000000"},
      {"NURSE", 0, "0000000"},  // whole and exact: case counts
      {"nurse", 1, "0101100"},
      {"", 0, "0000000"},  // no open record
  };
  // Every user has a password, so a password is needed.
  EXPECT_EQ(CheckAccessNeeded(), 1);
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAccessPassword(c.password), c.known) << c.password;
    EXPECT_EQ(Features(c.password), c.features) << c.password;
  }
}

TEST_F(CallDbTypesTest, OpenRecordGrantsItsRightsWithoutPassword) {
  struct Case {
    const char* name;
    std::vector<User> users;
    int needed;
    const char* any_text;  // features for a text that matches no record
    const char* with_pin;  // features for "7777"
  };
  // A record with an empty password grants its rights to any text. A password is still needed
  // unless that record holds all nine rights; lacking only Reporting or only Transmitter is enough
  // to need one. A matching password adds that user's rights to the open record's, so "7777" gives
  // Zone and Clock in the third case.
  const std::vector<Case> cases = {
      {"open record with all nine rights", {{"", {1, 1, 1, 1, 1, 1, 1, 1, 1}}}, 0, "1111111", "1111111"},
      {"open record without Reporting",
       {{"", {1, 1, 1, 1, 1, 1, 1, 1, 0}}, {"7777", {0, 0, 0, 0, 0, 0, 0, 0, 1}}},
       1,
       "1111111",
       "1111111"},
      {"open record with Zone, user with Clock",
       {{"", {0, 0, 0, 1, 0, 0, 0, 0, 0}}, {"7777", {0, 0, 0, 0, 0, 0, 1, 0, 0}}},
       1,
       "0010000",
       "0010010"},
      {"open record without Transmitter", {{"", {1, 1, 0, 1, 1, 1, 1, 1, 1}}}, 1, "1111111", "1111111"},
      {"no open record", {{"7777", {1, 1, 1, 1, 1, 1, 1, 1, 1}}}, 1, "0000000", "1111111"},
      {"empty table", {}, 1, "0000000", "0000000"},
  };
  for (const Case& c : cases) {
    DBContext db;
    ScopedCurrentDB scope(&db);
    AddUsers(db, c.users);
    EXPECT_EQ(CheckAccessNeeded(), c.needed) << c.name;
    EXPECT_EQ(Features("no such password"), c.any_text) << c.name;
    EXPECT_EQ(Features("7777"), c.with_pin) << c.name;
    // The first user stands for the open record whenever its password is empty.
    bool open = !c.users.empty() && c.users[0].password[0] == '\0';
    EXPECT_EQ(CheckAccessPassword(""), open ? 1 : 0) << c.name;
  }
}

TEST_F(CallDbTypesTest, PasswordsNeverReachTheLog) {
  AddUsers(db_, {{"s3cret", {0, 0, 0, 0, 0, 0, 1, 0, 0}}});
  DebugCapture log;
  EXPECT_EQ(CheckAccessPassword("s3cret"), 1);
  EXPECT_EQ(CheckAccessPassword("guess"), 0);
  // Every feature check is run with both the right and the wrong text before the log is searched.
  for (int i = 0; i < 7; ++i) {
    kFeatures[i]("s3cret");
    kFeatures[i]("guess");
  }
  CheckAccessNeeded();
  EXPECT_FALSE(log.Contains("s3cret"));
  EXPECT_FALSE(log.Contains("guess"));
}

}  // namespace
