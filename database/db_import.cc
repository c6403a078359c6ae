/*
 * Reads line-oriented import files into the current database. DBFileImport opens a file and passes
 * each line to ImportLine, which strips the line end and the comment, expands $name$ references
 * and dispatches the first word through kKeywords. RECORD lines reach LoadRecord, which fills a
 * zeroed stack buffer through StoreFields and only then creates the record and copies the buffer
 * in. One ImportState, reached through g_state, lives on the top-level call's stack and is shared
 * by every INCLUDEd file: it holds the DEFINE slots, a per-table key index for the duplicate
 * check, and the identities of the files being read. The checksum functions sum the record bytes
 * of the global tables.
 */
#include "database/db_import.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/db_context.h"
#include "database/field_text.h"
#include "database/query_parse.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/settings.h"

// All bits set until GenerateDBGlobalChecksum stores a sum; the sum is stored before the ready
// flag, and both atomics use sequentially consistent order, so a reader that sees the flag at 1
// also sees the sum.
std::atomic<uint32_t> DBGlobalChecksum{0xFFFFFFFFu};
std::atomic<uint8_t> DBGlobalChecksumReady{0};

namespace {

// LoadRecord returns 1 without logging for any table whose record_size is above this.
constexpr int kRecordBufferSize = 512;  // no record of the schema is larger

// One DEFINE slot; both strings come from strdup and are freed by FreeVariables, and a null name
// marks a free slot.
struct Variable {
  char* name = nullptr;
  char* value = nullptr;
};

// Keys already in a table, so that the duplicate check of RECORD does not
// walk the table for every line (imports of 100,000 records stay linear).
// Numbers are kept by value, texts lower-cased up to the field size, which
// is how key lookups compare them.
struct KeyIndex {
  // Set for a DBFLD_TEXT key; only texts is filled then, otherwise only numbers.
  bool text = false;
  int width = 0;  // numbers: 1, 2 or 4
  std::unordered_set<uint32_t> numbers;
  std::unordered_set<std::string> texts;
};

// Device and inode of a file being read, so the same file reached by another relative or absolute
// name is still recognised; {0, 0} stands for a file fstat could not describe.
struct OpenFile {
  dev_t dev;
  ino_t ino;
};

// State of one top-level import (shared by the files it includes).
struct ImportState {
  Variable vars[kImportVariableSlots];
  // Built by KeysOf on the first key check of a table and then updated by LoadRecord, so records
  // loaded by an earlier import are seen as well.
  std::unordered_map<const DBTable*, KeyIndex> keys;
  // Used as a stack: DBFileImport pushes on open and pops after the last line, so its size is the
  // current include depth.
  std::vector<OpenFile> open_files;
};

// Survives between top-level imports: a file without a TABLE line writes to the table chosen by
// the previous file.
const DBTable* g_current_table = nullptr;
// Non-null only while DBFileImport runs; it then points to the top-level call's local ImportState.
ImportState* g_state = nullptr;

// Frees every slot and sets both pointers back to null, leaving all slots free.
void FreeVariables(ImportState* st) {
  for (Variable& v : st->vars) {
    free(v.name);
    free(v.value);
    v.name = nullptr;
    v.value = nullptr;
  }
}

// An absolute name is kept; a relative one is prefixed with work_dir unless that is empty or ".":
// work_dir "/cfg" with "a.tbl" gives "/cfg/a.tbl".
std::string ResolvePath(const char* name) {
  if (name[0] == '/') return name;
  const std::string& dir = GetSettings().work_dir;
  if (dir.empty() || dir == ".") return name;
  return dir + "/" + name;
}

// --- variables ---------------------------------------------------------------

// Built-in variables: name and a writer of the value. The index of NAME[i]
// is handed over; MODNUM has no use for it.
using BuiltinFn = void (*)(int index, std::string* out);
struct BuiltinVar {
  const char* name;
  BuiltinFn fn;
};
// Always at least two digits: module 5 gives "05" and 79 gives "79".
void VarModnum(int /*index*/, std::string* out) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02d", MyModule.load());
  out->append(buf);
}
// Searched before the DEFINE slots, so a DEFINE named MODNUM is stored but never read back.
constexpr BuiltinVar VarMap[] = {
    {"MODNUM", VarModnum},
};

