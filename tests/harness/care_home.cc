/*
 * Builds the test world around the ward server: demo tables and data files, a network namespace
 * with a modpeer Peer as module 1, the server process, two panel displays behind ScreenTap
 * proxies, event-socket clients and an HTTP/2 peer behind the push relay. CareHome's steps depend
 * on each other: PrepareFiles before the server, StartPeerNetwork before StartServer (which reads
 * presence from peer_) and StartDisplays (which binds taps in ns_), and ConnectApp after the
 * server runs. Every client and tap writes received lines into its own LineLog, which tests wait
 * on by predicate and index. Each ScreenTap relays bytes between a panel and the server on one
 * thread while parsing the server's screen lines into button regions.
 */
#include "tests/harness/care_home.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pushrelay/relay_test_util.h"
#include "wire/screen_lines.h"
#include "wire/serialize.h"

namespace care_home {

using namespace std::chrono_literals;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::SourcePath;

namespace {

constexpr uint16_t kEventPort = 50070;
constexpr uint16_t kConfigPort = 50060;
const char kSubnetFile[] = "/usr/local/kv742/data/subnet";
const char kTimediffFile[] = "/usr/local/kv742/data/timediff";
const char kRelay[] = "/usr/local/kv742/bin/pushrelay";
const char kRelaySettings[] = "/usr/local/kv742/data/pushrelay.conf";
const char kPrefix[] = "192.0.2";

// Returns a connected TCP socket to the loopback port, or -1; Nagle is turned off so each short
// protocol line leaves at once.
int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Loops until every byte is written, retrying on EINTR; MSG_NOSIGNAL makes a closed peer return
// false instead of raising SIGPIPE.
bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Splits complete lines off `pending` (without their ends).
std::vector<std::string> TakeLines(std::string& pending) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing carriage return is stripped, so "a\nb\r\nc" yields "a" and "b".
  for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = pending.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // The unterminated tail ("c" in that example) stays in pending for the next read.
  pending.erase(0, start);
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------

void LineLog::Add(const std::string& text) {
  {
    // The lock is released before notifying, so woken waiters can take it at once.
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back({Clock::now(), text});
  }
  added_.notify_all();
}

// Returns the index of the first line at or after `from` that pred accepts, or -1 once the timeout
// passes with no match.
int LineLog::WaitFor(const std::function<bool(const std::string&)>& pred, size_t from,
                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  const auto deadline = Clock::now() + timeout;
  size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next)
      if (pred(lines_[next].text)) return static_cast<int>(next);
    // After the deadline, lines added meanwhile are still scanned once more; the next wait_until
    // then returns at once and ends the loop.
    if (added_.wait_until(hold, deadline) == std::cv_status::timeout && next >= lines_.size()) return -1;
  }
}

TimedLine LineLog::At(size_t i) {
  std::lock_guard<std::mutex> hold(mutex_);
  // at() throws for an index past the end.
  return lines_.at(i);
}

size_t LineLog::size() {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_.size();
}

std::vector<TimedLine> LineLog::Since(size_t from) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A start at or past the end gives an empty list.
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<long>(from), lines_.end()};
}

// ---------------------------------------------------------------------------

EventClient::~EventClient() { Close(); }

// Retries the connection every 100 ms until the deadline, then identifies with a "CLIENT <kind>"
// line; Close first joins any earlier reader, so a reconnect starts clean.
bool EventClient::Connect(std::chrono::milliseconds timeout) {
  Close();
  const auto deadline = Clock::now() + timeout;
  int fd = -1;
  while ((fd = ConnectLoopback(kEventPort)) < 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  if (fd < 0) return false;
  if (!SendAll(fd, "CLIENT " + kind_ + "\n")) {
    close(fd);
    return false;
  }
  // The pipe lets Close wake the reader out of its blocking poll.
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(send_mutex_);
    fd_ = fd;
  }
  ++connects_;
  // connects_ counts successful connections across reconnects.
  reader_ = std::thread([this, fd] { Read(fd); });
  return true;
}

// Runs on the reader thread: forwards each complete received line into log_ and logs "<closed>"
// when the server ends the stream.
void EventClient::Read(int fd) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake-up is checked before any data, so Close stops the reader even while the socket still
    // has bytes.
    if (p[1].revents != 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_.Add("<closed>");
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (const std::string& line : TakeLines(pending)) log_.Add(line);
  }
}

