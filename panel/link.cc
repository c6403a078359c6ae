/*
 * Runs the display client's network thread as a state machine over the shared, locked PanelShared.
 * Each Step either performs a requested local setup or acts on the current state: it connects from
 * startup, connecting or disconnected, reads lines while connected, pauses after a refusal and
 * tears down while disconnecting. Received bytes go through Receive into whole lines. HandleLine
 * applies each line to the region table under the lock and performs the line's outward effects
 * after releasing it. Other threads reach the loop through Wake, an eventfd that each blocking
 * poll also watches, and through Send, which shares the socket under send_mutex_.
 */
#include "panel/link.h"

#include <SDL2/SDL_net.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/debug_out.h"
#include "platform/hv_sock.h"
#include "platform/log_escape.h"
#include "platform/process_launcher.h"
#include "wire/screen_lines.h"

namespace panel {

namespace {

// The longest a non-blocking connect may wait for its socket to become writable, in milliseconds.
constexpr int kConnectTimeoutMs = 10000;
// After each poll answer the server must poll again within this many milliseconds, or ReadSocket
// starts the teardown.
constexpr int kSupervisionMs = 20000;
// How long the link stays in kError after a refusal line before it disconnects and tries again.
constexpr int kRefusalPauseMs = 4000;

class SteadyLinkClock : public LinkClock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // With wake_fd below zero poll watches no descriptor, so this is a plain sleep of ms; an
  // interruption by a signal repeats the poll.
  void Wait(int ms, int wake_fd) override {
    pollfd p{wake_fd, POLLIN, 0};
    int n;
    do {
      n = poll(&p, wake_fd >= 0 ? 1 : 0, ms);
    } while (n < 0 && errno == EINTR);
  }
};

// The eventfd is non-blocking, so the loop ends as soon as its counter is zero instead of
// blocking; one read normally takes the whole count.
void Drain(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

// One process-wide clock, built on first use.
LinkClock& RealLinkClock() {
  static SteadyLinkClock clock;
  return clock;
}

const char* ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kStartup:
      return "STARTUP";
    case ConnState::kConnecting:
      return "CONNECTING";
    case ConnState::kConnected:
      return "CONNECTED";
    case ConnState::kDisconnecting:
      return "DISCONNECTING";
    case ConnState::kDisconnected:
      return "DISCONNECTED";
    case ConnState::kError:
      return "CE_ERROR";
  }
  return "???";
}

Link::Link(PanelShared& shared, PanelEffects& effects, LinkClock& clock, ProcessLauncher& launcher, int port)
    : shared_(shared), effects_(effects), clock_(clock), launcher_(launcher), port_(port) {
  // Non-blocking so that Drain never blocks; close-on-exec so that processes started through the
  // launcher do not inherit it.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Link::~Link() {
  CloseSocket();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Link::Wake() {
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // Already pending: the counter cannot overflow in practice.
  }
}

void Link::SetStateLocked(ConnState s) {
  // A reconnect attempt after a failed one is no new state.
  if (shared_.state != s) DebugOut("CON_STATE:%s\n", ConnStateName(s));
  shared_.state = s;
  // Connecting and disconnecting get fixed texts, an error moves the refusal line into status and
  // empties last_error, disconnected keeps the current text, and startup and connected clear it.
  switch (s) {
    case ConnState::kConnecting:
      shared_.status = "Connecting...";
      break;
    case ConnState::kDisconnecting:
      shared_.status = "Disconnecting...";
      break;
    case ConnState::kError:
      shared_.status = shared_.last_error;
      shared_.last_error.clear();
      break;
    case ConnState::kDisconnected:
      // Passed on the way from disconnecting to connecting: the disconnected
      // screen keeps its text until the next state's replaces it, so it is
      // never shown without one.
      break;
    default:
      shared_.status.clear();
      break;
  }
  // The screen shows the new state and text now, not at the next flash.
  shared_.repaint = true;
}

void Link::SetState(ConnState s) {
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    SetStateLocked(s);
  }
  // The wake is written after the lock is released, so a network thread blocked in poll returns
  // and acts on the new state; ScreenChanged then asks the main thread to draw it.
  Wake();
  effects_.ScreenChanged();
}

ConnState Link::state() {
  std::lock_guard<std::mutex> hold(shared_.lock);
  return shared_.state;
}

