#include "state/sm_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "platform/circular_buffer.h"
#include "platform/comm_connection.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/lists.h"
#include "state/actions.h"
#include "wire/codes.h"
#include "wire/devices.h"

Device* devlist = nullptr;
EVTMSG* CurrentEvent = nullptr;
char* CurrentPayload = nullptr;
time_t CurrentTime = 0;

namespace {

CircularBuffer* LOCAL_EVENT_DISTRIBUTION = nullptr;
CircularBuffer* LOCAL_SMDBRESULT_DISTRIBUTION = nullptr;
constexpr int kLocalEventSlots = 16384;
constexpr int kLocalResultSlots = 50;

int64_t last_timer_second = 0;
struct tm last_clock_tm = {};

CommConnection* engine_comm = nullptr;
bool engine_comm_owned = false;

// What actions see while devices are being made: a valid, empty event.
EVTMSG empty_event = {};

bool indexed_dispatch = true;

// The running timers in the order a timer pass ticks them: every machine
// with its timer running, of each device of the list and then of its
// co-device, dead or not (whether a device is dead is asked when its turn
// comes, as the plain pass does). A timer that stops stays listed; one that
// starts on a machine not listed, or a change of the device list or of a
// device's machines, has the list made again before the next pass.
struct RunningTimer {
  Device* device;  // of the device list
  Device* owner;   // that device or its co-device
  Machine* machine;
};
std::vector<RunningTimer> running_timers;
bool running_timers_valid = false;

bool RunningTimersValid() { return running_timers_valid && !MachineTimer::unlisted_start; }

// ---------------------------------------------------------------- index
// Devices are bucketed by their three match bytes (the co-device's too when
// they differ) and by device type (the co-device's type too). An event whose
// destination names module, line and address looks in the eight buckets that
// can fit it; one that leaves some of them open but names a type looks in the
// type's bucket; a full broadcast walks the list. Each candidate list is put
// back into list order, and the same fit test as the plain walk decides.
struct DispatchIndex {
  bool dirty = true;
  Device* last = nullptr;  // the last device of the list at the rebuild
  std::unordered_map<uint32_t, std::vector<Device*>> by_match;
  std::unordered_map<int, std::vector<Device*>> by_type;
  std::vector<Device*> scratch;
  const std::vector<Device*> none{};
  // The candidates of the last event that named module, line and address:
  // a device's own events come in runs (its timers, its checks), and the
  // buckets stay as they are until the next rebuild.
  bool cached_valid = false;
  uint32_t cached_key = 0;
  std::vector<Device*> cached;

  static uint32_t Key(int m, int l, int a) { return (uint32_t(m) << 16) | (uint32_t(l) << 8) | uint32_t(a); }

  void Rebuild() {
    cached_valid = false;
    by_match.clear();
    by_type.clear();
    uint32_t order = 0;
    last = nullptr;
    for (Device* d = devlist; d != nullptr; d = d->next) {
      last = d;
      d->order = order++;
      uint32_t k = Key(d->match_module, d->match_line, d->match_address);
      by_match[k].push_back(d);
      int type = d->definition ? d->definition->type : -1;
      by_type[type].push_back(d);
      if (Device* co = d->codevice) {
        uint32_t ck = Key(co->match_module, co->match_line, co->match_address);
        if (ck != k) by_match[ck].push_back(d);
        int ctype = co->definition ? co->definition->type : -1;
        if (ctype != type) by_type[ctype].push_back(d);
      }
    }
    dirty = false;
  }

  // The candidates in list order, in the index's own keeping until the next
  // call; NULL when the event needs the walk of the whole list.
  const std::vector<Device*>* Candidates(const EVTMSG* e) {
    if (dirty) Rebuild();
    if (e->dst_module != 255 && e->dst_line != 255 && e->dst_address != 255) {
      const uint32_t key = Key(e->dst_module, e->dst_line, e->dst_address);
      if (cached_valid && cached_key == key) return &cached;
      scratch.clear();
      const int ms[2] = {e->dst_module, 255};
      const int ls[2] = {e->dst_line, 255};
      const int as[2] = {e->dst_address, 255};
      for (int m : ms)
        for (int l : ls)
          for (int a : as) {
            auto it = by_match.find(Key(m, l, a));
            if (it != by_match.end()) scratch.insert(scratch.end(), it->second.begin(), it->second.end());
          }
    } else if (e->dst_type != 255) {
      auto it = by_type.find(e->dst_type);
      return it != by_type.end() ? &it->second : &none;  // one bucket: already in list order
    } else {
      return nullptr;
    }
    std::sort(scratch.begin(), scratch.end(), [](const Device* a, const Device* b) { return a->order < b->order; });
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    cached.swap(scratch);
    cached_key = Key(e->dst_module, e->dst_line, e->dst_address);
    cached_valid = true;
    return &cached;
  }
};

DispatchIndex& Index() {
  static DispatchIndex index;
  return index;
}

int MyModuleNumber() { return MyModule.load(); }

void FreeDeviceRecord(Device* d) {
  if (d == nullptr) return;
  if (d->codevice) FreeDeviceRecord(d->codevice);
  FreeDeviceMachines(d);
  if (d->data != nullptr && GetEngineHooks().release_device_data) GetEngineHooks().release_device_data(d);
  std::free(d->data);
  std::free(d);
}

// Dispatch to a device and, through it, its co-device, by the list rules.
inline void VisitDevice(Device* d, EVTMSG* event) {
  if (d->dead) return;
  Device* co = d->codevice;
  if (DeviceMatches(d, event)) {
    DispatchToDevice(d, event);
    if (co != nullptr) DispatchToDevice(co, event);
  } else if (co != nullptr && DeviceMatches(co, event)) {
    DispatchToDevice(d, event);
    DispatchToDevice(co, event);
  }
}

}  // namespace

