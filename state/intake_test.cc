// Event intake: destinations completed from radio IDs, monitor numbers and
// foreign-device indexes, receiver notices to Central, every message type
// off queue 9 with its length checks, database answers, dial requests and
// the app page list.
#include "state/intake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/db_hooks.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/actions.h"
#include "state/notices.h"
#include "state/sm_engine.h"
#include "state/sm_fixture_tables.h"
#include "state/trans_db.h"
#include "wire/addressing.h"
#include "wire/message_types.h"
#include "wire/smdbmsg.h"

namespace {

constexpr uint32_t kKnownId = 4100;  // transmitter index 7: port 1, address 7

// Builds a local event for module 79, which is the number SetUp gives MyModule. The cases pass 255
// for a destination field the sender leaves open, and data1 carries the radio ID, monitor number
// or foreign index that FinalizeEventDestination reads.
EVTMSG Event(int code, int type, int line, int address, int32_t data1 = 0) {
  EVTMSG e = {};
  e.type = code;
  e.data1 = data1;
  e.dst_module = 79;
  e.dst_type = static_cast<uint8_t>(type);
  e.dst_line = static_cast<uint8_t>(line);
  e.dst_address = static_cast<uint8_t>(address);
  return e;
}

// Pops events until PollLocalEvent stops returning 0. Called before a case, it clears what earlier
// cases left; called after, it collects what the case queued.
std::vector<EVTMSG> DrainLocal() {
  std::vector<EVTMSG> out;
  EVTMSG e;
  while (PollLocalEvent(&e) == 0) out.push_back(e);
  return out;
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MyModule = 79;
    ResetEngine();
    // InstallIntakeHooks writes into the engine hooks, so they are saved here and restored in
    // TearDown for the suites that run later.
    saved_hooks_ = GetEngineHooks();
    InstallIntakeHooks();
    // Only entry 7 is valid, so every radio ID except kKnownId is unregistered.
    memset(TransmitterInfo, 0, sizeof TransmitterInfo);
    TransmitterInfo[7].valid = 1;
    TransmitterInfo[7].id = kKnownId;
    TransmitterInfo[7].hwtype = 12;
    TransmitterInfoChanged(7);
    // The app page list and its message counter are global, so they are emptied in both SetUp and
    // TearDown and each test starts from count 0 and ID 0.
    ClearAppPageList();
  }
  void TearDown() override {
    ResetEngine();
    GetEngineHooks() = saved_hooks_;
    TransmitterInfo[7] = TransmitterInfoEntry{};
    TransmitterInfoChanged(7);
    ClearAppPageList();
  }
  EngineHooks saved_hooks_;
};

TEST_F(IntakeTest, DestinationsAreCompletedFromWhatTheSenderKnows) {
  int foreign_line = 0, foreign_address = 0;
  // The expected place for foreign index 300 is taken from ForeignPortAddress itself, so the table
  // does not hard-code that mapping.
  ASSERT_EQ(ForeignPortAddress(300, &foreign_line, &foreign_address), 0);
  struct Case {
    const char* what;
    EVTMSG in;
    int result;
    int type, line, address, side;  // destination after, when kept
  };
  const Case cases[] = {
      {"radio ID found", Event(1007, 255, 255, 255, kKnownId), 0, 255, 1, 7, 0},
      {"first transmitter code", Event(352, 255, 255, 255, kKnownId), 0, 255, 1, 7, 0},
      {"last transmitter code", Event(1069, 255, 255, 255, kKnownId), 0, 255, 1, 7, 0},
      {"leaving", Event(1065, 255, 255, 255, kKnownId), 0, 255, 1, 7, 0},
      {"radio ID not registered", Event(1007, 255, 255, 255, 9999), -1, 0, 0, 0, 0},
      {"addressed transmitter event", Event(1007, 255, 3, 4, kKnownId), 0, 255, 3, 4, 0},
      {"typed transmitter event", Event(1007, 84, 255, 255, 9999), 0, 84, 255, 255, 0},
      {"not a transmitter code (1017)", Event(1017, 255, 255, 255, 9999), 0, 255, 255, 255, 0},
      {"not a transmitter code (1059)", Event(1059, 255, 255, 255, 9999), 0, 255, 255, 255, 0},
      {"monitor number", Event(354, 255, 255, 255, 5), 0, 51, 0, 5, 0},
      {"monitor number in the low 16 bits", Event(354, 255, 255, 255, 0x70005), 0, 51, 0, 5, 0},
      {"monitor number 254", Event(354, 255, 255, 255, 254), 0, 51, 0, 254, 0},
      {"monitor number 255", Event(354, 255, 255, 255, 255), -1, 0, 0, 0, 0},
      {"addressed monitor event", Event(354, 51, 255, 255, 900), 0, 51, 255, 255, 0},
      {"foreign index", Event(701, 75, 255, 255, 300), 0, 75, foreign_line, foreign_address, 2},
      {"last foreign code", Event(953, 75, 255, 255, 300), 0, 75, foreign_line, foreign_address, 2},
      {"foreign index out of the window", Event(801, 75, 255, 255, 10200), -1, 0, 0, 0, 0},
      {"foreign event to any type", Event(701, 255, 255, 255, 300), 0, 255, 255, 255, 0},
      {"not a foreign code (853)", Event(853, 75, 255, 255, 300), 0, 75, 255, 255, 0},
  };
  // Dropped cases (-1) are not checked further. For kept cases, the event code and data1 must come
  // through unchanged; only the destination fields may move.
  for (const Case& c : cases) {
    EVTMSG e = c.in;
    EXPECT_EQ(FinalizeEventDestination(&e), c.result) << c.what;
    if (c.result != 0) continue;
    EXPECT_EQ(e.dst_type, c.type) << c.what;
    EXPECT_EQ(e.dst_line, c.line) << c.what;
    EXPECT_EQ(e.dst_address, c.address) << c.what;
    EXPECT_EQ(e.side, c.side) << c.what;
    EXPECT_EQ(e.type, c.in.type) << c.what;
    EXPECT_EQ(e.data1, c.in.data1) << c.what;
  }
}

