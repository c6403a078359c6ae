/*
 * Gives the state processor read and write access to station, call-mapping, staff-location,
 * module, zone and settings records in the current database context, and holds the action bodies
 * that the generated machines call for module records and existence checks. Keyed lookups by
 * number go through FindRecordByNumber, which fits the key to the width of the table's key field.
 * The station, call-mapping and staff-location lookups go through CachedByteKeyLookup, each with
 * its own one-entry cache that is checked again against the database and the key on every call.
 * The wrappers at the end give each body in record_actions a global function of the same name.
 */
#include "state/stadb.h"

#include <cstdio>
#include <cstring>

#include "database/catalogue.h"
#include "database/db_context.h"
#include "database/db_save.h"
#include "database/schema.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/sm_engine.h"
#include "wire/devices.h"
#include "wire/keypad.h"

// --- shared lookups --------------------------------------------------------------------

void* FindRecordByNumber(uint32_t table_id, int64_t key) {
  const DBTable* table = GetTableById(table_id);
  // A negative key can never equal an unsigned key field, so it is refused before any cast.
  if (table == nullptr || table->key_field == nullptr || key < 0) return nullptr;
  uint16_t base = FieldBaseType(table->key_field);
  // Only unsigned 8-, 16- and 32-bit key fields are handled; any other field type gives NULL.
  if (base != DBFLD_U8 && base != DBFLD_U16 && base != DBFLD_U32) return nullptr;
  // The key is range-checked against the field's byte width before it is narrowed, so key 300
  // against a one-byte field gives NULL instead of wrapping round to 44.
  switch (ItemSize(table->key_field)) {
    case 1: {
      if (key > 0xff) return nullptr;
      uint8_t k = static_cast<uint8_t>(key);
      // The store compares the key at the field's own width, so the pointer must point to a value
      // of that exact size.
      return CurrentDB().GetDBRecordWithStruct(table, &k);
    }
    case 2: {
      if (key > 0xffff) return nullptr;
      uint16_t k = static_cast<uint16_t>(key);
      return CurrentDB().GetDBRecordWithStruct(table, &k);
    }
    case 4: {
      if (key > 0xffffffffLL) return nullptr;
      uint32_t k = static_cast<uint32_t>(key);
      return CurrentDB().GetDBRecordWithStruct(table, &k);
    }
    default:
      return nullptr;
  }
}

void* FindFirstRecord(uint32_t table_id) {
  const DBTable* table = GetTableById(table_id);
  return table != nullptr ? CurrentDB().FirstRecord(table) : nullptr;
}

void* NextTableRecord(uint32_t table_id, void* record) {
  // A NULL record starts the walk at the first record.
  if (record == nullptr) return FindFirstRecord(table_id);
  return CurrentDB().NextRecord(record);
}

namespace {

// One-entry cache of a byte-keyed table's last record found. The record is
// trusted only while the current database still holds it with the same key.
struct RecordCache {
  // Context the record was found in; a hit also requires this to be the current context.
  const DBContext* db = nullptr;
  // NULL until the first lookup that finds a record.
  void* record = nullptr;
};

RecordCache g_cached_station;         // CachedStation
RecordCache g_cached_device;          // CachedDevice (CallMapping)
RecordCache g_cached_staff_location;  // CachedStaffLocationRecord

// Only the low byte of argument is used as the key, so 0x105 and 5 find the same record.
void* CachedByteKeyLookup(RecordCache& cache, uint32_t table_id, int argument) {
  const DBTable* table = GetTableById(table_id);
  if (table == nullptr || table->key_field == nullptr) return nullptr;
  uint8_t key = static_cast<uint8_t>(argument & 0xff);
  DBContext& db = CurrentDB();
  // A hit needs three things: the same context, a record that context still holds, and a key byte
  // in the record equal to the one asked for. HoldsThing is checked before the key byte is read
  // from the record.
  if (cache.record != nullptr && cache.db == &db && db.HoldsThing(table, RecordThing(cache.record)) &&
      static_cast<uint8_t*>(cache.record)[table->key_field->offset] == key) {
    return cache.record;
  }
  // A miss leaves the old entry in place; the cache is overwritten only when a record is found.
  void* found = db.GetDBRecordWithStruct(table, &key);
  if (found != nullptr) {
    cache.db = &db;
    cache.record = found;
  }
  return found;
}

dbrec::Module* FindModuleRec(int module) {
  // Module numbers are keyed on their low byte, as the cached lookups are.
  return static_cast<dbrec::Module*>(FindRecordByNumber(dbtable::Module, module & 0xff));
}

}  // namespace

