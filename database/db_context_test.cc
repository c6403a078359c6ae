// The key index of the record store: every lookup through it gives the record
// a plain walk of the list gives, whatever happened to the keys before.
#include "database/db_context.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "database/cursor.h"
#include "database/query.h"
#include "database/schema.h"
#include "platform/debug_out.h"

namespace {

// Tables of the tests' own, beside the catalogue's: no catalogue table has a
// u32 key, a u8 key without a record limit, or a short text key without one.
const DBField kSerialFields[] = {{"Serial", DBFLD_U32, 4, 0, nullptr, nullptr, 0},
                                 {"Value", DBFLD_U8, 1, 4, nullptr, nullptr, 0},
                                 {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
const DBTable kSerials = {
    "Serials",    900,          -1,           0, 0, 0, 0, 0, 8, 2, kSerialFields, &kSerialFields[0],
    DBHook::None, DBHook::None, DBHook::None, {}};
const DBField kByteFields[] = {{"Slot", DBFLD_U8, 1, 2, nullptr, nullptr, 0},
                               {"Value", DBFLD_U16, 2, 0, nullptr, nullptr, 0},
                               {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
const DBTable kBytes = {"Bytes",      901,          -1,           0, 0, 0, 1, 255, 4, 2, kByteFields, &kByteFields[0],
                        DBHook::None, DBHook::None, DBHook::None, {}};
const DBField kTagFields[] = {{"Tag", DBFLD_TEXT, 8, 4, nullptr, nullptr, 0},
                              {"Value", DBFLD_U32, 4, 0, nullptr, nullptr, 0},
                              {nullptr, 0, 0, -1, nullptr, nullptr, 0}};
const DBTable kTags = {"Tags",       902,          -1,           0, 0, 0, 0, 0, 12, 2, kTagFields, &kTagFields[0],
                       DBHook::None, DBHook::None, DBHook::None, {}};

bool IsText(const DBTable* t) { return FieldBaseType(t->key_field) == DBFLD_TEXT; }
int Width(const DBTable* t) { return ItemSize(t->key_field); }

// A key value in the form lookups take it: the number in the key's width, or
// text.
struct Key {
  uint32_t number = 0;
  std::string text;
  uint8_t bytes[4] = {};
  const void* Binary(const DBTable* t) {
    if (IsText(t)) return text.c_str();
    uint8_t u8 = static_cast<uint8_t>(number);
    uint16_t u16 = static_cast<uint16_t>(number);
    if (Width(t) == 1) memcpy(bytes, &u8, 1);
    else if (Width(t) == 2) memcpy(bytes, &u16, 2);
    else memcpy(bytes, &number, 4);
    return bytes;
  }
};

// Key number i of a table's key range. Text keys come in mixed case, some of
// them filling the whole field (no NUL); u32 keys spread over the whole
// range, half of them 2^31 or more.
Key KeyOf(const DBTable* t, uint32_t i, std::mt19937* rng) {
  Key k;
  if (IsText(t)) {
    char buf[32];
    snprintf(buf, sizeof buf, i % 3 == 0 ? "key%05u" : "k%u", i);  // "key00003" is 8 characters
    k.text = buf;
    if (rng != nullptr) {
      for (char& c : k.text) {
        if ((*rng)() % 2 != 0) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
    }
  } else if (Width(t) == 4) {
    k.number = i * 2654435761u;
  } else {
    k.number = i;
  }
  return k;
}

void WriteKey(const DBTable* t, void* record, const Key& k) {
  uint8_t* p = static_cast<uint8_t*>(record) + t->key_field->offset;
  if (IsText(t)) {
    memset(p, 0, t->key_field->size);
    memcpy(p, k.text.data(), strnlen(k.text.c_str(), t->key_field->size));
    return;
  }
  Key copy = k;
  memcpy(p, copy.Binary(t), static_cast<size_t>(Width(t)));
}

// The reference: the key comparison of a lookup, record by record.
bool HoldsKey(const DBTable* t, Thing* thing, Key& k) {
  const uint8_t* p = static_cast<const uint8_t*>(ThingRecord(thing)) + t->key_field->offset;
  if (IsText(t)) {
    const char* want = k.text.c_str();
    for (size_t i = 0; i < t->key_field->size; ++i) {
      int a = tolower(static_cast<unsigned char>(p[i]));
      int b = tolower(static_cast<unsigned char>(want[i]));
      if (a != b) return false;
      if (a == 0) return true;
    }
    return true;
  }
  return memcmp(p, k.Binary(t), static_cast<size_t>(Width(t))) == 0;
}

// From `from` on (nullptr: nothing left to walk).
Thing* WalkFrom(const DBTable* t, Key& k, Thing* from) {
  for (Thing* th = from; th != nullptr; th = th->next) {
    if (HoldsKey(t, th, k)) return th;
  }
  return nullptr;
}

Thing* WalkFind(DBContext& db, const DBTable* t, Key& k) { return WalkFrom(t, k, db.Anchor(t)->next); }

std::vector<Thing*> Things(DBContext& db, const DBTable* t) {
  std::vector<Thing*> out;
  for (Thing* th = db.Anchor(t)->next; th != nullptr; th = th->next) out.push_back(th);
  return out;
}

std::string Q(DBCursor* c, const std::string& statement) {
  std::vector<char> buf(statement.begin(), statement.end());
  buf.push_back('\0');
  return DoQuery(c, buf.data(), 1);
}

// --- random changes, then every key through the index and through a walk ---

enum Op {
  kCreate,           // CreateThing, the key written right after (duplicates allowed, as an image holds them)
  kDestroy,          // DestroyThing of any record
  kInsertStatement,  // "insert": refused when the key exists
  kDeleteStatement,  // "delete ... where index = K"
  kUpdateStatement,  // "update" of the key (refused) and of another field by key
  kRewriteNoted,     // a key rewritten in place, NoteRecordChanged afterwards
  kRewriteLookedUp,  // a key rewritten through the pointer a lookup gave, unannounced
  kOpCount
};

struct EquivalenceCase {
  const char* name;
  const char* table_name;  // a catalogue table, or nullptr for `table`
  const DBTable* table;
  int start_records;
  uint32_t key_range;
  bool statements;
  uint32_t seed;
};

void PrintTo(const EquivalenceCase& c, std::ostream* os) { *os << c.name; }

class KeyIndexEquivalence : public ::testing::TestWithParam<EquivalenceCase> {
 protected:
  KeyIndexEquivalence() : scope_(&db_) {}

  const DBTable* Table() const {
    const EquivalenceCase& p = GetParam();
    return p.table_name != nullptr ? GetTableByName(p.table_name) : p.table;
  }
  Key RandomKey() { return KeyOf(Table(), rng_() % GetParam().key_range, &rng_); }
  Thing* RandomThing() {
    std::vector<Thing*> all = Things(db_, Table());
    return all.empty() ? nullptr : all[rng_() % all.size()];
  }
  int WalkCount(Key& k) {
    int n = 0;
    for (Thing* th = WalkFind(db_, Table(), k); th != nullptr; th = WalkFrom(Table(), k, th->next)) ++n;
    return n;
  }

  void Apply(Op op) {
    const DBTable* t = Table();
    Key k = RandomKey();
    switch (op) {
      case kCreate: {
        void* r = db_.CreateThing(t);
        ASSERT_NE(r, nullptr);
        WriteKey(t, r, k);
        break;
      }
      case kDestroy: {
        Thing* th = RandomThing();
        if (th != nullptr) db_.DestroyThing(t, th);
        break;
      }
      case kInsertStatement: {
        bool exists = WalkFind(db_, t, k) != nullptr;
        std::string s = "insert into patient index name image defaultlocation defaultside values " +
                        std::to_string(k.number) + " \"P\" 0 " + std::to_string(rng_() % 20) + " " +
                        std::to_string(rng_() % 3);
        EXPECT_EQ(Q(&cursor_, s), exists ? "ERROR: insert failed key already exists in table" : "OK: 1 row inserted");
        break;
      }
      case kDeleteStatement: {
        int n = WalkCount(k);
        EXPECT_EQ(Q(&cursor_, "delete from patient where index = " + std::to_string(k.number)),
                  "OK: " + std::to_string(n) + " row(s) deleted");
        break;
      }
      case kUpdateStatement: {
        int n = WalkCount(k);
        Key to = RandomKey();
        std::string where = " where index = " + std::to_string(k.number);
        EXPECT_EQ(Q(&cursor_, "update patient set index = " + std::to_string(to.number) + where),
                  n > 0 ? "ERROR: attempt to update keyfield" : "OK: 0 row(s) updated");
        EXPECT_EQ(Q(&cursor_, "update patient set image = 7" + where), "OK: " + std::to_string(n) + " row(s) updated");
        break;
      }
      case kRewriteNoted:
        if (Thing* th = RandomThing()) {
          WriteKey(t, ThingRecord(th), k);
          db_.NoteRecordChanged(t, ThingRecord(th));
        }
        break;
      case kRewriteLookedUp: {
        Key from = RandomKey();
        if (void* r = db_.GetDBRecordWithStruct(t, from.Binary(t))) WriteKey(t, r, k);
        break;
      }
      default:
        break;
    }
  }

  // Every key of the range (and a few beyond it) through each lookup path.
  void CheckEveryKey(int round) {
    const DBTable* t = Table();
    const bool indexed = db_.RecordCount(t) > 64;
    for (uint32_t i = 0; i < GetParam().key_range + 5; ++i) {
      Key k = KeyOf(t, i, &rng_);
      SCOPED_TRACE("round " + std::to_string(round) + " key " + std::to_string(i) + " " + k.text);
      Thing* want = WalkFind(db_, t, k);
      ASSERT_EQ(db_.GetDBRecordWithStruct(t, k.Binary(t)), ThingRecord(want));
      if (IsText(t)) {
        ASSERT_EQ(db_.GetDBRecordWithStructStrKey(t, k.text.c_str()), ThingRecord(want));
        // A longer text matches on the field's size.
        Key longer = k;
        longer.text += "Zz";
        ASSERT_EQ(db_.GetDBRecordWithStruct(t, longer.Binary(t)), ThingRecord(WalkFind(db_, t, longer)));
      } else {
        ASSERT_EQ(db_.GetDBRecordWithStructStrKey(t, std::to_string(k.number).c_str()), ThingRecord(want));
      }
      // Every further holder, from the record after each one.
      for (Thing* h = want; h != nullptr; h = WalkFrom(t, k, h->next)) {
        if (h->next == nullptr) break;
        Thing* got = reinterpret_cast<Thing*>(1);
        ASSERT_EQ(db_.FindKeyedRecord(t, k.Binary(t), h->next, &got), indexed ? 0 : -1);
        if (indexed) {
          ASSERT_EQ(got, WalkFrom(t, k, h->next));
        }
      }
      if (GetParam().statements) {
        ASSERT_EQ(Q(&cursor_, "select count from patient where index = " + std::to_string(k.number)),
                  std::to_string(WalkCount(k)));
      }
    }
    if (!IsText(t)) {
      // "nextkey" counts keys with the same index.
      std::set<uint32_t> held;
      for (Thing* th : Things(db_, t)) {
        uint32_t v = 0;
        memcpy(&v, static_cast<uint8_t*>(ThingRecord(th)) + t->key_field->offset, static_cast<size_t>(Width(t)));
        held.insert(v);
      }
      uint64_t lowest = 0;
      while (held.count(static_cast<uint32_t>(lowest)) != 0 || (t->has_reserved_key && t->reserved_key == lowest)) {
        ++lowest;
      }
      char out[16] = "";
      if (lowest > (Width(t) == 1 ? 0xffu : Width(t) == 2 ? 0xffffu : 0xffffffffu)) {
        ASSERT_EQ(db_.FindNextKey(t, out), -1);
      } else {
        ASSERT_EQ(db_.FindNextKey(t, out), 0);
        ASSERT_EQ(std::string(out), std::to_string(lowest));
      }
    }
  }

  DBContext db_;
  ScopedCurrentDB scope_;
  DBCursor cursor_;
  std::mt19937 rng_{GetParam().seed};
};

TEST_P(KeyIndexEquivalence, IndexAndWalkGiveTheSameRecord) {
  DebugCapture log;  // the statements log nothing that matters here
  const EquivalenceCase& p = GetParam();
  for (int i = 0; i < p.start_records; ++i) Apply(kCreate);
  CheckEveryKey(0);
  for (int round = 1; round <= 8; ++round) {
    for (int step = 0; step < 60; ++step) {
      Op op = static_cast<Op>(rng_() % kOpCount);
      if (!p.statements && (op == kInsertStatement || op == kDeleteStatement || op == kUpdateStatement)) {
        op = rng_() % 2 != 0 ? kCreate : kDestroy;
      }
      Apply(op);
      if (HasFatalFailure()) return;
    }
    CheckEveryKey(round);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, KeyIndexEquivalence,
    ::testing::Values(EquivalenceCase{"U16KeysAndStatements", "Patient", nullptr, 300, 400, true, 11},
                      EquivalenceCase{"U16KeysAroundTheWalkLimit", "Patient", nullptr, 60, 90, true, 12},
                      EquivalenceCase{"U8KeysWithManyDuplicates", nullptr, &kBytes, 400, 256, false, 13},
                      EquivalenceCase{"U32KeysOverTheWholeRange", nullptr, &kSerials, 300, 350, false, 14},
                      EquivalenceCase{"TextKeysInMixedCase", nullptr, &kTags, 300, 350, false, 15}),
    [](const ::testing::TestParamInfo<EquivalenceCase>& info) { return std::string(info.param.name); });

// --- the checks that keep a stale index from answering ----------------------

class KeyIndex : public ::testing::Test {
 protected:
  KeyIndex() : scope_(&db_) {}
  // n records with keys 0 .. n-1 (u16 keys of Patient), in that order.
  std::vector<void*> Fill(int n) {
    const DBTable* t = GetTableByName("Patient");
    std::vector<void*> out;
    for (int i = 0; i < n; ++i) {
      void* r = db_.CreateThing(t);
      uint16_t k = static_cast<uint16_t>(i);
      memcpy(r, &k, 2);
      out.push_back(r);
    }
    return out;
  }
  void* Find(uint16_t k) { return db_.GetDBRecordWithStruct(GetTableByName("Patient"), &k); }

  DBContext db_;
  ScopedCurrentDB scope_;
};

TEST_F(KeyIndex, ARecordFoundHoldingAnotherKeyMakesEveryKeyBeReadAgain) {
  std::vector<void*> r = Fill(200);
  EXPECT_EQ(Find(150), r[150]);
  EXPECT_EQ(Find(20), r[20]);  // r[150] is re-read here and no longer pending
  // Rewritten through a pointer kept from before, and nobody told.
  uint16_t k = 7;
  memcpy(r[150], &k, 2);
  DebugCapture log;
  EXPECT_EQ(Find(150), nullptr);  // the index still names r[150]: checked, found stale
  EXPECT_TRUE(log.Contains("FindKeyedRecord: Patient keys changed unannounced, re-reading them\n"));
  EXPECT_EQ(Find(7), r[7]);  // the first holder in list order
  memset(r[7], 0xff, 2);     // the pointer from that lookup: re-read at the next one
  EXPECT_EQ(Find(7), r[150]);
  EXPECT_EQ(Find(0xffff), r[7]);
}

TEST_F(KeyIndex, KeysWrittenRightAfterCreationAreFoundWithoutBeingAnnounced) {
  std::vector<void*> r = Fill(100);
  EXPECT_EQ(Find(99), r[99]);
  void* late = db_.CreateThing(GetTableByName("Patient"));
  uint16_t k = 500;
  memcpy(late, &k, 2);
  EXPECT_EQ(Find(500), late);
  db_.DestroyRecord(GetTableByName("Patient"), r[40]);
  EXPECT_EQ(Find(40), nullptr);
  db_.ClearTable(GetTableByName("Patient"));
  EXPECT_EQ(Find(500), nullptr);
  r = Fill(80);
  EXPECT_EQ(Find(79), r[79]);
}

// A cleared table keeps no count of the keys it held, duplicates included,
// however often it is cleared and filled again.
TEST_F(KeyIndex, AClearedTableFilledAgainCountsOnlyItsNewKeys) {
  const DBTable* t = GetTableByName("Patient");
  char out[12] = {};
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> r = Fill(600);  // over the resync limit: the index alone answers
    // Duplicates of the lowest keys.
    for (uint16_t k : {0, 0, 1, 2, 2}) memcpy(db_.CreateThing(t), &k, 2);
    ASSERT_EQ(db_.FindNextKey(t, out), 0);
    EXPECT_STREQ(out, "600") << round;
    db_.ClearTable(t);
    EXPECT_EQ(Find(0), nullptr);
    EXPECT_EQ(Find(599), nullptr);
    // Refilled with keys 3 .. 602: 0 to 2 are free again.
    for (int i = 0; i < 600; ++i) {
      uint16_t k = static_cast<uint16_t>(i + 3);
      memcpy(db_.CreateThing(t), &k, 2);
    }
    ASSERT_EQ(db_.FindNextKey(t, out), 0);
    EXPECT_STREQ(out, "0") << round;
    EXPECT_NE(Find(602), nullptr);
    db_.ClearTable(t);
  }
}

TEST_F(KeyIndex, RecordsOfAnotherContextAreNotAnsweredByThisOne) {
  std::vector<void*> here = Fill(100);
  DBContext other;
  const DBTable* t = GetTableByName("Patient");
  void* there = other.CreateThing(t);
  Thing* found = nullptr;
  uint16_t k = 5;
  EXPECT_EQ(db_.FindKeyedRecord(t, &k, RecordThing(there), &found), -1);
  EXPECT_EQ(db_.FindKeyedRecord(t, &k, RecordThing(here[3]), &found), 0);
  EXPECT_EQ(found, RecordThing(here[5]));
  EXPECT_EQ(db_.FindKeyedRecord(t, &k, RecordThing(here[6]), &found), 0);
  EXPECT_EQ(found, nullptr);
}

// --- key-pinned selectors: the index starts the walk, every selector decides ---

struct PinnedCase {
  const char* name;
  // Up to three selectors on Patient: field, operator, number, relation to the next.
  struct Sel {
    const char* field;
    int op;
    uint32_t number;
    int relation;
  } sel[3];
};

void PrintTo(const PinnedCase& c, std::ostream* os) { *os << c.name; }

class PinnedSelectors : public ::testing::TestWithParam<PinnedCase> {
 protected:
  PinnedSelectors() : scope_(&db_) {}
  DBContext db_;
  ScopedCurrentDB scope_;
};

TEST_P(PinnedSelectors, PassingRecordsAndTheirOrderMatchAWalk) {
  const DBTable* t = GetTableByName("Patient");
  std::mt19937 rng(21);
  // Keys 0-29 several times over, as an image may hold them.
  for (int i = 0; i < 400; ++i) {
    auto* r = static_cast<uint8_t*>(db_.CreateThing(t));
    uint16_t key = static_cast<uint16_t>(rng() % 30);
    uint16_t location = static_cast<uint16_t>(rng() % 4);
    memcpy(r, &key, 2);
    memcpy(r + 54, &location, 2);
    r[56] = static_cast<uint8_t>(rng() % 3);
  }
  for (uint32_t key = 0; key < 32; ++key) {
    DBSelector sel[kMaxSelectors] = {};
    for (int i = 0; i < 3 && GetParam().sel[i].field != nullptr; ++i) {
      const PinnedCase::Sel& s = GetParam().sel[i];
      sel[i].field = GetFieldByName(t, s.field);
      ASSERT_NE(sel[i].field, nullptr) << s.field;
      sel[i].op = s.op;
      sel[i].number = s.number == 0xffffffffu ? key : s.number;
      sel[i].relation = s.relation;
    }
    std::vector<Thing*> want;
    for (Thing* th = db_.Anchor(t)->next; th != nullptr; th = th->next) {
      if (TestRecord(sel, ThingRecord(th))) want.push_back(th);
    }
    std::vector<Thing*> got;
    Thing* pos = db_.Anchor(t)->next;
    while (pos != nullptr && FindNextRecord(t, sel, &pos) != nullptr) {
      got.push_back(pos);
      pos = pos->next;
    }
    EXPECT_EQ(got, want) << "key " << key;
  }
}

constexpr uint32_t K = 0xffffffffu;  // stands for the key under test

INSTANTIATE_TEST_SUITE_P(
    Selectors, PinnedSelectors,
    ::testing::Values(
        PinnedCase{"KeyAlone", {{"index", kOpEqual, K, kRelNone}, {}, {}}},
        PinnedCase{"KeyfieldWord", {{"keyfield", kOpEqual, K, kRelNone}, {}, {}}},
        PinnedCase{"KeyAndSide", {{"index", kOpEqual, K, kRelAnd}, {"defaultside", kOpEqual, 1, kRelNone}, {}}},
        PinnedCase{"SideAndKey", {{"defaultside", kOpNotEqual, 2, kRelAnd}, {"index", kOpEqual, K, kRelNone}, {}}},
        PinnedCase{"ThreeJoinedByAnd",
                   {{"defaultlocation", kOpLess, 3, kRelAnd},
                    {"index", kOpEqual, K, kRelAnd},
                    {"defaultside", kOpGreaterEqual, 1, kRelNone}}},
        PinnedCase{"KeyOrSide", {{"index", kOpEqual, K, kRelOr}, {"defaultside", kOpEqual, 1, kRelNone}, {}}},
        PinnedCase{"SideOrKey", {{"defaultside", kOpEqual, 1, kRelOr}, {"index", kOpEqual, K, kRelNone}, {}}},
        PinnedCase{"KeyXorSide", {{"index", kOpEqual, K, kRelXor}, {"defaultside", kOpEqual, 1, kRelNone}, {}}},
        PinnedCase{"SideXorKey", {{"defaultside", kOpEqual, 0, kRelXor}, {"index", kOpEqual, K, kRelNone}, {}}},
        PinnedCase{"KeyAndNothingAfter", {{"index", kOpEqual, K, kRelAnd}, {}, {}}},
        PinnedCase{"KeyNotEqual", {{"index", kOpNotEqual, K, kRelAnd}, {"defaultside", kOpEqual, 2, kRelNone}, {}}}),
    [](const ::testing::TestParamInfo<PinnedCase>& info) { return std::string(info.param.name); });

}  // namespace
