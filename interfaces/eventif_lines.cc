/*
 * Turns each complete line a client sends into an action. ProcessMessage splits off the first
 * word, finds its row in kClientLines with FindLine, and applies that row's rules in a fixed order
 * before its handler runs: it logs the sender, stops unidentified clients, refuses remote ones,
 * and checks the client's kind. Handlers parse their arguments with DBScanResult and then send a
 * device event, a central event or a queue message; some call Refused only after parsing. Every
 * check reads the client's record in EventClients, whose kind, remote flag and index the rest of
 * the interface fills in.
 */
#include <cstdint>
#include <cstring>

#include "interfaces/eventif.h"
#include "interfaces/eventif_internal.h"
#include "platform/debug_out.h"
#include "platform/flag_file.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/log_escape.h"
#include "platform/msghdr.h"
#include "state/simu.h"
#include "wire/codes.h"
#include "wire/db_scan.h"
#include "wire/message_types.h"
#include "wire/serialize.h"

using namespace eventif_internal;

namespace {

// ---------------------------------------------------------------------------
// Lines of identified clients.

// Event of a "D" key, or 0 for a key outside the table.
int32_t KeyEvent(int32_t key) {
  // The keypad keys arrive as these large codes. kKeypad1 through kKeypad9 are consecutive, so the
  // range check below maps them by offset. kKeypad0 lies just past kKeypad9, so it takes its own
  // case in the switch, as does kKeypadEnter.
  constexpr int32_t kKeypadEnter = 1073741912;
  constexpr int32_t kKeypad1 = 1073741913;
  constexpr int32_t kKeypad9 = 1073741921;
  constexpr int32_t kKeypad0 = 1073741922;
  // Digits and letters map by offset from kDial0 and kKeyA, and both cases of a letter give one
  // event. Worked: 'A' (65) gives kKeyA and 'z' (122) gives kKeyA + 25; the tests expect these as
  // 1640 and 1665.
  if (key >= '0' && key <= '9') return wire::kDial0 + (key - '0');
  if (key >= 'A' && key <= 'Z') return wire::kKeyA + (key - 'A');
  if (key >= 'a' && key <= 'z') return wire::kKeyA + (key - 'a');
  // kKeypad9 gives kDial0 + 1 + 8, the same event as '9'. kKeypad0, in the switch, gives kDial0,
  // as '0' does.
  if (key >= kKeypad1 && key <= kKeypad9) return wire::kDial0 + 1 + (key - kKeypad1);
  // Keys outside the ranges match by exact value. A carriage return, a line feed and the keypad
  // enter all give kKeyEnter, and 27 is the escape character. Anything else gives 0, for which
  // HandleKey sends no event.
  switch (key) {
    case ' ':
      return wire::kKeySpace;
    case '\r':
    case '\n':
    case kKeypadEnter:
      return wire::kKeyEnter;
    case '\b':
      return wire::kKeyBackspace;
    case 27:
      return wire::kKeyEscape;
    case kKeypad0:
      return wire::kDial0;
    default:
      return 0;
  }
}

// True only for exactly 64 hexadecimal digits of either case. The length test runs first, so a
// shorter or longer token fails before any character is looked at. The token must end in a NUL.
bool IsHexToken(const char* token) {
  if (strlen(token) != 64) return false;
  for (const char* p = token; *p != '\0'; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A client line: its word, the kinds it is for and its handler. A line from
// another kind is refused with one log line, either before its arguments
// are read or, where a malformed line is worth reporting whoever sent it,
// by its handler once they are.
struct ClientLine;
using LineHandler = void (*)(int client, char* args, const ClientLine& line);

// Chooses who calls Refused. For kFirst rows, ProcessMessage calls it before the handler. For
// kInHandler rows, the handler calls it after its arguments parse, so a malformed line logs its
// unpacking error whatever kind sent it.
enum class KindCheck {
  kFirst,      // before the handler runs
  kInHandler,  // the handler reads and checks its arguments first
};

// One row of kClientLines. FindLine returns a pointer into the table, and ProcessMessage reads the
// row's flags in the order names_sender, needs_kind, local_only, check.
struct ClientLine {
  const char* word;
  uint32_t kinds;  // one bit per EventClientKind the line is for
  KindCheck check;
  bool needs_kind;      // an unidentified client must name its kind first
  bool local_only;      // refused from a remote address
  const char* refusal;  // log for another kind, given the kind's number; nullptr: the shared one
  // Given the client, the text after the word and the row itself, so that a kInHandler handler can
  // pass the row on to Refused.
  LineHandler handle;
  bool names_sender = false;  // logged with its sender before any check
};

// Sets bit number kind of a mask. KindRange sets every bit from first to last inclusive, so
// KindRange(2, 4) is 4 + 8 + 16 = 28. Both are constexpr, so the masks below are fixed at compile
// time.
constexpr uint32_t KindBit(int kind) { return uint32_t{1} << kind; }
constexpr uint32_t KindRange(int first, int last) {
  uint32_t bits = 0;
  for (int kind = first; kind <= last; ++kind) bits |= KindBit(kind);
  return bits;
}
// Every kind number must be a valid shift count for a 32-bit mask.
static_assert(kKindCount <= 32);

// Every bit except the unidentified kind's, so a row with this mask is open to any kind an
// identified client can have.
constexpr uint32_t kAnyIdentified = ~KindBit(kClientUnidentified);
// Two runs of kind numbers. By the tests' table these are INOVONICS (1) through MG (10) and EXTAPI
// (17) through REPORTEMAILER (19), which takes in RONDISH (18) too. Any kind numbered inside
// either run counts here as an interface program.
constexpr uint32_t kInterfacePrograms =
    KindRange(kClientInovonics, kClientMediaGateway) | KindRange(kClientExtApi, kClientReportEmailer);
// Both monitor kinds send keys and answers. kScreens adds the app, for buttons and screen sizes.
constexpr uint32_t kMonitors = KindBit(kClientMonitorThin) | KindBit(kClientKV730);
constexpr uint32_t kScreens = KindBit(kClientApp) | kMonitors;

// A kind that cannot be shifted into the mask (below 0, or 32 and up) is allowed only by rows open
// to every identified kind. Otherwise the kind's own bit decides.
bool Allows(const ClientLine& line, int kind) {
  if (kind < 0 || kind >= 32) return line.kinds == kAnyIdentified;
  return (line.kinds & KindBit(kind)) != 0;
}

// The one "not for your kind" refusal: true (logged) when the client's kind
// may not send the line.
bool Refused(int client, const ClientLine& line) {
  const int kind = EventClients[client].kind;
  if (Allows(line, kind)) return false;
  // A row's own refusal is a format that takes the kind's number, as CLIENT's "already identified
  // as %d" does. Rows without one share the message that names the word.
  if (line.refusal != nullptr) {
    DebugOut(line.refusal, kind);
  } else {
    DebugOut("ProcessMessage: %s received from unsupported client\n", line.word);
  }
  return true;
}

// Parses before checking the kind, so a malformed B from any kind logs the unpacking error. An
// LCD's buttons 1 to 6 become central events. For other kinds, 0 to 49 are button presses, 50 to
// 149 are widget presses carrying n - 50, and 254 is a press outside any region. Worked: B 49
// gives kFirstButtonPress + 49, expected as 1257; B 60 gives kWidgetPress with 10.
void HandleButton(int client, char* args, const ClientLine& line) {
  int32_t n = 0;
  if (DBScanResult(args, "N", &n) != 0) {
    DebugOut("ProcessMessage: error unpacking B\n");
    return;
  }
  if (Refused(client, line)) return;
  // LCD buttons count from 1, so B 3 is kFirstLCDButton + 2. B 0 or B 7 from an LCD is only
  // logged.
  if (EventClients[client].kind == kClientLcd) {
    if (n >= 1 && n <= 6) {
      SendClientEvent(client, CentralEvent(wire::kFirstLCDButton + n - 1, client));
    } else {
      DebugOut("ProcessMessage: button index %d out of range\n", n);
    }
  } else if (n >= 0 && n <= 49) {
    SendDeviceEvent(client, wire::kFirstButtonPress + n);
  } else if (n >= 50 && n <= 149) {
    SendDeviceEvent(client, wire::kWidgetPress, n - 50);
  } else if (n == 254) {
    SendDeviceEvent(client, wire::kPressOnNoRegion);
  } else {
    DebugOut("ProcessMessage: button index %d out of range\n", n);
  }
}

// The payload is logged, escaped, before anything is parsed, so every N line is on record. The
// channel range is checked before the kind, so a monitor sending N 5 7 gets the range log rather
// than the unsupported one. Worked: N 2 7 gives kFirstNotification + 2 with 7 as data2.
void HandleNotification(int client, char* args, const ClientLine& line) {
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
  if (Refused(client, line)) return;
  SendDeviceEvent(client, wire::kFirstNotification + channel, value);
}

// Width and height go out as the event's two data values, for example S 1024 768 as 1024 and 768.
void HandleSize(int client, char* args, const ClientLine& line) {
  int32_t width = 0, height = 0;
  if (DBScanResult(args, "NN", &width, &height) != 0) {
    DebugOut("ProcessMessage: error unpacking S\n");
    return;
  }
  if (Refused(client, line)) return;
  SendDeviceEvent(client, wire::kScreenSize, width, height);
}

// Maps the key through KeyEvent and logs the pair either way. A key outside the table logs event 0
// and sends nothing.
void HandleKey(int client, char* args, const ClientLine& line) {
  int32_t key = 0;
  if (DBScanResult(args, "N", &key) != 0) {
    DebugOut("ProcessMessage: error unpacking D\n");
    return;
  }
  if (Refused(client, line)) return;
  const int32_t event = KeyEvent(key);
  DebugOut("ProcessMessage: D %d -> event %d\n", key, event);
  if (event != 0) SendDeviceEvent(client, event);
}

// Unlike N, the kind is checked before the range, so HK from a KV730 is refused whatever its
// value. Values 0 to 16 map to kFirstHardKey + v.
void HandleHardKey(int client, char* args, const ClientLine& line) {
  int32_t v = 0;
  if (DBScanResult(args, "N", &v) != 0) {
    DebugOut("ProcessMessage: error unpacking HK\n");
    return;
  }
  if (Refused(client, line)) return;
  if (v < 0 || v > 16) {
    DebugOut("ProcessMessage: HK sent with invalid value %d\n", v);
    return;
  }
  SendDeviceEvent(client, wire::kFirstHardKey + v);
}

// The token must be 64 hexadecimal digits. It is recorded with NoteAppToken and then sent after
// the event as a 65-byte payload: the 64 digits and their ending NUL. If DeviceEvent does not fill
// the event, no payload message goes out.
void HandlePushToken(int client, char* args, const ClientLine& line) {
  char* token = nullptr;
  if (DBScanResult(args, "S", &token) != 0) {
    DebugOut("ProcessMessage: error unpacking PT\n");
    return;
  }
  if (Refused(client, line)) return;
  if (!IsHexToken(token)) {
    DebugOut("ProcessMessage: invalid push token received from client\n");
    return;
  }
  NoteAppToken(client, token);
  EVTMSG e;
  if (DeviceEvent(client, wire::kPushTokenReceived, 0, 0, 0, &e)) SendSMEventWithPayload(e, token, 65);
}

// A malformed port returns without a log line. The peer's IPv4 address, as GetPeerAddress writes
// it into a uint32_t, is copied bit for bit into the signed data3, next to the port.
void HandleAudioEstablished(int client, char* args, const ClientLine& line) {
  int32_t port = 0;
  if (DBScanResult(args, "N", &port) != 0) return;
  if (Refused(client, line)) return;
  DebugOut("ProcessMessage: client audio established on %d\n", port);
  uint32_t address = 0;
  GetPeerAddress(EventClients[client].socket, &address);
  int32_t data3;
  memcpy(&data3, &address, sizeof data3);
  SendDeviceEvent(client, wire::kAppAudioPreconnected, port, data3);
}

// Takes nothing from the line. ShuttingDown is set before the state processor is woken, so the
// wake finds the flag already set.
void HandleShutdown(int, char*, const ClientLine&) {
  CreateFlagFile("reboot");  // a flag that cannot be made is logged; the server stops all the same
  ShuttingDown = 1;
  WakeStateProcessor();
}

// Queues the event the line describes. Only the low byte of the client id goes out as its source
// tag, so client 300 sends as 44.
void HandleEvent(int client, char* args, const ClientLine&) {
  EVTMSG e;
  if (DeserializeEVTMSG(args, &e) != 0) {
    DebugOut("ProcessMessage: error unpacking EVTMSG\n");
    return;
  }
  SendEvent(e, client % 256);
}

// Same path as EVTMSG, but starting from the DIALEVENT serialization.
void HandleDialEvent(int client, char* args, const ClientLine&) {
  EVTMSG e;
  if (DeserializeDIALEVENT(args, &e) != 0) {
    DebugOut("ProcessMessage: error unpacking DIALEVENT\n");
    return;
  }
  SendEvent(e, client % 256);
}

// Queued whole on the page queue, tagged with the client's low byte.
void HandlePage(int client, char* args, const ClientLine&) {
  PAGEMSG page;
  if (DeserializePAGEMSG(args, &page) != 0) {
    DebugOut("ProcessMessage: error unpacking PAGEMSG\n");
    return;
  }
  SendToQueue(MSG_PAGE, kQueuePage, client % 256, 0, sizeof page, &page);
}

void HandleForeignPage(int client, char* args, const ClientLine&) {
  FOREIGNPAGE page;
  if (DeserializeFOREIGNPAGE(args, &page) != 0) {
    DebugOut("ProcessMessage: error unpacking FOREIGNPAGE\n");
    return;
  }
  SendToQueue(MSG_FOREIGN_PAGE, kQueuePage, client % 256, 0, sizeof page, &page);
}

// Goes to the state processor's queue, with the request's own port passed alongside the client
// byte.
void HandleDialRequest(int client, char* args, const ClientLine&) {
  DIALREQUEST request;
  if (DeserializeDIALREQUEST(args, &request) != 0) {
    DebugOut("ProcessMessage: error unpacking DIALREQUEST\n");
    return;
  }
  SendToQueue(MSG_DIAL_REQUEST, kQueueSme, client % 256, request.port, sizeof request, &request);
}

// Only rows for unidentified clients reach this handler, so a second CLIENT line is refused with
// the row's own message.
void HandleIdentify(int client, char* args, const ClientLine&) { Identify(client, args); }

// The offline event is sent before the close, so it is queued ahead of the down event that the
// close raises.
void HandleGoingOffline(int client, char*, const ClientLine&) {
  DebugOut("ProcessMessage: client going offline\n");
  SendDeviceEvent(client, wire::kAppGoingOffline);
  CloseEventClient(client);
}

// Device events that take nothing from the line.
template <int32_t kCode>
void HandleDeviceEvent(int client, char*, const ClientLine&) {
  // kCode is fixed per table row, so R, H and A share this one body.
  SendDeviceEvent(client, kCode);
}

// Central event with 0 for the client, so the notice names no client.
void HandleNoSessions(int, char*, const ClientLine&) { SendSMEvent(CentralEvent(wire::kNoPushSessions, 0)); }

constexpr KindCheck kFirst = KindCheck::kFirst;
constexpr KindCheck kInHandler = KindCheck::kInHandler;

// FindLine takes the first row whose word matches, so each word appears once. Every row after
// CLIENT sets needs_kind. An unidentified client therefore gets past the identification check only
// with SHUTDOWN, EVTMSG and CLIENT, and the first two are then refused by kind. Only PAGEMSG and
// FOREIGNPAGE set names_sender.
constexpr ClientLine kClientLines[] = {
    // word, kinds, check, needs_kind, local_only, refusal, handler
    {"SHUTDOWN", kInterfacePrograms, kFirst, false, false, nullptr, HandleShutdown},
    {"EVTMSG", kInterfacePrograms, kFirst, false, false, nullptr, HandleEvent},
    {"CLIENT", KindBit(kClientUnidentified), kFirst, false, false,
     "ProcessMessage: client type already identified as %d!\n", HandleIdentify},
    // Pages come from the interface programs; displays page through the
    // server's own screens, which check the Staff right.
    {"PAGEMSG", kInterfacePrograms, kFirst, true, true, nullptr, HandlePage, true},
    {"FOREIGNPAGE", kInterfacePrograms, kFirst, true, true, nullptr, HandleForeignPage, true},
    {"DIALREQUEST", kAnyIdentified, kFirst, true, true, nullptr, HandleDialRequest},
    {"DIALEVENT", kAnyIdentified, kFirst, true, true, nullptr, HandleDialEvent},
    {"B", KindBit(kClientLcd) | kScreens, kInHandler, true, false, nullptr, HandleButton},
    {"N", KindBit(kClientApp), kInHandler, true, false, nullptr, HandleNotification},
    {"S", kScreens, kInHandler, true, false, nullptr, HandleSize},
    {"D", kMonitors, kInHandler, true, false, nullptr, HandleKey},
    {"HK", KindBit(kClientMonitorThin), kInHandler, true, false, nullptr, HandleHardKey},
    {"PT", KindBit(kClientApp), kInHandler, true, false, nullptr, HandlePushToken},
    {"AUNE", KindBit(kClientApp), kInHandler, true, false, nullptr, HandleAudioEstablished},
    {"R", KindBit(kClientApp), kFirst, true, false, nullptr, HandleDeviceEvent<wire::kScreenRedraw>},
    {"H", KindBit(kClientApp), kFirst, true, false, nullptr, HandleDeviceEvent<wire::kAppHidden>},
    {"A", kMonitors, kFirst, true, false, nullptr, HandleDeviceEvent<wire::kMonitorAnswer>},
    {"X", KindBit(kClientApp), kFirst, true, false, nullptr, HandleGoingOffline},
    {"NS", KindBit(kClientPush), kFirst, true, false, "ProcessMessage: received NS from unsupported client type %d\n",
     HandleNoSessions},
};

// A page reaches every pager it names: who sent each page line, taken or
// not, is on record.
void LogSender(int client, const char* word) {
  // Kind numbers 1 up to kKindCount - 1 are named from kKinds; 0 and anything out of range show as
  // unidentified. Indexed kinds add their index, as in "APP 7", and a remote client adds ",
  // remote".
  const EventClient& c = EventClients[client];
  const char* kind = c.kind > 0 && c.kind < kKindCount ? kKinds[c.kind].word : "unidentified";
  if (IsIndexedKind(c.kind)) {
    DebugOut("ProcessMessage: %s from client %d (%s %d%s)\n", word, client, kind, c.index, c.remote ? ", remote" : "");
  } else {
    DebugOut("ProcessMessage: %s from client %d (%s%s)\n", word, client, kind, c.remote ? ", remote" : "");
  }
}

// Linear search with strcmp, so words are case-sensitive. Returns nullptr for a word that no row
// has.
const ClientLine* FindLine(const char* word) {
  for (const ClientLine& line : kClientLines) {
    if (strcmp(word, line.word) == 0) return &line;
  }
  return nullptr;
}

}  // namespace

// The order of checks matters. The sender is logged before any refusal. An unidentified client is
// stopped before an unknown word is reported. The remote check runs before the kind check, so a
// remote display's PAGEMSG logs "refused from a remote address". A disconnected client or a null
// line is dropped without a log.
void ProcessMessage(int client, char* line) {
  if (!Connected(client) || line == nullptr) return;
  char* word = nullptr;
  char* args = nullptr;
  // The format splits the line into its first word and the rest. A line that does not parse is
  // logged and dropped.
  if (DBScanResult(line, "YR", &word, &args) != 0) {
    DebugOut("ProcessMessage: error parsing message type\n");
    return;
  }
  const ClientLine* row = FindLine(word);
  if (row != nullptr && row->names_sender) LogSender(client, row->word);
  // An unidentified client sending an unknown word gets this log, not the unhandled-type one.
  if (EventClients[client].kind == kClientUnidentified && (row == nullptr || row->needs_kind)) {
    DebugOut("ProcessMessage: client type not yet identified!\n");
    return;
  }
  if (row == nullptr) {
    DebugOut("ProcessMessage: unhandled message type %s\n", word);
    return;
  }
  // Pages to every pager and the telephone ports are for the interface
  // programs on this machine; a display elsewhere has no business with them.
  if (row->local_only && EventClients[client].remote) {
    DebugOut("ProcessMessage: %s refused from a remote address\n", word);
    return;
  }
  if (row->check == KindCheck::kFirst && Refused(client, *row)) return;
  row->handle(client, args, *row);
}
