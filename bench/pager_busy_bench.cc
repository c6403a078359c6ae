// A call's way to the event writer and to its first page while the server is
// busy, against the same alarm on the idle server, in one run of the real
// server on the demo care home (Monday 10:00, the day shift; Regenerate
// 20 s) with 2,100 call buttons, a 9 MB database image (picture blocks) and
// module 3 recorded as ready but never connected:
//   net_after:  a console "net select systemname from systeminfo", which
//               waits for silent module 3, sent 2-5 ms after the alarm;
//   net_during: the same statement sent 1 s before the alarm;
//   save:   a console "save" sent 2-5 ms after the alarm or 10 ms before
//           it, in turn: the image built and written under the database
//           lock, timed against the alarm;
//   slow_sync: an alarm sent while the autosave syncs the image to a disk
//           that takes a second to sync (the server is built with a seam
//           for it, bench/slow_disk_seam.cc); only the image's building
//           holds the database lock, so the alarm is not to wait;
//   repage: 2,000 standing calls paged and then due for a re-page, a round
//           of re-pages under way.
// Each alarm's call is acknowledged (ended) before the next. Prints the 99th
// percentile in ms of alarm to the writer's "NETEVTMSG CallStart" and of
// alarm to the first "RFPAGE" line, busy (ours) against idle (peer):
//   BENCH pager_busy_<case>_callstart ours=<ms> peer=<ms> ratio=<x> target=<peer + 50>
// (peer + 10 for slow_sync)
//   BENCH pager_busy_<case>_page ours=<ms> peer=<ms> ratio=<x> target=<peer + 1000>
// (the target is the p99 in ms the busy figure is to stay within). The
// alarms to page of each case go to stderr. About two minutes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kEventPort = 50070;
constexpr uint16_t kConfigPort = 50060;
constexpr long kMonday10 = 1699869600;
constexpr long kFirstRadioId = 5000000;
constexpr int kButtons = 2100;
// The standing calls and the alarms of each case; a few in the suite's run.
struct Counts {
  int standing = 2000;  // buttons 100 to 2099
  int idle_alarms = 20;
  int net_alarms = 6;  // each waits out the statement's 5 s
  int save_alarms = 20;
  int slow_sync_alarms = 8;  // one autosave each, 10 s after a change
  int repage_alarms = 20;
};
Counts g_counts;
const Counts kSmokeCounts{20, 3, 1, 2, 1, 2};
constexpr size_t kImageBytes = 9u << 20;
constexpr int kBlockBytes = 232;  // one BlobData record

std::string ButtonName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "S-%05d", i);
  return name;
}

// The demo with the buttons, Regenerate 20 s, silent module 3 and picture
// blocks enough for a 9 MB image. The re-page round comes well before the
// standing calls' orphan faults (30 s unconfirmed on this lone server),
// whose 2,000 first pages would be measured too.
std::string Database() {
  std::string demo = ReadFile(SourcePath("data/demo/default.tbl"));
  const std::string settings = "RECORD 1 1000 0 1 120 180 300";
  const size_t at = demo.find(settings);
  if (at == std::string::npos) bench::Fail("pager_busy: the demo's PagerSettings record changed");
  demo.replace(at, settings.size(), "RECORD 1 1000 0 1 20 180 300");
  const std::string modules = "TABLE Module";
  const size_t table = demo.find(modules);
  if (table == std::string::npos) bench::Fail("pager_busy: the demo has no Module table");
  const size_t line_end = demo.find('\n', table);
  demo.insert(line_end + 1, "RECORD 3 1 0 1 \"\" \"Silent controller\"\n");
  std::string extra = CallButtons(kButtons, kFirstRadioId);
  extra += "TABLE BlobData\n";
  const std::string block(200, 'A');
  const int blocks = static_cast<int>(kImageBytes / kBlockBytes);
  for (int i = 0; i < blocks; ++i)
    extra += "RECORD " + std::to_string(100 + i / 1000) + " " + std::to_string(i % 1000) + " \"" + block + "\"\n";
  return demo + extra;
}

// Reads a client's lines on its own thread and notes when each button name
// was first seen in a line that holds `needle`.
class Watcher {
 public:
  Watcher(LineClient* client, std::string needle) : client_(client), needle_(std::move(needle)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  // When `name` was first seen, waiting up to `limit`; false if it was not.
  bool WaitFor(const std::string& name, Clock::duration limit, Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return seen_.count(name) > 0; })) return false;
    *at = seen_[name];
    return true;
  }
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void Run() {
    std::string line;
    while (!stop_) {
      if (!client_->ReadLine(&line, milliseconds(100))) continue;
      const auto now = Clock::now();
      if (line.find(needle_) == std::string::npos) continue;
      const size_t at = line.find("S-");
      if (at == std::string::npos || line.size() < at + 7) continue;
      const std::string name = line.substr(at, 7);
      std::lock_guard<std::mutex> lock(mu_);
      seen_.emplace(name, now);
      ++counts_[name];
      cv_.notify_all();
    }
  }
  LineClient* client_;
  std::string needle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> seen_;
  std::map<std::string, int> counts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  std::vector<double> callstart_ms, page_ms;
};

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

