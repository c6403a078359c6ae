// wardpanel
#include <cstdio>

int main() {
  std::fputs("wardpanel: not available in this build\n", stderr);
  return 1;
}
