// The audio manager in process: the state processor's requests go onto
// queue 16, the database's request service answers its look-ups from a
// fixture of Module records, and the project's test peer plays the audio
// managers of the other modules at queue level (what the manager sends them
// lands on queue 7; their answers go onto queue 16).
#include "interfaces/audman.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/db_context.h"
#include "database/db_server.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/settings.h"
#include "tests/harness/audiopeer.h"
#include "tests/harness/test_support.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"

namespace {

using modpeer::AudioAnswer;
using modpeer::AudioScript;
using modpeer::AudioSeen;
using modpeer::Frame;

// The module number this server takes for every test; SetUp stores it in MyModule, and records
// sent "from" it are treated as coming from the state processor.
constexpr int kMe = 79;
constexpr int kApp = 116;
constexpr int kAppLine = 142;
constexpr int kPhoneType = 150;  // any source type: the line decides

// Packs 192.0.2.host with the first octet in the high byte, the layout ModuleIP returns, built on
// the "192.0.2" prefix SetUp writes to the subnet file.
uint32_t Address(int host) { return (192u << 24) | (0u << 16) | (2u << 8) | static_cast<uint32_t>(host); }

// The arbitrary nonzero argument, pre-announce, destination type and address make a byte-for-byte
// comparison catch any field the manager drops or rewrites on the way to a peer.
AM_MSG Talk(int src_type, int line, int dst_module, int dst_port, int address = 0) {
  AM_MSG m;
  std::memset(&m, 0, sizeof m);
  m.type = AUDIO_REQUEST;
  m.kind = kAudioPointToPoint;
  m.mode = kAudioBothWays;
  m.argument = 77;
  m.pre_announce = 3;
  m.src_type = src_type;
  m.src_module = kMe;
  m.src_port = line;
  m.src_address = address;
  m.dst_type = 255;
  m.dst_module = dst_module;
  m.dst_port = dst_port;
  m.dst_address = 1;
  return m;
}

// The join flag rides in media_port, and each zone byte differs (0xA0 + i) so the test can check
// that all 32 reach each peer unchanged.
AM_MSG Page(int line, int join = 1) {
  AM_MSG m = Talk(kPhoneType, line, 0, 0);
  m.kind = kAudioMultipoint;
  m.mode = kAudioSourceSends;
  m.media_port = join;
  m.all_zones = 0;
  for (int i = 0; i < 32; ++i) m.zones[i] = static_cast<uint8_t>(0xA0 + i);
  return m;
}

// Copies the request so the destroy names the same source and destination; only the type and the
// hold flag change.
AM_MSG Destroy(const AM_MSG& request, int hold) {
  AM_MSG m = request;
  m.type = AUDIO_DESTROY;
  m.hold = hold;
  return m;
}

// Only the reporting module is set, since the manager acts on the module number alone.
AM_MSG NetFault(int module) {
  AM_MSG m;
  std::memset(&m, 0, sizeof m);
  m.type = AUDIO_NETFAULT_NOTIFY;
  m.src_module = module;
  return m;
}

// Each test runs the manager in the test thread through Settle, while a separate thread runs the
// database request service that answers the manager's look-ups.
class AudmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings and MyModule are saved so TearDown can restore them for the tests that follow.
    saved_settings_ = GetSettings();
    Settings s = saved_settings_;
    s.data_root = dir_.path();
    SetSettings(s);
    // The subnet prefix is read from the data root; tests that delete this file make every
    // ModuleIP fail.
    dir_.Write("subnet", "192.0.2\n");
    saved_module_ = MyModule.load();
    MyModule = kMe;
    ASSERT_EQ(hvQueueInit(), 0);
    ASSERT_EQ(InitDatabaseService(), 0);
    // 3 is a type-120 controller (address .13); 5 is not ready; 80 is
    // listed ready but has no place in a page.
    for (const char* row : {"3 1 120", "5 0 470", "7 1 470", "12 1 470", "80 1 470"})
      MustRun(std::string("insert into module modnum ready type values ") + row);
    // Replies are read into reply_, polling up to kAudioLookupPolls times, so a look-up that gets
    // no answer gives up after about one second.
    client_ = DBClientInit(AudmClientSend, AudmClientPoll, reply_, kAudioLookupPolls);
    ASSERT_NE(client_, nullptr);
    DBConnect(client_, kMe);
    // The manager gets the client before the request thread starts; its look-ups only happen
    // inside AudioManagerHandle, which the tests drive through Settle.
    ASSERT_EQ(AudioManagerOpen(client_), 0);
    StartDatabase();
    // The four ready modules start silent so nothing is answered unless a test scripts an answer;
    // module 80 is listed ready but falls outside the 80-bit maps (bits 0-79), so a page cannot
    // include it.
    for (int m : {3, 7, 12, 80}) peer_.Script(m, AudioScript{AudioAnswer::kSilent, -1, -1, {}});
  }
  void TearDown() override {
    // The request thread is stopped before the client is freed so no ProcessDBRequests call is
    // running against it.
    StopDatabase();
    AudioManagerClose();
    DBClientFree(client_);
    FreeImplicitHandles();
    MyModule = saved_module_;
    SetSettings(saved_settings_);
    // Queues are initialised again so nothing a test left on them carries into the next test.
    hvQueueInit();
  }

  // rfind with position 0 is a prefix test: only replies that start with "OK:" pass.
  void MustRun(const std::string& statement) {
    std::string r = RunSMQuery("%s", statement.c_str());
    ASSERT_EQ(r.rfind("OK:", 0), 0u) << statement << " -> " << r;
  }
  // The request service, as the state processor runs it: woken by queue 8.
  void StartDatabase() {
    stop_ = false;
    // The 100 ms poll timeout lets the loop notice stop_ even when queue 8 stays quiet; after each
    // wake it handles requests until ProcessDBRequests stops returning 1.
    database_ = std::thread([this] {
      const int fd = hvQueueNotifyFd(kQueueDatman);
      while (!stop_.load()) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        hvQueueNotifyDrain(kQueueDatman);
        while (ProcessDBRequests() == 1) {
        }
      }
    });
  }
  void StopDatabase() {
    stop_ = true;
    if (database_.joinable()) database_.join();
  }
  // Stopping the request thread first keeps the table change from running while ProcessDBRequests
  // is working.
  void WithDatabase(const std::function<void()>& change) {
    StopDatabase();
    change();
    StartDatabase();
  }

  // datalen is always overwritten with the body length, so callers may pass a header with any
  // datalen.
  void Put(int queue, const MSGHDR& h, const void* body, int length) {
    uint8_t buf[kMsgBufferSize];
    MSGHDR header = h;
    header.datalen = static_cast<uint16_t>(length);
    std::memcpy(buf, &header, sizeof header);
    std::memcpy(buf + kMsgHeaderSize, body, static_cast<size_t>(length));
    ASSERT_EQ(hvSendMessage(queue, buf, kMsgHeaderSize + length), 0);
  }
  // An audio record on queue 16 as sent by `from`.
  void Send(const AM_MSG& m, int from = kMe) {
    MSGHDR h{};
    h.msgtype = MSG_AUDIO;
    // The source queue tells the manager who sent the record: queue 9's owner for this module, or
    // another module's audio manager.
    h.src_queue = from == kMe ? kQueueSme : kQueueAudman;
    h.src_module = static_cast<uint8_t>(from);
    h.dst_queue = kQueueAudman;
    h.dst_module = kMe;
    Put(kQueueAudman, h, &m, sizeof m);
    // Each send runs to quiet, so a test can check results right after it.
    Settle();
  }
  // Used for answers the peer held back, which arrive only when a test chooses.
  void Deliver(const std::vector<Frame>& frames) {
    for (const Frame& f : frames) Put(kQueueAudman, f.header, f.body.data(), static_cast<int>(f.body.size()));
    Settle();
  }
  // Runs the manager and the peer until neither has anything left.
  void Settle() {
    uint8_t buf[kMsgBufferSize];
    for (bool progress = true; progress;) {
      progress = false;
      int n;
      // Queue 7 holds what the manager sends to other modules; the header's destination module
      // tells the peer which module's script answers.
      while ((n = hvReadMessage(kQueueModbus, buf, sizeof buf)) >= kMsgHeaderSize) {
        progress = true;
        Frame f;
        std::memcpy(&f.header, buf, sizeof f.header);
        f.body.assign(buf + kMsgHeaderSize, buf + n);
        f.module = f.header.dst_module;
        for (const Frame& a : peer_.Answer(f))
          Put(kQueueAudman, a.header, a.body.data(), static_cast<int>(a.body.size()));
      }
      while ((n = hvReadMessage(kQueueAudman, buf, sizeof buf)) >= kMsgHeaderSize) {
        progress = true;
        MSGHDR h;
        std::memcpy(&h, buf, sizeof h);
        // The manager's records to this module itself (its own destination side of a page) never
        // reach the peer, so whole ones are kept in own_ for the tests to inspect.
        if (h.src_queue == kQueueAudman && h.src_module == kMe && n - kMsgHeaderSize == kAmMsgSize) {
          AudioSeen s;
          s.module = kMe;
          s.header = h;
          std::memcpy(&s.message, buf + kMsgHeaderSize, sizeof s.message);
          own_.push_back(s);
        }
        // Short and non-audio messages are passed on as well, so the tests can check that the
        // manager ignores them; events are drained after each message so their order matches.
        AudioManagerHandle(h, buf + kMsgHeaderSize, n - kMsgHeaderSize);
        DrainEvents();
      }
    }
    DrainEvents();
  }
  void DrainEvents() {
    uint8_t buf[kMsgBufferSize];
    // Queue 9 takes the events the manager sends to source devices; each one is checked to be
    // addressed back to its own source.
    while (hvReadMessage(kQueueSme, buf, sizeof buf) >= kMsgHeaderSize) {
      MSGHDR h;
      std::memcpy(&h, buf, sizeof h);
      EXPECT_EQ(h.msgtype, MSG_EVENT);
      EXPECT_EQ(static_cast<int>(h.datalen), kEvtMsgSize);
      EVTMSG e;
      std::memcpy(&e, buf + kMsgHeaderSize, sizeof e);
      // Addressed to the source device, tags = its line and address.
      EXPECT_EQ(h.dst_tag1, e.src_line);
      EXPECT_EQ(h.dst_tag2, e.src_address);
      EXPECT_EQ(e.dst_line, e.src_line);
      EXPECT_EQ(e.dst_address, e.src_address);
      EXPECT_EQ(e.dst_module, e.src_module);
      EXPECT_EQ(e.dst_type, e.src_type);
      events_.push_back(e);
      // The time of arrival feeds the latency figures of the storm test.
      event_at_.push_back(std::chrono::steady_clock::now());
    }
  }
  // The event codes for one source line, in arrival order, across every address on that line.
  std::vector<int> Codes(int line) const {
    std::vector<int> out;
    for (const EVTMSG& e : events_)
      if (e.src_line == line) out.push_back(e.type);
    return out;
  }
  // Only records the manager sent to this module itself, filtered by record type.
  std::vector<AudioSeen> Own(int type) const {
    std::vector<AudioSeen> out;
    for (const AudioSeen& s : own_)
      if (s.message.type == type) out.push_back(s);
    return out;
  }
  // Peer and self receivers are merged and sorted, so this module (79) always comes last in the
  // expected lists.
  std::vector<int> Receivers(int type) {
    std::vector<int> out;
    for (const AudioSeen& s : peer_.Seen(type)) out.push_back(s.module);
    for (const AudioSeen& s : Own(type)) out.push_back(s.module);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The first record in use for the line, or nullptr when none is in use.
  const AudioConnection* Source(int line) const {
    for (const AudioConnection& c : SourceConnections)
      if (c.state != kAudioFree && c.request.src_port == line) return &c;
    return nullptr;
  }
  // A complete release leaves every source and destination record free and every local port
  // without an owner.
  void ExpectAllFree() const {
    for (const AudioConnection& c : SourceConnections) EXPECT_EQ(c.state, kAudioFree);
    for (const AudioConnection& c : DestConnections) EXPECT_EQ(c.state, kAudioFree);
    for (int16_t owner : AudioPortBusy) EXPECT_EQ(owner, -1);
  }
  void Answer(int module, AudioAnswer a, int32_t left = -1, int32_t right = -1) {
    peer_.Script(module, AudioScript{a, left, right, {}});
  }
  // A telephone-line page answered by 3 and 12, and everything it sent.
  void ConnectedPage(int line) {
    Answer(3, AudioAnswer::kSuccess, 10, 11);
    Answer(7, AudioAnswer::kSuccess, 30, 31);
    Answer(12, AudioAnswer::kSuccess, 20, 21);
    Send(Page(line));
  }

  testing_support::TempDir dir_;
  Settings saved_settings_;
  int saved_module_ = kMe;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  char reply_[kDBReplyBufferSize];
  DBClient* client_ = nullptr;
  std::thread database_;
  std::atomic<bool> stop_{false};
  modpeer::AudioPeer peer_;
  std::vector<AudioSeen> own_;
  std::vector<EVTMSG> events_;
  std::vector<std::chrono::steady_clock::time_point> event_at_;
};

