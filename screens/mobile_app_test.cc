// The app device's real machines on the fake clock: its notification lines
// to the app and push lines to the relay, token handling, pings, options
// and the offline time-out.
#include "screens/mobile_app.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/debug_out.h"
#include "screens/screens_test_support.h"
#include "state/intake.h"
#include "state/notices.h"
#include "state/sm_tables.h"

namespace {

using screens_test::ScreensTest;

// Each app's event-interface slot is kAppSlot plus its index, as Connect sends it, and the relay's
// is kRelaySlot. Taken tells the two apart by slot alone, so apps indexed 0 to 3 (slots 30 to 33)
// never reach 40.
constexpr int kAppSlot = 30;
constexpr int kRelaySlot = 40;
// Sixty-four hexadecimal digits in mixed case, the form ValidPushToken accepts when the payload
// carries a NUL right after them.
const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// Everything sent in one step, split by receiver into lines.
struct Out {
  // Lines sent to the app with the display's drawing filtered out, in order.
  std::vector<std::string> app;
  // One entry for each batch sent to the relay slot, kept whole because a push line carries no
  // newline.
  std::vector<std::string> relay;
};

class MobileAppTest : public ScreensTest {
 protected:
  // Interface ids and the app page list are module state, so they are reset here and again in
  // TearDown. Otherwise a relay or message from one test would be seen by the next. The settings
  // records exist so tests can set Regenerate and MobileAppTimeout.
  void SetUp() override {
    ScreensTest::SetUp();
    ResetInterfaceIds();
    ClearAppPageList();
    pager_ = Add<dbrec::PagerSettings>(db_, dbtable::PagerSettings);
    central_ = Add<dbrec::CentralSettings>(db_, dbtable::CentralSettings);
    ServiceTimers();  // the engine's second starts now: each Pass(1) is one tick
  }
  void TearDown() override {
    ClearAppPageList();
    ResetInterfaceIds();
    ResetEngine();
    ScreensTest::TearDown();
  }

