// Record containers, lists and key lookups of one database context.
#include "database/db_context.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/debug_out.h"

namespace {

// Small tables re-read every key before "nextkey" so that a key rewritten in
// place without NoteRecordChanged is still seen; large ones rely on the
// index alone (a full walk per insert would make filling them quadratic).
constexpr int32_t kResyncLimit = 512;

// Width in bytes of a numeric key field (1, 2 or 4), or 0.
int NumericKeyWidth(const DBField* key) {
  switch (FieldBaseType(key)) {
    case DBFLD_U8:
      return 1;
    case DBFLD_U16:
      return 2;
    case DBFLD_U32:
      return 4;
    default:
      return 0;
  }
}

uint32_t ReadNumber(const void* p, int width) {
  switch (width) {
    case 1: {
      uint8_t v;
      memcpy(&v, p, 1);
      return v;
    }
    case 2: {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
    }
  }
}

// Equal ignoring case over at most size characters, ending early at a NUL in
// either text.
bool TextKeyEqual(const char* field, const char* key, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    unsigned char a = static_cast<unsigned char>(field[i]);
    unsigned char b = static_cast<unsigned char>(key[i]);
    if (tolower(a) != tolower(b)) return false;
    if (a == 0) return true;
  }
  return true;
}

// Exact, case-sensitive symbol match over the whole text.
bool LookupSymbol(const Symbols* symbols, const char* text, uint32_t* value) {
  if (symbols == nullptr) return false;
  size_t len = strlen(text);
  for (const Symbols* s = symbols; s->name != nullptr; ++s) {
    if (s->name_length == len && memcmp(s->name, text, len) == 0) {
      *value = static_cast<uint32_t>(s->value);
      return true;
    }
  }
  return false;
}

// Decimal conversion as the C library does it; false when no digit was read.
bool ParseDecimal(const char* text, uint32_t* value) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (end == text) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

struct DBContext::TableStore {
  struct Member {
    uint32_t key = 0;      // the key value counted in the index
    bool indexed = false;  // counted at all
  };

  Thing anchor{nullptr, nullptr};
  Thing* last = nullptr;
  int32_t count = 0;
  std::unordered_map<Thing*, Member> members;

  // Key index (numeric keys only): how many records hold each value, and the
  // lowest value that may be free (every value below it is taken or
  // reserved). Records whose key may have changed wait in pending.
  int key_width = -1;  // -1 not yet known
  std::vector<uint32_t> small_counts;                // u8 / u16 keys
  std::unordered_map<uint32_t, uint32_t> big_counts;  // u32 keys
  uint64_t hint = 0;
  std::vector<Thing*> pending;

  uint32_t Used(uint32_t v) const {
    if (key_width == 4) {
      auto it = big_counts.find(v);
      return it == big_counts.end() ? 0 : it->second;
    }
    return v < small_counts.size() ? small_counts[v] : 0;
  }
  void Add(uint32_t v) {
    if (key_width == 4) {
      ++big_counts[v];
    } else {
      if (small_counts.empty()) small_counts.assign(key_width == 1 ? 256 : 65536, 0);
      ++small_counts[v];
    }
  }
  void Remove(uint32_t v) {
    if (key_width == 4) {
      auto it = big_counts.find(v);
      if (it == big_counts.end()) return;
      if (--it->second == 0) big_counts.erase(it);
    } else {
      if (v >= small_counts.size() || small_counts[v] == 0) return;
      --small_counts[v];
    }
    if (Used(v) == 0 && v < hint) hint = v;
  }
  void ResetIndex() {
    small_counts.clear();
    big_counts.clear();
    hint = 0;
    pending.clear();
  }

