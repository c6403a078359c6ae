// Paired monitors and the statements screens send to a module's database:
// the record that goes out, the local short cut through the result ring,
// events to the master, the master's audio, the annunciation take-over and
// the reports to the external-API client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "database/db_server.h"
#include "database/query.h"
#include "platform/debug_out.h"
#include "screens/paired.h"
#include "screens/screens_test_support.h"
#include "screens/smdb_query.h"
#include "screens/smdb_test_support.h"
#include "database/db_hooks.h"
#include "state/assignment.h"
#include "state/devdb.h"
#include "state/intake.h"
#include "state/notices.h"
#include "tests/harness/station_party.h"
#include "wire/db_scan.h"
#include "wire/serialize.h"
#include "wire/smdbmsg.h"

namespace {

using screens_test::ScreensTest;

// A paired monitor of type 55; the tests compare this type with requester_type in the statement
// records the monitor sends out.
const DeviceDef kPairedDef = {"test_paired_monitor", nullptr, nullptr, nullptr, 55};
// Type 56 is the paired monitor that reports to the external-API client, which is why the tests
// that use it set ExtAPIInterfaceId and drain the client's queue.
const DeviceDef kAPIPairedDef = {"test_api_paired_monitor", nullptr, nullptr, nullptr, 56};
constexpr int kMonitor = 5;
constexpr int kMasterModule = 12;
// A master index packs line and address as index / 32 and index % 32: 70 / 32 = 2 and 70 % 32 = 6,
// the numbers seen in headers, events and the annunciation call.
constexpr int kMasterIndex = 70;  // line 2, address 6
constexpr int kExtAPISlot = 7;

class PairedTest : public ScreensTest {
 protected:
  // Each test gets a fresh SMDB service scope. The assertion checks that monitor 5 on the monitor
  // port maps to index 5, which every expectation on requester_address relies on.
  void SetUp() override {
    ScreensTest::SetUp();
    smdb_.emplace();
    ASSERT_EQ(MonitorIndex(kMonitorPort, kMonitor), kMonitor);
  }
  void TearDown() override {
    SMDBMSG r;
    // Drains every local result still in the ring so that answers a test left behind cannot be
    // polled by the next test.
    while (PollLocalSMDBResult(&r) == 0) {
    }
    // ExtAPIInterfaceId is a global some tests set to kExtAPISlot; it is cleared here so that a
    // later test does not report to a client by accident.
    ExtAPIInterfaceId = 0;
    smdb_.reset();
    ScreensTest::TearDown();
  }

  // Adds a monitor row to the current database with the paired module and master index the code
  // under test reads. The name "PAIR5" is what the local name query returns.
  dbrec::Monitor* AddMonitor(int index, int type, int module, int master) {
    auto* m = Add<dbrec::Monitor>(db_, dbtable::Monitor);
    m->Index = static_cast<uint8_t>(index);
    m->Exists = 1;
    m->Type = static_cast<uint8_t>(type);
    memcpy(m->Name, "PAIR5", 5);
    m->PairedModule = static_cast<uint8_t>(module);
    m->PairedIndex = static_cast<uint8_t>(master);
    return m;
  }
  // The monitor device on the monitor port at kMonitor, of the given definition; the 55 definition
  // is the default.
  Device* Paired(const DeviceDef* def = &kPairedDef) { return Monitor(kMonitor, def); }

  // Messages this module sent towards other modules (the module bus queue).
  static std::vector<QueuedMessage> Remote() { return DrainQueue(kQueueModbus); }
  // Copies at most the size of an event, so a short body cannot be over-read; bytes it does not
  // fill stay zero, and the size check reports the mismatch.
  static EVTMSG EventOf(const QueuedMessage& m) {
    EVTMSG e{};
    EXPECT_EQ(m.body.size(), sizeof e);
    memcpy(&e, m.body.data(), std::min(m.body.size(), sizeof e));
    return e;
  }
  // Reads a queued message body as an SMDBMSG, in the same way EventOf reads an event.
  static SMDBMSG RecordOf(const QueuedMessage& m) {
    SMDBMSG r{};
    EXPECT_EQ(m.body.size(), sizeof r);
    memcpy(&r, m.body.data(), std::min(m.body.size(), sizeof r));
    return r;
  }
  // Keeps the text in answer_ so that the CurrentPayload pointer stays valid until the next Answer
  // call; the payload-processing actions read the database answer from it.
  void Answer(const char* text) {
    answer_ = text;
    CurrentPayload = answer_.data();
  }

  // Optional, so SetUp can build the scope and TearDown can destroy it before the base class tears
  // down.
  std::optional<screens_test::SmdbServiceScope> smdb_;
  std::string answer_;
};

// ---- the statement record

TEST_F(PairedTest, StatementsGoOnlyToModulesOneToEightyAndOnlyWhenTheyFit) {
  // Each case gives a target module and a statement length, the log line expected on refusal, and
  // whether one record goes out.
  Device* m = Paired();
  struct Case {
    int module;
    size_t length;  // statement length
    bool sent;
    const char* log;  // expected log text; nullptr: none
  };
  // Modules 1 to 80 pass and 0, 81, 255 and -1 are refused. A statement of 487 characters fits the
  // record's text and 488 does not.
  const Case cases[] = {
      {kMasterModule, 487, true, nullptr},
      {kMasterModule, 488, false, "SendSMDBQuery: query too long for SMDBMSG\n"},
      {80, 10, true, nullptr},
      {255, 10, false, "SendSMDBQuery: no module 255"},  // a cleared selection
      {0, 10, false, "SendSMDBQuery: no module 0"},      // a zero-filled block
      {-1, 10, false, "SendSMDBQuery: no module -1"},    // a monitor without its record
      {81, 10, false, "SendSMDBQuery: no module 81"},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    // "select " is 7 characters, so the padding of c.length - 7 x's makes the whole statement
    // exactly c.length long; for 487 that is 480 x's.
    const std::string statement = "select " + std::string(c.length - 7, 'x');
    const int result = SendSMDBQuery(m, c.module, 1352, "%s", statement.c_str());
    std::vector<QueuedMessage> out = Remote();
    SCOPED_TRACE(std::to_string(c.module) + " " + std::to_string(c.length));
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    EXPECT_EQ(result, c.sent ? 0 : -1);
    if (!c.sent) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.msgtype, MSG_SMDB_QUERY);
    EXPECT_EQ(out[0].header.dst_queue, kQueueDatman);
    EXPECT_EQ(out[0].header.dst_module, c.module);
    // Both destination tags are 255 for a statement, whereas an event to the master carries the
    // master's line and address in them.
    EXPECT_EQ(out[0].header.dst_tag1, 255);
    EXPECT_EQ(out[0].header.dst_tag2, 255);
    SMDBMSG r = RecordOf(out[0]);
    EXPECT_EQ(r.result_event, 1352);
    EXPECT_EQ(r.requester_type, 55);
    // Module 79 is the requester's own module, as every local and remote record in these tests
    // shows.
    EXPECT_EQ(r.requester_module, 79);
    EXPECT_EQ(r.requester_line, kMonitorPort);
    EXPECT_EQ(r.requester_address, kMonitor);
    EXPECT_EQ(std::string(r.text), statement);
  }
}

