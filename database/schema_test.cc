// Schema lookups and the record store: containers, key lookups, "nextkey",
// and independent database contexts.
#include "database/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "tests/harness/test_support.h"
#include "platform/debug_out.h"

namespace {

// Looks a table up for the tests and records a non-fatal failure naming it when it is absent. The
// null result is still returned, so the failure is reported before any later use of the pointer.
const DBTable* T(const char* name) {
  const DBTable* t = GetTableByName(name);
  EXPECT_NE(t, nullptr) << name;
  return t;
}

// Each test gets a fresh context installed as the current one.
class RecordStore : public ::testing::Test {
 protected:
  // Members are built in declaration order, so db_ exists before scope_ makes it the current
  // context. scope_ is also destroyed first, handing the previous context back before db_ goes
  // away.
  RecordStore() : scope_(&db_) {}
  DBContext db_;
  ScopedCurrentDB scope_;

  // Appends a record whose numeric key is written right after creation.
  void* AddKeyed(const DBTable* t, uint32_t key) {
    // Precondition: the table has a key field, because t->key_field is dereferenced without a
    // check. Keyless tables such as Settings get their records through CreateThing directly.
    void* rec = db_.CreateThing(t);
    EXPECT_NE(rec, nullptr);
    uint8_t* p = static_cast<uint8_t*>(rec) + t->key_field->offset;
    // The key is stored at the width ItemSize reports, in host byte order, and wider values are
    // truncated. On a u8 key, 300 would be stored as 44; on a u16 key, 70000 would be stored as
    // 4464.
    switch (ItemSize(t->key_field)) {
      case 1:
        *p = static_cast<uint8_t>(key);
        break;
      case 2: {
        uint16_t v = static_cast<uint16_t>(key);
        memcpy(p, &v, 2);
        break;
      }
      // Every other width, 4 included, takes all four bytes of key.
      default:
        memcpy(p, &key, 4);
        break;
    }
    return rec;
  }
  void* AddText(const DBTable* t, const char* key) {
    void* rec = db_.CreateThing(t);
    // Copies at most the field's size and never a terminator. The record is zeroed on creation, so
    // "Mode" leaves the other 12 bytes of a 16-byte field zero, while a 16-character text fills
    // the field with no NUL at all.
    memcpy(static_cast<char*>(rec) + t->key_field->offset, key, strnlen(key, t->key_field->size));
    return rec;
  }
  std::string KeyText(const DBTable* t) {
    // The "unset" start value would survive a success that wrote nothing, so that case shows up as
    // a mismatch rather than as an empty string.
    char out[16] = "unset";
    int rc = FindNextKey(t, out);
    // Any nonzero result becomes the string "-1", so callers compare every outcome, success or
    // not, as one string.
    return rc == 0 ? std::string(out) : "-1";
  }
};

// --- schema lookups ---------------------------------------------------------

TEST(SchemaLookup, TableByNameIsCaseInsensitiveAndRemembersTheLastTable) {
  const DBTable* st = GetTableByName("Station");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->id, 20u);
  // After a successful lookup, another spelling of the same name returns the same entry. The
  // remembered entry does not stop the lookups below from resolving to other tables.
  EXPECT_EQ(GetTableByName("STATION"), st);  // the remembered table, other case
  EXPECT_EQ(GetTableByName("station"), st);
  EXPECT_EQ(GetTableByName("callType"), &TableList[27]);
  EXPECT_EQ(GetTableByName("Point"), &TableList[76]);
  EXPECT_EQ(GetTableByName("NoSuchTable"), nullptr);
  // Matching covers the whole name: a shorter or longer spelling finds nothing, and so do the
  // empty string and a null pointer.
  EXPECT_EQ(GetTableByName("Statio"), nullptr);  // no prefix match
  EXPECT_EQ(GetTableByName("Stations"), nullptr);
  EXPECT_EQ(GetTableByName(""), nullptr);
  EXPECT_EQ(GetTableByName(nullptr), nullptr);
}

TEST(SchemaLookup, TableByDefMatchesTheId) {
  // GetTableByDef matches on the id alone. A copy with another name still resolves to the entry in
  // TableList, whatever table was looked up last.
  DBTable copy = TableList[41];  // Transmitter, as another module's schema copy would hold it
  copy.name = "SomethingElse";
  EXPECT_EQ(GetTableByDef(&copy), &TableList[41]);
  GetTableByName("Zone");  // change the remembered table
  EXPECT_EQ(GetTableByDef(&copy), &TableList[41]);
  // Ids and positions differ: TableList[76] carries id 77 and no entry carries id 76. So id 76
  // finds nothing, while 77 finds that entry.
  copy.id = 76;
  EXPECT_EQ(GetTableByDef(&copy), nullptr);
  copy.id = 77;
  EXPECT_EQ(GetTableByDef(&copy), &TableList[76]);
  EXPECT_EQ(GetTableByDef(nullptr), nullptr);
}

