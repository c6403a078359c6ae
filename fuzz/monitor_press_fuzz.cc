// A monitor display client's presses, keys and sizes ("B n", "D k",
// "S w h"), with seconds passing between them, through the event
// interface's line handler into the real machines of a standard or main
// monitor. Nothing crashes; every line the monitor sends parses and every
// drawn button has width and height; a press on a region the client has not
// been sent (or has had cleared or removed since) is dropped before any
// machine moves, and a press on a drawn one is not.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/schema.h"
#include "fuzz/harness.h"
#include "interfaces/eventif.h"
#include "platform/clock_source.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/msghdr.h"
#include "screens/screen_data.h"
#include "screens/screen_text.h"
#include "state/calls.h"
#include "state/lifecycle.h"
#include "state/sm_engine.h"
#include "state/sm_tables.h"
#include "wire/addressing.h"
#include "wire/codes.h"
#include "wire/message_types.h"
#include "wire/screen_lines.h"

WARD_FUZZ_SHORT_QUARANTINE

namespace {

constexpr int kClient = 0;
constexpr int64_t kStart = 1765724692;
using wire::kFirstButtonPress;
using wire::kLastButtonPress;
using wire::kWidgetPress;
const int kMonitorTypes[] = {53, 52};  // standard, main
const int kKeys[] = {'0', '5', '9', 'a', 'Z', ' ', '\r', '\b', 27, 1073741912, 1073741913, 1073741922, 7, -1};

// What the machines log while a press is judged; nothing is kept otherwise.
std::string debug_text;
bool capturing = false;

struct World {
  HarnessClock clock;
  DBContext db;
  dbrec::Monitor* record = nullptr;
  int far_end = -1;
  World() {
    SetDebugSink([](std::string_view s) {
      if (capturing) debug_text.append(s);
    });
    MyModule = 79;
    if (hvQueueInit() != 0) abort();
    clock.Set(kStart, 1000);
    SetClockSource(&clock);
    EventCommConnection = OpenComm(kQueueEvtif);
    if (EventCommConnection == nullptr) abort();
    SetEngineComm(nullptr);
    InstallDeviceLifecycleHooks();
    InstallScreenHooks();
    EventIfReset();
    SetCurrentDB(&db);
    record = static_cast<dbrec::Monitor*>(db.CreateThing(GetTableById(dbtable::Monitor)));
    record->Index = 0;
    record->Exists = 1;
    record->PlaySounds = 1;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
    EventIfAttach(kClient, fds[0], false);
    far_end = fds[1];
    EventClients[kClient].kind = kClientMonitorThin;
    EventClients[kClient].index = 0;
  }
};

// Hands each message on a queue to `take` (header, body, body length), in
// place: no copy per message. Messages queued meanwhile wait for the next
// drain.
template <typename Take>
void DrainQueue(int queue, Take take) {
  static uint8_t buffer[kQueueItemSize];
  int n;
  for (int left = hvQueueCount(queue); left > 0 && (n = hvReadMessage(queue, buffer, sizeof buffer)) >= 0; --left) {
    if (n < kMsgHeaderSize) continue;
    MSGHDR header;
    std::memcpy(&header, buffer, kMsgHeaderSize);
    take(header, buffer + kMsgHeaderSize, static_cast<size_t>(n - kMsgHeaderSize));
  }
}

void DrainQueue(int queue) {
  DrainQueue(queue, [](const MSGHDR&, const uint8_t*, size_t) {});
}

// The regions the client has been sent, as the client itself would know them.
std::bitset<256> drawn;
// A poll ("P") the client has not answered yet.
bool polled = false;

// What one drawn line does to the regions the client knows.
struct LineEffect {
  ScreenLineKind kind;
  int32_t id;
  bool has_area;
};

// Lines already read, by their text: the screens send the same lines again
// and again (every redraw, every refresh), and reading is a pure function of
// the text, so a line met again is not read again. A fixed table made once
// (one entry a hash, the newest line wins): nothing is allocated per input.
struct ReadLine {
  uint16_t length = 0;  // 0: empty entry
  char text[kQueueItemSize];
  LineEffect effect;
};
constexpr size_t kReadLines = 4096;
ReadLine* read_lines = new ReadLine[kReadLines];

// Every line must read as the client reads it; a button must have area.
LineEffect ReadOnce(std::string_view text) {
  if (text.empty() || text.size() >= sizeof ReadLine::text) abort();  // a queue item holds no more
  ReadLine& entry = read_lines[std::hash<std::string_view>{}(text) % kReadLines];
  if (entry.length == text.size() && std::memcmp(entry.text, text.data(), text.size()) == 0) return entry.effect;
  char copy[sizeof ReadLine::text];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  ScreenLine l;
  if (ReadScreenLine(copy, &l) != ScreenLineRead::kApplied) {
    std::fprintf(stderr, "unreadable line: \"%.*s\"\n", static_cast<int>(text.size()), text.data());
    abort();
  }
  const LineEffect effect{l.kind, l.id, ScreenRectHasArea(l.rect)};
  switch (l.kind) {
    case ScreenLineKind::kButton:
    case ScreenLineKind::kButton2:
    case ScreenLineKind::kButton2Small:
    case ScreenLineKind::kButton4:
      if (!effect.has_area) abort();
      break;
    default:
      break;
  }
  entry.length = static_cast<uint16_t>(text.size());
  std::memcpy(entry.text, text.data(), text.size());
  entry.effect = effect;
  return effect;
}

// What one line sent does to the client: forget every region, forget one,
// draw one, or wait for a poll answer.
enum class Op : uint8_t { kForgetAll, kForget, kDraw, kPoll };
struct Effect {
  Op op;
  uint8_t region;
};

// What one line does, read once (an unreadable line stops the run); false
// for a line that changes nothing the client knows.
bool EffectOf(std::string_view line, Effect* out) {
  if (line == "P") {
    *out = {Op::kPoll, 0};
    return true;
  }
  const LineEffect l = ReadOnce(line);
  const bool region = l.id >= 0 && l.id < 256;
  switch (l.kind) {
    case ScreenLineKind::kClear:
    case ScreenLineKind::kExit:
      *out = {Op::kForgetAll, 0};
      return true;
    case ScreenLineKind::kRemove:
      *out = {Op::kForget, static_cast<uint8_t>(l.id)};
      return region;
    case ScreenLineKind::kButton:
    case ScreenLineKind::kButton2:
    case ScreenLineKind::kButton2Small:
    case ScreenLineKind::kButton4:
    case ScreenLineKind::kIconWidget:
    case ScreenLineKind::kMapMarker:
    case ScreenLineKind::kImage:
    case ScreenLineKind::kImageCached:
      *out = {Op::kDraw, static_cast<uint8_t>(l.id)};
      return region && l.has_area;
    default:
      return false;
  }
}

// Whole messages met again, by their text: a redraw sends the same batches
// again and again, so a batch read once keeps what its lines do, in order.
// A fixed table like the lines' (one entry a hash, the newest wins).
struct ReadMessage {
  uint16_t length = 0;  // 0: empty entry
  uint16_t count = 0;
  char text[kQueueItemSize];
  Effect effects[kQueueItemSize / 2];  // a line has at least its byte and its newline
};
constexpr size_t kReadMessages = 4096;
ReadMessage* read_messages = new ReadMessage[kReadMessages];

void Apply(const Effect& e) {
  switch (e.op) {
    case Op::kForgetAll:
      drawn.reset();
      break;
    case Op::kForget:
      drawn.reset(e.region);
      break;
    case Op::kDraw:
      drawn.set(e.region);
      break;
    case Op::kPoll:
      polled = true;
      break;
  }
}

void TakeOutput() {
  DrainQueue(kQueueEvtif, [](const MSGHDR& header, const uint8_t* body, size_t length) {
    if (header.msgtype != MSG_CLIENT_TEXT || length == 0) return;
    const std::string_view text(reinterpret_cast<const char*>(body), length - 1);
    if (text.empty() || text.size() >= sizeof ReadMessage::text) abort();  // a queue item holds no more
    ReadMessage& entry = read_messages[std::hash<std::string_view>{}(text) % kReadMessages];
    if (entry.length != text.size() || std::memcmp(entry.text, text.data(), text.size()) != 0) {
      entry.length = 0;  // filled only once every line has read
      entry.count = 0;
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && EffectOf(line, &entry.effects[entry.count])) ++entry.count;
      }
      std::memcpy(entry.text, text.data(), text.size());
      entry.length = static_cast<uint16_t>(text.size());
    }
    for (size_t i = 0; i < entry.count; ++i) Apply(entry.effects[i]);
  });
}

