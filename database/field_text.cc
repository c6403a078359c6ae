/*
 * Converts record fields between their stored bytes and the text of query answers and statements,
 * guided only by DBField entries and their TypeDef. The output path runs from DumpFieldValue
 * through DumpField, which switches on the field type and appends to a FieldTextOut, recursing
 * through DumpStruct for nested structs. Callers that write whole values cut the text back to its
 * starting length on failure, so an answer holds only complete values. The input path runs from
 * StoreFieldData to StoreText, to StoreNumbers and StoreSingleNumber (decimal, or a symbol when
 * the type has a table), or to a bitmap translator picked by XlateFor. The six bitmap translators
 * share XlateBitMap and differ only in width.
 */
#include "database/field_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/debug_out.h"
#include "wire/db_scan.h"

namespace {

// Room is needed for the n bytes and a NUL. With cap 8 and len 5, two bytes fit (5 + 2 + 1 = 8)
// and three are refused, which leaves the buffer untouched and only sets overflow.
bool Append(FieldTextOut* out, const char* text, size_t n) {
  if (out->len + n + 1 > out->cap) {
    out->overflow = true;
    return false;
  }
  memcpy(out->buf + out->len, text, n);
  out->len += n;
  out->buf[out->len] = '\0';
  return true;
}

// Twenty-four bytes hold the longest long long with its sign, the blank and the NUL, so snprintf
// never cuts the number and n is its full length.
bool AppendNumber(FieldTextOut* out, long long v) {
  char tmp[24];
  int n = snprintf(tmp, sizeof tmp, "%lld ", v);
  return Append(out, tmp, static_cast<size_t>(n));
}

// The text ends at the first NUL or at the field size, so a full field without a NUL still prints
// all its bytes. The check counts two quotes, the blank and the NUL (n + 4). len grows by only n +
// 3 because the NUL is not part of the text.
int DumpText(const uint8_t* p, size_t size, FieldTextOut* out) {
  size_t n = strnlen(reinterpret_cast<const char*>(p), size);
  if (out->len + n + 4 > out->cap) {
    out->overflow = true;
    return -1;
  }
  char* d = out->buf + out->len;
  *d++ = '"';
  memcpy(d, p, n);
  d += n;
  *d++ = '"';
  *d++ = ' ';
  *d = '\0';
  out->len += n + 3;
  return 0;
}

// memcpy reads the field whatever the alignment of p. The default branch serves DBFLD_U32 and any
// kind not listed; the callers here pass only number kinds.
long long ReadNumber(uint16_t kind, const uint8_t* p) {
  switch (kind) {
    case DBFLD_U8:
      return p[0];
    case DBFLD_U16: {
      uint16_t v;
      memcpy(&v, p, sizeof v);
      return v;
    }
    default: {
      int32_t v;  // u32 answers as a signed 32-bit number
      memcpy(&v, p, sizeof v);
      return v;
    }
  }
}

// These are the three kinds that ReadNumber and StoreSingleNumber handle.
bool IsNumberKind(uint32_t kind) { return kind == DBFLD_U8 || kind == DBFLD_U16 || kind == DBFLD_U32; }

}  // namespace

// A table ends with an entry whose name is null. The search is linear and the first entry with the
// value wins, so duplicate values give the earlier name.
const char* ValToSym(const Symbols* symbols, int32_t value) {
  if (symbols == nullptr) return nullptr;
  for (const Symbols* s = symbols; s->name != nullptr; ++s) {
    if (s->value == value) return s->name;
  }
  return nullptr;
}

// Each member's own offset is added to extra_offset, so member offsets are relative to the start
// of the struct. When any member fails, the text is cut back to where the struct began, so a
// struct appears whole or not at all.
int DumpStruct(const DBStruct* def, int extra_offset, const void* record, FieldTextOut* out) {
  if (def == nullptr || def->members == nullptr) return 0;
  size_t start = out->len;
  for (const DBField* m = def->members; m->name != nullptr; ++m) {
    if (DumpField(m, extra_offset, record, out) != 0) {
      out->len = start;
      out->buf[start] = '\0';
      return -1;
    }
  }
  return 0;
}

