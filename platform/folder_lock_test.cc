#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/folderlockXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    unlink(LockPath().c_str());
    rmdir(dir_.c_str());
  }
  std::string LockPath() const { return dir_ + "/" + kFolderLockFile; }
  std::string LockText() const {
    std::string text;
    FILE* f = fopen(LockPath().c_str(), "r");
    if (f == nullptr) return "<none>";
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    fclose(f);
    return text;
  }
  // A child process that takes the folder's lock and keeps it until it is
  // killed; returns once it holds it.
  void StartHolder() {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    holder_ = fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      close(ready[0]);
      FolderLock lock;
      const char taken = lock.Take(dir_) == FolderLock::Result::kTaken ? 'y' : 'n';
      (void)!write(ready[1], &taken, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    ASSERT_EQ(taken, 'y');
  }
  // The holder another process is told of when it asks for the lock: its
  // pid, or -1 when that process got the lock itself.
  pid_t HolderSeenByAnotherProcess() {
    int answer[2];
    if (pipe(answer) != 0) return -2;
    const pid_t asker = fork();
    if (asker == 0) {
      close(answer[0]);
      FolderLock lock;
      const pid_t seen = lock.Take(dir_) == FolderLock::Result::kHeldByOther ? lock.holder() : -1;
      (void)!write(answer[1], &seen, sizeof seen);
      _exit(0);
    }
    close(answer[1]);
    pid_t seen = -2;
    if (asker < 0 || read(answer[0], &seen, sizeof seen) != sizeof seen) seen = -2;
    close(answer[0]);
    if (asker > 0) waitpid(asker, nullptr, 0);
    return seen;
  }
  void KillHolder() {
    ASSERT_EQ(kill(holder_, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder_, nullptr, 0), holder_);
    holder_ = -1;
  }

  std::string dir_;
  pid_t holder_ = -1;
};

TEST_F(FolderLockTest, ASecondProcessIsRefusedWithTheHoldersPid) {
  ASSERT_NO_FATAL_FAILURE(StartHolder());
  EXPECT_EQ(LockText(), std::to_string(holder_) + "\n");
  FolderLock lock;
  ASSERT_EQ(lock.Take(dir_), FolderLock::Result::kHeldByOther);
  EXPECT_EQ(lock.holder(), holder_);
  // The refused start leaves the holder's pid in the file.
  EXPECT_EQ(LockText(), std::to_string(holder_) + "\n");
}

// The kernel drops the lock with its process, -9 included: the file left
// behind, with the dead holder's pid, stops nothing.
TEST_F(FolderLockTest, TheLockOfAKilledHolderIsTakenAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartHolder());
  const pid_t killed = holder_;
  ASSERT_NO_FATAL_FAILURE(KillHolder());
  EXPECT_EQ(LockText(), std::to_string(killed) + "\n");
  FolderLock lock;
  ASSERT_EQ(lock.Take(dir_), FolderLock::Result::kTaken) << lock.error();
  // Asked before this process opens the file again: closing any of its
  // descriptors of the file drops the process's lock.
  EXPECT_EQ(HolderSeenByAnotherProcess(), getpid());
  EXPECT_EQ(LockText(), std::to_string(getpid()) + "\n");
}

// A lock file with a pid in it (a dead server's, or a pid some other
// program runs under now) is no hold: only a live lock refuses.
TEST_F(FolderLockTest, AStaleFileWithAPidDoesNotStopTheLock) {
  const std::vector<std::string> stales = {"1", std::to_string(getppid()), "999999999", "garbage"};
  for (const std::string& stale : stales) {
    FILE* f = fopen(LockPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs((stale + "\n").c_str(), f);
    fclose(f);
    FolderLock lock;
    ASSERT_EQ(lock.Take(dir_), FolderLock::Result::kTaken) << stale << ": " << lock.error();
    EXPECT_EQ(HolderSeenByAnotherProcess(), getpid()) << stale;
    EXPECT_EQ(LockText(), std::to_string(getpid()) + "\n") << stale;
  }
}

// A holder that this process cannot see (the server of another pid
// namespace, as two demos are) is named by the pid it wrote into the file.
TEST_F(FolderLockTest, AHolderInAnotherPidNamespaceIsNamedByItsWrittenPid) {
  FolderLock mine;
  ASSERT_EQ(mine.Take(dir_), FolderLock::Result::kTaken) << mine.error();
  const pid_t test_pid = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: no pid namespace to be had here; otherwise what the asker in the
    // new namespace was told.
    if (unshare(CLONE_NEWPID) != 0) _exit(2);
    const pid_t asker = fork();
    if (asker < 0) _exit(3);
    if (asker == 0) {
      FolderLock lock;
      if (lock.Take(dir_) != FolderLock::Result::kHeldByOther) _exit(4);
      // Seen from here the kernel names no holder; the file names the
      // test process by its own pid.
      _exit(lock.holder() == test_pid ? 0 : 5);
    }
    int status = 0;
    waitpid(asker, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no new pid namespace allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FolderLockTest, AFolderWithoutRoomForTheFileIsNamedNotLockable) {
  FolderLock lock;
  ASSERT_EQ(lock.Take(dir_ + "/missing"), FolderLock::Result::kNotLockable);
  EXPECT_NE(lock.error().find(dir_ + "/missing/" + kFolderLockFile), std::string::npos) << lock.error();
}

}  // namespace
