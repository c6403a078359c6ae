// Interface-program notices: the remembered client slots, the events and
// records sent to each program (read back from the event interface's queue),
// the end notices, the central-monitoring filter, foreign-device forwarding
// and overriding, and the incident-report settings.
#include "state/notices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "platform/bitmap.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/signals.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "state/test_records.h"
#include "wire/message_types.h"

namespace {

// Fixed clock value put into CurrentTime for every test, so the times that sending actions stamp
// can be compared exactly; SetUp keeps the real value and TearDown puts it back.
constexpr time_t kNow = 1700000000;

// One message read back from a queue: the header's message type, destination queue and module, the
// client slot rebuilt from the two destination tags, a copy of the body, and the connection those
// tags name.
struct Sent {
  int msgtype;
  int queue;
  int module;
  int slot;
  std::vector<uint8_t> body;
  uint16_t connection;  // the connection on the slot the message is for
};

// A device record made by hand: the actions only read its type, place and
// data block.
struct FakeDevice {
  Device device{};
  // The data block the device points at. 128 zeroed bytes hold the 104-byte IncidentReportData or
  // the foreign override words, so saved words and report fields start at 0 until an action writes
  // them.
  alignas(8) uint8_t data[128]{};
  FakeDevice(int type, int line, int address) {
    device.definition = GetDeviceDefByType(type);
    device.module = 79;
    device.line = static_cast<uint8_t>(line);
    device.address = static_cast<uint8_t>(address);
    device.data = data;
  }
};

// The fixture every test here builds on. SetUp sets the own module, empties the queues, resets the
// engine and the interface ids, freezes the clock and opens a reader on the event interface's
// queue. TearDown undoes these steps before the next test runs.
class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MyModule = 79;
    // The queues must exist before OpenComm is called; the ASSERT ends the test at once if setting
    // them up fails.
    ASSERT_EQ(hvQueueInit(), 0);
    ResetEngine();
    // The ids are globals that outlive a test; without this reset, a slot saved in one test would
    // let the next test's sends go out.
    ResetInterfaceIds();
    saved_time_ = CurrentTime;
    CurrentTime = kNow;
    CurrentEvent = nullptr;
    // Everything the actions send to the event interface lands on this reader, and TakeSent drains
    // it.
    reader_ = OpenComm(kQueueEvtif);
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    // Run points CurrentEvent at a local copy; clearing it here keeps any pointer left by a failed
    // test out of the engine reset that follows.
    CurrentEvent = nullptr;
    ResetInterfaceIds();
    ResetEngine();
    CloseComm(reader_);
    // Running the queue setup again drops messages a test left queued, such as the filler messages
    // of the full-queue test, so they never reach the next test.
    hvQueueInit();
    CurrentTime = saved_time_;
  }

  // Everything sent to the event interface so far, oldest first.
  std::vector<Sent> TakeSent() {
    std::vector<Sent> out;
    uint8_t body[kMsgBufferSize];
    // Polls until CommPoll returns a negative value, which these tests take to mean the queue is
    // empty. length is set again on each round because CommPoll writes the body's size into it.
    for (;;) {
      int length = sizeof body;
      if (CommPoll(reader_, &length, body) < 0) break;
      const MSGHDR* h = reader_->header();
      // The slot is rebuilt as tag1 * 256 + tag2, so slot 300 arrives as tags 1 and 44.
      // ConnectionOfTags reads the connection from the same header.
      out.push_back({h->msgtype, h->dst_queue, h->dst_module, h->dst_tag1 * 256 + h->dst_tag2,
                     std::vector<uint8_t>(body, body + length), ConnectionOfTags(*h)});
    }
    return out;
  }

  // Runs an action as the machines do, with `event` as the current event.
  void Run(ActionFn action, EVTMSG event, Device* device = nullptr, intptr_t a1 = 0, intptr_t a2 = 0) {
    // Actions read their event through the global CurrentEvent. It points at the by-value copy
    // only for the length of the call and is cleared before the copy goes out of scope.
    CurrentEvent = &event;
    // The device, a null second pointer, two integer arguments and a trailing zero. Tests pass
    // codes or input numbers through a1 and a2.
    action(device, nullptr, a1, a2, 0);
    CurrentEvent = nullptr;
  }

  // An event with the given code, its first data word holding the slot (or an index or time when
  // the test needs one), addressed to module 79. Every other field is zero, so whole-struct memcmp
  // comparisons come out exact.
  EVTMSG Up(int code, int slot) {
    EVTMSG e = {};
    e.type = code;
    e.data1 = slot;
    e.dst_module = 79;
    return e;
  }

  // Reads a sent body back as one event; the expectation flags any body whose size is not exactly
  // one EVTMSG.
  static EVTMSG EventOf(const Sent& s) {
    EVTMSG e;
    EXPECT_EQ(s.body.size(), sizeof e);
    memcpy(&e, s.body.data(), sizeof e);
    return e;
  }

  CommConnection* reader_ = nullptr;
  time_t saved_time_ = 0;
};

// ---------------------------------------------------------------- interface ids

TEST_F(NoticesTest, EachSaveActionKeepsTheSlotOfItsUpEvent) {
  struct Case {
    ActionFn save;
    int code;
    int* id;
  };
  // Each program's save action, paired with the up event code it is run with and the global id it
  // fills.
  const Case cases[] = {
      {rtSaveCMInterfaceId, 1793, &CMInterfaceId},
      {rtSaveEWInterfaceId, 1795, &EWInterfaceId},
      {rtSaveATInterfaceId, 1797, &ATInterfaceId},
      {rtSaveAPIInterfaceId, 1850, &APIInterfaceId},
      {rtSaveExtAPIInterfaceId, 1854, &ExtAPIInterfaceId},
      {rtSavePushInterfaceId, 2133, &PushInterfaceId},
      {rtSaveRondishInterfaceId, 1807, &RondishInterfaceId},
      {rtSaveReportEmailerInterfaceId, 1805, &ReportEmailerInterfaceId},
      {rtSaveMediaGatewayInterfaceId, 1859, &MediaGatewayInterfaceId},
  };
  // The slots 10 to 18 differ from case to case, so a save that wrote the wrong id would show.
  int slot = 10;
  for (const Case& c : cases) {
    // Before its save, each id reads -1 through InterfaceIdSlot even though its value is 0, or -1
    // for the media gateway.
    EXPECT_EQ(InterfaceIdSlot(c.id), -1) << c.code;
    Run(c.save, Up(c.code, slot));
    EXPECT_EQ(*c.id, slot) << c.code;
    EXPECT_EQ(InterfaceIdSlot(c.id), slot) << c.code;
    ++slot;
  }
  // Every id starts at 0, the media gateway's at -1.
  ResetInterfaceIds();
  // After the reset the values are back at their start values, and InterfaceIdSlot treats them as
  // unset again.
  for (const Case& c : cases) EXPECT_EQ(*c.id, c.id == &MediaGatewayInterfaceId ? -1 : 0) << c.code;
}

TEST_F(NoticesTest, SavingTheExternalApiIdIsLogged) {
  // Collects the debug output written while it lives, so the save's log line can be checked.
  DebugCapture log;
  Run(rtSaveExtAPIInterfaceId, Up(1854, 42));
  EXPECT_TRUE(log.Contains("Saving ExtAPI ID: 42\n")) << log.Text();
}

// A program that never connected gets nothing, not even at slot 0; once its
// up event named slot 0, slot 0 is its slot.
TEST_F(NoticesTest, AnUnsetInterfaceIdSendsNothing) {
  // A single event is reused for every forwarding action. Its data1 of 1234 is never a slot here.
  EVTMSG tick = Up(305, 1234);
  FakeDevice telephone(120, 147, 0);
  Run(rtSendEventToEW, tick);
  Run(rtSendEventToAPIServer, tick);
  Run(rtSendEventToExtAPI, tick);
  Run(rtSendEventToRondishInterface, tick, nullptr, 1030);
  Run(rtSendEventToMediaGateway, tick);
  Run(rtSendNewEventToMediaGateway, tick, &telephone.device, 1881);
  ANNUNEVT record = {};
  record.net.event.type = 307;
  // told 0xFF marks the record as told to every program, so CheckIfEWHasDyingEvent would send an
  // end notice if the event writer's id counted as set.
  record.told = 0xFF;
  SendNetEventToEventWriter(&record);
  SendNetEventToAutoTester(&record);
  SendNetEventToCentralMonitoring(&record);
  CheckIfEWHasDyingEvent(&record);
  // None of the calls above queued anything, because every id is still unset.
  EXPECT_TRUE(TakeSent().empty());

  // Saving slot 0 makes the event writer's id set even though its value equals the start value 0,
  // so the next forward goes to slot 0.
  Run(rtSaveEWInterfaceId, Up(1795, 0));
  Run(rtSendEventToEW, tick);
  const std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slot, 0);
  EXPECT_EQ(sent[0].msgtype, MSG_EVENT);
}

