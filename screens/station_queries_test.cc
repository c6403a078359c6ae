// The shared consumers of query answers, the fault-filter default check,
// the selected station's audio settings and the selection the audio
// requests read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "database/db_server.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "screens/orderings.h"
#include "screens/screens_test_support.h"
#include "screens/smdb_query.h"
#include "screens/smdb_test_support.h"
#include "screens/station_queries.h"
#include "state/signals.h"
#include "wire/smdbmsg.h"

namespace {

using screens_test::ScreensTest;

// Drives the screen actions on monitor 5 and checks what leaves them. Statements for other modules
// are drained from the module-bus queue and decoded from their SMDBMSG records, local events are
// polled one by one, and screen lines are read from the device's pending text. Answers are planted
// in CurrentPayload from a string the fixture owns, so in-place actions can write into it. Derived
// fixtures add zones, call types, check-in times, rounding schedules or a central module record,
// then run query and answer actions through case tables; kSlotA and kSlotB are slots 20 and 21.
constexpr int kSlotA = 20, kSlotB = 21;  // two buttons of the layout below

// Base fixture: the database service runs for each test, and the monitor's screen block uses
// layout 7.
class StationQueriesTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // Built after the base set-up and destroyed before its tear-down. Its destructor drains the
    // module-bus queue and puts the saved query services back.
    smdb_.emplace();
    m_ = Monitor(5);
    Data(m_)->layout = 7;
  }
  void TearDown() override {
    smdb_.reset();
    ScreensTest::TearDown();
  }
  // Selects a station: kind 4, type '<', side 2, name "ROOM". Kind 4 sends events as destination
  // type 60 and queues 1282 when its kind is asked for.
  void Select(int module, int line, int address) {
    Data(m_)->source = SavedSource{
        4,      '<', static_cast<uint8_t>(module), static_cast<uint8_t>(line), static_cast<uint8_t>(address), 2,
        "ROOM", ' '};
  }
  // The text lives in answer_, so CurrentPayload points at memory the fixture owns and actions may
  // overwrite it in place.
  void Answer(const char* text) {
    answer_ = text;
    CurrentPayload = answer_.data();
  }
  // Statements sent to other modules: (module, result event, text).
  struct Statement {
    int module;
    int event;
    std::string text;
  };
  // Takes every queued message; each must be an SMDB query, and at most one record's bytes are
  // copied out of it.
  static std::vector<Statement> Statements() {
    std::vector<Statement> out;
    for (const QueuedMessage& q : DrainQueue(kQueueModbus)) {
      EXPECT_EQ(q.header.msgtype, MSG_SMDB_QUERY);
      SMDBMSG r{};
      memcpy(&r, q.body.data(), std::min(q.body.size(), sizeof r));
      out.push_back({q.header.dst_module, r.result_event, r.text});
    }
    return out;
  }
  // Returns the pending screen lines and empties them, so the next call sees only newer lines.
  std::string TakePending() {
    std::string t = Pending(m_);
    Data(m_)->text[0] = '\0';
    return t;
  }

  std::optional<screens_test::SmdbServiceScope> smdb_;
  std::string answer_;
  Device* m_ = nullptr;
};

TEST_F(StationQueriesTest, AudioSettingsAreReadClampedAndWrittenBackAsTheStationCountsThem) {
  Select(12, 1, 4);
  Run(rtQueryStationAudioInfo, m_);
  std::vector<Statement> sent = Statements();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].module, 12);
  EXPECT_EQ(sent[0].event, 1352);
  EXPECT_EQ(sent[0].text, "call stationaudioinfo 1 4");

  struct Case {
    const char* answer;
    ActionFn change;
    const char* saved;  // the statement the change sends
  };
  const Case cases[] = {
      // -20 would wrap in the byte; clamped, "quieter" stays at the quietest.
      {"1 -20 -3 1", rtDecrementStationSpeakerVolume,
       "update station set duplex = 1 spkrvol = -5 spkrmicgain = -3 where port = 1 and address = 4"},
      {"0 10 6 1", rtIncrementStationSpeakerVolume,
       "update station set duplex = 0 spkrvol = 10 spkrmicgain = 6 where port = 1 and address = 4"},
      {"0 0 0 1", rtIncrementStationMicGain,
       "update station set duplex = 0 spkrvol = 0 spkrmicgain = 1 where port = 1 and address = 4"},
      {"0 0 -9 1", rtDecrementStationMicGain,
       "update station set duplex = 0 spkrvol = 0 spkrmicgain = -9 where port = 1 and address = 4"},
      {"0 3 3 1", rtSetStationAudioSettingsDefault,
       "update station set duplex = 0 spkrvol = 0 spkrmicgain = 0 where port = 1 and address = 4"},
      {"0 3 3 1", rtToggleSelectedStationDuplex,
       "update station set duplex = 1 spkrvol = 4 spkrmicgain = 1 where port = 1 and address = 4"},
      {"1 3 3 1", rtToggleSelectedStationDuplex,
       "update station set duplex = 0 spkrvol = 0 spkrmicgain = 0 where port = 1 and address = 4"},
      {"0 3 3 0", rtToggleSelectedStationDuplex, nullptr},  // one duplex mode only: nothing changes
  };
  // Each case loads an answer, applies one change and checks the update. "0 10 6 1" stores 15 and
  // 15, and the increment stops there, sending 10 and 6. "0 0 0 1" followed by a mic step stores
  // 10, sent as 1.
  for (const Case& c : cases) {
    DebugCapture log;
    Answer(c.answer);
    Run(rtProcessStationAudioInfo, m_);
    // Cleared once the answer is consumed, so the change action cannot read the old answer.
    CurrentPayload = nullptr;
    // The handler logs the answer it got, quoted.
    EXPECT_TRUE(log.Contains(std::string("ProcessStationAudioInfo: result \"") + c.answer + "\"\n"));
    Run(c.change, m_);
    sent = Statements();
    // A station without a choice of duplex sends nothing for a toggle.
    if (c.saved == nullptr) {
      EXPECT_TRUE(sent.empty()) << c.answer;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.answer;
    EXPECT_EQ(sent[0].event, 1353);
    EXPECT_EQ(sent[0].text, c.saved) << c.answer;
  }

  // A failed answer keeps what was there.
  Answer("ERROR: stationaudioinfo is not available");
  DebugCapture log;
  // The level left by the last case, which the failed scan must not change.
  const uint8_t before = Data(m_)->speaker_level;
  Run(rtProcessStationAudioInfo, m_);
  CurrentPayload = nullptr;
  EXPECT_TRUE(log.Contains("ProcessStationAudioInfo: Could not get Station Audio Settings"));
  EXPECT_EQ(Data(m_)->speaker_level, before);
}

TEST_F(StationQueriesTest, HalfDuplexDefaultsAtTwoSix) {
  // Station 2/6 on module 12.
  Select(12, 2, 6);
  Answer("0 0 0 1");
  Run(rtProcessStationAudioInfo, m_);
  CurrentPayload = nullptr;
  // a1 = 1 selects half duplex, whose defaults 9 and 10 are shown and written as 4 and 1.
  Run(rtSetSelectedStationDuplex, m_, 1);
  std::vector<Statement> sent = Statements();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "update station set duplex = 1 spkrvol = 4 spkrmicgain = 1 where port = 2 and address = 6");
  char shown[kProviderTextSize];
  ASSERT_EQ(StationSpeakerLevel(m_, &machine_, shown, 0), 0);
  EXPECT_STREQ(shown, "4");
  ASSERT_EQ(StationMicGainLevel(m_, &machine_, shown, 0), 0);
  EXPECT_STREQ(shown, "1");

  // Slot 20 is full duplex and slot 21 half. With duplex 1 the half slot gets the selected colour
  // 0x669ACC and the full slot 0x999999.
  Run(rtStationDuplexAudioButtons, m_, kSlotA, kSlotB);
  const std::string lines = TakePending();
  EXPECT_NE(lines.find("\"Full Duplex\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"Half Duplex\""), std::string::npos) << lines;
  EXPECT_EQ(Data(m_)->colour[kSlotA], 0x999999);
  EXPECT_EQ(Data(m_)->colour[kSlotB], 0x669ACC);
  // Once only one mode exists, both slots are removed and no button line is written.
  Data(m_)->duplex_selectable = 0;
  Run(rtStationDuplexAudioButtons, m_, kSlotA, kSlotB);
  const std::string removed = TakePending();
  EXPECT_NE(removed.find("R 5 20 "), std::string::npos) << removed;
  EXPECT_NE(removed.find("R 5 21 "), std::string::npos) << removed;
  EXPECT_EQ(removed.find("B "), std::string::npos) << removed;
}

