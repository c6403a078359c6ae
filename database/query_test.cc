/*
 * Runs whole statements through DoQuery against a fresh database made current for each test, and
 * compares the exact reply texts. The fixture owns the database, the scope object built on it, and
 * a default cursor that carries select state from one statement to the following "next". TearDown
 * clears any services a test installed, so its hooks and handlers are not called later. Records
 * reads a table's raw bytes in list order, which lets tests show that refused statements leave
 * every record unchanged.
 */
#include "database/query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/db_context.h"
#include "platform/debug_out.h"

namespace {

class QueryTest : public ::testing::Test {
 protected:
  // Services are set for the whole process by SetQueryServices, and the lambdas a test installs
  // capture its locals. Resetting to nullptr keeps them from being called after those locals are
  // gone.
  void TearDown() override { SetQueryServices(nullptr); }

  // Copies the statement into a writable, NUL-terminated buffer because parsing splits it in
  // place. The fixture cursor is used unless another is given. With hooks 0, the statement reaches
  // no notify hook, as one begun with "quietly" does not (see the hooks test below).
  std::string Q(const std::string& statement, DBCursor* c = nullptr, int hooks = 1) {
    std::vector<char> buf(statement.begin(), statement.end());
    buf.push_back('\0');
    return DoQuery(c != nullptr ? c : &cursor_, buf.data(), hooks);
  }

  // Every record of a table, byte for byte, in list order.
  std::vector<std::vector<uint8_t>> Records(const char* table_name) {
    const DBTable* t = GetTableByName(table_name);
    std::vector<std::vector<uint8_t>> out;
    for (void* r = db_.FirstRecord(t); r != nullptr; r = db_.NextRecord(r)) {
      auto* p = static_cast<uint8_t*>(r);
      // record_size bytes are copied from each record, so the comparison covers every stored byte,
      // including unused ones.
      out.emplace_back(p, p + t->record_size);
    }
    return out;
  }

  // Inserts one staff record with type and active both 1 and the given homezones bitmap text.
  // ASSERT_EQ in a void helper returns only from the helper, so the calling test goes on after a
  // failed insert.
  void AddStaff(int index, const char* name, const char* zones) {
    char s[256];
    snprintf(s, sizeof s, "insert into staff index name type active homezones values %d \"%s\" 1 1 %s", index, name,
             zones);
    ASSERT_EQ(Q(s), "OK: 1 row inserted") << s;
  }

