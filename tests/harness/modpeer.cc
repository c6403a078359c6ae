/*
 * Plays one or more network modules against the server for tests: frames are built, byte-swapped
 * to the wire for the message types listed in a layout table, and sent over TCP, while a single
 * poll thread in Peer broadcasts a presence record each second per module, sends a keep-alive
 * after 9 s of silence, accepts and reads connections, and answers frames through Rules. Every
 * frame and presence heard goes into records guarded by mutex_, and the Wait methods block on
 * changed_ until a predicate over those records holds. VethNamespace forks a process that holds a
 * new network namespace, joins it to this one with a veth pair, and makes sockets inside it.
 */
#include "tests/harness/modpeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modpeer {

namespace {

// One message type's exact body size and the offsets of the 32-bit words that are swapped between
// host and network order; bytes at other offsets pass unchanged.
struct WireLayout {
  int msgtype;
  int size;
  std::vector<int> words;  // byte offsets of the 32-bit big-endian words
};

// What the bus carries, with the words it turns round.
const std::vector<WireLayout>& Layouts() {
  // Built once on first use. Event bodies turn five words at offsets 0..16; audio bodies turn
  // words 0..16 and 26..30, that is offsets 0..64 and 104..120, 22 words in all.
  static const std::vector<WireLayout> layouts = [] {
    std::vector<int> event = {0, 4, 8, 12, 16};
    std::vector<int> audio;
    for (int w = 0; w <= 16; ++w) audio.push_back(4 * w);
    for (int w = 26; w <= 30; ++w) audio.push_back(4 * w);
    return std::vector<WireLayout>{
        {0, 40, event}, {1, 73, event}, {9, 124, audio}, {10, 71, {0}},   {11, 104, event},
        {24, 496, {0}}, {25, 496, {0}}, {26, 52, {8}},   {33, 98, event},
    };
  }();
  return layouts;
}

// Unlisted message types pass untouched and count as success; a listed type whose body is not
// exactly its layout size returns false with nothing swapped. For example, a type 26 body must be
// 52 bytes, and only the word at offset 8 is turned. memcpy keeps the unaligned word reads
// defined.
bool Swap(int msgtype, std::vector<uint8_t>& body, bool to_wire) {
  for (const WireLayout& l : Layouts()) {
    if (l.msgtype != msgtype) continue;
    if (static_cast<int>(body.size()) != l.size) return false;
    for (int at : l.words) {
      uint32_t v;
      std::memcpy(&v, body.data() + at, 4);
      v = to_wire ? htonl(v) : ntohl(v);
      std::memcpy(body.data() + at, &v, 4);
    }
  }
  return true;
}

// Sends until every byte is gone; EINTR retries, a full send buffer waits up to 2 s for room, and
// a time-out, error or zero-byte send returns false. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE.
bool WriteAll(int fd, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, 2000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The address starts zeroed, so a dotted string inet_pton cannot parse leaves 0.0.0.0.
sockaddr_in Address(const std::string& dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
  return a;
}

// The shell's exit code, or -1 when system() fails or the shell ends by a signal.
int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Monotonic microseconds; only differences between two readings mean anything.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first body word in host order, which for listed types holds only after FromWire; -1 for
// bodies under 4 bytes.
int Frame::Code() const {
  if (body.size() < 4) return -1;
  int32_t code;
  std::memcpy(&code, body.data(), 4);
  return code;
}

// Every header field is narrowed to its byte (datalen to 16 bits), so values past 255 wrap.
// datalen stays in host order here; Encode rewrites it from the body size.
Frame MakeFrame(int msgtype, int src_queue, int src_module, int dst_queue, int dst_module, const void* body,
                int length) {
  Frame f;
  f.header.msgtype = static_cast<uint8_t>(msgtype);
  f.header.datalen = static_cast<uint16_t>(length);
  f.header.src_queue = static_cast<uint8_t>(src_queue);
  f.header.src_module = static_cast<uint8_t>(src_module);
  f.header.dst_queue = static_cast<uint8_t>(dst_queue);
  f.header.dst_module = static_cast<uint8_t>(dst_module);
  const uint8_t* b = static_cast<const uint8_t*>(body);
  if (length > 0) f.body.assign(b, b + length);
  f.module = src_module;
  return f;
}

bool ToWire(int msgtype, std::vector<uint8_t>& body) { return Swap(msgtype, body, true); }
bool FromWire(int msgtype, std::vector<uint8_t>& body) { return Swap(msgtype, body, false); }

// Works on a copy, so the frame keeps host order. The ToWire result is not checked: a listed type
// of the wrong size goes out unswapped. datalen always comes from the body's real size, in network
// order.
std::vector<uint8_t> Encode(const Frame& frame) {
  std::vector<uint8_t> body = frame.body;
  ToWire(frame.header.msgtype, body);
  MSGHDR h = frame.header;
  h.datalen = htons(static_cast<uint16_t>(body.size()));
  std::vector<uint8_t> out(sizeof h + body.size());
  std::memcpy(out.data(), &h, sizeof h);
  if (!body.empty()) std::memcpy(out.data() + sizeof h, body.data(), body.size());
  return out;
}

void Rules::Add(Rule rule) { rules_.push_back(std::move(rule)); }

// Every matching rule adds its frames, in the order the rules were added; a negative msgtype,
// dst_queue or code matches anything. Because Code() is -1 for short bodies, a rule with a code
// never matches them.
std::vector<Frame> Rules::Answer(const Frame& frame) const {
  std::vector<Frame> out;
  for (const Rule& r : rules_) {
    if (r.msgtype >= 0 && r.msgtype != frame.header.msgtype) continue;
    if (r.dst_queue >= 0 && r.dst_queue != frame.header.dst_queue) continue;
    if (r.code >= 0 && r.code != frame.Code()) continue;
    if (!r.answer) continue;
    for (Frame& f : r.answer(frame)) out.push_back(std::move(f));
  }
  return out;
}

// Ten words in host order: module, type, revision, checksum, then fixed fields and the time at
// index 9. Run replaces the revision with the module's own.
Presence PresenceOf(int module, uint32_t checksum, int32_t time) {
  Presence p;
  const int32_t words[10] = {module, kModuleType, kRevision, static_cast<int32_t>(checksum), 0, 0, 3, 0, 0, time};
  std::memcpy(p.words, words, sizeof words);
  return p;
}

// Forty bytes, every word big-endian, the same size as layout type 0.
std::vector<uint8_t> EncodePresence(const Presence& p) {
  std::vector<uint8_t> out(40);
  for (int i = 0; i < 10; ++i) {
    const uint32_t v = htonl(static_cast<uint32_t>(p.words[i]));
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

// Fixed widths give 2+1+3+1+11+1+11 = 30 characters for a two-digit module, the 30 bytes ReadFrom
// takes as the handshake; the checksum prints as signed.
std::string Handshake(int module, uint32_t checksum, int type, int revision) {
  char text[64];
  std::snprintf(text, sizeof text, "%02d %03d %11d %11d", module, type, revision, static_cast<int32_t>(checksum));
  return text;
}

// ---------------------------------------------------------------- peer

struct Peer::Module {
  // udp sends presence, listener exists only for modules added with listen, and conn is the
  // current TCP connection or -1.
  ModuleOptions options;
  int udp = -1;
  int listener = -1;
  int conn = -1;
  int ends = 0;  // connections of this module that have ended
  // When false, conn is left out of the poll set and its data waits in the kernel.
  bool reading = true;
  std::vector<uint8_t> rx;
  bool handshake_pending = false;  // dialled by the server: its 30 bytes come first
  int64_t next_presence_us = 0;
  // Moves on every send; the keep-alive is due 9 s after it.
  int64_t last_send_us = 0;
  // Serialises writes on conn between test threads and the poll thread's answers.
  std::mutex send_mutex;
};

// The pipe wakes the poll thread; if it cannot be made both ends stay -1.
Peer::Peer(std::string server, std::string broadcast, SocketFactory factory)
    : server_(std::move(server)), broadcast_(std::move(broadcast)), factory_(std::move(factory)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

// Stop comes first so the poll thread no longer touches the descriptors closed here; retired
// connections are closed as well.
Peer::~Peer() {
  Stop();
  for (auto& m : modules_) {
    for (int fd : {m->udp, m->listener, m->conn})
      if (fd >= 0) close(fd);
  }
  for (auto& [fd, port] : hear_) close(fd);
  for (int fd : retired_) close(fd);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

// A factory, when given, makes every socket the peer uses.
int Peer::MakeSocket(int type) {
  if (factory_) return factory_(type);
  return socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

// Caller holds mutex_. The first module with that number wins.
Peer::Module* Peer::Find(int module) {
  for (auto& m : modules_)
    if (m->options.module == module) return m.get();
  return nullptr;
}

// The pointer outlives the lock; modules are only ever appended, each in its own heap allocation,
// so it stays valid.
Peer::Module* Peer::FindLocked(int module) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Find(module);
}

// The module joins the list only once all its sockets are bound, so a false return leaves the list
// unchanged.
bool Peer::AddModule(const ModuleOptions& options, bool listen) {
  auto m = std::make_unique<Module>();
  m->options = options;
  const int one = 1;
  m->udp = MakeSocket(SOCK_DGRAM);
  if (m->udp < 0) return false;
  setsockopt(m->udp, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(m->udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Address(options.address, presence_port);
  if (bind(m->udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Another module may share the port on a shared address: any port will do.
    a.sin_port = 0;
    if (bind(m->udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  }
  if (listen) {
    m->listener = MakeSocket(SOCK_STREAM);
    if (m->listener < 0) return false;
    setsockopt(m->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in l = Address(options.address, tcp_port);
    if (bind(m->listener, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0 || ::listen(m->listener, 8) != 0)
      return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.push_back(std::move(m));
  return true;
}

// hear_ is read by the poll thread without the lock, so this belongs before Start.
bool Peer::HearPresence(int port) {
  const int fd = MakeSocket(SOCK_DGRAM);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in a = Address("0.0.0.0", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  hear_.emplace_back(fd, port);
  return true;
}

void Peer::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

// The wake byte cuts the poll short, so the join does not wait out a wait of up to one second.
void Peer::Stop() {
  stop_ = true;
  if (wake_[1] >= 0) {
    const char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
}

// The local end is bound to the module's own address so the server sees the connection come from
// it. The handshake is written before conn is swapped in, so the poll thread never reads a
// half-made connection; a dialled connection expects no handshake back, hence handshake_pending
// false.
bool Peer::Dial(int module, const std::string& handshake) {
  Module* m = FindLocked(module);
  if (m == nullptr) return false;
  const int fd = MakeSocket(SOCK_STREAM);
  if (fd < 0) return false;
  // A fixed receive buffer stops the kernel's growing it while nobody reads.
  const int hold = m->options.receive_buffer;
  if (hold > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &hold, sizeof hold);
  sockaddr_in local = Address(m->options.address, 0);
  sockaddr_in remote = Address(server_, tcp_port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return false;
  }
  if (!handshake.empty() && !WriteAll(fd, handshake.data(), handshake.size())) {
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The old connection stays open, unread, as a module that dials again
  // leaves it: the server is the one to let it go.
  if (m->conn >= 0) retired_.push_back(m->conn);
  m->conn = fd;
  m->rx.clear();
  m->handshake_pending = false;
  m->last_send_us = NowUs();
  const char c = 1;
  (void)!write(wake_[1], &c, 1);
  return true;
}

// The descriptor is taken under mutex_ but written under send_mutex alone, so a slow write does
// not stall the poll thread. last_send_us moves before the write, putting off the next keep-alive.
bool Peer::SendRaw(int module, const void* bytes, size_t length) {
  int fd;
  Module* m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    m = Find(module);
    if (m == nullptr || m->conn < 0) return false;
    fd = m->conn;
    m->last_send_us = NowUs();
  }
  std::lock_guard<std::mutex> lock(m->send_mutex);
  return WriteAll(fd, bytes, length);
}

bool Peer::Send(int module, const Frame& frame) {
  const std::vector<uint8_t> bytes = Encode(frame);
  return SendRaw(module, bytes.data(), bytes.size());
}

// Message type 28 with an empty body, queue 7 to queue 7, addressed to module 79.
bool Peer::SendKeepAlive(int module) {
  const Frame f = MakeFrame(28, 7, module, 7, 79, nullptr, 0);
  return Send(module, f);
}

void Peer::SetPresence(int module, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Module* m = Find(module)) m->options.presence = on;
}

void Peer::SetKeepAlive(int module, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Module* m = Find(module)) m->options.keepalive = on;
}

// The wake makes Run rebuild its poll set at once, adding or dropping this connection.
void Peer::SetReading(int module, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Module* m = Find(module)) m->reading = on;
  const char c = 1;
  (void)!write(wake_[1], &c, 1);
}

// Counting the end and notifying lets WaitClosed and WaitEnded return.
void Peer::Hangup(int module) {
  std::lock_guard<std::mutex> lock(mutex_);
  Module* m = Find(module);
  if (m == nullptr || m->conn < 0) return;
  close(m->conn);
  m->conn = -1;
  ++m->ends;
  changed_.notify_all();
}

bool Peer::Connected(int module) {
  std::lock_guard<std::mutex> lock(mutex_);
  Module* m = Find(module);
  return m != nullptr && m->conn >= 0;
}

// Broadcast from the module's UDP socket; true only when the whole record was sent.
bool Peer::SendPresence(int module, const std::vector<uint8_t>& bytes) {
  Module* m = FindLocked(module);
  if (m == nullptr) return false;
  sockaddr_in to = Address(broadcast_, presence_port);
  return sendto(m->udp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

// pred runs under mutex_ against the live record, once at first and again after each notify, until
// it holds or the time runs out.
bool Peer::WaitFrames(const std::function<bool(const std::vector<Frame>&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(frames_); });
}

bool Peer::WaitPresence(const std::function<bool(const std::vector<HeardPresence>&)>& pred,
                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(heard_); });
}

// An accepted connection counts only after its 30 handshake bytes have been read.
bool Peer::WaitConnected(int module, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    Module* m = Find(module);
    return m != nullptr && m->conn >= 0 && !m->handshake_pending;
  });
}

bool Peer::WaitClosed(int module, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    Module* m = Find(module);
    return m == nullptr || m->conn < 0;
  });
}

// For use with WaitEnded: read Ends(1) as 2, act, then WaitEnded(1, 2, ...) returns once a third
// connection has ended.
int Peer::Ends(int module) {
  std::lock_guard<std::mutex> lock(mutex_);
  Module* m = Find(module);
  return m == nullptr ? 0 : m->ends;
}

bool Peer::WaitEnded(int module, int ends_before, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    Module* m = Find(module);
    return m != nullptr && m->ends > ends_before;
  });
}

// A copy, safe to keep after later frames arrive.
std::vector<Frame> Peer::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<HeardPresence> Peer::PresenceHeard() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heard_;
}

void Peer::ClearFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

// Called with mutex_ held.
void Peer::ReadFrom(Module& m) {
  // One non-blocking read of up to 4096 bytes per poll wake-up. EOF or a real error closes the
  // connection, counts an end and drops any partial frame.
  uint8_t chunk[4096];
  const ssize_t n = recv(m.conn, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    close(m.conn);
    m.conn = -1;
    ++m.ends;
    m.rx.clear();
    changed_.notify_all();
    return;
  }
  const int64_t now = NowUs();
  m.rx.insert(m.rx.end(), chunk, chunk + n);
  // On an accepted connection the first 30 bytes are the server's handshake; they are kept as a
  // pseudo-frame of type 255 before any frame is parsed.
  if (m.handshake_pending) {
    if (m.rx.size() < 30) return;
    Frame hello;
    hello.module = m.options.module;
    hello.header.msgtype = 255;  // marks the handshake text in the record
    hello.body.assign(m.rx.begin(), m.rx.begin() + 30);
    hello.at_us = now;
    frames_.push_back(std::move(hello));
    m.rx.erase(m.rx.begin(), m.rx.begin() + 30);
    m.handshake_pending = false;
  }
  std::vector<Frame> answers;
  // Takes whole frames only: with datalen 12 and 10 body bytes buffered, the loop stops and the
  // rest waits for the next read. The stored header carries datalen in host order.
  while (m.rx.size() >= sizeof(MSGHDR)) {
    MSGHDR h;
    std::memcpy(&h, m.rx.data(), sizeof h);
    const size_t body = ntohs(h.datalen);
    if (m.rx.size() < sizeof h + body) break;
    Frame f;
    f.header = h;
    f.header.datalen = static_cast<uint16_t>(body);
    f.body.assign(m.rx.begin() + sizeof h, m.rx.begin() + static_cast<long>(sizeof h + body));
    FromWire(h.msgtype, f.body);
    f.module = m.options.module;
    f.at_us = now;
    m.rx.erase(m.rx.begin(), m.rx.begin() + static_cast<long>(sizeof h + body));
    if (m.options.answer)
      for (Frame& a : rules.Answer(f)) answers.push_back(std::move(a));
    frames_.push_back(std::move(f));
  }
  // Answers go out after the whole buffer is parsed, still under mutex_, with send_mutex held so
  // they do not interleave with a test's send.
  if (!answers.empty()) {
    const std::vector<uint8_t> none;
    std::lock_guard<std::mutex> lock(m.send_mutex);
    for (const Frame& a : answers) {
      const std::vector<uint8_t> bytes = Encode(a);
      WriteAll(m.conn, bytes.data(), bytes.size());
    }
    m.last_send_us = NowUs();
  }
  changed_.notify_all();
}

// A new connection replaces the current one, closing it and counting an end, and waits for its
// handshake.
void Peer::Accept(Module& m) {
  const int fd = accept4(m.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (m.conn >= 0) {
    close(m.conn);
    ++m.ends;
  }
  m.conn = fd;
  m.rx.clear();
  m.handshake_pending = true;
  m.last_send_us = NowUs();
  changed_.notify_all();
}

// Each pass takes a snapshot under mutex_ of what is due and what to poll, then sends presence and
// keep-alives after releasing it, because SendPresence and Send lock mutex_ themselves.
void Peer::Run() {
  while (!stop_) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Module*, int>> owners;  // kind 0 listener, 1 connection
    int64_t next = NowUs() + 1000000;
    std::vector<std::pair<Module*, std::vector<uint8_t>>> presence;
    std::vector<int> keepalives;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int64_t now = NowUs();
      for (auto& m : modules_) {
        if (m->options.presence && now >= m->next_presence_us) {
          // The wall-clock time goes in the record; the next one is due a second later.
          Presence p = PresenceOf(m->options.module, m->options.checksum, static_cast<int32_t>(time(nullptr)));
          p.words[2] = m->options.revision;
          presence.emplace_back(m.get(), EncodePresence(p));
          m->next_presence_us = now + 1000000;
        }
        if (m->options.presence) next = std::min(next, m->next_presence_us);
        if (m->conn >= 0 && m->options.keepalive) {
          if (now - m->last_send_us >= 9000000) keepalives.push_back(m->options.module);
          next = std::min(next, m->last_send_us + 9000000);
        }
        if (m->listener >= 0) {
          fds.push_back({m->listener, POLLIN, 0});
          owners.emplace_back(m.get(), 0);
        }
        if (m->conn >= 0 && m->reading) {
          fds.push_back({m->conn, POLLIN, 0});
          owners.emplace_back(m.get(), 1);
        }
      }
    }
    for (auto& [m, bytes] : presence) SendPresence(m->options.module, bytes);
    for (int module : keepalives) SendKeepAlive(module);
    // Poll entries are laid out as module entries [0, fixed), then the wake pipe, then one per
    // hear_ socket.
    const size_t fixed = fds.size();
    fds.push_back({wake_[0], POLLIN, 0});
    for (auto& [fd, port] : hear_) fds.push_back({fd, POLLIN, 0});
    // Sleeps until the earliest due event, between 1 and 1000 ms: a keep-alive due in 350 ms gives
    // a 350 ms wait.
    const int wait = static_cast<int>(std::clamp<int64_t>((next - NowUs()) / 1000, 1, 1000));
    if (poll(fds.data(), fds.size(), wait) < 0) continue;
    if (fds[fixed].revents != 0) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    // Drains each ready socket until recvfrom fails. Datagrams over 128 bytes are cut, and only as
    // many whole words as arrived, at most ten, are decoded.
    for (size_t k = 0; k < hear_.size(); ++k) {
      if (fds[fixed + 1 + k].revents == 0) continue;
      const int fd = hear_[k].first;
      for (;;) {
        uint8_t bytes[128];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            recvfrom(fd, bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        HeardPresence h;
        h.sender = from.sin_addr.s_addr;
        h.port = hear_[k].second;
        h.length = static_cast<int>(n);
        h.bytes.assign(bytes, bytes + n);
        for (int i = 0; i < 10 && 4 * i + 4 <= n; ++i) {
          uint32_t v;
          std::memcpy(&v, bytes + 4 * i, 4);
          h.record.words[i] = static_cast<int32_t>(ntohl(v));
        }
        h.at_us = NowUs();
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(std::move(h));
        changed_.notify_all();
      }
    }
    // A connection may have been replaced or closed since the snapshot; reading only when conn
    // still matches the polled descriptor skips stale entries.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < fixed; ++i) {
      if (fds[i].revents == 0) continue;
      Module* m = owners[i].first;
      if (owners[i].second == 0) {
        Accept(*m);
      } else if (m->conn == fds[i].fd) {
        ReadFrom(*m);
      }
    }
  }
}

// ---------------------------------------------------------------- namespace

VethNamespace::~VethNamespace() {
  // Killing the holder ends the far namespace and with it its end of the pair.
  if (ns_fd_ >= 0) close(ns_fd_);
  if (holder_pid_ > 0) {
    kill(holder_pid_, SIGKILL);
    waitpid(holder_pid_, nullptr, 0);
  }
  // The pair goes with the far namespace; remove this end too so that the
  // next pair of the same test binary finds the name free.
  if (!link_.empty()) RunShell("ip link del " + link_ + " 2>/dev/null");
}

// The counter gives each pair of this process its own names, wpeer0 and wpeerb0 first. The child
// moves into a new network namespace and pauses for good, holding it open. With near_host 1 and
// far_hosts {2, 3}, the near end gets prefix.1/24 and the far end prefix.2/24 and prefix.3/24;
// "brd +" derives each broadcast address.
bool VethNamespace::Create(const std::string& prefix, const std::vector<int>& far_hosts, int near_host) {
  static int counter = 0;
  const int n = counter++;
  const pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    for (;;) pause();
  }
  holder_pid_ = pid;
  const std::string own = "/proc/self/ns/net";
  const std::string far = "/proc/" + std::to_string(pid) + "/ns/net";
  char own_link[64] = "", far_link[64] = "";
  (void)!readlink(own.c_str(), own_link, sizeof own_link - 1);
  // Waits up to 500 × 10 ms = 5 s for the child's namespace link to differ from this process's,
  // the sign that unshare has run.
  for (int i = 0; i < 500; ++i) {
    std::memset(far_link, 0, sizeof far_link);
    if (readlink(far.c_str(), far_link, sizeof far_link - 1) > 0 && std::strcmp(own_link, far_link) != 0) break;
    usleep(10000);
  }
  if (std::strcmp(own_link, far_link) == 0) {
    error_ = "the far namespace did not appear";
    return false;
  }
  link_ = "wpeer" + std::to_string(n);
  const std::string far_end = "wpeerb" + std::to_string(n);
  std::string cmd = "ip link add " + link_ + " type veth peer name " + far_end + " netns " + std::to_string(pid) +
                    " && ip addr add " + prefix + "." + std::to_string(near_host) + "/24 brd + dev " + link_ +
                    " && ip link set " + link_ + " up";
  if (RunShell(cmd) != 0) {
    error_ = "cannot make the veth pair: " + cmd;
    // Cleared so the destructor deletes no link that was never made.
    link_.clear();
    return false;
  }
  std::string inside = "ip link set lo up && ip link set " + far_end + " up";
  for (int host : far_hosts)
    inside += " && ip addr add " + prefix + "." + std::to_string(host) + "/24 brd + dev " + far_end;
  if (RunShell("nsenter --net=" + far + " sh -c '" + inside + "'") != 0) {
    error_ = "cannot address the far end";
    return false;
  }
  ns_fd_ = open(far.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd_ < 0) {
    error_ = "cannot open the far namespace";
    return false;
  }
  // Both ends report carrier only once both are up: wait for it.
  for (int i = 0; i < 300; ++i) {
    if (RunShell("ip link show " + link_ + " | grep -q LOWER_UP") == 0) return true;
    usleep(10000);
  }
  error_ = "the veth pair never came up";
  return false;
}

// A short-lived thread joins the far namespace so the caller's thread stays in its own; the socket
// keeps the namespace it was made in. -1 when setns or socket fails.
int VethNamespace::Socket(int type) {
  int fd = -1;
  std::thread t([&] {
    // Only this thread moves: the sockets it makes belong to the far side.
    if (setns(ns_fd_, CLONE_NEWNET) != 0) return;
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  });
  t.join();
  return fd;
}

}  // namespace modpeer
