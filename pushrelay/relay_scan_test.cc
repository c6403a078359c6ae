// The relay's own line scanner: the push command grammar, read exactly.
#include "pushrelay/relay_scan.h"

#include <gtest/gtest.h>

namespace {

struct PnCase {
  const char* line;
  bool ok;
  const char* token;
  int32_t channel;
  const char* text;
};

TEST(RelayScan, PushLineArguments) {
  const std::string long_text(10000, 'x');
  const PnCase cases[] = {
      {R"("ab" 1 1 0 3 "FAULT: x y")", true, "ab", 1, "FAULT: x y"},
      {R"(  "ab"   -2 1 0 3 "t"   )", true, "ab", -2, "t"},  // blanks around and after
      {R"("ab"1 1 0 3 "t")", true, "ab", 1, "t"},            // no blank after a closing quote
      {R"("" 0 1 0 3 "")", true, "", 0, ""},                 // empty texts
      {R"("ab" 2147483647 1 0 3 "t")", true, "ab", 2147483647, "t"},
      {R"("ab" -2147483648 1 0 3 "t")", true, "ab", -2147483648, "t"},
      {R"("ab" 4294967296 1 0 3 "t")", false, "", 0, ""},  // not wrapped to 0
      {R"("ab" 2147483648 1 0 3 "t")", false, "", 0, ""},
      {R"("ab" 1 1 0 3 text)", false, "", 0, ""},   // sixth field unquoted
      {R"("ab" 1 1 0 3 "t" x)", false, "", 0, ""},  // text after the text
      {R"("ab" 1 1 0 3 "t)", false, "", 0, ""},     // no closing quote
      {R"(ab 1 1 0 3 "t")", false, "", 0, ""},      // bare word for S
      {R"("ab" 1x 1 0 3 "t")", false, "", 0, ""},
      {R"("ab" - 1 0 3 "t")", false, "", 0, ""},
      {R"("ab" +1 1 0 3 "t")", false, "", 0, ""},  // '+' starts no token
      {R"("ab" 1 1 0 3)", false, "", 0, ""},       // a letter left over
      {"", false, "", 0, ""},
  };
  for (const PnCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::string token = "unset", text = "unset";
    int32_t channel = 99, count = 0, screen = 0, track = 0;
    EXPECT_EQ(RelayScan(c.line, "SNNNNS", {&token, &channel, &count, &screen, &track, &text}), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(channel, c.channel);
    EXPECT_EQ(text, c.text);
  }
  std::string text;
  EXPECT_TRUE(RelayScan("\"t\" 1 1 0 3 \"" + long_text + "\"", "SNNNNS",
                        {kScanSkip, kScanSkip, kScanSkip, kScanSkip, kScanSkip, &text}));
  EXPECT_EQ(text, long_text);
}

TEST(RelayScan, CommandWordAndRest) {
  struct Case {
    const char* line;
    bool ok;
    const char* word;
    const char* rest;
  } cases[] = {
      {"PN \"a\" 1", true, "PN", "\"a\" 1"},
      {"TN", true, "TN", ""},
      {"  TN   ", true, "TN", ""},
      {"ERROR PUSH already connected", true, "ERROR", "PUSH already connected"},
      {"FOO!", true, "FOO!", ""},
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"5PN x", false, "", ""},  // a word starts with a letter
      {"\"PN\" x", false, "", ""},
      {"*x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string word, rest;
    EXPECT_EQ(RelayScan(c.line, "YR", {&word, &rest}), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(RelayScan, OutputsMustMatchTheirLetters) {
  std::string text;
  int32_t number = 0;
  EXPECT_FALSE(RelayScan("5", "N", {&text}));                            // a text for N
  EXPECT_FALSE(RelayScan("\"x\"", "S", {&number}));                      // a number for S
  EXPECT_FALSE(RelayScan("x y", "YR", {&text}));                         // fewer outputs than letters
  EXPECT_FALSE(RelayScan("x", "X", {&text}));                            // no such letter
  EXPECT_TRUE(RelayScan("\"a\" 7", "SN", {kScanSkip, &number, &text}));  // absent skips, extras ignored
  EXPECT_EQ(number, 7);
}

}  // namespace
