/*
 * Reads and updates device, location, patient, staff and settings records in the current database
 * on behalf of the state machines. Most accessors look a record up by number through Rec, then
 * return one field, copy a fixed-width array or text into the caller's buffer, or write a field in
 * place; a missing record yields a sentinel (usually -1, sometimes 0, 2 or kNone16) instead of
 * failing. The schedule helpers walk the Shift and CheckInTimes tables and keep a row only when
 * its index bit is set in the device's own bitmap. Finding a foreign device's owner goes through a
 * lookup map attached to the database and rebuilt whenever the DeviceAssignment table changes.
 * Settings flags read the first record of their settings table, and the action entry point at the
 * end forwards to a setter.
 */
#include "state/devdb.h"

#include <cstring>
#include <unordered_map>

#include "database/catalogue.h"
#include "database/db_context.h"
#include "database/db_save.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/hv_time.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "wire/devices.h"

namespace {

// Inputs a call mapping has; Mapping rejects input numbers outside 0 to 63 before any per-input
// array is indexed.
constexpr int kCallMapInputs = 64;
// Bit width of a device's check-in bitmap, so CheckInTimes rows must have an Index of 0 to 31.
constexpr int kCheckInSlots = 32;
// Bit width of a schedule bitmap, so Shift rows must have an Index of 0 to 31.
constexpr int kShiftSlots = 32;
// Call filter number meaning "no filter": GetCallFilter then reports every one of the 256 call
// types as allowed.
constexpr int kNoFilter = 255;
// Location ProximityMap value meaning the location is not placed on any map, so it has no image
// and no X or Y.
constexpr int kNoProximityMap = 255;
using wire::kAssignedForeignDevice;
using wire::kNone16;
// OwnerType of a DeviceAssignment whose OwnerIndex is a Staff record number.
constexpr uint8_t kOwnerStaff = 0;

// Looks a record up by number and casts it to R; R must be the record type stored in that table,
// because nothing checks it.
template <class R>
R* Rec(uint32_t table_id, int64_t key) {
  return static_cast<R*>(FindRecordByNumber(table_id, key));
}

// Returns the table's first record cast to R; the settings tables are read this way, treating the
// first record as the one that counts.
template <class R>
R* First(uint32_t table_id) {
  return static_cast<R*>(FindFirstRecord(table_id));
}

// Typed shorthands for the tables looked up most often in this file.
dbrec::Monitor* Mon(int index) { return Rec<dbrec::Monitor>(dbtable::Monitor, index); }
dbrec::TV* Tv(int index) { return Rec<dbrec::TV>(dbtable::TV, index); }
dbrec::MobileApp* App(int index) { return Rec<dbrec::MobileApp>(dbtable::MobileApp, index); }
dbrec::Location* Loc(int index) { return Rec<dbrec::Location>(dbtable::Location, index); }
dbrec::Patient* Pat(int index) { return Rec<dbrec::Patient>(dbtable::Patient, index); }

// Copies a text field of `width` characters and a NUL.
void CopyName(char* buffer, const char* field, size_t width) {
  // The field need not end in a NUL, so exactly `width` bytes are copied and a terminator added;
  // the buffer must have room for width + 1 bytes.
  memcpy(buffer, field, width);
  buffer[width] = '\0';
}

// The mapping entry of a device's input, or -1 (no mapping, input outside 0-63).
const dbrec::CallMapping* Mapping(int map_index, int input) {
  // Callers index the mapping's CallTypes, EscTypes or EscTimes with `input` right after this
  // returns, so this range check must come before that lookup.
  if (input < 0 || input >= kCallMapInputs) return nullptr;
  return FindCallMapping(map_index);
}

// Walks table Shift for the first shift set in `schedule` that covers the
// weekday and minute. `who` names the caller in the log lines.
int ScheduleCovers(const uint8_t* schedule, int weekday, int minute, const char* who) {
  // Rows are tried in table order and the first that matches wins, so the result is the covering
  // shift that comes first in the table, not the lowest index.
  for (void* r = FindFirstRecord(dbtable::Shift); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* shift = static_cast<const dbrec::Shift*>(r);
    // TestBit only covers 32 slots, so a larger index is logged and skipped instead of reading
    // past the bitmap.
    if (shift->Index >= kShiftSlots) {
      DebugOut("%s: shift index %d out of range!\n", who, shift->Index);
      continue;
    }
    if (TestBit(schedule, shift->Index, kShiftSlots) == 0) continue;
    // A shift counts when its bit is set in the caller's bitmap and TimeInShift finds the weekday
    // and minute inside its WeekDays, StartTime and EndTime.
    if (TimeInShift(weekday, minute, shift->WeekDays[0], shift->StartTime, shift->EndTime) != 0) return shift->Index;
  }
  // -1 means no listed shift covers this moment, which is also the result when the bitmap is
  // empty.
  return -1;
}

// Lets callers tell a missing table, which they log, apart from a table with no matching row.
bool HasTable(uint32_t table_id) { return GetTableById(table_id) != nullptr; }

}  // namespace

