// echoresponder
#include <cstdio>

int main() {
  std::fputs("echoresponder: not available in this build\n", stderr);
  return 1;
}