// The value of the variable `ref` (the text between the two "$"), or nullptr
// for an unknown one. A built-in's value is written to `scratch`.
const char* VariableValue(ImportState* st, const std::string& ref, std::string* scratch) {
  std::string name = ref;
  int index = 0;
  // "MODNUM[3]" gives name MODNUM and index 3 through atoi; the name is matched without the
  // brackets for DEFINE slots too.
  size_t bracket = ref.find('[');
  if (bracket != std::string::npos) {
    name = ref.substr(0, bracket);
    index = atoi(ref.c_str() + bracket + 1);
  }
  for (const BuiltinVar& b : VarMap) {
    if (name == b.name) {
      scratch->clear();
      b.fn(index, scratch);
      return scratch->c_str();
    }
  }
  for (const Variable& v : st->vars) {
    if (v.name != nullptr && name == v.name) return v.value;
  }
  return nullptr;
}

// Writes the line with its variables replaced (an unknown one by nothing)
// to out, cut at out_size - 1 characters: expanding stops there, so a line
// of many references to a long value costs no more than the line itself.
void ExpandVariables(ImportState* st, const char* line, char* out, size_t out_size) {
  // The caller passes kImportLineLength + 1, so room is 2047 characters plus the NUL.
  const size_t room = out_size - 1;
  size_t used = 0;
  const auto append = [&](const char* text, size_t n) {
    // Each piece is clamped to the space left, so used never passes room and the loop stops once
    // the buffer is full.
    if (n > room - used) n = room - used;
    memcpy(out + used, text, n);
    used += n;
  };
  std::string ref;
  std::string scratch;
  const char* p = line;
  while (*p != '\0' && used < room) {
    if (*p != '$') {
      const size_t n = strcspn(p, "$");
      append(p, n);
      p += n;
      continue;
    }
    ++p;
    // An unclosed reference runs to the end of the line: in "x $V" the name is V and nothing after
    // it is copied.
    const char* close = strchr(p, '$');
    size_t n = close != nullptr ? static_cast<size_t>(close - p) : strlen(p);
    ref.assign(p, n);
    const char* value = VariableValue(st, ref, &scratch);
    if (value != nullptr) append(value, strlen(value));
    p += n;
    if (*p == '$') ++p;
  }
  // The output is terminated even when the loop stopped because it was full.
  out[used] = '\0';
}

// Next word of `*p` delimited by the given characters; nullptr when none.
char* NextWord(char** p, const char* delims) {
  // Skips leading delimiters, then writes a NUL over the first delimiter after the word and leaves
  // *p just past it: for "  ab cd" it returns "ab" and *p points at "cd".
  char* s = *p + strspn(*p, delims);
  if (*s == '\0') {
    *p = s;
    return nullptr;
  }
  char* e = s + strcspn(s, delims);
  if (*e != '\0') *e++ = '\0';
  *p = e;
  return s;
}

// --- key index ----------------------------------------------------------------

// The key field's base kind, or 0 for a key the check does not handle.
uint16_t KeyKind(const DBField* kf) {
  if (kf == nullptr) return 0;
  uint16_t kind = kf->type;
  // A DEFTYPE key takes the base type of its definition; a kind outside DBFLD_TEXT..DBFLD_U32
  // gives 0, which turns the duplicate check off.
  if (kind == DBFLD_DEFTYPE) kind = kf->deftype != nullptr ? static_cast<uint16_t>(kf->deftype->base) : 0;
  return (kind >= DBFLD_TEXT && kind <= DBFLD_U32) ? kind : 0;
}