// --- transmitters ------------------------------------------------------------------------------

dbrec::Transmitter* FindTransmitterRec(int index) { return Rec<dbrec::Transmitter>(dbtable::Transmitter, index); }

// The transmitter's ID widened to 64 bits so that -1 can mean "no record" without clashing with
// any ID value.
int64_t TransId(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? static_cast<int64_t>(t->ID) : -1;
}

// Copies the whole Zones array, so `map` must hold sizeof Zones bytes; returns 0, or -1 with `map`
// untouched.
int TransZones(int index, uint8_t* map) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) return -1;
  memcpy(map, t->Zones, sizeof t->Zones);
  return 0;
}

// Turns the transmitter's filter number into a call-type bitmap through GetCallFilter, so a
// transmitter set to kNoFilter gets every bit set.
int TransCallFilter(int index, uint8_t* map) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? GetCallFilter(t->CallFilter, map) : -1;
}

// The call type for one input of the transmitter's call mapping; -1 covers a missing transmitter,
// a missing mapping and an input outside 0 to 63.
int TransCallType(int index, int input) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  const dbrec::CallMapping* m = t != nullptr ? Mapping(t->CallMapIndex, input) : nullptr;
  return m != nullptr ? m->CallTypes[input] : -1;
}

// Same lookup as TransCallType, but reads the escalation call type for the input.
int TransEscCallType(int index, int input) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  const dbrec::CallMapping* m = t != nullptr ? Mapping(t->CallMapIndex, input) : nullptr;
  return m != nullptr ? m->EscTypes[input] : -1;
}

int TransTimeout(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? t->Timeout : -1;
}

// A missing record reads as 0, "do not ignore", so tamper events from unknown transmitters are
// still handled.
int TransTamperIgnored(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? t->IgnoreTamper : 0;
}

int TransHWType(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? t->HWType : -1;
}

int TransHWFamily(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? t->HWFamily : -1;
}

// A missing record reads as 0, i.e. not in use, rather than -1.
int GetTransInUse(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? t->InUse : 0;
}

// Writes to the record in memory only; unlike SetMonitorVolume nothing posts a database update
// here.
void SetTransInUse(int index, int value) {
  dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("SetTransInUse: did not find record for transmitter %d\n", index);
    return;
  }
  t->InUse = static_cast<uint8_t>(value);
}

int GetTransLocation(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? t->Location : -1;
}

// Tells the two cases apart: -1 when there is no transmitter record, kNone16 when the record
// exists but its location is not marked active.
int GetTransLocationIfActive(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) return -1;
  return t->LocationActive != 0 ? t->Location : kNone16;
}

// The three locations are written together, and each int is truncated to 16 bits.
void SetTransLocations(int index, int location1, int location2, int location3) {
  DebugOut("SetTransLocations( %d , %d , %d , %d )\n", index, location1, location2, location3);
  dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("SetTransLocations: did not find record for transmitter %d\n", index);
    return;
  }
  t->Location = static_cast<uint16_t>(location1);
  t->Location2 = static_cast<uint16_t>(location2);
  t->Location3 = static_cast<uint16_t>(location3);
}

void SetTransLocationTime(int index, uint32_t time) {
  dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("SetTransLocationTime: did not find record for transmitter %d\n", index);
    return;
  }
  t->LocationTime = time;
}

void SetTransLocationActive(int index, int flag) {
  dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("SetTransLocationActive: did not find record for transmitter %d\n", index);
    return;
  }
  t->LocationActive = static_cast<uint8_t>(flag);
}

int GetTransPatient(int index) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  return t != nullptr ? t->Patient : -1;
}

void SetTransBatteryChanged(int index, uint32_t time) {
  dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("SetTransBatteryChanged: did not find record for transmitter %d\n", index);
    return;
  }
  t->BatteryChanged = time;
}

void SetTransBatteryLow(int index, int flag) {
  dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("SetTransBatteryLow: did not find record for transmitter %d\n", index);
    return;
  }
  t->BatteryLow = static_cast<uint8_t>(flag);
}

// Copies the whole Rounding array into `out`, which must hold sizeof Rounding bytes.
int TransRoundingAssignments(int index, uint8_t* out) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) return -1;
  memcpy(out, t->Rounding, sizeof t->Rounding);
  return 0;
}

