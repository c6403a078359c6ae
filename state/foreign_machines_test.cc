// Foreign devices and their Vayyar co-devices: template instances read back
// from the generated tables, then the machines run on real devices with a
// fake clock (location and presence notices, exclusive and overridable
// inputs, faults, the fall sensor's stages).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "state/actions.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/machine_listing_test.h"
#include "state/probe_machine_test.h"
#include "state/sm_engine.h"
#include "state/sm_tables.h"
#include "state/test_records.h"
#include "wire/addressing.h"

namespace {

using namespace listing;  // NOLINT: the listing helpers read as the sources do

// Codes shared by several tables below. kTimer is what a machine gets when its own timer runs out.
// kAcknowledge ends acknowledged calls and faults. kRedetect, along with kTimer, ends the third
// state of the data fault.
constexpr int kTimer = 302, kAcknowledge = 352, kRedetect = 333;

// ---------------------------------------------------------------- tables

TEST(ForeignMachineTables, StartStopInputs) {
  // One start/stop instance: its table name, input number, start code, its own end code and the
  // side its table must be bound to.
  struct Case {
    const char* machine;
    int input, start, end, side;
  } cases[] = {
      {"foreign_inputs_sta_ForeignStartStopInput0_000", 0, 801, 816, kSideAny},
      {"foreign_inputs_sta_ForeignStartStopInput7_007", 7, 808, 823, kSideAny},
      {"foreign_inputs_sta_ForeignStartStopInput14_014", 14, 815, 830, kSideAny},
      {"foreign_inputs_sta_ForeignStartStopInput35_015", 35, 854, 864, kSideA},
      {"foreign_inputs_sta_ForeignStartStopInput39_019", 39, 858, 868, kSideA},
      {"foreign_inputs_sta_ForeignStartStopInput40_020", 40, 859, 869, kSideB},
      {"foreign_inputs_sta_ForeignStartStopInput44_024", 44, 863, 873, kSideB},
  };
  // In the listed cases, inputs 0-14 start at 801 + input and end 15 codes later: input 7 starts
  // on 808 and ends on 823. Inputs 35-44 start at 819 + input and end 10 codes later: input 35
  // starts on 854 and ends on 864.
  for (const Case& c : cases) {
    const std::string n = N(c.input);
    // The third argument checks the machine's side as well as its listing. Besides its own end
    // code, every instance also ends on 831, which SidedInputsHearOnlyTheirSide relies on.
    ExpectListing(c.machine,
                  L().S(0)
                      .On(c.start, "rtsetstate(1)")
                      .S(1, "rtStartCall(" + n + ")", "rtEndCall(" + n + ")")
                      .On({c.end, 831}, "rtsetstate")
                      .str(),
                  c.side);
  }
}

// Three more kinds over the same two states. Acknowledged inputs end only on kAcknowledge. Timed
// inputs end when their call timer runs out. Supervised inputs raise the call only when that timer
// runs out.
TEST(ForeignMachineTables, AcknowledgeTimeoutAndSupervisedInputs) {
  struct Case {
    const char* machine;
    int input, start;
  };
  // Here the start code is 817 + input: 15 gives 832 and 19 gives 836.
  const Case acknowledged[] = {{"foreign_inputs_sta_ForeignStartAcknowledgeInput15_025", 15, 832},
                               {"foreign_inputs_sta_ForeignStartAcknowledgeInput19_029", 19, 836}};
  for (const Case& c : acknowledged) {
    const std::string n = N(c.input);
    ExpectListing(c.machine, L().S(0)
                                 .On(c.start, "rtsetstate(1)")
                                 .S(1, "rtStartCall(" + n + ")", "rtEndCall(" + n + ")")
                                 .On(kAcknowledge, "rtsetstate")
                                 .str());
  }
  const Case timed[] = {{"foreign_inputs_sta_ForeignStartTimeoutInput20_030", 20, 837},
                        {"foreign_inputs_sta_ForeignStartTimeoutInput24_034", 24, 841}};
  for (const Case& c : timed) {
    const std::string n = N(c.input);
    // Entering state 1 starts both the call and the call timer. A repeated start only re-arms the
    // timer, so the machine leaves state 1 only after a quiet period (kTimer), and the exit list
    // ends the call then.
    ExpectListing(c.machine, L().S(0)
                                 .On(c.start, "rtsetstate(1)")
                                 .S(1, "rtStartCall(" + n + "); rtCallTimer(" + n + ")", "rtEndCall(" + n + ")")
                                 .On(c.start, "rtCallTimer(" + n + ")")
                                 .On(kTimer, "rtsetstate")
                                 .str());
  }
  // Again 817 + input: 25 gives 842 and 29 gives 846.
  const Case supervised[] = {{"foreign_inputs_sta_ForeignSupervisedInput25_035", 25, 842},
                             {"foreign_inputs_sta_ForeignSupervisedInput29_039", 29, 846}};
  for (const Case& c : supervised) {
    const std::string n = N(c.input);
    // This kind is inverted: state 0 already runs the timer and each start code re-arms it. The
    // call starts only when the timer runs out, and the next start code ends it.
    ExpectListing(c.machine, L().S(0, "rtCallTimer(" + n + ")")
                                 .On(c.start, "rtCallTimer(" + n + ")")
                                 .On(kTimer, "rtsetstate(1)")
                                 .S(1, "rtStartCall(" + n + ")", "rtEndCall(" + n + ")")
                                 .On(c.start, "rtsetstate")
                                 .str());
  }
}

TEST(ForeignMachineTables, FaultPattern) {
  struct Case {
    const char* machine;
    // Each fault has an acknowledged start code, a plain start code and an end code, plus the
    // fault number its states raise.
    int fault, acknowledged, start, end;
  } cases[] = {
      {"foreign_faults_sta_ForeignFaultDeviceError_002", 101, 938, 939, 940},
      {"foreign_faults_sta_ForeignFaultTamper_003", 27, 945, 946, 947},
      {"foreign_faults_sta_ForeignFaultWeakSignal_004", 104, 948, 949, 950},
      {"foreign_faults_sta_ForeignFaultPower_005", 105, 951, 952, 953},
      {"foreign_faults_sta_ForeignFaultDataError_001", 103, 935, 936, 937},
  };
  for (const Case& c : cases) {
    // Both states 1 and 2 raise and clear the same fault through their entry and exit lists.
    const std::string start = "rtStartFault(" + N(c.fault) + ")", end = "rtEndFault(" + N(c.fault) + ")";
    L l;
    // From idle, the acknowledged code leads to state 1 and the plain start leads to state 2.
    l.S(0).On(c.acknowledged, "rtsetstate(1)").On(c.start, "rtsetstate(2)");
    // Only the data fault (103) has a third way in, on 2300, which is also one of the codes the
    // probe below hears.
    if (c.fault == 103) l.On(2300, "rtsetstate(3)");
    // State 1 drops the fault only on kAcknowledge. State 2 drops it only on the fault's own end
    // code.
    l.S(1, start, end).On(kAcknowledge, "rtsetstate").S(2, start, end).On(c.end, "rtsetstate");
    // State 3 adds rtArg1Timer on entry and ends on kTimer or kRedetect.
    // DataFaultStandsForItsTimeOrUntilRedetect sees this fault last 90 seconds.
    if (c.fault == 103) l.S(3, start + "; rtArg1Timer", end).On({kTimer, kRedetect}, "rtsetstate");
    ExpectListing(c.machine, l.str());
  }
}

// Exclusive inputs 30-34, built from their rules: input k's first state
// (ended by 852) takes plain starts, its second (ended by Acknowledge)
// acknowledged ones; another input's start moves the call, a prioritized one
// only towards a higher input; the own other kind switches states.
TEST(ForeignMachineTables, ExclusiveInputsFollowTheirRules) {
  struct Kind {
    int plain, prioritized;  // start codes of input 30
    // 1 selects an input's first state and 2 its second, in the numbering of state_of.
    int state;               // 1 first, 2 second state of an input
  };
  // The first kind has plain 847 and prioritized 918. The second kind has plain 923 and
  // prioritized 928. Input 31 thus uses 848, 919, 924 and 929.
  const Kind kinds[] = {{847, 918, 1}, {923, 928, 2}};
  // Input 30 + k owns states 2k + 1 and 2k + 2, so input 31 (k = 1) has states 3 and 4. State 0 is
  // idle, so the states run from 0 to 10.
  auto state_of = [](int k, int which) { return 2 * k + which; };  // k = input - 30
  L l;
  l.S(0);
  // From idle, any start of any input, plain or prioritized, starts that input's call and enters
  // the state of that kind.
  for (int k = 0; k < 5; ++k)
    for (const Kind& kind : kinds)
      l.On({kind.plain + k, kind.prioritized + k},
           "rtStartCall(" + N(30 + k) + "); rtsetstate(" + N(state_of(k, kind.state)) + ")");
  // The states are emitted in number order, j = 0..4 with the first kind before the second, so S()
  // sees 1, 2, ..., 10 as the listing requires.
  for (int j = 0; j < 5; ++j) {
    for (const Kind& active : kinds) {
      l.S(state_of(j, active.state));
      for (int k = 0; k < 5; ++k) {
        if (k == j) {
          // For its own input, only the other kind's codes count. They switch between the input's
          // two states and leave the call as it is.
          const Kind& other = kinds[active.state == 1 ? 1 : 0];
          l.On({other.plain + j, other.prioritized + j}, "rtsetstate(" + N(state_of(j, other.state)) + ")");
          continue;
        }
        // Another input's plain start always moves the call from 30 + j to 30 + k. A prioritized
        // start does so only for a higher input (k > j): in state 3 (input 31), 918 for input 30
        // is ignored.
        const std::string swap = "rtSwapCall(" + N(30 + j) + ", " + N(30 + k) + "); rtsetstate(";
        for (const Kind& kind : kinds) l.On(kind.plain + k, swap + N(state_of(k, kind.state)) + ")");
        if (k > j)
          for (const Kind& kind : kinds) l.On(kind.prioritized + k, swap + N(state_of(k, kind.state)) + ")");
      }
      // The first state ends on 852 and the second on kAcknowledge. Either one ends the call and
      // returns to idle.
      l.On(active.state == 1 ? 852 : kAcknowledge, "rtEndCall(" + N(30 + j) + "); rtsetstate");
    }
  }
  ExpectListing("foreign_exclusive_sta_ForeignExclusiveInputs_000", l.str());
}

// Replaces whole numbers of a listing by others.
std::string Renumber(std::string text, const std::vector<std::pair<int, int>>& map) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A digit after a letter belongs to an identifier and is copied unchanged. Later digits of a
    // number are consumed with its first digit, so each number is looked up once as a whole.
    if (!isdigit(static_cast<unsigned char>(text[i])) || (i > 0 && isalnum(static_cast<unsigned char>(text[i - 1])))) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // std::stoi throws std::out_of_range on a run of digits too long for an int.
    int value = std::stoi(text.substr(i, j - i));
    // The pairs are applied in order without stopping, so a value mapped onto another pair's
    // "from" would be mapped again. No "to" in the map used here is also a "from".
    for (const auto& [from, to] : map)
      if (value == from) value = to;
    out += std::to_string(value);
    i = j;
  }
  return out;
}

