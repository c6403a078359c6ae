// Buttons of the selected station's calls and sides, and the colouring of a
// paired monitor's settings buttons from its master's answers.
#include <cstring>
#include <string>

#include "platform/debug_out.h"
#include "screens/annunciation.h"
#include "screens/layouts.h"
#include "screens/providers.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/notices.h"
#include "wire/addressing.h"
#include "wire/db_scan.h"
#include "wire/message_types.h"

namespace {

// A call belongs to the selected station only when all three source fields equal the saved source;
// the side is not compared.
bool FromSelectedStation(const ANNUNEVT* r, const SavedSource& s) {
  return r->net.event.src_module == s.module && r->net.event.src_line == s.line &&
         r->net.event.src_address == s.address;
}

std::string ShortName(int type) {
  // Nine zeroed bytes keep an eight-character name NUL-terminated; a failed lookup is shown as
  // ERROR.
  char name[9] = {};
  if (CallShortName(type, name) != 0) return "ERROR";
  return std::string(name, strnlen(name, 8));
}

// B with icon 0 in the call's colours.
void CallColouredButton(Device* device, int slot, const std::string& text, int type) {
  ScreenRect r;
  // Nothing is drawn when the slot has no corners on this device.
  if (ButtonCorners(device, slot, &r) != 0) return;
  // The text colour is derived from the background colour, not from the call type.
  const int colour = KV782CallColor(type);
  AppendScreenLine(device, ButtonLine(device->address, slot, r, text, 0, colour, KV782CallTextColor(colour)));
}

bool IsPairedMonitor(const Device* device) {
  const int type = DeviceType(device);
  return type == 55 || type == 56;
}

// The answer a query result event carries, copied so it can be scanned.
std::string ResultText() { return CurrentPayload != nullptr ? std::string(CurrentPayload) : std::string(); }

// Slots go grey, then the one whose value matches is highlighted.
void Highlight(ScreenDeviceData* data, std::initializer_list<std::pair<int, int>> slot_for_value, int value) {
  // Every listed slot is written. With value 85 and pairs (11,255), (21,85), (31,50), slot 21 is
  // selected and 11 and 31 go normal; a value found in no pair leaves them all normal.
  for (auto [slot, v] : slot_for_value) {
    data->colour[slot] = v == value ? kColourSelected : kColourNormal;
  }
}

}  // namespace

// Draws in slot a1 the a2-th (counting from zero) class-0 call from the selected station, in list
// order; if there are fewer such calls, the slot is removed.
void rtSelectedStationCallButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  int n = static_cast<int>(a2);
  for (const LCell* c = CallList; c != nullptr; c = c->next) {
    const ANNUNEVT* r = static_cast<const ANNUNEVT*>(c->item);
    if (!FromSelectedStation(r, data->source) || RecordCallClass(r) != 0) continue;
    // Counts down past the first a2 matches: with a2 = 1 the first match is skipped and the second
    // is drawn.
    if (n-- > 0) continue;
    std::string text = ShortName(r->net.event.data1);
    // A side other than 2 adds its letter as a suffix, so side letter A turns a name into name-A.
    if (r->net.event.side != 2) text += std::string("-") + r->net.event.side_letter;
    CallColouredButton(device, static_cast<int>(a1), text, r->net.event.data1);
    return;
  }
  WriteRemove(device, static_cast<int>(a1));
}

// Draws slot a1 from the first selected-station call whose class is nonzero and matches a2 (0
// matches any class) and, when a3 is nonzero, shares a bit of data3 with it; if none qualifies, a
// label for the wanted class is drawn in normal and white.
void rtSelectedStationStatusButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  const ScreenDeviceData* data = ScreenData(device);
  ScreenRect rect;
  if (data == nullptr || ButtonCorners(device, static_cast<int>(a1), &rect) != 0) return;
  const int wanted = static_cast<int>(a2);
  const uint32_t mask = static_cast<uint32_t>(a3);
  for (const LCell* c = CallList; c != nullptr; c = c->next) {
    const ANNUNEVT* r = static_cast<const ANNUNEVT*>(c->item);
    if (!FromSelectedStation(r, data->source)) continue;
    const int call_class = RecordCallClass(r);
    if (call_class == 0 || (wanted != 0 && call_class != wanted)) continue;
    if (mask != 0 && (static_cast<uint32_t>(r->net.event.data3) & mask) == 0) continue;
    CallColouredButton(device, static_cast<int>(a1), ShortName(r->net.event.data1), r->net.event.data1);
    return;
  }
  const char* label = "ERROR";
  switch (wanted) {
    case 1:
      label = "L1";
      break;
    case 2:
      label = "L2";
      break;
    case 3:
      label = "L3";
      break;
    case 4:
      label = "Stat";
      break;
    case 5:
      label = "Attend";
      break;
    case 6:
      // Class 6 is labelled by exact mask only: 0x10000 or 0x20000, while a mask such as 0x30000
      // gives ERROR.
      label = mask == 0x10000 ? "Status 1" : mask == 0x20000 ? "Status 2" : "ERROR";
      break;
    default:
      break;
  }
  AppendScreenLine(device,
                   ButtonLine(device->address, static_cast<int>(a1), rect, label, 0, kColourNormal, kColourWhite));
}

