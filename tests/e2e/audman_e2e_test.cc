// The real server's audio manager on the demo care home, asked by the
// project's test peer playing module 1 (192.0.2.101) over a veth pair: this
// server has no stations and joins no other module's page, so it answers
// every request from elsewhere with a refusal.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "interfaces/am_msg.h"
#include "tests/harness/modpeer.h"
#include "tests/harness/test_support.h"

namespace {

using namespace std::chrono_literals;
using modpeer::Frame;
using testing_support::ChildProcess;
using testing_support::InsideTestNamespace;
using testing_support::ProgramPath;
using testing_support::ReadFile;
using testing_support::SourcePath;
using testing_support::TempDir;

const std::string kSubnetFile = "/usr/local/kv742/data/subnet";

AM_MSG DestRequest(int kind, int src_module, int src_port) {
  AM_MSG m;
  std::memset(&m, 0, sizeof m);
  m.type = AUDIO_DEST_REQUEST;
  m.kind = kind;
  m.argument = 42;
  m.mode = kAudioSourceSends;
  m.media_port = 1;
  m.src_type = 150;
  m.src_module = src_module;
  m.src_port = src_port;
  m.src_address = 0;
  m.dst_type = 255;
  m.dst_module = 79;
  m.dst_port = 7;
  m.all_zones = 0;
  for (int i = 0; i < 32; ++i) m.zones[i] = static_cast<uint8_t>(0x11 * (i % 16) + i);
  m.reserved = 0x01020304;
  m.left_port = -1;
  m.right_port = -1;
  m.pre_announce = 2;
  return m;
}

class AudmanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh";
    work_.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
    work_.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    server_.Kill(SIGTERM);
    server_.Wait(30s);
    unlink(kSubnetFile.c_str());
  }
  std::string Tail() {
    const std::string& out = server_.output();
    return out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  }
  // The audio records module 1 received, in order.
  static std::vector<AM_MSG> Answers(const std::vector<Frame>& frames) {
    std::vector<AM_MSG> out;
    for (const Frame& f : frames) {
      if (f.module != 1 || f.header.msgtype != 9 || f.body.size() != sizeof(AM_MSG)) continue;
      AM_MSG m;
      std::memcpy(&m, f.body.data(), sizeof m);
      out.push_back(m);
    }
    return out;
  }

  TempDir work_;
  ChildProcess server_;
  modpeer::VethNamespace ns_;
  std::unique_ptr<modpeer::Peer> peer_;
};

TEST_F(AudmanE2E, RequestsFromAnotherModuleAreRefusedAndItsDropEndsItsAudio) {
  FILE* subnet = fopen(kSubnetFile.c_str(), "w");
  ASSERT_NE(subnet, nullptr);
  fputs("192.0.2\n", subnet);
  fclose(subnet);
  ASSERT_TRUE(ns_.Create("192.0.2", {101})) << ns_.error();
  peer_ = std::make_unique<modpeer::Peer>("192.0.2.179", "192.0.2.255", ns_.Factory());
  ASSERT_TRUE(peer_->HearPresence(50051));
  peer_->Start();
  ASSERT_TRUE(server_.StartLogged({ProgramPath("wardserver")}, work_.path(), work_.File("server.log")));
  ASSERT_TRUE(server_.WaitForOutput("Initialization Complete.", 60s)) << Tail();
  ASSERT_TRUE(server_.WaitForOutput("Starting AudioManagerTask()", 30s)) << Tail();
  ASSERT_TRUE(peer_->WaitPresence([](const auto& heard) { return !heard.empty(); }, 30s)) << Tail();
  const uint32_t checksum = static_cast<uint32_t>(peer_->PresenceHeard()[0].record.words[3]);

  modpeer::Peer::ModuleOptions one;
  one.module = 1;
  one.address = "192.0.2.101";
  one.checksum = checksum;
  ASSERT_TRUE(peer_->AddModule(one, true));
  ASSERT_TRUE(peer_->WaitFrames([](const auto& f) { return !f.empty(); }, 20s)) << Tail();

  const AM_MSG talk = DestRequest(kAudioPointToPoint, 1, 150);
  const AM_MSG page = DestRequest(kAudioMultipoint, 1, 151);
  const AM_MSG not_its_own = DestRequest(kAudioPointToPoint, 3, 152);
  const AM_MSG last = DestRequest(kAudioPointToPoint, 1, 153);
  for (const AM_MSG& m : {talk, page, not_its_own, last})
    ASSERT_TRUE(peer_->Send(1, modpeer::MakeFrame(9, 16, 1, 16, 79, &m, sizeof m)));
  // Handled in order: once the last one is answered, every answer is in.
  ASSERT_TRUE(peer_->WaitFrames(
      [&](const std::vector<Frame>& frames) {
        for (const AM_MSG& a : Answers(frames))
          if (a.src_port == 153) return true;
        return false;
      },
      30s))
      << Tail();
  const std::vector<AM_MSG> answers = Answers(peer_->Frames());
  ASSERT_EQ(answers.size(), 3u) << "nothing for a request naming another source module";
  const struct {
    const AM_MSG* request;
    int type;
  } expected[] = {{&talk, AUDIO_DEST_FAILURE}, {&page, AUDIO_DEST_IGNORE}, {&last, AUDIO_DEST_FAILURE}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    AM_MSG e = *expected[i].request;
    e.type = expected[i].type;
    e.dst_module = 79;
    EXPECT_EQ(std::memcmp(&answers[i], &e, sizeof e), 0);
    EXPECT_EQ(std::memcmp(answers[i].zones, expected[i].request->zones, 32), 0) << "the zone map travels unchanged";
  }

  peer_->Hangup(1);
  EXPECT_TRUE(server_.WaitForOutput("AudioManagerTask got AUDIO_NETFAULT_NOTIFY (3) mod 1 down", 60s)) << Tail();
}

}  // namespace
