#include "interfaces/modbus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "database/schema.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/hv_time.h"
#include "platform/output_buffer.h"
#include "platform/port_ipc.h"
#include "platform/readiness.h"
#include "platform/settings.h"
#include "state/calls.h"
#include "wire/am_msg.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"

ModuleRecord ModuleList[kModbusModules];
ModuleRecordNew ModuleListNew[kModbusModules];

namespace {

using wire::kFaultStart;
constexpr int kFirstModule = 1;
using wire::kLastModule;

std::atomic<bool> g_clock_known{false};

std::function<int64_t()>& MsClock() {
  static std::function<int64_t()> clock;
  return clock;
}

int64_t NowMs() {
  if (MsClock()) return MsClock()();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Connection timers: the raw monotonic clock, so a step of the system clock
// never drops every module at once.
int64_t Now() { return GetClockSource().RawMonotonicSeconds(); }

struct FrameKind {
  int msgtype;
  const char* name;
  int size;  // -1 any
};

const FrameKind kFrames[] = {
    {MSG_EVENT, "Event", 40},
    {MSG_NETEVENT, "NetEvent", 73},
    {MSG_DB_REQUEST, "Query", -1},
    {MSG_DB_RESULT, "Result", -1},
    {MSG_DB_UNUSED, "Notification", -1},
    {MSG_PAGE, "Page", 259},
    {MSG_AUDIO, "AMMessage", 124},
    {MSG_FOLLOW_EVENT, "FollowEvent", 71},
    {MSG_FORWARD_EVENT, "ForwardEvent", 104},
    {MSG_NAME_LOOKUP, "NameLookup", 39},
    {MSG_SMDB_QUERY, "SMDBQuery", 496},
    {MSG_SMDB_RESULT, "SMDBResult", 496},
    {MSG_QUICK_PAGE, "QuickPage", 52},
    {MSG_KEEPALIVE, "KeepAlive", 0},
    {MSG_ANNUN_LIST, "AnnunList", 497},
    {MSG_RECORD_EVENT, "RecordEvent", 98},
};

const FrameKind* FindFrame(int msgtype) {
  for (const FrameKind& f : kFrames)
    if (f.msgtype == msgtype) return &f;
  return nullptr;
}

void SwapWord(uint8_t* at, bool to_wire) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  v = to_wire ? htonl(v) : ntohl(v);
  std::memcpy(at, &v, 4);
}

// ---------------------------------------------------------------- bus state

struct PendingAccept {
  int sock;
  uint32_t address;  // host order
  int64_t deadline_ms;
  int got;
  char bytes[kModbusHandshakeSize];
};

struct Bus {
  int listen_sock = -1;
  int udp_sock = -1;
  int queue_fd = -1;
  CommConnection* comm = nullptr;
  uint32_t broadcast = 0;  // network order
  uint32_t prefix = 0;     // host order, low octet 0
  bool have_prefix = false;
  int64_t next_presence_ms = 0;
  std::vector<PendingAccept> pending;
  // A descriptor held back so that a connection can still be accepted and
  // closed when the process has none left; else the listener stays
  // readable and the loop would spin on it.
  int reserve_fd = -1;
  int64_t listen_rest_until_ms = 0;
  uint8_t send_buffer[kModbusBufferSize];
  // Bytes waiting for each module: one that stops reading holds up neither
  // the queue nor the other modules. A module with output waiting is polled
  // for writability.
  OutputBuffer output[kModbusModules];
  // Presences heard from an address not their module's, each (module,
  // sender) logged once: this server hears its own broadcast back once a
  // second, from the loopback address when the prefix is 127.0.0.
  std::set<std::pair<int, uint32_t>> misplaced;
  // The modules the Module table holds a record of, as last read, and those
  // refused for want of one and logged since.
  bool records_read = false;
  std::bitset<kModbusModules> recorded;
  std::bitset<kModbusModules> unrecorded_logged;
  // Modules a message was routed to while they were not connected, logged
  // since they last came up: one line per outage, not one per message (the
  // state processor keeps routing to a module that is away, a list a second
  // and every call of a storm).
  std::bitset<kModbusModules> away_logged;
};

Bus g_bus;

uint32_t ModuleAddressHost(int module) { return g_bus.prefix | static_cast<uint32_t>(module + 100); }

std::string DottedHost(uint32_t host) {
  struct in_addr a;
  a.s_addr = htonl(host);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Reads which modules the Module table holds a record of. The bus takes the
// database's lock only when it is free at once, so that no long statement or
// save holds up the traffic of every module; meanwhile the last reading
// stands.
void ReadModuleRecords() {
  if (pthread_mutex_trylock(DBImageMutex) != 0) return;
  std::bitset<kModbusModules> recorded;
  const DBTable* table = GetTableById(dbtable::Module);
  DBContext& db = CurrentDB();
  if (table != nullptr) {
    for (void* r = db.FirstRecord(table); r != nullptr; r = db.NextRecord(r)) {
      const int m = static_cast<const dbrec::Module*>(r)->Modnum;
      if (m < kModbusModules) recorded.set(static_cast<size_t>(m));
    }
  }
  PI_UnlockMutex(DBImageMutex);
  g_bus.recorded = recorded;
  g_bus.records_read = true;
}

// Only a controller of the site speaks on the bus: module m is heard, dialled
// and accepted only while the Module table holds a record of it (whatever
// its Exists, which its ambassador sets when it first comes up). A refused
// module is logged once, and again only after it was let in. Before the
// table could first be read, a module is refused for now: its next presence
// or dial asks again.
bool ModuleRecorded(int m) {
  ReadModuleRecords();
  if (!g_bus.records_read) {
    DebugOut("Modbus: the Module table is busy, module %d is refused for now\n", m);
    return false;
  }
  const size_t bit = static_cast<size_t>(m);
  if (g_bus.recorded.test(bit)) {
    g_bus.unrecorded_logged.reset(bit);
    return true;
  }
  if (!g_bus.unrecorded_logged.test(bit)) {
    g_bus.unrecorded_logged.set(bit);
    DebugOut("Modbus refusing module %d: it has no Module record\n", m);
  }
  return false;
}

// Module events to the ambassador of module m on queue 9 of this module.
void SendModuleEvent(int module, int code, int32_t data1, int32_t data2) {
  if (g_bus.comm == nullptr) return;
  EVTMSG e;
  std::memset(&e, 0, sizeof e);
  e.type = code;
  e.data1 = data1;
  e.data2 = data2;
  e.data4 = static_cast<int32_t>(sm_time());
  const uint8_t type = static_cast<uint8_t>(AmbassadorTypeOf(module));
  e.src_module = static_cast<uint8_t>(module);
  e.dst_module = static_cast<uint8_t>(module);
  e.src_type = type;
  e.dst_type = type;
  e.dst_line = 255;
  e.dst_address = 255;
  CommSend(g_bus.comm, MSG_EVENT, kQueueSme, MyModule.load(), 0, 0, sizeof e, &e);
}

// Closes module m's socket, if any, and forgets what waited for it.
void CloseModuleSocket(int m) {
  if (ModuleList[m].socket >= 0) CloseSock(ModuleList[m].socket);
  ModuleList[m].socket = -1;
  g_bus.output[m].Clear();
}

void Disconnect(int m) {
  ModuleRecord& r = ModuleList[m];
  CloseModuleSocket(m);
  ModuleListNew[m].state = kModuleIdle;
  ModuleListNew[m].received = 0;
  SendModuleEvent(m, kModuleDown, r.type, 0);
}

void MarkConnected(int m) {
  g_bus.away_logged.reset(static_cast<size_t>(m));
  ModuleRecordNew& n = ModuleListNew[m];
  n.state = kModuleConnected;
  n.received = 0;
  n.last_receive = n.last_send = Now();
}

// ---------------------------------------------------------------- sending

// A module whose output cannot go out (over its limit, stalled, or refused by
// its socket) is dropped with the failed-send notice.
void DropForSendFailure(int m) {
  DebugOut("AttemptSend: error sending on preexisting connection to module %d\n", m);
  Disconnect(m);
}

int AttemptSend(int m, const uint8_t* frame, int length) {
  if (m < 0 || m > kLastModule) {
    DebugOut("AttemptSend: module %d out of range\n", m);
    return -1;
  }
  if (ModuleListNew[m].state != kModuleConnected || ModuleList[m].socket < 0) {
    if (!g_bus.away_logged.test(static_cast<size_t>(m))) {
      g_bus.away_logged.set(static_cast<size_t>(m));
      DebugOut("AttemptSend: module %d not connected!\n", m);
    }
    return -1;
  }
  ModuleListNew[m].last_send = Now();
  const size_t limit = GetSettings().client_output_limit;
  const int rc = g_bus.output[m].Write(ModuleList[m].socket, reinterpret_cast<const char*>(frame),
                                       static_cast<size_t>(length), limit, NowMs());
  if (rc == OutputBuffer::kOverLimit) DebugOut("Modbus: module %d has more than %zu bytes waiting\n", m, limit);
  if (rc != OutputBuffer::kOk) {
    DropForSendFailure(m);
    return -1;
  }
  return 0;
}

// Sends what waits for module m as far as its socket takes it (it polled
// writable).
void FlushModule(int m) {
  if (!g_bus.output[m].Pending()) return;
  if (g_bus.output[m].Flush(ModuleList[m].socket, NowMs()) != OutputBuffer::kOk) DropForSendFailure(m);
}

// Drops every module whose waiting output has not moved for the stall time.
void DropStalledModules() {
  const int64_t now = NowMs();
  const int stall_ms = GetSettings().client_stall_ms;
  for (int m = kFirstModule; m <= kLastModule; ++m) {
    if (ModuleListNew[m].state != kModuleConnected || !g_bus.output[m].Stalled(now, stall_ms)) continue;
    DebugOut("Modbus: module %d has read nothing for %d ms with %zu bytes waiting\n", m, stall_ms,
             g_bus.output[m].Size());
    DropForSendFailure(m);
  }
}

void SendKeepAlive(int m) {
  MSGHDR h;
  std::memset(&h, 0, sizeof h);
  h.msgtype = MSG_KEEPALIVE;
  h.src_queue = kQueueModbus;
  h.src_module = static_cast<uint8_t>(MyModule.load());
  h.dst_queue = kQueueModbus;
  h.dst_module = static_cast<uint8_t>(m);
  AttemptSend(m, reinterpret_cast<const uint8_t*>(&h), sizeof h);
}

void SetTime(int32_t t) {
  const int32_t old = static_cast<int32_t>(sm_time());
  g_clock_known.store(true);
  const int32_t delta = t - old;
  if (delta > -kTimeDeadBand && delta < kTimeDeadBand) return;
  DebugOut("Modbus updating time delta = %d\n", delta);
  sm_settime(t);
  EVTMSG e;
  std::memset(&e, 0, sizeof e);
  e.type = kTimeUpdate;
  e.data1 = old;
  e.data4 = static_cast<int32_t>(sm_time());
  e.src_module = static_cast<uint8_t>(MyModule.load());
  e.dst_module = e.dst_type = e.dst_line = e.dst_address = 255;
  CommSend(g_bus.comm, MSG_EVENT, kQueueSme, MyModule.load(), 0, 0, sizeof e, &e);
}

// A message queue 7 holds for this module: the time service.
void ProcessLocalMessage(const MSGHDR* h, const uint8_t* body, int length) {
  if (h->src_queue != kQueueDatman && h->src_queue != kQueueSme) return;
  if (h->msgtype != MSG_EVENT || length != kEvtMsgSize) {
    if (h->msgtype == MSG_DB_RESULT) DebugOut("Modbus: shouldn't be getting a database result anymore!\n");
    DebugOut("mhdr->datalen != sizeof( EVTMSG )\n");
    return;
  }
  EVTMSG e;
  std::memcpy(&e, body, sizeof e);
  switch (e.type) {
    case kTimeSet:
      DebugOut("Modbus TimeSet\n");
      DebugOut("I am BestTimeServerCandidate() so I am taking care of this TimeSet myself.\n");
      SetTime(e.data4);
      break;
    case kTimeSuggestion:
      DebugOut("Modbus TimeSuggestion\n");
      DebugOut("I am BestTimeServerCandidate() so I am taking care of this TimeSuggestion myself.\n");
      DebugOut("SuggestTime(): ClockSetByBatteryBackup = %d\n", g_clock_known.load() ? 1 : 0);
      if (!g_clock_known.load()) SetTime(e.data4);
      break;
    case kModuleUp:
    case kModuleDown:
      DebugOut("Modbus unexpected EVTMSG type %d received on queue!\n", e.type);
      break;
    default:
      DebugOut("modbus: unhandled event %d\n", e.type);
  }
}

// Sends out everything queued on queue 7.
void CheckDispatcher() {
  if (g_bus.comm == nullptr) return;
  hvQueueNotifyDrain(kQueueModbus);
  uint8_t* const frame = g_bus.send_buffer;
  for (;;) {
    const int length = hvReadMessage(kQueueModbus, frame, kModbusBufferSize);
    if (length < 0) break;
    MSGHDR h;
    std::memcpy(&h, frame, sizeof h);
    const int body_length = length - kMsgHeaderSize;
    if (body_length < 0 || h.datalen != body_length) {
      DebugOut("CheckDispatcher(): wrong rxlen!?\n");
      continue;
    }
    uint8_t* body = frame + kMsgHeaderSize;
    if (h.dst_module == MyModule.load()) {
      if (h.dst_queue == kQueueModbus) {
        ProcessLocalMessage(&h, body, body_length);
      } else {
        DebugOut("CheckDispatcher: message for local module not addressed to modbus\n");
      }
      continue;
    }
    if (h.msgtype == MSG_EVENT && body_length >= 4) {
      int32_t code;
      std::memcpy(&code, body, 4);
      if (code == kModuleUp || code == kModuleDown) {
        DebugOut("Modbus unexpected EVTMSG type %d getting ready to go out!\n", code);
        continue;
      }
    }
    const FrameKind* kind = FindFrame(h.msgtype);
    if (kind == nullptr || h.msgtype == MSG_KEEPALIVE) {
      DebugOut("Modbus CheckDispatcher() invalid message type %d\n", h.msgtype);
      continue;
    }
    if (kind->size >= 0 && body_length != kind->size) {
      // A wrong size would convert words outside the body.
      DebugOut("Modbus CheckDispatcher() wrong size %d for %s, dropped\n", body_length, kind->name);
      continue;
    }
    ConvertFrameBody(h.msgtype, body, body_length, true);
    if (length >= 510) {
      DebugOut("Modbus tx_len is %d bytes, larger than expected, skipping message!\n", length);
      continue;
    }
    const uint16_t wire_len = htons(static_cast<uint16_t>(body_length));
    std::memcpy(frame + 1, &wire_len, 2);
    if (h.dst_module != kAllModules) {
      AttemptSend(h.dst_module, frame, length);
      continue;
    }
    for (int m = kFirstModule; m <= kLastModule; ++m) {
      if (m == MyModule.load() || ModuleListNew[m].state != kModuleConnected) continue;
      if (h.msgtype == MSG_NAME_LOOKUP && (m == 76 || m == 77 || m == 79)) continue;
      frame[8] = static_cast<uint8_t>(m);
      AttemptSend(m, frame, length);
    }
  }
}

// ---------------------------------------------------------------- receiving

using wire::kMatchAny;

bool IsAmbassadorType(int type) { return type >= wire::kTypeAmbassador && type <= wire::kTypeGatewayAmbassador; }

// What an ambassador acts on besides a redetect: its timer, the bus's
// module events and a peer's request for the records.
bool IsAmbassadorInput(int code) {
  switch (code) {
    case wire::kTimer:
    case 1571:
    case 1775:
    case kModuleUp:
    case kModuleDown:
    case kOtherRevision:
    case kOtherChecksum:
      return true;
    default:
      return false;
  }
}

// Whether an event from module `sender` would reach the ambassador of some
// other module here: the ambassadors are the only devices numbered with
// another module. An installation-wide event (module and type 255) still
// reaches them when it is not one of their own inputs, as a redetect must.
bool ReachesOtherAmbassador(const EVTMSG& e, int sender) {
  if (e.dst_module == sender || e.dst_module == MyModule.load()) return false;
  if (e.dst_type != kMatchAny && !IsAmbassadorType(e.dst_type)) return false;
  if (e.dst_module != kMatchAny || e.dst_type != kMatchAny) return true;
  return IsAmbassadorInput(e.type);
}

void HandleNetworkMessage(int m, uint8_t* frame, int length) {
  MSGHDR h;
  std::memcpy(&h, frame, sizeof h);
  uint8_t* body = frame + kMsgHeaderSize;
  const int body_length = length - kMsgHeaderSize;
  const FrameKind* kind = FindFrame(h.msgtype);
  if (kind == nullptr) {
    DebugOut("Modbus message type %d not expected\n", h.msgtype);
    return;
  }
  if (kind->size >= 0 && body_length != kind->size) {
    if (h.msgtype == MSG_SMDB_QUERY || h.msgtype == MSG_SMDB_RESULT) {
      DebugOut("HandleNetworkMessage: invalid size for SMDBQuery or SMDBResult!\n");
    } else {
      DebugOut("HandleNetworkMessage: invalid size for %s!\n", kind->name);
    }
    return;
  }
  // A module speaks for itself only: what it says for another is not taken.
  if (h.src_module != m) {
    DebugOut("Modbus: message from module %d on module %d's connection, dropped\n", h.src_module, m);
    return;
  }
  if (h.dst_module == kAllModules) {
    // Copies for every module are made by their sender; one handed back
    // here would go round the network again.
    DebugOut("Modbus: message type %d from module %d addressed to all modules, dropped\n", h.msgtype, m);
    return;
  }
  ConvertFrameBody(h.msgtype, body, body_length, false);
  if (h.msgtype == MSG_EVENT || h.msgtype == MSG_NETEVENT || h.msgtype == MSG_FORWARD_EVENT) {
    EVTMSG e;
    std::memcpy(&e, body, sizeof e);
    // Whether a module is up or down is this bus's word alone, whatever
    // frame would carry the claim.
    const bool dispatched = h.msgtype != MSG_NETEVENT;
    if (dispatched && e.type == kModuleUp) {
      DebugOut("Modbus unexpected ModuleGoingUp event over network!\n");
      return;
    }
    if (dispatched && e.type == kModuleDown) {
      DebugOut("Modbus unexpected ModuleGoingDown event over network!\n");
      return;
    }
    if (dispatched && ReachesOtherAmbassador(e, m)) {
      DebugOut("Modbus: event %d from module %d for the ambassador of module %d refused\n", e.type, m, e.dst_module);
      return;
    }
    if (h.msgtype == MSG_NETEVENT && e.type == kFaultStart && IsAmbassadorFault(e.data1)) {
      DebugOut("Modbus unexpected ambassador fault over network!\n");
      return;
    }
  }
  CommSendX(g_bus.comm, h.msgtype, h.src_queue, h.src_module, h.src_tag1, h.src_tag2, h.dst_queue, h.dst_module,
            h.dst_tag1, h.dst_tag2, body_length, body);
}

// Module m's messages handed on by one wake-up: about this many, so that one
// busy module does not keep the others waiting; the rest stays in its socket
// for the next pass.
constexpr int kMessagesPerWake = 64;
// The buffer always has room for one more read once its complete messages
// are cut off the front.
static_assert(kModbusBufferSize > kMsgHeaderSize + kModbusMaxBody);

// The body length a message's header gives (big-endian as it came).
int WireBodyLength(const uint8_t* frame) {
  uint16_t wire;
  std::memcpy(&wire, frame + 1, 2);
  return ntohs(wire);
}

bool HaveBuffer(int m) {
  ModuleRecordNew& n = ModuleListNew[m];
  if (n.buffer == nullptr) {
    n.buffer = static_cast<uint8_t*>(std::malloc(kModbusBufferSize));
    if (n.buffer == nullptr) {
      DebugOut("Modbus: slow malloc for module %d buffer failed!\n", m);
      return false;
    }
  }
  return true;
}

// Hands on every complete message at the front of module m's buffer and
// moves an incomplete one to its start, counting them in `handled`. False
// once the module was dropped (a header announcing too big a body).
bool CutMessages(int m, int& handled) {
  ModuleRecordNew& n = ModuleListNew[m];
  int at = 0;
  while (n.state == kModuleConnected && n.received - at >= kMsgHeaderSize) {
    uint8_t* frame = n.buffer + at;
    const int datalen = WireBodyLength(frame);
    if (datalen > kModbusMaxBody) {
      DebugOut("Modbus: received message with advertised datalen %d, which is too big!\n", datalen);
      Disconnect(m);
      return false;
    }
    const int length = kMsgHeaderSize + datalen;
    if (n.received - at < length) break;
    // The queues carry the length in host order.
    const uint16_t host = static_cast<uint16_t>(datalen);
    std::memcpy(frame + 1, &host, 2);
    at += length;
    ++handled;
    if (frame[0] != MSG_KEEPALIVE) HandleNetworkMessage(m, frame, length);
  }
  if (n.state != kModuleConnected) return false;
  if (at > 0) {
    std::memmove(n.buffer, n.buffer + at, static_cast<size_t>(n.received - at));
    n.received -= at;
  }
  return true;
}

// Reads what module m's socket holds; every complete message is handled.
// Each read takes whatever waits, up to the buffer's free room, and messages
// are cut from the buffer; an incomplete one stays at its front for the rest.
// A wake-up never ends with a complete message left in the buffer, where no
// readiness would announce it again; a read that did not fill the room left
// the socket empty, so the next readiness (more bytes, or the close) brings
// the bus back.
void ReceiveFrom(int m) {
  if (!HaveBuffer(m)) return;
  ModuleRecordNew& n = ModuleListNew[m];
  int handled = 0;
  while (handled < kMessagesPerWake && n.state == kModuleConnected) {
    const int room = kModbusBufferSize - n.received;
    const ssize_t got = recv(ModuleList[m].socket, n.buffer + n.received, static_cast<size_t>(room), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
      const int wanted = n.received < kMsgHeaderSize ? kMsgHeaderSize - n.received
                                                     : kMsgHeaderSize + WireBodyLength(n.buffer) - n.received;
      DebugOut("rxtarget was %d\n", wanted);
      DebugOut("Modbus error reading from socket for module %d, closing\n", m);
      Disconnect(m);
      return;
    }
    n.received += static_cast<int>(got);
    n.last_receive = Now();
    if (!CutMessages(m, handled) || got < room) return;
  }
}

// ---------------------------------------------------------------- dialling

void Dial(int m) {
  if (m < kFirstModule || m > kLastModule) {
    DebugOut("GetModuleAddrDot: invalid module %d\n", m);
    return;
  }
  if (ModuleList[m].address == 0) {
    DebugOut("GetModuleAddrDot: no address for module %d\n", m);
    return;
  }
  const std::string dotted = DottedHost(ntohl(ModuleList[m].address));
  const int sock = StartClientSock(dotted.c_str(), GetSettings().modbus_port);
  if (sock < 0) {
    DebugOut("Modbus failed connecting to module %d\n", m);
    return;
  }
  ModuleList[m].socket = sock;
  ModuleListNew[m].state = kModuleDialling;
  ModuleListNew[m].dial_start = Now();
}

// Polls module m's pending dial.
void FinishDial(int m) {
  ModuleRecord& r = ModuleList[m];
  ModuleRecordNew& n = ModuleListNew[m];
  const int status = FinalizeClientSock(r.socket);
  bool failed = false;
  if (status == 1) {
    if (Now() - n.dial_start <= kModbusDialTimeout) return;
    DebugOut("Giving up on outbound connection to module %d\n", m);
    CloseSock(r.socket);
    failed = true;
  } else if (status < 0) {
    // FinalizeClientSock closed it already.
    DebugOut("FinishConnectionToModule: error finishing connection to module %d\n", m);
    failed = true;
  } else {
    char hello[kModbusHandshakeSize + 1];
    BuildHandshake(hello, MyModule.load(), DBGlobalChecksum.load());
    g_bus.output[m].Clear();
    if (g_bus.output[m].Write(r.socket, hello, kModbusHandshakeSize, GetSettings().client_output_limit, NowMs()) !=
        OutputBuffer::kOk) {
      DebugOut("Modbus FinishConnectionToModule: error sending connect message to module %d\n", m);
      CloseModuleSocket(m);
      failed = true;
    }
  }
  if (failed) {
    r.socket = -1;
    n.state = kModuleIdle;
    DebugOut("Failed connecting to %d\n", m);
    return;
  }
  MarkConnected(m);
  DebugOut("Just connected out to %d from %d\n", m, MyModule.load());
  SendModuleEvent(m, kModuleUp, r.type, static_cast<int32_t>(ntohl(r.address)));
}

// ---------------------------------------------------------------- presence

void Broadcast() {
  uint8_t record[kModbusPresenceSize];
  BuildPresenceRecord(record, DBGlobalChecksum.load(), static_cast<int32_t>(sm_time()));
  SendSubnetDgram(g_bus.udp_sock, g_bus.broadcast, GetSettings().presence_port, record, sizeof record);
  SendSubnetDgram(g_bus.udp_sock, g_bus.broadcast, GetSettings().presence_port2, record, sizeof record);
}

void HandlePresence(const int32_t w[10], uint32_t sender_net) {
  const int m = w[0];
  if (w[1] == 450) return;
  if (m < kFirstModule || m > kLastModule) {
    DebugOut("Broadcast: received invalid module number %d in broadcast\n", m);
    return;
  }
  const uint32_t sender = ntohl(sender_net);
  // A module is where its number says: prefix.(n + 100).
  if (g_bus.have_prefix && sender != ModuleAddressHost(m)) {
    constexpr size_t kMisplacedKept = 256;  // a bound against a flood of forged senders
    if (g_bus.misplaced.size() < kMisplacedKept && g_bus.misplaced.insert({m, sender}).second)
      DebugOut("Broadcast: module %d announced from %s, not its address, ignored\n", m, DottedHost(sender).c_str());
    return;
  }
  if (m != MyModule.load() && !ModuleRecorded(m)) return;
  if (w[2] != kModbusRevision) {
    SendModuleEvent(m, kOtherRevision, 0, 0);
    return;
  }
  if (static_cast<uint32_t>(w[3]) != DBGlobalChecksum.load()) {
    SendModuleEvent(m, kOtherChecksum, 0, 0);
    return;
  }
  if (w[7] != 0) return;
  if (m == MyModule.load()) return;
  ModuleList[m].type = w[1];
  ModuleList[m].present = 1;
  if (ModuleListNew[m].state != kModuleIdle) return;
  ModuleList[m].address = sender_net;
  if (m < MyModule.load()) {
    DebugOut("Connecting out to module %d\n", m);
    Dial(m);
  }
}

// One datagram: false when it is not a presence record (reading stops).
bool PresenceDatagram(const uint8_t* record, int length, uint32_t sender) {
  if (length != kModbusPresenceSize) return false;
  int32_t w[10];
  for (int i = 0; i < 10; ++i) {
    uint32_t v;
    std::memcpy(&v, record + 4 * i, 4);
    w[i] = static_cast<int32_t>(ntohl(v));
  }
  HandlePresence(w, sender);
  return true;
}

void ReceiveAllBroadcasts() {
  for (;;) {
    uint8_t record[kModbusPresenceSize + 1];
    uint32_t sender = 0;
    const int length = ReadDgram(g_bus.udp_sock, record, sizeof record, &sender);
    if (!PresenceDatagram(record, length, sender)) return;
  }
}

// ---------------------------------------------------------------- accepting

void RefusePending(PendingAccept& p) {
  CloseSock(p.sock);
  p.sock = -1;
}

// The dialler's handshake is complete: take or refuse the connection.
void FinishAccept(PendingAccept& p) {
  int module = 0, type = 0, revision = 0;
  int32_t checksum = 0;
  if (ScanHandshake(p.bytes, kModbusHandshakeSize, &module, &type, &revision, &checksum) != 0) {
    DebugOut("Modbus error scanning incomming connection args\n");
    return RefusePending(p);
  }
  if (revision != kModbusRevision) {
    DebugOut("Modbus refusing connect request from module %d with different software revision!\n", module);
    return RefusePending(p);
  }
  if (static_cast<uint32_t>(checksum) != DBGlobalChecksum.load()) {
    DebugOut("Modbus refusing connect request from module %d with different global data checksum!\n", module);
    return RefusePending(p);
  }
  // Only a higher module dials, from its own address.
  const bool in_range = module > MyModule.load() && module <= kLastModule;
  if (!in_range || (g_bus.have_prefix && p.address != ModuleAddressHost(module))) {
    DebugOut("Modbus connect request from invalid module number %d\n", module);
    return RefusePending(p);
  }
  if (!ModuleRecorded(module)) return RefusePending(p);
  DebugOut("Modbus got a connection message from module %d\n", module);
  const int m = module;
  if (ModuleList[m].socket >= 0) {
    DebugOut("Modbus has socket %d for module %d, changing to socket %d\n", ModuleList[m].socket, m, p.sock);
    CloseModuleSocket(m);
    SendModuleEvent(m, kModuleDown, type, static_cast<int32_t>(p.address));
  }
  ModuleList[m].socket = p.sock;
  p.sock = -1;
  MarkConnected(m);
  SendModuleEvent(m, kModuleUp, type, static_cast<int32_t>(p.address));
}

void OpenReserve() {
  if (g_bus.reserve_fd < 0) g_bus.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// No descriptor to accept with: the reserve makes room for the one waiting
// to be taken and closed at once; without a reserve the listener rests.
void ShedConnection() {
  DebugOut("Modbus: no descriptor left to accept a connection, one is closed unread\n");
  if (g_bus.reserve_fd >= 0) {
    close(g_bus.reserve_fd);
    g_bus.reserve_fd = -1;
    const int sock = accept4(g_bus.listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock >= 0) close(sock);
    OpenReserve();
  }
  if (g_bus.reserve_fd < 0) g_bus.listen_rest_until_ms = NowMs() + kModbusAcceptRestMs;
}

// Keeps room for a new handshake: an address's oldest beyond its share, and
// the oldest of all beyond the total, are closed unread.
void MakeRoomForPending(uint32_t address) {
  int from_address = 0;
  for (const PendingAccept& p : g_bus.pending) from_address += p.address == address ? 1 : 0;
  for (PendingAccept& p : g_bus.pending) {
    if (from_address < kModbusPendingPerAddress) break;
    if (p.address != address) continue;
    DebugOut("Modbus: too many handshakes waiting from %s, socket %d closed\n", DottedHost(address).c_str(), p.sock);
    RefusePending(p);
    --from_address;
  }
  std::erase_if(g_bus.pending, [](const PendingAccept& p) { return p.sock < 0; });
  while (static_cast<int>(g_bus.pending.size()) >= kModbusPendingMax) {
    DebugOut("Modbus: too many handshakes waiting, socket %d closed\n", g_bus.pending.front().sock);
    RefusePending(g_bus.pending.front());
    g_bus.pending.erase(g_bus.pending.begin());
  }
}

void CheckNetworkConnections() {
  for (int taken = 0; taken < 16; ++taken) {
    uint32_t peer = 0;
    int port = 0, sock = -1;
    if (CheckForConnect(g_bus.listen_sock, &peer, &port, &sock) < 0) {
      if (errno == EMFILE || errno == ENFILE) ShedConnection();
      return;
    }
    if (g_bus.have_prefix) {
      bool known = false;
      for (int m = MyModule.load() + 1; m <= kLastModule; ++m) known = known || peer == ModuleAddressHost(m);
      if (!known) {
        DebugOut("Modbus refusing connection from %s: no higher module has that address\n", DottedHost(peer).c_str());
        CloseSock(sock);
        continue;
      }
    }
    MakeRoomForPending(peer);
    PendingAccept p;
    std::memset(&p, 0, sizeof p);
    p.sock = sock;
    p.address = peer;
    p.deadline_ms = NowMs() + kModbusHandshakeMs;
    g_bus.pending.push_back(p);
  }
}

void ServicePending(const std::vector<int>& readable) {
  const int64_t now = NowMs();
  for (PendingAccept& p : g_bus.pending) {
    bool ready = false;
    for (int fd : readable) ready = ready || fd == p.sock;
    if (ready) {
      const ssize_t got =
          recv(p.sock, p.bytes + p.got, static_cast<size_t>(kModbusHandshakeSize - p.got), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        DebugOut("Modbus error reading connect request socket %d\n", p.sock);
        RefusePending(p);
        continue;
      }
      if (got > 0) p.got += static_cast<int>(got);
      if (p.got == kModbusHandshakeSize) {
        FinishAccept(p);
        continue;
      }
    }
    if (now >= p.deadline_ms) {
      DebugOut("ReadAll() timeout\n");
      DebugOut("Modbus error reading connect request socket %d\n", p.sock);
      RefusePending(p);
    }
  }
  std::erase_if(g_bus.pending, [](const PendingAccept& p) { return p.sock < 0; });
}

// ---------------------------------------------------------------- timers

void CheckTimers() {
  const int64_t now = Now();
  for (int m = kFirstModule; m <= kLastModule; ++m) {
    if (m == MyModule.load()) continue;
    ModuleRecordNew& n = ModuleListNew[m];
    if (n.state == kModuleDialling) FinishDial(m);
    if (n.state != kModuleConnected) continue;
    if (now - n.last_send > kModbusKeepAliveAfter) SendKeepAlive(m);
    if (n.state == kModuleConnected && now - n.last_receive > kModbusRxTimeout) {
      DebugOut("Modbus: rx timeout for module %d, disconnecting\n", m);
      Disconnect(m);
    }
  }
}

// The site's prefix from the subnet file: modules are where their number says.
void LoadPrefix() {
  char net[kIpTextSize];
  unsigned a = 0, b = 0, c = 0;
  g_bus.have_prefix = getMyIpNet(net) != nullptr && std::sscanf(net, "%u.%u.%u", &a, &b, &c) == 3;
  g_bus.prefix = (a << 24) | (b << 16) | (c << 8);
}

// A bus opened afresh reads the Module table anew and logs afresh.
void ForgetModuleRecords() {
  g_bus.records_read = false;
  g_bus.recorded.reset();
  g_bus.unrecorded_logged.reset();
  g_bus.away_logged.reset();
}

void ResetTables() {
  for (int m = 0; m < kModbusModules; ++m) {
    ModuleList[m] = ModuleRecord{m, 0, m == MyModule.load() ? 1 : 0, -1, 0};
    uint8_t* kept = ModuleListNew[m].buffer;
    ModuleListNew[m] = ModuleRecordNew{kModuleIdle, 0, kept, 0, 0, 0};
  }
}

}  // namespace

// ---------------------------------------------------------------- public

void BuildPresenceRecord(uint8_t out[kModbusPresenceSize], uint32_t checksum, int32_t time) {
  const uint32_t words[10] = {static_cast<uint32_t>(MyModule.load()),
                              kTypeModuleServer,
                              kModbusRevision,
                              checksum,
                              0,
                              0,
                              3,
                              0,
                              0,
                              static_cast<uint32_t>(time)};
  for (int i = 0; i < 10; ++i) {
    const uint32_t v = htonl(words[i]);
    std::memcpy(out + 4 * i, &v, 4);
  }
}

void BuildHandshake(char out[kModbusHandshakeSize + 1], int module, uint32_t checksum) {
  std::snprintf(out, kModbusHandshakeSize + 1, "%02d %03d %11d %11d", module, kTypeModuleServer, kModbusRevision,
                static_cast<int32_t>(checksum));
}

int ScanHandshake(const char* bytes, int length, int* module, int* type, int* revision, int32_t* checksum) {
  if (length != kModbusHandshakeSize) return -1;
  long values[4];
  int at = 0;
  for (long& value : values) {
    while (at < length && bytes[at] == ' ') ++at;
    const int start = at;
    if (at < length && (bytes[at] == '-' || bytes[at] == '+')) ++at;
    const int digits = at;
    value = 0;
    while (at < length && bytes[at] >= '0' && bytes[at] <= '9' && at - digits < 11)
      value = value * 10 + (bytes[at++] - '0');
    if (at == digits) return -1;
    if (bytes[start] == '-') value = -value;
    if (at < length && bytes[at] != ' ') return -1;
  }
  if (at != length) return -1;
  if (values[3] < INT32_MIN || values[3] > static_cast<long>(UINT32_MAX)) return -1;
  for (int i = 0; i < 3; ++i)
    if (values[i] < INT32_MIN || values[i] > INT32_MAX) return -1;
  *module = static_cast<int>(values[0]);
  *type = static_cast<int>(values[1]);
  *revision = static_cast<int>(values[2]);
  *checksum = static_cast<int32_t>(static_cast<uint32_t>(values[3]));
  return 0;
}

int FrameBodySize(int msgtype) {
  const FrameKind* kind = FindFrame(msgtype);
  return kind == nullptr ? -2 : kind->size;
}

int ConvertFrameBody(int msgtype, uint8_t* body, int length, bool to_wire) {
  const FrameKind* kind = FindFrame(msgtype);
  if (kind == nullptr) return -1;
  if (kind->size >= 0 && length != kind->size) return -1;
  switch (msgtype) {
    case MSG_EVENT:
    case MSG_NETEVENT:
    case MSG_FORWARD_EVENT:
    case MSG_RECORD_EVENT: {
      EVTMSG* e = reinterpret_cast<EVTMSG*>(body);
      if (to_wire) {
        htonEvent(e);
      } else {
        ntohEvent(e);
      }
      break;
    }
    case MSG_AUDIO: {
      AM_MSG* a = reinterpret_cast<AM_MSG*>(body);
      if (to_wire) {
        htonAM_MSG(a);
      } else {
        ntohAM_MSG(a);
      }
      break;
    }
    case MSG_FOLLOW_EVENT:
    case MSG_SMDB_QUERY:
    case MSG_SMDB_RESULT:
      SwapWord(body, to_wire);
      break;
    case MSG_QUICK_PAGE:
      SwapWord(body + 8, to_wire);
      break;
    default:
      break;
  }
  return 0;
}

int AmbassadorTypeOf(int module) {
  if (module == 76 || module == 77) return wire::kTypeUnsupportedAmbassador;
  if (module == wire::kCentralModule) return wire::kTypeGatewayAmbassador;
  return wire::kTypeAmbassador;
}

void SetModbusMillisecondClock(std::function<int64_t()> clock) { MsClock() = std::move(clock); }

bool ModbusClockKnown() { return g_clock_known.load(); }
void SetModbusClockKnown(bool known) { g_clock_known.store(known); }

int ModbusOpen() {
  g_bus.misplaced.clear();
  ForgetModuleRecords();
  g_bus.listen_sock = GetServerSock(nullptr, GetSettings().modbus_port);
  if (g_bus.listen_sock < 0) {
    DebugOut("Error getting server socket\n");
    return -1;
  }
  g_bus.udp_sock = GetDgramSock(nullptr, GetSettings().presence_port2);
  if (g_bus.udp_sock < 0) {
    DebugOut("Error getting datagram socket\n");
    ModbusClose();
    return -1;
  }
  char mine[kIpTextSize];
  LoadPrefix();
  if (getMyIpAddr(mine) != nullptr) {
    DebugOut("getMyIpAddr returned %s\n", mine);
    g_bus.broadcast = static_cast<uint32_t>(GetClassCSubnetBcast(mine));
  } else {
    DebugOut("getMyIpAddr didn't work!\n");
    // Without a subnet any address may announce and dial in, as on a
    // single-switch site that never wrote the file.
    DebugOut("Modbus: no subnet file, modules are taken from any address\n");
    g_bus.broadcast = htonl(INADDR_BROADCAST);
  }
  DebugOut("Modbus broadcast address %08X\n", ntohl(g_bus.broadcast));
  g_bus.comm = OpenComm(kQueueModbus);
  g_bus.queue_fd = hvQueueNotifyFd(kQueueModbus);
  if (g_bus.comm == nullptr || g_bus.queue_fd < 0) {
    DebugOut("Error opening dispatcher connection\n");
    ModbusClose();
    return -1;
  }
  ResetTables();
  g_bus.pending.clear();
  OpenReserve();
  g_bus.listen_rest_until_ms = 0;
  g_bus.next_presence_ms = NowMs();
  return 0;
}

int ModbusPendingHandshakes() { return static_cast<int>(g_bus.pending.size()); }

int ModbusOpenEndpoint() {
  ForgetModuleRecords();
  if (g_bus.comm == nullptr) g_bus.comm = OpenComm(kQueueModbus);
  if (g_bus.comm == nullptr) return -1;
  ResetTables();
  LoadPrefix();
  return 0;
}

void ModbusAttach(int module, int sock, int type, uint32_t address_host) {
  if (module < kFirstModule || module > kLastModule) return;
  g_bus.output[module].Clear();
  ModuleList[module].socket = sock;
  ModuleList[module].type = type;
  ModuleList[module].address = htonl(address_host);
  MarkConnected(module);
}

void ModbusReceive(int module) {
  if (module < kFirstModule || module > kLastModule || ModuleListNew[module].state != kModuleConnected) return;
  ReceiveFrom(module);
}

void ModbusReceiveBytes(int module, const uint8_t* bytes, size_t length) {
  if (module < kFirstModule || module > kLastModule || ModuleListNew[module].state != kModuleConnected) return;
  if (!HaveBuffer(module)) return;
  ModuleRecordNew& n = ModuleListNew[module];
  int handled = 0;
  while (length > 0) {
    const size_t take = std::min(length, static_cast<size_t>(kModbusBufferSize - n.received));
    std::memcpy(n.buffer + n.received, bytes, take);
    bytes += take;
    length -= take;
    n.received += static_cast<int>(take);
    n.last_receive = Now();
    if (!CutMessages(module, handled)) return;
  }
}

void ModbusPresence(const uint8_t* bytes, int length, uint32_t sender) { PresenceDatagram(bytes, length, sender); }

void ModbusClose() {
  for (int m = 0; m < kModbusModules; ++m) {
    CloseModuleSocket(m);
    ModuleListNew[m].state = kModuleIdle;
  }
  for (PendingAccept& p : g_bus.pending) CloseSock(p.sock);
  g_bus.pending.clear();
  if (g_bus.reserve_fd >= 0) close(g_bus.reserve_fd);
  g_bus.reserve_fd = -1;
  if (g_bus.listen_sock >= 0) CloseSock(g_bus.listen_sock);
  if (g_bus.udp_sock >= 0) close(g_bus.udp_sock);
  g_bus.listen_sock = g_bus.udp_sock = -1;
  if (g_bus.comm != nullptr) CloseComm(g_bus.comm);
  g_bus.comm = nullptr;
}

void ModbusPass(int max_wait_ms) {
  ReadinessList list;
  list.Add(g_bus.queue_fd, readiness::kRead);
  // A resting listener is left out of the wait until its rest is over.
  const bool listen_rests = NowMs() < g_bus.listen_rest_until_ms;
  const int listener = list.Add(listen_rests ? -1 : g_bus.listen_sock, readiness::kRead);
  const int broadcasts = list.Add(g_bus.udp_sock, readiness::kRead);
  const int module_base = list.Size();
  std::vector<int> modules;
  const int stall_ms = GetSettings().client_stall_ms;
  int64_t next = g_bus.next_presence_ms;
  if (listen_rests) next = std::min(next, g_bus.listen_rest_until_ms);
  for (int m = kFirstModule; m <= kLastModule; ++m) {
    const int state = ModuleListNew[m].state;
    if (state == kModuleIdle || ModuleList[m].socket < 0) continue;
    const bool waiting = state == kModuleConnected && g_bus.output[m].Pending();
    const uint32_t interest = state == kModuleDialling ? readiness::kWrite
                              : waiting                ? readiness::kRead | readiness::kWrite
                                                       : readiness::kRead;
    list.Add(ModuleList[m].socket, interest);
    modules.push_back(m);
    if (waiting) next = std::min(next, g_bus.output[m].StallDeadline(stall_ms));
  }
  const int pending_base = list.Size();
  for (const PendingAccept& p : g_bus.pending) {
    list.Add(p.sock, readiness::kRead);
    next = std::min(next, p.deadline_ms);
  }
  if (list.Wait(readiness::WaitUntil(next, NowMs(), max_wait_ms)) < 0 && errno != EINTR) {
    DebugOut("Modbus poll error %d\n", errno);
  }

  // Queued messages leave first: they were waiting already.
  CheckDispatcher();
  for (size_t i = 0; i < modules.size(); ++i) {
    const int m = modules[i];
    const int entry = module_base + static_cast<int>(i);
    const uint32_t got = list.Got(entry);
    if (got == 0 || ModuleList[m].socket != list.Fd(entry)) continue;
    if (ModuleListNew[m].state == kModuleDialling) {
      FinishDial(m);
      continue;
    }
    if ((got & readiness::kWrite) != 0 && ModuleListNew[m].state == kModuleConnected) FlushModule(m);
    if ((got & readiness::kRead) != 0 && ModuleListNew[m].state == kModuleConnected) ReceiveFrom(m);
  }
  DropStalledModules();
  if (list.Got(listener) != 0) CheckNetworkConnections();
  std::vector<int> readable;
  for (int i = pending_base; i < list.Size(); ++i)
    if (list.Got(i) != 0) readable.push_back(list.Fd(i));
  ServicePending(readable);
  if (list.Got(broadcasts) != 0) ReceiveAllBroadcasts();
  if (NowMs() >= g_bus.next_presence_ms) {
    Broadcast();
    g_bus.next_presence_ms = NowMs() + kModbusPresenceMs;
    // Connection timers count whole seconds: once per presence is enough.
    CheckTimers();
  }
}

void* modbus_main(void*) {
  if (ModbusOpen() != 0) ABORT_APP("Module Bus Initialization Error\n");
  // The checksum is written once by the database start-up before the flag.
  while (DBGlobalChecksumReady.load() == 0 && ShuttingDown.load() == 0) sm_usleep(10000);
  DebugOut("Module Bus starting now that database global checksum is ready.\n");
  while (ShuttingDown.load() == 0) ModbusPass(kModbusPresenceMs);
  return nullptr;
}

void modbus_init_time() {
  if (load_timediff() == 0) {
    DebugOut("reloaded timediff, time = %d\n", static_cast<int>(sm_time()));
    g_clock_known.store(true);
    return;
  }
  DebugOut("unable to reload timediff\n");
  const time_t now = sm_chiptime();
  struct tm local;
  long offset = 0;
  if (localtime_r(&now, &local) != nullptr) offset = local.tm_gmtoff;
  sm_settime(now + static_cast<time_t>(offset));
}
