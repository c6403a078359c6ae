/*
 * Tests the wait helpers against connected Unix socket pairs. Each test watches one end, makes the
 * peer send or close, then mostly waits with a time-out of 0, so the result depends only on the
 * state already set up. The tests cover the time-out arithmetic, tags and event kinds, re-watching
 * and changing, edge versus level reporting, batches smaller than the ready count, a blocking
 * wait, a closed set, and the per-wait poll list.
 */
#include "platform/readiness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using readiness::kEdge;
using readiness::kRead;
using readiness::kWrite;

// A connected pair of stream sockets, closed at the end of the test.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    // On failure both ends stay -1, which the tests' ASSERT_GE checks catch.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      mine = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    CloseMine();
    ClosePeer();
  }
  void CloseMine() {
    if (mine >= 0) close(mine);
    mine = -1;
  }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  void PeerSends(const char* text) { ASSERT_GT(send(peer, text, strlen(text), 0), 0); }
  // Fills the socket's send buffer so that it has no room left.
  void FillMine() {
    char block[4096] = {};
    // MSG_DONTWAIT makes a full buffer end the loop with -1 instead of blocking the test.
    while (send(mine, block, sizeof block, MSG_DONTWAIT) > 0) {
    }
  }
  int mine = -1;
  int peer = -1;
};

TEST(ReadinessTest, WaitsAreCappedAndDeadlinesKeptWithinTheirBounds) {
  struct Case {
    int timeout;
    int cap;
    int expected;
  };
  for (const Case& c : {Case{-1, 10, 10}, Case{0, 10, 0}, Case{7, 10, 7}, Case{10, 10, 10}, Case{11, 10, 10}}) {
    EXPECT_EQ(readiness::CapWait(c.timeout, c.cap), c.expected) << c.timeout << " " << c.cap;
  }
  struct Due {
    int64_t deadline;
    int64_t now;
    int longest;
    int expected;
  };
  for (const Due& d : {Due{1000, 1000, 500, 0}, Due{900, 1000, 500, 0}, Due{1200, 1000, 500, 200},
                       Due{1500, 1000, 500, 500}, Due{int64_t{1} << 40, 0, 1000, 1000}}) {
    EXPECT_EQ(readiness::WaitUntil(d.deadline, d.now, d.longest), d.expected) << d.deadline << " " << d.now;
  }
}

TEST(ReadinessSetTest, ReportsTheTagOfEachReadyDescriptorAndWhatItIsReadyFor) {
  SocketPair a, b;
  ASSERT_GE(a.mine, 0);
  ASSERT_GE(b.mine, 0);
  ReadinessSet set;
  ASSERT_TRUE(set.Open());
  ASSERT_TRUE(set.Watch(a.mine, kRead, 7));
  ASSERT_TRUE(set.Watch(b.mine, kRead, 9));
  ReadinessSet::Ready ready[4];
  EXPECT_EQ(set.Wait(ready, 4, 0), 0);

  b.PeerSends("x");
  ASSERT_EQ(set.Wait(ready, 4, 0), 1);
  EXPECT_EQ(ready[0].tag, 9u);
  EXPECT_EQ(ready[0].events, kRead);

  // Watching again changes what is watched for: a socket with room is
  // writable at once.
  ASSERT_TRUE(set.Watch(a.mine, kRead | kWrite, 7));
  // Two are ready: b still holds the unread "x" (level-triggered), and a now also has room to
  // send.
  ASSERT_EQ(set.Wait(ready, 4, 0), 2);
  // The order of reported events is not fixed, so a's entry is picked by its tag.
  const ReadinessSet::Ready& first = ready[0].tag == 7 ? ready[0] : ready[1];
  EXPECT_EQ(first.tag, 7u);
  EXPECT_EQ(first.events, kWrite);

  ASSERT_TRUE(set.Change(a.mine, kRead, 8));
  set.Unwatch(b.mine);
  // a is now watched only for reading and has no data, and b is unwatched despite its unread "x",
  // so nothing is ready.
  EXPECT_EQ(set.Wait(ready, 4, 0), 0);
  a.PeerSends("y");
  ASSERT_EQ(set.Wait(ready, 4, 0), 1);
  EXPECT_EQ(ready[0].tag, 8u);
  // Not watched: nothing to change.
  EXPECT_FALSE(set.Change(b.mine, kRead, 9));
}

TEST(ReadinessSetTest, AHangUpIsReadyToRead) {
  SocketPair a;
  ReadinessSet set;
  ASSERT_TRUE(set.Open());
  ASSERT_TRUE(set.Watch(a.mine, kRead, 1));
  // Closing the peer is a hang-up on mine, which must arrive as kRead.
  a.ClosePeer();
  ReadinessSet::Ready ready[1];
  ASSERT_EQ(set.Wait(ready, 1, 0), 1);
  EXPECT_EQ(ready[0].events & kRead, kRead);
}

