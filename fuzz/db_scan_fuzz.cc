// Drives the scanner with arbitrary formats and texts. Input: one flag byte,
// the format up to the first new line, then the text. Every output gets a
// heap block of exactly the size its letter writes, so any write or read
// outside an output or the text is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "wire/db_scan.h"

namespace {

struct Block {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

// Exactly `size` bytes (at least one so the pointer is distinct).
void* Allocate(std::vector<Block>& blocks, size_t size) {
  Block b;
  b.size = size;
  b.bytes.reset(new uint8_t[size == 0 ? 1 : size]);
  memset(b.bytes.get(), 0xA5, size == 0 ? 1 : size);
  void* p = b.bytes.get();
  blocks.push_back(std::move(b));
  return p;
}

void CheckInside(const char* p, const char* text, size_t len) {
  if (p != nullptr && (p < text || p > text + len)) abort();
}

void RoundTrip(const uint8_t* data, size_t size) {
  static const int kWidths[] = {8, 16, 32, 64, 80, 96, 128, 256};
  if (size < 2) return;
  int w = kWidths[data[0] % 8];
  uint8_t map[32] = {};
  memcpy(map, data + 1, std::min<size_t>(size - 1, static_cast<size_t>(w / 8)));
  int offset = data[0] & 0x80 ? static_cast<int>(data[1]) * 8 : 0;
  char text[DBBitMapTextSize(256) + 16];
  DBWriteOffsetBitMap(text, map, w, offset);
  std::string format = "O" + std::to_string(w);
  int32_t back_offset = -1;
  std::unique_ptr<uint8_t[]> back(new uint8_t[static_cast<size_t>(w / 8)]);
  if (DBScanResult(text, ScanRuntime(format.c_str()), &back_offset, back.get()) != 0) abort();
  if (back_offset != offset || memcmp(back.get(), map, static_cast<size_t>(w / 8)) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    SetDebugSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;

  const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', std::min<size_t>(size, 64)));
  size_t format_len = nl != nullptr ? static_cast<size_t>(nl - data) : 0;
  std::string format(reinterpret_cast<const char*>(data), format_len);
  format.resize(strlen(format.c_str()));  // up to an embedded NUL, as the scanner sees it
  const uint8_t* text_data = nl != nullptr ? nl + 1 : data;
  size_t text_len = size - static_cast<size_t>(text_data - data);

  std::unique_ptr<char[]> text(new char[text_len + 1]);
  memcpy(text.get(), text_data, text_len);
  text[text_len] = '\0';
  size_t len = strlen(text.get());

  // Outputs in format order, sized to what each letter may write.
  std::vector<Block> blocks;
  std::vector<ScanOutput> outputs;
  std::vector<char**> text_outputs;
  unsigned slot = 0;
  const char* f = format.c_str();
  while (*f != '\0' && outputs.size() < 64) {
    scan_detail::FormatItem item = scan_detail::NextFormatItem(f);
    bool skip = (flags >> (slot++ % 7)) & 1;
    ScanOutput o;
    switch (item.letter) {
      case 'N':
        if (!skip) o = {ScanOutputType::kUInt32, Allocate(blocks, 4), 0};
        outputs.push_back(o);
        break;
      case 'C':
        if (!skip) o = {ScanOutputType::kChar, Allocate(blocks, 1), 0};
        outputs.push_back(o);
        break;
      case 'S':
      case 'Y':
      case 'R':
        if (!skip) {
          o = {ScanOutputType::kText, Allocate(blocks, sizeof(char*)), 0};
          memset(o.ptr, 0, sizeof(char*));
          text_outputs.push_back(static_cast<char**>(o.ptr));
        }
        outputs.push_back(o);
        break;
      case 'X':
        if (!skip && item.width <= 4096) o = {ScanOutputType::kByte, Allocate(blocks, item.width), 0};
        outputs.push_back(o);
        break;
      case 'B':
      case 'O': {
        size_t bytes = scan_detail::IsBitmapWidth(item.width) ? item.width / 8 : 0;
        if (item.letter == 'O') {
          ScanOutput off;
          if (!skip) off = {ScanOutputType::kInt32, Allocate(blocks, 4), 0};
          outputs.push_back(off);
          // Flag bit 7 pairs a set offset with a missing map now and then.
          if (flags & 0x80) skip = !skip;
        }
        if (!skip) o = {ScanOutputType::kByte, Allocate(blocks, bytes), 0};
        outputs.push_back(o);
        break;
      }
      default:
        break;
    }
    if (item.letter == 'R' || !scan_detail::IsKnownLetter(item.letter)) break;
    f = item.next;
  }
  // Now and then a wrong type, which must be refused before any store.
  if ((flags & 0x40) && !outputs.empty()) outputs[0].type = ScanOutputType::kChar;

  DBScanResultOutputs(text.get(), format.c_str(), outputs.data(), outputs.size());
  for (char** p : text_outputs) CheckInside(*p, text.get(), len);

  DBScanNextKey(text.get());
  uint8_t byte;
  read_hex_pair(text.get(), &byte);
  RoundTrip(data, size);
  return 0;
}
