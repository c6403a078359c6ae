// The transmitter input machines: every template instance and every machine
// without a template read back from the generated tables, then run on real
// transmitter devices.
#include <gtest/gtest.h>

#include <algorithm>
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

// Events named inside machine names.
constexpr int kAlarmOn = 1007, kAlarmOff = 1008, kAlarmAltOn = 1009, kAlarmAltOff = 1010, kTamperOn = 1011;
// Check-in forwarders queue kCheckIn, and a check-in machine's state 1 waits for it.
constexpr int kCheckIn = 1017, kTestOn = 1024, kTestOff = 1025;
constexpr int kRondishTracking = 1043, kRondishReset = 1044, kRondishLowBatt = 1045, kRondishCall = 1046;
constexpr int kRondishEmerg = 1047, kRondishFall = 1048, kRondishCheckIn = 1049, kRondishRounding = 1050;
constexpr int kHandsetRemove = 1056, kHandsetRestore = 1057, kHandsetAcknowledge = 1058;
// kResetButton and kAcknowledge also end a missed check-in. TimerOf hands kTimer to one machine
// directly.
constexpr int kResetButton = 15, kAcknowledge = 352, kTimer = 302;
// Queued by rtQueueUnlessScheduledIgnore only when no ignore shift covers the transmitter. The
// scheduled-ignore machines start their call on these codes alone.
constexpr int kAlarmNotIgnored = 1809, kAcknowledgedAlarmNotIgnored = 1810;
constexpr int kRoundingEvent = 2249, kRondishResetSeen = 2273, kLocationResetRequest = 2284;
constexpr int kLowBatteryOn = 1013, kLowBatteryOff = 1014, kSupervision = 1003, kSignalStrength = 1019;
// The tests send these themselves to end or restart the reset keep-out instead of waiting for it.
constexpr int kKeepoutOver = 2216, kKeepoutRestarted = 2217;

// ---------------------------------------------------------------- templates

std::string CheckInListing(int n) {
  // State 0 looks at the schedule every 30 seconds. 1596 sets the check-in timer and enters state
  // 1, where a check-in is recorded and returns to 0. A timeout in state 1 leads to state 2, which
  // holds the input's call until a check-in, the reset button or an acknowledge.
  return L()
      .S(0, "rtTimer(30)")
      .On(kTimer, "rtCheckCheckInSchedule; rtTimer(30)")
      .On(1596, "rtSetCheckInTimer; rtsetstate(1)")
      .S(1)
      .On(kCheckIn, "rtRecordEvent(\"Check In\"); rtsetstate")
      .On(kTimer, "rtsetstate(2)")
      .S(2, "rtStartCall(" + N(n) + ")", "rtEndCall(" + N(n) + ")")
      .On(kCheckIn, "rtsetstate")
      .On(kResetButton, "rtsetstate")
      .On(kAcknowledge, "rtsetstate")
      .str();
}

TEST(InputMachineTables, CheckInMachines) {
  struct Case {
    const char* machine;
    int input;
  } cases[] = {
      {"inovonics_sta_CheckIn2_001", 2},
      {"inovonics_sta_CheckIn9_007", 9},
      {"rondish_universal_common_sta_CheckIn3_001", 3},
      {"foreign_sta_CheckIn61_000", 61},
  };
  // All four instances share one listing and differ only in the input number.
  for (const Case& c : cases) ExpectListing(c.machine, CheckInListing(c.input));
}

TEST(InputMachineTables, AlarmInput) {
  struct Case {
    const char* machine;
    int on, off, input;
  } cases[] = {
      {"inovonics_sta_AlarmInput_AlarmOn_AlarmOff_0_003", kAlarmOn, kAlarmOff, 0},
      {"inovonics_sta_AlarmInput_TestOn_TestOff_8_019", kTestOn, kTestOff, 8},
      {"inovonics_sta_AlarmInput_AlarmAltOn_AlarmAltOff_8_010", kAlarmAltOn, kAlarmAltOff, 8},
  };
  for (const Case& c : cases) {
    // The call starts on the way out of state 0 and ends only on state 3's timer. Moving back to
    // state 1 from 2 or 3 therefore never raises a second call. State 1 covers the keep-out, state
    // 2 waits for the release, and state 3 gives a new press 2 seconds to resume.
    ExpectListing(c.machine, L().S(0)
                                 .On(c.on, "rtStartCall(" + N(c.input) + "); rtsetstate(1)")
                                 .S(1, "rtTransmitterResetTimer")
                                 .On({c.on, kKeepoutRestarted}, "rtTransmitterResetTimer")
                                 .On({kTimer, kKeepoutOver}, "rtsetstate(2)")
                                 .S(2)
                                 .On({c.on, kKeepoutRestarted}, "rtsetstate(1)")
                                 .On(c.off, "rtsetstate(3)")
                                 .S(3, "rtTimer(2)")
                                 .On(kTimer, "rtEndCall(" + N(c.input) + "); rtsetstate")
                                 .On(c.on, "rtsetstate(1)")
                                 .str());
  }
}

TEST(InputMachineTables, AcknowledgedAlarmInput) {
  struct Case {
    const char* machine;
    int on, input;
  } cases[] = {
      {"inovonics_sta_AcknowledgedAlarmInput_AlarmOn_0_000", kAlarmOn, 0},
      {"inovonics_sta_AcknowledgedAlarmInput_AlarmAltOn_1_011", kAlarmAltOn, 1},
  };
  for (const Case& c : cases) {
    // The call is tied to state 1's entry and exit lists. Only kAcknowledge leaves the state, so
    // repeated presses change nothing.
    ExpectListing(c.machine, L().S(0)
                                 .On(c.on, "rtsetstate(1)")
                                 .S(1, "rtStartCall(" + N(c.input) + ")", "rtEndCall(" + N(c.input) + ")")
                                 .On(kAcknowledge, "rtsetstate")
                                 .str());
  }
}

std::string AckScheduledIgnoreListing(int on, int input, int e) {
  // A press does not move state 0: it only queues e, unless a shift ignores it. Only e starts the
  // call, so a press during a shift is dropped rather than held.
  return L()
      .S(0)
      .On(on, "rtQueueUnlessScheduledIgnore(" + N(e) + ")")
      .On(e, "rtsetstate(1)")
      .S(1, "rtStartCall(" + N(input) + ")", "rtEndCall(" + N(input) + ")")
      .On(kAcknowledge, "rtsetstate")
      .str();
}

TEST(InputMachineTables, AcknowledgedAlarmInputWithScheduledIgnore) {
  struct Case {
    const char* machine;
    int on, input, event;
  } cases[] = {
      {"inovonics_sta_AcknowledgedAlarmInputWithScheduledIgnore_AlarmOn_0_AcknowledgedAlarmNotIgnored_004", kAlarmOn, 0,
       kAcknowledgedAlarmNotIgnored},
      {"inovonics_sta_AcknowledgedAlarmInputWithScheduledIgnore_AlarmOn_2_AcknowledgedAlarmNotIgnored_006", kAlarmOn, 2,
       kAcknowledgedAlarmNotIgnored},
      {"inovonics_sta_AcknowledgedAlarmInputWithScheduledIgnore_AlarmOn_0_AlarmNotIgnored_012", kAlarmOn, 0,
       kAlarmNotIgnored},
  };
  // The third instance waits on kAlarmNotIgnored instead of the acknowledged variant of the event.
  for (const Case& c : cases) ExpectListing(c.machine, AckScheduledIgnoreListing(c.on, c.input, c.event));
}

TEST(InputMachineTables, AlarmInputWithScheduledIgnore) {
  struct Case {
    const char* machine;
    int on, off, input, event;
  } cases[] = {
      {"inovonics_sta_AlarmInputWithScheduledIgnore_AlarmOn_AlarmOff_0_AlarmNotIgnored_005", kAlarmOn, kAlarmOff, 0,
       kAlarmNotIgnored},
      {"inovonics_sta_AlarmInputWithScheduledIgnore_AlarmOn_AlarmOff_2_AcknowledgedAlarmNotIgnored_013", kAlarmOn,
       kAlarmOff, 2, kAcknowledgedAlarmNotIgnored},
  };
  for (const Case& c : cases) {
    // Asking again means queueing the not-ignored event. It arrives only if no shift covers the
    // transmitter at that moment.
    const std::string queue = "rtQueueUnlessScheduledIgnore(" + N(c.event) + ")";
    const std::string start = "rtStartCall(" + N(c.input) + ")";
    // State 1 is the keep-out before a call and state 2 the held press, asked again every 30
    // seconds. States 3 and 4 call during and after the keep-out. State 5 is a release with 2
    // seconds to come back. A release from state 2 goes idle without any call ever starting.
    ExpectListing(c.machine, L().S(0)
                                 .On(c.on, "rtsetstate(1)")
                                 .S(1, "rtTransmitterResetTimer; " + queue)
                                 .On({c.on, kKeepoutRestarted}, "rtTransmitterResetTimer; " + queue)
                                 .On(c.event, start + "; rtsetstate(3)")
                                 .On({kTimer, kKeepoutOver}, "rtsetstate(2)")
                                 .S(2, queue + "; rtTimer(30)", "rtTimer")
                                 .On(kTimer, queue + "; rtTimer(30)")
                                 .On(c.event, start + "; rtsetstate(4)")
                                 .On({c.on, kKeepoutRestarted}, "rtsetstate(1)")
                                 .On(c.off, "rtsetstate")
                                 .S(3)
                                 .On({c.on, kKeepoutRestarted}, "rtTransmitterResetTimer")
                                 .On({kTimer, kKeepoutOver}, "rtsetstate(4)")
                                 .S(4)
                                 .On({c.on, kKeepoutRestarted}, "rtTransmitterResetTimer; rtsetstate(3)")
                                 .On(c.off, "rtsetstate(5)")
                                 .S(5, "rtTimer(2)")
                                 .On(kTimer, "rtEndCall(" + N(c.input) + "); rtsetstate")
                                 .On(c.on, queue)
                                 .On(c.event, "rtTransmitterResetTimer; rtsetstate(3)")
                                 .str());
  }
}

