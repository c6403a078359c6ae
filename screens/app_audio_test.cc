// App audio through the RTP proxy: the commands the proxy receives (a
// scripted stand-in on loopback), the events its replies become, and the
// app's audio lines.
#include "screens/app_audio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_out.h"
#include "platform/hv_sock.h"
#include "platform/settings.h"
#include "screens/screens_test_support.h"
#include "state/notices.h"
#include "state/probe_machine_test.h"
#include "state/simu.h"
#include "tests/harness/rtp_proxy_peer.h"
#include "tests/harness/test_support.h"

namespace {

using rtpproxy_peer::FakeRtpProxy;
using screens_test::ScreensTest;

// Cookie and call id of the app under test: commands carry it in decimal after the letter and in
// hex later, so 26 shows as "U26 ... 1a".
constexpr int kApp = 26;
constexpr int kModule = 12;
constexpr int kLine = 3;

// One event a probe device received, as its code, data1 and destination line and address.
struct Heard {
  int code, data1, line, address;
};
// Filled by ProbeRecord. SetUp and each reply case clear it, so every check sees only the events
// of one case.
std::vector<Heard> g_heard;
// Also queues 1999 on each event: the reply's dispatch runs the queued
// local events before it returns.
void ProbeRecord(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // A probe run outside event dispatch has nothing to record.
  if (CurrentEvent == nullptr) return;
  g_heard.push_back({CurrentEvent->type, CurrentEvent->data1, CurrentEvent->dst_line, CurrentEvent->dst_address});
  // 1999 itself queues nothing more. Otherwise each 1999 would queue another without end.
  if (CurrentEvent->type != 1999) rtQueueEvent(device, machine, 1999, 0, 0);
}
// Listens for the three reply events plus 1999, so one probe sees both the reply's event and the
// event it queued.
const ProbeMachine kProbe({kProxyCreated, kProxyConnected, kProxyStats, 1999}, &ProbeRecord);
const DeviceDef kAppProbe = {"AppProbe", kProbe.machines(), nullptr, nullptr, 116};

class AppAudioTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // Settings and the control socket are global, so both are saved here and restored in TearDown.
    saved_settings_ = GetSettings();
    saved_socket_ = RTPProxyControlSocket;
    Settings s = saved_settings_;
    // The subnet file is read from data_root. Pointing it at the temp dir lets each test write or
    // remove that file.
    s.data_root = dir_.path();
    // The server's U, L, D and Q commands go to this port, so they reach proxy_.
    s.rtp_proxy_port = proxy_.port();
    SetSettings(s);
    // With prefix 10.1.2, module 12 of type 33 streams from 10.1.2.112.
    dir_.Write("subnet", "10.1.2\n");
    // Port 0 lets the kernel pick a free port. ControlPort reads it back so proxy_ can address its
    // replies there.
    RTPProxyControlSocket = GetDgramSock("127.0.0.1", 0);
    ASSERT_GE(RTPProxyControlSocket, 0);
    // Non-blocking, so ServiceRTPProxy returns 0 at once when nothing is pending instead of
    // waiting in the "nothing pending" checks.
    fcntl(RTPProxyControlSocket, F_SETFL, fcntl(RTPProxyControlSocket, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(proxy_.ok());
    ResetInterfaceIds();
    g_heard.clear();
  }
  void TearDown() override {
    // Closes the socket this test opened before putting the saved one back.
    close(RTPProxyControlSocket);
    RTPProxyControlSocket = saved_socket_;
    SetSettings(saved_settings_);
    ResetInterfaceIds();
    ScreensTest::TearDown();
  }

  uint16_t ControlPort() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(RTPProxyControlSocket, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  dbrec::Module* AddModule(int number, int type) {
    auto* m = Add<dbrec::Module>(db_, dbtable::Module);
    m->Modnum = static_cast<uint8_t>(number);
    m->Exists = 1;
    m->Type = static_cast<uint16_t>(type);
    return m;
  }
  // Sets the app's source to module kModule, line kLine, kind 4. This is the selection
  // rtCreateProxyAudioSession builds its U from.
  Device* TalkingApp() {
    Device* app = App(kApp);
    Data(app)->source.kind = 4;
    Data(app)->source.module = kModule;
    Data(app)->source.line = kLine;
    return app;
  }
  // The next command the proxy got, waited for.
  std::string NextCommand() {
    // taken_ indexes the commands already read. "(none)" makes a missing command fail the
    // comparison rather than index past the end.
    if (!proxy_.WaitForCommands(taken_ + 1, 10000)) return "(none)";
    return proxy_.Commands()[taken_++];
  }
  // Runs one pass's reply service once the reply is there.
  int ServiceWhenReady() {
    // Up to 1000 tries 10 ms apart, about ten seconds for the reply datagram to arrive.
    for (int k = 0; k < 1000; ++k) {
      if (const int took = ServiceRTPProxy()) return took;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // The action reads CurrentEvent, so a local copy is installed for the call and cleared after,
  // keeping later Run calls eventless.
  void Run2(ActionFn action, Device* d, const EVTMSG& event) {
    EVTMSG e = event;
    CurrentEvent = &e;
    Run(action, d);
    CurrentEvent = nullptr;
  }
  static EVTMSG Event(int code, int a1, int a2 = 0, int a3 = 0) {
    EVTMSG e{};
    e.type = code;
    e.data1 = a1;
    e.data2 = a2;
    e.data3 = a3;
    return e;
  }
  // Drains every queued local event, in order. PollLocalEvent returns 0 while it still hands one
  // out.
  std::vector<int> QueuedCodes() {
    std::vector<int> codes;
    EVTMSG e;
    while (PollLocalEvent(&e) == 0) codes.push_back(e.type);
    return codes;
  }

  testing_support::TempDir dir_;
  FakeRtpProxy proxy_{0};
  // How many of proxy_.Commands() NextCommand has consumed.
  size_t taken_ = 0;
  Settings saved_settings_;
  int saved_socket_ = -1;
};

TEST_F(AppAudioTest, CommandsCarryTheCookieTheHexCallIdAndTheStationsStreamAddress) {
  struct Case {
    int module_type;
    const char* command;
  };
  for (Case c : {Case{33, "U26 UieZ20 1a 10.1.2.112 9028 xyz"}, Case{155, "U26 UieZ20 1a 10.1.2.22 9028 xyz"},
                 Case{120, "U26 UieZ20 1a 10.1.2.22 9028 xyz"}, Case{356, "U26 UieZ20 1a 10.1.2.22 9028 xyz"}}) {
    // Each case starts from a single Module record of its own type.
    db_.ClearTable(GetTableById(dbtable::Module));
    AddModule(kModule, c.module_type);
    DebugCapture log;
    Run(rtCreateProxyAudioSession, TalkingApp());
    EXPECT_EQ(NextCommand(), c.command) << c.module_type;
    EXPECT_TRUE(log.Contains(std::string("Sending to RTPProxy: ") + c.command + "\n")) << log.Text();
    // A U that goes out queues no local event. Only the failed case queues kAudioNotMade.
    EXPECT_TRUE(QueuedCodes().empty());
  }

  Device* app = TalkingApp();
  in_addr phone{};
  inet_pton(AF_INET, "10.1.2.50", &phone);
  Run2(rtSaveAppAudioPreconnectionInfo, app, Event(kAppAudioPreconnected, 0, 5004, static_cast<int32_t>(phone.s_addr)));
  Run(rtAddCalleeToProxyAudioSession, app);
  EXPECT_EQ(NextCommand(), "L26 LeiZ20 1a 10.1.2.50 5004 xyz");
  Run(rtDisconnectProxyAudio, app);
  EXPECT_EQ(NextCommand(), "D26 D 1a xyz");
  Run(rtQueryProxyStats, app);
  EXPECT_EQ(NextCommand(), "Q26 Q 1a xyz");
  // 254 is the highest index a reply may carry. In hex it is fe.
  Run(rtQueryProxyStats, App(254));
  EXPECT_EQ(NextCommand(), "Q254 Q fe xyz");
}

// Without a stream address the media would go to the broadcast address:
// no U, one log line, and the audio failure to the app.
TEST_F(AppAudioTest, NoStreamAddressSendsNoSessionAndFailsTheTalk) {
  struct Case {
    const char* why;
    bool subnet;
    int module_record;  // 0: none
    int module;         // the selected station's
    int kind;
  };
  for (Case c : {Case{"no subnet file", false, kModule, kModule, 4}, Case{"no Module record", true, 0, kModule, 4},
                 Case{"module 81", true, 81, 81, 4}, Case{"module 0", true, 0, 0, 4},
                 Case{"nothing selected", true, kModule, kModule, kSavedSourceNone}}) {
    db_.ClearTable(GetTableById(dbtable::Module));
    // A record for module 81 still yields no address, since only modules 1 to 80 form one.
    if (c.module_record != 0) AddModule(c.module_record, 33);
    if (c.subnet) {
      dir_.Write("subnet", "10.1.2\n");
    } else {
      unlink(dir_.File("subnet").c_str());
    }
    Device* app = TalkingApp();
    Data(app)->source.module = static_cast<uint8_t>(c.module);
    Data(app)->source.kind = static_cast<uint8_t>(c.kind);
    DebugCapture log;
    Run(rtCreateProxyAudioSession, app);
    EXPECT_EQ(log.Count("no stream address"), 1) << c.why << "\n" << log.Text();
    EXPECT_FALSE(log.Contains("Sending to RTPProxy")) << c.why;
    EXPECT_EQ(QueuedCodes(), std::vector<int>{kAudioNotMade}) << c.why;
    // The next command the proxy sees is this D: no U went out before it.
    Run(rtDisconnectProxyAudio, app);
    EXPECT_EQ(NextCommand(), "D26 D 1a xyz") << c.why;
  }
}

// Replies the proxy sends back, and what reaches app 26 (a probe on its
// address) when the pass takes them.
TEST_F(AppAudioTest, RepliesBecomeEventsForTheAppOfTheCookie) {
  // Probes at app addresses 26 and 254 on kAppPort receive the events of replies whose cookie is
  // 26 or 254.
  ASSERT_NE(InstantiateDevice(&kAppProbe, 79, 255, kAppPort, kApp, kAppPort, kApp, 0), nullptr);
  ASSERT_NE(InstantiateDevice(&kAppProbe, 79, 255, kAppPort, 254, kAppPort, 254, 0), nullptr);
  // Events from instantiation are run and forgotten, so they don't count as reply events.
  RunQueuedEvents();
  g_heard.clear();
  struct Case {
    const char* reply;
    int code;  // 0: no event
    int data1;
    int address;
    const char* logged;
  };
  const std::string zeros(25, '0');
  // The count straddles the 40th byte: cut there it would read 12345.
  const std::string long_q = "Q26 " + zeros + "60 0 123456789 0 0";
  for (const Case& c : {
           // The same U reply with and without a trailing newline: each case names the log line it
           // must produce.
           Case{"U26 35000", kProxyCreated, 35000, kApp, "Got a U response from RTPProxy.\n"},
           Case{"U26 35000\n", kProxyCreated, 35000, kApp, "Received from RTPProxy: U26 35000\n"},
           Case{"L26 35002", kProxyConnected, 35002, kApp, "Got a L response from RTPProxy.\n"},
           Case{"Q26 60 0 5 0 0", kProxyStats, 5, kApp, "Got a Q response from RTPProxy.\n"},
           Case{"Q254 60 0 7 0 0 extra", kProxyStats, 7, 254, "ServiceRTPProxy has event to dispatch: App 254\n"},
           Case{long_q.c_str(), kProxyStats, 123456789, kApp, "Got a Q response"},
           Case{"D26 0", 0, 0, 0, "Got a D response from RTPProxy.\n"},
           Case{"D26 D 1a xyz", 0, 0, 0, "Got a D response from RTPProxy.\n"},
           Case{"U300 5", 0, 0, 0, "not an app index, dropped"},
           Case{"U255 5", 0, 0, 0, "not an app index, dropped"},
           Case{"U-1 5", 0, 0, 0, "not an app index, dropped"},
           Case{"U26 E8", 0, 0, 0, "does not scan, dropped"},
           Case{"U26 5x", 0, 0, 0, "does not scan, dropped"},
           Case{"U26 99999999999", 0, 0, 0, "does not scan, dropped"},
           Case{"U26", 0, 0, 0, "does not scan, dropped"},
           Case{"Ux 5", 0, 0, 0, "without an app index, dropped"},
           Case{"U 26 5", 0, 0, 0, "without an app index, dropped"},
           Case{"Q26 60 0 5", 0, 0, 0, "does not scan, dropped"},
           Case{"E26 1", 0, 0, 0, "Received from RTPProxy: E26 1\n"},
       }) {
    DebugCapture log;
    // proxy_ sends from the proxy's own port, so its replies pass the source check.
    proxy_.SendTo(ControlPort(), c.reply);
    ASSERT_EQ(ServiceWhenReady(), 1) << c.reply;
    EXPECT_TRUE(log.Contains(c.logged)) << c.reply << "\n" << log.Text();
    if (c.code == 0) {
      EXPECT_TRUE(g_heard.empty()) << c.reply;
    } else {
      // The reply's event first, then the 1999 its probe queued. This shows queued local events
      // ran before ServiceRTPProxy returned.
      ASSERT_EQ(g_heard.size(), 2u) << c.reply;
      EXPECT_EQ(g_heard[0].code, c.code) << c.reply;
      EXPECT_EQ(g_heard[0].data1, c.data1) << c.reply;
      EXPECT_EQ(g_heard[0].line, kAppPort) << c.reply;
      EXPECT_EQ(g_heard[0].address, c.address) << c.reply;
      EXPECT_EQ(g_heard[1].code, 1999) << "the queued events ran: " << c.reply;
    }
    g_heard.clear();
  }
  // Every datagram was consumed by the cases above.
  EXPECT_EQ(ServiceRTPProxy(), 0) << "nothing pending";
}

TEST_F(AppAudioTest, RepliesCountOnlyFromTheProxysAddressAndAreReadWhole) {
  ASSERT_NE(InstantiateDevice(&kAppProbe, 79, 255, kAppPort, kApp, kAppPort, kApp, 0), nullptr);
  RunQueuedEvents();
  g_heard.clear();
  {
    // Another local process may not steer an app's audio.
    FakeRtpProxy stranger(0);
    DebugCapture log;
    stranger.SendTo(ControlPort(), "U26 35000");
    ASSERT_EQ(ServiceWhenReady(), 1);
    EXPECT_TRUE(log.Contains("is not the proxy's, dropped")) << log.Text();
    EXPECT_TRUE(g_heard.empty());
  }
  {
    DebugCapture log;
    // Over 3000 characters: the datagram counts as taken (1) yet yields no event.
    proxy_.SendTo(ControlPort(), "Q26 60 0 5 0 0 " + std::string(3000, '1'));
    ASSERT_EQ(ServiceWhenReady(), 1);
    EXPECT_TRUE(log.Contains("too long, dropped")) << log.Text();
    EXPECT_TRUE(g_heard.empty());
  }
  {
    // A command that found no daemon leaves nothing pending.
    FakeRtpProxy gone(0);
    const uint16_t port = gone.port();
    Settings s = GetSettings();
    s.rtp_proxy_port = port;
    SetSettings(s);
  }
  Run(rtDisconnectProxyAudio, App(kApp));
  // Gives any reply or error from the closed port time to reach the control socket before the
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ServiceRTPProxy(), 0);
  EXPECT_TRUE(g_heard.empty());
}

TEST_F(AppAudioTest, TwoEqualPacketCountsEndTheAudio) {
  Device* app = App(kApp);
  struct Step {
    int count;
    bool lost;
  };
  // After a reset the first count is compared with 0.
  const std::vector<Step> steps = {{0, true}, {5, false}, {9, false}, {9, true}, {12, false}};
  Run(rtClearProxyStats, app);
  for (Step s : steps) {
    DebugCapture log;
    Run2(rtProcessProxyStats, app, Event(kProxyStats, s.count));
    EXPECT_EQ(log.Contains("No RTP coming from mobile app. Ending call.\n"), s.lost) << s.count;
    EXPECT_EQ(QueuedCodes(), s.lost ? std::vector<int>{kAppAudioLost} : std::vector<int>{}) << s.count;
    // The count is stored after every comparison, including the ones that end the audio.
    EXPECT_EQ(static_cast<int>(Data(app)->last_proxy_packets), s.count);
  }
  Run(rtClearProxyStats, app);
  EXPECT_EQ(static_cast<int>(Data(app)->last_proxy_packets), 0);
}

TEST_F(AppAudioTest, AppLinesAndPorts) {
  Device* app = App(kApp, 320, 568);
  DebugCapture log;
  Run(rtPreconnectAppAudio, app);
  EXPECT_TRUE(log.Contains("Sent 'AUC' to app\n"));
  // The U reply's port is the caller leg and the L reply's port the callee leg.
  Run2(rtSaveCallerProxyPort, app, Event(kProxyCreated, 35000));
  Run2(rtSaveCalleeProxyPort, app, Event(kProxyConnected, 35002));
  EXPECT_EQ(static_cast<int>(Data(app)->caller_proxy_port), 35000);
  EXPECT_EQ(static_cast<int>(Data(app)->callee_proxy_port), 35002);
  // The station's audio goes to the callee leg's port.
  EXPECT_EQ(GetSignalHooks().callee_proxy_port(app), 35002);
  // Sends "AUFE 35000" with the caller leg's port and queues kAppAudioConnected.
  Run(rtConnectAppAudio, app);
  EXPECT_EQ(QueuedCodes(), std::vector<int>{kAppAudioConnected});
  Run(rtDisconnectAppAudio, app);
  std::vector<std::string> texts;
  for (const screens_test::Batch& b : Sent()) texts.push_back(b.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"AUC\n", "AUFE 35000\n", "AUEND\n"}));

  struct Case {
    int android;
    int queued;
  };
  for (Case c : {Case{1, kBackgroundAudioEnded}, Case{0, kBackgroundAudioKept}}) {
    // android 1 queues kBackgroundAudioEnded. 0 queues kBackgroundAudioKept.
    Data(app)->android = static_cast<uint8_t>(c.android);
    Run(rtCheckBackgroundAudio, app);
    EXPECT_EQ(QueuedCodes(), std::vector<int>{c.queued}) << c.android;
  }
}

// PAUEND goes to the push relay; its quoted token is cleaned like every
// quoted field. Nothing goes while no relay is connected.
TEST_F(AppAudioTest, AudioEndThroughThePushRelay) {
  Device* app = App(kApp);
  const std::string token(64, 'a');
  // 64 characters plus the terminating NUL, 65 bytes.
  memcpy(Data(app)->push_token, token.c_str(), 65);
  Run(rtDisconnectAppAudioPushNotification, app);
  // No push interface is saved yet, so no PAUEND is queued.
  EXPECT_TRUE(DrainQueue(kQueueEvtif).empty());

  // Event 2133 saves interface id 17. The message below is addressed with dst_tag1 0 and dst_tag2
  // 17, since 0 * 256 + 17 = 17.
  Run2(rtSavePushInterfaceId, app, Event(2133, 17));
  struct Case {
    std::string token;
    std::string line;
  };
  // The quote, CR, LF and \x01 each become a space: ab"c\r\nd\x01 is sent as "ab c  d ". An empty
  // token gives empty quotes.
  for (const Case& c : {Case{token, "PAUEND \"" + token + "\""}, Case{"ab\"c\r\nd\x01", "PAUEND \"ab c  d \""},
                        Case{"", "PAUEND \"\""}}) {
    // Clears the longer earlier token so a shorter one leaves no tail behind it.
    memset(Data(app)->push_token, 0, sizeof Data(app)->push_token);
    memcpy(Data(app)->push_token, c.token.data(), c.token.size());
    Run(rtDisconnectAppAudioPushNotification, app);
    const std::vector<QueuedMessage> sent = DrainQueue(kQueueEvtif);
    ASSERT_EQ(sent.size(), 1u) << c.line;
    EXPECT_EQ(sent[0].header.msgtype, MSG_CLIENT_TEXT);
    EXPECT_EQ(sent[0].header.dst_tag1 * 256 + sent[0].header.dst_tag2, 17);
    // The body is the line followed by one NUL byte.
    EXPECT_EQ(std::string(sent[0].body.begin(), sent[0].body.end()), c.line + std::string(1, '\0'));
  }
}

// The App device's real supervision machine: after 2203 it asks for the
// packet count every 5 seconds (plus the reply's time) and ends the audio
// (2204) when a count equals the one before, the first compared with 0.
TEST_F(AppAudioTest, SupervisionQueriesEveryFiveSecondsUntilTheCountStops) {
  struct Case {
    int app;
    std::vector<int> counts;  // the proxy's replies in turn
    std::vector<int> query_seconds;
    int stop_code;  // sent at second 8, 0: none
  };
  // App 26 ends on its third count (9 after 9). App 27 ends on its first (0 after the reset's 0).
  // For apps 28 and 29, stop codes 324 and 1600 at second 8 prevent the query due at second 10.
  const std::vector<Case> cases = {
      {26, {5, 9, 9}, {5, 10, 15}, 0},
      {27, {0}, {5}, 0},
      {28, {5}, {5}, 324},
      {29, {5}, {5}, 1600},
  };
  const DeviceDef* def = GetDeviceDefByType(kTypeApp);
  ASSERT_NE(def, nullptr);
  for (const Case& c : cases) {
    // Skips the commands earlier cases left, so NextCommand reads only this app's.
    taken_ = proxy_.Commands().size();
    std::vector<std::string> replies;
    for (int count : c.counts)
      replies.push_back("Q" + std::to_string(c.app) + " 60 0 " + std::to_string(count) + " 0 0");
    // proxy_ answers this app's Q commands with these replies in turn.
    proxy_.Script('Q', replies);
    char query[32];
    snprintf(query, sizeof query, "Q%d Q %x xyz", c.app, c.app);
    Device* app = InstantiateDevice(def, 79, 79, kAppPort, c.app, kAppPort, c.app, 0);
    ASSERT_NE(app, nullptr);
    RunQueuedEvents();
    ServiceTimers();
    DebugCapture log;
    EVTMSG connected = screens_test::EventTo(kTypeApp, kAppPort, c.app, kAppAudioConnected);
    DispatchEvent(&connected, nullptr);
    RunQueuedEvents();
    std::vector<int> seconds;
    for (int second = 1; second <= 30; ++second) {
      clock_.Advance(1);
      // CurrentTime follows the advanced clock before ServiceTimers, so the timers see each second
      // pass.
      CurrentTime = sm_time();
      ServiceTimers();
      RunQueuedEvents();
      if (second == 8 && c.stop_code != 0) {
        EVTMSG stop = screens_test::EventTo(kTypeApp, kAppPort, c.app, c.stop_code);
        DispatchEvent(&stop, nullptr);
        RunQueuedEvents();
      }
      // A new "Sending to RTPProxy" line beyond the queries counted means a Q went out. Its reply
      // is serviced so the count reaches the machine.
      if (log.Count("Sending to RTPProxy: ") > static_cast<int>(seconds.size())) {
        EXPECT_EQ(NextCommand(), query);
        seconds.push_back(second);
        ASSERT_EQ(ServiceWhenReady(), 1);
      }
    }
    EXPECT_EQ(seconds, c.query_seconds) << c.app;
    // When no stop code is sent, the only end is the equal count, logged once.
    EXPECT_EQ(log.Count("No RTP coming from mobile app. Ending call.\n"), c.stop_code == 0 ? 1 : 0) << log.Text();
  }
}

// Leaving "Connecting" before the audio is up, by the back key, the back
// button or a drop, tears down the proxy session its U made, whether the
// U was answered (and the L sent) or not: the index's next talk gets a
// session of its own. A U answered after the app went links nothing.
TEST_F(AppAudioTest, LeavingConnectingTearsDownTheProxySession) {
  struct Case {
    const char* how;
    int app;
    bool u_answered;  // before the app leaves
    int leave;        // the back key, the back button (press 39) or the drop
    int lands;        // the display's state afterwards
  };
  // Display state indices: 5 is the call list, 26 is Connecting and 0 is offline.
  constexpr int kCalls = 5, kConnecting = 26, kOffline = 0;
  const Case cases[] = {
      {"back key before the U answer", 26, false, wire::kPressOnNoRegion, kCalls},
      {"back button after the U answer", 27, true, 1208 + 39, kCalls},
      {"drop before the U answer", 28, false, kClientDown, kOffline},
      {"drop after the U answer", 29, true, kClientDown, kOffline},
  };
  AddModule(kModule, 33);
  const DeviceDef* def = GetDeviceDefByType(kTypeApp);
  ASSERT_NE(def, nullptr);
  in_addr phone{};
  inet_pton(AF_INET, "10.1.2.50", &phone);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    char u[64], l[64], d[32];
    snprintf(u, sizeof u, "U%d UieZ20 %x 10.1.2.112 9028 xyz", c.app, c.app);
    snprintf(l, sizeof l, "L%d LeiZ20 %x 10.1.2.50 5004 xyz", c.app, c.app);
    snprintf(d, sizeof d, "D%d D %x xyz", c.app, c.app);
    const std::string u_answer = "U" + std::to_string(c.app) + " 35000";
    Device* app = InstantiateDevice(def, 79, 79, kAppPort, c.app, kAppPort, c.app, 0);
    ASSERT_NE(app, nullptr);
    RunQueuedEvents();
    Machine* display = nullptr;
    for (Machine* m = app->machines; m != nullptr; m = m->next)
      if (std::string(m->definition->name) == "mobile_app_sta_AppDisplay_004") display = m;
    ASSERT_NE(display, nullptr);
    // The current state's index in its definition's state array.
    auto state = [&] { return static_cast<int>(display->state - display->definition->states); };
    auto send = [&](int code, int a1 = 0, int a2 = 0, int a3 = 0) {
      EVTMSG e = screens_test::EventTo(kTypeApp, kAppPort, c.app, code, a1, a2, a3);
      DispatchEvent(&e, nullptr);
      RunQueuedEvents();
    };
    send(kClientUp, 3, 320, 568);
    // A station on module kModule, line kLine, named R112, so the U is aimed at 10.1.2.112.
    Data(app)->source = SavedSource{4, 2, kModule, kLine, 4, 2, "R112", ' '};
    // Talk: "Connecting", the app's AUNE, the U.
    auto talk = [&] {
      rtsetstate(app, display, kConnecting, 0, 0);
      RunQueuedEvents();
      ASSERT_EQ(state(), kConnecting);
      // Connecting plus the app's port and address is what sends the U.
      send(kAppAudioPreconnected, 0, 5004, static_cast<int32_t>(phone.s_addr));
      EXPECT_EQ(NextCommand(), u);
    };
    talk();
    if (c.u_answered) {
      proxy_.SendTo(ControlPort(), u_answer);
      ASSERT_EQ(ServiceWhenReady(), 1);
      EXPECT_EQ(NextCommand(), l);
    }
    send(c.leave);
    EXPECT_EQ(state(), c.lands);
    EXPECT_EQ(NextCommand(), d) << "the session is torn down";
    if (!c.u_answered) {
      // The U's answer comes after the app went: nothing is linked.
      proxy_.SendTo(ControlPort(), u_answer);
      ASSERT_EQ(ServiceWhenReady(), 1);
      EXPECT_EQ(state(), c.lands);
    }
    // After a drop the app must come back up before it can talk again.
    if (c.leave == kClientDown) send(kClientUp, 3, 320, 568);
    // The next talk of the index: its U comes right after the D.
    talk();
    // Nothing follows the new U within 100 ms: no L from the late answer and no second U.
    EXPECT_FALSE(proxy_.WaitForCommands(taken_ + 1, 100)) << proxy_.Commands().back();
  }
}

}  // namespace