// Stops at max characters or at the first NUL, so a key that fills its whole field needs no
// terminator.
std::string LowerText(const char* s, size_t max) {
  std::string r;
  for (size_t i = 0; i < max && s[i] != '\0'; ++i)
    r.push_back(static_cast<char>(tolower(static_cast<unsigned char>(s[i]))));
  return r;
}

// Reads the field's bytes in host byte order through memcpy, so an unaligned offset is handled;
// any width other than 1 or 2 reads 4 bytes.
uint32_t ReadKeyNumber(const uint8_t* p, int width) {
  if (width == 1) return p[0];
  if (width == 2) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Adds a record's key as KeyExists builds it from text: numbers by value, texts lower-cased and
// cut at the field size.
void IndexRecord(KeyIndex* idx, const DBField* kf, const void* record) {
  const uint8_t* p = static_cast<const uint8_t*>(record) + kf->offset;
  if (idx->text) {
    idx->texts.insert(LowerText(reinterpret_cast<const char*>(p), kf->size));
  } else {
    idx->numbers.insert(ReadKeyNumber(p, idx->width));
  }
}

// The first call for a table walks its existing records once; later calls return the cached index,
// which keeps the duplicate check linear.
KeyIndex* KeysOf(ImportState* st, const DBTable* table) {
  auto it = st->keys.find(table);
  if (it != st->keys.end()) return &it->second;
  KeyIndex& idx = st->keys[table];
  const DBField* kf = table->key_field;
  uint16_t kind = KeyKind(kf);
  idx.text = kind == DBFLD_TEXT;
  // The width is computed for text keys and unusable kinds too, but only number lookups read it.
  idx.width = kind == DBFLD_U8 ? 1 : kind == DBFLD_U16 ? 2 : 4;
  if (kind != 0) {
    DBContext& db = CurrentDB();
    for (void* r = db.FirstRecord(table); r != nullptr; r = db.NextRecord(r)) IndexRecord(&idx, kf, r);
  }
  return &idx;
}

// True when a record whose key is written as `token` is already in the table.
// Numbers are read as key lookups read them (leading decimal digits, else a
// symbol of the key's enumeration); a text key is compared without the
// double quotes it is written in, so a quoted duplicate is caught too.
bool KeyExists(ImportState* st, const DBTable* table, const char* token) {
  const DBField* kf = table->key_field;
  uint16_t kind = KeyKind(kf);
  if (kind == 0) return false;
  KeyIndex* idx = KeysOf(st, table);
  if (idx->text) {
    const char* s = token;
    size_t n = strlen(s);
    // A leading quote is dropped and the text ends at the next quote, so "Mode" in quotes and MODE
    // both look up "mode".
    if (n > 0 && s[0] == '"') {
      ++s;
      const char* close = strchr(s, '"');
      n = close != nullptr ? static_cast<size_t>(close - s) : strlen(s);
    }
    std::string key(s, n);
    return idx->texts.count(LowerText(key.c_str(), kf->size)) != 0;
  }
  char* end = nullptr;
  // strtoul reads the leading decimal digits ("12x" gives 12); the symbol path runs only when no
  // digit was read.
  unsigned long v = strtoul(token, &end, 10);
  uint32_t number = static_cast<uint32_t>(v);
  if (end == token) {
    const TypeDef* td = kf->type == DBFLD_DEFTYPE ? kf->deftype : nullptr;
    int32_t sym = 0;
    bool symbolic = td != nullptr && (td->form == DEFTYPE_FORM_SYMBOLS || td->form == DEFTYPE_FORM_NUMBER);
    if (symbolic) {
      if (CheckSymtab(token, td->symbols, &sym) != 0) return false;  // the store refuses it
      number = static_cast<uint32_t>(sym);
    } else {
      // Neither a digit nor a symbolic type: the token is compared as 0.
      number = 0;
    }
  }
  // Masked to the key width: 300 in a one-byte key is looked up as 44.
  if (idx->width == 1) number &= 0xFFu;
  if (idx->width == 2) number &= 0xFFFFu;
  return idx->numbers.count(number) != 0;
}

// --- keyword handlers -----------------------------------------------------------

int StartTable(char* rest) {
  char* name = NextWord(&rest, "\t\n ");
  if (name == nullptr) {
    DebugOut("StartTable: no table name in input line\n");
    g_current_table = nullptr;
    return 1;
  }
  // Assigned even when the lookup fails, so RECORD lines after an unknown table fail until the
  // next valid TABLE line.
  g_current_table = GetTableByName(name);
  if (g_current_table == nullptr) {
    DebugOut("StartTable: can't find table %s\n", name);
    return 1;
  }
  return 0;
}

int IncludeFile(char* rest) {
  char* name = NextWord(&rest, " \t\n");
  if (name == nullptr) {
    DebugOut("unable to get filename!\n");
    return 1;
  }
  DebugOut("Importing from file %s\n", name);
  // nested = 1 makes the file share this import's state; its result becomes this line's, so any
  // failed line inside also fails the INCLUDE line.
  return DBFileImport(name, 1);
}

int DefineVariable(char* rest) {
  char* name = NextWord(&rest, " \t\n");
  const char* ws = " \t\n";
  // The value is everything after the name with outer blanks trimmed and inner ones kept: "N \t
  // two words \t" stores "two words".
  char* value = rest + strspn(rest, ws);
  size_t n = strlen(value);
  while (n > 0 && strchr(ws, value[n - 1]) != nullptr) value[--n] = '\0';
  if (name == nullptr || n == 0) {
    DebugOut("DBFileImport: DEFINE needs a name and a value\n");
    return 1;
  }
  ImportState* st = g_state;
  Variable* slot = nullptr;
  // A slot with the same name is reused first, so a later DEFINE replaces the value; only then is
  // the first free slot taken.
  for (Variable& v : st->vars) {
    if (v.name != nullptr && strcmp(v.name, name) == 0) {
      slot = &v;
      break;
    }
  }
  if (slot == nullptr) {
    for (Variable& v : st->vars) {
      if (v.name == nullptr) {
        slot = &v;
        break;
      }
    }
  }
  if (slot == nullptr) {
    DebugOut("DBFileImport: no space to define %s\n", name);
    return 1;
  }
  // The value is copied before the slot is changed, so a failed allocation leaves an existing
  // variable untouched.
  char* new_value = strdup(value);
  if (new_value == nullptr) return 1;
  if (slot->name == nullptr) {
    slot->name = strdup(name);
    if (slot->name == nullptr) {
      free(new_value);
      return 1;
    }
  }
  free(slot->value);
  slot->value = new_value;
  return 0;
}

// MODULE lines succeed and change nothing.
int IgnoreModule(char* /*rest*/) { return 0; }

int RecordLine(char* rest) { return LoadRecord(rest); }

struct KeywordHandler {
  const char* keyword;
  int (*handler)(char* rest);
};
constexpr KeywordHandler kKeywords[] = {
    {"TABLE", StartTable},      {"RECORD", RecordLine},   {"INCLUDE", IncludeFile},
    {"DEFINE", DefineVariable}, {"MODULE", IgnoreModule},
};

// Keywords are compared case-sensitively; an unknown one is logged and the line fails.
int ProcessToken(const char* keyword, char* rest) {
  for (const KeywordHandler& k : kKeywords) {
    if (strcmp(keyword, k.keyword) == 0) return k.handler(rest);
  }
  DebugOut("ProcessToken: no handler found for token %s!\n", keyword);
  return 1;
}

// Fills the record buffer from the values; 0 or 1.
int StoreFields(const DBTable* table, char* values, uint8_t* record) {
  // Takes one token per field in declaration order; the field list ends at an entry with a null
  // name.
  QueryTokenizer tok(values);
  for (const DBField* f = table->fields; f->name != nullptr; ++f) {
    char* token = tok.Next();
    if (token == nullptr) {
      DebugOut("StoreFields: ran out of data before fields\n");
      return 1;
    }
    if (f->type == DBFLD_STRUCT) {
      DebugOut("StoreFields: struct field %s can't be imported\n", f->name);
      return 1;
    }
    if (f->array_count != 0) {
      // Only the opening brace and any blanks or commas after it are skipped here; the rest of the
      // token goes to StoreFieldData.
      if (token[0] != '{') {
        DebugOut("StoreFields: array field %s needs a value in braces\n", f->name);
        return 1;
      }
      ++token;
      token += strspn(token, "\t\n ,");
    }
    // The key is checked before it is stored, and only while an import runs (g_state set).
    if (f == table->key_field && g_state != nullptr && KeyExists(g_state, table, token)) {
      // A secret key field is logged as "(hidden)" in place of its value.
      DebugOut("StoreFields: %s has key %s\n", table->name, IsSecretField(f) ? "(hidden)" : token);
      DebugOut("StoreFields: key already exists in table\n");
      return 1;
    }
    if (StoreFieldData(f, 0, record, token) != 0) return 1;
  }
  // A token left after the last field fails the whole record.
  if (tok.Next() != nullptr) {
    DebugOut("StoreFields: ran out of fields before data\n");
    return 1;
  }
  return 0;
}

int ImportLine(const char* file_name, char* line) {
  // Trailing CR / LF, then the comment.
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
  // Everything from the first ';' is dropped, even inside quotes.
  char* semi = strchr(line, ';');
  if (semi != nullptr) *semi = '\0';

  char expanded[kImportLineLength + 1];
  ExpandVariables(g_state, line, expanded, sizeof expanded);

  char* rest = expanded;
  char* keyword = NextWord(&rest, " \t");
  // A blank or comment-only line succeeds.
  if (keyword == nullptr) return 0;
  std::string kw = keyword;  // handlers cut the rest in place
  if (ProcessToken(keyword, rest) != 0) {
    DebugOut("DBFileImport: error with line in %s \"%s\"\n", file_name, kw.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

bool IsSecretField(const DBField* field) {
  if (field == nullptr || field->name == nullptr) return false;
  // "pin" matches only as the whole name, case-insensitively; "password" and "secret" match
  // anywhere in the lower-cased name, as in "AdminPassword".
  if (strcasecmp(field->name, "pin") == 0) return true;
  std::string lower = LowerText(field->name, strlen(field->name));
  return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos;
}

const DBTable* ImportCurrentTable() { return g_current_table; }
void SetImportCurrentTable(const DBTable* table) { g_current_table = table; }

int LoadRecord(char* values) {
  const DBTable* table = g_current_table;
  if (table == nullptr) {
    DebugOut("Can't load record , table wasn't found!\n");
    return 1;
  }
  DBContext& db = CurrentDB();
  // A max_records of -1 means no limit; a limit of 0 refuses every record.
  if (table->max_records != -1 && db.RecordCount(table) >= table->max_records) {
    DebugOut("Can't load record , %s table full!\n", table->name);
    return 1;
  }
  if (table->record_size <= 0 || table->record_size > kRecordBufferSize) return 1;
  uint8_t record[kRecordBufferSize];
  // Zeroed so bytes not written by StoreFieldData are 0 in the copied record.
  memset(record, 0, sizeof record);
  if (StoreFields(table, values, record) != 0) {
    DebugOut("Can't load record , StoreFields failed!\n");
    return 1;
  }
  // Created only after every field parsed, so a bad line leaves no partial record behind.
  void* made = db.CreateThing(table);
  if (made == nullptr) {
    DebugOut("Can't load record , CreateThing failed!\n");
    return 1;
  }
  memcpy(made, record, static_cast<size_t>(table->record_size));
  // The new key joins the index so a duplicate later in the same import is caught.
  if (g_state != nullptr && KeyKind(table->key_field) != 0) IndexRecord(KeysOf(g_state, table), table->key_field, made);
  return 0;
}

int DBFileImport(const char* name, int nested) {
  if (name == nullptr) return 1;
  // Lives on this frame and is used only when this call is the top level.
  ImportState top;
  bool is_top = false;
  // A nested call with no import running still starts a fresh state.
  if (!nested || g_state == nullptr) {
    // A top-level import starts with empty variables and a fresh key index.
    g_state = &top;
    is_top = true;
  }
  ImportState* st = g_state;
  int depth = static_cast<int>(st->open_files.size());  // files of this import already open

  int result = 0;
  FILE* f = nullptr;
  // depth counts the top-level file too, so with a limit of 8 the file at depth 9 is refused: f0
  // to f8 are read and f9 is not.
  if (!is_top && depth > kMaxIncludeDepth) {
    DebugOut("DBFileImport: INCLUDE of %s refused, nesting deeper than %d\n", name, kMaxIncludeDepth);
    return 1;
  }
  std::string path = ResolvePath(name);
  f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    DebugOut("DBFileImport: unable to open database import file %s\n", name);
    // Only the top level clears g_state; a nested failure leaves the shared state to its includer.
    if (is_top) g_state = nullptr;
    return 1;
  }
  struct stat sb;
  // A file already on the open-file stack is refused, which stops INCLUDE cycles.
  if (fstat(fileno(f), &sb) == 0) {
    for (const OpenFile& o : st->open_files) {
      if (o.dev == sb.st_dev && o.ino == sb.st_ino) {
        DebugOut("DBFileImport: INCLUDE of %s refused, that file is already being read\n", name);
        fclose(f);
        return 1;
      }
    }
    st->open_files.push_back(OpenFile{sb.st_dev, sb.st_ino});
  } else {
    // Pushed even without an identity so the pop below stays paired with it.
    st->open_files.push_back(OpenFile{0, 0});
  }

  char line[kImportLineLength + 1];
  // fgets reads at most 2047 characters at a time; the rest of a longer line arrives as a separate
  // line.
  while (fgets(line, sizeof line, f) != nullptr) {
    // A failing line is counted and reading goes on.
    if (ImportLine(name, line) != 0) result = 1;
  }
  fclose(f);
  st->open_files.pop_back();
  // The variables are freed here; the key index and file list go with the frame of this call.
  if (is_top) {
    FreeVariables(st);
    g_state = nullptr;
  }
  return result;
}

void ClearTable(const DBTable* table) { CurrentDB().ClearTable(table); }
void ClearDatabase() { CurrentDB().ClearAll(); }

// Walks TableList up to the entry with a null name and adds every byte of each record's
// record_size; unsigned arithmetic wraps at 2^32.
uint32_t ComputeDBGlobalChecksum() {
  DBContext& db = CurrentDB();
  uint32_t sum = 0;
  for (const DBTable* t = TableList; t->name != nullptr; ++t) {
    if (!t->global) continue;
    // Names are compared case-sensitively.
    if (strcmp(t->name, "Module") == 0 || strcmp(t->name, "Setting") == 0) continue;
    for (void* r = db.FirstRecord(t); r != nullptr; r = db.NextRecord(r)) {
      const uint8_t* p = static_cast<const uint8_t*>(r);
      for (int i = 0; i < t->record_size; ++i) sum += p[i];
    }
  }
  return sum;
}

uint32_t GenerateDBGlobalChecksum() {
  uint32_t sum = ComputeDBGlobalChecksum();
  DBGlobalChecksum.store(sum);
  DBGlobalChecksumReady.store(1);
  // Eight upper-case hex digits: 812 prints as 0000032C.
  DebugOut("DBGlobalChecksum = %08X\n", sum);
  return sum;
}
