// What a screen device shows, the walkers, the tone choice and silencing.
#include "screens/annunciation.h"

#include "screens/screens_test_support.h"

namespace {

using screens_test::ScreensTest;

// Checks, through the ScreensTest fixture's helpers, which records each kind of screen device
// shows, the order in which the walkers count them, which tone track a device picks and how long
// its timer runs, and how silencing sets and clears per-device bits. SetUp registers three call
// types and one fault type that every test shares. Records are added with a type and a priority,
// and the lists are cleared between table cases. Tone state is read back through Data(), and
// queued events are drained through Queued().
constexpr int kCall = 10, kStatus = 11, kOther = 12, kFault = 40;

class AnnunciationTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // Later tests rely on the tracks these types sound: kCall gives 2, kOther gives 3 and kFault
    // gives 4, while kStatus is a status type that a monitor's NthCall skips.
    call_ = AddCallType(kCall, 50, 0, 2, 30);
    AddCallType(kStatus, 40, 2);
    other_ = AddCallType(kOther, 30, 0, 3);
    AddFaultType(kFault, 60, 4);
  }
  dbrec::CallType* call_ = nullptr;
  dbrec::CallType* other_ = nullptr;
  // Drains the local event queue until PollLocalEvent stops returning 0, so a second call sees
  // only the events queued since the first.
  std::vector<EVTMSG> Queued() {
    std::vector<EVTMSG> out;
    EVTMSG e;
    while (PollLocalEvent(&e) == 0) out.push_back(e);
    return out;
  }
};

TEST_F(AnnunciationTest, TVShowsFaultsInItsZonesAndFiltersOnlyCalls) {
  // A TV watching zone 1 whose call filter holds only kCall; the cases vary one property of the
  // record at a time against that setup.
  AddTV(0, {1}, {kCall});
  Device* tv = TV();
  struct Case {
    const char* name;
    bool fault;
    int type;
    std::initializer_list<int> zones;
    bool all_zones;
    bool orphaned;
    bool shown;
  };
  const Case cases[] = {
      {"call in zone and filter", false, kCall, {1}, false, false, true},
      {"call in zone, not in filter", false, kOther, {1}, false, false, false},
      {"call out of zone", false, kCall, {2}, false, false, false},
      {"fault in zone, never filtered", true, kFault, {1}, false, false, true},
      {"fault out of zone", true, kFault, {2}, false, false, false},
      {"all zones beat zones and filter", false, kOther, {2}, true, false, true},
      {"orphaned is shown", false, kOther, {2}, false, true, true},
  };
  for (const Case& c : cases) {
    ANNUNEVT* r = AddRecord(c.fault, c.type, 5, c.zones);
    r->net.zone_flag = c.all_zones ? 1 : 0;
    r->orphaned = c.orphaned ? 1 : 0;
    EXPECT_EQ(ShownOnDevice(r, tv) != 0, c.shown) << c.name;
    // Each case adds one record, so the lists are emptied before the next case is built.
    ClearAnnunLists();
  }
  // Without a TV record every record shows.
  ANNUNEVT* r = AddRecord(false, kOther, 5, {9});
  // TV(3) has no TV record behind it, so the record shows even though its zone, 9, is watched by
  // nobody.
  EXPECT_TRUE(ShownOnDevice(r, TV(3)));
}

