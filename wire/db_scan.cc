/*
 * Parses the database's text answers against a format of letters, each filling typed outputs, and
 * writes bitmaps back into that text form. Scan rejects null, ERROR and EOF answers, can check the
 * output list against the format, then walks the format item by item, skipping blanks before each
 * and handing a shared cursor to a per-letter scanner that advances it. Scanners cut the text in
 * place with NULs, so string and word outputs point into the caller's buffer, which must stay
 * writable and alive while they are used. R hands over the rest of the text and must come last.
 */
#include "wire/db_scan.h"

#include <cstdio>
#include <cstring>

#include "platform/bitmap.h"
#include "platform/debug_out.h"

namespace scan_detail {
void ScanOutputsDoNotMatchFormat() {}
}  // namespace scan_detail

namespace {

constexpr const char kWho[] = "DBScanResult";
constexpr const char kNextKeyPrefix[] = "OK: 1 row inserted, used nextkey ";
static_assert(sizeof(kNextKeyPrefix) - 1 == 33, "the insert answer prefix is 33 characters");

// Gives -1 for any non-hex byte, NUL included, which callers use to stop.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void SkipBlanks(char*& p) {
  while (*p == ' ') ++p;
}

// A decimal number: the value modulo 2^32, and whether the true value went
// past what any caller could mean (used to ignore, not wrap, huge bit numbers).
struct Decimal {
  uint32_t low = 0;
  bool huge = false;
};

Decimal ReadDigits(char*& p) {
  Decimal d;
  while (is_a_digit(static_cast<unsigned char>(*p))) {
    uint32_t digit = static_cast<uint32_t>(*p - '0');
    // 429496729 is 4294967295 / 10 rounded down, so one more digit above 5, or any digit after a
    // larger value, passes 32 bits; e.g. 4294967304 leaves low at 8 with huge set.
    if (d.low > 429496729u || (d.low == 429496729u && digit > 5)) d.huge = true;
    d.low = d.low * 10u + digit;
    ++p;
  }
  return d;
}

void StoreU32(const ScanOutput& out, uint32_t v) {
  if (out.ptr != nullptr) memcpy(out.ptr, &v, sizeof v);
}

// The output's type decides whether a const or mutable char pointer is written; both point at the
// same bytes of the text.
void StoreText(const ScanOutput& out, char* v) {
  if (out.ptr == nullptr) return;
  if (out.type == ScanOutputType::kConstText) {
    *static_cast<const char**>(out.ptr) = v;
  } else {
    *static_cast<char**>(out.ptr) = v;
  }
}

