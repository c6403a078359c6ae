// Output for one client of a thread that serves many on non-blocking
// sockets: a write appends to the client's buffer and sends what the socket
// takes at once; the rest goes out as the socket drains (the owner asks for
// writability and calls Flush). The writer never waits on one peer.
//
// What waits is kept in fixed-size pieces, so a write costs what it adds:
// a peer that stops reading with megabytes waiting never makes the thread
// copy them again (a growing contiguous buffer would, each time it doubles,
// while every other client waits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
  bool Pending() const { return size_ > 0; }
  size_t Size() const { return size_; }
  // True when bytes have waited stall_ms or longer without any being sent.
  bool Stalled(int64_t now_ms, int stall_ms) const { return Pending() && now_ms - progress_ms_ >= stall_ms; }
  // The time at which the waiting bytes would count as stalled.
  int64_t StallDeadline(int stall_ms) const { return progress_ms_ + stall_ms; }
  // Forgets what waits and gives its memory back.
  void Clear();

 private:
  // Largest piece: what a write may copy besides its own bytes.
  static constexpr size_t kPieceSize = 64 * 1024;

  std::deque<std::string> pieces_;  // waiting bytes, in order
  size_t front_sent_ = 0;           // bytes of the first piece already sent
  size_t size_ = 0;                 // bytes waiting
  int64_t progress_ms_ = 0;         // last byte sent, or when bytes began to wait
};
