// Feeds arbitrary bytes to the event interface as one client's received
// data: the first byte sets how many bytes arrive per read (1-256), the rest
// is the stream. Every chunk goes through line assembly and the line
// handler exactly as on the service thread. A KV730 terminal (index 5) and a
// push client are connected beside it, so takeovers and "already connected"
// refusals are reachable. After each chunk the client's line buffer must be
// terminated inside the record, its kind valid, and every message the lines
// produced must be a well-formed queue message.
#include <fcntl.h>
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
#include "platform/message_types.h"
#include "platform/settings.h"

namespace {

constexpr char kGuid[] = "0123456789abcdef0123456789abcdef0123";
constexpr int kFuzzClients = 3;

CommConnection* sme = nullptr;
CommConnection* page = nullptr;

// Socket pair for a record; returns the far end.
int Attach(int slot, int kind, int index) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  EventClient& c = EventClients[slot];
  c.socket = fds[0];
  c.kind = kind;
  c.index = index;
  std::memcpy(c.guid, kGuid, sizeof kGuid);
  c.line[0] = '\0';
  c.overlong = 0;
  c.remote = 0;
  return fds[1];
}

void DrainPeer(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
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

void CheckRecords() {
  for (int i = 0; i < kFuzzClients; ++i) {
    const EventClient& c = EventClients[i];
    if (strnlen(c.line, sizeof c.line) >= sizeof c.line) abort();
    if (strnlen(c.guid, sizeof c.guid) >= sizeof c.guid) abort();
    if (c.socket != -1 && (c.kind < 0 || c.kind > kClientReportEmailer)) abort();
    if (c.overlong != 0 && c.overlong != 1) abort();
  }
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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;
  ShuttingDown = 0;
  EventIfReset();
  int peers[kFuzzClients];
  peers[0] = Attach(0, kClientUnidentified, 0);
  peers[1] = Attach(1, kClientKV730, 5);
  peers[2] = Attach(2, kClientPush, 0);

  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    if (EventClients[0].socket == -1) break;  // the client left (an app's X line)
    if (write(peers[0], data + at, n) != static_cast<ssize_t>(n)) abort();
    EventIfReadClients();
    CheckRecords();
    for (int fd : peers) DrainPeer(fd);
    CheckQueue(sme, kQueueSme);
    CheckQueue(page, kQueuePage);
  }
  // Whatever the lines asked for, the interface's own queue stays usable.
  while (CheckComm()) {
  }
  for (int i = 0; i < kFuzzClients; ++i) {
    if (EventClients[i].socket != -1) close(EventClients[i].socket);
    close(peers[i]);
  }
  EventIfReset();
  CheckQueue(sme, kQueueSme);
  return 0;
}