TEST_F(AnnunciationTest, MonitorRules) {
  auto* rec = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  rec->Index = 1;
  SetBit(rec->Zones, 1, 256);
  SetBit(rec->CallFilter, kCall, 256);
  rec->FaultFilter = 3;
  auto* filter = Add<dbrec::FaultFilter>(db_, dbtable::FaultFilter);
  filter->Index = 3;  // holds no fault type: every filterable fault is hidden
  Device* standard = Monitor(1);
  Device* main = Monitor(1, &screens_test::kMainMonitorDef);
  ANNUNEVT* fault = AddRecord(true, kFault, 5, {1});
  // Type 13 is never registered in SetUp, so this fault has no fault type for the filter to judge;
  // the standard monitor hides it, while the main monitor and the LCD panel show it.
  ANNUNEVT* orphan = AddRecord(true, 13, 5, {1});
  EXPECT_FALSE(ShownOnDevice(fault, standard));
  EXPECT_FALSE(ShownOnDevice(orphan, standard));
  EXPECT_TRUE(ShownOnDevice(orphan, main)) << "orphan fault 13 passes the main monitor's filter";
  EXPECT_FALSE(ShownOnDevice(fault, main));
  ANNUNEVT* call = AddRecord(false, kCall, 5, {1});
  EXPECT_TRUE(ShownOnDevice(call, standard));
  // A call must be in the monitor's zones and pass its call filter, both.
  struct Case {
    const char* name;
    int type;
    std::initializer_list<int> zones;
    bool all_zones;
    bool shown;
  };
  const Case cases[] = {
      {"call in zone and filter", kCall, {1}, false, true},
      {"call in zone, not in filter", kOther, {1}, false, false},
      {"call in filter, out of zone", kCall, {2}, false, false},
      {"call in neither", kOther, {2}, false, false},
      {"all zones beat zones and filter", kOther, {2}, true, true},
  };
  for (const Case& c : cases) {
    ANNUNEVT* r = AddRecord(false, c.type, 5, c.zones);
    r->net.zone_flag = c.all_zones ? 1 : 0;
    EXPECT_EQ(ShownOnDevice(r, standard) != 0, c.shown) << c.name << " (standard)";
    EXPECT_EQ(ShownOnDevice(r, main) != 0, c.shown) << c.name << " (main)";
  }
  // A monitor without a record shows everything.
  EXPECT_TRUE(ShownOnDevice(fault, Monitor(7)));
  // The LCD panel judges by monitor 0 and always shows non-filterable faults.
  auto* first = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  first->Index = 0;
  // The LCD panel reads monitor 0, so monitor 1's zones and filters are copied into it, and its
  // verdicts should match those of the standard monitor above.
  memcpy(first->Zones, rec->Zones, sizeof first->Zones);
  memcpy(first->CallFilter, rec->CallFilter, sizeof first->CallFilter);
  first->FaultFilter = 3;
  EXPECT_TRUE(KV742AnnunMatch(orphan));
  EXPECT_FALSE(KV742AnnunMatch(fault));
  EXPECT_TRUE(KV742AnnunMatch(call));
}

TEST_F(AnnunciationTest, WalkersCountByClassAndDevice) {
  // Priorities 9, 8 and 7 fix the list order as kCall, kStatus, kOther, which is the order in
  // which every walker counts.
  AddRecord(false, kCall, 9);
  AddRecord(false, kStatus, 8);
  AddRecord(false, kOther, 7);
  Device* tv = TV();
  Device* monitor = Monitor(5);
  EXPECT_EQ(NthCall(tv, 1)->net.event.data1, kStatus) << "a TV counts status calls too";
  EXPECT_EQ(NthCall(monitor, 1)->net.event.data1, kOther) << "a monitor skips status classes";
  EXPECT_EQ(NthCall(monitor, 2), nullptr);
  // Filters 0 and 2 both find the status record, while filter 1 matches nothing.
  EXPECT_EQ(NthStatus(monitor, 0, 0)->net.event.data1, kStatus);
  EXPECT_EQ(NthStatus(monitor, 0, 2)->net.event.data1, kStatus);
  EXPECT_EQ(NthStatus(monitor, 0, 1), nullptr);
  EXPECT_EQ(NthCallOrStatus(monitor, 2)->net.event.data1, kOther);
  // A negative index finds nothing rather than the first entry.
  EXPECT_EQ(NthCall(monitor, -1), nullptr);
}

TEST_F(AnnunciationTest, ToneChoice) {
  struct Case {
    const char* name;
    int call_priority;  // 0: no call
    int call_track;
    int fault_priority;  // 0: no fault
    int expected_track;
  };
  // Each case builds at most one call and one fault, so the merge order from
  // WalkCallsAndFaultsByPriority decides the result. On a tie, 5 against 5, the call comes first;
  // track 255 means the type has no track, and the walk goes on to the fault.
  const Case cases[] = {
      {"tie: the call's tone", 5, 2, 5, 2},
      {"fault above: its tone", 4, 2, 5, 4},
      {"call without track does not stop the walk", 9, 255, 5, 4},
      {"a track the client cannot play is no tone", 9, 12, 0, 255},
      {"nothing active: no tone", 0, 2, 0, 255},
  };
  for (const Case& c : cases) {
    ClearAnnunLists();
    call_->MasDVRTrk = static_cast<uint8_t>(c.call_track);
    DropCallTypeCache();
    Device* tv = TV();
    if (c.call_priority) AddRecord(false, kCall, c.call_priority);
    if (c.fault_priority) AddRecord(true, kFault, c.fault_priority);
    // Init is run before update so that each case starts from the no-tone state, and the first
    // update counts as a change that queues one event of type 1365.
    Run(rtInitTVTone, tv);
    Run(rtUpdateTVTone, tv);
    EXPECT_EQ(Data(tv)->tone_track, c.expected_track) << c.name;
    const std::vector<EVTMSG> queued = Queued();
    if (c.expected_track != 255) {
      ASSERT_EQ(queued.size(), 1u) << c.name;
      EXPECT_EQ(queued[0].type, 1365) << c.name;
    }
    // Running the update again with the same records picks the same track, so no event is queued.
    Run(rtUpdateTVTone, tv);
    EXPECT_TRUE(Queued().empty()) << c.name << ": no change, no event";
  }
}