// The state of every machine of the monitor and its container, taken
// around each press: kept in place, not allocated.
struct MachineStates {
  static constexpr size_t kMax = 64;
  const void* state[kMax];
  size_t count = 0;
  bool operator==(const MachineStates& o) const {
    return count == o.count && std::equal(state, state + count, o.state);
  }
};

MachineStates States(const Device* d) {
  MachineStates out;
  for (const Device* each : {d, static_cast<const Device*>(d->codevice)}) {
    if (each == nullptr) continue;
    for (const Machine* m = each->machines; m != nullptr; m = m->next) {
      if (out.count == MachineStates::kMax) abort();  // more machines than a monitor has
      out.state[out.count++] = m->state;
    }
  }
  return out;
}

// What the line handler queued for the state processor, dispatched one by
// one; presses are checked against what the client was shown.
void DispatchFromInterface(Device* container) {
  Device* device = container->codevice;
  DrainQueue(kQueueSme, [container, device](const MSGHDR& header, const uint8_t* body, size_t length) {
    if (header.msgtype != MSG_EVENT || length != sizeof(EVTMSG)) abort();
    EVTMSG e;
    std::memcpy(&e, body, sizeof e);
    int region = -1;
    if (e.type >= kFirstButtonPress && e.type <= kLastButtonPress) region = e.type - kFirstButtonPress;
    if (e.type == kWidgetPress) region = 50 + e.data2;
    // A batch being built is not on the client yet: judge only when none is.
    const ScreenDeviceData* data = ScreenData(device);
    const bool judge = region >= 0 && data != nullptr && data->text[0] == '\0';
    const bool shown = region >= 0 && region < 256 && drawn.test(static_cast<size_t>(region));
    const MachineStates before = States(container);
    debug_text.clear();
    capturing = true;
    DispatchEvent(&e, nullptr);
    capturing = false;
    const bool dropped = debug_text.find("that is not drawn") != std::string::npos;
    if (judge && dropped == shown) abort();
    if (judge && !shown && States(container) != before) abort();
    RunQueuedEvents();
    TakeOutput();
  });
}

