// For tests: a new record of a table, typed as its packed record struct.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_context.h"
#include "database/schema.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"

template <class R>
R* Add(DBContext& db, uint32_t table_id) {
  auto* r = static_cast<R*>(db.CreateThing(GetTableById(table_id)));
  EXPECT_NE(r, nullptr);
  return r;
}

// One message taken off a queue: its header and body.
struct QueuedMessage {
  MSGHDR header;
  std::vector<uint8_t> body;
};

// Takes every message waiting on the queue, oldest first.
inline std::vector<QueuedMessage> DrainQueue(int queue) {
  std::vector<QueuedMessage> out;
  uint8_t buffer[kQueueItemSize];
  int n;
  while ((n = hvReadMessage(queue, buffer, sizeof buffer)) >= kMsgHeaderSize) {
    QueuedMessage m;
    memcpy(&m.header, buffer, kMsgHeaderSize);
    m.body.assign(buffer + kMsgHeaderSize, buffer + n);
    out.push_back(m);
  }
  return out;
}

// Puts a message on a queue: the header (its length set here) and the body.
inline void PutMessage(int queue, MSGHDR header, const void* body, int length) {
  uint8_t buffer[kQueueItemSize];
  header.datalen = static_cast<uint16_t>(length);
  memcpy(buffer, &header, kMsgHeaderSize);
  memcpy(buffer + kMsgHeaderSize, body, static_cast<size_t>(length));
  ASSERT_EQ(hvSendMessage(queue, buffer, kMsgHeaderSize + length), 0);
}
