/*
 * Tests the import of text files and the global checksum against the schema tables. ImportTest
 * gives each test a fresh DBContext made current, a temporary directory as working directory,
 * captured log output and no current import table; Import writes text to a file there and runs a
 * top-level DBFileImport. Each SnippetCase checks the return code, required log lines, a table's
 * record count and one field of its last record. The remaining tests cover includes, variable
 * scope, the slot and nesting limits, the key check, clearing tables and the checksum.
 */
#include "database/db_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "database/db_context.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/settings.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::TempDir;

// A fresh database, the import files in a temporary working directory and
// the log captured.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 79 given here is what the MODNUM snippets expect to read back.
    scope_.emplace(dir_.path(), 79);
    // The current table survives between imports, so each test starts and ends with none.
    SetImportCurrentTable(nullptr);
  }
  void TearDown() override {
    SetImportCurrentTable(nullptr);
    scope_.reset();
  }

  int Import(const std::string& text, const char* name = "test.tbl") {
    dir_.Write(name, text);
    // nested = 0, so each call is a new top-level import with no variables defined.
    return DBFileImport(name, 0);
  }
  int Count(const char* table) { return db_.RecordCount(GetTableByName(table)); }
  // nullptr for an empty table, which FieldValue reports as "<missing>".
  void* Last(const char* table) {
    const DBTable* t = GetTableByName(table);
    void* last = nullptr;
    for (void* r = db_.FirstRecord(t); r != nullptr; r = db_.NextRecord(r)) last = r;
    return last;
  }
  // The value of a field of a record as text (texts up to their NUL,
  // numbers in decimal).
  static std::string FieldValue(const char* table, const void* record, const char* field) {
    const DBField* f = GetFieldByName(GetTableByName(table), field);
    if (f == nullptr || record == nullptr) return "<missing>";
    const uint8_t* p = static_cast<const uint8_t*>(record) + f->offset;
    // Numbers are decoded little-endian here, so the expected values assume that layout; any other
    // kind prints all its bytes in upper-case hex, so a bitmap byte 0x0E prints as "0E".
    switch (FieldBaseType(f)) {
      case DBFLD_TEXT:
        return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f->size));
      case DBFLD_U8:
        return std::to_string(p[0]);
      case DBFLD_U16:
        return std::to_string(p[0] | p[1] << 8);
      case DBFLD_U32:
        return std::to_string(static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24);
      default: {
        std::string hex;
        char b[3];
        for (int i = 0; i < f->size; ++i) {
          snprintf(b, sizeof b, "%02X", p[i]);
          hex += b;
        }
        return hex;
      }
    }
  }
  static size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The next search starts one past the last hit, so overlapping matches are counted too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  DBContext db_;
  ScopedCurrentDB current_{&db_};
  DebugCapture log_;
  std::optional<testing_support::ScopedWorkDir> scope_;
};

// result is DBFileImport's expected return; a null field skips the value check.
struct SnippetCase {
  const char* name;
  const char* text;
  int result;
  std::vector<const char*> log;  // each must appear
  const char* table;             // then: its record count and the last record's field
  int count;
  const char* field;
  const char* value;
};