TEST_F(NoticesTest, ANonzeroValueSetWithoutTheSaveActionCounts) {
  // Setting 7 directly, without the save action, still counts as set because it differs from the
  // start value 0.
  EWInterfaceId = 7;
  EXPECT_EQ(InterfaceIdSlot(&EWInterfaceId), 7);
  // 778 lies past the client slots 0-777, so the id's value is not used.
  EWInterfaceId = 778;  // no such client slot
  EXPECT_EQ(InterfaceIdSlot(&EWInterfaceId), -1);
  // -1 is the media gateway id's start value, so setting it directly leaves the id unset.
  MediaGatewayInterfaceId = -1;
  EXPECT_EQ(InterfaceIdSlot(&MediaGatewayInterfaceId), -1);
  // InterfaceIdSlot answers -1 for a pointer that is not one of the interface ids, whatever the
  // int holds.
  int stranger = 5;
  EXPECT_EQ(InterfaceIdSlot(&stranger), -1);
}

TEST_F(NoticesTest, AClientGoingAwayClearsEveryIdThatNamedItsSlot) {
  // Three ids share slot 5 and one uses slot 6, so the gone notice has to clear exactly the three.
  Run(rtSaveEWInterfaceId, Up(1795, 5));
  Run(rtSaveCMInterfaceId, Up(1793, 5));
  Run(rtSaveATInterfaceId, Up(1797, 6));
  Run(rtSaveMediaGatewayInterfaceId, Up(1859, 5));
  NoticeClientGone(5);
  EXPECT_EQ(EWInterfaceId, 0);
  EXPECT_EQ(CMInterfaceId, 0);
  // The media gateway's id returns to its own start value of -1, not to 0.
  EXPECT_EQ(MediaGatewayInterfaceId, -1);
  EXPECT_EQ(InterfaceIdSlot(&EWInterfaceId), -1);
  EXPECT_EQ(InterfaceIdSlot(&CMInterfaceId), -1);
  EXPECT_EQ(InterfaceIdSlot(&ATInterfaceId), 6);
  // A new client in slot 5 hears nothing meant for the event writer.
  Run(rtSendEventToEW, Up(305, 1));
  EXPECT_TRUE(TakeSent().empty());
  // Slot 0 too: an id saved as 0 is cleared by its client's going.
  Run(rtSaveEWInterfaceId, Up(1795, 0));
  NoticeClientGone(0);
  EXPECT_EQ(InterfaceIdSlot(&EWInterfaceId), -1);
}

// ---------------------------------------------------------------- events to one program

TEST_F(NoticesTest, ForwardedEventsCarryTheCurrentTimeToTheirProgram) {
  struct Case {
    ActionFn save;
    int up;
    ActionFn send;
  };
  // Three programs whose forwarding actions copy the whole current event.
  const Case cases[] = {
      {rtSaveEWInterfaceId, 1795, rtSendEventToEW},
      {rtSaveAPIInterfaceId, 1850, rtSendEventToAPIServer},
      {rtSaveExtAPIInterfaceId, 1854, rtSendEventToExtAPI},
  };
  DebugCapture quiet;
  for (const Case& c : cases) {
    Run(c.save, Up(c.up, 300));  // tags 1 and 44
    // Data, source line and a time of 5 are filled in, so the comparison shows every field copied
    // and only the time replaced.
    EVTMSG repair = Up(357, 9);
    repair.data2 = 8;
    repair.time = 5;
    repair.src_line = 3;
    Run(c.send, repair);
    const std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u) << c.up;
    EXPECT_EQ(sent[0].msgtype, MSG_EVENT);
    EXPECT_EQ(sent[0].queue, kQueueEvtif);
    EXPECT_EQ(sent[0].module, 79);
    EXPECT_EQ(sent[0].slot, 300);
    EVTMSG expected = repair;
    // The only expected change is the time: the send stamps CurrentTime, which is kNow here.
    expected.time = static_cast<int32_t>(kNow);
    const EVTMSG got = EventOf(sent[0]);
    EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0) << c.up;
    // Resetting between cases keeps the previous program's id from still being set at slot 300.
    ResetInterfaceIds();
  }
}

TEST_F(NoticesTest, PushTestGoesToTheRelayAsItsTextLine) {
  // Sent before the relay's id is saved, so nothing is queued.
  Run(rtSendPushNotificationTest, Up(302, 0));
  EXPECT_TRUE(TakeSent().empty());  // no relay connected yet
  Run(rtSavePushInterfaceId, Up(2133, 17));
  Run(rtSendPushNotificationTest, Up(302, 0));
  const std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msgtype, MSG_CLIENT_TEXT);
  EXPECT_EQ(sent[0].slot, 17);
  // The body is three bytes, "TN" plus its terminating zero, sent as a client text message rather
  // than as an event.
  EXPECT_EQ(std::string(sent[0].body.begin(), sent[0].body.end()), std::string("TN", 3));
}

TEST_F(NoticesTest, RondishGetsAnEventWithOnlyItsCode) {
  Run(rtSaveRondishInterfaceId, Up(1807, 4));
  // The action's first argument, 1030, becomes the code of a fresh event. Every other field, the
  // time included, is zero instead of being copied from the current event.
  Run(rtSendEventToRondishInterface, Up(1807, 4), nullptr, 1030);
  const std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slot, 4);
  EVTMSG expected = {};
  expected.type = 1030;
  const EVTMSG got = EventOf(sent[0]);
  EXPECT_EQ(memcmp(&got, &expected, sizeof got), 0);
}

TEST_F(NoticesTest, IncidentReportCarriesIndexStartTimeAndTheTimeBeforeAClockChange) {
  // A report device at address 7; the sent notice carries that address as the report's index.
  FakeDevice report(123, 181, 7);
  // start_time is read from offset 100 of the device's data block and sent as data2.
  reinterpret_cast<IncidentReportData*>(report.data)->start_time = 1699990000;
  Run(rtSaveReportEmailerInterfaceId, Up(1805, 2));
  DebugCapture log;
  // For code 2306 the notice is stamped with CurrentTime.
  Run(rtSendIncidentReport, Up(302, 0), &report.device, 2306);
  // For code 2307 the sent time is the current event's data1, 1699999000, not CurrentTime.
  Run(rtSendIncidentReport, Up(305, 1699999000), &report.device, 2307);
  EXPECT_TRUE(log.Contains("SendIncidentReport: index 7 type 2306\n")) << log.Text();
  const std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  const EVTMSG progress = EventOf(sent[0]);
  EXPECT_EQ(sent[0].slot, 2);
  EXPECT_EQ(static_cast<int>(progress.type), 2306);
  EXPECT_EQ(static_cast<int>(progress.data1), 7);
  EXPECT_EQ(static_cast<int>(progress.data2), 1699990000);
  EXPECT_EQ(static_cast<int>(progress.time), static_cast<int32_t>(kNow));
  const EVTMSG end = EventOf(sent[1]);
  EXPECT_EQ(static_cast<int>(end.type), 2307);
  EXPECT_EQ(static_cast<int>(end.time), 1699999000);
}

TEST_F(NoticesTest, MediaGatewayGetsTheEventAsItIsOrANewOneForTheTelephonePort) {
  FakeDevice telephone(120, 147, 0);
  // Saving slot 0 sets the gateway's id, whose start value is -1.
  Run(rtSaveMediaGatewayInterfaceId, Up(1859, 0));
  EVTMSG off_hook = Up(1881, 3);
  off_hook.time = 77;
  // rtSendEventToMediaGateway sends the current event unchanged, its time of 77 included.
  Run(rtSendEventToMediaGateway, off_hook, &telephone.device);
  Run(rtSendNewEventToMediaGateway, off_hook, &telephone.device, 1882);
  const std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  const EVTMSG same = EventOf(sent[0]);
  EXPECT_EQ(memcmp(&same, &off_hook, sizeof same), 0);
  EVTMSG expected = {};
  expected.type = 1882;
  expected.src_module = expected.dst_module = 79;
  expected.src_type = expected.dst_type = 120;
  expected.src_line = expected.dst_line = 147;
  expected.side = 2;
  const EVTMSG made = EventOf(sent[1]);
  EXPECT_EQ(memcmp(&made, &expected, sizeof made), 0);
}

// ---------------------------------------------------------------- records and their end

