// The echo loop on loopback, written against the tools' system layer so the
// same tests run on Linux and, built for Windows, under Wine (ports other
// than 9000 so the test can receive the echoes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tools/echo_responder.h"
#include "tools/field_net.h"

namespace echoresponder {
namespace {

using fieldnet::Socket;

sockaddr_storage V4(const char* address, int port) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return s;
}

Socket Bound(const char* address, int port) {
  const Socket s = fieldnet::NewSocket(AF_INET, SOCK_DGRAM);
  const sockaddr_storage a = V4(address, port);
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in)), 0);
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
    ASSERT_NE(fd_, fieldnet::kNoSocket) << error;
    ASSERT_TRUE(wake_.ok());
    loop_ = std::thread([this] { RunEcho(fd_, kReply, wake_.socket(), shutting_down_, stdout); });
    receiver_ = Bound("127.0.0.1", kReply);
  }
  void TearDown() override {
    shutting_down_ = true;
    wake_.Notify();
    if (loop_.joinable()) loop_.join();
    fieldnet::Close(fd_);
    fieldnet::Close(receiver_);
  }
  static void SendFrom(Socket s, const std::string& data) {
    const sockaddr_storage to = V4("127.0.0.1", kListen);
    ASSERT_EQ(fieldnet::SendTo(s, data.data(), data.size(), to, sizeof(sockaddr_in)), static_cast<long>(data.size()));
  }
  // The next datagram at the reply port, or "" after ten seconds.
  std::string Receive() {
    if (fieldnet::WaitReadable(&receiver_, 1, 10000) <= 0) return "";
    char buf[4096];
    sockaddr_storage from{};
    fieldnet::SockLen len = sizeof from;
    const long n = fieldnet::ReceiveFrom(receiver_, buf, sizeof buf, &from, &len);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  Socket fd_ = fieldnet::kNoSocket, receiver_ = fieldnet::kNoSocket;
  fieldnet::Waker wake_;
  std::atomic<bool> shutting_down_{false};
  std::thread loop_;
};

TEST_F(EchoLoopTest, EchoGoesToTheReplyPortWhateverPortItCameFrom) {
  const Socket sender = Bound("127.0.0.1", 40000);
  SendFrom(sender, "twelve bytes");
  EXPECT_EQ(Receive(), "twelve bytes");
  // Longer than the buffer: the first 1024 bytes come back and the echo goes on.
  std::string big(1500, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  SendFrom(sender, big);
  EXPECT_EQ(Receive(), big.substr(0, 1024));
  SendFrom(sender, "again");
  EXPECT_EQ(Receive(), "again");
  fieldnet::Close(sender);
}

TEST_F(EchoLoopTest, EchoToAClosedPortDoesNotEndTheLoop) {
  // Nobody listens at the reply port: the refusal that comes back must not
  // end the echo.
  fieldnet::Close(receiver_);
  const Socket sender = Bound("127.0.0.1", 40001);
  SendFrom(sender, "into the void");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  receiver_ = Bound("127.0.0.1", kReply);
  SendFrom(sender, "still here");
  EXPECT_EQ(Receive(), "still here");
  fieldnet::Close(sender);
}

TEST_F(EchoLoopTest, DatagramFromOwnReplyPortIsNotEchoed) {
  // Its echo would return to the reply port here and bounce for ever. The
  // datagram after it, from another port, is the first thing echoed.
  SendFrom(receiver_, "from the reply port");
  const Socket sender = Bound("127.0.0.1", 40002);
  SendFrom(sender, "marker");
  EXPECT_EQ(Receive(), "marker");
  fieldnet::Close(sender);
}

TEST_F(EchoLoopTest, IPv6SendersAreEchoedToo) {
  const Socket receiver = fieldnet::NewSocket(AF_INET6, SOCK_DGRAM);
  const Socket sender = fieldnet::NewSocket(AF_INET6, SOCK_DGRAM);
  sockaddr_storage a{};
  auto& six = reinterpret_cast<sockaddr_in6&>(a);
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  six.sin6_port = htons(kReply);
  if (bind(receiver, reinterpret_cast<const sockaddr*>(&a), sizeof six) != 0) {
    fieldnet::Close(receiver);
    fieldnet::Close(sender);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  six.sin6_port = htons(kListen);
  ASSERT_EQ(fieldnet::SendTo(sender, "six", 3, a, sizeof six), 3);
  char buf[16];
  long n = -1;
  if (fieldnet::WaitReadable(&receiver, 1, 10000) > 0) {
    sockaddr_storage from{};
    fieldnet::SockLen len = sizeof from;
    n = fieldnet::ReceiveFrom(receiver, buf, sizeof buf, &from, &len);
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(buf, n == 3 ? 3 : 0), "six");
  fieldnet::Close(receiver);
  fieldnet::Close(sender);
}

}  // namespace
}  // namespace echoresponder
