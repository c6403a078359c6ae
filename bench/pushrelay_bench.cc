// Pushes per second through the relay: PN lines from a stand-in event port
// to their NS replies, every push a request to a local nghttpd
// (--echo-upload, 127.0.0.1) over the relay's kept HTTP/2 TLS connection.
// Compared with a new push client (a new TLS connection) per push, and with
// h2load sending the same request over one connection, one at a time.
// Run it inside tests/harness/netns_run.sh: all traffic is loopback. Needs
// nghttp2-server and nghttp2-client; without them it says so and skips.
//
// Prints: BENCH pushrelay_reuse ours=<pushes/s> peer=<pushes/s> ratio=<x> target=5
//         BENCH pushrelay_h2load ours=<pushes/s> peer=<req/s> ratio=<x> target=0.4
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pushrelay/relay.h"
#include "pushrelay/test_keys.h"

namespace {

using Clock = std::chrono::steady_clock;
int g_kept_pushes = 3000;       // smaller in the suite's run
int g_new_client_pushes = 300;  // smaller in the suite's run
const std::string kToken(64, 'a');

pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  // Made before the fork: the child of a process with threads must not
  // allocate before it execs.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int Run(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = Spawn(argv, output);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A socket bound to a free loopback port, and the port.
int BindLoopback(int* port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return s;
}

int FreePort() {
  int port = 0;
  close(BindLoopback(&port));
  return port;
}

bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The relay in a thread, fed `pushes` PN lines at once; pushes per second
// from the first line to the last NS.
double RelayRate(const std::string& settings_path, int pushes) {
  int port = 0;
  const int listener = BindLoopback(&port);
  listen(listener, 1);
  RelayOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = static_cast<uint16_t>(port);
  options.settings_path = settings_path;
  std::string last;
  options.out = [&last](std::string_view line) { last = line; };
  options.error = [](std::string_view line) { fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  std::thread relay([&options] { Relay(std::move(options)).Run(); });
  const int fd = accept(listener, nullptr, nullptr);
  std::string lines;
  for (int i = 0; i < pushes; ++i) lines += "PN \"" + kToken + "\" 0 1 0 3 \"CALL: Room " + std::to_string(i) + "\"\n";
  // One warm-up push sets up the connection, as a running relay has it.
  const std::string warm = "PN \"" + kToken + "\" 0 1 0 3 \"warm\"\n";
  char buffer[4096];
  int replies = 0;
  auto read_replies = [&](int wanted) {
    int got = 0;
    while (got < wanted) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n; ++i) got += buffer[i] == '\n';
    }
    return true;
  };
  read_replies(1);  // CLIENT PUSH
  send(fd, warm.data(), warm.size(), MSG_NOSIGNAL);
  double rate = 0;
  if (read_replies(1)) {
    const auto start = Clock::now();
    send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (read_replies(pushes)) {
      replies = pushes;
      rate = replies / std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  if (rate == 0) fprintf(stderr, "pushrelay_bench: relay stopped: %s\n", last.c_str());
  close(fd);
  relay.join();
  close(listener);
  return rate;
}

// A new push client, so a new TLS connection, for every push.
double NewClientRate(const RelaySettings& settings, int pushes) {
  std::string pem;
  DecodeHex(settings.auth_key, &pem);
  const std::string payload = BuildPushPayload({"CALL: Room 1", 3, 1, 0, 0, 0});
  const auto start = Clock::now();
  for (int i = 0; i < pushes; ++i) {
    std::string error;
    auto token = std::make_unique<ProviderToken>(LoadProviderKey(pem, &error), settings.key_id, settings.team_id);
    auto client = MakeCurlPushClient(settings, PushTimeouts{}, std::move(token), &error);
    const PushResult result = client->Send(kToken, payload);
    if (!result.answered || result.status != 200) {
      fprintf(stderr, "pushrelay_bench: push failed: %s %ld\n", result.error.c_str(), result.status);
      return 0;
    }
  }
  return pushes / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::Smoke(argc, argv);
  g_kept_pushes = bench::Workload(smoke, g_kept_pushes, 300);
  g_new_client_pushes = bench::Workload(smoke, g_new_client_pushes, 30);
  signal(SIGPIPE, SIG_IGN);
  if (access("/usr/sbin/nghttpd", X_OK) != 0 || access("/usr/bin/h2load", X_OK) != 0) {
    printf("pushrelay_bench: nghttpd or h2load missing (nghttp2-server, nghttp2-client): skipped\n");
    return 0;
  }
  char dir_template[] = "/tmp/pushrelay-bench.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  if (Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "1", "-keyout", key, "-out",
           cert},
          dir + "/openssl.log") != 0) {
    printf("pushrelay_bench: making a certificate failed: %s\n", ReadAll(dir + "/openssl.log").c_str());
    return 1;
  }
  const int port = FreePort();
  const pid_t server =
      Spawn({"/usr/sbin/nghttpd", "--echo-upload", "--address=127.0.0.1", "-d", dir, std::to_string(port), key, cert},
            dir + "/nghttpd.log");
  int status = 1;
  if (WaitForPort(port)) {
    RelaySettings settings;
    settings.auth_key = relay_test::Hex(relay_test::MakeKeyPem());
    settings.key_id = "KEYID12345";
    settings.team_id = "TEAM123456";
    settings.topic = "org.example.staff.voip";
    settings.test_token = kToken;
    settings.endpoint = "https://localhost:" + std::to_string(port);
    settings.ca_file = cert;
    const std::string settings_path = dir + "/pushrelay.conf";
    std::ofstream(settings_path) << "auth_key = " << settings.auth_key << "\nkey_id = " << settings.key_id
                                 << "\nteam_id = " << settings.team_id << "\ntopic = " << settings.topic
                                 << "\ntest_token = " << kToken << "\nendpoint = " << settings.endpoint
                                 << "\nca_file = " << cert << "\n";
    chmod(settings_path.c_str(), 0600);

    const double kept = RelayRate(settings_path, g_kept_pushes);
    const double fresh = NewClientRate(settings, g_new_client_pushes);
    printf("BENCH pushrelay_reuse ours=%.0f peer=%.0f ratio=%.2f target=5\n", kept, fresh,
           fresh > 0 ? kept / fresh : 0);

    // h2load: the same request, one connection, one stream at a time.
    const std::string body_file = dir + "/payload.json";
    std::ofstream(body_file) << BuildPushPayload({"CALL: Room 1", 3, 1, 0, 0, 0});
    Run({"/usr/bin/h2load", "-c", "1", "-m", "1", "-n", std::to_string(g_kept_pushes), "-d", body_file, "-H",
         "content-type: application/json; charset=utf-8", "-H", "apns-topic: " + settings.topic, "-H",
         "apns-push-type: alert", "-H", "authorization: bearer x", settings.endpoint + "/3/device/" + kToken},
        dir + "/h2load.log");
    const std::string report = ReadAll(dir + "/h2load.log");
    double h2load = 0;
    const size_t finished = report.find("finished in ");
    if (finished != std::string::npos) {
      const size_t comma = report.find(", ", finished);
      if (comma != std::string::npos) h2load = atof(report.c_str() + comma + 2);
    }
    if (h2load == 0) printf("pushrelay_bench: h2load gave no rate: %s\n", report.c_str());
    printf("BENCH pushrelay_h2load ours=%.0f peer=%.0f ratio=%.2f target=0.4\n", kept, h2load,
           h2load > 0 ? kept / h2load : 0);
    status = kept > 0 && fresh > 0 && h2load > 0 ? 0 : 1;
  } else {
    printf("pushrelay_bench: nghttpd did not start: %s\n", ReadAll(dir + "/nghttpd.log").c_str());
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  Run({"/bin/rm", "-rf", dir}, "/dev/null");
  return status;
}
