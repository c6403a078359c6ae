/*
 * Checks the record filter and the cursor-slot code. TestField is tested operator by operator on
 * raw number, text and bitmap bytes, and TestRecord on selectors chained by relations.
 * PrepareSelectors and FindNextRecord run against a fresh DBContext that is made current for each
 * test. LocateCursorSlot and LocateCursorInfo run against the implicit handle table, which is set
 * up and freed around each test. The selector tests need their context to be current before any
 * table lookup or record creation, and the slot tests need InitImplicitHandles to succeed first.
 */
#include "database/cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "database/db_context.h"
#include "platform/debug_out.h"

namespace {

// Clears the 32-byte, 256-bit set, then turns on each listed bit, counting from the low bit of
// each byte: bit 9 makes set[1] equal 0x02.
uint8_t Set256(std::initializer_list<int> bits, uint8_t (&set)[32]) {
  memset(set, 0, sizeof set);
  for (int b : bits) set[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  return 0;
}

// Every operator on every kind of field, straight on field bytes.
TEST(TestField, EveryOperatorOnNumbers) {
  uint8_t set[32];
  // Every "in" case uses this set, which holds bits 0 and 1, so a field passes only when the field
  // minus the number is 0 or 1.
  Set256({0, 1}, set);
  const struct {
    uint16_t kind;
    uint32_t field;
    int op;
    uint32_t number;
    int expected;
  } cases[] = {
      {DBFLD_U8, 5, kOpEqual, 5, 1},
      {DBFLD_U8, 5, kOpEqual, 6, 0},
      {DBFLD_U8, 5, kOpNotEqual, 6, 1},
      {DBFLD_U8, 5, kOpNotEqual, 5, 0},
      {DBFLD_U8, 5, kOpLess, 6, 1},
      {DBFLD_U8, 5, kOpLess, 5, 0},
      {DBFLD_U8, 5, kOpLessEqual, 5, 1},
      {DBFLD_U8, 5, kOpLessEqual, 4, 0},
      {DBFLD_U8, 5, kOpGreater, 4, 1},
      {DBFLD_U8, 5, kOpGreater, 5, 0},
      {DBFLD_U8, 5, kOpGreaterEqual, 5, 1},
      {DBFLD_U8, 5, kOpGreaterEqual, 6, 0},
      {DBFLD_U16, 60000, kOpGreater, 59999, 1},
      {DBFLD_U16, 60000, kOpEqual, 60000, 1},
      {DBFLD_U32, 4294967295u, kOpLess, 0, 1},  // signed: -1 < 0
      {DBFLD_U32, 2147483648u, kOpLess, 0, 1},
      {DBFLD_U32, 7, kOpGreater, 4294967295u, 1},
      {DBFLD_U32, 4294967295u, kOpEqual, 4294967295u, 1},
      // "in": (field - offset) in 0-255 and that bit set.
      {DBFLD_U8, 0, kOpIn, 0, 1},
      {DBFLD_U8, 1, kOpIn, 0, 1},
      {DBFLD_U8, 2, kOpIn, 0, 0},
      {DBFLD_U16, 300, kOpIn, 299, 1},
      {DBFLD_U16, 300, kOpIn, 301, 0},
      {DBFLD_U32, 600, kOpIn, 300, 0},
      // Operators for other kinds never pass on a number.
      {DBFLD_U8, 5, kOpContains, 5, 0},
      {DBFLD_U8, 5, kOpIncludes, 0, 0},
      {DBFLD_U8, 5, kOpIntersects, 0, 0},
      {DBFLD_U8, 5, kOpDialedBy, 5, 0},
  };
  for (const auto& c : cases) {
    uint8_t bytes[4];
    // The case's whole 32-bit value is copied in host byte order, and the size passed is 4 for
    // every kind.
    memcpy(bytes, &c.field, 4);
    EXPECT_EQ(TestField(c.kind, 4, c.op, set, c.number, bytes), c.expected)
        << "kind " << c.kind << " field " << c.field << " op " << c.op << " number " << c.number;
  }
}

TEST(TestField, EveryOperatorOnText) {
  const struct {
    const char* field;  // 8 bytes, NUL padded when shorter
    int op;
    const char* value;
    int expected;
  } cases[] = {
      {"Paul", kOpEqual, "PAUL", 1},      {"Paul", kOpEqual, "Pau", 0},
      {"Paul", kOpEqual, "Paula", 0},     {"ABCDEFGH", kOpEqual, "abcdefghXYZ", 1},  // over the field's size
      {"Paul", kOpNotEqual, "paul", 0},   {"Paul", kOpNotEqual, "", 1},
      {"", kOpNotEqual, "", 0},           {"", kOpEqual, "", 1},
      {"Anne", kOpContains, "NN", 1},     {"Anne", kOpContains, "nx", 0},
      {"Anne", kOpContains, "", 1},       {"", kOpContains, "", 0},
      {"ABCDEFGH", kOpContains, "GH", 1}, {"ABCDEFGH", kOpContains, "GHI", 0},
      {"PAUL", kOpDialedBy, "7285", 1},   {"QAUL", kOpDialedBy, "7285", 1},
      {"PAUL", kOpDialedBy, "728", 0},    {"PAUL", kOpDialedBy, "P285", 1},
      {"Paul", kOpLess, "Z", 0},          {"Paul", kOpIn, "x", 0},
      {"Paul", kOpIncludes, "1", 0},      {"Paul", kOpIntersects, "x", 0},
  };
  for (const auto& c : cases) {
    char field[8] = {};
    // strnlen caps the copy at 8, so "ABCDEFGH" fills the field with no NUL, and any shorter text
    // keeps the zero padding from the initializer.
    memcpy(field, c.field, strnlen(c.field, 8));
    // The cases show that equality ignores case and stops at the field's 8 bytes, so "abcdefghXYZ"
    // equals "ABCDEFGH". An empty value is contained in any non-empty field but not in an empty
    // one. "Dialed by" accepts a keypad digit or the letter itself at each position, and only at
    // full length.
    EXPECT_EQ(TestField(DBFLD_TEXT, 8, c.op, c.value, 0xffffffffu, field), c.expected)
        << c.field << " op " << c.op << " " << c.value;
  }
}

TEST(TestField, IncludesAndIntersectsOnEveryBitmapWidth) {
  for (int bytes : {1, 2, 4, 8, 16, 32}) {
    uint8_t map[32] = {};
    // Example for 2 bytes: top is 15, so map[1] becomes 0x80, and with 0x04 in map[0] the map
    // holds exactly bits 2 and 15.
    int top = bytes * 8 - 1;
    map[top / 8] = static_cast<uint8_t>(1u << (top % 8));
    map[0] |= 0x04;  // bit 2
    uint8_t set[32];
    Set256({top}, set);
    EXPECT_EQ(TestField(DBFLD_STRUCT, bytes, kOpIncludes, nullptr, static_cast<uint32_t>(top), map), 1) << bytes;
    EXPECT_EQ(TestField(DBFLD_STRUCT, bytes, kOpIncludes, nullptr, 2, map), 1) << bytes;
    EXPECT_EQ(TestField(DBFLD_STRUCT, bytes, kOpIncludes, nullptr, 3, map), 0) << bytes;
    // Bit top+1 lies past the width passed, so it fails even though map has room for 256 bits.
    EXPECT_EQ(TestField(DBFLD_STRUCT, bytes, kOpIncludes, nullptr, static_cast<uint32_t>(top + 1), map), 0) << bytes;
    EXPECT_EQ(TestField(DBFLD_STRUCT, bytes, kOpIntersects, set, 0, map), 1) << bytes;
    // From here on the set holds bits 3 and 200, and the operator loop below uses this set too.
    Set256({3, 200}, set);
    // Bit 200 lies beyond every map but the 256-bit one.
    EXPECT_EQ(TestField(DBFLD_STRUCT, bytes, kOpIntersects, set, 0, map), 0) << bytes;
    // Order and equality compare nothing on a map.
    for (int op : {kOpEqual, kOpNotEqual, kOpLess, kOpGreater, kOpContains, kOpIn}) {
      EXPECT_EQ(TestField(DBFLD_STRUCT, bytes, op, set, 0xffffffffu, map), 0) << bytes << " op " << op;
    }
  }
}

// Builds a selector from zero, so every member not named here starts zeroed.
DBSelector Sel(const DBField* f, int op, uint32_t number, int relation) {
  DBSelector s = {};
  s.field = f;
  s.op = op;
  s.number = number;
  s.relation = relation;
  return s;
}

TEST(TestRecord, RelationsDecideLeftToRight) {
  // A one-byte U8 field named V; rec holds 5, the value the pass selector asks for.
  static const DBField f = {"V", DBFLD_U8, 1, 0, nullptr, nullptr, 0};
  uint8_t rec[1] = {5};
  const DBSelector pass = Sel(&f, kOpEqual, 5, kRelNone);
  const DBSelector fail = Sel(&f, kOpEqual, 6, kRelNone);
  auto with = [](DBSelector s, int rel) {
    s.relation = rel;
    return s;
  };
  const struct {
    DBSelector a, b;
    int expected;
  } cases[] = {
      {with(pass, kRelAnd), pass, 1}, {with(pass, kRelAnd), fail, 0}, {with(fail, kRelAnd), pass, 0},
      {with(pass, kRelOr), fail, 1},  {with(fail, kRelOr), pass, 1},  {with(fail, kRelOr), fail, 0},
      {with(pass, kRelXor), pass, 1}, {with(pass, kRelXor), fail, 0}, {with(fail, kRelXor), pass, 1},
      {with(fail, kRelXor), fail, 0},
  };
  for (const auto& c : cases) {
    // The entries after the pair are zero-filled and end the list, as the all-zero case below
    // shows.
    DBSelector list[kMaxSelectors] = {c.a, c.b};
    EXPECT_EQ(TestRecord(list, rec), c.expected) << c.a.number << " rel " << c.a.relation << " " << c.b.number;
  }
  DBSelector dangling[kMaxSelectors] = {with(pass, kRelAnd)};
  EXPECT_EQ(TestRecord(dangling, rec), 0) << "a relation with nothing after it decides nothing";
  DBSelector none[kMaxSelectors] = {};
  // A list with no selector accepts the record.
  EXPECT_EQ(TestRecord(none, rec), 1);
}

class SelectorTest : public ::testing::Test {
 protected:
  DBContext db_;
  // db_ is declared first, so it is built before this scope and outlives it; the scope's
  // destructor restores whichever context was current before.
  ScopedCurrentDB scope_{&db_};
};

TEST_F(SelectorTest, PreparedSelectorsConvertTheValueOnce) {
  const DBTable* patient = GetTableByName("Patient");
  DBCursor c;
  ParsedSelector ps[2] = {};
  snprintf(ps[0].field, sizeof ps[0].field, "defaultside");
  ps[0].op = kOpEqual;
  // On the one-byte field the decimal part is read and the trailing x ignored, and 258 is cut to
  // its low byte, 2.
  snprintf(ps[0].value, sizeof ps[0].value, "258x");
  ps[0].relation = kRelAnd;
  snprintf(ps[1].field, sizeof ps[1].field, "keyfield");
  ps[1].op = kOpIn;
  ps[1].set[0] = 0x03;
  // For "in", the bitmap goes into the selector's value and the offset becomes its number.
  ps[1].offset = 7;
  char err[256];
  ASSERT_EQ(PrepareSelectors(&c, patient, ps, 2, err, sizeof err), nullptr);
  EXPECT_EQ(c.selectors[0].number, 2u) << "258 cut to the u8 width";
  EXPECT_EQ(c.selectors[1].field, patient->key_field);
  EXPECT_EQ(c.selectors[1].number, 7u);
  EXPECT_EQ(static_cast<uint8_t>(c.selectors[1].value[0]), 0x03);
  EXPECT_EQ(c.selectors[2].field, nullptr);

  // Prepared again as one selector on the text field name, the value stays the raw text and the
  // number is 0xffffffff.
  snprintf(ps[0].field, sizeof ps[0].field, "name");
  ASSERT_EQ(PrepareSelectors(&c, patient, ps, 1, err, sizeof err), nullptr);
  EXPECT_EQ(c.selectors[0].number, 0xffffffffu);
  EXPECT_STREQ(c.selectors[0].value, "258x");

  // Field names match case-sensitively: "KEYFIELD" is rejected, and the error text is returned in
  // place of nullptr.
  snprintf(ps[0].field, sizeof ps[0].field, "KEYFIELD");
  EXPECT_STREQ(PrepareSelectors(&c, patient, ps, 1, err, sizeof err), "ERROR: unknown selector field 'KEYFIELD'");
}

TEST_F(SelectorTest, FindNextRecordWalksFromThePosition) {
  const DBTable* staff = GetTableByName("Staff");
  for (uint8_t i : {4, 7, 9}) {
    auto* r = static_cast<uint8_t*>(db_.CreateThing(staff));
    ASSERT_NE(r, nullptr);
    // The test treats byte 0 as the Staff key, giving records 4, 7 and 9 in creation order.
    r[0] = i;
  }
  DBSelector sel[kMaxSelectors] = {Sel(staff->key_field, kOpGreater, 4, kRelNone)};
  // The search starts on the first record, key 4, which fails "> 4".
  Thing* pos = db_.Anchor(staff)->next;
  // The search returns record 7 and moves pos onto that record's Thing.
  auto* r = static_cast<uint8_t*>(FindNextRecord(staff, sel, &pos));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[0], 7);
  EXPECT_EQ(ThingRecord(pos), r);
  // From key 7's Thing, next is record 9 and next->next is null, so the walk starts from nothing.
  pos = pos->next->next;
  EXPECT_EQ(FindNextRecord(staff, sel, &pos), nullptr);
  EXPECT_EQ(pos, nullptr);
  EXPECT_EQ(FindNextRecord(staff, sel, &pos), nullptr);

  DBSelector none[kMaxSelectors] = {};
  Thing* first = db_.Anchor(staff)->next;
  pos = first;
  // With no selectors, the record at the start position matches and pos stays on it, so a search
  // includes its start.
  EXPECT_EQ(FindNextRecord(staff, none, &pos), ThingRecord(first));
  EXPECT_EQ(pos, first);

  DebugCapture log;
  EXPECT_EQ(FindNextRecord(nullptr, sel, &pos), nullptr);
  EXPECT_TRUE(log.Contains("FindNextRecord(): table was NULL\n"));
}

class CursorSlotTest : public ::testing::Test {
 protected:
  // The ASSERT stops each test here when the handle table cannot be set up.
  void SetUp() override { ASSERT_EQ(InitImplicitHandles(), 0); }
  void TearDown() override { FreeImplicitHandles(); }
};

TEST_F(CursorSlotTest, RequestersFindTheirSlots) {
  // Modules 0 and 76 report no sub-devices, modules 1 and 75 report 22, and module 79 reports 112.
  EXPECT_EQ(NumSubDevs(0), 0);
  EXPECT_EQ(NumSubDevs(1), 22);
  EXPECT_EQ(NumSubDevs(75), 22);
  EXPECT_EQ(NumSubDevs(76), 0);
  EXPECT_EQ(NumSubDevs(79), 112);
  const struct {
    int queue, module, tag5, tag6;
    int slot;  // -1: no slot
  } cases[] = {
      {9, 79, 0, 0, 9},     {20, 5, 3, 4, 20},  {0, 0, 0, 0, 0},    {6, 5, 2, 0, 21},   {6, 5, 3, 0, 22},
      {6, 5, 4, 0, -1},     {18, 5, 0, 0, 23},  {18, 5, 0, 19, 42}, {18, 5, 0, 20, -1}, {18, 79, 0, 109, 132},
      {18, 79, 0, 110, -1}, {18, 77, 0, 0, -1}, {6, 0, 2, 0, -1},   {21, 79, 0, 0, -1}, {-1, 79, 0, 0, -1},
      {9, 80, 0, 0, -1},    {9, -1, 0, 0, -1},
  };
  // From the table, queues 0, 9 and 20 map to their own number, and 21 has no slot. Queue 6 uses
  // tag5: 2 gives 21 and 3 gives 22. Queue 18 gives 23+tag6, so tag6 19 on module 5 gives 42. Tag6
  // 20 finds nothing on module 5, which has 22 sub-devices, while module 79 accepts 109 (slot 132)
  // but not 110.
  for (const auto& c : cases) {
    DBCursor** slot = LocateCursorSlot(nullptr, c.queue, c.module, c.tag5, c.tag6);
    if (c.slot < 0) {
      EXPECT_EQ(slot, nullptr) << c.queue << " " << c.module << " " << c.tag5 << " " << c.tag6;
      continue;
    }
    ASSERT_NE(slot, nullptr) << c.queue << " " << c.module;
    EXPECT_EQ(slot, &ImplicitHandles[c.module][c.slot]) << c.queue << " " << c.module << " " << c.tag6;
    *slot = new DBCursor();
    int q = -1, m = -1, t5 = -1, t6 = -1;
    ASSERT_EQ(LocateCursorInfo(*slot, &q, &m, &t5, &t6), 0);
    EXPECT_EQ(q, c.queue);
    EXPECT_EQ(m, c.module);
    // Tags come back only for queues 6 and 18; other queues report 0 whatever was passed.
    EXPECT_EQ(t5, c.queue == 6 || c.queue == 18 ? c.tag5 : 0);
    EXPECT_EQ(t6, c.queue == 6 || c.queue == 18 ? c.tag6 : 0);
  }
  int q, m, t5, t6;
  // QuickCursor sits in no slot, so its lookup fails with -1.
  EXPECT_EQ(LocateCursorInfo(&QuickCursor, &q, &m, &t5, &t6), -1);
}

TEST_F(CursorSlotTest, DatabaseClientQueueNamesTheFirstRequester) {
  char text[] = "18 79 0 7 select name from staff";
  char* statement = text;
  DebugCapture log;
  // Queue 10 from module 3 reads the four leading numbers as the first requester, here queue 18 on
  // module 79 with tag6 7, and advances statement past them.
  DBCursor** slot = LocateCursorSlot(&statement, 10, 3, 0, 0);
  // Queue 18 maps to 23+tag6 in the table above, so slot 30 equals kQueueSlots+9, which puts
  // kQueueSlots at 21.
  EXPECT_EQ(slot, &ImplicitHandles[79][kQueueSlots + 9]);
  EXPECT_STREQ(statement, "select name from staff");
  EXPECT_TRUE(log.Contains("MQ_DEV_DATCLI: 18 79 0 7 \"select name from staff\"\n"));

  char connect[] = "connect";
  statement = connect;
  // Without a prefix, connect takes the sender's own slot, module 3 queue 10, and the next
  // statement finds no slot.
  EXPECT_EQ(LocateCursorSlot(&statement, 10, 3, 0, 0), &ImplicitHandles[3][10]);
  char bad[] = "select x";
  statement = bad;
  EXPECT_EQ(LocateCursorSlot(&statement, 10, 3, 0, 0), nullptr);
  // A forwarded requester out of range finds nothing.
  char far[] = "30 79 0 0 next";
  statement = far;
  // Queue 30 and module 80 lie outside the ranges the table above accepts.
  EXPECT_EQ(LocateCursorSlot(&statement, 10, 3, 0, 0), nullptr);
  char module80[] = "9 80 0 0 next";
  statement = module80;
  EXPECT_EQ(LocateCursorSlot(&statement, 10, 3, 0, 0), nullptr);
}

// A forwarded statement is another module's text: its control bytes reach the
// log escaped, one line each, and a secret stays withheld.
TEST_F(CursorSlotTest, DatabaseClientQueueStatementsAreLoggedEscaped) {
  struct Case {
    std::string statement;
    const char* logged;
  };
  const Case cases[] = {
      {"18 79 0 7 select name from staff where name = \"\x1b[2J\x07\"\r\nforged line",
       "MQ_DEV_DATCLI: 18 79 0 7 \"select name from staff where name = \"\\x1B[2J\\x07\"\\r\\nforged line\"\n"},
      {"18 79 0 7 select password from access where name = \"\x1b\"", "MQ_DEV_DATCLI: 18 79 0 7 \"(withheld)\"\n"},
  };
  for (const Case& c : cases) {
    // A writable copy is made because LocateCursorSlot moves a char pointer and the cases are
    // const.
    std::string text = c.statement;
    char* statement = text.data();
    DebugCapture log;
    EXPECT_NE(LocateCursorSlot(&statement, 10, 3, 0, 0), nullptr) << c.logged;
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    // Each logged character must be a newline or printable ASCII, so the statement's escape byte
    // and CR LF can neither start a log line nor reach a terminal raw.
    for (char ch : log.Text())
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch <= 0x7E)) << int{static_cast<unsigned char>(ch)};
  }
}

}  // namespace
