// The database image on a full disk, through the real server on the demo care
// home: its working folder is a small tmpfs of its own that the test fills
// up and then empties again; faults are read as the auto tester. And the
// stop whose flag file cannot be written, which the same stops run.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The fault the server raises while its image cannot be saved (station
// data).
constexpr int kSaveFault = 20;

class ImageSaveE2E : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    disk_ = work_.File("disk");
    ASSERT_EQ(mkdir(disk_.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=16m"), 0) << "tmpfs: " << strerror(errno);
    mounted_ = true;
    for (const char* file : {"default.tbl", "volatile.tbl"}) work_.Write(std::string("disk/") + file, DemoFile(file));
  }
  void TearDown() override {
    server_.Kill(SIGKILL);
    server_.Wait(seconds(10));
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }

  // The server in the small folder; its log stays outside it.
  void Start(const std::string& log = "server.log") {
    ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, disk_, work_.File(log)));
    ASSERT_TRUE(server_.WaitForOutput(kUp, seconds(60))) << Tail();
    ASSERT_NO_FATAL_FAILURE(Identify(&tester_, "CLIENT AUTOTESTER\n"));
  }
  // Fills the folder to the last byte.
  void Fill() {
    const int fd = open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 16, 'x');
    for (size_t size = chunk.size(); size > 0;) {
      if (write(fd, chunk.data(), size) <= 0) size /= 2;
    }
    close(fd);
  }
  // Waits for the auto tester to be told that the save fault starts or ends.
  bool WaitForSaveFault(bool start, seconds timeout) {
    const auto end = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < end) {
      if (!tester_.ReadLine(&line, milliseconds(200))) continue;
      bool is_start = false;
      int type = -1;
      if (ParseFaultLine(line, &is_start, &type) && is_start == start && type == kSaveFault) return true;
    }
    return false;
  }
  // A change answered OK after the first save, on the folder filled to the
  // last byte, which the autosave then refuses: the save fault stands.
  // `first` is a statement answered and saved before the disk fills.
  void ChangeRefusedByAFullDisk(const std::string& first = "") {
    ASSERT_NO_FATAL_FAILURE(Start());
    size_t from = 0;
    if (!first.empty()) {
      const std::string answer = Ask(first);
      ASSERT_EQ(answer.rfind("OK: ", 0), 0u) << answer;
      from = server_.output().size();
    }
    // The imported tables (and the first statement) are saved within 10 s.
    const auto end = Clock::now() + seconds(30);
    while (server_.output().find("SaveImageSector: successfully saved! database.img", from) == std::string::npos) {
      ASSERT_LT(Clock::now(), end) << Tail();
      usleep(100 * 1000);
    }
    ASSERT_NO_FATAL_FAILURE(Fill());
    const std::string answer = Ask("update patient set name = \"Changed\" where index = 1");
    ASSERT_EQ(answer.rfind("OK: 1 row(s) updated", 0), 0u) << answer;
    ASSERT_TRUE(WaitForSaveFault(true, seconds(30))) << Tail();
  }
  // The LCD panel's maintenance menu up to its Reboot, the PIN 1000 given
  // to the demo's monitor 0 (whose empty PIN keeps the menu shut); Select
  // then reboots.
  void PanelToReboot(LineClient* panel) {
    std::string line;
    ASSERT_TRUE(panel->WaitForLine("L 0 ", &line, seconds(20))) << Tail();
    // Buttons: 1 up, 2 down, 4 right, 5 select. Each press waits for the
    // screen it leads to.
    const struct {
      const char* button;
      const char* screen;
    } presses[] = {
        {"4", "Calls"},
        {"4", "Faults"},
        {"4", "> Platform Version"},
        {"1", "> Export Backups"},
        {"1", "> Synch Reporting"},
        {"1", "> Backup Reporting"},
        {"1", "> Backup Config"},
        {"1", "> Maintenance Menu"},
        {"5", "Enter PIN"},
        {"1", "1000"},
        {"5", "> Repair"},
        {"2", "> Redetect"},
        {"2", "> Reboot"},
    };
    for (const auto& p : presses) {
      ASSERT_TRUE(panel->Send(std::string("B ") + p.button + "\n"));
      ASSERT_TRUE(panel->WaitForLine(p.screen, &line, seconds(20))) << "waiting for " << p.screen << "\n" << Tail();
    }
  }
  bool ImageHolds(const std::string& text) { return ReadFile(disk_ + "/database.img").find(text) != std::string::npos; }
  // The last `n` lines of the server's log.
  std::vector<std::string> LastLines(size_t n) {
    std::vector<std::string> lines;
    const std::string& out = server_.output();
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      lines.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? out.size() : end + 1;
    }
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
  }

  std::string disk_;
  bool mounted_ = false;
  LineClient tester_;
};

