// Build-time tool: writes the display client's artwork and sounds into a
// directory (the pictures of the background, logo and disconnected screen,
// 50 icons (glyphs of what they do), the tone tracks at their real lengths, the three key
// sounds and the server's start-up sound). Drawn in software: needs no display and no sound card.
//
//   panel_artwork <directory>
#include <SDL2/SDL.h>
#include <SDL2/SDL2_gfxPrimitives.h>
#include <SDL2/SDL_image.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The length in milliseconds of each tone track 0-9.
constexpr int kToneDurations[10] = {803, 708, 1010, 708, 309, 1258, 1253, 916, 1365, 1278};

struct Canvas {
  SDL_Surface* surface;
  SDL_Renderer* renderer;
  Canvas(int w, int h) {
    surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    renderer = SDL_CreateSoftwareRenderer(surface);
    // With blending off, the clear writes alpha 0 into every pixel, so whatever no later call
    // draws stays transparent in the saved PNG.
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 0);
    SDL_RenderClear(renderer);
  }
  ~Canvas() {
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
  }
  // A software renderer draws straight into the surface, so the surface is written as a PNG after
  // the present. The result is true only when IMG_SavePNG returns 0.
  bool Save(const std::string& path) {
    SDL_RenderPresent(renderer);
    return IMG_SavePNG(surface, path.c_str()) == 0;
  }
};

// Fills the canvas with a vertical gradient, one full-width line per row, blue brightest and red
// darkest. For example, row 0 gives v = 18, so the colour is (18, 32, 52). Row 1079 gives v = 18 +
// 43160 / 1080 = 57, so the colour is (57, 71, 91). The largest channel value is 91, so v + 34
// never overflows the byte.
bool Background(const std::string& path) {
  Canvas c(1920, 1080);
  for (int y = 0; y < 1080; ++y) {
    const uint8_t v = static_cast<uint8_t>(18 + y * 40 / 1080);
    hlineRGBA(c.renderer, 0, 1919, static_cast<int16_t>(y), v, static_cast<uint8_t>(v + 14),
              static_cast<uint8_t>(v + 34), 255);
  }
  return c.Save(path);
}

// Transparent but for a mark in the top-left corner, wholly inside the
// monitor's clock button (0,0 288x135 of the 1920 x 1080 design), which
// covers it: none of it shows around the button.
bool Logo(const std::string& path, uint8_t r, uint8_t g, uint8_t b) {
  // The mark is a ring centred at (80,67): a disc of radius 45 with a white disc of radius 27 on
  // top of it. Beside it is a bar from x 140 to 260. Everything falls within x 35..260 and y
  // 22..112, inside the 288 x 135 button.
  Canvas c(1920, 1080);
  filledCircleRGBA(c.renderer, 80, 67, 45, r, g, b, 255);
  filledCircleRGBA(c.renderer, 80, 67, 27, 255, 255, 255, 255);
  boxRGBA(c.renderer, 140, 50, 260, 84, r, g, b, 255);
  return c.Save(path);
}

// Draws the disconnected picture on an 800 x 600 rounded panel. When click is true, a rounded
// button is added near the bottom; when it is false, the picture has no button.
bool Disconnected(const std::string& path, bool click) {
  Canvas c(800, 600);
  roundedBoxRGBA(c.renderer, 0, 0, 799, 599, 40, 60, 60, 70, 255);
  // Two plug halves pulled apart.
  boxRGBA(c.renderer, 120, 260, 340, 340, 220, 220, 220, 255);
  boxRGBA(c.renderer, 340, 275, 370, 290, 220, 220, 220, 255);
  boxRGBA(c.renderer, 340, 310, 370, 325, 220, 220, 220, 255);
  boxRGBA(c.renderer, 460, 260, 680, 340, 220, 220, 220, 255);
  // A red slash crosses the gap between the left half's prongs, which end at x 370, and the right
  // half, which starts at x 460.
  thickLineRGBA(c.renderer, 380, 200, 450, 400, 14, 220, 40, 40, 255);
  if (click) roundedBoxRGBA(c.renderer, 300, 460, 500, 540, 20, 40, 140, 220, 255);
  return c.Save(path);
}

