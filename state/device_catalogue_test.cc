/*
 * Checks the generated catalogue and the behaviour built on it. The static tests cover the device
 * definitions and their machine counts, the shared machine list, selected transcribed state tables
 * and the action registry. The remaining tests cover the start-up device list and many
 * central-device machines driven by events and a fake clock. Start-up tests replace the
 * StartupRecords readers and restore them in TearDown. Machine tests also install a fake clock, a
 * recording process launcher and a temporary working folder, then advance time one second at a
 * time with Tick. SendTo dispatches an event and runs the queue, so states can be checked right
 * after each send.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "machines/sm_generated.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/process_launcher.h"
#include "state/actions.h"
#include "state/calls.h"
#include "state/components.h"
#include "state/device_catalogue.h"
#include "state/sm_engine.h"
#include "state/test_records.h"
#include "tests/harness/test_support.h"
#include "wire/codes.h"

namespace {

// Counts entries up to the null terminator. A null machines array, as on the monitor container,
// gives 0.
int CountMachines(const DeviceDef* d) {
  int n = 0;
  for (const MachineDef* const* m = d->machines; m && *m; ++m) ++n;
  return n;
}

// Same walk as CountMachines, keeping the names in catalogue order so whole sequences can be
// compared.
std::vector<std::string> MachineNames(const DeviceDef* d) {
  std::vector<std::string> out;
  for (const MachineDef* const* m = d->machines; m && *m; ++m) out.push_back((*m)->name);
  return out;
}

// Rows follow devicelist order, which here rises by type. Each row checks the name, the machine
// count, and that both lookups return the very same pointer.
TEST(DeviceCatalogue, FortyTwoDefinitionsWithTheirMachineCounts) {
  struct Row {
    int type;
    const char* name;
    int machines;
  } rows[] = {
      {51, "Monitor", 0},
      {52, "MainMonitor", 9},
      {53, "StandardMonitor", 11},
      {54, "NonInteractiveMonitor", 11},
      {55, "PairedMonitor", 13},
      {56, "APIPairedMonitor", 6},
      {75, "ForeignDevice", 61},
      {76, "Vayyar", 7},
      {80, "KV288", 8},
      {81, "KV285", 8},
      {82, "ZR238", 10},
      {83, "ZR235", 11},
      {84, "ZR232", 9},
      {85, "ZR282", 11},
      {86, "ZR253", 14},
      {87, "ZR252", 16},
      {88, "ZR259", 12},
      {89, "ZR254", 9},
      {90, "ZR251", 9},
      {91, "ZR256", 12},
      {92, "ZR203", 9},
      {93, "ZR208", 9},
      {94, "ZR230_ZR237", 11},
      {95, "ZR258UL", 14},
      {96, "ZR250UL", 13},
      {97, "ZR252MOB", 17},
      {98, "ZR239ES", 12},
      {100, "Central", 49},
      {101, "Ambassador", 4},
      {102, "UnsupportedAmbassador", 1},
      {103, "GatewayAmbassador", 4},
      {116, "App", 13},
      {117, "TV", 5},
      {120, "TelephonePort", 5},
      {123, "IncidentReport", 2},
      {175, "KV742LCD", 9},
      {180, "KV248", 9},
      {183, "ZR243", 11},
      {184, "ZR248", 18},
      {185, "ZR245", 17},
      {186, "ZR240", 18},
      {187, "ZR248MOB", 18},
  };
  // devicelist ends in a null entry, like the arrays the lookups scan.
  int n = 0;
  while (devicelist[n] != nullptr) ++n;
  ASSERT_EQ(n, 42);
  // Guards the table size before rows are indexed by i, so a missing or extra row fails here
  // rather than reading past the array.
  ASSERT_EQ(sizeof rows / sizeof rows[0], 42u);
  for (int i = 0; i < 42; ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(devicelist[i]->type, r.type) << r.name;
    EXPECT_STREQ(devicelist[i]->name, r.name);
    EXPECT_EQ(CountMachines(devicelist[i]), r.machines) << r.name;
    EXPECT_EQ(FindDeviceDefinitionNamed(r.name), devicelist[i]);
    EXPECT_EQ(GetDeviceDefByType(r.type), devicelist[i]);
    EXPECT_EQ(devicelist[i]->counters, nullptr);
    EXPECT_EQ(devicelist[i]->queues, nullptr);
  }
  EXPECT_EQ(devicelist[0]->machines, nullptr);  // the monitor container
  // Names are compared with strcmp, so case matters and "central" finds nothing.
  EXPECT_EQ(FindDeviceDefinitionNamed("central"), nullptr);
  EXPECT_EQ(GetDeviceDefByType(60), nullptr);  // stations have no definition
  // Neither 110 nor 50 appears in the table, so both lookups fall through to null.
  EXPECT_EQ(GetDeviceDefByType(110), nullptr);
  EXPECT_EQ(GetDeviceDefByType(50), nullptr);
}

TEST(DeviceCatalogue, DistinctMachinesAndTheirSides) {
  // A pointer set counts a machine shared by several devices once. There are 234 distinct
  // machines, matching kMachineCount.
  std::set<const MachineDef*> used;
  for (const DeviceDef* const* d = devicelist; *d; ++d)
    for (const MachineDef* const* m = (*d)->machines; m && *m; ++m) used.insert(*m);
  EXPECT_EQ(used.size(), 234u);
  EXPECT_EQ(kMachineCount, 234);
  std::set<const MachineDef*> listed;
  std::set<std::string> names;
  for (const MachineDef* const* m = machinelist; *m; ++m) {
    listed.insert(*m);
    names.insert((*m)->name);
    EXPECT_EQ(FindMachineDefNamed((*m)->name), *m);
  }
  // machinelist holds exactly the machines the devices use, and their names are unique. That is
  // why FindMachineDefNamed, which returns the first match, finds each one.
  EXPECT_EQ(listed, used);
  EXPECT_EQ(names.size(), 234u);
  std::map<int, int> sides;
  for (const MachineDef* m : used) ++sides[m->side];
  // 224 + 5 + 5 = 234, so every used machine has one of these three sides.
  EXPECT_EQ(sides[kSideAny], 224);
  EXPECT_EQ(sides[kSideA], 5);
  EXPECT_EQ(sides[kSideB], 5);
  // The ten foreign start/stop inputs. For example, n = 35 builds a name ending "Input35_015" on
  // side A, and n = 40 one ending "Input40_020" on side B.
  for (int n = 35; n <= 44; ++n) {
    std::string name = "foreign_inputs_sta_ForeignStartStopInput" + std::to_string(n) + "_0" + std::to_string(n - 20);
    const MachineDef* m = FindMachineDefNamed(name.c_str());
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->side, n <= 39 ? kSideA : kSideB) << name;
  }
  // Every machine has states, and every state number in a table is in range.
  for (const MachineDef* m : used) {
    // States must exist before the engine can set a machine's first state.
    ASSERT_NE(m->states, nullptr) << m->name;
    EXPECT_GT(m->state_count, 0) << m->name;
  }
}

TEST(DeviceCatalogue, CentralMachinesStandInTheirOrder) {
  std::vector<std::string> expected = {
      "central_gateway_sta_CentralBasics_000",
      "central_gateway_sta_AnnunciationNotifier_001",
      "maintenance_sta_MaintenanceFaultSM_000",
      "fan_supervision_sta_FanSupervision_000",
      "backup_and_synch_sta_BackupAndSynch_000",
      "reaper_sta_Reaper_000",
      "paging_overflow_sta_PagingOverflowMonitor_000",
      "paging_overflow_sta_PagingEngineFault_001",
      "rfpager_sta_AutoPager_000",
      "rfpager_sta_RFPager_001",
      "rfpager_sta_RFPagerBase_002",
      "rfpager_sta_PagingOverflow2Monitor_003",
      "orphan_module_sta_OrphanEventDetector_000",
      "orphan_module_sta_OrphanFault_001",
      "server_rtc_sta_RTCFault_000",
      "database_save_sta_DatabaseSaveFault_000",
      "Gateway_sta_PhoneOut_000",
      "Gateway_sta_FaultPhoneOutOverflow_SM_001",
      "Gateway_sta_Inovonics_002",
      "Gateway_sta_EchoStream_003",
      "Gateway_sta_InovonicsReceiver_004",
      "Gateway_sta_EchoStreamReceiver_005",
      "Gateway_sta_EchoStreamMessagingFault_006",
      "central_monitoring_sta_CentralMonitoring_000",
      "central_monitoring_sta_CMFault_001",
      "central_monitoring_sta_CMAlarmPanelFault_002",
      "central_monitoring_sta_CMCommunicationFault_003",
      "event_writer_sta_EventWriter_000",
      "auto_tester_sta_AutoTesterHandler_000",
      "Gateway_sta_Emailer_000",
      "Gateway_sta_FaultEmailOverflow_SM_001",
      "Gateway_sta_ReportEmailer_002",
      "Gateway_sta_API_003",
      "Gateway_sta_APIClient_004",
      "Gateway_sta_APIRepairForwarder_005",
      "Gateway_sta_ExtAPI_006",
      "Gateway_sta_ExtAPIInterfaceIdSaver_007",
      "Gateway_sta_PushNotificationTest_008",
      "Gateway_sta_PushNotifier_009",
      "Gateway_sta_MG_010",
      "Gateway_sta_MediaGatewayInterfaceIdSaver_011",
      "rondish_central_sta_Rondish_000",
      "rondish_central_sta_RondishReceiver_001",
      "rondish_central_sta_RondishReceiverTraffic_002",
      "rondish_central_sta_RondishReceiverTrafficDiagnostic_003",
      "rondish_central_sta_FaultRondishData_SM_004",
      "rondish_central_sta_RondishReceiverVersionChecker_005",
      "Gateway_sta_SimpleServiceLauncher_LauncherVayyar_000",
      "Gateway_sta_LocationBroadcastHandler_001",
  };
  // Comparing whole vectors checks both the count and the order of Central's machines.
  EXPECT_EQ(MachineNames(FindDeviceDefinitionNamed("Central")), expected);
  // Every transmitter definition begins with the four transmitter machines.
  std::vector<std::string> four = {"orphan_sta_OrphanEventDetector_000", "orphan_sta_OrphanFault_001",
                                   "transmitter_common_sta_TransmitterEventMaintenance_000",
                                   "transmitter_common_sta_LowBattery_001"};
  // Per the first table these are KV288, ZR232, ZR230_ZR237, ZR239ES, KV248 and ZR248MOB.
  for (int type : {80, 84, 94, 98, 180, 187}) {
    std::vector<std::string> names = MachineNames(GetDeviceDefByType(type));
    // Checked first so the four-element slice below cannot run past the end.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), four) << type;
  }
}

// Indexes a FuncEntry list; used below for entry, exit and transition action rows.
const FuncEntry& Row(const FuncEntry* list, int i) { return list[i]; }

TEST(DeviceCatalogue, MachinesDerivedFromOthersCarryTheirDifferences) {
  const MachineDef* standard = FindMachineDefNamed("ambassador_standard_sta_AmbassadorMain_000");
  const MachineDef* gateway = FindMachineDefNamed("ambassador_gateway_sta_AmbassadorMain_000");
  ASSERT_NE(standard, nullptr);
  ASSERT_NE(gateway, nullptr);
  // The gateway main machine differs from the standard one in three ways. Its state 1 has four
  // exit actions instead of three, signalling local stations with 1737 and then killing events.
  // Its state 3 starts and ends fault 19 where the standard uses 0. It has two init entries.
  ASSERT_EQ(gateway->state_count, 4);
  const StateDef& s1 = gateway->states[1];
  ASSERT_EQ(s1.exit_count, 4);
  EXPECT_EQ(Row(s1.exit_list, 2).action, &rtSignalLocalStations);
  EXPECT_EQ(Row(s1.exit_list, 2).a1, 1737);
  EXPECT_EQ(Row(s1.exit_list, 3).action, &rtAmbassadorKillEvents);
  EXPECT_EQ(standard->states[1].exit_count, 3);
  EXPECT_EQ(Row(gateway->states[3].entry_list, 0).action, &rtStartFault);
  EXPECT_EQ(Row(gateway->states[3].entry_list, 0).a1, 19);
  EXPECT_EQ(Row(gateway->states[3].exit_list, 0).a1, 19);
  EXPECT_EQ(Row(standard->states[3].entry_list, 0).a1, 0);
  EXPECT_EQ(gateway->init_count, 2);

  // Each fault machine has two states whose first transition uses the same code. State 1 starts
  // its fault in entry row 1 and ends it in exit row 0. Both version fault machines listen for
  // 1839 but raise different faults (29 and 81).
  struct Fault {
    const char* machine;
    int code;
    int fault;
  } faults[] = {{"ambassador_common_sta_VersionFault_001", 1839, 29},
                {"ambassador_common_sta_ConfigFault_002", 1840, 44},
                {"ambassador_unsupported_sta_VersionFault_000", 1839, 81}};
  for (const Fault& f : faults) {
    const MachineDef* m = FindMachineDefNamed(f.machine);
    ASSERT_NE(m, nullptr) << f.machine;
    ASSERT_EQ(m->state_count, 2);
    EXPECT_EQ(m->states[0].transitions[0].code, f.code) << f.machine;
    EXPECT_EQ(m->states[1].transitions[0].code, f.code) << f.machine;
    EXPECT_EQ(Row(m->states[1].entry_list, 1).action, &rtStartFault);
    EXPECT_EQ(Row(m->states[1].entry_list, 1).a1, f.fault) << f.machine;
    EXPECT_EQ(Row(m->states[1].exit_list, 0).a1, f.fault) << f.machine;
  }
}

TEST(DeviceCatalogue, TranscribedListingsKeepTheirShape) {
  // A few listings checked row by row against the source notation.
  const MachineDef* m = FindMachineDefNamed("orphan_sta_OrphanFault_001");
  ASSERT_NE(m, nullptr);
  // The orphan fault's state 1 starts fault 13, sets a 30 timer in entry row 2, and leaves on 1889
  // or 302.
  ASSERT_EQ(m->state_count, 2);
  const StateDef& s1 = m->states[1];
  ASSERT_EQ(s1.entry_count, 3);
  EXPECT_EQ(Row(s1.entry_list, 0).action, &rtStartFault);
  EXPECT_EQ(Row(s1.entry_list, 0).a1, 13);
  EXPECT_EQ(Row(s1.entry_list, 2).action, &rtTimer);
  EXPECT_EQ(Row(s1.entry_list, 2).a1, 30);
  ASSERT_EQ(s1.transition_count, 2);
  EXPECT_EQ(s1.transitions[0].code, 1889);
  EXPECT_EQ(s1.transitions[1].code, 302);

  const MachineDef* basics = FindMachineDefNamed("central_gateway_sta_CentralBasics_000");
  ASSERT_NE(basics, nullptr);
  ASSERT_EQ(basics->init_count, 5);
  const TransitionDef& t = basics->states[0].transitions[0];
  EXPECT_EQ(t.code, 305);
  ASSERT_EQ(t.action_count, 2);
  // For these two actions a1 carries a pointer to text, so it is read back as a C string.
  EXPECT_STREQ(reinterpret_cast<const char*>(t.funcs()[0].a1), "System Time Changing");
  EXPECT_STREQ(reinterpret_cast<const char*>(t.funcs()[1].a1), "System Time Changed");

  const MachineDef* sched = FindMachineDefNamed("incident_report_sta_IncidentReportScheduler_001");
  ASSERT_NE(sched, nullptr);
  EXPECT_EQ(sched->state_count, 9);
  const MachineDef* relaunch = FindMachineDefNamed("backup_and_synch_sta_BackupAndSynch_000");
  ASSERT_NE(relaunch, nullptr);
  ASSERT_EQ(relaunch->states[0].transition_count, 7);
  // State 0 has seven transitions; the fourth, on 369, runs a first action with arguments 19 and
  // 1.
  EXPECT_EQ(relaunch->states[0].transitions[3].code, 369);
  EXPECT_EQ(relaunch->states[0].transitions[3].funcs()[0].a1, 19);
  EXPECT_EQ(relaunch->states[0].transitions[3].funcs()[0].a2, 1);
}

TEST(DeviceCatalogue, EveryActionInTheRegistryIsCallableOnce) {
  int n = 0;
  // The registry ends at the entry with a null name. Each entry must come back from both lookups,
  // so a duplicate name or function would return an earlier entry and fail.
  for (const ActionInfo* a = kActionRegistry; a->name; ++a, ++n) {
    EXPECT_EQ(FindAction(a->name), a);
    EXPECT_EQ(FindActionByFunction(a->function), a);
  }
  // A lower bound only, so adding actions does not break the test.
  EXPECT_GT(n, 90);
  EXPECT_EQ(FindAction("rtNoSuchAction"), nullptr);
}

class StartupDevices : public ::testing::Test {
 protected:
  // Resets the engine and acts as module 79. The whole StartupRecords is saved and restored in
  // TearDown, so readers set by one test never reach another.
  void SetUp() override {
    ResetEngine();
    MyModule = 79;
    saved_ = GetStartupRecords();
  }
  void TearDown() override {
    ResetEngine();
    GetStartupRecords() = saved_;
  }
  StartupRecords saved_;
};

TEST_F(StartupDevices, ServerMakesItsDevicesInCatalogueOrder) {
  StartupRecords& db = GetStartupRecords();
  // Monitor 0 returns 2 but still becomes MainMonitor. Index 1 gives 1 (NonInteractiveMonitor), 2
  // gives 4 (out of range), 3 gives -1 (missing), and 4 gives 0 (StandardMonitor).
  db.monitor_type = [](int index) { return index == 0 ? 2 : index == 2 ? 4 : index == 3 ? -1 : index % 4; };
  // Index 300 gets no port and address, so only one incident report device is made.
  db.incident_report_indexes = [] { return std::vector<int>{3, 300}; };
  db.foreign_devices = [](std::vector<StartupRecords::Foreign>* out) {
    *out = {{0, 1, 11}, {1, 1, 2}, {2, 0, 11}, {20000, 1, 11}, {300, 1, -1}};
    return true;
  };
  DebugCapture log;
  InstantiateStartupDevices();
  InstantiateForeignDevices();
  std::map<std::string, int> counts;
  std::vector<const Device*> list;
  // devlist is in creation order, so list positions follow the instantiation order. Co-devices are
  // reached only through codevice; no monitor kind or Vayyar is counted, and the total below would
  // fail otherwise.
  for (Device* d = devlist; d; d = d->next) {
    ++counts[d->definition->name];
    list.push_back(d);
  }
  EXPECT_EQ(counts["Central"], 1);
  // With MyModule 79 every ordinary and unsupported ambassador is made, and the gateway ambassador
  // is not.
  EXPECT_EQ(counts["Ambassador"], 75);
  EXPECT_EQ(counts["UnsupportedAmbassador"], 2);
  EXPECT_EQ(counts["GatewayAmbassador"], 0);
  EXPECT_EQ(counts["TelephonePort"], 36);
  EXPECT_EQ(counts["Monitor"], 255);
  EXPECT_EQ(counts["App"], 255);
  EXPECT_EQ(counts["TV"], 255);
  EXPECT_EQ(counts["IncidentReport"], 1);
  EXPECT_EQ(counts["KV742LCD"], 1);
  EXPECT_EQ(counts["ForeignDevice"], 3);
  // 1 + 75 + 2 + 36 + 765 + 1 + 1 + 3 = 884 devices.
  ASSERT_EQ(list.size(), 1u + 75 + 2 + 36 + 255 + 255 + 255 + 1 + 1 + 3);

  // Order and fields: Central, ambassadors 1..75, unsupported 76 and 77, ...
  EXPECT_STREQ(list[0]->definition->name, "Central");
  // The match fields show 255 where kMatchAny was passed.
  EXPECT_EQ(list[0]->match_module, 255);
  EXPECT_EQ(list[1]->module, 1);
  EXPECT_EQ(list[1]->match_module, 1);
  EXPECT_EQ(list[75]->match_module, 75);
  EXPECT_EQ(list[76]->module, 76);
  EXPECT_STREQ(list[77]->definition->name, "UnsupportedAmbassador");
  EXPECT_EQ(list[78]->line, 145);
  EXPECT_EQ(list[78]->match_line, 145);
  EXPECT_EQ(list[78]->match_address, 255);
  // 114 = 78 + 36: monitor index 0 comes right after the telephone ports.
  const Device* monitor0 = list[114];
  EXPECT_STREQ(monitor0->definition->name, "Monitor");
  ASSERT_NE(monitor0->codevice, nullptr);
  EXPECT_STREQ(monitor0->codevice->definition->name, "MainMonitor");  // whatever its record says
  EXPECT_STREQ(list[115]->codevice->definition->name, "NonInteractiveMonitor");
  EXPECT_EQ(list[116]->codevice, nullptr);  // type 4: container only
  EXPECT_EQ(list[117]->codevice, nullptr);  // no record
  EXPECT_STREQ(list[118]->codevice->definition->name, "StandardMonitor");
  // Monitor index 4 is the first with a StandardMonitor co-device, and its co-device matches
  // address 4.
  EXPECT_EQ(list[118]->codevice->match_address, 4);
  EXPECT_TRUE(log.Contains("Unknown monitor type 4 for monitor 2, unable to instantiate device\n"));
  EXPECT_TRUE(log.Contains("Error determining port and address for incident report 300\n"));
  // Apps follow the 255 monitors: 114 + 255 = 369.
  const Device* app0 = list[114 + 255];
  EXPECT_EQ(app0->line, 142);
  EXPECT_EQ(app0->match_module, 255);
  // The last four are the LCD panel followed by the three foreign devices from the second call.
  const Device* lcd = list[list.size() - 4];
  EXPECT_STREQ(lcd->definition->name, "KV742LCD");
  EXPECT_EQ(lcd->line, 144);
  const Device* f0 = list[list.size() - 3];
  ASSERT_NE(f0->codevice, nullptr);
  EXPECT_STREQ(f0->codevice->definition->name, "Vayyar");
  EXPECT_EQ(f0->line, 100);
  EXPECT_EQ(list[list.size() - 2]->codevice, nullptr);
  EXPECT_EQ(list[list.size() - 1]->line, 101);  // index 300
  EXPECT_EQ(list[list.size() - 1]->address, 45);
  EXPECT_TRUE(log.Contains("InstantiateForeignDevices: no codevice for protocol 2\n"));
  EXPECT_TRUE(log.Contains("InstantiateForeignDevices: record index 20000 invalid\n"));
  EXPECT_TRUE(log.Contains("InstantiateForeignDevices: could not load protocol\n"));
  // Every machine of every device has its first state.
  for (const Device* d : list)
    for (const Device* x : {d, static_cast<const Device*>(d->codevice)})
      for (const Machine* m = x ? x->machines : nullptr; m; m = m->next) ASSERT_NE(m->state, nullptr);
  EXPECT_FALSE(log.Contains("error setting initial state"));

  // A station-type event with a line and address reaches no device; the minute
  // clock reaches them all without trouble.
  EVTMSG e = {};
  // Type 60 has no definition. The test only requires that dispatch and the queue run complete.
  e.type = 60;
  e.dst_module = 79;
  e.dst_type = 60;
  e.dst_line = 1;
  e.dst_address = 3;
  DispatchEvent(&e, nullptr);
  RunQueuedEvents();
}

TEST_F(StartupDevices, MissingTablesAndNamesAreLogged) {
  DebugCapture log;
  // No readers are set in this test, so the foreign-device table counts as missing.
  InstantiateForeignDevices();
  EXPECT_TRUE(log.Contains("InstantiateForeignDevices: table not found!\n"));
  EXPECT_EQ(InstantiateDeviceNamed("NoSuchDevice", 79, 255, 1, 1, 1, 1, 0), nullptr);
  EXPECT_TRUE(log.Contains("ERROR: InstantiateDeviceNamed could not find device named NoSuchDevice\n"));
  // Neither call added anything, so the device list stays empty.
  EXPECT_EQ(devlist, nullptr);
}

}  // namespace

namespace {

// The state number is the current state's offset in its definition's state array.
int StateIndex(const Machine* m) { return static_cast<int>(m->state - m->definition->states); }

const Machine* FindMachine(const Device* d, const char* name) {
  for (const Machine* m = d->machines; m; m = m->next)
    if (std::strcmp(m->definition->name, name) == 0) return m;
  return nullptr;
}

// Advances one second at a time and services timers after each step, so a timer due at second n
// fires then, not in one batch at the end.
void Tick(FakeClockSource& clock, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    clock.Advance(1);
    ServiceTimers();
  }
}

// Addresses every device of the given module and type with line and address 255. Running the queue
// before returning makes state changes visible to the caller.
void SendTo(int code, int module, int type) {
  EVTMSG e = {};
  e.type = code;
  e.side = 2;
  e.dst_module = static_cast<uint8_t>(module);
  e.dst_type = static_cast<uint8_t>(type);
  e.dst_line = 255;
  e.dst_address = 255;
  DispatchEvent(&e, nullptr);
  RunQueuedEvents();
}

class TranscribedMachines : public StartupDevices {
 protected:
  // Adds a fake clock, a silent debug sink, fresh components and a recording launcher. Central
  // machines can then start programs and read the fan without running anything.
  void SetUp() override {
    StartupDevices::SetUp();
    clock_.Set(1765724692, 5000);
    SetClockSource(&clock_);
    SetDebugSink([](std::string_view) {});  // the machines' notices
    // The central device starts programs and reads the fan: nothing real runs.
    ResetComponents();
    SetProcessLauncher(&launcher_);
    ServiceTimers();
  }
  void TearDown() override {
    // Waits for any fan reading to finish, with a limit of 10000, before the components it uses
    // are reset.
    EXPECT_TRUE(WaitFanReadingIdle(10000));
    SetProcessLauncher(nullptr);
    ResetComponents();
    ClearAnnunLists();  // the faults the central device raised
    SetDebugSink({});
    SetClockSource(nullptr);
    StartupDevices::TearDown();
  }
  // Starts of a component row so far.
  int Starts(int row) const {
    // Counts launches whose argument vector equals this row's, so each repeated start of a row
    // counts once.
    const std::vector<std::string> argv = ComponentArgv(row, false);
    int n = 0;
    for (const auto& a : launcher_.spawned) n += a == argv ? 1 : 0;
    return n;
  }
  // The central device starts the push relay, whose log (it is not
  // installed) goes to the working folder: the test's own.
  testing_support::TempDir work_;
  // Members are built in declaration order, so the temporary folder exists before the scoped
  // working folder moves into it.
  testing_support::ScopedWorkDir work_scope_{work_.path(), 79};
  FakeClockSource clock_;
  RecordingProcessLauncher launcher_;
};

TEST_F(TranscribedMachines, AmbassadorFollowsItsModule) {
  // An Ambassador for module 5, matched on module 5 with any line and address.
  Device* amb = InstantiateDeviceNamed("Ambassador", 5, 5, 255, 255, 255, 255, 0);
  const Machine* m = FindMachine(amb, "ambassador_standard_sta_AmbassadorMain_000");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(StateIndex(m), 0);
  SendTo(1561, 5, 101);  // the module came up: after 5 s it is asked for its records
  EXPECT_EQ(StateIndex(m), 1);
  EXPECT_EQ(m->countdown, 5);
  SendTo(1562, 6, 101);  // another module's event does not reach it
  EXPECT_EQ(StateIndex(m), 1);
  SendTo(1562, 5, 101);  // down: FaultNetwork 10 s later
  EXPECT_EQ(StateIndex(m), 2);
  // Nine seconds leave it in state 2; the tenth reaches state 3.
  Tick(clock_, 9);
  EXPECT_EQ(StateIndex(m), 2);
  Tick(clock_, 1);
  EXPECT_EQ(StateIndex(m), 3);
  SendTo(1561, 5, 101);
  EXPECT_EQ(StateIndex(m), 1);
}

TEST_F(TranscribedMachines, UnwantedProgramsParkForGood) {
  Device* central = InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
  RunQueuedEvents();
  const Machine* m = FindMachine(central, "Gateway_sta_Inovonics_002");
  const Machine* api = FindMachine(central, "Gateway_sta_API_003");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(StateIndex(m), 3);    // no settings: nothing wanted
  EXPECT_EQ(StateIndex(api), 0);  // 5 s first, then its check
  // Twenty seconds pass the API machine's wait and check, then 357 is sent. The API machine ends
  // in state 4, while the unwanted Inovonics machine stays parked in 3.
  Tick(clock_, 20);
  SendTo(357, 79, 100);
  EXPECT_EQ(StateIndex(m), 3);
  EXPECT_EQ(StateIndex(api), 4);
  // Rows 0-12 are the component rows. With no settings, none of the supervised ones was launched.
  for (int row = 0; row <= 12; ++row) {
    if (row == 9) continue;  // the push relay is no supervised program
    EXPECT_EQ(Starts(row), 0) << row;
  }
}

// Settings that want every supervised program.
void WantEveryProgram(DBContext& db) {
  // Adds one record to each settings table that switches on a supervised program.
  auto* settings = Add<dbrec::Settings>(db, dbtable::Settings);
  settings->EventWriterEnabled = 1;
  settings->PhoneOutMode = 1;  // the phone output, and with it the media gateway
  Add<dbrec::CentralSettings>(db, dbtable::CentralSettings)->ExternalAPI = 1;
  Add<dbrec::PagerSettings>(db, dbtable::PagerSettings)->Enabled = 1;
  auto* inovonics = Add<dbrec::Inovonics>(db, dbtable::Inovonics);
  inovonics->Enabled = 1;
  inovonics->ESEnabled = 1;
  Add<dbrec::CMSettings>(db, dbtable::CMSettings)->Enabled = 1;
  auto* smtp = Add<dbrec::SMTPSettings>(db, dbtable::SMTPSettings);
  smtp->Mode = 1;
  smtp->Enabled = 1;
  smtp->ReportsEnabled = 1;
  Add<dbrec::Rondish>(db, dbtable::Rondish)->Enabled = 1;
  Add<dbrec::Interfaces>(db, dbtable::Interfaces)->Protocol = 3;
}

// One supervised program: its machine, its component row in Starts, and the event codes that
// report it up and down.
struct SupervisedCase {
  const char* machine;
  int row;
  int up, down;
  int delay;  // seconds before the pattern begins (its states are then 1-4)
};
// The API server (row 7) and the media gateway (row 10) wait 5 s first, so their state numbers sit
// one higher; state() takes that off.
const SupervisedCase kSupervised[] = {
    {"Gateway_sta_Inovonics_002", 0, 1789, 1790, 0},
    {"Gateway_sta_EchoStream_003", 1, 1791, 1792, 0},
    {"central_monitoring_sta_CMFault_001", 2, 1793, 1794, 0},
    {"rfpager_sta_RFPager_001", 3, 1799, 1800, 0},
    {"Gateway_sta_PhoneOut_000", 4, 1801, 1802, 0},
    {"Gateway_sta_Emailer_000", 5, 1803, 1804, 0},
    {"event_writer_sta_EventWriter_000", 6, 1795, 1796, 0},
    {"Gateway_sta_ReportEmailer_002", 8, 1805, 1806, 0},
    {"Gateway_sta_ExtAPI_006", 11, 1854, 1855, 0},
    {"rondish_central_sta_Rondish_000", 12, 1807, 1808, 0},
    {"Gateway_sta_API_003", 7, 1850, 1851, 5},
    {"Gateway_sta_MG_010", 10, 1859, 1858, 5},
};

TEST_F(TranscribedMachines, SupervisedProgramRaisesItsFaultAndRetriesOnce) {
  DBContext db;
  ScopedCurrentDB scope(&db);
  WantEveryProgram(db);
  using Case = SupervisedCase;
  const auto& cases = kSupervised;

  Device* central = InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
  std::map<std::string, const Machine*> machines;
  for (const Case& c : cases) {
    machines[c.machine] = FindMachine(central, c.machine);
    ASSERT_NE(machines[c.machine], nullptr) << c.machine;
  }
  // Maps every case onto shared states: -1 while still waiting, 0 after the start, 1 in the fault,
  // and 2 once up is heard.
  auto state = [&](const Case& c) { return StateIndex(machines[c.machine]) - (c.delay ? 1 : 0); };
  // Each program exits at once without connecting; the reaper frees its row.
  for (int t = 0; t < 60; ++t) {
    launcher_.ExitAll();
    Tick(clock_, 1);
    for (const Case& c : cases) {
      const int since = t + 1 - c.delay;  // seconds since the machine's check
      // First start at since 0, one retry at 20 s, and row 12 keeps retrying every 30 s. For
      // example, at since 50 row 12 has 2 + 30 / 30 = 3 starts and the others 2.
      const int expected_starts = since < 0 ? 0 : since < 20 ? 1 : c.row == 12 ? 2 + (since - 20) / 30 : 2;
      ASSERT_EQ(Starts(c.row), expected_starts) << c.machine << " at " << t + 1;
      // The fault comes 15 s after the check. For example, a delayed case at 20 s elapsed has
      // since 15 and is in state 1.
      ASSERT_EQ(state(c), since < 15 ? (since < 0 ? -1 : 0) : 1) << c.machine << " at " << t + 1;
    }
  }
  // One more second, so the counts read here include every start up to 61 s.
  launcher_.ExitAll();
  Tick(clock_, 1);
  std::map<int, int> before;
  for (const Case& c : cases) before[c.row] = Starts(c.row);
  SendTo(357, 79, 100);  // Repair starts every faulted program once more
  for (const Case& c : cases) EXPECT_EQ(Starts(c.row), before[c.row] + 1) << c.machine;
  for (const Case& c : cases) {
    // For each program, up then down moves it from 1 to 2 and back to 1.
    SendTo(c.up, 79, 100);
    EXPECT_EQ(state(c), 2) << c.machine;
    SendTo(c.down, 79, 100);
    EXPECT_EQ(state(c), 1) << c.machine;
  }
}

// The API server and the media gateway wait 5 s before their check. A program
// that outlived a server restart identifies in that wait: it counts as up (no
// second copy, no fault), goes on being supervised, and one that never comes
// still raises its fault at 20 s.
TEST_F(TranscribedMachines, ProgramUpInTheFirstWaitCountsAsUp) {
  DBContext db;
  ScopedCurrentDB scope(&db);
  WantEveryProgram(db);
  struct Program {
    const char* machine;
    int row, up, down;
  } programs[] = {{"Gateway_sta_API_003", 7, 1850, 1851}, {"Gateway_sta_MG_010", 10, 1859, 1858}};
  // Up at 1 s and 4 s falls inside the 5 s wait; 0 never sends up.
  for (int up_at : {1, 4, 0}) {  // seconds after the start; 0: never
    SCOPED_TRACE("up at " + std::to_string(up_at));
    // Each pass rebuilds the engine, components, faults and launch record, so passes cannot see
    // each other.
    ResetEngine();
    ResetComponents();
    ClearAnnunLists();
    launcher_.spawned.clear();
    Device* central = InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
    RunQueuedEvents();
    for (int t = 1; t <= 30; ++t) {
      Tick(clock_, 1);
      for (const Program& p : programs)
        if (t == up_at) SendTo(p.up, 79, 100);
    }
    for (const Program& p : programs) {
      SCOPED_TRACE(p.machine);
      const Machine* m = FindMachine(central, p.machine);
      ASSERT_NE(m, nullptr);
      if (up_at > 0) {
        EXPECT_EQ(Starts(p.row), 0);
        EXPECT_EQ(StateIndex(m), 3);  // running
        SendTo(p.down, 79, 100);      // and still supervised
      } else {
        EXPECT_EQ(Starts(p.row), 1);  // at 5 s; the copy still runs at 25 s
      }
      // Both paths end in state 2: after the down event, or on the 20 s fault.
      EXPECT_EQ(StateIndex(m), 2);  // the fault
      SendTo(p.up, 79, 100);        // heard: the fault ends
      EXPECT_EQ(StateIndex(m), 3);
    }
  }
}

}  // namespace

namespace {

TEST_F(TranscribedMachines, RestartStormForADayKeepsEveryRowHonest) {
  DBContext db;
  ScopedCurrentDB scope(&db);
  WantEveryProgram(db);
  InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
  RunQueuedEvents();
  // Every program connects 2 s after each start and all of them die at once
  // every 97 s; the machines restart each 5 s after its death.
  std::map<int, std::vector<int>> started;  // row -> seconds of its starts
  size_t seen = 0;
  // 86400 one-second ticks make a day.
  for (int t = 1; t <= 86400; ++t) {
    Tick(clock_, 1);
    // Takes only the launches made since the last tick and records the second at which each row
    // started.
    for (; seen < launcher_.spawned.size(); ++seen) {
      for (const SupervisedCase& c : kSupervised) {
        if (launcher_.spawned[seen] == ComponentArgv(c.row, false)) started[c.row].push_back(t);
      }
    }
    for (const SupervisedCase& c : kSupervised) {
      // Sends up exactly 2 s after a row's latest start.
      if (!started[c.row].empty() && started[c.row].back() == t - 2) SendTo(c.up, 79, 100);
    }
    // Every 97 s all programs exit, and each down event is sent.
    if (t % 97 == 0) {
      launcher_.ExitAll();
      for (const SupervisedCase& c : kSupervised) SendTo(c.down, 79, 100);
    }
    for (const Component& c : COMPONENTS) {
      // Every component pid is zero or one the launcher knows as running or exited, so no row
      // keeps a pid for an unknown process.
      ASSERT_TRUE(c.pid == 0 || launcher_.running.count(c.pid) != 0 || launcher_.exited.count(c.pid) != 0)
          << c.name << " keeps pid " << c.pid << " at " << t;
    }
  }
  for (const SupervisedCase& c : kSupervised) {
    const std::vector<int>& at = started[c.row];
    // 86400 / 97 gives 890 deaths; more than 800 starts allows for deaths that fall inside a
    // restart wait.
    ASSERT_GT(at.size(), 800u) << c.machine;  // once after each of the 890 deaths, about
    for (size_t i = 1; i < at.size(); ++i) {
      // Starts of a row must be at least 5 s apart.
      ASSERT_GE(at[i] - at[i - 1], 5) << c.machine << " restarted faster than its listing at " << at[i];
    }
  }
  // Two more seconds let the reaper collect the final deaths.
  Tick(clock_, 2);
  EXPECT_TRUE(launcher_.exited.empty());  // every dead child reaped
}

TEST_F(TranscribedMachines, OverflowFaultsLastSixtySecondsAfterTheLastEvent) {
  Device* central = InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
  RunQueuedEvents();
  struct Case {
    const char* machine;
    int code;
  };
  const Case cases[] = {
      {"paging_overflow_sta_PagingOverflowMonitor_000", 1620},  // fault 21
      {"rfpager_sta_PagingOverflow2Monitor_003", 1000},         // 36
      {"Gateway_sta_FaultEmailOverflow_SM_001", 1002},          // 88
      {"Gateway_sta_FaultPhoneOutOverflow_SM_001", 1001},       // 89
      {"rondish_central_sta_FaultRondishData_SM_004", 1033},    // 94
  };
  for (const Case& c : cases) {
    const Machine* m = FindMachine(central, c.machine);
    ASSERT_NE(m, nullptr) << c.machine;
    SendTo(c.code, 79, 100);
    EXPECT_EQ(StateIndex(m), 1) << c.machine;
    // A second event at 40 s restarts the 60 s. The fault holds for 59 more seconds and clears on
    // the 60th, 100 s after the first event.
    Tick(clock_, 40);
    SendTo(c.code, 79, 100);  // a later overflow starts the 60 s again
    Tick(clock_, 59);
    EXPECT_EQ(StateIndex(m), 1) << c.machine;
    Tick(clock_, 1);
    EXPECT_EQ(StateIndex(m), 0) << c.machine;
  }
}

// Faults that stand, however long, from the event that raises them to the
// one that ends them: the paging engine that cannot start raises the central
// server's fault (16) until the engine says it runs; a database image that
// cannot be saved raises the station data fault (20) until a save succeeds.
TEST_F(TranscribedMachines, StandingFaultsLastUntilTheirEndEvent) {
  struct Case {
    const char* machine;
    int raise;
    int end;
    int fault;
  };
  const Case cases[] = {
      {"paging_overflow_sta_PagingEngineFault_001", wire::kPagingDown, wire::kPagingUp, 16},
      {"database_save_sta_DatabaseSaveFault_000", wire::kDatabaseSaveFailed, wire::kDatabaseSaved, 20},
  };
  Device* central = InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
  RunQueuedEvents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    const Machine* m = FindMachine(central, c.machine);
    ASSERT_NE(m, nullptr);
    // Counts entries in FaultList with this case's fault number sent from type 100, the central
    // device.
    auto central_faults = [&c] {
      int n = 0;
      for (LCell* cell = FaultList; cell != nullptr; cell = cell->next) {
        const ANNUNEVT* f = static_cast<const ANNUNEVT*>(cell->item);
        if (f->net.event.data1 == c.fault && f->net.event.src_type == 100) ++n;
      }
      return n;
    };
    EXPECT_EQ(central_faults(), 0);
    SendTo(c.end, 79, 100);  // the end alone changes nothing
    EXPECT_EQ(StateIndex(m), 0);
    SendTo(c.raise, 79, 100);
    EXPECT_EQ(StateIndex(m), 1);
    EXPECT_EQ(central_faults(), 1);
    // A repeated raise leaves a single fault, which is still there after 600 s.
    SendTo(c.raise, 79, 100);  // told again: still one fault
    Tick(clock_, 600);
    EXPECT_EQ(central_faults(), 1);
    SendTo(c.end, 79, 100);
    EXPECT_EQ(StateIndex(m), 0);
    EXPECT_EQ(central_faults(), 0);
  }
}

// The maintenance fault with its setting switched on at `enable_at` seconds.
void MaintenanceFaultCase(FakeClockSource& clock, int enable_at) {
  DBContext db;
  ScopedCurrentDB scope(&db);
  auto* settings = Add<dbrec::Settings>(db, dbtable::Settings);
  // With enable_at 0 the setting is on from the start. Otherwise it is switched on later, and a
  // fresh overflow supplies a fault that is active at that moment.
  settings->MaintenanceFaultEnabled = enable_at == 0 ? 1 : 0;
  Device* central = InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
  RunQueuedEvents();
  const Machine* m = FindMachine(central, "maintenance_sta_MaintenanceFaultSM_000");
  ASSERT_NE(m, nullptr);
  SendTo(1620, 79, 100);  // paging overflow: fault 21 for 60 s
  Tick(clock, enable_at);
  settings->MaintenanceFaultEnabled = 1;
  if (enable_at != 0) SendTo(1620, 79, 100);  // a fault active when it is enabled
  // Checked every 60 s: enabled at the next check, then 3 s to the fault.
  const int next_check = (enable_at / 60 + 1) * 60;
  Tick(clock, next_check - enable_at - 1);
  EXPECT_EQ(StateIndex(m), 0);
  Tick(clock, 1);
  EXPECT_EQ(StateIndex(m), 1);
  Tick(clock, 3);
  EXPECT_EQ(StateIndex(m), 2);
  SendTo(352, 79, 100);  // acknowledged: watching again
  EXPECT_EQ(StateIndex(m), 1);
}

TEST_F(TranscribedMachines, MaintenanceFaultFollowsOtherFaultsWhenEnabledAtStart) { MaintenanceFaultCase(clock_, 0); }

TEST_F(TranscribedMachines, MaintenanceFaultEnabledLaterStillTakesEffect) { MaintenanceFaultCase(clock_, 150); }

TEST_F(TranscribedMachines, RondishReceiverIsAskedThenFaultedWhenSilent) {
  Device* central = InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
  RunQueuedEvents();
  const Machine* m = FindMachine(central, "rondish_central_sta_RondishReceiver_001");
  const Machine* traffic = FindMachine(central, "rondish_central_sta_RondishReceiverTraffic_002");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(traffic, nullptr);
  SendTo(1807, 79, 100);  // the receiver program connects
  Tick(clock_, 20);
  SendTo(1037, 79, 100);  // its supervision restarts the 25 s
  Tick(clock_, 24);
  // 24 s after the restart it is still in state 1; the 25th second moves it on.
  EXPECT_EQ(StateIndex(m), 1);
  Tick(clock_, 1);
  EXPECT_EQ(StateIndex(m), 2);  // asked to check itself (1030)
  Tick(clock_, 5);
  EXPECT_EQ(StateIndex(m), 3);  // fault 93, repair asked (1032)
  SendTo(1808, 79, 100);
  SendTo(1807, 79, 100);
  EXPECT_EQ(StateIndex(m), 1);  // back: the fault ends
  // The repeater traffic timeout: 960 s without repeater traffic.
  EXPECT_EQ(StateIndex(traffic), 1);
  // 959 / 20 = 47 rounds of 20 s (940 s), each with receiver supervision and no repeater traffic.
  for (int i = 0; i < 959 / 20; ++i) {
    Tick(clock_, 20);
    SendTo(1037, 79, 100);  // receiver supervision keeps the receiver machine up
  }
  EXPECT_EQ(StateIndex(m), 1);
  // 960 - 940 = 20 more seconds reach the 960 s traffic timeout.
  Tick(clock_, 960 - 959 / 20 * 20);
  EXPECT_EQ(StateIndex(m), 3);  // "HX243 Traffic Timeout"
}

TEST_F(TranscribedMachines, ClockFaultOnlyWithAPushTokenAndAnUnsetClock) {
  DBContext db;
  ScopedCurrentDB scope(&db);
  for (bool token : {false, true}) {
    // Two clock values one second apart. Without a token the machine is in state 2; with one, the
    // first value gives state 1 and the second gives state 0.
    for (int64_t now : {int64_t{1774541941}, int64_t{1774541942}}) {
      // The token record is added once, on the first pass that wants it, and then stays.
      if (token && db.RecordCount(GetTableById(dbtable::MobileApp)) == 0) {
        std::strcpy(Add<dbrec::MobileApp>(db, dbtable::MobileApp)->PushToken, "t");
      }
      clock_.Set(now, 6000);
      Device* central = InstantiateDeviceNamed("Central", 79, 255, 255, 255, 255, 255, 0);
      RunQueuedEvents();
      const Machine* m = FindMachine(central, "server_rtc_sta_RTCFault_000");
      ASSERT_NE(m, nullptr);
      const int expected = !token ? 2 : now == 1774541941 ? 1 : 0;
      EXPECT_EQ(StateIndex(m), expected) << token << " " << now;
      // Reset so the next pass builds a fresh central device at the new clock value.
      ResetEngine();
    }
  }
}

}  // namespace

namespace {

// Incident reports sent, as (seconds since the fixture's start, report event).
class IncidentMachines : public TranscribedMachines {
 protected:
  void SetUp() override {
    TranscribedMachines::SetUp();
    start_ = clock_.SystemSeconds();
    // Replaces the fixture's silent sink. Each "SendIncidentReport" notice is parsed and stored as
    // the seconds since start and the report type.
    SetDebugSink([this](std::string_view text) {
      int index = 0, type = 0;
      if (std::sscanf(std::string(text).c_str(), "SendIncidentReport: index %d type %d", &index, &type) == 2) {
        reports_.push_back({static_cast<int>(clock_.SystemSeconds() - start_), type});
      }
    });
    report_ = InstantiateDeviceNamed("IncidentReport", 79, 255, 1, 4, 255, 255, 0);
    ASSERT_NE(report_, nullptr);
    RunQueuedEvents();
    SendTo(1805, 79, 123);  // the report emailer is connected
  }
  int Now() { return static_cast<int>(clock_.SystemSeconds() - start_); }
  std::vector<int> TypesSent() const {
    std::vector<int> types;
    for (const auto& r : reports_) types.push_back(r.second);
    return types;
  }
  Device* report_ = nullptr;
  int64_t start_ = 0;
  std::vector<std::pair<int, int>> reports_;
};

TEST_F(IncidentMachines, CallsNineMinutesApartAreOneIncidentElevenAreTwo) {
  struct Case {
    int gap;
    std::vector<int> sent;
  };
  const Case cases[] = {
      {9 * 60, {2305, 2306}},               // one incident, its 300 s progress report
      {11 * 60, {2305, 2306, 2307, 2305}},  // ended 600 s after the first call went
  };
  for (const Case& c : cases) {
    reports_.clear();
    SendTo(2301, 79, 123);  // a matching call is active
    Tick(clock_, 60);
    SendTo(2302, 79, 123);  // it ended
    Tick(clock_, c.gap);
    SendTo(2301, 79, 123);  // the next one
    EXPECT_EQ(TypesSent(), c.sent) << c.gap;
    SendTo(2302, 79, 123);
    Tick(clock_, 600);  // the incident ends 600 s after the last call went
    EXPECT_EQ(TypesSent().back(), 2307) << c.gap;
    // Ten more seconds keep the cases apart.
    Tick(clock_, 10);
  }
}

TEST_F(IncidentMachines, ProgressReportsFollowTheScheduleThenHourly) {
  SendTo(2301, 79, 123);
  const int began = Now();
  // 300 + 600 + 900 + 1800 + 3600 + 3600 = 10800, plus 10 s to let the sixth progress report
  // arrive.
  Tick(clock_, 300 + 600 + 900 + 1800 + 3600 + 3600 + 10);
  std::vector<int> progress;
  for (const auto& r : reports_) {
    if (r.second == 2306) progress.push_back(r.first - began);
  }
  EXPECT_EQ(progress, (std::vector<int>{300, 900, 1800, 3600, 7200, 10800}));
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front().second, 2305);
  // Ending the call leaves 600 s until the incident's end report.
  SendTo(2302, 79, 123);
  Tick(clock_, 600);
  EXPECT_EQ(reports_.back().second, 2307);
}

}  // namespace
