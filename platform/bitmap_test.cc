/*
 * Tests the bitmap operations. The fixed-width family is checked width by width through a table of
 * function pointers built from WARD_BITMAP_WIDTHS, with each map surrounded by guard bytes that
 * reveal stray writes. The generic and G forms are checked against tables of widths, bit numbers
 * and expected results.
 */
#include "platform/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/debug_out.h"

namespace {

// One row per width: every member of the fixed-width family.
struct Family {
  int width;
  int (*set)(uint8_t*, int);
  int (*clr)(uint8_t*, int);
  int (*state)(const uint8_t*, int);
  int (*and_bits)(const uint8_t*, uint8_t*);
  int (*or_bits)(const uint8_t*, uint8_t*);
  int (*clear)(uint8_t*);
  int (*fill)(uint8_t*);
  int (*equal)(const uint8_t*, const uint8_t*);
  int (*count)(const uint8_t*);
  void (*dump)(const uint8_t*, const char*);
};

// Expands to one initialised row followed by a comma, so the width list becomes the whole array
// initialiser.
#define FAMILY_ROW(W) \
  Family{W, \
         BitMap##W##SetBit, \
         BitMap##W##ClrBit, \
         BitMap##W##BitState, \
         AndMapBits##W, \
         OrMapBits##W, \
         ClearBitMap##W, \
         FillBitMap##W, \
         BitMapsEqual##W, \
         CountBits##W, \
         DumpBitMap##W},

// Building from WARD_BITMAP_WIDTHS keeps the table in step with every declared width, 2400
// included.
const Family kFamilies[] = {WARD_BITMAP_WIDTHS(FAMILY_ROW)};

// A map of the family's width with guard bytes on both sides, so a write
// outside the map shows.
struct Guarded {
  // Eight guard bytes of 0xC3 sit on each side of the width/8 map bytes, which start at fill.
  explicit Guarded(int width, uint8_t fill = 0) : bytes(static_cast<size_t>(width / 8 + 16), 0xC3) {
    memset(map(), fill, static_cast<size_t>(width / 8));
    n = width / 8;
  }
  uint8_t* map() { return bytes.data() + 8; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < 8; ++i)
      if (bytes[i] != 0xC3 || bytes[bytes.size() - 1 - i] != 0xC3) return false;
    return true;
  }
  std::vector<uint8_t> bytes;
  int n;
};

TEST(BitMapFamily, SetClearAndStateAtTheEdges) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.width);
    Guarded g(f.width);
    const int top = f.width - 1;
    EXPECT_EQ(f.set(g.map(), top), 1);
    // Every width is a multiple of 8, so the top bit is the high bit 0x80 of the last byte.
    EXPECT_EQ(g.map()[top / 8], 0x80);
    EXPECT_EQ(f.set(g.map(), top), 0);
    EXPECT_EQ(f.set(g.map(), 0), 1);
    EXPECT_EQ(g.map()[0] & 0x01, 0x01);
    EXPECT_EQ(f.state(g.map(), top), 1);
    EXPECT_EQ(f.state(g.map(), 1), 0);
    // Outside the map: nothing changes, the answer is 0.
    for (int bad : {f.width, f.width + 7, -1, -8}) {
      EXPECT_EQ(f.set(g.map(), bad), 0) << bad;
      EXPECT_EQ(f.clr(g.map(), bad), 0) << bad;
      EXPECT_EQ(f.state(g.map(), bad), 0) << bad;
    }
    EXPECT_TRUE(g.GuardsIntact());
    // Only bits 0 and top were set, so the refused calls left the count at 2.
    EXPECT_EQ(f.count(g.map()), 2);
    EXPECT_EQ(f.clr(g.map(), top), 1);
    EXPECT_EQ(f.clr(g.map(), top), 0);
    EXPECT_EQ(f.state(g.map(), top), 0);
    EXPECT_EQ(f.count(g.map()), 1);
  }
}

