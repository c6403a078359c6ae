// Import files and the database image, in one run:
//   db_import: importing keyed records, where every RECORD line checks that
//     its key is new. Ours keeps a key index for the import; the peer looks
//     each key up by walking the table (GetDBRecordWithStructStrKey), as a
//     plain reading of the import would.
//   db_restore: restoring the saved image of a 100,000-record database
//     against importing the same records from a text file.
//   db_save: writing that image (one write, fsync, rename, fsync of the
//     directory) in MB/s; the peer is the same bytes rewritten in place,
//     which a power cut can leave half written.
//
// Prints: BENCH <name> ours=<records/s or MB/s> peer=<...> ratio=<ours/peer> target=<x>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "database/field_text.h"
#include "database/query_parse.h"
#include "platform/debug_out.h"
#include "platform/settings.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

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
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The peer's import of RECORD lines: the same field stores, the duplicate
// check by walking the table.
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
      if (f == table->key_field && db.GetDBRecordWithStructStrKey(table, token) != nullptr) ok = false;
      if (ok && StoreFieldData(f, 0, record, token) != 0) ok = false;
    }
    if (!ok) continue;
    memcpy(db.CreateThing(table), record, static_cast<size_t>(table->record_size));
    ++added;
  }
  return added;
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/db_image_bench.XXXXXX";
  char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  Settings s = GetSettings();
  s.work_dir = dir;
  SetSettings(s);
  SetDebugSink([](std::string_view) {});

  // --- import: indexed key check against the table walk ---
  const int kKeyed = 30000;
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
  std::string big = LocationLines(65000) + "TABLE LocationSignature\n";
  for (int i = 0; i < 35000; ++i) big += "RECORD " + std::to_string(i) + " 7 1 200\n";
  WriteText(std::string(dir) + "/big.tbl", big);
  const int kBig = 100000;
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

    const int kSaves = 5;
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

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
