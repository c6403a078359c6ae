// Call, status and fault buttons, the providers of texts and colours the
// machine tables name, and the actions that record what the connected
// display client is.
#include "screens/providers.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "database/db_server.h"
#include "platform/debug_out.h"
#include "platform/hv_time.h"
#include "platform/settings.h"
#include "screens/annunciation.h"
#include "screens/layouts.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/notices.h"
#include "state/simu.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/db_scan.h"
#include "wire/devices.h"

namespace {

using wire::kNone16;
using wire::kTypeTV;

// Device types 51 through 56 count as monitors here; the paired checks further down single out 55
// and 56 within this range.
bool IsMonitorType(int type) { return type >= 51 && type <= 56; }

// A location is usable only when it is non-negative and not the kNone16 marker, so both -1 and
// kNone16 read as no location.
bool ValidLocation(int location) { return location >= 0 && location != kNone16; }

std::string RecordName(const ANNUNEVT* r) {
  // The event name field need not be NUL-terminated, so strnlen caps the copy at the field's size.
  return std::string(r->net.event.name, strnlen(r->net.event.name, sizeof r->net.event.name));
}

std::string LocationName(int location) {
  char name[131] = {};
  // An invalid index or a failed lookup both give an empty string, which callers use as the signal
  // to leave the item out.
  if (!ValidLocation(location) || GetLocationName(location, name) != 0) return "";
  return std::string(name, strnlen(name, sizeof name));
}

std::string PatientName(int patient) {
  char name[51] = {};
  // The same negative or kNone16 test as ValidLocation guards the patient index before the lookup.
  if (patient < 0 || patient == kNone16 || GetPatientName(patient, name) != 0) return "";
  return std::string(name, strnlen(name, sizeof name));
}

// Up to two patients whose default location and side match (the quick
// select answers every index in one line).
void AddPatientsAt(int location, int side, std::vector<std::string>* items) {
  // Side 0 or 1 also matches patients recorded with side 2, and any other side matches all three;
  // the default kept_side of 2 therefore gives "[ 0 1 2 ]".
  const char* sides = side == 0 ? "[ 0 2 ]" : side == 1 ? "[ 1 2 ]" : "[ 0 1 2 ]";
  SMQueryAnswer answer =
      AskSMQuery("quickselect index from patient where defaultlocation = %d and defaultside in %s", location, sides);
  if (answer.EndOfAnswers()) return;
  char* rest = answer.text;
  // The scan format "NR" reads one number and returns the remainder in rest, so each pass moves
  // one index along the answer; the loop stops early when no number is left. A patient with an
  // empty name still uses up one of the two passes.
  for (int found = 0; found < 2; ++found) {
    int32_t patient = -1;
    if (DBScanResult(rest, "NR", &patient, &rest) != 0) return;
    std::string name = PatientName(patient);
    if (!name.empty()) items->push_back(name);
  }
}

bool ShowsPatients(const Device* device) {
  // Monitors and apps always list patients, while a TV lists them only when its own setting for
  // that TV index is positive.
  const int type = DeviceType(device);
  if (IsMonitorType(type) || type == kTypeApp) return true;
  if (type == kTypeTV) return TVShowPatients(TVIndex(device->line, device->address)) > 0;
  return false;
}

}  // namespace

int KV782CallColor(int type) {
  // The switch maps the call type's screen colour code 2 to 8 onto a fixed RGB value; any other
  // code, including a failed lookup, falls to the default value.
  switch (CallScreenColor(type)) {
    case 2:
      return 0xFF66FF;
    case 3:
      return 0xFF0000;
    case 4:
      return 0xFF6600;
    case 5:
      return 0xFFFF00;
    case 6:
      return 0x339933;
    case 7:
      return 0x0000FF;
    case 8:
      return 0xAA66FF;
    default:
      return 0xE4E4E4;
  }
}

int KV782CallTextColor(int colour) {
  // Only the listed light faces get text colour 0; every other face, including any value not in
  // the list, gets kColourWhite.
  switch (colour) {
    case 0xCCCCCC:
    case 0xE4E4E4:
    case 0xFF6600:
    case 0xFF66FF:
    case 0xFFFF00:
    case 0xFFFFFF:
      return 0;
    default:
      return kColourWhite;
  }
}

