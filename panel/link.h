// The display client's link to the server: the connection state machine of
// the network thread (connect with back-off, greeting, line assembly,
// supervision, refusals, switching servers), the lines the client sends and
// the tone a disconnected display sounds. Time comes from a LinkClock so the
// waits and timers can be driven by a test.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "panel/pictures.h"
#include "panel/regions.h"

class ProcessLauncher;

namespace panel {

enum class ConnState : int { kStartup = 0, kConnecting, kConnected, kDisconnecting, kDisconnected, kError };

constexpr int kServerPort = 50070;
constexpr int kMaxNameText = 49;  // server address, guid and version

// Everything the threads share, behind the one lock.
struct PanelShared {
  std::mutex lock;
  RegionTable regions;
  PictureCache pictures;
  ConnState state = ConnState::kStartup;
  std::string status;      // shown on the disconnected screen
  std::string last_error;  // the last refusal line
  std::string server = "127.0.0.1";
  int id = 0;
  std::string guid;
  int width = 800;
  int height = 480;
  bool dirty = true;
  bool flush = true;
  bool repaint = false;  // a finished download or a new state: draw again without fetching
  std::atomic<bool> quit{false};
  bool local_setup_enabled = false;
  int remembered_press = kOrderEmpty;
  bool debug = false;
};

// What the link asks of the rest of the program.
class PanelEffects {
 public:
  virtual ~PanelEffects() = default;
  virtual void PlaySound(int sound) = 0;
  // The screen should be looked at again (redraw or quit).
  virtual void ScreenChanged() = 0;
};

// Milliseconds and waits. Wait returns early when wake_fd becomes readable.
class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual int64_t NowMs() = 0;
  virtual void Wait(int ms, int wake_fd) = 0;
};
LinkClock& RealLinkClock();

const char* ConnStateName(ConnState s);

class Link {
 public:
  Link(PanelShared& shared, PanelEffects& effects, LinkClock& clock, ProcessLauncher& launcher, int port = kServerPort);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // One pass of the state machine; Run loops until quit.
  void Step();
  void Run();
  // Interrupts a wait of the network thread (quit, state change, local setup).
  void Wake();

  // A line from the main thread ("B", "D", "S"): sent only while connected.
  void Send(const std::string& line);
  // Asks the network thread to switch to the local server as display 1.
  void RequestLocalSetup();
  // Sets the state under the lock, with its log line and status text.
  void SetState(ConnState s);
  ConnState state();
  int backoff_ms() const { return backoff_ms_; }
  // Hands one received chunk to the line assembly (tests feed it directly).
  void Receive(const char* bytes, size_t n);

 private:
  void SetStateLocked(ConnState s);
  void Connect();
  void ReadSocket();
  void HandleLine(std::string& line);
  void ForcedDisconnect();
  void CloseSocket();
  bool SendRaw(const std::string& line);
  void LocalSetup();
  void Pause(int ms);

  PanelShared& shared_;
  PanelEffects& effects_;
  LinkClock& clock_;
  ProcessLauncher& launcher_;
  int port_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::mutex send_mutex_;
  std::string line_;
  bool overflow_ = false;
  int64_t supervision_deadline_ = -1;
  int backoff_ms_ = 0;
  // The failure the last logged connect attempt met ("" when none since the
  // last connection): attempts that meet it again log nothing.
  std::string logged_failure_;
  std::atomic<bool> local_setup_{false};
};

// The tone of a disconnected display: track 0 every 7 s, until quit.
void RunToneLoop(PanelShared& shared, PanelEffects& effects, LinkClock& clock, int wake_fd);

}  // namespace panel
