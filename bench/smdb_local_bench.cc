// A statement answered by this module's own database: from the sending
// action through the local result ring to the result event dispatched to an
// API paired monitor on its real machines, against the statement run alone.
// The short cut should cost little beyond the statement itself.
//
// Prints:
//   BENCH smdb_local ours=<us per query> peer=<us per statement> ratio=<peer/ours> target=0.5
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_server.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"
#include "screens/screen_data.h"
#include "screens/smdb_query.h"
#include "state/intake.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"

namespace {

int g_queries = 20000;  // smaller in the suite's run
int g_runs = 7;         // smaller in the suite's run
constexpr const char* kStatement = "select name zones callfilter from monitor where index = %d";

void DrainAll() {
  uint8_t buffer[kQueueItemSize];
  for (int q : {kQueueEvtif, kQueueModbus, kQueueSme}) {
    while (hvReadMessage(q, buffer, sizeof buffer) >= kMsgHeaderSize) {
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::Smoke(argc, argv);
  g_queries = bench::Workload(smoke, g_queries, 2000);
  g_runs = bench::Workload(smoke, g_runs, 3);
  MyModule = 79;
  if (hvQueueInit() != 0 || InitDatabaseService() != 0) return 1;
  DBContext db;
  ScopedCurrentDB scope(&db);
  auto* m = static_cast<dbrec::Monitor*>(db.CreateThing(GetTableByName("Monitor")));
  m->Index = 5;
  m->PairedModule = 12;
  m->PairedIndex = 70;
  InstallDeviceLifecycleHooks();
  InstallScreenHooks();
  InstallIntakeHooks();
  const DeviceDef* def = GetDeviceDefByType(56);
  if (def == nullptr) return 1;
  Device* device = InstantiateDevice(def, 79, 79, kMonitorPort, 5, kMonitorPort, 5, 0);
  if (device == nullptr) return 1;
  RunQueuedEvents();
  DrainAll();

  std::vector<double> ours, peer;
  for (int run = 0; run < g_runs; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < g_queries; ++i) {
      SendSMDBQuery(device, 79, 1313, kStatement, 5);
      RunQueuedEvents();
    }
    ours.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                   g_queries);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < g_queries; ++i) RunSMQuery(kStatement, 5);
    peer.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                   g_queries);
    DrainAll();
  }
  const double o = Median(ours), p = Median(peer);
  std::printf("BENCH smdb_local ours=%.3f peer=%.3f ratio=%.3f target=0.5\n", o, p, p / o);
  return 0;
}
