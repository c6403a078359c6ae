// One server per working folder, through the real server on the demo care
// home: a second server on the same folder, in a network of its own (so its
// ports are free and only the folder is shared), is refused before it loads
// or writes anything; the folder of a server killed with -9 starts again at
// once.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/harness/peer_network.h"
#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace testing_support;
using std::chrono::seconds;

class FolderLockE2E : public ServerTest {
 protected:
  void TearDown() override {
    for (ChildProcess* p : {&second_, &server_}) {
      p->Kill(SIGKILL);
      p->Wait(seconds(10));
    }
  }

  // Another server on work_, in a new network namespace of its own; its
  // log in `log`.
  void StartSecond(const std::string& log) {
    ASSERT_TRUE(second_.StartLogged({SystemTool("unshare"), "--net", "--", ProgramPath("wardserver")}, work_.path(),
                                    work_.File(log)));
  }

  // The whole output of a refused start: one line naming the folder and
  // the holder.
  std::string Refusal(pid_t holder) {
    char full[PATH_MAX];
    const std::string folder = realpath(work_.path().c_str(), full) != nullptr ? full : work_.path();
    return "wardserver: the database in " + folder + " is held by another server (pid " + std::to_string(holder) +
           "): not started\n";
  }

  ChildProcess second_;
};

// The second server exits with 1 having said only why; the first one runs
// on, and the image it saves is the only one written.
TEST_F(FolderLockE2E, ASecondServerOnTheFolderIsRefusedNamingTheFirst) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartSecond("second.log"));
  EXPECT_EQ(second_.Wait(seconds(30 * kSlowBuild)), 1) << second_.Tail();
  EXPECT_TRUE(second_.output() == Refusal(server_.pid()))
      << "expected: " << Refusal(server_.pid()) << "got: " << second_.Tail(1000);
  const std::string answer = Ask("select name from patient where index = 1");
  EXPECT_NE(answer, "no console") << Tail();
  EXPECT_EQ(Tail().find("stopped"), std::string::npos) << Tail();
}

// A server killed with -9 leaves its lock file behind with its pid: the
// next start takes the folder at once and holds it in its turn.
TEST_F(FolderLockE2E, AKilledServersFolderStartsAgainAtOnceAndIsHeldAgain) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  server_.Kill(SIGKILL);
  ASSERT_NE(server_.Wait(seconds(10)), -1);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(server_.output().find("held by another server"), std::string::npos) << Tail();
  ASSERT_NO_FATAL_FAILURE(StartSecond("second.log"));
  EXPECT_EQ(second_.Wait(seconds(30 * kSlowBuild)), 1) << second_.Tail();
  EXPECT_TRUE(second_.output() == Refusal(server_.pid()))
      << "expected: " << Refusal(server_.pid()) << "got: " << second_.Tail(1000);
}

}  // namespace
