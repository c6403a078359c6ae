/*
 * Drives the endpoint functions end to end on the hv queues, with this module set to 79 and every
 * queue emptied around each test. Tests send through one endpoint, then inspect either the raw
 * bytes left on a queue or what a second endpoint receives, and DebugCapture checks each log line
 * word for word. Covered are routing to local queues and the module bus, the body limit,
 * full-queue drops, short and oversized reads, misdelivery logging, request and reply tags,
 * forwarding and timed waits.
 */
#include "platform/comm_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"

namespace {

struct CommDeleter {
  void operator()(CommConnection* c) const { CloseComm(c); }
};
using CommPtr = std::unique_ptr<CommConnection, CommDeleter>;

class CommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hvQueueInit(), 0);
    saved_module_ = MyModule.load();
    // 79 is the local module every case below is written against; any other module number counts
    // as remote.
    MyModule = 79;
    ShuttingDown = 0;
  }
  void TearDown() override {
    MyModule = saved_module_;
    // Re-initialising drops whatever a test left queued, so the next starts clean.
    hvQueueInit();
  }
  static CommPtr Open(int q) {
    CommPtr c(OpenComm(q));
    // EXPECT rather than ASSERT because an ASSERT cannot sit in a function returning a value;
    // callers assert again where they need the endpoint.
    EXPECT_NE(c, nullptr);
    return c;
  }
  // The raw message (header and body) at the front of queue q, or empty.
  static std::vector<unsigned char> TakeRaw(int q) {
    std::vector<unsigned char> raw(kMsgBufferSize);
    // Reads with the whole buffer size so header and body come back as queued; a negative result
    // gives an empty vector.
    int n = hvReadMessage(q, raw.data(), static_cast<int>(raw.size()));
    raw.resize(n < 0 ? 0 : n);
    return raw;
  }
  static int QueuesHolding() {
    int total = 0;
    for (int q = 0; q < kQueueCount; ++q) total += hvQueueCount(q);
    return total;
  }

 private:
  int saved_module_ = 79;
};

TEST_F(CommTest, OpenCommMakesAnEndpointOnItsQueue) {
  CommPtr c = Open(9);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->queue_id, 9);
  // The handle number equals the queue id here, as the routing test also checks for send handles.
  EXPECT_EQ(c->read_handle, 9);
  EXPECT_EQ(c->body, c->buffer + kMsgHeaderSize);
  for (int h : c->send_handles) EXPECT_EQ(h, -1);
}

TEST_F(CommTest, OpenCommRefusesWhatIsNoQueue) {
  for (int q : {-1, 21, 29, 255}) {
    SCOPED_TRACE(q);
    DebugCapture cap;
    EXPECT_EQ(OpenComm(q), nullptr);
    EXPECT_EQ(cap.Text(), "OpenComm(): failed to open read queue\n");
  }
}

// Where a message from module 79 lands, by its destination.
TEST_F(CommTest, RoutingPicksTheLocalQueueOrTheModuleBus) {
  struct Case {
    int dst_queue;
    int dst_module;
    int lands_on;
  };
  // A local dst_module (79) lands on dst_queue itself, queue 7 included; every other module, 0 and
  // 255 included, lands on queue 7.
  const Case cases[] = {
      {9, 79, 9}, {8, 79, 8}, {20, 79, 20}, {0, 79, 0}, {7, 79, 7},
      {9, 5, 7},  {9, 80, 7}, {9, 255, 7},  {13, 1, 7}, {9, 0, 7},
  };
  CommPtr c = Open(18);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.dst_queue << "@" << k.dst_module);
    const char body[] = "hello";
    ASSERT_EQ(CommSend(c.get(), 2, k.dst_queue, k.dst_module, 0, 0, sizeof body, body), 0);
    // Exactly one message in total, so nothing reached a second queue.
    EXPECT_EQ(QueuesHolding(), 1);
    std::vector<unsigned char> raw = TakeRaw(k.lands_on);
    ASSERT_EQ(raw.size(), kMsgHeaderSize + sizeof body);
    // Bytes 7 and 8 are dst_queue and dst_module, kept as sent even when the bus queue receives
    // the message.
    EXPECT_EQ(raw[7], k.dst_queue);
    EXPECT_EQ(raw[8], k.dst_module);
    EXPECT_EQ(std::memcmp(raw.data() + kMsgHeaderSize, body, sizeof body), 0);
  }
  // A send handle is opened for each queue the endpoint has sent to.
  EXPECT_EQ(c->send_handles[7], 7);
  EXPECT_EQ(c->send_handles[9], 9);
  // Queue 1 was never a target, so its handle stays closed.
  EXPECT_EQ(c->send_handles[1], -1);
}

