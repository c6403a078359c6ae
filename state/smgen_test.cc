// The table generator run on machine sources written for the test: good ones
// give tables, bad ones stop with "file:line: message".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/test_support.h"

namespace {

using testing_support::RunProgram;
using testing_support::TempDir;

// Runs the generator as a separate program on machine sources written into a temporary directory,
// then checks its exit status, its printed messages and the text of the generated table file.
// Every test but the last goes through Generate: it writes the machine source as m.sm and, when
// one is given, a device catalogue as c.dev, then runs the program and collects what it printed.
// The tests search the generated C++ for exact row and entry literals, so any change in the
// generator's layout breaks them even where the tables mean the same. Error tests match each
// message after the temporary directory's path, which the generator puts in front of every file
// name.
struct Result {
  // Exit status of the generator; the tests expect 0 for a source it accepts and 1 for one it
  // rejects.
  int status;
  // Everything the program printed, where the error messages are searched.
  std::string output;
  // Contents of out.cc, left empty unless the status was 0.
  std::string generated;
};

// Passes both output paths first and the source files last. The catalogue is passed only when its
// text is non-empty, so an empty string means no catalogue at all rather than an empty catalogue
// file.
Result Generate(const TempDir& dir, const std::string& machines, const std::string& catalogue = "") {
  dir.Write("m.sm", machines);
  std::vector<std::string> argv = {SMGEN_PATH, "--out-cc",        dir.File("out.cc"),
                                   "--out-h",  dir.File("out.h"), dir.File("m.sm")};
  if (!catalogue.empty()) {
    dir.Write("c.dev", catalogue);
    argv.push_back(dir.File("c.dev"));
  }
  Result r;
  r.status = RunProgram(argv, &r.output);
  // out.cc is read only on success, because a rejected source may leave no file to read.
  if (r.status == 0) r.generated = dir.Read("out.cc");
  return r;
}

// Uses backquoted and bare action names, an init list, entry and exit lists, a code followed by
// its event's name in parentheses, lists joined by commas and "and", runs with "to", a "needs"
// right, and a text argument with escaped quotes and a comma inside it.
const char kGood[] =
    "# a comment\n"
    "`mod` `Good`, side any, init `rtTimer` (3); `rtsetstate` (1):\n"
    "- S0, entry `rtTimer` (5), exit `rtTimer` ()\n"
    "  - on 302 -> `rtsetstate` (1)\n"
    "- S1\n"
    "  - on 305 (TimeUpdate) -> `rtRecordEvent` (\"Time, \\\"changed\\\"\"); `rtsetstate` ()\n"
    "  - on 306, 307 and 308 -> rtsetstate\n"
    "  - on 1208 to 1210, 1300 -> rtsetstate\n"
    "  - on 1400 needs Redetect -> rtsetstate\n";

// The accepted source must give the machine's definition, and its escaped text must reach the
// table as a C string literal cast to intptr_t, with its quotes and comma intact.
TEST(MachineGenerator, AcceptsTheListingNotation) {
  TempDir dir;
  Result r = Generate(dir, kGood);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.generated.find("const MachineDef mod_sta_Good_000 = {"), std::string::npos);
  EXPECT_NE(r.generated.find("{&rtRecordEvent, reinterpret_cast<intptr_t>(\"Time, \\\"changed\\\"\"), 0, 0}"),
            std::string::npos);
  // Three codes on one line make three transitions, a run "1208 to 1210"
  // three more; 9 in S1 in all.
  EXPECT_NE(r.generated.find("{306, 0, 1, "), std::string::npos);
  // Each row begins with its event code, so every code of a list or a run shows up as a row of its
  // own.
  EXPECT_NE(r.generated.find("{308, 0, 1, "), std::string::npos);
  EXPECT_NE(r.generated.find("{1209, 0, 1, "), std::string::npos);
  EXPECT_NE(r.generated.find("{1300, 0, 1, "), std::string::npos);
  EXPECT_NE(r.generated.find(", 0, 0, 9},"), std::string::npos);
  // A row that needs a right carries it (Redetect is right 7).
  EXPECT_NE(r.generated.find("{1400, 0, 1, L"), std::string::npos);
  EXPECT_NE(r.generated.find(", 7},"), std::string::npos);
}

