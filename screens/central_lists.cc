// Lists the central module holds for the screens: the patients at the
// selected station, staff, staff groups, text messages and the searches by
// typed text, with the buttons their answers fill. Nothing is sent when the
// system has no central module; the lists then stay empty.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "database/db_server.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "screens/layouts.h"
#include "screens/screen_data.h"
#include "screens/screen_text.h"
#include "screens/smdb_query.h"
#include "state/actions.h"
#include "state/stadb.h"
#include "wire/addressing.h"
#include "wire/db_scan.h"

namespace {

// The longest message that can still be shown after the source name when it has a subject.
constexpr int kMessageWithSubjectMax = 37;

bool Slot(intptr_t slot) { return slot >= 0 && slot < kSlotCount; }

int ScrollOf(const ScreenDeviceData* data) { return data != nullptr ? data->scroll : 0; }

// The attribute makes the compiler check the variadic arguments against the printf-style format in
// the third parameter.
void AskCentral(Device* device, int result_event, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sends the formatted query to the central module, tagged with result_event for its answer.
void AskCentral(Device* device, int result_event, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VSendSMDBQuery(device, GetCentralModule(), result_event, format, args);
  va_end(args);
}

// The answer of a list query, copied so the scan can cut it up.
std::string Answer() { return CurrentPayload != nullptr ? std::string(CurrentPayload) : std::string(); }

// One list record "N..SR" into a slot: slot data = its index, text = its
// name; removed when the answer holds no record. The payload moves on to the
// next record.
void IndexedNameButton(Device* device, intptr_t slot, const char* log_name, const char* format) {
  // A scan failure or a missing payload removes the slot and sets CurrentPayload to null, so every
  // later slot filled from the same answer is removed too. With "NNSR" the type is read and then
  // dropped. The index is truncated to a byte, so 300 is stored as 44.
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(slot)) return;
  DebugOut("%s: result \"%s\"\n", log_name, CurrentPayload != nullptr ? CurrentPayload : "");
  int32_t index = 0, type = 0;
  char* name = nullptr;
  char* rest = nullptr;
  const bool two = std::strcmp(format, "NNSR") == 0;
  const int rc = CurrentPayload == nullptr ? -1
                 : two                     ? DBScanResult(CurrentPayload, "NNSR", &index, &type, &name, &rest)
                                           : DBScanResult(CurrentPayload, "NSR", &index, &name, &rest);
  if (rc != 0) {
    WriteRemove(device, static_cast<int>(slot));
    CurrentPayload = nullptr;
    return;
  }
  data->slot_data[slot] = static_cast<uint8_t>(index);
  WriteButton(device, static_cast<int>(slot), name);
  CurrentPayload = rest;
}

}  // namespace

// Typed text inside a quoted statement argument: a double quote or a
// control byte would end the argument or the statement, so each becomes a
// blank. Cut to fit `size` with its NUL.
void CleanQuotedText(const char* text, char* out, size_t size) {
  // A size of 0 writes nothing, and a null text gives an empty string. At most size - 1 bytes are
  // kept, so "abcd" with size 3 gives "ab", and `a"b` followed by a newline gives `a b ` with two
  // blanks.
  if (size == 0) return;
  size_t n = 0;
  for (; text != nullptr && text[n] != '\0' && n + 1 < size; ++n) {
    const auto c = static_cast<unsigned char>(text[n]);
    out[n] = c < 0x20 || c == 0x7f || c == '"' ? ' ' : static_cast<char>(c);
  }
  out[n] = '\0';
}

// ---- queries to the central module

void rtQueryStationPatients(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const SavedSource& s = data->source;
  // The station is the module, line and address saved as the screen's source.
  AskCentral(device, 1314, "call patientsatstation %d %d %d", s.module, s.line, s.address);
}

void rtQueryTransmitterInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  AskCentral(device, 1315, "call transmitterinfo %d", TransmitterIndex(data->source.line, data->source.address));
}

void rtQueryForeignDeviceInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  AskCentral(device, 1317, "call foreigndeviceinfo %d", ForeignIndex(data->source.line, data->source.address));
}

void rtQueryPatientData(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  AskCentral(device, 1344, "call patientdata %d", data->selected_patient);
}

