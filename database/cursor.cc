/*
 * Keeps every live cursor in one locked registry, tests records against a statement's selectors,
 * and maps each requester to its cursor slot. PrepareSelectors checks parsed selectors and stores
 * them in the cursor. FindNextRecord then compiles them once per walk and uses one of three ways
 * to search: the key index when a key "=" selector decides, a typed equality scan for one numeric
 * "=" selector, or a general scan through EvalRecord. Removing a record must go through
 * RepairOtherCursors first, so that no cursor is left standing on the removed container. The slot
 * table is built by InitImplicitHandles before LocateCursorSlot or LocateCursorInfo can find
 * anything.
 */
#include "database/cursor.h"
#include "database/db_context.h"
#include "database/db_locks.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/debug_out.h"
#include "platform/log_escape.h"
#include "wire/db_scan.h"
#include "wire/keypad.h"

// --- Cursor registry ---------------------------------------------------------------
//
// Every live cursor is linked here so that removing a record can move every
// cursor standing on it, whichever table slot (or none) holds the cursor.

namespace {

// Guards every read and change of the registry links, since cursors are created, destroyed and
// repaired under it.
std::mutex g_registry_mutex;
// Newest cursor first; each cursor links itself in at construction and unlinks at destruction.
DBCursor* g_registry_head = nullptr;

}  // namespace

// The new cursor goes in at the head, so insertion costs the same however many cursors are live.
DBCursor::DBCursor() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  reg_next = g_registry_head;
  if (g_registry_head != nullptr) g_registry_head->reg_prev = this;
  g_registry_head = this;
}

DBCursor::~DBCursor() {
  // The request service may still hold this cursor's wait or its held-back requests, and these
  // must be dropped before the cursor is gone.
  if (net_waiting || net_deferred != 0) ForgetNetWait(this);
  free(value_buffer);
  free(net_statement);
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  // With no previous link this cursor is the head, so the head moves to the next cursor.
  if (reg_prev != nullptr) reg_prev->reg_next = reg_next;
  else g_registry_head = reg_next;
  if (reg_next != nullptr) reg_next->reg_prev = reg_prev;
}

// Only the statement state is cleared. The registry links and the all-module fields stay as they
// are, so a cursor with a wait in progress keeps it across a reset.
void ResetCursor(DBCursor* c) {
  free(c->value_buffer);
  c->value_buffer = nullptr;
  c->field_count = 0;
  c->value_count = 0;
  c->function_count = 0;
  c->valid = 0;
  c->table = nullptr;
  memset(c->fields, 0, sizeof c->fields);
  memset(c->selectors, 0, sizeof c->selectors);
  memset(c->values, 0, sizeof c->values);
  memset(c->functions, 0, sizeof c->functions);
  c->current = nullptr;
  c->held = 0;
  c->quick = 0;
  c->eod_next = 0;
  c->listing_mode = kListingNone;
  c->listing_position = 0;
  c->kind = kQueryNone;
  c->skip_left = 0;
  // -1 marks "no send limit", unlike skip_left where 0 means nothing to skip.
  c->send_left = -1;
}

void RepairOtherCursors(DBCursor* cursor, Thing* thing) {
  // A null record can have no cursor on it, so there is nothing to move.
  if (thing == nullptr) return;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  for (DBCursor* c = g_registry_head; c != nullptr; c = c->reg_next) {
    if (c == cursor || c->current != thing) continue;
    DebugOut("RepairCursor: updating %p\n", static_cast<void*>(c));
    // Step back and let the next "next" search on from there: a record
    // held back for the next reply was tested against the selectors, the
    // one after it was not, so it must not be sent untested.
    c->current = thing->prev;
    // Clearing held stops the stepped-back cursor from sending its previous record again as though
    // it were still held.
    c->held = 0;
  }
  // The deleting cursor is outside the loop and keeps its held flag, because the loop skipped it.
  if (cursor != nullptr && cursor->current == thing) cursor->current = thing->prev;
}

// --- Selectors -----------------------------------------------------------------------

