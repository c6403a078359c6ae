// Call buttons and their extra text, text and colour providers, the
// selected station's buttons and the paired monitor's settings colours.
#include "screens/providers.h"

#include "database/db_server.h"
#include "screens/annunciation.h"
#include "screens/screens_test_support.h"
#include "state/devdb.h"
#include "state/notices.h"

namespace {

using screens_test::kNow;
using screens_test::ScreensTest;

// The call type registered in SetUp with a long name, a short name and a last argument of 3; most
// records below are of this type.
constexpr int kCall = 10;
// Hardware ids that AddHardware registers as fixed (mobile 0) and carried (mobile 1).
constexpr int kFixedHW = 12, kCarriedHW = 13;

// Runs each test on a database opened through InitDatabaseService with two call types; the helpers
// add rows through Add on db_, where the providers under test look them up.
class ProvidersTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // ASSERT stops the test when the service fails to open, before any call type is added to a
    // database that is not there.
    ASSERT_EQ(InitDatabaseService(), 0);
    AddCallType(kCall, 50, 0, 255, 0, "Bathroom call", "Bath", 3);
    AddCallType(11, 40, 6, 255, 0, "Status", "Stat");
  }
  void TearDown() override {
    // Handles are freed before the base fixture tears down the rest.
    FreeImplicitHandles();
    ScreensTest::TearDown();
  }

  // The fields of the one line the device has pending.
  ScreenLine PendingLine(Device* d, std::string* keep) {
    *keep = Pending(d);
    // The caller owns keep, so the text the line was read from stays alive for as long as the
    // caller uses the returned fields.
    ScreenLine l;
    EXPECT_EQ(ReadScreenLine(keep->data(), &l), ScreenLineRead::kApplied) << *keep;
    // Empties the device's pending text so the next Run's output is read alone.
    Data(d)->text[0] = '\0';
    return l;
  }

  void AddHardware(int id, int mobile) {
    auto* hw = Add<dbrec::HardwareDefinition>(db_, dbtable::HardwareDefinition);
    hw->HWID = static_cast<uint8_t>(id);
    hw->Mobile = static_cast<uint8_t>(mobile);
  }
  void AddLocation(int index, const std::string& name) {
    auto* l = Add<dbrec::Location>(db_, dbtable::Location);
    l->Index = static_cast<uint16_t>(index);
    // Copies at most one byte fewer than the field holds, so a 64-character name is cut to fit.
    memcpy(l->Name, name.data(), std::min(name.size(), sizeof l->Name - 1));
    // Every location gets both side letters.
    memcpy(l->Sides, "AB", 2);
  }
  void AddPatient(int index, const char* name, int location, int side) {
    auto* p = Add<dbrec::Patient>(db_, dbtable::Patient);
    p->Index = static_cast<uint16_t>(index);
    memcpy(p->Name, name, strlen(name));
    p->DefaultLocation = static_cast<uint16_t>(location);
    p->DefaultSide = static_cast<uint8_t>(side);
    p->Image = 0xFFFF;
  }
  void AddTransmitter(int index, int hw, int location, int patient) {
    auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    t->Index = static_cast<uint16_t>(index);
    t->HWType = static_cast<uint8_t>(hw);
    t->Location = static_cast<uint16_t>(location);
    t->Patient = static_cast<uint16_t>(patient);
  }
  // A call of a transmitter (index = (line - 1) x 255 + address).
  ANNUNEVT* TransmitterCall(int index, int detected) {
    // Each record made here is of type kCall with source name "TX".
    ANNUNEVT* r = AddRecord(false, kCall, 5, {}, "TX", 2);
    r->net.event.data2 = kClassTransmitter;
    r->net.event.src_line = static_cast<uint8_t>(index / 255 + 1);
    r->net.event.src_address = static_cast<uint8_t>(index % 255);
    // Only the low 16 bits are kept; the tests pass 0xFFFF for a call with no detected location.
    r->net.event.data3 = detected & 0xFFFF;
    return r;
  }
};