// A change answered OK on a full disk is saved once room is made, without
// a restart; meanwhile the save fault stands.
TEST_F(ImageSaveE2E, ChangeOnAFullDiskIsSavedOnceThereIsRoomAndFaultedUntilThen) {
  ASSERT_NO_FATAL_FAILURE(ChangeRefusedByAFullDisk());
  EXPECT_TRUE(server_.WaitForOutput("SaveImageSector: error writing to sector file database.img", seconds(1)));
  EXPECT_FALSE(ImageHolds("Changed"));
  EXPECT_NE(access((disk_ + "/database.img.new").c_str(), F_OK), 0);  // no half image left behind

  ASSERT_EQ(unlink((disk_ + "/filler").c_str()), 0);
  // The next retry comes within a minute.
  ASSERT_TRUE(WaitForSaveFault(false, seconds(75))) << Tail();
  EXPECT_TRUE(ImageHolds("Changed"));
}

// A stop while the disk refuses a change answered OK still stops, says in
// its last lines that the change is lost and since when, and exits with 3
// so that a supervisor sees it; the next start has the image of the last
// good save.
TEST_F(ImageSaveE2E, StopOnAFullDiskSaysTheChangesAreLostAndExitsWithThree) {
  // The autosave has refused the change (the save fault stands) when the
  // stop comes.
  ASSERT_NO_FATAL_FAILURE(ChangeRefusedByAFullDisk());
  server_.Kill(SIGTERM);
  EXPECT_EQ(server_.Wait(seconds(30 * kSlowBuild)), 3) << Tail();
  // The autosave thread's last save runs as the other threads end, which
  // may still log after it; the loss is named once they all have.
  const std::string log = server_.output();
  const std::string stop_save = log.substr(log.rfind("SaveDatabaseImage"));
  EXPECT_NE(stop_save.find("SaveDatabase: save failed as the server stops\n"), std::string::npos) << Tail();
  EXPECT_EQ(stop_save.find("trying again"), std::string::npos) << "no retry comes";
  const std::vector<std::string> last = LastLines(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].rfind("SaveDatabase: the changes since the last good save, at ", 0), 0u) << Tail();
  EXPECT_NE(last[0].find(", were not saved"), std::string::npos) << Tail();
  EXPECT_EQ(last[1], "wardserver: stopped");
  EXPECT_FALSE(ImageHolds("Changed"));

  // The next start, with room again, has the image of the last good save;
  // a stop that saves is a clean one.
  ASSERT_EQ(unlink((disk_ + "/filler").c_str()), 0);
  ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, disk_, work_.File("server2.log")));
  ASSERT_TRUE(server_.WaitForOutput(kUp, seconds(60))) << Tail();
  const std::string name = Ask("select name from patient where index = 1");
  EXPECT_EQ(name.find("Changed"), std::string::npos) << name;
  server_.Kill(SIGTERM);
  EXPECT_EQ(server_.Wait(seconds(30 * kSlowBuild)), 0) << Tail();
  EXPECT_EQ(LastLines(1), std::vector<std::string>{"wardserver: stopped"}) << Tail();
  EXPECT_EQ(server_.output().find("were not saved"), std::string::npos) << Tail();
}

