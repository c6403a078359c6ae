/*
 * Tests the in-process queues through their public calls: refused handles and lengths,
 * first-in-first-out order, growth from 64 slots, the 65536-message limit with one log line per
 * burst of drops, waits that end on a push, a timeout or a stop, and the reset done by
 * hvQueueInit. Each fixture test starts and ends with hvQueueInit and ShuttingDown cleared, so no
 * queued message or stop flag carries into the next test. The two plain TEST cases read only the
 * name table and hvOpenQueue, which hold no queued state. Small helpers send and read one int, so
 * order can be checked value by value.
 */
#include "platform/hv_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_out.h"
#include "platform/globals.h"

namespace {

class HvQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hvQueueInit(), 0);
    ShuttingDown = 0;
  }
  void TearDown() override {
    ShuttingDown = 0;
    hvQueueInit();  // give back what a test queued
  }
};

// Counts every place the text holds line. The search resumes one byte past each match, so "x\nx\n"
// searched for "x\n" gives 2.
int CountLines(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  return n;
}

int SendInt(int queue, int value) { return hvSendMessage(queue, &value, sizeof value); }

// Returns -1 both for an empty queue and for a message whose length is not sizeof(int). Every
// value the tests expect back is non-negative, so -1 always means no such message.
int ReadInt(int queue) {
  int value = -1;
  return hvReadMessage(queue, &value, sizeof value) == sizeof value ? value : -1;
}

