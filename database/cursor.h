// Selectors, record walks and cursors of the query language.
//
// A statement picks records with up to four selectors and keeps its place
// between statements in a cursor (DBCursor). Every requester of the
// database has a cursor of its own that lives as long as the server: the
// slot table (ImplicitHandles) holds one per queue of each module and one per
// sub-requester (the "/masbus" requesters and the configuration clients).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "database/query_parse.h"
#include "database/schema.h"
#include "wire/devices.h"

struct DBClient;  // request service client handle (all-module statements)

struct DBSelector {
  const DBField* field;  // nullptr ends the selector list
  char name[kMaxSelectorText + 1];
  // The value text as written; for "in" and "intersects" the first 32
  // bytes hold the 256-bit set instead.
  char value[kMaxSelectorText + 1];
  int32_t relation;  // SelectorRelation
  int32_t op;        // SelectorOp
  // The value in the field's binary form, the bit for "includes", the
  // offset for "in", 0 for "intersects".
  uint32_t number;
};

// The bit functions of statements.
enum DBFunctionId : int {
  kFuncNone = 0,
  kFuncBitState,
  kFuncSetBit,
  kFuncClrBit,
  kFuncFlipBit,
};

struct DBCursorFunction {
  int id;                // DBFunctionId
  const DBField* field;  // the function's field
  const char* value;     // the bit index text, in the cursor's value buffer
};

// Listing modes of a cursor: 0 none, 1-5 the meta table's table listings,
// 6 field names, 7 key field name.
enum : uint8_t {
  kListingNone = 0,
  kListingTables = 1,
  kListingGlobalTables = 2,
  kListingCentralTables = 3,
  kListingLocalTables = 4,
  kListingVolatileTables = 5,
  kListingFields = 6,
  kListingKeyField = 7,
};

struct DBCursor {
  DBCursor();
  ~DBCursor();
  DBCursor(const DBCursor&) = delete;
  DBCursor& operator=(const DBCursor&) = delete;

  int8_t field_count = 0;  // -1: all fields of the table
  int8_t value_count = 0;
  int8_t function_count = 0;
  uint8_t valid = 0;
  const DBTable* table = nullptr;
  const DBField* fields[kMaxQueryFields] = {};
  DBSelector selectors[kMaxSelectors] = {};
  char* values[kMaxQueryValues] = {};
  char* value_buffer = nullptr;  // owned; freed at the next reset
  DBCursorFunction functions[kMaxQueryFunctions] = {};
  Thing* current = nullptr;  // a record container, the table's anchor, or none
  uint8_t held = 0;          // current record not sent yet: opens the next reply
  uint8_t quick = 0;
  uint8_t eod_next = 0;  // the next "next" answers "EOF"
  uint8_t listing_mode = kListingNone;
  int32_t listing_position = 0;
  // All-module statement state (request service).
  char* net_statement = nullptr;
  DBClient* net_client = nullptr;
  uint8_t net_position = 0;
  uint8_t net_connected = 0;
  // 1 while a piece is awaited from another module (the net client's tag).
  uint8_t net_waiting = 0;
  // Requests of the requester held back meanwhile, to run after that piece.
  uint32_t net_deferred = 0;
  // The other modules that were sent a statement of this cursor's
  // all-module statements, kept until the requester goes: the locks it
  // took there are released then (ReleaseNetLocks).
  std::bitset<wire::kLastModule + 1> net_peers;

  // Kind of the last statement (QueryKind).
  int kind = kQueryNone;
  // selectnext: records still to skip, records still to send (-1 none).
  int32_t skip_left = 0;
  int32_t send_left = -1;

  // Registry of live cursors, walked when a record is removed.
  DBCursor* reg_prev = nullptr;
  DBCursor* reg_next = nullptr;
};

// Forgets the all-module wait and the held-back requests of a cursor that
// goes away (the request service keeps them).
void ForgetNetWait(DBCursor* cursor);

// Back to the state of a fresh cursor (frees the value buffer). The
// registry links stay.
void ResetCursor(DBCursor* cursor);

// --- Selectors ------------------------------------------------------------------

// Checks and converts parsed selectors for the table and copies them into
// the cursor. Returns nullptr, or the "ERROR: ..." text (static storage or
// err_buf).
const char* PrepareSelectors(DBCursor* cursor, const DBTable* table, const ParsedSelector* selectors, int count,
                             char* err_buf, size_t err_size);

// 1 when the field bytes pass the operator; `pattern` is the value text for
// text, the 32-byte set for "in"/"intersects", unused otherwise; `number`
// is the converted number (the offset for "in").
int TestField(uint16_t kind, int size, int op, const void* pattern, uint32_t number, const void* field_bytes);
int TestSelector(const DBSelector* selector, const void* record);
// Up to kMaxSelectors selectors, ended early by one without field.
int TestRecord(const DBSelector* selectors, const void* record);

// From *position on, the first record that passes; *position becomes its
// container (or nullptr when none passes). With no selector the record at
// the position is the answer and the position stays.
void* FindNextRecord(const DBTable* table, const DBSelector* selectors, Thing** position);

// Moves every other live cursor off a record about to be removed (to the
// next record when it holds its record back, else to the previous one) and
// steps the deleting cursor back to the previous record.
void RepairOtherCursors(DBCursor* cursor, Thing* thing);

// --- Cursor slots ------------------------------------------------------------------

using wire::kModuleCount;
inline constexpr int kQueueSlots = 21;  // queues 0-20
inline constexpr int kSubDevMapSize = 112;

struct SubDevEntry {
  uint8_t queue;
  uint8_t tag5;
  uint8_t tag6;
  uint8_t sub_slot;
};
extern const SubDevEntry SubDevMap[kSubDevMapSize];

// Sub-requesters of a module: 22 for 1-75, 112 for 79, 0 otherwise.
int NumSubDevs(int module);

// Slot table: for each module 0-79, 21 + NumSubDevs(module) cursor slots.
extern DBCursor** ImplicitHandles[kModuleCount];
// Cursors outside the slot table: the server's own immediate statements,
// and selected-station queries from other modules.
extern DBCursor QuickCursor;
extern DBCursor SMDBCursor;

// Allocates the slot table (all slots empty). 0, or -1 when memory fails.
int InitImplicitHandles();
// Frees the slot table and every cursor in it.
void FreeImplicitHandles();

// The slot of a requester, or nullptr. For queue 10 the statement (when it
// is not "connect"/"disc") names the first requester in front as four
// numbers; they replace the requester values and *statement moves past them.
DBCursor** LocateCursorSlot(char** statement, int queue, int module, int tag5, int tag6);
// 0 and the requester of the slot holding the cursor, or -1.
int LocateCursorInfo(const DBCursor* cursor, int* queue, int* module, int* tag5, int* tag6);
