// The relay end to end inside the test: a stand-in for the server's event
// port feeds it lines, and the local HTTP/2 TLS peer plays the push service.
#include "pushrelay/relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "platform/clock_source.h"
#include "pushrelay/relay_test_util.h"

namespace {

using namespace relay_test;
using testing_support::TempDir;

const std::string kTestToken = Token("7e57");

std::string Pn(const std::string& token, const std::string& text = "CALL: Room 12") {
  return "PN \"" + token + "\" 0 1 0 3 \"" + text + "\"\n";
}

std::string HeaderValue(const nlohmann::json& request, const std::string& name, int* count = nullptr) {
  std::string value;
  int found = 0;
  for (const auto& header : request["headers"])
    if (header[0] == name) {
      value = header[1];
      ++found;
    }
  if (count != nullptr) *count = found;
  return value;
}

// True when `text` follows `pattern`: '0' a digit, 'X' an upper-case
// hexadecimal digit or '-', '*' the rest of the text, anything else itself.
bool Follows(const std::string& text, const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*') return true;
    if (i >= text.size()) return false;
    const char c = text[i];
    const bool ok = pattern[i] == '0'   ? isdigit(static_cast<unsigned char>(c)) != 0
                    : pattern[i] == 'X' ? (isxdigit(static_cast<unsigned char>(c)) != 0 && !islower(c)) || c == '-'
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return text.size() == pattern.size();
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // Starts the peer and writes a complete settings file for it.
  void StartPeer(const std::string& option = "") {
    key_pem_ = MakeKeyPem(KeyKind::kEcPkcs8);
    dir_.Write("provider.pem", key_pem_);
    peer_ = std::make_unique<H2Peer>(dir_, dir_.File("provider.pem"), option);
    ASSERT_TRUE(peer_->started()) << peer_->log();
    WriteSettings(dir_, SettingsText());
  }
  std::string SettingsText(const std::string& auth_key = "") const {
    return "auth_key = " + (auth_key.empty() ? Hex(key_pem_) : auth_key) +
           "\nkey_id = KEYID12345\nteam_id = TEAM123456\ntopic = org.example.staff.voip\ntest_token = " + kTestToken +
           "\nendpoint = " + (peer_ ? peer_->endpoint() : "https://localhost:1") +
           "\nca_file = " + dir_.File("ca.pem") + "\n";
  }
  // Starts the relay and takes its identification.
  void StartRelay(PushTimeouts timeouts = {}) {
    relay_ = std::make_unique<RelayRun>(server_, dir_.File("pushrelay.conf"), timeouts);
    ASSERT_TRUE(server_.Accept());
    ASSERT_EQ(server_.ReadLine(), "CLIENT PUSH");
  }
  void ExpectNS() { EXPECT_EQ(server_.ReadLine(), "NS") << relay_->out.Text(); }
  // The relay ended with `status` and `last` as its last log line.
  void ExpectExit(int status, const std::string& last) {
    EXPECT_EQ(relay_->Wait(), status) << relay_->out.Text();
    const auto lines = relay_->out.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), last) << relay_->out.Text();
  }
  bool Logged(const std::string& line) { return relay_->out.WaitFor(line, std::chrono::milliseconds(1)); }
  // Starts a relay as the server does, with log_, `runs` times, each getting
  // the test push and ending (with `make_client` its push clients); the
  // log's lines after them.
  std::vector<std::string> StartAndEnd(int runs, PushClientFactory make_client = {}) {
    for (int i = 0; i < runs; ++i) {
      relay_ = std::make_unique<RelayRun>(server_, dir_.File("pushrelay.conf"), PushTimeouts{}, log_, make_client);
      EXPECT_TRUE(server_.Accept());
      EXPECT_EQ(server_.ReadLine(), "CLIENT PUSH");
      EXPECT_TRUE(relay_->out.Lines().empty()) << "written before it ended: " << relay_->out.Text();
      EXPECT_TRUE(server_.Send("TN\n"));
      EXPECT_EQ(relay_->Wait(), 1);
      server_.Close();
      relay_.reset();
    }
    std::vector<std::string> lines;
    std::istringstream in(testing_support::ReadFile(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  std::string key_pem_;
  std::unique_ptr<H2Peer> peer_;
  FakeServer server_;
  const std::string log_ = dir_.File("pushrelay.log");
  std::unique_ptr<RelayRun> relay_;  // last: ends first
};

// True when the last line ends with `text`.
bool EndsWith(const std::vector<std::string>& lines, const std::string& text) {
  return !lines.empty() && lines.back().size() >= text.size() &&
         lines.back().compare(lines.back().size() - text.size(), text.size(), text) == 0;
}

TEST_F(RelayTest, TestPushCarriesTheHeadersAndAVerifiedToken) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  FakeClockSource clock;
  const int64_t start =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  clock.Set(start, 0);
  SetClockSource(&clock);
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  EXPECT_TRUE(relay_->out.WaitFor("connecting to Pellora"));
  ASSERT_TRUE(server_.Send("TN\n"));
  ExpectNS();
  ASSERT_TRUE(peer_->WaitForRequests(1));
  const nlohmann::json request = peer_->Requests()[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/3/device/" + kTestToken);
  EXPECT_EQ(
      request["body"],
      R"({"aps":{"alert":"TEST pushrelay","badge":1,"sound":"track1.wav"},"auend":1,"channelid":1,"screenid":1})");
  EXPECT_EQ(HeaderValue(request, "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(HeaderValue(request, "apns-topic"), "org.example.staff.voip");
  EXPECT_EQ(HeaderValue(request, "apns-push-type"), "alert");
  for (const char* excluded : {"apns-id", "apns-collapse-id", "apns-priority", "apns-expiration"}) {
    int count = 0;
    HeaderValue(request, excluded, &count);
    EXPECT_EQ(count, 0) << excluded;
  }
  EXPECT_EQ(request["jwt"], "ok") << request.dump();
  EXPECT_EQ(request["jwt_header"]["kid"], "KEYID12345");
  EXPECT_EQ(request["jwt_header"]["alg"], "ES256");
  EXPECT_EQ(request["jwt_claims"]["iss"], "TEAM123456");
  EXPECT_EQ(request["jwt_claims"]["iat"], start);
  EXPECT_EQ(request["jwt_padded"], false);

  // 99 more pushes: one connection, one provider token until it is 3000 s old.
  for (int i = 1; i < 100; ++i) {
    if (i == 60) clock.Advance(2999);
    if (i == 80) clock.Advance(1);
    ASSERT_TRUE(server_.Send(Pn(Token("0200", i))));
    ExpectNS();
  }
  ASSERT_TRUE(peer_->WaitForRequests(100));
  const auto requests = peer_->Requests();
  EXPECT_EQ(peer_->Records("connection").size(), 1u);
  const std::string first_bearer = HeaderValue(requests[0], "authorization");
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i]["conn"], 1);
    EXPECT_EQ(requests[i]["jwt"], "ok");
    EXPECT_EQ(HeaderValue(requests[i], "authorization") == first_bearer, i < 80);
  }
  EXPECT_EQ(requests[80]["jwt_claims"]["iat"], start + 3000);

  // Nothing secret reached the log: no whole device token, key or provider token.
  server_.Close();
  EXPECT_EQ(relay_->Wait(), 1);
  SetClockSource(nullptr);
  const std::string log = relay_->out.Text() + relay_->err.Text();
  EXPECT_NE(log.find("received 'PN \"02000000...\" 0 1 0 3 \"CALL: Room 12\"'"), std::string::npos) << log;
  for (const std::string& secret : {kTestToken, Token("0200", 5), Hex(key_pem_), key_pem_.substr(28, 40),
                                    first_bearer.substr(7), HeaderValue(requests[99], "authorization").substr(7)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(RelayTest, RefusedTokensJoinTheBadTokenList) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const struct {
    std::string token;
    std::string status_line;  // with the push id left out
  } cases[] = {{Token("0400"), "400 BadDeviceToken"}, {Token("0410"), "410 Unregistered"}};
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    ASSERT_TRUE(server_.Send(Pn(c.token)));
    ExpectNS();
    EXPECT_TRUE(peer_->WaitForRequests(++requests));
    // "<status> <push id> <reason>", the id the peer's.
    const std::string status_line = c.status_line.substr(0, 4) + std::string(36, 'X') + " " + c.status_line.substr(4);
    const auto lines = relay_->out.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(Follows(lines[lines.size() - 2], status_line)) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "push failed, adding to list of bad tokens");
    // Again: no request.
    ASSERT_TRUE(server_.Send(Pn(c.token)));
    ExpectNS();
    EXPECT_EQ(relay_->out.Lines().back(), "bad token " + c.token.substr(0, 8) + "...");
  }
  // A token that could change the request's path never makes one.
  for (const std::string& bad : {std::string("../../x"), Token("0200").substr(1), Token("0200").substr(2) + "/.",
                                 Token("0200").substr(1) + "g", std::string("")}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(server_.Send(Pn(bad)));
    ExpectNS();
    EXPECT_EQ(relay_->out.Lines().back(), "bad token " + bad.substr(0, 8) + "...");
  }
  ASSERT_TRUE(server_.Send("TN\n"));
  ExpectNS();
  EXPECT_TRUE(peer_->WaitForRequests(requests + 1));
  EXPECT_EQ(peer_->Requests().size(), requests + 1) << peer_->log();
}

// The push service's reply as it came: whatever bytes its id and reason hold.
class ScriptedPushClient : public PushClient {
 public:
  explicit ScriptedPushClient(PushResult result) : result_(std::move(result)) {}
  PushResult Send(const std::string&, const std::string&) override { return result_; }

 private:
  PushResult result_;
};

TEST_F(RelayTest, ServiceTextIsLoggedEscapedOnOneLine) {
  key_pem_ = MakeKeyPem(KeyKind::kEcPkcs8);
  WriteSettings(dir_, SettingsText());
  PushResult refused;
  refused.answered = true;
  refused.status = 400;
  refused.push_id = "id\r\nforged line";
  refused.reason = "Bad\nToken\x1b[31m\x07";
  std::vector<std::string> out;
  RelayOptions options;
  options.settings_path = dir_.File("pushrelay.conf");
  options.make_client = [&](const RelaySettings&, const PushTimeouts&, std::unique_ptr<ProviderToken>, std::string*) {
    return std::make_unique<ScriptedPushClient>(refused);
  };
  options.out = [&](std::string_view line) { out.emplace_back(line); };
  options.error = [&](std::string_view line) { out.emplace_back(line); };
  Relay relay(std::move(options));
  std::string line = Pn(Token("0400"));
  line.pop_back();  // without its line end, as the relay hands it on
  ASSERT_TRUE(relay.HandleLine(line, [](std::string_view) { return true; }));
  bool found = false;
  for (const std::string& l : out) {
    for (char c : l) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << l;
    found |= l == "400 id\\r\\nforged line Bad\\nToken\\x1B[31m\\x07";
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(out);
}

TEST_F(RelayTest, OneRetryOnANewPushClient) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  const struct {
    std::string prefix;
    size_t requests;
    int status;  // -1: still running
    std::string last;
  } cases[] = {
      {"4031", 2, -1, "retrying"},
      {"0403", 2, 1, "already retried, exiting"},
      {"0500", 1, 1, "unexpected/unhandled status code, exiting"},
      {"bad0", 2, 1, "already retried, exiting"},  // an answer that is not JSON
  };
  size_t requests = 0;
  size_t connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    ASSERT_TRUE(server_.Send(Pn(Token(c.prefix))));
    if (c.status < 0) {
      ExpectNS();
      EXPECT_EQ(relay_->out.Lines().back(), c.last);
    } else {
      ExpectExit(c.status, c.last);
    }
    requests += c.requests;
    ASSERT_TRUE(peer_->WaitForRequests(requests));
    EXPECT_EQ(peer_->Requests().size(), requests);
    // Each attempt has its own connection: the retry's push client is new.
    connections += c.requests;
    EXPECT_EQ(peer_->Records("connection").size(), connections);
    server_.Close();
    relay_.reset();
  }
}

