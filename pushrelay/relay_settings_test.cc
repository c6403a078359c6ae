// The relay's settings file: its form, its required fields and its mode.
#include "pushrelay/relay_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/harness/test_support.h"

namespace {

// The text covers a comment line, a blank line, no blanks around '=', a leading tab and trailing
// blanks. It leaves endpoint and ca_file unset.
const char kComplete[] =
    "# provider key and ids\n"
    "auth_key = 2d2d\n"
    "key_id=ABCDE12345\n"
    "\tteam_id =  TEAM123456  \n"
    "\n"
    "topic = org.example.staff.voip\n"
    "test_token = 00ff\n";

TEST(RelaySettings, ReadsNameValueLinesWithDefaults) {
  RelaySettings s;
  std::string error;
  ASSERT_TRUE(ParseRelaySettings(kComplete, &s, &error)) << error;
  EXPECT_EQ(s.auth_key, "2d2d");
  EXPECT_EQ(s.key_id, "ABCDE12345");
  EXPECT_EQ(s.team_id, "TEAM123456");
  EXPECT_EQ(s.topic, "org.example.staff.voip");
  EXPECT_EQ(s.test_token, "00ff");
  // endpoint is absent from the text, so it must keep the RelaySettings default.
  EXPECT_EQ(s.endpoint, RelaySettings().endpoint);
  EXPECT_EQ(s.ca_file, "");

  // The optional lines appended after the complete text must override both defaults.
  ASSERT_TRUE(ParseRelaySettings(std::string(kComplete) + "endpoint = https://localhost:8443\nca_file = /x/ca.pem\n",
                                 &s, &error));
  EXPECT_EQ(s.endpoint, "https://localhost:8443");
  EXPECT_EQ(s.ca_file, "/x/ca.pem");
}

TEST(RelaySettings, RefusesBrokenText) {
  struct Case {
    std::string text;
    const char* fault;
  } cases[] = {
      {"auth_key = 2d\nkey_id = K\nteam_id = T\ntopic = t\n", "missing setting test_token"},
      {std::string(kComplete) + "colour = red\n", "unknown setting \"colour\""},
      {std::string(kComplete) + "just words\n", "is not name = value"},
      {std::string(kComplete) + "endpoint =\n", "setting endpoint is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RelaySettings s;
    std::string error;
    EXPECT_FALSE(ParseRelaySettings(c.text, &s, &error));
    EXPECT_NE(error.find(c.fault), std::string::npos) << error;
  }
}

TEST(RelaySettings, FileMustBeReadableByItsOwnerOnly) {
  testing_support::TempDir dir;
  const std::string path = RelaySettingsPath(dir.path());
  EXPECT_EQ(path, dir.path() + "/pushrelay.conf");
  RelaySettings s;
  std::string error;
  // The file does not exist yet, so the error is the open failure's system text.
  EXPECT_FALSE(LoadRelaySettings(path, &s, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;

  dir.Write("pushrelay.conf", kComplete);
  // Each mode gives group or others at least one bit, read or write, so each is refused.
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    chmod(path.c_str(), mode);
    EXPECT_FALSE(LoadRelaySettings(path, &s, &error)) << std::oct << mode;
    EXPECT_NE(error.find("too open"), std::string::npos) << error;
  }
  // Modes with owner bits only load successfully.
  for (mode_t mode : {0600, 0400}) {
    chmod(path.c_str(), mode);
    EXPECT_TRUE(LoadRelaySettings(path, &s, &error)) << std::oct << mode << ": " << error;
    EXPECT_EQ(s.key_id, "ABCDE12345");
  }
}

}  // namespace