  // Members are built in declaration order, so db_ exists before scope_ takes its address, and db_
  // is destroyed after scope_.
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  // The cursor Q uses by default, so select state carries from one Q call to the next within a
  // test.
  DBCursor cursor_;
};

// Each value, the last included, is followed by a blank, and text comes back quoted. "select *"
// lists every field in table order. Once the records are used up, a cursor answers EOF once and
// then "invalid cursor", so a second next is an error rather than a repeated EOF.
TEST_F(QueryTest, SelectAnswersValuesEachFollowedByABlank) {
  ASSERT_EQ(Q("insert into patient index name image defaultlocation defaultside values 12 \"North\" 3 4 1"),
            "OK: 1 row inserted");
  EXPECT_EQ(Q("select index name from patient"), "12 \"North\" ");
  EXPECT_EQ(Q("next"), "EOF");
  EXPECT_EQ(Q("next"), "ERROR: invalid cursor");
  EXPECT_EQ(Q("select * from patient"), "12 \"North\" 3 4 1 ");
  ASSERT_EQ(Q("insert into patient index name values 13 \"South\""), "OK: 1 row inserted");
  // quickselect puts every matching record into one reply, so the next after it is already EOF.
  EXPECT_EQ(Q("quickselect index name from patient"), "12 \"North\" 13 \"South\" ");
  EXPECT_EQ(Q("next"), "EOF");
  EXPECT_EQ(Q("next"), "ERROR: invalid cursor");
  // Plain select walks one record per statement.
  EXPECT_EQ(Q("select name from patient"), "\"North\" ");
  EXPECT_EQ(Q("next"), "\"South\" ");
  EXPECT_EQ(Q("next"), "EOF");
  // No match gives EOF straight away, for select and quickselect alike.
  EXPECT_EQ(Q("select name from patient where index = 99"), "EOF");
  EXPECT_EQ(Q("quickselect name from patient where index = 99"), "EOF");
}

// 4294967295 stored in number reads back as -1, so the field is shown as signed 32-bit. A
// 20-character zonename comes back whole. localannun with bits 0 and 127 prints as 16 hex bytes:
// 01 in the first byte for bit 0 and 80 in the last for bit 127.
TEST_F(QueryTest, BitmapsArraysSignedNumbersAndFullTextFields) {
  ASSERT_EQ(Q("insert into badge index sensor number values 1 2 4294967295"), "OK: 1 row inserted");
  EXPECT_EQ(Q("select number from badge"), "-1 ");
  ASSERT_EQ(Q("insert into zone zoneid zonename localannun values 3 \"ABCDEFGHIJKLMNOPQRST\" [0 127]"),
            "OK: 1 row inserted");
  EXPECT_EQ(Q("select zonename localannun from zone"), "\"ABCDEFGHIJKLMNOPQRST\" [#01000000000000000000000000000080] ");
  // types holds 64 elements: 1, CT_BATH, 3, then 61 zeros from i = 3 to 63. The closing brace is
  // added in the statement itself.
  std::string types = "{1 CT_BATH 3";
  for (int i = 3; i < 64; ++i) types += " 0";
  ASSERT_EQ(Q("insert into callmapping mapindex name calltypes values 1 \"map\" " + types + " }"),
            "OK: 1 row inserted");
  // An array needs all its elements.
  EXPECT_EQ(Q("insert into callmapping mapindex calltypes values 2 {1 2 }"),
            "ERROR: invalid value '1 2 }' for field 'CallTypes'");
  // CT_BATH comes back as its number, 12, in the second element.
  std::string ct = Q("select calltypes from callmapping");
  EXPECT_EQ(ct.substr(0, 10), "{ 1 12 3 0");
  EXPECT_EQ(ct.substr(ct.size() - 4), "0 } ");
}

// The row does not fit in kMaxResultLength (491). The key, two zero fields and the name take 13
// characters, and each 64-zero array takes 2 + 128 + 2 = 132, for 277 in all. The esctimes array
// would add 2 + 64 * 6 + 2 = 388, making 665, so the reply stops before it instead of cutting it.
TEST_F(QueryTest, PlainSelectStopsAtTheLastWholeValueThatFits) {
  std::string times = "{";
  for (int i = 0; i < 64; ++i) times += " 65535";
  ASSERT_EQ(Q("insert into callmapping mapindex name esctimes values 1 \"wide\" " + times + " }"),
            "OK: 1 row inserted");
  // 64 calltypes and 64 esctypes fit; the 64 esctimes would pass 491.
  std::string r = Q("select * from callmapping");
  EXPECT_LE(r.size(), 491u);
  std::string zeros = "{ ";
  for (int i = 0; i < 64; ++i) zeros += "0 ";
  zeros += "} ";
  EXPECT_EQ(r, "1 0 0 \"wide\" " + zeros + zeros);
  // A quick select never sends a cut record.
  EXPECT_EQ(Q("quickselect * from callmapping"), "ERROR: quickresult too big!");
}

// Each reply entry is 23 characters. 21 * 23 = 483 fits within 491 and 22 * 23 = 506 does not, so
// the first reply holds zones 0 to 20 and the next resumes at 21 with the remaining 4.
TEST_F(QueryTest, QuickSelectCutAt491CharactersContinuesWithTheHeldRecord) {
  // Each record text is a quote, 20 characters, a quote and a blank: 21 fit.
  for (int i = 0; i < 25; ++i) {
    char s[128];
    snprintf(s, sizeof s, "insert into zone zoneid zonename values %d \"zone%016d\"", i, i);
    ASSERT_EQ(Q(s), "OK: 1 row inserted");
  }
  std::string first = Q("quickselect zonename from zone");
  EXPECT_EQ(first.size(), 21u * 23u);
  EXPECT_EQ(first.substr(0, 23), "\"zone0000000000000000\" ");
  std::string second = Q("next");
  EXPECT_EQ(second.size(), 4u * 23u);
  EXPECT_EQ(second.substr(0, 23), "\"zone0000000000000021\" ");
  EXPECT_EQ(Q("next"), "EOF");
}

// selectnext COUNT START, with records 0 to 5: start 3 and count 2 give 3 and 4. Count 10 from
// start 4 stops at the table end after 2 records. A start past the end answers EOF at once.
TEST_F(QueryTest, SelectnextSkipsStartAndSendsAtMostCount) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Q("insert into staff index name values " + std::to_string(i) + " \"s" + std::to_string(i) + "\""),
              "OK: 1 row inserted");
  }
  EXPECT_EQ(Q("selectnext 2 3 index from staff"), "3 4 ");
  EXPECT_EQ(Q("next"), "EOF");
  EXPECT_EQ(Q("selectnext 10 4 index from staff"), "4 5 ");
  EXPECT_EQ(Q("next"), "EOF");
  EXPECT_EQ(Q("selectnext 1 9 index from staff"), "EOF");
}

// count answers a bare number with no trailing blank. For masterid 5 with buttontype 1 or 2,
// buttons 1, 2 and 5 match, giving 3: button 3 has type 3 and button 4 has masterid 6.
TEST_F(QueryTest, CountAnswersOneNumberThenEof) {
  const int buttons[][3] = {{1, 1, 5}, {2, 2, 5}, {3, 3, 5}, {4, 1, 6}, {5, 2, 5}};
  for (const auto& b : buttons) {
    char s[128];
    snprintf(s, sizeof s, "insert into masterbuttons buttonindex buttontype masterid values %d %d %d", b[0], b[1],
             b[2]);
    ASSERT_EQ(Q(s), "OK: 1 row inserted");
  }
  EXPECT_EQ(Q("select count from masterbuttons where masterid = 5 and buttontype in [ 1 2 ]"), "3");
  EXPECT_EQ(Q("next"), "EOF");
  EXPECT_EQ(Q("select count from masterbuttons"), "5");
  EXPECT_EQ(Q("select count from masterbuttons where masterid = 7"), "0");
}

