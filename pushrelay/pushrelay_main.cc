// pushrelay
#include <cstdio>

int main() {
  std::fputs("pushrelay: not available in this build\n", stderr);
  return 1;
}
