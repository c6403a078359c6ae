// Any answer text given to every action that reads a query answer: the
// answer comes from another module's database, so nothing in it may take
// the server down or write outside the device's block. The same bytes are
// also a name lookup record another module sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_server.h"
#include "fuzz/harness.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "screens/orderings.h"
#include "screens/screen_data.h"
#include "state/actions.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"

WARD_FUZZ_SHORT_QUARANTINE

namespace {

const MachineDef kMachineDef = {nullptr, nullptr, 0, kSideAny, 0, "fuzz_machine"};
const DeviceDef kAPIPairedDef = {"fuzz_api_paired_monitor", nullptr, nullptr, nullptr, 56};

struct World {
  DBContext db;
  Device device{};
  Machine machine{nullptr, &kMachineDef, nullptr, nullptr, {}};
  World() {
    // The actions log every answer they read: on a real sink that write
    // costs more than the parsing under test.
    SetDebugSink([](std::string_view) {});
    MyModule = 79;
    hvQueueInit();
    InstallScreenHooks();
    SetCurrentDB(&db);
    auto* m = static_cast<dbrec::Monitor*>(db.CreateThing(GetTableByName("Monitor")));
    m->Index = 5;
    m->PairedModule = 12;
    m->PairedIndex = 70;
    // One entry at the far end of each list, so every bitmap button reads
    // the last bit its map holds.
    auto* z = static_cast<dbrec::Zone*>(db.CreateThing(GetTableByName("Zone")));
    z->ZoneID = 255;
    auto* c = static_cast<dbrec::CallType*>(db.CreateThing(GetTableByName("CallType")));
    c->CallType = 255;
    OrderingOfDefinedZones[0] = 255;
    NumDefinedZones = 1;
    OrderingOfDefinedCallTypes[0] = 0;
    OrderingOfDefinedCallTypes[1] = 255;
    NumDefinedCallTypes = 2;
    OrderingOfDefinedCheckInTimes[0] = 31;
    NumDefinedCheckInTimes = 1;
    OrderingOfDefinedRoundingSchedules[0] = 31;
    NumDefinedRoundingSchedules = 1;
    device.definition = &kAPIPairedDef;
    device.module = 79;
    device.line = kMonitorPort;
    device.address = 5;
    GetEngineHooks().initialize_device_data(&device);
    if (ScreenDeviceData* data = ScreenData(&device)) data->layout = 7;
    // Stations a name lookup can find: one name once, one twice.
    const struct {
      const char* name;
      uint8_t address;
    } stations[] = {{"ROSE", 1}, {"LILY", 2}, {"LILY", 3}};
    for (const auto& each : stations) {
      auto* st = static_cast<dbrec::Station*>(db.CreateThing(GetTableByName("Station")));
      st->Module = 79;
      st->Port = 1;
      st->Address = each.address;
      st->Exists = 1;
      memcpy(st->ArchName, each.name, strlen(each.name));
    }
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

const ActionFn kResultActions[] = {
    rtProcessPairedMasterAnnunciation,
    rtProcessStationName,
    rtProcessStationAudioInfo,
    rtProcessPairedSettings,
    rtProcessPairedHandsetThreshold,
    rtSendPairedVolumes,
    rtProcessBitMap256,
    rtProcessBitMap32,
    rtProcessTextMessagingEnabled,
    rtSaveMasterOrMonitorFaultFilter,
    rtSaveSelectedStationBehavior,
    rtCheckSetSelectedStationBehaviorResult,
    rtProcessStationInfo,
};
const ActionFn kSlotActions[] = {
    rtProcessResultScrollDownNSR,
    rtProcessResultScrollDownNNSR,
    rtProcessResultScrollMorePrefix,
    rtProcessVacation,
    rtProcessStationRoundingEnabled,
    rtProcessFaultFilter,
    rtProcessStationBehavior,
    rtProcessMonitorInfo,
    rtProcessHomeStaff,
    rtProcessAllStaff,
    rtProcessStaffGroups,
    rtProcessTextMessages,
    rtProcessSearchResultNameLocationSide,
    rtProcessSearchResultNameLocation,
    rtProcessButtonSR,
    rtProcessStationPatients,
    rtProcessTransmitterInfo,
    rtProcessForeignDeviceInfo,
};
// A bitmap answer is converted first, then the list's buttons read it.
struct BitmapList {
  ActionFn convert;
  ActionFn button;
};
const BitmapList kBitmapLists[] = {
    {rtProcessBitMap256, rtZoneFilterButton},
    {rtProcessBitMap256, rtCallFilterButton},
    {rtProcessBitMap32, rtCheckInTimeButton},
    {rtProcessBitMap32, rtRoundingScheduleButton},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  for (ActionFn action : kResultActions) {
    // Exactly the answer and its NUL, as the dispatch hands it over.
    std::unique_ptr<char[]> answer(new char[size + 1]);
    memcpy(answer.get(), data, size);
    answer[size] = '\0';
    CurrentPayload = answer.get();
    action(&w.device, &w.machine, 0, 0, 0);
    if (CurrentPayload != nullptr && (CurrentPayload < answer.get() || CurrentPayload > answer.get() + size)) abort();
  }
  for (ActionFn action : kSlotActions) {
    std::unique_ptr<char[]> answer(new char[size + 1]);
    memcpy(answer.get(), data, size);
    answer[size] = '\0';
    CurrentPayload = answer.get();
    action(&w.device, &w.machine, 20, 21, 22);
    if (CurrentPayload != nullptr && (CurrentPayload < answer.get() || CurrentPayload > answer.get() + size)) abort();
  }
  for (const BitmapList& list : kBitmapLists) {
    std::unique_ptr<char[]> answer(new char[size + 1]);
    memcpy(answer.get(), data, size);
    answer[size] = '\0';
    CurrentPayload = answer.get();
    list.convert(&w.device, &w.machine, 0, 0, 0);
    list.button(&w.device, &w.machine, 20, 0, 0);
  }
  CurrentPayload = nullptr;
  if (ScreenDeviceData* d = ScreenData(&w.device)) {
    d->text[0] = '\0';
    if (d->source.name[8] != '\0') abort();
  }
  // The same bytes as a name lookup another module asks for: the answer
  // is one of the three lookup events, and a station found is a real one.
  DBNameLookupRecord lookup{};
  memcpy(&lookup, data, size < sizeof lookup ? size : sizeof lookup);
  EVTMSG found;
  if (RunNameLookup(&found, &lookup) != &found) abort();
  if (found.type != kNameLookupNothingFound && found.type != kNameLookupMultipleFound &&
      found.type != kNameLookupStationFound)
    abort();
  if (found.type == kNameLookupStationFound &&
      (found.src_module != 79 || found.src_line != 1 || found.src_address != 1))
    abort();
  for (int q : {kQueueEvtif, kQueueModbus, kQueueSme}) {
    uint8_t buffer[kQueueItemSize];
    while (hvReadMessage(q, buffer, sizeof buffer) > 0) {
    }
  }
  // What the actions queued for the device's own machines: nothing runs it
  // here, and a queue that only grows makes every later input pay for it.
  EVTMSG queued;
  while (PollLocalEvent(&queued) == 0) {
  }
  static uint8_t result[kSMDBResultSize];
  while (PollLocalSMDBResult(result) == 0) {
  }
  return 0;
}
