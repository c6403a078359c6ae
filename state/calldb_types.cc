/*
 * Reads call-type, fault-type, fault-filter and access records from the current database and
 * returns their fields as plain ints, with a sentinel when no record matches. FindCallType keeps a
 * one-entry cache of the last call-type record it found, and reuses it only after checking it
 * against the current database; DropCallTypeCache empties it. The two mute bitmaps are filled by
 * LoadCallTypeMutable and LoadFaultTypeMutable and read by CallCanMute and FaultCanMute, so they
 * reflect the database current at the last load and are all zero before any load. Access checks
 * scan every Access record, and a record whose password is empty grants its rights without a
 * password.
 */
#include "state/calldb_types.h"

#include <cstddef>
#include <cstring>

#include "database/catalogue.h"
#include "database/db_context.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "state/stadb.h"

// 256-bit maps (32 bytes × 8), one bit per type number, set when that type's record has a nonzero
// CanMute.
uint8_t CallTypeMutable[32];
uint8_t FaultTypeMutable[32];

namespace {

// CachedCallType: trusted only while the current database still holds the
// record with the same type.
const DBContext* g_cached_db = nullptr;
// Set only after a successful table lookup and cleared by DropCallTypeCache.
dbrec::CallType* g_cached_call_type = nullptr;

// Signed form of an enumerated byte field.
int Enum(uint8_t v) { return static_cast<int8_t>(v); }

}  // namespace

// --- lookups -----------------------------------------------------------------------------

dbrec::CallType* FindCallType(int type) {
  // Only the low byte is the key, so 0x105 and 5 both look up record 5.
  uint8_t key = static_cast<uint8_t>(type & 0xff);
  const DBTable* table = GetTableById(dbtable::CallType);
  DBContext& db = CurrentDB();
  // The cache is reused only if it came from this same context object, the table exists, the
  // database still holds that record and its type byte still equals the key, so a removed or
  // changed record is looked up again rather than returned.
  if (g_cached_call_type != nullptr && g_cached_db == &db && table != nullptr &&
      db.HoldsThing(table, RecordThing(g_cached_call_type)) && g_cached_call_type->CallType == key) {
    return g_cached_call_type;
  }
  // A missing table is handled like a missing record: it logs, returns null and leaves the cache
  // as it was.
  auto* rec = table != nullptr ? static_cast<dbrec::CallType*>(db.GetDBRecordWithStruct(table, &key)) : nullptr;
  if (rec == nullptr) {
    DebugOut("no record found for calltype %d\n", type);
    return nullptr;
  }
  // The cache is replaced only on a hit; a failed lookup keeps the previous entry.
  g_cached_db = &db;
  g_cached_call_type = rec;
  return rec;
}

dbrec::FaultType* FindFaultType(int type) {
  // Fault-type lookups have no cache; each call searches the table.
  return static_cast<dbrec::FaultType*>(FindRecordByNumber(dbtable::FaultType, type & 0xff));
}

void DropCallTypeCache() {
  g_cached_db = nullptr;
  g_cached_call_type = nullptr;
}

// --- call-type attributes ---------------------------------------------------------------------

int CallPriority(int type) {
  const dbrec::CallType* c = FindCallType(type);
  if (c == nullptr) {
    DebugOut("CallPriority: couldn't find call type %d\n", type);
    return -1;
  }
  return c->Priority;
}

// Each expansion defines int fn(int type) returning the converted field, or `missing` when there
// is no record. Enum sign-extends the byte, so 0xFF reads as -1; WARD_PLAIN keeps the range
// 0..255.
#define WARD_CALL_FIELD(fn, field, conv, missing) \
  int fn(int type) { \
    const dbrec::CallType* c = FindCallType(type); \
    return c != nullptr ? conv(c->field) : missing; \
  }
#define WARD_FAULT_FIELD(fn, field, conv, missing) \
  int fn(int type) { \
    const dbrec::FaultType* f = FindFaultType(type); \
    return f != nullptr ? conv(f->field) : missing; \
  }
#define WARD_PLAIN(v) static_cast<int>(v)

