// Sending a statement to a module's database and the local short cut.
#include "screens/smdb_query.h"

#include <cstdio>
#include <cstring>

#include "database/db_server.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "screens/screen_data.h"
#include "wire/message_types.h"

// Builds one SMDBMSG record from a printf-style statement and stamps it with the asking device,
// this module's number and the event the answer should raise. It then runs the record here when
// the target is this module, or sends it to the target's database queue. ProcessLocalSMDBQuery
// overwrites the record's statement with the answer and queues the same record as the local
// result.
bool SmdbTargetModule(int module) { return module >= 1 && module <= 80; }

int VSendSMDBQuery(Device* device, int module, int result_event, const char* format, va_list args) {
  if (device == nullptr || format == nullptr) return -1;
  if (!SmdbTargetModule(module)) {
    DebugOut("SendSMDBQuery: no module %d to ask (result event %d)\n", module, result_event);
    return -1;
  }
  SMDBMSG record;
  std::memset(&record, 0, sizeof record);
  // One byte past the record's room tells a statement that fits from one
  // that was cut.
  char statement[kSmdbTextSize + 1];
  // vsnprintf returns the length the whole statement needs, so a length above kSmdbTextMax means
  // the statement was cut, and it is refused outright; a negative length is a formatting failure.
  const int length = std::vsnprintf(statement, sizeof statement, format, args);
  if (length < 0 || length > kSmdbTextMax) {
    DebugOut("SendSMDBQuery: query too long for SMDBMSG\n");
    return -1;
  }
  record.result_event = result_event;
  record.requester_type = static_cast<uint8_t>(DeviceType(device) & 0xFF);
  record.requester_module = static_cast<uint8_t>(MyModule.load());
  record.requester_line = device->line;
  record.requester_address = device->address;
  // length + 1 carries the NUL along with the text.
  std::memcpy(record.text, statement, static_cast<size_t>(length) + 1);
  if (module == MyModule.load()) return ProcessLocalSMDBQuery(device, &record);
  // Any nonzero send result is reported as -1.
  return SendFromEngine(MSG_SMDB_QUERY, kQueueDatman, module, 255, 255, sizeof record, &record) == 0 ? 0 : -1;
}

int SendSMDBQuery(Device* device, int module, int result_event, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = VSendSMDBQuery(device, module, result_event, format, args);
  va_end(args);
  return result;
}

int ProcessLocalSMDBQuery(Device*, SMDBMSG* record) {
  if (record == nullptr) return -1;
  // Terminated before use, so a record without a NUL is still read as a bounded string.
  record->text[kSmdbTextMax] = '\0';
  // Passed through %s, so a percent sign in the statement is not taken as a format.
  const char* answer = RunSMQuery("%s", record->text);
  if (answer == nullptr) answer = "";
  const size_t length = strnlen(answer, kSmdbTextSize + 1);
  if (length > static_cast<size_t>(kSmdbTextMax)) {
    DebugOut("ProcessLocalSMDBQuery: result will not fit in SMDBMSG\n");
    return -1;
  }
  // Zeroed first, so no byte of a longer statement survives behind a shorter answer.
  std::memset(record->text, 0, sizeof record->text);
  std::memcpy(record->text, answer, length);
  return QueueLocalSMDBResult(record);
}
