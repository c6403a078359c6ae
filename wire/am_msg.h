// The audio request record: asks for, answers and tears down audio paths
// between stations, audio ports and modules (message type 9 to "/audman" of
// a module). The state processor writes requests; the audio managers of all
// modules read them and answer each other with the same record.
//
// Only the platform layer is included, so the state processor and the
// module bus can share this definition.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kAmMsgSize = 124;

enum AudioMessageType : int32_t {
  AUDIO_REQUEST = 0,
  AUDIO_DESTROY = 1,
  AUDIO_NETFAULT_NOTIFY = 3,
  AUDIO_DEST_REQUEST = 4,
  AUDIO_DEST_SUCCESS = 5,
  AUDIO_DEST_FAILURE = 6,
  AUDIO_DEST_CONNECT = 7,
  AUDIO_DEST_DESTROY = 8,
  AUDIO_DEST_IGNORE = 9,
};

// Connection kinds (word at offset 4).
constexpr int32_t kAudioPointToPoint = 0;
constexpr int32_t kAudioMultipoint = 1;

// Direction flags of the source (word at offset 16).
constexpr int32_t kAudioSourceSends = 1;
constexpr int32_t kAudioSourceReceives = 16;
constexpr int32_t kAudioBothWays = 17;

#pragma pack(push, 1)
struct AM_MSG {
  int32_t type;        // AudioMessageType
  int32_t kind;        // kAudioPointToPoint or kAudioMultipoint
  int32_t argument;    // the requester's, carried along unchanged
  int32_t hold;        // AUDIO_DESTROY, AUDIO_DEST_DESTROY: 1 hold, 0 end
  int32_t mode;        // direction flags of the source
  int32_t media_port;  // point-to-point: remote media port when >= 2; multipoint: 1 = own module joins
  int32_t src_type;
  int32_t src_module;  // AUDIO_NETFAULT_NOTIFY: the module that went down
  int32_t src_port;
  int32_t src_address;
  int32_t src_side;
  int32_t dst_type;    // 255 = any
  int32_t dst_module;  // in answers: the answering module
  int32_t dst_port;
  int32_t dst_address;
  int32_t dst_side;
  int32_t all_zones;    // multipoint: 1 = every zone
  uint8_t zones[32];    // multipoint: 256-bit zone map, never byte-swapped
  int32_t reserved;     // carried along, never byte-swapped
  int32_t left_module;  // AUDIO_DEST_CONNECT: neighbour before, -1 none
  int32_t left_port;
  int32_t right_module;  // AUDIO_DEST_CONNECT: neighbour after, -1 none
  int32_t right_port;
  int32_t pre_announce;
};
#pragma pack(pop)

static_assert(sizeof(AM_MSG) == kAmMsgSize);
static_assert(offsetof(AM_MSG, type) == 0);
static_assert(offsetof(AM_MSG, kind) == 4);
static_assert(offsetof(AM_MSG, argument) == 8);
static_assert(offsetof(AM_MSG, hold) == 12);
static_assert(offsetof(AM_MSG, mode) == 16);
static_assert(offsetof(AM_MSG, media_port) == 20);
static_assert(offsetof(AM_MSG, src_type) == 24);
static_assert(offsetof(AM_MSG, src_module) == 28);
static_assert(offsetof(AM_MSG, src_port) == 32);
static_assert(offsetof(AM_MSG, src_address) == 36);
static_assert(offsetof(AM_MSG, src_side) == 40);
static_assert(offsetof(AM_MSG, dst_type) == 44);
static_assert(offsetof(AM_MSG, dst_module) == 48);
static_assert(offsetof(AM_MSG, dst_port) == 52);
static_assert(offsetof(AM_MSG, dst_address) == 56);
static_assert(offsetof(AM_MSG, dst_side) == 60);
static_assert(offsetof(AM_MSG, all_zones) == 64);
static_assert(offsetof(AM_MSG, zones) == 68);
static_assert(offsetof(AM_MSG, reserved) == 100);
static_assert(offsetof(AM_MSG, left_module) == 104);
static_assert(offsetof(AM_MSG, left_port) == 108);
static_assert(offsetof(AM_MSG, right_module) == 112);
static_assert(offsetof(AM_MSG, right_port) == 116);
static_assert(offsetof(AM_MSG, pre_announce) == 120);

// Module-bus byte order: the words at offsets 0-67 and 104-123 become
// big-endian; bytes 68-103 (zone map and the carried word) stay as they
// are. Both convert in place and return the record (NULL is returned as is);
// ntohAM_MSG undoes htonAM_MSG.
AM_MSG* htonAM_MSG(AM_MSG* message);
AM_MSG* ntohAM_MSG(AM_MSG* message);

// A port as it travels in an answer: the low 8 bits taken as a signed
// value, so -1 stays -1 (none) and a port above 127 becomes port - 256.
int32_t AudioPortWord(int port);

// The direction flags as the destination sees them: sends and receives
// exchanged, both ways unchanged; any other bits are kept.
int32_t AudioModeForDestination(int32_t mode);
