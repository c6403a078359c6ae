// wardpanel: the touch-screen display client.
#include <cstdio>
#include <string>

#include "panel/options.h"
#include "panel/panel_app.h"

// A usage request prints the usage text to standard output and exits 0; bad options print the
// error and the usage to standard error and exit 2.
int main(int argc, char** argv) {
  panel::PanelOptions options;
  std::string error;
  switch (panel::ParseOptions(argc, argv, &options, &error)) {
    case panel::OptionsResult::kUsage:
      fputs(panel::UsageText(argv[0]).c_str(), stdout);
      return 0;
    case panel::OptionsResult::kBad:
      fprintf(stderr, "wardpanel: %s\n%s", error.c_str(), panel::UsageText(argv[0]).c_str());
      return 2;
    case panel::OptionsResult::kRun:
      break;
  }
  // Only kRun gets here, and RunPanel's result becomes the exit status.
  return panel::RunPanel(options);
}