void FreeDeviceMachines(Device* d) {
  running_timers_valid = false;
  d->machine_at = nullptr;  // part of the device's own block
  d->plan = nullptr;
  const uintptr_t parts_begin = reinterpret_cast<uintptr_t>(d + 1);
  const uintptr_t parts_end = reinterpret_cast<uintptr_t>(d->parts_end);
  auto release = [&](void* part) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(part);
    if (at < parts_begin || at >= parts_end) std::free(part);
  };
  for (Machine* m = d->machines; m != nullptr;) {
    Machine* next = m->next;
    std::free(m->path);
    release(m);
    m = next;
  }
  d->machines = nullptr;
  for (Counter* c = d->counters; c != nullptr;) {
    Counter* next = c->next;
    release(c);
    c = next;
  }
  d->counters = nullptr;
  for (DeviceQueue* q = d->queues; q != nullptr;) {
    DeviceQueue* next = q->next;
    // The queued event copies belong to the queue: a destroyed device must
    // not leave them behind.
    LCell* cells = static_cast<LCell*>(q->events);
    while (cells != nullptr) std::free(LRemove(&cells, cells));
    release(q);
    q = next;
  }
  d->queues = nullptr;
  // Parts in the record's block live until the record goes, but are as good
  // as freed: the sanitizer build still stops on a use of one.
  if (parts_end > parts_begin) ASAN_POISON_MEMORY_REGION(d + 1, parts_end - parts_begin);
  d->parts_end = nullptr;
}

EngineHooks& GetEngineHooks() {
  static EngineHooks hooks;
  return hooks;
}

void SetEngineComm(CommConnection* comm) {
  if (engine_comm_owned && engine_comm != nullptr) CloseComm(engine_comm);
  engine_comm = comm;
  engine_comm_owned = false;
}

static CommConnection* EngineComm() {
  if (engine_comm == nullptr) {
    engine_comm = OpenComm(kQueueSme);
    engine_comm_owned = engine_comm != nullptr;
  }
  return engine_comm;
}

// The last device appended, while nothing else has touched the list since:
// appending through it spares a walk of the whole list per device (start-up
// makes some 26,000 of them).
static Device* cached_tail = nullptr;

void DeviceListChanged() {
  Index().dirty = true;
  running_timers_valid = false;
  cached_tail = nullptr;
}

static void AppendDevice(Device* d) {
  if (cached_tail != nullptr && cached_tail->next == nullptr) {
    cached_tail->next = d;
  } else {
    ListAdd(&devlist, d);
  }
  cached_tail = d;
  Index().dirty = true;
  running_timers_valid = false;
}

void SetIndexedDispatch(bool on) { indexed_dispatch = on; }

// ---------------------------------------------------------------- dispatch plans
// Which of a definition's machines a dispatch of a code has to visit: those
// with a row for the code in any state, and those that may have no state (a
// dispatch logs them whatever the code), in run order. Built once per
// definition from its constant tables.
struct DispatchPlan {
  int limit = 0;                               // codes 0..limit-1 have a list
  std::vector<std::vector<uint16_t>> by_code;  // positions, ascending
  std::vector<uint16_t> stateless;             // every other code
  std::vector<uint8_t> needs_state;            // per position: a made machine has a state
  const std::vector<uint16_t>& For(int code) const {
    return code >= 0 && code < limit ? by_code[static_cast<size_t>(code)] : stateless;
  }
};

