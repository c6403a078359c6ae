// Rounding: which rounding schedule applies to a transmitter or foreign
// device now, and the countdown its rounding machine runs towards the
// reminder and overdue calls. The rounding actions (rtUpdateRounding,
// rtSetActiveRoundingReminderTimer, rtCheckRoundingEnabled,
// rtCheckRoundingResetButton) are declared with every action in
// state/actions.h. State processor thread only, under DBImageMutex.
#pragma once

#include <cstdint>

#include "wire/codes.h"

struct Device;

// Events the rounding actions queue to their device.
using wire::kRoundingEnabled;
using wire::kRoundingInReminder;
using wire::kRoundingNoReminder;
using wire::kRoundingNotActive;
using wire::kRoundingResetButtonEnabled;
using wire::kRoundingToReminder;

// 0 with the period and reminder (minutes) of the schedule that applies now
// to a device with this 32-bit assignment map (4 bytes), -1 when none does.
// Of several, the shortest period wins; on equal periods the longer reminder.
int FindActiveRoundingParameters(const uint8_t* map, int* period, int* reminder);

// The remembered reminder and period (seconds) in the device's data block:
// words 0 and 1 of a transmitter, words 2 and 3 of a foreign device. 0 with
// both, -1 for a device of another kind or without a data block to hold them.
int GetRoundingWords(const Device* device, int32_t* reminder, int32_t* period);
