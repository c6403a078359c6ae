// The audio manager: sets up and tears down the audio paths the server's
// devices take part in (a talk path from an app or a telephone line to a
// station of another module, and a page from a telephone line chained over
// every ready module). It carries no audio: it negotiates with the audio
// managers of the other modules through AM_MSG records on queue 16 and tells
// the source device the outcome by events on queue 9 of its module.
//
// One thread (audiomanager_main) owns both connection tables and the port
// owners; the state processor reaches it only through queue 16. Its
// database look-ups go through its own client, answered on queue 17.
#pragma once

#include <cstdint>

#include "database/db_server.h"
#include "platform/msghdr.h"
#include "wire/addressing.h"
#include "wire/am_msg.h"
#include "wire/codes.h"
#include "wire/devices.h"

constexpr int kAudioSourceConnections = 291;
constexpr int kAudioDestConnections = 36;
constexpr int kAudioPorts = 182;                           // local ports 0-181
constexpr int kAudioModuleSlots = wire::kModuleCount + 1;  // port values per module 0-80
using wire::kModuleCount;
constexpr int kAudioLookupPolls = 500;  // 500 x 2 ms: a look-up waits up to 1 s

// Events to the source device.
using wire::kAudioConnect;
using wire::kAudioConnectedMultipoint;
using wire::kAudioConnectedPointToPoint;
using wire::kAudioDisconnect;
using wire::kAudioNotMade;
using wire::kAudioStream;

// Media ports of a device's audio by its port number p.
constexpr int MediaAssociatePort(int p) { return 9006 + 8 * p; }
constexpr int MediaLeftExternalPort(int p) { return 9008 + 8 * p; }
constexpr int MediaRightExternalPort(int p) { return 9010 + 8 * p; }
constexpr bool is_telephone_port(int p) { return p >= 145 && p <= 180; }

enum AudioConnectionState : int32_t { kAudioFree = 0, kAudioSettingUp = 1, kAudioConnected = 2 };

struct AudioConnection {
  int32_t state;        // AudioConnectionState
  AM_MSG request;       // kind, argument, mode, media port / join flag, source, destination, zones, pre-announce
  uint8_t asked[10];    // 80-bit map: modules of the multipoint set
  uint8_t pending[10];  // 80-bit map: modules still to answer
  int8_t left[kAudioModuleSlots];  // ports each module reported
  int8_t right[kAudioModuleSlots];
};

extern AudioConnection SourceConnections[kAudioSourceConnections];
extern AudioConnection DestConnections[kAudioDestConnections];
// The owner of each local port: -1 none, else the index of the destination
// record (this module's own page) that reserved it.
extern int16_t AudioPortBusy[kAudioPorts];

// Bit n of an 80-bit map; false for n outside 0-79.
bool AudioMapHas(const uint8_t map[10], int module);

// The media address of module n (first octet in the high byte), or -1 when
// n is outside 1-80, the prefix is missing or the type look-up fails.
int32_t ModuleIP(int module);

// Frees every record and port owner; opens the endpoint of queue 16 and
// takes `client` for the look-ups (nullptr: every look-up fails). 0, or -1
// when the endpoint cannot be made.
int AudioManagerOpen(DBClient* client);
void AudioManagerClose();
// Handles one message as it came off queue 16 (header and body).
void AudioManagerHandle(const MSGHDR& header, const uint8_t* body, int length);
// Waits up to wait_ms for one message on queue 16 and handles it: 1 when
// one was handled, else 0.
int AudioManagerPass(int wait_ms);

// The database client of the thread: statements from queue 17, answers
// read there.
int AudmClientSend(DBClient* handle, const char* statement);
int AudmClientPoll(DBClient* handle, int wait_ms);

// Thread entry: runs AudioManagerTask until ShuttingDown.
void AudioManagerTask();
void* audiomanager_main(void* argument);