namespace {

// A bitmap is a defined type whose base is a struct; "includes" and "intersects" accept only
// these.
bool IsBitmapField(const DBField* f) {
  return f->type == DBFLD_DEFTYPE && f->deftype != nullptr && f->deftype->base == DBFLD_STRUCT;
}

// Base 10, cut to 32 bits; text with no leading digits gives 0.
uint32_t LeadingNumber(const char* text) { return static_cast<uint32_t>(strtoull(text, nullptr, 10)); }

// Keeps only the bits the field can hold. For example, "300" on a u8 field gives 300 & 0xff = 44,
// so it is compared as 44.
uint32_t CutToWidth(uint32_t kind, uint32_t v) {
  if (kind == DBFLD_U8) return v & 0xffu;
  if (kind == DBFLD_U16) return v & 0xffffu;
  return v;
}

}  // namespace

const char* PrepareSelectors(DBCursor* cursor, const DBTable* table, const ParsedSelector* selectors, int count,
                             char* err, size_t err_size) {
  // Selectors are built here and copied into the cursor only when all of them pass, so a failed
  // call leaves the cursor's old selectors untouched. Zeroed entries past count have a null field,
  // which ends the list.
  DBSelector prepared[kMaxSelectors] = {};
  // Any selector past kMaxSelectors is dropped without an error.
  if (count > kMaxSelectors) count = kMaxSelectors;
  for (int i = 0; i < count; ++i) {
    const ParsedSelector& ps = selectors[i];
    DBSelector& s = prepared[i];
    const DBField* f = GetFieldByName(table, ps.field);
    if (f == nullptr) {
      snprintf(err, err_size, "ERROR: unknown selector field '%s'", ps.field);
      return err;
    }
    s.field = f;
    snprintf(s.name, sizeof s.name, "%s", ps.field);
    s.relation = ps.relation;
    s.op = ps.op;
    switch (ps.op) {
      case kOpIn:
        if (f->type != DBFLD_U8 && f->type != DBFLD_U16 && f->type != DBFLD_U32) {
          return "ERROR: 'in' selector can only be used for byte fields";
        }
        memcpy(s.value, ps.set, sizeof ps.set);
        // For "in", number holds the set's base offset. TestField tests bit (value - offset), so
        // offset 100 and a field value of 103 test bit 3.
        s.number = static_cast<uint32_t>(ps.offset);
        break;
      case kOpIncludes:
        if (!IsBitmapField(f)) return "ERROR: 'includes' selector can only be used for bitmap fields";
        snprintf(s.value, sizeof s.value, "%s", ps.value);
        // The bit index is the leading number of the text. TestField rejects it when it is not
        // below 8 × map size.
        s.number = LeadingNumber(ps.value);
        break;
      case kOpIntersects:
        if (!IsBitmapField(f)) return "ERROR: 'intersects' selector can only be used for bitmap fields";
        memcpy(s.value, ps.set, sizeof ps.set);
        s.number = 0;
        break;
      default: {
        snprintf(s.value, sizeof s.value, "%s", ps.value);
        uint32_t kind = f->type;
        if (f->type == DBFLD_DEFTYPE) {
          const TypeDef* def = f->deftype;
          kind = def != nullptr ? def->base : 0;
          // Only these bases can be tested; any other defined type is refused here rather than
          // failing every record later.
          if (kind != DBFLD_U8 && kind != DBFLD_U16 && kind != DBFLD_U32 && kind != DBFLD_TEXT &&
              kind != DBFLD_STRUCT) {
            snprintf(err, err_size, "ERROR: unknown defined type '%s'", def != nullptr ? def->name : "");
            return err;
          }
        }
        if (kind == DBFLD_TEXT || kind == DBFLD_STRUCT) {
          // Text and struct fields compare through the pattern, so number is only a filler value
          // for them.
          s.number = 0xffffffffu;
        } else {
          s.number = CutToWidth(kind, LeadingNumber(ps.value));
        }
        break;
      }
    }
  }
  memcpy(cursor->selectors, prepared, sizeof prepared);
  return nullptr;
}

namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
char Lower(char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); }

// Case-insensitive, at most `size` characters, ending early at a NUL in
// either text.
bool TextEquals(const char* field, int size, const char* value) {
  // Both texts share a NUL only when all earlier characters matched, so reaching one in the field
  // means both ended together.
  for (int i = 0; i < size; ++i) {
    char a = field[i];
    char b = value[i];
    if (Lower(a) != Lower(b)) return false;
    if (a == '\0') return true;
  }
  return true;
}

