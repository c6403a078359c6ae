// Import files and the database image, in one run:
//   db_image_import: importing a full-scale database (15,045 transmitters,
//     10,200 foreign devices, the stations of 80 modules, every other table
//     at a working size) from one text file; ours in seconds against the
//     1 s a start-up may spend on it.
//   db_image_save: saving that database's image (build, one write, fsync,
//     rename, fsync of the directory) in MB/s against writing the same bytes
//     to a new file with one plain write and fsync.
//   db_import: importing keyed records, where every RECORD line checks that
//     its key is new. Ours keeps a key index for the import; the peer looks
//     each key up by walking the table, as a plain reading of the import
//     would.
//   db_restore: restoring the saved image of a 100,000-record database
//     against importing the same records from a text file.
//   db_save: writing that image in MB/s; the peer is the same bytes
//     rewritten in place, which a power cut can leave half written.
// The full-scale image is also restored, and both the imported and the
// restored database must give the image of the records the text was made
// from (compared by hash). The text is made in a child process, so the peak
// memory printed (getrusage) after each stage is the database's own.
//
// Prints: BENCH <name> ours=<...> peer=<...> ratio=<ours/peer> target=<x>
// Runs in a new directory under $TMPDIR (else /tmp), removed at the end.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "database/field_text.h"
#include "database/query_parse.h"
#include "platform/debug_out.h"
#include "platform/settings.h"

