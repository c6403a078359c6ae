// The display client as a newcomer runs it, build/bin/wardpanel, on an X
// server of its own (Xvfb) inside the test's namespace, with SDL's disk audio
// driver instead of a sound card: a scripted server draws a screen, the
// screenshot shows it, clicks, keys and a resize come back as lines.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/panel_peers.h"
#include "tests/harness/test_support.h"
#include "wire/screen_lines.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
using testing_support::PictureServerPeer;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::ReceiverEvent;
using testing_support::RunProgram;
using testing_support::ScriptedServerPeer;
using testing_support::SolidPng;
using testing_support::SourcePath;
using testing_support::TempDir;
using testing_support::VirtualDisplay;

const std::string kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr int kW = 800, kH = 480;
constexpr int kGrey = 0x999999, kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00;
constexpr int kPicture = 0x12AB34;

// One screen: every face, second and segment colour, and a picture.
const char* const kScreen =
    "C 1\n"
    "B 1 3 20 20 300 120 \"Calls\" 0 10066329 0\n"
    "B2 1 6 320 20 580 120 \"Bed 1\" \"Call\" 16711680 10066329 0 16777215\n"
    "B4 1 4 20 140 500 260 \"Room 4\" \"Bath\" \"12:01\" \"Ann\" 255 10066329 0 16777215\n"
    "WI 55 520 140 700 260 \"Room 1\" \"Help\" 13421772 0 16711680 65280 255 16776960 10066329 0\n"
    "WL 60 20 300 220 400 10066329 16711680 65280 255 16776960 5000268 0\n"
    "IC 120 600 300 780 460 \"http://|/blob/7.png\" 0\n"
    "F\n";

class WardpanelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", audio_.File("audio.raw").c_str(), 1);
    testing_support::SkipLeakCheckOfWindowSystemChildren();
  }

  void StartDisplay() {
    display_ = std::make_unique<VirtualDisplay>(kW, kH);
    ASSERT_TRUE(display_->ok());
  }

  void StartPanel(ChildProcess& panel, const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv = {ProgramPath("wardpanel")};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(panel.StartLogged(argv, audio_.path(), audio_.File(log)));
  }

  // Starts the panel as module 5 and takes its connection: its first line
  // names the client, the module, the panel and the screen size.
  void ConnectPanel(ChildProcess& panel, ScriptedServerPeer& server) {
    ASSERT_NO_FATAL_FAILURE(StartPanel(panel, {"-i", "5", "-g", kGuid}, "panel.log"));
    // The race-detector build takes its while to start a panel.
    ASSERT_TRUE(server.Accept(30s * testing_support::kSlowBuild)) << panel.Tail();
    EXPECT_EQ(Next(server), "CLIENT MONITORTHIN 3 5 \"" + kGuid + "\" 800 480");
  }

  // Screenshots until the pixel has the colour. The wait's shots are
  // counted, so that a failure tells a screen that never changed from shots
  // that failed or hung.
  bool WaitForPixel(int x, int y, int colour, std::vector<uint8_t>* shot, std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    shots_ = {};
    while (std::chrono::steady_clock::now() < deadline) {
      const auto start = std::chrono::steady_clock::now();
      const bool taken = display_->Screenshot(shot);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      ++shots_.taken;
      shots_.failed += taken ? 0 : 1;
      shots_.slowest = std::max(shots_.slowest, took);
      shots_.last_ok = taken;
      if (taken && display_->Pixel(*shot, x, y) == colour) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string ShotReport(int x, int y, const std::vector<uint8_t>& shot) const {
    char text[160];
    snprintf(text, sizeof text, "%d screenshots, %d failed, the slowest %lld ms; the last shot %s %06X at (%d, %d)",
             shots_.taken, shots_.failed, static_cast<long long>(shots_.slowest.count()),
             shots_.last_ok ? "has" : "failed; an earlier one has", display_->Pixel(shot, x, y), x, y);
    return text;
  }

  // Screenshots until the screen has the drawn screen with its picture. A
  // failure names the wait's shots, what the picture server answered and how
  // the panel's log ends (its downloads and their failures).
  void WaitForScreen(std::vector<uint8_t>* shot, ChildProcess& panel, PictureServerPeer& pictures) {
    ASSERT_TRUE(WaitForPixel(160, 25, kGrey, shot)) << ShotReport(160, 25, *shot) << "\n" << panel.Tail();
    if (WaitForPixel(690, 380, kPicture, shot)) return;
    std::string asked;
    for (const std::string& line : pictures.RequestLines()) asked += "\n  " + line;
    FAIL() << "no picture: " << ShotReport(690, 380, *shot) << "; " << pictures.requests()
           << " picture requests:" << asked << "\nthe panel's log ends:\n"
           << panel.Tail();
  }

  // Reads the next line the panel sends, skipping nothing.
  std::string Next(ScriptedServerPeer& peer) {
    std::string line;
    EXPECT_TRUE(peer.ReadLine(&line, 15s));
    return line;
  }

  TempDir audio_;
  std::unique_ptr<VirtualDisplay> display_;
  struct Shots {
    int taken = 0;
    int failed = 0;
    std::chrono::milliseconds slowest{0};
    bool last_ok = false;
  } shots_;  // of the last WaitForPixel
};

TEST_F(WardpanelE2E, BadArgumentsEndWithStatusTwoAndOneLine) {
  const std::vector<std::vector<std::string>> bad = {
      {"-i"}, {"-i", "abc"}, {"-i", "300"}, {"-h", std::string(50, 'h')}};
  for (const auto& args : bad) {
    std::vector<std::string> argv = {ProgramPath("wardpanel")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(RunProgram(argv, &output, 20s), 2) << args[0];
    size_t lines = 0;
    for (size_t at = output.find("wardpanel:"); at != std::string::npos; at = output.find("wardpanel:", at + 1)) {
      if (at == 0 || output[at - 1] == '\n') ++lines;
    }
    EXPECT_EQ(lines, 1u) << output;
    EXPECT_NE(output.find("Usage: "), std::string::npos);
  }
  // Asking for help, and any option it does not know, prints the usage alone.
  for (const char* ask : {"-?", "--help", "--anything", "-x"}) {
    std::string output;
    EXPECT_EQ(RunProgram({ProgramPath("wardpanel"), ask}, &output, 20s), 0) << ask;
    EXPECT_EQ(output.rfind("Usage: ", 0), 0u) << ask << ": " << output;
    EXPECT_EQ(output.find("wardpanel:"), std::string::npos) << ask << ": " << output;
    EXPECT_NE(output.find("  -i [ID]              Set ID"), std::string::npos) << output;
    EXPECT_NE(output.find("  -g [GUID]"), std::string::npos) << output;
  }
}

TEST_F(WardpanelE2E, StartUpFailuresEndWithStatusOneNamingThem) {
  unsetenv("DISPLAY");
  std::string output;
  EXPECT_EQ(RunProgram({ProgramPath("wardpanel"), "-i", "5"}, &output, 30s), 1);
  EXPECT_NE(output.find("SDL_INIT FAILURE"), std::string::npos) << output;

  StartDisplay();
  // A copy of the program without its button font beside it.
  TempDir lonely;
  const std::string copy = lonely.File("wardpanel");
  ASSERT_EQ(RunProgram({"/bin/cp", ProgramPath("wardpanel"), copy}, &output), 0);
  EXPECT_EQ(RunProgram({copy, "-i", "5"}, &output, 30s), 1);
  EXPECT_NE(output.find("TTF_OpenFont"), std::string::npos) << output;
  EXPECT_NE(output.find("Roboto-Regular.ttf"), std::string::npos) << output;
}

TEST_F(WardpanelE2E, DrawsTheScreenAnswersPressesKeysResizeAndPollAndExits) {
  StartDisplay();
  PictureServerPeer pictures(80);
  ASSERT_TRUE(pictures.listening());
  const std::string png = SolidPng(180, 160, kPicture);
  ASSERT_FALSE(png.empty());
  pictures.SetPicture("/blob/7.png", png);
  ScriptedServerPeer server(50070);
  ASSERT_TRUE(server.listening());
  ChildProcess panel;
  ASSERT_NO_FATAL_FAILURE(ConnectPanel(panel, server));
  ASSERT_TRUE(server.Send(kScreen));
  std::vector<uint8_t> shot;
  ASSERT_NO_FATAL_FAILURE(WaitForScreen(&shot, panel, pictures));
  auto px = [&](int x, int y) { return display_->Pixel(shot, x, y); };
  // Faces above the highlight band, second colours, segments, picture.
  EXPECT_EQ(px(160, 25), kGrey);
  EXPECT_EQ(px(330, 25), kRed);
  EXPECT_EQ(px(560, 25), kGrey);
  EXPECT_EQ(px(30, 145), kBlue);
  EXPECT_EQ(px(490, 255), kGrey);
  for (auto [x, colour] : {std::pair{540, kRed}, {585, kGreen}, {630, kBlue}, {680, kYellow}}) {
    EXPECT_EQ(px(x, 255), colour) << x;
  }
  for (auto [x, colour] : {std::pair{40, kRed}, {90, kGreen}, {140, kBlue}, {200, kYellow}}) {
    EXPECT_EQ(px(x, 396), colour) << x;
  }
  EXPECT_EQ(px(20, 300), 0);
  EXPECT_EQ(px(605, 305), kPicture);
  EXPECT_EQ(px(775, 455), kPicture);
  EXPECT_EQ(pictures.requests(), 1);

  ASSERT_TRUE(display_->Xdotool({"mousemove", "160", "70", "click", "1"}));
  EXPECT_EQ(Next(server), "B 3");
  ASSERT_TRUE(display_->Xdotool({"mousemove", "400", "440", "click", "1"}));
  EXPECT_EQ(Next(server), "B 254");
  ASSERT_TRUE(display_->Xdotool({"mousemove", "305", "70", "click", "1"}));  // between two buttons: nothing
  ASSERT_TRUE(display_->Xdotool({"key", "a"}));
  EXPECT_EQ(Next(server), "D 97");
  ASSERT_TRUE(display_->Xdotool({"key", "KP_Enter"}));
  EXPECT_EQ(Next(server), "D 1073741912");

  ASSERT_TRUE(display_->Xdotool({"search", "--name", "Pellora", "windowsize", "640", "400"}));
  EXPECT_EQ(Next(server), "S 640 400");
  EXPECT_EQ(Next(server), "R");
  EXPECT_EQ(Next(server), "S 800 480");
  EXPECT_EQ(Next(server), "R");

  ASSERT_TRUE(server.Send("P\n"));
  EXPECT_EQ(Next(server), "A");
  ASSERT_TRUE(server.Send("X\n"));
  EXPECT_EQ(panel.Wait(20s), 0) << panel.output();
}

// A server that sends buttons far larger than the window, corners at the
// ends of 32 bits and a full screen of long labels in narrow boxes: the
// panel draws what the window shows, stays within the window's memory, and
// answers every poll while it redraws each second.
TEST_F(WardpanelE2E, HostileScreenCostsOnlyTheWindowAndPollsStayAnswered) {
  StartDisplay();
  ScriptedServerPeer server(50070);
  ASSERT_TRUE(server.listening());
  ChildProcess panel;
  ASSERT_NO_FATAL_FAILURE(ConnectPanel(panel, server));
  ASSERT_TRUE(server.Send("C 1\nB 1 3 20 20 300 120 \"Calls\" 0 10066329 0\nF\n"));
  std::vector<uint8_t> shot;
  ASSERT_TRUE(WaitForPixel(160, 25, kGrey, &shot));
  const long before_kb = testing_support::RssKb(panel.pid());
  ASSERT_GT(before_kb, 0);

  std::string screen = "C 1\n";
  for (int k = 0; k < 4; ++k) {
    screen += "B 0 " + std::to_string(21 + k) + " 0 0 " + std::to_string(8000 + k) + " 8000 \"x\" 0 255 16777215\n";
  }
  screen += "B 0 10 -2147483648 -2147483648 2147483647 2147483647 \"big\" 3 255 16777215\n";
  const std::string text(230, 'w');
  for (int id = 50; id < 250; ++id) {
    const int x = (id % 12) * 66, y = (id / 12) * 20;
    screen += "B4 1 " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
              std::to_string(x + 60) + " " + std::to_string(y + 60) + " \"" + text + "\" \"" + text + "\" \"" + text +
              "\" \"" + text + "\" 16711680 10066329 0 16777215\n";
  }
  screen += "F\n";
  ASSERT_TRUE(server.Send(screen));
  // Every poll of the next few seconds (each redraw of the flash phase
  // draws it all again) is answered well inside the server's patience.
  for (int poll = 0; poll < 4; ++poll) {
    ASSERT_TRUE(server.Send("P\n"));
    std::string line;
    ASSERT_TRUE(server.ReadLine(&line, 10s)) << "poll " << poll;
    EXPECT_EQ(line, "A");
    std::this_thread::sleep_for(1s);
  }
  // The huge buttons' face shows over the window, under the labels.
  ASSERT_TRUE(WaitForPixel(400, 6, kBlue, &shot));
  const long after_kb = testing_support::RssKb(panel.pid());
  // One texture the size of such a button was about 1 GB. Under the
  // sanitizers freed memory waits in quarantine and every block carries its
  // shadow, so the same drawing keeps more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const long bound_kb = 500 * 1024;
#else
  const long bound_kb = 150 * 1024;
#endif
  EXPECT_LT(after_kb - before_kb, bound_kb) << before_kb << " kB before, " << after_kb << " kB after";
  ASSERT_TRUE(server.Send("X\n"));
  // The drawing under way and the blank screen after X come first: about
  // ten seconds of the thread sanitizer's slow code on a busy machine.
  EXPECT_EQ(panel.Wait(20s * testing_support::kSlowBuild), 0) << panel.Tail();
}

// Start offsets (bytes) of the non-silent runs of 16-bit stereo audio, runs
// closer than a second merged.
std::vector<size_t> SoundStarts(const std::string& audio, size_t from) {
  std::vector<size_t> starts;
  const size_t second = 44100 * 4;
  size_t last = 0;
  bool any = false;
  for (size_t at = from & ~size_t{3}; at + 4 <= audio.size(); at += 4) {
    const int16_t left = static_cast<int16_t>(static_cast<uint8_t>(audio[at]) | (audio[at + 1] << 8));
    if (left > 300 || left < -300) {
      if (!any || at - last > second) starts.push_back(at);
      last = at;
      any = true;
    }
  }
  return starts;
}

TEST_F(WardpanelE2E, ReconnectShowsTheDisconnectedScreenSoundsEverySevenSecondsAndRedrawsTheSame) {
  StartDisplay();
  PictureServerPeer pictures(80);
  ASSERT_TRUE(pictures.listening());
  const std::string png = SolidPng(180, 160, kPicture);
  ASSERT_FALSE(png.empty());
  pictures.SetPicture("/blob/7.png", png);
  auto server = std::make_unique<ScriptedServerPeer>(50070);
  ChildProcess panel;
  StartPanel(panel, {"-i", "5", "-g", kGuid}, "panel.log");
  ASSERT_TRUE(server->Accept(30s * testing_support::kSlowBuild));
  Next(*server);
  ASSERT_TRUE(server->Send(kScreen));
  std::vector<uint8_t> before;
  ASSERT_NO_FATAL_FAILURE(WaitForScreen(&before, panel, pictures));

  // The server goes away: nothing listens any more.
  const size_t audio_at_drop = ReadFile(audio_.File("audio.raw")).size();
  server.reset();
  std::vector<uint8_t> shot;
  // The disconnected picture, centred at the top (its frame colour), and the status text.
  ASSERT_TRUE(WaitForPixel(250, 20, 0x3C3C46, &shot));
  int white = 0;
  for (int y = 430; y < 460; ++y)
    for (int x = 0; x < kW; ++x) white += display_->Pixel(shot, x, y) == 0xFFFFFF;
  EXPECT_GT(white, 30) << "Connecting...";
  std::this_thread::sleep_for(16s);
  const std::vector<size_t> tones = SoundStarts(ReadFile(audio_.File("audio.raw")), audio_at_drop);
  ASSERT_GE(tones.size(), 2u);
  const double gap = static_cast<double>(tones[1] - tones[0]) / (44100 * 4);
  EXPECT_NEAR(gap, 7.0, 1.5);

  server = std::make_unique<ScriptedServerPeer>(50070);
  ASSERT_TRUE(server->Accept(30s * testing_support::kSlowBuild));
  EXPECT_EQ(Next(*server), "CLIENT MONITORTHIN 3 5 \"" + kGuid + "\" 800 480");
  ASSERT_TRUE(server->Send(kScreen));
  std::vector<uint8_t> after;
  ASSERT_NO_FATAL_FAILURE(WaitForScreen(&after, panel, pictures));
  EXPECT_TRUE(after == before) << "the same screen draws the same pixels";
  EXPECT_EQ(pictures.requests(), 2) << "the cache empties on a disconnect";
}

TEST_F(WardpanelE2E, RealServerAcceptsTheGreetingAndRefusesASecondPanelWithTheSameId) {
  StartDisplay();
  TempDir work;
  work.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
  work.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  ChildProcess server;
  ASSERT_TRUE(server.StartLogged({ProgramPath("wardserver")}, work.path(), work.File("server.log")));
  ChildProcess first;
  StartPanel(first, {"-i", "1", "-g", kGuid}, "first.log");
  // The log names a guid by its first 8 characters only.
  ASSERT_TRUE(server.WaitForOutput("index 1 guid " + kGuid.substr(0, 8) + " ", 60s)) << server.output();
  ASSERT_TRUE(first.WaitForOutput("CON_STATE:CONNECTED", 10s));

  ChildProcess second;
  StartPanel(second, {"-d", "-i", "1", "-g", "1f8fad5b-d9cb-469f-a165-70867728950e"}, "second.log");
  ASSERT_TRUE(second.WaitForOutput("RECV -< ERROR event monitor index in use", 30s)) << second.output();
  ASSERT_TRUE(second.WaitForOutput("CON_STATE:CE_ERROR", 5s));
  const auto refused = std::chrono::steady_clock::now();
  // The refusal is the status text on the second panel's disconnected
  // screen (on top): centred white text far wider than "Connecting...".
  int leftmost = kW;
  while (leftmost > 280 && std::chrono::steady_clock::now() - refused < 3500ms) {
    std::vector<uint8_t> shot;
    if (!display_->Screenshot(&shot)) continue;
    for (int y = 430; y < 460; ++y)
      for (int x = 0; x < kW; ++x)
        if (display_->Pixel(shot, x, y) == 0xFFFFFF) leftmost = std::min(leftmost, x);
  }
  EXPECT_LE(leftmost, 280) << "the refusal text";
  const size_t before = second.output().size();
  // The retry comes after four seconds, not at once.
  auto retried = [&] { return second.output().find("CON_STATE:CONNECTING", before) != std::string::npos; };
  while (!retried() && std::chrono::steady_clock::now() - refused < 30s) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(retried());
  EXPECT_GE(std::chrono::steady_clock::now() - refused, 3500ms);
  // The first panel stays connected throughout.
  EXPECT_EQ(first.output().find("CON_STATE:DISCONNECTING"), std::string::npos);
  server.Kill(SIGTERM);
  server.Wait(20s);
}

// The last line the panel logged as received (-d) since `from` that starts
// with `prefix`, parsed; `storage` keeps its texts.
bool LastReceived(ChildProcess& panel, const std::string& prefix, size_t from, ScreenLine* line, std::string* storage) {
  const std::string& out = panel.output();
  const std::string needle = "RECV -< " + prefix;
  size_t at = out.rfind(needle);
  if (at == std::string::npos || at < from) return false;
  at += 8;
  *storage = out.substr(at, out.find('\n', at) - at);
  return ReadScreenLine(storage->data(), line) == ScreenLineRead::kApplied;
}

// Share of a rectangle's pixels (a 3-pixel border left out) with one of the colours.
double Share(const VirtualDisplay& display, const std::vector<uint8_t>& shot, const ScreenRect& r,
             std::initializer_list<int> colours) {
  int hits = 0, all = 0;
  for (int y = r.y1 + 3; y < r.y2 - 3; ++y) {
    for (int x = r.x1 + 3; x < r.x2 - 3; ++x) {
      ++all;
      const int p = display.Pixel(shot, x, y);
      hits += std::find(colours.begin(), colours.end(), p) != colours.end();
    }
  }
  return all == 0 ? 0.0 : static_cast<double>(hits) / all;
}

// The real server on the demo database and the display client as the Oak
// Ward station's standard monitor (index 1): the screen the layout describes
// is the screen drawn, pixel for pixel where it matters.
TEST_F(WardpanelE2E, DemoMonitorShowsThePullCordAsACallButtonWhosePressReachesTheServerUntilTheReset) {
  StartDisplay();
  TempDir work;
  work.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
  work.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  ChildProcess server;
  ASSERT_TRUE(server.StartLogged({ProgramPath("wardserver")}, work.path(), work.File("server.log")));
  ASSERT_TRUE(server.WaitForOutput("Initialization Complete.", 60s)) << server.output();
  ChildProcess panel;
  StartPanel(panel, {"-d", "-i", "1", "-g", kGuid}, "panel.log");

  // The Call list: cleared, the frame's Calls button drawn in its face.
  ASSERT_TRUE(panel.WaitForOutput("RECV -< F", 60s)) << panel.output();
  ScreenLine calls;
  std::string calls_text;
  ASSERT_TRUE(LastReceived(panel, "B 1 4 ", 0, &calls, &calls_text)) << panel.output();
  EXPECT_NE(panel.output().find("RECV -< C 1"), std::string::npos);
  auto wait_share = [&](const ScreenRect& r, std::initializer_list<int> colours, bool want) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::vector<uint8_t> shot;
    while (std::chrono::steady_clock::now() < until) {
      if (display_->Screenshot(&shot) && (Share(*display_, shot, r, colours) > 0.3) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_share(calls.rect, {calls.face}, true)) << calls_text;

  // The pull cord in Rose Ward bathroom 102 rings.
  LineClient receiver;
  ASSERT_TRUE(receiver.Connect(50070, 20s));
  ASSERT_TRUE(receiver.Send("CLIENT INOVONICS\n"));
  const size_t before_alarm = panel.output().size();
  const size_t audio_at_alarm = ReadFile(audio_.File("audio.raw")).size();
  const auto alarm_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  ASSERT_TRUE(panel.WaitForOutput("RECV -< B4 1 20 ", 30s)) << panel.output().substr(before_alarm);
  // A press is taken half a second after the call came to its button, at
  // the earliest: the call is seen before it is clicked.
  const auto button_at = std::chrono::steady_clock::now();
  ScreenLine button;
  std::string button_text;
  ASSERT_TRUE(LastReceived(panel, "B4 1 20 ", before_alarm, &button, &button_text));
  EXPECT_STREQ(button.text[1], "C-RB102") << button_text;
  ASSERT_TRUE(wait_share(button.rect, {button.face, button.second}, true)) << button_text;
  std::printf(
      "alarm to call button on screen: %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - alarm_at).count()));
  // Its tone plays: non-silent samples on the disk audio.
  ASSERT_TRUE(panel.WaitForOutput("RECV -< T ", 20s)) << panel.output().substr(before_alarm);
  const auto tone_until = std::chrono::steady_clock::now() + 20s;
  while (SoundStarts(ReadFile(audio_.File("audio.raw")), audio_at_alarm).empty() &&
         std::chrono::steady_clock::now() < tone_until) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(SoundStarts(ReadFile(audio_.File("audio.raw")), audio_at_alarm).empty()) << "the call's tone";

  // A click on the drawn button reaches the server, which opens the transmitter.
  std::this_thread::sleep_until(button_at + 600ms);
  const size_t server_at_click = server.output().size();
  const int cx = (button.rect.x1 + button.rect.x2) / 2, cy = (button.rect.y1 + button.rect.y2) / 2;
  ASSERT_TRUE(display_->Xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}));
  // The press reaches the call button's row: it picks the call as the
  // selection and opens its transmitter.
  auto reached = [&] { return panel.output().find("Transmitter C-RB102", before_alarm) != std::string::npos; };
  const auto click_until = std::chrono::steady_clock::now() + 20s;
  while (!reached() && std::chrono::steady_clock::now() < click_until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(reached()) << server.output().substr(server_at_click);

  // Back to the Call list through the frame, the call still there.
  const size_t before_back = panel.output().size();
  ASSERT_TRUE(LastReceived(panel, "B 1 4 ", 0, &calls, &calls_text));
  ASSERT_TRUE(display_->Xdotool({"mousemove", std::to_string((calls.rect.x1 + calls.rect.x2) / 2),
                                 std::to_string((calls.rect.y1 + calls.rect.y2) / 2), "click", "1"}));
  const auto back_until = std::chrono::steady_clock::now() + 20s;
  while (!LastReceived(panel, "B4 1 20 ", before_back, &button, &button_text) &&
         std::chrono::steady_clock::now() < back_until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(LastReceived(panel, "B4 1 20 ", before_back, &button, &button_text))
      << panel.output().substr(before_back);
  ASSERT_TRUE(wait_share(button.rect, {button.face, button.second}, true)) << button_text;

  // The reset removes the call button: the region goes and its colours with it.
  std::this_thread::sleep_until(alarm_at + 16s);  // past the reset keep-out
  const size_t before_reset = panel.output().size();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOff", 4200103)));
  const auto reset_until = std::chrono::steady_clock::now() + 30s;
  while (panel.output().find("RECV -< R 1 20 ", before_reset) == std::string::npos &&
         std::chrono::steady_clock::now() < reset_until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(panel.output().find("RECV -< R 1 20 ", before_reset), std::string::npos)
      << panel.output().substr(before_reset);
  EXPECT_TRUE(wait_share(button.rect, {button.face, button.second}, false)) << button_text;
  server.Kill(SIGTERM);
  server.Wait(20s);
}

}  // namespace