// The value lies at field->offset + extra_offset. DumpFieldValue uses extra_offset to reach array
// elements, and DumpStruct uses it to reach members. Cases that break out of the switch fall to
// the unknown-type text at the end.
int DumpField(const DBField* field, int extra_offset, const void* record, FieldTextOut* out) {
  const uint8_t* p = static_cast<const uint8_t*>(record) + field->offset + extra_offset;
  switch (field->type) {
    case DBFLD_TEXT:
      return DumpText(p, field->size, out);
    case DBFLD_U8:
    case DBFLD_U16:
    case DBFLD_U32:
      return AppendNumber(out, ReadNumber(field->type, p)) ? 0 : -1;
    case DBFLD_STRUCT:
      // The field's offset plus extra_offset becomes the members' extra offset, which places them
      // inside this field.
      return DumpStruct(field->struct_def, field->offset + extra_offset, record, out);
    case DBFLD_DEFTYPE: {
      const TypeDef* def = field->deftype;
      if (def == nullptr) break;
      if (def->form == DEFTYPE_FORM_XLATE) {
        XlateFunction fn = XlateFor(def->xlate);
        if (fn == nullptr) break;
        // The buffer is sized for the widest map the translators handle (256 bits) plus the blank
        // and NUL that export adds, so the output of any of the six fits.
        char tmp[DBBitMapTextSize(256) + 2];
        // Export reads only the bytes, so no input text is given. The cast is there because the
        // translator's signature takes non-const bytes.
        fn(nullptr, const_cast<uint8_t*>(p), tmp, kXlateExport);
        return Append(out, tmp, strlen(tmp)) ? 0 : -1;
      }
      if (def->base == DBFLD_TEXT) {
        // ItemSize gives the size of one element; a non-positive size prints as empty quotes.
        int size = ItemSize(field);
        return DumpText(p, size > 0 ? static_cast<size_t>(size) : 0, out);
      }
      if (IsNumberKind(def->base)) {
        long long v = ReadNumber(static_cast<uint16_t>(def->base), p);
        // With a symbol table, a value that has a name prints the name and any other value prints
        // the number. In the tests, 2 prints "TWO " and 7 prints "7 ".
        if (def->form == DEFTYPE_FORM_SYMBOLS) {
          const char* sym = ValToSym(def->symbols, static_cast<int32_t>(v));
          if (sym != nullptr) {
            size_t n = strlen(sym);
            // The name, blank and NUL are checked together so that the two appends below cannot
            // half succeed and leave a name without its blank.
            if (out->len + n + 2 > out->cap) {
              out->overflow = true;
              return -1;
            }
            Append(out, sym, n);
            Append(out, " ", 1);
            return 0;
          }
        }
        return AppendNumber(out, v) ? 0 : -1;
      }
      if (def->base == DBFLD_STRUCT) return DumpStruct(def->struct_def, field->offset + extra_offset, record, out);
      break;
    }
    default:
      break;
  }
  // The message becomes part of the answer text, newline included: a type 9 field dumps
  // "DumpField: unknown record type 9\n". It must fit like any other value.
  char tmp[64];
  int n = snprintf(tmp, sizeof tmp, "DumpField: unknown record type %d\n", field->type);
  return Append(out, tmp, static_cast<size_t>(n)) ? 0 : -1;
}

// Appends after the text already in out. If no NUL lies within out_size bytes, the buffer is left
// alone and -1 is returned.
int DumpField(const DBField* field, int extra_offset, const void* record, char* out, size_t out_size) {
  size_t len = strnlen(out, out_size);
  if (len >= out_size) return -1;
  FieldTextOut o{out, out_size, len, false};
  return DumpField(field, extra_offset, record, &o);
}

int DumpFieldValue(const DBField* field, const void* record, FieldTextOut* out) {
  // A field with array_count 0 is a single value and gets no braces.
  if (field->array_count == 0) return DumpField(field, 0, record, out);
  int item = ItemSize(field);
  size_t start = out->len;
  // Elements lie item bytes apart: three u16 elements of size 2 are read at extra offsets 0, 2 and
  // 4 and give "{ 1 2 3 } ". A non-positive item size fails at once.
  bool ok = item > 0 && Append(out, "{ ", 2);
  for (uint32_t i = 0; ok && i < field->array_count; ++i) {
    ok = DumpField(field, static_cast<int>(i) * item, record, out) == 0;
  }
  if (ok) ok = Append(out, "} ", 2);
  // Any failure, including a bad item size, cuts the text back to where the field began and
  // reports overflow, so a partial array never reaches the answer.
  if (!ok) {
    out->len = start;
    out->buf[start] = '\0';
    out->overflow = true;
    return -1;
  }
  return 0;
}

// Lengths are compared before the bytes, so neither a prefix ("CT_BAT") nor a longer text
// ("CT_BATHX") matches "CT_BATH". Each entry's name_length is taken as its length. *value is
// written only on a match.
int CheckSymtab(const char* text, const Symbols* symbols, int32_t* value) {
  if (text == nullptr || symbols == nullptr) return 1;
  size_t n = strlen(text);
  for (const Symbols* s = symbols; s->name != nullptr; ++s) {
    if (s->name_length == n && strncmp(s->name, text, n) == 0) {
      *value = s->value;
      return 0;
    }
  }
  return 1;
}

