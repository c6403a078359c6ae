// The module bus in process against the project's test peer, which plays
// module 1 (192.0.2.101) and module 80 (192.0.2.180) in a second network
// namespace joined to the test's by a veth pair.
#include "interfaces/modbus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "database/catalogue.h"
#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_import.h"
#include "database/db_save.h"
#include "database/schema.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"
#include "state/calls.h"
#include "state/intake.h"
#include "tests/harness/modpeer.h"
#include "tests/harness/test_support.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"

namespace {

using namespace std::chrono_literals;
using modpeer::Frame;

constexpr uint32_t kChecksum = 0xDEADBEEF;
const uint32_t kModule1Address = (192u << 24) | (0u << 16) | (2u << 8) | 101u;

TEST(ModbusWire, HandshakeTextAndScan) {
  char text[kModbusHandshakeSize + 1];
  MyModule = 79;
  BuildHandshake(text, 80, kChecksum);
  EXPECT_STREQ(text, "80 470    10929545  -559038737");
  struct Case {
    const char* text;
    int ok, module, type, revision;
    int32_t checksum;
  };
  const Case cases[] = {
      {"80 470    10929545  -559038737", 0, 80, 470, 10929545, static_cast<int32_t>(kChecksum)},
      {"01 470    10929545           7", 0, 1, 470, 10929545, 7},
      {"80 470    10929545  -55903873x", -1, 0, 0, 0, 0},
      {"garbage garbage garbage garbag", -1, 0, 0, 0, 0},
      {"80 470    10929545            ", -1, 0, 0, 0, 0},
      {"80 470 99999999999  -559038737", -1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int module = 0, type = 0, revision = 0;
    int32_t checksum = 0;
    ASSERT_EQ(std::strlen(c.text), 30u) << c.text;
    EXPECT_EQ(ScanHandshake(c.text, 30, &module, &type, &revision, &checksum), c.ok) << c.text;
    if (c.ok != 0) continue;
    EXPECT_EQ(module, c.module);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(revision, c.revision);
    EXPECT_EQ(checksum, c.checksum);
  }
}

// Both sides convert the listed words; the peer's table is its own.
TEST(ModbusWire, ConversionBothWaysAgreesWithThePeer) {
  struct Case {
    int msgtype, size;
    std::vector<int> swapped;  // byte offsets of words that turn round
  };
  const Case cases[] = {
      {MSG_EVENT, 40, {0, 16}},    {MSG_NETEVENT, 73, {0, 16}},   {MSG_AUDIO, 124, {0, 64, 104, 120}},
      {MSG_FOLLOW_EVENT, 71, {0}}, {MSG_FORWARD_EVENT, 104, {0}}, {MSG_SMDB_QUERY, 496, {0}},
      {MSG_SMDB_RESULT, 496, {0}}, {MSG_QUICK_PAGE, 52, {8}},     {MSG_RECORD_EVENT, 98, {4}},
      {MSG_ANNUN_LIST, 497, {}},   {MSG_PAGE, 259, {}},           {MSG_NAME_LOOKUP, 39, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> body(static_cast<size_t>(c.size));
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> ours = body, theirs = body;
    ASSERT_EQ(ConvertFrameBody(c.msgtype, ours.data(), c.size, true), 0) << c.msgtype;
    ASSERT_TRUE(modpeer::ToWire(c.msgtype, theirs));
    EXPECT_EQ(ours, theirs) << c.msgtype;
    for (int at : c.swapped) EXPECT_EQ(ours[at], body[at + 3]) << c.msgtype << " at " << at;
    if (c.swapped.empty()) {
      EXPECT_EQ(ours, body) << c.msgtype;
    }
    ConvertFrameBody(c.msgtype, ours.data(), c.size, false);
    EXPECT_EQ(ours, body) << c.msgtype;
  }
  uint8_t small[10] = {};
  EXPECT_EQ(ConvertFrameBody(MSG_EVENT, small, 10, true), -1);
  EXPECT_EQ(ConvertFrameBody(30, small, 10, true), -1);
}

// The Module table of a site whose controllers are `modules`, changed under
// the database's lock as a statement would change it.
void RecordModules(std::initializer_list<int> modules) {
  PI_LockMutex(DBImageMutex);
  DBContext& db = CurrentDB();
  const DBTable* table = GetTableById(dbtable::Module);
  db.ClearTable(table);
  for (int m : modules) static_cast<dbrec::Module*>(db.CreateThing(table))->Modnum = static_cast<uint8_t>(m);
  PI_UnlockMutex(DBImageMutex);
}

// A long log's first and last lines for a failure message: the lines that
// matter are at either end, and a megabyte of repeats would bury the
// assertion itself.
std::string LogExcerpt(const std::string& text, size_t each = 3000) {
  if (text.size() <= 2 * each) return text;
  return text.substr(0, each) + "\n... " + std::to_string(text.size() - 2 * each) + " bytes not shown ...\n" +
         text.substr(text.size() - each);
}

// A millisecond clock the tests can jump (handshake deadline).
std::atomic<int64_t> g_ms_jump{0};

// An event from module 1 to the central module, its data recognisable.
EVTMSG ModuleOneEvent(int code) {
  EVTMSG e;
  std::memset(&e, 0, sizeof e);
  e.type = code;
  e.data1 = 0x01020304;
  e.data4 = -2;
  e.src_module = 1;
  e.dst_module = 79;
  return e;
}

class ModbusBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.Create("192.0.2", {101, 105, 180})) << ns_.error();
    saved_ = GetSettings();
    Settings s = saved_;
    s.data_root = dir_.path();
    SetSettings(s);
    dir_.Write("subnet", "192.0.2\n");
    MyModule = 79;
    ShuttingDown = 0;
    ASSERT_EQ(hvQueueInit(), 0);
    DBGlobalChecksum = kChecksum;
    DBGlobalChecksumReady = 1;
    g_ms_jump = 0;
    SetModbusMillisecondClock([] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                 .count() +
             g_ms_jump.load();
    });
    sme_ = OpenComm(kQueueSme);
    ASSERT_NE(sme_, nullptr);
    RecordModules({1, 79, 80});  // the peer's modules and this server
    ASSERT_EQ(ModbusOpen(), 0);
    running_ = true;
    bus_ = std::thread([this] {
      while (running_) ModbusPass(50);
    });
    peer_ = std::make_unique<modpeer::Peer>("192.0.2.179", "192.0.2.255", ns_.Factory());
  }

  void TearDown() override {
    if (peer_) peer_->Stop();
    peer_.reset();
    running_ = false;
    if (bus_.joinable()) bus_.join();
    ModbusClose();
    if (sme_ != nullptr) CloseComm(sme_);
    SetModbusMillisecondClock(nullptr);
    SetClockSource(nullptr);
    SetSettings(saved_);
  }

  // A fresh bus and peer with the settings changed (the bus thread reads
  // them, so it is stopped meanwhile).
  void RestartBus(const std::function<void(Settings&)>& change) {
    peer_->Stop();
    running_ = false;
    bus_.join();
    ModbusClose();
    Settings s = GetSettings();
    change(s);
    SetSettings(s);
    ASSERT_EQ(ModbusOpen(), 0);
    running_ = true;
    bus_ = std::thread([this] {
      while (running_) ModbusPass(50);
    });
    peer_ = std::make_unique<modpeer::Peer>("192.0.2.179", "192.0.2.255", ns_.Factory());
  }

  static modpeer::Peer::ModuleOptions Module(int n) { return modpeer::Peer::At("192.0.2", n, kChecksum); }

  // Connection timers and the presence time from a clock the test moves.
  void UseFakeClock() {
    clock_.Set(1700000000, 1000);
    SetClockSource(&clock_);
  }

  // Module 1 announces itself and waits to be dialled; true once its
  // connection is up on both sides.
  bool ConnectModule1() {
    if (!peer_->AddModule(Module(1), true)) return false;
    peer_->Start();
    return WaitModuleEvent(kModuleUp, 1, nullptr) && peer_->WaitConnected(1, 15s);
  }

  bool ConnectModule80(bool start, int receive_buffer = 0) {
    modpeer::Peer::ModuleOptions o = Module(80);
    o.receive_buffer = receive_buffer;
    if (!peer_->AddModule(o, false)) return false;
    if (start) peer_->Start();
    if (!peer_->Dial(80, modpeer::Handshake(80, kChecksum))) return false;
    return WaitModuleEvent(kModuleUp, 80, nullptr);
  }

  // Reads queue 9 until a module event with that code for that module.
  bool WaitModuleEvent(int code, int module, EVTMSG* out, std::chrono::milliseconds timeout = 15s) {
    return WaitSme(
        [&](const MSGHDR& h, const uint8_t* body, int length) {
          if (h.msgtype != MSG_EVENT || length != kEvtMsgSize) return false;
          EVTMSG e;
          std::memcpy(&e, body, sizeof e);
          if (e.type != code || e.dst_module != module) return false;
          if (out != nullptr) *out = e;
          return true;
        },
        timeout);
  }

  bool WaitSme(const std::function<bool(const MSGHDR&, const uint8_t*, int)>& pred,
               std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      uint8_t body[kMsgMaxBody];
      int length = sizeof body;
      if (CommReceive(sme_, &length, body, 100) < 0) continue;
      if (pred(*sme_->header(), body, length)) return true;
    }
    return false;
  }

  static EVTMSG Event(int code) { return ModuleOneEvent(code); }

  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  testing_support::TempDir dir_;
  modpeer::VethNamespace ns_;
  Settings saved_;
  CommConnection* sme_ = nullptr;
  std::atomic<bool> running_{false};
  std::thread bus_;
  std::unique_ptr<modpeer::Peer> peer_;
  FakeClockSource clock_;
};

