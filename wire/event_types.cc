/*
 * Holds the table that maps event names to event codes for the text interfaces, plus the two
 * lookups that search it. The table ends in a {nullptr, -1} row, and both lookups walk from the
 * first row until they reach a null name, so neither needs the row count. Each search is linear
 * over the rows, and it returns the first row that matches. Neither function keeps any state or
 * depends on being called in a particular order, so they can be called at any time once the static
 * table is initialised.
 */
#include "wire/event_types.h"

#include <cstring>

// Rows are in no particular order; names and codes are each unique.
const EventType EVENT_TYPES[kEventTypeCount + 1] = {
    // Stations, calls and modules
    {"StatRequest", 59}, {"Connect", 300}, {"Disconnect", 301}, {"TimeUpdate", 305},
    {"CallStart", 307}, {"CallEnd", 308}, {"FaultStart", 309}, {"FaultEnd", 310},
    {"Staff1Req", 311}, {"Staff2Req", 312}, {"Staff3Req", 313}, {"AttendRequest", 315},
    {"AudioConnect", 323}, {"AudioDisconnect", 324}, {"RedetectRequest", 332}, {"Redetect", 333},
    {"Acknowledge", 352}, {"TimeUpdateRequest", 354}, {"RepairRequest", 356}, {"Repair", 357},
    {"ToggleRelay1", 358}, {"ToggleRelay2", 359}, {"ActivateRelay2", 360},
    {"DeactivateRelay2", 361}, {"Status1Request", 362}, {"Status2Request", 363},
    // Vayyar sensors
    {"VayyarFallDetected", 701}, {"VayyarFallConfirmed", 702}, {"VayyarFallCalling", 703},
    {"VayyarFallExit", 704}, {"VayyarFallFinished", 705}, {"VayyarFallCanceled", 706},
    {"VayyarSupervision", 707}, {"VayyarMotionDetected", 708}, {"VayyarOnGroundSuspected", 709},
    {"VayyarOnGroundCalling", 710}, {"VayyarOnGroundExit", 711}, {"VayyarOnGroundFinished", 712},
    {"VayyarOnGroundCanceled", 713}, {"VayyarDeviceReboot", 714}, {"VayyarFaultData", 715},
    // Foreign devices
    {"ForeignStart0", 801}, {"ForeignStart1", 802}, {"ForeignStart2", 803}, {"ForeignStart3", 804},
    {"ForeignStart4", 805}, {"ForeignStart5", 806}, {"ForeignStart6", 807}, {"ForeignStart7", 808},
    {"ForeignStart8", 809}, {"ForeignStart9", 810}, {"ForeignStart10", 811},
    {"ForeignStart11", 812}, {"ForeignStart12", 813}, {"ForeignStart13", 814},
    {"ForeignStart14", 815}, {"ForeignEnd0", 816}, {"ForeignEnd1", 817}, {"ForeignEnd2", 818},
    {"ForeignEnd3", 819}, {"ForeignEnd4", 820}, {"ForeignEnd5", 821}, {"ForeignEnd6", 822},
    {"ForeignEnd7", 823}, {"ForeignEnd8", 824}, {"ForeignEnd9", 825}, {"ForeignEnd10", 826},
    {"ForeignEnd11", 827}, {"ForeignEnd12", 828}, {"ForeignEnd13", 829}, {"ForeignEnd14", 830},
    {"ForeignEndStartStop", 831}, {"ForeignStart15", 832}, {"ForeignStart16", 833},
    {"ForeignStart17", 834}, {"ForeignStart18", 835}, {"ForeignStart19", 836},
    {"ForeignStart20", 837}, {"ForeignStart21", 838}, {"ForeignStart22", 839},
    {"ForeignStart23", 840}, {"ForeignStart24", 841}, {"ForeignSupervise25", 842},
    {"ForeignSupervise26", 843}, {"ForeignSupervise27", 844}, {"ForeignSupervise28", 845},
    {"ForeignSupervise29", 846}, {"ForeignStart30", 847}, {"ForeignStart31", 848},
    {"ForeignStart32", 849}, {"ForeignStart33", 850}, {"ForeignStart34", 851},
    {"ForeignEndExclusive", 852}, {"ForeignStart35", 854}, {"ForeignStart36", 855},
    {"ForeignStart37", 856}, {"ForeignStart38", 857}, {"ForeignStart39", 858},
    {"ForeignStart40", 859}, {"ForeignStart41", 860}, {"ForeignStart42", 861},
    {"ForeignStart43", 862}, {"ForeignStart44", 863}, {"ForeignEnd35", 864}, {"ForeignEnd36", 865},
    {"ForeignEnd37", 866}, {"ForeignEnd38", 867}, {"ForeignEnd39", 868}, {"ForeignEnd40", 869},
    {"ForeignEnd41", 870}, {"ForeignEnd42", 871}, {"ForeignEnd43", 872}, {"ForeignEnd44", 873},
    {"ForeignForwardStart1", 874}, {"ForeignForwardStart2", 875}, {"ForeignForwardStart3", 876},
    {"ForeignForwardStart4", 877}, {"ForeignForwardStart5", 878}, {"ForeignForwardStart6", 879},
    {"ForeignForwardStart7", 880}, {"ForeignForwardStart8", 881}, {"ForeignForwardStart9", 882},
    {"ForeignForwardStart10", 883}, {"ForeignForwardEnd1", 884}, {"ForeignForwardEnd2", 885},
    {"ForeignForwardEnd3", 886}, {"ForeignForwardEnd4", 887}, {"ForeignForwardEnd5", 888},
    {"ForeignForwardEnd6", 889}, {"ForeignForwardEnd7", 890}, {"ForeignForwardEnd8", 891},
    {"ForeignForwardEnd9", 892}, {"ForeignForwardEnd10", 893}, {"ForeignCheckIn", 906},
    {"ForeignLocationClear", 907}, {"ForeignLocationSet", 908}, {"ForeignLocationDetect", 909},
    {"ForeignForwardStaffEmergency", 910}, {"ForeignStart45or46", 911}, {"ForeignStart48or49", 912},
    {"ForeignStart47", 913}, {"ForeignStart50", 914}, {"ForeignEnd45and46and47", 915},
    {"ForeignEnd48and49and50", 916}, {"ForeignRoundingEvent", 917},
    {"ForeignStart30Prioritized", 918}, {"ForeignStart31Prioritized", 919},
    {"ForeignStart32Prioritized", 920}, {"ForeignStart33Prioritized", 921},
    {"ForeignStart34Prioritized", 922}, {"ForeignStart30Acknowledged", 923},
    {"ForeignStart31Acknowledged", 924}, {"ForeignStart32Acknowledged", 925},
    {"ForeignStart33Acknowledged", 926}, {"ForeignStart34Acknowledged", 927},
    {"ForeignStart30PrioritizedAcknowledged", 928}, {"ForeignStart31PrioritizedAcknowledged", 929},
    {"ForeignStart32PrioritizedAcknowledged", 930}, {"ForeignStart33PrioritizedAcknowledged", 931},
    {"ForeignStart34PrioritizedAcknowledged", 932}, {"ForeignSupervision", 933},
    {"ForeignSupervisionFailed", 934}, {"ForeignStartAcknowledgedFaultData", 935},
    {"ForeignStartFaultData", 936}, {"ForeignEndFaultData", 937},
    {"ForeignStartAcknowledgedFaultDeviceError", 938}, {"ForeignStartFaultDeviceError", 939},
    {"ForeignEndFaultDeviceError", 940}, {"ForeignStartAcknowledgedFaultLowBattery", 941},
    {"ForeignStartFaultLowBattery", 942}, {"ForeignStartFilteredFaultLowBattery", 943},
    {"ForeignEndFaultLowBattery", 944}, {"ForeignStartAcknowledgedFaultTamper", 945},
    {"ForeignStartFaultTamper", 946}, {"ForeignEndFaultTamper", 947},
    {"ForeignStartAcknowledgedFaultWeakSignal", 948}, {"ForeignStartFaultWeakSignal", 949},
    {"ForeignEndFaultWeakSignal", 950}, {"ForeignStartAcknowledgedFaultPower", 951},
    {"ForeignStartFaultPower", 952}, {"ForeignEndFaultPower", 953},
    // Transmitters, receivers and interfaces
    {"PagingOverflow2", 1000}, {"PhoneOutOverflow", 1001}, {"EmailOverflow", 1002},
    {"Supervision", 1003}, {"SupervisionES", 1004}, {"Location", 1005}, {"VagueLocation", 1006},
    {"AlarmOn", 1007}, {"AlarmOff", 1008}, {"AlarmAltOn", 1009}, {"AlarmAltOff", 1010},
    {"TamperOn", 1011}, {"TamperOff", 1012}, {"LowBatteryOn", 1013}, {"LowBatteryOff", 1014},
    {"ResetOn", 1015}, {"ResetOff", 1016}, {"CheckIn", 1017}, {"BlankStatus", 1018},
    {"DirtySensorOn", 1020}, {"DirtySensorOff", 1021}, {"DefectiveSensorOn", 1022},
    {"DefectiveSensorOff", 1023}, {"TestOn", 1024}, {"TestOff", 1025}, {"RFPagerBaseUp", 1026},
    {"RFPagerBaseDown", 1027}, {"InovonicsReceiverOK", 1028}, {"EchoStreamReceiverOK", 1029},
    {"RondishReceiverCheck", 1030}, {"RondishReceiverCheckVersion", 1031},
    {"RondishReceiverRepair", 1032}, {"RondishDataError", 1033}, {"RondishReceiverError", 1034},
    {"RondishReceiverVersionOK", 1035}, {"RondishReceiverVersionError", 1036},
    {"RondishReceiverSupervision", 1037}, {"RondishRepeaterAlive", 1038},
    {"RondishRepeaterSupervision", 1039}, {"RondishRepeaterTraffic", 1040},
    {"RondishRepeaterACFail", 1041}, {"RondishRepeaterLowBatt", 1042}, {"RondishTracking", 1043},
    {"RondishReset", 1044}, {"RondishLowBatt", 1045}, {"RondishCall", 1046}, {"RondishEmerg", 1047},
    {"RondishFall", 1048}, {"RondishCheckIn", 1049}, {"RondishRounding", 1050},
    {"RondishBedExit", 1051}, {"RondishChairExit", 1052}, {"RondishBedEntry", 1053},
    {"RondishChairEntry", 1054}, {"RondishFloorDetect", 1055}, {"RondishHandsetRemove", 1056},
    {"RondishHandsetRestore", 1057}, {"RondishHandsetAcknowledge", 1058}, {"CMAlarmPanelUp", 1059},
    {"CMAlarmPanelDown", 1060}, {"CMCommunicationUp", 1061}, {"CMCommunicationDown", 1062},
    {"APIClientsUp", 1063}, {"APIClientsDown", 1064}, {"TransmitterLeaving", 1065},
    {"BatteryMissingOff", 1066}, {"BatteryMissingOn", 1067}, {"SecondaryBatteryLowOff", 1068},
    {"SecondaryBatteryLowOn", 1069},
    // Telephone, audio and orphans
    {"SourceZoneChange", 1593}, {"OnHook", 1624}, {"OffHook", 1625}, {"FlashHook", 1626},
    {"Dial0", 1627}, {"Dial1", 1628}, {"Dial2", 1629}, {"Dial3", 1630}, {"Dial4", 1631},
    {"Dial5", 1632}, {"Dial6", 1633}, {"Dial7", 1634}, {"Dial8", 1635}, {"Dial9", 1636},
    {"DialStar", 1637}, {"DialPound", 1638}, {"DialOther", 1639}, {"ExtAPIUp", 1854},
    {"PlayBusyTone", 1875}, {"PlayConfirmTone", 1876}, {"PlayDialTone", 1877},
    {"PlayFailureTone", 1878}, {"PlayPreAnnounceTone", 1879}, {"AudioStream", 1880},
    {"OrphanStatusChange", 1890},
    // Selection, paired masters, API, staff presence, status, rounding, incident reports
    {"StationSelected", 2161}, {"MasterSelected", 2162}, {"SelectionCleared", 2163},
    {"StatResettable", 2164}, {"StatResetCleared", 2165}, {"StatResetDone", 2166},
    {"PageSelected", 2167}, {"PageSelectionCleared", 2168}, {"PairedMasterConnected", 2170},
    {"PairedMasterDisconnected", 2171}, {"PairedMasterOffline", 2173},
    {"PairedMasterIncomingAudioConnected", 2174}, {"PairedMasterPageAudioConnected", 2175},
    {"PairedMasterAudioConnected", 2176}, {"PairedMasterAudioDisconnected", 2177},
    {"PairedMasterAnnunciationChange", 2181}, {"PairedMasterSetToneVolumeLow", 2186},
    {"PairedMasterSetToneVolumeMedium", 2187}, {"PairedMasterSetToneVolumeHigh", 2188},
    {"PairedMasterSetVoiceVolumeLow", 2189}, {"PairedMasterSetVoiceVolumeMedium", 2190},
    {"PairedMasterSetVoiceVolumeHigh", 2191}, {"PairedMasterSetVoiceVolumeMax", 2192},
    {"PairedMasterSettingsUpdated", 2193}, {"AggregateMessageDetected", 2215},
    {"ExtAPIClientConnected", 2223}, {"ExtAPIClientDisconnected", 2224},
    {"APIPageSelectionCleared", 2225}, {"L1StaffRequest", 2226}, {"L2StaffRequest", 2227},
    {"L3StaffRequest", 2228}, {"L1StaffPresent", 2229}, {"L2StaffPresent", 2230},
    {"L3StaffPresent", 2231}, {"L1StaffExit", 2232}, {"L2StaffExit", 2233}, {"L3StaffExit", 2234},
    {"EnableVacation", 2235}, {"DisableVacation", 2236}, {"Status1Start", 2237},
    {"Status2Start", 2238}, {"Status1End", 2239}, {"Status2End", 2240}, {"StatRequestStart", 2241},
    {"RoundingEvent", 2249}, {"EnableRounding", 2250}, {"DisableRounding", 2251},
    {"IncidentReportInitial", 2305}, {"IncidentReportUpdate", 2306}, {"IncidentReportFinal", 2307},
    {nullptr, -1},
};