// The reader is woken and joined before its descriptors close, so it never polls a closed or
// reused descriptor.
void EventClient::Close() {
  if (reader_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    reader_.join();
  }
  for (int& w : wake_) {
    if (w >= 0) close(w);
    w = -1;
  }
  std::lock_guard<std::mutex> hold(send_mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool EventClient::Send(const std::string& text) {
  std::lock_guard<std::mutex> hold(send_mutex_);
  // Returns false when not connected; the lock keeps Send from racing with Close over fd_.
  return fd_ >= 0 && SendAll(fd_, text);
}

// ---------------------------------------------------------------------------

ScreenTap::ScreenTap(modpeer::VethNamespace& ns, const std::string& address,
                     std::function<std::string(const std::string&)> greeting)
    : address_(address), greeting_(std::move(greeting)) {
  // Listens on the event port at the given address inside the namespace; on any setup failure no
  // relay thread is started.
  const int fd = ns.Socket(SOCK_STREAM);
  if (fd < 0) return;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kEventPort);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  listen_fd_ = fd;
  thread_ = std::thread([this] { Run(); });
}

ScreenTap::~ScreenTap() {
  // stop_ is set before the wake-up, so Run leaves its loop instead of only draining the pipe.
  stop_ = true;
  if (thread_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  ClosePair();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int w : wake_)
    if (w >= 0) close(w);
}

// Callable from any thread; the pair is closed and "<dropped>" logged on the Run thread when it
// sees the wake-up.
void ScreenTap::Drop() {
  drop_ = true;
  (void)!write(wake_[1], "x", 1);
}

// Resetting greeted_ makes the next connection's first panel line pass through the greeting again.
void ScreenTap::ClosePair() {
  if (panel_fd_ >= 0) close(panel_fd_);
  if (server_fd_ >= 0) close(server_fd_);
  panel_fd_ = server_fd_ = -1;
  from_panel_.clear();
  from_server_.clear();
  greeted_ = false;
}

// One thread serves all sockets; each pass handles one source in priority order: wake pipe, new
// panel, panel data, server data. Closed pair slots hold -1, which poll ignores.
void ScreenTap::Run() {
  char buffer[16384];
  while (!stop_) {
    pollfd p[4] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {panel_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents != 0) {
      (void)!read(wake_[0], buffer, sizeof buffer);
      if (drop_.exchange(false)) {
        ClosePair();
        log_.Add("<dropped>");
      }
      continue;
    }
    if (p[1].revents != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A new panel replaces any current pair, and the region map restarts empty for the new
      // screen.
      ClosePair();
      const int server = ConnectLoopback(kEventPort);
      if (server < 0) {
        close(fd);  // no server yet: the display tries again
        continue;
      }
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      panel_fd_ = fd;
      server_fd_ = server;
      ++connects_;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        regions_.clear();
      }
      log_.Add("<connected>");
      continue;
    }
    if (p[2].revents != 0) {
      const ssize_t n = read(panel_fd_, buffer, sizeof buffer);
      if (n <= 0) {
        ClosePair();
        log_.Add("<closed>");
        continue;
      }
      std::string out(buffer, static_cast<size_t>(n));
      // Panel bytes are buffered until the first newline; only that first line goes through
      // greeting_, and the newline and anything after it are forwarded unchanged.
      if (!greeted_) {
        from_panel_ += out;
        const size_t end = from_panel_.find('\n');
        if (end == std::string::npos) continue;
        std::string first = from_panel_.substr(0, end);
        if (greeting_) first = greeting_(first);
        out = first + from_panel_.substr(end);
        from_panel_.clear();
        greeted_ = true;
      }
      if (!SendAll(server_fd_, out)) {
        ClosePair();
        log_.Add("<closed>");
      }
      continue;
    }
    if (p[3].revents != 0) {
      const ssize_t n = read(server_fd_, buffer, sizeof buffer);
      // Server bytes reach the panel before they are parsed, so the tap adds no delay to drawing.
      if (n <= 0 || !SendAll(panel_fd_, std::string(buffer, static_cast<size_t>(n)))) {
        ClosePair();
        log_.Add("<closed>");
        continue;
      }
      from_server_.append(buffer, static_cast<size_t>(n));
      for (const std::string& line : TakeLines(from_server_)) {
        Apply(line);
        log_.Add(line);
      }
    }
  }
}

