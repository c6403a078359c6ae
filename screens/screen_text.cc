#include "screens/screen_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/debug_out.h"
#include "state/actions.h"
#include "wire/message_types.h"

void Flush782Text(Device* device, Machine*) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || data->text[0] == '\0') return;
  const size_t length = strnlen(data->text, sizeof data->text - 1);
  if (data->client_slot != kNoClientSlot) {
    SendToEventIf(MSG_CLIENT_TEXT, data->client_slot, static_cast<int>(length + 1), data->text);
  }
  data->text[0] = '\0';
}

void AppendScreenLine(Device* device, const ScreenLineText& line) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  if (line.too_long() || line.size() > static_cast<size_t>(kMaxScreenLine)) {
    DebugOut("SendKV782Text: line of %zu bytes dropped: %.40s...\n", line.size(), line.data());
    return;
  }
  size_t used = strnlen(data->text, sizeof data->text - 1);
  if (used + line.size() + 1 > static_cast<size_t>(kMaxBatchBody)) {
    Flush782Text(device, nullptr);
    used = 0;
  }
  std::memcpy(data->text + used, line.data(), line.size());
  data->text[used + line.size()] = '\0';
  NoteScreenLine(device, line);
}

void SendKV782Text(Device* device, Machine*, const char* format, ...) {
  char scratch[ScreenLineText::kCapacity];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(scratch, sizeof scratch, format, args);
  va_end(args);
  if (n < 0) return;
  if (n + 1 > kMaxScreenLine) {
    DebugOut("SendKV782Text: line of %d bytes dropped: %.40s...\n", n + 1, scratch);
    return;
  }
  ScreenLineText line;
  line.Raw(scratch);
  line.End();
  AppendScreenLine(device, line);
}

void ClearSlotStyles(ScreenDeviceData* data) {
  for (int i = 0; i < kSlotCount; ++i) {
    data->icon[i] = 0;
    data->colour[i] = kColourNormal;
    data->text_colour[i] = kColourWhite;
  }
}

void rtFlush(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  AppendScreenLine(device, FlushLine());
  Flush782Text(device, machine);
}
