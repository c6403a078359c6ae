/*
 * Decides which mobile apps see each call and fault record, raises escalation levels by record
 * age, and broadcasts redraw events. UpdateAssignmentAnnunciations loads time-outs and filters on
 * its first call, rebuilds each app's staff member and groups when UpdateAssignments is set, walks
 * escalation on ticking passes and, when UpdateAnnun is set, rebuilds every record's app_map from
 * the assignments of active shifts. UpdateAnnunciationNow then sends kAnnunChanged for each change
 * and kAnnunThrottled at most once a second, and AnnunciationOwed reports a throttled one still
 * due. The state lives in globals shared with the database hooks; ResetAssignmentState returns it
 * to a first-pass state.
 */
#include "state/assignment.h"

#include <cstring>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_time.h"
#include "state/devdb.h"
#include "state/simu.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/devices.h"

// Zero until the first pass loads settings; ResetAssignmentState clears it so the next pass loads
// them again.
int AssignmentAnnunciationInitialized = 0;
// Seconds of record age for the escalation bits 0x02 to 0x80 in that order, filled once by
// LoadAssignmentSettings.
int32_t SecondaryTimeout = 0, TertiaryTimeout = 0, Esc4Timeout = 0, Esc5Timeout = 0, Esc6Timeout = 0, Esc7Timeout = 0,
        Esc8Timeout = 0;
// Indexed by app; RebuildMobileApps sets only apps that have a staff-owned mobile-app
// DeviceAssignment.
int32_t MobileAppStaff[255];  // every entry -1 from the start (below)
// Per app, a 256-bit map of the staff groups whose Staff map holds the app's staff member.
uint8_t MobileAppGroups[255][32] = {};
// Second, truncated to 32 bits, in which kAnnunThrottled last went out; it starts at 0, so the
// first change in any other second sends one.
int32_t UpdateThrottledTimestamp = 0;
// 1 when a change came in the same second as the last kAnnunThrottled, so one more is owed for a
// later second.
int32_t UpdateThrottledDiffered = 0;