void rtQueryTextMessagingEnabled(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  AskCentral(device, 1318, "select enabled from pagersettings");
}

void rtQueryHomeStaff(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The monitor's zones are read with a separate query whose answer is a 256-bit map, which is 32
  // bytes. If that map cannot be scanned, the error is logged and no staff query is sent. The map
  // is written back as text for the intersects test, and a1 and the scroll are the two numbers
  // given to selectnext.
  SMQueryAnswer answer =
      AskSMQuery("select zones from monitor where index = %d", MonitorIndex(device->line, device->address));
  uint8_t zones[32] = {};
  if (DBScanResult(answer.text, "B256", zones) != 0) {
    DebugOut("QueryHomeStaff: error scanning zones for monitor\n");
    return;
  }
  char map[DBBitMapTextSize(256)];
  DBWriteBitMap(map, zones, 256);
  AskCentral(device, 1319, "selectnext %d %d index type name from staff where active = 1 and homezones intersects %s",
             static_cast<int>(a1), ScrollOf(data), map);
}

void rtQueryAllStaff(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // A device without screen data still queries, with a scroll of 0.
  AskCentral(device, 1320, "selectnext %d %d index type name from staff where active = 1", static_cast<int>(a1),
             ScrollOf(ScreenData(device)));
}

void rtQueryStaffGroups(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  AskCentral(device, 1321, "selectnext %d %d index name from staffgroup", static_cast<int>(a1),
             ScrollOf(ScreenData(device)));
}

void rtQueryTextMessages(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // When SmdbTargetModule is false for the source module, only messages without a subject are
  // asked for.
  if (!SmdbTargetModule(data->source.module)) {
    AskCentral(device, 1322, "selectnext %d %d index hassubject message from textmessage where hassubject = 0",
               static_cast<int>(a1), data->scroll);
  } else {
    AskCentral(device, 1322, "selectnext %d %d index hassubject message from textmessage", static_cast<int>(a1),
               data->scroll);
  }
}

namespace {
// A search by the typed text: the text travels as a quoted argument, cleaned
// so it can never end the argument early.
void Search(Device* device, int result_event, const char* procedure, intptr_t n) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The keypad buffer may be full with no NUL, so it is copied into a zeroed buffer one byte
  // larger. Cleaning into a buffer of keypad size then keeps at most one character fewer than the
  // keypad holds.
  char typed[sizeof data->keypad];
  char raw[sizeof data->keypad + 1] = {};
  std::memcpy(raw, data->keypad, sizeof data->keypad);
  CleanQuotedText(raw, typed, sizeof typed);
  AskCentral(device, result_event, "call %s \"%s\" %d", procedure, typed, static_cast<int>(n));
}
}  // namespace

void rtQueryPatientSearch(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  Search(device, 1341, "patientsearch", a1);
}
void rtQueryStaffLocationSearch(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  Search(device, 1342, "stafflocationsearch", a1);
}
void rtQueryEquipmentLocationSearch(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  Search(device, 1343, "equipmentlocationsearch", a1);
}

// ---- answers

void rtProcessHomeStaff(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // Home staff and all staff answers carry index, type and name. Staff group answers carry only
  // index and name.
  IndexedNameButton(device, a1, "ProcessHomeStaff", "NNSR");
}
void rtProcessAllStaff(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  IndexedNameButton(device, a1, "ProcessAllStaff", "NNSR");
}
void rtProcessStaffGroups(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  IndexedNameButton(device, a1, "ProcessStaffGroups", "NSR");
}

void rtProcessTextMessages(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !Slot(a1)) return;
  DebugOut("ProcessTextMessages: result \"%s\"\n", CurrentPayload != nullptr ? CurrentPayload : "");
  int32_t index = 0, subject = 0;
  char* message = nullptr;
  char* rest = nullptr;
  // A failed scan removes this slot and ends the answer for the slots after it.
  if (CurrentPayload == nullptr || DBScanResult(CurrentPayload, "NNSR", &index, &subject, &message, &rest) != 0) {
    WriteRemove(device, static_cast<int>(a1));
    CurrentPayload = nullptr;
    return;
  }
  CurrentPayload = rest;
  data->slot_data[a1] = static_cast<uint8_t>(index);
  if (subject == 0) {
    WriteButton(device, static_cast<int>(a1), message);
    return;
  }
  // CurrentPayload has already moved on, so an over-long message with a subject removes only this
  // slot, and the next slot takes the next record.
  if (std::strlen(message) > static_cast<size_t>(kMessageWithSubjectMax)) {
    WriteRemove(device, static_cast<int>(a1));
    return;
  }
  // The buffer fits the whole source name, a blank, 37 message bytes and the NUL. strnlen bounds
  // the name because it may fill its field with no NUL.
  char text[sizeof data->source.name + kMessageWithSubjectMax + 2];
  std::snprintf(text, sizeof text, "%.*s %s", static_cast<int>(strnlen(data->source.name, sizeof data->source.name)),
                data->source.name, message);
  WriteButton(device, static_cast<int>(a1), text);
}

