// The main monitor's display machine against the standard one it is made
// from: the same screens, with the three audio paging states gone and every
// state target above them moved down, and a Menu of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "state/actions.h"
#include "state/sm_tables.h"

namespace {

// The main machine has 58 states and the standard one 58; the three standard states 51, 52 and 53
// have no counterpart in main, so standard state 54 is main state 51.
constexpr int kDropped = 3;  // the audio page, zone and connecting screens
constexpr int kFirstDropped = 51;
// The Menu state is the one state whose text is not compared with the standard machine's; its own
// test checks it instead.
constexpr int kMenu = 2;

// A list as text, with state arguments passed through `target`.
template <typename Map>
std::string ListText(const FuncEntry* list, int count, Map target) {
  // Writes each action as its name and all three arguments, ending with ";". Unlisted actions read
  // "?" and their arguments print as numbers.
  std::string out;
  for (int i = 0; i < count; ++i) {
    const ActionInfo* info = FindActionByFunction(list[i].action);
    out += info != nullptr ? info->name : "?";
    const intptr_t args[3] = {list[i].a1, list[i].a2, list[i].a3};
    for (int k = 0; k < 3; ++k) {
      // An argument past the end of the action's kinds string gets kind '-', so it prints as a
      // plain number.
      const char kind =
          info != nullptr && k < static_cast<int>(std::char_traits<char>::length(info->kinds)) ? info->kinds[k] : '-';
      // Only a nonzero 'T' argument is read as text. A zero one falls through and prints as 0.
      // State arguments ('S') go through target so both machines write the same numbers.
      if (kind == 'T' && args[k] != 0) out += " \"" + std::string(reinterpret_cast<const char*>(args[k])) + "\"";
      else out += " " + std::to_string(kind == 'S' ? target(args[k]) : args[k]);
    }
    out += ";";
  }
  return out;
}

std::string StateText(const StateDef& s, bool standard) {
  // When standard is true, state targets are renumbered into main's numbering. For example, 50
  // stays 50, 52 becomes -1 and 57 becomes 54. The -1 matches no main state, because main's text
  // passes its numbers unchanged.
  auto target = [standard](intptr_t n) -> intptr_t {
    if (!standard || n < kFirstDropped) return n;
    return n < kFirstDropped + kDropped ? -1 : n - kDropped;
  };
  std::string out =
      "entry " + ListText(s.entry_list, s.entry_count, target) + " exit " + ListText(s.exit_list, s.exit_count, target);
  for (int t = 0; t < s.transition_count; ++t) {
    const TransitionDef& tr = s.transitions[t];
    // A guarded transition prints "guarded" but not its actions, so only its code and right are
    // compared.
    out += "\n on " + std::to_string(tr.code) + (tr.guarded ? " guarded" : "") + " right " + std::to_string(tr.right) +
           ": " + (tr.guarded ? std::string() : ListText(tr.funcs(), tr.action_count, target));
  }
  return out;
}

TEST(MonitorDisplayTables, MainMachineIsTheStandardOneWithoutAudioPaging) {
  const MachineDef* standard = FindMachineDefNamed("monitor_standard_sta_MonitorDisplay_000");
  const MachineDef* main = FindMachineDefNamed("monitor_main_sta_MonitorDisplay_000");
  ASSERT_NE(standard, nullptr);
  ASSERT_NE(main, nullptr);
  // Fixed counts: any state added to or removed from either machine fails here before the pairwise
  // comparison runs.
  ASSERT_EQ(standard->state_count, 58);
  ASSERT_EQ(main->state_count, 55);
  EXPECT_EQ(main->init_count, standard->init_count);
  for (int k = 0; k < main->state_count; ++k) {
    if (k == kMenu) continue;
    // Main state 51 is compared with standard state 54, and so on upward; states below 51 pair by
    // the same number.
    const int from = k < kFirstDropped ? k : k + kDropped;
    EXPECT_EQ(StateText(main->states[k], false), StateText(standard->states[from], true))
        << "main S" << k << " against standard S" << from;
  }
}

TEST(MonitorDisplayTables, MainMenuQueuesBackupsAndHasNoAudioPageOrLaunches) {
  const MachineDef* main = FindMachineDefNamed("monitor_main_sta_MonitorDisplay_000");
  ASSERT_NE(main, nullptr);
  const StateDef& menu = main->states[kMenu];
  std::set<int> codes;
  for (int t = 0; t < menu.transition_count; ++t) codes.insert(menu.transitions[t].code);
  // Press n arrives as event 1208 + n. The list covers two plain codes and presses 19, 49, 41 and
  // 36, none of which may appear in Menu.
  for (int gone : {2150, 2146, 1208 + 19, 1208 + 49, 1208 + 41, 1208 + 36}) EXPECT_EQ(codes.count(gone), 0u) << gone;
  struct Row {
    int press;
    const char* action;
    intptr_t a1;
  } rows[] = {{13, "rtQueueCentralEvent", 365},
              {37, "rtQueueCentralEvent", 366},
              {14, "rtQueueCentralEvent", 367},
              {26, "rtQueueCentralEvent", 368},
              {17, "rtsetstate", 41},
              {15, "rtsetstate", 8},
              {16, "rtsetstate", 31}};
  for (const Row& r : rows) {
    const TransitionDef* found = nullptr;
    for (int t = 0; t < menu.transition_count; ++t)
      if (menu.transitions[t].code == 1208 + r.press) found = &menu.transitions[t];
    ASSERT_NE(found, nullptr) << "press " << r.press;
    // Only the last action of the transition is compared, both its name and its first argument.
    const FuncEntry& last = found->funcs()[found->action_count - 1];
    EXPECT_STREQ(FindActionByFunction(last.action)->name, r.action) << "press " << r.press;
    EXPECT_EQ(last.a1, r.a1) << "press " << r.press;
  }
  // Staff from the main Menu (right 5, Staff) opens the whole staff list, after clearing the selection.
  const std::string menu_text = StateText(menu, false);
  // Exact text from StateText: right 5, then the two actions with all three arguments written out.
  EXPECT_NE(menu_text.find("on 1226 right 5: rtClearSavedSource 0 0 0;rtsetstate 37 0 0;"), std::string::npos)
      << menu_text;
  EXPECT_EQ(menu_text.find("rtCheckIsKV730"), std::string::npos);
  EXPECT_EQ(menu_text.find("rtCheckMonitorType"), std::string::npos);
}

// The rows that act on a right, by state: each needs it, and no other row
// of the machine needs any.
struct RightRows {
  int state;
  int right;
  // A value of 1000 or more is taken as the event code itself. Smaller values are presses. For
  // example, 1309 stays 1309 and 36 becomes 1244.
  std::vector<int> presses;  // press n is event 1208 + n; others listed as codes >= 1000
};

// States are numbered as in the standard machine; the main machine's test renumbers them. The two
// shared lists cover states with the same zone rows.
std::vector<RightRows> StandardRightRows() {
  const std::vector<int> zone_list = {10, 11, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30};
  const std::vector<int> filter = {10, 31, 32, 33, 34, 35};
  return {
      {8, kRightRedetect, {36, 37}},
      {35, kRightClock, {1309}},
      {10, kRightZone, {19}},
      {21, kRightZone, {46}},
      {22, kRightZone, {46}},
      {15, kRightZone, zone_list},
      {16, kRightZone, zone_list},
      {24, kRightZone, zone_list},
      {25, kRightZone, zone_list},
      {56, kRightZone, zone_list},
      {17, kRightZone, filter},
      {26, kRightZone, filter},
      {21, kRightMaster, {11, 21, 31, 47, 48}},
      {22, kRightMaster, {11, 14, 21, 24, 31, 33, 34, 39, 47, 48}},
      {23, kRightMaster, {11, 21, 31}},
      {55, kRightStation, {11, 12, 13, 16, 17, 20, 21}},
      {57, kRightStation, {31, 32, 33, 34, 35}},
      {11, kRightPatient, {10, 11}},
      {18, kRightPatient, {10, 11}},
      {19, kRightPatient, {10, 11}},
      {41, kRightPatient, {17}},
      {2, kRightStaff, {18}},
      {11, kRightStaff, {32}},
      {18, kRightStaff, {32}},
      {19, kRightStaff, {32}},
      {41, kRightStaff, {18}},
  };
}

void ExpectRights(const MachineDef* m, const std::vector<RightRows>& rows) {
  size_t listed = 0;
  for (const RightRows& r : rows) {
    for (int p : r.presses) {
      // Turns each listed press into its event code using the same 1000 cut-off as the field
      // comment.
      const int code = p >= 1000 ? p : 1208 + p;
      const StateDef& st = m->states[r.state];
      int found = -1;
      for (int t = 0; t < st.transition_count; ++t)
        if (st.transitions[t].code == code) found = st.transitions[t].right;
      EXPECT_EQ(found, r.right) << m->name << " S" << r.state << " event " << code;
      ++listed;
    }
  }
  size_t guarded = 0;
  for (int k = 0; k < m->state_count; ++k)
    for (int t = 0; t < m->states[k].transition_count; ++t) guarded += m->states[k].transitions[t].right != 0;
  EXPECT_EQ(guarded, listed) << m->name << ": rows needing a right beyond the listed ones";
}

TEST(MonitorDisplayTables, RowsThatActOnARightNeedIt) {
  const MachineDef* standard = FindMachineDefNamed("monitor_standard_sta_MonitorDisplay_000");
  const MachineDef* main = FindMachineDefNamed("monitor_main_sta_MonitorDisplay_000");
  ASSERT_NE(standard, nullptr);
  ASSERT_NE(main, nullptr);
  ExpectRights(standard, StandardRightRows());
  std::vector<RightRows> renumbered = StandardRightRows();
  for (RightRows& r : renumbered)
    if (r.state >= kFirstDropped + kDropped) r.state -= kDropped;
  ExpectRights(main, renumbered);
}

}  // namespace
