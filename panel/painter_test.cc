#include "panel/painter.h"

#include <SDL2/SDL_image.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "panel/picture_fetcher.h"
#include "platform/debug_out.h"
#include "tests/harness/panel_peers.h"
#include "tests/harness/test_support.h"

namespace panel {
namespace {

// Draws into an off-screen surface through the software renderer and reads
// the pixels back.
class PainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TTF_Init(), 0);
    IMG_Init(IMG_INIT_PNG);
    const std::string program = testing_support::ProgramPath("wardpanel");
    dir_ = program.substr(0, program.rfind('/') + 1);
  }
  void TearDown() override {
    painter_.reset();
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (surface_ != nullptr) SDL_FreeSurface(surface_);
    IMG_Quit();
    TTF_Quit();
  }

  void Open(int w, int h) {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    ASSERT_NE(renderer_, nullptr);
    painter_ = std::make_unique<Painter>(renderer_, dir_, "logo_1920_1080.png", false);
    painter_->Setup(w, h);
    ASSERT_TRUE(painter_->OpenFonts());
    painter_->LoadIcons();
    shared_.width = w;
    shared_.height = h;
    shared_.state = ConnState::kConnected;
  }

  void Lines(std::initializer_list<std::string> lines) {
    for (const std::string& l : lines) {
      ASSERT_NE(ApplyLineText(shared_.regions, l, "127.0.0.1").kind, LineAction::kIgnored) << l;
    }
  }

  void Draw(bool flash_on = false, PictureFetcher* fetcher = nullptr) {
    painter_->Draw(shared_, flash_on, fetcher);
    SDL_RenderPresent(renderer_);
  }

  int Pixel(int x, int y) const {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(surface_->pixels) +
                                                            static_cast<size_t>(y) * surface_->pitch);
    return static_cast<int>(row[x] & 0xFFFFFF);
  }

  std::vector<uint32_t> Pixels() const {
    const uint32_t* p = static_cast<const uint32_t*>(surface_->pixels);
    return std::vector<uint32_t>(p, p + surface_->w * surface_->h);
  }

  // Count of pixels of a colour in a rectangle.
  int Count(int x1, int y1, int x2, int y2, int colour) const {
    int n = 0;
    for (int y = y1; y <= y2; ++y)
      for (int x = x1; x <= x2; ++x) n += Pixel(x, y) == colour;
    return n;
  }

  std::string dir_;
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  std::unique_ptr<Painter> painter_;
  PanelShared shared_;
};

constexpr int kGrey = 0x999999, kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00;
constexpr int kWhite = 0xFFFFFF, kLight = 0xCCCCCC;

TEST_F(PainterTest, EachFaceAndSegmentColourAtItsPlace) {
  Open(800, 480);
  Lines({"B 1 3 20 20 300 120 \"Calls\" 0 10066329 0",
         "B2 1 6 320 20 620 120 \"Bed 1\" \"Call\" 16711680 10066329 0 16777215",
         "B4 1 4 20 140 500 260 \"Room 4\" \"Bath\" \"12:01\" \"Ann\" 16711680 10066329 0 16777215",
         "WI 55 520 140 700 260 \"Room 1\" \"Help\" 13421772 0 16711680 65280 255 16776960 10066329 0",
         "WL 60 20 300 220 400 10066329 16711680 65280 255 16776960 5000268 0"});
  Draw();
  const int b = 3;
  // B: white rim, face above the highlight band.
  EXPECT_EQ(Pixel(160, 21), kWhite);
  EXPECT_EQ(Pixel(160, 20 + b + 2), kGrey);
  // The band from y1 + 2b + 8 over h - 4b - 16 rows: clear at its top, white
  // at alpha 45 in its middle (0x99 + (0xFF - 0x99) * 45 / 255 = 0xAB).
  EXPECT_EQ(Pixel(60, 20 + 2 * b + 8), kGrey);
  const int peak = Pixel(60, 20 + 2 * b + 8 + 36);
  EXPECT_NEAR(peak & 0xFF, 0xAB, 1);
  EXPECT_EQ(peak, (peak & 0xFF) * 0x010101);
  // B2: the second colour's box on the left half, the face on the right.
  EXPECT_EQ(Pixel(330, 20 + b + 2), kRed);
  EXPECT_EQ(Pixel(610, 20 + b + 2), kGrey);
  // B4: the top-left quarter in the second colour, the bottom right the face.
  EXPECT_EQ(Pixel(30, 140 + b + 2), kRed);
  EXPECT_EQ(Pixel(490, 260 - b - 2), kGrey);
  EXPECT_EQ(Pixel(490, 140 + b + 2), kGrey);
  // WI: bar from y1 + 0.75 h to y2 - b, four segments from x1 + b to x2 - b.
  const int bar_y = 258 - 2;
  const SegmentBounds wi = SegmentBar(520 + b, 700 - b);
  EXPECT_EQ(Pixel((523 + wi.b1) / 2, bar_y), kRed);
  EXPECT_EQ(Pixel((wi.b1 + wi.b2) / 2, bar_y), kGreen);
  EXPECT_EQ(Pixel((wi.b2 + wi.b3) / 2, bar_y), kBlue);
  EXPECT_EQ(Pixel((wi.b3 + 697) / 2, bar_y), kYellow);
  EXPECT_EQ(Pixel(610, 140 + b + 2), kLight);
  // WL: black rim of 2, square corners, the bar in its lower half.
  EXPECT_EQ(Pixel(20, 300), 0);
  EXPECT_EQ(Pixel(120, 300 + 3), kGrey);
  const SegmentBounds wl = SegmentBar(22, 217);
  EXPECT_EQ(Pixel((22 + wl.b1) / 2, 395), kRed);
  EXPECT_EQ(Pixel((wl.b3 + 217) / 2, 395), kYellow);
  EXPECT_EQ(Pixel((wl.b3 + 217) / 2, 340), kGrey);
}

