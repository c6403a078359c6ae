// The staff app's display machine run from the generated tables: where
// hiding, showing and opened notifications land, what a selection from the
// call list opens, the status filter, dial by name's failure text, and an
// app that drops while its audio runs.
#include <cstring>
#include <string>
#include <vector>

#include "platform/debug_out.h"
#include "platform/settings.h"
#include "screens/annunciation.h"
#include "screens/screens_test_support.h"
#include "state/sm_tables.h"

namespace {

using screens_test::ScreensTest;

constexpr int kPress = 1208;
constexpr int kCalls = 5, kStatus = 6, kFaults = 7, kHidden = 3, kDial = 12, kLookingUp = 13, kInbox = 20;
constexpr int kConnecting = 26, kAudio = 28, kOfflineWithAudio = 2;

class AppDisplayTest : public ScreensTest {
 protected:
  void TearDown() override {
    ResetEngine();
    ScreensTest::TearDown();
  }

  Device* Make(int index) {
    const DeviceDef* def = GetDeviceDefByType(kTypeApp);
    EXPECT_NE(def, nullptr);
    Device* d = InstantiateDevice(def, 79, 79, kAppPort, index, kAppPort, index, 0);
    EXPECT_NE(d, nullptr);
    RunQueuedEvents();
    return d;
  }
  void Send(Device* d, int code, int a1 = 0, int a2 = 0, int a3 = 0) {
    EVTMSG e = screens_test::EventTo(kTypeApp, d->line, d->address, code, a1, a2, a3);
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
  }
  void Press(Device* d, int button) { Send(d, kPress + button); }
  // The app comes up on slot 3 and sees the call list; the lines so far are dropped.
  Device* Connected(int index = 0) {
    Device* d = Make(index);
    Send(d, kClientUp, 3, 320, 568);
    Lines();
    return d;
  }
  Machine* Display(Device* d) {
    for (Machine* m = d->machines; m != nullptr; m = m->next)
      if (std::string(m->definition->name) == "mobile_app_sta_AppDisplay_004") return m;
    ADD_FAILURE() << "no display machine";
    return nullptr;
  }
  int State(Device* d) {
    Machine* m = Display(d);
    return m == nullptr || m->state == nullptr ? -1 : static_cast<int>(m->state - m->definition->states);
  }
  // Moves the display to a state as its own rows do (exit, entry).
  void Go(Device* d, int state) {
    rtsetstate(d, Display(d), state, 0, 0);
    RunQueuedEvents();
    Lines();
  }
  // The lines the app's client received since the last call.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const screens_test::Batch& b : Sent()) {
      EXPECT_EQ(b.slot, 3);
      for (size_t start = 0; start < b.text.size();) {
        size_t end = b.text.find('\n', start);
        if (end == std::string::npos) end = b.text.size();
        out.push_back(b.text.substr(start, end - start));
        start = end + 1;
      }
    }
    return out;
  }
  // The same without the notification lines (N) of the other machines.
  std::vector<std::string> ScreenLines() {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.rfind("N ", 0) != 0) out.push_back(l);
    return out;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // A call from a device of `kind` (2 master, 4 station) in the call list.
  ANNUNEVT* CallFrom(int kind, const char* name) {
    ANNUNEVT* r = AddRecord(false, 1, 10, {}, name);
    r->net.event.data2 = kind;
    r->net.event.src_type = kind == 2 ? 50 : 2;
    r->net.event.src_module = 79;
    r->net.event.src_line = 1;
    r->net.event.src_address = 4;
    SetBit(r->app_map, 0, 256);  // assigned to app 0
    return r;
  }
};

