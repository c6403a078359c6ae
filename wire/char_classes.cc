/*
 * Builds the character-class tables as constexpr arrays from the characters they allow, and checks
 * or repairs text against them. Allow and Concat mark listed bytes as class 1 with their own code
 * as value; PrintableExcept marks a printable range minus exclusions; NoteString adds the stored
 * and shown swap pairs on top of the COMMON set. valid_characters treats classes 1 and 2 as
 * allowed and either reports the first other byte or overwrites it.
 */
#include "wire/char_classes.h"

#include <string_view>

namespace {

// Tables are built at compile time from the characters they allow: the
// allowed set is data, spelled out below.
constexpr CharClassTable Allow(std::string_view allowed) {
  CharClassTable t{};
  for (char c : allowed) {
    auto u = static_cast<uint8_t>(c);
    t[u] = CharClass{CHAR_ALLOWED, u};
  }
  return t;
}

// Marks bytes from 0x20 up to `last` inclusive, minus those in `excluded`; control bytes and bytes
// above `last` stay class 0 with value 0 from the value-initialised table.
constexpr CharClassTable PrintableExcept(char last, std::string_view excluded) {
  CharClassTable t{};
  for (int c = ' '; c <= last; ++c) {
    if (excluded.find(static_cast<char>(c)) == std::string_view::npos) {
      t[static_cast<size_t>(c)] = CharClass{CHAR_ALLOWED, static_cast<uint8_t>(c)};
    }
  }
  return t;
}

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

// Parts left out default to empty views, so the loop over {b, c, d} adds nothing for them; a byte
// named twice is simply set the same way again.
constexpr CharClassTable Concat(std::string_view a, std::string_view b, std::string_view c = {},
                                std::string_view d = {}) {
  CharClassTable t = Allow(a);
  for (std::string_view part : {b, c, d}) {
    for (char ch : part) {
      auto u = static_cast<uint8_t>(ch);
      t[u] = CharClass{CHAR_ALLOWED, u};
    }
  }
  return t;
}

constexpr const char* kDbStringExcluded = "\"$;<>^";
constexpr const char* kCommonExcluded = "\"$;<>^_`|~";

constexpr CharClassTable NoteString() {
  CharClassTable t = PrintableExcept('~', kCommonExcluded);
  // Stored notes keep line feeds, double quotes and semicolons out of the
  // text form by swapping them with characters the text form never holds.
  t['\n'] = CharClass{CHAR_STORED_AS_VALUE, '|'};
  t['"'] = CharClass{CHAR_STORED_AS_VALUE, '`'};
  t[';'] = CharClass{CHAR_STORED_AS_VALUE, '~'};
  // '|', '`' and '~' are already excluded by kCommonExcluded; as class 3 they are still refused by
  // valid_characters, which a substitute can replace.
  t['|'] = CharClass{CHAR_SHOWN_AS_VALUE, '\n'};
  t['`'] = CharClass{CHAR_SHOWN_AS_VALUE, '"'};
  t['~'] = CharClass{CHAR_SHOWN_AS_VALUE, ';'};
  return t;
}

}  // namespace

constexpr CharClassTable DBSTRING = PrintableExcept('~', kDbStringExcluded);
constexpr CharClassTable PAGERCHARS = PrintableExcept('}', "*");
constexpr CharClassTable COMMON = PrintableExcept('~', kCommonExcluded);
constexpr CharClassTable NOTESTRING = NoteString();
constexpr CharClassTable DB64 = Concat(kUpper, kLower, kDigits, "+/=");
constexpr CharClassTable CONTACTID = Concat(kDigits, "BCDEF");
constexpr CharClassTable DIGITS = Allow(kDigits);
constexpr CharClassTable HEXDIGITS = Concat(kDigits, "ABCDEF");
constexpr CharClassTable PHONEDIAL = Concat(kDigits, "#*,");
constexpr CharClassTable PASSWORDCHARS = Concat(kDigits, kUpper);
constexpr CharClassTable ALPHASPC = Concat(" ", kUpper, kLower);
constexpr CharClassTable ALPHANUMSPC = Concat(" ", kDigits, kUpper, kLower);

namespace {
bool Allowed(const CharClassTable& table, char c) {
  // Indexing through uint8_t keeps bytes above 127 from giving a negative index.
  uint8_t cls = table[static_cast<uint8_t>(c)].char_class;
  return cls == CHAR_ALLOWED || cls == CHAR_STORED_AS_VALUE;
}
}  // namespace

int valid_characters(char* text, const CharClassTable& table, char substitute) {
  if (!text) return -1;
  if (substitute != 0 && !Allowed(table, substitute)) return -1;
  for (char* p = text; *p; ++p) {
    if (Allowed(table, *p)) continue;
    // The cast makes a byte like 0xE9 return 233, so it can never look like the -1 error.
    if (substitute == 0) return static_cast<uint8_t>(*p);
    *p = substitute;
  }
  return 0;
}