// ReadScreenLine works on a writable buffer, so a copy is parsed; only lines it reports as applied
// change the regions.
void ScreenTap::Apply(const std::string& text) {
  std::string copy = text;
  ScreenLine line;
  if (ReadScreenLine(copy.data(), &line) != ScreenLineRead::kApplied) return;
  std::lock_guard<std::mutex> hold(mutex_);
  switch (line.kind) {
    case ScreenLineKind::kClear:
      regions_.clear();
      break;
    case ScreenLineKind::kRemove:
      regions_.erase(line.id);
      break;
    case ScreenLineKind::kButton:
    case ScreenLineKind::kButton2:
    case ScreenLineKind::kButton2Small:
    case ScreenLineKind::kButton4: {
      ScreenRegion r;
      r.slot = line.id;
      r.x1 = line.rect.x1;
      r.y1 = line.rect.y1;
      r.x2 = line.rect.x2;
      r.y2 = line.rect.y2;
      r.face = line.face;
      r.second = line.second;
      for (const char* t : line.text) r.texts.emplace_back(t);
      // A button line replaces any earlier region with the same id.
      regions_[line.id] = r;
      break;
    }
    default:
      break;
  }
}

// Searches regions in ascending slot order and returns the first whose texts contain exactly
// `text`.
bool ScreenTap::Find(const std::string& text, ScreenRegion* region) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [slot, r] : regions_) {
    if (std::find(r.texts.begin(), r.texts.end(), text) != r.texts.end()) {
      if (region != nullptr) *region = r;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

bool Display::WaitShot(const std::function<bool(const std::vector<uint8_t>&)>& pred, std::chrono::milliseconds timeout,
                       Clock::time_point* at, ShotTally* tally) {
  // Takes a screenshot about every 20 ms until pred accepts one or the deadline passes; tally
  // counts shots and failures and keeps the longest single capture time, and `at` gets the time of
  // the match.
  const auto deadline = Clock::now() + timeout;
  std::vector<uint8_t> shot;
  ShotTally own;
  if (tally == nullptr) tally = &own;
  while (Clock::now() < deadline) {
    const auto start = Clock::now();
    const bool read = screen->Screenshot(&shot);
    ++tally->shots;
    tally->failed += read ? 0 : 1;
    tally->longest = std::max(tally->longest, Clock::now() - start);
    if (read && pred(shot)) {
      if (at != nullptr) *at = Clock::now();
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Display::Shows(const std::vector<uint8_t>& shot, const ScreenRegion& r) const {
  // Most of the inner band must be the face or the text box colour: a
  // stale or absent button is another colour there.
  int hits = 0, all = 0;
  const int w = screen->width(), h = screen->height();
  // Samples every second pixel inside a 3-pixel inset and skips points outside the screen.
  for (int y = r.y1 + 3; y < r.y2 - 3; y += 2) {
    for (int x = r.x1 + 3; x < r.x2 - 3; x += 2) {
      if (x < 0 || y < 0 || x >= w || y >= h) continue;
      ++all;
      const int p = screen->Pixel(shot, x, y);
      hits += p == r.face || p == r.second;
    }
  }
  // More than 30% of samples must match: of 100 samples, 31 hits give 310 > 300 and pass, 30 hits
  // fail; a region with no samples never counts as shown.
  return all > 0 && hits * 10 > all * 3;
}

// ---------------------------------------------------------------------------

struct CareHome::H2 {
  // Holds the HTTP/2 peer built from the temporary directory and the key file path.
  explicit H2(const testing_support::TempDir& dir, const std::string& key) : peer(dir, key) {}
  relay_test::H2Peer peer;
};

CareHome::CareHome(std::string work_dir) : work_(std::move(work_dir)) {}

CareHome::~CareHome() {
  // Teardown runs roughly in reverse of start-up: clients, panels, then the server with a longer
  // grace period, then the peer, and finally the data files are removed.
  for (EventClient* c : clients()) c->Close();
  app_.Close();
  for (Display* d : {&monitor_, &tv_}) {
    d->panel.Kill(SIGTERM);
    d->panel.Wait(10s);
  }
  server_.Kill(SIGTERM);
  server_.Wait(30s);
  if (peer_) peer_->Stop();
  unlink(kSubnetFile);
  unlink(kTimediffFile);
}

// Returns an empty string on success, otherwise the reason the setup failed.
std::string CareHome::PrepareFiles() {
  if (!testing_support::InsideTestNamespace()) return "run inside tests/harness/ns_run.sh";
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
  };
  if (!write(work_ + "/default.tbl", ReadFile(SourcePath("data/demo/default.tbl"))) ||
      !write(work_ + "/volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl"))))
    return "cannot write the demo tables";
  mkdir("/usr/local/kv742/data", 0755);
  if (!write(kSubnetFile, std::string(kPrefix) + "\n")) return "cannot write the subnet file";
  // The server clock reads Monday 13 November 2023, 10:00, from now on: the
  // day shift, whose ward team is paged.
  clock_offset_ = 1699869600L - static_cast<long>(time(nullptr));
  if (!write(kTimediffFile, std::to_string(clock_offset_) + "\n")) return "cannot write the clock offset";
  // The relay, installed where the server starts it, with its owner-only
  // settings naming the local HTTP/2 peer.
  certs_ = std::make_unique<testing_support::TempDir>();
  const std::string key_pem = relay_test::MakeKeyPem(relay_test::KeyKind::kEcPkcs8);
  certs_->Write("provider.pem", key_pem);
  // The HTTP/2 peer is given the same key the relay settings carry.
  h2_ = std::make_unique<H2>(*certs_, certs_->File("provider.pem"));
  if (!h2_->peer.started()) return "the HTTP/2 peer did not start: " + h2_->peer.log();
  mkdir("/usr/local/kv742/bin", 0755);
  if (RunProgram({"/bin/cp", ProgramPath("pushrelay"), kRelay}, nullptr) != 0) return "cannot install the relay";
  certs_->Write("pushrelay.conf", "auth_key = " + relay_test::Hex(key_pem) +
                                      "\nkey_id = KEYID12345\nteam_id = TEAM123456\ntopic = org.example.staff.voip\n"
                                      "test_token = " +
                                      relay_test::Token("7e57") + "\nendpoint = " + h2_->peer.endpoint() +
                                      "\nca_file = " + certs_->File("ca.pem") + "\n");
  // install sets the owner-only mode while copying the settings to the place the server's relay
  // reads.
  if (RunProgram({"/usr/bin/install", "-m", "0600", certs_->File("pushrelay.conf"), kRelaySettings}, nullptr) != 0)
    return "cannot install the relay's settings";
  return "";
}

std::string CareHome::StartPeerNetwork() {
  // The X servers first: they start only in a namespace with loopback alone.
  monitor_.screen = std::make_unique<testing_support::VirtualDisplay>(800, 480);
  tv_.screen = std::make_unique<testing_support::VirtualDisplay>(960, 540);
  // 101: module 1; 102 and 103: the taps of the monitor and the TV.
  if (!ns_.Create(kPrefix, {101, 102, 103})) return ns_.error();
  // The peer's sockets come from the namespace factory, so it lives on the namespace network.
  peer_ = std::make_unique<modpeer::Peer>("192.0.2.179", "192.0.2.255", ns_.Factory());
  if (!peer_->HearPresence(50051)) return "cannot hear presence";
  peer_->Start();
  return "";
}

std::string CareHome::ServerTail(size_t bytes) {
  const std::string& out = server_.output();
  // Returns the last `bytes` of server output, or all of it when the output is shorter.
  return out.substr(out.size() > bytes ? out.size() - bytes : 0);
}

std::string CareHome::StartServer() {
  // The counter is shared by every CareHome in the process, so each start writes a new log.
  static int starts = 0;
  const std::string log = work_ + "/server-" + std::to_string(++starts) + ".log";
  if (!server_.StartLogged({ProgramPath("wardserver")}, work_, log)) return "cannot start the server";
  if (!server_.WaitForOutput("Initialization Complete.", 90s)) return "server not up: " + ServerTail();
  // Only the first start learns the checksum from the latest presence record and adds module 1;
  // later starts just wait for the server to dial the module again.
  if (checksum_ == 0) {
    // Module 1 announces the checksum the server's presence carries, and is
    // dialled.
    if (!peer_->WaitPresence([](const auto& heard) { return !heard.empty(); }, 30s))
      return "no presence heard: " + ServerTail();
    checksum_ = static_cast<uint32_t>(peer_->PresenceHeard().back().record.words[3]);
    if (!peer_->AddModule(modpeer::Peer::At(kPrefix, kPeerModule, checksum_), true)) return "cannot add module 1";
  }
  if (!peer_->WaitConnected(kPeerModule, 60s)) return "module 1 was not dialled: " + ServerTail();
  return "";
}

std::string CareHome::RestartServer() {
  server_.Kill(SIGTERM);
  const int status = server_.Wait(60s);
  // A restart requires a clean exit and a saved database image; otherwise the reason is returned.
  if (status != 0) return "the server ended with status " + std::to_string(status);
  if (access((work_ + "/database.img").c_str(), F_OK) != 0) return "no saved image to start from";
  // Waiting for the old connection to close keeps StartServer's WaitConnected from seeing the
  // stale link.
  if (peer_) peer_->WaitClosed(kPeerModule, 30s);
  return StartServer();
}

std::string CareHome::RestartPeer() {
  // The old peer stops before the new one is built, and the checksum is learned again from fresh
  // presence.
  peer_->Stop();
  peer_.reset();
  checksum_ = 0;
  auto fresh = std::make_unique<modpeer::Peer>("192.0.2.179", "192.0.2.255", ns_.Factory());
  if (!fresh->HearPresence(50051)) return "cannot hear presence";
  fresh->Start();
  peer_ = std::move(fresh);
  if (!peer_->WaitPresence([](const auto& heard) { return !heard.empty(); }, 30s)) return "no presence heard";
  checksum_ = static_cast<uint32_t>(peer_->PresenceHeard().back().record.words[3]);
  if (!peer_->AddModule(modpeer::Peer::At(kPrefix, kPeerModule, checksum_), true)) return "cannot add module 1";
  if (!peer_->WaitConnected(kPeerModule, 60s)) return "module 1 was not dialled again: " + ServerTail();
  return "";
}

std::string CareHome::StartDisplay(Display& d) {
  // DISPLAY is process-wide, so it is set just before each panel starts to send it to that
  // display's X server.
  setenv("DISPLAY", d.screen->name().c_str(), 1);
  std::vector<std::string> argv = {ProgramPath("wardpanel")};
  argv.insert(argv.end(), d.args.begin(), d.args.end());
  // Each display numbers its own logs through d.starts.
  const std::string log = work_ + "/" + d.name + "-" + std::to_string(++d.starts) + ".log";
  if (!d.panel.StartLogged(argv, work_, log)) return "cannot start the " + d.name + " panel";
  return "";
}

std::string CareHome::StartDisplays() {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  testing_support::SkipLeakCheckOfWindowSystemChildren();
  // The Oak Ward station's monitor (index 1), as the demo's README starts it.
  monitor_.name = "monitor";
  monitor_.tap = std::make_unique<ScreenTap>(ns_, "192.0.2.102");
  monitor_.args = {"-i", "1", "-h", "192.0.2.102", "-g", "0f8fad5b-d9cb-469f-a165-70867728950e"};
  // The hall TV (index 0) full screen; its tap greets as the TV with the
  // panel's own size.
  tv_.name = "tv";
  // The TV's first line keeps the panel's guid, width and height but is rewritten to identify as
  // TV, so "CLIENT X 3 5 G 960 540" becomes "CLIENT TV 1 0 G 960 540".
  tv_.tap = std::make_unique<ScreenTap>(ns_, "192.0.2.103", [](const std::string& first) {
    std::istringstream in(first);
    std::string client, kind, version, id, guid, width, height;
    in >> client >> kind >> version >> id >> guid >> width >> height;
    return "CLIENT TV 1 0 " + guid + " " + width + " " + height;
  });
  tv_.args = {"-f", "-i", "0", "-h", "192.0.2.103", "-g", "1f8fad5b-d9cb-469f-a165-70867728950e"};
  // Stops at the first display without an X server, a tap or a started panel.
  for (Display* d : {&monitor_, &tv_}) {
    if (!d->screen->ok()) return "no X server for the " + d->name;
    if (!d->tap->listening()) return "no tap for the " + d->name;
    const std::string failed = StartDisplay(*d);
    if (!failed.empty()) return failed;
  }
  // Both drawn: the monitor's call list has its frame, the TV its clock.
  for (Display* d : {&monitor_, &tv_}) {
    // Scans each tap's log from its start for an "F" line, with the timeout scaled for slow
    // builds.
    if (d->tap->log().WaitFor([](const std::string& l) { return l == "F"; }, 0, 60s * testing_support::kSlowBuild) < 0)
      return "the " + d->name + " was never drawn: " + ServerTail();
  }
  return "";
}

std::string CareHome::ConnectClients() {
  // Returns at the first client that cannot connect.
  for (EventClient* c : clients())
    if (!c->Connect(20s)) return "cannot connect the " + c->kind() + " client";
  // Identification takes effect on the server's next pass.
  std::this_thread::sleep_for(500ms);
  return "";
}

// The app is included only after ConnectApp has succeeded.
std::vector<EventClient*> CareHome::clients() {
  std::vector<EventClient*> all = {&pager_, &phone_, &mail_, &writer_, &receiver_};
  if (app_connected_) all.push_back(&app_);
  return all;
}

std::string CareHome::ConnectApp() {
  // The app's pushes go through the relay the server starts a few seconds
  // after its own start: a push before it connected would wait for the
  // next resend.
  if (!server_.WaitForOutput("EventIf: client identification \"PUSH\"", 60s))
    return "the push relay never connected: " + ServerTail();
  // The log size is taken before connecting, so only lines from this connection satisfy the wait.
  const size_t from = app_.log().size();
  if (!app_.Connect(20s)) return "cannot connect the app";
  if (app_.log().WaitFor([](const std::string& l) { return l == "O 1"; }, from, 30s) < 0)
    return "the app was not told its options: " + ServerTail();
  app_token_ = relay_test::Token("a9b0");
  if (!app_.Send("PT \"" + app_token_ + "\"\n")) return "the app cannot send its token";
  // Set last, so clients() lists the app only after its token was sent.
  app_connected_ = true;
  return "";
}

// Counts requests to the token's device path whose body contains `text`; a body that is not a
// string counts as empty.
int CareHome::PushesFor(const std::string& token, const std::string& text) {
  int n = 0;
  for (const nlohmann::json& request : h2_->peer.Requests()) {
    if (request["path"] != "/3/device/" + token) continue;
    const std::string body = request["body"].is_string() ? request["body"].get<std::string>() : "";
    n += body.find(text) != std::string::npos;
  }
  return n;
}

int CareHome::PushRequests() { return static_cast<int>(h2_->peer.Requests().size()); }
const std::string& CareHome::PushLog() { return h2_->peer.log(); }

// Scans /proc for a process whose executable path starts with the relay's path; with several
// matches the last one read wins, and -1 means none.
pid_t CareHome::RelayPid() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    char exe[256] = "";
    const std::string link = "/proc/" + std::string(e->d_name) + "/exe";
    // readlink does not terminate the buffer, so only the returned length is used.
    const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<size_t>(n)).rfind(kRelay, 0) == 0) found = pid;
  }
  closedir(proc);
  return found;
}

