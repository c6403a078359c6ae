/*
 * Builds the icon view and the map view of monitor screens. Loaders read a monitor's icons or map
 * locations from the database into heap arrays kept in the device's screen data. Refresh routines
 * colour those entries from the shown calls and append widget lines. Selection routines turn a
 * touched icon or location into the saved source. Icons load only when the monitor's views setting
 * is 1 and map locations only when it is 2; both refreshes return early until a load has stored
 * arrays. Picture routines place images into button rectangles, and map placements go through the
 * aspect-fitted frame from MapCorners.
 */
#include "screens/views.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/db_server.h"
#include "platform/debug_out.h"
#include "screens/annunciation.h"
#include "screens/layouts.h"
#include "screens/providers.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "wire/addressing.h"
#include "wire/db_scan.h"
#include "wire/devices.h"

namespace {

constexpr double kMapAspect = 1.6666666;  // 5:3 as the views have always computed it
// Button slot whose fitted corners serve as the frame for every map marker drawn by
// MapWidgetCorners.
constexpr int kMapSlot = 39;
// Location x and y are given in this 750 by 450 space and scaled to the fitted map frame.
constexpr int kMapWidth = 750, kMapHeight = 450;
// Colour for uncoloured marker parts and for each marker's outline.
constexpr int kMarkerGrey = 0x4C4C4C;
// Icon or location i is drawn as widget kFirstWidget + i, so redraws replace the same widget.
constexpr int kFirstWidget = 50;
using wire::kNone16;

// The monitor index keys every monitor, masterbuttons and views-setting lookup below.
int MonitorIndexOf(const Device* d) { return MonitorIndex(d->line, d->address); }

// These casts are valid only after the loaders have stored arrays of the matching types.
ViewIcon* Icons(const ScreenDeviceData* d) { return static_cast<ViewIcon*>(d->icons); }
ViewIcon* SentIcons(const ScreenDeviceData* d) { return static_cast<ViewIcon*>(d->sent_icons); }
ViewLocation* Locations(const ScreenDeviceData* d) { return static_cast<ViewLocation*>(d->locations); }

// Each refresh starts from this state, so colours and flags are recomputed from scratch and a call
// that ended leaves nothing behind.
void ResetState(ViewState* s) {
  s->face = kColourNormal;
  for (int32_t& seg : s->segments) seg = kColourNormal;
  s->flags = 0;
}

// Copies at most 8 characters of an answer's text into a 9-byte name.
void CopyName(char (&to)[9], const char* from) {
  // Zeroing first guarantees the terminator and clears a longer earlier name; a null source leaves
  // an empty name.
  std::memset(to, 0, sizeof to);
  // strnlen is capped at 8, so the ninth byte stays zero.
  if (from != nullptr) std::memcpy(to, from, strnlen(from, sizeof to - 1));
}

int NumberOf(SMQueryAnswer answer, int* out) {
  int32_t v = 0;
  // On a failed scan *out is left untouched and -1 is returned.
  if (DBScanResult(answer.text, "N", &v) != 0) return -1;
  *out = v;
  return 0;
}

// Both arrays are freed together because refreshes index them with the same icon_count; the zero
// count stops refreshes from touching freed memory.
void FreeIcons(ScreenDeviceData* d) {
  std::free(d->icons);
  std::free(d->sent_icons);
  d->icons = d->sent_icons = nullptr;
  d->icon_count = 0;
}

void FreeLocations(ScreenDeviceData* d) {
  std::free(d->locations);
  d->locations = nullptr;
  d->location_count = 0;
}

// Colours one icon or marker from one call: calls colour the face, status
// classes 1-3 their segment, 5 and 6 the fourth; each part keeps the first
// (highest-priority) call's colour.
void UpdateState(ViewState* s, const ANNUNEVT* call, int32_t* text_colour, char* call_text, size_t call_text_size) {
  const int type = call->net.event.data1;
  const int call_class = CallClass(type);
  const int colour = KV782CallColor(type);
  if (call_class == 0 || call_class == 4) {
    // A face already set by an earlier call in the list is kept.
    if (s->face != kColourNormal) return;
    s->face = colour;
    // Only icons pass a text colour; map markers pass null and get no text or name.
    if (text_colour != nullptr) {
      *text_colour = KV782CallTextColor(colour);
      char name[9] = {};
      // If CallShortName fails, call_text keeps whatever it held before; "%.8s" caps the name at 8
      // characters.
      if (CallShortName(type, name) == 0) snprintf(call_text, call_text_size, "%.8s", name);
    }
    const int led = CallLed(type);
    // Bit 0 marks the face as flashing when the call's LED value is neither 0 nor 1.
    if (led != 0 && led != 1) s->flags |= 1;
  } else if (call_class >= 1 && call_class <= 3) {
    // Class 1 uses segments[0] and class 3 uses segments[2].
    if (s->segments[call_class - 1] != kColourNormal) return;
    s->segments[call_class - 1] = colour;
    // The flag bit equals the class, so a class 2 call with duty class 2 sets 0x4.
    if (CallDutyClass(type) == 2) s->flags |= 1 << call_class;
  } else if (call_class == 5 || call_class == 6) {
    // Classes 5 and 6 share segments[3] and never set a flag.
    if (s->segments[3] == kColourNormal) s->segments[3] = colour;
  }
}

int MarkerColour(int colour) {
  // Uncoloured parts turn grey so an idle marker stays visible; kColourLightGrey and 0xE4E4E4 both
  // become white.
  if (colour == kColourNormal) return kMarkerGrey;
  if (colour == kColourLightGrey || colour == 0xE4E4E4) return kColourWhite;
  return colour;
}

template <class Visit>
void ForEachShownCall(const Device* device, Visit visit) {
  // The list is walked in order, and UpdateState keeps the first colour per part, so earlier calls
  // take priority. Orphaned calls are shown on every monitor.
  for (const LCell* c = CallList; c != nullptr; c = c->next) {
    const ANNUNEVT* r = static_cast<const ANNUNEVT*>(c->item);
    if (MonitorAnnunMatch(r, device) || r->orphaned) visit(r);
  }
}

void SelectStation(ScreenDeviceData* d, int kind, char type, int module, int port, int address, const char* name) {
  d->source.kind = static_cast<uint8_t>(kind);
  d->source.type = static_cast<uint8_t>(type);
  d->source.module = static_cast<uint8_t>(module);
  d->source.line = static_cast<uint8_t>(port);
  d->source.address = static_cast<uint8_t>(address);
  // Side is always 2 with a blank letter here; rtSaveMapLocationSource overwrites both with the
  // call's own values.
  d->source.side = 2;
  d->source.side_letter = ' ';
  CopyName(d->source.name, name);
}

// The picture number becomes the blob file name; 12 gives a path ending in 12.png.
std::string BlobUrl(int picture) { return "http://|/blob/" + std::to_string(picture) + ".png"; }

}  // namespace

