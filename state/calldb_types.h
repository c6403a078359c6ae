// Call types, fault types and access rights: the read layer over the
// CallType, FaultType, FaultFilter and Access tables.
//
// Each attribute accessor takes the type number and returns the field, or a
// fixed value when the type has no record (noted beside it). Enumerated
// fields (lamp states, dome colours, duty and fault classes) come back as
// signed bytes; plain byte fields as 0-255. FindCallType keeps the last
// record it found; the cached record is checked against the record store on
// every use, so it never outlives its record.
//
// The "can silence" maps are built once at start-up; later changes of
// CanMute take effect at the next start.
//
// Passwords are compared whole (a text that is a prefix of a password does
// not match it) and in constant time, and are never logged.
//
// State processor thread only, under DBImageMutex.
#pragma once

#include <cstdint>

#include "database/catalogue_records.h"

dbrec::CallType* FindCallType(int type);    // low byte of the argument; logs a miss
dbrec::FaultType* FindFaultType(int type);  // low byte; no cache, no log
// Forgets the cached call type (a table hook or a reload calls this).
void DropCallTypeCache();

// --- call-type attributes -------------------------------------------------------------

int CallPriority(int type);                 // -1 (logged)
int CallClass(int type);                    // -1
int CallAttended(int type);                 // -1
int CallLed(int type);                      // -1
int CallDome(int type, int n);              // n 1-6; 0
int CallDome2Color(int type, int n);        // n 1-3 (B, W, R); 0
int CallRate(int type, int n);              // n 1-4; 0
int CallColorPri(int type, int n);          // n 1-4; 0
int CallColorAlt(int type, int n);          // n 1-4; 0
int CallScreenColor(int type);              // 1 (DC_WHITE)
int CallK0Color(int type);                  // -1
int PeriphLedSt(int type);                  // -1
int DutyAnnun(int type);                    // -1
int CallDutyClass(int type);                // -1
int CallStickyDome(int type);               // -1
int CallToneTrack(int type);                // -1
int CallToneInterval(int type);             // -1
int CallLongName(int type, char* buffer);   // 25 bytes; 0 / -1, buffer untouched
int CallShortName(int type, char* buffer);  // 9 bytes; 0 / -1, buffer untouched

// --- fault-type attributes -------------------------------------------------------------

int FaultPriority(int type);                 // -1 (logged)
int FaultClass(int type);                    // -1
int FaultDome(int type, int n);              // n 1-6; 0
int FaultRate(int type, int n);              // n 1-4; 0
int FaultColorPri(int type, int n);          // n 1-4; 0
int FaultColorAlt(int type, int n);          // n 1-4; 0
int FaultDutyAnnun(int type);                // -1
int FaultStickyDome(int type);               // -1
int FaultToneTrack(int type);                // -1
int FaultToneInterval(int type);             // -1
int FaultShortName(int type, char* buffer);  // 9 bytes; 0 / -1, buffer untouched

// --- tone silence maps -------------------------------------------------------------------

extern uint8_t CallTypeMutable[32];
extern uint8_t FaultTypeMutable[32];
void LoadCallTypeMutable();
void LoadFaultTypeMutable();
int CallCanMute(int type);  // 1 when set, else 0 (0 outside 0-255)
int FaultCanMute(int type);

// The 256-bit fault-type map of a FaultFilter record, or NULL.
uint8_t* GetFaultFilter(int index);

// --- access rights -----------------------------------------------------------------------

int CheckAccessNeeded();
int CheckAccessPassword(const char* password);
int CheckAccessFeatureMaster(const char* password);
int CheckAccessFeatureStation(const char* password);
int CheckAccessFeatureZone(const char* password);
int CheckAccessFeaturePatient(const char* password);
int CheckAccessFeatureStaff(const char* password);
int CheckAccessFeatureClock(const char* password);
int CheckAccessFeatureRedetect(const char* password);
