// Telephone ports on their real machines: access code, target dialing by
// number and by name, commands to the audio manager and station events.
#include "state/telephone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_server.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/machine_listing_test.h"
#include "state/probe_machine_test.h"
#include "state/sm_engine.h"
#include "state/test_records.h"
#include "wire/am_msg.h"
#include "wire/message_types.h"

namespace {

// Event codes the port machines take, named by the key or action they stand for; a digit d arrives
// as 1627 + d, so '0' is 1627 and '9' is 1636, the way Dial computes them.
constexpr int kOnHook = 1624, kOffHook = 1625, kFlash = 1626, kStar = 1637, kPound = 1638, kTimer = 302;
// Both lines lie within 145-180, so PhoneDataOf gives each of them an entry.
constexpr int kPort = 145, kOtherPort = 146;
// State() looks for a machine by this name, the same one whose listing ReadBackAsListed checks, so
// the state numbers match.
const char* const kSession = "telephone_sta_PhoneSession_002";

// One event the probe received: its code and the line, address and side it was sent to.
struct Seen {
  int code, line, address, side;
};
// Cleared in SetUp and then filled by ProbeRecord, oldest event first.
std::vector<Seen> g_seen;
// Records nothing when no event is being dispatched, so only real deliveries appear in g_seen.
void ProbeRecord(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  if (CurrentEvent != nullptr)
    g_seen.push_back({CurrentEvent->type, CurrentEvent->dst_line, CurrentEvent->dst_address, CurrentEvent->side});
}
// Hears the station events a port sends.
const ProbeMachine kProbe({1570, 1777, 1778, 1779, 1780, 315}, &ProbeRecord);
const DeviceDef kStationProbe = {"StationProbe", kProbe.machines(), nullptr, nullptr, 60};

// Copies the four bytes out rather than casting, so any byte offset can be read; the caller keeps
// offset + 4 within the body.
int32_t WordAt(const std::vector<uint8_t>& body, size_t offset) {
  int32_t v;
  memcpy(&v, body.data() + offset, 4);
  return v;
}

// Each test gets a fresh engine with two telephone ports and a station probe on module 79, a fake
// clock, and a Settings record. The tests write that record to turn on the access code, the
// acknowledgement and name dialing.
class PhoneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // 79 is the module that every device here is created on and that every event from Send is
    // addressed to.
    MyModule = 79;
    ASSERT_EQ(hvQueueInit(), 0);
    // The hooks are saved here and restored in TearDown, so whatever InstallDeviceLifecycleHooks
    // sets does not outlive the test.
    saved_hooks_ = GetEngineHooks();
    ResetEngine();
    SetEngineComm(nullptr);
    InstallDeviceLifecycleHooks();
    // The clock starts at a fixed time and moves only through Wait, so timers expire at
    // predictable whole seconds.
    clock_.Set(1765724692, 1000);
    SetClockSource(&clock_);
    ClearAnnunLists();
    ResetPhoneData();
    g_seen.clear();
    // Left zeroed, this record holds no access code, so off-hook goes straight to target entry
    // (state 7). The tests write PhoneAccessCode, EnablePhoneAcknowledge and EnableNameDialing
    // here.
    settings_ = Add<dbrec::Settings>(db_, dbtable::Settings);
    // ports_[0] is kPort and ports_[1] is kOtherPort; State() relies on this order.
    for (int line : {kPort, kOtherPort}) {
      Device* d = InstantiateDeviceNamed("TelephonePort", 79, 255, line, 0, line, 0, 0);
      ASSERT_NE(d, nullptr);
      ports_.push_back(d);
    }
    // The station at 79/0/5.
    ASSERT_NE(InstantiateDevice(&kStationProbe, 79, 255, 0, 5, 0, 5, 0), nullptr);
    // Runs what the new devices queued and takes one timer second. It then empties the audio
    // manager queue, so a test's DrainQueue sees only what that test caused.
    RunQueuedEvents();
    ServiceTimers();  // takes the first second
    DrainQueue(kQueueAudman);
  }
  // Clears what SetUp built and restores the hooks and the clock source, so later suites see
  // neither the ports nor the fake clock.
  void TearDown() override {
    ResetEngine();
    ResetPhoneData();
    SetEngineComm(nullptr);
    GetEngineHooks() = saved_hooks_;
    SetClockSource(nullptr);
  }

  // Dispatches one event to a port as if it came from the given source, then runs every event it
  // queued. This lets the caller read the state right after. The side is always 2, the destination
  // type 120 and the address 0.
  void Send(int code, int line = kPort, int32_t data1 = 0, int32_t data2 = 0, int src_module = 0, int src_line = 0,
            int src_address = 0) {
    EVTMSG e = {};
    e.type = code;
    e.data1 = data1;
    e.data2 = data2;
    e.side = 2;
    e.src_module = static_cast<uint8_t>(src_module);
    e.src_line = static_cast<uint8_t>(src_line);
    e.src_address = static_cast<uint8_t>(src_address);
    e.dst_module = 79;
    e.dst_type = 120;
    e.dst_line = static_cast<uint8_t>(line);
    e.dst_address = 0;
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
  }
  // Keys as typed: digits, '#' and '*'.
  void Dial(const std::string& keys, int line = kPort) {
    // '#' is sent as kPound, '*' as kStar and a digit d as 1627 + d; for example "12*" sends 1628,
    // 1629, 1637.
    for (char k : keys) Send(k == '#' ? kPound : k == '*' ? kStar : 1627 + (k - '0'), line);
  }
  // Takes one second at a time, servicing timers and running queued events after each. A timer
  // armed during one second can therefore fire in a later second of the same call.
  void Wait(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      ServiceTimers();
      RunQueuedEvents();
    }
  }
  // Returns the session machine's current state as its position in the definition's state table,
  // the number used in the listing, or -1 if the port has no such machine.
  int State(int line = kPort) {
    Device* d = ports_[line == kPort ? 0 : 1];
    for (Machine* m = d->machines; m != nullptr; m = m->next)
      if (std::string(kSession) == m->definition->name) return static_cast<int>(m->state - m->definition->states);
    return -1;
  }
  // A zone record that name lookup can match by ZoneName.
  void AddZone(int id, const char* name) {
    auto* z = Add<dbrec::Zone>(db_, dbtable::Zone);
    z->ZoneID = static_cast<uint8_t>(id);
    strncpy(z->ZoneName, name, sizeof z->ZoneName);
  }
  // A module marked as existing and ready. The name-dialing tests add module 3 this way, and their
  // lookups then wait for module 3's answer.
  void AddReadyModule(int module) {
    auto* m = Add<dbrec::Module>(db_, dbtable::Module);
    m->Modnum = static_cast<uint8_t>(module);
    m->Exists = m->Ready = 1;
  }
  // Off hook with no access code, the target dialled and '*' pressed.
  void DialTarget(const std::string& target) {
    Send(kOffHook);
    // '*' ends the target entry, taking state 8 to 9, where the dial string is resolved.
    Dial(target + "*");
  }

  FakeClockSource clock_;
  EngineHooks saved_hooks_;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  dbrec::Settings* settings_ = nullptr;
  std::vector<Device*> ports_;
};