  // Copies at most sizeof PushToken bytes of the token and appends no terminator. A default app
  // has no token, is offline, and may go offline.
  dbrec::MobileApp* AddApp(int index, const std::string& token = "", int online = 0, int allow_offline = 1) {
    auto* a = Add<dbrec::MobileApp>(db_, dbtable::MobileApp);
    a->Index = static_cast<uint16_t>(index);
    memcpy(a->PushToken, token.data(), std::min(token.size(), sizeof a->PushToken));
    a->Online = static_cast<uint8_t>(online);
    a->AllowOffline = static_cast<uint8_t>(allow_offline);
    return a;
  }
  // The app device with its real machines (their init lists run now).
  Device* RealApp(int index) {
    // Device type 116 on module 79 at address `index`. RunQueuedEvents runs what the machines
    // queued while starting, so each is in its start state before the test sends anything.
    Device* d = InstantiateDevice(GetDeviceDefByType(116), 79, 79, kAppPort, index, kAppPort, index, 0);
    EXPECT_NE(d, nullptr);
    RunQueuedEvents();
    return d;
  }
  // The handler reads event 2133 and its slot (data1) from CurrentEvent rather than from its
  // arguments. That is why CurrentEvent is set around the call and cleared after it.
  void RelayConnects() {
    EVTMSG up{};
    up.type = 2133;
    up.data1 = kRelaySlot;
    CurrentEvent = &up;
    rtSavePushInterfaceId(nullptr, nullptr, 0, 0, 0);
    CurrentEvent = nullptr;
  }
  // The flags ride in the priority byte. CurrentTime is taken from the fake clock so handlers
  // stamp the test's time. A payload is sent with its NUL (size + 1; 65 bytes for kToken), which
  // the token check requires.
  void Send(int index, int code, int a1 = 0, int a2 = 0, int a3 = 0, int flags = 0, const std::string& payload = "") {
    EVTMSG e = screens_test::EventTo(116, kAppPort, index, code, a1, a2, a3);
    e.priority = static_cast<uint8_t>(flags);
    CurrentTime = sm_time();
    if (payload.empty()) {
      DispatchEvent(&e, nullptr);
    } else {
      DispatchEventWithPayload(&e, payload.data(), payload.size() + 1);
    }
    RunQueuedEvents();
  }
  // Event 1200 carries the app's slot and a 320 by 568 screen. In these tests flag bit 0 gives the
  // Android behaviour (token dropped, pings) and bit 1 marks the app locked.
  void Connect(int index, int flags = 0) { Send(index, 1200, kAppSlot + index, 320, 568, flags); }
  void Disconnect(int index) { Send(index, 1201, kAppSlot + index); }
  void Annunciation(int index) { Send(index, 2121); }
  // Seconds pass on the fake clock, the engine's timers with them.
  void Pass(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      ServiceTimers();
    }
  }
  // The display machine's own drawing: clear, flush, remove and buttons.
  static bool IsDrawing(const std::string& line) {
    // A line without a blank, such as the ping "P", is its own first word and stays in out.app.
    const std::string word = line.substr(0, line.find(' '));
    return word == "C" || word == "F" || word == "R" || word == "B" || word == "B2" || word == "B2SM" || word == "B4" ||
           word == "I" || word == "IC";
  }
  // Sent() yields what was sent since the last call, so tests call Taken() without using the
  // result to drop earlier output.
  static Out Taken() {
    Out out;
    for (const screens_test::Batch& b : Sent()) {
      if (b.slot == kRelaySlot) {
        out.relay.push_back(b.text);  // one push line a message, no newline
        continue;
      }
      size_t start = 0;
      while (start < b.text.size()) {
        const size_t end = b.text.find('\n', start);
        const std::string line = b.text.substr(start, end - start);
        if (!IsDrawing(line)) out.app.push_back(line);
        // When no newline is left, start jumps to the end, so a trailing newline yields no empty
        // line.
        start = end == std::string::npos ? b.text.size() : end + 1;
      }
    }
    return out;
  }
  // Each call gets the next source address from calls_, so no two calls share a source. Its
  // app_map bit assigns it to app `app` alone.
  ANNUNEVT* Call(int type, const char* name, int app, int side = 2, char letter = ' ', int priority = 50) {
    ANNUNEVT* r = AddRecord(false, type, priority, {}, name, side, letter);
    r->net.event.src_module = 79;
    r->net.event.src_line = 3;
    r->net.event.src_address = static_cast<uint8_t>(++calls_);
    SetBit(r->app_map, app, 256);
    return r;
  }
  // For example, PN(kToken, 0, 3, "BATH RM101-A") gives PN "<token>" 0 1 0 3 "BATH RM101-A", with
  // the count fixed at 1 and the screen at 0.
  static std::string PN(const std::string& token, int channel, int track, const std::string& text) {
    return "PN \"" + token + "\" " + std::to_string(channel) + " 1 0 " + std::to_string(track) + " \"" + text + "\"";
  }

  int calls_ = 0;
  dbrec::PagerSettings* pager_ = nullptr;
  dbrec::CentralSettings* central_ = nullptr;
};

TEST_F(MobileAppTest, CallNotificationFormsOnScreenAndPush) {
  AddCallType(10, 50, 0, 3, 0, "Bathroom", "BATH");
  AddCallType(11, 40, 5, 7, 0, "Present", "PRES");
  AddApp(0, kToken, 1);
  RelayConnects();
  Device* app = RealApp(0);
  Connect(0);
  Taken();
  struct Case {
    int type;
    const char* name;
    int side;
    char letter;
    std::vector<std::string> app;  // the clearing line of the other channel, then the show line
    std::string push;
  };
  const Case cases[] = {
      {10, "RM101", 0, 'A', {"N 3 0 0 255 \"\"", "N 0 1 0 3 \"BATH RM101-A\""}, PN(kToken, 0, 3, "BATH RM101-A")},
      {11, "RM102", 1, 'B', {"N 0 0 0 255 \"\"", "N 3 1 0 7 \"PRES RM102-B\""}, PN(kToken, 3, 7, "PRES RM102-B")},
      {10, "RM103", 2, 'A', {"N 3 0 0 255 \"\"", "N 0 1 0 3 \"BATH RM103\""}, PN(kToken, 0, 3, "BATH RM103")},
      {10, "RM104", 0, ' ', {"N 3 0 0 255 \"\"", "N 0 1 0 3 \"BATH RM104\""}, PN(kToken, 0, 3, "BATH RM104")},
      {10, "RM105", 0, '\0', {"N 3 0 0 255 \"\"", "N 0 1 0 3 \"BATH RM105\""}, PN(kToken, 0, 3, "BATH RM105")},
      // No type record: "ERROR", a status call (no class), track 0.
      {99, "RM106", 0, 'A', {"N 0 0 0 255 \"\"", "N 3 1 0 0 \"ERROR RM106-A\""}, PN(kToken, 3, 0, "ERROR RM106-A")},
      // A quote in a name would end the quoted field: it becomes a blank.
      {10, "R\"M\n7", 2, ' ', {"N 3 0 0 255 \"\"", "N 0 1 0 3 \"BATH R M 7\""}, PN(kToken, 0, 3, "BATH R M 7")},
  };
  // Each case's call is ended before the next one is added, so every annunciation sees exactly one
  // current call.
  for (const Case& c : cases) {
    ANNUNEVT* r = Call(c.type, c.name, 0, c.side, c.letter);
    Annunciation(0);
    const Out out = Taken();
    EXPECT_EQ(out.app, c.app) << c.name;
    EXPECT_EQ(out.relay, std::vector<std::string>{c.push}) << c.name;
    screens_test::EndCallRecord(r);
  }
  // The record of the last call notified survives that call's end; it was type 10.
  EXPECT_EQ(ScreenData(app)->notified_call.type, 10);
}