// Location 40 holds sides 0, 1 and 2. "in [ 0 1 ]" keeps indexes 0 and 1 and drops side 2, and the
// record at location 41 fails the first selector. Only index 2 has side 2, hence 1.
TEST_F(QueryTest, SideSelectorPassesSidesZeroAndOne) {
  for (int side = 0; side < 3; ++side) {
    ASSERT_EQ(Q("insert into patient index name defaultlocation defaultside values " + std::to_string(side) +
                " \"p\" 40 " + std::to_string(side)),
              "OK: 1 row inserted");
  }
  ASSERT_EQ(Q("insert into patient index name defaultlocation defaultside values 9 \"q\" 41 0"), "OK: 1 row inserted");
  EXPECT_EQ(Q("quickselect index from patient where defaultlocation = 40 and defaultside in [ 0 1 ]"), "0 1 ");
  EXPECT_EQ(Q("select count from patient where defaultside in [ 2 ]"), "1");
}

// Empty texts as selector values: != "" counts the 2 records with a non-empty pushtoken, and = ""
// finds the 1 empty name. contains "" gives 2, not all 3 records.
TEST_F(QueryTest, PushTokenCountAndEmptyTextSelectors) {
  ASSERT_EQ(Q("insert into mobileapp index name pushtoken values 1 \"a\" \"tok\""), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into mobileapp index name pushtoken values 2 \"\" \"\""), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into mobileapp index name pushtoken values 3 \"b\" \"x\""), "OK: 1 row inserted");
  EXPECT_EQ(Q("select count from mobileapp where pushtoken != \"\""), "2");
  EXPECT_EQ(Q("select count from mobileapp where name contains \"\""), "2");
  EXPECT_EQ(Q("select count from mobileapp where name = \"\""), "1");
}

// clrbit with no where touches all 3 records and counts each as updated, even where bit 5 was
// already clear, leaving no record that includes 5.
TEST_F(QueryTest, UpdateSetsFieldsFunctionsAndRefusesTheKey) {
  ASSERT_EQ(Q("insert into staffgroup index name staff values 1 \"g1\" [3 5]"), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into staffgroup index name staff values 2 \"g2\" [5]"), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into staffgroup index name staff values 3 \"g3\" [4]"), "OK: 1 row inserted");
  EXPECT_EQ(Q("update staffgroup clrbit( staff , 5 )"), "OK: 3 row(s) updated");
  EXPECT_EQ(Q("select count from staffgroup where staff includes 5"), "0");
  // bitstate is answered as a field value of 0 or 1, in the position where it appears in the field
  // list.
  EXPECT_EQ(Q("select bitstate( staff , 3 ) name from staffgroup where index = 1"), "1 \"g1\" ");
  EXPECT_EQ(Q("update staffgroup setbit( staff , 255 ) where index = 2"), "OK: 1 row(s) updated");
  EXPECT_EQ(Q("update staffgroup flipbit( staff , 4 ) name = \"G3\" where index = 3"), "OK: 1 row(s) updated");
  // Bit 4 was the only bit of record 3, so after flipbit its whole bitmap prints as 64 zero hex
  // digits.
  EXPECT_EQ(Q("select name staff from staffgroup where index = 3"), "\"G3\" [#" + std::string(64, '0') + "] ");
  EXPECT_EQ(Q("select bitstate( staff , 255 ) from staffgroup where index = 2"), "1 ");

  // A key change is refused when a record matches, but with no matching record the update runs and
  // reports 0 rows.
  EXPECT_EQ(Q("update staffgroup set index = 9 where index = 1"), "ERROR: attempt to update keyfield");
  EXPECT_EQ(Q("update staffgroup set index = 9 where index = 77"), "OK: 0 row(s) updated");
  EXPECT_EQ(Q("update staffgroup where index = 1 set name = \"x\""),
            "ERROR: syntax error in update: 'where' precedes 'set'");
  // "set name \"all\"" is accepted without '=', and the = selector then matches the stored "all"
  // against "ALL" regardless of case.
  EXPECT_EQ(Q("update staffgroup set name \"all\""), "OK: 3 row(s) updated");
  EXPECT_EQ(Q("select count from staffgroup where name = \"ALL\""), "3");
}

