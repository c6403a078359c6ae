/*
 * Tests the socket helpers for stream and datagram traffic over loopback, and the helpers that
 * build a module's address from a subnet file. ClosedPort, Finalize and Accept set up loopback
 * state and poll the nonblocking connect and accept calls until each is decided or 5 seconds pass.
 * Link builds a listener, client and server through GetServerSock, StartClientSock,
 * CheckForConnect and FinalizeClientSock, in that order. Most tests wrap calls in DebugCapture and
 * compare the logged lines, so the log text is checked as well as the return values.
 * ModuleAddressFile points the data root at a temporary directory and restores the settings and
 * MyModule afterwards.
 */
#include "platform/hv_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/settings.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::TempDir;

// INADDR_LOOPBACK is in host order; htonl gives the network-order form that sockaddr_in,
// SendDgramTo and GetPeerAddress use.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

int LocalPort(int sock) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // -1 when getsockname fails; otherwise the port is turned from network to host order.
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// A loopback port that nothing listens on.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Loopback();
  // Binding to port 0 lets the kernel pick a free port. The socket never listens, so once it is
  // closed, a connect to that port is refused.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int port = LocalPort(s);
  close(s);
  return port;
}

// Polls FinalizeClientSock until the connect is decided (or 5 s pass).
int Finalize(int sock) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int r = 1;
  // FinalizeClientSock answers 1 while the connect is undecided, 0 when it is connected and -1
  // when it failed. The 10 ms poll for writability keeps the loop from spinning while the
  // handshake runs.
  while ((r = FinalizeClientSock(sock)) == 1 && std::chrono::steady_clock::now() < end) {
    pollfd p{sock, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return r;
}

int Accept(int listener, uint32_t* peer, int* port) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int sock = -1;
  // A negative result means nothing is pending yet. sock stays -1 on timeout, because
  // CheckForConnect leaves its out parameter alone when there is no connection.
  while (CheckForConnect(listener, peer, port, &sock) < 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{listener, POLLIN, 0};
    poll(&p, 1, 10);
  }
  return sock;
}

// A connected loopback pair made through the functions under test.
struct Link {
  // -1 marks a slot with no socket. A test that closes a member itself sets it back to -1 so the
  // destructor does not close that number a second time.
  int listener = -1, client = -1, server = -1;
  ~Link() {
    for (int s : {listener, client, server}) {
      if (s >= 0) close(s);
    }
  }
  bool Open() {
    listener = GetServerSock("127.0.0.1", 0);
    if (listener < 0) return false;
    client = StartClientSock("127.0.0.1", LocalPort(listener));
    if (client < 0) return false;
    server = Accept(listener, nullptr, nullptr);
    // The client is finalized only after the server side has accepted. Success needs all three
    // sockets.
    return server >= 0 && Finalize(client) == 0;
  }
};

TEST(StreamSock, ConnectToClosedLoopbackPortIsReportedFailed) {
  DebugCapture cap;
  int port = ClosedPort();
  int sock = StartClientSock("127.0.0.1", port);
  // The entry log line echoes the address and the port as given.
  EXPECT_TRUE(cap.Contains("StartClientSock( 127.0.0.1 , " + std::to_string(port) + " )\n")) << cap.Text();
  // Refused at once or on the poll: either way never reported connected.
  if (sock >= 0) {
    EXPECT_EQ(Finalize(sock), -1);
    // This log line appears when the connect is decided on the poll rather than refused at once.
    EXPECT_TRUE(cap.Contains("select returned 1 w ")) << cap.Text();
    // The failed socket was closed.
    EXPECT_EQ(fcntl(sock, F_GETFD), -1);
  }
}

