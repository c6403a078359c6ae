// The real server on the demo care home beside the test peer, which plays
// other controllers at 192.0.2.(n + 100) over a veth pair. For end-to-end
// tests inside the namespace harness.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/modpeer.h"
#include "tests/harness/test_support.h"

namespace testing_support {

// Writes the subnet file naming `prefix`, makes the peer's side of the veth
// pair (`hosts`: the peer's modules + 100) and the peer in it, hearing the
// server's presence on `presence_ports`; the caller adds its rules and
// starts the peer.
inline ::testing::AssertionResult MakePeerBesideServer(const char* subnet_file, const char* prefix,
                                                       const std::vector<int>& hosts,
                                                       const std::vector<int>& presence_ports,
                                                       modpeer::VethNamespace* ns,
                                                       std::unique_ptr<modpeer::Peer>* peer) {
  FILE* subnet = fopen(subnet_file, "w");
  if (subnet == nullptr) return ::testing::AssertionFailure() << "cannot write " << subnet_file;
  fprintf(subnet, "%s\n", prefix);
  fclose(subnet);
  if (!ns->Create(prefix, hosts)) return ::testing::AssertionFailure() << ns->error();
  *peer = std::make_unique<modpeer::Peer>(std::string(prefix) + ".179", std::string(prefix) + ".255", ns->Factory());
  for (int port : presence_ports)
    if (!(*peer)->HearPresence(port)) return ::testing::AssertionFailure() << "cannot hear presence on " << port;
  return ::testing::AssertionSuccess();
}

class DemoServerWithPeer {
 public:
  static constexpr const char* kSubnetFile = "/usr/local/kv742/data/subnet";
  static constexpr const char* kPrefix = "192.0.2";

  DemoServerWithPeer() {
    work_.Write("default.tbl", ReadFile(SourcePath("data/demo/default.tbl")));
    work_.Write("volatile.tbl", ReadFile(SourcePath("data/demo/volatile.tbl")));
  }
  ~DemoServerWithPeer() {
    if (peer_) peer_->Stop();
    server_.Kill(SIGTERM);
    server_.Wait(std::chrono::seconds(30));
    unlink(kSubnetFile);
  }
  DemoServerWithPeer(const DemoServerWithPeer&) = delete;
  DemoServerWithPeer& operator=(const DemoServerWithPeer&) = delete;

  // The peer, to add its rules before Start.
  modpeer::Peer& peer() { return *peer_; }
  ChildProcess& server() { return server_; }

  // The subnet file, the peer's side (hosts = the peer's modules + 100),
  // and the peer hearing the server's presence.
  ::testing::AssertionResult Prepare(const std::vector<int>& hosts) {
    return MakePeerBesideServer(kSubnetFile, kPrefix, hosts, {50051}, &ns_, &peer_);
  }

  // Starts the peer and the server, and waits until the server is up, its
  // audio manager runs and the peer has heard its presence.
  ::testing::AssertionResult Start() {
    peer_->Start();
    if (!server_.StartLogged({ProgramPath("wardserver")}, work_.path(), work_.File("server.log")))
      return ::testing::AssertionFailure() << "wardserver did not start";
    if (!server_.WaitForOutput("Initialization Complete.", std::chrono::seconds(60)) ||
        !server_.WaitForOutput("Starting AudioManagerTask()", std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << Tail();
    if (!peer_->WaitPresence([](const auto& heard) { return !heard.empty(); }, std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << "no presence heard\n" << Tail();
    return ::testing::AssertionSuccess();
  }

  // Module n, announcing the server's checksum, waiting to be dialled. The
  // server lets in only the modules its Module table holds (the demo's 1
  // and 2; a test adds records for others).
  ::testing::AssertionResult AddModule(int module) {
    const auto checksum = static_cast<uint32_t>(peer_->PresenceHeard()[0].record.words[3]);
    if (!peer_->AddModule(modpeer::Peer::At(kPrefix, module, checksum), true))
      return ::testing::AssertionFailure() << "cannot add module " << module;
    return ::testing::AssertionSuccess();
  }

  std::string Tail() {
    const std::string& out = server_.output();
    return out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
  }

 private:
  TempDir work_;
  ChildProcess server_;
  modpeer::VethNamespace ns_;
  std::unique_ptr<modpeer::Peer> peer_;
};

}  // namespace testing_support
