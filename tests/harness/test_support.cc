/*
 * Process, socket and file helpers shared by the end-to-end tests. TempDir owns a fresh folder,
 * removed with its contents. ChildProcess forks a program and either drains a pipe or lets the
 * output go to a log file, which it rereads. LineClient, ConsoleClient and StuckClient use TCP on
 * loopback in three styles: line reading, prompt reading, and a client that stops reading.
 * InsideTestNamespace checks for the isolated environment, and ScopedWorkDir swaps the
 * process-wide settings and module number for one scope.
 */
#include "tests/harness/test_support.h"

#include "platform/globals.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/statfs.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {
using Clock = std::chrono::steady_clock;

// Time left until the deadline in whole milliseconds, clamped to 0, so poll never gets a negative
// value, which means an endless wait.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

// mkdtemp replaces XXXXXX in place, so it needs a writable, NUL-terminated copy. If the folder
// cannot be created, the test binary aborts.
TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "wardtest.XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) abort();
  path_ = buf.data();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(File(name), std::ios::binary);
  out << content;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

// True only when /usr/local/kv742 is a tmpfs and lo is the only network interface. Failing to
// query either one counts as outside.
bool InsideTestNamespace() {
  struct statfs fs {};
  if (statfs("/usr/local/kv742", &fs) != 0 || static_cast<long>(fs.f_type) != static_cast<long>(TMPFS_MAGIC))
    return false;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  bool only = true;
  // The list ends with an entry whose index is 0.
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) only = only && strcmp(n->if_name, "lo") == 0;
  if_freenameindex(names);
  return only;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The build and source roots come from compile-time macros.
std::string ProgramPath(const std::string& name) { return std::string(WARD_BINARY_DIR) + "/bin/" + name; }
std::string SourcePath(const std::string& relative) { return std::string(WARD_SOURCE_DIR) + "/" + relative; }

// The pointers point into argv's strings and end with nullptr, as execv needs. They stay valid
// only while argv lives unchanged.
std::vector<char*> ExecArgs(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// A child still running is killed with SIGKILL and reaped, so no zombie is left.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill(SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
}

// Both pipes are close-on-exec; dup2 gives descriptors 0, 1 and 2 without that flag, so only those
// reach the program. Standard output and standard error share one pipe. Without give_stdin, the
// child's input is /dev/null.
bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& cwd, bool give_stdin) {
  int out[2];
  int in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (give_stdin && pipe2(in, O_CLOEXEC) != 0) return false;
  std::vector<char*> args = ExecArgs(argv);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Exit status 127 marks a failed chdir or exec; Wait reports it like any other status.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(give_stdin ? in[0] : devnull, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  out_fd_ = out[0];
  // Non-blocking, so Drain can read until the pipe is momentarily empty.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  if (give_stdin) {
    close(in[0]);
    in_fd_ = in[1];
  }
  pid_ = pid;
  return true;
}

// Like Start, but the output goes to log_path, truncated and created with mode 0600. No pipe is
// kept, so output() rereads the file.
bool ChildProcess::StartLogged(const std::vector<std::string>& argv, const std::string& cwd,
                               const std::string& log_path) {
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return false;
  std::vector<char*> args = ExecArgs(argv);
  pid_t pid = fork();
  if (pid < 0) {
    close(log);
    return false;
  }
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(log, 1);
    dup2(log, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(log);
  pid_ = pid;
  log_path_ = log_path;
  return true;
}

// With a log, the whole file is read again on every call; otherwise output_ holds what Drain has
// appended.
const std::string& ChildProcess::output() {
  if (!log_path_.empty()) output_ = ReadFile(log_path_);
  return output_;
}

// The last `bytes` bytes of the output, or all of it when it is shorter.
std::string ChildProcess::Tail(size_t bytes) {
  const std::string& out = output();
  return out.substr(out.size() > bytes ? out.size() - bytes : 0);
}

bool ChildProcess::WriteStdin(const std::string& text) {
  if (in_fd_ < 0) return false;
  return write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::CloseStdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// Waits up to timeout_ms for data, then reads until the pipe would block. End of file closes the
// pipe and sets out_fd_ to -1, which callers treat as the child having closed its output.
void ChildProcess::Drain(int timeout_ms) {
  if (out_fd_ < 0) return;
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      close(out_fd_);
      out_fd_ = -1;
    }
    return;
  }
}

// In log mode the file is polled every 20 ms until the deadline. In pipe mode it drains with the
// time left, and gives up early once the pipe has closed without the needle.
bool ChildProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (output().find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    if (!log_path_.empty()) {
      usleep(20000);
      continue;
    }
    if (out_fd_ < 0) return false;
    Drain(RemainingMs(deadline));
  }
}

// Returns the exit status, or 128 plus the signal number for a child ended by a signal (SIGKILL
// gives 137). Returns -1 when nothing was started or on timeout; on timeout the child is killed
// and reaped first.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      while (out_fd_ >= 0) Drain(100);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) {
      Kill(SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    Drain(std::min(20, RemainingMs(deadline)));
    // Once the pipe is gone Drain returns at once, and this short sleep keeps the loop from
    // spinning.
    if (out_fd_ < 0) usleep(1000);
  }
}

