// The display client's outside inputs that are not screen lines. The first
// byte chooses:
//   1: the geometry a screen line and a picture server feed (window size,
//      a region's corners, a picture's size, a label and its box);
//   2: the command line, one argument per line;
//   3: a downloaded picture's bytes, read and decoded as the panel's
//      decoding thread does;
//   otherwise: the whole input is a web server's answer to a picture request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/split_lines.h"
#include "panel/geometry.h"
#include "panel/options.h"
#include "panel/picture_decoder.h"
#include "panel/pictures.h"
#include "platform/debug_out.h"

namespace {

int TakeInt(const uint8_t*& data, size_t& size) {
  int32_t v = 0;
  const size_t n = size < sizeof v ? size : sizeof v;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

void Geometry(const uint8_t* data, size_t size) {
  // The window is this machine's display: from a small panel to a large
  // monitor. Everything after it comes from outside.
  const int width = 320 + static_cast<int>(static_cast<uint32_t>(TakeInt(data, size)) % 7361);
  const int height = 240 + static_cast<int>(static_cast<uint32_t>(TakeInt(data, size)) % 4081);
  const panel::PanelSizes s = panel::ComputeSizes(width, height);
  if (s.button_font <= 0 || s.small_font <= 0 || s.icon <= 0 || s.border < 0) __builtin_trap();
  const int x1 = TakeInt(data, size), y1 = TakeInt(data, size), x2 = TakeInt(data, size), y2 = TakeInt(data, size);
  const panel::SegmentBounds b = panel::SegmentBar(x1, x2);
  // Ordered inside the bar once it is a few pixels wide (a bar of one or two
  // pixels has no room for three segments).
  if (int64_t{x2} - x1 >= 4 && !(x1 <= b.b1 && b.b1 <= b.b2 && b.b2 <= b.b3 && b.b3 <= x2)) __builtin_trap();
  const int pw = TakeInt(data, size), ph = TakeInt(data, size);
  const panel::PixelRect r = panel::FitPicture(x1, y1, x2, y2, pw, ph);
  // A picture fitted into a region stays inside it.
  if (x1 <= x2 && y1 <= y2 &&
      (r.w < 0 || r.h < 0 || r.x < x1 || r.y < y1 || int64_t{r.x} + r.w > x2 || int64_t{r.y} + r.h > y2))
    __builtin_trap();
  panel::DisconnectedPicture(width, height, pw, ph);
  const int box = TakeInt(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Every byte is as wide as its value's low bits say, so widths vary.
  auto measure = [](const std::string& t) {
    int w = 0;
    for (unsigned char c : t) w += c % 8 + 1;
    return w;
  };
  const std::string fitted = panel::FitLabel(text, box, measure);
  if (fitted != text && !fitted.empty() &&
      (measure(fitted) > box || fitted.size() < 3 || fitted.compare(fitted.size() - 3, 3, "...") != 0))
    __builtin_trap();
}

void Options(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = SplitLines(data, size);
  std::vector<const char*> argv = {"wardpanel"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  panel::PanelOptions options;
  std::string error;
  const panel::OptionsResult result =
      panel::ParseOptions(static_cast<int>(argv.size() - 1), argv.data(), &options, &error);
  if ((result == panel::OptionsResult::kBad) == error.empty()) __builtin_trap();
  if (result == panel::OptionsResult::kRun && (options.id < 0 || options.id > 255)) __builtin_trap();
}

void Picture(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  SDL_Surface* s = panel::DecodePicture(bytes);
  if (s == nullptr) return;
  // Only pictures within the bound become pixels.
  if (s->w <= 0 || s->h <= 0 || static_cast<uint32_t>(s->w) > panel::kMaxPictureSide ||
      static_cast<uint32_t>(s->h) > panel::kMaxPictureSide)
    __builtin_trap();
  SDL_FreeSurface(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 1) {
    Geometry(data + 1, size - 1);
    return 0;
  }
  if (size > 0 && data[0] == 2) {
    Options(data + 1, size - 1);
    return 0;
  }
  if (size > 0 && data[0] == 3) {
    Picture(data + 1, size - 1);
    return 0;
  }
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::string body;
  if (panel::ReadPictureAnswer(answer, &body)) {
    // The body is always a tail piece of what arrived.
    if (body.size() > answer.size() || answer.find("\r\n\r\n") == std::string::npos) __builtin_trap();
  }
  return 0;
}
