// Actions through which machines reach beyond their own device: audio
// requests to the audio manager, events broadcast to this module's or every
// module's devices, the location broadcast, the transmitter zone-change
// notice, the module bus's time service, debug lines, and the matching
// functions other parts share.
#pragma once

#include <cstdint>

#include "state/calls.h"
#include "wire/codes.h"
#include "wire/devices.h"

// The Primary flag of monitor 0, read once at start-up (LoadStaticSettings).
extern int KV742IsPrimaryAnnuncator;

// Events built here.
using wire::kLocationBroadcastRequest;
using wire::kNone16;
using wire::kSourceZoneChange;
using wire::kTypeApp;

// 124-byte AM_MSG as message type 9 to "/audman" of this module; 0.
int SendAudioManagerMsg(const void* am_msg);
void ConnectCall(const Device* device, int module, int port, int address, int side);
void DisconnectCall(const Device* device);
void HoldCall(const Device* device);

// Location of a device by class, module, line and address; 65535 none.
int GetDeviceLocation(int device_class, int module, int line, int address);
// 1 when two 256-bit maps share a set bit.
int ZoneCross(const uint8_t* a, const uint8_t* b);
// 1 when the record's source module, line and address are the device's.
int SourceMatch(const ANNUNEVT* record, const Device* device);
int TransmitterMatch(const ANNUNEVT* record, const Device* device);
// Loads KV742IsPrimaryAnnuncator and returns it.
int LoadStaticSettings();

// Per-device queues and conditions. a1 points at the QueueDef or CounterDef
// that selects the device's record. No table of ours declares either, so
// these are not in the action registry; tables that do declare them call
// these functions. A queue holds 40-byte copies of events (a cell list in
// DeviceQueue::events, newest first).
//   rtQueueAdd (a1 queue): the current event at the head; the first entry
//     runs the queue's non-empty list.
//   rtQueueRemove (a1 queue, a2 QueueMatchFn or 0): removes every entry the
//     function matches against the current event, or all without one; an
//     emptied queue runs its empty list.
//   rtQueueDo (a1 queue, a2 QueueDoFn): calls the function for each entry.
//   rtSet / rtClear (a1 condition): 0 -> 1 runs the non-zero list, nonzero
//     -> 0 the zero list; otherwise nothing.
using QueueMatchFn = int (*)(const EVTMSG* entry, const EVTMSG* current);
using QueueDoFn = void (*)(EVTMSG* entry);
void rtQueueAdd(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtQueueRemove(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtQueueDo(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtSet(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);
void rtClear(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3);

// Where the audio actions read an app's screen data: the selected station,
// the callee RTP proxy port and the multi-audio subset byte. The defaults
// read the screen device data block at the offsets below; the screen code
// may install its own accessors instead.
struct SignalHooks {
  // 0 with the selected station's module, port, address and side; -1 none.
  int (*selected_station)(const Device* device, int* module, int* port, int* address, int* side) = nullptr;
  // The proxy port the station's audio goes to (0 when none is known).
  int (*callee_proxy_port)(const Device* device) = nullptr;
  // The device's multi-audio subset byte, or NULL without screen data.
  uint8_t* (*multi_audio_subset)(Device* device) = nullptr;
};
SignalHooks& GetSignalHooks();

// Byte offsets in the 1652-byte screen device data block (fields packed in
// their order) that the default accessors read.
constexpr int kScreenDataSize = 1652;
constexpr int kScreenSavedSourceOffset = 666;  // kind, type, module, line, address, side
constexpr int kScreenMultiAudioSubsetOffset = 735;
constexpr int kScreenCalleeProxyPortOffset = 1397;
constexpr int kSavedSourceNone = 255;
