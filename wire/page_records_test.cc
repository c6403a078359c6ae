/*
 * Pins the byte layout of the paging records by setting fields and reading raw bytes at fixed
 * offsets. It then checks the helpers that read those records: the callback flag, the foreign
 * page's priority fallback, quick page text that fills its field with no NUL, and CopyRecordText's
 * cutting and zero fill. A field that is moved, resized or padded differently fails here.
 */
#include "wire/page_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const unsigned char* Raw(const void* p) { return static_cast<const unsigned char*>(p); }

// memcpy avoids an unaligned or type-punned read; the word is compared in host byte order, as the
// record stores it.
int32_t WordAt(const void* record, int offset) {
  int32_t w;
  std::memcpy(&w, Raw(record) + offset, 4);
  return w;
}

TEST(PageRecordLayout, ManualAndForeignPageFieldsSitAtTheirOffsets) {
  PAGEMSG m{};
  std::strcpy(m.text, "T");
  m.staff[0] = 1;
  m.staff_groups[0] = 2;
  // staff_types[31] at byte 253 puts the array's start at 222, directly after the staff groups
  // that start at 190.
  m.staff_types[31] = 3;
  m.priority = 'C';
  m.callback = '2';
  m.callback_module = 5;
  m.callback_port = 1;
  m.callback_address = 17;
  const unsigned char* b = Raw(&m);
  EXPECT_EQ(b[0], 'T');
  EXPECT_EQ(b[158], 1);
  EXPECT_EQ(b[190], 2);
  EXPECT_EQ(b[253], 3);
  EXPECT_EQ(b[254], 'C');
  EXPECT_EQ(b[255], '2');
  EXPECT_EQ(b[256], 5);
  EXPECT_EQ(b[257], 1);
  EXPECT_EQ(b[258], 17);

  FOREIGNPAGE f{};
  f.foreign_index = 10199;
  std::strcpy(f.text, "F");
  f.priority = 'D';
  uint16_t index;
  // foreign_index is the first two bytes, read in host order; text follows directly at byte 2.
  std::memcpy(&index, Raw(&f), 2);
  EXPECT_EQ(index, 10199);
  EXPECT_EQ(Raw(&f)[2], 'F');
  EXPECT_EQ(Raw(&f)[160], 'D');
}

TEST(PageRecordLayout, QuickPageRfPageEmailAndAppPageFieldsSitAtTheirOffsets) {
  QuickPage q{};
  q.sender_kind = kPageSenderStation;
  q.target_kind = kPageTargetGroupAndSecond;
  q.target_index = 9;
  q.message_index = 12;
  q.sender_index = 1 * 32 + 4;
  q.sender_module = 3;
  q.original_sender = 8;
  q.time = 1700000001;
  std::memcpy(q.text, "Q", 1);
  // Offsets 0 to 6 are one-byte fields in declared order (sender kind 1, target kind 3, sender
  // index 1 * 32 + 4 = 36). Byte 7 stays 0 from the value initialisation, and time is the word at
  // 8.
  const unsigned char qb[] = {1, 3, 9, 12, 36, 3, 8, 0};
  EXPECT_EQ(std::memcmp(Raw(&q), qb, 8), 0);
  EXPECT_EQ(WordAt(&q, 8), 1700000001);
  EXPECT_EQ(Raw(&q)[12], 'Q');

  RFPAGE r{};
  r.number = -123456;
  std::strcpy(r.text, "R");
  r.priority = 'B';
  EXPECT_EQ(WordAt(&r, 0), -123456);
  EXPECT_EQ(Raw(&r)[4], 'R');
  EXPECT_EQ(Raw(&r)[162], 'B');

  EMAIL e{};
  std::strcpy(e.address, "a");
  std::strcpy(e.subject, "s");
  std::strcpy(e.body, "b");
  EXPECT_EQ(Raw(&e)[0], 'a');
  EXPECT_EQ(Raw(&e)[49], 's');
  EXPECT_EQ(Raw(&e)[207], 'b');

  AppPage a{};
  a.sender_kind = kPageSenderApp;
  a.sender_index = 7;
  a.sender_module = 79;
  a.original_sender = 6;
  std::strcpy(a.text, "P");
  a.priority = 'A';
  a.target_kind = kPageTargetAllStaff;
  a.target_index = 11;
  a.time = 1234;
  a.apps[0] = 0x80;
  a.apps[31] = 0x01;
  // Unlike QuickPage, text starts at byte 4 here. Target kind 2 sits at 163, after the priority,
  // the time word sits at 168, and apps fills bytes 172 to 203.
  const unsigned char ab[] = {4, 7, 79, 6, 'P'};
  EXPECT_EQ(std::memcmp(Raw(&a), ab, 5), 0);
  EXPECT_EQ(Raw(&a)[162], 'A');
  EXPECT_EQ(Raw(&a)[163], 2);
  EXPECT_EQ(Raw(&a)[164], 11);
  EXPECT_EQ(WordAt(&a, 168), 1234);
  EXPECT_EQ(Raw(&a)[172], 0x80);
  EXPECT_EQ(Raw(&a)[203], 0x01);
}

