/*
 * Checks both sides of the screen line contract. The writer tests compare each typed writer's
 * output with its literal form. They also cover the cleaning of quotes and control bytes, number
 * formatting against printf, and cutting at the 512-byte scratch area. The reader tests write
 * lines, read copies back through ReadScreenLine and compare fields, and they compare the region a
 * typed line reports with what the reader finds. The last test drives ClientScan directly with
 * each letter and with texts and letters it refuses.
 */
#include "wire/screen_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// x2 lies left of x1, so this rectangle has no width and the reader refuses a button drawn with
// it.
constexpr ScreenRect kRect{20, 100, 10, 210};  // as written; the writer never checks
// Four bar values for the WI and WL writers, written and read back in this order.
constexpr int kSegments[4] = {16711680, 65280, 255, 0};

// name labels a failing case, line is the already built text, and expected holds its exact bytes.
struct WriterCase {
  const char* name;
  ScreenLineText line;
  const char* expected;
};

// Covers server lines, client lines, and a default ScreenLineText, which must be empty.
TEST(ScreenLinesWriter, EveryKindInItsLiteralForm) {
  const WriterCase cases[] = {
      {"C", ClearLine(3), "C 3\n"},
      {"F", FlushLine(), "F\n"},
      {"R", RemoveLine(0, 20, {100, 10, 1819, 210}), "R 0 20 100 10 1819 210\n"},
      {"B", ButtonLine(3, 4, {1560, 306, 1919, 440}, "Calls", 0, 10066329, 16777215),
       "B 3 4 1560 306 1919 440 \"Calls\" 0 10066329 16777215\n"},
      {"B2", Button2Line(false, 1, 5, {1, 2, 3, 4}, "a", "b", 13421772, 10066329, 0, 16777215),
       "B2 1 5 1 2 3 4 \"a\" \"b\" 13421772 10066329 0 16777215\n"},
      {"B2SM", Button2Line(true, 1, 5, {1, 2, 3, 4}, "a", "", 1, 2, 3, 4), "B2SM 1 5 1 2 3 4 \"a\" \"\" 1 2 3 4\n"},
      {"B4",
       Button4Line(0, 20, {100, 10, 1819, 210}, "Bathroom call", "Room 12", "", "East", 16711680, 10066329, 16777215,
                   16777215),
       "B4 0 20 100 10 1819 210 \"Bathroom call\" \"Room 12\" \"\" \"East\" 16711680 10066329 16777215 16777215\n"},
      {"WI", IconWidgetLine(50, {87, 156, 219, 288}, "Room 1", "Call", 1, 2, kSegments, 10066329, 3),
       "WI 50 87 156 219 288 \"Room 1\" \"Call\" 1 2 16711680 65280 255 0 10066329 3\n"},
      {"WL", MapMarkerLine(51, {24, 167, 62, 205}, 1, kSegments, 4999500, 0),
       "WL 51 24 167 62 205 1 16711680 65280 255 0 4999500 0\n"},
      {"I", ImageLine(false, 7, {1, 2, 3, 4}, "http://|/blob/9.png", 0), "I 7 1 2 3 4 \"http://|/blob/9.png\" 0\n"},
      {"IC", ImageLine(true, 7, {1, 2, 3, 4}, "http://|/blob/9.png", 5), "IC 7 1 2 3 4 \"http://|/blob/9.png\" 5\n"},
      {"T", ToneLine(2), "T 2 \n"},
      {"P", PingLine(), "P\n"},
      {"G", GoLine("10.0.0.5", 7), "G \"10.0.0.5\" 7 \"\"\n"},
      {"U", LaunchUrlLine("http://x/y"), "U \"http://x/y\"\n"},
      {"X", ExitLine(), "X\n"},
      {"O", OptionsLine(1), "O 1\n"},
      {"N shown", NotifyLine(2, true, 5, "Call"), "N 2 1 0 5 \"Call\"\n"},
      {"N cleared", NotifyLine(2, false, 5, "ignored"), "N 2 0 0 255 \"\"\n"},
      {"AUC", AudioConnectLine(), "AUC\n"},
      {"AUFE", AudioProxyLine(4000000000u), "AUFE 4000000000\n"},
      {"AUEND", AudioEndLine(), "AUEND\n"},
      {"negative", RemoveLine(-1, -2, {-3, 0, 0, 0}), "R -1 -2 -3 0 0 0\n"},
      {"greeting", ClientGreetingLine("TV", 1, 0, "g", 1920, 1080), "CLIENT TV 1 0 \"g\" 1920 1080\n"},
      {"poll answer", PollAnswerLine(), "A\n"},
      {"press", PressLine(254), "B 254\n"},
      {"key", KeyLine(13), "D 13\n"},
      {"resize", ResizeLines(800, 600), "S 800 600\nR\n"},
      {"nothing written", ScreenLineText(), ""},
  };
  for (const WriterCase& c : cases) {
    EXPECT_EQ(c.line.view(), c.expected) << c.name;
    // data() must end where view() ends, so the text is NUL-terminated at its length.
    EXPECT_STREQ(c.line.data(), c.expected) << c.name;  // a C string too, ended where the line ends
    // None of these lines comes near the end of the scratch area.
    EXPECT_FALSE(c.line.too_long()) << c.name;
  }
}