void Link::CloseSocket() {
  // send_mutex_ is held so the descriptor is never closed while SendRaw on another thread is still
  // using it.
  std::lock_guard<std::mutex> hold(send_mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Link::Run() {
  while (!shared_.quit) Step();
  // After quit, ForcedDisconnect empties the regions and, if still connected, passes through
  // disconnecting to disconnected.
  ForcedDisconnect();
  CloseSocket();
  if (shared_.debug) DebugOut("NETTHREAD EXIT!!!\n");
}

void Link::Step() {
  // exchange consumes the request, so two requests before this pass give one setup, and that setup
  // replaces the state's action for this pass.
  if (local_setup_.exchange(false)) {
    LocalSetup();
    return;
  }
  launcher_.ReapAny();
  switch (state()) {
    // Sound 0 plays, then a pause that only quit or a local setup cuts short, then the usual
    // teardown.
    case ConnState::kError:
      effects_.PlaySound(0);
      Pause(kRefusalPauseMs);
      if (!shared_.quit) SetState(ConnState::kDisconnecting);
      return;
    case ConnState::kDisconnecting:
      // ForcedDisconnect empties the regions and the line buffer, and the picture cache is emptied
      // under the lock. The next pass finds kDisconnected and connects again.
      CloseSocket();
      ForcedDisconnect();
      {
        std::lock_guard<std::mutex> hold(shared_.lock);
        shared_.pictures.Clear();
      }
      SetState(ConnState::kDisconnected);
      return;
    case ConnState::kConnected:
      ReadSocket();
      return;
    // kStartup, kConnecting and kDisconnected all lead to a connect attempt, so a failed attempt
    // is simply repeated on the next pass.
    default:
      Connect();
      return;
  }
}

void Link::Pause(int ms) {
  // Only quitting or a local setup cuts a pause short; other wake-ups do not.
  const int64_t until = clock_.NowMs() + ms;
  while (!shared_.quit && !local_setup_) {
    const int64_t now = clock_.NowMs();
    if (now >= until) return;
    // Example: a 4000 ms pause woken by a Wake after 1000 ms drains the eventfd and then waits the
    // remaining 3000.
    clock_.Wait(static_cast<int>(until - now), wake_fd_);
    Drain(wake_fd_);
  }
}

void Link::Connect() {
  SetState(ConnState::kConnecting);
  // SetState has just written a wake itself, and without this drain the connect poll below would
  // return at once.
  Drain(wake_fd_);
  std::string server;
  int id;
  std::string guid;
  int width, height;
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    server = shared_.server;
    id = shared_.id;
    guid = shared_.guid;
    width = shared_.width;
    height = shared_.height;
  }
  int fd = -1;
  // While the server stays away, each attempt (every few seconds) fails the
  // same way: its lines are logged once, then again only when it connects
  // or the failure changes.
  const char* failure = "connect failed";
  std::optional<DebugQuiet> quiet;
  // Constructed with true once a failure has been logged, so that the resolve and socket steps of
  // later failing attempts add no lines (the tests count "StartClientSock("). It is reset below,
  // before this attempt's own outcome is logged.
  quiet.emplace(!logged_failure_.empty());
  IPaddress ip{};
  if (SDLNet_ResolveHost(&ip, server.c_str(), static_cast<uint16_t>(port_)) != 0) {
    failure = "name not resolved";
  } else {
    char dotted[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = ip.host;  // network order already
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    fd = StartClientSock(dotted, port_);
    if (fd >= 0) {
      // The socket connects without blocking and is done once it is writable. A Wake also ends the
      // wait, and the attempt then fails as "connect failed".
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      int n;
      do {
        n = poll(p, 2, kConnectTimeoutMs);
      } while (n < 0 && errno == EINTR);
      if (n > 0 && (p[0].revents != 0)) {
        int done = FinalizeClientSock(fd);
        // 0 keeps the socket. Any other result fails the attempt, and the socket is closed here
        // only for 1.
        if (done != 0) {
          if (done == 1) close(fd);
          fd = -1;
        }
      } else {
        if (n == 0) {
          DebugOut("TCP Connect Timeout!\n");
          failure = "connect timed out";
        }
        close(fd);
        fd = -1;
      }
    }
  }
  quiet.reset();
  if (fd < 0) {
    // When quitting, the failure is neither logged nor waited out.
    if (shared_.quit) return;
    char what[300];
    snprintf(what, sizeof what, "%s TO:%s with id %d", failure, server.c_str(), id);
    if (logged_failure_ != what) {
      DebugOut("SDLNet_TCP_Open FAILED: %s\n", what);
      DebugOut("Link: further attempts that fail the same way are not logged until it connects\n");
      logged_failure_ = what;
    }
    // A refused connect is a failed attempt like any other: the back-off holds.
    Pause(750 + backoff_ms_);
    // The back-off grows by 100 while it is at most 2499, so pauses run 750, 850, ... up to 3250.
    // Backoff 2400 becomes 2500, which no longer grows, and later pauses stay at 3250.
    if (backoff_ms_ <= 2499) backoff_ms_ += 100;
    return;
  }
  const int on = 1;
  // Short lines such as the poll answer go out without Nagle's delay.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  {
    // The socket is published under send_mutex_, so a Send from the main thread sees either no
    // socket or this one.
    std::lock_guard<std::mutex> hold(send_mutex_);
    fd_ = fd;
  }
  line_.clear();
  overflow_ = false;
  // -1 means no supervision until the first poll arrives.
  supervision_deadline_ = -1;
  // Cleared so that the first failure of the next outage is logged in full.
  logged_failure_.clear();
  SetState(ConnState::kConnected);
  // The greeting goes through SendRaw, which needs only fd_. If it fails, the state becomes kError
  // with a fixed text, and the next pass pauses and retries.
  if (!SendRaw(std::string(ClientGreetingLine("MONITORTHIN", 3, id, guid, width, height).view()))) {
    std::lock_guard<std::mutex> hold(shared_.lock);
    shared_.last_error = "Unable to connect!";
    SetStateLocked(ConnState::kError);
    return;
  }
  // The back-off restarts only after the greeting has gone out.
  backoff_ms_ = 0;
}

void Link::ReadSocket() {
  const int64_t now = clock_.NowMs();
  if (supervision_deadline_ >= 0 && now >= supervision_deadline_) {
    if (shared_.debug) DebugOut(" SUPERVISION FIRE!!!!\n");
    supervision_deadline_ = -1;
    SetState(ConnState::kDisconnecting);
    return;
  }
  // This is the time left to the deadline, or -1 (block until data or a wake) while unsupervised.
  // Example: with the deadline 20000 ms after the answer, a pass 19999 ms later waits 1 ms, and a
  // pass 1 ms after that fires the check above.
  const int timeout = supervision_deadline_ >= 0 ? static_cast<int>(supervision_deadline_ - now) : -1;
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  int n = poll(p, 2, timeout);
  if (n < 0) {
    if (errno == EINTR) return;
    DebugOut("SDLNet_CheckSockets FAILURE: %s\n", strerror(errno));
    SetState(ConnState::kDisconnecting);
    return;
  }
  // A wake alone only ends this pass, so the loop re-reads a state that another thread may have
  // changed.
  if (p[1].revents != 0) Drain(wake_fd_);
  if (p[0].revents == 0) return;
  char chunk[4096];
  ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // Zero bytes means the server closed the connection.
  if (got <= 0) {
    SetState(ConnState::kDisconnecting);
    return;
  }
  Receive(chunk, static_cast<size_t>(got));
}

void Link::Receive(const char* bytes, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (bytes[k] == '\n') {
      // A line longer than the buffer is dropped whole: its head alone could
      // still scan as a different line.
      if (!overflow_) HandleLine(line_);
      line_.clear();
      overflow_ = false;
      continue;
    }
    // Bytes past kMaxLine are not kept; the line is only marked, so that its newline discards it.
    // Example: a line of kMaxLine + 30 bytes keeps its first kMaxLine bytes, sets overflow_ and is
    // dropped at its '\n'.
    if (line_.size() < static_cast<size_t>(kMaxLine)) {
      line_.push_back(bytes[k]);
    } else {
      overflow_ = true;
    }
  }
}