namespace {

// App indices run from 0 to 254, while every map holds 256 bits in 32 bytes.
constexpr int kAppCount = 255;
constexpr int kMapBits = 256;
constexpr int kMapBytes = 32;

using wire::kAnnunChanged;
using wire::kAnnunThrottled;

using wire::kAssignedMobileApp;
// Owner types, read from an assignment's StaffType and compared with a DeviceAssignment's
// OwnerType.
constexpr uint8_t kOwnerStaff = 0;
constexpr uint8_t kOwnerGroup = 1;
constexpr uint8_t kOwnerAll = 2;

// Target types, read from an assignment's AssignType by CheckAnnunEventAssignment.
constexpr int kTargetStation = 0;
constexpr int kTargetZone = 1;
constexpr int kTargetAnything = 2;
constexpr int kTargetTransmitter = 3;
constexpr int kTargetForeign = 4;

// Sub-address passed to StationReference when a record's source is matched against a station
// target.
constexpr int kStationSubAddress = 2;

// One filter slot per filter index: the map, and whether a record held it.
struct FilterSlot {
  // present stays 0 for an index that no record names, and AssignList then lets no record through
  // that slot.
  uint8_t present;
  uint8_t map[kMapBytes];
};
// Indexed by a filter record's Index when loading and by an assignment's FilterIndex or
// FaultFilterIndex when assigning.
FilterSlot CallFilters[kMapBits];
FilterSlot FaultFilters[kMapBits];

// Set by SetAnnunciationDispatch; while null, DispatchBroadcast hands events to DispatchEvent.
AnnunciationDispatchFn DispatchHook = nullptr;

void ResetMobileApps() {
  for (int i = 0; i < kAppCount; ++i) MobileAppStaff[i] = -1;
  memset(MobileAppGroups, 0, sizeof MobileAppGroups);
}
// No app has a staff member before the first rebuild.
const bool kMobileAppsReset = (ResetMobileApps(), true);

// Settings read once: later changes take effect at the next start.
void LoadAssignmentSettings() {
  SecondaryTimeout = PageSecondary();
  TertiaryTimeout = PageTertiary();
  Esc4Timeout = PageEsc4();
  Esc5Timeout = PageEsc5();
  Esc6Timeout = PageEsc6();
  Esc7Timeout = PageEsc7();
  Esc8Timeout = PageEsc8();

  // Both tables are cleared before the scan so an index without a record keeps present at 0; two
  // records with the same Index leave the later one's map.
  memset(CallFilters, 0, sizeof CallFilters);
  memset(FaultFilters, 0, sizeof FaultFilters);
  for (void* r = FindFirstRecord(dbtable::CallFilter); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* filter = static_cast<const dbrec::CallFilter*>(r);
    CallFilters[filter->Index].present = 1;
    memcpy(CallFilters[filter->Index].map, filter->CallFilter, kMapBytes);
  }
  for (void* r = FindFirstRecord(dbtable::FaultFilter); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* filter = static_cast<const dbrec::FaultFilter*>(r);
    FaultFilters[filter->Index].present = 1;
    memcpy(FaultFilters[filter->Index].map, filter->FaultFilter, kMapBytes);
  }
}

// Which staff member, and through the staff groups which groups, each app
// belongs to.
void RebuildMobileApps() {
  ResetMobileApps();
  for (void* r = FindFirstRecord(dbtable::DeviceAssignment); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* da = static_cast<const dbrec::DeviceAssignment*>(r);
    // Only staff-owned assignments of mobile apps with an index below 255 count; any other record,
    // such as a group-owned app, leaves its app at -1.
    if (da->DeviceType != kAssignedMobileApp || da->DeviceIndex >= static_cast<uint32_t>(kAppCount) ||
        da->OwnerType != kOwnerStaff)
      continue;
    const int app = static_cast<int>(da->DeviceIndex);
    // A later record for the same app overwrites an earlier one, so the last record in the table
    // wins.
    MobileAppStaff[app] = da->OwnerIndex;
    // An app handed to another staff member keeps none of the former's groups.
    memset(MobileAppGroups[app], 0, kMapBytes);
    // Every StaffGroup is scanned for each assignment: each group whose Staff map has the owner's
    // bit adds its Index to the app's groups.
    for (void* g = FindFirstRecord(dbtable::StaffGroup); g != nullptr; g = CurrentDB().NextRecord(g)) {
      const auto* group = static_cast<const dbrec::StaffGroup*>(g);
      if (TestBit(group->Staff, da->OwnerIndex, kMapBits)) SetBit(MobileAppGroups[app], group->Index, kMapBits);
    }
  }
  for (int app = 0; app < kAppCount; ++app) {
    if (MobileAppStaff[app] < 0) continue;
    DebugOut("Mobile app %d assigned to staff %d in %d groups\n", app, MobileAppStaff[app],
             CountBits(MobileAppGroups[app], kMapBits));
  }
  // Setting UpdateAnnun here makes the same pass go on to rebuild the app maps, since
  // UpdateAssignmentAnnunciations tests UpdateAnnun after this call returns.
  UpdateAssignments = 0;
  UpdateAnnun = 1;
}

// Sets every level whose time-out the record's age has reached; 1 when one
// was newly reached.
int EscalateRecord(ANNUNEVT* record, int64_t now) {
  // Slot 0 is never read: level 1 is bit 0x02 with SecondaryTimeout, up to level 7, bit 0x80 with
  // Esc8Timeout. Bit 0x01 is set by AssignList instead.
  const int32_t timeouts[8] = {0,           SecondaryTimeout, TertiaryTimeout, Esc4Timeout,
                               Esc5Timeout, Esc6Timeout,      Esc7Timeout,     Esc8Timeout};
  const int64_t age = now - record->net.event.time;
  int reached = 0;
  // Every unset level whose time-out the age has reached is set in one call, not only the next
  // one: with time-outs 10, 20 … 70 and an age of 45, bits 0x02 to 0x10 are set, giving 0x1E; with
  // all time-outs 0, the first check sets 0xFE.
  for (int level = 1; level < 8; ++level) {
    const uint8_t bit = static_cast<uint8_t>(1u << level);
    if ((record->escalation & bit) == 0 && age >= timeouts[level]) {
      record->escalation |= bit;
      reached = 1;
    }
  }
  return reached;
}

// The escalation walk: calls first, then faults; the first record that
// reaches a level ends the walk, the rest are looked at on a later tick.
void EscalationWalk() {
  const int64_t now = sm_time();
  LCell* lists[2] = {CallList, FaultList};
  for (LCell* list : lists) {
    // The loop condition ends the walk once UpdateAnnun is set, and skips it entirely when a
    // change is already pending; FaultList is reached only when no call record changed.
    for (LCell* cell = list; cell != nullptr && UpdateAnnun == 0; cell = cell->next) {
      if (EscalateRecord(static_cast<ANNUNEVT*>(cell->item), now)) UpdateAnnun = 1;
    }
  }
}

// The Index bits of the shifts active now; none when the clock cannot be
// broken down.
void ActiveShifts(uint8_t* active) {
  // Cleared first, so when GetDayOfWeekAndMinuteOfDay fails no shift is active and RebuildAppMaps
  // assigns nothing.
  ClearBitMap(active, kMapBits);
  int weekday = 0;
  int minute = 0;
  if (GetDayOfWeekAndMinuteOfDay(&weekday, &minute) != 0) return;
  for (void* r = FindFirstRecord(dbtable::Shift); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* shift = static_cast<const dbrec::Shift*>(r);
    // Only the first WeekDays byte goes to TimeInShift, together with start and end in minutes of
    // the day; whether an end at or before the start runs past midnight is decided there.
    if (TimeInShift(weekday, minute, shift->WeekDays[0], shift->StartTime, shift->EndTime))
      SetBit(active, shift->Index, kMapBits);
  }
}

// Every rebuild starts from empty maps, so no bit from an earlier rebuild survives.
void ClearAppMaps(LCell* list) {
  for (LCell* cell = list; cell != nullptr; cell = cell->next)
    memset(static_cast<ANNUNEVT*>(cell->item)->app_map, 0, kMapBytes);
}

// The apps of every staff index and of every group index, from the two
// per-app tables: an owner's set is then one 32-byte OR per record instead
// of a walk over every app.
struct OwnerApps {
  uint8_t staff[kMapBits][kMapBytes];
  uint8_t group[kMapBits][kMapBytes];
  uint8_t all[kMapBytes];
};

// The all set gets every one of the 256 bits, including bit 255, which no app index uses; staff
// indices outside 0 to 255 are left out.
void BuildOwnerApps(OwnerApps* owners) {
  memset(owners, 0, sizeof *owners);
  FillBitMap(owners->all, kMapBits);
  for (int app = 0; app < kAppCount; ++app) {
    const int32_t staff = MobileAppStaff[app];
    if (staff >= 0 && staff < kMapBits) SetBit(owners->staff[staff], app, kMapBits);
    for (int byte = 0; byte < kMapBytes; ++byte) {
      uint8_t groups = MobileAppGroups[app][byte];
      while (groups != 0) {
        // Visits each set bit of the byte: __builtin_ctz gives the lowest one and groups & (groups
        // - 1) clears it. For byte 3 holding 0x12, groups 25 and 28 gain the app.
        const int bit = __builtin_ctz(groups);
        groups = static_cast<uint8_t>(groups & (groups - 1));
        SetBit(owners->group[byte * 8 + bit], app, kMapBits);
      }
    }
  }
}

// The app set of an assignment's owner, or NULL for an owner type that has none.
const uint8_t* OwnerAppSet(const OwnerApps& owners, int owner_type, int owner_index) {
  // Indices outside 0 to 255 and unknown owner types give nullptr, which AssignList treats as no
  // apps.
  switch (owner_type) {
    case kOwnerStaff:
      return owner_index >= 0 && owner_index < kMapBits ? owners.staff[owner_index] : nullptr;
    case kOwnerGroup:
      return owner_index >= 0 && owner_index < kMapBits ? owners.group[owner_index] : nullptr;
    case kOwnerAll:
      return owners.all;
    default:
      return nullptr;
  }
}

// One assignment over one list: level, filter and target decide; the
// owner's apps are ORed into each record that passes.
void AssignList(LCell* list, const dbrec::Assignment* assignment, const FilterSlot& filter, const uint8_t* apps) {
  for (LCell* cell = list; cell != nullptr; cell = cell->next) {
    auto* record = static_cast<ANNUNEVT*>(cell->item);
    // Bit 0 is set on every record for every active assignment before any check, so a failing
    // filter, owner or target still marks the record, and a Level with bit 0 matches on the first
    // rebuild.
    record->escalation |= 1;
    // Level and escalation must share a bit: Level 0x04 skips a record at 0x03 and takes one at
    // 0x05.
    if ((record->escalation & assignment->Level) == 0) continue;
    // The record's data1 picks the filter bit; a slot that no record filled rejects every record.
    if (!filter.present || !TestBit(filter.map, record->net.event.data1, kMapBits)) continue;
    if (apps == nullptr) continue;
    if (!CheckAnnunEventAssignment(record, assignment->AssignType, assignment->AssignIndex)) continue;
    // ORing lets several assignments add their apps to the same record.
    OrMapBits(apps, record->app_map, kMapBits);
  }
}

void RebuildAppMaps() {
  uint8_t active[kMapBytes];
  ActiveShifts(active);
  ClearAppMaps(CallList);
  ClearAppMaps(FaultList);

  // Static storage is reused by every call, and BuildOwnerApps clears it each time.
  static OwnerApps owners;  // 16 KB: kept off the stack
  BuildOwnerApps(&owners);
  for (void* r = FindFirstRecord(dbtable::Assignment); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* assignment = static_cast<const dbrec::Assignment*>(r);
    // Assignments of inactive shifts neither give apps nor set bit 0 on any record.
    if (!TestBit(active, assignment->ShiftIndex, kMapBits)) continue;
    const uint8_t* apps = OwnerAppSet(owners, assignment->StaffType, assignment->StaffIndex);
    // The call list uses FilterIndex and the fault list FaultFilterIndex, each against its own
    // filter table.
    AssignList(CallList, assignment, CallFilters[assignment->FilterIndex], apps);
    AssignList(FaultList, assignment, FaultFilters[assignment->FaultFilterIndex], apps);
  }
}

void DispatchBroadcast(int code) {
  EVTMSG event;
  // Zeroed, so only type and the four destination bytes, all 255, are nonzero.
  memset(&event, 0, sizeof event);
  event.type = code;
  event.dst_module = 255;
  event.dst_type = 255;
  event.dst_line = 255;
  event.dst_address = 255;
  if (DispatchHook != nullptr) {
    DispatchHook(&event);
  } else {
    DispatchEvent(&event, nullptr);
  }
}

}  // namespace

