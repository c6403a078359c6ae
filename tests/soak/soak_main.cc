// The soak: the demo care home of the whole-road test (tests/harness/
// care_home.h) for a given number of minutes, with calls, faults, pages,
// reconnects of every client kind, a restart of the peer module and one of
// the server on its image mixed at random from a seed. At the end: every
// call started was ended and told exactly once to the event writer, the
// resident memory and open descriptors of every program stayed flat after
// the first minutes, and no program restarted but those the soak stopped.
//
//   tests/harness/ns_run.sh build/tests/soak/ward_soak [minutes] [seed]
//
// (./ward.sh soak 30 runs it for 30 minutes.) Exit status 0 when every check
// held, 1 otherwise; the figures go to standard output.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/care_home.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using care_home::CareHome;
using care_home::Clock;
using care_home::Display;
using care_home::EventClient;
using care_home::Has;

constexpr auto kBound = 30s;
const std::string kCord = CareHome::kPullCordName;

bool Alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const std::string stat = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// One program's resident memory and descriptors: after its settling time,
// then at the end.
struct Usage {
  pid_t pid = -1;
  Clock::time_point since;
  long rss_start = -1, rss_end = -1;
  int fds_start = -1, fds_end = -1;
};

class Soak {
 public:
  Soak(int minutes, unsigned seed) : minutes_(minutes), seed_(seed), random_(seed) {}

  int Run();

 private:
  bool Fail(const std::string& why) {
    std::printf("FAIL %s\n", why.c_str());
    std::fflush(stdout);
    failures_.push_back(why);
    return false;
  }
  void Note(const std::string& what) {
    const double at = std::chrono::duration<double>(Clock::now() - begin_).count();
    std::printf("[%7.1f s] %s\n", at, what.c_str());
    std::fflush(stdout);
  }
  bool Wait(EventClient& c, size_t from, const std::string& a, const std::string& b = "") {
    return c.log().WaitFor([&](const std::string& l) { return Has(l, a, b); }, from, kBound) >= 0;
  }
  bool ReconnectIfClosed();
  bool CordCall();
  bool PeerCall();
  bool Fault();
  bool ManualPage();
  bool ReconnectClient();
  bool ReconnectDisplay();
  bool RestartPeer();
  bool RestartServer();
  void Sample(bool start);
  void Track(const std::string& name, pid_t pid);
  bool CheckNoRestarts();
  bool CountWriterRecords();

  int minutes_;
  unsigned seed_;
  std::mt19937 random_;
  testing_support::TempDir work_;
  std::unique_ptr<CareHome> home_;
  Clock::time_point begin_;
  std::map<std::string, Usage> usage_;
  std::map<std::string, int> counts_;
  std::vector<std::string> failures_;
  // The event writer's records of the cord's calls, over every connection
  // of the writer.
  int cord_calls_ = 0, peer_calls_ = 0;
  bool server_restarted_ = false, peer_restarted_ = false;
};

void Soak::Track(const std::string& name, pid_t pid) {
  Usage& u = usage_[name];
  u.pid = pid;
  u.since = Clock::now();
  u.rss_start = u.rss_end = -1;
  u.fds_start = u.fds_end = -1;
}

// Takes the first figures a program shows once it has settled (two minutes
// after it started, or a fifth of the run when that is shorter), and the
// latest at every call.
void Soak::Sample(bool start) {
  const auto settle = std::min<Clock::duration>(2min, std::chrono::minutes(minutes_) / 5);
  for (auto& [name, u] : usage_) {
    if (!Alive(u.pid)) continue;
    const long rss = testing_support::RssKb(u.pid);
    const int fds = care_home::OpenFds(u.pid);
    if (u.rss_start < 0 && (start || Clock::now() - u.since >= settle)) {
      u.rss_start = rss;
      u.fds_start = fds;
    }
    u.rss_end = rss;
    u.fds_end = fds;
  }
}

bool Soak::ReconnectIfClosed() {
  for (EventClient* c : home_->clients()) {
    const size_t n = c->log().size();
    if (n > 0 && c->log().At(n - 1).text == "<closed>") {
      if (c == &home_->app()) {
        const std::string failed = home_->ConnectApp();
        if (!failed.empty()) return Fail("app reconnect: " + failed);
      } else if (!c->Connect(60s)) {
        return Fail("cannot reconnect the " + c->kind() + " client");
      }
      ++counts_["reconnects after a server restart"];
    }
  }
  std::this_thread::sleep_for(500ms);
  return true;
}