// ---------------------------------------------------------------- geometry

ScreenRect IconWidgetCorners(const Device* device, int x, int y) {
  ScreenRect r;
  // Positions step in 30s from 30 and each step moves half of 132 pixels. For example, x = 90
  // gives (60/30)*132/2+87 = 219, and x2 = 351. Integer division makes x = 45 land at 87, the same
  // as x = 30.
  r.x1 = (x - 30) / 30 * 132 / 2 + 87;
  r.y1 = (y - 30) / 30 * 132 / 2 + 156;
  r.x2 = r.x1 + 132;
  r.y2 = r.y1 + 132;
  RescaleCorners(device, &r);
  return r;
}

int MapCorners(const Device* device, int slot, ScreenRect* r) {
  // Fails for a slot without corners or with an empty or inverted rectangle.
  if (ButtonCorners(device, slot, r) != 0 || !(r->x1 < r->x2 && r->y1 < r->y2)) return -1;
  const int w = r->x2 - r->x1, h = r->y2 - r->y1;
  const double ratio = static_cast<double>(w) / h;
  // The rectangle shrinks to a centred box of the map's aspect. For 800x400 the ratio is 2, so
  // fitted = 666 and x1 moves right by 67. For 500x500 the ratio is 1, so fitted = 300 and y1
  // moves down by 100.
  if (ratio < kMapAspect) {
    const int fitted = static_cast<int>(w / kMapAspect);
    r->y1 += (h - fitted) / 2;
    r->y2 = r->y1 + fitted;
  } else if (ratio > kMapAspect) {
    const int fitted = static_cast<int>(h * kMapAspect);
    r->x1 += (w - fitted) / 2;
    r->x2 = r->x1 + fitted;
  }
  return 0;
}

