// modflash's command line: arguments split at line feeds, read as -p and
// ip:type:number targets. Every target is either taken or has its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/split_lines.h"
#include "tools/modflash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = SplitLines(data, size);
  const modflash::CommandLine cl = modflash::ParseCommandLine(args);
  if (!cl.error.empty() && !cl.targets.empty()) abort();
  for (const std::string& arg : cl.targets) {
    const modflash::ParsedArgument p = modflash::ParseTarget(arg);
    if (p.target.has_value() == !p.error.empty()) abort();
    if (!p.error.empty() && p.error.back() != '\n') abort();
    if (p.target && modflash::FirmwareFile(p.target->type) == nullptr) abort();
    if (p.target && p.target->address.find(':') != std::string::npos) abort();
  }
  return 0;
}
