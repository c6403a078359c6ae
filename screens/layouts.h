// Screen layouts: which rectangle each of the 50 slots occupies, per layout,
// in the layout's design space (320 x 568 for the app layouts 0-6, 1920 x
// 1080 for the monitor and TV layouts 7-17), and their scaling to the size
// the display client reported.
#pragma once

#include <array>
#include <cstdint>

#include "screens/screen_data.h"
#include "wire/screen_lines.h"

constexpr int kLayoutCount = 18;

struct ButtonRect {
  uint16_t x, y, width, height;
  friend constexpr bool operator==(const ButtonRect&, const ButtonRect&) = default;
};
using ScreenLayout = std::array<ButtonRect, kSlotCount>;

extern const std::array<ScreenLayout, kLayoutCount> kScreenLayouts;

// The slot's inclusive corners on the device's screen: 0, or -1 for a slot
// outside 0-49 (the caller then writes nothing).
int ButtonCorners(const Device* device, int slot, ScreenRect* r);
// Scales design corners to the client's reported size (apps and monitors;
// TVs and other devices keep them).
void RescaleCorners(const Device* device, ScreenRect* r);

// One-slot writers: "B" with the slot's style and the text, or "R" with the
// slot's rectangle; nothing for a slot outside 0-49.
void WriteButton(Device* device, int slot, const char* text);
void WriteRemove(Device* device, int slot);
// Calls a text provider (0 from the tables: declined): its result, the text
// in `out`, always terminated.
int CallTextProvider(Device* device, Machine* machine, intptr_t provider, intptr_t arg, char (&out)[64]);
