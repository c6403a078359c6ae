// The push relay: one connection to the server's event interface, one line
// handled at a time, each push with at most one retry on a new push client.
// Any trouble ends the relay; the server starts it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_escape.h"
#include "pushrelay/push_client.h"
#include "pushrelay/relay_settings.h"
#include "wire/push_relay_log.h"

// Builds a push client from the settings (the connect step); NULL with the
// fault in `error` when it cannot be made.
using PushClientFactory =
    std::function<std::unique_ptr<PushClient>(const RelaySettings& settings, const PushTimeouts& timeouts,
                                              std::unique_ptr<ProviderToken> token, std::string* error)>;

// How much of the end of the log file the relay reads back to compare: far
// more than the lines of a relay that ends before it works.
inline constexpr size_t kRelayLogEnd = 64 * 1024;

struct RelayOptions {
  std::string server_host = "localhost";
  uint16_t server_port = 50070;
  std::string settings_path;  // the settings file, read at the first connect step
  PushTimeouts timeouts;
  PushClientFactory make_client = MakeCurlPushClient;
  // Decodes the provider key of the settings (the connect step).
  std::function<ProviderKey(std::string_view pem, std::string* error)> load_key = LoadProviderKey;
  std::function<void(std::string_view)> out;    // one log line, without its end
  std::function<void(std::string_view)> error;  // one standard-error line, without its end
  // The file that `out` and `error` end up in (as the server starts the
  // relay, screen appends them to it). When set, the relay holds its lines
  // back until it has handled a line from the server; a relay that ends
  // before that writes nothing when the file already ends with the same
  // lines (time stamps, push ids and durations aside: see LogEndsWith): a failure
  // repeated at every restart is written once. Empty: every line is written
  // as it comes.
  std::string log_path;
};

class Relay {
 public:
  explicit Relay(RelayOptions options);

  // Connects to the server and handles lines until the relay must end;
  // returns the exit status. With a log file, lines held back are written
  // or, repeating the log's end, dropped before it returns.
  int Run();

  // Handles one line (its newlines stripped), writing replies through
  // `reply`. False when the relay must end, with the status in exit_status().
  bool HandleLine(const std::string& line, const std::function<bool(std::string_view)>& reply);
  int exit_status() const { return exit_status_; }

  // The first 8 characters of a device token and "...": the whole token is
  // never logged.
  static std::string ShortToken(std::string_view token);
  // A received line with every long run of hexadecimal digits cut that way.
  static std::string MaskTokens(std::string_view line);

 private:
  int Serve();
  // Writes the lines held back and every later one as it comes.
  void Release();
  // The relay ends: its held lines are written unless the log ends with them.
  void Settle();
  void Write(const RelayLogLine& line);
  bool Push(const std::optional<std::string>& device_token, const PushNote& note);
  // The connect step: a new push client. kFatal when the settings or the key
  // are broken (already reported on standard error).
  enum ConnectResult { kConnected, kFailed, kFatal };
  ConnectResult Connect();
  bool IsBadToken(const std::string& token) const;
  bool Fail(int status) {
    exit_status_ = status;
    return false;
  }
  // A log line may carry the server's or the push service's text: control
  // bytes are escaped, so each stays one line.
  void Out(std::string_view line);
  void Error(std::string_view line);

  RelayOptions options_;
  bool holding_;
  std::vector<RelayLogLine> held_;
  bool settings_loaded_ = false;
  RelaySettings settings_;
  std::unique_ptr<PushClient> client_;
  std::vector<std::string> bad_tokens_;
  int exit_status_ = 0;
};