TEST_F(ProvidersTest, CallButtonShowsTheCallsAgeInWholeMinutesFromAMinute) {
  struct Case {
    int age;
    const char* text;
  };
  // 59 s shows nothing, 60 s shows "1 min" and 3599 s shows "59 min", so the age is cut to whole
  // minutes, not rounded.
  for (Case c : {Case{59, ""}, Case{60, "1 min"}, Case{3599, "59 min"}}) {
    // Each case starts from empty lists, so entry 0 is this case's record.
    ClearAnnunLists();
    ANNUNEVT* r = AddRecord(false, kCall, 5, {}, "C-RB102", 0, 'A');
    r->net.event.time = static_cast<int32_t>(kNow - c.age);
    Device* tv = TV();
    // Arguments are slot 20, entry 0 and the long-name flag 1; the run at 119 passes 0 for that
    // flag and gets the short name.
    Run(rtCallButton, tv, 20, 0, 1);
    std::string keep;
    ScreenLine l = PendingLine(tv, &keep);
    EXPECT_EQ(l.kind, ScreenLineKind::kButton4);
    EXPECT_STREQ(l.text[0], "Bathroom call");
    EXPECT_STREQ(l.text[1], "C-RB102-A") << "a one-sided record carries its side letter";
    EXPECT_STREQ(l.text[2], c.text) << c.age;
    EXPECT_EQ(l.second, 0xFF0000);
    EXPECT_EQ(l.text1_colour, 0xFFFFFF);
  }
  // The short name without the long-name flag; no entry removes the slot.
  Device* tv = TV();
  Run(rtCallButton, tv, 21, 0, 0);
  std::string keep;
  EXPECT_STREQ(PendingLine(tv, &keep).text[0], "Bath");
  // Entry 5 does not exist with a single record, so the slot is removed instead of drawn.
  Run(rtCallButton, tv, 21, 5, 1);
  EXPECT_EQ(Pending(tv), "R 0 21 100 206 1819 406\n");
}

TEST_F(ProvidersTest, ExtraTextByDeviceAndSource) {
  AddHardware(kFixedHW, 0);
  AddHardware(kCarriedHW, 1);
  AddLocation(12, "Bath 102");
  AddLocation(20, "Day room");
  AddLocation(30, std::string(64, 'L'));
  AddPatient(4, "Ann Smith", 12, 1);
  AddPatient(5, "Bob Jones", 12, 0);
  // A carried transmitter with no location of its own (65535) whose patient is Ann Smith; the
  // location shown comes from the call's detected location.
  AddTransmitter(3, kCarriedHW, 65535, 4);
  AddTransmitter(6, kFixedHW, 12, 65535);
  AddTransmitter(7, kFixedHW, 30, 65535);
  auto* station = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
  station->StationModule = 79;
  station->StationIndex = 1 * 32 + 5;
  station->Location = 12;

  Device* monitor = Monitor(1);
  Device* app = App(0);
  Device* tv = TV();
  ANNUNEVT* carried = TransmitterCall(3, 20);
  // Detected location 20 gives "Day room", after the patient.
  EXPECT_EQ(CallButtonExtra(monitor, carried), "Ann Smith, Day room");
  EXPECT_EQ(CallButtonExtra(app, carried), "Day room") << "an app leaves the patient out when the location is known";
  ANNUNEVT* carried_nowhere = TransmitterCall(3, 0xFFFF);
  EXPECT_EQ(CallButtonExtra(app, carried_nowhere), "Ann Smith");

  ANNUNEVT* fixed = TransmitterCall(6, 0xFFFF);
  // A fixed transmitter at location 12 lists that location, then the patients whose default
  // location is 12.
  EXPECT_EQ(CallButtonExtra(monitor, fixed), "Bath 102, Ann Smith, Bob Jones");
  EXPECT_EQ(CallButtonExtra(app, fixed), "Bath 102") << "no patients by a fixed device's location on an app";
  EXPECT_EQ(CallButtonExtra(tv, fixed), "Bath 102") << "a TV without ShowPatients";

  ANNUNEVT* station_call = AddRecord(false, kCall, 5, {}, "RB102", 1, 'B');
  station_call->net.event.data2 = kClassStation4;
  station_call->net.event.src_module = 79;
  station_call->net.event.src_line = 1;
  station_call->net.event.src_address = 5;
  // Ann Smith's default side is 1 and Bob Jones's is 0, so only Ann is listed for the side-B call.
  EXPECT_EQ(CallButtonExtra(monitor, station_call), "Ann Smith") << "side 1 asks for sides [ 1 2 ]";

  ANNUNEVT* long_name = TransmitterCall(7, 0xFFFF);
  // Location 30's name is 64 characters long, so it is cut to 60 and "..." added.
  EXPECT_EQ(CallButtonExtra(app, long_name), std::string(60, 'L') + "...");
  // 63 characters stay as they are.
  EXPECT_EQ(CutButtonText(std::string(63, 'x')), std::string(63, 'x'));
}