TEST_F(StationQueriesTest, NoSelectionSendsNothingAndConnectsNoAudio) {
  // Preset to -1 so the outputs show which call filled them.
  int module = -1, port = -1, address = -1, side = -1;
  SignalHooks& hooks = GetSignalHooks();
  ASSERT_NE(hooks.selected_station, nullptr);
  struct Case {
    const char* what;
    SavedSource source;
    bool selected;
  };
  // A zero-filled block reads as kind 0 on module 0 and a cleared one as module 255, so neither
  // counts as a selection. Kind 3 is a valid kind, but module 0 is not.
  const Case cases[] = {
      {"zero-filled block", SavedSource{}, false},
      {"cleared selection", SavedSource{255, 255, 255, 255, 255, 2, "", 0}, false},
      {"station on module 12", SavedSource{4, '<', 12, 1, 4, 0, "ROOM", 'A'}, true},
      {"kind 3 on module 0", SavedSource{3, '3', 0, 0, 1, 2, "", ' '}, false},
  };
  for (const Case& c : cases) {
    Data(m_)->source = c.source;
    EXPECT_EQ(hooks.selected_station(m_, &module, &port, &address, &side), c.selected ? 0 : -1) << c.what;
    // Each case runs a query and a defaults save; only a real selection sends both.
    Run(rtQueryStationAudioInfo, m_);
    Run(rtSetStationAudioSettingsDefault, m_);
    EXPECT_EQ(Statements().size(), c.selected ? 2u : 0u) << c.what;
  }
  // The failing fourth case leaves the outputs alone, so they still hold the station from the
  // third.
  EXPECT_EQ(module, 12);
  EXPECT_EQ(port, 1);
  EXPECT_EQ(address, 4);
  EXPECT_EQ(side, 0);
  // The hook returns a pointer into the block, so it sees this value.
  Data(m_)->multi_audio_subset = 6;
  EXPECT_EQ(*hooks.multi_audio_subset(m_), 6);
}

TEST_F(StationQueriesTest, ListAnswersShowScrollButtonsAndBitmapsAreConvertedInPlace) {
  struct Case {
    ActionFn action;
    const char* answer;
    bool shown;
    const char* rest;  // the payload after; nullptr: cleared
  };
  // NSR needs one number and one string: "7 \"Ann\" " has a record and "EOF" has none, and NNSR
  // fails on the same text. The prefix form shows on a leading 1 and removes on a leading 0,
  // leaving the records either way; an ERROR reply clears the answer.
  const Case cases[] = {
      {rtProcessResultScrollDownNSR, "7 \"Ann\" ", true, nullptr},
      {rtProcessResultScrollDownNSR, "EOF", false, nullptr},
      {rtProcessResultScrollDownNNSR, "7 1 \"Ann\" ", true, nullptr},
      {rtProcessResultScrollDownNNSR, "7 \"Ann\" ", false, nullptr},
      {rtProcessResultScrollMorePrefix, "1 4 \"Bob\" ", true, "4 \"Bob\" "},
      {rtProcessResultScrollMorePrefix, "0 4 \"Bob\" ", false, "4 \"Bob\" "},
      {rtProcessResultScrollMorePrefix, "ERROR: no", false, nullptr},
  };
  for (const Case& c : cases) {
    Answer(c.answer);
    Run(c.action, m_, kSlotA);
    const std::string line = TakePending();
    // The first line written for the slot is a button (B) or a removal (R).
    EXPECT_EQ(line.substr(0, 2), c.shown ? "B " : "R ") << c.answer;
    if (c.rest == nullptr) {
      EXPECT_EQ(CurrentPayload, nullptr) << c.answer;
    } else {
      ASSERT_NE(CurrentPayload, nullptr) << c.answer;
      EXPECT_STREQ(CurrentPayload, c.rest);
    }
  }

  // 64 hex digits make 32 bytes: byte 0 is 0x12 (bits 1 and 4) and byte 31 is 0x80 (bit 255).
  const std::string map256 = "[#12" + std::string(60, '0') + "80] 0 \"x\" ";  // bits 1, 4 and 255
  Answer(map256.c_str());
  char* start = CurrentPayload;
  Run(rtProcessBitMap256, m_);
  // The conversion works in place, so the pointer stays at the start of the answer.
  ASSERT_EQ(CurrentPayload, start);
  EXPECT_EQ(static_cast<uint8_t>(CurrentPayload[0]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(CurrentPayload[31]), 0x80);
  // Eight hex digits make the four bytes of a 32-bit map.
  Answer("[#01000080]");
  Run(rtProcessBitMap32, m_);
  ASSERT_NE(CurrentPayload, nullptr);
  EXPECT_EQ(static_cast<uint8_t>(CurrentPayload[0]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(CurrentPayload[3]), 0x80);
  // "[1]" is shorter than 32 characters, and the long text has room but is no bitmap, so both are
  // dropped.
  for (const char* bad : {"[1]", "EOF and more text than thirty-two chars"}) {
    Answer(bad);
    Run(rtProcessBitMap256, m_);
    EXPECT_EQ(CurrentPayload, nullptr) << bad;
  }
  // With no answer there is nothing to convert, and the payload stays null.
  CurrentPayload = nullptr;
  Run(rtProcessBitMap32, m_);
  EXPECT_EQ(CurrentPayload, nullptr);
}

TEST_F(StationQueriesTest, TheDefaultFaultFilterIsToldFromAChosenOne) {
  struct Case {
    bool record;
    int filter;
    int queued;  // 0: nothing
  };
  // Filter 255 queues a1 (1400), any other value queues a2 (1401), and no record queues nothing.
  for (Case c : {Case{true, 255, 1400}, Case{true, 3, 1401}, Case{false, 0, 0}}) {
    // A fresh database for each case, so one case's monitor record is gone in the next.
    DBContext db;
    ScopedCurrentDB scope(&db);
    if (c.record) {
      // Monitor record 5 is the one this monitor's index reads.
      auto* r = Add<dbrec::Monitor>(db, dbtable::Monitor);
      r->Index = 5;
      r->FaultFilter = static_cast<uint8_t>(c.filter);
    }
    Run(rtQueueEventIfFaultFilterIsDefaultElse, m_, 1400, 1401);
    EVTMSG e{};
    if (c.queued == 0) {
      EXPECT_EQ(PollLocalEvent(&e), -1);
      continue;
    }
    ASSERT_EQ(PollLocalEvent(&e), 0);
    EXPECT_EQ(e.type, c.queued);
  }
}

}  // namespace

namespace {

// A device definition of type 55, one of the types whose paired master rtQueueSavedSourceType
// checks.
const DeviceDef kPairedDef = {"test_paired_monitor", nullptr, nullptr, nullptr, 55};

TEST_F(StationQueriesTest, TheSelectedKindDecidesTheNextScreen) {
  auto* rec = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  rec->Index = 6;
  rec->PairedModule = 12;
  rec->PairedIndex = 70;
  Device* paired = Monitor(6, &kPairedDef);
  struct Case {
    Device* device;
    SavedSource source;
    std::vector<int> queued;
  };
  // Cleared gives 1287, and kinds 4, 5 and 6 give 1282, 1283 and 1284. A kind 2 master gives 1279,
  // preceded by 1281 for the paired monitor whose master it is, or only 1280 when it is this
  // device on module 79. Kind 3 gives nothing.
  const Case cases[] = {
      {m_, SavedSource{255, 255, 255, 255, 255, 2, "", 0}, {1287}},
      {m_, SavedSource{4, '<', 12, 1, 4, 2, "", ' '}, {1282}},
      {m_, SavedSource{2, '2', 12, 2, 6, 2, "", ' '}, {1279}},
      {paired, SavedSource{2, '2', 12, 2, 6, 2, "", ' '}, {1281, 1279}},   // its own paired master
      {m_, SavedSource{2, '2', 79, kMonitorPort, 5, 2, "", ' '}, {1280}},  // this server's own device
      {m_, SavedSource{5, 0, 79, 128, 3, 2, "", ' '}, {1283}},
      {m_, SavedSource{6, 0, 79, 150, 3, 2, "", ' '}, {1284}},
      {m_, SavedSource{3, '3', 79, 0, 1, 2, "", ' '}, {}},
  };
  for (const Case& c : cases) {
    Data(c.device)->source = c.source;
    Run(rtQueueSavedSourceType, c.device);
    std::vector<int> got;
    EVTMSG e{};
    while (PollLocalEvent(&e) == 0) got.push_back(e.type);
    EXPECT_EQ(got, c.queued) << static_cast<int>(c.source.kind) << " on " << DeviceType(c.device);
  }
}

}  // namespace

namespace {

TEST_F(StationQueriesTest, TheSelectedThingHearsItsEventsAndTheRelayFlips) {
  // A station, so relay events go out as destination type 60.
  Select(12, 1, 4);
  // Four bytes without a NUL; the rest of the field is already zero.
  memcpy(Data(m_)->relay2_name, "Door", 4);
  char name[kProviderTextSize];
  // relay1_name is empty, so its provider returns -1.
  EXPECT_EQ(RelayName1(m_, &machine_, name, 0), -1) << "no name: removed";
  ASSERT_EQ(RelayName2(m_, &machine_, name, 0), 0);
  EXPECT_STREQ(name, "Door");
  // The first flip turns relay 2 on and sends 360; the second turns it off and sends 361.
  Run(rtSendRelay2StateChange, m_);
  EXPECT_EQ(RelayColor2(m_, &machine_, 0), 0xCCCCCC);
  EXPECT_EQ(RelayTextColor2(m_, &machine_, 0), 0x000000);
  Run(rtSendRelay2StateChange, m_);
  EXPECT_EQ(RelayColor2(m_, &machine_, 0), 0x999999);
  // Module 12 is not this module, so both events leave on the module-bus queue, addressed to its
  // SME queue.
  std::vector<QueuedMessage> out = DrainQueue(kQueueModbus);
  ASSERT_EQ(out.size(), 2u);
  const int expected[2] = {360, 361};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].header.msgtype, MSG_EVENT);
    EXPECT_EQ(out[i].header.dst_module, 12);
    EXPECT_EQ(out[i].header.dst_queue, kQueueSme);
    EVTMSG e{};
    memcpy(&e, out[i].body.data(), std::min(out[i].body.size(), sizeof e));
    EXPECT_EQ(e.type, expected[i]);
    EXPECT_EQ(e.dst_type, 60) << "a station";
    EXPECT_EQ(e.dst_line, 1);
    EXPECT_EQ(e.dst_address, 4);
    // The source fields name this monitor: module 79, address 5.
    EXPECT_EQ(e.src_module, 79);
    EXPECT_EQ(e.src_address, 5);
    EXPECT_EQ(e.time, screens_test::kNow);
  }
  // Something on this module hears it through the local queue; nothing
  // selected hears nothing.
  Data(m_)->source = SavedSource{2, '2', 79, 2, 6, 2, "", ' '};
  // The source is on module 79, this module, so the event stays local and keeps the saved type
  // '2'.
  Run(rtSendSavedSourceEvent, m_, 2000);
  EVTMSG e{};
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 2000);
  EXPECT_EQ(e.dst_type, '2');
  Run(rtClearRelayInfo, m_);
  // With the names and the selection cleared, a flip sends nothing anywhere and relay 2 has no
  // name.
  Data(m_)->source = SavedSource{255, 255, 255, 255, 255, 2, "", 0};
  Run(rtSendRelay2StateChange, m_);
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
  EXPECT_EQ(PollLocalEvent(&e), -1);
  EXPECT_EQ(RelayName2(m_, &machine_, name, 0), -1);
}

}  // namespace

