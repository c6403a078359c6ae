// Constant device and machine tables. The records are produced by the machine
// table generator (machines/gen) from the sources in machines/sm and never
// change at run time; the engine (sm_engine.h) reads them.
#pragma once

#include <cstdint>

struct Device;
struct Machine;

// Every action takes the device, the machine and three pointer-sized words
// (a number, a pointer to constant text or a pointer to a provider function).
using ActionFn = void (*)(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);

struct FuncEntry {
  ActionFn action;
  intptr_t a1;
  intptr_t a2;
  intptr_t a3;
};

struct CounterDef {
  const FuncEntry* nonzero_list;  // run when the counter goes from 0 to 1
  const FuncEntry* zero_list;     // run when it goes from 1 to 0
  uint8_t nonzero_count;
  uint8_t zero_count;
};

struct QueueDef {
  const FuncEntry* nonempty_list;
  const FuncEntry* empty_list;
  uint8_t nonempty_count;
  uint8_t empty_count;
};

struct Guard {
  uint8_t negate;
  const CounterDef* counter;
};

struct GuardList {
  uint8_t guard_count;
  const Guard* guards;
  const FuncEntry* list;  // its length is the transition's action count
};

// An operator's access right a row may need (the Access record's flags).
enum AccessRight : uint8_t {
  kRightNone = 0,
  kRightMaster,
  kRightStation,
  kRightZone,
  kRightPatient,
  kRightStaff,
  kRightClock,
  kRightRedetect,
};

struct TransitionDef {
  int16_t code;
  uint8_t guarded;
  int8_t action_count;
  const void* list;  // FuncEntry array, or GuardList when guarded
  // Checked just before the row runs: refused, the event is taken and
  // nothing runs (the screen that drew the button may be out of date).
  uint8_t right = kRightNone;

  const FuncEntry* funcs() const { return static_cast<const FuncEntry*>(list); }
  const GuardList* guard_list() const { return static_cast<const GuardList*>(list); }
};

struct StateDef {
  const FuncEntry* entry_list;
  const FuncEntry* exit_list;
  const TransitionDef* transitions;
  int8_t entry_count;
  int8_t exit_count;
  int8_t transition_count;
};

enum : uint8_t { kSideA = 0, kSideB = 1, kSideAny = 2 };

struct MachineDef {
  const FuncEntry* init_list;
  const StateDef* states;
  uint8_t init_count;
  uint8_t side;
  // Kept beside the table so a bad state number can be refused instead of
  // reading past the array, and so log lines can name the machine.
  uint16_t state_count;
  const char* name;  // module_sta_Name_nnn
};

struct DeviceDef {
  const char* name;
  const MachineDef* const* machines;  // NULL-terminated, run order; NULL for none
  const CounterDef* const* counters;  // NULL-terminated or NULL
  const QueueDef* const* queues;      // NULL-terminated or NULL
  int16_t type;
};

// The catalogue: NULL-terminated, 42 definitions. The generated tables call
// actions of every subsystem, so they live in the machines library above
// them all; it installs them here when the program starts. Until then the
// catalogue is empty.
extern const DeviceDef* const devicelist[];
void SetMachineCatalogue(const DeviceDef* const* devices, const MachineDef* const* machines);

// First definition with that exact name, or NULL.
const DeviceDef* FindDeviceDefinitionNamed(const char* name);
// First definition with that type code, or NULL.
const DeviceDef* GetDeviceDefByType(int type);

// Every distinct machine of the catalogue, NULL-terminated (for checks and
// tools; the engine never walks it).
extern const MachineDef* const machinelist[];
// A machine by its table name (module_sta_Name_nnn), or NULL.
const MachineDef* FindMachineDefNamed(const char* name);
