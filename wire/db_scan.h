// The scan language: one routine reads every text the system receives
// (database answers, event-interface lines, screen commands, import values,
// small state files) by a format of letters, one letter per value:
//
//   N        number             uint32_t* (or int32_t*)
//   C        "c" one character  char* (or uint8_t*)
//   S        "quoted string"    char**  (points into the text)
//   Y        word               char**  (points into the text)
//   X<n>     "hex" of 2n digits uint8_t[n] (or char[n])
//   B<n>     bitmap [#hex] or [1 3 5-9], n in 8,16,32,64,80,96,128,256
//                               uint8_t[n/8] (or char[n/8])
//   O<n>     offset bitmap [+16#FF]
//                               int32_t* (or uint32_t*) offset, then the map
//   R        rest of the line   char**  (must be the last letter)
//
// const char** is accepted wherever char** is. A nullptr output skips the
// value: it is still checked (N: the token is skipped unchecked; X: the
// value is checked and nothing is stored; O: both outputs nullptr or none).
//
// The text is scanned in place: the closing quote of S and X values and the
// blank behind a Y word become NUL, and string outputs point into the text,
// so the text must outlive them. Blanks (code 32) are the only separator.
//
// N reads an optional "+" or "-" and at least one decimal digit; the token
// runs to the next blank and trailing non-digits are skipped. The value
// wraps modulo 2^32: digits accumulate modulo 2^32 and "-" negates modulo
// 2^32, so "-1" is 4294967295 and "4294967296" is 0. A token without a digit
// fails. The offset of O is read the same way (digits modulo 2^32, stored
// as the 32-bit pattern), without a sign.
//
// Typing: DBScanResult(text, "NS", &n, &s) checks at compile time that the
// outputs match the letters of a literal format (kind and count; arrays also
// by size). A format known only at run time goes through ScanRuntimeFormat();
// then a mismatch is found before anything is scanned, logged, and the call
// returns -1. The scanner never writes outside its outputs: a bitmap output
// receives exactly n/8 bytes, an X output exactly n bytes.
//
// Every function here is reentrant: no static state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

// Kind of one output pointer handed to the untyped core.
enum class ScanOutputType : uint8_t {
  kNone,         // nullptr: skip the value
  kUInt32,       // uint32_t*
  kInt32,        // int32_t*
  kChar,         // char*
  kByte,         // uint8_t*
  kText,         // char**
  kConstText,    // const char**
  kUnsupported,  // anything else: never matches a letter
};

struct ScanOutput {
  ScanOutputType type = ScanOutputType::kNone;
  void* ptr = nullptr;
  size_t bytes = 0;  // size of the output object when known (arrays), else 0
};

// Untyped core: the outputs in format order (two for O). Checks the outputs
// against the format first (returns -1 with a log line on a mismatch), then
// scans. Used by the typed DBScanResult and by the fuzzer.
int DBScanResultOutputs(char* text, const char* format, const ScanOutput* outputs, size_t count);
// The same for outputs known to fit the format (the typed front end with a
// format checked when compiled): scans without checking them again.
int DBScanResultCheckedOutputs(char* text, const char* format, const ScanOutput* outputs, size_t count);

// Writes "[#", two upper-case hex digits for each of the n/8 bytes (byte 0
// first), "]" and a NUL. The destination needs DBBitMapTextSize(n) bytes.
// Returns a pointer to the NUL.
char* DBWriteBitMap(char* destination, const uint8_t* map, int n);

// Writes "[+<offset>#" (offset not 0) or "[#", the hex pairs, "]" and a NUL.
// The destination needs DBBitMapTextSize(n) + 12 bytes. Returns a pointer to
// the "]".
char* DBWriteOffsetBitMap(char* destination, const uint8_t* map, int n, int offset);

// Bytes DBWriteBitMap needs for an n-bit map, NUL included.
constexpr size_t DBBitMapTextSize(int n) { return 4 + 2 * static_cast<size_t>(n > 0 ? n / 8 : 0); }

// The key in "OK: 1 row inserted, used nextkey <key>" (the text must begin
// with exactly that prefix and a key of decimal digits must follow, at most
// 2147483647); -1 otherwise.
int DBScanNextKey(const char* result);

// Stores the byte of two hex digits (first digit high) in *out; returns 0,
// or 1 when either character is not a hex digit (nothing stored then).
int read_hex_pair(const char* two, uint8_t* out);

int is_a_digit(int c);        // '0'-'9'
int is_a_letter(int c);       // ASCII 'a'-'z', 'A'-'Z'
int is_a_symbol_char(int c);  // letter, digit or '_'

