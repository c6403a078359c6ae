// The LCD annunciator panel: batches of text lines, the providers' exact
// texts, and the panel device on its real machines (screens, PIN, watchdog,
// fault, tone and volume through a recording launcher).
#include "screens/lcd.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <string>
#include <vector>

#include "platform/debug_out.h"
#include "platform/debug_out.h"
#include "platform/process_launcher.h"
#include "screens/guess_guard.h"
#include "screens/screens_test_support.h"
#include "state/components.h"
#include "state/machine_listing_test.h"
#include "state/notices.h"
#include "state/signals.h"
#include "wire/brand.h"

namespace {

using namespace screens_test;  // NOLINT

constexpr int kUp = 1379, kDown = 1380, kLeft = 1381, kRight = 1382, kSelect = 1383, kHome = 1384;
constexpr int kPanelUp = 2127, kPanelDown = 2126, kRefresh = 2121;
constexpr int kSlot = 7;
const char* const kDisplay = "lcd_sta_LCDDisplay_006";

class LCDTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    ResetLCDPinGuard();
    SetProcessLauncher(&launcher_);
    BrandID = 0;
    monitor_ = Add<dbrec::Monitor>(db_, dbtable::Monitor);
    monitor_->Index = 0;
    monitor_->Volume = 40;
    memcpy(monitor_->Pin, "1234", 4);
    SetBit(monitor_->Zones, 3, 256);
    for (int t : {5, 6}) SetBit(monitor_->CallFilter, t, 256);
    AddCallType(5, 10, 0, 4, 20, "", "NURSE");
    AddCallType(6, 9, 0, 255, 0, "", "BATH");
    AddCallType(7, 8, 0, 255, 0, "", "HIDDEN");
    InstallLCDAnnunMatch();
  }
  void TearDown() override {
    SetLCDAnnunMatch(nullptr);
    SetProcessLauncher(nullptr);
    BrandID = 0;
    ScreensTest::TearDown();
  }

  // The panel device on its real machines; its slot saved when `connect`.
  Device* Panel(bool connect = true) {
    panel_ = InstantiateDeviceNamed("KV742LCD", 79, 255, 144, 0, 144, 0, 0);
    EXPECT_NE(panel_, nullptr);
    RunQueuedEvents();
    ServiceTimers();
    if (connect) Send(kPanelUp, kSlot);
    return panel_;
  }
  void Send(int code, int32_t data1 = 0) {
    EVTMSG e = {};
    e.type = code;
    e.data1 = data1;
    e.side = 2;
    e.dst_module = 79;
    e.dst_type = 175;
    e.dst_line = 144;
    e.dst_address = 0;
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
  }
  void Wait(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      CurrentTime += 1;
      ServiceTimers();
      RunQueuedEvents();
    }
  }
  // Every text line sent to the panel since the last look, in order.
  std::string SentText() {
    std::string all;
    for (const Batch& b : Sent()) {
      EXPECT_EQ(b.slot, kSlot);
      all += b.text;
    }
    return all;
  }
  int StateOf(const char* machine) {
    for (Machine* m = panel_->machines; m != nullptr; m = m->next)
      if (std::string(machine) == m->definition->name) return static_cast<int>(m->state - m->definition->states);
    return -1;
  }
  std::string Provide(TextProviderFn provider, intptr_t n = 0) {
    char out[kProviderTextSize] = "";
    if (provider(panel_, nullptr, out, n) != 0) return "<none>";
    return out;
  }
  // One PIN entry checked (or refused); the event it queues.
  int CheckPin(const char* pin) {
    Run(rtInitPINCode, panel_, Text(pin));
    Run(rtCheckPINCode, panel_);
    EVTMSG e;
    EXPECT_EQ(PollLocalEvent(&e), 0);
    return e.type;
  }
  // From the idle screen to the PIN entry, as a technician gets there.
  void OpenPinScreen() {
    for (int b : {kRight, kRight, kRight, kDown, kDown, kDown, kDown, kDown, kSelect}) Send(b);
    ASSERT_EQ(StateOf(kDisplay), 14);
  }
  std::vector<std::vector<std::string>> Spawned(const char* program) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& argv : launcher_.spawned)
      if (argv[0] == program) out.push_back(argv);
    return out;
  }

  RecordingProcessLauncher launcher_;
  dbrec::Monitor* monitor_ = nullptr;
  Device* panel_ = nullptr;
};

// ---------------------------------------------------------------- tables

using listing::ExpectListing;
using listing::L;
using listing::N;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

