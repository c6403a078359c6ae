// Starting other programs goes through one seam: the server starts interface
// programs, maintenance jobs and query scripts, and tests must see what would
// have run without running it. Programs are started by path and argument
// vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts argv[0] with argv detached from this process's standard input.
  // Returns the child's pid, or -1 when it could not be started.
  virtual pid_t Spawn(const std::vector<std::string>& argv) = 0;
  // Runs argv to completion and returns what it wrote to standard output.
  // Returns false (output untouched) when it could not be run or failed.
  virtual bool Capture(const std::vector<std::string>& argv, std::string* output) = 0;
  // Reaps a finished child without waiting: its pid, 0 when none, -1 on error.
  virtual pid_t ReapAny() = 0;
};

ProcessLauncher& SystemProcessLauncher();
ProcessLauncher& GetProcessLauncher();
// Installs a launcher (nullptr restores the real one). The caller keeps ownership.
void SetProcessLauncher(ProcessLauncher* launcher);

// Records what would have been started; for tests.
class RecordingProcessLauncher : public ProcessLauncher {
 public:
  pid_t Spawn(const std::vector<std::string>& argv) override {
    spawned.push_back(argv);
    return next_pid++;
  }
  bool Capture(const std::vector<std::string>& argv, std::string* output) override {
    captured.push_back(argv);
    if (!capture_ok) return false;
    *output = capture_output;
    return true;
  }
  pid_t ReapAny() override { return 0; }

  std::vector<std::vector<std::string>> spawned;
  std::vector<std::vector<std::string>> captured;
  std::string capture_output;
  bool capture_ok = true;
  pid_t next_pid = 1000;
};
