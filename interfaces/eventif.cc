/*
 * Connects the event interface's socket clients to the message queue system. Sockets are attached
 * to slots in EventClients, and the state processor is sent EVTMSG events about them. CheckComm
 * polls the queue and turns each incoming message into a text line for the client it targets. Each
 * record carries a connection counter whose tag bytes travel in message headers, so a message
 * aimed at a slot whose socket has since been replaced is dropped. eventif_service opens the
 * listening socket and the comm connection and resets the table before looping over passes and
 * waits; every queue send in this file returns at once while EventCommConnection is null.
 */
#include "interfaces/eventif.h"

#include <cstdio>
#include <cstring>

#include "interfaces/eventif_internal.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/settings.h"
#include "state/simu.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"
#include "wire/serialize.h"

// Slots indexed by client id; a slot whose socket is -1 is free.
EventClient EventClients[kEventClientCount];
// Stays null until eventif_service opens it, which silences all queue sends.
CommConnection* EventCommConnection = nullptr;

using namespace eventif_internal;

namespace {

// Device addressed by the events of an indexed client.
struct DeviceTarget {
  uint8_t type;
  uint8_t line;
};

// Every kind other than the app and TV clients falls to the default target.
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

// Reads MyModule at each call and narrows it to eight bits.
uint8_t Module() { return static_cast<uint8_t>(MyModule.load()); }

}  // namespace