namespace {

bool MayLackState(const MachineDef* m) { return m->states == nullptr || m->state_count <= 0; }

// NULL when a plan cannot stand for the walk: a row for a negative code, or
// more machines than a position holds.
std::unique_ptr<DispatchPlan> BuildPlan(const DeviceDef* definition) {
  auto plan = std::make_unique<DispatchPlan>();
  int count = 0;
  for (const MachineDef* const* md = definition->machines; md != nullptr && *md != nullptr; ++md, ++count) {
    const MachineDef* m = *md;
    for (int s = 0; !MayLackState(m) && s < m->state_count; ++s) {
      const StateDef& state = m->states[s];
      for (int i = 0; i < state.transition_count; ++i) {
        if (state.transitions[i].code < 0) return nullptr;
        plan->limit = std::max(plan->limit, state.transitions[i].code + 1);
      }
    }
  }
  if (count > 0xffff) return nullptr;
  plan->by_code.resize(static_cast<size_t>(plan->limit));
  uint16_t position = 0;
  for (const MachineDef* const* md = definition->machines; md != nullptr && *md != nullptr; ++md, ++position) {
    const MachineDef* m = *md;
    plan->needs_state.push_back(MayLackState(m) ? 0 : 1);
    if (MayLackState(m)) {
      plan->stateless.push_back(position);
      for (std::vector<uint16_t>& list : plan->by_code) list.push_back(position);
      continue;
    }
    for (int s = 0; s < m->state_count; ++s) {
      const StateDef& state = m->states[s];
      for (int i = 0; i < state.transition_count; ++i) {
        std::vector<uint16_t>& list = plan->by_code[static_cast<size_t>(state.transitions[i].code)];
        if (list.empty() || list.back() != position) list.push_back(position);
      }
    }
  }
  return plan;
}

const DispatchPlan* PlanOf(const DeviceDef* definition) {
  // The tables never change at run time: the plans live as long as the process.
  static std::unordered_map<const DeviceDef*, std::unique_ptr<DispatchPlan>> plans;
  auto it = plans.find(definition);
  if (it == plans.end()) it = plans.emplace(definition, BuildPlan(definition)).first;
  return it->second.get();
}

size_t MachineCount(const DeviceDef* definition) {
  size_t count = 0;
  for (const MachineDef* const* md = definition->machines; md != nullptr && *md != nullptr; ++md) ++count;
  return count;
}

// Gives a device made whole from its definition its plan, when every machine
// is as the plan takes it (a state wherever the table has states). `at` is
// room for the machines' positions, behind the device in its own block.
void AttachPlan(Device* d, Machine** at) {
  const DispatchPlan* plan = PlanOf(d->definition);
  if (plan == nullptr) return;
  const size_t count = plan->needs_state.size();
  size_t position = 0;
  for (Machine* m = d->machines; m != nullptr; m = m->next, ++position) {
    if (position >= count || (plan->needs_state[position] != 0 && m->state == nullptr)) return;
  }
  if (position != count || count == 0) return;
  position = 0;
  for (Machine* m = d->machines; m != nullptr; m = m->next) at[position++] = m;
  d->machine_at = at;
  d->plan = plan;
}

}  // namespace

