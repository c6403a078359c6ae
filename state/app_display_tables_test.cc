// The app display machine read back from its tables: its states, the
// common and reduced transition sets of each screen, each screen's layout
// and header, and the rows of its own.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "state/machine_listing_test.h"

namespace {

// Reads the app display machine back through the listing helpers and checks it against expected
// tables. Row finds a state's transition by event code, RowText and EntryText render action lists
// as listing text, and Target reads the state a row ends in from its last rtsetstate. The first
// test checks which states carry the full common transition set and the header drawn on entry,
// which carry only the reduced set, and where rows must be absent. The second checks each screen's
// first entry actions and title, and the third compares chosen rows word for word. Button rows are
// keyed as kPress plus the button number, as kPress + 7 for the button the header labels Menu.
constexpr int kPress = 1208;

// Looked up by name on each call; nullptr when the listing has no machine of that name, which each
// test asserts against before reading states.
const MachineDef* App() { return listing::Machine_("mobile_app_sta_AppDisplay_004"); }

// Linear scan of the state's transitions: the first row with the code wins, and nullptr means the
// state has no row for it.
const TransitionDef* Row(const StateDef& s, int code) {
  for (int t = 0; t < s.transition_count; ++t)
    if (s.transitions[t].code == code) return &s.transitions[t];
  return nullptr;
}

// The row's list as listing text, or "(none)".
std::string RowText(int state, int code) {
  // Yields "(no machine)" for a missing machine or a state past state_count, "(none)" for no row,
  // and "" for a row with no actions, so the expectations can tell the three apart, as state 0 on
  // 1201 shows.
  const MachineDef* m = App();
  if (m == nullptr || state >= m->state_count) return "(no machine)";
  const TransitionDef* t = Row(m->states[state], code);
  return t == nullptr ? "(none)" : listing::ListText(t->funcs(), t->action_count);
}

std::string EntryText(int state) {
  // Indexes the machine without checks: callers must already have asserted that App() is non-null
  // and that state is below state_count.
  const StateDef& s = App()->states[state];
  return listing::ListText(s.entry_list, s.entry_count);
}

// The state a row ends in, -1 for none (a row that stays).
int Target(int state, int code) {
  // Only the last action counts: a row ending in rtsetstate(5) gives 5, while a row that ends in
  // any other action, has no actions or is absent gives -1, even if an rtsetstate appears earlier
  // in it.
  const TransitionDef* t = Row(App()->states[state], code);
  if (t == nullptr || t->action_count == 0) return -1;
  const FuncEntry& last = t->funcs()[t->action_count - 1];
  return last.action == &rtsetstate ? static_cast<int>(last.a1) : -1;
}

// States carrying the whole common set, the 2121, 1375 and 1377 rows, and the header parts in
// their entry lists.
const std::set<int> kCommonStates = {4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 18, 20, 21, 22, 23, 24, 25};
// States with the reduced set plus 1368 leading to state 3; state 3 itself has the reduced set
// without 1368.
const std::set<int> kReducedPlusStates = {12, 13, 14, 19};

TEST(AppDisplayTables, StatesAndTheirSetsOfTransitions) {
  const MachineDef* m = App();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->state_count, 29);
  EXPECT_EQ(m->side, kSideAny);
  // Event code to expected target for every common state; an expected 0 means the row must end in
  // rtsetstate with a1 of 0, not that the row is missing.
  const std::map<int, int> common = {{1201, 0},       {1366, 5},       {1368, 3},       {1207, 5},
                                     {1370, 5},       {1371, 7},       {1372, 20},      {1373, 6},
                                     {kPress + 2, 7}, {kPress + 4, 5}, {kPress + 5, 6}, {kPress + 6, 12},
                                     {kPress + 7, 4}, {kPress + 9, 20}};
  // The part of the common map that state 3 and the reduced-plus states also carry; 1368, 1207 and
  // the button rows are checked separately.
  const std::map<int, int> reduced = {{1201, 0}, {1366, 5}, {1370, 5}, {1371, 7}, {1372, 20}, {1373, 6}};
  for (int s : kCommonStates) {
    for (auto [code, to] : common) EXPECT_EQ(Target(s, code), to) << "S" << s << " on " << code;
    // 2121 is the event UpdateAnnunciationNow broadcasts at most once a second; here it redraws
    // the fault, call and status tabs and then queues 1205.
    EXPECT_EQ(RowText(s, 2121),
              "rtButtonFunc(2, AnyFaults); rtButtonColorFunc(4, AnyCallColor); "
              "rtButtonText(4, \"Calls\"); rtButtonColorFunc(5, AnyStatusColor); "
              "rtButtonText(5, \"Status\"); rtFlush; rtQueueEvent(1205)")
        << "S" << s;
    // 1375 redraws the messages icon and queues 1376, while 1377 redraws it without queuing
    // anything.
    EXPECT_EQ(RowText(s, 1375), "rtButtonIconFunc(9, MessagesIcon); rtButtonText(9, \"\"); rtFlush; rtQueueEvent(1376)")
        << "S" << s;
    EXPECT_EQ(RowText(s, 1377), "rtButtonIconFunc(9, MessagesIcon); rtButtonText(9, \"\"); rtFlush") << "S" << s;
    // Header H: the title's colour, then the tabs drawn.
    const std::string entry = EntryText(s);
    // Each part is searched for on its own anywhere in the entry list, so neither their order nor
    // what lies between them is checked.
    for (const char* part :
         {"rtButtonColor(1, 6724300)", "rtButtonIconFunc(9, MessagesIcon)", "rtButtonColorFunc(4, AnyCallColor)",
          "rtButtonText(4, \"Calls\")", "rtButtonText(5, \"Status\")", "rtButtonText(6, \"Dial\")",
          "rtButtonText(7, \"Menu\")", "rtButtonFunc(2, AnyFaults)"})
      EXPECT_NE(entry.find(part), std::string::npos) << "S" << s << " lacks " << part << ": " << entry;
  }
  // The remaining states are walked by number, so the state count of 29 asserted above bounds this
  // loop.
  for (int s = 0; s < 29; ++s) {
    if (kCommonStates.count(s)) continue;
    // r picks state 3 and the reduced-plus states; the others outside the common set, 0 to 2 and
    // 26 to 28, only face the absence checks below.
    const bool r = s == 3 || kReducedPlusStates.count(s);
    if (r) {
      for (auto [code, to] : reduced) EXPECT_EQ(Target(s, code), to) << "S" << s << " on " << code;
      EXPECT_EQ(Target(s, 1368), kReducedPlusStates.count(s) ? 3 : -1) << "S" << s;
    }
    // States 26 and 27 are skipped here; OwnRows shows state 26's own 1207 row, which ends in
    // state 5.
    if (s != 26 && s != 27) {
      EXPECT_EQ(Target(s, 1207), -1) << "S" << s << ": the back key only where a set has it";
    }
    // No state outside the common set may answer 2121, so only screens that draw the header redraw
    // on the throttled event.
    EXPECT_EQ(RowText(s, 2121), "(none)") << "S" << s;
    // States 12 and 19 draw the keypad, whose labelled keys 0 to 36 include button 7, so they may
    // have a kPress + 7 row of their own.
    if (s != 12 && s != 19) {
      EXPECT_EQ(RowText(s, kPress + 7), "(none)") << "S" << s << ": the menu tab only with H";
    }
  }
}

