#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "interfaces/eventif.h"
#include "interfaces/eventif_internal.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/hv_sock.h"
#include "platform/log_escape.h"
#include "platform/msghdr.h"
#include "platform/settings.h"
#include "wire/db_scan.h"
#include "wire/page_records.h"

// Connections taken and client identification: the CLIENT line, the kinds,
// and where each kind is accepted from.

using namespace eventif_internal;

namespace {

// Per record: the peer's address (host order) and, while it has not named
// its kind, when it must have (0: no deadline, a record set by hand).
uint32_t g_peer[kEventClientCount];
int64_t g_identify_by[kEventClientCount];
// No unidentified record is due before this (a lower bound; INT64_MAX: none).
int64_t g_next_identify_due = INT64_MAX;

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
  const char* what;     // in the accept log line
  const char* invalid;  // reply for an index outside 0-254
  const char* in_use;   // reply for an index held by another client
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

namespace eventif_internal {

void NoteAppToken(int client, const char* token) {
  const EventClient& c = EventClients[client];
  if (c.index < 0 || c.index >= kIndexCount) return;
  char(*tokens)[kPushTokenSize] = g_app_tokens[c.index];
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

void StartIdentifyClock(int client, bool remote) {
  // A connection from elsewhere must name its kind soon: idle ones would
  // hold records for ever. This machine's own programs are not timed (its
  // tools may hold a connection open unidentified).
  g_identify_by[client] = remote ? NowMs() + GetSettings().event_identify_ms : 0;
  if (remote && g_identify_by[client] < g_next_identify_due) g_next_identify_due = g_identify_by[client];
}

int64_t NextIdentifyDue() { return g_next_identify_due; }

void ForgetPeer(int slot) {
  g_peer[slot] = 0;
  g_identify_by[slot] = 0;
}

void ResetIdentification() {
  g_next_identify_due = INT64_MAX;
  memset(g_last_guid, 0, sizeof g_last_guid);
  memset(g_app_tokens, 0, sizeof g_app_tokens);
}

}  // namespace eventif_internal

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