TEST_F(PairedTest, ThisModulesStatementsAreAnsweredThroughTheResultRing) {
  AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
  Device* m = Paired();
  // A statement addressed to module 79, this module, is not queued on the module bus. The answer
  // lands in the local result ring instead.
  ASSERT_EQ(SendSMDBQuery(m, 79, 1313, "select name from monitor where index = %d", kMonitor), 0);
  EXPECT_TRUE(Remote().empty());
  SMDBMSG r{};
  ASSERT_EQ(PollLocalSMDBResult(&r), 0);
  EXPECT_EQ(r.result_event, 1313);
  EXPECT_EQ(r.requester_type, 55);
  EXPECT_EQ(r.requester_module, 79);
  EXPECT_EQ(r.requester_address, kMonitor);
  // The answer holds each selected value quoted and followed by a blank.
  EXPECT_STREQ(r.text, "\"PAIR5\" ");
  // A second poll returns -1 because one statement gives exactly one result.
  EXPECT_EQ(PollLocalSMDBResult(&r), -1);
}

TEST_F(PairedTest, ALocalAnswerTooLongForTheRecordIsDroppedWithItsLine) {
  AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
  Device* m = Paired();
  // Seven 67-character maps, the two-digit master module and four one-digit
  // numbers, each with its blank: 487 characters fit the record; one more
  // number makes 489, within what the database answers (491) but too long.
  const std::string maps =
      "zones callfilter zones callfilter zones callfilter zones pairedmodule faultfilter index exists type";
  struct Case {
    const char* more;
    bool fits;
  };
  // The first case adds one column and overflows the record; the second leaves exactly 487
  // characters. The overflow is logged and returns -1, and no result is queued.
  for (const Case& c : {Case{" playsounds", false}, Case{"", true}}) {
    SCOPED_TRACE(c.fits);
    DebugCapture log;
    const int sent =
        SendSMDBQuery(m, 79, 1313, "select %s%s from monitor where index = %d", maps.c_str(), c.more, kMonitor);
    SMDBMSG r{};
    const int polled = PollLocalSMDBResult(&r);
    EXPECT_TRUE(Remote().empty());
    if (c.fits) {
      EXPECT_EQ(sent, 0);
      ASSERT_EQ(polled, 0);
      EXPECT_EQ(strlen(r.text), 487u) << r.text;
      continue;
    }
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(log.Contains("ProcessLocalSMDBQuery: result will not fit in SMDBMSG\n")) << log.Text();
    // A refused answer leaves nothing in the ring, so the poll returns -1.
    EXPECT_EQ(polled, -1) << "no result follows: " << r.text;
  }
}

// ---- events to the master

TEST_F(PairedTest, EventsReachTheMasterFromTheMonitorOrFromTheSelectedStation) {
  AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
  Device* m = Paired();
  SavedSource& s = Data(m)->source;
  s = SavedSource{4, '<', 12, 1, 4, 0, "ROOM 14", 'A'};

  // The first run sends from the monitor itself. The second passes selected_source 1, so the event
  // carries the selected station as its source.
  Run(rtSendPairedMasterEvent, m, 2198);
  Run(rtSendPairedMasterEvent, m, 2161, 1);
  std::vector<QueuedMessage> out = Remote();
  ASSERT_EQ(out.size(), 2u);
  for (const QueuedMessage& q : out) {
    EXPECT_EQ(q.header.msgtype, MSG_EVENT);
    EXPECT_EQ(q.header.dst_queue, kQueueSme);
    EXPECT_EQ(q.header.dst_module, kMasterModule);
    // The message tags carry the master's line and address, 2 and 6 for index 70. The event's own
    // destination fields repeat them with the module.
    EXPECT_EQ(q.header.dst_tag1, 2);
    EXPECT_EQ(q.header.dst_tag2, 6);
    const EVTMSG e = EventOf(q);
    EXPECT_EQ(e.dst_module, kMasterModule);
    EXPECT_EQ(e.dst_type, 115);
    EXPECT_EQ(e.dst_line, 2);
    EXPECT_EQ(e.dst_address, 6);
  }
  const EVTMSG own = EventOf(out[0]);
  EXPECT_EQ(own.type, 2198);
  EXPECT_EQ(own.src_module, 79);
  // An event from the monitor itself carries source type 0, together with this module and the
  // monitor's address.
  EXPECT_EQ(own.src_type, 0);
  EXPECT_EQ(own.src_address, kMonitor);
  const EVTMSG selected = EventOf(out[1]);
  EXPECT_EQ(selected.type, 2161);
  EXPECT_EQ(selected.src_module, 12);
  EXPECT_EQ(selected.src_type, '<');
  EXPECT_EQ(selected.src_line, 1);
  EXPECT_EQ(selected.src_address, 4);
  EXPECT_EQ(selected.side, 0);
  EXPECT_EQ(selected.side_letter, 'A');
  EXPECT_EQ(std::string(selected.name, strnlen(selected.name, 8)), "ROOM 14");

  // Page suggestions carry the multi-audio subset (and zone for a page).
  Data(m)->multi_audio_subset = 3;
  Data(m)->multi_audio_zone = 9;
  Run(rtSuggestMasterPage, m);
  Run(rtSuggestAllCall, m);
  Run(rtSuggestPage, m);
  out = Remote();
  ASSERT_EQ(out.size(), 3u);
  // data1 is 0, 1 and 2 for the master page, all call and page suggestions. Every one carries
  // subset 3 in data2, and only the page carries zone 9 in data3.
  const int32_t expected[3][3] = {{0, 3, 0}, {1, 3, 0}, {2, 3, 9}};
  for (int i = 0; i < 3; ++i) {
    const EVTMSG e = EventOf(out[static_cast<size_t>(i)]);
    EXPECT_EQ(e.type, 2167);
    EXPECT_EQ(e.data1, expected[i][0]);
    EXPECT_EQ(e.data2, expected[i][1]);
    EXPECT_EQ(e.data3, expected[i][2]);
  }

  // The engine's tone toggle reaches the master through the installed hook.
  ASSERT_NE(GetEngineHooks().send_paired_master_event, nullptr);
  GetEngineHooks().send_paired_master_event(m, &machine_, 1934);
  out = Remote();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(EventOf(out[0]).type, 1934);
}

