/*
 * Takes messages arriving on the state-machine connection, checks each body's length against its
 * message type, and turns them into engine events or passes them to hook functions. PollEvents
 * drains the connection, noting closed interface programs and client connections, hands each
 * message to HandleSmeMessage, then runs the queued events. Events still addressed to the 255
 * wildcard get a concrete line and address from the radio, monitor or foreign-device lookups
 * before dispatch. Dial requests become off-hook and digit events on a telephone port. App pages
 * are kept in a newest-first list of bounded length, each with a wrapping message id, while
 * CurrentEventSender names the sender of the message being handled.
 */
#include "state/intake.h"

#include <cstdlib>
#include <cstring>

#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/log_escape.h"
#include "state/annunciation.h"
#include "state/notices.h"
#include "state/sm_engine.h"
#include "state/trans_db.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/message_types.h"
#include "wire/serialize.h"
#include "wire/smdbmsg.h"

// Until this is set, PollEvents reads nothing and only runs the events already queued.
CommConnection* SMEConnSR = nullptr;
// Singly linked with the newest page at the head; entries come from calloc and are released by
// ClearAppPageList.
AppPageEntry* AppPageList = nullptr;
// Id for the next stored page; it wraps from 32767 to -32768 and goes back to 0 when the list is
// cleared.
int16_t NEXT_MESSAGE_ID = 0;
// Zero whenever no message is being handled.
int CurrentEventSender = 0;

