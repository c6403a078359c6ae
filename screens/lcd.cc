// The LCD annunciator panel: text lines to the panel client in batches, the
// screens' providers, the PIN entry, and the tone and volume of the server's
// own sound card for the calls and faults the panel shows.
#include "screens/lcd.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/process_launcher.h"
#include "screens/annunciation.h"
#include "screens/guess_guard.h"
#include "state/actions.h"
#include "state/calldb_types.h"
#include "state/devdb.h"
#include "state/notices.h"
#include "state/sm_engine.h"
#include "wire/brand.h"
#include "wire/codes.h"
#include "wire/message_types.h"

namespace {

using wire::kFaultStart;
// Marks "no tone" in the tone track; any track above 9 plays nothing and gives the tone timer a
// countdown of 0.
constexpr int kToneNone = 255;
// Width of a record's silence map as passed to TestBit, SetBit and ClrBit; only bit 0 of it is
// read or changed in this code.
constexpr int kMapBits = 256;
using wire::kPinRight;
using wire::kPinWrong;
using wire::kToneChanged;

// Every list walked here holds annunciation records in its cells' items.
const ANNUNEVT* Record(const LCell* c) { return static_cast<const ANNUNEVT*>(c->item); }

// The n-th (from 0) record of a list the panel shows, and the cell holding it.
const LCell* NthShown(LCell* list, int n) {
  // A negative position finds nothing.
  if (n < 0) return nullptr;
  for (const LCell* c = list; c != nullptr; c = c->next)
    if (ShownOnLCD(Record(c)) && n-- == 0) return c;
  return nullptr;
}

bool AnyShown(LCell* list) { return NthShown(list, 0) != nullptr; }
// Looks at the list's cells, not at what is shown, so a hidden second record still counts.
bool MoreThanOne(LCell* list) { return list != nullptr && list->next != nullptr; }

// The 8-character source name of a record, read up to its width.
std::string SourceName(const ANNUNEVT* r) {
  // strnlen stops at the field's width, since an 8-character name fills the field with no NUL
  // after it.
  return std::string(r->net.event.name, strnlen(r->net.event.name, sizeof r->net.event.name));
}

// Pads `out` with blanks to `width` characters.
void PadTo(char* out, size_t width) {
  // `out` needs room for width + 1 bytes; a longer string is left as it is.
  size_t n = strlen(out);
  while (n < width) out[n++] = ' ';
  out[n] = '\0';
}

// "<short name, 8> <source, 8>-<side>" of a call; -1 when the short name
// cannot be read.
int CallText(const ANNUNEVT* r, char* out) {
  // Eight characters and a NUL.
  char name[9];
  if (CallShortName(r->net.event.data1, name) != 0) return -1;
  // "NURSE" from "ROOM12" gives "NURSE      ROOM12" (17 characters); side 1 with letter 'B' then
  // appends "-B", making 19. Side 2 gets no suffix.
  snprintf(out, kLCDProviderChars + 1, "%-8s %8s", name, SourceName(r).c_str());
  if (r->net.event.side != 2) {
    const size_t n = strlen(out);
    snprintf(out + n, kLCDProviderChars + 1 - n, "-%c", r->net.event.side_letter);
  }
  return 0;
}

// "F:<short name>" padded to 10, then " <source, 8>".
int FaultText(const ANNUNEVT* r, char* out) {
  char name[9];
  // "F:" plus up to 8 name characters fills head[11] exactly.
  if (FaultShortName(r->net.event.data1, name) != 0) return -1;
  char head[11];
  snprintf(head, sizeof head, "F:%s", name);
  // "%-10s %8s" gives 19 characters.
  snprintf(out, kLCDProviderChars + 1, "%-10s %8s", head, SourceName(r).c_str());
  return 0;
}

using TextOf = int (*)(const ANNUNEVT*, char*);

// The first shown record, padded to 19, with ">" as the 20th character when the list has a second
// cell, e.g. "NURSE      ROOM12-B>".
int Highest(LCell* list, TextOf text, char* out) {
  const LCell* c = NthShown(list, 0);
  if (c == nullptr || text(Record(c), out) != 0) return -1;
  PadTo(out, 19);
  if (MoreThanOne(list)) strcat(out, ">");
  return 0;
}

int Nth(Device* device, LCell* list, TextOf text, char* out, intptr_t n, const LCell** cell = nullptr) {
  LCDDeviceData* d = LCDData(device);
  // The panel's scroll offsets every Nth line: scroll 3 and n 1 read shown position 4.
  const int position = (d != nullptr ? d->scroll : 0) + static_cast<int>(n);
  const LCell* c = NthShown(list, position);
  // Reported even when null, so NthBottom can look at the cell that follows.
  if (cell != nullptr) *cell = c;
  if (c == nullptr) return -1;
  return text(Record(c), out);
}

int NthTop(Device* device, LCell* list, TextOf text, char* out, intptr_t n) {
  // Never fails: a missing record leaves an empty line, and "^" is still added whenever positions
  // above exist (scroll + n > 0), e.g. scroll 3 gives 19 blanks and "^".
  if (Nth(device, list, text, out, n) != 0) out[0] = '\0';
  LCDDeviceData* d = LCDData(device);
  if ((d != nullptr ? d->scroll : 0) + n > 0) {
    PadTo(out, 19);
    strcat(out, "^");
  }
  return 0;
}

int NthBottom(Device* device, LCell* list, TextOf text, char* out, intptr_t n) {
  const LCell* c = nullptr;
  if (Nth(device, list, text, out, n, &c) != 0) return -1;
  // The next cell counts whether it is shown or not, so a hidden record after the last shown one
  // still gives "~".
  if (c->next != nullptr) {
    PadTo(out, 19);
    strcat(out, "~");
  }
  return 0;
}

// Players that failed: on a machine without a sound card every play fails,
// once a second. Each is logged once, and again only after it has worked.
// Outcomes arrive from the launcher's reaping thread as each player ends.
// The players whose last run failed. Never destroyed: the exit watcher's
// thread may note a player's end while the program ends.
struct FailingPlayers {
  std::mutex mutex;
  std::set<std::string> programs;
};
FailingPlayers& Failing() {
  // A function-local static, so the set is created once on first use, from whichever thread gets
  // there first.
  static FailingPlayers* failing = new FailingPlayers;
  return *failing;
}

// A success removes the program from the set; a failure is logged only when it adds the program.
// So fail, fail, work, fail logs twice.
void NoteOutcome(const std::string& program, bool worked, const char* why) {
  FailingPlayers& failing = Failing();
  std::lock_guard<std::mutex> lock(failing.mutex);
  if (worked) {
    failing.programs.erase(program);
    return;
  }
  // insert reports false when the program is already there; that failure stays silent.
  if (!failing.programs.insert(program).second) return;
  DebugOut("Sound: %s %s; its further failures are not logged\n", program.c_str(), why);
}

// Sound and volume children are reaped the moment they end (a call's last
// tone leaves no zombie until the next tone), and their outcome noted.
void Spawn(const std::vector<std::string>& argv) {
  // The name is copied into the callback, which runs on the reaping thread after `argv` is gone.
  const std::string program = argv[0];
  const pid_t pid = GetProcessLauncher().SpawnReaped(argv, [program](int status) {
    char why[64];
    // The text is used only for a failure: a nonzero exit status or an end by signal. Only exit
    // status 0 counts as worked.
    if (WIFEXITED(status)) snprintf(why, sizeof why, "failed with exit status %d", WEXITSTATUS(status));
    else snprintf(why, sizeof why, "ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    NoteOutcome(program, WIFEXITED(status) && WEXITSTATUS(status) == 0, why);
  });
  // A negative pid is noted at once as a failure to start.
  if (pid < 0) NoteOutcome(program, false, "could not be started");
}

void PlayFile(const std::string& path) { Spawn({kAplayPath, "-q", path}); }

void SetCardVolume(int percent) {
  // The mixer gets the percent with a '%' sign, e.g. 40 gives "40%".
  Spawn({kAmixerPath, "-c", "0", "set", "Master", "playback", std::to_string(percent) + "%"});
}

// 150 gives 100 and -5 gives 0.
int ClampPercent(long value) { return value < 0 ? 0 : value > 100 ? 100 : static_cast<int>(value); }

bool IsFault(const ANNUNEVT* r) { return r->net.event.type == kFaultStart; }

bool CanMute(const ANNUNEVT* r) {
  return IsFault(r) ? FaultCanMute(r->net.event.data1) != 0 : CallCanMute(r->net.event.data1) != 0;
}

template <class Visit>
void ForEachShownMuteable(Visit visit) {
  // Calls first, then faults; a record is visited only when shown and muteable by its own kind's
  // rule.
  for (LCell* list : {CallList, FaultList})
    for (LCell* c = list; c != nullptr; c = c->next) {
      ANNUNEVT* r = static_cast<ANNUNEVT*>(c->item);
      if (ShownOnLCD(r) && CanMute(r)) visit(r);
    }
}

}  // namespace

LCDDeviceData* LCDData(Device* device) {
  // Null for any device that is not the panel or has no data block, so every action below does
  // nothing elsewhere.
  if (device == nullptr || device->data == nullptr || !DeviceIsKV742LCD(device)) return nullptr;
  return static_cast<LCDDeviceData*>(device->data);
}

// An orphaned record is shown whatever the match rule says.
int ShownOnLCD(const ANNUNEVT* record) { return KV742AnnunMatch(record) || record->orphaned; }

void InstallLCDAnnunMatch() { SetLCDAnnunMatch(KV742AnnunMatch); }

void FlushLCDText(Device* device) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr || d->batch[0] == '\0') return;
  // The length sent includes the terminating NUL.
  SendToEventIf(MSG_CLIENT_TEXT, d->client_slot, static_cast<int>(strlen(d->batch)) + 1, d->batch);
  d->batch[0] = '\0';
}

