#include <poll.h>

#include <cstring>

#include "interfaces/eventif.h"
#include "interfaces/eventif_internal.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/msghdr.h"
#include "platform/output_buffer.h"
#include "platform/readiness.h"
#include "platform/settings.h"

// Input and output of the clients: line framing, output buffers, closing
// the stalled, and readiness.

using namespace eventif_internal;

namespace {

// Output waiting for each client: a client that stops reading holds up
// nobody else. A client with output waiting is watched for writability.
OutputBuffer g_output[kEventClientCount];
bool g_write_interest[kEventClientCount];
int g_waiting_clients = 0;  // records with g_write_interest set

// Readiness of the clients, the listening socket and queue 20 through one
// readiness set, so that neither the idle wait nor a pass costs a system call per
// idle client. Registrations follow the client table: every sync compares each
// record's socket with what was registered for it.
constexpr uint32_t kListenTag = kEventClientCount;
constexpr uint32_t kQueueTag = kEventClientCount + 1;
ReadinessSet g_set;
int g_registered[kEventClientCount];
int g_registered_listen = -1;
// The records whose socket changed since the last sync: a sync visits only
// those (each record sits in its own kilobyte of the table, and a busy server
// syncs on every pass). Past the list's room, or when code set sockets by
// hand, the sync walks every record.
constexpr int kChangedRoom = 32;
int g_changed[kChangedRoom];
int g_changed_count = 0;
bool g_walk_all = true;

void WatchFd(int fd, uint32_t tag) {
  g_set.Watch(fd, readiness::kRead | (tag < kListenTag && g_write_interest[tag] ? readiness::kWrite : 0u), tag);
}

void ForgetRegistration(int slot) {
  SocketChanged(slot);
  if (slot < 0 || slot >= kEventClientCount || !g_set.IsOpen() || g_registered[slot] == -1) return;
  g_set.Unwatch(g_registered[slot]);  // before the socket is closed: its number is ours alone until then
  g_registered[slot] = -1;
}

void SetWriteInterest(int slot, bool on) {
  if (g_write_interest[slot] == on) return;
  g_write_interest[slot] = on;
  g_waiting_clients += on ? 1 : -1;
  if (!g_set.IsOpen() || g_registered[slot] == -1) return;  // the next sync registers it so
  g_set.Change(g_registered[slot], readiness::kRead | (on ? readiness::kWrite : 0u), static_cast<uint32_t>(slot));
}

constexpr int kKeepListener = -2;

// False when no readiness set can be had. kKeepListener leaves the listening
// socket's registration as it is.
bool SyncReadiness(int listen_sock) {
  if (listen_sock == kKeepListener) listen_sock = g_registered_listen;
  if (g_set.IsOpen() && !g_walk_all && g_changed_count == 0 && listen_sock == g_registered_listen) return true;
  bool fresh = false;
  if (!g_set.IsOpen()) {
    if (!g_set.Open()) return false;
    for (int& fd : g_registered) fd = -1;
    g_registered_listen = -1;
    fresh = true;
  }
  const bool all = g_walk_all || fresh;
  const int count = all ? kEventClientCount : g_changed_count;
  auto slot_at = [all](int k) { return all ? k : g_changed[k]; };
  // Removals first: a closed socket's number may already belong to a new one.
  bool removed = false;
  for (int k = 0; k < count; ++k) {
    const int i = slot_at(k);
    if (g_registered[i] != -1 && g_registered[i] != EventClients[i].socket) {
      g_set.Unwatch(g_registered[i]);
      g_registered[i] = -1;
      removed = true;
    }
  }
  for (int k = 0; k < count; ++k) {
    const int i = slot_at(k);
    if (EventClients[i].socket != -1 && g_registered[i] != EventClients[i].socket) {
      WatchFd(EventClients[i].socket, static_cast<uint32_t>(i));
      g_registered[i] = EventClients[i].socket;
    }
  }
  g_walk_all = false;
  g_changed_count = 0;
  // A removal may have hit the listening socket's or the queue's number.
  if (fresh || removed || listen_sock != g_registered_listen) {
    if (listen_sock >= 0) WatchFd(listen_sock, kListenTag);
    g_registered_listen = listen_sock;
    const int queue_fd = hvQueueNotifyFd(kQueueEvtif);
    if (queue_fd >= 0) WatchFd(queue_fd, kQueueTag);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading.

// Cuts the complete lines out of the client's buffer and handles them. The
// first `held` bytes hold no line end (they are what was left after the
// last lines were cut), so the search starts after them.
void HandleLines(int client, size_t held) {
  EventClient& c = EventClients[client];
  char* p = c.line;
  for (;;) {
    char* end = p + held + strcspn(p + held, "\r\n");
    held = 0;
    if (*end == '\0') {
      if (p != c.line) memmove(c.line, p, strlen(p) + 1);
      return;
    }
    *end = '\0';
    char* next = end + 1;
    while (*next == '\r' || *next == '\n') ++next;
    if (c.overlong) {
      // The tail of a line too long for the buffer is not handled.
      c.overlong = 0;
      SendText2(client, "ERROR message too big for the buffer\n");
    } else if (*p != '\0') {
      ProcessMessage(client, p);
    }
    if (c.socket == -1) return;  // closed while handling the line
    if (*next == '\0') {
      c.line[0] = '\0';
      return;
    }
    p = next;
  }
}

// 1 when the client sent data or went away.
// Room for received bytes in a client's line; a full line is given up
// (the rest of it is discarded as too long) to make room.
int MakeLineRoom(EventClient& c) {
  const int room = kEventLineSize - 1 - static_cast<int>(strlen(c.line));
  if (room >= 1) return room;
  DebugOut("EventIf: no more room in client buffer!\n");
  c.line[0] = '\0';
  c.overlong = 1;
  return kEventLineSize - 1;
}

// Adds n received bytes (at most the line's room, `room` as MakeLineRoom
// gave it) and handles the lines they complete.
void TakeReceived(int client, const char* received, int n, int room) {
  EventClient& c = EventClients[client];
  size_t length = static_cast<size_t>(kEventLineSize - 1 - room);  // strlen(c.line)
  if (length + static_cast<size_t>(n) + 1 > sizeof c.line) {
    DebugOut("EventIf: receive too big for client buffer\n");
    c.line[0] = '\0';
    c.overlong = 1;
    return;
  }
  // A NUL byte would end the text early and lose every line after it in
  // this read: such bytes are dropped, the rest is kept.
  const size_t held = length;
  const char* from = received;
  const char* const end = received + n;
  for (;;) {
    const char* nul = static_cast<const char*>(memchr(from, '\0', static_cast<size_t>(end - from)));
    if (nul == nullptr) break;
    memcpy(c.line + length, from, static_cast<size_t>(nul - from));
    length += static_cast<size_t>(nul - from);
    from = nul + 1;
  }
  memcpy(c.line + length, from, static_cast<size_t>(end - from));
  length += static_cast<size_t>(end - from);
  c.line[length] = '\0';
  HandleLines(client, held);
}

// The client whose received lines are being handled: its answers are
// gathered and go out together once the read is handled (one send, not
// one per line), in the same order.
int g_answering = -1;

// Bytes read in one turn from a client: each line may cost an answer and a
// log line, and a full line's worth for each of some hundred clients ready
// at once keeps every one of them waiting for the others. A client's lines
// are all taken, in order, in shorter turns when many are ready, and in the
// shortest when its own output waits for room (it is not reading, or reads
// slowly).
constexpr int kCrowdedReadyClients = 16;
constexpr int kCrowdedReadBytes = 256;
constexpr int kWaitingClientReadBytes = 128;

// `turn` bytes at most, fewer when the client's output waits.
int ReadClient(int client, int turn) {
  EventClient& c = EventClients[client];
  const int room = MakeLineRoom(c);
  if (g_write_interest[client] && turn > kWaitingClientReadBytes) turn = kWaitingClientReadBytes;
  char received[kEventLineSize];
  int n = CheckPort(c.socket, received, room > turn ? turn : room);
  if (n == 0) return 0;
  if (n < 0) {
    DebugOut("EventIf: CheckPort() failed , closing eventif client\n");
    CloseEventClient(client);
    return 1;
  }
  g_answering = client;
  TakeReceived(client, received, n, room);
  g_answering = -1;
  EventIfFlushClient(client);
  return 1;
}

// A client whose output cannot go out is closed, with the failed send logged.
void CloseForSendFailure(int client) {
  DebugOut("EventIf: error sending message to client\n");
  CloseEventClient(client);
}

// What the last idle wait found ready. The pass right after it skips the
// sources that were not: each would only be a failing system call, and an
// idle server wakes a hundred times a second.
struct WaitHints {
  bool valid = false;
  bool listener = false;
  bool clients = false;
  bool queue = false;
};
WaitHints g_hints;
// The longest wait when the sources cannot be watched.
constexpr int kUnwatchedWaitMs = 10;
// An idle service still looks round once a second: output left waiting
// without a wake-up of its own is never held for longer.
constexpr int kLongestIdleWaitMs = 1000;

}  // namespace

namespace eventif_internal {

void SocketChanged(int slot) {
  if (g_walk_all) return;
  if (g_changed_count == kChangedRoom) {
    g_walk_all = true;
    return;
  }
  g_changed[g_changed_count++] = slot;
}

void ReleaseIo(int slot) {
  ForgetRegistration(slot);
  SetWriteInterest(slot, false);
  g_output[slot].Clear();
}

void SendWhatWaits(int client) {
  if (g_output[client].Pending()) g_output[client].Flush(EventClients[client].socket, NowMs());
}

void ForgetReadiness() {
  g_walk_all = true;
  g_set.Close();
  g_registered_listen = -1;
}

}  // namespace eventif_internal

void EventIfClientsChanged() { g_walk_all = true; }

void EventIfTakeReceived(int client, const char* bytes, size_t size) {
  while (size > 0 && Connected(client)) {
    const int room = MakeLineRoom(EventClients[client]);
    const int n = size < static_cast<size_t>(room) ? static_cast<int>(size) : room;
    TakeReceived(client, bytes, n, room);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

int EventIfFlushClient(int client) {
  if (!Connected(client) || !g_output[client].Pending()) return 0;
  const size_t before = g_output[client].Size();
  if (g_output[client].Flush(EventClients[client].socket, NowMs()) != OutputBuffer::kOk) {
    CloseForSendFailure(client);
    return 1;
  }
  SetWriteInterest(client, g_output[client].Pending());
  return g_output[client].Size() != before ? 1 : 0;
}

int EventIfCloseStalledClients() {
  if (g_waiting_clients == 0) return 0;
  const int64_t now = NowMs();
  const int stall_ms = GetSettings().client_stall_ms;
  // The search goes on where the last pass stopped, so that every stalled
  // client has its turn however many there are.
  static int next = 0;
  const int start = next;
  int closed = 0;
  for (int k = 0; k < kEventClientCount && g_waiting_clients > 0 && closed < kEventClosesPerPass; ++k) {
    const int i = (start + k) % kEventClientCount;
    if (!g_write_interest[i] || !g_output[i].Stalled(now, stall_ms)) continue;
    DebugOut("EventIf: client %d has read nothing for %d ms with %zu bytes waiting\n", i, stall_ms, g_output[i].Size());
    CloseForSendFailure(i);
    ++closed;
    next = (i + 1) % kEventClientCount;
  }
  return closed;
}

int SendText2(int client, const char* text) {
  if (!InRange(client)) {
    DebugOut("EventIf SendText2: client %d out of range\n", client);
    return -1;
  }
  if (EventClients[client].socket == -1) {
    DebugOut("EventIf SendText2: connection to %d closed already\n", client);
    return -1;
  }
  OutputBuffer& out = g_output[client];
  const size_t limit = GetSettings().client_output_limit;
  const int rc = client == g_answering ? out.Append(text, strlen(text), limit, NowMs())
                                       : out.Write(EventClients[client].socket, text, strlen(text), limit, NowMs());
  if (rc == OutputBuffer::kOverLimit) {
    DebugOut("EventIf: client %d has more than %zu bytes waiting\n", client, limit);
  }
  if (rc != OutputBuffer::kOk) {
    CloseForSendFailure(client);
    return -1;
  }
  if (client != g_answering) SetWriteInterest(client, out.Pending());
  return 0;
}

int EventIfReadClients() {
  // Only the clients with something to read (data, a close or an error).
  if (!SyncReadiness(kKeepListener)) return 0;
  ReadinessSet::Ready ready[64];
  int work = 0;
  int n = g_set.Wait(ready, 64, 0);
  const int turn = n > kCrowdedReadyClients ? kCrowdedReadBytes : kEventLineSize - 1;
  for (int k = 0; k < n; ++k) {
    const uint32_t slot = ready[k].tag;
    // A record freed or taken over by an earlier step in this pass is skipped.
    auto same = [slot] {
      return slot < kListenTag && EventClients[slot].socket != -1 && EventClients[slot].socket == g_registered[slot];
    };
    if (same() && (ready[k].events & readiness::kWrite) != 0) work |= EventIfFlushClient(static_cast<int>(slot));
    if (same() && (ready[k].events & readiness::kRead) != 0) work |= ReadClient(static_cast<int>(slot), turn);
  }
  // More ready clients than one batch: the next pass takes the rest.
  if (n == 64) work = 1;
  return work;
}

int EventIfPass(int listen_sock) {
  const WaitHints hints = g_hints;
  g_hints.valid = false;
  int work = (!hints.valid || hints.listener) ? EventIfAccept(listen_sock) : 0;
  if (!work && (!hints.valid || hints.clients)) work = EventIfReadClients();
  // Queue 20 is served on every pass, busy or not: clients that keep
  // sending must not hold back the screen and page lines of others.
  if (!hints.valid || hints.queue) hvQueueNotifyDrain(kQueueEvtif);
  for (int i = 0; i < kEventQueueBatch && CheckComm(); ++i) work = 1;
  // More stalled clients than one pass closes: the next pass, right after
  // the ready clients are served, closes the next ones.
  if (EventIfCloseStalledClients() == kEventClosesPerPass) work = 1;
  if (EventIfCloseUnidentified() > 0) work = 1;
  return work;
}

int EventIfIdleWaitMs() {
  ClockSource& clock = GetClockSource();
  const int64_t now = NowMs();
  int64_t due = -1;
  const int64_t identify_due = NextIdentifyDue();
  if (identify_due != INT64_MAX) due = identify_due > now ? identify_due - now : 0;
  if (g_waiting_clients == 0) {
    return clock.SleepMilliseconds(due >= 0 && due < kLongestIdleWaitMs ? due : kLongestIdleWaitMs);
  }
  const int stall_ms = GetSettings().client_stall_ms;
  for (int i = 0; i < kEventClientCount; ++i) {
    if (!g_write_interest[i]) continue;
    const int64_t left = g_output[i].StallDeadline(stall_ms) - now;
    if (due < 0 || left < due) due = left < 0 ? 0 : left;
  }
  return clock.SleepMilliseconds(due < kLongestIdleWaitMs ? due : kLongestIdleWaitMs);
}

void EventIfWaitForWork(int listen_sock, int timeout_ms) {
  if (!SyncReadiness(listen_sock)) {
    g_hints.valid = false;
    // Nothing to wake this wait: look again soon.
    poll(nullptr, 0, readiness::CapWait(timeout_ms, kUnwatchedWaitMs));
    return;
  }
  // Level-triggered: what is ready stays ready for the pass that follows.
  ReadinessSet::Ready ready[64];
  const int n = g_set.Wait(ready, 64, timeout_ms);
  WaitHints hints;
  hints.valid = n >= 0 && n < 64;
  for (int k = 0; k < n; ++k) {
    const uint32_t tag = ready[k].tag;
    if (tag == kListenTag) {
      hints.listener = true;
    } else if (tag == kQueueTag) {
      hints.queue = true;
    } else {
      hints.clients = true;
    }
  }
  g_hints = hints;
}
