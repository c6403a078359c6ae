// The mobile app's presence, push token, options, pings and its three
// notifications (first call, first fault, newest unread message), shown on
// the app as N lines while it is connected and pushed through the push
// relay as PN lines while it holds a token. State processor thread only.
#include "screens/mobile_app.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/debug_out.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/calls.h"
#include "state/devdb.h"
#include "state/intake.h"
#include "state/notices.h"
#include "wire/codes.h"
#include "wire/message_types.h"

namespace {

using wire::kMayGoOffline;
using wire::kMessagesRead;
using wire::kOnlineWithToken;
using wire::kTimeoutEnabled;
using wire::kTokenCleared;
using wire::kTokenSaved;
constexpr int kTokenLength = 64;
constexpr int kMapBits = 256;

constexpr int kChannelCall = 0;
constexpr int kChannelFault = 1;
constexpr int kChannelMessage = 2;
constexpr int kChannelStatus = 3;
constexpr int kMessageTrack = 5;
constexpr uint8_t kNoFaultType = 255;

// The device address is used directly as the app's bit index into app maps, read maps and
// push_owed; HasBit checks its own range, and every array write below checks 0..255 first.
int AppIndex(const Device* device) { return device->address; }

// Bit 10, for example, is byte 1 under mask 1 << 2; an index below 0 or from 256 up reads as unset
// rather than touching memory.
bool HasBit(const uint8_t* map, int bit) {
  return bit >= 0 && bit < kMapBits && (map[bit / 8] & (1u << (bit % 8))) != 0;
}

// The eight-character name need not end in a NUL, so strnlen stops at 8 and a full name keeps all
// eight characters.
std::string Name8(const char (&name)[8]) { return std::string(name, strnlen(name, sizeof name)); }

// The first call or fault of the list that is assigned to this app.
const ANNUNEVT* FirstAssigned(const LCell* list, int app) {
  for (const LCell* cell = list; cell != nullptr; cell = cell->next) {
    const auto* record = static_cast<const ANNUNEVT*>(cell->item);
    if (HasBit(record->app_map, app)) return record;
  }
  return nullptr;
}

// These six fields decide whether a notification has changed; the type keeps only the low byte of
// data1, so 300 is stored as 44.
NotifiedEvent MemoryOf(const ANNUNEVT& record) {
  const EVTMSG& e = record.net.event;
  NotifiedEvent n{};
  n.module = e.src_module;
  n.line = e.src_line;
  n.address = e.src_address;
  n.side = e.side;
  n.type = static_cast<uint8_t>(e.data1);
  n.start_time = e.time;
  return n;
}

bool SameEvent(const NotifiedEvent& a, const NotifiedEvent& b) {
  return a.module == b.module && a.line == b.line && a.address == b.address && a.side == b.side && a.type == b.type &&
         a.start_time == b.start_time;
}

// All fields zero except the type: this is the "nothing notified" marker, type 0 for calls and
// kNoFaultType for faults.
NotifiedEvent NoEvent(uint8_t type) {
  NotifiedEvent n{};
  n.type = type;
  return n;
}

// Show and clear lines are only appended here; each caller flushes with Flush782Text once it has
// appended all its lines, so a clear and a show go out together.
void ShowLine(Device* device, int channel, int track, const std::string& text) {
  AppendScreenLine(device, NotifyLine(channel, true, track, text));
}
void ClearChannel(Device* device, int channel) { AppendScreenLine(device, NotifyLine(channel, false, 0, "")); }

// The regenerate period re-arms the notification's timer; 0 leaves it stopped.
void RearmTimer(Device* device, Machine* machine) { rtTimer(device, machine, PageRegenerate(), 0, 0); }

// Unlocked apps, or devices without screen data, may always go offline; for a locked app the
// record decides, and its -1 for "no record" is nonzero, so that counts as allowed.
bool MayGoOffline(Device* device) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || data->locked == 0) return true;
  return MobileAppAllowOffline(AppIndex(device)) != 0;  // -1: no record
}

