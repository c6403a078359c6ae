/*
 * Drives the demo care home end to end. Start copies the demo tables into the working folder,
 * fixes the server's clock offset, launches the server, adds the second cord through the
 * configuration console, connects all six event clients and waits until each screen has drawn.
 * Alarm raises one cord through the receiver client, times the first matching line on each client
 * from the moment the event was sent, then waits for the reset to clear the app and the LCD. Each
 * wait searches a client's log only from an index taken beforehand, so older lines never match.
 * Alarm needs a successful Start first.
 */
#include "tests/harness/screen_road.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace screen_road {

using namespace std::chrono_literals;
using care_home::Clock;
using care_home::EventClient;
using care_home::Has;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::SourcePath;

namespace {

// The configuration console's port, the same one ServerTest uses.
constexpr uint16_t kConfigPort = 50060;
// Generous: only a broken road takes this long.
constexpr auto kBound = 20s;

// A pull cord: the name the server's lines show, and the radio ID the receiver event carries.
struct Cord {
  const char* name;
  long radio_id;
};
// Alarm picks an entry as k modulo kCords, so successive alarms alternate between the two cords.
// The second cord is the Transmitter row that Start inserts.
constexpr Cord kCordList[ScreenRoad::kCords] = {{"C-RB102", 4200103}, {"C-RB104", 4200104}};

// Converts a clock duration to fractional milliseconds; for example, 1500 microseconds gives 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The moment of the first line from `from` on that pred holds for, as
// milliseconds after t0; -1 when none came.
double LineAfter(EventClient& c, size_t from, Clock::time_point t0,
                 const std::function<bool(const std::string&)>& pred) {
  // WaitFor gives the index of the matching line, or a negative number after kBound. The line's
  // own arrival stamp is measured, not the moment WaitFor returned.
  const int at = c.log().WaitFor(pred, from, kBound);
  return at < 0 ? -1 : Ms(c.log().At(static_cast<size_t>(at)).at - t0);
}

// Builds a header with the client's kind, connect count and line total, then adds up to `lines` of
// its latest lines. With 45 lines and lines = 30 it starts at index 15; with fewer lines it starts
// at 0.
std::string Tail(EventClient& c, size_t lines) {
  const size_t size = c.log().size();
  std::string text =
      c.kind() + " (" + std::to_string(c.connects()) + " connects, " + std::to_string(size) + " lines):\n";
  for (const care_home::TimedLine& l : c.log().Since(size > lines ? size - lines : 0)) text += "  " + l.text + "\n";
  return text;
}

}  // namespace

// Each screen client gets its greeting line here; the receiver and the writer get theirs in the
// class body.
ScreenRoad::ScreenRoad(std::string work_dir)
    : work_(std::move(work_dir)),
      tv_("TV 1 0 \"3f8fad5b-d9cb-469f-a165-70867728950e\" 1920 1080"),
      monitor_("MONITORTHIN 3 1 \"4f8fad5b-d9cb-469f-a165-70867728950e\" 1920 1080"),
      app_("APP [3] 0 \"5f8fad5b-d9cb-469f-a165-70867728950e\" 0 320 568"),
      lcd_("LCD") {}

// Every client is closed before the server is stopped. The server gets SIGTERM and up to 20 s,
// after which Wait kills it.
ScreenRoad::~ScreenRoad() {
  for (EventClient* c : {&tv_, &monitor_, &app_, &lcd_, &receiver_, &writer_}) c->Close();
  if (server_.pid() > 0) {
    server_.Kill(SIGTERM);
    server_.Wait(20s);
  }
}

// Opens a fresh console for each statement. It reads up to the first prompt, sends the statement,
// and returns everything up to the next prompt, so the answer begins with the server's reply.
std::string ScreenRoad::Configure(const std::string& statement) {
  testing_support::ConsoleClient console;
  if (!console.Connect(kConfigPort, 20s)) return "no console";
  console.ReadUntilEnd("config> ");
  console.Send(statement + "\n");
  return console.ReadUntilEnd("\nconfig> ");
}

