// modflash: firmware upgrader for first-generation network modules.
//   modflash -p <rompath> <ip:type:number> [ip:type:number ...]
//   modflash -h | --help
#include <cstdio>
#include <string>
#include <vector>

#include "tools/field_net.h"
#include "tools/modflash.h"

int main(int argc, char** argv) {
  std::string error;
  if (!fieldnet::Startup(&error)) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  modflash::Io io;
  return modflash::Main(io, std::vector<std::string>(argv + 1, argv + argc));
}
