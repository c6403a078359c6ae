#include "tests/harness/panel_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tests/harness/test_support.h"

namespace testing_support {

namespace {

// Port 0 lets the kernel pick; the port actually bound is read back into `bound`. SO_REUSEADDR
// lets a port still in TIME_WAIT be bound again.
int ListenLoopback(uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin_port);
  return fd;
}

// Also true on hangup or error, since poll counts those as events. After EINTR the full timeout
// starts over.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A zero-byte
// send counts as failure, so the loop cannot spin.
bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// listen_fd_ stays -1 when binding fails. poll ignores a negative descriptor, so Accept then waits
// out its timeout and returns false.
ScriptedServerPeer::ScriptedServerPeer(uint16_t port) { listen_fd_ = ListenLoopback(port, &port_); }

ScriptedServerPeer::~ScriptedServerPeer() {
  Drop();
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Closes any earlier connection and discards its unread text, so each Accept starts with an empty
// buffer.
bool ScriptedServerPeer::Accept(std::chrono::milliseconds timeout) {
  Drop();
  if (!WaitReadable(listen_fd_, timeout)) return false;
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd_ >= 0;
}

bool ScriptedServerPeer::Send(const std::string& text) { return fd_ >= 0 && SendAll(fd_, text); }

// Returns the text before the first '\n', keeping any '\r'. Bytes after it stay in pending_ for
// the next call: pending "a\nb" yields "a" and keeps "b". On time-out or close, a partial line
// stays buffered.
bool ScriptedServerPeer::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (fd_ < 0) return false;
    // A time-out that has run out still takes what is already there.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!WaitReadable(fd_, std::max(left, std::chrono::milliseconds(0)))) return false;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

// Lines read before the wanted one are consumed, and are handed to the caller when skipped is
// given.
bool ScriptedServerPeer::WaitForLine(const std::string& want, std::chrono::milliseconds timeout,
                                     std::vector<std::string>* skipped) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadLine(&line, left)) return false;
    if (line == want) return true;
    if (skipped != nullptr) skipped->push_back(line);
  }
}

void ScriptedServerPeer::Drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

// The thread starts only when listening succeeded; the destructor joins it only if it is joinable.
PictureServerPeer::PictureServerPeer(uint16_t port) {
  listen_fd_ = ListenLoopback(port, &port_);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

// The eventfd write wakes both Serve's poll and a dribble in progress. The join comes before the
// descriptors close because the thread is still polling them.
PictureServerPeer::~PictureServerPeer() {
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) perror("picture server stop");
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  close(stop_fd_);
}

void PictureServerPeer::SetPicture(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  pictures_[path] = bytes;
}

std::vector<std::string> PictureServerPeer::RequestLines() {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_;
}

// Polls every 10 ms. requests_ goes up only after the request line is stored, so once n is reached
// RequestLines holds at least n lines.
bool PictureServerPeer::WaitForRequests(int n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (requests_ < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Connections are served one after another on this thread: while Answer reads or dribbles, later
// clients wait in the listen backlog.
void PictureServerPeer::Serve() {
  std::vector<int> stalled;
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    if (p[0].revents == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    if (mode_ == Mode::kStall) {
      stalled.push_back(fd);  // held open, silent, until the server stops
    } else {
      close(fd);
    }
  }
  for (int fd : stalled) close(fd);
}

// Reads until the blank line that ends the headers, 64 KiB, or 5 s without data. The request line
// is everything before the first CRLF.
void PictureServerPeer::Answer(int fd) {
  std::string request;
  char chunk[2048];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    if (!WaitReadable(fd, std::chrono::seconds(5))) break;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<size_t>(n));
  }
  const std::string line = request.substr(0, request.find("\r\n"));
  std::string body;
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
    // "GET http://host/path HTTP/1.0": the path starts at the first "/" after "//".
    size_t url = line.find(' ');
    size_t host = line.find("//", url);
    size_t path = host == std::string::npos ? std::string::npos : line.find('/', host + 2);
    size_t end = line.rfind(' ');
    if (path != std::string::npos && end > path) {
      auto it = pictures_.find(line.substr(path, end - path));
      if (it != pictures_.end()) {
        body = it->second;
        found = true;
      }
    }
  }
  ++requests_;
  std::string answer;
  // Outside kNormal an unknown path just gives an empty body. kNoLength ends its body by closing;
  // kShort promises 100 bytes more than it sends; kNoBlankLine never ends the headers; kStall
  // sends nothing and leaves the socket open.
  switch (mode_.load()) {
    case Mode::kStall:
      return;
    case Mode::kNormal:
      answer = found ? "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body
                     : "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      break;
    case Mode::kNoLength:
      answer = "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n" + body;
      break;
    case Mode::kShort:
      answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" + body;
      break;
    case Mode::kNoBlankLine:
      answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      break;
    case Mode::kDribble: {
      // One byte of the body every 200 ms for 15 s, while the client stays.
      if (!SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n")) return;
      // 75 × 200 ms = 15 s. The poll on stop_fd_ both paces the bytes and returns at once when the
      // destructor signals stop.
      for (int k = 0; k < 75; ++k) {
        pollfd stop = {stop_fd_, POLLIN, 0};
        if (poll(&stop, 1, 200) != 0) return;
        if (send(fd, "p", 1, MSG_NOSIGNAL) != 1) return;
      }
      return;
    }
  }
  SendAll(fd, answer);
}