TEST_F(PainterTest, FlashFlagsSwapInTheFlashColourWhileThePhaseIsOn) {
  Open(800, 480);
  Lines({"WI 55 100 100 300 220 \"Room 1\" \"Help\" 13421772 0 16711680 65280 255 16776960 10066329 1",
         "WI 56 400 100 600 220 \"Room 2\" \"Help\" 13421772 0 16711680 65280 255 16776960 10066329 2"});
  const int face_y = 100 + 3 + 2;
  const SegmentBounds s = SegmentBar(403, 597);
  Draw(false);
  EXPECT_EQ(Pixel(200, face_y), kLight);
  EXPECT_EQ(Pixel((403 + s.b1) / 2, 215), kRed);
  Draw(true);
  EXPECT_EQ(Pixel(200, face_y), kGrey);              // flags 1: the face flashes
  EXPECT_EQ(Pixel((403 + s.b1) / 2, 215), kGrey);    // flags 2: segment 1 flashes
  EXPECT_EQ(Pixel((s.b1 + s.b2) / 2, 215), kGreen);  // segment 2 does not
  EXPECT_EQ(Pixel(500, face_y), kLight);
}

TEST_F(PainterTest, LabelCentredWithoutIconAfterTheIconWithOne) {
  Open(800, 480);
  Lines({"B 1 3 20 20 400 120 \"Calls\" 0 10066329 0", "B 1 4 20 140 400 240 \"Calls\" 3 10066329 0",
         "B 1 5 500 20 560 120 \"Bathroom twelve\" 0 10066329 0", "B 1 7 600 20 608 120 \"Bathroom\" 0 10066329 0"});
  Draw();
  // Black text pixels: around the centre without an icon, only right of the
  // icon with one.
  EXPECT_GT(Count(170, 40, 250, 100, 0), 20);
  EXPECT_EQ(Count(23, 40, 160, 100, 0), 0);
  const int icon = painter_->sizes().icon;
  EXPECT_GT(Count(23 + icon + 4, 160, 23 + icon + 80, 220, 0), 20);
  EXPECT_EQ(Count(250, 160, 397, 220, 0), 0);
  // The icon's own colours sit at the inner left edge.
  EXPECT_NE(Pixel(23 + icon / 2, 140 + 3 + (100 - 6) / 2 - 2), kGrey);
  // Too narrow for the text: shortened, still drawn; too narrow for "...": nothing.
  EXPECT_GT(Count(503, 40, 557, 100, 0), 5);
  EXPECT_EQ(Count(603, 40, 605, 100, 0), 0);
}

class NoEffects : public PanelEffects {
 public:
  void PlaySound(int) override {}
  void ScreenChanged() override {}
};