// Receiver notices reach Central before the event itself is looked at, so a
// supervision from an unknown radio ID still counts.
TEST_F(IntakeTest, ReceiverNoticesGoToCentralEvenForDroppedEvents) {
  struct Case {
    int code;
    uint32_t id;
    int handled;               // 0: the event was dropped
    std::vector<int> central;  // codes queued to Central, in order
  };
  // 1003 queues 1028, 1004 queues 1029 then 1028, 1039 and 1040 queue themselves, and 1007 queues
  // nothing. The queued list is the same whether or not the ID is registered; only the return
  // value tells whether the event itself was dropped.
  const Case cases[] = {
      {1003, 9999, 0, {1028}},       {1003, kKnownId, 1, {1028}},
      {1004, 9999, 0, {1029, 1028}}, {1004, kKnownId, 1, {1029, 1028}},
      {1039, kKnownId, 1, {1039}},   {1040, 9999, 0, {1040}},
      {1007, 9999, 0, {}},           {1007, kKnownId, 1, {}},
  };
  for (const Case& c : cases) {
    // Empties the local queue so that the list collected below holds only this case's notices.
    DrainLocal();
    const EVTMSG e = Event(c.code, 255, 255, 255, static_cast<int32_t>(c.id));
    EXPECT_EQ(HandleSmeMessage(MSG_EVENT, 0, 0, &e, sizeof e), c.handled) << c.code << " id " << c.id;
    std::vector<int> central;
    // Every notice must go to type 100 in this module, in the order the code queued them.
    for (const EVTMSG& q : DrainLocal()) {
      EXPECT_EQ(q.dst_type, 100) << c.code;
      EXPECT_EQ(q.dst_module, 79) << c.code;
      central.push_back(q.type);
    }
    EXPECT_EQ(central, c.central) << c.code << " id " << c.id;
  }
}

