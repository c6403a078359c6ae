// The LCD annunciator panel: batches of text lines, the providers' exact
// texts, and the panel device on its real machines (screens, PIN, watchdog,
// fault, tone and volume through a recording launcher).
#include "screens/lcd.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include <string>
#include <vector>

#include "platform/brand.h"
#include "platform/process_launcher.h"
#include "screens/screens_test_support.h"
#include "state/components.h"
#include "state/notices.h"
#include "state/signals.h"

namespace {

using namespace screens_test;  // NOLINT

constexpr int kUp = 1379, kDown = 1380, kLeft = 1381, kRight = 1382, kSelect = 1383, kHome = 1384;
constexpr int kPanelUp = 2127, kPanelDown = 2126, kRefresh = 2121;
constexpr int kSlot = 7;

class LCDTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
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

const char* const kDisplay = "lcd_sta_LCDDisplay_006";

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
      {kDown, 4, "L 0 \"<    Main Menu\"\nL 1 \"  Maintenance Menu\"\nL 2 \"> Backup Config\"\nL 3 \"  Backup Reporting\"\n"},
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

// Runs /bin/true in place of any program, so children really start and end.
class TrueLauncher : public ProcessLauncher {
 public:
  pid_t Spawn(const std::vector<std::string>&) override { return SystemProcessLauncher().Spawn({"/bin/true"}); }
  bool Capture(const std::vector<std::string>&, std::string*) override { return false; }
  CaptureEnd CaptureFor(const std::vector<std::string>&, int, std::string*) override { return CaptureEnd::kNotStarted; }
  pid_t ReapAny() override { return 0; }
  pid_t Reap(pid_t) override { return 0; }
};

TEST_F(LCDTest, FinishedPlayersAreCollectedBeforeTheNextStarts) {
  TrueLauncher real;
  SetProcessLauncher(&real);
  for (int i = 0; i < 20; ++i) {
    Run(rtPlayToneDirect, nullptr, 1);
    siginfo_t info{};
    // Until this child has ended (it stays to be collected).
    while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  // Only the last one is left to collect.
  int left = 0;
  while (waitpid(-1, nullptr, WNOHANG) > 0) ++left;
  EXPECT_EQ(left, 1);
}

}  // namespace
