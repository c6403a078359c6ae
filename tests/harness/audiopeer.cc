/*
 * Records every audio message that reaches a peer module and answers destination requests as that
 * module's script says. MakeRule binds Answer into a Rule, so each matching frame is decoded into
 * an AM_MSG, logged into seen_, and turned into zero or one reply frame. A reply chosen as kLate
 * is held in late_ until TakeLate hands it over. Scripts, records and held replies share one
 * mutex, so scripting and reading can run while frames arrive on other threads.
 */
#include "tests/harness/audiopeer.h"

#include <cstring>

namespace modpeer {

void AudioPeer::Script(int module, AudioScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[module] = std::move(script);
}

Rule AudioPeer::MakeRule() {
  Rule r;
  r.msgtype = 9;
  r.dst_queue = 16;
  r.answer = [this](const Frame& f) { return Answer(f); };
  return r;
}

std::vector<Frame> AudioPeer::Answer(const Frame& frame) {
  // A body of any other size is dropped before it is recorded, so Seen never shows it.
  if (frame.body.size() != sizeof(AM_MSG)) return {};
  AudioSeen seen;
  seen.module = frame.module;
  seen.header = frame.header;
  std::memcpy(&seen.message, frame.body.data(), sizeof seen.message);
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.push_back(seen);
  // Every well-sized message is recorded, but only destination requests are answered.
  if (seen.message.type != AUDIO_DEST_REQUEST) return {};
  auto it = scripts_.find(frame.module);
  if (it == scripts_.end()) return {};
  const AudioScript& s = it->second;
  // A set choose callback overrides the fixed answer for each request.
  const AudioAnswer a = s.choose ? s.choose(seen.message) : s.answer;
  // The reply starts as a copy of the request, so every field not set below is echoed back.
  AM_MSG answer = seen.message;
  answer.dst_module = frame.module;
  switch (a) {
    case AudioAnswer::kSuccess:
    case AudioAnswer::kLate:
      answer.type = AUDIO_DEST_SUCCESS;
      answer.left_port = s.left_port;
      answer.right_port = s.right_port;
      break;
    case AudioAnswer::kFailure:
      answer.type = AUDIO_DEST_FAILURE;
      break;
    case AudioAnswer::kIgnore:
      answer.type = AUDIO_DEST_IGNORE;
      break;
    case AudioAnswer::kSilent:
      return {};
  }
  // The reply goes from the receiving module back to the request's source module.
  Frame out = MakeFrame(9, 16, frame.module, 16, frame.header.src_module, &answer, sizeof answer);
  // kLate builds the same success frame as kSuccess, but keeps it for TakeLate instead of
  // returning it.
  if (a == AudioAnswer::kLate) {
    late_.push_back(out);
    return {};
  }
  return {out};
}

std::vector<Frame> AudioPeer::TakeLate() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Frame> out;
  // Swapping hands over every held reply and leaves late_ empty in one locked step.
  out.swap(late_);
  return out;
}

std::vector<AudioSeen> AudioPeer::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

std::vector<AudioSeen> AudioPeer::Seen(int type, int module) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AudioSeen> out;
  for (const AudioSeen& s : seen_)
    if (s.message.type == type && (module == -1 || s.module == module)) out.push_back(s);
  return out;
}

void AudioPeer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.clear();
  late_.clear();
}

}  // namespace modpeer
