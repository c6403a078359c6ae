#include "screens/screen_data.h"

#include <cstdlib>
#include <cstring>

#include "screens/screen_text.h"
#include "state/lifecycle.h"

int DeviceType(const Device* device) {
  return device != nullptr && device->definition != nullptr ? device->definition->type : -1;
}

int IsScreenDevice(const Device* device) {
  const int type = DeviceType(device);
  return (type >= 52 && type <= 56) || type == 116 || type == 117;
}

ScreenDeviceData* ScreenData(const Device* device) {
  if (!IsScreenDevice(device) || device->data == nullptr) return nullptr;
  if (DeviceDataSize(DeviceType(device)) < sizeof(ScreenDeviceData)) return nullptr;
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
  for (int16_t& l : data->detected_locations) l = static_cast<int16_t>(0xFFFF);
  data->fault_filter = 255;
  data->tone_track = kToneNone;
  data->map_picture = kNoPicture;
}

namespace {

void InitializeScreenDeviceData(Device* device) {
  InitializeDeviceData(device);
  if (ScreenDeviceData* data = ScreenData(device)) ResetScreenData(data);
}

void ReleaseScreenDeviceData(Device* device) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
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
void TrackClientSlot(Device* device, const EVTMSG* event) {
  if (event->type != kClientUpEvent && event->type != kClientDownEvent) return;
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  if (event->type == kClientUpEvent) {
    data->client_slot = event->data1;
  } else {
    data->client_slot = kNoClientSlot;
    data->text[0] = '\0';  // a half-built batch belongs to the gone client
  }
}

}  // namespace

void InstallScreenHooks() {
  EngineHooks& hooks = GetEngineHooks();
  hooks.initialize_device_data = InitializeScreenDeviceData;
  hooks.release_device_data = ReleaseScreenDeviceData;
  hooks.client_slot = ScreenClientSlot;
  hooks.before_device_event = TrackClientSlot;
}
