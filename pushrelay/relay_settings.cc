/*
 * Settings text is read line by line into a fresh RelaySettings. Each name is looked up in the
 * kFields table of member pointers and marked as seen. Required fields are checked before the
 * result is moved into the caller's settings, so a failure leaves those settings untouched.
 * LoadRelaySettings opens the file and checks its type and mode on the open descriptor. It reads
 * the whole file, closes it, and only then parses it.
 */
#include "pushrelay/relay_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The trailing '\r' is stripped so that lines ending in CRLF read the same as lines ending in LF.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

struct Field {
  const char* name;
  std::string RelaySettings::*member;
  // Fields that are not required keep their RelaySettings defaults when absent, for example the
  // endpoint and an empty ca_file.
  bool required;
};

constexpr Field kFields[] = {
    {"auth_key", &RelaySettings::auth_key, true},     {"key_id", &RelaySettings::key_id, true},
    {"team_id", &RelaySettings::team_id, true},       {"topic", &RelaySettings::topic, true},
    {"test_token", &RelaySettings::test_token, true}, {"endpoint", &RelaySettings::endpoint, false},
    {"ca_file", &RelaySettings::ca_file, false},
};

}  // namespace

std::string RelaySettingsPath(const std::string& data_root) { return data_root + "/pushrelay.conf"; }

bool ParseRelaySettings(std::string_view text, RelaySettings* settings, std::string* error) {
  RelaySettings parsed;
  bool seen[std::size(kFields)] = {};
  int line_number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // A last line with no newline has `end` equal to npos, so all the remaining text is consumed.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    // A line counts as a comment only when '#' comes first after trimming; a '#' later in a line
    // belongs to the value.
    if (line.empty() || line.front() == '#') continue;
    // The line is split at the first '=', so a value may itself contain '='.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      *error = "line " + std::to_string(line_number) + " is not name = value";
      return false;
    }
    const std::string_view name = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    size_t i = 0;
    while (i < std::size(kFields) && name != kFields[i].name) ++i;
    if (i == std::size(kFields)) {
      *error = "line " + std::to_string(line_number) + ": unknown setting \"" + std::string(name) + "\"";
      return false;
    }
    // An empty value is refused even for an optional field. When a name appears twice, the later
    // line wins.
    if (value.empty()) {
      *error = "setting " + std::string(name) + " is empty";
      return false;
    }
    parsed.*kFields[i].member = std::string(value);
    seen[i] = true;
  }
  for (size_t i = 0; i < std::size(kFields); ++i) {
    if (kFields[i].required && !seen[i]) {
      *error = std::string("missing setting ") + kFields[i].name;
      return false;
    }
  }
  *settings = std::move(parsed);
  return true;
}

bool LoadRelaySettings(const std::string& path, RelaySettings* settings, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  struct stat st;
  std::string text;
  // fstat on the open descriptor checks the same file that is then read.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    *error = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    ok = false;
  } else if ((st.st_mode & 077) != 0) {
    // It holds the provider key: nobody but its owner may read it.
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = std::string("mode ") + mode + " is too open (0600 or stricter)";
    ok = false;
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried instead of being reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  // The descriptor is closed on every path after a successful open.
  close(fd);
  // Parsing runs only when every check and read succeeded.
  return ok && ParseRelaySettings(text, settings, error);
}
