// The state-machine engine: devices made from the constant tables, event
// dispatch with the local queues, the one-second machine timers and the
// minute clock. Everything here runs in the state processor's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/hv_time.h"
#include "platform/msghdr.h"
#include "state/sm_tables.h"
#include "wire/evtmsg.h"

struct CommConnection;
struct DispatchPlan;

struct Counter {
  Counter* next;
  const CounterDef* definition;
  int32_t value;
};

struct DeviceQueue {
  DeviceQueue* next;
  const QueueDef* definition;
  void* events;  // list of queued 40-byte event copies (queue actions)
};

// Seconds left on a machine's timer; 0 = off. It reads and is set as a plain
// number. The engine keeps the running timers in a list of its own, so a
// timer pass does not look at every machine of every device: a timer started
// on a machine that list does not hold tells the engine to look again.
class MachineTimer {
 public:
  MachineTimer& operator=(int32_t seconds) {
    if (seconds > 0 && !listed) unlisted_start = true;
    value = seconds;
    return *this;
  }
  operator int32_t() const { return value; }
  MachineTimer& operator--() {
    --value;
    return *this;
  }
  MachineTimer& operator-=(int32_t seconds) {
    value -= seconds;
    return *this;
  }

  int32_t value = 0;
  bool listed = false;  // held by the engine's list of running timers
  // Set by a start the list does not hold; the engine clears it when it
  // makes its list again.
  static inline bool unlisted_start = true;
};

struct Machine {
  Machine* next;
  const MachineDef* definition;
  const StateDef* state;  // NULL before the first state change
  void* path;             // 10-byte audio-path record, made by the audio actions
  MachineTimer countdown;
};

struct Device {
  Device* next;
  Machine* machines;
  Counter* counters;
  DeviceQueue* queues;
  const DeviceDef* definition;
  uint8_t module;
  uint8_t line;
  uint8_t address;
  uint8_t match_module;
  uint8_t match_line;
  uint8_t match_address;
  void* data;        // data block sized by type, or NULL
  Device* codevice;  // reached through this device, in no list
  uint8_t dead;      // skipped by dispatch and timers until reaped
  uint32_t order;    // position in the device list, kept by the dispatch index
  // Set when the device is made whole from its definition (NULL for one put
  // together by hand): its machines by position (kept in the record's own
  // block, behind it), and which of them a dispatch of each code has to visit.
  Machine** machine_at = nullptr;
  const DispatchPlan* plan = nullptr;
  // The end of the parts made with the record, in its own block behind it
  // (NULL when none are): its machines, counters and queues. Freeing the
  // parts frees only the others.
  void* parts_end = nullptr;
};

// ---- globals of the engine
extern Device* devlist;
extern EVTMSG* CurrentEvent;
extern char* CurrentPayload;
extern time_t CurrentTime;

// ---- instantiation
Device* InstantiateDevice(const DeviceDef* definition, int module, int match_module, int line, int address,
                          int match_line, int match_address, int nolist);
Device* InstantiateDeviceNamed(const char* name, int module, int match_module, int line, int address, int match_line,
                               int match_address, int nolist);
// Hangs a co-device (made with the no-list flag) behind its main device.
void SetCoDevice(Device* device, Device* codevice);

int DeviceIsMonitor(const Device* device);
int DeviceIsMainMonitor(const Device* device);
int DeviceIsPairedMonitor(const Device* device);
int DeviceIsApp(const Device* device);
int DeviceIsMaster(const Device* device);
int DeviceIsKV742LCD(const Device* device);
Counter* GetDeviceCounters(Device* device);
DeviceQueue* GetDeviceQueues(Device* device);

// ---- matching and dispatch
int ModuleMatches(const Device* device, const EVTMSG* event);
int LineMatches(const Device* device, const EVTMSG* event);
int AddressMatches(const Device* device, const EVTMSG* event);
int DeviceMatches(const Device* device, const EVTMSG* event);

void DispatchEvent(EVTMSG* event, char* payload);
// As DispatchEvent with a payload of `length` bytes as it came off a queue:
// the actions get a copy that always ends with a NUL.
void DispatchEventWithPayload(EVTMSG* event, const void* payload, size_t length);
void DispatchToDevice(Device* device, EVTMSG* event);
void DispatchMachineEvent(Device* device, Machine* machine, int code);
void RunQueuedEvents();
int AllGuardPass(Device* device, const TransitionDef* transition);
void RunFuncList(Device* device, Machine* machine, const FuncEntry* list, int count);