// CallScreenColor returns 1 rather than -1 for an unknown type.
WARD_CALL_FIELD(CallClass, CallClass, WARD_PLAIN, -1)
WARD_CALL_FIELD(CallAttended, Attended, WARD_PLAIN, -1)
WARD_CALL_FIELD(CallLed, CallLed, Enum, -1)
WARD_CALL_FIELD(CallScreenColor, ScreenColor, Enum, 1)
WARD_CALL_FIELD(CallK0Color, K0Color, Enum, -1)
WARD_CALL_FIELD(PeriphLedSt, PeriphLed, Enum, -1)
WARD_CALL_FIELD(DutyAnnun, DutyAnnun, Enum, -1)
WARD_CALL_FIELD(CallDutyClass, DutyClass, Enum, -1)
WARD_CALL_FIELD(CallStickyDome, StickyDome, WARD_PLAIN, -1)
WARD_CALL_FIELD(CallToneTrack, MasDVRTrk, WARD_PLAIN, -1)
WARD_CALL_FIELD(CallToneInterval, MasDVRInt, WARD_PLAIN, -1)

WARD_FAULT_FIELD(FaultClass, FaultClass, Enum, -1)
WARD_FAULT_FIELD(FaultDutyAnnun, DutyAnnun, Enum, -1)
WARD_FAULT_FIELD(FaultStickyDome, StickyDome, WARD_PLAIN, -1)
WARD_FAULT_FIELD(FaultToneTrack, MasDVRTrk, WARD_PLAIN, -1)
WARD_FAULT_FIELD(FaultToneInterval, MasDVRInt, WARD_PLAIN, -1)

#undef WARD_CALL_FIELD
#undef WARD_FAULT_FIELD
#undef WARD_PLAIN

namespace {

// The numbered lamp and colour fields are runs of consecutive bytes.
static_assert(offsetof(dbrec::CallType, Dome6) == offsetof(dbrec::CallType, Dome1) + 5);
// Dome2ColorB comes first in this run, so CallDome2Color's n=1 reads B and n=3 reads R.
static_assert(offsetof(dbrec::CallType, Dome2ColorR) == offsetof(dbrec::CallType, Dome2ColorB) + 2);
static_assert(offsetof(dbrec::CallType, DomeRate4) == offsetof(dbrec::CallType, DomeRate1) + 3);
static_assert(offsetof(dbrec::CallType, DomeColorPri4) == offsetof(dbrec::CallType, DomeColorPri1) + 3);
static_assert(offsetof(dbrec::CallType, DomeColorAlt4) == offsetof(dbrec::CallType, DomeColorAlt1) + 3);
static_assert(offsetof(dbrec::FaultType, Dome6) == offsetof(dbrec::FaultType, Dome1) + 5);
static_assert(offsetof(dbrec::FaultType, DomeRate4) == offsetof(dbrec::FaultType, DomeRate1) + 3);
static_assert(offsetof(dbrec::FaultType, DomeColorPri4) == offsetof(dbrec::FaultType, DomeColorPri1) + 3);
static_assert(offsetof(dbrec::FaultType, DomeColorAlt4) == offsetof(dbrec::FaultType, DomeColorAlt1) + 3);

// Element n (1-based) of a run of `count` consecutive enumerated byte fields
// that starts `offset` bytes into the record, or 0.
int Nth(const void* record, size_t offset, int count, int n) {
  // An n outside 1..count returns 0, the same value as a missing record. Example: count 6, n 3
  // reads the byte at offset + 2.
  if (n < 1 || n > count) return 0;
  return Enum(static_cast<const uint8_t*>(record)[offset + static_cast<size_t>(n - 1)]);
}

}  // namespace

int CallDome(int type, int n) {
  const dbrec::CallType* c = FindCallType(type);
  // n from 1 to 6 selects Dome1 to Dome6.
  return c != nullptr ? Nth(c, offsetof(dbrec::CallType, Dome1), 6, n) : 0;
}

int CallDome2Color(int type, int n) {
  const dbrec::CallType* c = FindCallType(type);
  return c != nullptr ? Nth(c, offsetof(dbrec::CallType, Dome2ColorB), 3, n) : 0;
}