// ---------------------------------------------------------------- tables

// The port machines read back from the generated tables. "Keys" are the
// digits and '#'; every state but idle hangs up on 1624.
TEST(PhoneMachineTables, ReadBackAsListed) {
  using listing::L;
  // These are the keys the entry states append to the dial string: digits 1627-1636 and '#'
  // (1638). '*' (1637) is left out because it ends an entry.
  const std::vector<int> keys = {1627, 1628, 1629, 1630, 1631, 1632, 1633, 1634, 1635, 1636, 1638};
  // Gives every appended key the same action list in the state being built.
  auto on_keys = [&keys](L& l, const std::string& list) {
    for (int k : keys) l.On(k, list);
  };
  // hang_up is a bare rtsetstate. In these listings it stands for a return to state 0, which is
  // what AccessCodeGuardsTheTargetEntry sees after each 1624.
  const std::string mg = "rtSendNewEventToMediaGateway(";
  const std::string hang_up = "rtsetstate";

  // The two forwarders turn media gateway down (1858) and media gateway up (1859) into an on-hook
  // event; MediaGatewayDownHangsUpEveryPort relies on the first.
  listing::ExpectListing("telephone_sta_ForwardEvent_MGDown_OnHook_000", L().S(0).On(1858, "rtQueueEvent(1624)").str());
  listing::ExpectListing("telephone_sta_ForwardEvent_MGUp_OnHook_001", L().S(0).On(1859, "rtQueueEvent(1624)").str());

  // S opens a state with its action text and On adds the actions for one event or a list of
  // events; str() gives the text that ExpectListing compares.
  L s;
  s.S(0, "rtDebugStr(\"PhoneSession_Idle\"); rtResetDialPlan")
      .On(1624, "rtDebugStr(\"PhoneSession_Idle_OnHook_Unexpected\")")
      .On(1625, "rtDebugStr(\"PhoneSession_Idle_OffHook\"); rtsetstate(1)");
  // State 1 checks the access code at once: 1785 goes to target entry (7) and 1786 goes to code
  // entry (2).
  s.S(1, "rtClearDialString; rtCheckPhoneAccess").On(1785, "rtsetstate(7)").On(1786, "rtsetstate(2)").On(1624, hang_up);
  // Code entry (S2, S3) and target entry (S7, S8) differ only in where they go.
  struct Entry {
    // The fields are: first, the state that clears the dial string; digits, where further keys
    // append; check, where '*' goes; over_long, where 1710 goes. 1710 arrives when the dial string
    // is full, as The128thKeyIsNotStored shows.
    int first, digits, check, over_long;
  };
  // In the first state, a key both appends and moves on to the digit state. '*' with nothing typed
  // only resends 1877 to the gateway, so the state stays where it is.
  auto entry = [&](const Entry& e) {
    s.S(e.first, "rtClearDialString; " + mg + "1877)");
    on_keys(s, "rtAppendDialString; rtsetstate(" + listing::N(e.digits) + ")");
    s.On(1637, mg + "1877)").On(1624, hang_up);
    s.S(e.digits);
    on_keys(s, "rtAppendDialString");
    s.On(1637, "rtsetstate(" + listing::N(e.check) + ")").On(1710, "rtsetstate(" + listing::N(e.over_long) + ")");
    s.On(1624, hang_up);
  };
  // Code entry appends keys in 3, checks the code on '*' in 4, and sends an overlong code to the
  // wrong-code state 5.
  entry({2, 3, 4, 5});
  // A wrong code leads to 5, where flash or '*' starts code entry again at 2.
  s.S(4, "rtCheckPhoneAccess").On(1785, "rtsetstate(7)").On(1786, "rtsetstate(5)").On(1624, hang_up);
  s.S(5, mg + "1878)").On({1626, 1637}, "rtsetstate(2)").On(1624, hang_up);
  // A refused target leads to 6, where flash or '*' returns to target entry at 7.
  s.S(6, mg + "1878)").On({1626, 1637}, "rtsetstate(7)").On(1624, hang_up);
  entry({7, 8, 9, 6});
  // State 9 resolves the dial string and arms a three-second timer. A typed number answers at once
  // with 1708 or 1709, while name lookups answer with 345-349. A station or zone found (347, 348)
  // moves on to 10, while 346, 349 and the timeout (302) refuse. 345, nothing found, is only
  // marked.
  s.S(9, "rtFindDialTarget; rtTimer(3)")
      .On(1708, "rtsetstate(11)")
      .On(1709, "rtsetstate(6)")
      .On(347, "rtDebugStr(\"Finding_StationFound\"); rtsetstate(10)")
      .On(348, "rtDebugStr(\"Finding_ZoneFound\"); rtsetstate(10)")
      .On({346, 349, 302}, "rtQueueEvent(1709)")
      .On(345, "rtDebugStr(\"Finding_NothingFound\"); rtMarkNameLookupResult")
      .On(1624, hang_up);
  // State 10 validates the target and marks the answers again under a fresh three-second timer.
  // Here a station or zone found elsewhere is refused, while 349 accepts.
  // NameFoundAsAZoneHereAndAStationElsewhereIsRefused takes the 347 path.
  s.S(10, "rtValidateFoundTarget; rtMarkNameLookupResult; rtTimer(3)")
      .On(1708, "rtsetstate(11)")
      .On(1709, "rtsetstate(6)")
      .On(347, "rtDebugStr(\"Validating_StationFound\"); rtQueueEvent(1709)")
      .On(348, "rtDebugStr(\"Validating_ZoneFound\"); rtQueueEvent(1709)")
      .On({346, 302}, "rtQueueEvent(1709)")
      .On(345, "rtDebugStr(\"Validating_NothingFound\"); rtMarkNameLookupResult")
      .On(349, "rtQueueEvent(1708)")
      .On(1624, hang_up);
  // Any digit key starts a command in state 12; flash or '*' goes back to dial another target.
  s.S(11, "rtDebugStr(\"WaitingCommand\"); " + mg + "1876)")
      .On({1627, 1628, 1629, 1630, 1631, 1632, 1633, 1634, 1635, 1636}, "rtsetstate(12)")
      .On({1626, 1637}, "rtsetstate(7)")
      .On(1624, hang_up);
  // The command's outcome decides the next state: 1711 goes to the two-second failure state 13,
  // 1712 back to 11, 325 (busy) to 15 and 323 (connected) to 14. Hanging up here also asks for the
  // audio to be disconnected, seen as AUDIO_DESTROY in AudioRequestsCarryThePortAndTheCommand.
  s.S(12, "rtDebugStr(\"RunningCommand\"); rtStartPhoneCommand")
      .On(1711, "rtsetstate(13)")
      .On(1712, "rtsetstate(11)")
      .On(325, "rtsetstate(15)")
      .On(323, "rtsetstate(14)")
      .On(1624, "rtRequestAudioDisconnect; rtsetstate");
  // State 13 holds for two seconds, then its timer returns the port to the command wait.
  s.S(13, mg + "1878); rtTimer(2)").On(302, "rtsetstate(11)").On(1624, hang_up);
  // While talking, keys 4-8 (1631-1635) start further commands and key 9 goes to 16 to
  // acknowledge. 1601, which the audio canceler queues on a remote terminate, ends the talk.
  // Leaving sends 324, requests disconnect and, when acknowledgement is automatic, sends 1570 to
  // the target.
  s.S(14, "rtDebugStr(\"PhoneSession_AudioConnected\"); " + mg + "1879)",
      "rtDebugStr(\"PhoneSession_AudioDisconnected\"); " + mg +
          "324); rtRequestAudioDisconnect; rtSendDialTargetEventIfAutoAcknowledge(1570)")
      .On({1626, 1637}, "rtsetstate(11)")
      .On({1631, 1632, 1633, 1634, 1635}, "rtStartPhoneCommand")
      .On(1636, "rtsetstate(16)")
      .On(1711, mg + "1878)")
      .On(1712, mg + "1876)")
      .On(1601, "rtsetstate(11)")
      .On(1624, "rtDebugStr(\"PhoneSession_AudioConnected_OnHook\"); rtsetstate");
  s.S(15, "rtDebugStr(\"PhoneSession_AudioBusy\"); " + mg + "1875)")
      .On({1626, 1637}, "rtsetstate(11)")
      .On(1624, hang_up);
  // 1783 sends 1570 to the target and returns to the command wait; 1784 goes to the failure state
  // 13.
  s.S(16, "rtCheckTelephoneAcknowledge")
      .On(1783, "rtSendDialTargetEvent(1570); rtsetstate(11)")
      .On(1784, "rtsetstate(13)")
      .On(1624, hang_up);
  listing::ExpectListing("telephone_sta_PhoneSession_002", s.str());

  // After 323, 1598 or 1599 the canceler waits for 324; only state 2 turns a 1600 into a 1601 for
  // the session.
  listing::ExpectListing("telephone_sta_AudioCanceler_003",
                         L().S(0)
                             .On(323, "rtsetstate(1)")
                             .On(1598, "rtsetstate(2)")
                             .On(1599, "rtsetstate(3)")
                             .S(1)
                             .On(324, "rtsetstate")
                             .S(2)
                             .On(1600, "rtDebugStr(\"PhoneAudio_RemoteTerminate\"); rtQueueEvent(1601)")
                             .On(324, "rtsetstate")
                             .S(3)
                             .On(324, "rtsetstate")
                             .str());
  // Passes 1880, 323 and 324 on to the media gateway.
  listing::ExpectListing("telephone_sta_EventForwarder_004",
                         L().S(0)
                             .On(1880, "rtDebugStr(\"AudioStream\"); rtSendEventToMediaGateway")
                             .On({323, 324}, "rtSendEventToMediaGateway")
                             .str());
}

