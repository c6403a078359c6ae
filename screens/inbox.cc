// The app's message screens: the history and one message drawn from the
// app's inbox, the selection, the read and deleted marks, and a message's
// sender or group taken over as the target of a reply page or a talk
// request.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "screens/screen_data.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/inbox.h"
#include "wire/codes.h"

namespace {

// The bound passed to SetBit for each entry's per-app read and deleted maps.
constexpr int kAppMapBits = 256;
constexpr int kColourUnread = 0xFFFFFF;
constexpr int kColourUnreadWaiting = 0xFF0000;
constexpr int kIconUnread = 13;
constexpr int kIconAllRead = 12;
using wire::kMessagesRead;

// Copies at most `length` characters, cut to the provider buffer, and always reports success with
// 0.
int Text(char* out, const char* text, size_t length) {
  snprintf(out, kProviderTextSize, "%.*s", static_cast<int>(length), text);
  return 0;
}
int Text(char* out, const char* text) { return Text(out, text, std::strlen(text)); }

// The page text need not end in a NUL, so its length is bounded by the field.
int PageText(char* out, const AppPageEntry* e) {
  return Text(out, e->page.text, strnlen(e->page.text, sizeof e->page.text));
}

// Without screen data the history reads from slot 0.
int Scroll(const Device* device) {
  const ScreenDeviceData* data = ScreenData(device);
  return data != nullptr ? data->scroll : 0;
}

// The selected message while it is still in the inbox, else NULL.
AppPageEntry* Selected(const Device* device) {
  const ScreenDeviceData* data = ScreenData(device);
  // Looked up by id on every call, so a deleted message no longer resolves and every view provider
  // falls back to -1.
  return data != nullptr ? GetMessageByID(device, data->selected_message) : nullptr;
}

// A reply button's text while a message is selected and `shown` holds for it.
template <class Shown>
int ReplyButton(const Device* device, char* out, const char* text, Shown shown) {
  const AppPageEntry* e = Selected(device);
  // -1 from a provider hides the button.
  if (e == nullptr || !shown(e->page)) return -1;
  return Text(out, text);
}

// Finds the sender's display name by kind; a station sender is first mapped to its location.
// Returns an empty string when the kind is unknown or the lookup does not return 0.
std::string SenderName(const AppPage& page) {
  char name[131] = {};
  int found = -1;
  switch (page.sender_kind) {
    case kPageSenderStation: {
      const int location = StationLocation(page.sender_module, page.sender_index);
      if (location >= 0) found = GetLocationName(location, name);
      break;
    }
    case kPageSenderStaff:
      found = GetStaffName(page.sender_index, name);
      break;
    case kPageSenderMonitor:
      found = MonitorName(page.sender_index, name);
      break;
    case kPageSenderApp:
      found = MobileAppName(page.sender_index, name);
      break;
    default:
      break;
  }
  if (found != 0) return "";
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace

// ---------------------------------------------------------------- providers

int MessageHistoryText(Device* device, Machine*, char* out, intptr_t arg) {
  // Slot `arg` counts from the scroll offset; at scroll 0, slot 0 is the newest message.
  const AppPageEntry* e = NthMessage(device, Scroll(device) + static_cast<int>(arg));
  return e != nullptr ? PageText(out, e) : -1;
}

int MessageHistoryColor(Device* device, Machine*, intptr_t arg) {
  const AppPageEntry* e = NthMessage(device, Scroll(device) + static_cast<int>(arg));
  // Only a message this app has not read gets the unread colour; an empty slot gets grey too.
  return e != nullptr && !MessageReadBy(e, InboxAppIndex(device)) ? kColourUnread : kColourLightGrey;
}

int MessagesColor(Device* device, Machine*, intptr_t) {
  return NthUnreadMessage(device, 0) != nullptr ? kColourUnreadWaiting : kColourLightGrey;
}

int MessagesIcon(Device* device, Machine*, intptr_t) {
  return NthUnreadMessage(device, 0) != nullptr ? kIconUnread : kIconAllRead;
}

int ScrollDownMessageHistory(Device* device, Machine*, char* out, intptr_t arg) {
  // The scroll-down button stays (empty text) only while a message lies at slot `arg` past the
  // scroll. E.g. with two messages at scroll 0, slot 1 shows it and slot 2 does not.
  if (NthMessage(device, Scroll(device) + static_cast<int>(arg)) == nullptr) return -1;
  return Text(out, "");
}

int SelectedMessageText(Device* device, Machine*, char* out, intptr_t) {
  const AppPageEntry* e = Selected(device);
  return e != nullptr ? PageText(out, e) : -1;
}

int SelectedMessageSender(Device* device, Machine*, char* out, intptr_t) {
  const AppPageEntry* e = Selected(device);
  if (e == nullptr) return -1;
  const std::string name = SenderName(e->page);
  if (name.empty()) return -1;
  return Text(out, name.c_str());
}

int SelectedMessageTextTime(Device* device, Machine*, char* out, intptr_t) {
  const AppPageEntry* e = Selected(device);
  if (e == nullptr) return -1;
  const time_t at = e->page.time;
  struct tm tm = {};
  // The time is taken as UTC: 1760003640 shows as 2025-10-09 09:54.
  if (gmtime_r(&at, &tm) == nullptr) return -1;
  snprintf(out, kProviderTextSize, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min);
  return 0;
}

int LabelForKnownSender(Device* device, Machine*, char* out, intptr_t) {
  // Shown for any sender kind but none, even when SenderName finds no name.
  return ReplyButton(device, out, "Sender", [](const AppPage& p) { return p.sender_kind != kPageSenderNone; });
}

int MessageReply(Device* device, Machine*, char* out, intptr_t) {
  return ReplyButton(device, out, "Reply", [](const AppPage& p) { return p.sender_kind == kPageSenderStaff; });
}

int MessageReplyTalk(Device* device, Machine*, char* out, intptr_t) {
  return ReplyButton(device, out, "Talk", [](const AppPage& p) { return p.sender_kind == kPageSenderStation; });
}

int MessageReplyGroup(Device* device, Machine*, char* out, intptr_t) {
  return ReplyButton(device, out, "Reply Group", [](const AppPage& p) {
    // Offered for group, all-staff and group-and-second targets.
    return p.target_kind == kPageTargetGroup || p.target_kind == kPageTargetAllStaff ||
           p.target_kind == kPageTargetGroupAndSecond;
  });
}

// ---------------------------------------------------------------- actions

void rtSelectMessageToView(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  // A slot with no message leaves the old selection in place.
  const AppPageEntry* e = NthMessage(device, Scroll(device) + static_cast<int>(a1));
  if (data == nullptr || e == nullptr) return;
  data->selected_message = MessageId(e);
}

void rtMarkSelectedMessageRead(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // Marks the message read for this app alone; the event is queued even when nothing is selected.
  if (AppPageEntry* e = Selected(device)) SetBit(e->read, InboxAppIndex(device), kAppMapBits);
  rtQueueEvent(device, machine, kMessagesRead, 0, 0);
}

void rtDeleteReadMessages(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const int app = InboxAppIndex(device);
  // A device without an app index has no inbox. Only this app's deleted bit is set, so other apps
  // still see the page and the list keeps it.
  if (app < 0) return;
  for (AppPageEntry* e = AppPageList; e != nullptr; e = e->next)
    if (MessageReadBy(e, app)) SetBit(e->deleted, app, kAppMapBits);
}

void rtSaveSenderAsPageTarget(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  const AppPageEntry* e = Selected(device);
  if (data == nullptr || e == nullptr) return;
  // A reply always goes to staff, indexed by the page's sender.
  data->page_target_kind = kPageTargetStaff;
  data->page_target_index = e->page.sender_index;
}

void rtSaveSelectedMessageGroupAsPageTarget(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  const AppPageEntry* e = Selected(device);
  if (data == nullptr || e == nullptr) return;
  data->page_target_kind = e->page.target_kind;
  data->page_target_index = e->page.target_index;
  // original_sender is carried along with the group target.
  data->original_sender = e->page.original_sender;
}

void rtSaveSenderAsDialTarget(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  const AppPageEntry* e = Selected(device);
  // Only a station sender can be dialled back.
  if (data == nullptr || e == nullptr || e->page.sender_kind != kPageSenderStation) return;
  SavedSource& s = data->source;
  s.kind = 2;
  s.type = 50;
  s.module = e->page.sender_module;
  s.line = static_cast<uint8_t>(e->page.sender_index / 32);
  s.address = static_cast<uint8_t>(e->page.sender_index % 32);
  DebugOut("SaveSenderAsDialTarget: master module %d, line %d, address %d\n", s.module, s.line, s.address);
}
