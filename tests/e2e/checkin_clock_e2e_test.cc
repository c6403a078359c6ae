// A check-in window whose opening the server's clock steps over: the real
// server on the demo care home plus a pendant of its own whose input 9 (the
// missed check-in) raises a routine call, expected in a window 10:05-10:06
// of one weekday only. The clock is moved as the module bus's time service
// moves it (update database set time), and the event writer sees the call.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LineClient;

// The pendant (transmitter 20) holds check-in slot 5 and call map 9, which
// maps input 9 to the routine call. The window's weekday is filled in.
std::string Fixture(int weekday) {
  return "\n; A check-in pendant and its window.\n"
         "TABLE CallMapping\n"
         "RECORD 9 1 0 \"Check-in pendant\" { CT_ROUTINE CT_EMERG 0 0 0 0 0 0 0 CT_ROUTINE 0 0 0 0 0 0 $Z8$ $Z8$ "
         "$Z8$ $Z8$ $Z8$ $Z8$ } { $Z8$ $Z56$ } { $Z8$ $Z56$ }\n"
         "TABLE CheckInTimes\n"
         "RECORD 5 [" +
         std::to_string(weekday) +
         "] 605 606\n"
         "TABLE Transmitter\n"
         "RECORD 20 1 4100999 \"P-CHECK\" HWID_ZR252 9 60 600 1 0 0 65535 65535 65535 65535 0 0 0 0 0 [1] [] [5] [] "
         "0 0 0\n";
}

class CheckInClockE2E : public testing_support::ServerTest {};

TEST_F(CheckInClockE2E, AWindowWhoseOpeningTheClockStepsOverIsStillExpectedAndMissed) {
  // Tomorrow by the server's clock (now, before it starts), so that both
  // steps go forward; its weekday alone holds the window.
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

  // 10:04:00, and a look of the pendant's check-in machine (every 30 s)
  // in that minute; then on to 10:06:31, past the window's opening.
  const int64_t at_1004 = day * 86400 + 10 * 3600 + 4 * 60;
  ASSERT_NE(Ask("update database set time = " + std::to_string(at_1004)).find("OK"), std::string::npos);
  ASSERT_TRUE(server_.WaitForOutput("Modbus updating time delta", 20s)) << Tail();
  std::this_thread::sleep_for(31s);
  ASSERT_NE(Ask("update database set time = " + std::to_string(at_1004 + 151)).find("OK"), std::string::npos);

  // Its next look finds the window that opened at 10:05, over by then: the
  // missed check-in's call starts at once.
  std::string line;
  ASSERT_TRUE(writer.WaitForLine("\"P-CHECK\"", &line, 45s)) << Tail();
  EXPECT_EQ(line.rfind("NETEVTMSG CallStart ", 0), 0u) << line;
  EXPECT_TRUE(server_.WaitForOutput("CheckCheckInSchedule: check-in window of 10:05 opened ", 5s)) << Tail();
}

}  // namespace
