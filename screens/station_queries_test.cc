// The shared consumers of query answers, the fault-filter default check,
// the selected station's audio settings and the selection the audio
// requests read.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "database/db_server.h"
#include "database/query.h"
#include "interfaces/smdbmsg.h"
#include "platform/debug_out.h"
#include "screens/screens_test_support.h"
#include "screens/smdb_test_support.h"
#include "screens/station_queries.h"
#include "state/signals.h"

namespace {

using screens_test::ScreensTest;

constexpr int kSlotA = 20, kSlotB = 21;  // two buttons of the layout below

class StationQueriesTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    smdb_.emplace();
    m_ = Monitor(5);
    Data(m_)->layout = 7;
  }
  void TearDown() override {
    smdb_.reset();
    ScreensTest::TearDown();
  }
  void Select(int module, int line, int address) { Data(m_)->source = SavedSource{4, '<', static_cast<uint8_t>(module), static_cast<uint8_t>(line), static_cast<uint8_t>(address), 2, "ROOM", ' '}; }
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
  for (const Case& c : cases) {
    DebugCapture log;
    Answer(c.answer);
    Run(rtProcessStationAudioInfo, m_);
    CurrentPayload = nullptr;
    EXPECT_TRUE(log.Contains(std::string("ProcessStationAudioInfo: result \"") + c.answer + "\"\n"));
    Run(c.change, m_);
    sent = Statements();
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
  const uint8_t before = Data(m_)->speaker_level;
  Run(rtProcessStationAudioInfo, m_);
  CurrentPayload = nullptr;
  EXPECT_TRUE(log.Contains("ProcessStationAudioInfo: Could not get Station Audio Settings"));
  EXPECT_EQ(Data(m_)->speaker_level, before);
}

TEST_F(StationQueriesTest, HalfDuplexDefaultsAtTwoSix) {
  Select(12, 2, 6);
  Answer("0 0 0 1");
  Run(rtProcessStationAudioInfo, m_);
  CurrentPayload = nullptr;
  Run(rtSetSelectedStationDuplex, m_, 1);
  std::vector<Statement> sent = Statements();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "update station set duplex = 1 spkrvol = 4 spkrmicgain = 1 where port = 2 and address = 6");
  char shown[kProviderTextSize];
  ASSERT_EQ(StationSpeakerLevel(m_, &machine_, shown, 0), 0);
  EXPECT_STREQ(shown, "4");
  ASSERT_EQ(StationMicGainLevel(m_, &machine_, shown, 0), 0);
  EXPECT_STREQ(shown, "1");

  Run(rtStationDuplexAudioButtons, m_, kSlotA, kSlotB);
  const std::string lines = TakePending();
  EXPECT_NE(lines.find("\"Full Duplex\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"Half Duplex\""), std::string::npos) << lines;
  EXPECT_EQ(Data(m_)->colour[kSlotA], 0x999999);
  EXPECT_EQ(Data(m_)->colour[kSlotB], 0x669ACC);
  Data(m_)->duplex_selectable = 0;
  Run(rtStationDuplexAudioButtons, m_, kSlotA, kSlotB);
  const std::string removed = TakePending();
  EXPECT_NE(removed.find("R 5 20 "), std::string::npos) << removed;
  EXPECT_NE(removed.find("R 5 21 "), std::string::npos) << removed;
  EXPECT_EQ(removed.find("B "), std::string::npos) << removed;
}

