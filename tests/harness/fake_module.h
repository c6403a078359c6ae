// A stand-in for a first-generation network module's web server on
// <address>:80: records every request's bytes and arrival times and answers,
// stalls or closes as a test asks. Loopback addresses only (127.0.0.x).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FakeModule {
 public:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    std::string bytes;
    Clock::time_point at;  // when this side read them
    // When the last of them reached the socket, by the kernel's stamp: a
    // reader that was late does not move it, so a sender's pace shows in
    // it whatever this side's scheduling.
    Clock::time_point arrived;
  };
  struct Request {
    std::vector<Chunk> chunks;
    std::string bytes() const {
      std::string all;
      for (const auto& c : chunks) all += c.bytes;
      return all;
    }
    bool upload() const { return bytes().rfind("POST /download.htm?D ", 0) == 0; }
  };

  std::string reset_answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::string upload_answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";  // "": close unanswered
  bool stall_uploads = false;                          // hold uploads unanswered until Release()
  std::size_t close_upload_after = std::string::npos;  // body bytes, then a reset connection

  explicit FakeModule(std::string address, int port = 80) : address_(std::move(address)), port_(port) {}
  ~FakeModule() { Stop(); }

  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Stamps from the first byte on: the connections inherit it, so even
    // data that came before their reader started is stamped.
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 64) != 0) return false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  void Stop() {
    stopping_ = true;
    Release();
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : handlers_) t.join();
    handlers_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int uploads_open() const { return uploads_open_; }

  // Waits until `pred(requests)` holds.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(requests_); });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = requests_.size();
        requests_.emplace_back();
      }
      handlers_.emplace_back([this, c, index] { Serve(c, index); });
    }
  }

  void Serve(int c, std::size_t index) {
    std::string seen;
    bool answered = false, counted = false;
    char buf[65536];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 200) == 0) {
        if (stopping_) break;
        continue;
      }
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(c, &msg, 0);
      if (n <= 0) break;
      const auto now = Clock::now();
      const auto arrived = now - Waited(msg);
      seen.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_[index].chunks.push_back({std::string(buf, static_cast<std::size_t>(n)), now, arrived});
        changed_.notify_all();
      }
      const bool upload = seen.rfind("POST /download.htm?D ", 0) == 0;
      if (upload && !counted) {
        counted = true;
        ++uploads_open_;
      }
      const std::size_t head_end = seen.find("\r\n\r\n");
      if (head_end == std::string::npos || answered) continue;
      std::size_t length = 0;
      if (const auto at = seen.find("Content-Length: "); at != std::string::npos)
        length = std::strtoul(seen.c_str() + at + 16, nullptr, 10);
      const std::size_t body = seen.size() - head_end - 4;
      if (upload && body >= close_upload_after) {
        linger hard{1, 0};  // a reset, as a module that drops the connection
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      if (body < length) continue;
      if (upload && stall_uploads) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
      }
      const std::string& answer = upload ? upload_answer : reset_answer;
      if (answer.empty()) break;  // closes without a word
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      answered = true;
    }
    if (counted) --uploads_open_;
    close(c);
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }

  // How long the bytes just read had waited in the socket (the kernel
  // stamps them on the wall clock; only the difference is used).
  static Clock::duration Waited(msghdr& msg) {
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{}, wall{};
      std::memcpy(&stamp, CMSG_DATA(h), sizeof stamp);
      clock_gettime(CLOCK_REALTIME, &wall);
      const auto waited =
          std::chrono::seconds(wall.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
      return std::max(std::chrono::duration_cast<Clock::duration>(waited), Clock::duration::zero());
    }
    return Clock::duration::zero();
  }

  std::string address_;
  int port_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> uploads_open_{0};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<Request> requests_;
};

// Piece gaps (ms; a read that took several pieces shares its gap among
// them) and the rate (bytes/s, counting 40 ms for the last piece) of one
// recorded upload.
struct UploadPace {
  std::vector<double> gaps_ms;
  double bytes_per_second = 0;
};
inline UploadPace PaceOf(const FakeModule::Request& upload, std::size_t piece = 256) {
  UploadPace pace;
  const auto& c = upload.chunks;
  if (c.size() < 2) return pace;
  std::size_t body = 0;
  for (std::size_t i = 1; i < c.size(); ++i) body += c[i].bytes.size();
  for (std::size_t i = 2; i < c.size(); ++i) {
    const double pieces = static_cast<double>((c[i].bytes.size() + piece - 1) / piece);
    pace.gaps_ms.push_back(std::chrono::duration<double, std::milli>(c[i].at - c[i - 1].at).count() / pieces);
  }
  const double span = std::chrono::duration<double>(c.back().at - c[1].at).count() + 0.040;
  pace.bytes_per_second = static_cast<double>(body) / span;
  return pace;
}

}  // namespace testing_support
