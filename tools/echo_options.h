// The echo responder's command line: five options, each "-name value"
// (or "-name=value", or with two dashes).
#pragma once

#include <string>
#include <vector>

namespace echoresponder {

struct EchoOptions {
  std::string name = "Pellora RTPECHO";
  std::string service = "_pellorartpecho._udp";
  std::string domain = "local.";
  int port = 9000;  // only announced: the echo always listens on 9000
  long wait = 0;    // seconds to stay published; 0 (or less) for ever
};

struct ParsedOptions {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  EchoOptions options;
  std::string error;  // one line, for kError
};

ParsedOptions ParseOptions(const std::vector<std::string>& args);
// The options with their defaults and help texts.
std::string Usage();

}  // namespace echoresponder