// Reports a check-in only at the exact minute it opens, since StartTime must equal `minute`; a
// minute later in the same window finds nothing.
int FindActiveCheckIn(const uint8_t* checkin_map, int weekday, int minute, int* start, int* end) {
  if (!HasTable(dbtable::CheckInTimes)) {
    DebugOut("FindActiveCheckIn: CheckInTimes table not found\n");
    return -1;
  }
  for (void* r = FindFirstRecord(dbtable::CheckInTimes); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* row = static_cast<const dbrec::CheckInTimes*>(r);
    if (row->Index >= kCheckInSlots) {
      DebugOut("FindActiveCheckIn: checkintime index %d out of range!\n", row->Index);
      continue;
    }
    if (row->StartTime != minute) continue;
    // Weekday is a bit number in the row's own 8-bit WeekDays map, so it must be 0 to 7.
    if (TestBit(row->WeekDays, weekday, 8) == 0) continue;
    // The row applies only if the device's check-in bitmap lists its index.
    if (TestBit(checkin_map, row->Index, kCheckInSlots) == 0) continue;
    DebugOut("FindActiveCheckIn: schedule found\n");
    // start and end are optional; either may be null when the caller only needs the yes or no
    // answer.
    if (start != nullptr) *start = row->StartTime;
    if (end != nullptr) *end = row->EndTime;
    return 0;
  }
  return -1;
}

// Picks, over the window from `first` to `last`, the check-in row whose most recent opening is
// latest, ignoring openings the caller's filter rejects. With rows opening at minute 100 and
// minute 160 of the window, the 160 one wins; when two rows open at the same minute the first in
// table order stays, because the comparison is strict.
int FindLatestCheckIn(const uint8_t* checkin_map, int64_t first, int64_t last, CheckInStart* found,
                      const CheckInFilter& passed_over) {
  if (!HasTable(dbtable::CheckInTimes)) {
    DebugOut("FindActiveCheckIn: CheckInTimes table not found\n");
    return -1;
  }
  const dbrec::CheckInTimes* best = nullptr;
  int64_t best_minute = 0;
  for (void* r = FindFirstRecord(dbtable::CheckInTimes); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* row = static_cast<const dbrec::CheckInTimes*>(r);
    if (row->Index >= kCheckInSlots) {
      DebugOut("FindActiveCheckIn: checkintime index %d out of range!\n", row->Index);
      continue;
    }
    if (TestBit(checkin_map, row->Index, kCheckInSlots) == 0) continue;
    // A run of at most a day holds one opening of the row at most.
    const int64_t opens = LatestMinuteOfDay(row->WeekDays[0], row->StartTime, first, last);
    // A negative result means the row does not open inside the window at all.
    if (opens < 0) continue;
    // An empty filter skips nothing; otherwise the caller can drop openings it has already
    // handled, and the search goes on to the next latest one.
    if (passed_over && passed_over(CheckInStart{opens, row->StartTime, row->EndTime})) continue;
    if (best == nullptr || opens > best_minute) {
      best = row;
      best_minute = opens;
    }
  }
  if (best == nullptr) return -1;
  DebugOut("FindActiveCheckIn: schedule found\n");
  // `found` is optional, so the caller may only want the 0 or -1 result.
  if (found != nullptr) *found = CheckInStart{best_minute, best->StartTime, best->EndTime};
  return 0;
}

// Runs FindLatestCheckIn over the transmitter's own check-in bitmap.
int FindLatestTransmitterCheckIn(int index, int64_t first, int64_t last, CheckInStart* found,
                                 const CheckInFilter& passed_over) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("FindActiveTransmitterCheckIn: transmitter record for index %d not found\n", index);
    return -1;
  }
  return FindLatestCheckIn(t->CheckIn, first, last, found, passed_over);
}

// Runs FindActiveCheckIn over the transmitter's own check-in bitmap.
int FindActiveTransmitterCheckIn(int index, int weekday, int minute, int* start, int* end) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("FindActiveTransmitterCheckIn: transmitter record for index %d not found\n", index);
    return -1;
  }
  return FindActiveCheckIn(t->CheckIn, weekday, minute, start, end);
}

// Returns only 0 when some shift in the transmitter's Schedule covers the moment, or -1; the index
// of that shift is thrown away.
int FindActiveTransmitterSchedule(int index, int weekday, int minute) {
  const dbrec::Transmitter* t = FindTransmitterRec(index);
  if (t == nullptr) {
    DebugOut("FindActiveTransmitterSchedule: transmitter record for index %d not found\n", index);
    return -1;
  }
  if (!HasTable(dbtable::Shift)) {
    DebugOut("FindActiveTransmitterSchedule: Shift table not found\n");
    return -1;
  }
  int shift = ScheduleCovers(t->Schedule, weekday, minute, "FindActiveTransmitterSchedule");
  if (shift < 0) return -1;
  DebugOut("FindActiveTransmitterSchedule: schedule for %d found\n", index);
  return 0;
}

