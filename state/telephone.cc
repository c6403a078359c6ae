// Telephone ports: dial strings, target resolution (numbers, zones and names
// across every module), commands to the audio manager and station events.
#include "state/telephone.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "database/db_server.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "state/actions.h"
#include "state/devdb.h"
#include "state/signals.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "wire/am_msg.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/keypad.h"
#include "wire/message_types.h"

namespace {

using wire::kModuleCount;
using wire::kTypeStation;
using wire::kTypeTelephonePort;
// Side value for both sides of a station. It is used when a dialed number gives no side, and in
// every port audio request.
constexpr int kBothSides = 2;

// Event codes of the dial keys. 0 to 9 are consecutive, so DigitOf gets a digit by subtracting
// kDial0.
constexpr int kDial0 = 1627, kDial9 = 1636, kDialPound = 1638;
using wire::kPhoneDialStringFull;
using wire::kPhoneTargetInvalid;
using wire::kPhoneTargetValid;
// Outcomes queued by rtStartPhoneCommand (kCommandInvalid, kCommandDone) and by rtCheckPhoneAccess
// (kAccessRight, kAccessWrong).
constexpr int kCommandInvalid = 1711, kCommandDone = 1712;
using wire::kAcknowledgeNotPossible;
using wire::kAcknowledgePossible;
constexpr int kAccessRight = 1785, kAccessWrong = 1786;
using wire::kAttendRequest;
using wire::kNameLookupComplete;
using wire::kNameLookupStationFound;
using wire::kNameLookupZoneFound;

// State of each telephone port, indexed directly by line. PhoneDataOf hands out only the entries
// from kPhoneFirstLine to kPhoneLastLine, and ResetPhoneData zeroes all of them.
PhoneData g_phones[kPhoneLastLine + 1];

// A null device or a line outside the port range gives null, and every action below then does
// nothing.
PhoneData* Own(const Device* device) { return device != nullptr ? PhoneDataOf(device->line) : nullptr; }

void Queue(Device* device, Machine* machine, int code, int32_t data1 = 0) {
  rtQueueEventWithArgs(device, machine, code, data1, 0, 0);
}

// An empty string is not all digits, so "3" alone dials no zone.
bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// For example, kDial0 + 7 gives 7. Any other code, the pound key included, gives -1.
int DigitOf(int code) { return code >= kDial0 && code <= kDial9 ? code - kDial0 : -1; }

// The request every audio command of a port starts from.
AM_MSG PortAudio(const Device* device, int32_t type) {
  AM_MSG m;
  // Zeroed first, so every field not set here or by the caller is 0.
  memset(&m, 0, sizeof m);
  m.type = type;
  m.src_type = kTypeTelephonePort;
  m.src_module = MyModule.load();
  m.src_port = device->line;
  m.src_address = device->address;
  m.src_side = kBothSides;
  return m;
}

// The mode is stored in the argument field and the direction in the mode field.
AM_MSG PortRequest(const Device* device, int32_t kind, int32_t mode, int32_t direction) {
  AM_MSG m = PortAudio(device, AUDIO_REQUEST);
  m.kind = kind;
  m.argument = mode;
  m.mode = direction;
  m.media_port = 1;
  m.pre_announce = 1;
  return m;
}

// Unpacks the target packed by ResolveDialNumber: 786463 (12 << 16 | 31) gives module 12, port 0,
// address 31. The side is the one that was dialed.
void TalkToStation(const Device* device, const PhoneData& p) {
  AM_MSG m = PortRequest(device, kAudioPointToPoint, 0, kAudioBothWays);
  m.dst_type = 255;
  m.dst_module = (p.target >> 16) & 0xff;
  m.dst_port = (p.target >> 8) & 0xff;
  m.dst_address = p.target & 0xff;
  m.dst_side = p.side;
  SendAudioManagerMsg(&m);
}

// Multipoint audio to the whole system or to the target zone.
void Multipoint(const Device* device, const PhoneData& p, int32_t mode, int32_t direction) {
  AM_MSG m = PortRequest(device, kAudioMultipoint, mode, direction);
  // A system target sets all_zones. Otherwise the target is a zone number, and only its bit in the
  // 256-bit zone set is set.
  if (p.target_kind == kPhoneTargetSystem) m.all_zones = 1;
  else SetBit(m.zones, p.target, 256);
  SendAudioManagerMsg(&m);
}

void SendDialTargetEvent(const Device* device, const PhoneData& p, int code) {
  // Only station targets get an event; zone and system targets send nothing.
  if (p.target_kind != kPhoneTargetStation) return;
  const int module = (p.target >> 16) & 0xff, port = (p.target >> 8) & 0xff, address = p.target & 0xff;
  DebugOut("SendDialTargetEvent %d:%d:%d %d\n", module, port, address, code);
  EVTMSG e;
  memset(&e, 0, sizeof e);
  e.type = code;
  e.time = static_cast<int32_t>(CurrentTime);
  e.src_module = static_cast<uint8_t>(MyModule.load());
  e.src_type = kTypeTelephonePort;
  e.src_line = static_cast<uint8_t>(device->line);
  e.src_address = static_cast<uint8_t>(device->address);
  e.dst_module = static_cast<uint8_t>(module);
  e.dst_type = kTypeStation;
  e.dst_line = static_cast<uint8_t>(port);
  e.dst_address = static_cast<uint8_t>(address);
  e.side = p.side;
  // A station on this module gets the event on the local queue. A station on any other module gets
  // it sent through the engine to that module, port and address.
  if (module == MyModule.load()) {
    QueueLocalEvent(&e);
    return;
  }
  SendFromEngine(MSG_EVENT, kQueueSme, module, port, address, sizeof e, &e);
}

// Asks every module that is up (but this one and the gateway modules) for
// the name; their answers come back as events to this port.
void SendNameLookup(const Device* device, PhoneData* p, const char* name, int exact) {
  // The module map is built before the length check, so a name too long to send still leaves
  // modules to wait for.
  GetActiveModuleMap(p->modules_to_answer);
  // This module is removed because rtFindDialTarget answers for it at once.
  for (int m : {MyModule.load(), 79, 77, 76}) ClrBit(p->modules_to_answer, m, kModuleCount);
  if (strlen(name) > 32) return;  // cannot be sent: the wait ends by time-out
  DBNameLookupRecord r;
  memset(&r, 0, sizeof r);
  r.flags = 1;
  // Copies at most 32 characters with no NUL; the memset leaves the rest of the record zero.
  memcpy(r.name, name, strlen(name));
  r.exact = static_cast<uint8_t>(exact);
  r.device_type = kTypeTelephonePort;
  r.device_module = static_cast<uint8_t>(MyModule.load());
  r.device_port = static_cast<uint8_t>(device->line);
  r.device_address = static_cast<uint8_t>(device->address);
  // Sent to the kQueueDatman queue. The answers come back as events that rtMarkNameLookupResult
  // counts off.
  SendFromEngine(MSG_NAME_LOOKUP, kQueueDatman, 255, 255, 255, sizeof r, &r);
}

}  // namespace