TEST(ForeignMachineTables, SecondOverridablePairIsTheFirstWithItsOwnCodesAndInputs) {
  // Each code of the first pair moves up by one (911 becomes 912, 1894 becomes 1895). The inputs
  // move up by three (45 becomes 48, 47 becomes 50, 46 becomes 49).
  const std::vector<std::pair<int, int>> map = {{911, 912},   {913, 914},   {915, 916},   {1894, 1895},
                                                {1896, 1897}, {1898, 1899}, {1900, 1901}, {1902, 1903},
                                                {1904, 1905}, {45, 48},     {47, 50},     {46, 49}};
  const MachineDef* first = Machine_("foreign_overridable_sta_OverrideableInput_45_47_000");
  const MachineDef* overriding = Machine_("foreign_overridable_sta_OverridingInput_46_001");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(overriding, nullptr);
  // Each of the two first listings, renumbered, must equal the generated table of its counterpart
  // in the second pair.
  ExpectListing("foreign_overridable_sta_OverrideableInput_48_50_002", Renumber(Listing(first), map));
  ExpectListing("foreign_overridable_sta_OverridingInput_49_003", Renumber(Listing(overriding), map));
  // The renumbering changes the states' numbers nowhere: S1-S3 stay.
  EXPECT_NE(Listing(first).find("rtsetstate(3)"), std::string::npos);
}

