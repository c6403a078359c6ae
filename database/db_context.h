// A database context: the records of every table. Two contexts hold
// independent records, so several databases (modules) can live in one
// process. The server uses one context, installed as the current one.
//
// Lists keep creation order; a record keeps its address until it is
// destroyed. A key lookup answers the first record in list order whose key
// matches. Key lookups, key allocation ("nextkey") and DestroyThing do not
// walk the list of a large table: the context keeps a per-table key index
// (key -> the records holding it, in list order) and a set of the table's
// containers. Tables of a few records are simply walked.
//
// The key index learns a record's key when the record is created (CreateThing
// / LinkThing: the key is read lazily, so bytes written right after creation
// count). A record handed out by a key lookup is re-read at the next lookup,
// so a key rewritten through that pointer is seen too. Code that rewrites the
// key field of a record reached any other way calls NoteRecordChanged()
// afterwards. Every answer of the index is checked against the record's
// current key; a record found holding another key makes the context re-read
// every key of the table before answering.
//
// Not thread-safe: use under DBImageMutex like every database access (key
// lookups too bring the key index up to date).
#pragma once

#include <cstdint>
#include <memory>
#include <typeindex>

#include "database/schema.h"

class DBContext {
 public:
  DBContext();
  ~DBContext();  // frees every record
  DBContext(const DBContext&) = delete;
  DBContext& operator=(const DBContext&) = delete;

  // --- containers ---
  void* CreateThing(const DBTable* table);
  int LinkThing(const DBTable* table, Thing* thing);  // takes ownership (malloc/calloc block)
  void DestroyThing(const DBTable* table, Thing* thing);
  void DestroyRecord(const DBTable* table, void* record) { DestroyThing(table, RecordThing(record)); }
  void ClearTable(const DBTable* table);
  void ClearAll();  // every table of the table list
  // True when the container is one of the table's records.
  bool HoldsThing(const DBTable* table, const Thing* thing) const;

  // --- list access ---
  int32_t RecordCount(const DBTable* table) const;
  // The anchor: its next is the first record container (nullptr when empty).
  Thing* Anchor(const DBTable* table);
  void* FirstRecord(const DBTable* table);
  void* NextRecord(void* record);  // nullptr after the last

  // --- lookups ---
  void* GetDBRecordWithStruct(const DBTable* table, const void* key);
  void* GetDBRecord(const char* table_name, const void* key);
  void* GetDBRecordWithStructStrKey(const DBTable* table, const char* key_text);
  void* GetAnyDBRecord(const char* table_name);
  int FindNextKey(const DBTable* table, char* out);

  // The first record container, from `from` on in list order (`from`
  // itself included; nullptr starts at the first record), whose key equals
  // `key` as GetDBRecordWithStruct compares keys (`key` in the key field's
  // binary form). Returns 0 with *found set (nullptr when no record from
  // there holds the key), or -1 when the index does not answer: a table of a
  // few records, a key that is not a number or text, or `from` not a record
  // of this table here. On -1 the caller walks the list itself.
  int FindKeyedRecord(const DBTable* table, const void* key, Thing* from, Thing** found);

  // The key field of this record may have changed.
  void NoteRecordChanged(const DBTable* table, void* record);

  // Counts the table's changes: a record created, linked or destroyed, the
  // table cleared, NoteRecordChanged (the query language calls it after every
  // insert and update). Caches built from a table's records are current while
  // this stays the same. Starts at 0; a fresh context may repeat a value, so
  // keep such caches per context (Attached).
  uint64_t TableChanges(const DBTable* table) const;

  // State that other database layers keep per database (cursors, locks,
  // autosave counters): one value-initialized T per context, made on first
  // use and destroyed with the context.
  template <class T>
  T& Attached() {
    void* p = FindAttached(std::type_index(typeid(T)));
    if (p == nullptr) {
      std::shared_ptr<T> made = std::make_shared<T>();
      p = made.get();
      AddAttached(std::type_index(typeid(T)), std::move(made));
    }
    return *static_cast<T*>(p);
  }

  struct TableStore;  // internal

 private:
  TableStore* Store(const DBTable* table) const;
  void* FindAttached(std::type_index type) const;
  void AddAttached(std::type_index type, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The current context: the one the free functions of schema.h use. A
// process-wide default context exists from the first call; SetCurrentDB
// installs another (nullptr restores the default). Install before threads
// start, or while holding DBImageMutex.
DBContext& CurrentDB();
void SetCurrentDB(DBContext* ctx);

// Installs a context as current for the lifetime of the object (tests).
class ScopedCurrentDB {
 public:
  explicit ScopedCurrentDB(DBContext* ctx);
  ~ScopedCurrentDB();
  ScopedCurrentDB(const ScopedCurrentDB&) = delete;
  ScopedCurrentDB& operator=(const ScopedCurrentDB&) = delete;

 private:
  DBContext* previous_;
};