TEST(LCDMachineTables, PanelSupervisionLedsAndToneReadBack) {
  ExpectListing("lcd_sta_EventIFStuff_000", L().S(0).On(2127, "rtSaveLCDInterfaceId").str());
  ExpectListing("lcd_sta_KV742Watchdog_001", L().S(0)
                                                 .On(2127, "rtsetstate(1)")
                                                 .S(1, "rtServiceLCDWatchdog(90); rtTimer(40)")
                                                 .On(302, "rtServiceLCDWatchdog(90); rtTimer(40)")
                                                 .On(2126, "rtsetstate")
                                                 .str());
  ExpectListing("tone_reset_sta_ToneSilenceTimeout_000", L().S(0)
                                                             .On(1932, "rtsetstate(1)")
                                                             .S(1, "rtTimer(86400)", "rtQueueEvent(1931)")
                                                             .On(1932, "rtTimer(86400)")
                                                             .On(302, "rtsetstate")
                                                             .str());
  // Not connected the tone sounds silenced records too (flag 1); connected it
  // leaves them quiet.
  L tone;
  tone.Init("rtInitKV742Volume; rtInitKV742Tone; rtsetstate");
  for (const char* update : {"rtUpdateKV742Tone(1)", "rtUpdateKV742Tone"}) {
    const bool connected = std::string(update) == "rtUpdateKV742Tone";
    tone.S(connected ? 1 : 0, update)
        .On(2121, update)
        .On({1365, 302}, "rtPlayKV742Tone; rtTimerKV742Tone")
        .On(1932, std::string("rtToggleKV742Tone; ") + update + "; rtSendEventToMainMonitor(1934)")
        .On(1931, std::string("rtResetKV742Tone; ") + update + "; rtSendEventToMainMonitor(1934)");
    if (connected) tone.On(2126, "rtsetstate");
    else tone.On(2127, "rtsetstate(1)");
  }
  ExpectListing("KV742_tone_sta_KV742Toning_000", tone.str());
  ExpectListing("lcd_sta_LCDFault_002", L().S(0, "rtTimer(5)")
                                            .On(302, "rtsetstate(2)")
                                            .On(2127, "rtsetstate(1)")
                                            .S(1)
                                            .On(2126, "rtsetstate(2)")
                                            .S(2, "rtStartFault(75)", "rtEndFault(75)")
                                            .On(2127, "rtsetstate(1)")
                                            .str());
  const std::initializer_list<int> buttons = {1379, 1380, 1381, 1382, 1383, 1384};
  ExpectListing("lcd_sta_LCDIdleTimer_003", L().S(0, "rtTimer(30)")
                                                .On(buttons, "rtTimer(30)")
                                                .On(302, "rtsetstate(1)")
                                                .S(1, "rtQueueEvent(1203)")
                                                .On(buttons, "rtsetstate")
                                                .str());
  ExpectListing("lcd_sta_LCDAnnunHandler_004", L().S(0, "rtClearLCDAnnun")
                                                   .On(2127, "rtsetstate(1)")
                                                   .S(1, "rtUpdateLCDAnnun")
                                                   .On(2121, "rtUpdateLCDAnnun")
                                                   .On(2126, "rtsetstate")
                                                   .str());
  const std::string leds = "rtLCDLEDColorFunc(2, KV742CallLED); rtLCDLEDColorFunc(3, KV742FaultLED); rtLCDFlush";
  ExpectListing("lcd_sta_LCDLEDs_005",
                L().S(0).On(2127, "rtsetstate(1)").S(1, leds).On(2121, leds).On(2126, "rtsetstate").str());
}

