// The paging thread: its loop, the list of active calls and faults, the
// ring of pending jobs and the overflow notice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "pager/pager.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "wire/devices.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"
#include "wire/message_types.h"

namespace {

using wire::kTypeCentral;
constexpr int kIdleWaitWithJobsMs = 10;

bool MapEmpty(const uint8_t* map) {
  for (int i = 0; i < 32; ++i)
    if (map[i] != 0) return false;
  return true;
}

bool JobEmpty(const pager_message* job) {
  return MapEmpty(job->pagers) && MapEmpty(job->phones) && MapEmpty(job->emails) && MapEmpty(job->apps);
}

// The body size each queue-13 message type must have.
int ExpectedLength(int msgtype) {
  switch (msgtype) {
    case MSG_NETEVENT:
      return kNetEvtMsgSize;
    case MSG_PAGE:
      return kPageMsgSize;
    case MSG_FOREIGN_PAGE:
      return kForeignPageSize;
    case MSG_QUICK_PAGE:
      return kQuickPageSize;
    default:
      return -1;
  }
}

// Milliseconds to the next whole second of the server clock (which moves
// with the system clock: only whole seconds are offset).
int MsToNextSecond() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
  return static_cast<int>(1000 - ms);
}

}  // namespace

Pager::Pager() {
  for (int32_t& c : capcode_mapping) c = -1;
  for (int32_t& e : extension_mapping) e = -1;
  for (email_entry& e : email_mapping) e = email_entry{-1, {}, 0};
  for (pager_type_entry& t : call_types) t = pager_type_entry{"Error", "Error", 'X'};
  for (pager_type_entry& t : fault_types) t = pager_type_entry{"Error", "Error", 'X'};
  module = MyModule.load();
}

Pager::~Pager() {
  while (linked_list != nullptr) delete_data(linked_list);
  if (handle.endpoint != nullptr) CloseComm(handle.endpoint);
  if (queue != nullptr) CloseComm(queue);
}

int Pager::Initialize(char* error, size_t error_size) {
  module = MyModule.load();
  if (queue == nullptr) queue = OpenComm(kQueuePage);
  if (queue == nullptr) {
    snprintf(error, error_size, "null result opening pager queue");
    return -1;
  }
  // Connected once: a later attempt asks again on the same handle.
  int rc = 0;
  if (handle.number == 0 &&
      (rc = open_handle(&handle, module, handle.endpoint != nullptr ? -1 : kQueuePagedb, handle.poll_limit)) != 0) {
    snprintf(error, error_size, "error %d from open_handle", rc);
    return -1;
  }
  settings.automatic = 0;
  if ((rc = load_global_settings()) != 0) {
    snprintf(error, error_size, "error %d from load_global_settings", rc);
    return -1;
  }
  if ((rc = load_pager_settings()) != 0) {
    snprintf(error, error_size, "error %d from load_pager_settings", rc);
    return -1;
  }
  if ((rc = load_phone_settings()) != 0) {
    snprintf(error, error_size, "error %d from load_phone_settings", rc);
    return -1;
  }
  clear_pending();
  if ((rc = load_capcode_mapping()) != 0) {
    snprintf(error, error_size, "error %d from load_capcode_mapping", rc);
    return -1;
  }
  if ((rc = load_extension_mapping()) != 0) {
    snprintf(error, error_size, "error %d from load_extension_mapping", rc);
    return -1;
  }
  if ((rc = load_email_mapping()) != 0) {
    snprintf(error, error_size, "error %d from load_email_mapping", rc);
    return -1;
  }
  return 0;
}

int Pager::LoadTypes() {
  if (load_call_fault_types("calltype", -1, call_types) != 0) return -1;
  if (load_call_fault_types("faulttype", kPagerFaultTypes, fault_types) != 0) return -1;
  if (load_mobile_hw_types() != 0) return -1;
  return 0;
}

int Pager::Start(int reply_wait_ms, char* error, size_t error_size) {
  handle.poll_limit = std::max(1, reply_wait_ms / 2);  // polls of 2 ms
  int rc = Initialize(error, error_size);
  if (rc == 0 && LoadTypes() != 0) {
    snprintf(error, error_size, "unable to load the call, fault or hardware types");
    rc = -1;
  }
  if (rc != 0) return rc;
  // From now on a database gone silent is the paging fault: a job fails
  // only then, and paging runs again as soon as it answers.
  handle.answering = true;
  handle.on_answering = [this](bool answering) { notify_central(answering ? kPagingUp : kPagingDown); };
  return 0;
}

