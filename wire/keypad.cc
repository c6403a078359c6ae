/*
 * Implements keypad translation and matching over key tables that end in a row whose digit is 0.
 * FindKey finds a row by its digit. CycleChar picks a position in a key's digit-then-letters
 * cycle, and xlate_dial_in_place uses it with the count of separators after each digit. KeyMatches
 * and MatchWith compare typed text with a name one position at a time, and dial_match_imprecise
 * tries the given table or, with none, both tables.
 */
#include "wire/keypad.h"

#include <cctype>
#include <cstring>

const DialKey DIAL_1_QZ[] = {
    {'0', " "},   {'1', "QZ"},  {'2', "ABC"}, {'3', "DEF"}, {'4', "GHI"}, {'5', "JKL"},
    {'6', "MNO"}, {'7', "PRS"}, {'8', "TUV"}, {'9', "WXY"}, {0, nullptr},
};

const DialKey DIAL_1_NONE[] = {
    {'0', " "},   {'1', ""},     {'2', "ABC"}, {'3', "DEF"},  {'4', "GHI"}, {'5', "JKL"},
    {'6', "MNO"}, {'7', "PQRS"}, {'8', "TUV"}, {'9', "WXYZ"}, {0, nullptr},
};

namespace {

const DialKey* FindKey(const DialKey* table, char c) {
  for (const DialKey* k = table; k->digit != 0; ++k) {
    if (k->digit == c) return k;
  }
  return nullptr;
}

// Character `position` of the key's cycle: the digit, then its letters.
char CycleChar(const DialKey* key, size_t position) {
  // A key with null letters is treated as having none, so its cycle is the digit alone.
  size_t letters = key->letters ? strlen(key->letters) : 0;
  // Example: '7' with "PQRS" has a cycle of 5, so 5 presses wrap to position 0, which is '7', and
  // 3 presses give 'R'.
  position %= letters + 1;
  return position == 0 ? key->digit : key->letters[position - 1];
}

bool KeyMatches(const DialKey* table, char typed, char wanted) {
  const DialKey* key = FindKey(table, typed);
  if (!key) return false;
  char upper = static_cast<char>(toupper(static_cast<unsigned char>(wanted)));
  if (upper == key->digit) return true;
  // The check upper != 0 keeps strchr from matching the letters' own terminator when the name
  // character is NUL.
  return upper != 0 && key->letters && strchr(key->letters, upper) != nullptr;
}

int MatchWith(const DialKey* table, const char* typed, const char* name) {
  for (; *typed && *name; ++typed, ++name) {
    if (toupper(static_cast<unsigned char>(*typed)) == toupper(static_cast<unsigned char>(*name))) {
      continue;
    }
    if (!KeyMatches(table, *typed, *name)) return 0;
  }
  // Both strings must end together, so a difference in length is a miss.
  return (*typed == 0 && *name == 0) ? 1 : 0;
}

}  // namespace

int xlate_dial_in_place(const DialKey* table, char separator, char* text) {
  if (!table || !text) return -1;
  char* out = text;
  const char* in = text;
  while (*in) {
    const DialKey* key = FindKey(table, *in);
    // A character that is not a key fails here; a leading separator, as in "#2", fails at once.
    if (!key) return -1;
    ++in;
    size_t presses = 0;
    // Without the separator != 0 test, a NUL separator would match the terminator and the loop
    // would read past the text.
    while (*in == separator && separator != 0) {
      ++presses;
      ++in;
    }
    // The output never runs ahead of the input: one character is written
    // for at least one read.
    *out++ = CycleChar(key, presses);
  }
  *out = 0;
  return 0;
}

int dial_match_imprecise(const DialKey* table, const char* typed, const char* name) {
  if (!typed || !name) return 0;
  if (table) return MatchWith(table, typed, name);
  // With a null table the match succeeds if either keypad matches.
  return (MatchWith(DIAL_1_QZ, typed, name) || MatchWith(DIAL_1_NONE, typed, name)) ? 1 : 0;
}