TEST_F(MobileAppTest, ChangesOnlyRepeatsOnlyByRegenerateLastEndClearsScreenOnly) {
  pager_->Regenerate = 60;
  AddCallType(10, 50, 0, 3, 0, "Bathroom", "BATH");
  AddApp(0, kToken, 1);
  RelayConnects();
  RealApp(0);
  Connect(0);
  // Connecting with no call owed pushes nothing.
  EXPECT_EQ(Taken().relay.size(), 0u) << "nothing to push yet";
  Call(10, "RM101", 0, 0, 'A', 50);
  Annunciation(0);
  const Out first = Taken();
  ASSERT_EQ(first.relay, std::vector<std::string>{PN(kToken, 0, 3, "BATH RM101-A")});

  // A lower call and an unassigned higher one leave the first call unchanged.
  Call(10, "RM102", 0, 0, 'A', 40);
  // This priority-90 call is assigned to app 7 only, and RM102 ranks below RM101, so app 0's
  // notified call stays RM101.
  Call(10, "RM999", 7, 0, 'A', 90);
  Annunciation(0);
  Out out = Taken();
  EXPECT_TRUE(out.app.empty());
  EXPECT_TRUE(out.relay.empty());

  // With Regenerate at 60, second 59 is still quiet, and the 60th second resends both the screen
  // line and the push unchanged.
  Pass(59);
  out = Taken();
  EXPECT_TRUE(out.app.empty() && out.relay.empty()) << "nothing before the regenerate period";
  Pass(1);
  out = Taken();
  EXPECT_EQ(out.relay, first.relay) << "resent at 60 s";
  EXPECT_EQ(out.app, first.app);

  // Every assigned call ends: channels 0 and 3 cleared, nothing pushed.
  while (CallList != nullptr) screens_test::EndCallRecord(static_cast<ANNUNEVT*>(CallList->item));
  // The clearing lines use track 255 with an empty text, and a clear is never pushed.
  Annunciation(0);
  out = Taken();
  EXPECT_EQ(out.app, (std::vector<std::string>{"N 0 0 0 255 \"\"", "N 3 0 0 255 \"\""}));
  EXPECT_TRUE(out.relay.empty());
}