// --- foreign devices ------------------------------------------------------------------------------

dbrec::ForeignDevice* FindForeignDeviceRec(int index) {
  return Rec<dbrec::ForeignDevice>(dbtable::ForeignDevice, index);
}

// Foreign device lookups below return the same sentinels as the transmitter ones, with -1 for a
// missing record.
int ForeignDeviceType(int index) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  return f != nullptr ? f->DeviceType : -1;
}

int ForeignZones(int index, uint8_t* map) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  if (f == nullptr) return -1;
  memcpy(map, f->Zones, sizeof f->Zones);
  return 0;
}

int ForeignRoundingAssignments(int index, uint8_t* out) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  if (f == nullptr) return -1;
  memcpy(out, f->Rounding, sizeof f->Rounding);
  return 0;
}

int64_t ForeignTimeout(int index) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  return f != nullptr ? static_cast<int64_t>(f->Timeout) : -1;
}

int ForeignCallType(int index, int input) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  const dbrec::CallMapping* m = f != nullptr ? Mapping(f->CallMapIndex, input) : nullptr;
  return m != nullptr ? m->CallTypes[input] : -1;
}

int ForeignEscCallType(int index, int input) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  const dbrec::CallMapping* m = f != nullptr ? Mapping(f->CallMapIndex, input) : nullptr;
  return m != nullptr ? m->EscTypes[input] : -1;
}

// Escalation time for one input of the device's call mapping, with -1 for a missing device or
// mapping and for an input outside 0 to 63.
int ForeignEscTime(int index, int input) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  const dbrec::CallMapping* m = f != nullptr ? Mapping(f->CallMapIndex, input) : nullptr;
  return m != nullptr ? m->EscTimes[input] : -1;
}

int ForeignDeviceName(int index, char* buffer) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  if (f == nullptr) {
    DebugOut("ForeignDeviceName: did not find record for foreign device %d\n", index);
    return -1;
  }
  CopyName(buffer, f->Name, sizeof f->Name);
  return 0;
}

// Side must be 0, 1 or 2; anything else, like a missing record, gives 0.
int ForeignDeviceSide(int index, int side) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  if (f == nullptr || side < 0 || side > 2) return 0;
  return f->Sides[side];
}

int ForeignDeviceLocation(int index) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  return f != nullptr ? f->Location : kNone16;
}

// A missing record reads as side 2, not -1.
int ForeignDeviceLocationSide(int index) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  return f != nullptr ? f->LocationSide : 2;
}

// The name is cleared first, so on failure the caller still gets an empty name together with the
// sentinel fields.
int ForeignStation(int index, int side, ForeignStationFields* out) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  memset(out->name, 0, sizeof out->name);
  if (f == nullptr) {
    DebugOut("ForeignDeviceName: did not find record for foreign device %d\n", index);
    out->side_letter = 0;
    out->location = kNone16;
    out->type = -1;
    return -1;
  }
  CopyName(out->name, f->Name, sizeof f->Name);
  // An out-of-range side yields a side letter of 0 instead of indexing Sides.
  out->side_letter = side < 0 || side > 2 ? 0 : f->Sides[side];
  out->location = f->Location;
  out->type = f->DeviceType;
  return 0;
}

// Returns the changed record so the caller can go on using it, or null with nothing written when
// the device is missing.
dbrec::ForeignDevice* SetForeignDeviceLocation(int index, int location, int side) {
  dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  if (f == nullptr) return nullptr;
  f->Location = static_cast<uint16_t>(location);
  f->LocationSide = static_cast<uint8_t>(side);
  return f;
}

void SetForeignBatteryLow(int index, int flag) {
  dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  if (f == nullptr) {
    DebugOut("SetForeignBatteryLow: did not find record for foreign device %d\n", index);
    return;
  }
  f->BatteryLow = static_cast<uint8_t>(flag);
}

int FindLatestForeignCheckIn(int index, int64_t first, int64_t last, CheckInStart* found,
                             const CheckInFilter& passed_over) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  if (f == nullptr) {
    DebugOut("FindActiveForeignCheckIn: foreign device record for index %d not found\n", index);
    return -1;
  }
  return FindLatestCheckIn(f->CheckIn, first, last, found, passed_over);
}

int FindActiveForeignCheckIn(int index, int weekday, int minute, int* start, int* end) {
  const dbrec::ForeignDevice* f = FindForeignDeviceRec(index);
  if (f == nullptr) {
    DebugOut("FindActiveForeignCheckIn: foreign device record for index %d not found\n", index);
    return -1;
  }
  return FindActiveCheckIn(f->CheckIn, weekday, minute, start, end);
}