namespace {

// Names the sender of the message being handled for as long as it is.
class SenderScope {
 public:
  // The destructor sets the sender back to 0, so every return path out of HandleSmeMessage clears
  // it.
  explicit SenderScope(int sender) { CurrentEventSender = sender; }
  ~SenderScope() { CurrentEventSender = 0; }
  SenderScope(const SenderScope&) = delete;
  SenderScope& operator=(const SenderScope&) = delete;
};

// Message bodies of these types must match these sizes exactly.
constexpr int kNetEventSize = 73;
constexpr int kStaDatSize = 16;
// A forwarded event is the event record followed by a fixed 64-byte payload.
constexpr int kForwardEventSize = kEvtMsgSize + 64;
// The poll buffer is sized to hold the largest message body.
constexpr int kPollRoom = kMsgMaxBody;
// Handled as a message type in HandleSmeMessage.
constexpr int kWallplateUpdate = 19;

using wire::kAppPage;
using wire::kTypeApp;
using wire::kTypeCentral;
using wire::kTypeForeignDevice;
using wire::kTypeMonitor;
// The ten digit codes run on from kDial0, so '7' maps to 1627 + 7 = 1634 and '9' to 1636, just
// below kDialStar.
constexpr int kOffHook = 1625;
constexpr int kDial0 = 1627;
constexpr int kDialStar = 1637;
constexpr int kDialPound = 1638;

// Both ends are inclusive.
struct CodeRange {
  int first;
  int last;
};

// Events that interface programs address by radio ID.
constexpr CodeRange kTransmitterCodes[] = {{352, 352},   {1003, 1003}, {1005, 1016}, {1018, 1018},
                                           {1020, 1025}, {1038, 1058}, {1065, 1069}};
// Events that interface programs address by foreign-device index.
constexpr CodeRange kForeignCodes[] = {{701, 715}, {801, 852}, {854, 893}, {906, 910}, {913, 914}, {917, 953}};

// Linear scan of the table. For example, code 1040 lies within {1038, 1058} and returns true,
// while 1017 falls between two ranges and returns false.
template <size_t N>
bool InRanges(const CodeRange (&ranges)[N], int code) {
  for (const CodeRange& r : ranges)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

// 255 in type, line and address together marks a destination that has not been resolved yet.
bool AddressedToAnyone(const EVTMSG* e) { return e->dst_type == 255 && e->dst_line == 255 && e->dst_address == 255; }

// Only the code and a Central destination on this module are set; every other field stays zero.
void QueueCentralEvent(int code) {
  EVTMSG e = {};
  e.type = code;
  e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.dst_type = kTypeCentral;
  QueueLocalEvent(&e);
}

void LogWrongLength(const char* what, int length, int expected) {
  DebugOut("StateMachine: got an %s but length is %d not %d\n", what, length, expected);
}

// Receiver notices go to Central before the event itself is looked at, so a
// supervision from an unregistered radio ID is still counted.
void ReceiverNotices(EVTMSG* e) {
  // A 1004 first queues 1029 and is rewritten to 1003, then falls through and also queues 1028, so
  // from here on it is handled as a 1003.
  switch (e->type) {
    case 1004:
      QueueCentralEvent(1029);
      e->type = 1003;
      [[fallthrough]];
    case 1003:
      QueueCentralEvent(1028);
      break;
    case 1039:
    case 1040:
      QueueCentralEvent(e->type);
      break;
    default:
      break;
  }
}

}  // namespace

// A function-local static gives one shared table, built on first use; its handlers stay empty
// until InstallIntakeHooks runs.
IntakeHooks& GetIntakeHooks() {
  static IntakeHooks hooks;
  return hooks;
}

// Returns -1 and leaves the outputs untouched when the port lookup fails; any output pointer may
// be null.
int MonitorIdToDevPortAddr(int monitor, int* type, int* line, int* address) {
  int l = 0, a = 0;
  if (MonitorPortAddress(monitor, &l, &a) != 0) return -1;
  if (type) *type = kTypeMonitor;
  if (line) *line = l;
  if (address) *address = a;
  return 0;
}

// Only wildcard destinations are rewritten. Events that are already addressed, or whose code is in
// no list, come back unchanged with 0, and -1 means a lookup failed, which makes HandleSmeMessage
// drop the event.
int FinalizeEventDestination(EVTMSG* e) {
  if (e == nullptr) return -1;
  const int code = e->type;
  // data1 carries the radio ID here; only line and address are replaced, and dst_type keeps its
  // value.
  if (InRanges(kTransmitterCodes, code)) {
    if (!AddressedToAnyone(e)) return 0;
    int hardware = 0, line = 0, address = 0;
    if (TransmitterIdToDevPortAddr(static_cast<uint32_t>(e->data1), &hardware, &line, &address) != 0) return -1;
    e->dst_line = static_cast<uint8_t>(line);
    e->dst_address = static_cast<uint8_t>(address);
    return 0;
  }
  // The monitor id is the low 16 bits of data1, so data1 0x00030007 resolves monitor 7; the type
  // is replaced as well.
  if (code == 354) {
    if (!AddressedToAnyone(e)) return 0;
    int type = 0, line = 0, address = 0;
    if (MonitorIdToDevPortAddr(e->data1 & 0xffff, &type, &line, &address) != 0) return -1;
    e->dst_type = static_cast<uint8_t>(type);
    e->dst_line = static_cast<uint8_t>(line);
    e->dst_address = static_cast<uint8_t>(address);
    return 0;
  }
  // Resolved only when the type is already a foreign device and line and address are both 255;
  // such events also get side 2.
  if (InRanges(kForeignCodes, code)) {
    if (e->dst_type != kTypeForeignDevice || e->dst_line != 255 || e->dst_address != 255) return 0;
    int line = 0, address = 0;
    if (ForeignPortAddress(e->data1, &line, &address) != 0) return -1;
    e->dst_line = static_cast<uint8_t>(line);
    e->dst_address = static_cast<uint8_t>(address);
    e->side = 2;
    return 0;
  }
  return 0;
}

// The queue is run after each dispatch, so the effects of one key land before the next one is
// sent.
void RunPhonePortEvent(int port, int code) {
  const uint8_t me = static_cast<uint8_t>(MyModule.load());
  EVTMSG e = {};
  e.type = code;
  e.src_module = me;
  e.dst_module = me;
  e.src_type = kTypeTelephonePort;
  e.dst_type = kTypeTelephonePort;
  e.src_line = static_cast<uint8_t>(port);
  e.dst_line = static_cast<uint8_t>(port);
  e.side = 2;
  DispatchEvent(&e, nullptr);
  RunQueuedEvents();
}

// Off-hook is always sent, even for null or empty text. Characters other than digits, '*' and '#'
// are logged and skipped, so "9#x" yields off-hook, 1636, 1638.
void RunDialSequence(int port, const char* text) {
  RunPhonePortEvent(port, kOffHook);
  if (text == nullptr) return;
  for (const char* c = text; *c != '\0'; ++c) {
    DebugOut("RunDialSequence: '%s'\n", EscapeForLog(std::string_view(c, 1)).c_str());
    if (*c >= '0' && *c <= '9') {
      RunPhonePortEvent(port, kDial0 + (*c - '0'));
    } else if (*c == '*') {
      RunPhonePortEvent(port, kDialStar);
    } else if (*c == '#') {
      RunPhonePortEvent(port, kDialPound);
    }
  }
}

// Works on a local copy so the text can be terminated without writing to the caller's buffer. The
// result goes back to the requester, which is both source and destination, with the text as the
// event data.
void DispatchSMDBResult(const void* result) {
  if (result == nullptr) return;
  SMDBMSG r;
  std::memcpy(&r, result, sizeof r);
  r.text[kSmdbTextSize - 1] = '\0';  // the answer is read as text
  EVTMSG e = {};
  e.type = r.result_event;
  e.src_type = r.requester_type;
  e.src_module = r.requester_module;
  e.src_line = r.requester_line;
  e.src_address = r.requester_address;
  e.dst_type = r.requester_type;
  e.dst_module = r.requester_module;
  e.dst_line = r.requester_line;
  e.dst_address = r.requester_address;
  e.side = 2;
  DispatchEvent(&e, r.text);
  RunQueuedEvents();
}

// Counts by walking the whole list.
int AppPageCount() {
  int n = 0;
  for (AppPageEntry* p = AppPageList; p != nullptr; p = p->next) ++n;
  return n;
}

// Frees every entry and restarts message ids at 0.
void ClearAppPageList() {
  while (AppPageList != nullptr) {
    AppPageEntry* next = AppPageList->next;
    std::free(AppPageList);
    AppPageList = next;
  }
  NEXT_MESSAGE_ID = 0;
}

// Below kAppPageListLimit a new zeroed entry is allocated; at the limit the tail, which is the
// oldest page, is detached and reused, so the count never grows past the limit. The read and
// deleted marks are cleared in both cases, and the new page then goes to the head.
void DispatchAppPage(const void* page) {
  if (page == nullptr) return;
  const int before = AppPageCount();
  DebugOut("DispatchAppPage: %d items before\n", before);
  AppPageEntry* entry = nullptr;
  if (before < kAppPageListLimit) {
    entry = static_cast<AppPageEntry*>(std::calloc(1, sizeof(AppPageEntry)));
    if (entry == nullptr) {
      DebugOut("DispatchAppPage: error allocating space for dispatched app page\n");
      return;
    }
  } else {
    // The oldest is the last: take it out and reuse it.
    AppPageEntry** link = &AppPageList;
    while (*link != nullptr && (*link)->next != nullptr) link = &(*link)->next;
    // Reached only when the list is empty although the count is at the limit.
    if (*link == nullptr) {
      DebugOut("DispatchAppPage: error finding tail\n");
      return;
    }
    entry = *link;
    *link = nullptr;
  }
  std::memcpy(&entry->page, page, sizeof entry->page);
  std::memset(entry->read, 0, sizeof entry->read);
  std::memset(entry->deleted, 0, sizeof entry->deleted);
  entry->message_id = NEXT_MESSAGE_ID;
  // The increment goes through uint16_t so that it wraps instead of overflowing a signed value.
  NEXT_MESSAGE_ID = static_cast<int16_t>(static_cast<uint16_t>(NEXT_MESSAGE_ID) + 1u);
  entry->next = AppPageList;
  AppPageList = entry;
  DebugOut("DispatchAppPage: %d items after\n", AppPageCount());

  // Announces the new page to app devices on this module, with 255 line and address on both sides.
  const uint8_t me = static_cast<uint8_t>(MyModule.load());
  EVTMSG e = {};
  e.type = kAppPage;
  e.src_type = kTypeApp;
  e.dst_type = kTypeApp;
  e.src_module = me;
  e.dst_module = me;
  e.src_line = 255;
  e.dst_line = 255;
  e.src_address = 255;
  e.dst_address = 255;
  e.side = 2;
  DispatchEvent(&e, nullptr);
  RunQueuedEvents();
}

// Returns 1 for nearly every message, including bad lengths and unknown types, and 0 only when an
// event's destination cannot be resolved, so PollEvents skips its queue run for that message. A
// negative sender stands for this module.
int HandleSmeMessage(int msgtype, int tag1, int tag2, const void* body, int length, int sender) {
  const unsigned char* bytes = static_cast<const unsigned char*>(body);
  if (sender < 0) sender = MyModule.load();
  const SenderScope scope(sender);
  switch (msgtype) {
    case MSG_EVENT: {
      if (length != kEvtMsgSize) {
        LogWrongLength("Event", length, kEvtMsgSize);
        return 1;
      }
      EVTMSG e;
      std::memcpy(&e, bytes, sizeof e);
      ReceiverNotices(&e);
      // Only events from this module with these codes are noted, after the receiver notices and
      // before destination resolution.
      if (sender == MyModule.load() && (e.type == 1561 || e.type == 1562)) NoteModuleBusEvent(e);
      if (FinalizeEventDestination(&e) != 0) return 0;
      DispatchEvent(&e, nullptr);
      return 1;
    }
    case MSG_NETEVENT: {
      if (length != kNetEventSize) {
        LogWrongLength("NetEvent", length, kNetEventSize);
        return 1;
      }
      // The hook receives its own copy of the body.
      unsigned char copy[kNetEventSize];
      std::memcpy(copy, bytes, sizeof copy);
      if (GetIntakeHooks().distribute_net_event) {
        GetIntakeHooks().distribute_net_event(copy, sender);
      } else {
        DebugOut("StateMachine: no handler for a NetEvent, dropped\n");
      }
      return 1;
    }
    // The length is checked and logged, but the body is not used further.
    case MSG_SME_UNUSED:
      if (length == kStaDatSize) {
        DebugOut("StateMachine: received StaDat for %d:%d!\n", tag1, tag2);
      } else {
        DebugOut("StateMachine: received StaDat but size not right, was %d should be 16\n", length);
      }
      return 1;
    case MSG_FOLLOW_EVENT: {
      if (length != kFollowEventSize) {
        DebugOut("StateMachine: got a FollowEvent but length is %d not %d\n", length, kFollowEventSize);
        return 1;
      }
      // Source module, line and address follow the 4-byte code.
      DebugOut("FollowEvent from %d:%d:%d\n", bytes[4], bytes[5], bytes[6]);
      unsigned char copy[kFollowEventSize];
      std::memcpy(copy, bytes, sizeof copy);
      if (GetIntakeHooks().handle_remote_follow_event) {
        GetIntakeHooks().handle_remote_follow_event(copy, sender);
      } else {
        DebugOut("StateMachine: no handler for a FollowEvent, dropped\n");
      }
      return 1;
    }
    case MSG_FORWARD_EVENT: {
      // A wrong length is dropped without a log line; the payload is the 64 bytes after the event.
      if (length != kForwardEventSize) return 1;
      EVTMSG e;
      std::memcpy(&e, bytes, sizeof e);
      DispatchEventWithPayload(&e, bytes + kEvtMsgSize, kForwardEventSize - kEvtMsgSize);
      return 1;
    }
    case MSG_DIAL_REQUEST: {
      if (length != kDialRequestSize) return 1;
      // Byte 0 is the port, and the remaining bytes are the dial text.
      const int port = bytes[0];
      char text[kDialRequestSize];
      std::memcpy(text, bytes + 1, kDialRequestSize - 1);
      text[kDialRequestSize - 1] = '\0';  // a full request carries no NUL of its own
      // The digits are the media gateway's: shown escaped, one line.
      DebugOut("StateMachine: received a dial request on port %d \"%s\"\n", port, EscapeForLog(text).c_str());
      // The port is the telephone port's line on this module (145-180).
      if (port < kTelephoneFirstPort || port > kTelephoneLastPort) {
        DebugOut("StateMachine: dial request for port %d dropped: no such port\n", port);
        return 1;
      }
      RunDialSequence(port, text);
      return 1;
    }
    case kWallplateUpdate:
      DebugOut("StateMachine: got a wallplate update (reponse) port %d\n", tag1);
      return 1;
    case MSG_SMDB_RESULT: {
      DebugOut("StateMachine: got an SMDBResult\n");
      if (length != kSmdbMsgSize) return 1;
      // Only requester_module is read here; DispatchSMDBResult copies the whole body for itself.
      const SMDBMSG* r = reinterpret_cast<const SMDBMSG*>(bytes);
      // Only answers to this module's own queries reach a device.
      if (r->requester_module != MyModule.load()) {
        DebugOut("StateMachine: SMDBResult for module %d dropped: not asked here\n", r->requester_module);
        return 1;
      }
      DispatchSMDBResult(bytes);
      return 1;
    }
    case MSG_APP_PAGE:
      DebugOut("StateMachine: got an AppPage\n");
      // Any other length is dropped without a log line.
      if (length == kAppPageSize) DispatchAppPage(bytes);
      return 1;
    case MSG_ANNUN_LIST: {
      if (length != kAnnunListSize) return 1;
      unsigned char copy[kAnnunListSize];
      std::memcpy(copy, bytes, sizeof copy);
      if (GetIntakeHooks().process_incoming_annun_list) {
        GetIntakeHooks().process_incoming_annun_list(copy, sender);
      } else {
        DebugOut("StateMachine: no handler for an AnnunList, dropped\n");
      }
      return 1;
    }
    case MSG_EVENT_PAYLOAD: {
      // Anything past the event record is payload and may be empty; for example, a length of
      // kEvtMsgSize + 10 gives a 10-byte payload.
      if (length < kEvtMsgSize) {
        LogWrongLength("Event", length, kEvtMsgSize);
        return 1;
      }
      EVTMSG e;
      std::memcpy(&e, bytes, sizeof e);
      DispatchEventWithPayload(&e, bytes + kEvtMsgSize, static_cast<size_t>(length - kEvtMsgSize));
      return 1;
    }
    default:
      DebugOut("StateMachine: unexpected message type %d\n", msgtype);
      return 1;
  }
}

// Returns 1 if at least one message was read. Polling repeats until CommPoll returns a negative
// value, with length reset to the full buffer room before each call.
int PollEvents() {
  int got = 0;
  if (SMEConnSR != nullptr) {
    alignas(8) unsigned char body[kPollRoom];
    for (;;) {
      int length = kPollRoom;
      if (CommPoll(SMEConnSR, &length, body) < 0) break;
      got = 1;
      const MSGHDR* h = SMEConnSR->header();
      // Only full-length events from the interface queue on this module are inspected here.
      if (h->msgtype == MSG_EVENT && h->src_queue == kQueueEvtif && h->src_module == MyModule.load() &&
          length == kEvtMsgSize) {
        // A program's connection closed: the slot may go to an unrelated
        // client next, so no interface id may name it any more.
        EVTMSG e;
        std::memcpy(&e, body, sizeof e);
        NoticeProgramDown(e);
        // An event the interface raised for a client names the client's
        // connection: what goes back to the slot is meant for that one.
        const uint16_t connection = ConnectionOfTags(*h);
        if (connection != kNoConnection) NoteClientConnection(e.data1, connection);
      }
      // The header's source module becomes the sender of the message.
      if (HandleSmeMessage(h->msgtype, h->dst_tag1, h->dst_tag2, body, length, h->src_module)) RunQueuedEvents();
    }
  }
  // Whatever the timers or the passes before queued is drained also when no
  // message came.
  RunQueuedEvents();
  return got;
}

// Must run before messages arrive; without it NetEvents, FollowEvents and AnnunLists are logged
// and dropped, and the engine has no SMDB result dispatcher.
void InstallIntakeHooks() {
  GetEngineHooks().dispatch_smdb_result = DispatchSMDBResult;
  GetIntakeHooks().distribute_net_event = DistributeNetEvent;
  GetIntakeHooks().handle_remote_follow_event = HandleRemoteFollowEvent;
  GetIntakeHooks().process_incoming_annun_list = ProcessIncomingAnnunList;
}
