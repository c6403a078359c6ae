// Presence records and handshakes from anyone on the subnet: the first byte
// picks the reader (even: a presence datagram from a sender whose last octet
// is the second byte; odd: a handshake), the rest is the input. This server
// plays module 1 here, so no record may start a dial (which would reach for
// the network); a scanned handshake is always 30 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/schema.h"
#include "interfaces/modbus.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugSink([](std::string_view) {});
  MyModule = 1;
  if (hvQueueInit() != 0 || ModbusOpenEndpoint() != 0) abort();
  DBGlobalChecksum = 0xDEADBEEF;
  // Every module has a Module record, so presences reach the checks after it.
  const DBTable* table = GetTableById(dbtable::Module);
  for (int m = 0; m < kModbusModules; ++m)
    static_cast<dbrec::Module*>(CurrentDB().CreateThing(table))->Modnum = static_cast<uint8_t>(m);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* body = data + 2;
  const int length = static_cast<int>(size - 2);
  if ((data[0] & 1) == 0) {
    const uint32_t sender = (127u << 24) | data[1];
    ModbusPresence(body, length, __builtin_bswap32(sender));
    for (int m = 0; m < kModbusModules; ++m) {
      if (ModuleList[m].module != m) abort();
      if (ModuleListNew[m].state != kModuleIdle || ModuleList[m].socket != -1) abort();
    }
    uint8_t item[kQueueItemSize];
    while (hvReadMessage(kQueueSme, item, sizeof item) >= 0) {
    }
    return 0;
  }
  int module = 0, type = 0, revision = 0;
  int32_t checksum = 0;
  if (ScanHandshake(reinterpret_cast<const char*>(body), length, &module, &type, &revision, &checksum) != 0) return 0;
  if (length != kModbusHandshakeSize) abort();
  return 0;
}