// Reads the Protocol of an Interfaces record; the argument is an interface number, not a foreign
// device number.
int ForeignDeviceProtocol(int interface_index) {
  const auto* i = Rec<dbrec::Interfaces>(dbtable::Interfaces, interface_index);
  return i != nullptr ? i->Protocol : -1;
}

// 0 when the Interfaces table is missing, the same as an empty table.
int ForeignInterfaceCount() {
  const DBTable* table = GetTableById(dbtable::Interfaces);
  return table != nullptr ? CurrentDB().RecordCount(table) : 0;
}

// --- monitors, TVs, mobile apps ----------------------------------------------------------------------

dbrec::Monitor* FindMonitorRecord(int index) { return Mon(index); }

// The flag is truncated to 8 bits and no database update is posted.
void SetMonitorExists(int index, int flag) {
  dbrec::Monitor* m = Mon(index);
  if (m == nullptr) {
    DebugOut("SetMonitorExists: did not find record for monitor %d\n", index);
    return;
  }
  m->Exists = static_cast<uint8_t>(flag);
}

// Monitor and TV getters return -1 for a missing record, except MonitorPrimary, which reads 0.
int CheckMonitorExists(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->Exists : -1;
}

int CheckMonitorSupervised(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->Supervised : -1;
}

int MonitorType(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->Type : -1;
}

int MonitorName(int index, char* buffer) {
  const dbrec::Monitor* m = Mon(index);
  if (m == nullptr) {
    DebugOut("MonitorName: did not find record for monitor %d\n", index);
    return -1;
  }
  CopyName(buffer, m->Name, sizeof m->Name);
  return 0;
}

// Returns a pointer into the live record, so writes through it change the monitor's zones
// directly; null when the monitor is missing.
uint8_t* MonitorZones(int index) {
  dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->Zones : nullptr;
}

uint8_t* MonitorCallFilter(int index) {
  dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->CallFilter : nullptr;
}

// The monitor stores a fault filter number, which GetFaultFilter turns into the bitmap returned
// here.
uint8_t* MonitorFaultFilter(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? GetFaultFilter(m->FaultFilter) : nullptr;
}

int MonitorPlaySounds(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->PlaySounds : -1;
}

int MonitorVolume(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->Volume : -1;
}

int MonitorViews(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->Views : -1;
}

int MonitorActiveView(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->ActiveView : -1;
}

// Unlike the other setters in this file, the two monitor setters post a database update after
// writing the field.
int SetMonitorVolume(int index, int value) {
  dbrec::Monitor* m = Mon(index);
  if (m == nullptr) return -1;
  m->Volume = static_cast<uint8_t>(value);
  PostDBUpdate();
  return 0;
}

int SetMonitorActiveView(int index, int value) {
  dbrec::Monitor* m = Mon(index);
  if (m == nullptr) return -1;
  m->ActiveView = static_cast<uint8_t>(value);
  PostDBUpdate();
  return 0;
}

int MonitorPrimary(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->Primary : 0;
}

// `buffer` needs sizeof Pin + 1 bytes, because CopyName appends a NUL.
int MonitorPin(int index, char* buffer) {
  const dbrec::Monitor* m = Mon(index);
  if (m == nullptr) return -1;
  CopyName(buffer, m->Pin, sizeof m->Pin);
  return 0;
}

int MonitorPairedMasterModule(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->PairedModule : -1;
}

int MonitorPairedMasterIndex(int index) {
  const dbrec::Monitor* m = Mon(index);
  return m != nullptr ? m->PairedIndex : -1;
}

dbrec::TV* FindTVRecord(int index) { return Tv(index); }

int CheckTVExists(int index) {
  const dbrec::TV* t = Tv(index);
  return t != nullptr ? t->Exists : -1;
}

int CheckTVSupervised(int index) {
  const dbrec::TV* t = Tv(index);
  return t != nullptr ? t->Supervised : -1;
}

int TVShowPatients(int index) {
  const dbrec::TV* t = Tv(index);
  return t != nullptr ? t->ShowPatients : -1;
}

// Pointers into the live TV record, null when the TV is missing.
uint8_t* TVZones(int index) {
  dbrec::TV* t = Tv(index);
  return t != nullptr ? t->Zones : nullptr;
}

uint8_t* TVCallFilter(int index) {
  dbrec::TV* t = Tv(index);
  return t != nullptr ? t->CallFilter : nullptr;
}

dbrec::MobileApp* FindMobileAppRecord(int index) { return App(index); }

int MobileAppName(int index, char* buffer) {
  const dbrec::MobileApp* a = App(index);
  if (a == nullptr) {
    DebugOut("MobileAppName: did not find record for index %d\n", index);
    return -1;
  }
  CopyName(buffer, a->Name, sizeof a->Name);
  return 0;
}

