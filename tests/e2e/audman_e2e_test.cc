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

#include "tests/harness/modpeer.h"
#include "tests/harness/peer_server.h"
#include "tests/harness/test_support.h"
#include "wire/am_msg.h"

namespace {

using namespace std::chrono_literals;
using modpeer::Frame;
using testing_support::DemoServerWithPeer;
using testing_support::InsideTestNamespace;

AM_MSG DestRequest(int kind, int src_module, int src_port) {
  AM_MSG m;
  // Zeroing the whole record first also zeroes any padding, so the byte-for-byte memcmp of answers
  // against requests later depends only on the fields set here.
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
  // A distinct, non-zero byte per zone (for example 0, 18, 36 for zones 0 to 2), so a reordered or
  // rewritten zone map shows up in the comparison.
  for (int i = 0; i < 32; ++i) m.zones[i] = static_cast<uint8_t>(0x11 * (i % 16) + i);
  m.reserved = 0x01020304;
  m.left_port = -1;
  m.right_port = -1;
  m.pre_announce = 2;
  return m;
}

class AudmanE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InsideTestNamespace()) << "run inside tests/harness/ns_run.sh"; }
  // The audio records module 1 received, in order.
  static std::vector<AM_MSG> Answers(const std::vector<Frame>& frames) {
    std::vector<AM_MSG> out;
    for (const Frame& f : frames) {
      // Keeps only message type 9 frames sent to module 1 whose body is exactly one AM_MSG; frames
      // of any other type or size are skipped.
      if (f.module != 1 || f.header.msgtype != 9 || f.body.size() != sizeof(AM_MSG)) continue;
      AM_MSG m;
      std::memcpy(&m, f.body.data(), sizeof m);
      out.push_back(m);
    }
    return out;
  }

  DemoServerWithPeer demo_;
};

TEST_F(AudmanE2E, RequestsFromAnotherModuleAreRefusedAndItsDropEndsItsAudio) {
  ASSERT_TRUE(demo_.Prepare({101}));
  ASSERT_TRUE(demo_.Start());
  modpeer::Peer& peer = demo_.peer();
  auto Tail = [this] { return demo_.Tail(); };
  ASSERT_TRUE(demo_.AddModule(1));
  // Any frame at all shows the link to module 1 is up before the requests are sent.
  ASSERT_TRUE(peer.WaitFrames([](const auto& f) { return !f.empty(); }, 20s)) << Tail();

  const AM_MSG talk = DestRequest(kAudioPointToPoint, 1, 150);
  const AM_MSG page = DestRequest(kAudioMultipoint, 1, 151);
  // Names module 3 as its source while arriving over module 1's link.
  const AM_MSG not_its_own = DestRequest(kAudioPointToPoint, 3, 152);
  const AM_MSG last = DestRequest(kAudioPointToPoint, 1, 153);
  for (const AM_MSG& m : {talk, page, not_its_own, last})
    ASSERT_TRUE(peer.Send(1, modpeer::MakeFrame(9, 16, 1, 16, 79, &m, sizeof m)));
  // Handled in order: once the last one is answered, every answer is in.
  ASSERT_TRUE(peer.WaitFrames(
      [&](const std::vector<Frame>& frames) {
        // Port 153 belongs to the last request, and requests are answered in order, so its answer
        // means the earlier ones are in too.
        for (const AM_MSG& a : Answers(frames))
          if (a.src_port == 153) return true;
        return false;
      },
      30s))
      << Tail();
  const std::vector<AM_MSG> answers = Answers(peer.Frames());
  ASSERT_EQ(answers.size(), 3u) << "nothing for a request naming another source module";
  const struct {
    const AM_MSG* request;
    int type;
  } expected[] = {{&talk, AUDIO_DEST_FAILURE}, {&page, AUDIO_DEST_IGNORE}, {&last, AUDIO_DEST_FAILURE}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Each answer must equal its request with only the type replaced and the destination module
    // 79; every other byte must match.
    AM_MSG e = *expected[i].request;
    e.type = expected[i].type;
    e.dst_module = 79;
    EXPECT_EQ(std::memcmp(&answers[i], &e, sizeof e), 0);
    EXPECT_EQ(std::memcmp(answers[i].zones, expected[i].request->zones, 32), 0) << "the zone map travels unchanged";
  }

  // Dropping the link makes the server log an AUDIO_NETFAULT_NOTIFY for module 1 going down.
  peer.Hangup(1);
  EXPECT_TRUE(demo_.server().WaitForOutput("AudioManagerTask got AUDIO_NETFAULT_NOTIFY (3) mod 1 down", 60s)) << Tail();
}

}  // namespace