// Start-up self-test of the scanner: 0 when it passes, 1 when it fails.
int TestDBScan();

// ---------------------------------------------------------------------------
// Typed front end.

// A format string that is only known at run time: checked when called.
struct ScanRuntimeFormat {
  const char* text;
};
inline ScanRuntimeFormat ScanRuntime(const char* format) { return ScanRuntimeFormat{format}; }

namespace scan_detail {

constexpr bool IsBitmapWidth(uint32_t n) {
  return n == 8 || n == 16 || n == 32 || n == 64 || n == 80 || n == 96 || n == 128 || n == 256;
}

// One format item: the letter and, for X, B and O, the width that follows.
struct FormatItem {
  char letter = 0;
  uint32_t width = 0;
  const char* next = nullptr;
};

constexpr bool TakesWidth(char letter) { return letter == 'X' || letter == 'B' || letter == 'O'; }

// Widths saturate far above any meaningful value so parsing cannot overflow.
constexpr FormatItem NextFormatItem(const char* f) {
  FormatItem item;
  item.letter = *f++;
  if (TakesWidth(item.letter)) {
    while (*f >= '0' && *f <= '9') {
      if (item.width < 100000000u) item.width = item.width * 10 + static_cast<uint32_t>(*f - '0');
      ++f;
    }
  }
  item.next = f;
  return item;
}

constexpr bool IsKnownLetter(char c) {
  return c == 'N' || c == 'C' || c == 'S' || c == 'Y' || c == 'X' || c == 'B' || c == 'O' || c == 'R';
}

constexpr int OutputsFor(char letter) { return letter == 'O' ? 2 : 1; }

// Whether an output of type t fits slot `slot` (0 or 1) of the letter.
constexpr bool Accepts(char letter, int slot, ScanOutputType t) {
  using T = ScanOutputType;
  if (t == T::kNone) return true;
  switch (letter) {
    case 'N':
      return t == T::kUInt32 || t == T::kInt32;
    case 'C':
      return t == T::kChar || t == T::kByte;
    case 'S':
    case 'Y':
    case 'R':
      return t == T::kText || t == T::kConstText;
    case 'X':
    case 'B':
      return t == T::kByte || t == T::kChar;
    case 'O':
      if (slot == 0) return t == T::kInt32 || t == T::kUInt32;
      return t == T::kByte || t == T::kChar;
    default:
      return false;
  }
}

// Bytes the letter writes through slot `slot`; 0 when nothing can be written
// (e.g. a bitmap width the scan refuses).
constexpr size_t BytesWritten(const FormatItem& item, int slot) {
  switch (item.letter) {
    case 'N':
      return 4;
    case 'C':
      return 1;
    case 'X':
      return item.width;
    case 'B':
      return IsBitmapWidth(item.width) ? item.width / 8 : 0;
    case 'O':
      if (slot == 0) return 4;
      return IsBitmapWidth(item.width) ? item.width / 8 : 0;
    default:
      return sizeof(char*);
  }
}

enum class FormatCheck : uint8_t { kOk, kMissingOutput, kWrongType, kTooSmall, kExtraOutputs };

struct FormatCheckResult {
  FormatCheck status = FormatCheck::kOk;
  size_t output = 0;  // index of the offending output
  char letter = 0;
};

// Walks the format as the scan would. The scan stops for good at R and at an
// unknown letter, so outputs behind those are not examined.
// type_at(k) and size_at(k) give the type and known size of output k.
template <class TypeAt, class SizeAt>
constexpr FormatCheckResult CheckFormat(const char* f, size_t count, TypeAt type_at, SizeAt size_at) {
  FormatCheckResult r;
  if (f == nullptr) return r;  // refused at run time with its own message
  size_t k = 0;
  while (*f != '\0') {
    FormatItem item = NextFormatItem(f);
    if (!IsKnownLetter(item.letter)) return r;
    for (int slot = 0; slot < OutputsFor(item.letter); ++slot, ++k) {
      r.output = k;
      r.letter = item.letter;
      if (k >= count) {
        r.status = FormatCheck::kMissingOutput;
        return r;
      }
      if (!Accepts(item.letter, slot, type_at(k))) {
        r.status = FormatCheck::kWrongType;
        return r;
      }
      if (size_at(k) != 0 && size_at(k) < BytesWritten(item, slot)) {
        r.status = FormatCheck::kTooSmall;
        return r;
      }
    }
    if (item.letter == 'R') return FormatCheckResult{};
    f = item.next;
  }
  if (k != count) {
    r.status = FormatCheck::kExtraOutputs;
    r.output = k;
    r.letter = 0;
  }
  return r;
}

template <class P>
constexpr ScanOutputType PointerType() {
  if constexpr (std::is_same_v<P, uint32_t*>) return ScanOutputType::kUInt32;
  else if constexpr (std::is_same_v<P, int32_t*>) return ScanOutputType::kInt32;
  else if constexpr (std::is_same_v<P, char*>) return ScanOutputType::kChar;
  else if constexpr (std::is_same_v<P, uint8_t*>) return ScanOutputType::kByte;
  else if constexpr (std::is_same_v<P, char**>) return ScanOutputType::kText;
  else if constexpr (std::is_same_v<P, const char**>) return ScanOutputType::kConstText;
  else return ScanOutputType::kUnsupported;
}

template <class T>
constexpr ScanOutputType TypeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_null_pointer_v<U>) return ScanOutputType::kNone;
  // The NULL macro is an integer; its value is checked at run time.
  else if constexpr (std::is_integral_v<U>) return ScanOutputType::kNone;
  else if constexpr (std::is_array_v<U>) return PointerType<std::remove_extent_t<U>*>();
  else return PointerType<U>();
}