void DropStationRecordCaches() {
  // A default-constructed cache never hits, so the next lookup goes back to the store.
  g_cached_station = RecordCache{};
  g_cached_device = RecordCache{};
  g_cached_staff_location = RecordCache{};
}

// --- stations, call mappings, hardware, staff locations -----------------------------------

dbrec::Station* FindStationRec(int station) {
  return static_cast<dbrec::Station*>(CachedByteKeyLookup(g_cached_station, dbtable::Station, station));
}

int StationExists(int station) {
  const dbrec::Station* rec = FindStationRec(station);
  // -1 keeps a missing record apart from a record whose Exists is 0.
  return rec != nullptr ? rec->Exists : -1;
}

dbrec::CallMapping* FindCallMapping(int map_index) {
  return static_cast<dbrec::CallMapping*>(CachedByteKeyLookup(g_cached_device, dbtable::CallMapping, map_index));
}

int DeviceTypeForHardwareType(int hardware_id) {
  const auto* rec = static_cast<const dbrec::HardwareDefinition*>(
      FindRecordByNumber(dbtable::HardwareDefinition, hardware_id & 0xff));
  return rec != nullptr ? rec->StateMachine : 0;
}

dbrec::StaffLocation* FindStaffLocationRec(int station) {
  return static_cast<dbrec::StaffLocation*>(
      CachedByteKeyLookup(g_cached_staff_location, dbtable::StaffLocation, station));
}

int TotalCallCount(int station) {
  const dbrec::StaffLocation* rec = FindStaffLocationRec(station);
  return rec != nullptr ? rec->TotalCallCount : 0;
}

// --- modules ------------------------------------------------------------------------------

int CheckModuleExists(int module) {
  const dbrec::Module* rec = FindModuleRec(module);
  // A missing module reads as not existing, but it is logged so that gaps in the configuration
  // show up.
  if (rec == nullptr) {
    DebugOut("CheckModuleExists( %d ) no record found!\n", module);
    return 0;
  }
  return rec->Exists;
}

int CheckModuleStatus(int module) {
  const dbrec::Module* rec = FindModuleRec(module);
  if (rec == nullptr) {
    DebugOut("CheckModuleStatus( %d ) no record found!\n", module);
    return 0;
  }
  return rec->Ready;
}

int GetCentralModule() { return CheckModuleExists(kCentralModule) != 0 ? kCentralModule : 0; }

void SetModuleExists(int module, int value) {
  dbrec::Module* rec = FindModuleRec(module);
  if (rec != nullptr) rec->Exists = static_cast<uint8_t>(value);
  // Armed also without a record: the module table is saved state either way.
  PostDBUpdate();
}

void SetModuleStatus(int module, int value) {
  dbrec::Module* rec = FindModuleRec(module);
  // Unlike SetModuleExists, this does not arm the autosave.
  if (rec != nullptr) rec->Ready = static_cast<uint8_t>(value);
}

void SetModuleType(int module, int value) {
  dbrec::Module* rec = FindModuleRec(module);
  if (rec != nullptr) rec->Type = static_cast<uint16_t>(value);
}

void SetModuleIP(int module, const char* text) {
  dbrec::Module* rec = FindModuleRec(module);
  if (rec == nullptr) return;
  // NULL is written as empty text.
  const char* from = text != nullptr ? text : "";
  // The field is zeroed first and at most its size is copied, so shorter text is NUL padded, while
  // text of the field's full length fills it with no NUL.
  memset(rec->IP, 0, sizeof rec->IP);
  memcpy(rec->IP, from, strnlen(from, sizeof rec->IP));
}