TEST_F(IntakeTest, WrongLengthsAndUnknownTypesAreLoggedAndDropped) {
  struct Case {
    int msgtype;
    int length;
    const char* log;  // nullptr: nothing is logged
  };
  // Every case returns 1. The logs give the expected lengths: 40 for an event (also for the
  // payload form's minimum), 73 for a net event and 71 for a follow event. The unused type expects
  // 16 and names the tags 3:4, and type 19 names port 3 from the first tag. Types 7 and 200 are
  // unknown. The last three cases are dropped without a log line.
  const Case cases[] = {
      {MSG_EVENT, 39, "StateMachine: got an Event but length is 39 not 40\n"},
      {MSG_EVENT, 41, "StateMachine: got an Event but length is 41 not 40\n"},
      {MSG_NETEVENT, 72, "StateMachine: got an NetEvent but length is 72 not 73\n"},
      {MSG_SME_UNUSED, 16, "StateMachine: received StaDat for 3:4!\n"},
      {MSG_SME_UNUSED, 15, "StateMachine: received StaDat but size not right, was 15 should be 16\n"},
      {MSG_FOLLOW_EVENT, 70, "StateMachine: got a FollowEvent but length is 70 not 71\n"},
      {19, 0, "StateMachine: got a wallplate update (reponse) port 3\n"},
      {MSG_SMDB_RESULT, 495, "StateMachine: got an SMDBResult\n"},
      {MSG_APP_PAGE, 203, "StateMachine: got an AppPage\n"},
      {MSG_EVENT_PAYLOAD, 39, "StateMachine: got an Event but length is 39 not 40\n"},
      {MSG_PAGE, 259, "StateMachine: unexpected message type 7\n"},
      {200, 3, "StateMachine: unexpected message type 200\n"},
      {MSG_FORWARD_EVENT, 103, nullptr},
      {MSG_DIAL_REQUEST, 31, nullptr},
      {MSG_ANNUN_LIST, 496, nullptr},
  };
  // The body is zeroed and has the largest size, so every length in the table stays inside it.
  unsigned char body[kMsgMaxBody] = {};
  for (const Case& c : cases) {
    DebugCapture log;
    EXPECT_EQ(HandleSmeMessage(c.msgtype, 3, 4, body, c.length), 1) << c.msgtype;
    if (c.log != nullptr) {
      EXPECT_EQ(log.Text(), c.log) << c.msgtype << " length " << c.length;
    } else {
      EXPECT_EQ(log.Text(), "") << c.msgtype << " length " << c.length;
    }
  }
  // None of the short bodies may store an app page or queue a local event.
  EXPECT_EQ(AppPageCount(), 0);
  EXPECT_TRUE(DrainLocal().empty());
}

// Messages go through the real queue: each reaches the fixture's timed
// device (type 203 at port 9, address 9), whose machine starts its timer on
// event 900.
class PollTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    // The queues are reset, then SMEConnSR is opened as the endpoint PollEvents reads, and sender_
    // plays the event interface side.
    ASSERT_EQ(hvQueueInit(), 0);
    SMEConnSR = OpenComm(kQueueSme);
    sender_ = OpenComm(kQueueEvtif);
    ASSERT_NE(SMEConnSR, nullptr);
    ASSERT_NE(sender_, nullptr);
    timed_ = InstantiateDevice(&fixture_DevTimed, 79, 255, 9, 9, 9, 9, 0);
    ASSERT_NE(timed_, nullptr);
  }
  void TearDown() override {
    CloseComm(SMEConnSR);
    SMEConnSR = nullptr;
    CloseComm(sender_);
    IntakeTest::TearDown();
  }
  // Sends from the event interface queue to queue 9 of module 79. A connection other than
  // kNoConnection is split into the two header tags, the way a client's event would carry it.
  void Send(int msgtype, int length, const void* body, uint16_t connection = kNoConnection) {
    ASSERT_EQ(CommSendX(sender_, msgtype, kQueueEvtif, 79, ConnectionTag1(connection), ConnectionTag2(connection),
                        kQueueSme, 79, 0, 0, length, body),
              0);
  }
  // The timed machine's countdown: event 900 sets it to 1, and each case resets it to 0 before
  // sending.
  int Countdown() const { return timed_->machines->countdown; }

  CommConnection* sender_ = nullptr;
  Device* timed_ = nullptr;
};

