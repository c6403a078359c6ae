/*
 * Implements the readiness waits on Linux. ReadinessSet wraps one epoll descriptor that Open
 * creates and Close releases, and Watch, Change and Unwatch register descriptors with the caller's
 * tag stored in the event data. Wait then maps epoll's bits back to kRead and kWrite.
 * ReadinessList keeps a pollfd vector that is handed whole to poll on each wait, and Got
 * translates each entry's revents. CapWait and WaitUntil only compute time-outs for either wait.
 */
#include "platform/readiness.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace readiness {

// A negative (unlimited) or too-long wait becomes the cap. For example, with cap 10, -1 gives 10,
// 7 gives 7 and 11 gives 10.
int CapWait(int timeout_ms, int cap_ms) { return timeout_ms < 0 || timeout_ms > cap_ms ? cap_ms : timeout_ms; }

int WaitUntil(int64_t deadline_ms, int64_t now_ms, int longest_ms) {
  // The difference is taken in 64 bits before clamping, so a deadline 2^40 ms away gives
  // longest_ms instead of overflowing int, and a past deadline gives 0.
  return static_cast<int>(std::clamp<int64_t>(deadline_ms - now_ms, 0, longest_ms));
}

}  // namespace readiness

namespace {

epoll_event EventFor(uint32_t interest, uint32_t tag) {
  epoll_event ev{};
  ev.events = ((interest & readiness::kRead) != 0 ? uint32_t{EPOLLIN} : 0u) |
              ((interest & readiness::kWrite) != 0 ? uint32_t{EPOLLOUT} : 0u) |
              ((interest & readiness::kEdge) != 0 ? uint32_t{EPOLLET} : 0u);
  // epoll_wait hands data.u32 back unchanged, which is how Wait reports the caller's tag.
  ev.data.u32 = tag;
  return ev;
}

}  // namespace

bool ReadinessSet::Open() {
  // An existing set is kept, so calling Open twice is harmless. EPOLL_CLOEXEC keeps started
  // programs from inheriting the set.
  if (fd_ < 0) fd_ = epoll_create1(EPOLL_CLOEXEC);
  return fd_ >= 0;
}

void ReadinessSet::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool ReadinessSet::Watch(int fd, uint32_t interest, uint32_t tag) {
  if (fd_ < 0) return false;
  epoll_event ev = EventFor(interest, tag);
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  // EEXIST means fd is registered already; falling back to MOD is what lets Watch both add and
  // change.
  return errno == EEXIST && epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool ReadinessSet::Change(int fd, uint32_t interest, uint32_t tag) {
  if (fd_ < 0) return false;
  epoll_event ev = EventFor(interest, tag);
  return epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void ReadinessSet::Unwatch(int fd) {
  if (fd_ >= 0) epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

int ReadinessSet::Wait(Ready* ready, int room, int timeout_ms) {
  if (fd_ < 0 || room <= 0) {
    errno = EBADF;
    return -1;
  }
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  // At most 64 events are taken per call whatever room is. Level-triggered descriptors left over
  // are still ready and come back on the next wait.
  const int n = epoll_wait(fd_, events, std::min(room, kBatch), timeout_ms);
  for (int k = 0; k < n; ++k) {
    const uint32_t got = events[k].events;
    ready[k].tag = events[k].data.u32;
    // Hang-up and error count as kRead, so a loop that reads finds the end of stream or the error.
    // epoll reports them even though EventFor never asks for them.
    ready[k].events = ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 ? readiness::kRead : 0u) |
                      ((got & EPOLLOUT) != 0 ? readiness::kWrite : 0u);
  }
  return n;
}

int ReadinessList::Add(int fd, uint32_t interest) {
  const short events = static_cast<short>(((interest & readiness::kRead) != 0 ? POLLIN : 0) |
                                          ((interest & readiness::kWrite) != 0 ? POLLOUT : 0));
  fds_.push_back(pollfd{fd, events, 0});
  return static_cast<int>(fds_.size()) - 1;
}

int ReadinessList::Wait(int timeout_ms) {
  // This makes a failed poll leave Got reporting nothing rather than the previous wait's results.
  for (pollfd& p : fds_) p.revents = 0;
  return poll(fds_.data(), fds_.size(), timeout_ms);
}

uint32_t ReadinessList::Got(int index) const {
  const short got = fds_[static_cast<size_t>(index)].revents;
  // Every bit but POLLOUT (POLLIN, POLLHUP, POLLERR, POLLNVAL) counts as kRead. For example,
  // POLLIN|POLLOUT gives kRead|kWrite. A negative fd is skipped by poll, so its revents stay 0.
  return ((got & POLLOUT) != 0 ? readiness::kWrite : 0u) | ((got & ~POLLOUT) != 0 ? readiness::kRead : 0u);
}
