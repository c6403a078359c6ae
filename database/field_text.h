// Field values as text, both ways, driven by the schema's field entries and
// defined types: text in double quotes, numbers in decimal, enumerated
// values by number (symbols accepted on input), bitmaps as "[#hex]" (a list
// of bit numbers accepted on input) and arrays of numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/schema.h"

// A bounded text being built: `cap` bytes of `buf`, NUL included. Appends
// never write past the end; a value that does not fit is not written at all
// and sets `overflow`.
struct FieldTextOut {
  char* buf;
  size_t cap;
  size_t len;
  bool overflow;
};
inline FieldTextOut MakeFieldTextOut(char* buf, size_t cap) {
  if (cap > 0) buf[0] = '\0';
  return FieldTextOut{buf, cap, 0, false};
}

// --- Output ------------------------------------------------------------------

// Appends the text of one value (element) of the field, at the field's
// offset plus extra_offset in the record, each value followed by a blank.
// Returns 0, or -1 when it did not fit (nothing appended then).
int DumpField(const DBField* field, int extra_offset, const void* record, FieldTextOut* out);
// The same on a NUL-ended buffer of out_size bytes: appends at its end.
int DumpField(const DBField* field, int extra_offset, const void* record, char* out, size_t out_size);

// Appends every member of the struct in member order (recursing into member
// structs), each as DumpField writes it. Returns 0 or -1 as DumpField.
int DumpStruct(const DBStruct* def, int extra_offset, const void* record, FieldTextOut* out);

// Appends the whole field as the query language answers it: an array field
// as "{ ", its elements each followed by a blank, "} "; any other field as
// DumpField. Returns 0, or -1 when it did not fit (nothing appended then).
int DumpFieldValue(const DBField* field, const void* record, FieldTextOut* out);

// Name of the first enumeration entry with the value, or nullptr.
const char* ValToSym(const Symbols* symbols, int32_t value);

// --- Input -------------------------------------------------------------------

// Stores one value text into the field (extra_offset added to its offset).
// Returns 0 on success, non-zero on failure (1, or the translator's -1 for a
// bitmap). A failed store may leave bytes already written; callers that must
// not keep a half-written record restore it themselves.
//
// Text never keeps a double quote or a control byte: each becomes a blank,
// since stored text is written back between double quotes unescaped.
int StoreFieldData(const DBField* field, int extra_offset, void* record, const char* value);

// Kind of the destination of StoreSingleNumber.
enum : int {
  kStoreU8 = DBFLD_U8,
  kStoreU16 = DBFLD_U16,
  kStoreU32 = DBFLD_U32,
};
// Reads an unsigned decimal 32-bit number (as strtoul does: leading blanks,
// a sign, trailing characters; "-1" is 4294967295) or, failing that, a
// symbol of the enumeration, and stores it truncated to the destination's
// width. Returns 0, or 1 when neither reads.
int StoreSingleNumber(int kind, void* destination, const char* text, const Symbols* symbols);

// 0 and the value of the first entry whose name equals the text exactly
// (case-sensitive, same length); 1 when there is none.
int CheckSymtab(const char* text, const Symbols* symbols, int32_t* value);

// --- Bitmap translators --------------------------------------------------------

enum : int {
  kXlateImport = 0,  // text -> field bytes (hex or list form; map cleared first)
  kXlateExport = 1,  // field bytes -> "[#hex]" and a blank into output
};
// Import returns the scan's 0 or -1; export returns 0 and writes into
// `output`, which needs DBBitMapTextSize(n) + 1 bytes; another direction
// returns 1.
int XlateBitMap8(char* text, uint8_t* bytes, char* output, int direction);
int XlateBitMap16(char* text, uint8_t* bytes, char* output, int direction);
int XlateBitMap32(char* text, uint8_t* bytes, char* output, int direction);
int XlateBitMap64(char* text, uint8_t* bytes, char* output, int direction);
int XlateBitMap128(char* text, uint8_t* bytes, char* output, int direction);
int XlateBitMap256(char* text, uint8_t* bytes, char* output, int direction);

using XlateFunction = int (*)(char* text, uint8_t* bytes, char* output, int direction);
// The translator of a schema translator id, or nullptr.
XlateFunction XlateFor(DBXlate id);
// Bits of the map a translator handles (0 for none).
int XlateBits(DBXlate id);
