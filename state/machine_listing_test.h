// Machines read back from the generated tables in the listing form, for the
// tests that compare them with their sources.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "state/actions.h"
#include "state/sm_engine.h"
#include "state/sm_tables.h"

namespace listing {

// A machine read back from its tables in the listing form: one line per
// state ("S1, entry a(1); b, exit c") and one per transition
// ("  on 1007 -> rtStartCall(0); rtsetstate(1)"), after an "init ..." line
// when the machine has one. Providers read back by their registered names. Trailing zero arguments are
// left out and texts are quoted, so a listing compares with the source text.

// The registered name of a provider argument, or "" when it is none.
inline std::string ProviderName(intptr_t value) {
  struct Entry {
    const char* name;
    intptr_t address;
  };
  static const Entry kProviders[] = {
#define WARD_PROVIDER(name, kind) {#name, reinterpret_cast<intptr_t>(&name)},
#include "state/providers_list.h"
  };
  for (const Entry& e : kProviders)
    if (e.address == value) return e.name;
  return "";
}

inline bool IsProviderKind(char kind) { return kind == 't' || kind == 'c' || kind == 'i' || kind == 'u'; }

inline std::string ActionText(const FuncEntry& f) {
  const ActionInfo* info = FindActionByFunction(f.action);
  if (info == nullptr) return "<unknown action>";
  std::string out = info->name;
  const intptr_t args[3] = {f.a1, f.a2, f.a3};
  const size_t kinds = std::strlen(info->kinds);
  size_t shown = 0;
  for (size_t i = 0; i < 3; ++i)
    if (args[i] != 0) shown = i + 1;
  if (shown == 0) return out;
  out += "(";
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    if (i < kinds && (info->kinds[i] == 'T' || (info->kinds[i] == 'P' && args[i] > 65535)))
      out += "\"" + std::string(reinterpret_cast<const char*>(args[i])) + "\"";
    else if (i < kinds && IsProviderKind(info->kinds[i]) && !ProviderName(args[i]).empty())
      out += ProviderName(args[i]);
    else out += std::to_string(static_cast<long>(args[i]));
  }
  return out + ")";
}

inline std::string ListText(const FuncEntry* list, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "; " : "") + ActionText(list[i]);
  return out;
}

inline std::string Listing(const MachineDef* m) {
  std::string out;
  if (m->init_count > 0) out += "init " + ListText(m->init_list, m->init_count) + "\n";
  for (int s = 0; s < m->state_count; ++s) {
    const StateDef& st = m->states[s];
    out += "S" + std::to_string(s);
    if (st.entry_count > 0) out += ", entry " + ListText(st.entry_list, st.entry_count);
    if (st.exit_count > 0) out += ", exit " + ListText(st.exit_list, st.exit_count);
    out += "\n";
    for (int t = 0; t < st.transition_count; ++t) {
      const TransitionDef& tr = st.transitions[t];
      EXPECT_EQ(tr.guarded, 0) << m->name;
      out += "  on " + std::to_string(tr.code) + " -> " + ListText(tr.funcs(), tr.action_count) + "\n";
    }
  }
  return out;
}

// Builds the expected listing; `on` with several codes writes one transition
// per code, in order, as the notation does. A lone zero argument is left out
// as in the listing ("rtStartCall(0)" reads back as "rtStartCall").
class L {
 public:
  L& Init(const std::string& list) {
    text_ += "init " + Trim(list) + "\n";
    return *this;
  }
  L& S(int n, const std::string& entry = "", const std::string& exit = "") {
    text_ += "S" + std::to_string(n);
    if (!entry.empty()) text_ += ", entry " + Trim(entry);
    if (!exit.empty()) text_ += ", exit " + Trim(exit);
    text_ += "\n";
    return *this;
  }
  L& On(std::initializer_list<int> codes, const std::string& list) {
    for (int c : codes) text_ += "  on " + std::to_string(c) + " -> " + Trim(list) + "\n";
    return *this;
  }
  L& On(int code, const std::string& list) { return On({code}, list); }
  std::string str() const { return text_; }

 private:
  static std::string Trim(std::string list) {
    for (size_t at; (at = list.find("(0)")) != std::string::npos;) list.erase(at, 3);
    return list;
  }
  std::string text_;
};

inline std::string N(int n) { return std::to_string(n); }

inline const MachineDef* Machine_(const std::string& table_name) {
  const MachineDef* m = FindMachineDefNamed(table_name.c_str());
  EXPECT_NE(m, nullptr) << table_name;
  return m;
}

inline void ExpectListing(const std::string& table_name, const std::string& expected, int side = kSideAny) {
  const MachineDef* m = Machine_(table_name);
  if (m == nullptr) return;
  EXPECT_EQ(m->side, side) << table_name;
  EXPECT_EQ(Listing(m), expected) << table_name;  // an init list reads back as its first line
}

}  // namespace listing