TEST(InputMachineTables, DebouncedSensorFaults) {
  struct Case {
    const char* machine;
    int on, off, fault;
  } cases[] = {
      {"inovonics_sta_DirtySensorOn_SM_020", 1020, 1021, 43},
      {"inovonics_sta_DefectiveSensorOn_SM_021", 1022, 1023, 101},
  };
  for (const Case& c : cases) {
    // The fault starts on the way out of state 0 and ends only on state 2's timer. State 2's exit
    // list stops the timer, so returning to state 1 leaves no countdown behind.
    ExpectListing(c.machine, L().S(0)
                                 .On(c.on, "rtStartFault(" + N(c.fault) + "); rtsetstate(1)")
                                 .S(1)
                                 .On(c.off, "rtsetstate(2)")
                                 .S(2, "rtTimer(2)", "rtTimer")
                                 .On(c.on, "rtsetstate(1)")
                                 .On(kTimer, "rtEndFault(" + N(c.fault) + "); rtsetstate")
                                 .str());
  }
}

struct ForwardCase {
  const char* machine;
  int from, to;
};
// Used only by the ForwardEvent table test. Each machine has a single state that forwards every
// time.
const ForwardCase kForwardEvents[] = {
    {"inovonics_sta_ForwardEvent_AlarmOn_CheckIn_002", kAlarmOn, kCheckIn},
    {"inovonics_sta_ForwardEvent_AlarmAltOn_CheckIn_014", kAlarmAltOn, kCheckIn},
    {"inovonics_sta_ForwardEvent_TamperOn_CheckIn_015", kTamperOn, kCheckIn},
    {"rondish_universal_common_sta_ForwardEvent_ResetButton_CheckIn_002", kResetButton, kCheckIn},
    {"rondish_universal_common_sta_ForwardEvent_ResetButton_RoundingEvent_004", kResetButton, kRoundingEvent},
    {"rondish_universal_common_sta_ForwardEvent_RondishLowBatt_LowBatteryOn_005", kRondishLowBatt, kLowBatteryOn},
    {"rondish_universal_common_sta_ForwardEvent_RondishTracking_LowBatteryOff_006", kRondishTracking, kLowBatteryOff},
    {"rondish_multi_sta_ForwardEvent_RondishCheckIn_CheckIn_000", kRondishCheckIn, kCheckIn},
    {"foreign_sta_ForwardEvent_ForeignCheckIn_CheckIn_001", 906, kCheckIn},
    {"foreign_sta_ForwardEvent_ForeignRoundingEvent_RoundingEvent_003", 917, kRoundingEvent},
};

TEST(InputMachineTables, ForwardEvent) {
  for (const ForwardCase& c : kForwardEvents)
    ExpectListing(c.machine, L().S(0).On(c.from, "rtQueueEvent(" + N(c.to) + ")").str());
}

struct ForwardFirstCase {
  const char* machine;
  int from, to, seconds;
};
// ForwardFirstEventPassesOnOnlyTheFirstOfItsPeriod pairs these entries by position with its own
// list of devices, so the order matters.
const ForwardFirstCase kForwardFirstEvents[] = {
    {"inovonics_sta_ForwardFirstEvent_AlarmOn_RoundingEvent_15_009", kAlarmOn, kRoundingEvent, 15},
    {"inovonics_sta_ForwardFirstEvent_AlarmAltOn_RoundingEvent_15_018", kAlarmAltOn, kRoundingEvent, 15},
    {"inovonics_sta_ForwardFirstEvent_TamperOn_RoundingEvent_15_016", kTamperOn, kRoundingEvent, 15},
    {"rondish_universal_common_sta_ForwardFirstEvent_RondishReset_ResetButton_90_000", kRondishReset, kResetButton, 90},
    {"rondish_multi_sta_ForwardFirstEvent_RondishRounding_RoundingEvent_30_001", kRondishRounding, kRoundingEvent, 30},
};

TEST(InputMachineTables, ForwardFirstEvent) {
  for (const ForwardFirstCase& c : kForwardFirstEvents) {
    // The first event is forwarded and starts the period. State 1 has no transition for the event,
    // so repeats are swallowed until the timer returns it to state 0.
    ExpectListing(c.machine, L().S(0)
                                 .On(c.from, "rtQueueEvent(" + N(c.to) + "); rtsetstate(1)")
                                 .S(1, "rtTimer(" + N(c.seconds) + ")")
                                 .On(kTimer, "rtsetstate")
                                 .str());
  }
}

TEST(InputMachineTables, ForwardAsLocationBroadcastRequest) {
  struct Case {
    const char* machine;
    int from;
  } cases[] = {
      {"inovonics_sta_ForwardAsLocationBroadcastRequest_RoundingEvent_LocationResetRequest_017", kRoundingEvent},
      {"rondish_universal_sta_ForwardAsLocationBroadcastRequest_ResetButton_LocationResetRequest_000", kResetButton},
  };
  // Both forward to the location broadcast with kLocationResetRequest as the code asked for.
  for (const Case& c : cases)
    ExpectListing(c.machine,
                  L().S(0).On(c.from, "rtSendLocationBroadcastRequest(" + N(kLocationResetRequest) + ")").str());
}

TEST(InputMachineTables, SimpleRoundingInput) {
  struct Case {
    const char* machine;
    int input;
  } cases[] = {
      {"inovonics_sta_SimpleRoundingInput_10_008", 10},
      {"rondish_universal_common_sta_SimpleRoundingInput_4_003", 4},
      {"foreign_sta_SimpleRoundingInput_59_002", 59},
  };
  for (const Case& c : cases) {
    const std::string n = N(c.input);
    L l;
    // State 0 checks whether rounding is enabled, and only 2256 moves it on. States 1 and 2 are
    // free of calls. Only state 2 records a rounding event and, on its timer, sets the reminder
    // timer and enters state 3.
    l.S(0, "rtCheckRoundingEnabled")
        .On(2256, "rtsetstate(1)")
        .S(1)
        .On(1567, "rtUpdateRounding(1)")
        .On(2243, "rtsetstate(2)")
        .On(2244, "rtsetstate(3)")
        .On(2245, "rtsetstate(4)")
        .S(2)
        .On(1567, "rtUpdateRounding")
        .On(kRoundingEvent, "rtRecordEvent(\"Rounding Event\"); rtUpdateRounding(1)")
        .On(kTimer, "rtSetActiveRoundingReminderTimer; rtsetstate(3)")
        .On(2242, "rtsetstate(1)")
        .On(2244, "rtsetstate(3)")
        .On(2245, "rtsetstate(4)");
    // States 3 and 4 share their transitions. Only state 3 raises the input's call, and each state
    // leaves for the other one on 2245 or 2244 respectively.
    for (int s : {3, 4}) {
      if (s == 3) l.S(3, "rtStartCall(" + n + ")", "rtEndCall(" + n + ")");
      else l.S(4);
      l.On(1567, "rtUpdateRounding(0, 1)")
          .On(kRoundingEvent, "rtRecordEvent(\"Rounding Event\"); rtUpdateRounding(1, 1)")
          .On(kTimer, "rtsetstate(5)")
          .On(2242, "rtsetstate(1)")
          .On(2243, "rtsetstate(2)")
          .On(s == 3 ? 2245 : 2244, s == 3 ? "rtsetstate(4)" : "rtsetstate(3)");
    }
    // State 5 raises the escalated call of the input, and only a late rounding event ends it,
    // returning to state 1.
    l.S(5, "rtStartEscCall(" + n + ")", "rtEndEscCall(" + n + ")")
        .On(kRoundingEvent, "rtRecordEvent(\"Rounding Event Late\"); rtsetstate(1)");
    ExpectListing(c.machine, l.str());
  }
}

// ---------------------------------------------------------------- machines without a template

