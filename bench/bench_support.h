// Helpers the benchmarks share: timing, the median of rounds, failing the
// run, the suite's small run, and a fresh directory to run in.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

// "--smoke" among the arguments: the suite's run, a workload of seconds that
// only shows the benchmark still measures; its figures mean nothing.
inline bool Smoke(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0) return true;
  }
  return false;
}

// The full workload, or the small one of the suite's run.
inline int Workload(bool smoke, int full, int small) { return smoke ? small : full; }

// A figure that is no measurement (zero, negative, not a number) fails the
// run: a benchmark that measured nothing must not end as one that did.
inline void Measured(const char* what, double value) {
  if (value > 0 && std::isfinite(value)) return;
  fprintf(stderr, "%s: nothing was measured\n", what);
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

// Unless argv[1] is "--inside", runs this program again inside the
// namespace harness `ns_run` (with the harness options `ns_options` first),
// the program's own arguments after "--inside", and never returns; the run
// inside goes on.
inline void RunInsideNamespace(int argc, char** argv, const char* ns_run, std::vector<std::string> ns_options = {}) {
  if (argc >= 2 && strcmp(argv[1], "--inside") == 0) return;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("cannot find this program's path");
  self[n] = '\0';
  std::vector<std::string> words{ns_run};
  words.insert(words.end(), ns_options.begin(), ns_options.end());
  words.insert(words.end(), {"--", self, "--inside"});
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  execv(ns_run, args.data());
  perror("ns_run.sh");
  exit(1);
}

}  // namespace bench
