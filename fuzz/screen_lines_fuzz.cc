// Screen lines: the display client's reader on any line, and the writer's
// cleaning of hostile texts. Input: one mode byte, then the line (mode even)
// or up to four texts separated by 0xFF bytes (mode odd).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/screen_lines.h"

namespace {

void ReadAnyLine(const uint8_t* data, size_t size) {
  // Exactly the line and its NUL: a read past it is caught.
  std::unique_ptr<char[]> line(new char[size + 1]);
  memcpy(line.get(), data, size);
  line[size] = '\0';
  ScreenLine l;
  const ScreenLineRead r = ReadScreenLine(line.get(), &l);
  if (r != ScreenLineRead::kApplied) {
    if (l.kind != ScreenLineKind::kNone) abort();
    return;
  }
  for (const char* t : l.text) {
    const bool static_empty = t[0] == '\0';
    if (!static_empty && (t < line.get() || t > line.get() + size)) abort();
  }
  const bool checked = l.kind == ScreenLineKind::kButton || l.kind == ScreenLineKind::kButton2 ||
                       l.kind == ScreenLineKind::kButton2Small || l.kind == ScreenLineKind::kButton4 ||
                       l.kind == ScreenLineKind::kIconWidget;
  if (checked && !ScreenRectHasArea(l.rect)) abort();
}

std::string Cleaned(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = CleanQuotedChar(c);
  return out;
}

void HostileTexts(const uint8_t* data, size_t size) {
  std::vector<std::string_view> texts;
  const char* p = reinterpret_cast<const char*>(data);
  size_t start = 0;
  for (size_t i = 0; i <= size && texts.size() < 4; ++i) {
    if (i == size || data[i] == 0xFF) {
      texts.emplace_back(p + start, i - start);
      start = i + 1;
    }
  }
  while (texts.size() < 4) texts.emplace_back();
  ScreenLineText written = Button4Line(1, 20, {0, 0, 10, 10}, texts[0], texts[1], texts[2], texts[3], 1, 2, 3, 4);
  if (written.too_long()) return;
  const std::string_view v = written.view();
  // One line: its only line break is the last byte.
  if (v.empty() || v.find('\n') != v.size() - 1 || v.find('\0') != std::string_view::npos) abort();
  std::string copy(v);
  ScreenLine l;
  if (ReadScreenLine(copy.data(), &l) != ScreenLineRead::kApplied) abort();
  for (int k = 0; k < 4; ++k) {
    if (Cleaned(texts[k]) != l.text[k]) abort();
  }
  if (l.id != 20 || l.second != 1 || l.text2_colour != 4) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    ReadAnyLine(data + 1, size - 1);
  } else {
    HostileTexts(data + 1, size - 1);
  }
  return 0;
}
