/*
 * Sizes, allocates and frees devices' data blocks, tears devices down, and creates or destroys
 * transmitter devices from the flags in TransmitterInfo. DeallocateDevice sends every machine its
 * destroy event and then frees the data and machines. With free_record 0 it only marks the device
 * dead and counts it, and RemoveDeadDevices later unlinks and frees those records in one walk of
 * devlist. ReInstantiateTransmitters, CheckTransmitterLeaving and CheckTransmitterZoneChanges each
 * do nothing unless their global flag is set, and they clear that flag when done.
 * InstallDeviceLifecycleHooks puts InitializeDeviceData into the engine hooks.
 */
#include "state/lifecycle.h"

#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "database/db_hooks.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "state/sm_engine.h"
#include "state/sm_tables.h"
#include "state/stadb.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/devices.h"

namespace {

using wire::kDestroy;
using wire::kTransmitterLeaving;
using wire::kTransmitterZonesChanged;

// An inclusive range of device types that share one data block size.
struct DataSizeRange {
  int first;
  int last;
  size_t size;
};

// Device types and the size of their data blocks; every other type has none.
constexpr DataSizeRange kDataSizes[] = {
    {wire::kTypeMainMonitor, wire::kTypeAPIPairedMonitor, 1652},  // monitors: screen data
    {wire::kTypeApp, wire::kTypeTV, 1652},                        // apps and TVs: screen data
    {wire::kTypeForeignDevice, wire::kTypeForeignDevice, 16},     // foreign devices
    {80, 98, 12},                                                 // transmitters
    {180, 180, 12},
    {183, 187, 12},
    {wire::kTypeIncidentReport, wire::kTypeIncidentReport, 104},  // incident reports
    {wire::kTypeKV742LCD, wire::kTypeKV742LCD, 516},              // the LCD panel
};

// -1 stands for a device that has no definition.
int TypeOf(const Device* d) { return d->definition != nullptr ? d->definition->type : -1; }

// The release hook sees the block only when there is one and a hook is installed. The block is
// then freed and nulled either way, and the machines are freed after it.
void FreeDeviceParts(Device* d) {
  if (d->data != nullptr && GetEngineHooks().release_device_data) GetEngineHooks().release_device_data(d);
  std::free(d->data);
  d->data = nullptr;
  FreeDeviceMachines(d);
}

int PlaceKey(int line, int address) { return line * 256 + address; }

// The first live-or-dead device of this module at each place, built once for
// a pass that destroys many transmitters: a walk of the whole list per
// transmitter would make a bulk removal quadratic.
using PlaceIndex = std::unordered_map<int, Device*>;

// emplace keeps the first device found at a place, as the FindFirstAt walk does. Dead devices and
// other modules' devices are left out.
void BuildPlaceIndex(PlaceIndex* index) {
  const int me = MyModule.load();
  index->clear();
  for (Device* d = devlist; d != nullptr; d = d->next) {
    if (d->module != me || d->dead) continue;
    index->emplace(PlaceKey(d->line, d->address), d);
  }
}

// The lookup used for a single destroy: a linear walk of devlist for the first live device of this
// module at the place.
Device* FindFirstAt(int line, int address) {
  const int me = MyModule.load();
  for (Device* d = devlist; d != nullptr; d = d->next)
    if (d->module == me && !d->dead && d->line == line && d->address == address) return d;
  return nullptr;
}

// With a place index, the device found is erased from it, so a second destroy of the same place in
// one pass finds nothing rather than a device that is already dead. Without an index, the list is
// walked. An index that TransmitterPortAddress rejects, or a place with no device, is logged and
// skipped.
void DestroyTransmitterIn(int index, PlaceIndex* places) {
  DebugOut("DestroyTransmitter( %d )\n", index);
  int line = 0, address = 0;
  if (TransmitterPortAddress(index, &line, &address) != 0) {
    DebugOut("DestroyTransmitter: invalid transmitter index %d\n", index);
    return;
  }
  Device* d = nullptr;
  if (places != nullptr) {
    auto it = places->find(PlaceKey(line, address));
    if (it != places->end()) {
      d = it->second;
      places->erase(it);
    }
  } else {
    d = FindFirstAt(line, address);
  }
  if (d == nullptr) {
    DebugOut("DestroyTransmitter: could not find transmitter device for index %d\n", index);
    return;
  }
  DebugOut("DestroyTransmitter: destroying tranmitter device for index %d (port %d addr %d)\n", index, line, address);
  // With free_record 0 the record stays linked and marked dead until RemoveDeadDevices unlinks it.
  DeallocateDevice(d, 0);
}

// Shared by the leaving and zone checks. The flag gates the whole scan, and the member pointer
// picks which per-transmitter byte is read and cleared. Each pending transmitter with a valid
// place gets one event of the given code, for any type (255), at its line and address in this
// module. A pending transmitter without a place is cleared with no event. The flag is cleared
// last.
void QueueToTransmitters(std::atomic<int32_t>& flag, uint8_t TransmitterInfoEntry::*pending, int code) {
  if (flag.load() == 0) return;
  const int me = MyModule.load();
  for (int index = 0; index < kTransmitterCount; ++index) {
    TransmitterInfoEntry& entry = TransmitterInfo[index];
    if (entry.*pending == 0) continue;
    int line = 0, address = 0;
    if (TransmitterPortAddress(index, &line, &address) == 0) {
      EVTMSG e = {};
      e.type = code;
      e.dst_type = 255;
      e.dst_module = static_cast<uint8_t>(me);
      e.dst_line = static_cast<uint8_t>(line);
      e.dst_address = static_cast<uint8_t>(address);
      QueueLocalEvent(&e);
    }
    entry.*pending = 0;
  }
  flag.store(0);
}

}  // namespace

