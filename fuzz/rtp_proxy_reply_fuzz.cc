// Feeds arbitrary bytes to the RTP proxy reply handling: once straight to
// the parser, and as one datagram from the proxy's address through the
// control socket into the state processor's reply service, which dispatches
// to a probe on every app address. A reply becomes at most one event; an
// event is 2205, 2206 or 2207 for an app address 0-254, only for a reply
// whose first byte is U, L or Q; the parser and the service agree; and every
// datagram is taken by exactly one pass.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/settings.h"
#include "screens/app_audio.h"
#include "state/lifecycle.h"
#include "state/probe_machine_test.h"
#include "state/signals.h"
#include "state/simu.h"
#include "state/sm_engine.h"
#include "wire/addressing.h"

namespace {

std::vector<EVTMSG> heard;
void Record(Device*, Machine*, intptr_t, intptr_t, intptr_t) {
  if (CurrentEvent != nullptr) heard.push_back(*CurrentEvent);
}
const ProbeMachine kProbe({kProxyCreated, kProxyConnected, kProxyStats}, &Record);
const DeviceDef kAppProbe = {"AppProbe", kProbe.machines(), nullptr, nullptr, kTypeApp};

struct World {
  int proxy = -1;
  sockaddr_in control{};
  World() {
    SetDebugSink([](std::string_view) {});
    MyModule = 79;
    if (hvQueueInit() != 0) abort();
    proxy = GetDgramSock("127.0.0.1", 0);
    RTPProxyControlSocket = GetDgramSock("127.0.0.1", 0);
    if (proxy < 0 || RTPProxyControlSocket < 0) abort();
    fcntl(RTPProxyControlSocket, F_SETFL, fcntl(RTPProxyControlSocket, F_GETFL) | O_NONBLOCK);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(proxy, reinterpret_cast<sockaddr*>(&a), &length);
    Settings s = GetSettings();
    s.rtp_proxy_port = ntohs(a.sin_port);
    SetSettings(s);
    length = sizeof control;
    getsockname(RTPProxyControlSocket, reinterpret_cast<sockaddr*>(&control), &length);
    ResetEngine();
    SetEngineComm(nullptr);
    InstallDeviceLifecycleHooks();
    // One probe hears every address of the app port.
    if (InstantiateDevice(&kAppProbe, 79, 255, kAppPort, 0, kAppPort, 255, 0) == nullptr) abort();
    RunQueuedEvents();
  }
};

void Check(const EVTMSG& e, char first) {
  if (e.type != kProxyCreated && e.type != kProxyConnected && e.type != kProxyStats) abort();
  if (e.dst_line != kAppPort || e.dst_address > 254 || e.dst_type != kTypeApp) abort();
  if (first != (e.type == kProxyCreated ? 'U' : e.type == kProxyConnected ? 'L' : 'Q')) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const char* text = reinterpret_cast<const char*>(data);
  EVTMSG parsed{};
  const bool has_event = ParseProxyReply(text, size, &parsed) == ProxyReplyResult::kEvent;
  if (has_event) Check(parsed, text[0]);

  if (size > 60000) return 0;
  heard.clear();
  if (sendto(world.proxy, data, size, 0, reinterpret_cast<const sockaddr*>(&world.control), sizeof world.control) !=
      static_cast<ssize_t>(size))
    abort();
  if (ServiceRTPProxy() != 1) abort();
  if (ServiceRTPProxy() != 0) abort();
  if (heard.size() > 1) abort();
  for (const EVTMSG& e : heard) Check(e, text[0]);
  // The service reads the same text (up to a NUL, without the newline the
  // daemon ends with), so a reply without those reads as the parser reads it.
  const std::string_view whole(text, size);
  if (size > 0 && size <= 2048 && whole.find('\0') == std::string_view::npos && whole.back() != '\n' &&
      whole.back() != '\r') {
    if (heard.size() != (has_event ? 1u : 0u)) abort();
    if (has_event &&
        (heard[0].type != parsed.type || heard[0].data1 != parsed.data1 || heard[0].dst_address != parsed.dst_address))
      abort();
  }
  return 0;
}
