/*
 * Keeps the screen's region table, turns each received screen line into changes to it plus a
 * LineAction for the caller, and answers presses with the region under them. ApplyLine lets
 * ReadScreenLine scan the line and handles the connection commands itself. It passes region
 * definitions to Define, which fills the fields, appends a newly active id to the order and marks
 * the region defined. HitTest walks that order newest first, so a later-activated region wins
 * where regions overlap.
 */
#include "panel/regions.h"

#include <cstring>

#include "wire/screen_lines.h"

namespace panel {

// Every slot starts as kOrderEmpty; the order is the prefix before the first empty slot.
RegionTable::RegionTable() { memset(order_, kOrderEmpty, sizeof order_); }

void RegionTable::Clear(int id) {
  if (id < 0 || id >= kRegionCount || regions_[id].state == kFree) return;
  regions_[id] = Region{};
  // Compacts the order over the removed id, keeping the rest in activation order. For example,
  // [5,3,9] without 3 becomes [5,9], and the stale 9 left in the third slot is then emptied.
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
  // The guard keeps the write inside the array once all 253 slots are in use.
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
  // Region 0 is then the only active id.
  order_[0] = 0;
}

std::string SubstituteServer(const std::string& url, const std::string& server) {
  std::string out = url;
  size_t bar = out.find('|');
  if (bar != std::string::npos) out.replace(bar, 1, server);
  return out;
}

namespace {

int32_t TypeOf(ScreenLineKind kind) {
  switch (kind) {
    case ScreenLineKind::kButton:
      return kTypeButton;
    case ScreenLineKind::kButton2:
      return kTypeButton2;
    case ScreenLineKind::kButton2Small:
      return kTypeButton2Small;
    case ScreenLineKind::kButton4:
      return kTypeButton4;
    case ScreenLineKind::kIconWidget:
      return kTypeIconWidget;
    case ScreenLineKind::kMapMarker:
      return kTypeMapWidget;
    case ScreenLineKind::kImage:
      return kTypePicture;
    case ScreenLineKind::kImageCached:
      return kTypeCachedPicture;
    // Kinds with no region type map to kTypeNone, which ApplyLine refuses before Define.
    default:
      return kTypeNone;
  }
}

// Overwrites the fields the line names; the others keep their values, so a
// redefinition of a drawn region replaces it in place.
void Define(RegionTable& regions, const ScreenLine& l, const std::string& server) {
  const int32_t type = TypeOf(l.kind);
  Region& r = regions.at(l.id);
  // The rectangle is always overwritten; the other fields only as the type names them.
  r.x1 = l.rect.x1;
  r.y1 = l.rect.y1;
  r.x2 = l.rect.x2;
  r.y2 = l.rect.y2;
  switch (type) {
    case kTypeButton:
      r.text[0] = l.text[0];
      r.icon = l.icon;
      r.face = l.face;
      r.text1_colour = l.text1_colour;
      break;
    case kTypeButton2:
    case kTypeButton2Small:
    case kTypeButton4: {
      // B2 and B2SM copy two texts and B4 four; later texts keep their old values.
      const int texts = type == kTypeButton4 ? 4 : 2;
      for (int t = 0; t < texts; ++t) r.text[t] = l.text[t];
      r.second = l.second;
      r.face = l.face;
      r.text1_colour = l.text1_colour;
      r.text2_colour = l.text2_colour;
      break;
    }
    case kTypeIconWidget:
    case kTypeMapWidget:
      // WL leaves its texts and text colour as they were; both widgets take face, segments, flash
      // colour and flags.
      if (type == kTypeIconWidget) {
        r.text[0] = l.text[0];
        r.text[1] = l.text[1];
        r.text1_colour = l.text1_colour;
      }
      r.face = l.face;
      for (int k = 0; k < 4; ++k) r.segment[k] = l.segments[k];
      r.second = l.second;
      r.flash_flags = l.flash_flags;
      break;
    default:  // I and IC: the colour is not kept
      r.text[0] = SubstituteServer(l.text[0], server);
      break;
  }
  r.type = type;
  // Runs while the state is still the old one, so a free region is appended and an active one
  // keeps its place. Setting kDefined first would keep every id out of the order.
  regions.Advance(l.id);
  r.state = kDefined;
}

}  // namespace

LineAction ApplyLine(RegionTable& regions, char* line, const std::string& server) {
  LineAction action;
  ScreenLine l;
  switch (ReadScreenLine(line, &l)) {
    case ScreenLineRead::kError:
      action.kind = LineAction::kError;
      // At most 254 characters of the line are kept.
      action.text.assign(line, strnlen(line, 254));
      return action;
    case ScreenLineRead::kApplied:
      break;
    default:
      // Anything else that was read but not applied stays kIgnored.
      return action;
  }
  switch (l.kind) {
    case ScreenLineKind::kLaunchUrl:
      action.kind = LineAction::kOpenUrl;
      action.text = SubstituteServer(l.text[0], server);
      return action;
    case ScreenLineKind::kClear:
    case ScreenLineKind::kExit:
      regions.ClearAll();
      action.kind = l.kind == ScreenLineKind::kClear ? LineAction::kClear : LineAction::kExit;
      return action;
    case ScreenLineKind::kPing:
      action.kind = LineAction::kPoll;
      return action;
    case ScreenLineKind::kFlush:
      action.kind = LineAction::kFlush;
      return action;
    case ScreenLineKind::kGo:
      action.kind = LineAction::kGoto;
      action.host = l.text[0];
      action.number = l.id;
      action.guid = l.text[1];
      return action;
    case ScreenLineKind::kTone:
      if (l.id < 0 || l.id > 12) return action;  // the client has 13 sounds
      action.kind = LineAction::kTone;
      action.number = l.id;
      return action;
    case ScreenLineKind::kRemove:
      if (l.id < 0 || l.id >= kRegionCount) return action;
      // Clearing a free region changes nothing but still reports kRegion.
      regions.Clear(l.id);
      action.kind = LineAction::kRegion;
      action.number = l.id;
      return action;
    default:
      if (TypeOf(l.kind) == kTypeNone || l.id < 0 || l.id >= kRegionCount) return action;
      Define(regions, l, server);
      action.kind = LineAction::kRegion;
      action.number = l.id;
      return action;
  }
}

LineAction ApplyLineText(RegionTable& regions, const std::string& line, const std::string& server) {
  // ApplyLine needs a writable, NUL-terminated buffer, so the line is copied into one.
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back('\0');
  return ApplyLine(regions, copy.data(), server);
}

PressResult HitTest(const RegionTable& regions, int x, int y, int* remembered) {
  PressResult result;
  const std::vector<int> order = regions.Order();
  bool near = false;
  // Newest first: where regions overlap, the last one activated is tried first.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Region& r = regions.at(*it);
    // Corners may be anywhere in 32 bits: the margins are added in 64.
    const int64_t x1 = r.x1, y1 = r.y1, x2 = r.x2, y2 = r.y2;
    // More than 25 px outside this region's rectangle: not even near it.
    if (x < x1 - 25 || y < y1 - 25 || x > x2 + 25 || y > y2 + 25) continue;
    near = true;
    // The press must be strictly more than 4 px inside every edge. For (100,100)-(200,200), x 105
    // hits and x 103 is only near. The remembered id is skipped, so a repeated press on the
    // local-setup button does nothing.
    if (x > x1 + 4 && x < x2 - 4 && y > y1 + 4 && y < y2 - 4 && *it != *remembered) {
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
  // A press near an edge but on no region reports kNothing and leaves the remembered press alone.
  if (near) return result;
  *remembered = kPressNowhere;
  result.kind = PressResult::kNowhere;
  result.id = kPressNowhere;
  return result;
}

}  // namespace panel
