// The end-to-end fixture with the test peer beside the server: the peer
// plays other controllers at 192.0.2.(n + 100) over a veth pair, and the
// server's subnet file names 192.0.2. For tests inside the namespace
// harness.
#pragma once

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/modpeer.h"
#include "tests/harness/peer_server.h"
#include "tests/harness/server_test.h"
#include "tests/harness/stationpeer.h"

namespace testing_support {

class PeerServerTest : public ServerTest {
 protected:
  static constexpr const char* kSubnetFile = "/usr/local/kv742/data/subnet";
  static constexpr const char* kPrefix = "192.0.2";

  // Stops the peer, then the server, and removes the subnet file.
  void TearDown() override {
    if (peer_) peer_->Stop();
    server_.Kill(SIGTERM);
    server_.Wait(std::chrono::seconds(30));
    unlink(kSubnetFile);
  }

  // Writes the subnet file, makes the peer's side of the veth pair (`hosts`:
  // the peer's modules + 100) and the peer, hearing the server's presence on
  // `presence_ports`. The test adds its rules and starts the peer.
  ::testing::AssertionResult MakePeer(const std::vector<int>& hosts, const std::vector<int>& presence_ports = {50051}) {
    return MakePeerBesideServer(kSubnetFile, kPrefix, hosts, presence_ports, &ns_, &peer_);
  }

  // Once the peer hears the server's presence, adds `modules`, each
  // announcing the server's checksum, and waits until the server has
  // dialled each.
  ::testing::AssertionResult ConnectModules(const std::vector<int>& modules) {
    const auto timeout = std::chrono::seconds(30);
    if (!peer_->WaitPresence([](const auto& heard) { return !heard.empty(); }, timeout))
      return ::testing::AssertionFailure() << "no presence heard\n" << Tail();
    const auto checksum = static_cast<uint32_t>(peer_->PresenceHeard().front().record.words[3]);
    for (int module : modules)
      if (!peer_->AddModule(modpeer::Peer::At(kPrefix, module, checksum), true))
        return ::testing::AssertionFailure() << "cannot add module " << module;
    for (int module : modules)
      if (!peer_->WaitConnected(module, timeout))
        return ::testing::AssertionFailure() << "module " << module << " not dialled\n" << Tail();
    return ::testing::AssertionSuccess();
  }

  // The events with `code` the peer's `module` received.
  static int CountEvents(const std::vector<modpeer::Frame>& frames, int module, int code) {
    int n = 0;
    for (const modpeer::Frame& f : frames) n += f.module == module && f.header.msgtype == 0 && f.Code() == code;
    return n;
  }

  modpeer::VethNamespace ns_;
  std::unique_ptr<modpeer::Peer> peer_;
};

// The same with the peer's station rules: its modules' databases answer
// statements from station_'s script and it plays station_'s masters.
class StationPeerServerTest : public PeerServerTest {
 protected:
  ::testing::AssertionResult MakeStationPeer(const std::vector<int>& hosts) {
    ::testing::AssertionResult made = MakePeer(hosts);
    if (!made) return made;
    peer_->rules.Add(station_.StatementRule());
    peer_->rules.Add(station_.MasterRule());
    return made;
  }

  // The statements with `text` the peer's `module` received.
  int CountStatements(int module, const std::string& text) {
    int n = 0;
    for (const modpeer::StatementSeen& s : station_.Statements()) n += s.module == module && text == s.record.text;
    return n;
  }

  modpeer::StationPeer station_;
};

}  // namespace testing_support
