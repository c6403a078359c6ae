// Schema lookups over the constant table list, and the record-store entry
// points that work on the current database context.
#include "database/schema.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "database/db_context.h"
#include "platform/debug_out.h"

namespace {

// One-entry memory of the last table found: statements name the same table
// again and again. The descriptors are constant, so sharing it is safe.
std::atomic<const DBTable*> g_last_table{nullptr};

}  // namespace

const DBTable* GetTableByName(const char* name) {
  if (name == nullptr) return nullptr;
  const DBTable* last = g_last_table.load(std::memory_order_relaxed);
  if (last != nullptr && strcasecmp(last->name, name) == 0) return last;
  for (const DBTable* t = TableList; t->name != nullptr; ++t) {
    if (strcasecmp(t->name, name) == 0) {
      g_last_table.store(t, std::memory_order_relaxed);
      return t;
    }
  }
  return nullptr;
}

const DBTable* GetTableByDef(const DBTable* def) {
  if (def == nullptr) return nullptr;
  const DBTable* last = g_last_table.load(std::memory_order_relaxed);
  if (last != nullptr && last->id == def->id) return last;
  const DBTable* t = GetTableById(def->id);
  if (t != nullptr) g_last_table.store(t, std::memory_order_relaxed);
  return t;
}

const DBTable* GetTableById(uint32_t id) {
  // The list is in id order with one gap (76), so the id is nearly the index.
  int guess = id < static_cast<uint32_t>(kTableCount) ? static_cast<int>(id) : kTableCount - 1;
  for (int i = guess; i >= 0; --i) {
    if (TableList[i].id == id) return &TableList[i];
    if (TableList[i].id < id) break;
  }
  return nullptr;
}

const DBField* GetFieldByName(const DBTable* table, const char* name) {
  if (table == nullptr || name == nullptr) return nullptr;
  // Only the exact lower-case word names the key; "KEYFIELD" is an ordinary
  // (and unknown) field name.
  if (strcmp(name, "keyfield") == 0) return table->key_field;
  for (const DBField* f = table->fields; f != nullptr && f->name != nullptr; ++f) {
    if (strcasecmp(f->name, name) == 0) return f;
  }
  return nullptr;
}

int DeftypeSize(const DBField* field) {
  if (field == nullptr || field->deftype == nullptr) {
    DebugOut("DeftypeSize: unhandled type %d\n", -1);
    return -1;
  }
  const TypeDef* t = field->deftype;
  switch (t->base) {
    case DBFLD_TEXT:
      return field->size;
    case DBFLD_U8:
      return 1;
    case DBFLD_U16:
      return 2;
    case DBFLD_U32:
      return 4;
    case DBFLD_STRUCT:
      if (t->struct_def != nullptr) return static_cast<int>(t->struct_def->size);
      break;
    default:
      break;
  }
  DebugOut("DeftypeSize: unhandled type %d\n", static_cast<int>(t->base));
  return -1;
}

int ItemSize(const DBField* field) {
  if (field == nullptr) {
    DebugOut("ItemSize: unhandled type %d\n", -1);
    return -1;
  }
  switch (field->type) {
    case DBFLD_TEXT:
      return field->size;
    case DBFLD_U8:
      return 1;
    case DBFLD_U16:
      return 2;
    case DBFLD_U32:
      return 4;
    case DBFLD_STRUCT:
      if (field->struct_def != nullptr) return static_cast<int>(field->struct_def->size);
      break;
    case DBFLD_DEFTYPE:
      return DeftypeSize(field);
    default:
      break;
  }
  DebugOut("ItemSize: unhandled type %d\n", static_cast<int>(field->type));
  return -1;
}

uint16_t FieldBaseType(const DBField* field) {
  if (field == nullptr) return 0;
  if (field->type != DBFLD_DEFTYPE) {
    return (field->type >= DBFLD_TEXT && field->type <= DBFLD_STRUCT) ? field->type : 0;
  }
  if (field->deftype == nullptr) return 0;
  uint32_t base = field->deftype->base;
  return (base >= DBFLD_TEXT && base <= DBFLD_STRUCT) ? static_cast<uint16_t>(base) : 0;
}

// --- record store on the current context ---

void* CreateThing(const DBTable* table) { return CurrentDB().CreateThing(table); }
int LinkThing(const DBTable* table, Thing* thing) { return CurrentDB().LinkThing(table, thing); }
void DestroyThing(const DBTable* table, Thing* thing) { CurrentDB().DestroyThing(table, thing); }
void* GetDBRecordWithStruct(const DBTable* table, const void* key) {
  return CurrentDB().GetDBRecordWithStruct(table, key);
}
void* GetDBRecord(const char* table_name, const void* key) { return CurrentDB().GetDBRecord(table_name, key); }
void* GetDBRecordWithStructStrKey(const DBTable* table, const char* key_text) {
  return CurrentDB().GetDBRecordWithStructStrKey(table, key_text);
}
void* GetAnyDBRecord(const char* table_name) { return CurrentDB().GetAnyDBRecord(table_name); }
int FindNextKey(const DBTable* table, char* out) { return CurrentDB().FindNextKey(table, out); }
