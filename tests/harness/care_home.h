// The demo care home as it runs on site, for the whole-road end-to-end test
// and the soak: the real server (module 79) on the demo database with its
// subnet file, the test peer playing Rose Ward's controller (module 1) across
// a veth pair, two display clients under Xvfb (the Oak Ward station's monitor
// and the hall TV), the push relay the server starts against the local
// HTTP/2 peer, and the event-interface clients of a site: pager, phone and
// e-mail programs, the event writer and the wireless receiver.
//
// The display clients reach the server through taps in the veth namespace
// that pass every byte on and keep the lines the server sends with their
// arrival times. The TV's tap greets as the TV: the display client greets as
// a monitor, and the TV's screen lines are the same lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/modpeer.h"
#include "tests/harness/panel_peers.h"
#include "tests/harness/test_support.h"

namespace care_home {

using Clock = std::chrono::steady_clock;

// A line received with the moment it arrived.
struct TimedLine {
  Clock::time_point at;
  std::string text;
};

// Lines arriving on one connection, kept by a reader thread.
class LineLog {
 public:
  void Add(const std::string& text);
  // Index of the first line at or after `from` for which pred holds, waiting
  // up to `timeout`; -1 when none came.
  int WaitFor(const std::function<bool(const std::string&)>& pred, size_t from, std::chrono::milliseconds timeout);
  TimedLine At(size_t i);
  size_t size();
  std::vector<TimedLine> Since(size_t from);

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<TimedLine> lines_;
};

// A client of the event interface that names its kind and keeps every line
// it receives. Reconnect() closes and identifies again.
class EventClient {
 public:
  explicit EventClient(std::string kind) : kind_(std::move(kind)) {}
  ~EventClient();
  bool Connect(std::chrono::milliseconds timeout);
  void Close();
  bool Send(const std::string& text);
  LineLog& log() { return log_; }
  const std::string& kind() const { return kind_; }
  int connects() const { return connects_; }

 private:
  void Read(int fd);
  std::string kind_;
  std::mutex send_mutex_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  LineLog log_;
  int connects_ = 0;
};

// The screen a display was drawn, as the server's lines say: the regions by
// slot (C clears them, R removes one, B/B2/B4 set one).
struct ScreenRegion {
  int slot = 0;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int face = 0, second = 0;
  std::vector<std::string> texts;
};

// Between a display client (in the veth namespace) and the server's event
// port on loopback.
class ScreenTap {
 public:
  // greeting: rewrites the client's first line ("" keeps it).
  ScreenTap(modpeer::VethNamespace& ns, const std::string& address,
            std::function<std::string(const std::string&)> greeting = {});
  ~ScreenTap();
  bool listening() const { return listen_fd_ >= 0; }
  const std::string& address() const { return address_; }
  LineLog& log() { return log_; }
  // The region whose texts hold `text`, as drawn now; false when none.
  bool Find(const std::string& text, ScreenRegion* region);
  int connects() const { return connects_; }
  // Closes both sides of the current connection (the display reconnects).
  void Drop();

 private:
  void Run();
  void Apply(const std::string& line);
  void ClosePair();

  std::string address_;
  std::function<std::string(const std::string&)> greeting_;
  int listen_fd_ = -1;
  int panel_fd_ = -1, server_fd_ = -1;
  bool greeted_ = false;
  std::string from_panel_, from_server_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false}, drop_{false};
  std::atomic<int> connects_{0};
  std::mutex mutex_;
  std::map<int, ScreenRegion> regions_;
  LineLog log_;
  std::thread thread_;
};

// A display client on an Xvfb screen of its own, reaching the server through
// a tap.
struct Display {
  std::string name;
  std::unique_ptr<testing_support::VirtualDisplay> screen;
  std::unique_ptr<ScreenTap> tap;
  testing_support::ChildProcess panel;
  std::vector<std::string> args;  // wardpanel's arguments
  int starts = 0;

  // What a wait for a screenshot took, for a failure's report: a slow
  // machine takes few shots, a screen that never changes many.
  struct ShotTally {
    int shots = 0, failed = 0;  // taken; of them, not read
    Clock::duration longest{};  // the slowest shot
  };
  // Screenshots until pred(screenshot) holds; the moment the shot was done,
  // or nothing at the time-out.
  bool WaitShot(const std::function<bool(const std::vector<uint8_t>&)>& pred, std::chrono::milliseconds timeout,
                Clock::time_point* at, ShotTally* tally = nullptr);
  // True when the centre band of the region shows its face colour.
  bool Shows(const std::vector<uint8_t>& shot, const ScreenRegion& r) const;
};