int MapWidgetCorners(const Device* device, int x, int y, ScreenRect* r) {
  ScreenRect map;
  if (MapCorners(device, kMapSlot, &map) != 0) return -1;
  // 64-bit arithmetic keeps w*(x+7) from overflowing for large frames.
  const int64_t w = map.x2 - map.x1, h = map.y2 - map.y1;
  // The point is offset by (7, 15) and scaled. The half-size is w/75 by h/45. In a 750x450 frame
  // at the origin, location (100,100) gives centre (107,115) and the box 97..117 by 105..125.
  const int64_t cx = w * (x + 7) / kMapWidth + map.x1;
  const int64_t cy = h * (y + 15) / kMapHeight + map.y1;
  r->x1 = static_cast<int32_t>(cx - w * 20 / 1500);
  r->x2 = static_cast<int32_t>(cx + w * 20 / 1500);
  r->y1 = static_cast<int32_t>(cy - h * 20 / 900);
  r->y2 = static_cast<int32_t>(cy + h * 20 / 900);
  return 0;
}

// ---------------------------------------------------------------- views settings

void rtLoadMonitorViews(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // The views setting is narrowed to uint8_t.
  if (ScreenDeviceData* d = ScreenData(device)) d->views = static_cast<uint8_t>(MonitorViews(MonitorIndexOf(device)));
}

void rtLoadMonitorActiveView(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* d = ScreenData(device)) {
    d->active_view = static_cast<uint8_t>(MonitorActiveView(MonitorIndexOf(device)));
  }
}

void rtCheckMonitorViews(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return;
  // Queues a code only for views 1 or 2; any other setting queues nothing.
  if (d->views == 1) rtQueueEvent(device, machine, 2151, 0, 0);
  if (d->views == 2) rtQueueEvent(device, machine, 2153, 0, 0);
}

void rtCheckMonitorActiveView(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return;
  // 2155 is queued unless the active view is 0 and views is 1 or 2.
  int code = 2155;
  if (d->active_view == 0 && d->views == 1) code = 2152;
  if (d->active_view == 0 && d->views == 2) code = 2154;
  rtQueueEvent(device, machine, code, 0, 0);
}

void rtSetMonitorActiveView(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return;
  d->active_view = static_cast<uint8_t>(a1);
  // The device copy and the monitor's stored setting are both updated, keeping them in step.
  SetMonitorActiveView(MonitorIndexOf(device), static_cast<int>(a1));
}

// ---------------------------------------------------------------- loading

