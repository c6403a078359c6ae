// Screen lines into the display client's region table, with a hit test
// after each and the drawing's arithmetic on every region at the end: any
// bytes, split into lines as the link splits them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "panel/geometry.h"
#include "panel/regions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  panel::RegionTable regions;
  int remembered = panel::kOrderEmpty;
  std::string line;
  auto apply = [&] {
    panel::ApplyLineText(regions, line, "127.0.0.1");
    line.clear();
    const int x = size > 0 ? data[0] * 4 : 0;
    const int y = size > 1 ? data[1] * 2 : 0;
    panel::HitTest(regions, x, y, &remembered);
    int active = regions.ActiveCount();
    if (active < 0 || active > panel::kRegionCount) __builtin_trap();
  };
  for (size_t k = 0; k < size; ++k) {
    if (data[k] == '\n') {
      apply();
    } else if (line.size() < static_cast<size_t>(panel::kMaxLine)) {
      line.push_back(static_cast<char>(data[k]));
    }
  }
  apply();
  // What the drawing computes from a region's corners, in an 800 x 480 window.
  for (int id : regions.Order()) {
    const panel::Region& r = regions.at(id);
    const panel::DrawRect at = panel::ClampToWindow(r.x1, r.y1, r.x2, r.y2, 800, 480);
    const int w = at.x2 - at.x1, h = at.y2 - at.y1;
    panel::SegmentBar(at.x1 + 3, at.x2 - 3);
    panel::FitPicture(at.x1, at.y1, at.x2, at.y2, 1 + w % 4096, 1 + h % 4096);
  }
  return 0;
}
