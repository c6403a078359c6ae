// Quick pages from a monitor or app: the chosen target, the sender the
// device stands for, and the record sent to the paging engine of the
// central module.
#include <algorithm>
#include <cstring>
#include <string>

#include "database/db_server.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "screens/keypad.h"
#include "screens/screen_data.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/stadb.h"
#include "wire/addressing.h"
#include "wire/db_scan.h"
#include "wire/devices.h"
#include "wire/message_types.h"
#include "wire/page_records.h"

namespace {

using wire::kTypeApp;

// A slot is a button index passed in from the script. Every read or write of slot_data goes
// through this check, so an out-of-range argument does nothing.
bool ValidSlot(intptr_t slot) { return slot >= 0 && slot < kSlotCount; }

}  // namespace

// A negative staff index answers 0 without asking the database. An answer that fails to scan as
// one number counts as "not in group", the same as a zero bit. The result is always 0 or 1.
int StaffInGroup(int staff, int group) {
  if (staff < 0) return 0;
  SMQueryAnswer answer = AskSMQuery("select bitstate( staff , %d ) from staffgroup where index = %d", staff, group);
  int32_t in = 0;
  const bool yes = DBScanResult(answer.text, "N", &in) == 0 && in != 0;
  DebugOut(yes ? "StaffInGroup: staff in group\n" : "StaffInGroup: staff not in group\n");
  return yes ? 1 : 0;
}

// Returns -1 when the answer does not scan as a number. Otherwise it returns the owner index just
// as the database gave it.
int GetAppOwnerIndex(int app) {
  SMQueryAnswer answer = AskSMQuery(
      "select ownerindex from deviceassignment where ownertype = 0 and devicetype = 5 and deviceindex = %d", app);
  int32_t owner = -1;
  if (DBScanResult(answer.text, "N", &owner) != 0) return -1;
  return owner;
}

namespace {

// The paired types are tested before the monitor range because that range ends at
// kTypeAPIPairedMonitor and so also contains them. An app with an owner sends as that staff
// member, and one without sends as the app. A device of any other type leaves the sender fields at
// the zero set by SendQuickPage, but every page still gets the time stamp.
void SavePageSenderInfo(const Device* device, QuickPage* page) {
  const int type = DeviceType(device);
  if (type == kTypeApp) {
    const int app = AppIndex(device->line, device->address);
    const int owner = GetAppOwnerIndex(app);
    page->sender_kind = owner >= 0 ? kPageSenderStaff : kPageSenderApp;
    page->sender_index = static_cast<uint8_t>(owner >= 0 ? owner : app);
  } else if (type == wire::kTypePairedMonitor || type == wire::kTypeAPIPairedMonitor) {
    const int monitor = MonitorIndex(device->line, device->address);
    page->sender_kind = kPageSenderStation;
    page->sender_module = static_cast<uint8_t>(MonitorPairedMasterModule(monitor));
    page->sender_index = static_cast<uint8_t>(MonitorPairedMasterIndex(monitor));
  } else if (type >= wire::kTypeMonitor && type <= wire::kTypeAPIPairedMonitor) {
    page->sender_kind = kPageSenderMonitor;
    page->sender_index = static_cast<uint8_t>(MonitorIndex(device->line, device->address));
  }
  page->time = static_cast<int32_t>(sm_time());
}

// Must run after SavePageSenderInfo because it reads sender_kind and sender_index. For apps only,
// a group page from a staff member outside that group becomes kPageTargetGroupAndSecond and
// records that staff member as original_sender. A page that was already of that kind carries over
// the original_sender saved on the screen.
void SavePageTargetInfo(const Device* device, const ScreenDeviceData* data, QuickPage* page) {
  page->target_index = data->page_target_index;
  page->target_kind = data->page_target_kind;
  if (DeviceType(device) != kTypeApp) return;
  if (data->page_target_kind == kPageTargetGroup && page->sender_kind == kPageSenderStaff &&
      StaffInGroup(page->sender_index, data->page_target_index) == 0) {
    page->target_kind = kPageTargetGroupAndSecond;
    page->original_sender = page->sender_index;
  } else if (data->page_target_kind == kPageTargetGroupAndSecond) {
    page->original_sender = data->original_sender;
  }
}

// Nothing is sent when the device has no screen data or the central module is 0. "who" names the
// caller only in the log line.
void SendQuickPage(Device* device, const char* who, int message_index, const char* text) {
  const ScreenDeviceData* data = ScreenData(device);
  const int central = GetCentralModule();
  if (data == nullptr || central == 0) return;
  QuickPage page;
  // Zeroing first means any field the sender and target steps leave unset, such as sender_module
  // for non-paired devices, goes out as 0.
  std::memset(&page, 0, sizeof page);
  SavePageSenderInfo(device, &page);
  SavePageTargetInfo(device, data, &page);
  page.message_index = static_cast<uint8_t>(message_index);
  // The text is copied up to the field's size, and the zeroed record supplies the terminator for
  // shorter texts.
  std::memcpy(page.text, text, strnlen(text, sizeof page.text));
  DebugOut(
      "%s: original sender %d, target type %d, target index %d, sender type %d, sender index %d, sender mod %d, "
      "message index %d,  subject '%.40s', sent to module %d\n",
      who, page.original_sender, page.target_kind, page.target_index, page.sender_kind, page.sender_index,
      page.sender_module, page.message_index, page.text, central);
  SendFromEngine(MSG_QUICK_PAGE, kQueuePage, central, 0, 0, sizeof page, &page);
}

}  // namespace