void rtLoadIconData(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return;
  // Freeing first means every early return below leaves the device without icons, and
  // rtRefreshIconView then returns early.
  FreeIcons(d);
  const int id = MonitorIndexOf(device);
  int views = 0;
  // A failed query and a views setting other than 1 are treated alike: no icons.
  if (NumberOf(AskSMQuery("select views from monitor where index = %d", id), &views) != 0 || views != 1) return;
  int count = 0;
  if (NumberOf(AskSMQuery("select count from masterbuttons where masterid = %d and buttontype in [ 1 2 ]", id),
               &count) != 0) {
    DebugOut("LoadIconData: error scanning icon count\n");
    return;
  }
  // Counts outside 0..kMaxIcons are rejected before any allocation.
  if (count < 0 || count > kMaxIcons) {
    DebugOut("LoadIconData: invalid icon count %d for id %d\n", count, id);
    return;
  }
  if (count == 0) return;
  auto* icons = static_cast<ViewIcon*>(std::calloc(static_cast<size_t>(count), sizeof(ViewIcon)));
  if (icons == nullptr) {
    DebugOut("LoadIconData: error allocating memory for icon data\n");
    return;
  }
  // The sent copy starts as zero bytes, the same state rtClearSentIconData produces, so the first
  // refresh draws any icon that differs from it.
  auto* sent = static_cast<ViewIcon*>(std::calloc(static_cast<size_t>(count), sizeof(ViewIcon)));
  if (sent == nullptr) {
    DebugOut("LoadIconData: error allocating memory for sent icon data\n");
    std::free(icons);
    return;
  }
  SMQueryAnswer answer = AskSMQuery(
      "select buttonindex buttontype xpos ypos from masterbuttons where masterid = %d and buttontype in [ 1 2 ]", id);
  for (int i = 0; i < count; ++i) {
    // The first row comes with the select; each later row is fetched with "next".
    if (i > 0) answer = AskSMQuery("next");
    int32_t reference = 0, type = 0, x = 0, y = 0;
    if (DBScanResult(answer.text, "NNNN", &reference, &type, &x, &y) != 0) {
      DebugOut("LoadIconData: error loading icon details for id %d\n", id);
      // A failed row discards both arrays, so a partial load is never stored.
      std::free(icons);
      std::free(sent);
      return;
    }
    int module = 0, port = 0, station = 0;
    // The stored reference is split into module, port and station.
    StationReferenceMPAS(reference, &module, &port, &station, nullptr);
    ViewIcon& icon = icons[i];
    icon.type = static_cast<uint8_t>(type);
    icon.module = static_cast<uint8_t>(module);
    icon.port = static_cast<uint8_t>(port);
    icon.address = static_cast<uint8_t>(station);
    icon.x = static_cast<int16_t>(x);
    icon.y = static_cast<int16_t>(y);
  }
  for (int i = 0; i < count; ++i) {
    ViewIcon& icon = icons[i];
    SMQueryAnswer name = AskSMQuery("select name from remotestations where stationmodule = %d and stationindex = %d",
                                    icon.module, icon.port * 32 + icon.address);
    char* text = nullptr;
    if (DBScanResult(name.text, "S", &text) != 0) {
      DebugOut("LoadIconData: error finding name for station icon\n");
      // A missing name keeps the icon with the empty name calloc left.
      continue;
    }
    CopyName(icon.name, text);
  }
  // The arrays are published only after every row has loaded.
  d->icons = icons;
  d->sent_icons = sent;
  d->icon_count = static_cast<uint8_t>(count);
  DebugOut("LoadIconData: device (monitor or master) index %d:\n", id);
  for (int i = 0; i < count; ++i) {
    const ViewIcon& icon = icons[i];
    DebugOut("\ticon type %d m:p:a %2d:%d:%2d x,y %3d,%-3d name '%s'\n", icon.type, icon.module, icon.port,
             icon.address, icon.x, icon.y, icon.name);
  }
}