TEST_F(RelayTest, TransportFailuresRetryThenEnd) {
  const struct {
    std::string peer_option;
    std::string prefix;
    std::string error;  // part of the transport error
    size_t requests;
    long request_ms;
  } cases[] = {
      {"", "5a11", "Timeout was reached", 2, 2000},
      // The chain and the host name are always checked.
      {"--other-ca", "0200", "SSL certificate problem", 0, 60000},
      {"--other-name", "0200", "subject name", 0, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer_option + c.prefix);
    peer_.reset();
    ASSERT_NO_FATAL_FAILURE(StartPeer(c.peer_option));
    PushTimeouts timeouts;
    timeouts.request_ms = c.request_ms;
    ASSERT_NO_FATAL_FAILURE(StartRelay(timeouts));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server_.Send(Pn(Token(c.prefix))));
    ExpectExit(1, "already retried, exiting");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const auto lines = relay_->out.Lines();
    const auto error = std::find(lines.begin(), lines.end(), "push error, may retry");
    ASSERT_NE(error, lines.end());
    ASSERT_NE(error + 1, lines.end());
    EXPECT_NE((error + 1)->find(c.error), std::string::npos) << *(error + 1);
    EXPECT_TRUE(Logged("retrying"));
    EXPECT_EQ(peer_->Requests().size(), c.requests);
    server_.Close();
    relay_.reset();
  }
}