// Action arguments carry the text as a pointer; 0 becomes an empty string, so a push never
// receives null text.
const char* TextArg(intptr_t a) { return a != 0 ? reinterpret_cast<const char*>(a) : ""; }

// The notifications a push can be owed for: one bit each.
constexpr uint8_t kOwedCall = 1;
constexpr uint8_t kOwedFault = 2;
constexpr uint8_t kOwedMessage = 4;

// Per app index: the notifications whose push failed for want of a relay
// and that are still the app's current ones; they go when a relay connects.
uint8_t push_owed[kMapBits];

// An app index outside 0..255 is ignored, so such an app can never owe a push.
void SetOwed(const Device* device, uint8_t kind, bool owed) {
  const int app = AppIndex(device);
  if (app < 0 || app >= kMapBits) return;
  if (owed) {
    push_owed[app] |= kind;
  } else {
    push_owed[app] &= static_cast<uint8_t>(~kind);
  }
}

// Pushes a notification; it stays owed when no relay was there to take it.
void PushCurrent(Device* device, uint8_t kind, int channel, int track, const char* text) {
  // A push is owed only when it failed and the push interface has no slot. A failure for any other
  // reason, such as no valid token or a line that is too long, is not owed, because a later relay
  // could not fix it.
  const bool sent = SendPushNotification(device, channel, 1, 0, track, text) == 0;
  SetOwed(device, kind, !sent && InterfaceIdSlot(&PushInterfaceId) < 0);
}

}  // namespace

// Size bounds the length check, so a buffer without a NUL is still read safely; exactly 64 hex
// digits pass, and 63, 65 or any non-hex character fail.
bool ValidPushToken(const char* text, size_t size) {
  if (text == nullptr || strnlen(text, size) != static_cast<size_t>(kTokenLength)) return false;
  for (int i = 0; i < kTokenLength; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Field order is PN, token, channel, count, screen, track and text, with the token and text
// quoted.
ScreenLineText PushNotifyLine(const char* token, int channel, int count, int screen, int track, std::string_view text) {
  ScreenLineText t;
  t.Word("PN");
  t.Quoted(token);
  t.Number(channel);
  t.Number(count);
  t.Number(screen);
  t.Number(track);
  t.Quoted(text);
  return t;
}

// A fault gives "FAULT: <type> <name>" and a call "<type> <name>"; a call whose side is not 2 and
// whose side letter is set also gets "-<letter>". A failed short-name lookup puts "ERROR" where
// the type would go.
std::string CallNotificationText(const ANNUNEVT& record, bool fault) {
  const EVTMSG& e = record.net.event;
  char type_name[9] = {};
  const int rc = fault ? FaultShortName(e.data1, type_name) : CallShortName(e.data1, type_name);
  std::string text = fault ? "FAULT: " : "";
  text += rc == 0 ? std::string(type_name, strnlen(type_name, sizeof type_name)) : "ERROR";
  text += ' ';
  text += Name8(e.name);
  if (!fault && e.side != 2 && e.side_letter != '\0' && e.side_letter != ' ') {
    text += '-';
    text += e.side_letter;
  }
  return text;
}

// Returns -1 when the device has no screen data or valid token, or when the line is too long;
// otherwise it returns what SendToProgram returns, which PushCurrent treats as sent only when that
// is 0.
int SendPushNotification(Device* device, int channel, int count, int screen, int track, const char* text) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !ValidPushToken(data->push_token, sizeof data->push_token)) return -1;
  const ScreenLineText line = PushNotifyLine(data->push_token, channel, count, screen, track, text);
  if (line.too_long()) {
    DebugOut("SendPushNotification: line for app %d too long, dropped\n", AppIndex(device));
    return -1;
  }
  // The event interface adds the newline: the body is the line and its NUL.
  return SendToProgram(&PushInterfaceId, MSG_CLIENT_TEXT, static_cast<int>(line.size() + 1), line.data());
}

// ---------------------------------------------------------------- token and presence