// strtoull skips leading blanks, takes a sign and stops at the first non-digit, so "12abc" stores
// 12. Only text with no digits at all (end == text) goes to the symbol table. The number is cut to
// 32 bits here and to the destination width below: "300" in a u8 stores 44 and "-1" stores 255.
int StoreSingleNumber(int kind, void* destination, const char* text, const Symbols* symbols) {
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  uint32_t value = static_cast<uint32_t>(v);
  if (end == text) {
    int32_t sym = 0;
    // With no symbol table, any non-numeric text fails; this is how plain number fields refuse
    // names.
    if (symbols == nullptr || CheckSymtab(text, symbols, &sym) != 0) {
      DebugOut("StoreSingleNumber: symbol lookup failed for %s\n", text);
      return 1;
    }
    value = static_cast<uint32_t>(sym);
  }
  switch (kind) {
    case kStoreU8: {
      uint8_t b = static_cast<uint8_t>(value);
      memcpy(destination, &b, 1);
      break;
    }
    case kStoreU16: {
      uint16_t w = static_cast<uint16_t>(value);
      memcpy(destination, &w, 2);
      break;
    }
    // The default stores four bytes for kStoreU32 and for any kind not listed.
    default:
      memcpy(destination, &value, 4);
      break;
  }
  return 0;
}

namespace {

// Text goes into the field up to its size, NUL padded. A value in double
// quotes gives the text between them.
void StoreText(uint8_t* dest, size_t size, const char* value) {
  const char* src = value;
  size_t n;
  // A leading quote starts the text after it and ends it at the next quote, or at the end when
  // none follows: "\"in\"side\"" stores "in".
  if (src[0] == '"') {
    ++src;
    const char* close = strchr(src, '"');
    n = close != nullptr ? static_cast<size_t>(close - src) : strlen(src);
  } else {
    n = strlen(src);
  }
  // Text longer than the field is cut and then has no NUL, which DumpText allows for by bounding
  // its read with the field size.
  if (n > size) n = size;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    // Stored text is answered between double quotes without escapes: a
    // quote or a control byte would break every reader of the answer.
    dest[i] = (c == '"' || c < 0x20 || c == 0x7f) ? ' ' : c;
  }
  // Shorter text is padded with NULs to the field end, so earlier contents never show through.
  if (n < size) memset(dest + n, 0, size - n);
}

// A non-array field takes the whole text as one number or symbol. An array takes one
// blank-separated token per element and stores each one as it is read, so a failure leaves the
// elements before it written. Tokens beyond array_count are not read.
int StoreNumbers(uint32_t kind, uint8_t* dest, const DBField* field, const char* value, const Symbols* symbols) {
  if (field->array_count == 0) return StoreSingleNumber(static_cast<int>(kind), dest, value, symbols);
  int item = ItemSize(field);
  if (item <= 0) return 1;
  const char* p = value;
  char token[64];
  for (uint32_t i = 0; i < field->array_count; ++i) {
    while (*p == ' ') ++p;
    // Only blanks separate tokens; any other character stays part of the token.
    size_t n = strcspn(p, " ");
    if (n == 0) return 1;
    // Tokens are copied into 64 bytes, so a longer token is cut to its first 63 characters.
    snprintf(token, sizeof token, "%.*s", static_cast<int>(n < sizeof token ? n : sizeof token - 1), p);
    // Element i lies i * item bytes into the field.
    if (StoreSingleNumber(static_cast<int>(kind), dest + i * static_cast<size_t>(item), token, symbols) != 0) return 1;
    p += n;
    while (*p == ' ') ++p;
    // Something (at least the closing brace) must follow every element.
    if (*p == '\0') return 1;
  }
  return 0;
}

}  // namespace

