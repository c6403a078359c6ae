// The selected station's audio settings and the selection as the audio
// requests read it.
#pragma once

#include "state/sm_engine.h"

// Writes the edited audio settings to the module that holds the selected
// station (levels clamped to 0..15 first).
void SaveStationAudioSettings(Device* device);

// Puts typed accessors of the screen data block in the signal seams.
void InstallSelectionSignalHooks();
