// The table catalogue: the 77 tables of the database, their fields, the
// defined types and the enumerations, as constant data (database/catalogue.cc).
// The descriptors themselves are reached through TableList and the lookups of
// database/schema.h; this header adds names for code that wants them.
#pragma once

#include <cstdint>

#include "database/schema.h"

// Symbol lists, one X(symbol, value) per entry, in list order. They make
// both the enumerations of the schema (catalogue.cc) and the constants below.

#define WARD_SYMBOLS_CallType(X) \
  X(CT_NOCALL, 0) \
  X(CT_ROUTINE, 1) \
  X(CT_STACALL, 2) \
  X(CT_DUTYCALL, 3) \
  X(CT_PRIORITY, 4) \
  X(CT_MONITOR, 5) \
  X(CT_PERSATT, 6) \
  X(CT_CORDOUT, 7) \
  X(CT_BEDOUT, 8) \
  X(CT_CODE, 9) \
  X(CT_FIRE, 10) \
  X(CT_EMERG, 11) \
  X(CT_BATH, 12) \
  X(CT_STEMER, 13) \
  X(CT_STAT, 14) \
  X(CT_STAPRS1, 15) \
  X(CT_STAPRS2, 16) \
  X(CT_STAPRS3, 17) \
  X(CT_SP1REQ, 18) \
  X(CT_SP2REQ, 19) \
  X(CT_SP3REQ, 20) \
  X(CT_ISO_1A, 21) \
  X(CT_ISO_1B, 22) \
  X(CT_ISO_2A, 23) \
  X(CT_ISO_2B, 24) \
  X(CT_ISO_3A, 25) \
  X(CT_ISO_3B, 26) \
  X(CT_DINOUT, 27) \
  X(CT_JK4CORDOUT, 28) \
  X(CT_JK4DINOUT, 29) \
  X(CT_HRCORDOUT, 30) \
  X(CT_BEDEMERG, 31) \
  X(CT_ATTD, 32) \
  X(CT_INACT, 33) \
  X(CT_ROUTINE_AUX, 34) \
  X(CT_PERSATT_AUX, 35) \
  X(CT_PRIORITY_AUX, 36) \
  X(CT_HELP, 37) \
  X(CT_ACTIVE, 38) \
  X(CT_ENABLED, 39) \
  X(CT_ALARM, 40) \
  X(CT_SECUR, 41) \
  X(CT_DISTURB, 42) \
  X(CT_FIREALARM, 43) \
  X(CT_SMOKE, 44) \
  X(CT_TROUBLE, 45) \
  X(CT_PINK, 46) \
  X(CT_FALLRISK, 47) \
  X(CT_MONITORCORD, 48) \
  X(CT_PAIN, 49) \
  X(CT_TOILET, 50) \
  X(CT_WATER, 51) \
  X(CT_ROUND_REM, 52) \
  X(CT_ROUND_OVER, 53) \
  X(CT_TEST, 54)

// Each rate value is a single bit (ON 1, SLOW 2, MED 4, FAST 8), and each _ALT value is its rate
// value with 16 added: SLOW 2 gives SLOW_ALT 18, MED 4 gives MED_ALT 20, FAST 8 gives FAST_ALT 24.
// The list therefore has eight entries, but its values are not their list positions.
#define WARD_SYMBOLS_LampState(X) \
  X(OFF, 0) \
  X(ON, 1) \
  X(SLOW, 2) \
  X(MED, 4) \
  X(FAST, 8) \
  X(SLOW_ALT, 18) \
  X(MED_ALT, 20) \
  X(FAST_ALT, 24)

// Values run without gaps from DC_NONE 0 to DC_PURPLE 8, so each value equals its position in the
// list.
#define WARD_SYMBOLS_DomeColor(X) \
  X(DC_NONE, 0) \
  X(DC_WHITE, 1) \
  X(DC_PINK, 2) \
  X(DC_RED, 3) \
  X(DC_ORANGE, 4) \
  X(DC_YELLOW, 5) \
  X(DC_GREEN, 6) \
  X(DC_BLUE, 7) \
  X(DC_PURPLE, 8)

// Values run from DU_NONE 0 to DU_CODE 4 without gaps.
#define WARD_SYMBOLS_DutyClass(X) \
  X(DU_NONE, 0) \
  X(DU_CALL, 1) \
  X(DU_STAFF, 2) \
  X(DU_EMERG, 3) \
  X(DU_CODE, 4)