// The icons: each a plain white glyph of what its button does on a rounded
// tile, the system's own drawings. The machine tables use them as: 1 this
// display's settings, 2 a fault or a message to read, 3 and 4 scroll up and
// down, 5 search, 6 back, 7 cancel, 8 password and access lock, 9 and 10 a
// set and a clear choice, 11 enter, 12 and 13 messages (13: unread), 14 a
// location, 15 details, 16 a person, 22 and 23 audio to the paired master
// connected and not, 24 a station, 25 a master, 26 call. The others are free
// and get glyphs of the system's other things (bell, network, keyboard,
// speaker, clock, ...).
enum class Glyph {
  kGear,
  kWarning,
  kUp,
  kDown,
  kSearch,
  kBack,
  kCancel,
  kLock,
  kChecked,
  kUnchecked,
  kEnter,
  kMail,
  kMailUnread,
  kPin,
  kClipboard,
  kPerson,
  kBell,
  kNetwork,
  kKeyboard,
  kSpeaker,
  kClock,
  kSpeakerOn,
  kSpeakerOff,
  kStation,
  kMonitor,
  kPhone,
  kHouse,
  kBed,
  kDoor,
  kBattery,
  kWrench,
  kPendant,
};

// Icon numbers 1 to 26 take kUsed in order: 1 is kGear, 22 is kSpeakerOn and 26 is kPhone. Higher
// numbers cycle through the 12 spare glyphs: n = 27 gives index 0 (kHouse), n = 38 gives index 11
// (kPhone), n = 39 wraps to kHouse, and n = 50 gives 23 % 12 = 11 (kPhone).
Glyph GlyphOf(int n) {
  static constexpr Glyph kUsed[] = {
      Glyph::kGear,       Glyph::kWarning, Glyph::kUp,        Glyph::kDown,      Glyph::kSearch,     Glyph::kBack,
      Glyph::kCancel,     Glyph::kLock,    Glyph::kChecked,   Glyph::kUnchecked, Glyph::kEnter,      Glyph::kMail,
      Glyph::kMailUnread, Glyph::kPin,     Glyph::kClipboard, Glyph::kPerson,    Glyph::kBell,       Glyph::kNetwork,
      Glyph::kKeyboard,   Glyph::kSpeaker, Glyph::kClock,     Glyph::kSpeakerOn, Glyph::kSpeakerOff, Glyph::kStation,
      Glyph::kMonitor,    Glyph::kPhone,
  };
  // Some spare glyphs repeat used ones (bell, network, keyboard, speaker, clock, phone), so
  // several free icon numbers share a drawing with a used icon.
  static constexpr Glyph kSpare[] = {Glyph::kHouse,    Glyph::kBed,     Glyph::kDoor,  Glyph::kBattery,
                                     Glyph::kWrench,   Glyph::kPendant, Glyph::kBell,  Glyph::kNetwork,
                                     Glyph::kKeyboard, Glyph::kSpeaker, Glyph::kClock, Glyph::kPhone};
  constexpr int used = static_cast<int>(sizeof kUsed / sizeof kUsed[0]);
  if (n >= 1 && n <= used) return kUsed[n - 1];
  return kSpare[(n - used - 1) % static_cast<int>(sizeof kSpare / sizeof kSpare[0])];
}

// Draws in opaque white on one renderer and casts int coordinates to the 16-bit values the gfx
// primitives take. Glyph coordinates are laid out on the 64 x 64 icon tile.
struct Pen {
  SDL_Renderer* r;
  static constexpr uint8_t kW = 255;
  void Line(int x1, int y1, int x2, int y2, int width = 5) const {
    thickLineRGBA(r, static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                  static_cast<int16_t>(y2), static_cast<uint8_t>(width), kW, kW, kW, 255);
  }
  void Box(int x1, int y1, int x2, int y2) const {
    boxRGBA(r, static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2), static_cast<int16_t>(y2),
            kW, kW, kW, 255);
  }
  void Frame(int x1, int y1, int x2, int y2, int width = 4) const {
    Line(x1, y1, x2, y1, width);
    Line(x2, y1, x2, y2, width);
    Line(x2, y2, x1, y2, width);
    Line(x1, y2, x1, y1, width);
  }
  void Dot(int x, int y, int radius) const {
    filledCircleRGBA(r, static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(radius), kW, kW, kW,
                     255);
  }
  // Thickness is built from width one-pixel anti-aliased circles, stepping inward from radius. For
  // example, Ring(32, 32, 16, 8) covers radii 16 down to 9.
  void Ring(int x, int y, int radius, int width = 4) const {
    for (int k = 0; k < width; ++k)
      aacircleRGBA(r, static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(radius - k), kW, kW, kW,
                   255);
  }
  // Thickens the arc the same way as Ring, stepping the radius inward. from and to are the degree
  // angles that arcRGBA takes.
  void Arc(int x, int y, int radius, int from, int to, int width = 4) const {
    for (int k = 0; k < width; ++k)
      arcRGBA(r, static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(radius - k),
              static_cast<int16_t>(from), static_cast<int16_t>(to), kW, kW, kW, 255);
  }
  void Triangle(int x1, int y1, int x2, int y2, int x3, int y3) const {
    filledTrigonRGBA(r, static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                     static_cast<int16_t>(y2), static_cast<int16_t>(x3), static_cast<int16_t>(y3), kW, kW, kW, 255);
  }
};