TEST_F(PainterTest, PictureFittedWithItsAspectFromTheCache) {
  Open(800, 480);
  NoEffects effects;
  PictureFetcher fetcher(shared_, effects, 1, 100);
  std::atomic<int> ready{0};
  painter_->pictures().set_ready([&] { ++ready; });
  shared_.pictures.Store("http://127.0.0.1/blob/9.png", testing_support::SolidPng(1000, 500, 0x12AB34));
  Lines({"IC 120 100 50 500 450 \"http://|/blob/9.png\" 0"});
  // The drawing does not wait for the decode: it asks for it, and is told
  // when the picture is ready to be drawn.
  Draw(false, &fetcher);
  EXPECT_NE(Pixel(300, 250), 0x12AB34);
  ASSERT_TRUE(painter_->pictures().WaitIdle(std::chrono::seconds(20)));
  EXPECT_EQ(ready.load(), 1);
  Draw(false, &fetcher);
  // 1000 x 500 in 400 x 400: 400 x 200, 100 px down.
  EXPECT_NE(Pixel(300, 149), 0x12AB34);
  EXPECT_EQ(Pixel(300, 150), 0x12AB34);
  EXPECT_EQ(Pixel(100, 250), 0x12AB34);
  EXPECT_EQ(Pixel(499, 349), 0x12AB34);
  EXPECT_NE(Pixel(300, 350), 0x12AB34);
  EXPECT_EQ(fetcher.downloads(), 0);
}

// Pictures the server does not serve are not decoded: other formats than
// PNG, and PNGs larger than the bound a side (told by their header). A
// picture that fails is decoded once, not again at every redraw.
TEST_F(PainterTest, OnlyPngPicturesWithinTheBoundAreDrawn) {
  Open(800, 480);
  NoEffects effects;
  PictureFetcher fetcher(shared_, effects, 1, 100);
  using testing_support::SolidPicture;
  const struct {
    std::string bytes;
    bool drawn;
  } cases[] = {
      {SolidPicture(4096, 8, 0x12AB34, "png"), true},   {SolidPicture(4097, 8, 0x12AB34, "png"), false},
      {SolidPicture(8, 4097, 0x12AB34, "png"), false},  {SolidPicture(100, 100, 0x12AB34, "bmp"), false},
      {SolidPicture(100, 100, 0x12AB34, "gif"), false}, {SolidPicture(100, 100, 0x12AB34, "jpeg"), false},
      {"\x89PNG\r\n\x1a\n not really", false},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    ASSERT_GT(cases[k].bytes.size(), 8u);
    const std::string url = "http://127.0.0.1/blob/" + std::to_string(k) + ".png";
    shared_.pictures.Clear();
    shared_.pictures.Store(url, cases[k].bytes);
    shared_.regions.ClearAll();
    Lines({"IC 120 0 0 800 480 \"http://|/blob/" + std::to_string(k) + ".png\" 0"});
    const int before = painter_->pictures().decodes();
    for (int pass = 0; pass < 4; ++pass) {
      Draw(false, &fetcher);
      ASSERT_TRUE(painter_->pictures().WaitIdle(std::chrono::seconds(20)));
    }
    EXPECT_EQ(Count(0, 0, 799, 479, 0x12AB34) > 0, cases[k].drawn);
    EXPECT_EQ(painter_->pictures().decodes() - before, 1);
  }
}

// Pictures kept as textures are bounded; here the bound holds four 64 x 64
// pictures, so the tests below need no pictures of the largest size.
class PictureBoundTest : public PainterTest {
 protected:
  static constexpr int kSide = 64;
  static constexpr int kColours[] = {0x11AA22, 0x2233BB, 0xCC4411, 0x55DD66, 0x7711EE};

  void SetUp() override {
    PainterTest::SetUp();
    Open(800, 480);
    painter_->set_picture_pixels_bound(4 * kSide * kSide);
    for (int k = 0; k < 5; ++k) {
      shared_.pictures.Store(Url(k), testing_support::SolidPng(kSide, kSide, kColours[k]));
    }
  }
  static std::string Url(int k) { return "http://127.0.0.1/blob/p" + std::to_string(k) + ".png"; }
  // A screen of the pictures named, picture k in a box of its own.
  void Screen(std::initializer_list<int> pictures) {
    shared_.regions.ClearAll();
    for (int k : pictures) {
      const int x = 10 + 150 * k;
      Lines({"IC " + std::to_string(120 + k) + " " + std::to_string(x) + " 100 " + std::to_string(x + 100) +
             " 200 \"http://|/blob/p" + std::to_string(k) + ".png\" 0"});
    }
  }
  // Draws, and draws again once the decodes it asked for are done, as the
  // panel does when told a decode ended.
  void Redraw(PictureFetcher* fetcher) {
    Draw(false, fetcher);
    ASSERT_TRUE(painter_->pictures().WaitIdle(std::chrono::seconds(20)));
  }
  bool Shown(int k) const { return Count(10 + 150 * k, 100, 110 + 150 * k, 200, kColours[k]) > 0; }
};