// ---- the selected station's zones, filters, check-in times and rounding

namespace {

// Adds twelve zones with IDs 10 to 120, call types 0, 1 and 2, check-in times 4 and 9 running from
// minute 480 to 1020, and rounding schedule 3. The queue is drained so set-up leaves nothing
// behind.
class SelectedListsTest : public StationQueriesTest {
 protected:
  void SetUp() override {
    StationQueriesTest::SetUp();
    for (int z = 1; z <= 12; ++z) {
      auto* zone = Add<dbrec::Zone>(db_, dbtable::Zone);
      zone->ZoneID = static_cast<uint8_t>(z * 10);
      snprintf(zone->ZoneName, sizeof zone->ZoneName, "Zone %d", z);
    }
    AddCallType(0, 10, 0, 255, 0, "", "Zero");
    AddCallType(1, 10, 0, 255, 0, "", "One");
    AddCallType(2, 10, 0, 255, 0, "", "Two");
    for (int i : {4, 9}) {
      auto* c = Add<dbrec::CheckInTimes>(db_, dbtable::CheckInTimes);
      c->Index = static_cast<uint8_t>(i);
      c->StartTime = 480;
      c->EndTime = 1020;
      c->WeekDays[0] = 0x3E;
    }
    auto* r = Add<dbrec::RoundingSchedules>(db_, dbtable::RoundingSchedules);
    r->Index = 3;
    InitDefinitionOrderings();
    DrainQueue(kQueueModbus);
  }
  // Selects a monitor (kind 3, type '3', name "MON") for the monitor form of a statement.
  void SelectMonitor(int module, int line, int address) {
    Data(m_)->source = SavedSource{
        3, '3', static_cast<uint8_t>(module), static_cast<uint8_t>(line), static_cast<uint8_t>(address), 2, "MON", ' '};
  }
  // Monitor 1/4 or station 1/4 on module 12, for the two forms of a statement.
  void SelectKind(bool monitor) {
    if (monitor) {
      SelectMonitor(12, 1, 4);
    } else {
      Select(12, 1, 4);
    }
  }
  // The line slot `slot` got: "B" shown, "R" removed, "" none.
  static std::string Kind(const std::string& lines, int slot) {
    for (const char* k : {"B", "R"}) {
      if (lines.find(std::string(k) + " 5 " + std::to_string(slot) + " ") != std::string::npos) return k;
    }
    return "";
  }
};

TEST_F(SelectedListsTest, EveryQueryGoesToTheSourceInItsMonitorOrStationForm) {
  struct Case {
    ActionFn action;
    intptr_t a1;
    bool monitor;
    int event;
    const char* text;  // nullptr: nothing sent
  };
  const int m = MonitorIndex(1, 4);
  const std::string mi = std::to_string(m);
  const std::string zm = "select zones from monitor where index = " + mi;
  const std::string fm = "select callfilter from monitor where index = " + mi;
  const std::string tzm = "update monitor flipbit( zones , 30 ) where index = " + mi;
  const std::string azm = "update monitor set zones = [ 0 - 255 ] where index = " + mi;
  const std::string nzm = "update monitor set zones = [ ] where index = " + mi;
  const std::string tfm = "update monitor flipbit( callfilter , 2 ) where index = " + mi;
  const std::string afm = "update monitor set callfilter = [ 0 - 255 ] where index = " + mi;
  const std::string nfm = "update monitor set callfilter = [ ] where index = " + mi;
  // Toggle slots count from the start of each list. Zone slot 2 is the third zone, ID 30, and
  // slots 12 and -1 are no zone. Call type 0 is never listed, so slot 1 is type 2 and slot 2 is
  // none. Check-in slot 1 is time 9, rounding slot 0 is schedule 3, and vacation goes from 0 to 1.
  const Case cases[] = {
      {rtQuerySelectedStationZones, 0, false, 1323, "call stationzones 1 4"},
      {rtQuerySelectedStationZonesWatched, 0, false, 1324, "call stationzoneswatched 1 4"},
      {rtQuerySelectedStationZonesWatched, 0, true, 1324, zm.c_str()},
      {rtQuerySelectedStationCallFilter, 0, false, 1325,
       "select callfilter from station where port = 1 and address = 4"},
      {rtQuerySelectedStationCallFilter, 0, true, 1325, fm.c_str()},
      {rtQuerySelectedStationCheckIn, 0, false, 1326,
       "select vacation assignments from checkinassignments where index = 36"},
      {rtQuerySelectedStationRounding, 0, false, 1346,
       "select enabled assignments from roundingassignments where index = 36"},
      {rtQueryToggleSelectedStationZone, 2, false, 1327, "update zone flipbit( localstation , 36 ) where zoneid = 30"},
      {rtQueryToggleSelectedStationZone, 12, false, 0, nullptr},
      {rtQueryToggleSelectedStationZone, -1, false, 0, nullptr},
      {rtQuerySetAllSelectedStationZones, 0, false, 1328, "update zone setbit( localstation , 36 )"},
      {rtQuerySetNoneSelectedStationZones, 0, false, 1329, "update zone clrbit( localstation , 36 )"},
      {rtQueryToggleSelectedStationZoneWatched, 2, false, 1330,
       "update zone flipbit( localannun , 36 ) where zoneid = 30"},
      {rtQueryToggleSelectedStationZoneWatched, 2, true, 1330, tzm.c_str()},
      {rtQuerySetAllSelectedStationZonesWatched, 0, false, 1331, "update zone setbit( localannun , 36 )"},
      {rtQuerySetAllSelectedStationZonesWatched, 0, true, 1331, azm.c_str()},
      {rtQuerySetNoneSelectedStationZonesWatched, 0, false, 1332, "update zone clrbit( localannun , 36 )"},
      {rtQuerySetNoneSelectedStationZonesWatched, 0, true, 1332, nzm.c_str()},
      // The first call type in table order is never listed: slot 1 is type 2.
      {rtQueryToggleSelectedStationCallFilter, 1, false, 1333,
       "update station flipbit( callfilter , 2 ) where port = 1 and address = 4"},
      {rtQueryToggleSelectedStationCallFilter, 1, true, 1333, tfm.c_str()},
      {rtQueryToggleSelectedStationCallFilter, 2, false, 0, nullptr},
      {rtQuerySetAllSelectedStationCallFilter, 0, false, 1334,
       "update station set callfilter = [ 0 - 255 ] where port = 1 and address = 4"},
      {rtQuerySetAllSelectedStationCallFilter, 0, true, 1334, afm.c_str()},
      {rtQuerySetNoneSelectedStationCallFilter, 0, false, 1335,
       "update station set callfilter = [ ] where port = 1 and address = 4"},
      {rtQuerySetNoneSelectedStationCallFilter, 0, true, 1335, nfm.c_str()},
      {rtQueryToggleSelectedStationVacation, kSlotA, false, 1336,
       "update checkinassignments set vacation = 1 where index = 36"},
      {rtQueryToggleSelectedStationCheckInTime, 1, false, 1337,
       "update checkinassignments flipbit( assignments , 9 ) where index = 36"},
      {rtQueryToggleSelectedStationCheckInTime, 2, false, 0, nullptr},
      {rtQuerySetNoneSelectedStationCheckInTimes, 0, false, 1338,
       "update checkinassignments set assignments = [ ] where index = 36"},
      {rtQueryToggleSelectedStationRoundingSchedule, 0, false, 1347,
       "update roundingassignments flipbit( assignments , 3 ) where index = 36"},
      {rtQueryToggleSelectedStationRoundingSchedule, 1, false, 0, nullptr},
      {rtQuerySetNoneSelectedStationRoundingSchedules, 0, false, 1348,
       "update roundingassignments set assignments = [ ] where index = 36"},
  };
  for (const Case& c : cases) {
    // Each case makes its selection afresh, monitor or station, before its action.
    SelectKind(c.monitor);
    Run(c.action, m_, c.a1);
    const std::vector<Statement> sent = Statements();
    if (c.text == nullptr) {
      EXPECT_TRUE(sent.empty()) << c.event << " slot " << c.a1;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.text;
    EXPECT_EQ(sent[0].module, 12) << c.text;
    EXPECT_EQ(sent[0].event, c.event) << c.text;
    EXPECT_EQ(sent[0].text, c.text);
  }

  // A cleared selection (module 255) asks nobody.
  Data(m_)->source = SavedSource{255, 255, 255, 255, 255, 2, "", ' '};
  Run(rtQuerySelectedStationZones, m_);
  Run(rtQuerySetAllSelectedStationCallFilter, m_);
  EXPECT_TRUE(Statements().empty());
}

TEST_F(SelectedListsTest, ListsFollowTheScrollAndTheAnswersBitmap) {
  // Six zone slots: at scroll 6 they show zones 7-12 and nothing is left
  // below; at scroll 7 the last slot has no zone.
  char out[kProviderTextSize];
  // Slot k shows zone k + scroll + 1: at scroll 6 that is zones 7 to 12, and at scroll 7 slot 5
  // would be zone 13 and is removed.
  for (int scroll : {6, 7}) {
    Data(m_)->scroll = scroll;
    for (int k = 0; k < 6; ++k) Run(rtZoneButton, m_, 20 + k, k);
    const std::string lines = TakePending();
    for (int k = 0; k < 6; ++k) {
      const int zone = k + scroll + 1;
      const bool shown = zone <= 12;
      EXPECT_EQ(Kind(lines, 20 + k), shown ? "B" : "R") << scroll << " " << k;
      if (shown) {
        EXPECT_NE(lines.find("\"Zone " + std::to_string(zone) + "\""), std::string::npos) << lines;
      }
    }
    // Once scroll + 6 reaches 12 no zone is left below, so scrolling down is refused; at scroll 5,
    // zone 12 is still below.
    EXPECT_EQ(ScrollDownZones(m_, &machine_, out, 6), -1) << scroll;
  }
  Data(m_)->scroll = 5;
  EXPECT_EQ(ScrollDownZones(m_, &machine_, out, 6), 0);
  // Slot 2 at scroll 5 is zone 8, whose ID is 80.
  Run(rtSetMultiAudioZone, m_, 2);
  EXPECT_EQ(Data(m_)->multi_audio_zone, 80);

  // The zone filter marks each zone by its bit: zones 10 and 30 set.
  Data(m_)->scroll = 0;
  // Byte n is hex digits 2n and 2n+1, and bit b is bit b % 8 of byte b / 8.
  std::string map(64, '0');
  map[3] = '4';  // byte 1 = 0x04: bit 10
  map[6] = '4';  // byte 3 = 0x40: bit 30
  const std::string zones = "[#" + map + "]";
  Answer(zones.c_str());
  Run(rtProcessBitMap256, m_);
  // Zones 10, 20 and 30 sit in slots 20 to 22; the set bits show icon 9 and the clear one icon 10.
  for (int k = 0; k < 3; ++k) Run(rtZoneFilterButton, m_, 20 + k, k);
  TakePending();
  EXPECT_EQ(Data(m_)->icon[20], 9);
  EXPECT_EQ(Data(m_)->icon[21], 10);
  EXPECT_EQ(Data(m_)->icon[22], 9);
  // An answer that did not scan leaves no payload, and the slot is removed.
  CurrentPayload = nullptr;  // an answer that did not scan
  Run(rtZoneFilterButton, m_, 20, 0);
  EXPECT_EQ(Kind(TakePending(), 20), "R");

  // Call types 0, 1, 2: the list shows only 1 and 2.
  std::string types(64, '0');
  types[1] = '4';  // bit 2
  const std::string filter = "[#" + types + "]";
  Answer(filter.c_str());
  Run(rtProcessBitMap256, m_);
  // Types 1 and 2 fill slots 20 and 21: type 1's bit is clear (icon 10) and type 2's is set (icon
  // 9). Slot 22 has no type.
  for (int k = 0; k < 3; ++k) Run(rtCallFilterButton, m_, 20 + k, k);
  const std::string lines = TakePending();
  EXPECT_NE(lines.find("\"One\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"Two\""), std::string::npos) << lines;
  EXPECT_EQ(lines.find("\"Zero\""), std::string::npos) << lines;
  EXPECT_EQ(Kind(lines, 22), "R");
  EXPECT_EQ(Data(m_)->icon[20], 10);
  EXPECT_EQ(Data(m_)->icon[21], 9);
  // Two types are listed: with two slots nothing lies below, with one slot type 2 does.
  EXPECT_EQ(ScrollDownCallTypes(m_, &machine_, out, 2), -1);
  EXPECT_EQ(ScrollDownCallTypes(m_, &machine_, out, 1), 0);
}

TEST_F(SelectedListsTest, CheckInAndRoundingShowTheirFlagsLabelsAndCapabilities) {
  Select(12, 1, 4);
  Answer("1 [#00020000]");  // vacation on; check-in time 9 assigned
  // Vacation flag 1 colours slot 20 as selected and keeps 1 in its slot data. The bitmap after it
  // then goes to rtProcessBitMap32.
  Run(rtProcessVacation, m_, kSlotA);
  EXPECT_EQ(Data(m_)->colour[kSlotA], 0x669ACC);
  EXPECT_EQ(Data(m_)->slot_data[kSlotA], 1);
  Run(rtProcessBitMap32, m_);
  // Times 4 and 9 sit in slots 21 and 22. Bit 9 is set (byte 1 = 0x02), so slot 22 gets icon 9 and
  // slot 21 icon 10; minutes 480 and 1020 show as 08:00-17:00.
  for (int k = 0; k < 3; ++k) Run(rtCheckInTimeButton, m_, 21 + k, k);
  const std::string lines = TakePending();
  EXPECT_NE(lines.find("\"Vacation\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"08:00-17:00 _MTWTF_\""), std::string::npos) << lines;
  EXPECT_EQ(Data(m_)->icon[21], 10);
  EXPECT_EQ(Data(m_)->icon[22], 9);
  EXPECT_EQ(Kind(lines, 23), "R");
  // Slot 20's data is 1, so the toggle writes 0.
  Run(rtQueryToggleSelectedStationVacation, m_, kSlotA);  // on: the toggle turns it off
  std::vector<Statement> sent = Statements();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "update checkinassignments set vacation = 0 where index = 36");
  char out[kProviderTextSize];
  // Two check-in times and one rounding schedule decide when scrolling down is allowed.
  EXPECT_EQ(ScrollDownCheckIn(m_, &machine_, out, 2), -1);
  EXPECT_EQ(ScrollDownCheckIn(m_, &machine_, out, 1), 0);
  EXPECT_EQ(ScrollDownRounding(m_, &machine_, out, 1), -1);

  Answer("0 [#08000000]");  // rounding off; schedule 3 assigned
  // Rounding 0 leaves slot 21 at 0x999999. Byte 0 = 0x08 is bit 3, so schedule 3 gets icon 9.
  Run(rtProcessStationRoundingEnabled, m_, kSlotB);
  EXPECT_EQ(Data(m_)->colour[kSlotB], 0x999999);
  Run(rtProcessBitMap32, m_);
  Run(rtRoundingScheduleButton, m_, 22, 0);
  TakePending();
  EXPECT_EQ(Data(m_)->icon[22], 9);
  // An ERROR reply removes the vacation slot and drops the answer.
  Answer("ERROR: no record");
  Run(rtProcessVacation, m_, kSlotA);
  EXPECT_EQ(Kind(TakePending(), kSlotA), "R");
  EXPECT_EQ(CurrentPayload, nullptr);

  // Capabilities from the station-info answer, each check reading its own
  // (the others are set the other way); rounding also needs the system's
  // rounding switched on. Taken from the registry by name, as the machine
  // tables call them.
  using Capability = uint8_t ScreenDeviceData::*;
  struct Case {
    const char* check;
    Capability field;
    uint8_t capable;
    int system_rounding;  // -1: no settings record
    int expected;
  };
  const Capability all[] = {&ScreenDeviceData::can_annunciate, &ScreenDeviceData::has_check_in,
                            &ScreenDeviceData::has_audio, &ScreenDeviceData::has_rounding};
  const Case cases[] = {
      {"rtCheckCanAnnunciate", &ScreenDeviceData::can_annunciate, 1, -1, 1},
      {"rtCheckCanAnnunciate", &ScreenDeviceData::can_annunciate, 0, -1, 2},
      {"rtCheckHasCheckin", &ScreenDeviceData::has_check_in, 1, -1, 1},
      {"rtCheckHasCheckin", &ScreenDeviceData::has_check_in, 0, -1, 2},
      {"rtCheckHasAudio", &ScreenDeviceData::has_audio, 1, -1, 1},
      {"rtCheckHasAudio", &ScreenDeviceData::has_audio, 0, -1, 2},
      {"rtCheckHasRounding", &ScreenDeviceData::has_rounding, 1, -1, 2},
      {"rtCheckHasRounding", &ScreenDeviceData::has_rounding, 1, 1, 1},
      {"rtCheckHasRounding", &ScreenDeviceData::has_rounding, 1, 0, 2},
      {"rtCheckHasRounding", &ScreenDeviceData::has_rounding, 0, 1, 2},
  };  // the settings record, once added, stays
  dbrec::RoundingSettings* settings = nullptr;
  for (const Case& c : cases) {
    // Looked up by name in the action registry; each check takes two event arguments ("EE").
    const ActionInfo* check = FindAction(c.check);
    ASSERT_NE(check, nullptr) << c.check << " is not registered";
    EXPECT_STREQ(check->kinds, "EE") << c.check;
    // Every other capability is set the other way, so a check that read the wrong field would
    // queue the wrong event.
    for (Capability field : all) Data(m_)->*field = static_cast<uint8_t>(c.capable == 0);
    Data(m_)->*c.field = c.capable;
    // Rounding also needs a settings record with Enabled set; with no record, or with Enabled 0, a
    // capable station still gets a2.
    if (c.system_rounding >= 0) {
      if (settings == nullptr) settings = Add<dbrec::RoundingSettings>(db_, dbtable::RoundingSettings);
      settings->Enabled = static_cast<uint8_t>(c.system_rounding);
    }
    Run(check->function, m_, 1001, 1002);
    EVTMSG e{};
    ASSERT_EQ(PollLocalEvent(&e), 0) << c.check;
    // expected 1 means a1 (1001) and 2 means a2 (1002); exactly one event is queued.
    EXPECT_EQ(e.type, 1000 + c.expected) << c.check << " " << int{c.capable} << " " << c.system_rounding;
    EXPECT_EQ(PollLocalEvent(&e), -1);
  }
}

}  // namespace