TEST_F(MobileAppTest, FaultAndMessageNotifications) {
  // Faults show on channel 1 with this type's track 6; messages below use channel 2 and track 5.
  memcpy(AddFaultType(4, 30, 6)->ShortName, "DISC", 4);
  AddApp(2, kToken, 1);
  RelayConnects();
  RealApp(2);
  Connect(2);
  Taken();
  ANNUNEVT* f = AddRecord(true, 4, 30, {}, "MOD2");
  SetBit(f->app_map, 2, 256);
  Annunciation(2);
  Out out = Taken();
  EXPECT_EQ(out.app, std::vector<std::string>{"N 1 1 0 6 \"FAULT: DISC MOD2\""});
  EXPECT_EQ(out.relay, std::vector<std::string>{PN(kToken, 1, 6, "FAULT: DISC MOD2")});

  // Builds a message for the listed apps and dispatches it at once.
  auto page = [](const char* text, std::initializer_list<int> apps) {
    AppPage p{};
    snprintf(p.text, sizeof p.text, "%s", text);
    for (int a : apps) SetBit(p.apps, a, 256);
    DispatchAppPage(&p);
  };
  page("Room 4 needs linen", {2});
  // Addressed to app 5 only, so app 2 receives nothing from it.
  page("Not for you", {5});
  out = Taken();
  EXPECT_EQ(out.app, std::vector<std::string>{"N 2 1 0 5 \"Room 4 needs linen\""});
  EXPECT_EQ(out.relay, std::vector<std::string>{PN(kToken, 2, 5, "Room 4 needs linen")});
  page("Handover \"now\"", {2, 5});
  out = Taken();
  // Each quote in the text becomes a blank, as in call names.
  EXPECT_EQ(out.app, std::vector<std::string>{"N 2 1 0 5 \"Handover  now \""});

  // The newest read by this app is skipped: the older unread one shows.
  SetBit(AppPageList->read, 2, 256);
  // Event 1377 makes the app show its newest message that it has not read.
  Send(2, 1377);
  out = Taken();
  EXPECT_EQ(out.app, std::vector<std::string>{"N 2 1 0 5 \"Room 4 needs linen\""});
  // The app device is the one DeviceIsApp picks from the device list.
  Device* app = nullptr;
  for (Device* d = devlist; d != nullptr; d = d->next)
    if (DeviceIsApp(d)) app = d;
  ASSERT_NE(app, nullptr);
  // Once every message is read, channel 2 is cleared and nothing is pushed.
  rtMarkMessagesRead(app, &machine_, 0, 0, 0);
  RunQueuedEvents();
  out = Taken();
  EXPECT_EQ(out.app, std::vector<std::string>{"N 2 0 0 255 \"\""});
  EXPECT_TRUE(out.relay.empty());
}

// Without a relay the pushes find nobody; when one connects, each app is
// pushed its current call, fault or unread message once, even with no
// regenerate period to resend them. What ended meanwhile is not pushed.
TEST_F(MobileAppTest, PushesThatFoundNoRelayGoWhenOneConnects) {
  // With no regenerate period, anything the relay gets after it connects comes only from the owed
  // pushes.
  pager_->Regenerate = 0;
  AddCallType(10, 50, 0, 3, 0, "Bathroom", "BATH");
  memcpy(AddFaultType(4, 30, 6)->ShortName, "DISC", 4);
  for (int app = 0; app < 4; ++app) {
    AddApp(app, kToken, 1);
    RealApp(app);
    Connect(app);
  }
  Taken();
  Call(10, "RM101", 0, 0, 'A');
  ANNUNEVT* fault = AddRecord(true, 4, 30, {}, "MOD2");
  SetBit(fault->app_map, 1, 256);
  AppPage page{};
  snprintf(page.text, sizeof page.text, "%s", "Room 4 needs linen");
  SetBit(page.apps, 2, 256);
  DispatchAppPage(&page);
  // App 3's call ends before the relay connects, so nothing is owed to app 3.
  ANNUNEVT* gone = Call(10, "RM104", 3, 0, 'A');
  for (int app = 0; app < 4; ++app) Annunciation(app);
  Out out = Taken();
  EXPECT_TRUE(out.relay.empty()) << "no relay yet";
  for (const char* shown :
       {"N 0 1 0 3 \"BATH RM101-A\"", "N 1 1 0 6 \"FAULT: DISC MOD2\"", "N 2 1 0 5 \"Room 4 needs linen\""})
    EXPECT_NE(std::find(out.app.begin(), out.app.end(), shown), out.app.end())
        << "the screen is told at once: " << shown;
  screens_test::EndCallRecord(gone);
  Annunciation(3);
  // Two minutes without a relay still send nothing to it.
  Pass(120);
  EXPECT_TRUE(Taken().relay.empty());

  RelayConnects();
  out = Taken();
  // One push each to apps 0, 1 and 2: their call, fault and unread message.
  EXPECT_EQ(out.relay, (std::vector<std::string>{PN(kToken, 0, 3, "BATH RM101-A"), PN(kToken, 1, 6, "FAULT: DISC MOD2"),
                                                 PN(kToken, 2, 5, "Room 4 needs linen")}));
  EXPECT_TRUE(out.app.empty());
  // Pushed once: a relay that connects again owes nobody anything.
  RelayConnects();
  EXPECT_TRUE(Taken().relay.empty());
}

