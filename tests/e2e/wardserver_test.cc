// The server's command line and start-up, seen from outside.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/test_support.h"

namespace {

using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::SourcePath;
using testing_support::TempDir;

TEST(Wardserver, SelfTestPassesAndExitsZero) {
  std::string out;
  EXPECT_EQ(RunProgram({ProgramPath("wardserver"), "--test"}, &out), 0) << out;
  EXPECT_EQ(out.find("Tests failed!"), std::string::npos) << out;
  // Nothing after the self-test ran.
  EXPECT_EQ(out.find("timediff"), std::string::npos) << out;
  EXPECT_EQ(out.find("Initialization Complete."), std::string::npos) << out;
}

// "--test" stops the server only as its one argument; without a brand file
// the server starts all the same. Start-up logs its steps in their order.
TEST(Wardserver, TestWithASecondArgumentStartsNormallyWithoutABrandFile) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  unlink("/usr/local/kv742/data/brand");
  TempDir work;
  work.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
  work.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  ChildProcess server;
  ASSERT_TRUE(server.StartLogged({ProgramPath("wardserver"), "--test", "again"}, work.path(), work.File("server.log")));
  ASSERT_TRUE(server.WaitForOutput("Initialization Complete.\n", std::chrono::seconds(60))) << server.output();
  const std::string log = server.output();
  const std::vector<std::string> steps = {
      "timediff",                              // the clock offset
      "InitInfoMACAddress PELLORA: buffer",    // the address texts
      "InitInfoMACAddress FACILITY: buffer",
      "InitInfoIPAddress FACILITY: buffer",
      "Initialization Complete.\n",            // database, devices, transmitters
  };
  size_t at = 0;
  for (const std::string& step : steps) {
    const size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " after offset " << at << "\n" << log;
    at = found + step.size();
  }
  EXPECT_EQ(log.find("Tests failed!"), std::string::npos) << log;
  EXPECT_EQ(log.find("Initialization Error"), std::string::npos) << log;
  server.Kill(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(20)), 0) << server.output();
}

}  // namespace
