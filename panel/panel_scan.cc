/*
 * Reads one screen command line, left to right, with one format letter per output, skipping blanks
 * before each field. Strings are cut by writing NULs into the text, and the pointers handed back
 * point into that same buffer. The text must therefore be writable and outlive them, and it is
 * changed even when the scan fails.
 */
#include "panel/panel_scan.h"

#include <cstring>

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSymbolChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }

}  // namespace

int PanelScan(char* text, const char* format, void* const* outputs, int count) {
  if (text == nullptr || format == nullptr) return -1;
  if (strncmp(text, "ERROR", 5) == 0 || strncmp(text, "EOF", 3) == 0) return -1;
  char* p = text;
  int k = 0;
  for (const char* f = format; *f != '\0'; ++f, ++k) {
    void* out = k < count ? outputs[k] : nullptr;
    while (*p == ' ') ++p;
    if (*f == 'R') {
      if (out != nullptr) *static_cast<char**>(out) = p;
      // R hands back whatever remains, and it is only accepted as the last letter.
      return f[1] == '\0' ? 0 : -1;
    }
    if (*p == '\0') return -1;
    switch (*f) {
      case 'N': {
        // Read as the panel always has: atoi-like from the token's start.
        int64_t value = 0;
        bool negative = false;
        const char* q = p;
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        while (IsDigit(*q)) {
          value = value * 10 + (*q++ - '0');
          // Once the digits pass INT32_MAX, the value is pinned at 2^31. After the sign,
          // "-99999999999" reads as INT32_MIN, and a large positive number is then cut to
          // INT32_MAX.
          if (value > 0x7FFFFFFFLL) value = 0x80000000LL;  // saturate, no overflow
        }
        if (negative) value = -value;
        if (value > 0x7FFFFFFFLL) value = 0x7FFFFFFFLL;
        if (out != nullptr) *static_cast<int32_t*>(out) = static_cast<int32_t>(value);
        while (*p != '\0' && *p != ' ') ++p;
        break;
      }
      case 'C':
        if (p[0] != '"' || p[1] == '\0' || p[2] != '"') return -1;
        if (out != nullptr) *static_cast<char*>(out) = p[1];
        p += 3;
        break;
      case 'S': {
        if (*p != '"') return -1;
        char* end = strchr(p + 1, '"');
        if (end == nullptr) return -1;
        *end = '\0';
        if (out != nullptr) *static_cast<char**>(out) = p + 1;
        p = end + 1;
        break;
      }
      case 'Y': {
        if (!IsLetter(*p)) return -1;
        char* start = p;
        while (IsSymbolChar(*p)) ++p;
        // A word must end at a blank or at the end of the text, so "ab-c" fails.
        if (*p != '\0' && *p != ' ') return -1;
        if (*p == ' ') *p++ = '\0';
        if (out != nullptr) *static_cast<char**>(out) = start;
        break;
      }
      default:
        return -1;
    }
  }
  return 0;
}
