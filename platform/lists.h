// The two list forms of the state processor.
//
// Intrusive list: records whose first word is the pointer to the next
// record, named by a holder whose first word points to the first record
// (NULL when empty). The records belong to their owner; the list only links
// them.
//
// Cell list: a chain of allocated cells {item, next}; the list is a pointer
// to the first cell. The cells belong to the list, the items to the caller.
#pragma once

#include <functional>

// Appends the record at the end; its next word must already be NULL.
// Returns 0, or -1 (nothing changed) when the holder or the record is NULL or
// the record is already in the list: linking it twice would close a loop.
int ListAdd(void* holder, void* record);

// Unlinks the record and returns its predecessor (the holder itself for the
// first record); NULL, nothing changed, when the record is not in the list.
// The removed record's own next word is left as it was.
void* ListRemove(void* holder, void* record);

struct LCell {
  void* item;
  LCell* next;
};

// compare(existing item, new item) for LInsert, compare(item, key) for
// LFind: true (nonzero) when it holds. An empty function means "none".
using LCompare = std::function<bool(void*, void*)>;

// Inserts a new cell for the item before the first cell whose item makes
// compare(existing, item) true, or at the end when none does; without a
// compare function at the head. Returns the new cell, NULL when memory runs
// out (or the list pointer is NULL).
LCell* LInsert(LCell** list, void* item, const LCompare& compare);

// The first cell whose item is the key itself (no compare function) or for
// which compare(item, key) holds; NULL if none.
LCell* LFind(LCell* first, void* key, const LCompare& compare);

// Unlinks and frees the cell and returns its item; NULL when the cell is not
// in the list.
void* LRemove(LCell** list, LCell* cell);

int LCount(const LCell* first);

// Calls the function with each item from the head on.
void LDo(LCell* first, const std::function<void(void*)>& function);
