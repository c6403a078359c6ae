// The 11-byte header ahead of every message on the queues and the module bus.
#pragma once

#include <cstddef>
#include <cstdint>

// Sizes every user of the queues agrees on.
constexpr int kMsgHeaderSize = 11;   // MSGHDR
constexpr int kMsgMaxBody = 498;     // largest body a sender may queue
constexpr int kMsgBufferSize = 512;  // an endpoint's buffer: header + body, and the largest queued item
constexpr int kQueueCount = 21;      // queue ids 0-20
constexpr int kAllModules = 255;     // dst_module: every other connected module

#pragma pack(push, 1)
struct MSGHDR {
  uint8_t msgtype;     // message type (message_types.h)
  uint16_t datalen;    // body length; host order on the queues, big-endian on the module bus
  uint8_t src_queue;   // queue id of the sending endpoint
  uint8_t src_module;  // module number of the sender
  uint8_t src_tag1;    // requester tags, copied into dst_tag1/dst_tag2 of a reply
  uint8_t src_tag2;
  uint8_t dst_queue;   // 0-20
  uint8_t dst_module;  // 1-80, or kAllModules
  uint8_t dst_tag1;    // for one event-interface client: slot / 256
  uint8_t dst_tag2;    //                                 slot % 256
};
#pragma pack(pop)

static_assert(sizeof(MSGHDR) == kMsgHeaderSize);
static_assert(offsetof(MSGHDR, msgtype) == 0);
static_assert(offsetof(MSGHDR, datalen) == 1);
static_assert(offsetof(MSGHDR, src_queue) == 3);
static_assert(offsetof(MSGHDR, src_module) == 4);
static_assert(offsetof(MSGHDR, src_tag1) == 5);
static_assert(offsetof(MSGHDR, src_tag2) == 6);
static_assert(offsetof(MSGHDR, dst_queue) == 7);
static_assert(offsetof(MSGHDR, dst_module) == 8);
static_assert(offsetof(MSGHDR, dst_tag1) == 9);
static_assert(offsetof(MSGHDR, dst_tag2) == 10);
static_assert(kMsgHeaderSize + kMsgMaxBody <= kMsgBufferSize);

// Event-interface clients: slots 0-777, named by dst_tag1/dst_tag2.
constexpr int kEventClientSlots = 778;

// A slot is reused by later connections, so a message for one client also
// names the connection it is meant for: the event interface numbers every
// connection it accepts on a slot, and that number travels in the source
// tags (high byte, low byte) of the events the interface raises for the
// client and of the messages sent back to it on queue 20. Its low byte is
// never 0: the tags of other senders (a slot modulo 256 and 0) never read as
// a connection.
constexpr uint16_t kNoConnection = 0;
inline uint16_t ConnectionOfTags(const MSGHDR& h) {
  return h.src_tag2 == 0 ? kNoConnection : static_cast<uint16_t>(h.src_tag1 << 8 | h.src_tag2);
}
inline uint8_t ConnectionTag1(uint16_t connection) { return static_cast<uint8_t>(connection >> 8); }
inline uint8_t ConnectionTag2(uint16_t connection) { return static_cast<uint8_t>(connection & 0xff); }
// The number of the connection after `connection` on the same slot.
inline uint16_t NextConnection(uint16_t connection) {
  do {
    ++connection;
  } while (ConnectionTag2(connection) == 0);
  return connection;
}
