// The message types that travel on the queues: body size, record, writers
// and readers, and which of them the module bus carries to other modules.
#pragma once

enum MessageType : int {
  MSG_EVENT = 0,           // EVTMSG, 40
  MSG_NETEVENT = 1,        // NETEVTMSG, 73
  MSG_DB_REQUEST = 2,      // text: number, blank, statement
  MSG_DB_RESULT = 3,       // text: 1 or 0, blank, result
  MSG_DB_UNUSED = 4,       // no writer; the database server logs it
  MSG_SME_UNUSED = 5,      // no writer; the state processor logs it
  MSG_PAGE = 7,            // PAGEMSG, 259
  MSG_AUDIO = 9,           // AM_MSG, 124
  MSG_FOLLOW_EVENT = 10,   // FollowEvent, 71
  MSG_FORWARD_EVENT = 11,  // EVTMSG + 64-byte payload, 104
  MSG_NAME_LOOKUP = 12,    // NameLookup, 39
  MSG_RF_PAGE = 13,        // RFPAGE for the RF pager, 164
  MSG_PHONE_PAGE = 14,     // RFPAGE for the phone line, 164
  MSG_EMAIL = 15,          // EMAIL, 365
  MSG_FOREIGN_PAGE = 16,   // FOREIGNPAGE, 162
  MSG_DIAL_REQUEST = 17,   // DIALREQUEST, 32
  MSG_SME_UNUSED2 = 19,    // no writer; the state processor logs it
  MSG_CLIENT_TEXT = 20,    // text: screen, LCD-panel or push lines for one client
  MSG_SMDB_QUERY = 24,     // SMDBMSG, 496
  MSG_SMDB_RESULT = 25,    // SMDBMSG, 496
  MSG_QUICK_PAGE = 26,     // QuickPage, 52
  MSG_APP_PAGE = 27,       // AppPage, 204
  MSG_KEEPALIVE = 28,      // module-bus wire only, never queued
  MSG_ANNUN_LIST = 29,     // AnnunList, 497
  MSG_CLIENT_OFF = 31,     // 1 byte: force one event-interface client off
  MSG_EVENT_PAYLOAD = 32,  // EVTMSG + n bytes of payload
  MSG_RECORD_EVENT = 33,   // RECORDEVT, 98
  MSG_ANNUN_UPDATE = 34,   // ANNUNUPDATE, 136
};

enum class BodyKind {
  kFixed,         // exactly body_size bytes
  kText,          // text ended by a NUL inside the body
  kAny,           // any length
  kEventPayload,  // body_size (40) bytes or more
};

struct MessageTypeInfo {
  int msgtype;
  BodyKind kind;
  int body_size;        // bytes for kFixed, the minimum for kEventPayload, else 0
  const char* record;   // what the body holds
  const char* writers;  // who sends it, from which queue, to which queue
  const char* readers;
  bool module_bus;  // carried to other modules
};

constexpr int kMessageTypeRows = 28;
extern const MessageTypeInfo MESSAGE_TYPES[kMessageTypeRows];

// The row of msgtype, or NULL for a type that is not used.
const MessageTypeInfo* FindMessageType(int msgtype);
// True when the module bus carries msgtype to other modules.
bool CarriedByModuleBus(int msgtype);
// 0 when a body of length bytes fits msgtype, else -1 (a reader skips such a
// message). body may be NULL except for text types.
int CheckMessageBody(int msgtype, const void* body, int length);
