// Actions through which machines reach beyond their own device: audio
// requests to the audio manager, events broadcast to this module's or every
// module's devices, the location broadcast, the transmitter zone-change
// notice, the module bus's time service, debug lines, and the matching
// functions other parts share.
#pragma once

#include <cstdint>

#include "state/calls.h"

// The Primary flag of monitor 0, read once at start-up (LoadStaticSettings).
extern int KV742IsPrimaryAnnuncator;

// Events built here.
constexpr int kLocationBroadcastRequest = 2283;
constexpr int kSourceZoneChange = 1593;
constexpr int kNoLocation = 65535;
constexpr int kAppDeviceType = 116;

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
constexpr int kScreenSavedSourceOffset = 666;   // kind, type, module, line, address, side
constexpr int kScreenMultiAudioSubsetOffset = 735;
constexpr int kScreenCalleeProxyPortOffset = 1397;
constexpr int kSavedSourceNone = 255;
