// The display client under a full load: full screen at 1920 x 1080, a whole
// screen (50 call buttons, 70 icon widgets, a map picture whose web server
// stalls) twenty times a second for a minute, with a poll every second.
// Every poll is answered within a second and the memory stays flat.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/panel_peers.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every poll answered within a second shows the panel keeps up with a full
// load, with no backlog. The address-sanitizer build runs the panel two to
// three times slower: on two busy cores its answers came just past 1 s.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kAnswerBound = 3s;
#else
constexpr auto kAnswerBound = 1s;
#endif
using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::PictureServerPeer;
using testing_support::ProgramPath;
using testing_support::RssKb;
using testing_support::ScriptedServerPeer;
using testing_support::TempDir;
using testing_support::VirtualDisplay;

std::string FullScreen(int round) {
  std::string s = "C 1\n";
  char line[320];
  for (int k = 0; k < 50; ++k) {
    const int x = 10 + (k % 5) * 380, y = 10 + (k / 5) * 52;
    snprintf(line, sizeof line,
             "B4 1 %d %d %d %d %d \"Room %d\" \"Bathroom call\" \"12:%02d\" \"Nurse %d\" %d 10066329 0 16777215\n", k,
             x, y, x + 370, y + 48, k + 100, (k + round) % 60, k % 7, (round % 2) ? 16711680 : 255);
    s += line;
  }
  for (int k = 0; k < 70; ++k) {
    const int x = 10 + (k % 14) * 136, y = 540 + (k / 14) * 100;
    snprintf(line, sizeof line,
             "WI %d %d %d %d %d \"Room %d\" \"Help\" 13421772 0 16711680 65280 255 16776960 10066329 %d\n", 50 + k, x,
             y, x + 130, y + 94, k, k % 3);
    s += line;
  }
  s += "IC 200 1500 10 1910 530 \"http://|/blob/1.png\" 0\nF\n";
  return s;
}

TEST(WardpanelLoad, FullScreensTwentyTimesASecondForAMinute) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  TempDir work;
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  testing_support::SkipLeakCheckOfWindowSystemChildren();
  VirtualDisplay display(1920, 1080);
  ASSERT_TRUE(display.ok());
  PictureServerPeer pictures(80);
  pictures.SetMode(PictureServerPeer::Mode::kStall);
  ScriptedServerPeer server(50070);
  ChildProcess panel;
  ASSERT_TRUE(
      panel.StartLogged({ProgramPath("wardpanel"), "-f", "-i", "5", "-g", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                        work.path(), work.File("panel.log")));
  ASSERT_TRUE(server.Accept(30s * testing_support::kSlowBuild)) << panel.Tail();
  std::string line;
  ASSERT_TRUE(server.ReadLine(&line, 15s));
  EXPECT_EQ(line, "CLIENT MONITORTHIN 3 5 \"0f8fad5b-d9cb-469f-a165-70867728950e\" 1920 1080");

  const auto start = Clock::now();
  auto next_screen = start;
  auto next_poll = start + 1s;
  std::deque<Clock::time_point> polls;
  Clock::duration worst{};
  int answered = 0, sent_polls = 0, round = 0;
  long rss_early = -1;
  while (Clock::now() - start < 60s) {
    const auto now = Clock::now();
    if (now >= next_screen) {
      ASSERT_TRUE(server.Send(FullScreen(round++)));
      next_screen += 50ms;
    }
    if (now >= next_poll) {
      ASSERT_TRUE(server.Send("P\n"));
      polls.push_back(now);
      ++sent_polls;
      next_poll += 1s;
    }
    if (rss_early < 0 && now - start > 10s) rss_early = RssKb(panel.pid());
    while (server.ReadLine(&line, 1ms)) {
      if (line != "A") continue;
      ASSERT_FALSE(polls.empty());
      worst = std::max(worst, Clock::now() - polls.front());
      polls.pop_front();
      ++answered;
    }
    if (!polls.empty()) {
      ASSERT_LT(Clock::now() - polls.front(), kAnswerBound) << "a poll went unanswered too long";
    }
  }
  const long rss_late = RssKb(panel.pid());
  EXPECT_GE(answered, sent_polls - 1);
  EXPECT_LT(worst, kAnswerBound);
  ASSERT_GT(rss_early, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer build's freed memory sits in its quarantine: no flat RSS there.)
  EXPECT_LT(rss_late - rss_early, 20 * 1024) << "RSS " << rss_early << " kB at 10 s, " << rss_late << " kB at 60 s";
#endif
  fprintf(stderr, "load: %d screens, %d polls, slowest answer %lld ms, RSS %ld -> %ld kB, picture requests %d\n", round,
          sent_polls, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()),
          rss_early, rss_late, pictures.requests());
  ASSERT_TRUE(server.Send("X\n"));
  EXPECT_EQ(panel.Wait(30s), 0);
}

}  // namespace
