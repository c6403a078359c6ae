// The drawn artwork as the display client loads it from beside itself.
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness/test_support.h"

namespace {

// An icon's pixels as 64 x 64 ARGB words, empty when it cannot be read.
std::vector<uint32_t> IconPixels(int n) {
  const std::string program = testing_support::ProgramPath("wardpanel");
  const std::string path = program.substr(0, program.rfind('/') + 1) + "icon" + std::to_string(n) + ".png";
  std::vector<uint32_t> pixels;
  SDL_Surface* loaded = IMG_Load(path.c_str());
  if (loaded == nullptr) return pixels;
  SDL_Surface* s = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(loaded);
  if (s == nullptr) return pixels;
  if (s->w == 64 && s->h == 64) {
    pixels.resize(64 * 64);
    for (int y = 0; y < 64; ++y) memcpy(&pixels[y * 64], static_cast<const uint8_t*>(s->pixels) + y * s->pitch, 64 * 4);
  }
  SDL_FreeSurface(s);
  return pixels;
}

// White: the glyph's own pixels.
bool White(uint32_t p) { return (p & 0xFFFFFF) == 0xFFFFFF && (p >> 24) == 0xFF; }

// An icon shows what its button does: the scroll buttons' icons (3 up,
// 4 down) are one arrow, the other upside down; every icon the screens use
// (1-26) is a white glyph on its tile, each different from the others.
TEST(Artwork, IconsAreGlyphsOfWhatTheyDo) {
  std::vector<std::vector<uint32_t>> icons(27);
  for (int n = 1; n <= 26; ++n) {
    icons[n] = IconPixels(n);
    ASSERT_EQ(icons[n].size(), 64u * 64u) << "icon" << n;
  }
  int same = 0, glyph = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool up = White(icons[3][y * 64 + x]), down = White(icons[4][(63 - y) * 64 + x]);
      glyph += up;
      same += up == down;
    }
  EXPECT_GT(glyph, 300);
  EXPECT_GT(same, 64 * 64 * 95 / 100) << "the down arrow is the up arrow upside down";
  for (int n = 1; n <= 26; ++n) {
    int white = 0;
    for (uint32_t p : icons[n]) white += White(p);
    EXPECT_GT(white, 80) << "icon" << n << " has a white glyph";
    for (int m = 1; m < n; ++m) EXPECT_NE(icons[n], icons[m]) << "icons " << m << " and " << n;
  }
}

// Every drawn pixel of the logos lies inside the monitor's clock button
// (0,0 288x135 of the 1920 x 1080 design), which is drawn over it, with a
// margin for the scaling to other window sizes: no sliver of the logo shows
// beside or below the button.
TEST(Artwork, LogosLieWhollyUnderTheClockButton) {
  const std::string program = testing_support::ProgramPath("wardpanel");
  const std::string dir = program.substr(0, program.rfind('/') + 1);
  for (const char* name : {"logo_1920_1080.png", "Calder.png"}) {
    SDL_Surface* loaded = IMG_Load((dir + name).c_str());
    ASSERT_NE(loaded, nullptr) << name;
    SDL_Surface* s = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(loaded);
    ASSERT_NE(s, nullptr) << name;
    ASSERT_EQ(s->w, 1920) << name;
    ASSERT_EQ(s->h, 1080) << name;
    int drawn = 0, outside = 0;
    for (int y = 0; y < s->h; ++y)
      for (int x = 0; x < s->w; ++x) {
        const uint32_t p =
            *reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(s->pixels) + y * s->pitch + x * 4);
        if ((p >> 24) == 0) continue;
        ++drawn;
        outside += x >= 288 - 8 || y >= 135 - 8;
      }
    SDL_FreeSurface(s);
    EXPECT_GT(drawn, 1000) << name << " has a mark";
    EXPECT_EQ(outside, 0) << name;
  }
}

// The telephone's icon (26) reads as a telephone, not as headphones: the
// handset rests on a base that fills its bottom rows across the middle,
// where headphones leave the gap between their ear cups, and the base
// carries a dial (a hole with a dot).
TEST(Artwork, TelephoneStandsOnABaseWithADial) {
  const std::vector<uint32_t> phone = IconPixels(26);
  ASSERT_EQ(phone.size(), 64u * 64u);
  auto white = [&](int x, int y) { return White(phone[y * 64 + x]); };
  for (int y : {54, 56}) {
    int across = 0;
    for (int x = 20; x <= 44; ++x) across += white(x, y);
    EXPECT_EQ(across, 25) << "row " << y << " of the base";
  }
  EXPECT_FALSE(white(32, 40)) << "the dial's ring";
  EXPECT_TRUE(white(32, 45)) << "the dial's centre";
  int handset = 0;
  for (int x = 20; x <= 44; ++x) handset += white(x, 8);
  EXPECT_GT(handset, 10) << "the handset's grip across the top";
}

}  // namespace
