// A call's way to 255 staff apps: the real server on the demo care home at
// Monday 10:00 with 254 more apps, all owned by a Rose Ward team member and
// connected to the event interface; a receiver program reports a call
// button's alarm and the time runs until the last app has read its N line
// for the call. 20 alarms, each ended by its acknowledgement, the events
// 2.1 s apart: the annunciation change goes out at most once a server
// second, and one held to the next second (a supervision fault's change in
// the alarm's second) would hold an event in that next second too, so
// events a second apart would measure a chain of held changes. The
// peer is a plain program that writes the same line to 255 loopback sockets
// when it reads the alarm line. Prints the medians:
//   BENCH app_fanout_255 ours=<ms> peer=<ms> ratio=<ours/peer> target=50
// (the target is ours in milliseconds).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kEventPort = 50070;
constexpr uint16_t kPeerReceiverPort = 51070;
constexpr uint16_t kPeerAppPort = 51071;
constexpr int kApps = 255;
int g_alarms = 20;  // alarms per side; fewer in the suite's run
constexpr long kMonday10 = 1699869600;
constexpr long kButtonId = 5000000;
// Channel 0, shown, then the demo's routine call's tone track (1).
const char kShown[] = "N 0 1 0 1 \"Routine S-00000\"";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int Connect(uint16_t port) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    if (fd >= 0) close(fd);
    if (Clock::now() > deadline) bench::Fail("app_fanout: no connection");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 512) != 0)
    bench::Fail("app_fanout: peer cannot listen");
  return fd;
}

// The 255 app sockets with what each has read but not yet taken as lines.
struct Apps {
  std::vector<int> fds;
  std::vector<std::string> pending;
  int epoll = -1;

  void Add(int fd) {
    if (epoll < 0) epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(fds.size());
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
    pending.emplace_back();
  }
  // Reads until every app has read a line equal to `wanted`; the time the
  // last one did, or fails the run after 30 s.
  Clock::time_point WaitAll(const std::string& wanted) {
    std::vector<bool> seen(fds.size(), false);
    size_t left = fds.size();
    Clock::time_point last{};
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    epoll_event events[64];
    char buffer[4096];
    while (left > 0) {
      if (Clock::now() > deadline) bench::Fail(("app_fanout: not every app got " + wanted).c_str());
      const int n = epoll_wait(epoll, events, 64, 1000);
      for (int i = 0; i < n; ++i) {
        const uint32_t k = events[i].data.u32;
        const ssize_t got = read(fds[k], buffer, sizeof buffer);
        if (got <= 0) bench::Fail("app_fanout: an app connection ended");
        const auto now = Clock::now();
        pending[k].append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending[k].find('\n')) != std::string::npos) {
          const std::string line = pending[k].substr(0, end);
          pending[k].erase(0, end + 1);
          if (line == wanted && !seen[k]) {
            seen[k] = true;
            --left;
            last = now;
          }
        }
      }
    }
    return last;
  }
};

std::string ReceiverEvent(const char* name) {
  return "EVTMSG " + std::string(name) + " " + std::to_string(kButtonId) +
         " 0 0 0 79 0 0 0 2 79 255 255 255 0 \" \" \"\"\n";
}

// The demo with 254 more apps owned by B. Lindqvist (Rose Ward team, day
// shift) and an acknowledged call button in Rose Ward.
std::string Database() {
  std::string extra = "\nTABLE MobileApp\n";
  for (int i = 1; i < kApps; ++i)
    extra += "RECORD " + std::to_string(i) + " 1 \"APP" + std::to_string(i) + "\" \"\" 0 1\n";
  extra += "TABLE DeviceAssignment\n";
  for (int i = 1; i < kApps; ++i) extra += "RECORD " + std::to_string(i) + " 1 5 0\n";
  extra +=
      "TABLE HardwareDefinition\nRECORD HWID_ZR235 83 1 2 0 1 0 0 1 1 0 0 0 0\nTABLE Transmitter\n"
      "RECORD 100 1 " +
      std::to_string(kButtonId) +
      " \"S-00000\" HWID_ZR235 2 60 600 1 0 0 65535 65535 65535 65535 0 0 0 0 0 [1] [] [] [] 0 0 0\n";
  return ReadAll(std::string(WARD_DEMO_DIR) + "/default.tbl") + extra;
}