std::string SourceText(const ANNUNEVT* record) {
  // Side 2 means no side, so only sides other than 2 get a dash and the side letter; a record
  // named N on side 0 with letter L gives "N-L".
  std::string text = RecordName(record);
  if (record->net.event.side != 2) {
    text += '-';
    text += record->net.event.side_letter;
  }
  return text;
}

std::string CutButtonText(std::string text) {
  // Text of 64 characters or more keeps its first 60 and gains "...", so a 70-character text
  // becomes 63 characters and a 63-character text is left as it is.
  if (text.size() >= 64) text = text.substr(0, 60) + "...";
  return text;
}

std::string CallButtonExtra(const Device* device, const ANNUNEVT* record) {
  const int type = DeviceType(device);
  // Only monitors, apps and TVs get the extra line; every other device type gets an empty string
  // and the button shows no third text.
  if (!IsMonitorType(type) && type != kTypeApp && type != kTypeTV) return "";
  const bool app = type == kTypeApp;
  const bool patients = ShowsPatients(device);
  const EVTMSG& e = record->net.event;
  std::vector<std::string> items;
  // kept_location and kept_side record where to look up patients after the switch; they stay at -1
  // and 2 unless a case below sets them, and -1 fails ValidLocation, so no lookup happens.
  int kept_location = -1, kept_side = 2;
  switch (e.data2) {
    case kClassTransmitter: {
      const int index = TransmitterIndex(e.src_line, e.src_address);
      if (HWTypeMobile(TransHWType(index)) > 0) {
        // For mobile transmitters the low 16 bits of data3 carry the detected location, and
        // kNone16 there means none was detected.
        const int detected = e.data3 & 0xFFFF;
        // On an app the transmitter's patient is named only when no location was detected; other
        // devices name the patient whenever they show patients at all.
        if (patients && (!app || detected == kNone16)) {
          std::string name = PatientName(GetTransPatient(index));
          if (!name.empty()) items.push_back(name);
        }
        std::string where = LocationName(detected);
        if (!where.empty()) items.push_back(where);
      } else {
        const int location = GetTransLocation(index);
        std::string where = LocationName(location);
        if (!where.empty()) items.push_back(where);
        // Apps never get the patient lookup at a fixed transmitter's location; other devices keep
        // the location for the lookup at the end.
        if (!app) kept_location = location;
      }
      break;
    }
    case kClassForeign: {
      const int index = ForeignIndex(e.src_line, e.src_address);
      // A foreign device type of zero or less is treated as fixed at a location with a side;
      // positive types are treated like mobile transmitters.
      if (ForeignDeviceType(index) <= 0) {
        const int location = ForeignDeviceLocation(index);
        const int side = ForeignDeviceLocationSide(index);
        std::string where = LocationName(location);
        if (!where.empty()) {
          // Only sides 0 and 1 ask for a letter, and a non-positive answer adds none, so the item
          // reads "Location-L" or just "Location".
          const int letter = side == 0 || side == 1 ? GetLocationSideName(location, side) : 0;
          if (letter > 0) where += std::string("-") + static_cast<char>(letter);
          items.push_back(where);
        }
        if (!app) {
          kept_location = location;
          kept_side = side;
        }
      } else {
        const int detected = e.data3 & 0xFFFF;
        if (!app || detected == kNone16) {
          const int device_type = ForeignDeviceType(index);
          // Only foreign device types 1 and 3 carry a patient to name.
          if (patients && (device_type == 1 || device_type == 3)) {
            std::string name = PatientName(GetForeignPatient(index));
            if (!name.empty()) items.push_back(name);
          }
        }
        std::string where = LocationName(detected);
        if (!where.empty()) items.push_back(where);
      }
      break;
    }
    case kClassStation4:
      if (patients) {
        kept_location = StationLocation(e.src_module, e.src_line * 32 + e.src_address);
        kept_side = e.side;
      }
      break;
    default:
      break;
  }
  // Patients at the kept location come after every item added above, and AddPatientsAt adds at
  // most two of them.
  if (patients && ValidLocation(kept_location)) AddPatientsAt(kept_location, kept_side, &items);
  std::string text;
  // Items are joined with ", " and the whole text is cut to the button length; for example, a
  // patient, a location and one more patient become "P1, Loc, P2".
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return CutButtonText(text);
}