TEST_F(AppDisplayTest, HidingShowsTheEmptyScreenAndShowingAlwaysLandsOnTheCallList) {
  AddCallType(1, 10, 0, 255, 0, "Bath", "BATH");
  CallFrom(4, "RB102");
  AddFaultType(3, 10);
  SetBit(AddRecord(true, 3, 10, {}, "MOD12")->app_map, 0, 256);  // the faults tab is drawn
  Device* d = Connected();
  ASSERT_EQ(State(d), kCalls);
  struct Case {
    const char* how;
    int button;  // a tab of the header, or -1: the dial keypad's way in
    int state;
  } cases[] = {{"calls", 4, kCalls}, {"status", 5, kStatus}, {"menu", 7, 4},
               {"inbox", 9, kInbox}, {"faults", 2, kFaults}, {"dial", 6, kDial}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Press(d, c.button);
    ASSERT_EQ(State(d), c.state);
    Lines();
    Send(d, 1368);
    EXPECT_EQ(State(d), kHidden);
    EXPECT_EQ(ScreenLines(), (std::vector<std::string>{"C 0", "F"}));
    Send(d, 1366);
    EXPECT_EQ(State(d), kCalls);
    const std::vector<std::string> shown = Lines();
    EXPECT_TRUE(Has(shown, "\"Calls\"")) << "the header is drawn";
    EXPECT_TRUE(Has(shown, "RB102")) << "the call list is drawn";
  }
}

TEST_F(AppDisplayTest, PressesOnButtonsTheScreenNeverDrewAreDropped) {
  Device* d = Connected();
  ASSERT_EQ(State(d), kCalls);
  DebugCapture log;
  Press(d, 2);  // no faults: the faults tab is not drawn
  EXPECT_EQ(State(d), kCalls);
  Press(d, 9);  // the inbox tab is always drawn
  ASSERT_EQ(State(d), kInbox);
  Lines();
  // The inbox is empty: none of its message or answer buttons is drawn.
  for (int button : {9 + 1, 41, 30, 49}) {
    Press(d, button);
    EXPECT_EQ(State(d), kInbox) << button;
  }
  Send(d, 1278, 0, 3);  // a widget press, region 53
  EXPECT_EQ(State(d), kInbox);
  for (const std::string& line : Lines()) EXPECT_EQ(line.rfind("AUC", 0), std::string::npos) << line;
  EXPECT_TRUE(log.Contains("ScreenPress: press on region 41 that is not drawn on 142:0 dropped\n")) << log.Text();
  Press(d, 4);  // a drawn tab still works
  EXPECT_EQ(State(d), kCalls);
}

