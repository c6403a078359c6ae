// The LCD annunciator panel: its data block, the text lines batched for the
// panel client, and the panel's view of the calls and faults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/calls.h"
#include "state/sm_tables.h"

constexpr int kLCDBatchLimit = 498;  // a batch is sent before it would grow past this
constexpr int kLCDProviderChars = 20;

// Data block of the panel device (type 175); zeroed at creation.
struct LCDDeviceData {
  int32_t client_slot;    // event-interface client of the panel
  char batch[500];        // pending text lines, NUL-terminated
  int32_t scroll;         // first list position shown
  uint8_t tone_track;     // 0-9, 255 none
  uint8_t tone_interval;  // pause after the track, tenths of a second
  char pin[5];            // four digits and a NUL
};
static_assert(sizeof(LCDDeviceData) == 516);
static_assert(offsetof(LCDDeviceData, client_slot) == 0);
static_assert(offsetof(LCDDeviceData, batch) == 4);
static_assert(offsetof(LCDDeviceData, scroll) == 504);
static_assert(offsetof(LCDDeviceData, tone_track) == 508);
static_assert(offsetof(LCDDeviceData, tone_interval) == 509);
static_assert(offsetof(LCDDeviceData, pin) == 510);

// The panel's block, or NULL for any other device.
LCDDeviceData* LCDData(Device* device);

// Appends one command line ("\n" added) to the batch, sending the batch
// first when the line would not fit.
void SendLCDText(Device* device, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sends a non-empty batch to the panel's client and empties it.
void FlushLCDText(Device* device);
// The "L" line for a text: quotes and control bytes become blanks, so a
// name can never add a line of its own. `out` holds at least 80 bytes.
void BuildLCDLine(char* out, size_t size, int line, const char* text);

// Forgets the wrong PIN entries, whose count slows the next checks
// (guess_guard.h) (tests; the server starts with none).
void ResetLCDPinGuard();

// Shown on the panel: its own rule or orphaned.
int ShownOnLCD(const ANNUNEVT* record);

// Installs the panel's match rule into the notices' LCD pass.
void InstallLCDAnnunMatch();

// Sound and volume paths, as the server's sound card is driven.
constexpr const char* kAplayPath = "/usr/bin/aplay";
constexpr const char* kAmixerPath = "/usr/bin/amixer";
constexpr const char* kSoundDirectory = "/usr/local/kv742/resources/sounds/";