TEST(StreamSock, ConnectAcceptAndExchangeData) {
  int listener = GetServerSock(nullptr, 0);
  ASSERT_GE(listener, 0);
  // The listener must be nonblocking so that CheckForConnect can return -1 at once instead of
  // waiting.
  EXPECT_NE(fcntl(listener, F_GETFL) & O_NONBLOCK, 0);
  uint32_t peer = 0;
  // -7 is a sentinel, used to show that a call with nothing pending leaves the accepted socket
  // untouched.
  int peer_port = 0, accepted = -7;
  EXPECT_EQ(CheckForConnect(listener, &peer, &peer_port, &accepted), -1);  // nothing pending
  EXPECT_EQ(accepted, -7);

  int client = StartClientSock("127.0.0.1", LocalPort(listener));
  ASSERT_GE(client, 0);
  EXPECT_NE(fcntl(client, F_GETFL) & O_NONBLOCK, 0);
  DebugCapture cap;
  int server = Accept(listener, &peer, &peer_port);
  ASSERT_GE(server, 0);
  // CheckForConnect reports the peer in host order, while GetPeerAddress further down reports it
  // in network order.
  EXPECT_EQ(peer, 0x7F000001u);  // host order
  EXPECT_EQ(peer_port, LocalPort(client));
  EXPECT_NE(fcntl(server, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(cap.Contains("CheckForConnect() got a connection from 127.0.0.1:" + std::to_string(peer_port) +
                           " socket " + std::to_string(server) + "\n"))
      << cap.Text();
  EXPECT_EQ(Finalize(client), 0);

  uint32_t address = 0;
  EXPECT_EQ(GetPeerAddress(client, &address), 0);
  EXPECT_EQ(address, Loopback());  // network order

  char buf[64];
  // CheckPort returns 0 when nothing has arrived on the nonblocking socket, -1 on close or error,
  // and otherwise the number of bytes read.
  EXPECT_EQ(CheckPort(server, buf, sizeof buf), 0);  // nothing yet
  EXPECT_EQ(SendData(client, "hello", 5), 5);
  // The budget is in microseconds, so 1000000 gives ReadAll one second to collect all 5 bytes.
  EXPECT_EQ(ReadAll(server, buf, 5, 1000000), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(SendData(server, "back", 4), 4);
  int n = 0;
  // Up to 500 tries 2 ms apart give the reply about one second to arrive.
  for (int i = 0; i < 500 && n == 0; ++i) {
    n = CheckPort(client, buf, sizeof buf);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // max(n, 0) keeps the length valid if CheckPort returned -1.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(n, 0))), "back");
  EXPECT_EQ(CloseSock(client), 0);
  EXPECT_EQ(CloseSock(server), 0);
  EXPECT_EQ(CloseSock(listener), 0);
}

TEST(StreamSock, KeepAliveSettingsReachTheSocket) {
  Link link;
  ASSERT_TRUE(link.Open());
  // The times are in milliseconds and the kernel keeps seconds. 5000 and 5000 become an idle time
  // and an interval of 5 s each, with a count of 3, as the table below checks.
  ASSERT_EQ(EnableSockKeepAlive(link.client, 5000, 5000), 0);
  struct Option {
    int level, name, value;
  } options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                 {IPPROTO_TCP, TCP_KEEPCNT, 3},
                 {IPPROTO_TCP, TCP_KEEPIDLE, 5},
                 {IPPROTO_TCP, TCP_KEEPINTVL, 5}};
  for (const Option& o : options) {
    int v = -1;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(link.client, o.level, o.name, &v, &len), 0);
    EXPECT_EQ(v, o.value) << o.name;
  }
  // 12000 ms becomes an idle time of 12 s.
  EXPECT_EQ(EnableSockKeepAlive(link.client, 12000, 3000), 0);
  int idle = 0;
  socklen_t len = sizeof idle;
  getsockopt(link.client, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(idle, 12);
  // Under a second rounds to zero seconds, which the system refuses.
  EXPECT_EQ(EnableSockKeepAlive(link.client, 500, 5000), -1);
  // An invalid descriptor makes setsockopt fail, which shows up as -1.
  EXPECT_EQ(EnableSockKeepAlive(-1, 5000, 5000), -1);
}

TEST(StreamSock, BadAddressesAndBusyPortsFail) {
  DebugCapture cap;
  // The octet 300 is out of range, so the text cannot be converted.
  EXPECT_EQ(StartClientSock("127.0.0.300", 5), -1);
  EXPECT_TRUE(cap.Contains("StartClientSock() can't convert address '127.0.0.300'\n")) << cap.Text();
  // Only dotted numeric addresses are accepted; host names such as localhost are not resolved.
  EXPECT_EQ(GetServerSock("localhost", 0), -1);
  EXPECT_TRUE(cap.Contains("GetServerSock: can't convert address 'localhost'\n")) << cap.Text();

  int first = GetServerSock("127.0.0.1", 0);
  ASSERT_GE(first, 0);
  cap.Clear();
  EXPECT_EQ(GetServerSock("127.0.0.1", LocalPort(first)), -1);
  // Error 98 is EADDRINUSE; the line carries both the number and the strerror text.
  EXPECT_TRUE(cap.Contains("error 98 in bind call: Address already in use\n")) << cap.Text();
  close(first);
}

TEST(StreamSock, CheckPortSeesTheGracefulClose) {
  Link link;
  ASSERT_TRUE(link.Open());
  // With the client closed, the server side should see end of stream.
  close(link.client);
  link.client = -1;
  DebugCapture cap;
  char buf[16];
  int r = 0;
  for (int i = 0; i < 500 && r == 0; ++i) {
    r = CheckPort(link.server, buf, sizeof buf);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(r, -1);
  // The close is the only line CheckPort logs here.
  EXPECT_EQ(cap.Text(), "CheckPort() detected graceful close\n");
  cap.Clear();
  EXPECT_EQ(CheckPort(-1, buf, sizeof buf), -1);
  // Error 9 is EBADF, from reading descriptor -1.
  EXPECT_EQ(cap.Text(), "CheckPort() error: 9\n");
}

TEST(StreamSock, ReadAllSpendsItsBudgetInSleepsOfAtMost100Microseconds) {
  Link link;
  ASSERT_TRUE(link.Open());
  struct Case {
    long budget;
    int attempts;
  } cases[] = {{0, 1}, {-5, 1}, {50, 2}, {100, 2}, {101, 3}, {250, 4}, {300, 4}, {301, 5}};
  char buf[8];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    DebugCapture cap;
    // Nothing is sent, so every attempt finds no data and the call times out.
    EXPECT_EQ(ReadAll(link.server, buf, 4, c.budget), -1);
    EXPECT_EQ(ReadAllAttempts(), c.attempts);
    EXPECT_EQ(cap.Text(), "ReadAll() timeout\n");
  }
}

TEST(StreamSock, ReadAllGathersPartsAndSeesClose) {
  Link link;
  ASSERT_TRUE(link.Open());
  // The parts come 5 ms apart, so ReadAll must gather them over several attempts; the check after
  // the join confirms it took more than one.
  std::thread writer([&] {
    for (const char* part : {"ab", "cd", "ef"}) {
      send(link.client, part, 2, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The zeroed 8-byte buffer gives the 6 bytes a terminator for EXPECT_STREQ.
  char buf[8] = {};
  EXPECT_EQ(ReadAll(link.server, buf, 6, 5000000), 6);
  writer.join();
  EXPECT_STREQ(buf, "abcdef");
  EXPECT_GT(ReadAllAttempts(), 1);

  // Two bytes come, then the peer closes: the close ends the read.
  send(link.client, "xy", 2, MSG_NOSIGNAL);
  // SHUT_WR sends end of stream after "xy". ReadAll wants 4 bytes, gets 2, then sees the close and
  // returns -1 rather than the partial count.
  shutdown(link.client, SHUT_WR);
  DebugCapture cap;
  EXPECT_EQ(ReadAll(link.server, buf, 4, 5000000), -1);
  EXPECT_EQ(cap.Text(), "ReadAll() detected graceful close\n");
}

// Pulls the numbers out of the give-up line.
bool ParseRetries(const std::string& log, int* partials, int* errors, int* sent, int* total) {
  // Scanning starts at the give-up line, and all four numbers must parse for the result to be
  // true.
  auto at = log.find("SendData() retries exceeded");
  return at != std::string::npos &&
         sscanf(log.c_str() + at,
                "SendData() retries exceeded, partials %d errors %d, giving up with %d out of %d sent", partials,
                errors, sent, total) == 4;
}

TEST(StreamSock, SendDataGivesUpOnAPeerThatNeverReads) {
  Link link;
  ASSERT_TRUE(link.Open());
  int small = 4096;
  setsockopt(link.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Small buffers on both ends, and a server that never reads, make the send stall almost at once.
  setsockopt(link.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 8 << 20 is 8388608 bytes, far more than the shrunken buffers hold.
  std::vector<char> big(8 << 20, 'z');
  DebugCapture cap;
  EXPECT_EQ(SendData(link.client, big.data(), static_cast<int>(big.size())), -1);
  int partials = 0, errors = 0, sent = 0, total = 0;
  ASSERT_TRUE(ParseRetries(cap.Text(), &partials, &errors, &sent, &total)) << cap.Text();
  // Partial sends and errors together use up the budget of 1000 retries.
  EXPECT_EQ(partials + errors, 1000);
  EXPECT_GT(errors, 0);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, total);
  EXPECT_EQ(total, static_cast<int>(big.size()));
}

TEST(StreamSock, SendDataGivesUpOnAConnectionThatNeverCompletes) {
  // A stream socket that is not connected yet answers every send with
  // ENOTCONN (a local stream socket does so without any network).
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  DebugCapture cap;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SendData(sock, "x", 1), -1);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  std::string log = cap.Text();
  size_t rounds = 0;
  for (size_t at = log.find("SendData() ENOTCONN\n"); at != std::string::npos;
       at = log.find("SendData() ENOTCONN\n", at + 1)) {
    ++rounds;
  }
  // Each ENOTCONN round logs one line, and 2502 rounds are expected before SendData gives up.
  EXPECT_EQ(rounds, 2502u);
  EXPECT_NE(log.find("SendData() giving up on pending connection\n"), std::string::npos);
  // Two 1 ms pauses per round: about 5 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(5000));
  close(sock);
}

TEST(StreamSock, SendDataFailsOnAClosedPeer) {
  Link link;
  ASSERT_TRUE(link.Open());
  close(link.server);
  link.server = -1;
  DebugCapture cap;
  int r = 0;
  // The first send may still be taken before the reset arrives.
  for (int i = 0; i < 100 && r >= 0; ++i) {
    // Up to 100 sends 5 ms apart, stopping at the first failure.
    r = SendData(link.client, "data", 4);
    if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r, -1);
  // The reset from the closed peer is logged under the catch-all error line.
  EXPECT_TRUE(cap.Contains("SendData() unknown error ")) << cap.Text();
}

TEST(StreamSock, CloseSockOnlyLogsFailures) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  DebugCapture cap;
  EXPECT_EQ(CloseSock(sock), 0);  // not connected: shutdown fails
  // Error 107 is ENOTCONN. It is logged, but CloseSock still returns 0.
  EXPECT_EQ(cap.Text(), "shutdown() error: 107 \"Transport endpoint is not connected\"\n");
  cap.Clear();
  EXPECT_EQ(CloseSock(sock), 0);  // already closed
  // On a descriptor that is already closed, both shutdown and close fail with EBADF. Both failures
  // are logged, and the result is still 0.
  EXPECT_EQ(cap.Text(), "shutdown() error: 9 \"Bad file descriptor\"\nclose() error: 9 \"Bad file descriptor\"\n");
}

TEST(DgramSock, SendAndReceiveOnLoopback) {
  DebugCapture cap;
  int rx = GetDgramSock("127.0.0.1", 0);
  ASSERT_GE(rx, 0);
  // GetDgramSock logs the address and port it was asked to bind.
  EXPECT_TRUE(cap.Contains("localhost address is 127.0.0.1:0\n")) << cap.Text();
  int tx = GetDgramSockUnbound();
  ASSERT_GE(tx, 0);
  // Both the bound and the unbound socket must be nonblocking and have SO_BROADCAST set.
  for (int s : {rx, tx}) {
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_EQ(on, 1);
  }
  char buf[32];
  uint32_t sender = 0;
  // ReadDgram returns 0 when no datagram is waiting, and the sender stays 0.
  EXPECT_EQ(ReadDgram(rx, buf, sizeof buf, &sender), 0);  // nothing pending
  EXPECT_EQ(sender, 0u);
  // The address goes in network order and the port in host order.
  EXPECT_EQ(SendDgramTo(tx, Loopback(), LocalPort(rx), "ping", 4), 4);
  int n = 0;
  for (int i = 0; i < 500 && n == 0; ++i) {
    n = ReadDgram(rx, buf, sizeof buf, &sender);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The sender comes back in network order.
  EXPECT_EQ(sender, Loopback());
  // A datagram socket has no connected peer, so the lookup fails.
  EXPECT_EQ(GetPeerAddress(rx, &sender), -1);  // not connected
  close(rx);
  close(tx);
}

TEST(DgramSock, BroadcastOnTheLoopbackSubnet) {
  int rx = GetDgramSock(nullptr, 0);
  ASSERT_GE(rx, 0);
  int tx = GetDgramSockUnbound();
  ASSERT_GE(tx, 0);
  // The result is 64-bit so that -1 can signal failure alongside every 32-bit address; it is cast
  // back down before sending.
  int64_t bcast = GetClassCSubnetBcast("127.0.0.179");
  ASSERT_NE(bcast, -1);
  EXPECT_EQ(SendSubnetDgram(tx, static_cast<uint32_t>(bcast), LocalPort(rx), "all", 3), 3);
  char buf[8];
  uint32_t sender = 0;
  int n = 0;
  for (int i = 0; i < 500 && n == 0; ++i) {
    n = ReadDgram(rx, buf, sizeof buf, &sender);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(n, 3);
  close(rx);
  close(tx);
}

TEST(DgramSock, FailuresAreLogged) {
  DebugCapture cap;
  EXPECT_EQ(GetDgramSock("no.such", 0), -1);
  EXPECT_TRUE(cap.Contains("GetDgramSock: can't convert address 'no.such'\n")) << cap.Text();
  int first = GetDgramSock("127.0.0.1", 0);
  ASSERT_GE(first, 0);
  EXPECT_EQ(GetDgramSock("127.0.0.1", LocalPort(first)), -1);
  EXPECT_TRUE(cap.Contains("error 98 in bind call: Address already in use\n")) << cap.Text();
  close(first);

  struct Case {
    // Both send functions share this signature, so one loop checks each of them.
    int (*send)(int, uint32_t, int, const void*, int);
    const char* line;
  } cases[] = {{SendDgramTo, "Error in SendDgramTo(), sendto(): Bad file descriptor\n"},
               {SendSubnetDgram, "Error in SendSubnetDgram(), sendto(): Bad file descriptor\n"}};
  for (const Case& c : cases) {
    cap.Clear();
    EXPECT_EQ(c.send(-1, Loopback(), 9, "x", 1), -1);
    // Each failure logs a shared sendto line followed by a line naming the function.
    EXPECT_EQ(cap.Text(), std::string("sendto() returned -1\n") + c.line);
  }
  uint32_t sender = 0;
  char buf[4];
  EXPECT_EQ(ReadDgram(-1, buf, sizeof buf, &sender), -1);
  EXPECT_EQ(GetPeerAddress(-1, &sender), -1);
}

TEST(ModuleAddress, ClassCBroadcastOfAnAddress) {
  struct Case {
    const char* address;
    const char* expect;  // nullptr: -1
  } cases[] = {
      {"10.1.2.179", "10.1.2.255"},
      {"127.0.0.179", "127.0.0.255"},
      {"192.168.7.1", "192.168.7.255"},
      {"10.1.2.255", "10.1.2.255"},
      {"10.1.2", nullptr},
      {"10.1.2.256", nullptr},
      {"host", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address ? c.address : "NULL");
    int64_t got = GetClassCSubnetBcast(c.address);
    if (c.expect) {
      // inet_addr gives network order. The expected value is the same three leading octets with a
      // last octet of 255, so an address already ending in 255 maps to itself.
      EXPECT_EQ(got, static_cast<int64_t>(inet_addr(c.expect)));
    } else {
      // Fewer than four octets, an octet above 255, text, an empty string or a null pointer all
      // give -1.
      EXPECT_EQ(got, -1);
    }
  }
}

class ModuleAddressFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetSettings();
    // MyModule is atomic, so it is saved with load and restored with store in TearDown.
    saved_module_ = MyModule.load();
    Settings s = saved_;
    // Only the data root changes, so the subnet file is looked up in the temporary directory.
    s.data_root = dir_.path();
    SetSettings(s);
  }
  void TearDown() override {
    SetSettings(saved_);
    MyModule.store(saved_module_);
  }
  TempDir dir_;
  Settings saved_;
  // The initial 79 is overwritten in SetUp.
  int saved_module_ = 79;
};

TEST_F(ModuleAddressFile, SubnetFileGivesEachModuleItsAddress) {
  struct Case {
    const char* content;  // nullptr: no file
    int module;
    const char* net;   // nullptr: no prefix
    const char* addr;  // nullptr: no address
  } cases[] = {
      {"127.0.0\n", 79, "127.0.0", "127.0.0.179"}, {"127.0.0\n", 1, "127.0.0", "127.0.0.101"},
      {"127.0.0\n", 80, "127.0.0", "127.0.0.180"}, {"127.0.0", 5, "127.0.0", "127.0.0.105"},
      {"127.0.0\n", 0, "127.0.0", nullptr},        {"127.0.0\n", 81, "127.0.0", nullptr},
      {"127.0.300\n", 79, nullptr, nullptr},       {"127.0.-1\n", 79, nullptr, nullptr},
      {"127.0\n", 79, nullptr, nullptr},           {"", 79, nullptr, nullptr},
      {"subnet\n", 79, nullptr, nullptr},          {nullptr, 79, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.content ? c.content : "(no file)") << " module " << c.module);
    // The previous case's file is removed so that a case with no content really has no file.
    unlink(dir_.File("subnet").c_str());
    if (c.content) dir_.Write("subnet", c.content);
    MyModule.store(c.module);
    char net[32] = "unchanged";
    // The buffers start as "unchanged". On success the functions return the buffer they were
    // given; on failure they return nullptr.
    char addr[32] = "unchanged";
    char* got_net = getMyIpNet(net);
    char* got_addr = getMyIpAddr(addr);
    if (c.net) {
      EXPECT_EQ(got_net, net);
      EXPECT_STREQ(net, c.net);
    } else {
      EXPECT_EQ(got_net, nullptr);
    }
    if (c.addr) {
      EXPECT_EQ(got_addr, addr);
      EXPECT_STREQ(addr, c.addr);
    } else {
      EXPECT_EQ(got_addr, nullptr);
    }
  }
}

TEST_F(ModuleAddressFile, PrefixReadIsLogged) {
  dir_.Write("subnet", "127.0.300\n");
  DebugCapture cap;
  char net[16];
  EXPECT_EQ(getMyIpNet(net), nullptr);
  // The line read is logged even when it is then rejected as a prefix.
  EXPECT_EQ(cap.Text(), "getMyIpNet: read 127.0.300\n");
}

}  // namespace
