// CPU time of an idle server: the real server on the demo care home, ten
// seconds after its start has settled, with nothing connected and then with
// 200 idle clients on the event interface, against a program that only
// waits in epoll without a time-out. CPU time is the sum over every thread of
// /proc/<pid>/task/*/schedstat. Prints
//   BENCH idle_cpu ours=<% of one core> peer=<%> ratio=<x> target=0.3
//   BENCH idle_cpu_200_clients ...
#include <dirent.h>
#include <netinet/in.h>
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

constexpr uint16_t kEventPort = 50070;
constexpr int kIdleClients = 200;
int g_window_seconds = 10;  // shorter in the suite's run

// Nanoseconds on a CPU, summed over the threads of pid.
long long CpuNanoseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  long long total = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t StartServer(const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
    execl(WARD_SERVER, WARD_SERVER, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The peer: a process that waits for ever on an empty epoll set.
pid_t StartWaiter() {
  const pid_t pid = fork();
  if (pid == 0) {
    const int ep = epoll_create1(0);
    epoll_event ev;
    for (;;) epoll_wait(ep, &ev, 1, -1);
  }
  return pid;
}

int Connect() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kEventPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bench::Fail("idle_cpu: no connection");
  return fd;
}

void Measure(const char* name, pid_t server, pid_t waiter) {
  const long long ours0 = CpuNanoseconds(server);
  const long long peer0 = CpuNanoseconds(waiter);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(g_window_seconds));
  const double seconds = bench::Seconds(began);
  const long long ours1 = CpuNanoseconds(server);
  const long long peer1 = CpuNanoseconds(waiter);
  if (ours0 < 0 || ours1 < 0 || peer0 < 0 || peer1 < 0) bench::Fail("idle_cpu: a process ended");
  const double ours = 100.0 * static_cast<double>(ours1 - ours0) / 1e9 / seconds;
  const double peer = 100.0 * static_cast<double>(peer1 - peer0) / 1e9 / seconds;
  if (peer > 0) {
    std::printf("BENCH %s ours=%.4f peer=%.4f ratio=%.1f target=0.3\n", name, ours, peer, ours / peer);
  } else {
    std::printf("BENCH %s ours=%.4f peer=%.4f ratio=inf target=0.3\n", name, ours, peer);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench::RunInsideNamespace(
      argc, argv, WARD_NS_RUN,
      {"--copy", std::string(WARD_DEMO_DIR) + "/default.tbl", "--copy", std::string(WARD_DEMO_DIR) + "/volatile.tbl"});
  signal(SIGPIPE, SIG_IGN);
  g_window_seconds = bench::Workload(bench::Smoke(argc, argv), g_window_seconds, 2);
  const pid_t server = StartServer("server.log");
  const pid_t waiter = StartWaiter();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ReadAll("server.log").find("Initialization Complete.") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || waitpid(server, nullptr, WNOHANG) != 0)
      bench::Fail("idle_cpu: the server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The start's own work (the first image save among it) is over by then.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  Measure("idle_cpu", server, waiter);

  std::vector<int> clients;
  for (int i = 0; i < kIdleClients; ++i) clients.push_back(Connect());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Measure("idle_cpu_200_clients", server, waiter);

  for (int fd : clients) close(fd);
  kill(waiter, SIGKILL);
  kill(server, SIGTERM);
  waitpid(waiter, nullptr, 0);
  waitpid(server, nullptr, 0);
  return 0;
}