int MobileAppPushToken(int index, char* buffer) {
  const dbrec::MobileApp* a = App(index);
  if (a == nullptr) {
    DebugOut("MobileAppPushToken: did not find record for index %d\n", index);
    return -1;
  }
  CopyName(buffer, a->PushToken, sizeof a->PushToken);
  return 0;
}

// A null `text` stores an empty token. The field is zeroed first so a shorter token leaves no old
// bytes behind, and strnlen caps the copy at the field size, so a token that fills the field is
// stored without a NUL inside it.
int SetMobileAppPushToken(int index, const char* text) {
  dbrec::MobileApp* a = App(index);
  if (a == nullptr) {
    DebugOut("SetMobileAppPushToken: did not find record for index %d\n", index);
    return -1;
  }
  const char* from = text != nullptr ? text : "";
  memset(a->PushToken, 0, sizeof a->PushToken);
  memcpy(a->PushToken, from, strnlen(from, sizeof a->PushToken));
  return 0;
}

int MobileAppOnline(int index) {
  const dbrec::MobileApp* a = App(index);
  return a != nullptr ? a->Online : -1;
}

int SetMobileAppOnline(int index, int flag) {
  dbrec::MobileApp* a = App(index);
  if (a == nullptr) return -1;
  a->Online = static_cast<uint8_t>(flag);
  return 0;
}

int MobileAppAllowOffline(int index) {
  const dbrec::MobileApp* a = App(index);
  return a != nullptr ? a->AllowOffline : -1;
}

// --- hardware, locations, patients, staff --------------------------------------------------------------

int HWTypeMobile(int hardware_id) {
  const auto* h = Rec<dbrec::HardwareDefinition>(dbtable::HardwareDefinition, hardware_id);
  return h != nullptr ? h->Mobile : -1;
}

int LocationCentralMonitored(int location) {
  const dbrec::Location* l = Loc(location);
  return l != nullptr ? l->CentralMonitored : -1;
}

int GetLocationName(int location, char* buffer) {
  const dbrec::Location* l = Loc(location);
  if (l == nullptr) return -1;
  CopyName(buffer, l->Name, sizeof l->Name);
  return 0;
}

// Side must be 0, 1 or 2; an invalid side or a missing location gives 0.
int GetLocationSideName(int location, int side) {
  const dbrec::Location* l = Loc(location);
  if (l == nullptr || side < 0 || side > 2) return 0;
  return l->Sides[side];
}

// The image comes from the location's proximity map, so a location with no map or a dangling map
// number reports kNone16.
int GetLocationImage(int location) {
  const dbrec::Location* l = Loc(location);
  if (l == nullptr || l->ProximityMap == kNoProximityMap) return kNone16;
  const auto* map = Rec<dbrec::ProximityMap>(dbtable::ProximityMap, l->ProximityMap);
  return map != nullptr ? map->Image : kNone16;
}

// X and Y mean something only for a location placed on a map, so both report -1 without one.
int GetLocationX(int location) {
  const dbrec::Location* l = Loc(location);
  return l != nullptr && l->ProximityMap != kNoProximityMap ? l->X : -1;
}

int GetLocationY(int location) {
  const dbrec::Location* l = Loc(location);
  return l != nullptr && l->ProximityMap != kNoProximityMap ? l->Y : -1;
}

// Linear walk of StationLocation; the first row matching both module and station number gives the
// location.
int StationLocation(int module, int station) {
  for (void* r = FindFirstRecord(dbtable::StationLocation); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* row = static_cast<const dbrec::StationLocation*>(r);
    if (row->StationModule == module && row->StationIndex == station) return row->Location;
  }
  return -1;
}

// The station number packs port and address: the upper bits are the port and the low 5 bits the
// address, so station 70 gives port 2 and address 6. Each output pointer may be null.
int LocationStation(int location, int* module, int* port, int* address) {
  for (void* r = FindFirstRecord(dbtable::StationLocation); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* row = static_cast<const dbrec::StationLocation*>(r);
    if (row->Location != location) continue;
    if (module != nullptr) *module = row->StationModule;
    if (port != nullptr) *port = row->StationIndex >> 5;
    if (address != nullptr) *address = row->StationIndex & 31;
    return 0;
  }
  return -1;
}

int GetPatientName(int patient, char* buffer) {
  const dbrec::Patient* p = Pat(patient);
  if (p == nullptr) return -1;
  CopyName(buffer, p->Name, sizeof p->Name);
  return 0;
}

// Patient getters use kNone16 for a missing patient, except GetPatientName, which returns -1.
int GetPatientImage(int patient) {
  const dbrec::Patient* p = Pat(patient);
  return p != nullptr ? p->Image : kNone16;
}