TEST(InputMachineTables, RondishSupervisionOfEachFamily) {
  struct Case {
    const char* machine;
    std::vector<int> alive;
  } cases[] = {
      {"rondish_universal_common_sta_RondishSupervision_007",
       {kRondishTracking, kRondishReset, kRondishLowBatt, kRondishCall}},
      {"rondish_pendant_sta_RondishSupervision_000",
       {kRondishTracking, kRondishReset, kRondishLowBatt, kRondishCall, kRondishFall}},
      {"rondish_multi_sta_RondishSupervision_003",
       {kRondishTracking, kRondishReset, kRondishLowBatt, kRondishCall, kRondishEmerg, kRondishRounding,
        kRondishCheckIn, kHandsetRemove, kHandsetRestore, kHandsetAcknowledge}},
  };
  // Each family lists the codes that prove the device is alive. Any one of them queues
  // kSupervision and a copy of the event's arguments as kSignalStrength.
  for (const Case& c : cases) {
    L l;
    l.S(0);
    for (int code : c.alive) l.On(code, "rtQueueEvent(1003); rtQueueEventCopyArgs(1019)");
    ExpectListing(c.machine, l.str());
  }
}

TEST(InputMachineTables, RondishRepeater) {
  // The repeater splits the two jobs: 1039 and 1040 only queue kSupervision, and 1038 only the
  // signal-strength copy.
  ExpectListing("rondish_repeater_sta_RondishSupervision_000",
                L().S(0).On({1039, 1040}, "rtQueueEvent(1003)").On(1038, "rtQueueEventCopyArgs(1019)").str());
  struct Case {
    const char* machine;
    int code;
    const char* text;
  } cases[] = {
      {"rondish_repeater_sta_RecordDebouncedRondishRepeaterACFail_001", 1041, "Power Failure"},
      {"rondish_repeater_sta_RecordDebouncedRondishRepeaterLowBatt_002", 1042, "Low Battery"},
  };
  for (const Case& c : cases) {
    // The first report is recorded once. A repeat within 30 seconds only re-arms the timer, so a
    // burst of reports yields a single record.
    ExpectListing(c.machine, L().S(0)
                                 .On(c.code, "rtRecordEvent(\"" + std::string(c.text) + "\"); rtsetstate(1)")
                                 .S(1, "rtTimer(30)")
                                 .On(c.code, "rtTimer(30)")
                                 .On(kTimer, "rtsetstate")
                                 .str());
  }
}

TEST(InputMachineTables, RondishFiltersAndScheduledIgnoreInputs) {
  // Any of three codes queues kRondishResetSeen, which the alarm machines below wait on to end
  // their calls.
  ExpectListing("rondish_filtered_reset_sta_RondishResetFilter_000",
                L().S(0).On({kRondishReset, kRondishTracking, kRondishLowBatt}, "rtQueueEvent(2273)").str());
  // Entry to state 0 checks whether the reset button counts for rounding. Only 2258 moves to state
  // 1, where each press queues a rounding event.
  ExpectListing(
      "rondish_multi_sta_"
      "ForwardEvent_CheckRoundingResetButton_RoundingResetButtonEnabled_ResetButton_RoundingEvent_002",
      L().S(0, "rtCheckRoundingResetButton")
          .On(2258, "rtsetstate(1)")
          .S(1)
          .On(kResetButton, "rtQueueEvent(2249)")
          .str());
  // The call starts only on kAlarmNotIgnored and ends only on kRondishResetSeen.
  ExpectListing("rondish_universal_common_sta_AlarmInputWithScheduledIgnore_008",
                L().S(0)
                    .On(kRondishCall, "rtsetstate(1)")
                    .S(1, "rtQueueUnlessScheduledIgnore(1809)")
                    .On(kRondishCall, "rtQueueUnlessScheduledIgnore(1809)")
                    .On(kAlarmNotIgnored, "rtStartCall; rtsetstate(2)")
                    .S(2)
                    .On(kRondishResetSeen, "rtEndCall; rtsetstate")
                    .str());
  ExpectListing("rondish_universal_common_sta_AcknowledgedAlarmInputWithScheduledIgnore_009",
                AckScheduledIgnoreListing(kRondishCall, 1, kAcknowledgedAlarmNotIgnored));
  // A low-battery message from state 0 counts at once (state 3 queues kLowBatteryOn). After a good
  // report, state 2 waits 43200 seconds (12 hours) and records diagnostic 2. A good report within
  // that time records diagnostic 3 and returns to state 1, which queues kLowBatteryOff again.
  ExpectListing("rondish_pendant_sta_FilteredLowBattery_001",
                L().S(0)
                    .On(kRondishLowBatt, "rtsetstate(3)")
                    .On(kRondishTracking, "rtsetstate(1)")
                    .S(1, "rtQueueEvent(1014)")
                    .On(kRondishLowBatt, "rtsetstate(2)")
                    .S(2, "rtRecordDiagnostic(2); rtTimer(43200)")
                    .On(kTimer, "rtsetstate(3)")
                    .On(kRondishTracking, "rtRecordDiagnostic(3); rtsetstate(1)")
                    .S(3, "rtQueueEvent(1013)")
                    .On(kRondishTracking, "rtsetstate(1)")
                    .str());
}

TEST(InputMachineTables, RondishAlarms) {
  struct Case {
    const char* machine;
    const char* kind;
    std::initializer_list<int> calls;
  } cases[] = {
      {"rondish_pendant_sta_Alarms_002", "Pendant", {kRondishCall, kRondishFall}},
      {"rondish_bath_sta_Alarms_000", "Bath", {kRondishCall}},
  };
  for (const Case& c : cases) {
    const std::string kind = c.kind;
    // rtStartCall without a number raises input 0 (type 20 in the running tests). Nothing but
    // kRondishResetSeen ends the call.
    ExpectListing(c.machine, L().S(0, "rtDebugStr(\"Rondish " + kind + " Idle\")")
                                 .On(c.calls, "rtsetstate(1)")
                                 .S(1, "rtDebugStr(\"Rondish " + kind + " Call\"); rtStartCall", "rtEndCall")
                                 .On(kRondishResetSeen, "rtsetstate")
                                 .str());
  }
  // States 1, 2 and 3 raise inputs 0, 1 and 2. Moving between them ends one call and starts
  // another. Only state 3 ends on the handset and status codes, the other two only on
  // kRondishResetSeen.
  ExpectListing("rondish_multi_sta_Alarms_004",
                L().S(0, "rtDebugStr(\"Rondish MultiFunc Idle\")")
                    .On(kRondishCall, "rtsetstate(1)")
                    .On(kRondishEmerg, "rtsetstate(2)")
                    .On(kHandsetRemove, "rtsetstate(3)")
                    .S(1, "rtDebugStr(\"Rondish MultiFunc Call\"); rtStartCall", "rtEndCall")
                    .On(kRondishResetSeen, "rtsetstate")
                    .On(kRondishEmerg, "rtsetstate(2)")
                    .On(kHandsetRemove, "rtsetstate(3)")
                    .S(2, "rtDebugStr(\"Rondish MultiFunc Emerg\"); rtStartCall(1)", "rtEndCall(1)")
                    .On(kRondishResetSeen, "rtsetstate")
                    .On(kRondishCall, "rtsetstate(1)")
                    .On(kHandsetRemove, "rtsetstate(3)")
                    .S(3, "rtDebugStr(\"Rondish MultiFunc HandsetRemove\"); rtStartCall(2)", "rtEndCall(2)")
                    .On({kHandsetRestore, kHandsetAcknowledge, kRondishTracking, kRondishLowBatt}, "rtsetstate")
                    .On(kRondishEmerg, "rtsetstate(2)")
                    .On(kRondishCall, "rtsetstate(1)")
                    .str());
}

// Every machine of the eight modules is transcribed: none is left with the
// single empty state of a placeholder.
TEST(InputMachineTables, NoPlaceholderLeft) {
  // Distinct prefixes: a "rondish_universal_common_sta_" name does not start with
  // "rondish_universal_sta_", so each machine counts once.
  const char* const modules[] = {"inovonics_sta_",
                                 "rondish_repeater_sta_",
                                 "rondish_filtered_reset_sta_",
                                 "rondish_universal_sta_",
                                 "rondish_universal_common_sta_",
                                 "rondish_pendant_sta_",
                                 "rondish_bath_sta_",
                                 "rondish_multi_sta_"};
  int seen = 0;
  // machinelist ends with a null pointer.
  for (const MachineDef* const* m = machinelist; *m; ++m) {
    for (const char* prefix : modules) {
      if (std::strncmp((*m)->name, prefix, std::strlen(prefix)) != 0) continue;
      ++seen;
      const StateDef& s0 = (*m)->states[0];
      // A placeholder is a machine with one state that has neither transitions nor entry actions.
      EXPECT_FALSE((*m)->state_count == 1 && s0.transition_count == 0 && s0.entry_count == 0) << (*m)->name;
    }
  }
  // The counts per prefix, in the order of the list above, sum to 46.
  EXPECT_EQ(seen, 22 + 3 + 1 + 1 + 10 + 3 + 1 + 5);
}

// ---------------------------------------------------------------- common transmitter machines
// The machines every transmitter type draws its supervision, battery, tamper,
// signal-strength and location behaviour from, read back from their tables.

constexpr int kZoneChange = 1592, kDestroyed = 1560, kTamperOff = 1012, kLeaving = 1065;
constexpr int kInUse = 1883, kAwaiting = 1884, kSupervisionNotIgnored = 1811, kTamperSupervised = 1834;
constexpr int kTamperConfirmed = 1776, kVague = 2211, kExact = 2212, kLocation = 1005, kVagueLocation = 1006;

