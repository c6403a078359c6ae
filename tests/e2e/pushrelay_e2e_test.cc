// The push relay as the server starts it: the installed program, no
// arguments, its owner-only settings file, the real server on the demo care
// home, and the local HTTP/2 TLS peer in place of the push service.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pushrelay/relay_test_util.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::SourcePath;
using testing_support::TempDir;

const char kInstalledRelay[] = "/usr/local/kv742/bin/pushrelay";
const char kSettingsFile[] = "/usr/local/kv742/data/pushrelay.conf";

// The server on the demo care home in `work`, with no relay: the push-relay
// fault begins 20 s after the start, seen by an auto tester client.
void StartDemoUntilThePushFault(const TempDir& work, ChildProcess* server, LineClient* tester) {
  work.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
  work.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  ASSERT_TRUE(server->StartLogged({ProgramPath("wardserver")}, work.path(), work.File("server.log")));
  ASSERT_TRUE(tester->Connect(50070, 30s));
  ASSERT_TRUE(tester->Send("CLIENT AUTOTESTER\n"));
  std::string line;
  ASSERT_TRUE(tester->WaitForLine("NETEVTMSG FaultStart 76 ", &line, 90s)) << server->output();
}

TEST(PushRelayE2E, RelayStartedDuringThePushFaultSendsTheTestPushAndEndsIt) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  TempDir certs;
  const std::string key_pem = relay_test::MakeKeyPem(relay_test::KeyKind::kEcPkcs8);
  certs.Write("provider.pem", key_pem);
  relay_test::H2Peer peer(certs, certs.File("provider.pem"));
  ASSERT_TRUE(peer.started()) << peer.log();

  // Installed as the server expects it, with its settings beside the data.
  const std::string test_token = relay_test::Token("7e57");
  mkdir("/usr/local/kv742/bin", 0755);
  {
    TempDir data;
    data.Write("pushrelay.conf", "# provider key: hexadecimal of its PEM text\nauth_key = " + relay_test::Hex(key_pem) +
                                     "\nkey_id = KEYID12345\nteam_id = TEAM123456\ntopic = org.example.staff.voip\n"
                                     "test_token = " +
                                     test_token + "\nendpoint = " + peer.endpoint() +
                                     "\nca_file = " + certs.File("ca.pem") + "\n");
    ASSERT_EQ(testing_support::RunProgram(
                  {"/usr/bin/install", "-m", "0600", data.File("pushrelay.conf"), kSettingsFile}, nullptr),
              0);
  }

  TempDir work;
  ChildProcess server;
  LineClient tester;
  ASSERT_NO_FATAL_FAILURE(StartDemoUntilThePushFault(work, &server, &tester));
  std::string line;
  // Installed only now: the server starts the relay itself when it finds it,
  // and this test plays the relay that arrives while the fault stands.
  ASSERT_EQ(testing_support::RunProgram({"/bin/cp", ProgramPath("pushrelay"), kInstalledRelay}, nullptr), 0);

  ChildProcess relay;
  ASSERT_TRUE(relay.StartLogged({kInstalledRelay}, work.path(), work.File("relay.log")));
  ASSERT_TRUE(relay.WaitForOutput("received 'TN'", 30s)) << relay.output();
  ASSERT_TRUE(peer.WaitForRequests(1)) << relay.output() << peer.log();
  const nlohmann::json request = peer.Requests()[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/3/device/" + test_token);
  EXPECT_EQ(
      request["body"],
      R"({"aps":{"alert":"TEST pushrelay","badge":1,"sound":"track1.wav"},"auend":1,"channelid":1,"screenid":1})");
  std::map<std::string, std::string> headers;
  for (const auto& header : request["headers"]) headers[header[0]] = header[1];
  EXPECT_EQ(headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(headers["apns-topic"], "org.example.staff.voip");
  EXPECT_EQ(headers["apns-push-type"], "alert");
  EXPECT_EQ(request["jwt"], "ok") << request.dump();
  // Its NS ends the fault.
  EXPECT_TRUE(tester.WaitForLine("NETEVTMSG FaultEnd 76 ", &line, 30s)) << server.output();

  // A second relay is refused by the server and ends.
  ChildProcess second;
  ASSERT_TRUE(second.StartLogged({kInstalledRelay}, work.path(), work.File("second.log")));
  EXPECT_EQ(second.Wait(30s), 1);
  EXPECT_NE(second.output().find("received 'ERROR PUSH already connected'"), std::string::npos) << second.output();

  // The server stops: the relay reads the end of the stream and ends.
  server.Kill(SIGTERM);
  EXPECT_EQ(server.Wait(30s), 0);
  EXPECT_EQ(relay.Wait(30s), 1);
  EXPECT_NE(relay.output().find("read error\nEOF\n"), std::string::npos) << relay.output();
  EXPECT_EQ(relay.output().find(test_token), std::string::npos) << "a whole device token was logged";
}

}  // namespace