TEST(SchemaLookup, FieldByNameAndTheKeyfieldWord) {
  struct {
    const char* table;
    const char* name;
    const char* want;  // nullptr: none
  } cases[] = {
      {"CallType", "keyfield", "CallType"},     {"CallType", "KEYFIELD", nullptr},  // an ordinary field name then
      {"CallType", "KeyField", nullptr},        {"CallType", "longname", "LongName"},
      {"CallType", "LONGNAME", "LongName"},     {"Setting", "keyfield", "Name"},
      {"Settings", "keyfield", nullptr},  // table without key
      {"Settings", "dialprefix", "DialPrefix"}, {"Transmitter", "Location2", "Location2"},
      {"Transmitter", "Locatio", nullptr},      {"Transmitter", "", nullptr},
  };
  // Only the all-lowercase word keyfield names a table's key field. KEYFIELD or KeyField is looked
  // up as an ordinary field name, and CallType has no such field. Ordinary names match whole and
  // ignoring case, and a keyless table gives no key field.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.name);
    const DBField* f = GetFieldByName(T(c.table), c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_STREQ(f->name, c.want);
    }
  }
  // A null table gives a null field.
  EXPECT_EQ(GetFieldByName(nullptr, "Index"), nullptr);
}

TEST(SchemaLookup, ItemSizeByFieldType) {
  struct {
    const char* table;
    const char* field;
    int item;
  } cases[] = {
      {"Location", "Name", 130},        // text: the whole field
      {"Station", "Module", 1},         // u8
      {"Transmitter", "Index", 2},      // u16
      {"Transmitter", "ID", 4},         // u32
      {"CallType", "CallType", 1},      // enumerated, u8 base
      {"CallMapping", "CallTypes", 1},  // array of 64: one element
      {"CallMapping", "EscTimes", 2},   // u16-based defined type array
      {"Transmitter", "Zones", 32},     // 256-bit map
      {"Zone", "LocalAnnun", 16},      {"CheckInTimes", "WeekDays", 1},
  };
  // ItemSize reports one element's bytes. A text field counts as a single item of its full size,
  // an array as one element of its base type, and a 256-bit map as 32 bytes.
  for (const auto& c : cases) {
    const DBField* f = GetFieldByName(T(c.table), c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(ItemSize(f), c.item) << c.table << "." << c.field;
  }
  // DeftypeSize sizes the defined type itself; the station's call filter type takes 32 bytes.
  EXPECT_EQ(DeftypeSize(GetFieldByName(T("Station"), "CallFilter")), 32);
  // A member of a struct description can be sized the same way as a table field.
  EXPECT_EQ(ItemSize(&BITMAP64_Desc.members[3]), 1);
}

TEST(SchemaLookup, UnknownTypesGiveMinusOneAndAreLogged) {
  DebugCapture log;
  // A field whose type number ItemSize has no case for: the result is -1 and the number goes to
  // the debug log.
  DBField bad{"Bad", 9, 4, 0, nullptr, nullptr, 0};
  EXPECT_EQ(ItemSize(&bad), -1);
  EXPECT_TRUE(log.Contains("ItemSize: unhandled type 9\n")) << log.Text();

  TypeDef odd{"Odd", 7, nullptr, DEFTYPE_FORM_NUMBER, nullptr, 0, DBXlate::None};
  // A defined-type field whose type has an unhandled base number. Both size functions give -1, and
  // the log carries DeftypeSize's message naming that base number.
  DBField def{"Def", DBFLD_DEFTYPE, 4, 0, &odd, nullptr, 0};
  // Clearing first ensures the checked message comes from these calls and not from the earlier
  // one.
  log.Clear();
  EXPECT_EQ(ItemSize(&def), -1);
  EXPECT_EQ(DeftypeSize(&def), -1);
  EXPECT_TRUE(log.Contains("DeftypeSize: unhandled type 7\n")) << log.Text();
}

// --- containers ---------------------------------------------------------------

TEST_F(RecordStore, CreateThingAppendsZeroedRecordsInCreationOrder) {
  const DBTable* zone = T("Zone");
  EXPECT_EQ(db_.RecordCount(zone), 0);
  EXPECT_EQ(db_.FirstRecord(zone), nullptr);
  // Keys 3 then 1 are appended in that order, so list order is creation order, not key order.
  void* a = AddKeyed(zone, 3);
  void* b = AddKeyed(zone, 1);
  void* c = db_.CreateThing(zone);
  // CreateThing zero-fills all record_size bytes, which AddText relies on for the unused tail of a
  // text key.
  for (int i = 0; i < zone->record_size; ++i) EXPECT_EQ(static_cast<uint8_t*>(c)[i], 0) << i;
  EXPECT_EQ(db_.RecordCount(zone), 3);
  // The anchor is the predecessor of the first record.
  Thing* anchor = db_.Anchor(zone);
  // The list is doubly linked through the containers. RecordThing and ThingRecord convert between
  // a record pointer and its container in both directions.
  EXPECT_EQ(anchor->next, RecordThing(a));
  EXPECT_EQ(RecordThing(a)->prev, anchor);
  EXPECT_EQ(anchor->prev, nullptr);
  EXPECT_EQ(ThingRecord(RecordThing(b)), b);
  EXPECT_EQ(db_.NextRecord(a), b);
  EXPECT_EQ(db_.NextRecord(b), c);
  // The last record's next is null, so the anchor does not close a ring.
  EXPECT_EQ(db_.NextRecord(c), nullptr);
  EXPECT_EQ(RecordThing(c)->prev, RecordThing(b));
}

TEST_F(RecordStore, DestroyThingKeepsTheOrderOfTheOthers) {
  const DBTable* zone = T("Zone");
  std::vector<void*> recs;
  for (uint32_t k = 0; k < 5; ++k) recs.push_back(AddKeyed(zone, k));
  // Removing the middle, the first and the last of five records leaves keys 1 and 3 linked
  // directly, with the first pointing back to the anchor.
  db_.DestroyRecord(zone, recs[2]);  // middle
  db_.DestroyRecord(zone, recs[0]);  // first
  db_.DestroyRecord(zone, recs[4]);  // last
  EXPECT_EQ(db_.RecordCount(zone), 2);
  EXPECT_EQ(db_.FirstRecord(zone), recs[1]);
  EXPECT_EQ(RecordThing(recs[1])->prev, db_.Anchor(zone));
  EXPECT_EQ(db_.NextRecord(recs[1]), recs[3]);
  EXPECT_EQ(db_.NextRecord(recs[3]), nullptr);
  // Appending after removing the last record links behind the new last.
  void* e = AddKeyed(zone, 9);
  EXPECT_EQ(db_.NextRecord(recs[3]), e);
  EXPECT_EQ(db_.RecordCount(zone), 3);
}

TEST_F(RecordStore, DestroyOfAContainerNotInTheTableChangesNothing) {
  const DBTable* zone = T("Zone");
  const DBTable* staff = T("Staff");
  void* z = AddKeyed(zone, 1);
  void* s = AddKeyed(staff, 1);
  DebugCapture log;
  // DestroyThing takes a container, while DestroyRecord takes a record pointer. A container from
  // another table is found missing, logged and left in place, so both counts stay 1.
  db_.DestroyThing(zone, RecordThing(s));  // another table's record
  EXPECT_TRUE(log.Contains("DestroyThing( table , thing ) called but the 'thing' is not in the 'table'!\n"));
  EXPECT_EQ(db_.RecordCount(zone), 1);
  EXPECT_EQ(db_.RecordCount(staff), 1);

  db_.DestroyThing(zone, RecordThing(z));
  log.Clear();
  // A second removal of the same container is handled the same way: it is logged, and the now
  // empty table stays empty.
  db_.DestroyThing(zone, RecordThing(z));  // already removed
  EXPECT_TRUE(log.Contains("not in the 'table'"));
  EXPECT_EQ(db_.RecordCount(zone), 0);
  EXPECT_EQ(db_.FirstRecord(zone), nullptr);
}

TEST_F(RecordStore, LinkThingAppendsAnOwnedContainer) {
  const DBTable* pager = T("Pager");
  // A null table and container give 5, the same code as linking a container already in the table.
  EXPECT_EQ(LinkThing(nullptr, nullptr), 5);
  // The test allocates a zeroed container with room for the header and one record. The 2-byte key
  // is written at the start of the record, where the lookup below finds it.
  auto* thing = static_cast<Thing*>(calloc(1, sizeof(Thing) + pager->record_size));
  uint16_t cap = 4242;
  memcpy(ThingRecord(thing), &cap, 2);
  EXPECT_EQ(LinkThing(pager, thing), 0);
  EXPECT_EQ(LinkThing(pager, thing), 5);  // already linked
  EXPECT_EQ(db_.RecordCount(pager), 1);
  EXPECT_EQ(GetDBRecord("Pager", &cap), ThingRecord(thing));
  char out[16];
  // With 4242 as the only key, the lowest free value is 0.
  ASSERT_EQ(FindNextKey(pager, out), 0);
  EXPECT_STREQ(out, "0");
}

TEST_F(RecordStore, ClearTableEmptiesAndResetsKeys) {
  const DBTable* shift = T("Shift");
  for (uint32_t k = 0; k < 10; ++k) AddKeyed(shift, k);
  // Keys 0 through 9 are taken, so the next free one is 10. After clearing, 0 is free again.
  EXPECT_EQ(KeyText(shift), "10");
  db_.ClearTable(shift);
  EXPECT_EQ(db_.RecordCount(shift), 0);
  EXPECT_EQ(db_.FirstRecord(shift), nullptr);
  EXPECT_EQ(KeyText(shift), "0");
  AddKeyed(shift, 0);
  // ClearAll empties this table as well.
  db_.ClearAll();
  EXPECT_EQ(db_.RecordCount(shift), 0);
}

// --- key lookups ----------------------------------------------------------------

TEST_F(RecordStore, GetDBRecordByBinaryKey) {
  const DBTable* zone = T("Zone");     // u8 key
  const DBTable* loc = T("Location");  // u16 key
  void* z7 = AddKeyed(zone, 7);
  // With two records keyed 7, the lookup returns the one created first.
  void* z7b = AddKeyed(zone, 7);  // duplicate (as an image may hold): first wins
  void* l300 = AddKeyed(loc, 300);
  uint8_t k8 = 7;
  uint16_t k16 = 300;
  EXPECT_EQ(GetDBRecord("Zone", &k8), z7);
  EXPECT_NE(z7b, z7);
  // The table name is matched ignoring case here too.
  EXPECT_EQ(GetDBRecord("zone", &k8), z7);
  EXPECT_EQ(GetDBRecordWithStruct(loc, &k16), l300);
  k16 = 301;
  EXPECT_EQ(GetDBRecordWithStruct(loc, &k16), nullptr);
  EXPECT_EQ(GetDBRecord("NoTable", &k8), nullptr);
  // A table without a key field yields no record for any key.
  EXPECT_EQ(GetDBRecordWithStruct(T("Settings"), &k8), nullptr);  // no key field
  // Enumerated key: compares by the base value.
  void* ct = AddKeyed(T("CallType"), dbsym::CT_BATH);
  // The symbol CT_BATH stores the base value 12, so a plain 12 finds the record.
  uint8_t bath = 12;
  EXPECT_EQ(GetDBRecord("CallType", &bath), ct);
}

TEST_F(RecordStore, U32KeyOnATableOfItsOwn) {
  // No catalogue table has a u32 key; the store handles one all the same.
  static const DBField fields[] = {{"Serial", DBFLD_U32, 4, 0, nullptr, nullptr, 0},
                                   {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
  static const DBTable table = {
      "Serials",    900,          -1,           0, 0, 0, 1, 0xFFFFFFFFu, 4, 1, fields, &fields[0],
      DBHook::None, DBHook::None, DBHook::None, {}};
  // The full 32-bit value is stored and matched, both from a binary key and parsed from text.
  void* big = AddKeyed(&table, 4000000000u);
  AddKeyed(&table, 0);
  AddKeyed(&table, 1);
  uint32_t key = 4000000000u;
  EXPECT_EQ(GetDBRecordWithStruct(&table, &key), big);
  EXPECT_EQ(GetDBRecordWithStructStrKey(&table, "4000000000"), big);
  // Keys 0, 1 and 4000000000 are taken, so 2 is the lowest free one.
  EXPECT_EQ(KeyText(&table), "2");
  EXPECT_EQ(db_.RecordCount(&table), 3);
}

TEST_F(RecordStore, TextKeysCompareIgnoringCaseOverTheFieldSize) {
  const DBTable* setting = T("Setting");  // Name char[16]
  // Names shorter than 16 bytes end in zeros left from creation.
  void* mode = AddText(setting, "Mode");
  void* full = AddText(setting, "ABCDEFGHIJKLMNOP");  // exactly 16, no NUL
  EXPECT_EQ(GetDBRecord("Setting", "MODE"), mode);
  EXPECT_EQ(GetDBRecord("Setting", "mode"), mode);
  // The comparison runs over the whole field width. "Mod" meets the stored 'e' with its
  // terminator, and "Modes" puts its 's' against a zero byte, so neither matches.
  EXPECT_EQ(GetDBRecord("Setting", "Mod"), nullptr);
  EXPECT_EQ(GetDBRecord("Setting", "Modes"), nullptr);
  EXPECT_EQ(GetDBRecord("Setting", "abcdefghijklmnop"), full);
  // A longer text matches on its first 16 characters.
  EXPECT_EQ(GetDBRecord("Setting", "abcdefghijklmnopQRS"), full);
  EXPECT_EQ(GetDBRecordWithStructStrKey(setting, "mOdE"), mode);
}

TEST_F(RecordStore, StrKeyConvertsNumbersAndSymbols) {
  const DBTable* ct = T("CallType");
  void* c5 = AddKeyed(ct, 5);
  void* c12 = AddKeyed(ct, 12);
  void* c0 = AddKeyed(ct, 0);
  struct {
    const char* text;
    void* want;
  } cases[] = {
      {"5", c5}, {"CT_BATH", c12},  {"12", c12},    {"CT_MONITOR", c5},   {"268", c12},  // cut to the u8 width
      {"0", c0}, {"CT_NOCALL", c0}, {"7", nullptr}, {"CT_FIRE", nullptr},
  };
  // Text is read as a number or, for an enumerated key, also as a symbol. "268" is cut to the u8
  // width (268 minus 256 gives 12), and CT_MONITOR and CT_NOCALL resolve to the stored values 5
  // and 0.
  for (const auto& c : cases) EXPECT_EQ(GetDBRecordWithStructStrKey(ct, c.text), c.want) << c.text;

  DebugCapture log;
  EXPECT_EQ(GetDBRecordWithStructStrKey(ct, "CT_NOSUCH"), nullptr);
  // A symbol that does not resolve gives no record and is logged by name.
  EXPECT_TRUE(log.Contains("GetDBRecordWithStructStrKey: symbol lookup failed for CT_NOSUCH\n")) << log.Text();
  log.Clear();
  EXPECT_EQ(GetDBRecordWithStructStrKey(ct, "ct_bath"), nullptr);  // symbols are case-sensitive
  EXPECT_TRUE(log.Contains("symbol lookup failed for ct_bath"));

  // Plain numeric keys take the leading digits; none reads as 0.
  const DBTable* zone = T("Zone");
  void* z12 = AddKeyed(zone, 12);
  void* z0 = AddKeyed(zone, 0);
  // "12abc" reads as 12, and "abc", having no digits, reads as 0. So a text that is not a number
  // finds the record keyed 0, while a null text finds nothing.
  EXPECT_EQ(GetDBRecordWithStructStrKey(zone, "12abc"), z12);
  EXPECT_EQ(GetDBRecordWithStructStrKey(zone, "abc"), z0);
  EXPECT_EQ(GetDBRecordWithStructStrKey(zone, nullptr), nullptr);
}

TEST_F(RecordStore, UnhandledKeyKindsAreLogged) {
  // Two tables keyed by kinds the lookups do not handle: a 32-byte zone map of a defined type, and
  // a struct field.
  static const DBField fields[] = {{"Map", DBFLD_DEFTYPE, 32, 0, &ZoneMap_Type, nullptr, 0},
                                   {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
  static const DBTable by_map = {"ByMap",      901,          -1,           0, 0, 0, 0, 0, 32, 1, fields, &fields[0],
                                 DBHook::None, DBHook::None, DBHook::None, {}};
  static const DBField sfields[] = {{"S", DBFLD_STRUCT, 4, 0, nullptr, &BITMAP32_Desc, 0},
                                    {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
  static const DBTable by_struct = {"ByStruct",   902,          -1,           0, 0, 0, 0, 0, 4, 1, sfields, &sfields[0],
                                    DBHook::None, DBHook::None, DBHook::None, {}};
  db_.CreateThing(&by_map);
  db_.CreateThing(&by_struct);
  DebugCapture log;
  // A zeroed key sized for the larger key of the two tables.
  uint8_t key[32] = {};
  EXPECT_EQ(GetDBRecordWithStruct(&by_map, key), nullptr);
  // Both lookup functions log the unhandled kind with its number and return null. FindNextKey
  // gives -1 for such a key.
  EXPECT_TRUE(log.Contains("GetDBRecordWithStruct: unknown deftype 5\n")) << log.Text();
  EXPECT_EQ(GetDBRecordWithStruct(&by_struct, key), nullptr);
  EXPECT_TRUE(log.Contains("GetDBRecordWithStruct: unknown ftype 5\n")) << log.Text();
  EXPECT_EQ(GetDBRecordWithStructStrKey(&by_map, "1"), nullptr);
  EXPECT_TRUE(log.Contains("GetDBRecordWithStructStrKey: unknown deftype 5\n")) << log.Text();
  EXPECT_EQ(GetDBRecordWithStructStrKey(&by_struct, "1"), nullptr);
  EXPECT_TRUE(log.Contains("GetDBRecordWithStructStrKey: unknown ftype 5\n")) << log.Text();
  char out[16];
  EXPECT_EQ(FindNextKey(&by_map, out), -1);
}

TEST_F(RecordStore, GetAnyDBRecordGivesTheFirstRecord) {
  // There is no first record before any record exists, nor for an unknown table.
  EXPECT_EQ(GetAnyDBRecord("Settings"), nullptr);  // empty
  EXPECT_EQ(GetAnyDBRecord("NoSuchTable"), nullptr);
  void* first = db_.CreateThing(T("Settings"));
  db_.CreateThing(T("Settings"));
  // The first created record is returned, with the table name matched ignoring case.
  EXPECT_EQ(GetAnyDBRecord("SETTINGS"), first);
}

// --- nextkey ----------------------------------------------------------------------

struct NextKeyCase {
  // The label becomes the test name; keys are created in order in the named table, and want is the
  // expected KeyText.
  const char* label;
  const char* table;
  std::vector<uint32_t> keys;
  const char* want;  // "-1" for none
};

// The fixture gives each case its own fresh context, and the parameter interface supplies its
// keys.
class NextKey : public RecordStore, public ::testing::WithParamInterface<NextKeyCase> {};

TEST_P(NextKey, LowestFreeValue) {
  const NextKeyCase& c = GetParam();
  const DBTable* t = T(c.table);
  for (uint32_t k : c.keys) AddKeyed(t, k);
  EXPECT_EQ(this->KeyText(t), c.want);
  EXPECT_EQ(this->KeyText(t), c.want);  // asking does not take the key
}

// Both ends are inclusive. The 64-bit counter lets to be UINT32_MAX without the loop condition
// staying true forever.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {  // [from, to]
  std::vector<uint32_t> v;
  for (uint64_t k = from; k <= to; ++k) v.push_back(static_cast<uint32_t>(k));
  return v;
}

// Byte keys run 0 to 255 and word keys 0 to 65535, and a reserved key is never offered.
// HardwareDefinition filled up to 254 has no free value while Zone still gives 255, and CallType
// starts at 1. Keyless and text-keyed tables give none.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextKey,
    ::testing::Values(NextKeyCase{"EmptyU8", "Zone", {}, "0"}, NextKeyCase{"Gap", "HardwareDefinition", {0, 1, 3}, "2"},
                      NextKeyCase{"Unordered", "Zone", {4, 0, 2, 1}, "3"},
                      NextKeyCase{"ReservedFullU8", "HardwareDefinition", Range(0, 254), "-1"},
                      NextKeyCase{"FullU8WithoutReserve", "Zone", Range(0, 254), "255"},
                      NextKeyCase{"FullU8", "Zone", Range(0, 255), "-1"},
                      NextKeyCase{"CallTypeSkipsZero", "CallType", {}, "1"},
                      NextKeyCase{"CallTypeAfterOne", "CallType", {1, 2}, "3"},
                      NextKeyCase{"U16", "Transmitter", {0, 1, 2, 5}, "3"},
                      NextKeyCase{"U16Reserved", "PatientField", Range(0, 65534), "-1"},
                      NextKeyCase{"U16Unreserved", "Transmitter", Range(0, 65534), "65535"},
                      NextKeyCase{"NoKey", "Settings", {}, "-1"}, NextKeyCase{"TextKey", "Setting", {}, "-1"}),
    [](const ::testing::TestParamInfo<NextKeyCase>& info) { return std::string(info.param.label); });

TEST_F(RecordStore, NoByteKeyedTableHandsOutItsReservedKey) {
  int checked = 0;
  // Walks TableList up to its entry with a null name, taking only tables with both a reserved key
  // and a 1-byte key. Each gets every value from 0 to 255 except the reserved one, leaving no free
  // key.
  for (const DBTable* t = TableList; t->name != nullptr; ++t) {
    if (!t->has_reserved_key || ItemSize(t->key_field) != 1) continue;
    SCOPED_TRACE(t->name);
    for (uint32_t k = 0; k < 256; ++k) {
      if (k != t->reserved_key) AddKeyed(t, k);
    }
    EXPECT_EQ(KeyText(t), "-1");
    ++checked;
  }
  EXPECT_EQ(checked, 10);  // nine tables reserve 255, CallType reserves 0
}

TEST_F(RecordStore, NextKeyReusesRemovedKeysAndSeesChangedKeys) {
  const DBTable* staff = T("Staff");
  std::vector<void*> recs;
  for (uint32_t k = 0; k < 6; ++k) recs.push_back(AddKeyed(staff, k));
  // Keys 0 to 5 are taken, so 6 is next. Removing 4 and 1 makes 1 the lowest free, and taking 1
  // again leaves 4.
  EXPECT_EQ(KeyText(staff), "6");
  db_.DestroyRecord(staff, recs[4]);
  db_.DestroyRecord(staff, recs[1]);
  EXPECT_EQ(KeyText(staff), "1");
  AddKeyed(staff, 1);
  EXPECT_EQ(KeyText(staff), "4");
  // A key rewritten in place (an update statement) frees the old value.
  *static_cast<uint8_t*>(recs[0]) = 200;
  // The key moves from 0 to 200 by writing the record's first byte, where Staff's u8 key sits.
  // After the note, 0 is free and is the lowest.
  db_.NoteRecordChanged(staff, recs[0]);
  EXPECT_EQ(KeyText(staff), "0");
  // Small tables notice a rewrite even without the note.
  *static_cast<uint8_t*>(recs[0]) = 0;
  EXPECT_EQ(KeyText(staff), "4");
}

TEST_F(RecordStore, NextKeyOnALargeTableFollowsNotedChanges) {
  const DBTable* loc = T("Location");
  std::vector<void*> recs;
  // Keys 0 to 1999 are taken, so 2000 is next.
  for (uint32_t k = 0; k < 2000; ++k) recs.push_back(AddKeyed(loc, k));
  EXPECT_EQ(KeyText(loc), "2000");
  uint16_t moved = 5000;
  memcpy(recs[10], &moved, 2);
  // Moving recs[10]'s u16 key, at the start of the record, to 5000 frees 10. Moving it back and
  // noting again takes 10, and the lowest free returns to 2000.
  db_.NoteRecordChanged(loc, recs[10]);
  EXPECT_EQ(KeyText(loc), "10");
  uint16_t back = 10;
  memcpy(recs[10], &back, 2);
  db_.NoteRecordChanged(loc, recs[10]);
  EXPECT_EQ(KeyText(loc), "2000");
}

// A 65,535-record table fills by "nextkey" and empties without quadratic
// cost: eight times the records take about eight times the work, where a
// walk per key would take sixty-four times. The work is this thread's CPU
// time, so other load on the machine does not enter it.
TEST_F(RecordStore, FillAndEmptyLargestKeyRangeQuickly) {
  const DBTable* loc = T("Location");  // u16 key, reserved 65535, maximum 65535
  auto fill_and_empty = [&](int count) {
    // Measures this thread's CPU time from the start of filling to the end of emptying.
    const double start = testing_support::ThreadCpuSeconds();
    std::vector<void*> recs;
    recs.reserve(static_cast<size_t>(count));
    char out[16];
    for (int i = 0; i < count; ++i) {
      // Each record takes the key FindNextKey offered, so the keys come out 0, 1, 2 and so on in
      // order, and the last is count minus 1.
      EXPECT_EQ(FindNextKey(loc, out), 0) << i;
      recs.push_back(AddKeyed(loc, static_cast<uint32_t>(strtoul(out, nullptr, 10))));
    }
    EXPECT_EQ(std::string(out), std::to_string(count - 1));
    // At 65535 records every key from 0 to 65534 is taken and 65535 is reserved, so nothing is
    // left.
    if (count == 65535) {
      EXPECT_EQ(FindNextKey(loc, out), -1);
    }
    // Empty from the middle outwards, so neither end of the list is special.
    for (size_t i = 0; i < recs.size(); i += 2) db_.DestroyRecord(loc, recs[i]);
    for (size_t i = 1; i < recs.size(); i += 2) db_.DestroyRecord(loc, recs[i]);
    EXPECT_EQ(db_.RecordCount(loc), 0);
    EXPECT_EQ(KeyText(loc), "0");
    return testing_support::ThreadCpuSeconds() - start;
  };
  // The best of two of each: a cold cache only ever adds work.
  const double small = std::min(fill_and_empty(8192), fill_and_empty(8192));
  // The bound of 22 times lies between the linear ratio of about 8 and the quadratic one of about
  // 64.
  const double large = std::min(fill_and_empty(65535), fill_and_empty(65535));
  printf("8192 records: %.3f s, 65535 records: %.3f s\n", small, large);
  // The 0.5 s of slack covers a busy machine pausing the large run.
  EXPECT_LT(large, 22 * small + 0.5) << "8192: " << small << " s, 65535: " << large << " s";
}

// --- contexts ---------------------------------------------------------------------

TEST(DBContexts, TwoContextsHoldIndependentRecords) {
  // Two contexts, neither installed as current, used through their own methods.
  DBContext a, b;
  const DBTable* zone = GetTableByName("Zone");
  void* ra = a.CreateThing(zone);
  *static_cast<uint8_t*>(ra) = 0;
  void* rb0 = b.CreateThing(zone);
  *static_cast<uint8_t*>(rb0) = 0;
  void* rb1 = b.CreateThing(zone);
  *static_cast<uint8_t*>(rb1) = 1;
  EXPECT_EQ(a.RecordCount(zone), 1);
  EXPECT_EQ(b.RecordCount(zone), 2);
  char out[16];
  // a holds only key 0, so 1 is free; b holds 0 and 1, so 2 is free.
  ASSERT_EQ(a.FindNextKey(zone, out), 0);
  EXPECT_STREQ(out, "1");
  ASSERT_EQ(b.FindNextKey(zone, out), 0);
  EXPECT_STREQ(out, "2");
  uint8_t one = 1;
  EXPECT_EQ(a.GetDBRecordWithStruct(zone, &one), nullptr);
  EXPECT_EQ(b.GetDBRecordWithStruct(zone, &one), rb1);
  // A container of one context is not a record of the other.
  DebugCapture log;
  // Destroying b's container through a logs and leaves b's list unchanged. HoldsThing reports
  // membership per context.
  a.DestroyThing(zone, RecordThing(rb1));
  EXPECT_TRUE(log.Contains("not in the 'table'"));
  EXPECT_EQ(b.RecordCount(zone), 2);
  EXPECT_TRUE(b.HoldsThing(zone, RecordThing(rb1)));
  EXPECT_FALSE(a.HoldsThing(zone, RecordThing(rb1)));

  // The free functions follow the current context.
  {
    // Nested scopes stack. Leaving the inner one returns the current context to a, so key 1 is no
    // longer found.
    ScopedCurrentDB use_a(&a);
    EXPECT_EQ(GetAnyDBRecord("Zone"), ra);
    EXPECT_EQ(&CurrentDB(), &a);
    {
      ScopedCurrentDB use_b(&b);
      EXPECT_EQ(GetAnyDBRecord("Zone"), rb0);
      EXPECT_EQ(GetDBRecord("Zone", &one), rb1);
    }
    EXPECT_EQ(GetDBRecord("Zone", &one), nullptr);
  }
  // After both scopes, the current context is the one in place before them, neither a nor b.
  EXPECT_NE(&CurrentDB(), &a);
  EXPECT_NE(&CurrentDB(), &b);
}

}  // namespace

namespace {

// State attached to a context by its type.
struct LayerState {
  int statements = 0;
};

TEST(DBContexts, AttachedStateIsPerContext) {
  DBContext a, b;
  // Attached<T> hands out one object of T per context, made on first use with T's default member
  // values, and returns the same reference on every later call.
  a.Attached<LayerState>().statements = 3;
  EXPECT_EQ(a.Attached<LayerState>().statements, 3);
  EXPECT_EQ(b.Attached<LayerState>().statements, 0);
  EXPECT_EQ(&a.Attached<LayerState>(), &a.Attached<LayerState>());
  EXPECT_NE(&a.Attached<LayerState>(), &b.Attached<LayerState>());
}

}  // namespace
