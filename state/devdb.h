// Device and settings records: transmitters, foreign devices, monitors, TVs,
// mobile apps, hardware, locations, patients, staff, the single-record
// settings tables, and the searches over check-in times and shifts.
//
// Each accessor looks its record up on every call (no copies, no cache) and
// returns a fixed value when the record or table is missing; the fixed value
// is given beside each one. An index outside the range of its table's key
// counts as missing. Setters change the record in memory without running
// table hooks; only SetMonitorVolume and SetMonitorActiveView arm the
// autosave. Names copied out are NUL terminated: the buffer holds the
// field's width plus one byte.
//
// State processor thread only, under DBImageMutex.
#pragma once

#include <cstdint>
#include <functional>

#include "database/catalogue_records.h"

struct Device;
struct Machine;

// --- transmitters (index 0-15044) --------------------------------------------------------

dbrec::Transmitter* FindTransmitterRec(int index);
int64_t TransId(int index);                    // radio ID, or -1
int TransZones(int index, uint8_t* map);       // 32-byte zone map; 0 / -1
int TransCallFilter(int index, uint8_t* map);  // GetCallFilter of its filter; -1 without transmitter
int TransCallType(int index, int input);       // call type of the input, or -1
int TransEscCallType(int index, int input);    // escalated call type, or -1
int TransTimeout(int index);                   // minutes (65535 = 90 s supervision), or -1
int TransTamperIgnored(int index);             // or 0
int TransHWType(int index);                    // or -1
int TransHWFamily(int index);                  // or -1
int GetTransInUse(int index);                  // or 0
void SetTransInUse(int index, int value);
int GetTransLocation(int index);          // or -1
int GetTransLocationIfActive(int index);  // Location when active, else 65535; or -1
void SetTransLocations(int index, int location1, int location2, int location3);
void SetTransLocationTime(int index, uint32_t time);
void SetTransLocationActive(int index, int flag);
int GetTransPatient(int index);  // or -1
void SetTransBatteryChanged(int index, uint32_t time);
void SetTransBatteryLow(int index, int flag);
int TransRoundingAssignments(int index, uint8_t* out);  // 4-byte map; 0 / -1
// 0 with the window's start and end minute when a check-in window of the
// transmitter opens on that weekday and minute, else -1.
int FindActiveTransmitterCheckIn(int index, int weekday, int minute, int* start, int* end);
// Minutes of the server clock counted from the epoch (ServerMinuteOf,
// platform/hv_time.h).
struct CheckInStart {
  int64_t minute;  // when the window opened
  int start;       // its row's start and end minute of the day
  int end;
};
// True for a window opening to be passed over (and the caller's to log).
using CheckInFilter = std::function<bool(const CheckInStart&)>;
// As FindLatestCheckIn (below) with the transmitter's check-in map.
int FindLatestTransmitterCheckIn(int index, int64_t first, int64_t last, CheckInStart* found,
                                 const CheckInFilter& passed_over = nullptr);
// 0 when one of the transmitter's shifts covers the weekday and minute, else -1.
int FindActiveTransmitterSchedule(int index, int weekday, int minute);

// --- foreign devices (index 0-10199) -----------------------------------------------------------

dbrec::ForeignDevice* FindForeignDeviceRec(int index);
int ForeignDeviceType(int index);                         // or -1
int ForeignZones(int index, uint8_t* map);                // 0 / -1
int ForeignRoundingAssignments(int index, uint8_t* out);  // 0 / -1
int64_t ForeignTimeout(int index);                        // seconds, or -1
int ForeignCallType(int index, int input);                // or -1
int ForeignEscCallType(int index, int input);             // or -1
int ForeignEscTime(int index, int input);                 // seconds 0-65535, or -1
int ForeignDeviceName(int index, char* buffer);           // 9 bytes; 0 / -1 (logged)
int ForeignDeviceSide(int index, int side);               // side letter, or 0
int ForeignDeviceLocation(int index);                     // or 65535
int ForeignDeviceLocationSide(int index);                 // or 2
// What a foreign device's station event takes from its record, by one lookup:
// 0, or -1 (logged as ForeignDeviceName logs it) with no name, side letter 0,
// location 65535 and type -1.
struct ForeignStationFields {
  char name[9];
  int side_letter;
  int location;
  int type;
};
int ForeignStation(int index, int side, ForeignStationFields* out);
dbrec::ForeignDevice* SetForeignDeviceLocation(int index, int location, int side);  // record or NULL
void SetForeignBatteryLow(int index, int flag);
int FindActiveForeignCheckIn(int index, int weekday, int minute, int* start, int* end);
int FindLatestForeignCheckIn(int index, int64_t first, int64_t last, CheckInStart* found,
                             const CheckInFilter& passed_over = nullptr);
int ForeignDeviceProtocol(int interface_index);  // or -1
int ForeignInterfaceCount();                     // Interfaces records, or 0

// --- monitors (index 0-254), TVs, mobile apps ------------------------------------------------