TEST_F(MobileAppTest, TokenFromTheAppAndItsEnd) {
  AddCallType(10, 50, 0, 3, 0, "Bathroom", "BATH");
  dbrec::MobileApp* record = AddApp(0);
  RelayConnects();
  Device* app = RealApp(0);
  Connect(0);
  Call(10, "RM101", 0, 0, 'A');
  Annunciation(0);
  EXPECT_TRUE(Taken().relay.empty()) << "no token: screen lines only";

  {
    DebugCapture log;
    // A payload that is not a valid token leaves the record's token empty and only logs the
    // complaint.
    Send(0, 2134, 0, 0, 0, 0, "not a token");
    EXPECT_TRUE(log.Contains("SavePushToken: expected token in event payload\n"));
  }
  Send(0, 2134, 0, 0, 0, 0, kToken);
  EXPECT_EQ(std::string(record->PushToken, 64), kToken);
  // The token is stored in the record as 64 bytes, and the current call is pushed at once.
  EXPECT_EQ(Taken().relay, std::vector<std::string>{PN(kToken, 0, 3, "BATH RM101-A")}) << "a new token pushes at once";

  // Disconnected with a token: pushes only.
  Disconnect(0);
  // After the disconnect the app gets no screen lines, but the higher call RM100 still reaches the
  // relay.
  Taken();
  Call(10, "RM100", 0, 0, 'B', 60);
  Annunciation(0);
  Out out = Taken();
  EXPECT_TRUE(out.app.empty());
  EXPECT_EQ(out.relay, std::vector<std::string>{PN(kToken, 0, 3, "BATH RM100-B")});

  // "X": offline, token gone from the device and the record, no more pushes.
  Connect(0);
  Taken();
  Send(0, 2141);
  Disconnect(0);
  EXPECT_EQ(record->Online, 0);
  EXPECT_EQ(record->PushToken[0], '\0');
  EXPECT_EQ(ScreenData(app)->push_token[0], '\0');
  Taken();
  Call(10, "RM099", 0, 0, 'B', 70);
  Annunciation(0);
  // Two hundred seconds pass and nothing goes to the relay or the app.
  Pass(200);
  out = Taken();
  EXPECT_TRUE(out.relay.empty());
  EXPECT_TRUE(out.app.empty());
}

TEST_F(MobileAppTest, AndroidLosesItsTokenAndIsPingedEvery45Seconds) {
  dbrec::MobileApp* record = AddApp(0, kToken, 1);
  RelayConnects();
  Device* app = RealApp(0);
  EXPECT_EQ(std::string(ScreenData(app)->push_token), kToken) << "read from the record at start";
  // Connecting with flag bit 0 drops the token from both the device and the record, so nothing is
  // pushed afterwards.
  Connect(0, 1);
  EXPECT_EQ(ScreenData(app)->push_token[0], '\0');
  EXPECT_EQ(record->PushToken[0], '\0');
  Out out = Taken();
  EXPECT_TRUE(out.relay.empty());
  Pass(44);
  out = Taken();
  EXPECT_EQ(std::count(out.app.begin(), out.app.end(), "P"), 0);
  int pings = 0;
  for (int i = 0; i < 3; ++i) {
    // The pings come at 45, 90 and 135 s after connecting, and the running count grows by one each
    // time.
    Pass(i == 0 ? 1 : 45);
    out = Taken();
    pings += static_cast<int>(std::count(out.app.begin(), out.app.end(), "P"));
    EXPECT_EQ(pings, i + 1);
  }
  EXPECT_TRUE(out.relay.empty());

  // An iPhone app is not pinged.
  AddApp(1);
  RealApp(1);
  Connect(1, 0);
  Taken();
  Pass(90);
  out = Taken();
  // Over the next 90 s (seconds 136 to 225) the Android app pings at 180 and 225, and app 1,
  // connected without bit 0, adds none.
  EXPECT_EQ(std::count(out.app.begin(), out.app.end(), "P"), 2) << "only the Android app's pings";
}

