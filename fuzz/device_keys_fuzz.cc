// Keys into the real machines of the devices people type on: a telephone
// port's key stream (hook, flash, digits, '*', '#') and the LCD panel's
// presses (arrows, select, home, the panel coming and going), with time
// passing between them. The first byte chooses the device. Nothing may
// crash, and a telephone port's dial string always ends inside its buffer.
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
#include "fuzz/queues.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/process_launcher.h"
#include "platform/settings.h"
#include "screens/lcd.h"
#include "screens/screen_text.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/telephone.h"

WARD_FUZZ_SHORT_QUARANTINE

namespace {

constexpr int kPhoneLine = 145, kPanelLine = 144;
constexpr int kPhoneType = 120, kPanelType = 175;
// Hook, flash, digits 0-9, '*', '#', and the port's timer.
const int kPhoneCodes[] = {1624, 1625, 1626, 1627, 1628, 1629, 1630, 1631, 1632,
                           1633, 1634, 1635, 1636, 1637, 1638, 302};
// Arrows, select, home, the panel up and down, a refresh, the minute clock.
const int kPanelCodes[] = {1379, 1380, 1381, 1382, 1383, 1384, 2127, 2126, 2121, 1567, 1203, 1204};

struct World {
  FakeClockSource clock;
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
  }
};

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
  const bool phone = (data[0] & 1) == 0;
  ResetEngine();
  ResetPhoneData();
  InstallDeviceLifecycleHooks();
  InstallScreenHooks();
  InstallLCDAnnunMatch();
  ClearAnnunLists();
  CurrentTime = 1765724692;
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
      for (int s = 0; s < step; ++s) {
        w.clock.Advance(1);
        CurrentTime += 1;
        ServiceTimers();
        RunQueuedEvents();
      }
    } else if (phone) {
      Send(kPhoneCodes[data[i] % (sizeof kPhoneCodes / sizeof kPhoneCodes[0])], kPhoneType, kPhoneLine, data[i + 1]);
    } else {
      Send(kPanelCodes[data[i] % (sizeof kPanelCodes / sizeof kPanelCodes[0])], kPanelType, kPanelLine, data[i + 1]);
    }
    CheckPhone();
    DrainAllQueues();
  }
  ResetEngine();
  ResetPhoneData();
  ClearAnnunLists();
  DrainAllQueues();
  w.launcher.spawned.clear();
  w.launcher.running.clear();
  return 0;
}
