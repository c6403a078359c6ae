#include "platform/process_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern char** environ;

namespace {

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

class RealLauncher : public ProcessLauncher {
 public:
  pid_t Spawn(const std::vector<std::string>& argv) override {
    if (argv.empty()) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // A child must not keep the server's sockets or files open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args = ArgvPointers(argv);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  bool Capture(const std::vector<std::string>& argv, std::string* output) override {
    if (argv.empty()) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args = ArgvPointers(argv);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    *output = std::move(text);
    return true;
  }

  pid_t ReapAny() override {
    int status = 0;
    return waitpid(-1, &status, WNOHANG);
  }
};

std::atomic<ProcessLauncher*> g_launcher{nullptr};

}  // namespace

ProcessLauncher& SystemProcessLauncher() {
  static RealLauncher launcher;
  return launcher;
}

ProcessLauncher& GetProcessLauncher() {
  ProcessLauncher* l = g_launcher.load(std::memory_order_acquire);
  return l ? *l : SystemProcessLauncher();
}

void SetProcessLauncher(ProcessLauncher* launcher) {
  g_launcher.store(launcher, std::memory_order_release);
}
