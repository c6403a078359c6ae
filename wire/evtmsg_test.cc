/*
 * Pins the EVTMSG layout and its byte-order conversion. A sample record with distinct values in
 * every field is read back byte by byte at known offsets. htonEvent must make only the five
 * leading words big-endian and leave the rest alone. ntohEvent must restore the exact original
 * bytes, and a longer buffer must change only in its first twenty bytes.
 */
#include "wire/evtmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies n bytes into a vector, so gtest can compare byte ranges and print them on failure.
std::vector<unsigned char> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  return std::vector<unsigned char>(b, b + n);
}

// Every field gets a distinct value, so a misplaced field shows up. The name uses all 8 characters
// and so has no NUL, which leaves the zero byte as the record's last byte.
EVTMSG Sample() {
  EVTMSG e{};
  e.type = 307;
  e.data1 = 0x11223344;
  e.data2 = -2;
  e.data3 = 0x7F000001;
  e.time = 1700000000;
  e.src_module = 79;
  e.src_type = 60;
  e.src_line = 2;
  e.src_address = 254;
  e.side = 1;
  e.dst_module = 255;
  e.dst_type = 100;
  e.dst_line = 255;
  e.dst_address = 0;
  e.priority = 9;
  e.side_letter = 'B';
  std::memcpy(e.name, "ROOM1234", 8);
  e.zero = 0;
  return e;
}

// Each field lands at its byte offset in the 40-byte record.
TEST(EvtMsg, FieldsSitAtTheirOffsets) {
  EVTMSG e = Sample();
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&e);
  int32_t word;
  const struct {
    int offset;
    int32_t value;
  } words[] = {{0, 307}, {4, 0x11223344}, {8, -2}, {12, 0x7F000001}, {16, 1700000000}};
  for (const auto& w : words) {
    // The words are read by memcpy because the record is packed. They are read in host order, so
    // this test checks placement only, not byte order.
    std::memcpy(&word, b + w.offset, 4);
    EXPECT_EQ(word, w.value) << w.offset;
  }
  // Bytes 20-39 are listed in field order, from src_module to the final zero byte.
  const std::vector<unsigned char> tail = {79,  60,  2,   254, 1,   255, 100, 255, 0,   9,
                                           'B', 'R', 'O', 'O', 'M', '1', '2', '3', '4', 0};
  EXPECT_EQ(Bytes(b + 20, 20), tail);
  e.data4 = 5;  // the fourth argument shares the time word
  EXPECT_EQ(e.time, 5);
}

TEST(EvtMsg, HtonMakesTheFiveWordsBigEndianAndLeavesTheRest) {
  EVTMSG e = Sample();
  e.type = 0x01020304;
  e.data1 = 0x0A0B0C0D;
  e.data2 = -2;  // FF FF FF FE
  e.data3 = 0;
  e.time = 0x00000100;
  const std::vector<unsigned char> tail_before = Bytes(reinterpret_cast<unsigned char*>(&e) + 20, 20);
  EXPECT_EQ(htonEvent(&e), &e);
  // 0x01020304 becomes 01 02 03 04, -2 becomes FF FF FF FE, 0 stays four zero bytes, and 0x100
  // becomes 00 00 01 00.
  const std::vector<unsigned char> head = {1,    2,    3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF, 0xFF,
                                           0xFF, 0xFE, 0, 0, 0,    0,    0,    0,    1,    0};
  EXPECT_EQ(Bytes(&e, 20), head);
  EXPECT_EQ(Bytes(reinterpret_cast<unsigned char*>(&e) + 20, 20), tail_before);
}

TEST(EvtMsg, NtohUndoesHtonAndOnlyTheFirstTwentyBytesChangeBetween) {
  // The values include 0, -1 and both int32 extremes. data3 and data4 are derived in unsigned
  // arithmetic, so 0x7FFFFFFF + 1 and 0x80000000 - 1 wrap without signed overflow.
  const int32_t values[] = {0, 1, -1, 307, 0x7FFFFFFF, static_cast<int32_t>(0x80000000), 0x12345678};
  for (int32_t v : values) {
    SCOPED_TRACE(v);
    EVTMSG original = Sample();
    original.type = v;
    original.data1 = v ^ 0x5A5A5A5A;
    original.data2 = ~v;
    original.data3 = static_cast<int32_t>(static_cast<uint32_t>(v) + 1u);
    original.data4 = static_cast<int32_t>(static_cast<uint32_t>(v) - 1u);
    EVTMSG e = original;
    htonEvent(&e);
    // The tail is compared after htonEvent and before ntohEvent, which shows that it is left alone
    // by the forward step itself.
    EXPECT_EQ(
        std::memcmp(reinterpret_cast<unsigned char*>(&e) + 20, reinterpret_cast<unsigned char*>(&original) + 20, 20),
        0);
    EXPECT_EQ(ntohEvent(&e), &e);
    EXPECT_EQ(Bytes(&e, sizeof e), Bytes(&original, sizeof original));
  }
}

// Longer records pass their head; the bytes behind the 40 are not touched.
TEST(EvtMsg, ConversionOfALongerRecordStopsAtFortyBytes) {
  // 73 bytes is the NETEVTMSG size; each byte holds its own index, so any moved byte is visible.
  unsigned char record[73];
  for (int i = 0; i < 73; ++i) record[i] = static_cast<unsigned char>(i);
  htonEvent(reinterpret_cast<EVTMSG*>(record));
  for (int i = 20; i < 73; ++i) EXPECT_EQ(record[i], i) << i;
  // This expects a little-endian host, where htonl reverses the four bytes 00 01 02 03 into 03 02
  // 01 00.
  EXPECT_EQ(record[0], 3);  // 00 01 02 03 reversed
  EXPECT_EQ(record[3], 0);
}

}  // namespace
