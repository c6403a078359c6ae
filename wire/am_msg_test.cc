/*
 * Tests the AM_MSG layout, its byte-order conversion and the two answer helpers. The layout test
 * writes every field and reads each word back at its raw offset. The byte-order test fills a
 * record with words that name their own position, checks which ones were reversed, and checks that
 * converting back restores every byte.
 */
#include "wire/am_msg.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const unsigned char* Raw(const void* p) { return static_cast<const unsigned char*>(p); }

// Word k holds 0x01020300 + k: each byte tells where it came from.
AM_MSG Numbered() {
  // Left uninitialised because every byte is written below.
  AM_MSG m;
  auto* b = reinterpret_cast<unsigned char*>(&m);
  for (int offset = 0; offset < kAmMsgSize; offset += 4) {
    // Stored in host order, so after htonl a swapped word k reads 01 02 03 k in memory on any
    // host.
    int32_t w = 0x01020300 + offset / 4;
    std::memcpy(b + offset, &w, 4);
  }
  // Overwrites words 17-24 with a byte pattern so the zone map can be compared byte for byte.
  for (int i = 0; i < 32; ++i) m.zones[i] = static_cast<uint8_t>(0xA0 + i);
  return m;
}

TEST(AmMsgLayout, EveryWordSitsAtItsOffset) {
  AM_MSG m{};
  // AUDIO_DEST_CONNECT is 7 and kAudioBothWays is 17, the values the word table expects at offsets
  // 0 and 16.
  m.type = AUDIO_DEST_CONNECT;
  m.kind = kAudioMultipoint;
  m.argument = 3;
  m.hold = 1;
  m.mode = kAudioBothWays;
  m.media_port = 9004;
  m.src_type = 120;
  m.src_module = 79;
  m.src_port = 150;
  m.src_address = 0;
  m.src_side = 2;
  m.dst_type = 255;
  m.dst_module = 5;
  m.dst_port = 1;
  m.dst_address = 17;
  m.dst_side = 0;
  m.all_zones = 1;
  m.zones[0] = 0xEE;
  m.zones[31] = 0xDD;
  m.reserved = 77;
  m.left_module = -1;
  m.left_port = -106;
  m.right_module = 12;
  m.right_port = 4;
  m.pre_announce = 1;
  const struct {
    int offset;
    int32_t value;
  } words[] = {{0, 7},    {4, 1},    {8, 3},    {12, 1},     {16, 17},  {20, 9004}, {24, 120}, {28, 79},
               {32, 150}, {36, 0},   {40, 2},   {44, 255},   {48, 5},   {52, 1},    {56, 17},  {60, 0},
               {64, 1},   {100, 77}, {104, -1}, {108, -106}, {112, 12}, {116, 4},   {120, 1}};
  for (const auto& w : words) {
    int32_t v;
    std::memcpy(&v, Raw(&m) + w.offset, 4);
    EXPECT_EQ(v, w.value) << w.offset;
  }
  EXPECT_EQ(Raw(&m)[68], 0xEE);
  EXPECT_EQ(Raw(&m)[99], 0xDD);
}

TEST(AmMsgByteOrder, WordsTravelBigEndianAndZoneMapAndCarriedWordUnchanged) {
  const AM_MSG host = Numbered();
  AM_MSG wire = host;
  ASSERT_EQ(htonAM_MSG(&wire), &wire);
  for (int offset = 0; offset < kAmMsgSize; offset += 4) {
    // Offset 100, the reserved word, counts as unswapped and is compared with the host copy in the
    // else branch.
    const bool swapped = offset < 68 || offset >= 104;
    if (offset >= 68 && offset < 100) continue;  // zone map checked below
    const unsigned char* w = Raw(&wire) + offset;
    if (swapped) {
      const unsigned char expected[] = {0x01, 0x02, 0x03, static_cast<unsigned char>(offset / 4)};
      EXPECT_EQ(std::memcmp(w, expected, 4), 0) << offset;
    } else {
      EXPECT_EQ(std::memcmp(w, Raw(&host) + offset, 4), 0) << offset;
    }
  }
  EXPECT_EQ(std::memcmp(wire.zones, host.zones, 32), 0);

  // Both ways: the record comes back unchanged, the zone map byte for byte.
  ASSERT_EQ(ntohAM_MSG(&wire), &wire);
  EXPECT_EQ(std::memcmp(&wire, &host, sizeof wire), 0);
  EXPECT_EQ(htonAM_MSG(nullptr), nullptr);
  EXPECT_EQ(ntohAM_MSG(nullptr), nullptr);
}

TEST(AmMsgPorts, AnswerPortsAreSignedBytes) {
  // Port 150 travels as -106, and port 255 becomes -1, the same word as no port.
  struct Case {
    int port;
    int32_t word;
  } cases[] = {{-1, -1}, {0, 0}, {1, 1}, {127, 127}, {128, -128}, {150, -106}, {180, -76}, {255, -1}};
  for (const auto& c : cases) EXPECT_EQ(AudioPortWord(c.port), c.word) << c.port;
}

TEST(AmMsgMode, DestinationSeesSendAndReceiveSwapped) {
  struct Case {
    int32_t source;
    int32_t destination;
  } cases[] = {{kAudioSourceSends, kAudioSourceReceives},
               {kAudioSourceReceives, kAudioSourceSends},
               {kAudioBothWays, kAudioBothWays},
               {0, 0}};
  // Checking both directions shows the mapping undoes itself for each listed value.
  for (const auto& c : cases) {
    EXPECT_EQ(AudioModeForDestination(c.source), c.destination) << c.source;
    EXPECT_EQ(AudioModeForDestination(c.destination), c.source) << c.source;
  }
}

}  // namespace