// ---------------------------------------------------------------- instantiation
Device* InstantiateDevice(const DeviceDef* definition, int module, int match_module, int line, int address,
                          int match_line, int match_address, int nolist) {
  if (definition == nullptr) return nullptr;
  // The machines' positions, the machines, counters and queues live behind
  // the record: one block, freed with it.
  static_assert(sizeof(Device) % alignof(Machine*) == 0 && sizeof(Machine*) % alignof(Machine) == 0);
  static_assert(sizeof(Machine) % alignof(Counter) == 0 && sizeof(Counter) % alignof(DeviceQueue) == 0);
  const size_t machine_count = MachineCount(definition);
  size_t counter_count = 0;
  for (const CounterDef* const* c = definition->counters; c != nullptr && *c != nullptr; ++c) ++counter_count;
  size_t queue_count = 0;
  for (const QueueDef* const* q = definition->queues; q != nullptr && *q != nullptr; ++q) ++queue_count;
  const size_t size = sizeof(Device) + machine_count * (sizeof(Machine*) + sizeof(Machine)) +
                      counter_count * sizeof(Counter) + queue_count * sizeof(DeviceQueue);
  Device* d = static_cast<Device*>(std::calloc(1, size));
  if (d == nullptr) {
    DebugOut("Allocation for device %s failed!\n", definition->name);
    return nullptr;
  }
  Machine* machine_block = reinterpret_cast<Machine*>(reinterpret_cast<Machine**>(d + 1) + machine_count);
  Counter* counter_block = reinterpret_cast<Counter*>(machine_block + machine_count);
  DeviceQueue* queue_block = reinterpret_cast<DeviceQueue*>(counter_block + counter_count);
  d->parts_end = queue_block + queue_count;
  if (!nolist) AppendDevice(d);
  d->definition = definition;
  d->module = static_cast<uint8_t>(module);
  d->line = static_cast<uint8_t>(line);
  d->address = static_cast<uint8_t>(address);
  d->match_module = static_cast<uint8_t>(match_module);
  d->match_line = static_cast<uint8_t>(match_line);
  d->match_address = static_cast<uint8_t>(match_address);
  d->codevice = nullptr;
  if (GetEngineHooks().initialize_device_data) GetEngineHooks().initialize_device_data(d);

  DeviceQueue** qtail = &d->queues;
  for (const QueueDef* const* q = definition->queues; q != nullptr && *q != nullptr; ++q) {
    DeviceQueue* dq = queue_block++;
    dq->definition = *q;
    *qtail = dq;
    qtail = &dq->next;
  }
  Counter** ctail = &d->counters;
  for (const CounterDef* const* c = definition->counters; c != nullptr && *c != nullptr; ++c) {
    Counter* dc = counter_block++;
    dc->definition = *c;
    *ctail = dc;
    ctail = &dc->next;
  }

  // Init and entry lists may read the current event: give them an empty one.
  EVTMSG* saved = CurrentEvent;
  if (CurrentEvent == nullptr) {
    std::memset(&empty_event, 0, sizeof empty_event);
    CurrentEvent = &empty_event;
  }
  Machine** mtail = &d->machines;
  for (const MachineDef* const* md = definition->machines; md != nullptr && *md != nullptr; ++md) {
    Machine* m = machine_block++;
    m->definition = *md;
    *mtail = m;
    mtail = &m->next;
    RunFuncList(d, m, (*md)->init_list, (*md)->init_count);
    if (m->state == nullptr) rtsetstate(d, m, 0, 0, 0);
    if (m->state == nullptr) DebugOut("error setting initial state for state machine!");
  }
  CurrentEvent = saved;
  AttachPlan(d, reinterpret_cast<Machine**>(d + 1));
  return d;
}

Device* InstantiateDeviceNamed(const char* name, int module, int match_module, int line, int address, int match_line,
                               int match_address, int nolist) {
  const DeviceDef* def = FindDeviceDefinitionNamed(name);
  if (def == nullptr) {
    DebugOut("ERROR: InstantiateDeviceNamed could not find device named %s\n", name ? name : "(null)");
    return nullptr;
  }
  return InstantiateDevice(def, module, match_module, line, address, match_line, match_address, nolist);
}

void SetCoDevice(Device* device, Device* codevice) {
  if (device == nullptr) return;
  device->codevice = codevice;
  DeviceListChanged();
}

static int TypeOf(const Device* d) { return d && d->definition ? d->definition->type : -1; }
int DeviceIsMonitor(const Device* d) {
  return TypeOf(d) >= wire::kTypeMonitor && TypeOf(d) <= wire::kTypeAPIPairedMonitor;
}
int DeviceIsMainMonitor(const Device* d) { return TypeOf(d) == wire::kTypeMainMonitor; }
int DeviceIsPairedMonitor(const Device* d) {
  return TypeOf(d) == wire::kTypePairedMonitor || TypeOf(d) == wire::kTypeAPIPairedMonitor;
}
int DeviceIsApp(const Device* d) { return TypeOf(d) == wire::kTypeApp; }
int DeviceIsMaster(const Device* d) { return TypeOf(d) == wire::kTypeMaster || TypeOf(d) == wire::kTypePairedMaster; }
int DeviceIsKV742LCD(const Device* d) { return TypeOf(d) == wire::kTypeKV742LCD; }
Counter* GetDeviceCounters(Device* d) { return d ? d->counters : nullptr; }
DeviceQueue* GetDeviceQueues(Device* d) { return d ? d->queues : nullptr; }

// ---------------------------------------------------------------- matching
int ModuleMatches(const Device* d, const EVTMSG* e) {
  return d->match_module == 255 || e->dst_module == 255 || d->match_module == e->dst_module;
}
int LineMatches(const Device* d, const EVTMSG* e) {
  return d->match_line == 255 || e->dst_line == 255 || d->match_line == e->dst_line;
}
int AddressMatches(const Device* d, const EVTMSG* e) {
  return d->match_address == 255 || e->dst_address == 255 || d->match_address == e->dst_address;
}
int DeviceMatches(const Device* d, const EVTMSG* e) {
  return (e->dst_type == 255 || e->dst_type == TypeOf(d)) && ModuleMatches(d, e) && LineMatches(d, e) &&
         AddressMatches(d, e);
}

