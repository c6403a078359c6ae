/*
 * Implements in-process message queues indexed by handle, each made of a mutex, a condition
 * variable, an optional eventfd and a circular buffer of slots. Sends fail with -1 on a queue
 * without a buffer, and hvQueueInit provides the buffers. A sender writes a 2-byte length and the
 * message bytes into one slot, then wakes one condition-variable waiter and bumps the eventfd;
 * readers pop the oldest slot, either at once or after waiting. A queue at kQueueMessageLimit
 * drops new messages and logs once, until it drains to half that limit.
 */
#include "platform/hv_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/debug_out.h"
#include "platform/globals.h"

// QueueName indexes this table by queue id and bounds it by kMessageQueueRows, not kQueueCount;
// here the names serve only as log text.
const MessageQueueRow MessageQueues[kMessageQueueRows] = {
    {"/stbus1", -1, 0}, {"/stbus2", -1, 0}, {"/stabus", -1, 0}, {"/dtbus1", -1, 0}, {"/dtbus2", -1, 0},
    {"/dtybus", -1, 0}, {"/masbus", -1, 0}, {"/modbus", -1, 0}, {"/datman", -1, 0}, {"/sme", -1, 0},
    {"/datcli", -1, 0}, {"/print", -1, 0},  {"/prntdb", -1, 0}, {"/page", -1, 0},   {"/pagedb", -1, 0},
    {"/ftrans", -1, 0}, {"/audman", -1, 0}, {"/audmdb", -1, 0}, {"/config", -1, 0}, {"/phone", -1, 0},
    {"/evtif", -1, 0},  {"/cemaeq", -1, 0}, {"/cemadq", -1, 0}, {"/mastp1", -1, 0}, {"/masrp1", -1, 0},
    {"/masqp1", -1, 0}, {"/mastp2", -1, 0}, {"/masrp2", -1, 0}, {"/masqp2", -1, 0}, {"", -1, 0},
};

HvQueue hv_linux_queues[kQueueCount];

namespace {

// Handles are plain indices: hvOpenQueue returns the id itself.
bool ValidQueue(int id) { return id >= 0 && id < kQueueCount; }

// Pops the oldest item of a queue whose mutex the caller holds. Only the
// message's own bytes are copied, straight from its slot.
int PopLocked(HvQueue& q, void* destination, int size) {
  const unsigned char* item = CBOldest(q.buffer);
  if (item == nullptr) return -1;
  int16_t length;
  std::memcpy(&length, item, sizeof length);
  // memcpy reads the length without assuming alignment. A message longer than size is still
  // dropped: a length of 300 against a size of 256 copies nothing and returns -1, so one oversized
  // message cannot block the queue.
  if (length <= size) std::memcpy(destination, item + 2, static_cast<size_t>(length));
  CBDropOldest(q.buffer);
  return length <= size ? length : -1;  // too long for the reader: lost
}

}  // namespace

const char* QueueName(int id) {
  if (id < 0 || id >= kMessageQueueRows) return "";
  return MessageQueues[id].name;
}

int hvQueueInit() {
  int result = 0;
  for (HvQueue& q : hv_linux_queues) {
    // A failed allocation leaves that queue without a buffer, so its sends and counts return -1,
    // but the remaining queues are still set up and the call reports -1.
    CircularBuffer* fresh = CBCreate(kQueueItemSize, kQueueInitialSlots);
    if (fresh == nullptr) result = -1;
    CircularBuffer* old;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      old = q.buffer;
      q.buffer = fresh;
      q.dropping = false;
    }
    // Freed outside the lock; any messages the old buffer held are discarded.
    CBFree(old);
  }
  return result;
}

int hvOpenQueue(int id) { return ValidQueue(id) ? id : -1; }