TEST(ScreenLinesWriter, QuotedFieldsLoseQuotesLineBreaksAndControlBytes) {
  // Built with an explicit length of 11 so that the embedded NUL and the Z after it reach the
  // writer; from a C string the text would stop at the NUL.
  const std::string hostile("AB\"C\nX\r\x01\x7F\0Z", 11);
  ScreenLineText line = ButtonLine(0, 1, {0, 0, 10, 10}, hostile, 0, 0, 0);
  // The quote, LF, CR, 0x01, 0x7F and NUL each become one blank: "AB", blank, "C", blank, "X",
  // four blanks, "Z".
  EXPECT_EQ(line.view(), "B 0 1 0 0 10 10 \"AB C X    Z\" 0 0 0\n");
  // UTF-8 letters pass unchanged.
  EXPECT_EQ(LaunchUrlLine("caf\xC3\xA9").view(), "U \"caf\xC3\xA9\"\n");
}

// Coordinates, sizes and colours are mostly of one to eight digits: every
// number up to six digits either side of zero, then steps through the rest
// of the 32-bit range, reads as printf writes it.
TEST(ScreenLinesWriter, EveryShortNumberAndStepsThroughIntAreWrittenAsPrintfWritesThem) {
  // Compares Number with snprintf's " %lld" for one value, leading blank included.
  auto check = [](int64_t v) {
    char expected[32];
    std::snprintf(expected, sizeof expected, " %lld", static_cast<long long>(v));
    ScreenLineText t;
    t.Number(v);
    return t.view() == expected;
  };
  int wrong = 0;
  // 1999999 values around zero; failures are counted rather than reported one by one.
  for (int64_t v = -999999; v <= 999999; ++v) wrong += check(v) ? 0 : 1;
  // About 4300 steps of 999983 from INT32_MIN. The last value stops short of INT32_MAX, which the
  // next test covers directly.
  for (int64_t v = INT32_MIN; v <= INT32_MAX; v += 999983) wrong += check(v) ? 0 : 1;
  EXPECT_EQ(wrong, 0);
}

