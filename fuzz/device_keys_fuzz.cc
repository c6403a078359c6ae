// Keys into the real machines of the devices people type on: a telephone
// port's key stream (hook, flash, digits, '*', '#'), the LCD panel's
// presses (arrows, select, home, the panel coming and going), with time
// passing between them, or a mobile app's lines ("N", "PT", "AUNE", "R",
// "H", "X", "B", ...) through the event interface's line handler. The first
// byte chooses the device. Nothing may crash, and a telephone port's dial
// string always ends inside its buffer.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/schema.h"
#include "fuzz/harness.h"
#include "interfaces/eventif.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"
#include "screens/lcd.h"
#include "screens/screen_text.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/sm_tables.h"
#include "state/telephone.h"
#include "wire/addressing.h"
#include "wire/devices.h"
#include "wire/message_types.h"

WARD_FUZZ_SHORT_QUARANTINE

namespace {

constexpr int kPhoneLine = 145, kPanelLine = 144;
using wire::kTypeApp;
using wire::kTypeKV742LCD;
using wire::kTypeTelephonePort;
constexpr int kAppClient = 0;
// Hook, flash, digits 0-9, '*', '#', and the port's timer.
const int kPhoneCodes[] = {1624, 1625, 1626, 1627, 1628, 1629, 1630, 1631,
                           1632, 1633, 1634, 1635, 1636, 1637, 1638, 302};
// Arrows, select, home, the panel up and down, a refresh, the minute clock.
const int kPanelCodes[] = {1379, 1380, 1381, 1382, 1383, 1384, 2127, 2126, 2121, 1567, 1203, 1204};

struct World {
  HarnessClock clock;
  DBContext db;
  RecordingProcessLauncher launcher;
  std::string dir;
  World() {
    SetDebugSink([](std::string_view) {});
    MyModule = 79;
    if (hvQueueInit() != 0) abort();
    clock.Set(1765724692, 1000);
    SetClockSource(&clock);
    SetEngineComm(nullptr);
    SetProcessLauncher(&launcher);
    char pattern[] = "/tmp/device_keys.XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    dir = pattern;
    Settings s = GetSettings();
    s.flags_root = s.data_root = s.install_root = dir;
    SetSettings(s);
    SetCurrentDB(&db);
    auto* monitor = static_cast<dbrec::Monitor*>(db.CreateThing(GetTableById(dbtable::Monitor)));
    monitor->Index = 0;
    monitor->Volume = 40;
    memcpy(monitor->Pin, "1234", 4);
    db.CreateThing(GetTableById(dbtable::Settings));
    auto* app = static_cast<dbrec::MobileApp*>(db.CreateThing(GetTableById(dbtable::MobileApp)));
    app->Index = 0;
    app->Online = 1;
    app->AllowOffline = 1;
    EventCommConnection = OpenComm(kQueueEvtif);
    if (EventCommConnection == nullptr) abort();
    EventIfReset();
  }
};

// The app's connection, made again after the app closed it.
void AttachApp() {
  static int far_end = -1;
  if (EventClients[kAppClient].socket != -1) return;
  if (far_end != -1) close(far_end);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  EventIfAttach(kAppClient, fds[0], false);
  far_end = fds[1];
  EventClients[kAppClient].kind = kClientApp;
  EventClients[kAppClient].index = 0;
}

// What the line handler queued for the state processor, dispatched.
void DispatchFromInterface() {
  uint8_t buffer[kQueueItemSize];
  int n;
  while ((n = hvReadMessage(kQueueSme, buffer, sizeof buffer)) >= kMsgHeaderSize) {
    MSGHDR header;
    std::memcpy(&header, buffer, kMsgHeaderSize);
    if (header.msgtype != MSG_EVENT || n - kMsgHeaderSize != static_cast<int>(sizeof(EVTMSG))) continue;
    EVTMSG e;
    std::memcpy(&e, buffer + kMsgHeaderSize, sizeof e);
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
  }
}

void AppLines(const uint8_t* data, size_t size) {
  if (InstantiateDevice(GetDeviceDefByType(kTypeApp), 79, 79, kAppPort, 0, kAppPort, 0, 0) == nullptr) abort();
  RunQueuedEvents();
  AttachApp();
  EVTMSG up = {};
  up.type = 1200;
  up.data1 = kAppClient;
  up.data2 = 320;
  up.data3 = 568;
  up.dst_module = 79;
  up.dst_type = kTypeApp;
  up.dst_line = kAppPort;
  up.dst_address = 0;
  DispatchEvent(&up, nullptr);
  RunQueuedEvents();
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int lines = 0; start < text.size() && lines < 64; ++lines) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    AttachApp();
    ProcessMessage(kAppClient, line.data());
    DispatchFromInterface();
    DrainAllQueues();
  }
}