void SendLCDText(Device* device, const char* format, ...) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr) return;
  char command[kLCDBatchLimit];
  va_list args;
  va_start(args, format);
  // One byte is kept free for the "\n" added next: at most 496 characters, the newline, and the
  // NUL fill the 498 bytes.
  vsnprintf(command, sizeof command - 1, format, args);
  va_end(args);
  strcat(command, "\n");
  const size_t length = strlen(command);
  // The batch is sent before a line that would push it past the limit, so no line is ever split
  // across two batches.
  if (strlen(d->batch) + length + 1 > kLCDBatchLimit) FlushLCDText(device);
  strcat(d->batch, command);
}

void BuildLCDLine(char* out, size_t size, int line, const char* text) {
  char clean[64];
  size_t n = 0;
  // At most 63 characters are kept; longer text is cut.
  for (; text[n] != '\0' && n + 1 < sizeof clean; ++n) {
    const unsigned char c = static_cast<unsigned char>(text[n]);
    // Quotes, control bytes and DEL become blanks, e.g. "A\"B\r\n" becomes "A B  ".
    clean[n] = c < 0x20 || c == 0x7f || c == '"' ? ' ' : static_cast<char>(c);
  }
  clean[n] = '\0';
  snprintf(out, size, "L %d \"%s\"", line, clean);
}