// The display's screens; states 2-29 also go home on 1384 and 1203 and down
// on 2126 (where the panel is down nothing else applies: those events do
// nothing in S0, and 1203 nothing on the idle screen).
TEST(LCDMachineTables, DisplayScreensReadBack) {
  L d;
  auto common = [&d] { d.On({1384, 1203}, "rtsetstate(1)").On(2126, "rtsetstate"); };
  d.S(0).On(2127, "rtsetstate(1)");
  d.S(1, "rtQueueEvent(1204)")
      .On({2121, 1567}, "rtQueueEvent(1204)")
      .On(1204,
          "rtLCDClear; rtLCDLineFunc(0, Brand_and_WallClock); rtLCDLineFunc(2, HighestPriorityCall); "
          "rtLCDLineFunc(3, HighestPriorityFault); rtLCDFlush")
      .On(1382, "rtsetstate(2)")
      .On(1384, "rtQueueEvent(1932)")
      .On(2126, "rtsetstate");
  struct List {
    const char* title;
    const char* provider;
    int left, right;
  } lists[] = {{"<      Calls       >", "NthLCDCall", 1, 3}, {"<      Faults      >", "NthLCDFault", 2, 8}};
  for (const List& l : lists) {
    const std::string p = l.provider;
    d.S(l.left + 1, "rtLCDClear; rtQueueEvent(1204)")
        .On(1204, "rtLCDLineText(0, " + Quoted(l.title) + "); rtLCDLineFunc(1, " + p + "Top); rtLCDLineFunc(2, " + p +
                      ", 1); rtLCDLineFunc(3, " + p + "Bottom, 2); rtLCDFlush")
        .On(2121, "rtQueueEvent(1204)")
        .On(1380, "rtLCDScrollDown(3); rtQueueEvent(1204)")
        .On(1379, "rtLCDScrollUp(3); rtQueueEvent(1204)")
        .On(1381, "rtsetstate(" + N(l.left) + ")")
        .On(1382, "rtsetstate(" + N(l.right) + ")");
    common();
  }
  struct Item {
    int state;
    const char *line1, *line2, *line3, *select;
  };
  const Item main_menu[] = {
      {4, "  Maintenance Menu", "> Backup Config", "  Backup Reporting", "rtQueueCentralEvent(365)"},
      {5, "  Backup Config", "> Backup Reporting", "  Synch Reporting", "rtQueueCentralEvent(366)"},
      {6, "  Backup Reporting", "> Synch Reporting", "  Export Backups", "rtQueueCentralEvent(367)"},
      {7, "  Synch Reporting", "> Export Backups", "  Platform Version", "rtQueueCentralEvent(368)"},
      {8, "  Export Backups", "> Platform Version", "  System MAC", "rtsetstate(25)"},
      {9, "  Platform Version", "> System MAC", "  Facility MAC", "rtsetstate(26)"},
      {10, "  System MAC", "> Facility MAC", "  Facility IP", "rtsetstate(27)"},
      {11, "  Facility MAC", "> Facility IP", "  Fan RPM", "rtsetstate(28)"},
      {12, "  Facility IP", "> Fan RPM", "  Maintenance Menu", "rtsetstate(29)"},
      {13, "  Fan RPM", "> Maintenance Menu", "  Backup Config", "rtInitPINCode(\"0000\"); rtsetstate(14)"},
  };
  const Item maintenance_menu[] = {
      {19, "  Setup Mode", "> Repair", "  Redetect", "rtPlaySoundDirect(\"start\"); rtQueueCentralEvent(356)"},
      {20, "  Repair", "> Redetect", "  Reboot", "rtsetstate(24)"},
      {21, "  Redetect", "> Reboot", "  Shutdown", "rtPlaySoundDirect(\"start\"); rtReboot"},
      {22, "  Reboot", "> Shutdown", "  Setup Mode", "rtPlaySoundDirect(\"start\"); rtShutdown"},
      {23, "  Shutdown", "> Setup Mode", "  Repair", "rtPlaySoundDirect(\"start\"); rtSetSetupMenuFlag; rtReboot"},
  };
  auto menu = [&](const char* title, const Item* items, int count, int left) {
    for (int i = 0; i < count; ++i) {
      const Item& it = items[i];
      d.S(it.state, "rtLCDClear; rtLCDLineText(0, " + Quoted(title) + "); rtLCDLineText(1, " + Quoted(it.line1) +
                        "); rtLCDLineText(2, " + Quoted(it.line2) + "); rtLCDLineText(3, " + Quoted(it.line3) +
                        "); rtLCDFlush")
          .On(1379, "rtsetstate(" + N(items[(i + count - 1) % count].state) + ")")
          .On(1380, "rtsetstate(" + N(items[(i + 1) % count].state) + ")")
          .On(1381, "rtsetstate(" + N(left) + ")")
          .On(1383, it.select);
      common();
    }
  };
  menu("<    Main Menu", main_menu, 10, 3);
  for (int digit = 0; digit < 4; ++digit) {
    const std::string n = N(digit);
    d.S(14 + digit, "rtQueueEvent(1204)")
        .On(1204,
            "rtLCDClear; rtLCDLineText(0, \"     Enter PIN\"); rtLCDLineFunc(2, PINCode); "
            "rtLCDLineFunc(3, PINArrow" +
                (digit ? ", " + n : std::string()) + "); rtLCDFlush")
        .On(1383, "rtCheckPINCode")
        .On(2130, "rtsetstate(19)")
        .On(2131, "rtsetstate(18)")
        .On(1379, "rtRotatePINCodeCharacter(" + n + ", 1); rtQueueEvent(1204)")
        .On(1380, "rtRotatePINCodeCharacter(" + n + ", 9); rtQueueEvent(1204)")
        .On(1381, "rtsetstate(" + N(13 + digit) + ")");
    if (digit < 3) d.On(1382, "rtsetstate(" + N(15 + digit) + ")");
    common();
  }
  d.S(18, "rtLCDClear; rtLCDLineFunc(1, PINRefusal); rtLCDLineFunc(2, PINWait); rtLCDFlush; rtTimer(3)")
      .On({302, 1383, 1381}, "rtsetstate(14)");
  common();
  menu("< Maintenance Menu", maintenance_menu, 5, 13);
  d.S(24, "rtQueueEventIfFaultFilterIsDefaultElse(2288, 2289)")
      .On(2288, "rtPlaySoundDirect(\"start\"); rtQueueCentralEvent(332); rtsetstate(20)")
      .On(2289, "rtLCDClear; rtLCDLineText(1, \"Redetect Disabled\"); rtLCDFlush; rtTimer(3)")
      .On({302, 1381}, "rtsetstate(20)");
  common();
  struct Info {
    const char *title, *provider;
    int back;
  } infos[] = {{"< Platform Version", "InfoVersionName", 8},
               {"<    System MAC", "InfoMACAddressSystem", 9},
               {"<  Facility MAC", "InfoMACAddressFacility", 10},
               {"<  Facility IP", "InfoIPAddressFacility", 11}};
  for (const Info& info : infos) {
    d.S(info.back + 17,
        "rtLCDClear; rtLCDLineText(0, " + Quoted(info.title) + "); rtLCDLineFunc(2, " + info.provider + "); rtLCDFlush")
        .On(1381, "rtsetstate(" + N(info.back) + ")");
    common();
  }
  d.S(29, "rtLCDClear; rtLCDLineText(0, \"<     Fan RPM\"); rtLCDLineFunc(2, InfoFanRPM); rtLCDFlush; rtTimer(2)")
      .On(302, "rtLCDLineFunc(2, InfoFanRPM); rtLCDFlush; rtTimer(2)")
      .On(1381, "rtsetstate(12)");
  common();
  ExpectListing(kDisplay, d.str());
}

