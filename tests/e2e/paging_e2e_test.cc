// Pages from the real server on the demo care home, as a newcomer sees
// them: the pull cord's alarm pages the Rose Ward team on their pagers,
// phone and e-mail, its end sends the resets, and a manual page from an
// event-interface client reaches the staff it names.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::ReadFile;
using testing_support::ReceiverEvent;
using Clock = std::chrono::steady_clock;

// Monday 13 November 2023, 10:00 on the server clock: the day shift.
constexpr long kMonday10 = 1699869600;

// The words of a line, as the NETEVTMSG fields are counted.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream words(line);
  for (std::string word; words >> word;) w.push_back(word);
  return w;
}

class PagingE2E : public testing_support::ServerTest {
 protected:
  void StartServer(const std::string& default_tbl, long server_time = kMonday10) {
    // The server clock reads `server_time` (Monday 10:00) from now on.
    FILE* f = fopen("/usr/local/kv742/data/timediff", "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%ld\n", server_time - static_cast<long>(time(nullptr)));
    fclose(f);
    work_.Write("default.tbl", default_tbl);
    ServerTest::StartServer(std::chrono::seconds(60), "Pager initialization complete.");
  }
  // Lines that contain `needle`, until `count` of them came.
  std::vector<std::string> Collect(LineClient* client, const std::string& needle, size_t count,
                                   std::chrono::seconds within = std::chrono::seconds(30)) {
    std::vector<std::string> lines;
    std::string line;
    const auto deadline = Clock::now() + within;
    while (lines.size() < count && Clock::now() < deadline) {
      if (!client->ReadLine(&line, std::chrono::seconds(1))) continue;
      if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Registered acknowledged call buttons in Rose Ward, radio IDs from
  // kFirstRadioId.
  static std::string Buttons(int count) { return testing_support::CallButtons(count, kFirstRadioId); }
  static constexpr long kFirstRadioId = 5000000;

  // The process's threads by name: how often it has blocked so far (its
  // voluntary context switches), or -1 without such a thread. A thread that
  // waits for work or its next deadline blocks once per wait, however busy the
  // machine's other cores are.
  long ThreadWaits(const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(server_.pid()) + "/task/";
    for (int tid = server_.pid(); tid < server_.pid() + 64; ++tid) {
      if (ReadFile(dir + std::to_string(tid) + "/comm") != name + "\n") continue;
      const std::string status = ReadFile(dir + std::to_string(tid) + "/status");
      const std::string key = "\nvoluntary_ctxt_switches:";
      const size_t at = status.find(key);
      if (at == std::string::npos) return -1;
      return std::stol(status.substr(at + key.size()));
    }
    return -1;
  }

  // The process's threads by name: CPU seconds used so far (user + system).
  double ThreadCpuSeconds(const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(server_.pid()) + "/task/";
    double total = -1;
    for (int tid = server_.pid(); tid < server_.pid() + 64; ++tid) {
      if (ReadFile(dir + std::to_string(tid) + "/comm") != name + "\n") continue;
      const std::string stat = ReadFile(dir + std::to_string(tid) + "/stat");
      const size_t paren = stat.rfind(')');
      std::vector<std::string> fields;
      std::string field;
      for (size_t i = paren + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
          fields.push_back(field);
          field.clear();
        } else {
          field += stat[i];
        }
      }
      // utime and stime are fields 14 and 15 of the line (11 and 12 after the name).
      total = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
  }
};

// The name of a storm button in a page line ("S-00042"), or "".
std::string ButtonIn(const std::string& line) {
  const size_t at = line.find("S-0");
  return at == std::string::npos ? "" : line.substr(at, 7);
}

TEST_F(PagingE2E, PullCordPagesTheWardTeamAndItsEndSendsTheResets) {
  StartServer(DemoFile("default.tbl"));
  LineClient pager, phone, mail, receiver;
  Identify(&pager, "CLIENT RFPAGER\n");
  Identify(&phone, "CLIENT PHONEOUT\n");
  Identify(&mail, "CLIENT SMTPPAGER\n");
  Identify(&receiver, "CLIENT INOVONICS\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Rose Ward bathroom 102's pull cord (transmitter 3, zones 1 and 3): a
  // bathroom call (priority letter B) for the Rose Ward team by day.
  const auto alarm_at = Clock::now();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  const std::string text = "CALL: Bath      C-RB102 Rose Ward bathroom 102 [10:00]";
  // Pagers show 20 columns (17 on the first line): words move, not split.
  const std::string wrapped = "CALL: Bath       C-RB102 Rose Ward   bathroom 102 [10:00]";
  EXPECT_EQ(Collect(&pager, "C-RB102", 3),
            (std::vector<std::string>{"RFPAGE 1001 \"" + wrapped + "\" \"B\"", "RFPAGE 1002 \"" + wrapped + "\" \"B\"",
                                      "RFPAGE 1003 \"" + wrapped + "\" \"B\""}))
      << server_.output();
  EXPECT_EQ(Collect(&phone, "C-RB102", 1), (std::vector<std::string>{"RFPAGE 2101 \"" + text + "\" \"B\""}));
  EXPECT_EQ(Collect(&mail, "C-RB102", 1),
            (std::vector<std::string>{"EMAIL \"rose.charge@maplegrove.example\" \"" + text + "\" \"" + text + "\""}));

  // The alarm's end counts after the reset keep-out; the call ends and the
  // ward team (their rows page resets) gets the reset.
  std::this_thread::sleep_until(alarm_at + std::chrono::seconds(16));
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOff", 4200103)));
  std::vector<std::string> resets = Collect(&pager, "RESET:", 3);
  ASSERT_EQ(resets.size(), 3u) << server_.output();
  EXPECT_EQ(resets[0], "RFPAGE 1001 \"RESET: Bath      C-RB102 Rose Ward   bathroom 102 [10:00]\" \"B\"");
  EXPECT_EQ(Collect(&phone, "RESET:", 1).size(), 1u);

  // A manual page from a client names staff 6 and 7 of Oak Ward: pager 1005
  // and phone 2201.
  const std::string staff = "[6 7]";
  ASSERT_TRUE(receiver.Send("PAGEMSG \"Please come to Oak 203\" " + staff + " [] [0-255] \"C\" 0 0 0 0\n"));
  EXPECT_EQ(Collect(&pager, "Oak 203", 1),
            (std::vector<std::string>{"RFPAGE 1005 \"Please come to   Oak 203\" \"C\""}));
  EXPECT_EQ(Collect(&phone, "Oak 203", 1), (std::vector<std::string>{"RFPAGE 2201 \"Please come to Oak 203\" \"C\""}));
  EXPECT_EQ(server_.output().find("query_db:"), std::string::npos) << server_.output();
}

TEST_F(PagingE2E, WithoutPagerSettingsTheServerRunsAndPagesNothing) {
  std::string demo = DemoFile("default.tbl");
  const size_t table = demo.find("TABLE PagerSettings");
  ASSERT_NE(table, std::string::npos);
  const size_t record = demo.find("RECORD", table);
  demo.erase(record, demo.find('\n', record) + 1 - record);
  StartServer(demo);
  EXPECT_NE(server_.output().find("load_pager_settings: no PagerSettings record, automatic paging off\n"),
            std::string::npos);
  LineClient pager, writer, receiver;
  Identify(&pager, "CLIENT RFPAGER\n");
  Identify(&writer, "CLIENT EVENTWRITER\n");
  Identify(&receiver, "CLIENT INOVONICS\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  std::string line;
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(20))) << server_.output();
  EXPECT_FALSE(pager.WaitForLine("RFPAGE", &line, std::chrono::seconds(3))) << line;
  // The server is still up and answers.
  LineClient late;
  Identify(&late, "CLIENT SMTPPAGER\n");
}

// 500 calls started at 20 a second, then ended: every pager gets each start
// and each end once, nothing overflows. Prints the time from the alarm line
// to its first pager page.
TEST_F(PagingE2E, StormPagesEveryCallOnceWithoutOverflow) {
  constexpr int kCalls = 500;
  StartServer(DemoFile("default.tbl") + Buttons(kCalls));
  LineClient pager, receiver;
  Identify(&pager, "CLIENT RFPAGER\n");
  Identify(&receiver, "CLIENT INOVONICS\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::map<std::string, Clock::time_point> sent;
  std::map<std::string, int> pages;  // "<button> <capcode> <CALL|RESET>"
  std::vector<double> latencies_ms;
  auto take = [&](const std::string& line) {
    const std::string button = ButtonIn(line);
    if (button.empty() || line.rfind("RFPAGE ", 0) != 0) return;
    const std::string capcode = line.substr(7, line.find(' ', 7) - 7);
    const bool reset = line.find("RESET:") != std::string::npos;
    if (++pages[button + " " + capcode + (reset ? " RESET" : " CALL")] == 1 && !reset && capcode == "1001")
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[button]).count());
  };
  std::string line;
  for (const char* step : {"AlarmOn", "Acknowledge"}) {
    const auto begin = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      char name[16];
      snprintf(name, sizeof name, "S-%05d", i);
      if (std::string(step) == "AlarmOn") sent[name] = Clock::now();
      ASSERT_TRUE(receiver.Send(ReceiverEvent(step, kFirstRadioId + i)));
      // 20 a second, reading the pages that came meanwhile.
      const auto next = begin + std::chrono::milliseconds(50 * (i + 1));
      while (Clock::now() < next) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        if (pager.ReadLine(&line, std::max(left, std::chrono::milliseconds(1)))) take(line);
      }
    }
    // Three pagers (1001-1003) per call.
    const size_t want = static_cast<size_t>(kCalls) * 3 * (std::string(step) == "AlarmOn" ? 1 : 2);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (pages.size() < want && Clock::now() < deadline)
      if (pager.ReadLine(&line, std::chrono::seconds(1))) take(line);
    ASSERT_EQ(pages.size(), want) << step;
  }
  while (pager.ReadLine(&line, std::chrono::seconds(2))) take(line);
  for (const auto& [key, count] : pages) EXPECT_EQ(count, 1) << key;
  EXPECT_EQ(server_.output().find("OVERFLOW"), std::string::npos);
  std::sort(latencies_ms.begin(), latencies_ms.end());
  ASSERT_FALSE(latencies_ms.empty());
  printf("paging storm: alarm line to RFPAGE line p50 %.1f ms, p99 %.1f ms over %zu calls\n",
         latencies_ms[latencies_ms.size() / 2], latencies_ms[latencies_ms.size() * 99 / 100], latencies_ms.size());
}

