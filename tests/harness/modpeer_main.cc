// modpeer: plays one module of the module bus against a server, for a
// technician's bench or a test script. Prints one line per frame received.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/harness/modpeer.h"

namespace {

const char kUsage[] =
    "usage: modpeer --module N --address A.B.C.D --server A.B.C.D [--broadcast A.B.C.D] [--checksum N]\n"
    "               [--listen | --dial] [--no-presence] [--seconds N]\n";

// Parses with base 0, so "0x1F" reads as hex and a leading 0 as octal: "08" stops at the "8",
// leaves end on a character other than the terminator and fails. Overflow sets errno and also
// fails, as does any trailing text or a value outside [low, high].
bool Number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// Exit status 2 marks a usage error, apart from 1 for a failure to open or dial.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  modpeer::Peer::ModuleOptions options;
  std::string server, broadcast;
  bool listen = false, dial = false;
  long seconds = 60, value = 0;
  // An unknown flag, a flag given last without its value, or a value that Number rejects all end
  // in usage.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--module" && has_value && Number(argv[++i], 1, 80, &value)) {
      options.module = static_cast<int>(value);
    } else if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--server" && has_value) {
      server = argv[++i];
    } else if (arg == "--broadcast" && has_value) {
      broadcast = argv[++i];
    } else if (arg == "--checksum" && has_value && Number(argv[++i], -2147483648L, 4294967295L, &value)) {
      options.checksum = static_cast<uint32_t>(value);
    } else if (arg == "--seconds" && has_value && Number(argv[++i], 1, 86400, &value)) {
      seconds = value;
    } else if (arg == "--listen") {
      listen = true;
    } else if (arg == "--dial") {
      dial = true;
    } else if (arg == "--no-presence") {
      options.presence = false;
    } else {
      return Usage();
    }
  }
  if (options.address.empty() || server.empty() || (listen && dial)) return Usage();
  if (broadcast.empty()) broadcast = server.substr(0, server.rfind('.')) + ".255";

  modpeer::Peer peer(server, broadcast);
  if (!peer.AddModule(options, listen)) {
    std::fprintf(stderr, "modpeer: cannot open the sockets of module %d at %s\n", options.module,
                 options.address.c_str());
    return 1;
  }
  peer.Start();
  if (dial && !peer.Dial(options.module, modpeer::Handshake(options.module, options.checksum))) {
    std::fprintf(stderr, "modpeer: cannot dial %s\n", server.c_str());
    return 1;
  }
  size_t shown = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // Waits at most a second, so the deadline is checked at least that often. `shown` counts the
    // frames printed so far, and Frames() returns every frame from the first on.
    peer.WaitFrames([&](const std::vector<modpeer::Frame>& f) { return f.size() > shown; }, std::chrono::seconds(1));
    const std::vector<modpeer::Frame> frames = peer.Frames();
    for (; shown < frames.size(); ++shown) {
      const modpeer::Frame& f = frames[shown];
      // code is -1 when the body has no first word.
      std::printf("frame module=%d type=%d src=%d:%d dst=%d:%d len=%zu code=%d\n", f.module, f.header.msgtype,
                  f.header.src_module, f.header.src_queue, f.header.dst_module, f.header.dst_queue, f.body.size(),
                  f.Code());
    }
    std::fflush(stdout);
  }
  peer.Stop();
  return 0;
}