World& TheWorld() {
  static World* world = new World;
  return *world;
}

void Send(int code, int type, int line, uint8_t arg) {
  EVTMSG e = {};
  e.type = code;
  e.data1 = code == 2127 ? 7 : arg % 4;
  e.side = 2;
  e.dst_module = 79;
  e.dst_type = static_cast<uint8_t>(type);
  e.dst_line = static_cast<uint8_t>(line);
  e.dst_address = 0;
  DispatchEvent(&e, nullptr);
  RunQueuedEvents();
}

void CheckPhone() {
  const PhoneData* p = PhoneDataOf(kPhoneLine);
  if (p != nullptr && memchr(p->dial, '\0', sizeof p->dial) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  if (size < 1) return 0;
  const int kind = data[0] % 3;
  const bool phone = kind == 0;
  ResetEngine();
  ResetPhoneData();
  InstallDeviceLifecycleHooks();
  InstallScreenHooks();
  InstallLCDAnnunMatch();
  ClearAnnunLists();
  // Every input starts at the same moment: what ran before it does not move
  // the clock its machines see.
  w.clock.Set(1765724692, 1000);
  CurrentTime = 1765724692;
  if (kind == 2) {
    AppLines(data + 1, size - 1);
    ResetEngine();
    ClearAnnunLists();
    DrainAllQueues();
    return 0;
  }
  Device* device = phone ? InstantiateDeviceNamed("TelephonePort", 79, 255, kPhoneLine, 0, kPhoneLine, 0, 0)
                         : InstantiateDeviceNamed("KV742LCD", 79, 255, kPanelLine, 0, kPanelLine, 0, 0);
  if (device == nullptr) abort();
  RunQueuedEvents();
  ServiceTimers();
  int seconds_left = 600;
  for (size_t i = 1; i + 1 < size && i < 400; i += 2) {
    if (data[i] >= 0xf0) {  // time passes: up to a minute a step
      const int step = std::min(seconds_left, data[i + 1] % 60 + 1);
      seconds_left -= step;
      // As the one-second timer passes would have it; the seconds in which
      // no timer runs out are passed at once.
      for (int left = step; left > 0; --left) {
        const int quiet = SkipQuietTimerSeconds(left - 1);
        left -= quiet;
        w.clock.Advance(quiet + 1);
        CurrentTime += quiet + 1;
        ServiceTimers();
        RunQueuedEvents();
      }
    } else if (phone) {
      Send(kPhoneCodes[data[i] % (sizeof kPhoneCodes / sizeof kPhoneCodes[0])], kTypeTelephonePort, kPhoneLine,
           data[i + 1]);
    } else {
      Send(kPanelCodes[data[i] % (sizeof kPanelCodes / sizeof kPanelCodes[0])], kTypeKV742LCD, kPanelLine, data[i + 1]);
    }
    CheckPhone();
    DrainAllQueues();
  }
  ResetEngine();
  ResetPhoneData();
  ClearAnnunLists();
  DrainAllQueues();
  w.launcher.ForgetChildren();
  return 0;
}