void Pager::RunPass(int wait_ms) {
  unsigned char body[kMsgMaxBody + 1];
  int length = kMsgMaxBody;
  if (CommPoll(queue, &length, body) >= 0) {
    HandleMessage(queue->header()->msgtype, body, length);
    return;
  }
  if (settings.automatic) regenerate_pages();
  generate_scheduled_messages();
  send_pending();
  // Wait for the next message: briefly while jobs wait to go out, else until
  // the clock's next second, which is when anything time-driven can be due.
  if (wait_ms < 0) wait_ms = PendingCount() > 0 ? kIdleWaitWithJobsMs : MsToNextSecond();
  length = kMsgMaxBody;
  if (wait_ms > 0 && CommReceive(queue, &length, body, wait_ms) >= 0)
    HandleMessage(queue->header()->msgtype, body, length);
}

void Pager::HandleMessage(int msgtype, const void* body, int length) {
  const int expected = ExpectedLength(msgtype);
  if (expected < 0) {
    DebugOut("received unexpected header->msgtype: %d\n", msgtype);
    return;
  }
  if (length != expected) {
    DebugOut("pager: message type %d with a body of %d bytes (not %d) dropped\n", msgtype, length, expected);
    return;
  }
  switch (msgtype) {
    case MSG_NETEVENT: {
      NETEVTMSG message;
      memcpy(&message, body, sizeof message);
      pager_event unkept;
      pager_event* data = update_data(&message, &unkept);
      if (data != nullptr && settings.automatic && (data->mobile_index < 0 || data->reset))
        process_message(MSG_NETEVENT, nullptr, data);
      break;
    }
    case MSG_PAGE:
      DebugOut("received a manual page request\n");
      process_message(MSG_PAGE, body, nullptr);
      break;
    case MSG_QUICK_PAGE:
      DebugOut("received a quick page\n");
      process_message(MSG_QUICK_PAGE, body, nullptr);
      break;
    case MSG_FOREIGN_PAGE:
      DebugOut("received a foreign page\n");
      process_message(MSG_FOREIGN_PAGE, body, nullptr);
      break;
  }
}

// --- Active list -----------------------------------------------------------------------------

bool Pager::match_data(const pager_event* a, const pager_event* b) {
  return a->device_type == b->device_type && a->module == b->module && a->port == b->port && a->address == b->address &&
         a->side == b->side && a->fault == b->fault && a->type_index == b->type_index;
}

int Pager::ActiveCount() const {
  int n = 0;
  for (const pager_event* e = linked_list; e != nullptr; e = e->next) ++n;
  return n;
}

pager_event* Pager::store_data(const pager_event* data) {
  pager_event* copy = new (std::nothrow) pager_event(*data);
  if (copy == nullptr) {
    DebugOut("ERROR: NULL result from malloc in store_data\n");
    return nullptr;
  }
  copy->previous = nullptr;
  copy->next = linked_list;
  if (linked_list != nullptr) linked_list->previous = copy;
  linked_list = copy;
  return copy;
}

void Pager::delete_data(pager_event* data) {
  if (data->previous != nullptr) data->previous->next = data->next;
  else linked_list = data->next;
  if (data->next != nullptr) data->next->previous = data->previous;
  delete data;
}

// `unkept` holds a record that is paged once and not stored (an end, or a
// start that could not be stored).
pager_event* Pager::update_data(const NETEVTMSG* message, pager_event* unkept) {
  pager_event fresh;
  if (event_to_data(message, &fresh) != 0) {
    DebugOut("ERROR: problem in event_to_data, ignoring message!\n");
    return nullptr;
  }
  pager_event* found = linked_list;
  while (found != nullptr && !match_data(found, &fresh)) found = found->next;
  if (found != nullptr && fresh.reset) {
    *unkept = *found;
    unkept->next = unkept->previous = nullptr;
    unkept->reset = 1;
    delete_data(found);
    return unkept;
  }
  if (found != nullptr) {
    DebugOut("update_data: found unexpected match for new netevent, overwriting\n");
    pager_event* next = found->next;
    pager_event* previous = found->previous;
    *found = fresh;
    found->next = next;
    found->previous = previous;
    return found;
  }
  if (fresh.reset) {
    DebugOut("update_data: unable find match for resetting netevent\n");
    return nullptr;
  }
  pager_event* stored = store_data(&fresh);
  if (stored != nullptr) return stored;
  DebugOut("update_data: unable to store data for new netevent\n");
  *unkept = fresh;
  return unkept;
}

// --- Ring ------------------------------------------------------------------------------------

void Pager::clear_pending() {
  pending.clear();
  repages.clear();
}

