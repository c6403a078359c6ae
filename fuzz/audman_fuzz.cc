// Sequences of audio records from peers and from this module into the audio
// manager over a stub database (modules 3, 7, 12 and 80 ready). Each record
// takes 128 bytes: the sending module, a flags byte (bit 0: not an audio
// message type, bit 1: a short body), two spare bytes, then the 124-byte
// body (zero-padded). What the manager sends to itself is handled in turn.
// No port may ever be owned by a free record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interfaces/audman.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/settings.h"
#include "wire/message_types.h"

namespace {

char reply[kDBReplyBufferSize];
DBClient* client = nullptr;

bool pending = false;

int StubSend(DBClient* handle, const char* statement) {
  int module = -1;
  const char* text = "0 EOF";
  static char buffer[64];
  if (sscanf(statement, "select ready type from module where modnum = %d", &module) == 1) {
    const bool ready = module == 3 || module == 7 || module == 12 || module == 80;
    snprintf(buffer, sizeof buffer, "1 %d %d", ready ? 1 : 0, module == 3 ? 120 : 470);
    text = buffer;
  } else if (sscanf(statement, "select type from module where modnum = %d", &module) == 1) {
    snprintf(buffer, sizeof buffer, "1 %d", module == 3 ? 120 : 470);
    text = buffer;
  } else if (strncmp(statement, "quickselect modnum from module", 30) == 0) {
    text = "1 3 7 12 80 ";
  }
  snprintf(handle->reply, kDBReplyBufferSize, "%s", text);
  pending = true;
  return 0;
}
// One answer per statement sent.
int StubPoll(DBClient*, int) {
  const bool answered = pending;
  pending = false;
  return answered ? 1 : 0;
}

void Check() {
  for (int p = 0; p < kAudioPorts; ++p) {
    const int owner = AudioPortBusy[p];
    if (owner == -1) continue;
    if (owner < 0 || owner >= kAudioDestConnections || DestConnections[owner].state == kAudioFree) {
      fprintf(stderr, "port %d owned by free record %d\n", p, owner);
      abort();
    }
  }
}

void Drain() {
  uint8_t buf[kMsgBufferSize];
  for (int rounds = 0; rounds < 1000; ++rounds) {
    const int n = hvReadMessage(kQueueAudman, buf, sizeof buf);
    if (n < kMsgHeaderSize) break;
    MSGHDR h;
    memcpy(&h, buf, sizeof h);
    AudioManagerHandle(h, buf + kMsgHeaderSize, n - kMsgHeaderSize);
    Check();
  }
  while (hvReadMessage(kQueueModbus, buf, sizeof buf) >= 0) {
  }
  while (hvReadMessage(kQueueSme, buf, sizeof buf) >= 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugSink([](std::string_view) {});
  MyModule = 79;
  if (hvQueueInit() != 0) abort();
  char dir[] = "/tmp/audman_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  Settings s = GetSettings();
  s.data_root = dir;
  SetSettings(s);
  FILE* f = fopen((std::string(dir) + "/subnet").c_str(), "w");
  if (f == nullptr) abort();
  fputs("192.0.2\n", f);
  fclose(f);
  client = DBClientInit(StubSend, StubPoll, reply, 2);
  DBConnect(client, 79);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (AudioManagerOpen(client) != 0) abort();
  constexpr size_t kChunk = 4 + kAmMsgSize;
  for (size_t at = 0; at < size; at += kChunk) {
    uint8_t body[kAmMsgSize] = {};
    const size_t n = size - at < kChunk ? size - at : kChunk;
    if (n > 4) memcpy(body, data + at + 4, n - 4);
    MSGHDR h{};
    h.src_module = data[at];
    const uint8_t flags = n > 1 ? data[at + 1] : 0;
    h.msgtype = (flags & 1) ? MSG_EVENT : MSG_AUDIO;
    h.src_queue = kQueueAudman;
    h.dst_queue = kQueueAudman;
    h.dst_module = 79;
    // Types and kinds folded into range so that most records reach a handler.
    AM_MSG m;
    memcpy(&m, body, sizeof m);
    m.type = static_cast<int32_t>(static_cast<uint32_t>(m.type) % 10);
    m.kind = static_cast<int32_t>(static_cast<uint32_t>(m.kind) % 2);
    memcpy(body, &m, sizeof m);
    const int length = (flags & 2) ? static_cast<int>(n > 4 ? n - 4 : 0) % kAmMsgSize : kAmMsgSize;
    h.datalen = static_cast<uint16_t>(length);
    AudioManagerHandle(h, body, length);
    Check();
    Drain();
  }
  return 0;
}