// ---------------------------------------------------------------- runs

TEST_F(PhoneRun, TypedTargets) {
  // A typed target is '1' for the system, '3' plus a zone 0-255, or '2' plus module, port, address
  // and an optional side. For example, "201210" is module 01, port 2, address 10 and side 2 by
  // default, packed as 1<<16 | 2<<8 | 10. Modules 0 and 99, port 4, address 32 and side 3 are
  // refused.
  struct Case {
    const char* keys;
    bool valid;
    int kind, target, side;
  } cases[] = {
      {"201210", true, kPhoneTargetStation, 1 << 16 | 2 << 8 | 10, 2},
      {"2012101", true, kPhoneTargetStation, 1 << 16 | 2 << 8 | 10, 1},
      {"#280331", true, kPhoneTargetStation, 80 << 16 | 3 << 8 | 31, 2},
      {"2012103", false, kPhoneTargetStation, 0, 0},  // side 3
      {"299010", false, kPhoneTargetStation, 0, 0},   // module 99
      {"200010", false, kPhoneTargetStation, 0, 0},   // module 0
      {"201410", false, kPhoneTargetStation, 0, 0},   // port 4
      {"201032", false, kPhoneTargetStation, 0, 0},   // address 32
      {"20121", false, kPhoneTargetStation, 0, 0},    // too short
      {"2#1", false, kPhoneTargetStation, 0, 0},
      {"3255", true, kPhoneTargetZone, 255, 0},
      {"30", true, kPhoneTargetZone, 0, 0},
      {"3256", false, kPhoneTargetZone, 0, 0},
      {"3", false, kPhoneTargetZone, 0, 0},
      {"1", true, kPhoneTargetSystem, 0, 0},
      {"12", false, kPhoneTargetNone, 0, 0},
      {"5", false, kPhoneTargetNone, 0, 0},
  };
  // Each case starts on-hook with cleared port data, so a refused case leaves no kind or target
  // behind for the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Send(kOnHook);
    ResetPhoneData();
    DialTarget(c.keys);
    // 11 is the command wait that 1708 leads to; 6 is the refused-target state that 1709 leads to.
    EXPECT_EQ(State(), c.valid ? 11 : 6);
    const PhoneData* p = PhoneDataOf(kPort);
    // The kind is checked for refused numbers too: "2#1" still records a station, while "12" and
    // "5" record none.
    EXPECT_EQ(p->target_kind, c.kind);
    if (c.valid) {
      EXPECT_EQ(p->target, c.target);
      if (c.kind == kPhoneTargetStation) {
        EXPECT_EQ(p->side, c.side);
      }
    }
  }
}