TEST_F(PairedTest, NothingGoesToAMasterThatCannotBeReached) {
  struct Case {
    const char* what;
    bool record;
    int module;
    const DeviceDef* def;
  };
  // Type 53 is not one of the paired types 55 and 56, so the header's rule makes such a device
  // return -1.
  const DeviceDef standard = {"test_standard_monitor", nullptr, nullptr, nullptr, 53};
  for (const Case& c : {Case{"no monitor record", false, 0, &kPairedDef}, Case{"master module 0", true, 0, &kPairedDef},
                        Case{"master module 255", true, 255, &kAPIPairedDef},
                        Case{"not a paired monitor", true, kMasterModule, &standard}}) {
    // Each case uses its own database made current for the scope, so a monitor record from one
    // case cannot make the next case's master reachable.
    DBContext db;
    ScopedCurrentDB scope(&db);
    if (c.record) {
      auto* r = Add<dbrec::Monitor>(db, dbtable::Monitor);
      r->Index = kMonitor;
      r->PairedModule = static_cast<uint8_t>(c.module);
      r->PairedIndex = kMasterIndex;
    }
    Device* m = Monitor(kMonitor, c.def);
    // Three actions that would reach the master: an event, the annunciation query and the settings
    // query. None may queue anything on the module bus.
    Run(rtSendPairedMasterEvent, m, 2198);
    Run(rtQueryPairedMasterAnnunciation, m);
    Run(rtQueryPairedSettings, m);
    EXPECT_TRUE(Remote().empty()) << c.what;
  }
}

// ---- the master's audio

TEST_F(PairedTest, TheMastersAudioPartyIsSavedByItsLine) {
  AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
  Device* m = Paired();
  struct Case {
    int line;
    int expected_class;  // 0: unknown line
  };
  for (Case c : {Case{5, 0}, Case{0, 4}, Case{1, 4}, Case{2, 2}, Case{3, 2}}) {
    // Clearing first means a case that is refused cannot show the party saved by the case before
    // it; the unknown-line case expects module 0.
    Run(rtClearPairedAudioDestination, m);
    EVTMSG e{};
    e.type = 2176;
    e.src_module = 12;
    e.src_type = '<';
    e.src_line = static_cast<uint8_t>(c.line);
    e.src_address = 4;
    e.side = 1;
    e.side_letter = 'B';
    // An eight-character name with no NUL; the saved paired_name must still end after those eight,
    // as CopyName9's 9-byte field allows.
    memcpy(e.name, "BED12345", 8);  // all eight characters: no NUL in the event
    CurrentEvent = &e;
    DebugCapture log;
    // The action reads the audio party from CurrentEvent, so the event is set just before the run
    // and cleared right after.
    Run(rtSavePairedAudioDestination, m);
    CurrentEvent = nullptr;
    const ScreenDeviceData* d = Data(m);
    SCOPED_TRACE(c.line);
    // paired_state becomes 1 even for an unknown line, where no party is saved.
    EXPECT_EQ(d->paired_state, 1);
    if (c.expected_class == 0) {
      EXPECT_TRUE(log.Contains("SavePairedAudioDestination: Unknown line. Unable to determine devclass")) << log.Text();
      EXPECT_EQ(d->paired_class, 0);
      EXPECT_EQ(d->paired_module, 0);
      continue;
    }
    EXPECT_EQ(d->paired_class, c.expected_class);
    EXPECT_EQ(d->paired_module, 12);
    EXPECT_EQ(d->paired_line, c.line);
    EXPECT_EQ(d->paired_address, 4);
    EXPECT_EQ(d->paired_side_letter, 'B');
    EXPECT_STREQ(d->paired_name, "BED12345");
    EXPECT_TRUE(log.Contains("SavePairedAudioDestination: 12 " + std::to_string(c.line * 32 + 4))) << log.Text();
  }

  // The saved party becomes the selected station.
  Run(rtSaveAudioDestAsSource, m);
  EXPECT_EQ(Data(m)->source.kind, 2);  // line 3 was the last known one
  EXPECT_EQ(Data(m)->source.line, 3);
  EXPECT_STREQ(Data(m)->source.name, "BED12345");
}

TEST_F(PairedTest, TheClientHearsTheAudioStateOfTheMaster) {
  AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
  Device* m = Paired(&kAPIPairedDef);
  ExtAPIInterfaceId = kExtAPISlot;
  ScreenDeviceData* d = Data(m);
  d->paired_type = '<';
  d->paired_module = 12;
  d->paired_line = 1;
  d->paired_address = 4;
  memcpy(d->paired_name, "ROOM 14", 8);
  // Each audio state maps to one client code: 0 to 2177, 1 to 2176, 2 to 2174 and 3 to 2175. Only
  // state 1 carries the party's module and name.
  for (auto [state, code] : {std::pair{0, 2177}, std::pair{1, 2176}, std::pair{2, 2174}, std::pair{3, 2175}}) {
    d->paired_state = static_cast<uint8_t>(state);
    Run(rtSendPairedMasterAudioConnectionStatus, m);
    std::vector<QueuedMessage> out = DrainQueue(kQueueEvtif);
    ASSERT_EQ(out.size(), 1u) << state;
    EXPECT_EQ(out[0].header.msgtype, MSG_EVENT);
    // The two tags form the client's slot as tag1 * 256 + tag2; slot 7 arrives as 0 and 7.
    EXPECT_EQ(out[0].header.dst_tag1 * 256 + out[0].header.dst_tag2, kExtAPISlot);
    const EVTMSG e = EventOf(out[0]);
    EXPECT_EQ(e.type, code);
    EXPECT_EQ(e.dst_module, 79);
    EXPECT_EQ(e.dst_type, 51);
    EXPECT_EQ(e.dst_address, kMonitor);
    EXPECT_EQ(e.src_module, state == 1 ? 12 : 0);
    EXPECT_EQ(std::string(e.name, strnlen(e.name, 8)), state == 1 ? "ROOM 14" : "");
  }
}

// ---- the annunciation take-over

TEST_F(PairedTest, TheMastersAnnunciationBecomesTheMonitorsOwn) {
  dbrec::Monitor* record = AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
  Device* m = Paired();
  Run(rtQueryPairedMasterAnnunciation, m);
  std::vector<QueuedMessage> out = Remote();
  ASSERT_EQ(out.size(), 1u);
  SMDBMSG q = RecordOf(out[0]);
  EXPECT_EQ(q.result_event, 2182);
  EXPECT_STREQ(q.text, "call stationannunciation 2 6");

  {
    DebugCapture log;
    // An answer starting with ERROR is logged as invalid, and the monitor's zones are left as they
    // were.
    Answer("ERROR: stationannunciation is not available");
    Run(rtProcessPairedMasterAnnunciation, m);
    EXPECT_TRUE(log.Contains("ProcessPairedMasterAnnunciation: invalid result.\n"));
    EXPECT_EQ(record->Zones[0], 0);
  }
  DebugCapture log;
  // Three maps: zones with bits 1 and 4, giving 0x02 | 0x10 = 0x12; call filter bits 0, 2 and 3,
  // giving 1 + 4 + 8 = 0x0D; and fault filter 7.
  Answer("[1 4] [0 2-3] 7");
  Run(rtProcessPairedMasterAnnunciation, m);
  CurrentPayload = nullptr;
  // The record is looked up again after the update statement has run, rather than through the
  // pointer taken before it.
  record = FindMonitorRecord(kMonitor);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Zones[0], 0x12);
  EXPECT_EQ(record->CallFilter[0], 0x0D);
  EXPECT_EQ(record->FaultFilter, 7);
  // The update statement names the monitor's fields and ends with where index = 5; the log line
  // also shows fault filter 7 and index 5 after it.
  EXPECT_TRUE(log.Contains("ProcessPairedMasterAnnunciation: update query 'update monitor set zones = [#12"))
      << log.Text();
  EXPECT_TRUE(log.Contains("faultfilter = 7 where index = 5', 7, 5\n")) << log.Text();
  EXPECT_TRUE(log.Contains("ProcessPairedMasterAnnunciation: result 'OK:")) << log.Text();
}