// ---- lists the central module holds, and the searches by typed text

namespace {

class CentralListsTest : public StationQueriesTest {
 protected:
  void SetUp() override {
    StationQueriesTest::SetUp();
    // MyModule 12 makes module 79 remote, so its statements show up on the module-bus queue.
    MyModule = 12;  // the central module 79 is another controller here
    central_ = Add<dbrec::Module>(db_, dbtable::Module);
    central_->Modnum = 79;
    central_->Exists = 1;
    Select(12, 1, 4);
  }
  // The keypad is zeroed and the text cut to one byte less than the field, so it always ends in a
  // NUL.
  void Type(const std::string& text) {
    memset(Data(m_)->keypad, 0, sizeof Data(m_)->keypad);
    memcpy(Data(m_)->keypad, text.data(), std::min(text.size(), sizeof Data(m_)->keypad - 1));
  }
  dbrec::Module* central_ = nullptr;
};

TEST_F(CentralListsTest, QueriesGoToTheCentralModuleOnlyWhenItExists) {
  // Scroll 3 and an a1 of 5 appear in each selectnext statement as "5 3".
  Data(m_)->scroll = 3;
  Data(m_)->selected_patient = 17;
  Type("SMITH");
  struct Case {
    ActionFn action;
    intptr_t n;
    int event;
    std::string text;
  };
  const Case cases[] = {
      {rtQueryStationPatients, 0, 1314, "call patientsatstation 12 1 4"},
      {rtQueryPatientData, 0, 1344, "call patientdata 17"},
      {rtQueryTextMessagingEnabled, 0, 1318, "select enabled from pagersettings"},
      {rtQueryAllStaff, 5, 1320, "selectnext 5 3 index type name from staff where active = 1"},
      {rtQueryStaffGroups, 5, 1321, "selectnext 5 3 index name from staffgroup"},
      {rtQueryTextMessages, 5, 1322, "selectnext 5 3 index hassubject message from textmessage"},
      {rtQueryPatientSearch, 4, 1341, "call patientsearch \"SMITH\" 4"},
      {rtQueryStaffLocationSearch, 4, 1342, "call stafflocationsearch \"SMITH\" 4"},
      {rtQueryEquipmentLocationSearch, 4, 1343, "call equipmentlocationsearch \"SMITH\" 4"},
  };
  for (const Case& c : cases) {
    Run(c.action, m_, c.n);
    const std::vector<Statement> sent = Statements();
    ASSERT_EQ(sent.size(), 1u) << c.text;
    EXPECT_EQ(sent[0].module, 79) << c.text;
    EXPECT_EQ(sent[0].event, c.event) << c.text;
    EXPECT_EQ(sent[0].text, c.text);
  }
  // With nothing selected only messages without a subject are offered.
  Data(m_)->source = SavedSource{255, 255, 255, 255, 255, 2, "", ' '};
  Run(rtQueryTextMessages, m_, 5);
  std::vector<Statement> sent = Statements();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "selectnext 5 3 index hassubject message from textmessage where hassubject = 0");

