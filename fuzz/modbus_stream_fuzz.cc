// Feeds arbitrary bytes to the module bus as one module's connection: the
// first byte sets how many bytes arrive per read (1-255), or with 255 the
// whole stream arrives at once through a socket (more than the bus reads in
// one wake-up); the rest is the stream. Reads of a few bytes are handed to
// the bus as its reads would return them, without a system call each, on a
// connection whose peer has closed. Every chunk goes through frame assembly,
// the size and type checks, the byte-order conversion and the hand-over to
// the queues, exactly as on the bus thread. A dropped connection is attached
// again for the rest; the stream ends with the close, read by the bus. Every
// message handed on, to any queue, must be a well-formed queue message from
// module 1.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/db_import.h"
#include "interfaces/modbus.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"

namespace {

int far_end = -1;
// A connection whose peer has closed: every descriptor of it reads the end
// of the stream, so attaching one for bytes handed over costs no new socket.
int closed_connection = -1;
// The bus stamps every read with the time; its timers are not under test.
FakeClockSource clock_source;

void Attach(bool whole) {
  if (!whole) {
    const int fd = dup(closed_connection);
    if (fd < 0) abort();
    ModbusAttach(1, fd, 470, 0x7f000065);
    return;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  if (far_end >= 0) close(far_end);
  far_end = fds[1];
  ModbusAttach(1, fds[0], 470, 0x7f000065);
}

// The bus wakes once per readiness of the connection.
void Wake() {
  while (ModuleList[1].socket >= 0) {
    pollfd p{ModuleList[1].socket, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) break;
    ModbusReceive(1);
  }
}

// Messages wait in their queues until the input ends (one input hands on
// far fewer than a queue holds): one look at every queue, not one per chunk.
void CheckQueues() {
  uint8_t item[kQueueItemSize];
  for (int q = 0; q < kQueueCount; ++q) {
    int n;
    while ((n = hvReadMessage(q, item, sizeof item)) >= 0) {
      if (q == kQueueSme && n == kMsgHeaderSize + 40 && item[0] == 0) continue;  // module events
      MSGHDR h;
      if (n < kMsgHeaderSize) abort();
      std::memcpy(&h, item, sizeof h);
      if (h.datalen != n - kMsgHeaderSize || h.datalen > 498) abort();
      if (h.src_module != 1) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugSink([](std::string_view) {});
  clock_source.Set(1700000000, 1000);
  SetClockSource(&clock_source);
  MyModule = 79;
  if (hvQueueInit() != 0 || ModbusOpenEndpoint() != 0) abort();
  DBGlobalChecksum = 0xDEADBEEF;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  close(fds[1]);
  closed_connection = fds[0];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool whole = data[0] == 255;
  const size_t step = whole ? size : static_cast<size_t>(data[0]) + 1;
  Attach(whole);
  for (size_t at = 1; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    if (ModuleList[1].socket < 0) Attach(whole);
    if (!whole) {
      ModbusReceiveBytes(1, data + at, n);
      continue;
    }
    // What the socket does not take at once goes once the bus has read;
    // a drop loses the rest with the connection.
    for (size_t sent = 0; sent < n && ModuleList[1].socket >= 0;) {
      const ssize_t w = send(far_end, data + at + sent, n - sent, MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN) abort();
      if (w > 0) sent += static_cast<size_t>(w);
      Wake();
    }
  }
  if (far_end >= 0) close(far_end);
  far_end = -1;
  ModbusReceive(1);  // the close: the module is dropped
  if (ModuleList[1].socket >= 0) abort();
  CheckQueues();
  return 0;
}
