#include "panel/geometry.h"

#include <algorithm>
#include <cmath>

namespace panel {

PanelSizes ComputeSizes(int width, int height) {
  PanelSizes s;
  s.button_font = static_cast<int>(width * 0.0325);
  s.small_font = std::min(20, static_cast<int>(s.button_font * 0.5));
  s.icon = static_cast<int>(width * 0.0325);
  s.border = (width <= 1000 || height <= 800) ? 3 : 5;
  return s;
}

SegmentBounds SegmentBar(int left, int right) {
  // Halves round to even, so every remainder d from 0 to 4 occurs.
  const int q = static_cast<int>(std::nearbyint((right - left) / 4.0));
  const int d = right - (left + 4 * q) + 2;
  static constexpr int kA[5] = {-1, 0, 0, 1, 1};
  static constexpr int kC[5] = {-1, -1, 0, 0, 0};
  const int a = (d >= 0 && d <= 4) ? kA[d] : 0;
  const int c = (d >= 0 && d <= 4) ? kC[d] : 0;
  return {left + q + a, left + 2 * q, left + 3 * q + c};
}

PixelRect FitPicture(int x1, int y1, int x2, int y2, int pw, int ph) {
  const int w = x2 - x1;
  const int h = y2 - y1;
  if (pw <= 0 || ph <= 0) return {x1, y1, 0, 0};
  const double r = static_cast<double>(pw) / ph;
  if (w < static_cast<int>(h * r)) {
    const int fh = static_cast<int>(w / r);
    return {x1, y1 + (h - fh) / 2, w, fh};
  }
  const int fw = static_cast<int>(h * r);
  return {x1 + (w - fw) / 2, y1, fw, h};
}

PixelRect DisconnectedPicture(int width, int height, int pw, int ph) {
  const double r = ph > 0 ? static_cast<double>(pw) / ph : 1.0;
  const int w = static_cast<int>(height * r * 0.5);
  const int h = static_cast<int>(width * r / 5);
  return {width / 2 - w / 2, 0, w, h};
}

namespace {

// Drops the last UTF-8 character of s.
void DropLastCharacter(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

}  // namespace

std::string FitLabel(const std::string& text, int max_width, const std::function<int(const std::string&)>& width) {
  if (text.empty()) return text;
  if (width(text) <= max_width) return text;
  // The first round replaces the last four characters by "...", every later
  // one loses one more character before the "...".
  std::string head = text;
  for (int k = 0; k < 4; ++k) DropLastCharacter(head);
  for (;;) {
    std::string label = head + "...";
    if (width(label) <= max_width) return label;
    if (head.empty()) return "";
    DropLastCharacter(head);
  }
}

}  // namespace panel