// There is no "none" entry here, so a zero value reads as FC_SYS.
#define WARD_SYMBOLS_FaultClass(X) \
  X(FC_SYS, 0) \
  X(FC_MOD, 1) \
  X(FC_DEV, 2)

// This list has a single entry, so NoSymSymbols holds NoSymVal followed only by its terminating
// entry.
#define WARD_SYMBOLS_NoSym(X) X(NoSymVal, 0)

// Values are not contiguous: 84, 85 and 95 to 98 have no symbol. From FaultExtAPI on, list
// position and value differ; FaultExtAPI is the 85th entry (position 84) but has value 86.
// NUM_DEFINED_FAULTTYPES is an ordinary entry, one above the highest fault (FaultPower 105), so it
// also appears in FaultTypeSymbols and the enum.
#define WARD_SYMBOLS_FaultType(X) \
  X(FaultNetwork, 0) \
  X(FaultMaster, 1) \
  X(FaultStabus, 2) \
  X(FaultRelay, 3) \
  X(FaultLamp, 4) \
  X(FaultCodeSta, 5) \
  X(FaultFireSta, 6) \
  X(FaultEmerSta, 7) \
  X(FaultBathSta, 8) \
  X(FaultPresSta, 9) \
  X(FaultIso3, 10) \
  X(FaultIso2, 11) \
  X(FaultIso1, 12) \
  X(FaultOrphan, 13) \
  X(Fault12V, 14) \
  X(FaultBattery, 15) \
  X(FaultCentral, 16) \
  X(FaultHWType, 17) \
  X(FaultNOTUSED1, 18) \
  X(FaultServer, 19) \
  X(FaultStaData, 20) \
  X(FaultPagingOverflow, 21) \
  X(FaultPeripheralData, 22) \
  X(FaultDeviceBattery, 23) \
  X(FaultAuxLamp, 24) \
  X(FaultMasterConsole, 25) \
  X(FaultMissing, 26) \
  X(FaultTamper, 27) \
  X(FaultStationAddress, 28) \
  X(FaultModuleVersion, 29) \
  X(FaultMonitor, 30) \
  X(FaultEventWriter, 31) \
  X(FaultRFPager, 32) \
  X(FaultRFPagerBase, 33) \
  X(FaultInovonics, 34) \
  X(FaultInovonicsReceiver, 35) \
  X(FaultPagingOverflow2, 36) \
  X(FaultCM, 37) \
  X(FaultCMAlarmPanel, 38) \
  X(FaultCMCommunication, 39) \
  X(FaultPhoneOut, 40) \
  X(FaultEchoStream, 41) \
  X(FaultEchoStreamReceiver, 42) \
  X(FaultDirtySensor, 43) \
  X(FaultModuleConfig, 44) \
  X(FaultNOTUSED2, 45) \
  X(FaultDataMode, 46) \
  X(FaultPowerOverload, 47) \
  X(FaultStationPower, 48) \
  X(FaultEmailer, 49) \
  X(FaultMasterVersion, 50) \
  X(FaultPeripheralPower, 51) \
  X(FaultStaPoll, 52) \
  X(FaultAPI, 53) \
  X(FaultAPIClient, 54) \
  X(FaultReportEmailer, 55) \
  X(FaultUnstablePower, 56) \
  X(FaultCodeType, 57) \
  X(FaultDuplicateCode, 58) \
  X(FaultHWTypeInvalid, 59) \
  X(FaultMaintenance, 60) \
  X(FaultMediaGateway, 61) \
  X(FaultPsychKey, 62) \
  X(FaultPortPolling, 63) \
  X(FaultBatteryMissing, 64) \
  X(FaultSecondaryBattery, 65) \
  X(FaultFanStall, 66) \
  X(FaultFanSpeed, 67) \
  X(FaultCallCordA, 68) \
  X(FaultCallCordB, 69) \
  X(FaultSpeaker, 70) \
  X(FaultDutyLED, 71) \
  X(FaultDutyTone, 72) \
  X(FaultResetBtn, 73) \
  X(FaultAuxChkIn, 74) \
  X(FaultKV742LCD, 75) \
  X(FaultPushNotifier, 76) \
  X(FaultAudioSystem, 77) \
  X(FaultExternalPower, 78) \
  X(FaultExternalBattery, 79) \
  X(FaultExternalFan, 80) \
  X(FaultModuleUnsupported, 81) \
  X(FaultUnsupportedRemote, 82) \
  X(FaultEchoStreamMessaging, 83) \
  X(FaultExtAPI, 86) \
  X(FaultUnsupportedPeriph, 87) \
  X(FaultEmailOverflow, 88) \
  X(FaultPhoneOutOverflow, 89) \
  X(FaultOrphanSystem, 90) \
  X(FaultStationsUpdating, 91) \
  X(FaultRondish, 92) \
  X(FaultRondishReceiver, 93) \
  X(FaultRondishData, 94) \
  X(FaultRondishVersion, 99) \
  X(FaultAudioModeIncompatible, 100) \
  X(FaultDeviceError, 101) \
  X(FaultRTCTime, 102) \
  X(FaultDataError, 103) \
  X(FaultWeakSignal, 104) \
  X(FaultPower, 105) \
  X(NUM_DEFINED_FAULTTYPES, 106)