// Finds the code for an exact name by comparing it against each row in turn, for example
// "CallStart" gives 307 and "ForeignEndExclusive" gives 852. There is no hashing or sorting, so a
// lookup may compare against every named row before giving up.
int LookupEvent(const char* name) {
  // Passing a null pointer to std::strcmp is undefined behaviour, so a null name is turned away
  // here and returns the same -1 as a name that isn't in the table.
  if (name == nullptr) return -1;
  // The loop stops at the first row whose name is null, which is the closing sentinel. The
  // sentinel's own code of -1 is therefore never compared or returned from inside the loop.
  for (const EventType* row = EVENT_TYPES; row->name != nullptr; ++row) {
    // std::strcmp compares the whole string byte by byte and is case-sensitive. So "callstart"
    // finds nothing, and "Dial" does not match "Dial0" even though it is a prefix of it. A caller
    // must pass exactly the spelling that appears in the table, with no surrounding spaces.
    if (std::strcmp(row->name, name) == 0) return row->code;
  }
  // -1 means the name is not in the table. It shares the sentinel's code, so callers can test for
  // -1 to mean "not found" from either function's point of view.
  return -1;
}

// Finds the name for a code by walking the same rows in the same order as LookupEvent, comparing
// codes instead of strings. The table is not sorted by code, so the whole table is scanned when a
// code has no name.
const char* ReverseLookupEvent(int code) {
  // This ends at the null-name sentinel in the same way, so a request for code -1 never reaches
  // the sentinel row. It therefore returns nullptr instead of matching the sentinel's -1.
  for (const EventType* row = EVENT_TYPES; row->name != nullptr; ++row) {
    // The pointer returned is the row's string literal, which has static storage. It stays valid
    // for the whole program, and the caller must neither free it nor write through it.
    if (row->code == code) return row->name;
  }
  // Codes that fall in the gaps of the table have no name and come back as nullptr, for example
  // 853 (between ForeignEndExclusive at 852 and ForeignStart35 at 854) or 1019 (between
  // BlankStatus at 1018 and DirtySensorOn at 1020). Callers must check for nullptr before printing
  // the result or passing it to string functions.
  return nullptr;
}
