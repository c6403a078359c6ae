// The selected station and a paired monitor end to end: the real server on
// the demo care home plus a fixture (controller module 12; monitor 5, an API
// paired monitor of master 12/70, that is line 2 address 6), the project's
// test peer playing module 12 in a second namespace over a veth pair on
// 192.0.2 (its database answers the station statements from a script, its
// master answers and reports), and an external-API client on the event port.
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/modpeer.h"
#include "tests/harness/station_party.h"
#include "tests/harness/stationpeer.h"
#include "tests/harness/peer_server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using modpeer::Frame;
using testing_support::LineClient;

constexpr uint16_t kEventPort = 50070;
constexpr int kModule = 12;
constexpr int kMasterIndex = 70;  // line 2, address 6

const char kFixture[] =
    "; Controller 12 and monitor 5, paired with the master at line 2 address 6 on it.\n"
    "TABLE Module\n"
    "RECORD 12 1 0 0 \"\" \"Fixture controller\"\n"
    "TABLE Monitor\n"
    "RECORD 5 1 0 3 \"PAIRED5\" 1 6 0 \"\" 3 0 0 12 70 [1] [1-255] 0\n";

// An event line of the external-API client for monitor 5 (port 0, address 5).
std::string ClientEvent(const std::string& name, int src_module, int src_type, int src_line, int src_address) {
  return "EVTMSG " + name + " 0 0 0 0 " + std::to_string(src_module) + " " + std::to_string(src_type) + " " +
         std::to_string(src_line) + " " + std::to_string(src_address) + " 2 79 255 0 5 0 \" \" \"\"\n";
}

class SelectedStationE2E : public testing_support::StationPeerServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StationPeerServerTest::SetUp());
    work_.Write("default.tbl", DemoFile("default.tbl") + "\nINCLUDE selected_station.tbl\n");
    work_.Write("selected_station.tbl", kFixture);
  }

  bool WaitStatements(const std::string& text, int count, std::chrono::milliseconds timeout) {
    return peer_->WaitFrames([&](const auto&) { return CountStatements(kModule, text) >= count; }, timeout);
  }
};