TEST_F(PhoneRun, AccessCodeGuardsTheTargetEntry) {
  Send(kOffHook);  // no code set: straight to target entry
  EXPECT_EQ(State(), 7);
  Send(kOnHook);
  memcpy(settings_->PhoneAccessCode, "12", 2);
  struct Case {
    const char* keys;
    int state;
  } cases[] = {{"12*", 7}, {"123*", 5}, {"1*", 5}, {"*", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Send(kOffHook);
    EXPECT_EQ(State(), 2);
    Dial(c.keys);
    EXPECT_EQ(State(), c.state);
    // Each case ends idle, so the next case's off-hook goes to code entry again.
    Send(kOnHook);
    EXPECT_EQ(State(), 0);
  }
  Send(kOffHook);
  // The wrong code "13" leads to 5, where '*' goes back to 2; the right code then reaches 7.
  Dial("13*");
  Send(kStar);  // after a wrong code '*' starts the entry again
  Dial("12*");
  EXPECT_EQ(State(), 7);
}

TEST_F(PhoneRun, The128thKeyIsNotStored) {
  // 127 keys fill the 128-byte dial string, leaving room for its NUL, and the port is still in
  // digit state 8. The 128th key is not stored; it raises the overlong event, which in target
  // entry leads to 6.
  Send(kOffHook);
  Dial(std::string(127, '2'));
  EXPECT_EQ(State(), 8);
  EXPECT_EQ(strlen(PhoneDataOf(kPort)->dial), 127u);
  Dial("2");
  EXPECT_EQ(State(), 6);
  EXPECT_EQ(strlen(PhoneDataOf(kPort)->dial), 127u);
}

TEST_F(PhoneRun, AudioRequestsCarryThePortAndTheCommand) {
  // Each case gives a target, a command key and the expected request words: kind, mode, direction,
  // all-zones flag and zone bit (-1 for none). Point-to-point cases also give the destination
  // station's module, port, address and side.
  struct Case {
    const char* target;
    char key;
    int32_t kind, mode, direction, all_zones, zone;
    int dst_module, dst_port, dst_address, dst_side;
  } cases[] = {
      {"201210", '1', kAudioPointToPoint, 0, 17, 0, -1, 1, 2, 10, 2},
      {"1", '1', kAudioMultipoint, 0, 1, 1, -1, 0, 0, 0, 0},
      {"1", '4', kAudioMultipoint, 3, 1, 1, -1, 0, 0, 0, 0},
      {"1", '8', kAudioMultipoint, 6, 1, 1, -1, 0, 0, 0, 0},
      {"312", '7', kAudioMultipoint, 2, 1, 0, 12, 0, 0, 0, 0},
      {"312", '2', kAudioMultipoint, 1, 16, 0, 12, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " key " + c.key);
    Send(kOnHook);
    DialTarget(c.target);
    ASSERT_EQ(State(), 11);
    Dial(std::string(1, c.key));
    EXPECT_EQ(State(), 12);
    // The command key must have sent exactly one message to the audio manager.
    std::vector<QueuedMessage> sent = DrainQueue(kQueueAudman);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.msgtype, MSG_AUDIO);
    ASSERT_EQ(sent[0].body.size(), static_cast<size_t>(kAmMsgSize));
    // The body is read as 32-bit words, all zero except those set below; word i sits at byte
    // offset 4 * i.
    std::vector<int32_t> expected(kAmMsgSize / 4, 0);
    expected[0] = AUDIO_REQUEST;
    expected[1] = c.kind;
    expected[2] = c.mode;
    expected[4] = c.direction;
    expected[5] = 1;  // offset 20
    // Words 6-10 name the requesting port with the same type, module, line, address and side that
    // Send addresses events with.
    expected[6] = 120;
    expected[7] = 79;
    expected[8] = kPort;
    expected[9] = 0;
    expected[10] = 2;
    // Only a station target carries a destination in words 11-15: 255, then module, port, address
    // and side, which for "201210" are 1, 2, 10, 2.
    if (c.kind == kAudioPointToPoint) {
      expected[11] = 255;
      expected[12] = c.dst_module;
      expected[13] = c.dst_port;
      expected[14] = c.dst_address;
      expected[15] = c.dst_side;
    }
    expected[16] = c.all_zones;
    expected[30] = 1;  // offset 120: pre-announce
    // Words 17-24, bytes 68-99, are the 256-bit zone map, which is checked bit by bit below
    // instead.
    for (size_t i = 0; i < expected.size(); ++i)
      if (i < 17 || i > 24) {
        EXPECT_EQ(WordAt(sent[0].body, i * 4), expected[i]) << "offset " << i * 4;
      }
    // Zone z is bit z % 8 of byte 68 + z / 8; zone 12, for example, is bit 4 of byte 69. Only the
    // dialled zone's bit may be set.
    for (int z = 0; z < 256; ++z)
      EXPECT_EQ((sent[0].body[68 + z / 8] >> (z % 8)) & 1, z == c.zone ? 1 : 0) << "zone " << z;
    // The handset goes down before the audio came: the request is taken back.
    Send(kOnHook);
    sent = DrainQueue(kQueueAudman);
    ASSERT_EQ(sent.size(), 1u);
    // The destroy request names only the port (words 6-10) and sets word 3 to 1.
    std::vector<int32_t> destroy(kAmMsgSize / 4, 0);
    destroy[0] = AUDIO_DESTROY;
    destroy[3] = 1;
    destroy[6] = 120;
    destroy[7] = 79;
    destroy[8] = kPort;
    destroy[10] = 2;
    for (size_t i = 0; i < destroy.size(); ++i)
      EXPECT_EQ(WordAt(sent[0].body, i * 4), destroy[i]) << "destroy offset " << i * 4;
  }
}

