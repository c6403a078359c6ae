// An app's inbox: the app pages kept in `AppPageList` that are addressed to
// the app and that it has not deleted, newest first. Each entry carries the
// read and deleted marks of every app. State processor thread only.
#pragma once

#include <cstdint>

#include "state/intake.h"
#include "state/sm_engine.h"

// The app index of an App device, or -1 for any other device.
int InboxAppIndex(const Device* device);

// The nth message of the inbox (0 the newest), or NULL.
AppPageEntry* NthMessage(const Device* device, int n);
// The nth unread message (addressed to the app, not read by it), or NULL.
AppPageEntry* NthUnreadMessage(const Device* device, int n);
// The inbox message with this id, or NULL. Ids are 16-bit and wrap, so they
// compare as unsigned 16-bit numbers whatever their stored sign.
AppPageEntry* GetMessageByID(const Device* device, uint16_t id);

// The entry's marks for one app.
bool MessageAddressedTo(const AppPageEntry* entry, int app);
bool MessageReadBy(const AppPageEntry* entry, int app);
bool MessageDeletedBy(const AppPageEntry* entry, int app);
inline uint16_t MessageId(const AppPageEntry* entry) { return static_cast<uint16_t>(entry->message_id); }