TEST_F(PollTest, EachKindOfEventReachesItsDevice) {
  const EVTMSG to_timed = Event(900, 203, 9, 9);
  SMDBMSG answer = {};
  answer.result_event = 900;
  answer.requester_type = 203;
  answer.requester_module = 79;
  answer.requester_line = 9;
  answer.requester_address = 9;
  snprintf(answer.text, sizeof answer.text, "%s", "\"Room 12\" ");
  SMDBMSG foreign_answer = answer;
  foreign_answer.requester_module = 12;  // another module's query: not ours to deliver

  // A forwarded event is 104 bytes with the event in its first 40; the remaining bytes stay zero.
  unsigned char forward[104] = {};
  memcpy(forward, &to_timed, sizeof to_timed);
  // The payload form is the 40-byte event followed by payload bytes. A 40-byte body with no
  // payload must still be delivered.
  unsigned char with_payload[60] = {};
  memcpy(with_payload, &to_timed, sizeof to_timed);
  memcpy(with_payload + 40, "payload", 7);

  struct Case {
    const char* what;
    int msgtype;
    int length;
    const void* body;
    int countdown;
  };
  // A countdown of 0 marks a message that must not reach the device: a forwarded event of 100
  // bytes, and an answer whose requester_module is another module.
  const Case cases[] = {
      {"event", MSG_EVENT, 40, &to_timed, 1},
      {"event with payload", MSG_EVENT_PAYLOAD, 60, with_payload, 1},
      {"event with no payload bytes", MSG_EVENT_PAYLOAD, 40, with_payload, 1},
      {"forwarded event", MSG_FORWARD_EVENT, 104, forward, 1},
      {"forwarded event of a wrong length", MSG_FORWARD_EVENT, 100, forward, 0},
      {"database answer", MSG_SMDB_RESULT, 496, &answer, 1},
      {"database answer for another module", MSG_SMDB_RESULT, 496, &foreign_answer, 0},
  };
  for (const Case& c : cases) {
    timed_->machines->countdown = 0;
    Send(c.msgtype, c.length, c.body);
    EXPECT_EQ(PollEvents(), 1) << c.what;
    EXPECT_EQ(Countdown(), c.countdown) << c.what;
    // Each poll must leave queue 9 empty, and the final poll returns 0 because nothing is waiting.
    EXPECT_EQ(hvQueueCount(kQueueSme), 0) << c.what;
  }
  EXPECT_EQ(PollEvents(), 0);
}

TEST_F(PollTest, EveryWaitingMessageIsReadInOnePass) {
  const EVTMSG other = Event(901, 203, 9, 9);  // stops the timer
  const EVTMSG start = Event(900, 203, 9, 9);
  const EVTMSG unknown = Event(1007, 255, 255, 255, 9999);
  Send(MSG_EVENT, 40, &start);
  Send(MSG_EVENT, 40, &other);
  Send(MSG_EVENT, 40, &unknown);
  Send(MSG_EVENT, 40, &start);
  // One call reads all four messages in order. The unknown radio ID is dropped along the way, 901
  // stops the timer, and the final 900 starts it again.
  EXPECT_EQ(PollEvents(), 1);
  EXPECT_EQ(hvQueueCount(kQueueSme), 0);
  EXPECT_EQ(Countdown(), 1);  // the last message won
}

// The request names the telephone port by its line (145-180); anything
// else names no port and is dropped after its log line.
TEST_F(PollTest, DialRequestsAreCheckedThenReplayed) {
  struct Case {
    int port;
    const char* text;
    std::vector<std::string> logs;
    bool replayed;
  };
  // Only ports 145 through 180 are accepted. An accepted request logs its text in quotes, then one
  // RunDialSequence line per dial character, with control bytes escaped.
  const Case cases[] = {
      {145,
       "12#",
       {"StateMachine: received a dial request on port 145 \"12#\"\n", "RunDialSequence: '1'\n",
        "RunDialSequence: '2'\n", "RunDialSequence: '#'\n"},
       true},
      {180,
       "* 9",
       {"port 180 \"* 9\"\n", "RunDialSequence: '*'\n", "RunDialSequence: ' '\n", "RunDialSequence: '9'\n"},
       true},
      // 30 dial characters leave the request without a NUL of its own.
      {150, "123456789012345678901234567890", {"\"123456789012345678901234567890\"\n"}, true},
      // Control bytes among the digits are shown escaped: the request stays one line each.
      {146,
       "1\n2\x1b[2J",
       {"StateMachine: received a dial request on port 146 \"1\\n2\\x1B[2J\"\n", "RunDialSequence: '\\n'\n",
        "RunDialSequence: '\\x1B'\n"},
       true},
      {144,
       "1",
       {"StateMachine: received a dial request on port 144 \"1\"\n",
        "StateMachine: dial request for port 144 dropped: no such port\n"},
       false},
      {181, "1", {"StateMachine: dial request for port 181 dropped: no such port\n"}, false},
      {3, "1", {"StateMachine: dial request for port 3 dropped: no such port\n"}, false},
  };
  for (const Case& c : cases) {
    // The request is 32 bytes: the port in byte 0 and the dial text after it. strnlen caps the
    // copy at 31 bytes so the text never runs past the buffer.
    unsigned char request[32] = {};
    request[0] = static_cast<unsigned char>(c.port);
    memcpy(request + 1, c.text, strnlen(c.text, 31));
    DebugCapture log;
    Send(MSG_DIAL_REQUEST, 32, request);
    EXPECT_EQ(PollEvents(), 1);
    for (const std::string& line : c.logs)
      EXPECT_TRUE(log.Contains(line)) << c.text << ": " << line << "\n" << log.Text();
    // A request is either replayed (RunDialSequence lines) or dropped (a dropped line), never
    // both.
    EXPECT_EQ(log.Contains("RunDialSequence"), c.replayed) << c.port << "\n" << log.Text();
    EXPECT_EQ(log.Contains("dropped"), !c.replayed) << c.port << "\n" << log.Text();
  }
}

