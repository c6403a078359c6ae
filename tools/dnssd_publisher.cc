// The Avahi side of the DNS-SD publisher.
#ifndef _WIN32

#include "tools/dnssd_publisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <cstdint>

namespace echoresponder {

// The options and waker are stored before anything is created, because the client callback can
// already run during avahi_client_new and reads them.
bool Publisher::Start(const EchoOptions& options, fieldnet::Waker* event, std::string* error) {
  options_ = options;
  event_ = event;
  poll_ = avahi_threaded_poll_new();
  if (poll_ == nullptr) {
    *error = "Failed to create the Avahi poll";
    return false;
  }
  int err = 0;
  // The client callback may run inside avahi_client_new, before client_ is set.
  client_ = avahi_client_new(
      avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
      [](AvahiClient* c, AvahiClientState s, void* self) { OnClient(c, static_cast<int>(s), self); }, this, &err);
  if (client_ == nullptr) {
    *error = std::string("Failed to create the Avahi client: ") + avahi_strerror(err);
    // Without a client, Stop is not used: the poll is freed here and poll_ reset, so a later Stop
    // does nothing.
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    return false;
  }
  if (avahi_threaded_poll_start(poll_) < 0) {
    *error = "Failed to start the Avahi poll";
    // Stop frees both the client and the poll that were made above.
    Stop();
    return false;
  }
  return true;
}

// Returning when poll_ is null lets the destructor call this after a failed Start or a second
// Stop. The poll thread is stopped first so no callback runs while the group, then the client that
// owns it, are freed.
void Publisher::Stop() {
  if (poll_ == nullptr) return;
  avahi_threaded_poll_stop(poll_);
  if (group_ != nullptr) avahi_entry_group_free(group_);
  group_ = nullptr;
  if (client_ != nullptr) avahi_client_free(client_);
  client_ = nullptr;
  avahi_threaded_poll_free(poll_);
  poll_ = nullptr;
}

// Only RUNNING leads to registration; a failure passes through Set, which keeps the first failure
// even if a later state arrives.
void Publisher::OnClient(AvahiClient* client, int state, void* self) {
  auto* me = static_cast<Publisher*>(self);
  switch (static_cast<AvahiClientState>(state)) {
    case AVAHI_CLIENT_S_RUNNING:
      me->Register(client);
      break;
    case AVAHI_CLIENT_FAILURE:
      me->Set(State::kFailed, std::string("Avahi client failure: ") + avahi_strerror(avahi_client_errno(client)));
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is being (re)registered: the daemon republishes the group.
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

// ESTABLISHED and each failure go through Set, which notifies the waker; the collision message
// names the instance that is taken.
void Publisher::OnGroup(AvahiEntryGroup* group, int state, void* self) {
  auto* me = static_cast<Publisher*>(self);
  switch (static_cast<AvahiEntryGroupState>(state)) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      me->Set(State::kEstablished, "");
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      me->Set(State::kFailed, "Service name collision: \"" + me->options_.name + "\" is taken on the network");
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      me->Set(State::kFailed, std::string("Entry group failure: ") +
                                  avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

// The group is made once and reused. If it already holds the service, a repeated RUNNING state
// returns early instead of adding it a second time.
void Publisher::Register(AvahiClient* client) {
  if (group_ == nullptr) {
    group_ = avahi_entry_group_new(
        client, [](AvahiEntryGroup* g, AvahiEntryGroupState s, void* self) { OnGroup(g, static_cast<int>(s), self); },
        this);
    if (group_ == nullptr) {
      Set(State::kFailed,
          std::string("Failed to create the entry group: ") + avahi_strerror(avahi_client_errno(client)));
      return;
    }
  }
  if (!avahi_entry_group_is_empty(group_)) return;
  // A null host lets the daemon supply its own host name; the TXT strings end with a null pointer,
  // as the variadic call requires.
  const int err = avahi_entry_group_add_service(
      group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), options_.name.c_str(),
      options_.service.c_str(), options_.domain.c_str(), nullptr, static_cast<uint16_t>(options_.port), "txtv=0",
      "lo=1", "la=2", static_cast<const char*>(nullptr));
  if (err < 0) {
    Set(State::kFailed, std::string("Failed to add the service: ") + avahi_strerror(err));
    return;
  }
  // A successful commit sets no state here; ESTABLISHED arrives later through OnGroup.
  if (const int c = avahi_entry_group_commit(group_); c < 0)
    Set(State::kFailed, std::string("Failed to commit the entry group: ") + avahi_strerror(c));
}

}  // namespace echoresponder

#endif  // !_WIN32