TEST_F(RelayTest, AudioEndIsPushedWithoutAReply) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  ASSERT_TRUE(server_.Send("PAUEND \"" + Token("0200") + "\"\n"));
  ASSERT_TRUE(server_.Send(Pn(Token("0200", 1), "after")));
  ASSERT_TRUE(peer_->WaitForRequests(2));
  // The one reply is the PN's, after both pushes.
  ExpectNS();
  EXPECT_EQ(server_.ReadLine(std::chrono::milliseconds(200)), std::nullopt);
  const auto requests = peer_->Requests();
  EXPECT_EQ(requests[0]["path"], "/3/device/" + Token("0200"));
  EXPECT_EQ(requests[0]["body"],
            R"({"aps":{"alert":"PAUEND","badge":0,"sound":"track0.wav"},"auend":1,"channelid":0,"screenid":0})");
  EXPECT_EQ(requests[1]["body"],
            R"({"aps":{"alert":"after","badge":1,"sound":"track3.wav"},"auend":0,"channelid":0,"screenid":0})");
}

TEST_F(RelayTest, LinesItCannotTakeEndIt) {
  const struct {
    std::string line;
    std::string last;
  } cases[] = {
      {"\n", "unable to scan command from message"},
      {"PN \"" + kTestToken + "\" 0 1 0 3 text\n", "unable to scan PN args"},
      {"PN \"" + kTestToken + "\" 4294967296 1 0 3 \"t\"\n", "unable to scan PN args"},
      {"PN \"" + kTestToken + "\" 0 1 0 3 \"t\" more\n", "unable to scan PN args"},
      {"PAUEND 5\n", "unable to scan PAUEND args"},
      {"FOO\n", "unknown command FOO!"},
      {"ERROR PUSH already connected\n", "received 'ERROR PUSH already connected'"},
      {"TN", "EOF"},  // a line cut by the end of the stream is not handled
      // Longer than any line of the server: refused at once, with or without
      // its end, and never logged whole.
      {"TN " + std::string(4100, 'x') + "\n", "line longer than 4096 bytes from the server"},
      {std::string(200000, 'P'), "line longer than 4096 bytes from the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    ASSERT_TRUE(server_.Send(c.line));
    if (c.line.back() != '\n') server_.Close();
    ExpectExit(1, c.last);
    server_.Close();
    relay_.reset();
  }
}

TEST_F(RelayTest, EndOfStreamAndNoServer) {
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  server_.Close();
  ExpectExit(1, "EOF");
  const auto lines = relay_->out.Lines();
  EXPECT_EQ(lines[lines.size() - 2], "read error");
  relay_.reset();

  server_.StopListening();
  relay_ = std::make_unique<RelayRun>(server_, dir_.File("pushrelay.conf"));
  ExpectExit(0, "error connecting to Pellora");
  EXPECT_EQ(relay_->out.Lines(), (std::vector<std::string>{"Pellora pushrelay Service", "connecting to Pellora",
                                                           "error connecting to Pellora"}));
}

TEST_F(RelayTest, BrokenSettingsEndItAtTheFirstPush) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  const std::string complete = SettingsText();
  const struct {
    std::string settings;
    mode_t mode;
    std::string fault;
  } cases[] = {
      {SettingsText("zz"), 0600, "pushrelay.conf: auth_key is not hexadecimal text"},
      {SettingsText(Hex(MakeKeyPem(KeyKind::kRsa))), 0600, "Error loading auth token:not an EC P-256 key"},
      {complete, 0644, "pushrelay.conf: mode 0644 is too open (0600 or stricter)"},
      {complete.substr(0, complete.find("test_token")), 0600, "pushrelay.conf: missing setting test_token"},
      {"", 0, "pushrelay.conf: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    if (c.mode == 0) unlink(dir_.File("pushrelay.conf").c_str());
    else WriteSettings(dir_, c.settings, c.mode);
    ASSERT_NO_FATAL_FAILURE(StartRelay());
    ASSERT_TRUE(server_.Send("TN\n"));
    EXPECT_EQ(relay_->Wait(), 1);
    const auto errors = relay_->err.Lines();
    ASSERT_EQ(errors.size(), 1u) << relay_->err.Text();
    EXPECT_TRUE(Follows(errors[0], "0000/00/00 00:00:00 *")) << errors[0];
    EXPECT_NE(errors[0].find(c.fault), std::string::npos) << errors[0];
    EXPECT_EQ(relay_->out.Lines().back(), "received 'TN'");
    server_.Close();
    relay_.reset();
  }
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(RelayTest, StormOfPushesAllAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  ASSERT_NO_FATAL_FAILURE(StartRelay());
  const char* const prefixes[] = {"0200", "0400", "0410"};
  std::string lines;
  std::vector<std::string> expected_paths;
  std::set<std::string> listed;
  for (int i = 0; i < 1000; ++i) {
    const int n = (i * 7) % 255;
    const std::string token = Token(prefixes[n % 3], n);
    lines += Pn(token, "storm " + std::to_string(i));
    if (listed.count(token)) continue;
    expected_paths.push_back("/3/device/" + token);
    if (n % 3 != 0) listed.insert(token);
  }
  ASSERT_TRUE(server_.Send(lines));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(server_.ReadLine(std::chrono::seconds(60)), "NS") << i;
  EXPECT_EQ(server_.ReadLine(std::chrono::milliseconds(100)), std::nullopt);
  ASSERT_TRUE(peer_->WaitForRequests(expected_paths.size()));
  const auto requests = peer_->Requests();
  ASSERT_EQ(requests.size(), expected_paths.size());
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]["path"], expected_paths[i]) << i;
  EXPECT_EQ(peer_->Records("connection").size(), 1u);
}

}  // namespace