// ---------------------------------------------------------------- actions

void rtSaveLCDInterfaceId(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr || CurrentEvent == nullptr) return;
  // The slot comes from the data1 of the event being handled.
  d->client_slot = CurrentEvent->data1;
  DebugOut("LCD interface id %d saved\n", d->client_slot);
}

void rtLCDClearScroll(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (LCDDeviceData* d = LCDData(device)) d->scroll = 0;
}

void rtLCDClear(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  SendLCDText(device, "C");
  // Clearing the screen also resets the scroll to the top of the lists.
  rtLCDClearScroll(device, machine, 0, 0, 0);
}

void rtLCDLineText(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  char line[96];
  // a2 carries a pointer to the text; 0 gives an empty line.
  BuildLCDLine(line, sizeof line, static_cast<int>(a1), a2 != 0 ? reinterpret_cast<const char*>(a2) : "");
  SendLCDText(device, "%s", line);
}

void rtLCDLineFunc(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t a3) {
  char text[kProviderTextSize] = "";
  const auto provider = reinterpret_cast<TextProviderFn>(a2);
  // A missing or failing provider still sends its line, as an empty one.
  if (provider == nullptr || provider(device, machine, text, a3) != 0) text[0] = '\0';
  // Whatever the provider wrote is cut to 20 characters.
  text[kLCDProviderChars] = '\0';
  rtLCDLineText(device, machine, a1, reinterpret_cast<intptr_t>(text), 0);
}

