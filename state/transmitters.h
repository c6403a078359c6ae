// Behaviour common to the wireless transmitters: presence supervision, signal
// strength, location, battery and tamper, the scheduled ignore of alarms, the
// reset keep-out, the end of every call and fault of a removed transmitter,
// and the check-in schedules (shared with the foreign devices). The actions
// themselves are declared by the registry (state/actions.h).
//
// State processor thread only, under DBImageMutex.
#pragma once

#include <cstdint>

#include "platform/hv_time.h"
#include "wire/addressing.h"
#include "wire/codes.h"

// Events the actions raise.
using wire::kCheckInStart;
using wire::kESDirected;
using wire::kESNotDirected;
using wire::kExactLocationAlgorithm;
using wire::kResetKeepoutOver;
using wire::kTamperSupervised;
using wire::kTransmitterAwaiting;
using wire::kTransmitterInUse;
using wire::kVagueLocationAlgorithm;

// Minute of the server clock (ServerMinuteOf) last examined for a check-in
// start, by transmitter index and by foreign device index. -1 (none) at
// start, so that a window opening at 00:00 right after a start is not passed
// over. They outlive the devices. A step of the clock forward has the
// minutes it went over examined too, back to a day (MinutesToExamine); after
// a step back no minute is examined twice unless the step is longer than
// that. A window that lay wholly in time a step forward went over is
// skipped.
constexpr int kCheckInMinuteNone = static_cast<int>(kMinuteNone);
extern int32_t LastCheckInCheck[kTransmitterCount];
extern int32_t LastForeignCheckInCheck[kForeignCount];
// Sets every entry of both tables back to none (start-up and tests).
void ResetCheckInChecks();

// Seconds an alarm of a hardware family 1 transmitter must last before a
// reset is taken; 15 at start.
constexpr int kDefaultResetKeepoutES = 15;
extern int TransmitterResetKeepoutES;

// Offset of the strongest-signal byte in a transmitter's data block: the
// first two words hold the rounding machine's remembered reminder and period.
constexpr int kTransmitterMaxRSSIOffset = 8;

// Offset of the incident start time (signed 32-bit) in the data block of an
// incident report device.
constexpr int kIncidentStartTimeOffset = 100;

// The signal-strength statement arms the database autosave at most once in
// this many seconds (the autosave's longest delay): a busy radio network
// must not keep the image being rewritten. Between armings the strongest
// signal is written into the record directly and reaches the image with the
// next save.
constexpr int kRSSIAutosaveInterval = 60;
// Forgets when the signal-strength statement last armed the autosave (tests).
void ResetRSSIAutosaveLimit();