bool Soak::CordCall() {
  const size_t w = home_->writer().log().size(), p = home_->pager().log().size(), a = home_->app().log().size();
  if (!home_->Transmitter("AlarmOn", CareHome::kPullCordRadioId)) return Fail("receiver lost");
  ++counts_["calls started (pull cord)"];
  if (!Wait(home_->writer(), w, "NETEVTMSG CallStart ", kCord)) return Fail("no CallStart at the writer");
  if (!Wait(home_->pager(), p, "RFPAGE 1001 \"CALL:", kCord)) return Fail("no page for the call");
  if (home_->app_connected()) {
    if (!Wait(home_->app(), a, "N 0 1 ", "\"Bath " + kCord + "\"")) return Fail("no N line for the call at the app");
    ++counts_["app N lines of the pull cord's calls"];
  }
  // Sometimes the call stays a while before its reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(random_)));
  if (!home_->Transmitter("AlarmOff", CareHome::kPullCordRadioId)) return Fail("receiver lost");
  if (!Wait(home_->writer(), w, "NETEVTMSG CallEnd ", kCord)) return Fail("no CallEnd at the writer");
  if (!Wait(home_->pager(), p, "RFPAGE 1001 \"RESET:", kCord)) return Fail("no reset page for the call");
  ++counts_["calls ended (pull cord)"];
  ++cord_calls_;
  return true;
}

