#include "tools/echo_responder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace echoresponder {

std::string Logger::Prefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Log(const std::string& line) {
  const std::string text = Prefix(clock_()) + line + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

int OpenEchoSocket(int port, std::string* error) {
  const std::string where = "listen udp :" + std::to_string(port) + ": ";
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    const int err = errno;
    close(fd);
    if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT) {
      *error = where + "bind: " + std::strerror(err);
      return -1;
    }
  }
  // No IPv6 on this host: IPv4 alone.
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = where + "socket: " + std::strerror(errno);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = where + "bind: " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The IPv4 address inside an IPv4 or IPv4-mapped IPv6 address.
bool Ipv4Of(const sockaddr_storage& a, in_addr* out) {
  if (a.ss_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    return true;
  }
  const auto& six = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  if (a.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&six)) {
    std::memcpy(out, &six.s6_addr[12], 4);
    return true;
  }
  return false;
}

}  // namespace

bool IsOwnAddress(const sockaddr_storage& address) {
  in_addr v4{};
  const bool is_v4 = Ipv4Of(address, &v4);
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  if (is_v4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (!is_v4 && address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (is_v4 && i->ifa_addr->sa_family == AF_INET)
      own = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    else if (!is_v4 && address.ss_family == AF_INET6 && i->ifa_addr->sa_family == AF_INET6)
      own = IN6_ARE_ADDR_EQUAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6);
  }
  freeifaddrs(list);
  return own;
}

void RunEcho(int fd, int reply_port, int wake_fd, const std::atomic<bool>& shutting_down, std::FILE* out) {
  char buf[kEchoBuffer];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
      if (!shutting_down) {
        const std::string line = std::string("error:  read udp: ") + std::strerror(errno) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
      }
      return;
    }
    uint16_t* port = nullptr;
    if (from.ss_family == AF_INET) port = &reinterpret_cast<sockaddr_in&>(from).sin_port;
    else if (from.ss_family == AF_INET6) port = &reinterpret_cast<sockaddr_in6&>(from).sin6_port;
    else continue;
    if (ntohs(*port) == reply_port && IsOwnAddress(from)) continue;
    *port = htons(static_cast<uint16_t>(reply_port));
    sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);  // a lost echo is the test's answer
  }
}

}  // namespace echoresponder
