// A stand-in for the RTP proxy daemon: a UDP socket on 127.0.0.1 that
// records every control command and answers by script. It moves no media.
// Use it only on loopback inside a test's own network namespace.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rtpproxy_peer {

class FakeRtpProxy {
 public:
  // Binds 127.0.0.1:port (0: a free port) and starts answering.
  explicit FakeRtpProxy(uint16_t port = 50222);
  ~FakeRtpProxy();
  FakeRtpProxy(const FakeRtpProxy&) = delete;
  FakeRtpProxy& operator=(const FakeRtpProxy&) = delete;

  bool ok() const { return sock_ >= 0; }
  uint16_t port() const { return port_; }

  // The answers to commands beginning with `letter`, in turn; the last one
  // repeats. No entry (or an empty list): such commands get no answer.
  void Script(char letter, std::vector<std::string> replies);
  // Every command received, in order.
  std::vector<std::string> Commands() const;
  // Waits until at least n commands arrived; false after timeout_ms.
  bool WaitForCommands(size_t n, int timeout_ms) const;
  // Sends one datagram from the proxy's socket to 127.0.0.1:port.
  void SendTo(uint16_t port, std::string_view text) const;

 private:
  void Run();

  int sock_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> commands_;
  std::map<char, std::vector<std::string>> scripts_;
  std::map<char, size_t> next_;
  std::thread thread_;
};

}  // namespace rtpproxy_peer
