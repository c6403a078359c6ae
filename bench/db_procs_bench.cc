// Writing out the stored pictures, in one run:
//   export_blobs: ExportBlobs of 2,000 pictures of 120 full blocks (240,000
//     BlobData records, 47 MB of text), as the database start runs it, in
//     seconds; the peer writes the same decoded bytes to as many files with
//     one plain open, write and close each.
// Also prints the longest time a thread that wants DBImageMutex every
// millisecond (as the state processor's passes do) waits while another
// thread runs the statement "call ExportBlobs" under it and its pictures
// are written.
//
// Prints: BENCH <name> ours=<...> peer=<...> ratio=<ours/peer> target=<x>
// Runs in a new directory under $TMPDIR (else /tmp), removed at the end.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/cursor.h"
#include "database/db_context.h"
#include "database/db_procs.h"
#include "database/db_save.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "platform/settings.h"

namespace {

int g_pictures = 2000;  // smaller in the suite's run
constexpr int kBlocks = 120;
int g_rounds = 5;  // smaller in the suite's run

using bench::Fail;
using bench::Median;
using bench::Seconds;
using Clock = std::chrono::steady_clock;

std::string Base64(const unsigned char* bytes, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i + 2 < size; i += 3) {
    unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[v >> shift & 63];
  }
  return out;  // whole blocks of 171 bytes only: no padding needed
}

// The table, and each picture's decoded bytes for the peer.
std::vector<std::string> Fill(DBContext* db) {
  const DBTable* table = GetTableById(dbtable::BlobData);
  std::vector<std::string> pictures(g_pictures);
  unsigned seed = 12345;
  for (int blob = 0; blob < g_pictures; ++blob) {
    for (int block = 0; block < kBlocks; ++block) {
      unsigned char bytes[kBlobBlockBytes];
      for (unsigned char& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16);
      }
      auto* r = static_cast<dbrec::BlobData*>(db->CreateThing(table));
      if (r == nullptr) Fail("out of memory filling BlobData");
      r->Blob = static_cast<uint16_t>(blob);
      r->BlockNumber = static_cast<uint16_t>(block);
      std::string text = Base64(bytes, sizeof bytes);
      memcpy(r->Block, text.data(), text.size());  // 228 characters, no NUL: a full field
      pictures[blob].append(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
  }
  return pictures;
}

void PlainWrites(const std::string& dir, const std::vector<std::string>& pictures) {
  for (size_t blob = 0; blob < pictures.size(); ++blob) {
    std::string path = dir + "/" + std::to_string(blob) + ".png";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 ||
        write(fd, pictures[blob].data(), pictures[blob].size()) != static_cast<ssize_t>(pictures[blob].size())) {
      Fail("plain write failed");
    }
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::Smoke(argc, argv);
  g_pictures = bench::Workload(smoke, g_pictures, 200);
  g_rounds = bench::Workload(smoke, g_rounds, 2);
  const std::string root = bench::MakeRunDir("db_procs_bench");
  const std::string plain_dir = root + "/plain";
  std::filesystem::create_directories(root + "/reporting/blob");
  std::filesystem::create_directories(plain_dir);
  Settings s = GetSettings();
  s.work_dir = root;
  s.reporting_root = root + "/reporting";
  SetSettings(s);
  SetDebugSink([](std::string_view) {});
  if (CreateDBMutexes() != 0) Fail("no database mutexes");

  DBContext db;
  ScopedCurrentDB use(&db);
  std::vector<std::string> pictures = Fill(&db);

  // Taken in turns so that both see the same disk; each round starts from
  // a folder of existing files, as a restart would.
  std::vector<double> ours, peer;
  for (int round = 0; round < g_rounds; ++round) {
    auto t0 = Clock::now();
    if (ExportBlobs() != 0) Fail("ExportBlobs failed");
    ours.push_back(Seconds(t0));
    t0 = Clock::now();
    PlainWrites(plain_dir, pictures);
    peer.push_back(Seconds(t0));
  }
  for (int blob : {0, g_pictures / 2, g_pictures - 1}) {
    std::string path = root + "/reporting/blob/" + std::to_string(blob) + ".png";
    FILE* f = fopen(path.c_str(), "rb");
    std::string got(pictures[blob].size() + 1, '\0');
    size_t n = f != nullptr ? fread(got.data(), 1, got.size(), f) : 0;
    if (f != nullptr) fclose(f);
    got.resize(n);
    if (got != pictures[blob]) Fail("an exported picture differs from its blocks");
  }
  printf("export of %d pictures of %d blocks: median %.3f s (%.3f-%.3f); plain writes median %.3f s (%.3f-%.3f)\n",
         g_pictures, kBlocks, Median(ours), *std::min_element(ours.begin(), ours.end()),
         *std::max_element(ours.begin(), ours.end()), Median(peer), *std::min_element(peer.begin(), peer.end()),
         *std::max_element(peer.begin(), peer.end()));

  // The statement from a console, under the lock, while another thread
  // wants the lock every millisecond.
  QueryServices services = GetQueryServices();
  InstallProcedureServices(&services);
  SetQueryServices(&services);
  std::atomic<bool> exporting{true};
  std::atomic<bool> started{false};
  double longest_wait = 0;
  std::thread passes([&] {
    while (!started.load()) std::this_thread::yield();
    while (exporting.load()) {
      auto t0 = Clock::now();
      pthread_mutex_lock(DBImageMutex);
      longest_wait = std::max(longest_wait, Seconds(t0));
      pthread_mutex_unlock(DBImageMutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string answer;
  double held = 0;
  {
    DBCursor cursor;
    char statement[] = "call ExportBlobs";
    pthread_mutex_lock(DBImageMutex);
    started.store(true);
    const auto t0 = Clock::now();
    answer = DoQuery(&cursor, statement, 1);
    held = Seconds(t0);
    pthread_mutex_unlock(DBImageMutex);
  }
  // The statement answers once the pictures are copied; they are written
  // after it, without the lock.
  WaitForPictureExports();
  exporting.store(false);
  passes.join();
  if (answer != "OK: ExportBlobs writing " + std::to_string(g_pictures) + " pictures") {
    Fail("call ExportBlobs did not start its pictures");
  }
  printf("call ExportBlobs: held DBImageMutex %.3f s; longest wait for it %.3f s\n", held, longest_wait);

  double ratio = Median(ours) / Median(peer);
  printf("BENCH export_blobs ours=%.3f peer=%.3f ratio=%.2f target=4\n", Median(ours), Median(peer), ratio);
  std::filesystem::remove_all(root);
  return 0;
}