PhoneData* PhoneDataOf(int line) {
  return line >= kPhoneFirstLine && line <= kPhoneLastLine ? &g_phones[line] : nullptr;
}

void ResetPhoneData() { memset(g_phones, 0, sizeof g_phones); }

// A leading 2 dials a station as module (2 digits), port (1 digit), address (2 digits) and an
// optional side. "2120312" gives module 12, port 0, address 31, side 2, so the target is 12 << 16
// | 0 << 8 | 31 = 786463. target_kind is set before the checks, so an invalid number still changes
// it.
int ResolveDialNumber(const char* digits, PhoneData* p) {
  if (digits[0] == '2') {
    p->target_kind = kPhoneTargetStation;
    const char* rest = digits + 1;
    const size_t n = strlen(rest);
    if ((n != 5 && n != 6) || !AllDigits(rest)) return kPhoneTargetInvalid;
    const int module = (rest[0] - '0') * 10 + (rest[1] - '0');
    const int port = rest[2] - '0';
    const int address = (rest[3] - '0') * 10 + (rest[4] - '0');
    const int side = n == 6 ? rest[5] - '0' : kBothSides;
    if (module < 1 || module > kModuleCount || port > 3 || address > 31 || side > 2) return kPhoneTargetInvalid;
    p->target = module << 16 | port << 8 | address;
    p->side = static_cast<uint8_t>(side);
    return kPhoneTargetValid;
  }
  if (digits[0] == '3') {
    p->target_kind = kPhoneTargetZone;
    const char* rest = digits + 1;
    // Accepts up to three digits with a value of at most 255: "3042" gives zone 42, while "3256"
    // is invalid.
    if (!AllDigits(rest) || strlen(rest) > 3) return kPhoneTargetInvalid;
    const int zone = atoi(rest);
    if (zone > 255) return kPhoneTargetInvalid;
    p->target = zone;
    return kPhoneTargetValid;
  }
  // Only the exact string "1" dials the whole system.
  if (strcmp(digits, "1") == 0) {
    p->target_kind = kPhoneTargetSystem;
    return kPhoneTargetValid;
  }
  return kPhoneTargetInvalid;
}

