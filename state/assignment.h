// The assignment and escalation pass at the end of every main-loop pass:
// escalation levels by age, which apps belong to which staff member and
// groups, which apps are assigned to each call and fault, and the redraw
// events 1566 (every change) and 2121 (at most once a second).
#pragma once

#include <cstdint>

#include "database/db_hooks.h"  // UpdateAnnun, UpdateAssignments
#include "state/calls.h"

extern int AssignmentAnnunciationInitialized;
extern int32_t SecondaryTimeout, TertiaryTimeout, Esc4Timeout, Esc5Timeout, Esc6Timeout, Esc7Timeout, Esc8Timeout;
extern int32_t MobileAppStaff[255];
extern uint8_t MobileAppGroups[255][32];
extern int32_t UpdateThrottledTimestamp;
extern int32_t UpdateThrottledDiffered;

void UpdateAssignmentAnnunciations(int ticked);
void UpdateAnnunciationNow();
// True while a 2121 is owed (a change came in the second the last one went
// out in); *sent_second is that second.
bool AnnunciationOwed(int64_t* sent_second);
int CheckAnnunEventAssignment(const ANNUNEVT* record, int target_type, int target_index);
void AddToAnnunEventAppMap(ANNUNEVT* record, int owner_type, int owner_index);

// Forgets the loaded settings and maps (tests): the next pass loads again.
void ResetAssignmentState();
// Installs the two steps, and what the idle wait asks of them, into the
// main loop's hooks.
void InstallAssignmentHooks();

// Where UpdateAnnunciationNow sends 1566 and 2121 (tests record them);
// nullptr, the default, dispatches to every device.
using AnnunciationDispatchFn = void (*)(EVTMSG* event);
void SetAnnunciationDispatch(AnnunciationDispatchFn dispatch);
