// A paired monitor re-paired while its former master goes on reporting: the
// real server on the demo care home plus a fixture (controller modules 12
// and 13; monitor 5, an API paired monitor of master 70 on module 12), the
// project's test peer playing both modules in a second namespace over a veth
// pair on 192.0.2 (each plays its master 70, line 2 address 6), and an
// external-API client on the event port that hears the monitor's audio.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/modpeer.h"
#include "tests/harness/peer_server_test.h"
#include "tests/harness/station_party.h"
#include "tests/harness/stationpeer.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using modpeer::Frame;
using testing_support::LineClient;

constexpr int kOld = 12;
constexpr int kNew = 13;
constexpr int kMasterIndex = 70;  // line 2, address 6
constexpr int kAudioConnected = 2176;
constexpr int kAreYouThere = 2198;
const std::string kAnnunciation = "call stationannunciation 2 6";

const char kFixture[] =
    "; Controllers 12 and 13, and monitor 5 paired with the master at line 2 address 6 of 12.\n"
    "TABLE Module\n"
    "RECORD 12 1 0 0 \"\" \"Fixture controller\"\n"
    "RECORD 13 1 0 0 \"\" \"Second controller\"\n"
    "TABLE Monitor\n"
    "RECORD 5 1 0 3 \"PAIRED5\" 1 6 0 \"\" 3 0 0 12 70 [1] [1-255] 0\n";

class PairedMasterE2E : public testing_support::StationPeerServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StationPeerServerTest::SetUp());
    work_.Write("default.tbl", DemoFile("default.tbl") + "\nINCLUDE paired_master.tbl\n");
    work_.Write("paired_master.tbl", kFixture);
  }

  // Master 70 of `module` reports its audio to ROOM105 of its own line 1.
  bool ReportAudio(int module, const char* name) {
    Frame report;
    return station_.MasterEvent(module, kMasterIndex, kAudioConnected,
                                testing_support::StationParty(module, 1, 5, name), &report) &&
           peer_->Send(module, report);
  }
};

TEST_F(PairedMasterE2E, ARePairedMonitorDropsItsFormerMasterAndAsksTheNewOneWhileTheOldGoesOnReporting) {
  const uint8_t zones[32] = {0x12};
  const uint8_t calls[32] = {0x0E};
  for (int module : {kOld, kNew}) {
    station_.Script(module, kAnnunciation, modpeer::BitMapText(zones) + " " + modpeer::BitMapText(calls) + " 7");
    station_.PlayMaster(module, kMasterIndex);
  }
  ASSERT_TRUE(MakeStationPeer({100 + kOld, 100 + kNew}));
  peer_->Start();
  ASSERT_NO_FATAL_FAILURE(StartServer());

  LineClient client;
  ASSERT_TRUE(client.Connect(kEventPort, 20s));
  ASSERT_TRUE(client.Send("CLIENT EXTAPI\n"));
  ASSERT_TRUE(client.Send("EVTMSG ExtAPIClientConnected 0 0 0 0 79 0 0 5 2 79 255 0 5 0 \" \" \"\"\n"));

  ASSERT_TRUE(ConnectModules({kOld, kNew}));

  // Paired with module 12's master: it answers, and its audio to ROOM105
  // reaches the client.
  ASSERT_TRUE(peer_->WaitFrames([](const auto& f) { return CountEvents(f, kOld, kAreYouThere) > 0; }, 30s)) << Tail();
  ASSERT_TRUE(peer_->WaitFrames([&](const auto&) { return CountStatements(kOld, kAnnunciation) > 0; }, 30s)) << Tail();
  ASSERT_TRUE(ReportAudio(kOld, "ROOM105"));
  std::string audio;
  ASSERT_TRUE(client.WaitForLine("EVTMSG PairedMasterAudioConnected ", &audio, 30s)) << Tail();
  EXPECT_NE(audio.find(" 12 60 1 5 2 79 51 0 5 "), std::string::npos) << audio;
  EXPECT_EQ(CountEvents(peer_->Frames(), kNew, kAreYouThere), 0);

  // Re-paired with module 13's master: the audio party is dropped and
  // module 13 is asked, while module 12 goes on reporting every 2 s.
  const std::string answer = Ask("update monitor set pairedmodule = 13 where index = 5");
  ASSERT_NE(answer.find("OK"), std::string::npos) << answer;
  ASSERT_TRUE(client.WaitForLine("EVTMSG PairedMasterAudioDisconnected ", &audio, 30s)) << Tail();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (CountEvents(peer_->Frames(), kNew, kAreYouThere) == 0 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(ReportAudio(kOld, "ROOM105"));
    peer_->WaitFrames([](const auto& f) { return CountEvents(f, kNew, kAreYouThere) > 0; }, 2s);
  }
  ASSERT_GT(CountEvents(peer_->Frames(), kNew, kAreYouThere), 0) << Tail();
  ASSERT_TRUE(ReportAudio(kOld, "ROOM105"));
  EXPECT_TRUE(server_.WaitForOutput("PairedMaster: event 2176 from module 12 ", 30s)) << Tail();

  // Module 13's master answers: the monitor asks for its annunciation, and
  // takes its audio; module 12's report never reached the client again.
  EXPECT_TRUE(peer_->WaitFrames([&](const auto&) { return CountStatements(kNew, kAnnunciation) > 0; }, 30s)) << Tail();
  ASSERT_TRUE(ReportAudio(kNew, "ROOM205"));
  ASSERT_TRUE(client.WaitForLine("EVTMSG PairedMasterAudioConnected ", &audio, 30s)) << Tail();
  EXPECT_NE(audio.find(" 13 60 1 5 2 79 51 0 5 "), std::string::npos) << audio;
  EXPECT_NE(audio.find("ROOM205"), std::string::npos) << audio;
}

}  // namespace
