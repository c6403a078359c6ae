// Any sequence of a foreign device's and its fall sensor's reports, with
// time passing between them, on their real machines: at most one of the
// exclusive inputs 30-34 ever has a call, and no input holds two calls.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/schema.h"
#include "fuzz/harness.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"

WARD_FUZZ_SHORT_QUARANTINE

namespace {

// The reports a foreign device and a fall sensor send, and the broadcasts they hear.
const int kCodes[] = {701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711, 712, 713, 714, 715, 801, 816, 831, 832,
                      837, 842, 847, 848, 849, 850, 851, 852, 854, 859, 864, 869, 907, 908, 909, 911, 912, 913, 914,
                      915, 916, 918, 919, 920, 921, 922, 923, 924, 925, 926, 927, 928, 929, 930, 931, 932, 933, 934,
                      935, 936, 937, 938, 939, 940, 941, 942, 943, 944, 945, 946, 947, 952, 953, 352, 333, 2285};
constexpr int kCallTypeBase = 100;

struct World {
  HarnessClock clock;
  DBContext db;
  int line = 0, address = 0;
  World() {
    SetDebugSink([](std::string_view) {});
    MyModule = 79;
    hvQueueInit();
    clock.Set(1765724692, 1000);
    SetClockSource(&clock);
    InstallDeviceLifecycleHooks();
    ScopedCurrentDB scope(&db);
    auto* map = static_cast<dbrec::CallMapping*>(db.CreateThing(GetTableById(dbtable::CallMapping)));
    map->MapIndex = 1;
    for (int i = 0; i < 64; ++i) map->CallTypes[i] = map->EscTypes[i] = static_cast<uint8_t>(kCallTypeBase + i);
    auto* f = static_cast<dbrec::ForeignDevice*>(db.CreateThing(GetTableById(dbtable::ForeignDevice)));
    f->Index = 0;
    f->Enabled = 1;
    f->CallMapIndex = 1;
    f->Timeout = 20;
    f->Location = 0xffff;
    f->LocationSide = 2;
    f->DeviceType = 1;
    ForeignPortAddress(0, &line, &address);
  }
};

void Check() {
  int exclusive = 0;
  int per_input[64] = {};
  for (LCell* c = CallList; c != nullptr; c = c->next) {
    const int input = static_cast<const ANNUNEVT*>(c->item)->net.event.data1 - kCallTypeBase;
    if (input < 0 || input >= 64) continue;
    if (++per_input[input] > 1) abort();
    if (input >= 30 && input <= 34) ++exclusive;
  }
  if (exclusive > 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  ScopedCurrentDB scope(&world.db);
  ResetEngine();
  ClearAnnunLists();
  // Every input starts at the same moment: what ran before it does not move
  // the clock its machines see.
  world.clock.Set(1765724692, 1000);
  Device* device =
      InstantiateDeviceNamed("ForeignDevice", 79, 255, world.line, world.address, world.line, world.address, 0);
  Device* sensor = InstantiateDeviceNamed("Vayyar", 79, 255, world.line, world.address, world.line, world.address, 1);
  if (device == nullptr || sensor == nullptr) abort();
  SetCoDevice(device, sensor);
  RunQueuedEvents();
  ServiceTimers();
  // Time passes as the one-second timer passes would have it, but the
  // seconds in which no timer runs out are skipped at once: the steps reach
  // the longest timer (16 minutes) without every input paying for it, and an
  // input passes at most half an hour.
  static const int kSeconds[] = {1, 2, 5, 10, 20, 30, 60, 90, 120, 300, 600, 960};
  int seconds_left = 1800;
  for (size_t i = 0; i + 1 < size && i < 400; i += 2) {
    if (data[i] >= 0xf0) {  // time passes
      const int step = std::min(seconds_left, kSeconds[data[i + 1] % (sizeof kSeconds / sizeof kSeconds[0])]);
      seconds_left -= step;
      for (int left = step; left > 0; --left) {
        const int quiet = SkipQuietTimerSeconds(left - 1);
        left -= quiet;
        world.clock.Advance(quiet + 1);
        ServiceTimers();
        RunQueuedEvents();
      }
      Check();
      continue;
    }
    const int code = kCodes[data[i] % (sizeof kCodes / sizeof kCodes[0])];
    EVTMSG e = {};
    e.type = code;
    e.data1 = data[i + 1] % 3 - 1 + (code >= 911 && code <= 916 ? 1 : 0);
    e.data2 = data[i + 1] % 5;
    e.side = static_cast<uint8_t>(data[i + 1] % 3);
    e.dst_module = 79;
    e.dst_type = code >= 701 && code <= 715 ? 76 : 75;
    e.dst_line = static_cast<uint8_t>(world.line);
    e.dst_address = static_cast<uint8_t>(world.address);
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
    Check();
  }
  ResetEngine();
  ClearAnnunLists();
  DrainAllQueues();
  return 0;
}
