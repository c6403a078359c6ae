/*
 * Implements the scripted peer module. Two rules route database statements to AnswerStatement and
 * state-processor events to AnswerMasterEvent, which record what arrived and build the reply
 * frame. Script and PlayMaster must be called before the frames they answer arrive. The last event
 * a played master receives is kept, so MasterEvent can later address events to that monitor. All
 * shared state sits under one mutex, so the rules may run on another thread than the test.
 */
#include "tests/harness/stationpeer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace modpeer {

namespace {

// Statements go to queue 8, events and replies to queue 9. Event 2198 asks a master whether it is
// there, and 2172 is the answer.
constexpr int kQueueDatabase = 8;
constexpr int kQueueStateProcessor = 9;
constexpr int kMasterType = 115;
constexpr int kPresent = 2172;
constexpr int kAreYouThere = 2198;

}  // namespace

void StationPeer::Script(int module, const std::string& statement, const std::string& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_[{module, statement}] = answer;
}

void StationPeer::PlayMaster(int module, int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  masters_.emplace_back(module, index);
}

// Matches type 24 frames for queue 8. The rule captures this peer by pointer, so the StationPeer
// must outlive the rule.
Rule StationPeer::StatementRule() {
  Rule r;
  r.msgtype = 24;
  r.dst_queue = kQueueDatabase;
  r.answer = [this](const Frame& f) { return AnswerStatement(f); };
  return r;
}

// Type 0 frames for queue 9 go to AnswerMasterEvent.
Rule StationPeer::MasterRule() {
  Rule r;
  r.msgtype = 0;
  r.dst_queue = kQueueStateProcessor;
  r.answer = [this](const Frame& f) { return AnswerMasterEvent(f); };
  return r;
}

// A body that is not exactly one SMDBMSG gets no answer. The recorded text is NUL-terminated, so
// the script lookup reads within its buffer. The reply copies the whole request and replaces only
// its text, truncated so a final NUL remains.
std::vector<Frame> StationPeer::AnswerStatement(const Frame& frame) {
  if (frame.body.size() != sizeof(SMDBMSG)) return {};
  StatementSeen seen;
  std::memcpy(&seen.record, frame.body.data(), sizeof seen.record);
  seen.record.text[sizeof seen.record.text - 1] = '\0';
  seen.module = frame.module;
  // An at_us of 0 in the frame means no stamp, so the current time is used.
  seen.at_us = frame.at_us != 0 ? frame.at_us : NowUs();
  SMDBMSG answer = seen.record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    statements_.push_back(seen);
    auto it = script_.find({frame.module, std::string(seen.record.text)});
    const std::string& text = it != script_.end() ? it->second : unscripted;
    std::memset(answer.text, 0, sizeof answer.text);
    std::memcpy(answer.text, text.data(), std::min(text.size(), sizeof answer.text - 1));
  }
  // Sends type 25 from this module's queue 8 to queue 9 of the asking module, tagged with the
  // requester line and address the record carried.
  Frame out = MakeFrame(25, kQueueDatabase, frame.module, kQueueStateProcessor, frame.header.src_module, &answer,
                        sizeof answer);
  out.header.dst_tag1 = answer.requester_line;
  out.header.dst_tag2 = answer.requester_address;
  return {out};
}

std::vector<Frame> StationPeer::AnswerMasterEvent(const Frame& frame) {
  if (frame.body.size() != sizeof(EVTMSG)) return {};
  MasterEventSeen seen;
  std::memcpy(&seen.event, frame.body.data(), sizeof seen.event);
  seen.module = frame.module;
  const EVTMSG& e = seen.event;
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(seen);
  if (e.dst_type != kMasterType) return {};
  const int index = e.dst_line * 32 + e.dst_address;
  if (std::find(masters_.begin(), masters_.end(), std::make_pair(frame.module, index)) == masters_.end()) return {};
  asked_by_[{frame.module, index}] = e;
  if (e.type != kAreYouThere) return {};
  EVTMSG present{};
  present.type = kPresent;
  present.src_module = static_cast<uint8_t>(frame.module);
  present.src_type = kMasterType;
  present.src_line = e.dst_line;
  present.src_address = e.dst_address;
  present.side = 2;
  present.dst_module = e.src_module;
  present.dst_type = 255;
  present.dst_line = e.src_line;
  present.dst_address = e.src_address;
  Frame out =
      MakeFrame(0, kQueueStateProcessor, frame.module, kQueueStateProcessor, e.src_module, &present, sizeof present);
  out.header.dst_tag1 = e.src_line;
  out.header.dst_tag2 = e.src_address;
  return {out};
}

bool StationPeer::MasterEvent(int module, int index, int code, const EVTMSG& source, Frame* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = asked_by_.find({module, index});
  if (it == asked_by_.end()) return false;
  const EVTMSG& monitor = it->second;
  EVTMSG e = source;
  e.type = code;
  if (e.src_module == 0) {  // no party given: from the master itself
    e.src_module = static_cast<uint8_t>(module);
    e.src_type = kMasterType;
    e.src_line = static_cast<uint8_t>(index / 32);
    e.src_address = static_cast<uint8_t>(index % 32);
  }
  e.dst_module = monitor.src_module;
  e.dst_type = 255;
  e.dst_line = monitor.src_line;
  e.dst_address = monitor.src_address;
  *out = MakeFrame(0, kQueueStateProcessor, module, kQueueStateProcessor, monitor.src_module, &e, sizeof e);
  out->header.dst_tag1 = monitor.src_line;
  out->header.dst_tag2 = monitor.src_address;
  return true;
}

// Returns copies taken under the lock, so callers can read them while the rules keep appending.
std::vector<StatementSeen> StationPeer::Statements() {
  std::lock_guard<std::mutex> lock(mutex_);
  return statements_;
}

std::vector<MasterEventSeen> StationPeer::MasterEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Scripts, played masters and remembered askers are kept.
void StationPeer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  statements_.clear();
  events_.clear();
}

// Writes two upper-case hex digits per byte, in array order, after "[#"; the 32 bytes give 64
// digits.
std::string BitMapText(const uint8_t (&map)[32]) {
  std::string text = "[#";
  char pair[3];
  for (uint8_t b : map) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text + "]";
}

}  // namespace modpeer
