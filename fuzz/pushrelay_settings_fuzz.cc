// Reads arbitrary bytes as the relay's settings file text: a refusal always
// names its fault, and accepted settings hold every required field. The
// provider key in them is read as the relay reads it at start: hexadecimal
// text of a PEM block; a key that loads signs a token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pushrelay/provider_token.h"
#include "pushrelay/relay_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RelaySettings settings;
  std::string error;
  const bool ok = ParseRelaySettings(std::string_view(reinterpret_cast<const char*>(data), size), &settings, &error);
  if (!ok && error.empty()) abort();
  if (!ok) return 0;
  if (settings.auth_key.empty() || settings.key_id.empty() || settings.team_id.empty() || settings.topic.empty() ||
      settings.test_token.empty() || settings.endpoint.empty())
    abort();
  std::string pem;
  if (!DecodeHex(settings.auth_key, &pem)) return 0;
  std::string fault;
  ProviderKey key = LoadProviderKey(pem, &fault);
  if (key == nullptr) {
    if (fault.empty()) abort();
    return 0;
  }
  ProviderToken token(std::move(key), settings.key_id, settings.team_id);
  if (token.Get().empty()) abort();
  return 0;
}
