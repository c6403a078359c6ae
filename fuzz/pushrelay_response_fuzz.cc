// Reads arbitrary bytes as a push service's response body, and builds a
// payload with them as the alert text: neither may throw or crash, and a
// payload is always valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "pushrelay/push_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string reason, error;
  if (!ReadResponseReason(text, &reason, &error) && error.empty()) abort();
  const std::string payload = BuildPushPayload({text, 1, 1, 0, 2, 0});
  if (!nlohmann::json::accept(payload)) abort();
  return 0;
}