// Records whose work lives elsewhere reach their handler whole.
int g_handed_count = 0;
// The hooks are plain function pointers, so the lambda below cannot capture. What it receives is
// kept here instead: the count of calls and a copy of the first 71 bytes, which is the length of
// the smallest of the three records.
unsigned char g_handed_copy[512];

TEST_F(IntakeTest, RecordsOfOtherPassesReachTheirHandlers) {
  const IntakeHooks saved = GetIntakeHooks();
  struct Case {
    int msgtype;
    int length;
    const char* log;
  };
  // Only the follow event logs, naming the sender's place from bytes 4, 5 and 6 of its body
  // (12:3:45).
  const Case cases[] = {
      {MSG_NETEVENT, 73, ""},
      {MSG_FOLLOW_EVENT, 71, "FollowEvent from 12:3:45\n"},
      {MSG_ANNUN_LIST, 497, ""},
  };
  auto keep = [](void* record, int) {
    memcpy(g_handed_copy, record, 71);
    ++g_handed_count;
  };
  GetIntakeHooks().distribute_net_event = keep;
  GetIntakeHooks().handle_remote_follow_event = keep;
  GetIntakeHooks().process_incoming_annun_list = keep;
  unsigned char body[kMsgMaxBody] = {};
  body[0] = 0x07;  // code 1543 in the follow record (little-endian)
  body[1] = 0x06;
  body[4] = 12;
  body[5] = 3;
  body[6] = 45;
  // A marker in the last byte that is compared, so a handler given a short copy fails the memcmp.
  body[70] = 0xaa;
  for (const Case& c : cases) {
    g_handed_count = 0;
    DebugCapture log;
    EXPECT_EQ(HandleSmeMessage(c.msgtype, 0, 0, body, c.length), 1);
    EXPECT_EQ(log.Text(), c.log) << c.msgtype;
    EXPECT_EQ(g_handed_count, 1) << c.msgtype;
    EXPECT_EQ(memcmp(g_handed_copy, body, 71), 0) << c.msgtype;
  }
  GetIntakeHooks() = saved;
  // Without a handler the record is logged and dropped.
  GetIntakeHooks() = IntakeHooks{};
  DebugCapture log;
  HandleSmeMessage(MSG_NETEVENT, 0, 0, body, 73);
  EXPECT_EQ(log.Text(), "StateMachine: no handler for a NetEvent, dropped\n");
  GetIntakeHooks() = saved;
}