TEST_F(LCDTest, BatchesStayUnderTheLimitAndKeepEveryLineWhole) {
  Panel();
  SentText();
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    const std::string text = "line number " + std::to_string(i);
    Run(rtLCDLineText, panel_, i % 4, Text(text.c_str()));
    expected += "L " + std::to_string(i % 4) + " \"" + text + "\"\n";
  }
  Run(rtLCDFlush, panel_);
  const std::vector<Batch> batches = Sent();
  ASSERT_GT(batches.size(), 2u);
  std::string all;
  for (const Batch& b : batches) {
    EXPECT_LE(b.length, static_cast<size_t>(kLCDBatchLimit));
    EXPECT_EQ(b.text.back(), '\n');
    all += b.text;
  }
  EXPECT_EQ(all, expected);
  Run(rtLCDFlush, panel_);  // an empty batch sends nothing
  EXPECT_TRUE(Sent().empty());
}

TEST_F(LCDTest, LineTextNeverBreaksOutOfItsQuotes) {
  char line[96];
  BuildLCDLine(line, sizeof line, 2, "A\"B\r\nC\x01\x7f");
  EXPECT_STREQ(line, "L 2 \"A B  C  \"");
}

TEST_F(LCDTest, BannerShowsTheBrandAndTheServerClock) {
  Panel(false);
  CurrentTime = 1765703100;  // 09:05 UTC
  EXPECT_EQ(Provide(Brand_and_WallClock), "   Pellora  9:05  >");
  BrandID = 1;
  EXPECT_EQ(Provide(Brand_and_WallClock), "    Calder  9:05  >");
}

TEST_F(LCDTest, CallAndFaultLinesWithTheirMarkers) {
  Panel(false);
  EXPECT_EQ(Provide(HighestPriorityCall), "<none>");
  AddRecord(false, 7, 8, {3}, "ROOM9");  // not in the panel's filter
  AddRecord(false, 5, 10, {3}, "ROOM12", 1, 'B');
  EXPECT_EQ(Provide(HighestPriorityCall), "NURSE      ROOM12-B>");
  EXPECT_EQ(Provide(NthLCDCall, 0), "NURSE      ROOM12-B");
  EXPECT_EQ(Provide(NthLCDCall, 1), "<none>");
  EXPECT_EQ(Provide(NthLCDCallTop, 0), "NURSE      ROOM12-B");
  // A hidden call follows the shown one: the bottom line says there is more.
  EXPECT_EQ(Provide(NthLCDCallBottom, 0), "NURSE      ROOM12-B~");
  LCDData(panel_)->scroll = 3;
  EXPECT_EQ(Provide(NthLCDCallTop, 0), std::string(19, ' ') + "^");
  EXPECT_EQ(Provide(NthLCDCall, 0), "<none>");
  EXPECT_EQ(KV742CallLED(panel_, nullptr, 0), 1);
  EXPECT_EQ(KV742FaultLED(panel_, nullptr, 0), 0);
}

TEST_F(LCDTest, IdleScreenShowsBannerAndHighestCall) {
  AddRecord(false, 5, 10, {3}, "ROOM12");
  AddRecord(false, 7, 8, {3}, "ROOM9");
  clock_.Set(1765703100, 5000);  // 09:05 UTC
  Panel();
  const std::string text = SentText();
  EXPECT_NE(text.find("W 90\n"), std::string::npos);
  EXPECT_NE(text.find("D 2 1\nD 3 0\n"), std::string::npos);
  EXPECT_NE(text.find("C\nL 0 \"   Pellora  9:05  >\"\nL 2 \"NURSE      ROOM12  >\"\nL 3 \"\"\n"), std::string::npos)
      << text;
  EXPECT_EQ(StateOf(kDisplay), 1);
}

TEST_F(LCDTest, MenusShowTheirFourLines) {
  Panel();
  Send(kRight);  // calls
  Send(kRight);  // faults
  Send(kRight);  // main menu at Platform Version
  EXPECT_EQ(StateOf(kDisplay), 8);
  for (int i = 0; i < 5; ++i) Send(kDown);
  EXPECT_EQ(StateOf(kDisplay), 13);
  struct Case {
    int button, state;
    const char* lines;
  } cases[] = {
      {kDown, 4,
       "L 0 \"<    Main Menu\"\nL 1 \"  Maintenance Menu\"\nL 2 \"> Backup Config\"\nL 3 \"  Backup Reporting\"\n"},
      {kUp, 13, "L 0 \"<    Main Menu\"\nL 1 \"  Fan RPM\"\nL 2 \"> Maintenance Menu\"\nL 3 \"  Backup Config\"\n"},
      {kUp, 12, "L 0 \"<    Main Menu\"\nL 1 \"  Facility IP\"\nL 2 \"> Fan RPM\"\nL 3 \"  Maintenance Menu\"\n"},
  };
  SentText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Send(c.button);
    EXPECT_EQ(StateOf(kDisplay), c.state);
    EXPECT_EQ(SentText(), std::string("C\n") + c.lines);
  }
}

