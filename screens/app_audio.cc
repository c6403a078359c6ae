/*
 * Connects an app device's audio through an RTP proxy daemon reached by UDP datagrams on loopback,
 * and turns the daemon's replies back into events for that app. The actions run in the state
 * machine's order. The app is told to preconnect, then its address and port are saved from the
 * event. A 'U' command creates a session toward the module's stream address, and an 'L' command
 * adds the app. The app then gets the caller-side proxy port, and 'Q' stats polls end the call
 * when no packets arrive. ServiceRTPProxy, installed as a simulation hook, reads one reply per
 * call and dispatches its event at once. Sessions are keyed by the device's app address.
 */
#include "screens/app_audio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_sock.h"
#include "platform/settings.h"
#include "screens/screen_text.h"
#include "state/actions.h"
#include "state/notices.h"
#include "state/simu.h"
#include "state/sm_engine.h"
#include "state/stadb.h"
#include "wire/addressing.h"
#include "wire/message_types.h"

namespace {

// Replies name the app by its address, which is sent as a single byte, so indices above 254 are
// dropped.
constexpr int kMaxAppIndex = 254;
// Every proxy session's from-tag.
constexpr const char* kFromTag = "xyz";
// A reply is read whole; the daemon's replies are a few dozen bytes, and a
// datagram longer than this is dropped rather than cut (a cut statistics
// reply would change its packet count).
constexpr size_t kReplyCapacity = 2048;

// One whole blank-separated token as a decimal int32 (optional sign).
bool ScanNumber(const char*& p, const char* end, int32_t* out) {
  while (p < end && *p == ' ') ++p;
  // The sign is kept at start so it can be applied after the digits are read. The loop stops once
  // the magnitude passes INT32_MAX + 1, which is the only out-of-range value allowed, so that
  // "-2147483648" still fits after negation. The token must end at the buffer end or at
  // whitespace, so "12ab" fails. Leading tabs are not skipped, only spaces.
  const char* start = p;
  if (p < end && (*p == '-' || *p == '+')) ++p;
  const char* digits = p;
  int64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX + int64_t{1}) return false;
    ++p;
  }
  if (p == digits) return false;
  if (p < end && *p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') return false;
  if (*start == '-') value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// With no control socket, or when the send fails, the command is logged and lost, and nothing is
// retried or reported to the caller.
void SendProxyCommand(const char* command) {
  DebugOut("Sending to RTPProxy: %s\n", command);
  if (RTPProxyControlSocket < 0) {
    DebugOut("RTPProxy: no control socket, command dropped\n");
    return;
  }
  // Commands always go to the loopback address at the configured proxy port, the same pair that
  // ServiceRTPProxy requires a reply to come from.
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (SendDgramTo(RTPProxyControlSocket, loopback, GetSettings().rtp_proxy_port, command,
                  static_cast<int>(strlen(command))) < 0) {
    DebugOut("RTPProxy: send failed: %s\n", strerror(errno));
  }
}

// The text is flushed right after it is appended, so each action's line reaches the app on its
// own.
void SendAppLine(Device* device, Machine* machine, const ScreenLineText& line) {
  AppendScreenLine(device, line);
  Flush782Text(device, machine);
}

// The proxy commands, keyed by the app index ("%x" call id, decimal cookie).
void SendSessionCommand(char letter, const char* tag, int index, const char* address, int port) {
  // The index is written twice: in decimal right after the letter as the cookie the daemon echoes
  // back, and in hex as the call id. For index 26 with no address, the 'D' command reads "D26 D 1a
  // xyz". Longer commands are cut to fit the 96 bytes.
  char command[96];
  if (address != nullptr) {
    snprintf(command, sizeof command, "%c%d %s %x %s %d %s", letter, index, tag, index, address, port, kFromTag);
  } else {
    snprintf(command, sizeof command, "%c%d %s %x %s", letter, index, tag, index, kFromTag);
  }
  SendProxyCommand(command);
}

// Reads the current event's data1, or 0 when there is none; replies parsed by ParseProxyReply
// carry their number there.
int32_t CurrentData1() { return CurrentEvent != nullptr ? CurrentEvent->data1 : 0; }

}  // namespace

// Gives an empty string, which callers treat as failure, for modules outside 1 to 80, for a module
// without a record, or when the local network prefix is unknown. Otherwise the prefix is joined to
// the host number that ModuleStreamHost derives from the module and its type; the four extra bytes
// hold the dot and that number.
std::string ModuleStreamIP(int module) {
  if (module < 1 || module > 80) return {};
  const auto* m = static_cast<const dbrec::Module*>(FindRecordByNumber(dbtable::Module, module));
  if (m == nullptr) return {};
  char prefix[kIpTextSize];
  if (getMyIpNet(prefix) == nullptr) return {};
  char text[kIpTextSize + 4];
  snprintf(text, sizeof text, "%s.%d", prefix, ModuleStreamHost(module, m->Type));
  return text;
}

