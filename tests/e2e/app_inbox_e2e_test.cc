// A text page to the staff app on the demo care home, as a newcomer would
// see it: the real server at Monday 10:00, a manual page from an
// event-interface client to the app's owner, and the test app that is shown
// the message, opens its inbox and, three seconds later, has read it.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LineClient;
using Clock = std::chrono::steady_clock;

// Monday 13 November 2023, 10:00 on the server clock.
constexpr long kMonday10 = 1699869600;
const std::string kAppGreeting = "CLIENT APP [3] 0 \"6d1f3c2a-5b7e-4f9a-8c0d-1e2f3a4b5c6d\" 0 320 568\n";
const std::string kText = "Linen trolley to Rose 104";
// The read face of a history button (0xCCCCCC) and the unread one (white).
const std::string kReadFace = " 13421772 ";
const std::string kUnreadFace = " 16777215 ";

// The line received at `at`, since the test's start.
struct Timed {
  std::string line;
  Clock::time_point at;
};

class AppInboxE2E : public testing_support::ServerTest {};

TEST_F(AppInboxE2E, PagedTextShowsOnTheAppAndThreeSecondsOnTheHistoryMarkIt) {
  FILE* f = fopen("/usr/local/kv742/data/timediff", "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%ld\n", kMonday10 - static_cast<long>(time(nullptr)));
  fclose(f);
  ASSERT_NO_FATAL_FAILURE(StartServer(60s, "Pager initialization complete."));

  LineClient app;
  ASSERT_NO_FATAL_FAILURE(Identify(&app, kAppGreeting));
  // Lines up to the first that `done` accepts.
  std::vector<Timed> seen;
  auto until = [&](auto done, std::chrono::seconds timeout = 30s) {
    std::string line;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (!app.ReadLine(&line, 1s)) continue;
      seen.push_back({line, Clock::now()});
      if (done(line)) return true;
    }
    return false;
  };
  ASSERT_TRUE(until([](const std::string& l) { return l == "O 1"; })) << Tail();

  // The demo's app 0 belongs to staff 1: a page to that staff member reaches
  // the app's inbox and is shown on its message channel with track 5.
  LineClient sender;
  ASSERT_NO_FATAL_FAILURE(Identify(&sender, "CLIENT INOVONICS\n"));
  ASSERT_TRUE(sender.Send("PAGEMSG \"" + kText + "\" [1] [] [0-255] \"C\" 0 0 0 0\n"));
  const std::string shown = "N 2 1 0 5 \"" + kText + "\"";
  ASSERT_TRUE(until([&](const std::string& l) { return l == shown; })) << Tail();

  // The header's messages button opens the history: the page, unread.
  seen.clear();
  ASSERT_TRUE(app.Send("B 9\n"));
  const auto pressed = Clock::now();
  auto history_button = [&](const std::string& l, const std::string& face) {
    return l.rfind("B 0 10 ", 0) == 0 && l.find("\"" + kText + "\"") != std::string::npos &&
           l.find(face) != std::string::npos;
  };
  ASSERT_TRUE(until([&](const std::string& l) { return history_button(l, kUnreadFace); })) << Tail();

  // Three seconds on it: the message channel is cleared and the history
  // redrawn with the page read.
  const std::string cleared = "N 2 0 0 255 \"\"";
  ASSERT_TRUE(until([&](const std::string& l) { return l == cleared; })) << Tail();
  const auto cleared_after = Clock::now() - pressed;
  EXPECT_GE(cleared_after, 2s) << "read only after the history was shown for its three seconds";
  for (const Timed& t : seen) {
    if (t.line == cleared) break;
    EXPECT_FALSE(history_button(t.line, kReadFace)) << "read before the three seconds: " << t.line;
  }
  EXPECT_TRUE(until([&](const std::string& l) { return history_button(l, kReadFace); })) << Tail();
  EXPECT_EQ(server_.output().find("runtime error"), std::string::npos) << Tail();
}

}  // namespace
