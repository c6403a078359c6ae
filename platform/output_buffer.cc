#include "platform/output_buffer.h"

#include <sys/socket.h>

#include <cerrno>

namespace {
// Memory kept for a client once its buffer is empty again.
constexpr size_t kKeptCapacity = 4096;
}  // namespace

int OutputBuffer::Write(int sock, const char* data, size_t length, size_t limit, int64_t now_ms) {
  const int rc = Append(data, length, limit, now_ms);
  return rc != kOk ? rc : Flush(sock, now_ms);
}

int OutputBuffer::Append(const char* data, size_t length, size_t limit, int64_t now_ms) {
  if (Size() + length > limit) return kOverLimit;
  if (!Pending()) {
    data_.clear();
    sent_ = 0;
    progress_ms_ = now_ms;
  }
  data_.append(data, length);
  return kOk;
}

int OutputBuffer::Flush(int sock, int64_t now_ms) {
  while (Pending()) {
    const ssize_t n = send(sock, data_.data() + sent_, data_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      progress_ms_ = now_ms;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return kFailed;
  }
  if (!Pending()) {
    data_.clear();
    sent_ = 0;
    if (data_.capacity() > kKeptCapacity) data_.shrink_to_fit();
  } else if (sent_ >= kKeptCapacity && sent_ * 2 >= data_.size()) {
    // Most of the buffer is sent: drop the front so it does not grow on.
    data_.erase(0, sent_);
    sent_ = 0;
  }
  return kOk;
}

void OutputBuffer::Clear() {
  std::string().swap(data_);
  sent_ = 0;
}
