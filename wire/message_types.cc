/*
 * Holds the table of message types used on the queues, one row per used type. Each row gives the
 * body kind and size, descriptive writer and reader texts, and a module-bus flag. FindMessageType
 * scans the table by type number, and CarriedByModuleBus and CheckMessageBody both go through it,
 * so a type without a row is neither carried nor accepted. CheckMessageBody rejects a negative
 * length or one over kMsgMaxBody before it applies the row's body kind.
 */
#include "wire/message_types.h"

#include <cstring>

#include "platform/msghdr.h"

// FindMessageType returns the first row with a matching msgtype, so each type number must appear
// once. The numbers in the writer texts are queues, as "from (queue) -> to queue".
const MessageTypeInfo MESSAGE_TYPES[kMessageTypeRows] = {
    {MSG_EVENT, BodyKind::kFixed, 40, "EVTMSG event",
     "state processor actions, audio manager, paging engine overflow (9, 16, 13) -> 9 of the "
     "event's module; event interface (20, client slot in src_tag1) -> 9; database time update "
     "and time-server actions (8, 9) -> 7 of this module; module bus (7) -> 9; interface-program "
     "senders (9) -> 20, client slot in the destination tags",
     "PollEvents; ProcessLocalMessage; CheckComm", true},
    {MSG_NETEVENT, BodyKind::kFixed, 73, "NETEVTMSG",
     "NetBroadcastNetEvent, NetSendNetEvent (9) -> 9; SendNetEventToAutoPager (9) -> 13, tags "
     "255 255; SendNetEventToEventWriter, SendNetEventToAutoTester, "
     "SendNetEventToCentralMonitoring (9) -> 20",
     "PollEvents; paging engine; CheckComm", true},
    {MSG_DB_REQUEST, BodyKind::kText, 0, "database request: number, blank, statement",
     "ClientSend (10) -> 8 of a given module; SendMsgToDB (17) -> 8; SendDBQuery (18, client "
     "slot in src_tag2) -> 8; paging engine's handle (14) -> 8",
     "ProcessDBRequests", true},
    {MSG_DB_RESULT, BodyKind::kText, 0, "database result: 1 or 0, blank, result text",
     "SendQueryResponse (8) -> the request's src_queue and src_module, tags = its source tags",
     "ClientPoll (10); audio manager (17); PollDBResult (18); paging engine (14)", true},
    {MSG_DB_UNUSED, BodyKind::kAny, 0, "none", "no writer", "ProcessDBRequests logs it", true},
    {MSG_SME_UNUSED, BodyKind::kFixed, 16, "none", "no writer", "PollEvents logs it", false},
    {MSG_PAGE, BodyKind::kFixed, 259, "PAGEMSG", "event interface (20) -> 13", "paging engine", true},
    {MSG_AUDIO, BodyKind::kFixed, 124, "AM_MSG", "state processor (9), audio manager (16) -> 16 of the target module",
     "audio manager", true},
    {MSG_FOLLOW_EVENT, BodyKind::kFixed, 71, "FollowEvent",
     "NetSendFollowEvent, NetBroadcastFollowEvent (9) -> 9 of one or every other module", "PollEvents", true},
    {MSG_FORWARD_EVENT, BodyKind::kFixed, 104, "EVTMSG + 64-byte payload", "no writer on the queues",
     "PollEvents (dispatched with the payload)", true},
    {MSG_NAME_LOOKUP, BodyKind::kFixed, 39, "NameLookup", "BroadcastNameLookup (9) -> 8 of every other module",
     "ProcessDBRequests (answers with type 0 to the requester's queue 9)", true},
    {MSG_RF_PAGE, BodyKind::kFixed, 164, "RFPAGE for the RF pager", "paging engine (13) -> 20", "CheckComm", false},
    {MSG_PHONE_PAGE, BodyKind::kFixed, 164, "RFPAGE for the phone line", "paging engine (13) -> 20", "CheckComm",
     false},
    {MSG_EMAIL, BodyKind::kFixed, 365, "EMAIL", "paging engine (13) -> 20", "CheckComm", false},
    {MSG_FOREIGN_PAGE, BodyKind::kFixed, 162, "FOREIGNPAGE", "event interface (20) -> 13", "paging engine", false},
    {MSG_DIAL_REQUEST, BodyKind::kFixed, 32, "DIALREQUEST", "event interface (20) -> 9", "PollEvents", false},
    {MSG_SME_UNUSED2, BodyKind::kAny, 0, "none", "no writer", "PollEvents logs it", false},
    {MSG_CLIENT_TEXT, BodyKind::kText, 0, "screen, LCD-panel or push command lines for one client",
     "state processor (9) -> 20, client slot in the destination tags", "CheckComm writes the text to that client",
     false},
    {MSG_SMDB_QUERY, BodyKind::kFixed, 496, "SMDBMSG query", "SendSMDBQuery (9) -> 8 of the target module",
     "ProcessDBRequests", true},
    {MSG_SMDB_RESULT, BodyKind::kFixed, 496, "SMDBMSG result", "database server (8) -> 9 of the requesting module",
     "PollEvents", true},
    {MSG_QUICK_PAGE, BodyKind::kFixed, 52, "QuickPage", "rtSendPage, rtSendDialedPage (9) -> 13 of the target module",
     "paging engine", true},
    {MSG_APP_PAGE, BodyKind::kFixed, 204, "AppPage", "paging engine (13) -> 9", "PollEvents", false},
    {MSG_KEEPALIVE, BodyKind::kFixed, 0, "module-bus keep-alive", "module bus wire only, never queued", "none", false},
    {MSG_ANNUN_LIST, BodyKind::kFixed, 497, "AnnunList",
     "rtSendRemoteAnnunciationNotifications (9) -> 9 of another module, tags 255 255", "PollEvents", true},
    {MSG_CLIENT_OFF, BodyKind::kFixed, 1, "force one event-interface client off",
     "rtDisconnectApp (9) -> 20, client slot in the destination tags", "CheckComm closes that client", false},
    {MSG_EVENT_PAYLOAD, BodyKind::kEventPayload, 40, "EVTMSG + payload of n bytes", "event interface (20) -> 9",
     "PollEvents (a body under 40 bytes is logged and dropped)", false},
    {MSG_RECORD_EVENT, BodyKind::kFixed, 98, "RECORDEVT", "SendRecordEvent (9) -> 20", "CheckComm", true},
    {MSG_ANNUN_UPDATE, BodyKind::kFixed, 136, "ANNUNUPDATE", "rtSendPairedMasterAnnunciation (9) -> 20", "CheckComm",
     false},
};

