// The field tools' own logic and system layer as built for Windows, run
// under Wine on loopback: the option tables, the firmware path rules, the
// wake-ups the echo loop waits on; the echo loop's own tests
// (tools/echo_loop_test.cc) are built in beside these.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/echo_options.h"
#include "tools/echo_responder.h"
#include "tools/field_net.h"
#include "tools/modflash.h"

namespace {

using fieldnet::Socket;

// With no arguments the parse succeeds with the defaults; every flag given then replaces its
// default; a port above 65535 is rejected with the exact error text; and the usage text carries
// the -wait line.
TEST(WindowsOptions, EchoResponderOptionTable) {
  const echoresponder::ParsedOptions none = echoresponder::ParseOptions({});
  ASSERT_EQ(none.outcome, echoresponder::ParsedOptions::Outcome::kRun);
  EXPECT_EQ(none.options.name, "Pellora RTPECHO");
  EXPECT_EQ(none.options.service, "_pellorartpecho._udp");
  EXPECT_EQ(none.options.domain, "local.");
  EXPECT_EQ(none.options.port, 9000);
  EXPECT_EQ(none.options.wait, 0);
  const echoresponder::ParsedOptions all =
      echoresponder::ParseOptions({"-name", "Ward 3 echo", "-port", "9100", "-wait", "30"});
  EXPECT_EQ(all.options.name, "Ward 3 echo");
  EXPECT_EQ(all.options.port, 9100);
  EXPECT_EQ(all.options.wait, 30);
  EXPECT_EQ(echoresponder::ParseOptions({"-port", "70000"}).error,
            "invalid value \"70000\" for flag -port: out of range 1-65535");
  EXPECT_NE(echoresponder::Usage().find("Duration in [s] to publish service for. 0 for infinity\n"), std::string::npos);
}

// The folder after -p is kept exactly as typed, spaces and backslashes included. Each remaining
// argument becomes a target, and a target whose module type is not among the known ones fails with
// that list in its error.
TEST(WindowsOptions, ModflashArgumentsAndFolderWithSpacesAndBackslashes) {
  const modflash::CommandLine cl =
      modflash::ParseCommandLine({"-p", "C:\\Firmware files\\ward 3", "10.0.0.5:455:1", "10.0.0.5:457:3"});
  EXPECT_EQ(cl.rom_path, "C:\\Firmware files\\ward 3");
  ASSERT_EQ(cl.targets.size(), 2u);
  EXPECT_TRUE(modflash::ParseTarget(cl.targets[0]).target);
  EXPECT_EQ(modflash::ParseTarget(cl.targets[1]).error, "Unknown module type: 457\n  (module types: 453, 455, 456)\n");
  // The usage's example shows a Windows folder.
  EXPECT_NE(std::string(modflash::kUsage).find("Example: modflash -p C:\\firmware "), std::string::npos);
  // Each pair is a folder as typed and its expected join: a trailing backslash is not doubled,
  // forward slashes become backslashes, a UNC prefix is kept, and "." gives the bare file name.
  const std::pair<const char*, const char*> paths[] = {
      {"C:\\Firmware files\\ward 3", "C:\\Firmware files\\ward 3\\dq722.r0"},
      {"C:\\Firmware files\\ward 3\\", "C:\\Firmware files\\ward 3\\dq722.r0"},
      {"C:/Firmware files/ward 3", "C:\\Firmware files\\ward 3\\dq722.r0"},
      {"\\\\server\\share\\fw", "\\\\server\\share\\fw\\dq722.r0"},
      {".", "dq722.r0"},
  };
  for (const auto& [folder, joined] : paths) EXPECT_EQ(modflash::JoinPath(folder, "dq722.r0"), joined) << folder;
}

// A zero timeout only polls: before Notify nothing is readable, after it the waker's socket is
// readable within five seconds, and Clear drains it so a further poll again finds nothing.
TEST(WindowsNet, WakerWakesAWaitAndClears) {
  fieldnet::Waker waker;
  ASSERT_TRUE(waker.ok());
  const Socket s = waker.socket();
  EXPECT_EQ(fieldnet::WaitReadable(&s, 1, 0), 0);
  waker.Notify();
  EXPECT_EQ(fieldnet::WaitReadable(&s, 1, 5000), 1);
  waker.Clear();
  EXPECT_EQ(fieldnet::WaitReadable(&s, 1, 0), 0);
}

// The first socket stays open so the second bind to the same UDP port fails; the error must start
// with the fixed prefix and carry the system's reason after it.
TEST(WindowsEchoSocket, TakenPortIsAnError) {
  std::string error;
  const Socket first = echoresponder::OpenEchoSocket(19002, &error);
  ASSERT_NE(first, fieldnet::kNoSocket) << error;
  EXPECT_EQ(echoresponder::OpenEchoSocket(19002, &error), fieldnet::kNoSocket);
  EXPECT_EQ(error.rfind("listen udp :19002: bind: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("listen udp :19002: bind: ").size()) << error;
  fieldnet::Close(first);
}

TEST(WindowsLog, LinesCarryLocalDateAndTime) {
  const std::time_t t = 1797291296;
  // The expected prefix is built from LocalTime's own fields, so the check holds in any time zone;
  // tm_year counts from 1900.
  const std::tm tm = fieldnet::LocalTime(t);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(echoresponder::Logger::Prefix(t), expected);
  EXPECT_EQ(tm.tm_year, 126);
}

}  // namespace

// InitGoogleTest runs first so gtest's own flags are taken out of argv; the network layer must
// start before any test, and if it cannot, no test runs and the exit status is 1.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string error;
  if (!fieldnet::Startup(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