void rtLCDLEDColor(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  SendLCDText(device, "D %d %d", static_cast<int>(a1), static_cast<int>(a2));
}

void rtLCDLEDColorFunc(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  const auto provider = reinterpret_cast<ValueProviderFn>(a2);
  // With no provider the value sent is 0.
  rtLCDLEDColor(device, machine, a1, provider != nullptr ? provider(device, machine, 0) : 0, 0);
}

void rtLCDFlush(Device* device, Machine*, intptr_t, intptr_t, intptr_t) { FlushLCDText(device); }

void rtServiceLCDWatchdog(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  SendLCDText(device, "W %d", static_cast<int>(a1));
  // The watchdog line goes out at once, not with the next batch.
  FlushLCDText(device);
}

void rtLCDScrollDown(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // No upper bound: positions past the end just show nothing.
  if (LCDDeviceData* d = LCDData(device)) d->scroll += static_cast<int32_t>(a1);
}

void rtLCDScrollUp(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // Stops at zero: scroll 2 moved up by 3 gives 0.
  if (LCDDeviceData* d = LCDData(device)) d->scroll = d->scroll > a1 ? d->scroll - static_cast<int32_t>(a1) : 0;
}

void rtInitPINCode(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr) return;
  const char* text = a1 != 0 ? reinterpret_cast<const char*>(a1) : "";
  // Zeroing first keeps the PIN terminated; text shorter than four characters leaves a shorter
  // PIN, and "" an empty one.
  memset(d->pin, 0, sizeof d->pin);
  memcpy(d->pin, text, strnlen(text, 4));
}

void rtRotatePINCodeCharacter(Device* device, Machine*, intptr_t a1, intptr_t a2, intptr_t) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr || a1 < 0 || a1 > 3) return;
  char& c = d->pin[a1];
  // A non-digit, such as the NUL after a short entry, counts as 0.
  const int digit = c >= '0' && c <= '9' ? c - '0' : 0;
  // Adding 10 keeps the sum positive: digit 0 turned by 9 gives 9, and digit 9 turned by 1 gives
  // 0.
  c = static_cast<char>('0' + (digit + a2 % 10 + 10) % 10);
}

namespace {
// The panel's wrong PIN entries in a row (one panel per server); each quiet
// quarter hour forgives one, as at the monitors. And whether its last entry
// was refused unchecked because of the wait.
GuessGuard g_pin_guard;
// Read by PINRefusal to pick the refusal screen's text.
bool g_pin_refused = false;
}  // namespace

void ResetLCDPinGuard() {
  g_pin_guard = GuessGuard{};
  g_pin_refused = false;
}

void rtCheckPINCode(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr) return;
  const int64_t now = GetClockSource().MonotonicMilliseconds();
  // Cleared on each check, so the refusal screen describes only the latest entry.
  g_pin_refused = false;
  if (const int64_t left = g_pin_guard.WaitLeftMs(now); left > 0) {
    // Not even compared: a guess during the wait tells nothing. The screen
    // says it was the wait (PINRefusal, PINWait).
    g_pin_refused = true;
    DebugOut("LCD: PIN entry refused, %lld s left of the wait after %d wrong entries\n",
             static_cast<long long>((left + 999) / 1000), g_pin_guard.wrong());
    rtQueueEventWithArgs(device, machine, kPinWrong, 0, 0, 0);
    return;
  }
  // Four digits and a NUL.
  char stored[5];
  // An empty stored PIN matches nothing: the maintenance menu stays locked.
  const bool right = MonitorPin(0, stored) == 0 && stored[0] != '\0' && strcmp(stored, d->pin) == 0;
  if (right) {
    g_pin_guard.Right();
  } else {
    // A positive result is the wait in seconds this wrong entry starts, and is logged.
    const int wait = g_pin_guard.Wrong(now);
    if (wait > 0) {
      DebugOut("LCD: %d wrong PIN entries in a row, next entry checked in %d s\n", g_pin_guard.wrong(), wait);
    }
  }
  // Both outcomes reach the display machine as queued events; a refusal during a wait queued
  // kPinWrong as well.
  rtQueueEventWithArgs(device, machine, right ? kPinRight : kPinWrong, 0, 0, 0);
}

