// What the state processor tells the interface programs (event-interface
// clients): their remembered client slots, forwarded events, the hand-over
// of every active call and fault once to the event writer, auto tester,
// central monitoring and auto pager, the end notices, the central-monitoring
// filter, incident reports and foreign-device forwarding.
//
// State processor thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/calls.h"

// Interface ids: the event-interface client slot of each program. They start
// at 0 (MediaGatewayInterfaceId at -1), but an id counts as set only once its
// save action ran (or it holds a value other than its start value): a
// program that never connected is sent nothing, not even at slot 0.
extern int CMInterfaceId, EWInterfaceId, ATInterfaceId, APIInterfaceId, ExtAPIInterfaceId, PushInterfaceId,
    RondishInterfaceId, ReportEmailerInterfaceId, MediaGatewayInterfaceId;

// The slot to send to for one of the ids above: the id's value when it is
// set and names a client slot (0-777), else -1.
int InterfaceIdSlot(const int* id);

// A program's client went away (its down event, data1 = slot): every
// interface id equal to the slot goes back to its start value and unset, so
// that a later client taking the slot never gets that program's messages.
void NoticeClientGone(int slot);
// The same for an event: when it is one of the programs' down events, the
// slot in its first argument is gone.
void NoticeProgramDown(const EVTMSG& event);

// Sends a message to a program's client (the slot and connection its id
// saved): 0 once queued; -1 while the id is unset, or the send's failure.
int SendToProgram(const int* id, int msgtype, int length, const void* body);

// 0 once the notice is queued, else nonzero.
int SendNetEventToEventWriter(const ANNUNEVT* record);
int SendNetEventToAutoTester(const ANNUNEVT* record);
int SendNetEventToCentralMonitoring(const ANNUNEVT* record);
void SendEventToMediaGateway(const EVTMSG* event);

// End notices, called before a record is freed.
void CheckIfEWHasDyingEvent(const ANNUNEVT* record);
void CheckIfCMHasDyingEvent(const ANNUNEVT* record);
void CheckIfATHasDyingEvent(const ANNUNEVT* record);

int CentralMonitoringMatch(const ANNUNEVT* record);
int CentralMonitoringForTransmitter(int index);
int CentralMonitoringForForeignDevice(int index);
int PatientCentralMonitored(int patient);
int GetForeignPatient(int index);
int GetForeignOwner(int index, int* type, int* owner);

void SendToFDLocation(Device* device, int code);

// Runs each time the push relay's id is saved (the relay connected): the
// pushes owed to apps while no relay was connected go out then. NULL: none.
void SetPushRelayConnectedHook(void (*hook)());

// Whether the LCD panel shows a record by its zones and filters. Until the
// panel's own rule is installed here it shows nothing (orphaned records are
// still marked as shown). NULL puts the default back.
using LCDAnnunMatchFn = int (*)(const ANNUNEVT* record);
void SetLCDAnnunMatch(LCDAnnunMatchFn match);

#pragma pack(push, 1)
// Data block of an incident-report device (type 123, line 181).
struct IncidentReportData {
  uint8_t filter_zones;     // 0: zone filter on (nonzero) or off
  uint8_t zones[32];        // 1
  uint8_t call_types[32];   // 33
  uint8_t fault_types[32];  // 65
  uint8_t unused_[3];       // 97
  int32_t start_time;       // 100: incident start time
};
#pragma pack(pop)
static_assert(sizeof(IncidentReportData) == 104);
static_assert(offsetof(IncidentReportData, zones) == 1);
static_assert(offsetof(IncidentReportData, call_types) == 33);
static_assert(offsetof(IncidentReportData, fault_types) == 65);
static_assert(offsetof(IncidentReportData, start_time) == 100);

// Data block of a foreign device (type 75, 16 bytes): words 0 and 1 are the
// foreign indexes saved by the overriding inputs 46 and 49; words 2 and 3
// belong to rounding.
constexpr int kForeignOverrideWords = 2;

// Sets every interface id back to its start value, unset (tests).
void ResetInterfaceIds();
