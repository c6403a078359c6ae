// The real server on the demo care home while a console's all-module
// statement waits for a module that never answers: calls go on meanwhile,
// and the statement still ends with its time-out 5 s after the send.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::ConsoleClient;
using testing_support::LineClient;
using testing_support::ReceiverEvent;
using Clock = std::chrono::steady_clock;

const std::string kPrompt = "config> ";

class NetWaitE2E : public testing_support::ServerTest {};

TEST_F(NetWaitE2E, AnAlarmWhileAConsoleNetStatementWaitsOnASilentModuleStartsItsCallAtOnce) {
  StartServer();
  // Rose Ward's controller (module 2) counts as ready, but nothing is
  // connected for it: nothing ever answers what is asked of it.
  Configure({"update module set ready = 1 where modnum = 2"});
  LineClient writer;
  ASSERT_NO_FATAL_FAILURE(Identify(&writer, "CLIENT EVENTWRITER\n"));
  LineClient receiver;
  ASSERT_NO_FATAL_FAILURE(Identify(&receiver, "CLIENT INOVONICS\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ConsoleClient console;
  ASSERT_TRUE(console.Connect(kConfigPort, std::chrono::seconds(20)));
  ASSERT_NE(console.ReadUntilEnd(kPrompt).find(kPrompt), std::string::npos);
  ASSERT_TRUE(console.Send("net select systemname from systeminfo\n"));
  const auto sent = Clock::now();

  // A second into the wait, the pull cord in Rose Ward bathroom 102.
  std::this_thread::sleep_until(sent + std::chrono::seconds(1));
  const auto alarm_at = Clock::now();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  std::string line;
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(20))) << Tail();
  const auto to_call_start = Clock::now() - alarm_at;
  std::printf("alarm to CallStart while a net statement waits on a silent module: %.1f ms\n",
              std::chrono::duration<double, std::milli>(to_call_start).count());
  EXPECT_NE(line.find("\"C-RB102\""), std::string::npos) << line;
  // Well inside the 5 s the statement may wait.
  EXPECT_LT(to_call_start, std::chrono::seconds(2));

  EXPECT_EQ(console.ReadUntilEnd("\n" + kPrompt, std::chrono::seconds(20)), "ERROR: query timeout\n" + kPrompt);
  const auto took = Clock::now() - sent;
  std::printf("net statement to its time-out answer: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_GE(took, std::chrono::milliseconds(4990));
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_TRUE(console.Send("net next\n"));
  EXPECT_EQ(console.ReadUntilEnd("\n" + kPrompt), "ERROR: invalid net cursor\n" + kPrompt);
}

}  // namespace