void rtInitPushToken(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // Without screen data nothing changes, not even the token event.
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Every app index has its device; most have no record and so no token.
  char token[65] = {};
  // A missing record, a failed read or a malformed stored token all end in a clear, which also
  // queues kTokenCleared, so the machine always gets one token outcome.
  if (FindMobileAppRecord(AppIndex(device)) == nullptr || MobileAppPushToken(AppIndex(device), token) != 0 ||
      !ValidPushToken(token, sizeof token)) {
    rtClearPushToken(device, machine, 0, 0, 0);
    return;
  }
  memcpy(data->push_token, token, sizeof data->push_token);
  // kOnlineWithToken is queued only for an app that is already online, and only once its token is
  // in place.
  if (MobileAppOnline(AppIndex(device)) > 0) rtQueueEvent(device, machine, kOnlineWithToken, 0, 0);
}

void rtSavePushToken(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The payload is checked with the token buffer's size as the bound; a bad payload clears any
  // token the app held rather than keeping the old one.
  if (!ValidPushToken(CurrentPayload, sizeof data->push_token)) {
    DebugOut("SavePushToken: expected token in event payload\n");
    rtClearPushToken(device, machine, 0, 0, 0);
    return;
  }
  rtQueueEvent(device, machine, kTokenSaved, 0, 0);
  // Zeroing first leaves every byte after the 64 copied characters as NUL; the copied token is
  // then stored into the app's record.
  memset(data->push_token, 0, sizeof data->push_token);
  memcpy(data->push_token, CurrentPayload, kTokenLength);
  SetMobileAppPushToken(AppIndex(device), data->push_token);
}

void rtClearPushToken(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  memset(data->push_token, 0, sizeof data->push_token);
  // The record's token is cleared only when a record exists, but kTokenCleared is queued in every
  // case that has screen data.
  if (FindMobileAppRecord(AppIndex(device)) != nullptr) SetMobileAppPushToken(AppIndex(device), "");
  rtQueueEvent(device, machine, kTokenCleared, 0, 0);
}

void rtSetAppOnline(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  SetMobileAppOnline(AppIndex(device), static_cast<int>(a1));
}

void rtCheckMobileAppTimeoutEnabled(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // Only a result of exactly 1 counts as enabled.
  if (MobileAppTimeoutIsEnabled() == 1) rtQueueEvent(device, machine, kTimeoutEnabled, 0, 0);
}

void rtSendPushNotification(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t a3) {
  // a1 is the channel, a2 the text pointer and a3 the track; count is fixed at 1 and screen at 0,
  // and the result is ignored, so a failure here is never owed.
  SendPushNotification(device, static_cast<int>(a1), 1, 0, static_cast<int>(a3), TextArg(a2));
}

// ---------------------------------------------------------------- notifications

void rtInitCallNotification(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Resetting the memory to the marker and dropping the owed bit makes the next unforced update
  // treat the app's first assigned call as new.
  if (ScreenDeviceData* data = ScreenData(device)) data->notified_call = NoEvent(0);
  SetOwed(device, kOwedCall, false);
}

void rtInitFaultNotification(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->notified_fault = NoEvent(kNoFaultType);
  SetOwed(device, kOwedFault, false);
}

void rtInitMessageNotification(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->notified_message[0] = '\0';
  SetOwed(device, kOwedMessage, false);
}

