// Benchmarks that start real programs run themselves again inside the
// namespace harness: called first in main, it returns true inside (the
// "--inside" argument) and otherwise replaces this process by the harness
// running this program, returning false only when that failed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>

inline bool RunInsideNamespace(int argc, char** argv, const char* ns_run) {
  if (argc >= 2 && std::strcmp(argv[1], "--inside") == 0) return true;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  execl(ns_run, ns_run, "--", self, "--inside", static_cast<char*>(nullptr));
  std::perror("ns_run.sh");
  return false;
}
