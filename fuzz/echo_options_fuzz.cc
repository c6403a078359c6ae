// The echo responder's options, split at line feeds: each command line is
// run, asks for help, or is refused with one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/split_lines.h"
#include "tools/echo_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = SplitLines(data, size);
  const echoresponder::ParsedOptions p = echoresponder::ParseOptions(args);
  using Outcome = echoresponder::ParsedOptions::Outcome;
  if ((p.outcome == Outcome::kError) == p.error.empty()) abort();
  if (p.error.find('\n') != std::string::npos && p.error.find("invalid value") != 0) abort();
  if (p.outcome == Outcome::kRun && (p.options.port < 1 || p.options.port > 65535)) abort();
  return 0;
}
