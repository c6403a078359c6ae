// Record containers, lists and key lookups of one database context.
#include "database/db_context.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/debug_out.h"

namespace {

// Small tables re-read every key before "nextkey" so that a key rewritten in
// place without NoteRecordChanged is still seen; large ones rely on the
// index alone (a full walk per insert would make filling them quadratic).
constexpr int32_t kResyncLimit = 512;

// Tables of at most this many records are walked on a key lookup: the walk
// costs no more than the index, and it sees every key as it is now.
constexpr int32_t kWalkLimit = 64;

constexpr int kTextKey = 8;

// How a table's key is indexed: the width in bytes of a numeric key (1, 2 or
// 4), kTextKey for text, 0 for none (no key, or a bitmap).
int KeyKind(const DBField* key) {
  if (key == nullptr) return 0;
  switch (FieldBaseType(key)) {
    case DBFLD_U8:
      return 1;
    case DBFLD_U16:
      return 2;
    case DBFLD_U32:
      return 4;
    case DBFLD_TEXT:
      return kTextKey;
    default:
      return 0;
  }
}

// A text key as the index holds it: lower case, at most size characters,
// ending at a NUL. Two texts hold the same key exactly when TextKeyEqual
// says so.
std::string IndexText(const char* text, size_t size) {
  size_t n = strnlen(text, size);
  std::string out(text, n);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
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
    uint64_t seq = 0;      // list position: higher is later
    uint32_t key = 0;      // numeric key counted in the index
    bool indexed = false;  // counted at all
    std::string text;      // text key as indexed (lower case, up to its NUL)
  };
  // Records holding one key value, in list order. Usually one.
  using Bucket = std::vector<std::pair<uint64_t, Thing*>>;

  Thing anchor{nullptr, nullptr};
  Thing* last = nullptr;
  int32_t count = 0;
  uint64_t next_seq = 1;  // list order is creation order
  uint64_t changes = 0;   // TableChanges()
  std::unordered_map<Thing*, Member> members;

  // Key index: how many records hold each numeric value and the lowest value
  // that may be free (every value below it is taken or reserved), and for
  // numeric and text keys which records hold each value. Records whose key
  // may have changed wait in pending.
  int key_kind = -1;                                  // -1 not yet known, else KeyKind()
  std::vector<uint32_t> small_counts;                 // u8 / u16 keys
  std::unordered_map<uint32_t, uint32_t> big_counts;  // u32 keys
  std::unordered_map<uint32_t, Bucket> number_holders;
  std::unordered_map<std::string, Bucket> text_holders;
  uint64_t hint = 0;
  std::vector<Thing*> pending;
  // A lookup was answered by a walk: the records it handed out were not
  // followed, so every key is re-read before the index answers again.
  bool walked = false;

  bool Numeric() const { return key_kind == 1 || key_kind == 2 || key_kind == 4; }
  bool Indexed() const { return key_kind > 0; }