TEST_F(AudmanTest, ATalkPathToAModuleNotReadyFailsAtOnceAndAReadyOneIsAskedOnce) {
  // Module 5 is listed as not ready, so the request fails without any message to a peer and leaves
  // no record.
  Send(Talk(kApp, kAppLine, 5, 2));
  EXPECT_EQ(Codes(kAppLine), std::vector<int>{kAudioNotMade});
  EXPECT_TRUE(peer_.Seen().empty());
  EXPECT_EQ(Source(kAppLine), nullptr);

  // With module 5 marked ready, the same request now reaches the peer.
  WithDatabase([this] { MustRun("update module set ready = 1 where modnum = 5"); });
  events_.clear();
  const AM_MSG request = Talk(kApp, kAppLine, 5, 2);
  Send(request);
  auto asked = peer_.Seen(AUDIO_DEST_REQUEST);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].module, 5);
  AM_MSG expected = request;
  expected.type = AUDIO_DEST_REQUEST;
  // The destination request is the state processor's record with only its type changed.
  EXPECT_EQ(std::memcmp(&asked[0].message, &expected, sizeof expected), 0) << "the request travels unchanged";
  EXPECT_TRUE(events_.empty());
  ASSERT_NE(Source(kAppLine), nullptr);
  EXPECT_EQ(Source(kAppLine)->state, kAudioSettingUp);

  // A second request for the source in set-up is ignored.
  Send(request);
  // Still one destination request and no event: the duplicate did not start a second set-up.
  EXPECT_EQ(peer_.Seen(AUDIO_DEST_REQUEST).size(), 1u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(AudmanTest, ATalkPathAnsweredSuccessReportsItsMediaEndpointsThenItsConnection) {
  struct Case {
    const char* what;
    int src_type, line, dst_module, dst_port, media_port;
    std::vector<int> codes;
    uint32_t address;
    int remote, local;
  };
  const Case cases[] = {
      {"line 150 to a station on 12", kPhoneType, 150, 12, 3, 0, {1880, 1598, 323}, Address(112), 9028, 10204},
      {"line 145 to a type-120 module", kPhoneType, 145, 3, 4, 0, {1880, 1598, 323}, Address(13), 9036, 10164},
      {"line 180 with its media port given",
       kPhoneType,
       180,
       12,
       3,
       40000,
       {1880, 1598, 323},
       Address(112),
       40000,
       10444},
      {"app line 142: no media endpoints", kApp, kAppLine, 12, 3, 0, {1598, 323}, 0, 0, 0},
  };
  Answer(3, AudioAnswer::kSuccess);
  Answer(12, AudioAnswer::kSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    peer_.Clear();
    // Every case uses source address 4, so the loop below can check that each event keeps it.
    AM_MSG request = Talk(c.src_type, c.line, c.dst_module, c.dst_port, 4);
    request.media_port = c.media_port;
    Send(request);
    EXPECT_EQ(Codes(c.line), c.codes);
    // Only the three-event cases, those from telephone lines, carry an address and ports in their
    // first event.
    if (c.codes.size() == 3) {
      EXPECT_EQ(static_cast<uint32_t>(events_[0].data1), c.address);
      EXPECT_EQ(events_[0].data2, c.remote);
      EXPECT_EQ(events_[0].data3, c.local);
    }
    for (const EVTMSG& e : events_) {
      EXPECT_EQ(e.src_module, kMe);
      EXPECT_EQ(e.src_type, c.src_type);
      EXPECT_EQ(e.src_address, 4);
    }
    auto connect = peer_.Seen(AUDIO_DEST_CONNECT, c.dst_module);
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0].message.mode, kAudioBothWays) << "the mode is never rewritten";
    ASSERT_NE(Source(c.line), nullptr);
    EXPECT_EQ(Source(c.line)->state, kAudioConnected);
  }
}