// Ids 21-28 are named rows, yet hvOpenQueue refuses them. Row 29 is the empty row that ends the
// table, and QueueName gives "" past it.
TEST(MessageQueues, NamesByQueueId) {
  struct Row {
    int id;
    const char* name;
  };
  const Row rows[] = {{0, "/stbus1"},  {6, "/masbus"},  {7, "/modbus"},  {8, "/datman"},
                      {9, "/sme"},     {10, "/datcli"}, {13, "/page"},   {14, "/pagedb"},
                      {16, "/audman"}, {17, "/audmdb"}, {18, "/config"}, {19, "/phone"},
                      {20, "/evtif"},  {21, "/cemaeq"}, {28, "/masqp2"}, {29, ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_STREQ(MessageQueues[r.id].name, r.name);
    EXPECT_STREQ(QueueName(r.id), r.name);
  }
  // The range-for visits all 30 rows, the empty end row included.
  for (const MessageQueueRow& row : MessageQueues) {
    EXPECT_EQ(row.handle, -1);
    EXPECT_EQ(row.unused, 0);
  }
  EXPECT_STREQ(QueueName(30), "");
  EXPECT_STREQ(QueueName(-1), "");
  EXPECT_EQ(sizeof(MessageQueues), 30u * 44u);
}

TEST(HvOpenQueue, OnlyQueueIdsOpen) {
  // Each pair is an id and its expected handle. Inside 0-20 the handle is the id itself.
  const int cases[][2] = {{-1, -1}, {0, 0}, {7, 7}, {20, 20}, {21, -1}, {255, -1}};
  for (const auto& c : cases) EXPECT_EQ(hvOpenQueue(c[0]), c[1]) << c[0];
}

TEST_F(HvQueueTest, SendRefusesBadHandlesAndLengths) {
  unsigned char bytes[600] = {};
  struct Case {
    int handle;
    int length;
    int result;
  };
  // On queue 9, lengths 513 and -1 are refused, while 512 (a full buffer) and 0 are taken. Handles
  // 0 and 20 are the bounds. Queue 9 then holds two messages, 512 bytes and 0 bytes, read back in
  // that order.
  const Case cases[] = {{-1, 10, -1}, {21, 10, -1}, {9, 513, -1}, {9, -1, -1},
                        {9, 512, 0},  {9, 0, 0},    {0, 11, 0},   {20, 11, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.handle << " " << c.length);
    EXPECT_EQ(hvSendMessage(c.handle, bytes, c.length), c.result);
  }
  EXPECT_EQ(hvQueueCount(9), 2);
  EXPECT_EQ(hvReadMessage(9, bytes, sizeof bytes), 512);
  // A zero-length message reads as 0, which differs from the -1 of an empty queue.
  EXPECT_EQ(hvReadMessage(9, bytes, sizeof bytes), 0);
}

TEST_F(HvQueueTest, ReadOfEmptyOrBadQueueIsMinusOne) {
  unsigned char bytes[512];
  EXPECT_EQ(hvReadMessage(9, bytes, sizeof bytes), -1);
  EXPECT_EQ(hvReadMessage(-1, bytes, sizeof bytes), -1);
  EXPECT_EQ(hvReadMessage(21, bytes, sizeof bytes), -1);
}

TEST_F(HvQueueTest, MessageLongerThanTheReadersBufferIsLost) {
  char big[100] = "first";
  ASSERT_EQ(hvSendMessage(9, big, sizeof big), 0);
  ASSERT_EQ(SendInt(9, 42), 0);
  char small[50] = {};
  // The 100-byte message does not fit in 50 bytes. It is removed and yields -1, and the count
  // falling from 2 to 1 shows that removal.
  EXPECT_EQ(hvReadMessage(9, small, sizeof small), -1);
  EXPECT_EQ(hvQueueCount(9), 1);  // popped, not left in front
  EXPECT_EQ(ReadInt(9), 42);
}

// A slot that held a full message gives a later short one back with its
// own bytes and length only: the reader's buffer past them is untouched.
TEST_F(HvQueueTest, AShortMessageInASlotAFullOneUsedReadsAsItself) {
  std::vector<unsigned char> full(kMsgBufferSize, 'x');
  std::vector<unsigned char> read(kMsgBufferSize);
  for (int i = 0; i < kQueueInitialSlots; ++i) {  // every slot of the ring once
    ASSERT_EQ(hvSendMessage(9, full.data(), kMsgBufferSize), 0);
    ASSERT_EQ(hvReadMessage(9, read.data(), kMsgBufferSize), kMsgBufferSize);
    ASSERT_EQ(read, full);
  }
  // A length of 0 queues no bytes at all.
  ASSERT_EQ(hvSendMessage(9, "abc", 3), 0);
  ASSERT_EQ(hvSendMessage(9, "", 0), 0);
  std::fill(read.begin(), read.end(), '#');
  ASSERT_EQ(hvReadMessage(9, read.data(), kMsgBufferSize), 3);
  // Comparing four bytes checks that the byte after "abc" still holds '#'.
  EXPECT_EQ(std::string(read.begin(), read.begin() + 4), "abc#");
  EXPECT_EQ(hvReadMessage(9, read.data(), kMsgBufferSize), 0);
  // A zero-length read writes nothing, so read[0] keeps the 'a' of the previous read.
  EXPECT_EQ(read[0], 'a');
}

// 64 ints fill the initial slots exactly. The 65th doubles the capacity to 128, while the item
// size stays 514.
TEST_F(HvQueueTest, SixtyFifthMessageDoublesTheQueueAndOrderHolds) {
  EXPECT_EQ(hvQueueCapacity(13), 64);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(SendInt(13, i), 0);
  EXPECT_EQ(hvQueueCapacity(13), 64);
  ASSERT_EQ(SendInt(13, 64), 0);
  EXPECT_EQ(hvQueueCapacity(13), 128);
  EXPECT_EQ(hv_linux_queues[13].buffer->item_size, 514);
  for (int i = 0; i <= 64; ++i) ASSERT_EQ(ReadInt(13), i);
  EXPECT_EQ(ReadInt(13), -1);
}

TEST_F(HvQueueTest, QueuesAreSeparate) {
  ASSERT_EQ(SendInt(8, 8), 0);
  ASSERT_EQ(SendInt(10, 10), 0);
  EXPECT_EQ(ReadInt(9), -1);
  EXPECT_EQ(ReadInt(10), 10);
  EXPECT_EQ(ReadInt(8), 8);
}

// A queue nobody reads stops at the limit, logs once for the burst, and
// takes messages again once its reader has taken it down.
TEST_F(HvQueueTest, UnreadQueueDropsPastTheLimitWithOneLogLine) {
  // Starting from 64 slots, ten doublings reach 64 * 2^10 = 65536, so the capacity ends equal to
  // the limit.
  for (int i = 0; i < kQueueMessageLimit; ++i) ASSERT_EQ(SendInt(11, i), 0) << i;
  EXPECT_EQ(hvQueueCapacity(11), kQueueMessageLimit);
  {
    DebugCapture cap;
    // All 100 sends past the limit are dropped, yet exactly one line is logged. Queue 11 is named
    // "/print" in the table.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(SendInt(11, -7), kQueueFullDropped);
    std::string text = cap.Text();
    EXPECT_EQ(text,
              "hvSendMessage: queue /print holds 65536 messages and is not read, dropping "
              "messages\n");
  }
  EXPECT_EQ(hvQueueCount(11), kQueueMessageLimit);
  EXPECT_EQ(hvQueueCapacity(11), kQueueMessageLimit);  // it did not grow
  // The held messages are the first ones, in order; the dropped never arrive.
  for (int i = 0; i < kQueueMessageLimit; ++i) ASSERT_EQ(ReadInt(11), i);
  EXPECT_EQ(ReadInt(11), -1);
  // Once the queue is empty, the burst is over: a send succeeds and logs nothing.
  DebugCapture cap;
  EXPECT_EQ(SendInt(11, 5), 0);
  EXPECT_EQ(ReadInt(11), 5);
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(HvQueueTest, NewBurstAfterDrainLogsAgain) {
  for (int i = 0; i < kQueueMessageLimit; ++i) ASSERT_EQ(SendInt(12, i), 0);
  DebugCapture cap;
  // The first drop on queue 12 ("/prntdb") starts a burst and logs its line.
  EXPECT_EQ(SendInt(12, 0), kQueueFullDropped);
  // Reading one lets one more in, but the burst goes on: no second line.
  ASSERT_EQ(ReadInt(12), 0);
  // Reading one message leaves 65535, so one send fits. The queue is full again, and the next drop
  // still belongs to the same burst.
  EXPECT_EQ(SendInt(12, 1), 0);
  EXPECT_EQ(SendInt(12, 2), kQueueFullDropped);
  EXPECT_EQ(CountLines(cap.Text(), "dropping messages\n"), 1);
  // Drained below half, the next drop is a new burst with its own line.
  for (int i = 0; i < kQueueMessageLimit / 2 + 1; ++i) ASSERT_NE(ReadInt(12), -1);
  EXPECT_EQ(SendInt(12, 3), 0);
  while (hvQueueCount(12) < kQueueMessageLimit) ASSERT_EQ(SendInt(12, 4), 0);
  // This drop opens a new burst. The count of 2 covers its line and the first one.
  EXPECT_EQ(SendInt(12, 5), kQueueFullDropped);
  EXPECT_EQ(CountLines(cap.Text(),
                       "hvSendMessage: queue /prntdb holds 65536 messages and is not "
                       "read, dropping messages\n"),
            2);
}

// Several threads send into one queue at once while its reader takes
// messages out: nothing is lost and each sender's messages keep their order.
TEST_F(HvQueueTest, ConcurrentSendersKeepTheirOwnOrder) {
  // Four threads of 5000 each put 20000 messages into queue 9. Waits of 100 ms under a 30 s
  // deadline make a lost message fail on the count instead of hanging the test.
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  struct Msg {
    int sender;
    int seq;
  };
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      for (int i = 0; i < kEach; ++i) {
        Msg m{s, i};
        ASSERT_EQ(hvSendMessage(9, &m, sizeof m), 0);
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  int received = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received < kSenders * kEach && std::chrono::steady_clock::now() < deadline) {
    Msg m{};
    int n = hvWaitMessage(9, &m, sizeof m, 100);
    if (n < 0) continue;
    ASSERT_EQ(n, static_cast<int>(sizeof m));
    ASSERT_GE(m.sender, 0);
    ASSERT_LT(m.sender, kSenders);
    // Each sender's sequence numbers must arrive in order. Messages from different senders may
    // interleave freely.
    ASSERT_EQ(m.seq, next[m.sender]) << "sender " << m.sender;
    next[m.sender]++;
    received++;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_EQ(ReadInt(9), -1);
}

// The sender waits 50 ms. At least 40 ms elapsed shows the reader blocked, and less than 5 s of a
// 10 s wait shows the push woke it.
TEST_F(HvQueueTest, WaitingReaderWakesWhenAMessageArrives) {
  auto start = std::chrono::steady_clock::now();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendInt(16, 1234);
  });
  int value = 0;
  int n = hvWaitMessage(16, &value, sizeof value, 10000);
  auto waited = std::chrono::steady_clock::now() - start;
  sender.join();
  EXPECT_EQ(n, static_cast<int>(sizeof value));
  EXPECT_EQ(value, 1234);
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_LT(waited, std::chrono::seconds(5));  // woken, not timed out
}

TEST_F(HvQueueTest, WaitTimesOutOnAnEmptyQueue) {
  const int timeouts[] = {0, 5, 30};
  // Each timeout, 0 included, returns -1 after at least that many milliseconds. Queue 21 is
  // refused outright.
  for (int timeout : timeouts) {
    SCOPED_TRACE(timeout);
    int value = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hvWaitMessage(17, &value, sizeof value, timeout), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout));
  }
  int value = 0;
  EXPECT_EQ(hvWaitMessage(21, &value, sizeof value, 5), -1);
}

TEST_F(HvQueueTest, ShutdownWakesAWaitingReader) {
  // result starts at 1, so a -1 can only come from hvWaitMessage.
  std::atomic<int> result{1};
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    int value;
    result = hvWaitMessage(18, &value, sizeof value, 20000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The flag is set before the wake, so the woken reader sees the stop.
  ShuttingDown = 1;
  hvWakeAllReaders();
  reader.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// One message goes into each of the 21 queues. After init every queue is back to 0 messages and 64
// slots.
TEST_F(HvQueueTest, InitEmptiesEveryQueue) {
  for (int q = 0; q < kQueueCount; ++q) ASSERT_EQ(SendInt(q, q), 0);
  ASSERT_EQ(hvQueueInit(), 0);
  for (int q = 0; q < kQueueCount; ++q) {
    EXPECT_EQ(hvQueueCount(q), 0) << q;
    EXPECT_EQ(hvQueueCapacity(q), 64) << q;
  }
}

}  // namespace