TEST_F(PairedTest, TheClientGetsTheMonitorsMapsWithEveryFaultWithoutAFilterRecord) {
  ExtAPIInterfaceId = kExtAPISlot;
  struct Case {
    const char* what;
    bool record;
    bool filter;
    uint8_t fault_byte;  // expected first byte of the third map
    uint8_t zone_byte;
  };
  // With a filter record, its first byte 0x05 is sent. Without one, all 32 fault bytes are 0xFF.
  // Without a monitor record, the zone and fault bytes are 0.
  for (const Case& c :
       {Case{"filter record", true, true, 0x05, 0x02}, Case{"no filter record", true, false, 0xFF, 0x02},
        Case{"no monitor record", false, false, 0x00, 0x00}}) {
    DBContext db;
    ScopedCurrentDB scope(&db);
    if (c.record) {
      auto* r = Add<dbrec::Monitor>(db, dbtable::Monitor);
      r->Index = kMonitor;
      r->PairedModule = kMasterModule;
      r->PairedIndex = kMasterIndex;
      r->Zones[0] = 0x02;
      r->FaultFilter = 3;
    }
    if (c.filter) {
      auto* f = Add<dbrec::FaultFilter>(db, dbtable::FaultFilter);
      f->Index = 3;
      f->FaultFilter[0] = 0x05;
    }
    Device* m = Paired(&kAPIPairedDef);
    Run(rtSendPairedMasterAnnunciation, m);
    std::vector<QueuedMessage> out = DrainQueue(kQueueEvtif);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].header.msgtype, MSG_ANNUN_UPDATE);
    ASSERT_EQ(out[0].body.size(), sizeof(ANNUNUPDATE));
    ANNUNUPDATE u;
    memcpy(&u, out[0].body.data(), sizeof u);
    EXPECT_EQ(u.event.type, 2181) << c.what;
    EXPECT_EQ(u.zones[0], c.zone_byte) << c.what;
    EXPECT_EQ(u.fault_filter[0], c.fault_byte) << c.what;
    // The last byte tells the all-faults fill apart from a filter that only sets its first byte.
    EXPECT_EQ(u.fault_filter[31], c.fault_byte == 0xFF ? 0xFF : 0x00) << c.what;
    if (c.record) {
      EXPECT_EQ(u.event.src_module, kMasterModule);
      EXPECT_EQ(u.event.src_type, '2');
      EXPECT_EQ(u.event.src_line, 2);
      EXPECT_EQ(u.event.src_address, 6);
    }
  }
}

// ---- selection by the external-API client

TEST_F(PairedTest, AClientsSelectionReachesTheMasterWithTheStationsName) {
  AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
  Device* m = Paired(&kAPIPairedDef);
  EVTMSG select = testing_support::StationParty(12, 1, 4);
  select.type = 2161;
  CurrentEvent = &select;
  Run(rtSaveSelectedStationInfo, m);
  CurrentEvent = nullptr;
  Run(rtQueryStationName, m);
  std::vector<QueuedMessage> out = Remote();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header.dst_module, 12);
  EXPECT_STREQ(RecordOf(out[0]).text, "select archname from station where port = 1 and address = 4");
  EXPECT_EQ(RecordOf(out[0]).result_event, 1313);

  // A name of twelve characters keeps eight.
  Answer("\"Room 14 West\" ");
  Run(rtProcessStationName, m);
  CurrentPayload = nullptr;
  EXPECT_STREQ(Data(m)->source.name, "Room 14 ");
  Run(rtSendPairedMasterEvent, m, 2161, 1);
  out = Remote();
  ASSERT_EQ(out.size(), 1u);
  const EVTMSG e = EventOf(out[0]);
  EXPECT_EQ(e.type, 2161);
  EXPECT_EQ(e.src_module, 12);
  EXPECT_EQ(e.src_line, 1);
  EXPECT_EQ(e.src_address, 4);
  EXPECT_EQ(std::string(e.name, strnlen(e.name, 8)), "Room 14 ");

  // A failed answer keeps the name the selection brought.
  Answer("ERROR: no such record");
  Run(rtProcessStationName, m);
  CurrentPayload = nullptr;
  EXPECT_STREQ(Data(m)->source.name, "Room 14 ");
}

}  // namespace

// ---- the API paired monitor on its real machines

namespace {

class PairedMachinesTest : public PairedTest {
 protected:
  // Virtual, so PairedMasterTest can run the same set-up with the type taken from its parameter.
  virtual int Type() const { return 56; }
  void SetUp() override {
    PairedTest::SetUp();
    AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
    ExtAPIInterfaceId = kExtAPISlot;
    const DeviceDef* def = GetDeviceDefByType(Type());
    ASSERT_NE(def, nullptr);
    // Builds a real device of the chosen type on module 79 at the monitor's port and address. It
    // runs the real machines rather than single actions.
    device_ = InstantiateDevice(def, 79, 79, kMonitorPort, kMonitor, kMonitorPort, kMonitor, 0);
    ASSERT_NE(device_, nullptr);
    // Runs the device's start-up events. These send the first 2198 and the annunciation query that
    // the first machine test counts.
    RunQueuedEvents();
  }
  void TearDown() override {
    ResetEngine();
    PairedTest::TearDown();
  }
  // An event for this monitor as the intake gets it from module `sender`
  // (the master's module unless given); without `like` its source is the
  // master itself, master `master` of that module.
  void Hear(int code, const char* payload = nullptr, const EVTMSG* like = nullptr, int sender = kMasterModule,
            int master = kMasterIndex) {
    // With `like`, its source fields are kept as given; only the type and destination are
    // overwritten.
    EVTMSG e = like != nullptr ? *like : EVTMSG{};
    e.type = code;
    e.dst_module = 79;
    e.dst_type = 255;
    e.dst_line = kMonitorPort;
    e.dst_address = kMonitor;
    if (like == nullptr) {
      e.src_module = static_cast<uint8_t>(sender);
      e.src_type = 115;
      // The master index split into line and address, index / 32 and index % 32.
      e.src_line = static_cast<uint8_t>(master / 32);
      e.src_address = static_cast<uint8_t>(master % 32);
      e.side = 2;
    }
    std::vector<char> body(sizeof e);
    memcpy(body.data(), &e, sizeof e);
    // The payload follows the event in the body with no NUL; its presence alone chooses
    // MSG_EVENT_PAYLOAD over MSG_EVENT.
    if (payload != nullptr) body.insert(body.end(), payload, payload + strlen(payload));
    // `sender` is given as the module the message came from, which PairedMasterEventTaken compares
    // against the record's master module.
    HandleSmeMessage(payload != nullptr ? MSG_EVENT_PAYLOAD : MSG_EVENT, kMonitorPort, kMonitor, body.data(),
                     static_cast<int>(body.size()), sender);
    RunQueuedEvents();
  }
  // Each pass is one second: all device timers go down by one, then the events that fire are run.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      DecrementAllDeviceTimers();
      RunQueuedEvents();
    }
  }
  // Codes of the events sent to the master, and the statements sent to its
  // module, since the last call.
  void TakeRemote(std::vector<int>* events, std::vector<std::string>* statements) {
    for (const QueuedMessage& q : Remote()) {
      if (q.header.msgtype == MSG_EVENT) events->push_back(EventOf(q).type);
      if (q.header.msgtype == MSG_SMDB_QUERY) statements->push_back(RecordOf(q).text);
    }
  }
  Device* device_ = nullptr;
};