void Link::HandleLine(std::string& line) {
  // The server's text reaches the log escaped: one line, no terminal controls.
  if (shared_.debug) DebugOut("RECV -< %s\n", EscapeForLog(line).c_str());
  LineAction a;
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    // Changes to the shared state happen inside this lock. Sends, sounds, spawns and ScreenChanged
    // run in the second switch, after the lock is released.
    a = ApplyLine(shared_.regions, line.data(), shared_.server);
    switch (a.kind) {
      case LineAction::kError:
        shared_.last_error = a.text;
        SetStateLocked(ConnState::kError);
        break;
      case LineAction::kClear:
        shared_.dirty = true;
        break;
      case LineAction::kExit:
        shared_.dirty = true;
        shared_.quit = true;
        break;
      case LineAction::kFlush:
        shared_.dirty = true;
        shared_.flush = true;
        break;
      case LineAction::kGoto:
        // A server name or guid longer than kMaxNameText makes the whole switch be ignored.
        if (a.host.size() > kMaxNameText || a.guid.size() > kMaxNameText) break;
        shared_.server = a.host;
        shared_.id = a.number;
        // The server always sends an empty guid: the panel keeps its own.
        if (!a.guid.empty()) shared_.guid = a.guid;
        // The next pass tears down and then connects to the new server and id.
        SetStateLocked(ConnState::kDisconnecting);
        DebugOut("GOTO - %s : %s:%d\n", EscapeForLog(line).c_str(), EscapeForLog(shared_.server).c_str(), shared_.id);
        break;
      default:
        break;
    }
  }
  switch (a.kind) {
    case LineAction::kPoll:
      supervision_deadline_ = -1;
      Send(std::string(PollAnswerLine().view()));
      // Each answered poll moves the supervision deadline to 20 s from now.
      supervision_deadline_ = clock_.NowMs() + kSupervisionMs;
      break;
    case LineAction::kTone:
      effects_.PlaySound(a.number);
      break;
    case LineAction::kOpenUrl:
      // Only web addresses go to the opener: one argument, no shell.
      if (a.text.rfind("http://", 0) == 0 || a.text.rfind("https://", 0) == 0) {
        launcher_.Spawn({"/usr/bin/xdg-open", a.text});
      }
      break;
    case LineAction::kExit:
    case LineAction::kFlush:
    case LineAction::kError:
      // These changed the screen or set quit without going through SetState, so the main thread is
      // told here.
      effects_.ScreenChanged();
      break;
    default:
      break;
  }
}

