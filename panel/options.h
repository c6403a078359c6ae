// wardpanel's command line.
#pragma once

#include <string>

namespace panel {

struct PanelOptions {
  bool debug = false;
  bool full_screen = false;
  int id = 0;
  std::string host = "127.0.0.1";
  std::string version;
  std::string guid;
  std::string logo = "logo_1920_1080.png";
  bool local_setup = true;  // off once -i or -h is given
};

enum class OptionsResult { kRun, kUsage, kBad };

// Reads argv. kUsage (-? or any option it does not know, --help too): print
// the usage, exit 0. kBad: `error` says what is wrong with a value or a stray
// word ("display id must be 0-254, ...", ...); print "wardpanel: <error>"
// and the usage on stderr, exit 2.
OptionsResult ParseOptions(int argc, const char* const* argv, PanelOptions* options, std::string* error);

// The usage text for a program name.
std::string UsageText(const char* program);

}  // namespace panel
