// The schema of the real-time database and its record store.
//
// Every table is described by a constant DBTable; the descriptors, their
// fields, defined types and enumerations are data (database/catalogue.h lists
// them). The engine knows no table by heart: it finds tables, fields, types and
// record layouts through these descriptors.
//
// Records are packed byte images laid out exactly as the descriptors say; the
// saved image stores them byte for byte. Each record lives in a container
// (Thing): two links and then the record bytes, in one zeroed heap block.
// Callers hold pointers to the record bytes; RecordThing() steps back to the
// container.
//
// Record contents belong to a DBContext (database/db_context.h). The free
// functions below work on the current context (CurrentDB()); the same
// operations exist as DBContext members for code that holds a context.
// None of them locks: all record access happens under DBImageMutex.
#pragma once

#include <cstddef>
#include <cstdint>

// Field types (DBField::type) and defined-type bases (TypeDef::base).
enum : uint16_t {
  DBFLD_TEXT = 1,  // char[size], NUL padded; exactly size characters has no NUL
  DBFLD_U8 = 2,
  DBFLD_U16 = 3,  // host order (little-endian)
  DBFLD_U32 = 4,
  DBFLD_STRUCT = 5,   // struct_def describes it
  DBFLD_DEFTYPE = 6,  // deftype describes it
};

// Forms of a defined type (TypeDef::form).
enum : uint32_t {
  DEFTYPE_FORM_SYMBOLS = 1,  // written and read as symbols of the enumeration
  DEFTYPE_FORM_XLATE = 2,    // a translate function converts text <-> bytes
  DEFTYPE_FORM_NUMBER = 3,   // written as numbers; symbols accepted on input
};

// Enumeration entry; a list ends with an entry whose name is nullptr.
struct Symbols {
  const char* name;
  uint32_t name_length;
  int32_t value;
};

struct DBField;

// Struct description (the bitmap structs BITMAP8 ... BITMAP256).
struct DBStruct {
  const char* name;
  uint32_t size;  // bytes
  uint32_t member_count;
  const DBField* members;  // member_count entries, then an unnamed terminator
};

// Which bitmap translator converts a form-2 defined type (XlateBitMap8 ...
// XlateBitMap256 of the value codec). Kept as an id so the schema stays pure
// data; the codec maps the id to its function.
enum class DBXlate : uint8_t {
  None = 0,
  BitMap8,
  BitMap16,
  BitMap32,
  BitMap64,
  BitMap128,
  BitMap256,
};

struct TypeDef {
  const char* name;
  uint32_t base;               // DBFLD_TEXT .. DBFLD_STRUCT
  const DBStruct* struct_def;  // base DBFLD_STRUCT only
  uint32_t form;               // DEFTYPE_FORM_*
  const Symbols* symbols;      // enumeration or nullptr
  int32_t print_width;
  DBXlate xlate;  // form DEFTYPE_FORM_XLATE only
};

// Field entry. A field list ends with an entry whose name is nullptr and
// whose offset is -1.
struct DBField {
  const char* name;
  uint16_t type;               // DBFLD_*
  uint16_t size;               // bytes of the whole field, all elements
  int16_t offset;              // in the record
  const TypeDef* deftype;      // type DBFLD_DEFTYPE
  const DBStruct* struct_def;  // type DBFLD_STRUCT
  uint32_t array_count;        // 0 single value, else elements
};

// Hook ids. The functions behind them are bound elsewhere; the schema only
// names which hook a table has.
enum class DBHook : uint8_t {
  None = 0,
  StationPreValidate,
  StationPostNotify,
  ZonePostNotify,
  TransmitterPreNotify,
  TransmitterPostNotify,
  StaffPreNotify,
  StaffGroupPreNotify,
  NotifyUpdateAssignments,
  NotifyUpdateAnnunciation,
};
inline constexpr int kDBHookCount = 10;  // ids 0 .. 9

// Table descriptor: constant. Record count and the list anchor live in the
// DBContext that holds the table's records (DBContext::RecordCount/Anchor).
struct DBTable {
  const char* name;
  uint32_t id;
  int32_t max_records;  // -1 unlimited; 0 admits none (image only)
  uint8_t is_volatile;  // not saved in the image; "volatile.tbl"
  uint8_t global;
  uint8_t central;
  uint8_t has_reserved_key;
  uint32_t reserved_key;  // never handed out by "nextkey"
  int16_t record_size;
  int16_t field_count;
  const DBField* fields;     // field_count entries, then a terminator
  const DBField* key_field;  // nullptr: no key
  DBHook validate_hook;
  DBHook pre_hook;
  DBHook post_hook;
  const DBField* hook_fields[4];  // each may be nullptr
};

// Record container. The record bytes follow the two links in the same block.
// A table's anchor is a Thing whose next is the first record (its prev is
// never set), so it is the predecessor of the first record.
struct Thing {
  Thing* next;
  Thing* prev;
};

inline void* ThingRecord(Thing* t) { return t ? static_cast<void*>(t + 1) : nullptr; }
inline Thing* RecordThing(void* record) { return record ? static_cast<Thing*>(record) - 1 : nullptr; }

// The table list: 77 descriptors in id order (ids 0-75 and 77), then an
// entry whose name is nullptr.
extern const DBTable TableList[];
inline constexpr int kTableCount = 77;

// --- Schema lookups (constant data, no context) ---------------------------

// Case-insensitive; remembers the last table found.
const DBTable* GetTableByName(const char* name);
// The descriptor whose id equals def->id.
const DBTable* GetTableByDef(const DBTable* def);
const DBTable* GetTableById(uint32_t id);
// "keyfield" (exactly, lower case) gives the key field; any other name the
// first field equal to it case-insensitively.
const DBField* GetFieldByName(const DBTable* table, const char* name);
// Bytes of one element of the field; -1 for an unknown type.
int ItemSize(const DBField* field);
int DeftypeSize(const DBField* field);
// Kind of a field once defined types are resolved to their base
// (DBFLD_TEXT .. DBFLD_STRUCT), or 0 when unknown.
uint16_t FieldBaseType(const DBField* field);

// --- Record store on the current context -----------------------------------
// Keys are given in the key field's binary form: a pointer to a u8, u16 or
// u32 value of the key's width, or to text.

void* CreateThing(const DBTable* table);            // zeroed, appended; NULL on no memory
int LinkThing(const DBTable* table, Thing* thing);  // 5 with no table, else 0
void DestroyThing(const DBTable* table, Thing* thing);
void* GetDBRecordWithStruct(const DBTable* table, const void* key);
void* GetDBRecord(const char* table_name, const void* key);
void* GetDBRecordWithStructStrKey(const DBTable* table, const char* key_text);
void* GetAnyDBRecord(const char* table_name);
// 0 and the lowest free key as decimal text (out holds at least 11 bytes), or -1.
int FindNextKey(const DBTable* table, char* out);
