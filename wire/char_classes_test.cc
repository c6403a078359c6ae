/*
 * Tests the tables by rebuilding each allowed set as a string by a separate walk and comparing,
 * checks NOTESTRING's swap pairs entry by entry, and drives valid_characters through check and
 * substitute cases on copies of the texts.
 */
#include "wire/char_classes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every character of class 1, in code order.
std::string AllowedSet(const CharClassTable& t) {
  std::string s;
  // Only class 1 is collected, so NOTESTRING's class 2 and 3 entries drop out and its set equals
  // COMMON's.
  for (int c = 0; c < 256; ++c) {
    if (t[static_cast<size_t>(c)].char_class == CHAR_ALLOWED) s.push_back(static_cast<char>(c));
  }
  return s;
}

// Mirrors PrintableExcept with std::string; with `last` at '~' the char stops at 127, below its
// wrap point.
std::string Printable(char last, const std::string& excluded) {
  std::string s;
  for (char c = ' '; c <= last; ++c) {
    if (excluded.find(c) == std::string::npos) s.push_back(c);
  }
  return s;
}

TEST(CharClasses, TablesAllowExactlyTheirCharacters) {
  struct Case {
    const char* name;
    const CharClassTable& table;
    std::string allowed;
    // Pins the size of the expected set: space to '~' is 95 bytes, so DBSTRING's six exclusions
    // leave 89 and COMMON's ten leave 85; space to '}' is 94, minus '*' gives 93.
    size_t count;
  } cases[] = {
      {"DBSTRING", DBSTRING, Printable('~', "\"$;<>^"), 89},
      {"PAGERCHARS", PAGERCHARS, Printable('}', "*"), 93},
      {"COMMON", COMMON, Printable('~', "\"$;<>^_`|~"), 85},
      {"NOTESTRING", NOTESTRING, Printable('~', "\"$;<>^_`|~"), 85},
      {"DB64", DB64, "+/0123456789=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 65},
      {"CONTACTID", CONTACTID, "0123456789BCDEF", 15},
      {"DIGITS", DIGITS, "0123456789", 10},
      {"HEXDIGITS", HEXDIGITS, "0123456789ABCDEF", 16},
      {"PHONEDIAL", PHONEDIAL, "#*,0123456789", 13},
      {"PASSWORDCHARS", PASSWORDCHARS, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 36},
      {"ALPHASPC", ALPHASPC, " ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 53},
      {"ALPHANUMSPC", ALPHANUMSPC, " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllowedSet(c.table), c.allowed);
    EXPECT_EQ(c.allowed.size(), c.count);
    // Besides membership, every allowed entry must hold its own code as value and every refused
    // entry value 0.
    for (int ch = 0; ch < 256; ++ch) {
      const CharClass& e = c.table[static_cast<size_t>(ch)];
      if (e.char_class == CHAR_ALLOWED) {
        EXPECT_EQ(e.value, ch);
      }
      if (e.char_class == CHAR_NOT_ALLOWED) {
        EXPECT_EQ(e.value, 0) << ch;
      }
    }
  }
}

TEST(CharClasses, NoteStringSwapsStoredAndShownCharacters) {
  struct Case {
    char ch;
    uint8_t cls;
    char value;
  } cases[] = {
      {'\n', CHAR_STORED_AS_VALUE, '|'}, {'"', CHAR_STORED_AS_VALUE, '`'}, {';', CHAR_STORED_AS_VALUE, '~'},
      {'|', CHAR_SHOWN_AS_VALUE, '\n'},  {'`', CHAR_SHOWN_AS_VALUE, '"'},  {'~', CHAR_SHOWN_AS_VALUE, ';'},
      {'_', CHAR_NOT_ALLOWED, 0},        {'$', CHAR_NOT_ALLOWED, 0},
  };
  for (const Case& c : cases) {
    // Traced as an int so the line feed case prints legibly.
    SCOPED_TRACE(static_cast<int>(c.ch));
    EXPECT_EQ(NOTESTRING[static_cast<uint8_t>(c.ch)].char_class, c.cls);
    EXPECT_EQ(NOTESTRING[static_cast<uint8_t>(c.ch)].value, static_cast<uint8_t>(c.value));
  }
}

TEST(CharClasses, ValidCharactersChecksAndSubstitutes) {
  struct Case {
    const char* label;
    const CharClassTable& table;
    std::string text;
    char substitute;
    int result;
    std::string after;
  } cases[] = {
      {"star to blank", PAGERCHARS, "Room *12*", ' ', 0, "Room  12 "},
      {"star refused", PAGERCHARS, "Room *12", 0, 42, "Room *12"},
      {"clean text", DBSTRING, "Bed 4 calling", ' ', 0, "Bed 4 calling"},
      {"first bad code", DBSTRING, "a<b$c", 0, '<', "a<b$c"},
      {"control char", DBSTRING, "a\tb", ' ', 0, "a b"},
      {"high byte code", DBSTRING, "caf\xe9", 0, 0xe9, "caf\xe9"},
      {"high byte replaced", DBSTRING, "caf\xe9", '?', 0, "caf?"},
      {"substitute not allowed", DBSTRING, "a<b", '$', -1, "a<b"},
      {"substitute not allowed, clean", DIGITS, "123", ' ', -1, "123"},
      {"class 2 allowed", NOTESTRING, "line\n\"q\";", 0, 0, "line\n\"q\";"},
      {"class 3 refused", NOTESTRING, "a|b", 0, '|', "a|b"},
      {"class 3 replaced", NOTESTRING, "a|b", ' ', 0, "a b"},
      {"e-mail address", DBSTRING, "nurse;station@site", 0, ';', "nurse;station@site"},
      {"empty", DIGITS, "", 0, 0, ""},
  };
  // Each case works on a copy, so `after` shows whether the call changed the text.
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text = c.text;
    // The -1 cases show a refused substitute fails before any byte is looked at, even for text
    // that needs no change.
    EXPECT_EQ(valid_characters(text.data(), c.table, c.substitute), c.result);
    EXPECT_EQ(text, c.after);
  }
  // A null text gives -1 even with an allowed substitute.
  EXPECT_EQ(valid_characters(nullptr, DBSTRING, ' '), -1);
}

}  // namespace
