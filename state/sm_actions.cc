// The core actions of the engine: state changes, timers, queued events and
// counters. The rest of the action library lives with the behaviour it serves.
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/actions.h"
#include "state/sm_engine.h"
#include "wire/codes.h"
#include "wire/devices.h"
#include "wire/message_types.h"

namespace {

// Returns 0 when the device or its definition is missing; SelfEvent then narrows the type to a
// byte.
int DeviceType(const Device* d) { return d && d->definition ? d->definition->type : 0; }

// A zeroed event from this device to itself, stamped with CurrentTime.
EVTMSG SelfEvent(Device* device, Machine* machine, int code) {
  // Zero-initialised, so data1..data3 and every field not set below stay 0 unless the caller fills
  // them.
  EVTMSG e = {};
  e.type = code;
  e.time = static_cast<int32_t>(CurrentTime);
  e.src_module = device->module;
  e.src_type = static_cast<uint8_t>(DeviceType(device));
  e.src_line = device->line;
  e.src_address = device->address;
  // Side 2 passes the side test in DispatchToMachine for machines of either side; with a machine
  // the event only reaches machines of that machine's side or of side 2.
  e.side = machine ? machine->definition->side : 2;
  // The destination repeats the source rather than using 255 wildcards, so only devices whose
  // match bytes and type fit these values take the event.
  e.dst_module = e.src_module;
  e.dst_type = e.src_type;
  e.dst_line = e.src_line;
  e.dst_address = e.src_address;
  return e;
}

// Source, time and side stay 0, and side 0 skips machines whose side is 1.
void QueueTo(int code, int type, int line, int address) {
  EVTMSG e = {};
  e.type = code;
  e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.dst_type = static_cast<uint8_t>(type);
  e.dst_line = static_cast<uint8_t>(line);
  e.dst_address = static_cast<uint8_t>(address);
  QueueLocalEvent(&e);
}

// The action argument carries a CounterDef address, compared as an integer with each counter's
// definition; a null device or no match yields null.
Counter* FindCounter(Device* device, intptr_t def) {
  for (Counter* c = device ? device->counters : nullptr; c != nullptr; c = c->next)
    if (reinterpret_cast<intptr_t>(c->definition) == def) return c;
  return nullptr;
}

}  // namespace

void rtsetstate(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const MachineDef* def = machine->definition;
  // With no state table the range check is skipped, and the machine ends up with no state below.
  if (def->states != nullptr && (a1 < 0 || a1 >= def->state_count)) {
    // Only a table written by hand can get here: the generator checks numbers.
    DebugOut("rtsetstate: no state %ld in %s\n", static_cast<long>(a1), def->name ? def->name : "?");
    return;
  }
  // The old state's exit list runs even when a1 names the current state, before the switch.
  if (machine->state != nullptr) RunFuncList(device, machine, machine->state->exit_list, machine->state->exit_count);
  if (def->states == nullptr) {
    machine->state = nullptr;
    DebugOut("setstate resulted in no state!");
    return;
  }
  // The state is set before its entry list runs, so an entry action that calls rtsetstate again
  // runs this state's exit list first.
  machine->state = &def->states[a1];
  RunFuncList(device, machine, machine->state->entry_list, machine->state->entry_count);
}

void rtTimer(Device*, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  // Zero or a negative value stops the timer: the decrement passes skip any countdown of 0 or
  // less.
  machine->countdown = a1 > 0 ? static_cast<int32_t>(a1) : 0;
}

void rtTimerAtLeast(Device*, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  // Only ever lengthens: with countdown 5, an a1 of 3 keeps 5 and an a1 of 8 gives 8; a stopped
  // timer starts.
  if (a1 > machine->countdown) machine->countdown = static_cast<int32_t>(a1);
}

void rtRandomTimer(Device*, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  // 0 (or less) would divide by zero: it stops the timer instead.
  if (a1 <= 0) {
    machine->countdown = 0;
    return;
  }
  // Seeded once per process and shared by every machine.
  static std::minstd_rand random(std::random_device{}());
  // The remainder is 0..a1-1, so a1 = 10 gives 1..10 seconds and never 0.
  machine->countdown = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(a1));
}

void rtArg1Timer(Device*, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // With no current event the timer stops.
  int32_t v = CurrentEvent ? CurrentEvent->data1 : 0;
  machine->countdown = v > 0 ? v : 0;
}

// The event is only queued; it is dispatched by the next RunQueuedEvents. Returns 0, or -1 when
// the queue cannot be made or is full.
int rtQueueEventWithArgs(Device* device, Machine* machine, int code, int32_t arg1, int32_t arg2, int32_t arg3) {
  EVTMSG e = SelfEvent(device, machine, code);
  e.data1 = arg1;
  e.data2 = arg2;
  e.data3 = arg3;
  return QueueLocalEvent(&e);
}

