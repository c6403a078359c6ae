// The whole road of a call across the programs of the demo care home
// (tests/harness/care_home.h): the pull cord in Rose Ward bathroom 102 rings
// and the call reaches, each within its bound, the Oak Ward station's
// monitor and the hall TV (the button drawn where its line says, its tone
// line), the ward team's pagers, phone and e-mail, Rose Ward's controller
// (the peer module's 307) and the event writer; its reset takes every one of
// them back. A call of Rose Ward's controller shows on the monitor and the
// TV too. Fifty alarms give each hop's median and 99th percentile.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/care_home.h"
#include "tests/harness/test_support.h"

namespace whole_road_e2e {

using namespace std::chrono_literals;
using care_home::CareHome;
using care_home::Clock;
using care_home::Display;
using care_home::EventClient;
using care_home::Has;
using care_home::ScreenRegion;

// Generous: the figures are printed, the bounds only catch a broken road
// (a sanitizer build on a busy two-core machine included).
constexpr auto kBound = 30s * testing_support::kSlowBuild;
const std::string kCord = CareHome::kPullCordName;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class WholeRoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<CareHome>(work_.path());
    for (auto step : {&CareHome::PrepareFiles, &CareHome::StartPeerNetwork, &CareHome::StartServer,
                      &CareHome::StartDisplays, &CareHome::ConnectClients, &CareHome::ConnectApp}) {
      const std::string failed = ((*home_).*step)();
      ASSERT_EQ(failed, "");
    }
  }
  void TearDown() override { home_.reset(); }

  // Time from `t0` to the first line of the client's log from `from` on
  // that holds both texts; records it under `hop`.
  void LineHop(const std::string& hop, EventClient& client, size_t from, Clock::time_point t0, const std::string& a,
               const std::string& b = "") {
    const int at = client.log().WaitFor([&](const std::string& l) { return Has(l, a, b); }, from, kBound);
    ASSERT_GE(at, 0) << hop << ": nothing on the " << client.kind() << " client\n" << home_->ServerTail();
    hops_[hop].push_back(Ms(client.log().At(static_cast<size_t>(at)).at - t0));
  }
  void ToneHop(const std::string& hop, Display& d, size_t from, Clock::time_point t0) {
    const int at = d.tap->log().WaitFor([](const std::string& l) { return l.rfind("T ", 0) == 0; }, from, kBound);
    ASSERT_GE(at, 0) << hop;
    hops_[hop].push_back(Ms(d.tap->log().At(static_cast<size_t>(at)).at - t0));
  }
  // Until the display's lines put a button naming `text` and the screenshot
  // shows it in its colours: the time from t0, or -1 with what the check
  // saw in *why (as much as tells a slow road from a screen that never
  // changed).
  // What is left of one bound: the line and the screen it leads to share it,
  // so that a call that never shows fails within the bound, not twice it.
  static std::chrono::milliseconds Left(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  }
  static double Shown(Display& d, const std::string& text, Clock::time_point t0, ScreenRegion* region,
                      std::string* why = nullptr) {
    const auto deadline = Clock::now() + kBound;
    while (!d.tap->Find(text, region)) {
      if (Clock::now() > deadline) {
        if (why != nullptr) *why = "no line put a button naming " + text + "\n";
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    const auto found = Clock::now();
    Clock::time_point at;
    Display::ShotTally tally;
    std::vector<uint8_t> last;
    const bool ok = d.WaitShot(
        [&](const std::vector<uint8_t>& shot) {
          d.tap->Find(text, region);  // the latest place of the button
          if (d.Shows(shot, *region)) return true;
          last = shot;
          return false;
        },
        Left(deadline), &at, &tally);
    if (ok) return Ms(at - t0);
    if (why != nullptr) {
      char head[320];
      std::snprintf(head, sizeof head,
                    "its button's line came %.0f ms after the alarm; %d screenshots in the %.0f ms after it (%d not "
                    "read, the slowest %.0f ms), none showed slot %d (%d,%d)-(%d,%d) in face %06x or %06x",
                    Ms(found - t0), tally.shots, Ms(Clock::now() - found), tally.failed, Ms(tally.longest),
                    region->slot, region->x1, region->y1, region->x2, region->y2, region->face, region->second);
      *why = head;
      if (!last.empty()) *why += "; the last one's colours there: " + Colours(d, last, *region);
      *why += "\n";
    }
    return -1;
  }
  // The colours of a region's centre band in a screenshot, the most seen
  // first, for a failure.
  static std::string Colours(Display& d, const std::vector<uint8_t>& shot, const ScreenRegion& r) {
    std::map<int, int> count;
    for (int y = r.y1 + 3; y < r.y2 - 3; y += 2)
      for (int x = r.x1 + 3; x < r.x2 - 3; x += 2) ++count[d.screen->Pixel(shot, x, y)];
    std::vector<std::pair<int, int>> most(count.begin(), count.end());
    std::sort(most.begin(), most.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (size_t i = 0; i < most.size() && i < 5; ++i) {
      char one[32];
      std::snprintf(one, sizeof one, "%s%06x x%d", i > 0 ? ", " : "", most[i].first, most[i].second);
      text += one;
    }
    return text;
  }
  // Until no button names `text` and the screenshot no longer shows the
  // button where it was.
  static double Gone(Display& d, const std::string& text, const ScreenRegion& was, Clock::time_point t0) {
    const auto deadline = Clock::now() + kBound;
    while (d.tap->Find(text, nullptr)) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    Clock::time_point at;
    const bool ok =
        d.WaitShot([&](const std::vector<uint8_t>& shot) { return !d.Shows(shot, was); }, Left(deadline), &at);
    return ok ? Ms(at - t0) : -1;
  }

  static std::string Lines(Display& d, size_t from) {
    std::string text;
    for (const care_home::TimedLine& l : d.tap->log().Since(from)) text += l.text + "\n";
    return text;
  }

  // Where a display's road broke, for a failure: the last lines its tap
  // passed on since `from`, how often it connected and its panel's own log,
  // then the server's.
  std::string Report(Display& d, size_t from) {
    std::vector<care_home::TimedLine> lines = d.tap->log().Since(from);
    constexpr size_t kLast = 80;
    const size_t skip = lines.size() > kLast ? lines.size() - kLast : 0;
    std::string text = "the " + d.name + " tap passed " + std::to_string(lines.size()) + " lines since the mark" +
                       (skip > 0 ? " (the last " + std::to_string(kLast) + "):\n" : ":\n");
    for (size_t i = skip; i < lines.size(); ++i) text += "  " + lines[i].text + "\n";
    text += "the " + d.name + " connected " + std::to_string(d.tap->connects()) + " times (panel started " +
            std::to_string(d.starts) + " times)\n";
    text += "the " + d.name + " panel's log:\n" + d.panel.Tail(4000) + "\n";
    text += "the server's log:\n" + home_->ServerTail();
    return text;
  }

  // Until the display's lines hold no button naming `text`.
  static double GoneFromLines(Display& d, const std::string& text, Clock::time_point t0) {
    const auto deadline = Clock::now() + kBound;
    while (d.tap->Find(text, nullptr)) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return Ms(Clock::now() - t0);
  }

  struct Marks {
    size_t pager, phone, mail, writer, monitor, tv, frames, app;
  };
  Marks Mark() {
    return {home_->pager().log().size(),   home_->phone().log().size(),        home_->mail().log().size(),
            home_->writer().log().size(),  home_->monitor().tap->log().size(), home_->tv().tap->log().size(),
            home_->peer().Frames().size(), home_->app().log().size()};
  }

  // A pull cord: its name on screens and pages, radio ID, transmitter
  // address (transmitters are on line 1).
  struct Cord {
    std::string name;
    long radio_id;
    int address;
  };
  // A reset sent, its hops still to come.
  struct Resetting {
    Cord cord;
    Marks marks;
    Clock::time_point t1;
    int64_t t1_us;
    ScreenRegion on_monitor, on_tv;
  };

  // The first call frame with `code` from `from` on that module 1 received
  // for a transmitter of module 79 at `address`: its arrival time in µs.
  bool FrameAt(int code, int address, size_t from, int64_t* at_us) {
    const auto match = [&](const modpeer::Frame& f) {
      return f.module == CareHome::kPeerModule && f.header.msgtype == 1 && f.Code() == code && f.body.size() > 23 &&
             f.body[20] == 79 && f.body[23] == address;
    };
    if (!home_->peer().WaitFrames(
            [&](const std::vector<modpeer::Frame>& frames) {
              for (size_t i = from; i < frames.size(); ++i)
                if (match(frames[i])) return true;
              return false;
            },
            kBound))
      return false;
    const std::vector<modpeer::Frame> frames = home_->peer().Frames();
    for (size_t i = from; i < frames.size(); ++i) {
      if (match(frames[i])) {
        *at_us = frames[i].at_us;
        return true;
      }
    }
    return false;
  }
  void FrameHop(const std::string& hop, int code, const Cord& cord, size_t from, int64_t t0_us) {
    int64_t at_us = 0;
    ASSERT_TRUE(FrameAt(code, cord.address, from, &at_us)) << hop << "\n" << home_->ServerTail();
    hops_[hop].push_back(static_cast<double>(at_us - t0_us) / 1000.0);
  }

  // The cord's alarm and every hop it must reach. Returns the places of its
  // buttons through *on.
  void Raise(const Cord& cord, Resetting* on) {
    const Marks m = Mark();
    const int pushes = home_->app_connected() ? home_->PushesFor(home_->app_token(), "Bath " + cord.name) : 0;
    const auto t0 = Clock::now();
    const int64_t t0_us = modpeer::NowUs();
    ASSERT_TRUE(home_->Transmitter("AlarmOn", cord.radio_id));
    std::string monitor_why, tv_why;
    auto monitor = std::async(std::launch::async,
                              [&] { return Shown(home_->monitor(), cord.name, t0, &on->on_monitor, &monitor_why); });
    auto tv = std::async(std::launch::async, [&] { return Shown(home_->tv(), cord.name, t0, &on->on_tv, &tv_why); });
    ASSERT_NO_FATAL_FAILURE(FrameHop("307 at module 1", 307, cord, m.frames, t0_us));
    ASSERT_NO_FATAL_FAILURE(
        LineHop("event writer CallStart", home_->writer(), m.writer, t0, "NETEVTMSG CallStart ", cord.name));
    ASSERT_NO_FATAL_FAILURE(ToneHop("monitor tone line", home_->monitor(), m.monitor, t0));
    ASSERT_NO_FATAL_FAILURE(ToneHop("TV tone line", home_->tv(), m.tv, t0));
    ASSERT_NO_FATAL_FAILURE(
        LineHop("RFPAGE pager 1001", home_->pager(), m.pager, t0, "RFPAGE 1001 \"CALL:", cord.name));
    ASSERT_NO_FATAL_FAILURE(
        LineHop("RFPAGE phone 2101", home_->phone(), m.phone, t0, "RFPAGE 2101 \"CALL:", cord.name));
    ASSERT_NO_FATAL_FAILURE(LineHop("EMAIL", home_->mail(), m.mail, t0, "EMAIL ", cord.name));
    if (home_->app_connected()) {
      // The app's first call is the one its screen's N line names and the
      // push carries.
      ASSERT_NO_FATAL_FAILURE(LineHop("app N line", home_->app(), m.app, t0, "N 0 1 ", "\"Bath " + cord.name + "\""));
      ASSERT_NO_FATAL_FAILURE(PushHop(cord, pushes, t0));
    }
    const double monitor_ms = monitor.get(), tv_ms = tv.get();
    ASSERT_GE(monitor_ms, 0) << "the call never showed on the monitor: " << monitor_why
                             << Report(home_->monitor(), m.monitor);
    ASSERT_GE(tv_ms, 0) << "the call never showed on the TV: " << tv_why << Report(home_->tv(), m.tv);
    hops_["monitor screenshot"].push_back(monitor_ms);
    hops_["TV screenshot"].push_back(tv_ms);
  }

  // Until the HTTP/2 peer has one more push of the cord's call for the
  // app's token than `before`.
  void PushHop(const Cord& cord, int before, Clock::time_point t0) {
    const auto deadline = Clock::now() + kBound;
    while (home_->PushesFor(home_->app_token(), "Bath " + cord.name) <= before) {
      ASSERT_LT(Clock::now(), deadline) << "no push of " << cord.name << "\n"
                                        << home_->PushLog() << home_->ServerTail(20000);
      std::this_thread::sleep_for(10ms);
    }
    hops_["push at the HTTP/2 peer"].push_back(Ms(Clock::now() - t0));
  }

  // Sends the cord's reset.
  void Reset(const Cord& cord, Resetting* r) {
    r->cord = cord;
    r->marks = Mark();
    r->t1 = Clock::now();
    r->t1_us = modpeer::NowUs();
    ASSERT_TRUE(home_->Transmitter("AlarmOff", cord.radio_id));
  }

  // Every hop of the reset. With `screenshots` (no other call on the
  // screens) the buttons' places must also lose their colours.
  void Cleared(const Resetting& r, bool screenshots) {
    const Cord& cord = r.cord;
    auto gone = [&](Display& d, const ScreenRegion& was) {
      return screenshots ? Gone(d, cord.name, was, r.t1) : GoneFromLines(d, cord.name, r.t1);
    };
    auto monitor_gone = std::async(std::launch::async, [&] { return gone(home_->monitor(), r.on_monitor); });
    auto tv_gone = std::async(std::launch::async, [&] { return gone(home_->tv(), r.on_tv); });
    ASSERT_NO_FATAL_FAILURE(FrameHop("reset: 308 at module 1", 308, cord, r.marks.frames, r.t1_us));
    ASSERT_NO_FATAL_FAILURE(
        LineHop("reset: event writer CallEnd", home_->writer(), r.marks.writer, r.t1, "NETEVTMSG CallEnd ", cord.name));
    ASSERT_NO_FATAL_FAILURE(
        LineHop("reset: RESET pager 1001", home_->pager(), r.marks.pager, r.t1, "RFPAGE 1001 \"RESET:", cord.name));
    ASSERT_NO_FATAL_FAILURE(
        LineHop("reset: RESET phone 2101", home_->phone(), r.marks.phone, r.t1, "RFPAGE 2101 \"RESET:", cord.name));
    if (home_->app_connected()) {
      // The app's N line no longer names the call: cleared, or the next call.
      const int at = home_->app().log().WaitFor(
          [&](const std::string& l) { return l.rfind("N 0 ", 0) == 0 && !Has(l, cord.name); }, r.marks.app, kBound);
      ASSERT_GE(at, 0) << "the app still shows " << cord.name;
      hops_["reset: app N line"].push_back(Ms(home_->app().log().At(static_cast<size_t>(at)).at - r.t1));
    }
    const double monitor_gone_ms = monitor_gone.get(), tv_gone_ms = tv_gone.get();
    ASSERT_GE(monitor_gone_ms, 0) << "the call stayed on the monitor\n" << Report(home_->monitor(), r.marks.monitor);
    ASSERT_GE(tv_gone_ms, 0) << "the call stayed on the TV\n" << Report(home_->tv(), r.marks.tv);
    hops_["reset: monitor button gone"].push_back(monitor_gone_ms);
    hops_["reset: TV button gone"].push_back(tv_gone_ms);
  }

  void PrintTable(const std::string& title) {
    std::printf("%s\n%-32s %10s %10s %10s %6s\n", title.c_str(), "hop", "median ms", "p99 ms", "worst ms", "n");
    for (const auto& [hop, ms] : hops_) {
      const care_home::Spread s = care_home::SpreadOf(ms);
      const double worst = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
      std::printf("%-32s %10.1f %10.1f %10.1f %6zu\n", hop.c_str(), s.median, s.p99, worst, s.count);
    }
    std::fflush(stdout);
  }

  testing_support::TempDir work_;
  std::unique_ptr<CareHome> home_;
  std::map<std::string, std::vector<double>> hops_;
};

// The pull cord as the demo has it (its reset counts after the keep-out),
// then a call of Rose Ward's controller on the same screens.
TEST_F(WholeRoadE2E, PullCordReachesEveryHopAndItsResetClearsThemAndAPeerCallShows) {
  const Cord cord{kCord, CareHome::kPullCordRadioId, 3};
  Resetting r;
  const auto t0 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Raise(cord, &r));
  std::this_thread::sleep_until(t0 + 16s);  // past the reset keep-out
  ASSERT_NO_FATAL_FAILURE(Reset(cord, &r));
  ASSERT_NO_FATAL_FAILURE(Cleared(r, true));
  PrintTable("whole road, one pull-cord alarm with the demo's reset keep-out:");
  // The relay the server started is connected as its push client.
  EXPECT_GT(home_->RelayPid(), 0);
  EXPECT_NE(home_->server().output().find("EventIf: client identification \"PUSH\""), std::string::npos);

  // A bathroom call at Rose Ward's station RB104 (station 34: port 1,
  // address 2), raised by module 1 over the bus; screens name it with its
  // side.
  const size_t monitor_from = home_->monitor().tap->log().size();
  const size_t tv_from = home_->tv().tap->log().size();
  const auto t2 = Clock::now();
  std::string name;
  ASSERT_TRUE(home_->PeerCall(307, 2, &name));
  ScreenRegion on_monitor, on_tv;
  const double monitor_ms = Shown(home_->monitor(), name, t2, &on_monitor);
  const double tv_ms = Shown(home_->tv(), name, t2, &on_tv);
  ASSERT_GE(monitor_ms, 0) << "module 1's call never showed on the monitor\n" << Report(home_->monitor(), monitor_from);
  ASSERT_GE(tv_ms, 0) << "module 1's call never showed on the TV\n" << Report(home_->tv(), tv_from);
  std::printf("module 1's call: on the monitor after %.0f ms, on the TV after %.0f ms\n", monitor_ms, tv_ms);
  const auto t1 = Clock::now();
  ASSERT_TRUE(home_->PeerCall(308, 2));
  EXPECT_GE(Gone(home_->monitor(), name, on_monitor, t1), 0) << Report(home_->monitor(), monitor_from);
  EXPECT_GE(Gone(home_->tv(), name, on_tv, t1), 0) << Report(home_->tv(), tv_from);
  EXPECT_EQ(home_->server().output().find("DistributeNetEvent: 307 for module"), std::string::npos);
}

// Fifty alarms of two pull cords in turn: the demo's and a second one in
// Rose Ward bathroom 104. Their hardware family is one without the reset
// keep-out, so that each reset may follow its alarm at once, and one cord's
// alarm goes while the other's call is ending: the fifty fit the test's
// time. The road itself is the same.
TEST_F(WholeRoadE2E, FiftyAlarmsPrintEachHopsMedianAndNinetyNinthPercentile) {
  for (const std::string statement :
       {"update Transmitter set HWFamily = 2 where Index = 3",
        "insert into Transmitter * values 7 2 4200104 \"C-RB104\" HWID_ZR253 6 60 600 1 0 0 65535 13 65535 65535 0 0 0 "
        "0 0 [1 3] [] [] [] 0 0 0"}) {
    const std::string answer = home_->Configure(statement);
    ASSERT_EQ(answer.rfind("OK", 0), 0u) << statement << ": " << answer;
  }
  const Cord cords[2] = {{kCord, CareHome::kPullCordRadioId, 3}, {"C-RB104", 4200104, 7}};
  const auto begin = Clock::now();
  Resetting ending[2];
  for (int i = 0; i < 50; ++i) {
    Resetting& r = ending[i % 2];
    ASSERT_NO_FATAL_FAILURE(Raise(cords[i % 2], &r)) << "alarm " << i;
    ASSERT_NO_FATAL_FAILURE(Reset(cords[i % 2], &r)) << "alarm " << i;
    if (i > 0) {
      ASSERT_NO_FATAL_FAILURE(Cleared(ending[(i + 1) % 2], false)) << "alarm " << i - 1;
    }
  }
  ASSERT_NO_FATAL_FAILURE(Cleared(ending[1], false));
  PrintTable("whole road over 50 pull-cord alarms (" +
             std::to_string(static_cast<int>(Ms(Clock::now() - begin) / 1000)) +
             " s; the tone lines are the next tone of the calls shown):");
  // Every start and end told to the event writer exactly once.
  for (const Cord& cord : cords) {
    int starts = 0, ends = 0;
    for (const care_home::TimedLine& l : home_->writer().log().Since(0)) {
      starts += Has(l.text, "NETEVTMSG CallStart ", cord.name);
      ends += Has(l.text, "NETEVTMSG CallEnd ", cord.name);
    }
    EXPECT_EQ(starts, 25) << cord.name;
    EXPECT_EQ(ends, 25) << cord.name;
  }
}

}  // namespace whole_road_e2e
