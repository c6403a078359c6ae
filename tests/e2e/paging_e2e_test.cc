// Pages from the real server on the demo care home, as a newcomer sees
// them: the pull cord's alarm pages the Rose Ward team on their pagers,
// phone and e-mail, its end sends the resets, and a manual page from an
// event-interface client reaches the staff it names.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/test_support.h"

namespace {

using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::SourcePath;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEventPort = 50070;
// Monday 13 November 2023, 10:00 on the server clock: the day shift.
constexpr long kMonday10 = 1699869600;

std::string ReceiverEvent(const std::string& name, long radio_id) {
  return "EVTMSG " + name + " " + std::to_string(radio_id) + " 0 0 0 79 0 0 0 2 79 255 255 255 0 \" \" \"\"\n";
}

class PagingE2E : public ::testing::Test {
 protected:
  void StartServer(const std::string& default_tbl) {
    ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
    // The server clock reads Monday 10:00 from now on.
    FILE* f = fopen("/usr/local/kv742/data/timediff", "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%ld\n", kMonday10 - static_cast<long>(time(nullptr)));
    fclose(f);
    work_.Write("default.tbl", default_tbl);
    work_.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
    ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, work_.path(), work_.File("server.log")));
    ASSERT_TRUE(server_.WaitForOutput("Pager initialization complete.", std::chrono::seconds(60)))
        << server_.output().substr(server_.output().size() > 4000 ? server_.output().size() - 4000 : 0);
  }
  void Identify(LineClient* client, const std::string& kind) {
    ASSERT_TRUE(client->Connect(kEventPort, std::chrono::seconds(20))) << server_.output();
    ASSERT_TRUE(client->Send("CLIENT " + kind + "\n"));
  }
  // Lines that contain `needle`, until `count` of them came.
  std::vector<std::string> Collect(LineClient* client, const std::string& needle, size_t count) {
    std::vector<std::string> lines;
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (lines.size() < count && Clock::now() < deadline) {
      if (!client->ReadLine(&line, std::chrono::seconds(1))) continue;
      if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  TempDir work_;
  ChildProcess server_;
};

TEST_F(PagingE2E, PullCordPagesTheWardTeamAndItsEndSendsTheResets) {
  StartServer(ReadFile(SourcePath("data/demo/default.tbl")));
  LineClient pager, phone, mail, receiver;
  Identify(&pager, "RFPAGER");
  Identify(&phone, "PHONEOUT");
  Identify(&mail, "SMTPPAGER");
  Identify(&receiver, "INOVONICS");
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
  std::string demo = ReadFile(SourcePath("data/demo/default.tbl"));
  const size_t table = demo.find("TABLE PagerSettings");
  ASSERT_NE(table, std::string::npos);
  const size_t record = demo.find("RECORD", table);
  demo.erase(record, demo.find('\n', record) + 1 - record);
  StartServer(demo);
  EXPECT_NE(server_.output().find("load_pager_settings: no PagerSettings record, automatic paging off\n"),
            std::string::npos);
  LineClient pager, writer, receiver;
  Identify(&pager, "RFPAGER");
  Identify(&writer, "EVENTWRITER");
  Identify(&receiver, "INOVONICS");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  std::string line;
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(20))) << server_.output();
  EXPECT_FALSE(pager.WaitForLine("RFPAGE", &line, std::chrono::seconds(3))) << line;
  // The server is still up and answers.
  LineClient late;
  Identify(&late, "SMTPPAGER");
}

}  // namespace
