// The real server with the demo care home and clients on its event port:
// an LCD panel gets its watchdog, LEDs and idle screen in the brand of the
// brand file, a button moves it to the calls list, the panel fault stands
// until it connects and the volume goes to the (recording) mixer; a media
// gateway's telephone port dials a station and hears its tones; an API
// client's foreign-device events start and end a bed sensor's call.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::ReadFile;
using namespace std::chrono_literals;

class PanelAndPhoneE2E : public testing_support::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    std::ofstream("/usr/local/kv742/data/brand") << "1\n";
    StartServer();
  }
  void TearDown() override {
    if (server_.pid() > 0) {
      server_.Kill(SIGTERM);
      EXPECT_EQ(server_.Wait(20s), 0) << Tail();
    }
  }
  // Waits for the writer's record of fault 75 starting or ending.
  static bool PanelFault(LineClient* writer, const std::string& what) {
    std::string line;
    while (writer->WaitForLine("NETEVTMSG " + what + " ", &line, 30s)) {
      std::istringstream words(line);
      std::string w[3];
      for (std::string& x : w) words >> x;
      if (w[2] == "75") return true;
    }
    return false;
  }
};

TEST_F(PanelAndPhoneE2E, PanelShowsItsScreensAndItsFaultEndsWhenItConnects) {
  LineClient writer;
  Identify(&writer, "CLIENT EVENTWRITER\n");
  ASSERT_TRUE(PanelFault(&writer, "FaultStart")) << Tail();

  LineClient panel;
  Identify(&panel, "CLIENT LCD\n");
  std::string line;
  ASSERT_TRUE(panel.WaitForLine("W 90", &line, 20s)) << Tail();
  ASSERT_TRUE(panel.WaitForLine("D 2 ", &line, 20s)) << Tail();
  ASSERT_TRUE(panel.WaitForLine("L 0 \"    Calder ", &line, 20s)) << Tail();
  EXPECT_EQ(line.size(), std::string("L 0 \"    Calder  9:05  >\"").size()) << line;
  EXPECT_TRUE(PanelFault(&writer, "FaultEnd")) << Tail();

  ASSERT_TRUE(panel.Send("B 4\n"));  // right: the calls list
  EXPECT_TRUE(panel.WaitForLine("L 0 \"<      Calls       >\"", &line, 20s)) << Tail();

  if (access("/usr/bin/amixer", X_OK) != 0) GTEST_SKIP() << "alsa-utils not installed (ward.sh installs it)";
  const std::string sounds = ReadFile("/usr/local/kv742/sound_commands");
  EXPECT_NE(sounds.find("amixer -c 0 set Master playback 6%\n"), std::string::npos) << sounds;
}

TEST_F(PanelAndPhoneE2E, TelephonePortDialsAStationAndHearsItsTones) {
  LineClient gateway;
  Identify(&gateway, "CLIENT MG\n");
  // The gateway's arrival puts every port on hook first.
  ASSERT_TRUE(server_.WaitForOutput("PhoneSession_Idle_OnHook_Unexpected", 20s)) << Tail();
  ASSERT_TRUE(gateway.Send("DIALEVENT 0 OffHook\n"));
  std::string line;
  ASSERT_TRUE(gateway.WaitForLine("PlayDialTone", &line, 20s)) << Tail();
  EXPECT_EQ(line, "DIALEVENT 0 PlayDialTone");
  // Name dialing is on in the demo: the leading '#' makes it a number, the
  // station module 1, port 0, address 1.
  for (const char* key : {"DialPound", "Dial2", "Dial0", "Dial1", "Dial0", "Dial0", "Dial1", "DialStar"})
    ASSERT_TRUE(gateway.Send(std::string("DIALEVENT 0 ") + key + "\n"));
  ASSERT_TRUE(gateway.WaitForLine("PlayConfirmTone", &line, 20s)) << Tail();
  ASSERT_TRUE(gateway.Send("DIALEVENT 0 Dial2\n"));  // monitoring is for zones only
  EXPECT_TRUE(gateway.WaitForLine("PlayFailureTone", &line, 20s)) << Tail();
}

// A foreign-device event as an interface program sends it: to type 75 at
// line and address 255, the device's index in the first argument.
std::string ForeignEvent(const std::string& name, int index) {
  return "EVTMSG " + name + " " + std::to_string(index) + " 0 0 0 79 0 0 0 2 79 75 255 255 0 \" \" \"\"\n";
}

TEST_F(PanelAndPhoneE2E, ForeignEventsFromAnInterfaceStartAndEndACall) {
  LineClient writer;
  Identify(&writer, "CLIENT EVENTWRITER\n");
  LineClient api;
  Identify(&api, "CLIENT API\n");
  std::string line;
  // The demo's bed sensor in room 101 is foreign device 0; its input 0 is a routine call.
  ASSERT_TRUE(api.Send(ForeignEvent("ForeignStart0", 0)));
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, 20s)) << Tail();
  ASSERT_TRUE(api.Send(ForeignEvent("ForeignEnd0", 0)));
  EXPECT_TRUE(writer.WaitForLine("NETEVTMSG CallEnd ", &line, 20s)) << Tail();
}

}  // namespace