// A leading "##" turns letter_toggle on for the port, and it stays on until rtResetDialPlan.
// one_set is the dial format, flipped by that toggle.
DialResolution ResolveDialString(PhoneData* p, bool name_dialing, int dial_format) {
  DialResolution r;
  char* text = p->dial;
  if (strncmp(text, "##", 2) == 0) {
    p->letter_toggle = 1;
    text += 2;
  }
  // Name dialing applies unless the text starts with '#'. A '#' anywhere in the name makes the
  // lookup exact, and the name is then translated in place, so p->dial changes and r.name points
  // into it.
  if (name_dialing && text[0] != '#') {
    const bool one_set = (dial_format != 0) != (p->letter_toggle != 0);
    r.by_name = true;
    r.exact = strchr(text, '#') != nullptr ? 1 : 0;
    if (r.exact) xlate_dial_in_place(one_set ? DIAL_1_NONE : DIAL_1_QZ, '#', text);
    r.name = text;
    return r;
  }
  // A single leading '#' is skipped before the number is resolved, so "#1" dials the system.
  r.code = ResolveDialNumber(text[0] == '#' ? text + 1 : text, p);
  return r;
}

void rtResetDialPlan(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (PhoneData* p = Own(device)) p->letter_toggle = 0;
}

void rtClearDialString(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (PhoneData* p = Own(device)) p->dial[0] = '\0';
}

void rtAppendDialString(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  PhoneData* p = Own(device);
  if (p == nullptr || CurrentEvent == nullptr) return;
  const int digit = DigitOf(CurrentEvent->type);
  const char key = digit >= 0 ? static_cast<char>('0' + digit) : CurrentEvent->type == kDialPound ? '#' : '\0';
  if (key == '\0') return;
  // Room is kept for the key and its NUL. When the string is full, kPhoneDialStringFull is queued
  // and the key is dropped.
  const size_t n = strnlen(p->dial, sizeof p->dial);
  if (n > kDialStringSize - 2) {
    Queue(device, machine, kPhoneDialStringFull);
    return;
  }
  p->dial[n] = key;
  p->dial[n + 1] = '\0';
}

void rtCheckPhoneAccess(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  PhoneData* p = Own(device);
  if (p == nullptr) return;
  const char* code = GetPhoneAccessCode();
  bool right = false;
  if (code != nullptr) {
    // The stored code may fill all four bytes with no NUL, so at most four are read. The dial
    // string must match it in both length and bytes, and a missing code always counts as wrong.
    const size_t n = strnlen(code, 4);
    right = strlen(p->dial) == n && memcmp(p->dial, code, n) == 0;
  }
  Queue(device, machine, right ? kAccessRight : kAccessWrong);
}

void rtFindDialTarget(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  PhoneData* p = Own(device);
  if (p == nullptr) return;
  const DialResolution r = ResolveDialString(p, NameDialingIsEnabled() != 0, GetDialFormat());
  // A dialed number queues its result code at once.
  if (!r.by_name) {
    Queue(device, machine, r.code);
    return;
  }
  const EVTMSG found = ZoneNameLookup(r.name, r.exact);
  // This module answers at once, as module MyModule.
  rtQueueEventWithArgs(device, machine, found.type, found.data1, MyModule.load(), 0);
  // When this module already finds several matches, the other modules are not asked.
  if (found.type != kNameLookupMultipleFound) SendNameLookup(device, p, r.name, r.exact);
}