// Each bit function checks its index in the same three ways, each with its own message prefix: not
// a number, negative, or at least the field width (256 here). An unknown field is refused with its
// own message. The records are compared before and after to show that none of these writes
// anything.
TEST_F(QueryTest, BitFunctionErrors) {
  ASSERT_EQ(Q("insert into staffgroup index name values 1 \"g\""), "OK: 1 row inserted");
  const struct {
    const char* statement;
    const char* answer;
  } cases[] = {
      {"select bitstate( staff , x ) from staffgroup", "ERROR: BitState: can't parse bit index arg 'x'"},
      {"select bitstate( staff , -1 ) from staffgroup", "ERROR: BitState: bit index can not be negative"},
      {"select bitstate( staff , 256 ) from staffgroup", "ERROR: BitState: bit index exceedes field width"},
      {"update staffgroup setbit( staff , y )", "ERROR: ChangeBit: can't parse bit index arg 'y'"},
      {"update staffgroup clrbit( staff , -3 )", "ERROR: ChangeBit: bit index can not be negative"},
      {"update staffgroup setbit( staff , 256 )", "ERROR: ChangeBit: bit index exceedes field width"},
      {"update staffgroup flipbit( staff , z )", "ERROR: FlipBit: can't parse bit index arg 'z'"},
      {"update staffgroup flipbit( staff , -1 )", "ERROR: FlipBit: bit index can not be negative"},
      {"update staffgroup flipbit( name , 256 )", "ERROR: FlipBit: bit index exceedes field width"},
      {"update staffgroup setbit( nosuch , 1 )", "ERROR: unknown field 'nosuch'"},
  };
  auto before = Records("staffgroup");
  for (const auto& c : cases) EXPECT_EQ(Q(c.statement), c.answer) << c.statement;
  EXPECT_EQ(Records("staffgroup"), before);
}

// nextkey is matched in any case, and the reply names the key it used: 0 for the first patient,
// then 1. An insert that sets no key field is refused.
TEST_F(QueryTest, InsertKeysNextkeyAndLimits) {
  EXPECT_EQ(Q("insert into patient index name image defaultlocation defaultside values nextkey \"Ann\" 65535 4 1"),
            "OK: 1 row inserted, used nextkey 0");
  EXPECT_EQ(Q("insert into patient index name values NEXTKEY \"Bob\""), "OK: 1 row inserted, used nextkey 1");
  EXPECT_EQ(Q("insert into patient index name values 1 \"Dup\""), "ERROR: insert failed key already exists in table");
  EXPECT_EQ(Q("insert into patient name values \"NoKey\""), "ERROR: no key supplied for insert");
  EXPECT_EQ(Q("select count from patient"), "2");
  // Keys compare as stored: -1 in a u8 key is 255.
  EXPECT_EQ(Q("insert into staff index name values 255 \"top\""), "OK: 1 row inserted");
  EXPECT_EQ(Q("insert into staff index name values -1 \"wrap\""), "ERROR: insert failed key already exists in table");
  EXPECT_EQ(Q("insert into staff index name values 511 \"wrap\""), "ERROR: insert failed key already exists in table");
  // Setting holds at most 10 records; its key is text.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Q("insert into setting name value values \"k" + std::to_string(i) + "\" \"v\""), "OK: 1 row inserted");
  }
  EXPECT_EQ(Q("insert into setting name value values \"k99\" \"v\""), "ERROR: insert failed table full");
  // Text keys compare without case: "K3" deletes the record stored as "k3", and "K1" collides with
  // "k1". The delete frees one of the 10 places, and "insert ... *" then sets every field in table
  // order.
  EXPECT_EQ(Q("delete from setting where name = \"K3\""), "OK: 1 row(s) deleted");
  EXPECT_EQ(Q("insert into setting name value values \"K1\" \"v\""),
            "ERROR: insert failed key already exists in table");
  EXPECT_EQ(Q("insert into setting * values \"k3\" \"again\""), "OK: 1 row inserted");
  EXPECT_EQ(Q("select value from setting where name = \"k3\""), "\"again\" ");
}

// An incomplete last row is reported only after the complete rows before it were inserted, so rows
// 4 to 6 stay and the count reaches 6.
TEST_F(QueryTest, QuickinsertInsertsWholeRows) {
  EXPECT_EQ(Q("quickinsert into staff index name values 1 \"a\" 2 \"b\" 3 \"c\""), "OK: 3 rows insertered");
  EXPECT_EQ(Q("quickinsert into staff index name values 4 \"d\" 5 \"e\" 6 \"f\" 7"),
            "ERROR: incomplete list of values for last quickinsert row");
  EXPECT_EQ(Q("select count from staff"), "6");
  // A failing row ends the statement; the rows before it stay.
  EXPECT_EQ(Q("quickinsert into staff index name values 8 \"h\" 1 \"dup\" 9 \"i\""),
            "ERROR: insert failed key already exists in table");
  EXPECT_EQ(Q("select count from staff"), "7");
}

