// The echo responder's options, log lines and echo loop, in process on
// loopback (ports other than 9000 so the test can receive the echoes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tools/echo_options.h"
#include "tools/echo_responder.h"

namespace echoresponder {
namespace {

TEST(EchoOptions, DefaultsAndEveryOptionForm) {
  const ParsedOptions none = ParseOptions({});
  ASSERT_EQ(none.outcome, ParsedOptions::Outcome::kRun);
  EXPECT_EQ(none.options.name, "Pellora RTPECHO");
  EXPECT_EQ(none.options.service, "_pellorartpecho._udp");
  EXPECT_EQ(none.options.domain, "local.");
  EXPECT_EQ(none.options.port, 9000);
  EXPECT_EQ(none.options.wait, 0);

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
  EXPECT_EQ(ParseOptions({"-port", "1", "--help"}).outcome, ParsedOptions::Outcome::kHelp);
}

TEST(EchoOptions, UsageNamesEveryOptionWithItsDefaultAndHelp) {
  const std::string usage = Usage();
  for (const char* text :
       {"-name string", "The name for the service. (default \"Pellora RTPECHO\")", "-service string",
        "Set the service type of the new service. (default \"_pellorartpecho._udp\")", "-domain string",
        "Set the network domain. Default should be fine. (default \"local.\")", "-port int",
        "Set the port the service is listening to. (default 9000)", "-wait int",
        "Duration in [s] to publish service for. 0 for infinity\n"})
    EXPECT_NE(usage.find(text), std::string::npos) << text;
}

TEST(EchoLog, LinesCarryDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Logger::Prefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(Logger::Prefix(1797291296), "2026/12/14 23:34:56 ");
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  {
    Logger log(out, [] { return std::time_t{86399}; });
    log.Log("Shutting down.");
  }
  fclose(out);
  EXPECT_STREQ(buf, "1970/01/01 23:59:59 Shutting down.\n");
  free(buf);
}

sockaddr_storage V4(const char* address, int port) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return s;
}

TEST(EchoLoop, OwnAddressesAreLoopbackAndTheInterfaces) {
  EXPECT_TRUE(IsOwnAddress(V4("127.0.0.1", 1)));
  EXPECT_TRUE(IsOwnAddress(V4("127.3.2.1", 1)));
  EXPECT_FALSE(IsOwnAddress(V4("192.0.2.77", 1)));
  sockaddr_storage mapped{};
  auto& six = reinterpret_cast<sockaddr_in6&>(mapped);
  six.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &six.sin6_addr);
  EXPECT_TRUE(IsOwnAddress(mapped));
  inet_pton(AF_INET6, "::1", &six.sin6_addr);
  EXPECT_TRUE(IsOwnAddress(mapped));
  inet_pton(AF_INET6, "2001:db8::5", &six.sin6_addr);
  EXPECT_FALSE(IsOwnAddress(mapped));
}

class EchoLoopTest : public ::testing::Test {
 protected:
  static constexpr int kListen = 19000, kReply = 19001;
  void SetUp() override {
    std::string error;
    fd_ = OpenEchoSocket(kListen, &error);
    ASSERT_GE(fd_, 0) << error;
    wake_ = eventfd(0, EFD_CLOEXEC);
    loop_ = std::thread([this] { RunEcho(fd_, kReply, wake_, shutting_down_, stdout); });
    receiver_ = Bound("127.0.0.1", kReply);
  }
  void TearDown() override {
    shutting_down_ = true;
    const uint64_t one = 1;
    EXPECT_EQ(write(wake_, &one, sizeof one), 8);
    loop_.join();
    close(fd_);
    close(wake_);
    close(receiver_);
  }
  static int Bound(const char* address, int port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage a = V4(address, port);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  }
  static void SendFrom(int s, const std::string& data) {
    const sockaddr_storage to = V4("127.0.0.1", kListen);
    ASSERT_EQ(sendto(s, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)),
              static_cast<ssize_t>(data.size()));
  }
  std::string Receive() {
    char buf[4096];
    const ssize_t n = recv(receiver_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  int fd_ = -1, wake_ = -1, receiver_ = -1;
  std::atomic<bool> shutting_down_{false};
  std::thread loop_;
};

TEST_F(EchoLoopTest, EchoGoesToTheReplyPortWhateverPortItCameFrom) {
  const int sender = Bound("127.0.0.1", 40000);
  SendFrom(sender, "twelve bytes");
  EXPECT_EQ(Receive(), "twelve bytes");
  // Longer than the buffer: the first 1024 bytes come back and the echo goes on.
  std::string big(1500, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  SendFrom(sender, big);
  EXPECT_EQ(Receive(), big.substr(0, 1024));
  SendFrom(sender, "again");
  EXPECT_EQ(Receive(), "again");
  close(sender);
}

TEST_F(EchoLoopTest, DatagramFromOwnReplyPortIsNotEchoed) {
  // Its echo would return to the reply port here and bounce for ever. The
  // datagram after it, from another port, is the first thing echoed.
  SendFrom(receiver_, "from the reply port");
  const int sender = Bound("127.0.0.1", 40001);
  SendFrom(sender, "marker");
  EXPECT_EQ(Receive(), "marker");
  close(sender);
}

TEST_F(EchoLoopTest, IPv6SendersAreEchoedToo) {
  const int receiver = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int sender = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(kReply);
  if (bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(receiver);
    close(sender);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  timeval tv{10, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  a.sin6_port = htons(kListen);
  ASSERT_EQ(sendto(sender, "six", 3, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 3);
  char buf[16];
  EXPECT_EQ(recv(receiver, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "six");
  close(receiver);
  close(sender);
}

TEST(EchoSocket, TakenPortIsAnError) {
  std::string error;
  const int first = OpenEchoSocket(19002, &error);
  ASSERT_GE(first, 0) << error;
  EXPECT_EQ(OpenEchoSocket(19002, &error), -1);
  EXPECT_EQ(error, "listen udp :19002: bind: Address already in use");
  close(first);
}

}  // namespace
}  // namespace echoresponder
