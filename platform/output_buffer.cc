#include "platform/output_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {
// First reservation of a piece: small clients keep small buffers.
constexpr size_t kFirstReserve = 4096;
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
}  // namespace

int OutputBuffer::Write(int sock, const char* data, size_t length, size_t limit, int64_t now_ms) {
  if (size_ + length > limit) return kOverLimit;
  if (!Pending()) {
    // Nothing waits: what the socket takes now is never copied.
    while (length > 0) {
      const ssize_t n = send(sock, data, length, kSendFlags);
      if (n > 0) {
        data += n;
        length -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return kFailed;
    }
    return length == 0 ? kOk : Append(data, length, limit, now_ms);
  }
  const int rc = Append(data, length, limit, now_ms);
  return rc != kOk ? rc : Flush(sock, now_ms);
}

int OutputBuffer::Append(const char* data, size_t length, size_t limit, int64_t now_ms) {
  if (size_ + length > limit) return kOverLimit;
  if (!Pending()) progress_ms_ = now_ms;
  while (length > 0) {
    if (pieces_.empty() || pieces_.back().size() == kPieceSize) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::min(kPieceSize, std::max(length, kFirstReserve)));
    }
    std::string& tail = pieces_.back();
    const size_t n = std::min(length, kPieceSize - tail.size());
    tail.append(data, n);
    data += n;
    length -= n;
    size_ += n;
  }
  return kOk;
}

int OutputBuffer::Flush(int sock, int64_t now_ms) {
  while (Pending()) {
    const std::string& front = pieces_.front();
    const ssize_t n = send(sock, front.data() + front_sent_, front.size() - front_sent_, kSendFlags);
    if (n > 0) {
      front_sent_ += static_cast<size_t>(n);
      size_ -= static_cast<size_t>(n);
      progress_ms_ = now_ms;
      if (front_sent_ == front.size()) {
        pieces_.pop_front();
        front_sent_ = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return kFailed;
  }
  return kOk;
}

void OutputBuffer::Clear() {
  // An empty queue holds no piece: only one with pieces is traded for a
  // fresh one (which costs an allocation, on every connect and drop).
  if (!pieces_.empty()) std::deque<std::string>().swap(pieces_);
  front_sent_ = 0;
  size_ = 0;
}