TEST_F(ModbusBusTest, PresenceRecordByteForByteOnTheSubnetBroadcast) {
  ASSERT_TRUE(peer_->HearPresence());
  peer_->Start();
  ASSERT_TRUE(peer_->WaitPresence([](const auto& heard) { return heard.size() >= 2; }, 10s));
  const std::vector<modpeer::HeardPresence> heard = peer_->PresenceHeard();
  const int32_t now = static_cast<int32_t>(sm_time());
  for (const modpeer::HeardPresence& h : heard) {
    ASSERT_EQ(h.length, 40);
    EXPECT_EQ(ntohl(h.sender), (192u << 24) | (2u << 8) | 179u);
    const int32_t expected[9] = {79, 470, 10929545, static_cast<int32_t>(kChecksum), 0, 0, 3, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(h.record.words[i], expected[i]) << i;
    EXPECT_LE(std::abs(h.record.words[9] - now), 5);
    EXPECT_EQ(modpeer::EncodePresence(h.record), h.bytes);
  }
  // About one a second: two records are at least a second apart.
  EXPECT_GE(heard[1].at_us - heard[0].at_us, 900000);
}

// A presence from an address that is not its module's is ignored and
// logged once per module and sender, not once a second.
TEST_F(ModbusBusTest, APresenceFromTheWrongAddressIsLoggedOncePerSender) {
  ASSERT_TRUE(peer_->AddModule(Module(1), false));
  peer_->Start();
  DebugCapture log;
  // Module 1's address announcing module 5, then module 6.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(peer_->SendPresence(1, modpeer::EncodePresence(modpeer::PresenceOf(5, kChecksum, 0))));
    ASSERT_TRUE(peer_->SendPresence(1, modpeer::EncodePresence(modpeer::PresenceOf(6, kChecksum, 0))));
  }
  const std::string five = "Broadcast: module 5 announced from 192.0.2.101, not its address, ignored\n";
  const std::string six = "Broadcast: module 6 announced from 192.0.2.101, not its address, ignored\n";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && (log.Count(five) < 1 || log.Count(six) < 1))
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);  // the rest of the datagrams
  EXPECT_EQ(log.Count(five), 1) << log.Text();
  EXPECT_EQ(log.Count(six), 1) << log.Text();
}

TEST_F(ModbusBusTest, Module1IsDialledWithTheHandshakeAndFramesGoBothWays) {
  ASSERT_TRUE(peer_->AddModule(Module(1), true));
  peer_->Start();
  EVTMSG up;
  ASSERT_TRUE(WaitModuleEvent(kModuleUp, 1, &up));
  EXPECT_EQ(up.data1, 470);
  EXPECT_EQ(static_cast<uint32_t>(up.data2), kModule1Address);
  EXPECT_EQ(up.src_module, 1);
  EXPECT_EQ(up.dst_type, 101);
  EXPECT_EQ(up.dst_line, 255);
  ASSERT_TRUE(peer_->WaitFrames([](const auto& f) { return !f.empty(); }, 5s));
  const Frame hello = peer_->Frames()[0];
  EXPECT_EQ(std::string(hello.body.begin(), hello.body.end()), "79 470    10929545  -559038737");

  // Out: an event for module 1's queue 9 reaches the peer in host order there.
  CommConnection* sender = OpenComm(kQueueDatcli);
  EVTMSG out = Event(307);
  out.src_module = 79;
  out.dst_module = 1;
  CommSend(sender, MSG_EVENT, kQueueSme, 1, 0, 0, sizeof out, &out);
  ASSERT_TRUE(peer_->WaitFrames([](const auto& f) { return f.size() >= 2; }, 5s));
  const Frame got = peer_->Frames()[1];
  EXPECT_EQ(got.header.msgtype, MSG_EVENT);
  EXPECT_EQ(got.header.src_module, 79);
  EXPECT_EQ(got.header.src_queue, kQueueDatcli);
  EXPECT_EQ(got.header.dst_module, 1);
  ASSERT_EQ(got.body.size(), 40u);
  EXPECT_EQ(std::memcmp(got.body.data(), &out, 40), 0);
  CloseComm(sender);

  // In: the peer's event is handed on with its header unchanged.
  EVTMSG in = Event(1775);
  ASSERT_TRUE(peer_->Send(1, modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, &in, sizeof in)));
  ASSERT_TRUE(WaitSme([&](const MSGHDR& h, const uint8_t* body, int length) {
    return h.msgtype == MSG_EVENT && h.src_module == 1 && length == 40 && std::memcmp(body, &in, 40) == 0;
  }));
}