// The fan-speed screen shows the last reading and redraws it every 2 s, so a
// technician sees the fan come back without leaving the screen.
TEST_F(LCDTest, FanSpeedScreenFollowsTheReadings) {
  Panel();
  auto read_fan = [this](bool ok, const char* output) {
    launcher_.capture_ok = ok;
    launcher_.capture_output = output;
    Run(rtCheckFanStatus, panel_);
    ASSERT_TRUE(WaitFanReadingIdle(10000));
  };
  read_fan(false, "");  // no speed could be read yet
  for (int b : {kRight, kRight, kRight, kDown, kDown, kDown, kDown}) Send(b);
  ASSERT_EQ(StateOf(kDisplay), 12);
  SentText();
  Send(kSelect);
  EXPECT_EQ(StateOf(kDisplay), 29);
  EXPECT_EQ(SentText(), "C\nL 0 \"<     Fan RPM\"\nL 2 \"\"\n");
  struct Reading {
    bool ok;
    const char* output;
    const char* line;
  } readings[] = {
      {true, "3120\n", "L 2 \"3120\"\n"},
      {true, "2400 rpm\n", "L 2 \"2400\"\n"},
      {false, "", "L 2 \"\"\n"},
  };
  for (const Reading& r : readings) {
    SCOPED_TRACE(r.output);
    read_fan(r.ok, r.output);
    Wait(1);
    EXPECT_EQ(SentText(), "");  // not before its 2 s
    Wait(1);
    EXPECT_EQ(SentText(), r.line);
    EXPECT_EQ(StateOf(kDisplay), 29);
  }
  Send(kLeft);
  EXPECT_EQ(StateOf(kDisplay), 12);
}

TEST_F(LCDTest, PinEntryUnlocksTheMaintenanceMenu) {
  Panel();
  for (int b : {kRight, kRight, kRight, kDown, kDown, kDown, kDown, kDown, kSelect}) Send(b);
  ASSERT_EQ(StateOf(kDisplay), 14);
  EXPECT_STREQ(LCDData(panel_)->pin, "0000");
  Send(kDown);  // down on 0 gives 9
  EXPECT_STREQ(LCDData(panel_)->pin, "9000");
  EXPECT_NE(SentText().find("L 2 \"        9000\"\nL 3 \"        ^\"\n"), std::string::npos);
  Send(kSelect);  // wrong
  EXPECT_EQ(StateOf(kDisplay), 18);
  EXPECT_NE(SentText().find("L 1 \"    Invalid PIN\""), std::string::npos);
  Wait(3);
  EXPECT_EQ(StateOf(kDisplay), 14);
  EXPECT_STREQ(LCDData(panel_)->pin, "9000");  // the entry is kept
  // 1234: digit 0 up twice from 9, then right and up to each digit.
  Send(kUp);
  Send(kUp);
  Send(kRight);
  for (int i = 0; i < 2; ++i) Send(kUp);
  Send(kRight);
  for (int i = 0; i < 3; ++i) Send(kUp);
  Send(kRight);
  for (int i = 0; i < 4; ++i) Send(kUp);
  EXPECT_STREQ(LCDData(panel_)->pin, "1234");
  Send(kSelect);
  EXPECT_EQ(StateOf(kDisplay), 19);
  EXPECT_NE(SentText().find("L 0 \"< Maintenance Menu\"\nL 1 \"  Setup Mode\"\nL 2 \"> Repair\""), std::string::npos);
}

TEST_F(LCDTest, EmptyStoredPinMatchesNothing) {
  memset(monitor_->Pin, 0, sizeof monitor_->Pin);
  Panel(false);
  Run(rtInitPINCode, panel_, Text(""));
  Run(rtCheckPINCode, panel_);
  EVTMSG e;
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 2131);
}

TEST_F(LCDTest, WrongPinEntriesSlowTheNextChecks) {
  Panel(false);
  auto check = [this](const char* pin) {
    Run(rtInitPINCode, panel_, Text(pin));
    Run(rtCheckPINCode, panel_);
    EVTMSG e;
    EXPECT_EQ(PollLocalEvent(&e), 0);
    return e.type;
  };
  DebugCapture log;
  EXPECT_EQ(check("0000"), 2131);
  EXPECT_EQ(check("0001"), 2131);
  EXPECT_EQ(check("0002"), 2131);  // the third wrong one starts a wait
  EXPECT_TRUE(log.Contains("LCD: 3 wrong PIN entries in a row, next entry checked in 1 s\n")) << log.Text();
  EXPECT_EQ(check("1234"), 2131) << "the right PIN is not even compared during the wait";
  EXPECT_TRUE(log.Contains("LCD: PIN entry refused, 1 s left of the wait after 3 wrong entries\n")) << log.Text();
  clock_.Advance(1);
  EXPECT_EQ(check("0003"), 2131);
  clock_.Advance(1);
  EXPECT_EQ(check("1234"), 2131) << "the fourth wrong entry made the wait 2 s";
  clock_.Advance(1);
  EXPECT_EQ(check("1234"), 2130);
  EXPECT_EQ(check("0000"), 2131) << "a right entry starts the count again";
  EXPECT_EQ(check("1234"), 2130);
}

// The count of wrong PINs, read from the wait the next wrong one starts:
// each whole quarter hour since the last wrong entry takes one off, a part
// of one nothing.
TEST_F(LCDTest, QuietQuarterHoursForgiveOneWrongPinEach) {
  Panel(false);
  constexpr int64_t kQuarter = 15 * 60 * 1000;
  const struct {
    int64_t quiet_ms;  // since the sixth wrong entry, whose wait is 8 s
    const char* wait;  // the wait the seventh starts
  } cases[] = {
      {8000, "     Wait 16 s"},              // 7 in a row
      {kQuarter - 1, "     Wait 16 s"},      // 7
      {kQuarter, "      Wait 8 s"},          // 6
      {2 * kQuarter - 1, "      Wait 8 s"},  // 6
      {2 * kQuarter, "      Wait 4 s"},      // 5
      {4 * kQuarter, "      Wait 1 s"},      // 3
      {5 * kQuarter, "<none>"},              // 2
      {96 * kQuarter, "<none>"},             // a day: 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quiet_ms);
    ResetLCDPinGuard();
    for (int wait_s : {0, 0, 1, 2, 4}) {
      EXPECT_EQ(CheckPin("0000"), 2131);
      clock_.Advance(wait_s);
    }
    EXPECT_EQ(CheckPin("0000"), 2131);
    ASSERT_EQ(Provide(PINWait), "      Wait 8 s");
    clock_.AdvanceMilliseconds(c.quiet_ms);
    EXPECT_EQ(CheckPin("0000"), 2131);
    EXPECT_EQ(Provide(PINWait), c.wait);
  }
}