struct Bench {
  LineClient receiver, writer_client, pager_client;
  ConsoleClient console;
  Watcher* writer = nullptr;
  Watcher* pager = nullptr;

  void Send(const std::string& event, int button) {
    if (!receiver.Send(ReceiverEvent(event, kFirstRadioId + button))) bench::Fail("pager_busy: receiver gone");
  }
  // The console statement and its answer, up to the next prompt.
  std::string Ask(const std::string& statement) {
    if (!console.Send(statement + "\n")) bench::Fail("pager_busy: console gone");
    return console.ReadUntilEnd("\nconfig> ", seconds(60));
  }
  // One alarm of button `button`, with the console statement `busy` (none
  // when empty) sent `lead_ms` before it (after it when negative) and its
  // answer read once both figures are in. The call is ended after.
  void Alarm(int button, Figures* f, const std::string& busy = "", int lead_ms = 0) {
    if (!busy.empty() && lead_ms >= 0) {
      if (!console.Send(busy + "\n")) bench::Fail("pager_busy: console gone");
      std::this_thread::sleep_for(milliseconds(lead_ms));
    }
    const auto sent = Clock::now();
    Send("AlarmOn", button);
    if (!busy.empty() && lead_ms < 0) {
      std::this_thread::sleep_until(sent + milliseconds(-lead_ms));
      if (!console.Send(busy + "\n")) bench::Fail("pager_busy: console gone");
    }
    // What does not come within a minute counts as a minute.
    const std::string name = ButtonName(button);
    Clock::time_point written = sent + seconds(60), paged = sent + seconds(60);
    if (!writer->WaitFor(name, seconds(60), &written))
      std::fprintf(stderr, "pager_busy: no CallStart for %s within 60 s\n", name.c_str());
    if (!pager->WaitFor(name, paged - Clock::now(), &paged))
      std::fprintf(stderr, "pager_busy: no page for %s within 60 s\n", name.c_str());
    f->callstart_ms.push_back(std::chrono::duration<double, std::milli>(written - sent).count());
    f->page_ms.push_back(std::chrono::duration<double, std::milli>(paged - sent).count());
    if (!busy.empty()) {
      const std::string answer = console.ReadUntilEnd("\nconfig> ", seconds(60));
      if (answer.find("config> ") == std::string::npos) bench::Fail(("pager_busy: no answer to " + busy).c_str());
    }
    Send("Acknowledge", button);
    std::this_thread::sleep_for(milliseconds(200));
  }
};

