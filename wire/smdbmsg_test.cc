/*
 * Checks SMDBMSG's byte layout, the 487-character text limit with zero fill behind the text, that
 * writing an answer keeps the requester fields and event, and that byte-order conversion changes
 * only the first four bytes and round-trips exactly.
 */
#include "wire/smdbmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const unsigned char* Raw(const void* p) { return static_cast<const unsigned char*>(p); }

SMDBMSG Query() {
  SMDBMSG m;
  // Filling with 0x5A first makes any byte that the code under test leaves unset visible in the
  // byte comparisons.
  std::memset(&m, 0x5A, sizeof m);
  m.result_event = 0x01020304;
  m.requester_type = 51;
  m.requester_module = 79;
  m.requester_line = 0;
  m.requester_address = 12;
  EXPECT_EQ(SetSMDBMSGText(&m, "call stationinfo 3 1 4"), 0);
  return m;
}

TEST(SmdbMsgLayout, FieldsSitAtTheirOffsets) {
  const SMDBMSG m = Query();
  int32_t word;
  // Reading the word back in host order matches 0x01020304 on either endianness.
  std::memcpy(&word, Raw(&m), 4);
  EXPECT_EQ(word, 0x01020304);
  const unsigned char address[] = {51, 79, 0, 12};
  EXPECT_EQ(std::memcmp(Raw(&m) + 4, address, 4), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(Raw(&m) + 8), "call stationinfo 3 1 4");
}

TEST(SmdbMsgText, StatementOf487FitsAnd488DoesNot) {
  struct Case {
    size_t length;
    int result;
  } cases[] = {{0, 0}, {1, 0}, {486, 0}, {487, 0}, {488, -1}, {600, -1}};
  for (const auto& c : cases) {
    SMDBMSG m = Query();
    const SMDBMSG before = m;
    const std::string text(c.length, 's');
    EXPECT_EQ(SetSMDBMSGText(&m, text.c_str()), c.result) << c.length;
    if (c.result == 0) {
      EXPECT_EQ(std::string(m.text), text);
      // Every byte from the NUL to the end must be zero, including those that held the earlier
      // statement.
      for (size_t i = c.length; i < sizeof m.text; ++i) ASSERT_EQ(m.text[i], 0) << c.length << " " << i;
    } else {
      EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << "a refused text leaves the record as it was";
    }
  }
  SMDBMSG m = Query();
  EXPECT_EQ(SetSMDBMSGText(&m, nullptr), -1);
  EXPECT_EQ(SetSMDBMSGText(nullptr, "x"), -1);
}

// The answer replaces the statement; the address and event of the query stay.
TEST(SmdbMsgText, ResultKeepsTheRequesterAndItsEvent) {
  SMDBMSG m = Query();
  ASSERT_EQ(SetSMDBMSGText(&m, "\"Room 4\" 1 2 "), 0);
  EXPECT_EQ(m.result_event, 0x01020304);
  EXPECT_EQ(m.requester_type, 51);
  EXPECT_EQ(m.requester_module, 79);
  EXPECT_EQ(m.requester_line, 0);
  EXPECT_EQ(m.requester_address, 12);
  EXPECT_STREQ(m.text, "\"Room 4\" 1 2 ");
}

TEST(SmdbMsgByteOrder, OnlyTheResultEventWordIsConverted) {
  const SMDBMSG host = Query();
  SMDBMSG wire = host;
  ASSERT_EQ(htonSMDBMSG(&wire), &wire);
  const unsigned char big_endian[] = {0x01, 0x02, 0x03, 0x04};
  // Big-endian puts the most significant byte first, so the bytes read 01 02 03 04 on any host.
  EXPECT_EQ(std::memcmp(Raw(&wire), big_endian, 4), 0);
  EXPECT_EQ(std::memcmp(Raw(&wire) + 4, Raw(&host) + 4, kSmdbMsgSize - 4), 0);
  ASSERT_EQ(ntohSMDBMSG(&wire), &wire);
  EXPECT_EQ(std::memcmp(&wire, &host, sizeof wire), 0);
  EXPECT_EQ(htonSMDBMSG(nullptr), nullptr);
}

}  // namespace