// The constant name is case-sensitive, so ct_bath is refused and no calltype record is left
// behind.
TEST_F(QueryTest, AValueThatFailsToDecodeIsAnErrorAndLeavesNoHalfRecord) {
  EXPECT_EQ(Q("insert into calltype calltype priority longname values ct_bath 3 \"x\""),
            "ERROR: invalid value 'ct_bath' for field 'CallType'");
  EXPECT_EQ(Q("select count from calltype"), "0");
  ASSERT_EQ(Q("insert into calltype calltype priority longname values CT_BATH 3 \"bath\""), "OK: 1 row inserted");
  EXPECT_EQ(Q("select calltype from calltype"), "12 ");
  // Thirty values into a star insert on faulttype are refused, while 29 fill pagersettings,
  // matching kMaxInsertStarFields.
  std::string thirty = "insert into faulttype * values";
  for (int i = 0; i < 30; ++i) thirty += " 1";
  EXPECT_EQ(Q(thirty), "ERROR: table has too many fields for 'insert into *' query");
  EXPECT_EQ(Q("select count from faulttype"), "0");
  std::string twentynine = "insert into pagersettings * values";
  for (int i = 0; i < 29; ++i) twentynine += " 1";
  EXPECT_EQ(Q(twentynine), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into shift index name weekdays values 1 \"day\" [0 6]"), "OK: 1 row inserted");
  auto before = Records("shift");
  // The name set earlier in the same statement is not kept either. Bits 0 and 6 print back as
  // [#41].
  EXPECT_EQ(Q("update shift set name = \"night\" weekdays = [#0] where index = 1"),
            "ERROR: invalid value '[#0]' for field 'WeekDays'");
  EXPECT_EQ(Records("shift"), before) << "the record is changed whole or not at all";
  EXPECT_EQ(Q("select weekdays from shift"), "[#41] ");
}

// The unquoted a"b is stored without complaint. In stored text, the tab sent inside quotes comes
// back as a blank.
TEST_F(QueryTest, StoredTextLosesQuotesAndControlBytes) {
  ASSERT_EQ(Q("insert into staff index name values 1 a\"b"), "OK: 1 row inserted");
  ASSERT_EQ(Q("update staff set name = \"x\ty\" where index = 1"), "OK: 1 row(s) updated");
  EXPECT_EQ(Q("select name from staff"), "\"x y\" ");
}

// Three selectors must all be joined by "and", while two may be joined by "or" or "xor".
TEST_F(QueryTest, WhereClausesWithThreeSelectorsMustUseAnd) {
  for (int i = 0; i < 4; ++i) AddStaff(i, ("n" + std::to_string(i)).c_str(), "[]");
  EXPECT_EQ(Q("select count from staff where index >= 1 and index <= 2 and type = 1"), "2");
  EXPECT_EQ(Q("select count from staff where index = 1 or index = 3"), "2");
  EXPECT_EQ(Q("select count from staff where index = 1 and index = 2 or type = 1"),
            "ERROR: only 'and' can be used in where clauses with more than two fields");
  EXPECT_EQ(Q("select count from staff where index = 1 xor index = 3"), "1");
  EXPECT_EQ(Q("select count from staff where index = 9 xor index = 3"), "1");
}

// "fields" lists the capitalized field names each followed by a blank. "keyfield" answers the
// single key name with no blank. Both are followed by EOF. For the unknown name "settings",
// keyfield answers EOF and leaves no valid cursor. Neither word may be used as a field in an
// update.
TEST_F(QueryTest, FieldAndKeyfieldListings) {
  EXPECT_EQ(Q("select fields from staff"), "Index Name Type Active HomeZones ");
  EXPECT_EQ(Q("next"), "EOF");
  EXPECT_EQ(Q("select keyfield from staff"), "Index");
  EXPECT_EQ(Q("next"), "EOF");
  EXPECT_EQ(Q("select keyfield from settings"), "EOF");
  EXPECT_EQ(Q("next"), "ERROR: invalid cursor");
  EXPECT_EQ(Q("update staff set fields = 1"), "ERROR: invalid special query");
}

// Statement kinds that need no table. With no services installed, save fails and autosaveoff still
// answers OK. Once services are set, each statement calls its handler exactly once.
TEST_F(QueryTest, StatementKindsWithoutATable) {
  EXPECT_EQ(Q("next"), "ERROR: invalid cursor");
  EXPECT_EQ(Q("connect"), "ERROR: shouldn't have gotten here, ConMode!");
  EXPECT_EQ(Q("disc"), "ERROR: shouldn't have gotten here, DiscMode!");
  EXPECT_EQ(Q("reset"), "OK: cursor reset");
  EXPECT_EQ(Q("autosaveoff"), "OK: autosave off");
  EXPECT_EQ(Q("save"), "ERROR: database save failed!");
  EXPECT_EQ(Q("unlockall"), "OK: all locks released");
  EXPECT_EQ(Q("logcommit"), "OK: commit logged");
  QueryServices s;
  int saves = 0, off = 0;
  s.save = [&] { return ++saves, 0; };
  s.autosave_off = [&] { ++off; };
  SetQueryServices(&s);
  EXPECT_EQ(Q("save"), "OK: database saved to flash.");
  EXPECT_EQ(Q("autosaveoff"), "OK: autosave off");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(off, 1);
}

