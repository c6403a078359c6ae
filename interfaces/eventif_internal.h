// Inside the event interface: what its four source files share. All of it
// runs on the event interface thread.
//   eventif.cc          the client records, events for the state processor,
//                       queue 20's messages written out, the service loop
//   eventif_clients.cc  connections taken, CLIENT lines, kinds and where each
//                       kind is accepted from
//   eventif_lines.cc    the lines of identified clients (one table)
//   eventif_io.cc       line framing, output buffers, stall closing, readiness
#pragma once

#include <cstdint>

#include "interfaces/eventif.h"
#include "wire/codes.h"
#include "wire/evtmsg.h"

namespace eventif_internal {

// Per kind: the word after CLIENT and the codes of its up and down events.
struct KindRow {
  const char* word;
  int32_t up;
  int32_t down;
};

inline constexpr KindRow kKinds[] = {
    {"", 0, 0},
    {"INOVONICS", 1789, 1790},
    {"ECHOSTREAM", 1791, 1792},
    {"CENTRALMONITORING", 1793, 1794},
    {"EVENTWRITER", 1795, 1796},
    {"AUTOTESTER", 1797, 1798},
    {"RFPAGER", 1799, 1800},
    {"PHONEOUT", 1801, 1802},
    {"SMTPPAGER", 1803, 1804},
    {"API", 1850, 1851},
    {"MG", 1859, 1858},
    {"APP", 1200, 1201},
    {"TV", 1200, 1201},
    {"MONITORTHIN", 1200, 1201},
    {"KV730", 1200, 1201},
    {"LCD", 2127, 2126},
    {"PUSH", 2133, 2132},
    {"EXTAPI", 1854, 1855},
    {"RONDISH", 1807, 1808},
    {"REPORTEMAILER", 1805, 1806},
};
inline constexpr int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
static_assert(kKindCount == 20);

using wire::kClientDown;
using wire::kClientUp;

bool IsIndexedKind(int kind);
bool IsInterfaceProgram(int kind);
// Kinds that run on the controller itself and are refused from elsewhere.
bool LocalOnlyKind(int kind);
bool InRange(int client);
// An id in range whose record holds a connection (not a free record).
bool Connected(int client);
// The lowest connected record of a kind, or -1.
int FindKind(int kind);
int64_t NowMs();

// Events for the state processor.
EVTMSG CentralEvent(int32_t code, int32_t data1);
// The event for the device of an indexed client; false when its index names
// no device.
bool DeviceEvent(int client, int32_t code, int32_t data2, int32_t data3, uint8_t flags, EVTMSG* e);
void SendEvent(const EVTMSG& e, int src_tag1, int src_tag2 = 0);
void SendSMEvent(const EVTMSG& e);
// An event the interface raises for a client (its first argument is the
// client id): it names the client's connection, so that what the state
// processor sends back reaches this connection only.
void SendClientEvent(int client, const EVTMSG& e);
void SendSMEventWithPayload(const EVTMSG& e, const void* payload, int length);
void SendDeviceEvent(int client, int32_t code, int32_t data2 = 0, int32_t data3 = 0, uint8_t flags = 0);
void SendToQueue(int msgtype, int dst_queue, int src_tag1, int dst_tag1, int length, const void* body);

// Client identification (eventif_clients.cc).
void Identify(int client, char* rest);
// Notes an app's push token, warning of one its index never had.
void NoteAppToken(int client, const char* token);
// A connection from elsewhere must name its kind in time; this machine's
// own connections are not timed.
void StartIdentifyClock(int client, bool remote);
// When the first unidentified record falls due (INT64_MAX: none).
int64_t NextIdentifyDue();
// The record's peer and identification deadline are forgotten.
void ForgetPeer(int slot);
// Forgets the guids and push tokens seen and every deadline.
void ResetIdentification();

// Input and output (eventif_io.cc).
// The record's readiness registration, write interest and waiting output go.
void ReleaseIo(int slot);
// A record's socket was set or changed: the next sync registers it.
void SocketChanged(int slot);
// What waits for a client goes out as far as its socket takes it now.
void SendWhatWaits(int client);
// The readiness set is dropped; the next sync makes it anew.
void ForgetReadiness();

}  // namespace eventif_internal
