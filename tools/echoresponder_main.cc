// echoresponder: answers the staff app's audio test. Every UDP datagram on
// port 9000 goes back to its sender at port 9000; the service is announced
// by DNS-SD so the app can find it.
//   echoresponder [-name N] [-service S] [-domain D] [-port P] [-wait SECONDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/dnssd_publisher.h"
#include "tools/echo_options.h"
#include "tools/echo_responder.h"
#include "tools/field_net.h"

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

  std::string error;
  if (!fieldnet::Startup(&error)) {
    std::printf("Error:  %s\n", error.c_str());
    return 1;
  }
  // Before any thread starts, so only it sees the stop request.
  fieldnet::StopRequest stop;
  if (!stop.Start(&error)) {
    std::printf("Error:  %s\n", error.c_str());
    return 1;
  }
  fieldnet::Waker publisher_event, echo_wake;

  // The port first: a responder that cannot echo must not be announced.
  const fieldnet::Socket echo_fd = OpenEchoSocket(kEchoPort, &error);
  if (echo_fd == fieldnet::kNoSocket) {
    std::printf("Error:  %s\n", error.c_str());
    return 1;
  }

  Publisher publisher;
  if (!publisher.Start(options, &publisher_event, &error)) {
    log.Log(error);
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const bool timed = options.wait > 0;
  const auto deadline = Clock::now() + std::chrono::seconds(std::min<long long>(options.wait, 100LL * 366 * 24 * 3600));

  std::atomic<bool> shutting_down{false};
  std::printf("listening on :%d\n", kEchoPort);
  std::fflush(stdout);
  std::thread echo([&] { RunEcho(echo_fd, kEchoPort, echo_wake.socket(), shutting_down, stdout); });

  int status = 0;
  for (bool running = true; running;) {
    int timeout = -1;
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    const fieldnet::Socket watched[2] = {stop.socket(), publisher_event.socket()};
    const int ready = fieldnet::WaitReadable(watched, 2, timeout);
    if (ready < 0) continue;
    if ((ready & 1) != 0) break;
    if ((ready & 2) == 0) continue;
    publisher_event.Clear();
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
  echo_wake.Notify();
  echo.join();
  fieldnet::Close(echo_fd);
  return status;
}
