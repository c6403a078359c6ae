// The real echoresponder inside the test's namespaces. For DNS-SD the test
// builds its own small network: a tmpfs over /run, a peer network namespace
// joined by a veth pair (192.0.2.1 here, 192.0.2.2 there), its own system bus
// and Avahi daemon limited to the veth end, and a browser in the peer
// namespace. Nothing reaches the host's daemons or network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/harness/peer_network.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

// Root of the machine, not a user namespace's mapped root: the Avahi daemon
// will not run in a user namespace.
bool MachineRoot() {
  // The first uid_map line is "inside outside count". Only the initial namespace maps 0 to 0 over
  // the full 4294967295 range, so a user namespace's root fails this check even with uid 0.
  std::ifstream in("/proc/self/uid_map");
  long inside = -1, outside = -1, count = -1;
  in >> inside >> outside >> count;
  return getuid() == 0 && inside == 0 && outside == 0 && count == 4294967295L;
}

// /proc/net/snmp has two lines starting "Udp: ", one of counter names followed by one of values.
// The tokens are paired in order. The leading "Udp:" tokens pair with each other and match no
// name. Returns -1 when the name is not there.
long UdpCounter(const std::string& name) {
  std::ifstream in("/proc/net/snmp");
  std::string header, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (header.empty()) {
      header = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream h(header), v(values);
  std::string key, value;
  while (h >> key && v >> value)
    if (key == name) return std::stol(value);
  return -1;
}

// The test's own network with a DNS-SD daemon, for one test suite.
class DnsSdNetwork {
 public:
  // Order matters. The peer network comes first, then the system bus, whose socket must exist
  // before Avahi starts, since Avahi is started with D-Bus enabled. On any failure, error() says
  // why and false is returned.
  bool Up() {
    if (const std::string failed = BuildPeerNetwork(); !failed.empty()) return Fail(failed);
    // An existing directory is fine; the result is not checked.
    mkdir("/run/dbus", 0755);
    dir_.Write("bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>system</type>\n"
               "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n  </policy>\n"
               "</busconfig>\n");
    // The daemon answers only on wveth0, so it stays on the test's veth end. The raised rate limit
    // keeps announcements made in quick succession by the tests from being throttled.
    dir_.Write("avahi.conf",
               "[server]\nhost-name=wardtest\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=wveth0\n"
               "enable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
               "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    // Both daemons unforked: a forked one would outlive the namespace's shell.
    if (!bus_.StartLogged(
            {SystemTool("dbus-daemon"), "--nofork", "--nopidfile", "--config-file=" + dir_.File("bus.conf")},
            dir_.path(), dir_.File("bus.log")))
      return Fail("cannot start dbus-daemon");
    // Polls every 20 ms for up to 20 s. The final stat alone decides, so a socket that appears
    // right at the deadline still counts.
    const auto deadline = Clock::now() + 20s;
    struct stat st {};
    while (stat("/run/dbus/system_bus_socket", &st) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (stat("/run/dbus/system_bus_socket", &st) != 0) return Fail("the system bus did not come up");
    // Avahi counts as started only once it logs "Server startup complete". Launching the process
    // is not enough.
    if (!avahi_.StartLogged({SystemTool("avahi-daemon"), "-f", dir_.File("avahi.conf"), "--no-chroot", "--no-drop-root",
                             "--no-rlimits"},
                            dir_.path(), dir_.File("avahi.log")) ||
        !avahi_.WaitForOutput("Server startup complete", 30s))
      return Fail("avahi-daemon did not start: " + avahi_.output());
    return true;
  }

  // Stops Avahi before the bus it is a client of. A daemon that never started (pid not above zero)
  // is skipped. The peer network is removed last.
  void Down() {
    for (ChildProcess* daemon : {&avahi_, &bus_}) {
      if (daemon->pid() <= 0) continue;
      daemon->Kill(SIGTERM);
      daemon->Wait(20s);
    }
    RemovePeerNetwork();
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  TempDir dir_;
  ChildProcess bus_, avahi_;
  std::string error_;
};

class EchoResponderDnsSd : public ::testing::Test {
 protected:
  // The network is built once for the whole suite and only with machine root. Without it, network_
  // stays null and each test skips in SetUp. A failed build leaves up_ false, so each test fails
  // with the recorded error.
  static void SetUpTestSuite() {
    if (!MachineRoot()) return;
    network_ = new DnsSdNetwork;
    up_ = network_->Up();
  }
  static void TearDownTestSuite() {
    if (network_ != nullptr) network_->Down();
    delete network_;
    network_ = nullptr;
  }
  void SetUp() override {
    if (!MachineRoot())
      GTEST_SKIP() << "DNS-SD tests need the machine's root: avahi-daemon does not run in a user namespace";
    ASSERT_TRUE(up_) << network_->error();
    // The browser runs in the peer namespace and watches for the echo service type. Waiting for
    // "browsing" means no announcement made after this point can be missed.
    ASSERT_TRUE(browser_.Start({SystemTool("ip"), "netns", "exec", kPeerNs, "/usr/bin/python3", "-u",
                                SourcePath("tests/e2e/dnssd_browser.py"), kPeer, "_pellorartpecho._udp"},
                               "", true));
    ASSERT_TRUE(browser_.WaitForOutput("browsing", 30s)) << browser_.output();
  }
  void TearDown() override {
    // Closes the browser's input, then waits up to 10 s for a browser that was started.
    browser_.CloseStdin();
    if (browser_.pid() > 0) browser_.Wait(10s);
  }
  // Starts the responder and waits until the daemon has its record.
  void StartResponder(ChildProcess& responder, std::vector<std::string> options) {
    // The program path goes first, then the test's options.
    options.insert(options.begin(), ProgramPath("echoresponder"));
    ASSERT_TRUE(responder.StartLogged(options, dir_.path(), dir_.File("echo.log")));
    // "- Port: " ends the published-service block, and the listening line comes after it. Once
    // both are seen, the service is announced and the socket is bound.
    ASSERT_TRUE(responder.WaitForOutput("- Port: ", 30s)) << responder.output();
    ASSERT_TRUE(responder.WaitForOutput("listening on :9000\n", 10s)) << responder.output();
  }
  // The peer namespace's path, used to open sockets on the other side of the veth pair.
  static std::string PeerNs() { return kPeerNsPath; }

  static DnsSdNetwork* network_;
  static bool up_;
  TempDir dir_;
  ChildProcess browser_;
};
DnsSdNetwork* EchoResponderDnsSd::network_ = nullptr;
bool EchoResponderDnsSd::up_ = false;

TEST_F(EchoResponderDnsSd, AnnouncedAndEchoingUntilTerminated) {
  ChildProcess responder;
  StartResponder(responder, {});
  EXPECT_TRUE(browser_.WaitForOutput(
      "added name=Pellora RTPECHO type=_pellorartpecho._udp domain=local. port=9000 txt=txtv=0,lo=1,la=2\n", 30s))
      << browser_.output();
  const std::string log = responder.output();
  for (const char* line : {" Published service:\n", " - Name: Pellora RTPECHO\n", " - Type: _pellorartpecho._udp\n",
                           " - Domain: local.\n", " - Port: 9000\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;

  // The echo goes to port 9000 of the sender's address, not to the sender's own port. So the
  // receiver holds 9000 and the sender uses 40000, and the echo comes from 9000.
  const int receiver = UdpSocket(PeerNs(), kPeer, 9000);
  const int sender = UdpSocket(PeerNs(), kPeer, 40000);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  ASSERT_TRUE(SendTo(sender, kHere, 9000, "twelve bytes"));
  sockaddr_in from{};
  EXPECT_EQ(Receive(receiver, &from), "twelve bytes");
  EXPECT_EQ(ntohs(from.sin_port), 9000);
  // 1500 bytes are sent, but only the first 1024 come back. The 'L' at index 1023 marks the last
  // byte kept.
  std::string big(1500, 'b');
  big[1023] = 'L';
  ASSERT_TRUE(SendTo(sender, kHere, 9000, big));
  EXPECT_EQ(Receive(receiver), big.substr(0, 1024));
  // After the cut datagram, the responder still answers.
  ASSERT_TRUE(SendTo(sender, kHere, 9000, "still there"));
  EXPECT_EQ(Receive(receiver), "still there");
  close(sender);
  close(receiver);

  responder.Kill(SIGTERM);
  EXPECT_EQ(responder.Wait(20s), 0);
  EXPECT_NE(responder.output().find(" Shutting down.\n"), std::string::npos) << responder.output();
  EXPECT_TRUE(browser_.WaitForOutput("removed name=Pellora RTPECHO\n", 30s)) << browser_.output();
}

TEST_F(EchoResponderDnsSd, PortOptionIsOnlyAnnounced) {
  ChildProcess responder;
  // -port changes only the announced port. The echo below is still sent to, and answered on, 9000.
  StartResponder(responder, {"-port", "9100", "-name", "Ward 2 echo"});
  EXPECT_TRUE(browser_.WaitForOutput("added name=Ward 2 echo type=_pellorartpecho._udp domain=local. port=9100 ", 30s))
      << browser_.output();
  const int receiver = UdpSocket(PeerNs(), kPeer, 9000);
  const int sender = UdpSocket(PeerNs(), kPeer, 40000);
  ASSERT_TRUE(SendTo(sender, kHere, 9000, "on 9000"));
  EXPECT_EQ(Receive(receiver), "on 9000");
  close(sender);
  close(receiver);
  responder.Kill(SIGINT);  // the technician's Ctrl-C
  EXPECT_EQ(responder.Wait(20s), 0);
  EXPECT_NE(responder.output().find(" Shutting down.\n"), std::string::npos) << responder.output();
  EXPECT_TRUE(browser_.WaitForOutput("removed name=Ward 2 echo\n", 30s)) << browser_.output();
}

TEST_F(EchoResponderDnsSd, WaitWithdrawsTheRecordAndEnds) {
  ChildProcess responder;
  const auto start = Clock::now();
  // -wait 2 makes the responder end by itself after about 2 s. The 1900 ms lower bound allows for
  // timer rounding, and the record must be withdrawn when it ends.
  StartResponder(responder, {"-wait", "2"});
  EXPECT_TRUE(browser_.WaitForOutput("added name=Pellora RTPECHO ", 30s)) << browser_.output();
  EXPECT_EQ(responder.Wait(30s), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 20s);
  EXPECT_NE(responder.output().find(" Shutting down.\n"), std::string::npos) << responder.output();
  EXPECT_TRUE(browser_.WaitForOutput("removed name=Pellora RTPECHO\n", 30s)) << browser_.output();
}

TEST_F(EchoResponderDnsSd, TakenPortEndsBeforeAnyAnnouncement) {
  const int squatter = UdpSocket("", "0.0.0.0", 9000);
  ASSERT_GE(squatter, 0);
  std::string out;
  EXPECT_EQ(RunProgram({ProgramPath("echoresponder")}, &out, 30s), 1);
  EXPECT_EQ(out, "Error:  listen udp :9000: bind: Address already in use\n");
  // A record would reach the browser within a second or two.
  EXPECT_FALSE(browser_.WaitForOutput("added", 4s)) << browser_.output();
  close(squatter);
}

TEST_F(EchoResponderDnsSd, LocalDatagramIsEchoedOnceThenSilence) {
  ChildProcess responder;
  StartResponder(responder, {});
  const int local = UdpSocket("", "127.0.0.1", 40000);
  // Read before sending, so the difference counts only what follows: the datagram, its echo, and
  // the daemon's multicast.
  const long before = UdpCounter("InDatagrams");
  ASSERT_TRUE(SendTo(local, "127.0.0.1", 9000, "from here"));
  // The datagram and its one echo (to 127.0.0.1:9000, this responder).
  const auto deadline = Clock::now() + 10s;
  while (UdpCounter("InDatagrams") - before < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(UdpCounter("InDatagrams") - before, 2);
  std::this_thread::sleep_for(1s);
  // A bounce would count tens of thousands a second; the daemon's own
  // multicast adds only a few.
  EXPECT_LT(UdpCounter("InDatagrams") - before, 50);
  close(local);
}

TEST_F(EchoResponderDnsSd, LoadFromTenPeerSenders) {
  ChildProcess responder;
  StartResponder(responder, {});
  constexpr int kSenders = 10, kEach = 10000, kSize = 172;
  const int receiver = UdpSocket(PeerNs(), kPeer, 9000);
  ASSERT_GE(receiver, 0);
  // Forces an 8 MiB receive buffer, so echoes arriving in bursts are not lost while the counting
  // thread is between reads.
  int big = 8 << 20;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  std::atomic<long> received{0};
  std::atomic<bool> done{false};
  std::thread counter([&] {
    // The 200 ms timeout makes the blocking recv return often enough for the loop to see done.
    // Only datagrams of exactly kSize bytes are counted.
    timeval tv{0, 200000};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    while (!done || recv(receiver, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      if (recv(receiver, buf, sizeof buf, 0) == kSize) ++received;
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Each sender has its own source port, 41000 + s, and its own fill letter, 'a' + s.
      const int fd = UdpSocket(PeerNs(), kPeer, 41000 + s);
      const std::string data(kSize, static_cast<char>('a' + s));
      for (int i = 0; i < kEach; ++i) {
        SendTo(fd, kHere, 9000, data);
        // Paced near 5,000 a second each: ten loud streams, not a flood
        // that only measures the socket buffers.
        if (i % 5 == 4) std::this_thread::sleep_for(1ms);
      }
      close(fd);
    });
  }
  for (auto& t : senders) t.join();
  // The rate covers the sending time only, not the wait for late echoes that follows.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto wait_until = Clock::now() + 10s;
  while (received < kSenders * kEach && Clock::now() < wait_until) std::this_thread::sleep_for(50ms);
  done = true;
  counter.join();
  close(receiver);
  const long sent = kSenders * kEach;
  // Percent of the 100,000 datagrams not counted. For example, 99,000 received gives 1.00%.
  const double loss = 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
  std::printf("echo load: %ld datagrams of %d bytes from %d senders, %ld echoed, loss %.2f%%, %.0f datagrams/s\n", sent,
              kSize, kSenders, received.load(), loss, static_cast<double>(sent) / seconds);
  // No loss figure is promised: the line above is the measurement. Half
  // lost means the echo itself is broken, not a busy machine.
  EXPECT_LT(loss, 50.0);
}

// The README's check, as a technician types it on another machine of the
// network (the peer namespace), with the responder's address filled in.
TEST_F(EchoResponderDnsSd, ReadmeEchoCheckFromAnotherMachinePrintsTheLineBack) {
  std::string check;
  {
    // Takes the last indented README line containing "sourceport=9000", which is the command a
    // technician copies.
    std::istringstream readme(ReadFile(SourcePath("README.md")));
    for (std::string line; std::getline(readme, line);)
      if (line.find("sourceport=9000") != std::string::npos && line.rfind("    ", 0) == 0) check = line;
  }
  const std::string placeholder = "<PC address>";
  const size_t at = check.find(placeholder);
  ASSERT_NE(at, std::string::npos) << "README.md has no echo check with " << placeholder;
  // The placeholder becomes this side's veth address, kHere, which is the address the peer reaches
  // the responder on.
  check.replace(at, placeholder.size(), kHere);
  ChildProcess responder;
  StartResponder(responder, {});
  std::string out;
  // The command runs under bash in the peer namespace. Its whole output must be the echoed line.
  EXPECT_EQ(RunProgram({SystemTool("ip"), "netns", "exec", kPeerNs, "/bin/bash", "-c", check}, &out, 30s), 0);
  EXPECT_EQ(out, "echo check\n") << check;
}

// Median round trip of 172 bytes across the veth pair; the peer is socat in
// the responder's place, echoing on 9001 to the sender's own port.
TEST_F(EchoResponderDnsSd, RoundTripAgainstSocat) {
  ChildProcess responder;
  StartResponder(responder, {});
  const int receiver = UdpSocket(PeerNs(), kPeer, 9000);
  const int sender = UdpSocket(PeerNs(), kPeer, 40000);
  // The responder echoes to port 9000, so its round trip is measured with a receiver there. socat
  // echoes to the sender's own port, so its round trip is measured with a separate helper on 9001.
  const double ours = MedianRoundTrip(sender, receiver, 9000);
  close(sender);
  close(receiver);
  ChildProcess socat;
  ASSERT_TRUE(socat.StartLogged({SystemTool("socat"), "UDP4-LISTEN:9001,fork,reuseaddr", "PIPE"}, dir_.path(),
                                dir_.File("socat.log")));
  const double peer = SocatRoundTrip(9001, 42000);
  ASSERT_GT(ours, 0);
  ASSERT_GT(peer, 0);
  std::printf("BENCH echo_rtt ours=%.1fus peer=%.1fus ratio=%.2f target=1.2\n", ours, peer, ours / peer);
  EXPECT_LT(ours / peer, 3.0);  // the target is 1.2; a busy machine gets room
}

TEST_F(EchoResponderDnsSd, NameHeldElsewhereIsAnError) {
  ChildProcess holder;
  // With a service name as its last argument, the browser script holds that name in the peer
  // namespace; "holding" means the name is registered.
  ASSERT_TRUE(holder.Start({SystemTool("ip"), "netns", "exec", kPeerNs, "/usr/bin/python3", "-u",
                            SourcePath("tests/e2e/dnssd_browser.py"), kPeer, "_pellorartpecho._udp", "Ward 5 echo"},
                           "", true));
  ASSERT_TRUE(holder.WaitForOutput("holding", 30s)) << holder.output();
  ChildProcess responder;
  ASSERT_TRUE(responder.StartLogged({ProgramPath("echoresponder"), "-name", "Ward 5 echo"}, dir_.path(),
                                    dir_.File("echo.log")));
  // A taken name ends the responder with status 1, and no "Published service:" line may appear.
  EXPECT_EQ(responder.Wait(60s), 1);
  EXPECT_NE(responder.output().find(" Service name collision: \"Ward 5 echo\" is taken on the network\n"),
            std::string::npos)
      << responder.output();
  EXPECT_EQ(responder.output().find("Published service:"), std::string::npos) << responder.output();
  holder.CloseStdin();
  holder.Wait(10s);
}

// Without Avahi and option errors: no peer network needed.
class EchoResponderAlone : public ::testing::Test {};

TEST_F(EchoResponderAlone, RejectedOptionsGiveOneLineAndTheOptions) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error\n"},
      {{"-port", "70000"}, "invalid value \"70000\" for flag -port: out of range 1-65535\n"},
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-name"}, "flag needs an argument: -name\n"},
  };
  // Each bad option must exit with status 2. The first line of output names the error, and the
  // usage text follows. "-h" instead exits 0 with the usage text first.
  for (const auto& [args, line] : cases) {
    std::vector<std::string> argv = {ProgramPath("echoresponder")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunProgram(argv, &out, 30s), 2) << line;
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), line);
    EXPECT_NE(out.find("\nUsage of echoresponder:\n"), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(RunProgram({ProgramPath("echoresponder"), "-h"}, &out, 30s), 0);
  EXPECT_EQ(out.rfind("Usage of echoresponder:\n", 0), 0u) << out;
}

TEST_F(EchoResponderAlone, NoDaemonIsAnError) {
  // A private /run: the host's system bus must not be reached.
  ASSERT_TRUE(MountRunTmpfs());
  std::string out;
  EXPECT_EQ(RunProgram({ProgramPath("echoresponder")}, &out, 30s), 1);
  umount2("/run", MNT_DETACH);
  EXPECT_NE(out.find(" Failed to create the Avahi client: Daemon not running\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Published"), std::string::npos) << out;
}

}  // namespace
