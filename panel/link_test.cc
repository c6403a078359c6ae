/*
 * Drives Link one Step at a time on the calling thread, with a fake clock whose waits return at
 * once and advance its time, and with effects and a launcher that only record. Real loopback
 * sockets stand in for the server. Connecting tests use a listener on a port the kernel picks,
 * while the parsing and logging tests use port 1 and feed bytes straight into Receive. The effects
 * hook can snapshot the shared state at each ScreenChanged, so a test sees every state the link
 * passes through.
 */
#include "panel/link.h"

#include <SDL2/SDL_net.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/debug_out.h"
#include "platform/process_launcher.h"
#include "tests/harness/test_support.h"

namespace panel {
namespace {

using namespace std::chrono_literals;

// Time moves only through Wait, which records each wait, adds it to now and then runs on_wait.
// Pause and back-off lengths can then be read from waits, and a loop under test can be stopped
// from inside a wait.
class FakeLinkClock : public LinkClock {
 public:
  int64_t NowMs() override { return now; }
  void Wait(int ms, int) override {
    waits.push_back(ms);
    now += ms;
    if (on_wait) on_wait();
  }
  int64_t now = 1000000;
  std::vector<int> waits;
  std::function<void()> on_wait;
};

class RecordingEffects : public PanelEffects {
 public:
  // Tracks are kept in call order; on_screen_changed runs at each ScreenChanged call.
  void PlaySound(int sound) override { sounds.push_back(sound); }
  void ScreenChanged() override {
    if (on_screen_changed) on_screen_changed();
  }
  std::vector<int> sounds;
  std::function<void()> on_screen_changed;
};

// A loopback listener standing in for the server.
class Listener {
 public:
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    // Port zero in the value-initialized address lets the kernel pick a free port, which
    // getsockname reads back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int fd;
  int port;
};

class LinkTest : public ::testing::Test {
 protected:
  // SDL_net must be running for the host resolving in Connect.
  void SetUp() override { ASSERT_EQ(SDLNet_Init(), 0); }
  void TearDown() override { SDLNet_Quit(); }

  // Steps until the state is s (each step is short once connected: a wake or data).
  bool StepUntil(Link& link, ConnState s, int limit = 50) {
    // The state is checked before each step, so a state already reached costs no step.
    for (int k = 0; k < limit; ++k) {
      if (link.state() == s) return true;
      link.Step();
    }
    return link.state() == s;
  }

  // Connects the link to a listener and returns the server side of the socket.
  int ConnectTo(Link& link, Listener& server) {
    // From startup, a single Step runs the whole connect attempt, greeting included.
    link.Step();
    EXPECT_EQ(link.state(), ConnState::kConnected);
    return accept(server.fd, nullptr, nullptr);
  }

  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // Blocks until a newline or until the peer closes; the newline itself is not returned.
  static std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  PanelShared shared;
  RecordingEffects effects;
  FakeLinkClock clock;
  RecordingProcessLauncher launcher;
};

TEST_F(LinkTest, RefusedConnectsBackOffFrom750To3250AndStay) {
  int port;
  {
    // The listener's destructor closes it, so each attempt on this port is refused at once and
    // each Step is one pause.
    Listener closed;  // bound, then closed: nothing listens on it
    port = closed.port;
  }
  Link link(shared, effects, clock, launcher, port);
  // 28 steps: 26 pauses from 750 to 3250 in steps of 100, then two more at 3250 because the
  // back-off stops growing.
  for (int k = 0; k < 28; ++k) link.Step();
  std::vector<int> expected;
  for (int ms = 750; ms <= 3250; ms += 100) expected.push_back(ms);
  expected.push_back(3250);
  expected.push_back(3250);
  EXPECT_EQ(clock.waits, expected);
  EXPECT_EQ(link.state(), ConnState::kConnecting);
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    EXPECT_EQ(shared.status, "Connecting...");
  }

