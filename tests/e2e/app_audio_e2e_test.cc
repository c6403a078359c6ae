// A staff app talks to a bedside station through the real server: the app
// dials the station by name (Rose Ward's controller, played by the test
// peer as module 1 at 192.0.2.101, finds it), presses Talk, and the server
// joins the station's stream and the app through the RTP proxy (a scripted
// stand-in on 127.0.0.1:50222 that moves no media).
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_server.h"
#include "tests/harness/audiopeer.h"
#include "tests/harness/modpeer.h"
#include "tests/harness/peer_server.h"
#include "tests/harness/rtp_proxy_peer.h"
#include "tests/harness/test_support.h"
#include "wire/am_msg.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"

namespace {

using namespace std::chrono_literals;
using modpeer::Frame;
using rtpproxy_peer::FakeRtpProxy;
using testing_support::DemoServerWithPeer;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
constexpr uint16_t kEventPort = 50070;
constexpr int kApp = 0;
constexpr int kAppAudioPort = 5004;
// Station 1 on line 1 of Rose Ward's controller: media port 9004 + 8.
constexpr int kStationLine = 1;
constexpr int kStationAddress = 1;
constexpr int kNameLookupStationFound = 347;

class AppAudioE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
    ASSERT_TRUE(proxy_.ok());
    proxy_.Script('U', {"U0 35000"});
    proxy_.Script('L', {"L0 35002"});
    proxy_.Script('D', {"D0 0"});
  }
  void TearDown() override {
    // Under the sanitizers the server's findings land in its log.
    for (const char* finding : {"runtime error", "AddressSanitizer"})
      EXPECT_EQ(demo_.server().output().find(finding), std::string::npos) << finding << "\n" << Tail();
  }
  std::string Tail() { return demo_.Tail(); }

  // The server with module 1 played by the peer: it finds the station by
  // any name and answers audio requests as `answer` says.
  void Start(modpeer::AudioAnswer answer) {
    ASSERT_TRUE(demo_.Prepare({101}));
    modpeer::AudioScript script;
    script.answer = answer;
    audio_.Script(1, script);
    demo_.peer().rules.Add(audio_.MakeRule());
    demo_.peer().rules.Add({MSG_NAME_LOOKUP, -1, -1, [](const Frame& f) { return FoundStation(f); }});
    ASSERT_TRUE(demo_.Start());
    ASSERT_TRUE(demo_.AddModule(1));
    ASSERT_TRUE(demo_.peer().WaitConnected(1, 30s)) << Tail();
  }

  // Module 1's database finds the station for any name, as the server's
  // own would answer a lookup for its module.
  static std::vector<Frame> FoundStation(const Frame& request) {
    DBNameLookupRecord asked;
    if (request.body.size() != sizeof asked) return {};
    std::memcpy(&asked, request.body.data(), sizeof asked);
    EVTMSG e;
    std::memset(&e, 0, sizeof e);
    e.type = kNameLookupStationFound;
    e.data2 = 1;
    e.src_module = 1;
    e.src_line = kStationLine;
    e.src_address = kStationAddress;
    e.dst_type = asked.device_type;
    e.dst_module = asked.device_module;
    e.dst_line = asked.device_port;
    e.dst_address = asked.device_address;
    Frame f = modpeer::MakeFrame(MSG_EVENT, 8, 1, 9, request.header.src_module, &e, sizeof e);
    f.header.dst_tag1 = e.dst_line;
    f.header.dst_tag2 = e.dst_address;
    return {f};
  }

  // Reads the app's lines until one is exactly `wanted`.
  bool WaitForAppLine(const std::string& wanted, std::chrono::milliseconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < until) {
      if (!app_.ReadLine(
              &line, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) {
        return false;
      }
      seen_.push_back(line);
      if (line == wanted) return true;
    }
    return false;
  }
  std::string Seen() {
    std::string out;
    for (size_t k = seen_.size() > 40 ? seen_.size() - 40 : 0; k < seen_.size(); ++k) out += seen_[k] + "\n";
    return out;
  }
  // The next command the proxy got.
  std::string NextCommand(std::chrono::milliseconds timeout = 30s) {
    if (!proxy_.WaitForCommands(taken_ + 1, static_cast<int>(timeout.count()))) return "(none)";
    return proxy_.Commands()[taken_++];
  }

  // The app connects, dials the station by name and presses Talk: "AUC".
  void TalkToTheStation() {
    ASSERT_TRUE(app_.Connect(kEventPort, 20s)) << Tail();
    ASSERT_TRUE(
        app_.Send("CLIENT APP [3] " + std::to_string(kApp) + " \"0123456789abcdef0123456789abcdef0123\" 0 320 568\n"));
    // The call list is drawn.
    ASSERT_TRUE(WaitForAppLine("F")) << Seen() << Tail();
    ASSERT_TRUE(app_.Send("B 6\n"));   // Dial
    ASSERT_TRUE(app_.Send("B 12\n"));  // E
    ASSERT_TRUE(app_.Send("B 40\n"));  // Enter: the lookup
    ASSERT_TRUE(demo_.server().WaitForOutput("StationFound", 30s)) << Tail();
    ASSERT_TRUE(app_.Send("B 29\n"));  // Talk
    ASSERT_TRUE(WaitForAppLine("AUC")) << Seen() << Tail();
    ASSERT_TRUE(demo_.server().WaitForOutput("Sent 'AUC' to app", 30s)) << Tail();
  }

  FakeRtpProxy proxy_{50222};
  size_t taken_ = 0;
  modpeer::AudioPeer audio_;
  DemoServerWithPeer demo_;
  LineClient app_;
  std::vector<std::string> seen_;
};

