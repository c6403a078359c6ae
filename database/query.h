// Running statements of the database's text language.
//
// A statement is one line of at most 512 characters naming one table, a
// list of fields, up to four selectors and values; its answer is one text of
// at most 491 characters: values each followed by a blank (texts in double
// quotes, bitmaps as "[#hex]", arrays in braces), "EOF", or a line that
// begins "OK:" or "ERROR:". Long answers are read in pieces with "next".
//
// Records are those of the current database context (CurrentDB()). All of
// it runs under DBImageMutex: the result buffer and the tokenizer are shared.
#pragma once

#include <cstddef>
#include <functional>

#include "database/cursor.h"
#include "database/query_parse.h"
#include "database/schema.h"

// The shared result buffer; the next statement overwrites it.
extern char ResultStr[kResultBufferSize];

// Runs one statement on the cursor. The text is modified in place. hooks 0
// is the same as "quietly" (no pre-change and post-change hooks). Returns
// ResultStr.
const char* DoQuery(DBCursor* cursor, char* statement, int hooks);
// DoQuery with hooks on.
const char* ProcessDBRequest(DBCursor* cursor, char* statement);

// Where statements reach the rest of the server: table hooks, the image,
// autosave, stored procedures, locks, the commit notice and the meta table
// "database". Each member may be empty; the defaults are described with it.
struct QueryServices {
  // Validate hook of an update (run whatever the hooks flag): 0 accepts.
  // Default: accept.
  std::function<int(const DBTable* table, int mode, void* record, const DBField* const* fields, int count)> validate;
  // Pre-change (pre = true) and post-change hooks; mode is the statement
  // kind (2 update, 3 insert, 5 delete, 12 quickinsert). Default: nothing.
  std::function<void(bool pre, int mode, const DBTable* table, void* record)> notify;
  // A change to a table that is saved in the image: arm autosave.
  std::function<void(const DBTable* table)> changed;
  // "save": 0 when the image was written. Default: failure.
  std::function<int()> save;
  // "autosaveoff". Default: nothing.
  std::function<void()> autosave_off;
  // "call", "lock", "unlock", "unlockall", "logcommit": writes the answer
  // (at most out_size - 1 characters). Default: "unlockall" and
  // "logcommit" answer their "OK:" texts, the others an error.
  std::function<void(DBCursor* cursor, int keyword, char* rest, char* out, size_t out_size)> keyword;
  // The meta table "database": first field (and value) of a statement of
  // the given kind. Returns 0 with the answer in out, or 1 when a table
  // listing was set up on the cursor (listing modes 1-5), which
  // meta_listing then answers. Default: "ERROR: invalid database metafield".
  std::function<int(DBCursor* cursor, int kind, const char* field, const char* value, char* out, size_t out_size)> meta;
  // One reply of a table listing (modes 1-5) into out.
  std::function<void(DBCursor* cursor, char* out, size_t out_size)> meta_listing;
};

// Installs the services (nullptr: the defaults).
void SetQueryServices(const QueryServices* services);
const QueryServices& GetQueryServices();

// Error text of a value that does not decode into its field.
#define QUERY_ERR_BAD_VALUE "ERROR: invalid value '%s' for field '%s'"