int StoreFieldData(const DBField* field, int extra_offset, void* record, const char* value) {
  // A null field, record or value fails with 1 before anything is written.
  if (field == nullptr || record == nullptr || value == nullptr) return 1;
  uint8_t* p = static_cast<uint8_t*>(record) + field->offset + extra_offset;
  switch (field->type) {
    case DBFLD_TEXT:
      StoreText(p, field->size, value);
      return 0;
    case DBFLD_U8:
    case DBFLD_U16:
    case DBFLD_U32:
      return StoreNumbers(field->type, p, field, value, nullptr);
    case DBFLD_STRUCT:
      // A struct has no text form for input; only a translator type can be stored from text.
      DebugOut("StoreFieldData: DBFLD_STRUCT with no xlate function?");
      return 1;
    case DBFLD_DEFTYPE: {
      const TypeDef* def = field->deftype;
      if (def == nullptr) return 1;
      if (def->form == DEFTYPE_FORM_XLATE) {
        XlateFunction fn = XlateFor(def->xlate);
        if (fn == nullptr) return 1;
        char buf[1024];
        // The translator takes writable text, so the value is copied first; values over 1023
        // characters are cut to that length.
        snprintf(buf, sizeof buf, "%s", value);
        // The translator's own return value is passed on, so a failed bitmap scan answers -1
        // rather than 1.
        return fn(buf, p, nullptr, kXlateImport);
      }
      if (def->base == DBFLD_TEXT) {
        StoreText(p, field->size, value);
        return 0;
      }
      // Number kinds pass the type's symbol table, so an enumerated field accepts names as well as
      // numbers.
      if (IsNumberKind(def->base)) return StoreNumbers(def->base, p, field, value, def->symbols);
      if (def->base == DBFLD_STRUCT) {
        DebugOut("StoreFieldData: DBFLD_STRUCT with no xlate function?");
        return 1;
      }
      if (def->base == DBFLD_DEFTYPE) {
        DebugOut("StoreFieldData: DBFLD_DEFTYPE nested?");
        return 1;
      }
      DebugOut("StoreFieldData: unknown field type %d\n", static_cast<int>(def->base));
      return 1;
    }
    default:
      DebugOut("StoreFieldData: unknown field type %d\n", field->type);
      return 1;
  }
}

namespace {

// Shared by the six width wrappers. Import first clears bits / 8 bytes, so a failed scan leaves an
// empty map rather than the old one, and then scans the text with a format chosen by width. Export
// writes the map as text through DBWriteBitMap and appends a blank; the text argument is not used
// then.
int XlateBitMap(int bits, char* text, uint8_t* bytes, char* output, int direction) {
  if (direction == kXlateImport) {
    if (text == nullptr || bytes == nullptr) return -1;
    memset(bytes, 0, static_cast<size_t>(bits / 8));
    // Any width not listed gets the last format; only XlateBitMap256 passes 256.
    const char* format = bits == 8     ? "B8"
                         : bits == 16  ? "B16"
                         : bits == 32  ? "B32"
                         : bits == 64  ? "B64"
                         : bits == 128 ? "B128"
                                       : "B256";
    // The scan's result is returned unchanged; the tests show 0 on success and -1 on refused text.
    int rc = DBScanResult(text, ScanRuntime(format), bytes);
    return rc;
  }
  if (direction == kXlateExport) {
    // DBWriteBitMap returns the end of the text it wrote, which is where the blank and NUL go.
    char* end = DBWriteBitMap(output, bytes, bits);
    end[0] = ' ';
    end[1] = '\0';
    return 0;
  }
  return 1;
}

}  // namespace

int XlateBitMap8(char* text, uint8_t* bytes, char* output, int direction) {
  return XlateBitMap(8, text, bytes, output, direction);
}
int XlateBitMap16(char* text, uint8_t* bytes, char* output, int direction) {
  return XlateBitMap(16, text, bytes, output, direction);
}
int XlateBitMap32(char* text, uint8_t* bytes, char* output, int direction) {
  return XlateBitMap(32, text, bytes, output, direction);
}
int XlateBitMap64(char* text, uint8_t* bytes, char* output, int direction) {
  return XlateBitMap(64, text, bytes, output, direction);
}
int XlateBitMap128(char* text, uint8_t* bytes, char* output, int direction) {
  return XlateBitMap(128, text, bytes, output, direction);
}
int XlateBitMap256(char* text, uint8_t* bytes, char* output, int direction) {
  return XlateBitMap(256, text, bytes, output, direction);
}

// Ids without a translator, DBXlate::None included, give nullptr. DumpField then writes its
// unknown-type text, and StoreFieldData returns 1.
XlateFunction XlateFor(DBXlate id) {
  switch (id) {
    case DBXlate::BitMap8:
      return XlateBitMap8;
    case DBXlate::BitMap16:
      return XlateBitMap16;
    case DBXlate::BitMap32:
      return XlateBitMap32;
    case DBXlate::BitMap64:
      return XlateBitMap64;
    case DBXlate::BitMap128:
      return XlateBitMap128;
    case DBXlate::BitMap256:
      return XlateBitMap256;
    default:
      return nullptr;
  }
}

// Matches XlateFor case for case: each id gives the width its translator passes to XlateBitMap.
int XlateBits(DBXlate id) {
  switch (id) {
    case DBXlate::BitMap8:
      return 8;
    case DBXlate::BitMap16:
      return 16;
    case DBXlate::BitMap32:
      return 32;
    case DBXlate::BitMap64:
      return 64;
    case DBXlate::BitMap128:
      return 128;
    case DBXlate::BitMap256:
      return 256;
    default:
      return 0;
  }
}
