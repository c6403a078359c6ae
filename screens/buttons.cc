// Layout geometry and the primitive button actions every screen is built on.
#include <cstring>

#include "screens/layouts.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "wire/devices.h"

namespace {

// Layouts are drawn for a 320 by 568 app screen whose top 18 pixels are not part of the layout,
// leaving 550 rows of content, and for a 1920 by 1080 monitor. RescaleFor maps layout corners from
// these design sizes onto the size the device reports.
constexpr int kAppWidth = 320;
constexpr int kAppHeight = 568;
constexpr int kAppTop = 18;
constexpr int kAppContentHeight = 550;
constexpr int kMonitorWidth = 1920;
constexpr int kMonitorHeight = 1080;

bool IsSlot(intptr_t slot) { return slot >= 0 && slot < kSlotCount; }

int Address(const Device* device) { return device->address; }

}  // namespace

namespace {

// The rescaling and corners below, for a device whose data block and type
// are already looked up: a button's line needs them once, not per step.
void RescaleFor(const ScreenDeviceData& data, int type, ScreenRect* r) {
  const int w = data.width, h = data.height;
  int design_w = 0, design_h = 0;
  if (type == kTypeApp) {
    // An app's y is first moved up by the 18-pixel band and then stretched from 550 rows to 568.
    // For example, y = 300 becomes (300 - 18) * 568 / 550 = 291.
    r->y1 = (r->y1 - kAppTop) * kAppHeight / kAppContentHeight;
    r->y2 = (r->y2 - kAppTop) * kAppHeight / kAppContentHeight;
    design_w = kAppWidth;
    design_h = kAppHeight;
  } else if (type >= wire::kTypeMonitor && type <= wire::kTypeAPIPairedMonitor) {
    design_w = kMonitorWidth;
    design_h = kMonitorHeight;
  } else {
    return;
  }
  // 64-bit products: a hostile reported size must not overflow.
  auto scale = [](int v, int to, int from) { return static_cast<int>(static_cast<int64_t>(v) * to / from); };
  // Each axis is scaled only when the reported size differs from the design size, and the integer
  // division truncates. For example, an app reporting width 640 turns x = 100 into 100 * 640 / 320
  // = 200, and height 1136 turns the y of 291 above into 582.
  if (w != design_w) {
    r->x1 = scale(r->x1, w, design_w);
    r->x2 = scale(r->x2, w, design_w);
  }
  if (h != design_h) {
    r->y1 = scale(r->y1, h, design_h);
    r->y2 = scale(r->y2, h, design_h);
  }
}

// Returns -1 for a slot outside the slot range. A stored layout outside the known layouts falls
// back to layout 0. Corners are inclusive: a button at x 10 with width 100 spans x1 = 10 to x2 =
// 109 before rescaling.
int CornersFor(const ScreenDeviceData& data, int type, int slot, ScreenRect* r) {
  if (!IsSlot(slot)) return -1;
  const int layout = data.layout >= 0 && data.layout < kLayoutCount ? data.layout : 0;
  const ButtonRect& b = kScreenLayouts[layout][slot];
  *r = ScreenRect{b.x, b.y, b.x + b.width - 1, b.y + b.height - 1};
  RescaleFor(data, type, r);
  return 0;
}

}  // namespace

// Does nothing for a device without screen data.
void RescaleCorners(const Device* device, ScreenRect* r) {
  if (const ScreenDeviceData* data = ScreenData(device)) RescaleFor(*data, DeviceType(device), r);
}

// Returns -1 when the device has no screen data or the slot is out of range, and then leaves r
// unwritten.
int ButtonCorners(const Device* device, int slot, ScreenRect* r) {
  const ScreenDeviceData* data = ScreenData(device);
  return data != nullptr ? CornersFor(*data, DeviceType(device), slot, r) : -1;
}

// ---------------------------------------------------------------- actions

void rtClearScreen(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The clear line is queued before the local state is reset. The layout then comes from a1 and
  // falls back to 0 when a1 is out of range, and the scroll, styles, slot data and current screen
  // all return to zero.
  AppendScreenLine(device, ClearLine(Address(device)));
  data->layout = a1 >= 0 && a1 < kLayoutCount ? static_cast<int32_t>(a1) : 0;
  data->scroll = 0;
  ClearSlotStyles(data);
  std::memset(data->slot_data, 0, sizeof data->slot_data);
  data->current_screen = 0;
}

void rtClearStyle(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) ClearSlotStyles(data);
}

namespace {

// Selects which of the three per-slot style arrays SetStyle writes.
enum class Style { kIcon, kColour, kTextColour };

// Sets one style field of a slot; slots outside 0-49 change nothing.
void SetStyle(Device* device, Style style, intptr_t slot, intptr_t value) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !IsSlot(slot)) return;
  const int32_t v = static_cast<int32_t>(value);
  switch (style) {
    case Style::kIcon:
      data->icon[slot] = v;
      break;
    case Style::kColour:
      data->colour[slot] = v;
      break;
    case Style::kTextColour:
      data->text_colour[slot] = v;
      break;
  }
}

// The provider arrives as a function address packed in an intptr_t. Zero means no provider and
// yields the value 0.
int CallValueProvider(Device* device, Machine* machine, intptr_t provider, intptr_t arg) {
  return provider != 0 ? reinterpret_cast<ValueProviderFn>(provider)(device, machine, arg) : 0;
}

}  // namespace