namespace eventif_internal {

// Depends on the app-to-KV730 kinds being numbered contiguously.
bool IsIndexedKind(int kind) { return kind >= kClientApp && kind <= kClientKV730; }

// Two contiguous kind ranges, so inserting a kind inside either range changes the result for it.
bool IsInterfaceProgram(int kind) {
  return (kind >= kClientInovonics && kind <= kClientMediaGateway) ||
         (kind >= kClientExtApi && kind <= kClientReportEmailer);
}

bool LocalOnlyKind(int kind) { return IsInterfaceProgram(kind) || kind == kClientPush || kind == kClientLcd; }

bool InRange(int client) { return client >= 0 && client < kEventClientCount; }

// Out-of-range ids count as not connected, so callers need no separate range check.
bool Connected(int client) { return InRange(client) && EventClients[client].socket != -1; }

// Returns the lowest live slot of that kind, or -1; while it lives, a second client of the same
// kind is never returned.
int FindKind(int kind) {
  for (int i = 0; i < kEventClientCount; ++i) {
    if (EventClients[i].socket != -1 && EventClients[i].kind == kind) return i;
  }
  return -1;
}

int64_t NowMs() { return GetClockSource().MonotonicMilliseconds(); }

// ---------------------------------------------------------------------------
// Events for the state processor.

EVTMSG CentralEvent(int32_t code, int32_t data1) {
  // Destination type, line, address and side are all 255; data2, data3 and priority stay zero from
  // the value-initialisation.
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

// Fails when the record's index lies outside 0..254, because the index becomes the one-byte
// destination address; an index of 300 returns false and nothing is sent. data1 carries the client
// slot, which SendSMEventWithPayload later uses to find the connection.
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

// The header names this queue and module as source and the SME queue with the event's own module,
// line and address as destination; the body is the raw EVTMSG.
void SendEvent(const EVTMSG& e, int src_tag1, int src_tag2) {
  if (EventCommConnection == nullptr) return;
  CommSendX(EventCommConnection, MSG_EVENT, kQueueEvtif, Module(), src_tag1, src_tag2, kQueueSme, e.dst_module,
            e.dst_line, e.dst_address, sizeof e, &e);
}

// Carries no client connection in its source tags.
void SendSMEvent(const EVTMSG& e) { SendEvent(e, 0); }

void SendClientEvent(int client, const EVTMSG& e) {
  // The tags come from the record's connection counter, so whatever comes back for this client can
  // be checked against the connection that is current then.
  const uint16_t connection = EventClients[client].connection;
  SendEvent(e, ConnectionTag1(connection), ConnectionTag2(connection));
}

// Body is the EVTMSG followed directly by the payload; any failed check logs and sends nothing.
void SendSMEventWithPayload(const EVTMSG& e, const void* payload, int length) {
  if (payload == nullptr) {
    DebugOut("SendSMEventWithPayload: payload is NULL!\n");
    return;
  }
  if (length < 0) {
    DebugOut("SendSMEventWithPayload: payload length %d < 0!\n", length);
    return;
  }
  // The total body, event plus payload, must fit in kMsgMaxBody, so the payload may be at most
  // kMsgMaxBody minus kEvtMsgSize.
  if (kEvtMsgSize + length > kMsgMaxBody) {
    DebugOut("SendSMEventWithPayload: payload length %d too large!\n", length);
    return;
  }
  if (EventCommConnection == nullptr) return;
  unsigned char body[kMsgMaxBody];
  memcpy(body, &e, sizeof e);
  memcpy(body + sizeof e, payload, static_cast<size_t>(length));
  // data1 is read as a client slot only when it is in range; otherwise the tags mark no
  // connection.
  const uint16_t connection = InRange(e.data1) ? EventClients[e.data1].connection : kNoConnection;
  CommSendX(EventCommConnection, MSG_EVENT_PAYLOAD, kQueueEvtif, Module(), ConnectionTag1(connection),
            ConnectionTag2(connection), kQueueSme, e.dst_module, e.dst_line, e.dst_address, kEvtMsgSize + length, body);
}

void SendDeviceEvent(int client, int32_t code, int32_t data2, int32_t data3, uint8_t flags) {
  EVTMSG e;
  if (DeviceEvent(client, code, data2, data3, flags, &e)) SendClientEvent(client, e);
}

// Destination module is this module, and both second tags are zero.
void SendToQueue(int msgtype, int dst_queue, int src_tag1, int dst_tag1, int length, const void* body) {
  if (EventCommConnection == nullptr) return;
  CommSendX(EventCommConnection, msgtype, kQueueEvtif, Module(), src_tag1, 0, dst_queue, Module(), dst_tag1, 0, length,
            body);
}

}  // namespace eventif_internal

namespace {

// Leaves index, guid and connection as they are; keeping connection lets the next attach advance
// the counter from it.
void FreeRecord(EventClient& c) {
  // The socket's number may come back at once for the next client of this
  // record: its readiness registration must go with it, and so must the
  // output that waited for the old connection.
  const int slot = static_cast<int>(&c - EventClients);
  ReleaseIo(slot);
  c.socket = -1;
  c.kind = kClientUnidentified;
  c.line[0] = '\0';
  c.overlong = 0;
  c.remote = 0;
  ForgetPeer(slot);
}

// "<word> <text>\n" to a client.
void SendLine(int client, const char* word, const char* text) {
  // The extra 32 bytes hold the word, space and newline; snprintf truncates anything longer.
  char line[kRecordTextSize + 32];
  snprintf(line, sizeof line, "%s %s\n", word, text);
  SendText2(client, line);
}

// A message for one client goes only to the connection it names. One for
// another connection on the slot (closed since, the slot perhaps taken by an
// unrelated client) is dropped, never redirected. Out-of-range ids and free
// records are logged where the message would be written.
bool ForThisConnection(int client, uint16_t connection, int type) {
  // A free or out-of-range slot passes this check.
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
  // Only media gateway clients get dial-event forms: DIALEVENTEX for audio streams and DIALEVENT
  // otherwise; every other client gets the EVTMSG form.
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

// Ids outside the table are ignored. Index and guid survive from the previous occupant until
// EventIfFreeRecord clears them.
void EventIfAttach(int client, int sock, bool remote) {
  if (!InRange(client)) return;
  EventClient& c = EventClients[client];
  c.socket = sock;
  SocketChanged(client);
  c.kind = kClientUnidentified;
  c.line[0] = '\0';
  c.overlong = 0;
  c.remote = remote ? 1 : 0;
  // Advancing the counter makes any queued message tagged for the slot's previous socket fail
  // ForThisConnection.
  c.connection = NextConnection(c.connection);
  StartIdentifyClock(client, remote);
}

// Unlike a close, this also clears the slot's index and guid.
void EventIfFreeRecord(int client) {
  if (!InRange(client)) return;
  EventClient& c = EventClients[client];
  FreeRecord(c);
  c.index = 0;
  c.guid[0] = '\0';
}

// Frees every slot first, then drops identification and readiness state for the whole table.
void EventIfReset() {
  for (EventClient& c : EventClients) {
    FreeRecord(c);
    c.index = 0;
    c.guid[0] = '\0';
  }
  ResetIdentification();
  ForgetReadiness();
}

// Indexed kinds report their going down as a device event. Other kinds in 1..kKindCount-1 send the
// central down code from kKinds. Any other kind sends no event.
void CloseEventClient(int client) {
  if (!Connected(client)) return;
  EventClient& c = EventClients[client];
  if (IsIndexedKind(c.kind)) {
    SendDeviceEvent(client, kClientDown);
  } else if (c.kind > 0 && c.kind < kKindCount) {
    SendClientEvent(client, CentralEvent(kKinds[c.kind].down, client));
  }
  // What waits goes out as far as the socket takes it now: a closing client
  // still gets the lines written to it before the close.
  SendWhatWaits(client);
  // The record and its readiness registration go while the socket is still
  // this thread's: once closed, its number may at once belong to a
  // descriptor another thread opened (a helper program's process handle).
  const int sock = c.socket;
  FreeRecord(c);
  CloseSock(sock);
}

// Returns 0 when there is no connection or nothing was polled, and 1 when a message was consumed,
// including one that was dropped.
int CheckComm() {
  if (EventCommConnection == nullptr) return 0;
  // One byte beyond the maximum body holds the terminator written after the data.
  unsigned char body[kMsgMaxBody + 1];
  // In: buffer capacity; out: length of the received body.
  int length = kMsgMaxBody;
  if (CommPoll(EventCommConnection, &length, body) < 0) return 0;
  // Sending below reuses the endpoint's buffer: keep the header.
  const MSGHDR header = *EventCommConnection->header();
  // The client id spans two tag bytes, high first: tags 1 and 4 give client 260.
  const int client = header.dst_tag1 * 256 + header.dst_tag2;
  const uint16_t connection = ConnectionOfTags(header);
  const int type = header.msgtype;
  // Terminates the body so MSG_CLIENT_TEXT can be formatted as a C string.
  body[length] = '\0';
  const bool written = type == MSG_EVENT || type == MSG_NETEVENT || type == MSG_RF_PAGE || type == MSG_PHONE_PAGE ||
                       type == MSG_EMAIL || type == MSG_CLIENT_TEXT || type == MSG_RECORD_EVENT ||
                       type == MSG_ANNUN_UPDATE;
  // A record shorter than its type would be read past its end.
  if (written && CheckMessageBody(type, body, length) != 0) {
    DebugOut("EventIf CheckComm: message type %d with a body of %d bytes dropped\n", type, length);
    return 1;
  }
  // These types go to the client named in the header; the rest find their target by kind.
  const bool by_slot = type == MSG_EVENT || type == MSG_NETEVENT || type == MSG_CLIENT_TEXT || type == MSG_CLIENT_OFF;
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
      // A copy also goes to the first live external API client.
      int api = FindKind(kClientExtApi);
      if (api >= 0) SendLine(api, "NETEVTMSG", text);
      break;
    }
    case MSG_RF_PAGE:
    case MSG_PHONE_PAGE: {
      const bool rf = type == MSG_RF_PAGE;
      // Both page types serialize as RFPAGE and differ only in the kind of client that receives
      // them.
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
      // The buffer holds a full body plus the newline and terminator.
      snprintf(line, sizeof line, "%s\n", reinterpret_cast<const char*>(body));
      SendText2(client, line);
      break;
    }
    case MSG_CLIENT_OFF:
      DebugOut("EventIf: received forceful disconnect message for client %d\n", client);
      // Sends the client's down event, flushes its output and frees the slot before closing the
      // socket.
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
      // Also requires the header's connection to match the event writer's current one.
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

void eventif_service() {
  // Listens on the configured event port.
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
  // The table must be reset after the comm connection opens, because releasing records may send.
  EventIfReset();
  while (!ShuttingDown) {
    // A pass that found no work is followed by a wait of at most the idle interval, so the
    // shutdown flag is rechecked regularly.
    if (!EventIfPass(listen_sock)) EventIfWaitForWork(listen_sock, EventIfIdleWaitMs());
  }
}

// Thread entry point matching the void* (void*) signature.
void* eventif_main(void*) {
  eventif_service();
  return nullptr;
}