  // A successful connect resets the spacing.
  Listener server;
  // A new Link on the same shared state connects at its first step, and its back-off reads 0 after
  // the greeting.
  Link again(shared, effects, clock, launcher, server.port);
  again.Step();
  EXPECT_EQ(again.state(), ConnState::kConnected);
  EXPECT_EQ(again.backoff_ms(), 0);
}

// While the server is away the panel retries every few seconds: the first
// failed attempt is logged whole, the same failure again not at all; after
// a connection the next failure is logged once more.
TEST_F(LinkTest, FailedReconnectsAreLoggedOnceUntilItConnects) {
  int port;
  {
    Listener closed;
    port = closed.port;
  }
  Link link(shared, effects, clock, launcher, port);
  // DebugCapture collects the debug output from here on for counting.
  DebugCapture log;
  for (int k = 0; k < 10; ++k) link.Step();
  EXPECT_EQ(clock.waits.size(), 10u);  // ten attempts
  EXPECT_EQ(log.Count("StartClientSock("), 1) << log.Text();
  // CON_STATE is logged only on a change of state, so ten attempts log CONNECTING once.
  EXPECT_EQ(log.Count("CON_STATE:CONNECTING"), 1) << log.Text();
  EXPECT_EQ(log.Count("SDLNet_TCP_Open FAILED: connect failed TO:127.0.0.1 with id 0\n"), 1) << log.Text();
  EXPECT_EQ(log.Count("not logged until it connects"), 1) << log.Text();

  // The server comes back on that port: the connection is logged.
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets the port be bound again right after the earlier listener was closed.
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  ASSERT_EQ(listen(server, 4), 0);
  ASSERT_TRUE(StepUntil(link, ConnState::kConnected));
  EXPECT_EQ(log.Count("CON_STATE:CONNECTED"), 1) << log.Text();
  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  // And goes away again: the next failure is logged once more, once.
  close(peer);
  close(server);
  // With the peer closed, recv returns 0, and the link goes through disconnecting and disconnected
  // to connecting.
  ASSERT_TRUE(StepUntil(link, ConnState::kConnecting));
  for (int k = 0; k < 10; ++k) link.Step();
  EXPECT_EQ(log.Count("SDLNet_TCP_Open FAILED: connect failed TO:127.0.0.1 with id 0\n"), 2) << log.Text();
  EXPECT_EQ(log.Count("StartClientSock("), 2) << log.Text();  // the first attempt of each outage
}

TEST_F(LinkTest, GreetingThenPollAnswerAndTwentySecondSupervision) {
  Listener server;
  shared.id = 5;
  shared.guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Link link(shared, effects, clock, launcher, server.port);
  int peer = ConnectTo(link, server);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(ReadLine(peer), "CLIENT MONITORTHIN 3 5 \"0f8fad5b-d9cb-469f-a165-70867728950e\" 800 480");

  // Before the first P nothing supervises the link.
  clock.now += 60000;
  // Before the first P there is no deadline, so Step blocks in poll until a wake. Wake lets this
  // Step return, and 60 s later the link is still connected.
  link.Wake();
  link.Step();
  EXPECT_EQ(link.state(), ConnState::kConnected);

  {
    std::lock_guard<std::mutex> hold(shared.lock);
    // A cached picture, used to see that the teardown empties the cache.
    shared.pictures.Store("http://127.0.0.1/blob/1.png", "png");
  }
  // 28 bytes: a button line for region 3, then a poll line.
  ASSERT_EQ(send(peer, "B 1 3 0 0 50 50 \"x\" 0 0 0\nP\n", 28, 0), 28);
  for (int k = 0; k < 20 && !Readable(peer); ++k) link.Step();
  EXPECT_EQ(ReadLine(peer), "A");
  // The answer set the deadline 20000 ms after now. 19999 ms later the link is still connected,
  // and one more millisecond fires supervision.
  clock.now += 19999;
  link.Step();
  EXPECT_EQ(link.state(), ConnState::kConnected);
  clock.now += 1;
  link.Step();
  EXPECT_EQ(link.state(), ConnState::kDisconnecting);
  // One more Step tears down: regions gone, dirty and flush set, the picture cache empty.
  link.Step();
  EXPECT_EQ(link.state(), ConnState::kDisconnected);
  std::lock_guard<std::mutex> hold(shared.lock);
  EXPECT_EQ(shared.regions.ActiveCount(), 0);
  EXPECT_TRUE(shared.dirty && shared.flush);
  EXPECT_EQ(shared.pictures.Find("http://127.0.0.1/blob/1.png"), nullptr);
  close(peer);
}

// However the connection ends, the main thread is asked to draw each state
// the link passes as it comes (not at the next flash), and the disconnected
// screen it draws always carries a status text: from the drop through
// disconnecting and disconnected to the next attempt.
TEST_F(LinkTest, EveryStateAfterADropIsDrawnAtOnceAndCarriesItsText) {
  struct Case {
    const char* name;
    const char* line;  // sent by the server; nullptr: the server hangs up
    const char* first;
  };
  const Case cases[] = {
      {"the server hangs up", nullptr, "Disconnecting..."},
      {"a refusal", "ERROR event monitor index in use\n", "ERROR event monitor index in use"},
      {"a switch of server", "G \"127.0.0.1\" 7 \"\"\n", "Disconnecting..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelShared s;
    RecordingEffects seen_effects;
    Listener server;
    Link link(s, seen_effects, clock, launcher, server.port);
    link.Step();
    ASSERT_EQ(link.state(), ConnState::kConnected);
    const int peer = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ReadLine(peer);
    struct Seen {
      ConnState state;
      std::string status;
      bool redraw;  // the main thread is asked to draw
    };
    std::vector<Seen> seen;
    // Records state, status and whether a draw is due, then clears repaint and flush as the main
    // thread's redraw would, so each later call must set them again.
    seen_effects.on_screen_changed = [&] {
      std::lock_guard<std::mutex> hold(s.lock);
      seen.push_back({s.state, s.status, s.repaint || (s.dirty && s.flush)});
      s.repaint = s.flush = false;  // as the main thread's redraw takes them
    };
    {
      // Flags left over from the connect are cleared, so only requests caused by the drop are
      // counted.
      std::lock_guard<std::mutex> hold(s.lock);
      s.repaint = s.flush = false;
    }
    // Nothing listens any more: the next attempt fails and waits.
    close(server.fd);
    server.fd = -1;
    if (c.line == nullptr) {
      close(peer);
    } else {
      ASSERT_GT(send(peer, c.line, strlen(c.line), 0), 0);
    }
    for (int k = 0; k < 50 && (seen.empty() || seen.back().state != ConnState::kConnecting); ++k) link.Step();
    // In the line cases the peer stays open during the loop, so the drop comes from the line and
    // not from a hang-up.
    if (c.line != nullptr) close(peer);
    ASSERT_FALSE(seen.empty());
    // A refusal shows its own line first; a hang-up or a switch first shows "Disconnecting...".
    EXPECT_EQ(seen.front().status, c.first);
    EXPECT_EQ(seen.back().state, ConnState::kConnecting);
    EXPECT_EQ(seen.back().status, "Connecting...");
    bool passed_disconnected = false;
    for (const Seen& at : seen) {
      passed_disconnected |= at.state == ConnState::kDisconnected;
      EXPECT_NE(at.state, ConnState::kConnected);
      EXPECT_FALSE(at.status.empty()) << "state " << ConnStateName(at.state);
      EXPECT_TRUE(at.redraw) << "state " << ConnStateName(at.state);
    }
    EXPECT_TRUE(passed_disconnected);
  }
}

TEST_F(LinkTest, RefusalShowsTheLineSoundsOnceAndRetriesAfterFourSeconds) {
  Listener server;
  Link link(shared, effects, clock, launcher, server.port);
  int peer = ConnectTo(link, server);
  const std::string refusal = "ERROR event monitor index in use";
  ASSERT_GT(send(peer, (refusal + "\n").data(), refusal.size() + 1, 0), 0);
  ASSERT_TRUE(StepUntil(link, ConnState::kError));
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    EXPECT_EQ(shared.status, refusal);
  }
  clock.waits.clear();
  // One Step in kError gives sound 0 once and a single 4000 ms wait, which the fake clock covers
  // in one go, and then kDisconnecting.
  link.Step();
  EXPECT_EQ(effects.sounds, std::vector<int>{0});
  EXPECT_EQ(clock.waits, std::vector<int>{4000});
  EXPECT_EQ(link.state(), ConnState::kDisconnecting);
  // The first Step goes from disconnecting to disconnected; the second connects to the listener,
  // which is still open.
  link.Step();
  link.Step();  // connects again at once
  EXPECT_EQ(link.state(), ConnState::kConnected);
  close(peer);
}

TEST_F(LinkTest, GotoSwitchesServerAndIdButKeepsTheGuidWhenEmpty) {
  Listener server;
  shared.guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Link link(shared, effects, clock, launcher, server.port);
  int peer = ConnectTo(link, server);
  ReadLine(peer);
  const std::string go = "G \"127.0.0.1\" 7 \"\"\n";
  ASSERT_GT(send(peer, go.data(), go.size(), 0), 0);
  ASSERT_TRUE(StepUntil(link, ConnState::kDisconnecting));
  ASSERT_TRUE(StepUntil(link, ConnState::kConnected));
  int second = accept(server.fd, nullptr, nullptr);
  EXPECT_EQ(ReadLine(second), "CLIENT MONITORTHIN 3 7 \"0f8fad5b-d9cb-469f-a165-70867728950e\" 800 480");
  close(second);
  close(peer);
}

TEST_F(LinkTest, ServerLinesAreLoggedEscapedOnOneLine) {
  shared.debug = true;
  // On port 1 nothing connects; the bytes go straight to Receive.
  Link link(shared, effects, clock, launcher, 1);
  DebugCapture log;
  const std::string lines = "Z \x1b[2J\x1b]0;owned\x07\nG \"127.0.0.1\x1b[8m\" 7 \"\"\n";
  link.Receive(lines.data(), lines.size());
  const std::string text = log.Text();
  EXPECT_NE(text.find("RECV -< Z \\x1B[2J\\x1B]0;owned\\x07\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\\x1B[8m"), std::string::npos) << text;
  // Each byte of the captured log must be printable ASCII or a newline; control bytes appear as
  // \xNN text.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << int{static_cast<unsigned char>(c)};
}

TEST_F(LinkTest, OverlongLineDroppedWholeAndDisconnectEmptiesTheBuffer) {
  Link link(shared, effects, clock, launcher, 1);
  // Its first kMaxLine bytes alone are a whole button line: only dropping
  // the line whole keeps region 20 off the screen.
  std::string head = "B 1 20 0 0 100 100 \"head\" 0 0 0";
  // The padding brings the head to exactly kMaxLine bytes, so everything after it only sets the
  // overflow mark.
  head += std::string(static_cast<size_t>(kMaxLine) - head.size(), ' ');
  ASSERT_EQ(head.size(), static_cast<size_t>(kMaxLine));
  const std::string longline = head + " 77 and more beyond the limit\n";
  link.Receive(longline.data(), longline.size());
  const std::string tail = "B 1 21 0 0 100 100 \"ok\" 0 0 0\n";
  link.Receive(tail.data(), tail.size());
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    EXPECT_EQ(shared.regions.Order(), std::vector<int>{21});
    shared.flush = false;
  }
  // A fragment without a newline is followed by a teardown through Step's disconnecting branch,
  // which empties the line buffer.
  link.Receive("XY", 2);
  link.SetState(ConnState::kDisconnecting);
  link.Step();
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    // The teardown set flush itself, so it is cleared here and the next check sees only what "F"
    // does.
    shared.flush = false;
  }
  // This parses as a line of its own only because the fragment is gone; otherwise the buffer would
  // hold "XYF".
  link.Receive("F\n", 2);
  std::lock_guard<std::mutex> hold(shared.lock);
  EXPECT_TRUE(shared.flush);
}