void rtButtonIcon(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  SetStyle(device, Style::kIcon, a1, a2);
}
void rtButtonColor(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  SetStyle(device, Style::kColour, a1, a2);
}
void rtButtonTextColor(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  SetStyle(device, Style::kTextColour, a1, a2);
}
void rtButtonColors(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  SetStyle(device, Style::kColour, a1, a2);
  SetStyle(device, Style::kTextColour, a1, a3);
}
void rtButtonIconFunc(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) {
  // The slot is checked before the provider runs, so an out-of-range slot never calls it.
  if (IsSlot(a1)) SetStyle(device, Style::kIcon, a1, CallValueProvider(device, machine, a2, a3));
}
void rtButtonColorFunc(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) {
  if (IsSlot(a1)) SetStyle(device, Style::kColour, a1, CallValueProvider(device, machine, a2, a3));
}
void rtButtonTextColorFunc(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) {
  if (IsSlot(a1)) SetStyle(device, Style::kTextColour, a1, CallValueProvider(device, machine, a2, a3));
}

// A null text is written as empty. The button is drawn with the icon and colours currently stored
// for its slot. Nothing is queued when the device has no screen data or the slot is invalid.
void WriteButton(Device* device, int slot, const char* text) {
  ScreenDeviceData* data = ScreenData(device);
  ScreenRect r;
  if (data == nullptr || CornersFor(*data, DeviceType(device), slot, &r) != 0) return;
  AppendScreenLine(device, data,
                   ButtonLine(Address(device), slot, r, text != nullptr ? text : "", data->icon[slot],
                              data->colour[slot], data->text_colour[slot]));
}

void WriteRemove(Device* device, int slot) {
  ScreenDeviceData* data = ScreenData(device);
  ScreenRect r;
  if (data == nullptr || CornersFor(*data, DeviceType(device), slot, &r) != 0) return;
  AppendScreenLine(device, data, RemoveLine(Address(device), slot, r));
}

void rtButtonText(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  if (IsSlot(a1)) WriteButton(device, static_cast<int>(a1), reinterpret_cast<const char*>(a2));
}

// The output starts empty and its last byte is forced to NUL, so a provider that writes nothing or
// leaves the text unterminated still gives a bounded string. Returns -1 when there is no provider;
// otherwise it returns the provider's own result.
int CallTextProvider(Device* device, Machine* machine, intptr_t provider, intptr_t arg,
                     char (&out)[kProviderTextSize]) {
  out[0] = '\0';
  if (provider == 0) return -1;
  const int rc = reinterpret_cast<TextProviderFn>(provider)(device, machine, out, arg);
  out[kProviderTextSize - 1] = '\0';
  return rc;
}

void rtButtonFunc(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) {
  if (!IsSlot(a1) || ScreenData(device) == nullptr) return;
  char text[kProviderTextSize];
  // A provider result of 0 shows its text. Any other result, including a missing provider, removes
  // the button.
  if (CallTextProvider(device, machine, a2, a3, text) == 0) {
    WriteButton(device, static_cast<int>(a1), text);
  } else {
    WriteRemove(device, static_cast<int>(a1));
  }
}

void rtButton2Text(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  const ScreenDeviceData* data = ScreenData(device);
  ScreenRect r;
  // ButtonCorners rejects an out-of-range slot, which keeps the colour lookups below inside their
  // arrays. The first text always gets a light grey colour.
  if (data == nullptr || ButtonCorners(device, static_cast<int>(a1), &r) != 0) return;
  const char* t1 = a2 != 0 ? reinterpret_cast<const char*>(a2) : "";
  const char* t2 = a3 != 0 ? reinterpret_cast<const char*>(a3) : "";
  AppendScreenLine(device, Button2Line(false, Address(device), static_cast<int>(a1), r, t1, t2, kColourLightGrey,
                                       data->colour[a1], 0, data->text_colour[a1]));
}

void rtRemvButton(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  if (IsSlot(a1)) WriteRemove(device, static_cast<int>(a1));
}

// Removes a1 consecutive slots starting at a2, skipping those out of range, and then always slots
// 38 and 39. For example, a1 = 3 and a2 = 10 removes 10, 11, 12, 38 and 39.
void rtRemvListAndScrollButtons(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  for (intptr_t k = 0; k < a1 && k < kSlotCount; ++k) {
    if (IsSlot(a2 + k)) WriteRemove(device, static_cast<int>(a2 + k));
  }
  WriteRemove(device, 38);
  WriteRemove(device, 39);
}

void rtClearScroll(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->scroll = 0;
}
void rtScrollDown(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // Scrolling down has no upper bound here. Scrolling up stops at 0, so a scroll of 2 moved up by
  // 5 ends at 0.
  if (ScreenDeviceData* data = ScreenData(device)) data->scroll += static_cast<int32_t>(a1);
}
void rtScrollUp(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  data->scroll -= static_cast<int32_t>(a1);
  if (data->scroll < 0) data->scroll = 0;
}
void rtSetScroll(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // Takes a1 as given, with no clamping.
  if (ScreenDeviceData* data = ScreenData(device)) data->scroll = static_cast<int32_t>(a1);
}
void rtSetCurrentScreen(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->current_screen = static_cast<int32_t>(a1);
}
