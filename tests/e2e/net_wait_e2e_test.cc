// The real server on the demo care home while an all-module statement
// waits for a module that never answers, asked on the console or by a peer
// module over the module bus: calls go on meanwhile, and the statement
// still ends with its time-out 5 s after the send.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/care_home.h"
#include "tests/harness/modpeer.h"
#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"
#include "platform/hv_queue.h"
#include "wire/message_types.h"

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
  // Well inside the 4 s the statement still waits after the alarm (a
  // sanitizer build on a busy machine included).
  EXPECT_LT(to_call_start, std::chrono::seconds(3));

  EXPECT_EQ(console.ReadUntilEnd("\n" + kPrompt, std::chrono::seconds(20)), "ERROR: query timeout\n" + kPrompt);
  const auto took = Clock::now() - sent;
  std::printf("net statement to its time-out answer: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_GE(took, std::chrono::milliseconds(4990));
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_TRUE(console.Send("net next\n"));
  EXPECT_EQ(console.ReadUntilEnd("\n" + kPrompt), "ERROR: invalid net cursor\n" + kPrompt);
}

// Module 1 (the peer, which plays no database and so never answers what is
// asked of it) sends an all-module statement over the module bus; the
// server asks module 1 its piece and waits for it without stalling calls.
TEST(NetWaitPeerE2E, APeersNetRequestWaitingOnASilentModuleHoldsUpNoCall) {
  ASSERT_TRUE(testing_support::InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  testing_support::TempDir work;
  care_home::CareHome home(work.path());
  for (auto step : {&care_home::CareHome::PrepareFiles, &care_home::CareHome::StartPeerNetwork,
                    &care_home::CareHome::StartServer, &care_home::CareHome::ConnectClients}) {
    ASSERT_EQ((home.*step)(), "");
  }
  const int peer = care_home::CareHome::kPeerModule;
  const char request[] = "1 net select systemname from systeminfo";
  const size_t frames_before = home.peer().Frames().size();
  ASSERT_TRUE(home.peer().Send(
      peer, modpeer::MakeFrame(MSG_DB_REQUEST, kQueuePagedb, peer, kQueueDatman, 79, request, sizeof request)));
  const auto sent = Clock::now();

  std::this_thread::sleep_until(sent + std::chrono::seconds(1));
  const size_t from = home.writer().log().size();
  const auto alarm_at = Clock::now();
  ASSERT_TRUE(home.Transmitter("AlarmOn", care_home::CareHome::kPullCordRadioId));
  const int at = home.writer().log().WaitFor(
      [](const std::string& l) { return l.rfind("NETEVTMSG CallStart ", 0) == 0; }, from, std::chrono::seconds(20));
  ASSERT_GE(at, 0) << home.ServerTail();
  const auto to_call_start = home.writer().log().At(static_cast<size_t>(at)).at - alarm_at;
  std::printf("alarm to CallStart while a peer's net request waits on a silent module: %.1f ms\n",
              std::chrono::duration<double, std::milli>(to_call_start).count());
  EXPECT_LT(to_call_start, std::chrono::seconds(3));

  // The answer goes back over the bus to the peer's pager queue.
  std::string answer;
  const bool answered = home.peer().WaitFrames(
      [&](const std::vector<modpeer::Frame>& frames) {
        for (size_t i = frames_before; i < frames.size(); ++i) {
          const modpeer::Frame& f = frames[i];
          if (f.header.msgtype != MSG_DB_RESULT || f.header.dst_queue != kQueuePagedb) continue;
          answer.assign(reinterpret_cast<const char*>(f.body.data()),
                        strnlen(reinterpret_cast<const char*>(f.body.data()), f.body.size()));
          return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(answered) << home.ServerTail();
  EXPECT_EQ(answer, "1 ERROR: query timeout");
  std::printf("peer's net request to its time-out answer: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_GE(took, std::chrono::milliseconds(4990));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