TEST_F(PhoneRun, CommandsThatDoNotFitTheTargetFailForTwoSeconds) {
  // Key 2 to a station target is refused, so the port holds two seconds in state 13, returns to
  // 11, and key 9 is refused the same way.
  DialTarget("201210");
  Dial("2");
  EXPECT_EQ(State(), 13);
  Wait(1);
  EXPECT_EQ(State(), 13);
  Wait(1);
  EXPECT_EQ(State(), 11);
  Dial("9");
  EXPECT_EQ(State(), 13);
}

TEST_F(PhoneRun, StationCommandsSendTheirEventsAndAcknowledgeWhileTalking) {
  // With acknowledgement set to 1, key 9 while talking goes to 16, whose 1783 sends 1570 to the
  // station and returns to 11.
  settings_->EnablePhoneAcknowledge = 1;
  DialTarget("279005");  // the station 0/5 on this module
  // Key 5 sends station event 1778 to address 5 and returns to the command wait without any audio.
  Dial("5");
  EXPECT_EQ(State(), 11);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].code, 1778);
  EXPECT_EQ(g_seen[0].address, 5);
  g_seen.clear();
  Dial("1");
  Send(323);  // audio connected
  EXPECT_EQ(State(), 14);
  Dial("9");
  EXPECT_EQ(State(), 11);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].code, 1570);

  // Automatic acknowledge: leaving the talk sends it, key 9 does not.
  settings_->EnablePhoneAcknowledge = 2;
  g_seen.clear();
  Dial("1");
  Send(323);
  Dial("9");
  // With 2, key 9 takes the 1784 path to state 13, and the 1570 comes from leaving the talk state
  // instead.
  EXPECT_EQ(State(), 13);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].code, 1570);
}