TEST_F(ProvidersTest, StatusFaultAndMiniCallButtons) {
  AddCallType(12, 30, 2, 255, 0, "Level 2", "L2call", 5);
  AddFaultType(40, 60);
  Device* m = Monitor(1);
  Data(m)->layout = 8;
  AddRecord(false, 11, 9, {}, "A1");  // class 6
  AddRecord(false, 12, 8, {}, "B2");  // class 2
  AddRecord(false, kCall, 7, {}, "C3", 0, 'A');
  // Filter 2 leaves only the class-2 record for button 30; filter 0 at 178 lets button 31 show the
  // class-6 record.
  Run(rtSetStatusFilter, m, 2);
  Run(rtStatusButton, m, 30, 0);
  Run(rtSetStatusFilter, m, 0);
  Run(rtStatusButton, m, 31, 0);
  Run(rtMiniCallButton, m, 43, 0);
  // No fault exists yet, so the fault button comes out as a remove line.
  Run(rtFaultButton, m, 32, 0);
  EXPECT_EQ(Pending(m),
            "B2 1 30 0 191 1547 314 \"L2call\" \"B2\" 16776960 10066329 0 16777215\n"
            "B2 1 31 0 315 1547 438 \"Stat\" \"A1\" 15000804 10066329 0 16777215\n"
            "B2SM 1 43 1584 447 1895 530 \"Bath\" \"C3-A\" 16711680 10066329 16777215 16777215\n"
            "R 1 32 0 438 1547 561\n");
  Data(m)->text[0] = '\0';
  // Fault type 41 was never added (only 40), so the button's name reads "ERROR".
  AddRecord(true, 41, 5, {}, "F1");  // a type without a record
  Run(rtFaultButton, m, 32, 0);
  EXPECT_EQ(Pending(m), "B2 1 32 0 438 1547 561 \"ERROR\" \"F1\" 13421772 10066329 0 16777215\n")
      << "a fault type that cannot be read shows ERROR";
}

TEST_F(ProvidersTest, AnyCallColorCountsFromTheThirdCall) {
  Device* m = Monitor(1);
  AddRecord(false, kCall, 9);
  AddRecord(false, kCall, 8);
  // Two calls keep the first colour; the third changes it.
  EXPECT_EQ(AnyCallColor(m, nullptr, 0), 0x245C90);
  AddRecord(false, kCall, 7);
  EXPECT_EQ(AnyCallColor(m, nullptr, 0), 0xFF0000);
  // Another screen gives a third colour for the same three calls.
  Data(m)->current_screen = 1;
  EXPECT_EQ(AnyCallColor(m, nullptr, 0), 0x669ACC);
  EXPECT_EQ(AnyStatusColor(m, nullptr, 0), 0x245C90);
  // One status record is enough to change the status colour; calls are not counted for it.
  AddRecord(false, 11, 6);
  EXPECT_EQ(AnyStatusColor(m, nullptr, 0), 0xFF0000);
}

TEST_F(ProvidersTest, TextProviders) {
  Device* m = Monitor(1);
  char out[kProviderTextSize];
  strcpy(Data(m)->keypad, "20251");
  ASSERT_EQ(TimeDialString(m, nullptr, out, 0), 0);
  // Digits entered replace the format's letters from the left: "20251" fills the year and the
  // first month digit.
  EXPECT_STREQ(out, "Set Time: 2025-1m-dd hh:mm");
  clock_.Set(1767225600 + 9 * 3600 + 5 * 60, 5000);  // 2026-01-01 09:05 UTC
  ASSERT_EQ(WallClock(m, nullptr, out, 0), 0);
  // The hour has no leading zero here, unlike the date-and-time text below.
  EXPECT_STREQ(out, "9:05");
  ASSERT_EQ(DateAndTime(m, nullptr, out, 0), 0);
  EXPECT_STREQ(out, "2026-01-01 09:05");
  // A nonzero return means the text is removed; no fault exists.
  EXPECT_NE(AnyFaults(m, nullptr, out, 0), 0);
  EXPECT_NE(MoreCalls(m, nullptr, out, 0), 0);
  AddRecord(false, kCall, 9);
  // One call is enough for the "More Calls..." text.
  ASSERT_EQ(MoreCalls(m, nullptr, out, 0), 0);
  EXPECT_STREQ(out, "More Calls...");
  EXPECT_NE(ScrollUpButton(m, nullptr, out, 0), 0);
  Data(m)->scroll = 1;
  EXPECT_EQ(ScrollUpButton(m, nullptr, out, 0), 0);
  // At scroll 1 with one call there is nothing further down.
  EXPECT_NE(ScrollDownCalls(m, nullptr, out, 0), 0) << "the scroll has passed the only call";
}

