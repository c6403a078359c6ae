// The event interface: the server's text front door on TCP (the event port
// of the settings). Interface programs, display clients, TVs, mobile apps,
// the LCD panel's client and the push relay connect here, name their kind
// with a CLIENT line and then exchange text lines: their lines become events
// and pages for the other threads, and the other threads' messages on queue
// 20 ("/evtif") become lines written to them.
//
// One thread (eventif_main) owns the client table and every socket; other
// threads reach a client only through queue 20 with its client id in the
// destination tags (id / 256, id % 256).
#pragma once

#include <cstdint>

#include "platform/comm_connection.h"

constexpr int kEventClientCount = 778;  // client ids 0-777
constexpr int kEventLineSize = 1024;    // a line holds at most 1023 characters
constexpr int kEventGuidSize = 37;      // 36 characters and a NUL

// Client kinds, as stored in EventClient::kind (0 = not yet identified).
enum EventClientKind : int32_t {
  kClientUnidentified = 0,
  kClientInovonics = 1,
  kClientEchoStream = 2,
  kClientCentralMonitoring = 3,
  kClientEventWriter = 4,
  kClientAutoTester = 5,
  kClientRfPager = 6,
  kClientPhoneOut = 7,
  kClientSmtpPager = 8,
  kClientApi = 9,
  kClientMediaGateway = 10,
  kClientApp = 11,
  kClientTV = 12,
  kClientMonitorThin = 13,
  kClientKV730 = 14,
  kClientLcd = 15,
  kClientPush = 16,
  kClientExtApi = 17,
  kClientRondish = 18,
  kClientReportEmailer = 19,
};

struct EventClient {
  int32_t socket;             // -1 = record free
  int32_t kind;               // EventClientKind
  int32_t index;              // device index 0-254 of monitors, KV730 terminals, apps and TVs
  char guid[kEventGuidSize];  // kinds 11-14
  char line[kEventLineSize];  // received bytes not yet consumed, NUL-terminated
  int32_t overlong;           // 1 while the rest of a too-long line is being discarded
  int32_t remote;             // 1 when the peer is not on loopback
  uint16_t connection;        // number of the connection on this record (msghdr.h); kept when freed
};
static_assert(kEventClientCount == kEventClientSlots);

// Owned by the event interface thread.
extern EventClient EventClients[kEventClientCount];
extern CommConnection* EventCommConnection;

// Thread entry: runs eventif_service.
void* eventif_main(void* argument);
// Serves clients until ShuttingDown is set; returns at once (with a log
// line) when the listening socket or the queue endpoint cannot be opened.
void eventif_service();

// Pieces of the service, for the loop and for tests (all on the owning
// thread). EventIfReset marks every record free without closing anything;
// EventIfFreeRecord does so for one record.
void EventIfReset();
void EventIfFreeRecord(int client);
// Hands bytes to a connected client's line assembly as the service's reads
// of its socket would, each read at most the room left in its line, and
// handles the lines they complete; stops when a line closed the client.
void EventIfTakeReceived(int client, const char* bytes, size_t size);
// Code that sets a record's socket by hand (not through an accept or a
// close) says so, so that the next pass registers it for readiness.
void EventIfClientsChanged();
// Gives a free record a new connection: the socket, kind 0, an empty line,
// the next connection number. The accept step uses it; so can tests.
void EventIfAttach(int client, int sock, bool remote);
// Queue messages written out per pass at most.
constexpr int kEventQueueBatch = 32;
// One pass: accept one connection, else read every client; then, in every
// pass, write out up to kEventQueueBatch queue messages. 1 when it did work,
// 0 otherwise.
int EventIfPass(int listen_sock);
// Idle wait of the service: up to timeout_ms (-1: no limit), ended early by
// a pending connection, data from a client, room for waiting output or a
// message on queue 20 (the stop wakes every queue's reader).
void EventIfWaitForWork(int listen_sock, int timeout_ms);
// Real milliseconds until the service's next timed work, the stall time-out
// of a client's waiting output; a second at the most.
int EventIfIdleWaitMs();
// Accepts one pending connection: 1 when there was one, else 0.
int EventIfAccept(int listen_sock);
// Reads every connected client once and handles its complete lines: 1 when
// any data arrived (or a client closed), else 0.
int EventIfReadClients();
// Handles one line of client id (the line is scanned in place).
void ProcessMessage(int client, char* line);
// Takes at most one message from queue 20 and writes it out: 1 when there
// was one, else 0.
int CheckComm();
// Writes text to one client: sends what its socket takes now and keeps the
// rest, in order, for when the socket drains (answers to the lines of one
// read of the client go out together once the read is handled). 0, or -1 (logged) when the id
// is out of range, the record is free, the send fails or more than the
// settings' client_output_limit would wait (the client is then closed).
int SendText2(int client, const char* text);
// Sends what waits for a client as far as its socket takes it (the service
// calls it when the socket is writable): 1 when bytes went out or the client
// was closed for a failed send, else 0.
int EventIfFlushClient(int client);
// Clients closed per pass at most for stalled output: closing a few hundred
// at once would keep the ready ones waiting.
constexpr int kEventClosesPerPass = 8;
// Closes, as for a failed send, the clients whose waiting output has not
// moved for the settings' client_stall_ms, up to kEventClosesPerPass of them
// (the next call goes on after the last one closed); the number closed. Each
// pass runs it.
int EventIfCloseStalledClients();
// Closes the connections from elsewhere that have not named their kind
// within the settings' event_identify_ms of their accept; the number
// closed. Each pass runs it.
int EventIfCloseUnidentified();
// Closes a client: its down event when it was identified, then the socket;
// the record becomes free.
void CloseEventClient(int client);