void rtLoadMapData(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return;
  FreeLocations(d);
  // Reset so rtMapBackground draws nothing unless an image is found below.
  d->map_picture = kNone16;
  const int id = MonitorIndexOf(device);
  SMQueryAnswer settings = AskSMQuery("select views map from monitor where index = %d", id);
  int32_t views = 0, map = 0;
  if (DBScanResult(settings.text, "NN", &views, &map) != 0 || views != 2) return;
  int picture = 0;
  // The image is optional: a failed lookup leaves kNone16 but locations still load.
  if (NumberOf(AskSMQuery("select image from proximitymap where index = %d", map), &picture) == 0) {
    d->map_picture = static_cast<uint16_t>(picture);
  }
  int count = 0;
  if (NumberOf(AskSMQuery("select count from location where proximitymap = %d", map), &count) != 0) {
    DebugOut("LoadMapData: error scanning location count query\n");
    return;
  }
  // Counts outside 0..kMaxMapLocations are rejected before any allocation.
  if (count < 0 || count > kMaxMapLocations) {
    DebugOut("LoadMapData: invalid location count %d for id %d\n", count, id);
    return;
  }
  if (count == 0) return;
  DebugOut("LoadMapData: map has %d locations\n", count);
  auto* locations = static_cast<ViewLocation*>(std::calloc(static_cast<size_t>(count), sizeof(ViewLocation)));
  if (locations == nullptr) {
    DebugOut("LoadMapData: error allocating memory for map icon data\n");
    return;
  }
  SMQueryAnswer answer = AskSMQuery("select index x y from location where proximitymap = %d", map);
  for (int i = 0; i < count; ++i) {
    if (i > 0) answer = AskSMQuery("next");
    int32_t index = 0, x = 0, y = 0;
    if (DBScanResult(answer.text, "NNN", &index, &x, &y) != 0) {
      DebugOut("LoadMapData: error loading map icon details for id %d\n", id);
      std::free(locations);
      return;
    }
    locations[i].index = static_cast<int16_t>(index);
    locations[i].x = static_cast<int16_t>(x);
    locations[i].y = static_cast<int16_t>(y);
  }
  SMQueryAnswer row = AskSMQuery("select location stationmodule stationindex from stationlocation");
  // Reads the whole stationlocation table until a scan fails. Each row attaches to the first
  // location with a matching index, and a location keeps only the first station row for it.
  for (;;) {
    int32_t location = 0, module = 0, station = 0;
    if (DBScanResult(row.text, "NNN", &location, &module, &station) != 0) break;
    for (int i = 0; i < count; ++i) {
      if (locations[i].index != location) continue;
      if (!locations[i].has_station) {
        locations[i].has_station = 1;
        locations[i].module = static_cast<uint8_t>(module);
        // Unpacks the station index the same way it is packed for icons: 69 gives port 2, address
        // 5.
        locations[i].port = static_cast<uint8_t>(station / 32);
        locations[i].address = static_cast<uint8_t>(station % 32);
      }
      break;
    }
    row = AskSMQuery("next");
  }
  for (int i = 0; i < count; ++i) {
    // Names are looked up only for locations with a station; the others keep an empty name.
    if (!locations[i].has_station) continue;
    SMQueryAnswer name = AskSMQuery("select name from location where index = %d", locations[i].index);
    char* text = nullptr;
    if (DBScanResult(name.text, "S", &text) != 0) {
      DebugOut("LoadMapData: error finding location name for station at location\n");
      continue;
    }
    CopyName(locations[i].name, text);
  }
  d->locations = locations;
  d->location_count = static_cast<uint8_t>(count);
  DebugOut("LoadMapData: monitor index %d:\n", id);
  for (int i = 0; i < count; ++i) {
    DebugOut("\tlocation %d x,y %4d,%4d\n", locations[i].index, locations[i].x, locations[i].y);
  }
}

// ---------------------------------------------------------------- refresh

void rtClearSentIconData(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr || d->sent_icons == nullptr) return;
  // Zeroing the sent copy makes the next rtRefreshIconView redraw every icon whose computed bytes
  // are not all zero.
  std::memset(d->sent_icons, 0, sizeof(ViewIcon) * d->icon_count);
}

void rtRefreshIconView(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return;
  if (d->icon_count == 0 || d->icons == nullptr) {
    DebugOut("rtRefreshIconView: no icons found.\n");
    return;
  }
  ViewIcon* icons = Icons(d);
  ViewIcon* sent = SentIcons(d);
  for (int i = 0; i < d->icon_count; ++i) {
    ResetState(&icons[i].state);
    icons[i].text_colour = kColourWhite;
    std::memset(icons[i].call_text, 0, sizeof icons[i].call_text);
  }
  // Calls match icons by source module, line and address; several icons for one station all take
  // the call's colours.
  ForEachShownCall(device, [&](const ANNUNEVT* call) {
    for (int i = 0; i < d->icon_count; ++i) {
      ViewIcon& icon = icons[i];
      if (icon.module != call->net.event.src_module || icon.port != call->net.event.src_line ||
          icon.address != call->net.event.src_address) {
        continue;
      }
      UpdateState(&icon.state, call, &icon.text_colour, icon.call_text, sizeof icon.call_text);
    }
  });
  bool wrote = false;
  for (int i = 0; i < d->icon_count; ++i) {
    ViewIcon& icon = icons[i];
    // The flash bit is cleared before the comparison, so it never causes a redraw.
    icon.state.flags &= ~1;  // icon faces never flash
    // The whole struct is compared, including position, name, text and colours; an unchanged icon
    // is skipped.
    if (std::memcmp(&icon, &sent[i], sizeof icon) == 0) continue;
    const ViewState& s = icon.state;
    const int segments[4] = {s.segments[0], s.segments[1], s.segments[2], s.segments[3]};
    AppendScreenLine(
        device, IconWidgetLine(kFirstWidget + i, IconWidgetCorners(device, icon.x, icon.y), icon.name, icon.call_text,
                               s.face, icon.text_colour, segments, kColourNormal, s.flags));
    // The sent copy is updated only for icons actually written.
    std::memcpy(&sent[i], &icon, sizeof icon);
    wrote = true;
  }
  // A single flush follows all written lines, and none happens when nothing changed.
  if (wrote) rtFlush(device, machine, 0, 0, 0);
}