TEST_F(StationQueriesTest, NoSelectionSendsNothingAndConnectsNoAudio) {
  int module = -1, port = -1, address = -1, side = -1;
  SignalHooks& hooks = GetSignalHooks();
  ASSERT_NE(hooks.selected_station, nullptr);
  struct Case {
    const char* what;
    SavedSource source;
    bool selected;
  };
  const Case cases[] = {
      {"zero-filled block", SavedSource{}, false},
      {"cleared selection", SavedSource{255, 255, 255, 255, 255, 2, "", 0}, false},
      {"station on module 12", SavedSource{4, '<', 12, 1, 4, 0, "ROOM", 'A'}, true},
      {"kind 3 on module 0", SavedSource{3, '3', 0, 0, 1, 2, "", ' '}, false},
  };
  for (const Case& c : cases) {
    Data(m_)->source = c.source;
    EXPECT_EQ(hooks.selected_station(m_, &module, &port, &address, &side), c.selected ? 0 : -1) << c.what;
    Run(rtQueryStationAudioInfo, m_);
    Run(rtSetStationAudioSettingsDefault, m_);
    EXPECT_EQ(Statements().size(), c.selected ? 2u : 0u) << c.what;
  }
  EXPECT_EQ(module, 12);
  EXPECT_EQ(port, 1);
  EXPECT_EQ(address, 4);
  EXPECT_EQ(side, 0);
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
    EXPECT_EQ(line.substr(0, 2), c.shown ? "B " : "R ") << c.answer;
    if (c.rest == nullptr) {
      EXPECT_EQ(CurrentPayload, nullptr) << c.answer;
    } else {
      ASSERT_NE(CurrentPayload, nullptr) << c.answer;
      EXPECT_STREQ(CurrentPayload, c.rest);
    }
  }

  const std::string map256 = "[#12" + std::string(60, '0') + "80] 0 \"x\" ";  // bits 1, 4 and 255
  Answer(map256.c_str());
  char* start = CurrentPayload;
  Run(rtProcessBitMap256, m_);
  ASSERT_EQ(CurrentPayload, start);
  EXPECT_EQ(static_cast<uint8_t>(CurrentPayload[0]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(CurrentPayload[31]), 0x80);
  Answer("[#01000080]");
  Run(rtProcessBitMap32, m_);
  ASSERT_NE(CurrentPayload, nullptr);
  EXPECT_EQ(static_cast<uint8_t>(CurrentPayload[0]), 0x01);
  EXPECT_EQ(static_cast<uint8_t>(CurrentPayload[3]), 0x80);
  for (const char* bad : {"[1]", "EOF and more text than thirty-two chars"}) {
    Answer(bad);
    Run(rtProcessBitMap256, m_);
    EXPECT_EQ(CurrentPayload, nullptr) << bad;
  }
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
  for (Case c : {Case{true, 255, 1400}, Case{true, 3, 1401}, Case{false, 0, 0}}) {
    DBContext db;
    ScopedCurrentDB scope(&db);
    if (c.record) {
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
  const Case cases[] = {
      {m_, SavedSource{255, 255, 255, 255, 255, 2, "", 0}, {1287}},
      {m_, SavedSource{4, '<', 12, 1, 4, 2, "", ' '}, {1282}},
      {m_, SavedSource{2, '2', 12, 2, 6, 2, "", ' '}, {1279}},
      {paired, SavedSource{2, '2', 12, 2, 6, 2, "", ' '}, {1281, 1279}},  // its own paired master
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
  Select(12, 1, 4);
  memcpy(Data(m_)->relay2_name, "Door", 4);
  char name[kProviderTextSize];
  EXPECT_EQ(RelayName1(m_, &machine_, name, 0), -1) << "no name: removed";
  ASSERT_EQ(RelayName2(m_, &machine_, name, 0), 0);
  EXPECT_STREQ(name, "Door");
  Run(rtSendRelay2StateChange, m_);
  EXPECT_EQ(RelayColor2(m_, &machine_, 0), 0xCCCCCC);
  EXPECT_EQ(RelayTextColor2(m_, &machine_, 0), 0x000000);
  Run(rtSendRelay2StateChange, m_);
  EXPECT_EQ(RelayColor2(m_, &machine_, 0), 0x999999);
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
    EXPECT_EQ(e.src_module, 79);
    EXPECT_EQ(e.src_address, 5);
    EXPECT_EQ(e.time, screens_test::kNow);
  }
  // Something on this module hears it through the local queue; nothing
  // selected hears nothing.
  Data(m_)->source = SavedSource{2, '2', 79, 2, 6, 2, "", ' '};
  Run(rtSendSavedSourceEvent, m_, 2000);
  EVTMSG e{};
  ASSERT_EQ(PollLocalEvent(&e), 0);
  EXPECT_EQ(e.type, 2000);
  EXPECT_EQ(e.dst_type, '2');
  Run(rtClearRelayInfo, m_);
  Data(m_)->source = SavedSource{255, 255, 255, 255, 255, 2, "", 0};
  Run(rtSendRelay2StateChange, m_);
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
  EXPECT_EQ(PollLocalEvent(&e), -1);
  EXPECT_EQ(RelayName2(m_, &machine_, name, 0), -1);
}

}  // namespace