TEST(TransmitterMachineTables, ZoneChangeRemovalAndLowBattery) {
  ExpectListing("transmitter_common_sta_TransmitterEventMaintenance_000",
                L().S(0)
                    .On(kZoneChange, "rtDebugStr(\"transmitter_zone_change\"); rtCheckSourceZoneBroadcast")
                    .On(kDestroyed, "rtDebugStr(\"transmitter_destroy\"); rtTransmitterKillEvents")
                    .str());
  const std::string cleared =
      "rtRecordEvent(\"Low Battery Cleared\"); rtUpdateBatteryChanged; rtUpdateBatteryLowStatus; rtsetstate(1)";
  // An acknowledge silences the fault for 86400 seconds in state 3. If the battery is still low
  // then, the timer brings state 2 and the fault back.
  ExpectListing("transmitter_common_sta_LowBattery_001",
                L().S(0)
                    .On(kLowBatteryOff, "rtUpdateBatteryLowStatus; rtsetstate(1)")
                    .On(kLowBatteryOn, "rtUpdateBatteryLowStatus(1); rtsetstate(2)")
                    .S(1)
                    .On(kLowBatteryOn, "rtUpdateBatteryLowStatus(1); rtsetstate(2)")
                    .S(2, "rtStartFault(23)", "rtEndFault(23)")
                    .On(kLowBatteryOff, cleared)
                    .On(kAcknowledge, "rtRecordEvent(\"Low Battery Acknowledged\"); rtsetstate(3)")
                    .S(3, "rtTimer(86400)")
                    .On(kTimer, "rtsetstate(2)")
                    .On(kLowBatteryOff, cleared)
                    .str());
}

TEST(TransmitterMachineTables, Supervision) {
  // State 0 asks whether the transmitter is in use. In use leads to the supervision timer in state
  // 1 and fault 26 in state 2 when it runs out. Awaiting leads through 5 seconds in state 4 to
  // state 3, where the first supervision marks it in use. kLeaving parks it for 900 seconds,
  // re-armed by each kLeaving.
  ExpectListing("supervise_sta_Supervision_000", L().S(0, "rtCheckTransmitterInUse")
                                                     .On(kInUse, "rtsetstate(1)")
                                                     .On(kAwaiting, "rtsetstate(4)")
                                                     .S(1, "rtSetTransmitterTimer")
                                                     .On(kSupervision, "rtSetTransmitterTimer")
                                                     .On(kTimer, "rtsetstate(2)")
                                                     .S(2, "rtStartFault(26)", "rtEndFault(26)")
                                                     .On(kSupervision, "rtsetstate(1)")
                                                     .S(3)
                                                     .On(kSupervision, "rtSetTransmitterInUse(1); rtsetstate(1)")
                                                     .On(kLeaving, "rtsetstate(5)")
                                                     .S(4, "rtTimer(5)")
                                                     .On(kTimer, "rtsetstate(3)")
                                                     .On(kLeaving, "rtsetstate(5)")
                                                     .S(5, "rtTimer(900)")
                                                     .On(kLeaving, "rtTimer(900)")
                                                     .On(kTimer, "rtsetstate(3)")
                                                     .str());
  // The scheduled variant does not fault on the timeout. State 3 asks every 30 seconds, and only
  // kSupervisionNotIgnored leads to the fault in state 2.
  const std::string look = "rtQueueUnlessScheduledIgnore(1811); rtTimer(30)";
  ExpectListing("supervise_scheduled_sta_Supervision_000",
                L().S(0, "rtCheckTransmitterInUse")
                    .On(kInUse, "rtsetstate(1)")
                    .On(kAwaiting, "rtsetstate(5)")
                    .S(1, "rtSetTransmitterTimer")
                    .On(kSupervision, "rtSetTransmitterTimer")
                    .On(kTimer, "rtsetstate(3)")
                    .S(2, "rtStartFault(26)", "rtEndFault(26)")
                    .On(kSupervision, "rtsetstate(1)")
                    .S(3, look, "rtTimer")
                    .On(kTimer, look)
                    .On(kSupervisionNotIgnored, "rtsetstate(2)")
                    .On(kSupervision, "rtsetstate(1)")
                    .S(4)
                    .On(kSupervision, "rtSetTransmitterInUse(1); rtsetstate(1)")
                    .On(kLeaving, "rtsetstate(6)")
                    .S(5, "rtTimer(5)")
                    .On(kTimer, "rtsetstate(4)")
                    .On(kLeaving, "rtsetstate(6)")
                    .S(6, "rtTimer(900)")
                    .On(kLeaving, "rtTimer(900)")
                    .On(kTimer, "rtsetstate(4)")
                    .str());
}

TEST(TransmitterMachineTables, SignalStrength) {
  const MachineDef* rssi = Machine_("transmitter_rssi_sta_RSSI_000");
  ASSERT_NE(rssi, nullptr);
  // The listing does not show the side, so the RSSI machine's side is checked on its own.
  EXPECT_EQ(rssi->side, kSideAny);
  // The Init action runs once at creation. State 1 keeps the strongest reading of a burst, and 30
  // quiet seconds save it and return to state 0.
  EXPECT_EQ(Listing(rssi), L().Init("rtClearTransmitterMaxRSSI; rtSaveTransmitterMaxRSSI; rtsetstate")
                               .S(0)
                               .On(kSignalStrength, "rtsetstate(1)")
                               .S(1, "rtClearTransmitterMaxRSSI; rtUpdateTransmitterMaxRSSI; rtTimer(30)")
                               .On(kSignalStrength, "rtUpdateTransmitterMaxRSSI; rtTimer(30)")
                               .On(kTimer, "rtSaveTransmitterMaxRSSI; rtsetstate")
                               .str());
  ExpectListing("inovonics_rssi_sta_RSSISupervision_000",
                L().S(0).On(kSupervision, "rtQueueEventCopyArgs(1019)").str());
}

TEST(TransmitterMachineTables, Tamper) {
  // Both tamper tables wait in state 1 once tamper is supervised. Their fault 27 clears on
  // acknowledge but returns to state 1, not to the check in state 0.
  const auto tamper = [](int code) {
    return L()
        .S(0, "rtCheckTamperEnabled")
        .On(kTamperSupervised, "rtsetstate(1)")
        .S(1)
        .On(code, "rtsetstate(2)")
        .S(2, "rtStartFault(27)", "rtEndFault(27)")
        .On(kAcknowledge, "rtsetstate(1)")
        .str();
  };
  ExpectListing("tamper_sta_Tamper_000", tamper(kTamperOn));
  ExpectListing("tamper_ZR256_sta_Tamper_001", tamper(kTamperConfirmed));
  // A release within 60 seconds is taken as a check-in (1017). Held for 60 seconds, it queues the
  // confirmed tamper (1776) that the second table above listens to.
  ExpectListing("tamper_ZR256_sta_CheckInButtonOrTamper_000", L().S(0)
                                                                  .On(kTamperOn, "rtsetstate(1)")
                                                                  .S(1, "rtTimer(60)")
                                                                  .On(kTamperOff, "rtQueueEvent(1017); rtsetstate")
                                                                  .On(kTimer, "rtQueueEvent(1776); rtsetstate(2)")
                                                                  .S(2)
                                                                  .On(kTamperOff, "rtsetstate")
                                                                  .str());
}

TEST(TransmitterMachineTables, LocationResettableAlarmAndSecondaryBattery) {
  // Each update re-arms a 600-second timer, and when it runs out the location is cleared.
  const std::string update = "rtUpdateTransLocation; rtCheckDetectedLocationBroadcast; rtTimer(600)";
  ExpectListing("location_sta_Location_000", L().S(0, "rtClearTransLocation; rtCheckTransLocationAlgorithm")
                                                 .On(kVague, "rtsetstate(1)")
                                                 .On(kExact, "rtsetstate(2)")
                                                 .S(1)
                                                 .On(kVagueLocation, update)
                                                 .On(kTimer, "rtClearTransLocation")
                                                 .S(2)
                                                 .On(kLocation, update)
                                                 .On(kTimer, "rtClearTransLocation")
                                                 .str());
  ExpectListing("location_reset_sta_LocationResetHandler_000",
                L().S(0).On(kLocationResetRequest, "rtCheckLocationBroadcast(2285)").str());
  // Like the alarm inputs above, but with a call of input 0, and 1015 or 1018 as the release.
  ExpectListing("alarm_resetable_sta_Alarm_000", L().S(0)
                                                     .On(kAlarmOn, "rtStartCall; rtsetstate(1)")
                                                     .S(1, "rtTransmitterResetTimer")
                                                     .On({kAlarmOn, kKeepoutRestarted}, "rtTransmitterResetTimer")
                                                     .On({kTimer, kKeepoutOver}, "rtsetstate(2)")
                                                     .S(2)
                                                     .On({kAlarmOn, kKeepoutRestarted}, "rtsetstate(1)")
                                                     .On({1015, 1018}, "rtsetstate(3)")
                                                     .S(3, "rtTimer(2)")
                                                     .On(kTimer, "rtEndCall; rtsetstate")
                                                     .On(kAlarmOn, "rtsetstate(1)")
                                                     .str());
  // Fault 64 clears when 1066 arrives, and fault 65 only when acknowledged.
  ExpectListing(
      "secondary_battery_sta_BatteryMissingFault_000",
      L().S(0).On(1067, "rtsetstate(1)").S(1, "rtStartFault(64)", "rtEndFault(64)").On(1066, "rtsetstate").str());
  ExpectListing("secondary_battery_sta_SecondaryBatteryFault_001", L().S(0)
                                                                       .On(1069, "rtsetstate(1)")
                                                                       .S(1, "rtStartFault(65)", "rtEndFault(65)")
                                                                       .On(kAcknowledge, "rtsetstate")
                                                                       .str());
}

