// The on-screen keypad's dial string, the access rights it unlocks and the
// clock it sets.
#pragma once

#include <ctime>

#include "state/sm_engine.h"
#include "state/sm_tables.h"

// Whether the device may use a right (kRightNone: always): granted by the record with the empty
// password, or by the record of the password entered on the device. Read
// from the Access table each time it is asked.
bool AccessGranted(const Device* device, AccessRight right);

// The twelve digits "YYYYMMDDhhmm" as a UTC time with seconds 0, impossible
// days and months normalised ("202502300800" is 2025-03-02 08:00). -1 for
// anything but twelve digits, or a time outside the 32-bit time field
// (before 1970, after 2038-01-19 03:14:07).
time_t DialedTime(const char* digits);

// Forgets every display's wrong access passwords (tests; the server starts
// with none).
void ResetAccessPasswordGuards();

// Whether a staff member is in a staff group (0 for a negative index).
int StaffInGroup(int staff, int group);
// The staff member who owns an app, or -1.
int GetAppOwnerIndex(int app);