// 200 calls over 10 s with Regenerate 60: each is paged at its start and
// once more a minute later.
TEST_F(PagingE2E, OpenCallsArePagedAgainOnceAMinute) {
  constexpr int kCalls = 200;
  std::string demo = DemoFile("default.tbl");
  const std::string settings = "RECORD 1 1000 0 1 120 180 300 ";
  const size_t at = demo.find(settings);
  ASSERT_NE(at, std::string::npos);
  demo.replace(at, settings.size(), "RECORD 1 1000 0 1 60 65535 65535 ");
  StartServer(demo + Buttons(kCalls));
  LineClient pager, receiver;
  Identify(&pager, "CLIENT RFPAGER\n");
  Identify(&receiver, "CLIENT INOVONICS\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Pages are read as they come (also while the calls are being sent), on
  // the system clock, which the server clock follows.
  using Wall = std::chrono::system_clock;
  const auto begin = Clock::now();
  const auto wall_begin = Wall::now();
  std::map<std::string, std::vector<double>> times;
  std::string line;
  auto read_until = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!pager.ReadLine(&line, std::max(left, std::chrono::milliseconds(1)))) continue;
      if (line.rfind("RFPAGE 1001 ", 0) != 0 || ButtonIn(line).empty()) continue;
      times[ButtonIn(line)].push_back(std::chrono::duration<double>(Wall::now() - wall_begin).count());
    }
  };
  for (int i = 0; i < kCalls; ++i) {
    read_until(begin + std::chrono::milliseconds(50 * i));
    ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", kFirstRadioId + i)));
  }
  // Until 80 s after the first: every call's re-page (at 60-70 s) is due,
  // the next (at 120 s) not yet.
  read_until(begin + std::chrono::seconds(80));
  EXPECT_EQ(times.size(), static_cast<size_t>(kCalls));
  for (const auto& [button, at_s] : times) {
    ASSERT_EQ(at_s.size(), 2u) << button;
    EXPECT_NEAR(at_s[1] - at_s[0], 60.0, 3.0) << button;
  }
}

