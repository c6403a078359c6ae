// The display client's two hot paths.
//
// panel_parse: screen lines applied to the region table per second, against
// glibc's sscanf reading the same lines with the lines' own printf formats
// (a keyword dispatch, then one sscanf per line).
// panel_frame: the median CPU time of the drawing thread to draw a full screen (50 four-part buttons,
// 70 icon widgets, a map picture) at 1920 x 1080 with the software renderer
// off screen, against one 60 Hz frame (16.7 ms); the same with a new texture
// for every label is printed beside it.
//
// Prints: BENCH panel_parse ours=<lines/s> peer=<lines/s> ratio=<x> target=1
//         BENCH panel_frame ours=<ms> peer=16.7 ratio=<ours/16.7> target=1
//         BENCH panel_frame_literal ours=<ms> peer=16.7 ratio=<x> target=1
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <SDL2/SDL_ttf.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "panel/painter.h"
#include "panel/picture_fetcher.h"
#include "panel/panel_app.h"
#include "panel/regions.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> FullScreen() {
  std::vector<std::string> lines = {"C 1"};
  for (int k = 0; k < 50; ++k) {
    const int x = 10 + (k % 5) * 380, y = 10 + (k / 5) * 52;
    char line[300];
    snprintf(line, sizeof line,
             "B4 1 %d %d %d %d %d \"Room %d\" \"Bathroom call\" \"12:%02d\" \"Nurse %d\" 16711680 10066329 0 16777215",
             k, x, y, x + 370, y + 48, k + 100, k, k % 7);
    lines.push_back(line);
  }
  for (int k = 0; k < 70; ++k) {
    const int x = 10 + (k % 14) * 136, y = 540 + (k / 14) * 100;
    char line[300];
    snprintf(line, sizeof line,
             "WI %d %d %d %d %d \"Room %d\" \"Help\" 13421772 0 16711680 65280 255 16776960 10066329 %d", 50 + k, x, y,
             x + 130, y + 94, k, k % 3);
    lines.push_back(line);
  }
  lines.push_back("IC 200 1500 10 1910 530 \"http://|/blob/1.png\" 0");
  lines.push_back("F");
  return lines;
}

// The same lines read by sscanf with the writers' own formats.
int SscanfLine(const char* l) {
  int a, id, x1, y1, x2, y2, n1, n2, n3, n4, s1, s2, s3, s4, fc, ff;
  char t1[256], t2[256], t3[256], t4[256];
  if (strncmp(l, "B4 ", 3) == 0)
    return sscanf(l, "B4 %d %d %d %d %d %d \"%255[^\"]\" \"%255[^\"]\" \"%255[^\"]\" \"%255[^\"]\" %d %d %d %d", &a,
                  &id, &x1, &y1, &x2, &y2, t1, t2, t3, t4, &n1, &n2, &n3, &n4);
  if (strncmp(l, "WI ", 3) == 0)
    return sscanf(l, "WI %d %d %d %d %d \"%255[^\"]\" \"%255[^\"]\" %d %d %d %d %d %d %d %d", &id, &x1, &y1, &x2, &y2,
                  t1, t2, &n1, &n2, &s1, &s2, &s3, &s4, &fc, &ff);
  if (strncmp(l, "IC ", 3) == 0)
    return sscanf(l, "IC %d %d %d %d %d \"%255[^\"]\" %d", &id, &x1, &y1, &x2, &y2, t1, &n1);
  if (strncmp(l, "C ", 2) == 0) return sscanf(l, "C %d", &a);
  return l[0] == 'F' ? 1 : 0;
}

void Parse() {
  const std::vector<std::string> screen = FullScreen();
  const int rounds = 400;
  const double lines = static_cast<double>(screen.size()) * rounds;
  panel::RegionTable regions;
  std::vector<char> buffer(1100);
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& l : screen) {
      memcpy(buffer.data(), l.c_str(), l.size() + 1);  // the link hands over its line buffer the same way
      panel::ApplyLine(regions, buffer.data(), "127.0.0.1");
    }
  }
  const double ours = lines / std::chrono::duration<double>(Clock::now() - start).count();
  volatile int sink = 0;
  start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& l : screen) {
      memcpy(buffer.data(), l.c_str(), l.size() + 1);
      sink = sink + SscanfLine(buffer.data());
    }
  }
  const double peer = lines / std::chrono::duration<double>(Clock::now() - start).count();
  printf("BENCH panel_parse ours=%.0f peer=%.0f ratio=%.2f target=1\n", ours, peer, ours / peer);
}

std::string MapPng() {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 800, 500, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_FillRect(s, nullptr, 0xFF336699u);
  std::vector<char> buffer(8 * 1024 * 1024);
  SDL_RWops* rw = SDL_RWFromMem(buffer.data(), static_cast<int>(buffer.size()));
  IMG_SavePNG_RW(s, rw, 0);
  const auto size = SDL_RWtell(rw);
  SDL_RWclose(rw);
  SDL_FreeSurface(s);
  return std::string(buffer.data(), static_cast<size_t>(size));
}

// The drawing thread's own CPU time: a frame's cost without the noise of
// other work on a shared machine.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double FrameMedian(bool label_cache) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 1920, 1080, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
  std::string dir = panel::DataDirectory() + "../bin/";
  std::vector<double> ms;
  {
    panel::Painter painter(renderer, dir, "logo_1920_1080.png", false);
    painter.Setup(1920, 1080);
    painter.LoadIcons();
    painter.set_label_cache(label_cache);
    panel::PanelShared shared;
    shared.width = 1920;
    shared.height = 1080;
    shared.state = panel::ConnState::kConnected;
    for (const std::string& l : FullScreen()) panel::ApplyLineText(shared.regions, l, "127.0.0.1");
    shared.pictures.Store("http://127.0.0.1/blob/1.png", MapPng());
    class NoEffects : public panel::PanelEffects {
     public:
      void PlaySound(int) override {}
      void ScreenChanged() override {}
    } effects;
    panel::PictureFetcher fetcher(shared, effects, 1, 100);
    // The map is decoded off the drawing thread: every timed frame has it.
    painter.Draw(shared, false, &fetcher);
    painter.pictures().WaitIdle(std::chrono::seconds(10));
    for (int frame = 0; frame < 41; ++frame) {
      const double start = ThreadCpuMs();
      painter.Draw(shared, frame % 2 == 0, &fetcher);
      SDL_RenderPresent(renderer);
      ms.push_back(ThreadCpuMs() - start);
    }
  }
  SDL_DestroyRenderer(renderer);
  SDL_FreeSurface(surface);
  std::sort(ms.begin() + 1, ms.end());  // the first frame fills the caches
  return ms[1 + (ms.size() - 1) / 2];
}

}  // namespace

int main() {
  Parse();
  if (TTF_Init() != 0) return 1;
  IMG_Init(IMG_INIT_PNG);
  const double ours = FrameMedian(true);
  const double literal = FrameMedian(false);
  printf("BENCH panel_frame ours=%.2f peer=16.7 ratio=%.2f target=1\n", ours, ours / 16.7);
  printf("BENCH panel_frame_literal ours=%.2f peer=16.7 ratio=%.2f target=1\n", literal, literal / 16.7);
  IMG_Quit();
  TTF_Quit();
  return 0;
}
