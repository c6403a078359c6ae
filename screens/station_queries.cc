// The consumers of query answers that every list screen shares (scroll
// buttons, bitmap answers), the fault-filter default check, and the
// selected station's audio settings, read from and written to the module
// that holds the station.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "database/db_server.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "screens/layouts.h"
#include "screens/screen_data.h"
#include "screens/screen_text.h"
#include "screens/smdb_query.h"
#include "screens/station_queries.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/signals.h"
#include "wire/addressing.h"
#include "wire/db_scan.h"
#include "wire/devices.h"
#include "wire/message_types.h"

namespace {

// Screen-machine actions over one device's screen data block and the answer held in
// CurrentPayload. List handlers check whether one more record follows, show or remove a scroll
// button and pass the rest of the answer on, or turn a hex bitmap answer into raw bytes in place
// for later slot actions. The selected station's audio settings go round a loop: a query with
// result event 1352, a handler that stores the answer as levels 0..15, and edits that each send an
// update with result event 1353. Other actions fill the signal hooks, queue an event by the kind
// of thing selected, and send events and relay flips to it.
constexpr int kSpeakerOffset = 5;  // levels 0..15 are shown and written as -5..10
constexpr int kMicOffset = 9;      // gains 0..15 are shown and written as -9..6
// Highest stored level; answers are clamped to it and stepping stops at it.
constexpr int kLevelMax = 15;

// Shows the slot's scroll-down button when one more record of `format` is
// left in the answer; the answer is used up either way.
void ScrollDownIfMore(Device* device, int slot, const char* format) {
  // Without an answer, no more records are assumed and the button is removed.
  bool more = false;
  if (CurrentPayload != nullptr) {
    // The scan runs on a copy, so the answer text itself is left as it was.
    std::string rest(CurrentPayload);
    char* text = nullptr;
    char* tail = nullptr;
    int32_t n1 = 0, n2 = 0;
    // Succeeds only when a full record of the format is left: "7 \"Ann\" " scans as NSR and "EOF"
    // does not, and "7 \"Ann\" " fails NNSR because its second field is a string.
    more = std::strcmp(format, "NSR") == 0 ? DBScanResult(rest.data(), "NSR", &n1, &text, &tail) == 0
                                           : DBScanResult(rest.data(), "NNSR", &n1, &n2, &text, &tail) == 0;
  }
  if (more) {
    WriteButton(device, slot, "");
  } else {
    WriteRemove(device, slot);
  }
  // Cleared in both cases, so the next slot action sees no answer.
  CurrentPayload = nullptr;
}

// Converts a bitmap answer in place: its bytes over the start of the
// answer, which following slot actions test bit by bit.
template <size_t Bytes>
void BitMapInPlace() {
  // The raw bytes overwrite the answer's first Bytes characters, so a shorter answer, such as
  // "[1]" for 32 bytes, could not hold them and is dropped.
  if (CurrentPayload == nullptr || strnlen(CurrentPayload, Bytes) < Bytes) {
    CurrentPayload = nullptr;
    return;
  }
  uint8_t map[Bytes] = {};
  std::string copy(CurrentPayload);
  int scanned;
  // 32 bytes hold 256 bits and 4 bytes hold 32; Bytes picks the scan format at compile time.
  if constexpr (Bytes == 32) {
    scanned = DBScanResult(copy.data(), "B256", map);
  } else {
    scanned = DBScanResult(copy.data(), "B32", map);
  }
  // Text that is long enough but is no bitmap also clears the answer.
  if (scanned != 0) {
    CurrentPayload = nullptr;
    return;
  }
  // CurrentPayload keeps its address, but its first Bytes bytes are now the map rather than text;
  // "[#01000080]" leaves 0x01, 0x00, 0x00, 0x80.
  std::memcpy(CurrentPayload, map, Bytes);
}

// True when the statement was sent or queued; a and b fill the format's two %d.
bool SavedSourceQuery(Device* device, int result_event, const char* format, int a, int b) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return false;
  return SendSMDBQuery(device, data->source.module, result_event, format, a, b) == 0;
}