// The first matching range wins. For example, a type that falls in 80 to 98 and in no earlier
// range gets 12 bytes, and a type in no range gets 0.
size_t DeviceDataSize(int device_type) {
  for (const DataSizeRange& r : kDataSizes)
    if (device_type >= r.first && device_type <= r.last) return r.size;
  return 0;
}

void InitializeDeviceData(Device* device) {
  if (device == nullptr) return;
  const size_t size = DeviceDataSize(TypeOf(device));
  // calloc zeroes the block. A type with no size, or a failed allocation, leaves data null.
  device->data = size > 0 ? std::calloc(1, size) : nullptr;
  if (size > 0 && device->data == nullptr) DebugOut("InitializeDeviceData: no memory for %zu bytes\n", size);
}

void InstallDeviceLifecycleHooks() { GetEngineHooks().initialize_device_data = InitializeDeviceData; }

namespace {
// Devices marked dead but still linked: the reaping walk runs only when there
// are some, so an idle pass does not walk every device.
size_t g_dead_linked = 0;
}  // namespace

// A nonzero free_record also frees the record at once, as RemoveDeadDevices does for a codevice.
// Zero keeps the record linked and counted so that the later reaping walk runs.
void DeallocateDevice(Device* device, int free_record) {
  if (device == nullptr) {
    DebugOut("DeallocateDevice: device is NULL!\n");
    return;
  }
  // The device is marked dead first, so FindFirstAt and BuildPlaceIndex skip it from this point
  // on.
  device->dead = 1;
  if (!free_record) ++g_dead_linked;
  // The destroy actions run while every machine is still whole.
  for (Machine* m = device->machines; m != nullptr; m = m->next) DispatchMachineEvent(device, m, kDestroy);
  FreeDeviceParts(device);
  if (free_record) {
    std::free(device);
  }
  // Dispatch must not reach the parts just freed.
  DeviceListChanged();
}

// The count is zeroed before the walk. Walking through a pointer to each link unlinks the head and
// inner nodes the same way. A dead device's codevice is torn down with free_record 1 before the
// device's own record is freed, and DeviceListChanged runs only if something was unlinked.
void RemoveDeadDevices() {
  if (g_dead_linked == 0) return;
  g_dead_linked = 0;
  // One walk unlinks every dead device: a bulk destroy costs one pass.
  bool removed = false;
  Device** link = &devlist;
  while (*link != nullptr) {
    Device* d = *link;
    if (!d->dead) {
      link = &d->next;
      continue;
    }
    *link = d->next;
    if (d->codevice != nullptr) DeallocateDevice(d->codevice, 1);
    std::free(d);
    removed = true;
  }
  if (removed) DeviceListChanged();
}

namespace {

// Checks the index range, maps the entry's hardware type to a device type and its definition, then
// places the device at the transmitter's line and address. Any failed step logs and returns null.
Device* InstantiateTransmitterIn(int index) {
  if (index < 0 || index >= kTransmitterCount) {
    DebugOut("InstantiateTransmitter: invalid transmitter index %d\n", index);
    return nullptr;
  }
  const int hwtype = TransmitterInfo[index].hwtype;
  const int type = DeviceTypeForHardwareType(hwtype);
  const DeviceDef* definition = GetDeviceDefByType(type);
  if (definition == nullptr) {
    DebugOut("InstantiateTransmitter: device definition not found for hwtype %d (sm %d)\n", hwtype, type);
    return nullptr;
  }
  int line = 0, address = 0;
  if (TransmitterPortAddress(index, &line, &address) != 0) {
    DebugOut("InstantiateTransmitter: invalid transmitter index %d\n", index);
    return nullptr;
  }
  DebugOut("InstantiateTransmitter: instantiating transmitter device for index %d (port %d addr %d) hwtype %d\n", index,
           line, address, hwtype);
  return InstantiateDevice(definition, MyModule.load(), 255, line, address, line, address, 0);
}

}  // namespace

// For each index, a destroy runs before a create, so a transmitter flagged for both is replaced in
// one pass. The place index is built on the first destroy only, and devices created after that are
// added to it. Each flag byte is cleared whether or not its step succeeded.
void ReInstantiateTransmitters() {
  if (UpdateTransmitterDevices.load() == 0) return;
  PlaceIndex places;
  bool indexed = false;
  for (int index = 0; index < kTransmitterCount; ++index) {
    TransmitterInfoEntry& entry = TransmitterInfo[index];
    if (entry.destroy) {
      if (!indexed) {
        BuildPlaceIndex(&places);
        indexed = true;
      }
      DestroyTransmitterIn(index, &places);
      entry.destroy = 0;
    }
    if (entry.create) {
      Device* made = InstantiateTransmitterIn(index);
      entry.create = 0;
      // A device made now is found by a later destroy of the same place.
      if (indexed && made != nullptr) places.emplace(PlaceKey(made->line, made->address), made);
    }
  }
  UpdateTransmitterDevices.store(0);
}

// The single-transmitter forms: they check no global flag, and the destroy form walks the list
// instead of using a place index.
void InstantiateTransmitter(int index) { InstantiateTransmitterIn(index); }

void DestroyTransmitter(int index) { DestroyTransmitterIn(index, nullptr); }

void CheckTransmitterLeaving() {
  QueueToTransmitters(UpdateTransmitterLeaving, &TransmitterInfoEntry::leaving, kTransmitterLeaving);
}

void CheckTransmitterZoneChanges() {
  QueueToTransmitters(UpdateTransmitterZones, &TransmitterInfoEntry::zone_change, kTransmitterZonesChanged);
}
