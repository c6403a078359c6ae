// A statement to another module's database and back: from the sending action
// of an API paired monitor through the module bus to the project's test peer
// playing module 12 (its database answers from a script) in a second
// namespace over a veth pair, and the answer back through the bus and the
// event intake to the result event's dispatch. Against a plain TCP
// ping-pong of the same 507 bytes (header and 496-byte record) over the same
// veth. Runs itself inside a private network namespace.
//
// Prints the p50 and p99 of both, then
//   BENCH smdb_remote ours=<p50 ms> peer=<p50 ms> ratio=<ours/peer> target=2
// where the target is the p50 round trip itself: under 2 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bus_bench_support.h"
#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_server.h"
#include "interfaces/modbus.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/settings.h"
#include "screens/screen_data.h"
#include "screens/smdb_query.h"
#include "state/intake.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "tests/harness/modpeer.h"
#include "tests/harness/stationpeer.h"
#include "wire/addressing.h"

namespace {

using namespace std::chrono_literals;
constexpr uint32_t kChecksum = 0x2468ace;
constexpr int kModule = 12;
// Rounds measured after the warm-up ones; fewer in the suite's run.
int g_rounds = 3000;
int g_warm_up = 200;
constexpr int kPingPort = 50099;
constexpr size_t kFrameBytes = 11 + sizeof(SMDBMSG);
const char* const kStatement = "select archname from station where port = 1 and address = 4";

constexpr int kResultEvent = 1313;
std::atomic<int> results{0};
bool (*screen_event_hook)(Device*, const EVTMSG*) = nullptr;

// Counts the result events as they reach a device, then goes on as before.
bool CountResult(Device* device, const EVTMSG* event) {
  if (event->type == kResultEvent) ++results;
  return screen_event_hook != nullptr ? screen_event_hook(device, event) : true;
}

struct Spread {
  double p50_us = 0, p99_us = 0;
};

Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50_us = v[v.size() / 2];
  s.p99_us = v[v.size() * 99 / 100];
  return s;
}

// Moves all `length` bytes through read or write; false when the peer is
// gone.
template <class Transfer, class Bytes>
bool Whole(Transfer transfer, int fd, Bytes* data, size_t length) {
  while (length > 0) {
    const ssize_t n = transfer(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
bool ReadAll(int fd, uint8_t* data, size_t length) { return Whole(read, fd, data, length); }
bool WriteAll(int fd, const uint8_t* data, size_t length) { return Whole(write, fd, data, length); }

// The plain ping-pong: a server in the far namespace returns each 507
// bytes it reads; this side sends and waits for them.
Spread PingPong(modpeer::VethNamespace& ns) {
  const int listener = ns.Socket(SOCK_STREAM);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPingPort);
  inet_pton(AF_INET, "192.0.2.112", &a.sin_addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
    std::fprintf(stderr, "smdb_remote: no ping-pong listener\n");
    return {};
  }
  std::thread echo([listener] {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t frame[kFrameBytes];
    while (ReadAll(c, frame, sizeof frame) && WriteAll(c, frame, sizeof frame)) {
    }
    close(c);
  });
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> rtt;
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    uint8_t frame[kFrameBytes] = {24};
    for (int i = 0; i < g_warm_up + g_rounds; ++i) {
      const int64_t t0 = modpeer::NowUs();
      if (!WriteAll(c, frame, sizeof frame) || !ReadAll(c, frame, sizeof frame)) break;
      if (i >= g_warm_up) rtt.push_back(static_cast<double>(modpeer::NowUs() - t0));
    }
  }
  close(c);
  echo.join();
  close(listener);
  return SpreadOf(rtt);
}

// Waits for the next answer on the state processor's queue and hands it to
// the intake; false after 5 s without one.
bool AwaitResult(int target) {
  const int fd = hvQueueNotifyFd(kQueueSme);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (results.load() < target) {
    hvQueueNotifyDrain(kQueueSme);
    PollEvents();
    if (results.load() >= target) break;
    if (std::chrono::steady_clock::now() > give_up) return false;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
  }
  return true;
}

Spread Ours(modpeer::VethNamespace& ns, Device* device) {
  modpeer::StationPeer station;
  station.Script(kModule, kStatement, "\"Room 104\" ");
  modpeer::Peer peer("192.0.2.179", "192.0.2.255", ns.Factory());
  peer.rules.Add(station.StatementRule());
  modpeer::Peer::ModuleOptions twelve = modpeer::Peer::At("192.0.2", kModule, kChecksum);
  peer.AddModule(twelve, true);
  if (ModbusOpen() != 0) return {};
  std::atomic<bool> running{true};
  std::thread bus([&] {
    while (running) ModbusPass(100);
  });
  peer.Start();
  for (int i = 0; i < 100 && !(peer.Connected(kModule) && ModuleListNew[kModule].state == kModuleConnected); ++i)
    std::this_thread::sleep_for(100ms);
  std::vector<double> rtt;
  if (ModuleListNew[kModule].state == kModuleConnected) {
    for (int i = 0; i < g_warm_up + g_rounds; ++i) {
      const int64_t t0 = modpeer::NowUs();
      if (SendSMDBQuery(device, kModule, kResultEvent, "%s", kStatement) != 0 || !AwaitResult(results.load() + 1)) {
        std::fprintf(stderr, "smdb_remote: round %d got no answer\n", i);
        rtt.clear();  // a run with a lost answer measured nothing
        break;
      }
      if (i >= g_warm_up) rtt.push_back(static_cast<double>(modpeer::NowUs() - t0));
    }
  } else {
    std::fprintf(stderr, "smdb_remote: module 12 never connected\n");
  }
  peer.Stop();
  running = false;
  bus.join();
  ModbusClose();
  return SpreadOf(rtt);
}

}  // namespace

