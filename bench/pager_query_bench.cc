// The round trip of one paging-engine query (send on queue 8, reply on
// queue 14), in one run:
//   ours: the running state processor serves it, on the demo database;
//   peer: the same client against a bare thread that answers at once.
// Prints the medians in microseconds:
//   BENCH pager_query_rtt ours=<us> peer=<us> ratio=<ours/peer> target=3
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "database/db_hooks.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "pager/pager.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"
#include "state/assignment.h"
#include "state/lifecycle.h"
#include "state/simu.h"
#include "wire/message_types.h"

namespace {

int g_rounds = 2000;  // smaller in the suite's run
const char* const kQuery = "select dialprefix phoneaccesscode from settings";

double MedianRoundTripUs(PagerDBHandle* handle) {
  std::vector<double> us;
  char result[kPagerReplySize];
  for (int i = 0; i < g_rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (query_db(handle, kQuery, result) != 0) {
      fprintf(stderr, "pager_query_bench: query failed\n");
      exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::Smoke(argc, argv);
  g_rounds = bench::Workload(smoke, g_rounds, 200);
  SetDebugSink([](std::string_view) {});
  MyModule = 79;
  char dir[] = "/tmp/pager_benchXXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  CopyFile(std::string(DEMO_DIR) + "/default.tbl", std::string(dir) + "/default.tbl");
  CopyFile(std::string(DEMO_DIR) + "/volatile.tbl", std::string(dir) + "/volatile.tbl");
  Settings settings = GetSettings();
  settings.work_dir = dir;
  // The demo's resident picture is exported at the database's start: into
  // this run's folder, never the machine's installation.
  settings.PlaceInstallationAt(std::string(dir) + "/kv742");
  SetSettings(settings);
  if (hvQueueInit() != 0) return 1;

  // Peer: a bare thread that answers every request at once.
  std::atomic<bool> stop{false};
  std::thread bare([&stop] {
    unsigned char buf[kMsgBufferSize];
    const char settings_answer[] = "1 \"9\" \"\" ";
    const char connect_answer[] = "1 1";
    while (!stop) {
      int n = hvWaitMessage(kQueueDatman, buf, sizeof buf, 50);
      if (n < kMsgHeaderSize) continue;
      buf[n < kMsgBufferSize ? n : kMsgBufferSize - 1] = '\0';
      const bool connect = strstr(reinterpret_cast<char*>(buf + kMsgHeaderSize), "connect") != nullptr;
      const char* answer = connect ? connect_answer : settings_answer;
      const int size = static_cast<int>(strlen(answer)) + 1;
      MSGHDR h;
      memcpy(&h, buf, sizeof h);
      MSGHDR o{};
      o.msgtype = MSG_DB_RESULT;
      o.datalen = static_cast<uint16_t>(size);
      o.src_queue = kQueueDatman;
      o.src_module = 79;
      o.dst_queue = h.src_queue;
      o.dst_module = 79;
      o.dst_tag1 = h.src_tag1;
      o.dst_tag2 = h.src_tag2;
      unsigned char out[kMsgBufferSize];
      memcpy(out, &o, sizeof o);
      memcpy(out + kMsgHeaderSize, answer, static_cast<size_t>(size));
      hvSendMessage(h.src_queue, out, kMsgHeaderSize + size);
    }
  });
  PagerDBHandle peer_handle;
  const bool connected = open_handle(&peer_handle, 79, kQueuePagedb) == 0;
  const double peer = connected ? MedianRoundTripUs(&peer_handle) : 0;
  stop = true;
  bare.join();
  CloseComm(peer_handle.endpoint);
  if (!connected) return 1;

  // Ours: the server's own start, then its state processor serves.
  if (CreateDBMutexes() != 0 || InitDatabaseServer() != 0) return 1;
  PI_LockMutex(DBImageMutex);
  InstallAssignmentHooks();
  const int sm = InitStateProcessor();
  if (sm == 0) ReInstantiateTransmitters();
  PI_UnlockMutex(DBImageMutex);
  if (sm != 0) return 1;
  pthread_t simu;
  if (pthread_create(&simu, nullptr, simu_main, nullptr) != 0) return 1;
  PagerDBHandle handle;
  if (open_handle(&handle, 79, kQueuePagedb) != 0) return 1;
  const double ours = MedianRoundTripUs(&handle);
  ShuttingDown.store(1);
  hvWakeAllReaders();
  pthread_join(simu, nullptr);
  WakeDBImageMaint();
  JoinDBImageMaint();

  printf("BENCH pager_query_rtt ours=%.1f peer=%.1f ratio=%.2f target=3\n", ours, peer, ours / peer);
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) return 0;
  return 0;
}