// ---------------------------------------------------------------- the machines at work
// A transmitter of the catalogue at transmitter index 7, with a probe device of
// the same type at the same place: the probe sees every event the
// transmitter's machines queue to themselves.

struct Seen {
  int code;
  // The event's code and its three data words, so the signal-strength copy can be checked field by
  // field.
  int32_t data1, data2, data3;
};
std::vector<Seen> g_seen;

// Runs as the probe's action. Without a current event, nothing is recorded.
void ProbeRecord(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  if (CurrentEvent != nullptr)
    g_seen.push_back({CurrentEvent->type, CurrentEvent->data1, CurrentEvent->data2, CurrentEvent->data3});
}

// Hears the codes the input machines queue.
const ProbeMachine kProbe({kResetButton, kSupervision, kLowBatteryOn, kLowBatteryOff, kCheckIn, kSignalStrength,
                           kAlarmNotIgnored, kAcknowledgedAlarmNotIgnored, kRoundingEvent, kRondishResetSeen,
                           kKeepoutOver, kLocationResetRequest},
                          &ProbeRecord);

constexpr int kIndex = 7;

// Each test gets a fresh engine on module 79, a fake clock, and transmitter 7 on call map 1, which
// raises type 20 + input. Definitions are made by Make, and several tests remake them after
// ResetEngine in a loop.
class InputMachineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    MyModule = 79;
    saved_hooks_ = GetEngineHooks();
    ResetEngine();
    InstallDeviceLifecycleHooks();
    clock_.Set(1765724692, 1000);  // Sunday 14 December 2025, 15:04:52 UTC
    SetClockSource(&clock_);
    ClearAnnunLists();
    g_seen.clear();
    // The line and address of transmitter 7. Every Send targets them, and Calls filters on them.
    ASSERT_EQ(TransmitterPortAddress(kIndex, &line_, &address_), 0);
    // Call-type input n of the transmitter raises call type 20 + n.
    auto* map = Add<dbrec::CallMapping>(db_, dbtable::CallMapping);
    map->MapIndex = 1;
    // Escalated calls are mapped the same way, so an escalated input shows under the same type.
    for (int i = 0; i < 64; ++i) map->CallTypes[i] = map->EscTypes[i] = static_cast<uint8_t>(20 + i);
    transmitter_ = Add<dbrec::Transmitter>(db_, dbtable::Transmitter);
    transmitter_->Index = kIndex;
    transmitter_->ID = 4242;
    transmitter_->CallMapIndex = 1;
    transmitter_->InUse = 1;
    transmitter_->HWFamily = 1;  // reset keep-out of 15 s: the tests end it themselves
    rtSetTransmitterResetKeepoutES(nullptr, nullptr, 15, 0, 0);
    // No location in any of the three slots, written as 0xffff.
    transmitter_->Location = transmitter_->Location2 = transmitter_->Location3 = 0xffff;
  }
  void TearDown() override {
    ResetEngine();
    ClearAnnunLists();
    GetEngineHooks() = saved_hooks_;
    SetClockSource(nullptr);
  }

  // The device of that catalogue definition, and its probe.
  Device* Make(const char* definition) {
    device_ = InstantiateDeviceNamed(definition, 79, 255, line_, address_, line_, address_, 0);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed make returns null instead.
    EXPECT_NE(device_, nullptr) << definition;
    if (device_ == nullptr) return nullptr;
    // The probe takes the device's own type, so each Send reaches both, and the probe hears what
    // the device's machines queue.
    probe_def_ = {"Probe", kProbe.machines(), nullptr, nullptr, device_->definition->type};
    EXPECT_NE(InstantiateDevice(&probe_def_, 79, 255, line_, address_, line_, address_, 0), nullptr);
    RunQueuedEvents();
    ServiceTimers();  // takes the first second
    // Forgets start-up events, so counts start at zero.
    g_seen.clear();
    return device_;
  }

  void Send(int code, int32_t data1 = 0, int32_t data2 = 0, int32_t data3 = 0) {
    EVTMSG e = {};
    e.type = code;
    e.data1 = data1;
    e.data2 = data2;
    e.data3 = data3;
    e.side = 2;
    e.dst_module = 79;
    // The type comes from the made device, so Send needs Make first.
    e.dst_type = static_cast<uint8_t>(device_->definition->type);
    e.dst_line = static_cast<uint8_t>(line_);
    e.dst_address = static_cast<uint8_t>(address_);
    DispatchEvent(&e, nullptr);
    // Runs what the machines queued in answer, so checks after Send see the settled state.
    RunQueuedEvents();
  }

  // One second at a time, as the server's loop runs the timers.
  void Wait(int seconds) {
    // Each second is served in turn, so a timer due in that second fires and its events run before
    // the clock moves on.
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      ServiceTimers();
      RunQueuedEvents();
    }
  }

  Machine* MachineOf(const std::string& table_name) {
    for (Machine* m = device_->machines; m != nullptr; m = m->next)
      if (table_name == m->definition->name) return m;
    // The failure names the device's definition as well, since many devices are made in one test.
    ADD_FAILURE() << "no machine " << table_name << " in " << device_->definition->name;
    return nullptr;
  }

  // The state number a machine of the device is in, -1 for none.
  int StateOf(const std::string& table_name) {
    Machine* m = MachineOf(table_name);
    if (m == nullptr || m->state == nullptr) return -1;
    // The state's index in its table, which is the number rtsetstate uses.
    return static_cast<int>(m->state - m->definition->states);
  }

  // The machine's timer ran out (the 302 that ServiceTimers would give it).
  void TimerOf(const std::string& table_name) {
    // Goes to that one machine without moving the clock, so long periods (3600 seconds, 12 hours)
    // end at once, and the device's other machines get nothing.
    DispatchMachineEvent(device_, MachineOf(table_name), kTimer);
    RunQueuedEvents();
  }

  // Call types of the transmitter's active calls, in list order.
  std::vector<int> Calls() const {
    std::vector<int> out;
    for (LCell* c = CallList; c != nullptr; c = c->next) {
      const auto* r = static_cast<const ANNUNEVT*>(c->item);
      // Only calls raised from this transmitter's line and address count, and data1 carries the
      // call type.
      if (r->net.event.src_line == line_ && r->net.event.src_address == address_) out.push_back(r->net.event.data1);
    }
    return out;
  }

  int CountSeen(int code) const {
    int n = 0;
    for (const Seen& s : g_seen) n += s.code == code;
    return n;
  }

  // A shift that covers every minute of every day, in the transmitter's
  // schedule: its alarms are ignored.
  void IgnoreAllDay() {
    // Added once per fixture: the database keeps it across ResetEngine, and a second shift with
    // index 3 is not wanted.
    if (!shift_added_) {
      auto* shift = Add<dbrec::Shift>(db_, dbtable::Shift);
      shift->Index = 3;
      shift->WeekDays[0] = 0x7f;
      shift->StartTime = 0;
      // 1440 is 24 * 60, so the shift spans a whole day.
      shift->EndTime = 1440;
      shift_added_ = true;
    }
    std::memset(transmitter_->Schedule, 0xff, sizeof transmitter_->Schedule);
  }
  // Only the schedule is cleared. The shift stays for IgnoreAllDay to use again.
  void EndIgnore() { std::memset(transmitter_->Schedule, 0, sizeof transmitter_->Schedule); }

  FakeClockSource clock_;
  EngineHooks saved_hooks_;
  DBContext db_;
  // Declared after db_, so db_ exists before the scope makes it current and outlives it.
  ScopedCurrentDB scope_{&db_};
  dbrec::Transmitter* transmitter_ = nullptr;
  DeviceDef probe_def_ = {};
  // Guards IgnoreAllDay against adding the shift twice.
  bool shift_added_ = false;
  Device* device_ = nullptr;
  int line_ = 0, address_ = 0;
};

struct ForwardRun {
  const char* device;
  const char* machine;
  int from, to;
};