TEST_F(ModbusBusTest, Module80IsAcceptedAndAMessageForAllReachesEveryConnectedModule) {
  ASSERT_TRUE(ConnectModule1());
  ASSERT_TRUE(ConnectModule80(false));
  CommConnection* sender = OpenComm(kQueueDatcli);
  uint8_t lookup[39] = {1, 2, 3};
  CommSend(sender, MSG_NAME_LOOKUP, kQueueSme, kAllModules, 0, 0, sizeof lookup, lookup);
  auto lookups = [](const std::vector<Frame>& frames, int module) {
    int n = 0;
    for (const Frame& f : frames)
      n += f.header.msgtype == MSG_NAME_LOOKUP && f.module == module && f.header.dst_module == module;
    return n;
  };
  ASSERT_TRUE(peer_->WaitFrames([&](const auto& f) { return lookups(f, 1) == 1 && lookups(f, 80) == 1; }, 5s));
  CloseComm(sender);

  // A second connection of module 80 replaces the first: down, then up.
  ASSERT_TRUE(peer_->Dial(80, modpeer::Handshake(80, kChecksum)));
  EVTMSG down;
  ASSERT_TRUE(WaitModuleEvent(kModuleDown, 80, &down));
  EXPECT_EQ(static_cast<uint32_t>(down.data2), (192u << 24) | (2u << 8) | 180u);
  ASSERT_TRUE(WaitModuleEvent(kModuleUp, 80, nullptr));
}

// What the state processor routes to a module that is away is dropped with
// one line for the outage, not one per message: it keeps sending a module its
// lists and calls, and a line each would bury everything else in the log.
// The next outage, after the module was up again, is logged once more.
TEST_F(ModbusBusTest, MessagesForAModuleThatIsAwayAreLoggedOncePerOutage) {
  ASSERT_TRUE(ConnectModule1());
  DebugCapture log;
  CommConnection* engine = OpenComm(kQueueDatcli);
  const std::string away = "AttemptSend: module 80 not connected!\n";
  int markers = 0;
  // 300 lists for module 80, then an event for module 1: once module 1 has
  // it, the bus has handled every list before it.
  auto send_lists = [&] {
    uint8_t list[497] = {};
    for (int i = 0; i < 300; ++i) CommSend(engine, MSG_ANNUN_LIST, kQueueSme, 80, 255, 255, sizeof list, list);
    EVTMSG e = Event(4246);
    e.src_module = 79;
    e.dst_module = 1;
    CommSend(engine, MSG_EVENT, kQueueSme, 1, 0, 0, sizeof e, &e);
    ++markers;
    return peer_->WaitFrames(
        [&](const std::vector<Frame>& frames) {
          return std::count_if(frames.begin(), frames.end(),
                               [](const Frame& f) { return f.module == 1 && f.Code() == 4246; }) >= markers;
        },
        20s);
  };
  struct Step {
    const char* what;
    std::function<bool()> before;
    int lines;  // "not connected" lines so far
  };
  const Step steps[] = {
      {"never connected", [] { return true; }, 1},
      {"still away", [] { return true; }, 1},
      {"connected", [&] { return ConnectModule80(false); }, 1},
      {"away again",
       [&] {
         peer_->Hangup(80);
         return WaitModuleEvent(kModuleDown, 80, nullptr);
       },
       2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.before());
    ASSERT_TRUE(send_lists());
    EXPECT_EQ(log.Count(away), step.lines) << LogExcerpt(log.Text());
  }
  CloseComm(engine);
}

TEST_F(ModbusBusTest, RefusedDiallersAreLoggedAndClosedWhileModule1GoesOn) {
  ASSERT_TRUE(peer_->AddModule(Module(80), false));
  ASSERT_TRUE(ConnectModule1());
  struct Case {
    std::string bytes;
    const char* log;
    bool late;
  };
  const Case cases[] = {
      {modpeer::Handshake(80, kChecksum, 470, 10929546),
       "Modbus refusing connect request from module 80 with different software revision!\n", false},
      {modpeer::Handshake(80, 0x12345678),
       "Modbus refusing connect request from module 80 with different global data checksum!\n", false},
      {modpeer::Handshake(0, kChecksum), "Modbus connect request from invalid module number 0\n", false},
      {modpeer::Handshake(12, kChecksum), "Modbus connect request from invalid module number 12\n", false},
      {modpeer::Handshake(79, kChecksum), "Modbus connect request from invalid module number 79\n", false},
      {modpeer::Handshake(81, kChecksum), "Modbus connect request from invalid module number 81\n", false},
      {"this is not a handshake at all", "Modbus error scanning incomming connection args\n", false},
      {modpeer::Handshake(80, kChecksum), "Modbus error reading connect request socket", true},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    ASSERT_TRUE(peer_->Dial(80, c.late ? "" : c.bytes)) << c.log;
    if (c.late) {
      // Silent dialler: module 1's frames still come through, not after the
      // 7.5 s the dialler has for its bytes (2 s leave room for a busy machine).
      ASSERT_TRUE(WaitSme([](const MSGHDR&, const uint8_t*, int) { return false; }, 200ms) == false);
      EVTMSG e = Event(4242);
      const int64_t sent = modpeer::NowUs();
      ASSERT_TRUE(peer_->Send(1, modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, &e, sizeof e)));
      ASSERT_TRUE(WaitSme(
          [](const MSGHDR& h, const uint8_t* body, int) {
            int32_t code;
            std::memcpy(&code, body, 4);
            return h.msgtype == MSG_EVENT && code == 4242;
          },
          5s));
      EXPECT_LT(modpeer::NowUs() - sent, 2000000);
      g_ms_jump += 8000;  // the 30 bytes now come 8 s after the connect
      ASSERT_TRUE(peer_->WaitClosed(80, 10s)) << c.log;
      peer_->Hangup(80);
    } else {
      ASSERT_TRUE(peer_->WaitClosed(80, 10s)) << c.log;
    }
    EXPECT_TRUE(log.Contains(c.log)) << c.log << "\n" << log.Text();
  }
  // From an address that is no higher module's: closed at once, unread.
  {
    DebugCapture log;
    modpeer::Peer::ModuleOptions stranger = Module(5);
    stranger.presence = false;
    ASSERT_TRUE(peer_->AddModule(stranger, false));
    ASSERT_TRUE(peer_->Dial(5, modpeer::Handshake(80, kChecksum)));
    ASSERT_TRUE(peer_->WaitClosed(5, 10s));
    EXPECT_TRUE(log.Contains("Modbus refusing connection from 192.0.2.105: no higher module has that address\n"))
        << log.Text();
  }
  EXPECT_TRUE(peer_->Connected(1));
}

// A host that takes the address of a module the site does not have is
// neither dialled on its presence nor accepted when it dials, and each such
// module is logged once; once the Module table holds a record of it (whatever
// its Exists), it is dialled or accepted as any other.
TEST_F(ModbusBusTest, AModuleWithoutAModuleRecordIsNeitherDialledNorAccepted) {
  RecordModules({1, 79});
  DebugCapture log;
  ASSERT_TRUE(peer_->AddModule(Module(5), true));
  ASSERT_TRUE(peer_->AddModule(Module(80), false));
  peer_->Start();
  const std::string five = "Modbus refusing module 5: it has no Module record\n";
  const std::string eighty = "Modbus refusing module 80: it has no Module record\n";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(peer_->Dial(80, modpeer::Handshake(80, kChecksum)));
    ASSERT_TRUE(peer_->WaitClosed(80, 10s)) << log.Text();
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && log.Count(five) == 0) std::this_thread::sleep_for(50ms);
  // Module 5 announces itself once a second meanwhile.
  EXPECT_FALSE(WaitModuleEvent(kModuleUp, 5, nullptr, 2500ms));
  EXPECT_FALSE(peer_->Connected(5));
  EXPECT_EQ(log.Count(five), 1) << log.Text();
  EXPECT_EQ(log.Count(eighty), 1) << log.Text();
  EXPECT_FALSE(log.Contains("Connecting out to module 5\n"));
  EXPECT_FALSE(log.Contains("Modbus got a connection message from module 80\n"));

  RecordModules({1, 5, 79, 80});
  ASSERT_TRUE(WaitModuleEvent(kModuleUp, 5, nullptr)) << log.Text();
  ASSERT_TRUE(peer_->WaitConnected(5, 15s));
  ASSERT_TRUE(peer_->Dial(80, modpeer::Handshake(80, kChecksum)));
  ASSERT_TRUE(WaitModuleEvent(kModuleUp, 80, nullptr)) << log.Text();
}