TEST_F(IntakeTest, AppPagesAreKeptNewestFirstAndTheOldestIsReusedBeyond512) {
  AppPage page = {};
  auto put = [&page](int n) {
    snprintf(page.text, sizeof page.text, "page %d", n);
    DispatchAppPage(&page);
  };
  {
    DebugCapture quiet;  // two lines per page
    for (int n = 0; n < kAppPageListLimit; ++n) put(n);
  }
  // 512 entries with IDs 0 to 511 in order of arrival, the newest at the head.
  ASSERT_EQ(AppPageCount(), 512);
  EXPECT_STREQ(AppPageList->page.text, "page 511");
  EXPECT_EQ(AppPageList->message_id, 511);
  AppPageEntry* oldest = AppPageList;
  while (oldest->next != nullptr) oldest = oldest->next;
  EXPECT_STREQ(oldest->page.text, "page 0");
  // These marks on the oldest entry show whether reusing it clears the read and deleted maps.
  oldest->read[0] = 0xff;
  oldest->deleted[31] = 0x80;

  DebugCapture log;
  // At the limit, the 513th page reuses the oldest entry instead of allocating a new one. The
  // count logged before and after stays 512, the entry moves to the head with both maps cleared,
  // and page 1 becomes the tail.
  put(512);
  EXPECT_TRUE(log.Contains("DispatchAppPage: 512 items before\n")) << log.Text();
  EXPECT_TRUE(log.Contains("DispatchAppPage: 512 items after\n")) << log.Text();
  EXPECT_EQ(AppPageCount(), 512);
  EXPECT_EQ(AppPageList, oldest);  // the same entry, now at the head
  EXPECT_STREQ(AppPageList->page.text, "page 512");
  EXPECT_EQ(AppPageList->message_id, 512);
  EXPECT_EQ(AppPageList->read[0], 0);
  EXPECT_EQ(AppPageList->deleted[31], 0);
  AppPageEntry* last = AppPageList;
  while (last->next != nullptr) last = last->next;
  EXPECT_STREQ(last->page.text, "page 1");

  // The counter wraps as a signed 16-bit number.
  NEXT_MESSAGE_ID = 32767;
  put(513);
  put(514);
  // Page 513 takes ID 32767, and page 514 takes the wrapped ID -32768.
  EXPECT_EQ(AppPageList->next->message_id, 32767);
  EXPECT_EQ(AppPageList->message_id, -32768);
}

TEST_F(IntakeTest, SmallListGrowsAndLogsItsLength) {
  AppPage page = {};
  DebugCapture log;
  DispatchAppPage(&page);
  DispatchAppPage(&page);
  // The log must begin with the 0-before and 1-after pair. IDs start at 0, so the second page gets
  // ID 1.
  EXPECT_EQ(log.Text().find("DispatchAppPage: 0 items before\nDispatchAppPage: 1 items after\n"), 0u) << log.Text();
  EXPECT_TRUE(log.Contains("DispatchAppPage: 1 items before\nDispatchAppPage: 2 items after\n"));
  EXPECT_EQ(AppPageList->message_id, 1);
  EXPECT_EQ(AppPageList->next->message_id, 0);
}

// A receiver's alarm, named only by its radio ID, reaches the input machine
// of the transmitter registered under that ID and no other device.
TEST_F(PollTest, ReceiverAlarmReachesTheRegisteredTransmittersInputMachine) {
  Device* button = InstantiateDeviceNamed("ZR235", 79, 255, 1, 7, 1, 7, 0);
  Device* other = InstantiateDeviceNamed("ZR235", 79, 255, 1, 8, 1, 8, 0);
  ASSERT_NE(button, nullptr);
  ASSERT_NE(other, nullptr);
  // Returns the index of the acknowledged alarm input machine's current state, 0 when it has no
  // state, or -1 when the device has no such machine.
  auto input_state = [](Device* d) {
    for (Machine* m = d->machines; m != nullptr; m = m->next) {
      if (std::string(m->definition->name).find("AcknowledgedAlarmInput_AlarmOn_0") != std::string::npos)
        return m->state == nullptr ? 0 : static_cast<int>(m->state - m->definition->states);
    }
    return -1;
  };
  ASSERT_EQ(input_state(button), 0);

  EVTMSG unknown = Event(1007, 255, 255, 255, kKnownId + 1);  // AlarmOn of an unregistered radio ID
  Send(MSG_EVENT, 40, &unknown);
  EXPECT_EQ(PollEvents(), 1);
  EXPECT_EQ(input_state(button), 0);
  EXPECT_EQ(input_state(other), 0);

  EVTMSG alarm = Event(1007, 255, 255, 255, kKnownId);
  Send(MSG_EVENT, 40, &alarm);
  EXPECT_EQ(PollEvents(), 1);
  EXPECT_EQ(input_state(button), 1);  // the acknowledged input holds its call
  EXPECT_EQ(input_state(other), 0);

  // Event 352 for the same radio ID brings the input back to state 0.
  EVTMSG acknowledge = Event(352, 255, 255, 255, kKnownId);
  Send(MSG_EVENT, 40, &acknowledge);
  EXPECT_EQ(PollEvents(), 1);
  EXPECT_EQ(input_state(button), 0);
}

