// The push relay's log: the server starts the relay under screen, which
// appends everything the relay prints to this file in the server's working
// folder. The relay reads the file's end back, and so does the server when
// the relay's program cannot be started: a failure repeated at each restart
// is written only once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char kPushRelayLog[] = "pushrelay.log";

// A line the relay writes; a standard-error line carries a time stamp
// ("2024/05/01 12:00:00 ") before its text.
struct RelayLogLine {
  bool error = false;
  std::string stamp;
  std::string text;
};

// True when `log`, the end of the relay's log file, ends with `lines` as
// written, each error line with any time stamp; line ends may be "\r\n" (a
// terminal's, as screen logs them, screen's own lines with one more "\r") or
// "\n". Only what changes by itself from one try to the next does not
// count: the time stamp, the push id the service gives each answer (its
// 8-4-4-4-12 hexadecimal form) and the milliseconds a failed connection
// took (a number followed by " ms" or " milliseconds"). Everything else is
// part of the reason, numbers included (an address, a port, a host name, a
// settings line number, an HTTP status): a line that differs there is a new
// reason. An empty list is always there.
bool LogEndsWith(std::string_view log, const std::vector<RelayLogLine>& lines);

// The last `most` bytes of the file (all of a shorter one); empty when it
// cannot be read.
std::string ReadLogEnd(const std::string& path, size_t most);