// 23 is the length of "select index from staff", so ok512 is exactly 512 characters, padded with
// blanks the tokenizer passes over. One more character is refused before anything else is read.
// The 512-character statement with a long quoted value is accepted for length and then fails on
// the 130-character selector limit.
TEST_F(QueryTest, StatementLengthLimits) {
  std::string pad = "select index from staff where name = \"";
  std::string s512 = pad + std::string(512 - pad.size() - 1, 'a') + "\"";
  ASSERT_EQ(s512.size(), 512u);
  // The value is longer than a selector may be, but the length is accepted.
  EXPECT_EQ(Q(s512), "ERROR: selectors must be less than 130 characters");
  std::string ok512 = "select index from staff" + std::string(512 - 23, ' ');
  EXPECT_EQ(Q(ok512), "EOF");
  EXPECT_EQ(Q(ok512 + " "), "ERROR: request exceeds max length of 512");
  EXPECT_EQ(Q(""), "ERROR: zero-length query");
}

// validate refuses any record whose first byte, the staff index, is 2, so both updates of record 2
// fail, quiet or not. notify gets a pre and a post call for each change: mode 3 for the inserts
// and 2 for the update in this test. notify is skipped for the quiet and hooks-0 statements.
// changed runs once for each of the 5 statements that succeed, the quiet ones included.
TEST_F(QueryTest, HooksSeeEveryChangeUnlessQuiet) {
  std::vector<std::string> calls;
  QueryServices s;
  s.notify = [&](bool pre, int mode, const DBTable* t, void* rec) {
    calls.push_back(std::string(pre ? "pre " : "post ") + std::to_string(mode) + " " + t->name + " " +
                    std::to_string(*static_cast<uint8_t*>(rec)));
  };
  int changed = 0;
  s.changed = [&](const DBTable*) { ++changed; };
  s.validate = [&](const DBTable*, int, void* rec, const DBField* const*, int) {
    return *static_cast<uint8_t*>(rec) == 2 ? 1 : 0;
  };
  SetQueryServices(&s);
  EXPECT_EQ(Q("insert into staff index name values 1 \"a\""), "OK: 1 row inserted");
  EXPECT_EQ(Q("insert into staff index name values 2 \"b\""), "OK: 1 row inserted");
  EXPECT_EQ(Q("update staff set active = 1 where index = 1"), "OK: 1 row(s) updated");
  EXPECT_EQ(Q("update staff set active = 1 where index = 2"), "ERROR: table prevalidate failed");
  EXPECT_EQ(Q("quietly update staff set active = 0 where index = 2"), "ERROR: table prevalidate failed");
  EXPECT_EQ(Q("quietly delete from staff where index = 1"), "OK: 1 row(s) deleted");
  EXPECT_EQ(Q("delete from staff where index = 2", nullptr, 0), "OK: 1 row(s) deleted");
  // The insert's pre-change hook sees the record still zero.
  const std::vector<std::string> expected = {"pre 3 Staff 0",  "post 3 Staff 1", "pre 3 Staff 0",
                                             "post 3 Staff 2", "pre 2 Staff 1",  "post 2 Staff 1"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(changed, 5);
}

// reader stands on record 2 when 2 is deleted. The repair moves it on, so its next answer is 3,
// and after 3 and 4 are deleted it answers EOF. DebugCapture gathers the debug output so the
// repair message can be checked.
TEST_F(QueryTest, DeleteMovesOtherCursorsToTheNextRecord) {
  for (int i = 1; i <= 4; ++i) AddStaff(i, ("n" + std::to_string(i)).c_str(), "[]");
  DBCursor reader;
  DBCursor quick_reader;
  EXPECT_EQ(Q("select index from staff", &reader), "1 ");
  EXPECT_EQ(Q("next", &reader), "2 ");
  DebugCapture log;
  EXPECT_EQ(Q("delete from staff where index = 2"), "OK: 1 row(s) deleted");
  EXPECT_TRUE(log.Contains("RepairCursor: updating"));
  EXPECT_EQ(Q("next", &reader), "3 ");
  EXPECT_EQ(Q("delete from staff where index = 3 or index = 4"), "OK: 2 row(s) deleted");
  EXPECT_EQ(Q("next", &reader), "EOF");

  // A quick reply cut before a record holds that record; deleting it makes
  // the next reply start with the record after it that passes.
  for (int i = 10; i < 40; ++i) AddStaff(i, "abcdefghijklmnopqrstuvw", "[]");
  std::string first = Q("quickselect index name from staff where index >= 10 and index != 27", &quick_reader);
  // Each record text is a two-digit index, a blank, the quoted 23-character name and a blank. 16 *
  // 29 = 464 fits within 491 and 17 * 29 = 493 does not, so the reply ends at index 25.
  ASSERT_EQ(first.size(), 16u * 29u);  // each record text is 29 characters
  EXPECT_EQ(first.substr(first.size() - 29, 3), "25 ");
  // 26 is held for the next reply; 27 does not pass.
  EXPECT_EQ(Q("delete from staff where index = 26"), "OK: 1 row(s) deleted");
  EXPECT_EQ(Q("next", &quick_reader).substr(0, 3), "28 ");
}

// Text selectors ignore case, and dialedby "7285" selects Paul. The value 257 is cut to the u8 key
// width and matches 1. number compares as signed, so 4294967295 is below 0. "in [+1 0 1]" sets
// bits 0 and 1 at offset 1, matching keys 1 and 2. includes tests one bit and intersects looks for
// any shared bit. Operators used on unsuitable fields give EOF, except that in, includes and
// intersects give an error on fields of the wrong type.
TEST_F(QueryTest, SelectorOperatorsThroughStatements) {
  AddStaff(1, "Paul", "[1 200]");
  AddStaff(2, "Quentin", "[2]");
  AddStaff(3, "Anne-Marie", "[]");
  ASSERT_EQ(Q("insert into shift index name weekdays values 1 \"a\" [0 6]"), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into shift index name weekdays values 2 \"b\" [3]"), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into zone zoneid zonename localannun values 1 \"z1\" [100]"), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into zone zoneid zonename localannun values 2 \"z2\" [0]"), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into badge index number values 1 4294967295"), "OK: 1 row inserted");
  ASSERT_EQ(Q("insert into badge index number values 2 5"), "OK: 1 row inserted");
  const struct {
    std::string statement;
    const char* answer;
  } cases[] = {
      {"quickselect index from staff where name = \"PAUL\"", "1 "},
      {"quickselect index from staff where name != \"paul\"", "2 3 "},
      {"quickselect index from staff where name contains \"marie\"", "3 "},
      {"quickselect index from staff where name dialedby \"7285\"", "1 "},
      {"quickselect index from staff where index < 2", "1 "},
      {"quickselect index from staff where index <= 2", "1 2 "},
      {"quickselect index from staff where index > 2", "3 "},
      {"quickselect index from staff where index >= 2", "2 3 "},
      {"quickselect index from staff where index = 257", "1 "},  // cut to the u8 width
      {"quickselect index from staff where index in [+1 0 1]", "1 2 "},
      {"quickselect index from staff where index in [#06" + std::string(62, '0') + "]", "1 2 "},
      {"quickselect index from staff where homezones includes 200", "1 "},
      {"quickselect index from staff where homezones intersects [2 9]", "2 "},
      {"quickselect index from staff where homezones intersects [7]", "EOF"},
      {"quickselect index from shift where weekdays includes 6", "1 "},
      {"quickselect index from shift where weekdays includes 8", "EOF"},
      {"quickselect index from shift where weekdays intersects [3 4]", "2 "},
      {"quickselect zoneid from zone where localannun intersects [100]", "1 "},
      {"quickselect zoneid from zone where localannun intersects [0 127]", "2 "},
      {"quickselect zoneid from zone where localannun includes 0", "2 "},
      {"quickselect index from badge where number < 0", "1 "},
      {"quickselect index from badge where number = -1", "1 "},
      {"quickselect index from staff where name < 5", "EOF"},
      {"quickselect index from staff where index contains 1", "EOF"},
      {"quickselect index from staff where homezones = 0", "EOF"},
      {"select index from staff where nosuch = 1", "ERROR: unknown selector field 'nosuch'"},
      {"select index from staff where name in [1]", "ERROR: 'in' selector can only be used for byte fields"},
      {"select index from calltype where calltype in [1]", "ERROR: 'in' selector can only be used for byte fields"},
      {"select index from staff where index includes 1",
       "ERROR: 'includes' selector can only be used for bitmap fields"},
      {"select index from staff where name intersects [1]",
       "ERROR: 'intersects' selector can only be used for bitmap fields"},
  };
  for (const auto& c : cases) EXPECT_EQ(Q(c.statement), c.answer) << c.statement;
}