namespace {

std::string CallName(int type, bool long_name) {
  char name[25] = {};
  // A long name may use up to 24 characters and a short name up to 8; the 25-byte buffer leaves
  // room for the terminator.
  const int rc = long_name ? CallLongName(type, name) : CallShortName(type, name);
  // A failed name lookup shows "ERROR" on the button rather than removing it.
  if (rc != 0) return "ERROR";
  return std::string(name, strnlen(name, long_name ? 24 : 8));
}

std::string FaultName(int type) {
  char name[9] = {};
  // Fault names are read as short names of up to 8 characters, and a failed lookup shows "ERROR".
  if (FaultShortName(type, name) != 0) return "ERROR";
  return std::string(name, strnlen(name, 8));
}

int Scroll(const Device* device) {
  const ScreenDeviceData* data = ScreenData(device);
  // Without screen data the list is read from the top.
  return data != nullptr ? data->scroll : 0;
}

// Draws the entry into the slot with `draw`, or removes the slot.
template <class Draw>
void EntryButton(Device* device, intptr_t slot, const ANNUNEVT* entry, Draw draw) {
  // Without screen data or button corners for the slot, nothing is drawn or removed, so the slot
  // keeps whatever it showed before.
  ScreenRect r;
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || ButtonCorners(device, static_cast<int>(slot), &r) != 0) return;
  if (entry == nullptr) {
    // A null entry means the list has run out at this slot, so a remove line is sent for it
    // instead of a button.
    AppendScreenLine(device, RemoveLine(device->address, static_cast<int>(slot), r));
    return;
  }
  // The slot's face and text colours come from the per-slot arrays, indexed by the same slot
  // number.
  draw(r, data->colour[slot], data->text_colour[slot]);
}

}  // namespace

void rtCallButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  // a1 is the slot, a2 the position past the current scroll, and a3 chooses long names when it is
  // non-zero.
  const ANNUNEVT* call = NthCall(device, Scroll(device) + static_cast<int>(a2));
  EntryButton(device, a1, call, [&](const ScreenRect& r, int face, int text_colour) {
    // drawing is a local object that lives until the lambda returns, so it spans the
    // AppendScreenLine call below.
    const DrawingCall drawing(call->net.event, CallSlotList::kList, static_cast<int>(a2));
    const int type = call->net.event.data1;
    const int colour = KV782CallColor(type);
    // The age is in seconds; the "min" text appears only from 60 seconds on, so an age of 150
    // shows "2 min" and an age of 59 shows nothing.
    const long age = static_cast<long>(CurrentTime) - call->net.event.time;
    const std::string minutes = age >= 60 ? std::to_string(age / 60) + " min" : "";
    AppendScreenLine(device, Button4Line(device->address, static_cast<int>(a1), r, CallName(type, a3 != 0),
                                         SourceText(call), minutes, CallButtonExtra(device, call), colour, face,
                                         KV782CallTextColor(colour), text_colour));
  });
}

namespace {

// B2 (or B2SM) of a call or status call: short name and source on the
// call's colours and the slot's.
void TwoTextCallButton(Device* device, intptr_t slot, const ANNUNEVT* call, bool small, CallSlotList list,
                       int position) {
  // The call's own type colour fills one part of the button and the slot's face colour the other,
  // each paired with its own text colour.
  EntryButton(device, slot, call, [&](const ScreenRect& r, int face, int text_colour) {
    const DrawingCall drawing(call->net.event, list, position);
    const int colour = KV782CallColor(call->net.event.data1);
    AppendScreenLine(
        device, Button2Line(small, device->address, static_cast<int>(slot), r, CallName(call->net.event.data1, false),
                            SourceText(call), colour, face, KV782CallTextColor(colour), text_colour));
  });
}

}  // namespace

void rtMiniCallButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  // The mini list ignores scrolling: a2 is passed as the call position both for the lookup and for
  // the drawing.
  TwoTextCallButton(device, a1, NthCall(device, static_cast<int>(a2)), true, CallSlotList::kMini, static_cast<int>(a2));
}

void rtStatusButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  // The status list needs screen data for its filter, so without it no button is drawn or removed.
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Status buttons use the scrolled position and this device's status filter, and pass kNone with
  // position 0 for the drawing.
  TwoTextCallButton(device, a1, NthStatus(device, Scroll(device) + static_cast<int>(a2), data->status_filter), false,
                    CallSlotList::kNone, 0);
}

void rtFaultButton(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  // Fault buttons use the scrolled position like call buttons but always show the short fault name
  // on a light grey background with text colour 0.
  const ANNUNEVT* fault = NthFault(device, Scroll(device) + static_cast<int>(a2));
  EntryButton(device, a1, fault, [&](const ScreenRect& r, int face, int text_colour) {
    AppendScreenLine(device,
                     Button2Line(false, device->address, static_cast<int>(a1), r, FaultName(fault->net.event.data1),
                                 SourceText(fault), kColourLightGrey, face, 0, text_colour));
  });
}

void rtSetStatusFilter(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // The filter is stored as uint8_t, so only the low byte of a1 is kept; 258 becomes 2.
  if (ScreenDeviceData* data = ScreenData(device)) data->status_filter = static_cast<uint8_t>(a1);
}

// ---------------------------------------------------------------- text providers

namespace {

int Text(char* out, const char* text) {
  // Text longer than kProviderTextSize - 1 characters is cut by snprintf, and the result always
  // reports success.
  snprintf(out, kProviderTextSize, "%s", text);
  return 0;
}

int ShowIf(bool shown, char* out, const char* text = "") {
  // Providers return -1 to hide their element and 0 with text written to show it; the text
  // defaults to empty when only visibility matters.
  if (!shown) return -1;
  return Text(out, text);
}

bool BrokenDownNow(struct tm* tm) {
  // The broken-down time is UTC from gmtime_r, not local time.
  const time_t now = sm_time();
  return gmtime_r(&now, tm) != nullptr;
}

}  // namespace

int WallClock(Device*, Machine*, char* out, intptr_t) {
  struct tm tm;
  if (!BrokenDownNow(&tm)) return -1;
  // The hour has no leading zero, so 9 hours and 5 minutes prints "9:05".
  snprintf(out, kProviderTextSize, "%d:%02d", tm.tm_hour, tm.tm_min);
  return 0;
}

int DateAndTime(Device*, Machine*, char* out, intptr_t) {
  struct tm tm;
  if (!BrokenDownNow(&tm)) return -1;
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  snprintf(out, kProviderTextSize, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min);
  return 0;
}

// Scrolling up is offered only when the list is scrolled past its first entry.
int ScrollUpButton(Device* device, Machine*, char* out, intptr_t) { return ShowIf(Scroll(device) > 0, out); }

int ScrollDownCalls(Device* device, Machine*, char* out, intptr_t arg) {
  // Scrolling down is offered when an entry exists arg places past the current scroll position,
  // with arg being the number of rows on the screen.
  return ShowIf(NthCall(device, Scroll(device) + static_cast<int>(arg)) != nullptr, out);
}

int ScrollDownStatus(Device* device, Machine*, char* out, intptr_t arg) {
  const ScreenDeviceData* data = ScreenData(device);
  // Without screen data, filter 0 is used for the look-ahead.
  const int filter = data != nullptr ? data->status_filter : 0;
  return ShowIf(NthStatus(device, Scroll(device) + static_cast<int>(arg), filter) != nullptr, out);
}

int ScrollDownFaults(Device* device, Machine*, char* out, intptr_t arg) {
  return ShowIf(NthFault(device, Scroll(device) + static_cast<int>(arg)) != nullptr, out);
}

int MoreCalls(Device* device, Machine*, char* out, intptr_t arg) {
  // Same look-ahead as ScrollDownCalls, but the shown element carries the "More Calls..." text.
  return ShowIf(NthCall(device, Scroll(device) + static_cast<int>(arg)) != nullptr, out, "More Calls...");
}

