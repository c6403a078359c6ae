// Any answer text given to every action that reads a query answer: the
// answer comes from another module's database, so nothing in it may take
// the server down or write outside the device's block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "platform/addressing.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "screens/screen_data.h"
#include "state/actions.h"
#include "state/sm_engine.h"

namespace {

const MachineDef kMachineDef = {nullptr, nullptr, 0, kSideAny, 0, "fuzz_machine"};
const DeviceDef kAPIPairedDef = {"fuzz_api_paired_monitor", nullptr, nullptr, nullptr, 56};

struct World {
  DBContext db;
  Device device{};
  Machine machine{nullptr, &kMachineDef, nullptr, nullptr, 0};
  World() {
    MyModule = 79;
    hvQueueInit();
    InstallScreenHooks();
    SetCurrentDB(&db);
    auto* m = static_cast<dbrec::Monitor*>(db.CreateThing(GetTableByName("Monitor")));
    m->Index = 5;
    m->PairedModule = 12;
    m->PairedIndex = 70;
    device.definition = &kAPIPairedDef;
    device.module = 79;
    device.line = kMonitorPort;
    device.address = 5;
    GetEngineHooks().initialize_device_data(&device);
    if (ScreenDeviceData* data = ScreenData(&device)) data->layout = 7;
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

const ActionFn kResultActions[] = {
    rtProcessPairedMasterAnnunciation, rtProcessStationName,           rtProcessStationAudioInfo,
    rtProcessPairedSettings,           rtProcessPairedHandsetThreshold, rtSendPairedVolumes,
    rtProcessBitMap256,                rtProcessBitMap32,
};
const ActionFn kSlotActions[] = {rtProcessResultScrollDownNSR, rtProcessResultScrollDownNNSR,
                                 rtProcessResultScrollMorePrefix};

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
    action(&w.device, &w.machine, 20, 0, 0);
    if (CurrentPayload != nullptr && (CurrentPayload < answer.get() || CurrentPayload > answer.get() + size)) abort();
  }
  CurrentPayload = nullptr;
  if (ScreenDeviceData* d = ScreenData(&w.device)) {
    d->text[0] = '\0';
    if (d->source.name[8] != '\0') abort();
  }
  for (int q : {kQueueEvtif, kQueueModbus, kQueueSme}) {
    uint8_t buffer[kQueueItemSize];
    while (hvReadMessage(q, buffer, sizeof buffer) > 0) {
    }
  }
  return 0;
}