TEST_F(CommTest, OutOfRangeDestinationQueueIsDroppedWithALogLine) {
  CommPtr c = Open(9);
  for (int dst_queue : {21, 30, 255}) {
    SCOPED_TRACE(dst_queue);
    DebugCapture cap;
    int x = 1;
    // The sender learns that nothing was queued.
    EXPECT_EQ(CommSend(c.get(), 0, dst_queue, 79, 0, 0, sizeof x, &x), -1);
    EXPECT_EQ(cap.Text(),
              "RouteMessage: message has out-of-range destination " + std::to_string(dst_queue) + " , discarding.\n");
    EXPECT_EQ(QueuesHolding(), 0);
    // CommSend filled the header before routing failed, so the buffer still holds the bad
    // destination and a direct reroute fails the same way.
    EXPECT_EQ(RouteMessage(c.get(), c->header()), -1);
  }
}

// A sender that counts what went out must learn of a message the full queue
// dropped; the message is not there, and a send after the reader took one
// goes through again.
TEST_F(CommTest, SendsReportAMessageTheFullQueueDropped) {
  CommPtr c = Open(9);
  const int x = 7;
  struct Case {
    const char* who;
    int (*send)(CommConnection* c, const int* x);
  } cases[] = {
      {"CommSend", [](CommConnection* c, const int* x) { return CommSend(c, 0, 20, 79, 0, 1, sizeof *x, x); }},
      {"CommSendX",
       [](CommConnection* c, const int* x) { return CommSendX(c, 0, 9, 79, 1, 2, 20, 79, 0, 1, sizeof *x, x); }},
      {"CommSendAddressed", [](CommConnection* c, const int* x) { return CommSendAddressed(c, sizeof *x, x); }},
  };
  while (hvQueueCount(20) < kQueueMessageLimit) ASSERT_EQ(CommSend(c.get(), 0, 20, 79, 0, 1, sizeof x, &x), 0);
  // Started after the filling, so the capture holds only what the drops log.
  DebugCapture cap;
  for (const Case& k : cases) {
    // The CommSendAddressed case reuses the header the CommSendX case left in the buffer, so it
    // too targets queue 20.
    EXPECT_EQ(k.send(c.get(), &x), kQueueFullDropped) << k.who;
    EXPECT_EQ(hvQueueCount(20), kQueueMessageLimit) << k.who;
  }
  // One line for a burst of three drops: SentToQueue adds none of its own for kQueueFullDropped.
  EXPECT_EQ(cap.Text(), "hvSendMessage: queue /evtif holds 65536 messages and is not read, dropping messages\n");
  // Taking one message frees a slot; each later send fills it and is read back before the next.
  ASSERT_FALSE(TakeRaw(20).empty());
  for (const Case& k : cases) {
    EXPECT_EQ(k.send(c.get(), &x), 0) << k.who;
    ASSERT_FALSE(TakeRaw(20).empty());
  }
}

TEST_F(CommTest, SentToQueueRefusesAnOutOfRangeQueue) {
  CommPtr c = Open(9);
  DebugCapture cap;
  EXPECT_EQ(SentToQueue(c.get(), c->header(), 21), -1);
  EXPECT_EQ(SentToQueue(c.get(), c->header(), -1), -1);
  EXPECT_EQ(cap.Text(),
            "SentToQueue: message has out-of-range q_id 21 , discarding.\n"
            "SentToQueue: message has out-of-range q_id -1 , discarding.\n");
  EXPECT_EQ(QueuesHolding(), 0);
}