// N: optional sign, at least one digit, then anything up to the next blank.
int ScanNumber(char*& p, const ScanOutput& out) {
  // A null output skips the token without checking that it is a number.
  if (out.ptr == nullptr) {
    while (*p != ' ' && *p != '\0') ++p;
    return 0;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (!is_a_digit(static_cast<unsigned char>(*p))) return -1;
  const Decimal d = ReadDigits(p);
  // A number past 32 bits is refused, never wrapped: 4294967304 must not
  // act as 8. Negative numbers go down to the smallest 32-bit signed value
  // ("-1" is still 4294967295).
  if (d.huge || (negative && d.low > 2147483648u)) return -1;
  uint32_t v = d.low;
  // Unsigned negation gives two's complement: -5 stores 4294967291 and -2147483648 stores
  // 2147483648, which an int32_t output reads as the smallest value.
  if (negative) v = 0u - v;
  while (*p != ' ' && *p != '\0') ++p;
  StoreU32(out, v);
  return 0;
}

int ScanChar(char*& p, const ScanOutput& out) {
  // Exactly one character between quotes; p[1] is checked against NUL before p[2] is read, so a
  // short text is not read past its end.
  if (p[0] != '"' || p[1] == '\0' || p[2] != '"') return -1;
  if (out.ptr != nullptr) *static_cast<char*>(out.ptr) = p[1];
  p += 3;
  return 0;
}

int ScanString(char*& p, const ScanOutput& out) {
  if (*p != '"') return -1;
  // The closing quote becomes NUL so the output is a terminated string; with no escape, a string
  // cannot hold a quote.
  char* close = strchr(p + 1, '"');
  if (close == nullptr) return -1;
  *close = '\0';
  StoreText(out, p + 1);
  p = close + 1;
  return 0;
}

int ScanWord(char*& p, const ScanOutput& out) {
  if (!is_a_letter(static_cast<unsigned char>(*p))) return -1;
  char* end = p + 1;
  while (is_a_symbol_char(static_cast<unsigned char>(*end))) ++end;
  char* next;
  // A following blank is cut to NUL and stepped over; any other character that is not a letter,
  // digit or underscore makes the word invalid.
  if (*end == ' ') {
    *end = '\0';
    next = end + 1;
  } else if (*end == '\0') {
    next = end;
  } else {
    return -1;
  }
  StoreText(out, p);
  p = next;
  return 0;
}

// X<n>: the whole value is checked before any byte is stored.
int ScanHexBytes(char*& p, uint32_t n, const ScanOutput& out) {
  if (*p != '"') return -1;
  const uint64_t digits = 2ull * n;
  // All 2n digits and the closing quote are checked first, so a bad value leaves the output
  // untouched; e.g. X2 needs "AB12", six characters, which p then moves past.
  for (uint64_t i = 0; i < digits; ++i) {
    if (HexValue(p[1 + i]) < 0) return -1;
  }
  if (p[1 + digits] != '"') return -1;
  if (out.ptr != nullptr) {
    uint8_t* bytes = static_cast<uint8_t*>(out.ptr);
    for (uint32_t b = 0; b < n; ++b) read_hex_pair(p + 1 + 2 * static_cast<uint64_t>(b), &bytes[b]);
  }
  p[1 + digits] = '\0';
  p += digits + 2;
  return 0;
}

int ScanHexMap(char*& p, uint32_t n, uint8_t* map) {
  // Reads n/8 hex pairs with blanks allowed between them, then requires ']'; e.g. B16 reads "# 0A
  // FF]" as bytes 0x0A and 0xFF.
  for (uint32_t b = 0; b < n / 8; ++b) {
    SkipBlanks(p);
    uint8_t byte = 0;
    if (p[0] == '\0' || read_hex_pair(p, &byte) != 0) return -1;
    if (map != nullptr) map[b] = byte;
    p += 2;
  }
  SkipBlanks(p);
  if (*p != ']') return -1;
  ++p;
  return 0;
}

// Entries are decimal bit numbers or ranges a-b, separated by blanks, until ']'; a colon after a
// number is refused.
int ScanListMap(char*& p, uint32_t n, uint8_t* map) {
  for (;;) {
    SkipBlanks(p);
    if (*p == ']') {
      ++p;
      return 0;
    }
    if (!is_a_digit(static_cast<unsigned char>(*p))) return -1;
    Decimal first = ReadDigits(p);
    if (*p == ':') return -1;
    char* after = p;
    SkipBlanks(p);
    if (*p == '-') {
      ++p;
      SkipBlanks(p);
      if (!is_a_digit(static_cast<unsigned char>(*p))) return -1;
      Decimal last = ReadDigits(p);
      if (*p == ':') return -1;
      // Only the low 8 bits of each end count; bits past the map are skipped.
      if (map != nullptr) {
        GSetBitRange(map, static_cast<int>(n), static_cast<int>(first.low & 0xFF), static_cast<int>(last.low & 0xFF));
      }
    } else {
      // Without '-' the cursor goes back before the blanks for the next round; a single bit past
      // the map, or one past 32 bits, is dropped rather than wrapped.
      p = after;
      if (map != nullptr && !first.huge && first.low < n)
        GSetBit(map, static_cast<int>(n), static_cast<int>(first.low));
    }
  }
}

// B<n> (offset == nullptr) and the map part of O<n>. `map` may be null when
// the value is only checked.
int ScanBitmap(char*& p, uint32_t n, uint8_t* map, const ScanOutput* offset) {
  // The map is cleared before the '[' check, so a malformed value still leaves an empty map.
  if (!scan_detail::IsBitmapWidth(n)) return -1;
  if (map != nullptr) GClearBitMap(map, static_cast<int>(n));
  if (*p != '[') return -1;
  ++p;
  SkipBlanks(p);
  // For O an optional '+number' before the map gives the offset, stored as 0 when absent.
  if (offset != nullptr) {
    uint32_t value = 0;
    if (*p == '+') {
      ++p;
      SkipBlanks(p);
      value = ReadDigits(p).low;
      SkipBlanks(p);
    }
    StoreU32(*offset, value);
  }
  if (*p == '#') {
    ++p;
    return ScanHexMap(p, n, map);
  }
  return ScanListMap(p, n, map);
}

const char* TypeName(ScanOutputType t) {
  switch (t) {
    case ScanOutputType::kNone:
      return "null";
    case ScanOutputType::kUInt32:
      return "uint32_t*";
    case ScanOutputType::kInt32:
      return "int32_t*";
    case ScanOutputType::kChar:
      return "char*";
    case ScanOutputType::kByte:
      return "uint8_t*";
    case ScanOutputType::kText:
      return "char**";
    case ScanOutputType::kConstText:
      return "const char**";
    case ScanOutputType::kUnsupported:
      break;
  }
  return "unsupported";
}

// Turns CheckFormat's result into a debug line naming the output and letter, and returns whether
// the scan may go on.
bool OutputsMatch(const char* format, const ScanOutput* outputs, size_t count) {
  if (count > 0 && outputs == nullptr) {
    DebugOut("%s: no outputs for format \"%s\"\n", kWho, format);
    return false;
  }
  auto type_at = [outputs](size_t k) { return outputs[k].type; };
  auto size_at = [outputs](size_t k) { return outputs[k].bytes; };
  scan_detail::FormatCheckResult r = scan_detail::CheckFormat(format, count, type_at, size_at);
  switch (r.status) {
    case scan_detail::FormatCheck::kOk:
      return true;
    case scan_detail::FormatCheck::kMissingOutput:
      DebugOut("%s: format \"%s\" needs more than %zu outputs\n", kWho, format, count);
      break;
    case scan_detail::FormatCheck::kWrongType:
      DebugOut("%s: output %zu (%s) does not fit '%c' in format \"%s\"\n", kWho, r.output,
               TypeName(outputs[r.output].type), r.letter, format);
      break;
    case scan_detail::FormatCheck::kTooSmall:
      DebugOut("%s: output %zu (%zu bytes) is too small for '%c' in format \"%s\"\n", kWho, r.output,
               outputs[r.output].bytes, r.letter, format);
      break;
    case scan_detail::FormatCheck::kExtraOutputs:
      DebugOut("%s: format \"%s\" takes %zu outputs, given %zu\n", kWho, format, r.output, count);
      break;
  }
  return false;
}

// The scan proper; `check` makes it check the outputs against the format
// first.
int Scan(char* text, const char* format, const ScanOutput* outputs, size_t count, bool check) {
  if (text == nullptr) {
    DebugOut("%s: result string points to NULL!\n", kWho);
    return -1;
  }
  if (format == nullptr) {
    DebugOut("%s: format points to NULL!\n", kWho);
    return -1;
  }
  // An answer that begins with ERROR or EOF fails before any output is written.
  if (strncmp(text, "ERROR", 5) == 0) {
    DebugOut("%s: result string contains standard error text: [%s]\n", kWho, text);
    return -1;
  }
  if (strncmp(text, "EOF", 3) == 0) return -1;
  if (check && !OutputsMatch(format, outputs, count)) return -1;

  char* p = text;
  size_t k = 0;  // next output
  const char* f = format;
  while (*f != '\0') {
    scan_detail::FormatItem item = scan_detail::NextFormatItem(f);
    SkipBlanks(p);
    // R stores the rest after blanks, even when empty, and ends the scan; if more items follow it
    // fails, with the output already written.
    if (item.letter == 'R') {
      StoreText(outputs[k], p);
      if (*item.next != '\0') {
        DebugOut("%s: remainder 'R' needs to be last in format string\n", kWho);
        return -1;
      }
      return 0;
    }
    if (*p == '\0') return -1;
    int rc;
    switch (item.letter) {
      case 'N':
        rc = ScanNumber(p, outputs[k++]);
        break;
      case 'C':
        rc = ScanChar(p, outputs[k++]);
        break;
      case 'S':
      case 'Y':
        rc = item.letter == 'S' ? ScanString(p, outputs[k]) : ScanWord(p, outputs[k]);
        ++k;
        break;
      case 'X':
        rc = ScanHexBytes(p, item.width, outputs[k++]);
        break;
      case 'B':
        rc = ScanBitmap(p, item.width, static_cast<uint8_t*>(outputs[k].ptr), nullptr);
        ++k;
        break;
      // O takes two outputs, offset then map; both given or both null, a mismatch failing.
      case 'O': {
        const ScanOutput& offset = outputs[k];
        const ScanOutput& map = outputs[k + 1];
        k += 2;
        if ((offset.ptr == nullptr) != (map.ptr == nullptr)) return -1;
        rc = ScanBitmap(p, item.width, static_cast<uint8_t*>(map.ptr), &offset);
        break;
      }
      default:
        DebugOut("%s: arg type '%c' not known!\n", kWho, item.letter);
        return -1;
    }
    // A failing item ends the scan; outputs of earlier items keep what they were given.
    if (rc != 0) return -1;
    f = item.next;
  }
  return 0;
}

}  // namespace