void rtSelectedStationSideButtons(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const intptr_t slots[3] = {a1, a2, a3};  // All, A, B
  // Saved side 2 highlights All (index 0), side 0 highlights A, side 1 highlights B, and any other
  // side highlights none.
  const int highlighted = data->source.side == 2 ? 0 : data->source.side == 0 ? 1 : data->source.side == 1 ? 2 : -1;
  for (int k = 0; k < 3; ++k) {
    // Only slots below kSlotCount are coloured; the writes below take the slots as given.
    if (slots[k] >= 0 && slots[k] < kSlotCount)
      data->colour[slots[k]] = k == highlighted ? kColourSelected : kColourNormal;
  }
  // One side shows All and A, and two sides add B; with no sides none of the three is written,
  // though their colours are still set above.
  if (data->side_count >= 1) {
    WriteButton(device, static_cast<int>(a1), "All");
    WriteButton(device, static_cast<int>(a2), "A");
  }
  if (data->side_count >= 2) WriteButton(device, static_cast<int>(a3), "B");
}

void rtProcessPairedSettings(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  std::string answer = ResultText();
  int32_t tone = -1, voice = -1, preannounce = 0;
  // Expects three numbers in the order tone, voice, preannounce; a malformed answer is logged and
  // leaves every colour unchanged.
  if (DBScanResult(answer.data(), "NNN", &tone, &voice, &preannounce) != 0) {
    DebugOut("ProcessPairedVolumes: invalid result.\n");
    return;
  }
  // Tone 255, 85 or 50 selects slot 11, 21 or 31; voice 65, 50, 35 or 20 selects slot 14, 24, 34
  // or 33.
  Highlight(data, {{11, 255}, {21, 85}, {31, 50}}, tone);
  Highlight(data, {{14, 65}, {24, 50}, {34, 35}, {33, 20}}, voice);
  data->colour[47] = preannounce != 0 ? kColourSelected : kColourNormal;
}

void rtProcessPairedHandsetThreshold(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  std::string answer = ResultText();
  int32_t threshold = -1;
  if (DBScanResult(answer.data(), "N", &threshold) != 0) {
    DebugOut("ProcessPairedHandsetThreshold: invalid result.\n");
    return;
  }
  // Threshold 0, 1 or 2 selects slot 11, 21 or 31; any other value leaves all three normal.
  Highlight(data, {{11, 0}, {21, 1}, {31, 2}}, threshold);
}

void rtSendPairedVolumes(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Acts only for device types 55 and 56 when an ExtAPI interface slot exists; it forwards tone
  // and voice as an event whose source is the master monitor.
  if (!IsPairedMonitor(device) || InterfaceIdSlot(&ExtAPIInterfaceId) < 0) return;
  const int index = MonitorIndex(device->line, device->address);
  const int master_module = MonitorPairedMasterModule(index);
  const int master = MonitorPairedMasterIndex(index);
  // A negative master module or master index means there is no master, so nothing is sent.
  if (master_module < 0 || master < 0) return;
  EVTMSG e{};
  e.type = 2193;
  e.src_module = static_cast<uint8_t>(master_module);
  e.src_type = 50;
  e.src_line = static_cast<uint8_t>(master / 32);
  e.src_address = static_cast<uint8_t>(master % 32);
  e.dst_module = device->module;
  e.dst_type = 51;
  e.dst_line = device->line;
  e.dst_address = device->address;
  std::string answer = ResultText();
  int32_t tone = 0, voice = 0;
  // A malformed answer still sends the event, with tone and voice both zero.
  if (DBScanResult(answer.data(), "NN", &tone, &voice) != 0) {
    DebugOut("SendPairedVolumesToExtAPI: invalid result.\n");
    tone = voice = 0;
  }
  e.data1 = tone;
  e.data2 = voice;
  SendToEventIf(MSG_EVENT, InterfaceIdSlot(&ExtAPIInterfaceId), sizeof e, &e);
}
