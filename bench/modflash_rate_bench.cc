// modflash_rate: twenty 64 KB firmware uploads at once to fake modules on
// 127.0.0.40-59 (port 18080, loopback only). Ours is the median rate per
// module as the modules receive it; the peer is the pacing's own 6,400
// bytes/s (256 bytes per 40 ms). The 5 s waits around each upload are
// skipped; the header wait and the piece gaps are real.
//
// Prints: BENCH modflash_rate ours=<bytes/s> peer=6400 ratio=<ours/peer> target=0.9
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/harness/fake_module.h"
#include "tools/modflash.h"

namespace {

class QuietIo : public modflash::Io {
 public:
  void Sleep(std::chrono::nanoseconds d) override {
    if (d <= std::chrono::milliseconds(50)) Io::Sleep(d);
  }
  void Print(const std::string&) override {}
  void WaitForEnter() override {}
};

}  // namespace

int main(int argc, char** argv) {
  // Fewer and smaller uploads in the suite's run.
  const bool smoke = bench::Smoke(argc, argv);
  const int kModules = bench::Workload(smoke, 20, 4);
  const size_t kFirmwareBytes = static_cast<size_t>(bench::Workload(smoke, 64, 8)) * 1024;
  constexpr int kPort = 18080;
  char dir_template[] = "/tmp/modflash_bench.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  const std::string firmware_path = std::string(dir) + "/dq722.r0";
  FILE* f = std::fopen(firmware_path.c_str(), "wb");
  const std::string firmware(kFirmwareBytes, 'w');
  std::fwrite(firmware.data(), 1, firmware.size(), f);
  std::fclose(f);

  std::vector<std::unique_ptr<testing_support::FakeModule>> modules;
  std::vector<std::string> args = {"-p", dir};
  for (int i = 0; i < kModules; ++i) {
    const std::string address = "127.0.0." + std::to_string(40 + i);
    modules.push_back(std::make_unique<testing_support::FakeModule>(address, kPort));
    if (!modules.back()->Start()) {
      std::fprintf(stderr, "cannot listen on %s:%d\n", address.c_str(), kPort);
      return 1;
    }
    args.push_back(address + ":455:" + std::to_string(i));
  }
  QuietIo io;
  io.port = kPort;
  const int status = modflash::Main(io, args);
  std::vector<double> rates;
  for (auto& m : modules) {
    m->Stop();
    for (const auto& r : m->requests())
      if (r.upload()) rates.push_back(testing_support::PaceOf(r, modflash::kPieceSize).bytes_per_second);
  }
  unlink(firmware_path.c_str());
  rmdir(dir);
  if (status != 0 || rates.size() != static_cast<size_t>(kModules)) {
    std::fprintf(stderr, "modflash ended %d with %zu uploads\n", status, rates.size());
    return 1;
  }
  std::sort(rates.begin(), rates.end());
  const double ours = rates[rates.size() / 2];
  std::printf("BENCH modflash_rate ours=%.0f peer=6400 ratio=%.2f target=0.9\n", ours, ours / 6400.0);
  return 0;
}
