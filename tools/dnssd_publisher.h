// Announces the echo responder's service record for as long as it lives:
// on Linux through the host's Avahi daemon (one entry group, on every
// interface, dnssd_publisher.cc), on Windows through the system's own DNS-SD
// registration (dnssd_publisher_win.cc); the state both share is in
// dnssd_publisher_state.cc.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "tools/echo_options.h"
#include "tools/field_net.h"

#ifdef _WIN32
#include <windows.h>
#include <windns.h>
#else
struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;
#endif

namespace echoresponder {

class Publisher {
 public:
  enum class State { kWaiting, kEstablished, kFailed };

  Publisher() = default;
  ~Publisher();  // withdraws the record
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Registers the record; false with the reason when this host cannot
  // announce (no daemon, or a Windows without DNS-SD registration). `event`
  // is notified at every change of state().
  bool Start(const EchoOptions& options, fieldnet::Waker* event, std::string* error);
  State state(std::string* error = nullptr);
  // Withdraws the record and lets go of the system's service.
  void Stop();

 private:
  void Set(State state, const std::string& error);

  EchoOptions options_;
  fieldnet::Waker* event_ = nullptr;
#ifdef _WIN32
  static void WINAPI OnRegistered(DWORD status, void* self, PDNS_SERVICE_INSTANCE instance);
  HMODULE dnsapi_ = nullptr;
  PDNS_SERVICE_INSTANCE instance_ = nullptr;
  DNS_SERVICE_REGISTER_REQUEST request_{};
  bool registered_ = false;
  bool withdrawing_ = false;
  std::condition_variable withdrawn_;
#else
  static void OnClient(AvahiClient* client, int state, void* self);
  static void OnGroup(AvahiEntryGroup* group, int state, void* self);
  void Register(AvahiClient* client);
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
#endif
  std::mutex mutex_;
  State state_ = State::kWaiting;
  std::string error_;
};

}  // namespace echoresponder
