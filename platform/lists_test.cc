/*
 * Checks both list forms with stack records and heap cells. The intrusive tests use a holder and
 * records whose first member is their next pointer, and read the order back through that pointer.
 * The cell tests use a fixture that owns a list and frees whatever cells remain when it is
 * destroyed. They cover insertion order under different compare functions, lookup by address or by
 * compare, removal, and iteration that removes as it goes.
 */
#include "platform/lists.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The next pointer comes first, so the list functions' raw first-word reads and writes land on it.
struct Record {
  Record* next;
  int value;
};

// The holder: its first word points to the first record.
struct Holder {
  // This is the only member, so the holder's address is also the address of its head word.
  Record* first;
};

// Walks the typed next pointers, so it sees exactly what the raw first-word writes stored.
std::vector<int> Values(const Holder& h) {
  std::vector<int> v;
  for (Record* r = h.first; r != nullptr; r = r->next) v.push_back(r->value);
  return v;
}

TEST(IntrusiveList, AddAppendsInOrder) {
  Holder h{nullptr};
  Record a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3};
  EXPECT_EQ(ListAdd(&h, &a), 0);
  EXPECT_EQ(ListAdd(&h, &b), 0);
  EXPECT_EQ(ListAdd(&h, &c), 0);
  EXPECT_EQ(Values(h), (std::vector<int>{1, 2, 3}));
}

TEST(IntrusiveList, AddingARecordTwiceIsRefused) {
  Holder h{nullptr};
  Record a{nullptr, 1}, b{nullptr, 2};
  ListAdd(&h, &a);
  ListAdd(&h, &b);
  // Adding a record that is already linked returns -1 and leaves the order as it was; the last two
  // checks cover a null holder and a null record.
  EXPECT_EQ(ListAdd(&h, &a), -1);
  EXPECT_EQ(ListAdd(&h, &b), -1);
  EXPECT_EQ(Values(h), (std::vector<int>{1, 2}));
  EXPECT_EQ(ListAdd(nullptr, &a), -1);
  EXPECT_EQ(ListAdd(&h, nullptr), -1);
}

TEST(IntrusiveList, RemoveReturnsThePredecessor) {
  struct Case {
    int remove;       // index of the record to remove
    int predecessor;  // -1: the holder
    std::vector<int> left;
  };
  // Removing record 0 returns the holder, and removing record 2 returns record 1; each case leaves
  // the other two records in order.
  const Case cases[] = {
      {0, -1, {2, 3}},
      {1, 0, {1, 3}},
      {2, 1, {1, 2}},
  };
  for (const auto& c : cases) {
    Holder h{nullptr};
    // The records are fresh in each case because removal leaves the removed record's next word as
    // it was.
    Record r[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
    for (auto& rec : r) ListAdd(&h, &rec);
    void* pred = ListRemove(&h, &r[c.remove]);
    void* expect = c.predecessor < 0 ? static_cast<void*>(&h) : static_cast<void*>(&r[c.predecessor]);
    EXPECT_EQ(pred, expect) << c.remove;
    EXPECT_EQ(Values(h), c.left) << c.remove;
  }
}

TEST(IntrusiveList, RemoveOfAStrangerChangesNothing) {
  Holder h{nullptr};
  Record a{nullptr, 1}, b{nullptr, 2}, stranger{nullptr, 9};
  EXPECT_EQ(ListRemove(&h, &a), nullptr);  // empty list
  ListAdd(&h, &a);
  ListAdd(&h, &b);
  EXPECT_EQ(ListRemove(&h, &stranger), nullptr);
  EXPECT_EQ(Values(h), (std::vector<int>{1, 2}));
  EXPECT_EQ(ListRemove(&h, &a), &h);
  // A second removal of a record that is no longer linked finds nothing and returns null.
  EXPECT_EQ(ListRemove(&h, &a), nullptr);  // already gone
  EXPECT_EQ(ListRemove(&h, &b), &h);
  EXPECT_EQ(h.first, nullptr);
}

// Cell list items: a priority and an arrival number.
struct Item {
  int priority;
  int arrival;
};

class CellList : public ::testing::Test {
 protected:
  // Removing the head until none is left frees every cell a test leaves behind; the items are
  // stack objects and stay with the test.
  ~CellList() override {
    while (list_ != nullptr) LRemove(&list_, list_);
  }
  std::vector<int> Arrivals() const {
    std::vector<int> v;
    for (LCell* c = list_; c != nullptr; c = c->next) v.push_back(static_cast<Item*>(c->item)->arrival);
    return v;
  }
  LCell* list_ = nullptr;
};

TEST_F(CellList, InsertOrderByCompareFunction) {
  struct Case {
    const char* name;
    LCompare compare;
    std::vector<int> order;
  };
  // Lower number = higher priority; "before the first existing item of
  // strictly lower priority" keeps equal items in arrival order.
  const Case cases[] = {
      {"never true appends", [](void*, void*) { return false; }, {0, 1, 2, 3, 4}},
      {"always true prepends", [](void*, void*) { return true; }, {4, 3, 2, 1, 0}},
      {"no function goes to the head", LCompare(), {4, 3, 2, 1, 0}},
      {"strict priority keeps arrival order",
       [](void* existing, void* added) {
         return static_cast<Item*>(existing)->priority > static_cast<Item*>(added)->priority;
       },
       {3, 1, 4, 0, 2}},
  };
  // With the strict-priority compare, the priorities arrive as 5,2,5,1,2. Arrival 1 goes before 0
  // because 5>2. Arrival 2 passes both, since no priority exceeds 5, and goes last. Arrival 3 goes
  // first. Arrival 4 passes 3 and 1 and stops before 0, which gives 3,1,4,0,2.
  Item items[5] = {{5, 0}, {2, 1}, {5, 2}, {1, 3}, {2, 4}};
  for (const auto& c : cases) {
    LCell* list = nullptr;
    for (auto& it : items) ASSERT_NE(LInsert(&list, &it, c.compare), nullptr);
    std::vector<int> got;
    for (LCell* cell = list; cell != nullptr; cell = cell->next) got.push_back(static_cast<Item*>(cell->item)->arrival);
    EXPECT_EQ(got, c.order) << c.name;
    EXPECT_EQ(LCount(list), 5) << c.name;
    while (list != nullptr) LRemove(&list, list);
  }
}

TEST_F(CellList, InsertReturnsTheNewCell) {
  Item a{1, 0};
  // A null compare becomes an empty function, so the cell goes in at the head and the list pointer
  // now names it.
  LCell* cell = LInsert(&list_, &a, nullptr);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->item, &a);
  EXPECT_EQ(list_, cell);
  EXPECT_EQ(LInsert(nullptr, &a, nullptr), nullptr);
}

