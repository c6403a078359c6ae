// Helpers of the benchmarks that run screen devices' machines: records in
// the database, events to the devices, and the client lines they send.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "database/catalogue.h"
#include "database/db_context.h"
#include "platform/hv_queue.h"
#include "platform/msghdr.h"
#include "state/calldb_types.h"
#include "state/calls.h"
#include "wire/evtmsg.h"

namespace bench {

template <class R>
R* AddRecord(DBContext& db, uint32_t table) {
  return static_cast<R*>(db.CreateThing(GetTableById(table)));
}

// An event to one device of this module (79), or to every device where the
// type, line and address are 255.
inline EVTMSG DeviceEvent(int code, int type, int line, int address, int a1 = 0, int a2 = 0, int a3 = 0) {
  EVTMSG e{};
  e.type = code;
  e.data1 = a1;
  e.data2 = a2;
  e.data3 = a3;
  e.side = 2;
  e.dst_module = 79;
  e.dst_type = static_cast<uint8_t>(type);
  e.dst_line = static_cast<uint8_t>(line);
  e.dst_address = static_cast<uint8_t>(address);
  return e;
}

// Takes what the devices sent their clients; the bytes taken.
inline size_t DrainClientLines() {
  uint8_t buffer[kQueueItemSize];
  size_t bytes = 0;
  for (int n; (n = hvReadMessage(kQueueEvtif, buffer, sizeof buffer)) >= kMsgHeaderSize;)
    bytes += static_cast<size_t>(n);
  return bytes;
}

// Call n of a benchmark's call list: a transmitter's call of `type`, named
// "T<n>", priority n % 200, started at `time`, in the list by priority and
// start. The caller adds what else it needs (nothing that orders the list).
inline ANNUNEVT* AddCall(int n, int type, int32_t time = 0) {
  auto* r = static_cast<ANNUNEVT*>(std::calloc(1, sizeof(ANNUNEVT)));
  r->net.event.type = 307;
  r->net.event.data1 = type;
  r->net.event.data2 = kClassTransmitter;
  r->net.event.priority = static_cast<uint8_t>(n % 200);
  r->net.event.time = time;
  r->net.event.side = 2;
  snprintf(r->net.event.name, sizeof r->net.event.name, "T%d", n);
  InsertAnnunEvent(&CallList, r);
  return r;
}

}  // namespace bench
