// The rule that keeps the push relay's log from repeating a failure: which
// lines are the same reason, and which end of the file is read back.
#include "wire/push_relay_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/harness/test_support.h"

namespace {

// A line the log holds and the line a relay started again would write:
// the same reason (the log is left as it is) or a new one (it is written).
// Only what changes by itself from one try to the next is the same: a time
// stamp, the service's push id, the milliseconds a failed connection took.
TEST(RelayLogRule, OnlyWhatChangesByItselfIsTheSameReason) {
  const struct {
    const char* what;
    bool error;  // an error line, each with its own time stamp
    std::string logged;
    std::string written;
    bool same;
  } cases[] = {
      {"a new time stamp", true, "/x/pushrelay.conf: line 3 is not name = value",
       "/x/pushrelay.conf: line 3 is not name = value", true},
      {"a new push id", false, "500 3F2504E0-4F89-11D3-9A0C-0305E82C3301 InternalServerError",
       "500 9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D InternalServerError", true},
      {"a new push id in lower case", false, "500 3f2504e0-4f89-11d3-9a0c-0305e82c3301 InternalServerError",
       "500 9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d InternalServerError", true},
      {"a new push id, no reason text", false, "502 3F2504E0-4F89-11D3-9A0C-0305E82C3301 ",
       "502 9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D ", true},
      {"a new time in ms", false,
       "Couldn't connect to server: Failed to connect to push.example.net port 443 after 3062 ms: Couldn't connect to "
       "server",
       "Couldn't connect to server: Failed to connect to push.example.net port 443 after 12 ms: Couldn't connect to "
       "server",
       true},
      {"a new time in milliseconds", false, "Timeout was reached: Connection timed out after 20001 milliseconds",
       "Timeout was reached: Connection timed out after 19998 milliseconds", true},
      {"a new time at a sentence's end", false, "Resolving timed out after 5002 milliseconds.",
       "Resolving timed out after 5001 milliseconds.", true},
      {"a new push id at a sentence's end", false, "push id 3F2504E0-4F89-11D3-9A0C-0305E82C3301.",
       "push id 9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D.", true},

      {"another settings line", true, "/x/pushrelay.conf: line 3 is not name = value",
       "/x/pushrelay.conf: line 7 is not name = value", false},
      {"another address and port", false,
       "Couldn't connect to server: Failed to connect to 198.51.100.7 port 443 after 3062 ms: Couldn't connect to "
       "server",
       "Couldn't connect to server: Failed to connect to 198.51.100.9 port 8443 after 3071 ms: Couldn't connect to "
       "server",
       false},
      {"another address", false, "Failed to connect to 17.188.166.21 port 443 after 3 ms",
       "Failed to connect to 17.188.168.7 port 443 after 3 ms", false},
      {"another port", false, "Failed to connect to 198.51.100.7 port 443 after 3 ms",
       "Failed to connect to 198.51.100.7 port 8443 after 3 ms", false},
      {"another status, no reason text", false, "502 3F2504E0-4F89-11D3-9A0C-0305E82C3301 ",
       "504 9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D ", false},
      {"another status and reason", false, "500 3F2504E0-4F89-11D3-9A0C-0305E82C3301 InternalServerError",
       "503 9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D ServiceUnavailable", false},
      {"another host", false, "Couldn't resolve host name: Could not resolve host: push1.example.org",
       "Couldn't resolve host name: Could not resolve host: push2.example.org", false},
      {"another word of hexadecimal letters", false, "Could not resolve host: bad-1.example.org",
       "Could not resolve host: dead-1.example.org", false},
      {"another word beside the time", false, "Failed to connect after 3062 ms: Connection refused",
       "Failed to connect after 3062 ms: Connection timed out", false},
      {"a word where a number was", false, "Failed to connect to push.example.net port 443",
       "Failed to connect to push.example.net port https", false},
      {"a time dropped", false, "Connection timed out after 10001 ms", "Connection timed out after ms", false},
  };
  for (const auto& c : cases) {
    const std::string log = (c.error ? "2026/12/17 08:00:00 " : "") + c.logged + "\r\n";
    const RelayLogLine line{c.error, c.error ? "2026/12/17 08:00:45 " : "", c.written};
    EXPECT_EQ(LogEndsWith(log, {line}), c.same) << c.what;
  }
}

// The rule compares the log's last lines: a log longer than what is read
// gives its end, never its start.
TEST(RelayLogRule, ReadLogEndReadsTheEndOfTheFile) {
  testing_support::TempDir dir;
  const std::string start = "Cannot exec '/x/pushrelay': No such file or directory\r\r\n";
  const std::string end = "EOF\r\n";
  const std::string middle(100, 'x');
  dir.Write("long.log", start + middle + end);
  EXPECT_EQ(ReadLogEnd(dir.File("long.log"), 10), middle.substr(middle.size() - 5) + end);
  EXPECT_EQ(ReadLogEnd(dir.File("long.log"), start.size() + middle.size() + end.size()), start + middle + end);
  EXPECT_EQ(ReadLogEnd(dir.File("long.log"), 4096), start + middle + end) << "a shorter file whole";
  dir.Write("empty.log", "");
  EXPECT_EQ(ReadLogEnd(dir.File("empty.log"), 10), "");
  EXPECT_EQ(ReadLogEnd(dir.File("missing.log"), 10), "");
}

}  // namespace
