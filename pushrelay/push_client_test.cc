// The push payload and the reading of the service's answers.
#include "pushrelay/push_client.h"

#include <gtest/gtest.h>

namespace {

TEST(PushPayload, KeysInOrderAndBadTextReplaced) {
  EXPECT_EQ(
      BuildPushPayload({"TEST pushrelay", 1, 1, 1, 1, 1}),
      R"({"aps":{"alert":"TEST pushrelay","badge":1,"sound":"track1.wav"},"auend":1,"channelid":1,"screenid":1})");
  EXPECT_EQ(BuildPushPayload({"PAUEND", 0, 0, 0, 0, 1}),
            R"({"aps":{"alert":"PAUEND","badge":0,"sound":"track0.wav"},"auend":1,"channelid":0,"screenid":0})");
  // Text is the server's, in any bytes: broken UTF-8 is replaced, quotes
  // and controls escaped.
  EXPECT_EQ(BuildPushPayload({"a\xff\"\n", 9, 1, 0, 2, 0}),
            "{\"aps\":{\"alert\":\"a\xef\xbf\xbd\\\"\\n\",\"badge\":1,\"sound\":\"track9.wav\"},\"auend\":0,"
            "\"channelid\":2,\"screenid\":0}");
}

TEST(PushResponse, PushIdFromItsHeaderOnly) {
  const struct {
    const char* line;
    bool is_id;
    const char* id;
  } cases[] = {
      {"apns-id: 4B2A-77\r\n", true, "4B2A-77"},
      {"APNS-ID:\t 9 \r\n", true, "9"},
      {"apns-id:\r\n", true, ""},
      {"apns-id", false, "kept"},
      {"content-type: text/plain\r\n", false, "kept"},
      {"x-apns-id: 1\r\n", false, "kept"},
  };
  for (const auto& c : cases) {
    std::string id = "kept";
    EXPECT_EQ(ReadPushIdHeader(c.line, &id), c.is_id) << c.line;
    EXPECT_EQ(id, c.id) << c.line;
  }
}

TEST(PushResponse, ReasonOrDecodingError) {
  const struct {
    const char* body;
    bool ok;
    const char* reason;
  } cases[] = {
      {"", true, ""},
      {"  \n", true, ""},
      {R"({"reason":"BadDeviceToken"})", true, "BadDeviceToken"},
      {R"({"reason":"Unregistered","timestamp":1})", true, "Unregistered"},
      {R"({"other":1})", true, ""},
      {R"({"reason":5})", true, ""},
      {"not json", false, ""},
      {R"(["reason"])", false, ""},
      {R"("BadDeviceToken")", false, ""},
      {R"({"reason":"x")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string reason = "unset", error;
    EXPECT_EQ(ReadResponseReason(c.body, &reason, &error), c.ok);
    if (c.ok) EXPECT_EQ(reason, c.reason);
    else EXPECT_EQ(error, "response body is not a JSON object");
  }
}

}  // namespace
