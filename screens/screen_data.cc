#include "screens/screen_data.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/clock_source.h"
#include "platform/debug_out.h"

#include "screens/keypad.h"
#include "screens/mobile_app.h"
#include "screens/orderings.h"
#include "screens/paired.h"
#include "screens/screen_text.h"
#include "screens/station_queries.h"
#include "state/calldb_types.h"
#include "state/lifecycle.h"
#include "state/notices.h"
#include "state/simu.h"
#include "wire/codes.h"
#include "wire/devices.h"

int DeviceType(const Device* device) {
  return device != nullptr && device->definition != nullptr ? device->definition->type : -1;
}

namespace {

bool IsScreenType(int type) { return (type >= 52 && type <= 56) || type == 116 || type == 117; }

}  // namespace

int IsScreenDevice(const Device* device) { return IsScreenType(DeviceType(device)); }

namespace {

constexpr int kTypesWithScreenData = 118;  // every screen type is below

// The screen types whose data block holds the screen data, by type: the
// block sizes are fixed, so they are looked up once.
struct ScreenDataTypes {
  bool holds[kTypesWithScreenData];
};

ScreenDataTypes MakeScreenDataTypes() {
  ScreenDataTypes t{};
  for (int type = 0; type < kTypesWithScreenData; ++type) {
    t.holds[type] = IsScreenType(type) && DeviceDataSize(type) >= sizeof(ScreenDeviceData);
  }
  return t;
}

const ScreenDataTypes kScreenDataTypes = MakeScreenDataTypes();

}  // namespace

// Asked several times for every line drawn: one lookup by type.
ScreenDeviceData* ScreenData(const Device* device) {
  if (device == nullptr || device->data == nullptr || device->definition == nullptr) return nullptr;
  const auto type = static_cast<uint16_t>(device->definition->type);  // a negative type is out of range too
  if (type >= kTypesWithScreenData || !kScreenDataTypes.holds[type]) return nullptr;
  return static_cast<ScreenDeviceData*>(device->data);
}

void ResetScreenData(ScreenDeviceData* data) {
  std::memset(data, 0, sizeof *data);
  data->client_slot = kNoClientSlot;
  ClearSlotStyles(data);
  data->source.kind = kSavedSourceNone;
  data->source.module = kSavedSourceNone;
  data->source.line = kSavedSourceNone;
  data->source.address = kSavedSourceNone;
  for (int i = 0; i < 3; ++i) data->detected_locations[i] = static_cast<int16_t>(wire::kNone16);
  data->fault_filter = 255;
  data->tone_track = kToneNone;
  data->map_picture = kNone16;
}