void GetActiveModuleMap(uint8_t* map) {
  // The map is cleared first, so bits left by earlier calls for modules no longer ready do not
  // remain.
  ClearBitMap(map, kModuleCount);
  for (void* r = FindFirstRecord(dbtable::Module); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* rec = static_cast<const dbrec::Module*>(r);
    if (rec->Ready == 0) continue;
    // A record numbered beyond the map is logged and skipped instead of setting a bit outside it.
    if (rec->Modnum >= kModuleCount) {
      DebugOut("GetActiveModuleMap modnum %d out of range\n", rec->Modnum);
      continue;
    }
    SetBit(map, rec->Modnum, kModuleCount);
  }
}

// --- settings and zones -----------------------------------------------------------------------

dbrec::Settings* FindSettings() { return static_cast<dbrec::Settings*>(FindFirstRecord(dbtable::Settings)); }

int GetDialFormat() {
  const dbrec::Settings* s = FindSettings();
  // Any nonzero DialFormat is normalized to 1.
  return s != nullptr && s->DialFormat != 0 ? 1 : 0;
}

int GetEnablePhoneAcknowledge() {
  const dbrec::Settings* s = FindSettings();
  return s != nullptr ? s->EnablePhoneAcknowledge : 0;
}

const char* GetPhoneAccessCode() {
  const dbrec::Settings* s = FindSettings();
  // Returns a pointer into the record itself, valid only while that record stays in the database.
  return s != nullptr ? s->PhoneAccessCode : nullptr;
}

int GetMaintenanceFaultEnabled() {
  const dbrec::Settings* s = FindSettings();
  return s != nullptr && s->MaintenanceFaultEnabled != 0 ? 1 : 0;
}

// buffer must hold kZoneNameSize + 1 bytes, because the terminator goes after the full name.
int ZoneName(int zone, char* buffer) {
  const auto* rec = static_cast<const dbrec::Zone*>(FindRecordByNumber(dbtable::Zone, zone & 0xff));
  if (rec == nullptr) return -1;
  memcpy(buffer, rec->ZoneName, kZoneNameSize);
  buffer[kZoneNameSize] = '\0';
  return 0;
}

EVTMSG ZoneNameLookup(const char* text, int exact) {
  EVTMSG result;
  memset(&result, 0, sizeof result);
  // NULL text is matched as empty text.
  const char* typed = text != nullptr ? text : "";
  int matches = 0;
  int first = 0;
  for (void* r = FindFirstRecord(dbtable::Zone); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* rec = static_cast<const dbrec::Zone*>(r);
    char name[kZoneNameSize + 1];
    memcpy(name, rec->ZoneName, kZoneNameSize);
    name[kZoneNameSize] = '\0';
    bool match = exact != 0 ? strcmp(name, typed) == 0 : dial_match_imprecise(nullptr, typed, name) != 0;
    if (!match) continue;
    // Only the first match's ZoneID is kept; any later matches are just counted.
    if (matches++ == 0) first = rec->ZoneID;
  }
  if (matches == 0) {
    result.type = kNameLookupNothingFound;
    DebugOut("ZoneNameLookup( \"%s\" ) NothingFound\n", typed);
  } else if (matches == 1) {
    result.type = kNameLookupZoneFound;
    result.data1 = first;
    DebugOut("ZoneNameLookup( \"%s\" ) ZoneFound %d\n", typed, first);
  } else {
    // Several matches still carry the first one's ZoneID in data1.
    result.type = kNameLookupMultipleFound;
    result.data1 = first;
    DebugOut("ZoneNameLookup( \"%s\" ) MultipleFound\n", typed);
  }
  return result;
}

// --- actions -----------------------------------------------------------------------------------

namespace {

// -1 for a missing device or definition, which falls in none of the type ranges below.
int DeviceType(const Device* device) {
  return device != nullptr && device->definition != nullptr ? device->definition->type : -1;
}

bool IsMonitorType(int type) { return type >= wire::kTypeMonitor && type <= wire::kTypeAPIPairedMonitor; }
bool IsStationType(int type) {
  return type == wire::kTypeMaster || type == wire::kTypeStation || type == wire::kTypeStation61 ||
         type == wire::kTypePairedMaster;
}
bool IsAmbassadorType(int type) { return type >= wire::kTypeAmbassador && type <= wire::kTypeGatewayAmbassador; }

}  // namespace