void rtPlayToneDirect(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  // Only tracks 0-9; track 4 plays "track4.wav" in the sound directory.
  if (a1 < 0 || a1 > 9) return;
  PlayFile(std::string(kSoundDirectory) + "track" + std::to_string(a1) + ".wav");
}

void rtPlaySoundDirect(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  if (a1 == 0) return;
  // a1 carries a pointer to the sound's name: "start" plays "start.wav".
  PlayFile(std::string(kSoundDirectory) + reinterpret_cast<const char*>(a1) + ".wav");
}

void rtInitKV742Volume(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // The stored volume is clamped before the card is set.
  SetCardVolume(ClampPercent(MonitorVolume(0)));
}

void rtSetKV742Volume(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  const int percent = ClampPercent(a1);
  // The clamped value is both stored and set, e.g. 150 stores 100 and sets "100%".
  SetMonitorVolume(0, percent);
  SetCardVolume(percent);
}

void rtInitKV742Tone(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (LCDDeviceData* d = LCDData(device)) {
    d->tone_track = kToneNone;
    d->tone_interval = 0;
  }
}

void rtUpdateKV742Tone(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr) return;
  // The old values are kept to tell whether the tone changed.
  const uint8_t track = d->tone_track, interval = d->tone_interval;
  // Reset before the walk, so no matching record leaves the tone at none.
  d->tone_track = kToneNone;
  d->tone_interval = 0;
  WalkCallsAndFaultsByPriority([&](const ANNUNEVT* r) {
    if (!ShownOnLCD(r)) return false;
    // With a1 0, records silenced on bit 0 are passed over; any other a1 lets them sound.
    if (a1 == 0 && TestBit(r->silence_map, 0, kMapBits)) return false;
    const int type = r->net.event.data1;
    const int t = IsFault(r) ? FaultToneTrack(type) : CallToneTrack(type);
    const int i = IsFault(r) ? FaultToneInterval(type) : CallToneInterval(type);
    // A track outside 0-9 is stored as none and a negative interval as 0; the callback returns
    // true once a track 0-9 is found.
    d->tone_track = static_cast<uint8_t>(t >= 0 && t <= 9 ? t : kToneNone);
    d->tone_interval = static_cast<uint8_t>(i < 0 ? 0 : i);
    return d->tone_track != kToneNone;
  });
  // Only a change of track or interval queues kToneChanged.
  if (track != d->tone_track || interval != d->tone_interval)
    rtQueueEventWithArgs(device, machine, kToneChanged, 0, 0, 0);
}

void rtToggleKV742Tone(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  bool any = false, all = true;
  ForEachShownMuteable([&](ANNUNEVT* r) {
    any = true;
    if (!TestBit(r->silence_map, 0, kMapBits)) all = false;
  });
  // Un-silences only when every shown muteable record is already silenced; with none found, the
  // second walk visits nothing.
  const bool clear = any && all;
  ForEachShownMuteable([&](ANNUNEVT* r) {
    if (clear) ClrBit(r->silence_map, 0, kMapBits);
    else SetBit(r->silence_map, 0, kMapBits);
  });
}

void rtResetKV742Tone(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  // Clears bit 0 on every record in both lists, shown or not.
  for (LCell* list : {CallList, FaultList})
    for (LCell* c = list; c != nullptr; c = c->next) ClrBit(static_cast<ANNUNEVT*>(c->item)->silence_map, 0, kMapBits);
}

void rtPlayKV742Tone(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // The none track (255) is outside 0-9, so nothing plays.
  if (LCDDeviceData* d = LCDData(device)) rtPlayToneDirect(device, machine, d->tone_track, 0, 0);
}

void rtTimerKV742Tone(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr) return;
  // Track length in milliseconds plus the interval in tenths, rounded up to seconds: (309 + 20 *
  // 100 + 999) / 1000 gives 3.
  machine->countdown = d->tone_track > 9 ? 0 : (kToneDurations[d->tone_track] + d->tone_interval * 100 + 999) / 1000;
}

// ---------------------------------------------------------------- providers

