// A stand-in for the other controllers of an installation: plays one or
// more modules on the module bus against the server under test. Each module
// has its own address; it sends (or withholds) its presence record, dials
// the server or waits to be dialled, sends the handshake (or any bytes),
// keeps the connection alive, records every frame it receives with its
// arrival time, and answers frames by rules. The rules also run on plain
// frames in process, so a test can answer queue messages the same way.
//
// Written from the bus's wire format alone: presence record, handshake and
// frames with their big-endian words.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msghdr.h"

namespace modpeer {

constexpr int kRevision = 10929545;
constexpr int kModuleType = 470;

// One frame: header in host order, body in host order.
struct Frame {
  MSGHDR header{};
  std::vector<uint8_t> body;
  int module = 0;     // the peer module that received it (or sends it)
  int64_t at_us = 0;  // arrival, steady clock microseconds

  int Code() const;  // first body word (event code), or -1
};

// Makes a frame with the given header fields and body.
Frame MakeFrame(int msgtype, int src_queue, int src_module, int dst_queue, int dst_module, const void* body,
                int length);

// The body bytes of a frame of msgtype in wire order (and back): the
// listed words swapped. False for a msgtype with words listed and the
// wrong size.
bool ToWire(int msgtype, std::vector<uint8_t>& body);
bool FromWire(int msgtype, std::vector<uint8_t>& body);
// The 11 + n bytes of a frame on the wire.
std::vector<uint8_t> Encode(const Frame& frame);

// Answers by rules: type, queue, code (-1 = any) -> frames.
struct Rule {
  int msgtype = -1;
  int dst_queue = -1;
  int code = -1;
  std::function<std::vector<Frame>(const Frame&)> answer;
};
class Rules {
 public:
  void Add(Rule rule);
  // Every answer of every matching rule, in the order the rules were added.
  std::vector<Frame> Answer(const Frame& frame) const;

 private:
  std::vector<Rule> rules_;
};

// The presence record of a module (ten big-endian words).
struct Presence {
  int32_t words[10] = {};
};
Presence PresenceOf(int module, uint32_t checksum, int32_t time);
std::vector<uint8_t> EncodePresence(const Presence& p);
// The handshake text "%02d %03d %11d %11d".
std::string Handshake(int module, uint32_t checksum, int type = kModuleType, int revision = kRevision);

// A received presence record.
struct HeardPresence {
  Presence record;
  uint32_t sender = 0;  // network order
  int port = 0;         // the local port it arrived on
  int length = 0;
  std::vector<uint8_t> bytes;
  int64_t at_us = 0;
};

// Makes a socket where the peer lives (another network namespace, say).
using SocketFactory = std::function<int(int type)>;

class Peer {
 public:
  struct ModuleOptions {
    int module = 1;
    std::string address;   // dotted, this module's own address
    bool presence = true;  // send a presence record every second
    uint32_t checksum = 0;
    int32_t revision = kRevision;
    bool keepalive = true;   // a keep-alive every 9 s of sending silence
    bool answer = true;      // apply the rules to its frames
    int receive_buffer = 0;  // bytes its dialled connection may hold unread (0: the kernel's choice)
  };

  // Module n at prefix.(n + 100), announcing the given checksum.
  static ModuleOptions At(const std::string& prefix, int module, uint32_t checksum) {
    ModuleOptions o;
    o.module = module;
    o.address = prefix + "." + std::to_string(module + 100);
    o.checksum = checksum;
    return o;
  }

  // server: the server's dotted address; broadcast: where presence goes.
  Peer(std::string server, std::string broadcast, SocketFactory factory = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Ports (the shipped ones by default).
  int tcp_port = 50050;
  int presence_port = 50052;
  Rules rules;

  // Adds a module. Listen: waits to be dialled on its address.
  bool AddModule(const ModuleOptions& options, bool listen);
  // Also hears the server's presence records on that port (any address of
  // the peer's side); may be called for several ports.
  bool HearPresence(int port = 50051);
  // Starts the thread (presence, receiving, answers, keep-alives).
  void Start();
  void Stop();

  // Dials the server from the module's address; sends `handshake` unless
  // empty. The connection is the module's from then on; an earlier one is
  // left open and unread.
  bool Dial(int module, const std::string& handshake);
  // Bytes on the module's connection as they are.
  bool SendRaw(int module, const void* bytes, size_t length);
  bool Send(int module, const Frame& frame);
  bool SendKeepAlive(int module);
  void SetPresence(int module, bool on);
  void SetKeepAlive(int module, bool on);
  // Stops reading the module's connection (the server's sends back up).
  void SetReading(int module, bool on);
  // Closes the module's connection.
  void Hangup(int module);
  bool Connected(int module);
  // One presence record now, as given.
  bool SendPresence(int module, const std::vector<uint8_t>& bytes);

  // Waits until pred(frames) holds (true) or the time runs out (false).
  bool WaitFrames(const std::function<bool(const std::vector<Frame>&)>& pred, std::chrono::milliseconds timeout);
  bool WaitPresence(const std::function<bool(const std::vector<HeardPresence>&)>& pred,
                    std::chrono::milliseconds timeout);
  // Waits until the server closed the module's connection.
  // Until the module holds a connection the server counts as up: one the
  // server dialled counts once its handshake has arrived, since the server
  // sends it as it counts the module up and drops what it routes to the
  // module before then (the peer accepts a dial before that moment).
  bool WaitConnected(int module, std::chrono::milliseconds timeout);
  bool WaitClosed(int module, std::chrono::milliseconds timeout);
  // Connections of the module that have ended, and a wait for one more than
  // counted before: a connection the server drops and at once dials again
  // may never be seen closed by WaitClosed.
  int Ends(int module);
  bool WaitEnded(int module, int ends_before, std::chrono::milliseconds timeout);
  std::vector<Frame> Frames();
  std::vector<HeardPresence> PresenceHeard();
  void ClearFrames();

 private:
  struct Module;
  // Under mutex_: a test's thread adds modules while the peer's runs.
  Module* Find(int module);
  // Takes mutex_ for the look-up alone: a module's record stays where it is
  // once added, and its sockets and addresses do not change.
  Module* FindLocked(int module);
  void Run();
  void ReadFrom(Module& m);
  void Accept(Module& m);
  int MakeSocket(int type);

  std::string server_, broadcast_;
  SocketFactory factory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<Frame> frames_;
  std::vector<HeardPresence> heard_;
  std::vector<std::pair<int, int>> hear_;  // socket, port
  std::vector<int> retired_;               // connections replaced by a new dial
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A second network namespace joined to the caller's by a veth pair:
// prefix.179 on this side, the given host numbers on the other. Needs root
// in the caller's namespace (the namespace harness gives it).
class VethNamespace {
 public:
  VethNamespace() = default;
  ~VethNamespace();
  // prefix "192.0.2"; far_hosts e.g. {101, 180}. False (with a reason in
  // error()) when the pair cannot be made.
  bool Create(const std::string& prefix, const std::vector<int>& far_hosts, int near_host = 179);
  // A socket made inside the far namespace.
  int Socket(int type);
  SocketFactory Factory() {
    return [this](int type) { return Socket(type); };
  }
  const std::string& error() const { return error_; }

 private:
  int ns_fd_ = -1;
  int holder_pid_ = -1;
  std::string link_;
  std::string error_;
};

int64_t NowUs();

}  // namespace modpeer
