// Actions through which machines reach beyond their own device: audio
// requests to the audio manager, events broadcast to this module's or every
// module's devices, the location broadcast, the transmitter zone-change
// notice, the module bus's time service, debug lines, and the matching
// functions other parts share.
#pragma once

#include <cstdint>

#include "state/calls.h"

extern int KV742IsPrimaryAnnuncator;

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