// UnclosedVariableRunsToEnd: $V takes the rest of the line, so x becomes a third value for a
// two-field table. SemicolonInQuotesStartsComment: the cut at ';' leaves one value. TableFull:
// ConfigurationKey takes one record and keeps the first. ImageOnlyTableTakesNone: Point accepts no
// record. BitmapListWithBlanks: days 1, 2 and 3 set bits 1 to 3, giving 0E.
// IncludeOfMissingFileFailsThatLine: the failed INCLUDE does not stop the later lines.
const SnippetCase kSnippets[] = {
    {"DefineThenUse",
     "DEFINE WARD 3 West\nTABLE Setting\nRECORD \"Ward\" \"$WARD$\"\n",
     0,
     {},
     "Setting",
     1,
     "Value",
     "3 West"},
    {"ModnumIsTwoDigits", "TABLE Setting\nRECORD \"Mod\" \"M$MODNUM$\"\n", 0, {}, "Setting", 1, "Value", "M79"},
    {"ModnumWithIndex", "TABLE Setting\nRECORD \"Mod\" \"$MODNUM[3]$\"\n", 0, {}, "Setting", 1, "Value", "79"},
    {"UnknownVariableVanishes", "TABLE Setting\nRECORD \"Mod\" \"a$UNKNOWN$b\"\n", 0, {}, "Setting", 1, "Value", "ab"},
    {"UnclosedVariableRunsToEnd",
     "DEFINE V x\nTABLE Setting\nRECORD \"Mod\" \"q\" $V\n",
     1,
     {"StoreFields: ran out of fields before data\n"},
     "Setting",
     0,
     nullptr,
     nullptr},
    {"CommentCutBeforeTokens",
     "TABLE Setting\nRECORD \"A\" \"B\" ; a note \"C\" 4\n",
     0,
     {},
     "Setting",
     1,
     "Value",
     "B"},
    {"SemicolonInQuotesStartsComment",
     "TABLE Setting\nRECORD \"A\" \"x;y\"\n",
     1,
     {"StoreFields: ran out of data before fields\n"},
     "Setting",
     0,
     nullptr,
     nullptr},
    {"CrLfLineEnds", "TABLE StaffType\r\nRECORD 3 \"Clerk\"\r\n", 0, {}, "StaffType", 1, "Name", "Clerk"},
    {"TabsSeparateWords", "TABLE\tStaffType\nRECORD\t4\t\"Aide\"\n", 0, {}, "StaffType", 1, "Name", "Aide"},
    {"CommasSeparateValues", "TABLE StaffType\nRECORD 4,\"Aide\"\n", 0, {}, "StaffType", 1, "Type", "4"},
    {"OneValueTooFew",
     "TABLE Setting\nRECORD \"A\"\n",
     1,
     {"StoreFields: ran out of data before fields\n", "Can't load record , StoreFields failed!\n",
      "DBFileImport: error with line in test.tbl \"RECORD\"\n"},
     "Setting",
     0,
     nullptr,
     nullptr},
    {"OneValueTooMany",
     "TABLE Setting\nRECORD \"A\" \"B\" \"C\"\n",
     1,
     {"StoreFields: ran out of fields before data\n", "Can't load record , StoreFields failed!\n"},
     "Setting",
     0,
     nullptr,
     nullptr},
    {"DuplicateNumberKeyKeepsFirst",
     "TABLE StaffType\nRECORD 1 \"Nurse\"\nRECORD 1 \"Aide\"\n",
     1,
     {"StoreFields: StaffType has key 1\n", "StoreFields: key already exists in table\n"},
     "StaffType",
     1,
     "Name",
     "Nurse"},
    {"DuplicateQuotedTextKeyCaught",
     "TABLE Setting\nRECORD \"Mode\" \"1\"\nRECORD \"MODE\" \"2\"\n",
     1,
     {"StoreFields: key already exists in table\n"},
     "Setting",
     1,
     "Value",
     "1"},
    {"DuplicateSymbolKey",
     "TABLE HardwareDefinition\nRECORD 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
     "RECORD 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n",
     1,
     {"StoreFields: key already exists in table\n"},
     "HardwareDefinition",
     1,
     "StateMachine",
     "0"},
    {"UnknownTable",
     "TABLE Nope\nRECORD 1 \"x\"\n",
     1,
     {"StartTable: can't find table Nope\n", "Can't load record , table wasn't found!\n"},
     "StaffType",
     0,
     nullptr,
     nullptr},
    {"TableNameCaseInsensitive", "TABLE stafftype\nRECORD 2 \"Aide\"\n", 0, {}, "StaffType", 1, "Name", "Aide"},
    {"TableWithoutName",
     "TABLE\nRECORD 1 \"x\"\n",
     1,
     {"StartTable: no table name in input line", "Can't load record , table wasn't found!\n"},
     "StaffType",
     0,
     nullptr,
     nullptr},
    {"IncludeOfMissingFileFailsThatLine",
     "INCLUDE nothere.tbl\nTABLE StaffType\nRECORD 2 \"Aide\"\n",
     1,
     {"Importing from file nothere.tbl\n", "DBFileImport: unable to open database import file nothere.tbl\n",
      "DBFileImport: error with line in test.tbl \"INCLUDE\"\n"},
     "StaffType",
     1,
     "Name",
     "Aide"},
    {"IncludeWithoutName", "INCLUDE\n", 1, {"unable to get filename!"}, "StaffType", 0, nullptr, nullptr},
    {"SecondDefineWins",
     "DEFINE N first\nTABLE Setting\nRECORD \"a\" \"$N$\"\nDEFINE N second\nRECORD \"b\" \"$N$\"\n",
     0,
     {},
     "Setting",
     2,
     "Value",
     "second"},
    {"DefineValueTrimmed",
     "DEFINE N \t two words \t\nTABLE Setting\nRECORD \"a\" \"<$N$>\"\n",
     0,
     {},
     "Setting",
     1,
     "Value",
     "<two words>"},
    {"DefineWithoutValue",
     "DEFINE N\n",
     1,
     {"DBFileImport: error with line in test.tbl \"DEFINE\"\n"},
     "Setting",
     0,
     nullptr,
     nullptr},
    {"UnknownKeyword",
     "FOO bar\n",
     1,
     {"ProcessToken: no handler found for token FOO!\n", "DBFileImport: error with line in test.tbl \"FOO\"\n"},
     "Setting",
     0,
     nullptr,
     nullptr},
    {"KeywordsAreUpperCase",
     "table StaffType\n",
     1,
     {"ProcessToken: no handler found for token table!\n"},
     "StaffType",
     0,
     nullptr,
     nullptr},
    {"ModuleIgnored", "MODULE 12 anything\n", 0, {}, "Setting", 0, nullptr, nullptr},
    {"BlankAndCommentLinesSkipped", "\n   \n; only a comment\n\t\n", 0, {}, "Setting", 0, nullptr, nullptr},
    {"TableFull",
     "TABLE ConfigurationKey\nRECORD 1\nRECORD 2\n",
     1,
     {"Can't load record , ConfigurationKey table full!\n"},
     "ConfigurationKey",
     1,
     "RandomKey",
     "1"},
    {"ImageOnlyTableTakesNone",
     "TABLE Point\nRECORD 1 2 3\n",
     1,
     {"Can't load record , Point table full!\n"},
     "Point",
     0,
     nullptr,
     nullptr},
    {"BitmapListWithBlanks", "TABLE Shift\nRECORD 1 \"Day\" [1 2 3] 420 900\n", 0, {}, "Shift", 1, "WeekDays", "0E"},
    {"BitmapHex", "TABLE Shift\nRECORD 1 \"Day\" [#41] 420 900\n", 0, {}, "Shift", 1, "WeekDays", "41"},
    {"BadNumber",
     "TABLE StaffType\nRECORD x \"Aide\"\n",
     1,
     {"Can't load record , StoreFields failed!\n"},
     "StaffType",
     0,
     nullptr,
     nullptr},
    {"ArrayNeedsBraces",
     "TABLE CallMapping\nRECORD 1 0 0 \"Map\" 1 2 3\n",
     1,
     {"Can't load record , StoreFields failed!\n"},
     "CallMapping",
     0,
     nullptr,
     nullptr},
};