// 100 call buttons raised in one write, then ended in one write (more
// calls at once than the engine's 64 jobs of old): every call's first page
// comes at once, every call is paged again each Regenerate (20 s here) and
// every one gets its reset; nothing overflows.
TEST_F(PagingE2E, HundredCallsInOneWriteArePagedRepagedAndResetEveryOne) {
  constexpr int kCalls = 100;
  std::string demo = DemoFile("default.tbl");
  const std::string settings = "RECORD 1 1000 0 1 120 180 300 ";
  const size_t at = demo.find(settings);
  ASSERT_NE(at, std::string::npos);
  demo.replace(at, settings.size(), "RECORD 1 1000 0 1 20 65535 65535 ");
  StartServer(demo + Buttons(kCalls));
  LineClient pager, receiver;
  Identify(&pager, "CLIENT RFPAGER\n");
  Identify(&receiver, "CLIENT INOVONICS\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::map<std::string, int> calls, resets;  // pages to pager 1001, by button
  std::string line;
  auto read_until = [&](const std::map<std::string, int>& pages, int each, Clock::time_point deadline) {
    auto done = [&] {
      if (pages.size() < static_cast<size_t>(kCalls)) return false;
      for (const auto& [button, n] : pages)
        if (n < each) return false;
      return true;
    };
    while (!done() && Clock::now() < deadline) {
      if (!pager.ReadLine(&line, std::chrono::milliseconds(500))) continue;
      const std::string button = ButtonIn(line);
      if (button.empty() || line.rfind("RFPAGE 1001 ", 0) != 0) continue;
      ++(line.find("RESET:") != std::string::npos ? resets : calls)[button];
    }
    return done();
  };
  auto burst = [&](const char* step) {
    std::string lines;
    for (int i = 0; i < kCalls; ++i) lines += ReceiverEvent(step, kFirstRadioId + i);
    return receiver.Send(lines);
  };
  ASSERT_TRUE(burst("AlarmOn"));
  const auto begin = Clock::now();
  // First pages well before the first re-page round (20 s).
  EXPECT_TRUE(read_until(calls, 1, begin + std::chrono::seconds(15))) << calls.size() << " calls paged";
  // The re-page round reaches every call, not only the newest 64.
  EXPECT_TRUE(read_until(calls, 2, begin + std::chrono::seconds(35)));
  for (int i = 0; i < kCalls; ++i) {
    char name[16];
    snprintf(name, sizeof name, "S-%05d", i);
    EXPECT_GE(calls[name], 2) << name;
  }
  ASSERT_TRUE(burst("Acknowledge"));
  EXPECT_TRUE(read_until(resets, 1, Clock::now() + std::chrono::seconds(30))) << resets.size() << " resets";
  for (const auto& [button, n] : resets) EXPECT_EQ(n, 1) << button;
  EXPECT_EQ(server_.output().find("OVERFLOW"), std::string::npos);
}

// An idle server on the demo: the paging thread sleeps between whole
// seconds, never on a shorter tick. It is judged by how often it wakes, which
// other work on the machine does not change; its CPU time is printed for the
// record (the benches measure costs).
TEST_F(PagingE2E, IdlePagingThreadCostsAlmostNothing) {
  StartServer(DemoFile("default.tbl"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = ThreadCpuSeconds("pager");
  const long waits_before = ThreadWaits("pager");
  ASSERT_GE(before, 0) << "no pager thread";
  ASSERT_GE(waits_before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const double used = ThreadCpuSeconds("pager") - before;
  const long waits = ThreadWaits("pager") - waits_before;
  printf("paging thread idle: %.3f s of CPU and %ld waits in 20 s\n", used, waits);
  // Once a second and a few waits on the database's replies (about 50 seen);
  // a 10 ms tick would be 2,000.
  EXPECT_LE(waits, 100);
}

// Every call pages someone at every hour: by day and in the evening
// (07:00-23:00) the team of its ward, both teams for the exit door; at night
// the night nurse (L. Fischer, pager 1003).
struct HourCase {
  const char* name;
  long server_time;
  long radio_id;
  const char* transmitter;
  std::vector<std::string> capcodes;
};
void PrintTo(const HourCase& c, std::ostream* os) { *os << c.name; }

class PagingAtHourE2E : public PagingE2E, public ::testing::WithParamInterface<HourCase> {};

TEST_P(PagingAtHourE2E, CallPagesWhoeverIsOnShift) {
  const HourCase& c = GetParam();
  StartServer(DemoFile("default.tbl"), c.server_time);
  LineClient pager, receiver;
  Identify(&pager, "CLIENT RFPAGER\n");
  Identify(&receiver, "CLIENT INOVONICS\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", c.radio_id)));
  std::vector<std::string> pages = Collect(&pager, c.transmitter, c.capcodes.size());
  // Every pager of one page goes out together: none comes later.
  const std::vector<std::string> more = Collect(&pager, c.transmitter, 1, std::chrono::seconds(3));
  pages.insert(pages.end(), more.begin(), more.end());
  std::vector<std::string> capcodes;
  for (const std::string& page : pages) {
    EXPECT_EQ(page.rfind("RFPAGE ", 0), 0u) << page;
    EXPECT_NE(page.find("CALL: "), std::string::npos) << page;
    capcodes.push_back(page.substr(7, page.find(' ', 7) - 7));
  }
  EXPECT_EQ(capcodes, c.capcodes) << server_.output();
}

constexpr long kCord = 4200103;  // C-RB102, Rose Ward bathroom 102 (zones 1 and 3)
constexpr long kDoor = 4400001;  // D-EXIT, the exit door

INSTANTIATE_TEST_SUITE_P(
    Hours, PagingAtHourE2E,
    ::testing::Values(HourCase{"CordAt0300", kMonday10 - 7 * 3600, kCord, "C-RB102", {"1003"}},
                      HourCase{"CordAt1000", kMonday10, kCord, "C-RB102", {"1001", "1002", "1003"}},
                      HourCase{"CordAt2230", kMonday10 + 12 * 3600 + 1800, kCord, "C-RB102", {"1001", "1002", "1003"}},
                      HourCase{"CordAt2330", kMonday10 + 13 * 3600 + 1800, kCord, "C-RB102", {"1003"}},
                      HourCase{"DoorAt1000", kMonday10, kDoor, "D-EXIT", {"1001", "1002", "1003", "1004", "1005"}},
                      HourCase{"DoorAt0300", kMonday10 - 7 * 3600, kDoor, "D-EXIT", {"1003"}}),
    [](const ::testing::TestParamInfo<HourCase>& info) { return std::string(info.param.name); });

// The fall sensor in room 102 (foreign device 2), through its interface
// program: a detected, a confirmed and a calling fall, and a resident on the
// ground calling, each raise a fall call (type 37, priority 70) that pages the
// Rose Ward team as an emergency ("A"); one suspected on the ground raises a
// fall risk (47, 45, "B"). The stage's end or acknowledgement ends it.
TEST_F(PagingE2E, FallSensorStagesRaiseFallCallsThatPage) {
  StartServer(DemoFile("default.tbl"));
  LineClient api, writer, pager;
  Identify(&api, "CLIENT API\n");
  Identify(&writer, "CLIENT EVENTWRITER\n");
  Identify(&pager, "CLIENT RFPAGER\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto sensor = [](const std::string& name) {
    return "EVTMSG " + name + " 2 0 0 0 79 0 0 0 2 79 75 255 255 0 \" \" \"\"\n";
  };
  struct Stage {
    const char* start;
    const char* end;
    const char* type;
    const char* priority;
    const char* short_name;
    const char* letter;
  } stages[] = {
      {"VayyarFallDetected", "VayyarFallCanceled", "37", "70", "Fallen", "A"},
      {"VayyarFallConfirmed", "VayyarFallCanceled", "37", "70", "Fallen", "A"},
      {"VayyarFallCalling", "Acknowledge", "37", "70", "Fallen", "A"},
      {"VayyarOnGroundCalling", "Acknowledge", "37", "70", "Fallen", "A"},
      {"VayyarOnGroundSuspected", "VayyarOnGroundCanceled", "47", "45", "Fall", "B"},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.start);
    ASSERT_TRUE(api.Send(sensor(stage.start)));
    std::string line;
    ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(20))) << server_.output();
    const std::vector<std::string> w = Words(line);
    ASSERT_GE(w.size(), 17u) << line;
    EXPECT_EQ(w[2], stage.type) << line;
    EXPECT_EQ(w[15], stage.priority) << line;
    EXPECT_NE(line.find("\"FS-R102\""), std::string::npos) << line;
    // The Rose Ward team's pagers (the last stage's resets pass by first).
    const std::vector<std::string> pages = Collect(&pager, std::string("CALL: ") + stage.short_name + " ", 3);
    ASSERT_EQ(pages.size(), 3u) << server_.output();
    for (const std::string& page : pages) {
      EXPECT_NE(page.find("FS-R102"), std::string::npos) << page;
      EXPECT_EQ(page.substr(page.size() - 4), " \"" + std::string(stage.letter) + "\"") << page;
    }
    ASSERT_TRUE(api.Send(sensor(stage.end)));
    ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallEnd ", &line, std::chrono::seconds(20))) << server_.output();
    EXPECT_NE(line.find("\"FS-R102\""), std::string::npos) << line;
  }
  for (const char* input : {"6\n", "7\n", "30\n", "32\n", "33\n"})
    EXPECT_EQ(server_.output().find(std::string("no calltype set for input ") + input), std::string::npos) << input;
}

