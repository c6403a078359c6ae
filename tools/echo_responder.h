// The echo itself: every datagram on the echo port goes straight back to its
// sender's address at the reply port, whatever port it came from.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "tools/field_net.h"

namespace echoresponder {

inline constexpr int kEchoPort = 9000;
inline constexpr std::size_t kEchoBuffer = 1024;

// Lines on the error output, each after "YYYY/MM/DD HH:MM:SS " (local time).
class Logger {
 public:
  explicit Logger(
      std::FILE* out, std::function<std::time_t()> clock = [] { return std::time(nullptr); })
      : out_(out), clock_(std::move(clock)) {}
  void Log(const std::string& line);
  static std::string Prefix(std::time_t t);

 private:
  std::FILE* out_;
  std::function<std::time_t()> clock_;
  std::mutex mutex_;
};

// A UDP socket on `port` of every address, IPv6 too where the host has it;
// kNoSocket with the reason in *error.
fieldnet::Socket OpenEchoSocket(int port, std::string* error);

// True for loopback and for the addresses of this host's interfaces.
bool IsOwnAddress(const sockaddr_storage& address);

// Echoes until `wake` turns readable (shutting down) or a receive fails;
// a failure prints "error:  <reason>" on `out` unless `shutting_down` holds.
// A datagram from `reply_port` of this host's own addresses is not echoed:
// its echo would come straight back here, for ever.
void RunEcho(fieldnet::Socket fd, int reply_port, fieldnet::Socket wake, const std::atomic<bool>& shutting_down,
             std::FILE* out);

}  // namespace echoresponder