// ---------------------------------------------------------------- dispatch
void RunFuncList(Device* device, Machine* machine, const FuncEntry* list, int count) {
  if (list == nullptr || count <= 0) return;
  for (int i = 0; i < count; ++i) list[i].action(device, machine, list[i].a1, list[i].a2, list[i].a3);
}

int AllGuardPass(Device* device, const TransitionDef* t) {
  const GuardList* gl = t->guard_list();
  if (gl == nullptr) return 1;
  for (int i = 0; i < gl->guard_count; ++i) {
    const Guard& g = gl->guards[i];
    Counter* c = device->counters;
    while (c != nullptr && c->definition != g.counter) c = c->next;
    if (c == nullptr) {
      DebugOut("AllGuardsPass: could not find condition instance for device\n");
      continue;
    }
    if ((c->value != 0) == (g.negate != 0)) return 0;
  }
  return 1;
}

static const TransitionDef* FindTransition(Device* device, const StateDef* s, int code) {
  for (int i = 0; i < s->transition_count; ++i) {
    const TransitionDef* t = &s->transitions[i];
    if (t->code != code) continue;
    if (t->guarded && !AllGuardPass(device, t)) continue;
    return t;
  }
  return nullptr;
}

static void RunTransition(Device* device, Machine* machine, const TransitionDef* t) {
  const FuncEntry* list = t->guarded ? (t->guard_list() ? t->guard_list()->list : nullptr) : t->funcs();
  RunFuncList(device, machine, list, t->action_count);
}

static void DispatchToMachine(Device* device, Machine* m, EVTMSG* event) {
  int side = m->definition->side;
  if (side != 2 && event->side != 2 && side != event->side) return;
  if (m->state == nullptr) {
    DebugOut("StateMachine: machine has no state!\n");
    return;
  }
  const TransitionDef* t = FindTransition(device, m->state, event->type);
  if (t == nullptr) return;
  if (t->right != kRightNone &&
      (GetEngineHooks().right_granted == nullptr || !GetEngineHooks().right_granted(device, t->right))) {
    DebugOut("StateMachine: %s refused event %d: access right %d not held\n", m->definition->name, event->type,
             t->right);
    return;
  }
  CurrentTime = sm_time();
  RunTransition(device, m, t);
}

void DispatchToDevice(Device* device, EVTMSG* event) {
  if (GetEngineHooks().before_device_event && !GetEngineHooks().before_device_event(device, event)) return;
  if (device->plan != nullptr && indexed_dispatch) {
    // Only the machines that could take the code or log its arrival: the
    // others would search their state's rows for nothing.
    const DispatchPlan* plan = device->plan;
    for (uint16_t position : plan->For(event->type)) {
      if (device->plan != plan) return;  // the machines were freed meanwhile
      DispatchToMachine(device, device->machine_at[position], event);
    }
    return;
  }
  for (Machine* m = device->machines; m != nullptr; m = m->next) DispatchToMachine(device, m, event);
}

void DispatchEvent(EVTMSG* event, char* payload) {
  if (event == nullptr) return;
  CurrentEvent = event;
  CurrentPayload = payload;
  DispatchIndex& index = Index();
  // Actions may queue but never dispatch, so the candidates cannot be freed
  // under us, and the index is neither rebuilt nor asked again (a device an
  // action makes only marks it for a rebuild) until the walk is over: it is
  // walked in place. A dispatch from inside one would walk the whole list.
  static bool walking = false;
  const std::vector<Device*>* candidates = nullptr;
  if (indexed_dispatch && !walking && (candidates = index.Candidates(event)) != nullptr) {
    walking = true;
    Device* last = index.last;
    for (Device* d : *candidates) VisitDevice(d, event);
    // A device an action appended meanwhile is reached as the walk would.
    for (Device* d = last ? last->next : devlist; d != nullptr; d = d->next) VisitDevice(d, event);
    walking = false;
  } else {
    for (Device* d = devlist; d != nullptr; d = d->next) VisitDevice(d, event);
  }
  CurrentEvent = nullptr;
  CurrentPayload = nullptr;
}

void DispatchEventWithPayload(EVTMSG* event, const void* payload, size_t length) {
  if (payload == nullptr) {
    DispatchEvent(event, nullptr);
    return;
  }
  std::vector<char> text(length + 1, '\0');
  std::memcpy(text.data(), payload, length);
  DispatchEvent(event, text.data());
}