TEST_F(PairedMachinesTest, AMasterThatAnswersOnceIsDisconnectedThirtySecondsLaterAndReconnects) {
  std::vector<int> events;
  std::vector<std::string> statements;
  TakeRemote(&events, &statements);
  // Start-up sends one 2198 at once, together with one annunciation query.
  EXPECT_EQ(std::count(events.begin(), events.end(), 2198), 1) << "asks for the master at once";
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "call stationannunciation 2 6"), 1);
  events.clear();
  statements.clear();

  Seconds(10);
  TakeRemote(&events, &statements);
  EXPECT_EQ(events, std::vector<int>{2198}) << "and again every 10 s";
  events.clear();

  // Code 2172 from the master sets paired_master_connected and asks for its annunciation again.
  Hear(2172);
  EXPECT_EQ(Data(device_)->paired_master_connected, 1);
  TakeRemote(&events, &statements);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "call stationannunciation 2 6"), 1)
      << "a connected master's annunciation is asked for";
  statements.clear();
  DrainQueue(kQueueEvtif);

  // The master stays connected through 29 seconds of silence; the 30th second drops it and a 2198
  // follows.
  Seconds(29);
  EXPECT_EQ(Data(device_)->paired_master_connected, 1);
  Seconds(1);
  EXPECT_EQ(Data(device_)->paired_master_connected, 0) << "30 s of silence";
  events.clear();
  TakeRemote(&events, &statements);
  EXPECT_EQ(std::count(events.begin(), events.end(), 2198), 1);

  // An audio report from the master also counts as a sign of life and reconnects.
  Hear(2176);
  EXPECT_EQ(Data(device_)->paired_master_connected, 1);
  statements.clear();
  TakeRemote(&events, &statements);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "call stationannunciation 2 6"), 1);
  Hear(2173);
  EXPECT_EQ(Data(device_)->paired_master_connected, 0) << "the master went offline";
}

TEST_F(PairedMachinesTest, TheMastersAnswersReachTheMonitorAndTheClient) {
  DrainQueue(kQueueEvtif);
  // Each map is # and 64 hex digits, one pair per byte: zones start 0x12, the call filter starts
  // 0x01, and the fault filter is 3.
  Hear(2182,
       "[#12"
       "00000000000000000000000000000000000000000000000000000000000000] [#01"
       "00000000000000000000000000000000000000000000000000000000000000] 3");
  const dbrec::Monitor* record = FindMonitorRecord(kMonitor);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Zones[0], 0x12);
  EXPECT_EQ(record->FaultFilter, 3);
  std::vector<QueuedMessage> out = DrainQueue(kQueueEvtif);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header.msgtype, MSG_ANNUN_UPDATE);
  ANNUNUPDATE u;
  ASSERT_EQ(out[0].body.size(), sizeof u);
  memcpy(&u, out[0].body.data(), sizeof u);
  EXPECT_EQ(u.zones[0], 0x12);
  EXPECT_EQ(u.call_filter[0], 0x01);
  // Fault filter 3 has no filter record in this database, so the client is sent every fault.
  EXPECT_EQ(u.fault_filter[0], 0xFF) << "filter 3 has no record: every fault";

  // The master's audio: the client hears each change.
  const EVTMSG party = testing_support::StationParty(12, 1, 4);
  Hear(2176, nullptr, &party);
  EXPECT_EQ(Data(device_)->paired_state, 1);
  EXPECT_EQ(Data(device_)->paired_class, 4);
  Hear(2177);
  Hear(2175);
  EXPECT_EQ(Data(device_)->paired_state, 3) << "page audio is reported as such";
  std::vector<int> codes;
  for (const QueuedMessage& q : DrainQueue(kQueueEvtif)) {
    if (q.header.msgtype == MSG_EVENT) codes.push_back(EventOf(q).type);
  }
  // Each change of audio state reaches the client once, in the order heard.
  EXPECT_EQ(codes, (std::vector<int>{2176, 2177, 2175}));
}

TEST_F(PairedMachinesTest, AClientsStationSelectionReachesTheMasterAs2161WithItsName) {
  // Drains the start-up messages so that only the selection's statement is counted.
  Remote();
  const EVTMSG selection = testing_support::StationParty(12, 1, 4);
  Hear(2161, nullptr, &selection);
  std::vector<int> events;
  std::vector<std::string> statements;
  TakeRemote(&events, &statements);
  EXPECT_EQ(statements, std::vector<std::string>{"select archname from station where port = 1 and address = 4"});
  // The 1313 answer is the archname. Its quotes and trailing blank are removed, and the name goes
  // out with a 2161 to the master.
  Hear(1313, "\"Bed 4\" ");
  std::vector<QueuedMessage> out = Remote();
  ASSERT_EQ(out.size(), 1u);
  const EVTMSG e = EventOf(out[0]);
  EXPECT_EQ(e.type, 2161);
  EXPECT_EQ(e.dst_module, kMasterModule);
  EXPECT_EQ(e.src_module, 12);
  EXPECT_EQ(e.src_line, 1);
  EXPECT_EQ(e.src_address, 4);
  EXPECT_EQ(std::string(e.name, strnlen(e.name, 8)), "Bed 4");
}

