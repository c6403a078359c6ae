// A second network for tests and benchmarks that need a real link: inside a
// private mount and network namespace (ns_run.sh), a tmpfs over /run and a
// peer namespace "wardpeer" joined by a veth pair, 192.0.2.1 here and
// 192.0.2.2 there. UDP sockets can be made on either side.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline constexpr const char* kPeerNs = "wardpeer";
inline constexpr const char* kPeerNsPath = "/run/netns/wardpeer";
inline constexpr const char* kHere = "192.0.2.1";
inline constexpr const char* kPeer = "192.0.2.2";

// Full path of a system program.
inline std::string SystemTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Runs argv quietly; true on status 0.
inline bool RunQuiet(const std::vector<std::string>& argv) {
  // Made before the fork: the child of a process with threads must not
  // allocate before it execs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool MountRunTmpfs() { return mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0; }

// The tmpfs over /run, the peer namespace and the veth pair; "" or what failed.
inline std::string BuildPeerNetwork() {
  if (!MountRunTmpfs()) return "cannot mount a tmpfs over /run";
  const std::string ip = SystemTool("ip");
  const std::vector<std::vector<std::string>> steps = {
      {ip, "netns", "add", kPeerNs},
      {ip, "link", "add", "wveth0", "type", "veth", "peer", "name", "wveth1"},
      {ip, "link", "set", "wveth1", "netns", kPeerNs},
      {ip, "addr", "add", std::string(kHere) + "/24", "dev", "wveth0"},
      {ip, "link", "set", "wveth0", "up"},
      {ip, "-n", kPeerNs, "addr", "add", std::string(kPeer) + "/24", "dev", "wveth1"},
      {ip, "-n", kPeerNs, "link", "set", "wveth1", "up"},
      {ip, "-n", kPeerNs, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (!RunQuiet(step)) {
      std::string line;
      for (const auto& word : step) line += word + " ";
      return "failed: " + line;
    }
  }
  return "";
}

inline void RemovePeerNetwork() {
  // The pair goes at once: left to the namespace's teardown it lingers, and
  // the next test run in this namespace would still see wveth0.
  RunQuiet({SystemTool("ip"), "link", "del", "wveth0"});
  RunQuiet({SystemTool("ip"), "netns", "del", kPeerNs});
  umount2("/run", MNT_DETACH);
}

inline sockaddr_in V4(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A UDP socket bound to address:port in the namespace at `ns_path` ("" for
// this one), with a 10 s receive time-out; it stays in the namespace it was
// made in.
inline int UdpSocket(const std::string& ns_path, const char* address, int port) {
  int fd = -1;
  std::thread maker([&] {
    if (!ns_path.empty()) {
      const int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      close(ns);
    }
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = V4(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  });
  maker.join();
  if (fd >= 0) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

inline bool SendTo(int fd, const char* address, int port, const std::string& data) {
  const sockaddr_in to = V4(address, port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
}

inline std::string Receive(int fd, sockaddr_in* from = nullptr) {
  char buf[4096];
  sockaddr_in src{};
  socklen_t len = sizeof src;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (from != nullptr) *from = src;
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Median round trip (µs) of `count` datagrams of `size` bytes sent from
// `send_fd` to kHere:port and answered on `receive_fd`; -1 when one is lost.
inline double MedianRoundTrip(int send_fd, int receive_fd, int port, int count = 2000, std::size_t size = 172) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> rtts;
  const std::string data(size, 'r');
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!SendTo(send_fd, kHere, port, data) || Receive(receive_fd).size() != data.size()) return -1.0;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(rtts.begin(), rtts.end());
  return rtts[rtts.size() / 2];
}

// The socat echo in the peer's place: started by the caller as
// `socat UDP4-LISTEN:port,fork,reuseaddr PIPE`, it answers the sender's own
// port. Returns its median round trip once it answers, or -1.
inline double SocatRoundTrip(int port, int first_local_port) {
  for (int tries = 0; tries < 50; ++tries) {
    const int self = UdpSocket(kPeerNsPath, kPeer, first_local_port + tries);
    if (self < 0) continue;
    timeval tv{0, 200000};
    setsockopt(self, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    double rtt = -1;
    if (SendTo(self, kHere, port, "ping") && Receive(self) == "ping") {
      tv = {10, 0};
      setsockopt(self, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      rtt = MedianRoundTrip(self, self, port);
    }
    close(self);
    if (rtt > 0) return rtt;
  }
  return -1;
}

}  // namespace testing_support