namespace record_actions {

void rtSetModuleExists(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  SetModuleExists(device->module, static_cast<int>(a1));
}

void rtSetModuleStatus(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  SetModuleStatus(device->module, static_cast<int>(a1));
}

void rtSetMyModuleType(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Acts only when the device belongs to this module, and then always sets the type to
  // kTypeModuleServer.
  if (device->module == MyModule.load()) {
    SetModuleType(MyModule.load(), kTypeModuleServer);
  } else {
    DebugOut("rtSetMyModuleType called in the context of module %d!\n", device->module);
  }
}

void rtSetModuleType(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // The type comes from data1 of the kModuleUp event being handled; any other event only logs.
  if (CurrentEvent != nullptr && CurrentEvent->type == kModuleUp) {
    SetModuleType(device->module, CurrentEvent->data1);
  } else {
    DebugOut("rtSetModuleType called with CurrentEvent other than ModuleGoingUp, unexpected!\n");
  }
}

void rtClearModuleType(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { SetModuleType(device->module, 0); }

void rtSetMyModuleIP(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (device->module == MyModule.load()) {
    // Clears this module's own address to empty text.
    SetModuleIP(MyModule.load(), "");
  } else {
    DebugOut("rtSetMyModuleIP called in the context of module %d!\n", device->module);
  }
}

void rtSetModuleIP(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (CurrentEvent == nullptr || CurrentEvent->type != kModuleUp) {
    DebugOut("rtSetModuleIP called with CurrentEvent other than ModuleGoingUp, unexpected!\n");
    return;
  }
  // The address is unsigned: 192.168.1.5 must not print a negative first byte.
  uint32_t a = static_cast<uint32_t>(CurrentEvent->data2);
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  DebugOut("rtSetModuleIP %d => '%s'\n", device->module, text);
  SetModuleIP(device->module, text);
}

void rtClearModuleIP(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { SetModuleIP(device->module, ""); }

void rtCheckIfExisted(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int type = DeviceType(device);
  bool existed = false;
  if (IsMonitorType(type)) {
    existed = CheckMonitorExists(device->address) > 0;
  } else if (IsStationType(type)) {
    existed = StationExists(device->line * 32 + device->address) > 0;
  } else if (IsAmbassadorType(type)) {
    existed = CheckModuleExists(device->module) != 0;
  } else {
    DebugOut("CheckIfExisted called from invalid device type %d\n", type);
    return;
  }
  // kDeviceExisted is queued only when the record says the device existed; a missing station
  // record (-1) counts as not existed.
  if (existed) rtQueueEventWithArgs(device, machine, kDeviceExisted, 0, 0, 0);
}

void rtCheckIfSupervised(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  int type = DeviceType(device);
  if (!IsMonitorType(type)) {
    DebugOut("CheckIfSupervised called from invalid device type %d\n", type);
    return;
  }
  if (CheckMonitorSupervised(device->address) > 0) rtQueueEventWithArgs(device, machine, kDeviceSupervised, 0, 0, 0);
}

}  // namespace record_actions

// The registry's entry points (state/actions_list.h) run the bodies above.
#define WARD_RECORD_ACTION(name) \
  void name(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) { \
    record_actions::name(device, machine, a1, a2, a3); \
  }
// Each expansion defines the global action function, which forwards all five arguments unchanged
// to the body of the same name in record_actions.
WARD_RECORD_ACTION(rtSetModuleExists)
WARD_RECORD_ACTION(rtSetModuleStatus)
WARD_RECORD_ACTION(rtSetMyModuleType)
WARD_RECORD_ACTION(rtSetModuleType)
WARD_RECORD_ACTION(rtClearModuleType)
WARD_RECORD_ACTION(rtSetMyModuleIP)
WARD_RECORD_ACTION(rtSetModuleIP)
WARD_RECORD_ACTION(rtClearModuleIP)
WARD_RECORD_ACTION(rtCheckIfExisted)
WARD_RECORD_ACTION(rtCheckIfSupervised)
#undef WARD_RECORD_ACTION