TEST_F(AppDisplayTest, AnOpenedFaultNotificationLandsOnTheFaultList) {
  AddFaultType(3, 10);
  SetBit(AddRecord(true, 3, 10, {}, "MOD12")->app_map, 0, 256);
  Device* d = Connected();
  struct Case {
    const char* from;
    int state;
    int lands;  // the fault list, or the state it stays in
  } cases[] = {{"calls", kCalls, kFaults},
               {"hidden", kHidden, kFaults},
               {"dial keypad", kDial, kFaults},
               {"looking up", kLookingUp, kFaults},
               {"inbox", kInbox, kFaults},
               {"menu", 4, kFaults},
               {"connecting audio", kConnecting, kConnecting},
               {"audio", kAudio, kAudio},
               {"offline", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    Go(d, c.state);
    Send(d, 1371);
    EXPECT_EQ(State(d), c.lands);
    if (c.lands == kFaults) {
      EXPECT_TRUE(Has(Lines(), "MOD12")) << "the fault list is drawn";
    }
  }
}

TEST_F(AppDisplayTest, OnTheCallListAMastersCallChangesNothingAndAStationsOpensTheStation) {
  AddCallType(1, 10, 0, 255, 0, "Bath", "BATH");
  CallFrom(2, "MASTER1");
  Device* d = Connected();
  clock_.AdvanceMilliseconds(500);  // the list seen
  Press(d, 20);
  EXPECT_EQ(State(d), kCalls);
  EXPECT_EQ(ScreenLines(), std::vector<std::string>{}) << "nothing is drawn";
  EXPECT_EQ(ScreenData(d)->source.kind, 2) << "the master is selected, but the call list does not open it";

  ClearAnnunLists();
  CallFrom(4, "RB102");
  Send(d, 1205);
  Lines();
  clock_.AdvanceMilliseconds(500);
  Press(d, 20);
  EXPECT_EQ(State(d), 8);
  EXPECT_TRUE(Has(Lines(), "\"Talk\""));
}

// On the app too a call slot's press acts on the call the slot showed: a
// call assigned since the last redraw does not take it, and a press on a
// call that has ended since selects nothing and redraws the list.
TEST_F(AppDisplayTest, ACallSlotPressActsOnTheCallTheSlotShowed) {
  AddCallType(1, 10, 0, 255, 0, "Bath", "BATH");
  ANNUNEVT* shown = CallFrom(4, "RB102");
  Device* d = Connected();
  ASSERT_EQ(State(d), kCalls);
  clock_.AdvanceMilliseconds(500);  // the list seen
  ANNUNEVT* above = AddRecord(false, 1, 90, {}, "RB101");
  above->net.event.data2 = 4;
  SetBit(above->app_map, 0, 256);
  ASSERT_EQ(NthCall(d, 0), above) << "the new call heads the list, unseen";
  Press(d, 20);
  EXPECT_STREQ(ScreenData(d)->source.name, "RB102");

  Go(d, kCalls);
  clock_.AdvanceMilliseconds(500);
  screens_test::EndCallRecord(shown);
  ScreenData(d)->source.name[0] = '\0';
  DebugCapture log;
  Press(d, 21);  // RB102 was drawn there by the last redraw
  EXPECT_TRUE(log.Contains("press refused")) << log.Text();
  EXPECT_STREQ(ScreenData(d)->source.name, "");
  EXPECT_EQ(State(d), kCalls);
  EXPECT_TRUE(Has(Lines(), "RB101")) << "the list is redrawn";
}

// A call slot's press finds the call it showed by every field that tells
// two calls apart: a nurse call of a station and another call that differs
// from it in one field alone are drawn, the nurse call ends unseen, and its
// slot's press selects nothing (the other call is not the one shown).
TEST_F(AppDisplayTest, APressOnAnEndedCallTakesNoCallThatDiffersInOneField) {
  constexpr int kNurse = 1, kBath = 2;
  AddCallType(kNurse, 10, 0, 255, 0, "Nurse call", "Nurse");
  AddCallType(kBath, 10, 0, 255, 0, "Bath", "Bath");
  struct Case {
    const char* field;
    void (*differ)(EVTMSG& e);
  };
  const Case cases[] = {
      {"type", [](EVTMSG& e) { e.data1 = kBath; }},
      {"module", [](EVTMSG& e) { e.src_module = 1; }},
      {"device type", [](EVTMSG& e) { e.src_type = 3; }},
      {"line", [](EVTMSG& e) { e.src_line = 2; }},
      {"address", [](EVTMSG& e) { e.src_address = 5; }},
      {"side", [](EVTMSG& e) { e.side = 1; }},
      {"name", [](EVTMSG& e) { std::memcpy(e.name, "RB103", 6); }},
  };
  Device* d = Connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ClearAnnunLists();
    Go(d, kCalls);
    ANNUNEVT* nurse = CallFrom(4, "RB102");
    nurse->net.event.data1 = kNurse;
    ANNUNEVT* other = CallFrom(4, "RB102");
    other->net.event.data1 = kNurse;
    c.differ(other->net.event);
    Send(d, 1205);
    ASSERT_EQ(NthCall(d, 0), nurse);
    ASSERT_EQ(NthCall(d, 1), other);
    clock_.AdvanceMilliseconds(2000);  // both seen a while
    Lines();
    screens_test::EndCallRecord(nurse);
    ScreenData(d)->source = SavedSource{kSavedSourceNone, 0, 0, 0, 0, 0, "", ' '};
    DebugCapture log;
    Press(d, 20);
    EXPECT_TRUE(log.Contains("ScreenPress: the call shown at list position 0 on 142:0 is gone, press refused\n"))
        << log.Text();
    EXPECT_EQ(ScreenData(d)->source.kind, kSavedSourceNone) << "nothing is selected";
    EXPECT_EQ(State(d), kCalls);
    EXPECT_TRUE(Has(Lines(), "RB10")) << "the list is redrawn";
  }
}

