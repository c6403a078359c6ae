// The field tools' own logic and system layer as built for Windows, run
// under Wine on loopback: the option tables, the firmware path rules, the
// echo loop and the wake-ups it waits on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tools/echo_options.h"
#include "tools/echo_responder.h"
#include "tools/field_net.h"
#include "tools/modflash.h"

namespace {

using fieldnet::Socket;

TEST(WindowsOptions, EchoResponderOptionTable) {
  const echoresponder::ParsedOptions none = echoresponder::ParseOptions({});
  ASSERT_EQ(none.outcome, echoresponder::ParsedOptions::Outcome::kRun);
  EXPECT_EQ(none.options.name, "Pellora RTPECHO");
  EXPECT_EQ(none.options.service, "_pellorartpecho._udp");
  EXPECT_EQ(none.options.domain, "local.");
  EXPECT_EQ(none.options.port, 9000);
  EXPECT_EQ(none.options.wait, 0);
  const echoresponder::ParsedOptions all =
      echoresponder::ParseOptions({"-name", "Ward 3 echo", "-port", "9100", "-wait", "30"});
  EXPECT_EQ(all.options.name, "Ward 3 echo");
  EXPECT_EQ(all.options.port, 9100);
  EXPECT_EQ(all.options.wait, 30);
  EXPECT_EQ(echoresponder::ParseOptions({"-port", "70000"}).error,
            "invalid value \"70000\" for flag -port: out of range 1-65535");
  EXPECT_NE(echoresponder::Usage().find("Duration in [s] to publish service for. 0 for infinity\n"), std::string::npos);
}

TEST(WindowsOptions, ModflashArgumentsAndFolderWithSpacesAndBackslashes) {
  const modflash::CommandLine cl =
      modflash::ParseCommandLine({"-p", "C:\\Firmware files\\ward 3", "10.0.0.5:455:1", "10.0.0.5:457:3"});
  EXPECT_EQ(cl.rom_path, "C:\\Firmware files\\ward 3");
  ASSERT_EQ(cl.targets.size(), 2u);
  EXPECT_TRUE(modflash::ParseTarget(cl.targets[0]).target);
  EXPECT_EQ(modflash::ParseTarget(cl.targets[1]).error, "Unknown module type: 457\n");
  const std::pair<const char*, const char*> paths[] = {
      {"C:\\Firmware files\\ward 3", "C:\\Firmware files\\ward 3\\dq722.r0"},
      {"C:\\Firmware files\\ward 3\\", "C:\\Firmware files\\ward 3\\dq722.r0"},
      {"C:/Firmware files/ward 3", "C:\\Firmware files\\ward 3\\dq722.r0"},
      {"\\\\server\\share\\fw", "\\\\server\\share\\fw\\dq722.r0"},
      {".", "dq722.r0"},
  };
  for (const auto& [folder, joined] : paths) EXPECT_EQ(modflash::JoinPath(folder, "dq722.r0"), joined) << folder;
}

TEST(WindowsNet, WakerWakesAWaitAndClears) {
  fieldnet::Waker waker;
  ASSERT_TRUE(waker.ok());
  const Socket s = waker.socket();
  EXPECT_EQ(fieldnet::WaitReadable(&s, 1, 0), 0);
  waker.Notify();
  EXPECT_EQ(fieldnet::WaitReadable(&s, 1, 5000), 1);
  waker.Clear();
  EXPECT_EQ(fieldnet::WaitReadable(&s, 1, 0), 0);
}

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

class WindowsEcho : public ::testing::Test {
 protected:
  static constexpr int kListen = 19000, kReply = 19001;
  void SetUp() override {
    std::string error;
    fd_ = echoresponder::OpenEchoSocket(kListen, &error);
    ASSERT_NE(fd_, fieldnet::kNoSocket) << error;
    ASSERT_TRUE(wake_.ok());
    loop_ = std::thread([this] { echoresponder::RunEcho(fd_, kReply, wake_.socket(), shutting_down_, stdout); });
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

TEST_F(WindowsEcho, DatagramsComeBackAtTheReplyPortAndLongOnesAreCut) {
  const Socket sender = Bound("127.0.0.1", 40000);
  SendFrom(sender, "twelve bytes");
  EXPECT_EQ(Receive(), "twelve bytes");
  std::string big(1500, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  SendFrom(sender, big);
  EXPECT_EQ(Receive(), big.substr(0, 1024));
  SendFrom(sender, "again");
  EXPECT_EQ(Receive(), "again");
  fieldnet::Close(sender);
}

TEST_F(WindowsEcho, EchoToAClosedPortDoesNotEndTheLoop) {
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

TEST_F(WindowsEcho, DatagramFromOwnReplyPortIsNotEchoed) {
  SendFrom(receiver_, "from the reply port");
  const Socket sender = Bound("127.0.0.1", 40002);
  SendFrom(sender, "marker");
  EXPECT_EQ(Receive(), "marker");
  fieldnet::Close(sender);
}

TEST(WindowsEchoSocket, TakenPortIsAnError) {
  std::string error;
  const Socket first = echoresponder::OpenEchoSocket(19002, &error);
  ASSERT_NE(first, fieldnet::kNoSocket) << error;
  EXPECT_EQ(echoresponder::OpenEchoSocket(19002, &error), fieldnet::kNoSocket);
  EXPECT_EQ(error.rfind("listen udp :19002: bind: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("listen udp :19002: bind: ").size()) << error;
  fieldnet::Close(first);
}

TEST(WindowsLog, LinesCarryLocalDateAndTime) {
  const std::time_t t = 1797291296;
  const std::tm tm = fieldnet::LocalTime(t);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(echoresponder::Logger::Prefix(t), expected);
  EXPECT_EQ(tm.tm_year, 126);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string error;
  if (!fieldnet::Startup(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
