// Pushes to the mobile app's push service over HTTP/2 with TLS: the payload,
// the request, the response, and a client that keeps one connection for
// every push it sends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pushrelay/provider_token.h"
#include "pushrelay/relay_settings.h"

struct PushNote {
  std::string text;
  int track = 0;
  int count = 0;
  int screen_id = 0;
  int channel = 0;
  int audio_end = 0;
};

// The JSON payload of one push; bad UTF-8 in the text is replaced, never
// refused.
std::string BuildPushPayload(const PushNote& note);

struct PushResult {
  bool answered = false;  // false: transport or decoding error, in `error`
  std::string error;
  long status = 0;
  std::string push_id;  // the service's id of the push
  std::string reason;
};

// The "reason" of a response body: empty body or no reason gives "". False
// with the fault in `error` when the body is not a JSON object.
bool ReadResponseReason(std::string_view body, std::string* reason, std::string* error);

// One response header line as the service sends it: when it is the push's
// id ("apns-id:", any case), its value without the blanks around it goes
// to `push_id` and the answer is true.
bool ReadPushIdHeader(std::string_view line, std::string* push_id);

class PushClient {
 public:
  virtual ~PushClient() = default;
  // Sends one push for the device token (64 hexadecimal digits).
  virtual PushResult Send(const std::string& device_token, const std::string& payload) = 0;
  // Keeps an idle connection alive; called from the relay's wait for lines.
  virtual void Upkeep() {}
};

// A client on libcurl: one handle, so one TLS connection carries every push.
// NULL with the fault in `error` when the handle cannot be made.
std::unique_ptr<PushClient> MakeCurlPushClient(const RelaySettings& settings, const PushTimeouts& timeouts,
                                               std::unique_ptr<ProviderToken> token, std::string* error);
