// A ring of fixed-size items copied in and out by value. A full ring doubles
// itself on the next push, so a push fails only when memory runs out.
// Not locked: the owner serialises access (the queues hold their mutex).
#pragma once

struct CircularBuffer {
  int item_size;           // bytes per item
  int capacity;            // slots
  unsigned char* storage;  // capacity x item_size bytes
  int head;                // slot of the oldest item
  int count;               // items held
  int high_water;          // largest count ever held
};

// A new empty ring, or NULL when memory runs out or a size is not positive.
CircularBuffer* CBCreate(int item_size, int capacity);
// Frees the ring and its items; NULL is allowed.
void CBFree(CircularBuffer* cb);
// Copies item_size bytes from item behind the newest item, doubling a full
// ring first. 0, or -1 for a NULL ring or when the doubling fails.
int CBPush(CircularBuffer* cb, const void* item);
// As CBPush, but hands back the new item's slot (item_size bytes) for the
// caller to fill in place before anyone else touches the ring; bytes left
// unwritten are whatever the slot held. NULL where CBPush fails.
unsigned char* CBPushSlot(CircularBuffer* cb);
// Moves the held items, oldest first, into a new block of n slots starting at
// slot 0. -1 when n is not larger than the capacity or memory runs out.
int CBResize(CircularBuffer* cb, int n);
// Copies the oldest item to destination and removes it. -1 for NULL or empty.
int CBPop(CircularBuffer* cb, void* destination);
// The oldest item in place (item_size bytes, valid until the ring changes),
// or NULL for NULL or empty; CBDropOldest then removes it.
const unsigned char* CBOldest(const CircularBuffer* cb);
void CBDropOldest(CircularBuffer* cb);