// The two entry points differ only in whether the outputs are checked against the format here.
int DBScanResultOutputs(char* text, const char* format, const ScanOutput* outputs, size_t count) {
  return Scan(text, format, outputs, count, true);
}

int DBScanResultCheckedOutputs(char* text, const char* format, const ScanOutput* outputs, size_t count) {
  return Scan(text, format, outputs, count, false);
}

// The offset writer returns a pointer at the ']'; this one returns one past it, at the NUL.
char* DBWriteBitMap(char* destination, const uint8_t* map, int n) {
  char* end = DBWriteOffsetBitMap(destination, map, n, 0);
  return end == nullptr ? nullptr : end + 1;
}

char* DBWriteOffsetBitMap(char* destination, const uint8_t* map, int n, int offset) {
  static const char kHex[] = "0123456789ABCDEF";
  if (destination == nullptr) return nullptr;
  char* p = destination;
  // E.g. offset 3, n 16 and bytes 0x0A, 0xFF write "[+3#0AFF]"; offset 0 gives "[#0AFF]".
  if (offset != 0) {
    p += sprintf(p, "[+%d#", offset);
  } else {
    *p++ = '[';
    *p++ = '#';
  }
  int bytes = n > 0 ? n / 8 : 0;
  for (int b = 0; b < bytes; ++b) {
    *p++ = kHex[map[b] >> 4];
    *p++ = kHex[map[b] & 0x0F];
  }
  *p = ']';
  p[1] = '\0';
  return p;
}