namespace {

double PeakMegabytes() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

using bench::Fail;
using bench::Median;
using bench::Seconds;

std::string LocationLines(int count) {
  std::string text = "TABLE Location\n";
  for (int i = 0; i < count; ++i) {
    text += "RECORD " + std::to_string(i) + " \"Room " + std::to_string(i) + "\" \"AB\" 1 2 0 1\n";
  }
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  if (fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) Fail("writing import text failed");
}

// The peer's import of RECORD lines: the same field stores, the duplicate
// check by walking the table's list record by record (the context's own
// key lookups use its key index, so they would not show the walk).
bool KeyInTable(DBContext& db, const DBTable* table, const uint8_t* record) {
  const DBField* key = table->key_field;
  for (void* r = db.FirstRecord(table); r != nullptr; r = db.NextRecord(r)) {
    if (memcmp(static_cast<const uint8_t*>(r) + key->offset, record + key->offset, key->size) == 0) return true;
  }
  return false;
}

int PeerImport(const std::string& text) {
  const DBTable* table = GetTableByName("Location");
  DBContext& db = CurrentDB();
  std::string copy = text;
  char* save = nullptr;
  int added = 0;
  for (char* line = strtok_r(copy.data(), "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
    if (strncmp(line, "RECORD ", 7) != 0) continue;
    QueryTokenizer tok(line + 7);
    uint8_t record[512] = {};
    bool ok = true;
    for (const DBField* f = table->fields; ok && f->name != nullptr; ++f) {
      char* token = tok.Next();
      if (token == nullptr) {
        ok = false;
        break;
      }
      if (StoreFieldData(f, 0, record, token) != 0) ok = false;
      if (ok && f == table->key_field && KeyInTable(db, table, record)) ok = false;
    }
    if (!ok) continue;
    memcpy(db.CreateThing(table), record, static_cast<size_t>(table->record_size));
    ++added;
  }
  return added;
}

// --- the full-scale database ----------------------------------------------------

constexpr int kModules = 80;
constexpr int kStationsPerModule = 128;
constexpr int kStations = kModules * kStationsPerModule;

// Records per table. Counts above a table's limit are cut to the limit
// (Module holds 76 records, Staff 256); tables the import refuses (limit 0,
// kept only in the image) are made with CreateThing. Tables missing here
// (the volatile ones) are not saved and stay empty.
struct TableSize {
  const char* table;
  int count;
};
constexpr TableSize kFullScale[] = {
    {"ConfigurationKey", 1},
    {"SystemInfo", 1},
    {"Setting", 4},
    {"Settings", 1},
    {"CentralSettings", 1},
    {"PagerSettings", 1},
    {"PagingPriority", 4},
    {"PhoneSettings", 1},
    {"Inovonics", 1},
    {"Rondish", 1},
    {"VersusSettings", 1},
    {"HL7Settings", 1},
    {"SMTPSettings", 1},
    {"CMSettings", 1},
    {"CMPhoneNumber", 8},
    {"SerialPort", 16},
    {"Access", 30},
    {"Station", kStations},
    {"RemoteStations", 1406},
    {"Zone", 128},
    {"HardwareDefinition", 82},
    {"CallMapping", 64},
    {"CallType", 54},
    {"CallFilter", 30},
    {"FaultFilter", 30},
    {"Module", kModules},
    {"MasterButtons", 4000},
    {"MasterSettings", 40},
    {"KV782Settings", 40},
    {"CheckInTimes", 30},
    {"CheckInAssignments", 256},
    {"RoundingSettings", 1},
    {"RoundingSchedules", 30},
    {"RoundingAssignments", 256},
    {"Transmitter", 15045},
    {"Location", kModules * 100},
    {"ProximityMap", 25},
    {"StationLocation", 1406},
    {"LocationSignature", kModules * 100 * 4},
    {"BlobData", 25 * 200},
    {"Patient", 4000},
    {"PatientField", 20},
    {"PatientData", 4000 * 3},
    {"PatientLocation", 4000},
    {"Staff", 500},
    {"StaffType", 15},
    {"StaffGroup", 64},
    {"Shift", 30},
    {"Equipment", 2000},
    {"DeviceAssignment", 20000},
    {"Assignment", 512},
    {"TextMessage", 50},
    {"ScheduledMessage", 100},
    {"Pager", 256},
    {"Phone", 256},
    {"MobileApp", 255},
    {"Badge", 5000},
    {"Email", 256},
    {"BadgeSensor", 1000},
    {"Monitor", 64},
    {"TV", 64},
    {"Interfaces", 16},
    {"ForeignDevice", 10200},
    {"ForeignRuleSets", 16},
    {"ForeignRules", 256},
    {"ForeignParseField", 512},
    {"ForeignFilterTerm", 512},
    {"ForeignDeviceOptions", 10200},
    {"Reports", 32},
    {"Point", 256},
};

int CountFor(const DBTable* t, int wanted) {
  if (t->max_records > 0 && wanted > t->max_records) return t->max_records;
  // A one-byte key gives at most 256 distinct keys, less the reserved one.
  if (t->key_field != nullptr && ItemSize(t->key_field) == 1 && wanted > 256) wanted = 256;
  if (t->key_field != nullptr && t->has_reserved_key && ItemSize(t->key_field) == 1 && wanted > 255) wanted = 255;
  return wanted;
}

void PutNumber(uint8_t* at, int size, uint32_t v) {
  if (size == 1) at[0] = static_cast<uint8_t>(v);
  if (size == 2) {
    uint16_t x = static_cast<uint16_t>(v);
    memcpy(at, &x, 2);
  }
  if (size == 4) memcpy(at, &v, 4);
}

// Text of at most size - 1 characters (one when the field holds one). The
// texts made here never hold a character the import treats specially
// (quote, ';', '$').
void PutText(uint8_t* at, int size, const std::string& text) {
  size_t n = std::min(text.size(), static_cast<size_t>(size > 1 ? size - 1 : 1));
  memcpy(at, text.data(), n);
}

// Distinct key text for record i, within `size` characters.
std::string KeyText(int i, int size) {
  char text[16];
  if (size == 1) {
    snprintf(text, sizeof text, "%c", 'A' + i % 26);
  } else {
    snprintf(text, sizeof text, "K%d", i);
  }
  return text;
}

// One field of record i, from the field's kind; values are spread but stay
// valid (enumerated values are real symbols, keys are distinct).
void FillField(const DBTable* t, const DBField* f, int i, uint8_t* record) {
  bool is_key = f == t->key_field;
  uint16_t base = FieldBaseType(f);
  const Symbols* symbols = (f->type == DBFLD_DEFTYPE && f->deftype != nullptr) ? f->deftype->symbols : nullptr;
  int item = ItemSize(f);
  int elements = f->array_count == 0 ? 1 : static_cast<int>(f->array_count);
  for (int e = 0; e < elements; ++e) {
    uint8_t* at = record + f->offset + e * item;
    if (base == DBFLD_TEXT) {
      PutText(at, item, is_key ? KeyText(i, item) : std::string(f->name) + " " + std::to_string(i));
    } else if (base == DBFLD_STRUCT) {
      for (int b = 0; b < item; ++b) at[b] = static_cast<uint8_t>((i * 31 + b * 7 + e) & 0xff);
    } else if (is_key) {
      uint32_t skip = (t->has_reserved_key && t->reserved_key == 0) ? 1 : 0;
      uint32_t v = static_cast<uint32_t>(i) + skip;
      if (symbols != nullptr) v = static_cast<uint32_t>(symbols[v].value);
      PutNumber(at, item, v);
    } else if (symbols != nullptr) {
      int n = 0;
      while (symbols[n].name != nullptr) ++n;
      PutNumber(at, item, static_cast<uint32_t>(symbols[(i + e + f->offset) % n].value));
    } else {
      uint32_t v = static_cast<uint32_t>(i * 13 + e * 5 + f->offset);
      if (item == 1) v %= 200;  // flags and small counts stay small
      PutNumber(at, item, v);
    }
  }
}

// Realistic values where the tables' own fields matter to a reader of the
// image; everything else comes from FillField.
void Touch(const DBTable* t, int i, uint8_t* record) {
  if (t->id == dbtable::Station) {
    auto* s = reinterpret_cast<dbrec::Station*>(record);
    s->Index = static_cast<uint8_t>(i % kStationsPerModule);
    s->Module = static_cast<uint8_t>(1 + i / kStationsPerModule);
    s->Port = static_cast<uint8_t>(s->Index / 32);
    s->Address = static_cast<uint8_t>(s->Index % 32);
    s->Exists = 1;
    s->HWType = static_cast<uint8_t>(dbsym::HWID_WB788Q2);
  } else if (t->id == dbtable::Transmitter) {
    auto* x = reinterpret_cast<dbrec::Transmitter*>(record);
    x->ID = 0x100000u + static_cast<uint32_t>(i) * 3u;
    char name[16];
    snprintf(name, sizeof name, "T%05d", i % 100000);
    memset(x->Name, 0, sizeof x->Name);
    memcpy(x->Name, name, strlen(name));
    x->HWType = static_cast<uint8_t>(dbsym::HWID_ZR252);
    x->InUse = 1;
  } else if (t->id == dbtable::ForeignDevice) {
    auto* d = reinterpret_cast<dbrec::ForeignDevice*>(record);
    char id[32];
    snprintf(id, sizeof id, "device-%05d", i % 100000);
    memset(d->ID, 0, sizeof d->ID);
    memcpy(d->ID, id, strlen(id));
    d->Enabled = 1;
  } else if (t->id == dbtable::Location) {
    auto* l = reinterpret_cast<dbrec::Location*>(record);
    memset(l->Name, 0, sizeof l->Name);
    snprintf(l->Name, sizeof l->Name, "Wing %d Room %d", i / 100 + 1, i % 100 + 1);
    memcpy(l->Sides, "AB", 2);
  }
}

// Appends the RECORD line of one record, fields as the import reads them.
void AppendRecordLine(const DBTable* t, const uint8_t* record, std::string* text) {
  static char buf[kImportLineLength + 1];
  FieldTextOut out = MakeFieldTextOut(buf, sizeof buf);
  for (const DBField* f = t->fields; f->name != nullptr; ++f) {
    if (DumpFieldValue(f, record, &out) != 0) Fail("a record does not fit on one import line");
  }
  *text += "RECORD ";
  text->append(out.buf, out.len);
  *text += "\n";
}

// Fills the current context with the full-scale records by CreateThing and,
// unless image_only_tables is set, gives the import text of every table the
// import accepts. With image_only_tables set only the tables the import
// refuses (limit 0, kept in the image alone) are filled. Returns the number
// of records made.
long MakeFullScale(bool image_only_tables, std::string* text) {
  long records = 0;
  for (const TableSize& ts : kFullScale) {
    const DBTable* t = GetTableByName(ts.table);
    if (t == nullptr) Fail("unknown table in the full-scale list");
    if (t->is_volatile) continue;
    bool by_import = t->max_records != 0;
    if (image_only_tables && by_import) continue;
    if (by_import) *text += std::string("TABLE ") + t->name + "\n";
    int count = CountFor(t, ts.count);
    for (int i = 0; i < count; ++i) {
      uint8_t record[kDBImageRecordBuffer] = {};
      for (const DBField* f = t->fields; f->name != nullptr; ++f) FillField(t, f, i, record);
      Touch(t, i, record);
      void* made = CurrentDB().CreateThing(t);
      if (made == nullptr) Fail("out of memory");
      memcpy(made, record, static_cast<size_t>(t->record_size));
      if (by_import) AppendRecordLine(t, record, text);
    }
    records += count;
  }
  return records;
}

// FNV-1a over the image: enough to tell two images apart without keeping
// a second copy in memory.
uint64_t ImageHash(const unsigned char* bytes, size_t length) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h ^ length;
}

// The image of the current context; the bytes stay valid until the next
// build or save.
const unsigned char* ImageOfCurrent(size_t* length) {
  unsigned char* bytes = nullptr;
  if (BuildDatabaseImage(&bytes, length) != 0) Fail("building the image failed");
  return bytes;
}

uint64_t HashOfCurrent() {
  size_t length = 0;
  const unsigned char* bytes = ImageOfCurrent(&length);
  return ImageHash(bytes, length);
}

// One plain save: a new file, one write, fsync, close.
void PlainWrite(const std::string& path, const unsigned char* bytes, size_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, bytes, length) != static_cast<ssize_t>(length) || fsync(fd) != 0) {
    Fail("plain write failed");
  }
  close(fd);
}

