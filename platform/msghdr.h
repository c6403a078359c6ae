// The 11-byte header ahead of every message on the queues and the module bus.
#pragma once

#include <cstddef>
#include <cstdint>

// Sizes every user of the queues agrees on.
constexpr int kMsgHeaderSize = 11;     // MSGHDR
constexpr int kMsgMaxBody = 498;       // largest body a sender may queue
constexpr int kMsgBufferSize = 512;    // an endpoint's buffer: header + body, and the largest queued item
constexpr int kQueueCount = 21;        // queue ids 0-20
constexpr int kAllModules = 255;       // dst_module: every other connected module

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
