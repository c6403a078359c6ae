/*
 * Tests the region table through screen lines. A parameter table applies a line after earlier ones
 * and checks the action, type, state and order that result. Other tests cover the fields each kind
 * of line sets, the connection commands, and the hit test. The hit-test cases include corners at
 * the ends of 32 bits and the once-only local-setup press. Every test builds a fresh RegionTable,
 * so no state passes between cases.
 */
#include "panel/regions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace panel {
namespace {

using Kind = LineAction::Kind;

// One line applied to a table that already holds the lines before it.
struct LineCase {
  const char* name;
  // Applied in turn before line, with their actions unchecked.
  std::vector<std::string> before;
  std::string line;
  Kind kind;
  // -1 skips the type and state checks, for ids outside the table.
  int region;              // region to inspect, -1 none
  int32_t type;            // its type afterwards
  int32_t state;           // its state afterwards
  std::vector<int> order;  // the order afterwards
};

class LineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTable, AppliesToRegionFieldsStateAndOrder) {
  const LineCase& c = GetParam();
  RegionTable regions;
  // Every line, earlier or under test, has its '|' replaced by 10.0.0.5.
  for (const std::string& l : c.before) ApplyLineText(regions, l, "10.0.0.5");
  LineAction a = ApplyLineText(regions, c.line, "10.0.0.5");
  EXPECT_EQ(a.kind, c.kind);
  if (c.region >= 0) {
    EXPECT_EQ(regions.at(c.region).type, c.type);
    EXPECT_EQ(regions.at(c.region).state, c.state);
  }
  EXPECT_EQ(regions.Order(), c.order);
}

// Two B lines, for regions 20 and 30 at different places.
const char* kB20 = "B 1 20 10 10 110 60 \"Calls\" 3 10066329 0";
const char* kB30 = "B 1 30 10 70 110 120 \"Faults\" 0 10066329 0";

