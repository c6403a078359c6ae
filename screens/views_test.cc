// Icon and map views: geometry, loading from the database, refresh and
// selection.
#include "screens/views.h"

#include "database/db_server.h"
#include "screens/layouts.h"
#include "screens/screens_test_support.h"
#include "wire/addressing.h"

namespace {

using screens_test::ScreensTest;

// Call-type ids shared by SetUp's AddCallType and every CallAt below.
constexpr int kCall = 10, kStatus = 11;

class ViewsTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // The database service has to be up before AddCallType can add rows.
    ASSERT_EQ(InitDatabaseService(), 0);
    // The refresh test depends on LED mode 2 here and on duty class 2 below: together they change
    // the first icon's face and its second segment.
    AddCallType(kCall, 50, 0, 255, 0, "Bathroom call", "Bath", 3)->CallLed = 2;
    AddCallType(kStatus, 40, 2, 255, 0, "Assist", "Assist", 5)->DutyClass = 2;
  }
  // The handles go before the base fixture's teardown runs.
  void TearDown() override {
    FreeImplicitHandles();
    ScreensTest::TearDown();
  }
  // Zones and the call filter are filled over 256 entries and the fault filter set to 255, so the
  // calls a test adds are not filtered away by the monitor's own settings.
  dbrec::Monitor* AddMonitor(int index, int views, int map = 0) {
    auto* m = Add<dbrec::Monitor>(db_, dbtable::Monitor);
    m->Index = static_cast<uint8_t>(index);
    m->Views = static_cast<uint8_t>(views);
    m->Map = static_cast<uint8_t>(map);
    FillBitMap(m->Zones, 256);
    FillBitMap(m->CallFilter, 256);
    m->FaultFilter = 255;
    return m;
  }
  void AddIcon(int monitor, int module, int port, int station, int x, int y, const char* name) {
    auto* b = Add<dbrec::MasterButtons>(db_, dbtable::MasterButtons);
    b->MasterID = static_cast<uint8_t>(monitor);
    b->ButtonType = 1;
    // The button row names its station by StationReference, and the station row packs port and
    // station: port 1, station 5 gives StationIndex 37.
    b->ButtonIndex = static_cast<uint16_t>(StationReference(module, port, station, 0));
    b->XPos = static_cast<uint16_t>(x);
    b->YPos = static_cast<uint16_t>(y);
    auto* r = Add<dbrec::RemoteStations>(db_, dbtable::RemoteStations);
    r->StationModule = static_cast<uint8_t>(module);
    r->StationIndex = static_cast<uint8_t>(port * 32 + station);
    memcpy(r->Name, name, strnlen(name, sizeof r->Name));
  }
  void AddMapLocation(int index, int map, int x, int y) {
    auto* l = Add<dbrec::Location>(db_, dbtable::Location);
    l->Index = static_cast<uint16_t>(index);
    l->ProximityMap = static_cast<uint8_t>(map);
    l->X = static_cast<uint16_t>(x);
    l->Y = static_cast<uint16_t>(y);
    // The map press test expects these names, for example "Loc13".
    snprintf(l->Name, sizeof l->Name, "Loc%d", index);
  }
  // A location of -1 leaves the call without a location; map tests pass one so the call colours
  // that location's marker.
  ANNUNEVT* CallAt(int type, int priority, int module, int port, int station, int location = -1) {
    ANNUNEVT* r = AddRecord(false, type, priority, {1});
    r->net.event.src_module = static_cast<uint8_t>(module);
    r->net.event.src_line = static_cast<uint8_t>(port);
    r->net.event.src_address = static_cast<uint8_t>(station);
    r->location = static_cast<int16_t>(location);
    return r;
  }
};