bool TextContains(const char* field, int size, const char* value) {
  // The field need not be NUL-terminated within its size, so strnlen bounds it.
  size_t len = strnlen(field, static_cast<size_t>(size));
  size_t vlen = strlen(value);
  for (size_t pos = 0; pos < len; ++pos) {
    // Once fewer than vlen characters remain, no later position can hold the value either. An
    // empty value matches any non-empty field at position 0, but never an empty field, because the
    // loop does not run.
    if (pos + vlen > len) return false;
    size_t k = 0;
    while (k < vlen && Lower(field[pos + k]) == Lower(value[k])) ++k;
    if (k == vlen) return true;
  }
  return false;
}

bool BitSet(const uint8_t* map, uint32_t bit) { return (map[bit / 8] & (1u << (bit % 8))) != 0; }

// memcpy avoids unaligned reads, since record fields sit at arbitrary offsets.
int64_t NumberAt(uint16_t kind, const void* bytes) {
  switch (kind) {
    case DBFLD_U8:
      return *static_cast<const uint8_t*>(bytes);
    case DBFLD_U16: {
      uint16_t v;
      memcpy(&v, bytes, 2);
      return v;
    }
    default: {
      uint32_t v;
      memcpy(&v, bytes, 4);
      return v;
    }
  }
}

// Signed comparison of a field value with a selector value.
inline int Compare(int op, int32_t a, int32_t b) {
  switch (op) {
    case kOpEqual:
      return a == b;
    case kOpLess:
      return a < b;
    case kOpLessEqual:
      return a <= b;
    case kOpGreater:
      return a > b;
    case kOpGreaterEqual:
      return a >= b;
    case kOpNotEqual:
      return a != b;
    default:
      return 0;
  }
}
}  // namespace

int TestField(uint16_t kind, int size, int op, const void* pattern, uint32_t number, const void* field_bytes) {
  switch (kind) {
    case DBFLD_STRUCT: {
      const uint8_t* map = static_cast<const uint8_t*>(field_bytes);
      // Only these map sizes are accepted; any other size fails every operator.
      if (size != 1 && size != 2 && size != 4 && size != 8 && size != 16 && size != 32) return 0;
      // The bound check keeps the bit inside the map. A 4-byte map allows bits 0 to 31.
      if (op == kOpIncludes) return number < 8u * static_cast<uint32_t>(size) && BitSet(map, number) ? 1 : 0;
      if (op == kOpIntersects) {
        const uint8_t* set = static_cast<const uint8_t*>(pattern);
        for (int i = 0; i < size; ++i) {
          if ((map[i] & set[i]) != 0) return 1;
        }
        return 0;
      }
      return 0;  // order and equality compare nothing meaningful on a map
    }
    case DBFLD_U8:
    case DBFLD_U16:
    case DBFLD_U32: {
      int64_t raw = NumberAt(kind, field_bytes);
      if (op == kOpIn) {
        int64_t d = raw - static_cast<int64_t>(number);
        // Only differences 0 to 255 fit the 256-bit set; values below the offset or 256 or more
        // above it fail.
        return d >= 0 && d <= 255 && BitSet(static_cast<const uint8_t*>(pattern), static_cast<uint32_t>(d)) ? 1 : 0;
      }
      return Compare(op, static_cast<int32_t>(static_cast<uint32_t>(raw)), static_cast<int32_t>(number));
    }
    case DBFLD_TEXT: {
      const char* text = static_cast<const char*>(field_bytes);
      const char* value = static_cast<const char*>(pattern);
      switch (op) {
        case kOpEqual:
          return TextEquals(text, size, value) ? 1 : 0;
        case kOpNotEqual:
          return TextEquals(text, size, value) ? 0 : 1;
        case kOpContains:
          return TextContains(text, size, value) ? 1 : 0;
        case kOpDialedBy: {
          // Copied so the name handed to dial_match_imprecise is NUL-terminated; names of 1024
          // characters or more are cut to 1023.
          char name[1024];
          size_t n = strnlen(text, static_cast<size_t>(size));
          if (n >= sizeof name) n = sizeof name - 1;
          memcpy(name, text, n);
          name[n] = '\0';
          return dial_match_imprecise(nullptr, value, name);
        }
        default:
          return 0;
      }
    }
    default:
      return 0;
  }
}