  // Home staff: this monitor's own zones as the bitmap; without its record
  // nothing is sent.
  DebugCapture log;
  // Without this monitor's own record, its zones cannot be read, so nothing is sent and the error
  // is logged.
  Run(rtQueryHomeStaff, m_, 5);
  EXPECT_TRUE(Statements().empty());
  EXPECT_TRUE(log.Contains("QueryHomeStaff: error scanning zones for monitor\n"));
  auto* own = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  own->Index = static_cast<uint16_t>(MonitorIndex(m_->line, m_->address));
  // Zones byte 0x06 becomes the hex bitmap "[#06" followed by 62 zeros, 32 bytes in all.
  own->Zones[0] = 0x06;
  Run(rtQueryHomeStaff, m_, 5);
  sent = Statements();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "selectnext 5 3 index type name from staff where active = 1 and homezones intersects [#06" +
                              std::string(62, '0') + "]");

  // With the central module marked absent, none of the queries goes out.
  central_->Exists = 0;
  for (const Case& c : cases) Run(c.action, m_, c.n);
  EXPECT_TRUE(Statements().empty()) << "no central module: the lists stay empty";
}

TEST_F(CentralListsTest, TypedTextCannotChangeTheSearchStatement) {
  // Double quotes and control bytes (newline, tab, 0x7f, 0x01) each turn into one blank, and forty
  // typed characters are cut to 37.
  const struct {
    std::string typed;
    std::string argument;
  } cases[] = {
      {"A\" 1 \"", "A  1  "},
      {"X\" ; drop", "X  ; drop"},
      {std::string("NAME\n\t\x7f\x01"), "NAME    "},
      {"\"\"\"\"", "    "},
      {std::string(40, 'W'), std::string(37, 'W')},  // cut to the dial string's room
  };
  for (const auto& c : cases) {
    Type(c.typed);
    Run(rtQueryPatientSearch, m_, 4);
    const std::vector<Statement> sent = Statements();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "call patientsearch \"" + c.argument + "\" 4");
    // Only the statement's own two quotes remain, so the argument cannot close early.
    EXPECT_EQ(std::count(sent[0].text.begin(), sent[0].text.end(), '"'), 2) << sent[0].text;
  }
}

