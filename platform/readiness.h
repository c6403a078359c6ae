// Waiting for work in a service loop: a set of descriptors (its sockets and
// its queue's wake-up descriptor, hvQueueNotifyFd) and a time-out, the wait
// reporting what is ready.
//
// ReadinessSet keeps its descriptors registered between waits (one epoll
// set): for loops with many clients of which few are busy, where a wait must
// cost nothing per idle client. Each descriptor carries a tag the loop
// chooses (a client's slot, say), reported back when it is ready.
//
// ReadinessList is built again for each wait (poll): for loops whose few
// descriptors change between waits.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace readiness {
// What a descriptor is watched for, and what a wait found.
inline constexpr uint32_t kRead = 1;   // data, a connection, a hang-up or an error
inline constexpr uint32_t kWrite = 2;  // room to send
inline constexpr uint32_t kEdge = 4;   // ReadinessSet only: reported once per change, not while it lasts

// A wait of timeout_ms (negative: no limit) held to cap_ms at the most, for
// a loop that cannot be woken by all it serves and must look again soon.
int CapWait(int timeout_ms, int cap_ms);
// Milliseconds from now_ms to deadline_ms, within 0 and longest_ms.
int WaitUntil(int64_t deadline_ms, int64_t now_ms, int longest_ms);
}  // namespace readiness

class ReadinessSet {
 public:
  struct Ready {
    uint32_t tag;
    uint32_t events;  // readiness::kRead and/or readiness::kWrite
  };

  ReadinessSet() = default;
  ~ReadinessSet() { Close(); }
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  // Makes the set when it has none: false when none can be had.
  bool Open();
  bool IsOpen() const { return fd_ >= 0; }
  // Drops the set and every registration in it.
  void Close();
  // Watches fd for `interest` (kRead, kWrite, kEdge), reporting `tag`; a fd
  // watched already is changed to these. False when it cannot be watched.
  bool Watch(int fd, uint32_t interest, uint32_t tag);
  // Changes what a watched fd is watched for: false when it is not watched.
  bool Change(int fd, uint32_t interest, uint32_t tag);
  // Stops watching fd. A closed descriptor has left the set already: the
  // call then does nothing.
  void Unwatch(int fd);
  // Waits up to timeout_ms (negative: no limit; 0: only looks) and fills
  // `ready` with up to `room` ready descriptors: how many, 0 when the time
  // ran out, -1 when the wait failed or was interrupted (errno tells).
  int Wait(Ready* ready, int room, int timeout_ms);

 private:
  int fd_ = -1;
};

class ReadinessList {
 public:
  // Empties the list (its memory is kept for the next wait).
  void Clear() { fds_.clear(); }
  // Adds fd, watched for `interest` (kRead, kWrite): its index. A negative
  // fd holds its index but is never ready.
  int Add(int fd, uint32_t interest);
  int Size() const { return static_cast<int>(fds_.size()); }
  int Fd(int index) const { return fds_[static_cast<size_t>(index)].fd; }
  // Waits up to timeout_ms (negative: no limit) for any entry: how many
  // are ready, 0 when the time ran out, -1 when the wait failed or was
  // interrupted (errno tells).
  int Wait(int timeout_ms);
  // What the last wait found for an entry: kWrite for room to send, kRead
  // for anything else (data, a connection, a hang-up, an error); 0: nothing.
  uint32_t Got(int index) const;

 private:
  std::vector<pollfd> fds_;
};
