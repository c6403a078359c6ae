// The module bus: the link between this server (module 79) and the other
// controllers of the installation. Every module announces itself once a
// second by a UDP presence record; the higher-numbered of two modules dials
// the lower one, so this server only dials modules below it and accepts
// module 80. Queue messages travel over those TCP connections unchanged but
// for the byte order of their listed words. The bus also keeps the server
// clock for the installation (this server is the time server). Only the
// site's controllers speak on it: a module is heard, dialled and accepted
// only while the Module table holds a record of it.
//
// One thread (modbus_main) owns every socket and both tables; the other
// threads reach the bus only through queue 7. It never waits on one module:
// what a module's socket does not take waits in that module's output buffer
// and goes out as the socket drains. A module is dropped, as on a failed
// send, once more than the settings' client_output_limit waits or what
// waits has not moved for client_stall_ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/msghdr.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/revision.h"

// Ports: Settings::modbus_port (TCP), presence_port2 (the bus's UDP socket)
// and presence_port (presence goes to both).
constexpr int kModbusModules = wire::kModuleCount + 1;  // records 0-80; 0 has no connection
constexpr int kModbusRevision = wire::kSoftwareRevision;
using wire::kTypeModuleServer;
constexpr int kModbusPresenceSize = 40;
constexpr int kModbusHandshakeSize = 30;
constexpr int kModbusBufferSize = 1024;
constexpr int kModbusMaxBody = 498;

// Handshakes still being read: at most this many from one address and in
// all (a dialler that never speaks holds a descriptor for the 7.5 s).
constexpr int kModbusPendingPerAddress = 2;
constexpr int kModbusPendingMax = 16;
// When no descriptor is left to accept with, the listener rests this long.
constexpr int kModbusAcceptRestMs = 100;

// Times, in seconds of the raw monotonic clock unless noted.
constexpr int kModbusKeepAliveAfter = 9;  // a keep-alive once more than this passed since the last send
constexpr int kModbusRxTimeout = 19;      // dropped once more than this passed since bytes came
constexpr int kModbusDialTimeout = 9;
constexpr int kModbusHandshakeMs = 7500;  // the dialler's 30 bytes must be in by then
constexpr int kModbusPresenceMs = 1010;   // one presence record per 101 passes of 10 ms

// Module events the bus sends to the ambassadors (queue 9 of this module).
using wire::kModuleDown;
using wire::kModuleUp;
using wire::kOtherChecksum;
using wire::kOtherRevision;
using wire::kTimeSet;
using wire::kTimeSuggestion;
using wire::kTimeUpdate;
constexpr int kTimeDeadBand = 3;

enum ModuleState : int32_t { kModuleIdle = 0, kModuleDialling = 1, kModuleConnected = 2 };

struct ModuleRecord {
  int32_t module;
  int32_t type;      // from the last accepted presence record
  int32_t present;   // 1 once a presence record was accepted
  int32_t socket;    // -1 none
  uint32_t address;  // network order; 0 none yet
};

struct ModuleRecordNew {
  int32_t state;         // ModuleState
  int32_t received;      // bytes read and not yet handed on, from a message's start
  uint8_t* buffer;       // kModbusBufferSize bytes, kept once made
  int64_t last_receive;  // raw monotonic seconds
  int64_t last_send;
  int64_t dial_start;
};

extern ModuleRecord ModuleList[kModbusModules];
extern ModuleRecordNew ModuleListNew[kModbusModules];

// The 40-byte presence record this server sends (words big-endian).
void BuildPresenceRecord(uint8_t out[kModbusPresenceSize], uint32_t checksum, int32_t time);
// The 30-character handshake a dialler sends ("%02d %03d %11d %11d"),
// NUL-terminated in a buffer of 31.
void BuildHandshake(char out[kModbusHandshakeSize + 1], int module, uint32_t checksum);
// Reads a 30-byte handshake: 0 with the four numbers, -1 when it does not
// scan as four whitespace-separated decimal numbers in range.
int ScanHandshake(const char* bytes, int length, int* module, int* type, int* revision, int32_t* checksum);

// Frame conversion: the listed words of a body of msgtype to big-endian
// (to_wire) or back. 0, or -1 for a msgtype the bus does not carry.
int ConvertFrameBody(int msgtype, uint8_t* body, int length, bool to_wire);
// The body size the bus requires for msgtype: >= 0, -1 any size, -2 not
// carried.
int FrameBodySize(int msgtype);

// The ambassador device type that stands for module m here.
int AmbassadorTypeOf(int module);

// The bus's sub-second clock (presence pacing, handshake deadline):
// milliseconds of a steady clock unless a test installs another.
void SetModbusMillisecondClock(std::function<int64_t()> clock);

// Opens the sockets and the endpoint of queue 7 and resets the tables. 0, or
// -1 after logging which part failed (the caller stops the server).
int ModbusOpen();
// One wake-up of the bus: waits up to max_wait_ms (or its next deadline,
// whichever is sooner) for sockets or queue 7, then does what is due.
void ModbusPass(int max_wait_ms);
// Closes every socket and the endpoint (tests; the server ends without).
void ModbusClose();

// Seams for tests and fuzzers. Opens only the endpoint of queue 7 (no
// sockets) and resets the tables: 0, or -1.
int ModbusOpenEndpoint();
// Takes a connected socket as module m's connection (as an accepted one).
void ModbusAttach(int module, int sock, int type, uint32_t address_host);
// Reads what module m's connection holds, as a pass does when it is readable.
void ModbusReceive(int module);
// Takes bytes as module m's connection's reads would return them (in reads
// of at most the buffer's free room), without its socket: the same message
// cutting, checks and hand-over, and a too-big header drops the module.
void ModbusReceiveBytes(int module, const uint8_t* bytes, size_t length);
// How many accepted connections still wait for their handshake.
int ModbusPendingHandshakes();
// Handles one datagram as the presence reader does (sender network order).
void ModbusPresence(const uint8_t* bytes, int length, uint32_t sender);

// Thread entry: opens the bus (a failure stops the server), waits for the
// database's global checksum, then runs passes until ShuttingDown.
void* modbus_main(void* argument);

// Start-up, before the threads: reloads the saved clock offset, else sets
// the offset so that the server clock shows local time.
void modbus_init_time();
// True once the clock was reloaded at start or set by a TimeSet / suggestion.
bool ModbusClockKnown();
void SetModbusClockKnown(bool known);  // tests