// Each statement must be answered with an ERROR reply and leave the staff records byte for byte as
// they were. The set covers cut-off tokens, incomplete where clauses, unknown fields, bad values,
// duplicate or missing keys, and unknown statement words.
TEST_F(QueryTest, MalformedStatementsAnswerAnErrorAndChangeNothing) {
  for (int i = 1; i <= 3; ++i) AddStaff(i, ("n" + std::to_string(i)).c_str(), "[1]");
  const char* statements[] = {
      "delete from staff where name = \"n1",
      "delete from staff where name = \"n1\"x",
      "delete from staff where homezones intersects [1",
      "delete from staff where",
      "delete from staff where name",
      "delete from staff where name =",
      "delete from staff where name = and index = 1",
      "delete from staff where index = 1 and index = 2 or index = 3",
      "delete from staff where nosuch = 1",
      "delete from nosuch",
      "delete staff",
      "update staff set name = \"x",
      "update staff set name = \"x\" where index = \"1",
      "update staff set name",
      "update staff set index = 5",
      "update staff set nosuch = 1",
      "update staff set name = \"a\" type = 999 * = 1",
      "update staff set homezones = [1 2",
      "update staff set homezones = [x]",
      "update staff setbit( homezones , 1",
      "update staff where index = 1 set name = \"x\"",
      "update staff clrbit( homezones , 999 )",
      "insert into staff index name values 4 \"x",
      "insert into staff index name values 1 \"dup\"",
      "insert into staff name values \"nokey\"",
      "insert into staff index name values 4",
      "insert into staff index homezones values 4 [#01]",
      "insert into staff * index values 4",
      "quickinsert into staff index name values 4 \"a\" 5 \"b",
      "select",
      "select from staff",
      "frobnicate staff",
      "quietly",
      "from staff",
      "count staff",
      "selectnext 0 0 name from staff",
      "update staff set name = \"x\" where",
      "update staff set name = \"x\" where index in [1-",
  };
  auto before = Records("staff");
  for (const char* s : statements) {
    std::string answer = Q(s);
    // rfind with position 0 only checks whether the answer begins with "ERROR:".
    EXPECT_EQ(answer.rfind("ERROR:", 0), 0u) << s << " -> " << answer;
    EXPECT_EQ(Records("staff"), before) << s;
  }
}

