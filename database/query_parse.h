// Reading one statement of the database's text language: the tokenizer and
// the thirteen-state grammar. Parsing only collects names and value texts;
// nothing here touches a record (see query.h for running statements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Statement kinds; the cursor records the kind of its last statement.
enum QueryKind : int {
  kQueryNone = 0,
  kQuerySelect = 1,
  kQueryUpdate = 2,
  kQueryInsert = 3,
  kQueryCount = 4,
  kQueryDelete = 5,
  kQueryNext = 6,
  kQueryConnect = 7,
  kQueryDisc = 8,
  kQueryReset = 9,
  kQuerySave = 10,
  kQueryAutosaveOff = 11,
  kQueryQuickInsert = 12,
};

// Keywords that are carried out at once on the rest of the statement.
enum QueryKeyword : int {
  kKeywordNone = 0,
  kKeywordCall,
  kKeywordLock,
  kKeywordUnlock,
  kKeywordUnlockAll,
  kKeywordLogCommit,
};

// Comparison operators of a selector, numbered as the cursor stores them.
enum SelectorOp : int {
  kOpNone = 0,
  kOpEqual = 1,
  kOpLess = 2,
  kOpLessEqual = 3,
  kOpGreater = 4,
  kOpGreaterEqual = 5,
  kOpContains = 6,
  kOpIn = 7,
  kOpIncludes = 8,
  kOpDialedBy = 9,
  kOpIntersects = 10,
  kOpNotEqual = 11,
};

// Relation of a selector to the next one.
enum SelectorRelation : int {
  kRelNone = 0,
  kRelAnd = 1,
  kRelOr = 2,
  kRelXor = 3,
};

constexpr int kMaxQueryLength = 512;
constexpr int kMaxResultLength = 491;
constexpr int kResultBufferSize = 1024;
constexpr int kMaxQueryTables = 1;
constexpr int kMaxQueryFields = 30;
constexpr int kMaxQueryValues = 30;
constexpr int kMaxQueryFunctions = 4;
constexpr int kMaxSelectors = 4;
constexpr int kMaxSelectorText = 130;
constexpr int kMaxInsertStarFields = 29;

// Operator number of a comparison token, or kOpNone. Symbols compare
// exactly, the word operators case-insensitively.
int SelectorOpFromToken(const char* token);

// Splits a statement into tokens in place. Separators are tab, line feed,
// blank and comma; "[...]", "{...}" and "\"...\"" are single tokens whose
// closing character must be followed by a separator or the end.
class QueryTokenizer {
 public:
  explicit QueryTokenizer(char* text) : pos_(text) {}
  // Next token, or nullptr at the end. A quoted or bracketed token that is
  // not closed properly also gives nullptr and sets broken().
  char* Next();
  // The text after the current token (never nullptr).
  char* Rest() const { return pos_; }
  bool broken() const { return broken_; }

 private:
  char* pos_;
  bool broken_ = false;
};

// The shared tokenizer: with a text it starts on that text, with nullptr it
// continues after the previous token. Not reentrant, as every caller runs
// under the database lock.
char* querytok(char* text);
// What remains after the token querytok last returned.
char* querytok_rest();

struct ParsedSelector {
  char field[kMaxSelectorText + 1];
  int op;
  char value[kMaxSelectorText + 1];
  uint8_t set[32];  // "in" and "intersects": the 256-bit set
  int32_t offset;   // "in": the offset of the set
  int relation;
  bool has_value;
};

struct ParsedFunction {
  const char* name;   // "bitstate", "setbit", "clrbit", "flipbit"
  int field_index;    // into ParsedQuery::fields
  const char* value;  // taken as written
};

struct ParsedQuery {
  int kind = kQueryNone;
  bool quick = false;
  bool hooks = true;
  int keyword = kKeywordNone;
  char* keyword_rest = nullptr;  // text after call/lock/unlock
  const char* keyword_token = nullptr;

  const char* table = nullptr;
  int ntables = 0;
  // "insert ... *" resolved to this many fields at "values" (-1: not star).
  int star_field_count = -1;

  const char* fields[kMaxQueryFields] = {};
  bool field_is_function[kMaxQueryFields] = {};
  int nfields = 0;
  const char* values[kMaxQueryValues] = {};
  int nvalues = 0;
  ParsedFunction functions[kMaxQueryFunctions] = {};
  int nfunctions = 0;
  ParsedSelector selectors[kMaxSelectors] = {};
  int nselectors = 0;

  bool has_selectnext = false;
  int selectnext_count = 0;
  int selectnext_start = 0;

  // quickinsert: complete rows of nfields values each, in order.
  std::vector<const char*> rows;
  int row_width = 0;
  int nrows = 0;
  int leftover_values = 0;
};

// Field count of a named table, or -1 when the table is unknown.
using TableFieldCountFn = std::function<int(const char* table)>;

// Parses the statement in place. Returns 0 with *out filled, or -1 with the
// "ERROR: ..." text in err (at most err_size - 1 characters). The end-of-
// statement checks are done here; running the statement is the caller's.
int ParseQuery(char* text, ParsedQuery* out, const TableFieldCountFn& table_fields, char* err, size_t err_size);

// The texts of the refusals this system adds for statements that end
// before they are complete.
extern const char kErrUnterminatedToken[];
extern const char kErrIncompleteWhere[];