TEST_F(LinkTest, OnlyWebAddressesReachTheOpener) {
  Link link(shared, effects, clock, launcher, 1);
  for (const char* line : {"U \"http://|/maintenance.php\"\n", "U \"file:///etc/passwd\"\n",
                           "U \"javascript:alert(1)\"\n", "U \"https://|/x\"\n", "U \"--help\"\n"}) {
    link.Receive(line, strlen(line));
  }
  const std::vector<std::vector<std::string>> expected = {{"/usr/bin/xdg-open", "http://127.0.0.1/maintenance.php"},
                                                          {"/usr/bin/xdg-open", "https://127.0.0.1/x"}};
  EXPECT_EQ(launcher.spawned, expected);
}

TEST_F(LinkTest, LinesFromThePanelGoOutOnlyWhileConnected) {
  Listener server;
  Link link(shared, effects, clock, launcher, server.port);
  // The line is dropped and the state stays kStartup, because only a failed SendRaw changes the
  // state.
  link.Send("D 97\n");  // not connected yet: dropped, no state change
  EXPECT_EQ(link.state(), ConnState::kStartup);
  int peer = ConnectTo(link, server);
  ReadLine(peer);
  link.Send("B 254\n");
  EXPECT_EQ(ReadLine(peer), "B 254");
  close(peer);
}

