// For tests: a one-state machine that runs an action on each of its event
// codes. Put on a device, it shows what the machines under test queued or
// sent there.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "state/sm_tables.h"

class ProbeMachine {
 public:
  ProbeMachine(std::initializer_list<int> codes, ActionFn record) : list_{{record, 0, 0, 0}} {
    for (int code : codes) transitions_.push_back({static_cast<int16_t>(code), 0, 1, list_});
    state_ = {nullptr, nullptr, transitions_.data(), 0, 0, static_cast<int8_t>(transitions_.size())};
    machine_ = {nullptr, &state_, 0, kSideAny, 1, "probe_sta_Probe_000"};
    machines_[0] = &machine_;
  }
  ProbeMachine(const ProbeMachine&) = delete;
  ProbeMachine& operator=(const ProbeMachine&) = delete;

  // The machine list of a device definition: this machine alone.
  const MachineDef* const* machines() const { return machines_; }

 private:
  FuncEntry list_[1];
  std::vector<TransitionDef> transitions_;
  StateDef state_{};
  MachineDef machine_{};
  const MachineDef* machines_[2] = {nullptr, nullptr};
};
