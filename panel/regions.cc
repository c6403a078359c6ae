#include "panel/regions.h"

#include <cstring>

#include "panel/panel_scan.h"

namespace panel {

RegionTable::RegionTable() { memset(order_, kOrderEmpty, sizeof order_); }

void RegionTable::Clear(int id) {
  if (id < 0 || id >= kRegionCount || regions_[id].state == kFree) return;
  regions_[id] = Region{};
  int w = 0;
  for (int r = 0; r < kRegionCount; ++r) {
    if (order_[r] == kOrderEmpty) break;
    if (order_[r] != id) order_[w++] = order_[r];
  }
  while (w < kRegionCount && order_[w] != kOrderEmpty) order_[w++] = kOrderEmpty;
}

void RegionTable::ClearAll() {
  for (Region& r : regions_) r = Region{};
  memset(order_, kOrderEmpty, sizeof order_);
}

void RegionTable::Advance(int id) {
  if (regions_[id].state != kFree) return;
  int n = ActiveCount();
  if (n < kRegionCount) order_[n] = static_cast<uint8_t>(id);
}

std::vector<int> RegionTable::Order() const {
  std::vector<int> ids;
  for (uint8_t id : order_) {
    if (id == kOrderEmpty) break;
    ids.push_back(id);
  }
  return ids;
}

int RegionTable::ActiveCount() const {
  int n = 0;
  while (n < kRegionCount && order_[n] != kOrderEmpty) ++n;
  return n;
}

void RegionTable::SetLocalSetupArea(int x1, int y1, int x2, int y2) {
  ClearAll();
  Region& r = regions_[0];
  r.type = kTypeButton;
  r.state = kDrawn;
  r.local = 1;
  r.x1 = x1;
  r.y1 = y1;
  r.x2 = x2;
  r.y2 = y2;
  order_[0] = 0;
}

std::string SubstituteServer(const std::string& url, const std::string& server) {
  std::string out = url;
  size_t bar = out.find('|');
  if (bar != std::string::npos) out.replace(bar, 1, server);
  return out;
}

namespace {

// The rows that define a region, by keyword, and the letters scanned after
// the line's first number.
struct Definition {
  const char* keyword;
  int32_t type;
  const char* format;
  bool needs_area;  // ignored unless the rectangle has width and height
};

constexpr Definition kDefinitions[] = {
    {"B", kTypeButton, "NNNNNSNNN", true},
    {"B2", kTypeButton2, "NNNNNSSNNNN", true},
    {"B2SM", kTypeButton2Small, "NNNNNSSNNNN", true},
    {"B4", kTypeButton4, "NNNNNSSSSNNNN", true},
    {"WI", kTypeIconWidget, "NNNNSSNNNNNNNN", true},
    {"WL", kTypeMapWidget, "NNNNNNNNNNN", false},
    {"I", kTypePicture, "NNNNSN", false},
    {"IC", kTypeCachedPicture, "NNNNSN", false},
};

LineAction Apply(RegionTable& regions, const Definition& d, int32_t first, char* rest, const std::string& server) {
  LineAction none;
  int32_t id = first, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int32_t n[8] = {};
  char* s[4] = {nullptr, nullptr, nullptr, nullptr};
  int rc = -1;
  switch (d.type) {
    case kTypeButton:
      rc = PanelScanLine(rest, d.format, &id, &x1, &y1, &x2, &y2, &s[0], &n[0], &n[1], &n[2]);
      break;
    case kTypeButton2:
    case kTypeButton2Small:
      rc = PanelScanLine(rest, d.format, &id, &x1, &y1, &x2, &y2, &s[0], &s[1], &n[0], &n[1], &n[2], &n[3]);
      break;
    case kTypeButton4:
      rc = PanelScanLine(rest, d.format, &id, &x1, &y1, &x2, &y2, &s[0], &s[1], &s[2], &s[3], &n[0], &n[1], &n[2],
                         &n[3]);
      break;
    case kTypeIconWidget:
      rc = PanelScanLine(rest, d.format, &x1, &y1, &x2, &y2, &s[0], &s[1], &n[0], &n[1], &n[2], &n[3], &n[4], &n[5],
                         &n[6], &n[7]);
      break;
    case kTypeMapWidget:
      rc = PanelScanLine(rest, d.format, &x1, &y1, &x2, &y2, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6]);
      break;
    default:  // I, IC
      rc = PanelScanLine(rest, d.format, &x1, &y1, &x2, &y2, &s[0], &n[0]);
      break;
  }
  if (rc != 0) return none;
  if (id < 0 || id >= kRegionCount) return none;
  if (d.needs_area && (x2 - x1 <= 0 || y2 - y1 <= 0)) return none;

