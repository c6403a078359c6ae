// Lookups over the generated catalogue.
#include <cstring>

#include "state/sm_tables.h"

const DeviceDef* FindDeviceDefinitionNamed(const char* name) {
  if (name == nullptr) return nullptr;
  for (const DeviceDef* const* d = devicelist; *d != nullptr; ++d)
    if (std::strcmp((*d)->name, name) == 0) return *d;
  return nullptr;
}

const DeviceDef* GetDeviceDefByType(int type) {
  for (const DeviceDef* const* d = devicelist; *d != nullptr; ++d)
    if ((*d)->type == type) return *d;
  return nullptr;
}

const MachineDef* FindMachineDefNamed(const char* name) {
  if (name == nullptr) return nullptr;
  for (const MachineDef* const* m = machinelist; *m != nullptr; ++m)
    if ((*m)->name != nullptr && std::strcmp((*m)->name, name) == 0) return *m;
  return nullptr;
}
