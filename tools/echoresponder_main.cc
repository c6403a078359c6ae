// echoresponder: answers the staff app's audio test. Every UDP datagram on
// port 9000 goes back to its sender at port 9000; the service is announced
// by DNS-SD so the app can find it.
//   echoresponder [-name N] [-service S] [-domain D] [-port P] [-wait SECONDS]
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/dnssd_publisher.h"
#include "tools/echo_options.h"
#include "tools/echo_responder.h"

using namespace echoresponder;

int main(int argc, char** argv) {
  const ParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == ParsedOptions::Outcome::kHelp) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), Usage().c_str());
    return 2;
  }
  const EchoOptions& options = parsed.options;
  Logger log(stderr);

  // Blocked before any thread starts, so only the signal descriptor sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  const int publisher_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int echo_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  // The port first: a responder that cannot echo must not be announced.
  std::string error;
  const int echo_fd = OpenEchoSocket(kEchoPort, &error);
  if (echo_fd < 0) {
    std::printf("Error:  %s\n", error.c_str());
    return 1;
  }

  Publisher publisher;
  if (!publisher.Start(options, publisher_event, &error)) {
    log.Log(error);
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const bool timed = options.wait > 0;
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(options.wait, 100L * 366 * 24 * 3600));

  std::atomic<bool> shutting_down{false};
  std::printf("listening on :%d\n", kEchoPort);
  std::fflush(stdout);
  std::thread echo([&] { RunEcho(echo_fd, kEchoPort, echo_wake, shutting_down, stdout); });

  int status = 0;
  for (bool running = true; running;) {
    int timeout = -1;
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p[2] = {{signal_fd, POLLIN, 0}, {publisher_event, POLLIN, 0}};
    if (poll(p, 2, timeout) < 0) continue;
    if (p[0].revents != 0) break;
    if (p[1].revents == 0) continue;
    uint64_t count;
    (void)!read(publisher_event, &count, sizeof count);
    switch (publisher.state(&error)) {
      case Publisher::State::kEstablished:
        log.Log("Published service:");
        log.Log("- Name: " + options.name);
        log.Log("- Type: " + options.service);
        log.Log("- Domain: " + options.domain);
        log.Log("- Port: " + std::to_string(options.port));
        break;
      case Publisher::State::kFailed:
        log.Log(error);
        status = 1;
        running = false;
        break;
      case Publisher::State::kWaiting:
        break;
    }
  }
  shutting_down = true;
  if (status == 0) log.Log("Shutting down.");
  publisher.Stop();
  const uint64_t one = 1;
  (void)!write(echo_wake, &one, sizeof one);
  echo.join();
  close(echo_fd);
  return status;
}
