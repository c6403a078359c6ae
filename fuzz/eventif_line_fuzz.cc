// Feeds arbitrary bytes to the event interface as one client's received
// data: the first byte sets how many bytes arrive per read (1-256), the rest
// is the stream. Every chunk goes through line assembly and the line
// handler exactly as on the service thread (the first one through a real
// socket read). A KV730 terminal (index 5) and a
// push client are connected beside it, so takeovers and "already connected"
// refusals are reachable. After each chunk the client's line buffer must be
// terminated inside the record and its kind valid (the other two records
// are checked with the output, every 2 KiB or so), and every message the
// lines produced must be a well-formed queue message.
// Between inputs only what an input can touch is put back: the three
// records, and a socket pair only where the interface closed its end; the
// other records and the readiness set stay as they are.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interfaces/eventif.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/settings.h"
#include "wire/message_types.h"

namespace {

constexpr char kGuid[] = "0123456789abcdef0123456789abcdef0123";
constexpr int kFuzzClients = 3;
// Bytes handed over between two looks at the output at most: eight of the
// largest chunks. What piles up in between grows with the lines, not the
// chunks, so small chunks need no more frequent looks.
constexpr size_t kBytesPerDrain = 8 * 256;

CommConnection* sme = nullptr;
CommConnection* page = nullptr;

// Each record's socket pair: the interface's end and the far end.
int near_end[kFuzzClients];
int far_end[kFuzzClients];

void NewPair(int slot) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  near_end[slot] = fds[0];
  far_end[slot] = fds[1];
}

// Puts a record's socket in place as a fresh connection.
void Attach(int slot, int kind, int index) {
  EventIfAttach(slot, near_end[slot], false);
  EventClient& c = EventClients[slot];
  c.kind = kind;
  c.index = index;
  std::memcpy(c.guid, kGuid, sizeof kGuid);
}

// Takes what the interface sent to the three clients: one look at all of
// them, then a read only where there is data (a read that finds nothing
// costs as much as one that finds something).
void DrainPeers() {
  pollfd ready[kFuzzClients];
  for (int i = 0; i < kFuzzClients; ++i) ready[i] = pollfd{far_end[i], POLLIN, 0};
  if (poll(ready, kFuzzClients, 0) <= 0) return;
  for (int i = 0; i < kFuzzClients; ++i) {
    if ((ready[i].revents & POLLIN) == 0) continue;
    static char buffer[65536];
    while (read(far_end[i], buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer)) {
    }
  }
}

// After an input: a pair whose near end the interface still holds is kept,
// emptied and stays registered for readiness (the next input attaches the
// same socket again); one it closed (or gave up) is made anew.
void ReleasePairs() {
  for (;;) {
    // Output that waited for room goes out now that the peers are empty.
    bool flushed = false;
    for (int i = 0; i < kFuzzClients; ++i) {
      if (EventClients[i].socket == near_end[i] && EventIfFlushClient(i) != 0) flushed = true;
    }
    if (!flushed) break;
    DrainPeers();
  }
  // A kept pair holds nothing: the interface read the first chunk whole
  // (a chunk is at most 256 bytes, the line's room 1023), and nobody writes
  // to the other two.
  for (int i = 0; i < kFuzzClients; ++i) {
    if (EventClients[i].socket == near_end[i]) continue;
    if (EventClients[i].socket != -1) close(EventClients[i].socket);
    EventIfFreeRecord(i);
    close(far_end[i]);
    NewPair(i);
  }
}

void CheckQueue(CommConnection* c, int queue) {
  for (;;) {
    unsigned char body[kMsgBufferSize];
    int length = kMsgMaxBody;
    if (CommPoll(c, &length, body) < 0) break;
    const MSGHDR* h = c->header();
    if (length < 0 || length > kMsgMaxBody) abort();
    if (queue == kQueueSme) {
      if (h->msgtype == MSG_EVENT && length != 40) abort();
      if (h->msgtype == MSG_EVENT_PAYLOAD && (length < 40 || length > kMsgMaxBody)) abort();
    }
  }
}

// A record's line and name end inside it, its kind is valid. The client
// whose bytes arrive is looked at after every chunk; the other two change
// only when a line of the client closes them, and are looked at with the
// output, every kBytesPerDrain bytes.
void CheckRecord(int i) {
  const EventClient& c = EventClients[i];
  if (strnlen(c.line, sizeof c.line) >= sizeof c.line) abort();
  if (strnlen(c.guid, sizeof c.guid) >= sizeof c.guid) abort();
  if (c.socket != -1 && (c.kind < 0 || c.kind > kClientReportEmailer)) abort();
  if (c.overlong != 0 && c.overlong != 1) abort();
}

void CheckRecords() {
  for (int i = 0; i < kFuzzClients; ++i) CheckRecord(i);
}

std::string TempFlags() {
  char dir[] = "/tmp/eventif_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Settings s = GetSettings();
  s.flags_root = TempFlags();  // SHUTDOWN writes its flag file here
  SetSettings(s);
  MyModule = 79;
  if (hvQueueInit() != 0) abort();
  EventCommConnection = OpenComm(kQueueEvtif);
  sme = OpenComm(kQueueSme);
  page = OpenComm(kQueuePage);
  if (EventCommConnection == nullptr || sme == nullptr || page == nullptr) abort();
  SetDebugSink([](std::string_view) {});
  EventIfReset();
  for (int i = 0; i < kFuzzClients; ++i) NewPair(i);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;
  ShuttingDown = 0;
  Attach(0, kClientUnidentified, 0);
  Attach(1, kClientKV730, 5);
  Attach(2, kClientPush, 0);

  // What the lines sent is taken every 2 KiB: far less than a socket
  // or a queue holds piles up in between, and each look costs system calls.
  auto take_output = [] {
    CheckRecords();
    DrainPeers();
    CheckQueue(sme, kQueueSme);
    CheckQueue(page, kQueuePage);
  };
  size_t undrained = 0;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    if (EventClients[0].socket == -1) break;  // the client left (an app's X line)
    if (at == 0) {
      // The first chunk goes through the socket and the readiness set, so
      // the read path stays in reach; the rest is handed over as those
      // reads would hand it, without their system calls.
      if (write(far_end[0], data, n) != static_cast<ssize_t>(n)) abort();
      EventIfReadClients();
    } else {
      EventIfTakeReceived(0, reinterpret_cast<const char*>(data + at), n);
    }
    CheckRecord(0);
    undrained += n;
    if (undrained + chunk > kBytesPerDrain) {
      take_output();
      undrained = 0;
    }
  }
  // Whatever the lines asked for, the interface's own queue stays usable.
  while (CheckComm()) {
  }
  take_output();
  ReleasePairs();
  CheckQueue(sme, kQueueSme);
  return 0;
}