// Both paired monitors, the one this server draws (55) and the external-API
// client's (56), follow only the master their record names.
class PairedMasterTest : public PairedMachinesTest, public ::testing::WithParamInterface<int> {
 protected:
  // The parameter, 55 or 56, chooses which device definition the base set-up instantiates.
  int Type() const override { return GetParam(); }
  static constexpr int kOtherModule = 13;
  // ROOM105 on line 1, address 5 of `module`: the party of a master's audio.
  static EVTMSG Party(int module, const char* name = "ROOM105") {
    return testing_support::StationParty(module, 1, 5, name);
  }
  // Runs the statement, then the pass that follows a changed record: the
  // monitor hook raised the annunciation flag, and 1566 goes to everyone.
  void Update(const char* statement) {
    // rfind with position 0 only matches at the start, so this checks that the answer begins with
    // "OK".
    EXPECT_EQ(std::string(RunSMQuery("%s", statement)).rfind("OK", 0), 0u) << statement;
    EXPECT_NE(UpdateAnnun.load(), 0) << "the monitor table's hook raises the flag";
    // Runs the pass that the raised flag would otherwise wait for, then the events it queues, so
    // the device sees the changed record at once.
    UpdateAnnunciationNow();
    RunQueuedEvents();
  }
  // The 2198s sent since the last call, as (module, master index).
  std::vector<std::pair<int, int>> Asked() {
    std::vector<std::pair<int, int>> asked;
    for (const QueuedMessage& q : Remote()) {
      if (q.header.msgtype != MSG_EVENT) continue;
      const EVTMSG e = EventOf(q);
      // Rebuilds the asked master's index as dst_line * 32 + dst_address, so master 71 reads back
      // as 2 * 32 + 7.
      if (e.type == 2198) asked.emplace_back(q.header.dst_module, e.dst_line * 32 + e.dst_address);
    }
    return asked;
  }
};

TEST_P(PairedMasterTest, ReportsOfAnyOtherMasterAreNotTakenAsTheMonitorsMasters) {
  Remote();
  struct Case {
    const char* what;
    int code;
    int sender;     // the module the message came from
    EVTMSG source;  // src_module 0: master `master` of the sender
    int master;
  };
  // Each case is refused for a different mismatch: the wrong module, the wrong master of the right
  // module, or a party raised on this module itself.
  const Case refused[] = {
      {"present, from another module's master", 2172, kOtherModule, EVTMSG{}, kMasterIndex},
      {"present, from another master of the module", 2172, kMasterModule, EVTMSG{}, kMasterIndex + 1},
      {"audio to a party, from another module", 2176, kOtherModule, Party(kOtherModule), kMasterIndex},
      {"audio to a party, raised on this module", 2176, 79, Party(kMasterModule), kMasterIndex},
      {"incoming audio, from another module", 2174, kOtherModule, EVTMSG{}, kMasterIndex},
      {"page audio, from another master of the module", 2175, kMasterModule, EVTMSG{}, kMasterIndex + 1},
      {"tone silence, from another module", 1935, kOtherModule, EVTMSG{}, kMasterIndex},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    DebugCapture log;
    EVTMSG source = c.source;
    // A zero source module means the source is the sender's master `master`, built the same way
    // Hear builds it.
    if (source.src_module == 0) {
      source.src_module = static_cast<uint8_t>(c.sender);
      source.src_type = 115;
      source.src_line = static_cast<uint8_t>(c.master / 32);
      source.src_address = static_cast<uint8_t>(c.master % 32);
      source.side = 2;
    }
    // Gives 1935 a silenced tone, so a wrongly taken report would set paired_master_silenced.
    source.priority = 1;  // a silenced tone, for 1935
    Hear(c.code, nullptr, &source, c.sender);
    EXPECT_TRUE(
        log.Contains("PairedMaster: event " + std::to_string(c.code) + " from module " + std::to_string(c.sender)))
        << log.Text();
    EXPECT_EQ(Data(device_)->paired_master_connected, 0);
    EXPECT_EQ(Data(device_)->paired_state, 0);
    EXPECT_EQ(Data(device_)->paired_master_silenced, 0);
  }
  std::vector<int> events;
  std::vector<std::string> statements;
  TakeRemote(&events, &statements);
  EXPECT_TRUE(statements.empty()) << "no annunciation query: nothing connected";

  // The named master's own audio to another master of its module is taken:
  // the party is not the sender.
  EVTMSG master_party = Party(kMasterModule, "MASTER");
  master_party.src_type = 115;
  master_party.src_line = 3;
  master_party.src_address = 1;
  Hear(2176, nullptr, &master_party);
  EXPECT_EQ(Data(device_)->paired_master_connected, 1);
  EXPECT_EQ(Data(device_)->paired_state, 1);
  EXPECT_EQ(Data(device_)->paired_class, 2);
  EXPECT_STREQ(Data(device_)->paired_name, "MASTER");
  // An end of audio from module 13 is refused, so the state set by the master's audio stays 1.
  Hear(2177, nullptr, nullptr, kOtherModule);
  EXPECT_EQ(Data(device_)->paired_state, 1) << "another module's end of audio ends nothing";
  Hear(2177);
  EXPECT_EQ(Data(device_)->paired_state, 0);
}