// Real time shifted by the offset PrepareFiles wrote for the server.
int32_t CareHome::ServerTime() const { return static_cast<int32_t>(time(nullptr) + clock_offset_); }

bool CareHome::Transmitter(const std::string& event, long radio_id) {
  return receiver_.Send(testing_support::ReceiverEvent(event, radio_id));
}

// Skips the banner up to the first prompt, sends one statement and returns the console's reply up
// to the next prompt.
std::string CareHome::Configure(const std::string& statement) {
  testing_support::ConsoleClient console;
  if (!console.Connect(kConfigPort, 20s)) return "no console";
  console.ReadUntilEnd("config> ");
  console.Send(statement + "\n");
  return console.ReadUntilEnd("\nconfig> ");
}

bool CareHome::PeerCall(int code, int address, std::string* shown) {
  // The name doubles the address: address 3 gives "RB106", shown as "RB106-A".
  const std::string name = "RB10" + std::to_string(2 * address);
  NETEVTMSG call;
  // Zeroing first leaves every field not set below at zero.
  std::memset(&call, 0, sizeof call);
  call.event.type = code;
  call.event.data1 = 12;  // the bathroom call type
  call.event.time = ServerTime();
  call.event.src_module = kPeerModule;
  call.event.src_type = 60;
  call.event.src_line = 1;
  call.event.src_address = static_cast<uint8_t>(address);
  // All destination fields are set to 255.
  call.event.dst_module = call.event.dst_type = call.event.dst_line = call.event.dst_address = 255;
  call.event.priority = 40;
  call.event.side_letter = 'A';
  std::memcpy(call.event.name, name.data(), name.size());
  call.zone_flag = kZonesValid;
  // Bits 1 and 3 give the zone word the value 10.
  call.zones[0] = (1 << 1) | (1 << 3);  // Rose Ward, Bathrooms
  if (shown != nullptr) *shown = name + "-A";
  return peer_->Send(kPeerModule, modpeer::MakeFrame(1, 9, kPeerModule, 9, 79, &call, sizeof call));
}

// Counts open descriptors by skipping the dot entries; returns -1 when the directory cannot be
// read.
int OpenFds(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

Spread SpreadOf(std::vector<double> ms) {
  Spread s;
  s.count = ms.size();
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  // With an even count the upper middle is used: ten values give ms[5] as median and ms[9] as p99,
  // and 200 values give ms[198] as p99.
  s.median = ms[ms.size() / 2];
  s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return s;
}

}  // namespace care_home