TEST_F(ViewsTest, Geometry) {
  Device* m = Monitor(1);
  struct IconCase {
    int x, y;
    ScreenRect expected;
  };
  // Positions snap down to steps of 30. Each step moves the 132-pixel icon by 66 pixels: x 59
  // gives the same corners as x 30, x 60 moves x1 from 87 to 153, and y 96 (two steps below y 30)
  // lies 132 pixels lower.
  for (IconCase c : {IconCase{30, 30, {87, 156, 219, 288}}, IconCase{59, 30, {87, 156, 219, 288}},
                     IconCase{60, 30, {153, 156, 285, 288}}, IconCase{30, 96, {87, 288, 219, 420}}}) {
    EXPECT_EQ(IconWidgetCorners(m, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
  Data(m)->layout = 12;
  ScreenRect r;
  // Corners are inclusive, so x 494 to 1053 is 560 pixels wide.
  ASSERT_EQ(MapCorners(m, 39, &r), 0);
  EXPECT_EQ(r, (ScreenRect{494, 303, 1053, 639})) << r.x1 << " " << r.y1 << " " << r.x2 << " " << r.y2;
  Data(m)->layout = 14;
  // A marker at map origin (0, 0). The map test's marker at the centre (375, 225) lands 749 and
  // 450 pixels further, a scale of about 2.
  ASSERT_EQ(MapWidgetCorners(m, 0, 0, &r), 0);
  EXPECT_EQ(r, (ScreenRect{24, 167, 62, 205})) << r.x1 << " " << r.y1 << " " << r.x2 << " " << r.y2;
  // Slot 33 of layout 14 is 1000 x 600 design pixels: the height shrinks to fit.
  Data(m)->height = 1440;
  ASSERT_EQ(MapCorners(m, 33, &r), 0);
  EXPECT_EQ(r.x2 - r.x1, 999);
  EXPECT_EQ(r.y2 - r.y1, 599);
  Data(m)->layout = 7;
  // Layout 7 leaves slot 30 unused.
  EXPECT_NE(MapCorners(m, 30, &r), 0) << "an unused slot has no area to fit a map into";
}

TEST_F(ViewsTest, IconViewSendsOnlyWhatChanged) {
  AddMonitor(1, 1);
  AddIcon(1, 1, 1, 5, 30, 30, "RB102");
  AddIcon(1, 1, 1, 6, 60, 30, "RB103");
  Device* m = Monitor(1);
  Run(rtLoadIconData, m);
  ASSERT_EQ(Data(m)->icon_count, 2);

  // Each icon's WI line carries its icon index plus 50, its corners, its name, its call text and
  // its colours. One flush "F" closes the batch.
  Run(rtRefreshIconView, m);
  std::vector<screens_test::Batch> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text,
            "WI 50 87 156 219 288 \"RB102\" \"\" 10066329 16777215 10066329 10066329 10066329 10066329 10066329 0\n"
            "WI 51 153 156 285 288 \"RB103\" \"\" 10066329 16777215 10066329 10066329 10066329 10066329 10066329 0\n"
            "F\n");
  // The view keeps a copy of what it last sent, and compares against it.
  Run(rtRefreshIconView, m);
  EXPECT_TRUE(Sent().empty()) << "nothing changed: nothing sent, no flush";

  // A call with LED mode 2 and a duty-class-2 status call at the first station.
  CallAt(kCall, 9, 1, 1, 5);
  CallAt(kStatus, 8, 1, 1, 5);
  // Only icon 50 changed, so only it is sent. Its flags are 4: bit 2, which is segment 2 in
  // ViewState's layout, with bit 0 (the face) clear.
  Run(rtRefreshIconView, m);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text,
            "WI 50 87 156 219 288 \"RB102\" \"Bath\" 16711680 16777215 10066329 16776960 10066329 10066329 10066329 4\n"
            "F\n")
      << "the face does not flash on an icon; segment 2 does";

  // Forgetting the sent copy makes the next refresh treat every icon as changed.
  Run(rtClearSentIconData, m);
  Run(rtRefreshIconView, m);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].text.find("WI 51 "), std::string::npos) << "a cleared copy sends every icon again";
}

// Each load reads the monitor's own record: views 1 loads the icons, 2 the
// map, anything else (or no record of this monitor) neither.
TEST_F(ViewsTest, EachLoadFollowsTheMonitorsOwnViewsSetting) {
  struct Case {
    const char* name;
    int views;  // -1: no record of this monitor
    bool icons, map;
  };
  const Case cases[] = {
      {"no views", 0, false, false},     {"icon view", 1, true, false},   {"map view", 2, false, true},
      {"unknown view", 3, false, false}, {"no record", -1, false, false},
  };
  auto* picture = Add<dbrec::ProximityMap>(db_, dbtable::ProximityMap);
  picture->Index = 4;
  picture->Image = 9;
  AddMapLocation(20, 4, 10, 10);
  // Each case gets a fresh monitor index from 11 up, so no case sees another case's records.
  int index = 10;
  for (const Case& c : cases) {
    ++index;
    if (c.views >= 0) {
      AddMonitor(index, c.views, 4);
    } else {
      // The icon added below still belongs to monitor `index`, which then has no Monitor record.
      AddMonitor(index + 100, 1, 4);  // another monitor's settings are not this one's
      AddIcon(index + 100, 1, 1, 9, 30, 30, "OTHER");
    }
    AddIcon(index, 1, 1, 5, 30, 30, "RB102");
    Device* m = Monitor(index);
    Run(rtLoadIconData, m);
    Run(rtLoadMapData, m);
    EXPECT_EQ(Data(m)->icon_count, c.icons ? 1 : 0) << c.name;
    EXPECT_EQ(Data(m)->location_count, c.map ? 1 : 0) << c.name;
    // The picture comes from the ProximityMap whose Index matches the monitor's Map (4), here
    // Image 9; without a map view it stays kNone16.
    EXPECT_EQ(static_cast<int>(Data(m)->map_picture), c.map ? 9 : static_cast<int>(kNone16)) << c.name;
  }
}

