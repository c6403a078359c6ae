#include "platform/process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/debug_out.h"
#include "platform/settings.h"

extern char** environ;

namespace {

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child's environment: the server's own, with PATH replaced by the fixed
// program folders (a child such as screen looks its program up there).
struct ChildEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
  ChildEnvironment() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (std::strncmp(*e, "PATH=", 5) != 0) entries.emplace_back(*e);
    }
    entries.push_back("PATH=" + GetSettings().program_path);
    for (std::string& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
};

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void WaitFor(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

class RealLauncher : public ProcessLauncher {
 public:
  // Starts argv with standard output on out_fd (-1: inherited), standard
  // error on /dev/null when quiet. The pid or -1.
  static pid_t Start(const std::vector<std::string>& argv, int out_fd, bool quiet = false) {
    if (argv.empty()) return -1;
    const std::string program = FindProgram(argv[0], GetSettings().program_path);
    if (program.empty()) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (quiet) {
      if (out_fd < 0) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // A child must not keep the server's sockets or files open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args = ArgvPointers(argv);
    ChildEnvironment env;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), env.pointers.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  pid_t Spawn(const std::vector<std::string>& argv) override { return Start(argv, -1); }
  pid_t SpawnQuiet(const std::vector<std::string>& argv) override { return Start(argv, -1, true); }

  bool Capture(const std::vector<std::string>& argv, std::string* output) override {
    std::string text;
    int status = 0;
    if (!Run(argv, -1, SIZE_MAX, &text, &status)) return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    *output = std::move(text);
    return true;
  }

  CaptureEnd CaptureFor(const std::vector<std::string>& argv, int timeout_ms, size_t max_output,
                        std::string* output) override {
    int status = 0;
    output->clear();
    if (!Run(argv, timeout_ms, max_output, output, &status)) return CaptureEnd::kNotStarted;
    if (status == kTimedOutStatus) return CaptureEnd::kTimedOut;
    return status == kTruncatedStatus ? CaptureEnd::kTruncated : CaptureEnd::kExited;
  }

  pid_t ReapAny() override {
    int status = 0;
    return waitpid(-1, &status, WNOHANG);
  }

  pid_t Reap(pid_t pid) override {
    if (pid <= 0) return -1;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r;
  }

 private:
  static constexpr int kTimedOutStatus = -1;
  static constexpr int kTruncatedStatus = -2;

  // Runs argv reading its standard output until it closes the pipe, until
  // max_output bytes have come, or until timeout_ms (negative: no limit);
  // in the last two cases the child is killed. *status is the wait status,
  // kTruncatedStatus or kTimedOutStatus. False when it could not be started.
  static bool Run(const std::vector<std::string>& argv, int timeout_ms, size_t max_output, std::string* text,
                  int* status) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = Start(argv, fds[1]);
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return false;
    }
    const int64_t deadline = timeout_ms >= 0 ? NowMs() + timeout_ms : 0;
    bool timed_out = false;
    bool truncated = false;
    char buf[4096];
    for (;;) {
      if (timeout_ms >= 0) {
        const int64_t left = deadline - NowMs();
        pollfd p{fds[0], POLLIN, 0};
        const int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          timed_out = true;
          break;
        }
      }
      // One byte past the limit tells a child that wrote more from one that
      // wrote exactly the limit and ended.
      const size_t room = max_output - text->size();
      ssize_t n = read(fds[0], buf, room < sizeof buf ? room + 1 : sizeof buf);
      if (n > 0 && static_cast<size_t>(n) > room) {
        text->append(buf, room);
        truncated = true;
        break;
      }
      if (n > 0) {
        text->append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(fds[0]);
    // A child that closed its output but hangs on is killed at the deadline
    // too: wait for its exit on a process descriptor.
    if (!timed_out && !truncated && timeout_ms >= 0) {
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
          if (pidfd >= 0) close(pidfd);
          return true;
        }
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
          timed_out = true;
          break;
        }
        if (pidfd >= 0) {
          pollfd p{pidfd, POLLIN, 0};
          poll(&p, 1, static_cast<int>(left));
        } else {
          timespec pause{0, 10 * 1000 * 1000};  // no process descriptors on this kernel
          nanosleep(&pause, nullptr);
        }
      }
      if (pidfd >= 0) close(pidfd);
    }
    if (timed_out || truncated) kill(pid, SIGKILL);
    WaitFor(pid, status);
    if (truncated) *status = kTruncatedStatus;
    if (timed_out) *status = kTimedOutStatus;
    return true;
  }
};

std::atomic<ProcessLauncher*> g_launcher{nullptr};

