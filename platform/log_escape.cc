#include "platform/log_escape.h"

#include <array>

namespace {

// What each byte becomes: 0 unchanged, a letter for its named escape, 'x'
// for a hex escape. A lookup, not a chain of tests, for every byte of a
// statement that is logged.
constexpr std::array<char, 256> MakeEscapes() {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = (c >= 0x20 && c <= 0x7E) ? 0 : 'x';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\\'] = '\\';
  return table;
}

constexpr std::array<char, 256> kEscapes = MakeEscapes();

}  // namespace

void AppendEscapedForLog(std::string& out, std::string_view text, size_t limit) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool cut = text.size() > limit;
  if (cut) text = text.substr(0, limit);
  // The exact size first: one allocation at most, whatever the text holds.
  size_t size = text.size() + (cut ? 3 : 0);
  for (const char ch : text) {
    const char escape = kEscapes[static_cast<unsigned char>(ch)];
    if (escape != 0) size += escape == 'x' ? 3 : 1;
  }
  out.reserve(out.size() + size);
  // Runs of bytes shown as they are go out in one piece.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char escape = kEscapes[c];
    if (escape == 0) continue;
    out.append(text, run, i - run);
    run = i + 1;
    if (escape == 'x') {
      const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(hex, sizeof hex);
    } else {
      const char named[2] = {'\\', escape};
      out.append(named, sizeof named);
    }
  }
  out.append(text, run, text.size() - run);
  if (cut) out += "...";
}

std::string EscapeForLog(std::string_view text, size_t limit) {
  std::string out;
  AppendEscapedForLog(out, text, limit);
  return out;
}
