// The database's request service and its clients.
//
// The database belongs to the state processor's thread. Other threads, and
// the databases of other modules, reach it through messages on queue 8
// ("/datman"), which the state processor serves once per pass with
// ProcessDBRequests under DBImageMutex:
//
//   type 2   "<n> <statement>"   -> type 3 "<flag> <result>" to the source,
//            flag 1 when n was not 0, else 0; the source tag bytes come
//            back in the answer's destination tags.
//   type 12  name lookup (39 bytes)       -> an event to "/sme" of the asker
//   type 24  selected-station query (496) -> type 25 to "/sme" of the asker
//
// A thread sends one statement and waits for its answer with a client
// handle (DBClient, RunDBQuery). All-module ("net") statements visit every
// ready module in turn through the database's own client on queue 10
// ("/datcli"); each request it sends carries a fresh tag, and an answer
// whose tag is not the one awaited is dropped, so a late answer from a
// module that timed out is never taken for a later request.
//
// Nothing waits for another module while it holds the database: a piece
// asked of another module leaves the statement's state in the requester's
// cursor, and ProcessDBRequests takes the module's answer from queue 10 (or
// ends the wait at its deadline) in a later pass, goes on with the visit
// under the lock and sends the requester its answer. Requests of the same
// requester that come meanwhile are held back and run after that piece, in
// order, as they would if the piece had come at once (a bounded number per
// requester; past it a request is answered with an error, and a release is
// always held back). A piece counts only from the module it was asked of,
// with the tag it was sent. A requester that goes away ends its statement
// first (EndNetRequest, EndModuleNetRequests), so nothing goes on for it
// after its locks were released.
//
// One process normally serves one module. A second DBService (with its own
// module number, database context, cursor slots and queue ids) lets two
// modules live in one process for tests: ScopedDBService makes it the one
// the functions below use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "database/cursor.h"
#include "database/db_context.h"
#include "platform/msghdr.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"

// --- Records ---------------------------------------------------------------------------

// Name lookup request (message type 12).
#pragma pack(push, 1)
struct DBNameLookupRecord {
  uint8_t flags;        // bit 0: look the name up
  char name[33];        // at most 32 characters
  uint8_t exact;        // 1 compare names exactly, 0 by keypad digits
  uint8_t device_type;  // requesting device
  uint8_t device_module;
  uint8_t device_port;
  uint8_t device_address;
};
#pragma pack(pop)
static_assert(sizeof(DBNameLookupRecord) == 39);
static_assert(offsetof(DBNameLookupRecord, name) == 1);
static_assert(offsetof(DBNameLookupRecord, exact) == 34);
static_assert(offsetof(DBNameLookupRecord, device_type) == 35);
static_assert(offsetof(DBNameLookupRecord, device_module) == 36);
static_assert(offsetof(DBNameLookupRecord, device_port) == 37);
static_assert(offsetof(DBNameLookupRecord, device_address) == 38);

// Selected-station query and result (message types 24 and 25): the result
// is the query record with its text replaced by the answer.
inline constexpr int kStationQueryTextSize = 488;  // at most 487 characters and a NUL
#pragma pack(push, 1)
struct DBStationQueryRecord {
  int32_t result_event;  // event the answer is delivered as
  uint8_t device_type;   // requesting device
  uint8_t device_module;
  uint8_t device_port;
  uint8_t device_address;
  char text[kStationQueryTextSize];
};
#pragma pack(pop)
static_assert(sizeof(DBStationQueryRecord) == 496);
static_assert(offsetof(DBStationQueryRecord, device_type) == 4);
static_assert(offsetof(DBStationQueryRecord, device_module) == 5);
static_assert(offsetof(DBStationQueryRecord, device_port) == 6);
static_assert(offsetof(DBStationQueryRecord, device_address) == 7);
static_assert(offsetof(DBStationQueryRecord, text) == 8);

// Events that answer a name lookup.
using wire::kNameLookupMultipleFound;
using wire::kNameLookupNothingFound;
using wire::kNameLookupStationFound;

// --- Limits ----------------------------------------------------------------------------