struct MadeText {
  long records;
  uint64_t text_bytes;
  uint64_t image_bytes;
  uint64_t image_hash;
};

// Makes the import text and the hash of the image it must give in a child
// process, so the memory spent making them does not count in this process's
// peak.
MadeText MakeTextInChild(const std::string& dir) {
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe failed");
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    close(fds[0]);
    DBContext direct;
    ScopedCurrentDB use(&direct);
    std::string text;
    MadeText made{};
    made.records = MakeFullScale(false, &text);
    made.text_bytes = text.size();
    WriteText(dir + "/fullscale.tbl", text);
    size_t length = 0;
    const unsigned char* bytes = ImageOfCurrent(&length);
    made.image_bytes = length;
    made.image_hash = ImageHash(bytes, length);
    _exit(write(fds[1], &made, sizeof made) == static_cast<ssize_t>(sizeof made) ? 0 : 1);
  }
  close(fds[1]);
  MadeText made{};
  ssize_t got = read(fds[0], &made, sizeof made);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof made) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("making the full-scale import text failed");
  }
  return made;
}

// Imports the full-scale text into a new database, saves it against the
// plain write and leaves its image as "database.img". Returns the import's
// seconds.
double FullScaleImportAndSave(const std::string& dir, const MadeText& made) {
  DBContext imported;
  ScopedCurrentDB use(&imported);
  // The image-only tables are there before the import, as a restored image
  // would have left them.
  std::string unused;
  MakeFullScale(true, &unused);
  double before_import = PeakMegabytes();

  auto t0 = std::chrono::steady_clock::now();
  if (DBFileImport("fullscale.tbl", 0) != 0) Fail("full-scale import reported errors");
  double import_s = Seconds(t0);
  double after_import = PeakMegabytes();
  if (HashOfCurrent() != made.image_hash) Fail("full-scale import does not hold the records it was given");
  printf("full-scale import: %.3f s, peak memory %.1f MB (%.1f MB before the import)\n", import_s, after_import,
         before_import);
  printf("BENCH db_image_import ours=%.3f peer=1.0 ratio=%.3f target=1\n", import_s, import_s / 1.0);

  // Save against a plain write of the same bytes to a new file, taken in
  // turns so both see the same disk.
  const int kRounds = 7;
  std::vector<double> ours, peer;
  size_t image_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    pthread_mutex_lock(DBImageMutex);
    pthread_mutex_lock(DBFileMutex);
    t0 = std::chrono::steady_clock::now();
    int rc = SaveDatabaseImage();
    ours.push_back(Seconds(t0));
    pthread_mutex_unlock(DBFileMutex);
    pthread_mutex_unlock(DBImageMutex);
    if (rc != 0) Fail("full-scale save failed");
    const unsigned char* bytes = ImageOfCurrent(&image_bytes);
    std::string plain = dir + "/plain" + std::to_string(round) + ".img";
    t0 = std::chrono::steady_clock::now();
    PlainWrite(plain, bytes, image_bytes);
    peer.push_back(Seconds(t0));
    // Removed at once, so each turn starts from the same disk: one image and
    // no pile of earlier copies.
    unlink(plain.c_str());
  }
  double ours_mbs = image_bytes / 1e6 / Median(ours);
  double peer_mbs = image_bytes / 1e6 / Median(peer);
  printf("full-scale save of %zu bytes: median %.4f s (%.4f-%.4f); plain write+fsync median %.4f s (%.4f-%.4f)\n",
         image_bytes, Median(ours), *std::min_element(ours.begin(), ours.end()),
         *std::max_element(ours.begin(), ours.end()), Median(peer), *std::min_element(peer.begin(), peer.end()),
         *std::max_element(peer.begin(), peer.end()));
  printf("BENCH db_image_save ours=%.1f peer=%.1f ratio=%.2f target=0.5\n", ours_mbs, peer_mbs, ours_mbs / peer_mbs);

  // Where the save's time goes: building the image in memory, and the
  // crash-safe file write of the built bytes.
  std::vector<double> build, sector;
  for (int round = 0; round < kRounds; ++round) {
    t0 = std::chrono::steady_clock::now();
    const unsigned char* bytes = ImageOfCurrent(&image_bytes);
    build.push_back(Seconds(t0));
    t0 = std::chrono::steady_clock::now();
    if (SaveImageSector("database.img", bytes, static_cast<int>(image_bytes)) != 0) Fail("image write failed");
    sector.push_back(Seconds(t0));
  }
  printf("full-scale save parts: build %.4f s, file write (temporary file, fsync, rename, directory fsync) %.4f s\n",
         Median(build), Median(sector));
  printf("peak memory with the save buffer: %.1f MB\n", PeakMegabytes());
  return import_s;
}

