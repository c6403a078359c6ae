// A message endpoint: what one thread role sends and receives through.
// Routing: a message for this module (dst_module == MyModule) goes to its
// dst_queue; any other module, 255 included, goes to queue 7 for the
// module bus to carry.
#pragma once

#include <cstdint>

#include "platform/msghdr.h"

struct CommConnection {
  int send_handles[kQueueCount];  // per destination queue id; -1 until first used
  int read_handle;                // the endpoint's own queue
  int queue_id;                   // the endpoint's own queue id; src_queue of its sends
  unsigned char* buffer;          // kMsgBufferSize bytes: one MSGHDR and its body
  unsigned char* body;            // buffer + kMsgHeaderSize
  // The header in buffer: of the last message sent or received.
  MSGHDR* header() { return reinterpret_cast<MSGHDR*>(buffer); }
};

// Makes the endpoint that reads queue q. NULL (with a log line) when q is no
// queue id, NULL silently when memory runs out.
CommConnection* OpenComm(int q);
// Frees an endpoint (the server's live for the whole run; tests free theirs).
void CloseComm(CommConnection* c);

// Sends a body from this endpoint: src_queue = its queue, src_module =
// MyModule, source tags 0. 0 once the message is queued (for another module:
// on the module bus's queue); -1 for a body above 498 bytes or a routing
// failure (logged); kQueueFullDropped when the queue was full and the
// message was dropped. Callers that only fire and forget may ignore it.
int CommSend(CommConnection* c, int msgtype, int dst_queue, int dst_module, int dst_tag1, int dst_tag2, int datalen,
             const void* body);
// As CommSend, with every header byte after datalen given by the caller
// (forwarding on behalf of the first sender, or a client slot in the tags);
// the same results.
int CommSendX(CommConnection* c, int msgtype, int src_queue, int src_module, int src_tag1, int src_tag2, int dst_queue,
              int dst_module, int dst_tag1, int dst_tag2, int datalen, const void* body);
// Routes the message whose header is in the endpoint's buffer with this body
// (copied into the buffer unless it already lies there). -1 for 499 bytes
// or more; else RouteMessage's result.
int CommSendAddressed(CommConnection* c, int datalen, const void* body);
// Picks the queue for a message: its dst_queue for this module, else 7.
// -1 (logged) for a dst_queue above 20; else SentToQueue's result.
int RouteMessage(CommConnection* c, const MSGHDR* message);
// Queues 11 + datalen bytes of message on queue q_id.
int SentToQueue(CommConnection* c, const MSGHDR* message, int q_id);

// Non-blocking receive. *length is the caller's body buffer size on entry.
// Returns the body length (also stored in *length) and copies the body to
// destination; -1 (and *length -1) when nothing was read. The header stays
// in c->header() until the next send or receive on the endpoint.
int CommPoll(CommConnection* c, int* length, void* destination);
// As CommPoll, but waits up to timeout_ms for a message.
int CommReceive(CommConnection* c, int* length, void* destination, int timeout_ms);