// ---------------------------------------------------------------- running

struct Seen {
  int code;
  int line, address;
  // The event's code, its destination line and address, and its two data words. For a station
  // probe, the line is the station's port.
  int32_t data1, data2;
};
// Filled by ProbeRecord and cleared by SetUp, Make and the tests, so each check sees only what
// followed the last clear.
std::vector<Seen> g_seen;

void ProbeRecord(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // Runs as the probe machine's action on the event being dispatched. Without a current event,
  // nothing is recorded.
  if (CurrentEvent != nullptr)
    g_seen.push_back({CurrentEvent->type, CurrentEvent->dst_line, CurrentEvent->dst_address, CurrentEvent->data1,
                      CurrentEvent->data2});
}

// Hears the codes the foreign machines queue for themselves and the presence notices.
const ProbeMachine kProbe({1714, 1715, 1716, 1717, 1718, 1719, 1740, 1741, 1874, 942, 944, 2300, 847, 849, 850, 852},
                          &ProbeRecord);

// Device type of the station probes. Presence notices arrive at the probe whose line is the
// station's port.
constexpr int kStationType = 60;
// Record 7 is the device under test. Record 9 is a second foreign record placed at location B,
// which detections name as a locator.
constexpr int kIndex = 7, kLocator = 9;
constexpr int kLocationA = 40, kLocationB = 41;
// The stations at locations A and B (port, address on this module).
constexpr int kStationAPort = 2, kStationAAddress = 5, kStationBPort = 3, kStationBAddress = 6;

const char* const kExclusive = "foreign_exclusive_sta_ForeignExclusiveInputs_000";
const char* const kLocation = "foreign_location_sta_LocationUpdater_000";