// The bus never waits for the database: while a long statement holds the
// database's lock, the last reading of the Module table lets module 1 in.
TEST_F(ModbusBusTest, TheBusLetsARecordedModuleInWhileTheDatabaseIsBusy) {
  ASSERT_TRUE(ConnectModule80(false));  // the bus has read the table
  PI_LockMutex(DBImageMutex);
  const bool connected = ConnectModule1();
  PI_UnlockMutex(DBImageMutex);
  EXPECT_TRUE(connected);
}

TEST_F(ModbusBusTest, FramesOfWrongShapeAreDroppedAndTheConnectionKept) {
  ASSERT_TRUE(ConnectModule1());
  EVTMSG up = Event(kModuleUp);
  EVTMSG down = Event(kModuleDown);
  uint8_t fault[73] = {};
  const int32_t fault_start = 309, network_fault = 0;
  std::memcpy(fault, &fault_start, 4);
  std::memcpy(fault + 4, &network_fault, 4);
  uint8_t big[498] = {};
  struct Case {
    Frame frame;
    const char* log;
  };
  const Case cases[] = {
      {modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, big, 41), "HandleNetworkMessage: invalid size for Event!\n"},
      {modpeer::MakeFrame(MSG_NETEVENT, 9, 1, 9, 79, big, 72), "HandleNetworkMessage: invalid size for NetEvent!\n"},
      {modpeer::MakeFrame(MSG_SMDB_QUERY, 9, 1, 9, 79, big, 12),
       "HandleNetworkMessage: invalid size for SMDBQuery or SMDBResult!\n"},
      {modpeer::MakeFrame(30, 9, 1, 9, 79, big, 4), "Modbus message type 30 not expected\n"},
      {modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, &up, 40), "Modbus unexpected ModuleGoingUp event over network!\n"},
      {modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, &down, 40),
       "Modbus unexpected ModuleGoingDown event over network!\n"},
      {modpeer::MakeFrame(MSG_NETEVENT, 9, 1, 9, 79, fault, 73), "Modbus unexpected ambassador fault over network!\n"},
      {modpeer::MakeFrame(MSG_DB_REQUEST, 9, 1, 9, 79, big, 498), nullptr},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    ASSERT_TRUE(peer_->Send(1, c.frame));
    // A marker after it: once it arrives the frame before was handled.
    EVTMSG marker = Event(4243);
    ASSERT_TRUE(peer_->Send(1, modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, &marker, 40)));
    bool passed = false;
    ASSERT_TRUE(WaitSme([&](const MSGHDR& h, const uint8_t* body, int length) {
      int32_t code = 0;
      if (length >= 4) std::memcpy(&code, body, 4);
      if (h.msgtype == c.frame.header.msgtype && h.msgtype == MSG_DB_REQUEST && length == 498) passed = true;
      return h.msgtype == MSG_EVENT && code == 4243;
    })) << (c.log ? c.log : "498");
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log << log.Text();
    } else {
      EXPECT_TRUE(passed) << "a 498-byte body is read and handed on";
    }
    EXPECT_TRUE(peer_->Connected(1));
  }
  // On module 1's connection, frames that say they come from module 5:
  // ordinary events, one for the state processor and one for module 80,
  // that would be handed on if the sender were not checked. Markers from
  // module 1 itself follow on both ways.
  {
    ASSERT_TRUE(ConnectModule80(false));
    DebugCapture log;
    auto event = [](int code, int src_module, int dst_module) {
      EVTMSG e = Event(code);
      e.src_module = static_cast<uint8_t>(src_module);
      e.dst_module = static_cast<uint8_t>(dst_module);
      return modpeer::MakeFrame(MSG_EVENT, 9, src_module, 9, dst_module, &e, 40);
    };
    ASSERT_TRUE(peer_->Send(1, event(4246, 5, 79)));
    ASSERT_TRUE(peer_->Send(1, event(4247, 5, 80)));
    ASSERT_TRUE(peer_->Send(1, event(4243, 1, 79)));
    ASSERT_TRUE(peer_->Send(1, event(4248, 1, 80)));
    bool reached_sme = false;
    ASSERT_TRUE(WaitSme([&](const MSGHDR& h, const uint8_t* body, int length) {
      int32_t code = 0;
      if (length >= 4) std::memcpy(&code, body, 4);
      if (code == 4246) reached_sme = true;
      return h.msgtype == MSG_EVENT && code == 4243;
    }));
    EXPECT_FALSE(reached_sme) << "module 5's event reached the state processor";
    auto count = [](const std::vector<Frame>& frames, int code) {
      int n = 0;
      for (const Frame& f : frames) n += f.module == 80 && f.header.msgtype == MSG_EVENT && f.Code() == code;
      return n;
    };
    ASSERT_TRUE(peer_->WaitFrames([&](const auto& f) { return count(f, 4248) == 1; }, 15s));
    EXPECT_EQ(count(peer_->Frames(), 4247), 0) << "module 5's event reached module 80";
    EXPECT_EQ(log.Count("Modbus: message from module 5 on module 1's connection, dropped\n"), 2) << log.Text();
    EXPECT_TRUE(peer_->Connected(1));
  }
  // 499 body bytes: the module is dropped.
  DebugCapture log;
  MSGHDR h{};
  h.msgtype = MSG_DB_REQUEST;
  h.datalen = htons(499);
  h.src_module = 1;
  h.dst_module = 79;
  const int ends = peer_->Ends(1);
  ASSERT_TRUE(peer_->SendRaw(1, &h, sizeof h));
  ASSERT_TRUE(WaitModuleEvent(kModuleDown, 1, nullptr));
  EXPECT_TRUE(log.Contains("Modbus: received message with advertised datalen 499, which is too big!\n"));
  EXPECT_TRUE(peer_->WaitEnded(1, ends, 5s));
}