// Looks at the first fault with no scroll, so the element shows whenever any fault is listed.
int AnyFaults(Device* device, Machine*, char* out, intptr_t) { return ShowIf(NthFault(device, 0) != nullptr, out); }

int InfoAddress(Device* device, Machine*, char* out, intptr_t) {
  snprintf(out, kProviderTextSize, "%d", device->address);
  return 0;
}

int InfoVersionName(Device*, Machine*, char* out, intptr_t) { return Text(out, "1.55.3"); }

int TimeDialString(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  // Each of the 12 positions shows the typed key when there is one and its placeholder letter
  // otherwise; typing "12" gives "Set Time: 12yy-mm-dd hh:mm".
  static const char kPlaceholders[] = "yyyymmddhhmm";
  char c[12];
  const size_t typed = strnlen(data->keypad, sizeof data->keypad);
  // Keys beyond the twelfth are not shown.
  for (size_t i = 0; i < 12; ++i) c[i] = i < typed ? data->keypad[i] : kPlaceholders[i];
  snprintf(out, kProviderTextSize, "Set Time: %c%c%c%c-%c%c-%c%c %c%c:%c%c", c[0], c[1], c[2], c[3], c[4], c[5], c[6],
           c[7], c[8], c[9], c[10], c[11]);
  return 0;
}

// ---------------------------------------------------------------- colour providers

int AnyCallColor(Device* device, Machine*, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Screen 1 is the call list screen, so its tab shows as selected whatever the calls are.
  if (data != nullptr && data->current_screen == 1) return kColourSelected;
  // The frame's two small call buttons already show the first two calls.
  return NthCall(device, 2) != nullptr ? kColourRed : kColourDarkBlue;
}

int AnyStatusColor(Device* device, Machine*, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Screen 2 plays the same role for the status list; otherwise any status at all, with filter 0,
  // turns the tab red.
  if (data != nullptr && data->current_screen == 2) return kColourSelected;
  return NthStatus(device, 0, 0) != nullptr ? kColourRed : kColourDarkBlue;
}

int MonitorToneSilenceColor(Device* device, Machine*, intptr_t) {
  const int type = DeviceType(device);
  // A non-monitor device gets colour 0.
  if (!IsMonitorType(type)) return 0;
  // Types 55 and 56 take the silence state stored from their paired master; other monitors ask
  // MonitorSilenced about themselves.
  if (type == 55 || type == 56) {
    const ScreenDeviceData* data = ScreenData(device);
    return data != nullptr && data->paired_master_silenced ? kColourYellow : kColourLightGrey;
  }
  return MonitorSilenced(device) ? kColourYellow : kColourLightGrey;
}

// ---------------------------------------------------------------- the display client

void rtSaveAppInterfaceId(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  // The id comes from the event being handled, so this action does nothing when run outside an
  // event.
  if (data == nullptr || CurrentEvent == nullptr) return;
  // The client's slot number is taken from data1 of the current event.
  data->client_slot = CurrentEvent->data1;
  DebugOut("App interface id %d saved\n", data->client_slot);
}

void rtSetScreenSize(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) {
    // The width and height come straight from the action's arguments, without checks.
    data->width = static_cast<int32_t>(a1);
    data->height = static_cast<int32_t>(a2);
  }
}

void rtUpdateScreenSize(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || CurrentEvent == nullptr) return;
  // The event carries the width in data2 and the height in data3.
  data->width = CurrentEvent->data2;
  data->height = CurrentEvent->data3;
}

void rtUpdateIsAndroid(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || CurrentEvent == nullptr) return;
  // Bit 0 of the event priority flags an Android client, and only that case queues kAppIsAndroid
  // for the machine to react to.
  data->android = CurrentEvent->priority & 1;
  if (data->android) rtQueueEvent(device, machine, wire::kAppIsAndroid, 0, 0);
}

