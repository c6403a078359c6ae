/*
 * Binds DBHook ids to validate and notify functions and implements those hooks, which answer
 * changes made through the query language by raising the atomic flags, filling the per-index
 * TransmitterInfo table and queuing follow-up statements. ValidateChange and NotifyClients are
 * installed into QueryServices by InstallHookServices. Each looks up the table's hook by id,
 * gathers the values of the table's four hook fields from the record with CollectHookValues, and
 * passes them to the hook. The Transmitter hooks share g_old_copy and g_new_copy. The pre-change
 * hook must run before the post-change hook of the same step, so that the post hook can compare
 * the old record with the new one.
 */
#include "database/db_hooks.h"

#include <cstdio>
#include <cstring>

#include "database/catalogue_records.h"
#include "database/db_locks.h"
#include "platform/debug_out.h"

std::atomic<int32_t> UpdateAnnun{0};
std::atomic<int32_t> UpdateAssignments{1};
std::atomic<int32_t> UpdateTransmitterDevices{0};
std::atomic<int32_t> UpdateTransmitterZones{0};
std::atomic<int32_t> UpdateTransmitterLeaving{0};

TransmitterInfoEntry TransmitterInfo[kTransmitterCount];

// HookEntry indexes this array by id, so each entry must sit at the position of its DBHook value.
// Each entry fills only the function slot of its kind: validate or notify. Entry 0 has neither.
const DBHookEntry kDBHooks[kDBHookCount] = {
    {DBHook::None, "", nullptr, nullptr},
    {DBHook::StationPreValidate, "StationPreValidate", StationPreValidate, nullptr},
    {DBHook::StationPostNotify, "StationPostNotify", nullptr, StationPostNotify},
    {DBHook::ZonePostNotify, "ZonePostNotify", nullptr, ZonePostNotify},
    {DBHook::TransmitterPreNotify, "TransmitterPreNotify", nullptr, TransmitterPreNotify},
    {DBHook::TransmitterPostNotify, "TransmitterPostNotify", nullptr, TransmitterPostNotify},
    {DBHook::StaffPreNotify, "StaffPreNotify", nullptr, StaffPreNotify},
    {DBHook::StaffGroupPreNotify, "StaffGroupPreNotify", nullptr, StaffGroupPreNotify},
    {DBHook::NotifyUpdateAssignments, "NotifyUpdateAssignments", nullptr, NotifyUpdateAssignments},
    {DBHook::NotifyUpdateAnnunciation, "NotifyUpdateAnnunciation", nullptr, NotifyUpdateAnnunciation},
};

namespace {

// These pin the record layout: the copies take 91 of the 92 bytes, up to and including RSSI. The
// last byte is never copied and stays zero from the memset before each copy.
static_assert(sizeof(dbrec::Transmitter) == 92);
static_assert(offsetof(dbrec::Transmitter, RSSI) + 1 == kTransmitterUsedBytes);

// Both None (0) and an id outside the table give nullptr, so callers treat them alike as "no
// hook".
const DBHookEntry* HookEntry(DBHook id) {
  int i = static_cast<int>(id);
  if (i <= 0 || i >= kDBHookCount) return nullptr;
  return &kDBHooks[i];
}

// The two record copies of a transmitter change: taken by the pre-change
// hook (old) and the post-change hook (new) of the same statement step.
dbrec::Transmitter g_old_copy;
dbrec::Transmitter g_new_copy;

// The Transmitter table is keyed by a 16-bit index. A larger index would be truncated to a
// different key, so it gives nullptr instead. A schema without the table also gives nullptr.
dbrec::Transmitter* FindTransmitterRecord(uint32_t index) {
  const DBTable* table = GetTableByName("Transmitter");
  if (table == nullptr || index > 0xffff) return nullptr;
  uint16_t key = static_cast<uint16_t>(index);
  return static_cast<dbrec::Transmitter*>(GetDBRecordWithStruct(table, &key));
}

// Mobile of the hardware type's definition; -1 when there is none.
int HardwareMobile(uint8_t hwtype) {
  const DBTable* table = GetTableByName("HardwareDefinition");
  if (table == nullptr) return -1;
  const auto* rec = static_cast<const dbrec::HardwareDefinition*>(GetDBRecordWithStruct(table, &hwtype));
  return rec != nullptr ? rec->Mobile : -1;
}

// StaffLocation is keyed by an 8-bit station index. Stations above 255 and stations without a
// record count as having 0 calls, which makes StationPreValidate accept the change.
int TotalCallCountOf(uint32_t station) {
  const DBTable* table = GetTableByName("StaffLocation");
  if (table == nullptr || station > 0xff) return 0;
  uint8_t key = static_cast<uint8_t>(station);
  const auto* rec = static_cast<const dbrec::StaffLocation*>(GetDBRecordWithStruct(table, &key));
  return rec != nullptr ? rec->TotalCallCount : 0;
}

// The name of a text hook value, bounded by its field.
void HookText(const DBHookValue& v, char* out, size_t out_size) {
  size_t n = 0;
  // The length is bounded by the field size because a full text field need not end in a NUL. It is
  // then clipped to leave room for the terminator: a 24-byte field holding "Carla" gives 5, and a
  // null ref gives an empty string.
  if (v.ref != nullptr) n = strnlen(static_cast<const char*>(v.ref), static_cast<size_t>(v.size));
  if (n >= out_size) n = out_size - 1;
  if (n > 0) memcpy(out, v.ref, n);
  out[n] = '\0';
}

// Insert (3) and quickinsert (12) are handled the same way by every transmitter check.
bool IsInsert(int mode) { return mode == kQueryInsert || mode == kQueryQuickInsert; }

// Device settings whose change restarts a transmitter that stays in use.
bool DeviceSettingsDiffer(const dbrec::Transmitter& a, const dbrec::Transmitter& b) {
  // Name is compared over its whole field, bytes after the NUL included. InUse is compared by
  // value, so 1 to 2 counts as a restart even though both values mean in use.
  return a.ID != b.ID || a.HWType != b.HWType || a.CallMapIndex != b.CallMapIndex || a.Timeout != b.Timeout ||
         a.BatteryLow != b.BatteryLow || a.IgnoreTamper != b.IgnoreTamper || a.InUse != b.InUse ||
         memcmp(a.Name, b.Name, sizeof a.Name) != 0;
}

}  // namespace