int CallRate(int type, int n) {
  const dbrec::CallType* c = FindCallType(type);
  return c != nullptr ? Nth(c, offsetof(dbrec::CallType, DomeRate1), 4, n) : 0;
}

int CallColorPri(int type, int n) {
  const dbrec::CallType* c = FindCallType(type);
  return c != nullptr ? Nth(c, offsetof(dbrec::CallType, DomeColorPri1), 4, n) : 0;
}

int CallColorAlt(int type, int n) {
  const dbrec::CallType* c = FindCallType(type);
  return c != nullptr ? Nth(c, offsetof(dbrec::CallType, DomeColorAlt1), 4, n) : 0;
}

int CallLongName(int type, char* buffer) {
  const dbrec::CallType* c = FindCallType(type);
  if (c == nullptr) return -1;
  // The buffer must hold sizeof LongName + 1 bytes. The whole field is copied even past an
  // embedded NUL, then terminated. On -1 the buffer is left untouched.
  memcpy(buffer, c->LongName, sizeof c->LongName);
  buffer[sizeof c->LongName] = '\0';
  return 0;
}

int CallShortName(int type, char* buffer) {
  const dbrec::CallType* c = FindCallType(type);
  if (c == nullptr) return -1;
  // Same contract as CallLongName, sized by ShortName.
  memcpy(buffer, c->ShortName, sizeof c->ShortName);
  buffer[sizeof c->ShortName] = '\0';
  return 0;
}

// --- fault-type attributes ----------------------------------------------------------------------

int FaultPriority(int type) {
  const dbrec::FaultType* f = FindFaultType(type);
  if (f == nullptr) {
    DebugOut("FaultPriority: couldn't find fault type %d\n", type);
    return -1;
  }
  return f->Priority;
}

int FaultDome(int type, int n) {
  const dbrec::FaultType* f = FindFaultType(type);
  return f != nullptr ? Nth(f, offsetof(dbrec::FaultType, Dome1), 6, n) : 0;
}

int FaultRate(int type, int n) {
  const dbrec::FaultType* f = FindFaultType(type);
  return f != nullptr ? Nth(f, offsetof(dbrec::FaultType, DomeRate1), 4, n) : 0;
}

int FaultColorPri(int type, int n) {
  const dbrec::FaultType* f = FindFaultType(type);
  return f != nullptr ? Nth(f, offsetof(dbrec::FaultType, DomeColorPri1), 4, n) : 0;
}

int FaultColorAlt(int type, int n) {
  const dbrec::FaultType* f = FindFaultType(type);
  return f != nullptr ? Nth(f, offsetof(dbrec::FaultType, DomeColorAlt1), 4, n) : 0;
}

int FaultShortName(int type, char* buffer) {
  const dbrec::FaultType* f = FindFaultType(type);
  if (f == nullptr) return -1;
  memcpy(buffer, f->ShortName, sizeof f->ShortName);
  buffer[sizeof f->ShortName] = '\0';
  return 0;
}

// --- tone silence maps ----------------------------------------------------------------------------

void LoadCallTypeMutable() {
  // Clearing first drops bits for types whose records are gone or no longer mutable.
  ClearBitMap256(CallTypeMutable);
  for (void* r = FindFirstRecord(dbtable::CallType); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* c = static_cast<const dbrec::CallType*>(r);
    // The record's type byte is the bit index, so it always falls within 0..255.
    if (c->CanMute != 0) BitMap256SetBit(CallTypeMutable, c->CallType);
  }
}

void LoadFaultTypeMutable() {
  ClearBitMap256(FaultTypeMutable);
  for (void* r = FindFirstRecord(dbtable::FaultType); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* f = static_cast<const dbrec::FaultType*>(r);
    if (f->CanMute != 0) BitMap256SetBit(FaultTypeMutable, f->FaultType);
  }
}

// The range check keeps the index inside the 256-bit map; any other value reports not mutable.
int CallCanMute(int type) { return type >= 0 && type <= 255 ? BitMap256BitState(CallTypeMutable, type) : 0; }

int FaultCanMute(int type) { return type >= 0 && type <= 255 ? BitMap256BitState(FaultTypeMutable, type) : 0; }