// Module 1 may address its own ambassador here and this server's devices,
// never the ambassador of another module, and no frame of any kind may say
// that a module came or went.
TEST_F(ModbusBusTest, AModuleSpeaksOnlyForItself) {
  ASSERT_TRUE(ConnectModule1());
  auto event = [](int code, int dst_module, int dst_type) {
    EVTMSG e = Event(code);
    e.src_module = 2;
    e.src_type = 101;
    e.dst_module = static_cast<uint8_t>(dst_module);
    e.dst_type = static_cast<uint8_t>(dst_type);
    e.dst_line = e.dst_address = 255;
    return e;
  };
  auto forward = [](const EVTMSG& e) {
    uint8_t body[104] = {};
    std::memcpy(body, &e, sizeof e);
    return modpeer::MakeFrame(MSG_FORWARD_EVENT, 9, 1, 9, 79, body, sizeof body);
  };
  auto plain = [](const EVTMSG& e) { return modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, &e, sizeof e); };
  struct Case {
    Frame frame;
    int code;
    bool taken;
    const char* what;
  };
  const Case cases[] = {
      {forward(event(kModuleDown, 2, 101)), kModuleDown, false, "module 2 going down, forwarded by 1"},
      {forward(event(kModuleUp, 2, 101)), kModuleUp, false, "module 2 coming up, forwarded by 1"},
      {forward(event(kModuleDown, 1, 101)), kModuleDown, false, "module 1 going down, said by itself"},
      {plain(event(1775, 2, 101)), 1775, false, "a request for module 2's records"},
      {plain(event(1775, 2, 255)), 1775, false, "the same to any type on module 2"},
      {plain(event(302, 255, 101)), 302, false, "a timer for every ambassador"},
      {plain(event(302, 255, 255)), 302, false, "a timer for every device"},
      {forward(event(1839, 7, 101)), 1839, false, "another revision for module 7"},
      {plain(event(1775, 1, 255)), 1775, true, "module 1 asks for the records, as it does"},
      {plain(event(333, 255, 255)), 333, true, "an installation-wide redetect"},
      {forward(event(4244, 79, 255)), 4244, true, "an event for this server's devices"},
  };
  for (const Case& c : cases) {
    DebugCapture log;
    ASSERT_TRUE(peer_->Send(1, c.frame));
    EVTMSG marker = Event(4243);
    ASSERT_TRUE(peer_->Send(1, plain(marker)));
    bool taken = false;
    ASSERT_TRUE(WaitSme([&](const MSGHDR& h, const uint8_t* body, int length) {
      int32_t code = 0;
      if (length >= 4) std::memcpy(&code, body, 4);
      if (h.msgtype == c.frame.header.msgtype && code == c.code) taken = true;
      return h.msgtype == MSG_EVENT && code == 4243;
    })) << c.what;
    EXPECT_EQ(taken, c.taken) << c.what;
    if (!c.taken) {
      EXPECT_TRUE(log.Contains("over network!\n") || log.Contains("refused\n")) << c.what << "\n" << log.Text();
    }
    EXPECT_TRUE(peer_->Connected(1)) << c.what;
  }
}

TEST_F(ModbusBusTest, KeepAliveAfterTenSecondsAndASilentPeerDroppedAfterTwenty) {
  UseFakeClock();
  modpeer::Peer::ModuleOptions o = Module(1);
  o.keepalive = false;
  ASSERT_TRUE(peer_->AddModule(o, true));
  peer_->Start();
  ASSERT_TRUE(WaitModuleEvent(kModuleUp, 1, nullptr));
  auto keepalives = [](const std::vector<Frame>& f) {
    int n = 0;
    for (const Frame& x : f)
      n += x.header.msgtype == MSG_KEEPALIVE && x.header.src_queue == 7 && x.header.dst_queue == 7 &&
           x.header.src_module == 79 && x.header.dst_module == 1 && x.body.empty();
    return n;
  };
  clock_.Advance(9);
  EXPECT_FALSE(peer_->WaitFrames([&](const auto& f) { return keepalives(f) > 0; }, 2500ms));
  clock_.Advance(1);
  ASSERT_TRUE(peer_->WaitFrames([&](const auto& f) { return keepalives(f) == 1; }, 5s));
  clock_.Advance(9);
  ASSERT_TRUE(WaitSme([](const MSGHDR&, const uint8_t*, int) { return false; }, 1500ms) == false);
  EXPECT_TRUE(peer_->Connected(1));
  DebugCapture log;
  const int ends = peer_->Ends(1);
  clock_.Advance(1);
  ASSERT_TRUE(WaitModuleEvent(kModuleDown, 1, nullptr, 5s));
  EXPECT_TRUE(log.Contains("Modbus: rx timeout for module 1, disconnecting\n"));
  EXPECT_TRUE(peer_->WaitEnded(1, ends, 5s));
}

TEST_F(ModbusBusTest, TimeSetInsideTheDeadBandChangesNothingAndThreeSecondsMoveTheClock) {
  UseFakeClock();
  TIME_OFFSET = 0;
  CommConnection* sm = OpenComm(kQueueAudmdb);
  auto time_set = [&](int code, int32_t t) {
    EVTMSG e;
    std::memset(&e, 0, sizeof e);
    e.type = code;
    e.data4 = t;
    // The time service takes only the state processor's and the database's.
    CommSendX(sm, MSG_EVENT, kQueueSme, 79, 0, 0, kQueueModbus, 79, 0, 0, sizeof e, &e);
  };
  SetModbusClockKnown(false);
  {
    DebugCapture log;
    time_set(kTimeSet, 1700000002);
    ASSERT_TRUE(WaitSme([](const MSGHDR&, const uint8_t*, int) { return false; }, 500ms) == false);
    EXPECT_TRUE(log.Contains("Modbus TimeSet\n"));
    EXPECT_EQ(sm_time(), 1700000000);
    EXPECT_EQ(TIME_OFFSET.load(), 0);
  }
  EVTMSG update;
  time_set(kTimeSet, 1700000003);
  ASSERT_TRUE(WaitSme([&](const MSGHDR& h, const uint8_t* body, int length) {
    if (h.msgtype != MSG_EVENT || length != 40) return false;
    std::memcpy(&update, body, 40);
    return update.type == kTimeUpdate;
  }));
  EXPECT_EQ(update.data1, 1700000000);
  EXPECT_EQ(update.data4, 1700000003);
  EXPECT_EQ(update.dst_module, 255);
  EXPECT_EQ(sm_time(), 1700000003);
  EXPECT_EQ(dir_.Read("timediff"), "3\n");
  // A suggestion once the clock is known is ignored; from another queue
  // nothing is taken at all.
  time_set(kTimeSuggestion, 1700000100);
  CommSendX(sm, MSG_EVENT, kQueueConfig, 79, 0, 0, kQueueModbus, 79, 0, 0, 40, &update);
  ASSERT_TRUE(WaitSme([](const MSGHDR&, const uint8_t*, int) { return false; }, 500ms) == false);
  EXPECT_EQ(sm_time(), 1700000003);
  CloseComm(sm);
  TIME_OFFSET = 0;
}