namespace {

// A relay the server starts that ends at once (here: no settings file at its
// first push, the test push after the fault) says why in pushrelay.log of
// the server's working folder, in its own words, once: the server starts it
// again every 5 s, and while it ends for the same reason the log does not
// grow. A new reason is written, once; so is the old one into a log removed
// meanwhile. Before it is installed, the log says once that it cannot start.
TEST(PushRelayE2E, RelayWithoutSettingsSaysWhyInItsLog) {
  ASSERT_TRUE(testing_support::InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  unlink(kSettingsFile);
  TempDir work;
  ChildProcess server;
  LineClient tester;
  ASSERT_NO_FATAL_FAILURE(StartDemoUntilThePushFault(work, &server, &tester));
  const std::string log_file = work.File("pushrelay.log");
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Until the log holds `text`, at most 60 s.
  const auto wait_for_log = [&](const std::string& text) {
    std::string log;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      log = ReadFile(log_file);
      if (log.find(text) != std::string::npos) break;
    }
    return log;
  };
  // Until the server has reaped `want` relays in all, or `more` besides those
  // it has now (one each 5 s or so), at most 60 s; false when it did not.
  const auto reaped = [&] {
    size_t n = 0;
    std::istringstream lines(server.output());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Reaping pid ", 0) == 0 && line.find(" for push_notifier") == line.size() - 18) ++n;
    return n;
  };
  const auto wait_until_reaped = [&](size_t want) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      if (reaped() >= want) return true;
    }
    return false;
  };
  const auto wait_for_restarts = [&](size_t more) { return wait_until_reaped(reaped() + more); };

  // Not installed yet (as for a server run by hand from the build folders):
  // the server starts it at 5 s and once more 5 s after the fault, and the
  // log says once that it cannot.
  const std::string cannot_exec = std::string("Cannot exec '") + kInstalledRelay + "': No such file or directory";
  ASSERT_TRUE(wait_until_reaped(2)) << server.output();
  EXPECT_EQ(ReadFile(log_file), cannot_exec + "\n") << server.output();

  // Installed, it is started again on a repair request, and from then on
  // every 5 s while it fails.
  mkdir("/usr/local/kv742/bin", 0755);
  ASSERT_EQ(testing_support::RunProgram({"/bin/cp", ProgramPath("pushrelay"), kInstalledRelay}, nullptr), 0);
  ASSERT_TRUE(tester.Send("EVTMSG RepairRequest 0 0 0 0 79 0 0 0 2 79 100 255 255 0 \" \" \"\"\n"));
  const std::string missing = std::string(kSettingsFile) + ": No such file or directory";
  std::string log = wait_for_log(missing);
  EXPECT_NE(log.find("received 'TN'"), std::string::npos) << log;
  ASSERT_NE(log.find(missing), std::string::npos) << log << server.output();
  // The reason is the relay's last line: its lines are all there, after the
  // server's line that it could not start it.
  EXPECT_EQ(log.rfind(cannot_exec + "\n", 0), 0u) << log;
  const std::string first = log;
  EXPECT_EQ(count(first, missing), 1u) << first;
  ASSERT_TRUE(wait_for_restarts(3)) << server.output();
  EXPECT_EQ(ReadFile(log_file), first) << "the log grew while the reason stayed the same";

  // The settings appear, open to everyone: a new reason, written once.
  {
    TempDir data;
    data.Write("pushrelay.conf", "key_id = KEYID12345\n");
    ASSERT_EQ(testing_support::RunProgram(
                  {"/usr/bin/install", "-m", "0644", data.File("pushrelay.conf"), kSettingsFile}, nullptr),
              0);
  }
  const std::string too_open = std::string(kSettingsFile) + ": mode 0644 is too open (0600 or stricter)";
  log = wait_for_log(too_open);
  ASSERT_NE(log.find(too_open), std::string::npos) << log << server.output();
  ASSERT_TRUE(wait_for_restarts(2)) << server.output();
  log = ReadFile(log_file);
  EXPECT_EQ(log.substr(0, first.size()), first);
  EXPECT_EQ(count(log, too_open), 1u) << log;
  EXPECT_EQ(count(log, "\n"), count(first, "\n") + 4) << log;

  // The log removed (rotated away): the reason is written again.
  unlink(log_file.c_str());
  log = wait_for_log(too_open);
  EXPECT_EQ(count(log, too_open), 1u) << log << server.output();
  unlink(kSettingsFile);
  server.Kill(SIGTERM);
  EXPECT_EQ(server.Wait(30s), 0);
}

}  // namespace

namespace {

TEST(PushRelayE2E, AnyArgumentGetsOneUsageLine) {
  ASSERT_TRUE(testing_support::InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--settings", "/tmp/x"}, {""}}) {
    std::vector<std::string> argv = {testing_support::ProgramPath("pushrelay")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(testing_support::RunProgram(argv, &output), 1) << args[0];
    EXPECT_EQ(output, "usage: pushrelay (no arguments; settings in /usr/local/kv742/data/pushrelay.conf)\n") << args[0];
  }
}

}  // namespace
