// The database image on a full disk, through the real server on the demo care
// home: its working folder is a small tmpfs of its own that the test fills
// up and then empties again; faults are read as the auto tester.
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
  void Start() {
    ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, disk_, work_.File("server.log")));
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
  bool ImageHolds(const std::string& text) { return ReadFile(disk_ + "/database.img").find(text) != std::string::npos; }

  std::string disk_;
  bool mounted_ = false;
  LineClient tester_;
};

// A change answered OK on a full disk is saved once room is made, without
// a restart; meanwhile the save fault stands.
TEST_F(ImageSaveE2E, ChangeOnAFullDiskIsSavedOnceThereIsRoomAndFaultedUntilThen) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The imported tables are saved within 10 s of the start.
  ASSERT_TRUE(server_.WaitForOutput("SaveImageSector: successfully saved! database.img", seconds(30))) << Tail();
  ASSERT_NO_FATAL_FAILURE(Fill());
  const std::string answer = Ask("update patient set name = \"Changed\" where index = 1");
  ASSERT_EQ(answer.rfind("OK: 1 row(s) updated", 0), 0u) << answer;
  ASSERT_TRUE(WaitForSaveFault(true, seconds(30))) << Tail();
  EXPECT_TRUE(server_.WaitForOutput("SaveImageSector: error writing to sector file database.img", seconds(1)));
  EXPECT_FALSE(ImageHolds("Changed"));
  EXPECT_NE(access((disk_ + "/database.img.new").c_str(), F_OK), 0);  // no half image left behind

  ASSERT_EQ(unlink((disk_ + "/filler").c_str()), 0);
  // The next retry comes within a minute.
  ASSERT_TRUE(WaitForSaveFault(false, seconds(75))) << Tail();
  EXPECT_TRUE(ImageHolds("Changed"));
}

}  // namespace