TEST_F(MobileAppTest, EightDaysDisconnectedWithTheTimeOutGoesOffline) {
  // A MobileAppTimeout of 1 enables the offline time-out, which here falls after 691200 s, eight
  // days of 86400 s.
  central_->MobileAppTimeout = 1;
  dbrec::MobileApp* record = AddApp(0, kToken, 1);
  RelayConnects();
  Device* app = RealApp(0);
  Pass(691199);
  EXPECT_TRUE(Taken().relay.empty());
  Pass(1);
  // At exactly 691200 s a single push goes out on channel 4, track 0, and the app goes offline
  // with its token cleared.
  EXPECT_EQ(Taken().relay, std::vector<std::string>{PN(kToken, 4, 0, "Timeout, device now offline!")});
  EXPECT_EQ(record->Online, 0);
  EXPECT_EQ(record->PushToken[0], '\0');
  EXPECT_EQ(ScreenData(app)->push_token[0], '\0');
  // The time-out notice is not repeated.
  Pass(20);
  EXPECT_TRUE(Taken().relay.empty());
}

TEST_F(MobileAppTest, ANewTokenSoonAfterTheTimeOutIsToldTheAppIsBack) {
  central_->MobileAppTimeout = 1;
  AddApp(0, kToken, 1);
  RelayConnects();
  RealApp(0);
  Pass(691200);
  Taken();
  Pass(10);
  Connect(0);
  // A new token 10 s after the time-out first pushes the "back online" notice on channel 4.
  Send(0, 2134, 0, 0, 0, 0, kToken);
  const Out out = Taken();
  ASSERT_FALSE(out.relay.empty());
  EXPECT_EQ(out.relay.front(), PN(kToken, 4, 0, "Timeout, device back online!"));
}

TEST_F(MobileAppTest, HidingTheScreenResendsTheMessageOncePerHide) {
  AddApp(0);
  RealApp(0);
  Connect(0);
  Taken();
  AppPage p{};
  snprintf(p.text, sizeof p.text, "Linen to room 4");
  SetBit(p.apps, 0, 256);
  DispatchAppPage(&p);
  const std::vector<std::string> shown{"N 2 1 0 5 \"Linen to room 4\""};
  EXPECT_EQ(Taken().app, shown);
  struct Step {
    int code;  // 1368 hidden ("H"), 1366 shown ("R")
    bool resent;
  };
  // The first hide resends the message, and a second hide without a show in between does not. A
  // show resends nothing, and the hide after it resends again.
  for (const Step& step : {Step{1368, true}, Step{1368, false}, Step{1366, false}, Step{1368, true}}) {
    Send(0, step.code);
    EXPECT_EQ(Taken().app, step.resent ? shown : std::vector<std::string>{}) << step.code;
  }
}

TEST_F(MobileAppTest, EightDaysWithoutTheTimeOutChangeNothing) {
  dbrec::MobileApp* record = AddApp(0, kToken, 1);
  RelayConnects();
  RealApp(0);
  // With MobileAppTimeout left at the record's default, 691300 s (more than eight days) leave the
  // record online with its token.
  Pass(691300);
  EXPECT_TRUE(Taken().relay.empty());
  EXPECT_EQ(record->Online, 1);
  EXPECT_EQ(std::string(record->PushToken, 64), kToken);
}

TEST_F(MobileAppTest, OptionsForbidGoingOfflineOnlyWhenLockedAndTheRecordSaysSo) {
  struct Case {
    bool record;
    int allow_offline;
    int flags;  // bit 1 locked
    const char* options;
    bool offline_menu;
  };
  const Case cases[] = {
      {true, 1, 0, "O 1", true},  {true, 0, 0, "O 1", true},  {true, 1, 2, "O 1", true},
      {true, 0, 2, "O 0", false}, {false, 0, 2, "O 1", true},
  };
  int index = 0;
  for (const Case& c : cases) {
    if (c.record) AddApp(index, "", 0, c.allow_offline);
    Device* app = RealApp(index);
    Connect(index, c.flags);
    const Out out = Taken();
    ASSERT_FALSE(out.app.empty());
    EXPECT_EQ(out.app.front(), c.options) << index;
    EVTMSG e;
    // The local queue is emptied first so that only what rtCheckAllowOffline queues is examined.
    while (PollLocalEvent(&e) == 0) {
    }
    rtCheckAllowOffline(app, &machine_, 0, 0, 0);
    // Event 2140 on the queue means the offline menu is offered.
    const bool queued = PollLocalEvent(&e) == 0 && e.type == 2140;
    EXPECT_EQ(queued, c.offline_menu) << index;
    ++index;
  }
}

}  // namespace
