/*
 * Builds message endpoints over the hv queues: each endpoint owns one buffer holding a header and
 * body, the sends fill that header and route it, and the receives read into it and copy the body
 * out. A send passes through FillHeader, CommSendAddressed, RouteMessage and SentToQueue, and any
 * step may stop with -1 and a log line. Since sends and receives share the buffer, a received
 * header lasts only until the next operation on that endpoint.
 */
#include "platform/comm_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"

namespace {

// Fills the header ahead of the body in the endpoint's buffer.
void FillHeader(CommConnection* c, int msgtype, int datalen, int src_queue, int src_module, int src_tag1, int src_tag2,
                int dst_queue, int dst_module, int dst_tag1, int dst_tag2) {
  MSGHDR* h = c->header();
  h->msgtype = static_cast<uint8_t>(msgtype);
  h->datalen = static_cast<uint16_t>(datalen);
  h->src_queue = static_cast<uint8_t>(src_queue);
  h->src_module = static_cast<uint8_t>(src_module);
  h->src_tag1 = static_cast<uint8_t>(src_tag1);
  h->src_tag2 = static_cast<uint8_t>(src_tag2);
  h->dst_queue = static_cast<uint8_t>(dst_queue);
  h->dst_module = static_cast<uint8_t>(dst_module);
  h->dst_tag1 = static_cast<uint8_t>(dst_tag1);
  h->dst_tag2 = static_cast<uint8_t>(dst_tag2);
}

// Shared tail of both receives: the message (if any) is in the buffer.
int DeliverReceived(CommConnection* c, int got, int* length, void* destination) {
  if (got < kMsgHeaderSize) {
    // Nothing read, or bytes too short to hold a header (never sent through
    // an endpoint): nothing to deliver.
    *length = -1;
    return -1;
  }
  const MSGHDR* h = c->header();
  // Logged only for a message of this module sitting on another of its queues; one meant for
  // another module, re-queued by the bus, passes silently. Either way it is delivered.
  if (h->dst_module == MyModule.load() && h->dst_queue != c->queue_id) {
    DebugOut("CommPoll got message from %s not intended for me, dest is %s, I am %s.\n", QueueName(h->src_queue),
             QueueName(h->dst_queue), QueueName(c->queue_id));
  }
  // The read was limited to ReadSize(*length) bytes, header included, which is what bounds the
  // body copied to the caller.
  int body_length = got - kMsgHeaderSize;
  std::memmove(destination, c->body, static_cast<size_t>(body_length));
  *length = body_length;
  return body_length;
}

int ReadSize(int length) {
  // The caller's body size plus the header, capped at the endpoint's buffer and widened to 64 bits
  // so a size near INT_MAX cannot overflow; a body size of 100 reads at most 111 bytes.
  return static_cast<int>(std::min<int64_t>(int64_t{length} + kMsgHeaderSize, kMsgBufferSize));
}

}  // namespace

CommConnection* OpenComm(int q) {
  // calloc zeroes the buffer, so header() reads all zeros before the first message.
  auto* buffer = static_cast<unsigned char*>(std::calloc(1, kMsgBufferSize));
  if (buffer == nullptr) return nullptr;
  auto* c = new (std::nothrow) CommConnection;
  if (c == nullptr) {
    std::free(buffer);
    return nullptr;
  }
  // Send handles start closed; SentToQueue opens each on first use.
  for (int& h : c->send_handles) h = -1;
  c->read_handle = hvOpenQueue(q);
  if (c->read_handle < 0) {
    DebugOut("OpenComm(): failed to open read queue\n");
    delete c;
    std::free(buffer);
    return nullptr;
  }
  c->queue_id = q;
  c->buffer = buffer;
  c->body = buffer + kMsgHeaderSize;
  return c;
}

void CloseComm(CommConnection* c) {
  if (c == nullptr) return;
  std::free(c->buffer);
  delete c;
}