TEST_F(AudmanTest, APageFromALineChainsThisModuleAndEveryReadyModuleInOrder) {
  ConnectedPage(150);
  // 3, 7 and 12 are asked; 5 is not ready; 80 is never asked.
  EXPECT_EQ(Receivers(AUDIO_DEST_REQUEST), (std::vector<int>{3, 7, 12, kMe}));
  // Every peer gets the page's 32 zone bytes unchanged.
  for (const AudioSeen& s : peer_.Seen(AUDIO_DEST_REQUEST))
    EXPECT_EQ(std::memcmp(s.message.zones, Page(150).zones, 32), 0);
  // This module answers itself: left none, right = line 150 as it travels.
  auto self = Own(AUDIO_DEST_SUCCESS);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].message.dst_module, kMe);
  EXPECT_EQ(self[0].message.left_port, -1);
  EXPECT_EQ(self[0].message.right_port, -106);

  struct Link {
    int module, left_module, left_port, right_module, right_port;
  };
  // A missing neighbour's port keeps the last answer's (module 12's here:
  // this module answered itself before the others' answers came in).
  const Link chain[] = {{kMe, -1, 20, 3, 10}, {3, kMe, -106, 7, 30}, {7, 3, 11, 12, 20}, {12, 7, 31, -1, 21}};
  EXPECT_EQ(Receivers(AUDIO_DEST_CONNECT), (std::vector<int>{3, 7, 12, kMe}));
  for (const Link& l : chain) {
    SCOPED_TRACE(l.module);
    const std::vector<AudioSeen> got =
        l.module == kMe ? Own(AUDIO_DEST_CONNECT) : peer_.Seen(AUDIO_DEST_CONNECT, l.module);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message.left_module, l.left_module);
    EXPECT_EQ(got[0].message.left_port, l.left_port);
    EXPECT_EQ(got[0].message.right_module, l.right_module);
    EXPECT_EQ(got[0].message.right_port, l.right_port);
  }
  // 1599 and 323, then (once its own chain message is in) the stream to
  // module 3: type 120, so prefix.13; its left external port 9008 + 8 x 10.
  ASSERT_EQ(Codes(150), (std::vector<int>{1599, 323, 1880}));
  EXPECT_EQ(static_cast<uint32_t>(events_[2].data1), Address(13));
  EXPECT_EQ(events_[2].data2, 9088);
  EXPECT_EQ(events_[2].data3, 10210);
  EXPECT_NE(AudioPortBusy[150], -1);

  // Ended by the state processor: every module asked is told, 324.
  events_.clear();
  // A destroy from the state processor with hold 0 ends the page on all four modules and frees
  // every record and port.
  Send(Destroy(Page(150), 0));
  EXPECT_EQ(Receivers(AUDIO_DEST_DESTROY), (std::vector<int>{3, 7, 12, kMe}));
  EXPECT_EQ(Codes(150), std::vector<int>{kAudioDisconnect});
  ExpectAllFree();
}