TEST_F(PhoneRun, BusyAudioPlaysBusyAndFlashReturnsToCommands) {
  // Key 1 to the system asks for audio; 325 answers that it is busy, and flash leaves the busy
  // state for the command wait.
  DialTarget("1");
  Dial("1");
  Send(325);
  EXPECT_EQ(State(), 15);
  Send(kFlash);
  EXPECT_EQ(State(), 11);
}

TEST_F(PhoneRun, MediaGatewayDownHangsUpEveryPort) {
  // The two ports are in different states; each gets its own 1858, which becomes an on-hook, and
  // both go idle.
  DialTarget("1");
  Send(kOffHook, kOtherPort);
  ASSERT_EQ(State(kPort), 11);
  ASSERT_EQ(State(kOtherPort), 7);
  for (int line : {kPort, kOtherPort}) Send(1858, line);
  EXPECT_EQ(State(kPort), 0);
  EXPECT_EQ(State(kOtherPort), 0);
}

TEST_F(PhoneRun, NameDialingFindsAZoneWhenEveryModuleAnswersNothing) {
  // With name dialing on, "9378" is not taken as a typed number but looked up as a name. The zone
  // WEST is found on this module, but the port waits in 10 until module 3 answers. Module 3's 345,
  // carrying 3 in data2, leaves nothing awaited, so the local zone is taken.
  settings_->EnableNameDialing = 1;
  AddZone(12, "WEST");
  AddReadyModule(79);
  AddReadyModule(3);
  DialTarget("9378");  // W E S T by keypad
  EXPECT_EQ(State(), 10);
  Send(345, kPort, 0, 3);  // module 3 found nothing
  EXPECT_EQ(State(), 11);
  EXPECT_EQ(PhoneDataOf(kPort)->target_kind, kPhoneTargetZone);
  EXPECT_EQ(PhoneDataOf(kPort)->target, 12);
}