void Print(const char* name, const Figures& busy, const Figures& idle, double callstart_margin = 50) {
  std::fprintf(stderr, "pager_busy: %s, alarm to page (ms):", name);
  for (double ms : busy.page_ms) std::fprintf(stderr, " %.0f", ms);
  std::fprintf(stderr, "\n");
  const double c = P99(busy.callstart_ms), ci = P99(idle.callstart_ms);
  const double p = P99(busy.page_ms), pi = P99(idle.page_ms);
  std::printf("BENCH pager_busy_%s_callstart ours=%.1f peer=%.1f ratio=%.2f target=%.1f\n", name, c, ci,
              c / std::max(ci, 0.001), ci + callstart_margin);
  std::printf("BENCH pager_busy_%s_page ours=%.1f peer=%.1f ratio=%.2f target=%.1f\n", name, p, pi,
              p / std::max(pi, 0.001), pi + 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // Only inside a private namespace: the bench starts the real server there.
  bench::RunInsideNamespace(argc, argv, WARD_NS_RUN);
  if (!InsideTestNamespace()) return 1;
  if (bench::Smoke(argc, argv)) g_counts = kSmokeCounts;
  TempDir work;
  {
    FILE* f = std::fopen("/usr/local/kv742/data/timediff", "w");
    if (f == nullptr) bench::Fail("pager_busy: cannot set the server clock");
    std::fprintf(f, "%ld\n", kMonday10 - static_cast<long>(time(nullptr)));
    std::fclose(f);
  }
  work.Write("default.tbl", Database());
  work.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  ChildProcess server;
  if (!server.StartLogged({WARD_SLOWDISK_SERVER}, work.path(), work.File("server.log")))
    bench::Fail("pager_busy: no server");
  if (!server.WaitForOutput("Pager initialization complete.", seconds(120))) bench::Fail("pager_busy: no paging");

  Bench b;
  if (!b.receiver.Connect(kEventPort, seconds(20)) || !b.receiver.Send("CLIENT INOVONICS\n") ||
      !b.writer_client.Connect(kEventPort, seconds(20)) || !b.writer_client.Send("CLIENT EVENTWRITER\n") ||
      !b.pager_client.Connect(kEventPort, seconds(20)) || !b.pager_client.Send("CLIENT RFPAGER\n") ||
      !b.console.Connect(kConfigPort, seconds(20)))
    bench::Fail("pager_busy: clients");
  b.console.ReadUntilEnd("config> ");
  Watcher writer(&b.writer_client, "NETEVTMSG CallStart ");
  // The first pager of the ward team: the first page of each job.
  Watcher pager(&b.pager_client, "RFPAGE 1001 ");
  b.writer = &writer;
  b.pager = &pager;
  std::this_thread::sleep_for(seconds(2));

  int next = 0;
  Figures idle, net_after, net_during, save, repage;
  for (int k = 0; k < g_counts.idle_alarms; ++k) b.Alarm(next++, &idle);
  // Module 3 is marked down at start, as it never came up: marked ready
  // again, as it stays while its peer is gone quiet.
  const std::string ready = b.Ask("update module set ready = 1 where modnum = 3");
  if (ready.rfind("OK", 0) != 0) bench::Fail(("pager_busy: module 3: " + ready).c_str());
  const std::string statement = "net select systemname from systeminfo";
  const auto net_at = Clock::now();
  const std::string answer = b.Ask(statement);
  std::fprintf(stderr, "pager_busy: \"%s\" alone took %.0f ms: %s\n", statement.c_str(),
               std::chrono::duration<double, std::milli>(Clock::now() - net_at).count(), answer.c_str());
  for (int k = 0; k < g_counts.net_alarms; ++k) b.Alarm(next++, &net_after, statement, -(2 + k % 4));
  for (int k = 0; k < g_counts.net_alarms; ++k) b.Alarm(next++, &net_during, statement, 1000);
  const auto save_at = Clock::now();
  const std::string saved = b.Ask("save");
  const double save_ms = std::chrono::duration<double, std::milli>(Clock::now() - save_at).count();
  if (saved.find("OK: database saved") == std::string::npos) bench::Fail(("pager_busy: save: " + saved).c_str());
  for (int k = 0; k < g_counts.save_alarms; ++k) b.Alarm(next++, &save, "save", k % 2 == 0 ? -(2 + k % 4) : 10);
  // Each autosave syncs for a second: a change, then an alarm as soon as
  // the sync has begun.
  work.Write("slow-disk", "");
  Figures slow_sync;
  for (int k = 0; k < g_counts.slow_sync_alarms; ++k) {
    const std::string changed = b.Ask("update module set ready = 1 where modnum = 3");
    if (changed.rfind("OK", 0) != 0) bench::Fail(("pager_busy: change: " + changed).c_str());
    const auto deadline = Clock::now() + seconds(30);
    while (access(work.File("syncing").c_str(), F_OK) != 0) {
      if (Clock::now() > deadline) bench::Fail("pager_busy: no autosave on the slow disk");
      std::this_thread::sleep_for(milliseconds(1));
    }
    b.Alarm(next++, &slow_sync);
    // The next change after this save has ended.
    while (access(work.File("syncing").c_str(), F_OK) == 0) std::this_thread::sleep_for(milliseconds(10));
  }
  std::remove(work.File("slow-disk").c_str());

  // 2,000 calls, their first pages, then their re-pages under way.
  for (int i = 0; i < g_counts.standing; ++i) {
    b.Send("AlarmOn", 100 + i);
    if (i % 100 == 99) std::this_thread::sleep_for(milliseconds(100));
  }
  const auto paged_deadline = Clock::now() + seconds(120);
  Clock::time_point at;
  for (int i = 0; i < g_counts.standing; ++i)
    if (!pager.WaitFor(ButtonName(100 + i), paged_deadline - Clock::now(), &at))
      bench::Fail("pager_busy: a standing call was never paged");
  // The round of re-pages begins: the first standing call paged again; about
  // 2,000 re-pages wait while the alarms are measured.
  const auto repage_deadline = Clock::now() + seconds(120);
  for (bool repaged = false; !repaged;) {
    if (Clock::now() > repage_deadline) bench::Fail("pager_busy: no re-page");
    std::this_thread::sleep_for(milliseconds(20));
    for (int i = 0; i < g_counts.standing && !repaged; ++i) repaged = pager.Count(ButtonName(100 + i)) >= 2;
  }
  for (int k = 0; k < g_counts.repage_alarms; ++k) b.Alarm(next++, &repage);
  std::fprintf(stderr, "pager_busy: a 'save' alone took %.0f ms\n", save_ms);

  Print("net_after", net_after, idle);
  Print("net_during", net_during, idle);
  Print("save", save, idle);
  Print("slow_sync", slow_sync, idle, 10);
  Print("repage", repage, idle);
  std::fflush(stdout);
  server.Kill(SIGTERM);
  server.Wait(seconds(30));
  return 0;
}
