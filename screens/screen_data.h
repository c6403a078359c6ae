// The per-device data block of the screen devices (monitors 52-56, apps 116,
// TVs 117): layout and slot styles, the selected station, the text batch
// that carries screen lines to the device's display client, and the view
// data. State processor thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/signals.h"
#include "state/sm_engine.h"
#include "wire/devices.h"

constexpr int kSlotCount = 50;
// The batch body (text and its NUL, 498 bytes) and the count of its
// characters share the 500 bytes the block keeps for the batch.
constexpr int kScreenTextBufferSize = 500;
constexpr int kScreenTextSize = kScreenTextBufferSize - 2;
constexpr int kNoClientSlot = -1;

#pragma pack(push, 1)
struct SavedSource {
  uint8_t kind;  // 2 master, 3 monitor, 4 station, 5 transmitter, 6 foreign device, 255 none
  uint8_t type;  // device type as a character
  uint8_t module;
  uint8_t line;
  uint8_t address;
  uint8_t side;  // 0 A, 1 B, 2 either
  char name[9];
  char side_letter;
};

struct NotifiedEvent {
  uint8_t module, line, address, side, type;
  int32_t start_time;
};

struct ScreenDeviceData {
  int32_t layout;
  int32_t scroll;
  int32_t client_slot;
  int32_t current_screen;
  int32_t icon[kSlotCount];
  int32_t colour[kSlotCount];
  int32_t text_colour[kSlotCount];
  uint8_t slot_data[kSlotCount];
  SavedSource source;
  int16_t selected_patient;
  int16_t selected_location;
  uint8_t owner_type;
  int16_t owner_index;
  int16_t second_patient;
  int16_t detected_locations[3];
  uint8_t fault_filter;
  uint8_t vacation;
  uint8_t rounding;
  uint8_t duplex;
  uint8_t speaker_level;
  uint8_t microphone_gain;
  uint8_t duplex_selectable;
  uint8_t call_map_index;
  uint8_t call_map_group;
  char relay1_name[9];
  char relay2_name[9];
  uint8_t relay2_state;
  uint8_t side_count;
  uint8_t can_annunciate;
  uint8_t has_check_in;
  uint8_t has_audio;
  uint8_t has_rounding;
  uint8_t page_target_kind;
  uint8_t page_target_index;
  uint8_t original_sender;
  uint16_t selected_message;
  uint8_t multi_audio_subset;
  uint8_t multi_audio_zone;
  uint8_t status_filter;
  char keypad[38];
  uint8_t module_map[10];
  char access_password[33];
  uint8_t tone_track;
  uint8_t tone_interval;
  char text[kScreenTextSize];
  uint16_t text_length;  // characters in text, so no append scans it
  int32_t width;
  int32_t height;
  uint8_t android;
  uint8_t locked;
  uint8_t kv730;
  char push_token[65];
  int32_t callee_proxy_port;
  int32_t caller_proxy_port;
  uint32_t app_audio_address;
  int32_t app_audio_port;
  int32_t last_proxy_packets;
  NotifiedEvent notified_call;
  NotifiedEvent notified_fault;
  char notified_message[168];
  uint8_t views;
  uint8_t active_view;
  uint8_t icon_count;
  void* icons;
  void* sent_icons;
  uint16_t map_picture;
  uint8_t location_count;
  void* locations;
  uint8_t paired_state;
  uint8_t paired_class;
  uint8_t paired_type;
  uint8_t paired_module;
  uint8_t paired_line;
  uint8_t paired_address;
  uint8_t paired_side;
  char paired_name[9];
  char paired_side_letter;
  uint8_t paired_master_connected;
  uint8_t paired_master_silenced;
};
#pragma pack(pop)

static_assert(sizeof(ScreenDeviceData) == kScreenDataSize);
static_assert(offsetof(ScreenDeviceData, source) == kScreenSavedSourceOffset);
static_assert(offsetof(ScreenDeviceData, multi_audio_subset) == kScreenMultiAudioSubsetOffset);
static_assert(offsetof(ScreenDeviceData, callee_proxy_port) == kScreenCalleeProxyPortOffset);
static_assert(offsetof(ScreenDeviceData, text) == 821);
static_assert(offsetof(ScreenDeviceData, width) == 1321);

// Empties the device's text batch; every clear goes through here, so the
// kept length never outlives its text.
inline void ClearScreenText(ScreenDeviceData* data) {
  data->text[0] = '\0';
  data->text_length = 0;
}

constexpr int kToneNone = 255;
using wire::kNone16;

int DeviceType(const Device* device);
int IsScreenDevice(const Device* device);
// The block of a screen device, or NULL (another type, or no memory).
ScreenDeviceData* ScreenData(const Device* device);

// Puts a fresh block in its "none" state: nothing selected, no detected
// locations, default fault filter, no tone, no map picture, no client.
void ResetScreenData(ScreenDeviceData* data);

// Keeps account of the regions a monitor's or app's client has drawn (every
// line the device sends passes here), so presses on anything else can be
// dropped.
class ScreenLineText;
void NoteScreenLine(const Device* device, const ScreenLineText& line);

// The call lists a call slot belongs to: the screen's list (positions
// counted from its scroll) and the frame's two small call buttons.
enum class CallSlotList : uint8_t { kNone, kList, kMini };

// Names the call that the lines appended in its scope draw, at a position
// of a list: the slot such a line draws keeps it until the slot is drawn
// again, removed or cleared, so a press acts on the call the client shows.
class DrawingCall {
 public:
  DrawingCall(const EVTMSG& call, CallSlotList list, int position);
  ~DrawingCall();
  DrawingCall(const DrawingCall&) = delete;
  DrawingCall& operator=(const DrawingCall&) = delete;
};

// The call (its type in data1, its source, side and name) that the device's
// client was last sent at a position of a list, and since when (monotonic
// milliseconds) that slot shows it; false when no slot shows one there.
bool DrawnCall(const Device* device, CallSlotList list, int position, EVTMSG* call, int64_t* shown_since_ms);

// Installs the screen seams in the engine: the data block's start values and
// release, the client slot (set from the client up and down events before
// the device's machines hear them), and the default style.
void InstallScreenHooks();
