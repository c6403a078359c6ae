#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/hv_queue.h"

namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

class HvQueueNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hvQueueInit(), 0); }
  void TearDown() override {
    hvQueueInit();
    for (int id : {kQueueEvtif, kQueueConfig}) hvQueueNotifyDrain(id);
  }
};

TEST_F(HvQueueNotifyTest, DescriptorIsMadeOncePerQueueAndOnlyForQueueIds) {
  const int fd = hvQueueNotifyFd(kQueueEvtif);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(hvQueueNotifyFd(kQueueEvtif), fd);
  const int other = hvQueueNotifyFd(kQueueConfig);
  ASSERT_GE(other, 0);
  EXPECT_NE(other, fd);
  for (int bad : {-1, kQueueCount, 1000}) EXPECT_EQ(hvQueueNotifyFd(bad), -1) << bad;
  hvQueueNotifyDrain(-1);  // ignored
}

TEST_F(HvQueueNotifyTest, PushMakesTheDescriptorReadableUntilDrained) {
  const int fd = hvQueueNotifyFd(kQueueEvtif);
  ASSERT_GE(fd, 0);
  hvQueueNotifyDrain(kQueueEvtif);
  EXPECT_FALSE(Readable(fd, 0));
  const char body[4] = {1, 2, 3, 4};
  ASSERT_EQ(hvSendMessage(kQueueEvtif, body, 4), 0);
  ASSERT_EQ(hvSendMessage(kQueueEvtif, body, 4), 0);
  EXPECT_TRUE(Readable(fd, 0));
  // A push to another queue does not touch this one.
  hvQueueNotifyDrain(kQueueEvtif);
  EXPECT_FALSE(Readable(fd, 0));
  ASSERT_EQ(hvSendMessage(kQueueConfig, body, 4), 0);
  EXPECT_FALSE(Readable(fd, 0));
  // A refused push signals nothing.
  EXPECT_EQ(hvSendMessage(kQueueEvtif, body, kMsgBufferSize + 1), -1);
  EXPECT_FALSE(Readable(fd, 0));
  // Draining leaves the messages for the reader.
  EXPECT_EQ(hvQueueCount(kQueueEvtif), 2);
}

TEST_F(HvQueueNotifyTest, MessagesWaitingWhenTheDescriptorIsMadeMakeItReadable) {
  const char body[2] = {7, 8};
  ASSERT_EQ(hvSendMessage(kQueueDatcli, body, 2), 0);
  const int fd = hvQueueNotifyFd(kQueueDatcli);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Readable(fd, 0));
  hvQueueNotifyDrain(kQueueDatcli);
}

TEST_F(HvQueueNotifyTest, PushFromAnotherThreadWakesAPollAtOnce) {
  const int fd = hvQueueNotifyFd(kQueueEvtif);
  ASSERT_GE(fd, 0);
  hvQueueNotifyDrain(kQueueEvtif);
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const char body[1] = {5};
    hvSendMessage(kQueueEvtif, body, 1);
  });
  // The wait ends on the push: nothing else makes the descriptor readable
  // within its 20 s, however busy the machine is.
  ASSERT_TRUE(Readable(fd, 20000));
  sender.join();
  char out[8];
  EXPECT_EQ(hvReadMessage(kQueueEvtif, out, sizeof out), 1);
}

}  // namespace

TEST_F(HvQueueNotifyTest, WakingAllReadersWakesPollersOfTheDescriptor) {
  // A thread blocked in poll on the queue must see the stop as promptly as
  // one blocked on the queue itself.
  const int fd = hvQueueNotifyFd(kQueueConfig);
  ASSERT_GE(fd, 0);
  hvQueueNotifyDrain(kQueueConfig);
  ASSERT_FALSE(Readable(fd, 0));
  hvWakeAllReaders();
  EXPECT_TRUE(Readable(fd, 0));
  hvQueueNotifyDrain(kQueueConfig);
  EXPECT_FALSE(Readable(fd, 0));
}