// 10,000 calls each way: the server's broadcasts reach the peer once each,
// the peer's records are kept and dropped exactly, and the way of one frame
// through the bus stays short.
TEST_F(ModbusBusTest, StormOfCallsBothWays) {
  constexpr int kCalls = 10000;
  ASSERT_TRUE(ConnectModule1());
  CommConnection* engine = OpenComm(kQueueDatcli);
  auto net = [](int code, int module, int n) {
    NETEVTMSG e;
    std::memset(&e, 0, sizeof e);
    e.event.type = code;
    e.event.data1 = 10;
    e.event.src_module = static_cast<uint8_t>(module);
    e.event.src_line = static_cast<uint8_t>(1 + n / 256);
    e.event.src_address = static_cast<uint8_t>(n % 256);
    return e;
  };
  for (int code : {307, 308})
    for (int i = 0; i < kCalls; ++i) {
      NETEVTMSG e = net(code, 79, i);
      CommSend(engine, MSG_NETEVENT, kQueueSme, kAllModules, 255, 255, sizeof e, &e);
    }
  auto counted = [&](const std::vector<Frame>& frames, std::vector<int>* starts, std::vector<int>* ends) {
    for (const Frame& f : frames) {
      if (f.header.msgtype != MSG_NETEVENT || f.body.size() != 73) continue;
      const int n = (f.body[22] - 1) * 256 + f.body[23];
      if (n < 0 || n >= kCalls) continue;
      if (f.Code() == 307) ++(*starts)[n];
      if (f.Code() == 308) ++(*ends)[n];
    }
  };
  ASSERT_TRUE(peer_->WaitFrames([&](const auto& f) { return f.size() >= 2 * kCalls + 1; }, 60s));
  std::vector<int> starts(kCalls), ends(kCalls);
  counted(peer_->Frames(), &starts, &ends);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), 1), kCalls);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), 1), kCalls);
  CloseComm(engine);

  // The peer's calls, through the state processor's intake.
  ClearAnnunLists();
  const IntakeHooks saved_hooks = GetIntakeHooks();
  InstallIntakeHooks();
  std::vector<int64_t> sent(2 * kCalls);
  std::vector<double> way;
  int handled = 0;
  auto take = [&](int code) {
    for (int i = 0; i < kCalls; ++i) {
      NETEVTMSG e = net(code, 1, i);
      e.event.data4 = i + (code == 308 ? kCalls : 0);
      sent[e.event.data4] = modpeer::NowUs();
      ASSERT_TRUE(peer_->Send(1, modpeer::MakeFrame(MSG_NETEVENT, 9, 1, 9, 79, &e, sizeof e)));
    }
    const int target = handled + kCalls;
    ASSERT_TRUE(WaitSme(
        [&](const MSGHDR& h, const uint8_t* body, int length) {
          if (h.msgtype != MSG_NETEVENT) return false;
          NETEVTMSG e;
          std::memcpy(&e, body, sizeof e);
          way.push_back(static_cast<double>(modpeer::NowUs() - sent[e.event.data4]));
          HandleSmeMessage(h.msgtype, h.dst_tag1, h.dst_tag2, body, length, h.src_module);
          return ++handled == target;
        },
        60s));
  };
  DebugCapture quiet;
  take(307);
  EXPECT_EQ(LCount(CallList), kCalls);
  take(308);
  EXPECT_EQ(LCount(CallList), 0);
  std::sort(way.begin(), way.end());
  ASSERT_FALSE(way.empty());
  // Figures for the record: peer to the state processor's queue.
  RecordProperty("way_median_us", static_cast<int>(way[way.size() / 2]));
  RecordProperty("way_p99_us", static_cast<int>(way[way.size() * 99 / 100]));
  std::printf("storm: peer -> queue 9 in a burst of %d: median %.0f us p99 %.0f us\n", kCalls, way[way.size() / 2],
              way[way.size() * 99 / 100]);
  ClearAnnunLists();
  GetIntakeHooks() = saved_hooks;
}

// Module 80 stops reading while a flood of lists goes to it. The bus keeps
// what the socket does not take and never waits on module 80: module 1's
// frames, queued amid the flood, go out at once. Module 80 is dropped as a
// failed send is, either when more than the output limit waits or when what
// waits has not moved for the stall time.
TEST_F(ModbusBusTest, APeerThatStopsReadingIsDroppedAndTheOtherGoesOn) {
  struct Case {
    size_t limit;
    int stall_ms;
    const char* why;  // logged before the drop
  };
  const Case cases[] = {
      {256 << 10, 60000, "Modbus: module 80 has more than 262144 bytes waiting\n"},
      {size_t{1} << 30, 4000, "Modbus: module 80 has read nothing for 4000 ms with "},
  };
  // What the kernel may take off the bus before anything waits in its own
  // buffer: module 80's receive buffer, fixed here so it cannot grow while
  // unread, and the bus's send buffer, which grows up to the system's
  // ceiling (tcp_wmem's third figure; machines tuned for throughput raise it).
  constexpr int kReceiveBuffer = 256 << 10;
  size_t send_ceiling = 4 << 20;
  {
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    size_t low = 0, initial = 0, most = 0;
    if (wmem >> low >> initial >> most) send_ceiling = std::max(send_ceiling, most);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RestartBus([&](Settings& s) {
      s.client_output_limit = c.limit;
      s.client_stall_ms = c.stall_ms;
    });
    ASSERT_TRUE(ConnectModule1());
    ASSERT_TRUE(ConnectModule80(false, kReceiveBuffer));
    CommConnection* engine = OpenComm(kQueueDatcli);
    uint8_t list[497] = {};
    std::vector<int64_t> sent;  // module 1's events by data1
    auto to_module1 = [&] {
      EVTMSG e = Event(4245);
      e.src_module = 79;
      e.dst_module = 1;
      e.data1 = static_cast<int32_t>(sent.size());
      sent.push_back(modpeer::NowUs());
      CommSend(engine, MSG_EVENT, kQueueSme, 1, 0, 0, sizeof e, &e);
    };
    auto arrived = [&](const std::vector<Frame>& frames, std::vector<int64_t>* at) {
      size_t n = 0;
      for (const Frame& f : frames) {
        if (f.module != 1 || f.Code() != 4245 || f.body.size() != 40) continue;
        int32_t k;
        std::memcpy(&k, f.body.data() + 4, 4);
        if (k < 0 || static_cast<size_t>(k) >= sent.size()) continue;
        if (at != nullptr) (*at)[k] = f.at_us;
        ++n;
      }
      return n;
    };
    auto lists_to_80 = [](const std::vector<Frame>& frames) {
      size_t n = 0;
      for (const Frame& f : frames) n += f.module == 80 && f.header.msgtype == MSG_ANNUN_LIST;
      return n;
    };
    DebugCapture log;
    // Sends `lists` lists to module 80 with module 1's events amid them;
    // returns the worst wait of module 1's events, in microseconds (-1: not
    // all came). The lists go in bursts of 500, each taken off the bus's
    // queue before the next: module 1's event then waits for the bus's work
    // on one burst, alike with and without module 80 reading, however long
    // the flood and however slow the machine. A burst the bus does not take
    // within a few seconds is left queued (a bus held by module 80). While
    // module 80 reads, each burst also reaches it before the next goes: on a
    // busy machine its reader may lag, and what piled up behind it would be
    // over the output limit. While it does not, the flood ends once module
    // 80 is gone, dropped as it should be or in any other way.
    auto flood = [&](int lists, bool reading) -> int64_t {
      sent.clear();
      peer_->ClearFrames();
      for (int i = 0; i < lists; ++i) {
        CommSend(engine, MSG_ANNUN_LIST, kQueueSme, 80, 255, 255, sizeof list, list);
        if (i % 500 != 499) continue;
        to_module1();
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (hvQueueCount(kQueueModbus) > 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        const size_t so_far = static_cast<size_t>(i) + 1;
        if (reading) {
          if (!peer_->WaitFrames([&](const auto& f) { return lists_to_80(f) >= so_far; }, 20s)) return -1;
        } else if (log.Contains("AttemptSend: error sending") || log.Contains("module 80 not connected")) {
          break;
        }
      }
      for (int i = 0; i < 5; ++i) to_module1();
      if (!peer_->WaitFrames([&](const auto& f) { return arrived(f, nullptr) >= sent.size(); }, 20s)) return -1;
      std::vector<int64_t> at(sent.size());
      arrived(peer_->Frames(), &at);
      int64_t worst_us = 0;
      for (size_t k = 0; k < sent.size(); ++k) worst_us = std::max(worst_us, at[k] - sent[k]);
      return worst_us;
    };
    // The same traffic while module 80 reads: how late module 1's events are
    // on this machine now, with nobody stalling.
    const int64_t base_us = flood(2000, true);
    ASSERT_GE(base_us, 0) << "module 1's events or the lists did not arrive while module 80 read\n"
                          << LogExcerpt(log.Text());
    ASSERT_FALSE(log.Contains("module 80")) << "module 80 was dropped while it read\n" << LogExcerpt(log.Text());
    peer_->SetReading(80, false);
    log.Clear();
    const auto start = std::chrono::steady_clock::now();
    // Far more than the socket buffers hold: at least 16 MB beyond them.
    const size_t kernel_holds = send_ceiling + 4 * static_cast<size_t>(kReceiveBuffer);
    const int flood_lists = std::max<int>(40000, static_cast<int>((kernel_holds + (16 << 20)) / sizeof list));
    const int64_t worst_us = flood(flood_lists, false);
    ASSERT_GE(worst_us, 0) << "module 1's events did not arrive\n" << LogExcerpt(log.Text());
    std::printf("module 80 not reading: module 1's worst wait %.1f ms over %zu events (%.1f ms while it read)\n",
                worst_us / 1000.0, sent.size(), base_us / 1000.0);
    // A send that waited on module 80 held everything behind it a second or
    // more; a machine busy with other work delays both floods alike.
    EXPECT_LT(worst_us, std::max<int64_t>(700000, 2 * base_us + 300000));
    // Under the limit, nothing waited unmoved for the stall time yet:
    // module 80 is still up.
    const bool under_limit = c.limit > flood_lists * sizeof list;
    if (under_limit && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(c.stall_ms)) {
      EXPECT_FALSE(log.Contains(c.why));
    }

    ASSERT_TRUE(WaitModuleEvent(kModuleDown, 80, nullptr, 20s)) << LogExcerpt(log.Text());
    const auto dropped_after = std::chrono::steady_clock::now() - start;
    EXPECT_LT(dropped_after, 15s);
    EXPECT_TRUE(log.Contains(c.why)) << LogExcerpt(log.Text());
    EXPECT_TRUE(log.Contains("AttemptSend: error sending on preexisting connection to module 80\n"))
        << LogExcerpt(log.Text());
    EVTMSG e = Event(4244);
    ASSERT_TRUE(peer_->Send(1, modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, &e, sizeof e)));
    EXPECT_TRUE(WaitSme(
        [](const MSGHDR& h, const uint8_t* body, int) {
          int32_t code;
          std::memcpy(&code, body, 4);
          return h.msgtype == MSG_EVENT && code == 4244;
        },
        5s));
    EXPECT_TRUE(peer_->Connected(1));
    CloseComm(engine);
  }
}