TEST_F(InputMachineRun, ForwardersQueueTheirSecondEvent) {
  const ForwardRun cases[] = {
      {"ZR235", "inovonics_sta_ForwardEvent_AlarmOn_CheckIn_002", kAlarmOn, kCheckIn},
      {"ZR256", "inovonics_sta_ForwardEvent_AlarmAltOn_CheckIn_014", kAlarmAltOn, kCheckIn},
      {"ZR258UL", "inovonics_sta_ForwardEvent_TamperOn_CheckIn_015", kTamperOn, kCheckIn},
      {"ZR248", "rondish_universal_common_sta_ForwardEvent_ResetButton_CheckIn_002", kResetButton, kCheckIn},
      {"ZR248", "rondish_universal_common_sta_ForwardEvent_ResetButton_RoundingEvent_004", kResetButton,
       kRoundingEvent},
      {"ZR248", "rondish_universal_common_sta_ForwardEvent_RondishLowBatt_LowBatteryOn_005", kRondishLowBatt,
       kLowBatteryOn},
      {"ZR248", "rondish_universal_common_sta_ForwardEvent_RondishTracking_LowBatteryOff_006", kRondishTracking,
       kLowBatteryOff},
      {"ZR240", "rondish_multi_sta_ForwardEvent_RondishCheckIn_CheckIn_000", kRondishCheckIn, kCheckIn},
      {"ZR248", "rondish_filtered_reset_sta_RondishResetFilter_000", kRondishReset, kRondishResetSeen},
      {"ZR248", "rondish_filtered_reset_sta_RondishResetFilter_000", kRondishTracking, kRondishResetSeen},
      {"ZR248", "rondish_filtered_reset_sta_RondishResetFilter_000", kRondishLowBatt, kRondishResetSeen},
  };
  // Each case makes the device again after ResetEngine. The database is kept, and so is g_seen, so
  // counts are per case only because each case looks for a code the previous ones did not queue
  // twice over.
  for (const ForwardRun& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.machine);
    ResetEngine();
    Make(c.device);
    MachineOf(c.machine);  // the device runs it
    Send(c.from);
    EXPECT_EQ(CountSeen(c.to), 1);
    Send(c.from);  // every time, not only the first
    EXPECT_EQ(CountSeen(c.to), 2);
  }
}

TEST_F(InputMachineRun, ForwardFirstEventPassesOnOnlyTheFirstOfItsPeriod) {
  struct Case {
    const char* device;
    ForwardFirstCase machine;
    int gap;       // seconds between the two events
    int expected;  // second events queued
  };
  std::vector<Case> cases;
  // Parallel to kForwardFirstEvents: entry i is made on devices[i].
  const char* const devices[] = {"ZR253", "ZR250UL", "ZR258UL", "ZR248", "ZR240"};
  for (size_t i = 0; i < std::size(kForwardFirstEvents); ++i) {
    const ForwardFirstCase& f = kForwardFirstEvents[i];
    // A gap 5 seconds short of the period lets only the first event through. A gap 1 second past
    // it lets both through. For 15 seconds that means gaps of 10 and 16.
    cases.push_back({devices[i], f, f.seconds - 5, 1});
    cases.push_back({devices[i], f, f.seconds + 1, 2});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine.machine) + " gap " + std::to_string(c.gap));
    ResetEngine();
    // Make clears g_seen, so each case counts from zero.
    Make(c.device);
    Send(c.machine.from);
    EXPECT_EQ(StateOf(c.machine.machine), 1);
    Wait(c.gap);
    Send(c.machine.from);
    EXPECT_EQ(CountSeen(c.machine.to), c.expected);
  }
}

TEST_F(InputMachineRun, AlarmInputTakesTheReleaseAfterTheKeepoutAndEndsTwoSecondsLater) {
  struct Case {
    const char* device;
    const char* machine;
    int on, off;
  } cases[] = {
      {"ZR232", "inovonics_sta_AlarmInput_AlarmOn_AlarmOff_0_003", kAlarmOn, kAlarmOff},
      {"ZR252", "inovonics_sta_AlarmInput_AlarmAltOn_AlarmAltOff_8_010", kAlarmAltOn, kAlarmAltOff},
      {"ZR239ES", "inovonics_sta_AlarmInput_TestOn_TestOff_8_019", kTestOn, kTestOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    Make(c.device);
    // The press enters state 1, which starts the keep-out.
    Send(c.on);
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(c.off);  // within the keep-out: ignored
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(kKeepoutOver);
    // kKeepoutOver stands in for the 15-second keep-out running out.
    EXPECT_EQ(StateOf(c.machine), 2);
    Send(kKeepoutRestarted);  // the keep-out starts again
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(kKeepoutOver);
    Send(c.off);
    // After the keep-out, the release counts.
    EXPECT_EQ(StateOf(c.machine), 3);
    Send(c.on);  // back within the 2 seconds
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(kKeepoutOver);
    Send(c.off);
    // One second into the 2-second wait, the call is still held.
    Wait(1);
    EXPECT_EQ(StateOf(c.machine), 3);
    Wait(1);
    // The second second ends the call.
    EXPECT_EQ(StateOf(c.machine), 0);
  }
}

TEST_F(InputMachineRun, AcknowledgedInputsHoldTheirCallUntilAcknowledged) {
  struct Case {
    const char* device;
    const char* machine;
    int on;
  } cases[] = {
      {"ZR235", "inovonics_sta_AcknowledgedAlarmInput_AlarmOn_0_000", kAlarmOn},
      {"ZR252", "inovonics_sta_AcknowledgedAlarmInput_AlarmAltOn_1_011", kAlarmAltOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    Make(c.device);
    Send(c.on);
    EXPECT_EQ(StateOf(c.machine), 1);
    // Neither time nor a repeated press ends the call.
    Wait(120);
    Send(c.on);
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(kAcknowledge);
    EXPECT_EQ(StateOf(c.machine), 0);
  }
}

struct IgnoreRun {
  const char* device;
  const char* machine;
  int on, event;
};
// Shared by the two tests that follow: a device, its machine, its press, and the event that starts
// the call.
const IgnoreRun kAckIgnoreRuns[] = {
    {"ZR282", "inovonics_sta_AcknowledgedAlarmInputWithScheduledIgnore_AlarmOn_0_AcknowledgedAlarmNotIgnored_004",
     kAlarmOn, kAcknowledgedAlarmNotIgnored},
    {"ZR253", "inovonics_sta_AcknowledgedAlarmInputWithScheduledIgnore_AlarmOn_2_AcknowledgedAlarmNotIgnored_006",
     kAlarmOn, kAcknowledgedAlarmNotIgnored},
    {"ZR259", "inovonics_sta_AcknowledgedAlarmInputWithScheduledIgnore_AlarmOn_0_AlarmNotIgnored_012", kAlarmOn,
     kAlarmNotIgnored},
    {"ZR248", "rondish_universal_common_sta_AcknowledgedAlarmInputWithScheduledIgnore_009", kRondishCall,
     kAcknowledgedAlarmNotIgnored},
};

TEST_F(InputMachineRun, AcknowledgedInputWithScheduledIgnoreCallsOnTheNotIgnoredEvent) {
  for (const IgnoreRun& c : kAckIgnoreRuns) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    Make(c.device);
    // Sent directly, the not-ignored event starts the call even without a press, so the table's e
    // alone drives state 0.
    Send(c.event);
    EXPECT_EQ(StateOf(c.machine), 1);
    // In state 1, a press and the event again change nothing.
    Send(c.on);
    Send(c.event);
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(kAcknowledge);
    EXPECT_EQ(StateOf(c.machine), 0);
  }
}

TEST_F(InputMachineRun, AlarmDuringAnIgnoreShiftIsForgottenOnAnAcknowledgedInput) {
  // The ignore is set once before the loop and again at the end of each case, after EndIgnore
  // cleared it.
  IgnoreAllDay();
  for (const IgnoreRun& c : kAckIgnoreRuns) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    Make(c.device);
    // During the shift, the press queues nothing, so the machine stays idle.
    Send(c.on);
    EXPECT_EQ(StateOf(c.machine), 0);
    EXPECT_EQ(CountSeen(c.event), 0);
    EndIgnore();
    // Sixty seconds pass without the event appearing.
    Wait(60);  // nothing was held back to come out after the shift
    EXPECT_EQ(StateOf(c.machine), 0);
    EXPECT_EQ(CountSeen(c.event), 0);
    // Outside the shift, a press starts the call at once.
    Send(c.on);
    EXPECT_EQ(StateOf(c.machine), 1);
    IgnoreAllDay();
  }
}

