/*
 * Checks log escaping with fixed cases: printable ASCII kept as is, named and hex escapes, doubled
 * backslashes, the cut at the length limit with its marker, and appending after a buffer's
 * existing text.
 */
#include "platform/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeForLog, ControlBytesAndNonAsciiBecomeEscapesOnOneLine) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text 123 \"quoted\"", "plain text 123 \"quoted\""},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7F"},
      {"caf\xc3\xa9 \x9b", "caf\\xC3\\xA9 \\x9B"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},  // a literal backslash-n is not a line break
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string shown = EscapeForLog(c.text);
    EXPECT_EQ(shown, c.shown);
    // Every output byte is printable ASCII, so no raw control byte or line break gets through.
    for (char ch : shown) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << c.shown;
  }
}

TEST(EscapeForLog, LongTextIsCutAtTheLimit) {
  EXPECT_EQ(EscapeForLog(std::string(10, 'a'), 4), "aaaa...");
  EXPECT_EQ(EscapeForLog("abcd", 4), "abcd");
  // The default limit shows 1024 bytes, and the three dots make 1027.
  EXPECT_EQ(EscapeForLog(std::string(5000, 'x')).size(), 1024u + 3u);
}

TEST(EscapeForLog, AppendingKeepsWhatTheBufferHeld) {
  std::string out = "query '";
  AppendEscapedForLog(out, "a\x01\\b\n");
  EXPECT_EQ(out, "query 'a\\x01\\\\b\\n");
  out.clear();
  // The limit counts input bytes, not output bytes: four DEL bytes become sixteen characters
  // before the dots.
  AppendEscapedForLog(out, std::string(8, '\x7f'), 4);
  EXPECT_EQ(out, "\\x7F\\x7F\\x7F\\x7F...");
}

}  // namespace