// The local queues. 0, or -1 when the queue could not be made or grown.
int QueueLocalEvent(const EVTMSG* event);
int PollLocalEvent(EVTMSG* event);
constexpr int kSMDBResultSize = 496;
int QueueLocalSMDBResult(const void* result);
int PollLocalSMDBResult(void* result);
// True while either local queue holds something not yet dispatched.
bool LocalQueuesHoldWork();

// Sends a message of that type to the event interface (queue 20 of this
// module) for one client slot and the connection last seen there (below);
// the result of CommSend: 0 once queued, else nonzero (nothing was sent).
// The event interface writes it only while that connection holds the slot.
int SendToEventIf(int msgtype, int slot, int length, const void* body);
// The same for a connection the caller remembers.
int SendToEventIfConnection(int msgtype, int slot, uint16_t connection, int length, const void* body);
// The connection on an event-interface slot, as the events the interface
// raises for its clients tell it (the intake notes each one); kNoConnection
// for a slot not heard of.
void NoteClientConnection(int slot, uint16_t connection);
uint16_t ClientConnection(int slot);
// Sends a message through the engine's endpoint; the result of CommSend.
int SendFromEngine(int msgtype, int queue, int module, int tag1, int tag2, int length, const void* body);
// Queues an event from this device to itself with the three arguments (for
// actions that raise events with arguments of their own).
int rtQueueEventWithArgs(Device* device, Machine* machine, int code, int32_t arg1, int32_t arg2, int32_t arg3);

// ---- timers and the minute clock
int ServiceTimers();
// Seconds until the next machine timer runs out: the least countdown a timer
// pass takes down (live devices and their live co-devices); 0 when none runs.
int SecondsToNextTimer();
// For a caller that moves the clock on by more than a second at a time (a
// simulation, a fuzz harness): takes up to `seconds` passes off the timers at
// once, as that many one-second calls of ServiceTimers would, but only seconds
// in which nothing would happen: none past the one before the next timer runs
// out, none while the local queues hold work, none before ServiceTimers took
// its first second. Returns the seconds taken; the caller moves its clock on
// by them, and ServiceTimers goes on from there.
int SkipQuietTimerSeconds(int seconds);
// A timer pass; it also looks at the server clock against the raw clock
// (ServerClockSteps).
void DecrementAllDeviceTimers();
void DecrementDeviceTimers(Device* device);
// The steps of the server clock the timer passes have seen (the stretches of
// server time a step forward went over).
const ClockStepWatch& ServerClockSteps();
void ServiceClocks();

// ---- seams to the rest of the server
// Who answers a database result taken off the local result queue, who gives a
// new device its data block, where the engine sends messages, and how an
// action finds a screen client's slot or a paired monitor's master. Each has
// a default that keeps the engine usable on its own.
struct EngineHooks {
  void (*dispatch_smdb_result)(const void* result) = nullptr;  // then drains the queues itself
  void (*initialize_device_data)(Device* device) = nullptr;
  int (*client_slot)(const Device* device) = nullptr;  // event-interface slot of a screen device, -1 none
  void (*send_paired_master_event)(Device* device, Machine* machine, int code) = nullptr;
  // Frees what a data block owns (heap arrays) just before the block itself
  // is freed with plain free.
  void (*release_device_data)(Device* device) = nullptr;
  // Sees every event a device is about to hear, before its machines run;
  // false keeps the event from the device's machines.
  bool (*before_device_event)(Device* device, const EVTMSG* event) = nullptr;
  // Whether the device's operator holds an access right now; unset, every
  // right is refused.
  bool (*right_granted)(Device* device, int right) = nullptr;
};
EngineHooks& GetEngineHooks();
// The endpoint the engine sends through (the state processor's); NULL opens
// one for queue 9 on first use.
void SetEngineComm(CommConnection* comm);

// ---- the dispatch index
// The index of devices by the fields events are matched on is rebuilt after
// the device list changed. InstantiateDevice and SetCoDevice say so
// themselves. Code that unlinks or frees a device, or changes its match bytes
// or co-device by hand, MUST call this before the next dispatch: the index
// and the append position still point at the old records until it does.
void DeviceListChanged();
// Frees a device's machines, counters and queues (not its data block).
void FreeDeviceMachines(Device* d);
// Indexed dispatch and timer passes through the list of running timers (the
// default), or the plain walks of the whole list and of every device's
// machines; both run the same rows in the same order and log the same lines.
void SetIndexedDispatch(bool on);

// The most events one drain of the local queues dispatches; the rest of a
// run-away exchange between machines is dropped with one log line.
constexpr long kMaxQueuedEventsPerDrain = 500000;

// Frees every device, the local queues (made again on first use) and the
// clocks' memory: for tests and tools.
void ResetEngine();
