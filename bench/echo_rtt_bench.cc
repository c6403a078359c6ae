// echo_rtt: median round trip of 172-byte datagrams across a veth pair, from
// the peer namespace to the echo responder's loop (port 9000, answers to the
// sender's port 9000) against socat echoing on 9001 ("UDP4-LISTEN:9001 PIPE").
// The echo loop runs in process: the DNS-SD announcement plays no part in a
// round trip (the end-to-end test measures the real program the same way).
//
// Prints: BENCH echo_rtt ours=<us> peer=<us> ratio=<ours/peer> target=1.2
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "tests/harness/peer_network.h"
#include "tools/echo_responder.h"

using namespace testing_support;

int main(int argc, char** argv) {
  // Only inside a private namespace: the bench builds its own network.
  bench::RunInsideNamespace(argc, argv, WARD_NS_RUN);
  const int rounds = bench::Workload(bench::Smoke(argc, argv), 5000, 200);
  if (const std::string failed = BuildPeerNetwork(); !failed.empty()) {
    std::fprintf(stderr, "echo_rtt: %s\n", failed.c_str());
    return 1;
  }
  std::string error;
  const int echo_fd = echoresponder::OpenEchoSocket(echoresponder::kEchoPort, &error);
  if (echo_fd < 0) {
    std::fprintf(stderr, "echo_rtt: %s\n", error.c_str());
    return 1;
  }
  const int wake = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stopping{false};
  std::thread echo([&] { echoresponder::RunEcho(echo_fd, echoresponder::kEchoPort, wake, stopping, stdout); });
  const int receiver = UdpSocket(kPeerNsPath, kPeer, 9000);
  const int sender = UdpSocket(kPeerNsPath, kPeer, 40000);
  MedianRoundTrip(sender, receiver, 9000, 200);  // warm-up
  const double ours = MedianRoundTrip(sender, receiver, 9000, rounds);

  const std::string path = SystemTool("socat");
  const pid_t socat = fork();
  if (socat == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(path.c_str(), path.c_str(), "UDP4-LISTEN:9001,fork,reuseaddr", "PIPE", static_cast<char*>(nullptr));
    _exit(127);
  }
  double peer = -1;
  if (socat > 0) {
    SocatRoundTrip(9001, 42000);  // warm-up
    peer = SocatRoundTrip(9001, 43000);
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
  }
  stopping = true;
  const uint64_t one = 1;
  (void)!write(wake, &one, sizeof one);
  echo.join();
  RemovePeerNetwork();
  if (ours <= 0 || peer <= 0) {
    std::fprintf(stderr, "echo_rtt: lost a datagram (ours %.1f, socat %.1f)\n", ours, peer);
    return 1;
  }
  std::printf("BENCH echo_rtt ours=%.1fus peer=%.1fus ratio=%.2f target=1.2\n", ours, peer, ours / peer);
  return 0;
}