// A missed check-in of a demo pendant raises its call: P-R101A is to check
// in once in the minute from 10:00 (a check-in window of one minute); it
// stays silent, and about a minute later a "Missed check-in" call (priority
// 25) pages the Rose Ward team ("C").
TEST_F(PagingE2E, PendantThatMissesItsCheckInRaisesACall) {
  std::string demo = DemoFile("default.tbl");
  const std::string pendant = "\"P-R101A\" HWID_ZR252 2 60 600 1 0 0 65535 65535 65535 65535 0 0 0 0 0 [1] [] [] []";
  const size_t at = demo.find(pendant);
  ASSERT_NE(at, std::string::npos);
  demo.replace(at + pendant.size() - 5, 2, "[2]");  // its check-in times: row 2
  demo += "TABLE CheckInTimes\nRECORD 2 [0-6] 600 601\n";
  StartServer(demo, kMonday10 + 5);
  LineClient writer, pager;
  Identify(&writer, "CLIENT EVENTWRITER\n");
  Identify(&pager, "CLIENT RFPAGER\n");
  std::string line;
  // The check comes every 30 s, then the one-minute window runs out.
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(150))) << server_.output();
  const std::vector<std::string> w = Words(line);
  ASSERT_GE(w.size(), 17u) << line;
  EXPECT_EQ(w[2], "45") << line;   // the missed check-in call type
  EXPECT_EQ(w[15], "25") << line;  // its priority
  EXPECT_NE(line.find("\"P-R101A\""), std::string::npos) << line;
  const std::vector<std::string> pages = Collect(&pager, "P-R101A", 3);
  ASSERT_EQ(pages.size(), 3u) << server_.output();
  for (const std::string& page : pages) EXPECT_EQ(page.substr(page.size() - 4), " \"C\"") << page;
  EXPECT_EQ(server_.output().find("no calltype set for input 9\n"), std::string::npos) << server_.output();
}

}  // namespace