TEST_F(InputMachineRun, HeldAlarmWithScheduledIgnoreIsLookedAtAgainEveryThirtySeconds) {
  struct Case {
    const char* device;
    const char* machine;
    int event;
  } cases[] = {
      {"ZR253", "inovonics_sta_AlarmInputWithScheduledIgnore_AlarmOn_AlarmOff_0_AlarmNotIgnored_005", kAlarmNotIgnored},
      {"ZR259", "inovonics_sta_AlarmInputWithScheduledIgnore_AlarmOn_AlarmOff_2_AcknowledgedAlarmNotIgnored_013",
       kAcknowledgedAlarmNotIgnored},
  };
  IgnoreAllDay();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    Make(c.device);
    // Ignored at first: the keep-out ends with the alarm held.
    Send(kAlarmOn);
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(kKeepoutOver);
    EXPECT_EQ(StateOf(c.machine), 2);
    // Entering state 2 armed the 30-second re-ask.
    EXPECT_EQ(MachineOf(c.machine)->countdown, 30);
    Wait(30);  // looked at again, the timer re-armed
    EXPECT_EQ(StateOf(c.machine), 2);
    // After 30 seconds the event was asked for again, still ignored, and the timer was re-armed.
    EXPECT_EQ(MachineOf(c.machine)->countdown, 30);
    Send(c.event);  // the shift is over: the call starts
    EXPECT_EQ(StateOf(c.machine), 4);
    EXPECT_EQ(MachineOf(c.machine)->countdown, 0);  // the exit list stopped it
    Send(kAlarmOff);
    EXPECT_EQ(StateOf(c.machine), 5);
    Send(kAlarmOn);  // back within 2 seconds and still not ignored
    Send(c.event);
    // In state 5, a press queues the event, and the event returns to calling in state 3.
    EXPECT_EQ(StateOf(c.machine), 3);
    Send(kKeepoutOver);
    // After the keep-out, calling continues in state 4.
    EXPECT_EQ(StateOf(c.machine), 4);
    Send(kAlarmOff);
    // A release, then 2 seconds, ends the call.
    Wait(2);
    EXPECT_EQ(StateOf(c.machine), 0);
    // Released while still ignored: forgotten.
    Send(kAlarmOn);
    Send(kKeepoutOver);
    Send(kAlarmOff);
    // In state 2 a release goes straight to idle: no call ever started.
    EXPECT_EQ(StateOf(c.machine), 0);
  }
}

TEST_F(InputMachineRun, DebouncedSensorFaultsClearOnlyAfterTwoQuietSeconds) {
  struct Case {
    const char* machine;
    int on, off;
  } cases[] = {
      {"inovonics_sta_DirtySensorOn_SM_020", 1020, 1021},
      {"inovonics_sta_DefectiveSensorOn_SM_021", 1022, 1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    Make("ZR239ES");
    Send(c.on);
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(c.off);
    EXPECT_EQ(StateOf(c.machine), 2);
    Wait(1);
    Send(c.on);  // came back: the fault stands
    EXPECT_EQ(StateOf(c.machine), 1);
    // State 2's exit list stopped the 2-second timer.
    EXPECT_EQ(MachineOf(c.machine)->countdown, 0);
    Send(c.off);
    // A quiet 2 seconds ends the fault.
    Wait(2);
    EXPECT_EQ(StateOf(c.machine), 0);
  }
}

TEST_F(InputMachineRun, CheckInMachinesRaiseTheMissedCheckInUntilCheckInResetOrAcknowledge) {
  struct Case {
    const char* device;
    const char* machine;
    int clears;
  } cases[] = {
      {"ZR235", "inovonics_sta_CheckIn2_001", kCheckIn},
      {"ZR259", "inovonics_sta_CheckIn9_007", kResetButton},
      {"ZR248", "rondish_universal_common_sta_CheckIn3_001", kAcknowledge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    Make(c.device);
    // State 0 waits for a check-in period.
    EXPECT_EQ(StateOf(c.machine), 0);
    EXPECT_EQ(MachineOf(c.machine)->countdown, 30);  // the schedule is examined every 30 s
    Wait(30);
    // The 30-second look at the schedule re-arms itself and stays in state 0.
    EXPECT_EQ(StateOf(c.machine), 0);
    EXPECT_EQ(MachineOf(c.machine)->countdown, 30);
    Send(1596, 3600);  // a check-in period starts
    EXPECT_EQ(StateOf(c.machine), 1);
    Send(kCheckIn);  // checked in: back to waiting for the next period
    EXPECT_EQ(StateOf(c.machine), 0);
    Send(1596, 3600);
    TimerOf(c.machine);  // the period ended without a check-in
    // The missed check-in is state 2, which holds the call.
    EXPECT_EQ(StateOf(c.machine), 2);
    // Each case clears with a different one of the three codes state 2 accepts.
    Send(c.clears);
    EXPECT_EQ(StateOf(c.machine), 0);
  }
}

TEST_F(InputMachineRun, RondishSupervisionReportsPresenceAndSignalStrength) {
  struct Case {
    const char* device;
    int code;
  };
  std::vector<Case> cases;
  // The codes per device match the alive lists of the table test for the same families.
  for (int code : {kRondishTracking, kRondishReset, kRondishLowBatt, kRondishCall}) cases.push_back({"ZR248", code});
  for (int code : {kRondishTracking, kRondishReset, kRondishLowBatt, kRondishCall, kRondishFall})
    cases.push_back({"ZR243", code});
  for (int code : {kRondishTracking, kRondishReset, kRondishLowBatt, kRondishCall, kRondishEmerg, kRondishRounding,
                   kRondishCheckIn, kHandsetRemove, kHandsetRestore, kHandsetAcknowledge})
    cases.push_back({"ZR240", code});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.code));
    ResetEngine();
    Make(c.device);
    // Three distinct data words, so the copy can be checked field by field.
    Send(c.code, 11, 0x5a, 33);
    EXPECT_EQ(CountSeen(kSupervision), 1);
    // ASSERT, because the loop below checks exactly one record.
    ASSERT_EQ(CountSeen(kSignalStrength), 1);
    for (const Seen& s : g_seen) {
      if (s.code != kSignalStrength) continue;
      EXPECT_EQ(s.data1, 11);
      EXPECT_EQ(s.data2, 0x5a);  // the strength
      EXPECT_EQ(s.data3, 33);
    }
  }
}

TEST_F(InputMachineRun, RondishRepeaterSupervisionAndDebouncedRecords) {
  Make("KV248");
  Send(1039);
  Send(1040);
  EXPECT_EQ(CountSeen(kSupervision), 2);
  // The two supervision codes queue no signal strength.
  EXPECT_EQ(CountSeen(kSignalStrength), 0);
  Send(1038, 1, 77, 3);
  ASSERT_EQ(CountSeen(kSignalStrength), 1);
  // The copy is the last thing heard, and it carries the event's data2.
  EXPECT_EQ(g_seen.back().data2, 77);

  for (const char* machine : {"rondish_repeater_sta_RecordDebouncedRondishRepeaterACFail_001",
                              "rondish_repeater_sta_RecordDebouncedRondishRepeaterLowBatt_002"}) {
    SCOPED_TRACE(machine);
    // The machine's name picks its report code.
    const int code = std::strstr(machine, "ACFail") ? 1041 : 1042;
    Send(code);
    EXPECT_EQ(StateOf(machine), 1);
    Wait(20);
    Send(code);  // a repeat restarts the 30 s
    Wait(20);
    // 40 seconds have passed since the first report but only 20 since the repeat, so the state
    // still holds.
    EXPECT_EQ(StateOf(machine), 1);
    Wait(10);
    // 30 seconds after the repeat, the debounce ends.
    EXPECT_EQ(StateOf(machine), 0);
  }
}

TEST_F(InputMachineRun, PendantLowBatteryCountsOnlyAfterTwelveHours) {
  const std::string m = "rondish_pendant_sta_FilteredLowBattery_001";
  Make("ZR243");
  Send(kRondishTracking);  // a good report
  EXPECT_EQ(StateOf(m), 1);
  // Entering state 1 queues kLowBatteryOff.
  EXPECT_EQ(CountSeen(kLowBatteryOff), 1);
  Send(kRondishLowBatt);
  EXPECT_EQ(StateOf(m), 2);
  // The 12-hour wait is 43200 seconds.
  EXPECT_EQ(MachineOf(m)->countdown, 43200);
  EXPECT_EQ(CountSeen(kLowBatteryOn), 0);
  Send(kRondishTracking);  // good again within the 12 hours
  EXPECT_EQ(StateOf(m), 1);
  // Returning to state 1 queues kLowBatteryOff again, but kLowBatteryOn has still not been queued.
  EXPECT_EQ(CountSeen(kLowBatteryOff), 2);
  EXPECT_EQ(CountSeen(kLowBatteryOn), 0);
  Send(kRondishLowBatt);
  TimerOf(m);  // 12 hours later
  EXPECT_EQ(StateOf(m), 3);
  // At the end of the wait, state 3 queues kLowBatteryOn once.
  EXPECT_EQ(CountSeen(kLowBatteryOn), 1);
  // From the start, a low-battery message counts at once.
  ResetEngine();
  g_seen.clear();
  Make("ZR243");
  Send(kRondishLowBatt);
  // From state 0, a low-battery message goes straight to state 3.
  EXPECT_EQ(StateOf(m), 3);
  EXPECT_EQ(CountSeen(kLowBatteryOn), 1);
}

