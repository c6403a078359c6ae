/*
 * Builds a table with one entry per WARD_ACTION in the list header, ended by an all-null entry;
 * the lookups scan it in order by name or by function and return the first match or nullptr.
 */
#include <cstring>

#include "state/actions.h"

const ActionInfo kActionRegistry[] = {
#define WARD_ACTION(name, kinds) {#name, &name, kinds},
#include "state/actions_list.h"
    {nullptr, nullptr, nullptr},
};

const ActionInfo* FindAction(const char* name) {
  if (name == nullptr) return nullptr;
  // The null name of the last entry ends the scan.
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
