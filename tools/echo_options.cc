/*
 * Turns the responder's argument words into a ParsedOptions. ParseOptions walks the words left to
 * right and splits each flag into a name and a value, taken from after '=' or from the next word.
 * It stores that value over the EchoOptions defaults. The two numeric flags go through Integer,
 * and port also gets a range check. Help returns at once, the first bad flag returns one error
 * line, and Usage gives the text the caller prints beside either.
 */
#include "tools/echo_options.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace echoresponder {

namespace {

// Accepts only a whole base-10 long. Empty text, trailing characters ("2s" stops at 's'), a
// leading space, tab or newline, and overflow (ERANGE) all give nullopt.
std::optional<long> Integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Cleared first because strtol sets errno only on failure, so a stale value would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == ' ' || text[0] == '\t' || text[0] == '\n') return std::nullopt;
  return value;
}

}  // namespace

std::string Usage() {
  return "Usage of echoresponder:\n"
         "  -domain string\n"
         "    \tSet the network domain. Default should be fine. (default \"local.\")\n"
         "  -name string\n"
         "    \tThe name for the service. (default \"Pellora RTPECHO\")\n"
         "  -port int\n"
         "    \tSet the port the service is listening to. (default 9000)\n"
         "  -service string\n"
         "    \tSet the service type of the new service. (default \"_pellorartpecho._udp\")\n"
         "  -wait int\n"
         "    \tDuration in [s] to publish service for. 0 for infinity\n";
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  auto fail = [&out](std::string line) {
    out.outcome = ParsedOptions::Outcome::kError;
    out.error = std::move(line);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--" ends the options, and every word after it is left unread.
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // the options end at the first other word
    // One or two dashes name the same flag, so "--wait" and "-wait" both give "wait".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // An inline value may be empty: "-name=" sets the name to "" instead of taking the next word.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Tested before the known-flag check, so help wins whatever follows it; only a bad flag before
    // it would have returned kError first.
    if (name == "h" || name == "help") {
      out.outcome = ParsedOptions::Outcome::kHelp;
      return out;
    }
    if (name != "name" && name != "service" && name != "domain" && name != "port" && name != "wait")
      return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next word is taken whatever it looks like, so "-name -port" names the service "-port";
      // ++i keeps it from being parsed again.
      value = args[++i];
    }
    if (name == "name") {
      out.options.name = *value;
    } else if (name == "service") {
      out.options.service = *value;
    } else if (name == "domain") {
      out.options.domain = *value;
    } else {
      // Both numbers share the parse error, but only port is range-checked, so wait also takes
      // zero and negatives.
      const auto number = Integer(*value);
      if (!number) return fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
      if (name == "wait") {
        out.options.wait = *number;
      } else {
        if (*number < 1 || *number > 65535)
          return fail("invalid value \"" + *value + "\" for flag -port: out of range 1-65535");
        out.options.port = static_cast<int>(*number);
      }
    }
  }
  return out;
}

}  // namespace echoresponder
