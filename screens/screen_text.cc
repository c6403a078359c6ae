/*
 * Gathers a screen device's lines in the text and text_length of its block and sends them as one
 * client-text message. Every line goes through AppendScreenLine, which drops an overlong line,
 * sends the batch first when the line would overflow it, copies the line with its NUL, updates the
 * count and reports the line to NoteScreenLine. Flush782Text empties the batch whether or not a
 * client takes it. BatchLength checks the kept count against the text before each use, since other
 * code may empty the text by its first byte alone.
 */
#include "screens/screen_text.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/debug_out.h"
#include "state/actions.h"
#include "wire/message_types.h"

// The block's text array is the batch body, so a full batch of 498 bytes with its NUL fills it
// exactly.
static_assert(kScreenTextSize == kMaxBatchBody);

namespace {

// Characters in the batch, from the kept count. A text emptied by setting
// its first byte alone (not through ClearScreenText) counts as empty, and a
// count the text does not end at is counted afresh.
size_t BatchLength(ScreenDeviceData* data) {
  if (data->text[0] == '\0') return data->text_length = 0;
  const size_t kept = data->text_length;
  // A kept count is trusted only if it lies inside the array and a NUL sits there; otherwise
  // strnlen, bounded one short of the array, counts afresh.
  if (kept < sizeof data->text && data->text[kept] == '\0') return kept;
  return data->text_length = static_cast<uint16_t>(strnlen(data->text, sizeof data->text - 1));
}

}  // namespace

void Flush782Text(Device* device, Machine*) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || data->text[0] == '\0') return;
  const size_t length = BatchLength(data);
  if (data->client_slot != kNoClientSlot) {
    // The message length counts the NUL, so a batch of "F\n" goes as 3 bytes.
    SendToEventIf(MSG_CLIENT_TEXT, data->client_slot, static_cast<int>(length + 1), data->text);
  }
  // Emptied with or without a client, so nothing is kept for a later one.
  ClearScreenText(data);
}

void AppendScreenLine(Device* device, const ScreenLineText& line) {
  if (ScreenDeviceData* data = ScreenData(device)) AppendScreenLine(device, data, line);
}

void AppendScreenLine(Device* device, ScreenDeviceData* data, const ScreenLineText& line) {
  if (line.too_long() || line.size() > static_cast<size_t>(kMaxScreenLine)) {
    DebugOut("SendKV782Text: line of %zu bytes dropped: %.40s...\n", line.size(), line.data());
    return;
  }
  size_t used = BatchLength(data);
  // The +1 is the NUL: with 490 bytes used, an 8-byte line needs 499 and sends the batch first,
  // while a 7-byte line needs 498 and fits.
  if (used + line.size() + 1 > static_cast<size_t>(kMaxBatchBody)) {
    Flush782Text(device, nullptr);
    used = 0;
  }
  std::memcpy(data->text + used, line.data(), line.size());
  data->text[used + line.size()] = '\0';
  data->text_length = static_cast<uint16_t>(used + line.size());
  NoteScreenLine(device, line);
}

void SendKV782Text(Device* device, Machine*, const char* format, ...) {
  char scratch[ScreenLineText::kCapacity];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(scratch, sizeof scratch, format, args);
  va_end(args);
  if (n < 0) return;
  // n is the full formatted length even when vsnprintf cut the scratch short, and the +1 is the
  // newline the line gains, so 497 characters (498 bytes) are dropped while 496 go.
  if (n + 1 > kMaxScreenLine) {
    DebugOut("SendKV782Text: line of %d bytes dropped: %.40s...\n", n + 1, scratch);
    return;
  }
  ScreenLineText line;
  line.Raw(scratch);
  line.End();
  AppendScreenLine(device, line);
}

namespace {

// The three style arrays as they follow one another in the block, cleared:
// copied whole by every clear screen.
struct SlotStyles {
  int32_t icon[kSlotCount];
  int32_t colour[kSlotCount];
  int32_t text_colour[kSlotCount];
};
// These checks let the single memcpy from icon cover all three arrays and nothing after them, so
// slot_data stays as it was.
static_assert(offsetof(ScreenDeviceData, colour) == offsetof(ScreenDeviceData, icon) + offsetof(SlotStyles, colour));
static_assert(offsetof(ScreenDeviceData, text_colour) ==
              offsetof(ScreenDeviceData, icon) + offsetof(SlotStyles, text_colour));

constexpr SlotStyles MakeClearStyles() {
  SlotStyles s{};
  for (int i = 0; i < kSlotCount; ++i) {
    s.icon[i] = 0;
    s.colour[i] = kColourNormal;
    s.text_colour[i] = kColourWhite;
  }
  return s;
}

constexpr SlotStyles kClearStyles = MakeClearStyles();

}  // namespace

void ClearSlotStyles(ScreenDeviceData* data) {
  std::memcpy(reinterpret_cast<char*>(data) + offsetof(ScreenDeviceData, icon), &kClearStyles, sizeof kClearStyles);
}

void rtFlush(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  AppendScreenLine(device, FlushLine());
  Flush782Text(device, machine);
}