  uint32_t Used(uint32_t v) const {
    if (key_kind == 4) {
      auto it = big_counts.find(v);
      return it == big_counts.end() ? 0 : it->second;
    }
    return v < small_counts.size() ? small_counts[v] : 0;
  }
  void Add(uint32_t v) {
    if (key_kind == 4) {
      ++big_counts[v];
    } else {
      if (small_counts.empty()) small_counts.assign(key_kind == 1 ? 256 : 65536, 0);
      ++small_counts[v];
    }
  }
  void Remove(uint32_t v) {
    if (key_kind == 4) {
      auto it = big_counts.find(v);
      if (it == big_counts.end()) return;
      if (--it->second == 0) big_counts.erase(it);
    } else {
      if (v >= small_counts.size() || small_counts[v] == 0) return;
      --small_counts[v];
    }
    if (Used(v) == 0 && v < hint) hint = v;
  }
  static void BucketAdd(Bucket& b, uint64_t seq, Thing* t) {
    auto at = b.end();
    while (at != b.begin() && (at - 1)->first > seq) --at;  // new records go last
    b.insert(at, {seq, t});
  }
  template <class Map, class Key>
  static void BucketRemove(Map& map, const Key& key, Thing* t) {
    auto it = map.find(key);
    if (it == map.end()) return;
    Bucket& b = it->second;
    for (auto e = b.begin(); e != b.end(); ++e) {
      if (e->second == t) {
        b.erase(e);
        break;
      }
    }
    if (b.empty()) map.erase(it);
  }
  // Empties the index; called before the members are dropped. The counts
  // of one- and two-byte keys keep their storage and only the entries the
  // members used are zeroed, so a table cleared and filled again (a restore,
  // a test's fresh database) does not pay for every possible key each time.
  void ResetIndex() {
    if (key_kind == 1 || key_kind == 2) {
      for (const auto& [thing, m] : members) {
        if (m.indexed && m.key < small_counts.size()) small_counts[m.key] = 0;
      }
    } else {
      small_counts.clear();
    }
    // Clearing an empty map still wipes its whole bucket array: a table
    // that was never filled costs nothing to clear.
    if (!big_counts.empty()) big_counts.clear();
    if (!number_holders.empty()) number_holders.clear();
    if (!text_holders.empty()) text_holders.clear();
    hint = 0;
    pending.clear();
    walked = false;
  }

  // Takes a member out of the index (before it is destroyed).
  void Unindex(Thing* thing, Member& m) {
    if (!m.indexed) return;
    if (Numeric()) {
      Remove(m.key);
      BucketRemove(number_holders, m.key, thing);
    } else {
      BucketRemove(text_holders, m.text, thing);
    }
    m.indexed = false;
  }