int GetPatientDefaultLocation(int patient) {
  const dbrec::Patient* p = Pat(patient);
  return p != nullptr ? p->DefaultLocation : kNone16;
}

// `map` must hold 256 bits for kNoFilter and sizeof CallFilter bytes otherwise; -1 when the filter
// number names no record.
int GetCallFilter(int filter, uint8_t* map) {
  if (filter == kNoFilter) {
    FillBitMap(map, 256);
    return 0;
  }
  const auto* f = Rec<dbrec::CallFilter>(dbtable::CallFilter, filter);
  if (f == nullptr) return -1;
  memcpy(map, f->CallFilter, sizeof f->CallFilter);
  return 0;
}

dbrec::Staff* FindStaff(int staff) { return Rec<dbrec::Staff>(dbtable::Staff, staff); }

int GetStaffName(int staff, char* buffer) {
  const dbrec::Staff* s = FindStaff(staff);
  if (s == nullptr) return -1;
  CopyName(buffer, s->Name, sizeof s->Name);
  return 0;
}

namespace {

// Foreign device index -> its first DeviceAssignment record, so a location
// notice does not walk every assignment of a full site. Kept per database
// and rebuilt when the table's change count moves.
struct ForeignOwnerIndex {
  // Set after the first build so an empty map from an empty table is not mistaken for "never
  // built".
  bool built = false;
  // Change count of DeviceAssignment when the map was built; any difference forces a rebuild on
  // the next lookup.
  uint64_t changes = 0;
  // Stores pointers to the records themselves, used only while the table's change count still
  // matches.
  std::unordered_map<uint32_t, const dbrec::DeviceAssignment*> first;
};

const dbrec::DeviceAssignment* ForeignOwnerRecord(uint32_t device) {
  DBContext& db = CurrentDB();
  const DBTable* table = GetTableById(dbtable::DeviceAssignment);
  auto& index = db.Attached<ForeignOwnerIndex>();
  const uint64_t changes = db.TableChanges(table);
  if (!index.built || index.changes != changes) {
    index.first.clear();
    for (void* r = FindFirstRecord(dbtable::DeviceAssignment); r != nullptr; r = db.NextRecord(r)) {
      const auto* row = static_cast<const dbrec::DeviceAssignment*>(r);
      // emplace does not replace an existing key, so a device assigned more than once maps to its
      // first assignment in table order.
      if (row->DeviceType == kAssignedForeignDevice) index.first.emplace(row->DeviceIndex, row);  // keeps the first
    }
    index.built = true;
    index.changes = changes;
  }
  auto it = index.first.find(device);
  return it != index.first.end() ? it->second : nullptr;
}

}  // namespace

int GetFDStaffType(int foreign_index) {
  // Negative indexes are rejected before the cast, which would otherwise turn them into huge
  // unsigned keys.
  if (foreign_index < 0) return -1;
  const dbrec::DeviceAssignment* owner = ForeignOwnerRecord(static_cast<uint32_t>(foreign_index));
  // Only an assignment owned by staff gives a type; any other owner kind, or no assignment, yields
  // -1.
  if (owner == nullptr || owner->OwnerType != kOwnerStaff) return -1;
  const dbrec::Staff* s = FindStaff(owner->OwnerIndex);
  return s != nullptr ? s->Type : -1;
}

dbrec::StaffGroup* FindStaffGroupRecord(int group) { return Rec<dbrec::StaffGroup>(dbtable::StaffGroup, group); }

// Pointer into the live group record's Staff array, or null when the group is missing.
uint8_t* StaffFromGroup(int group) {
  dbrec::StaffGroup* g = FindStaffGroupRecord(group);
  return g != nullptr ? g->Staff : nullptr;
}

// `buffer` needs sizeof Description + 1 bytes.
int GetEquipmentDescription(int equipment, char* buffer) {
  const auto* e = Rec<dbrec::Equipment>(dbtable::Equipment, equipment);
  if (e == nullptr) return -1;
  CopyName(buffer, e->Description, sizeof e->Description);
  return 0;
}

// --- settings flags --------------------------------------------------------------------------------------

#define WARD_SETTING(fn, Table, field, missing, type) \
  type fn() { \
    const auto* s = First<dbrec::Table>(dbtable::Table); \
    return s != nullptr ? static_cast<type>(s->field) : missing; \
  }

