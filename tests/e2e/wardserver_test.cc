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

// Any argument but a lone "--test" is refused before anything is opened:
// a usage line on standard error, exit status 2, no database imported or
// saved, no state file written.
TEST(Wardserver, AnyOtherArgumentPrintsUsageAndOpensNothing) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"--test", "again"}, {"test"}, {""}, {"--verbose", "--test"},
  };
  for (const std::vector<std::string>& args : cases) {
    unlink("/usr/local/kv742/data/timediff");
    TempDir work;
    work.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
    work.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
    const std::string label = args[0] + (args.size() > 1 ? " " + args[1] : "");
    // Standard output alone stays empty ...
    std::vector<std::string> quiet = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", ProgramPath("wardserver")};
    quiet.insert(quiet.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunProgram(quiet, &out, std::chrono::seconds(30), work.path()), 2) << label << ": " << out;
    EXPECT_EQ(out, "") << label;
    // ... and the usage line is on standard error.
    std::vector<std::string> argv = {ProgramPath("wardserver")};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunProgram(argv, &out, std::chrono::seconds(30), work.path()), 2) << label << ": " << out;
    EXPECT_EQ(out, "usage: wardserver [--test]\n") << label;
    EXPECT_NE(access(work.File("default.tbl").c_str(), F_OK), -1);
    EXPECT_EQ(access(work.File("database.img").c_str(), F_OK), -1) << label;
    EXPECT_EQ(access("/usr/local/kv742/data/timediff", F_OK), -1) << label;
  }
}

// Without a brand file the server starts all the same. Start-up logs its
// steps in their order.
TEST(Wardserver, StartsWithoutABrandFile) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  unlink("/usr/local/kv742/data/brand");
  TempDir work;
  work.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
  work.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  ChildProcess server;
  ASSERT_TRUE(server.StartLogged({ProgramPath("wardserver")}, work.path(), work.File("server.log")));
  ASSERT_TRUE(server.WaitForOutput("Initialization Complete.\n", std::chrono::seconds(60))) << server.output();
  const std::string log = server.output();
  const std::vector<std::string> steps = {
      "timediff",                            // the clock offset
      "InitInfoMACAddress PELLORA: buffer",  // the address texts
      "InitInfoMACAddress FACILITY: buffer",
      "InitInfoIPAddress FACILITY: buffer",
      "Initialization Complete.\n",  // database, devices, transmitters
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