void FullScale(const std::string& dir) {
  MadeText made = MakeTextInChild(dir);
  printf("full-scale database: %ld records, import text %.1f MB, image %.1f MB\n", made.records, made.text_bytes / 1e6,
         made.image_bytes / 1e6);
  double import_s = FullScaleImportAndSave(dir, made);

  DBContext restored;
  ScopedCurrentDB use(&restored);
  auto t0 = std::chrono::steady_clock::now();
  if (RestoreDatabase() != 0) Fail("full-scale restore failed");
  double restore_s = Seconds(t0);
  if (HashOfCurrent() != made.image_hash) Fail("full-scale restore does not give back the saved records");
  printf("full-scale restore: %.3f s (import %.3f s), peak memory %.1f MB\n", restore_s, import_s, PeakMegabytes());
  unlink((dir + "/database.img").c_str());
  unlink((dir + "/fullscale.tbl").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A tenth of the records and one save in the suite's run.
  const bool smoke = bench::Smoke(argc, argv);
  const int scale = smoke ? 10 : 1;
  const std::string run_dir = bench::MakeRunDir("db_image_bench");
  const char* dir = run_dir.c_str();
  Settings s = GetSettings();
  s.work_dir = dir;
  SetSettings(s);
  SetDebugSink([](std::string_view) {});

  // First, so the peak memory printed is the full-scale database's own.
  printf("peak memory at start: %.1f MB\n", PeakMegabytes());
  FullScale(dir);

  // --- import: indexed key check against the table walk ---
  const int kKeyed = 30000 / scale;
  std::string keyed = LocationLines(kKeyed);
  WriteText(std::string(dir) + "/keyed.tbl", keyed);
  double ours_import, peer_import;
  {
    DBContext db;
    ScopedCurrentDB use(&db);
    auto t0 = std::chrono::steady_clock::now();
    if (DBFileImport("keyed.tbl", 0) != 0 || db.RecordCount(GetTableByName("Location")) != kKeyed) {
      fprintf(stderr, "import failed\n");
      return 1;
    }
    ours_import = kKeyed / Seconds(t0);
  }
  {
    DBContext db;
    ScopedCurrentDB use(&db);
    auto t0 = std::chrono::steady_clock::now();
    if (PeerImport(keyed) != kKeyed) {
      fprintf(stderr, "peer import failed\n");
      return 1;
    }
    peer_import = kKeyed / Seconds(t0);
  }
  printf("BENCH db_import ours=%.0f peer=%.0f ratio=%.1f target=10\n", ours_import, peer_import,
         ours_import / peer_import);

  // --- restore against import of 100,000 records ---
  std::string big = LocationLines(65000 / scale) + "TABLE LocationSignature\n";
  for (int i = 0; i < 35000 / scale; ++i) big += "RECORD " + std::to_string(i) + " 7 1 200\n";
  WriteText(std::string(dir) + "/big.tbl", big);
  const int kBig = 100000 / scale;
  double import_rate, restore_rate, save_mbs, inplace_mbs;
  size_t image_bytes = 0;
  {
    DBContext db;
    ScopedCurrentDB use(&db);
    auto t0 = std::chrono::steady_clock::now();
    if (DBFileImport("big.tbl", 0) != 0) {
      fprintf(stderr, "big import failed\n");
      return 1;
    }
    import_rate = kBig / Seconds(t0);
    printf("import of %d records: %.3f s\n", kBig, kBig / import_rate);

    const int kSaves = smoke ? 1 : 5;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSaves; ++i) {
      if (SaveDatabaseImage() != 0) {
        fprintf(stderr, "save failed\n");
        return 1;
      }
    }
    double save_s = Seconds(t0) / kSaves;
    unsigned char* bytes = nullptr;
    BuildDatabaseImage(&bytes, &image_bytes);
    save_mbs = image_bytes / 1e6 / save_s;

    // Peer: the same bytes rewritten in place (no temporary file, no rename).
    std::string path = std::string(dir) + "/inplace.img";
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSaves; ++i) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || write(fd, bytes, image_bytes) != static_cast<ssize_t>(image_bytes) || fsync(fd) != 0) {
        fprintf(stderr, "in-place write failed\n");
        return 1;
      }
      close(fd);
    }
    inplace_mbs = image_bytes / 1e6 / (Seconds(t0) / kSaves);
  }
  {
    DBContext db;
    ScopedCurrentDB use(&db);
    auto t0 = std::chrono::steady_clock::now();
    if (RestoreDatabase() != 0) {
      fprintf(stderr, "restore failed\n");
      return 1;
    }
    restore_rate = kBig / Seconds(t0);
  }
  printf("image of %d records: %zu bytes, restore %.3f s\n", kBig, image_bytes, kBig / restore_rate);
  printf("BENCH db_restore ours=%.0f peer=%.0f ratio=%.1f target=2\n", restore_rate, import_rate,
         restore_rate / import_rate);
  printf("BENCH db_save ours=%.1f peer=%.1f ratio=%.2f target=0.15\n", save_mbs, inplace_mbs, save_mbs / inplace_mbs);
  printf("peak memory at the end: %.1f MB\n", PeakMegabytes());

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
