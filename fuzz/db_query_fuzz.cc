// Feeds statements of the query language to a small populated database.
// Each input is split at line feeds into up to 8 statements, run in turn on
// two cursors (so deletes move the other cursor), each followed by "next".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/cursor.h"
#include "database/db_context.h"
#include "database/query.h"
#include "platform/debug_out.h"

namespace {

const char* const kSeedStatements[] = {
    "insert into staff index name type active homezones values 1 \"Paul\" 1 1 [1 200]",
    "insert into staff index name type active homezones values 2 \"Anne\" 2 0 [#01" "00000000000000000000000000000000000000000000000000000000000000" "]",
    "insert into staff index name values 3 \"Quentin\"",
    "insert into staffgroup index name staff values 1 \"g1\" [1 2 3]",
    "insert into patient index name image defaultlocation defaultside values nextkey \"Ann\" 1 2 1",
    "insert into shift index name weekdays values 1 \"day\" [0 6]",
    "insert into zone zoneid zonename localannun values 1 \"North\" [0 127]",
    "insert into badge index number values 1 4294967295",
    "insert into setting name value values \"Mode\" \"1\"",
    "quickinsert into masterbuttons buttonindex buttontype masterid values 1 1 5 2 2 5 3 3 6",
};

void Populate(DBCursor* c) {
  char buf[kMaxQueryLength + 1];
  for (const char* s : kSeedStatements) {
    snprintf(buf, sizeof buf, "%s", s);
    DoQuery(c, buf, 1);
  }
}

void Check(const char* result) {
  // Every answer fits one queue message.
  if (strlen(result) > static_cast<size_t>(kMaxResultLength)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    SetDebugSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size > 4096) return 0;
  // One database for the whole run, emptied and filled again per input.
  static DBContext* db = new DBContext();
  db->ClearAll();
  ScopedCurrentDB scope(db);
  DBCursor a;
  DBCursor b;
  Populate(&a);
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  int n = 0;
  while (p < end && n < 8) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    size_t len = static_cast<size_t>((nl != nullptr ? nl : end) - p);
    // Statements longer than the limit are refused whole; the copy keeps
    // one byte more so that the refusal is exercised too.
    char stmt[kMaxQueryLength + 2];
    size_t copy = len < sizeof stmt - 1 ? len : sizeof stmt - 1;
    memcpy(stmt, p, copy);
    stmt[copy] = '\0';
    DBCursor* c = (n % 2 == 0) ? &a : &b;
    Check(DoQuery(c, stmt, n % 3 != 2));
    char next[] = "next";
    Check(DoQuery(c, next, 1));
    char other_next[] = "next";
    Check(DoQuery(c == &a ? &b : &a, other_next, 1));
    p += len + (nl != nullptr ? 1 : 0);
    ++n;
  }
  return 0;
}
