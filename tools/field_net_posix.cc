// The Linux side of the field tools' system layer.
#ifndef _WIN32

#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/field_net.h"

namespace fieldnet {

// Linux needs no start-up, so the error parameter is unnamed and never written.
bool Startup(std::string*) { return true; }

int LastError() { return errno; }

std::string ErrorText(int error) { return std::strerror(error); }

// Maps errno onto the portable Failure kinds; OpenEchoSocket falls back to IPv4 on both codes of
// kNoIpv6.
Failure Classify(int error) {
  switch (error) {
    case EINTR:
      return Failure::kInterrupted;
    // Where EWOULDBLOCK equals EAGAIN a second case label would not compile, hence the guard.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return Failure::kWouldBlock;
    case EINPROGRESS:
      return Failure::kInProgress;
    case ECONNREFUSED:
      return Failure::kEarlierRefusal;
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
      return Failure::kNoIpv6;
    case EMSGSIZE:
      return Failure::kMessageTooLong;
    default:
      return Failure::kOther;
  }
}

// SOCK_CLOEXEC in the type makes the descriptor close-on-exec from creation, with no separate
// fcntl.
Socket NewSocket(int family, int type) { return socket(family, type | SOCK_CLOEXEC, 0); }

void Close(Socket s) { close(s); }

bool SetBlocking(Socket s, bool blocking) {
  const int flags = fcntl(s, F_GETFL);
  if (flags < 0) return false;
  // Reads the flags first so that only O_NONBLOCK changes.
  return fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool SetIntOption(Socket s, int level, int name, int value) {
  return setsockopt(s, level, name, &value, sizeof value) == 0;
}

void SetSendTimeout(Socket s, std::chrono::milliseconds timeout) {
  // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int WaitReadable(const Socket* sockets, int count, int timeout_ms) {
  pollfd p[8];
  // The pollfd array has eight slots, so any count outside 1-8 returns -1 before the loop reads
  // sockets.
  if (count < 1 || count > 8) return -1;
  for (int i = 0; i < count; ++i) p[i] = {sockets[i], POLLIN, 0};
  int n;
  // Restarted on EINTR, each time with the whole timeout_ms.
  do n = poll(p, static_cast<nfds_t>(count), timeout_ms);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  int ready = 0;
  for (int i = 0; i < count; ++i)
    if (p[i].revents != 0) ready |= 1 << i;
  return ready;
}

int WaitConnected(Socket s, int timeout_ms, bool* timed_out) {
  *timed_out = false;
  pollfd p{s, POLLOUT, 0};
  int n;
  do n = poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    *timed_out = true;
    return 0;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // A poll failure or a failed getsockopt reports errno; otherwise SO_ERROR holds 0 for a finished
  // connect or that connect's error.
  if (n < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

long ReceiveFrom(Socket s, char* buffer, std::size_t size, sockaddr_storage* from, SockLen* length) {
  return recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(from), length);
}

long SendTo(Socket s, const char* data, std::size_t size, const sockaddr_storage& to, SockLen length) {
  return sendto(s, data, size, 0, reinterpret_cast<const sockaddr*>(&to), length);
}

// MSG_NOSIGNAL makes a send to a departed peer fail with EPIPE instead of raising SIGPIPE.
long Send(Socket s, const char* data, std::size_t size) { return send(s, data, size, MSG_NOSIGNAL); }

long Receive(Socket s, char* buffer, std::size_t size) { return recv(s, buffer, size, 0); }

std::vector<sockaddr_storage> LocalAddresses() {
  std::vector<sockaddr_storage> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries without an address have a null ifa_addr, and families other than IPv4 and IPv6 are
    // skipped.
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage a{};
    std::memcpy(&a, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool ReadWholeFile(const std::string& path, std::string* content, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = ErrorText(errno);
    return false;
  }
  content->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // Retries on EINTR and stops only at end of file (0), appending each chunk of up to 64 KiB.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrorText(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    content->append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

// The counter starts at 0 and the descriptor is non-blocking, so Clear never blocks. Each Notify
// adds 1, and one read resets the counter to 0 however many came before.
Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}

void Waker::Notify() {
  const uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

void Waker::Clear() {
  uint64_t count;
  (void)!read(fd_, &count, sizeof count);
}

StopRequest::~StopRequest() {
  if (fd_ >= 0) close(fd_);
}

bool StopRequest::Start(std::string* error) {
  // Blocked before any thread starts, so only the descriptor sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask applies to this thread and is inherited by threads made later, which is why Start
  // must run first; SIGINT and SIGTERM then wait on signalfd instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  fd_ = signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd_ < 0) {
    *error = "signalfd: " + ErrorText(errno);
    return false;
  }
  return true;
}

Socket StopRequest::socket() const { return fd_; }

}  // namespace fieldnet

#endif  // !_WIN32