TEST(ScreenLinesWriter, NumbersAreWrittenAsPrintfWritesThem) {
  // Every digit count, both signs, each side of each power of ten, and the
  // ends of the 32- and 64-bit ranges.
  std::vector<int64_t> values = {0, INT32_MIN, INT32_MAX, UINT32_MAX, INT64_MIN, INT64_MAX, INT64_MIN + 1};
  // p runs through the powers of ten. Each digit count adds p-1, p and p+1 and their negatives, so
  // every change of width is crossed. The first round adds 0, 1 and 2.
  int64_t p = 1;  // 10^0 to 10^18; 10^19 does not fit
  for (int digits = 1; digits <= 19; ++digits) {
    for (int64_t v : {p - 1, p, p + 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
    // Stops at 10^18, because multiplying again would overflow int64_t.
    if (digits < 19) p *= 10;
  }
  for (int64_t v : values) {
    char expected[32];
    std::snprintf(expected, sizeof expected, " %lld", static_cast<long long>(v));
    ScreenLineText one;
    one.Number(v);
    EXPECT_EQ(one.view(), expected) << v;
    // After other text, and followed by more: nothing written past its end.
    ScreenLineText between;
    // Number must append after existing text and leave room for what follows, giving "x", the
    // number, then " 7".
    between.Word("x");
    between.Number(v);
    between.Number(7);
    EXPECT_EQ(between.view(), std::string("x") + expected + " 7") << v;
  }
  ScreenLineText port;
  // The largest uint32_t, written without a sign.
  port.Unsigned(4294967295u);
  EXPECT_EQ(port.view(), " 4294967295");
}

TEST(ScreenLinesWriter, ANumberPastTheScratchAreaMarksTheLineTooLong) {
  // 508 bytes of filler. With " 12" the line is 511 bytes, the most the 512-byte area keeps beside
  // its terminating NUL.
  const std::string filler(ScreenLineText::kCapacity - 1 - 3, 'a');
  ScreenLineText fits;
  fits.Raw(filler);
  fits.Number(12);  // " 12" takes the last three bytes
  EXPECT_FALSE(fits.too_long());
  EXPECT_EQ(fits.view(), filler + " 12");
  ScreenLineText over;
  over.Raw(filler);
  // " 123" needs four bytes where three remain. The line keeps its first 511 bytes and is marked
  // too long.
  over.Number(123);
  EXPECT_TRUE(over.too_long());
  EXPECT_EQ(over.size(), ScreenLineText::kCapacity - 1);
}

TEST(ScreenLinesWriter, ALineBeyondTheScratchAreaIsMarkedTooLong) {
  ScreenLineText fits = LaunchUrlLine(std::string(400, 'a'));
  EXPECT_FALSE(fits.too_long());
  // 400 text bytes plus five fits well inside the area.
  EXPECT_EQ(fits.size(), 400u + 5u);  // U, blank, quotes, newline
  ScreenLineText too_long = LaunchUrlLine(std::string(600, 'a'));
  EXPECT_TRUE(too_long.too_long());
  // A cut line still stays below the capacity.
  EXPECT_LT(too_long.size(), ScreenLineText::kCapacity);
}

// Numbers and quoted fields are written in place where they fit and cut
// where the scratch area ends: every writer's line is the printf-built line,
// or its first 511 bytes (marked too long) when it does not fit. Text
// lengths walk the last numbers across the end of the area, one byte at a
// time, with the widest numbers.
TEST(ScreenLinesWriter, ALineNearTheScratchAreaEndIsThePrintfLineCut) {
  // The most bytes a line keeps; one of the 512 is left for the NUL.
  constexpr size_t kKept = ScreenLineText::kCapacity - 1;
  // INT32_MIN takes eleven characters, the widest a 32-bit number can be, so the numbers after the
  // text are as long as they get.
  static constexpr ScreenRect kWide{INT32_MIN, INT32_MAX, -1, 0};
  struct Writer {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    ScreenLineText (*write)(const std::string& text);
    const char* format;  // the printf form, %s the text
  };
  const Writer writers[] = {
      {"B", [](const std::string& t) { return ButtonLine(INT32_MIN, 49, kWide, t, INT32_MAX, INT32_MIN, -7); },
       "B -2147483648 49 -2147483648 2147483647 -1 0 \"%s\" 2147483647 -2147483648 -7\n"},
      {"B4",
       [](const std::string& t) {
         // The second text is a lone quote, which the printf form expects as a blank.
         return Button4Line(0, 20, kWide, t, "\"", "", "x", INT32_MIN, INT32_MAX, INT32_MIN, 16777215);
       },
       "B4 0 20 -2147483648 2147483647 -1 0 \"%s\" \" \" \"\" \"x\" -2147483648 2147483647 -2147483648 16777215\n"},
      {"WI",
       [](const std::string& t) {
         return IconWidgetLine(INT32_MAX, kWide, t, "c", 1, 2, kSegments, INT32_MIN, INT32_MAX);
       },
       "WI 2147483647 -2147483648 2147483647 -1 0 \"%s\" \"c\" 1 2 16711680 65280 255 0 -2147483648 2147483647\n"},
      {"IC", [](const std::string& t) { return ImageLine(true, 7, kWide, t, INT32_MIN); },
       "IC 7 -2147483648 2147483647 -1 0 \"%s\" -2147483648\n"},
  };
  for (const Writer& w : writers) {
    for (size_t n = 0; n <= 520; ++n) {
      // Lengths 0 to 8, then 380 to 520: at 9 the loop jumps to 380, so each writer crosses the
      // end of the area one byte at a time.
      if (n > 8 && n < 380) n = 380;  // short texts, then every length near the end
      const std::string text(n, 'q');
      char full[2048];
      // The full line as printf would build it, limited only by the 2048-byte buffer.
      const int length = std::snprintf(full, sizeof full, w.format, text.c_str());
      ASSERT_LT(static_cast<size_t>(length), sizeof full);
      // Cut to at most 511 bytes, which is what the writer must keep.
      const std::string expected(full, std::min(static_cast<size_t>(length), kKept));
      const ScreenLineText line = w.write(text);
      EXPECT_EQ(line.view(), expected) << w.name << " text of " << n;
      // Too long exactly when the printf line is over 511 bytes; a line of exactly 511 fits.
      EXPECT_EQ(line.too_long(), static_cast<size_t>(length) > kKept) << w.name << " text of " << n;
      // No NUL inside the kept bytes, and one right after them.
      EXPECT_EQ(std::strlen(line.data()), line.size()) << w.name << " text of " << n;
    }
  }
  // Pieces after a cut add nothing.
  ScreenLineText cut;
  // 510 bytes leave room for one more. Quoted("b") gets only its leading blank in, and the number
  // and newline then add nothing.
  cut.Raw(std::string(kKept - 1, 'a'));
  cut.Quoted("b");
  cut.Number(5);
  cut.End();
  EXPECT_EQ(cut.view(), std::string(kKept - 1, 'a') + " ");
  EXPECT_TRUE(cut.too_long());
}

// What one written line reads back as.
ScreenLine ReadBack(const ScreenLineText& written, ScreenLineRead expect = ScreenLineRead::kApplied) {
  // ReadScreenLine rewrites its input, so it reads a copy, and the texts it returns point into
  // that copy.
  std::string copy(written.view());
  ScreenLine l;
  // The result is checked here, so callers name it only when they expect something other than
  // kApplied.
  EXPECT_EQ(ReadScreenLine(copy.data(), &l), expect) << written.data();
  // Texts point into the copy: keep them as owned strings for the caller.
  static std::deque<std::string> keep;  // never moves its strings
  // All four pointers are replaced, including the untouched "" defaults, so none points into the
  // copy once it is destroyed.
  for (const char*& t : l.text) {
    keep.emplace_back(t);
    t = keep.back().c_str();
  }
  return l;
}

// Writes each server kind the reader acts on and checks that each field comes back as written.
TEST(ScreenLinesReader, EveryServerKindRoundTrips) {
  const ScreenRect r{100, 10, 1819, 210};
  {
    ScreenLine l = ReadBack(ClearLine(4));
    EXPECT_EQ(l.kind, ScreenLineKind::kClear);
    EXPECT_EQ(l.address, 4);
  }
  // Kinds without fields only need their kind back.
  for (auto [line, kind] : {std::pair{FlushLine(), ScreenLineKind::kFlush},
                            {PingLine(), ScreenLineKind::kPing},
                            {ExitLine(), ScreenLineKind::kExit}}) {
    EXPECT_EQ(ReadBack(line).kind, kind) << line.data();
  }
  {
    ScreenLine l = ReadBack(RemoveLine(2, 39, r));
    EXPECT_EQ(l.kind, ScreenLineKind::kRemove);
    EXPECT_EQ(l.address, 2);
    EXPECT_EQ(l.id, 39);
    EXPECT_EQ(l.rect, r);
  }
  {
    ScreenLine l = ReadBack(ButtonLine(3, 4, r, "Calls", 7, 10066329, 16777215));
    EXPECT_EQ(l.kind, ScreenLineKind::kButton);
    EXPECT_EQ(l.address, 3);
    EXPECT_EQ(l.id, 4);
    EXPECT_EQ(l.rect, r);
    EXPECT_STREQ(l.text[0], "Calls");
    EXPECT_EQ(l.icon, 7);
    EXPECT_EQ(l.face, 10066329);
    EXPECT_EQ(l.text1_colour, 16777215);
  }
  for (bool small : {false, true}) {
    // B2 and B2SM share one layout: after the two texts come second, face and the two text
    // colours.
    ScreenLine l = ReadBack(Button2Line(small, 1, 6, r, "one", "two", 11, 12, 13, 14));
    EXPECT_EQ(l.kind, small ? ScreenLineKind::kButton2Small : ScreenLineKind::kButton2);
    EXPECT_EQ(l.id, 6);
    EXPECT_STREQ(l.text[0], "one");
    EXPECT_STREQ(l.text[1], "two");
    EXPECT_EQ(l.second, 11);
    EXPECT_EQ(l.face, 12);
    EXPECT_EQ(l.text1_colour, 13);
    EXPECT_EQ(l.text2_colour, 14);
  }
  {
    ScreenLine l = ReadBack(Button4Line(0, 20, r, "a", "b", "", "d", 16711680, 10066329, 1, 2));
    EXPECT_EQ(l.kind, ScreenLineKind::kButton4);
    EXPECT_EQ(l.id, 20);
    EXPECT_EQ(l.rect, r);
    EXPECT_STREQ(l.text[0], "a");
    // An empty text is written as "" and read back as an empty string.
    EXPECT_STREQ(l.text[2], "");
    EXPECT_STREQ(l.text[3], "d");
    EXPECT_EQ(l.second, 16711680);
    EXPECT_EQ(l.text2_colour, 2);
  }
  {
    // The name and call text land in text[0] and text[1], and the first text colour lands in
    // text1_colour.
    ScreenLine l = ReadBack(IconWidgetLine(69, r, "Room", "Call", 1, 2, kSegments, 10066329, 31));
    EXPECT_EQ(l.kind, ScreenLineKind::kIconWidget);
    EXPECT_EQ(l.id, 69);
    EXPECT_EQ(l.rect, r);
    EXPECT_STREQ(l.text[1], "Call");
    EXPECT_EQ(l.text1_colour, 2);
    EXPECT_EQ(l.segments[0], kSegments[0]);
    EXPECT_EQ(l.segments[3], kSegments[3]);
    EXPECT_EQ(l.second, 10066329);
    EXPECT_EQ(l.flash_flags, 31);
  }
  {
    ScreenLine l = ReadBack(MapMarkerLine(149, r, 5, kSegments, 4999500, 2));
    EXPECT_EQ(l.kind, ScreenLineKind::kMapMarker);
    EXPECT_EQ(l.id, 149);
    EXPECT_EQ(l.face, 5);
    EXPECT_EQ(l.segments[1], kSegments[1]);
    EXPECT_EQ(l.second, 4999500);
    EXPECT_EQ(l.flash_flags, 2);
  }
  for (bool cached : {false, true}) {
    ScreenLine l = ReadBack(ImageLine(cached, 8, r, "http://|/blob/3.png", 9));
    EXPECT_EQ(l.kind, cached ? ScreenLineKind::kImageCached : ScreenLineKind::kImage);
    EXPECT_EQ(l.id, 8);
    EXPECT_STREQ(l.text[0], "http://|/blob/3.png");
    EXPECT_EQ(l.second, 9);
  }
  {
    ScreenLineText tone = ToneLine(2);
    EXPECT_EQ(tone.view(), "T 2 \n");
    ScreenLine l = ReadBack(tone);
    EXPECT_EQ(l.kind, ScreenLineKind::kTone);
    EXPECT_EQ(l.id, 2);
  }
  {
    ScreenLine l = ReadBack(GoLine("host", 12));
    EXPECT_EQ(l.kind, ScreenLineKind::kGo);
    EXPECT_STREQ(l.text[0], "host");
    EXPECT_EQ(l.id, 12);
    // GoLine writes an empty third quoted field, so text[1] is empty rather than missing.
    EXPECT_STREQ(l.text[1], "");
  }
  EXPECT_STREQ(ReadBack(LaunchUrlLine("http://|/a")).text[0], "http://|/a");
}

TEST(ScreenLinesReader, HostileTextRoundTripsAsOneLineEqualAfterCleaning) {
  // Six bytes with a quote and a line feed in the middle.
  const std::string hostile("AB\"C\nX", 6);
  ScreenLineText line = Button4Line(0, 1, {0, 0, 5, 5}, hostile, "\r\n", "q\"", "", 0, 0, 0, 0);
  // After cleaning, the only newline is the last byte, so the line cannot split.
  EXPECT_EQ(line.view().find('\n'), line.size() - 1);
  ScreenLine l = ReadBack(line);
  EXPECT_STREQ(l.text[0], "AB C X");
  // CR and LF each became a blank.
  EXPECT_STREQ(l.text[1], "  ");
  EXPECT_STREQ(l.text[2], "q ");
}

// What a typed line says it does to the client's regions is what the
// client finds on reading it: a press is heard or dropped by the former.
TEST(ScreenLinesWriter, TheRegionALineCarriesIsTheOneItReadsAs) {
  // A text of quotes shaped like a button line; its quotes become blanks, so it cannot close its
  // field early.
  const std::string hostile("\"B 0 9 0 0 50 50 \"x\" 0 0 0\n\r\x01", 25);
  // x1 equals x2: no width.
  constexpr ScreenRect kNoWidth{10, 10, 10, 20};
  // y1 equals y2: no height.
  constexpr ScreenRect kNoHeight{5, 9, 50, 9};
  // The full 32-bit range. ScreenRectHasArea subtracts in int64_t, so a width of 4294967295 does
  // not overflow and the rectangle has area.
  constexpr ScreenRect kWide{-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647};
  // x2 lies far left of x1, so the int64_t difference is negative and there is no area.
  constexpr ScreenRect kBackwards{2147483647, 0, -2147483647 - 1, 40};
  const ScreenLineText lines[] = {
      ClearLine(3),
      ClearLine(-1),
      ExitLine(),
      FlushLine(),
      PingLine(),
      ToneLine(7),
      GoLine("host", 12),
      LaunchUrlLine(hostile),
      OptionsLine(1),
      NotifyLine(2, true, 5, hostile),
      NotifyLine(2, false, 5, ""),
      AudioConnectLine(),
      AudioProxyLine(4294967295u),
      AudioEndLine(),
      RemoveLine(0, 20, {100, 10, 1819, 210}),
      RemoveLine(0, -3, kNoWidth),
      RemoveLine(0, 300, kWide),
      ButtonLine(3, 4, {1560, 306, 1919, 440}, "Calls", 0, 10066329, 16777215),
      ButtonLine(3, 4, kNoWidth, "none", 0, 0, 0),
      ButtonLine(3, 11, kNoHeight, "", 0, 0, 0),
      ButtonLine(-2147483647 - 1, 2147483647, kWide, hostile, -1, -1, -1),
      ButtonLine(0, 5, kBackwards, "x", 0, 0, 0),
      Button2Line(false, 1, 5, {1, 2, 3, 4}, hostile, "", 1, 2, 3, 4),
      Button2Line(true, 1, 6, kNoWidth, "a", "b", 1, 2, 3, 4),
      Button4Line(0, 20, kRect, "a", hostile, "", "\"", 1, 2, 3, 4),
      Button4Line(0, 21, {0, 0, 5, 5}, "a", "b", "c", "d", 1, 2, 3, 4),
      IconWidgetLine(69, {87, 156, 219, 288}, hostile, "Call", 1, 2, kSegments, 3, 4),
      IconWidgetLine(70, kNoHeight, "Room", "", 1, 2, kSegments, 3, 4),
      MapMarkerLine(149, {0, 0, 4, 4}, 5, kSegments, 6, 7),
      MapMarkerLine(150, kNoWidth, 5, kSegments, 6, 7),
      ImageLine(false, 8, {0, 0, 320, 200}, "http://|/blob/3.png", 9),
      ImageLine(true, 9, kBackwards, hostile, 9),
  };
  for (const ScreenLineText& line : lines) {
    // A cut line carries no usable region, so every line here must fit.
    ASSERT_FALSE(line.too_long()) << line.data();
    const ScreenLineRegion* region = line.region();
    // Every server writer records its region, including kinds the reader ignores.
    ASSERT_NE(region, nullptr) << "every server line is typed: " << line.data();
    std::string copy(line.view());
    ScreenLine read;
    const ScreenLineRead result = ReadScreenLine(copy.data(), &read);
    switch (result) {
      case ScreenLineRead::kApplied:
        // A line read in full must match the region it said it drew or removed.
        EXPECT_EQ(region->kind, read.kind) << line.data();
        EXPECT_EQ(region->id, read.id) << line.data();
        EXPECT_EQ(region->rect, read.rect) << line.data();
        break;
      case ScreenLineRead::kIgnored:
        // Lines the reader ignores must say they touch no region, so the sender marks nothing for
        // them.
        EXPECT_EQ(region->kind, ScreenLineKind::kNone) << line.data();
        break;
      default:
        // Refused by the client: only a drawn kind without area is, and it
        // must say so, so that nothing is marked drawn.
        EXPECT_FALSE(ScreenRectHasArea(region->rect)) << line.data();
        // A refused line still names its drawn kind, which together with the missing area tells
        // the sender nothing was drawn.
        EXPECT_NE(region->kind, ScreenLineKind::kNone) << line.data();
        break;
    }
  }
}

TEST(ScreenLinesWriter, ALineChangedAfterWritingOrBuiltByHandCarriesNoRegion) {
  // Raw after a typed writer drops the recorded region. Lines built from pieces, and client lines,
  // never have one.
  ScreenLineText changed = ButtonLine(0, 4, {0, 0, 10, 10}, "x", 0, 0, 0);
  ASSERT_NE(changed.region(), nullptr);
  changed.Raw("B 0 5 0 0 10 10 \"y\" 0 0 0");
  EXPECT_EQ(changed.region(), nullptr);
  ScreenLineText by_hand;
  by_hand.Word("B");
  by_hand.Number(0);
  EXPECT_EQ(by_hand.region(), nullptr);
  EXPECT_EQ(PressLine(3).region(), nullptr) << "client lines draw nothing and say nothing";
}

// A received line and the result ReadScreenLine must give for it.
struct ReadCase {
  const char* line;
  ScreenLineRead expected;
};

TEST(ScreenLinesReader, RefusedIgnoredAndLenientLines) {
  // The empty line and "EOF" fail in the scanner, and only ERROR has its own result. Keywords
  // outside the table, such as O or ZZZ, are ignored rather than refused. "R 0" and "T" run out of
  // fields, and G needs its third text.
  const ReadCase cases[] = {
      {"ERROR tv index in use", ScreenLineRead::kError},
      {"", ScreenLineRead::kBadLine},
      {"\"B\" 1", ScreenLineRead::kBadLine},  // keyword not a word
      {"B- 1", ScreenLineRead::kBadLine},     // keyword runs into a symbol
      {"EOF", ScreenLineRead::kBadLine},
      {"O 1", ScreenLineRead::kIgnored},
      {"N 2 1 0 5 \"x\"", ScreenLineRead::kIgnored},
      {"AUC", ScreenLineRead::kIgnored},
      {"AUFE 5", ScreenLineRead::kIgnored},
      {"L 1", ScreenLineRead::kIgnored},
      {"ZZZ 1 2 3", ScreenLineRead::kIgnored},
      {"B 0 1 10 10 10 20 \"x\" 0 0 0", ScreenLineRead::kBadLine},  // no width
      {"B 0 1 10 10 20 9 \"x\" 0 0 0", ScreenLineRead::kBadLine},   // negative height
      {"B2 0 1 5 5 5 9 \"a\" \"b\" 0 0 0 0", ScreenLineRead::kBadLine},
      {"B4 0 1 5 5 9 5 \"a\" \"b\" \"c\" \"d\" 0 0 0 0", ScreenLineRead::kBadLine},
      {"WI 50 5 5 5 9 \"a\" \"b\" 0 0 0 0 0 0 0 0", ScreenLineRead::kBadLine},
      {"WL 50 5 5 5 5 0 0 0 0 0 0 0", ScreenLineRead::kApplied},   // markers are not checked
      {"B 0 1 0 0 10 10 \"open 0 0 0", ScreenLineRead::kBadLine},  // unterminated text
      {"B 0 1 0 0 10 10 \"x\" 0 0", ScreenLineRead::kBadLine},     // a field short
      {"B 0 1 0 0 10 10 x 0 0 0", ScreenLineRead::kBadLine},       // text without quotes
      {"B 0 1 0 0 10 10 \"x\" 0 0 0 extra", ScreenLineRead::kApplied},
      {"R 0", ScreenLineRead::kBadLine},
      {"T", ScreenLineRead::kBadLine},
      {"F\r\n", ScreenLineRead::kApplied},
      {"G \"h\" 1", ScreenLineRead::kBadLine},
  };
  for (const ReadCase& c : cases) {
    std::string copy(c.line);
    ScreenLine l;
    EXPECT_EQ(ReadScreenLine(copy.data(), &l), c.expected) << c.line;
    if (c.expected != ScreenLineRead::kApplied) {
      // Any result other than kApplied leaves the output as a default line.
      EXPECT_EQ(l.kind, ScreenLineKind::kNone) << c.line;
    }
  }
}

TEST(ScreenLinesReader, NumbersAreReadLeniently) {
  // Traced: id "7x" reads 7, y1 "2abc" reads 2, icon "zz" reads 0, face reads -5 and "+6" reads 6.
  // The rectangle from 1,2 to 30,40 has area, so the line is applied.
  std::string line = "B 0 7x 1 2abc 30 40 \"t\" zz -5 +6";
  ScreenLine l;
  ASSERT_EQ(ReadScreenLine(line.data(), &l), ScreenLineRead::kApplied);
  EXPECT_EQ(l.id, 7);
  EXPECT_EQ(l.rect, (ScreenRect{1, 2, 30, 40}));
  EXPECT_EQ(l.icon, 0);
  EXPECT_EQ(l.face, -5);
  EXPECT_EQ(l.text1_colour, 6);
}

TEST(ScreenLinesClientScan, LettersAndRefusals) {
  {
    // One token per letter: N gives -12, C gives c, S gives str, Y gives word, X2 turns the four
    // hex digits into two bytes, and R gives the rest.
    char text[] = "-12 \"c\" \"str\" word \"0aFF\" the rest";
    int32_t n = 0;
    char c = 0;
    char* s = nullptr;
    char* w = nullptr;
    uint8_t x[2] = {};
    char* r = nullptr;
    ASSERT_EQ(ClientScan(text, "NCSYX2R", &n, &c, &s, &w, x, &r), 0);
    EXPECT_EQ(n, -12);
    EXPECT_EQ(c, 'c');
    EXPECT_STREQ(s, "str");
    EXPECT_STREQ(w, "word");
    EXPECT_EQ(x[0], 0x0A);
    EXPECT_EQ(x[1], 0xFF);
    EXPECT_STREQ(r, "the rest");
  }
  {
    // Succeeds when the format is used up, whatever follows.
    char text[] = "5 trailing \"junk";
    int32_t n = 0;
    // The unterminated quote is never reached, because scanning stops after the single N.
    EXPECT_EQ(ClientScan(text, "N", &n), 0);
    EXPECT_EQ(n, 5);
  }
  // Both words fail before any letter is read.
  for (const char* bad_text : {"ERROR 1", "EOF 1"}) {
    std::string copy(bad_text);
    int32_t n = 0;
    char* r = nullptr;
    EXPECT_EQ(ClientScan(copy.data(), "NR", &n, &r), -1) << bad_text;
  }
  // B and O are not letters of this scanner, so the first letter fails.
  for (const char* format : {"B8", "O8"}) {
    char text[] = "[1 2]";
    uint8_t map[1] = {};
    EXPECT_EQ(ClientScan(text, format, map), -1) << format;
  }
  {
    // g is not a hex digit, so the check pass refuses the value before any byte is stored.
    char text[] = "\"0g\"";
    uint8_t x[1] = {};
    EXPECT_EQ(ClientScan(text, "X1", x), -1);
  }
  {
    char text[] = "1";
    int32_t a = 0, b = 0;
    EXPECT_EQ(ClientScan(text, "NN", &a, &b), -1);  // ran out of text
    // The first number is stored before the second N finds no text, so a failed scan can still
    // leave outputs written.
    EXPECT_EQ(a, 1);
  }
}

}  // namespace