namespace {
void NameLocationButton(Device* device, Machine* machine, intptr_t slot, bool with_side) {
  char* name = nullptr;
  char* location = nullptr;
  char* side = nullptr;
  char* rest = nullptr;
  // The side is scanned so the record can be stepped past, but it is not shown.
  const int rc = CurrentPayload == nullptr ? -1
                 : with_side               ? DBScanResult(CurrentPayload, "SSSR", &name, &location, &side, &rest)
                                           : DBScanResult(CurrentPayload, "SSR", &name, &location, &rest);
  // A bad slot is treated like a failed scan, which also ends the answer for the slots that
  // follow.
  if (rc != 0 || !Slot(slot)) {
    WriteRemove(device, static_cast<int>(slot));
    CurrentPayload = nullptr;
    return;
  }
  CurrentPayload = rest;
  rtButton2Text(device, machine, slot, reinterpret_cast<intptr_t>(name), reinterpret_cast<intptr_t>(location));
}
}  // namespace

void rtProcessSearchResultNameLocationSide(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  NameLocationButton(device, machine, a1, true);
}
void rtProcessSearchResultNameLocation(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  NameLocationButton(device, machine, a1, false);
}

void rtProcessButtonSR(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  char* text = nullptr;
  char* rest = nullptr;
  // A record with empty text counts as no record.
  if (CurrentPayload == nullptr || DBScanResult(CurrentPayload, "SR", &text, &rest) != 0 || text[0] == '\0') {
    WriteRemove(device, static_cast<int>(a1));
    CurrentPayload = nullptr;
    return;
  }
  CurrentPayload = rest;
  WriteButton(device, static_cast<int>(a1), text);
}

void rtProcessTextMessagingEnabled(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int32_t enabled = 0;
  // A scan failure queues no event. Otherwise a nonzero value queues 1310 and zero queues 1311.
  if (CurrentPayload == nullptr || DBScanResult(CurrentPayload, "N", &enabled) != 0) return;
  rtQueueEvent(device, machine, enabled != 0 ? 1310 : 1311, 0, 0);
}

void rtProcessStationPatients(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  std::string answer = Answer();
  DebugOut("ProcessStationPatients: result \"%s\"\n", answer.c_str());
  bool filled[2] = {false, false};
  const intptr_t slots[2] = {a1, a2};
  // The scan works on a copy of the answer and reads every record in turn: a side, a letter, a
  // patient index and a name. A record that fails to scan stops the loop, and the records read
  // before it stay shown.
  char* p = answer.data();
  while (p != nullptr && *p != '\0') {
    int32_t side = 0, index = 0;
    char letter = ' ';
    char* name = nullptr;
    char* rest = nullptr;
    if (DBScanResult(p, "NCNSR", &side, &letter, &index, &name, &rest) != 0) break;
    // Side 0 sets selected_patient, the value rtQueryPatientData asks for, and fills slot a1. Side
    // 1 sets second_patient and fills slot a2. Other sides are skipped, and a later record for the
    // same side overwrites the earlier one.
    if (side == 0 || side == 1) {
      (side == 0 ? data->selected_patient : data->second_patient) = static_cast<int16_t>(index);
      WriteButton(device, static_cast<int>(slots[side]), name);
      filled[side] = true;
    }
    p = rest;
  }
  // A side that got no record has its slot removed. The whole answer is then consumed.
  for (int side = 0; side < 2; ++side) {
    if (!filled[side]) WriteRemove(device, static_cast<int>(slots[side]));
  }
  CurrentPayload = nullptr;
}