TEST_F(InputMachineRun, RondishCallEndsOnlyWhenThePendantReportsAgain) {
  struct Case {
    const char* device;
    const char* machine;
    int call;
    int ender;
  } cases[] = {
      {"ZR243", "rondish_pendant_sta_Alarms_002", kRondishCall, kRondishReset},
      {"ZR243", "rondish_pendant_sta_Alarms_002", kRondishFall, kRondishTracking},
      {"ZR245", "rondish_bath_sta_Alarms_000", kRondishCall, kRondishLowBatt},
      {"ZR240", "rondish_multi_sta_Alarms_004", kRondishCall, kRondishReset},
      {"ZR248", "rondish_universal_common_sta_AlarmInputWithScheduledIgnore_008", kRondishCall, kRondishTracking},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + std::to_string(c.call));
    ResetEngine();
    Make(c.device);
    Send(c.call);
    // The scheduled-ignore alarm calls in state 2 and the others in state 1, so the case picks its
    // expected state.
    if (std::strstr(c.machine, "ScheduledIgnore")) {
      // No shift is active: the alarm is not ignored and the call starts.
      EXPECT_EQ(StateOf(c.machine), 2);
    } else {
      EXPECT_EQ(StateOf(c.machine), 1);
    }
    // The calling state is kept to show that neither time nor an acknowledge moves it.
    const int calling = StateOf(c.machine);
    EXPECT_EQ(MachineOf(c.machine)->countdown, 0);  // nothing times it out
    Wait(90);
    // Ninety seconds and an acknowledge leave the call in place.
    Send(kAcknowledge);
    EXPECT_EQ(StateOf(c.machine), calling);
    // The ender codes are among those the reset filter turns into kRondishResetSeen, or those that
    // end the handset state.
    Send(c.ender);
    EXPECT_EQ(StateOf(c.machine), 0);
  }
}

TEST_F(InputMachineRun, MultiFunctionRondishMovesBetweenCallEmergencyAndHandset) {
  const std::string m = "rondish_multi_sta_Alarms_004";
  Make("ZR240");
  // The steps visit each move between the three calling states, then each way out:
  // kRondishResetSeen from a call, kHandsetRestore and kHandsetAcknowledge from the handset state,
  // and kRondishTracking from the handset state after kRondishEmerg moved it there...
  const struct Step {
    int code;
    int state;
  } steps[] = {{kRondishCall, 1},   {kRondishEmerg, 2},   {kRondishCall, 1},   {kHandsetRemove, 3},
               {kRondishEmerg, 2},  {kHandsetRemove, 3},  {kRondishCall, 1},   {kRondishResetSeen, 0},
               {kHandsetRemove, 3}, {kHandsetRestore, 0}, {kHandsetRemove, 3}, {kHandsetAcknowledge, 0},
               {kRondishEmerg, 2},  {kRondishTracking, 0}};
  for (const Step& s : steps) {
    Send(s.code);
    EXPECT_EQ(StateOf(m), s.state) << "after " << s.code;
  }
}

TEST_F(InputMachineRun, SimpleRoundingInputFollowsTheRoundingEvents) {
  struct Case {
    const char* device;
    const char* machine;
  } cases[] = {
      {"ZR253", "inovonics_sta_SimpleRoundingInput_10_008"},
      {"ZR248", "rondish_universal_common_sta_SimpleRoundingInput_4_003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    Make(c.device);
    Send(2256);  // rounding enabled
    ASSERT_EQ(StateOf(c.machine), 1);
    const struct Step {
      int code;
      int state;
    } steps[] = {{2243, 2}, {2244, 3}, {2245, 4}, {2242, 1}, {2245, 4}, {2244, 3}, {2243, 2}, {2242, 1}};
    for (const Step& s : steps) {
      Send(s.code);
      EXPECT_EQ(StateOf(c.machine), s.state) << "after " << s.code;
    }
    Send(2244);
    // The timer of state 3 leads to the escalated state 5.
    TimerOf(c.machine);  // overdue too long: escalated
    EXPECT_EQ(StateOf(c.machine), 5);
    Send(kRoundingEvent);  // late, but done
    // A late rounding event ends the escalation and returns to state 1.
    EXPECT_EQ(StateOf(c.machine), 1);
  }
}

TEST_F(InputMachineRun, RoundingResetButtonOfTheMultiFunctionRondish) {
  const std::string m =
      "rondish_multi_sta_ForwardEvent_CheckRoundingResetButton_RoundingResetButtonEnabled_ResetButton_RoundingEvent_"
      "002";
  Make("ZR240");
  // The state at start depends on what rtCheckRoundingResetButton finds, so the first check
  // accepts either answer.
  const int before = StateOf(m);
  Send(kResetButton);
  // The reset button counts for rounding only once the machine is in state 1.
  EXPECT_EQ(CountSeen(kRoundingEvent), before == 1 ? 1 : 0);
  Send(2258);  // enabled
  EXPECT_EQ(StateOf(m), 1);
  g_seen.clear();
  Send(kResetButton);
  EXPECT_EQ(CountSeen(kRoundingEvent), 1);
}

// ---------------------------------------------------------------- calls
// Call-type input n of the test transmitter raises call type 20 + n.

using Types = std::vector<int>;

TEST_F(InputMachineRun, RondishCallStandsUntilThePendantReportsAgain) {
  struct Case {
    const char* device;
    int call, ender;
  } cases[] = {
      {"ZR243", kRondishCall, kRondishReset},
      {"ZR243", kRondishFall, kRondishLowBatt},
      {"ZR245", kRondishCall, kRondishTracking},
      {"ZR240", kRondishCall, kRondishReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.call));
    ResetEngine();
    ClearAnnunLists();
    Make(c.device);
    Send(c.call);
    // Type 20 is input 0, which rtStartCall without a number raises.
    EXPECT_EQ(Calls(), Types{20});
    Wait(600);  // no time-out ends it, nor an acknowledge
    Send(kAcknowledge);
    // A repeated call neither adds a second record nor changes the type.
    Send(c.call);
    EXPECT_EQ(Calls(), Types{20});
    Send(c.ender);
    EXPECT_EQ(Calls(), Types{});
  }
}

TEST_F(InputMachineRun, MultiFunctionRondishEmergencyEndsTheCallAndStartsInputOnes) {
  Make("ZR240");
  Send(kRondishCall);
  EXPECT_EQ(Calls(), Types{20});
  Send(kRondishEmerg);
  // Moving to the emergency state ends input 0 and raises input 1 (type 21).
  EXPECT_EQ(Calls(), Types{21});
  Send(kHandsetRemove);
  // The handset state raises input 2 (type 22).
  EXPECT_EQ(Calls(), Types{22});
  Send(kHandsetRestore);
  // A restore from the handset state ends the call.
  EXPECT_EQ(Calls(), Types{});
}

TEST_F(InputMachineRun, InputCallsStartAndEnd) {
  struct Case {
    const char* device;
    std::vector<int> start;  // events that raise the call
    int type;
    std::vector<int> end;  // events that end it (0 = wait 2 seconds)
  } cases[] = {
      {"ZR232", {kAlarmOn}, 20, {kKeepoutOver, kAlarmOff, 0}},
      {"ZR239ES", {kTestOn}, 28, {kKeepoutOver, kTestOff, 0}},
      {"ZR235", {kAlarmOn}, 20, {kAcknowledge}},
      {"ZR252", {kAlarmAltOn, kKeepoutOver}, 28, {kAlarmAltOff, 0}},  // the acknowledged input 1 stays
      {"ZR253", {kAlarmOn, kAlarmNotIgnored}, 20, {kKeepoutOver, kAlarmOff, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    ResetEngine();
    ClearAnnunLists();
    Make(c.device);
    for (int code : c.start) Send(code);
    Types calls = Calls();
    // Counted rather than compared, because other machines of the same device may hold calls of
    // their own types.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.type), 1);
    // A 0 in the list stands for a 2-second wait.
    for (int code : c.end) code ? Send(code) : Wait(2);
    calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.type), 0);
  }
}

TEST_F(InputMachineRun, MissedCheckInRaisesItsInputsCall) {
  struct Case {
    const char* device;
    const char* machine;
    int type;
  } cases[] = {
      {"ZR235", "inovonics_sta_CheckIn2_001", 22},
      {"ZR259", "inovonics_sta_CheckIn9_007", 29},
      {"ZR248", "rondish_universal_common_sta_CheckIn3_001", 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    ResetEngine();
    ClearAnnunLists();
    Make(c.device);
    Send(1596, 3600);
    // The period alone raises no call.
    EXPECT_EQ(Calls(), Types{});
    TimerOf(c.machine);
    // The expected types are 20 + input: 22, 29 and 23 for inputs 2, 9 and 3.
    EXPECT_EQ(Calls(), Types{c.type});
    Send(kCheckIn);
    // A late check-in in state 2 ends the call.
    EXPECT_EQ(Calls(), Types{});
  }
}

TEST_F(InputMachineRun, AlarmDuringAnIgnoreShiftRaisesNoCallOnAnAcknowledgedInput) {
  IgnoreAllDay();
  Make("ZR282");
  Send(kAlarmOn);
  EXPECT_EQ(Calls(), Types{});
  EndIgnore();
  Wait(60);
  // Even after the shift ends, nothing appears.
  EXPECT_EQ(Calls(), Types{});  // forgotten, not held
  Send(kAlarmOn);
  // Outside the shift, a press raises input 0's call at once.
  EXPECT_EQ(Calls(), Types{20});
  Send(kAcknowledge);
  // On this input, only an acknowledge ends the call.
  EXPECT_EQ(Calls(), Types{});
}

}  // namespace