bool Link::SendRaw(const std::string& line) {
  // The lock is held for the whole line, so lines from the main thread and the network thread
  // never interleave on the socket.
  std::lock_guard<std::mutex> hold(send_mutex_);
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL makes a closed peer yield an error instead of SIGPIPE.
    ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // When the send buffer is full, the send waits up to a second for room and then tries again. A
    // timeout or any other error fails the line.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
    }
    return false;
  }
  return true;
}

void Link::Send(const std::string& line) {
  // When not connected or quitting, the line is dropped and the state is left as it is. Only a
  // send that fails while connected starts the teardown.
  if (state() != ConnState::kConnected || shared_.quit) {
    DebugOut("FAILED NOT CONNECTED SEND->%s", line.c_str());
    return;
  }
  if (!SendRaw(line)) {
    DebugOut("FAILED COMPLETE SEND->%s", line.c_str());
    SetState(ConnState::kDisconnecting);
  }
}

void Link::ForcedDisconnect() {
  bool was_connected = false;
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    // Empties the regions and sets dirty and flush, so the main thread draws the empty screen.
    shared_.regions.ClearAll();
    shared_.dirty = true;
    shared_.flush = true;
    was_connected = shared_.state == ConnState::kConnected;
    // Only a link that is still connected (as when Run ends on quit) passes through both states
    // here. When called from kDisconnecting, Step sets kDisconnected itself.
    if (was_connected) {
      DebugOut("CONNECTED at FORCE CLEANUP SOCKET SET AND CLOSE\n");
      SetStateLocked(ConnState::kDisconnecting);
    }
  }
  // A fragment of the old connection must not spoil the next one's first line.
  line_.clear();
  overflow_ = false;
  if (was_connected) {
    CloseSocket();
    SetState(ConnState::kDisconnected);
  }
  supervision_deadline_ = -1;
  effects_.ScreenChanged();
}

void Link::RequestLocalSetup() {
  local_setup_ = true;
  Wake();
}

void Link::LocalSetup() {
  DebugOut("localsetup() START -------\n");
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    shared_.server = "127.0.0.1";
    shared_.id = 1;
  }
  CloseSocket();
  {
    std::lock_guard<std::mutex> hold(shared_.lock);
    SetStateLocked(ConnState::kDisconnected);
    shared_.status = "Please Wait...";
  }
  effects_.ScreenChanged();
  DebugOut("Quitting SDL NET...\n");
  SDLNet_Quit();
  // This 100 ms wait for the SDL_net restart cannot be woken, because it passes -1 as the wake
  // descriptor.
  clock_.Wait(100, -1);
  DebugOut("Restarting SDL NET...\n");
  SDLNet_Init();
  supervision_deadline_ = -1;
  line_.clear();
  overflow_ = false;
  DebugOut("localsetup() END -------\n");
}

void RunToneLoop(PanelShared& shared, PanelEffects& effects, LinkClock& clock, int wake_fd) {
  while (!shared.quit) {
    bool connected;
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      connected = shared.state == ConnState::kConnected;
    }
    // While connected, the loop only checks the state each second. Otherwise track 0 sounds and
    // the loop waits 7 s; either wait ends early on wake_fd.
    if (connected) {
      clock.Wait(1000, wake_fd);
    } else {
      effects.PlaySound(0);
      clock.Wait(7000, wake_fd);
    }
  }
}

}  // namespace panel
