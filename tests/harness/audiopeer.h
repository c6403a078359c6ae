// Audio rules for the test peer: each peer module answers the audio
// manager's destination requests as its script says and records every audio
// record it receives. The same rule serves frames from the module bus (a
// Peer's rules) and queue messages in process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "tests/harness/modpeer.h"
#include "wire/am_msg.h"

namespace modpeer {

enum class AudioAnswer { kSuccess, kFailure, kIgnore, kSilent, kLate };

struct AudioScript {
  AudioAnswer answer = AudioAnswer::kSuccess;
  int32_t left_port = -1;  // the ports a success reports (as they travel)
  int32_t right_port = -1;
  // When set, chooses the answer for each request instead of `answer`.
  std::function<AudioAnswer(const AM_MSG&)> choose;
};

// One received audio record and the peer module that received it (the
// record first, so that its packed words stay aligned).
struct AudioSeen {
  AM_MSG message{};
  MSGHDR header{};
  int module = 0;
};

class AudioPeer {
 public:
  // A module without a script answers nothing.
  void Script(int module, AudioScript script);
  // The rule to add to a Peer's (or an in-process) Rules: message type 9
  // for queue 16.
  Rule MakeRule();
  // The answers of one frame (the rule's work; frame.module = receiver).
  std::vector<Frame> Answer(const Frame& frame);
  // The answers held back by kLate, now.
  std::vector<Frame> TakeLate();
  std::vector<AudioSeen> Seen();
  // Received records of one type (to any module when module is -1).
  std::vector<AudioSeen> Seen(int type, int module = -1);
  void Clear();

 private:
  std::mutex mutex_;
  std::map<int, AudioScript> scripts_;
  std::vector<AudioSeen> seen_;
  std::vector<Frame> late_;
};

}  // namespace modpeer
