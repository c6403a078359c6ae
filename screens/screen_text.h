// The text batch of a screen device: screen lines collect in the device's
// ScreenTextBuffer and leave as one client-text message per batch for the
// device's event-interface client. A batch body is at most 498 bytes with
// its NUL and never splits a line.
#pragma once

#include <cstdint>

#include "screens/screen_data.h"
#include "wire/codes.h"
#include "wire/screen_lines.h"

using wire::kClientDown;
using wire::kClientUp;
constexpr int kMaxBatchBody = 498;   // text and its NUL
constexpr int kMaxScreenLine = 497;  // one line with its newline

constexpr int kColourNormal = 0x999999;
constexpr int kColourSelected = 0x669ACC;
constexpr int kColourDarkBlue = 0x245C90;
constexpr int kColourLightGrey = 0xCCCCCC;
constexpr int kColourRed = 0xFF0000;
constexpr int kColourYellow = 0xFFFF00;
constexpr int kColourWhite = 0xFFFFFF;

// Appends one formatted line (the writers of wire/screen_lines.h); a
// line that would push the batch past its bound sends the batch first. A
// line over 497 bytes is dropped with one log line.
void AppendScreenLine(Device* device, const ScreenLineText& line);
// The same for a writer that has the device's block (ScreenData(device),
// not null) at hand: every button of a redraw is one line.
void AppendScreenLine(Device* device, ScreenDeviceData* data, const ScreenLineText& line);
// printf-style: formats one line, adds the newline and appends it.
void SendKV782Text(Device* device, Machine* machine, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Sends the batch, if any, to the device's client and empties it. Without a
// client the batch is dropped.
void Flush782Text(Device* device, Machine* machine);

// Every slot: no icon, normal face, white text.
void ClearSlotStyles(ScreenDeviceData* data);