int main(int argc, char** argv) {
  bench::EnterPrivateNetwork(argc, argv, WARD_NETNS_RUN, "smdb_remote");
  const bool smoke = bench::Smoke(argc, argv);
  g_rounds = bench::Workload(smoke, g_rounds, 100);
  g_warm_up = bench::Workload(smoke, g_warm_up, 10);
  SetDebugSink([](std::string_view) {});
  modpeer::VethNamespace ns;
  if (!ns.Create("192.0.2", {100 + kModule})) {
    std::fprintf(stderr, "smdb_remote: %s\n", ns.error().c_str());
    return 1;
  }
  if (!bench::PrepareModuleBus("smdb-remote", "192.0.2", kChecksum) || InitDatabaseService() != 0) return 1;

  // The asking device: an API paired monitor without a master, so only the
  // bench's own statements travel.
  DBContext db;
  ScopedCurrentDB scope(&db);
  auto* m = static_cast<dbrec::Monitor*>(db.CreateThing(GetTableByName("Monitor")));
  m->Index = 5;
  InstallDeviceLifecycleHooks();
  InstallScreenHooks();
  InstallIntakeHooks();
  bench::RecordModules({kModule, 79});
  screen_event_hook = GetEngineHooks().before_device_event;
  GetEngineHooks().before_device_event = CountResult;
  SMEConnSR = OpenComm(kQueueSme);
  const DeviceDef* def = GetDeviceDefByType(56);
  if (SMEConnSR == nullptr || def == nullptr) return 1;
  Device* device = InstantiateDevice(def, 79, 79, kMonitorPort, 5, kMonitorPort, 5, 0);
  if (device == nullptr) return 1;
  RunQueuedEvents();

  const Spread plain = PingPong(ns);
  const Spread ours = Ours(ns, device);
  std::printf("smdb_remote: round trip p50 %.0f us p99 %.0f us; TCP ping-pong of %zu bytes p50 %.0f us p99 %.0f us\n",
              ours.p50_us, ours.p99_us, kFrameBytes, plain.p50_us, plain.p99_us);
  bench::Measured("smdb_remote: TCP ping-pong", plain.p50_us);
  bench::Measured("smdb_remote: round trip", ours.p50_us);
  std::printf("BENCH smdb_remote ours=%.3f peer=%.3f ratio=%.2f target=2\n", ours.p50_us / 1000.0,
              plain.p50_us / 1000.0, plain.p50_us > 0 ? ours.p50_us / plain.p50_us : 0.0);
  return 0;
}