void rtClearButtonData(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Clears every slot, so a later rtSavePageTarget on any slot picks up target index 0 until
  // rtButtonData sets that slot again.
  if (ScreenDeviceData* data = ScreenData(device)) std::memset(data->slot_data, 0, sizeof data->slot_data);
}

void rtButtonData(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  // a1 is the slot and a2 the value, stored as a single byte.
  if (data != nullptr && ValidSlot(a1)) data->slot_data[a1] = static_cast<uint8_t>(a2);
}

// The target kind comes from a2, and the target index is whatever rtButtonData last stored in slot
// a1.
void rtSavePageTarget(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !ValidSlot(a1)) return;
  data->page_target_kind = static_cast<uint8_t>(a2);
  data->page_target_index = data->slot_data[a1];
}

// Preloads the keypad with the selected source's name and a space, so "ROOM12" becomes "ROOM12 "
// and the dialed text follows it. Without a saved source the keypad is left as it was. The copy
// stops one byte short of the keypad so it stays terminated.
void rtInitDialedPageWithSubject(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || data->source.kind == kSavedSourceNone) return;
  std::string subject(data->source.name, strnlen(data->source.name, sizeof data->source.name));
  subject += ' ';
  std::memset(data->keypad, 0, sizeof data->keypad);
  std::memcpy(data->keypad, subject.data(), std::min(subject.size(), sizeof data->keypad - 1));
}

// The byte stored in slot a1 is the message index. The saved source's name goes as the page text
// and is empty when no name is held.
void rtSendPage(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || !ValidSlot(a1)) return;
  std::string subject(data->source.name, strnlen(data->source.name, sizeof data->source.name));
  SendQuickPage(device, "SendPage", data->slot_data[a1], subject.c_str());
}

// The whole keypad text is the message, marked by kQuickPageWholeText instead of a stored message
// index.
void rtSendDialedPage(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  std::string text(data->keypad, strnlen(data->keypad, sizeof data->keypad));
  SendQuickPage(device, "SendDialedPage", kQuickPageWholeText, text.c_str());
}

// Kind 4 is the kind rtSaveSelectedStationInfo stores when the client picks a station, so event a1
// is queued only while a station is selected.
void rtQueueEventIfStationSelected(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr && data->source.kind == 4) rtQueueEvent(device, machine, a1, 0, 0);
}