void ApplyAudioDefaults(ScreenDeviceData* data) {
  // Half duplex, when selectable, defaults to 9 and 10, shown as 4 and 1; everything else defaults
  // to 5 and 9, shown as 0 and 0.
  if (data->duplex_selectable != 0 && data->duplex == 1) {
    data->speaker_level = 9;
    data->microphone_gain = 10;
  } else {
    data->speaker_level = 5;
    data->microphone_gain = 9;
  }
}

}  // namespace

void rtProcessResultScrollDownNSR(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // a1 is the button slot.
  ScrollDownIfMore(device, static_cast<int>(a1), "NSR");
}
void rtProcessResultScrollDownNNSR(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScrollDownIfMore(device, static_cast<int>(a1), "NNSR");
}

// The answer starts with a more-records flag: nonzero shows the slot's scroll button and zero
// removes it. The payload then moves past the flag, so the following slot actions read the
// records; "1 4 \"Bob\" " shows the button and leaves "4 \"Bob\" ".
void rtProcessResultScrollMorePrefix(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const int slot = static_cast<int>(a1);
  int32_t more = 0;
  char* rest = nullptr;
  // An answer that does not start with a number, like an ERROR reply, removes the button and is
  // dropped.
  if (CurrentPayload == nullptr || DBScanResult(CurrentPayload, "NR", &more, &rest) != 0) {
    WriteRemove(device, slot);
    CurrentPayload = nullptr;
    return;
  }
  if (more != 0) {
    WriteButton(device, slot, "");
  } else {
    WriteRemove(device, slot);
  }
  CurrentPayload = rest;
}

// The 256-bit map takes 32 bytes and the 32-bit map takes 4.
void rtProcessBitMap256(Device*, Machine*, intptr_t, intptr_t, intptr_t) { BitMapInPlace<32>(); }
void rtProcessBitMap32(Device*, Machine*, intptr_t, intptr_t, intptr_t) { BitMapInPlace<4>(); }

// Reads the device's own fault filter from this module's database and queues event a1 when the
// filter is 255, a2 otherwise.
void rtQueueEventIfFaultFilterIsDefaultElse(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  const int type = DeviceType(device);
  SMQueryAnswer answer;
  if (type == wire::kTypeMaster || type == wire::kTypePairedMaster) {
    answer = AskSMQuery("select faultfilter from station where index = %d", device->line * 32 + device->address);
  } else if (type >= wire::kTypeMonitor && type <= wire::kTypeAPIPairedMonitor) {
    answer =
        AskSMQuery("select faultfilter from monitor where index = %d", MonitorIndex(device->line, device->address));
  } else if (type == 175) {
    // Type 175 reads monitor record 0.
    answer = AskSMQuery("select faultfilter from monitor where index = %d", 0);
  } else {
    // Other device types queue nothing.
    return;
  }
  int32_t filter = 0;
  // A missing record or an answer that does not scan queues nothing.
  if (DBScanResult(answer.text, "N", &filter) != 0) return;
  rtQueueEvent(device, machine, filter == 255 ? a1 : a2, 0, 0);
}

// ---- the selected station's audio settings

void rtQueryStationAudioInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The source's line and address fill the statement; the answer comes back as event 1352, which
  // rtProcessStationAudioInfo handles.
  SavedSourceQuery(device, 1352, "call stationaudioinfo %d %d", data->source.line, data->source.address);
}

void rtProcessStationAudioInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // A missing answer becomes empty text, which fails the scan below.
  std::string answer = CurrentPayload != nullptr ? std::string(CurrentPayload) : std::string();
  DebugOut("ProcessStationAudioInfo: result \"%s\"\n", answer.c_str());
  int32_t duplex = 0, speaker = 0, mic = 0, selectable = 0;
  // Four numbers in order: duplex, speaker, microphone, selectable. Any failure leaves every field
  // as it was.
  if (DBScanResult(answer.data(), "NNNN", &duplex, &speaker, &mic, &selectable) != 0) {
    DebugOut("ProcessStationAudioInfo: Could not get Station Audio Settings");
    return;
  }
  // Out-of-range answers are clamped here: a wrapped byte would otherwise
  // turn "quieter" into the loudest level.
  data->duplex = static_cast<uint8_t>(duplex);
  // Stored as shown value plus offset: speaker -20 clamps to -5 and stores 0, speaker 10 stores
  // 15, mic 6 stores 15 and mic -9 stores 0.
  data->speaker_level =
      static_cast<uint8_t>(std::clamp<int32_t>(speaker, -kSpeakerOffset, kLevelMax - kSpeakerOffset) + kSpeakerOffset);
  data->microphone_gain =
      static_cast<uint8_t>(std::clamp<int32_t>(mic, -kMicOffset, kLevelMax - kMicOffset) + kMicOffset);
  // Any nonzero selectable value is stored as 1.
  data->duplex_selectable = static_cast<uint8_t>(selectable != 0);
}

void SaveStationAudioSettings(Device* device) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Levels above 15 are pulled down before the offsets come off, so the update never carries more
  // than 10 or 6.
  data->speaker_level = static_cast<uint8_t>(std::min<int>(data->speaker_level, kLevelMax));
  data->microphone_gain = static_cast<uint8_t>(std::min<int>(data->microphone_gain, kLevelMax));
  // Sent to the source's module with result event 1353; levels 9 and 10 write spkrvol = 4 and
  // spkrmicgain = 1.
  SendSMDBQuery(device, data->source.module, 1353,
                "update station set duplex = %d spkrvol = %d spkrmicgain = %d where port = %d and address = %d",
                data->duplex, data->speaker_level - kSpeakerOffset, data->microphone_gain - kMicOffset,
                data->source.line, data->source.address);
}

namespace {
// One stepper serves both levels through a member pointer. The settings are sent even when the
// level already sits at its limit.
void StepLevel(Device* device, uint8_t ScreenDeviceData::*field, int step) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  uint8_t& v = data->*field;
  // Stops at 15 going up and at 0 going down, so the unsigned byte never wraps.
  if (step > 0 && v <= kLevelMax - 1) ++v;
  if (step < 0 && v > 0) --v;
  SaveStationAudioSettings(device);
}
}  // namespace

void rtIncrementStationSpeakerVolume(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  StepLevel(device, &ScreenDeviceData::speaker_level, 1);
}
void rtDecrementStationSpeakerVolume(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  StepLevel(device, &ScreenDeviceData::speaker_level, -1);
}
void rtIncrementStationMicGain(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  StepLevel(device, &ScreenDeviceData::microphone_gain, 1);
}
void rtDecrementStationMicGain(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  StepLevel(device, &ScreenDeviceData::microphone_gain, -1);
}

void rtSetStationAudioSettingsDefault(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The defaults depend on the duplex already stored, so callers set duplex first.
  ApplyAudioDefaults(data);
  SaveStationAudioSettings(device);
}

// Flips duplex and resets both levels to that mode's defaults, so full to half writes 4 and 1; a
// station with one mode is left alone.
void rtToggleSelectedStationDuplex(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || data->duplex_selectable == 0) return;
  data->duplex = data->duplex != 0 ? 0 : 1;
  rtSetStationAudioSettingsDefault(device, machine, 0, 0, 0);
}

void rtSetSelectedStationDuplex(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || data->duplex_selectable == 0) return;
  // Any nonzero a1 selects half duplex (1).
  data->duplex = a1 != 0 ? 1 : 0;
  rtSetStationAudioSettingsDefault(device, machine, 0, 0, 0);
}