TEST_F(LinkTest, LocalSetupRunsOnTheNetworkThreadAndSwitchesToTheLocalServer) {
  shared.server = "10.9.9.9";
  shared.id = 40;
  shared.state = ConnState::kConnecting;
  Link link(shared, effects, clock, launcher, 1);
  // The request only sets a flag and writes the wake; the next Step performs it.
  link.RequestLocalSetup();
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    EXPECT_EQ(shared.server, "10.9.9.9") << "nothing changes until the network thread runs it";
  }
  link.Step();
  std::lock_guard<std::mutex> hold(shared.lock);
  EXPECT_EQ(shared.server, "127.0.0.1");
  EXPECT_EQ(shared.id, 1);
  EXPECT_EQ(shared.state, ConnState::kDisconnected);
  EXPECT_EQ(shared.status, "Please Wait...");
}

TEST_F(LinkTest, DisconnectedDisplaySoundsTrackZeroEverySevenSeconds) {
  shared.state = ConnState::kDisconnected;
  // Quit is set after the third wait, so the loop runs three rounds of sound and 7000 ms wait.
  clock.on_wait = [&] {
    if (clock.waits.size() == 3) shared.quit = true;
  };
  RunToneLoop(shared, effects, clock, -1);
  EXPECT_EQ(effects.sounds, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(clock.waits, (std::vector<int>{7000, 7000, 7000}));
}

}  // namespace
}  // namespace panel
