/*
 * Turns one statement line into a ParsedQuery by cutting the text into tokens in place and running
 * a state machine over them. QueryTokenizer splits at blanks, tabs, newlines and commas, keeps
 * quoted, bracketed and braced texts whole, and marks itself broken when one is left open.
 * querytok and querytok_rest offer the same over one shared tokenizer. ParseQuery moves from the
 * leading keyword through table, field list, set pairs, values, function calls and where
 * selectors, storing pointers into the text, then refuses statements that end early or whose field
 * and value counts disagree; errors go to the caller's buffer with -1.
 */
#include "database/query_parse.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire/db_scan.h"

// Texts for a broken tokenizer and for a where clause cut short, both reported by ParseQuery.
const char kErrUnterminatedToken[] = "ERROR: unterminated quoted or bracketed text";
const char kErrIncompleteWhere[] = "ERROR: where clause is incomplete";

namespace {

// Commas count as blanks, so "a,b" and "a b" give the same two tokens.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ','; }

// Keywords match in any case: "SELECT" and "select" are the same.
bool KeywordIs(const char* token, const char* word) { return strcasecmp(token, word) == 0; }

void SetError(char* err, size_t err_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void SetError(char* err, size_t err_size, const char* format, ...) {
  // With no buffer the error is dropped; vsnprintf cuts a longer message to err_size - 1
  // characters.
  if (err == nullptr || err_size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(err, err_size, format, args);
  va_end(args);
}

// A value token loses its quotes, or the opening brace of an array; a
// bracketed bitmap stays whole.
const char* ValueText(char* token) {
  // A closing quote is cut only when the token has at least two characters and ends in one:
  // "\"ab\"" gives ab, "\"\"" gives an empty text.
  if (token[0] == '"') {
    size_t n = strlen(token);
    if (n >= 2 && token[n - 1] == '"') token[n - 1] = '\0';
    return token + 1;
  }
  // Only the opening brace goes: "{1 2}" comes back as "1 2}".
  if (token[0] == '{') return token + 1;
  return token;
}

// Parentheses are recognised only as tokens of their own, which the states that allow them skip.
bool IsParen(const char* token) { return strcmp(token, "(") == 0 || strcmp(token, ")") == 0; }

// Strict decimal for the selectnext numbers: an optional sign and digits.
bool ParseDecimal(const char* token, long* out) {
  // strtol with a check that it used the whole token: "-3" passes, "12x" and "" fail; out-of-range
  // input saturates, and callers clamp or refuse it.
  if (token == nullptr || *token == '\0') return false;
  char* end = nullptr;
  long v = strtol(token, &end, 10);
  if (end == token || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

// Symbols must match exactly, word operators in any case ("CONTAINS" works); null or any other
// token gives kOpNone.
int SelectorOpFromToken(const char* token) {
  static const struct {
    const char* token;
    int op;
    bool word;
  } kOps[] = {
      {"=", kOpEqual, false},
      {"<", kOpLess, false},
      {"<=", kOpLessEqual, false},
      {">", kOpGreater, false},
      {">=", kOpGreaterEqual, false},
      {"contains", kOpContains, true},
      {"in", kOpIn, true},
      {"includes", kOpIncludes, true},
      {"dialedby", kOpDialedBy, true},
      {"intersects", kOpIntersects, true},
      {"!=", kOpNotEqual, false},
  };
  if (token == nullptr) return kOpNone;
  for (const auto& op : kOps) {
    if (op.word ? strcasecmp(token, op.token) == 0 : strcmp(token, op.token) == 0) return op.op;
  }
  return kOpNone;
}

// Returns the next token, ended in place by overwriting the separator after it, or nullptr at the
// end or once broken. A token opening with [, { or " runs to the first matching closer, which must
// be followed by a separator or the end; separators inside stay. Example: "\"a b\",c" yields "\"a
// b\"" and then c.
char* QueryTokenizer::Next() {
  if (broken_ || pos_ == nullptr) return nullptr;
  while (*pos_ != '\0' && IsSeparator(*pos_)) ++pos_;
  if (*pos_ == '\0') return nullptr;
  char* start = pos_;
  char close = 0;
  if (*start == '[') close = ']';
  if (*start == '{') close = '}';
  if (*start == '"') close = '"';
  if (close != 0) {
    // No nesting or escapes: in "\"a\"b\"" the first closing quote is followed by b, so the
    // tokenizer breaks.
    char* end = strchr(start + 1, close);
    if (end == nullptr || (end[1] != '\0' && !IsSeparator(end[1]))) {
      // An unclosed text would otherwise leave the rest of the statement
      // unread; the caller refuses the whole statement.
      broken_ = true;
      // Moving to the end leaves nothing for later calls.
      pos_ += strlen(pos_);
      return nullptr;
    }
    // A closer at the very end leaves pos_ on the terminator; otherwise the separator after it
    // becomes the terminator and reading resumes past it.
    if (end[1] == '\0') {
      pos_ = end + 1;
    } else {
      end[1] = '\0';
      pos_ = end + 2;
    }
    return start;
  }
  char* p = start;
  while (*p != '\0' && !IsSeparator(*p)) ++p;
  if (*p == '\0') {
    pos_ = p;
  } else {
    *p = '\0';
    pos_ = p + 1;
  }
  return start;
}

namespace {
// Its position carries from one querytok call to the next, as with strtok.
QueryTokenizer g_shared_tokenizer(nullptr);
}

// A non-null text starts over on that text; nullptr continues the last one.
char* querytok(char* text) {
  if (text != nullptr) g_shared_tokenizer = QueryTokenizer(text);
  return g_shared_tokenizer.Next();
}

char* querytok_rest() {
  char* rest = g_shared_tokenizer.Rest();
  static char empty[1] = {'\0'};
  // Callers never get null: an exhausted or unset tokenizer yields a writable empty text.
  return rest != nullptr ? rest : empty;
}

namespace {

// Each state names what the next token is expected to be.
enum ParseState {
  kStart = 0,
  kFieldList = 1,
  kTable = 2,
  kSelField = 3,
  kSelOp = 4,
  kSelValue = 5,
  kSetField = 6,
  kSetValue = 7,
  kValues = 8,
  kFuncField = 9,
  kFuncValue = 10,
  kSelNextCount = 11,
  kSelNextStart = 12,
};

bool IsInsertKind(int kind) { return kind == kQueryInsert || kind == kQueryQuickInsert; }

// Stores a selector value; "in" and "intersects" are read as sets now.
int TakeSelectorValue(ParsedSelector* sel, char* token, char* err, size_t err_size) {
  // "in" values are scanned with "O256" into an offset and a set, "intersects" values with "B256"
  // into a set with offset 0, each from a copy bounded by kMaxQueryLength.
  const char* value = ValueText(token);
  if (sel->op == kOpIn) {
    char buf[kMaxQueryLength + 1];
    snprintf(buf, sizeof buf, "%s", value);
    int32_t offset = 0;
    // Cleared first, so bits of an earlier value for this selector do not survive.
    memset(sel->set, 0, sizeof sel->set);
    if (DBScanResult(buf, "O256", &offset, sel->set) != 0) {
      SetError(err, err_size, "ERROR: bitmap for 'in' selector not parsed correctly");
      return -1;
    }
    sel->offset = offset;
    // For set operators the stored text is cut to kMaxSelectorText, while other operators refuse a
    // longer value.
    snprintf(sel->value, sizeof sel->value, "%.*s", kMaxSelectorText, value);
  } else if (sel->op == kOpIntersects) {
    char buf[kMaxQueryLength + 1];
    snprintf(buf, sizeof buf, "%s", value);
    memset(sel->set, 0, sizeof sel->set);
    if (DBScanResult(buf, "B256", sel->set) != 0) {
      SetError(err, err_size, "ERROR: bitmap for 'intersects' selector not parsed correctly");
      return -1;
    }
    sel->offset = 0;
    snprintf(sel->value, sizeof sel->value, "%.*s", kMaxSelectorText, value);
  } else {
    if (strlen(value) > static_cast<size_t>(kMaxSelectorText)) {
      SetError(err, err_size, "ERROR: selectors must be less than %d characters", kMaxSelectorText);
      return -1;
    }
    snprintf(sel->value, sizeof sel->value, "%s", value);
  }
  // Lets ParseQuery refuse "where f =" with no value.
  sel->has_value = true;
  return 0;
}

// Stores the token pointer, not a copy; function marks fields named inside bitstate(, setbit(,
// clrbit( or flipbit(.
bool AddField(ParsedQuery* q, const char* name, bool function, char* err, size_t err_size) {
  if (q->nfields >= kMaxQueryFields) {
    SetError(err, err_size, "ERROR: field count exceeds %d", kMaxQueryFields);
    return false;
  }
  q->field_is_function[q->nfields] = function;
  q->fields[q->nfields++] = name;
  return true;
}

bool AddValue(ParsedQuery* q, const char* value, char* err, size_t err_size) {
  if (q->nvalues >= kMaxQueryValues) {
    SetError(err, err_size, "ERROR: too many values in query");
    return false;
  }
  q->values[q->nvalues++] = value;
  return true;
}

}  // namespace

// Resets q and err, then returns 0 or -1 with err set. Stored fields, values and tables point into
// text, which must stay unchanged while q is used.
int ParseQuery(char* text, ParsedQuery* q, const TableFieldCountFn& table_fields, char* err, size_t err_size) {
  *q = ParsedQuery();
  if (err != nullptr && err_size > 0) err[0] = '\0';
  QueryTokenizer tok(text);
  int state = kStart;
  ParsedSelector* sel = nullptr;
  ParsedFunction* func = nullptr;

  for (char* t = tok.Next(); t != nullptr; t = tok.Next()) {
    switch (state) {
      case kStart:
        if (KeywordIs(t, "select")) {
          q->kind = kQuerySelect;
          state = kFieldList;
        } else if (KeywordIs(t, "quickselect")) {
          q->kind = kQuerySelect;
          q->quick = true;
          state = kFieldList;
        } else if (KeywordIs(t, "selectnext")) {
          q->kind = kQuerySelect;
          q->quick = true;
          q->has_selectnext = true;
          state = kSelNextCount;
        } else if (KeywordIs(t, "quietly")) {
          q->hooks = false;
        } else if (KeywordIs(t, "update")) {
          q->kind = kQueryUpdate;
          state = kTable;
        } else if (KeywordIs(t, "delete")) {
          q->kind = kQueryDelete;
        } else if (KeywordIs(t, "from") && q->kind == kQueryDelete) {
          state = kTable;
        } else if (KeywordIs(t, "insert")) {
          q->kind = kQueryInsert;
        } else if (KeywordIs(t, "quickinsert")) {
          q->kind = kQueryQuickInsert;
        } else if (KeywordIs(t, "into") && IsInsertKind(q->kind)) {
          state = kTable;
        } else if (KeywordIs(t, "next")) {
          q->kind = kQueryNext;
        } else if (KeywordIs(t, "call") || KeywordIs(t, "lock") || KeywordIs(t, "unlock")) {
          // These end parsing at once: keyword_rest holds the unread text for the keyword service
          // and nothing after is checked.
          q->keyword = KeywordIs(t, "call") ? kKeywordCall : KeywordIs(t, "lock") ? kKeywordLock : kKeywordUnlock;
          q->keyword_token = t;
          q->keyword_rest = tok.Rest();
          return 0;
        } else if (KeywordIs(t, "unlockall")) {
          q->keyword = kKeywordUnlockAll;
          q->keyword_token = t;
          q->keyword_rest = tok.Rest();
          return 0;
        } else if (KeywordIs(t, "logcommit")) {
          q->keyword = kKeywordLogCommit;
          q->keyword_token = t;
          q->keyword_rest = tok.Rest();
          return 0;
        } else if (KeywordIs(t, "connect")) {
          // Words that only set kind stay in kStart, so a later keyword replaces the kind: "save
          // next" ends as next.
          q->kind = kQueryConnect;
        } else if (KeywordIs(t, "disc")) {
          q->kind = kQueryDisc;
        } else if (KeywordIs(t, "reset")) {
          q->kind = kQueryReset;
        } else if (KeywordIs(t, "save")) {
          q->kind = kQuerySave;
        } else if (KeywordIs(t, "autosaveoff")) {
          q->kind = kQueryAutosaveOff;
        } else {
          SetError(err, err_size, "ERROR: GetSelect unexpected token '%s'", t);
          return -1;
        }
        break;

      case kFieldList:
        if (IsParen(t)) break;
        // For inserts the table was read before the fields, so their list ends at "values"
        // instead.
        if (KeywordIs(t, "from") && (q->kind == kQuerySelect || q->kind == kQueryCount)) {
          state = kTable;
        } else if (KeywordIs(t, "values") && IsInsertKind(q->kind)) {
          // A first field "*" takes its width from table_fields of the insert's table: "insert
          // into t * values 1 2 3" with a three-field t sets star_field_count to 3; an unknown
          // table (negative count) is refused.
          if (q->nfields > 0 && strcmp(q->fields[0], "*") == 0) {
            int n = table_fields ? table_fields(q->table != nullptr ? q->table : "") : -1;
            if (n < 0) {
              SetError(err, err_size, "ERROR: unknown table '%s'", q->table != nullptr ? q->table : "");
              return -1;
            }
            q->star_field_count = n;
          }
          state = kValues;
        } else if (KeywordIs(t, "bitstate(")) {
          if (q->nfunctions >= kMaxQueryFunctions) {
            SetError(err, err_size, "ERROR: too many functions in query");
            return -1;
          }
          func = &q->functions[q->nfunctions++];
          func->name = "bitstate";
          state = kFuncField;
        } else if (KeywordIs(t, "count")) {
          // Makes "select count from t" accept its "from".
          q->kind = kQueryCount;
        } else {
          if (!AddField(q, t, false, err, err_size)) return -1;
        }
        break;

      case kTable:
        if (KeywordIs(t, "where")) {
          // An update needs "set" before "where"; select and delete start their selectors here.
          if (q->kind == kQueryUpdate) {
            SetError(err, err_size, "ERROR: syntax error in update: 'where' precedes 'set'");
            return -1;
          }
          state = kSelField;
        } else if (KeywordIs(t, "set")) {
          if (q->kind != kQueryUpdate) {
            SetError(err, err_size, "ERROR: syntax error 'set' unexpected in this query");
            return -1;
          }
          state = kSetField;
        } else if (KeywordIs(t, "setbit(") || KeywordIs(t, "clrbit(") || KeywordIs(t, "flipbit(")) {
          if (q->kind != kQueryUpdate) {
            SetError(err, err_size, "ERROR: syntax error %s) not supported in this query", t);
            return -1;
          }
          if (q->nfunctions >= kMaxQueryFunctions) {
            SetError(err, err_size, "ERROR: too many functions in query");
            return -1;
          }
          func = &q->functions[q->nfunctions++];
          func->name = KeywordIs(t, "setbit(") ? "setbit" : KeywordIs(t, "clrbit(") ? "clrbit" : "flipbit";
          state = kFuncField;
        } else {
          // Every further name counts against kMaxQueryTables and replaces q->table, which keeps
          // the last; an insert's first name moves on to the field list.
          if (q->ntables >= kMaxQueryTables) {
            SetError(err, err_size, "ERROR: table count exceeds %d", kMaxQueryTables);
            return -1;
          }
          q->table = t;
          q->ntables++;
          if (IsInsertKind(q->kind)) state = kFieldList;
        }
        break;

      case kSelField:
        // Count and length are checked before a selector slot is taken.
        if (q->nselectors >= kMaxSelectors) {
          SetError(err, err_size, "ERROR: too many selection clauses, max is %d", kMaxSelectors);
          return -1;
        }
        if (strlen(t) > static_cast<size_t>(kMaxSelectorText)) {
          SetError(err, err_size, "ERROR: selectors must be less than %d characters", kMaxSelectorText);
          return -1;
        }
        sel = &q->selectors[q->nselectors++];
        snprintf(sel->field, sizeof sel->field, "%s", t);
        state = kSelOp;
        break;

      case kSelOp:
        sel->op = SelectorOpFromToken(t);
        if (sel->op == kOpNone) {
          SetError(err, err_size, "ERROR: missing comparison operator at '%s'", t);
          return -1;
        }
        state = kSelValue;
        break;

      case kSelValue:
        if (IsParen(t)) break;
        // The relation is stored on the selector it closes and links it to the next.
        if (KeywordIs(t, "and") || KeywordIs(t, "or") || KeywordIs(t, "xor")) {
          if (!sel->has_value) {
            // "where f = and ..." would compare against nothing.
            SetError(err, err_size, "%s", kErrIncompleteWhere);
            return -1;
          }
          sel->relation = KeywordIs(t, "and") ? kRelAnd : KeywordIs(t, "or") ? kRelOr : kRelXor;
          state = kSelField;
        } else {
          // A later value for the same selector overwrites the earlier one: "f = a b" keeps b.
          if (TakeSelectorValue(sel, t, err, err_size) != 0) return -1;
        }
        break;

      case kSetField:
        if (KeywordIs(t, "where")) {
          state = kSelField;
        } else {
          if (!AddField(q, t, false, err, err_size)) return -1;
          state = kSetValue;
        }
        break;

      case kSetValue:
        if (IsParen(t)) break;
        // The "=" is optional: "set f 5" equals "set f = 5".
        if (strcmp(t, "=") == 0) {
          t = tok.Next();
          if (t == nullptr) {
            // A broken tokenizer is left to the unterminated-text check after the loop.
            if (tok.broken()) break;
            SetError(err, err_size, "ERROR: expected value to follow '=' in update query!");
            return -1;
          }
        }
        if (!AddValue(q, ValueText(t), err, err_size)) return -1;
        state = kSetField;
        break;

      case kValues:
        if (IsParen(t)) break;
        if (!AddValue(q, ValueText(t), err, err_size)) return -1;
        // Quickinsert groups values into rows of the star or field count: "quickinsert into t a b
        // values 1 2 3 4 5" gives two rows and one value left.
        if (q->kind == kQueryQuickInsert) {
          int width = q->star_field_count >= 0 ? q->star_field_count : q->nfields;
          if (q->nvalues == width) {
            q->row_width = width;
            for (int i = 0; i < q->nvalues; ++i) q->rows.push_back(q->values[i]);
            q->nrows++;
            q->nvalues = 0;
          }
        }
        break;

      case kFuncField:
        if (!AddField(q, t, true, err, err_size)) return -1;
        // Ties the function to the field slot just added.
        func->field_index = q->nfields - 1;
        state = kFuncValue;
        break;

      case kFuncValue: {
        func->value = t;
        // The function's value is counted with the statement's values.
        if (!AddValue(q, t, err, err_size)) return -1;
        // The closing parenthesis must be its own token.
        char* close = tok.Next();
        if (close == nullptr && tok.broken()) break;
        if (close == nullptr || strcmp(close, ")") != 0) {
          SetError(err, err_size, "ERROR: function call not terminated with an ')'");
          return -1;
        }
        // An update goes back to set pairs, a select to its field list.
        state = q->kind == kQueryUpdate ? kSetField : kFieldList;
        break;
      }

      case kSelNextCount: {
        long v = 0;
        if (!ParseDecimal(t, &v)) {
          SetError(err, err_size, "ERROR: parsing selectnext count");
          return -1;
        }
        // Count must be at least 1, start at least 0, and both are clamped to the int maximum:
        // "selectnext 10 0 f from t".
        if (v < 1) {
          SetError(err, err_size, "ERROR: invalid selectnext count %ld", v);
          return -1;
        }
        q->selectnext_count = static_cast<int>(v > 0x7fffffff ? 0x7fffffff : v);
        state = kSelNextStart;
        break;
      }

      case kSelNextStart: {
        long v = 0;
        if (!ParseDecimal(t, &v)) {
          SetError(err, err_size, "ERROR: parsing selectnext start");
          return -1;
        }
        if (v < 0) {
          SetError(err, err_size, "ERROR: invalid selectnext start %ld", v);
          return -1;
        }
        q->selectnext_start = static_cast<int>(v > 0x7fffffff ? 0x7fffffff : v);
        state = kFieldList;
        break;
      }
    }
    // Leaves the loop at once after a break.
    if (tok.broken()) break;
  }

  // Refusals for statements that end before they are complete: never run
  // a statement whose where clause, or whose last text, was cut short.
  if (tok.broken()) {
    SetError(err, err_size, "%s", kErrUnterminatedToken);
    return -1;
  }
  // Examples: "where" alone ends in kSelField with no selector, "where f" in kSelOp, "where f ="
  // in kSelValue without a value.
  if (state == kSelOp || state == kFuncField || (state == kSelValue && !sel->has_value) ||
      (state == kSelField && q->nselectors == 0)) {
    SetError(err, err_size, "%s", kErrIncompleteWhere);
    return -1;
  }
  if (state == kFuncValue) {
    SetError(err, err_size, "ERROR: function call not terminated with an ')'");
    return -1;
  }

  // An incomplete last row is kept as leftover_values, not refused, and the count check below is
  // skipped.
  if (q->kind == kQueryQuickInsert) {
    q->leftover_values = q->nvalues;
    return 0;
  }
  if (q->kind == kQueryInsert || q->kind == kQueryUpdate) {
    // Insert and update need one value per field, or per table field with "*"; a bit function adds
    // one field and one value, so it stays balanced.
    int nf = q->star_field_count >= 0 ? q->star_field_count : q->nfields;
    if (nf != q->nvalues) {
      SetError(err, err_size, "ERROR: missing fields or values field count = %d , value count = %d", nf, q->nvalues);
      return -1;
    }
  }
  // With three or more selectors every relation but the last must be "and"; two selectors may use
  // "or" or "xor".
  if (q->nselectors > 2) {
    for (int i = 0; i < q->nselectors - 1; ++i) {
      if (q->selectors[i].relation != kRelAnd) {
        SetError(err, err_size, "ERROR: only 'and' can be used in where clauses with more than two fields");
        return -1;
      }
    }
  }
  // An empty statement, or one of only "quietly", leaves no kind.
  if (q->kind == kQueryNone) {
    SetError(err, err_size, "ERROR: could not parse request");
    return -1;
  }
  return 0;
}