// Each test gets a fresh engine on module 79 with a fake clock, a call map where input n raises
// type 100 + n, records 7 and 9, and stations at A and B. Record fields the machines read at start
// must be set before Make.
class ForeignRun : public ::testing::Test {
 protected:
  void SetUp() override {
    MyModule = 79;
    // The hooks are saved because InstallDeviceLifecycleHooks replaces them, and TearDown puts
    // them back for the next test.
    saved_hooks_ = GetEngineHooks();
    ResetEngine();
    InstallDeviceLifecycleHooks();
    // A fixed starting time keeps the timer expiries the tests count repeatable.
    clock_.Set(1765724692, 1000);
    SetClockSource(&clock_);
    ClearAnnunLists();
    g_seen.clear();
    // The line and address of foreign index 7. Every Send targets them, and Records filters on
    // them.
    ASSERT_EQ(ForeignPortAddress(kIndex, &line_, &address_), 0);
    auto* map = Add<dbrec::CallMapping>(db_, dbtable::CallMapping);
    map->MapIndex = 1;
    // Input i raises call type and escalation type 100 + i, so input 30 shows as 130 in Calls().
    for (int i = 0; i < 64; ++i) map->CallTypes[i] = map->EscTypes[i] = static_cast<uint8_t>(100 + i);
    device_rec_ = AddForeign(kIndex);
    // Record 9 at location B is what a detection naming locator 9 resolves to.
    AddForeign(kLocator)->Location = kLocationB;
    AddStation(kLocationA, kStationAPort, kStationAAddress);
    AddStation(kLocationB, kStationBPort, kStationBAddress);
  }
  void TearDown() override {
    ResetEngine();
    ClearAnnunLists();
    GetEngineHooks() = saved_hooks_;
    SetClockSource(nullptr);
  }

  dbrec::ForeignDevice* AddForeign(int index) {
    auto* f = Add<dbrec::ForeignDevice>(db_, dbtable::ForeignDevice);
    f->Index = static_cast<uint16_t>(index);
    f->Enabled = 1;
    f->CallMapIndex = 1;
    // 0xffff is what the tests read as no location.
    f->Location = 0xffff;
    f->LocationSide = 2;
    return f;
  }
  void AddStation(int location, int port, int address) {
    auto* sl = Add<dbrec::StationLocation>(db_, dbtable::StationLocation);
    sl->StationModule = 79;
    // Port and address share one byte as port * 32 + address: station A is 2 * 32 + 5 = 69, and
    // station B is 3 * 32 + 6 = 102.
    sl->StationIndex = static_cast<uint8_t>(port * 32 + address);
    sl->Location = static_cast<uint16_t>(location);
  }
  // The device is owned by a staff member of that type.
  void OwnedByStaffOfType(int type) {
    auto* s = Add<dbrec::Staff>(db_, dbtable::Staff);
    s->Index = 12;
    s->Type = static_cast<uint8_t>(type);
    s->Active = 1;
    auto* a = Add<dbrec::DeviceAssignment>(db_, dbtable::DeviceAssignment);
    // Ties device 7 to staff 12. A staff type and the device type then decide whether the location
    // machine notifies, as the location tests show.
    a->DeviceIndex = kIndex;
    a->DeviceType = 4;
    a->OwnerType = 0;
    a->OwnerIndex = 12;
  }

  // The foreign device (with the Vayyar co-device when asked), a probe on it
  // and probes on the two stations.
  void Make(bool vayyar = false) {
    device_ = InstantiateDeviceNamed("ForeignDevice", 79, 255, line_, address_, line_, address_, 0);
    ASSERT_NE(device_, nullptr);
    if (vayyar) {
      vayyar_ = InstantiateDeviceNamed("Vayyar", 79, 255, line_, address_, line_, address_, 1);
      ASSERT_NE(vayyar_, nullptr);
      // Links the co-device to the foreign device. The tests then see the co-device's sensor
      // reports raise calls and faults for this place.
      SetCoDevice(device_, vayyar_);
    }
    // Send addresses type 75, so this probe shares the foreign device's place and hears what its
    // machines queue there.
    probe_def_ = {"Probe", kProbe.machines(), nullptr, nullptr, 75};
    ASSERT_NE(InstantiateDevice(&probe_def_, 79, 255, line_, address_, line_, address_, 0), nullptr);
    station_def_ = {"StationProbe", kProbe.machines(), nullptr, nullptr, kStationType};
    // One probe per station, at the station's port and address, so a notice shows up with the port
    // as its line.
    for (auto [port, address] : {std::pair{kStationAPort, kStationAAddress}, {kStationBPort, kStationBAddress}})
      ASSERT_NE(InstantiateDevice(&station_def_, 79, 255, port, address, port, address, 0), nullptr);
    // Lets start-up events and the first timer service run, then forgets what they queued, so each
    // test sees only its own events.
    RunQueuedEvents();
    ServiceTimers();
    g_seen.clear();
  }