TEST_F(AnnunciationTest, ATrackAboveNineBelowAPlayableOneStillSounds) {
  // Type 20 carries track 12, which is past the ten entries of kToneDurations; it outranks kCall
  // at priority 9, yet the walk moves past it to kCall's track 2.
  AddCallType(20, 50, 0, 12);
  Device* tv = TV();
  AddRecord(false, 20, 9);
  AddRecord(false, kCall, 5);
  Run(rtUpdateTVTone, tv);
  Run(rtSendTVTone, tv);
  std::vector<screens_test::Batch> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "T 2 \n") << "the tone goes alone, without a redraw";
}

TEST_F(AnnunciationTest, ToneTimer) {
  struct Case {
    int track, interval, seconds;
  };
  // The pairs are track and interval against the expected seconds: track 2 with interval 30 gives
  // 5, track 4 gives 1, track 9 gives 2, and 255, the no-tone value, gives 0 and sends nothing.
  for (Case c : {Case{2, 30, 5}, Case{4, 0, 1}, Case{9, 0, 2}, Case{255, 0, 0}}) {
    Device* tv = TV();
    Data(tv)->tone_track = static_cast<uint8_t>(c.track);
    Data(tv)->tone_interval = static_cast<uint8_t>(c.interval);
    // Set to 99 first so the check proves the timer action wrote the countdown, including the 0
    // for no tone.
    machine_.countdown = 99;
    Run(rtTimerTVTone, tv);
    EXPECT_EQ(machine_.countdown, c.seconds) << c.track << " " << c.interval;
    Run(rtSendTVTone, tv);
    EXPECT_EQ(Sent().size(), c.track == 255 ? 0u : 1u);
  }
}

TEST_F(AnnunciationTest, SilenceTogglesEveryShownMuteableRecord) {
  call_->CanMute = 1;
  other_->CanMute = 0;
  LoadCallTypeMutable();
  LoadFaultTypeMutable();
  Device* m = Monitor(4);
  // a and b start silenced for device 4 but c does not, so MonitorSilenced is false and the toggle
  // silences all three rather than clearing a and b.
  ANNUNEVT* a = AddRecord(false, kCall, 9);
  ANNUNEVT* b = AddRecord(false, kCall, 8);
  ANNUNEVT* c = AddRecord(false, kCall, 7);
  ANNUNEVT* keep = AddRecord(false, kOther, 6);
  SetBit(a->silence_map, 4, 256);
  SetBit(b->silence_map, 4, 256);
  EXPECT_FALSE(MonitorSilenced(m));
  Run(rtToggleTVTone, m);
  for (ANNUNEVT* r : {a, b, c}) EXPECT_TRUE(TestBit(r->silence_map, 4, 256));
  EXPECT_FALSE(TestBit(keep->silence_map, 4, 256)) << "a type that cannot mute is left alone";
  EXPECT_TRUE(MonitorSilenced(m));
  Run(rtUpdateTVTone, m);
  // All three kCall records are silenced, so the walk skips them and lands on kOther, whose type
  // cannot mute.
  EXPECT_EQ(Data(m)->tone_track, 3) << "the silenced calls are skipped; the unmuteable one sounds";
  Run(rtToggleTVTone, m);
  for (ANNUNEVT* r : {a, b, c}) EXPECT_FALSE(TestBit(r->silence_map, 4, 256));
  SetBit(keep->silence_map, 4, 256);
  // A reset clears the device's bit even on the record whose type cannot mute, which the toggle
  // never touches.
  Run(rtResetTVTone, m);
  EXPECT_FALSE(TestBit(keep->silence_map, 4, 256));
}

TEST_F(AnnunciationTest, AMonitorThatPlaysNoSoundsHasNoTone) {
  auto* rec = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  rec->Index = 2;
  // The monitor watches every zone and passes every call, so only PlaySounds decides whether the
  // priority-9 call sounds its track 2.
  rec->PlaySounds = 0;
  FillBitMap(rec->Zones, 256);
  FillBitMap(rec->CallFilter, 256);
  AddRecord(false, kCall, 9, {1});
  Device* m = Monitor(2);
  Run(rtUpdateTVTone, m);
  EXPECT_EQ(Data(m)->tone_track, 255);
  rec->PlaySounds = 1;
  Run(rtUpdateTVTone, m);
  EXPECT_EQ(Data(m)->tone_track, 2);
}

}  // namespace
