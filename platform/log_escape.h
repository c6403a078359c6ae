// Text that came from outside (a client's line, a peer's reply, a service's
// reason) on its way to a log. Control bytes and bytes past ASCII become
// escapes and a backslash is doubled, so one event stays one log line and
// nobody else's bytes reach the terminal that reads the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// "\n", "\r" and "\t" by name, every other byte outside 0x20-0x7E as "\xNN",
// a backslash as "\\"; printable ASCII unchanged. At most `limit` bytes of
// the text are shown, "..." marking a cut.
std::string EscapeForLog(std::string_view text, size_t limit = 1024);
// The same, appended to `out`: a caller that logs often keeps one buffer.
void AppendEscapedForLog(std::string& out, std::string_view text, size_t limit = 1024);
