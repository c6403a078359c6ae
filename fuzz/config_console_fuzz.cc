// A configuration console client's bytes, cut into packets as a network
// would cut them, through the console's own receive buffer: over-long
// lines, several statements or a line end split over packets, the console
// words, statements on a small database. The first byte sets the packet
// size. Nothing may crash; the receive buffer always holds a text that ends
// inside it, and the client is answered or closed, never left mid-line with
// a full buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "fuzz/harness.h"
#include "interfaces/configif.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"

WARD_FUZZ_SHORT_QUARANTINE

namespace {

constexpr int kClient = 3;
int far_end = -1;
std::string flags_dir;

// A fresh client state; the connection is made again only when the last
// one was closed.
void Attach() {
  ConfigClient& c = ConfigClients[kClient];
  if (c.socket == -1) {
    if (far_end != -1) close(far_end);
    CheckForLockCleanup();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
    c.socket = fds[0];
    far_end = fds[1];
  }
  c.live = 0;
  c.line[0] = '\0';
  c.overlong = 0;
  c.prompt = 0;
  c.assumed = kAssumedNone;
  c.ready = 1;
  c.timeout = 0;
  c.last_activity = 0;
  c.cleanup = 0;
  c.cr_pending = 0;
}

// What the console sent; the far end never lets it back up.
void Drain() {
  char buffer[4096];
  while (far_end != -1 && read(far_end, buffer, sizeof buffer) > 0) {
  }
}

bool Setup() {
  SetDebugSink([](std::string_view) {});
  MyModule = 79;
  char dir[] = "/tmp/config_console.XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  flags_dir = dir;
  Settings s = GetSettings();
  s.flags_root = flags_dir;
  SetSettings(s);
  std::atexit([] {
    unlink((flags_dir + "/reboot").c_str());
    rmdir(flags_dir.c_str());
  });
  if (hvQueueInit() != 0 || InitDatabaseService() != 0 || InitConfigClients() != 0) abort();
  ConfigCommConnection = OpenComm(kQueueConfig);
  if (ConfigCommConnection == nullptr) abort();
  return true;
}

void CheckBuffer() {
  const ConfigClient& c = ConfigClients[kClient];
  if (c.line != nullptr && memchr(c.line, '\0', kConfigLineSize) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size < 1) return 0;
  const size_t step = static_cast<size_t>(data[0]) * 8 + 1;
  Attach();
  for (size_t at = 1; at < size; at += step) {
    if (ConfigClients[kClient].socket == -1) Attach();
    const size_t n = size - at < step ? size - at : step;
    if (write(far_end, data + at, n) != static_cast<ssize_t>(n)) abort();
    // As the service's pass: read, a database reply, what waits to go out.
    while (CheckForQuery() != 0) {
      CheckBuffer();
      PI_LockMutex(DBImageMutex);
      ProcessDBRequests();
      PI_UnlockMutex(DBImageMutex);
      CheckForResult();
      CheckForOutput();
      Drain();
    }
    CheckBuffer();
  }
  Drain();
  ShuttingDown = 0;
  ConfigMode = 0;
  PI_LockMutex(DBImageMutex);
  ClearDatabase();
  PI_UnlockMutex(DBImageMutex);
  DrainAllQueues();
  return 0;
}