namespace {

using namespace relay_test;

// While the relay waits for lines, it calls the push client's upkeep. With
// Debian's libcurl 7.88.1 the HTTP/2 PING that upkeep queues leaves only
// with the next request; the kept connection carries on either way.
TEST_F(RelayTest, IdlePushConnectionIsKeptForTheNextPush) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  PushTimeouts timeouts;
  timeouts.upkeep_ms = 300;
  ASSERT_NO_FATAL_FAILURE(StartRelay(timeouts));
  ASSERT_TRUE(server_.Send(Pn(Token("0200"))));
  ExpectNS();
  // Idle for several upkeep periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const size_t pings_while_idle = peer_->Records("ping").size();
  ASSERT_TRUE(server_.Send(Pn(Token("0200", 1))));
  ExpectNS();
  ASSERT_TRUE(peer_->WaitForRequests(2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (peer_->Records("ping").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(peer_->Records("ping").size(), 1u) << peer_->log();
  std::printf("HTTP/2 PINGs while idle: %zu, after the next request: %zu\n", pings_while_idle,
              peer_->Records("ping").size());
  EXPECT_EQ(peer_->Records("connection").size(), 1u);
}

}  // namespace

namespace {

using namespace relay_test;

// The end of the log, read back: the lines as written, each error line with
// any time stamp, and nothing after them. Which lines are the same reason is
// the rule's own test (wire/push_relay_log_test.cc).
TEST(RelayLog, LogEndsWithTheLinesAsWritten) {
  const RelayLogLine banner{false, "", "Pellora pushrelay Service"};
  const RelayLogLine received{false, "", "received 'TN'"};
  const RelayLogLine missing{true, "2026/12/16 17:00:00 ", "/x/pushrelay.conf: No such file or directory"};
  const RelayLogLine too_open{true, "2026/12/16 17:00:00 ", "/x/pushrelay.conf: mode 0644 is too open"};
  const std::string block =
      "Pellora pushrelay Service\r\nreceived 'TN'\r\n2025/01/02 03:04:05 /x/pushrelay.conf: No such file or "
      "directory\r\n";
  const struct {
    const char* what;
    std::string log;
    std::vector<RelayLogLine> lines;
    bool ends;
  } cases[] = {
      {"the same lines, another time", block, {banner, received, missing}, true},
      {"after earlier lines", "read error\r\nEOF\r\n" + block, {banner, received, missing}, true},
      {"newline ends", "Pellora pushrelay Service\nreceived 'TN'\n", {banner, received}, true},
      {"no lines", "", {}, true},
      {"an empty log", "", {missing}, false},
      {"another reason", block, {banner, received, too_open}, false},
      {"a line after them", block + "EOF\r\n", {banner, received, missing}, false},
      {"more lines than the log", block.substr(block.find("received")), {banner, received, missing}, false},
      {"the error line without a time",
       "received 'TN'\r\n/x/pushrelay.conf: No such file or directory\r\n",
       {received, missing},
       false},
      {"a time before a line that has none", "2025/01/02 03:04:05 received 'TN'\r\n", {received}, false},
      {"a broken time", "2025/01/0x 03:04:05 /x/pushrelay.conf: mode 0644 is too open\r\n", {too_open}, false},
      {"a partial last line", block.substr(0, block.size() - 2), {banner, received, missing}, false},
      {"the end of a longer line", "xPellora pushrelay Service\r\n", {banner}, false},
      {"screen's own line end",
       "Cannot exec '/x/pushrelay': No such file or directory\r\r\n",
       {{false, "", "Cannot exec '/x/pushrelay': No such file or directory"}},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(LogEndsWith(c.log, c.lines), c.ends) << c.what;
}

// A relay the server starts again and again, each time ending for the same
// reason before it works, writes that reason once: nothing while it runs,
// nothing at all when the log already ends with its lines. A new reason, a
// removed log or a relay that works writes again.
TEST_F(RelayTest, AFailureRepeatedAtEachStartIsLoggedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  const std::string good = SettingsText();
  const std::string conf = dir_.File("pushrelay.conf");
  const std::vector<std::string> banner = {"Pellora pushrelay Service\r", "connecting to Pellora\r", "received 'TN'\r"};

  unlink(conf.c_str());
  auto lines = StartAndEnd(1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), banner);
  EXPECT_TRUE(EndsWith(lines, "pushrelay.conf: No such file or directory\r")) << lines.back();
  EXPECT_EQ(StartAndEnd(3), lines) << "the same reason written again";

  WriteSettings(dir_, good, 0644);
  lines = StartAndEnd(3);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(EndsWith(lines, "pushrelay.conf: mode 0644 is too open (0600 or stricter)\r")) << lines.back();

  unlink(log_.c_str());
  lines = StartAndEnd(2);
  ASSERT_EQ(lines.size(), 4u) << "a removed log gets the reason again";
  EXPECT_TRUE(EndsWith(lines, "too open (0600 or stricter)\r")) << lines.back();

  // A relay that works shows its lines as it handles them.
  WriteSettings(dir_, good);
  relay_ = std::make_unique<RelayRun>(server_, conf, PushTimeouts{}, log_);
  ASSERT_TRUE(server_.Accept());
  ASSERT_EQ(server_.ReadLine(), "CLIENT PUSH");
  ASSERT_TRUE(server_.Send("TN\n"));
  ExpectNS();
  ASSERT_TRUE(relay_->out.WaitFor("received 'TN'")) << "the lines of a relay that works are held back";
  EXPECT_EQ(relay_->out.Lines().front(), "Pellora pushrelay Service");
  server_.Close();
  ExpectExit(1, "EOF");
  relay_.reset();
  EXPECT_TRUE(EndsWith(StartAndEnd(0), "EOF\r"));

  // After it, the old reason is news again.
  WriteSettings(dir_, good, 0644);
  EXPECT_TRUE(EndsWith(StartAndEnd(1), "too open (0600 or stricter)\r"));
  EXPECT_TRUE(peer_->WaitForRequests(1));
}

// The relay compares the end of its log, however long the log has grown:
// the lines it ends with are not written again at the next starts.
TEST_F(RelayTest, AFailureAtTheEndOfALongLogIsNotLoggedAgain) {
  unlink(dir_.File("pushrelay.conf").c_str());
  ASSERT_EQ(StartAndEnd(1).size(), 4u);
  std::string earlier;
  while (earlier.size() <= 2 * kRelayLogEnd) earlier += "received 'TN'\r\n";
  const std::string text = earlier + testing_support::ReadFile(log_);
  dir_.Write("pushrelay.log", text);
  StartAndEnd(2);
  EXPECT_EQ(testing_support::ReadFile(log_), text);
}

// A failure that comes back at each start with only what changes by itself
// new (the service's push id, the milliseconds a connection took) is one
// reason, written once. A reason in other words or with another address or
// port is written, once, and the old one again after it.
TEST_F(RelayTest, AFailureRepeatedWithANewPushIdOrTimeIsLoggedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  // The test push goes to a device the peer answers with 500 and a push id
  // of its own each time.
  std::string settings = SettingsText();
  settings.replace(settings.find(kTestToken), kTestToken.size(), Token("0500"));
  WriteSettings(dir_, settings);
  // A push host (its address and port) that is down, each attempt with the
  // time it took.
  int attempts = 0;
  const auto host_down = [&attempts](const std::string& host, const std::string& how) -> PushClientFactory {
    return [&attempts, host, how](const RelaySettings&, const PushTimeouts&, std::unique_ptr<ProviderToken>,
                                  std::string*) {
      PushResult failed;
      failed.error =
          "Failed to connect to " + host + " after " + std::to_string(3062 + 17 * ++attempts) + " ms: " + how;
      return std::make_unique<ScriptedPushClient>(failed);
    };
  };
  const struct {
    const char* what;
    PushClientFactory make_client;  // empty: the peer
    int starts;
    size_t lines;  // the log's lines after them
    std::string last;
  } phases[] = {
      {"500, a new push id each time", {}, 3, 5, "unexpected/unhandled status code, exiting"},
      {"host down, a new time each time", host_down("push.example.net port 443", "Couldn't connect to server"), 3,
       5 + 9, "already retried, exiting"},
      {"host down another way", host_down("198.51.100.7 port 443", "Connection timed out"), 2, 5 + 9 + 9,
       "already retried, exiting"},
      {"another address and port", host_down("198.51.100.9 port 8443", "Connection timed out"), 2, 5 + 9 + 9 + 9,
       "already retried, exiting"},
      {"500 again", {}, 2, 5 + 9 + 9 + 9 + 5, "unexpected/unhandled status code, exiting"},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.what);
    const std::vector<std::string> lines = StartAndEnd(phase.starts, phase.make_client);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_EQ(lines.size(), phase.lines) << text;
    EXPECT_EQ(lines.back(), phase.last + "\r");
  }
  const std::vector<std::string> lines = StartAndEnd(0);
  ASSERT_EQ(lines.size(), 37u);
  EXPECT_TRUE(Follows(lines[3], "500 " + std::string(36, 'X') + " InternalServerError\r")) << lines[3];
  EXPECT_TRUE(Follows(lines[9],
                      "Failed to connect to push.example.net port 443 after 0000 ms: Couldn't connect to "
                      "server\r"))
      << lines[9];
  EXPECT_NE(lines[lines.size() - 2], lines[3]) << "the last 500 with its own push id";
  EXPECT_TRUE(peer_->WaitForRequests(5));
}

}  // namespace
