// The keypad's dial string, access rights and the typed clock.
#include "screens/keypad.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "database/db_server.h"
#include "platform/bitmap.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"
#include "screens/guess_guard.h"
#include "screens/screen_data.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/stadb.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/message_types.h"

namespace {

// The longest length of the dial string, one byte below the buffer to leave room for its NUL.
constexpr size_t kDialMax = sizeof(ScreenDeviceData::keypad) - 1;  // 37
using wire::kTypeCentral;

// Empty rather than null when there is no screen data, so callers may read [0].
const char* Password(const Device* device) {
  const ScreenDeviceData* data = ScreenData(device);
  return data != nullptr ? data->access_password : "";
}

// Queues event a1 when `yes` holds, else a2, with no data.
void QueueEither(Device* device, Machine* machine, bool yes, intptr_t a1, intptr_t a2) {
  rtQueueEvent(device, machine, yes ? a1 : a2, 0, 0);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the nth digit (1-based) may follow the ones before it.
bool DigitFits(const char* s, size_t n) {
  const char d = s[n - 1];
  if (!IsDigit(d)) return false;
  // The 12 digits are YYYYMMDDhhmm, checked as they are typed: month tens at most 1, month units
  // at most 2 after a 1, day tens at most 3, day units at most 1 after a 3, hour tens at most 2,
  // hour units at most 3 after a 2, minute tens at most 5. E.g. "20251" followed by '3' fails at n
  // = 6.
  switch (n) {
    case 5:
      return d <= '1';
    case 6:
      return s[4] != '1' || d <= '2';
    case 7:
      return d <= '3';
    case 8:
      return s[6] != '3' || d <= '1';
    case 9:
      return d <= '2';
    case 10:
      return s[8] != '2' || d <= '3';
    case 11:
      return d <= '5';
    default:
      // The year digits and the last minute digit may be any digit; past 12 nothing fits.
      return n >= 1 && n <= 12;
  }
}

// Reads `count` decimal digits from `from`. It does no checking, so callers pass only digits.
int Field(const char* s, int from, int count) {
  int v = 0;
  for (int i = from; i < from + count; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// The held password is checked against the right's feature; kRightNone always passes, and a value
// outside the switch fails.
bool AccessGranted(const Device* device, AccessRight right) {
  const char* password = Password(device);
  switch (right) {
    case kRightMaster:
      return CheckAccessFeatureMaster(password) != 0;
    case kRightStation:
      return CheckAccessFeatureStation(password) != 0;
    case kRightZone:
      return CheckAccessFeatureZone(password) != 0;
    case kRightPatient:
      return CheckAccessFeaturePatient(password) != 0;
    case kRightStaff:
      return CheckAccessFeatureStaff(password) != 0;
    case kRightClock:
      return CheckAccessFeatureClock(password) != 0;
    case kRightRedetect:
      return CheckAccessFeatureRedetect(password) != 0;
    case kRightNone:
      return true;
  }
  return false;
}

time_t DialedTime(const char* s) {
  // strnlen up to 13 tells exactly 12 characters apart from longer strings without reading past
  // 13.
  if (s == nullptr || strnlen(s, 13) != 12) return -1;
  for (int i = 0; i < 12; ++i) {
    if (!IsDigit(s[i])) return -1;
  }
  struct tm t = {};
  t.tm_year = Field(s, 0, 4) - 1900;
  t.tm_mon = Field(s, 4, 2) - 1;
  t.tm_mday = Field(s, 6, 2);
  t.tm_hour = Field(s, 8, 2);
  t.tm_min = Field(s, 10, 2);
  // timegm reads the fields as UTC, so "202510090954" is 2025-10-09 09:54 UTC.
  const time_t when = timegm(&t);
  // Times before the epoch or past INT32_MAX are refused because the time-set event carries 32
  // bits.
  if (when < 0 || when > INT32_MAX) return -1;
  return when;
}

// ---- the dial string

void rtClearDutyDialString(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->keypad[0] = '\0';
}

void rtAppendDutyDialString(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  // a1 is the character code, 1..255; a2 is the longest length the caller allows.
  if (data == nullptr || a1 <= 0 || a1 > 255) return;
  const size_t length = strnlen(data->keypad, sizeof data->keypad);
  // A full string ignores the key: with a2 = 4, "123" takes a fourth key and "1234" does not.
  if (length >= kDialMax || static_cast<intptr_t>(length) >= a2) return;
  data->keypad[length] = static_cast<char>(a1);
  data->keypad[length + 1] = '\0';
}

void rtBackspaceDutyDialString(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const size_t length = strnlen(data->keypad, sizeof data->keypad);
  // Removes the last character; an empty string stays empty.
  if (length > 0) data->keypad[length - 1] = '\0';
}

// ---- access

void rtCopyAccessPassword(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Zeroed first so no tail of a longer, older password survives; the copy stops one byte short so
  // the password stays terminated.
  std::memset(data->access_password, 0, sizeof data->access_password);
  std::memcpy(data->access_password, data->keypad,
              strnlen(data->keypad, std::min(sizeof data->keypad, sizeof data->access_password - 1)));
}

void rtClearAccessPassword(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data != nullptr) std::memset(data->access_password, 0, sizeof data->access_password);
}

namespace {

// A monitor's wait grows to 5 min at most; each quiet quarter hour takes
// one off its count (kGuessForgetMs).
constexpr int kAccessLongestWaitSeconds = 5 * 60;

// Wrong access passwords in a row at one display, and the wait its last
// entry was refused for (0: that entry was checked).
struct AccessGuard {
  GuessGuard guard{kAccessLongestWaitSeconds, kGuessForgetMs};
  int refused_wait_seconds = 0;
};

// Per display (its type and address).
std::unordered_map<uint32_t, AccessGuard>& AccessGuards() {
  // One map for the process, built on first use. An entry is made on a display's first wrong entry
  // and removed on a right one.
  static std::unordered_map<uint32_t, AccessGuard> guards;
  return guards;
}

uint32_t GuardKey(const Device* device) {
  // The low byte of the type, then module, line and address, each in one byte.
  return static_cast<uint32_t>(DeviceType(device) & 0xFF) << 24 | static_cast<uint32_t>(device->module) << 16 |
         static_cast<uint32_t>(device->line) << 8 | device->address;
}

}  // namespace

// Forgets every display's count and wait.
void ResetAccessPasswordGuards() { AccessGuards().clear(); }

// A wrong password slows the display's next checks as the LCD panel's PIN
// does, and each wrong entry is logged (by the display, never the text).
void rtCheckDialedAccessPassword(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Monotonic time, so setting the wall clock neither shortens nor stretches a wait.
  const int64_t now = GetClockSource().MonotonicMilliseconds();
  const uint32_t key = GuardKey(device);
  auto it = AccessGuards().find(key);
  if (it != AccessGuards().end()) {
    AccessGuard& g = it->second;
    if (const int64_t left = g.guard.WaitLeftMs(now); left > 0) {
      // Not even compared: a guess during the wait tells nothing. The
      // screen says how long to wait (AccessPasswordRefusal).
      g.refused_wait_seconds = static_cast<int>((left + 999) / 1000);
      DebugOut("Access: password entry on %d:%d refused, %d s left of the wait after %d wrong entries\n", device->line,
               device->address, g.refused_wait_seconds, g.guard.wrong());
      // Reported as a wrong password, so the screen shows the refusal.
      QueueEither(device, machine, false, wire::kAccessPasswordRight, wire::kAccessPasswordWrong);
      return;
    }
  }
  const bool right = CheckAccessPassword(data->keypad) != 0;
  if (right) {
    // A right password removes the display's entry, clearing its count and any refusal.
    if (it != AccessGuards().end()) AccessGuards().erase(it);
  } else {
    // The first wrong entry creates the display's entry. Clearing the refusal makes the screen say
    // the password was invalid rather than entered too early.
    AccessGuard& g = AccessGuards()[key];
    g.refused_wait_seconds = 0;
    // With the 5 min ceiling, the first two wrong entries wait 0 s, the third 1 s and the fourth 2
    // s, rising to 256 s at the eleventh and 300 s from the twelfth.
    const int wait = g.guard.Wrong(now);
    DebugOut("Access: wrong access password on %d:%d, %d in a row, next entry checked in %d s\n", device->line,
             device->address, g.guard.wrong(), wait);
  }
  QueueEither(device, machine, right, wire::kAccessPasswordRight, wire::kAccessPasswordWrong);
}

// The answer to a refused password: wrong, or not checked because of the
// wait, and then how long that is.
int AccessPasswordRefusal(Device* device, Machine*, char* out, intptr_t) {
  // Reads the wait stored by the last check. 0 or no entry means the password was compared and was
  // wrong; otherwise, e.g., 286 s prints "Try again in 4 min 46 s."
  const auto it = AccessGuards().find(GuardKey(device));
  const int wait = it != AccessGuards().end() ? it->second.refused_wait_seconds : 0;
  if (wait <= 0) {
    snprintf(out, kProviderTextSize, "Invalid Access Password.");
    return 0;
  }
  char left[16];
  FormatGuessWait(left, sizeof left, wait);
  snprintf(out, kProviderTextSize, "Too many wrong passwords. Try again in %s.", left);
  return 0;
}

void rtCheckAccessPasswordActive(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  if (ScreenData(device) == nullptr) return;
  // Queues set or none by whether a password is held.
  QueueEither(device, machine, Password(device)[0] != '\0', wire::kAccessPasswordSet, wire::kAccessPasswordNone);
}

int AccessPasswordActiveColor(Device* device, Machine*, intptr_t) {
  // One colour while a password is held, another when none is.
  return Password(device)[0] != '\0' ? 0xFFFF00 : 0xCCCCCC;
}

void rtCheckAccessNeeded(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  QueueEither(device, machine, CheckAccessNeeded() != 0, wire::kAccessNeeded, wire::kAccessNotNeeded);
}

// Each expansion defines rtCheckAccess<right>, which queues k<right>Granted or k<right>Refused;
// the queue macro below instead queues the caller's a1 or a2.
#define WARD_ACCESS_CHECK(right) \
  void rtCheckAccess##right(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) { \
    QueueEither(device, machine, AccessGranted(device, kRight##right), wire::k##right##Granted, \
                wire::k##right##Refused); \
  }
WARD_ACCESS_CHECK(Redetect)
WARD_ACCESS_CHECK(Clock)
WARD_ACCESS_CHECK(Zone)
WARD_ACCESS_CHECK(Master)
WARD_ACCESS_CHECK(Station)
WARD_ACCESS_CHECK(Patient)
WARD_ACCESS_CHECK(Staff)
#undef WARD_ACCESS_CHECK

#define WARD_ACCESS_QUEUE(right) \
  void rtQueueEventIfAccess##right##Else(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) { \
    QueueEither(device, machine, AccessGranted(device, kRight##right), a1, a2); \
  }
WARD_ACCESS_QUEUE(Redetect)
WARD_ACCESS_QUEUE(Station)
WARD_ACCESS_QUEUE(Zone)
WARD_ACCESS_QUEUE(Master)
WARD_ACCESS_QUEUE(Clock)
#undef WARD_ACCESS_QUEUE

// ---- the typed clock

void rtValidateDialedTime(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Run after each key. Only the last typed character is checked, since those before it passed
  // when they were typed; a 13th character or a digit that does not fit is dropped.
  const size_t n = strnlen(data->keypad, sizeof data->keypad);
  if (n == 0) return;
  if (n > 12 || !DigitFits(data->keypad, n)) data->keypad[n - 1] = '\0';
}

void rtCheckDialedTime(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  // Complete only at exactly 12 characters.
  if (data != nullptr && strnlen(data->keypad, sizeof data->keypad) == 12)
    rtQueueEvent(device, machine, wire::kDialedTimeComplete, 0, 0);
}

void rtSetDialedTime(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const time_t when = DialedTime(data->keypad);
  // An invalid string is logged and no time is sent.
  if (when < 0) {
    DebugOut("SetDialedTime: '%.12s' is not a time the clock can take\n", data->keypad);
    return;
  }
  EVTMSG e{};
  e.type = wire::kTimeSet;
  e.time = static_cast<int32_t>(when);
  // The time-set event goes to the central on this module.
  e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.dst_type = kTypeCentral;
  QueueLocalEvent(&e);
}

// ---- dial by name

void rtFindDutyDialTarget(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Starts from the active modules, less 76, 77 and 79; rtMarkDutyNameLookupResult clears each
  // module as its reply comes in.
  GetActiveModuleMap(data->module_map);
  for (int m : {76, 77, 79}) ClrBit(data->module_map, m, 80);
  DBNameLookupRecord request;
  std::memset(&request, 0, sizeof request);
  const size_t length = strnlen(data->keypad, sizeof data->keypad);
  // A name too long for the request sends nothing.
  if (length > sizeof request.name - 1) {
    DebugOut("FindDutyDialTarget: name of %zu characters is too long to look up\n", length);
    return;
  }
  request.flags = 1;
  std::memcpy(request.name, data->keypad, length);
  request.exact = 1;
  request.device_type = static_cast<uint8_t>(DeviceType(device) & 0xFF);
  request.device_module = static_cast<uint8_t>(MyModule.load());
  request.device_port = device->line;
  request.device_address = device->address;
  // Sent to all modules, carrying this display's type, module, port and address.
  SendFromEngine(MSG_NAME_LOOKUP, kQueueDatman, kAllModules, 0, 0, sizeof request, &request);
}

void rtMarkDutyNameLookupResult(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  if (CurrentEvent == nullptr) {
    DebugOut("MarkDutyNameLookupResult no CurrentEvent\n");
    return;
  }
  // data2 of the reply names the answering module, 0..79, the module map's range.
  const int module = CurrentEvent->data2;
  if (module < 0 || module > 79) {
    DebugOut("MarkDutyNameLookupResult invalid module %d\n", module);
    return;
  }
  DebugOut("MarkDutyNameLookupResult marking %d\n", module);
  ClrBit(data->module_map, module, 80);
  // The last outstanding module queues event 349, logged as NameLookupComplete.
  if (CountBits(data->module_map, 80) == 0) {
    DebugOut("MarkDutyNameLookupResult NameLookupComplete\n");
    rtQueueEvent(device, machine, 349, 0, 0);
  }
}

void rtSaveDutyDialTarget(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || CurrentEvent == nullptr) return;
  const EVTMSG& e = *CurrentEvent;
  SavedSource& s = data->source;
  const bool station = e.src_line <= 1;
  s.kind = station ? 4 : 2;
  s.type = station ? '<' : '2';
  s.module = e.src_module;
  s.line = e.src_line;
  s.address = e.src_address;
  s.side = 2;
  s.side_letter = ' ';
  // The name field keeps 8 characters and its NUL.
  std::memset(s.name, 0, sizeof s.name);
  std::memcpy(s.name, data->keypad, strnlen(data->keypad, sizeof s.name - 1));
}
