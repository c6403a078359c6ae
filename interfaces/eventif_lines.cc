#include <cstdint>
#include <cstring>

#include "interfaces/eventif.h"
#include "interfaces/eventif_internal.h"
#include "interfaces/serialize.h"
#include "platform/db_scan.h"
#include "platform/debug_out.h"
#include "platform/flag_file.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/log_escape.h"
#include "platform/message_types.h"
#include "platform/msghdr.h"
#include "state/simu.h"

using namespace eventif_internal;

namespace {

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
      SendDeviceEvent(client, 1208 + n);
    } else if (n >= 50 && n <= 149) {
      SendDeviceEvent(client, 1278, n - 50);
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

}  // namespace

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
