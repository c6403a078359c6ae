// What both sides of the DNS-SD publisher share: the state the system's
// callbacks report and the waker they notify.
#include "tools/dnssd_publisher.h"

namespace echoresponder {

Publisher::~Publisher() { Stop(); }

Publisher::State Publisher::state(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error != nullptr) *error = error_;
  return state_;
}

// A failure is final: a later callback does not hide it.
void Publisher::Set(State state, const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kFailed) return;
    state_ = state;
    error_ = error;
  }
  event_->Notify();
}

}  // namespace echoresponder
