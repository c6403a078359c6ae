// Stored procedures ("call <name> <arguments>"), the meta table "database"
// and the export of stored pictures.
//
// A stored procedure joins several tables into one answer for the clients
// of the query language. Each runs its own statements with RunSMQuery (on
// QuickCursor, hooks on) and leaves its answer in a 1024-byte buffer that
// starts empty; the answer is copied into the statement's result at the end.
// Arguments are read with the scan language: numbers as numbers, texts in
// double quotes. A text argument is refused when it holds a control byte,
// so no argument can change what a procedure's statements do.
//
// The meta table "database" answers facts about the database and the server
// (tables, origin, version, checksum, this module, the clock) and takes one
// order: an update that sets "time" sends the network time to the module bus.
//
// Pictures stored in BlobData (Base64 blocks of 228 characters, 171 bytes
// each) are written to <reporting root>/blob/<blob>.png, block n at byte
// offset n * 171. A file is written under a temporary name and renamed into
// place when complete, so a reader never sees half a picture. The picture
// folder and the folders above it are made when missing. Of two exports of
// one picture the later wins, whichever finishes writing first.
//
// Everything here runs under DBImageMutex in the thread of the statement,
// except the writing of "call ExportBlobs": its pictures are copied out of
// BlobData under the lock and written by a thread of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "database/cursor.h"
#include "database/query.h"
#include "wire/codes.h"
#include "wire/revision.h"

// --- Stored procedures ---------------------------------------------------------------------

inline constexpr int kProcResultSize = 1024;

// A procedure: its name as listed, the argument text (modified in place),
// the result buffer (kProcResultSize bytes, starts empty).
using StoredProcedureFn = void (*)(const char* name, char* args, char* result);

struct StoredProcedure {
  const char* name;  // nullptr ends the table
  StoredProcedureFn function;
};

// Searched in order, names compared case-insensitively.
extern const StoredProcedure StoredProcedures[];

void procPatientsAtStation(const char* name, char* args, char* result);
void procAddPatientToStation(const char* name, char* args, char* result);
void procAddPatientIndexToLocation(const char* name, char* args, char* result);
void procDeletePatient(const char* name, char* args, char* result);
void procStaffLocationSearch(const char* name, char* args, char* result);
void procEquipmentLocationSearch(const char* name, char* args, char* result);
void procPatientSearch(const char* name, char* args, char* result);
void procTransmitterInfo(const char* name, char* args, char* result);
void procTransmitterDetectedLocations(const char* name, char* args, char* result);
void procForeignDeviceInfo(const char* name, char* args, char* result);
void procPatientData(const char* name, char* args, char* result);
void procPatientInfo(const char* name, char* args, char* result);
void procExportBlob(const char* name, char* args, char* result);
void procExportBlobs(const char* name, char* args, char* result);

// Runs one procedure from the text after "call" (modified in place) and
// writes its answer into out (at most out_size - 1 characters). The cursor
// becomes invalid; an answer that is neither "EOF" nor "OK:..." nor
// "ERROR:..." sets its end-of-data flag, so the next "next" answers "EOF".
void DoStoredProcedure(DBCursor* cursor, char* text, char* out, size_t out_size);
// The same into ResultStr (at most 491 characters); returns ResultStr.
const char* DoStoredProcedure(DBCursor* cursor, char* text);

// --- Pictures ----------------------------------------------------------------------------------

inline constexpr int kBlobBlockBytes = 171;  // decoded bytes of a full block
inline constexpr int kBlobBlockText = 228;   // Base64 characters of a full block
inline constexpr int kMaxBlobNumber = 65534;
// The largest picture file written. The display client reads a picture into
// a buffer of 2,000,000 bytes, so a larger file could never be shown; and a
// few tiny records (one block with a high number) would otherwise make a
// file of up to 11 MB each. A picture reaching past it is refused and
// logged, its file left as it was.
inline constexpr size_t kMaxPictureBytes = 2000000;

// The picture directory: <reporting root>/blob/ (trailing slash included).
std::string BlobDirectory();
// The path of picture file `file_name` in the picture directory, or "" when
// the name could leave it (empty, holds "/", starts with ".", or is "..").
std::string BlobFilePath(const char* file_name);

// Writes every stored picture (what the procedure ExportBlobs writes) in
// this thread; run once when the database starts, before other threads
// use the database. Logs "ExportBlobs: OK: ..." when every picture was
// written, else "ExportBlobs: ERROR: ..."; 0, or -1 after any error.
int ExportBlobs();
// Waits until the pictures of every "call ExportBlobs" so far are written
// (tests; the statement itself answers as soon as they are copied).
void WaitForPictureExports();
// Holds the writing of "call ExportBlobs" pictures until called again with
// false (tests: an export that is still being written).
void HoldPictureExports(bool hold);

// --- Meta table "database" --------------------------------------------------------------------

inline constexpr const char kSoftwareVersion[] = "1.55.3";
using wire::kSoftwareRevision;
using wire::kSoftwareRevisionText;
using wire::kTimeSet;

// Facts the meta table reports that other parts of the server own. Each
// member may be empty: the flag then reads 0 and the texts "".
struct MetaInfoSources {
  std::function<int()> configure_mode;      // configuration interface's config mode
  std::function<std::string()> system_mac;  // as read at start
  std::function<std::string()> facility_mac;
  std::function<std::string()> facility_ip;
};
// Installs the sources (nullptr: none). Before the threads start.
void SetMetaInfoSources(const MetaInfoSources* sources);

// A statement on "database" of the given kind, its first field and value.
// Returns 0 with the answer in out, or 1 when a table listing (modes 1-5)
// was set up on the cursor; ContinueTablesQuery then answers it.
int PrepareOrRunSpecialQuery(DBCursor* cursor, int kind, const char* field, const char* value, char* out,
                             size_t out_size);
// One reply of a table listing into out; after the reply that holds the
// last name the cursor's next "next" answers "EOF".
void ContinueTablesQuery(DBCursor* cursor, char* out, size_t out_size);

// --- Wiring into the statement runner -----------------------------------------------------------

// Points services->meta and services->meta_listing at the meta table and
// takes "call" in services->keyword; other keywords go on to the handler
// installed before (or get the statement runner's default answers).
void InstallProcedureServices(QueryServices* services);