void DrawGlyph(const Pen& p, Glyph g) {
  switch (g) {
    case Glyph::kGear:
      // Eight spokes, one every 45 degrees, run from radius 12 to radius 22, and the thick ring is
      // drawn over their inner ends. For example, k = 2 gives a spoke from (32,44) to (32,54).
      for (int k = 0; k < 8; ++k) {
        const double a = k * M_PI / 4;
        p.Line(32 + static_cast<int>(12 * std::cos(a)), 32 + static_cast<int>(12 * std::sin(a)),
               32 + static_cast<int>(22 * std::cos(a)), 32 + static_cast<int>(22 * std::sin(a)), 8);
      }
      p.Ring(32, 32, 16, 8);
      break;
    case Glyph::kWarning:
      p.Line(32, 10, 54, 52, 5);
      p.Line(54, 52, 10, 52, 5);
      p.Line(10, 52, 32, 10, 5);
      p.Line(32, 24, 32, 40, 6);
      p.Dot(32, 46, 3);
      break;
    case Glyph::kUp:
      p.Triangle(32, 12, 54, 46, 10, 46);
      break;
    case Glyph::kDown:
      p.Triangle(10, 18, 54, 18, 32, 52);
      break;
    case Glyph::kSearch:
      p.Ring(27, 27, 15, 5);
      p.Line(38, 38, 54, 54, 8);
      break;
    case Glyph::kBack:
      p.Line(14, 32, 52, 32, 7);
      p.Line(14, 32, 30, 16, 7);
      p.Line(14, 32, 30, 48, 7);
      break;
    case Glyph::kCancel:
      p.Line(16, 16, 48, 48, 8);
      p.Line(48, 16, 16, 48, 8);
      break;
    case Glyph::kLock:
      p.Arc(32, 26, 13, 180, 360, 5);
      p.Line(19, 26, 19, 32, 5);
      p.Line(45, 26, 45, 32, 5);
      p.Box(14, 30, 50, 54);
      break;
    case Glyph::kChecked:
      p.Frame(12, 12, 52, 52);
      p.Line(20, 32, 29, 42, 6);
      p.Line(29, 42, 46, 20, 6);
      break;
    case Glyph::kUnchecked:
      p.Frame(12, 12, 52, 52);
      break;
    case Glyph::kEnter:
      p.Line(50, 14, 50, 38, 6);
      p.Line(50, 38, 16, 38, 6);
      p.Triangle(10, 38, 24, 26, 24, 50);
      break;
    case Glyph::kMail:
    case Glyph::kMailUnread:
      p.Frame(10, 18, 54, 48);
      p.Line(10, 18, 32, 36, 4);
      p.Line(54, 18, 32, 36, 4);
      // The unread mark is a red disc on the envelope's top-right corner, drawn over the frame.
      if (g == Glyph::kMailUnread) filledCircleRGBA(p.r, 52, 16, 9, 230, 40, 40, 255);
      break;
    case Glyph::kPin:
      p.Dot(32, 24, 14);
      p.Triangle(19, 30, 45, 30, 32, 56);
      filledCircleRGBA(p.r, 32, 24, 5, 0, 0, 0, 0);
      break;
    case Glyph::kClipboard:
      p.Frame(16, 12, 48, 54);
      p.Box(26, 8, 38, 16);
      for (int y : {26, 35, 44}) p.Line(22, y, 42, y, 3);
      break;
    case Glyph::kPerson:
      p.Dot(32, 20, 10);
      // The shoulders are a half disc of radius 22 centred at (32,56), over the same 180 to 360
      // degree span as the lock's shackle. It reaches up to y 34, just below the head, which ends
      // at y 30.
      filledPieRGBA(p.r, 32, 56, 22, 180, 360, 255, 255, 255, 255);
      break;
    case Glyph::kBell:
      filledPieRGBA(p.r, 32, 30, 17, 180, 360, 255, 255, 255, 255);
      p.Box(15, 30, 49, 42);
      p.Box(9, 42, 55, 46);
      p.Dot(32, 51, 5);
      break;
    case Glyph::kNetwork:
      p.Box(26, 8, 38, 20);
      p.Box(8, 44, 20, 56);
      p.Box(26, 44, 38, 56);
      p.Box(44, 44, 56, 56);
      p.Line(32, 20, 32, 44, 4);
      p.Line(14, 32, 50, 32, 4);
      p.Line(14, 32, 14, 44, 4);
      p.Line(50, 32, 50, 44, 4);
      break;
    case Glyph::kKeyboard:
      p.Frame(6, 18, 58, 48, 3);
      for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 5; ++col) p.Box(11 + col * 9, 23 + row * 8, 16 + col * 9, 27 + row * 8);
      p.Box(18, 40, 46, 43);
      break;
    case Glyph::kSpeaker:
    case Glyph::kSpeakerOn:
    case Glyph::kSpeakerOff:
      p.Box(10, 24, 20, 40);
      p.Triangle(20, 24, 34, 12, 34, 52);
      p.Box(20, 24, 34, 40);
      if (g == Glyph::kSpeakerOff) {
        p.Line(40, 22, 56, 42, 5);
        p.Line(56, 22, 40, 42, 5);
      } else {
        // The span from 300 to 60 degrees wraps through 0, giving a 120 degree sound wave on the
        // right. kSpeakerOn adds a second, wider wave, and kSpeaker keeps only the inner one.
        p.Arc(34, 32, 12, 300, 60, 4);
        if (g == Glyph::kSpeakerOn) p.Arc(34, 32, 22, 300, 60, 4);
      }
      break;
    case Glyph::kClock:
      p.Ring(32, 32, 24, 4);
      p.Line(32, 32, 32, 16, 4);
      p.Line(32, 32, 44, 38, 4);
      break;
    case Glyph::kStation:  // a call point: a plate with its button
      p.Frame(16, 8, 48, 56);
      p.Dot(32, 28, 9);
      p.Line(24, 46, 40, 46, 3);
      break;
    case Glyph::kMonitor:
      p.Frame(8, 10, 56, 44);
      p.Line(32, 44, 32, 52, 5);
      p.Line(20, 54, 44, 54, 5);
      break;
    case Glyph::kPhone:                      // a desk telephone: the handset on its base, with a dial
      // Fourteen thick chords, starting at 200, 210 and on up to 330 degrees, stand in for a solid
      // arc of radius 21 around (32,30). Arc only stacks one-pixel rings, so it cannot draw this
      // thickness solid.
      for (int a = 200; a < 340; a += 10) {  // the handset's grip, solid
        const double from = a * M_PI / 180, to = (a + 10) * M_PI / 180;
        p.Line(32 + static_cast<int>(21 * std::cos(from)), 30 + static_cast<int>(21 * std::sin(from)),
               32 + static_cast<int>(21 * std::cos(to)), 30 + static_cast<int>(21 * std::sin(to)), 7);
      }
      p.Box(4, 18, 18, 28);
      p.Box(46, 18, 60, 28);
      p.Box(16, 34, 48, 56);
      p.Triangle(16, 34, 16, 56, 8, 56);
      p.Triangle(48, 34, 48, 56, 56, 56);
      // An opaque black disc, then a white dot of radius 3 on it, leaves a black ring between
      // radii 3 and 7 as the dial.
      filledCircleRGBA(p.r, 32, 45, 7, 0, 0, 0, 255);
      p.Dot(32, 45, 3);
      break;
    case Glyph::kHouse:
      p.Triangle(32, 8, 58, 30, 6, 30);
      p.Box(14, 30, 50, 56);
      break;
    case Glyph::kBed:
      p.Line(8, 20, 8, 52, 5);
      p.Line(8, 42, 56, 42, 6);
      p.Line(56, 34, 56, 52, 5);
      p.Dot(18, 34, 5);
      p.Box(26, 32, 54, 39);
      break;
    case Glyph::kDoor:
      p.Frame(18, 8, 46, 56);
      p.Dot(40, 34, 3);
      break;
    case Glyph::kBattery:
      p.Frame(8, 20, 50, 44);
      p.Box(50, 27, 56, 37);
      p.Box(13, 25, 28, 39);
      break;
    case Glyph::kWrench:
      p.Line(18, 46, 40, 24, 8);
      p.Arc(44, 20, 10, 45, 315, 5);
      break;
    case Glyph::kPendant:
      p.Arc(32, 22, 14, 180, 360, 3);
      p.Dot(32, 40, 14);
      filledCircleRGBA(p.r, 32, 40, 6, 230, 40, 40, 255);
      break;
  }
}

