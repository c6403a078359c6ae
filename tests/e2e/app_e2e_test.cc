// The staff app on the demo care home, as a newcomer would see it: the real
// server at Monday 10:00 (the day shift, when app 0's owner, B. Lindqvist of
// the Rose Ward team, is assigned the ward's calls), a test app on the
// event interface, a capturing push client in place of the push relay, and
// then the real push relay with its HTTP/2 peer in place of the push
// service.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pushrelay/relay_test_util.h"
#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
using testing_support::ProgramPath;
using testing_support::ReceiverEvent;
using testing_support::TempDir;

// Monday 13 November 2023, 10:00 on the server clock.
constexpr long kMonday10 = 1699869600;
const std::string kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kAppGreeting = "CLIENT APP [3] 0 \"" + kGuid + "\" 0 320 568\n";
const std::string kBathShown = "N 0 1 0 4 \"Bath C-RB102\"";

class AppE2E : public testing_support::ServerTest {
 protected:
  // The server on the demo, its clock at Monday 10:00.
  void StartServer() {
    FILE* f = fopen("/usr/local/kv742/data/timediff", "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%ld\n", kMonday10 - static_cast<long>(time(nullptr)));
    fclose(f);
    ServerTest::StartServer();
  }
  // Lines up to and including the first that equals `wanted`.
  std::vector<std::string> LinesUntil(LineClient* client, const std::string& wanted,
                                      std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> lines;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!client->ReadLine(&line, 1s)) continue;
      lines.push_back(line);
      if (line == wanted) return lines;
    }
    ADD_FAILURE() << "no line " << wanted << "\n" << Tail();
    return lines;
  }
};

TEST_F(AppE2E, AppSeesTheCallOnScreenAndThroughPushesUntilItGoesOffline) {
  StartServer();
  LineClient push;
  Identify(&push, "CLIENT PUSH\n");
  LineClient writer;
  Identify(&writer, "CLIENT EVENTWRITER\n");
  LineClient receiver;
  Identify(&receiver, "CLIENT INOVONICS\n");
  auto app = std::make_unique<LineClient>();
  Identify(app.get(), kAppGreeting);
  LinesUntil(app.get(), "O 1");

  // The pull cord in Rose Ward bathroom 102: the bathroom call, track 4.
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  std::vector<std::string> lines = LinesUntil(app.get(), kBathShown);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "N 3 0 0 255 \"\"") << "the status channel is cleared first";

  // A token: the first call is pushed at once.
  const std::string token = relay_test::Token("a9b0");
  ASSERT_TRUE(app->Send("PT \"" + token + "\"\n"));
  std::string line;
  ASSERT_TRUE(push.ReadLine(&line, 30s)) << Tail();
  EXPECT_EQ(line, "PN \"" + token + "\" 0 1 0 4 \"Bath C-RB102\"");

  // Disconnected: a staff badge's assist call, higher than the bath call,
  // reaches the app only as a push.
  app->Close();
  // The server sees the app go: the first call goes out once more as a push.
  ASSERT_TRUE(push.ReadLine(&line, 30s)) << Tail();
  EXPECT_EQ(line, "PN \"" + token + "\" 0 1 0 4 \"Bath C-RB102\"");
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4300001)));
  ASSERT_TRUE(push.ReadLine(&line, 30s)) << Tail();
  EXPECT_EQ(line, "PN \"" + token + "\" 0 1 0 7 \"Assist B-OKAFO\"");

  // Back, then "X": offline and without its token, nothing more is pushed.
  app = std::make_unique<LineClient>();
  Identify(app.get(), kAppGreeting);
  ASSERT_TRUE(push.ReadLine(&line, 30s)) << Tail();
  EXPECT_EQ(line, "PN \"" + token + "\" 0 1 0 7 \"Assist B-OKAFO\"") << "the connect resends the first call";
  ASSERT_TRUE(app->Send("X\n"));
  while (app->ReadLine(&line, 20s)) {
  }  // the server closes the connection
  // The pendant's second button: an emergency, first of all calls now.
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmAltOn", 4100101)));
  ASSERT_TRUE(writer.WaitForLine("\"P-R101A\"", &line, 30s)) << Tail();
  EXPECT_FALSE(push.ReadLine(&line, 3s)) << line;
  // Its record says so: offline, no token.
  testing_support::ConsoleClient console;
  ASSERT_TRUE(console.Connect(50060, 20s));
  console.ReadUntilEnd("config> ");
  ASSERT_TRUE(console.Send("select Online, PushToken from MobileApp where Index = 0\n"));
  EXPECT_EQ(console.ReadUntilEnd("\nconfig> "), "0 \"\" \nconfig> ");
}

TEST_F(AppE2E, RealRelayPushesTheCallToThePushService) {
  ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
  TempDir certs;
  const std::string key_pem = relay_test::MakeKeyPem(relay_test::KeyKind::kEcPkcs8);
  certs.Write("provider.pem", key_pem);
  relay_test::H2Peer peer(certs, certs.File("provider.pem"));
  ASSERT_TRUE(peer.started()) << peer.log();
  {
    TempDir data;
    data.Write("pushrelay.conf", "auth_key = " + relay_test::Hex(key_pem) +
                                     "\nkey_id = KEYID12345\nteam_id = TEAM123456\ntopic = org.example.staff.voip\n"
                                     "test_token = " +
                                     relay_test::Token("7e57") + "\nendpoint = " + peer.endpoint() +
                                     "\nca_file = " + certs.File("ca.pem") + "\n");
    ASSERT_EQ(testing_support::RunProgram({"/usr/bin/install", "-m", "0600", data.File("pushrelay.conf"),
                                           "/usr/local/kv742/data/pushrelay.conf"},
                                          nullptr),
              0);
  }
  StartServer();
  ChildProcess relay;
  ASSERT_TRUE(relay.StartLogged({ProgramPath("pushrelay")}, work_.path(), work_.File("relay.log")));
  // The call's push goes out with the app's line, in the alarm's own pass
  // train: a relay not yet identified would miss it.
  ASSERT_TRUE(server_.WaitForOutput("EventIf: client identification \"PUSH\"", 30s)) << Tail() << relay.output();
  LineClient receiver;
  Identify(&receiver, "CLIENT INOVONICS\n");
  LineClient app;
  Identify(&app, kAppGreeting);
  LinesUntil(&app, "O 1");
  const std::string token = relay_test::Token("a9b1");
  ASSERT_TRUE(app.Send("PT \"" + token + "\"\n"));
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  LinesUntil(&app, kBathShown);

  // The relay's own test push may come first: look for the app's.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  nlohmann::json found;
  while (found.is_null() && std::chrono::steady_clock::now() < deadline) {
    for (const nlohmann::json& request : peer.Requests())
      if (request["path"] == "/3/device/" + token) found = request;
    if (found.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(found.is_null()) << relay.output() << peer.log();
  EXPECT_EQ(found["body"],
            R"({"aps":{"alert":"Bath C-RB102","badge":1,"sound":"track4.wav"},"auend":0,"channelid":0,"screenid":0})");
}

}  // namespace