namespace {

using wire::kFirstButtonPress;
using wire::kLastButtonPress;
using wire::kWidgetPress;
constexpr int kFirstWidgetRegion = 50;

// A call as a call slot's last line showed it: its type, source and source
// name, the list it was drawn for and its position there.
struct SlotCall {
  int32_t type;
  uint8_t module, device_type, line, address, side;
  char name[8];
  CallSlotList list;
  uint8_t position;
};
constexpr SlotCall kNoSlotCall{0, 0, 0, 0, 0, 0, {}, CallSlotList::kNone, 0};

bool SameSlotCall(const SlotCall& a, const SlotCall& b) {
  return a.type == b.type && a.module == b.module && a.device_type == b.device_type && a.line == b.line &&
         a.address == b.address && a.side == b.side && std::memcmp(a.name, b.name, sizeof a.name) == 0 &&
         a.list == b.list && a.position == b.position;
}

// What each monitor's or app's client was sent since its last clear: the
// regions drawn (a press can only come back for one of them) and the call
// each call slot shows (a press acts on that call, whatever has taken its
// place in the list since). Apart from the clears, the call each slot was
// last drawn with and when the slot came to show it: a clear and a redraw
// of the same call leave the client showing what it showed.
struct DrawnScreen {
  std::bitset<256> regions;
  SlotCall calls[kSlotCount];
  SlotCall last[kSlotCount];
  int64_t shown_since_ms[kSlotCount];
  DrawnScreen() {
    Clear();
    std::fill(std::begin(last), std::end(last), kNoSlotCall);
    std::fill(std::begin(shown_since_ms), std::end(shown_since_ms), 0);
  }
  void Clear() {
    regions.reset();
    std::fill(std::begin(calls), std::end(calls), kNoSlotCall);
  }
  void Draw(int slot, const SlotCall& call) {
    calls[slot] = call;
    if (SameSlotCall(last[slot], call)) return;
    last[slot] = call;
    shown_since_ms[slot] = GetClockSource().MonotonicMilliseconds();
  }
};

std::unordered_map<const Device*, DrawnScreen>& DrawnScreens() {
  static std::unordered_map<const Device*, DrawnScreen> drawn;
  return drawn;
}

// The entry of the device that drew last: a redraw notes dozens of lines for
// one device. An entry stays where it is until it is erased.
const Device* g_last_drawing = nullptr;
DrawnScreen* g_last_screen = nullptr;

DrawnScreen& ScreenOf(const Device* device) {
  if (device != g_last_drawing) {
    g_last_screen = &DrawnScreens()[device];
    g_last_drawing = device;
  }
  return *g_last_screen;
}

// The call the lines appended now draw (DrawingCall), or none.
SlotCall g_drawing_call = kNoSlotCall;

void ForgetRegions(const Device* device) {
  DrawnScreens().erase(device);
  if (device == g_last_drawing) g_last_drawing = nullptr;
}

// Monitors and apps: both send presses of buttons the server drew. (TVs
// send none.)
bool TracksPresses(const Device* device) {
  const int type = DeviceType(device);
  return (type >= 52 && type <= 56) || type == 116;
}

void InitializeScreenDeviceData(Device* device) {
  InitializeDeviceData(device);
  if (ScreenDeviceData* data = ScreenData(device)) ResetScreenData(data);
}

void ReleaseScreenDeviceData(Device* device) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  ForgetRegions(device);
  std::free(data->icons);
  std::free(data->sent_icons);
  std::free(data->locations);
  data->icons = data->sent_icons = data->locations = nullptr;
  data->icon_count = data->location_count = 0;
}

int ScreenClientSlot(const Device* device) {
  const ScreenDeviceData* data = ScreenData(device);
  return data != nullptr ? data->client_slot : kNoClientSlot;
}

// The client's slot follows its connection: set on the up event and gone on
// the down event before any machine of the device draws, so nothing drawn
// for a gone client is sent to whoever takes its slot next.
// A press on a region this monitor or app never drew (or cleared since) is
// not the operator's: it is dropped before the machines act on it.
bool PressOnDrawnRegion(Device* device, const EVTMSG* event) {
  int region = -1;
  if (event->type >= kFirstButtonPress && event->type <= kLastButtonPress) {
    region = event->type - kFirstButtonPress;
  } else if (event->type == kWidgetPress) {
    region = kFirstWidgetRegion + event->data2;
  } else {
    return true;
  }
  if (!TracksPresses(device)) return true;
  auto it = DrawnScreens().find(device);
  if (region >= 0 && region < 256 && it != DrawnScreens().end() &&
      it->second.regions.test(static_cast<size_t>(region))) {
    return true;
  }
  DebugOut("ScreenPress: press on region %d that is not drawn on %d:%d dropped\n", region, device->line,
           device->address);
  return false;
}

bool BeforeScreenEvent(Device* device, const EVTMSG* event) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return true;
  if (event->type == kClientUp || event->type == kClientDown) {
    ForgetRegions(device);
    if (event->type == kClientUp) {
      data->client_slot = event->data1;
    } else {
      data->client_slot = kNoClientSlot;
      ClearScreenText(data);  // a half-built batch belongs to the gone client
    }
    return true;
  }
  if (!PairedMasterEventTaken(device, event)) return false;
  return PressOnDrawnRegion(device, event);
}

// A right is held when the open Access record grants it or the record of
// the password entered on this display does, as of now.
bool ScreenRightGranted(Device* device, int right) {
  if (right < kRightNone || right > kRightRedetect) return false;
  return AccessGranted(device, static_cast<AccessRight>(right));
}

}  // namespace

