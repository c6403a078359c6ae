// Station rules for the test peer: a peer module answers statements sent to
// its database (message type 24 for queue 8) from a script, as its
// controller would, and plays the master stations on it that paired
// monitors talk to (events for queue 9). The answers go back as type 25 to
// queue 9 of the asking module with the asker's line and address as tags.
// The same rules serve frames from the module bus (a Peer's rules) and
// queue messages in process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/modpeer.h"
#include "wire/evtmsg.h"
#include "wire/smdbmsg.h"

namespace modpeer {

// One statement a peer module received, with its record as it arrived.
struct StatementSeen {
  SMDBMSG record{};
  int module = 0;
  int64_t at_us = 0;
};

// One event a master received.
struct MasterEventSeen {
  EVTMSG event{};
  int module = 0;
};

class StationPeer {
 public:
  // The answer a module gives to one statement (exact text). A module
  // answers statements without a script with `unscripted`.
  void Script(int module, const std::string& statement, const std::string& answer);
  std::string unscripted = "ERROR: undefined procedure";
  // Plays master `index` (line x 32 + address) on `module`: a 2198 from a
  // monitor is answered with 2172 from the master.
  void PlayMaster(int module, int index);

  // Rules to add to a Peer's (or an in-process) Rules.
  Rule StatementRule();
  Rule MasterRule();
  std::vector<Frame> AnswerStatement(const Frame& frame);
  std::vector<Frame> AnswerMasterEvent(const Frame& frame);

  // An event from a played master to the monitor that last asked for it
  // (2174-2177, 2181, 1935 ...), with `source` for the party fields the
  // event carries (its code, module, line and address of the master are
  // set here). False when no monitor has asked yet.
  bool MasterEvent(int module, int index, int code, const EVTMSG& source, Frame* out);

  std::vector<StatementSeen> Statements();
  std::vector<MasterEventSeen> MasterEvents();
  void Clear();

 private:
  std::mutex mutex_;
  std::map<std::pair<int, std::string>, std::string> script_;
  std::vector<std::pair<int, int>> masters_;
  std::map<std::pair<int, int>, EVTMSG> asked_by_;  // master -> the monitor's last 2198
  std::vector<StatementSeen> statements_;
  std::vector<MasterEventSeen> events_;
};

// The text of a 256-bit map as the query language reads and writes it.
std::string BitMapText(const uint8_t (&map)[32]);

}  // namespace modpeer
