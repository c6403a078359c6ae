#include "panel/geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace panel {

PanelSizes ComputeSizes(int width, int height) {
  PanelSizes s;
  s.button_font = static_cast<int>(width * 0.0325);
  s.small_font = std::min(20, static_cast<int>(s.button_font * 0.5));
  s.icon = static_cast<int>(width * 0.0325);
  s.border = (width <= 1000 || height <= 800) ? 3 : 5;
  return s;
}

namespace {

// Sizes and places are worked out wide: a region's corners can span the whole
// int range, and a picture's sides can be anything its header says.
int ToInt(double v) {
  if (!(v > static_cast<double>(INT_MIN))) return INT_MIN;  // also NaN
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

int ToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

SegmentBounds SegmentBar(int left, int right) {
  // Halves round to even, so every remainder d from 0 to 4 occurs.
  const int64_t q = static_cast<int64_t>(std::nearbyint((static_cast<int64_t>(right) - left) / 4.0));
  const int64_t d = right - (left + 4 * q) + 2;
  static constexpr int kA[5] = {-1, 0, 0, 1, 1};
  static constexpr int kC[5] = {-1, -1, 0, 0, 0};
  const int a = (d >= 0 && d <= 4) ? kA[d] : 0;
  const int c = (d >= 0 && d <= 4) ? kC[d] : 0;
  return {ToInt(left + q + a), ToInt(left + 2 * q), ToInt(left + 3 * q + c)};
}

PixelRect FitPicture(int x1, int y1, int x2, int y2, int pw, int ph) {
  const int64_t w = static_cast<int64_t>(x2) - x1;
  const int64_t h = static_cast<int64_t>(y2) - y1;
  if (pw <= 0 || ph <= 0) return {x1, y1, 0, 0};
  const double r = static_cast<double>(pw) / ph;
  if (static_cast<double>(w) < std::trunc(static_cast<double>(h) * r)) {
    const int64_t fh = static_cast<int64_t>(std::trunc(static_cast<double>(w) / r));
    return {x1, ToInt(y1 + (h - fh) / 2), ToInt(w), ToInt(fh)};
  }
  const int64_t fw = static_cast<int64_t>(std::trunc(static_cast<double>(h) * r));
  return {ToInt(x1 + (w - fw) / 2), y1, ToInt(fw), ToInt(h)};
}

DrawRect ClampToWindow(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int width, int height) {
  auto clamp = [](int32_t v, int size) { return std::clamp(v, -kDrawMargin, size + kDrawMargin); };
  return {clamp(x1, width), clamp(y1, height), clamp(x2, width), clamp(y2, height)};
}

PixelRect DisconnectedPicture(int width, int height, int pw, int ph) {
  const double r = ph > 0 ? static_cast<double>(pw) / ph : 1.0;
  const int w = ToInt(height * r * 0.5);
  const int h = ToInt(width * r / 5);
  return {ToInt(static_cast<int64_t>(width / 2) - w / 2), 0, w, h};
}

std::string FitLabel(const std::string& text, int max_width, const std::function<int(const std::string&)>& width) {
  if (text.empty()) return text;
  if (width(text) <= max_width) return text;
  // The label is the longest head of the text, at most four characters short
  // of it, that fits with "..." after it. Width grows with the head, so the
  // head's length is found by halving, not one character per measurement: a
  // long text in a narrow box costs a handful of measurements, not hundreds.
  std::vector<size_t> ends{0};  // byte length of the head of k characters, k = 0, 1, ...
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && i > 0) ends.push_back(i);
  }
  ends.push_back(text.size());
  const size_t characters = ends.size() - 1;
  auto fits = [&](size_t k) { return width(text.substr(0, ends[k]) + "...") <= max_width; };
  const size_t longest = characters > 4 ? characters - 4 : 0;
  if (!fits(0)) return "";
  // fits(good) holds; a head of `bad` characters or more is too wide.
  size_t good = 0;
  size_t bad = longest + 1;
  if (fits(longest)) {
    good = longest;
  } else {
    bad = longest;
  }
  while (bad - good > 1) {
    const size_t mid = good + (bad - good) / 2;
    if (fits(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return text.substr(0, ends[good]) + "...";
}

}  // namespace panel
