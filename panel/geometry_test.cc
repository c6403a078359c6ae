#include "panel/geometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace panel {
namespace {

struct SizeCase {
  int w, h;
  int font, small, icon, border;
};

TEST(Geometry, SizesFollowTheWindow) {
  const SizeCase cases[] = {
      {800, 480, 26, 13, 26, 3},  {1920, 1080, 62, 20, 62, 5}, {1920, 800, 62, 20, 62, 3},
      {1280, 720, 41, 20, 41, 3}, {1000, 900, 32, 16, 32, 3},  {1001, 801, 32, 16, 32, 5},
  };
  for (const SizeCase& c : cases) {
    PanelSizes s = ComputeSizes(c.w, c.h);
    EXPECT_EQ(s.button_font, c.font) << c.w << "x" << c.h;
    EXPECT_EQ(s.small_font, c.small) << c.w << "x" << c.h;
    EXPECT_EQ(s.icon, c.icon) << c.w << "x" << c.h;
    EXPECT_EQ(s.border, c.border) << c.w << "x" << c.h;
  }
}

TEST(Geometry, SegmentBarBoundariesForEachRemainder) {
  // q = (R - L) / 4 to the nearest (halves to even), d = R - (L + 4q) + 2;
  // boundaries L + q + a, L + 2q, L + 3q + c.
  struct Case {
    int left, right, d, b1, b2, b3;
  };
  const Case cases[] = {
      {0, 102, 0, 25, 52, 77},   // q 26 (25.5): a -1, c -1
      {0, 99, 1, 25, 50, 74},    // q 25: a 0, c -1
      {0, 100, 2, 25, 50, 75},   // q 25: a 0, c 0
      {0, 101, 3, 26, 50, 75},   // q 25: a 1, c 0
      {0, 98, 4, 25, 48, 72},    // q 24 (24.5): a 1, c 0
      {10, 110, 2, 35, 60, 85},  // the left edge shifts everything
  };
  for (const Case& c : cases) {
    SegmentBounds s = SegmentBar(c.left, c.right);
    EXPECT_EQ((std::vector<int>{s.b1, s.b2, s.b3}), (std::vector<int>{c.b1, c.b2, c.b3}))
        << c.left << ".." << c.right << " d " << c.d;
  }
}

TEST(Geometry, PictureKeepsItsAspect) {
  EXPECT_EQ(FitPicture(0, 0, 400, 400, 1000, 500), (PixelRect{0, 100, 400, 200}));
  EXPECT_EQ(FitPicture(10, 20, 410, 420, 500, 1000), (PixelRect{110, 20, 200, 400}));
  EXPECT_EQ(FitPicture(0, 0, 300, 100, 300, 100), (PixelRect{0, 0, 300, 100}));
}

TEST(Geometry, LabelsShortenToEndInDots) {
  auto ten_per_char = [](const std::string& t) { return static_cast<int>(t.size()) * 10; };
  struct Case {
    const char* text;
    int width;
    const char* shown;
  };
  const Case cases[] = {
      {"Calls", 50, "Calls"},
      {"Bathroom 12", 80, "Bathr..."},  // loses the last four, then one per round
      {"Bathroom 12", 100, "Bathroo..."},
      {"Bathroom 12", 30, "..."},
      {"Bathroom 12", 29, ""},  // too narrow even for "..."
      {"", 100, ""},
      {"abcde", 40, "a..."},
  };
  for (const Case& c : cases) EXPECT_EQ(FitLabel(c.text, c.width, ten_per_char), c.shown) << c.text << " " << c.width;
  // Multi-byte characters are dropped whole.
  auto bytes = [](const std::string& t) { return static_cast<int>(t.size()) * 10; };
  EXPECT_EQ(FitLabel("Zimmer \xc3\xa4\xc3\xa4\xc3\xa4xx", 100, bytes), "Zimmer ...");
}

// A long text in a narrow box: the fit takes a handful of measurements, and
// finds the same label as shortening one character at a time would.
TEST(Geometry, LongLabelFitsInFewMeasurements) {
  const std::string text(230, 'w');
  int measured = 0;
  auto ten_per_char = [&](const std::string& t) {
    ++measured;
    return static_cast<int>(t.size()) * 10;
  };
  EXPECT_EQ(FitLabel(text, 60, ten_per_char), "www...");
  EXPECT_LE(measured, 12);
  measured = 0;
  EXPECT_EQ(FitLabel(text, 2290, ten_per_char), std::string(226, 'w') + "...");
  EXPECT_LE(measured, 12);
}

// Corners anywhere in the int range and pictures of any stated size: the
// results stay ordered and inside the region, with no overflow on the way
// (the sanitizer build stops on one).
TEST(Geometry, ExtremeCornersAndPictureSizesStayInsideTheRegion) {
  struct Case {
    int x1, y1, x2, y2, pw, ph;
  };
  const Case cases[] = {
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, 1, 1},
      {INT_MIN, 0, INT_MAX, 10, INT_MAX, 1},
      {0, INT_MIN, 10, INT_MAX, 1, INT_MAX},
      {-2147483640, 0, 100, 100, 4096, 4096},
      {10, 10, 2147483640, 300, 3, 2},
  };
  for (const Case& c : cases) {
    const SegmentBounds b = SegmentBar(c.x1, c.x2);
    EXPECT_TRUE(c.x1 <= b.b1 && b.b1 <= b.b2 && b.b2 <= b.b3 && b.b3 <= c.x2) << c.x1 << " " << c.x2;
    const PixelRect r = FitPicture(c.x1, c.y1, c.x2, c.y2, c.pw, c.ph);
    EXPECT_GE(r.w, 0);
    EXPECT_GE(r.h, 0);
    EXPECT_GE(r.x, c.x1);
    EXPECT_GE(r.y, c.y1);
    EXPECT_LE(static_cast<int64_t>(r.x) + r.w, c.x2);
    EXPECT_LE(static_cast<int64_t>(r.y) + r.h, c.y2);
  }
  for (const auto& [pw, ph] : {std::pair{INT_MAX, 1}, std::pair{1, INT_MAX}, std::pair{4096, 1}}) {
    const PixelRect r = DisconnectedPicture(800, 480, pw, ph);
    EXPECT_GE(r.w, 0) << pw << "x" << ph;
    EXPECT_GE(r.h, 0) << pw << "x" << ph;
  }
}

TEST(Geometry, RectanglesAreKeptNearTheWindow) {
  EXPECT_EQ(ClampToWindow(10, 20, 300, 400, 800, 480), (DrawRect{10, 20, 300, 400}));
  EXPECT_EQ(ClampToWindow(0, 0, 16000, 16000, 800, 480), (DrawRect{0, 0, 800 + kDrawMargin, 480 + kDrawMargin}));
  EXPECT_EQ(ClampToWindow(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 800, 480),
            (DrawRect{-kDrawMargin, -kDrawMargin, 800 + kDrawMargin, 480 + kDrawMargin}));
}

}  // namespace
}  // namespace panel
