// The same statement work in this database and in SQLite's in-memory
// database, in one run, both given text statements (sqlite3_exec for
// SQLite), on a patient table of 10,000 records:
//   select by key, select with a where clause over every record, update by
//   key, and an insert followed by a delete.
//
// Prints one line per operation:
//   BENCH <name> ours=<ops/s> peer=<ops/s> ratio=<ours/peer> target=2
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "database/cursor.h"
#include "database/db_context.h"
#include "database/query.h"

namespace {

int g_records = 10000;  // smaller in the suite's run
constexpr int kLocations = 500;

// Answers are consumed alike on both sides: copied into one text.
std::string g_sink;
size_t g_checksum = 0;

int CollectRow(void*, int columns, char** values, char**) {
  for (int i = 0; i < columns; ++i) {
    if (values[i] != nullptr) g_sink += values[i];
    g_sink += ' ';
  }
  return 0;
}

class Ours {
 public:
  Ours() : scope_(&db_) {}
  const char* Run(const char* statement) {
    snprintf(buf_, sizeof buf_, "%s", statement);
    const char* r = DoQuery(&cursor_, buf_, 1);
    g_sink.assign(r);
    return r;
  }

 private:
  DBContext db_;
  ScopedCurrentDB scope_;
  DBCursor cursor_;
  char buf_[kMaxQueryLength + 1];
};

class Peer {
 public:
  Peer() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
      fprintf(stderr, "sqlite3_open failed\n");
      exit(1);
    }
  }
  ~Peer() { sqlite3_close(db_); }
  void Run(const char* statement) {
    g_sink.clear();
    char* err = nullptr;
    if (sqlite3_exec(db_, statement, CollectRow, nullptr, &err) != SQLITE_OK) {
      fprintf(stderr, "sqlite: %s: %s\n", statement, err != nullptr ? err : "?");
      sqlite3_free(err);
      exit(1);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

double OpsPerSecond(int ops, const std::function<void(int)>& op) {
  // One untimed pass warms caches, then the timed run.
  for (int i = 0; i < ops / 10; ++i) op(i);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) op(i);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ops / s;
}

void Report(const char* name, double ours, double peer) {
  printf("BENCH %s ours=%.0f peer=%.0f ratio=%.2f target=2\n", name, ours, peer, ours / peer);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::Smoke(argc, argv);
  g_records = bench::Workload(smoke, g_records, 1000);
  Ours ours;
  Peer peer;
  char s[kMaxQueryLength + 1];

  peer.Run(
      "CREATE TABLE patient (idx INTEGER PRIMARY KEY, name TEXT, image INTEGER, defaultlocation INTEGER, "
      "defaultside INTEGER)");
  peer.Run("BEGIN");
  for (int i = 0; i < g_records; ++i) {
    int location = i % kLocations;
    int side = (i / kLocations) % 3;
    snprintf(s, sizeof s,
             "insert into patient index name image defaultlocation defaultside values %d \"Patient %05d\" 0 %d %d", i,
             i, location, side);
    if (strncmp(ours.Run(s), "OK:", 3) != 0) {
      fprintf(stderr, "insert failed: %s\n", g_sink.c_str());
      return 1;
    }
    snprintf(s, sizeof s, "INSERT INTO patient VALUES (%d, 'Patient %05d', 0, %d, %d)", i, i, location, side);
    peer.Run(s);
  }
  peer.Run("COMMIT");

  std::mt19937 rng(742);
  std::vector<int> keys(4096);
  for (int& k : keys) k = static_cast<int>(rng() % g_records);
  auto key = [&](int i) { return keys[static_cast<size_t>(i) % keys.size()]; };

  // Select by key.
  {
    double o = OpsPerSecond(20000, [&](int i) {
      snprintf(s, sizeof s, "select name defaultlocation from patient where index = %d", key(i));
      g_checksum += strlen(ours.Run(s));
    });
    double p = OpsPerSecond(20000, [&](int i) {
      snprintf(s, sizeof s, "SELECT name, defaultlocation FROM patient WHERE idx = %d", key(i));
      peer.Run(s);
      g_checksum += g_sink.size();
    });
    Report("db_query_select_by_key", o, p);
  }
  // Select with a where clause: every record is tested, about ten pass.
  {
    double o = OpsPerSecond(2000, [&](int i) {
      snprintf(s, sizeof s, "quickselect index name from patient where defaultlocation = %d and defaultside = 1",
               key(i) % kLocations);
      g_checksum += strlen(ours.Run(s));
    });
    double p = OpsPerSecond(2000, [&](int i) {
      snprintf(s, sizeof s, "SELECT idx, name FROM patient WHERE defaultlocation = %d AND defaultside = 1",
               key(i) % kLocations);
      peer.Run(s);
      g_checksum += g_sink.size();
    });
    Report("db_query_select_where", o, p);
  }
  // Update by key.
  {
    double o = OpsPerSecond(20000, [&](int i) {
      snprintf(s, sizeof s, "update patient set image = %d where index = %d", i & 0xffff, key(i));
      g_checksum += strlen(ours.Run(s));
    });
    double p = OpsPerSecond(20000, [&](int i) {
      snprintf(s, sizeof s, "UPDATE patient SET image = %d WHERE idx = %d", i & 0xffff, key(i));
      peer.Run(s);
    });
    Report("db_query_update_by_key", o, p);
  }
  // Insert then delete (one operation is the pair).
  {
    double o = OpsPerSecond(10000, [&](int i) {
      int k = 20000 + i % 1000;
      snprintf(s, sizeof s,
               "insert into patient index name image defaultlocation defaultside values %d \"New %d\" 1 2 1", k, k);
      g_checksum += strlen(ours.Run(s));
      snprintf(s, sizeof s, "delete from patient where index = %d", k);
      g_checksum += strlen(ours.Run(s));
    });
    double p = OpsPerSecond(10000, [&](int i) {
      int k = 20000 + i % 1000;
      snprintf(s, sizeof s, "INSERT INTO patient VALUES (%d, 'New %d', 1, 2, 1)", k, k);
      peer.Run(s);
      snprintf(s, sizeof s, "DELETE FROM patient WHERE idx = %d", k);
      peer.Run(s);
    });
    Report("db_query_insert_delete", o, p);
  }
  fprintf(stderr, "checksum %zu\n", g_checksum);
  return 0;
}