int Brand_and_WallClock(Device*, Machine*, char* out, intptr_t) {
  // The server's current time, shown in UTC.
  const time_t now = CurrentTime;
  struct tm t;
  gmtime_r(&now, &t);
  // BrandID 1 picks the first banner and any other value the second; %2d leaves a blank before a
  // one-digit hour, as in " 9:05".
  snprintf(out, kLCDProviderChars + 1, BrandID == 1 ? "    Calder %2d:%02d  %s" : "   Pellora %2d:%02d  %s", t.tm_hour,
           t.tm_min, ">");
  return 0;
}

int HighestPriorityCall(Device*, Machine*, char* out, intptr_t) { return Highest(CallList, CallText, out); }
int HighestPriorityFault(Device*, Machine*, char* out, intptr_t) { return Highest(FaultList, FaultText, out); }
int NthLCDCall(Device* device, Machine*, char* out, intptr_t n) { return Nth(device, CallList, CallText, out, n); }
int NthLCDCallTop(Device* device, Machine*, char* out, intptr_t n) {
  return NthTop(device, CallList, CallText, out, n);
}
int NthLCDCallBottom(Device* device, Machine*, char* out, intptr_t n) {
  return NthBottom(device, CallList, CallText, out, n);
}
int NthLCDFault(Device* device, Machine*, char* out, intptr_t n) { return Nth(device, FaultList, FaultText, out, n); }
int NthLCDFaultTop(Device* device, Machine*, char* out, intptr_t n) {
  return NthTop(device, FaultList, FaultText, out, n);
}
int NthLCDFaultBottom(Device* device, Machine*, char* out, intptr_t n) {
  return NthBottom(device, FaultList, FaultText, out, n);
}

int PINCode(Device* device, Machine*, char* out, intptr_t) {
  LCDDeviceData* d = LCDData(device);
  if (d == nullptr) return -1;
  // Eight blanks put digit 0 in column 8, above PINArrow's caret.
  snprintf(out, kLCDProviderChars + 1, "        %.4s", d->pin);
  return 0;
}

int PINArrow(Device*, Machine*, char* out, intptr_t n) {
  if (n < 0 || n > 3) return -1;
  // The caret sits in column 8 + n, under digit n: n 0 gives eight blanks and "^".
  snprintf(out, kLCDProviderChars + 1, "%*s^", static_cast<int>(8 + n), "");
  return 0;
}

// The refused entry's screen: a PIN checked and wrong, or an entry not
// checked because of the wait.
int PINRefusal(Device*, Machine*, char* out, intptr_t) {
  snprintf(out, kLCDProviderChars + 1, "%s", g_pin_refused ? "Too many wrong PINs" : "    Invalid PIN");
  return 0;
}

// The wait left before the next entry is checked, centred ("Wait 10 min");
// none when the next entry is checked at once.
int PINWait(Device*, Machine*, char* out, intptr_t) {
  const int64_t left = g_pin_guard.WaitLeftMs(GetClockSource().MonotonicMilliseconds());
  // With no wait left there is no text, and the line stays empty.
  if (left <= 0) return -1;
  char wait[16];
  FormatGuessWait(wait, sizeof wait, static_cast<int>((left + 999) / 1000));
  char text[kLCDProviderChars + 1];
  // Capped at 20 because snprintf returns the length before cutting.
  const int length = std::min(snprintf(text, sizeof text, "Wait %s", wait), kLCDProviderChars);
  // Centres the text: "Wait 10 min" has 11 characters, so it gets (20 - 11) / 2 = 4 blanks.
  const int blanks = (kLCDProviderChars - length) / 2;
  memset(out, ' ', blanks);
  // length + 1 copies the NUL as well.
  memcpy(out + blanks, text, length + 1);
  return 0;
}

// 1 when any call is shown on the panel, else 0.
int KV742CallLED(Device*, Machine*, intptr_t) { return AnyShown(CallList) ? 1 : 0; }
int KV742FaultLED(Device*, Machine*, intptr_t) { return AnyShown(FaultList) ? 1 : 0; }
// The first colour for the percent equal to the stored volume, the second for every other percent.
int KV742VolumeColor(Device*, Machine*, intptr_t percent) { return MonitorVolume(0) == percent ? 0x669ACC : 0x999999; }