TEST(ReadinessSetTest, EdgeTriggeredIsReportedOncePerChange) {
  SocketPair a;
  ReadinessSet set;
  ASSERT_TRUE(set.Open());
  ASSERT_TRUE(set.Watch(a.mine, kRead | kEdge, 3));
  ReadinessSet::Ready ready[1];
  a.PeerSends("1");
  EXPECT_EQ(set.Wait(ready, 1, 0), 1);
  // Still unread, but no new data: not reported again.
  EXPECT_EQ(set.Wait(ready, 1, 0), 0);
  a.PeerSends("2");
  EXPECT_EQ(set.Wait(ready, 1, 0), 1);
}

TEST(ReadinessSetTest, AFullBatchLeavesTheRestForTheNextWait) {
  SocketPair pairs[3];
  ReadinessSet set;
  ASSERT_TRUE(set.Open());
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(set.Watch(pairs[i].mine, kRead, i));
    pairs[i].PeerSends("z");
  }
  ReadinessSet::Ready ready[2];
  EXPECT_EQ(set.Wait(ready, 2, 0), 2);
  // Three descriptors are ready but there is room for two; the unread data keeps them ready for
  // the next wait.
  EXPECT_EQ(set.Wait(ready, 2, 0), 2);  // level-triggered: still ready
}

TEST(ReadinessSetTest, AWaitEndsWhenADescriptorBecomesReady) {
  SocketPair a;
  ReadinessSet set;
  ASSERT_TRUE(set.Open());
  ASSERT_TRUE(set.Watch(a.mine, kRead, 5));
  // The 50 ms delay makes the unlimited wait really block before the data arrives.
  std::thread sender([&a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.PeerSends("w");
  });
  ReadinessSet::Ready ready[1];
  const int n = set.Wait(ready, 1, -1);  // no limit: only the data ends it
  // The thread is joined before any ASSERT can return, since destroying a joinable std::thread
  // terminates the program.
  sender.join();
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ready[0].tag, 5u);
}

TEST(ReadinessSetTest, WithoutASetNothingIsWatchedAndAWaitFails) {
  SocketPair a;
  ReadinessSet set;
  EXPECT_FALSE(set.IsOpen());
  EXPECT_FALSE(set.Watch(a.mine, kRead, 1));
  ReadinessSet::Ready ready[1];
  // An unopened set fails the wait with -1 (errno EBADF).
  EXPECT_EQ(set.Wait(ready, 1, 0), -1);
  ASSERT_TRUE(set.Open());
  ASSERT_TRUE(set.Watch(a.mine, kRead, 1));
  set.Close();
  EXPECT_FALSE(set.IsOpen());
  EXPECT_EQ(set.Wait(ready, 1, 0), -1);
  // A set made anew has forgotten every registration.
  ASSERT_TRUE(set.Open());
  a.PeerSends("q");
  // The reopened set has no registration for a, so its data goes unreported.
  EXPECT_EQ(set.Wait(ready, 1, 0), 0);
}

TEST(ReadinessListTest, ReportsEachEntryByItsIndex) {
  SocketPair a, b;
  ReadinessList list;
  // The negative fd keeps index 0 but is never ready.
  const int none = list.Add(-1, kRead);
  const int reader = list.Add(a.mine, kRead);
  const int writer = list.Add(b.mine, kRead | kWrite);
  ASSERT_EQ(list.Size(), 3);
  EXPECT_EQ(list.Fd(reader), a.mine);
  // Only the socket with room is ready.
  ASSERT_EQ(list.Wait(0), 1);
  EXPECT_EQ(list.Got(none), 0u);
  EXPECT_EQ(list.Got(reader), 0u);
  EXPECT_EQ(list.Got(writer), kWrite);

  a.PeerSends("r");
  // b's send buffer is filled before its peer sends, so b has data but no room.
  b.FillMine();
  b.PeerSends("s");
  ASSERT_EQ(list.Wait(0), 2);
  EXPECT_EQ(list.Got(reader), kRead);
  EXPECT_EQ(list.Got(writer), kRead);  // data waits, no room to send

  a.ClosePeer();
  list.Clear();
  EXPECT_EQ(list.Size(), 0);
  // After the peer closed, a is rebuilt into an empty list; the hang-up shows as kRead.
  const int gone = list.Add(a.mine, kRead);
  ASSERT_EQ(list.Wait(0), 1);
  EXPECT_EQ(list.Got(gone) & kRead, kRead);
}

TEST(ReadinessListTest, AnEmptyListWaitsOutItsTime) {
  ReadinessList list;
  // poll with no entries just waits out the time-out and returns 0.
  EXPECT_EQ(list.Wait(0), 0);
}

}  // namespace
