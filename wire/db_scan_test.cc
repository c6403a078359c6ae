/*
 * Exercises the scanner and writers declared in wire/db_scan.h with table-driven gtest cases, one
 * group per format letter, then the markers, refusals, output typing, writers, helpers and
 * threads. Each case copies its text into a writable Text buffer, because the scan turns quotes
 * and blanks into NULs in place. It then fills each output with a known byte pattern and compares
 * the return code, the stored values and the untouched bytes with the expectations. Logging is
 * checked through DebugCapture, which collects the scanner's debug lines for comparison.
 */
#include "wire/db_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "platform/debug_out.h"

namespace {

// A writable copy of a text for one scan (the scan changes it in place).
struct Text {
  // String literals are read-only and the scan writes NULs into its text, so the characters are
  // copied into a vector with a terminating NUL added.
  explicit Text(const std::string& s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
  char* get() { return buf.data(); }
  std::vector<char> buf;
};

// Upper-case hex of n bytes, byte 0 first. This is the same form DBWriteBitMap writes, so a
// written map can be compared as a string.
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  return s;
}

// ---------------------------------------------------------------------------
// N

struct NumberCase {
  const char* text;
  int rc;
  uint32_t value;
};

TEST(DBScanNumber, ReadsDecimalThatFits32BitsAndRefusesLargerOnes) {
  // Each case gives the text, the expected return code and the value n must hold afterwards. n
  // starts as 0xDEADBEEF, so expecting that value means nothing was stored for a refused token.
  const NumberCase cases[] = {
      {"12", 0, 12},
      {"0", 0, 0},
      {"+7", 0, 7},
      {"-1", 0, 4294967295u},
      {"-2", 0, 4294967294u},
      {"4294967295", 0, 4294967295u},
      {"4294967296", -1, 0xDEADBEEF},  // one past 32 bits: refused, not 0
      {"4294967304", -1, 0xDEADBEEF},  // refused, not 8
      {"99999999999999999999", -1, 0xDEADBEEF},
      {"-2147483648", 0, 2147483648u},  // the smallest signed 32-bit value
      {"-2147483649", -1, 0xDEADBEEF},
      {"-4294967295", -1, 0xDEADBEEF},    // refused, not 1
      {"0004294967295", 0, 4294967295u},  // leading zeros do not count
      {"12abc", 0, 12},                   // trailing non-digits skipped
      {"   42", 0, 42},                   // leading blanks skipped
      {"abc", -1, 0xDEADBEEF},            // no digit
      {"-", -1, 0xDEADBEEF},
      {"+x", -1, 0xDEADBEEF},
      {"\t5", -1, 0xDEADBEEF},   // a tab is not a separator
      {"", -1, 0xDEADBEEF},      // missing
      {"    ", -1, 0xDEADBEEF},  // missing
  };
  for (const auto& c : cases) {
    Text t(c.text);
    uint32_t n = 0xDEADBEEF;
    // The literal "N" is checked against &n when compiled; the streamed text in brackets shows
    // leading and trailing blanks in a failure message.
    EXPECT_EQ(DBScanResult(t.get(), "N", &n), c.rc) << "[" << c.text << "]";
    EXPECT_EQ(n, c.value) << "[" << c.text << "]";
  }
}

// Two N values into int32_t and uint32_t outputs, which both fit N: "-5" read into a signed output
// must come back as -5.
TEST(DBScanNumber, SignedOutputSeesTheSameBits) {
  Text t("-5 7");
  int32_t a = 0;
  uint32_t b = 0;
  ASSERT_EQ(DBScanResult(t.get(), "NN", &a, &b), 0);
  EXPECT_EQ(a, -5);
  EXPECT_EQ(b, 7u);
}

TEST(DBScanNumber, TwoValuesAndAMissingThird) {
  Text t("12 34");
  uint32_t a = 0, b = 0, c = 99;
  EXPECT_EQ(DBScanResult(t.get(), "NN", &a, &b), 0);
  EXPECT_EQ(a, 12u);
  EXPECT_EQ(b, 34u);
  Text t2("12 34");
  a = b = 0;
  // Three letters but two tokens: the third N finds no token and the call fails after the first
  // two were stored, and c keeps 99.
  EXPECT_EQ(DBScanResult(t2.get(), "NNN", &a, &b, &c), -1);
  // Values before the failing letter stay stored.
  EXPECT_EQ(a, 12u);
  EXPECT_EQ(b, 34u);
  EXPECT_EQ(c, 99u);
}

TEST(DBScanNumber, NullOutputSkipsTheTokenUnchecked) {
  Text t("abc 5");
  uint32_t n = 0;
  // A nullptr output makes the first N skip "abc" without requiring a digit, so the second N still
  // reads 5.
  EXPECT_EQ(DBScanResult(t.get(), "NN", nullptr, &n), 0);
  EXPECT_EQ(n, 5u);
}

TEST(DBScanNumber, LeftoverTextIsIgnored) {
  // The scan stops after the last letter, so neither the extra numbers nor the unmatched quote
  // behind them are examined.
  Text t("1 2 3 garbage \"");
  uint32_t n = 0;
  EXPECT_EQ(DBScanResult(t.get(), "N", &n), 0);
  EXPECT_EQ(n, 1u);
}

// ---------------------------------------------------------------------------
// C, S, Y

struct CharCase {
  const char* text;
  int rc;
  char value;
};

// C needs a double quote, exactly one character and a closing double quote, after optional leading
// blanks. On failure out keeps '?', so nothing was stored.
TEST(DBScanChar, ExactlyOneCharacterBetweenQuotes) {
  const CharCase cases[] = {
      {"\"x\"", 0, 'x'}, {"\" \"", 0, ' '}, {"  \"2\" rest", 0, '2'}, {"\"xy\"", -1, '?'},
      {"\"\"", -1, '?'}, {"x", -1, '?'},    {"\"x", -1, '?'},         {"'x'", -1, '?'},
  };
  for (const auto& c : cases) {
    Text t(c.text);
    char out = '?';
    EXPECT_EQ(DBScanResult(t.get(), "C", &out), c.rc) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
}

TEST(DBScanChar, NoBlankNeededAfterTheClosingQuote) {
  // The second C starts right behind the first closing quote; no blank is required between quoted
  // values.
  Text t("\"a\"\"b\"");
  char a = 0, b = 0;
  EXPECT_EQ(DBScanResult(t.get(), "CC", &a, &b), 0);
  EXPECT_EQ(a, 'a');
  EXPECT_EQ(b, 'b');
}

struct StringCase {
  const char* text;
  int rc;
  const char* value;  // nullptr: no string stored
};

// S takes every character up to the next double quote, tab and comma included, and an empty pair
// of quotes yields "". A missing opening or closing quote fails and leaves out as nullptr.
TEST(DBScanString, QuotedWithoutEscapes) {
  const StringCase cases[] = {
      {"\"three\"", 0, "three"},
      {"\"\"", 0, ""},
      {"\"hello world\" x", 0, "hello world"},
      {"\"tab\there, comma\"", 0, "tab\there, comma"},
      {"three", -1, nullptr},
      {"\"unterminated", -1, nullptr},
  };
  for (const auto& c : cases) {
    Text t(c.text);
    char* out = nullptr;
    EXPECT_EQ(DBScanResult(t.get(), "S", &out), c.rc) << c.text;
    if (c.value == nullptr) {
      EXPECT_EQ(out, nullptr) << c.text;
    } else {
      // On success the stored pointer is the character after the first quote in the buffer, not a
      // copy, so it is valid only while t lives.
      ASSERT_NE(out, nullptr) << c.text;
      EXPECT_STREQ(out, c.value);
      // The string points into the text.
      EXPECT_EQ(out, t.get() + (strchr(c.text, '"') - c.text) + 1);
    }
  }
}

TEST(DBScanString, ClosingQuoteBecomesNulEvenWhenSkipped) {
  Text t("\"ab\" \"cd\"");
  const char* second = nullptr;
  // The first S has a nullptr output but is still scanned: its closing quote at index 3 turns into
  // a NUL, and the second S starts behind it.
  EXPECT_EQ(DBScanResult(t.get(), "SS", nullptr, &second), 0);
  EXPECT_EQ(t.buf[3], '\0');
  EXPECT_STREQ(second, "cd");
}

struct WordCase {
  const char* text;
  int rc;
  const char* first;
  const char* second;
};

// Y needs a leading letter followed by letters, digits or '_' up to a blank or the end. A first
// character that is a digit or '_', or any other character inside, fails the call.
TEST(DBScanWord, LettersThenSymbolCharacters) {
  const WordCase cases[] = {
      {"abc_1 x", 0, "abc_1", "x"},       {"A9 Z_", 0, "A9", "Z_"},
      {"1abc x", -1, nullptr, nullptr},    // begins with a digit
      {"_abc x", -1, nullptr, nullptr},    // begins with "_"
      {"ab-c x", -1, nullptr, nullptr},    // hyphen inside
      {"abc, x", -1, nullptr, nullptr},    // comma is not a separator
      {"abc\tx y", -1, nullptr, nullptr},  // nor is a tab
      {"abc", -1, "abc", nullptr},         // second missing
  };
  for (const auto& c : cases) {
    Text t(c.text);
    char* a = nullptr;
    char* b = nullptr;
    EXPECT_EQ(DBScanResult(t.get(), "YY", &a, &b), c.rc) << c.text;
    if (c.first) {
      ASSERT_NE(a, nullptr);
      EXPECT_STREQ(a, c.first);
    } else {
      EXPECT_EQ(a, nullptr);
    }
    if (c.second) {
      ASSERT_NE(b, nullptr);
      EXPECT_STREQ(b, c.second);
    } else {
      EXPECT_EQ(b, nullptr);
    }
  }
}

TEST(DBScanWord, BlankBehindTheWordBecomesNul) {
  Text t("four rest");
  char* w = nullptr;
  EXPECT_EQ(DBScanResult(t.get(), "Y", &w), 0);
  // Index 4 is the blank behind "four"; it becomes the NUL that ends the word, and w points at the
  // start of the buffer.
  EXPECT_EQ(t.buf[4], '\0');
  EXPECT_EQ(w, t.get());
}

// ---------------------------------------------------------------------------
// X

struct HexCase {
  const char* text;
  const char* format;
  int rc;
  const char* bytes;  // expected hex of the output after the scan
};

// X<n> needs a quoted string of exactly 2n hex digits, with upper and lower case both accepted.
// Each failure case expects "5555", the fill value, so a refused value stores no byte at all.
TEST(DBScanHexBytes, ExactlyTwoDigitsPerByte) {
  const HexCase cases[] = {
      {"\"0aFF\"", "X2", 0, "0AFF"},    {"\"0001A0ff\"", "X4", 0, "0001A0FF"},
      {"\"0aF\"", "X2", -1, "5555"},     // three digits
      {"\"0aFF0\"", "X2", -1, "5555"},   // five digits
      {"\"0aFFFF\"", "X2", -1, "5555"},  // a byte more
      {"\"0g12\"", "X2", -1, "5555"},    // not hex
      {"0aFF", "X2", -1, "5555"},        // not quoted
      {"\"0aFF", "X2", -1, "5555"},      // unterminated
      {"\"0a FF\"", "X2", -1, "5555"},   // no blanks inside
  };
  for (const auto& c : cases) {
    Text t(c.text);
    uint8_t out[4];
    // The output is twice as large as X2 needs and filled with 0x55, so any byte written beyond
    // the format's width shows up.
    memset(out, 0x55, sizeof out);
    // n is the number of bytes the format writes on success, for example 4 hex characters give 2.
    // The loop below checks that the bytes from n on keep the fill.
    size_t n = strlen(c.bytes) / 2;
    // ScanRuntime sends the format through the check at run time, since c.format is not a literal.
    EXPECT_EQ(DBScanResult(t.get(), ScanRuntime(c.format), out), c.rc) << c.text;
    EXPECT_EQ(Hex(out, n), c.bytes) << c.text;
    // Never a byte beyond the n of the format.
    for (size_t i = n; i < sizeof out; ++i) EXPECT_EQ(out[i], 0x55) << c.text;
  }
}

TEST(DBScanHexBytes, ClosingQuoteBecomesNulAndScanGoesOn) {
  Text t("\"0aFF\" 9");
  uint8_t out[2] = {0, 0};
  uint32_t n = 0;
  EXPECT_EQ(DBScanResult(t.get(), "X2N", out, &n), 0);
  // Index 5 is the closing quote of "\"0aFF\""; it becomes NUL, and N then reads 9 behind the
  // blank.
  EXPECT_EQ(t.buf[5], '\0');
  EXPECT_EQ(n, 9u);
}

TEST(DBScanHexBytes, NullOutputStillChecksTheValue) {
  Text good("\"0aFF\" 3");
  uint32_t n = 0;
  // With a nullptr output X2 still validates its four hex digits; a three-digit value fails the
  // call although nothing would have been stored.
  EXPECT_EQ(DBScanResult(good.get(), "X2N", nullptr, &n), 0);
  EXPECT_EQ(n, 3u);
  Text bad("\"0aF\" 3");
  EXPECT_EQ(DBScanResult(bad.get(), "X2N", nullptr, &n), -1);
}

// ---------------------------------------------------------------------------
// B

struct BitmapCase {
  const char* text;
  const char* format;
  int rc;
  std::vector<int> bits;  // set bits expected after the scan
};

// Bits are numbered from the low bit of byte 0, so "[#0a0B]" gives byte 0x0A with bits 1 and 3 and
// byte 0x0B with bits 8, 9 and 11. List numbers and ranges that fall outside the map set nothing
// there, and a reversed range like 5-3 sets nothing. A hex form with too few or too many digits,
// or a bad separator, fails.
TEST(DBScanBitmap, HexAndListForms) {
  const BitmapCase cases[] = {
      {"[#0102]", "B16", 0, {0, 9}},
      {"[0 9]", "B16", 0, {0, 9}},
      {"[3-5 200]", "B256", 0, {3, 4, 5, 200}},
      {"[#ff]", "B8", 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"[ # 01  02 ]", "B16", 0, {0, 9}},
      {"[#0a0B]", "B16", 0, {1, 3, 8, 9, 11}},
      {"[]", "B256", 0, {}},
      {"[   ]", "B256", 0, {}},
      {"[3 - 5]", "B16", 0, {3, 4, 5}},
      {"[5-3]", "B16", 0, {}},
      {"[300]", "B256", 0, {}},
      {"[250-260]", "B256", 0, {}},
      {"[254-257]", "B256", 0, {}},
      {"[15 16]", "B16", 0, {15}},
      {"[6-20]", "B8", 0, {6, 7}},
      {"[260-261]", "B16", 0, {4, 5}},
      {"[4294967301]", "B16", 0, {}},  // a huge bit number is out of the map, not wrapped
      {"[1 1 1]", "B8", 0, {1}},
      {"[79]", "B80", 0, {79}},
      {"[95]", "B96", 0, {95}},
      {"[127 0]", "B128", 0, {0, 127}},
      {"[63]", "B64", 0, {63}},
      {"[31]", "B32", 0, {31}},
      // failures
      {"[#00]", "B16", -1, {}},
      {"[#0000 00]", "B16", -1, {}},
      {"[#0 000]", "B16", -1, {}},
      {"[#00zz]", "B16", -1, {}},
      {"[#0000", "B16", -1, {}},
      {"[1:2]", "B256", -1, {}},
      {"[5-]", "B256", -1, {}},
      {"[5-x]", "B256", -1, {}},
      {"[ invalid ]", "B256", -1, {}},
      {"[5", "B256", -1, {5}},
      {"[5 x]", "B256", -1, {5}},
      {"[-5]", "B256", -1, {}},
      {"#0102", "B16", -1, {}},
      {"[0]", "B12", -1, {}},
      {"[0]", "B2400", -1, {}},
      {"[0]", "B", -1, {}},
  };
  for (const auto& c : cases) {
    Text t(c.text);
    // The map is larger than B256's 32 bytes and filled with 0xA5, so writes beyond n/8 bytes, or
    // any write for a refused width, are visible.
    uint8_t map[34];
    memset(map, 0xA5, sizeof map);
    EXPECT_EQ(DBScanResult(t.get(), ScanRuntime(c.format), map), c.rc) << c.text << " " << c.format;
    // atoi reads the width behind the letter; "B" gives 0, which like 12 or 2400 is not an
    // accepted width.
    int width = atoi(c.format + 1);
    bool valid_width = width == 8 || width == 16 || width == 32 || width == 64 || width == 80 || width == 96 ||
                       width == 128 || width == 256;
    if (valid_width) {
      // The map is cleared first and holds exactly the expected bits.
      std::vector<int> got;
      for (int i = 0; i < width; ++i)
        if (TestBit(map, i, width)) got.push_back(i);
      EXPECT_EQ(got, c.bits) << c.text << " " << c.format;
    }
    // Nothing is written past the n/8 bytes (and nothing at all for a
    // refused width).
    size_t first_untouched = valid_width ? static_cast<size_t>(width / 8) : 0;
    // For width 16 bytes 2 to 33 must still be 0xA5; for a refused width every byte must.
    for (size_t i = first_untouched; i < sizeof map; ++i) EXPECT_EQ(map[i], 0xA5) << c.text << " byte " << i;
  }
}

TEST(DBScanBitmap, PositionMovesPastTheBracket) {
  // The bitmap ends at its "]": N reads 7 with no blank before it, and "[2]" sets bit 2, giving
  // 0x04.
  Text t("[#01]7 [2]");
  uint8_t a[1], b[1];
  uint32_t n = 0;
  EXPECT_EQ(DBScanResult(t.get(), "B8NB8", a, &n, b), 0);
  EXPECT_EQ(a[0], 0x01);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(b[0], 0x04);
}

TEST(DBScanBitmap, NullOutputChecksWithoutStoring) {
  Text good("[1 2] 4");
  uint32_t n = 0;
  // A nullptr bitmap output still parses the list, so a bad separator fails the call.
  EXPECT_EQ(DBScanResult(good.get(), "B16N", nullptr, &n), 0);
  EXPECT_EQ(n, 4u);
  Text bad("[1:2] 4");
  EXPECT_EQ(DBScanResult(bad.get(), "B16N", nullptr, &n), -1);
}

// ---------------------------------------------------------------------------
// O

struct OffsetCase {
  const char* text;
  const char* format;
  int rc;
  int32_t offset;
  std::vector<int> bits;
};

// O reads an optional "+" and decimal offset, then a hex or list map inside the same brackets.
// Blanks may appear around "+" and the offset, and "[+2400]" stores 2400 with an empty map.
// Without brackets or with a refused width the offset keeps 77, yet a failing map after a valid
// offset still leaves the offset stored.
TEST(DBScanOffsetBitmap, OptionalPlusOffsetThenEitherForm) {
  const OffsetCase cases[] = {
      {"[+16#FF]", "O8", 0, 16, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"[#0102]", "O16", 0, 0, {0, 9}},
      {"[ + 3 #0100]", "O16", 0, 3, {0}},
      {"[+#01]", "O8", 0, 0, {0}},  // "+" alone gives 0
      {"[+256 1 2]", "O256", 0, 256, {1, 2}},
      {"[+2400]", "O256", 0, 2400, {}},
      {"[1 2]", "O8", 0, 0, {1, 2}},
      {"[+16#F]", "O8", -1, 16, {}},
      {"[+16 x]", "O8", -1, 16, {}},
      {"+16#FF", "O8", -1, 77, {}},
      {"[+16#FF]", "O12", -1, 77, {}},
  };
  for (const auto& c : cases) {
    Text t(c.text);
    int32_t offset = 77;
    uint8_t map[33];
    memset(map, 0xA5, sizeof map);
    EXPECT_EQ(DBScanResult(t.get(), ScanRuntime(c.format), &offset, map), c.rc) << c.text;
    EXPECT_EQ(offset, c.offset) << c.text;
    int width = atoi(c.format + 1);
    // Only accepted widths have a map to inspect; then every byte from width/8 to the end of the
    // 33-byte buffer must keep its fill.
    if (width % 8 == 0 && width <= 256 && width != 12) {
      std::vector<int> got;
      for (int i = 0; i < width; ++i)
        if (TestBit(map, i, width)) got.push_back(i);
      EXPECT_EQ(got, c.bits) << c.text;
      for (int i = width / 8; i < 33; ++i) EXPECT_EQ(map[i], 0xA5) << c.text;
    }
  }
}

// O with just one of its two outputs null fails without storing, so offset keeps 5 and map keeps
// 0x77. With both null the value is skipped and the following N still reads 6.
TEST(DBScanOffsetBitmap, BothOutputsNullOrBothSet) {
  int32_t offset = 5;
  uint8_t map[1] = {0x77};
  Text a("[+1#01]");
  EXPECT_EQ(DBScanResult(a.get(), "O8", &offset, nullptr), -1);
  EXPECT_EQ(offset, 5);
  Text b("[+1#01]");
  EXPECT_EQ(DBScanResult(b.get(), "O8", nullptr, map), -1);
  EXPECT_EQ(map[0], 0x77);
  Text c("[+1#01] 6");
  uint32_t n = 0;
  EXPECT_EQ(DBScanResult(c.get(), "O8N", nullptr, nullptr, &n), 0);
  EXPECT_EQ(n, 6u);
}

// ---------------------------------------------------------------------------
// R, end marker, error text, refusals

TEST(DBScanRest, RestOfTheLine) {
  Text t("x y z");
  char* w = nullptr;
  char* rest = nullptr;
  EXPECT_EQ(DBScanResult(t.get(), "YR", &w, &rest), 0);
  EXPECT_STREQ(w, "x");
  // R takes everything after the blanks behind the previous value, so "x y z" with "YR" leaves "y
  // z".
  EXPECT_STREQ(rest, "y z");

  Text e("x   ");
  // Trailing blanks are skipped and R yields the empty string at the end of the buffer.
  EXPECT_EQ(DBScanResult(e.get(), "YR", &w, &rest), 0);
  EXPECT_STREQ(rest, "");

  Text empty("");
  // On empty text R succeeds and points at the buffer's terminating NUL.
  EXPECT_EQ(DBScanResult(empty.get(), "R", &rest), 0);
  EXPECT_EQ(rest, empty.get());
}

// The check at run time stops at R, so "RN" with two outputs passes it. The scan then stores rest,
// pointing at the text start, logs that R must be last and fails, leaving n at 0.
TEST(DBScanRest, RInTheMiddleFailsAfterStoring) {
  DebugCapture cap;
  Text t("a 1");
  char* rest = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(DBScanResult(t.get(), "RN", &rest, &n), -1);
  EXPECT_EQ(rest, t.get());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(cap.Text(), "DBScanResult: remainder 'R' needs to be last in format string\n");
}

// A text that begins with "EOF" fails every format, the empty one included, without any log line.
// The outputs pointer is nullptr with count 0 here.
TEST(DBScanMarkers, EofAtTheVeryStartFailsSilently) {
  DebugCapture cap;
  const char* formats[] = {"N", "Y", "R", "S", "B8", ""};
  for (const char* f : formats) {
    Text t("EOF");
    char* rest = nullptr;
    EXPECT_EQ(DBScanResultOutputs(t.get(), f, nullptr, 0), -1) << f;
    Text t2("EOF more");
    EXPECT_EQ(DBScanResult(t2.get(), "R", &rest), -1) << f;
  }
  EXPECT_EQ(cap.Text(), "");
  // Only the very first characters count.
  Text blank(" EOF");
  char* w = nullptr;
  // The marker counts only at the very first character and only in upper case: " EOF" and "eof"
  // are scanned as ordinary words.
  EXPECT_EQ(DBScanResult(blank.get(), "Y", &w), 0);
  EXPECT_STREQ(w, "EOF");
  Text lower("eof");
  EXPECT_EQ(DBScanResult(lower.get(), "Y", &w), 0);
}

TEST(DBScanMarkers, ErrorTextIsLoggedAndFails) {
  // A result beginning with "ERROR:" fails the call and is logged with the whole text in brackets.
  DebugCapture cap;
  Text t("ERROR: no such table");
  uint32_t n = 0;
  EXPECT_EQ(DBScanResult(t.get(), "N", &n), -1);
  EXPECT_EQ(cap.Text(), "DBScanResult: result string contains standard error text: [ERROR: no such table]\n");
}

TEST(DBScanRefusals, NullTextAndNullFormat) {
  DebugCapture cap;
  uint32_t n = 0;
  // A null text or null format is refused with its own log line and n stays 0; CheckFormat accepts
  // a null format so the literal path compiles.
  EXPECT_EQ(DBScanResult(nullptr, "N", &n), -1);
  EXPECT_EQ(cap.Text(), "DBScanResult: result string points to NULL!\n");
  cap.Clear();
  Text t("1");
  EXPECT_EQ(DBScanResult(t.get(), nullptr, &n), -1);
  EXPECT_EQ(cap.Text(), "DBScanResult: format points to NULL!\n");
  EXPECT_EQ(n, 0u);
}

// Each format is "N" followed by one unknown character, including lower-case 'n', a blank and a
// digit. The first N still stores 1, then the unknown letter fails the call and is named in the
// log.
TEST(DBScanRefusals, UnknownLettersAreLogged) {
  const char letters[] = {'n', 'D', 'M', 'P', 'Q', 'T', 'W', 'Z', ' ', '5'};
  for (char letter : letters) {
    DebugCapture cap;
    Text t("1 2");
    uint32_t n = 0;
    char format[3] = {'N', letter, '\0'};
    EXPECT_EQ(DBScanResult(t.get(), ScanRuntime(format), &n), -1) << letter;
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(cap.Text(), std::string("DBScanResult: arg type '") + letter + "' not known!\n");
  }
}

TEST(DBScanRefusals, EmptyFormatSucceeds) {
  Text t("anything");
  // An empty format asks for nothing and returns 0 whatever the text holds.
  EXPECT_EQ(DBScanResultOutputs(t.get(), "", nullptr, 0), 0);
}

// ---------------------------------------------------------------------------
// Typing of the outputs

TEST(DBScanTyping, LiteralFormatsAreCheckedAtCompileTime) {
  using scan_detail::CheckFormat;
  using scan_detail::FormatCheck;
  using T = ScanOutputType;
  // One row of CheckFormat input: the format, the type and known size of each output, and the
  // status expected.
  struct Case {
    const char* format;
    std::vector<T> types;
    std::vector<size_t> sizes;
    FormatCheck status;
  };
  // For example "O8X2R" needs four outputs: offset (int32), map of at least 1 byte, 2 bytes for
  // X2, and a text pointer for R. "B256" with 16 bytes is too small because 256/8 is 32.
  const Case cases[] = {
      {"NCSYB256", {T::kUInt32, T::kChar, T::kText, T::kConstText, T::kByte}, {0, 0, 0, 0, 32}, FormatCheck::kOk},
      {"O8X2R", {T::kInt32, T::kByte, T::kByte, T::kText}, {0, 1, 2, 0}, FormatCheck::kOk},
      {"NN", {T::kUInt32}, {0}, FormatCheck::kMissingOutput},
      {"N", {T::kUInt32, T::kUInt32}, {0, 0}, FormatCheck::kExtraOutputs},
      {"N", {T::kChar}, {0}, FormatCheck::kWrongType},
      {"S", {T::kChar}, {0}, FormatCheck::kWrongType},
      {"C", {T::kText}, {0}, FormatCheck::kWrongType},
      {"C", {T::kByte}, {0}, FormatCheck::kOk},
      {"O8", {T::kByte, T::kInt32}, {0, 0}, FormatCheck::kWrongType},
      {"B256", {T::kByte}, {16}, FormatCheck::kTooSmall},
      {"X4", {T::kByte}, {3}, FormatCheck::kTooSmall},
      {"N", {T::kUnsupported}, {0}, FormatCheck::kWrongType},
      {"SN", {T::kNone, T::kNone}, {0, 0}, FormatCheck::kOk},
      // The scan stops at R and at an unknown letter, and so does the check.
      {"RN", {T::kText}, {0}, FormatCheck::kOk},
      {"NQN", {T::kUInt32}, {0}, FormatCheck::kOk},
      {"B12", {T::kByte}, {1}, FormatCheck::kOk},  // refused width writes nothing
  };
  for (const auto& c : cases) {
    // The lambdas index the vectors, standing in for the arrays ScanFormat builds from the output
    // types.
    auto r = CheckFormat(
        c.format, c.types.size(), [&](size_t k) { return c.types[k]; }, [&](size_t k) { return c.sizes[k]; });
    EXPECT_EQ(r.status, c.status) << c.format;
  }
  // The same walk runs in the compiler for literal formats.
  constexpr auto kOneNumber = [](size_t) { return ScanOutputType::kUInt32; };
  // constexpr lambdas let CheckFormat run inside static_assert, as it does in the consteval
  // ScanFormat constructor.
  constexpr auto kUnknownSize = [](size_t) { return size_t{0}; };
  static_assert(CheckFormat("N", 1, kOneNumber, kUnknownSize).status == FormatCheck::kOk);
  static_assert(CheckFormat("NN", 1, kOneNumber, kUnknownSize).status == FormatCheck::kMissingOutput);
}

// With a run-time format the core compares the outputs with the format before scanning. A char*
// for N, too few outputs, or a 4-byte array for B64's 8 bytes each fail with a log line and leave
// the outputs unchanged.
TEST(DBScanTyping, RuntimeFormatMismatchFailsBeforeScanning) {
  DebugCapture cap;
  Text t("1 2");
  char c = 'q';
  EXPECT_EQ(DBScanResult(t.get(), ScanRuntime("N"), &c), -1);
  EXPECT_EQ(c, 'q');
  EXPECT_TRUE(cap.Contains("DBScanResult: output 0 (char*) does not fit 'N'")) << cap.Text();

  cap.Clear();
  uint32_t a = 0;
  EXPECT_EQ(DBScanResult(t.get(), ScanRuntime("NN"), &a), -1);
  EXPECT_EQ(a, 0u);  // nothing scanned
  EXPECT_TRUE(cap.Contains("needs more than 1 outputs")) << cap.Text();

  cap.Clear();
  Text m("[#0102030405060708]");
  uint8_t small[4];
  memset(small, 0xEE, sizeof small);
  EXPECT_EQ(DBScanResult(m.get(), ScanRuntime("B64"), small), -1);
  for (uint8_t b : small) EXPECT_EQ(b, 0xEE);
  EXPECT_TRUE(cap.Contains("too small")) << cap.Text();
}

TEST(DBScanTyping, NullMacroAndNonNullIntegers) {
  Text t("1 2");
  uint32_t n = 0;
  // NULL is an integer 0 or a null pointer, and either form is treated as a skipped output, so the
  // second N reads 2.
  EXPECT_EQ(DBScanResult(t.get(), "NN", NULL, &n), 0);
  EXPECT_EQ(n, 2u);
  ScanOutput bogus[1];
  // An output marked kUnsupported fits no letter, so the untyped core refuses it and logs.
  bogus[0].type = ScanOutputType::kUnsupported;
  bogus[0].ptr = &n;
  DebugCapture cap;
  EXPECT_EQ(DBScanResultOutputs(t.get(), "N", bogus, 1), -1);
  EXPECT_FALSE(cap.Text().empty());

  // A non-zero integer passes the check of a literal format (it could be
  // NULL) and is refused when called, before anything is stored.
  cap.Clear();
  Text u("1 2");
  n = 0;
  // A literal 1 is an integer and passes the compile-time check as a possible NULL. Because an
  // integer is among the outputs, DBScanResult takes the checking core, and MakeOutput marked the
  // non-zero value kUnsupported, so the call fails before n is stored.
  EXPECT_EQ(DBScanResult(u.get(), "NN", 1, &n), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(cap.Contains("does not fit 'N'")) << cap.Text();
}

// ---------------------------------------------------------------------------
// The self-test, writers and helpers

TEST(DBScanSelfTest, Passes) { EXPECT_EQ(TestDBScan(), 0); }

TEST(DBScanSelfTest, AllLettersTogether) {
  // One text holds a value for each of N, C, S, Y and B256 in that order, separated by single
  // blanks.
  Text t("1 \"2\" \"three\" four [5]");
  uint32_t n = 0;
  char c = 0;
  char* s = nullptr;
  char* y = nullptr;
  uint8_t map[32];
  ASSERT_EQ(DBScanResult(t.get(), "NCSYB256", &n, &c, &s, &y, map), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(c, '2');
  EXPECT_STREQ(s, "three");
  EXPECT_STREQ(y, "four");
  EXPECT_EQ(CountBits256(map), 1);
  EXPECT_EQ(BitMap256BitState(map, 5), 1);
}

// Every accepted width is written with DBWriteBitMap and read back with B<width>, both from the
// hex form and from a list of the set bits.
TEST(DBWriteBitMap, TextFormForEveryWidthReadsBack) {
  const int widths[] = {8, 16, 32, 64, 80, 96, 128, 256};
  for (int w : widths) {
    uint8_t map[32];
    // b*37+0x1B gives every byte a different pattern, so a swapped or shifted byte would change
    // the text.
    for (int b = 0; b < w / 8; ++b) map[b] = static_cast<uint8_t>(b * 37 + 0x1B);
    // The buffer is 8 bytes larger than the widest accepted map needs and filled with 'z'. The
    // check below then sees a write past the NUL: for width 8 the text is "[#xx]", 5 characters
    // plus NUL, matching DBBitMapTextSize(8) = 6.
    char text[DBBitMapTextSize(256) + 8];
    memset(text, 'z', sizeof text);
    char* end = DBWriteBitMap(text, map, w);
    std::string expect = "[#" + Hex(map, static_cast<size_t>(w / 8)) + "]";
    EXPECT_EQ(std::string(text), expect) << w;
    EXPECT_EQ(end, text + expect.size());
    EXPECT_EQ(strlen(text) + 1, DBBitMapTextSize(w));
    EXPECT_EQ(text[expect.size() + 1], 'z') << "wrote past the NUL for " << w;

    uint8_t back[32];
    memset(back, 0, sizeof back);
    std::string format = "B" + std::to_string(w);
    // The written buffer is scanned directly; it is writable, and B does not need it afterwards.
    ASSERT_EQ(DBScanResult(text, ScanRuntime(format.c_str()), back), 0) << w;
    EXPECT_EQ(memcmp(map, back, static_cast<size_t>(w / 8)), 0) << w;

    // The same map through the list form.
    std::string list = "[";
    // The list form puts a blank after each bit number; the scan accepts that trailing blank
    // before "]".
    for (int i = 0; i < w; ++i)
      if (TestBit(map, i, w)) list += std::to_string(i) + " ";
    list += "]";
    Text lt(list);
    memset(back, 0, sizeof back);
    ASSERT_EQ(DBScanResult(lt.get(), ScanRuntime(format.c_str()), back), 0) << list;
    EXPECT_EQ(memcmp(map, back, static_cast<size_t>(w / 8)), 0) << w;
  }
}

// DBWriteBitMap also writes 2400-bit maps: 300 bytes give 600 hex digits plus "[#" and "]", 603
// characters, within DBBitMapTextSize(2400) = 604 bytes. B2400 is not an accepted scan width, so
// reading it back fails.
TEST(DBWriteBitMap, WidestMapIsWrittenButNotScanned) {
  uint8_t map[300];
  memset(map, 0, sizeof map);
  BitMap2400SetBit(map, 2399);
  BitMap2400SetBit(map, 0);
  std::vector<char> text(DBBitMapTextSize(2400));
  DBWriteBitMap(text.data(), map, 2400);
  std::string s(text.data());
  ASSERT_EQ(s.size(), 603u);
  // Bit 0 is the low bit of byte 0, so the text starts "[#01". Bit 2399 is the high bit of byte
  // 299, so it ends "80]".
  EXPECT_EQ(s.substr(0, 4), "[#01");
  EXPECT_EQ(s.substr(s.size() - 3), "80]");
  uint8_t back[300];
  EXPECT_EQ(DBScanResult(text.data(), ScanRuntime("B2400"), back), -1);
}

// The "+offset" part appears only for a non-zero offset. The returned pointer is at the "]" rather
// than the NUL, and O16 reads offset and map back unchanged.
TEST(DBWriteOffsetBitMap, PlusOnlyForANonZeroOffsetAndReadsBack) {
  struct Case {
    int offset;
    const char* text;
  };
  const Case cases[] = {{0, "[#8001]"}, {16, "[+16#8001]"}, {2384, "[+2384#8001]"}};
  for (const auto& c : cases) {
    uint8_t map[2] = {0x80, 0x01};
    // 32 bytes cover the DBBitMapTextSize(16) + 12 = 20 that DBWriteOffsetBitMap needs.
    char text[32];
    char* bracket = DBWriteOffsetBitMap(text, map, 16, c.offset);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(*bracket, ']');
    EXPECT_EQ(bracket, text + strlen(c.text) - 1);
    int32_t offset = -1;
    uint8_t back[2] = {0, 0};
    ASSERT_EQ(DBScanResult(text, "O16", &offset, back), 0);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(back[0], 0x80);
    EXPECT_EQ(back[1], 0x01);
  }
}

// The key must follow the exact prefix directly and fit a positive int, so 2147483648 gives -1. A
// second blank, a leading blank, a lower-case prefix, a missing number or a null pointer also give
// -1.
TEST(DBScanNextKey, NumberAfterTheExactPrefix) {
  struct Case {
    const char* text;
    int key;
  };
  const Case cases[] = {
      {"OK: 1 row inserted, used nextkey 17", 17},
      {"OK: 1 row inserted, used nextkey 0", 0},
      {"OK: 1 row inserted, used nextkey 2147483647", 2147483647},
      {"OK: 1 row inserted, used nextkey 2147483648", -1},
      {"OK: 1 row inserted, used nextkey ", -1},
      {"OK: 1 row inserted, used nextkey x", -1},
      {"OK: 1 row inserted, used nextkey  5", -1},
      {"OK: 1 row inserted", -1},
      {" OK: 1 row inserted, used nextkey 5", -1},
      {"ok: 1 row inserted, used nextkey 5", -1},
      {"ERROR: insert failed key already exists in table", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(DBScanNextKey(c.text), c.key) << c.text;
  EXPECT_EQ(DBScanNextKey(nullptr), -1);
}

TEST(DBScanHelpers, ReadHexPair) {
  struct Case {
    const char* two;
    int rc;
    uint8_t byte;
  };
  // "0" and "" fail because the NUL is not a hex digit; out keeps 0x33, so nothing was stored.
  const Case cases[] = {{"0a", 0, 0x0A}, {"FF", 0, 0xFF}, {"a0", 0, 0xA0}, {"9F", 0, 0x9F},
                        {"0g", 1, 0x33}, {"g0", 1, 0x33}, {"0", 1, 0x33},  {"", 1, 0x33}};
  for (const auto& c : cases) {
    uint8_t out = 0x33;
    EXPECT_EQ(read_hex_pair(c.two, &out), c.rc) << c.two;
    EXPECT_EQ(out, c.byte) << c.two;
  }
}

TEST(DBScanHelpers, CharacterClassesOverAllBytes) {
  // The range covers values from plain char on either signedness as well as unsigned char, so
  // every negative value must be rejected by all three classes.
  for (int c = -128; c < 256; ++c) {
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    EXPECT_EQ(is_a_digit(c), digit ? 1 : 0) << c;
    EXPECT_EQ(is_a_letter(c), letter ? 1 : 0) << c;
    EXPECT_EQ(is_a_symbol_char(c), (digit || letter || c == '_') ? 1 : 0) << c;
  }
}

// Four threads scan distinct texts at once and compare the results with what each text encodes.
// Each thread counts only in its own slot of failures, so the test itself shares no written data
// between threads.
TEST(DBScanConcurrency, ScansInManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([k, &failures] {
      for (int i = 0; i < 2000; ++i) {
        // Thread k writes "[k]" with k below 4, so the B8 map's byte 0 must be 1 << k; the number
        // and the string also identify the thread and the iteration.
        std::string s = std::to_string(k * 100000 + i) + " \"t" + std::to_string(k) + "\" [" + std::to_string(k) + "]";
        Text t(s);
        uint32_t n = 0;
        char* str = nullptr;
        uint8_t map[1];
        if (DBScanResult(t.get(), "NSB8", &n, &str, map) != 0 || n != static_cast<uint32_t>(k * 100000 + i) ||
            std::string(str) != "t" + std::to_string(k) || map[0] != (1u << k)) {
          ++failures[static_cast<size_t>(k)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
