/*
 * Tests CreateFlagFile against a fresh temporary flags folder, which SetUp installs as the
 * settings' flags_root and TearDown undoes by restoring the saved settings and clearing the
 * unwritten list. The cases cover creating or emptying an own flag, refusing symbolic links and
 * FIFOs without touching what they lead to, keeping a hard-linked file's contents, and recording
 * refusals in order with their causes.
 */
#include "platform/flag_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/debug_out.h"
#include "platform/settings.h"

namespace {

class FlagFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/flagfileXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    saved_ = GetSettings();
    Settings s = saved_;
    s.flags_root = dir_;
    SetSettings(s);
  }
  void TearDown() override {
    // The unwritten list is process-wide, so clearing it keeps one test's refusals out of the
    // next.
    ForgetUnwrittenFlagFiles();
    SetSettings(saved_);
    // Each name may be a file, link or FIFO (unlink) or a directory (rmdir); whichever call does
    // not fit fails and is ignored, and the folder goes last, once empty.
    for (const char* f : {"reboot", "other", "precious"}) {
      unlink(Path(f).c_str());
      rmdir(Path(f).c_str());
    }
    rmdir(dir_.c_str());
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  void Write(const char* name, const std::string& text) const {
    FILE* f = fopen(Path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  std::string Read(const char* name) const {
    std::string text;
    FILE* f = fopen(Path(name).c_str(), "r");
    if (f == nullptr) return "<none>";
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    fclose(f);
    return text;
  }
  bool IsEmptyFile(const char* name) const {
    struct stat st {};
    // lstat, not stat: a symbolic link named like the flag must not pass as the empty file it
    // points to.
    return lstat(Path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  }

  std::string dir_;
  Settings saved_;
};

TEST_F(FlagFileTest, CreatesAnEmptyFlagOrEmptiesItsOwnOldOne) {
  EXPECT_EQ(CreateFlagFile("reboot"), 0);
  EXPECT_TRUE(IsEmptyFile("reboot"));
  // A non-empty file with a single name counts as the server's own old flag, so the second call
  // must empty it.
  Write("reboot", "left from before");
  EXPECT_EQ(CreateFlagFile("reboot"), 0);
  EXPECT_TRUE(IsEmptyFile("reboot"));
}

// What someone else left under the flag's name is never written through.
TEST_F(FlagFileTest, WhatOthersLeftUnderItsNameIsNotWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    int rc;
    const char* log;
  };
  const Case cases[] = {
      {"link to a file", [&] { ASSERT_EQ(symlink(Path("precious").c_str(), Path("reboot").c_str()), 0); }, -1,
       "Could not create flag file"},
      {"link to nothing",
       [&] {
         unlink(Path("precious").c_str());
         // The link's target was just removed, so opening through the link would create precious.
         ASSERT_EQ(symlink(Path("precious").c_str(), Path("reboot").c_str()), 0);
       },
       -1, "Could not create flag file"},
      // Opening a FIFO for writing would wait for a reader for ever.
      {"FIFO", [&] { ASSERT_EQ(mkfifo(Path("reboot").c_str(), 0600), 0); }, -1, "Could not create flag file"},
      // A second name of someone's file: the flag exists, the file stays whole.
      {"hard link", [&] { ASSERT_EQ(link(Path("precious").c_str(), Path("reboot").c_str()), 0); }, 0, nullptr},
  };
  // Each case starts from a whole precious file and no reboot entry, so one case's planted entry
  // never reaches the next.
  for (const Case& c : cases) {
    Write("precious", "keep me");
    unlink(Path("reboot").c_str());
    c.plant();
    DebugCapture log;
    EXPECT_EQ(CreateFlagFile("reboot"), c.rc) << c.what;
    // A dangling link cannot damage precious, which does not exist; the check is instead that
    // nothing was created through it.
    if (std::string(c.what) != "link to nothing") {
      EXPECT_EQ(Read("precious"), "keep me") << c.what;
    } else {
      EXPECT_EQ(access(Path("precious").c_str(), F_OK), -1) << "created through a dangling link";
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.what << ": " << log.Text();
    }
  }
}

// Each refused flag is kept, with its cause, for the stop's exit status;
// one written is not.
TEST_F(FlagFileTest, RefusedFlagsAreKeptInOrder) {
  ForgetUnwrittenFlagFiles();
  ASSERT_EQ(mkdir(Path("reboot").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("precious").c_str(), Path("other").c_str()), 0);
  // precious does not exist yet, so this call creates it and is not recorded; only the two
  // refusals below are.
  EXPECT_EQ(CreateFlagFile("precious"), 0);
  EXPECT_EQ(CreateFlagFile("reboot"), -1);
  EXPECT_EQ(CreateFlagFile("other"), -1);
  const std::vector<UnwrittenFlagFile> unwritten = UnwrittenFlagFiles();
  ASSERT_EQ(unwritten.size(), 2u);
  EXPECT_EQ(unwritten[0].path, Path("reboot"));
  // Opening a directory for writing fails in open itself, so the recorded cause is errno's text.
  EXPECT_EQ(unwritten[0].cause, "Is a directory");
  EXPECT_EQ(unwritten[1].path, Path("other"));
  // O_NOFOLLOW makes open fail with ELOOP on the link, even though its target, precious, now
  // exists.
  EXPECT_EQ(unwritten[1].cause, std::strerror(ELOOP));
  ForgetUnwrittenFlagFiles();
  EXPECT_TRUE(UnwrittenFlagFiles().empty());
}

}  // namespace
