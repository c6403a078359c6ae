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
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/port_ipc.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"

WARD_FUZZ_SHORT_QUARANTINE

namespace {

constexpr int kClient = 3;
constexpr size_t kPackets = 32;
int far_end = -1;
std::string flags_dir;
// "commit" starts its notice script through this: nothing runs.
RecordingProcessLauncher launcher;
// Every statement notes the time; a fixed clock asks the system nothing
// and keeps an input's replies the same from run to run.
FakeClockSource clock_source;

// A fresh client state, its cursor reset taken as confirmed; the
// connection is made again only when the last one was closed.
void Attach() {
  int socket = ConfigClients[kClient].socket;
  if (socket == -1) {
    if (far_end != -1) close(far_end);
    CheckForLockCleanup();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
    socket = fds[0];
    far_end = fds[1];
  }
  ConfigIfFreeRecord(kClient);
  ConfigClients[kClient].socket = socket;
  ConfigClients[kClient].ready = 1;
}

// What the console sent; the far end never lets it back up. A read that
// does not fill the buffer took all there was.
void Drain() {
  static char buffer[256 * 1024];
  while (far_end != -1 && read(far_end, buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer)) {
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
  SetProcessLauncher(&launcher);
  clock_source.Set(1765724692, 1000);
  SetClockSource(&clock_source);
  std::atexit([] {
    unlink((flags_dir + "/reboot").c_str());
    rmdir(flags_dir.c_str());
  });
  if (hvQueueInit() != 0 || InitDatabaseService() != 0 || InitConfigClients() != 0) abort();
  ConfigCommConnection = OpenComm(kQueueConfig);
  if (ConfigCommConnection == nullptr) abort();
  // No other module answers here: an all-module statement that finds one
  // marked ready takes its silence at once instead of waiting it out.
  CurrentDBService().set_net_poll_limit(0);
  return true;
}

// As the rest of the service's pass: the database's replies, when a
// request went to it (a cursor reset, a lock release) or a net statement
// waits for a module (its wait runs out at once). Statements run directly;
// most packets queue nothing. Replies come only from requests and waits.
void Serve() {
  while (hvQueueCount(kQueueDatman) > 0 || NetWaitDueMs() >= 0) {
    PI_LockMutex(DBImageMutex);
    ProcessDBRequests();
    PI_UnlockMutex(DBImageMutex);
    while (CheckForResult() != 0) {
    }
  }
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
  // At most kPackets packets: small ones still cut a short input anywhere,
  // and a long input does not pay a service pass for each of its bytes.
  size_t step = static_cast<size_t>(data[0]) * 8 + 1;
  if ((size - 1) / step >= kPackets) step = (size - 1 + kPackets - 1) / kPackets;
  Attach();
  for (size_t at = 1; at < size; at += step) {
    if (ConfigClients[kClient].socket == -1) Attach();
    const size_t n = size - at < step ? size - at : step;
    if (at == 1) {
      // The first packet goes through the socket and the service's read;
      // the rest are handed over as its reads would, without a round trip
      // through the kernel each.
      // Each read takes at most a line buffer's worth: as many reads as
      // that needs, not one more to find the socket empty.
      if (write(far_end, data + at, n) != static_cast<ssize_t>(n)) abort();
      for (size_t left = n; left > 0 && ConfigClients[kClient].socket != -1;) {
        if (CheckForQuery() == 0) abort();  // written bytes not there to read
        left -= left < static_cast<size_t>(kConfigLineSize) ? left : static_cast<size_t>(kConfigLineSize);
        CheckBuffer();
        Serve();
      }
    } else {
      ConfigIfTakeReceived(kClient, reinterpret_cast<const char*>(data + at), n);
      Serve();
    }
    CheckBuffer();
  }
  // An input's replies (a few dozen lines at most) fit the socket's buffer:
  // nothing waits to go out, and the far end reads them once, after the
  // input. The service's output pass still looks.
  CheckForOutput();
  Drain();
  ShuttingDown = 0;
  ConfigMode = 0;
  PI_LockMutex(DBImageMutex);
  ClearDatabase();
  PI_UnlockMutex(DBImageMutex);
  DrainAllQueues();
  launcher.ForgetChildren();
  return 0;
}