std::string ScreenRoad::Start() {
  // Fresh copies of both demo tables are written on each start, so the server always begins from
  // the demo state.
  for (const char* table : {"default.tbl", "volatile.tbl"}) {
    const std::string bytes = ReadFile(SourcePath(std::string("data/demo/") + table));
    if (bytes.empty()) return std::string("no demo ") + table;
    std::ofstream out(work_ + "/" + table, std::ios::binary);
    if (!(out << bytes)) return std::string("cannot write ") + table;
  }
  // The server clock reads Monday 13 November 2023, 10:00, from now on: the
  // app is told of calls only from 07:00 to 23:00, and the hour the suite
  // runs at must not decide what it sees.
  mkdir("/usr/local/kv742/data", 0755);
  {
    std::ofstream out("/usr/local/kv742/data/timediff", std::ios::trunc);
    // The offset is the fixed moment minus the current time, so it is recomputed at every start.
    // trunc drops any value an earlier run left.
    if (!(out << (1699869600L - static_cast<long>(time(nullptr))) << "\n")) return "cannot write the clock offset";
  }
  // The server's output goes to server.log, which WaitForOutput polls.
  if (!server_.StartLogged({ProgramPath("wardserver")}, work_, work_ + "/server.log")) return "cannot start the server";
  if (!server_.WaitForOutput("Initialization Complete.", 60s)) return "the server never started:\n" + server_.Tail();
  // Each statement's answer must start with OK. The insert adds the C-RB104 row with radio ID
  // 4200104, the second entry of kCordList.
  for (const std::string statement :
       {"update Transmitter set HWFamily = 2 where Index = 3",
        "insert into Transmitter * values 7 2 4200104 \"C-RB104\" HWID_ZR253 6 60 600 1 0 0 65535 13 65535 65535 0 0 0 "
        "0 0 [1 3] [] [] [] 0 0 0"}) {
    const std::string answer = Configure(statement);
    if (answer.rfind("OK", 0) != 0) return statement + ": " + answer;
  }
  // Any client that cannot connect within 20 s ends Start, and the message names its kind.
  for (EventClient* c : {&writer_, &receiver_, &tv_, &monitor_, &app_, &lcd_})
    if (!c->Connect(20s)) return "cannot connect the " + c->kind() + " client";
  // Drawn: the TV's board and the monitor's call list flushed, the app told
  // its options, the LCD's idle screen.
  const std::vector<std::pair<EventClient*, std::function<bool(const std::string&)>>> drawn = {
      {&tv_, [](const std::string& l) { return l == "F"; }},
      {&monitor_, [](const std::string& l) { return l == "F"; }},
      {&app_, [](const std::string& l) { return l == "O 1"; }},
      {&lcd_, [](const std::string& l) { return l.rfind("L 2 ", 0) == 0; }},
  };
  for (const auto& [client, pred] : drawn)
    if (client->log().WaitFor(pred, 0, 30s) < 0) return "the " + client->kind() + " was never drawn\n" + Report();
  std::this_thread::sleep_for(1s);  // the start-up's own redraws are over
  return "";
}

// Records each client's log size before anything is sent, so each hop's search sees only lines
// this alarm caused. Any k works, since it is taken modulo kCords.
std::string ScreenRoad::Alarm(int k, Times* t) {
  const Cord& cord = kCordList[k % kCords];
  const std::string name = cord.name;
  const std::string quoted = "\"" + name + "\"";
  const size_t writer_from = writer_.log().size(), tv_from = tv_.log().size(), monitor_from = monitor_.log().size(),
               app_from = app_.log().size(), lcd_from = lcd_.log().size();
  // The monitor's answer to the server's poll, as the panel gives it: a
  // monitor silent for 25 s is dropped. Each alarm takes far less.
  if (!monitor_.Send("A\n")) return "the monitor is gone";
  // t0 is taken after the monitor's answer and just before the receiver event, so every time is
  // measured from the alarm itself.
  const auto t0 = Clock::now();
  if (!receiver_.Send(testing_support::ReceiverEvent("AlarmOn", cord.radio_id))) return "the receiver is gone";
  *t = Times{};
  // The hops are waited on one after another, each for up to kBound. Each time comes from the
  // line's arrival stamp, so a later wait does not inflate a hop's time.
  t->writer =
      LineAfter(writer_, writer_from, t0, [&](const std::string& l) { return Has(l, "NETEVTMSG CallStart ", name); });
  // The TV and the monitor match a B4 line holding the quoted cord name. The app matches an N 0 1
  // line and the LCD an L 2 line, each holding the bare name.
  t->tv = LineAfter(tv_, tv_from, t0, [&](const std::string& l) { return l.rfind("B4 ", 0) == 0 && Has(l, quoted); });
  t->monitor = LineAfter(monitor_, monitor_from, t0,
                         [&](const std::string& l) { return l.rfind("B4 ", 0) == 0 && Has(l, quoted); });
  t->app =
      LineAfter(app_, app_from, t0, [&](const std::string& l) { return l.rfind("N 0 1 ", 0) == 0 && Has(l, name); });
  t->lcd = LineAfter(lcd_, lcd_from, t0, [&](const std::string& l) { return l.rfind("L 2 ", 0) == 0 && Has(l, name); });
  // The first hop still at -1 ends Alarm; the times already found stay in *t.
  for (const auto& [hop, ms] : {std::pair<const char*, double>{"event writer", t->writer},
                                {"TV", t->tv},
                                {"monitor", t->monitor},
                                {"app", t->app},
                                {"LCD", t->lcd}})
    if (ms < 0) return std::string("the alarm of ") + name + " never reached the " + hop + "\n" + Report();

  // Log sizes are taken again before the reset, so the lines the alarm drew cannot count as the
  // clearing lines.
  const size_t app_reset = app_.log().size(), lcd_reset = lcd_.log().size();
  if (!receiver_.Send(testing_support::ReceiverEvent("AlarmOff", cord.radio_id))) return "the receiver is gone";
  const auto t1 = Clock::now();
  // The reset is done when the app shows an N 0 line and the LCD an L 2 line, neither holding the
  // cord's name. The TV and the monitor are not waited on here.
  if (LineAfter(app_, app_reset, t1, [&](const std::string& l) { return l.rfind("N 0 ", 0) == 0 && !Has(l, name); }) <
          0 ||
      LineAfter(lcd_, lcd_reset, t1, [&](const std::string& l) { return l.rfind("L 2 ", 0) == 0 && !Has(l, name); }) <
          0)
    return "the reset of " + name + " never reached the app and the LCD\n" + Report();
  return "";
}

// Gives thirty lines from each screen client and from the writer, then the last 4000 bytes of the
// server log. The receiver is left out.
std::string ScreenRoad::Report() {
  std::string text;
  for (EventClient* c : {&tv_, &monitor_, &app_, &lcd_, &writer_}) text += Tail(*c, 30);
  return text + "server:\n" + server_.Tail(4000);
}

}  // namespace screen_road