// Each screen's layout (rtClearScreen's argument) and its title.
TEST(AppDisplayTables, LayoutsAndTitles) {
  // starts must be a prefix of the entry list; a non-empty title must appear somewhere in it.
  struct Screen {
    int state;
    const char* starts;  // the entry's first action
    const char* title;   // "" for none
  } screens[] = {
      {3, "rtClearScreen; rtFlush", ""},
      {4, "rtClearScreen(1)", ""},
      {5, "rtClearScreen; rtSetCurrentScreen(1)", ""},
      {6, "rtClearScreen(1); rtSetCurrentScreen(2)", ""},
      {7, "rtClearScreen", "rtButtonText(1, \"Faults\")"},
      {8, "rtClearScreen(4)", "rtButtonFunc(1, SelectedStationTitle)"},
      {9, "rtClearScreen(4)", "rtButtonFunc(1, SelectedStationTitle)"},
      {10, "rtClearScreen(4)", "rtButtonFunc(1, SelectedStationTitle)"},
      {11, "rtClearScreen(4)", "rtButtonFunc(1, SelectedStationTitle)"},
      {12, "rtClearDutyDialString; rtClearScreen(3)", ""},
      {13, "rtClearScreen(6)", "rtButtonFunc(1, DutyDialString)"},
      {15, "rtClearScreen(2)", "rtButtonText(1, \"Info\")"},
      {16, "rtClearScreen(1)", "rtButtonText(1, \"Select Staff\")"},
      {17, "rtClearScreen(1)", "rtButtonText(1, \"Select Staff\")"},
      {18, "rtClearScreen(1)", "rtButtonText(1, \"Select Message\")"},
      {19, "rtClearDutyDialString; rtClearScreen(3)", ""},
      {20, "rtClearScreen", "rtButtonText(1, \"Messages\")"},
      {21, "rtClearScreen", "rtButtonText(1, \"View Message\")"},
      {22, "rtClearScreen(2)", "rtButtonText(1, \"Messages\")"},
      {23, "rtClearScreen(5)", "rtButtonText(1, \"Patient\")"},
      {24, "rtClearScreen(5)", "rtButtonText(1, \"Location\")"},
      {25, "rtClearScreen(5)", "rtButtonText(1, \"Detected Locations\")"},
  };
  ASSERT_NE(App(), nullptr);
  for (const Screen& s : screens) {
    const std::string entry = EntryText(s.state);
    // rfind from position 0 only tests whether the entry list begins with starts, so a result of 0
    // means a prefix match.
    EXPECT_EQ(entry.rfind(s.starts, 0), 0u) << "S" << s.state << ": " << entry;
    // An empty title skips the search, since finding "" would succeed on every entry list.
    if (s.title[0] != '\0') {
      EXPECT_NE(entry.find(s.title), std::string::npos) << "S" << s.state << ": " << entry;
    }
  }
  // The keypad: the 37 keys' labels and the two entry keys' colours.
  const std::string keypad = EntryText(12);
  // Buttons 0 to 36 carry the key labels; these checks sample the first two, button 10 and the
  // last two.
  EXPECT_NE(keypad.find("rtButtonText(0, \"1\"); rtButtonText(1, \"2\")"), std::string::npos);
  EXPECT_NE(keypad.find("rtButtonText(10, \"Q\")"), std::string::npos);
  EXPECT_NE(keypad.find("rtButtonText(35, \"M\"); rtButtonText(36, \"Space\")"), std::string::npos);
  // Buttons 37 and 40 get the same rtButtonColors value right after the labels, and button 40 also
  // gets an icon.
  EXPECT_NE(keypad.find("rtButtonColors(37, 15000804); rtButtonColors(40, 15000804); rtButtonIcon(40, 11)"),
            std::string::npos);
  // Drops the nine characters of "; rtFlush" from the end of state 12's entry and requires state
  // 19's entry to start with the rest: if 12's entry were "A; B; rtFlush", 19's would have to
  // start with "A; B".
  EXPECT_EQ(EntryText(19).rfind(EntryText(12).substr(0, EntryText(12).size() - std::string("; rtFlush").size()), 0), 0u)
      << "typing a message starts with the same keypad";
  // Button 24's text is followed by the flush and only then by rtCheckAllowOffline, so the offline
  // check runs after the screen is drawn.
  EXPECT_NE(EntryText(4).find("rtButtonText(24, \"Halvarn Website\"); rtFlush; rtCheckAllowOffline"),
            std::string::npos);
  // The messages screen's entry queues 1204 and then starts timer 3, in that order.
  EXPECT_NE(EntryText(20).find("rtQueueEvent(1204); rtTimer(3)"), std::string::npos);
}