// A picture that does not fit makes room by dropping the least recently
// drawn one, not every picture: back on the first screen only the one
// dropped is decoded again.
TEST_F(PictureBoundTest, APictureThatDoesNotFitDropsOnlyTheLeastRecentlyDrawn) {
  NoEffects effects;
  PictureFetcher fetcher(shared_, effects, 1, 100);
  Screen({0, 1, 2, 3});
  for (int pass = 0; pass < 3; ++pass) Redraw(&fetcher);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(Shown(k)) << k;
  Screen({4});
  for (int pass = 0; pass < 3; ++pass) Redraw(&fetcher);
  EXPECT_TRUE(Shown(4));
  Screen({0, 1, 2, 3});
  const int before = painter_->pictures().decodes();
  for (int pass = 0; pass < 3; ++pass) Redraw(&fetcher);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(Shown(k)) << k;
  EXPECT_EQ(painter_->pictures().decodes() - before, 1) << "the one picture dropped for the other screen's";
}

// More pictures on one screen than the bound holds: the pictures drawn keep
// their place and only the one beyond the bound is decoded again, at most
// once a redraw and its redraw once decoded; each such pair shows all five,
// the four kept in both.
TEST_F(PictureBoundTest, MorePicturesOnAScreenThanTheBoundHoldsDecodeOnlyOneAgain) {
  NoEffects effects;
  PictureFetcher fetcher(shared_, effects, 1, 100);
  Screen({0, 1, 2, 3, 4});
  for (int pass = 0; pass < 3; ++pass) Redraw(&fetcher);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int before = painter_->pictures().decodes();
    int shown[5] = {};
    for (int pass = 0; pass < 2; ++pass) {
      Redraw(&fetcher);
      for (int k = 0; k < 5; ++k) shown[k] += Shown(k) ? 1 : 0;
    }
    int kept = 0;
    for (int k = 0; k < 5; ++k) {
      EXPECT_GE(shown[k], 1) << k;
      kept += shown[k] == 2 ? 1 : 0;
    }
    EXPECT_GE(kept, 4);
    EXPECT_LE(painter_->pictures().decodes() - before, 1);
  }
}

// A PNG of w x h pixels, written by SDL_image itself: ImageMagick's own
// limits stop far short of the sides below.
std::string BlankPng(int w, int h) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (s == nullptr) return "";
  SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, 0x12, 0xAB, 0x34));
  testing_support::TempDir dir;
  const std::string path = dir.File("blank.png");
  const int rc = IMG_SavePNG(s, path.c_str());
  SDL_FreeSurface(s);
  return rc == 0 ? testing_support::ReadFile(path) : "";
}

