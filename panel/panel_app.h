// wardpanel as a program: start-up, the window-system loop on the main
// thread, the network and tone threads, and shut-down.
#pragma once

#include <string>

#include "panel/options.h"

namespace panel {

// The directory of the running executable, with its trailing "/".
std::string DataDirectory();

// Runs the panel until X, the window's quit request or a start-up failure.
// Returns the exit status: 0, or 1 after a start-up failure.
int RunPanel(const PanelOptions& options);

}  // namespace panel
