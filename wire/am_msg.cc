/*
 * Converts the 124-byte audio request record between host and module-bus byte order in place, and
 * derives the port word and direction flags used in answers. Both conversions run the same
 * two-range word swap and differ only in the function passed in.
 */
#include "wire/am_msg.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The words sit in a packed record, so they are read and written by memcpy.
void SwapWords(AM_MSG* message, int first, int end, uint32_t (*convert)(uint32_t)) {
  // Offsets are byte offsets stepping by 4. Each range's length is a multiple of 4, so no partial
  // word is touched.
  auto* bytes = reinterpret_cast<unsigned char*>(message);
  for (int offset = first; offset < end; offset += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + offset, sizeof word);
    word = convert(word);
    std::memcpy(bytes + offset, &word, sizeof word);
  }
}

// The swapped ranges are offsets 0-67 and 104-123; the zone map and the reserved word between them
// are skipped.
constexpr int kHeadEnd = offsetof(AM_MSG, zones);          // words 0-16
constexpr int kTailBegin = offsetof(AM_MSG, left_module);  // words 26-30

void Convert(AM_MSG* message, uint32_t (*convert)(uint32_t)) {
  SwapWords(message, 0, kHeadEnd, convert);
  SwapWords(message, kTailBegin, kAmMsgSize, convert);
}

uint32_t HostToNet(uint32_t v) { return htonl(v); }
uint32_t NetToHost(uint32_t v) { return ntohl(v); }

}  // namespace

AM_MSG* htonAM_MSG(AM_MSG* message) {
  if (message != nullptr) Convert(message, HostToNet);
  return message;
}

AM_MSG* ntohAM_MSG(AM_MSG* message) {
  if (message != nullptr) Convert(message, NetToHost);
  return message;
}

int32_t AudioPortWord(int port) { return static_cast<int8_t>(static_cast<uint8_t>(port & 0xFF)); }

int32_t AudioModeForDestination(int32_t mode) {
  const int32_t both = kAudioSourceSends | kAudioSourceReceives;
  int32_t flags = mode & both;
  // Only a single direction is exchanged: 1 becomes 1 ^ 17 = 16 and 16 becomes 1, while 0 and 17
  // pass through unchanged.
  if (flags == kAudioSourceSends || flags == kAudioSourceReceives) flags ^= both;
  return (mode & ~both) | flags;
}