  // Brings one member's index entry up to date with its record bytes.
  void Resync(const DBTable* table, Thing* thing, Member& m) {
    uint32_t now = ReadNumber(static_cast<const uint8_t*>(ThingRecord(thing)) + table->key_field->offset, key_width);
    if (m.indexed && m.key == now) return;
    if (m.indexed) Remove(m.key);
    Add(now);
    m.key = now;
    m.indexed = true;
  }
  void Flush(const DBTable* table) {
    for (Thing* t : pending) {
      auto it = members.find(t);
      if (it != members.end()) Resync(table, t, it->second);
    }
    pending.clear();
  }
};

struct DBContext::Impl {
  std::unordered_map<std::type_index, std::shared_ptr<void>> attached;
  TableStore stores[kTableCount];
  std::unordered_map<const DBTable*, std::unique_ptr<TableStore>> other;  // descriptors outside TableList
};

DBContext::DBContext() : impl_(new Impl) {}

DBContext::~DBContext() {
  impl_->attached.clear();  // before the records they may point into
  for (TableStore& s : impl_->stores) {
    for (auto& [thing, member] : s.members) free(thing);
  }
  for (auto& [table, s] : impl_->other) {
    for (auto& [thing, member] : s->members) free(thing);
  }
}

DBContext::TableStore* DBContext::Store(const DBTable* table) const {
  if (table == nullptr) return nullptr;
  if (table >= TableList && table < TableList + kTableCount) return &impl_->stores[table - TableList];
  auto it = impl_->other.find(table);
  if (it != impl_->other.end()) return it->second.get();
  auto* s = new (std::nothrow) TableStore;
  if (s == nullptr) return nullptr;
  impl_->other.emplace(table, std::unique_ptr<TableStore>(s));
  return s;
}

void* DBContext::FindAttached(std::type_index type) const {
  auto it = impl_->attached.find(type);
  return it != impl_->attached.end() ? it->second.get() : nullptr;
}

void DBContext::AddAttached(std::type_index type, std::shared_ptr<void> value) {
  impl_->attached[type] = std::move(value);
}

int DBContext::LinkThing(const DBTable* table, Thing* thing) {
  TableStore* s = Store(table);
  if (s == nullptr || thing == nullptr) return 5;
  if (s->members.count(thing) != 0) return 5;  // linking twice would cut the list
  if (s->key_width < 0) s->key_width = NumericKeyWidth(table->key_field);
  try {
    s->members.emplace(thing, TableStore::Member{});
    if (s->key_width > 0) {
      s->pending.push_back(thing);
      // Keep the pending list bounded when nobody asks for keys.
      if (s->pending.size() > 2 * static_cast<size_t>(s->count) + 64) s->Flush(table);
    }
  } catch (const std::bad_alloc&) {
    s->members.erase(thing);
    return 5;
  }
  Thing* prev = s->last != nullptr ? s->last : &s->anchor;
  thing->prev = prev;
  thing->next = nullptr;
  prev->next = thing;
  s->last = thing;
  ++s->count;
  return 0;
}

void* DBContext::CreateThing(const DBTable* table) {
  if (table == nullptr || table->record_size <= 0) return nullptr;
  auto* thing = static_cast<Thing*>(calloc(1, sizeof(Thing) + static_cast<size_t>(table->record_size)));
  if (thing == nullptr) return nullptr;
  if (LinkThing(table, thing) != 0) {
    free(thing);
    return nullptr;
  }
  return ThingRecord(thing);
}

void DBContext::DestroyThing(const DBTable* table, Thing* thing) {
  TableStore* s = Store(table);
  if (s == nullptr || s->members.count(thing) == 0) {
    DebugOut("DestroyThing( table , thing ) called but the 'thing' is not in the 'table'!\n");
    return;
  }
  auto it = s->members.find(thing);
  if (it->second.indexed) s->Remove(it->second.key);
  s->members.erase(it);
  Thing* prev = thing->prev;
  prev->next = thing->next;
  if (thing->next != nullptr) {
    thing->next->prev = prev;
  } else {
    s->last = (prev == &s->anchor) ? nullptr : prev;
  }
  --s->count;
  free(thing);
}

