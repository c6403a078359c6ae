// Event lines taken in per second by the event interface over loopback TCP,
// with n clients writing at once and a stand-in state processor counting
// the events on queue 9; the peer is Redis's inline protocol ("RPUSH"
// commands, pipelined the same way, replies read) over the same number of
// loopback connections, run only when redis-server is installed.
// Run it inside tests/harness/netns_run.sh: all traffic is loopback.
//
// Prints per client count: BENCH eventif_ingest_<n> ours=<lines/s> peer=<ops/s> ratio=<x> target=0.5
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "interfaces/eventif.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "wire/serialize.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// With kBatch at 32, the default 200,000 lines make 6,250 batches, and the smoke run's 20,000
// lines make 625; any lines short of a whole batch are never sent.
int g_total_lines = 200000;  // fewer in the suite's run
constexpr int kBatch = 32;   // lines per write
constexpr int kWriters = 4;

int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Repeats the write until every byte is out, because a stream socket may accept only part of a
// buffer. It returns false on an error or a zero-byte write, and the caller's writer thread then
// stops early.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `lines` lines in batches spread over the clients, kWriters threads.
// With read_replies, each batch's reply lines are read back before the next.
double Drive(const std::vector<int>& socks, const std::string& batch, int lines, bool read_replies,
             const std::atomic<int>* arrived) {
  const int batches = lines / kBatch;
  const auto start = Clock::now();
  // Each socket belongs to one writer, so batches never interleave.
  const int writer_count = std::min<int>(kWriters, static_cast<int>(socks.size()));
  const int per_socket = batches / static_cast<int>(socks.size());
  const int extra = batches % static_cast<int>(socks.size());
  std::vector<std::thread> writers;
  for (int w = 0; w < writer_count; ++w) {
    writers.emplace_back([&, w] {
      // Round by round over this writer's sockets, so all clients send at once.
      for (int round = 0; round <= per_socket; ++round) {
        // Writer w owns sockets w, w + writer_count, and so on, so with 64 clients and 4 writers
        // each thread drives 16 sockets.
        for (size_t s = static_cast<size_t>(w); s < socks.size(); s += static_cast<size_t>(writer_count)) {
          // The extra round exists only for the sockets below `extra`.
          if (round == per_socket && static_cast<int>(s) >= extra) continue;
          const int fd = socks[s];
          if (!WriteAll(fd, batch)) return;
          if (!read_replies) continue;
          int got = 0;
          char buffer[4096];
          // Each reply is one line, so the writer counts newlines until all kBatch replies for
          // this batch are in before it sends the next batch.
          while (got < kBatch) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) got += buffer[i] == '\n' ? 1 : 0;
          }
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // With a counter, the clock keeps running until every event has reached the queue, so the rate
  // covers delivery and not just the socket writes. After 60 s the function gives up and reports
  // 0.
  if (arrived != nullptr) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (arrived->load() < batches * kBatch && Clock::now() < give_up) std::this_thread::yield();
    if (arrived->load() < batches * kBatch) {
      fprintf(stderr, "eventif_bench: only %d of %d events arrived\n", arrived->load(), batches * kBatch);
      return 0;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return batches * kBatch / seconds;
}

double Ours(int clients) {
  ShuttingDown = 0;
  hvQueueInit();
  EventCommConnection = OpenComm(kQueueEvtif);
  CommConnection* sme = OpenComm(kQueueSme);
  EventIfReset();
  // Port 0 lets the system choose a free port, which getsockname then reads back for the clients.
  int listen_sock = GetServerSock("127.0.0.1", 0);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(listen_sock, reinterpret_cast<sockaddr*>(&address), &size);
  std::vector<int> socks;
  for (int i = 0; i < clients; ++i) {
    int s = ConnectLoopback(ntohs(address.sin_port));
    if (s < 0) return 0;
    socks.push_back(s);
    while (!EventIfAccept(listen_sock)) std::this_thread::yield();
    // Stands for an identified interface program: only these send events.
    EventClients[i].kind = kClientInovonics;
    EventClients[i].remote = 0;
  }
  EVTMSG e{};
  e.type = 307;
  e.data1 = 1;
  // The destination module equals the MyModule value that main sets.
  e.dst_module = 79;
  e.dst_type = e.dst_line = e.dst_address = 255;
  char text[kRecordTextSize];
  SerializeEVTMSG(&e, text);
  std::string batch;
  // One serialized event is repeated kBatch times, so every write carries 32 identical lines.
  for (int i = 0; i < kBatch; ++i) batch += std::string("EVTMSG ") + text + "\n";

  std::atomic<bool> stop{false};
  std::atomic<int> arrived{0};
  std::thread service([&] {
    while (!stop) {
      // When a pass finds nothing to do, the thread blocks for work with a timeout of 10 instead
      // of spinning. The timeout lets it notice `stop`.
      if (!EventIfPass(listen_sock)) EventIfWaitForWork(listen_sock, 10);
    }
  });
  std::thread reader([&] {
    unsigned char body[kMsgBufferSize];
    while (!stop) {
      int length = kMsgMaxBody;
      // Each message received on the state processor's queue counts as one arrived event. The
      // timeout of 50 lets the loop recheck `stop`.
      if (CommReceive(sme, &length, body, 50) >= 0) ++arrived;
    }
  });
  const double rate = Drive(socks, batch, g_total_lines, false, &arrived);
  stop = true;
  service.join();
  reader.join();
  for (int s : socks) close(s);
  // These are the server-side sockets the event interface accepted. They are closed before
  // EventIfReset so the next client count starts from empty slots.
  for (EventClient& c : EventClients) {
    if (c.socket != -1) close(c.socket);
  }
  EventIfReset();
  close(listen_sock);
  CloseComm(EventCommConnection);
  EventCommConnection = nullptr;
  CloseComm(sme);
  return rate;
}

// Path of an installed redis-server, or "".
std::string FindRedis() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    std::string path = std::string(dir) + "/redis-server";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Binds to port 0 on loopback, reads back the port the system assigned, and releases it for
// redis-server to use.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  close(s);
  return ntohs(a.sin_port);
}

double Peer(const std::string& redis, int clients) {
  const int port = FreePort();
  const std::string port_text = std::to_string(port);
  // The limit leaves 32 connections spare above the bench's clients.
  const std::string max_clients = std::to_string(clients + 32);
  // An empty save list and appendonly off keep the server from writing to disk during the run.
  std::vector<std::string> args = {redis,          "--bind", "127.0.0.1",    "--port",    port_text,    "--save", "",
                                   "--appendonly", "no",     "--maxclients", max_clients, "--loglevel", "warning"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, redis.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
  std::vector<int> socks;
  for (int i = 0; i < clients; ++i) {
    int s = -1;
    // The freshly spawned server may not be listening yet, so each connection is retried every 10
    // ms, up to 500 times.
    for (int tries = 0; tries < 500 && s < 0; ++tries) {
      s = ConnectLoopback(port);
      if (s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (s < 0) break;
    socks.push_back(s);
  }
  double rate = 0;
  // The rate stays 0 unless every client connected.
  if (static_cast<int>(socks.size()) == clients) {
    std::string batch;
    // Each inline command ends in CRLF and draws one reply line, which is why Drive reads replies
    // on this side.
    for (int i = 0; i < kBatch; ++i) batch += "RPUSH events 307_1_0_0_0_79_255_255_255\r\n";
    rate = Drive(socks, batch, g_total_lines, true, nullptr);
  }
  for (int s : socks) close(s);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed socket fails inside WriteAll instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  SetDebugSink([](std::string_view) {});
  MyModule = 79;
  std::vector<int> counts = {1, 64, kEventClientCount};
  const bool smoke = bench::Smoke(argc, argv);
  if (smoke) {
    counts = {1, 64};
    g_total_lines = 20000;
  } else if (argc > 1) {
    counts.clear();
    // Client counts given on the command line replace the default list.
    for (int i = 1; i < argc; ++i) counts.push_back(atoi(argv[i]));
  }
  const std::string redis = FindRedis();
  if (redis.empty()) printf("eventif_bench: redis-server is not installed, peer skipped\n");
  for (int n : counts) {
    // Ours indexes EventClients by client number, so counts outside 1..kEventClientCount are
    // skipped.
    if (n < 1 || n > kEventClientCount) continue;
    const double ours = Ours(n);
    bench::Measured("eventif_bench: the event interface", ours);
    if (redis.empty()) {
      printf("eventif_ingest_%d ours=%.0f lines/s (peer skipped)\n", n, ours);
      continue;
    }
    const double peer = Peer(redis, n);
    printf("BENCH eventif_ingest_%d ours=%.0f peer=%.0f ratio=%.2f target=0.5\n", n, ours, peer,
           peer > 0 ? ours / peer : 0.0);
  }
  return 0;
}
