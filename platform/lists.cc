/*
 * Keeps two forms of singly linked list: intrusive records chained through their first word and
 * reached from a holder whose first word is the head, and allocated cells that each hold an item
 * pointer. The intrusive functions treat the holder as a predecessor record, and the cell
 * functions walk a pointer to a link, so the head needs no special case.
 */
#include "platform/lists.h"

#include <cstring>
#include <new>

namespace {

// The next word is read and written as raw bytes: the records are of many
// types whose first member is a pointer to their own type.
void* NextOf(void* record) {
  void* next;
  memcpy(&next, record, sizeof next);
  return next;
}

void SetNext(void* record, void* next) { memcpy(record, &next, sizeof next); }

}  // namespace

int ListAdd(void* holder, void* record) {
  if (holder == nullptr || record == nullptr) return -1;
  // Starting at the holder lets an empty list take its first record by writing the holder's own
  // head word.
  void* last = holder;
  for (void* p = NextOf(holder); p != nullptr; p = NextOf(p)) {
    // The whole chain is scanned before linking, so an append costs the list's length and a record
    // already present is refused.
    if (p == record) return -1;
    last = p;
  }
  SetNext(last, record);
  return 0;
}

void* ListRemove(void* holder, void* record) {
  if (holder == nullptr || record == nullptr) return nullptr;
  void* previous = holder;
  for (void* p = NextOf(holder); p != nullptr; p = NextOf(p)) {
    if (p == record) {
      // The holder counts as a predecessor, so removing the first record rewrites the holder's
      // head word.
      SetNext(previous, NextOf(record));
      return previous;
    }
    previous = p;
  }
  return nullptr;
}

LCell* LInsert(LCell** list, void* item, const LCompare& compare) {
  if (list == nullptr) return nullptr;
  LCell* cell = new (std::nothrow) LCell{item, nullptr};
  if (cell == nullptr) return nullptr;
  LCell** link = list;
  // When compare(existing, item) is first true at the third of five cells, link stops at the
  // second cell's next field and the new cell goes in front of the third; with an empty compare
  // link stays at the head.
  if (compare) {
    while (*link != nullptr && !compare((*link)->item, item)) link = &(*link)->next;
  }
  cell->next = *link;
  *link = cell;
  return cell;
}

LCell* LFind(LCell* first, void* key, const LCompare& compare) {
  for (LCell* c = first; c != nullptr; c = c->next) {
    if (compare ? compare(c->item, key) : c->item == key) return c;
  }
  return nullptr;
}

void* LRemove(LCell** list, LCell* cell) {
  if (list == nullptr || cell == nullptr) return nullptr;
  for (LCell** link = list; *link != nullptr; link = &(*link)->next) {
    if (*link == cell) {
      *link = cell->next;
      void* item = cell->item;
      delete cell;
      return item;
    }
  }
  return nullptr;
}

int LCount(const LCell* first) {
  int n = 0;
  for (const LCell* c = first; c != nullptr; c = c->next) ++n;
  return n;
}

void LDo(LCell* first, const std::function<void(void*)>& function) {
  if (!function) return;
  for (LCell* c = first; c != nullptr;) {
    // Taken first so the function may remove the current item's cell.
    LCell* next = c->next;
    function(c->item);
    c = next;
  }
}