void rtRefreshMapView(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return;
  if (d->location_count == 0 || d->locations == nullptr) {
    DebugOut("rtRefreshMapView: no icons found.\n");
    return;
  }
  ViewLocation* locations = Locations(d);
  for (int i = 0; i < d->location_count; ++i) ResetState(&locations[i].state);
  ForEachShownCall(device, [&](const ANNUNEVT* call) {
    for (int i = 0; i < d->location_count; ++i) {
      // Calls match markers by location index rather than by station.
      if (locations[i].index == call->location) UpdateState(&locations[i].state, call, nullptr, nullptr, 0);
    }
  });
  for (int i = 0; i < d->location_count; ++i) {
    ScreenRect r;
    // Every marker is rewritten on each refresh, with no comparison or flush here. If the map
    // frame cannot be computed, every marker is skipped.
    if (MapWidgetCorners(device, locations[i].x, locations[i].y, &r) != 0) continue;
    const ViewState& s = locations[i].state;
    const int segments[4] = {MarkerColour(s.segments[0]), MarkerColour(s.segments[1]), MarkerColour(s.segments[2]),
                             MarkerColour(s.segments[3])};
    AppendScreenLine(device, MapMarkerLine(kFirstWidget + i, r, MarkerColour(s.face), segments, kMarkerGrey, s.flags));
  }
}

// ---------------------------------------------------------------- selecting

void rtSaveIconSource(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr || CurrentEvent == nullptr) return;
  // The touched icon's index arrives in the current event's data2.
  const int index = CurrentEvent->data2;
  if (index < 0 || index >= d->icon_count || d->icons == nullptr) {
    DebugOut("rtSaveIconSource: Icon index (%d) out of bounds.\n", index);
    return;
  }
  const ViewIcon& icon = Icons(d)[index];
  // Type 1 icons select kind 4 with '<', type 2 select kind 2 with '2', and other types select
  // nothing and queue nothing.
  if (icon.type == 1) {
    SelectStation(d, 4, '<', icon.module, icon.port, icon.address, icon.name);
  } else if (icon.type == 2) {
    SelectStation(d, 2, '2', icon.module, icon.port, icon.address, icon.name);
  } else {
    return;
  }
  rtQueueSavedSourceType(device, machine, 0, 0, 0);
}

void rtSaveMapLocationSource(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr || CurrentEvent == nullptr) return;
  const int index = CurrentEvent->data2;
  DebugOut("SaveMapLocationSource: Looking for call for icon: %d\n", index);
  if (index < 0 || index >= d->location_count || d->locations == nullptr) {
    DebugOut("SaveMapLocationSource: Map icon index (%d) out of bounds.\n", index);
    return;
  }
  const ViewLocation& location = Locations(d)[index];
  const ANNUNEVT* found = nullptr;
  // The first shown call at this location wins, matching the refresh's colour priority.
  ForEachShownCall(device, [&](const ANNUNEVT* call) {
    if (found == nullptr && call->location == location.index) found = call;
  });
  if (found != nullptr) {
    const EVTMSG& e = found->net.event;
    char name[9] = {};
    std::memcpy(name, e.name, sizeof e.name);
    SelectStation(d, e.data2, static_cast<char>(e.src_type), e.src_module, e.src_line, e.src_address, name);
    // The call's own side and letter replace the defaults SelectStation sets.
    d->source.side = e.side;
    d->source.side_letter = e.side_letter;
    rtQueueSavedSourceType(device, machine, 0, 0, 0);
    return;
  }
  DebugOut("SaveMapLocationSource: No call, found looking for default station for location: %d\n", location.index);
  // With no call present, the location's default station is used; ports 0-1 are treated like type
  // 1 icons and ports 2-3 like type 2.
  if (!location.has_station) return;
  DebugOut("SaveMapLocationSource: Default station found for location %d\n", location.index);
  if (location.port == 0 || location.port == 1) {
    SelectStation(d, 4, '<', location.module, location.port, location.address, location.name);
  } else if (location.port == 2 || location.port == 3) {
    SelectStation(d, 2, '2', location.module, location.port, location.address, location.name);
  } else {
    return;
  }
  rtQueueSavedSourceType(device, machine, 0, 0, 0);
}

