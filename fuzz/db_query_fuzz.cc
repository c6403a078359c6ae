// Feeds statements of the query language to a small populated database,
// with the stored procedures ("call") and the meta table "database" in
// place. Each input is split at line feeds into up to 8 statements, run in
// turn on two cursors (so deletes move the other cursor), each followed by
// "next".
//
// Every answer must fit one queue message, and no statement may write a
// file anywhere but the picture folder: the run's settings name a working
// directory and a reporting root of its own (the process's directory holds
// libFuzzer's corpus), and after each input the working directory must
// still be empty and the reporting root hold nothing but picture files
// "<n>.png" in its folder "blob" (which are then removed, so every input
// starts from the same disk).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "database/cursor.h"
#include "database/db_context.h"
#include "database/db_procs.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "platform/settings.h"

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
    // What the stored procedures join: places and stations, residents with
    // their fields and a picture, equipment, carried and fixed devices.
    "quickinsert into location index name sides values 1 \"Room 101\" \"AB\" 2 \"Room 102\" \"\" 3 \"Lounge\" \"X\"",
    "quickinsert into stationlocation stationmodule stationindex location values 5 67 1 5 32 2 6 1 3",
    "insert into patient index name image defaultlocation defaultside values 10 \"Bea\" 0 1 0",
    "insert into patient index name image defaultlocation defaultside values 11 \"Cal\" 65535 1 1",
    "insert into patient index name image defaultlocation defaultside values 12 \"Dot\" 65535 65535 0",
    "quickinsert into patientlocation patient location values 10 1 11 1 12 3",
    "quickinsert into patientfield index name order values 1 \"Diagnosis\" 0 2 \"Allergies\" 1 3 \"Diet\" 2 4 \"Notes\" 5",
    "quickinsert into patientdata patient field blocknumber block values 10 1 0 \"Flu\" 10 2 0 \"Nuts\" 10 2 1 \"and more\"",
    "quickinsert into blobdata blob blocknumber block values 0 1 \"AAEC\" 0 0 \"iVBORw0KGgo=\" 3 1 \"AAAA\"",
    "quickinsert into equipment index description values 1 \"Wheelchair\" 2 \"Hoist\"",
    "quickinsert into hardwaredefinition hwid mobile values 1 1 2 0",
    "insert into transmitter index name hwtype patient location location2 location3 locationactive values "
    "100 \"PEND\" 1 10 3 2 1 1",
    "insert into transmitter index name hwtype patient location location2 location3 locationactive values "
    "101 \"BED\" 2 11 1 0 0 0",
    "quickinsert into foreigndevice index name devicetype location values 10 \"BADGE\" 1 3 11 \"TAG\" 4 1 "
    "12 \"PTAG\" 3 2 14 \"BEDX\" 0 1",
    "quickinsert into deviceassignment deviceindex ownerindex devicetype ownertype values 10 1 4 0 11 1 4 1 "
    "12 10 4 2",
};

// The run's own directories: the working directory and the reporting root.
struct Folders {
  std::string base;
  std::string work;
  std::string reporting;
  std::string blob;
};

const Folders& SetUpFolders() {
  static Folders folders = [] {
    char base[] = "/tmp/db_query_fuzz.XXXXXX";
    if (mkdtemp(base) == nullptr) abort();
    Folders f;
    f.work = std::string(base) + "/work";
    f.reporting = std::string(base) + "/reporting";
    f.blob = f.reporting + "/blob";
    if (mkdir(f.work.c_str(), 0755) != 0 || mkdir(f.reporting.c_str(), 0755) != 0 ||
        mkdir(f.blob.c_str(), 0755) != 0) {
      abort();
    }
    Settings s = GetSettings();
    s.work_dir = f.work;
    s.reporting_root = f.reporting;
    SetSettings(s);
    f.base = base;
    return f;
  }();
  // Nothing of the run stays behind when it ends.
  static const bool removed_at_exit = atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folders.base, ignored);
  }) == 0;
  (void)removed_at_exit;
  return folders;
}

// Calls `fn` for each entry of the folder but "." and "..".
template <class Fn>
void ForEachEntry(const std::string& folder, Fn fn) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) abort();
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) fn(e->d_name);
  }
  closedir(d);
}

// A picture file name: a number 0-65534 and ".png".
bool IsPictureName(const char* name) {
  char* end = nullptr;
  long n = strtol(name, &end, 10);
  return end != name && name[0] >= '0' && name[0] <= '9' && n >= 0 && n <= 65534 && strcmp(end, ".png") == 0;
}

void CheckFiles(const Folders& f) {
  ForEachEntry(f.work, [](const char*) { abort(); });
  ForEachEntry(f.reporting, [](const char* name) {
    if (strcmp(name, "blob") != 0) abort();
  });
  ForEachEntry(f.blob, [&](const char* name) {
    if (!IsPictureName(name)) abort();
    unlink((f.blob + "/" + name).c_str());
  });
}

// False when a statement failed.
bool Populate(DBCursor* c) {
  char buf[kMaxQueryLength + 1];
  bool ok = true;
  for (const char* s : kSeedStatements) {
    snprintf(buf, sizeof buf, "%s", s);
    if (strncmp(DoQuery(c, buf, 1), "OK:", 3) != 0) {
      fprintf(stderr, "db_query_fuzz: statement failed: %s\n", s);
      ok = false;
    }
  }
  return ok;
}

const Folders& StartRun() {
  SetDebugSink([](std::string_view) {});
  QueryServices services = GetQueryServices();
  InstallProcedureServices(&services);
  SetQueryServices(&services);
  static const MetaInfoSources sources = {
      [] { return 1; },
      [] { return std::string("00:11:22:33:44:55"); },
      [] { return std::string("66:77:88:99:aa:bb"); },
      [] { return std::string("127.0.0.1"); },
  };
  SetMetaInfoSources(&sources);
  const Folders& folders = SetUpFolders();
  // The database every input starts from must be whole.
  DBContext db;
  ScopedCurrentDB scope(&db);
  DBCursor c;
  if (!Populate(&c)) abort();
  return folders;
}

void Check(const char* result) {
  // Every answer fits one queue message.
  if (strlen(result) > static_cast<size_t>(kMaxResultLength)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Folders& folders = StartRun();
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
  CheckFiles(folders);
  return 0;
}