TEST(BitMapFamily, FillClearCountAndEqual) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.width);
    // b starts as 0x5A in every byte, so it differs from a full map until it is filled too.
    Guarded a(f.width), b(f.width, 0x5A);
    EXPECT_EQ(f.fill(a.map()), f.width / 8);
    EXPECT_EQ(f.count(a.map()), f.width);
    EXPECT_EQ(f.equal(a.map(), b.map()), 0);
    EXPECT_EQ(f.fill(b.map()), f.width / 8);
    EXPECT_EQ(f.equal(a.map(), b.map()), 1);
    EXPECT_EQ(f.clr(b.map(), f.width / 2), 1);
    EXPECT_EQ(f.equal(a.map(), b.map()), 0);
    EXPECT_EQ(f.clear(a.map()), f.width / 8);
    EXPECT_EQ(f.count(a.map()), 0);
    EXPECT_TRUE(a.GuardsIntact());
    EXPECT_TRUE(b.GuardsIntact());
  }
}

TEST(BitMapFamily, AndOrWorkOnTheDestination) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.width);
    Guarded src(f.width), dst(f.width);
    f.set(src.map(), 0);
    f.set(src.map(), f.width - 1);
    f.set(dst.map(), 0);
    f.set(dst.map(), 3);
    // The OR adds the top bit to bits 0 and 3, giving three, and returns the byte count.
    EXPECT_EQ(f.or_bits(src.map(), dst.map()), f.width / 8);
    EXPECT_EQ(f.count(dst.map()), 3);
    EXPECT_EQ(f.state(dst.map(), f.width - 1), 1);
    EXPECT_EQ(f.count(src.map()), 2);  // the source is left alone
    f.clr(src.map(), f.width - 1);
    // With the source reduced to bit 0, the AND keeps only bit 0 of the destination.
    EXPECT_EQ(f.and_bits(src.map(), dst.map()), f.width / 8);
    EXPECT_EQ(f.count(dst.map()), 1);
    EXPECT_EQ(f.state(dst.map(), 0), 1);
    EXPECT_TRUE(dst.GuardsIntact());
  }
}

TEST(BitMapFamily, DumpPrintsEveryByte) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.width);
    Guarded g(f.width);
    f.set(g.map(), 0);
    f.set(g.map(), f.width - 1);
    // The dump goes through DebugOut, and cap.Text() is expected to hold it exactly.
    DebugCapture cap;
    f.dump(g.map(), "zones");
    std::string expect = "zones: ";
    for (int b = 0; b < f.width / 8; ++b) {
      uint8_t v = g.map()[b];
      char pair[4];
      snprintf(pair, sizeof pair, "%02X ", v);
      expect += pair;
    }
    expect += "\n";
    EXPECT_EQ(cap.Text(), expect);
  }
}

TEST(BitMap, EdgeCasesOfTheCommonWidths) {
  uint8_t map[32] = {};
  EXPECT_EQ(BitMap256SetBit(map, 255), 1);
  EXPECT_EQ(map[31], 0x80);
  EXPECT_EQ(BitMap256SetBit(map, 255), 0);
  uint8_t before[32];
  memcpy(before, map, sizeof map);
  // Bit 256 is one past a 256-bit map, so the call refuses and the bytes still match the copy.
  EXPECT_EQ(BitMap256SetBit(map, 256), 0);
  EXPECT_EQ(memcmp(before, map, sizeof map), 0);

  uint8_t m80[10];
  FillBitMap80(m80);
  EXPECT_EQ(CountBits80(m80), 80);
  EXPECT_EQ(ClearBitMap80(m80), 10);
  EXPECT_EQ(CountBits80(m80), 0);

  EXPECT_EQ(TestBit(map, -1, 256), 0);
  // Negative bits are refused even though OffsetFromBitnum and MaskFromBitnum would still place
  // them in byte 0.
  EXPECT_EQ(TestBit(map, -255, 256), 0);
}

