#include "interfaces/eventif.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "interfaces/serialize.h"
#include "platform/bitmap.h"
#include "platform/clock_source.h"
#include "platform/db_scan.h"
#include "platform/debug_out.h"
#include "platform/flag_file.h"
#include "platform/evtmsg.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/log_escape.h"
#include "platform/message_types.h"
#include "platform/output_buffer.h"
#include "platform/settings.h"
#include "state/simu.h"
#include "wire/codes.h"
#include "wire/devices.h"

EventClient EventClients[kEventClientCount];
CommConnection* EventCommConnection = nullptr;

namespace {

// Per kind: the word after CLIENT and the codes of its up and down events.
struct KindRow {
  const char* word;
  int32_t up;
  int32_t down;
};

constexpr KindRow kKinds[] = {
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
constexpr int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
static_assert(kKindCount == 20);

using wire::kClientUp;
using wire::kClientDown;

// Device addressed by the events of an indexed client.
struct DeviceTarget {
  uint8_t type;
  uint8_t line;
};

bool IsIndexedKind(int kind) { return kind >= kClientApp && kind <= kClientKV730; }

DeviceTarget TargetOf(int kind) {
  switch (kind) {
    case kClientApp:
      return {wire::kTypeApp, 142};
    case kClientTV:
      return {wire::kTypeTV, 143};
    default:
      return {51, 0};  // monitors and KV730 terminals
  }
}

bool IsInterfaceProgram(int kind) {
  return (kind >= kClientInovonics && kind <= kClientMediaGateway) ||
         (kind >= kClientExtApi && kind <= kClientReportEmailer);
}

// Kinds that run on the controller itself and are refused from elsewhere.
bool LocalOnlyKind(int kind) { return IsInterfaceProgram(kind) || kind == kClientPush || kind == kClientLcd; }

bool InRange(int client) { return client >= 0 && client < kEventClientCount; }

// A free record, or one of a client that is gone.
bool Connected(int client) { return InRange(client) && EventClients[client].socket != -1; }

// The lowest connected record of a kind, or -1.
int FindKind(int kind) {
  for (int i = 0; i < kEventClientCount; ++i) {
    if (EventClients[i].socket != -1 && EventClients[i].kind == kind) return i;
  }
  return -1;
}

uint8_t Module() { return static_cast<uint8_t>(MyModule.load()); }

// ---------------------------------------------------------------------------
// Events for the state processor.

EVTMSG CentralEvent(int32_t code, int32_t data1) {
  EVTMSG e{};
  e.type = code;
  e.data1 = data1;
  e.dst_module = Module();
  e.dst_type = 255;
  e.dst_line = 255;
  e.dst_address = 255;
  e.side = 255;
  return e;
}

// The event for the device of an indexed client; false when its index names
// no device.
bool DeviceEvent(int client, int32_t code, int32_t data2, int32_t data3, uint8_t flags, EVTMSG* e) {
  const EventClient& c = EventClients[client];
  if (c.index < 0 || c.index > 254) return false;
  DeviceTarget t = TargetOf(c.kind);
  *e = EVTMSG{};
  e->type = code;
  e->data1 = client;
  e->data2 = data2;
  e->data3 = data3;
  e->priority = flags;
  e->dst_module = Module();
  e->dst_type = t.type;
  e->dst_line = t.line;
  e->dst_address = static_cast<uint8_t>(c.index);
  e->side = 0;
  return true;
}

void SendEvent(const EVTMSG& e, int src_tag1, int src_tag2 = 0) {
  if (EventCommConnection == nullptr) return;
  CommSendX(EventCommConnection, MSG_EVENT, kQueueEvtif, Module(), src_tag1, src_tag2, kQueueSme, e.dst_module,
            e.dst_line, e.dst_address, sizeof e, &e);
}

void SendSMEvent(const EVTMSG& e) { SendEvent(e, 0); }

// An event the interface raises for a client (its first argument is the
// client id): it names the client's connection, so that what the state
// processor sends back reaches this connection only.
void SendClientEvent(int client, const EVTMSG& e) {
  const uint16_t connection = EventClients[client].connection;
  SendEvent(e, ConnectionTag1(connection), ConnectionTag2(connection));
}

void SendSMEventWithPayload(const EVTMSG& e, const void* payload, int length) {
  if (payload == nullptr) {
    DebugOut("SendSMEventWithPayload: payload is NULL!\n");
    return;
  }
  if (length < 0) {
    DebugOut("SendSMEventWithPayload: payload length %d < 0!\n", length);
    return;
  }
  if (kEvtMsgSize + length > kMsgMaxBody) {
    DebugOut("SendSMEventWithPayload: payload length %d too large!\n", length);
    return;
  }
  if (EventCommConnection == nullptr) return;
  unsigned char body[kMsgMaxBody];
  memcpy(body, &e, sizeof e);
  memcpy(body + sizeof e, payload, static_cast<size_t>(length));
  const uint16_t connection = InRange(e.data1) ? EventClients[e.data1].connection : kNoConnection;
  CommSendX(EventCommConnection, MSG_EVENT_PAYLOAD, kQueueEvtif, Module(), ConnectionTag1(connection),
            ConnectionTag2(connection), kQueueSme, e.dst_module, e.dst_line, e.dst_address, kEvtMsgSize + length, body);
}

void SendDeviceEvent(int client, int32_t code, int32_t data2 = 0, int32_t data3 = 0, uint8_t flags = 0) {
  EVTMSG e;
  if (DeviceEvent(client, code, data2, data3, flags, &e)) SendClientEvent(client, e);
}

void SendToQueue(int msgtype, int dst_queue, int src_tag1, int dst_tag1, int length, const void* body) {
  if (EventCommConnection == nullptr) return;
  CommSendX(EventCommConnection, msgtype, kQueueEvtif, Module(), src_tag1, 0, dst_queue, Module(), dst_tag1, 0, length,
            body);
}

// ---------------------------------------------------------------------------
// Identification.

void ForgetRegistration(int slot);

// Output waiting for each client: a client that stops reading holds up
// nobody else. A client with output waiting is watched for writability.
OutputBuffer g_output[kEventClientCount];
bool g_write_interest[kEventClientCount];
int g_waiting_clients = 0;  // records with g_write_interest set
void SetWriteInterest(int slot, bool on);

int64_t NowMs() { return GetClockSource().MonotonicMilliseconds(); }

// Per record: the peer's address (host order) and, while it has not named
// its kind, when it must have (0: no deadline, a record set by hand).
uint32_t g_peer[kEventClientCount];
int64_t g_identify_by[kEventClientCount];
// No unidentified record is due before this (a lower bound; INT64_MAX: none).
int64_t g_next_identify_due = INT64_MAX;

void FreeRecord(EventClient& c) {
  // The socket's number may come back at once for the next client of this
  // record: its readiness registration must go with it, and so must the
  // output that waited for the old connection.
  const int slot = static_cast<int>(&c - EventClients);
  ForgetRegistration(slot);
  SetWriteInterest(slot, false);
  g_output[slot].Clear();
  c.socket = -1;
  c.kind = kClientUnidentified;
  c.line[0] = '\0';
  c.overlong = 0;
  c.remote = 0;
  g_peer[slot] = 0;
  g_identify_by[slot] = 0;
}

void SendCodeUpdateMessage(int client) {
  uint32_t address = 0;
  if (GetPeerAddress(EventClients[client].socket, &address) != 0) {
    DebugOut("SendCodeUpdateMessage: Unable to get client address");
    return;
  }
  int sock = GetDgramSockUnbound();
  if (sock < 0) {
    DebugOut("SendCodeUpdateMessage: Error getting socket");
    return;
  }
  static const char kCode[] = "CODEUPDATE \"KV730TS\" \"5f2bc00\"";
  static const char kBrand[] = "BRANDUPDATE \"KV730TS\" \"5f2bc00\" 3";
  const int port = GetSettings().code_update_port;
  SendDgramTo(sock, address, port, kCode, static_cast<int>(sizeof kCode - 1));
  SendDgramTo(sock, address, port, kBrand, static_cast<int>(sizeof kBrand - 1));
  close(sock);
}

// Texts of one indexed kind.
struct IndexedTexts {
  const char* what;       // in the accept log line
  const char* invalid;    // reply for an index outside 0-254
  const char* in_use;     // reply for an index held by another client
  bool has_flags;
};

constexpr IndexedTexts kMonitorTexts = {"monitor", "ERROR event monitor index invalid\n",
                                        "ERROR event monitor index in use\n", true};
constexpr IndexedTexts kKV730Texts = {"KV730", "ERROR KV730 index invalid\n", "ERROR KV730 index in use\n", true};
constexpr IndexedTexts kAppTexts = {"app", "ERROR index invalid\n", "ERROR index in use\n", true};
constexpr IndexedTexts kTVTexts = {"TV", "ERROR tv index invalid\n", "ERROR tv index in use\n", false};

constexpr char kBadArguments[] = "ERROR invalid connection arguements\n";

// A guid is what proves an indexed client: logs show only its first 8
// characters, enough to tell devices apart.
std::string ShortGuid(const char* guid) { return EscapeForLog(std::string_view(guid, strnlen(guid, 8))); }

// Index spaces of the indexed kinds: apps, TVs, and monitors with KV730
// terminals.
int IndexSpace(int kind) {
  switch (kind) {
    case kClientApp:
      return 0;
    case kClientTV:
      return 1;
    default:
      return 2;
  }
}
constexpr int kIndexSpaces = 3;
constexpr int kIndexCount = 255;

// The guid that last held each index, for as long as the server runs: a
// different device taking an index is worth a warning (the protocol proves
// nothing more than a guid sent in clear).
char g_last_guid[kIndexSpaces][kIndexCount][kEventGuidSize];

// Push tokens each app index has had (the most recent few): a token the
// index never had before is worth a warning, as pushes follow it.
constexpr int kTokensKept = 4;
constexpr int kPushTokenSize = 65;
char g_app_tokens[kIndexCount][kTokensKept][kPushTokenSize];

// An identification line as logged: a quoted value of a guid's length shows
// its first 8 characters only.
std::string ShortenGuids(const char* line) {
  std::string out;
  const char* p = line;
  for (;;) {
    const char* open = strchr(p, '"');
    const char* close = open != nullptr ? strchr(open + 1, '"') : nullptr;
    if (close == nullptr) break;
    out.append(p, static_cast<size_t>(open + 1 - p));
    if (close - open - 1 == kEventGuidSize - 1) {
      out.append(open + 1, 8);
      out += "...";
    } else {
      out.append(open + 1, static_cast<size_t>(close - open - 1));
    }
    out += '"';
    p = close + 1;
  }
  return out + p;
}

void NoteIndexHolder(int kind, int index, const char* guid) {
  char* last = g_last_guid[IndexSpace(kind)][index];
  if (last[0] != '\0' && strcmp(last, guid) != 0) {
    DebugOut("ProcessMessage: warning: %s index %d taken by guid %s, last held by guid %s\n", kKinds[kind].word, index,
             ShortGuid(guid).c_str(), ShortGuid(last).c_str());
  }
  CopyRecordText(last, kEventGuidSize, guid);
}

void NoteAppToken(int client, const char* token) {
  const EventClient& c = EventClients[client];
  if (c.index < 0 || c.index >= kIndexCount) return;
  char (*tokens)[kPushTokenSize] = g_app_tokens[c.index];
  for (int i = 0; i < kTokensKept; ++i) {
    if (strcmp(tokens[i], token) == 0) return;  // one it had before
  }
  if (tokens[0][0] != '\0') {
    DebugOut("ProcessMessage: warning: app index %d guid %s changes its push token to one it never had (%.8s...)\n",
             c.index, ShortGuid(c.guid).c_str(), token);
  }
  memmove(tokens[1], tokens[0], sizeof tokens[0] * (kTokensKept - 1));
  CopyRecordText(tokens[0], kPushTokenSize, token);
}

// Monitors and KV730 terminals share one index space; apps and TVs have
// one each.
bool SameIndexSpace(int a, int b) {
  auto monitor = [](int k) { return k == kClientMonitorThin || k == kClientKV730; };
  return a == b || (monitor(a) && monitor(b));
}

void AcceptIndexed(int client, int kind, int index, const char* guid, int width, int height, uint8_t flags,
                   const IndexedTexts& t) {
  if (guid == nullptr || strlen(guid) != 36) {
    DebugOut("ProcessMessage: invalid guid\n");
    SendText2(client, "ERROR invalid guid\n");
    return;
  }
  bool reconnect = false;
  if (index >= 0 && index <= 254) {
    int holder = -1;
    int same_guid = -1;
    for (int i = 0; i < kEventClientCount; ++i) {
      const EventClient& c = EventClients[i];
      if (i == client || c.socket == -1 || !SameIndexSpace(c.kind, kind) || c.index != index) continue;
      if (holder < 0) holder = i;
      if (same_guid < 0 && strcmp(c.guid, guid) == 0) same_guid = i;
    }
    if (holder >= 0 && same_guid < 0) {
      SendText2(client, t.in_use);
      return;
    }
    if (same_guid >= 0) {
      // The same device came back on a new connection: the new one takes over.
      reconnect = true;
      DebugOut("ProcessMessage: %s index %d guid %s size %dx%d (reconnect)\n", t.what, index, ShortGuid(guid).c_str(),
               width, height);
      CloseEventClient(same_guid);
    }
  } else {
    SendText2(client, t.invalid);
    return;
  }
  if (!reconnect) {
    DebugOut("ProcessMessage: %s index %d guid %s size %dx%d\n", t.what, index, ShortGuid(guid).c_str(), width, height);
  }
  NoteIndexHolder(kind, index, guid);
  EventClient& c = EventClients[client];
  c.kind = kind;
  c.index = index;
  CopyRecordText(c.guid, sizeof c.guid, guid);
  SendDeviceEvent(client, kClientUp, width, height, t.has_flags ? flags : 0);
}

void IdentifyMonitorThin(int client, char* args) {
  int32_t version = 0;
  char* rest = nullptr;
  if (DBScanResult(args, "NR", &version, &rest) != 0) {
    DebugOut("ProcessMessage: could not parse thin client monitor protocol version\n");
    SendText2(client, kBadArguments);
    return;
  }
  if (version != 3) {
    DebugOut("ProcessMessage: monitor connecting with wrong protocol version %d\n", version);
    SendText2(client, "ERROR event monitor client version error\n");
    return;
  }
  int32_t index = 0, width = 0, height = 0;
  char* guid = nullptr;
  if (DBScanResult(rest, "NSNN", &index, &guid, &width, &height) != 0) {
    DebugOut("ProcessMessage: could not parse thin client monitor arguements\n");
    SendText2(client, kBadArguments);
    return;
  }
  AcceptIndexed(client, kClientMonitorThin, index, guid, width, height, 0, kMonitorTexts);
}

void IdentifyKV730(int client, char* args) {
  char* revision = nullptr;
  char* rest = nullptr;
  if (DBScanResult(args, "SR", &revision, &rest) != 0) {
    DebugOut("ProcessMessage: could not parse KV730 revision\n");
    SendText2(client, kBadArguments);
    return;
  }
  if (strcmp(revision, "5f2bc00") != 0) {
    DebugOut("ProcessMessage: KV730 connecting with wrong client revision %s (will signal code update)\n",
             EscapeForLog(revision).c_str());
    SendText2(client, "ERROR KV730 client version error\n");
    if (Connected(client)) SendCodeUpdateMessage(client);
    return;
  }
  int32_t version = 0;
  char* rest2 = nullptr;
  if (DBScanResult(rest, "NR", &version, &rest2) != 0) {
    DebugOut("ProcessMessage: could not parse KV730 protocol version\n");
    SendText2(client, kBadArguments);
    return;
  }
  if (version != 3) {
    DebugOut("ProcessMessage: KV730 connecting with wrong protocol version %d\n", version);
    SendText2(client, "ERROR KV730 client version error\n");
    return;
  }
  int32_t index = 0, width = 0, height = 0;
  char* guid = nullptr;
  if (DBScanResult(rest2, "NSNN", &index, &guid, &width, &height) != 0) {
    DebugOut("ProcessMessage: could not parse KV730 arguements\n");
    SendText2(client, kBadArguments);
    return;
  }
  AcceptIndexed(client, kClientKV730, index, guid, width, height, 1, kKV730Texts);
}

void IdentifyApp(int client, const char* word, char* args) {
  uint8_t versions[4] = {};
  int32_t index = 0, locked = 0, width = 0, height = 0;
  char* guid = nullptr;
  if (DBScanResult(args, "B32NSNNN", versions, &index, &guid, &locked, &width, &height) != 0) {
    DebugOut("ProcessMessage: could not parse app arguements\n");
    SendText2(client, kBadArguments);
    return;
  }
  const bool android = strcmp(word, "ANDROID") == 0;
  if (TestBit(versions, android ? 2 : 3, 32) == 0) {
    int32_t first_word;
    memcpy(&first_word, versions, sizeof first_word);
    DebugOut("ProcessMessage: app index %d connecting with wrong protocol version %d\n", index, first_word);
    SendText2(client, "ERROR version error\n");
    return;
  }
  const uint8_t flags = static_cast<uint8_t>((android ? 1 : 0) | (locked != 0 ? 2 : 0));
  AcceptIndexed(client, kClientApp, index, guid, width, height, flags, kAppTexts);
}

void IdentifyTV(int client, char* args) {
  int32_t version = 0, index = 0, width = 0, height = 0;
  char* guid = nullptr;
  if (DBScanResult(args, "NNSNN", &version, &index, &guid, &width, &height) != 0) {
    DebugOut("ProcessMessage: could not parse TV arguements\n");
    SendText2(client, kBadArguments);
    return;
  }
  if (version != 1) {
    DebugOut("ProcessMessage: TV index %d connecting with wrong protocol version %d\n", index, version);
    SendText2(client, "ERROR tv client version error\n");
    return;
  }
  AcceptIndexed(client, kClientTV, index, guid, width, height, 0, kTVTexts);
}

void Identify(int client, char* rest) {
  DebugOut("EventIf: client identification \"%s\"\n", EscapeForLog(ShortenGuids(rest)).c_str());
  char* word = nullptr;
  char* args = nullptr;
  if (DBScanResult(rest, "YR", &word, &args) != 0) {
    DebugOut("ProcessMessage: error parsing client type\n");
    return;
  }
  if (strcmp(word, "MONITORTHIN") == 0) return IdentifyMonitorThin(client, args);
  if (strcmp(word, "KV730") == 0) return IdentifyKV730(client, args);
  if (strcmp(word, "APP") == 0 || strcmp(word, "ANDROID") == 0) return IdentifyApp(client, word, args);
  if (strcmp(word, "TV") == 0) return IdentifyTV(client, args);
  for (int kind = 1; kind < kKindCount; ++kind) {
    if (IsIndexedKind(kind) || strcmp(word, kKinds[kind].word) != 0) continue;
    // The server starts its interface programs and the push relay on this
    // machine, and the LCD panel's client runs on it: a peer elsewhere
    // claiming to be one could inject alarms, stop the server or work the
    // panel's maintenance menu.
    if (EventClients[client].remote && LocalOnlyKind(kind)) {
      DebugOut("ProcessMessage: client type %s refused from a remote address\n", word);
      char reply[80];
      snprintf(reply, sizeof reply, "ERROR %s accepted only from this machine\n", word);
      SendText2(client, reply);
      return;
    }
    if (FindKind(kind) >= 0) {
      DebugOut("ProcessMessage: %s already connected\n", word);
      char reply[64];
      snprintf(reply, sizeof reply, "ERROR %s already connected\n", word);
      SendText2(client, reply);
      return;
    }
    EventClients[client].kind = kind;
    SendClientEvent(client, CentralEvent(kKinds[kind].up, client));
    return;
  }
  DebugOut("ProcessMessage: unknown client type %s\n", word);
}

// ---------------------------------------------------------------------------
// Lines of identified clients.

// Event of a "D" key, or 0 for a key outside the table.
int32_t KeyEvent(int32_t key) {
  constexpr int32_t kKeypadEnter = 1073741912;
  constexpr int32_t kKeypad1 = 1073741913;
  constexpr int32_t kKeypad9 = 1073741921;
  constexpr int32_t kKeypad0 = 1073741922;
  if (key >= '0' && key <= '9') return 1627 + (key - '0');
  if (key >= 'A' && key <= 'Z') return 1640 + (key - 'A');
  if (key >= 'a' && key <= 'z') return 1640 + (key - 'a');
  if (key >= kKeypad1 && key <= kKeypad9) return 1628 + (key - kKeypad1);
  switch (key) {
    case ' ':
      return 1666;
    case '\r':
    case '\n':
    case kKeypadEnter:
      return 1667;
    case '\b':
      return 1668;
    case 27:
      return 1669;
    case kKeypad0:
      return 1627;
    default:
      return 0;
  }
}

bool IsHexToken(const char* token) {
  if (strlen(token) != 64) return false;
  for (const char* p = token; *p != '\0'; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void Unsupported(const char* word) { DebugOut("ProcessMessage: %s received from unsupported client\n", word); }

bool IsScreenClient(int kind) { return kind == kClientApp || kind == kClientMonitorThin || kind == kClientKV730; }
bool IsMonitor(int kind) { return kind == kClientMonitorThin || kind == kClientKV730; }

void HandleButton(int client, char* args) {
  int32_t n = 0;
  if (DBScanResult(args, "N", &n) != 0) {
    DebugOut("ProcessMessage: error unpacking B\n");
    return;
  }
  const int kind = EventClients[client].kind;
  if (kind == kClientLcd) {
    if (n >= 1 && n <= 6) {
      SendClientEvent(client, CentralEvent(1378 + n, client));
    } else {
      DebugOut("ProcessMessage: button index %d out of range\n", n);
    }
  } else if (IsScreenClient(kind)) {
    if (n >= 0 && n <= 49) {
      SendDeviceEvent(client, wire::kFirstButtonPress + n);
    } else if (n >= 50 && n <= 149) {
      SendDeviceEvent(client, wire::kWidgetPress, n - 50);
    } else if (n == 254) {
      SendDeviceEvent(client, 1207);
    } else {
      DebugOut("ProcessMessage: button index %d out of range\n", n);
    }
  } else {
    Unsupported("B");
  }
}

void HandleNotification(int client, char* args) {
  DebugOut("Got N message from app with payload '%s'\n", EscapeForLog(args).c_str());
  int32_t channel = 0, value = 0;
  if (DBScanResult(args, "NN", &channel, &value) != 0) {
    DebugOut("ProcessMessage: error unpacking N\n");
    return;
  }
  if (channel < 0 || channel > 4) {
    DebugOut("ProcessMessage: notification channel %d out of range\n", channel);
    return;
  }
  if (EventClients[client].kind != kClientApp) return Unsupported("N");
  SendDeviceEvent(client, 1370 + channel, value);
}

void HandleSize(int client, char* args) {
  int32_t width = 0, height = 0;
  if (DBScanResult(args, "NN", &width, &height) != 0) {
    DebugOut("ProcessMessage: error unpacking S\n");
    return;
  }
  if (!IsScreenClient(EventClients[client].kind)) return Unsupported("S");
  SendDeviceEvent(client, 1367, width, height);
}

void HandleKey(int client, char* args) {
  int32_t key = 0;
  if (DBScanResult(args, "N", &key) != 0) {
    DebugOut("ProcessMessage: error unpacking D\n");
    return;
  }
  if (!IsMonitor(EventClients[client].kind)) return Unsupported("D");
  const int32_t event = KeyEvent(key);
  DebugOut("ProcessMessage: D %d -> event %d\n", key, event);
  if (event != 0) SendDeviceEvent(client, event);
}

void HandleHardKey(int client, char* args) {
  int32_t v = 0;
  if (DBScanResult(args, "N", &v) != 0) {
    DebugOut("ProcessMessage: error unpacking HK\n");
    return;
  }
  if (EventClients[client].kind != kClientMonitorThin) return Unsupported("HK");
  if (v < 0 || v > 16) {
    DebugOut("ProcessMessage: HK sent with invalid value %d\n", v);
    return;
  }
  SendDeviceEvent(client, 1674 + v);
}

void HandlePushToken(int client, char* args) {
  char* token = nullptr;
  if (DBScanResult(args, "S", &token) != 0) {
    DebugOut("ProcessMessage: error unpacking PT\n");
    return;
  }
  if (EventClients[client].kind != kClientApp) return Unsupported("PT");
  if (!IsHexToken(token)) {
    DebugOut("ProcessMessage: invalid push token received from client\n");
    return;
  }
  NoteAppToken(client, token);
  EVTMSG e;
  if (DeviceEvent(client, 2134, 0, 0, 0, &e)) SendSMEventWithPayload(e, token, 65);
}

void HandleAudioEstablished(int client, char* args) {
  int32_t port = 0;
  if (DBScanResult(args, "N", &port) != 0) return;
  if (EventClients[client].kind != kClientApp) return Unsupported("AUNE");
  DebugOut("ProcessMessage: client audio established on %d\n", port);
  uint32_t address = 0;
  GetPeerAddress(EventClients[client].socket, &address);
  int32_t data3;
  memcpy(&data3, &address, sizeof data3);
  SendDeviceEvent(client, 2202, port, data3);
}

void HandleShutdown(int client) {
  if (!IsInterfaceProgram(EventClients[client].kind)) return Unsupported("SHUTDOWN");
  CreateFlagFile("reboot");  // a flag that cannot be made is logged; the server stops all the same
  ShuttingDown = 1;
  WakeStateProcessor();
}

void HandleEvent(int client, char* args) {
  if (!IsInterfaceProgram(EventClients[client].kind)) return Unsupported("EVTMSG");
  EVTMSG e;
  if (DeserializeEVTMSG(args, &e) != 0) {
    DebugOut("ProcessMessage: error unpacking EVTMSG\n");
    return;
  }
  SendEvent(e, client % 256);
}

void HandleDialEvent(int client, char* args) {
  EVTMSG e;
  if (DeserializeDIALEVENT(args, &e) != 0) {
    DebugOut("ProcessMessage: error unpacking DIALEVENT\n");
    return;
  }
  SendEvent(e, client % 256);
}

void HandlePage(int client, char* args) {
  PAGEMSG page;
  if (DeserializePAGEMSG(args, &page) != 0) {
    DebugOut("ProcessMessage: error unpacking PAGEMSG\n");
    return;
  }
  SendToQueue(MSG_PAGE, kQueuePage, client % 256, 0, sizeof page, &page);
}

void HandleForeignPage(int client, char* args) {
  FOREIGNPAGE page;
  if (DeserializeFOREIGNPAGE(args, &page) != 0) {
    DebugOut("ProcessMessage: error unpacking FOREIGNPAGE\n");
    return;
  }
  SendToQueue(MSG_FOREIGN_PAGE, kQueuePage, client % 256, 0, sizeof page, &page);
}

void HandleDialRequest(int client, char* args) {
  DIALREQUEST request;
  if (DeserializeDIALREQUEST(args, &request) != 0) {
    DebugOut("ProcessMessage: error unpacking DIALREQUEST\n");
    return;
  }
  SendToQueue(MSG_DIAL_REQUEST, kQueueSme, client % 256, request.port, sizeof request, &request);
}

// ---------------------------------------------------------------------------
// Reading.

// Cuts the complete lines out of the client's buffer and handles them. The
// first `held` bytes hold no line end (they are what was left after the
// last lines were cut), so the search starts after them.
void HandleLines(int client, size_t held) {
  EventClient& c = EventClients[client];
  char* p = c.line;
  for (;;) {
    char* end = p + held + strcspn(p + held, "\r\n");
    held = 0;
    if (*end == '\0') {
      if (p != c.line) memmove(c.line, p, strlen(p) + 1);
      return;
    }
    *end = '\0';
    char* next = end + 1;
    while (*next == '\r' || *next == '\n') ++next;
    if (c.overlong) {
      // The tail of a line too long for the buffer is not handled.
      c.overlong = 0;
      SendText2(client, "ERROR message too big for the buffer\n");
    } else if (*p != '\0') {
      ProcessMessage(client, p);
    }
    if (c.socket == -1) return;  // closed while handling the line
    if (*next == '\0') {
      c.line[0] = '\0';
      return;
    }
    p = next;
  }
}

// 1 when the client sent data or went away.
// Room for received bytes in a client's line; a full line is given up
// (the rest of it is discarded as too long) to make room.
int MakeLineRoom(EventClient& c) {
  const int room = kEventLineSize - 1 - static_cast<int>(strlen(c.line));
  if (room >= 1) return room;
  DebugOut("EventIf: no more room in client buffer!\n");
  c.line[0] = '\0';
  c.overlong = 1;
  return kEventLineSize - 1;
}

// Adds n received bytes (at most the line's room, `room` as MakeLineRoom
// gave it) and handles the lines they complete.
void TakeReceived(int client, const char* received, int n, int room) {
  EventClient& c = EventClients[client];
  size_t length = static_cast<size_t>(kEventLineSize - 1 - room);  // strlen(c.line)
  if (length + static_cast<size_t>(n) + 1 > sizeof c.line) {
    DebugOut("EventIf: receive too big for client buffer\n");
    c.line[0] = '\0';
    c.overlong = 1;
    return;
  }
  // A NUL byte would end the text early and lose every line after it in
  // this read: such bytes are dropped, the rest is kept.
  const size_t held = length;
  const char* from = received;
  const char* const end = received + n;
  for (;;) {
    const char* nul = static_cast<const char*>(memchr(from, '\0', static_cast<size_t>(end - from)));
    if (nul == nullptr) break;
    memcpy(c.line + length, from, static_cast<size_t>(nul - from));
    length += static_cast<size_t>(nul - from);
    from = nul + 1;
  }
  memcpy(c.line + length, from, static_cast<size_t>(end - from));
  length += static_cast<size_t>(end - from);
  c.line[length] = '\0';
  HandleLines(client, held);
}

// The client whose received lines are being handled: its answers are
// gathered and go out together once the read is handled (one send, not
// one per line), in the same order.
int g_answering = -1;

// Bytes read in one turn from a client: each line may cost an answer and a
// log line, and a full line's worth for each of some hundred clients ready
// at once keeps every one of them waiting for the others. A client's lines
// are all taken, in order, in shorter turns when many are ready, and in the
// shortest when its own output waits for room (it is not reading, or reads
// slowly).
constexpr int kCrowdedReadyClients = 16;
constexpr int kCrowdedReadBytes = 256;
constexpr int kWaitingClientReadBytes = 128;

// `turn` bytes at most, fewer when the client's output waits.
int ReadClient(int client, int turn) {
  EventClient& c = EventClients[client];
  const int room = MakeLineRoom(c);
  if (g_write_interest[client] && turn > kWaitingClientReadBytes) turn = kWaitingClientReadBytes;
  char received[kEventLineSize];
  int n = CheckPort(c.socket, received, room > turn ? turn : room);
  if (n == 0) return 0;
  if (n < 0) {
    DebugOut("EventIf: CheckPort() failed , closing eventif client\n");
    CloseEventClient(client);
    return 1;
  }
  g_answering = client;
  TakeReceived(client, received, n, room);
  g_answering = -1;
  EventIfFlushClient(client);
  return 1;
}

// ---------------------------------------------------------------------------
// Writing.

// "<word> <text>\n" to a client.
void SendLine(int client, const char* word, const char* text) {
  char line[kRecordTextSize + 32];
  snprintf(line, sizeof line, "%s %s\n", word, text);
  SendText2(client, line);
}

// A message for one client goes only to the connection it names. One for
// another connection on the slot (closed since, the slot perhaps taken by an
// unrelated client) is dropped, never redirected. Out-of-range ids and free
// records are logged where the message would be written.
bool ForThisConnection(int client, uint16_t connection, int type) {
  if (!Connected(client) || EventClients[client].connection == connection) return true;
  DebugOut("EventIf CheckComm: message type %d for another connection of client %d dropped\n", type, client);
  return false;
}

int TargetOrLog(int kind, const char* log) {
  int client = FindKind(kind);
  if (client < 0) DebugOut("%s", log);
  return client;
}

void WriteEvent(int client, const EVTMSG* e) {
  char text[kRecordTextSize];
  const bool gateway = Connected(client) && EventClients[client].kind == kClientMediaGateway;
  if (!gateway) {
    if (SerializeEVTMSG(e, text) != 0) return (void)DebugOut("CheckComm: error serializing EVTMSG\n");
    return SendLine(client, "EVTMSG", text);
  }
  using wire::kAudioStream;
  if (e->type == kAudioStream) {
    if (SerializeDIALEVENTEX(e, text) != 0) return (void)DebugOut("CheckComm: error serializing DIALEVENTEX\n");
    return SendLine(client, "DIALEVENTEX", text);
  }
  if (SerializeDIALEVENT(e, text) != 0) return (void)DebugOut("CheckComm: error serializing DIALEVENT\n");
  SendLine(client, "DIALEVENT", text);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// Readiness of the clients, the listening socket and queue 20 through one
// epoll set, so that neither the idle wait nor a pass costs a system call per
// idle client. Registrations follow the client table: every sync compares each
// record's socket with what was registered for it.
constexpr uint32_t kListenTag = kEventClientCount;
constexpr uint32_t kQueueTag = kEventClientCount + 1;
int g_epoll = -1;
int g_registered[kEventClientCount];
int g_registered_listen = -1;
// The records whose socket changed since the last sync: a sync visits only
// those (each record sits in its own kilobyte of the table, and a busy server
// syncs on every pass). Past the list's room, or when code set sockets by
// hand, the sync walks every record.
constexpr int kChangedRoom = 32;
int g_changed[kChangedRoom];
int g_changed_count = 0;
bool g_walk_all = true;

void SocketChanged(int slot) {
  if (g_walk_all) return;
  if (g_changed_count == kChangedRoom) {
    g_walk_all = true;
    return;
  }
  g_changed[g_changed_count++] = slot;
}

void EpollAdd(int fd, uint32_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN | (tag < kListenTag && g_write_interest[tag] ? uint32_t{EPOLLOUT} : 0u);
  ev.data.u32 = tag;
  if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) epoll_ctl(g_epoll, EPOLL_CTL_MOD, fd, &ev);
}

void ForgetRegistration(int slot) {
  SocketChanged(slot);
  if (slot < 0 || slot >= kEventClientCount || g_epoll < 0 || g_registered[slot] == -1) return;
  epoll_ctl(g_epoll, EPOLL_CTL_DEL, g_registered[slot], nullptr);  // fails once the socket is closed: fine
  g_registered[slot] = -1;
}

void SetWriteInterest(int slot, bool on) {
  if (g_write_interest[slot] == on) return;
  g_write_interest[slot] = on;
  g_waiting_clients += on ? 1 : -1;
  if (g_epoll < 0 || g_registered[slot] == -1) return;  // the next sync registers it so
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? uint32_t{EPOLLOUT} : 0u);
  ev.data.u32 = static_cast<uint32_t>(slot);
  epoll_ctl(g_epoll, EPOLL_CTL_MOD, g_registered[slot], &ev);
}

void ForgetReadiness() {
  g_walk_all = true;
  if (g_epoll >= 0) close(g_epoll);
  g_epoll = -1;
  g_registered_listen = -1;
}

constexpr int kKeepListener = -2;

// False when no epoll set can be had. kKeepListener leaves the listening
// socket's registration as it is.
bool SyncReadiness(int listen_sock) {
  if (listen_sock == kKeepListener) listen_sock = g_registered_listen;
  if (g_epoll >= 0 && !g_walk_all && g_changed_count == 0 && listen_sock == g_registered_listen) return true;
  bool fresh = false;
  if (g_epoll < 0) {
    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (g_epoll < 0) return false;
    for (int& fd : g_registered) fd = -1;
    g_registered_listen = -1;
    fresh = true;
  }
  const bool all = g_walk_all || fresh;
  const int count = all ? kEventClientCount : g_changed_count;
  auto slot_at = [all](int k) { return all ? k : g_changed[k]; };
  // Removals first: a closed socket's number may already belong to a new one.
  bool removed = false;
  for (int k = 0; k < count; ++k) {
    const int i = slot_at(k);
    if (g_registered[i] != -1 && g_registered[i] != EventClients[i].socket) {
      epoll_ctl(g_epoll, EPOLL_CTL_DEL, g_registered[i], nullptr);
      g_registered[i] = -1;
      removed = true;
    }
  }
  for (int k = 0; k < count; ++k) {
    const int i = slot_at(k);
    if (EventClients[i].socket != -1 && g_registered[i] != EventClients[i].socket) {
      EpollAdd(EventClients[i].socket, static_cast<uint32_t>(i));
      g_registered[i] = EventClients[i].socket;
    }
  }
  g_walk_all = false;
  g_changed_count = 0;
  // A removal may have hit the listening socket's or the queue's number.
  if (fresh || removed || listen_sock != g_registered_listen) {
    if (listen_sock >= 0) EpollAdd(listen_sock, kListenTag);
    g_registered_listen = listen_sock;
    const int queue_fd = hvQueueNotifyFd(kQueueEvtif);
    if (queue_fd >= 0) EpollAdd(queue_fd, kQueueTag);
  }
  return true;
}

}  // namespace

void EventIfClientsChanged() { g_walk_all = true; }

void EventIfAttach(int client, int sock, bool remote) {
  if (!InRange(client)) return;
  EventClient& c = EventClients[client];
  c.socket = sock;
  SocketChanged(client);
  c.kind = kClientUnidentified;
  c.line[0] = '\0';
  c.overlong = 0;
  c.remote = remote ? 1 : 0;
  c.connection = NextConnection(c.connection);
  // A connection from elsewhere must name its kind soon: idle ones would
  // hold records for ever. This machine's own programs are not timed (its
  // tools may hold a connection open unidentified).
  g_identify_by[client] = remote ? NowMs() + GetSettings().event_identify_ms : 0;
  if (remote && g_identify_by[client] < g_next_identify_due) g_next_identify_due = g_identify_by[client];
}

void EventIfTakeReceived(int client, const char* bytes, size_t size) {
  while (size > 0 && Connected(client)) {
    const int room = MakeLineRoom(EventClients[client]);
    const int n = size < static_cast<size_t>(room) ? static_cast<int>(size) : room;
    TakeReceived(client, bytes, n, room);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void EventIfFreeRecord(int client) {
  if (!InRange(client)) return;
  EventClient& c = EventClients[client];
  FreeRecord(c);
  c.index = 0;
  c.guid[0] = '\0';
}

void EventIfReset() {
  for (EventClient& c : EventClients) {
    FreeRecord(c);
    c.index = 0;
    c.guid[0] = '\0';
  }
  g_next_identify_due = INT64_MAX;
  memset(g_last_guid, 0, sizeof g_last_guid);
  memset(g_app_tokens, 0, sizeof g_app_tokens);
  ForgetReadiness();
}

void CloseEventClient(int client) {
  if (!Connected(client)) return;
  EventClient& c = EventClients[client];
  if (IsIndexedKind(c.kind)) {
    SendDeviceEvent(client, kClientDown);
  } else if (c.kind > 0 && c.kind < kKindCount) {
    SendClientEvent(client, CentralEvent(kKinds[c.kind].down, client));
  }
  // What waits goes out as far as the socket takes it now, as it did when
  // every write was sent at once.
  if (g_output[client].Pending()) g_output[client].Flush(c.socket, NowMs());
  CloseSock(c.socket);
  FreeRecord(c);
}

namespace {
// A client whose output cannot go out is closed as a failed send always was.
void CloseForSendFailure(int client) {
  DebugOut("EventIf: error sending message to client\n");
  CloseEventClient(client);
}
}  // namespace

int EventIfFlushClient(int client) {
  if (!Connected(client) || !g_output[client].Pending()) return 0;
  const size_t before = g_output[client].Size();
  if (g_output[client].Flush(EventClients[client].socket, NowMs()) != OutputBuffer::kOk) {
    CloseForSendFailure(client);
    return 1;
  }
  SetWriteInterest(client, g_output[client].Pending());
  return g_output[client].Size() != before ? 1 : 0;
}

int EventIfCloseStalledClients() {
  if (g_waiting_clients == 0) return 0;
  const int64_t now = NowMs();
  const int stall_ms = GetSettings().client_stall_ms;
  // The search goes on where the last pass stopped, so that every stalled
  // client has its turn however many there are.
  static int next = 0;
  const int start = next;
  int closed = 0;
  for (int k = 0; k < kEventClientCount && g_waiting_clients > 0 && closed < kEventClosesPerPass; ++k) {
    const int i = (start + k) % kEventClientCount;
    if (!g_write_interest[i] || !g_output[i].Stalled(now, stall_ms)) continue;
    DebugOut("EventIf: client %d has read nothing for %d ms with %zu bytes waiting\n", i, stall_ms,
             g_output[i].Size());
    CloseForSendFailure(i);
    ++closed;
    next = (i + 1) % kEventClientCount;
  }
  return closed;
}

int SendText2(int client, const char* text) {
  if (!InRange(client)) {
    DebugOut("EventIf SendText2: client %d out of range\n", client);
    return -1;
  }
  if (EventClients[client].socket == -1) {
    DebugOut("EventIf SendText2: connection to %d closed already\n", client);
    return -1;
  }
  OutputBuffer& out = g_output[client];
  const size_t limit = GetSettings().client_output_limit;
  const int rc = client == g_answering ? out.Append(text, strlen(text), limit, NowMs())
                                       : out.Write(EventClients[client].socket, text, strlen(text), limit, NowMs());
  if (rc == OutputBuffer::kOverLimit) {
    DebugOut("EventIf: client %d has more than %zu bytes waiting\n", client, limit);
  }
  if (rc != OutputBuffer::kOk) {
    CloseForSendFailure(client);
    return -1;
  }
  if (client != g_answering) SetWriteInterest(client, out.Pending());
  return 0;
}

void ProcessMessage(int client, char* line) {
  if (!Connected(client) || line == nullptr) return;
  char* word = nullptr;
  char* args = nullptr;
  if (DBScanResult(line, "YR", &word, &args) != 0) {
    DebugOut("ProcessMessage: error parsing message type\n");
    return;
  }
  const int kind = EventClients[client].kind;
  if (strcmp(word, "SHUTDOWN") == 0) return HandleShutdown(client);
  if (strcmp(word, "EVTMSG") == 0) return HandleEvent(client, args);
  if (strcmp(word, "CLIENT") == 0) {
    if (kind != kClientUnidentified) {
      DebugOut("ProcessMessage: client type already identified as %d!\n", kind);
      return;
    }
    return Identify(client, args);
  }
  if (kind == kClientUnidentified) {
    DebugOut("ProcessMessage: client type not yet identified!\n");
    return;
  }
  const bool page_or_dial = strcmp(word, "PAGEMSG") == 0 || strcmp(word, "FOREIGNPAGE") == 0 ||
                            strcmp(word, "DIALREQUEST") == 0 || strcmp(word, "DIALEVENT") == 0;
  // Pages to every pager and the telephone ports are for the interface
  // programs on this machine; a display elsewhere has no business with them.
  if (page_or_dial && EventClients[client].remote) {
    DebugOut("ProcessMessage: %s refused from a remote address\n", word);
    return;
  }
  if (strcmp(word, "PAGEMSG") == 0) return HandlePage(client, args);
  if (strcmp(word, "FOREIGNPAGE") == 0) return HandleForeignPage(client, args);
  if (strcmp(word, "DIALREQUEST") == 0) return HandleDialRequest(client, args);
  if (strcmp(word, "DIALEVENT") == 0) return HandleDialEvent(client, args);
  if (strcmp(word, "B") == 0) return HandleButton(client, args);
  if (strcmp(word, "N") == 0) return HandleNotification(client, args);
  if (strcmp(word, "S") == 0) return HandleSize(client, args);
  if (strcmp(word, "D") == 0) return HandleKey(client, args);
  if (strcmp(word, "HK") == 0) return HandleHardKey(client, args);
  if (strcmp(word, "PT") == 0) return HandlePushToken(client, args);
  if (strcmp(word, "AUNE") == 0) return HandleAudioEstablished(client, args);
  if (strcmp(word, "R") == 0) {
    if (kind != kClientApp) return Unsupported("R");
    return SendDeviceEvent(client, 1366);
  }
  if (strcmp(word, "H") == 0) {
    if (kind != kClientApp) return Unsupported("H");
    return SendDeviceEvent(client, 1368);
  }
  if (strcmp(word, "A") == 0) {
    if (!IsMonitor(kind)) return Unsupported("A");
    return SendDeviceEvent(client, 1202);
  }
  if (strcmp(word, "X") == 0) {
    if (kind != kClientApp) return Unsupported("X");
    DebugOut("ProcessMessage: client going offline\n");
    SendDeviceEvent(client, 2141);
    return CloseEventClient(client);
  }
  if (strcmp(word, "NS") == 0) {
    if (kind != kClientPush) {
      DebugOut("ProcessMessage: received NS from unsupported client type %d\n", kind);
      return;
    }
    return SendSMEvent(CentralEvent(2138, 0));
  }
  DebugOut("ProcessMessage: unhandled message type %s\n", word);
}

namespace {
// A connection from elsewhere is taken while its address holds fewer than
// its share of records and the records kept for this machine's own programs
// (interface programs, push relay, LCD panel) stay free.
bool RemoteMayConnect(uint32_t peer) {
  const Settings& settings = GetSettings();
  int free_records = 0;
  int same_address = 0;
  for (int i = 0; i < kEventClientCount; ++i) {
    if (EventClients[i].socket == -1) {
      ++free_records;
    } else if (EventClients[i].remote && g_peer[i] == peer) {
      ++same_address;
    }
  }
  if (same_address >= settings.event_clients_per_address) {
    DebugOut("EventIf: %u.%u.%u.%u holds %d connections already\n", peer >> 24, (peer >> 16) & 255, (peer >> 8) & 255,
             peer & 255, same_address);
    return false;
  }
  if (free_records <= settings.event_clients_kept_local) {
    DebugOut("EventIf: the last %d records are kept for this machine's programs\n", settings.event_clients_kept_local);
    return false;
  }
  return true;
}
}  // namespace

int EventIfCloseUnidentified() {
  const int64_t now = NowMs();
  if (now < g_next_identify_due) return 0;
  int closed = 0;
  int64_t next = INT64_MAX;
  for (int i = 0; i < kEventClientCount; ++i) {
    const EventClient& c = EventClients[i];
    if (c.socket == -1 || c.kind != kClientUnidentified || g_identify_by[i] == 0) continue;
    if (g_identify_by[i] > now) {
      if (g_identify_by[i] < next) next = g_identify_by[i];
      continue;
    }
    DebugOut("EventIf: client %d named no kind within %d ms, closing\n", i, GetSettings().event_identify_ms);
    CloseEventClient(i);
    ++closed;
  }
  g_next_identify_due = next;
  return closed;
}

int EventIfAccept(int listen_sock) {
  uint32_t peer = 0;
  int peer_port = 0;
  int sock = -1;
  if (CheckForConnect(listen_sock, &peer, &peer_port, &sock) < 0) return 0;
  DebugOut("EventIf: got a new connection on the eventif port sock = %d\n", sock);
  const bool remote = (peer >> 24) != 127;
  if (!remote || RemoteMayConnect(peer)) {
    for (int i = 0; i < kEventClientCount; ++i) {
      if (EventClients[i].socket != -1) continue;
      EventIfAttach(i, sock, remote);
      g_peer[i] = peer;
      if (EnableSockKeepAlive(sock, 5000, 5000) != 0) DebugOut("Error setting keepalive on eventif client\n");
      return 1;
    }
  }
  DebugOut("EventIf: eventif port busy , sending new client away\n");
  static const char kBusy[] = "ERROR event interface busy\n";
  SendData(sock, kBusy, static_cast<int>(sizeof kBusy - 1));
  CloseSock(sock);
  return 1;
}

int EventIfReadClients() {
  // Only the clients with something to read (data, a close or an error).
  if (!SyncReadiness(kKeepListener)) return 0;
  epoll_event ready[64];
  int work = 0;
  int n = epoll_wait(g_epoll, ready, 64, 0);
  const int turn = n > kCrowdedReadyClients ? kCrowdedReadBytes : kEventLineSize - 1;
  for (int k = 0; k < n; ++k) {
    const uint32_t slot = ready[k].data.u32;
    // A record freed or taken over by an earlier step in this pass is skipped.
    auto same = [slot] {
      return slot < kListenTag && EventClients[slot].socket != -1 && EventClients[slot].socket == g_registered[slot];
    };
    if (same() && (ready[k].events & EPOLLOUT) != 0) work |= EventIfFlushClient(static_cast<int>(slot));
    if (same() && (ready[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) work |= ReadClient(static_cast<int>(slot), turn);
  }
  // More ready clients than one batch: the next pass takes the rest.
  if (n == 64) work = 1;
  return work;
}

int CheckComm() {
  if (EventCommConnection == nullptr) return 0;
  unsigned char body[kMsgMaxBody + 1];
  int length = kMsgMaxBody;
  if (CommPoll(EventCommConnection, &length, body) < 0) return 0;
  // Sending below reuses the endpoint's buffer: keep the header.
  const MSGHDR header = *EventCommConnection->header();
  const int client = header.dst_tag1 * 256 + header.dst_tag2;
  const uint16_t connection = ConnectionOfTags(header);
  const int type = header.msgtype;
  body[length] = '\0';
  const bool written = type == MSG_EVENT || type == MSG_NETEVENT || type == MSG_RF_PAGE || type == MSG_PHONE_PAGE ||
                       type == MSG_EMAIL || type == MSG_CLIENT_TEXT || type == MSG_RECORD_EVENT ||
                       type == MSG_ANNUN_UPDATE;
  // A record shorter than its type would be read past its end.
  if (written && CheckMessageBody(type, body, length) != 0) {
    DebugOut("EventIf CheckComm: message type %d with a body of %d bytes dropped\n", type, length);
    return 1;
  }
  const bool by_slot =
      type == MSG_EVENT || type == MSG_NETEVENT || type == MSG_CLIENT_TEXT || type == MSG_CLIENT_OFF;
  if (by_slot && !ForThisConnection(client, connection, type)) return 1;
  char text[kRecordTextSize];
  switch (type) {
    case MSG_EVENT:
      WriteEvent(client, reinterpret_cast<const EVTMSG*>(body));
      break;
    case MSG_NETEVENT: {
      if (SerializeNETEVTMSG(reinterpret_cast<const NETEVTMSG*>(body), text) != 0) {
        DebugOut("CheckComm: error serializing NETEVTMSG\n");
        break;
      }
      SendLine(client, "NETEVTMSG", text);
      int api = FindKind(kClientExtApi);
      if (api >= 0) SendLine(api, "NETEVTMSG", text);
      break;
    }
    case MSG_RF_PAGE:
    case MSG_PHONE_PAGE: {
      const bool rf = type == MSG_RF_PAGE;
      int target = rf ? TargetOrLog(kClientRfPager, "CheckComm: error finding active RFPager index\n")
                      : TargetOrLog(kClientPhoneOut, "CheckComm: error finding active PhoneOut index\n");
      if (target < 0) break;
      if (SerializeRFPAGE(reinterpret_cast<const RFPAGE*>(body), text) != 0) {
        DebugOut("CheckComm: error serializing RFPAGE\n");
        break;
      }
      SendLine(target, "RFPAGE", text);
      break;
    }
    case MSG_EMAIL: {
      int target = TargetOrLog(kClientSmtpPager, "CheckComm: error finding active SMTP index\n");
      if (target < 0) break;
      if (SerializeEMAIL(reinterpret_cast<const EMAIL*>(body), text) != 0) {
        DebugOut("CheckComm: error serializing EMAIL\n");
        break;
      }
      SendLine(target, "EMAIL", text);
      break;
    }
    case MSG_CLIENT_TEXT: {
      char line[kMsgMaxBody + 2];
      snprintf(line, sizeof line, "%s\n", reinterpret_cast<const char*>(body));
      SendText2(client, line);
      break;
    }
    case MSG_CLIENT_OFF:
      DebugOut("EventIf: received forceful disconnect message for client %d\n", client);
      CloseEventClient(client);
      break;
    case MSG_RECORD_EVENT: {
      int target = TargetOrLog(kClientEventWriter, "CheckComm: error finding active eventwriter index\n");
      if (target < 0) break;
      // Meant for the event writer that identified on the connection named.
      if (target != client) {
        DebugOut("EventIf CheckComm: message type %d for another connection of client %d dropped\n", type, client);
        break;
      }
      if (!ForThisConnection(target, connection, type)) break;
      if (SerializeRECORDEVT(reinterpret_cast<const RECORDEVT*>(body), text) != 0) {
        DebugOut("CheckComm: error serializing RECORDEVT\n");
        break;
      }
      SendLine(target, "RECORDEVT", text);
      break;
    }
    case MSG_ANNUN_UPDATE: {
      int target = TargetOrLog(kClientExtApi, "CheckComm: error finding active ExtAPI index\n");
      if (target < 0) break;
      if (SerializeANNUNUPDATE(reinterpret_cast<const ANNUNUPDATE*>(body), text) != 0) {
        DebugOut("CheckComm: error serializing ANNUNUPDATE\n");
        break;
      }
      SendLine(target, "ANNUNUPDATE", text);
      break;
    }
    default:
      DebugOut("EventIf CheckComm: unhandled message type %d\n", type);
      break;
  }
  return 1;
}

namespace {
// What the last idle wait found ready. The pass right after it skips the
// sources that were not: each would only be a failing system call, and an
// idle server wakes a hundred times a second.
struct WaitHints {
  bool valid = false;
  bool listener = false;
  bool clients = false;
  bool queue = false;
};
WaitHints g_hints;
// The longest wait when the sources cannot be watched.
constexpr int kUnwatchedWaitMs = 10;
// An idle service still looks round once a second: output left waiting
// without a wake-up of its own is never held for longer.
constexpr int kLongestIdleWaitMs = 1000;
}  // namespace

int EventIfPass(int listen_sock) {
  const WaitHints hints = g_hints;
  g_hints.valid = false;
  int work = (!hints.valid || hints.listener) ? EventIfAccept(listen_sock) : 0;
  if (!work && (!hints.valid || hints.clients)) work = EventIfReadClients();
  // Queue 20 is served on every pass, busy or not: clients that keep
  // sending must not hold back the screen and page lines of others.
  if (!hints.valid || hints.queue) hvQueueNotifyDrain(kQueueEvtif);
  for (int i = 0; i < kEventQueueBatch && CheckComm(); ++i) work = 1;
  // More stalled clients than one pass closes: the next pass, right after
  // the ready clients are served, closes the next ones.
  if (EventIfCloseStalledClients() == kEventClosesPerPass) work = 1;
  if (EventIfCloseUnidentified() > 0) work = 1;
  return work;
}

int EventIfIdleWaitMs() {
  ClockSource& clock = GetClockSource();
  const int64_t now = NowMs();
  int64_t due = -1;
  if (g_next_identify_due != INT64_MAX) due = g_next_identify_due > now ? g_next_identify_due - now : 0;
  if (g_waiting_clients == 0) {
    return clock.SleepMilliseconds(due >= 0 && due < kLongestIdleWaitMs ? due : kLongestIdleWaitMs);
  }
  const int stall_ms = GetSettings().client_stall_ms;
  for (int i = 0; i < kEventClientCount; ++i) {
    if (!g_write_interest[i]) continue;
    const int64_t left = g_output[i].StallDeadline(stall_ms) - now;
    if (due < 0 || left < due) due = left < 0 ? 0 : left;
  }
  return clock.SleepMilliseconds(due < kLongestIdleWaitMs ? due : kLongestIdleWaitMs);
}

void EventIfWaitForWork(int listen_sock, int timeout_ms) {
  if (!SyncReadiness(listen_sock)) {
    g_hints.valid = false;
    // Nothing to wake this wait: look again soon.
    poll(nullptr, 0, timeout_ms < 0 || timeout_ms > kUnwatchedWaitMs ? kUnwatchedWaitMs : timeout_ms);
    return;
  }
  // Level-triggered: what is ready stays ready for the pass that follows.
  epoll_event ready[64];
  const int n = epoll_wait(g_epoll, ready, 64, timeout_ms);
  WaitHints hints;
  hints.valid = n >= 0 && n < 64;
  for (int k = 0; k < n; ++k) {
    const uint32_t tag = ready[k].data.u32;
    if (tag == kListenTag) {
      hints.listener = true;
    } else if (tag == kQueueTag) {
      hints.queue = true;
    } else {
      hints.clients = true;
    }
  }
  g_hints = hints;
}

void eventif_service() {
  int listen_sock = GetServerSock(nullptr, GetSettings().event_port);
  if (listen_sock < 0) {
    DebugOut("EventIf: Error getting eventif socket\n");
    return;
  }
  EventCommConnection = OpenComm(kQueueEvtif);
  if (EventCommConnection == nullptr) {
    DebugOut("EventIf: Error opening comm connection\n");
    return;
  }
  EventIfReset();
  while (!ShuttingDown) {
    if (!EventIfPass(listen_sock)) EventIfWaitForWork(listen_sock, EventIfIdleWaitMs());
  }
}

void* eventif_main(void*) {
  eventif_service();
  return nullptr;
}
