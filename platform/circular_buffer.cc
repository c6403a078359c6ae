/*
 * Keeps a FIFO of fixed-size items in one malloc'd block used as a ring. head is the slot of the
 * oldest item and count the number held, so the next free slot is (head + count) mod capacity. A
 * push into a full buffer doubles the block and copies the items oldest first, so head returns to
 * 0. A pop copies out the oldest item and advances head, and high_water records the largest count
 * ever held.
 */
#include "platform/circular_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

unsigned char* Slot(CircularBuffer* cb, int index) {
  return cb->storage + static_cast<size_t>(index) * static_cast<size_t>(cb->item_size);
}

}  // namespace

CircularBuffer* CBCreate(int item_size, int capacity) {
  if (item_size <= 0 || capacity <= 0) return nullptr;
  auto* cb = static_cast<CircularBuffer*>(std::malloc(sizeof(CircularBuffer)));
  if (cb == nullptr) return nullptr;
  cb->storage =
      static_cast<unsigned char*>(std::malloc(static_cast<size_t>(item_size) * static_cast<size_t>(capacity)));
  if (cb->storage == nullptr) {
    std::free(cb);
    return nullptr;
  }
  cb->item_size = item_size;
  cb->capacity = capacity;
  cb->head = 0;
  cb->count = 0;
  cb->high_water = 0;
  return cb;
}

void CBFree(CircularBuffer* cb) {
  if (cb == nullptr) return;
  std::free(cb->storage);
  std::free(cb);
}

int CBResize(CircularBuffer* cb, int n) {
  // Only growth is allowed; a size not above the current capacity is refused.
  if (cb == nullptr || n <= cb->capacity) return -1;
  auto* storage = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(cb->item_size) * static_cast<size_t>(n)));
  if (storage == nullptr) return -1;
  // Oldest first: the part from head to the end of the block, then the
  // wrapped part from slot 0.
  int first = cb->capacity - cb->head;
  // first is capped by count, so a buffer that never wrapped is copied in one piece. With capacity
  // 4, head 3 and count 4, first is 1: slot 3 is copied, then slots 0 to 2.
  if (first > cb->count) first = cb->count;
  size_t item = static_cast<size_t>(cb->item_size);
  std::memcpy(storage, Slot(cb, cb->head), first * item);
  std::memcpy(storage + first * item, cb->storage, (cb->count - first) * item);
  std::free(cb->storage);
  cb->storage = storage;
  cb->head = 0;
  cb->capacity = n;
  return 0;
}

unsigned char* CBPushSlot(CircularBuffer* cb) {
  if (cb == nullptr) return nullptr;
  if (cb->count == cb->capacity) {
    // Refusing capacities above half of INT_MAX keeps the doubled capacity within int.
    if (cb->capacity > std::numeric_limits<int>::max() / 2) return nullptr;
    if (CBResize(cb, cb->capacity * 2) != 0) return nullptr;
  }
  // The 64-bit sum keeps head + count from overflowing int before the remainder is taken.
  int slot = static_cast<int>((static_cast<int64_t>(cb->head) + cb->count) % cb->capacity);
  cb->count++;
  if (cb->count > cb->high_water) cb->high_water = cb->count;
  // The returned slot points into the block, which a later growth frees, so it must be filled
  // before the next push.
  return Slot(cb, slot);
}

int CBPush(CircularBuffer* cb, const void* item) {
  unsigned char* slot = CBPushSlot(cb);
  if (slot == nullptr) return -1;
  std::memcpy(slot, item, static_cast<size_t>(cb->item_size));
  return 0;
}

const unsigned char* CBOldest(const CircularBuffer* cb) {
  if (cb == nullptr || cb->count == 0) return nullptr;
  return cb->storage + static_cast<size_t>(cb->head) * static_cast<size_t>(cb->item_size);
}

void CBDropOldest(CircularBuffer* cb) {
  if (cb == nullptr || cb->count == 0) return;
  cb->head = (cb->head + 1) % cb->capacity;
  cb->count--;
}

int CBPop(CircularBuffer* cb, void* destination) {
  const unsigned char* oldest = CBOldest(cb);
  if (oldest == nullptr) return -1;
  std::memcpy(destination, oldest, static_cast<size_t>(cb->item_size));
  CBDropOldest(cb);
  return 0;
}