TEST_F(ProvidersTest, SelectedStationAndKeypadTexts) {
  static const DeviceDef paired = {"test_paired", nullptr, nullptr, nullptr, 55};
  Device* m = Monitor(1);
  Device* app = App(0);
  // A device of type 55 plays the paired monitor; Monitor and App devices give nothing for the
  // paired-only texts.
  Device* p = MakeDevice(&paired, kMonitorPort, 2);
  for (Device* d : {m, app}) {
    Data(d)->source.kind = 5;
    // The name fills its field with no terminator, and the titles still show all 8 characters.
    memcpy(Data(d)->source.name, "PENDANT1", 8);  // all 8 characters, no NUL
    Data(d)->source.side_letter = 'B';
  }
  struct Case {
    const char* name;
    Device* device;
    TextProviderFn provider;
    intptr_t arg;
    const char* text;  // nullptr: removed
  };
  const Case cases[] = {
      {"title on a monitor", m, SelectedStationTitle, 0, "Transmitter PENDANT1"},
      {"title on an app", app, SelectedStationTitle, 0, "Trans PENDANT1"},
      {"subtitle everywhere long", app, SelectedStationSubTitleSided, Text("Audio"), "Transmitter PENDANT1-B Audio"},
      {"empty keypad", m, DutyDialString, 0, nullptr},
      {"empty keypad kept for search", m, DutySearchString, 1, "''"},
      {"no enter on an empty keypad", m, DutyDialEnterButton, 0, nullptr},
      {"master label only when paired", m, InfoMasterLabel, 0, nullptr},
      {"master label", p, InfoMasterLabel, 0, "Master"},
      {"reset only when paired", p, StationStatResetText, 0, "Reset"},
      {"version", m, InfoVersionName, 0, "1.55.3"},
  };
  for (const Case& c : cases) {
    // Prefilled so a provider that writes nothing leaves a visible text; removed cases check only
    // the return value.
    char out[kProviderTextSize] = "untouched";
    const int rc = c.provider(c.device, nullptr, out, c.arg);
    if (c.text == nullptr) {
      EXPECT_NE(rc, 0) << c.name;
    } else {
      EXPECT_EQ(rc, 0) << c.name;
      EXPECT_STREQ(out, c.text) << c.name;
    }
  }
  strcpy(Data(m)->keypad, "1234");
  char out[kProviderTextSize];
  ASSERT_EQ(HiddenDialString(m, nullptr, out, 0), 0);
  // One star for each keypad digit.
  EXPECT_STREQ(out, "Password: ****");
  ASSERT_EQ(DutyDialString(m, nullptr, out, 0), 0);
  EXPECT_STREQ(out, "'1234'");
  // Kind 255 counts as no source selected, so the title is removed.
  Data(m)->source.kind = 255;
  EXPECT_NE(SelectedStationTitle(m, nullptr, out, 0), 0) << "nothing selected";
  // The icon changes from 23 to 22 once the master is connected.
  EXPECT_EQ(PairedAudioIcon(p, nullptr, 0), 23);
  Data(p)->paired_master_connected = 1;
  EXPECT_EQ(PairedAudioIcon(p, nullptr, 0), 22);
}

TEST_F(ProvidersTest, SelectedStationStatusButtonFallsBackToItsLabel) {
  Device* m = Monitor(1);
  Data(m)->layout = 12;
  // With no matching status record the button keeps its label "Status 2".
  Run(rtSelectedStationStatusButton, m, 20, 6, 0x20000);
  EXPECT_EQ(Pending(m), "B 1 20 1116 157 1239 280 \"Status 2\" 0 10066329 16777215\n");
  Data(m)->text[0] = '\0';
  // A status call of that station with the bit takes the button.
  Data(m)->source.module = 79;
  Data(m)->source.line = 1;
  Data(m)->source.address = 5;
  ANNUNEVT* r = AddRecord(false, 11, 5);
  r->net.event.src_module = 79;
  r->net.event.src_line = 1;
  r->net.event.src_address = 5;
  // The record carries the same bit the button was drawn with, and its source matches the saved
  // source, so it takes the button with the type's short name.
  r->net.event.data3 = 0x20000;
  Run(rtSelectedStationStatusButton, m, 20, 6, 0x20000);
  EXPECT_EQ(Pending(m), "B 1 20 1116 157 1239 280 \"Stat\" 0 15000804 0\n");
}