// The PIN screen starts at 0000, so Select alone is a wrong PIN: one a day
// never grows into a wait, and the right PIN works on the thirteenth day.
TEST_F(LCDTest, AStrayWrongPinADayNeverWaits) {
  Panel();
  for (int day = 1; day <= 13; ++day) {
    SCOPED_TRACE(day);
    clock_.Advance(24 * 3600);
    Send(kHome);
    OpenPinScreen();
    SentText();
    Send(kSelect);
    EXPECT_EQ(StateOf(kDisplay), 18);
    EXPECT_EQ(SentText(), "C\nL 1 \"    Invalid PIN\"\nL 2 \"\"\n");
  }
  Send(kSelect);  // back to the entry, still 0000
  ASSERT_EQ(StateOf(kDisplay), 14);
  Run(rtInitPINCode, panel_, Text("1234"));
  Send(kSelect);
  EXPECT_EQ(StateOf(kDisplay), 19);
}

// During a wait the panel says so and how long is left, and the right PIN
// opens the menu only once the wait is over.
TEST_F(LCDTest, TheRightPinDuringAWaitShowsTheWait) {
  Panel();
  // Twelve wrong entries, each as soon as the last one's wait is over.
  for (int wait_s : {0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512}) {
    EXPECT_EQ(CheckPin("0000"), 2131);
    clock_.Advance(wait_s);
  }
  OpenPinScreen();
  SentText();
  const struct {
    int at_s;  // after the thirteenth wrong entry
    const char* pin;
    const char* screen;
  } cases[] = {
      {0, "0000", "C\nL 1 \"    Invalid PIN\"\nL 2 \"    Wait 10 min\"\n"},  // checked, starts the wait
      {0, "1234", "C\nL 1 \"Too many wrong PINs\"\nL 2 \"    Wait 10 min\"\n"},
      {14, "1234", "C\nL 1 \"Too many wrong PINs\"\nL 2 \"  Wait 9 min 46 s\"\n"},
      {599, "1234", "C\nL 1 \"Too many wrong PINs\"\nL 2 \"      Wait 1 s\"\n"},
  };
  int at_s = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_s);
    clock_.Advance(c.at_s - at_s);
    at_s = c.at_s;
    Run(rtInitPINCode, panel_, Text(c.pin));
    Send(kSelect);
    EXPECT_EQ(StateOf(kDisplay), 18) << "not accepted during the wait";
    EXPECT_EQ(SentText(), c.screen);
    Send(kSelect);  // back to the entry
    ASSERT_EQ(StateOf(kDisplay), 14);
    SentText();
  }
  clock_.Advance(1);  // the wait is over
  Run(rtInitPINCode, panel_, Text("1234"));
  Send(kSelect);
  EXPECT_EQ(StateOf(kDisplay), 19);
}

// An entry refused during a wait says so; once the wait is over, a wrong
// PIN is checked again and says "Invalid PIN", the wait it starts beside it.
TEST_F(LCDTest, AWrongPinAfterTheWaitIsInvalidAgain) {
  Panel();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CheckPin("0000"), 2131);  // the third starts a wait of 1 s
  OpenPinScreen();
  SentText();
  const struct {
    int at_ms;  // after the third wrong entry
    const char* screen;
  } cases[] = {
      {0, "C\nL 1 \"Too many wrong PINs\"\nL 2 \"      Wait 1 s\"\n"},
      {1000, "C\nL 1 \"    Invalid PIN\"\nL 2 \"      Wait 2 s\"\n"},  // checked: the fourth wrong one
  };
  int at_ms = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_ms);
    clock_.AdvanceMilliseconds(c.at_ms - at_ms);
    at_ms = c.at_ms;
    Run(rtInitPINCode, panel_, Text("0000"));
    Send(kSelect);
    EXPECT_EQ(StateOf(kDisplay), 18);
    EXPECT_EQ(SentText(), c.screen);
    Send(kSelect);  // back to the entry
    ASSERT_EQ(StateOf(kDisplay), 14);
    SentText();
  }
}