void rtCheckStationAudioSettingsNeeded(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Queues 1393 when the station has audio and 1394 when it does not.
  rtQueueEvent(device, machine, data->has_audio != 0 ? 1393 : 1394, 0, 0);
}

int StationSpeakerLevel(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  // Shows the stored level minus the offset; 9 shows "4".
  std::snprintf(out, kProviderTextSize, "%d", data->speaker_level - kSpeakerOffset);
  return 0;
}

int StationMicGainLevel(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  std::snprintf(out, kProviderTextSize, "%d", data->microphone_gain - kMicOffset);
  return 0;
}

// a1 is the full-duplex slot (duplex 0) and a2 the half-duplex slot (duplex 1); the current mode
// gets kColourSelected. A station with one mode has both slots removed.
void rtStationDuplexAudioButtons(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const int full = static_cast<int>(a1), half = static_cast<int>(a2);
  if (data->duplex_selectable == 0) {
    WriteRemove(device, full);
    WriteRemove(device, half);
    return;
  }
  // Colours are set only for slots inside the table.
  if (full >= 0 && full < kSlotCount) data->colour[full] = data->duplex == 0 ? kColourSelected : kColourNormal;
  if (half >= 0 && half < kSlotCount) data->colour[half] = data->duplex == 1 ? kColourSelected : kColourNormal;
  WriteButton(device, full, "Full Duplex");
  WriteButton(device, half, "Half Duplex");
}

// ---- the selection as the audio requests see it

namespace {
// The selected station for the audio requests: none unless something of a
// known kind on a module 1-80 is selected (a fresh, zero-filled block would
// otherwise read as station 0/0/0 on module 0).
int SelectedStationOf(const Device* device, int* module, int* port, int* address, int* side) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  const SavedSource& s = data->source;
  // Accepts kinds 2 to 6 on modules 1 to 80; otherwise the outputs are left untouched.
  if (s.kind < 2 || s.kind > 6 || !SmdbTargetModule(s.module)) return -1;
  *module = s.module;
  *port = s.line;
  *address = s.address;
  *side = s.side;
  return 0;
}

int CalleeProxyPortOf(const Device* device) {
  const ScreenDeviceData* data = ScreenData(device);
  // Returns 0 when the device has no data block.
  return data != nullptr ? data->callee_proxy_port : 0;
}

uint8_t* MultiAudioSubsetOf(Device* device) {
  ScreenDeviceData* data = ScreenData(device);
  // Returns a pointer into the block, so the signal code can change the subset.
  return data != nullptr ? &data->multi_audio_subset : nullptr;
}
}  // namespace

void InstallSelectionSignalHooks() {
  // Overwrites all three hooks each time it runs.
  SignalHooks& hooks = GetSignalHooks();
  hooks.selected_station = SelectedStationOf;
  hooks.callee_proxy_port = CalleeProxyPortOf;
  hooks.multi_audio_subset = MultiAudioSubsetOf;
}

// ---- what kind of thing is selected