// Appends to any existing options with ':' as the separator. Only processes started after this
// call inherit the new value.
void SkipLeakCheckOfWindowSystemChildren() {
  const char* old = getenv("ASAN_OPTIONS");
  std::string options = old != nullptr ? old : "";
  if (!options.empty()) options += ":";
  setenv("ASAN_OPTIONS", (options + "detect_leaks=0").c_str(), 1);
}

std::string SolidPng(int w, int h, int rgb) { return SolidPicture(w, h, rgb, "png"); }

// The colour is masked to 24 bits, so 0x12FF00 becomes "xc:#12FF00". An empty string means convert
// failed.
std::string SolidPicture(int w, int h, int rgb, const std::string& format) {
  TempDir dir;
  char colour[16];
  snprintf(colour, sizeof colour, "xc:#%06X", rgb & 0xFFFFFF);
  std::string output;
  const std::string path = dir.File("solid." + format);
  if (RunProgram(
          {"/usr/bin/convert", "-size", std::to_string(w) + "x" + std::to_string(h), colour, format + ":" + path},
          &output) != 0) {
    return "";
  }
  return ReadFile(path);
}

VirtualDisplay::VirtualDisplay(int width, int height) : width_(width), height_(height) {
  if (!InsideTestNamespace()) return;  // never beside the host's own displays
  // Every test's namespace shares the machine's /tmp and /var/lib/xkb, and a
  // server in another pid namespace looks gone: X servers of two tests at
  // once would all take number 0 and share its lock, socket path and
  // compiled keymap file, where one of them can fail to start. Each takes a
  // number at random, and a start that fails is tried with another.
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> number(100, 29999);
  // A non-empty name_ marks a started server. At most three display numbers are tried.
  for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) Start(number(pick));
}

// -displayfd makes Xvfb write its display number and a newline to the inherited write end. The
// parent closes its own copy so that the read sees end-of-file if Xvfb exits; each byte gets up to
// 20 s.
void VirtualDisplay::Start(int number) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const std::string display = ":" + std::to_string(number);
  const std::string fd = std::to_string(fds[1]);
  const std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x24";
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
          "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    // Reached only if exec fails; the parent then reads end-of-file and finds no number.
    _exit(127);
  }
  close(fds[1]);
  std::string got;
  char c;
  while (WaitReadable(fds[0], std::chrono::seconds(20)) && read(fds[0], &c, 1) == 1 && c != '\n') got.push_back(c);
  close(fds[0]);
  if (got.empty()) {
    // Ended without a display (or never said one): gone before the next try.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return;
  }
  name_ = ":" + got;
  // Programs started afterwards, such as import and xdotool, inherit this display.
  setenv("DISPLAY", name_.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool VirtualDisplay::Screenshot(std::vector<uint8_t>* rgb) {
  TempDir dir;
  const std::string path = dir.File("shot.rgb");
  std::string output;
  // A shot takes well under a second, even on a loaded machine; one that
  // hangs is given up after 10 s, so that a wait for the screen still has
  // time for another.
  if (RunProgram({"/usr/bin/import", "-display", name_, "-window", "root", "-depth", "8", "rgb:" + path}, &output,
                 std::chrono::seconds(10)) != 0) {
    return false;
  }
  const std::string bytes = ReadFile(path);
  // Raw 8-bit RGB is three bytes per pixel: 800×600 must give 1,440,000 bytes.
  if (bytes.size() != static_cast<size_t>(width_) * height_ * 3) return false;
  rgb->assign(bytes.begin(), bytes.end());
  return true;
}

// Returns 0xRRGGBB. (1, 0) reads bytes 3 to 5; an offset whose last byte falls outside the shot
// gives -1.
int VirtualDisplay::Pixel(const std::vector<uint8_t>& rgb, int x, int y) const {
  const size_t at = (static_cast<size_t>(y) * width_ + x) * 3;
  if (at + 2 >= rgb.size()) return -1;
  return (rgb[at] << 16) | (rgb[at + 1] << 8) | rgb[at + 2];
}

bool VirtualDisplay::Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  return RunProgram(argv, &output) == 0;
}

}  // namespace testing_support
