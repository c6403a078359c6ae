// For the screens' tests: screen devices outside the device list, call and
// fault records, and the batches the devices send.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "platform/bitmap.h"
#include "platform/clock_source.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "screens/screen_data.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/test_records.h"
#include "wire/addressing.h"
#include "wire/message_types.h"

namespace screens_test {

// Builds a fixture for screen action tests: it makes screen devices by hand rather than through
// the device list, fills the call and fault lists with calloc'd records, and reads back the
// client-text batches the devices queued. SetUp pins the clock, saves the engine hooks, then
// installs the lifecycle and screen hooks and empties both lists and both queues. TearDown frees
// every device MakeDevice made, then restores the saved hooks and unsets the clock. A test calls
// an action through Run, then inspects its output with Sent or Pending. The catalogue helpers
// write records into db_, which scope_ keeps as the current database while the fixture lives.
constexpr time_t kNow = 1760000000;
inline const MachineDef kMachineDef = {nullptr, nullptr, 0, kSideAny, 0, "screens_test_machine"};
inline const DeviceDef kTVDef = {"test_tv", nullptr, nullptr, nullptr, 117};
inline const DeviceDef kAppDef = {"test_app", nullptr, nullptr, nullptr, 116};
inline const DeviceDef kStandardMonitorDef = {"test_monitor", nullptr, nullptr, nullptr, 53};
inline const DeviceDef kMainMonitorDef = {"test_main_monitor", nullptr, nullptr, nullptr, 52};

// A sent client-text batch: its client slot and its text (NUL stripped).
struct Batch {
  // Stays -1 until Sent rebuilds it from the message's two destination tags.
  int slot = -1;
  std::string text;
  size_t length = 0;  // body length, NUL included
};

// The sources of the first five calls in list order, by slot 20-24.
inline std::map<int, std::string> TopFiveCallSources() {
  // Walks CallList from its head and stops after slot 24 or at the list's end, so a list of three
  // calls yields only keys 20-22.
  std::map<int, std::string> top;
  int slot = 20;
  for (const LCell* c = CallList; c != nullptr && slot <= 24; c = c->next, ++slot) {
    const ANNUNEVT* r = static_cast<const ANNUNEVT*>(c->item);
    // The name field need not end in NUL, so strnlen caps the copy at the field's size.
    top[slot] = std::string(r->net.event.name, strnlen(r->net.event.name, sizeof r->net.event.name));
  }
  return top;
}

// Takes a call record out of the call list and frees it.
inline void EndCallRecord(ANNUNEVT* record) {
  // Only a record found in CallList is unlinked and freed; a pointer that is not in that list,
  // such as one in FaultList, is left alone.
  for (LCell* c = CallList; c != nullptr; c = c->next) {
    if (c->item == record) {
      // The cell is unlinked before the record is freed, so the list holds no pointer to freed
      // memory.
      LRemove(&CallList, c);
      std::free(record);
      return;
    }
  }
}

// An event addressed to one device of `type` on `line`, `address`.
inline EVTMSG EventTo(int type, int line, int address, int code, int a1 = 0, int a2 = 0, int a3 = 0) {
  // Value-initialised, so every field not set below, including the whole source address, is zero.
  EVTMSG e{};
  e.type = static_cast<uint16_t>(code);
  e.data1 = a1;
  e.data2 = a2;
  e.data3 = a3;
  // Side 2 is the value the selected-station side buttons treat as All.
  e.side = 2;
  // Module 79 matches the MyModule set in SetUp and the module MakeDevice gives each device.
  e.dst_module = 79;
  // The casts narrow to one byte, so values above 255 wrap: address 300 becomes 44.
  e.dst_type = static_cast<uint8_t>(type);
  e.dst_line = static_cast<uint8_t>(line);
  e.dst_address = static_cast<uint8_t>(address);
  return e;
}

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set first, because MakeDevice and EventTo both use the same module 79.
    MyModule = 79;
    clock_.Set(kNow, 5000);
    SetClockSource(&clock_);
    // A fatal assert here ends SetUp, so gtest skips the test body before any hooks are swapped.
    ASSERT_EQ(hvQueueInit(), 0);
    // Saved before ResetEngine and the installs below, so TearDown can put back exactly these
    // hooks.
    saved_hooks_ = GetEngineHooks();
    ResetEngine();
    SetEngineComm(nullptr);
    InstallDeviceLifecycleHooks();
    InstallScreenHooks();
    ClearAnnunLists();
    DropCallTypeCache();
    // Matches the fake clock's seconds, so code that reads either one sees kNow.
    CurrentTime = kNow;
    CurrentEvent = nullptr;
    // Leftover messages are drained so that Sent sees only what this test queued.
    DrainQueue(kQueueEvtif);
    DrainQueue(kQueueSme);
  }
  void TearDown() override {
    ClearAnnunLists();
    for (Device* d : made_) {
      // The release hook runs only if one is installed, and it runs before d->data is freed.
      if (GetEngineHooks().release_device_data) GetEngineHooks().release_device_data(d);
      std::free(d->data);
      delete d;
    }
    DrainQueue(kQueueEvtif);
    DrainQueue(kQueueSme);
    // Empties the local event queue; the loop ends once PollLocalEvent returns nonzero.
    while (PollLocalEvent(&scratch_) == 0) {
    }
    ResetEngine();
    SetEngineComm(nullptr);
    // Puts back the hooks saved in SetUp, which undoes the lifecycle and screen installs.
    GetEngineHooks() = saved_hooks_;
    SetClockSource(nullptr);
    CurrentEvent = nullptr;
  }

  // The engine does not list this device; the fixture owns it through made_ until TearDown frees
  // it.
  Device* MakeDevice(const DeviceDef* def, int line, int address, int slot = 2) {
    auto* d = new Device{};
    d->definition = def;
    d->module = 79;
    d->line = static_cast<uint8_t>(line);
    d->address = static_cast<uint8_t>(address);
    d->match_module = d->module;
    d->match_line = d->line;
    d->match_address = d->address;
    // Data comes from the installed hooks, so InstallScreenHooks must already have run, as SetUp
    // ensures.
    GetEngineHooks().initialize_device_data(d);
    made_.push_back(d);
    // ScreenData can return null for a definition the hooks don't handle, and then no client slot
    // is set.
    if (ScreenDeviceData* data = ScreenData(d)) data->client_slot = slot;
    return d;
  }
  Device* TV(int index = 0) {
    // The index becomes the device's address on the TV port.
    Device* d = MakeDevice(&kTVDef, kTVPort, index);
    Data(d)->width = 1920;
    Data(d)->height = 1080;
    Data(d)->layout = 7;
    return d;
  }
  Device* Monitor(int index, const DeviceDef* def = &kStandardMonitorDef) {
    Device* d = MakeDevice(def, kMonitorPort, index);
    Data(d)->width = 1920;
    Data(d)->height = 1080;
    return d;
  }
  Device* App(int index, int width = 320, int height = 568) {
    Device* d = MakeDevice(&kAppDef, kAppPort, index);
    Data(d)->width = width;
    Data(d)->height = height;
    return d;
  }
  static ScreenDeviceData* Data(Device* d) { return ScreenData(d); }

  dbrec::CallType* AddCallType(int type, int priority, int call_class, int track = 255, int interval = 0,
                               const char* long_name = "", const char* short_name = "", int screen = 1) {
    // Add makes a record in db_'s CallType table; each cast keeps only the value's low byte.
    auto* c = Add<dbrec::CallType>(db_, dbtable::CallType);
    c->CallType = static_cast<uint8_t>(type);
    c->Priority = static_cast<uint8_t>(priority);
    c->CallClass = static_cast<uint8_t>(call_class);
    c->MasDVRTrk = static_cast<uint8_t>(track);
    c->MasDVRInt = static_cast<uint8_t>(interval);
    c->ScreenColor = static_cast<uint8_t>(screen);
    // The copy writes no NUL, so a name as long as the field fills it completely.
    memcpy(c->LongName, long_name, strnlen(long_name, sizeof c->LongName));
    memcpy(c->ShortName, short_name, strnlen(short_name, sizeof c->ShortName));
    return c;
  }
  dbrec::FaultType* AddFaultType(int type, int priority, int track = 255, int interval = 0) {
    auto* f = Add<dbrec::FaultType>(db_, dbtable::FaultType);
    f->FaultType = static_cast<uint8_t>(type);
    f->Priority = static_cast<uint8_t>(priority);
    f->MasDVRTrk = static_cast<uint8_t>(track);
    f->MasDVRInt = static_cast<uint8_t>(interval);
    return f;
  }
  dbrec::TV* AddTV(int index, std::initializer_list<int> zones, std::initializer_list<int> call_types) {
    auto* t = Add<dbrec::TV>(db_, dbtable::TV);
    t->Index = static_cast<uint8_t>(index);
    // Each listed zone and call type sets its bit in the record's maps.
    for (int z : zones) SetBit(t->Zones, z, 256);
    for (int c : call_types) SetBit(t->CallFilter, c, 256);
    return t;
  }

  // A record in the call list (code 307) or the fault list (309), in
  // priority order; zones empty unless given, all-zones off.
  ANNUNEVT* AddRecord(bool fault, int type, int priority, std::initializer_list<int> zones = {},
                      const char* name = "SRC", int side = 2, char side_letter = ' ') {
    // calloc zeroes the record, so the source module, line and address stay zero, and
    // EndCallRecord can release it with free.
    auto* r = static_cast<ANNUNEVT*>(std::calloc(1, sizeof(ANNUNEVT)));
    r->net.event.type = fault ? 309 : 307;
    r->net.event.data1 = type;
    r->net.event.data2 = 0;
    r->net.event.time = static_cast<int32_t>(kNow);
    r->net.event.priority = static_cast<uint8_t>(priority);
    r->net.event.side = static_cast<uint8_t>(side);
    r->net.event.side_letter = side_letter;
    memcpy(r->net.event.name, name, strnlen(name, sizeof r->net.event.name));
    r->net.zone_flag = 0;
    for (int z : zones) SetBit(r->net.zones, z, 256);
    r->location = -1;
    // A nonzero return fails the test, but the record is still handed back to the caller.
    EXPECT_EQ(InsertAnnunEvent(fault ? &FaultList : &CallList, r), 0);
    return r;
  }

  static std::vector<Batch> Sent() {
    std::vector<Batch> out;
    for (const QueuedMessage& m : DrainQueue(kQueueEvtif)) {
      Batch b;
      EXPECT_EQ(m.header.msgtype, MSG_CLIENT_TEXT);
      // The slot is rebuilt high tag first: tags 1 and 4 give slot 260.
      b.slot = m.header.dst_tag1 * 256 + m.header.dst_tag2;
      b.length = m.body.size();
      EXPECT_FALSE(m.body.empty());
      EXPECT_EQ(m.body.back(), 0) << "a batch ends with its NUL";
      // Strips the trailing NUL; the empty check stops end() - 1 being formed on an empty body.
      b.text.assign(m.body.begin(), m.body.end() - (m.body.empty() ? 0 : 1));
      out.push_back(b);
    }
    return out;
  }
  // Everything the device would send if it flushed now.
  static std::string Pending(Device* d) { return ScreenData(d)->text; }

  // Calls an action the way the engine would, with machine_ as its machine and up to three
  // arguments.
  void Run(ActionFn action, Device* d, intptr_t a1 = 0, intptr_t a2 = 0, intptr_t a3 = 0) {
    action(d, &machine_, a1, a2, a3);
  }
  // Passes a C string through an intptr_t action argument; the string must outlive the call.
  static intptr_t Text(const char* t) { return reinterpret_cast<intptr_t>(t); }

  FakeClockSource clock_;
  DBContext db_;
  // Declared after db_, so it is built after the database it points to and destroyed before it.
  ScopedCurrentDB scope_{&db_};
  EngineHooks saved_hooks_;
  // A machine holding only the test definition; actions reach it through Run.
  Machine machine_{nullptr, &kMachineDef, nullptr, nullptr, {}};
  std::vector<Device*> made_;
  // Receives each event the TearDown polling loop pulls out.
  EVTMSG scratch_{};
};

}  // namespace screens_test