// --- Hooks -------------------------------------------------------------------------------

int StationPreValidate(const DBTable*, int mode, const DBField* const* fields, int count, const DBHookValue* values) {
  // Only an update is refused. Values[0] is the station index from the first hook field. The
  // change is refused only when that station has calls and CallMapIndex is among the fields set.
  // Null entries in fields are skipped.
  if (mode != kQueryUpdate) return 0;
  if (TotalCallCountOf(values[0].number) <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    if (fields[i] != nullptr && strcmp(fields[i]->name, "CallMapIndex") == 0) return 1;
  }
  return 0;
}

// Bound as Station's post-change hook, but it raises no flag.
void StationPostNotify(const DBTable*, int, const DBHookValue*) {}

void ZonePostNotify(const DBTable*, int, const DBHookValue* values) {
  // Values[0] is the zone id. An id above 255 is logged and raises nothing.
  if (values[0].number > 255) {
    DebugOut("ZonePostNotify: zone %d out of range!\n", static_cast<int>(values[0].number));
    return;
  }
  UpdateAnnun = 1;
}

void NotifyUpdateAssignments(const DBTable*, int, const DBHookValue*) { UpdateAssignments = 1; }

void NotifyUpdateAnnunciation(const DBTable*, int, const DBHookValue*) { UpdateAnnun = 1; }

// This runs before the delete, so the other tables cannot be changed yet. Both statements are
// queued: one clears this staff member's bit in every group, and one deletes only stafftype 0
// assignments, so a group assignment with the same index stays. Values[1] is used only for the
// log.
void StaffPreNotify(const DBTable*, int mode, const DBHookValue* values) {
  if (mode != kQueryDelete) return;
  char name[64];
  HookText(values[1], name, sizeof name);
  int index = static_cast<int>(values[0].number);
  DebugOut("StaffPreNotify: deleting links to staff %d (%s)\n", index, name);
  QueueTriggeredQuery("update staffgroup clrbit( staff , %d )", index);
  QueueTriggeredQuery("delete from assignment where stafftype = 0 and staffindex = %d", index);
}

// Stafftype 1 selects group assignments, so a staff assignment with the same index is left alone.
void StaffGroupPreNotify(const DBTable*, int mode, const DBHookValue* values) {
  if (mode != kQueryDelete) return;
  char name[64];
  HookText(values[1], name, sizeof name);
  int index = static_cast<int>(values[0].number);
  DebugOut("StaffGroupPreNotify: deleting links to staff group %d (%s)\n", index, name);
  QueueTriggeredQuery("delete from assignment where stafftype = 1 and staffindex = %d", index);
}

