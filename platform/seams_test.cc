#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// A quiet scope drops its own thread's text only, and only while it lives.
TEST(DebugOut, QuietScopeDropsOnlyItsThreadsTextWhileItLives) {
  DebugCapture log;
  {
    DebugQuiet quiet(true);
    DebugOut("dropped\n");
    std::thread([] { DebugOut("other thread\n"); }).join();
    DebugQuiet not_quiet(false);
    DebugOut("dropped too\n");
  }
  {
    DebugQuiet off(false);
    DebugOut("kept\n");
  }
  DebugOut("after\n");
  EXPECT_EQ(log.Text(), "other thread\nkept\nafter\n");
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

TEST(ProcessLauncher, CaptureForKeepsOutputAndKillsAHungChild) {
  ProcessLauncher& l = SystemProcessLauncher();
  std::string out;
  // Output counts whatever the exit status.
  EXPECT_EQ(l.CaptureFor({"/bin/sh", "-c", "echo 2400; exit 3"}, 10000, SIZE_MAX, &out), CaptureEnd::kExited);
  EXPECT_EQ(out, "2400\n");
  // Printed, then hung: killed at the deadline and reaped (no zombie left).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(l.CaptureFor({"/bin/sh", "-c", "echo 1; exec sleep 60"}, 300, SIZE_MAX, &out), CaptureEnd::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(out, "1\n");
  // Output closed, the child hangs on: killed at the deadline all the same.
  EXPECT_EQ(l.CaptureFor({"/bin/sh", "-c", "exec sleep 60 >/dev/null"}, 300, SIZE_MAX, &out), CaptureEnd::kTimedOut);
  EXPECT_EQ(l.ReapAny(), -1);  // no child of ours is left
  EXPECT_EQ(l.CaptureFor({"/nonexistent/program"}, 1000, SIZE_MAX, &out), CaptureEnd::kNotStarted);
}

TEST(ProcessLauncher, CaptureForStopsAFloodAtItsLimit) {
  ProcessLauncher& l = SystemProcessLauncher();
  // A child that writes without end, with SIGPIPE ignored as the server has
  // it (a child keeps an ignored signal): only the limit ends it.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  struct Case {
    const char* script;
    size_t limit;
    CaptureEnd end;
    const char* output;
  };
  const Case cases[] = {
      {"echo 3000; while :; do echo flood; done", 16, CaptureEnd::kTruncated, "3000\nflood\nflood\n"},
      {"echo 3000; exec sleep 60", 16, CaptureEnd::kTimedOut, "3000\n"},  // below the limit: the deadline
      {"printf 0123456789ABCDEF", 16, CaptureEnd::kExited, "0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(l.CaptureFor({"/bin/sh", "-c", c.script}, 2000, c.limit, &out), c.end) << c.script;
    EXPECT_EQ(out, std::string(c.output).substr(0, c.limit)) << c.script;
  }
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(l.ReapAny(), -1);  // the flooding child was reaped too
}

TEST(ProcessLauncher, ReapCollectsOnlyTheNamedChild) {
  ProcessLauncher& l = SystemProcessLauncher();
  const pid_t quick = l.Spawn({"/bin/true"});
  const pid_t slow = l.Spawn({"/bin/sleep", "60"});
  ASSERT_GT(quick, 0);
  ASSERT_GT(slow, 0);
  pid_t r = 0;
  for (int i = 0; i < 1000 && (r = l.Reap(quick)) == 0; ++i) usleep(10000);
  EXPECT_EQ(r, quick);
  EXPECT_EQ(l.Reap(quick), -1);  // gone
  EXPECT_EQ(l.Reap(slow), 0);    // still running, untouched
  kill(slow, SIGKILL);
  for (int i = 0; i < 1000 && (r = l.Reap(slow)) == 0; ++i) usleep(10000);
  EXPECT_EQ(r, slow);
}

// What a quiet child writes goes nowhere; a plain one shares our output.
TEST(ProcessLauncher, QuietChildWritesNothingToOurOutput) {
  ProcessLauncher& l = SystemProcessLauncher();
  char path[] = "/tmp/ward-quiet.XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(file, 1);
  dup2(file, 2);
  const std::vector<std::string> noisy = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
  const pid_t quiet = l.SpawnQuiet(noisy);
  int status = 0;
  if (quiet > 0) waitpid(quiet, &status, 0);
  const off_t after_quiet = lseek(file, 0, SEEK_END);
  const pid_t plain = l.Spawn(noisy);
  if (plain > 0) waitpid(plain, nullptr, 0);
  const off_t after_plain = lseek(file, 0, SEEK_END);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(file);
  ASSERT_GT(quiet, 0);
  ASSERT_GT(plain, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);  // its status still tells
  EXPECT_EQ(after_quiet, 0);
  EXPECT_EQ(after_plain, 8);  // "out\nerr\n"
}

// A helper started to be reaped is collected the moment it ends, each with
// its own status, while a plain child is left for its owner to reap.
TEST(ProcessLauncher, SpawnReapedCollectsEachChildAsItEndsAndNoOther) {
  ProcessLauncher& l = SystemProcessLauncher();
  const pid_t plain = l.Spawn({"/bin/sh", "-c", "exit 0"});
  ASSERT_GT(plain, 0);
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::pair<pid_t, int>> statuses;  // pid, exit status
  const std::vector<std::vector<std::string>> helpers = {
      {"/bin/sh", "-c", "exit 0"}, {"/bin/sh", "-c", "exit 4"}, {"/bin/sh", "-c", "sleep 0.3; exit 7"}};
  std::vector<pid_t> pids;
  pids.reserve(helpers.size());  // the callbacks hold pointers into it
  for (const auto& argv : helpers) {
    pid_t* slot = &pids.emplace_back(0);
    std::lock_guard<std::mutex> lock(mutex);  // the slot is set before any exit is noted
    *slot = l.SpawnReaped(argv, [&, slot](int status) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.emplace_back(*slot, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      done.notify_all();
    });
    ASSERT_GT(*slot, 0);
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return statuses.size() == helpers.size(); }));
    std::sort(statuses.begin(), statuses.end());
    std::vector<std::pair<pid_t, int>> want = {{pids[0], 0}, {pids[1], 4}, {pids[2], 7}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(statuses, want);
  }
  for (pid_t pid : pids) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped: " << pid;
  // The plain child is still there for its owner.
  int status = -1;
  EXPECT_EQ(waitpid(plain, &status, 0), plain);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(l.SpawnReaped({"/nonexistent/program"}, [](int) { ADD_FAILURE() << "nothing started"; }), -1);
}

