// Output for one client of a thread that serves many on non-blocking
// sockets: a write appends to the client's buffer and sends what the socket
// takes at once; the rest goes out as the socket drains (the owner asks for
// writability and calls Flush). The writer never waits on one peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class OutputBuffer {
 public:
  // Results of Write and Flush.
  static constexpr int kOk = 0;          // sent, or held for later
  static constexpr int kFailed = -1;     // the socket failed or the peer closed
  static constexpr int kOverLimit = -2;  // more than `limit` bytes would wait

  // Appends the bytes behind whatever waits and sends what the socket takes
  // now (in order). `now_ms` is the monotonic time in milliseconds.
  int Write(int sock, const char* data, size_t length, size_t limit, int64_t now_ms);
  // Appends the bytes behind whatever waits without sending (kOk or
  // kOverLimit): many short writes then leave in one Flush.
  int Append(const char* data, size_t length, size_t limit, int64_t now_ms);
  // Sends what waits, as far as the socket takes it.
  int Flush(int sock, int64_t now_ms);
  // Whether bytes wait, and how many.
  bool Pending() const { return sent_ < data_.size(); }
  size_t Size() const { return data_.size() - sent_; }
  // True when bytes have waited stall_ms or longer without any being sent.
  bool Stalled(int64_t now_ms, int stall_ms) const { return Pending() && now_ms - progress_ms_ >= stall_ms; }
  // The time at which the waiting bytes would count as stalled.
  int64_t StallDeadline(int stall_ms) const { return progress_ms_ + stall_ms; }
  // Forgets what waits and gives its memory back.
  void Clear();

 private:
  std::string data_;
  size_t sent_ = 0;          // bytes at the front of data_ already sent
  int64_t progress_ms_ = 0;  // last byte sent, or when bytes began to wait
};
