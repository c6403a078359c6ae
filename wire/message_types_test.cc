/*
 * Checks the message-type table from outside. It tests which type numbers from -1 to 255 the
 * module bus carries, that unused numbers have no row, and that each of the 28 rows is found at
 * its own address with no repeats. It also tests that CheckMessageBody accepts or rejects body
 * lengths according to each kind.
 */
#include "wire/message_types.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

TEST(MessageTypes, OnlyTheKnownTypesCrossTheModuleBus) {
  // This set must list exactly the rows whose module_bus flag is true; changing any flag means
  // changing this set.
  const std::set<int> carried = {0, 1, 2, 3, 4, 7, 9, 10, 11, 12, 24, 25, 26, 29, 33};
  // Numbers without a row are in the range too, and each of them must give false.
  for (int type = -1; type < 256; ++type) {
    EXPECT_EQ(CarriedByModuleBus(type), carried.count(type) == 1) << type;
  }
}

TEST(MessageTypes, UnusedTypesHaveNoRow) {
  for (int type : {6, 8, 18, 21, 22, 23, 30, 35, 255, -1}) {
    EXPECT_EQ(FindMessageType(type), nullptr) << type;
  }
  std::set<int> seen;
  for (const MessageTypeInfo& row : MESSAGE_TYPES) {
    EXPECT_TRUE(seen.insert(row.msgtype).second) << row.msgtype;
    // This compares pointers, so FindMessageType must return the table's own row. A repeated
    // number would fail here for the later row as well as in the set check.
    EXPECT_EQ(FindMessageType(row.msgtype), &row);
  }
  EXPECT_EQ(seen.size(), 28u);
}

TEST(MessageTypes, BodyLengthsByType) {
  // The 498-byte buffers serve the largest bodies: zeros for binary records, and no_nul for a text
  // body that has no terminator.
  const std::vector<char> zeros(498, 0);
  const std::vector<char> no_nul(498, 'a');
  const struct {
    int type;
    const char* body;
    int length;
    int result;
  } cases[] = {
      {MSG_EVENT, zeros.data(), 40, 0},
      {MSG_EVENT, zeros.data(), 39, -1},
      {MSG_EVENT, zeros.data(), 41, -1},
      {MSG_NETEVENT, zeros.data(), 73, 0},
      {MSG_PAGE, zeros.data(), 259, 0},
      {MSG_AUDIO, zeros.data(), 124, 0},
      {MSG_FOLLOW_EVENT, zeros.data(), 71, 0},
      {MSG_FORWARD_EVENT, zeros.data(), 104, 0},
      {MSG_NAME_LOOKUP, zeros.data(), 39, 0},
      {MSG_RF_PAGE, zeros.data(), 164, 0},
      {MSG_PHONE_PAGE, zeros.data(), 164, 0},
      {MSG_EMAIL, zeros.data(), 365, 0},
      {MSG_FOREIGN_PAGE, zeros.data(), 162, 0},
      {MSG_DIAL_REQUEST, zeros.data(), 32, 0},
      {MSG_SMDB_QUERY, zeros.data(), 496, 0},
      {MSG_SMDB_RESULT, zeros.data(), 496, 0},
      {MSG_QUICK_PAGE, zeros.data(), 52, 0},
      {MSG_APP_PAGE, zeros.data(), 204, 0},
      {MSG_ANNUN_LIST, zeros.data(), 497, 0},
      {MSG_CLIENT_OFF, zeros.data(), 1, 0},
      {MSG_RECORD_EVENT, zeros.data(), 98, 0},
      {MSG_ANNUN_UPDATE, zeros.data(), 136, 0},
      {MSG_SME_UNUSED, zeros.data(), 16, 0},
      {MSG_KEEPALIVE, nullptr, 0, 0},
      // Event with payload: the 40-byte event and anything behind it.
      {MSG_EVENT_PAYLOAD, zeros.data(), 40, 0},
      {MSG_EVENT_PAYLOAD, zeros.data(), 498, 0},
      {MSG_EVENT_PAYLOAD, zeros.data(), 39, -1},
      // Text bodies end with their NUL inside the body.
      {MSG_DB_REQUEST, "1 select", 9, 0},
      {MSG_DB_REQUEST, no_nul.data(), 498, -1},
      {MSG_DB_RESULT, "", 1, 0},
      {MSG_DB_RESULT, "x", 0, -1},
      {MSG_CLIENT_TEXT, "W 1 2", 6, 0},
      {MSG_CLIENT_TEXT, nullptr, 6, -1},
      {MSG_DB_UNUSED, nullptr, 0, 0},
      {MSG_SME_UNUSED2, zeros.data(), 77, 0},
      // Nothing is longer than the largest body, and unused types never fit.
      {MSG_DB_UNUSED, zeros.data(), 499, -1},
      {6, zeros.data(), 0, -1},
      {MSG_EVENT, zeros.data(), -40, -1},
  };
  for (const auto& c : cases) {
    // Each failure reports the type and length, since many cases share one type.
    EXPECT_EQ(CheckMessageBody(c.type, c.body, c.length), c.result) << "type " << c.type << " length " << c.length;
  }
}

}  // namespace
