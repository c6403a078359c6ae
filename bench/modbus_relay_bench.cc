// 497-byte frames from module 1 to module 80 through the module bus of this
// server, against a plain TCP relay that only copies bytes, both on the same
// veth pair into a second namespace where the project's test peer plays the
// two modules. Runs itself inside a private network namespace.
//
// Prints: BENCH modbus_relay ours=<frames/s> peer=<frames/s> ratio=<x> target=0.5
// and, at 1,000 frames/s, the median and p99 of one frame's way through
// each relay (module 1 -> relay -> module 80).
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

#include "database/db_import.h"
#include "interfaces/modbus.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/settings.h"
#include "bench/bench_support.h"
#include "bench/bus_bench_support.h"
#include "tests/harness/modpeer.h"

namespace {

using namespace std::chrono_literals;
constexpr uint32_t kChecksum = 0x1234567;
// Frames in the burst and paced frames; fewer in the suite's run.
int g_burst = 20000;
int g_paced = 3000;

struct Result {
  double per_second = 0;
  double median_us = 0, p99_us = 0;
};

modpeer::Frame Numbered(int n) {
  uint8_t body[497] = {};
  std::memcpy(body + 1, &n, 4);
  return modpeer::MakeFrame(29, 9, 1, 9, 80, body, sizeof body);
}

int NumberOf(const modpeer::Frame& f) {
  int n;
  std::memcpy(&n, f.body.data() + 1, 4);
  return n;
}

size_t Count29(const std::vector<modpeer::Frame>& frames) {
  size_t n = 0;
  for (const modpeer::Frame& f : frames) n += f.module == 80 && f.header.msgtype == 29;
  return n;
}

// A burst, then frames paced at 1,000 a second with their way measured.
Result Measure(modpeer::Peer& peer) {
  Result r;
  peer.ClearFrames();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < g_burst; ++i) peer.Send(1, Numbered(i));
  if (!peer.WaitFrames([&](const auto& f) { return Count29(f) >= static_cast<size_t>(g_burst); }, 120s)) {
    std::fprintf(stderr, "modbus_relay: only %zu of %d frames arrived\n", Count29(peer.Frames()), g_burst);
    return r;
  }
  r.per_second = g_burst / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  peer.ClearFrames();
  std::vector<int64_t> sent(g_paced);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < g_paced; ++i) {
    std::this_thread::sleep_until(next);
    sent[i] = modpeer::NowUs();
    peer.Send(1, Numbered(i));
    next += 1ms;
  }
  peer.WaitFrames([&](const auto& f) { return Count29(f) >= static_cast<size_t>(g_paced); }, 60s);
  std::vector<double> way;
  for (const modpeer::Frame& f : peer.Frames())
    if (f.module == 80 && f.header.msgtype == 29 && NumberOf(f) >= 0 && NumberOf(f) < g_paced)
      way.push_back(static_cast<double>(f.at_us - sent[NumberOf(f)]));
  std::sort(way.begin(), way.end());
  if (!way.empty()) {
    r.median_us = way[way.size() / 2];
    r.p99_us = way[way.size() * 99 / 100];
  }
  return r;
}

// The plain relay: accepts module 1 on the bus port and copies its bytes to
// module 80's listener.
void PlainRelay(int listener, std::atomic<bool>* stop) {
  pollfd p{listener, POLLIN, 0};
  while (!*stop && poll(&p, 1, 100) == 0) {
  }
  if (*stop) return;
  const int in = accept(listener, nullptr, nullptr);
  const int out = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(50050);
  inet_pton(AF_INET, "192.0.2.180", &to.sin_addr);
  if (in < 0 || out < 0 || connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
  const int one = 1;
  setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Module 80 expects what a dialling server sends first.
  const std::string hello = modpeer::Handshake(79, kChecksum);
  if (write(out, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return;
  char buffer[65536];
  while (!*stop) {
    pollfd q{in, POLLIN, 0};
    if (poll(&q, 1, 100) <= 0) continue;
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
  close(in);
  close(out);
}

modpeer::Peer::ModuleOptions Module(int n) {
  modpeer::Peer::ModuleOptions o = modpeer::Peer::At("192.0.2", n, kChecksum);
  o.answer = false;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  bench::EnterPrivateNetwork(argc, argv, WARD_NETNS_RUN, "modbus_relay");
  const bool smoke = bench::Smoke(argc, argv);
  g_burst = bench::Workload(smoke, g_burst, 500);
  g_paced = bench::Workload(smoke, g_paced, 100);
  SetDebugSink([](std::string_view) {});
  modpeer::VethNamespace ns;
  if (!ns.Create("192.0.2", {101, 180})) {
    std::fprintf(stderr, "modbus_relay: %s\n", ns.error().c_str());
    return 1;
  }
  if (!bench::PrepareModuleBus("relay", "192.0.2", kChecksum)) return 1;

  // Through the plain relay: module 80 listens, module 1 dials the relay.
  Result plain;
  {
    modpeer::Peer peer("192.0.2.179", "192.0.2.255", ns.Factory());
    modpeer::Peer::ModuleOptions one = Module(1), eighty = Module(80);
    one.presence = eighty.presence = false;
    peer.AddModule(one, false);
    peer.AddModule(eighty, true);
    peer.Start();
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(50050);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    std::atomic<bool> stop{false};
    std::thread relay(PlainRelay, listener, &stop);
    peer.Dial(1, "");
    std::this_thread::sleep_for(200ms);
    plain = Measure(peer);
    stop = true;
    relay.join();
    close(listener);
    peer.Stop();
  }

  // Through the module bus: it dials module 1, module 80 dials it.
  Result ours;
  {
    bench::RecordModules({1, 79, 80});
    if (ModbusOpen() != 0) return 1;
    std::atomic<bool> running{true};
    std::thread bus([&] {
      while (running) ModbusPass(100);
    });
    modpeer::Peer peer("192.0.2.179", "192.0.2.255", ns.Factory());
    peer.AddModule(Module(1), true);
    peer.AddModule(Module(80), false);
    peer.Start();
    peer.Dial(80, modpeer::Handshake(80, kChecksum));
    for (int i = 0; i < 100 && !(peer.Connected(1) && ModuleListNew[80].state == kModuleConnected &&
                                 ModuleListNew[1].state == kModuleConnected);
         ++i)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(200ms);
    ours = Measure(peer);
    peer.Stop();
    running = false;
    bus.join();
    ModbusClose();
  }
  std::printf(
      "modbus_relay: at 1000 frames/s, module 1 -> 80: bus median %.0f us p99 %.0f us; plain relay median %.0f us p99 "
      "%.0f us\n",
      ours.median_us, ours.p99_us, plain.median_us, plain.p99_us);
  bench::Measured("modbus_relay: through the plain relay", plain.per_second);
  bench::Measured("modbus_relay: through the module bus", ours.per_second);
  std::printf("BENCH modbus_relay ours=%.0f peer=%.0f ratio=%.2f target=0.5\n", ours.per_second, plain.per_second,
              plain.per_second > 0 ? ours.per_second / plain.per_second : 0.0);
  return 0;
}