// The header bound holds for each side on its own: a picture only a few
// pixels wide but far taller than the bound (or the other way round) is
// refused from its header before any pixel is decoded. Fitted into a screen
// such a picture draws nothing either way, so only the decode tells.
TEST(PictureHeaderBound, EachSideIsBoundedBeforeDecoding) {
  IMG_Init(IMG_INIT_PNG);
  const struct {
    int w, h;
    bool decoded;
  } cases[] = {
      {4096, 8, true}, {8, 4096, true}, {4097, 8, false}, {8, 4097, false}, {100000, 8, false}, {8, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string bytes = BlankPng(c.w, c.h);
    ASSERT_FALSE(bytes.empty());
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(PngSize(bytes, &w, &h));
    ASSERT_EQ(w, static_cast<uint32_t>(c.w));
    ASSERT_EQ(h, static_cast<uint32_t>(c.h));
    DebugCapture log;
    SDL_Surface* pixels = DecodePicture(bytes);
    EXPECT_EQ(pixels != nullptr, c.decoded);
    if (pixels != nullptr) SDL_FreeSurface(pixels);
    EXPECT_EQ(log.Contains("IMG Error: picture of " + std::to_string(c.w) + "x" + std::to_string(c.h) + " refused"),
              !c.decoded)
        << log.Text();
  }
  IMG_Quit();
}

// Resident memory of this process in bytes.
size_t Resident() {
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A button far larger than the window is drawn as far as the window shows
// it: nothing drawn for it (its highlight band above all) grows with the
// line's numbers, and corners at the ends of 32 bits do not overflow.
TEST_F(PainterTest, ButtonsBeyondTheWindowCostOnlyTheWindow) {
  Open(800, 480);
  Lines({"B 0 21 0 0 8000 8000 \"x\" 0 255 16777215"});
  Draw();
  const size_t before = Resident();
  Lines({"B 0 22 0 0 8000 7999 \"x\" 0 255 16777215", "B 0 23 0 0 7999 8000 \"x\" 0 255 16777215"});
  Draw();
  EXPECT_LT(Resident() - before, 32u << 20);
  // The face fills the window inside the rim.
  EXPECT_EQ(Pixel(400, 6), 0x0000FF);
  EXPECT_EQ(Pixel(6, 10), 0x0000FF);
  shared_.regions.ClearAll();
  Lines({"B 0 1 -2147483648 -2147483648 2147483647 2147483647 \"big\" 3 255 16777215",
         "B 0 2 -2147483640 400 100 470 \"x\" 0 16711680 0"});
  Draw();
  const int centre = Pixel(400, 240);
  EXPECT_GE(centre & 0xFF, 0xC0);  // the blue face under the highlight band
  EXPECT_LT(centre >> 16, 0x40);
  EXPECT_EQ(Pixel(50, 410), 0xFF0000);
}

// Each text is fitted to its box once, not at every redraw.
TEST_F(PainterTest, LabelsAreFittedOncePerTextAndBox) {
  Open(1920, 1080);
  const std::string text(230, 'w');
  for (int id = 0; id < 40; ++id) {
    const int x = (id % 20) * 90, y = (id / 20) * 200;
    Lines({"B4 1 " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
           std::to_string(x + 60) + " " + std::to_string(y + 150) + " \"" + text + "\" \"" + text + "\" \"" + text +
           "\" \"" + text + "\" 16711680 10066329 0 16777215"});
  }
  Draw();
  const int fitted = painter_->label_fits();
  EXPECT_GE(fitted, 1);
  Draw();
  Draw();
  EXPECT_EQ(painter_->label_fits(), fitted);
}

TEST_F(PainterTest, SameScreenTwiceSamePixelsAndLabelCacheChangesNothing) {
  Open(1920, 1080);
  auto screen = [&] {
    shared_.regions.ClearAll();
    for (int k = 0; k < 20; ++k) {
      const int x = 20 + (k % 5) * 380, y = 20 + (k / 5) * 200;
      Lines({"B4 1 " + std::to_string(k) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
             std::to_string(x + 360) + " " + std::to_string(y + 180) + " \"Room " + std::to_string(k) +
             "\" \"Call\" \"12:0" + std::to_string(k % 10) + "\" \"Nurse\" 16711680 10066329 0 16777215"});
    }
  };
  screen();
  Draw();
  const std::vector<uint32_t> first = Pixels();
  EXPECT_EQ(Pixel(60, 20 + 5 + 1), kRed);  // border 5 at 1920 x 1080
  EXPECT_EQ(Pixel(60, 20 + 4), kWhite);
  screen();
  Draw();
  EXPECT_EQ(Pixels(), first);
  painter_->set_label_cache(false);
  screen();
  Draw();
  EXPECT_EQ(Pixels(), first);
}

TEST_F(PainterTest, DisconnectedScreenOffersLocalSetupOnlyWhenEnabled) {
  Open(800, 480);
  shared_.state = ConnState::kConnecting;
  shared_.status = "Connecting...";
  shared_.local_setup_enabled = true;
  Draw();
  // The picture is centred at the top; region 0 becomes its touch area.
  ASSERT_EQ(shared_.regions.Order(), std::vector<int>{0});
  const Region& area = shared_.regions.at(0);
  EXPECT_EQ(area.local, 1);
  EXPECT_EQ(area.y2, static_cast<int>(480 / 1.5));
  EXPECT_GT(Count(0, 430, 799, 460, kWhite), 30);  // the status text
  shared_.regions.ClearAll();
  shared_.local_setup_enabled = false;
  shared_.status.clear();
  Draw();
  EXPECT_EQ(shared_.regions.ActiveCount(), 0);
  EXPECT_EQ(Count(0, 430, 799, 460, kWhite), 0);
}

}  // namespace
}  // namespace panel
