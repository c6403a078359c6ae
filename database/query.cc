/*
 * Runs one query-language statement on a cursor and leaves its answer, at most kMaxResultLength
 * characters, in the global ResultStr. DoQuery checks the length, parses the statement and
 * dispatches it. Keywords and "next" keep the cursor; every other statement resets it and then
 * passes through cursor commands, the "database" metatable, field listings and selectors before
 * reaching select, count, insert, quickinsert, update or delete. Selects and listings keep their
 * position in the cursor (current, held, eod_next, send_left, listing_position), so each "next"
 * continues where the last answer stopped. Field values pass through the field text codec.
 * Optional hooks in g_services, set by SetQueryServices, handle notification, validation, saving
 * and metadata.
 */
#include "database/query.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "database/db_context.h"
#include "database/field_text.h"
#include "platform/debug_out.h"

// Each call overwrites this buffer and returns a pointer to it, so an answer must be used before
// the next query.
char ResultStr[kResultBufferSize];

namespace {

// Each hook is tested before use, so a default-constructed set turns them all off.
QueryServices g_services;

// Answers are capped at 491 characters: writes never go beyond, so an
// answer always fits one queue message.
void SetResult(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Longer text is cut rather than refused, so an error that quotes a long name still answers.
void SetResult(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(ResultStr, kMaxResultLength + 1, format, args);
  va_end(args);
}

void SetResultText(const char* text) {
  // memmove allows text that already lies inside ResultStr; the text is cut at kMaxResultLength
  // characters.
  size_t n = strnlen(text, kMaxResultLength);
  memmove(ResultStr, text, n);
  ResultStr[n] = '\0';
}

void Notify(bool hooks, bool pre, int mode, const DBTable* table, void* record) {
  // A hook runs only when the statement asked for hooks and a notify service is set.
  if (hooks && g_services.notify) g_services.notify(pre, mode, table, record);
}

void Changed(const DBTable* table, int count) {
  // Only a non-volatile table with at least one changed record is reported.
  if (count > 0 && !table->is_volatile && g_services.changed) g_services.changed(table);
}

// --- Bit functions ---------------------------------------------------------------

// Reads the bit index of a function; 0, or -1 with the error text in out.
int BitIndex(const char* prefix, const DBField* field, const char* text, long* index, char* out, size_t out_size) {
  char* end = nullptr;
  // strtol stops at the first non-digit, so "3x" reads as 3; only text without digits is refused
  // as unparsable.
  long v = strtol(text != nullptr ? text : "", &end, 10);
  if (text == nullptr || end == text) {
    snprintf(out, out_size, "ERROR: %s: can't parse bit index arg '%s'", prefix, text != nullptr ? text : "");
    return -1;
  }
  if (v < 0) {
    snprintf(out, out_size, "ERROR: %s: bit index can not be negative", prefix);
    return -1;
  }
  // Indexes run from 0 to 8 * size - 1: a two-byte field takes 0 to 15 and refuses 16.
  if (v >= 8L * field->size) {
    snprintf(out, out_size, "ERROR: %s: bit index exceedes field width", prefix);
    return -1;
  }
  *index = v;
  return 0;
}

// Applies setbit/clrbit/flipbit to the record; 0 or -1 with the error text.
int ApplyBitFunction(const DBCursorFunction& fn, void* record, char* out, size_t out_size) {
  // Set and clear report errors as ChangeBit, and flip reports them as FlipBit.
  const char* prefix = fn.id == kFuncFlipBit ? "FlipBit" : "ChangeBit";
  long bit = 0;
  if (BitIndex(prefix, fn.field, fn.value, &bit, out, out_size) != 0) return -1;
  // Bit 10 lies in byte 1 of the field, with mask 1 << 2 = 0x04. Only the field's own offset is
  // used.
  uint8_t* byte = static_cast<uint8_t*>(record) + fn.field->offset + bit / 8;
  uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  if (fn.id == kFuncSetBit) *byte |= mask;
  else if (fn.id == kFuncClrBit) *byte &= static_cast<uint8_t>(~mask);
  else *byte ^= mask;
  return 0;
}

// --- Record text -------------------------------------------------------------------

enum RecordTextStatus { kTextOk, kTextCut, kTextError };

// The text of one record: the function outputs, then the fields. With
// whole_only, a value that does not fit is an overflow (status kTextCut and
// the text holds what fitted); an error of a function leaves its text in
// `error`.
RecordTextStatus RecordText(const DBCursor* c, void* record, FieldTextOut* out, char* error, size_t error_size) {
  for (int i = 0; i < c->function_count; ++i) {
    const DBCursorFunction& fn = c->functions[i];
    // Only bitstate functions produce text; the bit-changing ones belong to updates and are
    // skipped.
    if (fn.id != kFuncBitState) continue;
    long bit = 0;
    if (BitIndex("BitState", fn.field, fn.value, &bit, error, error_size) != 0) return kTextError;
    const uint8_t* byte = static_cast<const uint8_t*>(record) + fn.field->offset + bit / 8;
    const char* text = (*byte & (1u << (bit % 8))) ? "1 " : "0 ";
    // There must be room for the digit, the blank and the NUL.
    if (out->len + 3 > out->cap) return kTextCut;
    // Three bytes are copied so the text stays NUL-ended, but len grows by only two, so the next
    // value writes over the NUL.
    memcpy(out->buf + out->len, text, 3);
    out->len += 2;
  }
  // A negative field_count stands for '*': every field of the table in schema order.
  if (c->field_count < 0) {
    for (const DBField* f = c->table->fields; f->name != nullptr; ++f) {
      // DumpFieldValue removes a value that does not fit, so the text ends after the last whole
      // value.
      if (DumpFieldValue(f, record, out) != 0) return kTextCut;
    }
  } else {
    for (int i = 0; i < c->field_count; ++i) {
      if (DumpFieldValue(c->fields[i], record, out) != 0) return kTextCut;
    }
  }
  return kTextOk;
}

// --- Select ---------------------------------------------------------------------------

Thing* FirstThing(const DBTable* table) {
  // The anchor heads the table's list and holds no record; the first record follows it.
  Thing* anchor = CurrentDB().Anchor(table);
  return anchor != nullptr ? anchor->next : nullptr;
}

// The next passing record after `from` (exclusive), or nullptr.
Thing* NextPassing(const DBCursor* c, Thing* from) {
  if (from == nullptr) return nullptr;
  // The search starts after from, so from itself is never answered twice.
  Thing* pos = from->next;
  if (pos == nullptr) return nullptr;
  if (FindNextRecord(c->table, c->selectors, &pos) == nullptr) return nullptr;
  return pos;
}

Thing* FirstPassing(const DBCursor* c) {
  Thing* pos = FirstThing(c->table);
  if (pos == nullptr) return nullptr;
  if (FindNextRecord(c->table, c->selectors, &pos) == nullptr) return nullptr;
  return pos;
}

void EndOfData(DBCursor* c) {
  SetResultText("EOF");
  // With valid cleared, a further "next" answers "ERROR: invalid cursor".
  c->valid = 0;
  c->eod_next = 0;
  c->held = 0;
  c->current = nullptr;
}

// A plain select answers the record the cursor stands on. Values that do
// not fit stop the answer after the last whole value that fits.
void AnswerPlain(DBCursor* c, Thing* t) {
  if (t == nullptr) {
    EndOfData(c);
    return;
  }
  // current advances even when the answer was cut, so the next "next" moves on to the following
  // record.
  c->current = t;
  char error[kResultBufferSize];
  // The record is written straight into ResultStr, capped at kMaxResultLength characters.
  FieldTextOut out = MakeFieldTextOut(ResultStr, kMaxResultLength + 1);
  if (RecordText(c, ThingRecord(t), &out, error, sizeof error) == kTextError) SetResultText(error);
}

// A quick select packs passing records from `t` on while they fit.
void AnswerQuick(DBCursor* c, Thing* t) {
  // held is set again only when this answer stops short of a record.
  c->held = 0;
  // A send_left of 0 answers EOF at once.
  if (t == nullptr || c->send_left == 0) {
    EndOfData(c);
    return;
  }
  FieldTextOut reply = MakeFieldTextOut(ResultStr, kMaxResultLength + 1);
  char record_buf[kMaxResultLength + 1];
  char error[kResultBufferSize];
  while (t != nullptr) {
    // Each record is first written into its own buffer, so it joins the reply whole or not at all.
    FieldTextOut rec = MakeFieldTextOut(record_buf, sizeof record_buf);
    RecordTextStatus st = RecordText(c, ThingRecord(t), &rec, error, sizeof error);
    if (st == kTextError) {
      SetResultText(error);
      c->valid = 0;
      return;
    }
    if (st == kTextCut) {
      // A record whose text alone exceeds an answer can never be sent, so the select ends with an
      // error.
      if (reply.len == 0) {
        SetResultText("ERROR: quickresult too big!");
        c->valid = 0;
        return;
      }
      // Opens the reply to the next "next".
      c->current = t;
      c->held = 1;
      return;
    }
    // The record fits on its own but not after those already packed, so it is held for the next
    // answer.
    if (reply.len + rec.len > static_cast<size_t>(kMaxResultLength)) {
      c->current = t;
      c->held = 1;
      return;
    }
    // The NUL is copied too, so the reply stays a string.
    memcpy(reply.buf + reply.len, rec.buf, rec.len + 1);
    reply.len += rec.len;
    c->current = t;
    // Only a positive send_left is counted down; any other nonzero value sends until the records
    // or the room run out. Reaching 0 marks the next "next" as end of data.
    if (c->send_left > 0 && --c->send_left == 0) {
      c->eod_next = 1;
      return;
    }
    t = NextPassing(c, t);
  }
  // Everything has been sent.
  c->eod_next = 1;
}

void StartSelect(DBCursor* c, const ParsedQuery& q) {
  // valid is set before answering; EndOfData clears it again when no record passes.
  c->valid = 1;
  Thing* t = FirstPassing(c);
  if (!c->quick) {
    AnswerPlain(c, t);
    return;
  }
  if (q.has_selectnext) {
    // selectnext skips its start count of passing records and then limits how many are sent.
    for (int skip = q.selectnext_start; skip > 0 && t != nullptr; --skip) t = NextPassing(c, t);
    c->send_left = q.selectnext_count;
  }
  AnswerQuick(c, t);
}

void ContinueSelect(DBCursor* c) {
  if (c->quick) {
    Thing* t;
    // A held record was not sent, so it starts the next answer; otherwise the search goes on after
    // the last record sent.
    if (c->held) {
      t = c->current;
    } else {
      t = c->current != nullptr ? NextPassing(c, c->current) : nullptr;
    }
    AnswerQuick(c, t);
    return;
  }
  // A plain select answers one record per "next".
  AnswerPlain(c, c->current != nullptr ? NextPassing(c, c->current) : nullptr);
}

// --- Listings ---------------------------------------------------------------------------

void AnswerFieldListing(DBCursor* c) {
  // Packs field names, each followed by a blank, starting at listing_position, and remembers where
  // it stopped: the names "id" and "name" give "id name ".
  const DBField* fields = c->table->fields;
  int pos = c->listing_position;
  if (fields[pos].name == nullptr) {
    EndOfData(c);
    return;
  }
  size_t len = 0;
  ResultStr[0] = '\0';
  while (fields[pos].name != nullptr) {
    size_t n = strlen(fields[pos].name);
    // A name is added only when it and its blank still fit in an answer.
    if (len + n + 1 > static_cast<size_t>(kMaxResultLength)) break;
    memcpy(ResultStr + len, fields[pos].name, n);
    ResultStr[len + n] = ' ';
    len += n + 1;
    ResultStr[len] = '\0';
    ++pos;
  }
  if (pos == c->listing_position) {
    // A single name longer than an answer can never be listed.
    SetResultText("ERROR: invalid special query");
    c->valid = 0;
    return;
  }
  c->listing_position = pos;
  // Once every name has been sent, the following "next" answers EOF.
  if (fields[pos].name == nullptr) c->eod_next = 1;
}

void AnswerListing(DBCursor* c) {
  switch (c->listing_mode) {
    case kListingFields:
      AnswerFieldListing(c);
      return;
    case kListingKeyField:
      // listing_position 1 marks the key name as already sent; a table without a key field answers
      // EOF at once.
      if (c->listing_position > 0 || c->table->key_field == nullptr) {
        EndOfData(c);
        return;
      }
      if (strlen(c->table->key_field->name) > static_cast<size_t>(kMaxResultLength)) {
        SetResultText("ERROR: keyfield name too large for result!");
        c->valid = 0;
        return;
      }
      SetResultText(c->table->key_field->name);
      c->listing_position = 1;
      c->eod_next = 1;
      return;
    case kListingTables:
    case kListingGlobalTables:
    case kListingCentralTables:
    case kListingLocalTables:
    case kListingVolatileTables:
      // Table listings are left to the meta_listing service, which writes into ResultStr; without
      // it the answer is EOF.
      if (g_services.meta_listing) {
        g_services.meta_listing(c, ResultStr, kMaxResultLength + 1);
      } else {
        EndOfData(c);
      }
      return;
    default:
      SetResult("ERROR: invalid special query mode %d", c->listing_mode);
      c->valid = 0;
      return;
  }
}

// --- Insert -------------------------------------------------------------------------------

struct RowTarget {
  // Where InsertRow writes: the table, the fields in the order of the row's values, their count,
  // whether hooks run, and the statement kind passed to the hooks.
  const DBTable* table;
  const DBField* const* fields;
  int nfields;
  bool hooks;
  int mode;
};

// True when a record has the key held in the key field of `scratch`.
bool KeyExists(const DBTable* table, const uint8_t* scratch) {
  // A single equality selector on the key field is built from the key value in scratch and run
  // over the table.
  const DBField* key = table->key_field;
  // The selectors after the first stay zeroed.
  DBSelector sel[kMaxSelectors] = {};
  sel[0].field = key;
  sel[0].op = kOpEqual;
  uint16_t kind = FieldBaseType(key);
  const uint8_t* p = scratch + key->offset;
  if (kind == DBFLD_TEXT) {
    size_t n = strnlen(reinterpret_cast<const char*>(p), key->size);
    // Text keys are cut to kMaxSelectorText characters for the selector.
    if (n > static_cast<size_t>(kMaxSelectorText)) n = kMaxSelectorText;
    memcpy(sel[0].value, p, n);
    sel[0].number = 0xffffffffu;
  } else if (kind == DBFLD_U8) {
    sel[0].number = p[0];
  } else if (kind == DBFLD_U16) {
    uint16_t v;
    memcpy(&v, p, 2);
    sel[0].number = v;
  } else if (kind == DBFLD_U32) {
    memcpy(&sel[0].number, p, 4);
  } else {
    // A key of any other base type is treated as absent.
    return false;
  }
  Thing* pos = FirstThing(table);
  return pos != nullptr && FindNextRecord(table, sel, &pos) != nullptr;
}

// Inserts one row. The values are decoded into a scratch record first, so
// a value that does not decode leaves no record behind.
void InsertRow(const RowTarget& r, const char* const* values) {
  const DBTable* table = r.table;
  DBContext& db = CurrentDB();
  // A negative max_records leaves the table without a limit.
  if (table->max_records >= 0 && db.RecordCount(table) >= table->max_records) {
    SetResultText("ERROR: insert failed table full");
    return;
  }
  int key_index = -1;
  char nextkey[16] = "";
  if (table->key_field != nullptr) {
    for (int i = 0; i < r.nfields; ++i) {
      // The last field that matches the key field sets key_index.
      if (r.fields[i] == table->key_field) key_index = i;
    }
    if (key_index < 0) {
      SetResultText("ERROR: no key supplied for insert");
      return;
    }
    // "nextkey" matches in any case and asks the database for a free key; that key's text then
    // stands in for the key value.
    if (strcasecmp(values[key_index], "nextkey") == 0 && db.FindNextKey(table, nextkey) != 0) {
      SetResultText("ERROR: nextkey not found for table");
      return;
    }
  }
  // The scratch record starts zeroed, so fields the statement does not name are zero in the new
  // record.
  std::vector<uint8_t> scratch(static_cast<size_t>(table->record_size), 0);
  // A nextkey key is not checked for duplicates. Any other key is decoded on its own and checked
  // before the rest of the values are decoded.
  if (key_index >= 0 && nextkey[0] == '\0') {
    // The key is compared as it will be stored, so "-1" and "255" are the
    // same key of a u8 field.
    if (StoreFieldData(table->key_field, 0, scratch.data(), values[key_index]) != 0) {
      SetResult(QUERY_ERR_BAD_VALUE, values[key_index], table->key_field->name);
      return;
    }
    if (KeyExists(table, scratch.data())) {
      SetResultText("ERROR: insert failed key already exists in table");
      return;
    }
  }
  // Every value is decoded before a record is created, so the first value that fails ends the
  // insert with nothing created.
  for (int i = 0; i < r.nfields; ++i) {
    const char* v = (i == key_index && nextkey[0] != '\0') ? nextkey : values[i];
    if (StoreFieldData(r.fields[i], 0, scratch.data(), v) != 0) {
      SetResult(QUERY_ERR_BAD_VALUE, v, r.fields[i]->name);
      return;
    }
  }
  void* record = db.CreateThing(table);
  if (record == nullptr) {
    SetResultText("ERROR: error creating record");
    return;
  }
  // The pre-insert hook sees the newly created record before the values are copied in.
  Notify(r.hooks, true, r.mode, table, record);
  memcpy(record, scratch.data(), scratch.size());
  // Registers the record with its values before the answer is set and the post-insert hook runs.
  db.NoteRecordChanged(table, record);
  if (nextkey[0] != '\0') {
    SetResult("OK: 1 row inserted, used nextkey %s", nextkey);
  } else {
    SetResultText("OK: 1 row inserted");
  }
  Notify(r.hooks, false, r.mode, table, record);
  db.NoteRecordChanged(table, record);  // a hook may have set the key
  Changed(table, 1);
}

// --- Update and delete --------------------------------------------------------------------

void RunUpdate(DBCursor* c, bool hooks) {
  const DBTable* table = c->table;
  // set_fields lists the fields the update writes; it is passed to the validate service.
  std::vector<const DBField*> set_fields;
  bool sets_key = false;
  for (int i = 0; i < c->field_count; ++i) {
    set_fields.push_back(c->fields[i]);
    // Setting the key, either by field or by bit function, is refused below.
    if (table->key_field != nullptr && c->fields[i] == table->key_field) sets_key = true;
  }
  for (int i = 0; i < c->function_count; ++i) {
    if (table->key_field != nullptr && c->functions[i].field == table->key_field) sets_key = true;
  }
  std::vector<uint8_t> before(static_cast<size_t>(table->record_size));
  int updated = 0;
  char error[kResultBufferSize];
  // The key check is made only once a passing record is found, so an update of the key that
  // matches no record answers "OK: 0 row(s) updated".
  for (Thing* t = FirstPassing(c); t != nullptr; t = NextPassing(c, t)) {
    void* record = ThingRecord(t);
    if (sets_key) {
      SetResultText("ERROR: attempt to update keyfield");
      // Records updated before the failure stay updated and are reported through Changed.
      Changed(table, updated);
      return;
    }
    if (g_services.validate &&
        g_services.validate(table, kQueryUpdate, record, set_fields.data(), static_cast<int>(set_fields.size())) != 0) {
      SetResultText("ERROR: table prevalidate failed");
      Changed(table, updated);
      return;
    }
    Notify(hooks, true, kQueryUpdate, table, record);
    // This copy restores the record if a bit function or a value fails.
    memcpy(before.data(), record, before.size());
    for (int i = 0; i < c->function_count; ++i) {
      if (ApplyBitFunction(c->functions[i], record, error, sizeof error) != 0) {
        memcpy(record, before.data(), before.size());
        SetResultText(error);
        Changed(table, updated);
        return;
      }
    }
    for (int i = 0; i < c->field_count; ++i) {
      if (StoreFieldData(c->fields[i], 0, record, c->values[i]) != 0) {
        // A record is changed whole or not at all.
        memcpy(record, before.data(), before.size());
        SetResult(QUERY_ERR_BAD_VALUE, c->values[i], c->fields[i]->name);
        Changed(table, updated);
        return;
      }
    }
    Notify(hooks, false, kQueryUpdate, table, record);
    CurrentDB().NoteRecordChanged(table, record);  // hooks may write any field
    ++updated;
  }
  SetResult("OK: %d row(s) updated", updated);
  Changed(table, updated);
}

void RunDelete(DBCursor* c, bool hooks) {
  const DBTable* table = c->table;
  DBContext& db = CurrentDB();
  int deleted = 0;
  // The search position is kept in c->current, starting at the anchor, so that RepairOtherCursors
  // can move it before the record is destroyed.
  c->current = db.Anchor(table);
  while (c->current != nullptr) {
    Thing* t = NextPassing(c, c->current);
    if (t == nullptr) break;
    c->current = t;
    void* record = ThingRecord(t);
    Notify(hooks, true, kQueryDelete, table, record);
    RepairOtherCursors(c, t);  // also steps this cursor back
    Notify(hooks, false, kQueryDelete, table, record);
    db.DestroyThing(table, t);
    ++deleted;
  }
  // After a delete, the cursor is left invalid and without a position.
  c->current = nullptr;
  c->valid = 0;
  SetResult("OK: %d row(s) deleted", deleted);
  Changed(table, deleted);
}

// --- Statement set-up -----------------------------------------------------------------------

int FunctionId(const char* name) {
  // Names match in any case.
  if (strcasecmp(name, "bitstate") == 0) return kFuncBitState;
  if (strcasecmp(name, "setbit") == 0) return kFuncSetBit;
  if (strcasecmp(name, "clrbit") == 0) return kFuncClrBit;
  if (strcasecmp(name, "flipbit") == 0) return kFuncFlipBit;
  return kFuncNone;
}

// Copies the statement's values into a buffer the cursor owns.
bool CopyValues(DBCursor* c, const ParsedQuery& q) {
  size_t total = 0;
  // Each value counts its NUL, so total is zero only when there are no values; value_count then
  // keeps the cursor's existing value.
  for (int i = 0; i < q.nvalues; ++i) total += strlen(q.values[i]) + 1;
  if (total == 0) return true;
  // The values live in one malloc'd block held by the cursor, with c->values pointing into it, so
  // the cursor keeps them for later calls.
  c->value_buffer = static_cast<char*>(malloc(total));
  if (c->value_buffer == nullptr) return false;
  char* p = c->value_buffer;
  for (int i = 0; i < q.nvalues; ++i) {
    size_t n = strlen(q.values[i]) + 1;
    memcpy(p, q.values[i], n);
    c->values[i] = p;
    p += n;
  }
  c->value_count = static_cast<int8_t>(q.nvalues);
  return true;
}

// Looks the fields and functions up. Returns false with the answer set.
bool PrepareFields(DBCursor* c, const ParsedQuery& q, bool insert) {
  const DBTable* table = c->table;
  int plain = 0;
  bool star = false;
  for (int i = 0; i < q.nfields; ++i) {
    // Function entries are handled in the second loop.
    if (q.field_is_function[i]) continue;
    const char* name = q.fields[i];
    // '*' is accepted only as the first plain name; a '*' after a named field is looked up as a
    // field name.
    if (plain == 0 && !star && strcmp(name, "*") == 0) {
      star = true;
      continue;
    }
    // Any name after '*' is refused.
    if (star) {
      SetResultText("ERROR: '*' and additional fields sent in same query");
      return false;
    }
    const DBField* f = GetFieldByName(table, name);
    if (f == nullptr) {
      SetResult("ERROR: unknown field '%s'", name);
      return false;
    }
    if (plain >= kMaxQueryFields) {
      SetResultText("ERROR: too many fields in query");
      return false;
    }
    c->fields[plain++] = f;
  }
  if (star) {
    // For an insert, '*' expands to every field of the table in schema order, so a value is needed
    // for each one.
    if (insert) {
      if (table->field_count > kMaxInsertStarFields) {
        SetResultText("ERROR: table has too many fields for 'insert into *' query");
        return false;
      }
      plain = 0;
      for (const DBField* f = table->fields; f->name != nullptr; ++f) c->fields[plain++] = f;
    } else {
      // For other statements, '*' is kept as field_count -1, which RecordText reads as all fields.
      plain = -1;
    }
  }
  c->field_count = static_cast<int8_t>(plain);
  if (!CopyValues(c, q)) {
    SetResultText("ERROR: can't allocate space for values");
    return false;
  }
  for (int i = 0; i < q.nfunctions; ++i) {
    const ParsedFunction& pf = q.functions[i];
    int id = FunctionId(pf.name);
    if (id == kFuncNone) {
      SetResult("ERROR: unknown function '%s'", pf.name);
      return false;
    }
    // pf.field_index indexes q.fields, the same list that holds the plain fields.
    const DBField* f = GetFieldByName(table, q.fields[pf.field_index]);
    if (f == nullptr) {
      SetResult("ERROR: unknown field '%s'", q.fields[pf.field_index]);
      return false;
    }
    // The function's value is the one parsed with it, now in the buffer.
    const char* value = nullptr;
    for (int k = 0; k < q.nvalues; ++k) {
      // The value is matched by pointer, so the function gets its own value even when another
      // value has the same text.
      if (q.values[k] == pf.value) value = c->values[k];
    }
    c->functions[i] = DBCursorFunction{id, f, value};
  }
  c->function_count = static_cast<int8_t>(q.nfunctions);
  return true;
}

// The plain values of an update or insert, in field order (function values
// are left out).
std::vector<const char*> PlainValues(const DBCursor* c, const ParsedQuery& q) {
  // Function values are found by pointer, as in PrepareFields; the remaining values keep their
  // order, which must match the plain fields.
  std::vector<const char*> out;
  for (int k = 0; k < c->value_count; ++k) {
    bool is_function_value = false;
    for (int i = 0; i < q.nfunctions; ++i) {
      if (q.values[k] == q.functions[i].value) is_function_value = true;
    }
    if (!is_function_value) out.push_back(c->values[k]);
  }
  return out;
}

void RunKeyword(DBCursor* c, const ParsedQuery& q) {
  // A keyword always leaves the cursor invalid.
  c->valid = 0;
  // When a keyword service is set it handles every keyword; without one, only kKeywordUnlockAll
  // and kKeywordLogCommit answer OK.
  if (g_services.keyword) {
    ResultStr[0] = '\0';
    g_services.keyword(c, q.keyword, q.keyword_rest, ResultStr, kMaxResultLength + 1);
    return;
  }
  switch (q.keyword) {
    case kKeywordUnlockAll:
      SetResultText("OK: all locks released");
      return;
    case kKeywordLogCommit:
      SetResultText("OK: commit logged");
      return;
    default:
      SetResult("ERROR: '%s' is not available", q.keyword_token != nullptr ? q.keyword_token : "");
      return;
  }
}

void RunQuickInsert(DBCursor* c, const ParsedQuery& q, bool hooks) {
  const DBTable* table = c->table;
  if (!PrepareFields(c, q, true)) return;
  // When rows are present, more fields than values per row means every row is short.
  if (q.nrows > 0 && c->field_count > q.row_width) {
    SetResultText("ERROR: incomplete list of values for last quickinsert row");
    return;
  }
  RowTarget target{table, c->fields, c->field_count, hooks, kQueryQuickInsert};
  int rows = 0;
  for (int r = 0; r < q.nrows; ++r) {
    // The values of row r start at r * row_width in q.rows.
    InsertRow(target, &q.rows[static_cast<size_t>(r) * static_cast<size_t>(q.row_width)]);
    // Rows inserted before a failed row stay in the table, and the failure's error is the answer.
    if (strncmp(ResultStr, "ERROR:", 6) == 0) return;
    ++rows;
  }
  // Leftover values that do not fill a last row are refused after the full rows have been
  // inserted.
  if (q.leftover_values > 0) {
    SetResultText("ERROR: incomplete list of values for last quickinsert row");
    return;
  }
  SetResult("OK: %d rows insertered", rows);
}

void RunNext(DBCursor* c) {
  // eod_next is checked first, so the "next" after a final page answers EOF and clears the cursor.
  if (c->eod_next) {
    EndOfData(c);
    return;
  }
  if (!c->valid || c->table == nullptr) {
    SetResultText("ERROR: invalid cursor");
    return;
  }
  if (c->listing_mode != kListingNone) {
    AnswerListing(c);
    return;
  }
  ContinueSelect(c);
}

}  // namespace

// A null pointer restores the default set, with every hook off.
void SetQueryServices(const QueryServices* services) { g_services = services != nullptr ? *services : QueryServices(); }

const QueryServices& GetQueryServices() { return g_services; }

const char* DoQuery(DBCursor* c, char* statement, int hooks_flag) {
  memset(ResultStr, 0, kMaxResultLength);
  size_t len = statement != nullptr ? strlen(statement) : 0;
  if (len == 0) {
    SetResultText("ERROR: zero-length query");
    return ResultStr;
  }
  if (len > static_cast<size_t>(kMaxQueryLength)) {
    SetResult("ERROR: request exceeds max length of %d", kMaxQueryLength);
    return ResultStr;
  }

  ParsedQuery q;
  char err[kResultBufferSize];
  // The parser learns a table's field count through this callback; -1 marks an unknown table.
  auto field_count = [](const char* name) {
    const DBTable* t = GetTableByName(name);
    return t != nullptr ? static_cast<int>(t->field_count) : -1;
  };
  if (ParseQuery(statement, &q, field_count, err, sizeof err) != 0) {
    // A refused statement leaves the cursor as a fresh one.
    ResetCursor(c);
    SetResultText(err);
    return ResultStr;
  }
  // Hooks run only when the caller allows them and the statement asks for them.
  bool hooks = hooks_flag != 0 && q.hooks;

  // Keywords and "next" skip ResetCursor, since "next" continues the cursor's current select or
  // listing.
  if (q.keyword != kKeywordNone) {
    RunKeyword(c, q);
    return ResultStr;
  }
  if (q.kind == kQueryNext) {
    RunNext(c);
    return ResultStr;
  }

  // Every other statement starts from a fresh cursor.
  ResetCursor(c);
  c->quick = q.quick ? 1 : 0;
  c->kind = q.kind;
  switch (q.kind) {
    // Connect and disconnect are not run here, and each answers an error.
    case kQueryConnect:
      SetResultText("ERROR: shouldn't have gotten here, ConMode!");
      return ResultStr;
    case kQueryDisc:
      SetResultText("ERROR: shouldn't have gotten here, DiscMode!");
      return ResultStr;
    case kQueryReset:
      SetResultText("OK: cursor reset");
      return ResultStr;
    case kQuerySave:
      if (g_services.save && g_services.save() == 0) {
        SetResultText("OK: database saved to flash.");
      } else {
        SetResultText("ERROR: database save failed!");
      }
      return ResultStr;
    case kQueryAutosaveOff:
      if (g_services.autosave_off) g_services.autosave_off();
      SetResultText("OK: autosave off");
      return ResultStr;
    default:
      break;
  }

  if (q.table == nullptr) {
    SetResultText("ERROR: no tables in query");
    return ResultStr;
  }
  // The table name "database", in any case, goes to the meta service; a result of 1 starts a
  // listing that "next" continues.
  if (strcasecmp(q.table, "database") == 0) {
    const char* field = q.nfields > 0 ? q.fields[0] : "";
    const char* value = q.nvalues > 0 ? q.values[0] : "";
    if (!g_services.meta) {
      SetResultText("ERROR: invalid database metafield");
      return ResultStr;
    }
    ResultStr[0] = '\0';
    if (g_services.meta(c, q.kind, field, value, ResultStr, kMaxResultLength + 1) == 1) {
      c->valid = 1;
      AnswerListing(c);
    }
    return ResultStr;
  }
  const DBTable* table = GetTableByName(q.table);
  if (table == nullptr) {
    SetResult("ERROR: unknown table '%s'", q.table);
    return ResultStr;
  }
  c->table = table;

  // "fields" or "keyfield" as the first field name asks for a listing of names, which only a
  // select may do.
  if (q.nfields > 0 && !q.field_is_function[0] &&
      (strcmp(q.fields[0], "fields") == 0 || strcmp(q.fields[0], "keyfield") == 0)) {
    if (q.kind != kQuerySelect) {
      SetResultText("ERROR: invalid special query");
      return ResultStr;
    }
    c->listing_mode = strcmp(q.fields[0], "fields") == 0 ? kListingFields : kListingKeyField;
    c->listing_position = 0;
    c->valid = 1;
    AnswerListing(c);
    return ResultStr;
  }

  char err_buf[kResultBufferSize];
  if (const char* e = PrepareSelectors(c, table, q.selectors, q.nselectors, err_buf, sizeof err_buf)) {
    SetResultText(e);
    // The table is cleared again so the cursor does not keep a table whose selectors failed.
    c->table = nullptr;
    return ResultStr;
  }

  switch (q.kind) {
    case kQueryQuickInsert:
      RunQuickInsert(c, q, hooks);
      break;
    case kQueryInsert: {
      if (!PrepareFields(c, q, true)) break;
      std::vector<const char*> values = PlainValues(c, q);
      // Every plain field needs exactly one plain value.
      if (static_cast<int>(values.size()) != c->field_count) {
        SetResult("ERROR: missing fields or values field count = %d , value count = %d", c->field_count,
                  static_cast<int>(values.size()));
        break;
      }
      InsertRow(RowTarget{table, c->fields, c->field_count, hooks, kQueryInsert}, values.data());
      break;
    }
    case kQuerySelect:
      if (!PrepareFields(c, q, false)) break;
      // A select needs fields or a bitstate function; '*' gives -1 and passes.
      if (c->field_count == 0 && c->function_count == 0) {
        SetResultText("ERROR: no fields in select");
        break;
      }
      StartSelect(c, q);
      break;
    case kQueryCount: {
      if (!PrepareFields(c, q, false)) break;
      int n = 0;
      // Count walks every passing record and answers the number; the next "next" answers EOF.
      for (Thing* t = FirstPassing(c); t != nullptr; t = NextPassing(c, t)) ++n;
      SetResult("%d", n);
      c->valid = 1;
      c->eod_next = 1;
      break;
    }
    case kQueryUpdate: {
      if (!PrepareFields(c, q, false)) break;
      // '*' is refused for updates because it is held as a negative field_count.
      if (c->field_count < 0) {
        SetResultText("ERROR: '*' and additional fields sent in same query");
        break;
      }
      std::vector<const char*> values = PlainValues(c, q);
      // c->values is rewritten with the plain values in field order, which RunUpdate pairs with
      // c->fields by index.
      for (int i = 0; i < c->field_count && i < static_cast<int>(values.size()); ++i) {
        c->values[i] = const_cast<char*>(values[static_cast<size_t>(i)]);
      }
      RunUpdate(c, hooks);
      break;
    }
    case kQueryDelete:
      if (!PrepareFields(c, q, false)) break;
      RunDelete(c, hooks);
      break;
    default:
      SetResultText("ERROR: could not parse request");
      break;
  }
  // Any error answer leaves the cursor invalid.
  if (strncmp(ResultStr, "ERROR:", 6) == 0) c->valid = 0;
  return ResultStr;
}

// Runs a statement with hooks allowed, so they run whenever the statement asks for them.
const char* ProcessDBRequest(DBCursor* cursor, char* statement) { return DoQuery(cursor, statement, 1); }