TEST_F(CentralListsTest, AnswersFillTheirSlots) {
  DebugCapture log;
  // Records of index, type and name: slot 20 gets 7 "Ann Lee", slot 21 gets 9 "Bo", and slot 22
  // finds none and is removed.
  Answer("7 2 \"Ann Lee\" 9 1 \"Bo\" ");
  Run(rtProcessAllStaff, m_, kSlotA);
  Run(rtProcessAllStaff, m_, kSlotB);
  Run(rtProcessAllStaff, m_, 22);
  std::string lines = TakePending();
  EXPECT_NE(lines.find("\"Ann Lee\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"Bo\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("R 5 22 "), std::string::npos) << lines;
  EXPECT_EQ(Data(m_)->slot_data[kSlotA], 7);
  EXPECT_EQ(Data(m_)->slot_data[kSlotB], 9);
  // The whole answer is logged, quoted.
  EXPECT_TRUE(log.Contains("ProcessAllStaff: result \"7 2 \"Ann Lee\" 9 1 \"Bo\" \"\n"));

  // A message with a subject carries the selected name; 38 characters are
  // too many for the button.
  const std::string m37(37, 'm'), m38(38, 'm');
  // Records of index, subject flag and text; a subject message is shown as the selected name
  // "ROOM" followed by its text.
  const std::string messages = "1 0 \"Help\" 2 1 \"" + m37 + "\" 3 1 \"" + m38 + "\" ";
  Answer(messages.c_str());
  for (int slot : {20, 21, 22}) Run(rtProcessTextMessages, m_, slot);
  lines = TakePending();
  EXPECT_NE(lines.find("\"Help\""), std::string::npos) << lines;
  // "ROOM " plus 37 characters fits. With 38 the slot is removed, though its slot data still takes
  // record index 3.
  EXPECT_NE(lines.find("\"ROOM " + m37 + "\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("R 5 22 "), std::string::npos) << lines;
  EXPECT_EQ(Data(m_)->slot_data[22], 3);

  // Records of side number, side letter, patient index and name. Side 0 fills the selected patient
  // (41), side 1 the second patient (42) and its slot, and side 2 is not shown.
  Answer("0 \"A\" 41 \"Pat One\" 1 \"B\" 42 \"Pat Two\" 2 \"C\" 43 \"Other\"");
  Run(rtProcessStationPatients, m_, kSlotA, kSlotB);
  lines = TakePending();
  EXPECT_EQ(int{Data(m_)->selected_patient}, 41);
  EXPECT_EQ(int{Data(m_)->second_patient}, 42);
  EXPECT_NE(lines.find("\"Pat Two\""), std::string::npos) << lines;
  EXPECT_EQ(lines.find("\"Other\""), std::string::npos) << lines;
  // Only side B answered, so side A's slot is removed.
  Answer("1 \"B\" 44 \"Only B\"");
  Run(rtProcessStationPatients, m_, kSlotA, kSlotB);
  lines = TakePending();
  EXPECT_NE(lines.find("R 5 20 "), std::string::npos) << "side A got no record: " << lines;

  // Name, location and side give a two-line button (B2) carrying the name and the location.
  Answer("\"J Doe\" \"Room 4\" \"A\" ");
  Run(rtProcessSearchResultNameLocationSide, m_, kSlotA);
  lines = TakePending();
  EXPECT_NE(lines.find("B2 5 20 "), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"J Doe\" \"Room 4\""), std::string::npos) << lines;
  // An empty string removes the slot.
  Answer("\"\" ");
  Run(rtProcessButtonSR, m_, kSlotA);
  EXPECT_NE(TakePending().find("R 5 20 "), std::string::npos);

  // 1 queues 1310, 0 queues 1311, and an answer without a number queues nothing.
  for (const auto& [answer, event] : std::vector<std::pair<const char*, int>>{{"1", 1310}, {"0", 1311}, {"EOF", 0}}) {
    Answer(answer);
    Run(rtProcessTextMessagingEnabled, m_);
    EVTMSG e{};
    if (event == 0) {
      EXPECT_EQ(PollLocalEvent(&e), -1);
    } else {
      ASSERT_EQ(PollLocalEvent(&e), 0);
      EXPECT_EQ(e.type, event);
    }
  }
}

}  // namespace

// ---- fault filter, behaviour, station info and monitor tones

namespace {

TEST_F(SelectedListsTest, FaultFilterBehaviourAndMonitorToneQueries) {
  const int m = MonitorIndex(1, 4);
  struct Case {
    ActionFn action;
    intptr_t a1;
    bool monitor;
    int module;
    int event;
    std::string text;
  };
  // Scroll 2 appears in the selectnext statements, group 3 in the behaviour list, and slot 20's
  // data 6 in the set statements.
  Data(m_)->scroll = 2;
  Data(m_)->call_map_group = 3;
  Data(m_)->slot_data[kSlotA] = 6;
  const Case cases[] = {
      {rtQueryMasterOrMonitorFaultFilter, 0, false, 12, 1357,
       "select faultfilter from station where port = 1 and address = 4"},
      {rtQueryMasterOrMonitorFaultFilter, 0, true, 12, 1357,
       "select faultfilter from monitor where index = " + std::to_string(m)},
      {rtQueryFaultFilters, 5, false, 0, 1358, "selectnext 5 2 index name from faultfilter"},
      {rtQuerySetMasterOrMonitorFaultFilter, kSlotA, false, 12, 1359,
       "update station set faultfilter = 6 where port = 1 and address = 4"},
      {rtQuerySetMasterOrMonitorFaultFilter, kSlotA, true, 12, 1359,
       "update monitor set faultfilter = 6 where index = " + std::to_string(m)},
      {rtQuerySelectedStationBehavior, 0, false, 12, 1354,
       "select callmapindex callmapgroup from station where port = 1 and address = 4"},
      {rtQueryStationBehaviors, 5, false, 0, 1355,
       "selectnext 5 2 mapindex name from callmapping where callmapgroup = 3"},
      {rtQuerySetSelectedStationBehavior, kSlotA, false, 12, 1356,
       "update station set callmapindex = 6 where port = 1 and address = 4"},
      {rtQueryStationInfo, 0, false, 12, 1312, "call stationinfo 1 4"},
      {rtQueryMonitorInfo, 0, true, 12, 1339, "select playsounds from monitor where index = " + std::to_string(m)},
      {rtToggleMonitorTones, 0, true, 12, 1340,
       "update monitor flipbit( playsounds , 0 ) where index = " + std::to_string(m)},
  };
  // MyModule 30 makes module 12 remote, so its statements reach the queue.
  MyModule = 30;
  for (const Case& c : cases) {
    SelectKind(c.monitor);
    Run(c.action, m_, c.a1);
    if (c.module == 0) {
      // This module's own lists: answered here, nothing goes out.
      EXPECT_TRUE(Statements().empty()) << c.text;
      continue;
    }
    const std::vector<Statement> sent = Statements();
    ASSERT_EQ(sent.size(), 1u) << c.text;
    EXPECT_EQ(sent[0].module, c.module) << c.text;
    EXPECT_EQ(sent[0].event, c.event) << c.text;
    EXPECT_EQ(sent[0].text, c.text);
  }
  // The main monitor (index 0) keeps its tones: the screen says so instead.
  int port = 0, address = 0;
  // The main monitor is index 0; asking for its tones sends nothing and queues 2129.
  ASSERT_EQ(MonitorPortAddress(0, &port, &address), 0);
  SelectMonitor(12, port, address);
  Run(rtQueryMonitorInfo, m_);
  EXPECT_TRUE(Statements().empty());
  EVTMSG e{};
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 2129);
}

TEST_F(SelectedListsTest, FaultFilterBehaviourAndStationInfoAnswers) {
  Select(12, 1, 4);
  // The answer "4" becomes the saved fault filter.
  Answer("4");
  Run(rtSaveMasterOrMonitorFaultFilter, m_);
  EXPECT_EQ(Data(m_)->fault_filter, 4);
  // Records of index and name: filter 3 shows icon 10, and filter 4 shows icon 9 as the saved one.
  // The third slot is removed, and the default button carries 255 with icon 10, since 4 is saved.
  Answer("3 \"Doors\" 4 \"Beds\" ");
  Run(rtProcessFaultFilter, m_, 20);
  Run(rtProcessFaultFilter, m_, 21);
  Run(rtProcessFaultFilter, m_, 22);
  Run(rtDefaultFaultFilterButton, m_, 23);
  std::string lines = TakePending();
  EXPECT_EQ(Data(m_)->icon[20], 10);
  EXPECT_EQ(Data(m_)->icon[21], 9);
  EXPECT_EQ(Data(m_)->slot_data[21], 4);
  EXPECT_EQ(Kind(lines, 22), "R");
  EXPECT_EQ(Data(m_)->icon[23], 10);
  EXPECT_EQ(Data(m_)->slot_data[23], 255);
  EXPECT_NE(lines.find("\"Default (All Faults)\""), std::string::npos) << lines;

  // "2 7" is call map index 2 in group 7, so the behaviour with index 2 is then marked with icon
  // 9.
  Answer("2 7");
  Run(rtSaveSelectedStationBehavior, m_);
  EXPECT_EQ(Data(m_)->call_map_index, 2);
  EXPECT_EQ(Data(m_)->call_map_group, 7);
  Answer("2 \"Nights\" ");
  Run(rtProcessStationBehavior, m_, 20);
  EXPECT_EQ(Data(m_)->icon[20], 9);
  TakePending();

  struct Result {
    const char* answer;
    int event;
  };
  // Only the exact text "ERROR: table prevalidate failed" queues 1364; anything else, even with a
  // trailing "!", queues 1204.
  for (const Result& r : {Result{"ERROR: table prevalidate failed", 1364}, Result{"OK", 1204},
                          Result{"ERROR: table prevalidate failed!", 1204}}) {
    Answer(r.answer);
    Run(rtCheckSetSelectedStationBehaviorResult, m_);
    EVTMSG e{};
    ASSERT_EQ(PollLocalEvent(&e), 0);
    EXPECT_EQ(e.type, r.event) << r.answer;
  }

  // Station info: the capabilities, and the relays' names (eight kept).
  struct Info {
    const char* answer;
    int event;
    const char* relay2;
  };
  // A long relay name keeps eight characters. An empty relay name or an ERROR answer leaves relay
  // 2's name as it was; the first answer queues 1362 and the others 1363.
  for (const Info& i :
       {Info{"\"\" 0 \"BEDLIGHTSIDE\" 1 1 2 1 0 1 1", 1362, "BEDLIGHT"},
        Info{"\"Door\" 0 \"\" 0 0 1 0 1 0 0", 1363, "BEDLIGHT"}, Info{"ERROR: gone", 1363, "BEDLIGHT"}}) {
    Answer(i.answer);
    Run(rtProcessStationInfo, m_);
    EVTMSG e{};
    ASSERT_EQ(PollLocalEvent(&e), 0);
    EXPECT_EQ(e.type, i.event) << i.answer;
    EXPECT_STREQ(Data(m_)->relay2_name, i.relay2) << i.answer;
  }
  // The remaining fields hold the second answer, which the ERROR answer did not overwrite.
  EXPECT_STREQ(Data(m_)->relay1_name, "Door");
  EXPECT_EQ(Data(m_)->side_count, 1);
  EXPECT_EQ(Data(m_)->has_check_in, 0);
  EXPECT_EQ(Data(m_)->can_annunciate, 1);
  EXPECT_EQ(Data(m_)->relay2_state, 0);

  // Tones on: slot 20, "Play Tones", is marked with icon 9.
  Answer("1");
  Run(rtProcessMonitorInfo, m_, 20);
  EXPECT_EQ(Data(m_)->icon[20], 9);
  EXPECT_NE(TakePending().find("\"Play Tones\""), std::string::npos);

  char title[kProviderTextSize];
  // Kind 4 is titled Station, kind 2 Master, and kind 5 gets no title (-1). The master-only button
  // writes nothing while a station is selected.
  ASSERT_EQ(StationOrMasterSettingsSubTitled(m_, &machine_, title, 0), 0);
  EXPECT_STREQ(title, "Station ROOM");
  Run(rtIconButtonIfStationSelected, m_, 24, 33);
  Run(rtIconButtonIfMasterSelected, m_, 25, 34);
  lines = TakePending();
  EXPECT_EQ(Data(m_)->icon[24], 33);
  EXPECT_EQ(Kind(lines, 25), "");
  Data(m_)->source.kind = 2;
  ASSERT_EQ(StationOrMasterSettingsSubTitled(m_, &machine_, title, 0), 0);
  EXPECT_STREQ(title, "Master ROOM");
  Data(m_)->source.kind = 5;
  EXPECT_EQ(StationOrMasterSettingsSubTitled(m_, &machine_, title, 0), -1);
}

}  // namespace