  // An event to a device of this test's place (or another line and address).
  void SendTo(int type, int code, int32_t data1 = 0, int32_t data2 = 0, int side = 2, int line = -1, int address = -1) {
    // Zero-initialised, so the fields not set here, such as the source, stay 0.
    EVTMSG e = {};
    e.type = code;
    e.data1 = data1;
    e.data2 = data2;
    // Side 2 is the default for tests that do not care about sides. The sided test sends 0 and 1.
    e.side = static_cast<uint8_t>(side);
    e.dst_module = 79;
    e.dst_type = static_cast<uint8_t>(type);
    e.dst_line = static_cast<uint8_t>(line >= 0 ? line : line_);
    e.dst_address = static_cast<uint8_t>(address >= 0 ? address : address_);
    // DispatchEvent delivers only this event. RunQueuedEvents then runs whatever the machines
    // queued in answer, such as swaps and notices, so every check after a send sees the settled
    // result.
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
  }
  void Send(int code, int32_t data1 = 0, int32_t data2 = 0, int side = 2) { SendTo(75, code, data1, data2, side); }
  // A report of the Vayyar sensor, to the co-device.
  void SendVayyar(int code) { SendTo(76, code); }

  // One second per step, so each timer due in that second is served and its follow-up events run
  // before the clock moves on.
  void Wait(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      ServiceTimers();
      RunQueuedEvents();
    }
  }

  Machine* MachineOf(Device* device, const std::string& table_name) {
    // The machine is found by the name of its table. A missing machine fails the test and yields
    // null.
    for (Machine* m = device->machines; m != nullptr; m = m->next)
      if (table_name == m->definition->name) return m;
    ADD_FAILURE() << "no machine " << table_name;
    return nullptr;
  }
  int StateOf(const std::string& table_name, Device* device = nullptr) {
    Machine* m = MachineOf(device != nullptr ? device : device_, table_name);
    if (m == nullptr || m->state == nullptr) return -1;
    // The state's index in its table, which is the number rtsetstate uses. The result is -1 when
    // the machine is missing or has no current state.
    return static_cast<int>(m->state - m->definition->states);
  }

  // Types of this device's records in a list: calls raise 100 + input.
  std::vector<int> Records(LCell* list) const {
    std::vector<int> out;
    for (LCell* c = list; c != nullptr; c = c->next) {
      const auto* r = static_cast<const ANNUNEVT*>(c->item);
      // Only records whose source is this device's line and address count, and data1 carries the
      // call or fault type.
      if (r->net.event.src_line == line_ && r->net.event.src_address == address_) out.push_back(r->net.event.data1);
    }
    return out;
  }
  std::vector<int> Calls() const { return Records(CallList); }
  // Faults but the orphan fault (13): no monitor covers this test's device.
  std::vector<int> Faults() const {
    std::vector<int> out = Records(FaultList);
    // std::erase removes every 13, so no order or count of orphan records can disturb the
    // comparison.
    std::erase(out, 13);
    return out;
  }

  // Presence notices as (code, station port) in order.
  std::vector<std::pair<int, int>> Notices() const {
    std::vector<std::pair<int, int>> out;
    for (const Seen& s : g_seen)
      if (s.code >= 1714 && s.code <= 1719) out.push_back({s.code, s.line});
    return out;
  }
  int CountSeen(int code) const {
    int n = 0;
    for (const Seen& s : g_seen) n += s.code == code;
    return n;
  }

  FakeClockSource clock_;
  EngineHooks saved_hooks_;
  // db_ is declared before scope_, so it is built first and destroyed last. The scope therefore
  // makes it the current database for the fixture's whole life.
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  // Points into db_. The tests change it before Make and read it back after sends.
  dbrec::ForeignDevice* device_rec_ = nullptr;
  // Kept as fields because the probe devices made in Make refer to these definitions after Make
  // returns.
  DeviceDef probe_def_ = {}, station_def_ = {};
  Device* device_ = nullptr;
  Device* vayyar_ = nullptr;
  int line_ = 0, address_ = 0;
};

TEST_F(ForeignRun, BadgeMovingBetweenLocationsTellsTheStationsItLeavesAndReaches) {
  // Device type 4 owned by staff type 2 is a set-up in which the location machine tracks and
  // notifies.
  device_rec_->DeviceType = 4;
  OwnedByStaffOfType(2);
  Make();
  // State 1 is the state in which the location machine tracks.
  // StaffWithoutNoticeTypeAndFixedDevicesSendNothing shows set-ups that leave it in state 0 or
  // keep it quiet.
  ASSERT_EQ(StateOf(kLocation), 1);
  EXPECT_EQ(device_rec_->Location, 0xffff);

  // The tests send 908 with the new location in data2.
  Send(908, 0, kLocationA);
  EXPECT_EQ(device_rec_->Location, kLocationA);
  // Reaching A sends 1716 to station A alone.
  EXPECT_EQ(Notices(), (std::vector<std::pair<int, int>>{{1716, kStationAPort}}));
  g_seen.clear();
  Send(908, 0, kLocationB);
  EXPECT_EQ(device_rec_->Location, kLocationB);
  // A move sends 1717 to the station left, then 1716 to the station reached, in that order.
  EXPECT_EQ(Notices(), (std::vector<std::pair<int, int>>{{1717, kStationAPort}, {1716, kStationBPort}}));
  g_seen.clear();
  Send(908, 0, kLocationB);  // the same place again: nothing
  EXPECT_TRUE(Notices().empty());

  // Sixty seconds without a report: the leaving notice, no location.
  Wait(59);
  EXPECT_TRUE(Notices().empty());
  // The 60th quiet second times out the location: the device leaves B, and its record goes back to
  // 0xffff.
  Wait(1);
  EXPECT_EQ(Notices(), (std::vector<std::pair<int, int>>{{1717, kStationBPort}}));
  EXPECT_EQ(device_rec_->Location, 0xffff);
}

