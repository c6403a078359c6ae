// Reads arbitrary bytes as a push service's response: each line as a
// response header, the whole as its body, and builds a payload with them as
// the alert text. Nothing may throw or crash, a push id is always a piece
// of its header line without blanks around it, and a payload is always
// valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "pushrelay/push_client.h"

WARD_FUZZ_SHORT_QUARANTINE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Header lines as the transport hands them over: each with its line end,
  // looked at in place.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end;
    std::string id = "unchanged";
    if (ReadPushIdHeader(line, &id)) {
      if (id.size() + 8 > line.size() || line.find(id, 8) == std::string::npos) abort();
      if (!id.empty() && (id.front() == ' ' || id.front() == '\t' || id.back() == '\r' || id.back() == '\n')) abort();
    } else if (id != "unchanged") {
      abort();
    }
  }
  std::string reason, error;
  if (!ReadResponseReason(text, &reason, &error) && error.empty()) abort();
  const std::string payload = BuildPushPayload({text, 1, 1, 0, 2, 0});
  if (!nlohmann::json::accept(payload)) abort();
  return 0;
}