const MessageTypeInfo* FindMessageType(int msgtype) {
  // The scan is linear over all kMessageTypeRows rows; no row is reached for numbers such as 6 or
  // -1.
  for (const MessageTypeInfo& row : MESSAGE_TYPES) {
    if (row.msgtype == msgtype) return &row;
  }
  return nullptr;
}

bool CarriedByModuleBus(int msgtype) {
  const MessageTypeInfo* row = FindMessageType(msgtype);
  // A type with no row is never carried.
  return row != nullptr && row->module_bus;
}

int CheckMessageBody(int msgtype, const void* body, int length) {
  const MessageTypeInfo* row = FindMessageType(msgtype);
  // The length bound applies to every kind, so even a kAny body fails here; a body of 499 bytes
  // for MSG_DB_UNUSED is rejected.
  if (row == nullptr || length < 0 || length > kMsgMaxBody) return -1;
  switch (row->kind) {
    case BodyKind::kFixed:
      // The body must be exactly the size: an MSG_EVENT of 40 bytes passes, and 39 or 41 fail.
      return length == row->body_size ? 0 : -1;
    case BodyKind::kEventPayload:
      // body_size is a minimum here: 40 bytes or more pass, and 39 fails.
      return length >= row->body_size ? 0 : -1;
    case BodyKind::kAny:
      return 0;
    case BodyKind::kText:
      // A text body needs at least its NUL byte, so a null or empty body cannot hold one.
      if (body == nullptr || length == 0) return -1;
      // memchr searches only within length, so the NUL must lie inside the body. "1 select" passes
      // with length 9, which includes its NUL, but would fail with length 8.
      return std::memchr(body, '\0', static_cast<size_t>(length)) != nullptr ? 0 : -1;
  }
  // Reached only for a kind value outside the four enumerators.
  return -1;
}
