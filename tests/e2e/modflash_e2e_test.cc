// The real modflash against fake modules on 127.0.0.x:80, on the real
// clock: the waits, the header alone, the paced pieces, the console's end.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/harness/fake_module.h"
#include "tests/harness/module_upgrade.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FakeModule;
using testing_support::ProgramPath;
using testing_support::TempDir;

// Still running (not ended, not a zombie).
bool Running(pid_t pid) {
  // The process's stat line begins with its pid, its name and a one-letter state, and "Z" marks a
  // zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  // An empty state means the file could not be read, so the process is gone.
  return !state.empty() && state != "Z";
}

TEST(ModflashE2E, UpgradePacedAsTheModuleNeedsThenWaitsForEnter) {
  TempDir dir;
  const std::string firmware = testing_support::PatternFirmware();
  dir.Write("dq720.r0", firmware);
  FakeModule module("127.0.0.2");
  ASSERT_TRUE(module.Start());

  ChildProcess flash;  // no -p: the firmware is looked up in the working directory
  ASSERT_TRUE(flash.Start({ProgramPath("modflash"), "127.0.0.2:453:1"}, dir.path(), true));
  ASSERT_TRUE(flash.WaitForOutput("Press Enter or close window...", 60s)) << flash.output();
  // This brief pause shows the program blocks on its input rather than ending once the prompt is
  // printed.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Running(flash.pid())) << "ended before a line was entered";
  ASSERT_TRUE(flash.WriteStdin("\n"));
  EXPECT_EQ(flash.Wait(10s), 0);
  const std::string out = flash.output();
  // An rfind at position 0 that returns 0 means the output starts with this text.
  EXPECT_EQ(out.rfind("[1] Starting Upgrade\n[1] Response: HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("[1] 256/2310 bytes (11%) in 0 seconds\n[1] 2310/2310 bytes (100%) in 0 seconds\n"
                     "[1] Downloaded in 0."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[1] Done\n\nAll modules updated.\n\nPress Enter or close window..."), std::string::npos) << out;

  module.Stop();
  const auto requests = module.requests();
  testing_support::ExpectPacedUpgrade(requests, "dq720.r0", firmware);
  // This stops here so requests[1] is never read when the helper has already failed fatally.
  if (HasFatalFailure()) return;
  // The second request must declare the whole 2310-byte firmware, the same total the progress
  // lines report.
  EXPECT_NE(requests[1].bytes().find("Content-Length: 2310\r\n"), std::string::npos) << requests[1].bytes();
}

TEST(ModflashE2E, EndOfInputEndsTheProgramAndMissingFirmwareFails) {
  TempDir dir;
  FakeModule module("127.0.0.3");
  ASSERT_TRUE(module.Start());
  ChildProcess flash;
  ASSERT_TRUE(flash.Start({ProgramPath("modflash"), "-p", dir.path(), "127.0.0.3:455:4", "127.0.0.3:455"}, "", true));
  // Closing stdin gives the Enter prompt end of input, so the program ends without a line typed.
  flash.CloseStdin();
  EXPECT_EQ(flash.Wait(30s), 1);
  EXPECT_EQ(flash.output(),
            "Invalid arg: 127.0.0.3:455 (expected ip:type:number)\n[4] Starting Upgrade\n"
            "[4] Cannot read firmware " +
                dir.path() +
                "/dq722.r0: No such file or directory\n\n"
                "ERROR: invalid argument 127.0.0.3:455\nERROR: failure to download to module 4\n"
                "\nPress Enter or close window...");
  module.Stop();
  // With the firmware unreadable, nothing may reach the module.
  EXPECT_TRUE(module.requests().empty());
}

TEST(ModflashE2E, NoArgumentPrintsTheUsage) {
  std::string out;
  // With no arguments the program exits 1, but with --help it exits 0 and prints the same text.
  EXPECT_EQ(testing_support::RunProgram({ProgramPath("modflash")}, &out, 30s), 1);
  EXPECT_EQ(out,
            "Usage: modflash -p <rompath> <ip:type:number> [ip:type:number ...]\n"
            "Example: modflash -p /firmware {ip addr}:455:1 {ip addr}:453:0\n"
            "Module types and the firmware file each needs in the -p folder:\n"
            "  453 dq720.r0\n  455 dq722.r0\n  456 dq729.r0\n"
            "-h, --help: this text\n");
  std::string help;
  EXPECT_EQ(testing_support::RunProgram({ProgramPath("modflash"), "--help"}, &help, 30s), 0);
  EXPECT_EQ(help, out);
}

}  // namespace
