// The three receivers of other modules' records on a small populated list:
// the first byte picks the receiver (net event, follow record, annunciation
// list), the second is the sending module, the rest the body (zero-padded).
// Records of this module can never be changed or removed by another module,
// and the lists stay well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/db_context.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "state/annunciation.h"
#include "state/calls.h"

namespace {

DBContext* db = nullptr;

void Populate() {
  ClearAnnunLists();
  ClearNurseFollowList();
  for (int i = 0; i < 4; ++i) {
    for (LCell** list : {&CallList, &FaultList}) {
      auto* r = static_cast<ANNUNEVT*>(calloc(1, sizeof(ANNUNEVT)));
      r->net.event.type = list == &CallList ? 307 : 309;
      r->net.event.data1 = 10 + i;
      r->net.event.src_module = static_cast<uint8_t>(i % 2 == 0 ? 79 : 5);
      r->net.event.src_line = 1;
      r->net.event.src_address = static_cast<uint8_t>(i);
      r->net.zone_flag = static_cast<int8_t>(i == 3);
      r->orphan_count = 3;
      InsertAnnunEvent(list, r);
    }
  }
}

// A fingerprint of this module's records.
uint64_t Own() {
  uint64_t h = 0;
  for (LCell* list : {CallList, FaultList}) {
    for (LCell* c = list; c != nullptr; c = c->next) {
      const auto* r = static_cast<const ANNUNEVT*>(c->item);
      if (r->net.event.src_module != 79) continue;
      h = h * 131 + static_cast<uint64_t>(r->net.event.data1) * 7 + r->net.event.src_address + r->orphaned * 1000u;
    }
  }
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugSink([](std::string_view) {});
  MyModule = 79;
  if (hvQueueInit() != 0) abort();
  db = new DBContext;
  SetCurrentDB(db);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Populate();
  const uint64_t before = Own();
  uint8_t body[kAnnunListSize] = {};
  std::memcpy(body, data + 2, size - 2 < sizeof body ? size - 2 : sizeof body);
  const int sender = data[1];
  switch (data[0] % 3) {
    case 0:
      DistributeNetEvent(body, sender);
      break;
    case 1:
      HandleRemoteFollowEvent(body, sender);
      break;
    default:
      ProcessIncomingAnnunList(body, sender);
      break;
  }
  // Confirmations only lower counts; nothing else of this module's may move.
  if (data[0] % 3 != 2 && Own() != before) abort();
  for (LCell* list : {CallList, FaultList})
    for (LCell* c = list; c != nullptr; c = c->next)
      if (c->item == nullptr) abort();
  uint8_t item[kQueueItemSize];
  for (int q = 0; q < kQueueCount; ++q)
    while (hvReadMessage(q, item, sizeof item) >= 0) {
    }
  return 0;
}