  // Brings one member's index entry up to date with its record bytes.
  void Resync(const DBTable* table, Thing* thing, Member& m) {
    const uint8_t* field = static_cast<const uint8_t*>(ThingRecord(thing)) + table->key_field->offset;
    if (Numeric()) {
      uint32_t now = ReadNumber(field, key_kind);
      if (m.indexed && m.key == now) return;
      Unindex(thing, m);
      Add(now);
      BucketAdd(number_holders[now], m.seq, thing);
      m.key = now;
    } else {
      std::string now = IndexText(reinterpret_cast<const char*>(field), table->key_field->size);
      if (m.indexed && m.text == now) return;
      Unindex(thing, m);
      BucketAdd(text_holders[now], m.seq, thing);
      m.text = std::move(now);
    }
    m.indexed = true;
  }
  void Flush(const DBTable* table) {
    for (Thing* t : pending) {
      auto it = members.find(t);
      if (it != members.end()) Resync(table, t, it->second);
    }
    pending.clear();
  }
  void ResyncAll(const DBTable* table) {
    pending.clear();
    for (Thing* t = anchor.next; t != nullptr; t = t->next) Resync(table, t, members[t]);
  }
  // Queues a record to be re-read; keeps the queue bounded when nobody asks.
  void MarkPending(const DBTable* table, Thing* t) {
    pending.push_back(t);
    if (pending.size() > 2 * static_cast<size_t>(count) + 64) Flush(table);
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
  if (s->key_kind < 0) s->key_kind = KeyKind(table->key_field);
  try {
    TableStore::Member m;
    m.seq = s->next_seq++;
    s->members.emplace(thing, std::move(m));
    if (s->Indexed()) s->MarkPending(table, thing);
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
  ++s->changes;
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
  s->Unindex(thing, it->second);
  s->members.erase(it);
  Thing* prev = thing->prev;
  prev->next = thing->next;
  if (thing->next != nullptr) {
    thing->next->prev = prev;
  } else {
    s->last = (prev == &s->anchor) ? nullptr : prev;
  }
  --s->count;
  ++s->changes;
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
  ++s->changes;
  s->ResetIndex();
  if (!s->members.empty()) s->members.clear();
}

void DBContext::ClearAll() {
  for (int i = 0; i < kTableCount; ++i) ClearTable(&TableList[i]);
}

int32_t DBContext::RecordCount(const DBTable* table) const {
  TableStore* s = Store(table);
  return s != nullptr ? s->count : 0;
}

uint64_t DBContext::TableChanges(const DBTable* table) const {
  TableStore* s = Store(table);
  return s != nullptr ? s->changes : 0;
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
  ++s->changes;
  if (s->key_kind < 0) s->key_kind = KeyKind(table->key_field);
  if (!s->Indexed()) return;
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
  Thing* found = nullptr;
  if (FindKeyedRecord(table, key, nullptr, &found) == 0) {
    // The caller may rewrite the key through the pointer: re-read it at the
    // next lookup.
    if (found != nullptr) s->MarkPending(table, found);
    return ThingRecord(found);
  }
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
  const void* key = kind == DBFLD_U8    ? static_cast<const void*>(&u8)
                    : kind == DBFLD_U16 ? static_cast<const void*>(&u16)
                                        : static_cast<const void*>(&u32);
  return GetDBRecordWithStruct(table, key);
}

void* DBContext::GetAnyDBRecord(const char* table_name) {
  const DBTable* table = GetTableByName(table_name);
  return table != nullptr ? FirstRecord(table) : nullptr;
}

int DBContext::FindKeyedRecord(const DBTable* table, const void* key, Thing* from, Thing** found) {
  if (table == nullptr || key == nullptr || found == nullptr || table->key_field == nullptr) return -1;
  TableStore* s = Store(table);
  if (s == nullptr) return -1;
  if (s->key_kind < 0) s->key_kind = KeyKind(table->key_field);
  if (!s->Indexed()) return -1;
  if (s->count <= kWalkLimit) {
    s->walked = true;
    return -1;
  }
  uint64_t from_seq = 0;
  if (from != nullptr) {
    auto it = s->members.find(from);
    if (it == s->members.end()) return -1;
    from_seq = it->second.seq;
  }
  if (s->walked) {
    s->ResyncAll(table);
    s->walked = false;
  } else {
    s->Flush(table);
  }
  const DBField* kf = table->key_field;
  uint32_t number = 0;
  std::string text;
  if (s->Numeric()) {
    number = ReadNumber(key, s->key_kind);
  } else {
    text = IndexText(static_cast<const char*>(key), kf->size);
  }
  // Two passes at most: a holder found with another key means a key was
  // rewritten unannounced, so every key is re-read and the index asked again.
  for (int pass = 0; pass < 2; ++pass) {
    const TableStore::Bucket* holders = nullptr;
    if (s->Numeric()) {
      auto it = s->number_holders.find(number);
      if (it != s->number_holders.end()) holders = &it->second;
    } else {
      auto it = s->text_holders.find(text);
      if (it != s->text_holders.end()) holders = &it->second;
    }
    bool stale = false;
    if (holders != nullptr) {
      for (const auto& [seq, t] : *holders) {
        if (seq < from_seq) continue;
        const uint8_t* field = static_cast<const uint8_t*>(ThingRecord(t)) + kf->offset;
        bool same = s->Numeric()
                        ? ReadNumber(field, s->key_kind) == number
                        : TextKeyEqual(reinterpret_cast<const char*>(field), static_cast<const char*>(key), kf->size);
        if (same) {
          *found = t;
          return 0;
        }
        stale = true;
        break;
      }
    }
    if (!stale) {
      *found = nullptr;
      return 0;
    }
    DebugOut("FindKeyedRecord: %s keys changed unannounced, re-reading them\n", table->name);
    s->ResyncAll(table);
  }
  return -1;
}

int DBContext::FindNextKey(const DBTable* table, char* out) {
  if (table == nullptr || out == nullptr) return -1;
  TableStore* s = Store(table);
  if (s == nullptr) return -1;
  if (s->key_kind < 0) s->key_kind = KeyKind(table->key_field);
  if (!s->Numeric()) return -1;
  s->Flush(table);
  if (s->count <= kResyncLimit) {
    for (Thing* t = s->anchor.next; t != nullptr; t = t->next) s->Resync(table, t, s->members[t]);
  }
  const uint64_t max = s->key_kind == 1 ? 0xFFu : s->key_kind == 2 ? 0xFFFFu : 0xFFFFFFFFu;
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
