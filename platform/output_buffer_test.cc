#include "platform/output_buffer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {
// The largest single allocation made by this thread while watched, and how
// many there were.
thread_local bool watch_allocations = false;
thread_local size_t largest_allocation = 0;
thread_local int allocations = 0;
}  // namespace

// The address sanitizer keeps its own allocator and pairs every free with
// its allocation: a replaced operator new cannot share memory with it, so
// the count is taken in the other builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;
void* operator new(size_t size) {
  if (watch_allocations && size > largest_allocation) largest_allocation = size;
  if (watch_allocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

class OutputBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    const int small = 4096;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  std::string ReadAll() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[1], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  int fds_[2] = {-1, -1};
};

// What the socket does not take waits, in order, behind later writes; the
// waiting bytes count as stalled only once nothing has moved for the stall
// time; a write past the limit is refused whole; a closed peer fails.
TEST_F(OutputBufferTest, HoldsWhatTheSocketDoesNotTakeAndGivesItUpInOrder) {
  OutputBuffer out;
  std::string expected;
  int64_t now = 1000;
  for (int i = 0; !out.Pending(); ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(200, 'x') + "\n";
    ASSERT_EQ(out.Write(fds_[0], line.data(), line.size(), 1 << 20, now), OutputBuffer::kOk);
    expected += line;
  }
  ASSERT_EQ(out.Write(fds_[0], "tail\n", 5, 1 << 20, now), OutputBuffer::kOk);
  expected += "tail\n";
  EXPECT_FALSE(out.Stalled(now + 999, 1000));
  EXPECT_TRUE(out.Stalled(now + 1000, 1000));
  EXPECT_EQ(out.StallDeadline(1000), now + 1000);

  const size_t waiting = out.Size();
  EXPECT_EQ(out.Write(fds_[0], "x", 1, waiting, now), OutputBuffer::kOverLimit);
  EXPECT_EQ(out.Size(), waiting);

  std::string got;
  while (out.Pending()) {
    got += ReadAll();
    now += 10;
    ASSERT_EQ(out.Flush(fds_[0], now), OutputBuffer::kOk);
    EXPECT_FALSE(out.Stalled(now, 1000));  // bytes moved just now
  }
  got += ReadAll();
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes, or out of order";

  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(out.Write(fds_[0], "gone\n", 5, 1 << 20, now), OutputBuffer::kFailed);
  out.Clear();
  EXPECT_FALSE(out.Pending());
}

// Appended bytes wait unsent, within the limit, until one Flush sends them
// together, in order, behind nothing.
TEST_F(OutputBufferTest, AppendedBytesLeaveTogetherOnTheNextFlush) {
  OutputBuffer out;
  ASSERT_EQ(out.Append("one\n", 4, 8, 1000), OutputBuffer::kOk);
  ASSERT_EQ(out.Append("two\n", 4, 8, 1000), OutputBuffer::kOk);
  EXPECT_EQ(out.Append("x", 1, 8, 1000), OutputBuffer::kOverLimit);
  EXPECT_EQ(ReadAll(), "");
  EXPECT_TRUE(out.Stalled(2000, 1000));  // waiting since the first append
  ASSERT_EQ(out.Flush(fds_[0], 2000), OutputBuffer::kOk);
  EXPECT_FALSE(out.Pending());
  EXPECT_EQ(ReadAll(), "one\ntwo\n");
}

// A client that stops reading with megabytes waiting: each later write takes
// memory for what it adds, never a new home for all that waits (copying it
// would hold the writer's other clients for as long as the copy takes).
TEST_F(OutputBufferTest, AWriteBehindMegabytesWaitingCopiesOnlyWhatItAdds) {
  if (!kCountsAllocations) GTEST_SKIP() << "allocations are counted outside the address sanitizer";
  OutputBuffer out;
  const std::string frame(505, 'f');
  constexpr size_t kLimit = 64 << 20;
  int64_t now = 1000;
  while (out.Size() < (24u << 20)) {
    // Every size the backlog passes through while module traffic piles up.
    watch_allocations = true;
    largest_allocation = 0;
    const int rc = out.Write(fds_[0], frame.data(), frame.size(), kLimit, now);
    watch_allocations = false;
    ASSERT_EQ(rc, OutputBuffer::kOk);
    ASSERT_LE(largest_allocation, (64u << 10) + frame.size()) << "with " << out.Size() << " bytes waiting";
    ++now;
  }
}

// Connections are attached and dropped with a Clear each: clearing what holds
// nothing costs no memory, and clearing what holds bytes still forgets them.
TEST_F(OutputBufferTest, ClearingNothingTakesNoMemoryAndClearingBytesForgetsThem) {
  if (!kCountsAllocations) GTEST_SKIP() << "allocations are counted outside the address sanitizer";
  OutputBuffer fresh, drained;
  ASSERT_EQ(drained.Append("sent", 4, 64, 1000), OutputBuffer::kOk);
  ASSERT_EQ(drained.Flush(fds_[0], 1001), OutputBuffer::kOk);
  ASSERT_FALSE(drained.Pending());
  for (OutputBuffer* out : {&fresh, &drained}) {
    watch_allocations = true;
    allocations = 0;
    out->Clear();
    watch_allocations = false;
    EXPECT_EQ(allocations, 0);
    EXPECT_FALSE(out->Pending());
  }
  OutputBuffer held;
  ASSERT_EQ(held.Append("dropped", 7, 64, 1000), OutputBuffer::kOk);
  held.Clear();
  EXPECT_FALSE(held.Pending());
  EXPECT_EQ(held.Size(), 0u);
  ASSERT_EQ(held.Write(fds_[0], "kept\n", 5, 64, 1002), OutputBuffer::kOk);
  EXPECT_EQ(ReadAll(), "sentkept\n");
}

}  // namespace