TEST_F(AudmanTest, OneFailureInAPageDestroysItOnEveryModuleAsked) {
  Answer(3, AudioAnswer::kSuccess, 10, 11);
  Answer(7, AudioAnswer::kSuccess, 30, 31);
  // Module 12 fails while 3 and 7 succeed; one failure is enough to undo the whole set.
  Answer(12, AudioAnswer::kFailure);
  Send(Page(150));
  EXPECT_EQ(Receivers(AUDIO_DEST_DESTROY), (std::vector<int>{3, 7, 12, kMe}));
  EXPECT_EQ(Codes(150), std::vector<int>{kAudioNotMade});
  // No module was told to connect, since the set never became complete.
  EXPECT_TRUE(peer_.Seen(AUDIO_DEST_CONNECT).empty());
  ExpectAllFree();
}

TEST_F(AudmanTest, ANetFaultEndsEveryPageAndOnlyTheTalkPathsToTheModuleDown) {
  Answer(3, AudioAnswer::kSuccess, 10, 11);
  Answer(7, AudioAnswer::kSuccess, 30, 31);
  Answer(12, AudioAnswer::kSuccess, 20, 21);
  Send(Page(150));
  Send(Talk(kApp, kAppLine, 7, 1, 1));
  Send(Talk(kApp, kAppLine, 12, 1, 2));
  Send(Talk(kPhoneType, 160, 12, 5));
  events_.clear();
  // Module 7 belongs to the page and is the destination of the address-1 talk path, so both end;
  // the paths to 12 do not.
  Send(NetFault(7));
  EXPECT_EQ(Codes(150), std::vector<int>{kAudioDisconnect});
  ASSERT_EQ(Codes(kAppLine), std::vector<int>{kAudioDisconnect});
  EXPECT_EQ(events_[1].src_address, 1) << "the talk path to 7";
  EXPECT_TRUE(Codes(160).empty());
  for (const AudioConnection& c : DestConnections) EXPECT_EQ(c.state, kAudioFree);
  for (int16_t owner : AudioPortBusy) EXPECT_EQ(owner, -1);
  int still = 0;
  for (const AudioConnection& c : SourceConnections) still += c.state == kAudioConnected ? 1 : 0;
  EXPECT_EQ(still, 2) << "the talk paths to 12 stay";
}