// A name in a provider position becomes an address-of expression cast to intptr_t, and any
// argument slot that is left out is written as 0.
TEST(MachineGenerator, ProvidersPassAsFunctionPointers) {
  TempDir dir;
  Result r = Generate(
      dir, "`m` `A`, side any:\n- S0, entry rtButtonFunc (39, MoreCalls, 5); rtButtonColorFunc (4, AnyCallColor)\n");
  ASSERT_EQ(r.status, 0) << r.output;
  // rtButtonFunc is given three arguments here, so all three slots are filled; rtButtonColorFunc
  // is given two, so its last slot is 0.
  EXPECT_NE(r.generated.find("{&rtButtonFunc, 39, reinterpret_cast<intptr_t>(&MoreCalls), 5}"), std::string::npos)
      << r.generated;
  EXPECT_NE(r.generated.find("{&rtButtonColorFunc, 4, reinterpret_cast<intptr_t>(&AnyCallColor), 0}"),
            std::string::npos);
}

// Blocks, "in turn", sets with "except", a set made from another, a
// state's own row replacing the set's, and ranges spread over press runs.
TEST(MachineGenerator, ExpandsBlocksAndTransitionSets) {
  TempDir dir;
  // draw expands to rtTimer (7) and then one rtQueueEventWithArg for each of 20, 21 and 22,
  // because of "in turn". Set more takes home without 1207 and adds 1300. In S0 its own 1203
  // replaces the 1203 of home. S1 takes home without 1201, and its press run spreads the codes 40
  // and 41 one to each press.
  Result r = Generate(dir,
                      "block draw = rtTimer (7); rtQueueEventWithArg (20 to 22, 5) in turn\n"
                      "set home:\n"
                      "  - on 1201 -> rtsetstate (0)\n"
                      "  - on 1203, 1207 -> rtsetstate (1)\n"
                      "set more:\n"
                      "  - with home except 1207\n"
                      "  - on 1300 -> draw\n"
                      "`m` `A`, side any:\n"
                      "- S0, entry draw; rtFlush\n"
                      "  - with more\n"
                      "  - on 1203 -> rtTimer (9)\n"
                      "- S1\n"
                      "  - with home except 1201\n"
                      "  - on press 3 to 4 -> rtQueueEvent (40 to 41) respectively\n");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string& g = r.generated;
  // S0 entry: the block's timer, three queued events in turn, the flush.
  EXPECT_NE(g.find("{&rtTimer, 7, 0, 0},{&rtQueueEventWithArg, 20, 5, 0},{&rtQueueEventWithArg, 21, 5, 0},"
                   "{&rtQueueEventWithArg, 22, 5, 0},{&rtFlush, 0, 0, 0},"),
            std::string::npos)
      << g;
  // S0: its own 1203, then 1201 and 1300 from the sets (1207 excepted); S1:
  // 1211, 1212 spread, then 1203 and 1207.
  const size_t s0 = g.find("{1203, 0, 1, ");
  ASSERT_NE(s0, std::string::npos);
  // Searching from S0's first row means the 1201 found must lie in S0 or after it, and not earlier
  // in the file.
  EXPECT_NE(g.find("{1201, 0, 1, ", s0), std::string::npos);
  // The third field is 4 because draw expands to four actions in the 1300 row.
  EXPECT_NE(g.find("{1300, 0, 4, "), std::string::npos);
  // One queued code for each of the two press rows, because "respectively" pairs the codes with
  // the presses.
  EXPECT_NE(g.find("{&rtQueueEvent, 40, 0, 0}"), std::string::npos);
  EXPECT_NE(g.find("{&rtQueueEvent, 41, 0, 0}"), std::string::npos);
  EXPECT_NE(g.find("{1212, 0, 1, "), std::string::npos);
  // Searching from S1's first row finds no 1201, so "except 1201" removed it from S1 while S0
  // still has it.
  EXPECT_EQ(g.find("{1201, 0, 1, ", g.find("{1211, 0, 1, ")), std::string::npos) << "1201 excepted in S1";
  // The 5 is S0's five entry actions: the four from draw and rtFlush.
  EXPECT_NE(g.find(", 5, 0, 3},{"), std::string::npos) << "S0 has three transitions";
  // The ",};" that follows shows this is the last state row, which belongs to S1.
  EXPECT_NE(g.find(", 0, 0, 4},};"), std::string::npos) << "S1 has four transitions";
}