// ---- filling the selection, and the transmitter and foreign-device answers

namespace {

TEST_F(StationQueriesTest, TheSelectionIsFilledFromThisDeviceItsMasterOrASide) {
  Select(12, 1, 4);
  DebugCapture log;
  struct Side {
    int side;
    uint8_t kept;
    char letter;
  };
  // Sides 0, 1 and 2 are kept with letters A, B and a blank. Side 3 is refused and logged, keeping
  // side 1.
  for (const Side& s : {Side{1, 1, 'B'}, Side{3, 1, 'B'}, Side{0, 0, 'A'}, Side{-1, 0, 'A'}, Side{2, 2, ' '}}) {
    Run(rtSaveSide, m_, s.side);
    EXPECT_EQ(Data(m_)->source.side, s.kept) << s.side;
    EXPECT_EQ(Data(m_)->source.side_letter, s.letter) << s.side;
  }
  EXPECT_TRUE(log.Contains("Cannot save invalid side: 3\n"));
  EXPECT_TRUE(log.Contains("Saving Side: 1\n"));

  auto* own = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  own->Index = 5;
  memcpy(own->Name, "NORTHDES", sizeof own->Name);  // a full field has no NUL
  // This monitor becomes the source: kind 3, type 51, the device's own module, line and address,
  // and its name cut to eight characters plus a NUL.
  Run(rtSaveThisDeviceAsSource, m_);
  const SavedSource& s = Data(m_)->source;
  EXPECT_EQ(s.kind, 3);
  EXPECT_EQ(s.type, 51);
  EXPECT_EQ(s.module, MyModule.load());
  EXPECT_EQ(s.line, m_->line);
  EXPECT_EQ(s.address, m_->address);
  EXPECT_EQ(strnlen(s.name, sizeof s.name), 8u) << "eight characters and a NUL";

  auto* rec = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  rec->Index = 6;
  rec->PairedModule = 12;
  rec->PairedIndex = 70;
  Device* paired = Monitor(6, &kPairedDef);
  Run(rtSavePairedMasterAsSource, paired);
  const SavedSource& p = Data(paired)->source;
  EXPECT_EQ(p.kind, 2);
  EXPECT_EQ(p.type, 50);
  EXPECT_EQ(p.module, 12);
  EXPECT_EQ(p.line, 2);
  EXPECT_EQ(p.address, 6);
  Device* unpaired = Monitor(7, &kPairedDef);  // no record: nothing selected
  // Without a record the selection is cleared: kind 255 and a module outside 1-80.
  Run(rtSavePairedMasterAsSource, unpaired);
  EXPECT_FALSE(SmdbTargetModule(Data(unpaired)->source.module));
  EXPECT_EQ(Data(unpaired)->source.kind, 255);

  // After a clear, the kind check reports nothing selected.
  Run(rtClearSavedSource, paired);
  Run(rtQueueSavedSourceType, paired);
  EVTMSG e{};
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 1287) << "cleared: nothing selected";
}