// U and L replies carry one number and Q replies carry five. D replies and unknown letters yield
// no event. Text after the expected numbers is ignored.
ProxyReplyResult ParseProxyReply(const char* text, size_t length, EVTMSG* event) {
  if (length == 0) return ProxyReplyResult::kNone;
  const char letter = text[0];
  int code = 0;
  int numbers = 0;
  switch (letter) {
    case 'U':
      code = kProxyCreated;
      numbers = 1;
      DebugOut("Got a U response from RTPProxy.\n");
      break;
    case 'L':
      code = kProxyConnected;
      numbers = 1;
      DebugOut("Got a L response from RTPProxy.\n");
      break;
    case 'Q':
      code = kProxyStats;
      numbers = 5;
      DebugOut("Got a Q response from RTPProxy.\n");
      break;
    case 'D':
      DebugOut("Got a D response from RTPProxy.\n");
      return ProxyReplyResult::kNone;
    default:
      return ProxyReplyResult::kNone;
  }
  const char* p = text + 1;
  const char* end = text + length;
  int32_t index = 0;
  // The cookie's number follows the letter directly.
  if (p < end && *p == ' ') {
    DebugOut("RTPProxy reply without an app index, dropped\n");
    return ProxyReplyResult::kNone;
  }
  if (!ScanNumber(p, end, &index)) {
    DebugOut("RTPProxy reply without an app index, dropped\n");
    return ProxyReplyResult::kNone;
  }
  if (index < 0 || index > kMaxAppIndex) {
    DebugOut("RTPProxy reply for app %d, not an app index, dropped\n", index);
    return ProxyReplyResult::kNone;
  }
  int32_t values[5] = {};
  for (int k = 0; k < numbers; ++k) {
    if (!ScanNumber(p, end, &values[k])) {
      DebugOut("RTPProxy %c reply for app %d does not scan, dropped\n", letter, index);
      return ProxyReplyResult::kNone;
    }
  }
  *event = EVTMSG{};
  event->type = code;
  // Only one of a Q reply's five numbers is kept, the third. For "Q7 1 2 30 4 5", data1 is 30 and
  // the event goes to app 7.
  event->data1 = numbers == 5 ? values[2] : values[0];
  // The event is addressed to this module's app port with the reply's index as device address, so
  // dispatch reaches the app that issued the command.
  event->dst_module = static_cast<uint8_t>(MyModule.load());
  event->dst_type = kTypeApp;
  event->dst_line = kAppPort;
  event->dst_address = static_cast<uint8_t>(index);
  return ProxyReplyResult::kEvent;
}

int ServiceRTPProxy() {
  if (RTPProxyControlSocket < 0) return 0;
  // One spare byte lets the NUL be written at index kReplyCapacity when a reply fills the buffer
  // exactly.
  char buffer[kReplyCapacity + 1];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  // MSG_TRUNC makes recvfrom return the datagram's full length even when it does not fit, which is
  // what the too-long check below compares. MSG_DONTWAIT keeps the hook from blocking when nothing
  // is pending.
  const ssize_t n = recvfrom(RTPProxyControlSocket, buffer, kReplyCapacity, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
  // Nothing pending; ECONNREFUSED is an earlier command that found no
  // daemon, and nothing is pending either.
  if (n < 0) return 0;
  // Returning 1 on a rejected datagram still tells the caller that one was consumed, so a caller
  // that loops keeps draining the socket.
  if (from_length != sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
      ntohs(from.sin_port) != GetSettings().rtp_proxy_port) {
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    DebugOut("RTPProxy: reply from %s:%d is not the proxy's, dropped\n", address, ntohs(from.sin_port));
    return 1;
  }
  if (static_cast<size_t>(n) > kReplyCapacity) {
    DebugOut("RTPProxy: reply of %zd bytes too long, dropped\n", n);
    return 1;
  }
  size_t length = static_cast<size_t>(n);
  // The text ends at a NUL; the daemon ends its replies with a newline.
  length = strnlen(buffer, length);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
  // Trailing newlines and carriage returns are stripped so that the last number is followed by the
  // NUL, which ScanNumber accepts as a token end.
  buffer[length] = '\0';
  DebugOut("Received from RTPProxy: %s\n", buffer);
  EVTMSG event;
  if (ParseProxyReply(buffer, length, &event) == ProxyReplyResult::kEvent) {
    DebugOut("ServiceRTPProxy has event to dispatch: App %d\n", event.dst_address);
    DispatchEvent(&event, nullptr);
    // Events queued while this reply is dispatched run before the hook returns.
    RunQueuedEvents();
  }
  return 1;
}

void InstallAppAudioHooks() { GetSimuHooks().service_rtp_proxy = ServiceRTPProxy; }

// ---------------------------------------------------------------- actions

void rtPreconnectAppAudio(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  SendAppLine(device, machine, AudioConnectLine());
  DebugOut("Sent 'AUC' to app\n");
}

void rtSaveAppAudioPreconnectionInfo(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr || CurrentEvent == nullptr) return;
  // The address is kept as it arrives, and rtAddCalleeToProxyAudioSession uses it directly as
  // s_addr, so it must already be in network byte order.
  data->app_audio_address = static_cast<uint32_t>(CurrentEvent->data3);
  data->app_audio_port = CurrentEvent->data2;
}