void Line(Device* device, const std::string& text) {
  std::string copy = text;
  ProcessMessage(kClient, copy.data());
  DispatchFromInterface(device);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  ScopedCurrentDB scope(&world.db);
  if (size < 1) return 0;
  ResetEngine();
  InstallDeviceLifecycleHooks();
  InstallScreenHooks();
  // Every input starts at the same moment: what it draws (times, ages) and
  // when its timers fall must not depend on the inputs before it.
  world.clock.Set(kStart, 1000);
  CurrentTime = sm_time();
  ClearAnnunLists();
  DrainQueue(kQueueEvtif);
  DrainQueue(kQueueSme);
  drawn.reset();
  polled = false;
  // As at start-up: the monitor container, and the standard or main
  // monitor's machines as its co-device.
  const int type = kMonitorTypes[data[0] % 2];
  world.record->Type = 0;
  Device* container = InstantiateDeviceNamed("Monitor", 79, 255, kMonitorPort, 0, kMonitorPort, 0, 0);
  Device* device = InstantiateDeviceNamed(type == 52 ? "MainMonitor" : "StandardMonitor", 79, 255, kMonitorPort, 0,
                                          kMonitorPort, 0, 1);
  if (container == nullptr || device == nullptr) abort();
  SetCoDevice(container, device);
  RunQueuedEvents();
  ServiceTimers();
  // The client comes up as the interface announces it.
  EVTMSG up{};
  up.type = kClientUp;
  up.data1 = kClient;
  up.data2 = 800;
  up.data3 = 480;
  up.dst_module = 79;
  up.dst_type = 51;
  up.dst_line = kMonitorPort;
  up.dst_address = 0;
  DispatchEvent(&up, nullptr);
  RunQueuedEvents();
  TakeOutput();
  for (size_t i = 1; i + 2 < size && i < 600; i += 3) {
    const uint8_t a = data[i + 1], b = data[i + 2];
    switch (data[i] % 5) {
      case 0:
      case 1:  // a press: mostly on regions that exist, sometimes anywhere
        Line(container, "B " + std::to_string(data[i] % 5 == 0 ? a % 50 : a));
        break;
      case 2:
        Line(container, "D " + std::to_string(kKeys[a % (sizeof kKeys / sizeof kKeys[0])]));
        break;
      case 3:
        // Sizes a display can have. Below about 160 x 120 the layouts give
        // buttons without height, which the client refuses to draw.
        Line(container, "S " + std::to_string(320 + a * 8) + " " + std::to_string(240 + b * 5));
        break;
      default:  // time passes
        // The seconds in which no timer runs out pass at once, as that many
        // one-second passes would have them: nothing is drawn in them, so
        // no poll waits for an answer meanwhile. A poll already waiting is
        // answered after the first second, as before.
        for (int left = a % 40 + 1; left > 0; --left) {
          const int quiet = b % 2 == 0 && polled ? 0 : SkipQuietTimerSeconds(left - 1);
          left -= quiet;
          world.clock.Advance(quiet + 1);
          CurrentTime = sm_time();
          ServiceTimers();
          RunQueuedEvents();
          TakeOutput();
          // The client answers each poll, which keeps it on; or it stays
          // silent and is dropped.
          if (b % 2 == 0 && polled) {
            polled = false;
            Line(container, "A");
          }
        }
        break;
    }
  }
  ResetEngine();
  ClearAnnunLists();
  DrainAllQueues();
  return 0;
}
