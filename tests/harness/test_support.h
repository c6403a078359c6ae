// Small helpers shared by the test suites.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace testing_support {

// Which sanitizer the build has: gcc defines __SANITIZE_THREAD__ and
// __SANITIZE_ADDRESS__, older clang only answers __has_feature (nested: gcc
// before 14 cannot even parse the call).
#if defined(__SANITIZE_THREAD__)
#define TESTING_SUPPORT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTING_SUPPORT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESTING_SUPPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTING_SUPPORT_ASAN 1
#endif
#endif

// How many times slower a sanitizer build runs the same code. A wait that
// is the behaviour (a time-out, a deadline) and that the programs' own work
// fills is stretched by it there; the plain build keeps its bounds.
//   race detector: 5.
//   address and undefined-behaviour sanitizers: 3, their stretch of the
//   whole road's hops that are the programs' own work (a call's 307 at the
//   peer module, its event writer line, e-mail and pages; 50 alarms, the
//   sanitizer build over the plain one): medians 1.9-2.0 times idle, 1.5-4.2
//   times and worst figures 2.7-5.2 times on two cores shared with busy
//   loops. Hops paced by the server's once-a-second screens stretch 1.0-1.2
//   times (the monitor's screenshot: median 1.07 s over 1.04 s idle, 1.23 s
//   over 1.11 s loaded, worst 1.53 s over 1.32 s).
#if defined(TESTING_SUPPORT_TSAN)
inline constexpr int kSlowBuild = 5;
#elif defined(TESTING_SUPPORT_ASAN)
inline constexpr int kSlowBuild = 3;
#else
inline constexpr int kSlowBuild = 1;
#endif

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// True inside the namespace harness: loopback is the only interface and the
// install root is a private tmpfs. End-to-end tests refuse to start the real
// server anywhere else.
bool InsideTestNamespace();
// A whole file, or "" when it cannot be read.
// The line a receiver program sends for a transmitter's event: the
// transmitter is named only by its radio ID, the destination left to the
// server (type, line, address 255).
inline std::string ReceiverEvent(const std::string& name, long radio_id) {
  return "EVTMSG " + name + " " + std::to_string(radio_id) + " 0 0 0 79 0 0 0 2 79 255 255 255 0 \" \" \"\"\n";
}

std::string ReadFile(const std::string& path);

// Path of a program built by this project ("wardserver", "wardpanel", ...).
std::string ProgramPath(const std::string& name);
// Path of a file in the source tree, relative to its top.
std::string SourcePath(const std::string& relative);

// A child program with its standard output and error merged into one pipe.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] a path); stdin is /dev/null unless give_stdin.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd = "", bool give_stdin = false);
  // Starts argv with its output going to a file instead of a pipe: a child
  // that logs more than a pipe holds never waits for the test to read it.
  // output() and WaitForOutput read the file.
  bool StartLogged(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path);
  // Writes to the child's standard input (Start with give_stdin).
  bool WriteStdin(const std::string& text);
  void CloseStdin();
  // Reads output until `needle` appears or the time runs out.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the exit; returns the exit status, or -1 on time-out (child killed).
  int Wait(std::chrono::milliseconds timeout);
  void Kill(int sig);
  const std::string& output();
  // The last `bytes` of the output, for a failure message.
  std::string Tail(size_t bytes = 6000);
  pid_t pid() const { return pid_; }

 private:
  void Drain(int timeout_ms);
  pid_t pid_ = -1;
  std::string log_path_;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string output_;
};

// Resident memory of a process in kB (VmRSS), or -1 when it is gone.
long RssKb(pid_t pid);

// CPU seconds the calling thread has used. A cost measured this way is the
// thread's own work: time it waited for a core on a busy machine is not in it.
double ThreadCpuSeconds();

// argv as execv takes it, pointing into argv. Made before a fork: until it
// execs, the child of a process with threads may only make calls that are
// safe in a signal handler; an allocation there can wait for ever on an
// allocator lock another thread held at the fork.
std::vector<char*> ExecArgs(const std::vector<std::string>& argv);

// Runs a program to completion; returns its exit status (-1 on time-out).
int RunProgram(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout = std::chrono::seconds(30), const std::string& cwd = "");

// A TCP client on loopback that reads and writes text lines.
class LineClient {
 public:
  ~LineClient();
  bool Connect(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Send(const std::string& text);
  // Next line without its end, or false on time-out/close.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads lines until one contains `needle`.
  bool WaitForLine(const std::string& needle, std::string* line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Close();
  // Why the last Connect failed, for the failure message ("" when it did not).
  const std::string& connect_error() const { return connect_error_; }

 private:
  int fd_ = -1;
  std::string pending_;
  std::string connect_error_;
};

// A client of a line interface on loopback that sends lines as fast as the
// server takes them and never reads; its receive buffer is small, so the
// server's answers for it soon have to wait.
struct StuckClient {
  int fd = -1;
  std::chrono::steady_clock::time_point closed_at{};
  bool closed = false;

  bool Connect(uint16_t port);
  // Sends what the socket takes of `batch` now; notes when the server
  // closed the connection.
  void Provoke(const std::string& batch);
  ~StuckClient();
};

// Caps the unsent bytes of this namespace's TCP sockets at 64 kB, so that a
// client that stops reading fills its socket with a few thousand short
// lines. False when the setting cannot be written.
bool SmallSendBuffers();

// A configuration-console connection: raw bytes, since the prompt ends
// without a line end.
class ConsoleClient {
 public:
  ~ConsoleClient();
  // Retries while the server is still loading its database.
  bool Connect(uint16_t port, std::chrono::milliseconds timeout);
  bool Send(const std::string& text);
  // Reads until the bytes received end with `tail` (or the time runs out)
  // and returns them.
  std::string ReadUntilEnd(const std::string& tail, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server has closed the connection.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// One statement on the configuration console at `port`: everything the
// console answered up to its next prompt, or "no console".
std::string AskConsole(uint16_t port, const std::string& statement);

// While it lives, the settings' working directory is `dir` and MyModule is
// `module`; both go back to what they were when it ends.
class ScopedWorkDir {
 public:
  ScopedWorkDir(const std::string& dir, int module);
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

 private:
  Settings saved_settings_;
  int saved_module_;
};

}  // namespace testing_support