TEST_F(ViewsTest, TooManyIconsOrLocationsLeaveTheViewEmpty) {
  AddMonitor(1, 1);
  // 71 icons is one more than kMaxIcons. Port and station are derived from i so every station is
  // distinct.
  for (int i = 0; i < 71; ++i) AddIcon(1, 1, i / 32 % 4, i % 32, 30, 30, "S");
  Device* m = Monitor(1);
  Run(rtLoadIconData, m);
  EXPECT_EQ(Data(m)->icon_count, 0);
  // No partial list is kept: the whole icon array is left unallocated.
  EXPECT_EQ(static_cast<void*>(Data(m)->icons), nullptr);
  Run(rtRefreshIconView, m);
  EXPECT_TRUE(Sent().empty());

  AddMonitor(2, 2, 1);
  // 101 locations is one more than kMaxMapLocations.
  for (int i = 0; i < 101; ++i) AddMapLocation(i, 1, i, i);
  Device* m2 = Monitor(2);
  Run(rtLoadMapData, m2);
  EXPECT_EQ(Data(m2)->location_count, 0);
  Run(rtRefreshMapView, m2);
  EXPECT_EQ(Pending(m2), "");
}

TEST_F(ViewsTest, MapViewMarksEveryLocationAndSelectsFromAPress) {
  AddMonitor(3, 2, 1);
  auto* map = Add<dbrec::ProximityMap>(db_, dbtable::ProximityMap);
  map->Index = 1;
  map->Image = 7;
  AddMapLocation(12, 1, 0, 0);
  AddMapLocation(13, 1, 375, 225);
  // This row ties station 1 on port 1 of module 1 to location 13; that is the default station a
  // press on location 13 selects.
  auto* sl = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
  sl->StationModule = 1;
  sl->StationIndex = 1 * 32 + 1;
  sl->Location = 13;
  Device* m = Monitor(3);
  Run(rtLoadMapData, m);
  ASSERT_EQ(Data(m)->location_count, 2);
  EXPECT_EQ(static_cast<int>(Data(m)->map_picture), 7);
  Data(m)->layout = 14;
  // rtMapBackground queues the picture in slot 39 as an IC line, with the corners of the map
  // fitted into that slot and a URL built from image 7.
  Run(rtMapBackground, m, 39);
  CallAt(kCall, 9, 1, 1, 3, 12);
  Run(rtRefreshMapView, m);
  // Unlike an icon, a marker flashes its face: location 12, which holds the call, has flags 1.
  EXPECT_EQ(Pending(m),
            "IC 39 30 157 1528 1056 \"http://|/blob/7.png\" 10066329\n"
            "WL 50 24 167 62 205 16711680 5000268 5000268 5000268 5000268 5000268 1\n"
            "WL 51 773 617 811 655 5000268 5000268 5000268 5000268 5000268 5000268 0\n");

  // A press on the first marker selects its call's source; on the second,
  // with no call, the location's default station.
  EVTMSG press{};
  press.type = 1278;
  // data2 is the marker's index: 1 is location 13, which holds no call.
  press.data2 = 1;
  // CurrentEvent points at a local; it is cleared before the test ends.
  CurrentEvent = &press;
  Run(rtSaveMapLocationSource, m);
  EXPECT_EQ(Data(m)->source.kind, 4);
  EXPECT_EQ(Data(m)->source.line, 1);
  EXPECT_EQ(Data(m)->source.address, 1);
  EXPECT_STREQ(Data(m)->source.name, "Loc13");
  // Index 5 is beyond the two loaded locations.
  press.data2 = 5;
  // Setting kind to 255 first shows whether the next press writes anything at all.
  Data(m)->source.kind = 255;
  Run(rtSaveMapLocationSource, m);
  EXPECT_EQ(Data(m)->source.kind, 255) << "out of bounds selects nothing";
  CurrentEvent = nullptr;
}

TEST_F(ViewsTest, IconPressSelectsItsStation) {
  AddMonitor(1, 1);
  AddIcon(1, 2, 1, 7, 30, 30, "RB107");
  Device* m = Monitor(1);
  Run(rtLoadIconData, m);
  EVTMSG press{};
  press.type = 1278;
  // Index 0 is the only icon loaded above, station 7 on port 1 of module 2.
  press.data2 = 0;
  CurrentEvent = &press;
  Run(rtSaveIconSource, m);
  CurrentEvent = nullptr;
  const SavedSource& s = Data(m)->source;
  EXPECT_EQ(s.kind, 4);
  EXPECT_EQ(s.type, '<');
  EXPECT_EQ(s.module, 2);
  EXPECT_EQ(s.line, 1);
  EXPECT_EQ(s.address, 7);
  EXPECT_EQ(s.side, 2);
  EXPECT_STREQ(s.name, "RB107");
}

}  // namespace