// The four colour tests pick disjoint glyphs, so their order does not matter; any other glyph
// keeps dark blue. The tile is drawn before the glyph, so the white glyph lies on top of it.
bool Icon(const std::string& path, int n) {
  Canvas c(64, 64);
  // Tile colours by kind: moving about, choosing, warning, things.
  const Glyph g = GlyphOf(n);
  uint8_t r = 36, gr = 92, b = 144;  // dark blue
  if (g == Glyph::kWarning || g == Glyph::kCancel || g == Glyph::kSpeakerOff) r = 190, gr = 50, b = 40;
  if (g == Glyph::kChecked || g == Glyph::kEnter || g == Glyph::kSpeakerOn) r = 40, gr = 140, b = 70;
  if (g == Glyph::kLock || g == Glyph::kGear) r = 90, gr = 90, b = 100;
  roundedBoxRGBA(c.renderer, 0, 0, 63, 63, 10, r, gr, b, 255);
  DrawGlyph(Pen{c.renderer}, g);
  return c.Save(path);
}

// Writes the low 16 bits of v, low byte first, as little-endian WAV data requires.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Writes the low half first, keeping the whole 32-bit value little-endian.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// 44,100 Hz, 16-bit little-endian, two channels; a tone with soft edges.
bool Wave(const std::string& path, int ms, double f1, double f2) {
  // Computed in 64-bit before dividing. For example, track 0 at 803 ms gives 35412300 / 1000 =
  // 35412 frames, which is 141648 data bytes.
  const uint32_t frames = static_cast<uint32_t>(44100LL * ms / 1000);
  std::vector<uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts every byte after its own 8: "WAVE" (4), the fmt chunk (24) and the data
  // chunk header (8) make 36, plus the data. Track 0 gives 141684.
  Put32(out, 36 + frames * 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // PCM format chunk: 16 bytes long, format 1, 2 channels, 44100 frames a second. A frame is two
  // 2-byte samples, which gives a block of 4 and a byte rate of 176400.
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, 2);
  Put32(out, 44100);
  Put32(out, 44100 * 4);
  Put16(out, 4);
  Put16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  Put32(out, frames * 4);
  // 441 frames is 10 ms, the fade-in and fade-out that keep clicks off the tone's ends.
  const double ramp = 441.0;
  for (uint32_t k = 0; k < frames; ++k) {
    const double t = k / 44100.0;
    // The first half of the frames sounds at f1 and the second half at f2. Calls with f1 == f2
    // give one steady pitch.
    const double f = (k * 2 < frames) ? f1 : f2;
    // The factor rises from 0 to 1 over the first 441 frames and falls back over the last 441. For
    // example, a 40 ms key sound has 1764 frames, so only the middle 882 frames play at full
    // level.
    const double edge = std::min({1.0, k / ramp, (frames - k) / ramp});
    // A peak of 9000 stays well under the 16-bit limit of 32767.
    const int16_t v = static_cast<int16_t>(9000 * edge * std::sin(2 * M_PI * f * t));
    // The same sample goes to both channels.
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v));
  }
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = fwrite(out.data(), 1, out.size(), file) == out.size();
  // Buffered data may only fail to write when the file is closed, so success needs both the write
  // and fclose to succeed.
  return fclose(file) == 0 && ok;
}

}  // namespace

// Exit status is 2 on a wrong argument count, 1 when any file cannot be written, and 0 otherwise.
// Each && and each loop's ok test stops at the first failed write, so files after it are not
// attempted.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  bool ok = Background(dir + "background_1920_1080.png") && Logo(dir + "logo_1920_1080.png", 40, 140, 220) &&
            Logo(dir + "Calder.png", 200, 120, 40) && Disconnected(dir + "Disconnected.png", true) &&
            Disconnected(dir + "Disconnected_noclick.png", false);
  for (int n = 1; n <= 50 && ok; ++n) ok = Icon(dir + "icon" + std::to_string(n) + ".png", n);
  for (int t = 0; t < 10 && ok; ++t)
    ok = Wave(dir + "track" + std::to_string(t) + ".wav", kToneDurations[t], 440 + 110 * t, 660 + 55 * t);
  ok = ok && Wave(dir + "press.wav", 40, 1200, 1200) && Wave(dir + "release.wav", 40, 700, 700) &&
       Wave(dir + "beep.wav", 150, 880, 880) && Wave(dir + "start.wav", 400, 523, 784);
  if (!ok) {
    fprintf(stderr, "panel_artwork: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
