// Helpers the benchmarks share: timing, the median of rounds, failing the
// run, and a fresh directory to run in.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] inline void Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  exit(1);
}

// A new directory <$TMPDIR or /tmp>/<name>.XXXXXX; the run fails without it.
inline std::string MakeRunDir(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  if (mkdtemp(path.data()) == nullptr) {
    perror("mkdtemp");
    exit(1);
  }
  return path;
}

}  // namespace bench
