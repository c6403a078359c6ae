// Announces the echo responder's service record through the host's Avahi
// daemon: one entry group, on every interface, for as long as it lives.
#pragma once

#include <mutex>
#include <string>

#include "tools/echo_options.h"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace echoresponder {

class Publisher {
 public:
  enum class State { kWaiting, kEstablished, kFailed };

  Publisher() = default;
  ~Publisher();  // withdraws the record
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Connects to the daemon and registers the record; false with the reason
  // when there is no daemon. `event_fd` becomes readable at every change of
  // state().
  bool Start(const EchoOptions& options, int event_fd, std::string* error);
  State state(std::string* error = nullptr);
  // Frees the group (the daemon withdraws the record) and disconnects.
  void Stop();

 private:
  static void OnClient(AvahiClient* client, int state, void* self);
  static void OnGroup(AvahiEntryGroup* group, int state, void* self);
  void Register(AvahiClient* client);
  void Set(State state, const std::string& error);

  EchoOptions options_;
  int event_fd_ = -1;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  std::mutex mutex_;
  State state_ = State::kWaiting;
  std::string error_;
};

}  // namespace echoresponder
