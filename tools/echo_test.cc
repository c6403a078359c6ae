// The echo responder's options, log lines and echo socket, in process on
// loopback; the echo loop's tests are in echo_loop_test.cc.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/echo_options.h"
#include "tools/echo_responder.h"

namespace echoresponder {
namespace {

TEST(EchoOptions, DefaultsAndEveryOptionForm) {
  // With no words nothing is parsed, so each field must equal its EchoOptions default.
  const ParsedOptions none = ParseOptions({});
  ASSERT_EQ(none.outcome, ParsedOptions::Outcome::kRun);
  EXPECT_EQ(none.options.name, "Pellora RTPECHO");
  EXPECT_EQ(none.options.service, "_pellorartpecho._udp");
  EXPECT_EQ(none.options.domain, "local.");
  EXPECT_EQ(none.options.port, 9000);
  EXPECT_EQ(none.options.wait, 0);

  // Mixes every accepted form: separate and '=' values, with one dash and with two.
  const ParsedOptions all =
      ParseOptions({"-name", "Ward 3 echo", "--service=_x._udp", "-domain", "example.", "-port=9100", "--wait", "30"});
  ASSERT_EQ(all.outcome, ParsedOptions::Outcome::kRun) << all.error;
  EXPECT_EQ(all.options.name, "Ward 3 echo");
  EXPECT_EQ(all.options.service, "_x._udp");
  EXPECT_EQ(all.options.domain, "example.");
  EXPECT_EQ(all.options.port, 9100);
  EXPECT_EQ(all.options.wait, 30);
}

TEST(EchoOptions, RejectedCommandLines) {
  // Each case pairs a command line with its exact error line. The 20-digit port overflows long, so
  // it fails as a parse error and not as out of range, while "0" parses and then fails the 1-65535
  // check.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port", "70000"}, "invalid value \"70000\" for flag -port: out of range 1-65535"},
      {{"-port", "0"}, "invalid value \"0\" for flag -port: out of range 1-65535"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: parse error"},
      {{"-wait", "2s"}, "invalid value \"2s\" for flag -wait: parse error"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-port", "9100", "-wait"}, "flag needs an argument: -wait"},
  };
  for (const auto& [args, line] : cases) {
    const ParsedOptions p = ParseOptions(args);
    EXPECT_EQ(p.outcome, ParsedOptions::Outcome::kError) << line;
    EXPECT_EQ(p.error, line);
  }
  EXPECT_EQ(ParseOptions({"-h"}).outcome, ParsedOptions::Outcome::kHelp);
  // Help still wins after a valid flag, since parsing returns as soon as it is met.
  EXPECT_EQ(ParseOptions({"-port", "1", "--help"}).outcome, ParsedOptions::Outcome::kHelp);
}

TEST(EchoOptions, UsageNamesEveryOptionWithItsDefaultAndHelp) {
  // Checks only that each text appears somewhere; the last one includes its newline, so it must
  // end a line.
  const std::string usage = Usage();
  for (const char* text : {"-name string", "The name for the service. (default \"Pellora RTPECHO\")", "-service string",
                           "Set the service type of the new service. (default \"_pellorartpecho._udp\")",
                           "-domain string", "Set the network domain. Default should be fine. (default \"local.\")",
                           "-port int", "Set the port the service is listening to. (default 9000)", "-wait int",
                           "Duration in [s] to publish service for. 0 for infinity\n"})
    EXPECT_NE(usage.find(text), std::string::npos) << text;
}

TEST(EchoLog, LinesCarryDateAndTime) {
  // Prefix formats local time, so TZ is pinned to UTC to make the expected strings
  // machine-independent, and tzset applies it before localtime_r runs.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Logger::Prefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(Logger::Prefix(1797291296), "2026/12/14 23:34:56 ");
  char* buf = nullptr;
  size_t size = 0;
  // open_memstream gives the Logger a FILE* whose bytes land in buf; buf and size are final only
  // after fclose.
  FILE* out = open_memstream(&buf, &size);
  {
    // The injected clock fixes the stamp: 86399 seconds after the epoch is 23:59:59 of its first
    // day in UTC.
    Logger log(out, [] { return std::time_t{86399}; });
    log.Log("Shutting down.");
  }
  fclose(out);
  EXPECT_STREQ(buf, "1970/01/01 23:59:59 Shutting down.\n");
  free(buf);
}

TEST(EchoSocket, TakenPortIsAnError) {
  std::string error;
  // The second open must fail at bind because the first socket still holds the port.
  const int first = OpenEchoSocket(19002, &error);
  ASSERT_GE(first, 0) << error;
  EXPECT_EQ(OpenEchoSocket(19002, &error), -1);
  // The expected wording is strerror's text on this POSIX build, since the port is taken on both
  // address families.
  EXPECT_EQ(error, "listen udp :19002: bind: Address already in use");
  close(first);
}

}  // namespace
}  // namespace echoresponder