ANNUNEVT MakeRecord(int code, int type, int device_class) {
  // The record's event holds the code, the type in data1 and the device class in data2, with a
  // fixed time, source 79:1:4, priority 5, a name and one zone bit. zone_flag is 1, the all-zones
  // form that the incident tests depend on.
  ANNUNEVT r = {};
  r.net.event.type = code;
  r.net.event.data1 = type;
  r.net.event.data2 = device_class;
  r.net.event.data3 = 0xffff;
  r.net.event.time = 1600000000;
  r.net.event.src_module = 79;
  r.net.event.src_line = 1;
  r.net.event.src_address = 4;
  r.net.event.priority = 5;
  // Six bytes with no terminator; the rest of name stays zero from the initialiser.
  memcpy(r.net.event.name, "BED 12", 6);
  r.net.zone_flag = 1;
  r.net.zones[3] = 0x40;
  return r;
}

TEST_F(NoticesTest, EachProgramGetsTheRecordsSeventyThreeBytes) {
  struct Case {
    ActionFn save;
    int up;
    int (*send)(const ANNUNEVT*);
  };
  const Case cases[] = {
      {rtSaveEWInterfaceId, 1795, SendNetEventToEventWriter},
      {rtSaveATInterfaceId, 1797, SendNetEventToAutoTester},
      {rtSaveCMInterfaceId, 1793, SendNetEventToCentralMonitoring},
  };
  const ANNUNEVT record = MakeRecord(307, 3, 5);
  for (const Case& c : cases) {
    Run(c.save, Up(c.up, 11));
    EXPECT_EQ(c.send(&record), 0) << c.up;
    const std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u) << c.up;
    EXPECT_EQ(sent[0].msgtype, MSG_NETEVENT);
    EXPECT_EQ(sent[0].slot, 11);
    // A network record is 73 bytes: the body is the record's first 73 bytes exactly, so fields
    // stored after the net part, such as told, are never sent.
    ASSERT_EQ(sent[0].body.size(), 73u);
    EXPECT_EQ(memcmp(sent[0].body.data(), &record, 73), 0) << c.up;
    ResetInterfaceIds();
  }
}

TEST_F(NoticesTest, EndNoticeGoesOnlyToProgramsThatWereTold) {
  struct Case {
    ActionFn save;
    int up;
    void (*check)(const ANNUNEVT*);
    uint8_t bit;
  };
  const Case cases[] = {
      {rtSaveEWInterfaceId, 1795, CheckIfEWHasDyingEvent, kToldEventWriter},
      {rtSaveCMInterfaceId, 1793, CheckIfCMHasDyingEvent, kToldCentralMonitoring},
      {rtSaveATInterfaceId, 1797, CheckIfATHasDyingEvent, kToldAutoTester},
  };
  for (const Case& c : cases) {
    Run(c.save, Up(c.up, 9));
    ANNUNEVT record = MakeRecord(307, 3, 5);
    // Every told bit except this program's own: no end notice goes out, since only the program's
    // bit decides.
    record.told = static_cast<uint8_t>(0xFF & ~c.bit);
    c.check(&record);
    EXPECT_TRUE(TakeSent().empty()) << c.up;
    record.told = c.bit;
    c.check(&record);
    const std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u) << c.up;
    EXPECT_EQ(sent[0].msgtype, MSG_NETEVENT);
    ASSERT_EQ(sent[0].body.size(), 73u);
    NETEVTMSG expected = record.net;
    // The end notice is the record's 73 bytes with start code 307 turned into 308 and the time set
    // to now.
    expected.event.type = 308;
    expected.event.time = static_cast<int32_t>(kNow);
    EXPECT_EQ(memcmp(sent[0].body.data(), &expected, 73), 0) << c.up;
    ResetInterfaceIds();
  }
}

TEST_F(NoticesTest, EndNoticeTurnsFaultStartIntoFaultEndAndKeepsOtherCodes) {
  Run(rtSaveEWInterfaceId, Up(1795, 9));
  ANNUNEVT fault = MakeRecord(309, 23, 5);
  fault.told = kToldEventWriter;
  ANNUNEVT odd = MakeRecord(391, 3, 5);
  odd.told = kToldEventWriter;
  DebugCapture log;
  // Fault start 309 goes out as 310. The second record's 391 is not a code with an end form, so it
  // is logged and sent with its code kept and only the time renewed.
  CheckIfEWHasDyingEvent(&fault);
  CheckIfEWHasDyingEvent(&odd);
  EXPECT_TRUE(log.Contains("EndNetEvent: unexpected event type 391\n")) << log.Text();
  const std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  NETEVTMSG first, second;
  memcpy(&first, sent[0].body.data(), sizeof first);
  memcpy(&second, sent[1].body.data(), sizeof second);
  EXPECT_EQ(static_cast<int>(first.event.type), 310);
  EXPECT_EQ(static_cast<int>(second.event.type), 391);
  EXPECT_EQ(static_cast<int>(second.event.time), static_cast<int32_t>(kNow));
}

// ---------------------------------------------------------------- central monitoring

class CentralMonitoringTest : public NoticesTest {
 protected:
  void SetUp() override {
    NoticesTest::SetUp();
    // An enabled settings record whose schedule names shift 1. The shift covers every weekday and,
    // with start equal to end, the whole day, so every match here falls inside the schedule unless
    // a test changes it.
    cm_ = Add<dbrec::CMSettings>(db_, dbtable::CMSettings);
    cm_->Enabled = 1;
    cm_->Schedule[0] = 0x02;  // shift 1
    auto* shift = Add<dbrec::Shift>(db_, dbtable::Shift);
    shift->Index = 1;
    // The seven low bits, one for each weekday.
    shift->WeekDays[0] = 0x7F;
    shift->StartTime = shift->EndTime = 0;  // the whole day
  }

  void AddLocation(int index, int monitored) {
    auto* l = Add<dbrec::Location>(db_, dbtable::Location);
    l->Index = static_cast<uint16_t>(index);
    l->CentralMonitored = static_cast<uint8_t>(monitored);
  }
  void AddHardware(int id, int mobile) {
    auto* h = Add<dbrec::HardwareDefinition>(db_, dbtable::HardwareDefinition);
    h->HWID = static_cast<uint8_t>(id);
    h->Mobile = static_cast<uint8_t>(mobile);
  }
  dbrec::Transmitter* AddTransmitter(int index, int hwtype, int location, int patient) {
    auto* t = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    t->Index = static_cast<uint16_t>(index);
    t->HWType = static_cast<uint8_t>(hwtype);
    t->Location = static_cast<uint16_t>(location);
    t->Patient = static_cast<uint16_t>(patient);
    return t;
  }
  void AddPatientLocation(int patient, int location) {
    auto* p = Add<dbrec::PatientLocation>(db_, dbtable::PatientLocation);
    p->Patient = static_cast<uint16_t>(patient);
    p->Location = static_cast<uint16_t>(location);
  }
  dbrec::ForeignDevice* AddForeign(int index, int type, int location) {
    auto* f = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
    f->Index = static_cast<uint16_t>(index);
    f->DeviceType = static_cast<uint8_t>(type);
    f->Location = static_cast<uint16_t>(location);
    return f;
  }
  void AddOwner(int foreign, int owner_type, int owner) {
    auto* a = Add<dbrec::DeviceAssignment>(db_, dbtable::DeviceAssignment);
    a->DeviceIndex = static_cast<uint32_t>(foreign);
    a->DeviceType = 4;
    a->OwnerType = static_cast<uint8_t>(owner_type);
    a->OwnerIndex = static_cast<uint16_t>(owner);
  }

  // A record from transmitter `index` (line 1 + index / 255, address index % 255).
  static ANNUNEVT TransmitterCall(int index) {
    ANNUNEVT r = MakeRecord(307, 3, kClassTransmitter);
    r.net.event.src_line = static_cast<uint8_t>(1 + index / 255);
    r.net.event.src_address = static_cast<uint8_t>(index % 255);
    return r;
  }

  // db_ is declared before scope_ and members are built in order, so the database exists when
  // scope_ makes it the current one. Every lookup in these tests reads these records.
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  dbrec::CMSettings* cm_ = nullptr;
};

TEST_F(CentralMonitoringTest, TransmitterAtALocationWithoutRecordIsSent) {
  AddHardware(12, 0);
  AddTransmitter(4, 12, 300, 65535);  // location 300 has no record
  const ANNUNEVT call = TransmitterCall(4);
  // Location 300 has no record and the answer is -1. It is nonzero, so callers treat the record as
  // matching; the central-monitoring pass below sends such a call.
  EXPECT_EQ(CentralMonitoringMatch(&call), -1);  // the location's own answer
  AddLocation(300, 0);
  // Once a location record exists and is not monitored, the answer is 0.
  EXPECT_EQ(CentralMonitoringMatch(&call), 0);
  AddLocation(301, 1);
  // Moving the transmitter to a monitored location gives a nonzero match.
  FindTransmitterRec(4)->Location = 301;
  EXPECT_NE(CentralMonitoringMatch(&call), 0);
}