void rtValidateFoundTarget(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  PhoneData* p = Own(device);
  if (p == nullptr || CurrentEvent == nullptr) return;
  const EVTMSG& e = *CurrentEvent;
  // A station answer takes the answering device's address with both sides. A zone answer must be 0
  // to 255. Anything else queues kPhoneTargetInvalid and leaves the target as it was.
  if (e.type == kNameLookupStationFound) {
    p->target_kind = kPhoneTargetStation;
    p->target = e.src_module << 16 | e.src_line << 8 | e.src_address;
    p->side = kBothSides;
  } else if (e.type == kNameLookupZoneFound && e.data1 >= 0 && e.data1 < 256) {
    p->target_kind = kPhoneTargetZone;
    p->target = e.data1;
  } else {
    Queue(device, machine, kPhoneTargetInvalid);
  }
}

void rtMarkNameLookupResult(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  PhoneData* p = Own(device);
  if (p == nullptr || CurrentEvent == nullptr) return;
  // data2 carries the answering module; rtFindDialTarget passes MyModule there for this module's
  // own answer.
  const int module = CurrentEvent->data2;
  if (module < 0 || module >= kModuleCount) {
    DebugOut("MarkNameLookupResult invalid module %d\n", module);
    return;
  }
  DebugOut("MarkNameLookupResult marking %d\n", module);
  ClrBit(p->modules_to_answer, module, kModuleCount);
  // The answer that clears the last outstanding module completes the lookup.
  if (CountBits(p->modules_to_answer, kModuleCount) == 0) {
    DebugOut("MarkNameLookupResult NameLookupComplete\n");
    Queue(device, machine, kNameLookupComplete);
  }
}

void rtSendDialTargetEvent(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  if (const PhoneData* p = Own(device)) SendDialTargetEvent(device, *p, static_cast<int>(a1));
}

void rtSendDialTargetEventIfAutoAcknowledge(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const PhoneData* p = Own(device);
  // Sent only when the acknowledge setting is 2.
  if (p != nullptr && GetEnablePhoneAcknowledge() == 2) SendDialTargetEvent(device, *p, static_cast<int>(a1));
}

void rtCheckTelephoneAcknowledge(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const PhoneData* p = Own(device);
  if (p == nullptr) return;
  // Acknowledging is possible only with setting 1 and a station target.
  const bool possible = GetEnablePhoneAcknowledge() == 1 && p->target_kind == kPhoneTargetStation;
  Queue(device, machine, possible ? kAcknowledgePossible : kAcknowledgeNotPossible);
}

void rtStartPhoneCommand(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const PhoneData* p = Own(device);
  if (p == nullptr || CurrentEvent == nullptr) return;
  const int digit = DigitOf(CurrentEvent->type);
  // Paging modes of keys 4-8 and the station events they send instead.
  static constexpr int kModes[10] = {-1, -1, -1, -1, 3, 4, 5, 2, 6, -1};
  static constexpr int kStationEvents[10] = {0, 0, 0, 0, 1777, 1778, 1779, 1780, kAttendRequest, 0};
  // Key 1 talks to a station or sends to a group. Key 2 listens to a zone. Keys 4 to 8 page a
  // group in the mode from kModes, or send a station the event from kStationEvents and queue
  // kCommandDone. Any other key queues kCommandInvalid. For example, key 7 on a zone pages in mode
  // 2.
  const bool group = p->target_kind == kPhoneTargetSystem || p->target_kind == kPhoneTargetZone;
  if (digit == 1 && p->target_kind == kPhoneTargetStation) {
    TalkToStation(device, *p);
  } else if (digit == 1 && group) {
    Multipoint(device, *p, 0, kAudioSourceSends);
  } else if (digit == 2 && p->target_kind == kPhoneTargetZone) {
    Multipoint(device, *p, 1, kAudioSourceReceives);
  } else if (digit >= 4 && digit <= 8 && group) {
    Multipoint(device, *p, kModes[digit], kAudioSourceSends);
  } else if (digit >= 4 && digit <= 8 && p->target_kind == kPhoneTargetStation) {
    SendDialTargetEvent(device, *p, kStationEvents[digit]);
    Queue(device, machine, kCommandDone);
  } else {
    Queue(device, machine, kCommandInvalid);
  }
}

void rtRequestAudioDisconnect(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (Own(device) == nullptr) return;
  AM_MSG m = PortAudio(device, AUDIO_DESTROY);
  // The destroy request names only this port as its source, with hold set.
  m.hold = 1;
  DebugOut("RequestDisconnect\n");
  SendAudioManagerMsg(&m);
}