// Accepts the insert answer prefix followed by at least one digit and returns the key; other
// answers or keys above 2147483647 give -1, and characters after the digits are ignored.
int DBScanNextKey(const char* result) {
  const size_t prefix = sizeof(kNextKeyPrefix) - 1;
  if (result == nullptr || strncmp(result, kNextKeyPrefix, prefix) != 0) return -1;
  const char* p = result + prefix;
  if (!is_a_digit(static_cast<unsigned char>(*p))) return -1;
  int64_t key = 0;
  while (is_a_digit(static_cast<unsigned char>(*p))) {
    key = key * 10 + (*p - '0');
    if (key > 2147483647) return -1;
    ++p;
  }
  return static_cast<int>(key);
}

// Returns 0 on success and 1 on a null input or either non-hex character; the output is written
// only on success.
int read_hex_pair(const char* two, uint8_t* out) {
  if (two == nullptr) return 1;
  int high = HexValue(two[0]);
  if (high < 0) return 1;  // also stops before reading past a NUL
  int low = HexValue(two[1]);
  if (low < 0) return 1;
  if (out != nullptr) *out = static_cast<uint8_t>(high << 4 | low);
  return 0;
}

int is_a_digit(int c) { return c >= '0' && c <= '9' ? 1 : 0; }

int is_a_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 1 : 0; }

int is_a_symbol_char(int c) { return is_a_letter(c) || is_a_digit(c) || c == '_' ? 1 : 0; }

// Scans one item each of N, C, S, Y and B256 and checks every value, then checks that a list with
// no digits is refused; 0 means all passed.
int TestDBScan() {
  char text[] = "1 \"2\" \"three\" four [5]";
  uint32_t number = 0;
  char character = 0;
  char* string = nullptr;
  char* word = nullptr;
  uint8_t map[32];
  if (DBScanResult(text, "NCSYB256", &number, &character, &string, &word, map) != 0) return 1;
  if (number != 1 || character != '2' || string == nullptr || strcmp(string, "three") != 0) return 1;
  if (word == nullptr || strcmp(word, "four") != 0) return 1;
  if (BitMap256BitState(map, 5) != 1 || CountBits256(map) != 1) return 1;

  char invalid[] = "[ invalid ]";
  if (DBScanResult(invalid, "B256", map) != -1) return 1;
  return 0;
}