void rtUpdateIsLocked(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  // Bit 1 of the same priority field carries the lock flag, so priority 3 would set both android
  // and locked.
  if (data != nullptr && CurrentEvent != nullptr) data->locked = (CurrentEvent->priority >> 1) & 1;
}

void rtUpdateIsKV730(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  // Here any non-zero priority counts, so priority 2 sets kv730 to true.
  if (data != nullptr && CurrentEvent != nullptr) data->kv730 = CurrentEvent->priority != 0;
}

void rtCheckIsKV730(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // The stored flag is turned into one of two events so the machine can branch on it.
  if (data != nullptr) rtQueueEvent(device, machine, data->kv730 ? wire::kIsKV730 : wire::kIsNotKV730, 0, 0);
}

void rtCheckMonitorType(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // Types 51 and 53 share one event; any type without a case, non-monitors included, only logs.
  switch (DeviceType(device)) {
    case 51:
    case 53:
      rtQueueEvent(device, machine, wire::kIsStandardMonitor, 0, 0);
      break;
    case 52:
      rtQueueEvent(device, machine, wire::kIsMainMonitor, 0, 0);
      break;
    case 54:
      rtQueueEvent(device, machine, wire::kIsNonInteractiveMonitor, 0, 0);
      break;
    case 55:
      rtQueueEvent(device, machine, wire::kIsPairedMonitor, 0, 0);
      break;
    default:
      DebugOut("CheckMonitorType: Unknown device");
  }
}

void rtDebugFunc(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  char text[kProviderTextSize];
  // a1 picks the text provider and a2 is its argument; a failing provider logs a fixed error text
  // instead.
  const char* shown = CallTextProvider(device, machine, a1, a2, text) == 0 ? text : "DebugFunc function error";
  // The text travels to rtDebugStr as a pointer cast to intptr_t, and the buffer stays alive until
  // that call returns.
  rtDebugStr(device, machine, reinterpret_cast<intptr_t>(shown), 0, 0);
}

namespace {

void SendNow(Device* device, Machine* machine, const ScreenLineText& line) {
  // Flushing right after appending sends the line at once instead of waiting for the next flush.
  AppendScreenLine(device, line);
  Flush782Text(device, machine);
}

// A zero argument stands for an empty string, so a missing text sends "" instead of dereferencing
// null.
const char* TextArg(intptr_t a) { return a != 0 ? reinterpret_cast<const char*>(a) : ""; }

}  // namespace

void rtPingApp(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) { SendNow(device, machine, PingLine()); }

void rtGo(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  // a1 is the target text and a2 a number passed along with it to GoLine.
  SendNow(device, machine, GoLine(TextArg(a1), static_cast<int>(a2)));
}

void rtLaunchURL(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  SendNow(device, machine, LaunchUrlLine(TextArg(a1)));
}

// A provider's address (its argument 0); nothing when it has none.
void rtLaunchURLFunc(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  char url[kProviderTextSize];
  // a1 selects the provider; a provider that fails or hides sends nothing.
  if (CallTextProvider(device, machine, a1, 0, url) != 0) return;
  SendNow(device, machine, LaunchUrlLine(url));
}

int MakerWebSite(Device*, Machine*, char* out, intptr_t) {
  const std::string& site = GetSettings().maker_web_site;
  // An empty setting hides the provider, so rtLaunchURLFunc sends nothing for it.
  if (site.empty()) return -1;
  if (site.size() >= static_cast<size_t>(kProviderTextSize)) {  // a cut address would open the wrong page
    DebugOut("MakerWebSite: address of %zu characters is too long to launch\n", site.size());
    return -1;
  }
  // The length check above makes sure this copy is never cut.
  snprintf(out, kProviderTextSize, "%s", site.c_str());
  return 0;
}

void rtExitApp(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) { SendNow(device, machine, ExitLine()); }

// ---------------------------------------------------------------- more text providers