int TestSelector(const DBSelector* s, const void* record) {
  const DBField* f = s->field;
  if (f == nullptr) return 0;
  uint16_t kind = f->type;
  int size = f->size;
  // Defined types are tested as their base type. A struct base takes its size from the struct
  // definition, not from the field.
  if (kind == DBFLD_DEFTYPE) {
    if (f->deftype == nullptr) return 0;
    kind = static_cast<uint16_t>(f->deftype->base);
    if (kind == DBFLD_STRUCT && f->deftype->struct_def != nullptr) {
      size = static_cast<int>(f->deftype->struct_def->size);
    }
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(record) + f->offset;
  return TestField(kind, size, s->op, s->value, s->number, bytes);
}

int TestRecord(const DBSelector* selectors, const void* record) {
  // With an empty list every record passes; this is how a statement with no selectors sees all
  // records.
  if (selectors[0].field == nullptr) return 1;  // no selector: every record
  for (int i = 0; i < kMaxSelectors; ++i) {
    const DBSelector& s = selectors[i];
    if (s.field == nullptr) return 0;  // a relation with nothing after it
    bool pass = TestSelector(&s, record) != 0;
    // Evaluated left to right with no precedence. Each relation joins a selector to the next one,
    // and kRelNone marks the last. For "a and b", a carries kRelAnd and b carries kRelNone: a
    // failing a returns 0 at once, otherwise b decides.
    switch (s.relation) {
      case kRelNone:
        return pass ? 1 : 0;
      case kRelOr:
        if (pass) return 1;
        break;
      case kRelAnd:
        if (!pass) return 0;
        break;
      default:  // xor: the next selector decides
        break;
    }
  }
  return 0;
}

namespace {

// The selectors of one walk, resolved once: every record of a table is
// tested against them, so the per-record work is a few loads and compares.
struct CompiledSelector {
  int32_t offset;
  uint16_t kind;  // field type or defined-type base
  int op;
  int size;
  uint32_t number;
  const void* pattern;
  int relation;
};

struct CompiledSelectors {
  int count = 0;
  CompiledSelector s[kMaxSelectors];
};

void Compile(const DBSelector* selectors, CompiledSelectors* c) {
  for (int i = 0; i < kMaxSelectors && selectors[i].field != nullptr; ++i) {
    const DBSelector& sel = selectors[i];
    const DBField* f = sel.field;
    // count grows with each selector up to the first one with no field, matching where TestRecord
    // stops.
    CompiledSelector& cs = c->s[c->count++];
    cs.offset = f->offset;
    cs.kind = f->type;
    cs.size = f->size;
    if (f->type == DBFLD_DEFTYPE) {
      cs.kind = f->deftype != nullptr ? static_cast<uint16_t>(f->deftype->base) : 0;
      // Same type resolution as TestSelector, done once per walk instead of once per record.
      if (cs.kind == DBFLD_STRUCT && f->deftype->struct_def != nullptr) {
        cs.size = static_cast<int>(f->deftype->struct_def->size);
      }
    }
    cs.op = sel.op;
    cs.number = sel.number;
    cs.pattern = sel.value;
    cs.relation = sel.relation;
  }
}

inline int Eval(const CompiledSelector& s, const uint8_t* rec) {
  const uint8_t* p = rec + s.offset;
  // Plain integer compares are inlined here; "in" and the text and bitmap operators still go
  // through TestField.
  if (s.op != kOpIn) {
    switch (s.kind) {
      case DBFLD_U8:
        return Compare(s.op, p[0], static_cast<int32_t>(s.number));
      case DBFLD_U16: {
        uint16_t v;
        memcpy(&v, p, 2);
        return Compare(s.op, v, static_cast<int32_t>(s.number));
      }
      case DBFLD_U32: {
        uint32_t v;
        memcpy(&v, p, 4);
        return Compare(s.op, static_cast<int32_t>(v), static_cast<int32_t>(s.number));
      }
      default:
        break;
    }
  }
  return TestField(s.kind, s.size, s.op, s.pattern, s.number, p);
}

// The record test of TestRecord on compiled selectors.
inline int EvalRecord(const CompiledSelectors& c, const uint8_t* rec) {
  for (int i = 0; i < c.count; ++i) {
    const CompiledSelector& s = c.s[i];
    bool pass = Eval(s, rec) != 0;
    switch (s.relation) {
      case kRelNone:
        return pass ? 1 : 0;
      case kRelOr:
        if (pass) return 1;
        break;
      case kRelAnd:
        if (!pass) return 0;
        break;
      default:
        break;
    }
  }
  return 0;  // only reached after a dangling relation
}

// Records of a table are usually allocated one after another: fetch the
// memory a few records ahead so that a walk does not wait on every link.
// A prefetch of an address that is not a record is harmless.
inline void PrefetchAhead(const Thing* t) {
  if (t->next != nullptr) {
    // The distance between two neighbours is taken as the usual spacing, and the record eight
    // spacings ahead is fetched.
    intptr_t stride = reinterpret_cast<intptr_t>(t->next) - reinterpret_cast<intptr_t>(t);
    __builtin_prefetch(reinterpret_cast<const char*>(t) + 8 * stride);
  }
}

template <typename T>
Thing* FindEqual(Thing* t, int32_t offset, uint32_t number) {
  // The compare is done in the field's own width, so the selector number is narrowed the same way
  // PrepareSelectors stored it.
  const T want = static_cast<T>(number);
  for (; t != nullptr; t = t->next) {
    PrefetchAhead(t);
    T v;
    memcpy(&v, static_cast<const uint8_t*>(ThingRecord(t)) + offset, sizeof v);
    if (v == want) return t;
  }
  return nullptr;
}

// When every record that passes the selectors must hold one key value (a
// key "=" selector that is reached only through "and" and decides alone or
// with "and"), writes that key in the key field's binary form to *key (u8,
// u16 and u32 keys into *number, text keys as the selector's text) and
// returns true.
bool PinnedKey(const DBTable* table, const DBSelector* selectors, const CompiledSelectors& c, uint8_t* number_bytes,
               const void** key) {
  const DBField* kf = table->key_field;
  if (kf == nullptr) return false;
  // Example: "a=1 and key=5" passes a (relation and) and pins 5 at the key. "a=1 or key=5" stops
  // at a, because an "or" lets records without the key pass.
  for (int i = 0; i < c.count; ++i) {
    const CompiledSelector& s = c.s[i];
    if (selectors[i].field == kf && s.op == kOpEqual && (s.relation == kRelNone || s.relation == kRelAnd)) {
      switch (s.kind) {
        case DBFLD_U8: {
          uint8_t v = static_cast<uint8_t>(s.number);
          memcpy(number_bytes, &v, 1);
          *key = number_bytes;
          return true;
        }
        case DBFLD_U16: {
          uint16_t v = static_cast<uint16_t>(s.number);
          memcpy(number_bytes, &v, 2);
          *key = number_bytes;
          return true;
        }
        case DBFLD_U32:
          // Copies all 4 bytes into the caller's buffer, which must stay alive while *key is used.
          memcpy(number_bytes, &s.number, 4);
          *key = number_bytes;
          return true;
        case DBFLD_TEXT:
          *key = selectors[i].value;
          return true;
        default:
          return false;
      }
    }
    if (s.relation != kRelAnd) return false;  // a later selector no longer decides alone
  }
  return false;
}

// FindNextRecord through the key index: the holders of the pinned key are
// visited in list order and each is tested against every selector. False
// when the index cannot answer from *position (the caller walks instead).
bool FindThroughKey(const DBTable* table, const CompiledSelectors& c, const void* key, Thing* position, Thing** found) {
  DBContext& db = CurrentDB();
  Thing* pos = position;
  while (pos != nullptr) {
    Thing* holder = nullptr;
    // A nonzero return means the index gave no holder from pos; holder is used only on zero.
    if (db.FindKeyedRecord(table, key, pos, &holder) != 0) {
      // On the first lookup the caller's own scan gives the answer, so nothing is done here.
      if (pos == position) return false;
      // Walk on from here: same answer, found the slow way.
      for (Thing* t = pos; t != nullptr; t = t->next) {
        if (EvalRecord(c, static_cast<const uint8_t*>(ThingRecord(t)))) {
          *found = t;
          return true;
        }
      }
      *found = nullptr;
      return true;
    }
    // A null holder means no further record holds the key, which is an answer, not a failure.
    if (holder == nullptr || EvalRecord(c, static_cast<const uint8_t*>(ThingRecord(holder)))) {
      *found = holder;
      return true;
    }
    // The holder failed another selector, so the search goes on after it for the next holder.
    pos = holder->next;
  }
  *found = nullptr;
  return true;
}

}  // namespace

void* FindNextRecord(const DBTable* table, const DBSelector* selectors, Thing** position) {
  if (table == nullptr) {
    DebugOut("FindNextRecord(): table was NULL\n");
    return nullptr;
  }
  // An empty position means the walk is at its end.
  if (position == nullptr || *position == nullptr) return nullptr;
  // With no selectors the position is not moved, so the caller must step past the record itself.
  if (selectors == nullptr || selectors[0].field == nullptr) return ThingRecord(*position);
  CompiledSelectors c;
  Compile(selectors, &c);
  Thing* found = nullptr;
  const CompiledSelector& first = c.s[0];
  uint8_t number_bytes[4] = {};
  const void* key = nullptr;
  // The key index comes first. When FindThroughKey cannot answer, the chain falls through to the
  // scans below.
  if (PinnedKey(table, selectors, c, number_bytes, &key) && FindThroughKey(table, c, key, *position, &found)) {
    // answered by the key index
  } else if (c.count == 1 && first.relation == kRelNone && first.op == kOpEqual && first.kind == DBFLD_U8) {
    found = FindEqual<uint8_t>(*position, first.offset, first.number);
  } else if (c.count == 1 && first.relation == kRelNone && first.op == kOpEqual && first.kind == DBFLD_U16) {
    found = FindEqual<uint16_t>(*position, first.offset, first.number);
  } else if (c.count == 1 && first.relation == kRelNone && first.op == kOpEqual && first.kind == DBFLD_U32) {
    found = FindEqual<uint32_t>(*position, first.offset, first.number);
  } else {
    for (Thing* t = *position; t != nullptr; t = t->next) {
      PrefetchAhead(t);
      if (EvalRecord(c, static_cast<const uint8_t*>(ThingRecord(t)))) {
        found = t;
        break;
      }
    }
  }
  *position = found;
  return found != nullptr ? ThingRecord(found) : nullptr;
}

// --- Cursor slots ------------------------------------------------------------------

const SubDevEntry SubDevMap[kSubDevMapSize] = {
#define E(k) \
  { 18, 0, (k), (k) + 2 }
    {6, 2, 0, 0}, {6, 3, 0, 1}, E(0),   E(1),   E(2),   E(3),   E(4),   E(5),   E(6),  E(7),  E(8),  E(9),   E(10),
    E(11),        E(12),        E(13),  E(14),  E(15),  E(16),  E(17),  E(18),  E(19), E(20), E(21), E(22),  E(23),
    E(24),        E(25),        E(26),  E(27),  E(28),  E(29),  E(30),  E(31),  E(32), E(33), E(34), E(35),  E(36),
    E(37),        E(38),        E(39),  E(40),  E(41),  E(42),  E(43),  E(44),  E(45), E(46), E(47), E(48),  E(49),
    E(50),        E(51),        E(52),  E(53),  E(54),  E(55),  E(56),  E(57),  E(58), E(59), E(60), E(61),  E(62),
    E(63),        E(64),        E(65),  E(66),  E(67),  E(68),  E(69),  E(70),  E(71), E(72), E(73), E(74),  E(75),
    E(76),        E(77),        E(78),  E(79),  E(80),  E(81),  E(82),  E(83),  E(84), E(85), E(86), E(87),  E(88),
    E(89),        E(90),        E(91),  E(92),  E(93),  E(94),  E(95),  E(96),  E(97), E(98), E(99), E(100), E(101),
    E(102),       E(103),       E(104), E(105), E(106), E(107), E(108), E(109),
#undef E
};

// Per module, a calloc'd array of cursor pointers: 21 queue slots first, then one for each
// sub-requester.
DBCursor** ImplicitHandles[kModuleCount] = {};
// Defined after the registry mutex and head in this file, so those are already set up when these
// constructors link the cursors in.
DBCursor QuickCursor;
DBCursor SMDBCursor;

int NumSubDevs(int module) {
  // 22 covers the first 22 SubDevMap entries: the two queue-6 requesters and queue 18 with tag6 0
  // to 19.
  if (module >= 1 && module <= 75) return 22;
  if (module == 79) return 112;
  return 0;
}

int InitImplicitHandles() {
  // Freeing first lets a second call start from an empty table instead of leaking the old one.
  FreeImplicitHandles();
  for (int m = 0; m < kModuleCount; ++m) {
    size_t n = static_cast<size_t>(kQueueSlots + NumSubDevs(m));
    ImplicitHandles[m] = static_cast<DBCursor**>(calloc(n, sizeof(DBCursor*)));
    if (ImplicitHandles[m] == nullptr) {
      // Partial arrays are freed on failure, so the table is either complete or empty.
      FreeImplicitHandles();
      return -1;
    }
  }
  return 0;
}

void FreeImplicitHandles() {
  for (int m = 0; m < kModuleCount; ++m) {
    if (ImplicitHandles[m] == nullptr) continue;
    int n = kQueueSlots + NumSubDevs(m);
    // Empty slots are null, and deleting null does nothing. Each destructor also unlinks its
    // cursor from the registry.
    for (int i = 0; i < n; ++i) delete ImplicitHandles[m][i];
    free(ImplicitHandles[m]);
    ImplicitHandles[m] = nullptr;
  }
}

namespace {

bool StartsWithNoCase(const char* text, const char* word) { return strncasecmp(text, word, strlen(word)) == 0; }

}  // namespace

DBCursor** LocateCursorSlot(char** statement, int queue, int module, int tag5, int tag6) {
  if (queue < 0 || queue > 20) {
    DebugOut("LocateCursorSlot: device %d out of range", queue);
    return nullptr;
  }
  if (module < 0 || module >= kModuleCount) {
    DebugOut("LocateCursorSlot: module %d out of range", module);
    return nullptr;
  }
  // Connect and disconnect statements on queue 10 carry no forwarded requester, so they stay on
  // queue 10's own slot.
  if (queue == 10 && statement != nullptr && *statement != nullptr && !StartsWithNoCase(*statement, "connect") &&
      !StartsWithNoCase(*statement, "disc")) {
    // Secret-bearing statements are masked before logging.
    DebugOut("MQ_DEV_DATCLI: \"%s\"\n", EscapeForLog(LogText(*statement, StatementShowsSecret(*statement))).c_str());
    int32_t q = 0, m = 0, t5 = 0, t6 = 0;
    char* rest = nullptr;
    // A statement whose requester fields cannot be read, or with no text after them, has no slot.
    if (DBScanResult(*statement, "NNNNR", &q, &m, &t5, &t6, &rest) != 0 || rest == nullptr) return nullptr;
    DebugOut("MQ_DEV_DATCLI: %d %d %d %d \"%s\"\n", q, m, t5, t6,
             EscapeForLog(LogText(rest, StatementShowsSecret(rest))).c_str());
    queue = q;
    module = m;
    tag5 = t5;
    tag6 = t6;
    *statement = rest;
    // The forwarded requester indexes the table like any other.
    if (queue < 0 || queue > 20) {
      DebugOut("LocateCursorSlot: device %d out of range", queue);
      return nullptr;
    }
    if (module < 0 || module >= kModuleCount) {
      DebugOut("LocateCursorSlot: module %d out of range", module);
      return nullptr;
    }
  }
  if (ImplicitHandles[module] == nullptr) return nullptr;
  // Every queue other than 6 and 18 has one slot per module, indexed by queue.
  if (queue != 6 && queue != 18) return &ImplicitHandles[module][queue];
  // Each requester has one entry: the first match is the one.
  const int count = NumSubDevs(module);
  for (int i = 0; i < count; ++i) {
    const SubDevEntry& e = SubDevMap[i];
    // Example: queue 18, tag5 0, tag6 3 matches E(3), whose sub_slot is 5, so the slot is index 21
    // + 5 = 26.
    if (e.queue == queue && e.tag5 == tag5 && e.tag6 == tag6) return &ImplicitHandles[module][kQueueSlots + e.sub_slot];
  }
  return nullptr;
}

int LocateCursorInfo(const DBCursor* cursor, int* queue, int* module, int* tag5, int* tag6) {
  if (cursor == nullptr) return -1;
  // A linear search over every slot; the slot table itself has no back-pointers.
  for (int m = 0; m < kModuleCount; ++m) {
    if (ImplicitHandles[m] == nullptr) continue;
    int n = kQueueSlots + NumSubDevs(m);
    for (int i = 0; i < n; ++i) {
      if (ImplicitHandles[m][i] != cursor) continue;
      *module = m;
      if (i < kQueueSlots) {
        *queue = i;
        *tag5 = 0;
        *tag6 = 0;
      } else {
        int sub = i - kQueueSlots;
        for (int k = 0; k < NumSubDevs(m); ++k) {
          // Maps the sub-slot back to the requester that LocateCursorSlot would send to it, the
          // reverse of the lookup by tags.
          if (SubDevMap[k].sub_slot != sub) continue;
          *queue = SubDevMap[k].queue;
          *tag5 = SubDevMap[k].tag5;
          *tag6 = SubDevMap[k].tag6;
          break;
        }
      }
      return 0;
    }
  }
  return -1;
}
