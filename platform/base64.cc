/*
 * Decodes base64 through a 256-entry table that maps each alphabet character to its 6-bit value
 * and every other byte to -1. The leading alphabet characters are counted first, their decoded
 * size plus a NUL is checked against the capacity, and only then are six bits at a time shifted
 * into an accumulator, with a byte emitted whenever eight are held.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

int Base64decode(void* destination, size_t capacity, const char* text) {
  auto* out = static_cast<uint8_t*>(destination);
  if (!out || capacity == 0) return -1;
  if (!text) {
    out[0] = 0;
    return 0;
  }
  size_t characters = 0;
  while (kDecode[static_cast<uint8_t>(text[characters])] != kInvalid) ++characters;
  const size_t bytes = Base64DecodedSize(characters);
  // Eight characters decode to 6 bytes and so need a capacity of 7.
  if (bytes + 1 > capacity || bytes > static_cast<size_t>(INT32_MAX)) {
    out[0] = 0;
    return -1;
  }
  size_t n = 0;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < characters; ++i) {
    bits = (bits << 6) | static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[i])]);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[n++] = static_cast<uint8_t>(bits >> held);
      // Dropping the emitted bits keeps the accumulator at no more than 12 bits.
      bits &= (1u << held) - 1;
    }
  }
  out[n] = 0;
  return static_cast<int>(n);
}
