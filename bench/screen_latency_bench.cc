// From an alarm to each screen's line: the real server on the demo care
// home with the hall TV, the Oak Ward station's monitor, the demo's app and
// the LCD panel as line clients (tests/harness/screen_road.h), pull-cord
// alarms at varied moments of the second. The peer is the event writer's
// CallStart line for the same alarm: the server's own road for the call,
// with no redraw in between. A screen may add at most one server second
// plus a pass to the alarm. Prints, after the table, per screen:
//   BENCH alarm_to_<screen> ours=<p99 ms> peer=<writer p99 ms> ratio=<ours/peer> target=1100
// (the target is ours in milliseconds). Optional argument: the number of
// alarms (80).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/harness/care_home.h"
#include "tests/harness/screen_road.h"
#include "tests/harness/test_support.h"

// A screen this much later than the TV waited for another redraw.
constexpr double kRedrawBehindMs = 500;

int main(int argc, char** argv) {
  bench::RunInsideNamespace(argc, argv, WARD_NS_RUN);
  signal(SIGPIPE, SIG_IGN);
  // The suite's run ("--smoke"): a few alarms; otherwise the count given, or 80.
  const int alarms = bench::Smoke(argc, argv) ? 4 : argc >= 3 ? std::atoi(argv[2]) : 80;
  if (alarms <= 0) bench::Fail("screen_latency: the number of alarms must be positive");

  testing_support::TempDir work;
  screen_road::ScreenRoad road(work.path());
  const std::string failed = road.Start();
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    bench::Fail("screen_latency: the care home did not start");
  }
  std::vector<double> writer, tv, monitor, app, lcd;
  std::mt19937 random(38);  // the same moments every run
  std::uniform_int_distribution<int> pause_ms(0, 999);
  for (int i = 0; i < alarms; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    screen_road::Times t;
    const std::string error = road.Alarm(i, &t);
    if (!error.empty()) {
      std::fprintf(stderr, "alarm %d: %s\n", i, error.c_str());
      bench::Fail("screen_latency: an alarm was lost");
    }
    writer.push_back(t.writer);
    tv.push_back(t.tv);
    monitor.push_back(t.monitor);
    app.push_back(t.app);
    lcd.push_back(t.lcd);
  }

  const care_home::Spread peer = care_home::SpreadOf(writer);
  std::printf(
      "alarm to line over %d alarms (behind: a redraw or more after the TV's line):\n%-14s %10s %10s %10s %8s\n",
      alarms, "client", "median ms", "p99 ms", "max ms", "behind");
  struct Row {
    const char* name;
    const std::vector<double>* ms;
  };
  const Row rows[] = {{"writer", &writer}, {"tv", &tv}, {"monitor", &monitor}, {"app", &app}, {"lcd", &lcd}};
  for (const Row& r : rows) {
    const care_home::Spread s = care_home::SpreadOf(*r.ms);
    double max = 0;
    int behind = 0;
    for (size_t i = 0; i < r.ms->size(); ++i) {
      max = (*r.ms)[i] > max ? (*r.ms)[i] : max;
      behind += (*r.ms)[i] - tv[i] > kRedrawBehindMs;
    }
    std::printf("%-14s %10.1f %10.1f %10.1f %8d\n", r.name, s.median, s.p99, max, behind);
  }
  for (const Row& r : rows) {
    if (std::strcmp(r.name, "writer") == 0) continue;
    const care_home::Spread s = care_home::SpreadOf(*r.ms);
    std::printf("BENCH alarm_to_%s ours=%.1f peer=%.1f ratio=%.1f target=1100\n", r.name, s.p99, peer.p99,
                peer.p99 > 0 ? s.p99 / peer.p99 : 0.0);
  }
  std::fflush(stdout);
  return 0;
}