TEST_F(SelectedStationE2E, APairedMonitorFollowsItsMasterOnModule12AndRelaysTheClientsSelection) {
  const std::string annunciation = "call stationannunciation 2 6";
  const std::string name_query = "select archname from station where port = 1 and address = 4";
  // Zones 1 and 4, call types 1-3, fault filter 7 (which has no record).
  const uint8_t zones[32] = {0x12};
  const uint8_t calls[32] = {0x0E};
  uint8_t every[32];
  memset(every, 0xFF, sizeof every);
  station_.Script(kModule, annunciation, modpeer::BitMapText(zones) + " " + modpeer::BitMapText(calls) + " 7");
  station_.Script(kModule, name_query, "\"Room 104 Window\" ");
  station_.PlayMaster(kModule, kMasterIndex);

  ASSERT_TRUE(MakeStationPeer({100 + kModule}));
  peer_->Start();

  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const char* line :
       {"InitDefinedZoneOrdering: loaded 4 zones\n", "InitDefinedCallTypeOrdering: loaded 17 calltypes\n",
        "InitDefinedCheckInTimeOrderingAndRepresentation: loaded 2 checkin times\n",
        "InitDefinedRoundingScheduleOrderingAndRepresentation: loaded 0 rounding schedules\n"}) {
    EXPECT_NE(server_.output().find(line), std::string::npos) << line;
  }

  // The external-API client is there before the master answers.
  LineClient client;
  ASSERT_TRUE(client.Connect(kEventPort, 20s));
  ASSERT_TRUE(client.Send("CLIENT EXTAPI\n"));
  ASSERT_TRUE(client.Send(ClientEvent("ExtAPIClientConnected", 79, 0, 0, 5)));

  // Module 12 announces itself with the server's checksum and is dialled.
  ASSERT_TRUE(ConnectModules({kModule}));

  // The monitor asks for its master (2198, at most 10 s apart) and the
  // master's 2172 connects it; the connection asks for the annunciation.
  ASSERT_TRUE(peer_->WaitFrames([](const auto& f) { return CountEvents(f, kModule, 2198) > 0; }, 30s)) << Tail();
  modpeer::MasterEventSeen ask;
  for (const modpeer::MasterEventSeen& seen : station_.MasterEvents()) {
    if (seen.event.type == 2198) {
      ask = seen;
      break;
    }
  }
  ASSERT_EQ(ask.event.type, 2198);
  EXPECT_EQ(ask.event.dst_module, kModule);
  EXPECT_EQ(ask.event.dst_type, 115);
  EXPECT_EQ(ask.event.dst_line, 2);
  EXPECT_EQ(ask.event.dst_address, 6);
  EXPECT_EQ(ask.event.src_module, 79);
  EXPECT_EQ(ask.event.src_line, 0);
  EXPECT_EQ(ask.event.src_address, 5);
  ASSERT_TRUE(WaitStatements(annunciation, 1, 30s)) << Tail();
  EXPECT_TRUE(server_.WaitForOutput("\"entry Connected sm APIPairedMasterConnection\" mach = 56 79:0:5", 30s))
      << Tail();
  for (const modpeer::StatementSeen& s : station_.Statements()) {
    if (annunciation != s.record.text) continue;
    EXPECT_EQ(s.record.result_event, 2182);
    EXPECT_EQ(s.record.requester_type, 56);
    EXPECT_EQ(s.record.requester_module, 79);
    EXPECT_EQ(s.record.requester_line, 0);
    EXPECT_EQ(s.record.requester_address, 5);
  }

  // The answer becomes the monitor's zones and filters, and the client gets
  // them as the 2181 record: the third map is every fault, filter 7 having
  // no record.
  std::string update;
  ASSERT_TRUE(client.WaitForLine("ANNUNUPDATE PairedMasterAnnunciationChange ", &update, 30s)) << Tail();
  EXPECT_NE(update.find(" 12 50 2 6 "), std::string::npos) << update;
  EXPECT_NE(update.find(modpeer::BitMapText(zones) + modpeer::BitMapText(calls) + modpeer::BitMapText(every)),
            std::string::npos)
      << update;
  const std::string record = Ask("select zones callfilter faultfilter from monitor where index = 5");
  EXPECT_NE(record.find(modpeer::BitMapText(zones) + " " + modpeer::BitMapText(calls) + " 7 "), std::string::npos)
      << record;

  // The master's reports: its annunciation changed (asked again), its audio
  // to station 12/1/4 (the client hears it).
  Frame report;
  ASSERT_TRUE(station_.MasterEvent(kModule, kMasterIndex, 2181, EVTMSG{}, &report));
  const int asked_before = CountStatements(kModule, annunciation);
  ASSERT_TRUE(peer_->Send(kModule, report));
  EXPECT_TRUE(WaitStatements(annunciation, asked_before + 1, 30s)) << Tail();
  ASSERT_TRUE(station_.MasterEvent(kModule, kMasterIndex, 2176,
                                   testing_support::StationParty(kModule, 1, 4, "Room 104"), &report));
  ASSERT_TRUE(peer_->Send(kModule, report));
  std::string audio;
  ASSERT_TRUE(client.WaitForLine("EVTMSG PairedMasterAudioConnected ", &audio, 30s)) << Tail();
  EXPECT_NE(audio.find(" 12 60 1 4 2 79 51 0 5 "), std::string::npos) << audio;
  // Its audio ends, incoming audio from an unknown party, the end, page
  // audio: each reaches the client as the monitor's own report.
  const std::pair<int, const char*> audio_changes[] = {{2177, "PairedMasterAudioDisconnected"},
                                                       {2174, "PairedMasterIncomingAudioConnected"},
                                                       {2177, "PairedMasterAudioDisconnected"},
                                                       {2175, "PairedMasterPageAudioConnected"}};
  for (const auto& [code, name] : audio_changes) {
    ASSERT_TRUE(station_.MasterEvent(kModule, kMasterIndex, code, EVTMSG{}, &report));
    ASSERT_TRUE(peer_->Send(kModule, report));
    ASSERT_TRUE(client.WaitForLine(std::string("EVTMSG ") + name + " ", &audio, 30s)) << name << Tail();
    EXPECT_NE(audio.find(" 79 51 0 5 "), std::string::npos) << audio;
  }

  // The client selects station 12/1/4: its name comes from module 12 and the
  // selection reaches the master as 2161 with it, cut to 8 characters.
  const int selections_before = CountEvents(peer_->Frames(), kModule, 2161);
  ASSERT_TRUE(client.Send(ClientEvent("StationSelected", kModule, '<', 1, 4)));
  ASSERT_TRUE(WaitStatements(name_query, 1, 30s)) << Tail();
  ASSERT_TRUE(peer_->WaitFrames([&](const auto& f) { return CountEvents(f, kModule, 2161) > selections_before; }, 30s))
      << Tail();
  const std::vector<Frame> frames = peer_->Frames();
  const Frame* selected = nullptr;
  for (const Frame& f : frames)
    if (f.module == kModule && f.header.msgtype == 0 && f.Code() == 2161) selected = &f;
  ASSERT_NE(selected, nullptr);
  ASSERT_EQ(selected->body.size(), sizeof(EVTMSG));
  EVTMSG e;
  memcpy(&e, selected->body.data(), sizeof e);
  EXPECT_EQ(selected->header.dst_queue, 9);
  EXPECT_EQ(e.dst_module, kModule);
  EXPECT_EQ(e.dst_type, 115);
  EXPECT_EQ(e.dst_line, 2);
  EXPECT_EQ(e.dst_address, 6);
  EXPECT_EQ(e.src_module, kModule);
  EXPECT_EQ(e.src_line, 1);
  EXPECT_EQ(e.src_address, 4);
  EXPECT_EQ(std::string(e.name, strnlen(e.name, sizeof e.name)), "Room 104");
  EXPECT_NE(server_.output().find("ProcessStationName: result \"\"Room 104 Window\" \""), std::string::npos) << Tail();
}

}  // namespace