void rtQueueSavedSourceType(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const SavedSource& s = data->source;
  // All four fields at kSavedSourceNone is the cleared selection, which queues 1287.
  if (s.kind == kSavedSourceNone && s.module == kSavedSourceNone && s.line == kSavedSourceNone &&
      s.address == kSavedSourceNone) {
    rtQueueEvent(device, machine, 1287, 0, 0);
    return;
  }
  int code = 0;
  // Kind 2 queues 1279, 4 queues 1282, 5 queues 1283 and 6 queues 1284; any other kind queues
  // nothing.
  switch (s.kind) {
    case 2: {
      const int type = DeviceType(device);
      // For device types 55 and 56, a selected master that is the monitor's paired master also
      // queues 1281 first. Paired index 70 on module 12 matches 12/2/6, since 70 / 32 = 2 and 70 %
      // 32 = 6.
      if (type == 55 || type == 56) {
        const int monitor = MonitorIndex(device->line, device->address);
        const int master = MonitorPairedMasterIndex(monitor);
        if (master >= 0 && s.module == MonitorPairedMasterModule(monitor) && s.line == master / 32 &&
            s.address == master % 32) {
          rtQueueEvent(device, machine, 1281, 0, 0);
        }
      }
      // When the device itself is selected, only 1280 is queued and 1279 is skipped.
      if (s.module == MyModule.load() && s.line == device->line && s.address == device->address) {
        rtQueueEvent(device, machine, 1280, 0, 0);
        return;
      }
      code = 1279;
      break;
    }
    case 4:
      code = 1282;
      break;
    case 5:
      code = 1283;
      break;
    case 6:
      code = 1284;
      break;
    default:
      return;
  }
  rtQueueEvent(device, machine, code, 0, 0);
}

// ---- events to the selected thing, and its relays

void rtSendSavedSourceEvent(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const SavedSource& s = data->source;
  // A cleared or zero-filled selection has no module in 1-80 and gets nothing.
  if (!SmdbTargetModule(s.module)) {
    DebugOut("SendSavedSourceEvent: nothing selected to send %d to\n", static_cast<int>(a1));
    return;
  }
  EVTMSG e{};
  e.type = static_cast<int32_t>(a1);
  e.time = static_cast<int32_t>(CurrentTime);
  e.src_type = static_cast<uint8_t>(DeviceType(device) & 0xFF);
  e.src_module = static_cast<uint8_t>(MyModule.load());
  e.src_line = device->line;
  e.src_address = device->address;
  e.dst_module = s.module;
  // Kind 4 always goes as destination type 60; other kinds keep the saved type.
  e.dst_type = s.kind == 4 ? 60 : s.type;
  e.dst_line = s.line;
  e.dst_address = s.address;
  e.side = s.side;
  // This module's own devices hear the event on the local queue; others get it through the target
  // module's SME queue.
  if (s.module == MyModule.load()) {
    QueueLocalEvent(&e);
  } else {
    SendFromEngine(MSG_EVENT, kQueueSme, s.module, s.line, s.address, sizeof e, &e);
  }
}

void rtClearRelayInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Both names are zeroed whole, so the name providers then return -1.
  std::memset(data->relay1_name, 0, sizeof data->relay1_name);
  std::memset(data->relay2_name, 0, sizeof data->relay2_name);
  data->relay2_state = 0;
}

void rtSendRelay2StateChange(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The state flips before sending: 360 when it turns on, 361 when it turns off.
  data->relay2_state = data->relay2_state != 0 ? 0 : 1;
  rtSendSavedSourceEvent(device, machine, data->relay2_state != 0 ? 360 : 361, 0, 0);
}

namespace {
int RelayName(const char* name, size_t size, char* out) {
  // Bounded by size, so a name that fills its field without a NUL is still cut there; an empty
  // name returns -1.
  const size_t n = strnlen(name, size);
  if (n == 0) return -1;
  std::memcpy(out, name, n);
  out[n] = '\0';
  return 0;
}
}  // namespace

int RelayName1(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // At most sizeof - 1 characters are copied, followed by a NUL.
  return data != nullptr ? RelayName(data->relay1_name, sizeof data->relay1_name - 1, out) : -1;
}
int RelayName2(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  return data != nullptr ? RelayName(data->relay2_name, sizeof data->relay2_name - 1, out) : -1;
}
int RelayColor2(Device* device, Machine*, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // On: a 0xCCCCCC background with black text (next function). Off or no block: 0x999999 with
  // white text.
  return data != nullptr && data->relay2_state != 0 ? 0xCCCCCC : 0x999999;
}
int RelayTextColor2(Device* device, Machine*, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  return data != nullptr && data->relay2_state != 0 ? 0x000000 : 0xFFFFFF;
}