// ---------------------------------------------------------------- pictures

namespace {

// Callers must have checked that the screen data exists, because d->colour is read without a
// check.
void WritePicture(Device* device, int slot, bool cached, const ScreenRect& r, const std::string& url) {
  const ScreenDeviceData* d = ScreenData(device);
  AppendScreenLine(device, ImageLine(cached, slot, r, url, d->colour[slot]));
}

}  // namespace

void rtMapBackground(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  ScreenRect r;
  // a1 is the button slot; the map background is always written as cached.
  if (d == nullptr || d->map_picture == kNone16 || MapCorners(device, static_cast<int>(a1), &r) != 0) return;
  WritePicture(device, static_cast<int>(a1), true, r, BlobUrl(d->map_picture));
}

void rtSelectedLocationMap(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  ScreenRect r;
  if (d == nullptr || MapCorners(device, static_cast<int>(a1), &r) != 0) return;
  const int picture = GetLocationImage(d->selected_location);
  // A negative value or kNone16 means the location has no picture.
  if (picture < 0 || picture == kNone16) return;
  // a2 chooses whether the client may use a cached copy.
  WritePicture(device, static_cast<int>(a1), a2 != 0, r, BlobUrl(picture));
}

void rtSelectedLocationPin(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  ScreenRect map;
  if (d == nullptr || MapCorners(device, static_cast<int>(a1), &map) != 0) return;
  const int x = GetLocationX(d->selected_location), y = GetLocationY(d->selected_location);
  // A coordinate of -1 means the location has no position.
  if (x == -1 || y == -1) return;
  const int64_t w = map.x2 - map.x1, h = map.y2 - map.y1;
  ScreenRect r;
  // The point is mapped as in MapWidgetCorners. The 32x32 pin spans cx-16..cx+16 and cy-30..cy+2,
  // so it stands just above the point.
  r.x1 = static_cast<int32_t>(w * (x + 7) / kMapWidth + map.x1 - 16);
  r.y1 = static_cast<int32_t>(h * (y + 15) / kMapHeight + map.y1 - 30);
  r.x2 = r.x1 + 32;
  r.y2 = r.y1 + 32;
  WritePicture(device, static_cast<int>(a1), a2 != 0, r, "http://|/icons_/fatcow_edits/32/location_pin_red.png");
}

void rtImageURLFunc(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) {
  ScreenRect r;
  if (ScreenData(device) == nullptr || ButtonCorners(device, static_cast<int>(a1), &r) != 0) return;
  char url[kProviderTextSize];
  // When the provider fails, the widget is removed rather than left showing an old image.
  if (CallTextProvider(device, machine, a2, a3, url) != 0) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  WritePicture(device, static_cast<int>(a1), false, r, url);
}

int SelectedPatientImage(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return -1;
  const int picture = GetPatientImage(d->selected_patient);
  // Returns -1 when the patient has no picture, leaving out unwritten.
  if (picture < 0 || picture == kNone16) return -1;
  snprintf(out, kProviderTextSize, "http://|/blob/%d.png", picture);
  return 0;
}

int DetectedLocationButtonColor(Device* device, Machine*, intptr_t arg) {
  const ScreenDeviceData* d = ScreenData(device);
  // Only the button whose argument equals the current scroll position is shown as selected.
  return d != nullptr && arg == d->scroll ? kColourSelected : kColourNormal;
}

void rtSelectDetectedLocationFromScroll(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* d = ScreenData(device);
  if (d == nullptr) return;
  // Scroll positions 0..2 pick a detected location; any other value clears the selection to
  // kNone16.
  d->selected_location =
      d->scroll >= 0 && d->scroll <= 2 ? d->detected_locations[d->scroll] : static_cast<int16_t>(kNone16);
}
