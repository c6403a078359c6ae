// Base64 decoding (standard alphabet A-Z a-z 0-9 + /) of stored images.
#pragma once

#include <cstddef>

// Decodes `text` up to its first character outside the alphabet (the "="
// padding, the NUL or anything else ends it) into `destination`, followed by
// a NUL. Returns the number of bytes decoded (the NUL not counted), or -1
// when they and the NUL do not fit in `capacity` bytes; nothing past
// `capacity` is ever written (destination[0] becomes NUL on -1 when there is
// room for it). Three bytes for every four characters plus one always fit.
int Base64decode(void* destination, size_t capacity, const char* text);

// The same for an array destination, whose size is the capacity.
template <typename Byte, size_t N>
requires(sizeof(Byte) == 1) int Base64decode(Byte (&destination)[N], const char* text) {
  return Base64decode(static_cast<void*>(destination), N, text);
}

// Bytes that decoding `characters` alphabet characters produces.
constexpr size_t Base64DecodedSize(size_t characters) {
  return characters / 4 * 3 + (characters % 4 == 3 ? 2 : characters % 4 == 2 ? 1 : 0);
}