template <class T>
constexpr size_t SizeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<U>) return sizeof(U);
  else return 0;
}

template <class T>
ScanOutput MakeOutput(T&& out) {
  using U = std::remove_cvref_t<T>;
  ScanOutput o;
  if constexpr (std::is_null_pointer_v<U>) {
    return o;
  } else if constexpr (std::is_integral_v<U>) {
    if (out != 0) o.type = ScanOutputType::kUnsupported;
    return o;
  } else if constexpr (std::is_array_v<U>) {
    o.type = TypeOf<T>();
    o.ptr = const_cast<void*>(static_cast<const volatile void*>(out));
    o.bytes = sizeof(U);
    return o;
  } else if constexpr (std::is_pointer_v<U>) {
    o.type = out == nullptr ? ScanOutputType::kNone : TypeOf<T>();
    o.ptr = const_cast<void*>(static_cast<const volatile void*>(out));
    return o;
  } else {
    o.type = ScanOutputType::kUnsupported;
    return o;
  }
}

// Not constexpr on purpose: reaching it while checking a literal format
// stops the compilation at the offending call.
void ScanOutputsDoNotMatchFormat();

}  // namespace scan_detail

template <class... Outs>
class ScanFormat {
 public:
  // A literal (or constexpr) format: checked against the outputs now.
  consteval ScanFormat(const char* format) : text_(format), checked_(true) {
    constexpr ScanOutputType types[] = {scan_detail::TypeOf<Outs>()..., ScanOutputType::kNone};
    constexpr size_t sizes[] = {scan_detail::SizeOf<Outs>()..., 0};
    auto type_at = [&](size_t k) { return types[k]; };
    auto size_at = [&](size_t k) { return sizes[k]; };
    if (scan_detail::CheckFormat(format, sizeof...(Outs), type_at, size_at).status != scan_detail::FormatCheck::kOk) {
      scan_detail::ScanOutputsDoNotMatchFormat();
    }
  }
  // A run-time format: checked by the core before scanning.
  ScanFormat(ScanRuntimeFormat format) : text_(format.text) {}  // NOLINT: implicit by design

  const char* text() const { return text_; }
  // True for a format checked against the output types when compiled.
  bool checked() const { return checked_; }

 private:
  const char* text_;
  bool checked_ = false;
};

// Reads the values the format names from the text into the outputs, in
// order. Returns 0 when every letter was satisfied, -1 otherwise (values
// before the failing letter stay stored). See the top of this file.
template <class... Outs>
int DBScanResult(char* text, ScanFormat<std::type_identity_t<Outs>...> format, Outs&&... outs) {
  const ScanOutput outputs[sizeof...(Outs) + 1] = {scan_detail::MakeOutput(std::forward<Outs>(outs))..., ScanOutput{}};
  // Past a check when compiled, an output can differ from its type only by
  // being a null pointer (skipped, fits every letter) or a non-zero integer
  // (fits none): without integers the check at run time cannot fail.
  constexpr bool kIntegers = (std::is_integral_v<std::remove_cvref_t<Outs>> || ...);
  if (!kIntegers && format.checked()) {
    return DBScanResultCheckedOutputs(text, format.text(), outputs, sizeof...(Outs));
  }
  return DBScanResultOutputs(text, format.text(), outputs, sizeof...(Outs));
}
