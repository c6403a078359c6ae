// The server's 21 in-process message queues (ids 0-20). Any thread may send
// to any queue; each queue is read by one endpoint in one thread. The
// endpoint API (CommConnection, CommSend, CommPoll, ...) is in
// comm_connection.h, included here for convenience.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/circular_buffer.h"
#include "platform/comm_connection.h"
#include "platform/msghdr.h"

// Queue ids with an owner.
constexpr int kQueueModbus = 7;   // "/modbus": module bus
constexpr int kQueueDatman = 8;   // "/datman": database server
constexpr int kQueueSme = 9;      // "/sme": state processor
constexpr int kQueueDatcli = 10;  // "/datcli": database client for other modules
constexpr int kQueuePage = 13;    // "/page": paging engine
constexpr int kQueuePagedb = 14;  // "/pagedb": paging engine's database handle
constexpr int kQueueAudman = 16;  // "/audman": audio manager
constexpr int kQueueAudmdb = 17;  // "/audmdb": audio manager's database replies
constexpr int kQueueConfig = 18;  // "/config": configuration interface
constexpr int kQueueEvtif = 20;   // "/evtif": event interface

// A queue item: the message length, then up to 512 bytes of header and body.
constexpr int kQueueItemSize = 2 + kMsgBufferSize;  // 514
constexpr int kQueueInitialSlots = 64;
// A queue that nobody reads stops growing here: further messages are
// dropped (one log line when the dropping starts) until the reader has
// taken it back down to half.
constexpr int kQueueMessageLimit = 65536;
// hvSendMessage's result for a message dropped because its queue is full.
constexpr int kQueueFullDropped = -2;

#pragma pack(push, 1)
struct MessageQueueRow {
  char name[36];
  int32_t handle;  // always -1
  int32_t unused;  // always 0
};
#pragma pack(pop)
static_assert(sizeof(MessageQueueRow) == 44);

// Queue names by id: 29 named rows (ids 21-28 name no queue) and an empty
// row that ends the table.
constexpr int kMessageQueueRows = 30;
extern const MessageQueueRow MessageQueues[kMessageQueueRows];

// The name of row id, or "" for an id outside the table.
const char* QueueName(int id);

struct HvQueue {
  CircularBuffer* buffer = nullptr;  // items of kQueueItemSize bytes
  std::mutex mutex;                  // held around one push or one pop only
  std::condition_variable ready;     // signalled after each push
  bool dropping = false;             // inside a burst of dropped messages
  std::atomic<int> notify_fd{-1};    // eventfd signalled by each push, once asked for
};
extern HvQueue hv_linux_queues[kQueueCount];

// Creates every queue empty (64 slots of 514 bytes). main calls it once
// before any thread starts; calling it again empties every queue (tests).
// 0, or -1 when memory runs out.
int hvQueueInit();
// The handle of queue id (the id itself) for 0-20, else -1.
int hvOpenQueue(int id);
// Queues length bytes. -1 for a handle outside 0-20, a length outside 0-512
// or a queue not created; kQueueFullDropped when the queue holds
// kQueueMessageLimit messages; else 0. Waits in 1 ms steps while memory
// to grow the queue cannot be had.
int hvSendMessage(int handle, const void* bytes, int length);
// Never blocks. Takes the oldest message: its length, or -1 for a handle
// outside 0-20 or an empty queue. A message longer than size is removed and
// lost (-1).
int hvReadMessage(int handle, void* destination, int size);
// As hvReadMessage, but waits up to timeout_ms for a message to arrive
// (or until hvWakeAllReaders after ShuttingDown is set).
int hvWaitMessage(int handle, void* destination, int size, int timeout_ms);
// Wakes every waiting reader so that each sees ShuttingDown.
void hvWakeAllReaders();
// Messages held by queue id (-1 for an id outside 0-20 or a queue not created).
int hvQueueCount(int id);
// Slots of queue id (-1 likewise).
int hvQueueCapacity(int id);
// A descriptor that becomes readable when a message is pushed to queue id,
// for a reader that also waits on sockets with poll. Created on the first
// call and kept for the life of the process (hvQueueInit keeps it); -1 for
// an id outside 0-20 or when no descriptor can be had.
int hvQueueNotifyFd(int id);
// Clears the readiness of queue id's descriptor. A reader calls it before
// taking messages, so that a push after the clear is never missed.
void hvQueueNotifyDrain(int id);
