// Starting other programs goes through one seam: the server starts interface
// programs, maintenance jobs and query scripts, and tests must see what would
// have run without running it. Programs are started by path and argument
// vector, never through a shell.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// How a capture with a deadline ended.
// kTruncated: the output reached its limit; the child was killed then, as
// nothing it writes after that is wanted.
enum class CaptureEnd { kExited, kTimedOut, kTruncated, kNotStarted };

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts argv[0] with argv detached from this process's standard input.
  // A bare name (no '/') is looked up only in the settings' fixed program
  // folders, never in an inherited search path.
  // Returns the child's pid, or -1 when it could not be started.
  virtual pid_t Spawn(const std::vector<std::string>& argv) = 0;
  // The same with the child's standard output and error discarded: a helper
  // started every second (a tone player) must not fill the server's output
  // with its complaints. Its exit status tells whether it worked.
  virtual pid_t SpawnQuiet(const std::vector<std::string>& argv) { return Spawn(argv); }
  // SpawnQuiet, and the child is reaped as soon as it ends, whatever the
  // caller does next: on_exit gets its wait status, on a thread of the
  // launcher's. For helpers that no one waits for (a tone player), which
  // would otherwise stay as zombies. The pid, or -1 (on_exit never runs).
  virtual pid_t SpawnReaped(const std::vector<std::string>& argv, std::function<void(int status)> on_exit);
  // Runs argv to completion and returns what it wrote to standard output.
  // Returns false (output untouched) when it could not be run or failed.
  virtual bool Capture(const std::vector<std::string>& argv, std::string* output) = 0;
  // Runs argv for at most timeout_ms; a child still running then is killed
  // and reaped. The output read so far is kept whatever the exit status.
  // At most max_output bytes are read: a child that writes more is killed
  // and reaped as soon as they have come, so it cannot grow the caller.
  virtual CaptureEnd CaptureFor(const std::vector<std::string>& argv, int timeout_ms, size_t max_output,
                                std::string* output) = 0;
  // Reaps a finished child without waiting: its pid, 0 when none, -1 on error.
  virtual pid_t ReapAny() = 0;
  // Reaps one child without waiting: pid when it was collected, 0 while it
  // still runs, -1 when there is no such child of this process.
  virtual pid_t Reap(pid_t pid) = 0;
};

// Reaps watched children the moment each ends: one thread sleeps in poll()
// on their process descriptors. A poll a signal interrupted is tried again;
// any other failure would only repeat, so it is logged once and from then on
// each child is waited for by a thread of its own. SpawnReaped uses one that
// lives as long as the program; tests make their own with a poll that fails.
class ChildExitWatcher {
 public:
  using PollFunction = std::function<int(pollfd* fds, nfds_t count, int timeout_ms)>;
  explicit ChildExitWatcher(PollFunction poll_function = ::poll);
  // Stops its thread; children still watched are left unreaped.
  ~ChildExitWatcher();
  ChildExitWatcher(const ChildExitWatcher&) = delete;
  ChildExitWatcher& operator=(const ChildExitWatcher&) = delete;
  // on_exit gets the child's wait status once it is reaped, on a thread of the watcher's.
  void Watch(pid_t pid, std::function<void(int status)> on_exit);

 private:
  struct State;
  State* state_;
};

ProcessLauncher& SystemProcessLauncher();
ProcessLauncher& GetProcessLauncher();
// Installs a launcher (nullptr restores the real one). The caller keeps ownership.
void SetProcessLauncher(ProcessLauncher* launcher);

// The executable a bare program name stands for: the first folder of the
// colon-separated list holding an executable file of that name. A name with
// a '/' is taken as it is. Empty when none is found.
std::string FindProgram(const std::string& name, const std::string& folders);

// Records what would have been started; for tests. Children "run" until the
// test lets them exit; spawns can be made to fail and captures to hang.
class RecordingProcessLauncher : public ProcessLauncher {
 public:
  pid_t Spawn(const std::vector<std::string>& argv) override {
    spawned.push_back(argv);
    if (fail_spawns > 0) {
      --fail_spawns;
      return -1;
    }
    running.insert(next_pid);
    return next_pid++;
  }
  bool Capture(const std::vector<std::string>& argv, std::string* output) override {
    captured.push_back(argv);
    if (!capture_ok) return false;
    *output = capture_output;
    return true;
  }
  CaptureEnd CaptureFor(const std::vector<std::string>& argv, int, size_t max_output, std::string* output) override {
    captured.push_back(argv);
    if (!capture_ok) return CaptureEnd::kNotStarted;
    if (capture_hangs) return CaptureEnd::kTimedOut;
    *output = capture_output.substr(0, max_output);
    return capture_output.size() > max_output ? CaptureEnd::kTruncated : CaptureEnd::kExited;
  }
  pid_t ReapAny() override {
    if (exited.empty()) return 0;
    const pid_t pid = *exited.begin();
    exited.erase(exited.begin());
    reaped.push_back(pid);
    return pid;
  }
  pid_t Reap(pid_t pid) override {
    if (exited.erase(pid) != 0) {
      reaped.push_back(pid);
      return pid;
    }
    return running.count(pid) != 0 ? 0 : -1;
  }
  pid_t SpawnReaped(const std::vector<std::string>& argv, std::function<void(int status)> on_exit) override {
    const pid_t pid = SpawnQuiet(argv);
    if (pid > 0) on_exit_[pid] = std::move(on_exit);
    return pid;
  }
  // The child ends (it is reaped by the next Reap of it; one started by
  // SpawnReaped is reaped now, with this wait status).
  void Exit(pid_t pid, int status = 0) {
    if (running.erase(pid) == 0) return;
    const auto watched = on_exit_.find(pid);
    if (watched == on_exit_.end()) {
      exited.insert(pid);
      return;
    }
    std::function<void(int)> on_exit = std::move(watched->second);
    on_exit_.erase(watched);
    reaped.push_back(pid);
    on_exit(status);
  }
  void ExitAll() {
    const std::set<pid_t> all = running;
    for (pid_t pid : all) Exit(pid);
  }
  // Forgets every child and what was started, as a fresh launcher: a run
  // that starts children over and over keeps no record of the last ones.
  void ForgetChildren() {
    spawned.clear();
    running.clear();
    exited.clear();
    reaped.clear();
    on_exit_.clear();
  }

  std::vector<std::vector<std::string>> spawned;
  std::vector<std::vector<std::string>> captured;
  std::vector<pid_t> reaped;
  std::set<pid_t> running;
  std::set<pid_t> exited;
  std::string capture_output;
  bool capture_ok = true;
  bool capture_hangs = false;
  int fail_spawns = 0;
  pid_t next_pid = 1000;

 private:
  std::map<pid_t, std::function<void(int)>> on_exit_;
};