void UpdateAssignmentAnnunciations(int ticked) {
  // The order matters: settings come first, then the app tables, which set UpdateAnnun, then
  // escalation, which may set it, then the map rebuild that needs it. UpdateAnnun is not cleared
  // here; UpdateAnnunciationNow does that.
  if (!AssignmentAnnunciationInitialized) {
    LoadAssignmentSettings();
    AssignmentAnnunciationInitialized = 1;
  }
  if (UpdateAssignments) RebuildMobileApps();
  if (ticked) EscalationWalk();
  if (UpdateAnnun == 0) return;
  RebuildAppMaps();
}

void UpdateAnnunciationNow() {
  // Seconds are compared after truncation to 32 bits, the same way UpdateThrottledTimestamp stores
  // them.
  const int32_t now = static_cast<int32_t>(sm_time());
  bool send2121 = false;
  // With the last kAnnunThrottled at second T, a change at T only marks one as owed, a change at
  // T+1 sends it at once, and a pass at T+1 with no change sends the owed one.
  if (UpdateAnnun) {
    if (now == UpdateThrottledTimestamp) {
      UpdateThrottledDiffered = 1;
    } else {
      send2121 = true;
    }
  } else {
    send2121 = UpdateThrottledDiffered && now != UpdateThrottledTimestamp;
  }
  // kAnnunChanged goes out for every change, ahead of any kAnnunThrottled in the same call.
  if (UpdateAnnun) {
    DispatchBroadcast(kAnnunChanged);
    UpdateAnnun = 0;
  }
  if (send2121) {
    DispatchBroadcast(kAnnunThrottled);
    // Sending clears the debt, so one send covers every change made in the earlier second.
    UpdateThrottledTimestamp = now;
    UpdateThrottledDiffered = 0;
  }
}

