// The module bus of the real server on the demo care home, against the
// project's test peer playing module 1 (192.0.2.101) and module 80
// (192.0.2.180) in a second namespace joined by a veth pair; the server's
// side is 192.0.2.179, its subnet file says 192.0.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/modpeer.h"
#include "tests/harness/peer_server_test.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using modpeer::Frame;
using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::LineClient;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::ReceiverEvent;

constexpr uint16_t kEventPort = 50070;
const std::string kTimediffFile = "/usr/local/kv742/data/timediff";

class ModbusE2E : public testing_support::PeerServerTest {
 protected:
  void TearDown() override {
    PeerServerTest::TearDown();
    unlink(kTimediffFile.c_str());
  }

  static int Count(const std::vector<Frame>& frames, int module, int msgtype, int code) {
    int n = 0;
    for (const Frame& f : frames) n += f.module == module && f.header.msgtype == msgtype && f.Code() == code;
    return n;
  }
  const Frame* Find(const std::vector<Frame>& frames, int module, int msgtype, int code) {
    for (const Frame& f : frames)
      if (f.module == module && f.header.msgtype == msgtype && f.Code() == code) return &f;
    return nullptr;
  }
  // The newest presence record heard on a port.
  modpeer::HeardPresence Latest(int port) {
    modpeer::HeardPresence last;
    for (const modpeer::HeardPresence& h : peer_->PresenceHeard())
      if (h.port == port) last = h;
    return last;
  }
  // Waits until the presence records carry `offset` seconds over real time.
  bool WaitPresenceOffset(int offset, std::chrono::milliseconds timeout) {
    const size_t seen = peer_->PresenceHeard().size();
    return peer_->WaitPresence(
        [&](const auto& heard) {
          if (heard.size() <= seen) return false;
          const int diff = heard.back().record.words[9] - static_cast<int>(time(nullptr));
          return diff >= offset - 1 && diff <= offset + 1;
        },
        timeout);
  }
};

