// Station, call-mapping, module, zone and settings records as the state
// processor reads and writes them.
//
// Every accessor looks its record up in the current database context and
// returns a fixed value when the record (or table) is missing, so a caller
// never stops on a gap in the configuration. Setters change the record in
// memory without running table hooks; of the module setters only
// SetModuleExists arms the autosave.
//
// Three lookups keep the last record they found (station, call mapping,
// staff location). A cached record is checked against the record store on
// every use, so it never outlives its record: a deleted record, a reloaded
// table or another current database simply misses the cache.
//
// State processor thread only, under DBImageMutex.
#pragma once

#include <cstdint>

#include "database/catalogue_records.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/evtmsg.h"

struct Device;
struct Machine;

// --- shared lookups over the record store ------------------------------------------

// The record of a keyed table by a number key, or NULL: no table, no key
// field, no record, or a key outside the range of the key field's width.
void* FindRecordByNumber(uint32_t table_id, int64_t key);
// The first record of a table (single-record settings tables), or NULL.
void* FindFirstRecord(uint32_t table_id);
// Walks a table in table order: the record after `record` (NULL: the first).
void* NextTableRecord(uint32_t table_id, void* record);

// --- stations, call mappings, hardware, staff locations ------------------------------

// Keys are one byte: these use the low byte of their argument.
dbrec::Station* FindStationRec(int station);
int StationExists(int station);  // Exists, or -1
dbrec::CallMapping* FindCallMapping(int map_index);
int DeviceTypeForHardwareType(int hardware_id);  // StateMachine, or 0
dbrec::StaffLocation* FindStaffLocationRec(int station);
int TotalCallCount(int station);  // 0-255, or 0

// Forgets the three cached records (a table hook or a reload calls this).
void DropStationRecordCaches();

// --- modules -----------------------------------------------------------------------

using wire::kCentralModule;
using wire::kModuleCount;
using wire::kTypeModuleServer;

int CheckModuleExists(int module);            // Exists, or 0 (logged)
int CheckModuleStatus(int module);            // Ready, or 0 (logged)
int GetCentralModule();                       // 79 when module 79 exists, else 0
void SetModuleExists(int module, int value);  // always arms the autosave
void SetModuleStatus(int module, int value);
void SetModuleType(int module, int value);
void SetModuleIP(int module, const char* text);  // at most 16 characters, NUL padded
// Bit n set for every Module record with Ready nonzero (80-bit map, 10 bytes).
void GetActiveModuleMap(uint8_t* map);

// --- settings and zones --------------------------------------------------------------

dbrec::Settings* FindSettings();
int GetDialFormat();
int GetEnablePhoneAcknowledge();
// The 4 characters of PhoneAccessCode in the record (not terminated), or NULL.
const char* GetPhoneAccessCode();
int GetMaintenanceFaultEnabled();

constexpr int kZoneNameSize = 20;
// Copies the zone's 20-character name and a NUL (21 bytes); 0, or -1 with
// the buffer untouched.
int ZoneName(int zone, char* buffer);

// Result codes of ZoneNameLookup.
using wire::kNameLookupMultipleFound;
using wire::kNameLookupNothingFound;
using wire::kNameLookupZoneFound;
// Finds zones by name (exact != 0: plain equality; otherwise keypad digits
// match the letters of a name of the same length). The event to queue:
// all zero but the code and, on a match, data1 = the first match's ZoneID.
EVTMSG ZoneNameLookup(const char* text, int exact);

// --- actions of the generated machines ------------------------------------------------
//
// The bodies live in this namespace so that they can be run and tested
// directly; the machine tables reach them through the global functions of
// the same names (state/actions.h).
namespace record_actions {
void rtSetModuleExists(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtSetModuleStatus(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtSetMyModuleType(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtSetModuleType(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtClearModuleType(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtSetMyModuleIP(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtSetModuleIP(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtClearModuleIP(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtCheckIfExisted(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtCheckIfSupervised(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
}  // namespace record_actions

// Events of the existence checks.
using wire::kDeviceExisted;
using wire::kDeviceSupervised;
using wire::kModuleUp;