bool Soak::PeerCall() {
  // A bathroom call at one of Rose Ward's bathroom stations (port 1,
  // addresses 1-4: RB102-RB108), raised by module 1.
  const int address = std::uniform_int_distribution<int>(1, 4)(random_);
  std::string name;
  auto send = [&](int code) { return home_->PeerCall(code, address, &name); };
  auto wait_shown = [&](Display& d, bool want) {
    const auto until = Clock::now() + kBound;
    while (d.tap->Find(name, nullptr) != want) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  if (!send(307)) return Fail("module 1 cannot send");
  ++counts_["calls started (module 1)"];
  if (!wait_shown(home_->monitor(), true) || !wait_shown(home_->tv(), true))
    return Fail("module 1's call " + name + " not shown");
  if (!send(308)) return Fail("module 1 cannot send");
  if (!wait_shown(home_->monitor(), false) || !wait_shown(home_->tv(), false))
    return Fail("module 1's call " + name + " stays shown");
  ++counts_["calls ended (module 1)"];
  ++peer_calls_;
  return true;
}

bool Soak::Fault() {
  // The pull cord's tamper: a fault at the writer until it is acknowledged.
  const size_t w = home_->writer().log().size();
  if (!home_->Transmitter("TamperOn", CareHome::kPullCordRadioId)) return Fail("receiver lost");
  ++counts_["faults raised"];
  const bool started = Wait(home_->writer(), w, "NETEVTMSG FaultStart ", kCord);
  if (!home_->Transmitter("TamperOff", CareHome::kPullCordRadioId) ||
      !home_->Transmitter("Acknowledge", CareHome::kPullCordRadioId))
    return Fail("receiver lost");
  if (started && !Wait(home_->writer(), w, "NETEVTMSG FaultEnd ", kCord)) return Fail("the tamper fault never ended");
  ++counts_[started ? "faults told start and end" : "faults not told"];
  return true;
}

bool Soak::ManualPage() {
  const size_t p = home_->pager().log().size(), ph = home_->phone().log().size();
  if (!home_->receiver().Send("PAGEMSG \"Please come to Oak 203\" [6 7] [] [0-255] \"C\" 0 0 0 0\n"))
    return Fail("receiver lost");
  ++counts_["manual pages"];
  if (!Wait(home_->pager(), p, "RFPAGE 1005 ", "Oak 203") || !Wait(home_->phone(), ph, "RFPAGE 2201 ", "Oak 203"))
    return Fail("the manual page did not arrive");
  return true;
}

bool Soak::ReconnectClient() {
  std::vector<EventClient*> all = home_->clients();
  EventClient* c = all[std::uniform_int_distribution<size_t>(0, all.size() - 1)(random_)];
  if (c == &home_->app()) {
    const std::string failed = home_->ConnectApp();
    if (!failed.empty()) return Fail("app reconnect: " + failed);
    ++counts_["reconnects APP"];
    return true;
  }
  if (!c->Connect(kBound)) return Fail("cannot reconnect the " + c->kind() + " client");
  std::this_thread::sleep_for(500ms);  // identified on the server's next pass
  ++counts_["reconnects " + c->kind()];
  return true;
}

bool Soak::ReconnectDisplay() {
  Display& d = std::uniform_int_distribution<int>(0, 1)(random_) == 0 ? home_->monitor() : home_->tv();
  const size_t from = d.tap->log().size();
  d.tap->Drop();
  // The display notices, shows its disconnected screen, dials again and is
  // drawn anew.
  if (d.tap->log().WaitFor([](const std::string& l) { return l == "<connected>"; }, from, 60s) < 0 ||
      d.tap->log().WaitFor([](const std::string& l) { return l == "F"; }, from, 60s) < 0)
    return Fail("the " + d.name + " did not come back");
  ++counts_["reconnects " + d.name];
  return true;
}

bool Soak::RestartPeer() {
  const std::string failed = home_->RestartPeer();
  if (!failed.empty()) return Fail("peer restart: " + failed);
  ++counts_["restarts peer module (by the soak)"];
  peer_restarted_ = true;
  return true;
}

bool Soak::RestartServer() {
  // Its image is on disk; the programs it started end with it and come back.
  const size_t monitor_from = home_->monitor().tap->log().size(), tv_from = home_->tv().tap->log().size();
  const std::string failed = home_->RestartServer();
  if (!failed.empty()) return Fail("server restart: " + failed);
  ++counts_["restarts server (by the soak)"];
  server_restarted_ = true;
  Track("wardserver", home_->server().pid());
  // The displays dial again by themselves and are drawn anew; the clients
  // here reconnect.
  if (!ReconnectIfClosed()) return false;
  for (auto [d, from] : {std::pair{&home_->monitor(), monitor_from}, {&home_->tv(), tv_from}}) {
    if (d->tap->log().WaitFor([](const std::string& l) { return l == "<connected>"; }, from, 90s) < 0 ||
        d->tap->log().WaitFor([](const std::string& l) { return l == "F"; }, from, 90s) < 0)
      return Fail("the " + d->name + " did not come back after the server restart");
  }
  const std::string answer = home_->Configure("update Transmitter set HWFamily = 2 where Index = 3");
  if (answer.rfind("OK", 0) != 0) return Fail("configuration after the restart: " + answer);
  // The relay the new server starts.
  const auto until = Clock::now() + 60s;
  pid_t relay = -1;
  while ((relay = home_->RelayPid()) <= 0 || relay == usage_["pushrelay"].pid) {
    if (Clock::now() > until) return Fail("no push relay after the server restart");
    std::this_thread::sleep_for(200ms);
  }
  Track("pushrelay", relay);
  return true;
}

bool Soak::CheckNoRestarts() {
  for (const auto& [name, u] : usage_)
    if (!Alive(u.pid)) return Fail(name + " (pid " + std::to_string(u.pid) + ") is gone");
  if (home_->RelayPid() != usage_["pushrelay"].pid) return Fail("the push relay was restarted");
  return true;
}

bool Soak::CountWriterRecords() {
  // Every record the writer received, over all its connections.
  std::map<std::string, int> by_kind;
  for (const care_home::TimedLine& l : home_->writer().log().Since(0)) {
    if (Has(l.text, "NETEVTMSG CallStart ", kCord)) ++by_kind["start"];
    if (Has(l.text, "NETEVTMSG CallEnd ", kCord)) ++by_kind["end"];
  }
  std::printf("event writer: %d starts and %d ends of the pull cord's %d calls\n", by_kind["start"], by_kind["end"],
              cord_calls_);
  bool ok = true;
  if (by_kind["start"] != cord_calls_) ok = Fail("starts told " + std::to_string(by_kind["start"]) + " times");
  if (by_kind["end"] != cord_calls_) ok = Fail("ends told " + std::to_string(by_kind["end"]) + " times");
  return ok;
}

int Soak::Run() {
  home_ = std::make_unique<CareHome>(work_.path());
  for (auto step : {&CareHome::PrepareFiles, &CareHome::StartPeerNetwork, &CareHome::StartServer,
                    &CareHome::StartDisplays, &CareHome::ConnectClients}) {
    const std::string failed = ((*home_).*step)();
    if (!failed.empty()) {
      std::printf("FAIL set-up: %s\n", failed.c_str());
      return 1;
    }
  }
  const std::string app = home_->ConnectApp();
  if (!app.empty()) std::printf("no app: %s\n", app.c_str());
  // The pull cord without its reset keep-out: its calls may end at once.
  const std::string answer = home_->Configure("update Transmitter set HWFamily = 2 where Index = 3");
  if (answer.rfind("OK", 0) != 0) {
    std::printf("FAIL configuration: %s\n", answer.c_str());
    return 1;
  }
  const auto relay_until = Clock::now() + 60s;
  while (home_->RelayPid() <= 0 && Clock::now() < relay_until) std::this_thread::sleep_for(200ms);
  begin_ = Clock::now();
  Track("wardserver", home_->server().pid());
  Track("wardpanel monitor", home_->monitor().panel.pid());
  Track("wardpanel TV", home_->tv().panel.pid());
  Track("pushrelay", home_->RelayPid());
  Sample(true);
  Note("set up; seed " + std::to_string(seed_) + ", " + std::to_string(minutes_) + " minutes");

  const auto end = begin_ + std::chrono::minutes(minutes_);
  const auto length = end - begin_;
  // One restart of each, at a random moment of the middle of the run.
  std::uniform_real_distribution<double> middle(0.3, 0.6);
  const auto peer_at = begin_ + std::chrono::duration_cast<Clock::duration>(length * middle(random_));
  const auto server_at = begin_ + std::chrono::duration_cast<Clock::duration>(length * middle(random_));
  auto last_sample = Clock::now();
  while (Clock::now() < end && failures_.empty()) {
    bool ok = true;
    if (!peer_restarted_ && Clock::now() >= peer_at) {
      Note("restarting the peer module");
      ok = RestartPeer();
    } else if (!server_restarted_ && Clock::now() >= server_at) {
      Note("restarting the server on its image");
      ok = RestartServer();
    } else {
      const int pick = std::uniform_int_distribution<int>(0, 99)(random_);
      if (pick < 45) ok = CordCall();
      else if (pick < 60) ok = PeerCall();
      else if (pick < 70) ok = Fault();
      else if (pick < 80) ok = ManualPage();
      else if (pick < 92) ok = ReconnectClient();
      else ok = ReconnectDisplay();
    }
    if (ok) ok = CheckNoRestarts();
    if (Clock::now() - last_sample > 30s) {
      Sample(false);
      last_sample = Clock::now();
      Note(std::to_string(cord_calls_) + " cord calls, " + std::to_string(peer_calls_) + " module 1 calls");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 500)(random_)));
  }
  Sample(false);

  // Figures.
  std::printf("\nsoak: %d minutes, seed %u, %.0f s run\n", minutes_, seed_,
              std::chrono::duration<double>(Clock::now() - begin_).count());
  int pages = 0, phone = 0, mails = 0;
  for (const auto& l : home_->pager().log().Since(0)) pages += l.text.rfind("RFPAGE ", 0) == 0;
  for (const auto& l : home_->phone().log().Since(0)) phone += l.text.rfind("RFPAGE ", 0) == 0;
  for (const auto& l : home_->mail().log().Since(0)) mails += l.text.rfind("EMAIL ", 0) == 0;
  counts_["pages to the pager client"] = pages;
  counts_["pages to the phone client"] = phone;
  counts_["e-mails"] = mails;
  counts_["pushes at the HTTP/2 peer"] = home_->PushRequests();
  if (home_->app_connected())
    counts_["pushes of the pull cord's calls to the app's token"] =
        home_->PushesFor(home_->app_token(), "Bath " + kCord);
  for (const auto& [what, n] : counts_) std::printf("  %-40s %d\n", what.c_str(), n);
  CountWriterRecords();
  std::printf("%-20s %8s %12s %12s %8s %8s\n", "program", "pid", "RSS start kB", "RSS end kB", "fds start", "fds end");
  for (const auto& [name, u] : usage_) {
    std::printf("%-20s %8d %12ld %12ld %8d %8d\n", name.c_str(), u.pid, u.rss_start, u.rss_end, u.fds_start, u.fds_end);
    // Flat: a little room for caches that fill once; a leak of a few bytes
    // a call over thousands of calls, or a descriptor a reconnect, shows.
    if (u.rss_start > 0 && u.rss_end > u.rss_start + std::max(8 * 1024L, u.rss_start / 5))
      Fail(name + " memory grew from " + std::to_string(u.rss_start) + " to " + std::to_string(u.rss_end) + " kB");
    if (u.fds_start > 0 && u.fds_end > u.fds_start + 4)
      Fail(name + " descriptors grew from " + std::to_string(u.fds_start) + " to " + std::to_string(u.fds_end));
  }
  if (minutes_ >= 5 && (!server_restarted_ || !peer_restarted_)) Fail("the restarts did not happen");
  std::printf(failures_.empty() ? "soak: PASS\n" : "soak: FAIL (%zu)\n", failures_.size());
  return failures_.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? atoi(argv[1]) : 30;
  const unsigned seed =
      argc > 2 ? static_cast<unsigned>(strtoul(argv[2], nullptr, 10)) : static_cast<unsigned>(time(nullptr));
  if (minutes <= 0 || argc > 3) {
    fprintf(stderr, "usage: ward_soak [minutes] [seed]\n");
    return 2;
  }
  Soak soak(minutes, seed);
  return soak.Run();
}
