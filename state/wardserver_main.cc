// wardserver: the central server.
#include <cstdio>
#include <cstring>

#include "platform/db_scan.h"

int main(int argc, char** argv) {
  // Every text protocol goes through the scanner: a server that cannot
  // read its input must not start.
  if (TestDBScan() != 0) {
    printf("Tests failed!\n");
    return 1;
  }
  if (argc == 2 && strcmp(argv[1], "--test") == 0) return 0;
  return 0;
}