// The zone is found on this module, but module 3 answers 347 with a station at 3/1/4. In state 10
// that refuses the name, and the port goes to 6.
TEST_F(PhoneRun, NameFoundAsAZoneHereAndAStationElsewhereIsRefused) {
  settings_->EnableNameDialing = 1;
  AddZone(12, "WEST");
  AddReadyModule(3);
  DialTarget("9378");
  EXPECT_EQ(State(), 10);
  Send(347, kPort, 0, 3, 3, 1, 4);  // module 3 has a station of that name
  EXPECT_EQ(State(), 6);
}

// With no match on this module, one lookup goes to the data manager queue with destination module
// 255 and the port waits in 9. Without any answer, the three-second timer refuses the target.
TEST_F(PhoneRun, NameLookupGoesToEveryModuleAndTimesOut) {
  settings_->EnableNameDialing = 1;
  AddReadyModule(3);
  DialTarget("9378");
  EXPECT_EQ(State(), 9);  // nothing here, module 3 still to answer
  // Both queues are drained so a message sent to either one is counted; exactly one is expected.
  std::vector<QueuedMessage> sent = DrainQueue(kQueueModbus);
  for (QueuedMessage& m : DrainQueue(kQueueDatman)) sent.push_back(m);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.msgtype, MSG_NAME_LOOKUP);
  EXPECT_EQ(sent[0].header.dst_queue, kQueueDatman);
  EXPECT_EQ(sent[0].header.dst_module, 255);
  ASSERT_EQ(sent[0].body.size(), sizeof(DBNameLookupRecord));
  DBNameLookupRecord r;
  memcpy(&r, sent[0].body.data(), sizeof r);
  EXPECT_EQ(r.flags, 1);
  EXPECT_STREQ(r.name, "9378");
  // exact 0 means the name was sent as keypad digits, not letters.
  EXPECT_EQ(r.exact, 0);
  EXPECT_EQ(r.device_type, 120);
  EXPECT_EQ(r.device_module, 79);
  EXPECT_EQ(r.device_port, kPort);
  EXPECT_EQ(r.device_address, 0);
  Wait(3);
  EXPECT_EQ(State(), 6);
}

TEST_F(PhoneRun, TwoPoundKeysSwapTheLetterTableUntilTheHandsetGoesDown) {
  // The leading "##" sets the toggle and switches letter tables for the rest of the call, so
  // "1#1##" no longer matches QZ. Hanging up clears the toggle, and the same keys without the "##"
  // find zone 20.
  settings_->EnableNameDialing = 1;
  AddZone(20, "QZ");  // Q and Z are on key 1 of the default table only
  DialTarget("##1#1##");
  EXPECT_EQ(PhoneDataOf(kPort)->letter_toggle, 1);
  EXPECT_EQ(State(), 6);  // the other table spells "1" then "1": no such zone
  Send(kOnHook);
  EXPECT_EQ(PhoneDataOf(kPort)->letter_toggle, 0);
  DialTarget("1#1##");
  EXPECT_EQ(State(), 11);
  EXPECT_EQ(PhoneDataOf(kPort)->target, 20);
}

}  // namespace