TEST_F(CentralMonitoringTest, NothingMatchesWhenDisabledOrOutsideTheSchedule) {
  const ANNUNEVT fault = MakeRecord(309, 31, kClassSystem);
  cm_->SendSystem = 1;
  EXPECT_NE(CentralMonitoringMatch(&fault), 0);
  // With no shift set in the schedule, no shift is active, so even a fault that SendSystem allows
  // gives 0.
  cm_->Schedule[0] = 0;
  EXPECT_EQ(CentralMonitoringMatch(&fault), 0);
  cm_->Schedule[0] = 0x02;
  // A disabled settings record gives 0 and a log line, whatever the schedule says.
  cm_->Enabled = 0;
  DebugCapture log;
  EXPECT_EQ(CentralMonitoringMatch(&fault), 0);
  EXPECT_TRUE(log.Contains("CentralMonitoringMatch: cm not enabled\n"));
}

TEST_F(CentralMonitoringTest, SystemModuleAndMonitorRecordsFollowSendSystem) {
  // These three classes depend only on SendSystem, with no location lookup.
  for (int device_class : {kClassSystem, kClassModule, kClassMonitor}) {
    const ANNUNEVT fault = MakeRecord(309, 31, device_class);
    cm_->SendSystem = 1;
    EXPECT_NE(CentralMonitoringMatch(&fault), 0) << device_class;
    cm_->SendSystem = 0;
    EXPECT_EQ(CentralMonitoringMatch(&fault), 0) << device_class;
  }
}

TEST_F(CentralMonitoringTest, StationsUseTheirLocationAndUnknownClassesNothing) {
  auto* sl = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
  sl->StationModule = 12;
  sl->StationIndex = 2 * 32 + 5;
  sl->Location = 40;
  AddLocation(40, 0);
  ANNUNEVT call = MakeRecord(307, 3, kClassStation);
  call.net.event.src_module = 12;
  call.net.event.src_line = 2;
  call.net.event.src_address = 5;
  EXPECT_EQ(CentralMonitoringMatch(&call), 0);
  // kClassStation4 records are looked up the same way as kClassStation ones.
  call.net.event.data2 = kClassStation4;
  EXPECT_EQ(CentralMonitoringMatch(&call), 0);
  static_cast<dbrec::Location*>(FindRecordByNumber(dbtable::Location, 40))->CentralMonitored = 1;
  EXPECT_NE(CentralMonitoringMatch(&call), 0);

  // Class 7 falls through every handled class: it is logged and gives 0.
  call.net.event.data2 = 7;
  DebugCapture log;
  EXPECT_EQ(CentralMonitoringMatch(&call), 0);
  EXPECT_TRUE(log.Contains("CentralMonitoringMatch: unhandled device class 7\n")) << log.Text();
}

TEST_F(CentralMonitoringTest, TransmitterLookupFailuresAreLoggedAndDoNotMatch) {
  DebugCapture log;
  ANNUNEVT bad = MakeRecord(307, 3, kClassTransmitter);
  bad.net.event.src_line = 0;  // the monitor port: no transmitter
  EXPECT_EQ(CentralMonitoringMatch(&bad), 0);
  EXPECT_TRUE(log.Contains("CentralMonitoringMatch: error finding index for transmitter at 0:4\n")) << log.Text();
  ANNUNEVT foreign = MakeRecord(307, 3, kClassForeign);
  foreign.net.event.src_line = 1;
  EXPECT_EQ(CentralMonitoringMatch(&foreign), 0);
  EXPECT_TRUE(log.Contains("CentralMonitoringMatch: error finding index for foreign device at 1:4\n"));

  // Transmitter 9 has no record yet, so its hardware type cannot be found.
  EXPECT_EQ(CentralMonitoringForTransmitter(9), 0);
  EXPECT_TRUE(log.Contains("CentralMonitoringForTransmitter: error finding hwtype for transmitter 9\n"));
  // The record now exists, but hardware type 33 has no definition, so the mobile flag cannot be
  // found and a different line is logged.
  AddTransmitter(9, 33, 1, 1);
  EXPECT_EQ(CentralMonitoringForTransmitter(9), 0);
  EXPECT_TRUE(log.Contains("CentralMonitoringForTransmitter: error finding mobile for hwtype 33\n"));
}

TEST_F(CentralMonitoringTest, MobileTransmitterFollowsSendMobileOrItsPatientsLocations) {
  AddHardware(20, 1);
  // Mobile hardware, no location (65535) and patient 8: the result comes from the patient's
  // locations or from SendMobile.
  AddTransmitter(5, 20, 65535, 8);
  AddLocation(50, 0);
  AddLocation(51, 1);
  EXPECT_EQ(CentralMonitoringForTransmitter(5), 0);  // patient 8 has no location
  AddPatientLocation(8, 50);
  EXPECT_EQ(CentralMonitoringForTransmitter(5), 0);
  // One monitored location among the patient's locations is enough.
  AddPatientLocation(8, 51);
  EXPECT_EQ(CentralMonitoringForTransmitter(5), 1);
  cm_->SendMobile = 1;
  // With SendMobile set, a mobile transmitter matches even with no patient; once SendMobile is
  // cleared it gives 0.
  FindTransmitterRec(5)->Patient = 65535;
  EXPECT_EQ(CentralMonitoringForTransmitter(5), 1);
  cm_->SendMobile = 0;
  EXPECT_EQ(CentralMonitoringForTransmitter(5), 0);
}

// More locations than one answer holds: the walk goes on with "next".
TEST_F(CentralMonitoringTest, PatientWalkReadsEveryAnswerOfTheSelect) {
  // 150 location rows for patient 3, all unmonitored at first.
  for (int i = 0; i < 150; ++i) {
    AddLocation(1000 + i, 0);
    AddPatientLocation(3, 1000 + i);
  }
  EXPECT_EQ(PatientCentralMonitored(3), 0);
  // Only location 1149, the last one added, is monitored, so an answer of 1 shows the walk read
  // all the way to the final row.
  static_cast<dbrec::Location*>(FindRecordByNumber(dbtable::Location, 1149))->CentralMonitored = 1;
  EXPECT_EQ(PatientCentralMonitored(3), 1);
  // -1 and 65535 name no patient and give 0.
  EXPECT_EQ(PatientCentralMonitored(-1), 0);
  EXPECT_EQ(PatientCentralMonitored(65535), 0);
}

TEST_F(CentralMonitoringTest, ForeignDevicesByTheirDeviceType) {
  AddLocation(60, 1);
  AddLocation(61, 0);
  // Device type 0 uses the device's own location: 60 is monitored.
  AddForeign(10, 0, 60);
  AddForeign(11, 1, 65535);
  AddForeign(12, 2, 65535);
  AddForeign(13, 9, 65535);
  // Device 11 (type 1) gets its patient, 14, through this assignment; that patient's only
  // location, 61, is not monitored.
  AddOwner(11, 2, 14);  // patient 14
  AddPatientLocation(14, 61);
  EXPECT_EQ(CentralMonitoringForForeignDevice(10), 1);
  EXPECT_EQ(GetForeignPatient(11), 14);
  EXPECT_EQ(GetForeignPatient(12), -1);
  EXPECT_EQ(CentralMonitoringForForeignDevice(11), 0);
  EXPECT_EQ(CentralMonitoringForForeignDevice(12), 0);
  // SendMobile makes types 1 and 2 match with or without a monitored patient location.
  cm_->SendMobile = 1;
  EXPECT_EQ(CentralMonitoringForForeignDevice(11), 1);
  EXPECT_EQ(CentralMonitoringForForeignDevice(12), 1);
  DebugCapture log;
  // Device 13 has an unknown device type and device 14 has no record; each is logged with its own
  // line and gives 0.
  EXPECT_EQ(CentralMonitoringForForeignDevice(13), 0);
  EXPECT_EQ(CentralMonitoringForForeignDevice(14), 0);
  EXPECT_TRUE(log.Contains("CentralMonitoringForForeignDevice: error finding device_type for foreign device 13\n"));
  EXPECT_TRUE(log.Contains("CentralMonitoringForForeignDevice: error finding hwtype for foreign device 14\n"));

  ANNUNEVT call = MakeRecord(307, 3, kClassForeign);
  call.net.event.src_line = 100;
  call.net.event.src_address = 10;
  EXPECT_NE(CentralMonitoringMatch(&call), 0);
}

