// Foreign devices: the location of mobile devices with the staff presence
// notices to the stations they pass, the supervision timer and the battery
// status kept in the device's record.
#include <cstdint>

#include "platform/debug_out.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/notices.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/devices.h"

namespace {

using wire::kNone16;
constexpr int kBothSides = 2;
using wire::kDeviceIsMobile;
using wire::kLocationChanged;
using wire::kLocationCleared;

int OwnIndex(const Device* device) { return device != nullptr ? ForeignIndex(device->line, device->address) : -1; }

// A location as reported: anything outside 0-65535 is no location, since cut
// to 16 bits it would name another one.
int ReportedLocation(int32_t value) { return value >= 0 && value <= 0xffff ? value : kNone16; }

// The presence notice for the owner's staff type: arriving or leaving, 0 for
// none.
int PresenceNotice(int staff_type, bool arriving) {
  if (staff_type < 1 || staff_type > 3) return 0;
  return 1714 + 2 * (staff_type - 1) + (arriving ? 0 : 1);
}

void NotifyLocation(Device* device, bool arriving) {
  const int index = OwnIndex(device);
  if (index < 0) return;
  const int code = PresenceNotice(GetFDStaffType(index), arriving);
  if (code != 0) SendToFDLocation(device, code);
}

}  // namespace

void rtCheckFDIsMobile(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const int index = OwnIndex(device);
  if (index >= 0 && ForeignDeviceType(index) > 0) rtQueueEventWithArgs(device, machine, kDeviceIsMobile, 0, 0, 0);
}

void rtClearFDLocation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const int index = OwnIndex(device);
  if (index >= 0) SetForeignDeviceLocation(index, kNone16, kBothSides);
}

void rtCheckFDLocation(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const int index = OwnIndex(device);
  if (index < 0 || CurrentEvent == nullptr) return;
  int location = ReportedLocation(CurrentEvent->data2);
  if (a1 == 1) {
    // Detected by a fixed locator: the locator's own location.
    location = CurrentEvent->data2 >= 0 && FindForeignDeviceRec(CurrentEvent->data2) != nullptr
                   ? ForeignDeviceLocation(CurrentEvent->data2)
                   : kNone16;
  }
  if (location == kNone16) {
    rtQueueEventWithArgs(device, machine, kLocationCleared, 0, 0, 0);
    return;
  }
  if (location != ForeignDeviceLocation(index)) rtQueueEventWithArgs(device, machine, kLocationChanged, 0, location, 0);
}

void rtUpdateFDLocation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const int index = OwnIndex(device);
  if (index < 0 || CurrentEvent == nullptr) return;
  SetForeignDeviceLocation(index, ReportedLocation(CurrentEvent->data2), kBothSides);
}

void rtNotifyOldFDLocation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { NotifyLocation(device, false); }

void rtNotifyNewFDLocation(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { NotifyLocation(device, true); }

void rtSetFDTimer(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const int index = OwnIndex(device);
  const int64_t timeout = index >= 0 ? ForeignTimeout(index) : -1;
  if (timeout < 0) return;
  machine->countdown = static_cast<int32_t>(timeout > INT32_MAX ? INT32_MAX : timeout);
}

void rtUpdateForeignBatteryLowStatus(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const int index = OwnIndex(device);
  if (index >= 0) SetForeignBatteryLow(index, a1 != 0 ? 1 : 0);
}