TEST_P(PairedMasterTest, ARecordNamingAnotherMasterDropsTheOldPairingAndAsksTheNewMasterAtOnce) {
  Remote();
  Hear(2172);
  const EVTMSG room = Party(kMasterModule);
  Hear(2176, nullptr, &room);
  ASSERT_EQ(Data(device_)->paired_master_connected, 1);
  ASSERT_EQ(Data(device_)->paired_state, 1);
  ASSERT_STREQ(Data(device_)->paired_name, "ROOM105");
  Remote();

  // Moving the pairing to module 13 drops the connection and the saved party. A 2198 goes at once
  // to module 13's master 70.
  Update("update monitor set pairedmodule = 13 where index = 5");
  EXPECT_EQ(Data(device_)->paired_master_connected, 0);
  EXPECT_EQ(Data(device_)->paired_state, 0) << "the old master's audio party is gone";
  EXPECT_STREQ(Data(device_)->paired_name, "");
  EXPECT_EQ(Asked(), (std::vector<std::pair<int, int>>{{kOtherModule, kMasterIndex}}));

  // The old master goes on reporting its audio every 8 s: it is not taken,
  // and the monitor asks only the new one.
  for (int i = 0; i < 4; ++i) {
    Seconds(8);
    Hear(2176, nullptr, &room);
    EXPECT_EQ(Data(device_)->paired_state, 0);
    EXPECT_EQ(Data(device_)->paired_master_connected, 0);
  }
  for (const auto& [module, index] : Asked()) EXPECT_EQ(module, kOtherModule);
  // The new master answers: connected, and its annunciation is asked for.
  Hear(2172, nullptr, nullptr, kOtherModule);
  EXPECT_EQ(Data(device_)->paired_master_connected, 1);
  std::vector<QueuedMessage> out = Remote();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header.dst_module, kOtherModule);
  EXPECT_STREQ(RecordOf(out[0]).text, "call stationannunciation 2 6");
  const EVTMSG other_room = Party(kOtherModule, "ROOM205");
  Hear(2176, nullptr, &other_room, kOtherModule);
  EXPECT_STREQ(Data(device_)->paired_name, "ROOM205");

  // Another master of the same module: the pairing drops again.
  Update("update monitor set pairedindex = 71 where index = 5");
  EXPECT_EQ(Data(device_)->paired_master_connected, 0);
  EXPECT_EQ(Data(device_)->paired_state, 0);
  EXPECT_EQ(Asked(), (std::vector<std::pair<int, int>>{{kOtherModule, 71}}));
  Hear(2172, nullptr, nullptr, kOtherModule);
  EXPECT_EQ(Data(device_)->paired_master_connected, 0) << "master 70 is no longer the monitor's";
  Hear(2172, nullptr, nullptr, kOtherModule, 71);
  EXPECT_EQ(Data(device_)->paired_master_connected, 1);
  Remote();

  // The pairing cleared: nothing is followed and nobody is asked.
  Update("update monitor set pairedmodule = 0 where index = 5");
  EXPECT_EQ(Data(device_)->paired_master_connected, 0);
  Hear(2172, nullptr, nullptr, kOtherModule, 71);
  EXPECT_EQ(Data(device_)->paired_master_connected, 0);
  Seconds(30);
  EXPECT_TRUE(Asked().empty());

  // A change that leaves the master as it was changes nothing.
  Update("update monitor set pairedmodule = 12 pairedindex = 70 where index = 5");
  Hear(2172);
  ASSERT_EQ(Data(device_)->paired_master_connected, 1);
  Remote();
  Update("update monitor set name = \"PAIRED\" where index = 5");
  EXPECT_EQ(Data(device_)->paired_master_connected, 1);
  EXPECT_TRUE(Asked().empty());
}

// The answer to the annunciation query counts only from the module the
// record names: an answer from the module of the master followed before the
// record changed, or from any other, leaves the zones and filters alone.
TEST_P(PairedMasterTest, TheAnnunciationAnswerCountsOnlyFromTheRecordsModule) {
  struct Case {
    const char* pairing;  // statement run first, or nullptr
    int sender;           // the module the answer comes from
    bool taken;
  };
  // The cases share state and run in order. Module 13 is refused while paired to 12; after the
  // pairing moves to 13, module 12 is refused and 13 is taken.
  const Case cases[] = {
      {nullptr, kOtherModule, false},
      {nullptr, kMasterModule, true},
      {"update monitor set pairedmodule = 13 where index = 5", kMasterModule, false},
      {nullptr, kOtherModule, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pairing != nullptr ? c.pairing : "as paired") + ", from module " +
                 std::to_string(c.sender));
    if (c.pairing != nullptr) Update(c.pairing);
    // Resets the fields before each answer so a taken answer shows as fault filter 5 and an empty
    // call filter, and a refused one shows neither.
    ASSERT_EQ(std::string(RunSMQuery("update monitor set zones = [1] callfilter = [1-255] faultfilter = 0 where "
                                     "index = 5"))
                  .rfind("OK", 0),
              0u);
    // Zone 9, no call type, fault filter 5: as the module bus brings it.
    SMDBMSG r{};
    r.result_event = 2182;
    r.requester_type = static_cast<uint8_t>(Type());
    r.requester_module = 79;
    r.requester_line = kMonitorPort;
    r.requester_address = kMonitor;
    ASSERT_EQ(SetSMDBMSGText(&r, "[9] [] 5"), 0);
    DebugCapture log;
    // The result comes in through the intake with c.sender as its source module;
    // PairedMasterEventTaken judges it as a 2182 event.
    HandleSmeMessage(MSG_SMDB_RESULT, kMonitorPort, kMonitor, &r, sizeof r, c.sender);
    RunQueuedEvents();
    const dbrec::Monitor* record = FindMonitorRecord(kMonitor);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->FaultFilter, c.taken ? 5 : 0);
    EXPECT_EQ(record->CallFilter[0] == 0, c.taken) << "an empty call filter only from the master";
    EXPECT_EQ(log.Contains("ProcessPairedMasterAnnunciation: update query"), c.taken) << log.Text();
    if (!c.taken) {
      EXPECT_TRUE(log.Contains("PairedMaster: event 2182 from module " + std::to_string(c.sender))) << log.Text();
    }
  }
}

// Runs every PairedMasterTest for both paired types, 55 and 56.
INSTANTIATE_TEST_SUITE_P(BothKinds, PairedMasterTest, ::testing::Values(55, 56));

// A statement this module answers itself: the result event reaches the
// device only after the asking actions have finished, behind the events
// they queued, with the answer as its payload.
TEST_F(PairedMachinesTest, ALocalAnswerArrivesAfterTheAskingActionsAndTheEventsTheyQueued) {
  // Static, because the capture-free hook lambda can reach it only that way; it is cleared because
  // it survives from one test to the next.
  static std::vector<std::pair<int, std::string>> heard;
  heard.clear();
  GetEngineHooks().before_device_event = [](Device*, const EVTMSG* e) {
    if (e->type == 3001 || e->type == 3002)
      heard.emplace_back(e->type, CurrentPayload != nullptr ? CurrentPayload : "");
    return false;
  };
  // Sends local results through DispatchSMDBResult, so they arrive at the device as result events
  // carrying the answer as payload.
  GetEngineHooks().dispatch_smdb_result = DispatchSMDBResult;
  ASSERT_EQ(SendSMDBQuery(device_, 79, 3001, "select index from monitor where index = %d", kMonitor), 0);
  EVTMSG queued{};
  queued.type = 3002;
  queued.dst_module = 79;
  queued.dst_type = 255;
  queued.dst_line = kMonitorPort;
  queued.dst_address = kMonitor;
  ASSERT_EQ(QueueLocalEvent(&queued), 0);
  EXPECT_TRUE(heard.empty()) << "nothing is answered inside the asking action";
  RunQueuedEvents();
  // The event queued after the statement is heard first. The 3001 result follows with the answer
  // "5 ".
  const std::vector<std::pair<int, std::string>> expected = {{3002, ""}, {3001, "5 "}};
  EXPECT_EQ(heard, expected);
}
}  // namespace

// ---- storms

namespace {

// A thousand local statements fill the ring in one go; polling returns them in the order sent,
// each with its own answer, and then -1.
TEST_F(PairedTest, AThousandLocalQueriesInOnePassAnswerInOrder) {
  AddMonitor(kMonitor, 3, kMasterModule, kMasterIndex);
  Device* m = Paired();
  constexpr int kQueries = 1000;
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_EQ(SendSMDBQuery(m, 79, 3000 + i, "select index from monitor where index = %d", kMonitor), 0);
  }
  SMDBMSG r{};
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_EQ(PollLocalSMDBResult(&r), 0) << i;
    ASSERT_EQ(r.result_event, 3000 + i);
    ASSERT_STREQ(r.text, "5 ");
  }
  EXPECT_EQ(PollLocalSMDBResult(&r), -1);
}