TEST_F(CentralMonitoringTest, ForeignOwnerIsReadFromTheDeviceAssignment) {
  AddOwner(21, 0, 33);
  int type = -5, owner = -5;
  // Owner type and index come from the assignment. When no assignment exists, -1 is returned and
  // both outputs are left untouched.
  EXPECT_EQ(GetForeignOwner(21, &type, &owner), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(owner, 33);
  type = owner = -5;
  EXPECT_EQ(GetForeignOwner(22, &type, &owner), -1);
  EXPECT_EQ(type, -5);
}

// ---------------------------------------------------------------- foreign devices

class ForeignTest : public CentralMonitoringTest {
 protected:
  // Foreign device `index` sits on line 100 + index / 255.
  static FakeDevice Foreign(int index) { return FakeDevice(75, 100 + index / 255, index % 255); }

  // Takes the next locally queued event (PollLocalEvent returns 0 when one was waiting) and flags
  // the test when there is none.
  static EVTMSG Polled() {
    EVTMSG e = {};
    EXPECT_EQ(PollLocalEvent(&e), 0);
    return e;
  }
  // True when the local event queue is empty.
  static bool NothingQueued() {
    EVTMSG e;
    return PollLocalEvent(&e) != 0;
  }
};

TEST_F(ForeignTest, ForwardedActionGoesToTheStationAtTheDevicesLocation) {
  auto* f = AddForeign(3, 0, 70);
  // The foreign device's location side is carried into the forwarded event's side.
  f->LocationSide = 1;
  auto* here = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
  here->StationModule = 79;
  here->StationIndex = 1 * 32 + 6;
  here->Location = 70;
  FakeDevice device = Foreign(3);
  Run(rtForwardForeignAction, Up(874, 0), &device.device);
  const EVTMSG local = Polled();
  EXPECT_EQ(static_cast<int>(local.type), 874);
  EXPECT_EQ(static_cast<int>(local.time), static_cast<int32_t>(kNow));
  EXPECT_EQ(local.src_module, 79);
  EXPECT_EQ(local.src_type, 60);
  EXPECT_EQ(local.src_line, 1);
  EXPECT_EQ(local.src_address, 6);
  EXPECT_EQ(local.dst_module, 79);
  EXPECT_EQ(local.dst_type, 60);
  EXPECT_EQ(local.dst_line, 1);
  EXPECT_EQ(local.dst_address, 6);
  EXPECT_EQ(local.side, 1);

  // A station of another module gets it through its module's queue 9.
  here->StationModule = 12;
  CommConnection* bus = OpenComm(kQueueModbus);
  ASSERT_NE(bus, nullptr);
  SendToFDLocation(&device.device, 1714);
  EXPECT_TRUE(NothingQueued());
  uint8_t body[kMsgBufferSize];
  int length = sizeof body;
  ASSERT_EQ(CommPoll(bus, &length, body), 40);
  const MSGHDR* h = bus->header();
  EXPECT_EQ(h->msgtype, MSG_EVENT);
  EXPECT_EQ(h->dst_queue, kQueueSme);
  EXPECT_EQ(h->dst_module, 12);
  EXPECT_EQ(h->dst_tag1, 1);
  EXPECT_EQ(h->dst_tag2, 6);
  EVTMSG remote;
  memcpy(&remote, body, sizeof remote);
  EXPECT_EQ(static_cast<int>(remote.type), 1714);
  EXPECT_EQ(remote.dst_module, 12);
  CloseComm(bus);

  // No location, no station, or no foreign device: nothing.
  f->Location = 71;
  SendToFDLocation(&device.device, 1714);
  f->Location = 65535;
  SendToFDLocation(&device.device, 1714);
  FakeDevice transmitter(84, 1, 3);
  SendToFDLocation(&transmitter.device, 1714);
  EXPECT_TRUE(NothingQueued());
}

TEST_F(ForeignTest, OverridableAndOverridingChecksCompareTheirArgument) {
  FakeDevice overridable = Foreign(260);  // line 101, address 5
  FakeDevice overriding = Foreign(7);
  // data1 names the overridable device (260) and data2 the overriding one (7). The source check
  // compares data1 with the device's index, and the destination check compares data2.
  EVTMSG start = Up(911, 260);
  start.data2 = 7;
  start.data3 = 99;
  Run(rtCheckOverridableSource, start, &overridable.device, 1894);
  Run(rtCheckOverridingDest, start, &overridable.device, 1900);  // not the overriding one
  Run(rtCheckOverridableSource, start, &overriding.device, 1894);
  Run(rtCheckOverridingDest, start, &overriding.device, 1900);
  // Of the four runs only two match: the overridable device's source check and the overriding
  // device's destination check. Each queues its code to its own device and keeps data1 to data3.
  const EVTMSG first = Polled();
  EXPECT_EQ(static_cast<int>(first.type), 1894);
  EXPECT_EQ(first.dst_line, 101);
  EXPECT_EQ(first.dst_address, 5);
  EXPECT_EQ(static_cast<int>(first.data1), 260);
  EXPECT_EQ(static_cast<int>(first.data2), 7);
  EXPECT_EQ(static_cast<int>(first.data3), 99);
  const EVTMSG second = Polled();
  EXPECT_EQ(static_cast<int>(second.type), 1900);
  EXPECT_EQ(second.dst_address, 7);
  EXPECT_TRUE(NothingQueued());
}

TEST_F(ForeignTest, OverridingInputTellsTheDeviceItSaved) {
  FakeDevice overriding = Foreign(7);
  EVTMSG start = Up(1900, 260);
  start.data2 = 7;
  // Input 46 saves the event's data1, 260, in word 0, and input 49 saves 300 in word 1. Input 47
  // has no word, so it saves nothing.
  Run(rtSaveOverriddenDevice, start, &overriding.device, 46);
  EVTMSG other = Up(1901, 300);
  Run(rtSaveOverriddenDevice, other, &overriding.device, 49);
  Run(rtSaveOverriddenDevice, Up(1901, 301), &overriding.device, 47);  // no slot
  int32_t words[2];
  memcpy(words, overriding.data, sizeof words);
  EXPECT_EQ(words[0], 260);
  EXPECT_EQ(words[1], 300);

  DebugCapture log;
  Run(rtQueueOverridingEvent, start, &overriding.device, 46, 1898);
  EXPECT_TRUE(log.Contains("foreign device 7 sending 1898 (from input 46) to override device 260\n")) << log.Text();
  const EVTMSG e = Polled();
  EXPECT_EQ(static_cast<int>(e.type), 1898);
  EXPECT_EQ(static_cast<int>(e.time), static_cast<int32_t>(kNow));
  EXPECT_EQ(e.src_module, 79);
  EXPECT_EQ(e.src_type, 75);
  EXPECT_EQ(e.src_line, 100);
  EXPECT_EQ(e.src_address, 7);
  EXPECT_EQ(e.side, 2);
  EXPECT_EQ(e.dst_module, 79);
  EXPECT_EQ(e.dst_type, 75);
  EXPECT_EQ(e.dst_line, 101);
  EXPECT_EQ(e.dst_address, 5);
  Run(rtQueueOverridingEvent, start, &overriding.device, 47, 1898);  // no slot
  EXPECT_TRUE(NothingQueued());

  // The overridden device's own later events reach the overriding input.
  Run(rtCheckOverriddenSource, Up(911, 260), &overriding.device, 46, 1902);
  Run(rtCheckOverriddenSource, Up(911, 261), &overriding.device, 46, 1902);
  Run(rtCheckOverriddenSource, Up(912, 300), &overriding.device, 49, 1903);
  EXPECT_EQ(static_cast<int>(Polled().type), 1902);
  EXPECT_EQ(static_cast<int>(Polled().type), 1903);
  EXPECT_TRUE(NothingQueued());
}

TEST_F(ForeignTest, OverridingInputWithSlotMinusOneSendsNothing) {
  FakeDevice overriding = Foreign(7);
  // Saving -1 leaves nothing to override: the queue call sends nothing and writes no log line.
  Run(rtSaveOverriddenDevice, Up(1900, -1), &overriding.device, 46);
  DebugCapture log;
  Run(rtQueueOverridingEvent, Up(1902, -1), &overriding.device, 46, 1898);
  EXPECT_TRUE(NothingQueued());
  EXPECT_FALSE(log.Contains("foreign device")) << log.Text();
  // An index that names no foreign device is logged and sends nothing.
  Run(rtSaveOverriddenDevice, Up(1901, 10200), &overriding.device, 49);
  Run(rtQueueOverridingEvent, Up(1903, 0), &overriding.device, 49, 1899);
  EXPECT_TRUE(log.Contains("to override device 10200\n"));
  EXPECT_TRUE(NothingQueued());
}

// ---------------------------------------------------------------- incident reports

class IncidentTest : public CentralMonitoringTest {
 protected:
  // The report device's data block seen as its settings.
  IncidentReportData* Data() { return reinterpret_cast<IncidentReportData*>(report_.data); }
  // Address 4 is the index that a Reports record 4 would configure.
  FakeDevice report_{123, 181, 4};
};

TEST_F(IncidentTest, WithoutAReportsRecordEveryTypeInEveryZoneIsWatched) {
  // A filler byte in every position, so the load has to write each field for the checks to pass.
  memset(report_.data, 0x5A, sizeof report_.data);
  // With no Reports record at index 4 the load turns the zone filter off, clears every zone and
  // sets all call and fault types.
  Run(rtLoadIncidentReportSettings, Up(0, 0), &report_.device);
  EXPECT_EQ(Data()->filter_zones, 0);
  uint8_t zero[32] = {}, ones[32];
  memset(ones, 0xFF, sizeof ones);
  EXPECT_EQ(memcmp(Data()->zones, zero, 32), 0);
  EXPECT_EQ(memcmp(Data()->call_types, ones, 32), 0);
  EXPECT_EQ(memcmp(Data()->fault_types, ones, 32), 0);
}

TEST_F(IncidentTest, ReportSettingsAndItsFiltersAreLoaded) {
  auto* r = Add<dbrec::Reports>(db_, dbtable::Reports);
  r->Index = 4;
  r->FilterZones = 1;
  r->Zones[2] = 0x81;
  r->CallFilter = 6;
  // The missing fault filter record leaves all 256 fault bits set.
  r->FaultFilter = 9;  // no such fault filter
  auto* cf = Add<dbrec::CallFilter>(db_, dbtable::CallFilter);
  cf->Index = 6;
  cf->CallFilter[0] = 0x08;
  Data()->start_time = 1234;
  Run(rtLoadIncidentReportSettings, Up(0, 0), &report_.device);
  EXPECT_EQ(Data()->filter_zones, 1);
  EXPECT_EQ(Data()->zones[2], 0x81);
  // 0x81 is two bits, and no other zone byte was set.
  EXPECT_EQ(CountBits(Data()->zones, 256), 2);
  EXPECT_EQ(Data()->call_types[0], 0x08);
  EXPECT_EQ(CountBits(Data()->call_types, 256), 1);
  EXPECT_EQ(CountBits(Data()->fault_types, 256), 256);
  // The load leaves the start time at offset 100 untouched.
  EXPECT_EQ(static_cast<int>(Data()->start_time), 1234);
}

// ---------------------------------------------------------------- passes over the lists

class PassTest : public CentralMonitoringTest {
 protected:
  // The lists are emptied and the primary flag and the LCD rule are restored before the base
  // teardown resets the ids and the engine.
  void TearDown() override {
    ClearAnnunLists();
    KV742IsPrimaryAnnuncator = 0;
    SetLCDAnnunMatch(nullptr);
    CentralMonitoringTest::TearDown();
  }

  // A listed copy of the record (the lists own and free their records).
  ANNUNEVT* List(const ANNUNEVT& r) {
    // A heap copy for the lists to take over. Code 309 goes to FaultList and every other code to
    // CallList; the insert is expected to return 0.
    auto* copy = static_cast<ANNUNEVT*>(calloc(1, sizeof(ANNUNEVT)));
    *copy = r;
    EXPECT_EQ(InsertAnnunEvent(r.net.event.type == 309 ? &FaultList : &CallList, copy), 0);
    return copy;
  }
  // Runs a pass action directly, with no current event.
  static void Pass(ActionFn action, Device* device = nullptr) { action(device, nullptr, 0, 0, 0); }

  // The 73 bytes of each sent record, in order.
  std::vector<NETEVTMSG> SentRecords(int slot) {
    // Every message is expected to be a network event to the given slot whose body is exactly one
    // NETEVTMSG.
    std::vector<NETEVTMSG> out;
    for (const Sent& s : TakeSent()) {
      EXPECT_EQ(s.msgtype, MSG_NETEVENT);
      EXPECT_EQ(s.slot, slot);
      NETEVTMSG n;
      EXPECT_EQ(s.body.size(), sizeof n);
      memcpy(&n, s.body.data(), sizeof n);
      out.push_back(n);
    }
    return out;
  }
};

TEST_F(PassTest, CallGoesToTheEventWriterOnceAndItsEndCarriesCode308) {
  Run(rtSaveEWInterfaceId, Up(1795, 3));
  ANNUNEVT* call = List(MakeRecord(307, 3, kClassTransmitter));
  // The first pass sends the call and sets the event writer's bit; the two passes after it send
  // nothing.
  Pass(rtUpdateEWAnnunciation);
  std::vector<NETEVTMSG> sent = SentRecords(3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(memcmp(&sent[0], &call->net, 73), 0);
  EXPECT_EQ(call->told, kToldEventWriter);
  Pass(rtUpdateEWAnnunciation);
  Pass(rtUpdateEWAnnunciation);
  EXPECT_TRUE(TakeSent().empty());

  // Ending the record 90 s later sends 308 stamped with the new CurrentTime.
  CurrentTime = kNow + 90;
  CheckAnnunsForDyingEvent(call);
  sent = SentRecords(3);
  ASSERT_EQ(sent.size(), 1u);
  NETEVTMSG expected = call->net;
  expected.event.type = 308;
  expected.event.time = static_cast<int32_t>(kNow + 90);
  EXPECT_EQ(memcmp(&sent[0], &expected, 73), 0);
}

// A call that starts and ends before the next hand-over pass still reaches
// the event writer, start first; not while the event writer is away.
TEST_F(PassTest, ACallEndedBeforeThePassReachesTheEventWriterStartThenEnd) {
  Run(rtSaveEWInterfaceId, Up(1795, 3));
  // A pass over empty lists, so the records below are untold when the brief one ends.
  Pass(rtUpdateEWAnnunciation);
  ANNUNEVT* waiting = List(MakeRecord(307, 3, kClassTransmitter));
  ANNUNEVT brief_record = MakeRecord(307, 3, kClassTransmitter);
  brief_record.net.event.src_address = 7;
  // Priority 2 places the brief call after the waiting call of priority 5 in the call list.
  brief_record.net.event.priority = 2;
  ANNUNEVT* brief = List(brief_record);
  CurrentTime = kNow + 1;
  // Ending the brief call hands the event writer every untold start in list order, waiting first
  // and then brief, before brief's end. Both are marked, so the next pass repeats nothing.
  CheckAnnunsForDyingEvent(brief);
  std::vector<NETEVTMSG> sent = SentRecords(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(memcmp(&sent[0], &waiting->net, 73), 0) << "the untold call before it keeps its place";
  EXPECT_EQ(memcmp(&sent[1], &brief->net, 73), 0);
  EXPECT_EQ(static_cast<int>(sent[2].event.type), 308);
  EXPECT_EQ(sent[2].event.src_address, 7);
  Pass(rtUpdateEWAnnunciation);
  EXPECT_TRUE(TakeSent().empty()) << "nothing twice";

  // After the clear pass, ending a listed record sends nothing, even though the id still names
  // slot 3.
  Pass(rtClearEWAnnunciation);  // the event writer went away
  ANNUNEVT unseen_record = brief_record;
  unseen_record.net.event.src_address = 8;
  CheckAnnunsForDyingEvent(List(unseen_record));
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PassTest, AfterClearEveryActiveCallAndFaultIsSentAgainInListOrder) {
  struct Case {
    ActionFn save;
    int up;
    ActionFn update;
    ActionFn clear;
    uint8_t bit;
  };
  const Case cases[] = {
      {rtSaveEWInterfaceId, 1795, rtUpdateEWAnnunciation, rtClearEWAnnunciation, kToldEventWriter},
      {rtSaveATInterfaceId, 1797, rtUpdateATAnnunciation, rtClearATAnnunciation, kToldAutoTester},
  };
  ANNUNEVT low = MakeRecord(307, 3, kClassTransmitter);
  ANNUNEVT high = low;
  // Listed after the low call yet sent first: the call list keeps higher priority first.
  high.net.event.priority = 9;
  high.net.event.src_address = 5;
  ANNUNEVT fault = MakeRecord(309, 23, kClassTransmitter);
  List(low);
  List(high);
  List(fault);
  for (const Case& c : cases) {
    Run(c.save, Up(c.up, 12));
    Pass(c.update);
    EXPECT_EQ(SentRecords(12).size(), 3u) << c.up;
    // The clear pass removes this program's bit from every record in both lists.
    Pass(c.clear);  // the program went away
    for (LCell* l : {CallList, FaultList})
      for (LCell* cell = l; cell != nullptr; cell = cell->next)
        EXPECT_EQ(static_cast<ANNUNEVT*>(cell->item)->told & c.bit, 0) << c.up;
    // The next update resends all three in list order: calls by priority, then the fault.
    Pass(c.update);  // and came back
    const std::vector<NETEVTMSG> again = SentRecords(12);
    ASSERT_EQ(again.size(), 3u) << c.up;
    EXPECT_EQ(again[0].event.priority, 9);
    EXPECT_EQ(static_cast<int>(again[1].event.type), 307);
    EXPECT_EQ(again[1].event.priority, 5);
    EXPECT_EQ(static_cast<int>(again[2].event.type), 309);
    ResetInterfaceIds();
  }
}

TEST_F(PassTest, NothingIsMarkedWhileTheProgramHasNoSlot) {
  ANNUNEVT* call = List(MakeRecord(307, 3, kClassTransmitter));
  // With no ids set, none of the three passes sends anything or marks the record.
  Pass(rtUpdateEWAnnunciation);
  Pass(rtUpdateATAnnunciation);
  Pass(rtUpdateCMAnnunciation);
  EXPECT_EQ(call->told, 0);
  EXPECT_TRUE(TakeSent().empty());
  Run(rtSaveATInterfaceId, Up(1797, 1));
  Pass(rtUpdateATAnnunciation);
  EXPECT_EQ(SentRecords(1).size(), 1u);
  // Only the auto tester's bit is set, after a single send.
  EXPECT_EQ(call->told, kToldAutoTester);
}

TEST_F(PassTest, CentralMonitoringGetsOnlyMatchingRecords) {
  Run(rtSaveCMInterfaceId, Up(1793, 8));
  AddHardware(12, 0);
  // Transmitter 4 sits at a location with no record, which matches; transmitter 5 sits at the
  // unmonitored location 301.
  AddTransmitter(4, 12, 300, 65535);  // location 300 has no record: monitored
  AddTransmitter(5, 12, 301, 65535);
  AddLocation(301, 0);
  ANNUNEVT* sent_call = List(TransmitterCall(4));
  ANNUNEVT* kept_call = List(TransmitterCall(5));
  // A system fault is sent only while SendSystem is set, and it is 0 here.
  ANNUNEVT* fault = List(MakeRecord(309, 31, kClassSystem));
  Pass(rtUpdateCMAnnunciation);
  std::vector<NETEVTMSG> sent = SentRecords(8);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event.src_address, 4);
  EXPECT_EQ(sent_call->told, kToldCentralMonitoring);
  EXPECT_EQ(kept_call->told, 0);
  EXPECT_EQ(fault->told, 0);
  // SendSystem set: the system fault matches at the next pass.
  cm_->SendSystem = 1;
  // The call already told is not sent again; only the now-matching fault goes out.
  Pass(rtUpdateCMAnnunciation);
  sent = SentRecords(8);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(static_cast<int>(sent[0].event.type), 309);
  EXPECT_EQ(fault->told, kToldCentralMonitoring);
  // Clearing drops the central-monitoring bit from every record it had set.
  Pass(rtClearCMAnnunciation);
  EXPECT_EQ(sent_call->told | fault->told, 0);
}

TEST_F(PassTest, AutoPagerIsHandedEachRecordOnceOnItsQueue) {
  CommConnection* pager = OpenComm(kQueuePage);
  ASSERT_NE(pager, nullptr);
  ANNUNEVT* call = List(MakeRecord(307, 3, kClassTransmitter));
  ANNUNEVT* fault = List(MakeRecord(309, 23, kClassTransmitter));
  // The auto pager needs no id: records go straight to kQueuePage, and the second pass finds both
  // records told and sends nothing.
  Pass(rtUpdateAPAnnunciation);
  Pass(rtUpdateAPAnnunciation);
  uint8_t body[kMsgBufferSize];
  std::vector<int> codes;
  for (;;) {
    int length = sizeof body;
    if (CommPoll(pager, &length, body) < 0) break;
    EXPECT_EQ(pager->header()->msgtype, MSG_NETEVENT);
    EXPECT_EQ(length, 73);
    NETEVTMSG n;
    memcpy(&n, body, sizeof n);
    codes.push_back(static_cast<int>(n.event.type));
  }
  EXPECT_EQ(codes, (std::vector<int>{307, 309}));
  EXPECT_EQ(call->told, kToldAutoPager);
  Pass(rtClearAPAnnunciation);
  EXPECT_EQ(call->told | fault->told, 0);
  CloseComm(pager);
}

// A program's messages name the connection it identified on, even after
// the slot was heard of with another connection; other senders name the
// slot's last connection.
TEST_F(PassTest, MessagesNameTheConnectionTheProgramIdentifiedOn) {
  // The slot's connection is 0x0305 when the event writer's id is saved, and the id keeps that
  // connection.
  NoteClientConnection(12, 0x0305);
  Run(rtSaveEWInterfaceId, Up(1795, 12));
  NoteClientConnection(12, 0x0406);  // the slot went to a later connection
  ANNUNEVT* call = List(MakeRecord(307, 3, kClassTransmitter));
  Pass(rtUpdateEWAnnunciation);
  // The pass's start notice and this end notice both use the saved connection 0x0305. The plain
  // SendToEventIf call uses the slot's latest connection, 0x0406.
  CheckIfEWHasDyingEvent(call);
  const uint8_t off = 0;
  SendToEventIf(MSG_CLIENT_OFF, 12, 1, &off);
  std::vector<Sent> sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].connection, 0x0305);
  EXPECT_EQ(sent[1].connection, 0x0305);
  EXPECT_EQ(sent[2].connection, 0x0406);
  for (const Sent& s : sent) EXPECT_EQ(s.slot, 12);
}