namespace {

// What a call or fault notification shows: its channel, the channel its
// show line clears first (-1: none), its tone track and its text.
struct Shown {
  int channel;
  int cleared;
  int track;
  std::string text;
};

// A status call goes on channel 3 and first clears channel 0; any other call does the reverse, so
// at most one of the two channels shows a call. A negative tone track becomes 0.
Shown DescribeCall(const ANNUNEVT& call) {
  const int type = call.net.event.data1;
  // A status call (any class but 0, or no type record) has a channel of its own.
  const bool status = CallClass(type) != 0;
  const int track = CallToneTrack(type);
  return {status ? kChannelStatus : kChannelCall, status ? kChannelCall : kChannelStatus, track < 0 ? 0 : track,
          CallNotificationText(call, false)};
}

// A fault has its own channel and nothing to clear first (-1).
Shown DescribeFault(const ANNUNEVT& fault) {
  const int track = FaultToneTrack(fault.net.event.data1);
  return {kChannelFault, -1, track < 0 ? 0 : track, CallNotificationText(fault, true)};
}

// The first record assigned to the app against the one last notified: none
// clears the channels (when one was shown, or forced); unchanged and not
// forced sends nothing; else it is remembered, pushed, shown, and the
// timer re-armed. A push that finds no relay is owed until one connects.
void UpdateEventNotification(Device* device, Machine* machine, const LCell* list, NotifiedEvent* memory,
                             const NotifiedEvent& none, uint8_t kind, std::initializer_list<int> channels,
                             Shown (*describe)(const ANNUNEVT&), intptr_t force, intptr_t to_screen, intptr_t to_push) {
  const ANNUNEVT* record = FirstAssigned(list, AppIndex(device));
  if (record == nullptr) {
    // Clears are sent only when something was shown before, or when forced, so repeated empty
    // updates send no traffic.
    const bool had = !SameEvent(*memory, none);
    *memory = none;
    SetOwed(device, kind, false);
    if (to_screen != 0 && (had || force != 0)) {
      for (int channel : channels) ClearChannel(device, channel);
      Flush782Text(device, machine);
    }
    return;
  }
  const NotifiedEvent now = MemoryOf(*record);
  // An unchanged, unforced event returns before the timer, so the timer is re-armed only when a
  // notification is actually sent.
  if (force == 0 && SameEvent(now, *memory)) return;
  *memory = now;
  const Shown shown = describe(*record);
  if (to_push != 0) {
    PushCurrent(device, kind, shown.channel, shown.track, shown.text.c_str());
  } else {
    // When no push is asked for, any older owed push is dropped along with the event it belonged
    // to.
    SetOwed(device, kind, false);
  }
  if (to_screen != 0) {
    // The other channel is cleared before the show line, so for calls a status call replaces a
    // plain call and a plain call replaces a status call.
    if (shown.cleared >= 0) ClearChannel(device, shown.cleared);
    ShowLine(device, shown.channel, shown.track, shown.text);
    Flush782Text(device, machine);
  }
  RearmTimer(device, machine);
}

// The newest page this app has not read, or nullptr.
const AppPageEntry* NewestUnread(int app) {
  for (const AppPageEntry* p = AppPageList; p != nullptr; p = p->next)
    if (HasBit(p->page.apps, app) && !HasBit(p->read, app)) return p;
  return nullptr;
}

// Pushes an app's owed notifications that are still its current ones.
void PushOwed(Device* device) {
  // The owed bits are taken and zeroed first; PushCurrent sets a kind again only if it still finds
  // no relay. A kind whose first record no longer matches the remembered one is dropped, not
  // pushed.
  const ScreenDeviceData* data = ScreenData(device);
  const int app = AppIndex(device);
  if (data == nullptr || app < 0 || app >= kMapBits || push_owed[app] == 0) return;
  const uint8_t owed = push_owed[app];
  push_owed[app] = 0;
  if ((owed & kOwedCall) != 0) {
    const ANNUNEVT* call = FirstAssigned(CallList, app);
    if (call != nullptr && SameEvent(MemoryOf(*call), data->notified_call)) {
      const Shown shown = DescribeCall(*call);
      PushCurrent(device, kOwedCall, shown.channel, shown.track, shown.text.c_str());
    }
  }
  if ((owed & kOwedFault) != 0) {
    const ANNUNEVT* fault = FirstAssigned(FaultList, app);
    if (fault != nullptr && SameEvent(MemoryOf(*fault), data->notified_fault)) {
      const Shown shown = DescribeFault(*fault);
      PushCurrent(device, kOwedFault, shown.channel, shown.track, shown.text.c_str());
    }
  }
  if ((owed & kOwedMessage) != 0) {
    const AppPageEntry* newest = NewestUnread(app);
    if (newest != nullptr) {
      const std::string text(newest->page.text, strnlen(newest->page.text, sizeof newest->page.text));
      // A message is still current only if its text equals the remembered text.
      if (text == data->notified_message)
        PushCurrent(device, kOwedMessage, kChannelMessage, kMessageTrack, text.c_str());
    }
  }
}

}  // namespace

