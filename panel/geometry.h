// The display client's screen geometry: sizes derived from the window, the
// four-segment bar of widgets, fitting pictures and shortening labels. Pure
// arithmetic, shared by the drawing and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace panel {

struct PanelSizes {
  int button_font = 26;
  int small_font = 13;
  int icon = 32;
  int border = 3;
};
PanelSizes ComputeSizes(int width, int height);

// Boundaries of the four segments of a bar from left to right: segment 1 is
// [left, b1), 2 [b1, b2), 3 [b2, b3), 4 [b3, right].
struct SegmentBounds {
  int b1, b2, b3;
};
SegmentBounds SegmentBar(int left, int right);

struct PixelRect {
  int x, y, w, h;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
// A picture of pw x ph fitted into the region (x1, y1)-(x2, y2), aspect kept.
PixelRect FitPicture(int x1, int y1, int x2, int y2, int pw, int ph);

// A region's rectangle as drawn: each corner kept within kDrawMargin pixels
// of a width x height window. What is drawn or allocated for a region is then
// bounded by the window whatever numbers its line carried, and arithmetic on
// the corners cannot overflow. Parts beyond the window are not seen anyway.
constexpr int kDrawMargin = 64;
struct DrawRect {
  int x1, y1, x2, y2;
  friend bool operator==(const DrawRect&, const DrawRect&) = default;
};
DrawRect ClampToWindow(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int width, int height);

// The disconnected picture's place for a window and a picture of pw x ph.
PixelRect DisconnectedPicture(int width, int height, int pw, int ph);

// The label as drawn in a box max_width wide: shortened to end in "..." while
// too wide; "" when even "..." does not fit. `width` measures a text.
std::string FitLabel(const std::string& text, int max_width, const std::function<int(const std::string&)>& width);

}  // namespace panel
