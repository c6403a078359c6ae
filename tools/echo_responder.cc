/*
 * Provides the responder below its command line: a timestamping Logger, the echo socket, the
 * own-address test and the echo loop. OpenEchoSocket tries one dual-stack IPv6 socket and falls
 * back to IPv4 only when the host has no IPv6. RunEcho then waits on that socket and a wake socket
 * together. It sends each datagram back to its sender's address with the port replaced by
 * reply_port. IsOwnAddress, through Ipv4Of, lets RunEcho drop datagrams this host sent from the
 * reply port.
 */
#include "tools/echo_responder.h"

#include <cstring>

namespace echoresponder {

// 32 bytes hold the 20-character prefix and its terminator for any four-digit year.
std::string Logger::Prefix(std::time_t t) {
  const std::tm tm = fieldnet::LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Log(const std::string& line) {
  // Built before the lock is taken, so concurrent Log calls hold the mutex only for the write and
  // the flush.
  const std::string text = Prefix(clock_()) + line + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

fieldnet::Socket OpenEchoSocket(int port, std::string* error) {
  using namespace fieldnet;
  const std::string where = "listen udp :" + std::to_string(port) + ": ";
  Socket fd = NewSocket(AF_INET6, SOCK_DGRAM);
  if (fd != kNoSocket) {
    // With V6ONLY off, the one socket also receives IPv4, which arrives as IPv4-mapped addresses
    // that Ipv4Of unwraps.
    SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    const int err = LastError();
    Close(fd);
    // Only a failure that means no IPv6 falls through to IPv4; any other bind error, such as a
    // port in use, is final.
    if (Classify(err) != Failure::kNoIpv6) {
      *error = where + "bind: " + ErrorText(err);
      return kNoSocket;
    }
  }
  // No IPv6 on this host: IPv4 alone.
  fd = NewSocket(AF_INET, SOCK_DGRAM);
  if (fd == kNoSocket) {
    *error = where + "socket: " + ErrorText(LastError());
    return kNoSocket;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = where + "bind: " + ErrorText(LastError());
    Close(fd);
    return kNoSocket;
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
    // Bytes 12-15 of a mapped address (::ffff:a.b.c.d) are the IPv4 address, already in network
    // order.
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
  // A mapped or plain IPv4 sender is compared only with AF_INET addresses, and an IPv6 sender byte
  // for byte with AF_INET6 ones.
  for (const sockaddr_storage& own : fieldnet::LocalAddresses()) {
    if (is_v4 && own.ss_family == AF_INET) {
      if (reinterpret_cast<const sockaddr_in&>(own).sin_addr.s_addr == v4.s_addr) return true;
    } else if (!is_v4 && address.ss_family == AF_INET6 && own.ss_family == AF_INET6) {
      if (std::memcmp(&reinterpret_cast<const sockaddr_in6&>(own).sin6_addr, &v6, sizeof v6) == 0) return true;
    }
  }
  return false;
}

void RunEcho(fieldnet::Socket fd, int reply_port, fieldnet::Socket wake, const std::atomic<bool>& shutting_down,
             std::FILE* out) {
  using namespace fieldnet;
  char buf[kEchoBuffer];
  // Bit 0 of the result is fd and bit 1 is wake; wake is tested first, so no datagram is echoed
  // once a wake is pending.
  const Socket watched[2] = {fd, wake};
  for (;;) {
    const int ready = WaitReadable(watched, 2, -1);
    if (ready < 0) break;
    if ((ready & 2) != 0) return;
    sockaddr_storage from{};
    SockLen len = sizeof from;
    const long n = ReceiveFrom(fd, buf, sizeof buf, &from, &len);
    if (n < 0) {
      const int err = LastError();
      const Failure f = Classify(err);
      // Interruptions, nothing to read and an ICMP refusal of an earlier echo keep the loop going;
      // any other receive error ends it.
      if (f == Failure::kInterrupted || f == Failure::kWouldBlock || f == Failure::kEarlierRefusal) continue;
      if (!shutting_down) {
        const std::string line = "error:  read udp: " + ErrorText(err) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
      }
      return;
    }
    // port points into `from` itself, so the rewrite changes only the port and SendTo gets the
    // rest of the sender's address unchanged, IPv6 scope id included.
    uint16_t* port = nullptr;
    if (from.ss_family == AF_INET) port = &reinterpret_cast<sockaddr_in&>(from).sin_port;
    else if (from.ss_family == AF_INET6) port = &reinterpret_cast<sockaddr_in6&>(from).sin6_port;
    else continue;
    if (ntohs(*port) == reply_port && IsOwnAddress(from)) continue;
    *port = htons(static_cast<uint16_t>(reply_port));
    SendTo(fd, buf, static_cast<std::size_t>(n), from, len);  // a lost echo is the test's answer
  }
}

}  // namespace echoresponder