int CommSend(CommConnection* c, int msgtype, int dst_queue, int dst_module, int dst_tag1, int dst_tag2, int datalen,
             const void* body) {
  // The unsigned cast also rejects negative lengths: -1 compares as a huge value.
  if (static_cast<unsigned>(datalen) > static_cast<unsigned>(kMsgMaxBody)) {
    DebugOut("CommSend message too big %d, limit %d\n", datalen, kMsgMaxBody);
    return -1;
  }
  // The header is written before routing, so a refused route leaves it in the buffer.
  FillHeader(c, msgtype, datalen, c->queue_id, MyModule.load(), 0, 0, dst_queue, dst_module, dst_tag1, dst_tag2);
  return CommSendAddressed(c, datalen, body);
}

int CommSendX(CommConnection* c, int msgtype, int src_queue, int src_module, int src_tag1, int src_tag2, int dst_queue,
              int dst_module, int dst_tag1, int dst_tag2, int datalen, const void* body) {
  if (static_cast<unsigned>(datalen) > static_cast<unsigned>(kMsgMaxBody)) {
    DebugOut("CommSendX message too big %d, limit %d\n", datalen, kMsgMaxBody);
    return -1;
  }
  FillHeader(c, msgtype, datalen, src_queue, src_module, src_tag1, src_tag2, dst_queue, dst_module, dst_tag1, dst_tag2);
  return CommSendAddressed(c, datalen, body);
}

int CommSendAddressed(CommConnection* c, int datalen, const void* body) {
  if (static_cast<unsigned>(datalen) >= static_cast<unsigned>(kMsgMaxBody + 1)) {
    DebugOut("CommSendAddressed message too big %d, limit %d\n", datalen, kMsgMaxBody);
    return -1;
  }
  // Skipped when the body already lies in the buffer, and for an empty body, so body may then be
  // NULL.
  if (body != c->body && datalen > 0) std::memmove(c->body, body, static_cast<size_t>(datalen));
  // Rewritten here because a header the caller built by hand may not carry the length.
  c->header()->datalen = static_cast<uint16_t>(datalen);
  return RouteMessage(c, c->header());
}

int RouteMessage(CommConnection* c, const MSGHDR* message) {
  if (message->dst_queue >= kQueueCount) {
    DebugOut("RouteMessage: message has out-of-range destination %d , discarding.\n", message->dst_queue);
    return -1;
  }
  // With MyModule 79, a destination of queue 9 at module 79 goes to queue 9; queue 9 at module 80
  // or 255 goes to kQueueModbus.
  int q_id = message->dst_module == MyModule.load() ? message->dst_queue : kQueueModbus;
  return SentToQueue(c, message, q_id);
}

int SentToQueue(CommConnection* c, const MSGHDR* message, int q_id) {
  if (q_id < 0 || q_id >= kQueueCount) {
    DebugOut("SentToQueue: message has out-of-range q_id %d , discarding.\n", q_id);
    return -1;
  }
  // Opened lazily and kept for the endpoint's life.
  if (c->send_handles[q_id] == -1) {
    c->send_handles[q_id] = hvOpenQueue(q_id);
    if (c->send_handles[q_id] == -1) {
      DebugOut("SentToQueue(): error opening queue %d\n", q_id);
      return -1;
    }
  }
  // Only the header and datalen body bytes are queued, not the whole buffer.
  int result = hvSendMessage(c->send_handles[q_id], message, kMsgHeaderSize + message->datalen);
  // A full queue has logged its own line for the burst.
  if (result != 0 && result != kQueueFullDropped) {
    DebugOut("SentToQueue(): error sending message to q_id %d\n", q_id);
  }
  return result;
}

int CommPoll(CommConnection* c, int* length, void* destination) {
  // Reads straight into the endpoint's buffer, overwriting the header of its last send.
  int got = hvReadMessage(c->read_handle, c->buffer, ReadSize(*length));
  return DeliverReceived(c, got, length, destination);
}

int CommReceive(CommConnection* c, int* length, void* destination, int timeout_ms) {
  int got = hvWaitMessage(c->read_handle, c->buffer, ReadSize(*length), timeout_ms);
  return DeliverReceived(c, got, length, destination);
}