TEST_F(AudmanTest, ANetFaultTellsEveryOtherModuleOfThePageToTearDown) {
  ConnectedPage(150);
  ASSERT_EQ(Receivers(AUDIO_DEST_CONNECT), (std::vector<int>{3, 7, 12, kMe}));
  peer_.Clear();
  // After the fault, the remaining members of the page are told to tear down.
  Send(NetFault(7));
  const auto destroy = peer_.Seen(AUDIO_DEST_DESTROY);
  std::vector<int> told;
  for (const AudioSeen& s : destroy) {
    told.push_back(s.module);
    EXPECT_EQ(s.message.src_port, 150);
    EXPECT_EQ(s.message.hold, 0);
  }
  std::sort(told.begin(), told.end());
  // This module's own side is not counted here, because Receivers is not used: peer_ only sees
  // other modules.
  EXPECT_EQ(told, (std::vector<int>{3, 12})) << "the module down is not written to";
  ExpectAllFree();
}

TEST_F(AudmanTest, HoldIsCarriedToTheDestination) {
  Answer(12, AudioAnswer::kSuccess);
  const AM_MSG request = Talk(kApp, kAppLine, 12, 3);
  Send(request);
  events_.clear();
  // Hold 1 on the state processor's destroy must reach module 12's destroy unchanged.
  Send(Destroy(request, 1));
  auto destroy = peer_.Seen(AUDIO_DEST_DESTROY, 12);
  ASSERT_EQ(destroy.size(), 1u);
  EXPECT_EQ(destroy[0].message.hold, 1);
  EXPECT_EQ(Codes(kAppLine), std::vector<int>{kAudioDisconnect});
  ExpectAllFree();
}

