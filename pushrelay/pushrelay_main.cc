// pushrelay: forwards the server's push command lines to the mobile app's
// push service. The server starts it and starts it again whenever it ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/settings.h"
#include "pushrelay/relay.h"
#include "wire/push_relay_log.h"

int main(int argc, char**) {
  const std::string settings_path = RelaySettingsPath(GetSettings().data_root);
  if (argc > 1) {
    std::fprintf(stderr, "usage: pushrelay (no arguments; settings in %s)\n", settings_path.c_str());
    return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A closed server or push connection shows up as a write error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  RelayOptions options;
  options.server_port = GetSettings().event_port;
  options.settings_path = settings_path;
  // The server starts it in its folder under screen, which appends its
  // output to the log there and makes it the leader of a session of its own;
  // run from a shell, it writes every line as it comes.
  if (getsid(0) == getpid()) options.log_path = kPushRelayLog;
  options.out = [](std::string_view line) { std::printf("%.*s\n", static_cast<int>(line.size()), line.data()); };
  options.error = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  Relay relay(std::move(options));
  return relay.Run();
}