int hvSendMessage(int handle, const void* bytes, int length) {
  // The length is stored as int16_t, so the int16_t cast keeps it only while kMsgBufferSize fits
  // in 16 signed bits.
  if (!ValidQueue(handle) || length < 0 || length > kMsgBufferSize) return -1;
  const int16_t stored = static_cast<int16_t>(length);
  HvQueue& q = hv_linux_queues[handle];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      if (q.buffer == nullptr) return -1;
      // With a limit of 1000, the message that finds 1000 queued is dropped and the first such
      // drop logs; dropping clears only when a later push leaves the count at or below 500, which
      // re-arms the log.
      if (q.buffer->count >= kQueueMessageLimit) {
        if (!q.dropping) {
          q.dropping = true;
          DebugOut("hvSendMessage: queue %s holds %d messages and is not read, dropping messages\n", QueueName(handle),
                   q.buffer->count);
        }
        return kQueueFullDropped;
      }
      // The message goes straight into its slot: its length, then its own
      // bytes (a reader takes no more than those).
      if (unsigned char* item = CBPushSlot(q.buffer)) {
        std::memcpy(item, &stored, sizeof stored);
        std::memcpy(item + 2, bytes, static_cast<size_t>(length));
        if (q.dropping && q.buffer->count <= kQueueMessageLimit / 2) q.dropping = false;
        break;
      }
    }
    // Only memory for doubling the queue is missing: wait and try again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Notification follows the unlock; waiters test the count under the mutex, so a message pushed
  // before their check is never missed.
  q.ready.notify_one();
  // Loaded atomically because hvQueueNotifyFd may publish the descriptor from another thread.
  const int fd = q.notify_fd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    // A full counter already reads as ready: a failed write loses nothing.
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
  }
  return 0;
}

int hvReadMessage(int handle, void* destination, int size) {
  if (!ValidQueue(handle)) return -1;
  HvQueue& q = hv_linux_queues[handle];
  std::lock_guard<std::mutex> lock(q.mutex);
  return PopLocked(q, destination, size);
}

int hvWaitMessage(int handle, void* destination, int size, int timeout_ms) {
  if (!ValidQueue(handle)) return -1;
  HvQueue& q = hv_linux_queues[handle];
  std::unique_lock<std::mutex> lock(q.mutex);
  // A timeout of zero or less does not wait and behaves like hvReadMessage. A wait that ends on
  // ShuttingDown or timeout with the queue still empty returns -1 from PopLocked.
  if (timeout_ms > 0) {
    q.ready.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [&q] { return (q.buffer != nullptr && q.buffer->count > 0) || ShuttingDown.load() != 0; });
  }
  return PopLocked(q, destination, size);
}

// Waiting readers leave only if ShuttingDown is already non-zero or a message is queued; otherwise
// the predicate puts them back to sleep, so ShuttingDown must be set before this call.
void hvWakeAllReaders() {
  for (HvQueue& q : hv_linux_queues) {
    // Taking the mutex orders the wake-up after a reader's predicate check.
    { std::lock_guard<std::mutex> lock(q.mutex); }
    q.ready.notify_all();
    // Readers that wait in poll on the queue's descriptor wake too.
    const int fd = q.notify_fd.load();
    if (fd >= 0) {
      const uint64_t one = 1;
      ssize_t written = write(fd, &one, sizeof one);
      (void)written;
    }
  }
}

int hvQueueCount(int id) {
  if (!ValidQueue(id)) return -1;
  std::lock_guard<std::mutex> lock(hv_linux_queues[id].mutex);
  // -1 means the queue has no buffer, as after a failed hvQueueInit.
  return hv_linux_queues[id].buffer ? hv_linux_queues[id].buffer->count : -1;
}

int hvQueueCapacity(int id) {
  if (!ValidQueue(id)) return -1;
  std::lock_guard<std::mutex> lock(hv_linux_queues[id].mutex);
  return hv_linux_queues[id].buffer ? hv_linux_queues[id].buffer->capacity : -1;
}

int hvQueueNotifyFd(int id) {
  if (!ValidQueue(id)) return -1;
  HvQueue& q = hv_linux_queues[id];
  // The unlocked load serves the common case; the second load under the mutex stops two callers
  // from each creating a descriptor.
  int fd = q.notify_fd.load();
  if (fd >= 0) return fd;
  std::lock_guard<std::mutex> lock(q.mutex);
  fd = q.notify_fd.load();
  if (fd >= 0) return fd;
  // Non-blocking, so a read of a zero counter returns at once. Each write adds to the counter, so
  // one read clears any number of pending notifications.
  fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    DebugOut("hvQueueNotifyFd: no descriptor for queue %s\n", QueueName(id));
    return -1;
  }
  // Messages already waiting count as pushed after the descriptor exists.
  if (q.buffer != nullptr && q.buffer->count > 0) {
    const uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
  }
  q.notify_fd.store(fd);
  return fd;
}

void hvQueueNotifyDrain(int id) {
  if (!ValidQueue(id)) return;
  const int fd = hv_linux_queues[id].notify_fd.load();
  if (fd < 0) return;
  uint64_t count;
  // Reads and zeroes the counter; an already-zero counter fails with EAGAIN, which is ignored.
  ssize_t got = read(fd, &count, sizeof count);
  (void)got;
}