// Redefining 20 after 30 keeps [20,30], since Advance skips an active id, and R on a free region
// still reports kRegion. A zero-width B2 and a zero-height B are refused while a zero-width WL is
// kept. Id 253 falls outside the table.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTable,
    ::testing::Values(
        LineCase{"b_defines_one_text_button", {}, kB20, Kind::kRegion, 20, kTypeButton, kDefined, {20}},
        LineCase{"second_b_replaces_in_place", {kB20, kB30}, kB20, Kind::kRegion, 20, kTypeButton, kDefined, {20, 30}},
        LineCase{"r_clears_and_leaves_order",
                 {kB20, kB30},
                 "R 1 20 10 10 110 60",
                 Kind::kRegion,
                 20,
                 kTypeNone,
                 kFree,
                 {30}},
        LineCase{
            "r_on_free_region_changes_nothing", {kB30}, "R 1 20 0 0 0 0", Kind::kRegion, 20, kTypeNone, kFree, {30}},
        LineCase{"b2_without_width_ignored",
                 {},
                 "B2 1 5 10 10 10 60 \"a\" \"b\" 1 2 3 4",
                 Kind::kIgnored,
                 5,
                 kTypeNone,
                 kFree,
                 {}},
        LineCase{
            "b_without_height_ignored", {}, "B 1 5 10 60 50 60 \"a\" 0 1 2", Kind::kIgnored, 5, kTypeNone, kFree, {}},
        LineCase{"wl_without_width_applied",
                 {},
                 "WL 60 10 10 10 40 1 2 3 4 5 5000268 0",
                 Kind::kRegion,
                 60,
                 kTypeMapWidget,
                 kDefined,
                 {60}},
        LineCase{"b2sm_small_two_part",
                 {},
                 "B2SM 1 7 0 0 90 40 \"Bed 1\" \"Call\" 1 2 3 4",
                 Kind::kRegion,
                 7,
                 kTypeButton2Small,
                 kDefined,
                 {7}},
        LineCase{"ic_cached_picture",
                 {},
                 "IC 120 0 0 400 300 \"http://|/blob/4.png\" 0",
                 Kind::kRegion,
                 120,
                 kTypeCachedPicture,
                 kDefined,
                 {120}},
        LineCase{"id_outside_table_ignored", {}, "B 1 253 10 10 110 60 \"x\" 0 1 2", Kind::kIgnored, -1, 0, 0, {}},
        LineCase{
            "negative_id_ignored", {}, "WI -1 10 10 110 60 \"n\" \"c\" 1 2 3 4 5 6 7 0", Kind::kIgnored, -1, 0, 0, {}},
        LineCase{"short_line_ignored", {}, "B 1 20 10 10 110 60 \"Calls\" 3", Kind::kIgnored, 20, kTypeNone, kFree, {}},
        LineCase{
            "unquoted_text_ignored", {}, "B 1 20 10 10 110 60 Calls 3 1 2", Kind::kIgnored, 20, kTypeNone, kFree, {}},
        LineCase{"c_clears_everything", {kB20, kB30}, "C 1", Kind::kClear, 20, kTypeNone, kFree, {}},
        LineCase{"x_clears_and_exits", {kB20}, "X", Kind::kExit, 20, kTypeNone, kFree, {}},
        LineCase{"f_flushes_and_keeps", {kB20}, "F", Kind::kFlush, 20, kTypeButton, kDefined, {20}},
        LineCase{"ignored_keywords", {kB20}, "AUFE 4000", Kind::kIgnored, 20, kTypeButton, kDefined, {20}},
        LineCase{"keyword_not_a_word", {kB20}, "12 B", Kind::kIgnored, 20, kTypeButton, kDefined, {20}},
        LineCase{"empty_line", {kB20}, "", Kind::kIgnored, 20, kTypeButton, kDefined, {20}}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

TEST(Lines, FieldsLandWhereTheLineNamesThem) {
  RegionTable regions;
  // The checks below write 16711680 as 0xFF0000 and 10066329 as 0x999999: the flash colour, then
  // the face.
  ApplyLineText(regions, "B4 2 9 10 20 310 120 \"Room 4\" \"Bath\" \"12:01\" \"Ann\" 16711680 10066329 0 16777215",
                "h");
  // A reference, so it also shows the later redefinition of region 9.
  const Region& b4 = regions.at(9);
  EXPECT_EQ(b4.type, kTypeButton4);
  EXPECT_EQ((std::vector<int>{b4.x1, b4.y1, b4.x2, b4.y2}), (std::vector<int>{10, 20, 310, 120}));
  EXPECT_EQ(b4.text[0], "Room 4");
  EXPECT_EQ(b4.text[3], "Ann");
  EXPECT_EQ(b4.second, 0xFF0000);
  EXPECT_EQ(b4.face, 0x999999);
  EXPECT_EQ(b4.text2_colour, 0xFFFFFF);

  // WI's two texts are followed by face, text colour, four segments, flash colour and flags, in
  // that order.
  ApplyLineText(regions, "WI 55 0 0 100 80 \"Room 1\" \"Help\" 11 12 21 22 23 24 10066329 6", "h");
  const Region& wi = regions.at(55);
  EXPECT_EQ(wi.text[1], "Help");
  EXPECT_EQ(wi.face, 11);
  EXPECT_EQ(wi.text1_colour, 12);
  EXPECT_EQ((std::vector<int>{wi.segment[0], wi.segment[1], wi.segment[2], wi.segment[3]}),
            (std::vector<int>{21, 22, 23, 24}));
  EXPECT_EQ(wi.second, 0x999999);
  EXPECT_EQ(wi.flash_flags, 6);

  // A redefinition overwrites only what the line names.
  ApplyLineText(regions, "B2 1 9 10 20 310 120 \"A\" \"B\" 1 2 3 4", "h");
  EXPECT_EQ(b4.type, kTypeButton2);
  EXPECT_EQ(b4.text[1], "B");
  // B2 copies only two texts, so the fourth one from B4 stays.
  EXPECT_EQ(b4.text[3], "Ann");
}

TEST(Lines, ConnectionLinesCarryTheirValues) {
  RegionTable regions;
  LineAction tone = ApplyLineText(regions, "T 3 ", "h");
  EXPECT_EQ(tone.kind, Kind::kTone);
  EXPECT_EQ(tone.number, 3);
  // Sounds run 0-12, so 13 and -1 are both ignored.
  EXPECT_EQ(ApplyLineText(regions, "T 13 ", "h").kind, Kind::kIgnored);
  EXPECT_EQ(ApplyLineText(regions, "T -1", "h").kind, Kind::kIgnored);
  EXPECT_EQ(ApplyLineText(regions, "P", "h").kind, Kind::kPoll);

  // Host, display number and an empty guid, in that order.
  LineAction go = ApplyLineText(regions, "G \"127.0.0.1\" 1 \"\"", "h");
  EXPECT_EQ(go.kind, Kind::kGoto);
  EXPECT_EQ(go.host, "127.0.0.1");
  EXPECT_EQ(go.number, 1);
  EXPECT_EQ(go.guid, "");

  LineAction url = ApplyLineText(regions, "U \"http://|/maintenance.php\"", "127.0.0.1");
  EXPECT_EQ(url.kind, Kind::kOpenUrl);
  EXPECT_EQ(url.text, "http://127.0.0.1/maintenance.php");

  std::string refusal = "ERROR event monitor index in use " + std::string(400, 'x');
  LineAction error = ApplyLineText(regions, refusal, "h");
  EXPECT_EQ(error.kind, Kind::kError);
  // Cut to 254 characters.
  EXPECT_EQ(error.text, refusal.substr(0, 254));

  ApplyLineText(regions, "I 121 0 0 40 40 \"http://|/icons_/pin.png\" 0", "10.1.2.3");
  EXPECT_EQ(regions.at(121).text[0], "http://10.1.2.3/icons_/pin.png");
}

// Region 10 at (100,100)-(200,200); region 11 at (150,150)-(250,250)
// activated after it.
struct PressCase {
  const char* name;
  int x, y;
  PressResult::Kind kind;
  int id;
};

class PressTable : public ::testing::TestWithParam<PressCase> {};

TEST_P(PressTable, FindsTheRegion) {
  RegionTable regions;
  ApplyLineText(regions, "B 1 10 100 100 200 200 \"a\" 0 0 0", "h");
  ApplyLineText(regions, "B 1 11 150 150 250 250 \"b\" 0 0 0", "h");
  // No remembered press, so no region is skipped.
  int remembered = kOrderEmpty;
  PressResult r = HitTest(regions, GetParam().x, GetParam().y, &remembered);
  EXPECT_EQ(r.kind, GetParam().kind);
  // kNothing carries no id worth checking.
  if (r.kind != PressResult::kNothing) {
    EXPECT_EQ(r.id, GetParam().id);
  }
}

// Region 10 spans 100-200, so 105 is more than 4 px inside and hits while 103 is only near. 80 is
// within 25 px and near, while 70 is 30 px off and nowhere. At (152,170) the newer region 11's
// left edge is only 2 px away, so the press falls to region 10.
INSTANTIATE_TEST_SUITE_P(
    Presses, PressTable,
    ::testing::Values(PressCase{"inside", 120, 120, PressResult::kRegion, 10},
                      PressCase{"three_px_inside_left_edge", 103, 120, PressResult::kNothing, 0},
                      PressCase{"three_px_inside_top_edge", 120, 103, PressResult::kNothing, 0},
                      PressCase{"five_px_inside", 105, 105, PressResult::kRegion, 10},
                      PressCase{"twenty_px_outside", 80, 120, PressResult::kNothing, 0},
                      PressCase{"thirty_px_from_all", 70, 120, PressResult::kNowhere, kPressNowhere},
                      PressCase{"far_below", 120, 400, PressResult::kNowhere, kPressNowhere},
                      PressCase{"overlap_takes_last_activated", 175, 175, PressResult::kRegion, 11},
                      PressCase{"rim_of_newer_falls_to_older", 152, 170, PressResult::kRegion, 10}),
    [](const ::testing::TestParamInfo<PressCase>& i) { return std::string(i.param.name); });

// Corners at the ends of 32 bits: the margins around them must not wrap,
// or a press on the region falls through to "nowhere" (or worse).
TEST(Presses, ExtremeCornersStillTakeThePressesOnThem) {
  // x2 + 25 on 2147483640 and x1 - 25 on -2147483640 would wrap in 32 bits. The last region lies
  // far from its press, so nowhere is the right answer there.
  const struct {
    const char* line;
    int x, y;
    PressResult::Kind kind;
  } cases[] = {
      {"B 0 1 10 10 2147483640 300 \"edge\" 0 255 16777215", 100, 100, PressResult::kRegion},
      {"B 0 1 -2147483648 -2147483648 2147483647 2147483647 \"big\" 3 255 16777215", 400, 240, PressResult::kRegion},
      {"B 0 1 -2147483640 0 100 100 \"x\" 0 0 0", 50, 50, PressResult::kRegion},
      {"B 0 1 2147483000 2147483000 2147483647 2147483647 \"far\" 0 0 0", 100, 100, PressResult::kNowhere},
  };
  for (const auto& c : cases) {
    RegionTable regions;
    // Each line must define its region, or the hit test would run on an empty table.
    ASSERT_EQ(ApplyLineText(regions, c.line, "h").kind, LineAction::kRegion) << c.line;
    int remembered = kOrderEmpty;
    EXPECT_EQ(HitTest(regions, c.x, c.y, &remembered).kind, c.kind) << c.line;
  }
}

TEST(Presses, LocalSetupRunsOnceUntilAnotherPress) {
  RegionTable regions;
  // Region 0 spans (10,0)-(400,300).
  regions.SetLocalSetupArea(10, 0, 400, 300);
  int remembered = kOrderEmpty;
  EXPECT_EQ(HitTest(regions, 100, 100, &remembered).kind, PressResult::kLocalSetup);
  // Region 0 is remembered now, so the same press again does nothing.
  EXPECT_EQ(HitTest(regions, 100, 100, &remembered).kind, PressResult::kNothing);
  // (700,450) is more than 25 px from the area: nowhere, which replaces the remembered press.
  EXPECT_EQ(HitTest(regions, 700, 450, &remembered).kind, PressResult::kNowhere);
  EXPECT_EQ(HitTest(regions, 100, 100, &remembered).kind, PressResult::kLocalSetup);
  // A press on an ordinary region in between also lets it run again.
  ApplyLineText(regions, "B 1 5 500 350 600 400 \"x\" 0 0 0", "h");
  // An ordinary press remembers none, which frees the local setup to run again.
  EXPECT_EQ(HitTest(regions, 550, 375, &remembered).kind, PressResult::kRegion);
  EXPECT_EQ(HitTest(regions, 100, 100, &remembered).kind, PressResult::kLocalSetup);
}

TEST(Regions, OrderHoldsEachIdOnceAndEmptiesOnClear) {
  RegionTable regions;
  // 5 and 3 are defined twice; their redefinitions keep their first places.
  for (int id : {5, 3, 5, 9, 3}) ApplyLineText(regions, "B 1 " + std::to_string(id) + " 0 0 10 10 \"\" 0 0 0", "h");
  EXPECT_EQ(regions.Order(), (std::vector<int>{5, 3, 9}));
  regions.Clear(3);
  // 3 is taken out and the others keep their order.
  EXPECT_EQ(regions.Order(), (std::vector<int>{5, 9}));
  EXPECT_EQ(regions.ActiveCount(), 2);
  regions.ClearAll();
  EXPECT_EQ(regions.ActiveCount(), 0);
  // Every id may be active at once.
  for (int id = 0; id < kRegionCount; ++id)
    ApplyLineText(regions, "WL " + std::to_string(id) + " 0 0 1 1 0 0 0 0 0 0 0", "h");
  // With all 253 ids active the order has no empty slot; ActiveCount stops at the array's end.
  EXPECT_EQ(regions.ActiveCount(), kRegionCount);
}

}  // namespace
}  // namespace panel
