// One pass of the throttled annunciation event (2121) on 255 standard
// monitors that show their Call list, with 500 calls: each monitor's
// machines redraw the frame (faults, calls and status indicators, tone
// silence, the two small call buttons), choose its tone, and redraw the list
// (five call buttons, the scroll arrows). Against the literal form of the
// same pass in the same run: every button runs a statement on the database
// for the monitor's settings and walks the call list from its head.
//
// Prints:
//   BENCH monitor_refresh ours=<ms> peer=<ms> ratio=<peer/ours> target=3
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"
#include "screens/annunciation.h"
#include "screens/providers.h"
#include "screens/screen_data.h"
#include "screens/screen_text.h"
#include "state/calldb_types.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"
#include "wire/codes.h"

namespace {

constexpr int kMonitors = 255;
constexpr int kCalls = 500;
constexpr int kCallType = 10;
int g_runs = 15;  // fewer in the suite's run
constexpr int kFirstSlot = 3;
using wire::kAnnunThrottled;

void Fill(DBContext& db) {
  auto* call = bench::AddRecord<dbrec::CallType>(db, dbtable::CallType);
  call->CallType = kCallType;
  call->Priority = 50;
  call->CallClass = 0;
  call->ScreenColor = 3;
  call->MasDVRTrk = 2;
  call->MasDVRInt = 10;
  strcpy(call->LongName, "Nurse call");
  strcpy(call->ShortName, "Nurse");
  for (int i = 0; i < kMonitors; ++i) {
    auto* m = bench::AddRecord<dbrec::Monitor>(db, dbtable::Monitor);
    m->Index = static_cast<uint8_t>(i);
    m->Exists = 1;
    m->Type = 53;
    m->PlaySounds = 1;
    FillBitMap(m->Zones, 256);
    FillBitMap(m->CallFilter, 256);
  }
}

void AddCalls() {
  for (int t = 0; t < kCalls; ++t) {
    ANNUNEVT* r = bench::AddCall(t, kCallType, static_cast<int32_t>(CurrentTime - t));
    SetBit(r->net.zones, 1 + t % 4, 256);
  }
}

double Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// ---------------------------------------------------------------- the literal form

int MonitorOf(const Device* d) { return MonitorIndex(d->line, d->address); }

// The one statement of each button: the monitor's settings, asked of the
// database again.
void AskMonitorSettings(const Device* d) {
  const SMQueryAnswer a =
      AskSMQuery("select zones, callfilter, faultfilter, playsounds from monitor where index = %d", MonitorOf(d));
  if (a.Starts("ERROR")) bench::Fail(a.text);
}

// The nth entry of `list` that `counts`, walked from the list head.
template <class Counts>
const ANNUNEVT* WalkFromHead(const LCell* list, int n, Counts counts) {
  for (const LCell* c = list; c != nullptr; c = c->next) {
    const auto* r = static_cast<const ANNUNEVT*>(c->item);
    if (counts(r) && n-- == 0) return r;
  }
  return nullptr;
}

// A button: its statement, then the walk.
template <class Counts>
const ANNUNEVT* ButtonEntry(const Device* d, const LCell* list, int n, Counts counts) {
  AskMonitorSettings(d);
  return WalkFromHead(list, n, counts);
}

const ANNUNEVT* LiteralCall(const Device* d, int n) {
  return ButtonEntry(d, CallList, n,
                     [&](const ANNUNEVT* r) { return ShownOnDevice(r, d) && IsCallClass(RecordCallClass(r)); });
}

void LiteralCallButton(Device* d, Machine* m, int slot, int n, bool small) {
  const ANNUNEVT* call = LiteralCall(d, n);
  if (call == nullptr) {
    SendKV782Text(d, m, "R %d %d 0 0 0 0\n", d->address, slot);
    return;
  }
  char name[25] = {};
  if (CallShortName(call->net.event.data1, name) != 0) bench::Fail("no call type");
  SendKV782Text(d, m, "%s %d %d 0 0 0 0 \"%s\" \"%.8s\" \"\" \"\" %d 10066329 16777215 16777215\n",
                small ? "B2SM" : "B4", d->address, slot, name, call->net.event.name,
                KV782CallColor(call->net.event.data1));
}

// The same buttons as the machines' pass, in the same order.
void LiteralPass(const std::vector<Device*>& monitors) {
  for (Device* d : monitors) {
    Machine* m = d->machines;
    // The frame refresh: faults, calls, status, tone silence, two small calls.
    if (ButtonEntry(d, FaultList, 0, [&](const ANNUNEVT* r) { return ShownOnDevice(r, d) != 0; }) == nullptr)
      SendKV782Text(d, m, "R %d 2 0 0 0 0\n", d->address);
    SendKV782Text(d, m, "B %d 4 0 0 0 0 \"Calls\" 6724300 0\n", d->address);
    const bool any_status = ButtonEntry(d, CallList, 0, [&](const ANNUNEVT* r) {
                              return ShownOnDevice(r, d) && !IsCallClass(RecordCallClass(r));
                            }) != nullptr;
    SendKV782Text(d, m, "B %d 5 0 0 0 0 \"Status\" %d 0\n", d->address, any_status ? 16711680 : 2382992);
    bool all_silenced = true;
    ButtonEntry(d, CallList, -1, [&](const ANNUNEVT* r) {
      if (ShownOnDevice(r, d) && !TestBit(r->silence_map, MonitorOf(d), 256)) all_silenced = false;
      return false;
    });
    SendKV782Text(d, m, "B %d 40 0 0 0 0 \"\" %d 0\n", d->address, all_silenced ? 16776960 : 13421772);
    LiteralCallButton(d, m, 43, 0, true);
    LiteralCallButton(d, m, 44, 1, true);
    // The tone: the first shown call with a track.
    ButtonEntry(d, CallList, 0,
                [&](const ANNUNEVT* r) { return ShownOnDevice(r, d) && CallToneTrack(r->net.event.data1) != 255; });
    // The list: five calls and the arrows.
    for (int i = 0; i < 5; ++i) LiteralCallButton(d, m, 20 + i, i, false);
    SendKV782Text(d, m, "R %d 38 0 0 0 0\n", d->address);
    if (LiteralCall(d, 5) != nullptr) SendKV782Text(d, m, "B %d 39 0 0 0 0 \"\" 13421772 0\n", d->address);
    Flush782Text(d, m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = bench::Smoke(argc, argv);
  g_runs = bench::Workload(smoke, g_runs, 3);
  MyModule = 79;
  SetDebugSink([](std::string_view) {});  // the machines' log is not part of the pass
  CurrentTime = time(nullptr);
  if (hvQueueInit() != 0 || InitDatabaseService() != 0) return 1;
  DBContext db;
  ScopedCurrentDB scope(&db);
  Fill(db);
  InstallDeviceLifecycleHooks();
  InstallScreenHooks();
  const DeviceDef* def = GetDeviceDefByType(53);
  if (def == nullptr) bench::Fail("no standard monitor in the catalogue");
  std::vector<Device*> monitors;
  for (int i = 0; i < kMonitors; ++i) {
    Device* d = InstantiateDevice(def, 79, 79, kMonitorPort, i, kMonitorPort, i, 0);
    if (d == nullptr) bench::Fail("monitor not made");
    monitors.push_back(d);
  }
  RunQueuedEvents();
  for (int i = 0; i < kMonitors; ++i) {
    EVTMSG up = bench::DeviceEvent(kClientUp, 53, kMonitorPort, i, kFirstSlot + i, 1920, 1080);
    DispatchEvent(&up, nullptr);
  }
  RunQueuedEvents();
  bench::DrainClientLines();
  for (Device* d : monitors) {
    const ScreenDeviceData* data = ScreenData(d);
    if (data == nullptr || data->current_screen != 1) bench::Fail("a monitor is not on its Call list");
  }
  AddCalls();

  std::vector<double> ours, peer;
  size_t ours_bytes = 0, peer_bytes = 0;
  for (int run = 0; run < g_runs; ++run) {
    EVTMSG event = bench::DeviceEvent(kAnnunThrottled, 255, 255, 255);
    auto t0 = std::chrono::steady_clock::now();
    DispatchEvent(&event, nullptr);
    RunQueuedEvents();
    ours.push_back(Millis(t0));
    ours_bytes = bench::DrainClientLines();

    t0 = std::chrono::steady_clock::now();
    LiteralPass(monitors);
    peer.push_back(Millis(t0));
    peer_bytes = bench::DrainClientLines();
  }
  if (ours_bytes == 0 || peer_bytes == 0) bench::Fail("a pass drew nothing");
  const double o = bench::Median(ours), p = bench::Median(peer);
  std::printf("2121 pass, %d monitors, %d calls: ours %zu bytes sent, literal %zu bytes\n", kMonitors, kCalls,
              ours_bytes, peer_bytes);
  std::printf("BENCH monitor_refresh ours=%.3f peer=%.3f ratio=%.2f target=3\n", o, p, p / o);
  ClearAnnunLists();
  ResetEngine();
  FreeImplicitHandles();
  // The suite's run shows only that it measures: its time is no figure.
  return smoke || o < 100.0 ? 0 : 1;
}