class CareHome {
 public:
  static constexpr int kPeerModule = 1;
  static constexpr const char* kPullCordName = "C-RB102";
  static constexpr long kPullCordRadioId = 4200103;

  explicit CareHome(std::string work_dir);
  ~CareHome();

  // Each returns "" or what failed.
  std::string PrepareFiles();      // demo tables, subnet file, push relay and its settings
  std::string StartPeerNetwork();  // veth namespace and the peer module 1
  std::string StartServer();       // until its initialisation is complete
  std::string StartDisplays();     // monitor 1 and the TV
  std::string StartDisplay(Display& d);
  std::string ConnectClients();  // pager, phone, e-mail, writer, receiver
  // The demo's app (index 0, B. Lindqvist's) connects, is told its options
  // and gives its push token.
  std::string ConnectApp();

  // Stops the server (SIGTERM, then waits) and starts it again on its image.
  std::string RestartServer();
  // The peer module hangs up and is gone; a new peer announces module 1.
  std::string RestartPeer();

  testing_support::ChildProcess& server() { return server_; }
  std::string ServerTail(size_t bytes = 4000);
  modpeer::Peer& peer() { return *peer_; }
  Display& monitor() { return monitor_; }
  Display& tv() { return tv_; }
  EventClient& pager() { return pager_; }
  EventClient& phone() { return phone_; }
  EventClient& mail() { return mail_; }
  EventClient& writer() { return writer_; }
  EventClient& receiver() { return receiver_; }
  EventClient& app() { return app_; }
  const std::string& app_token() const { return app_token_; }
  bool app_connected() const { return app_connected_; }
  // The clients connected so far (the app once ConnectApp succeeded).
  std::vector<EventClient*> clients();
  // The requests the HTTP/2 peer received for a device token whose alert
  // holds `text`.
  int PushesFor(const std::string& token, const std::string& text);
  // The H2 peer's requests so far (lines of its log that are requests).
  int PushRequests();
  const std::string& PushLog();
  // The pid of the push relay the server started, or -1.
  pid_t RelayPid();

  // The server clock now (it runs at a fixed offset from the system clock).
  int32_t ServerTime() const;
  // Sends the receiver's line for a transmitter's event.
  bool Transmitter(const std::string& event, long radio_id);
  // Runs a configuration statement; the console's answer.
  std::string Configure(const std::string& statement);

  // Module 1 starts (307) or ends (308) a bathroom call at one of Rose
  // Ward's bathroom stations (port 1, address 1-4: RB102-RB108). The name
  // the screens show for it goes to *shown ("RB104-A").
  bool PeerCall(int code, int address, std::string* shown = nullptr);

 private:
  std::string work_;
  testing_support::ChildProcess server_;
  modpeer::VethNamespace ns_;
  std::unique_ptr<modpeer::Peer> peer_;
  uint32_t checksum_ = 0;
  long clock_offset_ = 0;
  Display monitor_, tv_;
  EventClient pager_{"RFPAGER"}, phone_{"PHONEOUT"}, mail_{"SMTPPAGER"}, writer_{"EVENTWRITER"}, receiver_{"INOVONICS"};
  EventClient app_{"APP [3] 0 \"2f8fad5b-d9cb-469f-a165-70867728950e\" 0 320 568"};
  std::string app_token_;
  bool app_connected_ = false;
  struct H2;
  std::unique_ptr<H2> h2_;
  std::unique_ptr<testing_support::TempDir> certs_;
};

// Open descriptors of a process; -1 when it is gone.
int OpenFds(pid_t pid);

// True when `line` holds `a` and (unless empty) `b`.
inline bool Has(const std::string& line, const std::string& a, const std::string& b = "") {
  return line.find(a) != std::string::npos && (b.empty() || line.find(b) != std::string::npos);
}

// Median and 99th percentile of a sample (milliseconds).
struct Spread {
  double median = 0, p99 = 0;
  size_t count = 0;
};
Spread SpreadOf(std::vector<double> ms);

}  // namespace care_home
