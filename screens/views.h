// Icon and map views of a monitor: station icons and map markers coloured
// by the calls shown, their geometry, and the pictures of a selected
// location or patient.
#pragma once

#include <cstdint>

#include "screens/screen_data.h"
#include "wire/screen_lines.h"

constexpr int kMaxIcons = 70;
constexpr int kMaxMapLocations = 100;

// Colours and flash flags of one icon or marker.
struct ViewState {
  int32_t face;
  int32_t segments[4];
  int32_t flags;  // bit 0 face, bits 1-4 segments 1-4
};

struct ViewIcon {
  uint8_t type;  // 1 station, 2 master
  uint8_t module, port, address;
  int16_t x, y;
  char name[9];
  ViewState state;
  int32_t text_colour;
  char call_text[12];
};

struct ViewLocation {
  int16_t index, x, y;
  uint8_t has_station, module, port, address;
  char name[9];
  ViewState state;
};

ScreenRect IconWidgetCorners(const Device* device, int x, int y);
// The slot's corners narrowed to a 5:3 picture, centred; -1 without area.
int MapCorners(const Device* device, int slot, ScreenRect* r);
// A marker at map position (x, y) of the 750 x 450 map fitted into slot 39.
int MapWidgetCorners(const Device* device, int x, int y, ScreenRect* r);