TEST_F(AppDisplayTest, StatusFilterTabsSetTheFilterAndScrollToTheTop) {
  Device* d = Connected();
  Press(d, 5);
  ASSERT_EQ(State(d), kStatus);
  EXPECT_EQ(ScreenData(d)->status_filter, 0);
  struct Case {
    int button, filter;
  } cases[] = {{17, 5}, {18, 6}, {10, 1}, {11, 2}, {12, 3}, {16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ScreenData(d)->scroll = 3;
    Lines();
    Press(d, c.button);
    EXPECT_EQ(ScreenData(d)->status_filter, c.filter);
    EXPECT_EQ(ScreenData(d)->scroll, 0);
    EXPECT_EQ(ScreenData(d)->colour[c.button], 0x669ACC);
    for (int tab : {16, 17, 18, 10, 11, 12}) {
      EXPECT_EQ(ScreenData(d)->colour[tab], tab == c.button ? 0x669ACC : 0x999999) << tab;
    }
    EXPECT_TRUE(Has(Lines(), "F")) << "the list is redrawn";
  }
}

TEST_F(AppDisplayTest, DialByNameShowsTheFailureTextOnMultipleMatches) {
  Device* d = Connected();
  Press(d, 6);
  ASSERT_EQ(State(d), kDial);
  for (int key : {13, 29}) Press(d, key);  // "R", "Z"
  EXPECT_STREQ(ScreenData(d)->keypad, "RZ");
  Press(d, 40);
  ASSERT_EQ(State(d), kLookingUp);
  EXPECT_TRUE(Has(Lines(), "RZ")) << "the looked-up name is the title";
  DebugCapture log;
  Send(d, 346);
  EXPECT_TRUE(log.Contains("MultipleFound")) << log.Text();
  EXPECT_EQ(State(d), kLookingUp);
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(Has(lines, "\"Station not found, or multiple matches.\"")) << (lines.empty() ? "" : lines[0]);
  // The back button returns to the call list.
  Press(d, 39);
  EXPECT_EQ(State(d), kCalls);
}

TEST_F(AppDisplayTest, AnAppThatDropsDuringAudioKeepsItAndComesBackToTheAudioScreen) {
  Device* d = Connected();
  ScreenData(d)->android = 0;
  ScreenData(d)->source = SavedSource{4, 2, 79, 1, 4, 2, "RB102", ' '};
  Go(d, kConnecting);
  Send(d, 2203);
  ASSERT_EQ(State(d), kAudio);
  EXPECT_TRUE(Has(Lines(), "\"Reset\""));

  DebugCapture log;
  Send(d, kClientDown);
  // The background-audio check answers 2208 for an app that keeps its audio
  // in the background (not Android).
  EXPECT_EQ(State(d), kOfflineWithAudio);
  EXPECT_TRUE(log.Contains("StationOrMasterAudioConnected got Disconnected")) << log.Text();
  EXPECT_TRUE(log.Contains("Exiting StationOrMasterAudioConnected")) << log.Text();
  EXPECT_TRUE(log.Contains("OfflineWithAudioConnected entry")) << log.Text();

  Send(d, kClientUp, 3, 320, 568);
  EXPECT_EQ(State(d), kAudio);
  const std::vector<std::string> lines = Lines();
  EXPECT_TRUE(Has(lines, "\"Reset\"")) << "the audio screen is drawn again";
  EXPECT_TRUE(Has(lines, "Audio\"")) << "its title ends in Audio";
}

TEST_F(AppDisplayTest, MenuLaunchesReportingAndTheWebSiteOnlyWhenOneIsSet) {
  const Settings saved = GetSettings();
  Device* d = Connected();
  Press(d, 7);
  ASSERT_EQ(State(d), 4);
  Lines();
  Press(d, 23);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"U \"http://|\""}));
  Press(d, 24);
  EXPECT_EQ(Lines(), std::vector<std::string>{}) << "no web-site address: nothing is launched";
  Settings with_site = saved;
  with_site.maker_web_site = "https://example.org/staff-app";
  SetSettings(with_site);
  Press(d, 24);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"U \"https://example.org/staff-app\""}));
  // An address too long for a launch line is not cut to a wrong one.
  with_site.maker_web_site = "https://example.org/" + std::string(50, 'x');
  SetSettings(with_site);
  DebugCapture log;
  Press(d, 24);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  EXPECT_TRUE(log.Contains("MakerWebSite: address of 70 characters is too long to launch")) << log.Text();
  SetSettings(saved);
  EXPECT_EQ(State(d), 4);
}

}  // namespace