void TransmitterPreNotify(const DBTable*, int mode, const DBHookValue* values) {
  // Only update and delete have an old record. For an insert g_old_copy is left as it is, and the
  // post hook zeroes it.
  if (mode != kQueryUpdate && mode != kQueryDelete) return;
  const dbrec::Transmitter* rec = FindTransmitterRecord(values[0].number);
  if (rec == nullptr) {
    DebugOut("TransmitterPreNotify: could not find record for transmitter %d\n", static_cast<int>(values[0].number));
    // With no record the old copy reads as all zero, so the post hook sees Index 0 and InUse 0.
    memset(&g_old_copy, 0, sizeof g_old_copy);
    return;
  }
  // Zeroing first keeps the uncopied last byte from holding data left over from an earlier record.
  memset(&g_old_copy, 0, sizeof g_old_copy);
  memcpy(&g_old_copy, rec, kTransmitterUsedBytes);
}

void TransmitterPostNotify(const DBTable*, int mode, const DBHookValue* values) {
  int index = static_cast<int>(values[0].number);
  dbrec::Transmitter* rec = nullptr;
  // An insert has no old record and a delete no new one.
  if (IsInsert(mode)) memset(&g_old_copy, 0, sizeof g_old_copy);
  if (mode == kQueryDelete) memset(&g_new_copy, 0, sizeof g_new_copy);
  // The new record is read again after the change. If it is missing, the hook returns before any
  // entry or flag is touched.
  if (IsInsert(mode) || mode == kQueryUpdate) {
    rec = FindTransmitterRecord(values[0].number);
    if (rec == nullptr) {
      DebugOut("TransmitterPostNotify: could not find record for transmitter %d\n", index);
      return;
    }
    memset(&g_new_copy, 0, sizeof g_new_copy);
    memcpy(&g_new_copy, rec, kTransmitterUsedBytes);
  }
  const dbrec::Transmitter& old_rec = g_old_copy;
  const dbrec::Transmitter& new_rec = g_new_copy;
  // An update that changes Index is logged and changes no entry, because the old and new copies
  // would belong to different entries.
  if (mode == kQueryUpdate && old_rec.Index != new_rec.Index) {
    DebugOut("TransmitterPostNotify: ERROR unexpected index change!\n");
    return;
  }
  // A delete has only the old index, and other modes use the new one. Inserting index 15045 is
  // logged and touches nothing, while 15044 is accepted, so the table ends at 15044.
  int checked = mode == kQueryDelete ? old_rec.Index : new_rec.Index;
  if (checked < 0 || checked >= kTransmitterCount) {
    DebugOut("TransmitterPostNotify: ERROR transmitter index out of range old %d new %d\n", old_rec.Index,
             new_rec.Index);
    return;
  }
  TransmitterInfoEntry& e = TransmitterInfo[checked];
  if (IsInsert(mode) || mode == kQueryUpdate) {
    // Requests are only raised here: a later change before the main loop's
    // pass must not take back a leaving request it has not seen yet.
    if (new_rec.Leaving != 0) e.leaving = 1;
    // Writing into the live record makes Leaving a one-shot request: a later select reads 0, while
    // g_new_copy still holds the 1 that was just taken over. Rec is non-null here because this
    // branch found it above.
    rec->Leaving = 0;
  }
  e.valid = mode == kQueryDelete ? 0 : 1;
  if (IsInsert(mode) || mode == kQueryUpdate) {
    e.id = new_rec.ID;
    e.hwtype = new_rec.HWType;
    memcpy(e.name, new_rec.Name, 8);
    e.name[8] = '\0';
  }
  bool old_in_use = old_rec.InUse != 0;
  bool new_in_use = new_rec.InUse != 0;
  // The branches are exclusive. Stop covers deleting an in-use record or an update that clears
  // InUse. Start covers inserting an in-use record or an update that sets InUse. Only an update
  // that keeps the transmitter in use can ask for a restart or a zone change, in that order of
  // precedence.
  if ((mode == kQueryDelete && old_in_use) || (mode == kQueryUpdate && old_in_use && !new_in_use)) {
    DebugOut("TransmitterPostNotify: stop existing statemachines for %d!\n", checked);
    e.destroy = 1;
  } else if ((IsInsert(mode) && new_in_use) || (mode == kQueryUpdate && !old_in_use && new_in_use)) {
    DebugOut("TransmitterPostNotify: start statemachines for %d!\n", checked);
    e.create = 1;
  } else if (mode == kQueryUpdate && old_in_use && new_in_use) {
    if (DeviceSettingsDiffer(old_rec, new_rec)) {
      DebugOut("TransmitterPostNotify: restart statemachines for %d!\n", checked);
      e.destroy = 1;
      e.create = 1;
    } else if (memcmp(old_rec.Zones, new_rec.Zones, sizeof old_rec.Zones) != 0 ||
               old_rec.CallFilter != new_rec.CallFilter ||
               (HardwareMobile(new_rec.HWType) == 0 && old_rec.Location != new_rec.Location)) {
      DebugOut("TransmitterPostNotify: zone change for %d!\n", checked);
      e.zone_change = 1;
    }
  }
  // The global flags follow the entry's pending requests, including ones left from earlier
  // changes, so any later change re-raises a request the main loop has not yet cleared.
  if (e.leaving) UpdateTransmitterLeaving = 1;
  if (e.destroy || e.create) UpdateTransmitterDevices = 1;
  if (e.zone_change) UpdateTransmitterZones = 1;
}