TEST_F(ModbusE2E, PresenceDialAcceptCallsTimeAndASilentModule) {
  ASSERT_TRUE(MakePeer({101, 180}, {50051, 50052}));
  peer_->Start();
  // Module 80 belongs to this site too: only recorded modules are let in.
  work_.Write("default.tbl", DemoFile("default.tbl") + "\nTABLE Module\nRECORD 80 0 0 0 \"\" \"Test controller\"\n");
  StartServer();

  // The presence record, byte for byte, on both ports of the broadcast.
  ASSERT_TRUE(peer_->WaitPresence(
      [](const auto& heard) {
        bool a = false, b = false;
        for (const auto& h : heard) (h.port == 50051 ? a : b) = true;
        return a && b;
      },
      30s))
      << Tail();
  const modpeer::HeardPresence first = Latest(50051);
  ASSERT_EQ(first.length, 40);
  EXPECT_EQ(ntohl(first.sender), (192u << 24) | (2u << 8) | 179u);
  const uint32_t checksum = static_cast<uint32_t>(first.record.words[3]);
  const int32_t expected[9] = {79, 470, 10929545, static_cast<int32_t>(checksum), 0, 0, 3, 0, 0};
  for (const int port : {50051, 50052}) {
    const modpeer::HeardPresence h = Latest(port);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(h.record.words[i], expected[i]) << "port " << port << " word " << i;
    EXPECT_EQ(modpeer::EncodePresence(h.record), h.bytes);
  }
  EXPECT_NE(server_.output().find("Module Bus starting now that database global checksum is ready."),
            std::string::npos);

  // Module 1 announces itself and is dialled with the exact handshake.
  const modpeer::Peer::ModuleOptions one = modpeer::Peer::At("192.0.2", 1, checksum);
  ASSERT_TRUE(peer_->AddModule(one, true));
  ASSERT_TRUE(peer_->WaitFrames([](const auto& f) { return !f.empty(); }, 20s)) << Tail();
  const Frame hello = peer_->Frames()[0];
  EXPECT_EQ(std::string(hello.body.begin(), hello.body.end()), modpeer::Handshake(79, checksum));
  const int64_t up_at = hello.at_us;
  ASSERT_TRUE(peer_->WaitFrames([&](const auto& f) { return Count(f, 1, 0, 1775) > 0; }, 20s)) << Tail();
  const std::vector<Frame> asked = peer_->Frames();  // Find points into it
  const Frame* ask = Find(asked, 1, 0, 1775);
  EXPECT_EQ(ask->header.dst_queue, 9);
  EXPECT_EQ(ask->header.src_module, 79);
  // The wait starts in the server before its handshake leaves: a sanitizer
  // build sends that handshake later (the race detector's up to a second).
  EXPECT_GE(ask->at_us - up_at, 3500000 - (testing_support::kSlowBuild - 1) * 250000);
  EXPECT_LE(ask->at_us - up_at, 8000000);
  const std::string record = Ask("select ready type ip from module where modnum = 1");
  EXPECT_NE(record.find("1 470 \"192.0.2.101\""), std::string::npos) << record;

  // Module 80 dials in and is accepted.
  ASSERT_TRUE(peer_->AddModule(modpeer::Peer::At("192.0.2", 80, checksum), false));
  ASSERT_TRUE(peer_->Dial(80, modpeer::Handshake(80, checksum)));
  ASSERT_TRUE(server_.WaitForOutput("Modbus got a connection message from module 80", 20s)) << Tail();

  // Idle with both connected: the server's share of a core over 10 s.
  auto cpu_ticks = [&] {
    std::istringstream stat(ReadFile("/proc/" + std::to_string(server_.pid()) + "/stat"));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return ticks;
  };
  const long before = cpu_ticks();
  std::this_thread::sleep_for(10s);
  const double idle =
      100.0 * static_cast<double>(cpu_ticks() - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 10.0;
  RecordProperty("idle_cpu_percent_two_peers", std::to_string(idle));
  std::printf("modbus e2e: idle with two peers %.2f%% of a core\n", idle);

  // A call on the server reaches both, as its start and then its end.
  LineClient receiver;
  ASSERT_TRUE(receiver.Connect(kEventPort, 20s));
  ASSERT_TRUE(receiver.Send("CLIENT INOVONICS\n"));
  const auto alarm_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));
  ASSERT_TRUE(
      peer_->WaitFrames([&](const auto& f) { return Count(f, 1, 1, 307) == 1 && Count(f, 80, 1, 307) == 1; }, 20s))
      << Tail();
  const std::vector<Frame> started = peer_->Frames();  // Find points into it
  const Frame* start = Find(started, 80, 1, 307);
  ASSERT_EQ(start->body.size(), 73u);
  EXPECT_EQ(start->header.dst_module, 80);
  EXPECT_EQ(start->body[20], 79);                 // source module
  std::this_thread::sleep_until(alarm_at + 16s);  // the pull cord's reset keep-out
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOff", 4200103)));
  ASSERT_TRUE(
      peer_->WaitFrames([&](const auto& f) { return Count(f, 1, 1, 308) == 1 && Count(f, 80, 1, 308) == 1; }, 20s))
      << Tail();

  // TimeSet from module 1 to this server's Central device: 2 s away changes
  // nothing, 30 s away moves the presence time and the saved offset.
  const int offset = Latest(50052).record.words[9] - static_cast<int>(time(nullptr));
  const std::string saved = ReadFile(kTimediffFile);
  auto time_set = [&](int32_t t) {
    uint8_t e[40] = {};
    const int32_t code = 306;
    memcpy(e, &code, 4);
    memcpy(e + 16, &t, 4);
    e[20] = 1;   // source module
    e[25] = 79;  // destination module, type (Central), line, address
    e[26] = 100;
    e[27] = 255;
    e[28] = 255;
    e[24] = 2;
    return peer_->Send(1, modpeer::MakeFrame(0, 9, 1, 9, 79, e, 40));
  };
  ASSERT_TRUE(time_set(static_cast<int32_t>(time(nullptr)) + offset + 2));
  ASSERT_TRUE(server_.WaitForOutput("Modbus TimeSet", 10s)) << Tail();
  ASSERT_TRUE(WaitPresenceOffset(offset, 5s));
  EXPECT_EQ(ReadFile(kTimediffFile), saved);
  EXPECT_EQ(server_.output().find("Modbus updating time delta"), std::string::npos);
  ASSERT_TRUE(time_set(static_cast<int32_t>(time(nullptr)) + offset + 30));
  ASSERT_TRUE(server_.WaitForOutput("Modbus updating time delta", 10s)) << Tail();
  EXPECT_TRUE(WaitPresenceOffset(offset + 30, 5s));
  const int saved_offset = atoi(ReadFile(kTimediffFile).c_str());
  EXPECT_GE(saved_offset, offset + 29);
  EXPECT_LE(saved_offset, offset + 31);

  // Module 1 falls silent (no presence, no keep-alive): dropped after 20 s,
  // its FaultNetwork 10 s later.
  LineClient writer;
  ASSERT_TRUE(writer.Connect(kEventPort, 20s));
  ASSERT_TRUE(writer.Send("CLIENT EVENTWRITER\n"));
  peer_->SetPresence(1, false);
  peer_->SetKeepAlive(1, false);
  const auto silent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer_->WaitClosed(1, 40s)) << Tail();
  const auto dropped = std::chrono::steady_clock::now() - silent_at;
  EXPECT_GE(dropped, 18s);
  EXPECT_LE(dropped, 24s);
  EXPECT_NE(server_.output().find("Modbus: rx timeout for module 1, disconnecting"), std::string::npos);
  // FaultNetwork (0) of module 1's ambassador; other faults may come first.
  std::string line;
  bool found = false;
  while (!found && writer.WaitForLine("NETEVTMSG FaultStart ", &line, 30s)) {
    std::istringstream words(line);
    std::string w[7];
    for (std::string& x : w) words >> x;
    found = w[2] == "0" && w[6] == "1";
  }
  ASSERT_TRUE(found) << Tail();
  const auto fault_after = std::chrono::steady_clock::now() - silent_at - dropped;
  EXPECT_GE(fault_after, 8s) << line;
  EXPECT_LE(fault_after, 14s) << line;
  // Module 80, still talking, stays.
  EXPECT_TRUE(peer_->Connected(80));
}

