// Test helpers for the relay: provider keys made on the spot, the local
// HTTP/2 TLS peer, a stand-in for the server's event port and the relay run
// in a thread with its log captured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pushrelay/relay.h"
#include "pushrelay/test_keys.h"
#include "tests/harness/test_support.h"

namespace relay_test {

using namespace std::chrono_literals;

// A device token of 64 digits that starts with `prefix` (the peer's script).
inline std::string Token(const std::string& prefix, int n = 0) {
  char tail[16];
  snprintf(tail, sizeof tail, "%08x", n);
  return prefix + std::string(64 - prefix.size() - 8, '0') + tail;
}

// The local HTTP/2 TLS peer (tests/harness/h2_peer.py) in a child process.
class H2Peer {
 public:
  // `option`: "", "--other-ca" or "--other-name" (see the peer).
  H2Peer(const testing_support::TempDir& dir, const std::string& key_file, const std::string& option = "") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testing_support::SourcePath("tests/harness/h2_peer.py"),
                                     "--certs",
                                     dir.path(),
                                     "--key",
                                     key_file};
    if (!option.empty()) argv.push_back(option);
    started_ = child_.StartLogged(argv, dir.path(), dir.File("peer.log")) && child_.WaitForOutput("PORT ", 30s);
    if (started_) {
      const std::string& out = child_.output();
      port_ = std::stoi(out.substr(out.find("PORT ") + 5));
    }
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  std::string endpoint() const { return "https://localhost:" + std::to_string(port_); }

  // Every record the peer printed so far of that event kind.
  std::vector<nlohmann::json> Records(const std::string& event) {
    child_.WaitForOutput("\x01", 0ms);  // takes what has arrived
    std::vector<nlohmann::json> out;
    std::istringstream lines(child_.output());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded() && record["event"] == event) out.push_back(record);
    }
    return out;
  }
  std::vector<nlohmann::json> Requests() { return Records("request"); }
  // Waits until the peer has printed `count` requests.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Requests().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      child_.WaitForOutput("\n{", 200ms);
    }
    return true;
  }
  const std::string& log() { return child_.output(); }

 private:
  testing_support::ChildProcess child_;
  bool started_ = false;
  int port_ = 0;
};

// The server's event port: accepts the relay, reads its lines, sends lines.
class FakeServer {
 public:
  FakeServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listen_fd_, 4);
  }
  ~FakeServer() {
    Close();
    StopListening();
  }
  // Connections to the port are refused from now on.
  void StopListening() {
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }
  uint16_t port() const { return port_; }
  bool Accept(std::chrono::milliseconds timeout = 30s) {
    pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  bool Send(const std::string& text) {
    return fd_ >= 0 && send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next line from the relay, without its end; nullopt on time-out or close.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p = {fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
};

// Lines a relay logged, shared with the test thread.
class LogLines {
 public:
  void Add(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const std::string& l : lines_)
        if (l == line) return true;
      return false;
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string Text() const {
    std::string text;
    for (const std::string& l : Lines()) text += l + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Writes a settings file of mode 0600 (or `mode`).
inline void WriteSettings(const testing_support::TempDir& dir, const std::string& text, mode_t mode = 0600) {
  dir.Write("pushrelay.conf", text);
  chmod(dir.File("pushrelay.conf").c_str(), mode);
}

// A relay run in a thread against a FakeServer, with its log captured.
// With a log file, every line is also appended to it as screen logs it
// ("\r\n" ends), and the relay reads that file back. With `make_client`, the
// relay's push clients are its.
class RelayRun {
 public:
  RelayRun(FakeServer& server, const std::string& settings_path, PushTimeouts timeouts = {},
           const std::string& log_path = "", PushClientFactory make_client = {})
      : server_(server) {
    RelayOptions options;
    options.server_host = "127.0.0.1";
    options.server_port = server.port();
    options.settings_path = settings_path;
    options.timeouts = timeouts;
    options.log_path = log_path;
    if (make_client) options.make_client = std::move(make_client);
    const auto append = [log_path](std::string_view line) {
      if (log_path.empty()) return;
      std::ofstream(log_path, std::ios::app | std::ios::binary) << line << "\r\n";
    };
    options.out = [this, append](std::string_view line) {
      out.Add(line);
      append(line);
    };
    options.error = [this, append](std::string_view line) {
      err.Add(line);
      append(line);
    };
    thread_ = std::thread([this, options = std::move(options)]() mutable {
      Relay relay(std::move(options));
      const int status = relay.Run();
      std::lock_guard<std::mutex> lock(mutex_);
      status_ = status;
      done_.notify_all();
    });
  }
  // Closing the server's side ends a relay still reading.
  ~RelayRun() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  // The exit status, or nullopt while still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, timeout, [&] { return status_.has_value(); });
    return status_;
  }
  LogLines out;
  LogLines err;

 private:
  FakeServer& server_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<int> status_;
  std::thread thread_;
};

}  // namespace relay_test