// --- Collecting hook values and calling the hooks ------------------------------------------

int CollectHookValues(const DBTable* table, const void* record, DBHookValue values[4], int* type_out,
                      int* deftype_out) {
  *type_out = 0;
  *deftype_out = 0;
  // Each of the four hook fields is resolved to a base kind. A defined type resolves through its
  // deftype's base, which must lie in the DBFLD_TEXT to DBFLD_STRUCT range. On failure the
  // function returns at once, and slots after the failing one are left unset.
  const auto* bytes = static_cast<const uint8_t*>(record);
  for (int i = 0; i < 4; ++i) {
    values[i] = DBHookValue{0, nullptr, 0};
    const DBField* f = table->hook_fields[i];
    if (f == nullptr) continue;
    const uint8_t* at = bytes + f->offset;
    uint32_t kind = f->type;
    if (kind == DBFLD_DEFTYPE) {
      // A missing deftype reports -1 through deftype_out and leaves type_out 0, so callers report
      // it as a deftype problem.
      if (f->deftype == nullptr) {
        *deftype_out = -1;
        return -1;
      }
      kind = f->deftype->base;
      if (kind < DBFLD_TEXT || kind > DBFLD_STRUCT) {
        *deftype_out = static_cast<int>(kind);
        return -1;
      }
    }
    switch (kind) {
      case DBFLD_TEXT:
      case DBFLD_STRUCT:
        // The reference points into the record itself, so it is valid only as long as the record
        // is.
        values[i].ref = at;
        values[i].size = f->size;
        break;
      case DBFLD_U8:
        values[i].number = at[0];
        break;
      case DBFLD_U16: {
        uint16_t v;
        // Copying the bytes avoids an unaligned read, because the field offset need not be
        // aligned.
        memcpy(&v, at, sizeof v);
        values[i].number = v;
        break;
      }
      case DBFLD_U32:
        memcpy(&values[i].number, at, sizeof values[i].number);
        break;
      // For example, a field of type 9 ends collection with type_out 9.
      default:
        *type_out = static_cast<int>(kind);
        return -1;
    }
  }
  return 0;
}

// A table with no validate hook accepts. A record whose hook values cannot be collected is
// refused. Any non-zero result from the hook becomes -1.
int ValidateChange(int mode, const DBTable* table, void* record, const DBField* const* fields, int count) {
  const DBHookEntry* hook = HookEntry(table->validate_hook);
  if (hook == nullptr || hook->validate == nullptr) return 0;
  DBHookValue values[4];
  int type = 0, deftype = 0;
  if (CollectHookValues(table, record, values, &type, &deftype) != 0) {
    if (type != 0) {
      DebugOut("ValidateChange: unhandled field type %d for table %s\n", type, table->name);
    } else {
      DebugOut("ValidateChange: unhandled field deftype %d for table %s\n", deftype, table->name);
    }
    return -1;
  }
  return hook->validate(table, mode, fields, count, values) != 0 ? -1 : 0;
}

// When collection fails, the hook is skipped and only a log line is written; the caller is not
// told.
void NotifyClients(bool pre, int mode, const DBTable* table, void* record) {
  const DBHookEntry* hook = HookEntry(pre ? table->pre_hook : table->post_hook);
  if (hook == nullptr || hook->notify == nullptr) return;
  DBHookValue values[4];
  int type = 0, deftype = 0;
  if (CollectHookValues(table, record, values, &type, &deftype) != 0) {
    if (type != 0) {
      DebugOut("NotifyClients: unhandled field type %d for table %s\n", type, table->name);
    } else {
      DebugOut("NotifyClients: unhandled field deftype %d for table %s\n", deftype, table->name);
    }
    return;
  }
  hook->notify(table, mode, values);
}

// The lambdas adapt the argument order, because the service passes the table before the mode while
// ValidateChange takes the mode first.
void InstallHookServices(QueryServices* services) {
  services->validate = [](const DBTable* table, int mode, void* record, const DBField* const* fields, int count) {
    return ValidateChange(mode, table, record, fields, count);
  };
  services->notify = [](bool pre, int mode, const DBTable* table, void* record) {
    NotifyClients(pre, mode, table, record);
  };
}