// A host on the address of module 5, which the site does not have, is never
// dialled, so nothing it would send reaches the server. Module 80,
// which the site has but no ambassador follows, leaves: the audio manager
// is told once, its FaultNetwork follows 10 s later and ends when it is
// back.
TEST_F(ModbusE2E, AnUnrecordedModuleIsNotDialledAndModule80LeavingRaisesItsNetworkFault) {
  ASSERT_TRUE(MakePeer({105, 180}));
  peer_->Start();
  work_.Write("default.tbl", DemoFile("default.tbl") + "\nTABLE Module\nRECORD 80 0 0 0 \"\" \"Test controller\"\n");
  StartServer();
  ASSERT_TRUE(peer_->WaitPresence([](const auto& heard) { return !heard.empty(); }, 30s)) << Tail();
  const uint32_t checksum = static_cast<uint32_t>(Latest(50051).record.words[3]);

  ASSERT_TRUE(peer_->AddModule(modpeer::Peer::At("192.0.2", 5, checksum), true));
  ASSERT_TRUE(server_.WaitForOutput("Modbus refusing module 5: it has no Module record\n", 20s)) << Tail();
  std::this_thread::sleep_for(3s);  // three more presence records
  EXPECT_FALSE(peer_->Connected(5));
  EXPECT_EQ(server_.output().find("Connecting out to module 5\n"), std::string::npos);

  LineClient writer;
  ASSERT_TRUE(writer.Connect(kEventPort, 20s));
  ASSERT_TRUE(writer.Send("CLIENT EVENTWRITER\n"));
  ASSERT_TRUE(peer_->AddModule(modpeer::Peer::At("192.0.2", 80, checksum), false));
  ASSERT_TRUE(peer_->Dial(80, modpeer::Handshake(80, checksum)));
  ASSERT_TRUE(server_.WaitForOutput("Modbus got a connection message from module 80", 20s)) << Tail();
  std::this_thread::sleep_for(1s);
  peer_->Hangup(80);
  const auto gone_at = std::chrono::steady_clock::now();
  const std::string told = "AudioManagerTask got AUDIO_NETFAULT_NOTIFY (3) mod 80 down";
  ASSERT_TRUE(server_.WaitForOutput(told, 20s)) << Tail();
  // Module 80's FaultNetwork (0); other faults may come first.
  auto wait_fault = [&](const std::string& what) {
    std::string line;
    while (writer.WaitForLine("NETEVTMSG " + what + " ", &line, 30s)) {
      std::istringstream words(line);
      std::string w[7];
      for (std::string& x : w) words >> x;
      if (w[2] == "0" && w[6] == "80") return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_fault("FaultStart")) << Tail();
  const auto fault_after = std::chrono::steady_clock::now() - gone_at;
  EXPECT_GE(fault_after, 8s);
  EXPECT_LE(fault_after, 14s);
  size_t count = 0;
  for (size_t at = 0; (at = server_.output().find(told, at)) != std::string::npos; at += told.size()) ++count;
  EXPECT_EQ(count, 1u) << "told once per departure";

  ASSERT_TRUE(peer_->Dial(80, modpeer::Handshake(80, checksum)));
  EXPECT_TRUE(wait_fault("FaultEnd")) << Tail();
}

// Locks end with their holders. A lock that a requester of module 1 took
// here is released when module 1 leaves; a console client's "net lock" on
// module 1 is released there when the client goes.
TEST_F(ModbusE2E, LocksOfAModuleThatLeavesAndOfAConsoleThatGoesAreReleased) {
  ASSERT_TRUE(MakePeer({101}, {50052}));
  // Module 1's database answers every statement with its lock taken.
  peer_->rules.Add({2, 8, -1, [](const Frame& f) {
                      const char answer[] = "1 OK: Transmitter lock acquired";
                      Frame a = modpeer::MakeFrame(3, 8, 1, f.header.src_queue, f.header.src_module, answer,
                                                   static_cast<int>(sizeof answer));
                      a.header.dst_tag1 = f.header.src_tag1;
                      a.header.dst_tag2 = f.header.src_tag2;
                      return std::vector<Frame>{a};
                    }});
  peer_->Start();
  StartServer();
  ASSERT_TRUE(ConnectModules({1}));
  // Module 1 takes "net" statements once its ambassador has it ready.
  auto ready = [&] { return Ask("select ready from module where modnum = 1").rfind("1 ", 0) == 0; };
  const auto ready_by = std::chrono::steady_clock::now() + 30s;
  while (!ready() && std::chrono::steady_clock::now() < ready_by) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(ready()) << Ask("select ready from module where modnum = 1") << Tail();

  // A console client's "net lock" reaches module 1; when the client quits,
  // module 1 is told "unlockall" for it.
  {
    testing_support::ConsoleClient console;
    ASSERT_TRUE(console.Connect(kConfigPort, 20s));
    console.ReadUntilEnd("config> ");
    ASSERT_TRUE(console.Send("net lock Transmitter\n"));
    EXPECT_NE(console.ReadUntilEnd("\nconfig> ").find("01 OK: Transmitter lock acquired"), std::string::npos) << Tail();
    peer_->ClearFrames();
    ASSERT_TRUE(console.Send("quit\n"));
    EXPECT_TRUE(console.WaitClosed(10s));
  }
  auto release_of = [](const Frame& f) {
    const std::string body(f.body.begin(), f.body.end());
    return f.module == 1 && f.header.msgtype == 2 && body.rfind("1 18 79 0 ", 0) == 0 &&
           body.find(" unlockall") != std::string::npos;
  };
  ASSERT_TRUE(peer_->WaitFrames(
      [&](const auto& frames) {
        for (const Frame& f : frames)
          if (release_of(f)) return true;
        return false;
      },
      10s))
      << Tail();
  for (const Frame& f : peer_->Frames()) {
    if (!release_of(f)) continue;
    EXPECT_EQ(f.header.src_queue, 10);
    EXPECT_EQ(f.header.src_module, 79);
    EXPECT_EQ(f.header.dst_queue, 8);
  }

  // A requester of module 1 (queue 18, tag 3) takes the Patient lock here.
  const char lock[] = "1 lock Patient";
  Frame request = modpeer::MakeFrame(2, 18, 1, 8, 79, lock, static_cast<int>(sizeof lock));
  request.header.src_tag2 = 3;
  ASSERT_TRUE(peer_->Send(1, request));
  ASSERT_TRUE(peer_->WaitFrames(
      [](const auto& frames) {
        for (const Frame& f : frames) {
          const std::string body(f.body.begin(), f.body.end());
          if (f.header.msgtype == 3 && f.header.dst_tag2 == 3 && body.rfind("1 OK: Patient lock acquired", 0) == 0)
            return true;
        }
        return false;
      },
      10s))
      << Tail();
  EXPECT_NE(Ask("lock Patient").find("ERROR: Patient lock in use elsewhere"), std::string::npos);
  // Module 1 leaves: its lock goes with it.
  peer_->SetPresence(1, false);
  peer_->Hangup(1);
  ASSERT_TRUE(server_.WaitForOutput("ReleaseModuleLocks: module 1 left, Patient lock of 18:1:0:3 released", 30s))
      << Tail();
  EXPECT_NE(Ask("lock Patient").find("OK: Patient lock acquired"), std::string::npos) << Tail();
}

TEST_F(ModbusE2E, PortTakenStopsTheServerWithItsTwoLines) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(50050);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, work_.path(), work_.File("server.log")));
  EXPECT_EQ(server_.Wait(60s), 1) << Tail();
  EXPECT_NE(server_.output().find("Error getting server socket\n"), std::string::npos) << Tail();
  EXPECT_NE(server_.output().find("Module Bus Initialization Error\n"), std::string::npos) << Tail();
  // The image on disk is whole: the server loads it again.
  close(fd);
  ChildProcess again;
  ASSERT_TRUE(again.StartLogged({ProgramPath("wardserver")}, work_.path(), work_.File("again.log")));
  EXPECT_TRUE(again.WaitForOutput("Module Bus starting now", 60s)) << again.output();
  again.Kill(SIGTERM);
  EXPECT_EQ(again.Wait(30s), 0);
}

TEST(ModpeerProgram, BadArgumentsExitTwoWithTheUsageLine) {
  ASSERT_TRUE(InsideTestNamespace());
  const std::string program = ProgramPath("../tests/harness/modpeer");
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--module", "0", "--address", "127.0.0.101", "--server", "127.0.0.1"},
      {"--module", "81", "--address", "127.0.0.101", "--server", "127.0.0.1"},
      {"--module", "1", "--server", "127.0.0.1"},
      {"--module", "1", "--address", "127.0.0.101", "--server", "127.0.0.1", "--listen", "--dial"},
      {"--module", "1", "--address", "127.0.0.101", "--server", "127.0.0.1", "--seconds", "x"},
      {"--bogus"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(testing_support::RunProgram(argv, &output, 10s), 2) << argv.size();
    EXPECT_NE(output.find("usage: modpeer"), std::string::npos) << output;
  }
  std::string output;
  EXPECT_EQ(testing_support::RunProgram(
                {program, "--module", "1", "--address", "127.0.0.1", "--server", "127.0.0.1", "--seconds", "1"},
                &output, 20s),
            0)
      << output;
}

}  // namespace