// Rows of the screens' own, as the listing writes them.
TEST(AppDisplayTables, OwnRows) {
  ASSERT_NE(App(), nullptr);
  // list is compared exactly: "" stands for a row with no actions and "(none)" for no row at all.
  struct Case {
    int state;
    int code;
    const char* list;
  } cases[] = {
      {0, 1200, "rtsetstate(5)"},
      {0, 1201, ""},
      {1, 1200,
       "rtDebugStr(\"OfflineWithAudioDisconnectedWhileOffline got Connected\"); rtDebugStr(\"Sending AUEND\"); "
       "rtDisconnectAppAudio; rtsetstate(5)"},
      {2, 1200, "rtsetstate(28)"},
      {2, 2204,
       "rtDebugStr(\"OfflineWithAudioConnected got AppAudioLost\"); rtHoldCall; rtDisconnectCall; "
       "rtDisconnectProxyAudio; rtDisconnectAppAudioPushNotification; rtsetstate(1)"},
      {4, 2140, "rtButtonText(25, \"Go Offline\"); rtFlush"},
      {4, kPress + 20, "rtClearSavedSource; rtsetstate(16)"},
      {4, kPress + 23, "rtLaunchURL(\"http://|\")"},
      {4, kPress + 24, "rtLaunchURLFunc(MakerWebSite)"},
      {4, kPress + 25, "rtExitApp"},
      {5, 1206,
       "rtCallButton(20); rtCallButton(21, 1); rtCallButton(22, 2); rtCallButton(23, 3); "
       "rtButtonFunc(38, ScrollUpButton); rtButtonFunc(39, ScrollDownCalls, 4); rtFlush"},
      {5, kPress + 39, "rtScrollDown(4); rtQueueEvent(1204)"},
      {5, kPress + 23, "rtSaveCallSource(3)"},
      {5, 1282, "rtsetstate(8)"},
      {5, 1283, "rtsetstate(11)"},
      {5, 1284, "rtsetstate(10)"},
      {5, 1279, "(none)"},
      {6, kPress + 17,
       "rtButtonColor(16, 10066329); rtButtonColor(17, 10066329); rtButtonColor(18, 10066329); "
       "rtButtonColor(19, 10066329); rtButtonColor(10, 10066329); rtButtonColor(11, 10066329); "
       "rtButtonColor(12, 10066329); rtButtonColor(17, 6724300); rtButtonText(16, \"All\"); "
       "rtButtonText(17, \"Attend\"); rtButtonText(18, \"Status\"); rtButtonText(10, \"L1\"); "
       "rtButtonText(11, \"L2\"); rtButtonText(12, \"L3\"); rtSetStatusFilter(5); rtClearScroll; rtQueueEvent(1204)"},
      {6, kPress + 37, "rtScrollDown(7); rtQueueEvent(1204)"},
      {6, kPress + 26, "rtSaveStatusSource(6)"},
      {7, kPress + 1, "rtsetstate(7)"},
      {7, kPress + 17, "rtSaveFaultSource(7)"},
      {8, 1204,
       "rtSelectedStationCallButton(30); rtSelectedStationStatusButton(14, 6, 65536); "
       "rtSelectedStationStatusButton(15, 6, 131072); rtSelectedStationStatusButton(25, 4); "
       "rtSelectedStationStatusButton(26, 1); rtSelectedStationStatusButton(27, 2); "
       "rtSelectedStationStatusButton(28, 3); rtFlush"},
      {8, kPress + 16,
       "rtSendSavedSourceEvent(358); rtTimer(5); rtButtonColors(16, 13421772); "
       "rtButtonFunc(16, RelayName1); rtFlush"},
      {8, 302, "rtButtonColors(16, 10066329, 16777215); rtButtonFunc(16, RelayName1); rtFlush"},
      {8, kPress + 28, "rtSendSavedSourceEvent(313)"},
      {8, kPress + 29, "rtsetstate(26)"},
      {9, kPress + 29, "rtsetstate(26)"},
      {10, kPress + 10, "rtQueueSavedOwnerType"},
      {10, 1288, "rtsetstate(23)"},
      {10, kPress + 29, "rtSendSavedSourceEvent(352)"},
      {11, kPress + 10, "rtsetstate(23)"},
      {11, 1315, "rtProcessTransmitterInfo(10, 11, 12); rtFlush"},
      {11, 1204, "rtSelectedStationCallButton(30); rtFlush; rtQueryTransmitterInfo"},
      {12, kPress + 10, "rtAppendDutyDialString(81, 8); rtQueueEvent(1204)"},
      {12, kPress + 36, "rtAppendDutyDialString(32, 8); rtQueueEvent(1204)"},
      {12, kPress + 38, "rtBackspaceDutyDialString; rtQueueEvent(1204)"},
      {12, kPress + 39, "rtsetstate(5)"},
      {12, kPress + 40, "rtsetstate(13)"},
      {13, 346, "rtDebugStr(\"MultipleFound\"); rtQueueEvent(1709)"},
      {13, 347, "rtDebugStr(\"StationFound\"); rtsetstate(14)"},
      {13, 1709, "rtButtonText(10, \"Station not found, or multiple matches.\"); rtFlush"},
      {14, 349, "rtQueueSavedSourceType"},
      {14, 1279, "rtsetstate(9)"},
      {16, kPress + 27, "rtSavePageTarget(27); rtsetstate(18)"},
      {17, kPress + 20, "rtSavePageTarget(20, 2); rtsetstate(18)"},
      {17, kPress + 21, "rtSavePageTarget(21, 1); rtsetstate(18)"},
      {17, kPress + 39, "rtScrollDown(7); rtQueueEvent(1204)"},
      {17, 1320, "(none)"},
      {18, kPress + 20, "rtSendPage(20); rtsetstate(5)"},
      {19, kPress + 0, "rtAppendDutyDialString(49, 37); rtQueueEvent(1204)"},
      {19, kPress + 40, "rtSendDialedPage; rtsetstate(5)"},
      {20, 302, "rtMarkMessagesRead; rtQueueEvent(1204)"},
      {20, 1376, "rtsetstate(20)"},
      {20, kPress + 17, "rtSelectMessageToView(7); rtsetstate(21)"},
      {20, kPress + 36, "rtClearSavedSource; rtsetstate(16)"},
      {21, kPress + 41, "rtClearSavedSource; rtSaveSenderAsDialTarget; rtsetstate(26)"},
      {22, kPress + 14, "rtDeleteReadMessages; rtsetstate(20)"},
      {25, kPress + 15, "rtSetScroll(2); rtQueueEvent(1204)"},
      {26, 2206, "rtDebugStr(\"ProxyAudioConnected\"); rtSaveCalleeProxyPort; rtConnectCall"},
      {26, 1568, "rtDebugStr(\"AudioFail or AudioAttendStart\"); rtsetstate(27)"},
      {26, 1201, "rtHoldCall; rtDisconnectProxyAudio; rtsetstate"},
      {26, 1207, "rtHoldCall; rtDisconnectProxyAudio; rtsetstate(5)"},
      {26, kPress + 39, "rtHoldCall; rtDisconnectProxyAudio; rtsetstate(5)"},
      {26, 1366,
       "rtClearScreen(6); rtButtonColor(1, 6724300); rtButtonColors(10, 15000804); rtButtonColors(11, 15000804); "
       "rtButtonColors(12, 15000804); rtButtonIcon(39, 7); rtButtonFunc(1, SelectedStationSubTitleSided, "
       "\"Connecting\"); rtButtonText(39, \"\"); rtFlush"},
      {27, 1201, "rtsetstate"},
      {27, kPress + 10, "rtsetstate(5)"},
      {28, 1201, "rtDebugStr(\"StationOrMasterAudioConnected got Disconnected\"); rtCheckBackgroundAudio"},
      {28, 2208, "rtsetstate(2)"},
      {28, 1600,
       "rtDebugStr(\"StationOrMasterAudioConnected got Reset or RemoteTerminate\"); rtDisconnectCall; "
       "rtDisconnectProxyAudio; rtDisconnectAppAudio; rtsetstate(5)"},
      {28, 1378,
       "rtButtonIcon(18, 6); rtButtonColors(27, 16737792); rtButtonText(18, \"Back\"); "
       "rtButtonText(27, \"Hold\"); rtFlush"},
  };
  // Each case reports its state and code on failure, so one wrong row does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(RowText(c.state, c.code), c.list) << "S" << c.state << " on " << c.code;
  // State 28 is the only state whose exit list is checked; state 27's entry list is compared in
  // full below.
  const StateDef& audio = App()->states[28];
  EXPECT_EQ(listing::ListText(audio.exit_list, audio.exit_count),
            "rtDebugStr(\"Exiting StationOrMasterAudioConnected\")");
  EXPECT_EQ(EntryText(27),
            "rtDebugStr(\"entry StationOrMasterAudioConnectionFailed\"); rtDisconnectProxyAudio; rtQueueEvent(1204)");
}

}  // namespace