  Region& r = regions.at(id);
  r.x1 = x1;
  r.y1 = y1;
  r.x2 = x2;
  r.y2 = y2;
  switch (d.type) {
    case kTypeButton:
      r.text[0] = s[0];
      r.icon = n[0];
      r.face = n[1];
      r.text1_colour = n[2];
      break;
    case kTypeButton2:
    case kTypeButton2Small:
    case kTypeButton4: {
      const int texts = d.type == kTypeButton4 ? 4 : 2;
      for (int t = 0; t < texts; ++t) r.text[t] = s[t];
      r.second = n[0];
      r.face = n[1];
      r.text1_colour = n[2];
      r.text2_colour = n[3];
      break;
    }
    case kTypeIconWidget:
      r.text[0] = s[0];
      r.text[1] = s[1];
      r.face = n[0];
      r.text1_colour = n[1];
      for (int k = 0; k < 4; ++k) r.segment[k] = n[2 + k];
      r.second = n[6];
      r.flash_flags = n[7];
      break;
    case kTypeMapWidget:
      r.face = n[0];
      for (int k = 0; k < 4; ++k) r.segment[k] = n[1 + k];
      r.second = n[5];
      r.flash_flags = n[6];
      break;
    default:
      r.text[0] = SubstituteServer(s[0], server);
      break;
  }
  r.type = d.type;
  regions.Advance(id);
  r.state = kDefined;
  LineAction done;
  done.kind = LineAction::kRegion;
  done.number = id;
  return done;
}

}  // namespace

LineAction ApplyLine(RegionTable& regions, char* line, const std::string& server) {
  LineAction action;
  if (strncmp(line, "ERROR", 5) == 0) {
    action.kind = LineAction::kError;
    action.text.assign(line, strnlen(line, 254));
    return action;
  }
  char* keyword = nullptr;
  char* rest = nullptr;
  if (PanelScanLine(line, "YR", &keyword, &rest) != 0) return action;

  if (strcmp(keyword, "U") == 0) {
    char* url = nullptr;
    if (PanelScanLine(rest, "S", &url) != 0) return action;
    action.kind = LineAction::kOpenUrl;
    action.text = SubstituteServer(url, server);
    return action;
  }
  if (strcmp(keyword, "C") == 0 || strcmp(keyword, "X") == 0) {
    regions.ClearAll();
    action.kind = keyword[0] == 'C' ? LineAction::kClear : LineAction::kExit;
    return action;
  }
  if (strcmp(keyword, "P") == 0) {
    action.kind = LineAction::kPoll;
    return action;
  }
  if (strcmp(keyword, "F") == 0) {
    action.kind = LineAction::kFlush;
    return action;
  }
  if (strcmp(keyword, "G") == 0) {
    char* host = nullptr;
    char* guid = nullptr;
    int32_t id = 0;
    if (PanelScanLine(rest, "SNS", &host, &id, &guid) != 0) return action;
    action.kind = LineAction::kGoto;
    action.host = host;
    action.number = id;
    action.guid = guid;
    return action;
  }
  if (strcmp(keyword, "T") == 0) {
    int32_t sound = 0;
    if (PanelScanLine(rest, "N", &sound) != 0 || sound < 0 || sound > 12) return action;
    action.kind = LineAction::kTone;
    action.number = sound;
    return action;
  }
  int32_t first = 0;
  char* fields = nullptr;
  if (PanelScanLine(rest, "NR", &first, &fields) != 0) return action;
  if (strcmp(keyword, "R") == 0) {
    int32_t id = 0, unused[4];  // the rectangle is not used
    if (PanelScanLine(fields, "NNNNN", &id, &unused[0], &unused[1], &unused[2], &unused[3]) != 0) return action;
    if (id < 0 || id >= kRegionCount) return action;
    regions.Clear(id);
    action.kind = LineAction::kRegion;
    action.number = id;
    return action;
  }
  for (const Definition& d : kDefinitions) {
    if (strcmp(keyword, d.keyword) != 0) continue;
    // B, B2, B2SM and B4 begin with the sender's address (unused): their
    // format reads the id next. The others begin with the id itself.
    return Apply(regions, d, first, fields, server);
  }
  return action;
}

LineAction ApplyLineText(RegionTable& regions, const std::string& line, const std::string& server) {
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back('\0');
  return ApplyLine(regions, copy.data(), server);
}

PressResult HitTest(const RegionTable& regions, int x, int y, int* remembered) {
  PressResult result;
  const std::vector<int> order = regions.Order();
  bool near = false;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Region& r = regions.at(*it);
    if (x < r.x1 - 25 || y < r.y1 - 25 || x > r.x2 + 25 || y > r.y2 + 25) continue;
    near = true;
    if (x > r.x1 + 4 && x < r.x2 - 4 && y > r.y1 + 4 && y < r.y2 - 4 && *it != *remembered) {
      result.id = *it;
      if (r.local) {
        *remembered = *it;
        result.kind = PressResult::kLocalSetup;
      } else {
        *remembered = kOrderEmpty;
        result.kind = PressResult::kRegion;
      }
      return result;
    }
  }
  if (near) return result;
  *remembered = kPressNowhere;
  result.kind = PressResult::kNowhere;
  result.id = kPressNowhere;
  return result;
}

}  // namespace panel