TEST_F(CommTest, CommSendFillsTheHeader) {
  CommPtr c = Open(16);
  const unsigned char body[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(CommSend(c.get(), 9, 16, 79, 0x12, 0x34, sizeof body, body), 0);
  std::vector<unsigned char> raw = TakeRaw(16);
  const std::vector<unsigned char> expected = {9,    3,    0,  // type, length (host order: little-endian here)
                                               16,   79,       // source queue and module
                                               0,    0,        // source tags
                                               16,   79,       // destination queue and module
                                               0x12, 0x34,     // destination tags
                                               0xAA, 0xBB, 0xCC};
  EXPECT_EQ(raw, expected);
}

TEST_F(CommTest, BodyOf498BytesIsQueuedAnd499IsRefused) {
  CommPtr sender = Open(20);
  CommPtr reader = Open(9);
  std::vector<unsigned char> body(499);
  // i*7+1 makes neighbouring bytes differ, so a shifted copy would not compare equal.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<unsigned char>(i * 7 + 1);

  ASSERT_EQ(CommSend(sender.get(), 32, 9, 79, 0, 0, 498, body.data()), 0);
  std::vector<unsigned char> got(498);
  int length = 498;
  ASSERT_EQ(CommPoll(reader.get(), &length, got.data()), 498);
  EXPECT_EQ(length, 498);
  EXPECT_EQ(std::memcmp(got.data(), body.data(), 498), 0);

  struct Case {
    const char* who;
    int datalen;
    const char* text;
  };
  // -1, -5 and 70000 fail the same check as 499, negative lengths comparing as huge unsigned
  // values.
  const Case cases[] = {
      {"CommSend", 499, "CommSend message too big 499, limit 498\n"},
      {"CommSend", -1, "CommSend message too big -1, limit 498\n"},
      {"CommSendX", 499, "CommSendX message too big 499, limit 498\n"},
      {"CommSendX", 70000, "CommSendX message too big 70000, limit 498\n"},
      {"CommSendAddressed", 499, "CommSendAddressed message too big 499, limit 498\n"},
      {"CommSendAddressed", -5, "CommSendAddressed message too big -5, limit 498\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.who << " " << k.datalen);
    DebugCapture cap;
    std::string who = k.who;
    int result;
    if (who == "CommSend") {
      result = CommSend(sender.get(), 32, 9, 79, 0, 0, k.datalen, body.data());
    } else if (who == "CommSendX") {
      result = CommSendX(sender.get(), 32, 20, 79, 0, 0, 9, 79, 0, 0, k.datalen, body.data());
    } else {
      result = CommSendAddressed(sender.get(), k.datalen, body.data());
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cap.Text(), k.text);
    EXPECT_EQ(QueuesHolding(), 0);
  }
}

TEST_F(CommTest, PollOfAnEmptyQueueAndOfAnEmptyBody) {
  CommPtr c = Open(13);
  char dest[498];
  int length = sizeof dest;
  EXPECT_EQ(CommPoll(c.get(), &length, dest), -1);
  EXPECT_EQ(length, -1);

  // A zero-length body may be nullptr, since nothing is copied.
  ASSERT_EQ(CommSend(c.get(), 28, 13, 79, 0, 0, 0, nullptr), 0);
  length = sizeof dest;
  EXPECT_EQ(CommPoll(c.get(), &length, dest), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(c->header()->msgtype, 28);
}

// The reader's buffer size bounds what it takes; a longer message is lost
// and the next one still arrives.
TEST_F(CommTest, PollDropsAMessageLongerThanTheCallersBuffer) {
  CommPtr c = Open(8);
  char body[200] = "long";
  ASSERT_EQ(CommSend(c.get(), 2, 8, 79, 0, 0, 200, body), 0);
  ASSERT_EQ(CommSend(c.get(), 2, 8, 79, 0, 0, 5, "shor"), 0);
  char dest[100];
  int length = 100;
  // 200 + 11 bytes exceed the 111 this caller allows, so the long message is lost and the next
  // poll gets the short one.
  EXPECT_EQ(CommPoll(c.get(), &length, dest), -1);
  EXPECT_EQ(length, -1);
  length = 100;
  EXPECT_EQ(CommPoll(c.get(), &length, dest), 5);
  EXPECT_STREQ(dest, "shor");
  // A module-bus reader passes 1024 and so takes anything up to 512 bytes.
  std::vector<char> max(498, 'm');
  ASSERT_EQ(CommSend(c.get(), 2, 8, 79, 0, 0, 498, max.data()), 0);
  std::vector<char> big(1024);
  length = 1024;
  // 1024 + 11 is capped at the buffer size, still enough for the largest body.
  EXPECT_EQ(CommPoll(c.get(), &length, big.data()), 498);
}

TEST_F(CommTest, MessageForAnotherLocalQueueIsLoggedAndStillDelivered) {
  CommPtr reader = Open(9);
  // Put the message straight on queue 9 as if misrouted: meant for /datman.
  MSGHDR h{};
  h.msgtype = 0;
  h.datalen = 4;
  h.src_queue = 18;
  h.src_module = 79;
  h.dst_queue = 8;
  h.dst_module = 79;
  // 11 header bytes followed by "abc" and its terminator.
  unsigned char raw[15];
  std::memcpy(raw, &h, sizeof h);
  std::memcpy(raw + 11, "abc", 4);
  ASSERT_EQ(hvSendMessage(9, raw, sizeof raw), 0);

  DebugCapture cap;
  char dest[498];
  int length = sizeof dest;
  EXPECT_EQ(CommPoll(reader.get(), &length, dest), 4);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(cap.Text(), "CommPoll got message from /config not intended for me, dest is /datman, I am /sme.\n");

  // Meant for a queue of another module (re-queued by the module bus): no log.
  h.dst_module = 12;
  std::memcpy(raw, &h, sizeof h);
  ASSERT_EQ(hvSendMessage(9, raw, sizeof raw), 0);
  cap.Clear();
  length = sizeof dest;
  EXPECT_EQ(CommPoll(reader.get(), &length, dest), 4);
  // No log because dst_module is not this module.
  EXPECT_EQ(cap.Text(), "");
}

// The configuration interface sends a database request with its client slot
// in the source tags; the reply, addressed back from the request's source,
// finds the slot again in its destination tags.
TEST_F(CommTest, ReplyReturnsToTheRequestersQueueAndTags) {
  CommPtr config = Open(18);
  CommPtr db = Open(8);
  const char query[] = "7 select x from y";
  ASSERT_EQ(CommSendX(config.get(), 2, 18, 79, 0, 5, 8, 79, 0, 0, sizeof query, query), 0);

  char request[512];
  int length = sizeof request;
  ASSERT_EQ(CommPoll(db.get(), &length, request), static_cast<int>(sizeof query));
  EXPECT_STREQ(request, query);
  // The reader copies the header before it sends on the same endpoint.
  const MSGHDR asked = *db->header();
  EXPECT_EQ(asked.src_queue, 18);
  EXPECT_EQ(asked.src_tag2, 5);

  const char answer[] = "1 OK: done";
  // Addressed from the request's source fields, so queue 18 and client slot 5 come back as the
  // destination.
  ASSERT_EQ(
      CommSend(db.get(), 3, asked.src_queue, asked.src_module, asked.src_tag1, asked.src_tag2, sizeof answer, answer),
      0);
  char reply[498];
  length = sizeof reply;
  ASSERT_EQ(CommPoll(config.get(), &length, reply), static_cast<int>(sizeof answer));
  EXPECT_STREQ(reply, answer);
  const MSGHDR* got = config->header();
  EXPECT_EQ(got->msgtype, 3);
  EXPECT_EQ(got->src_queue, 8);
  EXPECT_EQ(got->dst_queue, 18);
  EXPECT_EQ(got->dst_tag1, 0);
  EXPECT_EQ(got->dst_tag2, 5);
}

// A message to every module goes to the module bus, never to a local queue;
// the bus re-queues what it receives with every header byte as sent.
TEST_F(CommTest, AllModulesGoesToTheModuleBusAndForwardingKeepsTheSender) {
  CommPtr sme = Open(9);
  CommPtr modbus = Open(7);
  int event[10] = {307};
  // dst_module 255 with the local dst_queue 9: queue 9 stays empty and queue 7 gets the message.
  ASSERT_EQ(CommSend(sme.get(), 0, 9, 255, 255, 255, sizeof event, event), 0);
  EXPECT_EQ(hvQueueCount(9), 0);
  EXPECT_EQ(hvQueueCount(7), 1);

  char body[1024];
  int length = sizeof body;
  ASSERT_EQ(CommPoll(modbus.get(), &length, body), static_cast<int>(sizeof event));
  MSGHDR h = *modbus->header();
  EXPECT_EQ(h.dst_module, 255);
  EXPECT_EQ(h.src_queue, 9);

  // As received on module 80 from module 12, destination rewritten to 80.
  MyModule = 80;
  ASSERT_EQ(CommSendX(modbus.get(), h.msgtype, h.src_queue, 12, h.src_tag1, h.src_tag2, h.dst_queue, 80, h.dst_tag1,
                      h.dst_tag2, length, body),
            0);
  std::vector<unsigned char> raw = TakeRaw(9);
  ASSERT_EQ(raw.size(), kMsgHeaderSize + sizeof event);
  const std::vector<unsigned char> header(raw.begin(), raw.begin() + kMsgHeaderSize);
  // 40 is the body length, ten 4-byte ints, in datalen's low byte; source module 12 and the 255
  // tags pass through as given.
  EXPECT_EQ(header, (std::vector<unsigned char>{0, 40, 0, 9, 12, 0, 0, 9, 80, 255, 255}));
}

TEST_F(CommTest, ReceiveWaitsForAMessageOrItsTimeOut) {
  CommPtr reader = Open(20);
  char dest[498];
  int length = sizeof dest;
  auto start = std::chrono::steady_clock::now();
  // No sender yet, so the wait ends by its 20 ms timeout.
  EXPECT_EQ(CommReceive(reader.get(), &length, dest, 20), -1);
  EXPECT_EQ(length, -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  // Sends after 30 ms from a queue 9 endpoint of its own, while the reader is already waiting.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    CommPtr c(OpenComm(9));
    CommSend(c.get(), 20, 20, 79, 0, 3, 6, "line1");
  });
  length = sizeof dest;
  start = std::chrono::steady_clock::now();
  int n = CommReceive(reader.get(), &length, dest, 10000);
  auto waited = std::chrono::steady_clock::now() - start;
  sender.join();
  EXPECT_EQ(n, 6);
  EXPECT_STREQ(dest, "line1");
  EXPECT_EQ(reader->header()->dst_tag2, 3);
  // Far below the 10 s timeout, so the arriving message ended the wait.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(CommTest, BodyAlreadyInTheBufferIsSentAsItIs) {
  CommPtr c = Open(10);
  MSGHDR* h = c->header();
  *h = MSGHDR{};
  h->msgtype = 2;
  h->src_queue = 10;
  h->src_module = 79;
  h->dst_queue = 8;
  h->dst_module = 79;
  std::memcpy(c->body, "0 reset", 8);
  EXPECT_EQ(CommSendAddressed(c.get(), 8, c->body), 0);
  std::vector<unsigned char> raw = TakeRaw(8);
  // 11 header bytes plus 8 body bytes; raw[1] is datalen's low byte, set by CommSendAddressed.
  ASSERT_EQ(raw.size(), 19u);
  EXPECT_EQ(raw[1], 8);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw.data() + 11), "0 reset");
}

}  // namespace
