// Feeds arbitrary bytes to the module bus as one module's connection: the
// first byte sets how many bytes arrive per read (1-256), the rest is the
// stream. Every chunk goes through frame assembly, the size and type checks,
// the byte-order conversion and the hand-over to the queues, exactly as on
// the bus thread. A dropped connection is attached again for the rest.
// Every message handed on must be a well-formed queue message from module 1.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/db_import.h"
#include "interfaces/modbus.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"

namespace {

int far_end = -1;

void Attach() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  if (far_end >= 0) close(far_end);
  far_end = fds[1];
  ModbusAttach(1, fds[0], 470, 0x7f000065);
}

void CheckQueues() {
  uint8_t item[kQueueItemSize];
  for (int q : {kQueueSme, kQueueModbus, kQueueAudman, kQueueDatman, kQueuePage}) {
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
  MyModule = 79;
  if (hvQueueInit() != 0 || ModbusOpenEndpoint() != 0) abort();
  DBGlobalChecksum = 0xDEADBEEF;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = static_cast<size_t>(data[0]) + 1;
  Attach();
  for (size_t at = 1; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    if (ModuleList[1].socket < 0) Attach();
    if (write(far_end, data + at, n) != static_cast<ssize_t>(n)) abort();
    ModbusReceive(1);
    CheckQueues();
  }
  close(far_end);
  far_end = -1;
  ModbusReceive(1);  // the close: the module is dropped
  if (ModuleList[1].socket >= 0) abort();
  CheckQueues();
  return 0;
}
