// Events dispatched per second on a server with every transmitter, foreign
// device, monitor and app slot populated (about 26,000 devices): the indexed
// delivery against the literal walk of the device list, in one run.
//
// Prints: BENCH sm_dispatch ours=<events/s indexed> peer=<events/s linear> ratio=<x> target=50
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "state/device_catalogue.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"

namespace {

// The event mix: mostly transmitter and foreign-device traffic, some for
// monitors, apps and the central device, and a few module-wide events.
std::vector<EVTMSG> MakeEvents(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<EVTMSG> events;
  events.reserve(n);
  for (int i = 0; i < n; ++i) {
    EVTMSG e = {};
    e.side = 2;
    e.dst_module = 79;
    int port = 0, address = 0;
    unsigned kind = rng() % 100;
    if (kind < 55) {  // transmitter: supervision, alarm on and off
      TransmitterPortAddress(rng() % 15045, &port, &address);
      e.type = 1003 + static_cast<int>(rng() % 2) * 4;
      e.dst_type = static_cast<uint8_t>(80 + rng() % 19);
    } else if (kind < 85) {  // foreign device
      ForeignPortAddress(rng() % 10200, &port, &address);
      e.type = 801 + static_cast<int>(rng() % 30);
      e.dst_type = static_cast<uint8_t>(rng() % 4 == 0 ? 76 : 75);
    } else if (kind < 92) {  // monitor button press
      MonitorPortAddress(rng() % 255, &port, &address);
      e.type = 1208 + static_cast<int>(rng() % 50);
      e.dst_type = 53;
    } else if (kind < 97) {  // app
      AppPortAddress(rng() % 255, &port, &address);
      e.type = 1208 + static_cast<int>(rng() % 50);
      e.dst_type = 116;
    } else if (kind < 99) {  // the central device (QueueCentralEvent form)
      e.type = 1028;
      e.dst_type = 100;
    } else {  // to one ambassador
      e.type = 1839;
      e.dst_module = static_cast<uint8_t>(1 + rng() % 75);
      e.dst_type = 101;
      port = address = 255;
    }
    e.dst_line = static_cast<uint8_t>(port);
    e.dst_address = static_cast<uint8_t>(address);
    events.push_back(e);
  }
  return events;
}

double Rate(const std::vector<EVTMSG>& events, double min_seconds) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  size_t done = 0;
  double elapsed = 0;
  do {
    for (const EVTMSG& e : events) {
      EVTMSG copy = e;
      DispatchEvent(&copy, nullptr);
      RunQueuedEvents();
      ++done;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return done / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer events and shorter passes in the suite's run.
  const bool smoke = bench::Smoke(argc, argv);
  const double min_seconds = smoke ? 0.2 : 1.0;
  SetDebugSink([](std::string_view) {});  // the machines stay quiet
  MyModule = 79;
  StartupRecords& db = GetStartupRecords();
  db.monitor_type = [](int index) { return index % 4; };
  db.incident_report_indexes = [] { return std::vector<int>{0, 1, 2}; };
  db.foreign_devices = [](std::vector<StartupRecords::Foreign>* out) {
    for (int i = 0; i <= 10199; ++i) out->push_back({i, 1, i % 4 == 0 ? 11 : 2});
    return true;
  };
  auto t0 = std::chrono::steady_clock::now();
  InstantiateStartupDevices();
  InstantiateForeignDevices();
  static const char* const kTransmitters[] = {"KV288", "ZR232", "ZR253", "ZR252", "ZR230_ZR237", "ZR243", "ZR248"};
  for (int index = 0; index <= 15044; ++index) {
    int port = 0, address = 0;
    TransmitterPortAddress(index, &port, &address);
    InstantiateDeviceNamed(kTransmitters[index % 7], 79, 255, port, address, port, address, 0);
  }
  double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int devices = 0;
  for (Device* d = devlist; d; d = d->next) ++devices;

  std::vector<EVTMSG> events = MakeEvents(bench::Workload(smoke, 200000, 20000), 42);
  SetIndexedDispatch(true);
  Rate(std::vector<EVTMSG>(events.begin(), events.begin() + 2000), 0.0);  // builds the index
  double ours = Rate(events, min_seconds);
  SetIndexedDispatch(false);
  double peer = Rate(std::vector<EVTMSG>(events.begin(), events.begin() + 4000), min_seconds);
  std::printf("devices=%d build_seconds=%.2f\n", devices, build);
  std::printf("BENCH sm_dispatch ours=%.0f peer=%.0f ratio=%.1f target=50\n", ours, peer, ours / peer);
  return 0;
}