void Pager::queue_pending_message(const pager_message* job, const pager_event* repage_of) {
  if (JobEmpty(job)) return;
  const bool overloaded = PendingCount() >= static_cast<size_t>(kPendingOverload);
  try {
    if (repage_of != nullptr) {
      repages.push_back(pager_repage{*job, *repage_of});
      repages.back().call.next = repages.back().call.previous = nullptr;
    } else {
      pending.push_back(*job);
    }
  } catch (const std::bad_alloc&) {
    // The one job that can be lost: memory itself ran out.
    DebugOut("pager: no memory to keep a job, lost: %s\n", job->text);
    overflow(kPagingOverflow);
    return;
  }
  if (overloaded) {
    DebugOut("pager pending count: OVERFLOW\n");
    overflow(kPagingOverflow);
  }
  DebugOut("pager pending count: %d\n", static_cast<int>(PendingCount()));
}

void Pager::send_pending() {
  if (PendingCount() == 0) return;
  pager_message* job = !pending.empty() ? &pending.front() : &repages.front().job;
  send_to_devices(job);
  if (!JobEmpty(job)) return;
  if (!pending.empty()) pending.pop_front();
  else repages.pop_front();
  DebugOut("pager pending count: %d\n", static_cast<int>(PendingCount()));
}

void Pager::promote_repages(const pager_event* call) {
  for (auto it = repages.begin(); it != repages.end();) {
    if (!match_data(&it->call, call)) {
      ++it;
      continue;
    }
    try {
      pending.push_back(it->job);
    } catch (const std::bad_alloc&) {
      return;  // left where it waits: it still goes, behind the new jobs
    }
    it = repages.erase(it);
  }
}

void Pager::overflow(int code) {
  DebugOut("SENDING A PAGING OVERFLOW EVENT\n");
  notify_central(code);
}

void Pager::notify_central(int code) {
  EVTMSG e;
  memset(&e, 0, sizeof e);
  e.type = code;
  e.time = static_cast<int32_t>(sm_time());
  e.src_module = e.dst_module = static_cast<uint8_t>(module);
  e.src_type = e.dst_type = kTypeCentral;
  if (queue != nullptr) {
    CommSend(queue, MSG_EVENT, kQueueSme, module, 0, 0, sizeof e, &e);
    return;
  }
  // The engine's own queue could not be opened: sent from no queue.
  unsigned char message[kMsgHeaderSize + sizeof e];
  MSGHDR h{};
  h.msgtype = MSG_EVENT;
  h.datalen = sizeof e;
  h.src_queue = kQueuePage;
  h.src_module = static_cast<uint8_t>(module);
  h.dst_queue = kQueueSme;
  h.dst_module = static_cast<uint8_t>(module);
  memcpy(message, &h, kMsgHeaderSize);
  memcpy(message + kMsgHeaderSize, &e, sizeof e);
  hvSendMessage(kQueueSme, message, sizeof message);
}

// --- Thread ----------------------------------------------------------------------------------

namespace {

// Waits ms, or less when the server stops. The reply queue only ever holds
// late answers, which the next request discards anyway.
void WaitOrStop(Pager& pager, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  unsigned char body[kMsgMaxBody + 1];
  while (ShuttingDown.load() == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    int length = kMsgMaxBody;
    if (pager.handle.endpoint != nullptr) CommReceive(pager.handle.endpoint, &length, body, static_cast<int>(left));
    else sm_usleep(static_cast<unsigned>(std::min<int64_t>(left, 100)) * 1000);
  }
}

}  // namespace

// Paging never ends for good and never ends the server: a start that fails
// (a database that answers too late, a table that cannot be read) is logged
// and tried again, and while paging cannot run the central device holds a
// fault that the screens show. Calls and pages that come meanwhile wait on
// queue 13 and are served once the engine runs.
void* pager_main(void* arg) {
  const PagerStartSettings settings =
      arg != nullptr ? *static_cast<const PagerStartSettings*>(arg) : PagerStartSettings{};
  while (StartupPager.load() == 0 && ShuttingDown.load() == 0) sm_usleep(10000);
  if (ShuttingDown.load() != 0) return nullptr;
  Pager pager;
  char error[128];
  bool fault = false;
  int retry_ms = settings.first_retry_ms;
  while (pager.Start(settings.reply_wait_ms, error, sizeof error) != 0) {
    // A stop while the engine loads ends its queries early: not an error.
    if (ShuttingDown.load() != 0) return nullptr;
    DebugOut("pager: %s; paging cannot run, start tried again in %d ms\n", error, retry_ms);
    if (!fault) {
      pager.notify_central(kPagingDown);
      fault = true;
    }
    WaitOrStop(pager, retry_ms);
    if (ShuttingDown.load() != 0) return nullptr;
    retry_ms = std::min(retry_ms * 2, settings.max_retry_ms);
  }
  if (fault) {
    DebugOut("pager: started after all, paging runs\n");
    pager.notify_central(kPagingUp);
  }
  DebugOut("\nPager initialization complete.  Waiting for messages...\n\n");
  while (ShuttingDown.load() == 0) pager.RunPass();
  return nullptr;
}