bool AnnunciationOwed(int64_t* sent_second) {
  // *sent_second is written only when true is returned.
  if (UpdateThrottledDiffered == 0) return false;
  *sent_second = UpdateThrottledTimestamp;
  return true;
}

int CheckAnnunEventAssignment(const ANNUNEVT* record, int target_type, int target_index) {
  const EVTMSG& e = record->net.event;
  switch (target_type) {
    // Either station class matches when the reference built from the source module, line and
    // address equals the target, so another module or address gives a different reference.
    case kTargetStation:
      return (e.data2 == kClassStation || e.data2 == kClassStation4) &&
                     target_index == StationReference(e.src_module, e.src_line, e.src_address, kStationSubAddress)
                 ? 1
                 : 0;
    case kTargetZone:
      // The range check comes first, so an index outside 0 to 255 matches nothing, even when
      // zone_flag marks every zone.
      if (target_index < 0 || target_index >= kMapBits) return 0;
      return record->net.zone_flag != 0 || TestBit(record->net.zones, target_index, kMapBits) ? 1 : 0;
    case kTargetAnything:
      return 1;
    case kTargetTransmitter:
      // A transmitter index names one of this module's transmitters; a
      // peer's device on the same line and address is another device.
      return e.data2 == kClassTransmitter && e.src_module == MyModule.load() &&
                     target_index == TransmitterIndex(e.src_line, e.src_address)
                 ? 1
                 : 0;
    case kTargetForeign:
      return e.data2 == kClassForeign && e.src_module == MyModule.load() &&
                     target_index == ForeignIndex(e.src_line, e.src_address)
                 ? 1
                 : 0;
    default:
      return 0;
  }
}