// The same storm up to the device: the thousand answers arrive as result
// events, in the order asked, each with its own answer.
TEST_F(PairedMachinesTest, AThousandLocalQueriesInOnePassReachTheDeviceInOrder) {
  static std::vector<std::pair<int, std::string>> heard;
  heard.clear();
  GetEngineHooks().before_device_event = [](Device*, const EVTMSG* e) {
    if (e->type >= 3000 && e->type < 4000) heard.emplace_back(e->type, CurrentPayload != nullptr ? CurrentPayload : "");
    return false;
  };
  GetEngineHooks().dispatch_smdb_result = DispatchSMDBResult;
  // Monitors 0 to 9 exist, so the query for i % 10 returns that index; monitor 5 already exists
  // from the set-up.
  for (int m = 0; m < 10; ++m) {
    if (m != kMonitor) AddMonitor(m, 0, 0, 0);
  }
  constexpr int kQueries = 1000;
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_EQ(SendSMDBQuery(device_, 79, 3000 + i, "select index from monitor where index = %d", i % 10), 0);
  }
  EXPECT_TRUE(heard.empty());
  RunQueuedEvents();
  ASSERT_EQ(heard.size(), static_cast<size_t>(kQueries));
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_EQ(heard[i].first, 3000 + i);
    // Answer i must carry index i % 10; a result paired with another query's payload would fail
    // here.
    ASSERT_EQ(heard[i].second, std::to_string(i % 10) + " ") << i;
  }
}

TEST_F(PairedTest, TenThousandRemoteAnswersEachReachOnlyTheirMonitor) {
  constexpr int kMonitors = 200;
  constexpr int kRounds = 50;
  ExtAPIInterfaceId = kExtAPISlot;
  const DeviceDef* def = GetDeviceDefByType(56);
  ASSERT_NE(def, nullptr);
  // Two hundred type-56 monitors share the master; each has its own record, so every answer can
  // reach its own device.
  for (int d = 0; d < kMonitors; ++d) {
    AddMonitor(d, 3, kMasterModule, kMasterIndex);
    ASSERT_NE(InstantiateDevice(def, 79, 79, kMonitorPort, d, kMonitorPort, d, 0), nullptr);
  }
  RunQueuedEvents();
  DrainQueue(kQueueModbus);
  DrainQueue(kQueueEvtif);
  std::vector<int> next_round(kMonitors, 0);
  int reports = 0;
  // Ten thousand answers log some 5 MB: counted here, not printed, and every
  // stray answer must be logged as dropped.
  int dropped_logged = 0;
  size_t log_bytes = 0;
  // The sink replaces normal log output for the storm. It counts bytes and the dropped-stray lines
  // instead of printing them.
  SetDebugSink([&](std::string_view text) {
    log_bytes += text.size();
    if (text.find("SMDBResult for module 78 dropped: not asked here") != std::string_view::npos) ++dropped_logged;
  });
  // Restores the default sink when the scope ends, including when a fatal assertion returns early.
  struct SinkReset {
    ~SinkReset() { SetDebugSink({}); }
  } sink_reset;  // also when an assertion ends the test early
  auto check = [&]() {
    for (const QueuedMessage& q : DrainQueue(kQueueEvtif)) {
      ASSERT_EQ(q.header.msgtype, MSG_ANNUN_UPDATE);
      ANNUNUPDATE u;
      ASSERT_EQ(q.body.size(), sizeof u);
      memcpy(&u, q.body.data(), sizeof u);
      const int d = u.event.dst_address;
      ASSERT_LT(d, kMonitors);
      // Each answer's first zone byte is the monitor it was sent for, so a report on another
      // monitor's address shows misrouting.
      ASSERT_EQ(u.zones[0], d) << "an answer reached another monitor";
      ASSERT_EQ(u.zones[1], next_round[d]) << "monitor " << d << " lost or repeated an answer";
      ++next_round[d];
      ++reports;
    }
  };
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kMonitors; ++k) {
      // Because 37 and 200 share no factor, k * 37 + r covers each of the 200 monitors exactly
      // once per round, in a new order each round.
      const int d = (k * 37 + r) % kMonitors;  // a different order every round
      SMDBMSG result{};
      result.result_event = 2182;
      result.requester_type = 56;
      result.requester_module = 79;
      result.requester_line = kMonitorPort;
      result.requester_address = static_cast<uint8_t>(d);
      // Zone bytes 0 and 1 carry the monitor and the round. Both stay below 256, since d < 200 and
      // r < 50.
      uint8_t zones[32] = {static_cast<uint8_t>(d), static_cast<uint8_t>(r)};
      char map[DBBitMapTextSize(256)];
      DBWriteBitMap(map, zones, 256);
      const uint8_t calls[32] = {1};
      char call_map[DBBitMapTextSize(256)];
      DBWriteBitMap(call_map, calls, 256);
      snprintf(result.text, sizeof result.text, "%s %s 3", map, call_map);
      // Through the intake as module 12's answers arrive; beside each, an
      // answer for another module and one of the wrong size, both dropped.
      ASSERT_EQ(HandleSmeMessage(MSG_SMDB_RESULT, kMonitorPort, d, &result, sizeof result, kMasterModule), 1);
      RunQueuedEvents();
      SMDBMSG stray = result;
      stray.requester_module = 78;
      HandleSmeMessage(MSG_SMDB_RESULT, kMonitorPort, d, &stray, sizeof stray, kMasterModule);
      // One byte short of an SMDBMSG, so the intake drops it; only the module-78 stray is counted
      // in the log.
      HandleSmeMessage(MSG_SMDB_RESULT, kMonitorPort, d, &result, sizeof result - 1, kMasterModule);
      RunQueuedEvents();
    }
    ASSERT_NO_FATAL_FAILURE(check());
  }
  SetDebugSink({});
  std::printf("%d answers: %zu bytes of log, %d strays logged as dropped\n", kMonitors * kRounds, log_bytes,
              dropped_logged);
  // One logged drop per answer sent: 200 monitors × 50 rounds = 10000.
  EXPECT_EQ(dropped_logged, kMonitors * kRounds);
  EXPECT_EQ(reports, kMonitors * kRounds);
  for (int d = 0; d < kMonitors; ++d) {
    EXPECT_EQ(next_round[d], kRounds) << d;
    const dbrec::Monitor* rec = FindMonitorRecord(d);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Zones[0], d);
    // After 50 rounds the last round's number, 49, is left in each record.
    EXPECT_EQ(rec->Zones[1], kRounds - 1);
  }
  // Clears the 200 devices created here, as PairedMachinesTest's tear-down does for its single
  // device.
  ResetEngine();
}

}  // namespace