// A set with a parameter, used with a number and "then": the actions follow
// each row's own, and a last action the row already ends with runs once.
TEST(MachineGenerator, SetParametersAndThen) {
  TempDir dir;
  // limit becomes 12. The "then" list is added after the row's own actions, but the row already
  // ends with rtQueueEvent (1204), so that action is written once and the row has three actions.
  Result r = Generate(dir,
                      "set typing (limit):\n"
                      "  - on press 0 -> rtQueueEventWithArg (1300, limit); rtQueueEvent (1204)\n"
                      "`m` `A`, side any:\n"
                      "- S0\n"
                      "  - with typing (12) then rtTimer (5); rtQueueEvent (1204)\n");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.generated.find("{{&rtQueueEventWithArg, 1300, 12, 0},{&rtTimer, 5, 0, 0},{&rtQueueEvent, 1204, 0, 0},};"),
            std::string::npos)
      << r.generated;
  TempDir bad;
  Result missing = Generate(bad,
                            "set typing (limit):\n  - on 5 -> rtTimer (limit)\n`m` `A`, side any:\n- S0\n"
                            "  - with typing\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("m.sm:5: set typing takes 1 numbers"), std::string::npos) << missing.output;
}

// An event's name stands wherever its code does: rows, runs, "except",
// "no", "= code" and event arguments; the tables are those of the numbers.
TEST(MachineGenerator, EventNamesReadAsTheirCodes) {
  // Uses numbers throughout, including an entry argument, a run, an "except", an inherited machine
  // B with "= code" and "no", and an event argument.
  const std::string by_number =
      "set s:\n"
      "  - on 308 -> rtsetstate (0)\n"
      "  - on 310 -> rtsetstate (1)\n"
      "`m` `A`, side any:\n"
      "- S0, entry rtQueueEvent (305)\n"
      "  - with s except 310\n"
      "  - on 307 (CallStart), 309 and 1627 to 1629 -> rtQueueEventWithArg (1065, 4)\n"
      "- S1\n"
      "  - on 315 -> rtsetstate (0)\n"
      "`m` `B`, side any:\n"
      "= like `m` `A`\n"
      "= code 1630 for 1627\n"
      "- S0\n"
      "  - no 309\n";
  std::string by_name = by_number;
  // Each pair swaps one numeric spelling for the event's name. The patterns are wide enough to
  // touch only their intended place, for example "(305)" changes the entry argument but no row.
  for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{{"(305)", "(TimeUpdate)"},
                                                                                   {"on 308", "on CallEnd"},
                                                                                   {"310", "FaultEnd"},
                                                                                   {"307 (CallStart)", "CallStart"},
                                                                                   {"309 and", "FaultStart and"},
                                                                                   {"1627 to 1629", "Dial0 to Dial2"},
                                                                                   {"(1065,", "(TransmitterLeaving,"},
                                                                                   {"on 315", "on AttendRequest"},
                                                                                   {"1630 for 1627", "Dial3 for Dial0"},
                                                                                   {"no 309", "no FaultStart"}}) {
    // Fails if a pattern is missing, so every swap really happens and the comparison below cannot
    // pass on an unchanged source.
    ASSERT_NE(by_name.find(code), std::string::npos) << code;
    // Replaces every occurrence, for instance both spellings of 310 (the row and the except). No
    // name contains its own pattern, so the loop ends.
    for (size_t at; (at = by_name.find(code)) != std::string::npos;) by_name.replace(at, code.size(), name);
  }
  TempDir numbers, names;
  Result a = Generate(numbers, by_number);
  Result b = Generate(names, by_name);
  ASSERT_EQ(a.status, 0) << a.output;
  ASSERT_EQ(b.status, 0) << b.output << by_name;
  // Byte-for-byte equal output shows that names are read purely as their codes.
  EXPECT_EQ(a.generated, b.generated);
  EXPECT_NE(b.generated.find("{&rtQueueEvent, 305, 0, 0}"), std::string::npos) << b.generated;
  EXPECT_NE(b.generated.find("{&rtQueueEventWithArg, 1065, 4, 0}"), std::string::npos);
  // Dial0 to Dial2 must still run up to 1629.
  EXPECT_NE(b.generated.find("{1629, 0, 1, "), std::string::npos);
  // In B, "= code Dial3 for Dial0" must have put 1630 in place of 1627.
  EXPECT_NE(b.generated.find("{1630, 0, 1, "), std::string::npos);
}