void DispatchMachineEvent(Device* device, Machine* machine, int code) {
  if (device == nullptr || machine == nullptr || machine->state == nullptr) return;
  const TransitionDef* t = FindTransition(device, machine->state, code);
  if (t == nullptr) return;
  EVTMSG event = {};
  event.type = code;
  time_t now = sm_time();
  event.time = static_cast<int32_t>(now);
  event.src_module = static_cast<uint8_t>(MyModuleNumber());
  event.src_type = static_cast<uint8_t>(TypeOf(device));
  event.src_line = device->line;
  event.src_address = device->address;
  event.dst_module = event.src_module;
  event.dst_type = event.src_type;
  event.dst_line = event.src_line;
  event.dst_address = event.src_address;
  event.side = 0;
  EVTMSG* saved = CurrentEvent;  // a destroy during a dispatch keeps the outer event
  CurrentTime = now;
  CurrentEvent = &event;
  RunTransition(device, machine, t);
  CurrentEvent = saved;
}

// ---------------------------------------------------------------- local queues
int QueueLocalEvent(const EVTMSG* event) {
  if (LOCAL_EVENT_DISTRIBUTION == nullptr) {
    DebugOut("QueueLocalEvent allocating circular buffer for local events\n");
    LOCAL_EVENT_DISTRIBUTION = CBCreate(sizeof(EVTMSG), kLocalEventSlots);
    if (LOCAL_EVENT_DISTRIBUTION == nullptr) {
      DebugOut("QueueLocalEvent OPEN failed!\n");
      return -1;
    }
  }
  if (CBPush(LOCAL_EVENT_DISTRIBUTION, event) != 0) {
    DebugOut("QueueLocalEvent PUSH failed (event->type %d)!\n", event->type);
    return -1;
  }
  return 0;
}

int PollLocalEvent(EVTMSG* event) {
  if (LOCAL_EVENT_DISTRIBUTION == nullptr) return -1;
  return CBPop(LOCAL_EVENT_DISTRIBUTION, event) == 0 ? 0 : -1;
}

int QueueLocalSMDBResult(const void* result) {
  if (LOCAL_SMDBRESULT_DISTRIBUTION == nullptr) {
    DebugOut("QueueLocalSMDBResult allocating circular buffer for local results\n");
    LOCAL_SMDBRESULT_DISTRIBUTION = CBCreate(kSMDBResultSize, kLocalResultSlots);
    if (LOCAL_SMDBRESULT_DISTRIBUTION == nullptr) {
      DebugOut("QueueLocalSMDBResult OPEN failed!\n");
      return -1;
    }
  }
  if (CBPush(LOCAL_SMDBRESULT_DISTRIBUTION, result) != 0) {
    int32_t code = 0;
    std::memcpy(&code, result, sizeof code);
    DebugOut("QueueLocalSMDBResult PUSH failed (result->event %d)!\n", code);
    return -1;
  }
  return 0;
}

int PollLocalSMDBResult(void* result) {
  if (LOCAL_SMDBRESULT_DISTRIBUTION == nullptr) return -1;
  return CBPop(LOCAL_SMDBRESULT_DISTRIBUTION, result) == 0 ? 0 : -1;
}

bool LocalQueuesHoldWork() {
  return (LOCAL_EVENT_DISTRIBUTION != nullptr && LOCAL_EVENT_DISTRIBUTION->count > 0) ||
         (LOCAL_SMDBRESULT_DISTRIBUTION != nullptr && LOCAL_SMDBRESULT_DISTRIBUTION->count > 0);
}

void RunQueuedEvents() {
  long dispatched = 0;
  bool found = true;
  while (found) {
    found = false;
    EVTMSG event;
    while (PollLocalEvent(&event) == 0) {
      found = true;
      if (++dispatched > kMaxQueuedEventsPerDrain) {
        long dropped = 1;
        while (PollLocalEvent(&event) == 0) ++dropped;
        DebugOut("RunQueuedEvents: machines keep queuing events (%ld dispatched), dropped %ld\n",
                 kMaxQueuedEventsPerDrain, dropped);
        found = false;
        break;
      }
      DispatchEvent(&event, nullptr);
    }
    if (dispatched > kMaxQueuedEventsPerDrain) break;
    alignas(8) unsigned char result[kSMDBResultSize];
    while (PollLocalSMDBResult(result) == 0) {
      found = true;
      if (GetEngineHooks().dispatch_smdb_result) {
        GetEngineHooks().dispatch_smdb_result(result);
      } else {
        DebugOut("RunQueuedEvents: no handler for a database result, dropped\n");
      }
    }
  }
}

// ---------------------------------------------------------------- messages
int SendFromEngine(int msgtype, int queue, int module, int tag1, int tag2, int length, const void* body) {
  CommConnection* c = EngineComm();
  if (c == nullptr) return -1;
  return CommSend(c, msgtype, queue, module, tag1, tag2, length, body);
}

namespace {
// The connection last seen on each event-interface slot.
uint16_t slot_connections[kEventClientSlots];
}  // namespace

void NoteClientConnection(int slot, uint16_t connection) {
  if (slot >= 0 && slot < kEventClientSlots) slot_connections[slot] = connection;
}