inline constexpr int kDBRequestBufferSize = 512;  // a request body as read, NUL added
inline constexpr int kDBReplyBufferSize = 1024;   // a client's reply buffer
inline constexpr int kMaxDBResult = 491;          // longest answer of an ordinary statement
inline constexpr int kMaxNetResult = 494;         // longest answer of an all-module statement
inline constexpr int kMaxStationQueryResult = 487;
// A handle waits poll limit x 2 ms from the send for an answer: 5 s for
// each module of an all-module statement.
inline constexpr int kNetPollLimit = 2500;
inline constexpr int kPollIntervalMs = 2;
// Requests one requester may have held back behind its waiting all-module
// statement; more are answered kTooManyHeldBack at once ("unlockall" and
// "reset" are always held back).
inline constexpr int kMaxHeldBackRequests = 1024;
inline constexpr char kTooManyHeldBack[] = "ERROR: too many requests wait for this cursor";
using wire::kModuleCount;

// --- Client handles --------------------------------------------------------------------

struct DBClient;
// Sends one statement for the handle; 0, or -1 when it could not be sent.
using DBClientSendFn = int (*)(DBClient* handle, const char* statement);
// 1 when an answer for the handle has arrived (left in its reply buffer),
// else 0; waits up to wait_ms for it (0: only looks).
using DBClientPollFn = int (*)(DBClient* handle, int wait_ms);

struct DBClient {
  DBClientSendFn send;
  DBClientPollFn poll;
  int32_t poll_limit;  // the wait for an answer: poll_limit x 2 ms from the send
  int32_t module;      // bound module, -1 for none
  int32_t state;       // -1 not bound, 1 bound, 0 while an unbound handle runs one statement
  char* reply;         // where the poll function leaves the answer text
  // The tag of the request awaited (the database's own client).
  uint16_t tag;
  // The statement in progress may fetch a secret: keep its answers out of the log.
  bool secret;
};

DBClient* DBClientInit(DBClientSendFn send, DBClientPollFn poll, char* reply, int poll_limit);
void DBClientFree(DBClient* handle);
int DBConnect(DBClient* handle, int module);
int DBDisconnect(DBClient* handle);
// Runs one statement through the handle. out (at least kDBRequestBufferSize
// bytes) receives the answer after its leading number and blanks, or
// "ERROR: query timeout". Returns 0.
int RunDBQuery(DBClient* handle, const char* statement, char* out);

// The database's own client: sends "<state> <statement>" as type 2 from
// queue 10 to queue 8 of the handle's module, and reads its answers from
// queue 10 (whole bodies, up to 498 bytes).
int ClientSend(DBClient* handle, const char* statement);
int ClientPoll(DBClient* handle, int wait_ms);
// The same for a thread with its own reply queue (the audio manager's 17).
int ClientSendFrom(DBClient* handle, const char* statement, int reply_queue);
int ClientPollOn(DBClient* handle, int reply_queue, int wait_ms);

// --- The service ------------------------------------------------------------------------

class DBService {
 public:
  // module -1: this process's module (MyModule). context nullptr: the
  // process's current one.
  explicit DBService(int module = -1, DBContext* context = nullptr);
  ~DBService();
  DBService(const DBService&) = delete;
  DBService& operator=(const DBService&) = delete;

  int module() const;
  DBContext* context() const { return context_; }
  // Where this module's queue `queue` lives in this process (the queue id
  // itself unless mapped).
  int LocalQueue(int queue) const;
  void MapQueue(int queue, int local_queue);
  // All-module statements wait poll_limit x 2 ms from the send for each
  // module's answer.
  int net_poll_limit() const { return net_poll_limit_; }
  void set_net_poll_limit(int polls) { net_poll_limit_ = polls; }

  // Queues a message from this module: to the local queue when it is for
  // this module, else to queue 7 for the module bus. 0, or -1.
  int Route(const MSGHDR& header, const void* body, int length) const;

 private:
  friend class ScopedDBService;
  friend DBService& PrimaryDBService();
  int module_;
  DBContext* context_;
  int queues_[kQueueCount];
  int net_poll_limit_ = kNetPollLimit;
  DBCursor** slots_[kModuleCount] = {};  // cursor slots while not active
  bool primary_;
};

// The service of this process (module MyModule, queues 8 and 10, the
// current context and the process's cursor slot table).
DBService& PrimaryDBService();
// The service the functions of this file use now.
DBService& CurrentDBService();