TEST_F(ForeignRun, DetectionByALocatorTakesTheLocatorsLocation) {
  // Device type 1 with staff type 3 uses the locator path and its own pair of notice codes.
  device_rec_->DeviceType = 1;
  OwnedByStaffOfType(3);
  Make();
  // 909 names a locator's index in data2. The device takes that record's location (B for record 9)
  // and sends 1718 rather than 1716.
  Send(909, 0, kLocator);
  EXPECT_EQ(device_rec_->Location, kLocationB);
  EXPECT_EQ(Notices(), (std::vector<std::pair<int, int>>{{1718, kStationBPort}}));
  g_seen.clear();
  Send(909, 0, 4000);  // no such locator: the location clears
  EXPECT_EQ(device_rec_->Location, 0xffff);
  // The leave notice of this path is 1719.
  EXPECT_EQ(Notices(), (std::vector<std::pair<int, int>>{{1719, kStationBPort}}));
}

TEST_F(ForeignRun, LocationOutsideSixteenBitsReadsAsNone) {
  device_rec_->DeviceType = 2;
  OwnedByStaffOfType(1);
  Make();
  Send(908, 0, kLocationA);
  g_seen.clear();
  // Cut to 16 bits this would be location A's neighbour B: it must not move.
  Send(908, 0, 0x10000 + kLocationB);
  // The out-of-range value clears the location instead of being cut to 16 bits.
  EXPECT_EQ(device_rec_->Location, 0xffff);
  // In this set-up (device type 2, staff type 1), leaving is told with 1715.
  EXPECT_EQ(Notices(), (std::vector<std::pair<int, int>>{{1715, kStationAPort}}));
}

TEST_F(ForeignRun, StaffWithoutNoticeTypeAndFixedDevicesSendNothing) {
  struct Case {
    int device_type, staff_type;
    int state;
  } cases[] = {{3, -1, 1}, {3, 4, 1}, {0, 2, 0}};  // an owner stays once added
  for (const Case& c : cases) {
    // The traced value is device_type * 10 + staff_type: 29, 34 and 2 for the three cases.
    SCOPED_TRACE(c.device_type * 10 + c.staff_type);
    // Only the engine is reset. Database records stay, so the staff added in one case is still
    // there in the next.
    ResetEngine();
    g_seen.clear();
    device_rec_->DeviceType = static_cast<uint8_t>(c.device_type);
    // Reset by hand because the previous case moved it to A.
    device_rec_->Location = 0xffff;
    if (c.staff_type >= 0) OwnedByStaffOfType(c.staff_type);
    Make();
    EXPECT_EQ(StateOf(kLocation), c.state);
    Send(908, 0, kLocationA);
    EXPECT_TRUE(Notices().empty());
    // In state 1 the location still updates, silently. In state 0 it is not taken at all.
    EXPECT_EQ(device_rec_->Location, c.state == 1 ? kLocationA : 0xffff);
  }
}

TEST_F(ForeignRun, ExclusiveInputsMoveOneCall) {
  Make();
  Send(847);  // plain 30
  EXPECT_EQ(Calls(), std::vector<int>{130});
  Send(919);  // prioritized 31 over 30: moves
  EXPECT_EQ(Calls(), std::vector<int>{131});
  // State 3 is input 31's first state: 2 * 1 + 1.
  EXPECT_EQ(StateOf(kExclusive), 3);
  Send(918);  // prioritized 30 under 31: ignored
  EXPECT_EQ(Calls(), std::vector<int>{131});
  EXPECT_EQ(StateOf(kExclusive), 3);
  Send(847);  // plain 30: back
  EXPECT_EQ(Calls(), std::vector<int>{130});
  // Plain 30 from input 31 is a lower input, but a plain start moves the call either way.
  EXPECT_EQ(StateOf(kExclusive), 1);
  Send(923);  // acknowledged 30: same call, ended by Acknowledge now
  // Same input, other kind: the state changes, but no call is raised or ended.
  EXPECT_EQ(StateOf(kExclusive), 2);
  // 852 ends only the first state, so in state 2 it changes nothing.
  Send(852);
  EXPECT_EQ(Calls(), std::vector<int>{130});
  Send(kAcknowledge);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(StateOf(kExclusive), 0);
}