// Skips dead devices and devices that are not apps.
void PushOwedNotifications() {
  for (Device* d = devlist; d != nullptr; d = d->next)
    if (!d->dead && DeviceIsApp(d)) PushOwed(d);
}

// When no call is assigned, both the call and the status channel are cleared, because either one
// may have shown the last call.
void rtUpdateCallNotificationAndTimer(Device* device, Machine* machine, intptr_t force, intptr_t to_screen,
                                      intptr_t to_push) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  UpdateEventNotification(device, machine, CallList, &data->notified_call, NoEvent(0), kOwedCall,
                          {kChannelCall, kChannelStatus}, DescribeCall, force, to_screen, to_push);
}

void rtUpdateFaultNotificationAndTimer(Device* device, Machine* machine, intptr_t force, intptr_t to_screen,
                                       intptr_t to_push) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  UpdateEventNotification(device, machine, FaultList, &data->notified_fault, NoEvent(kNoFaultType), kOwedFault,
                          {kChannelFault}, DescribeFault, force, to_screen, to_push);
}

// This follows UpdateEventNotification, but the message's identity is its text, so two unread
// pages with the same text count as one notification.
void rtUpdateMessageNotificationAndTimer(Device* device, Machine* machine, intptr_t force, intptr_t to_screen,
                                         intptr_t to_push) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const AppPageEntry* newest = NewestUnread(AppIndex(device));
  if (newest == nullptr) {
    const bool had = data->notified_message[0] != '\0';
    data->notified_message[0] = '\0';
    SetOwed(device, kOwedMessage, false);
    if (to_screen != 0 && (had || force != 0)) {
      ClearChannel(device, kChannelMessage);
      Flush782Text(device, machine);
    }
    return;
  }
  const std::string text(newest->page.text, strnlen(newest->page.text, sizeof newest->page.text));
  if (force == 0 && text == data->notified_message) return;
  // The remembered text is cut to the size of notified_message.
  snprintf(data->notified_message, sizeof data->notified_message, "%s", text.c_str());
  if (to_push != 0) {
    PushCurrent(device, kOwedMessage, kChannelMessage, kMessageTrack, text.c_str());
  } else {
    SetOwed(device, kOwedMessage, false);
  }
  if (to_screen != 0) {
    ShowLine(device, kChannelMessage, kMessageTrack, text);
    Flush782Text(device, machine);
  }
  RearmTimer(device, machine);
}

// Every page now in the list gets this app's read bit, so NewestUnread finds nothing for the app
// until a new page arrives.
void rtMarkMessagesRead(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const int app = AppIndex(device);
  if (app < 0 || app >= kMapBits) return;
  for (AppPageEntry* p = AppPageList; p != nullptr; p = p->next)
    p->read[app / 8] |= static_cast<uint8_t>(1u << (app % 8));
  rtQueueEvent(device, machine, kMessagesRead, 0, 0);
}

// ---------------------------------------------------------------- options and pings

void rtPingAppIfAndroid(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Only an app whose screen data has the android flag set is pinged.
  if (data != nullptr && data->android != 0) rtPingApp(device, machine, 0, 0, 0);
}

void rtSendAppOptions(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  if (ScreenData(device) == nullptr) return;
  // The options line carries 1 when the app may go offline and 0 otherwise, and it is flushed at
  // once.
  AppendScreenLine(device, OptionsLine(MayGoOffline(device) ? 1 : 0));
  Flush782Text(device, machine);
}

void rtCheckAllowOffline(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // kMayGoOffline is queued only when going offline is allowed; otherwise nothing is queued.
  if (ScreenData(device) != nullptr && MayGoOffline(device)) rtQueueEvent(device, machine, kMayGoOffline, 0, 0);
}