// Ids are sparse, between 0 and 231, so they fit in an unsigned byte. Most _ALT ids lie 16 above
// their base id (HWID_WB038 65 becomes HWID_WB038_ALT 81, HWID_WB082 79 becomes 95).
// HWID_YG7xxZ_ALT lies only 4 above HWID_YG7xxZ (9 and 13), so no single offset gives every _ALT
// id.
#define WARD_SYMBOLS_HardwareId(X) \
  X(HWID_WB788, 0) \
  X(HWID_WB785, 1) \
  X(HWID_WB788EPB, 2) \
  X(HWID_WB785EPB, 3) \
  X(HWID_WB733, 4) \
  X(HWID_WB783, 5) \
  X(HWID_WB782, 6) \
  X(HWID_YG7xxZ, 9) \
  X(HWID_ZR71x, 10) \
  X(HWID_YG7xxZ_ALT, 13) \
  X(HWID_ZR713, 15) \
  X(HWID_ZR858_ZR808, 17) \
  X(HWID_ZR855_ZR805, 18) \
  X(HWID_ZR850_ZR800, 19) \
  X(HWID_ZR857, 20) \
  X(HWID_ZR852_ZR802_LED, 21) \
  X(HWID_ZR852_ZR802_TONE, 22) \
  X(HWID_YG855_W, 23) \
  X(HWID_YG855_R, 24) \
  X(HWID_YG855_B, 25) \
  X(HWID_DQ850, 26) \
  X(HWID_WB893, 27) \
  X(HWID_ZR859DC, 28) \
  X(HWID_ZR009A, 29) \
  X(HWID_HX853_VIRT, 61) \
  X(HWID_WB038, 65) \
  X(HWID_WB035, 66) \
  X(HWID_ZR01x, 68) \
  X(HWID_WB033, 73) \
  X(HWID_WB083, 74) \
  X(HWID_WB088, 75) \
  X(HWID_WB085, 76) \
  X(HWID_WB072, 78) \
  X(HWID_WB082, 79) \
  X(HWID_WB038_ALT, 81) \
  X(HWID_WB035_ALT, 82) \
  X(HWID_ZR01x_ALT, 84) \
  X(HWID_WB033_ALT, 89) \
  X(HWID_WB083_ALT, 90) \
  X(HWID_WB088_ALT, 91) \
  X(HWID_WB085_ALT, 92) \
  X(HWID_WB072_ALT, 94) \
  X(HWID_WB082_ALT, 95) \
  X(HWID_KV288, 96) \
  X(HWID_KV285, 97) \
  X(HWID_ZR238, 98) \
  X(HWID_ZR235, 99) \
  X(HWID_ZR232, 100) \
  X(HWID_ZR282, 101) \
  X(HWID_ZR253, 102) \
  X(HWID_ZR252, 103) \
  X(HWID_ZR259, 104) \
  X(HWID_ZR254, 105) \
  X(HWID_ZR251, 106) \
  X(HWID_ZR256, 107) \
  X(HWID_ZR203, 108) \
  X(HWID_ZR208, 109) \
  X(HWID_ZR230_ZR237, 110) \
  X(HWID_ZR258UL, 111) \
  X(HWID_ZR250UL, 112) \
  X(HWID_ZR252MOB, 113) \
  X(HWID_ZR239ES, 114) \
  X(HWID_WB788Q2, 128) \
  X(HWID_WB785Q2, 129) \
  X(HWID_WB783Q2, 130) \
  X(HWID_WB782Q2, 131) \
  X(HWID_WB781Q2, 132) \
  X(HWID_WB772Q2, 133) \
  X(HWID_WB733Q2, 135) \
  X(HWID_WB789Q2_PSY, 136) \
  X(HWID_WB789Q2_VAN, 137) \
  X(HWID_WB758Q2_WB754Q2_LGCY, 138) \
  X(HWID_WB755Q2_WB751Q2_LGCY, 139) \
  X(HWID_YG717ZQ2, 144) \
  X(HWID_YG757ZQ2, 145) \
  X(HWID_WB753Q2, 146) \
  X(HWID_WB752Q2, 147) \
  X(HWID_WB750Q2, 149) \
  X(HWID_WB757Q2, 151) \
  X(HWID_WB758Q2_WB754Q2, 154) \
  X(HWID_WB755Q2_WB751Q2, 155) \
  X(HWID_WB703K0, 160) \
  X(HWID_WB708K0, 161) \
  X(HWID_WB705K0, 162) \
  X(HWID_WB707K0, 164) \
  X(HWID_WB709K0_MULTI, 166) \
  X(HWID_WB709K0_PATIENT, 167) \
  X(HWID_WB733Q2_NA, 191) \
  X(HWID_FOREIGN, 192) \
  X(HWID_KV248, 224) \
  X(HWID_ZR243, 227) \
  X(HWID_ZR248, 228) \
  X(HWID_ZR245, 229) \
  X(HWID_ZR240, 230) \
  X(HWID_ZR248MOB, 231)