// The LCD panel's maintenance menu stops the server with a save of its own
// (Reboot here; Shutdown and Setup Mode run the same): on a disk that
// refuses it, no retry is announced, the loss is named and the status is 3;
// the reboot flag is written all the same.
TEST_F(ImageSaveE2E, PanelRebootOnAFullDiskSaysTheChangesAreLostAndExitsWithThree) {
  unlink("/usr/local/kv742/flags/reboot");
  // The demo's monitor 0 has no PIN, which keeps the maintenance menu shut.
  ASSERT_NO_FATAL_FAILURE(ChangeRefusedByAFullDisk("update monitor set pin = \"1000\" where index = 0"));
  LineClient panel;
  Identify(&panel, "CLIENT LCD\n");
  ASSERT_NO_FATAL_FAILURE(PanelToReboot(&panel));
  const size_t before_reboot = server_.output().size();
  ASSERT_TRUE(panel.Send("B 5\n"));
  EXPECT_EQ(server_.Wait(seconds(30 * kSlowBuild)), 3) << Tail();
  const std::string log = server_.output().substr(before_reboot);
  EXPECT_EQ(log.find("trying again"), std::string::npos) << "no retry comes\n" << log;
  EXPECT_NE(log.find("SaveDatabase: save failed as the server stops\n"), std::string::npos) << log;
  const std::vector<std::string> last = LastLines(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].rfind("SaveDatabase: the changes since the last good save, at ", 0), 0u) << log;
  EXPECT_NE(last[0].find(", were not saved"), std::string::npos) << log;
  EXPECT_EQ(last[1], "wardserver: stopped");
  EXPECT_FALSE(ImageHolds("Changed"));
  EXPECT_EQ(access("/usr/local/kv742/flags/reboot", F_OK), 0) << "the reboot flag is written all the same";
  unlink("/usr/local/kv742/flags/reboot");
}

// A stop whose flag cannot be written (a folder in its place, as a flags
// folder missing or read-only leaves it) still ends, but not as a clean
// one: its last line before "wardserver: stopped" names the flag, and the
// status is 4, whether the LCD panel's Reboot or the console's "shutdown"
// asked for it. The stop's save is made all the same.
TEST_F(ImageSaveE2E, StopWhoseFlagCannotBeWrittenNamesItAndExitsWithFour) {
  const std::string flag = "/usr/local/kv742/flags/reboot";
  unlink(flag.c_str());
  ASSERT_EQ(mkdir(flag.c_str(), 0700), 0) << strerror(errno);
  const struct {
    const char* stop;
    bool panel;
  } stops[] = {{"panel Reboot", true}, {"console shutdown", false}};
  for (const auto& c : stops) {
    SCOPED_TRACE(c.stop);
    ASSERT_NO_FATAL_FAILURE(Start(std::string(c.stop) + ".log"));
    for (const std::string& change :
         {std::string("update monitor set pin = \"1000\" where index = 0"),
          "update patient set name = \"" + std::string(c.panel ? "Panel" : "Console") + "Stopped\" where index = 1"}) {
      const std::string answer = Ask(change);
      ASSERT_EQ(answer.rfind("OK: ", 0), 0u) << change << ": " << answer;
    }
    if (c.panel) {
      LineClient panel;
      Identify(&panel, "CLIENT LCD\n");
      ASSERT_NO_FATAL_FAILURE(PanelToReboot(&panel));
      ASSERT_TRUE(panel.Send("B 5\n"));
      EXPECT_EQ(server_.Wait(seconds(30 * kSlowBuild)), 4) << Tail();
    } else {
      Ask("shutdown");
      EXPECT_EQ(server_.Wait(seconds(30 * kSlowBuild)), 4) << Tail();
    }
    EXPECT_NE(server_.output().find("Could not create flag file " + flag + ": Is a directory\n"), std::string::npos)
        << Tail();
    EXPECT_EQ(LastLines(2), (std::vector<std::string>{"wardserver: the stop's flag file " + flag +
                                                          " could not be written (Is a directory): what it asks "
                                                          "for will not happen",
                                                      "wardserver: stopped"}))
        << Tail();
    EXPECT_EQ(server_.output().find("were not saved"), std::string::npos) << Tail();
    EXPECT_TRUE(ImageHolds(c.panel ? "PanelStopped" : "ConsoleStopped")) << "the stop's save is made all the same";
  }
  rmdir(flag.c_str());
}

// A first start on a full disk never saves, but what it loaded is what the
// next start loads again: a stop with no change since loses nothing and
// says so with status 0.
TEST_F(ImageSaveE2E, FirstStartOnAFullDiskWithoutChangesLosesNothingAtItsStop) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  ASSERT_NO_FATAL_FAILURE(Start());
  // The imported tables are offered to the disk within 10 s, and refused.
  ASSERT_TRUE(WaitForSaveFault(true, seconds(30))) << Tail();
  server_.Kill(SIGTERM);
  EXPECT_EQ(server_.Wait(seconds(30 * kSlowBuild)), 0) << Tail();
  const std::string log = server_.output();
  EXPECT_EQ(log.find("were not saved"), std::string::npos) << Tail();
  EXPECT_EQ(LastLines(1), std::vector<std::string>{"wardserver: stopped"}) << Tail();
  EXPECT_NE(access((disk_ + "/database.img").c_str(), F_OK), 0);
}

}  // namespace