TEST(PageMsg, OnlyCallbackByteTwoAsksForACallBack) {
  struct Case {
    uint8_t callback;
    int wanted;
  } cases[] = {{'2', 1}, {2, 0}, {'1', 0}, {'3', 0}, {0, 0}, {255, 0}};
  for (const auto& c : cases) {
    PAGEMSG m{};
    m.callback = c.callback;
    m.callback_module = 5;  // whatever the station bytes hold
    m.callback_port = 1;
    m.callback_address = 3;
    EXPECT_EQ(PageMsgWantsCallback(&m), c.wanted) << int{c.callback};
  }
  EXPECT_EQ(PageMsgWantsCallback(nullptr), 0);
}

TEST(ForeignPage, PriorityOutsideAToDPagesAsA) {
  struct Case {
    char letter;
    char pages_as;
  } cases[] = {{'A', 'A'}, {'B', 'B'}, {'C', 'C'}, {'D', 'D'}, {'E', 'A'},
               {'a', 'A'}, {'d', 'A'}, {0, 'A'},   {'@', 'A'}, {'\xC4', 'A'}};
  for (const auto& c : cases) {
    FOREIGNPAGE f{};
    f.priority = c.letter;
    EXPECT_EQ(ForeignPagePriority(&f), c.pages_as) << int{c.letter};
  }
}

TEST(QuickPageRecord, FortyCharacterTextReadsWithoutANul) {
  QuickPage q{};
  const std::string forty(40, 'k');
  std::memcpy(q.text, forty.data(), 40);
  q.message_index = kQuickPageWholeText;
  // One byte more than the field, because a forty-character text has no NUL in the record. Only
  // kQuickPageWholeText marks whole text; 3 and 254 do not.
  char text[kQuickPageTextSize + 1];
  EXPECT_EQ(std::string(QuickPageText(&q, text)), forty);
  EXPECT_EQ(QuickPageIsWholeText(&q), 1);

  std::memset(q.text, 0, sizeof q.text);
  std::strcpy(q.text, "Please");
  q.message_index = 3;  // the text is the subject of message 3
  EXPECT_STREQ(QuickPageText(&q, text), "Please");
  EXPECT_EQ(QuickPageIsWholeText(&q), 0);
  q.message_index = 254;
  EXPECT_EQ(QuickPageIsWholeText(&q), 0);
}

TEST(RecordText, FieldAlwaysEndsWithItsNul) {
  struct Case {
    std::string text;
    size_t kept;
  } cases[] = {
      {"", 0},
      {"nurse@example.org", 17},
      {std::string(48, 'a'), 48},  // the longest address still ends with its NUL
      {std::string(49, 'b'), 48},
      {std::string(200, 'c'), 48},
  };
  for (const auto& c : cases) {
    EMAIL e;
    // The 0x5A fill shows every byte the copy leaves untouched. The address field keeps at most 48
    // characters plus its NUL and zeroes the rest. The subject at byte 49 must stay 0x5A, and a
    // null source zeroes the whole field and returns 0.
    std::memset(&e, 0x5A, sizeof e);
    EXPECT_EQ(CopyRecordText(e.address, sizeof e.address, c.text.c_str()), c.kept) << c.text.size();
    EXPECT_EQ(std::string(e.address), c.text.substr(0, c.kept));
    for (size_t i = c.kept; i < sizeof e.address; ++i) ASSERT_EQ(e.address[i], 0) << i;
    EXPECT_EQ(Raw(&e)[49], 0x5A) << "the subject is not touched";
  }
  char field[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(CopyRecordText(field, sizeof field, nullptr), 0u);
  EXPECT_EQ(std::string(field, 4), std::string(4, '\0'));
}

}  // namespace
