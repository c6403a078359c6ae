// The end-to-end fixture: the real server in a working folder of its own,
// inside the namespace harness, with the demo care home's tables. A test
// changes the tables it needs in work_, starts the server and reaches it
// as clients on the event and configuration ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/test_support.h"

namespace testing_support {

// Configuration text to append to the demo's default.tbl: `count`
// acknowledged call buttons in Rose Ward, "S-00000" on, at table indexes
// from 100 with radio IDs from `first_radio_id`. The alarm starts a
// button's call and the acknowledgement ends it, without timers between.
std::string CallButtons(int count, long first_radio_id);

// A fault as the auto tester and the event writer are told it
// ("NETEVTMSG FaultStart <type> ..." or "NETEVTMSG FaultEnd <type> ..."):
// true with whether it starts and its type; false for any other line.
bool ParseFaultLine(const std::string& line, bool* start, int* type);

class ServerTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kEventPort = 50070;
  static constexpr uint16_t kConfigPort = 50060;
  static constexpr const char* kUp = "Initialization Complete.";

  // Refuses to run outside the namespace harness, then writes the demo's
  // default.tbl and volatile.tbl into work_. A fixture's own SetUp calls it
  // first, in ASSERT_NO_FATAL_FAILURE, before it touches the install root.
  void SetUp() override;

  // A file of the demo care home (data/demo/).
  static std::string DemoFile(const std::string& name);

  // Starts the server on work_ (its log in server.log) and waits up to `up`
  // for `ready` in the log; launched_ is when it started, up_ when `ready`
  // was seen.
  void StartServer(std::chrono::seconds up = std::chrono::seconds(60), const std::string& ready = kUp);

  // The end of the server's log, for a failure message.
  std::string Tail() { return server_.Tail(); }

  // Connects `client` to the event port and sends `greeting` (none when
  // empty).
  void Identify(LineClient* client, const std::string& greeting);

  // One statement on the configuration console: its answer up to the next
  // prompt, or "no console".
  std::string Ask(const std::string& statement) { return AskConsole(kConfigPort, statement); }

  // Runs configuration statements on one console, each of which must be
  // answered "OK".
  void Configure(const std::vector<std::string>& statements);

  TempDir work_;
  ChildProcess server_;
  std::chrono::steady_clock::time_point launched_{};
  std::chrono::steady_clock::time_point up_{};
};

}  // namespace testing_support
