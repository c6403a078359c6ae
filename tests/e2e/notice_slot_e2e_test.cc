// The real server on the demo care home: the call records meant for an
// interface program that has just closed never reach the client that takes
// its event-interface slot next, whatever that client is, and the program
// connecting again gets the list of active calls as before.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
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

const std::string kGuid = "0123456789abcdef0123456789abcdef0123";

constexpr int kCalls = 1000;  // started, told, then acknowledged in every round
constexpr int kStanding = 5;  // started once and never acknowledged
constexpr long kFirstRadioId = 5000000;

std::string CallName(int i) {
  char name[16];
  snprintf(name, sizeof name, "\"S-%05d\"", i);
  return name;
}

// The quoted transmitter name in a NETEVTMSG line, or "".
std::string NameIn(const std::string& line) {
  const size_t at = line.find("\"S-");
  return at == std::string::npos ? "" : line.substr(at, 9);
}

bool StartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// Who takes the closed program's slot.
struct Newcomer {
  const char* what;
  std::string client_line;  // "" : never identifies
};

class NoticeSlotE2E : public testing_support::ServerTest {
 protected:
  void StartServer() {
    // Acknowledged call buttons: the alarm starts the call, the
    // acknowledgement ends it.
    work_.Write("default.tbl",
                DemoFile("default.tbl") + testing_support::CallButtons(kCalls + kStanding, kFirstRadioId));
    ServerTest::StartServer();
  }

  void SendAll(LineClient* receiver, const char* step, int first, int count) {
    std::string batch;
    for (int i = first; i < first + count; ++i) batch += ReceiverEvent(step, kFirstRadioId + i);
    ASSERT_TRUE(receiver->Send(batch));
  }

  // Waits until the program has seen the start of every call in [first,
  // first + count); returns the lines it got meanwhile.
  static void WaitForStarts(LineClient* program, int first, int count) {
    std::map<std::string, bool> waiting;
    for (int i = first; i < first + count; ++i) waiting[CallName(i)] = true;
    std::string line;
    while (!waiting.empty()) {
      ASSERT_TRUE(program->WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(60)))
          << waiting.size() << " starts missing";
      waiting.erase(NameIn(line));
    }
  }

  // Every line the client gets until it has been quiet for a second (at most
  // 20 s in all).
  static std::vector<std::string> LinesUntilQuiet(LineClient* client) {
    std::vector<std::string> lines;
    std::string line;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end && client->ReadLine(&line, std::chrono::seconds(1))) lines.push_back(line);
    return lines;
  }

  int DroppedInLog() {
    const std::string log = ReadFile(work_.File("server.log"));
    int n = 0;
    for (size_t at = log.find("for another connection of client"); at != std::string::npos;
         at = log.find("for another connection of client", at + 1))
      ++n;
    return n;
  }

  // The table of rounds for one program: its calls told, acknowledged, the
  // program closing after a delay and a newcomer taking its slot at once.
  void RunRounds(const std::string& program_line, bool restart_record) {
    LineClient receiver;
    Identify(&receiver, "CLIENT INOVONICS\n");
    auto program = std::make_unique<LineClient>();
    Identify(program.get(), program_line + "\n");
    SendAll(&receiver, "AlarmOn", kCalls, kStanding);
    WaitForStarts(program.get(), kCalls, kStanding);

    const Newcomer newcomers[] = {
        {"plain connection", ""},
        {"auto tester", "CLIENT AUTOTESTER\n"},
        {"monitor", "CLIENT MONITORTHIN 3 0 \"" + kGuid + "\" 800 480\n"},
    };
    for (int delay_ms : {0, 1, 2, 5, 8, 15}) {
      for (const Newcomer& n : newcomers) {
        SCOPED_TRACE(std::string(n.what) + " after " + std::to_string(delay_ms) + " ms");
        const int dropped_before = DroppedInLog();
        SendAll(&receiver, "AlarmOn", 0, kCalls);
        WaitForStarts(program.get(), 0, kCalls);
        SendAll(&receiver, "Acknowledge", 0, kCalls);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        program->Close();
        LineClient newcomer;
        Identify(&newcomer, n.client_line);
        const std::vector<std::string> got = LinesUntilQuiet(&newcomer);
        // Calls told to the newcomer itself (an auto tester) come as a start,
        // then perhaps its end; an end without its start, a second start or
        // a record event was meant for the closed program.
        std::map<std::string, int> open;
        for (const std::string& line : got) {
          EXPECT_FALSE(StartsWith(line, "RECORDEVT") || StartsWith(line, "EVTMSG")) << line;
          if (!StartsWith(line, "NETEVTMSG")) continue;
          EXPECT_EQ(n.client_line, "CLIENT AUTOTESTER\n") << line;
          const std::string name = NameIn(line);
          if (StartsWith(line, "NETEVTMSG CallStart ")) {
            EXPECT_EQ(open[name]++, 0) << "second start: " << line;
          } else if (StartsWith(line, "NETEVTMSG CallEnd ")) {
            EXPECT_EQ(open[name]--, 1) << "end without start: " << line;
          }
        }
        newcomer.Close();

        // The program again: its restart, then every active call once.
        program = std::make_unique<LineClient>();
        Identify(program.get(), program_line + "\n");
        std::string line;
        if (restart_record) {
          ASSERT_TRUE(program->WaitForLine("RECORDEVT", &line, std::chrono::seconds(20)));
          EXPECT_NE(line.find("\"Event Writer Restarted\""), std::string::npos) << line;
        }
        WaitForStarts(program.get(), kCalls, kStanding);
        printf("slot reuse: %s, %s after %d ms: %d messages for the closed connection dropped\n", program_line.c_str(),
               n.what, delay_ms, DroppedInLog() - dropped_before);
      }
    }
  }
};

TEST_F(NoticeSlotE2E, EventWriterRecordsNeverReachTheClientTakingItsSlot) {
  StartServer();
  RunRounds("CLIENT EVENTWRITER", true);
}

TEST_F(NoticeSlotE2E, CentralMonitoringRecordsNeverReachTheClientTakingItsSlot) {
  StartServer();
  // Central monitoring around the clock; the test's transmitters have no
  // location record, so every call of theirs is centrally monitored.
  Configure({"insert into CMSettings * values 1 0 0 \"\" 0 0 \"\" 0 \"\" [0-2] 0 0"});
  RunRounds("CLIENT CENTRALMONITORING", false);
}

}  // namespace
