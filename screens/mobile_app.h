// The mobile app's push lines and notification texts (the actions are
// declared through the action registry).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "state/calls.h"
#include "state/sm_engine.h"
#include "wire/screen_lines.h"

// Exactly 64 hexadecimal digits within the first `size` bytes, then a NUL.
bool ValidPushToken(const char* text, size_t size);

// "PN \"<token>\" <channel> <count> <screen> <track> \"<text>\"", without a
// newline (the event interface adds it); quoted fields cleaned.
ScreenLineText PushNotifyLine(const char* token, int channel, int count, int screen, int track, std::string_view text);

// The notification text of a call ("<type short name> <source>[-<side>]")
// or a fault ("FAULT: <type short name> <source>"); "ERROR" for a type
// without a record.
std::string CallNotificationText(const ANNUNEVT& record, bool fault);

// Pushes one notification for the app's token to the push relay; -1 when
// the app holds no token or no relay is connected.
int SendPushNotification(Device* device, int channel, int count, int screen, int track, const char* text);

// Pushes to every app the notifications whose push found no relay and that
// are still its current call, fault or unread message (the push relay has
// just connected).
void PushOwedNotifications();
