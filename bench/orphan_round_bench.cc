// One orphan round: every one of 25,000 transmitter and foreign devices
// checks the records of its source among 2,000 listed calls and faults, as
// their 5-second timers fire together in one pass. The index of the records
// by source against the literal scan of both lists per device, in one run.
//
// Prints: BENCH orphan_round ours=<ms per round> peer=<ms per round> ratio=<peer/ours> target=20
// and the slowest pass of ours (it must stay under 5 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/actions.h"
#include "state/calls.h"
#include "state/signals.h"
#include "state/sm_engine.h"

namespace {

constexpr int kDevices = 25000;
constexpr int kRecords = 2000;
int g_rounds = 20;  // fewer in the suite's run

const MachineDef kMachine = {nullptr, nullptr, 0, kSideAny, 0, "bench_sta_Orphan_000"};
const DeviceDef kDeviceDef = {"BenchTransmitter", nullptr, nullptr, nullptr, 90};

// The literal check: both lists scanned for every device.
void LiteralCheck(Device* device, Machine* machine) {
  bool orphaned = false;
  auto count = [&](ANNUNEVT* r) {
    if (!SourceMatch(r, device)) return;
    if (r->orphan_count >= 6) {
      orphaned = true;
    } else {
      ++r->orphan_count;
    }
  };
  for (LCell* c = CallList; c != nullptr; c = c->next) count(static_cast<ANNUNEVT*>(c->item));
  for (LCell* c = FaultList; c != nullptr; c = c->next) {
    auto* r = static_cast<ANNUNEVT*>(c->item);
    if (!IsNonFilterableFault(r->net.event.data1)) count(r);
  }
  rtQueueEventWithArgs(device, machine, orphaned ? 1888 : 1889, 0, 0, 0);
}

void ResetCounts() {
  for (LCell* list : {CallList, FaultList})
    for (LCell* c = list; c != nullptr; c = c->next) static_cast<ANNUNEVT*>(c->item)->orphan_count = 0;
}

template <typename Check>
double Round(std::vector<Device>& devices, Machine* machine, Check check) {
  const auto start = std::chrono::steady_clock::now();
  for (Device& d : devices) check(&d, machine);
  RunQueuedEvents();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::Smoke(argc, argv);
  g_rounds = bench::Workload(smoke, g_rounds, 3);
  SetDebugSink([](std::string_view) {});
  MyModule = 79;
  if (hvQueueInit() != 0) return 1;
  ResetEngine();
  std::vector<Device> devices(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    devices[i] = Device{};
    devices[i].definition = &kDeviceDef;
    devices[i].module = 79;
    devices[i].line = static_cast<uint8_t>(1 + i / 256);
    devices[i].address = static_cast<uint8_t>(i % 256);
  }
  Machine machine{};
  machine.definition = &kMachine;
  // Records of every 12th device, a quarter of them faults; some of other modules.
  for (int i = 0; i < kRecords; ++i) {
    auto* r = static_cast<ANNUNEVT*>(calloc(1, sizeof(ANNUNEVT)));
    const Device& d = devices[(i * 12) % kDevices];
    r->net.event.type = i % 4 == 0 ? 309 : 307;
    r->net.event.data1 = i % 4 == 0 ? 23 : 10;
    r->net.event.src_module = static_cast<uint8_t>(i % 10 == 0 ? 3 : 79);
    r->net.event.src_line = d.line;
    r->net.event.src_address = d.address;
    r->net.event.priority = static_cast<uint8_t>(i % 9);
    InsertAnnunEvent(i % 4 == 0 ? &FaultList : &CallList, r);
  }
  // The first round also grows the engine's event queue to 25,000 entries
  // and builds the index: reported apart.
  ResetCounts();
  const double cold = Round(devices, &machine, [](Device* d, Machine* m) { rtCheckForOrphans(d, m, 0, 0, 0); });
  std::vector<double> ours, peer;
  for (int round = 0; round < g_rounds; ++round) {
    ResetCounts();
    ours.push_back(Round(devices, &machine, [](Device* d, Machine* m) { rtCheckForOrphans(d, m, 0, 0, 0); }));
    ResetCounts();
    peer.push_back(Round(devices, &machine, LiteralCheck));
  }
  // The same counts either way.
  ResetCounts();
  Round(devices, &machine, [](Device* d, Machine* m) { rtCheckForOrphans(d, m, 0, 0, 0); });
  std::vector<int> a;
  for (LCell* list : {CallList, FaultList})
    for (LCell* c = list; c != nullptr; c = c->next) a.push_back(static_cast<ANNUNEVT*>(c->item)->orphan_count);
  ResetCounts();
  Round(devices, &machine, LiteralCheck);
  size_t k = 0;
  for (LCell* list : {CallList, FaultList})
    for (LCell* c = list; c != nullptr; c = c->next)
      if (static_cast<ANNUNEVT*>(c->item)->orphan_count != a[k++]) {
        std::printf("orphan_round: counts differ\n");
        return 1;
      }
  std::sort(ours.begin(), ours.end());
  std::sort(peer.begin(), peer.end());
  const double our_median = ours[ours.size() / 2], peer_median = peer[peer.size() / 2];
  std::printf("orphan_round: first (cold) pass of ours %.2f ms, slowest warm pass %.2f ms (limit 5)\n", cold,
              ours.back());
  std::printf("BENCH orphan_round ours=%.3f peer=%.3f ratio=%.1f target=20\n", our_median, peer_median,
              peer_median / our_median);
  ClearAnnunLists();
  // The suite's run shows only that it measures: its time is no figure.
  return smoke || ours.back() < 5.0 ? 0 : 1;
}