dbrec::Monitor* FindMonitorRecord(int index);
void SetMonitorExists(int index, int flag);
int CheckMonitorExists(int index);               // or -1
int CheckMonitorSupervised(int index);           // or -1
int MonitorType(int index);                      // or -1
int MonitorName(int index, char* buffer);        // 9 bytes; 0 / -1 (logged)
uint8_t* MonitorZones(int index);                // 256-bit map in the record, or NULL
uint8_t* MonitorCallFilter(int index);           // or NULL
uint8_t* MonitorFaultFilter(int index);          // map of its fault filter, or NULL
int MonitorPlaySounds(int index);                // or -1
int MonitorVolume(int index);                    // or -1
int MonitorViews(int index);                     // or -1
int MonitorActiveView(int index);                // or -1
int SetMonitorVolume(int index, int value);      // arms the autosave; 0 / -1
int SetMonitorActiveView(int index, int value);  // arms the autosave; 0 / -1
int MonitorPrimary(int index);                   // or 0
int MonitorPin(int index, char* buffer);         // 5 bytes; 0 / -1
int MonitorPairedMasterModule(int index);        // or -1
int MonitorPairedMasterIndex(int index);         // or -1

dbrec::TV* FindTVRecord(int index);
int CheckTVExists(int index);      // or -1
int CheckTVSupervised(int index);  // or -1
int TVShowPatients(int index);     // or -1
uint8_t* TVZones(int index);       // or NULL
uint8_t* TVCallFilter(int index);  // or NULL

dbrec::MobileApp* FindMobileAppRecord(int index);
int MobileAppName(int index, char* buffer);              // 9 bytes; 0 / -1 (logged)
int MobileAppPushToken(int index, char* buffer);         // 65 bytes; 0 / -1 (logged)
int SetMobileAppPushToken(int index, const char* text);  // at most 64 characters; 0 / -1 (logged)
int MobileAppOnline(int index);                          // or -1
int SetMobileAppOnline(int index, int flag);             // 0 / -1
int MobileAppAllowOffline(int index);                    // or -1

// --- hardware, locations, patients, staff --------------------------------------------------------

int HWTypeMobile(int hardware_id);                                        // or -1
int LocationCentralMonitored(int location);                               // or -1
int GetLocationName(int location, char* buffer);                          // 131 bytes; 0 / -1
int GetLocationSideName(int location, int side);                          // side letter, or 0
int GetLocationImage(int location);                                       // blob number, or 65535
int GetLocationX(int location);                                           // or -1
int GetLocationY(int location);                                           // or -1
int StationLocation(int module, int station);                             // location, or -1
int LocationStation(int location, int* module, int* port, int* address);  // 0 / -1
int GetPatientName(int patient, char* buffer);                            // 51 bytes; 0 / -1
int GetPatientImage(int patient);                                         // or 65535
int GetPatientDefaultLocation(int patient);                               // or 65535
// The call-type map of a call filter; filter 255 (none) is all ones without
// a lookup. 0 / -1.
int GetCallFilter(int filter, uint8_t* map);
dbrec::Staff* FindStaff(int staff);
int GetStaffName(int staff, char* buffer);  // 25 bytes; 0 / -1
int GetFDStaffType(int foreign_index);      // owner's staff type, or -1
dbrec::StaffGroup* FindStaffGroupRecord(int group);
uint8_t* StaffFromGroup(int group);                        // 256-bit staff map, or NULL
int GetEquipmentDescription(int equipment, char* buffer);  // 25 bytes; 0 / -1

// 0 with the start and end minute of the first check-in window that opens
// in exactly this minute on this weekday and is set in the 32-bit map; -1.
int FindActiveCheckIn(const uint8_t* checkin_map, int weekday, int minute, int* start, int* end);

// 0 with the latest opening in the minutes first to last (CheckInStart; at
// most a day apart) of a check-in window set in the 32-bit map, the first row in table
// order among those opening in the same minute; -1 when none opens then.
// For a single minute the window found is FindActiveCheckIn's. Openings
// `passed_over` refuses are not candidates.
int FindLatestCheckIn(const uint8_t* checkin_map, int64_t first, int64_t last, CheckInStart* found,
                      const CheckInFilter& passed_over = nullptr);

// --- settings flags (first record of each table; 0 when missing unless noted) ---------------------

int AutoBackupConfigIsEnabled();
int AutoBackupReportingIsEnabled();
int AutoSynchReportingIsEnabled();
int AutoExportBackupsIsEnabled();
int AutoPruneReportingIsEnabled();
int ExtAPIIsEnabled();
int MobileAppTimeoutIsEnabled();
int64_t RFPagingIsEnabled();
int AutoPagingIsEnabled();
int BaseSupervisionIsEnabled();
int PageRegenerate();
int PageSecondary();
int PageTertiary();
int PageEsc4();
int PageEsc5();
int PageEsc6();
int PageEsc7();
int PageEsc8();
int PhoneOutIsEnabled();
int NameDialingIsEnabled();
int EventWriterIsEnabled();
int CentralMonitoringEnabled();
int CentralMonitoringSendMobileEnabled();
int CentralMonitoringSendSystemEnabled();
int InovonicsIsEnabled();
int EchoStreamIsEnabled();
int EchoStreamIsDirected();
int AdvancedLocationHWType();  // or 255
int EmailMode();
int EmailerIsEnabled();
int ReportEmailerIsEnabled();
int RondishIsEnabled();
int VersusIsEnabled();
int HL7IsEnabled();
// 1 when a shift of the central-monitoring schedule covers the weekday and minute.
int ActiveCentralMonitoringSchedule(int weekday, int minute);

// --- actions ------------------------------------------------------------------------------------------

namespace record_actions {
void rtSetMonitorExists(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
}  // namespace record_actions
