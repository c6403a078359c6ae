// Lookups over the generated catalogue.
#include <cstring>

#include "state/sm_tables.h"

namespace {
// Lists holding only the null terminator. Before SetMachineCatalogue is called, every lookup loop
// stops at once and returns null.
const DeviceDef* const kNoDevices[] = {nullptr};
const MachineDef* const kNoMachines[] = {nullptr};
const DeviceDef* const* g_devices = kNoDevices;
const MachineDef* const* g_machines = kNoMachines;
}  // namespace

// A null argument falls back to the empty list, so the lookups never walk a null array. Given
// arrays must end in a null entry and must outlive their use here, because only the pointer is
// kept.
void SetMachineCatalogue(const DeviceDef* const* devices, const MachineDef* const* machines) {
  g_devices = devices != nullptr ? devices : kNoDevices;
  g_machines = machines != nullptr ? machines : kNoMachines;
}

const DeviceDef* FindDeviceDefinitionNamed(const char* name) {
  if (name == nullptr) return nullptr;
  for (const DeviceDef* const* d = g_devices; *d != nullptr; ++d)
    if (std::strcmp((*d)->name, name) == 0) return *d;
  return nullptr;
}

// Returns the first definition in list order whose type matches, or null when none does.
const DeviceDef* GetDeviceDefByType(int type) {
  for (const DeviceDef* const* d = g_devices; *d != nullptr; ++d)
    if ((*d)->type == type) return *d;
  return nullptr;
}

const MachineDef* FindMachineDefNamed(const char* name) {
  if (name == nullptr) return nullptr;
  for (const MachineDef* const* m = g_machines; *m != nullptr; ++m)
    if ((*m)->name != nullptr && std::strcmp((*m)->name, name) == 0) return *m;
  return nullptr;
}
