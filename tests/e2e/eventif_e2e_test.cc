// The real server with the demo care home, reached through its event port
// on this machine's loopback: client kinds identify, bad lines get their
// ERROR answers, and the server keeps serving.
#include <net/if.h>
#include <signal.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interfaces/eventif.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::SourcePath;
using testing_support::TempDir;

constexpr uint16_t kEventPort = 50070;
const std::string kGuid = "0123456789abcdef0123456789abcdef0123";  // 36 characters

// The single-instance kinds: interface programs, the LCD panel's client and
// the push relay.
const char* const kSingleKinds[] = {"INOVONICS",   "ECHOSTREAM", "CENTRALMONITORING",
                                    "EVENTWRITER", "AUTOTESTER", "RFPAGER",
                                    "PHONEOUT",    "SMTPPAGER",  "API",
                                    "MG",          "LCD",        "PUSH",
                                    "EXTAPI",      "RONDISH",    "REPORTEMAILER"};

class EventInterfaceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
    work_.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
    work_.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
    ASSERT_TRUE(server_.Start({ProgramPath("wardserver")}, work_.path()));
  }

  void TearDown() override {
    if (server_.pid() > 0) {
      // Still running after everything the test sent, and stops cleanly.
      server_.Kill(SIGTERM);
      EXPECT_EQ(server_.Wait(std::chrono::seconds(20)), 0) << server_.output();
    }
  }

  std::unique_ptr<LineClient> Connect() {
    auto client = std::make_unique<LineClient>();
    EXPECT_TRUE(client->Connect(kEventPort, std::chrono::seconds(30))) << client->connect_error() << "\n"
                                                                       << server_.output();
    return client;
  }

  // The first ERROR line that arrives, or "" when none comes in time.
  static std::string NextError(LineClient* client, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string line;
    return client->WaitForLine("ERROR", &line, timeout) ? line : "";
  }

  // True while the server process runs.
  bool ServerAlive() { return server_.pid() > 0 && kill(server_.pid(), 0) == 0; }

  TempDir work_;
  ChildProcess server_;
};