void rtCreateProxyAudioSession(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Without a saved source there is no module to stream from, which counts as failure in the same
  // way as an empty stream address.
  const std::string address = data->source.kind != kSavedSourceNone ? ModuleStreamIP(data->source.module) : "";
  if (address.empty()) {
    // The media would otherwise go to the broadcast address; the talk
    // screen shows the failure instead.
    DebugOut("CreateProxyAudioSession: app %d: no stream address for module %d, no session\n", device->address,
             data->source.module);
    rtQueueEvent(device, machine, kAudioNotMade, 0, 0);
    return;
  }
  // The media port comes from the saved source's line, so that line must still be the one the call
  // uses when this runs.
  SendSessionCommand('U', "UieZ20", device->address, address.c_str(), MediaStreamPort(data->source.line));
}

void rtSaveCallerProxyPort(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->caller_proxy_port = CurrentData1();
}

void rtAddCalleeToProxyAudioSession(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  in_addr app{};
  app.s_addr = data->app_audio_address;
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &app, address, sizeof address);
  // This is the second leg of the session. It names the app's saved address and port, and reuses
  // the app index so the daemon joins it to the session that 'U' created.
  SendSessionCommand('L', "LeiZ20", device->address, address, data->app_audio_port);
}

void rtSaveCalleeProxyPort(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->callee_proxy_port = CurrentData1();
}

void rtConnectAppAudio(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The app is given the caller-side port that was saved from the U reply, and the connected event
  // is queued only after the line is flushed.
  SendAppLine(device, machine, AudioProxyLine(static_cast<uint32_t>(data->caller_proxy_port)));
  rtQueueEvent(device, machine, kAppAudioConnected, 0, 0);
}

void rtDisconnectAppAudio(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  SendAppLine(device, machine, AudioEndLine());
}

void rtDisconnectAppAudioPushNotification(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // The relay's line: no newline (the event interface adds it); the token
  // field is cleaned like every quoted field.
  ScreenLineText line;
  line.Word("PAUEND");
  // The token field may fill its array with no NUL, so its length is bounded by strnlen.
  line.Quoted(std::string_view(data->push_token, strnlen(data->push_token, sizeof data->push_token)));
  std::string body(line.view());
  // The length passed includes the terminating NUL of the body.
  SendToProgram(&PushInterfaceId, MSG_CLIENT_TEXT, static_cast<int>(body.size() + 1), body.c_str());
}

void rtDisconnectProxyAudio(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  SendSessionCommand('D', "D", device->address, nullptr, 0);
}

void rtClearProxyStats(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  if (ScreenDeviceData* data = ScreenData(device)) data->last_proxy_packets = 0;
}

void rtQueryProxyStats(Device* device, Machine*, intptr_t, intptr_t, intptr_t) {
  SendSessionCommand('Q', "Q", device->address, nullptr, 0);
}

void rtProcessProxyStats(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  const int32_t packets = CurrentData1();
  // A count unchanged since the last query means no packets arrived in between. Because
  // rtClearProxyStats resets the count to 0, a first reply of 0 also ends the call. For example,
  // 120 followed by 120 queues kAppAudioLost.
  if (packets == data->last_proxy_packets) {
    DebugOut("No RTP coming from mobile app. Ending call.\n");
    rtQueueEvent(device, machine, kAppAudioLost, 0, 0);
  }
  data->last_proxy_packets = packets;
}

void rtCheckBackgroundAudio(Device* device, Machine* machine, intptr_t, intptr_t, intptr_t) {
  const ScreenDeviceData* data = ScreenData(device);
  if (data == nullptr) return;
  // Android apps get kBackgroundAudioEnded and every other app gets kBackgroundAudioKept; the
  // device's data decides which, not the event.
  rtQueueEvent(device, machine, data->android ? kBackgroundAudioEnded : kBackgroundAudioKept, 0, 0);
}
