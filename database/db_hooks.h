// Table hooks: what a change made through the query language sets off.
//
// The schema names a table's hooks by id (DBHook) and up to four hook
// fields; this file binds the ids to functions (a constant table) and
// gives the flags the hooks raise for the state processor, which reads and
// clears them on its next pass. Hooks run inside a statement, under
// DBImageMutex; work that must change other tables is queued as deferred
// statements (db_locks.h) and runs after the statement has finished.
//
// Modes are statement kinds: 2 update, 3 insert, 5 delete, 12 quickinsert.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "database/query.h"
#include "database/schema.h"
#include "wire/addressing.h"  // kTransmitterCount

// --- Flags for the state processor (set to 1 here, cleared by their reader) -------

extern std::atomic<int32_t> UpdateAnnun;               // annunciation must be rebuilt
extern std::atomic<int32_t> UpdateAssignments;         // 1 at start: assignments must be recomputed
extern std::atomic<int32_t> UpdateTransmitterDevices;  // some transmitter must stop or start
extern std::atomic<int32_t> UpdateTransmitterZones;    // some transmitter's zones changed
extern std::atomic<int32_t> UpdateTransmitterLeaving;  // some transmitter is leaving

// --- Transmitter table ----------------------------------------------------------------
//
// One entry per transmitter index: what event intake needs without a
// database lookup, and the requests through which the Transmitter hooks ask
// the main loop to destroy, create or re-zone a transmitter's device or to
// tell it that it is leaving. The hooks only raise requests; the main loop's
// passes clear them.

struct TransmitterInfoEntry {
  uint8_t valid;        // a Transmitter record with this index exists
  uint32_t id;          // radio ID
  char name[9];         // Name, 8 characters and a NUL
  uint8_t hwtype;       // HWType
  uint8_t destroy;      // stop the device at the next pass
  uint8_t create;       // start a device at the next pass
  uint8_t zone_change;  // zones, call filter or location changed
  uint8_t leaving;      // the record's Leaving was set
};
static_assert(sizeof(TransmitterInfoEntry) == 24);
static_assert(offsetof(TransmitterInfoEntry, id) == 4);
static_assert(offsetof(TransmitterInfoEntry, name) == 8);
static_assert(offsetof(TransmitterInfoEntry, hwtype) == 17);
static_assert(offsetof(TransmitterInfoEntry, leaving) == 21);

extern TransmitterInfoEntry TransmitterInfo[kTransmitterCount];

// Bytes of a Transmitter record that the hooks compare (Index to RSSI).
inline constexpr int kTransmitterUsedBytes = 91;

// --- Hook values and functions ---------------------------------------------------------

// One hook value: a number field gives `number`, a text or struct field a
// reference to its bytes (`ref`, `size` bytes); a missing field gives 0.
struct DBHookValue {
  uint32_t number;
  const void* ref;
  int size;
};

using DBValidateFn = int (*)(const DBTable* table, int mode, const DBField* const* fields, int count,
                             const DBHookValue* values);
using DBNotifyFn = void (*)(const DBTable* table, int mode, const DBHookValue* values);

struct DBHookEntry {
  DBHook id;
  const char* name;
  DBValidateFn validate;  // for validate hooks
  DBNotifyFn notify;      // for pre-change and post-change hooks
};
// Indexed by DBHook id (0 = none).
extern const DBHookEntry kDBHooks[kDBHookCount];

int StationPreValidate(const DBTable* table, int mode, const DBField* const* fields, int count,
                       const DBHookValue* values);
void StationPostNotify(const DBTable* table, int mode, const DBHookValue* values);
void ZonePostNotify(const DBTable* table, int mode, const DBHookValue* values);
void TransmitterPreNotify(const DBTable* table, int mode, const DBHookValue* values);
void TransmitterPostNotify(const DBTable* table, int mode, const DBHookValue* values);
void StaffPreNotify(const DBTable* table, int mode, const DBHookValue* values);
void StaffGroupPreNotify(const DBTable* table, int mode, const DBHookValue* values);
void NotifyUpdateAssignments(const DBTable* table, int mode, const DBHookValue* values);
void NotifyUpdateAnnunciation(const DBTable* table, int mode, const DBHookValue* values);

// Collects the four hook values of a record. 0, or -1 when a hook field has
// a type no hook can take (type_out gets the field type, deftype_out the
// defined type's base, one of them non-zero).
int CollectHookValues(const DBTable* table, const void* record, DBHookValue values[4], int* type_out, int* deftype_out);

// Runs the table's validate hook for an update of `record` setting `fields`.
// 0 accepts (also for a table without one), -1 refuses.
int ValidateChange(int mode, const DBTable* table, void* record, const DBField* const* fields, int count);
// Runs the table's pre-change (pre = true) or post-change hook.
void NotifyClients(bool pre, int mode, const DBTable* table, void* record);

// Points services->validate and services->notify at the hooks above.
void InstallHookServices(QueryServices* services);
