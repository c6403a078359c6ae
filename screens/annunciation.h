// Which active calls and faults a screen device shows, the walkers that pick
// the n-th of them for a list slot, and the display's tone.
#pragma once

#include "state/calls.h"

int MonitorAnnunMatch(const ANNUNEVT* record, const Device* device);
int TVAnnunMatch(const ANNUNEVT* record, const Device* device);
// The LCD panel's rule: monitor 0's settings, non-filterable faults always.
int KV742AnnunMatch(const ANNUNEVT* record);
// Shown on the device by its type's rule (orphaned records everywhere but on
// apps, which show what was assigned to them).
int ShownOnDevice(const ANNUNEVT* record, const Device* device);
// Class of a call record's type (-1 without a record).
int RecordCallClass(const ANNUNEVT* record);
int IsCallClass(int call_class);  // 0 and 4: calls; the rest are status classes

// Calls and faults merged by priority (the call first on a tie), each list in
// its own order, until visit returns true: the order in which tones are
// chosen.
template <typename Visit>
void WalkCallsAndFaultsByPriority(Visit visit) {
  const LCell* call = CallList;
  const LCell* fault = FaultList;
  while (call != nullptr || fault != nullptr) {
    const ANNUNEVT* r;
    if (call != nullptr && (fault == nullptr || static_cast<const ANNUNEVT*>(call->item)->net.event.priority >=
                                                    static_cast<const ANNUNEVT*>(fault->item)->net.event.priority)) {
      r = static_cast<const ANNUNEVT*>(call->item);
      call = call->next;
    } else {
      r = static_cast<const ANNUNEVT*>(fault->item);
      fault = fault->next;
    }
    if (visit(r)) return;
  }
}

// The n-th (from 0) shown entry, or NULL.
const ANNUNEVT* NthCall(const Device* device, int n);
const ANNUNEVT* NthStatus(const Device* device, int n, int class_filter);
const ANNUNEVT* NthFault(const Device* device, int n);
const ANNUNEVT* NthCallOrStatus(const Device* device, int n);
// The listed call of the same type, source, side and source name as
// `call`, when the device still shows it; else NULL.
const ANNUNEVT* ShownCallLike(const Device* device, const EVTMSG& call);

int MonitorSilenced(const Device* device);

// Play length of tone tracks 0-9 in milliseconds.
extern const int kToneDurations[10];
