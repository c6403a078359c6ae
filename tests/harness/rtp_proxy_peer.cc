#include "tests/harness/rtp_proxy_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace rtpproxy_peer {

FakeRtpProxy::FakeRtpProxy(uint16_t port) {
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t length = sizeof a;
  // With port 0 the kernel picks a free port, and getsockname reads it back into a. On failure no
  // thread starts, so the destructor skips the join.
  if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

FakeRtpProxy::~FakeRtpProxy() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // The eventfd write wakes the poll in Run so the thread returns before the join.
    const ssize_t written = write(stop_fd_, &one, sizeof one);
    (void)written;
    thread_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  if (sock_ >= 0) close(sock_);
}

void FakeRtpProxy::Script(char letter, std::vector<std::string> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[letter] = std::move(replies);
  // Rescripting a letter starts its replies again from the first.
  next_[letter] = 0;
}

std::vector<std::string> FakeRtpProxy::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

bool FakeRtpProxy::WaitForCommands(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return commands_.size() >= n; });
}

void FakeRtpProxy::SendTo(uint16_t port, std::string_view text) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(sock_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void FakeRtpProxy::Run() {
  pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  char buffer[65536];
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    // Stop is checked before the socket, so datagrams still queued at shutdown are left unread.
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(sock_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    std::string command(buffer, static_cast<size_t>(n));
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
      // An empty datagram is looked up under '\0'.
      auto s = scripts_.find(command.empty() ? '\0' : command[0]);
      if (s != scripts_.end() && !s->second.empty()) {
        size_t& next = next_[s->first];
        // Replies go out in order, then the last one repeats: with two replies, the third and
        // later commands all get the second.
        reply = s->second[next < s->second.size() ? next : s->second.size() - 1];
        ++next;
      }
    }
    arrived_.notify_all();
    // An empty scripted reply sends nothing back.
    if (!reply.empty()) sendto(sock_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace rtpproxy_peer