TEST_F(AppAudioE2E, TalkJoinsTheStationAndTheAppThroughTheProxyAndEndsWhenNoRtpComes) {
  proxy_.Script('Q', {"Q0 60 0 5 0 0"});  // the count never grows
  Start(modpeer::AudioAnswer::kSuccess);
  TalkToTheStation();
  ASSERT_TRUE(app_.Send("AUNE " + std::to_string(kAppAudioPort) + "\n"));
  // The station's stream from its module, and the app as the connection shows it.
  EXPECT_EQ(NextCommand(), "U0 UieZ20 0 192.0.2.101 9012 xyz");
  EXPECT_EQ(NextCommand(), "L0 LeiZ20 0 127.0.0.1 5004 xyz");
  // The station's audio goes to the callee leg's proxy port.
  ASSERT_TRUE(demo_.peer().WaitFrames(
      [&](const std::vector<Frame>&) { return !audio_.Seen(AUDIO_DEST_REQUEST, 1).empty(); }, 30s))
      << Tail();
  const AM_MSG request = audio_.Seen(AUDIO_DEST_REQUEST, 1)[0].message;
  EXPECT_EQ(request.media_port, 35002);
  EXPECT_EQ(request.dst_port, kStationLine);
  EXPECT_EQ(request.dst_address, kStationAddress);
  // The app sends its audio to the caller leg's port.
  ASSERT_TRUE(WaitForAppLine("AUFE 35000")) << Seen() << Tail();

  // Two equal packet counts five seconds apart: the session ends.
  EXPECT_EQ(NextCommand(20s), "Q0 Q 0 xyz");
  EXPECT_EQ(NextCommand(20s), "Q0 Q 0 xyz");
  ASSERT_TRUE(demo_.server().WaitForOutput("No RTP coming from mobile app. Ending call.", 30s)) << Tail();
  EXPECT_EQ(NextCommand(), "D0 D 0 xyz");
  EXPECT_TRUE(WaitForAppLine("AUEND")) << Seen() << Tail();
}

TEST_F(AppAudioE2E, RefusedAudioShowsTheFailureAndTearsTheProxySessionDown) {
  Start(modpeer::AudioAnswer::kFailure);
  TalkToTheStation();
  ASSERT_TRUE(app_.Send("AUNE " + std::to_string(kAppAudioPort) + "\n"));
  EXPECT_EQ(NextCommand(), "U0 UieZ20 0 192.0.2.101 9012 xyz");
  EXPECT_EQ(NextCommand(), "L0 LeiZ20 0 127.0.0.1 5004 xyz");
  EXPECT_EQ(NextCommand(), "D0 D 0 xyz");
  std::string line;
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < until && app_.ReadLine(&line, 30s)) {
    seen_.push_back(line);
    shown = line.find("\"Audio channel busy or station incapable of audio.\"") != std::string::npos;
  }
  EXPECT_TRUE(shown) << Seen() << Tail();
  // No AUFE: the app never sends audio to the proxy.
  for (const std::string& l : seen_) EXPECT_NE(l.rfind("AUFE", 0), 0u) << l;
}

}  // namespace
