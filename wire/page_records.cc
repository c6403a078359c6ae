/*
 * Small helpers over the packed page records: a bounded text copy into fixed fields, and readers
 * for the call-back flag, the foreign-page priority, and the quick-page text and its mode. Each
 * reader returns a default for a null record.
 */
#include "wire/page_records.h"

#include <cstring>

size_t CopyRecordText(char* field, size_t field_size, const char* text) {
  if (field == nullptr || field_size == 0) return 0;
  // The bound of field_size - 1 leaves room for the NUL; a 200-character text in a 158-byte field
  // keeps 157 characters.
  size_t n = text == nullptr ? 0 : strnlen(text, field_size - 1);
  if (n > 0) memcpy(field, text, n);
  memset(field + n, 0, field_size - n);
  return n;
}

int PageMsgWantsCallback(const PAGEMSG* page) {
  return page != nullptr && page->callback == kPageCallbackStation ? 1 : 0;
}

char ForeignPagePriority(const FOREIGNPAGE* page) {
  if (page == nullptr) return 'A';
  char p = page->priority;
  // Any other byte, lowercase letters included, pages as 'A'.
  return p >= 'A' && p <= 'D' ? p : 'A';
}

char* QuickPageText(const QuickPage* page, char out[kQuickPageTextSize + 1]) {
  if (out == nullptr) return nullptr;
  if (page == nullptr) {
    out[0] = '\0';
    return out;
  }
  // strnlen stops at 40 because the text may lack a NUL, and out[40] then receives it.
  size_t n = strnlen(page->text, kQuickPageTextSize);
  memcpy(out, page->text, n);
  out[n] = '\0';
  return out;
}

int QuickPageIsWholeText(const QuickPage* page) {
  return page != nullptr && page->message_index == kQuickPageWholeText ? 1 : 0;
}