TEST_F(StationQueriesTest, TransmitterAndForeignDeviceAnswersFillPatientsLocationsAndOwner) {
  const std::string long_name(70, 'L');
  // Patients 41 and 42 (42 with an empty name), location 7 with a 70-character name, then
  // locations 8 and 9.
  const std::string tx = "\"TX1\" 41 \"Ann\" 42 \"\" 7 \"" + long_name + "\" 8 \"Hall\" 9 65535";
  Answer(tx.c_str());
  Run(rtProcessTransmitterInfo, m_, 20, 21, 22);
  std::string lines = TakePending();
  EXPECT_EQ(int{Data(m_)->selected_patient}, 41);
  EXPECT_EQ(int{Data(m_)->second_patient}, 42);
  EXPECT_EQ(int{Data(m_)->selected_location}, 7);
  EXPECT_EQ(int{Data(m_)->detected_locations[0]}, 8);
  EXPECT_EQ(int{Data(m_)->detected_locations[1]}, 9);
  EXPECT_EQ(int{Data(m_)->detected_locations[2]}, -1);
  // Names over 60 characters are shown as their first 60 plus "...".
  EXPECT_NE(lines.find("\"" + std::string(60, 'L') + "...\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("R 5 21 "), std::string::npos) << "an empty name is removed: " << lines;
  // An ERROR answer keeps the patients and writes no lines.
  Answer("ERROR: transmitter");
  Run(rtProcessTransmitterInfo, m_, 20, 21, 22);
  EXPECT_EQ(int{Data(m_)->selected_patient}, 41) << "a failed answer changes nothing";
  EXPECT_TRUE(TakePending().empty());
  // Selecting patient 2 moves 42 into the selected patient.
  Run(rtSelectPatient2, m_);
  EXPECT_EQ(int{Data(m_)->selected_patient}, 42);

  struct Owner {
    int owner_type, staff_type, icon;
    bool patient_selected;
  };
  // Owner type 0 picks its icon by staff type (1: 18, 3: 20, 9: 17). Type 1 shows 21, type 2 shows
  // 16 and also becomes the selected patient, and 255 leaves icon 0.
  for (const Owner& o : {Owner{0, 1, 18, false}, Owner{0, 3, 20, false}, Owner{0, 9, 17, false}, Owner{1, 0, 21, false},
                         Owner{2, 0, 16, true}, Owner{255, 0, 0, false}}) {
    Data(m_)->selected_patient = -1;
    const std::string fd = "\"FD\" " + std::to_string(o.owner_type) + " " + std::to_string(o.staff_type) +
                           " 33 \"Owner\" 34 \"Second\" 5 \"Ward\" 6 \"Bay\"";
    Answer(fd.c_str());
    Run(rtProcessForeignDeviceInfo, m_, 20, 21, 22);
    TakePending();
    EXPECT_EQ(Data(m_)->icon[20], o.icon) << o.owner_type << "/" << o.staff_type;
    EXPECT_EQ(int{Data(m_)->owner_index}, 33);
    EXPECT_EQ(int{Data(m_)->selected_patient}, o.patient_selected ? 33 : -1);
    EXPECT_EQ(int{Data(m_)->detected_locations[1]}, -1);
    // Only owner type 2 queues 1288.
    Run(rtQueueSavedOwnerType, m_);
    EVTMSG e{};
    if (o.owner_type == 2) {
      ASSERT_EQ(PollLocalEvent(&e), 0);
      EXPECT_EQ(e.type, 1288);
    } else {
      EXPECT_EQ(PollLocalEvent(&e), -1);
    }
  }
}

}  // namespace

namespace {

// The selection taken from the n-th call, status or fault entry the monitor
// shows (from its scroll offset), on a fixture of five records.
TEST_F(StationQueriesTest, ACallStatusOrFaultEntrySelectsItsSource) {
  constexpr int kCall = 10, kStatus = 11, kFault = 40;
  AddCallType(kCall, 50, 0);
  // kStatus is added with class 2, which status_filter 2 selects and status_filter 1 does not.
  AddCallType(kStatus, 40, 2);
  AddFaultType(kFault, 60);
  // Source kind in data2, as the call records carry it.
  auto source = [](ANNUNEVT* r, int kind, int module, int type, int line, int address) {
    r->net.event.data2 = kind;
    r->net.event.src_module = static_cast<uint8_t>(module);
    r->net.event.src_type = static_cast<uint8_t>(type);
    r->net.event.src_line = static_cast<uint8_t>(line);
    r->net.event.src_address = static_cast<uint8_t>(address);
  };
  // Three calls, one status and one fault, in list order.
  source(AddRecord(false, kCall, 9, {}, "BED-4", 1, 'B'), 4, 12, '<', 1, 4);
  source(AddRecord(false, kCall, 8, {}, "PENDANT7"), 5, 79, 86, 128, 7);  // 8 characters, no NUL
  source(AddRecord(false, kCall, 7, {}, "DOOR-FD"), 6, 79, 0, 150, 3);
  source(AddRecord(false, kStatus, 6, {}, "BED-9", 0, 'A'), 4, 1, '<', 0, 9);
  source(AddRecord(true, kFault, 5, {}, "MASTER"), 2, 12, 115, 2, 6);

  // The selection every case starts from; a refused press must leave it as it is.
  const SavedSource before{4, '<', 2, 3, 4, 2, "OLD", ' '};
  struct Case {
    const char* what;
    ActionFn action;
    int slot;
    int scroll;
    int status_filter;
    bool selects;
    SavedSource expected;
    std::vector<int> queued;
  };
  // Each entry is the one at scroll + slot in its own list, so slot 1 at scroll 1 is the third
  // call. Status and fault selections queue their kind's event (1282, 1279) or nothing when there
  // is no entry. A call slot without a call queues wire::kAnnunThrottled.
  const Case cases[] = {
      {"first call", rtSaveCallSource, 0, 0, 0, true, {4, '<', 12, 1, 4, 1, "BED-4", 'B'}, {1282}},
      {"slot 0 at scroll 1: the second call; a full name keeps 8 characters",
       rtSaveCallSource,
       0,
       1,
       0,
       true,
       {5, 86, 79, 128, 7, 2, "PENDANT7", ' '},
       {1283}},
      {"slot 1 at scroll 1: the third call",
       rtSaveCallSource,
       1,
       1,
       0,
       true,
       {6, 0, 79, 150, 3, 2, "DOOR-FD", ' '},
       {1284}},
      // A call slot that shows no call refuses the press and redraws.
      {"a status record is no call entry", rtSaveCallSource, 3, 0, 0, false, before, {wire::kAnnunThrottled}},
      {"past the last call", rtSaveCallSource, 0, 3, 0, false, before, {wire::kAnnunThrottled}},
      {"first status, any class", rtSaveStatusSource, 0, 0, 0, true, {4, '<', 1, 0, 9, 0, "BED-9", 'A'}, {1282}},
      {"first status of its class", rtSaveStatusSource, 0, 0, 2, true, {4, '<', 1, 0, 9, 0, "BED-9", 'A'}, {1282}},
      {"no status of another class", rtSaveStatusSource, 0, 0, 1, false, before, {}},
      {"past the last status", rtSaveStatusSource, 0, 1, 0, false, before, {}},
      {"first fault: its master", rtSaveFaultSource, 0, 0, 0, true, {2, 115, 12, 2, 6, 2, "MASTER", ' '}, {1279}},
      {"past the last fault", rtSaveFaultSource, 1, 0, 0, false, before, {}},
  };
  for (const Case& c : cases) {
    ScreenDeviceData* d = Data(m_);
    d->source = before;
    d->scroll = c.scroll;
    d->status_filter = static_cast<uint8_t>(c.status_filter);
    // A call entry is pressed where the list drew it, once it has been seen.
    if (c.action == rtSaveCallSource) {
      Run(rtCallButton, m_, 20 + c.slot, c.slot);
      clock_.AdvanceMilliseconds(500);
    }
    Run(c.action, m_, c.slot);
    const SavedSource& s = d->source;
    const SavedSource& x = c.expected;
    EXPECT_EQ(s.kind, x.kind) << c.what;
    EXPECT_EQ(s.type, x.type) << c.what;
    EXPECT_EQ(s.module, x.module) << c.what;
    EXPECT_EQ(s.line, x.line) << c.what;
    EXPECT_EQ(s.address, x.address) << c.what;
    EXPECT_EQ(s.side, x.side) << c.what;
    EXPECT_EQ(s.side_letter, x.side_letter) << c.what;
    // The saved name is compared up to its NUL, and byte 8 is checked to be NUL.
    EXPECT_EQ(std::string(s.name, strnlen(s.name, sizeof s.name)), x.name) << c.what;
    EXPECT_EQ(s.name[8], '\0') << c.what;
    std::vector<int> got;
    EVTMSG e{};
    while (PollLocalEvent(&e) == 0) got.push_back(e.type);
    EXPECT_EQ(got, c.queued) << c.what;
  }
  // Empties the annunciation lists so later tests start without these records.
  ClearAnnunLists();
}

}  // namespace
