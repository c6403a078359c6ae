// The real server on the demo care home: clients of the event interface that
// never read and keep provoking replies hold up nobody else. An innocent
// client asking for one reply at a time gets each at once, every stuck
// client is closed about a second after its output stops moving, and the
// server's descriptors and memory go back to where they were.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::SmallSendBuffers;
using testing_support::StuckClient;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEventPort = 50070;
// A line that any client, identified or not, gets an ERROR answer to.
const std::string kProvoke = "CLIENT MONITORTHIN x\n";
const std::string kAnswer = "ERROR invalid connection arguements";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // freed memory stays in quarantine
#else
constexpr bool kSanitized = false;
#endif

int OpenFiles(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n - 2;
}

long ResidentKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

class SlowReaderE2E : public testing_support::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    // A stuck client fills its socket with a few thousand replies, not a
    // hundred thousand.
    ASSERT_TRUE(SmallSendBuffers());
    StartServer();
  }
};

TEST_F(SlowReaderE2E, StuckClientsNeverDelayAnInnocentOne) {
  struct Case {
    int stuck;
    int seconds;  // of the innocent client's questions
  } cases[] = {{200, 10}, {20, 20}};
  LineClient innocent;
  ASSERT_TRUE(innocent.Connect(kEventPort, std::chrono::seconds(20)));
  std::string line;
  ASSERT_TRUE(innocent.Send(kProvoke));
  ASSERT_TRUE(innocent.ReadLine(&line));
  // The server's threads may still be opening their descriptors (wait sets,
  // queue wake-ups) after its first answer: the count is taken once it has
  // held for a second.
  int files_at_start = OpenFiles(server_.pid());
  for (auto held_since = Clock::now(), give_up = held_since + std::chrono::seconds(20);
       Clock::now() - held_since < std::chrono::seconds(1) && Clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int files = OpenFiles(server_.pid());
    if (files != files_at_start) {
      files_at_start = files;
      held_since = Clock::now();
    }
  }
  const long rss_at_start = ResidentKiB(server_.pid());

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stuck) + " stuck clients");
    std::vector<StuckClient> stuck(c.stuck);
    for (StuckClient& s : stuck) ASSERT_TRUE(s.Connect(kEventPort));
    const auto began = Clock::now();
    std::atomic<bool> stop{false};
    // The stuck clients are the provoker's alone until it is joined; the
    // test's thread learns how many are still open from this count.
    std::atomic<long> still_open_count{static_cast<long>(stuck.size())};
    std::thread provoker([&] {
      std::string batch;
      for (int i = 0; i < 50; ++i) batch += kProvoke;
      while (!stop) {
        long still_open = 0;
        for (StuckClient& s : stuck) {
          s.Provoke(batch);
          still_open += !s.closed;
        }
        still_open_count = still_open;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    std::vector<double> waits_ms;
    double worst_so_far = 0;
    double worst_at_s = 0;  // when the longest wait began
    const auto until = Clock::now() + std::chrono::seconds(c.seconds);
    while (Clock::now() < until) {
      const auto asked = Clock::now();
      ASSERT_TRUE(innocent.Send(kProvoke));
      ASSERT_TRUE(innocent.ReadLine(&line, std::chrono::seconds(30)));
      ASSERT_EQ(line, kAnswer);
      waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      if (waits_ms.back() > worst_so_far) {
        worst_so_far = waits_ms.back();
        worst_at_s = std::chrono::duration<double>(asked - began).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Every stuck client has been closed by now (each within about a second
    // of its output stopping): wait a little for stragglers, then stop.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && still_open_count > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    provoker.join();
    double first_close_s = 1e9;
    double last_close_s = 0;
    const long open_left = std::count_if(stuck.begin(), stuck.end(), [](const StuckClient& s) { return !s.closed; });
    ASSERT_EQ(open_left, 0) << "stuck clients never closed";
    for (const StuckClient& s : stuck) {
      const double at = std::chrono::duration<double>(s.closed_at - began).count();
      first_close_s = std::min(first_close_s, at);
      last_close_s = std::max(last_close_s, at);
    }
    stuck.clear();

    std::sort(waits_ms.begin(), waits_ms.end());
    const double median = waits_ms[waits_ms.size() / 2];
    const double p99 = waits_ms[waits_ms.size() * 99 / 100];
    const double worst = waits_ms.back();
    // What a quiet machine gives is well under 50 ms (the figure is printed);
    // a busy machine's scheduling may add a second or so (the race-detector
    // build's stretch of it there), but never the stall time per stuck
    // client that waiting on them would cost.
    printf(
        "stuck readers: %d stuck, %zu answers, innocent wait median %.2f ms, p99 %.2f ms, worst %.2f ms "
        "(target 50 ms) at %.2f s; stuck clients closed %.2f-%.2f s after they began\n",
        c.stuck, waits_ms.size(), median, p99, worst, worst_at_s, first_close_s, last_close_s);
    EXPECT_LT(worst, 3000.0 * testing_support::kSlowBuild);
    EXPECT_LT(p99, 1000.0 * testing_support::kSlowBuild);

    // The server lets go of everything the stuck clients held.
    int files = -1;
    for (int i = 0; i < 100 && (files = OpenFiles(server_.pid())) != files_at_start; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long rss = ResidentKiB(server_.pid());
    printf("stuck readers: %d stuck, server descriptors %d -> %d, resident memory %ld -> %ld KiB\n", c.stuck,
           files_at_start, files, rss_at_start, rss);
    EXPECT_EQ(files, files_at_start);
    if (!kSanitized) {
      EXPECT_LT(rss, rss_at_start + 16 * 1024);
    }
  }
  const std::string log = ReadFile(work_.File("server.log"));
  EXPECT_NE(log.find("has read nothing for 1000 ms"), std::string::npos);
}

}  // namespace