// The per-owner walk over every app, without the OwnerApps tables; for owner indices 0 to 255 it
// gives the same sets as BuildOwnerApps, and kOwnerAll likewise fills all 256 bits.
void AddToAnnunEventAppMap(ANNUNEVT* record, int owner_type, int owner_index) {
  switch (owner_type) {
    case kOwnerStaff:
      for (int app = 0; app < kAppCount; ++app)
        if (MobileAppStaff[app] == owner_index) SetBit(record->app_map, app, kMapBits);
      break;
    case kOwnerGroup:
      for (int app = 0; app < kAppCount; ++app)
        if (TestBit(MobileAppGroups[app], owner_index, kMapBits)) SetBit(record->app_map, app, kMapBits);
      break;
    case kOwnerAll:
      FillBitMap(record->app_map, kMapBits);
      break;
    default:
      break;
  }
}

void ResetAssignmentState() {
  // UpdateAssignments is set so the next pass rebuilds the app tables, and the initialised flag is
  // cleared so the settings load again; DispatchHook is left as it is.
  AssignmentAnnunciationInitialized = 0;
  SecondaryTimeout = TertiaryTimeout = Esc4Timeout = Esc5Timeout = Esc6Timeout = Esc7Timeout = Esc8Timeout = 0;
  memset(CallFilters, 0, sizeof CallFilters);
  memset(FaultFilters, 0, sizeof FaultFilters);
  ResetMobileApps();
  UpdateThrottledTimestamp = 0;
  UpdateThrottledDiffered = 0;
  UpdateAssignments = 1;
  UpdateAnnun = 0;
}

void SetAnnunciationDispatch(AnnunciationDispatchFn dispatch) { DispatchHook = dispatch; }

void InstallAssignmentHooks() {
  // Fills three hooks in the SimuHooks that GetSimuHooks returns and leaves the others unchanged.
  SimuHooks& hooks = GetSimuHooks();
  hooks.update_assignment_annunciations = UpdateAssignmentAnnunciations;
  hooks.update_annunciation_now = UpdateAnnunciationNow;
  hooks.annunciation_owed = AnnunciationOwed;
}