// The wait is shown in whole seconds rounded up: a part of a second left
// is one more second, so a panel that still refuses never shows "0 s".
TEST_F(LCDTest, TheWaitShownIsRoundedUpToAWholeSecond) {
  Panel();
  // Four wrong entries, each as soon as the last one's wait is over: the
  // fourth starts a wait of 2 s.
  for (int wait_s : {0, 0, 1, 0}) {
    EXPECT_EQ(CheckPin("0000"), 2131);
    clock_.Advance(wait_s);
  }
  OpenPinScreen();
  SentText();
  const struct {
    int at_ms;  // after the fourth wrong entry
    const char* wait;
  } cases[] = {
      {0, "      Wait 2 s"},    {600, "      Wait 2 s"},  {1000, "      Wait 1 s"},
      {1600, "      Wait 1 s"}, {1999, "      Wait 1 s"},
  };
  int at_ms = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_ms);
    clock_.AdvanceMilliseconds(c.at_ms - at_ms);
    at_ms = c.at_ms;
    Run(rtInitPINCode, panel_, Text("1234"));  // the right PIN, refused unchecked
    Send(kSelect);
    EXPECT_EQ(StateOf(kDisplay), 18);
    EXPECT_EQ(SentText(), std::string("C\nL 1 \"Too many wrong PINs\"\nL 2 \"") + c.wait + "\"\n");
    Send(kSelect);
    ASSERT_EQ(StateOf(kDisplay), 14);
    SentText();
  }
}

TEST(LCDPinWait, GuessingEveryPinTakesWeeks) {
  struct Case {
    int wrong;
    int seconds;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 4}, {12, 512}, {13, 600}, {50, 600}, {100000, 600}};
  for (const Case& c : cases) EXPECT_EQ(GuessWaitSeconds(c.wrong), c.seconds) << c.wrong;
  int64_t total = 0;
  for (int wrong = 1; wrong <= 10000; ++wrong) total += GuessWaitSeconds(wrong);
  EXPECT_GT(total, 30LL * 24 * 3600) << "all ten thousand four-digit PINs";
}

TEST_F(LCDTest, WatchdogLineEveryFortySecondsAndIdleReturnAfterThirty) {
  Panel();
  EXPECT_NE(SentText().find("W 90\n"), std::string::npos);
  Send(kRight);
  Wait(30);
  EXPECT_EQ(StateOf(kDisplay), 1);  // back to idle
  SentText();
  Wait(10);
  EXPECT_NE(SentText().find("W 90\n"), std::string::npos);
}

TEST_F(LCDTest, FaultWhileNoPanelIsConnected) {
  Panel(false);
  auto has75 = [] {
    for (LCell* c = FaultList; c != nullptr; c = c->next)
      if (static_cast<ANNUNEVT*>(c->item)->net.event.data1 == 75) return true;
    return false;
  };
  Wait(4);
  EXPECT_FALSE(has75());
  Wait(1);
  EXPECT_TRUE(has75());
  Send(kPanelUp, kSlot);
  EXPECT_FALSE(has75());
  Send(kPanelDown);
  EXPECT_TRUE(has75());
}

TEST_F(LCDTest, ToneReplaysTheTrackAfterItsLengthAndInterval) {
  AddRecord(false, 5, 10, {3}, "ROOM12");
  Panel();
  launcher_.spawned.clear();
  Send(kRefresh);
  Wait(3);
  const auto plays = Spawned(kAplayPath);
  ASSERT_GE(plays.size(), 1u);
  EXPECT_EQ(plays[0], (std::vector<std::string>{kAplayPath, "-q", "/usr/local/kv742/resources/sounds/track4.wav"}));
  EXPECT_EQ(LCDData(panel_)->tone_track, 4);
  EXPECT_EQ(LCDData(panel_)->tone_interval, 20);
  for (Machine* m = panel_->machines; m != nullptr; m = m->next)
    if (std::string("KV742_tone_sta_KV742Toning_000") == m->definition->name) {
      rtTimerKV742Tone(panel_, m, 0, 0, 0);  // (309 + 2000 + 999) / 1000
      EXPECT_EQ(m->countdown, 3);
    }
}

TEST_F(LCDTest, SilenceButtonTogglesTheShownMuteableCalls) {
  ANNUNEVT* call = AddRecord(false, 5, 10, {3}, "ROOM12");
  SetBit(CallTypeMutable, 5, 256);
  Panel();
  Send(kHome);
  EXPECT_TRUE(TestBit(call->silence_map, 0, 256));
  Send(kHome);  // all silenced: un-silences
  EXPECT_FALSE(TestBit(call->silence_map, 0, 256));
}

TEST_F(LCDTest, VolumeIsClampedStoredAndSetOnTheCard) {
  Panel(false);
  EXPECT_EQ(Spawned(kAmixerPath).at(0),
            (std::vector<std::string>{kAmixerPath, "-c", "0", "set", "Master", "playback", "40%"}));
  launcher_.spawned.clear();
  Run(rtSetKV742Volume, panel_, 150);
  EXPECT_EQ(Spawned(kAmixerPath).at(0),
            (std::vector<std::string>{kAmixerPath, "-c", "0", "set", "Master", "playback", "100%"}));
  EXPECT_EQ(monitor_->Volume, 100);
  EXPECT_EQ(KV742VolumeColor(panel_, nullptr, 100), 0x669ACC);
  EXPECT_EQ(KV742VolumeColor(panel_, nullptr, 40), 0x999999);
}

TEST_F(LCDTest, PrimaryConnectedPanelMarksOnlyWhatItShows) {
  monitor_->Primary = 1;
  LoadStaticSettings();
  ANNUNEVT* shown = AddRecord(false, 5, 10, {3}, "ROOM12");
  ANNUNEVT* hidden = AddRecord(false, 7, 8, {3}, "ROOM9");
  Panel();
  Send(kRefresh);
  EXPECT_EQ(shown->annunciated & 1, 1);
  EXPECT_EQ(hidden->annunciated & 1, 0);
}