TEST_F(ProvidersTest, PairedSettingsHighlightTheMastersValues) {
  struct Case {
    const char* answer;
    std::vector<int> highlighted;
  };
  const Case cases[] = {
      {"70 70 0", {}},
      {"255 65 1", {11, 14, 47}},
      {"50 20 0", {31, 33}},
  };
  for (const Case& c : cases) {
    Device* m = Monitor(1);
    std::string payload = c.answer;
    // The payload string outlives the Run; the pointer is reset right after so no later run reads
    // a string that has gone out of scope.
    CurrentPayload = payload.data();
    Run(rtProcessPairedSettings, m);
    CurrentPayload = nullptr;
    // Each case checks eight slots: only those it lists may be lit, and the others must keep the
    // unlit colour.
    for (int slot : {11, 21, 31, 14, 24, 34, 33, 47}) {
      const bool lit = std::find(c.highlighted.begin(), c.highlighted.end(), slot) != c.highlighted.end();
      EXPECT_EQ(Data(m)->colour[slot], lit ? 0x669ACC : 0x999999) << c.answer << " slot " << slot;
    }
  }
}

TEST_F(ProvidersTest, DisplayClientProperties) {
  Device* app = App(0);
  EVTMSG up{};
  up.type = 1200;
  up.data1 = 12;
  up.data2 = 375;
  up.data3 = 667;
  // Priority 3 sets both the android and the locked flag.
  up.priority = 3;  // Android, locked
  CurrentEvent = &up;
  Run(rtSaveAppInterfaceId, app);
  Run(rtUpdateScreenSize, app);
  Run(rtUpdateIsAndroid, app);
  Run(rtUpdateIsLocked, app);
  Run(rtUpdateIsKV730, app);
  CurrentEvent = nullptr;
  EXPECT_EQ(Data(app)->client_slot, 12);
  EXPECT_EQ(static_cast<int>(Data(app)->width), 375);  // a copy: the packed field is not aligned
  EXPECT_EQ(static_cast<int>(Data(app)->height), 667);
  EXPECT_EQ(Data(app)->android, 1);
  EXPECT_EQ(Data(app)->locked, 1);
  EXPECT_EQ(Data(app)->kv730, 1);
  EVTMSG e;
  // The updates queue one local event, of type 2143.
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 2143);

  struct Case {
    int type;
    int queued;  // 0: none
  };
  // Types 51 and 53 both queue 2148, and type 56 queues nothing.
  for (Case c : {Case{51, 2148}, Case{52, 2147}, Case{53, 2148}, Case{54, 2149}, Case{55, 2150}, Case{56, 0}}) {
    const DeviceDef def = {"test_monitor_type", nullptr, nullptr, nullptr, static_cast<int16_t>(c.type)};
    // A device on the stack with only a definition is enough for the type check.
    Device d{};
    d.definition = &def;
    Run(rtCheckMonitorType, &d);
    if (c.queued == 0) {
      EXPECT_NE(PollLocalEvent(&e), 0) << c.type;
    } else {
      ASSERT_EQ(PollLocalEvent(&e), 0) << c.type;
      EXPECT_EQ(e.type, c.queued) << c.type;
    }
  }
}

TEST_F(ProvidersTest, HandOverLinesGoAtOnce) {
  Device* m = Monitor(1);
  Run(rtPingApp, m);
  Run(rtGo, m, Text("127.0.0.1"), 1);
  Run(rtLaunchURL, m, Text("http://|/report"));
  Run(rtExitApp, m);
  std::vector<std::string> texts;
  for (const screens_test::Batch& b : Sent()) texts.push_back(b.text);
  // Each of the four runs is sent at once as its own batch instead of waiting in the pending text.
  EXPECT_EQ(texts, (std::vector<std::string>{"P\n", "G \"127.0.0.1\" 1 \"\"\n", "U \"http://|/report\"\n", "X\n"}));
}

TEST_F(ProvidersTest, PairedVolumesGoNowhereWithoutTheExternalClient) {
  static const DeviceDef paired = {"test_paired", nullptr, nullptr, nullptr, 55};
  Device* m = MakeDevice(&paired, kMonitorPort, 2);
  std::string payload = "70 70 0";
  CurrentPayload = payload.data();
  // The external client has no interface slot, so sending the volumes has nowhere to go.
  ASSERT_LT(InterfaceIdSlot(&ExtAPIInterfaceId), 0);
  Run(rtSendPairedVolumes, m);
  CurrentPayload = nullptr;
  EXPECT_TRUE(DrainQueue(kQueueEvtif).empty());
}

}  // namespace
