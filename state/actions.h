// Declarations of every action the machine tables may call (the registry in
// actions_list.h) and of the providers they pass (providers_list.h).
#pragma once

#include <cstdint>

#include "state/sm_tables.h"

#define WARD_ACTION(name, kinds) void name(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
#include "state/actions_list.h"

// Providers (state/providers_list.h).
using TextProviderFn = int (*)(Device* device, Machine* machine, char* out, intptr_t arg);
using ValueProviderFn = int (*)(Device* device, Machine* machine, intptr_t arg);
constexpr int kProviderTextSize = 64;  // a text provider's output area, NUL included
#define WARD_TEXT_PROVIDER(name) int name(Device* device, Machine* machine, char* out, intptr_t arg);
#define WARD_URL_PROVIDER(name) WARD_TEXT_PROVIDER(name)
#define WARD_COLOUR_PROVIDER(name) int name(Device* device, Machine* machine, intptr_t arg);
#define WARD_ICON_PROVIDER(name) WARD_COLOUR_PROVIDER(name)
#include "state/providers_list.h"

// One row of the registry as the server sees it.
struct ActionInfo {
  const char* name;
  ActionFn function;
  const char* kinds;  // one letter per argument (see actions_list.h)
};

// The registry, ended by a row with a NULL name.
extern const ActionInfo kActionRegistry[];
// The row of an action by name, or NULL.
const ActionInfo* FindAction(const char* name);
// The row of an action by function, or NULL.
const ActionInfo* FindActionByFunction(ActionFn function);