// Runs each kSnippets entry with a fresh fixture.
class ImportSnippet : public ImportTest, public ::testing::WithParamInterface<SnippetCase> {};

TEST_P(ImportSnippet, RecordsAndLog) {
  const SnippetCase& c = GetParam();
  EXPECT_EQ(Import(c.text), c.result);
  std::string log = log_.Text();
  for (const char* want : c.log)
    EXPECT_NE(log.find(want), std::string::npos) << "missing: " << want << "\nlog:\n" << log;
  // A successful import must not log any failed line.
  if (c.result == 0) {
    EXPECT_EQ(log.find("error with line"), std::string::npos) << log;
  }
  EXPECT_EQ(Count(c.table), c.count);
  if (c.field != nullptr) {
    EXPECT_EQ(FieldValue(c.table, Last(c.table), c.field), c.value);
  }
}

// Each case is named after its name field, as in Lines/ImportSnippet.RecordsAndLog/TableFull.
INSTANTIATE_TEST_SUITE_P(Lines, ImportSnippet, ::testing::ValuesIn(kSnippets),
                         [](const ::testing::TestParamInfo<SnippetCase>& i) { return std::string(i.param.name); });

// Both RECORD lines after the unknown table fail, yet the later TABLE and RECORD still load one
// record.
TEST_F(ImportTest, FailedLineCountsButImportGoesOn) {
  EXPECT_EQ(Import("TABLE Nope\nRECORD 1 \"x\"\nRECORD 2 \"y\"\nTABLE StaffType\nRECORD 5 \"Porter\"\n"), 1);
  EXPECT_EQ(Occurrences(log_.Text(), "Can't load record , table wasn't found!\n"), 2u);
  EXPECT_EQ(Occurrences(log_.Text(), "DBFileImport: error with line in test.tbl \"RECORD\"\n"), 2u);
  EXPECT_EQ(Count("StaffType"), 1);
}

