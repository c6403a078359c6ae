// How long an alarm takes to reach the event writer as a call record while
// the fan script hangs (the server kills it after 3 s, every 5 s), against
// the same server with a fan script that answers at once: the fan is read
// off the state processor's thread, so a hung script must not delay calls.
// Each run starts the real server on the demo care home with a few hundred
// call buttons; alarms are sent one at a time, spread over 20 s.
//
// Prints: BENCH fan_stall ours=<p99 ms, hung> peer=<p99 ms, prompt> ratio=<x> target=1.5
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/harness/test_support.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

int g_alarms = 400;  // fewer in the suite's run
constexpr long kFirstRadioId = 5000000;
constexpr int kFirstIndex = 100;
constexpr milliseconds kSpacing{50};
const std::string kStandins = "/usr/local/kv742/standin/";

bool Sh(const std::vector<std::string>& argv) {
  std::string out;
  return RunProgram(argv, &out) == 0;
}

std::string ButtonName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "S-%05d", i);
  return name;
}

// The 99th percentile of the alarm-to-record times in ms, or -1 on failure.
double RunOnce(const std::string& fan_play) {
  TempDir work;
  work.Write("play", fan_play);
  if (!Sh({"/bin/rm", "-rf", kStandins}) || !Sh({"/bin/mkdir", "-p", kStandins}) ||
      !Sh({"/bin/cp", work.File("play"), kStandins + "fan_rpm.pyc"})) {
    return -1;
  }
  std::string extra = "\nTABLE HardwareDefinition\nRECORD HWID_ZR235 83 1 2 0 1 0 0 1 1 0 0 0 0\nTABLE Transmitter\n";
  for (int i = 0; i < g_alarms; ++i) {
    extra += "RECORD " + std::to_string(kFirstIndex + i) + " 1 " + std::to_string(kFirstRadioId + i) + " \"" +
             ButtonName(i) + "\" HWID_ZR235 2 60 600 1 0 0 65535 65535 65535 65535 0 0 0 0 0 [1] [] [] [] 0 0 0\n";
  }
  work.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")) + extra);
  work.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  ChildProcess server;
  if (!server.StartLogged({ProgramPath("wardserver")}, work.path(), work.File("server.log"))) return -1;
  if (!server.WaitForOutput("Initialization Complete.", seconds(60))) return -1;
  LineClient writer, receiver;
  if (!writer.Connect(50070, seconds(20)) || !writer.Send("CLIENT EVENTWRITER\n")) return -1;
  if (!receiver.Connect(50070, seconds(20)) || !receiver.Send("CLIENT INOVONICS\n")) return -1;
  std::this_thread::sleep_for(seconds(6));  // the first fan reading is under way

  std::vector<double> ms;
  std::string line;
  for (int i = 0; i < g_alarms; ++i) {
    const auto next = Clock::now() + kSpacing;
    const auto sent = Clock::now();
    const std::string alarm =
        "EVTMSG AlarmOn " + std::to_string(kFirstRadioId + i) + " 0 0 0 79 0 0 0 2 79 255 255 255 0 \" \" \"\"\n";
    if (!receiver.Send(alarm)) return -1;
    const std::string key = "\"" + ButtonName(i) + "\"";
    for (;;) {
      if (!writer.WaitForLine("NETEVTMSG CallStart ", &line, seconds(20))) return -1;
      if (line.find(key) != std::string::npos) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_until(next);
  }
  std::sort(ms.begin(), ms.end());
  return ms[static_cast<size_t>(ms.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  // Only inside a private namespace: the bench starts real programs there.
  bench::RunInsideNamespace(argc, argv, WARD_NS_RUN);
  if (!InsideTestNamespace()) return 1;
  g_alarms = bench::Workload(bench::Smoke(argc, argv), g_alarms, 40);
  if (!Sh({"/bin/cp", ProgramPath("ward_standin"), "/usr/local/bin/python"})) return 1;
  const double peer = RunOnce("print 3000\n");
  const double ours = RunOnce("hang\n");
  if (ours < 0 || peer < 0) {
    std::fprintf(stderr, "fan_stall: a run failed (hung %.3f, prompt %.3f)\n", ours, peer);
    return 1;
  }
  std::printf("BENCH fan_stall ours=%.3f peer=%.3f ratio=%.2f target=1.5\n", ours, peer, ours / std::max(peer, 0.001));
  return 0;
}