TEST_F(ForeignRun, SidedInputsHearOnlyTheirSide) {
  Make();
  struct Case {
    int start, side;
    bool calls;
  } cases[] = {{854, 1, false}, {854, 0, true}, {859, 0, false}, {859, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " side " + std::to_string(c.side));
    // 854 is input 35 and 859 is input 40 in the start/stop tables. Here side 0 reaches 854 and
    // side 1 reaches 859.
    Send(c.start, 0, 0, c.side);
    EXPECT_EQ(Calls().size(), c.calls ? 1u : 0u);
    Send(831, 0, 0, c.side);  // ends every start/stop input
    EXPECT_TRUE(Calls().empty());
  }
}

TEST_F(ForeignRun, SupervisionFaultAfterTheDevicesTimeout) {
  // The supervision period comes from the device record, in seconds.
  device_rec_->Timeout = 30;
  Make();
  const char* const kSupervision = "foreign_faults_sta_Supervision_000";
  // 933 counts as a report here. The first one puts supervision in state 1 and arms the 30
  // seconds.
  Send(933);
  EXPECT_EQ(StateOf(kSupervision), 1);
  Wait(29);
  Send(933);  // a report in time re-arms the 30 s
  Wait(29);
  EXPECT_TRUE(Faults().empty());
  Wait(1);
  // Fault 26 is raised 30 seconds after the last report.
  EXPECT_EQ(Faults(), std::vector<int>{26});
  // Any report clears the supervision fault.
  Send(933);
  EXPECT_TRUE(Faults().empty());
}

TEST_F(ForeignRun, ThirdLowBatteryReportAnHourApartRaisesTheFault) {
  Make();
  // The report times are 0, 1800 (too soon), 3600 and 7200: the ones an hour apart are 0, 3600 and
  // 7200.
  Send(943);
  Wait(1800);
  Send(943);  // too soon: does not count
  Wait(1800);
  Send(943);  // the second
  EXPECT_TRUE(Faults().empty());
  Wait(3600);
  Send(943);  // the third
  // The third counted report raises fault 23 and sets the record's BatteryLow flag.
  EXPECT_EQ(Faults(), std::vector<int>{23});
  EXPECT_EQ(device_rec_->BatteryLow, 1);
  // 944 drops both the fault and the flag.
  Send(944);
  EXPECT_TRUE(Faults().empty());
  EXPECT_EQ(device_rec_->BatteryLow, 0);
}

TEST_F(ForeignRun, DataFaultStandsForItsTimeOrUntilRedetect) {
  Make(true);
  // 715 from the co-device raises fault 103 for this place.
  SendVayyar(715);
  EXPECT_EQ(Faults(), std::vector<int>{103});
  Wait(89);
  EXPECT_EQ(Faults(), std::vector<int>{103});
  // The fault stands for exactly 90 seconds: still there after 89, gone at 90.
  Wait(1);
  EXPECT_TRUE(Faults().empty());
  SendVayyar(715);
  EXPECT_EQ(Faults(), std::vector<int>{103});
  // kRedetect ends the fault before its time.
  Send(kRedetect);
  EXPECT_TRUE(Faults().empty());
}

TEST_F(ForeignRun, FallStagesMoveTheCallAndAcknowledgeEndsIt) {
  Make(true);
  const char* const kFall = "vayyar_fall_sta_FallTracker_000";
  // The stages map to the exclusive inputs 30, 32 and 33. Each new stage moves the one call
  // instead of adding another.
  SendVayyar(701);
  EXPECT_EQ(Calls(), std::vector<int>{130});
  SendVayyar(702);
  EXPECT_EQ(Calls(), std::vector<int>{132});
  SendVayyar(703);
  EXPECT_EQ(Calls(), std::vector<int>{133});
  EXPECT_EQ(StateOf(kFall, vayyar_), 4);
  // kAcknowledge sent to the foreign device ends the call, returns the tracker to state 0 and
  // leaves the exclusive machine idle.
  Send(kAcknowledge);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(StateOf(kFall, vayyar_), 0);
  EXPECT_EQ(StateOf(kExclusive), 0);
}