pid_t StartServer() {
  {
    std::ofstream timediff("/usr/local/kv742/data/timediff");
    timediff << kMonday10 - static_cast<long>(time(nullptr)) << "\n";
    std::ofstream tbl("default.tbl");
    tbl << Database();
  }
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen("server.log", "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
    execl(WARD_SERVER, WARD_SERVER, static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (ReadAll("server.log").find("Initialization Complete.") == std::string::npos) {
    if (Clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) != 0) bench::Fail("app_fanout: no server start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

// The peer: reads receiver lines and writes the call's N line to every app
// socket for each alarm, the clearing line for each acknowledgement.
pid_t StartPeer() {
  const int receiver_listener = Listen(kPeerReceiverPort);
  const int app_listener = Listen(kPeerAppPort);
  const pid_t pid = fork();
  if (pid != 0) {
    close(receiver_listener);
    close(app_listener);
    return pid;
  }
  std::vector<int> apps;
  for (int i = 0; i < kApps; ++i) apps.push_back(accept4(app_listener, nullptr, nullptr, SOCK_CLOEXEC));
  for (int fd : apps) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const int receiver = accept4(receiver_listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(receiver, buffer, sizeof buffer);
    if (n <= 0) _exit(0);
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const bool alarm = line.rfind("EVTMSG AlarmOn ", 0) == 0;
      const std::string out = alarm ? std::string(kShown) + "\n" : "N 0 0 0 255 \"\"\n";
      for (int fd : apps) WriteAll(fd, out);
    }
  }
}

// Alarm and acknowledgement in turn, 2.1 s apart; the alarm-to-last-line
// times in milliseconds.
constexpr auto kEventSpacing = std::chrono::milliseconds(2100);

std::vector<double> Run(int receiver, Apps* apps) {
  std::vector<double> ms;
  for (int k = 0; k < g_alarms; ++k) {
    const auto sent = Clock::now();
    if (!WriteAll(receiver, ReceiverEvent("AlarmOn"))) bench::Fail("app_fanout: receiver gone");
    const auto last = apps->WaitAll(kShown);
    ms.push_back(std::chrono::duration<double, std::milli>(last - sent).count());
    std::this_thread::sleep_until(sent + kEventSpacing);
    const auto ack = Clock::now();
    if (!WriteAll(receiver, ReceiverEvent("Acknowledge"))) bench::Fail("app_fanout: receiver gone");
    apps->WaitAll("N 0 0 0 255 \"\"");
    std::this_thread::sleep_until(ack + kEventSpacing);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  bench::RunInsideNamespace(argc, argv, WARD_NS_RUN, {"--copy", std::string(WARD_DEMO_DIR) + "/volatile.tbl"});
  g_alarms = bench::Workload(bench::Smoke(argc, argv), g_alarms, 2);
  signal(SIGPIPE, SIG_IGN);

  // The plain program first.
  const pid_t peer = StartPeer();
  Apps peer_apps;
  for (int i = 0; i < kApps; ++i) peer_apps.Add(Connect(kPeerAppPort));
  const int peer_receiver = Connect(kPeerReceiverPort);
  const double peer_ms = bench::Median(Run(peer_receiver, &peer_apps));
  close(peer_receiver);
  for (int fd : peer_apps.fds) close(fd);
  waitpid(peer, nullptr, 0);

  const pid_t server = StartServer();
  Apps apps;
  for (int i = 0; i < kApps; ++i) {
    const int fd = Connect(kEventPort);
    char guid[40];
    snprintf(guid, sizeof guid, "0f8fad5b-d9cb-469f-a165-%012d", i);
    if (!WriteAll(fd, "CLIENT APP [3] " + std::to_string(i) + " \"" + guid + "\" 0 320 568\n"))
      bench::Fail("app_fanout: app greeting");
    apps.Add(fd);
  }
  apps.WaitAll("O 1");
  const int receiver = Connect(kEventPort);
  WriteAll(receiver, "CLIENT INOVONICS\n");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double ours = bench::Median(Run(receiver, &apps));

  bench::Measured("app_fanout: the plain program", peer_ms);
  bench::Measured("app_fanout: the server", ours);
  std::printf("BENCH app_fanout_255 ours=%.3f peer=%.3f ratio=%.2f target=50\n", ours, peer_ms,
              peer_ms > 0 ? ours / peer_ms : 0.0);
  std::fflush(stdout);
  close(receiver);
  for (int fd : apps.fds) close(fd);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
