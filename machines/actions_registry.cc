#include <atomic>
#include <cstring>

#include "platform/debug_out.h"
#include "state/actions.h"

// Stubs for the actions whose bodies belong to later work: each logs once, the
// first time a table calls it, and otherwise does nothing.
#define WARD_ACTION_STUB(name, kinds)                                              \
  void name(Device*, Machine*, intptr_t, intptr_t, intptr_t) {                     \
    static std::atomic<bool> logged{false};                                        \
    if (!logged.exchange(true)) DebugOut("%s: not available in this build\n", #name); \
  }
#include "state/actions_list.h"

#define WARD_PROVIDER(name, kind)
#define WARD_COLOUR_PROVIDER_STUB(name)                                            \
  int name(Device*, Machine*, intptr_t) {                                           \
    static std::atomic<bool> logged{false};                                        \
    if (!logged.exchange(true)) DebugOut("%s: not available in this build\n", #name); \
    return 0xCCCCCC;                                                               \
  }
#define WARD_TEXT_PROVIDER_STUB(name)                                              \
  int name(Device*, Machine*, char* out, intptr_t) {                                \
    static std::atomic<bool> logged{false};                                        \
    if (!logged.exchange(true)) DebugOut("%s: not available in this build\n", #name); \
    out[0] = '\0';                                                                 \
    return 1;                                                                      \
  }
#include "state/providers_list.h"

const ActionInfo kActionRegistry[] = {
#define WARD_ACTION(name, kinds) {#name, &name, kinds, false},
#define WARD_ACTION_STUB(name, kinds) {#name, &name, kinds, true},
#include "state/actions_list.h"
    {nullptr, nullptr, nullptr, false},
};

const ActionInfo* FindAction(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ActionInfo* a = kActionRegistry; a->name != nullptr; ++a) {
    if (std::strcmp(a->name, name) == 0) return a;
  }
  return nullptr;
}

const ActionInfo* FindActionByFunction(ActionFn function) {
  for (const ActionInfo* a = kActionRegistry; a->name != nullptr; ++a) {
    if (a->function == function) return a;
  }
  return nullptr;
}