// On-ground reports raise input 6 while suspected and input 7 while calling;
// each path ends with no call, and the calling stage records how it ended.
TEST_F(ForeignRun, OnGroundStagesRaiseInputsSixAndSeven) {
  // Sensor codes of the on-ground tracker. kLocationReset is sent to the foreign device to close
  // the second path.
  constexpr int kSuspected = 709, kCalling = 710, kFinished = 712, kLocationReset = 2285;
  const char* const kOnGround = "vayyar_on_ground_sta_OnGroundTracker_000";
  struct Step {
    int code;
    bool to_sensor;  // a sensor report to the co-device, else an event to the foreign device
    // The exact list of calls expected after the step: 106 and 107 are inputs 6 and 7.
    std::vector<int> calls;
    int state;
  };
  struct Path {
    const char* what;
    std::vector<Step> steps;
    // Empty when the path must produce no "On Ground" record.
    const char* recorded;  // "" when nothing is recorded
  } paths[] = {
      {"suspected, then calling, acknowledged",
       {{kSuspected, true, {106}, 2}, {kCalling, true, {107}, 3}, {kAcknowledge, false, {}, 0}},
       "RecordEvent: 'On Ground Acknowledged'"},
      {"suspected acknowledged, then finished without getting up",
       {{kSuspected, true, {106}, 2},
        {kAcknowledge, false, {}, 1},
        {kFinished, true, {107}, 3},
        {kLocationReset, false, {}, 0}},
       "RecordEvent: 'On Ground Location Reset'"},
      {"suspected, then up again", {{kSuspected, true, {106}, 2}, {711, true, {}, 0}}, ""},
      {"acknowledged early stage, then up again",
       {{kSuspected, true, {106}, 2}, {kAcknowledge, false, {}, 1}, {713, true, {}, 0}},
       ""},
  };
  // Made once for every path, so each path must end in state 0 with no call for the next one to
  // start clean.
  Make(true);
  for (const Path& p : paths) {
    SCOPED_TRACE(p.what);
    // A new capture per path, so the count below covers only this path's records.
    DebugCapture log;
    for (const Step& s : p.steps) {
      SCOPED_TRACE(s.code);
      if (s.to_sensor) {
        SendVayyar(s.code);
      } else {
        Send(s.code);
      }
      EXPECT_EQ(Calls(), s.calls);
      EXPECT_EQ(StateOf(kOnGround, vayyar_), s.state);
    }
    // A path that records must record exactly once, and the others not at all.
    EXPECT_EQ(log.Count("RecordEvent: 'On Ground"), p.recorded[0] != '\0' ? 1 : 0);
    if (p.recorded[0] != '\0') {
      EXPECT_TRUE(log.Contains(p.recorded));
    }
  }
}

TEST_F(ForeignRun, ThreeRebootsWithinFifteenMinutesRaiseTheDeviceError) {
  Make(true);
  // Reboots 899 seconds apart, each just under fifteen minutes after the last. The third raises
  // fault 101.
  SendVayyar(714);
  Wait(899);
  SendVayyar(714);
  Wait(899);
  EXPECT_TRUE(Faults().empty());
  SendVayyar(714);
  EXPECT_EQ(Faults(), std::vector<int>{101});
  Wait(600);
  // A reboot 600 seconds into the fault.
  SendVayyar(714);  // another one: fifteen minutes more
  Wait(899);
  EXPECT_EQ(Faults(), std::vector<int>{101});
  // The fault clears only 900 seconds after the latest reboot, not after the first one.
  Wait(1);
  EXPECT_TRUE(Faults().empty());
}

TEST_F(ForeignRun, OverriddenWithinASecondRaisesNothingElseInput45) {
  // Device 7 overridable, device 8 overriding.
  AddForeign(8);
  int line8 = 0, address8 = 0;
  // The overriding device sits at index 8's own line and address.
  ASSERT_EQ(ForeignPortAddress(8, &line8, &address8), 0);
  Make();
  Device* overriding = InstantiateDeviceNamed("ForeignDevice", 79, 255, line8, address8, line8, address8, 0);
  ASSERT_NE(overriding, nullptr);
  RunQueuedEvents();
  auto both = [&](int code) {
    // Every override event carries 7 and 8 in data1 and data2, and both devices get it in the same
    // second.
    Send(code, kIndex, 8);
    SendTo(75, code, kIndex, 8, 2, line8, address8);
  };
  const char* const kOverridable = "foreign_overridable_sta_OverrideableInput_45_47_000";
  // Not overridden: input 45 after a second.
  Send(911, kIndex, 8);
  EXPECT_EQ(StateOf(kOverridable), 1);
  Wait(1);
  EXPECT_EQ(Calls(), std::vector<int>{145});
  // 915 ends the call.
  Send(915, kIndex, 8);
  EXPECT_TRUE(Calls().empty());
  // Overridden: the overriding device's input 46 and nothing here.
  both(911);
  // The override in the same second returns the overridable machine to idle before its second runs
  // out.
  EXPECT_EQ(StateOf(kOverridable), 0);
  EXPECT_EQ(StateOf("foreign_overridable_sta_OverridingInput_46_001", overriding), 1);
  Wait(2);
  // Past the second, still no call for device 7. The overriding device's call is at index 8's
  // place, which Calls() does not look at.
  EXPECT_TRUE(Calls().empty());
  both(915);
  EXPECT_EQ(StateOf("foreign_overridable_sta_OverridingInput_46_001", overriding), 0);
}

}  // namespace