TEST_F(CellList, FindByIdentityOrByCompare) {
  Item items[3] = {{7, 0}, {8, 1}, {7, 2}};
  // A compare that is never true appends each item, so the list holds items 0, 1, 2 in that order.
  for (auto& it : items) LInsert(&list_, &it, [](void*, void*) { return false; });
  EXPECT_EQ(LFind(list_, &items[1], nullptr)->item, &items[1]);
  Item twin = items[1];  // equal contents, other object
  // Without a compare function the match is by address, so a copy with equal contents is not
  // found.
  EXPECT_EQ(LFind(list_, &twin, nullptr), nullptr);
  int key = 7;
  auto same_priority = [](void* item, void* k) { return static_cast<Item*>(item)->priority == *static_cast<int*>(k); };
  LCell* found = LFind(list_, &key, same_priority);
  ASSERT_NE(found, nullptr);
  // Items 0 and 2 both have priority 7, and the walk from the head returns item 0.
  EXPECT_EQ(found->item, &items[0]);  // the first match
  key = 9;
  EXPECT_EQ(LFind(list_, &key, same_priority), nullptr);
  EXPECT_EQ(LFind(nullptr, &key, same_priority), nullptr);
}

TEST_F(CellList, RemoveReturnsTheItemOnce) {
  Item items[3] = {{1, 0}, {1, 1}, {1, 2}};
  LCell* cells[3];
  for (int i = 0; i < 3; ++i) cells[i] = LInsert(&list_, &items[i], [](void*, void*) { return false; });
  EXPECT_EQ(LRemove(&list_, cells[1]), &items[1]);
  EXPECT_EQ(Arrivals(), (std::vector<int>{0, 2}));
  EXPECT_EQ(LRemove(&list_, cells[0]), &items[0]);
  EXPECT_EQ(Arrivals(), (std::vector<int>{2}));
  LCell* other = nullptr;
  // This cell belongs to a second list, so removing it through the first list's pointer finds no
  // match and leaves it linked where it is.
  LCell* stranger = LInsert(&other, &items[0], nullptr);
  EXPECT_EQ(LRemove(&list_, stranger), nullptr);  // in another list
  EXPECT_EQ(LRemove(&other, stranger), &items[0]);
  EXPECT_EQ(LCount(list_), 1);
  EXPECT_EQ(LRemove(&list_, nullptr), nullptr);
}

TEST_F(CellList, RemoveOfAnAlreadyRemovedCellReturnsNull) {
  // The cell is only compared against the list's cells, never read, so a
  // stale cell pointer is safe to pass.
  Item a{1, 0}, b{1, 1};
  LInsert(&list_, &a, nullptr);
  // Each insert without a compare goes to the head, so cb is the first cell.
  LCell* cb = LInsert(&list_, &b, nullptr);
  EXPECT_EQ(LRemove(&list_, cb), &b);
  EXPECT_EQ(LRemove(&list_, cb), nullptr);
  EXPECT_EQ(LCount(list_), 1);
}

TEST_F(CellList, DoVisitsFromTheHeadAndToleratesRemovingTheCurrentCell) {
  Item items[4] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};
  for (auto& it : items) LInsert(&list_, &it, [](void*, void*) { return false; });
  std::vector<int> seen;
  LDo(list_, [&](void* item) { seen.push_back(static_cast<Item*>(item)->arrival); });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));

  seen.clear();
  LDo(list_, [&](void* item) {
    seen.push_back(static_cast<Item*>(item)->arrival);
    // LDo reads the next cell before each call, so freeing the current one keeps the walk going:
    // items 0 and 2 are removed, and all four are still seen.
    if (static_cast<Item*>(item)->arrival % 2 == 0) LRemove(&list_, LFind(list_, item, nullptr));
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Arrivals(), (std::vector<int>{1, 3}));
  EXPECT_EQ(LCount(nullptr), 0);
}

}  // namespace