// Runs /bin/true in place of any program, so children really start and end,
// and the real reaping of the players; keeps their pids and counts those
// reaped.
class TrueLauncher : public ProcessLauncher {
 public:
  pid_t Spawn(const std::vector<std::string>&) override { return SystemProcessLauncher().Spawn({"/bin/true"}); }
  pid_t SpawnReaped(const std::vector<std::string>& argv, std::function<void(int)> on_exit) override {
    const pid_t pid = ProcessLauncher::SpawnReaped(argv, [this, on_exit = std::move(on_exit)](int status) {
      on_exit(status);
      std::lock_guard<std::mutex> lock(mutex_);
      ++reaped_;
      changed_.notify_all();
    });
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  // Until every player started so far has been reaped and its outcome
  // noted; false after a time no machine needs.
  bool WaitReaped() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reaped_ == started_.size(); });
  }
  std::vector<pid_t> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  bool Capture(const std::vector<std::string>&, std::string*) override { return false; }
  CaptureEnd CaptureFor(const std::vector<std::string>&, int, size_t, std::string*) override {
    return CaptureEnd::kNotStarted;
  }
  pid_t ReapAny() override { return 0; }
  pid_t Reap(pid_t) override { return 0; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pid_t> started_;
  size_t reaped_ = 0;
};

// Runs a real program in place of any player: /bin/false fails as a player
// does on a machine without a sound card, /bin/true plays.
class StandInPlayer : public TrueLauncher {
 public:
  pid_t Spawn(const std::vector<std::string>&) override { return SystemProcessLauncher().Spawn({program}); }
  std::string program = "/bin/false";
};

TEST_F(LCDTest, AFailingPlayerIsLoggedOnceAndAgainOnlyAfterItWorked) {
  StandInPlayer player;
  SetProcessLauncher(&player);
  DebugCapture log;
  for (int i = 0; i < 10; ++i) {
    Run(rtPlayToneDirect, nullptr, 1);
    ASSERT_TRUE(player.WaitReaped());
  }
  player.program = "/bin/true";
  Run(rtPlayToneDirect, nullptr, 1);  // works
  ASSERT_TRUE(player.WaitReaped());
  player.program = "/bin/false";
  Run(rtPlayToneDirect, nullptr, 1);  // fails again: logged
  ASSERT_TRUE(player.WaitReaped());
  Run(rtPlayToneDirect, nullptr, 1);
  ASSERT_TRUE(player.WaitReaped());
  player.program = "/bin/true";
  Run(rtPlayToneDirect, nullptr, 1);
  ASSERT_TRUE(player.WaitReaped());
  SetProcessLauncher(&launcher_);
  EXPECT_EQ(log.Count("Sound: /usr/bin/aplay failed with exit status 1; its further failures are not logged\n"), 2)
      << log.Text();
}

TEST_F(LCDTest, APlayerThatCannotStartIsLoggedOnce) {
  Panel(false);
  {  // the mixer has worked (a failure an earlier test left is forgotten)
    StandInPlayer mixer;
    mixer.program = "/bin/true";
    SetProcessLauncher(&mixer);
    Run(rtSetKV742Volume, panel_, 50);
    ASSERT_TRUE(mixer.WaitReaped());
    SetProcessLauncher(&launcher_);
  }
  Run(rtSetKV742Volume, panel_, 50);
  launcher_.spawned.clear();
  DebugCapture log;
  launcher_.fail_spawns = 5;
  for (int i = 0; i < 5; ++i) Run(rtSetKV742Volume, panel_, 50);
  EXPECT_EQ(log.Count("Sound: /usr/bin/amixer could not be started"), 1) << log.Text();
  EXPECT_EQ(Spawned(kAmixerPath).size(), 5u);
}

// A call's last tone leaves no zombie player behind until some next tone:
// each player is reaped the moment it ends, with nothing else started.
TEST_F(LCDTest, EachPlayerIsReapedTheMomentItEndsWithoutANextStart) {
  TrueLauncher real;
  SetProcessLauncher(&real);
  for (int i = 0; i < 5; ++i) Run(rtPlayToneDirect, nullptr, 1);
  ASSERT_EQ(real.started().size(), 5u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (pid_t pid : real.started()) {
    for (;;) {
      // No such child any more: it was reaped (WNOWAIT leaves a zombie be).
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "player " << pid << " was never reaped";
      usleep(10000);
    }
  }
  EXPECT_TRUE(real.WaitReaped());
  SetProcessLauncher(&launcher_);
}

// With the recording launcher: a player that ends is reaped through the
// launcher at once, and its failure is noted then.
TEST_F(LCDTest, APlayerEndingIsReapedThroughTheLauncherAtOnce) {
  DebugCapture log;
  Run(rtPlayToneDirect, nullptr, 1);
  const auto plays = Spawned(kAplayPath);
  ASSERT_EQ(plays.size(), 1u);
  const pid_t pid = *launcher_.running.begin();
  EXPECT_TRUE(launcher_.reaped.empty());
  launcher_.Exit(pid, 3 << 8);  // exit status 3
  EXPECT_EQ(launcher_.reaped, std::vector<pid_t>{pid});
  EXPECT_EQ(log.Count("Sound: /usr/bin/aplay failed with exit status 3"), 1) << log.Text();
  // A play that works clears the failure for later tests.
  Run(rtPlayToneDirect, nullptr, 1);
  ASSERT_EQ(launcher_.running.size(), 1u);
  launcher_.Exit(*launcher_.running.begin(), 0);
}

}  // namespace