uint16_t ClientConnection(int slot) {
  return slot >= 0 && slot < kEventClientSlots ? slot_connections[slot] : kNoConnection;
}

int SendToEventIfConnection(int msgtype, int slot, uint16_t connection, int length, const void* body) {
  CommConnection* c = EngineComm();
  if (c == nullptr) return -1;
  return CommSendX(c, msgtype, c->queue_id, MyModuleNumber(), ConnectionTag1(connection), ConnectionTag2(connection),
                   kQueueEvtif, MyModuleNumber(), slot / 256, slot % 256, length, body);
}

int SendToEventIf(int msgtype, int slot, int length, const void* body) {
  return SendToEventIfConnection(msgtype, slot, ClientConnection(slot), length, body);
}

// ---------------------------------------------------------------- timers
void DecrementDeviceTimers(Device* device) {
  for (Machine* m = device->machines; m != nullptr; m = m->next) {
    if (m->countdown <= 0) continue;
    if (--m->countdown == 0) DispatchMachineEvent(device, m, wire::kTimer);
  }
}

namespace {

// The plain pass from device d on.
void DecrementTimersFrom(Device* d) {
  for (; d != nullptr; d = d->next) {
    if (!d->dead) DecrementDeviceTimers(d);
    if (d->codevice != nullptr && !d->dead && !d->codevice->dead) DecrementDeviceTimers(d->codevice);
  }
}

void ListRunningTimers() {
  running_timers.clear();
  auto take = [](Device* d, Device* owner) {
    for (Machine* m = owner->machines; m != nullptr; m = m->next) {
      m->countdown.listed = m->countdown > 0;
      if (m->countdown.listed) running_timers.push_back({d, owner, m});
    }
  };
  for (Device* d = devlist; d != nullptr; d = d->next) {
    take(d, d);
    if (d->codevice != nullptr) take(d, d->codevice);
  }
  MachineTimer::unlisted_start = false;
  running_timers_valid = true;
}

// Whether a pass ticks this listed timer's machine: not on a dead device,
// nor on the co-device of one or a dead co-device.
bool Ticked(const RunningTimer& t) { return !t.device->dead && (t.owner == t.device || !t.owner->dead); }

}  // namespace

namespace {
ClockStepWatch& StepWatch() {
  static ClockStepWatch watch;
  return watch;
}
}  // namespace

const ClockStepWatch& ServerClockSteps() { return StepWatch(); }

void DecrementAllDeviceTimers() {
  // Once a second of the raw clock: a step of the server clock is placed
  // to the second.
  StepWatch().Look();
  if (!indexed_dispatch) {
    DecrementTimersFrom(devlist);
    return;
  }
  if (!RunningTimersValid()) ListRunningTimers();
  // Only the listed machines: every other one has no timer running, and the
  // plain pass would pass it by.
  const Device* group_device = nullptr;
  const Device* group_owner = nullptr;
  bool group_ticked = false;
  for (size_t i = 0; i < running_timers.size(); ++i) {
    const RunningTimer t = running_timers[i];
    if (t.device != group_device || t.owner != group_owner) {  // a device's turn, asked as the plain pass asks
      group_device = t.device;
      group_owner = t.owner;
      group_ticked = Ticked(t);
    }
    if (!group_ticked || t.machine->countdown <= 0 || --t.machine->countdown != 0) continue;
    DispatchMachineEvent(t.owner, t.machine, wire::kTimer);
    if (RunningTimersValid()) continue;
    // The timer's actions changed what the list was made from: the plain
    // pass goes on from the next machine.
    for (Machine* m = t.machine->next; m != nullptr; m = m->next) {
      if (m->countdown <= 0) continue;
      if (--m->countdown == 0) DispatchMachineEvent(t.owner, m, wire::kTimer);
    }
    Device* d = t.device;
    if (t.owner == d && d->codevice != nullptr && !d->dead && !d->codevice->dead) DecrementDeviceTimers(d->codevice);
    DecrementTimersFrom(d->next);
    return;
  }
}

int ServiceTimers() {
  int64_t now = sm_raw_time();
  if (last_timer_second <= 0) last_timer_second = now;
  if (now == last_timer_second) return 0;
  int64_t delta = now - last_timer_second;
  if (delta != 1) DebugOut("ServiceTimers: unexpected delta %d\n", static_cast<int>(delta));
  int ticks = (delta < 0 || delta > 15) ? 1 : static_cast<int>(delta);
  for (int i = 0; i < ticks; ++i) {
    DecrementAllDeviceTimers();
    RunQueuedEvents();
  }
  last_timer_second = now;
  return 1;
}