// When an interface program's connection closes, its interface id is
// forgotten: the slot may go to an unrelated client next.
TEST_F(PollTest, ProgramDownEventFromTheEventInterfaceForgetsItsSlot) {
  // The interface id slots are cleared before and after, so this test neither sees nor leaves a
  // stored id.
  ResetInterfaceIds();
  EVTMSG up = Event(1795, 255, 255, 255, 12);
  // rtSaveEWInterfaceId reads the event being handled through CurrentEvent, so the up event is
  // placed there for the call and removed afterwards.
  CurrentEvent = &up;
  rtSaveEWInterfaceId(nullptr, nullptr, 0, 0, 0);
  CurrentEvent = nullptr;
  ASSERT_EQ(InterfaceIdSlot(&EWInterfaceId), 12);

  // Another program's slot going down changes nothing.
  EVTMSG other_down = Event(1794, 255, 255, 255, 13);
  Send(MSG_EVENT, 40, &other_down);
  PollEvents();
  EXPECT_EQ(InterfaceIdSlot(&EWInterfaceId), 12);

  // 1796 carrying the stored slot 12 in data1 frees it, so the slot reads -1 afterwards.
  EVTMSG down = Event(1796, 255, 255, 255, 12);
  Send(MSG_EVENT, 40, &down);
  PollEvents();
  EXPECT_EQ(InterfaceIdSlot(&EWInterfaceId), -1);
  ResetInterfaceIds();
}

// The events the event interface raises for a client name its connection:
// the slot's connection is noted before the event reaches the machines, and
// what goes back to the slot names it. An event a client typed in (tags of a
// slot modulo 256 and 0) names none and changes nothing.
TEST_F(PollTest, EventsFromTheEventInterfaceNoteTheirClientsConnection) {
  // A second endpoint on the event interface queue receives what SendToEventIf sends back to the
  // client.
  CommConnection* evtif = OpenComm(kQueueEvtif);
  ASSERT_NE(evtif, nullptr);
  EVTMSG up = Event(1200, 255, 255, 255, 12);
  // Connection 0x0102 travels in the header tags, and after dispatch slot 12 records it.
  Send(MSG_EVENT, 40, &up, 0x0102);
  PollEvents();
  EXPECT_EQ(ClientConnection(12), 0x0102);
  EVTMSG typed = Event(1200, 255, 255, 255, 12);
  // Tags 12 and 0 form a typed-in event, so the slot must keep 0x0102.
  ASSERT_EQ(CommSendX(sender_, MSG_EVENT, kQueueEvtif, 79, 12, 0, kQueueSme, 79, 0, 0, 40, &typed), 0);
  PollEvents();
  EXPECT_EQ(ClientConnection(12), 0x0102);
  const char line[] = "T 1";
  // The reply to slot 12 must leave with header tags that name connection 0x0102 and with dst_tag2
  // holding the slot number.
  ASSERT_EQ(SendToEventIf(MSG_CLIENT_TEXT, 12, sizeof line, line), 0);
  char body[kMsgBufferSize];
  int length = sizeof body;
  ASSERT_GE(CommPoll(evtif, &length, body), 0);
  EXPECT_EQ(ConnectionOfTags(*evtif->header()), 0x0102);
  EXPECT_EQ(evtif->header()->dst_tag2, 12);
  CloseComm(evtif);
}

// A supervision from the receiver's second path (1004) is the transmitter's
// supervision (1003): the missing-transmitter fault state leaves on it.
TEST_F(PollTest, SupervisionOfTheSecondPathReachesTheTransmitterAsSupervision) {
  Device* button = InstantiateDeviceNamed("ZR235", 79, 255, 1, 7, 1, 7, 0);
  ASSERT_NE(button, nullptr);
  Machine* supervision = nullptr;
  for (Machine* m = button->machines; m != nullptr; m = m->next)
    if (supervision == nullptr && std::string(m->definition->name).find("Supervision") != std::string::npos)
      supervision = m;  // the presence machine, not the signal-strength one after it
  ASSERT_NE(supervision, nullptr);
  // Index of the machine's current state, counted from its definition's first state.
  auto state = [supervision] { return static_cast<int>(supervision->state - supervision->definition->states); };
  const int codes[] = {1004, 1003};
  for (int code : codes) {
    // Each code starts from state 2, and both codes must move the machine to state 1.
    supervision->state = &supervision->definition->states[2];  // missing: fault raised
    EVTMSG report = Event(code, 255, 255, 255, kKnownId);
    DebugCapture quiet;
    Send(MSG_EVENT, 40, &report);
    EXPECT_EQ(PollEvents(), 1) << code;
    EXPECT_EQ(state(), 1) << code << ": the transmitter was heard";
  }
}

}  // namespace
