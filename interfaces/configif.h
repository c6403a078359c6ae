// The configuration interface: a text console on the database over TCP (the
// two config ports of the settings, "config" and "config-live"). A client
// gets a greeting, then the prompt once its cursor has been reset, and types
// statements of the query language and a few console commands, one per
// line; each statement runs on the live database and its result line is
// sent back.
//
// One thread (configif_main) owns the client table, both listening sockets
// and the endpoint on queue 18 ("/config"). It runs its clients' statements
// itself under DBImageMutex; only the cursor reset of a new client and the
// lock release of a closed one go to the database server on queue 8.
//
// An all-module ("net") statement that has to wait for another module does
// not wait under the lock: the database server goes on with it as that
// module's answer comes in, and sends the client's answer to queue 18. Until
// it is there, the client's further lines wait unread, so its answers keep
// their order, and the client is not idle. A new client's lines wait in the
// same way for its cursor reset. A client closed meanwhile ends its
// statement before its locks are released.
//
// A result is built under the lock and written to the client after the lock
// is released. Writes never wait on a client: what its socket does not take
// at once waits in its output buffer, and a client whose output passes the
// settings' limit or stops moving for their stall time is closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/comm_connection.h"
#include "wire/revision.h"

constexpr int kConfigClientCount = 110;    // client indexes 0-109
constexpr int kConfigLiveClientMax = 50;   // clients on the live port at once
constexpr int kConfigLineSize = 1024;      // receive buffer of a client, NUL included
constexpr int kConfigTimeoutSeconds = 90;  // inactivity limit after "timeout"
// A statement of this many characters or more does not fit a queue message.
constexpr int kConfigMaxStatement = 496;

inline constexpr const char* kConfigRevision = wire::kSoftwareRevisionText;
inline constexpr char kConfigPrompt[] = "config> ";

// The statement that an empty line repeats.
enum ConfigAssumed : int32_t {
  kAssumedNone = 0,
  kAssumedNext = 1,     // "next"
  kAssumedNetNext = 2,  // "net next"
};

struct ConfigClient {
  int32_t socket;    // -1 = not connected
  int32_t live;      // 1 when the client came in on the live port; kept after the close
  char* line;        // kConfigLineSize bytes, NUL-terminated
  int32_t overlong;  // 1 while an over-long line is being discarded
  int32_t prompt;    // 1 = send the prompt after each result
  int32_t assumed;   // ConfigAssumed
  int32_t ready;     // 1 once the cursor reset has been confirmed
  int32_t timeout;   // inactivity limit in seconds, 0 = none
  // sm_chiptime() of the attach, the last line handled or the last reply;
  // a client whose net statement waits is not idle.
  int32_t last_activity;
  int32_t cleanup;  // 1 from the close until "unlockall" has been sent
  // Requests sent to the database server ("reset", "unlockall") whose
  // answers have not come back. A closed record is free only at 0: its
  // "unlockall" has then run, so a new client on it keeps its locks.
  int32_t awaiting;
  // The last line ended with a CR that was the last byte received: an LF
  // at the start of the next data belongs to that line end.
  int32_t cr_pending;
  // 1 while the answer of a net statement is awaited from the database
  // server; the client's further lines wait until it is there.
  int32_t net_waiting;
  // 1 from the attach until the answer of its cursor reset is in: the
  // client's lines wait for it, so the reset runs before anything it sent.
  int32_t resetting;
};

// Owned by the configuration interface thread.
extern ConfigClient ConfigClients[kConfigClientCount];
extern CommConnection* ConfigCommConnection;
// Set by "configure"; stays set until the process ends. Read by the
// database's meta table.
extern std::atomic<int> ConfigMode;

// Thread entry: runs config_service.
void* configif_main(void* argument);
// Serves clients until ShuttingDown is set; returns at once (with its log
// line) when a listening socket, the queue endpoint or the client table
// cannot be had.
void config_service();

// Steps of the service, for the loop and for tests (all on the owning
// thread).

// Allocates the line buffers (once) and marks every record free without
// closing anything. 0, or -1 when memory fails.
int InitConfigClients();
// Marks one record free (no socket, nothing waiting to go out, the prompt
// on, the cursor reset not yet confirmed) without closing anything.
void ConfigIfFreeRecord(int client);
// Hands bytes to a connected client as the reads of CheckForQuery would,
// each read at most a line buffer's worth; stops when a line closed the
// client.
void ConfigIfTakeReceived(int client, const char* bytes, size_t size);
// One pass: accept, read, one database reply, waiting output, idle clients,
// lock release.
// 1 when it did work, 0 otherwise.
int ConfigIfPass(int config_sock, int live_sock);
// Accepts at most one pending connection, the config port first. 1 when
// there was one (attached or sent away), else 0.
int CheckForClients(int config_sock, int live_sock);
// Reads every connected client once and handles its line. 1 when any data
// arrived or a client closed, else 0.
int CheckForQuery();
// Handles one line of a client (modified in place).
void ProcessQuery(int client, char* line);
// Runs one statement for a client on the database, under DBImageMutex, and
// leaves its result text in out. 0, -1 when the result is an error of the
// cursor slot, or 1 when a net statement waits for another module: its
// answer then comes from the database server on queue 18 (out is empty).
int RunDBQueryDirect(int client, char* statement, char* out, size_t out_size);
// Takes at most one message from queue 18. 1 when there was one, else 0.
int CheckForResult();
// Closes the connected clients that have been idle past their limit.
// 1 when one was closed, else 0.
int CheckForTimeouts();
// Sends "unlockall" for every closed client awaiting it, to this module's
// database server and to every other module that got a statement of the
// client's cursor. Its record is free
// once the answer has come back (CheckForResult). 1 when one was sent,
// else 0.
int CheckForLockCleanup();
// Closes a client; its record stays taken until its locks were released.
void DetachConfigClient(int client);
// Writes text to a client: sends what its socket takes now and keeps the
// rest, in order. 0, or -1 (logged) when it is not connected, the send
// fails or more than client_output_limit would wait (the client is then
// closed).
int SendText(int client, const char* text);
// Sends what waits for each client as far as its socket takes it, and
// closes (as for a failed send) a client whose waiting output has not moved
// for client_stall_ms. 1 when bytes went out or a client was closed.
int CheckForOutput();
// Sends a statement to the database server as the client ("1 " + statement)
// and counts its answer as awaited. 0, or -1 when it is too long for a queue
// message or cannot be queued.
int SendConfigRequest(int client, const char* statement);
