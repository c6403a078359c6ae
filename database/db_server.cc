/*
 * Serves one module's database over message queues, and gives other code client handles for
 * sending statements to any module's database server. Client handles send a tagged request ("state
 * statement") to a module's datman queue and then poll a reply queue for the result that carries
 * the same tag. ProcessDBRequests drains the local datman queue and sends each statement to a
 * per-requester cursor; it also handles name lookups and selected-station queries. All-module
 * "net" statements visit modules in order: pieces for other modules are forwarded without blocking
 * and recorded as waits, and a cursor's later requests are deferred until its wait ends. The wait
 * and deferred lists are shared under g_net_waits_mutex. A DBService holds a module's number,
 * queue map, context and implicit-handle slots, and ScopedDBService installs one for the current
 * thread.
 */
#include "database/db_server.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "database/catalogue_records.h"
#include "database/db_hooks.h"
#include "database/db_init.h"
#include "database/db_locks.h"
#include "database/db_procs.h"
#include "database/db_save.h"
#include "database/query.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/log_escape.h"
#include "platform/port_ipc.h"
#include "wire/db_scan.h"
#include "wire/message_types.h"

namespace {

// Per thread: a second module served in a helper thread must not change
// which queues the other threads poll.
thread_local DBService* g_current = nullptr;

// Request tags of the database's own client; 0 is never handed out.
std::atomic<uint32_t> g_next_tag{0};

// Clients made for all-module statements live as long as the process, as
// the cursors that use them do; they are kept here so that they stay owned.
struct NetClientBlock {
  // Net client given to a cursor; its reply pointer is aimed at the reply buffer just below.
  DBClient client;
  char reply[kDBReplyBufferSize];
};
// Guards only the append to g_net_clients; the blocks are never removed, so pointers held by
// cursors stay valid.
std::mutex g_net_clients_mutex;
std::vector<std::unique_ptr<NetClientBlock>> g_net_clients;

// Compares only strlen(prefix) bytes, ignoring case, so "CONNECT x" matches "connect". An empty
// prefix matches any text.
bool StartsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// Case-sensitive, so an answer beginning "error" in lowercase is not treated as an error.
bool IsError(const char* text) { return strncmp(text, "ERROR", 5) == 0; }

// Truncates to out_size - 1 bytes and always terminates, so out_size must be at least 1. With
// out_size 4, "ERROR" becomes "ERR". memmove lets out and text overlap.
void CopyText(char* out, size_t out_size, const char* text) {
  size_t n = strnlen(text, out_size - 1);
  memmove(out, text, n);
  out[n] = '\0';
}

// The counter is 32 bits wide but the tag keeps only the low 16, so it wraps. When the counter
// goes from 65535 to 65536 the low bits are 0; that value is skipped and the next call's value, 1,
// is returned instead. Tag 0 stays free to mean "never awaited".
uint16_t NextTag() {
  for (;;) {
    uint16_t tag = static_cast<uint16_t>(g_next_tag.fetch_add(1) + 1);
    if (tag != 0) return tag;
  }
}

// Ready of the module's Module record; 0 without one.
int ModuleReady(int module) {
  const DBTable* table = GetTableByName("Module");
  // The Module table is keyed by one byte, so module numbers outside 0..255 count as not ready
  // rather than being truncated into another module's key.
  if (table == nullptr || module < 0 || module > 255) return 0;
  uint8_t key = static_cast<uint8_t>(module);
  const auto* rec = static_cast<const dbrec::Module*>(GetDBRecordWithStruct(table, &key));
  if (rec == nullptr) {
    DebugOut("CheckModuleStatus( %d ) no record found!\n", module);
    return 0;
  }
  return rec->Ready;
}

// Creates at most one client per cursor, on first use, and reuses it for every later module the
// cursor visits. Its poll limit is copied from the service current at creation time. The client
// starts unbound, in the same way as a handle from DBClientInit.
DBClient* NetClient(DBCursor* cursor) {
  if (cursor->net_client != nullptr) return cursor->net_client;
  auto block = std::unique_ptr<NetClientBlock>(new (std::nothrow) NetClientBlock());
  if (block == nullptr) {
    DebugOut("DBClientInit: unable to allocate handle\n");
    return nullptr;
  }
  // The reply pointer aims into the same heap block, so it moves with nothing when the unique_ptr
  // is moved into the vector.
  block->client = DBClient{ClientSend, ClientPoll, CurrentDBService().net_poll_limit(), -1, -1, block->reply, 0, false};
  cursor->net_client = &block->client;
  std::lock_guard<std::mutex> guard(g_net_clients_mutex);
  g_net_clients.push_back(std::move(block));
  return cursor->net_client;
}

// A name is looked up only when it cannot change the statement it goes into.
bool PlainName(const char* name) {
  // Rejects a double quote, which would close the quoted name in the lookup statement. It also
  // rejects control bytes and bytes outside printable ASCII.
  for (const char* p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

void HandleQuery(const MSGHDR& h, char* body);
void SendNetAnswer(const NetRequester& requester, const char* text, bool secret);
int ServeNetAnswers();
void DeferRequest(const MSGHDR& h, const char* body, const char* statement, DBCursor* cursor);
int RunDeferredRequests();

// How long a handle waits for an answer from the send.
std::chrono::milliseconds HandleWait(const DBClient* handle) {
  // poll_limit counts poll intervals: a limit of 5 waits 5 × kPollIntervalMs. A negative limit
  // gives no wait at all.
  return std::chrono::milliseconds(static_cast<int64_t>(handle->poll_limit > 0 ? handle->poll_limit : 0) *
                                   kPollIntervalMs);
}

// An answer's text after its leading number and the blanks that follow it.
const char* AnswerText(const char* reply) {
  // Skips an optional sign, the digits and the following blanks. "1 OK" gives "OK", "-3  x" gives
  // "x", and text with no leading number is returned whole.
  const char* p = reply;
  if (*p == '-' || *p == '+') ++p;
  while (*p >= '0' && *p <= '9') ++p;
  while (*p == ' ') ++p;
  return p;
}

}  // namespace

// --- Client handles --------------------------------------------------------------------

DBClient* DBClientInit(DBClientSendFn send, DBClientPollFn poll, char* reply, int poll_limit) {
  // The reply buffer stays owned by the caller and must outlive the handle. A new handle is
  // unbound until DBConnect.
  DBClient* h = new (std::nothrow) DBClient{send, poll, poll_limit, -1, -1, reply, 0, false};
  if (h == nullptr) DebugOut("DBClientInit: unable to allocate handle\n");
  return h;
}

void DBClientFree(DBClient* handle) { delete handle; }

// Binding is local only: no message is sent. The state set here becomes the leading number of each
// request that ClientSendFrom builds.
int DBConnect(DBClient* handle, int module) {
  handle->module = module;
  handle->state = 1;
  return 0;
}

// Also purely local; afterwards RunDBQuery treats the handle as unbound again.
int DBDisconnect(DBClient* handle) {
  handle->module = -1;
  handle->state = -1;
  return 0;
}

// An unbound handle is bound, for this one statement, to the current service's module with state
// 0, and its earlier binding is put back afterwards. The function always returns 0; a failure
// shows up only as "ERROR: query timeout" in out, which must hold kDBRequestBufferSize bytes.
int RunDBQuery(DBClient* handle, const char* statement, char* out) {
  bool unbound = handle->state == -1;
  int previous_module = handle->module;
  if (unbound) {
    handle->module = CurrentDBService().module();
    handle->state = 0;
  }
  bool got = false;
  if (handle->poll != nullptr) {
    // Zero-wait polls empty the reply queue of answers still carrying this handle's earlier tag.
    // Otherwise one of them could be taken as the answer to this statement.
    while (handle->poll(handle, 0) == 1) {
      // An answer left over from an earlier statement: dropped.
    }
  }
  int sent = handle->send != nullptr ? handle->send(handle, statement) : -1;
  if (sent == 0 && handle->poll != nullptr) {
    // The wait is a deadline from the send, however long each poll takes.
    const auto deadline = std::chrono::steady_clock::now() + HandleWait(handle);
    // An answer that has already arrived is taken without waiting at all.
    got = handle->poll(handle, 0) == 1;
    while (!got) {
      // Rounding up means a remainder of 0.3 ms still asks for a 1 ms wait instead of ending
      // early; the loop stops only once no whole millisecond is left.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      got = handle->poll(handle, static_cast<int>(left.count())) == 1;
    }
  }
  if (!got) {
    CopyText(out, kDBRequestBufferSize, "ERROR: query timeout");
  } else {
    // The leading flag number of the server's reply is dropped, so out holds only the answer text.
    CopyText(out, kDBRequestBufferSize, AnswerText(handle->reply));
  }
  if (unbound) {
    handle->state = -1;
    handle->module = previous_module;
  }
  return 0;
}

// The reply queue is the shared datcli queue, which is also where ServeNetAnswers reads answers to
// forwarded pieces.
int ClientSend(DBClient* handle, const char* statement) { return ClientSendFrom(handle, statement, kQueueDatcli); }

int ClientPoll(DBClient* handle, int wait_ms) { return ClientPollOn(handle, kQueueDatcli, wait_ms); }

// The body is "state statement": a handle in state 1 sending "select a" sends "1 select a". The
// full formatted length plus its NUL must fit one message body. A new tag is stored in the handle
// and split into two bytes, so 0x1234 goes out as 0x12 and 0x34. The result is Route's 0 or -1.
int ClientSendFrom(DBClient* handle, const char* statement, int reply_queue) {
  DBService& s = CurrentDBService();
  char body[kDBReplyBufferSize];
  int n = snprintf(body, sizeof body, "%d %s", handle->state, statement);
  if (n < 0 || n + 1 > kMsgMaxBody) {
    DebugOut("ClientSend: statement too long for module %d\n", handle->module);
    return -1;
  }
  uint16_t tag = NextTag();
  handle->tag = tag;
  // A "next" goes on with the statement before it, secret or not.
  size_t len = strlen(statement);
  // A statement counts as a continuation when it is exactly "next" or ends in " next" (ignoring
  // case), as in "net next". Such a statement keeps the secret flag of the statement it continues.
  bool continuation =
      len >= 4 && strcasecmp(statement + len - 4, "next") == 0 && (len == 4 || statement[len - 5] == ' ');
  if (!continuation) handle->secret = StatementShowsSecret(statement);
  DebugOut("ClientSend: sending '%s' to module %d\n", EscapeForLog(LogText(statement, handle->secret)).c_str(),
           handle->module);
  MSGHDR h{};
  h.msgtype = MSG_DB_REQUEST;
  h.datalen = static_cast<uint16_t>(n + 1);
  h.src_queue = static_cast<uint8_t>(reply_queue);
  h.src_module = static_cast<uint8_t>(s.module());
  h.src_tag1 = static_cast<uint8_t>(tag >> 8);
  h.src_tag2 = static_cast<uint8_t>(tag & 0xff);
  h.dst_queue = kQueueDatman;
  // The destination is the handle's bound module; Route decides whether that module is local or
  // reached through the modbus queue.
  h.dst_module = static_cast<uint8_t>(handle->module);
  return s.Route(h, body, n + 1);
}

// Waits up to wait_ms for a MSG_DB_RESULT whose destination tag equals the handle's tag. Any other
// message read from the queue is consumed and dropped. With wait_ms 0 the queue is read once,
// without blocking. The function returns 1 with the body in handle->reply, or 0 when nothing
// matching came.
int ClientPollOn(DBClient* handle, int reply_queue, int wait_ms) {
  int queue = CurrentDBService().LocalQueue(reply_queue);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  unsigned char buf[kMsgBufferSize];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, a non-blocking read still takes a message that is already
    // queued.
    int n = left.count() > 0 ? hvWaitMessage(queue, buf, sizeof buf, static_cast<int>(left.count()))
                             : hvReadMessage(queue, buf, sizeof buf);
    if (n < 0) return 0;
    // A message shorter than a header has no tag to match and is skipped.
    if (n < kMsgHeaderSize) continue;
    MSGHDR h;
    memcpy(&h, buf, sizeof h);
    int len = n - kMsgHeaderSize;
    uint16_t tag = static_cast<uint16_t>(h.dst_tag1 << 8 | h.dst_tag2);
    if (h.msgtype != MSG_DB_RESULT || tag != handle->tag) {
      DebugOut("ClientPoll: dropped an answer from module %d that was not awaited\n", h.src_module);
      continue;
    }
    memcpy(handle->reply, buf + kMsgHeaderSize, static_cast<size_t>(len));
    handle->reply[len] = '\0';
    DebugOut("ClientPoll: got '%s' from module %d\n", EscapeForLog(LogText(handle->reply, handle->secret)).c_str(),
             h.src_module);
    return 1;
  }
}

// --- The service ------------------------------------------------------------------------

DBService::DBService(int module, DBContext* context) : module_(module), context_(context), primary_(false) {
  for (int i = 0; i < kQueueCount; ++i) queues_[i] = i;
}

// The primary service's slots are the live ImplicitHandles themselves, so it frees nothing. Any
// other service with a slot in use is activated briefly, so that FreeImplicitHandles works on that
// service's own cursors.
DBService::~DBService() {
  if (primary_) return;
  bool has_slots = false;
  for (DBCursor** s : slots_) has_slots = has_slots || s != nullptr;
  if (!has_slots) return;
  ScopedDBService active(this);
  FreeImplicitHandles();
}

// The primary service is built with module -1, so it follows the process-wide MyModule value.
int DBService::module() const { return module_ >= 0 ? module_ : MyModule.load(); }

// Returns -1 for a queue number outside the table.
int DBService::LocalQueue(int queue) const {
  if (queue < 0 || queue >= kQueueCount) return -1;
  return queues_[queue];
}

void DBService::MapQueue(int queue, int local_queue) {
  if (queue >= 0 && queue < kQueueCount) queues_[queue] = local_queue;
}

// The caller's datalen is overwritten with length. A message for this service's own module goes to
// the mapped local queue; a message for any other module goes to kQueueModbus, and only the header
// carries the real destination. Lengths above kMsgMaxBody and unknown queues are refused with -1.
int DBService::Route(const MSGHDR& header, const void* body, int length) const {
  if (length < 0 || length > kMsgMaxBody || header.dst_queue >= kQueueCount) {
    DebugOut("DBService: message type %d of %d bytes to queue %d not sent\n", header.msgtype, length, header.dst_queue);
    return -1;
  }
  unsigned char buf[kMsgBufferSize];
  MSGHDR h = header;
  h.datalen = static_cast<uint16_t>(length);
  memcpy(buf, &h, sizeof h);
  if (length > 0) memcpy(buf + kMsgHeaderSize, body, static_cast<size_t>(length));
  int queue = h.dst_module == module() ? LocalQueue(h.dst_queue) : kQueueModbus;
  int rc = hvSendMessage(queue, buf, kMsgHeaderSize + length);
  return rc == 0 ? 0 : -1;
}

// The function-local static is initialised exactly once even when several threads call at the same
// time, as C++ guarantees for such statics.
DBService& PrimaryDBService() {
  // Marked once, while the first caller's initialisation holds off the
  // others: every thread asks for it, none may write it afterwards.
  static DBService& primary = []() -> DBService& {
    static DBService service(-1, nullptr);
    service.primary_ = true;
    return service;
  }();
  return primary;
}

// A thread with no ScopedDBService active uses the primary service.
DBService& CurrentDBService() { return g_current != nullptr ? *g_current : PrimaryDBService(); }

// Saves the thread's implicit handles and context and installs the service's own, then makes the
// service current. Scopes nest: each destructor restores exactly what its constructor saved, so
// they must end in the reverse order of starting.
ScopedDBService::ScopedDBService(DBService* service) : service_(service), previous_(g_current) {
  memcpy(saved_, ImplicitHandles, sizeof saved_);
  if (!service_->primary_) {
    memcpy(ImplicitHandles, service_->slots_, sizeof ImplicitHandles);
  }
  // The previous context is taken even when the service has none of its own, so the destructor's
  // SetCurrentDB puts back the same one.
  prev_context_ = &CurrentDB();
  if (service_->context_ != nullptr) SetCurrentDB(service_->context_);
  g_current = service_;
}

ScopedDBService::~ScopedDBService() {
  if (!service_->primary_) {
    // Whatever handles the service opened while active are saved back into its slots before the
    // earlier handles are restored.
    memcpy(service_->slots_, ImplicitHandles, sizeof ImplicitHandles);
    memcpy(ImplicitHandles, saved_, sizeof ImplicitHandles);
  }
  SetCurrentDB(prev_context_);
  g_current = previous_;
}

// --- Start -------------------------------------------------------------------------------

void InstallDatabaseServices() {
  // Each installer adds to the set read from GetQueryServices, so services set earlier (such as
  // the image services) are kept unless an installer replaces them.
  QueryServices services = GetQueryServices();
  InstallHookServices(&services);
  InstallProcedureServices(&services);
  InstallLockServices(&services);
  SetQueryServices(&services);
}

// Save, change notification and autosave-off are routed to the flash image code; save reports only
// 0 or -1.
void InstallImageServices() {
  QueryServices services = GetQueryServices();
  // The statement runs under DBImageMutex already; the file lock comes second.
  services.save = [] {
    PI_LockMutex(DBFileMutex);
    int rc = SaveDatabaseImage();
    PI_UnlockMutex(DBFileMutex);
    return rc == 0 ? 0 : -1;
  };
  services.changed = [](const DBTable*) { PostDBUpdate(); };
  services.autosave_off = [] { DBAutoSaveOff(); };
  SetQueryServices(&services);
}

// A failed DBInitialize stops start-up. A failure to start the flash thread is only logged. Image
// services go in before InitDatabaseService so that its installers build on top of them.
int InitDatabaseServer() {
  if (DBInitialize() != 0) return -1;
  ExportBlobs();
  if (StartDBImageMaint() != 0) DebugOut("DavaRud: create flash thread error\n");
  InstallImageServices();
  return InitDatabaseService();
}

// Opens the datman and datcli local queues that ProcessDBRequests and ServeNetAnswers read. A
// failure there or in InitImplicitHandles gives -1, but the remaining steps still run.
int InitDatabaseService() {
  DBService& s = CurrentDBService();
  int rc = 0;
  if (hvOpenQueue(s.LocalQueue(kQueueDatman)) < 0 || hvOpenQueue(s.LocalQueue(kQueueDatcli)) < 0) rc = -1;
  // Any net statement, wait or connection left on the shared cursors is dropped before the cursors
  // themselves are reset.
  ResetNetRequest(&QuickCursor, nullptr);
  ResetNetRequest(&SMDBCursor, nullptr);
  ResetCursor(&QuickCursor);
  ResetCursor(&SMDBCursor);
  if (InitImplicitHandles() != 0) rc = -1;
  InstallDatabaseServices();
  return rc;
}

// --- Serving "/datman" ------------------------------------------------------------------

int SendQueryResponse(int flag, const char* text, int queue, int module, int tag5, int tag6) {
  char body[kMsgMaxBody];
  int n = snprintf(body, sizeof body, "%d %s", flag, text);
  if (n < 0) return -1;
  if (n >= static_cast<int>(sizeof body)) n = static_cast<int>(sizeof body) - 1;
  MSGHDR h{};
  h.msgtype = MSG_DB_RESULT;
  h.src_queue = kQueueDatman;
  h.src_module = static_cast<uint8_t>(CurrentDBService().module());
  h.dst_queue = static_cast<uint8_t>(queue);
  h.dst_module = static_cast<uint8_t>(module);
  h.dst_tag1 = static_cast<uint8_t>(tag5);
  h.dst_tag2 = static_cast<uint8_t>(tag6);
  return CurrentDBService().Route(h, body, n + 1);
}

namespace {

// The body's leading number becomes the reply flag: any non-zero value gives 1, so "1 select a"
// gives flag 1 and statement "select a". A body without a blank leaves an empty statement.
void HandleQuery(const MSGHDR& h, char* body) {
  char* end = nullptr;
  long number = strtol(body, &end, 10);
  int flag = number != 0 ? 1 : 0;
  char* blank = strchr(body, ' ');
  char* statement = blank != nullptr ? blank + 1 : body + strlen(body);
  // Connect and disconnect statements never carry a forwarded requester, so their text is not
  // parsed for one.
  bool session = StartsWithNoCase(statement, "connect") || StartsWithNoCase(statement, "disc");

  // The requester defaults to the sender itself; it is replaced only by a forwarded quadruple that
  // passes the module check.
  int rq = h.src_queue, rm = h.src_module, r5 = h.src_tag1, r6 = h.src_tag2;
  if (h.src_queue == kQueueDatcli && !session) {
    // A forwarded request names its first requester; it must be of the
    // module that sent it, or one module could work on another's cursor.
    int q = 0, m = 0, t5 = 0, t6 = 0;
    // A forwarded statement starts "queue module tag tag", as VisitModules builds it. The
    // statement pointer goes by address to LocateCursorSlot, with the sender's own address, to
    // choose the cursor.
    if (sscanf(statement, "%d %d %d %d", &q, &m, &t5, &t6) == 4) {
      if (m != h.src_module) {
        DebugOut("ProcessDBRequests: request for module %d refused from module %d\n", m, h.src_module);
        SendQueryResponse(flag, "ERROR: requester does not belong to the sending module", h.src_queue, h.src_module,
                          h.src_tag1, h.src_tag2);
        return;
      }
      rq = q;
      rm = m;
      r5 = t5;
      r6 = t6;
    }
  }
  DBCursor** slot = LocateCursorSlot(&statement, h.src_queue, h.src_module, h.src_tag1, h.src_tag2);
  const char* result = nullptr;
  if (slot == nullptr) {
    result = "ERROR: can not find a valid cursor slot!";
  } else if (*slot == nullptr) {
    // A requester's cursor is created the first time it sends a statement and then stays in its
    // slot.
    DebugOut("ProcessDBRequests: allocating cursor for %d:%d:%d:%d\n", rq, rm, r5, r6);
    *slot = new (std::nothrow) DBCursor();
    if (*slot == nullptr) result = "ERROR: can not allocate cursor!";
  }
  if (result != nullptr) {
    SendQueryResponse(flag, result, h.src_queue, h.src_module, h.src_tag1, h.src_tag2);
    return;
  }
  DBCursor* cursor = *slot;
  // While the requester's all-module statement waits for another module,
  // its later requests wait too: they run after that piece, in order.
  if (cursor->net_waiting) {
    DeferRequest(h, body, statement, cursor);
    return;
  }
  // Connecting and disconnecting only answer, always with flag 1; binding on the client side is
  // local.
  if (StartsWithNoCase(statement, "connect")) {
    SendQueryResponse(1, "1", h.src_queue, h.src_module, h.src_tag1, h.src_tag2);
    return;
  }
  if (StartsWithNoCase(statement, "disc")) {
    SendQueryResponse(1, "Disconnected", h.src_queue, h.src_module, h.src_tag1, h.src_tag2);
    return;
  }
  // An "ignore" statement gets no answer at all.
  if (StartsWithNoCase(statement, "ignore")) return;
  char answer[kDBReplyBufferSize];
  if (StartsWithNoCase(statement, "net")) {
    DebugOut("ProcessDBRequests: unexpected net query!\n");
    const NetRequester requester{rq, rm, r5, r6, h.src_queue, h.src_module, h.src_tag1, h.src_tag2, flag};
    // For "net next" the stored statement is checked as well, since the text that arrives may not
    // show a secret that the statement holds.
    bool secret = StatementShowsSecret(statement);
    const char* result = ProcessNetDBRequest(cursor, statement, requester);
    // A piece awaited from another module: the answer goes out when it is in.
    if (result == nullptr) return;
    secret = secret || StatementShowsSecret(cursor->net_statement);
    SendNetAnswer(requester, result, secret);
    return;
  } else {
    // Any earlier net statement of this cursor is dropped. No wait can be pending here, because a
    // waiting cursor was deferred above.
    ResetNetRequest(cursor, nullptr);
    CopyText(answer, sizeof answer, ProcessDBRequest(cursor, statement));
    // An answer longer than kMaxDBResult characters is replaced by an error rather than cut short.
    if (strlen(answer) >= kMaxDBResult + 1) CopyText(answer, sizeof answer, "ERROR: result too big!");
  }
  SendQueryResponse(flag, answer, h.src_queue, h.src_module, h.src_tag1, h.src_tag2);
}

}  // namespace

// Order matters. Deferred requests whose cursors are free run first, then every queued message.
// Then answers and time-outs of forwarded pieces are served, and since ending a wait frees its
// cursor, deferred requests are run once more. The result is 1 when anything was read or run.
int ProcessDBRequests() {
  int queue = CurrentDBService().LocalQueue(kQueueDatman);
  unsigned char buf[kMsgBufferSize];
  ReapCommitNotices();
  int handled = RunDeferredRequests();
  for (;;) {
    int n = hvReadMessage(queue, buf, sizeof buf);
    if (n < 0) break;
    // Even an unusable message counts as work, so a caller's loop keeps draining.
    handled = 1;
    if (n < kMsgHeaderSize) continue;
    MSGHDR h;
    memcpy(&h, buf, sizeof h);
    int len = n - kMsgHeaderSize;
    char body[kDBRequestBufferSize + 1];
    memcpy(body, buf + kMsgHeaderSize, static_cast<size_t>(len));
    body[len] = '\0';
    switch (h.msgtype) {
      case MSG_DB_REQUEST:
        HandleQuery(h, body);
        break;
      case MSG_NAME_LOOKUP:
        // Name lookups and station queries are fixed-size records; a body of any other size is
        // dropped without an answer.
        if (len != static_cast<int>(sizeof(DBNameLookupRecord))) {
          DebugOut("ProcessDBRequests: name lookup of %d bytes skipped\n", len);
        } else {
          DBNameLookupRecord request;
          memcpy(&request, body, sizeof request);
          ProcessNameLookup(&request);
        }
        break;
      case MSG_SMDB_QUERY:
        if (len != static_cast<int>(sizeof(DBStationQueryRecord))) {
          DebugOut("ProcessDBRequests: SMDB query of %d bytes skipped\n", len);
        } else {
          DBStationQueryRecord record;
          memcpy(&record, body, sizeof record);
          ProcessSMDBQuery(&record);
        }
        break;
      case MSG_DB_UNUSED:
        DebugOut("ProcessDBRequests(): unexpected notification! \"%s\"\n", body);
        break;
      default:
        DebugOut("ProcessDBRequests: unhandled msg type %d\n", h.msgtype);
        break;
    }
    // Queries triggered by this message run before the next message is read.
    RunTriggeredQueries();
  }
  if (ServeNetAnswers()) {
    handled = 1;
    RunDeferredRequests();
  }
  return handled;
}

namespace {
// The answer lives in one static buffer that each call overwrites, so callers must copy it before
// the next call. Statements run on QuickCursor.
const char* RunSMQueryV(const char* format, va_list args) {
  static char copy[kResultBufferSize];
  // Room beyond 512 characters, so that a longer statement is refused by
  // the statement runner like any other.
  char statement[kResultBufferSize] = {};
  // vsnprintf cuts the formatted text at kResultBufferSize - 1 characters.
  vsnprintf(statement, sizeof statement, format, args);
  CopyText(copy, sizeof copy, DoQuery(&QuickCursor, statement, 1));
  RunTriggeredQueries();
  return copy;
}
}  // namespace

const char* RunSMQuery(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* answer = RunSMQueryV(format, args);
  va_end(args);
  return answer;
}

// Copies the answer into the returned value, so it stays valid after later queries.
SMQueryAnswer AskSMQuery(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SMQueryAnswer a;
  snprintf(a.text, sizeof a.text, "%s", RunSMQueryV(format, args));
  va_end(args);
  return a;
}

// --- All-module statements ----------------------------------------------------------------

namespace {

// A piece awaited from another module: the cursor keeps the statement, its
// net client the tag of the request; the wait ends at the deadline (clock
// source milliseconds).
struct NetWait {
  // The cursor whose statement waits; it also gives the net client and its tag.
  DBCursor* cursor;
  // Service active when the wait was added; waits are served only while that service is current.
  DBService* service;
  // Where the final answer goes once the statement ends.
  NetRequester requester;
  int64_t deadline_ms;
};
// Touched under DBImageMutex; the mutex keeps two modules of one process
// (tests) apart.
std::mutex g_net_waits_mutex;
std::vector<NetWait> g_net_waits;

// A request that came while its cursor's statement waited for another
// module, with the body as it came.
struct DeferredRequest {
  // Copy of the header as received, so the request runs later with the same requester.
  MSGHDR header;
  std::string body;
  DBCursor* cursor;
  DBService* service;
};
// In arrival order; at most kMaxHeldBackRequests of one requester besides
// its releases.
std::deque<DeferredRequest> g_deferred;

int64_t NowMs() { return GetClockSource().MonotonicMilliseconds(); }

// The wait and the cursor's net_waiting flag are set under one lock, so RunDeferredRequests never
// sees one without the other.
void AddNetWait(DBCursor* cursor, const NetRequester& requester, int64_t deadline_ms) {
  std::lock_guard<std::mutex> guard(g_net_waits_mutex);
  g_net_waits.push_back(NetWait{cursor, &CurrentDBService(), requester, deadline_ms});
  cursor->net_waiting = 1;
}

// Removes the cursor's wait; true (and *out) when it had one.
bool TakeNetWait(DBCursor* cursor, NetWait* out) {
  std::lock_guard<std::mutex> guard(g_net_waits_mutex);
  cursor->net_waiting = 0;
  for (auto it = g_net_waits.begin(); it != g_net_waits.end(); ++it) {
    if (it->cursor != cursor) continue;
    if (out != nullptr) *out = *it;
    g_net_waits.erase(it);
    return true;
  }
  return false;
}

// The first wait of this service that `pick` chooses, taken out of the list.
template <typename Pick>
bool TakeNetWaitIf(Pick pick, NetWait* out) {
  std::lock_guard<std::mutex> guard(g_net_waits_mutex);
  DBService* service = &CurrentDBService();
  for (auto it = g_net_waits.begin(); it != g_net_waits.end(); ++it) {
    if (it->service != service || !pick(*it)) continue;
    *out = *it;
    it->cursor->net_waiting = 0;
    g_net_waits.erase(it);
    return true;
  }
  return false;
}

// Eight bytes beyond a reply leave room for the "NN " module prefix. The buffer is shared, so a
// returned pointer stays valid only until the next TakePiece.
char g_net_result[kDBReplyBufferSize + 8];

// One module's answer at the cursor's position: an error ends the statement
// and is the answer, anything but "EOF" is the answer with the module's
// number in front; "EOF" marks the module done (nullptr: the visit goes on).
const char* TakePiece(DBCursor* cursor, int pos, const char* answer) {
  if (IsError(answer)) {
    ResetNetRequest(cursor, nullptr);
    CopyText(g_net_result, sizeof g_net_result, answer);
    return g_net_result;
  }
  if (strcasecmp(answer, "EOF") != 0) {
    snprintf(g_net_result, sizeof g_net_result, "%02d %s", pos, answer);
    return g_net_result;
  }
  if (pos != CurrentDBService().module() && cursor->net_client != nullptr) DBDisconnect(cursor->net_client);
  cursor->net_connected = 0;
  return nullptr;
}

// Visits the modules from the cursor's position on. The answer, or nullptr
// when a piece has been asked of another module and is awaited.
const char* VisitModules(DBCursor* cursor, const NetRequester& requester) {
  const bool secret = StatementShowsSecret(cursor->net_statement);
  const int own = CurrentDBService().module();
  for (int pos = cursor->net_position; pos <= wire::kLastModule; ++pos) {
    // The position is stored before any work, so ContinueNetRequest and a later "net next" resume
    // at this module.
    cursor->net_position = static_cast<uint8_t>(pos);
    char answer[kDBReplyBufferSize];
    if (pos == own) {
      char statement[kDBReplyBufferSize];
      // The first visit runs the statement itself and later visits run "next".
      CopyText(statement, sizeof statement, cursor->net_connected ? "next" : cursor->net_statement);
      cursor->net_connected = 1;
      CopyText(answer, sizeof answer, DoQuery(cursor, statement, 1));
    } else if (ModuleReady(pos)) {
      DBClient* client = NetClient(cursor);
      if (client == nullptr) {
        ResetNetRequest(cursor, nullptr);
        return "ERROR: can not allocate cursor!";
      }
      char forward[kDBReplyBufferSize];
      // The original requester's address goes first, so the other module finds that requester's
      // cursor there: "10 2 0 7 select a" for queue 10, module 2, tags 0 and 7.
      int n = snprintf(forward, sizeof forward, "%d %d %d %d %s", requester.queue, requester.module, requester.tag5,
                       requester.tag6, cursor->net_connected ? "next" : cursor->net_statement);
      // The text must fit one message with the leading number and a NUL.
      if (n < 0 || n > kMaxQueryLength || n + 3 > kMsgMaxBody) {
        ResetNetRequest(cursor, nullptr);
        return "ERROR: query to long to forward to another module\n";
      }
      // Binding happens once per module; it puts state 1 in front of each forwarded piece.
      if (!cursor->net_connected) {
        DBConnect(client, pos);
        cursor->net_connected = 1;
      }
      // What is sent there may take a lock there.
      cursor->net_peers.set(static_cast<size_t>(pos));
      client->secret = secret;  // the forwarded text alone may not show it
      const int64_t sent_at = NowMs();
      // The wait is not blocked on; its answer is picked up by ServeNetAnswers on a later
      // ProcessDBRequests call. A failed send is treated as a time-out, and TakePiece turns that
      // into the statement's error answer.
      if (client->send != nullptr && client->send(client, forward) == 0) {
        // The deadline is the send time plus the client's poll limit × kPollIntervalMs.
        AddNetWait(cursor, requester, sent_at + HandleWait(client).count());
        return nullptr;
      }
      CopyText(answer, sizeof answer, "ERROR: query timeout");
    } else {
      continue;
    }
    const char* result = TakePiece(cursor, pos, answer);
    if (result != nullptr) return result;
  }
  ResetNetRequest(cursor, nullptr);
  return "EOF";
}

// The awaited piece of a wait (the module's answer text, or the time-out):
// the statement goes on and, once it has its answer, the requester gets it.
void ContinueNetRequest(const NetWait& wait, const char* answer) {
  DBCursor* cursor = wait.cursor;
  const bool secret = StatementShowsSecret(cursor->net_statement);
  const char* result = TakePiece(cursor, cursor->net_position, answer);
  if (result == nullptr) {
    cursor->net_position = static_cast<uint8_t>(cursor->net_position + 1);
    result = VisitModules(cursor, wait.requester);
  }
  if (result != nullptr) SendNetAnswer(wait.requester, result, secret);
}

// The text is cut to fit one reply, and an answer longer than kMaxNetResult is replaced by an
// error.
void SendNetAnswer(const NetRequester& requester, const char* text, bool secret) {
  char answer[kDBReplyBufferSize];
  CopyText(answer, sizeof answer, text);
  DebugOut("ProcessNetDBRequest: result = \"%s\"\n", EscapeForLog(LogText(answer, secret)).c_str());
  if (strlen(answer) >= kMaxNetResult + 1) {
    DebugOut("ProcessNetDBRequest: result too big!\n");
    CopyText(answer, sizeof answer, "ERROR: net result too big!");
  }
  SendQueryResponse(requester.flag, answer, requester.reply_queue, requester.reply_module, requester.reply_tag5,
                    requester.reply_tag6);
}

// "unlockall" and "reset" free what a requester holds: never refused.
bool IsRelease(const char* statement) {
  for (const char* word : {"unlockall", "reset"}) {
    const size_t n = strlen(word);
    if (strncasecmp(statement, word, n) == 0 && (statement[n] == '\0' || statement[n] == ' ')) return true;
  }
  return false;
}

// Up to kMaxHeldBackRequests requests per cursor are held; a release is held even beyond that. The
// body is copied, because the caller's buffer is reused for the next message.
void DeferRequest(const MSGHDR& h, const char* body, const char* statement, DBCursor* cursor) {
  {
    std::lock_guard<std::mutex> guard(g_net_waits_mutex);
    if (cursor->net_deferred < static_cast<uint32_t>(kMaxHeldBackRequests) || IsRelease(statement)) {
      g_deferred.push_back(DeferredRequest{h, body, cursor, &CurrentDBService()});
      ++cursor->net_deferred;
      return;
    }
  }
  // One requester's flood holds up only itself, and each refused request is answered.
  DebugOut("ProcessDBRequests: request from %d:%d:%d:%d refused, %d wait for its cursor\n", h.src_queue, h.src_module,
           h.src_tag1, h.src_tag2, kMaxHeldBackRequests);
  // The refusal uses the same flag rule as HandleQuery.
  SendQueryResponse(strtol(body, nullptr, 10) != 0 ? 1 : 0, kTooManyHeldBack, h.src_queue, h.src_module, h.src_tag1,
                    h.src_tag2);
}

// Runs, in arrival order, the deferred requests whose cursor no longer
// waits; one that makes its cursor wait again holds back the later ones for
// that cursor. 1 when one ran.
int RunDeferredRequests() {
  int handled = 0;
  DBService* service = &CurrentDBService();
  for (size_t i = 0;;) {
    DeferredRequest request;
    {
      std::lock_guard<std::mutex> guard(g_net_waits_mutex);
      while (i < g_deferred.size() && (g_deferred[i].service != service || g_deferred[i].cursor->net_waiting)) ++i;
      if (i >= g_deferred.size()) break;
      request = std::move(g_deferred[i]);
      g_deferred.erase(g_deferred.begin() + static_cast<std::ptrdiff_t>(i));
      --request.cursor->net_deferred;
    }
    handled = 1;
    char body[kDBRequestBufferSize + 1];
    // HandleQuery needs a writable buffer of the request size, so the stored body is copied out.
    CopyText(body, sizeof body, request.body.c_str());
    HandleQuery(request.header, body);
    RunTriggeredQueries();
  }
  return handled;
}

// Takes the answers of other modules from queue 10 and ends the waits whose
// deadline has passed. 1 when it did either.
int ServeNetAnswers() {
  const int queue = CurrentDBService().LocalQueue(kQueueDatcli);
  unsigned char buf[kMsgBufferSize];
  int handled = 0;
  for (;;) {
    const int n = hvReadMessage(queue, buf, sizeof buf);
    if (n < 0) break;
    handled = 1;
    if (n < kMsgHeaderSize) continue;
    MSGHDR h;
    memcpy(&h, buf, sizeof h);
    const uint16_t tag = static_cast<uint16_t>(h.dst_tag1 << 8 | h.dst_tag2);
    NetWait wait{};
    // The tag alone is not enough: another module could send the tag of a
    // piece asked of a third. Only the asked module's database server counts.
    const int from = h.src_module;
    const bool awaited = h.msgtype == MSG_DB_RESULT && h.src_queue == kQueueDatman &&
                         TakeNetWaitIf(
                             [tag, from](const NetWait& w) {
                               // A waiting cursor always has a net client, because VisitModules
                               // adds a wait only after NetClient succeeded.
                               return w.cursor->net_client->tag == tag && w.cursor->net_client->module == from;
                             },
                             &wait);
    if (!awaited) {
      DebugOut("ClientPoll: dropped an answer from module %d that was not awaited\n", h.src_module);
      continue;
    }
    DBClient* client = wait.cursor->net_client;
    const int len = n - kMsgHeaderSize;
    // The raw reply is kept in the client's buffer, as ClientPollOn keeps it, so its log line and
    // contents match a polled answer.
    memcpy(client->reply, buf + kMsgHeaderSize, static_cast<size_t>(len));
    client->reply[len] = '\0';
    DebugOut("ClientPoll: got '%s' from module %d\n", EscapeForLog(LogText(client->reply, client->secret)).c_str(),
             h.src_module);
    char answer[kDBReplyBufferSize];
    CopyText(answer, sizeof answer, AnswerText(client->reply));
    ContinueNetRequest(wait, answer);
    RunTriggeredQueries();
  }
  // Every deadline is compared with one reading of the clock, so the loop ends even if pieces keep
  // timing out.
  const int64_t now = NowMs();
  NetWait wait{};
  while (TakeNetWaitIf([now](const NetWait& w) { return w.deadline_ms <= now; }, &wait)) {
    handled = 1;
    ContinueNetRequest(wait, "ERROR: query timeout");
    RunTriggeredQueries();
  }
  return handled;
}

}  // namespace

// Returns the milliseconds until the earliest deadline among the current service's waits, 0 when
// one has passed, and -1 when there is none. With waits due at now+30 and now+10 it returns 10,
// which suits a caller that blocks on its queue until then.
int64_t NetWaitDueMs() {
  std::lock_guard<std::mutex> guard(g_net_waits_mutex);
  DBService* service = &CurrentDBService();
  int64_t due = -1;
  const int64_t now = NowMs();
  for (const NetWait& w : g_net_waits) {
    if (w.service != service) continue;
    const int64_t left = w.deadline_ms > now ? w.deadline_ms - now : 0;
    if (due < 0 || left < due) due = left;
  }
  return due;
}

namespace {

// Drops the cursor's wait and held-back requests; how many answers that
// leaves unsent.
int DropNetWork(DBCursor* cursor) {
  int dropped = TakeNetWait(cursor, nullptr) ? 1 : 0;
  std::lock_guard<std::mutex> guard(g_net_waits_mutex);
  for (auto it = g_deferred.begin(); it != g_deferred.end();) {
    if (it->cursor != cursor) {
      ++it;
      continue;
    }
    it = g_deferred.erase(it);
    ++dropped;
  }
  cursor->net_deferred = 0;
  return dropped;
}

}  // namespace

// Drops waits and held-back requests but keeps the statement and connection.
void ForgetNetWait(DBCursor* cursor) { DropNetWork(cursor); }

// Also drops the statement. With the wait already gone, ResetNetRequest sends no "invalid net
// cursor" answer.
int EndNetRequest(DBCursor* cursor) {
  if (cursor == nullptr) return 0;
  const int dropped = DropNetWork(cursor);
  // No wait is left, so this answers nobody: the statement is only forgotten.
  ResetNetRequest(cursor, nullptr);
  return dropped;
}

// Cursors are gathered under the lock and ended after it is released, because EndNetRequest takes
// the same mutex. Sorting and unique remove cursors that have both a wait and deferred requests.
// Only cursors whose owner, as LocateCursorInfo reports it, is the departing module are ended; the
// result is how many were ended.
int EndModuleNetRequests(int module) {
  std::vector<DBCursor*> ending;
  {
    std::lock_guard<std::mutex> guard(g_net_waits_mutex);
    DBService* service = &CurrentDBService();
    for (const NetWait& w : g_net_waits) {
      if (w.service == service) ending.push_back(w.cursor);
    }
    for (const DeferredRequest& d : g_deferred) {
      if (d.service == service) ending.push_back(d.cursor);
    }
  }
  std::sort(ending.begin(), ending.end());
  ending.erase(std::unique(ending.begin(), ending.end()), ending.end());
  int ended = 0;
  for (DBCursor* cursor : ending) {
    int queue = 0, owner = -1, tag5 = 0, tag6 = 0;
    if (LocateCursorInfo(cursor, &queue, &owner, &tag5, &tag6) != 0 || owner != module) continue;
    const int dropped = EndNetRequest(cursor);
    DebugOut("EndModuleNetRequests: module %d left, net statement of %d:%d:%d:%d ended, %d answer(s) dropped\n", module,
             queue, owner, tag5, tag6, dropped);
    ++ended;
  }
  return ended;
}

// Position 1 is the first module visited. valid is cleared only when a statement was present. A
// failed strdup leaves net_statement null, which ProcessNetDBRequest reports as an allocation
// error.
void ResetNetRequest(DBCursor* cursor, const char* statement) {
  NetWait superseded{};
  const bool waited = cursor->net_waiting && TakeNetWait(cursor, &superseded);
  if (cursor->net_client != nullptr && cursor->net_connected) DBDisconnect(cursor->net_client);
  cursor->net_position = 1;
  cursor->net_connected = 0;
  if (cursor->net_statement != nullptr) {
    free(cursor->net_statement);
    cursor->net_statement = nullptr;
    cursor->valid = 0;
  }
  if (statement != nullptr) cursor->net_statement = strdup(statement);
  // The requester's next statement ends the one whose piece it waited for:
  // that wait is answered, so no requester waits for an answer that never comes.
  if (waited) SendNetAnswer(superseded.requester, "ERROR: invalid net cursor", false);
}

// "net next" continues the stored statement; "net <statement>" starts anew from the first module.
// Blanks after "net" are skipped, so "net   next" also continues. A waiting statement is ended
// first, and its requester is answered with an error.
const char* ProcessNetDBRequest(DBCursor* cursor, const char* text, const NetRequester& requester) {
  bool secret = StatementShowsSecret(text);
  DebugOut("ProcessNetDBRequest: query = \"%s\"\n", EscapeForLog(LogText(text, secret)).c_str());
  // "net" without a following blank, the bare word included, is a parse error.
  if (strncasecmp(text, "net ", 4) != 0) return "ERROR: error parsing 'net'";
  const char* rest = text + 4;
  while (*rest == ' ') ++rest;
  bool next = strncasecmp(rest, "next", 4) == 0 && (rest[4] == '\0' || rest[4] == ' ');
  if (cursor->net_waiting) ResetNetRequest(cursor, nullptr);
  if (next) {
    if (cursor->net_statement == nullptr) return "ERROR: invalid net cursor";
  } else {
    ResetNetRequest(cursor, rest);
    if (cursor->net_statement == nullptr) return "ERROR: can not allocate cursor!";
  }
  return VisitModules(cursor, requester);
}

// Sends each peer module recorded by VisitModules an "unlockall" for the given requester, then
// clears the record whether or not the sends succeeded. Returns how many were sent.
int ReleaseNetLocks(DBCursor* cursor, int queue, int module, int tag5, int tag6) {
  if (cursor == nullptr) return 0;
  DBService& s = CurrentDBService();
  int sent = 0;
  for (int peer = 1; peer <= wire::kLastModule; ++peer) {
    if (!cursor->net_peers.test(static_cast<size_t>(peer))) continue;
    char body[64];
    // At most 11 characters per number: 2 + 44 + 3 blanks + 10 = 59 characters plus the NUL, so
    // the text fits in 64 bytes.
    const int n = snprintf(body, sizeof body, "1 %d %d %d %d unlockall", queue, module, tag5, tag6);
    MSGHDR h{};
    h.msgtype = MSG_DB_REQUEST;
    h.datalen = static_cast<uint16_t>(n + 1);
    h.src_queue = kQueueDatcli;
    h.src_module = static_cast<uint8_t>(s.module());
    // Tag 0 is never awaited: the answer is dropped when it comes.
    h.dst_queue = kQueueDatman;
    h.dst_module = static_cast<uint8_t>(peer);
    if (s.Route(h, body, n + 1) == 0) {
      DebugOut("ReleaseNetLocks: unlockall for %d:%d:%d:%d sent to module %d\n", queue, module, tag5, tag6, peer);
      ++sent;
    } else {
      DebugOut("ReleaseNetLocks: unlockall for %d:%d:%d:%d could not be sent to module %d\n", queue, module, tag5, tag6,
               peer);
    }
  }
  cursor->net_peers.reset();
  return sent;
}

// --- Name lookups -------------------------------------------------------------------------

EVTMSG* RunNameLookup(EVTMSG* event, const DBNameLookupRecord* request) {
  // The name field need not be NUL-terminated, so it is copied into a buffer one byte longer and
  // terminated.
  char name[sizeof request->name + 1];
  memcpy(name, request->name, sizeof request->name);
  name[sizeof request->name] = '\0';
  DebugOut("RunNameLookup( \"%s\" )\n", name);
  memset(event, 0, sizeof *event);
  int code = kNameLookupNothingFound;
  int32_t module = 0, port = 0, address = 0;
  // Only bit 0 of flags enables a lookup, and names longer than 8 characters are answered with
  // "nothing found".
  if ((request->flags & 1) != 0 && strlen(name) <= 8) {
    if (!PlainName(name)) {
      DebugOut("RunNameLookup: name refused\n");
    } else {
      char statement[kDBRequestBufferSize];
      snprintf(statement, sizeof statement,
               request->exact
                   ? "quickselect module port address from station where archname = \"%s\" and exists = 1"
                   : "quickselect module port address from station where archname dialedby \"%s\" and exists = 1",
               name);
      // Each lookup uses its own fresh cursor, so it cannot disturb a requester's cursor.
      DBCursor cursor;
      char answer[kDBReplyBufferSize];
      CopyText(answer, sizeof answer, DoQuery(&cursor, statement, 1));
      char* rest = nullptr;
      if (!IsError(answer) && strcasecmp(answer, "EOF") != 0 &&
          DBScanResult(answer, "NNNR", &module, &port, &address, &rest) == 0) {
        int32_t m2 = 0, p2 = 0, a2 = 0;
        char* rest2 = nullptr;
        if (rest != nullptr && DBScanResult(rest, "NNNR", &m2, &p2, &a2, &rest2) == 0) {
          code = kNameLookupMultipleFound;
        } else {
          code = kNameLookupStationFound;
        }
      }
    }
  }
  event->type = code;
  // data2 carries the answering module; the source fields are set only when exactly one station
  // matched.
  event->data2 = CurrentDBService().module();
  if (code == kNameLookupStationFound) {
    event->src_module = static_cast<uint8_t>(module);
    event->src_line = static_cast<uint8_t>(port);
    event->src_address = static_cast<uint8_t>(address);
  }
  event->dst_type = request->device_type;
  event->dst_module = request->device_module;
  event->dst_line = request->device_port;
  event->dst_address = request->device_address;
  return event;
}

// The event goes to the device's SME queue, and the port and address of the device serve as its
// tags.
void ProcessNameLookup(const DBNameLookupRecord* request) {
  EVTMSG event;
  RunNameLookup(&event, request);
  MSGHDR h{};
  h.msgtype = MSG_EVENT;
  h.src_queue = kQueueDatman;
  h.src_module = static_cast<uint8_t>(CurrentDBService().module());
  h.dst_queue = kQueueSme;
  h.dst_module = request->device_module;
  h.dst_tag1 = request->device_port;
  h.dst_tag2 = request->device_address;
  CurrentDBService().Route(h, &event, sizeof event);
}

// --- Selected-station queries ---------------------------------------------------------------

void ProcessSMDBQuery(DBStationQueryRecord* record) {
  char answer[kDBReplyBufferSize];
  // A query text without a NUL inside the record is answered with an error instead of being run.
  if (memchr(record->text, '\0', sizeof record->text) == nullptr) {
    DebugOut("ProcessSMDBQuery: query not terminated\n");
    CopyText(answer, sizeof answer, "ERROR: SMDB query not terminated");
  } else {
    bool secret = StatementShowsSecret(record->text);
    DebugOut("ProcessSMDBQuery: got a SMDBQuery \"%s\"\n", LogText(record->text, secret));
    char statement[kStationQueryTextSize];
    memcpy(statement, record->text, sizeof statement);
    CopyText(answer, sizeof answer, DoQuery(&SMDBCursor, statement, 1));
    // An answer longer than kMaxStationQueryResult is replaced by an error.
    if (strlen(answer) > kMaxStationQueryResult) CopyText(answer, sizeof answer, "ERROR: SMDB result string too large");
  }
  // The answer is returned in the request record itself. Zeroing first leaves the text
  // NUL-terminated after an answer shorter than the field.
  memset(record->text, 0, sizeof record->text);
  memcpy(record->text, answer, strlen(answer));
  MSGHDR h{};
  h.msgtype = MSG_SMDB_RESULT;
  h.src_queue = kQueueDatman;
  h.src_module = static_cast<uint8_t>(CurrentDBService().module());
  h.dst_queue = kQueueSme;
  h.dst_module = record->device_module;
  h.dst_tag1 = record->device_port;
  h.dst_tag2 = record->device_address;
  CurrentDBService().Route(h, record, sizeof *record);
}
