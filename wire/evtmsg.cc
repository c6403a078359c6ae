#include "wire/evtmsg.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The words sit in a packed record, so they are read and written by memcpy.
void SwapWords(EVTMSG* event, uint32_t (*convert)(uint32_t)) {
  auto* bytes = reinterpret_cast<unsigned char*>(event);
  for (int offset = 0; offset < 20; offset += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + offset, sizeof word);
    word = convert(word);
    std::memcpy(bytes + offset, &word, sizeof word);
  }
}

uint32_t HostToNet(uint32_t v) { return htonl(v); }
uint32_t NetToHost(uint32_t v) { return ntohl(v); }

}  // namespace

EVTMSG* htonEvent(EVTMSG* event) {
  if (event != nullptr) SwapWords(event, HostToNet);
  return event;
}

EVTMSG* ntohEvent(EVTMSG* event) {
  if (event != nullptr) SwapWords(event, NetToHost);
  return event;
}