bool DBContext::HoldsThing(const DBTable* table, const Thing* thing) const {
  TableStore* s = Store(table);
  return s != nullptr && s->members.count(const_cast<Thing*>(thing)) != 0;
}

void DBContext::ClearTable(const DBTable* table) {
  TableStore* s = Store(table);
  if (s == nullptr) return;
  Thing* t = s->anchor.next;
  while (t != nullptr) {
    Thing* next = t->next;
    free(t);
    t = next;
  }
  s->anchor.next = nullptr;
  s->last = nullptr;
  s->count = 0;
  s->members.clear();
  s->ResetIndex();
}

void DBContext::ClearAll() {
  for (int i = 0; i < kTableCount; ++i) ClearTable(&TableList[i]);
}

int32_t DBContext::RecordCount(const DBTable* table) const {
  TableStore* s = Store(table);
  return s != nullptr ? s->count : 0;
}

Thing* DBContext::Anchor(const DBTable* table) {
  TableStore* s = Store(table);
  return s != nullptr ? &s->anchor : nullptr;
}

void* DBContext::FirstRecord(const DBTable* table) {
  TableStore* s = Store(table);
  return s != nullptr ? ThingRecord(s->anchor.next) : nullptr;
}

void* DBContext::NextRecord(void* record) {
  Thing* t = RecordThing(record);
  return t != nullptr ? ThingRecord(t->next) : nullptr;
}

void DBContext::NoteRecordChanged(const DBTable* table, void* record) {
  TableStore* s = Store(table);
  if (s == nullptr || record == nullptr) return;
  if (s->key_width < 0) s->key_width = NumericKeyWidth(table->key_field);
  if (s->key_width <= 0) return;
  auto it = s->members.find(RecordThing(record));
  if (it != s->members.end()) s->Resync(table, it->first, it->second);
}

void* DBContext::GetDBRecordWithStruct(const DBTable* table, const void* key) {
  if (table == nullptr || key == nullptr || table->key_field == nullptr) return nullptr;
  const DBField* kf = table->key_field;
  uint16_t kind = kf->type;
  if (kind == DBFLD_DEFTYPE) {
    uint32_t base = kf->deftype != nullptr ? kf->deftype->base : 0;
    if (base < DBFLD_TEXT || base > DBFLD_U32) {
      DebugOut("GetDBRecordWithStruct: unknown deftype %d\n", static_cast<int>(base));
      return nullptr;
    }
    kind = static_cast<uint16_t>(base);
  } else if (kind < DBFLD_TEXT || kind > DBFLD_U32) {
    DebugOut("GetDBRecordWithStruct: unknown ftype %d\n", static_cast<int>(kind));
    return nullptr;
  }
  TableStore* s = Store(table);
  if (s == nullptr) return nullptr;
  if (kind == DBFLD_TEXT) {
    const char* k = static_cast<const char*>(key);
    for (Thing* t = s->anchor.next; t != nullptr; t = t->next) {
      const char* f = static_cast<const char*>(ThingRecord(t)) + kf->offset;
      if (TextKeyEqual(f, k, kf->size)) return ThingRecord(t);
    }
    return nullptr;
  }
  int width = kind == DBFLD_U8 ? 1 : kind == DBFLD_U16 ? 2 : 4;
  uint32_t want = ReadNumber(key, width);
  for (Thing* t = s->anchor.next; t != nullptr; t = t->next) {
    if (ReadNumber(static_cast<const uint8_t*>(ThingRecord(t)) + kf->offset, width) == want) return ThingRecord(t);
  }
  return nullptr;
}

void* DBContext::GetDBRecord(const char* table_name, const void* key) {
  const DBTable* table = GetTableByName(table_name);
  return table != nullptr ? GetDBRecordWithStruct(table, key) : nullptr;
}