TEST_F(ImportTest, MissingTopLevelFile) {
  // A missing top-level file returns 1 and loads nothing.
  EXPECT_EQ(DBFileImport("absent.tbl", 0), 1);
  EXPECT_TRUE(log_.Contains("DBFileImport: unable to open database import file absent.tbl\n"));
}

TEST_F(ImportTest, ArrayFieldsTakeBracedLists) {
  std::string ones;
  // 64 values per array: 12 at every index divisible by 3 (0, 3, 6 and so on) and 2 elsewhere; the
  // third list starts right after its brace.
  for (int i = 0; i < 64; ++i) ones += (i == 0 ? "" : " ") + std::to_string(i % 3 == 0 ? 12 : 2);
  std::string text = "TABLE CallMapping\nRECORD 7 1 0 \"Beds\" { " + ones + " } { " + ones + " } {" + ones + " }\n";
  ASSERT_EQ(Import(text), 0) << log_.Text();
  const uint8_t* r = static_cast<const uint8_t*>(Last("CallMapping"));
  ASSERT_NE(r, nullptr);
  // The arrays begin at offsets 36, 100 and 164; EscTimes holds two-byte values, so index 1 is at
  // 164 + 2 and index 3 at 164 + 6.
  EXPECT_EQ(r[36], 12);       // CallTypes[0]
  EXPECT_EQ(r[37], 2);        // CallTypes[1]
  EXPECT_EQ(r[100 + 3], 12);  // EscTypes[3]
  EXPECT_EQ(r[164 + 2], 2);   // EscTimes[1], u16
  EXPECT_EQ(r[164 + 6], 12);  // EscTimes[3]
}

// The first value is the Access key, a secret field, so the duplicate report must not show it.
TEST_F(ImportTest, SecretKeyNeverLogged) {
  const char* rec = "RECORD \"s3cr3tPW\" 1 1 1 1 1 1 1 1 1\n";
  EXPECT_EQ(Import(std::string("TABLE Access\n") + rec + rec), 1);
  EXPECT_EQ(Count("Access"), 1);
  EXPECT_TRUE(log_.Contains("StoreFields: key already exists in table\n"));
  EXPECT_FALSE(log_.Contains("s3cr3tPW")) << log_.Text();
}

// a.tbl's variable ends with its import, while its TABLE choice carries into b.tbl, so $X$ expands
// to nothing and the value is "[]".
TEST_F(ImportTest, VariablesResetPerTopLevelImportButTableKept) {
  ASSERT_EQ(Import("DEFINE X one\nTABLE Setting\n", "a.tbl"), 0);
  ASSERT_EQ(Import("RECORD \"k\" \"[$X$]\"\n", "b.tbl"), 0);
  EXPECT_EQ(FieldValue("Setting", Last("Setting"), "Value"), "[]");
}

// W, defined before the INCLUDE, is seen in inc.tbl, and BACK, defined in inc.tbl, is seen after
// the INCLUDE returns.
TEST_F(ImportTest, IncludeSharesVariablesBothWays) {
  dir_.Write("inc.tbl", "TABLE Setting\nRECORD \"w\" \"$W$\"\nDEFINE BACK yes\n");
  ASSERT_EQ(Import("DEFINE W east\nINCLUDE inc.tbl\nRECORD \"b\" \"$BACK$\"\n"), 0) << log_.Text();
  EXPECT_TRUE(log_.Contains("Importing from file inc.tbl\n"));
  EXPECT_EQ(Count("Setting"), 2);
  EXPECT_EQ(FieldValue("Setting", db_.FirstRecord(GetTableByName("Setting")), "Value"), "east");
  EXPECT_EQ(FieldValue("Setting", Last("Setting"), "Value"), "yes");
}

// The duplicate inside inc.tbl fails there and also makes the INCLUDE line of test.tbl fail.
TEST_F(ImportTest, IncludeErrorsMakeTheIncludeLineFail) {
  dir_.Write("inc.tbl", "TABLE StaffType\nRECORD 1 \"a\"\nRECORD 1 \"b\"\n");
  EXPECT_EQ(Import("INCLUDE inc.tbl\n"), 1);
  EXPECT_TRUE(log_.Contains("DBFileImport: error with line in inc.tbl \"RECORD\"\n"));
  EXPECT_TRUE(log_.Contains("DBFileImport: error with line in test.tbl \"INCLUDE\"\n"));
  EXPECT_EQ(Count("StaffType"), 1);
}