TEST(BitMap, ByteAndMaskOfABitNumber) {
  struct Case {
    int bit, offset, mask;
  };
  const Case cases[] = {{0, 0, 1},       {7, 0, 0x80},      {8, 1, 1},    {9, 1, 2},
                        {255, 31, 0x80}, {2399, 299, 0x80}, {-3, 0, 0x20}};
  for (const auto& c : cases) {
    EXPECT_EQ(OffsetFromBitnum(c.bit), c.offset) << c.bit;
    EXPECT_EQ(MaskFromBitnum(c.bit), c.mask) << c.bit;
  }
}

TEST(BitMap, CountWithinAPartialByte) {
  uint8_t map[2] = {0xFF, 0xFF};
  // Five bits of a full byte count as 5, not 8, because the partial byte is tested bit by bit.
  EXPECT_EQ(CountBits(map, 5), 5);
  EXPECT_EQ(CountBits(map, 12), 12);
  EXPECT_EQ(CountBits(map, 0), 0);
}

TEST(GBitMap, ClearOnlyKnownWidths) {
  struct Case {
    int width;
    bool cleared;
  };
  const Case cases[] = {{8, true},   {16, true},  {32, true},  {64, true}, {80, true},    {96, true},
                        {128, true}, {256, true}, {12, false}, {0, false}, {2400, false}, {-8, false}};
  for (const auto& c : cases) {
    // 300 bytes of 0xFF cover the largest width, and the count of zeros shows exactly width/8
    // bytes were cleared.
    std::vector<uint8_t> map(300, 0xFF);
    GClearBitMap(map.data(), c.width);
    size_t zeros = 0;
    for (uint8_t b : map) zeros += b == 0;
    EXPECT_EQ(zeros, c.cleared ? static_cast<size_t>(c.width / 8) : 0u) << c.width;
  }
}

TEST(GBitMap, SetBitRefusesOutsideTheMap) {
  struct Case {
    int width, bit, rc;
  };
  const Case cases[] = {{8, 0, 0},      {8, 7, 0},   {8, 8, -1},   {256, 255, 0},
                        {256, 256, -1}, {80, 79, 0}, {16, -1, -1}, {12, 3, -1}};
  for (const auto& c : cases) {
    uint8_t map[34] = {};
    EXPECT_EQ(GSetBit(map, c.width, c.bit), c.rc) << c.width << "/" << c.bit;
    // Counting all 272 bits of the array shows that a refused call set nothing anywhere.
    EXPECT_EQ(CountBits(map, 34 * 8), c.rc == 0 ? 1 : 0) << c.width << "/" << c.bit;
    if (c.rc == 0) {
      EXPECT_EQ(TestBit(map, c.bit, c.width), 1);
    }
  }
}

TEST(GBitMap, RangeTakesBothEndsModulo256) {
  struct Case {
    int width, first, last, rc;
    std::vector<int> bits;
  };
  const Case cases[] = {
      {16, 3, 5, 0, {3, 4, 5}},      {16, 5, 3, 0, {}},       // first larger: nothing
      {8, 6, 9, -1, {6, 7}},         {256, 250, 260, 0, {}},  // 250..4: empty
      {256, 260, 262, 0, {4, 5, 6}},                          // 4..6
      {16, 14, 14, 0, {14}},
  };
  for (const auto& c : cases) {
    uint8_t map[32] = {};
    EXPECT_EQ(GSetBitRange(map, c.width, c.first, c.last), c.rc) << c.first << "-" << c.last;
    std::vector<int> got;
    for (int i = 0; i < 256; ++i)
      if (TestBit(map, i, 256)) got.push_back(i);
    EXPECT_EQ(got, c.bits) << c.first << "-" << c.last;
  }
  uint8_t whole[32] = {};
  // 0..255 needs no wrapping and fills all 256 bits.
  EXPECT_EQ(GSetBitRange(whole, 256, 0, 255), 0);
  EXPECT_EQ(CountBits256(whole), 256);
}

}  // namespace
