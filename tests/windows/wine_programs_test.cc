// The Windows builds of echoresponder and modflash as a technician runs
// them, under Wine inside the test's namespaces: their own tests, the
// option table, a registration that fails, and modflash against the
// project's stand-in module on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/harness/fake_module.h"
#include "tests/harness/module_upgrade.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::FakeModule;
using testing_support::RunProgram;
using testing_support::TempDir;

const char* const kWine = "/usr/lib/wine/wine64";

// The console's line ends are CR LF on Windows; compared as LF.
std::string Lf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// A Linux path as the Windows program sees it: Wine's drive Z: is /.
std::string WinePath(const std::string& path) {
  std::string out = "Z:";
  for (char c : path) out += c == '/' ? '\\' : c;
  return out;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class WinePrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A Wine of the build's own: no display, no sound, none of the host's
    // settings. One Wine server for the whole suite, in the foreground so
    // the suite ends it: each program would otherwise start its own.
    setenv("WINEPREFIX", WARD_WINE_PREFIX, 1);
    // The Wine server's lock and socket go to a folder of the suite's,
    // removed with it: the machine's temporary folder keeps nothing.
    setenv("TMPDIR", wine_tmp_.path().c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml,winealsa.drv,winepulse.drv,winex11.drv=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    if (const char* bin = std::getenv("WARD_WINDOWS_BIN")) bin_ = bin;
    server_ = new ChildProcess;
    ASSERT_TRUE(server_->Start({"/usr/lib/wine/wineserver", "--foreground", "--persistent"}));
    // The first start in a new prefix sets it up, which takes a while. Its
    // output goes to a file: the Wine services it leaves running hold what
    // it had, and a pipe would never end.
    ChildProcess boot;
    ASSERT_TRUE(boot.StartLogged({kWine, "wineboot", "--init"}, "", log_.File("wineboot.log")));
    ASSERT_EQ(boot.Wait(240s), 0) << boot.output();
    // The Wine server keeps its lock and socket in the suite's folder.
    bool in_own_folder = false;
    for (const auto& entry : std::filesystem::directory_iterator(wine_tmp_.path())) {
      in_own_folder = in_own_folder || entry.path().filename().string().rfind("wine-", 0) == 0;
    }
    ASSERT_TRUE(in_own_folder) << "the Wine server's folder is not in " << wine_tmp_.path();
  }
  static void TearDownTestSuite() {
    server_->Kill(SIGTERM);
    server_->Wait(30s);
    delete server_;
  }
  static std::string Exe(const std::string& name) { return bin_ + "/" + name + ".exe"; }

  static inline TempDir log_;
  static inline TempDir wine_tmp_;
  static inline ChildProcess* server_ = nullptr;
  static inline std::string bin_ = WARD_WINDOWS_BIN;
};

TEST_F(WinePrograms, TheToolsOwnTestsPass) {
  std::string out;
  EXPECT_EQ(RunProgram({kWine, Exe("tools_windows_tests")}, &out, 120s), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
}

TEST_F(WinePrograms, EchoResponderOptionsAndAFailedRegistration) {
  std::string out;
  EXPECT_EQ(RunProgram({kWine, Exe("echoresponder"), "-h"}, &out, 60s), 0) << out;
  EXPECT_EQ(Lf(out).rfind("Usage of echoresponder:\n  -domain string\n", 0), 0u) << out;
  EXPECT_EQ(RunProgram({kWine, Exe("echoresponder"), "-port", "70000"}, &out, 60s), 2) << out;
  EXPECT_EQ(Lf(out).rfind("invalid value \"70000\" for flag -port: out of range 1-65535\nUsage of echoresponder:\n", 0),
            0u)
      << out;
  // Wine has no DNS-SD registration, as a Windows before 1809: one dated
  // line, nothing announced, no echo, status 1.
  EXPECT_EQ(RunProgram({kWine, Exe("echoresponder"), "-name", "Ward 3 echo"}, &out, 60s), 1) << out;
  EXPECT_TRUE(
      std::regex_match(Lf(out), std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d DNS-SD registration is not "
                                           "available: announcing needs Windows 10 version 1809 or later\n")))
      << out;
}

TEST_F(WinePrograms, ModflashUpgradesFromAFolderWithSpacesAndBackslashes) {
  TempDir dir;
  const std::string folder = dir.File("Firmware files");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string firmware = testing_support::PatternFirmware();
  dir.Write("Firmware files/dq720.r0", firmware);
  FakeModule module("127.0.0.2");
  ASSERT_TRUE(module.Start());

  const std::string typed = WinePath(folder) + "\\";
  ChildProcess flash;
  ASSERT_TRUE(flash.Start({kWine, Exe("modflash"), "-p", typed, "127.0.0.2:453:1"}, dir.path(), true));
  ASSERT_TRUE(flash.WaitForOutput("Press Enter or close window...", 90s)) << flash.output();
  ASSERT_TRUE(flash.WriteStdin("\n"));
  EXPECT_EQ(flash.Wait(30s), 0);
  const std::string out = Lf(flash.output());
  EXPECT_EQ(out.rfind("[1] Starting Upgrade\n[1] Response: HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\n", 0), 0u)
      << out;
  // The body is 2,310 bytes with the bare file name; the typed folder adds its length.
  const std::string length = std::to_string(2310 + typed.size());
  EXPECT_NE(out.find("[1] 256/" + length + " bytes ("), std::string::npos) << out;
  EXPECT_NE(out.find("[1] " + length + "/" + length + " bytes (100%) in 0 seconds\n[1] Downloaded in 0."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[1] Done\n\nAll modules updated.\n\nPress Enter or close window..."), std::string::npos) << out;

  module.Stop();
  // The file's name as typed and joined by Windows' rules, one backslash
  // between folder and file.
  testing_support::ExpectPacedUpgrade(module.requests(), typed + "dq720.r0", firmware);
}

TEST_F(WinePrograms, ModflashTriesThreeTimesThenReportsInArgumentOrder) {
  TempDir dir;
  dir.Write("dq722.r0", std::string(600, 'f'));
  ChildProcess flash;  // nothing listens on 127.0.0.6
  ASSERT_TRUE(flash.Start({kWine, Exe("modflash"), "-p", WinePath(dir.path()), "127.0.0.6:455:3", "127.0.0.6:455"},
                          dir.path(), true));
  flash.CloseStdin();
  EXPECT_EQ(flash.Wait(120s), 1);
  const std::string out = Lf(flash.output());
  EXPECT_EQ(Count(out, "[3] TCP Error: connect 127.0.0.6:80: "), 3) << out;
  EXPECT_EQ(Count(out, "[3] Reset error: connect 127.0.0.6:80: "), 3) << out;
  const auto retry1 = out.find("[3] Retry 1\n"), retry2 = out.find("[3] Retry 2\n"), retry3 = out.find("[3] Retry 3\n");
  EXPECT_TRUE(retry1 < retry2 && retry2 < retry3 && retry3 != std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find("\n\n")),
            "\n\nERROR: invalid argument 127.0.0.6:455\nERROR: failure to download to module 3\n"
            "\nPress Enter or close window...")
      << out;
}

}  // namespace
