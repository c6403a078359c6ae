// The relay's settings: the provider key and ids, the app's topic, the test
// device token and where the push service is. They live in one file that
// only its owner may read, one `name = value` a line.
#pragma once

#include <string>
#include <string_view>

struct PushTimeouts {
  long connect_ms = 20000;  // TCP and TLS connection
  long keepalive_s = 15;    // TCP keep-alive idle time and interval
  long upkeep_ms = 15000;   // HTTP/2 PING after this long without traffic
  long request_ms = 60000;  // one whole request
};

struct RelaySettings {
  std::string auth_key;  // hexadecimal encoding of the PEM text of the provider key
  std::string key_id;
  std::string team_id;
  std::string topic;
  std::string test_token;
  std::string endpoint = "https://api.push.apple.com";
  std::string ca_file;  // empty: the system's CA store
};

// Where the settings file lives under the installation's data root.
std::string RelaySettingsPath(const std::string& data_root);

// Reads settings text (no file checks). False with the fault in `error`
// for a malformed line, an unknown name or a missing field.
bool ParseRelaySettings(std::string_view text, RelaySettings* settings, std::string* error);

// Reads the settings file: it must be a regular file that neither group nor
// others may read or write. False with the fault in `error`.
bool LoadRelaySettings(const std::string& path, RelaySettings* settings, std::string* error);
