#include "platform/circular_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct CBDeleter {
  void operator()(CircularBuffer* cb) const { CBFree(cb); }
};
using CBPtr = std::unique_ptr<CircularBuffer, CBDeleter>;

std::vector<int> PopAll(CircularBuffer* cb) {
  std::vector<int> out;
  int v;
  while (CBPop(cb, &v) == 0) out.push_back(v);
  return out;
}

// A full ring whose oldest item sits at every possible slot grows on the
// next push and still hands the items back oldest first.
TEST(CircularBuffer, GrowingAFullWrappedRingKeepsOrder) {
  for (int head = 0; head < 4; ++head) {
    SCOPED_TRACE(head);
    CBPtr cb(CBCreate(sizeof(int), 4));
    ASSERT_NE(cb, nullptr);
    int next = 0;
    // Move head forward so the next items wrap round the end of the block.
    for (int i = 0; i < head; ++i) {
      ASSERT_EQ(CBPush(cb.get(), &next), 0);
      int dummy;
      ASSERT_EQ(CBPop(cb.get(), &dummy), 0);
    }
    std::vector<int> pushed;
    for (int i = 0; i < 5; ++i, ++next) {  // the fifth push doubles the ring
      ASSERT_EQ(CBPush(cb.get(), &next), 0);
      pushed.push_back(next);
    }
    EXPECT_EQ(cb->capacity, 8);
    EXPECT_EQ(cb->head, 0);
    EXPECT_EQ(cb->count, 5);
    EXPECT_EQ(PopAll(cb.get()), pushed);
  }
}

TEST(CircularBuffer, WrapsWithoutGrowingWhileThereIsRoom) {
  CBPtr cb(CBCreate(sizeof(int), 3));
  ASSERT_NE(cb, nullptr);
  std::vector<int> expected;
  // Ten rounds of push two, pop one, pop one: the ring never holds more than two.
  for (int round = 0; round < 10; ++round) {
    int a = round * 2, b = round * 2 + 1, out;
    ASSERT_EQ(CBPush(cb.get(), &a), 0);
    ASSERT_EQ(CBPush(cb.get(), &b), 0);
    ASSERT_EQ(CBPop(cb.get(), &out), 0);
    EXPECT_EQ(out, a);
    ASSERT_EQ(CBPop(cb.get(), &out), 0);
    EXPECT_EQ(out, b);
  }
  EXPECT_EQ(cb->capacity, 3);
  EXPECT_EQ(cb->high_water, 2);
  EXPECT_EQ(cb->count, 0);
}

TEST(CircularBuffer, HighWaterKeepsTheLargestCount) {
  CBPtr cb(CBCreate(sizeof(int), 2));
  ASSERT_NE(cb, nullptr);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(CBPush(cb.get(), &i), 0);
  EXPECT_EQ(cb->capacity, 8);  // 2 -> 4 -> 8
  EXPECT_EQ(PopAll(cb.get()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  int v = 9;
  ASSERT_EQ(CBPush(cb.get(), &v), 0);
  EXPECT_EQ(cb->high_water, 7);
  EXPECT_EQ(cb->count, 1);
}

TEST(CircularBuffer, ResizeRefusesToShrinkOrStayAndKeepsItems) {
  CBPtr cb(CBCreate(sizeof(int), 4));
  ASSERT_NE(cb, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CBPush(cb.get(), &i), 0);
  EXPECT_EQ(CBResize(cb.get(), 4), -1);
  EXPECT_EQ(CBResize(cb.get(), 2), -1);
  EXPECT_EQ(cb->capacity, 4);
  EXPECT_EQ(CBResize(cb.get(), 5), 0);
  EXPECT_EQ(cb->capacity, 5);
  EXPECT_EQ(PopAll(cb.get()), (std::vector<int>{0, 1, 2}));
}

TEST(CircularBuffer, EmptyOrMissingRingsRefuse) {
  int v = 1;
  EXPECT_EQ(CBPush(nullptr, &v), -1);
  EXPECT_EQ(CBPop(nullptr, &v), -1);
  EXPECT_EQ(CBResize(nullptr, 10), -1);
  CBPtr cb(CBCreate(sizeof(int), 1));
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(CBPop(cb.get(), &v), -1);
  EXPECT_EQ(v, 1);  // destination untouched
  // Sizes that could never hold an item.
  EXPECT_EQ(CBCreate(0, 4), nullptr);
  EXPECT_EQ(CBCreate(4, 0), nullptr);
  EXPECT_EQ(CBCreate(-1, 4), nullptr);
}

TEST(CircularBuffer, ItemsAreCopiedByValue) {
  CBPtr cb(CBCreate(8, 2));
  ASSERT_NE(cb, nullptr);
  char item[8] = "abcdefg";
  ASSERT_EQ(CBPush(cb.get(), item), 0);
  item[0] = 'X';  // changing the caller's copy leaves the queued one alone
  char out[8] = {};
  ASSERT_EQ(CBPop(cb.get(), out), 0);
  EXPECT_STREQ(out, "abcdefg");
}

// Items filled in their slots and read in place behave as pushed and popped
// copies: oldest first across a wrap and a doubling; an empty or missing
// ring gives no slot.
TEST(CircularBuffer, SlotsFilledAndReadInPlaceKeepOrderThroughWrapAndGrowth) {
  CBPtr cb(CBCreate(sizeof(int), 2));
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(CBOldest(cb.get()), nullptr);
  EXPECT_EQ(CBOldest(nullptr), nullptr);
  EXPECT_EQ(CBPushSlot(nullptr), nullptr);
  CBDropOldest(cb.get());  // nothing to drop: the ring stays empty
  EXPECT_EQ(cb->count, 0);
  auto push = [&](int v) {
    unsigned char* slot = CBPushSlot(cb.get());
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot, &v, sizeof v);
  };
  auto take = [&]() {
    const unsigned char* oldest = CBOldest(cb.get());
    if (oldest == nullptr) return -1;
    int v;
    std::memcpy(&v, oldest, sizeof v);
    CBDropOldest(cb.get());
    return v;
  };
  push(1);
  push(2);
  EXPECT_EQ(take(), 1);
  push(3);  // wraps to slot 0
  push(4);  // the ring is full: doubles, oldest first
  push(5);
  EXPECT_EQ(cb->capacity, 4);
  int v = 6;
  ASSERT_EQ(CBPush(cb.get(), &v), 0);  // the copying push doubles again, behind them
  EXPECT_EQ(cb->capacity, 8);
  std::vector<int> out;
  for (int x; (x = take()) != -1;) out.push_back(x);
  EXPECT_EQ(out, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(cb->high_water, 5);
}

}  // namespace