namespace {

bool IsPaired(const Device* device) {
  // Types 55 and 56 are the paired kinds for all the master and reset texts below.
  const int type = DeviceType(device);
  return type == 55 || type == 56;
}

int NameText(char* out, int rc, const char* name) {
  if (rc != 0) return -1;
  // At most 8 characters of the name are shown, matching the 9-byte name buffers callers use.
  snprintf(out, kProviderTextSize, "%.8s", name);
  return 0;
}

// A location name for a button: cut to 60 characters and "..." from 64 on;
// removed when it cannot be read.
int LocationNameButtonSafe(int location, char* out) {
  // Returns -1 both for an invalid location and for a failed lookup, so the button is hidden in
  // either case.
  char name[131] = {};
  if (!ValidLocation(location) || GetLocationName(location, name) != 0) return -1;
  return Text(out, CutButtonText(std::string(name, strnlen(name, sizeof name))).c_str());
}

const char* KindTitle(int kind, bool app_short) {
  // Kinds 2 to 6 each have a format with one %s for the source name; any other kind gives nullptr
  // and the caller hides its text.
  switch (kind) {
    case 2:
      return "Master %s";
    case 3:
      return "Monitor %s";
    case 4:
      return "Station %s";
    case 5:
      // Only the apps' title uses the short "Trans" form.
      return app_short ? "Trans %s" : "Transmitter %s";
    case 6:
      return "Device %s";
    default:
      return nullptr;
  }
}

// The saved name is not assumed to be NUL-terminated, so strnlen caps it at the field size.
std::string SourceName(const SavedSource& s) { return std::string(s.name, strnlen(s.name, sizeof s.name)); }

int QuotedKeypad(const Device* device, char* out, bool keep_when_empty) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  const size_t typed = strnlen(data->keypad, sizeof data->keypad);
  // An empty keypad hides the text unless keep_when_empty is set, in which case it shows "''".
  if (typed == 0 && !keep_when_empty) return -1;
  // The typed keys are shown in single quotes, so "42" becomes "'42'".
  snprintf(out, kProviderTextSize, "'%.*s'", static_cast<int>(typed), data->keypad);
  return 0;
}

}  // namespace

int InfoDeviceName(Device* device, Machine*, char* out, intptr_t) {
  char name[9] = {};
  const int type = DeviceType(device);
  // Apps and monitors read their names from separate tables keyed by line and address; other
  // device types hide the name.
  if (type == kTypeApp) return NameText(out, MobileAppName(AppIndex(device->line, device->address), name), name);
  if (IsMonitorType(type)) return NameText(out, MonitorName(MonitorIndex(device->line, device->address), name), name);
  return -1;
}

int InfoMACAddressSystem(Device*, Machine*, char* out, intptr_t) { return Text(out, SystemMACText); }
int InfoMACAddressFacility(Device*, Machine*, char* out, intptr_t) { return Text(out, FacilityMACText); }
int InfoIPAddressFacility(Device*, Machine*, char* out, intptr_t) { return Text(out, FacilityIPText); }

// The "Master" label shows only on paired monitors.
int InfoMasterLabel(Device* device, Machine*, char* out, intptr_t) { return ShowIf(IsPaired(device), out, "Master"); }

int InfoMasterName(Device* device, Machine*, char* out, intptr_t) {
  if (!IsPaired(device)) return -1;
  const int index = MonitorIndex(device->line, device->address);
  // The paired master's module and index lead to its station location, and that location leads to
  // its name in a second query.
  SMQueryAnswer location =
      AskSMQuery("select location from stationlocation where stationmodule = %d and stationindex = %d",
                 MonitorPairedMasterModule(index), MonitorPairedMasterIndex(index));
  int32_t where = -1;
  // A missing or unreadable location ends the lookup and hides the text.
  if (DBScanResult(location.text, "N", &where) != 0) {
    DebugOut("InfoMasterName: error finding location for paired master\n");
    return -1;
  }
  SMQueryAnswer name = AskSMQuery("select name from location where index = %d", where);
  char* text = nullptr;
  if (DBScanResult(name.text, "S", &text) != 0) {
    DebugOut("InfoMasterName: error finding location name for paired master\n");
    return -1;
  }
  // The name is cut like any button text before it is copied out.
  return Text(out, CutButtonText(text).c_str());
}

