// modflash
#include <cstdio>

int main() {
  std::fputs("modflash: not available in this build\n", stderr);
  return 1;
}
