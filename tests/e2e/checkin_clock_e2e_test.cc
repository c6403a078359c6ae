// Check-in windows whose minutes the server's clock steps over: the real
// server on the demo care home plus two pendants of its own whose input 9
// (the missed check-in) raises a routine call, expected in windows
// 10:05-10:06 (P-CHECK) and 10:05-10:07 (P-OPEN) of one weekday only. The
// clock is moved as the module bus's time service moves it (update
// database set time), and the event writer sees the calls.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LineClient;

// The pendants (transmitters 20 and 21) hold check-in slots 5 and 6 and
// call map 9, which maps input 9 to the routine call. The windows' weekday
// is filled in.
std::string Fixture(int weekday) {
  const std::string day = std::to_string(weekday);
  return "\n; Two check-in pendants and their windows.\n"
         "TABLE CallMapping\n"
         "RECORD 9 1 0 \"Check-in pendant\" { CT_ROUTINE CT_EMERG 0 0 0 0 0 0 0 CT_ROUTINE 0 0 0 0 0 0 $Z8$ $Z8$ "
         "$Z8$ $Z8$ $Z8$ $Z8$ } { $Z8$ $Z56$ } { $Z8$ $Z56$ }\n"
         "TABLE CheckInTimes\n"
         "RECORD 5 [" +
         day +
         "] 605 606\n"
         "RECORD 6 [" +
         day +
         "] 605 607\n"
         "TABLE Transmitter\n"
         "RECORD 20 1 4100999 \"P-CHECK\" HWID_ZR252 9 60 600 1 0 0 65535 65535 65535 65535 0 0 0 0 0 [1] [] [5] [] "
         "0 0 0\n"
         "RECORD 21 1 4101000 \"P-OPEN\" HWID_ZR252 9 60 600 1 0 0 65535 65535 65535 65535 0 0 0 0 0 [1] [] [6] [] "
         "0 0 0\n";
}

class CheckInClockE2E : public testing_support::ServerTest {};

TEST_F(CheckInClockE2E, AWindowTheClockStepsOverWhollyIsSkippedOneOpenAtTheStepIsExpected) {
  // Tomorrow by the server's clock (now, before it starts), so that both
  // steps go forward; its weekday alone holds the windows.
  const int64_t today =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
      86400;
  const int64_t day = today + 1;
  work_.Write("default.tbl", DemoFile("default.tbl") + Fixture(static_cast<int>((day + 4) % 7)));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string now = Ask("select time from database");
  ASSERT_EQ(std::stoll(now) / 86400, today) << now << " (the server's clock has no offset of its own)";
  LineClient writer;
  ASSERT_NO_FATAL_FAILURE(Identify(&writer, "CLIENT EVENTWRITER\n"));

  // 10:04:00, and a look of each pendant's check-in machine (every 30 s)
  // in that minute; then on to 10:06:31, past both windows' opening and
  // the end of P-CHECK's.
  const int64_t at_1004 = day * 86400 + 10 * 3600 + 4 * 60;
  ASSERT_NE(Ask("update database set time = " + std::to_string(at_1004)).find("OK"), std::string::npos);
  ASSERT_TRUE(server_.WaitForOutput("Modbus updating time delta", 20s)) << Tail();
  std::this_thread::sleep_for(31s);
  ASSERT_NE(Ask("update database set time = " + std::to_string(at_1004 + 151)).find("OK"), std::string::npos);

  // Their next looks find both windows. P-OPEN's is open still: it keeps
  // the time it has left, and its missed check-in's call comes at 10:07.
  // P-CHECK's lay wholly in the time stepped over: skipped, with no call.
  std::vector<std::string> lines;
  bool open_called = false;
  const auto until = std::chrono::steady_clock::now() + 45s;
  std::string line;
  while (!open_called && std::chrono::steady_clock::now() < until) {
    if (!writer.ReadLine(&line, 1s)) continue;
    lines.push_back(line);
    open_called = line.find("\"P-OPEN\"") != std::string::npos;
  }
  ASSERT_TRUE(open_called) << Tail();
  EXPECT_EQ(lines.back().rfind("NETEVTMSG CallStart ", 0), 0u) << lines.back();
  EXPECT_TRUE(server_.WaitForOutput("CheckCheckInSchedule: check-in window of 10:05 opened ", 5s)) << Tail();
  ASSERT_TRUE(
      server_.WaitForOutput("CheckCheckInSchedule: check-in window of 10:05 to 10:06 of transmitter 20 lay "
                            "wholly in time the clock stepped over: skipped",
                            35s))
      << Tail();
  // A missed check-in would have come a second after that look.
  const auto settle = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < settle)
    if (writer.ReadLine(&line, 500ms)) lines.push_back(line);
  for (const std::string& l : lines) EXPECT_EQ(l.find("\"P-CHECK\""), std::string::npos) << l;
}

}  // namespace
