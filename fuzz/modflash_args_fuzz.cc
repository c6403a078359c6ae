// modflash's command line: arguments split at line feeds, read as -p and
// ip:type:number targets. Every target is either taken or has its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/modflash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    args.push_back(text.substr(start, nl - start));
  args.push_back(text.substr(start));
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
