/*
 * Helpers and fixture methods for end-to-end tests against the real server. CallButtons builds
 * table text to append, ParseFaultLine reads fault notices, and ServerTest prepares the working
 * folder, launches the server, connects clients and runs console statements. SetUp has to run
 * before StartServer, because the server reads the tables SetUp writes.
 */
#include "tests/harness/server_test.h"

#include <cstdio>
#include <sstream>

namespace testing_support {

// Builds one hardware definition record, then a Transmitter table with `count` records. For count
// 2 and first_radio_id 5000 this gives rows 100 "S-00000" with ID 5000 and 101 "S-00001" with ID
// 5001.
std::string CallButtons(int count, long first_radio_id) {
  std::string extra = "\nTABLE HardwareDefinition\nRECORD HWID_ZR235 83 1 2 0 1 0 0 1 1 0 0 0 0\nTABLE Transmitter\n";
  char name[16];
  for (int i = 0; i < count; ++i) {
    // name holds 16 bytes, so the five-digit field fits every count below 100000.
    snprintf(name, sizeof name, "S-%05d", i);
    extra += "RECORD " + std::to_string(100 + i) + " 1 " + std::to_string(first_radio_id + i) + " \"" + name +
             "\" HWID_ZR235 2 60 600 1 0 0 65535 65535 65535 65535 0 0 0 0 0 [1] [] [] [] 0 0 0\n";
  }
  return extra;
}

bool ParseFaultLine(const std::string& line, bool* start, int* type) {
  std::istringstream in(line);
  std::string word, code;
  int number = -1;
  in >> word >> code >> number;
  if (word != "NETEVTMSG" || (code != "FaultStart" && code != "FaultEnd")) return false;
  *start = code == "FaultStart";
  *type = number;
  return true;
}

void ServerTest::SetUp() {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  work_.Write("default.tbl", DemoFile("default.tbl"));
  work_.Write("volatile.tbl", DemoFile("volatile.tbl"));
}

std::string ServerTest::DemoFile(const std::string& name) { return ReadFile(SourcePath("data/demo/" + name)); }

// launched_ is stamped right after the fork and up_ when the ready text is seen. up_ - launched_
// is therefore the start-up time, accurate to the 20 ms poll of the log.
void ServerTest::StartServer(std::chrono::seconds up, const std::string& ready) {
  ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, work_.path(), work_.File("server.log")));
  launched_ = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_.WaitForOutput(ready, up)) << Tail();
  up_ = std::chrono::steady_clock::now();
}

void ServerTest::Identify(LineClient* client, const std::string& greeting) {
  ASSERT_TRUE(client->Connect(kEventPort, std::chrono::seconds(20))) << Tail();
  if (!greeting.empty()) {
    ASSERT_TRUE(client->Send(greeting));
  }
}

// All statements share one console. A non-OK answer fails the test, but the remaining statements
// still run; a failed send stops the method.
void ServerTest::Configure(const std::vector<std::string>& statements) {
  ConsoleClient console;
  ASSERT_TRUE(console.Connect(kConfigPort, std::chrono::seconds(20))) << Tail();
  const std::string prompt = "config> ";
  console.ReadUntilEnd(prompt);
  for (const std::string& s : statements) {
    ASSERT_TRUE(console.Send(s + "\n"));
    const std::string answer = console.ReadUntilEnd("\n" + prompt);
    EXPECT_EQ(answer.rfind("OK", 0), 0u) << s << ": " << answer;
  }
}

}  // namespace testing_support