TEST(MachineGenerator, RejectsBadSourcesWithFileAndLine) {
  // Each case has a label for failure output, a machine source, a catalogue (an empty one means
  // none is passed) and the message expected after the path.
  struct Case {
    const char* what;
    std::string machines;
    std::string catalogue;
    std::string message;  // after the file name
  } cases[] = {
      {"unknown action", "`m` `A`, side any:\n- S0\n  - on 10 -> `rtNoSuchThing` ()\n", "",
       "m.sm:3: unknown action rtNoSuchThing"},
      {"state target", "`m` `A`, side any:\n- S0\n  - on 10 -> `rtsetstate` (2)\n- S1\n", "",
       "m.sm:3: rtsetstate argument 1: no state S2 in m A"},
      {"state order", "`m` `A`, side any:\n- S0\n- S2\n", "", "m.sm:3: state S2 out of order: expected S1"},
      {"event code range", "`m` `A`, side any:\n- S0\n  - on 40000 -> `rtTimer` (1)\n", "",
       "m.sm:3: event code 40000 out of range 1-32767"},
      {"event argument range", "`m` `A`, side any:\n- S0\n  - on 10 -> `rtQueueEvent` (0)\n", "",
       "m.sm:3: rtQueueEvent argument 1: event code 0 out of range 1-32767"},
      {"text where a number goes", "`m` `A`, side any:\n- S0, entry `rtTimer` (\"five\")\n", "",
       "m.sm:2: rtTimer argument 1 must be a number"},
      {"number where a text goes", "`m` `A`, side any:\n- S0, entry `rtRecordEvent` (5)\n", "",
       "m.sm:2: rtRecordEvent argument 1 must be a text in double quotes"},
      {"argument not taken", "`m` `A`, side any:\n- S0, entry `rtReap` (1)\n", "",
       "m.sm:2: rtReap argument 1 is not taken"},
      {"provider of another kind", "`m` `A`, side any:\n- S0, entry `rtButtonFunc` (0, AnyCallColor)\n", "",
       "m.sm:2: rtButtonFunc argument 2: AnyCallColor is a colour provider, not a text provider"},
      {"unregistered provider", "`m` `A`, side any:\n- S0, entry `rtButtonColorFunc` (0, NoSuchColour)\n", "",
       "m.sm:2: rtButtonColorFunc argument 2 must name a registered colour provider"},
      {"number where a provider goes", "`m` `A`, side any:\n- S0, entry `rtButtonFunc` (0, 5)\n", "",
       "m.sm:2: rtButtonFunc argument 2 must name a registered text provider"},
      {"bad side", "`m` `A`, side C:\n- S0\n", "", "m.sm:1: side must be any, A or B"},
      {"transition first", "`m` `A`, side any:\n  - on 10 -> `rtTimer` (1)\n", "",
       "m.sm:2: a transition before the first state"},
      {"duplicate machine", "`m` `A`, side any:\n- S0\n`m` `A`, side any:\n- S0\n", "",
       "m.sm:3: machine m A already defined at"},
      {"unknown base", "`m` `A`, side any:\n= like `m` `Nope`\n", "", "m.sm:2: '= like' names unknown machine m Nope"},
      {"a placeholder in place of rows", "`m` `A`, side any:\n= pending\n", "",
       "m.sm:2: substitutions need a '= like' line first"},
      {"substitution that finds nothing",
       "`m` `A`, side any:\n- S0\n  - on 5 -> rtTimer(1)\n"
       "`m` `B`, side any:\n= like `m` `A`\n= code 7 for 6\n",
       "", "m.sm:6: '= code' finds no transition on 6"},
      {"run that goes down", "`m` `A`, side any:\n- S0\n  - on 1210 to 1208 -> `rtTimer` (1)\n", "",
       "m.sm:3: expected a higher event code up to 32767 after 'to'"},
      {"unknown set", "`m` `A`, side any:\n- S0\n  - with nope\n", "", "m.sm:3: unknown set nope"},
      {"excepting a code the set lacks",
       "set s:\n  - on 5 -> rtTimer (1)\n`m` `A`, side any:\n- S0\n  - with s except 6\n", "",
       "m.sm:5: set s has no row on 6"},
      {"an event twice after expansion",
       "set s:\n  - on 5 -> rtTimer (1)\n`m` `A`, side any:\n- S0\n  - with s\n"
       "  - on 6 -> rtTimer (1)\n  - on 6 -> rtTimer (2)\n",
       "", "m.sm:7: event 6 twice in S0 of m A"},
      {"range longer than the run", "`m` `A`, side any:\n- S0\n  - on press 1 to 2 -> rtQueueEvent (40 to 42)\n", "",
       "m.sm:3: a range of rtQueueEvent needs 'in turn' or as many codes as values"},
      {"in turn without a range", "`m` `A`, side any:\n- S0, entry rtTimer (1) in turn\n", "",
       "m.sm:2: rtTimer in turn has no range"},
      {"a target into dropped states",
       "`m` `A`, side any:\n- S0\n  - on 5 -> rtsetstate (1)\n- S1\n- S2\n"
       "`m` `B`, side any:\n= like `m` `A`\n= drop S1\n",
       "", "m.sm:3: rtsetstate argument 1: no state S-1 in m B"},
      {"removing a row the base lacks",
       "`m` `A`, side any:\n- S0\n  - on 5 -> rtTimer (1)\n"
       "`m` `B`, side any:\n= like `m` `A`\n- S0\n  - no 6\n",
       "", "m.sm:6: 'no' finds no row on 6 in S0"},
      {"unknown right", "`m` `A`, side any:\n- S0\n  - on 5 needs Transmitter -> rtTimer (1)\n", "",
       "m.sm:3: 'needs' names a right"},
      {"wrong event name", "`m` `A`, side any:\n- S0\n  - on 305 (Repair) -> `rtTimer` (1)\n", "",
       "m.sm:3: event 305 is TimeUpdate, not Repair"},
      {"a name no event has", "`m` `A`, side any:\n- S0\n  - on CallStarts -> `rtTimer` (1)\n", "",
       "m.sm:3: expected an event code or an event's name after 'on'"},
      {"an event name where a number goes", "`m` `A`, side any:\n- S0, entry `rtTimer` (CallStart)\n", "",
       "m.sm:2: rtTimer argument 1 is not an event code: CallStart names one"},
      {"unterminated text", "`m` `A`, side any:\n- S0, entry `rtRecordEvent` (\"open)\n", "",
       "m.sm:2: unterminated text"},
      {"catalogue count", "`m` `A`, side any:\n- S0\n", "| 7 | `Dev` | 2 | `m` `A` |\n",
       "c.dev:1: device Dev lists 1 machines, count says 2"},
      {"catalogue unknown machine", "`m` `A`, side any:\n- S0\n", "| 7 | `Dev` | 2 | `m` `A`, `B` |\n",
       "c.dev:1: device Dev names unknown machine m B"},
      {"machine in no device", "`m` `A`, side any:\n- S0\n`m` `B`, side any:\n- S0\n", "| 7 | `Dev` | 1 | `m` `A` |\n",
       "m.sm:3: machine m B is in no device"},
      {"catalogue duplicate type", "`m` `A`, side any:\n- S0\n",
       "| 7 | `Dev` | 1 | `m` `A` |\n| 7 | `Other` | 1 | `m` `A` |\n", "c.dev:2: device type 7 used twice"},
  };
  // Each case uses a fresh directory, so output files and paths from one case never reach the
  // next.
  for (const Case& c : cases) {
    TempDir dir;
    Result r = Generate(dir, c.machines, c.catalogue);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.output;
    // find matches a prefix, so messages that go on with more text (such as where a machine was
    // first defined) only need their start written here.
    EXPECT_NE(r.output.find(dir.path() + "/" + c.message), std::string::npos) << c.what << ": got\n" << r.output;
  }
}