// The peer answers by rules: a module asked for its records (1775) sends
// its call, both over the bus and when the rule runs on a queue message.
TEST_F(ModbusBusTest, PeerAnswersByRulesOnTheBusAndInProcess) {
  peer_->rules.Add({MSG_EVENT, kQueueSme, 1775, [](const Frame& asked) {
                      NETEVTMSG call;
                      std::memset(&call, 0, sizeof call);
                      call.event.type = 307;
                      call.event.data1 = 10;
                      call.event.src_module = 1;
                      return std::vector<Frame>{
                          modpeer::MakeFrame(MSG_NETEVENT, 9, 1, 9, asked.header.src_module, &call, sizeof call)};
                    }});
  EVTMSG ask = Event(1775);
  ask.src_module = 79;
  const Frame queued = modpeer::MakeFrame(MSG_EVENT, 9, 79, 9, 1, &ask, sizeof ask);
  const std::vector<Frame> answers = peer_->rules.Answer(queued);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Code(), 307);
  EXPECT_EQ(answers[0].header.dst_module, 79);
  EXPECT_TRUE(peer_->rules.Answer(modpeer::MakeFrame(MSG_EVENT, 9, 79, 8, 1, &ask, sizeof ask)).empty());

  ASSERT_TRUE(ConnectModule1());
  CommConnection* engine = OpenComm(kQueueDatcli);
  CommSendX(engine, MSG_EVENT, kQueueSme, 79, 255, 255, kQueueSme, 1, 255, 255, sizeof ask, &ask);
  ASSERT_TRUE(WaitSme([](const MSGHDR& h, const uint8_t* body, int length) {
    int32_t code;
    std::memcpy(&code, body, 4);
    return h.msgtype == MSG_NETEVENT && h.src_module == 1 && length == 73 && code == 307;
  }));
  CloseComm(engine);
}

// The bus alone on loopback, without a subnet file (so any address may
// dial in), run pass by pass from the test's thread.
class ModbusListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetSettings();
    Settings s = saved_;
    s.data_root = dir_.path();
    SetSettings(s);
    MyModule = 79;
    ShuttingDown = 0;
    ASSERT_EQ(hvQueueInit(), 0);
    DBGlobalChecksum = kChecksum;
    DBGlobalChecksumReady = 1;
    RecordModules({80});
    ASSERT_EQ(ModbusOpen(), 0);
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    ModbusClose();
    SetSettings(saved_);
  }
  int Dial() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(GetSettings().modbus_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients_.push_back(fd);
    return fd;
  }
  static void Passes(int n) {
    for (int i = 0; i < n; ++i) ModbusPass(0);
  }
  // True when the bus closed the connection: end of stream within 2 s.
  static bool ClosedByBus(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }

  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  testing_support::TempDir dir_;
  Settings saved_;
  std::vector<int> clients_;
};