uint8_t* GetFaultFilter(int index) {
  auto* f = static_cast<dbrec::FaultFilter*>(FindRecordByNumber(dbtable::FaultFilter, index & 0xff));
  // The returned pointer addresses the record's own FaultFilter field, not a copy.
  return f != nullptr ? f->FaultFilter : nullptr;
}

// --- access rights -----------------------------------------------------------------------------------

namespace {

constexpr size_t kPasswordSize = sizeof(dbrec::Access::Password);

// Whole-text comparison of a stored password with a given text, without an
// early exit on the first differing byte.
bool PasswordEquals(const char* stored, const char* text) {
  // The stored length is capped at the field size, so a stored password need not be
  // NUL-terminated. The text is capped one byte higher, so text longer than the field differs in
  // length and never matches: with an 8-byte field, "abcdefghi" gives length 9 against at most 8.
  size_t stored_len = strnlen(stored, kPasswordSize);
  size_t text_len = strnlen(text, kPasswordSize + 1);
  unsigned char a[kPasswordSize] = {};
  unsigned char b[kPasswordSize] = {};
  // The zero-filled buffers pad the shorter string, so bytes past either length compare as zero.
  memcpy(a, stored, stored_len);
  memcpy(b, text, text_len < kPasswordSize ? text_len : kPasswordSize);
  unsigned diff = (stored_len != text_len) ? 1u : 0u;
  for (size_t i = 0; i < kPasswordSize; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

// The first Access record whose password is exactly `text`, or NULL. Every
// record is compared, so the time taken does not tell which one matched.
const dbrec::Access* FindAccess(const char* text) {
  const dbrec::Access* found = nullptr;
  for (void* r = FindFirstRecord(dbtable::Access); r != nullptr; r = CurrentDB().NextRecord(r)) {
    const auto* rec = static_cast<const dbrec::Access*>(r);
    // A null text is compared as the empty string, so it matches the same record as OpenRecord.
    bool equal = PasswordEquals(rec->Password, text != nullptr ? text : "");
    // Only the first match is kept, but the loop still visits the remaining records.
    if (equal && found == nullptr) found = rec;
  }
  return found;
}

// The record whose rights need no password.
const dbrec::Access* OpenRecord() { return FindAccess(""); }

int CheckFeature(const char* password, uint8_t dbrec::Access::*right) {
  const dbrec::Access* open = OpenRecord();
  // A right held by the open record is granted to any caller; otherwise the record matching the
  // given password decides. With an empty password both steps inspect the same record.
  if (open != nullptr && open->*right != 0) return 1;
  const dbrec::Access* rec = FindAccess(password);
  return rec != nullptr && rec->*right != 0 ? 1 : 0;
}

}  // namespace

int CheckAccessNeeded() {
  const dbrec::Access* open = OpenRecord();
  // With no open record a password is always needed. The result is 0 only when the open record
  // holds all nine rights tested below.
  if (open == nullptr) return 1;
  bool all = open->Master && open->Station && open->Transmitter && open->Zone && open->Patient && open->Staff &&
             open->Clock && open->Redetect && open->Reporting;
  return all ? 0 : 1;
}

// Any matching record counts, whatever rights it holds; an empty or null password returns 1
// whenever an open record exists.
int CheckAccessPassword(const char* password) { return FindAccess(password) != nullptr ? 1 : 0; }

// Each wrapper passes a pointer-to-member that picks one right byte of the Access record for
// CheckFeature.
int CheckAccessFeatureMaster(const char* password) { return CheckFeature(password, &dbrec::Access::Master); }
int CheckAccessFeatureStation(const char* password) { return CheckFeature(password, &dbrec::Access::Station); }
int CheckAccessFeatureZone(const char* password) { return CheckFeature(password, &dbrec::Access::Zone); }
int CheckAccessFeaturePatient(const char* password) { return CheckFeature(password, &dbrec::Access::Patient); }
int CheckAccessFeatureStaff(const char* password) { return CheckFeature(password, &dbrec::Access::Staff); }
int CheckAccessFeatureClock(const char* password) { return CheckFeature(password, &dbrec::Access::Clock); }
int CheckAccessFeatureRedetect(const char* password) { return CheckFeature(password, &dbrec::Access::Redetect); }