int StationStatResetText(Device* device, Machine*, char* out, intptr_t) {
  // The reset text shows only on paired monitors.
  return ShowIf(IsPaired(device), out, "Reset");
}
// Shows an empty text only on paired devices, so it can drive visibility alone.
int IsPairedText(Device* device, Machine*, char* out, intptr_t) { return ShowIf(IsPaired(device), out); }

int SelectedStationTitle(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  // Apps get the short transmitter title, and all other devices the long one.
  const char* format = KindTitle(data->source.kind, DeviceType(device) == kTypeApp);
  if (format == nullptr) return -1;
  snprintf(out, kProviderTextSize, format, SourceName(data->source).c_str());
  return 0;
}

int SelectedStationSubTitleSided(Device* device, Machine*, char* out, intptr_t arg) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  // Unlike the title, the subtitle always uses the long transmitter word.
  const char* format = KindTitle(data->source.kind, false);
  if (format == nullptr) return -1;
  char title[kProviderTextSize];
  snprintf(title, sizeof title, format, SourceName(data->source).c_str());
  std::string text = title;
  const char letter = data->source.side_letter;
  // NUL and space both mean no side; for kind 4, name "12", letter 'B' and arg "Calls" the text is
  // "Station 12-B Calls".
  if (letter != '\0' && letter != ' ') text += std::string("-") + letter;
  // The space is added even when arg is zero, leaving a trailing space.
  text += ' ';
  if (arg != 0) text += reinterpret_cast<const char*>(arg);
  return Text(out, text.c_str());
}

int SelectedPatientName(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  char name[51] = {};
  // Unlike PatientName, this lookup runs without a range check of its own and hides the text on
  // any failure.
  if (GetPatientName(data->selected_patient, name) != 0) return -1;
  return Text(out, CutButtonText(name).c_str());
}

int SelectedPatientLocationName(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  // The selected patient's default location is used, with the same cutting and hiding as other
  // location buttons.
  return LocationNameButtonSafe(GetPatientDefaultLocation(data->selected_patient), out);
}

int SelectedLocationName(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  return LocationNameButtonSafe(static_cast<uint16_t>(data->selected_location), out);
}

int DetectedLocationName(Device* device, Machine*, char* out, intptr_t arg) {
  const ScreenDeviceData* data = ScreenData(device);
  // Only indexes 0, 1 and 2 of the detected locations are valid; anything else hides the text.
  if (data == nullptr || arg < 0 || arg > 2) return -1;
  return LocationNameButtonSafe(static_cast<uint16_t>(data->detected_locations[arg]), out);
}

int DutyDialString(Device* device, Machine*, char* out, intptr_t) { return QuotedKeypad(device, out, false); }
int DutyTextMessageString(Device* device, Machine*, char* out, intptr_t) { return QuotedKeypad(device, out, false); }
int DutySearchString(Device* device, Machine*, char* out, intptr_t arg) { return QuotedKeypad(device, out, arg != 0); }

int DutyDialEnterButton(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // The enter button shows once at least one key has been typed.
  return ShowIf(data != nullptr && data->keypad[0] != '\0', out);
}

// The password keypad's title: shown before any key too, so the keypad
// says what it asks for.
int HiddenDialString(Device* device, Machine*, char* out, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return -1;
  // One star stands for each typed key, so three keys show "Password: ***" and no keys show
  // "Password: ".
  const size_t typed = strnlen(data->keypad, sizeof data->keypad);
  return Text(out, ("Password: " + std::string(typed, '*')).c_str());
}

int PairedAudioActiveColor(Device* device, Machine*, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Any non-zero paired state counts as active audio.
  return data != nullptr && data->paired_state != 0 ? kColourRed : kColourLightGrey;
}

int PairedAudioIcon(Device* device, Machine*, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // The icon number switches between 22 and 23 on whether the paired master is connected.
  return data != nullptr && data->paired_master_connected ? 22 : 23;
}

int MultiAudioSubsetColor(Device* device, Machine*, intptr_t arg) {
  const ScreenDeviceData* data = ScreenData(device);
  // arg names the subset this button stands for, and only the button equal to the stored subset is
  // marked as selected.
  return data != nullptr && data->multi_audio_subset == arg ? kColourSelected : kColourNormal;
}