// Each source goes exactly one past a limit of 127: 128 transitions in one state, and 128 actions
// in one entry list.
TEST(MachineGenerator, RejectsCountsBeyondTheRecordLimits) {
  std::string many = "`m` `A`, side any:\n- S0\n";
  // Codes 1 to 128 are all distinct, so the only fault is the count.
  for (int code = 1; code <= 128; ++code) many += "  - on " + std::to_string(code) + " -> `rtTimer` (1)\n";
  std::string longlist = "`m` `A`, side any:\n- S0, entry ";
  for (int i = 0; i < 128; ++i) longlist += std::string(i ? "; " : "") + "`rtTimer` (1)";
  longlist += "\n";
  struct Case {
    std::string source, message;
  } cases[] = {{many, "m.sm:2: more than 127 transitions in one state"},
               {longlist, "m.sm:2: entry list longer than 127 rows"}};
  for (const Case& c : cases) {
    TempDir dir;
    Result r = Generate(dir, c.source);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

// Runs the generator over every shipped .sm and .dev file at once and checks the totals in the
// header it writes.
TEST(MachineGenerator, TheShippedSourcesGenerate) {
  TempDir dir;
  std::string machines = MACHINES_DIR;
  std::string output;
  std::vector<std::string> argv = {SMGEN_PATH, "--out-cc", dir.File("t.cc"), "--out-h", dir.File("t.h")};
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(machines)) {
    std::string ext = entry.path().extension().string();
    // Files with any other extension in the directory are ignored.
    if (ext == ".sm" || ext == ".dev") files.push_back(entry.path().string());
  }
  // Sorting fixes the argument order whatever order the directory listing gives.
  std::sort(files.begin(), files.end());
  argv.insert(argv.end(), files.begin(), files.end());
  // Five fixed arguments come first, so this requires at least sixteen shipped files.
  ASSERT_GT(argv.size(), 20u);
  ASSERT_EQ(RunProgram(argv, &output), 0) << output;
  // Adding or removing a shipped machine or device definition changes these totals, and the
  // expected counts here must change with them.
  EXPECT_NE(dir.Read("t.h").find("kMachineCount = 234;"), std::string::npos);
  EXPECT_NE(dir.Read("t.h").find("kDeviceDefCount = 42;"), std::string::npos);
}

}  // namespace