// The watcher's poll fails while it watches children: one a signal
// interrupted is tried again and logs nothing; one that would fail forever
// is logged once, tried no more, and every child, watched then or later, is
// still reaped with its own status.
TEST(ProcessLauncher, ChildWatcherRetriesOnlyInterruptedPollsAndOtherwiseWaitsPerChild) {
  struct Case {
    int error;
    int failures;  // of the polls that watch a child; -1: every one
  };
  const Case cases[] = {{EINTR, 3}, {EINVAL, -1}, {ENOMEM, -1}};
  constexpr const char* kLogged = "cannot wait for helper programs together";
  for (const Case& c : cases) {
    SCOPED_TRACE(strerror(c.error));
    DebugCapture log;
    std::atomic<int> polls{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> statuses;
    std::atomic<bool> ending{false};
    {
      ChildExitWatcher watcher([&](pollfd* fds, nfds_t count, int timeout_ms) {
        ++polls;
        if (!ending && count > 1 && (c.failures < 0 || failed < c.failures)) {
          ++failed;
          errno = c.error;
          return -1;
        }
        return ::poll(fds, count, timeout_ms);
      });
      // Destroyed first, however the scope ends: a watcher that failed a
      // check can still be stopped.
      struct Ending {
        std::atomic<bool>* flag;
        ~Ending() { *flag = true; }
      } ending_guard{&ending};
      auto watch = [&](const char* script) {
        const pid_t pid = SystemProcessLauncher().SpawnQuiet({"/bin/sh", "-c", script});
        ASSERT_GT(pid, 0);
        watcher.Watch(pid, [&](int status) {
          std::lock_guard<std::mutex> lock(mutex);
          statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
          done.notify_all();
        });
      };
      auto wait_for = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(30), [&] { return statuses.size() == n; });
      };
      watch("sleep 0.2; exit 5");
      watch("sleep 0.3; exit 6");
      ASSERT_TRUE(wait_for(2));
      // Watched after the failure: still reaped.
      watch("exit 7");
      ASSERT_TRUE(wait_for(3));
      const int polls_then = polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.failures < 0) {
        EXPECT_EQ(polls, polls_then) << "a poll that fails for good is tried again";
        EXPECT_LE(polls_then, 3);
      }
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(log.Count(kLogged), c.failures < 0 ? 1 : 0) << log.Text();
  }
}

TEST(ProcessLauncher, BareNamesComeOnlyFromTheFixedFolders) {
  EXPECT_EQ(FindProgram("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(FindProgram("sh", "relative:/nonexistent"), "");  // relative folders never count
  EXPECT_EQ(FindProgram("/bin/sh", ""), "/bin/sh");
  EXPECT_EQ(FindProgram("", "/bin"), "");
  // The child's PATH is the fixed list, whatever this process has.
  Settings s = GetSettings();
  const Settings saved = s;
  s.program_path = "/bin:/usr/bin";
  SetSettings(s);
  std::string out;
  EXPECT_TRUE(SystemProcessLauncher().Capture({"sh", "-c", "echo $PATH"}, &out));
  SetSettings(saved);
  EXPECT_EQ(out, "/bin:/usr/bin\n");
}