// a.tbl includes b.tbl, which includes a.tbl again; that second open matches device and inode on
// the open-file stack, giving one refusal, while records 1 and 2 still load.
TEST_F(ImportTest, IncludeCycleRefusedWithOneLine) {
  dir_.Write("a.tbl", "TABLE StaffType\nRECORD 1 \"a\"\nINCLUDE b.tbl\n");
  dir_.Write("b.tbl", "RECORD 2 \"b\"\nINCLUDE a.tbl\n");
  EXPECT_EQ(DBFileImport("a.tbl", 0), 1);
  EXPECT_EQ(Occurrences(log_.Text(), "refused"), 1u) << log_.Text();
  EXPECT_EQ(Count("StaffType"), 2);
}

TEST_F(ImportTest, IncludeNestingLimitedToEight) {
  // f0 includes f1 ... includes f9; each adds one record first.
  for (int i = 0; i <= 9; ++i) {
    std::string text = "TABLE StaffType\nRECORD " + std::to_string(i) + " \"n\"\n";
    if (i < 9) text += "INCLUDE f" + std::to_string(i + 1) + ".tbl\n";
    dir_.Write("f" + std::to_string(i) + ".tbl", text);
  }
  // f9 would be at depth 9, one above kMaxIncludeDepth, so only f8's INCLUDE line fails.
  EXPECT_EQ(DBFileImport("f0.tbl", 0), 1);
  EXPECT_EQ(Occurrences(log_.Text(), "refused"), 1u) << log_.Text();
  EXPECT_TRUE(log_.Contains("f9.tbl"));
  EXPECT_EQ(Count("StaffType"), 9);  // f0 .. f8
}

// V0 to V63 fill all 64 slots; V64 finds none, while the second DEFINE of V3 reuses its slot, so
// the record reads "again/63/" with V64 expanding to nothing.
TEST_F(ImportTest, SixtyFourVariableSlots) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += "DEFINE V" + std::to_string(i) + " " + std::to_string(i) + "\n";
  text += "DEFINE V64 over\nDEFINE V3 again\nTABLE Setting\nRECORD \"k\" \"$V3$/$V63$/$V64$\"\n";
  EXPECT_EQ(Import(text), 1);
  EXPECT_EQ(Occurrences(log_.Text(), "DBFileImport: no space to define V64\n"), 1u);
  EXPECT_EQ(FieldValue("Setting", Last("Setting"), "Value"), "again/63/");
}

TEST_F(ImportTest, LongLineReadAsSeveralLines) {
  // 2047 blanks fill the first read; the rest of the line is a line of its own.
  std::string text = std::string(2047, ' ') + "FOO\nTABLE StaffType\nRECORD 1 \"a\"\n";
  // fgets stops after the 2047 blanks, which form a blank line; FOO begins the next read and fails
  // as an unknown keyword.
  EXPECT_EQ(Import(text), 1);
  EXPECT_TRUE(log_.Contains("ProcessToken: no handler found for token FOO!\n"));
  EXPECT_EQ(Count("StaffType"), 1);
}

TEST_F(ImportTest, ModnumOfSmallModuleHasLeadingZero) {
  // A single-digit module must print with a leading zero.
  MyModule.store(5);
  ASSERT_EQ(Import("TABLE Setting\nRECORD \"m\" \"$MODNUM$\"\n"), 0);
  EXPECT_EQ(FieldValue("Setting", Last("Setting"), "Value"), "05");
}

// b.tbl's key index is built from the table, which already holds key 1 from a.tbl, so its RECORD 1
// fails and RECORD 2 loads.
TEST_F(ImportTest, KeysAlreadyInTheTableAreSeen) {
  ASSERT_EQ(Import("TABLE StaffType\nRECORD 1 \"a\"\n", "a.tbl"), 0);
  EXPECT_EQ(Import("TABLE StaffType\nRECORD 1 \"b\"\nRECORD 2 \"c\"\n", "b.tbl"), 1);
  EXPECT_EQ(Count("StaffType"), 2);
}