TEST_F(AudmanTest, ThisServerAsADestinationJoinsOnlyItsOwnPage) {
  struct Case {
    const char* what;
    int from;
    AM_MSG request;
    int answer;
  };
  // A talk path that module 3 aims at a station of this module; this server does not act as a talk
  // destination for another module.
  AM_MSG talk = Talk(kApp, 12, kMe, 3);
  talk.src_module = 3;
  AM_MSG other_page = Page(150);
  other_page.src_module = 3;
  const Case cases[] = {
      {"a talk path from 3", 3, talk, AUDIO_DEST_FAILURE},
      {"a page from 3", 3, other_page, AUDIO_DEST_IGNORE},
      {"its own page without the join flag", kMe, Page(151, 0), AUDIO_DEST_IGNORE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_.Clear();
    own_.clear();
    AM_MSG request = c.request;
    request.type = AUDIO_DEST_REQUEST;
    // The type is rewritten so the record arrives as a destination request from the case's sender.
    Send(request, c.from);
    std::vector<AudioSeen> got = c.from == kMe ? Own(c.answer) : peer_.Seen(c.answer, c.from);
    ASSERT_EQ(got.size(), 1u);
    AM_MSG expected = request;
    expected.type = c.answer;
    // The answer echoes the request with its type set to the answer and this module as the
    // destination.
    expected.dst_module = kMe;
    EXPECT_EQ(std::memcmp(&got[0].message, &expected, sizeof expected), 0);
  }
  ExpectAllFree();
}

// One case per rule that keeps a peer's record from acting on what is not
// its own, or an index from leaving its table.
TEST_F(AudmanTest, RecordsFromTheWrongSenderOrOutOfRangeAreNotTaken) {
  // Module 12 stays silent, so the talk path waits in set-up throughout the cases below.
  Answer(12, AudioAnswer::kSilent);
  const AM_MSG talk = Talk(kApp, kAppLine, 12, 3);
  Send(talk);
  ASSERT_NE(Source(kAppLine), nullptr);
  AM_MSG from12 = talk;
  from12.dst_module = 12;
  AM_MSG from3 = talk;
  from3.dst_module = 3;
  struct Case {
    const char* what;
    int sender;
    AM_MSG m;
    int type;
  };
  // Each record targets the talk path in set-up; any of them taking effect would send an event or
  // change the record's state.
  const Case cases[] = {
      {"an answer naming 12, sent by 3", 3, from12, AUDIO_DEST_SUCCESS},
      {"a failure naming 12, sent by 3", 3, from12, AUDIO_DEST_FAILURE},
      {"an answer from 3, which was not asked", 3, from3, AUDIO_DEST_SUCCESS},
      {"a destroy from another module", 12, talk, AUDIO_DESTROY},
      {"a net fault from another module", 12, NetFault(12), AUDIO_NETFAULT_NOTIFY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    AM_MSG m = c.m;
    m.type = c.type;
    Send(m, c.sender);
    EXPECT_TRUE(events_.empty());
    ASSERT_NE(Source(kAppLine), nullptr);
    EXPECT_EQ(Source(kAppLine)->state, kAudioSettingUp);
  }
  // A request from another module is not the state processor's.
  Send(Talk(kApp, 143, 12, 3), 12);
  EXPECT_EQ(Source(143), nullptr);
  // A source port outside the port table: 325 at once, no record.
  Send(Talk(kApp, 182, 12, 3));
  Send(Talk(kApp, -1, 12, 3));
  EXPECT_EQ(Codes(182), std::vector<int>{kAudioNotMade});
  EXPECT_EQ(Codes(255), std::vector<int>{kAudioNotMade});
  // Only the first talk path ever reached a peer; the rejected ones sent nothing out.
  EXPECT_EQ(peer_.Seen(AUDIO_DEST_REQUEST).size(), 1u);

  // This module's own page, waiting for 3, 7 and 12: its destination side
  // (line 150 reserved) is not another module's to connect or destroy.
  Send(Page(150));
  ASSERT_NE(AudioPortBusy[150], -1);
  const AudioConnection& own_side = DestConnections[AudioPortBusy[150]];
  ASSERT_EQ(own_side.state, kAudioSettingUp);
  for (int type : {AUDIO_DEST_DESTROY, AUDIO_DEST_CONNECT}) {
    AM_MSG m = Page(150);
    m.type = type;
    Send(m, 12);
    // Neither record type, sent by module 12, changed the own side or released its port.
    EXPECT_EQ(own_side.state, kAudioSettingUp) << type;
    EXPECT_NE(AudioPortBusy[150], -1) << type;
  }
}

TEST_F(AudmanTest, RefusalsAndLateFailuresEndATalkPathWithTheRightEvent) {
  struct Case {
    const char* what;
    AudioAnswer answer;
    bool remove_subnet;
    int line;
    std::vector<int> codes;
    int destroy_hold;  // -1: no destroy sent
  };
  const Case cases[] = {
      {"ignore during set-up is a refusal", AudioAnswer::kIgnore, false, kAppLine, {325}, -1},
      {"failure during set-up", AudioAnswer::kFailure, false, kAppLine, {325}, -1},
      {"a line without a remote address", AudioAnswer::kSuccess, true, 150, {325}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    peer_.Clear();
    // Without the subnet file ModuleIP fails, so module 12's success cannot produce a remote
    // address for the line.
    if (c.remove_subnet) std::remove(dir_.File("subnet").c_str());
    Answer(12, c.answer);
    Send(Talk(kPhoneType, c.line, 12, 3));
    EXPECT_EQ(Codes(c.line), c.codes);
    auto destroy = peer_.Seen(AUDIO_DEST_DESTROY, 12);
    // Only the third case destroys at module 12, and with hold 1, because 12 had already agreed
    // before the address was found missing.
    ASSERT_EQ(destroy.size(), c.destroy_hold == -1 ? 0u : 1u);
    if (c.destroy_hold != -1) {
      EXPECT_EQ(destroy[0].message.hold, c.destroy_hold);
    }
    ExpectAllFree();
  }
  // A failure after the path is up ends it as a destroy does: 324, not 325.
  dir_.Write("subnet", "192.0.2\n");
  events_.clear();
  peer_.Clear();
  Answer(12, AudioAnswer::kSuccess);
  const AM_MSG talk = Talk(kPhoneType, 151, 12, 3);
  Send(talk);
  ASSERT_EQ(Codes(151), (std::vector<int>{1880, 1598, 323}));
  AM_MSG failure = talk;
  failure.type = AUDIO_DEST_FAILURE;
  failure.dst_module = 12;
  // A failure from module 12 after connection, naming 12 as destination, is accepted as its own.
  Send(failure, 12);
  // The connected path ends with 324 appended after its three set-up events.
  EXPECT_EQ(Codes(151), (std::vector<int>{1880, 1598, 323, 324}));
  EXPECT_EQ(peer_.Seen(AUDIO_DEST_DESTROY, 12).size(), 1u);
  ExpectAllFree();
}

TEST_F(AudmanTest, APageLeavesOutAStreamWithoutAnAddressAndABusyLineFails) {
  // Without the prefix the stream to the right neighbour has no address, so the page reports only
  // its two codes.
  std::remove(dir_.File("subnet").c_str());
  ConnectedPage(150);
  EXPECT_EQ(Codes(150), (std::vector<int>{1599, 323}));
  // The line is reserved by the page: a talk path from it cannot start.
  dir_.Write("subnet", "192.0.2\n");
  events_.clear();
  peer_.Clear();
  // Address 9 keeps this talk path apart from the page (address 0) on the same line.
  Send(Talk(kPhoneType, 150, 12, 3, 9));
  EXPECT_EQ(Codes(150), std::vector<int>{kAudioNotMade});
  auto destroy = peer_.Seen(AUDIO_DEST_DESTROY, 12);
  ASSERT_EQ(destroy.size(), 1u);
  // Module 12 had already agreed, so it is told to destroy with hold 1.
  EXPECT_EQ(destroy[0].message.hold, 1);
  // A second page from the same line: its own destination answer fails.
  events_.clear();
  Send(Page(150, 1));
  EXPECT_TRUE(events_.empty()) << "the page of line 150 address 0 is already in progress";
}

TEST_F(AudmanTest, LateAnswersAfterTheEndAreDropped) {
  // Module 12's answer is held by the peer until TakeLate hands it over.
  Answer(12, AudioAnswer::kLate);
  const AM_MSG talk = Talk(kApp, kAppLine, 12, 3);
  Send(talk);
  Send(Destroy(talk, 0));
  EXPECT_EQ(Codes(kAppLine), std::vector<int>{kAudioDisconnect});
  // The answer arrives after the destroy freed the record and must neither connect nor report.
  Deliver(peer_.TakeLate());
  EXPECT_EQ(Codes(kAppLine), std::vector<int>{kAudioDisconnect});
  EXPECT_TRUE(peer_.Seen(AUDIO_DEST_CONNECT).empty());
  ExpectAllFree();
}

// A source that hangs up and dials another station of the same module: the
// answer to the first request, arriving late, connects nothing. The other
// station differs from the first by its address alone or by its port alone.
TEST_F(AudmanTest, ALateAnswerForAnotherStationConnectsNothing) {
  struct Case {
    int type;
    int line;
    int port;     // of the second station; the first is port 0
    int address;  // of the second station; the first is address 1
  };
  // Each pair of stations differs by address alone or by port alone, from a telephone line and
  // from the app line.
  for (const Case& c : {Case{kPhoneType, 145, 0, 2}, Case{kApp, kAppLine, 0, 2}, Case{kPhoneType, 145, 3, 1},
                        Case{kApp, kAppLine, 3, 1}}) {
    SCOPED_TRACE("second station port " + std::to_string(c.port) + " address " + std::to_string(c.address));
    peer_.Clear();
    events_.clear();
    Answer(12, AudioAnswer::kLate);
    const AM_MSG first = Talk(c.type, c.line, 12, 0);
    Send(first);
    // The first request's answer is taken now and held back until after the second request.
    const std::vector<Frame> first_answer = peer_.TakeLate();
    Send(Destroy(first, 0));
    AM_MSG second = Talk(c.type, c.line, 12, c.port);
    second.dst_address = c.address;
    Send(second);
    const std::vector<Frame> second_answer = peer_.TakeLate();
    events_.clear();
    // The stale answer matches the line but not the current destination, so the second path must
    // stay in set-up.
    Deliver(first_answer);
    EXPECT_TRUE(events_.empty()) << "line " << c.line;
    EXPECT_TRUE(peer_.Seen(AUDIO_DEST_CONNECT).empty()) << "line " << c.line;
    ASSERT_NE(Source(c.line), nullptr);
    EXPECT_EQ(Source(c.line)->state, kAudioSettingUp);
    // Only the second answer connects, and the connect names the second station's port and
    // address.
    Deliver(second_answer);
    const auto connect = peer_.Seen(AUDIO_DEST_CONNECT, 12);
    ASSERT_EQ(connect.size(), 1u) << "line " << c.line;
    EXPECT_EQ(connect[0].message.dst_port, c.port);
    EXPECT_EQ(connect[0].message.dst_address, c.address);
    EXPECT_EQ(Codes(c.line).back(), kAudioConnect);
    Send(Destroy(second, 0));
    ExpectAllFree();
  }
}

TEST_F(AudmanTest, OnlyWholeAudioRecordsAreRead) {
  Answer(12, AudioAnswer::kSuccess);
  AM_MSG talk = Talk(kApp, kAppLine, 12, 3);
  MSGHDR h{};
  h.msgtype = MSG_AUDIO;
  h.src_module = kMe;
  h.dst_queue = kQueueAudman;
  h.dst_module = kMe;
  // One byte short of an audio record: ignored.
  Put(kQueueAudman, h, &talk, kAmMsgSize - 1);
  h.msgtype = MSG_EVENT;
  // A full-sized body under the event message type: ignored too.
  Put(kQueueAudman, h, &talk, kAmMsgSize);
  Settle();
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(peer_.Seen().empty());
  // The thread's own pass waits on the queue and takes the next whole one.
  h.msgtype = MSG_AUDIO;
  Put(kQueueAudman, h, &talk, kAmMsgSize);
  // AudioManagerPass waits up to 5 s, and the record is already queued, so it returns at once with
  // 1.
  EXPECT_EQ(AudioManagerPass(5000), 1);
  Settle();
  EXPECT_EQ(Codes(kAppLine), (std::vector<int>{1598, 323}));
}

// The right neighbour's reported left port stands for a port by its low 8
// bits; -1 (none) gives no stream.
TEST_F(AudmanTest, ThePageStreamUsesThePortTheNeighboursValueStandsFor) {
  struct Case {
    int32_t reported_left;
    std::vector<int> codes;
    int remote;
  };
  const Case cases[] = {{10, {1599, 323, 1880}, 9088}, {-106, {1599, 323, 1880}, 10208}, {-1, {1599, 323}, 0}};
  int line = 145;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported_left);
    events_.clear();
    Answer(3, AudioAnswer::kSuccess, c.reported_left, 11);
    // With 7 and 12 ignoring, module 3 is this module's only right neighbour in the page.
    Answer(7, AudioAnswer::kIgnore);
    Answer(12, AudioAnswer::kIgnore);
    Send(Page(line));
    ASSERT_EQ(Codes(line), c.codes);
    if (c.codes.size() == 3) {
      EXPECT_EQ(static_cast<uint32_t>(events_[2].data1), Address(13));
      EXPECT_EQ(events_[2].data2, c.remote);
      EXPECT_EQ(events_[2].data3, MediaRightExternalPort(line));
    }
    // Each case uses a fresh line, because the previous page still holds its own line.
    ++line;
  }
}

// 36 pages from every telephone line and 100 app talk paths at once, the
// peer modules answering at random (success, failure, ignore, silence or
// late), with destroys and net faults mixed in; at the end everything still
// open is destroyed.
TEST_F(AudmanTest, StormEveryRequestEndsInExactlyOneOutcome) {
  // A fixed seed makes the random answers and destroys the same on every run.
  std::mt19937 rng(20261214);
  // The message is ignored; success is three of the seven choices, each other answer one.
  auto choose = [&rng](const AM_MSG&) {
    static const AudioAnswer answers[] = {AudioAnswer::kSuccess, AudioAnswer::kSuccess, AudioAnswer::kSuccess,
                                          AudioAnswer::kFailure, AudioAnswer::kIgnore,  AudioAnswer::kSilent,
                                          AudioAnswer::kLate};
    return answers[rng() % 7];
  };
  // Each module reports its own number as left port and one more as right, so no two modules
  // report alike.
  for (int m : {3, 7, 12}) peer_.Script(m, AudioScript{AudioAnswer::kSuccess, m, m + 1, choose});

  std::vector<AM_MSG> requests;
  for (int line = 145; line <= 180; ++line) requests.push_back(Page(line));
  // Each talk path has its own address i; odd i go to 12, even i to 7 unless i is a multiple of 3
  // (0, 6, 12 go to 3), and the port is i % 5.
  for (int i = 0; i < 100; ++i) requests.push_back(Talk(kApp, kAppLine, i % 2 ? 12 : (i % 3 ? 7 : 3), i % 5, i));
  MSGHDR h{};
  h.msgtype = MSG_AUDIO;
  h.src_queue = kQueueSme;
  h.src_module = kMe;
  h.dst_queue = kQueueAudman;
  h.dst_module = kMe;
  const auto start = std::chrono::steady_clock::now();
  // All 136 requests are queued before any is handled, so they arrive together.
  for (const AM_MSG& r : requests) Put(kQueueAudman, h, &r, sizeof r);
  Settle();
  for (int round = 0; round < 30; ++round) {
    // Late answers are released every third round, ahead of that round's destroys.
    if (round % 3 == 0) Deliver(peer_.TakeLate());
    // Three random requests are destroyed per round, with a random hold; a request may be
    // destroyed more than once.
    for (int k = 0; k < 3; ++k) Send(Destroy(requests[rng() % requests.size()], static_cast<int>(rng() % 2)));
    // Rounds 9, 19 and 29 bring net faults: module 7 first, then 12 twice.
    if (round % 10 == 9) Send(NetFault(round == 9 ? 7 : 12));
  }
  Deliver(peer_.TakeLate());
  for (const AM_MSG& r : requests) Send(Destroy(r, 0));
  Deliver(peer_.TakeLate());

  // The outcome events of each source, in order.
  std::map<std::pair<int, int>, std::vector<int>> outcomes;
  std::map<std::pair<int, int>, std::chrono::steady_clock::time_point> first;
  for (size_t i = 0; i < events_.size(); ++i) {
    const EVTMSG& e = events_[i];
    // Stream events carry media details, not outcomes, so they are left out of the sequences.
    if (e.type == kAudioStream) continue;
    const auto key = std::make_pair(static_cast<int>(e.src_line), static_cast<int>(e.src_address));
    if (outcomes[key].empty()) first[key] = event_at_[i];
    outcomes[key].push_back(e.type);
  }
  // A request may be refused (325), ended before any report (324), or reported connected and then
  // ended; nothing else is accepted.
  const std::vector<std::vector<int>> allowed = {{325}, {324}, {1598, 323, 324}, {1599, 323, 324}};
  std::map<std::vector<int>, int> tally;
  std::vector<double> latency_us;
  for (const AM_MSG& r : requests) {
    const auto key = std::make_pair(r.src_port, r.src_address);
    const std::vector<int>& seq = outcomes[key];
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), seq), allowed.end())
        << "line " << r.src_port << " address " << r.src_address;
    ++tally[seq];
    // Latency counts only sequences whose first outcome is not a disconnect, measured from before
    // the first request was queued.
    if (!seq.empty() && seq[0] != kAudioDisconnect)
      latency_us.push_back(std::chrono::duration<double, std::micro>(first[key] - start).count());
  }
  // The loop above inserts every request's key, so a larger map means events arrived for a source
  // no request named.
  EXPECT_EQ(outcomes.size(), requests.size());
  for (const auto& [seq, n] : tally) {
    std::string text;
    for (int c : seq) text += std::to_string(c) + " ";
    std::printf("storm outcome [ %s] x %d\n", text.c_str(), n);
  }
  ExpectAllFree();
  ASSERT_FALSE(latency_us.empty());
  std::sort(latency_us.begin(), latency_us.end());
  // The median is taken at index n/2 and the 99th percentile at index n*99/100 of the sorted list.
  std::printf("storm: %zu requests answered; request-to-outcome median %.0f us p99 %.0f us\n", latency_us.size(),
              latency_us[latency_us.size() / 2], latency_us[latency_us.size() * 99 / 100]);
}

}  // namespace
