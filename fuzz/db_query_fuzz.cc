// Feeds statements of the query language to a small populated database,
// with the stored procedures ("call") and the meta table "database" in
// place. Each input is split at line feeds into up to 8 statements, run in
// turn on two cursors (so deletes move the other cursor), each followed by
// "next". Every input starts from the same database: the statements that
// fill it run once, and before each input the tables an input changed get
// the prepared records back by copy.
//
// Every answer must fit one queue message, and no statement may write a
// file anywhere but the picture folder: the run's settings name a working
// directory and a reporting root of its own (the process's directory holds
// libFuzzer's corpus), and after each input the working directory must
// still be empty and the reporting root hold nothing but picture files
// "<n>.png" in its folder "blob" (which are then removed, so every input
// starts from the same disk).
#include <dirent.h>
#include <sys/inotify.h>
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
#include "database/schema.h"
#include "platform/debug_out.h"
#include "platform/settings.h"

namespace {

const char* const kSeedStatements[] = {
    "insert into staff index name type active homezones values 1 \"Paul\" 1 1 [1 200]",
    "insert into staff index name type active homezones values 2 \"Anne\" 2 0 [#01"
    "00000000000000000000000000000000000000000000000000000000000000"
    "]",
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
    "quickinsert into patientfield index name order values 1 \"Diagnosis\" 0 2 \"Allergies\" 1 3 \"Diet\" 2 4 "
    "\"Notes\" 5",
    "quickinsert into patientdata patient field blocknumber block values 10 1 0 \"Flu\" 10 2 0 \"Nuts\" 10 2 1 \"and "
    "more\"",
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
    if (mkdir(f.work.c_str(), 0755) != 0 || mkdir(f.reporting.c_str(), 0755) != 0 || mkdir(f.blob.c_str(), 0755) != 0) {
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

// Entries made in (or moved into) the three folders are announced on one
// inotify descriptor, so a look after an input is one read that mostly
// finds nothing. Which folder had one is told by its watch.
struct Watches {
  int fd = -1;
  int work = -1;
  int reporting = -1;
  int blob = -1;
};

Watches Watch(const Folders& f) {
  Watches w;
  w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) abort();
  constexpr uint32_t kNewEntry = IN_CREATE | IN_MOVED_TO;
  w.work = inotify_add_watch(w.fd, f.work.c_str(), kNewEntry);
  w.reporting = inotify_add_watch(w.fd, f.reporting.c_str(), kNewEntry);
  w.blob = inotify_add_watch(w.fd, f.blob.c_str(), kNewEntry);
  if (w.work < 0 || w.reporting < 0 || w.blob < 0) abort();
  return w;
}

struct NewEntries {
  bool work = false;
  bool reporting = false;
  bool blob = false;
};

// The folders that had entries made since the last look (all three when
// the kernel's queue overflowed).
NewEntries TakeEvents(const Watches& w) {
  NewEntries n;
  alignas(inotify_event) char buffer[4096];
  ssize_t got;
  while ((got = read(w.fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      const bool all = (e->mask & IN_Q_OVERFLOW) != 0;
      n.work = n.work || all || e->wd == w.work;
      n.reporting = n.reporting || all || e->wd == w.reporting;
      n.blob = n.blob || all || e->wd == w.blob;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return n;
}

// Reads a folder only when an entry was made in it: the working directory
// and the reporting root never may have one; the picture folder is checked
// and emptied. Every 1024 inputs all three are read whatever was announced.
void CheckFiles(const Folders& f) {
  static const Watches watches = Watch(f);
  static unsigned inputs = 0;
  const bool full = ++inputs % 1024 == 1;
  const NewEntries made = TakeEvents(watches);
  if (full || made.work) ForEachEntry(f.work, [](const char*) { abort(); });
  if (full || made.reporting) {
    ForEachEntry(f.reporting, [](const char* name) {
      if (strcmp(name, "blob") != 0) abort();
    });
  }
  if (full || made.blob) {
    ForEachEntry(f.blob, [&](const char* name) {
      if (!IsPictureName(name)) abort();
      unlink((f.blob + "/" + name).c_str());
    });
  }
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

// The database every input starts from, filled once by the statements.
DBContext* Prepared() {
  static DBContext* prepared = new DBContext();
  return prepared;
}

// The one database the inputs run on, made equal to the prepared one first.
DBContext* Working() {
  static DBContext* working = new DBContext();
  return working;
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
  ScopedCurrentDB scope(Prepared());
  DBCursor c;
  if (!Populate(&c)) abort();
  return folders;
}

// True when the lists hold the same records, byte for byte and in the same
// order.
bool SameRecords(const Thing* a, const Thing* b, size_t size) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if (memcmp(a + 1, b + 1, size) != 0) return false;  // the record follows its container
  }
  return a == nullptr && b == nullptr;
}

// Makes db hold exactly the prepared records: a table an input changed is
// emptied and the prepared records copied in, one allocation and copy
// each, far cheaper than running the statements that made them. The lists'
// anchors stay where they are for a database's life, so they are looked up
// once.
void Restore() {
  DBContext* db = Working();
  DBContext* prepared = Prepared();
  static Thing* const* anchors = [db, prepared] {
    static Thing* list[2 * kTableCount];
    for (int i = 0; i < kTableCount; ++i) {
      list[2 * i] = db->Anchor(&TableList[i]);
      list[2 * i + 1] = prepared->Anchor(&TableList[i]);
    }
    return list;
  }();
  for (int i = 0; i < kTableCount; ++i) {
    const DBTable* t = &TableList[i];
    if (SameRecords(anchors[2 * i]->next, anchors[2 * i + 1]->next, static_cast<size_t>(t->record_size))) continue;
    db->ClearTable(t);
    for (void* r = prepared->FirstRecord(t); r != nullptr; r = prepared->NextRecord(r)) {
      void* copy = db->CreateThing(t);
      if (copy == nullptr) abort();
      memcpy(copy, r, static_cast<size_t>(t->record_size));
    }
  }
}

void Check(const char* result) {
  // Every answer fits one queue message.
  if (strlen(result) > static_cast<size_t>(kMaxResultLength)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Prepared on the first input that holds anything: libFuzzer's first
  // call, with an empty input, counts for no coverage, and the statements
  // that prepare the database belong to what the target reaches.
  static const Folders* folders = nullptr;
  if (folders == nullptr) {
    if (size == 0) return 0;
    folders = &StartRun();
  }
  if (size > 4096) return 0;
  Restore();
  ScopedCurrentDB scope(Working());
  DBCursor a;
  DBCursor b;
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
  // "call ExportBlobs" writes its pictures after answering.
  WaitForPictureExports();
  CheckFiles(*folders);
  return 0;
}
