// Fixed-width bitmaps: sets of small numbers (zones, staff, groups, modules,
// weekdays, call types) kept as plain byte arrays inside records and
// messages. A map of n bits is n/8 bytes; bit i lives in byte i/8 under mask
// 1 << (i % 8), so bit 0 is the lowest bit of byte 0. Maps carry no header
// and no width: every operation is told the width.
#pragma once

#include <cstdint>

// Generic operations (n = width in bits). Bit numbers outside 0..n-1,
// negative ones included, change nothing.
int SetBit(uint8_t* map, int i, int n);                              // 1 if the bit was clear, else 0
int ClrBit(uint8_t* map, int i, int n);                              // 1 if the bit was set, else 0
int TestBit(const uint8_t* map, int i, int n);                       // 1 if set, else 0
int AndMapBits(const uint8_t* source, uint8_t* destination, int n);  // destination &= source; n/8
int OrMapBits(const uint8_t* source, uint8_t* destination, int n);   // destination |= source; n/8
int ClearBitMap(uint8_t* map, int n);                                // all n/8 bytes 0; returns n/8
int FillBitMap(uint8_t* map, int n);                                 // all n/8 bytes 0xFF; returns n/8
int CountBits(const uint8_t* map, int n);                            // set bits among 0..n-1
int BitMapsEqual(const uint8_t* a, const uint8_t* b, int n);         // 1 when all n/8 bytes match
// Debugging aid: "<label>: " then each byte as two upper-case hex digits and
// a blank, then a new line, through DebugOut (standard output).
void DumpBitMap(const char* label, const uint8_t* map, int bytes);
int OffsetFromBitnum(int i);  // i/8, 0 for i <= 0
int MaskFromBitnum(int i);    // 1 << (i % 8)

// Width-dispatching forms used by the scan language, for the widths 8, 16,
// 32, 64, 80, 96, 128 and 256.
void GClearBitMap(uint8_t* map, int n);   // other widths: nothing
int GSetBit(uint8_t* map, int n, int i);  // -1 for i outside 0..n-1 (or another width), else sets and 0
// Sets bits first..last inclusive, both ends taken modulo 256 (nothing when
// first is then larger). Bits outside the map are skipped; returns -1 when
// there were any (or for another width), else 0.
int GSetBitRange(uint8_t* map, int n, int first, int last);

// The fixed-width family: one member of each operation per width W, calling
// the generic operation with n = W.
#define WARD_BITMAP_FAMILY_DECLARE(W) \
  int BitMap##W##SetBit(uint8_t* map, int bit); \
  int BitMap##W##ClrBit(uint8_t* map, int bit); \
  int BitMap##W##BitState(const uint8_t* map, int bit); \
  int AndMapBits##W(const uint8_t* source, uint8_t* destination); \
  int OrMapBits##W(const uint8_t* source, uint8_t* destination); \
  int ClearBitMap##W(uint8_t* map); \
  int FillBitMap##W(uint8_t* map); \
  int BitMapsEqual##W(const uint8_t* a, const uint8_t* b); \
  int CountBits##W(const uint8_t* map); \
  void DumpBitMap##W(const uint8_t* map, const char* label);

#define WARD_BITMAP_WIDTHS(X) X(8) X(16) X(32) X(64) X(80) X(96) X(128) X(256) X(2400)

WARD_BITMAP_WIDTHS(WARD_BITMAP_FAMILY_DECLARE)
