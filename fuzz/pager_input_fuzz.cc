// Drives the paging engine with arbitrary queue-13 messages and arbitrary
// database answers. Input: records of one kind byte, a 16-bit length and
// that many bytes. Kind 0 queues a database answer (texts are taken in
// order; "EOF" once they run out); any other kind is a queue-13 message of
// that type. After the messages the engine serves its jobs and re-pages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "pager/pager.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"

namespace {

bool Setup() {
  SetDebugSink([](std::string_view) {});
  MyModule = 79;
  hvQueueInit();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  std::deque<std::string> answers;
  Pager pager;
  pager.module = 79;
  pager.queue = OpenComm(kQueuePage);
  pager.handle.number = 1;
  pager.handle.answer = [&answers](const char*, char* result) {
    std::string a = answers.empty() ? "EOF" : answers.front();
    if (!answers.empty()) answers.pop_front();
    size_t n = a.size() < kPagerReplySize - 1 ? a.size() : kPagerReplySize - 1;
    memcpy(result, a.data(), n);
    result[n] = '\0';
    return 0;
  };
  pager.settings.automatic = data != nullptr && size > 0 ? data[0] & 1 : 0;
  pager.settings.pager_type = size > 1 ? data[1] % 3 : 0;
  pager.settings.send_device = pager.settings.send_location = pager.settings.send_patients = 1;
  pager.settings.send_detectedlocation = pager.settings.send_starttime = 1;
  pager.settings.send_notificationtype = pager.settings.send_eventtype = 1;
  pager.settings.global_on = size > 2 ? data[2] & 1 : 0;
  pager.settings.echo_to_phone_out = size > 2 ? (data[2] >> 1) & 1 : 0;
  for (int i = 0; i < 8; ++i) pager.capcode_mapping[i] = 1000 + i;
  for (int i = 0; i < 4; ++i) pager.extension_mapping[i] = 2000 + i;
  for (pager_type_entry& t : pager.call_types) t.priority = 'A';
  size_t at = 3 < size ? 3 : size;
  while (at + 3 <= size) {
    const int kind = data[at];
    const size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    if (kind == 0) {
      answers.emplace_back(reinterpret_cast<const char*>(data + at), n);
    } else if (n <= kMsgMaxBody) {
      unsigned char body[kMsgMaxBody];
      memcpy(body, data + at, n);
      pager.HandleMessage(kind, body, static_cast<int>(n));
    }
    at += n;
  }
  pager.regenerate_pages();
  while (pager.PendingCount() > 0) pager.send_pending();
  hvQueueInit();  // drop what the engine sent
  return 0;
}
