// 10,200 mobile foreign devices (badges of care aides) each report a new
// location every second for a minute, on their real machines. Every report
// tells the station left and the station reached; each notice must come
// once, the leaving one before the arriving one.
//
// Prints: BENCH fd_location ours=<reports/s> peer=10200 ratio=<ours/peer> target=10
// (peer: the reports a full site sends each second).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/schema.h"
#include "bench/bench_support.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/actions.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"

namespace {

constexpr int kDevices = kForeignCount;
constexpr int kLocations = 64;
int g_seconds = 60;  // simulated seconds; fewer in the suite's run
constexpr int kArriving = 1716, kLeaving = 1717;

std::vector<int> g_notices;  // codes in the order the stations heard them

// Appends the type of the event now being handled, so each station notice lands in arrival order;
// with no current event nothing is recorded and the count check below fails.
void Record(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  if (CurrentEvent != nullptr) g_notices.push_back(CurrentEvent->type);
}
const FuncEntry kRecordList[] = {{&Record, 0, 0, 0}};
// Both codes run the same function list, so leaving and arriving notices go to the one vector and
// only their order tells them apart.
const TransitionDef kStationTransitions[] = {{kArriving, 0, 1, kRecordList}, {kLeaving, 0, 1, kRecordList}};
const StateDef kStationStates[] = {{nullptr, nullptr, kStationTransitions, 0, 0, 2}};
const MachineDef kStationMachine = {nullptr, kStationStates, 0, kSideAny, 1, "bench_sta_Station_000"};
const MachineDef* const kStationMachines[] = {&kStationMachine, nullptr};
const DeviceDef kStationDef = {"BenchStation", kStationMachines, nullptr, nullptr, 60};

// Casts whatever CreateThing returns to R, so the caller must pass the table that matches R.
template <class R>
R* Add(DBContext& db, uint32_t table) {
  return static_cast<R*>(db.CreateThing(GetTableById(table)));
}

}  // namespace

int main(int argc, char** argv) {
  g_seconds = bench::Workload(bench::Smoke(argc, argv), g_seconds, 5);
  SetDebugSink([](std::string_view) {});
  MyModule = 79;
  if (hvQueueInit() != 0) return 1;
  FakeClockSource clock;
  // A fixed start time makes every run see the same clock.
  clock.Set(1765724692, 1000);
  SetClockSource(&clock);
  ResetEngine();
  InstallDeviceLifecycleHooks();
  DBContext db;
  ScopedCurrentDB scope(&db);
  // Staff index 3 is the OwnerIndex every device assignment below points at.
  auto* staff = Add<dbrec::Staff>(db, dbtable::Staff);
  staff->Index = 3;
  staff->Type = 2;
  for (int l = 0; l < kLocations; ++l) {
    auto* sl = Add<dbrec::StationLocation>(db, dbtable::StationLocation);
    sl->StationModule = 79;
    sl->StationIndex = static_cast<uint8_t>(l);
    sl->Location = static_cast<uint16_t>(l);
    InstantiateDevice(&kStationDef, 79, 255, l / 32, l % 32, l / 32, l % 32, 0);
  }
  std::vector<std::pair<int, int>> places;
  for (int i = 0; i < kDevices; ++i) {
    auto* f = Add<dbrec::ForeignDevice>(db, dbtable::ForeignDevice);
    f->Index = static_cast<uint16_t>(i);
    f->Enabled = 1;
    f->DeviceType = 1;
    // Each device starts with no location, so its first report has no station to leave; this is
    // why second 0 expects only arriving notices.
    f->Location = 0xffff;
    f->LocationSide = 2;
    auto* a = Add<dbrec::DeviceAssignment>(db, dbtable::DeviceAssignment);
    a->DeviceIndex = static_cast<uint32_t>(i);
    a->DeviceType = 4;
    a->OwnerType = 0;
    a->OwnerIndex = 3;
    int line = 0, address = 0;
    ForeignPortAddress(i, &line, &address);
    if (InstantiateDeviceNamed("ForeignDevice", 79, 255, line, address, line, address, 0) == nullptr) return 1;
    places.push_back({line, address});
  }
  // Creation work is drained before timing starts, so it never counts toward busy.
  RunQueuedEvents();
  ServiceTimers();

  double busy = 0;
  for (int second = 0; second < g_seconds; ++second) {
    g_notices.clear();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDevices; ++i) {
      EVTMSG e = {};
      e.type = 908;  // ForeignLocationSet
      // Device i reports location (i + second) % 64, which changes by one every second (device 5:
      // 7 in second 2, 8 in second 3; 63 wraps to 0), so every later report moves it to another
      // station.
      e.data2 = (i + second) % kLocations;
      e.side = 2;
      e.dst_module = 79;
      e.dst_type = 75;
      e.dst_line = static_cast<uint8_t>(places[i].first);
      e.dst_address = static_cast<uint8_t>(places[i].second);
      DispatchEvent(&e, nullptr);
      // Draining after each report keeps one device's two notices adjacent, which the even/odd
      // check relies on.
      RunQueuedEvents();
    }
    clock.Advance(1);
    ServiceTimers();
    RunQueuedEvents();
    // Only dispatch, clock advance and timers are timed; the checks below are not.
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each report: leaving then arriving (only arriving the first second).
    const size_t expected = static_cast<size_t>(kDevices) * (second == 0 ? 1 : 2);
    // With 10 devices this is 10 notices in second 0 and 20 in each later second.
    if (g_notices.size() != expected) {
      std::printf("fd_location: second %d: %zu notices, expected %zu\n", second, g_notices.size(), expected);
      return 1;
    }
    for (size_t k = 0; k < g_notices.size(); ++k) {
      // From second 1 on, even positions must be leaving and odd ones arriving.
      const int want = second == 0 ? kArriving : (k % 2 == 0 ? kLeaving : kArriving);
      if (g_notices[k] != want) {
        std::printf("fd_location: second %d: notice %zu is %d, expected %d\n", second, k, g_notices[k], want);
        return 1;
      }
    }
  }
  // Reports per second of processing: 10 devices for 60 s in 0.5 s busy gives 1,200.
  const double rate = kDevices * static_cast<double>(g_seconds) / busy;
  std::printf("fd_location: %d reports in %.2f s of processing\n", kDevices * g_seconds, busy);
  // The peer figure is one report per device per second, so the ratio is rate / kDevices.
  std::printf("BENCH fd_location ours=%.0f peer=%d ratio=%.1f target=10\n", rate, kDevices, rate / kDevices);
  // Detached before the local clock goes out of scope.
  SetClockSource(nullptr);
  return 0;
}
