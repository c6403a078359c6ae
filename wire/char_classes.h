// Character-class tables: for every byte value whether outgoing text may
// hold it. Class 0 not allowed; 1 allowed; 2 allowed and replaced by
// `value` when text is stored; 3 the reverse, replaced by `value` when
// stored text is shown.
#pragma once

#include <array>
#include <cstdint>

struct CharClass {
  uint8_t char_class;
  uint8_t value;
};

using CharClassTable = std::array<CharClass, 256>;

enum : uint8_t {
  CHAR_NOT_ALLOWED = 0,
  CHAR_ALLOWED = 1,
  CHAR_STORED_AS_VALUE = 2,
  CHAR_SHOWN_AS_VALUE = 3,
};

extern const CharClassTable DBSTRING;    // page and e-mail text
extern const CharClassTable PAGERCHARS;  // page texts of the paging engine
extern const CharClassTable COMMON;
extern const CharClassTable NOTESTRING;
extern const CharClassTable DB64;
extern const CharClassTable CONTACTID;
extern const CharClassTable DIGITS;
extern const CharClassTable HEXDIGITS;
extern const CharClassTable PHONEDIAL;
extern const CharClassTable PASSWORDCHARS;
extern const CharClassTable ALPHASPC;
extern const CharClassTable ALPHANUMSPC;

// 0 when every character of `text` has class 1 or 2. A character of another
// class is replaced by `substitute` when that is not 0 and the check goes
// on; with substitute 0 the code (0-255) of the first such character is
// returned. A substitute that is itself not allowed gives -1 before the text
// is touched; so does a NULL text.
int valid_characters(char* text, const CharClassTable& table, char substitute);