// A notice the full queue dropped leaves its record untold: the pass stops
// there with one log line, and the next pass after the queue drained sends
// it (in list order) and marks it. When the record ends before that pass,
// the auto tester and the auto pager get no end notice for it; the event
// writer, the record of calls, is handed it at its end: the starts still
// untold in list order, then its end.
TEST_F(PassTest, NoticeDroppedByAFullQueueIsSentAtALaterPass) {
  struct Case {
    ActionFn save;  // nullptr: the auto pager, which needs no slot
    int up;
    ActionFn update;
    int queue;
    uint8_t bit;
    const char* log;
    std::vector<int> at_end;  // what the record's end sends after the drain
  };
  const Case cases[] = {
      {rtSaveEWInterfaceId,
       1795,
       rtUpdateEWAnnunciation,
       kQueueEvtif,
       kToldEventWriter,
       "rtUpdateEWAnnunciation: notice of event 307 not queued, sent at a later pass\n",
       {307, 309, 308}},
      {rtSaveATInterfaceId,
       1797,
       rtUpdateATAnnunciation,
       kQueueEvtif,
       kToldAutoTester,
       "rtUpdateATAnnunciation: notice of event 307 not queued, sent at a later pass\n",
       {}},
      {nullptr,
       0,
       rtUpdateAPAnnunciation,
       kQueuePage,
       kToldAutoPager,
       "rtUpdateAPAnnunciation: notice of event 307 not queued, sent at a later pass\n",
       {}},
  };
  // Reads raw messages straight from a queue and takes the record's code from just past the
  // header.
  auto take_codes = [](int queue) {
    uint8_t raw[kMsgBufferSize];
    std::vector<int> codes;
    while (hvReadMessage(queue, raw, sizeof raw) >= 0) {
      NETEVTMSG n;
      memcpy(&n, raw + kMsgHeaderSize, sizeof n);
      codes.push_back(static_cast<int>(n.event.type));
    }
    return codes;
  };
  // Keepalives sent from kQueueSme fill the target queue up to kQueueMessageLimit, so the pass's
  // first notice is refused.
  CommConnection* filler = OpenComm(kQueueSme);
  ASSERT_NE(filler, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ResetInterfaceIds();
    ClearAnnunLists();
    // The auto pager case has no save action; its pass needs no slot.
    if (c.save != nullptr) Run(c.save, Up(c.up, 12));
    ANNUNEVT* call = List(MakeRecord(307, 3, kClassTransmitter));
    ANNUNEVT* fault = List(MakeRecord(309, 23, kClassTransmitter));
    const int x = 0;
    while (hvQueueCount(c.queue) < kQueueMessageLimit)
      ASSERT_EQ(CommSend(filler, MSG_KEEPALIVE, c.queue, 79, 0, 0, sizeof x, &x), 0);
    {
      DebugCapture log;
      // The refused first notice ends the pass: one log line, and neither record is marked, not
      // even the fault that came after it.
      Pass(c.update);
      EXPECT_EQ(call->told & c.bit, 0);
      EXPECT_EQ(fault->told & c.bit, 0);
      EXPECT_EQ(log.Count("not queued"), 1) << log.Text();
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    uint8_t raw[kMsgBufferSize];
    // Drains the fillers so later notices fit.
    while (hvReadMessage(c.queue, raw, sizeof raw) >= 0) {
    }
    // For the event writer the end sends the untold starts 307 and 309, then 308, and marks both
    // records. The auto tester and the auto pager get nothing.
    CheckAnnunsForDyingEvent(call);
    EXPECT_EQ(take_codes(c.queue), c.at_end);
    if (!c.at_end.empty()) {
      EXPECT_EQ(call->told & c.bit, c.bit);
      EXPECT_EQ(fault->told & c.bit, c.bit);
      continue;
    }

    // The later pass sends both starts in list order and marks them; after that, ending the call
    // sends 308 to the program.
    Pass(c.update);
    EXPECT_EQ(take_codes(c.queue), (std::vector<int>{307, 309}));
    EXPECT_EQ(call->told & c.bit, c.bit);
    EXPECT_EQ(fault->told & c.bit, c.bit);
    CheckAnnunsForDyingEvent(call);
    // The end notice is at least a header plus the 73-byte record.
    ASSERT_GE(hvReadMessage(c.queue, raw, sizeof raw), kMsgHeaderSize + 73);
    NETEVTMSG end;
    memcpy(&end, raw + kMsgHeaderSize, sizeof end);
    EXPECT_EQ(static_cast<int>(end.event.type), 308);
  }
  CloseComm(filler);
}

// The LCD rule used here: it shows a record when its data1, the type, is 3.
int ShowTypeThree(const ANNUNEVT* record) { return record->net.event.data1 == 3; }

TEST_F(PassTest, LcdPanelMarksWhatItShowsAndUnmarksTheRest) {
  FakeDevice panel(175, 144, 0);
  ANNUNEVT shown = MakeRecord(307, 3, kClassTransmitter);
  ANNUNEVT hidden = MakeRecord(307, 4, kClassTransmitter);
  // Told to the panel and the event writer, annunciated, with silence bits 0 and 1 set.
  hidden.told = kToldLCD | kToldEventWriter;
  hidden.annunciated = 1;
  hidden.silence_map[0] = 0x03;
  ANNUNEVT orphan = MakeRecord(307, 5, kClassTransmitter);
  orphan.orphaned = 1;
  orphan.annunciated = 1;
  ANNUNEVT* a = List(shown);
  ANNUNEVT* b = List(hidden);
  ANNUNEVT* c = List(orphan);

  // Without the panel's rule (the program installs one at start) only the
  // orphan counts as shown.
  SetLCDAnnunMatch(nullptr);
  // With the default rule nothing is shown. The orphan is still marked told to the panel and loses
  // its annunciated flag, and the shown-type record stays untold.
  Pass(rtUpdateLCDAnnun, &panel.device);
  EXPECT_EQ(a->told, 0);
  EXPECT_EQ(c->told, kToldLCD);
  EXPECT_EQ(c->annunciated, 0);

  SetLCDAnnunMatch(ShowTypeThree);
  KV742IsPrimaryAnnuncator = 1;
  // As primary annunciator, a shown record is marked and annunciated. The hidden one keeps only
  // the event writer's bit and loses its annunciated flag and silence bit 0. The orphan stays
  // marked but not annunciated.
  Pass(rtUpdateLCDAnnun, &panel.device);
  EXPECT_EQ(a->told, kToldLCD);
  EXPECT_EQ(a->annunciated, 1);
  EXPECT_EQ(b->told, kToldEventWriter);
  EXPECT_EQ(b->annunciated, 0);
  EXPECT_EQ(b->silence_map[0], 0x02);
  EXPECT_EQ(c->told, kToldLCD);
  EXPECT_EQ(c->annunciated, 0);  // shown only for being orphaned

  KV742IsPrimaryAnnuncator = 0;
  // Not primary: the shown record stays marked, but its annunciated flag is cleared.
  Pass(rtUpdateLCDAnnun, &panel.device);
  EXPECT_EQ(a->told, kToldLCD);
  EXPECT_EQ(a->annunciated, 0);

  a->annunciated = 1;
  // The clear pass drops the panel's bit from every record and clears annunciated.
  Pass(rtClearLCDAnnun, &panel.device);
  EXPECT_EQ(a->told | c->told, 0);
  EXPECT_EQ(a->annunciated, 0);
}

class IncidentActiveTest : public PassTest {
 protected:
  int Check() {
    Run(rtCheckIncidentEventActive, Up(1566, 0), &report_.device);
    EVTMSG e = {};
    EXPECT_EQ(PollLocalEvent(&e), 0);
    EXPECT_EQ(e.dst_line, 181);
    EXPECT_EQ(e.dst_address, 4);
    return e.type;
  }
  IncidentReportData* Data() { return reinterpret_cast<IncidentReportData*>(report_.data); }
  FakeDevice report_{123, 181, 4};
};

TEST_F(IncidentActiveTest, WithoutAReportsRecordAnyCallOrFaultInAnyZoneStartsAnIncident) {
  Run(rtLoadIncidentReportSettings, Up(0, 0), &report_.device);
  EXPECT_EQ(Check(), 2302);
  // Type 200 in zone 72 only, since zone_flag is 0. With every type set and the filter off, it
  // still starts an incident.
  ANNUNEVT call = MakeRecord(307, 200, kClassTransmitter);
  call.net.zone_flag = 0;
  call.net.zones[9] = 0x01;
  List(call);
  EXPECT_EQ(Check(), 2301);
  ClearAnnunLists();
  // A fault of type 0 with no zone bits also passes when there is no Reports record.
  ANNUNEVT fault = MakeRecord(309, 0, kClassSystem);
  fault.net.zone_flag = 0;
  List(fault);
  EXPECT_EQ(Check(), 2301);
}

TEST_F(IncidentActiveTest, TypesAndZonesOfTheReportDecide) {
  auto* r = Add<dbrec::Reports>(db_, dbtable::Reports);
  r->Index = 4;
  r->FilterZones = 1;
  r->Zones[1] = 0x01;  // zone 8
  r->CallFilter = 6;
  r->FaultFilter = 7;
  Add<dbrec::CallFilter>(db_, dbtable::CallFilter)->Index = 6;
  static_cast<dbrec::CallFilter*>(FindRecordByNumber(dbtable::CallFilter, 6))->CallFilter[0] = 0x08;  // type 3
  Add<dbrec::FaultFilter>(db_, dbtable::FaultFilter)->Index = 7;                                      // no fault type
  Run(rtLoadIncidentReportSettings, Up(0, 0), &report_.device);

  // Both records have zone_flag 1, so their zones pass; they fail on type, since 4 is not in the
  // call filter and the fault filter is empty.
  ANNUNEVT other_type = MakeRecord(307, 4, kClassTransmitter);
  List(other_type);
  ANNUNEVT fault = MakeRecord(309, 3, kClassSystem);
  List(fault);
  EXPECT_EQ(Check(), 2302);
  ANNUNEVT elsewhere = MakeRecord(307, 3, kClassTransmitter);
  elsewhere.net.zone_flag = 0;
  memset(elsewhere.net.zones, 0, 32);
  // Zone 16 only, outside the report's zone 8, so the filter stops it.
  elsewhere.net.zones[2] = 0x01;  // zone 16
  List(elsewhere);
  EXPECT_EQ(Check(), 2302);
  ANNUNEVT here = elsewhere;
  // Zone 8 set as well, so this record passes.
  here.net.zones[1] = 0x01;
  List(here);
  EXPECT_EQ(Check(), 2301);
  // With the filter off any zone will do.
  ClearAnnunLists();
  List(elsewhere);
  // With the filter off, the zone-16 record passes.
  Data()->filter_zones = 0;
  EXPECT_EQ(Check(), 2301);
  // A record for all zones passes the filter.
  ClearAnnunLists();
  Data()->filter_zones = 1;
  ANNUNEVT everywhere = MakeRecord(307, 3, kClassTransmitter);
  // zone_flag 1 stands for every zone, so the record passes with the filter on.
  everywhere.net.zone_flag = 1;
  List(everywhere);
  EXPECT_EQ(Check(), 2301);
}

}  // namespace
