// Build-time tool: writes the display client's artwork and sounds into a
// directory (the pictures of the background, logo and disconnected screen,
// 50 distinct icons, the tone tracks at their real lengths, the three key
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
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 0);
    SDL_RenderClear(renderer);
  }
  ~Canvas() {
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
  }
  bool Save(const std::string& path) {
    SDL_RenderPresent(renderer);
    return IMG_SavePNG(surface, path.c_str()) == 0;
  }
};

bool Background(const std::string& path) {
  Canvas c(1920, 1080);
  for (int y = 0; y < 1080; ++y) {
    const uint8_t v = static_cast<uint8_t>(18 + y * 40 / 1080);
    hlineRGBA(c.renderer, 0, 1919, static_cast<int16_t>(y), v, static_cast<uint8_t>(v + 14), static_cast<uint8_t>(v + 34),
              255);
  }
  return c.Save(path);
}

bool Logo(const std::string& path, uint8_t r, uint8_t g, uint8_t b) {
  Canvas c(1920, 1080);  // transparent but for a mark in the top-left corner
  filledCircleRGBA(c.renderer, 110, 90, 50, r, g, b, 255);
  filledCircleRGBA(c.renderer, 110, 90, 30, 255, 255, 255, 255);
  boxRGBA(c.renderer, 180, 70, 420, 110, r, g, b, 255);
  return c.Save(path);
}

bool Disconnected(const std::string& path, bool click) {
  Canvas c(800, 600);
  roundedBoxRGBA(c.renderer, 0, 0, 799, 599, 40, 60, 60, 70, 255);
  // Two plug halves pulled apart.
  boxRGBA(c.renderer, 120, 260, 340, 340, 220, 220, 220, 255);
  boxRGBA(c.renderer, 340, 275, 370, 290, 220, 220, 220, 255);
  boxRGBA(c.renderer, 340, 310, 370, 325, 220, 220, 220, 255);
  boxRGBA(c.renderer, 460, 260, 680, 340, 220, 220, 220, 255);
  thickLineRGBA(c.renderer, 380, 200, 450, 400, 14, 220, 40, 40, 255);
  if (click) roundedBoxRGBA(c.renderer, 300, 460, 500, 540, 20, 40, 140, 220, 255);
  return c.Save(path);
}

// Icon n: a colour of its own and its number as a pattern of six dots.
bool Icon(const std::string& path, int n) {
  Canvas c(64, 64);
  const double hue = std::fmod(n * 137.508, 360.0);
  auto channel = [&](double shift) {
    double k = std::fmod(hue / 60.0 + shift, 6.0);
    double v = 1.0 - std::max(0.0, std::min({k, 4.0 - k, 1.0}));
    return static_cast<uint8_t>(40 + 200 * v);
  };
  const uint8_t r = channel(5), g = channel(3), b = channel(1);
  switch (n % 3) {
    case 0: filledCircleRGBA(c.renderer, 32, 32, 30, r, g, b, 255); break;
    case 1: roundedBoxRGBA(c.renderer, 2, 2, 61, 61, 10, r, g, b, 255); break;
    default: filledTrigonRGBA(c.renderer, 32, 2, 62, 61, 2, 61, r, g, b, 255); break;
  }
  for (int bit = 0; bit < 6; ++bit) {
    const int x = 14 + (bit % 3) * 18, y = 26 + (bit / 3) * 16;
    if (n & (1 << bit)) {
      filledCircleRGBA(c.renderer, static_cast<int16_t>(x), static_cast<int16_t>(y), 5, 255, 255, 255, 255);
    } else {
      circleRGBA(c.renderer, static_cast<int16_t>(x), static_cast<int16_t>(y), 5, 20, 20, 20, 255);
    }
  }
  return c.Save(path);
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// 44,100 Hz, 16-bit little-endian, two channels; a tone with soft edges.
bool Wave(const std::string& path, int ms, double f1, double f2) {
  const uint32_t frames = static_cast<uint32_t>(44100LL * ms / 1000);
  std::vector<uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  Put32(out, 36 + frames * 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, 2);
  Put32(out, 44100);
  Put32(out, 44100 * 4);
  Put16(out, 4);
  Put16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  Put32(out, frames * 4);
  const double ramp = 441.0;
  for (uint32_t k = 0; k < frames; ++k) {
    const double t = k / 44100.0;
    const double f = (k * 2 < frames) ? f1 : f2;
    const double edge = std::min({1.0, k / ramp, (frames - k) / ramp});
    const int16_t v = static_cast<int16_t>(9000 * edge * std::sin(2 * M_PI * f * t));
    Put16(out, static_cast<uint16_t>(v));
    Put16(out, static_cast<uint16_t>(v));
  }
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = fwrite(out.data(), 1, out.size(), file) == out.size();
  return fclose(file) == 0 && ok;
}

}  // namespace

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
  for (int t = 0; t < 10 && ok; ++t) ok = Wave(dir + "track" + std::to_string(t) + ".wav", kToneDurations[t], 440 + 110 * t, 660 + 55 * t);
  ok = ok && Wave(dir + "press.wav", 40, 1200, 1200) && Wave(dir + "release.wav", 40, 700, 700) &&
       Wave(dir + "beep.wav", 150, 880, 880) && Wave(dir + "start.wav", 400, 523, 784);
  if (!ok) {
    fprintf(stderr, "panel_artwork: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