// Makes `service` current for the lifetime of the object: its context
// becomes the current one and its cursor slots stand in the slot table.
// For a second module in one process (tests); never while another thread
// uses the database.
class ScopedDBService {
 public:
  explicit ScopedDBService(DBService* service);
  ~ScopedDBService();
  ScopedDBService(const ScopedDBService&) = delete;
  ScopedDBService& operator=(const ScopedDBService&) = delete;

 private:
  DBService* service_;
  DBService* previous_;
  DBContext* prev_context_ = nullptr;
  DBCursor** saved_[kModuleCount];
};

// The database's start at boot, before the other threads: loads the
// database (DBInitialize), starts the autosave thread, points the
// statements "save" and "autosaveoff" and the arming of autosave at the
// image code, then InitDatabaseService. 0, or -1 (the server then stops).
int InitDatabaseServer();
// Points "save", "autosaveoff" and autosave arming at the image code.
void InstallImageServices();

// The service's start: opens its queues 8 and 10, clears QuickCursor and
// SMDBCursor, allocates the cursor slot table, and points the statement
// runner at the table hooks and the lock keywords. 0, or -1 when a queue
// or the slot table failed.
int InitDatabaseService();
// Points the statement runner at the table hooks and the lock keywords,
// keeping the other services that are installed.
void InstallDatabaseServices();

// Serves queue 8, then the answers of other modules on queue 10 and the
// all-module waits whose deadline has passed: 1 when at least one message
// was handled or a wait ended, else 0.
int ProcessDBRequests();
// Milliseconds of the clock source until the first all-module wait of this
// service runs out (0 when one has), or -1 when none waits.
int64_t NetWaitDueMs();
// Sends the type-3 answer "<flag> <text>".
int SendQueryResponse(int flag, const char* text, int queue, int module, int tag5, int tag6);

// Runs one statement at once on QuickCursor with hooks on, then the deferred
// statements. The answer stays valid until the next RunSMQuery.
const char* RunSMQuery(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, with the answer copied out so that it can be scanned in place and
// outlives the next statement.
struct SMQueryAnswer {
  char text[kResultBufferSize];
  bool Starts(const char* prefix) const { return strncmp(text, prefix, strlen(prefix)) == 0; }
  bool EndOfAnswers() const { return Starts("EOF") || Starts("ERROR"); }
};
SMQueryAnswer AskSMQuery(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Who an all-module statement runs for: the requester named in front of
// what is forwarded to other modules, and where an answer that comes later
// is sent (as SendQueryResponse sends it, with the flag).
struct NetRequester {
  int queue;
  int module;
  int tag5;
  int tag6;
  int reply_queue;
  int reply_module;
  int reply_tag5;
  int reply_tag6;
  int flag;
};

// All-module statements on the requester's cursor. The answer, or nullptr
// when a piece has been asked of another module: the statement then goes on
// when that module's answer comes in (or its wait runs out), and its answer
// goes to the requester's reply address.
const char* ProcessNetDBRequest(DBCursor* cursor, const char* text, const NetRequester& requester);
// Starts (statement) or ends (nullptr) the cursor's all-module statement. A
// piece still awaited for it (a statement run directly on the cursor, not
// held back as queued requests are) is no longer waited for: its requester
// is answered "ERROR: invalid net cursor".
void ResetNetRequest(DBCursor* cursor, const char* statement);
// For a requester that goes away, before its locks are released: its
// all-module statement ends without an answer (no further piece is sent
// for it, a late piece is dropped) and its held-back requests are dropped.
// Returns how many answers its requester will not get (the wait's and one
// for each dropped request).
int EndNetRequest(DBCursor* cursor);
// The same for every requester of a module that left (its cursors in the
// slot table). Returns how many statements ended, each logged.
int EndModuleNetRequests(int module);
// For a requester that goes away: sends "unlockall" as the requester to every
// other module that was sent a statement of its cursor (cursor->net_peers)
// and forgets them, so no lock it took there outlives it. The answers are
// not awaited. Returns how many were sent.
int ReleaseNetLocks(DBCursor* cursor, int queue, int module, int tag5, int tag6);

// Name lookup: the answer event for a request, and sending it.
EVTMSG* RunNameLookup(EVTMSG* event, const DBNameLookupRecord* request);
void ProcessNameLookup(const DBNameLookupRecord* request);

// Answers a selected-station query (the record is answered in place and
// sent back).
void ProcessSMDBQuery(DBStationQueryRecord* record);
