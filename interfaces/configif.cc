#include "interfaces/configif.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "database/cursor.h"
#include "database/db_locks.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "database/query.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/flag_file.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/hv_time.h"
#include "platform/log_escape.h"
#include "platform/output_buffer.h"
#include "platform/port_ipc.h"
#include "platform/readiness.h"
#include "platform/settings.h"
#include "state/simu.h"
#include "wire/message_types.h"

ConfigClient ConfigClients[kConfigClientCount];
CommConnection* ConfigCommConnection = nullptr;
std::atomic<int> ConfigMode{0};

namespace {

constexpr char kTooBigForBuffers[] = "ERROR: that query was too big for the buffers!";
constexpr char kTooBigForComm[] = "ERROR: that query was too big for the comm layers!";
constexpr char kCursorReset[] = "OK: cursor reset";
// Longest results that fit one queue message with the flag in front.
constexpr size_t kMaxDirectResult = 491;
constexpr size_t kMaxDirectNetResult = 494;

bool InRange(int client) { return client >= 0 && client < kConfigClientCount; }

bool Connected(int client) { return InRange(client) && ConfigClients[client].socket != -1; }

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

bool TakesLines(const ConfigClient& c) { return !c.net_waiting && !c.resetting; }

// Strips leading and trailing blanks in place; returns the start.
char* Strip(char* text) {
  while (IsBlank(*text)) ++text;
  size_t n = strlen(text);
  while (n > 0 && IsBlank(text[n - 1])) text[--n] = '\0';
  return text;
}

void CopyText(char* out, size_t out_size, const char* text) {
  if (out_size == 0) return;
  snprintf(out, out_size, "%s", text != nullptr ? text : "");
}

int Now() { return static_cast<int>(sm_chiptime()); }

// How soon an idle service tries again to queue a lock release.
constexpr int kCleanupRetryMs = 5;
constexpr int kLongestIdleWaitMs = 1000;

// Output waiting for each client: one that stops reading holds up nobody.
OutputBuffer output[kConfigClientCount];
// Bytes of one read that came after a line whose net statement waits: they
// run once its answer is sent, so every reply keeps its line's order. The
// socket is not read meanwhile, so this holds one read at the most.
std::string held[kConfigClientCount];
// A statement's text as logged.
std::string log_text;

int64_t NowMs() { return GetClockSource().MonotonicMilliseconds(); }

void FreeRecord(ConfigClient& c) {
  output[&c - ConfigClients].Clear();
  held[&c - ConfigClients].clear();
  c.socket = -1;
  c.live = 0;
  if (c.line != nullptr) c.line[0] = '\0';
  c.overlong = 0;
  c.prompt = 1;
  c.assumed = kAssumedNone;
  c.ready = 0;
  c.timeout = 0;
  c.last_activity = 0;
  c.cleanup = 0;
  c.awaiting = 0;
  c.cr_pending = 0;
  c.net_waiting = 0;
  c.resetting = 0;
}

// A closed record is reused only once the database server has answered all
// it was sent for it, its "unlockall" last: until then a queued release
// could free a lock that the next client on the record took.
bool RecordFree(const ConfigClient& c) { return c.socket == -1 && c.cleanup == 0 && c.awaiting == 0; }

// A result line: the text, a line end and, when the client wants it, the
// prompt.
int SendReply(int client, const char* text) {
  // Idle time counts from the later of the client's last line and its last reply.
  ConfigClients[client].last_activity = Now();
  char reply[kConfigLineSize + sizeof kConfigPrompt + 2];
  snprintf(reply, sizeof reply, "%s\n%s", text, ConfigClients[client].prompt ? kConfigPrompt : "");
  return SendText(client, reply);
}

// What an empty line runs.
const char* AssumedStatement(int assumed) {
  switch (assumed) {
    case kAssumedNext:
      return "next";
    case kAssumedNetNext:
      return "net next";
    default:
      return nullptr;
  }
}

int AssumedOf(const char* statement) {
  if (StartsWith(statement, "select") || StartsWith(statement, "quickselect") || StartsWith(statement, "next"))
    return kAssumedNext;
  if (StartsWith(statement, "net select") || StartsWith(statement, "net quickselect") ||
      StartsWith(statement, "net next"))
    return kAssumedNetNext;
  return kAssumedNone;
}

// A reply that ends a listing leaves nothing for an empty line to go on with.
void ClearAssumedAfter(int client, const char* reply) {
  if (StartsWith(reply, "EOF") || StartsWith(reply, "ERROR")) ConfigClients[client].assumed = kAssumedNone;
}

void RunStatement(int client, char* statement) {
  ConfigClient& c = ConfigClients[client];
  c.assumed = AssumedOf(statement);
  if (strlen(statement) >= static_cast<size_t>(kConfigMaxStatement)) {
    ClearAssumedAfter(client, kTooBigForComm);
    SendReply(client, kTooBigForComm);
    return;
  }
  if (!StartsWith(statement, "next") && !StartsWith(statement, "net next")) {
    // Every statement is logged: its escaped text reuses one buffer.
    log_text.clear();
    AppendEscapedForLog(log_text, LogText(statement, StatementShowsSecret(statement)));
    DebugOut("configif query '%s'\n", log_text.c_str());
  }
  char result[kDBReplyBufferSize];
  if (RunDBQueryDirect(client, statement, result, sizeof result) == 1) {
    // Its answer comes from this module's database server as the others do.
    c.net_waiting = 1;
    ++c.awaiting;
    return;
  }
  ClearAssumedAfter(client, result);
  SendReply(client, result);
}

void CreateRebootFlag() {
  if (CreateFlagFile("reboot") != 0) DebugOut("ConfigIf: unable to create the reboot flag\n");
}

// The first line end in text[0, length), or -1.
int FindLineEnd(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (IsLineEnd(text[i])) return i;
  }
  return -1;
}