TEST_F(ModbusListenTest, SilentDiallersHoldABoundedNumberOfHandshakesAndASpeakingOneGetsThrough) {
  std::vector<int> silent;
  for (int i = 0; i < 2 * kModbusPendingMax; ++i) {
    silent.push_back(Dial());
    Passes(1);
    ASSERT_LE(ModbusPendingHandshakes(), kModbusPendingPerAddress) << "after " << i + 1 << " diallers";
  }
  EXPECT_TRUE(ClosedByBus(silent.front())) << "the oldest silent dialler makes room";
  const int module80 = Dial();
  const std::string hello = modpeer::Handshake(80, kChecksum);
  ASSERT_EQ(send(module80, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  for (int i = 0; i < 50 && ModuleListNew[80].state != kModuleConnected; ++i) ModbusPass(20);
  EXPECT_EQ(ModuleListNew[80].state, kModuleConnected);
}

TEST_F(ModbusListenTest, WithNoDescriptorLeftAWaitingConnectionIsClosedUnread) {
  // A pass before the descriptors run out: the sanitizer build checks a
  // virtual call's object the first time through a pipe, which it could
  // not open once none is left.
  Passes(1);
  const int client = Dial();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    closedir(d);
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const int full_errno = errno;
  Passes(3);
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(full_errno, EMFILE);
  EXPECT_TRUE(ClosedByBus(client)) << "left in the backlog, the listener would stay readable and the loop spin";
  EXPECT_EQ(ModbusPendingHandshakes(), 0);
}

// Module 1's connection as a socket pair through the attach seam: how its
// bytes are cut into messages, whatever reads they arrive in.
class ModbusStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MyModule = 79;
    ASSERT_EQ(hvQueueInit(), 0);
    DBGlobalChecksum = kChecksum;
    ASSERT_EQ(ModbusOpenEndpoint(), 0);
    Attach();
  }
  void TearDown() override {
    if (far_ >= 0) close(far_);
    ModbusClose();
  }
  void Attach() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    if (far_ >= 0) close(far_);
    far_ = fds[1];
    ModbusAttach(1, fds[0], 470, kModule1Address);
  }
  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(far_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseFarEnd() {
    close(far_);
    far_ = -1;
  }
  // Wakes the bus for module 1 as its passes would: while the socket is
  // readable (bytes, or the close).
  static void Wake() {
    for (int i = 0; i < 1000 && ModuleList[1].socket >= 0; ++i) {
      pollfd p{ModuleList[1].socket, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return;
      ModbusReceive(1);
    }
  }
  // What reached the state processor's queue, in order.
  static std::vector<Frame> Handed() {
    std::vector<Frame> out;
    uint8_t item[kQueueItemSize];
    int n;
    while ((n = hvReadMessage(kQueueSme, item, sizeof item)) >= kMsgHeaderSize) {
      Frame f;
      std::memcpy(&f.header, item, sizeof f.header);
      f.body.assign(item + kMsgHeaderSize, item + n);
      out.push_back(f);
    }
    return out;
  }
  static Frame EventFrame(int code) {
    const EVTMSG e = ModuleOneEvent(code);
    return modpeer::MakeFrame(MSG_EVENT, 9, 1, 9, 79, &e, sizeof e);
  }
  static bool IsModuleDown(const Frame& f) {
    return f.header.src_module == 79 && f.header.msgtype == MSG_EVENT && f.Code() == kModuleDown;
  }
  static void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
  }

  int far_ = -1;
};

// The same stream in reads of every kind of size, from one byte to all of it
// at once (more than the bus's buffer holds), through the socket or handed
// over as reads: each message is handed on whole, in order and in host
// order, and keep-alives are not.
TEST_F(ModbusStreamTest, MessagesAreCutTheSameWhateverReadsTheyArriveIn) {
  std::vector<uint8_t> text(498), one{'x'}, follow(71);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < follow.size(); ++i) follow[i] = static_cast<uint8_t>(200 - i);
  std::vector<Frame> frames;
  for (int round = 0; round < 2; ++round) {
    frames.push_back(EventFrame(4243 + round));
    frames.push_back(modpeer::MakeFrame(MSG_KEEPALIVE, 9, 1, 9, 79, nullptr, 0));
    frames.push_back(modpeer::MakeFrame(MSG_DB_REQUEST, 9, 1, 9, 79, text.data(), 498));
    frames.push_back(modpeer::MakeFrame(MSG_FOLLOW_EVENT, 9, 1, 9, 79, follow.data(), 71));
    frames.push_back(modpeer::MakeFrame(MSG_DB_REQUEST, 9, 1, 9, 79, one.data(), 1));
  }
  std::vector<uint8_t> stream;
  for (const Frame& f : frames) Append(stream, modpeer::Encode(f));
  ASSERT_GT(stream.size(), static_cast<size_t>(kModbusBufferSize));
  for (const bool handed_over : {false, true}) {
    for (size_t chunk : {size_t{1}, size_t{10}, size_t{11}, size_t{12}, size_t{100}, size_t{509}, size_t{510},
                         size_t{1023}, stream.size()}) {
      SCOPED_TRACE(testing::Message() << chunk << (handed_over ? " handed over" : " through the socket"));
      for (size_t at = 0; at < stream.size(); at += chunk) {
        const size_t n = std::min(stream.size() - at, chunk);
        if (handed_over) {
          ModbusReceiveBytes(1, stream.data() + at, n);
          continue;
        }
        Send(std::vector<uint8_t>(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
        Wake();
      }
      const std::vector<Frame> handed = Handed();
      size_t k = 0;
      for (const Frame& sent : frames) {
        if (sent.header.msgtype == MSG_KEEPALIVE) continue;
        ASSERT_LT(k, handed.size());
        const Frame& got = handed[k++];
        EXPECT_EQ(std::memcmp(&got.header, &sent.header, sizeof sent.header), 0) << "message " << k;
        EXPECT_EQ(got.body, sent.body) << "message " << k;
      }
      EXPECT_EQ(k, handed.size());
      EXPECT_EQ(ModuleListNew[1].state, kModuleConnected);
    }
  }
}

// More than one wake-up hands on, sent at once and followed by the close:
// none is left behind, and the module is dropped after the last.
TEST_F(ModbusStreamTest, ABurstAndTheCloseAreReadToTheEnd) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < 300; ++i) Append(stream, modpeer::Encode(EventFrame(i)));
  Send(stream);
  CloseFarEnd();
  Wake();
  const std::vector<Frame> handed = Handed();
  ASSERT_EQ(handed.size(), 301u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(handed[static_cast<size_t>(i)].Code(), i);
  EXPECT_TRUE(IsModuleDown(handed.back()));
  EXPECT_EQ(ModuleList[1].socket, -1);
}

// What ends a connection mid-stream: the messages before it, read in the
// same read, are handed on; nothing after it is.
TEST_F(ModbusStreamTest, MessagesBeforeABadHeaderOrTheCloseAreHandedOn) {
  MSGHDR big{};
  big.msgtype = MSG_DB_REQUEST;
  big.datalen = htons(499);
  big.src_module = 1;
  big.dst_module = 79;
  const std::vector<uint8_t> big_header(reinterpret_cast<uint8_t*>(&big), reinterpret_cast<uint8_t*>(&big) + 11);
  const std::vector<uint8_t> event = modpeer::Encode(EventFrame(4243));
  struct Case {
    std::vector<uint8_t> tail;  // after one whole event
    bool close;                 // the peer closes after it
    const char* log;
  };
  const Case cases[] = {
      {big_header, false, "Modbus: received message with advertised datalen 499, which is too big!\n"},
      {std::vector<uint8_t>(event.begin(), event.begin() + 5), true, "rxtarget was 6\n"},
      {std::vector<uint8_t>(event.begin(), event.begin() + 21), true, "rxtarget was 30\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    DebugCapture log;
    std::vector<uint8_t> stream = event;
    Append(stream, c.tail);
    Append(stream, modpeer::Encode(EventFrame(4244)));  // after the bad header; cut off by the close
    if (c.close) stream.resize(event.size() + c.tail.size());
    Send(stream);
    if (c.close) CloseFarEnd();
    Wake();
    const std::vector<Frame> handed = Handed();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].Code(), 4243);
    EXPECT_TRUE(IsModuleDown(handed[1]));
    EXPECT_EQ(ModuleList[1].socket, -1);
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    Attach();
  }
  // Handed over as reads, a too-big header drops the module the same way.
  DebugCapture log;
  std::vector<uint8_t> stream = event;
  Append(stream, big_header);
  Append(stream, modpeer::Encode(EventFrame(4244)));
  ModbusReceiveBytes(1, stream.data(), stream.size());
  const std::vector<Frame> handed = Handed();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].Code(), 4243);
  EXPECT_TRUE(IsModuleDown(handed[1]));
  EXPECT_EQ(ModuleList[1].socket, -1);
  EXPECT_TRUE(log.Contains(cases[0].log)) << log.Text();
}

}  // namespace