// 100,000 records in all, each of them going through the duplicate-key check.
TEST_F(ImportTest, HundredThousandRecordsLoadFast) {
  std::string text = "TABLE Location\n";
  for (int i = 0; i < 65000; ++i)
    text += "RECORD " + std::to_string(i) + " \"Room " + std::to_string(i) + "\" \"AB\" 1 2 0 1\n";
  text += "TABLE LocationSignature\n";
  for (int i = 0; i < 35000; ++i) text += "RECORD " + std::to_string(i) + " 7 1 200\n";
  dir_.Write("big.tbl", text);
  auto start = std::chrono::steady_clock::now();
  int rc = DBFileImport("big.tbl", 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Count("Location"), 65000);
  EXPECT_EQ(Count("LocationSignature"), 35000);
  // Linear: a quadratic key check would take minutes here. The bound tells
  // the two apart on any build and any machine; the import's cost is the
  // benches' to measure.
  EXPECT_LT(seconds, 30.0);
  // Puts the measured time into the test's result output.
  RecordProperty("import_seconds", std::to_string(seconds));
}

// ClearTable empties only StaffType; ClearDatabase then empties the remaining tables.
TEST_F(ImportTest, ClearTableAndDatabase) {
  ASSERT_EQ(
      Import("TABLE StaffType\nRECORD 1 \"a\"\nTABLE AudioChannel\nRECORD 1 0 0\nTABLE Setting\nRECORD \"x\" \"y\"\n"),
      0)
      << log_.Text();
  ClearTable(GetTableByName("StaffType"));
  EXPECT_EQ(Count("StaffType"), 0);
  EXPECT_EQ(Count("Setting"), 1);
  ClearDatabase();
  EXPECT_EQ(Count("Setting"), 0);
  EXPECT_EQ(Count("AudioChannel"), 0);  // volatile tables too
}

// --- global checksum ---------------------------------------------------------------

TEST_F(ImportTest, GlobalChecksumOfKnownBytes) {
  // Fills only the first bytes of a new record; the expected sums assume the rest of each record
  // is zero.
  auto add = [&](const char* table, std::vector<uint8_t> bytes) {
    const DBTable* t = GetTableByName(table);
    void* r = db_.CreateThing(t);
    ASSERT_NE(r, nullptr);
    memcpy(r, bytes.data(), bytes.size());
  };
  add("ConfigurationKey", {0x01, 0x02, 0x03, 0x04});                       // global: 10
  // 65 + 66 + 1 = 132.
  add("Access", {'A', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});  // global: 65 + 66 + 1
  add("CallType", {0xFF, 0xFF});                                           // global: 510
  add("CallType", {0x00, 0x80});                                           // global: 128 (record order)
  add("Setting", {0xFF, 0xFF, 0xFF});                                      // global but left out
  add("Module", {0xFF, 0xFF, 0xFF});                                       // global but left out
  add("StaffType", {0xFF, 0xFF});                                          // not global
  add("AudioChannel", {0xFF});                                             // volatile, not global
  // Byte at the far end of a record counts: the whole record size is summed.
  {
    const DBTable* t = GetTableByName("SystemInfo");
    uint8_t* r = static_cast<uint8_t*>(db_.CreateThing(t));
    r[127] = 0x20;  // global: 32
  }
  // Both are reset so the test sees GenerateDBGlobalChecksum set them.
  DBGlobalChecksum.store(0xFFFFFFFFu);
  DBGlobalChecksumReady.store(0);
  // 10 + 132 + 510 + 128 + 32 = 812, which is 0x32C.
  EXPECT_EQ(GenerateDBGlobalChecksum(), 10u + 132u + 510u + 128u + 32u);
  EXPECT_EQ(DBGlobalChecksum.load(), 812u);
  EXPECT_EQ(DBGlobalChecksumReady.load(), 1);
  EXPECT_TRUE(log_.Contains("DBGlobalChecksum = 0000032C\n")) << log_.Text();
}

// With no records in any table, the sum is 0.
TEST_F(ImportTest, GlobalChecksumOfEmptyDatabaseIsZero) { EXPECT_EQ(ComputeDBGlobalChecksum(), 0u); }

// Pin matches as a whole name and Password by substring; Name and Master match neither rule.
TEST(SecretFields, PasswordsAndPins) {
  const DBTable* access = GetTableByName("Access");
  const DBTable* monitor = GetTableByName("Monitor");
  EXPECT_TRUE(IsSecretField(GetFieldByName(access, "Password")));
  EXPECT_TRUE(IsSecretField(GetFieldByName(monitor, "Pin")));
  EXPECT_FALSE(IsSecretField(GetFieldByName(monitor, "Name")));
  EXPECT_FALSE(IsSecretField(GetFieldByName(access, "Master")));
}

}  // namespace