// Bytes taken by the line end at `at`: a CR followed by an LF is one line
// end. A CR that is the last byte may still get its LF in the next data.
int LineEndLength(ConfigClient& c, const char* data, int length, int at) {
  if (data[at] == '\r') {
    if (at + 1 < length) return data[at + 1] == '\n' ? 2 : 1;
    c.cr_pending = 1;
  }
  return 1;
}

// Feeds received bytes to a client's line buffer and handles every line
// they complete, in order, each with its own reply: a technician may paste
// several statements at once. A line without its end yet waits in the
// buffer for the rest, so part of a statement never runs alone. An
// over-long line is answered at its line end, and what follows that line
// end is kept: the rest of an over-long line never takes the next
// statement with it. Nothing is handled once a line closed the client.
void FeedClient(int client, const char* data, int length) {
  ConfigClient& c = ConfigClients[client];
  if (c.cr_pending) {
    c.cr_pending = 0;
    if (length > 0 && data[0] == '\n') {
      ++data;
      --length;
    }
  }
  while (length > 0 && Connected(client)) {
    if (c.net_waiting) {
      held[client].append(data, static_cast<size_t>(length));
      return;
    }
    const int used = static_cast<int>(strlen(c.line));
    const int end = FindLineEnd(data, length);
    if (end < 0) {
      if (c.overlong || used + length + 1 > kConfigLineSize) {
        // Too long for the buffer: dropped up to its line end.
        c.line[0] = '\0';
        c.overlong = 1;
        return;
      }
      memcpy(c.line + used, data, static_cast<size_t>(length));
      c.line[used + length] = '\0';
      return;
    }
    const int skip = end + LineEndLength(c, data, length, end);
    // The line, its line end and the NUL must fit the buffer.
    if (c.overlong || used + end + 2 > kConfigLineSize) {
      c.line[0] = '\0';
      c.overlong = 0;
      SendReply(client, kTooBigForBuffers);
      data += skip;
      length -= skip;
      continue;
    }
    char line[kConfigLineSize];
    memcpy(line, c.line, static_cast<size_t>(used));
    memcpy(line + used, data, static_cast<size_t>(end));
    line[used + end] = '\0';
    c.line[0] = '\0';
    data += skip;
    length -= skip;
    ProcessQuery(client, line);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void ConfigIfFreeRecord(int client) {
  if (InRange(client)) FreeRecord(ConfigClients[client]);
}

void ConfigIfTakeReceived(int client, const char* bytes, size_t size) {
  // As the reads of CheckForQuery: at most a line buffer's worth each.
  while (size > 0 && Connected(client)) {
    const size_t n = size < static_cast<size_t>(kConfigLineSize) ? size : static_cast<size_t>(kConfigLineSize);
    FeedClient(client, bytes, static_cast<int>(n));
    bytes += n;
    size -= n;
  }
}

int InitConfigClients() {
  for (ConfigClient& c : ConfigClients) {
    if (c.line == nullptr) {
      c.line = static_cast<char*>(calloc(kConfigLineSize, 1));
      if (c.line == nullptr) return -1;
    }
    FreeRecord(c);
  }
  return 0;
}

int SendText(int client, const char* text) {
  if (!Connected(client)) {
    DebugOut("ConfigIf: SendText() called but connection closed already\n");
    return -1;
  }
  const size_t limit = GetSettings().client_output_limit;
  const int rc = output[client].Write(ConfigClients[client].socket, text, strlen(text), limit, NowMs());
  if (rc == OutputBuffer::kOverLimit) {
    DebugOut("ConfigIf: client %d has more than %zu bytes waiting\n", client, limit);
  }
  if (rc != OutputBuffer::kOk) {
    DebugOut("ConfigIf: error sending message to config client\n");
    DetachConfigClient(client);
    return -1;
  }
  return 0;
}

int CheckForOutput() {
  int work = 0;
  const int64_t now = NowMs();
  const int stall_ms = GetSettings().client_stall_ms;
  for (int i = 0; i < kConfigClientCount; ++i) {
    if (!Connected(i) || !output[i].Pending()) continue;
    const size_t before = output[i].Size();
    const bool failed = output[i].Flush(ConfigClients[i].socket, now) != OutputBuffer::kOk;
    if (!failed && output[i].Size() != before) work = 1;
    if (!failed && !output[i].Stalled(now, stall_ms)) continue;
    if (!failed) {
      DebugOut("ConfigIf: client %d has read nothing for %d ms with %zu bytes waiting\n", i, stall_ms,
               output[i].Size());
    }
    DebugOut("ConfigIf: error sending message to config client\n");
    DetachConfigClient(i);
    work = 1;
  }
  return work;
}

int SendConfigRequest(int client, const char* statement) {
  if (strlen(statement) >= static_cast<size_t>(kConfigMaxStatement)) {
    DebugOut("%s\n", kTooBigForComm);
    return -1;
  }
  if (ConfigCommConnection == nullptr) return -1;
  char body[kMsgMaxBody];
  const int n = snprintf(body, sizeof body, "1 %s", statement);
  const int module = MyModule.load();
  const int rc = CommSendX(ConfigCommConnection, MSG_DB_REQUEST, kQueueConfig, module, 0, client, kQueueDatman, module,
                           0, 0, n + 1, body);
  if (rc == 0 && InRange(client)) ++ConfigClients[client].awaiting;
  return rc;
}

namespace {

// A client that goes while its net statement waits: the statement ends
// before anything else, so no further module is sent a piece (and takes a
// lock) for it after its release. The answers that will not come are no
// longer awaited.
void EndWaitingStatement(int client) {
  ConfigClient& c = ConfigClients[client];
  PI_LockMutex(DBImageMutex);
  DBCursor** slot = LocateCursorSlot(nullptr, kQueueConfig, MyModule.load(), 0, client);
  const int dropped = slot != nullptr ? EndNetRequest(*slot) : 0;
  PI_UnlockMutex(DBImageMutex);
  c.awaiting = dropped < c.awaiting ? c.awaiting - dropped : 0;
}

}  // namespace

void DetachConfigClient(int client) {
  if (!InRange(client)) return;
  ConfigClient& c = ConfigClients[client];
  if (c.net_waiting) EndWaitingStatement(client);
  // What waits goes out as far as the socket takes it now.
  if (c.socket != -1 && output[client].Pending()) output[client].Flush(c.socket, NowMs());
  output[client].Clear();
  if (c.socket != -1) CloseSock(c.socket);
  c.socket = -1;
  c.ready = 0;
  c.cleanup = 1;
  c.net_waiting = 0;
}

int CheckForClients(int config_sock, int live_sock) {
  int sock = -1;
  bool live = false;
  if (config_sock >= 0) CheckForConnect(config_sock, nullptr, nullptr, &sock);
  if (sock < 0 && live_sock >= 0 && CheckForConnect(live_sock, nullptr, nullptr, &sock) >= 0) live = true;
  if (sock < 0) return 0;
  DebugOut("ConfigIf: got a new connection on the config port sock = %d\n", sock);
  int client = -1;
  for (int i = 0; i < kConfigClientCount; ++i) {
    if (RecordFree(ConfigClients[i])) {
      client = i;
      break;
    }
  }
  if (client < 0) {
    DebugOut("ConfigIf: config port busy , sending new client away\n");
    static const char kBusy[] = "ERROR: config interface busy\n";
    SendData(sock, kBusy, static_cast<int>(sizeof kBusy - 1));
    CloseSock(sock);
    return 1;
  }
  if (live) {
    int count = 0;
    for (const ConfigClient& c : ConfigClients) {
      if (c.live && !RecordFree(c)) ++count;
    }
    if (count >= kConfigLiveClientMax) {
      DebugOut("ConfigIf: config live clients maxed out\n");
      static const char kLiveBusy[] = "ERROR: config live interface busy\n";
      SendData(sock, kLiveBusy, static_cast<int>(sizeof kLiveBusy - 1));
      CloseSock(sock);
      return 1;
    }
  }
  ConfigClient& c = ConfigClients[client];
  FreeRecord(c);
  c.socket = sock;
  c.live = live ? 1 : 0;
  c.last_activity = Now();
  if (EnableSockKeepAlive(sock, 5000, 5000) != 0) DebugOut("Error setting keepalive on configif client\n");
  // What the client sends runs once the reset is answered: before it, the
  // reset could end a net statement of the client's first line.
  c.resetting = SendConfigRequest(client, "reset") == 0 ? 1 : 0;
  char greeting[64];
  snprintf(greeting, sizeof greeting, "Module %02d Revision %s\n", MyModule.load(), kConfigRevision);
  SendText(client, greeting);
  return 1;
}

int CheckForQuery() {
  int work = 0;
  char data[kConfigLineSize];
  for (int i = 0; i < kConfigClientCount; ++i) {
    // A client whose net statement waits sends its next line after the
    // answer; a new one its first after its reset.
    if (!Connected(i) || !TakesLines(ConfigClients[i])) continue;
    if (!held[i].empty()) {
      // The lines that came after an answered net statement, before a new read.
      std::string rest;
      rest.swap(held[i]);
      FeedClient(i, rest.data(), static_cast<int>(rest.size()));
      work = 1;
      continue;
    }
    const int n = CheckPort(ConfigClients[i].socket, data, sizeof data);
    if (n == 0) continue;
    work = 1;
    if (n < 0) {
      DebugOut("ConfigIf: CheckPort() failed , closing config client\n");
      DetachConfigClient(i);
      continue;
    }
    FeedClient(i, data, n);
  }
  return work;
}

void ProcessQuery(int client, char* raw) {
  if (!Connected(client)) return;
  ConfigClient& c = ConfigClients[client];
  char* line = Strip(raw);
  c.last_activity = Now();
  if (*line == '\0') {
    const char* assumed = AssumedStatement(c.assumed);
    if (assumed == nullptr) {
      SendReply(client, "ERROR: no valid assumed query");
      return;
    }
    char statement[16];
    CopyText(statement, sizeof statement, assumed);
    RunStatement(client, statement);
    return;
  }
  if (strcmp(line, "quit") == 0 || strcmp(line, "exit") == 0) {
    DebugOut("ConfigIf: client is leaving , closing connection\n");
    DetachConfigClient(client);
  } else if (strcmp(line, "shutdown") == 0) {
    CreateRebootFlag();
    DebugOut("ConfigIf: client has initiated shutdown , closing connection\n");
    DetachConfigClient(client);
    ShuttingDown = 1;
    WakeStateProcessor();
  } else if (strcmp(line, "configure") == 0) {
    DebugOut("ConfigIf: config mode set!\n");
    ConfigMode = 1;
    SendReply(client, "config mode");
  } else if (strcmp(line, "prompt") == 0) {
    c.prompt = 1;
    SendReply(client, "prompt on");
  } else if (strcmp(line, "noprompt") == 0) {
    c.prompt = 0;
    SendReply(client, "prompt off");
  } else if (strcmp(line, "timeout") == 0) {
    c.timeout = kConfigTimeoutSeconds;
    SendReply(client, "timeout on");
  } else if (strcmp(line, "notimeout") == 0) {
    c.timeout = 0;
    SendReply(client, "timeout off");
  } else {
    RunStatement(client, line);
  }
}

int RunDBQueryDirect(int client, char* statement, char* out, size_t out_size) {
  const int module = MyModule.load();
  int rc = 0;
  PI_LockMutex(DBImageMutex);
  DBCursor** slot = LocateCursorSlot(&statement, kQueueConfig, module, 0, client);
  if (slot == nullptr) {
    CopyText(out, out_size, "ERROR: can not find a valid cursor slot!");
    rc = -1;
  } else if (*slot == nullptr && (*slot = new (std::nothrow) DBCursor()) == nullptr) {
    CopyText(out, out_size, "ERROR: can not allocate cursor!");
    rc = -1;
  } else if (strncasecmp(statement, "net", 3) != 0) {
    ResetNetRequest(*slot, nullptr);
    const char* result = ProcessDBRequest(*slot, statement);
    CopyText(out, out_size, strlen(result) > kMaxDirectResult ? "ERROR: result too big!" : result);
  } else {
    const NetRequester requester{kQueueConfig, module, 0, client, kQueueConfig, module, 0, client, 1};
    const char* result = ProcessNetDBRequest(*slot, statement, requester);
    if (result == nullptr) {
      CopyText(out, out_size, "");
      rc = 1;
    } else {
      CopyText(out, out_size, strlen(result) > kMaxDirectNetResult ? "ERROR: net result too big!" : result);
    }
  }
  RunTriggeredQueries();
  PI_UnlockMutex(DBImageMutex);
  // The change's hooks leave work for the state processor's next pass.
  WakeStateProcessor();
  return rc;
}

int CheckForResult() {
  if (ConfigCommConnection == nullptr) return 0;
  char body[kMsgMaxBody + 1];
  int length = kMsgMaxBody;
  if (CommPoll(ConfigCommConnection, &length, body) < 0) return 0;
  const MSGHDR header = *ConfigCommConnection->header();
  // Answers come from this module's database server alone, tagged 0 and the
  // client index as they were sent; a frame from anywhere else is no answer.
  if (header.msgtype != MSG_DB_RESULT || header.src_queue != kQueueDatman || header.src_module != MyModule.load() ||
      header.dst_tag1 != 0) {
    DebugOut("CheckForResult: dropped a message of type %d from queue %d of module %d\n", header.msgtype,
             header.src_queue, header.src_module);
    return 1;
  }
  body[length] = '\0';
  const int client = header.dst_tag2;
  if (!InRange(client)) {
    DebugOut("CheckForResult: PollDBResult returned an invalid client_index of %d\n", client);
    return 1;
  }
  // The answer follows the flag number and its blanks.
  char* text = body;
  if (*text == '-' || *text == '+') ++text;
  while (*text >= '0' && *text <= '9') ++text;
  while (*text == ' ') ++text;
  ClearAssumedAfter(client, text);
  ConfigClient& c = ConfigClients[client];
  if (c.awaiting > 0) --c.awaiting;
  if (c.socket == -1) return 1;
  if (c.ready) {
    c.net_waiting = 0;
    SendReply(client, text);
    return 1;
  }
  char reply[kMsgMaxBody + 1];
  CopyText(reply, sizeof reply, text);
  char* stripped = Strip(text);
  size_t n = strlen(stripped);
  while (n > 0 && IsLineEnd(stripped[n - 1])) stripped[--n] = '\0';
  // The reset's answer, whatever it says, lets the client's lines run.
  c.resetting = 0;
  if (strcmp(stripped, kCursorReset) == 0) {
    c.ready = 1;
    if (c.prompt) SendText(client, kConfigPrompt);
  } else if (c.net_waiting) {
    // The database server answers a reset before a net statement sent after it.
    c.net_waiting = 0;
    SendReply(client, reply);
  } else {
    DebugOut("CheckForResult: unexpected result during client setup: '%s'\n", EscapeForLog(stripped).c_str());
  }
  return 1;
}

int CheckForTimeouts() {
  int work = 0;
  const int now = Now();
  for (int i = 0; i < kConfigClientCount; ++i) {
    const ConfigClient& c = ConfigClients[i];
    // The time the server owes the client an answer is not idle time.
    if (c.socket == -1 || c.timeout == 0 || c.net_waiting) continue;
    if (now - c.last_activity > c.timeout) {
      DebugOut("ConfigIf: client timeout, closing config client\n");
      DetachConfigClient(i);
      work = 1;
    }
  }
  return work;
}

namespace {

// The other modules that got a statement of the client's cursor are told
// to release its locks there: a lock taken through "net lock" must not
// outlive the client either.
void ReleaseLocksOnOtherModules(int client) {
  const int module = MyModule.load();
  PI_LockMutex(DBImageMutex);
  DBCursor** slot = LocateCursorSlot(nullptr, kQueueConfig, module, 0, client);
  if (slot != nullptr && *slot != nullptr) ReleaseNetLocks(*slot, kQueueConfig, module, 0, client);
  PI_UnlockMutex(DBImageMutex);
}

}  // namespace

int CheckForLockCleanup() {
  int work = 0;
  for (int i = 0; i < kConfigClientCount; ++i) {
    ConfigClient& c = ConfigClients[i];
    if (c.socket != -1 || !c.cleanup) continue;
    ReleaseLocksOnOtherModules(i);
    // Until the release is queued the record stays taken; a later pass
    // tries again.
    if (SendConfigRequest(i, "unlockall") != 0) continue;
    DebugOut("cleaning up locks for %d\n", i);
    c.cleanup = 0;
    work = 1;
  }
  return work;
}

int ConfigIfPass(int config_sock, int live_sock) {
  // Cleared before the queue is read, so a reply pushed later wakes the wait.
  hvQueueNotifyDrain(kQueueConfig);
  int work = CheckForClients(config_sock, live_sock);
  work |= CheckForQuery();
  work |= CheckForResult();
  work |= CheckForOutput();
  work |= CheckForTimeouts();
  work |= CheckForLockCleanup();
  return work;
}

namespace {

// Real milliseconds until the next timed work: a client's idle time-out
// (counted in whole seconds of the system clock), a stalled client's output,
// a lock release the full queue refused; a second when nothing is timed,
// since a connection, client data, a database reply and the stop all wake
// the wait.
int IdleWaitMs() {
  ClockSource& clock = GetClockSource();
  int64_t due = -1;
  auto sooner = [&due](int64_t ms) {
    if (ms < 0) ms = 0;
    if (due < 0 || ms < due) due = ms;
  };
  const int now = Now();
  const int64_t now_ms = NowMs();
  const int stall_ms = GetSettings().client_stall_ms;
  for (int i = 0; i < kConfigClientCount; ++i) {
    const ConfigClient& c = ConfigClients[i];
    if (c.socket == -1) {
      if (c.cleanup) sooner(kCleanupRetryMs);
      continue;
    }
    if (c.timeout != 0 && !c.net_waiting) {
      // Closed in the first second in which more than `timeout` have passed.
      const int64_t seconds = static_cast<int64_t>(c.last_activity) + c.timeout + 1 - now;
      sooner(seconds <= 0 ? 0 : (seconds - 1) * 1000 + clock.MillisecondsToNextSystemSecond());
    }
    if (output[i].Pending()) sooner(output[i].StallDeadline(stall_ms) - now_ms);
  }
  // Still once a second at the most: nothing can be held for longer by a
  // wake-up that never comes.
  sooner(kLongestIdleWaitMs);
  return clock.SleepMilliseconds(due);
}

// Kept between waits for its memory only: it is built again for each.
ReadinessList g_wait_list;

void WaitForWork(int config_sock, int live_sock) {
  ReadinessList& list = g_wait_list;
  list.Clear();
  list.Add(config_sock, readiness::kRead);
  list.Add(live_sock, readiness::kRead);
  const int queue_fd = hvQueueNotifyFd(kQueueConfig);
  if (queue_fd >= 0) list.Add(queue_fd, readiness::kRead);
  for (int i = 0; i < kConfigClientCount; ++i) {
    const int sock = ConfigClients[i].socket;
    // The lines of a client whose net statement waits are read after its answer.
    const uint32_t interest =
        (TakesLines(ConfigClients[i]) ? readiness::kRead : 0u) | (output[i].Pending() ? readiness::kWrite : 0u);
    if (sock != -1 && interest != 0u) list.Add(sock, interest);
  }
  if (ShuttingDown) return;
  // Without the queue's descriptor a reply could come unseen: look again soon.
  const int wait_ms = IdleWaitMs();
  list.Wait(queue_fd >= 0 ? wait_ms : readiness::CapWait(wait_ms, kCleanupRetryMs));
}

}  // namespace

void config_service() {
  DebugOut("Config Service Starting ...\n");
  const Settings& settings = GetSettings();
  const int config_sock = GetServerSock(nullptr, settings.config_port);
  if (config_sock < 0) {
    DebugOut("ConfigIf: Error getting config socket\n");
    return;
  }
  const int live_sock = GetServerSock(nullptr, settings.config_port2);
  if (live_sock < 0) {
    DebugOut("ConfigIf: Error getting config-live socket\n");
    CloseSock(config_sock);
    return;
  }
  ConfigCommConnection = OpenComm(kQueueConfig);
  if (ConfigCommConnection == nullptr) {
    DebugOut("ConfigIf: Error opening comm connection\n");
    CloseSock(config_sock);
    CloseSock(live_sock);
    return;
  }
  if (InitConfigClients() != 0) {
    DebugOut("ConfigIf: error initializing config clients\n");
    CloseSock(config_sock);
    CloseSock(live_sock);
    return;
  }
  DebugOut("starting main loop for config_service\n");
  while (!ShuttingDown) {
    if (!ConfigIfPass(config_sock, live_sock)) WaitForWork(config_sock, live_sock);
  }
  for (ConfigClient& c : ConfigClients) {
    if (c.socket != -1) CloseSock(c.socket);
    c.socket = -1;
  }
  CloseSock(config_sock);
  CloseSock(live_sock);
}

void* configif_main(void*) {
  config_service();
  return nullptr;
}
