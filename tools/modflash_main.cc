// modflash: firmware upgrader for first-generation network modules.
//   modflash -p <rompath> <ip:type:number> [ip:type:number ...]
#include <string>
#include <vector>

#include "tools/modflash.h"

int main(int argc, char** argv) {
  modflash::Io io;
  return modflash::Main(io, std::vector<std::string>(argv + 1, argv + argc));
}