// Statements that name one key value on a table large enough to be looked up
// by key: every record holding the key is found, in list order, as a walk
// finds them (an image may hold a key twice).
TEST_F(QueryTest, KeyStatementsOnALargeTableReachEveryHolderInListOrder) {
  // Records are made directly through CreateThing, not through DoQuery. Key i % 100 gives each key
  // from 0 to 99 two holders, i and i + 100, and the name P<i> shows which holder was found.
  const DBTable* t = GetTableByName("patient");
  for (int i = 0; i < 200; ++i) {
    auto* r = static_cast<uint8_t*>(db_.CreateThing(t));
    uint16_t key = static_cast<uint16_t>(i % 100);
    // The u16 key is written into the first two bytes and the name starts at offset 2, where the
    // patient fields lie in this table.
    memcpy(r, &key, 2);
    snprintf(reinterpret_cast<char*>(r) + 2, 50, "P%d", i);
  }
  EXPECT_EQ(Q("select name from patient where index = 42"), "\"P42\" ");
  EXPECT_EQ(Q("next"), "\"P142\" ");
  EXPECT_EQ(Q("next"), "EOF");
  EXPECT_EQ(Q("quickselect name from patient where index = 7"), "\"P7\" \"P107\" ");
  // The selector "keyfield = 8" selects on the key, so together with image 0 it finds both holders
  // of 8.
  EXPECT_EQ(Q("quickselect name from patient where image = 0 and keyfield = 8"), "\"P8\" \"P108\" ");
  // Results follow list order, not the order of the selectors: P9 and P10 come first, then P109
  // and P110.
  EXPECT_EQ(Q("quickselect name from patient where index = 9 or index = 10"), "\"P9\" \"P10\" \"P109\" \"P110\" ");
  EXPECT_EQ(Q("select count from patient where index = 7"), "2");
  // An update or delete by key reaches both holders, as the counts of 2 show.
  EXPECT_EQ(Q("update patient set image = 9 where index = 7"), "OK: 2 row(s) updated");
  EXPECT_EQ(Q("select count from patient where image = 9"), "2");
  EXPECT_EQ(Q("update patient set index = 300 where index = 7"), "ERROR: attempt to update keyfield");
  EXPECT_EQ(Q("delete from patient where index = 7"), "OK: 2 row(s) deleted");
  EXPECT_EQ(Q("select count from patient where index = 7"), "0");
  // Once both 7s are deleted, 7 is free again. Key 8 still has two holders, so a new 8 is refused.
  EXPECT_EQ(Q("insert into patient index name values 7 \"Back\""), "OK: 1 row inserted");
  EXPECT_EQ(Q("insert into patient index name values 7 \"Twice\""), "ERROR: insert failed key already exists in table");
  EXPECT_EQ(Q("insert into patient index name values 8 \"Twice\""), "ERROR: insert failed key already exists in table");
  // A key rewritten in place and announced: the old value is still held by
  // the second record, the new one is taken.
  void* p9 = GetDBRecordWithStructStrKey(t, "9");
  ASSERT_NE(p9, nullptr);
  uint16_t moved = 500;
  memcpy(p9, &moved, 2);
  // The memcpy changes the key directly in the record. After NoteRecordChanged, the lookups below
  // find that record under 500.
  db_.NoteRecordChanged(t, p9);
  EXPECT_EQ(Q("select name from patient where index = 9"), "\"P109\" ");
  EXPECT_EQ(Q("select name from patient where index = 500"), "\"P9\" ");
  EXPECT_EQ(Q("insert into patient index name values 500 \"Taken\""),
            "ERROR: insert failed key already exists in table");
  // Deleting the last holder of 9 frees the key, so a new 9 is accepted.
  EXPECT_EQ(Q("delete from patient where index = 9"), "OK: 1 row(s) deleted");
  EXPECT_EQ(Q("insert into patient index name values 9 \"Free\""), "OK: 1 row inserted");
}

}  // namespace