// Enumerated values by their symbols, for code that needs a call type,
// fault type or hardware id by name (dbsym::CT_BATH).
namespace dbsym {
// Each X(sym, val) expands to "sym = val,", and the trailing comma is legal in an enum. The enums
// are unscoped inside dbsym, so every symbol of every list shares one scope. A symbol repeated
// across two lists would fail to compile. The macro is undefined right after use, so its name does
// not leak to includers.
#define WARD_SYM_ENUMERATOR(sym, val) sym = val,
// Call types are contiguous from 0 to 54, so dbsym::CT_TEST + 1 gives 55 entries.
enum CallTypeSym : int32_t { WARD_SYMBOLS_CallType(WARD_SYM_ENUMERATOR) };
enum LampStateSym : int32_t { WARD_SYMBOLS_LampState(WARD_SYM_ENUMERATOR) };
enum DomeColorSym : int32_t { WARD_SYMBOLS_DomeColor(WARD_SYM_ENUMERATOR) };
enum DutyClassSym : int32_t { WARD_SYMBOLS_DutyClass(WARD_SYM_ENUMERATOR) };
enum FaultClassSym : int32_t { WARD_SYMBOLS_FaultClass(WARD_SYM_ENUMERATOR) };
enum NoSymSym : int32_t { WARD_SYMBOLS_NoSym(WARD_SYM_ENUMERATOR) };
// Besides the faults, this enum carries NUM_DEFINED_FAULTTYPES (106). It is one past the highest
// value, not a count of symbols, because the gaps leave fewer entries than that.
enum FaultTypeSym : int32_t { WARD_SYMBOLS_FaultType(WARD_SYM_ENUMERATOR) };
// The int32_t base holds every id, including the largest, HWID_ZR248MOB 231.
enum HardwareIdSym : int32_t { WARD_SYMBOLS_HardwareId(WARD_SYM_ENUMERATOR) };
#undef WARD_SYM_ENUMERATOR
}  // namespace dbsym

// The enumerations (lists end with an entry whose name is nullptr).
extern const Symbols CallTypeSymbols[];
// These are arrays of unknown bound, so sizeof cannot give their length in other files. Callers
// walk each array up to its terminating entry instead.
extern const Symbols LampStateSymbols[];
extern const Symbols DomeColorSymbols[];
extern const Symbols DutyClassSymbols[];
extern const Symbols FaultClassSymbols[];
extern const Symbols NoSymSymbols[];
extern const Symbols FaultTypeSymbols[];
extern const Symbols HardwareIdSymbols[];

