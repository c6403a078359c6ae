#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"

TEST(Settings, DefaultsAreTheInstallation) {
  Settings s;
  EXPECT_EQ(s.module_number, 79);
  EXPECT_EQ(s.DataFile("timediff"), "/usr/local/kv742/data/timediff");
  EXPECT_EQ(s.FlagFile("reboot"), "/usr/local/kv742/flags/reboot");
  EXPECT_EQ(s.event_port, 50070);
  EXPECT_EQ(s.config_port, 50060);
  EXPECT_EQ(s.config_port2, 50061);
  EXPECT_EQ(s.modbus_port, 50050);
}

TEST(DebugOut, CaptureSeesFormattedTextUnchanged) {
  DebugCapture cap;
  DebugOut("%s: error unpacking %s\n", "ProcessMessage", "EVTMSG");
  DebugOut("no newline %d", 7);
  EXPECT_EQ(cap.Text(), "ProcessMessage: error unpacking EVTMSG\nno newline 7");
}

TEST(DebugOut, LongTextIsNotCut) {
  DebugCapture cap;
  std::string big(5000, 'x');
  DebugOut("%s\n", big.c_str());
  EXPECT_EQ(cap.Text(), big + "\n");
}

TEST(ClockSource, FakeClockIsInstalledAndRemoved) {
  FakeClockSource fake;
  fake.Set(1000, 5);
  SetClockSource(&fake);
  EXPECT_EQ(GetClockSource().SystemSeconds(), 1000);
  fake.Advance(10);
  EXPECT_EQ(GetClockSource().RawMonotonicSeconds(), 15);
  SetClockSource(nullptr);
  EXPECT_GT(GetClockSource().SystemSeconds(), 1600000000);
}

TEST(ProcessLauncher, CaptureRunsWithoutAShell) {
  std::string out;
  // A shell would expand the star; argv passes it through literally.
  ASSERT_TRUE(SystemProcessLauncher().Capture({"/bin/echo", "a*b", "$HOME"}, &out));
  EXPECT_EQ(out, "a*b $HOME\n");
  EXPECT_FALSE(SystemProcessLauncher().Capture({"/nonexistent/program"}, &out));
  EXPECT_FALSE(SystemProcessLauncher().Capture({"/bin/false"}, &out));
}

TEST(ProcessLauncher, ChildInheritsNoOtherDescriptors) {
  // An open descriptor without close-on-exec, as a listening socket would be.
  // A high number, so the listing program's own descriptors cannot be taken for it.
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int fd = dup2(opened, 77);
  close(opened);
  ASSERT_EQ(fd, 77);
  std::string out;
  ASSERT_TRUE(SystemProcessLauncher().Capture({"/bin/ls", "/proc/self/fd"}, &out));
  std::string name = std::to_string(fd);
  bool listed = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (out.substr(pos, nl - pos) == name) listed = true;
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  close(fd);
  EXPECT_FALSE(listed) << out;
}