// Each flag reads one field of the first record in its settings table and returns the given
// fallback when the table has no record, usually 0 (off); RFPagingIsEnabled returns a 64-bit
// value, and AdvancedLocationHWType falls back to 255 instead of 0.
WARD_SETTING(AutoBackupConfigIsEnabled, CentralSettings, AutoBackupConfig, 0, int)
WARD_SETTING(AutoBackupReportingIsEnabled, CentralSettings, AutoBackupReporting, 0, int)
WARD_SETTING(AutoSynchReportingIsEnabled, CentralSettings, AutoSynchReporting, 0, int)
WARD_SETTING(AutoExportBackupsIsEnabled, CentralSettings, AutoExportBackups, 0, int)
WARD_SETTING(AutoPruneReportingIsEnabled, CentralSettings, AutoPruneReporting, 0, int)
WARD_SETTING(ExtAPIIsEnabled, CentralSettings, ExternalAPI, 0, int)
WARD_SETTING(MobileAppTimeoutIsEnabled, CentralSettings, MobileAppTimeout, 0, int)
WARD_SETTING(RFPagingIsEnabled, PagerSettings, Enabled, 0, int64_t)
WARD_SETTING(AutoPagingIsEnabled, PagerSettings, AutoPage, 0, int)
WARD_SETTING(BaseSupervisionIsEnabled, PagerSettings, BaseSupervision, 0, int)
WARD_SETTING(PageRegenerate, PagerSettings, Regenerate, 0, int)
WARD_SETTING(PageSecondary, PagerSettings, Secondary, 0, int)
WARD_SETTING(PageTertiary, PagerSettings, Tertiary, 0, int)
WARD_SETTING(PageEsc4, PagerSettings, Esc4, 0, int)
WARD_SETTING(PageEsc5, PagerSettings, Esc5, 0, int)
WARD_SETTING(PageEsc6, PagerSettings, Esc6, 0, int)
WARD_SETTING(PageEsc7, PagerSettings, Esc7, 0, int)
WARD_SETTING(PageEsc8, PagerSettings, Esc8, 0, int)
WARD_SETTING(PhoneOutIsEnabled, Settings, PhoneOutMode, 0, int)
WARD_SETTING(NameDialingIsEnabled, Settings, EnableNameDialing, 0, int)
WARD_SETTING(EventWriterIsEnabled, Settings, EventWriterEnabled, 0, int)
WARD_SETTING(CentralMonitoringEnabled, CMSettings, Enabled, 0, int)
WARD_SETTING(CentralMonitoringSendMobileEnabled, CMSettings, SendMobile, 0, int)
WARD_SETTING(CentralMonitoringSendSystemEnabled, CMSettings, SendSystem, 0, int)
WARD_SETTING(InovonicsIsEnabled, Inovonics, Enabled, 0, int)
WARD_SETTING(EchoStreamIsEnabled, Inovonics, ESEnabled, 0, int)
WARD_SETTING(EchoStreamIsDirected, Inovonics, ESDirected, 0, int)
WARD_SETTING(AdvancedLocationHWType, Inovonics, AdvLocHWType, 255, int)
WARD_SETTING(EmailMode, SMTPSettings, Mode, 0, int)
WARD_SETTING(EmailerIsEnabled, SMTPSettings, Enabled, 0, int)
WARD_SETTING(ReportEmailerIsEnabled, SMTPSettings, ReportsEnabled, 0, int)
WARD_SETTING(RondishIsEnabled, Rondish, Enabled, 0, int)
WARD_SETTING(VersusIsEnabled, VersusSettings, Enabled, 0, int)
WARD_SETTING(HL7IsEnabled, HL7Settings, Enabled, 0, int)
#undef WARD_SETTING

int ActiveCentralMonitoringSchedule(int weekday, int minute) {
  // The result is 1 or 0, not 0 or -1; a missing settings record or Shift table counts as not
  // covered.
  const auto* cms = First<dbrec::CMSettings>(dbtable::CMSettings);
  if (cms == nullptr) {
    DebugOut("ActiveCentralMonitoringSchedule: error finding settings record\n");
    return 0;
  }
  if (!HasTable(dbtable::Shift)) {
    DebugOut("ActiveCentralMonitoringSchedule: Shift table not found\n");
    return 0;
  }
  return ScheduleCovers(cms->Schedule, weekday, minute, "ActiveCentralMonitoringSchedule") >= 0 ? 1 : 0;
}

// --- actions ------------------------------------------------------------------------------------------------

namespace record_actions {
// Uses the device's address as the monitor number and a1 as the Exists flag; the machine and the
// last two arguments are ignored.
void rtSetMonitorExists(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  SetMonitorExists(device->address, static_cast<int>(a1));
}
}  // namespace record_actions

// The registry's entry point (state/actions_list.h).
void rtSetMonitorExists(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) {
  // Passes all arguments through unchanged, so its signature must keep matching the action list
  // entries.
  record_actions::rtSetMonitorExists(device, machine, a1, a2, a3);
}