// The bitmap structs: n bits, n/8 u8 members "Bits0", "Bits1", ...
extern const DBStruct BITMAP8_Desc;
// Following the n/8 rule, the structs have 1, 2, 4, 8, 16 and 32 byte members; BITMAP256_Desc runs
// from Bits0 to Bits31.
extern const DBStruct BITMAP16_Desc;
extern const DBStruct BITMAP32_Desc;
extern const DBStruct BITMAP64_Desc;
extern const DBStruct BITMAP128_Desc;
extern const DBStruct BITMAP256_Desc;

// The defined types.
extern const TypeDef HardwareId_Type;
// These are declared here and defined as constant data in catalogue.cc, along with the symbol
// arrays and bitmap structs above.
extern const TypeDef CallType_Type;
extern const TypeDef LampState_Type;
extern const TypeDef DomeColor_Type;
extern const TypeDef CallEsc_Type;
extern const TypeDef DutyClass_Type;
extern const TypeDef FaultType_Type;
extern const TypeDef FaultClass_Type;
extern const TypeDef LocalAnnun_Type;
extern const TypeDef LocalStation_Type;
extern const TypeDef CallFilter_Type;
extern const TypeDef FaultFilter_Type;
extern const TypeDef PeriphMap_Type;
extern const TypeDef Week_Type;
extern const TypeDef ZoneMap_Type;
extern const TypeDef ShiftMap_Type;
extern const TypeDef EmailMap_Type;
extern const TypeDef CheckInAssignMap_Type;
extern const TypeDef RoundingAssignMap_Type;
extern const TypeDef StaffMap_Type;

// Table ids.
namespace dbtable {
// The enum is unnamed and has a uint32_t base, so its ids convert to uint32_t without a cast and
// are written as dbtable::Station. The 77 ids run from 0 to 75, then Point is 77.
enum : uint32_t {
  ConfigurationKey = 0,
  SystemInfo = 1,
  // Setting (2) and Settings (3) are separate tables with separate ids.
  Setting = 2,
  Settings = 3,
  CentralSettings = 4,
  PagerSettings = 5,
  PagingPriority = 6,
  PhoneSettings = 7,
  Inovonics = 8,
  Rondish = 9,
  VersusSettings = 10,
  HL7Settings = 11,
  SMTPSettings = 12,
  CMSettings = 13,
  CMPhoneNumber = 14,
  SerialPort = 15,
  Access = 16,
  AudioChannel = 17,
  AECFull = 18,
  AECHalf = 19,
  // Station is id 20. Most of the station tables that follow it take neighbouring ids
  // (StaffLocation 21, StationRelays 22, RemoteStations 23), but StationLocation is 44.
  Station = 20,
  StaffLocation = 21,
  StationRelays = 22,
  RemoteStations = 23,
  Zone = 24,
  HardwareDefinition = 25,
  CallMapping = 26,
  CallType = 27,
  CallFilter = 28,
  FaultType = 29,
  FaultFilter = 30,
  Module = 31,
  MasterButtons = 32,
  MasterSettings = 33,
  MasterRevision = 34,
  KV782Settings = 35,
  CheckInTimes = 36,
  CheckInAssignments = 37,
  RoundingSettings = 38,
  RoundingSchedules = 39,
  RoundingAssignments = 40,
  Transmitter = 41,
  Location = 42,
  ProximityMap = 43,
  StationLocation = 44,
  LocationSignature = 45,
  // BlobData sits between the location tables (42 to 45) and the patient tables (47 to 50) in id
  // order.
  BlobData = 46,
  Patient = 47,
  PatientField = 48,
  PatientData = 49,
  PatientLocation = 50,
  Staff = 51,
  StaffType = 52,
  StaffGroup = 53,
  Shift = 54,
  Equipment = 55,
  DeviceAssignment = 56,
  Assignment = 57,
  TextMessage = 58,
  ScheduledMessage = 59,
  Pager = 60,
  Phone = 61,
  MobileApp = 62,
  Badge = 63,
  Email = 64,
  BadgeSensor = 65,
  Monitor = 66,
  TV = 67,
  Interfaces = 68,
  ForeignDevice = 69,
  ForeignRuleSets = 70,
  ForeignRules = 71,
  ForeignParseField = 72,
  ForeignFilterTerm = 73,
  ForeignDeviceOptions = 74,
  Reports = 75,
  // Id 76 has no name, so Point's id (77) is also the count of tables. A loop from 0 to 76 would
  // hit the unnamed 76 and miss Point. Code that walks every table needs the listed ids, not a
  // range of 0 to count minus 1.
  Point = 77,
};
}  // namespace dbtable