void ChildProcess::Kill(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// CPU time of the calling thread only, in seconds.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The VmRSS value from /proc/<pid>/status in kB, or -1 when the process or the field is missing.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      break;
    }
  }
  return value;
}

// Runs the program to the end with its output piped. On timeout the result is -1, and output holds
// what had arrived.
int RunProgram(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout,
               const std::string& cwd) {
  ChildProcess child;
  if (!child.Start(argv, cwd)) return -1;
  int rc = child.Wait(timeout);
  if (output) *output = child.output();
  return rc;
}

// The 4096-byte receive buffer makes data sent to this client fill the connection quickly once it
// stops reading.
bool StuckClient::Connect(uint16_t port) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Checks without blocking whether the peer hung up, then sends without blocking. A full buffer
// (EAGAIN) does not count as closed. Any other error, or a hang-up, marks the client closed and
// stamps closed_at once; after that Provoke does nothing.
void StuckClient::Provoke(const std::string& batch) {
  if (closed) return;
  pollfd p{fd, POLLRDHUP, 0};
  const bool hung_up = poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (hung_up || (send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)) {
    closed = true;
    closed_at = std::chrono::steady_clock::now();
  }
}

StuckClient::~StuckClient() {
  if (fd >= 0) close(fd);
}

// Sets the system-wide TCP send buffer minimum, default and maximum. Returns false when the file
// cannot be opened, written or closed.
bool SmallSendBuffers() {
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "w");
  if (f == nullptr) return false;
  const bool written = std::fputs("4096 16384 65536\n", f) >= 0;
  return std::fclose(f) == 0 && written;
}

LineClient::~LineClient() { Close(); }

// Retries every 20 ms until the deadline and keeps the attempt count and the last errno for
// connect_error_. A zero timeout makes no attempt.
bool LineClient::Connect(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int attempts = 0;
  int error = 0;
  while (Clock::now() < deadline) {
    Close();
    ++attempts;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      connect_error_.clear();
      return true;
    }
    error = errno;
    usleep(20000);  // the server may still be starting
  }
  Close();
  connect_error_ = "connect to port " + std::to_string(port) + " failed " + std::to_string(attempts) +
                   " times, last: " + std::strerror(error);
  return false;
}

// Loops until every byte is accepted. MSG_NOSIGNAL turns a closed peer into a false return instead
// of SIGPIPE.
bool LineClient::Send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Lines in pending_ are served first, so one recv can supply several calls. A trailing \r is
// dropped. Returns false on timeout, close or error, and any partial line stays buffered.
bool LineClient::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, nl + 1);
      return true;
    }
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Discards lines without the needle until one matches or the shared deadline passes.
bool LineClient::WaitForLine(const std::string& needle, std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string l;
  while (ReadLine(&l, std::chrono::milliseconds(RemainingMs(deadline)))) {
    if (l.find(needle) != std::string::npos) {
      if (line) *line = l;
      return true;
    }
  }
  return false;
}

// Buffered partial lines are dropped too, so a reconnect starts clean.
void LineClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

ConsoleClient::~ConsoleClient() {
  if (fd_ >= 0) close(fd_);
}

// A one-shot console; the greeting up to the first prompt is discarded.
std::string AskConsole(uint16_t port, const std::string& statement) {
  ConsoleClient console;
  if (!console.Connect(port, std::chrono::seconds(20))) return "no console";
  console.ReadUntilEnd("config> ");
  console.Send(statement + "\n");
  return console.ReadUntilEnd("\nconfig> ");
}

// The socket is made non-blocking, so ReadUntilEnd's reads return at once.
bool ConsoleClient::Connect(uint16_t port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
      fd_ = fd;
      return true;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ConsoleClient::Send(const std::string& text) {
  return write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Collects output until it ends with tail, the peer closes (which sets closed_), or the timeout
// passes, and returns whatever arrived in every case. tail is matched only at the end of the
// collected text. Empty reads wait 2 ms before the next try.
std::string ConsoleClient::ReadUntilEnd(const std::string& tail, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (std::chrono::steady_clock::now() < end) {
    char buffer[1024];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      if (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0) break;
      continue;
    }
    if (n == 0) {
      closed_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return got;
}

bool ConsoleClient::WaitClosed(std::chrono::milliseconds timeout) {
  // A tail that never arrives makes the read run until the peer closes or the timeout passes.
  ReadUntilEnd("\x01never", timeout);
  return closed_;
}

// Saves the current settings and module number, then installs dir as the work folder and module as
// MyModule. The destructor restores both.
ScopedWorkDir::ScopedWorkDir(const std::string& dir, int module)
    : saved_settings_(GetSettings()), saved_module_(MyModule.load()) {
  Settings s = saved_settings_;
  s.work_dir = dir;
  SetSettings(s);
  MyModule.store(module);
}

ScopedWorkDir::~ScopedWorkDir() {
  MyModule.store(saved_module_);
  SetSettings(saved_settings_);
}

}  // namespace testing_support
