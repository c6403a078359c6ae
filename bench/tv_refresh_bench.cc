// One pass of the throttled annunciation event on 255 TVs that show
// patients, with 500 calls from fixed transmitters at locations with
// patients: every TV redraws its clock, faults indicator, five call buttons
// (each with its extra text: location and patients) and "More Calls...".
// The peer is the event's period: the pass holds the database lock, so it
// must be a small part of the second between two passes.
//
// Prints:
//   BENCH tv_refresh ours=<ms> peer=1000 ratio=<ours/1000> target=0.05
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "bench/screen_bench.h"
#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/cursor.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/db_server.h"
#include "platform/bitmap.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"
#include "screens/screen_data.h"
#include "state/assignment.h"
#include "state/calldb_types.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"

namespace {

constexpr int kTVs = 255;
constexpr int kCalls = 500;
constexpr int kLocations = 100;
int g_runs = 20;  // smaller in the suite's run

void Fill(DBContext& db) {
  auto* call = bench::AddRecord<dbrec::CallType>(db, dbtable::CallType);
  call->CallType = 10;
  call->Priority = 50;
  call->ScreenColor = 3;
  call->MasDVRTrk = 255;
  strcpy(call->LongName, "Bathroom call");
  auto* hw = bench::AddRecord<dbrec::HardwareDefinition>(db, dbtable::HardwareDefinition);
  hw->HWID = 12;
  for (int i = 0; i < kTVs; ++i) {
    auto* tv = bench::AddRecord<dbrec::TV>(db, dbtable::TV);
    tv->Index = static_cast<uint8_t>(i);
    tv->ShowPatients = 1;
    FillBitMap(tv->Zones, 256);
    FillBitMap(tv->CallFilter, 256);
  }
  for (int l = 0; l < kLocations; ++l) {
    auto* loc = bench::AddRecord<dbrec::Location>(db, dbtable::Location);
    loc->Index = static_cast<uint16_t>(l);
    snprintf(loc->Name, sizeof loc->Name, "Rose Ward room %d", 100 + l);
    for (int p = 0; p < 2; ++p) {
      auto* patient = bench::AddRecord<dbrec::Patient>(db, dbtable::Patient);
      patient->Index = static_cast<uint16_t>(l * 2 + p);
      snprintf(patient->Name, sizeof patient->Name, "Patient %d", l * 2 + p);
      patient->DefaultLocation = static_cast<uint16_t>(l);
      patient->DefaultSide = static_cast<uint8_t>(p);
    }
  }
  for (int t = 0; t < kCalls; ++t) {
    auto* tx = bench::AddRecord<dbrec::Transmitter>(db, dbtable::Transmitter);
    tx->Index = static_cast<uint16_t>(t);
    tx->HWType = 12;
    tx->Location = static_cast<uint16_t>(t % kLocations);
    tx->Patient = 65535;
  }
}

void AddCalls() {
  for (int t = 0; t < kCalls; ++t) {
    ANNUNEVT* r = bench::AddCall(t, 10);
    r->net.event.src_module = 79;
    r->net.event.src_line = static_cast<uint8_t>(t / 255 + 1);
    r->net.event.src_address = static_cast<uint8_t>(t % 255);
    r->net.zone_flag = 1;
    r->location = -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::Smoke(argc, argv);
  g_runs = bench::Workload(smoke, g_runs, 3);
  MyModule = 79;
  if (hvQueueInit() != 0 || InitDatabaseService() != 0) return 1;
  DBContext db;
  ScopedCurrentDB scope(&db);
  Fill(db);
  InstallDeviceLifecycleHooks();
  InstallScreenHooks();
  const DeviceDef* tv_def = GetDeviceDefByType(117);
  if (tv_def == nullptr) return 1;
  for (int i = 0; i < kTVs; ++i) {
    InstantiateDevice(tv_def, 79, 79, kTVPort, i, kTVPort, i, 0);
    EVTMSG up = bench::DeviceEvent(1200, 117, kTVPort, i, 3 + i);
    DispatchEvent(&up, nullptr);
  }
  RunQueuedEvents();
  bench::DrainClientLines();
  AddCalls();

  std::vector<double> ms;
  for (int run = 0; run < g_runs; ++run) {
    EVTMSG event = bench::DeviceEvent(2121, 255, 255, 255);
    const auto t0 = std::chrono::steady_clock::now();
    DispatchEvent(&event, nullptr);
    RunQueuedEvents();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bench::DrainClientLines();
  }
  std::sort(ms.begin(), ms.end());
  const double ours = ms[ms.size() / 2];
  std::printf("BENCH tv_refresh ours=%.3f peer=1000 ratio=%.5f target=0.05\n", ours, ours / 1000.0);
  ClearAnnunLists();
  ResetEngine();
  FreeImplicitHandles();
  return 0;
}
