/*
 * Tests the two keypad tables row by row. It checks the translation of keypad entries, including
 * wrap-round, a separator other than '#', and failure partway through. It also checks matching
 * typed text against names with each table and with both tables.
 */
#include "wire/keypad.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Keypad, TablesHoldTheKeyCycles) {
  struct Case {
    const DialKey* table;
    const char* letters[10];
  } cases[] = {
      {DIAL_1_QZ, {" ", "QZ", "ABC", "DEF", "GHI", "JKL", "MNO", "PRS", "TUV", "WXY"}},
      {DIAL_1_NONE, {" ", "", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"}},
  };
  for (const Case& c : cases) {
    int rows = 0;
    // Rows must be the digits '0' to '9' in order, and there must be exactly ten of them.
    for (const DialKey* k = c.table; k->digit != 0; ++k, ++rows) {
      ASSERT_LT(rows, 10);
      EXPECT_EQ(k->digit, '0' + rows);
      EXPECT_STREQ(k->letters, c.letters[rows]) << "key " << k->digit;
    }
    EXPECT_EQ(rows, 10);
  }
}

// Example: in "7###9#", key 7 with 3 presses is position 3 of 7PQRS, which is 'R', and key 9 with
// 1 press is 'W'. In "2#A", "2#" is rewritten as 'A', and then 'A' is not a key, so the text is
// left as "A#A".
TEST(Keypad, TranslatesKeypadEntriesInPlace) {
  struct Case {
    const DialKey* table;
    char separator;
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {DIAL_1_NONE, '#', "7###9#", 0, "RW"},
      {DIAL_1_NONE, '#', "7#####", 0, "7"},  // cycle 7PQRS wraps after five
      {DIAL_1_NONE, '#', "1#", 0, "1"},      // key 1 has no letters
      {DIAL_1_NONE, '#', "0#", 0, " "},
      {DIAL_1_NONE, '#', "0", 0, "0"},
      {DIAL_1_NONE, '#', "", 0, ""},
      {DIAL_1_NONE, '#', "9####", 0, "Z"},
      {DIAL_1_QZ, '#', "9####", 0, "9"},  // cycle 9WXY wraps after four
      {DIAL_1_QZ, '#', "1#1##", 0, "QZ"},
      {DIAL_1_QZ, '#', "7###", 0, "S"},
      {DIAL_1_QZ, '#', "7#2#5###5###", 0, "PALL"},
      {DIAL_1_QZ, '#', "72", 0, "72"},  // digits without separators stay digits
      {DIAL_1_QZ, '*', "2**", 0, "B"},
      // A character that is not a key fails; what came before is rewritten.
      {DIAL_1_QZ, '#', "2#A", -1, "A#A"},
      {DIAL_1_QZ, '#', "#2", -1, "#2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Copying into a std::string gives a writable buffer; the output never grows past the input.
    std::string text = c.in;
    EXPECT_EQ(xlate_dial_in_place(c.table, c.separator, text.data()), c.result);
    EXPECT_STREQ(text.c_str(), c.out);
  }
}

// Q is on key 7 only in DIAL_1_NONE and on key 1 only in DIAL_1_QZ, so "7285" and "1285" each
// match "QAUL" with just one table, and with both tables.
TEST(Keypad, MatchesTypedDigitsAgainstNames) {
  struct Case {
    const DialKey* table;
    const char* typed;
    const char* name;
    int expect;
  } cases[] = {
      {nullptr, "7285", "PAUL", 1},
      {DIAL_1_QZ, "7285", "PAUL", 1},
      {DIAL_1_NONE, "7285", "PAUL", 1},
      {nullptr, "7285", "QAUL", 1},
      {DIAL_1_NONE, "7285", "QAUL", 1},
      {DIAL_1_QZ, "7285", "QAUL", 0},
      {nullptr, "1285", "QAUL", 1},
      {DIAL_1_QZ, "1285", "QAUL", 1},
      {DIAL_1_NONE, "1285", "QAUL", 0},
      {nullptr, "728", "PAUL", 0},    // lengths differ
      {nullptr, "72855", "PAUL", 0},  // lengths differ
      {nullptr, "P285", "PAUL", 1},   // equal characters match
      {nullptr, "7285", "paul", 1},   // names match in upper case
      {nullptr, "pAuL", "PaUl", 1},   // equal ignoring case
      {nullptr, "7286", "PAUL", 0},
      {nullptr, "72850", "PAUL ", 1},  // key 0 holds the blank
      {nullptr, "7285", "7AUL", 1},    // the key's own digit
      {nullptr, "", "", 1},
      {nullptr, "2", "", 0},
  };
  for (const Case& c : cases) {
    // Names the table in the trace: QZ, NONE, or both for a null table.
    SCOPED_TRACE(::testing::Message() << c.typed << " vs " << c.name << " table "
                                      << (c.table == DIAL_1_QZ ? "QZ"
                                          : c.table            ? "NONE"
                                                               : "both"));
    EXPECT_EQ(dial_match_imprecise(c.table, c.typed, c.name), c.expect);
  }
}

}  // namespace
