// Paired monitors: events to the master station a monitor is paired with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "screens/screen_data.h"
#include "state/sm_engine.h"

// Sends event `code` to the paired master of a paired monitor (types 55,
// 56), from the monitor or, when `selected_source` is 1, from the selected
// station. 0 when sent; -1 for another device or a monitor without a master
// it can reach.
int SendPairedMasterEventArgs(Device* device, int code, int selected_source, int32_t data1, int32_t data2,
                              int32_t data3);

// Whether a paired monitor (types 55, 56) takes an event as its master's: a
// report of a master (present, offline, audio, annunciation change, tone
// silence) counts only when it came from the module the monitor's record
// names and, when it names a master as its source, from that master. Any
// other event, or another device, is taken. A refused one is logged.
bool PairedMasterEventTaken(const Device* device, const EVTMSG* event);

// Lets the engine's tone toggle reach a paired monitor's master.
void InstallPairedMonitorHooks();

// Copies a name into a 9-byte field: at most 8 characters and a NUL (an
// event's 8-byte name has no NUL of its own).
void CopyName9(char* destination, const char* source, size_t source_size);

// Selects the source of an event as a thing of `kind` and device `type`:
// its module, line, address, side, side letter and name.
void SaveSourceFromEvent(SavedSource& s, int kind, int type, const EVTMSG& e);