// Waits for one child on a thread of its own: where no process descriptor
// can be had or polled.
void WaitOnItsOwnThread(pid_t pid, std::function<void(int)> on_exit) {
  std::thread([pid, on_exit = std::move(on_exit)] {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid) on_exit(status);
  }).detach();
}

}  // namespace

struct ChildExitWatcher::State {
  struct Child {
    pid_t pid;
    int fd;
    std::function<void(int)> on_exit;
  };

  PollFunction poll_function;
  int wake[2] = {-1, -1};
  std::mutex mutex;
  std::vector<Child> pending;  // guarded by mutex
  bool per_child = false;      // guarded by mutex: poll failed, each child has its own thread
  bool stopping = false;       // guarded by mutex
  std::thread thread;

  void Wake() {
    const char one = 1;
    while (write(wake[1], &one, 1) < 0 && errno == EINTR) {
    }
  }

  void Run() {
    std::vector<Child> watched;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake[0], POLLIN, 0});
      for (const Child& c : watched) fds.push_back({c.fd, POLLIN, 0});
      if (poll_function(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        GiveUpPolling(std::move(watched), errno);
        return;
      }
      std::vector<Child> ended;
      for (size_t i = watched.size(); i-- > 0;) {
        if (fds[i + 1].revents == 0) continue;
        ended.push_back(std::move(watched[i]));
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      }
      for (Child& c : ended) {
        int status = 0;
        pid_t r;
        while ((r = waitpid(c.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        close(c.fd);
        if (r == c.pid) c.on_exit(status);
      }
      if (fds[0].revents != 0) {
        char drain[64];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
          for (Child& c : watched) close(c.fd);
          return;
        }
        for (Child& c : pending) watched.push_back(std::move(c));
        pending.clear();
      }
    }
  }

  // A failure other than a signal (EINVAL, ENOMEM) would come back at once
  // on every try and hold a core: every child is handed to a thread of its
  // own, this one ends.
  void GiveUpPolling(std::vector<Child> watched, int error) {
    DebugOut("ProcessLauncher: cannot wait for helper programs together (poll: %s); each is waited for alone\n",
             strerror(error));
    std::lock_guard<std::mutex> lock(mutex);
    per_child = true;
    for (Child& c : pending) watched.push_back(std::move(c));
    pending.clear();
    for (Child& c : watched) {
      close(c.fd);
      if (!stopping) WaitOnItsOwnThread(c.pid, std::move(c.on_exit));
    }
  }
};

ChildExitWatcher::ChildExitWatcher(PollFunction poll_function) : state_(new State) {
  state_->poll_function = std::move(poll_function);
  if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    state_->wake[0] = state_->wake[1] = -1;
    state_->per_child = true;
    return;
  }
  state_->thread = std::thread([s = state_] { s->Run(); });
}

ChildExitWatcher::~ChildExitWatcher() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    for (State::Child& c : state_->pending) close(c.fd);
    state_->pending.clear();
  }
  if (state_->thread.joinable()) {
    state_->Wake();
    state_->thread.join();
  }
  for (int fd : state_->wake) {
    if (fd >= 0) close(fd);
  }
  delete state_;
}

void ChildExitWatcher::Watch(pid_t pid, std::function<void(int)> on_exit) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (fd >= 0 && !state_->per_child) {
      state_->pending.push_back({pid, fd, std::move(on_exit)});
      state_->Wake();
      return;
    }
  }
  // No process descriptors on this kernel, or poll cannot be used.
  if (fd >= 0) close(fd);
  WaitOnItsOwnThread(pid, std::move(on_exit));
}

std::string FindProgram(const std::string& name, const std::string& folders) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && folder[0] == '/') {
      const std::string candidate = folder + "/" + name;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

pid_t ProcessLauncher::SpawnReaped(const std::vector<std::string>& argv, std::function<void(int status)> on_exit) {
  const pid_t pid = SpawnQuiet(argv);
  // Never destroyed: its thread may still wait when the program ends.
  static ChildExitWatcher* watcher = new ChildExitWatcher;
  if (pid > 0) watcher->Watch(pid, std::move(on_exit));
  return pid;
}

ProcessLauncher& SystemProcessLauncher() {
  static RealLauncher launcher;
  return launcher;
}

ProcessLauncher& GetProcessLauncher() {
  ProcessLauncher* l = g_launcher.load(std::memory_order_acquire);
  return l ? *l : SystemProcessLauncher();
}

void SetProcessLauncher(ProcessLauncher* launcher) { g_launcher.store(launcher, std::memory_order_release); }