void InstallScreenHooks() {
  EngineHooks& hooks = GetEngineHooks();
  hooks.initialize_device_data = InitializeScreenDeviceData;
  hooks.release_device_data = ReleaseScreenDeviceData;
  hooks.client_slot = ScreenClientSlot;
  hooks.before_device_event = BeforeScreenEvent;
  InstallPairedMonitorHooks();
  InstallSelectionSignalHooks();
  GetSimuHooks().init_definition_orderings = InitDefinitionOrderings;
  hooks.right_granted = ScreenRightGranted;
  SetPushRelayConnectedHook(PushOwedNotifications);
}

namespace {

// A line built otherwise than by a typed writer, read as the client reads
// it, from a copy on the stack. Apart, so that the common typed line does
// not set up this frame's half kilobyte.
[[gnu::noinline]] bool ReadUntypedLine(const ScreenLineText& line, ScreenLineRegion* out) {
  char copy[ScreenLineText::kCapacity + 1];
  const size_t length = std::min(line.size(), ScreenLineText::kCapacity);
  std::memcpy(copy, line.data(), length);
  copy[length] = '\0';
  ScreenLine read;
  if (ReadScreenLine(copy, &read) != ScreenLineRead::kApplied) return false;
  *out = ScreenLineRegion{read.kind, read.id, read.rect};
  return true;
}

}  // namespace

void NoteScreenLine(const Device* device, const ScreenLineText& line) {
  if (!TracksPresses(device)) return;
  // A typed line says what it drew; any other is read as the client reads
  // it.
  ScreenLineRegion l;
  if (const ScreenLineRegion* written = line.region()) {
    l = *written;
  } else if (!ReadUntypedLine(line, &l)) {
    return;
  }
  switch (l.kind) {
    case ScreenLineKind::kClear:
    case ScreenLineKind::kExit:
      ScreenOf(device).Clear();
      break;
    case ScreenLineKind::kRemove:
      if (l.id >= 0 && l.id < 256) {
        DrawnScreen& screen = ScreenOf(device);
        screen.regions.reset(static_cast<size_t>(l.id));
        if (l.id < kSlotCount) screen.calls[l.id] = kNoSlotCall;
      }
      break;
    case ScreenLineKind::kButton:
    case ScreenLineKind::kButton2:
    case ScreenLineKind::kButton2Small:
    case ScreenLineKind::kButton4:
    case ScreenLineKind::kIconWidget:
    case ScreenLineKind::kMapMarker:
    case ScreenLineKind::kImage:
    case ScreenLineKind::kImageCached:
      if (l.id >= 0 && l.id < 256 && ScreenRectHasArea(l.rect)) {
        DrawnScreen& screen = ScreenOf(device);
        screen.regions.set(static_cast<size_t>(l.id));
        // The call the line draws, or none: whatever the slot showed before
        // is gone from the client.
        if (l.id < kSlotCount) screen.Draw(l.id, g_drawing_call);
      }
      break;
    default:
      break;
  }
}

DrawingCall::DrawingCall(const EVTMSG& call, CallSlotList list, int position) {
  SlotCall& c = g_drawing_call;
  c.type = call.data1;
  c.module = call.src_module;
  c.device_type = call.src_type;
  c.line = call.src_line;
  c.address = call.src_address;
  c.side = call.side;
  std::memcpy(c.name, call.name, sizeof c.name);
  c.list = list;
  c.position = static_cast<uint8_t>(position);
}

DrawingCall::~DrawingCall() { g_drawing_call = kNoSlotCall; }

bool DrawnCall(const Device* device, CallSlotList list, int position, EVTMSG* call, int64_t* shown_since_ms) {
  auto it = DrawnScreens().find(device);
  if (it == DrawnScreens().end() || list == CallSlotList::kNone) return false;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    const SlotCall& c = it->second.calls[slot];
    if (c.list != list || c.position != position) continue;
    *shown_since_ms = it->second.shown_since_ms[slot];
    *call = EVTMSG{};
    call->data1 = c.type;
    call->src_module = c.module;
    call->src_type = c.device_type;
    call->src_line = c.line;
    call->src_address = c.address;
    call->side = c.side;
    std::memcpy(call->name, c.name, sizeof call->name);
    return true;
  }
  return false;
}