namespace {
// Every machine a timer pass ticks, in the order DecrementAllDeviceTimers
// ticks them.
template <typename Visit>
void ForEachTickedMachine(Visit visit) {
  for (Device* d = devlist; d != nullptr; d = d->next) {
    if (d->dead) continue;
    for (Machine* m = d->machines; m != nullptr; m = m->next) visit(m);
    if (d->codevice == nullptr || d->codevice->dead) continue;
    for (Machine* m = d->codevice->machines; m != nullptr; m = m->next) visit(m);
  }
}

// Every listed machine a timer pass would tick, in the list's order; whether
// a pass ticks a device's timers is asked once per run of its entries.
template <typename Visit>
void ForEachTickedRunningTimer(Visit visit) {
  const Device* group_device = nullptr;
  const Device* group_owner = nullptr;
  bool group_ticked = false;
  for (const RunningTimer& t : running_timers) {
    if (t.device != group_device || t.owner != group_owner) {
      group_device = t.device;
      group_owner = t.owner;
      group_ticked = Ticked(t);
    }
    if (group_ticked) visit(t.machine);
  }
}
}  // namespace

int SecondsToNextTimer() {
  int32_t next = 0;
  ForEachTickedMachine([&](const Machine* m) {
    if (m->countdown > 0 && (next == 0 || m->countdown < next)) next = m->countdown;
  });
  return next;
}

int SkipQuietTimerSeconds(int seconds) {
  if (seconds <= 0 || last_timer_second <= 0 || LocalQueuesHoldWork()) return 0;
  if (!indexed_dispatch) {
    const int next = SecondsToNextTimer();
    const int skip = next == 0 ? seconds : std::min(seconds, next - 1);
    if (skip <= 0) return 0;
    ForEachTickedMachine([&](Machine* m) {
      if (m->countdown > 0) m->countdown -= skip;
    });
    last_timer_second += skip;
    return skip;
  }
  if (!RunningTimersValid()) ListRunningTimers();
  int32_t next = 0;
  ForEachTickedRunningTimer([&](const Machine* m) {
    const int32_t left = m->countdown;
    if (left > 0 && (next == 0 || left < next)) next = left;
  });
  const int skip = next == 0 ? seconds : std::min(seconds, next - 1);
  if (skip <= 0) return 0;
  ForEachTickedRunningTimer([&](Machine* m) {
    if (m->countdown > 0) m->countdown -= skip;
  });
  last_timer_second += skip;
  return skip;
}

void ServiceClocks() {
  time_t t = sm_time();
  struct tm tm_now;
  if (gmtime_r(&t, &tm_now) == nullptr) return;
  if (tm_now.tm_min == last_clock_tm.tm_min && tm_now.tm_hour == last_clock_tm.tm_hour &&
      tm_now.tm_mday == last_clock_tm.tm_mday && tm_now.tm_mon == last_clock_tm.tm_mon &&
      tm_now.tm_year == last_clock_tm.tm_year)
    return;
  EVTMSG e = {};
  e.type = wire::kMinute;
  e.data1 = (tm_now.tm_hour << 16) | (tm_now.tm_min << 8) | tm_now.tm_sec;
  e.data2 = (tm_now.tm_year << 16) | (tm_now.tm_mon << 8) | tm_now.tm_mday;
  e.data3 = tm_now.tm_hour * 60 + tm_now.tm_min;
  e.time = static_cast<int32_t>(t);
  e.dst_module = 255;
  e.dst_type = 255;
  e.dst_line = 255;
  e.dst_address = 255;
  e.priority = static_cast<uint8_t>(tm_now.tm_wday);
  DispatchEvent(&e, nullptr);
  RunQueuedEvents();
  last_clock_tm = tm_now;
}

// ---------------------------------------------------------------- reset
void ResetEngine() {
  for (Device* d = devlist; d != nullptr;) {
    Device* next = d->next;
    FreeDeviceRecord(d);
    d = next;
  }
  devlist = nullptr;
  DeviceListChanged();
  running_timers.clear();
  // The local queues are emptied, not freed: a reset between test or fuzz
  // inputs should not pay for the event queue's 16384 slots each time.
  for (CircularBuffer* cb : {LOCAL_EVENT_DISTRIBUTION, LOCAL_SMDBRESULT_DISTRIBUTION}) {
    if (cb != nullptr) cb->head = cb->count = cb->high_water = 0;
  }
  CurrentEvent = nullptr;
  CurrentPayload = nullptr;
  CurrentTime = 0;
  last_timer_second = 0;
  last_clock_tm = tm{};
  StepWatch().Reset();
  indexed_dispatch = true;
  GetEngineHooks() = EngineHooks{};
  for (uint16_t& c : slot_connections) c = kNoConnection;
}
