// Reading an app's inbox from the shared page list.
#include "state/inbox.h"

#include "platform/bitmap.h"
#include "state/signals.h"
#include "wire/addressing.h"

namespace {

// Length in bits of each per-app map (addressed, read and deleted) handed to TestBit.
constexpr int kAppMapBits = 256;

bool InInbox(const AppPageEntry* e, int app) { return MessageAddressedTo(e, app) && !MessageDeletedBy(e, app); }
bool Unread(const AppPageEntry* e, int app) {
  return MessageAddressedTo(e, app) && !MessageReadBy(e, app) && !MessageDeletedBy(e, app);
}

template <class Qualifies>
AppPageEntry* NthQualifying(const Device* device, int n, Qualifies qualifies) {
  const int app = InboxAppIndex(device);
  if (app < 0 || n < 0) return nullptr;
  for (AppPageEntry* e = AppPageList; e != nullptr; e = e->next) {
    if (!qualifies(e, app)) continue;
    if (n-- == 0) return e;
  }
  return nullptr;
}

}  // namespace

int InboxAppIndex(const Device* device) {
  // Only a device whose definition has type kTypeApp has an app index, and it is derived from the
  // device's line and address.
  if (device == nullptr || device->definition == nullptr || device->definition->type != kTypeApp) return -1;
  return AppIndex(device->line, device->address);
}

bool MessageAddressedTo(const AppPageEntry* e, int app) { return TestBit(e->page.apps, app, kAppMapBits) != 0; }
bool MessageReadBy(const AppPageEntry* e, int app) { return TestBit(e->read, app, kAppMapBits) != 0; }
bool MessageDeletedBy(const AppPageEntry* e, int app) { return TestBit(e->deleted, app, kAppMapBits) != 0; }

AppPageEntry* NthMessage(const Device* device, int n) { return NthQualifying(device, n, InInbox); }

AppPageEntry* NthUnreadMessage(const Device* device, int n) { return NthQualifying(device, n, Unread); }

AppPageEntry* GetMessageByID(const Device* device, uint16_t id) {
  // A linear scan in which the first entry with the id that is also in the inbox wins. Entries the
  // app deleted are skipped even when the id matches.
  const int app = InboxAppIndex(device);
  if (app < 0) return nullptr;
  for (AppPageEntry* e = AppPageList; e != nullptr; e = e->next)
    if (MessageId(e) == id && InInbox(e, app)) return e;
  return nullptr;
}