void rtQueueEvent(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  rtQueueEventWithArgs(device, machine, static_cast<int>(a1), 0, 0, 0);
}

void rtQueueEventWithArg(Device* device, Machine* machine, intptr_t a1, intptr_t a2, intptr_t) {
  rtQueueEventWithArgs(device, machine, static_cast<int>(a1), static_cast<int32_t>(a2), 0, 0);
}

// With no current event all three values are 0.
void rtQueueEventCopyArgs(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  const EVTMSG* c = CurrentEvent;
  rtQueueEventWithArgs(device, machine, static_cast<int>(a1), c ? c->data1 : 0, c ? c->data2 : 0, c ? c->data3 : 0);
}

// Swaps the current event's source and destination, so the new event goes back to whoever sent it;
// without a current event nothing is sent.
void rtQueueEventReverseAddressed(Device* device, Machine*, intptr_t a1, intptr_t, intptr_t) {
  if (CurrentEvent == nullptr) return;
  EVTMSG e = {};
  e.type = static_cast<int32_t>(a1);
  e.time = static_cast<int32_t>(CurrentTime);
  // Side 2 lets the reply reach machines of both sides.
  e.side = 2;
  e.src_module = CurrentEvent->dst_module;
  e.src_type = CurrentEvent->dst_type;
  e.src_line = CurrentEvent->dst_line;
  e.src_address = CurrentEvent->dst_address;
  e.dst_module = CurrentEvent->src_module;
  e.dst_type = CurrentEvent->src_type;
  e.dst_line = CurrentEvent->src_line;
  e.dst_address = CurrentEvent->src_address;
  if (e.dst_module == MyModule.load()) {
    QueueLocalEvent(&e);
    return;
  }
  // Another module: as an event message to its state processor.
  SendFromEngine(0, kQueueSme, e.dst_module, device->line, device->address, sizeof e, &e);
}

void rtQueueCentralEvent(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  EVTMSG e = {};
  e.type = static_cast<int32_t>(a1);
  e.dst_module = static_cast<uint8_t>(MyModule.load());
  e.dst_type = wire::kTypeCentral;
  QueueLocalEvent(&e);
}

void rtSendEventToMainMonitor(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  QueueTo(static_cast<int>(a1), wire::kTypeMainMonitor, 0, 0);  // monitor index 0 is line 0, address 0
}

void rtSendEventToKV742LCD(Device*, Machine*, intptr_t a1, intptr_t, intptr_t) {
  QueueTo(static_cast<int>(a1), wire::kTypeKV742LCD, 144, 0);
}

void rtSendToneToggleEvent(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  // A main monitor queues the toggle to the LCD type, a paired monitor hands it to the hook, and
  // any other device queues it to itself.
  if (DeviceIsMainMonitor(device)) {
    QueueTo(wire::kToneToggle, wire::kTypeKV742LCD, 144, 0);
  } else if (DeviceIsPairedMonitor(device)) {
    // Without the hook the toggle is dropped.
    if (GetEngineHooks().send_paired_master_event)
      GetEngineHooks().send_paired_master_event(device, machine, wire::kToneToggle);
  } else {
    rtQueueEvent(device, machine, wire::kToneToggle, 0, 0);
  }
}

void rtIncrement(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  Counter* c = FindCounter(device, a1);
  if (c == nullptr) {
    DebugOut("Increment:  could not find counter\n");
    return;
  }
  // The nonzero list runs only on the step from 0 to 1; going from 1 to 2 runs nothing.
  if (++c->value == 1) RunFuncList(device, machine, c->definition->nonzero_list, c->definition->nonzero_count);
}

void rtDecrement(Device* device, Machine* machine, intptr_t a1, intptr_t, intptr_t) {
  Counter* c = FindCounter(device, a1);
  if (c == nullptr) {
    DebugOut("Decrement:  could not find counter\n");
    return;
  }
  // A counter never goes below 0: a negative value is clamped to 0 without running the zero list.
  if (c->value <= 0) {
    DebugOut("Decrement: counter already at 0\n");
    c->value = 0;
    return;
  }
  // The zero list runs only on the step from 1 to 0.
  if (--c->value == 0) RunFuncList(device, machine, c->definition->zero_list, c->definition->zero_count);
}

void rtDisconnectApp(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  // Without the hook, or with a negative slot, nothing is sent.
  int slot = GetEngineHooks().client_slot ? GetEngineHooks().client_slot(device) : -1;
  if (slot < 0) return;
  const unsigned char body = 0;
  SendToEventIf(MSG_CLIENT_OFF, slot, 1, &body);
}
