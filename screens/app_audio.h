// App audio: a staff app talks to a station through the RTP proxy daemon on
// this machine. The server drives the daemon over UDP (U, L, D and Q
// commands from RTPProxyControlSocket to 127.0.0.1:rtp_proxy_port), turns
// its replies into events 2205-2207 for the App device, and tells the app
// where to send and when audio ends (AUC, AUFE, AUEND; PAUEND through the
// push relay for an app that is not connected).
//
// State processor thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/codes.h"
#include "wire/evtmsg.h"
#include "wire/evtmsg.h"

using wire::kAppAudioConnected;
using wire::kAppAudioLost;
using wire::kAppAudioPreconnected;
using wire::kAudioNotMade;
using wire::kBackgroundAudioEnded;
using wire::kBackgroundAudioKept;
using wire::kProxyConnected;
using wire::kProxyCreated;
using wire::kProxyStats;

// The dotted address a module streams its audio from: the subnet prefix,
// a dot and module + 100 (+ 10 for the module types 120, 155 and 356).
// Empty when it cannot be formed (no subnet file, no Module record, a
// module outside 1-80).
std::string ModuleStreamIP(int module);

// What a reply means. kEvent fills `event` (code, data1, addressed to the
// app); kNone for a D reply, a reply of another letter, or one dropped
// (cookie index outside 0-254, a number that does not scan, too few
// numbers). Logs as the reply is handled.
enum class ProxyReplyResult { kNone, kEvent };
ProxyReplyResult ParseProxyReply(const char* text, size_t length, EVTMSG* event);

// Reads one pending reply from RTPProxyControlSocket, if any, and
// dispatches its event at once, then the local events it queued. Replies
// from anyone but 127.0.0.1:rtp_proxy_port are dropped. 1 when a datagram
// was taken, else 0.
int ServiceRTPProxy();

// Puts ServiceRTPProxy into the state processor's pass (and the control
// socket into its idle wait).
void InstallAppAudioHooks();