TEST_F(EventInterfaceE2E, EverySingleInstanceKindIdentifiesAndASecondOneIsRefused) {
  std::vector<std::unique_ptr<LineClient>> first;
  for (const char* word : kSingleKinds) {
    first.push_back(Connect());
    ASSERT_TRUE(first.back()->Send(std::string("CLIENT ") + word + "\n"));
  }
  // The kind is taken only when the first identification succeeded.
  for (const char* word : kSingleKinds) {
    SCOPED_TRACE(word);
    auto second = Connect();
    ASSERT_TRUE(second->Send(std::string("CLIENT ") + word + "\n"));
    EXPECT_EQ(NextError(second.get()), std::string("ERROR ") + word + " already connected");
  }
  // None of the first clients was answered with an error.
  for (size_t i = 0; i < first.size(); ++i) {
    std::string line;
    EXPECT_FALSE(first[i]->WaitForLine("ERROR", &line, std::chrono::milliseconds(50)))
        << kSingleKinds[i] << ": " << line;
  }

  // After the first push client leaves, the next one may identify.
  const size_t push = 11;
  ASSERT_STREQ(kSingleKinds[push], "PUSH");
  first[push]->Close();
  std::string answer = "ERROR PUSH already connected";
  std::unique_ptr<LineClient> next;
  for (int attempt = 0; attempt < 50 && !answer.empty(); ++attempt) {
    next = Connect();
    ASSERT_TRUE(next->Send("CLIENT PUSH\n"));
    answer = NextError(next.get(), std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answer, "") << "the push slot was not given back";
  auto third = Connect();
  ASSERT_TRUE(third->Send("CLIENT PUSH\n"));
  EXPECT_EQ(NextError(third.get()), "ERROR PUSH already connected");
  EXPECT_TRUE(ServerAlive()) << server_.output();
}

TEST_F(EventInterfaceE2E, BadInputGetsItsAnswerAndTheServerHolds) {
  // Input with a known answer in every state of a client, sent after input
  // that must get none: the first ERROR line the client sees is then the
  // probe's.
  const std::string overlong(1100, 'x');
  const std::string probe = overlong + "\n";
  const std::string probe_answer = "ERROR message too big for the buffer";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;   // sent with a pause between them
    std::vector<std::string> answers;  // the ERROR lines, in order, before the probe's
  };
  const Case cases[] = {
      {"unknown kind", {"CLIENT NURSEBOT\n"}, {}},
      {"kind word in lower case", {"CLIENT push\n"}, {}},
      {"over-long line", {overlong, "\n"}, {"ERROR message too big for the buffer"}},
      {"over-long line then a line in one piece",
       {overlong + "\nCLIENT TV 1 300 \"" + kGuid + "\" 1 1\n"},
       {"ERROR message too big for the buffer", "ERROR tv index invalid"}},
      {"event line before identification", {"EVTMSG 1 2 3\n"}, {}},
      {"malformed event line", {"CLIENT INOVONICS\nEVTMSG not an event\n"}, {}},
      {"binary garbage", {std::string("\x01\x02\xff\xfe\x7f\x00zz\r\n", 10), "\x80\x81\x82\n"}, {}},
      {"half lines", {"CLIENT TV 1 3", "00 \"" + kGuid, "\" 1 1", "\r\n"}, {"ERROR tv index invalid"}},
      {"second push client", {"CLIENT PUSH\n"}, {"ERROR PUSH already connected"}},
      {"monitor with a short guid", {"CLIENT MONITORTHIN 3 4 \"abc\" 800 480\n"}, {"ERROR invalid guid"}},
      {"monitor of another version",
       {"CLIENT MONITORTHIN 2 4 \"" + kGuid + "\" 800 480\n"},
       {"ERROR event monitor client version error"}},
      {"monitor without arguments", {"CLIENT MONITORTHIN\n"}, {"ERROR invalid connection arguements"}},
      {"app without the version bit", {"CLIENT APP [1] 4 \"" + kGuid + "\" 0 800 480\n"}, {"ERROR version error"}},
      {"terminal of another revision",
       {"CLIENT KV730 \"0000000\" 3 4 \"" + kGuid + "\" 800 480\n"},
       {"ERROR KV730 client version error"}},
      {"only line ends and blanks", {"\r\n\n\r   \n"}, {}},
  };
  auto holder = Connect();
  ASSERT_TRUE(holder->Send("CLIENT PUSH\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_TRUE(client->Send(c.chunks[i]));
    }
    for (const std::string& answer : c.answers) EXPECT_EQ(NextError(client.get()), answer);
    // The connection stays open and its next line is handled.
    ASSERT_TRUE(client->Send(probe));
    EXPECT_EQ(NextError(client.get()), probe_answer);
  }
  // A client that leaves in the middle of a line costs nothing.
  {
    auto gone = Connect();
    ASSERT_TRUE(gone->Send("CLIENT MONITORTHIN 3 4 \"" + kGuid));
  }
  EXPECT_TRUE(ServerAlive()) << server_.output();
  auto fresh = Connect();
  ASSERT_TRUE(fresh->Send("CLIENT RFPAGER\n"));
  auto again = Connect();
  ASSERT_TRUE(again->Send("CLIENT RFPAGER\n"));
  EXPECT_EQ(NextError(again.get()), "ERROR RFPAGER already connected");
}

}  // namespace

namespace {

TEST_F(EventInterfaceE2E, EveryIndexedKindIdentifies) {
  const std::string guid = "0123456789abcdef0123456789abcdef01";
  struct Case {
    std::string line;
    int kind;  // as the server reports it
  } cases[] = {
      {"CLIENT MONITORTHIN 3 5 \"" + guid + "05\" 800 480", kClientMonitorThin},
      {"CLIENT KV730 \"5f2bc00\" 3 6 \"" + guid + "06\" 800 480", kClientKV730},
      {"CLIENT APP [3] 7 \"" + guid + "07\" 0 800 480", kClientApp},
      {"CLIENT ANDROID [2] 8 \"" + guid + "08\" 1 800 480", kClientApp},
      {"CLIENT TV 1 10 \"" + guid + "10\" 800 480", kClientTV},
  };
  std::vector<std::unique_ptr<LineClient>> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->Send(c.line + "\n"));
    // A second identification on the same connection is refused with the
    // kind the first one gave.
    ASSERT_TRUE(clients.back()->Send("CLIENT PUSH\n"));
    const std::string said = "client type already identified as " + std::to_string(c.kind) + "!";
    EXPECT_TRUE(server_.WaitForOutput(said, std::chrono::seconds(10))) << server_.output();
    std::string line;
    EXPECT_FALSE(clients.back()->WaitForLine("ERROR", &line, std::chrono::milliseconds(50))) << line;
  }
  EXPECT_TRUE(ServerAlive()) << server_.output();
}

}  // namespace