void* DBContext::GetDBRecordWithStructStrKey(const DBTable* table, const char* key_text) {
  if (table == nullptr || key_text == nullptr || table->key_field == nullptr) return nullptr;
  const DBField* kf = table->key_field;
  uint16_t kind = kf->type;
  uint32_t number = 0;
  if (kind == DBFLD_DEFTYPE) {
    const TypeDef* td = kf->deftype;
    uint32_t base = td != nullptr ? td->base : 0;
    if (base == DBFLD_TEXT) return GetDBRecordWithStruct(table, key_text);
    if (base < DBFLD_U8 || base > DBFLD_U32) {
      DebugOut("GetDBRecordWithStructStrKey: unknown deftype %d\n", static_cast<int>(base));
      return nullptr;
    }
    bool symbolic = td->form == DEFTYPE_FORM_SYMBOLS || td->form == DEFTYPE_FORM_NUMBER;
    if (!ParseDecimal(key_text, &number)) {
      if (!symbolic) {
        number = 0;
      } else if (!LookupSymbol(td->symbols, key_text, &number)) {
        DebugOut("GetDBRecordWithStructStrKey: symbol lookup failed for %s\n", key_text);
        return nullptr;
      }
    }
    kind = static_cast<uint16_t>(base);
  } else if (kind == DBFLD_TEXT) {
    return GetDBRecordWithStruct(table, key_text);
  } else if (kind >= DBFLD_U8 && kind <= DBFLD_U32) {
    if (!ParseDecimal(key_text, &number)) number = 0;
  } else {
    DebugOut("GetDBRecordWithStructStrKey: unknown ftype %d\n", static_cast<int>(kind));
    return nullptr;
  }
  // The binary key in the field's width (numbers are cut to it).
  uint8_t u8 = static_cast<uint8_t>(number);
  uint16_t u16 = static_cast<uint16_t>(number);
  uint32_t u32 = number;
  const void* key = kind == DBFLD_U8 ? static_cast<const void*>(&u8)
                    : kind == DBFLD_U16 ? static_cast<const void*>(&u16)
                                        : static_cast<const void*>(&u32);
  return GetDBRecordWithStruct(table, key);
}

void* DBContext::GetAnyDBRecord(const char* table_name) {
  const DBTable* table = GetTableByName(table_name);
  return table != nullptr ? FirstRecord(table) : nullptr;
}

int DBContext::FindNextKey(const DBTable* table, char* out) {
  if (table == nullptr || out == nullptr) return -1;
  TableStore* s = Store(table);
  if (s == nullptr) return -1;
  if (s->key_width < 0) s->key_width = NumericKeyWidth(table->key_field);
  if (s->key_width <= 0) return -1;
  s->Flush(table);
  if (s->count <= kResyncLimit) {
    for (Thing* t = s->anchor.next; t != nullptr; t = t->next) s->Resync(table, t, s->members[t]);
  }
  const uint64_t max = s->key_width == 1 ? 0xFFu : s->key_width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  while (s->hint <= max) {
    uint32_t v = static_cast<uint32_t>(s->hint);
    bool reserved = table->has_reserved_key && table->reserved_key == v;
    if (!reserved && s->Used(v) == 0) break;
    ++s->hint;
  }
  if (s->hint > max) return -1;
  snprintf(out, 11, "%u", static_cast<unsigned>(s->hint));
  return 0;
}

// --- current context ---

namespace {

std::atomic<DBContext*> g_current{nullptr};

DBContext& DefaultDB() {
  static DBContext* ctx = new DBContext;  // lives as long as the process
  return *ctx;
}

}  // namespace

DBContext& CurrentDB() {
  DBContext* c = g_current.load(std::memory_order_acquire);
  return c != nullptr ? *c : DefaultDB();
}

void SetCurrentDB(DBContext* ctx) { g_current.store(ctx, std::memory_order_release); }

ScopedCurrentDB::ScopedCurrentDB(DBContext* ctx) : previous_(g_current.load(std::memory_order_acquire)) {
  SetCurrentDB(ctx);
}

ScopedCurrentDB::~ScopedCurrentDB() { SetCurrentDB(previous_); }
