// What the state processor tells the interface programs (event-interface
// clients): their remembered client slots, forwarded events, the hand-over
// of every active call and fault once to the event writer, auto tester,
// central monitoring and auto pager, the end notices, the central-monitoring
// filter, incident reports and foreign-device forwarding.
#pragma once

#include <cstdint>

#include "state/calls.h"

extern int CMInterfaceId, EWInterfaceId, ATInterfaceId, APIInterfaceId, ExtAPIInterfaceId, PushInterfaceId,
    RondishInterfaceId, ReportEmailerInterfaceId, MediaGatewayInterfaceId;

void SendNetEventToEventWriter(const ANNUNEVT* record);
void SendNetEventToAutoTester(const ANNUNEVT* record);
void SendNetEventToCentralMonitoring(const ANNUNEVT* record);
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

// Sets every interface id back to its start value (tests).
void ResetInterfaceIds();
