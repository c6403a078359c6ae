/*
 * Implements bit sets kept as raw byte arrays, with the width in bits passed to every call. The
 * generic operations refuse bit numbers outside 0..n-1 and work on whole bytes when they cover the
 * whole map. The G forms also require one of eight scan widths. The macro at the end generates
 * one-argument wrappers that pass W for every width in WARD_BITMAP_WIDTHS.
 */
#include "platform/bitmap.h"

#include <cstring>
#include <string>

#include "platform/debug_out.h"

namespace {

// Whole-map operations touch n/8 whole bytes. A width that is not a multiple of 8 leaves its
// trailing bits alone, and a zero or negative width touches nothing.
int Bytes(int n) { return n > 0 ? n / 8 : 0; }

bool InMap(int i, int n) { return i >= 0 && i < n; }

// Only these widths pass the G forms; 2400 belongs to the fixed-width family but is not among
// them.
bool IsScanWidth(int n) {
  return n == 8 || n == 16 || n == 32 || n == 64 || n == 80 || n == 96 || n == 128 || n == 256;
}

}  // namespace

int SetBit(uint8_t* map, int i, int n) {
  if (!InMap(i, n)) return 0;
  uint8_t mask = static_cast<uint8_t>(MaskFromBitnum(i));
  uint8_t& byte = map[OffsetFromBitnum(i)];
  // The result tells a new member (1) from a repeat (0).
  if (byte & mask) return 0;
  byte = static_cast<uint8_t>(byte | mask);
  return 1;
}

int ClrBit(uint8_t* map, int i, int n) {
  if (!InMap(i, n)) return 0;
  uint8_t mask = static_cast<uint8_t>(MaskFromBitnum(i));
  uint8_t& byte = map[OffsetFromBitnum(i)];
  if (!(byte & mask)) return 0;
  byte = static_cast<uint8_t>(byte & ~mask);
  return 1;
}

int TestBit(const uint8_t* map, int i, int n) {
  if (!InMap(i, n)) return 0;
  return (map[OffsetFromBitnum(i)] & MaskFromBitnum(i)) ? 1 : 0;
}

int AndMapBits(const uint8_t* source, uint8_t* destination, int n) {
  int bytes = Bytes(n);
  for (int b = 0; b < bytes; ++b) destination[b] = static_cast<uint8_t>(destination[b] & source[b]);
  return bytes;
}

int OrMapBits(const uint8_t* source, uint8_t* destination, int n) {
  int bytes = Bytes(n);
  for (int b = 0; b < bytes; ++b) destination[b] = static_cast<uint8_t>(destination[b] | source[b]);
  return bytes;
}

int ClearBitMap(uint8_t* map, int n) {
  int bytes = Bytes(n);
  if (bytes > 0) memset(map, 0, static_cast<size_t>(bytes));
  return bytes;
}

int FillBitMap(uint8_t* map, int n) {
  int bytes = Bytes(n);
  if (bytes > 0) memset(map, 0xFF, static_cast<size_t>(bytes));
  return bytes;
}

int CountBits(const uint8_t* map, int n) {
  int count = 0;
  int whole = Bytes(n);
  // Whole bytes are counted by popcount, then the bits of a trailing partial byte one at a time;
  // for n = 12 that is byte 0 plus bits 8 through 11.
  for (int b = 0; b < whole; ++b) count += __builtin_popcount(map[b]);
  for (int i = whole * 8; i < n; ++i) count += TestBit(map, i, n);
  return count;
}

int BitMapsEqual(const uint8_t* a, const uint8_t* b, int n) {
  int bytes = Bytes(n);
  // A width under 8 compares nothing and reports the maps equal.
  if (bytes == 0) return 1;
  return memcmp(a, b, static_cast<size_t>(bytes)) == 0 ? 1 : 0;
}

void DumpBitMap(const char* label, const uint8_t* map, int bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line = label != nullptr ? label : "";
  line += ": ";
  for (int b = 0; b < bytes; ++b) {
    line += kHex[map[b] >> 4];
    line += kHex[map[b] & 0x0F];
    line += ' ';
  }
  line += '\n';
  DebugOut("%s", line.c_str());
}

// Negative bit numbers map to byte 0, but InMap refuses them before any access.
int OffsetFromBitnum(int i) { return i <= 0 ? 0 : i / 8; }

int MaskFromBitnum(int i) {
  // The remainder of a negative number is negative; such bits are refused by
  // every caller, but the mask must still be a defined shift.
  int r = i % 8;
  if (r < 0) r += 8;
  return 1 << r;
}

void GClearBitMap(uint8_t* map, int n) {
  if (IsScanWidth(n)) ClearBitMap(map, n);
}

int GSetBit(uint8_t* map, int n, int i) {
  if (!IsScanWidth(n) || !InMap(i, n)) return -1;
  SetBit(map, i, n);
  return 0;
}

int GSetBitRange(uint8_t* map, int n, int first, int last) {
  if (!IsScanWidth(n)) return -1;
  // Both ends wrap modulo 256 before the loop, so 260..262 becomes 4..6, while 250..260 becomes
  // 250..4, which sets nothing and returns 0.
  int from = first & 0xFF;
  int to = last & 0xFF;
  int result = 0;
  for (int i = from; i <= to; ++i) {
    // Bits past the map are skipped while the others are still set, so 6..9 on width 8 sets bits 6
    // and 7 and returns -1.
    if (GSetBit(map, n, i) != 0) result = -1;
  }
  return result;
}

// Each wrapper fixes n = W. DumpBitMap gets the byte count W/8 and takes its arguments in the
// other order.
#define WARD_BITMAP_FAMILY_DEFINE(W) \
  int BitMap##W##SetBit(uint8_t* map, int bit) { return SetBit(map, bit, W); } \
  int BitMap##W##ClrBit(uint8_t* map, int bit) { return ClrBit(map, bit, W); } \
  int BitMap##W##BitState(const uint8_t* map, int bit) { return TestBit(map, bit, W); } \
  int AndMapBits##W(const uint8_t* source, uint8_t* destination) { return AndMapBits(source, destination, W); } \
  int OrMapBits##W(const uint8_t* source, uint8_t* destination) { return OrMapBits(source, destination, W); } \
  int ClearBitMap##W(uint8_t* map) { return ClearBitMap(map, W); } \
  int FillBitMap##W(uint8_t* map) { return FillBitMap(map, W); } \
  int BitMapsEqual##W(const uint8_t* a, const uint8_t* b) { return BitMapsEqual(a, b, W); } \
  int CountBits##W(const uint8_t* map) { return CountBits(map, W); } \
  void DumpBitMap##W(const uint8_t* map, const char* label) { DumpBitMap(label, map, (W) / 8); }

WARD_BITMAP_WIDTHS(WARD_BITMAP_FAMILY_DEFINE)
