/*
 * Drives the event interface through its public steps: EventIfAttach and EventIfAccept,
 * EventIfReadClients, CheckComm, EventIfPass and EventIfWaitForWork. Client programs are played by
 * socket pairs or by loopback TCP connections. Both directions are checked: lines from clients
 * become messages on the SME and page queues, and messages on the event interface's queue become
 * lines on client sockets. The EventIfTest fixture points flag files at a temporary directory,
 * sets the module to 79, opens the queues and resets the client table; TearDown closes every
 * descriptor and restores what it changed. Subclasses add a fake clock for stall, identify-time
 * and reconnect timing, and extra local addresses for clients from elsewhere.
 */
#include "interfaces/eventif.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/settings.h"
#include "tests/harness/peer_network.h"
#include "tests/harness/test_support.h"
#include "wire/message_types.h"
#include "wire/serialize.h"

namespace {

// Two distinct guids. Identifications that should clash use the same one; takeovers and
// index-in-use cases use the other.
const std::string kGuid = "0123456789abcdef0123456789abcdef0123";       // 36 characters
const std::string kOtherGuid = "fedcba9876543210fedcba9876543210fedc";  // 36 characters

// Event() copies at most sizeof EVTMSG bytes of the body. A shorter body leaves the remaining
// fields zero, and a payload message's bytes past the event are ignored.
struct Message {
  MSGHDR header;
  std::vector<unsigned char> body;
  EVTMSG Event() const {
    EVTMSG e{};
    std::memcpy(&e, body.data(), std::min(body.size(), sizeof e));
    return e;
  }
};

class EventIfTest : public ::testing::Test {
 protected:
  // Settings go first, so that a flag file lands in dir_. MyModule is 79 because the expected
  // events and headers name module 79. The queues must exist (hvQueueInit) before OpenComm.
  // sender_ is a second SME endpoint through which tests post to the event interface's queue, as
  // another thread would.
  void SetUp() override {
    saved_settings_ = GetSettings();
    Settings s = saved_settings_;
    s.flags_root = dir_.path();
    SetSettings(s);
    saved_module_ = MyModule.load();
    MyModule = 79;
    ShuttingDown = 0;
    ASSERT_EQ(hvQueueInit(), 0);
    EventCommConnection = OpenComm(kQueueEvtif);
    sme_ = OpenComm(kQueueSme);
    page_ = OpenComm(kQueuePage);
    sender_ = OpenComm(kQueueSme);
    ASSERT_NE(EventCommConnection, nullptr);
    EventIfReset();
  }

  // Client sockets are closed by the numbers in the table before EventIfReset. Then every far end
  // in peers_ is closed, including those whose records were freed meanwhile. The settings and the
  // module are put back last.
  void TearDown() override {
    for (int i = 0; i < kEventClientCount; ++i) {
      if (EventClients[i].socket != -1) close(EventClients[i].socket);
    }
    EventIfReset();
    for (int fd : peers_) close(fd);
    CloseComm(EventCommConnection);
    EventCommConnection = nullptr;
    CloseComm(sme_);
    CloseComm(page_);
    CloseComm(sender_);
    ShuttingDown = 0;
    MyModule = saved_module_;
    SetSettings(saved_settings_);
  }

  // A connected record as the accept step leaves it, with the far end of a
  // socket pair standing for the client program.
  int AddClient() {
    // Both ends are non-blocking, so Received stops when nothing is left instead of blocking, and
    // the server's writes return at once when the socket is full. The lowest record with socket -1
    // is taken, and peer_of_ grows to map that record to its far end.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    for (int i = 0; i < kEventClientCount; ++i) {
      if (EventClients[i].socket != -1) continue;
      EventIfAttach(i, fds[0], false);
      if (static_cast<size_t>(i) >= peer_of_.size()) peer_of_.resize(i + 1, -1);
      peer_of_[i] = fds[1];
      peers_.push_back(fds[1]);
      return i;
    }
    ADD_FAILURE() << "no free record";
    return -1;
  }

  // Bytes from the client program, then one read step.
  void Feed(int client, const std::string& bytes) {
    // Writes everything at once and runs a single read step. A line without its line end stays in
    // the record's line buffer until a later Feed.
    ASSERT_EQ(write(peer_of_[client], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EventIfReadClients();
  }

  // What the client program has received so far.
  std::string Received(int client) {
    std::string text;
    char buffer[4096];
    // Reads until read returns 0 or -1. On the non-blocking end, -1 means nothing more is waiting.
    for (;;) {
      ssize_t n = read(peer_of_[client], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  static std::vector<Message> Drain(CommConnection* c) {
    // Takes every message waiting on c without blocking. CommPoll is negative once the queue is
    // empty; length goes in as the room and comes back as the body size; the header is the
    // connection's latest.
    std::vector<Message> out;
    for (;;) {
      unsigned char body[kMsgBufferSize];
      int length = kMsgMaxBody;
      if (CommPoll(c, &length, body) < 0) break;
      out.push_back(Message{*c->header(), std::vector<unsigned char>(body, body + length)});
    }
    return out;
  }

  std::vector<Message> SmeMessages() { return Drain(sme_); }

  // An identified client of a kind named by its CLIENT line; its up event
  // is taken off the queue.
  int Identified(const std::string& client_line) {
    // Expects the CLIENT line to identify, then drains the SME queue so the test sees only what
    // follows the up event.
    int id = AddClient();
    Feed(id, client_line + "\n");
    EXPECT_NE(EventClients[id].kind, kClientUnidentified) << client_line;
    SmeMessages();
    return id;
  }

  // A message for the event interface, as another thread sends it: for the
  // connection that holds (or last held) the slot.
  void ToEventIf(int msgtype, int client, const void* body, int length) {
    // Stamps the message with the connection now on the record, so it reaches whoever holds the
    // slot. An id outside the table gets kNoConnection.
    const uint16_t connection =
        client >= 0 && client < kEventClientCount ? EventClients[client].connection : kNoConnection;
    ToConnection(msgtype, client, connection, body, length);
  }
  void ToConnection(int msgtype, int client, uint16_t connection, const void* body, int length) {
    // The client id is split into two bytes, client / 256 and client % 256, so 777 goes as 3 and
    // 9. The connection goes in the two connection tags.
    ASSERT_EQ(CommSendX(sender_, msgtype, kQueueSme, 79, ConnectionTag1(connection), ConnectionTag2(connection),
                        kQueueEvtif, 79, client / 256, client % 256, length, body),
              0);
  }

  // dir_ receives the flag files. peers_ lists every far end for TearDown, while peer_of_ maps a
  // record to its current far end.
  testing_support::TempDir dir_;
  Settings saved_settings_;
  int saved_module_ = 79;
  CommConnection* sme_ = nullptr;
  CommConnection* page_ = nullptr;
  CommConnection* sender_ = nullptr;
  std::vector<int> peer_of_;
  std::vector<int> peers_;
};

// ---------------------------------------------------------------------------
// Line assembly.

TEST_F(EventIfTest, LineEndsOfEveryKindCutLinesAndTheRestWaits) {
  int id = Identified("CLIENT INOVONICS");
  DebugCapture log;
  // A CR, an LF and a CR LF each end a line, and the empty lines between them are skipped. The
  // unterminated cc waits in the line buffer until its CR arrives in a later read.
  Feed(id, "aa\r\nbb\n\n\rcc");
  EXPECT_TRUE(log.Contains("ProcessMessage: unhandled message type aa\n"));
  EXPECT_TRUE(log.Contains("ProcessMessage: unhandled message type bb\n"));
  EXPECT_FALSE(log.Contains("type cc"));
  EXPECT_STREQ(EventClients[id].line, "cc");
  Feed(id, "\r");
  EXPECT_TRUE(log.Contains("ProcessMessage: unhandled message type cc\n"));
  EXPECT_STREQ(EventClients[id].line, "");
  // The LF that completes the CR LF arrives alone: no empty line is handled.
  log.Clear();
  Feed(id, "\n");
  EXPECT_EQ(log.Text(), "");
}

TEST_F(EventIfTest, OverlongLineIsDiscardedAndAnsweredAtItsLineEnd) {
  int id = Identified("CLIENT INOVONICS");
  // 1023 bytes with no line end fill the line buffer, so the next bytes overflow it.
  Feed(id, std::string(1023, 'x'));
  EXPECT_EQ(std::strlen(EventClients[id].line), 1023u);
  DebugCapture log;
  // The overflowed line is thrown away up to its LF and answered once. The line after it is
  // handled, and the overflow flag is clear again.
  Feed(id, "tail\nqq\n");
  EXPECT_TRUE(log.Contains("EventIf: no more room in client buffer!\n"));
  EXPECT_EQ(Received(id), "ERROR message too big for the buffer\n");
  EXPECT_FALSE(log.Contains("type tail"));
  EXPECT_FALSE(log.Contains("type xxx"));
  EXPECT_TRUE(log.Contains("ProcessMessage: unhandled message type qq\n"));  // the next line is handled
  EXPECT_EQ(EventClients[id].overlong, 0);
}

TEST_F(EventIfTest, PeerCloseFreesTheRecordWithTheDownEvent) {
  int id = Identified("CLIENT RFPAGER");
  // Closing the far end makes the read return end of file. The record is freed, and the RFPAGER's
  // down event, 1800, names the record.
  close(peer_of_[id]);
  // Taken out of peers_ so that TearDown does not close it a second time.
  peers_.erase(std::find(peers_.begin(), peers_.end(), peer_of_[id]));
  DebugCapture log;
  EXPECT_EQ(EventIfReadClients(), 1);
  EXPECT_TRUE(log.Contains("EventIf: CheckPort() failed , closing eventif client\n"));
  EXPECT_EQ(EventClients[id].socket, -1);
  auto m = SmeMessages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Event().type, 1800);
  EXPECT_EQ(m[0].Event().data1, id);
}

// ---------------------------------------------------------------------------
// Identification.

TEST_F(EventIfTest, SingleInstanceKindsSendTheirUpEvent) {
  // Each single-instance word with its kind number and up event. The words after the kind are
  // ignored. Every up event here is broadcast: 255 in each destination field and in both tags,
  // with the record in data1.
  struct Case {
    const char* word;
    int kind;
    int up;
  } cases[] = {{"INOVONICS", 1, 1789},   {"ECHOSTREAM", 2, 1791}, {"CENTRALMONITORING", 3, 1793},
               {"EVENTWRITER", 4, 1795}, {"AUTOTESTER", 5, 1797}, {"RFPAGER", 6, 1799},
               {"PHONEOUT", 7, 1801},    {"SMTPPAGER", 8, 1803},  {"API", 9, 1850},
               {"MG", 10, 1859},         {"LCD", 15, 2127},       {"PUSH", 16, 2133},
               {"EXTAPI", 17, 1854},     {"RONDISH", 18, 1807},   {"REPORTEMAILER", 19, 1805}};
  for (const auto& c : cases) {
    int id = AddClient();
    Feed(id, std::string("CLIENT ") + c.word + " ignored args\n");
    EXPECT_EQ(EventClients[id].kind, c.kind) << c.word;
    auto m = SmeMessages();
    ASSERT_EQ(m.size(), 1u) << c.word;
    EVTMSG e = m[0].Event();
    EXPECT_EQ(e.type, c.up) << c.word;
    EXPECT_EQ(e.data1, id);
    EXPECT_EQ(e.dst_module, 79);
    EXPECT_EQ(e.dst_type, 255);
    EXPECT_EQ(e.dst_line, 255);
    EXPECT_EQ(e.dst_address, 255);
    EXPECT_EQ(e.side, 255);
    EXPECT_EQ(m[0].header.msgtype, MSG_EVENT);
    EXPECT_EQ(m[0].header.src_queue, kQueueEvtif);
    EXPECT_EQ(m[0].header.dst_queue, kQueueSme);
    EXPECT_EQ(m[0].header.dst_tag1, 255);
    EXPECT_EQ(m[0].header.dst_tag2, 255);
  }
}

TEST_F(EventIfTest, SecondPushClientIsRefusedUntilTheFirstLeaves) {
  // PUSH may be connected only once. The second connection is answered, logged and left
  // unidentified but open. Once the first is closed (down event 2132), the same connection
  // identifies on its next CLIENT line.
  int first = Identified("CLIENT PUSH");
  int second = AddClient();
  DebugCapture log;
  Feed(second, "CLIENT PUSH\n");
  EXPECT_EQ(Received(second), "ERROR PUSH already connected\n");
  EXPECT_TRUE(log.Contains("ProcessMessage: PUSH already connected\n"));
  EXPECT_EQ(EventClients[second].kind, kClientUnidentified);
  CloseEventClient(first);
  auto down = SmeMessages();
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].Event().type, 2132);
  Feed(second, "CLIENT PUSH\n");
  EXPECT_EQ(EventClients[second].kind, kClientPush);
}

TEST_F(EventIfTest, ProgramsTheServerStartsAreAcceptedOnlyFromThisMachine) {
  struct Case {
    const char* line;
    bool remote;
    bool accepted;
  } cases[] = {
      {"CLIENT INOVONICS", true, false},     {"CLIENT AUTOTESTER", true, false}, {"CLIENT PUSH", true, false},
      {"CLIENT REPORTEMAILER", true, false}, {"CLIENT INOVONICS", false, true},  {"CLIENT PUSH", false, true},
      {"CLIENT LCD", true, false},           {"CLIENT LCD", false, true},
  };
  for (const Case& k : cases) {
    int id = AddClient();
    // The remote flag is set on the record before its CLIENT line, as an accept from another
    // address would set it. When remote, interface programs, the tester, PUSH and LCD get an ERROR
    // reply, a log line and no up event; from this machine they are accepted.
    EventClients[id].remote = k.remote ? 1 : 0;
    DebugCapture log;
    Feed(id, std::string(k.line) + "\n");
    EXPECT_EQ(EventClients[id].kind != kClientUnidentified, k.accepted) << k.line << " remote=" << k.remote;
    if (!k.accepted) {
      EXPECT_EQ(Received(id).rfind("ERROR ", 0), 0u) << k.line;
      EXPECT_TRUE(log.Contains("refused from a remote address")) << k.line;
      EXPECT_TRUE(SmeMessages().empty()) << k.line;
    }
    // Closing and draining in each case frees the record and empties the queue for the next case.
    CloseEventClient(id);
    SmeMessages();
  }
}

TEST_F(EventIfTest, IndexedClientsSendTheDeviceUpEvent) {
  // type, device_line and flags are what the up event carries in dst_type, dst_line and priority.
  // The screen size goes in data2 and data3, and the header tags repeat the line and the index.
  struct Case {
    std::string line;
    int kind;
    uint8_t type;
    uint8_t device_line;
    uint8_t flags;
  } cases[] = {
      {"CLIENT MONITORTHIN 3 5 \"" + kGuid + "\" 800 480", kClientMonitorThin, 51, 0, 0},
      {"CLIENT KV730 \"5f2bc00\" 3 6 \"" + kGuid + "\" 800 480", kClientKV730, 51, 0, 1},
      {"CLIENT APP [3] 7 \"" + kGuid + "\" 0 800 480", kClientApp, 116, 142, 0},
      {"CLIENT ANDROID [2] 8 \"" + kGuid + "\" 1 800 480", kClientApp, 116, 142, 3},
      {"CLIENT APP [1 3] 9 \"" + kGuid + "\" 5 800 480", kClientApp, 116, 142, 2},
      {"CLIENT TV 1 10 \"" + kGuid + "\" 800 480", kClientTV, 117, 143, 0},
  };
  for (const auto& c : cases) {
    int id = AddClient();
    Feed(id, c.line + "\n");
    EXPECT_EQ(EventClients[id].kind, c.kind) << c.line;
    EXPECT_EQ(std::string(EventClients[id].guid), kGuid);
    auto m = SmeMessages();
    ASSERT_EQ(m.size(), 1u) << c.line;
    EVTMSG e = m[0].Event();
    EXPECT_EQ(e.type, 1200) << c.line;
    EXPECT_EQ(e.data1, id);
    EXPECT_EQ(e.data2, 800);
    EXPECT_EQ(e.data3, 480);
    EXPECT_EQ(e.priority, c.flags) << c.line;
    EXPECT_EQ(e.dst_module, 79);
    EXPECT_EQ(e.dst_type, c.type) << c.line;
    EXPECT_EQ(e.dst_line, c.device_line) << c.line;
    EXPECT_EQ(e.dst_address, EventClients[id].index);
    EXPECT_EQ(e.side, 0);
    EXPECT_EQ(m[0].header.dst_tag1, c.device_line);
    EXPECT_EQ(m[0].header.dst_tag2, e.dst_address);
  }
}

TEST_F(EventIfTest, RefusedIdentificationsAnswerAndStayUnidentified) {
  // Takes monitor index 5 and app index 5 first, so the "in use" cases below collide with them.
  Identified("CLIENT MONITORTHIN 3 5 \"" + kGuid + "\" 800 480");
  Identified("CLIENT APP [3] 5 \"" + kGuid + "\" 0 800 480");
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"CLIENT MONITORTHIN x", "ERROR invalid connection arguements\n"},
      {"CLIENT MONITORTHIN 2 5 \"" + kGuid + "\" 800 480", "ERROR event monitor client version error\n"},
      {"CLIENT MONITORTHIN 3 5 " + kGuid + " 800 480", "ERROR invalid connection arguements\n"},
      {"CLIENT MONITORTHIN 3 5 \"short\" 800 480", "ERROR invalid guid\n"},
      {"CLIENT MONITORTHIN 3 255 \"" + kOtherGuid + "\" 800 480", "ERROR event monitor index invalid\n"},
      {"CLIENT MONITORTHIN 3 5 \"" + kOtherGuid + "\" 800 480", "ERROR event monitor index in use\n"},
      {"CLIENT KV730 \"5f2bc00\" 3 5 \"" + kOtherGuid + "\" 800 480", "ERROR KV730 index in use\n"},
      {"CLIENT KV730 \"5f2bc00\" 3 -1 \"" + kOtherGuid + "\" 800 480", "ERROR KV730 index invalid\n"},
      {"CLIENT KV730 \"5f2bc00\" 4 5 \"" + kOtherGuid + "\" 800 480", "ERROR KV730 client version error\n"},
      {"CLIENT KV730 5f2bc00 3 5", "ERROR invalid connection arguements\n"},
      {"CLIENT APP [2] 6 \"" + kGuid + "\" 0 800 480", "ERROR version error\n"},
      {"CLIENT ANDROID [3] 6 \"" + kGuid + "\" 0 800 480", "ERROR version error\n"},
      {"CLIENT APP [3] 5 \"" + kOtherGuid + "\" 0 800 480", "ERROR index in use\n"},
      {"CLIENT APP [3] 300 \"" + kOtherGuid + "\" 0 800 480", "ERROR index invalid\n"},
      {"CLIENT APP 3 6 \"" + kGuid + "\" 0 800 480", "ERROR invalid connection arguements\n"},
      {"CLIENT TV 2 6 \"" + kGuid + "\" 800 480", "ERROR tv client version error\n"},
      {"CLIENT TV 1 256 \"" + kGuid + "\" 800 480", "ERROR tv index invalid\n"},
      {"CLIENT TV 1 6 \"" + kGuid + "\" 800", "ERROR invalid connection arguements\n"},
      {"CLIENT NOSUCHKIND", ""},
      {"CLIENT 42", ""},
  };
  // Every refused line is answered, except that unknown kinds get no reply. Each leaves the record
  // unidentified and connected, and queues nothing.
  for (const auto& c : cases) {
    int id = AddClient();
    Feed(id, c.line + "\n");
    EXPECT_EQ(Received(id), c.reply) << c.line;
    EXPECT_EQ(EventClients[id].kind, kClientUnidentified) << c.line;
    EXPECT_NE(EventClients[id].socket, -1) << c.line;
    EXPECT_TRUE(SmeMessages().empty()) << c.line;
  }
}

TEST_F(EventIfTest, MonitorWithTheGuidOfAConnectedTerminalTakesItsPlace) {
  // A KV730 holds index 5 with kGuid. A MONITORTHIN giving the same index and guid takes its
  // place: the old record's down event (1201, index 5) is queued before the new up event, and the
  // old record is freed. The log shows only the guid's first 8 characters.
  int old_id = Identified("CLIENT KV730 \"5f2bc00\" 3 5 \"" + kGuid + "\" 800 480");
  int new_id = AddClient();
  DebugCapture log;
  Feed(new_id, "CLIENT MONITORTHIN 3 5 \"" + kGuid + "\" 1024 600\n");
  EXPECT_TRUE(
      log.Contains("ProcessMessage: monitor index 5 guid " + kGuid.substr(0, 8) + " size 1024x600 (reconnect)\n"));
  EXPECT_FALSE(log.Contains(kGuid)) << "a guid is logged by its first 8 characters only";
  auto m = SmeMessages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Event().type, 1201);
  EXPECT_EQ(m[0].Event().data1, old_id);
  EXPECT_EQ(m[0].Event().dst_address, 5);
  EXPECT_EQ(m[1].Event().type, 1200);
  EXPECT_EQ(m[1].Event().data1, new_id);
  EXPECT_EQ(EventClients[old_id].socket, -1);
  EXPECT_EQ(EventClients[new_id].kind, kClientMonitorThin);
}

TEST_F(EventIfTest, ClientLineTwiceIsRefusedAndOtherWordsNeedIdentification) {
  // Before a CLIENT line, any other word is refused. After LCD is identified, a second CLIENT line
  // gets the row's refusal with the LCD's kind number 15 and changes nothing.
  int id = AddClient();
  DebugCapture log;
  Feed(id, "B 3\n");
  EXPECT_TRUE(log.Contains("ProcessMessage: client type not yet identified!\n"));
  Feed(id, "CLIENT LCD\n");
  SmeMessages();
  Feed(id, "CLIENT PUSH\n");
  EXPECT_TRUE(log.Contains("ProcessMessage: client type already identified as 15!\n"));
  EXPECT_EQ(EventClients[id].kind, kClientLcd);
  EXPECT_TRUE(SmeMessages().empty());
}

// ---------------------------------------------------------------------------
// Lines of identified clients.

TEST_F(EventIfTest, LinesBecomeDeviceAndCentralEvents) {
  const std::string app = "CLIENT APP [3] 4 \"" + kGuid + "\" 0 800 480";
  const std::string monitor = "CLIENT MONITORTHIN 3 6 \"" + kGuid + "\" 800 480";
  const std::string kv730 = "CLIENT KV730 \"5f2bc00\" 3 7 \"" + kOtherGuid + "\" 800 480";
  // Each case identifies a fresh client, sends one line and closes the client again, so the same
  // indexes are reused. code 0 means no event; log is a line the capture must hold. Worked: B 60
  // from an app gives 1278, the widget press, with 60 - 50 = 10 in data2.
  struct Case {
    std::string identify;
    std::string line;
    int code;  // 0: no event
    int data2;
    int data3;
    std::string log;
  } cases[] = {
      {app, "B 0", 1208, 0, 0, ""},
      {app, "B 49", 1257, 0, 0, ""},
      {app, "B 60", 1278, 10, 0, ""},
      {app, "B 254", 1207, 0, 0, ""},
      {app, "B 150", 0, 0, 0, "ProcessMessage: button index 150 out of range\n"},
      {app, "B x", 0, 0, 0, "ProcessMessage: error unpacking B\n"},
      {monitor, "D 1073741922", 1627, 0, 0, "ProcessMessage: D 1073741922 -> event 1627\n"},
      {monitor, "D 42", 0, 0, 0, "ProcessMessage: D 42 -> event 0\n"},
      {kv730, "D 122", 1665, 0, 0, ""},
      {kv730, "D 65", 1640, 0, 0, ""},
      {monitor, "D 1073741912", 1667, 0, 0, ""},
      {monitor, "D 1073741921", 1636, 0, 0, ""},
      {monitor, "D 8", 1668, 0, 0, ""},
      {monitor, "D 27", 1669, 0, 0, ""},
      {monitor, "D 32", 1666, 0, 0, ""},
      {app, "D 48", 0, 0, 0, "ProcessMessage: D received from unsupported client\n"},
      {monitor, "HK 16", 1690, 0, 0, ""},
      {monitor, "HK 17", 0, 0, 0, "ProcessMessage: HK sent with invalid value 17\n"},
      {kv730, "HK 1", 0, 0, 0, "ProcessMessage: HK received from unsupported client\n"},
      {app, "N 2 7", 1372, 7, 0, "Got N message from app with payload '2 7'\n"},
      {app, "N 5 7", 0, 0, 0, "ProcessMessage: notification channel 5 out of range\n"},
      {monitor, "N 5 7", 0, 0, 0, "ProcessMessage: notification channel 5 out of range\n"},
      {monitor, "N 1 7", 0, 0, 0, "ProcessMessage: N received from unsupported client\n"},
      {app, "S 1024 768", 1367, 1024, 768, ""},
      {kv730, "S 1024", 0, 0, 0, "ProcessMessage: error unpacking S\n"},
      {app, "R", 1366, 0, 0, ""},
      {app, "H extra", 1368, 0, 0, ""},
      {monitor, "A", 1202, 0, 0, ""},
      {app, "A", 0, 0, 0, "ProcessMessage: A received from unsupported client\n"},
      {monitor, "R", 0, 0, 0, "ProcessMessage: R received from unsupported client\n"},
      {app, "AUNE 9004", 2202, 9004, 0, "ProcessMessage: client audio established on 9004\n"},
      {app, "AUNE x", 0, 0, 0, ""},
      {app, "PT \"short\"", 0, 0, 0, "ProcessMessage: invalid push token received from client\n"},
      {app, "WHAT 1", 0, 0, 0, "ProcessMessage: unhandled message type WHAT\n"},
      {"CLIENT INOVONICS", "B 3", 0, 0, 0, "ProcessMessage: B received from unsupported client\n"},
      {"CLIENT INOVONICS", "NS", 0, 0, 0, "ProcessMessage: received NS from unsupported client type 1\n"},
  };
  for (const auto& c : cases) {
    // Every expected event carries the record in data1, the client's index in dst_address, and
    // priority 0.
    int id = Identified(c.identify);
    DebugCapture log;
    Feed(id, c.line + "\n");
    auto m = SmeMessages();
    if (c.code == 0) {
      EXPECT_TRUE(m.empty()) << c.line;
    } else {
      ASSERT_EQ(m.size(), 1u) << c.line;
      EVTMSG e = m[0].Event();
      EXPECT_EQ(e.type, c.code) << c.line;
      EXPECT_EQ(e.data1, id) << c.line;
      EXPECT_EQ(e.data2, c.data2) << c.line;
      EXPECT_EQ(e.data3, c.data3) << c.line;
      EXPECT_EQ(e.dst_address, EventClients[id].index) << c.line;
      EXPECT_EQ(e.priority, 0) << c.line;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << c.line << ": " << log.Text();
    }
    CloseEventClient(id);
    SmeMessages();
  }
}

TEST_F(EventIfTest, LcdButtonsAndPushNoticeAreCentralEvents) {
  // An LCD's button 3 is a central event (1381) with dst_type 255, while its button 7 falls
  // outside the range 1 to 6. PUSH's NS gives the central notice 2138 with 0 in data1.
  int lcd = Identified("CLIENT LCD");
  DebugCapture log;
  Feed(lcd, "B 3\nB 7\n");
  auto m = SmeMessages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Event().type, 1381);
  EXPECT_EQ(m[0].Event().data1, lcd);
  EXPECT_EQ(m[0].Event().dst_type, 255);
  EXPECT_TRUE(log.Contains("ProcessMessage: button index 7 out of range\n"));
  int push = Identified("CLIENT PUSH");
  Feed(push, "NS\n");
  m = SmeMessages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Event().type, 2138);
  EXPECT_EQ(m[0].Event().data1, 0);
  EXPECT_EQ(m[0].Event().side, 255);
}

TEST_F(EventIfTest, EventLineIsQueuedOnlyFromInterfacePrograms) {
  // The same EVTMSG line from three senders. An unidentified connection and an app queue nothing.
  // An interface program queues a 40-byte event whose destination tags, 3 and 4, come from the
  // line, with the program's low byte as its source tag.
  const std::string line = "EVTMSG CallStart 1 2 3 4 79 60 2 17 0 79 255 3 4 5 \"A\" \"Bed 1\"\n";
  int id = AddClient();
  Feed(id, line);
  EXPECT_TRUE(SmeMessages().empty()) << "ignored before identification";
  int app = Identified("CLIENT APP [3] 4 \"" + kGuid + "\" 0 800 480");
  Feed(app, line);
  EXPECT_TRUE(SmeMessages().empty()) << "ignored from an app";

  int program = Identified("CLIENT INOVONICS");
  Feed(program, line);
  auto m = SmeMessages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].header.msgtype, MSG_EVENT);
  EXPECT_EQ(int{m[0].header.datalen}, 40);
  EXPECT_EQ(m[0].header.src_queue, kQueueEvtif);
  EXPECT_EQ(m[0].header.src_module, 79);
  EXPECT_EQ(m[0].header.src_tag1, program % 256);
  EXPECT_EQ(m[0].header.dst_module, 79);
  EXPECT_EQ(m[0].header.dst_tag1, 3);
  EXPECT_EQ(m[0].header.dst_tag2, 4);
  EXPECT_EQ(m[0].Event().type, 307);
  EXPECT_EQ(std::string(m[0].Event().name), "Bed 1");

  DebugCapture log;
  // Too few fields: logged, and nothing is queued.
  Feed(program, "EVTMSG CallStart 1 2\n");
  EXPECT_TRUE(log.Contains("ProcessMessage: error unpacking EVTMSG\n"));
  EXPECT_TRUE(SmeMessages().empty());
}

TEST_F(EventIfTest, PagesGoToThePagingEngineAndDialLinesToTheStateProcessor) {
  // Pages from a gateway go to the page queue, checked at fixed offsets in the 259- and 162-byte
  // bodies. Dial lines go to the SME queue.
  int id = Identified("CLIENT MG");
  Feed(id, "PAGEMSG \"Hello\" [1] [] [] \"B\" 50 7 1 20\n");
  Feed(id, "FOREIGNPAGE 12 \"Door open\" \"C\"\n");
  auto pages = Drain(page_);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].header.msgtype, MSG_PAGE);
  ASSERT_EQ(pages[0].body.size(), 259u);
  EXPECT_STREQ(reinterpret_cast<const char*>(pages[0].body.data()), "Hello");
  EXPECT_EQ(pages[0].body[158], 0x02);
  EXPECT_EQ(pages[0].body[255], '2');
  EXPECT_EQ(pages[0].header.src_tag1, id % 256);
  EXPECT_EQ(pages[1].header.msgtype, MSG_FOREIGN_PAGE);
  ASSERT_EQ(pages[1].body.size(), 162u);
  EXPECT_EQ(pages[1].body[0], 12);
  EXPECT_EQ(pages[1].body[160], 'C');

  Feed(id, "DIALREQUEST 3 \"555\"\nDIALEVENT 0 OffHook\n");
  auto m = SmeMessages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].header.msgtype, MSG_DIAL_REQUEST);
  EXPECT_EQ(m[0].header.dst_tag1, 148);
  EXPECT_EQ(m[0].header.dst_tag2, 0);
  ASSERT_EQ(m[0].body.size(), 32u);
  EXPECT_EQ(m[0].body[0], 148);
  EXPECT_EQ(m[1].header.msgtype, MSG_EVENT);
  EXPECT_EQ(m[1].Event().type, 1625);
  EXPECT_EQ(m[1].Event().dst_line, 145);
  EXPECT_EQ(m[1].header.dst_tag1, 145);

  DebugCapture log;
  // One malformed line of each kind. Each logs its own unpacking error, and neither queue gets
  // anything.
  Feed(id, "PAGEMSG bad\nFOREIGNPAGE\nDIALREQUEST x\nDIALEVENT 1 Nope\n");
  for (const char* line :
       {"ProcessMessage: error unpacking PAGEMSG\n", "ProcessMessage: error unpacking FOREIGNPAGE\n",
        "ProcessMessage: error unpacking DIALREQUEST\n", "ProcessMessage: error unpacking DIALEVENT\n"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_TRUE(Drain(page_).empty());
  EXPECT_TRUE(SmeMessages().empty());
}

TEST_F(EventIfTest, PushTokenTravelsAsPayloadAndOfflineClosesTheApp) {
  int id = Identified("CLIENT APP [3] 4 \"" + kGuid + "\" 0 800 480");
  // 64 hexadecimal digits in both cases. The event goes as MSG_EVENT_PAYLOAD: the 40-byte event,
  // then 65 bytes, with the token followed by a NUL at byte 40 + 64 = 104.
  const std::string token = std::string(32, 'a') + std::string(32, 'F');
  Feed(id, "PT \"" + token + "\"\n");
  auto m = SmeMessages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].header.msgtype, MSG_EVENT_PAYLOAD);
  ASSERT_EQ(m[0].body.size(), 40u + 65u);
  EXPECT_EQ(m[0].Event().type, 2134);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m[0].body.data() + 40)), token);
  EXPECT_EQ(m[0].body[104], 0);

  // X raises the offline event 2141 and then, as the record closes, the app's down event 1201.
  Feed(id, "X\n");
  m = SmeMessages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Event().type, 2141);
  EXPECT_EQ(m[1].Event().type, 1201);
  EXPECT_EQ(m[1].Event().data1, id);
  EXPECT_EQ(EventClients[id].socket, -1);
}

TEST_F(EventIfTest, ShutdownFromAnInterfaceProgramWritesTheRebootFlag) {
  // An app may not shut the server down: no flag is written and ShuttingDown stays 0. An
  // AUTOTESTER, an interface program, sets ShuttingDown and leaves the reboot flag in dir_.
  int app = Identified("CLIENT APP [3] 4 \"" + kGuid + "\" 0 800 480");
  Feed(app, "SHUTDOWN\n");
  EXPECT_EQ(ShuttingDown.load(), 0);
  EXPECT_NE(access(dir_.File("reboot").c_str(), F_OK), 0);
  int id = Identified("CLIENT AUTOTESTER");
  Feed(id, "SHUTDOWN\n");
  EXPECT_NE(ShuttingDown.load(), 0);
  EXPECT_EQ(access(dir_.File("reboot").c_str(), F_OK), 0);
}

TEST_F(EventIfTest, ShutdownNeverWritesThroughALinkAtTheFlag) {
  // A symlink sits where the reboot flag goes. The file it points to keeps its text, the failure
  // is logged, and the shutdown goes ahead.
  dir_.Write("precious", "keep me");
  ASSERT_EQ(symlink(dir_.File("precious").c_str(), dir_.File("reboot").c_str()), 0);
  int id = Identified("CLIENT AUTOTESTER");
  DebugCapture log;
  Feed(id, "SHUTDOWN\n");
  EXPECT_EQ(dir_.Read("precious"), "keep me");
  EXPECT_TRUE(log.Contains("Could not create flag file " + dir_.File("reboot")));
  EXPECT_NE(ShuttingDown.load(), 0);
}

// ---------------------------------------------------------------------------
// Queue messages to client lines.

TEST_F(EventIfTest, PagesAndRecordsGoToTheirKindWhateverTheAddress) {
  // Each message type goes to the one connected client of its kind, whatever id it is addressed
  // to. With no such client connected, a log line names the kind that was missing. RF pages and
  // phone pages are both written as RFPAGE lines.
  struct Case {
    int msgtype;
    const char* target_line;  // CLIENT line of the target, or nullptr: none connected
    std::string expected;     // line received, or the log line when none is connected
  } cases[] = {
      {MSG_RF_PAGE, "CLIENT RFPAGER", "RFPAGE 42 \"Room 4\" \"A\"\n"},
      {MSG_RF_PAGE, nullptr, "CheckComm: error finding active RFPager index\n"},
      {MSG_PHONE_PAGE, "CLIENT PHONEOUT", "RFPAGE 42 \"Room 4\" \"A\"\n"},
      {MSG_PHONE_PAGE, nullptr, "CheckComm: error finding active PhoneOut index\n"},
      {MSG_EMAIL, "CLIENT SMTPPAGER", "EMAIL \"a@b.org\" \"Subject\" \"Body\"\n"},
      {MSG_EMAIL, nullptr, "CheckComm: error finding active SMTP index\n"},
      {MSG_RECORD_EVENT, nullptr, "CheckComm: error finding active eventwriter index\n"},
      {MSG_ANNUN_UPDATE, nullptr, "CheckComm: error finding active ExtAPI index\n"},
  };
  RFPAGE rf{};
  rf.number = 42;
  std::strcpy(rf.text, "Room 4");
  rf.priority = 'A';
  EMAIL mail{};
  std::strcpy(mail.address, "a@b.org");
  std::strcpy(mail.subject, "Subject");
  std::strcpy(mail.body, "Body");
  RECORDEVT record{};
  ANNUNUPDATE update{};
  update.event.type = 307;
  for (const auto& c : cases) {
    // A fresh target per case, closed afterwards, so a following nullptr case finds none
    // connected.
    int target = c.target_line != nullptr ? Identified(c.target_line) : -1;
    const void* body = &rf;
    int length = sizeof rf;
    if (c.msgtype == MSG_EMAIL) body = &mail, length = sizeof mail;
    if (c.msgtype == MSG_RECORD_EVENT) body = &record, length = sizeof record;
    if (c.msgtype == MSG_ANNUN_UPDATE) body = &update, length = sizeof update;
    DebugCapture log;
    ToEventIf(c.msgtype, 777, body, length);  // the addressed id is not used
    // CheckComm handles one message per call and returns 1; after the last message it returns 0.
    EXPECT_EQ(CheckComm(), 1);
    if (target >= 0) {
      EXPECT_EQ(Received(target), c.expected) << c.msgtype;
      CloseEventClient(target);
      SmeMessages();
    } else {
      EXPECT_TRUE(log.Contains(c.expected)) << c.msgtype << ": " << log.Text();
    }
  }
  EXPECT_EQ(CheckComm(), 0) << "queue drained";
}

TEST_F(EventIfTest, EmailWithARefusedAddressIsDropped) {
  // An address containing a ';' fails serialization. It is logged, and nothing is written to the
  // SMTP client.
  int smtp = Identified("CLIENT SMTPPAGER");
  EMAIL mail{};
  std::strcpy(mail.address, "a;b@x.org");
  DebugCapture log;
  ToEventIf(MSG_EMAIL, 0, &mail, sizeof mail);
  CheckComm();
  EXPECT_TRUE(log.Contains("CheckComm: error serializing EMAIL\n"));
  EXPECT_EQ(Received(smtp), "");
}

TEST_F(EventIfTest, NetEventReachesTheExternalApiClientTwiceWhenAddressedToIt) {
  // A net event addressed to the EXTAPI client reaches it twice, once as the addressed client and
  // once as the external API's copy. Addressed to another client, each of the two gets it once.
  int api = Identified("CLIENT EXTAPI");
  int other = Identified("CLIENT CENTRALMONITORING");
  NETEVTMSG n{};
  n.event.type = 307;
  char text[kRecordTextSize];
  ASSERT_EQ(SerializeNETEVTMSG(&n, text), 0);
  const std::string line = "NETEVTMSG " + std::string(text) + "\n";
  ToEventIf(MSG_NETEVENT, api, &n, sizeof n);
  CheckComm();
  EXPECT_EQ(Received(api), line + line);
  ToEventIf(MSG_NETEVENT, other, &n, sizeof n);
  CheckComm();
  EXPECT_EQ(Received(other), line);
  EXPECT_EQ(Received(api), line);
}

TEST_F(EventIfTest, EventsAreWrittenByTheKindOfTheirClient) {
  // Events are written in the addressed client's own format. The gateway gets DIALEVENTEX for an
  // audio stream, with data1 as a dotted IPv4 address, and DIALEVENT for other events. The
  // monitoring client gets an EVTMSG line with data1 in decimal (0x0A000005 is 167772165). An
  // event type the serializer does not know is logged, and nothing is written.
  int gateway = Identified("CLIENT MG");
  int monitor = Identified("CLIENT CENTRALMONITORING");
  EVTMSG e{};
  e.type = 1880;  // AudioStream
  e.dst_line = 146;
  e.data1 = 0x0A000005;
  e.data2 = 9004;
  e.data3 = 9012;
  ToEventIf(MSG_EVENT, gateway, &e, sizeof e);
  CheckComm();
  EXPECT_EQ(Received(gateway), "DIALEVENTEX 1 AudioStream \"10.0.0.5\" 9004 9012\n");
  e.type = 1625;  // OffHook
  ToEventIf(MSG_EVENT, gateway, &e, sizeof e);
  CheckComm();
  EXPECT_EQ(Received(gateway), "DIALEVENT 1 OffHook\n");
  ToEventIf(MSG_EVENT, monitor, &e, sizeof e);
  CheckComm();
  EXPECT_EQ(Received(monitor).rfind("EVTMSG OffHook 167772165 9004 9012 0 ", 0), 0u);
  e.type = 99999;
  DebugCapture log;
  ToEventIf(MSG_EVENT, monitor, &e, sizeof e);
  CheckComm();
  EXPECT_TRUE(log.Contains("CheckComm: error serializing EVTMSG\n"));
  EXPECT_EQ(Received(monitor), "");
}

TEST_F(EventIfTest, ScreenTextGetsOneLineEndAndDisconnectClosesTheClient) {
  int id = Identified("CLIENT MONITORTHIN 3 6 \"" + kGuid + "\" 800 480");
  const char screen[] = "T 1 2 hello\nT 3 4 world\n";
  // The screen text includes its NUL (sizeof screen) and arrives with exactly one extra line end
  // after it.
  ToEventIf(MSG_CLIENT_TEXT, id, screen, sizeof screen);
  CheckComm();
  EXPECT_EQ(Received(id), std::string(screen) + "\n");

  DebugCapture log;
  const unsigned char one = 0;
  // MSG_CLIENT_OFF closes the record with a log line and its down event 1201.
  ToEventIf(MSG_CLIENT_OFF, id, &one, 1);
  CheckComm();
  EXPECT_TRUE(log.Contains("EventIf: received forceful disconnect message for client " + std::to_string(id) + "\n"));
  EXPECT_EQ(EventClients[id].socket, -1);
  auto m = SmeMessages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Event().type, 1201);

  // Later text for the freed record, text for an id past the table, and a message type the
  // interface does not handle are each only logged.
  ToEventIf(MSG_CLIENT_TEXT, id, screen, sizeof screen);
  CheckComm();
  EXPECT_TRUE(log.Contains("EventIf SendText2: connection to " + std::to_string(id) + " closed already\n"));
  ToEventIf(MSG_CLIENT_TEXT, 800, screen, sizeof screen);
  CheckComm();
  EXPECT_TRUE(log.Contains("EventIf SendText2: client 800 out of range\n"));
  ToEventIf(MSG_KEEPALIVE, 0, screen, 4);
  CheckComm();
  EXPECT_TRUE(log.Contains("EventIf CheckComm: unhandled message type 28\n"));
}

// ---------------------------------------------------------------------------
// Accepting on TCP (loopback inside the test namespace).

TEST_F(EventIfTest, AcceptGivesTheLowestFreeRecord) {
  // Port 0 lets the system pick the listening port, which getsockname reads back. With record 0
  // taken, the accepted connection gets record 1; it keeps that record's old index and guid, and
  // starts unidentified.
  int listen_sock = GetServerSock("127.0.0.1", 0);
  ASSERT_GE(listen_sock, 0);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listen_sock, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int taken = AddClient();  // record 0 is in use
  ASSERT_EQ(taken, 0);
  EventClients[1].index = 9;  // index and guid survive until an identification
  std::strcpy(EventClients[1].guid, "old");

  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int accepted = 0;
  // The connection may not be pending yet, so accept is tried up to 200 times, 1 ms apart.
  for (int i = 0; i < 200 && !accepted; ++i) {
    accepted = EventIfAccept(listen_sock);
    if (!accepted) usleep(1000);
  }
  ASSERT_EQ(accepted, 1);
  EXPECT_NE(EventClients[1].socket, -1);
  EXPECT_EQ(EventClients[1].kind, kClientUnidentified);
  EXPECT_EQ(EventClients[1].index, 9);
  EXPECT_STREQ(EventClients[1].guid, "old");
  EXPECT_EQ(EventIfAccept(listen_sock), 0) << "nothing more pending";

  // A line over TCP reaches ProcessMessage through a full pass.
  DebugCapture log;
  // A full pass reads this TCP line and identifies the client as RONDISH.
  ASSERT_EQ(write(client, "CLIENT RONDISH\n", 15), 15);
  for (int i = 0; i < 200 && EventClients[1].kind == kClientUnidentified; ++i) {
    EventIfPass(listen_sock);
    if (EventClients[1].kind == kClientUnidentified) usleep(1000);
  }
  EXPECT_EQ(EventClients[1].kind, kClientRondish);
  close(client);
  close(listen_sock);
}

}  // namespace

namespace {

// A loopback port nobody listens on right now.
int FreePort(int type) {
  // Binds port 0 on loopback, reads the assigned port and closes the socket. The port is free when
  // returned, though another program may take it before the test binds it.
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  close(s);
  return ntohs(a.sin_port);
}

int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // On a failed connect the socket is closed and -1 returned; the service test relies on this to
  // retry until its listener is up.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads until `needle` has arrived or a second has passed.
std::string ReadUntil(int s, const std::string& needle) {
  std::string text;
  for (int i = 0; i < 100 && text.find(needle) == std::string::npos; ++i) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buffer[1024];
    ssize_t n = read(s, buffer, sizeof buffer);
    // Stops early on end of file or a read error.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST_F(EventIfTest, FullTableSendsTheNewClientAway) {
  int listen_sock = GetServerSock("127.0.0.1", 0);
  ASSERT_GE(listen_sock, 0);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listen_sock, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Every record is marked taken with numbers the test never reads from, and EventIfClientsChanged
  // is called after this direct change to the table.
  for (int i = 0; i < kEventClientCount; ++i) EventClients[i].socket = 100000 + i;  // taken, never read
  EventIfClientsChanged();

  int client = ConnectLoopback(ntohs(address.sin_port));
  ASSERT_GE(client, 0);
  DebugCapture log;
  int accepted = 0;
  for (int i = 0; i < 200 && !accepted; ++i) {
    accepted = EventIfAccept(listen_sock);
    if (!accepted) usleep(1000);
  }
  // The connection is still accepted, then answered busy and closed.
  EXPECT_EQ(accepted, 1);
  EXPECT_TRUE(log.Contains("EventIf: eventif port busy , sending new client away\n"));
  EXPECT_EQ(ReadUntil(client, "\n"), "ERROR event interface busy\n");
  // Resetting clears the marked records, so TearDown does not close those numbers.
  EventIfReset();
  close(client);
  close(listen_sock);
}

TEST_F(EventIfTest, TerminalOfAnotherRevisionGetsTheCodeUpdateNotice) {
  // The code update port is a datagram port found free on loopback, and the test listens on it
  // here.
  const int notice_port = FreePort(SOCK_DGRAM);
  Settings s = GetSettings();
  s.code_update_port = static_cast<uint16_t>(notice_port);
  SetSettings(s);
  int notices = GetDgramSock("127.0.0.1", notice_port);
  ASSERT_GE(notices, 0);

  int listen_sock = GetServerSock("127.0.0.1", 0);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listen_sock, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int client = ConnectLoopback(ntohs(address.sin_port));
  ASSERT_GE(client, 0);
  int accepted = 0;
  for (int i = 0; i < 200 && !accepted; ++i) {
    accepted = EventIfAccept(listen_sock);
    if (!accepted) usleep(1000);
  }
  ASSERT_EQ(accepted, 1);
  // A KV730 reporting a revision other than the accepted one is refused with the version error.
  // Two datagrams follow, naming its model and the accepted revision; the second adds 3.
  const std::string line = "CLIENT KV730 \"4a1aa00\" 3 5 \"" + kGuid + "\" 800 480\n";
  ASSERT_EQ(write(client, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Read steps until one of them takes data, for up to about 200 ms.
  for (int i = 0; i < 200 && EventIfReadClients() == 0; ++i) usleep(1000);
  EXPECT_EQ(ReadUntil(client, "\n"), "ERROR KV730 client version error\n");
  EXPECT_EQ(EventClients[0].kind, kClientUnidentified);

  std::vector<std::string> datagrams;
  for (int i = 0; i < 200 && datagrams.size() < 2; ++i) {
    char buffer[256];
    uint32_t sender = 0;
    int n = ReadDgram(notices, buffer, sizeof buffer, &sender);
    if (n > 0) {
      datagrams.emplace_back(buffer, static_cast<size_t>(n));
    } else {
      usleep(1000);
    }
  }
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0], "CODEUPDATE \"KV730TS\" \"5f2bc00\"");
  EXPECT_EQ(datagrams[1], "BRANDUPDATE \"KV730TS\" \"5f2bc00\" 3");
  close(notices);
  close(client);
  close(listen_sock);
}

TEST_F(EventIfTest, ServiceRunsUntilAnInterfaceProgramShutsTheServerDown) {
  // A port free just now, set as the event port before the service starts.
  const int port = FreePort(SOCK_STREAM);
  Settings s = GetSettings();
  s.event_port = static_cast<uint16_t>(port);
  SetSettings(s);
  CloseComm(EventCommConnection);  // the service opens its own endpoint
  EventCommConnection = nullptr;

  // eventif_service runs on its own thread until SHUTDOWN sets ShuttingDown. The test waits up to
  // a second for that, then joins the thread.
  std::thread service([] { eventif_service(); });
  int client = -1;
  for (int i = 0; i < 200 && client < 0; ++i) {
    client = ConnectLoopback(port);
    if (client < 0) usleep(5000);
  }
  ASSERT_GE(client, 0);
  const std::string lines = "CLIENT AUTOTESTER\nSHUTDOWN\n";
  ASSERT_EQ(write(client, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  for (int i = 0; i < 500 && !ShuttingDown; ++i) usleep(2000);
  EXPECT_NE(ShuttingDown.load(), 0);
  service.join();
  auto m = SmeMessages();
  ASSERT_GE(m.size(), 1u);
  // The autotester's up event, 1797, is the first SME message.
  EXPECT_EQ(m[0].Event().type, 1797);
  close(client);
}

}  // namespace

namespace {

// A listening socket with nothing pending, for whole passes.
int IdleListener() { return GetServerSock("127.0.0.1", 0); }

TEST_F(EventIfTest, ScreenTextGoesOutWhileAnotherClientFloodsLines) {
  int listen_sock = IdleListener();
  ASSERT_GE(listen_sock, 0);
  int monitor = Identified("CLIENT MONITORTHIN 3 6 \"" + kGuid + "\" 800 480");
  int push = Identified("CLIENT PUSH");
  const char screen[] = "T 1 2 hello\n";
  // The screen text is queued before the first pass, while PUSH has 50 NS lines waiting. The text
  // must go out in that first pass, and all 50 lines must be handled in it too, each giving the NS
  // notice 2138.
  ToEventIf(MSG_CLIENT_TEXT, monitor, screen, sizeof screen);

  std::string flood;
  for (int i = 0; i < 50; ++i) flood += "NS\n";
  int passes = 0;
  std::string got;
  int notices = 0;
  while (passes < 2 && got.empty()) {
    // New lines are waiting before every pass: the read step always has work.
    ASSERT_EQ(write(peer_of_[push], flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    EXPECT_EQ(EventIfPass(listen_sock), 1);
    ++passes;
    got = Received(monitor);
    for (const Message& m : SmeMessages()) notices += m.Event().type == 2138 ? 1 : 0;
  }
  EXPECT_EQ(got, std::string(screen) + "\n");
  EXPECT_EQ(passes, 1) << "the screen text waited behind the flood";
  EXPECT_EQ(notices, 50 * passes) << "the flooding client's lines are handled too";
  close(listen_sock);
}

// ---------------------------------------------------------------------------
// Clients that read slowly or not at all.

class EventIfOutputTest : public EventIfTest {
 protected:
  void SetUp() override {
    EventIfTest::SetUp();
    // The fake clock starts at a fixed time, so stall timing depends only on AdvanceMilliseconds.
    // listen_ gives EventIfPass a listener with nothing pending.
    clock_.Set(1700000000, 5000);
    SetClockSource(&clock_);
    listen_ = IdleListener();
    ASSERT_GE(listen_, 0);
  }
  void TearDown() override {
    close(listen_);
    SetClockSource(nullptr);
    EventIfTest::TearDown();
  }

  // The server end of a client's socket holds only a few kilobytes.
  void Narrow(int client) {
    // Asks SO_SNDBUF for 4096 bytes, so the socket fills after a few 400-byte lines.
    const int size = 4096;
    ASSERT_EQ(setsockopt(EventClients[client].socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  }

  // Screen text for a client until its socket takes no more: the text the
  // client will have to read.
  std::string FillUp(int client) {
    Narrow(client);
    std::string expected;
    const std::string text(400, 'x');
    // Fullness is tested only after at least 21 lines have been sent, and at most 2000 lines are
    // sent; sending also stops if the record is closed. The returned text is what the client must
    // read: each line with the line end the interface adds.
    for (int i = 0; i < 2000 && EventClients[client].socket != -1; ++i) {
      const std::string line = "T " + std::to_string(i) + " " + text;
      ToEventIf(MSG_CLIENT_TEXT, client, line.c_str(), static_cast<int>(line.size()) + 1);
      CheckComm();
      expected += line + "\n";
      if (i >= 20 && EventIfSocketFull(client)) break;
    }
    return expected;
  }

  // Whether the server end of a client's socket takes nothing more now.
  bool EventIfSocketFull(int client) {
    pollfd p{EventClients[client].socket, POLLOUT, 0};
    // A poll with zero time-out; 0 means the socket is not writable now.
    return poll(&p, 1, 0) == 0;
  }

  // Reads up to n bytes of what the client program has been sent.
  std::string ReadSome(int client, size_t n) {
    std::string text(n, '\0');
    // A single read of up to n bytes. A failed or empty read yields an empty string.
    const ssize_t got = read(peer_of_[client], text.data(), n);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
  }

  FakeClockSource clock_;
  int listen_ = -1;
};

// A client whose socket takes a few bytes at a time gets every byte, in
// order, as it reads; meanwhile the other clients get theirs at once.
TEST_F(EventIfOutputTest, SlowReaderGetsEveryByteInOrderWhileOthersGoOn) {
  const int slow = Identified("CLIENT MONITORTHIN 3 6 \"" + kGuid + "\" 800 480");
  const int other = Identified("CLIENT PUSH");
  const std::string expected = FillUp(slow);
  ASSERT_TRUE(EventIfSocketFull(slow));
  const std::string after = "T after";
  // After FillUp, more text waits for the slow client and a notice waits for another client. One
  // pass delivers the notice at once.
  ToEventIf(MSG_CLIENT_TEXT, slow, after.c_str(), static_cast<int>(after.size()) + 1);
  const char notice[] = "P 1";
  ToEventIf(MSG_CLIENT_TEXT, other, notice, sizeof notice);
  EXPECT_EQ(EventIfPass(listen_), 1);
  EXPECT_EQ(Received(other), "P 1\n") << "not held up by the full socket";

  std::string got;
  const std::string want = expected + after + "\n";
  // Each round reads 7 to 11 bytes and moves the clock 1 ms, so the output moves every round, well
  // inside the stall time. The record must stay open until every byte has arrived, in order.
  for (int round = 0; got.size() < want.size() && round < 200000; ++round) {
    got += ReadSome(slow, 7 + round % 5);
    clock_.AdvanceMilliseconds(1);
    EventIfPass(listen_);
    ASSERT_NE(EventClients[slow].socket, -1) << "closed after " << got.size() << " bytes";
  }
  got += Received(slow);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "bytes out of order or lost";
}

// A client that reads a little now and then is never closed; one that
// stops reading is closed when its output has not moved for the stall time,
// or at once when more than the limit would wait, as a failed send is
// closed: the same log line and down event.
TEST_F(EventIfOutputTest, StuckClientIsClosedSlowOneIsKept) {
  // First, an EVENTWRITER that reads a little every 900 ms is kept through 20 steps of 30 chunks.
  // Then two cases on a narrowed AUTOTESTER. With a 1 MiB limit and no reading, it is closed at
  // 1000 ms but not at 999. With a 64 KiB limit, it is closed while text is still being queued. In
  // both cases the cause is logged ahead of the send-failure line, and its down event 1798 is
  // queued.
  const int slow = Identified("CLIENT EVENTWRITER");
  FillUp(slow);
  // Output keeps waiting for it throughout, and goes out a little at a time.
  const std::string chunk(390, 'z');
  for (int step = 0; step < 20; ++step) {
    for (int i = 0; i < 30; ++i) {
      ToEventIf(MSG_CLIENT_TEXT, slow, chunk.c_str(), static_cast<int>(chunk.size()) + 1);
      CheckComm();
    }
    ASSERT_TRUE(EventIfSocketFull(slow));
    clock_.AdvanceMilliseconds(900);
    Received(slow);  // what its socket holds, less than was written since
    EventIfPass(listen_);
    ASSERT_NE(EventClients[slow].socket, -1) << "step " << step;
  }
  CloseEventClient(slow);
  struct Case {
    const char* what;
    size_t limit;       // client_output_limit
    int wait_ms;        // then waited without reading
    const char* cause;  // log line ahead of the send failure's
  } cases[] = {
      {"stalled", 1 << 20, 1000, "has read nothing for 1000 ms with "},
      {"over the limit", 64 * 1024, 0, "bytes waiting\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = GetSettings();
    s.client_output_limit = c.limit;
    SetSettings(s);
    const int stuck = Identified("CLIENT AUTOTESTER");
    Narrow(stuck);
    DebugCapture log;
    const std::string line(300, 'y');
    // 60 kB: past what the socket holds, short of the larger limit.
    for (int i = 0; i < (c.wait_ms > 0 ? 200 : 2000) && EventClients[stuck].socket != -1; ++i) {
      ToEventIf(MSG_CLIENT_TEXT, stuck, line.c_str(), static_cast<int>(line.size()) + 1);
      CheckComm();
    }
    if (c.wait_ms > 0) {
      ASSERT_NE(EventClients[stuck].socket, -1);
      clock_.AdvanceMilliseconds(c.wait_ms - 1);
      EventIfPass(listen_);
      ASSERT_NE(EventClients[stuck].socket, -1) << "closed before the stall time";
      clock_.AdvanceMilliseconds(1);
      EventIfPass(listen_);
    }
    EXPECT_EQ(EventClients[stuck].socket, -1);
    EXPECT_TRUE(log.Contains(c.cause)) << log.Text();
    EXPECT_TRUE(log.Contains("EventIf: error sending message to client\n")) << log.Text();
    bool down = false;
    for (const Message& m : SmeMessages()) down |= m.Event().type == 1798 && m.Event().data1 == stuck;
    EXPECT_TRUE(down);
  }
}

// Hundreds of clients stalled at once are closed a few per pass: between
// two passes' closes a ready client is served, and every stalled one is
// still closed as a failed send is.
TEST_F(EventIfOutputTest, StalledClientsAreClosedAFewPerPassWithReadyClientsServedBetween) {
  // 2 * kEventClosesPerPass + 3 apps, each full, with the clock moved by the stall time. Each pass
  // closes at most kEventClosesPerPass of them and still delivers PUSH's notice. They therefore
  // close over three passes: kEventClosesPerPass, then kEventClosesPerPass, then 3.
  const int other = Identified("CLIENT PUSH");
  std::vector<int> stuck;
  for (int i = 0; i < 2 * kEventClosesPerPass + 3; ++i) {
    stuck.push_back(Identified("CLIENT APP [3] " + std::to_string(i) + " \"" + kGuid + "\" 0 800 480"));
    FillUp(stuck.back());
    ASSERT_TRUE(EventIfSocketFull(stuck.back()));
  }
  clock_.AdvanceMilliseconds(GetSettings().client_stall_ms);
  DebugCapture log;
  auto open_count = [&stuck] {
    return std::count_if(stuck.begin(), stuck.end(), [](int c) { return EventClients[c].socket != -1; });
  };
  int passes = 0;
  for (long open = open_count(); open > 0 && passes < 10; ++passes) {
    const std::string notice = "P " + std::to_string(passes);
    ToEventIf(MSG_CLIENT_TEXT, other, notice.c_str(), static_cast<int>(notice.size()) + 1);
    EXPECT_EQ(EventIfPass(listen_), 1);
    EXPECT_EQ(Received(other), notice + "\n") << "pass " << passes;
    const long now_open = open_count();
    EXPECT_EQ(open - now_open, std::min<long>(open, kEventClosesPerPass)) << "pass " << passes;
    open = now_open;
  }
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(open_count(), 0);
  const std::string text = log.Text();
  auto count = [&text](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Each closed app logs the stall cause and the send failure, and raises down event 1201.
  EXPECT_EQ(count("has read nothing for 1000 ms with "), stuck.size());
  EXPECT_EQ(count("EventIf: error sending message to client\n"), stuck.size());
  size_t down = 0;
  for (const Message& m : SmeMessages()) down += m.Event().type == 1201 ? 1 : 0;
  EXPECT_EQ(down, stuck.size());
  EXPECT_NE(EventClients[other].socket, -1);
}

// A client's lines are read a line's worth per turn; in shorter turns while
// many clients are ready at once, and in the shortest while its own output
// waits for room. Over the turns every line is handled, in order.
TEST_F(EventIfOutputTest, ClientsAreReadInShorterTurnsWhenCrowdedOrWhenTheirOutputWaits) {
  std::string lines;
  std::vector<std::pair<int32_t, int32_t>> expected;  // event and its data2
  // 100 B lines, n from 0 to 99. Below 50 each expects button press 1208 + n; from 50 on, the
  // widget press 1278 with n - 50, so B 73 expects (1278, 23).
  for (int n = 0; n < 100; ++n) {
    lines += "B " + std::to_string(n) + "\n";
    expected.emplace_back(n < 50 ? 1208 + n : 1278, n < 50 ? 0 : n - 50);
  }
  // All 100 lines fit in one line buffer, so a client alone can have them all taken in its first
  // turn.
  ASSERT_LT(lines.size(), static_cast<size_t>(kEventLineSize - 1));
  struct Case {
    const char* what;
    bool waiting;  // output waits for room in the client's socket
    int crowd;     // other clients ready at the same time
    // The number of bytes the first read step takes: the whole text when alone, 256 among 20 other
    // ready clients, and 128 while the monitor's own output waits. The first-turn check counts the
    // lines that end within those bytes.
    size_t turn;   // bytes read in the first turn
  } cases[] = {
      {"alone", false, 0, lines.size()},
      {"among many ready clients", false, 20, 256},
      {"output waiting", true, 0, 128},
  };
  int index = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new index per case, so no monitor takes another's place.
    const int monitor = Identified("CLIENT MONITORTHIN 3 " + std::to_string(index++) + " \"" + kGuid + "\" 800 480");
    if (c.waiting) {
      FillUp(monitor);
      ASSERT_TRUE(EventIfSocketFull(monitor));
    }
    std::vector<int> crowd;
    // The crowd are fresh connections whose refused CLIENT line makes them ready in the same read
    // step.
    for (int i = 0; i < c.crowd; ++i) {
      crowd.push_back(AddClient());
      const std::string hello = "CLIENT MONITORTHIN x\n";
      ASSERT_EQ(write(peer_of_[crowd.back()], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    }
    ASSERT_EQ(write(peer_of_[monitor], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::vector<std::pair<int32_t, int32_t>> events;
    // Runs read steps until every event has arrived, at most 100. Only the monitor's events are
    // kept, so the crowd's do not count.
    for (int reads = 0; events.size() < expected.size() && reads < 100; ++reads) {
      EventIfReadClients();
      for (const Message& m : SmeMessages()) {
        if (m.Event().data1 == monitor) events.emplace_back(m.Event().type, m.Event().data2);
      }
      if (reads == 0) {
        const std::string first = lines.substr(0, c.turn);
        EXPECT_EQ(events.size(), static_cast<size_t>(std::count(first.begin(), first.end(), '\n'))) << "first turn";
      }
    }
    EXPECT_EQ(events, expected);
    ASSERT_NE(EventClients[monitor].socket, -1);
    CloseEventClient(monitor);
    for (int id : crowd) CloseEventClient(id);
    SmeMessages();
  }
}

TEST_F(EventIfTest, PassWritesAtMostABatchOfQueueMessages) {
  int listen_sock = IdleListener();
  ASSERT_GE(listen_sock, 0);
  int app = Identified("CLIENT APP [3] 3 \"" + kGuid + "\" 0 800 480");
  // kEventQueueBatch + 8 messages are queued before any pass. The first pass writes the batch, the
  // second the remaining 8, in queue order, and a third finds nothing to do.
  const int total = kEventQueueBatch + 8;
  std::string expected;
  for (int i = 0; i < total; ++i) {
    const std::string text = "L " + std::to_string(i);
    ToEventIf(MSG_CLIENT_TEXT, app, text.c_str(), static_cast<int>(text.size()) + 1);
    expected += text + "\n";
  }
  auto lines = [](const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); };
  EXPECT_EQ(EventIfPass(listen_sock), 1);
  std::string first = Received(app);
  EXPECT_EQ(lines(first), kEventQueueBatch);
  EXPECT_EQ(EventIfPass(listen_sock), 1);
  std::string second = Received(app);
  EXPECT_EQ(lines(second), 8);
  EXPECT_EQ(first + second, expected) << "queue order is kept";
  EXPECT_EQ(EventIfPass(listen_sock), 0) << "nothing left to do";
  close(listen_sock);
}

// A closed client's readiness registration goes before its socket is
// closed: afterwards the number is no longer this thread's (another thread
// may have opened a descriptor under it), and a removal by number then
// misses the socket. Here the socket lives on in a second descriptor, so a
// registration left behind stays in the set, and the socket, shut down by
// the close, is ready at once: every wait would end at once.
TEST_F(EventIfTest, AClosedClientNoLongerWakesTheIdleWait) {
  int listen_sock = IdleListener();
  ASSERT_GE(listen_sock, 0);
  // Drained so that a pending queue notification does not end the waits below.
  hvQueueNotifyDrain(kQueueEvtif);
  const int id = AddClient();
  EventIfWaitForWork(listen_sock, 0);  // registers the client's socket
  // The duplicate keeps the socket open past CloseEventClient.
  const int kept = dup(EventClients[id].socket);
  ASSERT_GE(kept, 0);
  CloseEventClient(id);
  SmeMessages();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // A 200 ms wait with nothing to do must run at least 150 ms.
  EventIfWaitForWork(listen_sock, 200);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 150);
  close(kept);
  close(listen_sock);
}

TEST_F(EventIfTest, IdleWaitEndsWhenAMessageReachesTheQueue) {
  int listen_sock = IdleListener();
  ASSERT_GE(listen_sock, 0);
  // The queue has a notification descriptor, drained before the waits start.
  ASSERT_GE(hvQueueNotifyFd(kQueueEvtif), 0);
  hvQueueNotifyDrain(kQueueEvtif);
  using Clock = std::chrono::steady_clock;

  // Nothing to do: the wait runs to its time-out.
  Clock::time_point start = Clock::now();
  EventIfWaitForWork(listen_sock, 30);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 25);

  // A message from another thread ends it: the wait is for 20 s, so ending
  // well before is the push's doing however busy the machine is.
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const char text[] = "T 1 1 x\n";
    // The message is for record 0, which is empty, so the pass after the wait logs that the
    // connection is closed already.
    ToEventIf(MSG_CLIENT_TEXT, 0, text, sizeof text);
  });
  start = Clock::now();
  EventIfWaitForWork(listen_sock, 20000);
  const Clock::time_point woke = Clock::now();
  sender.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(woke - start).count(), 10000);
  // The next pass takes the message.
  DebugCapture log;
  EXPECT_EQ(EventIfPass(listen_sock), 1);
  EXPECT_TRUE(log.Contains("EventIf SendText2: connection to 0 closed already\n"));
  close(listen_sock);
}

// The state processor hears that a client id is gone before that id can be
// handed to a newcomer: the down event is queued ahead of the new client's
// up event for every way a client leaves.
TEST_F(EventIfTest, FreedSlotIsReusedOnlyAfterItsDownEventIsQueued) {
  enum How { kPeerClose, kOfflineLine, kForcedOff };
  // Three ways out: the far end closes, the app sends X, or the interface gets MSG_CLIENT_OFF.
  // Each time, the down event is on the SME queue by the time the record is free. The newcomer on
  // the same record 0 adds its up event after it, and after 2141 in the X case.
  for (How how : {kPeerClose, kOfflineLine, kForcedOff}) {
    SCOPED_TRACE(how);
    const std::string hello = "CLIENT APP [3] 4 \"" + kGuid + "\" 0 800 480";
    int old_id = Identified(hello);
    ASSERT_EQ(old_id, 0);
    if (how == kPeerClose) {
      close(peer_of_[old_id]);
      peers_.erase(std::find(peers_.begin(), peers_.end(), peer_of_[old_id]));
      EventIfReadClients();
    } else if (how == kOfflineLine) {
      Feed(old_id, "X\n");
    } else {
      const unsigned char one = 0;
      ToEventIf(MSG_CLIENT_OFF, old_id, &one, 1);
      CheckComm();
    }
    ASSERT_EQ(EventClients[old_id].socket, -1);
    EXPECT_GE(hvQueueCount(kQueueSme), 1) << "down event queued by the time the record is free";

    int new_id = AddClient();
    ASSERT_EQ(new_id, old_id);
    Feed(new_id, hello + "\n");
    auto m = SmeMessages();
    std::vector<int> codes;
    for (const Message& x : m) {
      if (x.Event().data1 == old_id) codes.push_back(x.Event().type);
    }
    std::vector<int> want = {1201, 1200};
    if (how == kOfflineLine) want.insert(want.begin(), 2141);
    EXPECT_EQ(codes, want);
    // The newcomer's socket is closed by number before EventIfReset, as TearDown does.
    close(EventClients[new_id].socket);
    EventIfReset();
  }
}

// A slot taken by a later connection never gets what was meant for the
// earlier one, whoever the newcomer is: the message is dropped with a log
// line, the newcomer stays connected, and the external API does not get its
// copy of a dropped net event. The same message for the newcomer's own
// connection reaches it.
TEST_F(EventIfTest, MessagesForAnEarlierConnectionOnTheSlotAreDropped) {
  // Each case frees the writer's record and gives it to a newcomer on a new connection. A message
  // stamped with the earlier connection, or with none, is dropped with a log line; nothing reaches
  // the slot or the external API, and the newcomer stays. The same message for the newcomer's own
  // connection then arrives or, for MSG_CLIENT_OFF, closes it.
  const std::string monitor = "CLIENT MONITORTHIN 3 6 \"" + kGuid + "\" 800 480";
  struct Case {
    int msgtype;
    std::string newcomer;  // its CLIENT line, or "": never identifies
    bool stamped;          // false: the message names no connection at all
  } cases[] = {
      {MSG_NETEVENT, "", true},
      {MSG_NETEVENT, "CLIENT AUTOTESTER", true},
      {MSG_NETEVENT, "CLIENT EVENTWRITER", true},
      {MSG_EVENT, "", true},
      {MSG_CLIENT_TEXT, monitor, true},
      {MSG_CLIENT_OFF, "", true},
      {MSG_RECORD_EVENT, "CLIENT EVENTWRITER", true},
      {MSG_NETEVENT, "", false},
  };
  const int api = Identified("CLIENT EXTAPI");
  NETEVTMSG net{};
  net.event.type = 307;
  EVTMSG event{};
  event.type = 307;
  RECORDEVT record{};
  const char text[] = "T 1 2 hello\n";
  const unsigned char off = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgtype);
    SCOPED_TRACE(c.newcomer);
    const void* body = &net;
    int length = sizeof net;
    if (c.msgtype == MSG_EVENT) body = &event, length = sizeof event;
    if (c.msgtype == MSG_RECORD_EVENT) body = &record, length = sizeof record;
    if (c.msgtype == MSG_CLIENT_TEXT) body = text, length = sizeof text;
    if (c.msgtype == MSG_CLIENT_OFF) body = &off, length = 1;

    const int writer = Identified("CLIENT EVENTWRITER");
    // The writer's connection number is read before its record is freed.
    const uint16_t earlier = EventClients[writer].connection;
    CloseEventClient(writer);
    SmeMessages();
    const int slot = AddClient();
    ASSERT_EQ(slot, writer);
    ASSERT_NE(EventClients[slot].connection, earlier);
    if (!c.newcomer.empty()) {
      Feed(slot, c.newcomer + "\n");
      ASSERT_NE(EventClients[slot].kind, kClientUnidentified);
    }
    {
      DebugCapture log;
      ToConnection(c.msgtype, slot, c.stamped ? earlier : kNoConnection, body, length);
      EXPECT_EQ(CheckComm(), 1);
      EXPECT_TRUE(log.Contains("EventIf CheckComm: message type " + std::to_string(c.msgtype) +
                               " for another connection of client " + std::to_string(slot) + " dropped\n"))
          << log.Text();
    }
    EXPECT_EQ(Received(slot), "");
    EXPECT_EQ(Received(api), "");
    ASSERT_NE(EventClients[slot].socket, -1);
    ToEventIf(c.msgtype, slot, body, length);  // for the newcomer itself
    EXPECT_EQ(CheckComm(), 1);
    if (c.msgtype == MSG_CLIENT_OFF) {
      EXPECT_EQ(EventClients[slot].socket, -1);
    } else {
      EXPECT_NE(Received(slot), "");
      CloseEventClient(slot);
    }
    Received(api);
    SmeMessages();
  }
}

// What the interface raises for a client names the client's connection; a
// line a client typed in names none.
TEST_F(EventIfTest, EventsRaisedForAClientNameItsConnection) {
  // The line the writer typed names no connection, PUSH's up event names PUSH's connection, and
  // the NS notice names none. The writer's down event names the writer's connection, read from the
  // record after it was closed.
  const int writer = Identified("CLIENT EVENTWRITER");
  Feed(writer, "EVTMSG CallStart 1 2 3 4 79 60 2 17 0 79 255 3 4 5 \"A\" \"Bed 1\"\n");
  const int push = AddClient();
  Feed(push, "CLIENT PUSH\n");
  Feed(push, "NS\n");
  CloseEventClient(writer);
  const auto m = SmeMessages();
  std::vector<std::pair<int, uint16_t>> seen;
  for (const Message& x : m) seen.emplace_back(x.Event().type, ConnectionOfTags(x.header));
  const std::vector<std::pair<int, uint16_t>> want = {
      {307, kNoConnection},  // typed in by the writer
      {2133, EventClients[push].connection},
      {2138, kNoConnection},  // the push notice names no client
      {1796, EventClients[writer].connection},
  };
  EXPECT_EQ(seen, want);
}

}  // namespace

namespace {

// Load: a full table of 778 interface-program clients all sending event
// lines at once while a stand-in state processor counts what reaches queue
// 9. Every line must arrive exactly once; the rate and the 99th percentile
// of the time from a line's write to its message being queued are printed.
TEST_F(EventIfTest, FullTableOfClientsSendingEventLinesAllArrive) {
  using Clock = std::chrono::steady_clock;
  // 20 lines per client from four writer threads, kEventClientCount * 20 lines in all.
  constexpr int kLinesEach = 20;
  constexpr int kWriters = 4;
  int listen_sock = IdleListener();
  ASSERT_GE(listen_sock, 0);
  // Kind and remote are set directly, so no CLIENT line and no up event come before the event
  // lines.
  for (int i = 0; i < kEventClientCount; ++i) {
    ASSERT_EQ(AddClient(), i);
    // Stands for an identified interface program: only these may send events.
    EventClients[i].kind = kClientInovonics;
    EventClients[i].remote = 0;
  }
  std::vector<std::string> lines(kEventClientCount * kLinesEach);
  for (int c = 0; c < kEventClientCount; ++c) {
    for (int k = 0; k < kLinesEach; ++k) {
      EVTMSG e{};
      e.type = 307;
      // data1 and data2 carry the client and the line number; the reader uses them to find the
      // line's slot.
      e.data1 = c;
      e.data2 = k;
      e.dst_module = 79;
      e.dst_type = 255;
      e.dst_line = 255;
      e.dst_address = 255;
      char text[kRecordTextSize];
      ASSERT_EQ(SerializeEVTMSG(&e, text), 0);
      lines[c * kLinesEach + k] = std::string("EVTMSG ") + text + "\n";
    }
  }
  // Write times in clock ticks, read by the reader thread.
  std::vector<std::atomic<int64_t>> sent(lines.size());
  // -1 marks a line that has not arrived yet; a second arrival for the same slot counts as a
  // duplicate.
  std::vector<int64_t> latency_us(lines.size(), -1);
  std::atomic<bool> stop{false};
  std::atomic<int> arrived{0};
  std::atomic<int> duplicates{0};

  // The service runs passes and, whenever a pass finds nothing to do, waits up to 10 ms. It stops
  // once stop is set after the reader finishes.
  std::thread service([&] {
    while (!stop) {
      if (!EventIfPass(listen_sock)) EventIfWaitForWork(listen_sock, 10);
    }
  });
  // Waits up to 100 ms per receive and gives up after 60 s. A line's latency runs from the start
  // of its write to its message's arrival.
  std::thread reader([&] {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (arrived < static_cast<int>(lines.size()) && Clock::now() < give_up) {
      unsigned char body[kMsgBufferSize];
      int length = kMsgMaxBody;
      if (CommReceive(sme_, &length, body, 100) < 0) continue;
      const auto now = Clock::now();
      EVTMSG e{};
      std::memcpy(&e, body, sizeof e);
      const size_t slot = static_cast<size_t>(e.data1) * kLinesEach + static_cast<size_t>(e.data2);
      if (e.data1 < 0 || e.data1 >= kEventClientCount || e.data2 < 0 || e.data2 >= kLinesEach ||
          latency_us[slot] != -1) {
        ++duplicates;
        continue;
      }
      latency_us[slot] = std::chrono::duration_cast<std::chrono::microseconds>(
                             now - Clock::time_point(Clock::duration(sent[slot].load())))
                             .count();
      ++arrived;
    }
  });

  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Writer w takes clients w, w + 4, w + 8 and so on, writing line k for each before any line k
    // + 1. It keeps writing a line until all of it has gone out, yielding while the socket is
    // full.
    writers.emplace_back([&, w] {
      for (int k = 0; k < kLinesEach; ++k) {
        for (int c = w; c < kEventClientCount; c += kWriters) {
          const size_t slot = static_cast<size_t>(c) * kLinesEach + k;
          const std::string& line = lines[slot];
          sent[slot] = Clock::now().time_since_epoch().count();
          size_t done = 0;
          while (done < line.size()) {
            ssize_t n = write(peer_of_[c], line.data() + done, line.size() - done);
            if (n > 0) {
              done += static_cast<size_t>(n);
            } else {
              std::this_thread::yield();
            }
          }
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  service.join();

  EXPECT_EQ(arrived.load(), static_cast<int>(lines.size()));
  EXPECT_EQ(duplicates.load(), 0);
  std::vector<int64_t> sorted;
  for (int64_t l : latency_us) {
    if (l >= 0) sorted.push_back(l);
  }
  ASSERT_FALSE(sorted.empty());
  std::sort(sorted.begin(), sorted.end());
  // The 99th percentile by index: with 15560 values the index is 15560 * 99 / 100 = 15404.
  const int64_t p99 = sorted[sorted.size() * 99 / 100];
  printf("eventif load: %d clients, %zu lines in %.3f s = %.0f lines/s, p99 line-to-queue %lld us\n", kEventClientCount,
         lines.size(), seconds, static_cast<double>(lines.size()) / seconds, static_cast<long long>(p99));
  close(listen_sock);
}

}  // namespace

namespace {

// A stray NUL byte costs only itself: the lines around it in the same read
// are still handled.
TEST_F(EventIfTest, NulBytesAreDroppedWithoutLosingTheLinesAfterThem) {
  struct Case {
    std::string bytes;
    int kind;  // the client's kind afterwards
  };
  // NUL bytes are dropped where they stand: before a line, inside a word (so RON, NUL, DISH joins
  // to RONDISH), or as a line with nothing else, which then handles no line. The line buffer is
  // empty after each case.
  const Case cases[] = {
      {std::string("\0CLIENT PUSH\n", 13), kClientPush},
      {std::string("junk\0\nCLIENT LCD\n", 17), kClientLcd},
      {std::string("CLIENT RON\0DISH\n", 16), kClientRondish},
      {std::string("\0\0\0\n", 4), kClientUnidentified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    int id = AddClient();
    Feed(id, c.bytes);
    EXPECT_EQ(EventClients[id].kind, c.kind);
    EXPECT_STREQ(EventClients[id].line, "");
    close(EventClients[id].socket);
    EventIfReset();
    SmeMessages();
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Clients elsewhere, unidentified connections, numbers and app identities.

TEST_F(EventIfTest, PagesAndDialLinesAreTakenOnlyFromThisMachine) {
  // Remote displays are refused all four lines, with a log line for each word. This machine's
  // monitor has its dial lines taken but its page lines refused by kind. The gateway and the API
  // client take all four.
  const std::string lines =
      "PAGEMSG \"EVACUATE NOW\" [0-255] [] [0-255] \"A\" 0 0 0 0\nFOREIGNPAGE 12 \"Door open\" \"C\"\n"
      "DIALREQUEST 0 \"101\"\nDIALEVENT 0 OffHook\n";
  struct Case {
    std::string client_line;
    bool remote;
    bool taken;
    bool pages_taken;  // displays never page through these lines, even from this machine
  } cases[] = {
      {"CLIENT MONITORTHIN 3 200 \"" + kGuid + "\" 800 480", true, false, false},
      {"CLIENT APP [3] 7 \"" + kGuid + "\" 0 800 480", true, false, false},
      {"CLIENT TV 1 9 \"" + kGuid + "\" 800 480", true, false, false},
      {"CLIENT MONITORTHIN 3 200 \"" + kGuid + "\" 800 480", false, true, false},
      {"CLIENT MG", false, true, true},
      {"CLIENT API", false, true, true},
  };
  for (const Case& k : cases) {
    int id = AddClient();
    EventClients[id].remote = k.remote ? 1 : 0;
    Feed(id, k.client_line + "\n");
    ASSERT_NE(EventClients[id].kind, kClientUnidentified) << k.client_line;
    SmeMessages();
    DebugCapture log;
    Feed(id, lines);
    const auto pages = Drain(page_);
    const auto events = SmeMessages();
    EXPECT_EQ(pages.size(), k.pages_taken ? 2u : 0u) << k.client_line;
    EXPECT_EQ(events.size(), k.taken ? 2u : 0u) << k.client_line;
    if (!k.taken) {
      for (const char* word : {"PAGEMSG", "FOREIGNPAGE", "DIALREQUEST", "DIALEVENT"}) {
        EXPECT_TRUE(log.Contains(std::string("ProcessMessage: ") + word + " refused from a remote address\n")) << word;
      }
    }
    CloseEventClient(id);
    SmeMessages();
  }
}

// Pages reach every pager they name: only the interface programs send page
// lines (displays page through the server's screens, which check the Staff
// right), and every page line, taken or not, names its sender in the log.
TEST_F(EventIfTest, PageLinesAreTakenOnlyFromInterfaceProgramsAndNameTheirSender) {
  // Each page line logs its sender, by kind word plus index for indexed kinds, before the kind
  // check. Only the interface programs' pages reach the page queue.
  const std::string lines =
      "PAGEMSG \"EVACUATE NOW\" [0-255] [] [0-255] \"A\" 0 0 0 0\nFOREIGNPAGE 12 \"Door open\" \"C\"\n";
  struct Case {
    std::string client_line;
    std::string sender;  // as the log names it
    bool taken;
  } cases[] = {
      {"CLIENT INOVONICS", "INOVONICS", true},
      {"CLIENT MG", "MG", true},
      {"CLIENT API", "API", true},
      {"CLIENT EXTAPI", "EXTAPI", true},
      {"CLIENT REPORTEMAILER", "REPORTEMAILER", true},
      {"CLIENT MONITORTHIN 3 200 \"" + kGuid + "\" 800 480", "MONITORTHIN 200", false},
      {"CLIENT KV730 \"5f2bc00\" 3 6 \"" + kGuid + "\" 800 480", "KV730 6", false},
      {"CLIENT APP [3] 7 \"" + kGuid + "\" 0 800 480", "APP 7", false},
      {"CLIENT TV 1 9 \"" + kGuid + "\" 800 480", "TV 9", false},
      {"CLIENT LCD", "LCD", false},
      {"CLIENT PUSH", "PUSH", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.client_line);
    const int id = Identified(k.client_line);
    ASSERT_NE(EventClients[id].kind, kClientUnidentified);
    SmeMessages();
    DebugCapture log;
    Feed(id, lines);
    EXPECT_EQ(Drain(page_).size(), k.taken ? 2u : 0u);
    for (const char* word : {"PAGEMSG", "FOREIGNPAGE"}) {
      EXPECT_TRUE(log.Contains(std::string("ProcessMessage: ") + word + " from client " + std::to_string(id) + " (" +
                               k.sender + ")\n"))
          << log.Text();
      if (!k.taken) {
        EXPECT_TRUE(log.Contains(std::string("ProcessMessage: ") + word + " received from unsupported client\n"));
      }
    }
    CloseEventClient(id);
    SmeMessages();
  }
  // A connection that has not named its kind is on record too.
  const int id = AddClient();
  DebugCapture log;
  Feed(id, "PAGEMSG \"EVACUATE NOW\" [0-255] [] [0-255] \"A\" 0 0 0 0\n");
  EXPECT_TRUE(Drain(page_).empty());
  EXPECT_TRUE(log.Contains("ProcessMessage: PAGEMSG from client " + std::to_string(id) + " (unidentified)\n"))
      << log.Text();
}

TEST_F(EventIfTest, NumbersPastTheirFieldAreRefusedNotWrapped) {
  // 2^32 as the app index is refused as a whole, not read as 0, and 2^32 + 8 as a button fails to
  // unpack. The plain B 8 after it gives 1216.
  int id = AddClient();
  Feed(id, "CLIENT APP [3] 4294967296 \"" + kGuid + "\" 0 800 480\n");
  EXPECT_EQ(EventClients[id].kind, kClientUnidentified) << "index 2^32 is not index 0";
  EXPECT_EQ(Received(id), "ERROR invalid connection arguements\n");
  EXPECT_TRUE(SmeMessages().empty());

  int monitor = Identified("CLIENT MONITORTHIN 3 4 \"" + kGuid + "\" 800 480");
  DebugCapture log;
  Feed(monitor, "B 4294967304\nB 8\n");
  const auto m = SmeMessages();
  ASSERT_EQ(m.size(), 1u) << "2^32 + 8 is not button 8";
  EXPECT_EQ(m[0].Event().type, 1208 + 8);
  EXPECT_TRUE(log.Contains("ProcessMessage: error unpacking B\n"));
}

TEST_F(EventIfTest, OutsideTextIsLoggedEscapedOnOneLine) {
  DebugCapture log;
  int id = AddClient();
  // Escape and bell bytes in a client identification and in an N payload are logged as backslash-x
  // escapes with capital hexadecimal digits. Every byte of the whole log must be printable or a
  // line end.
  Feed(id, "CLIENT \x1b[2JNOPE\x07\n");
  int app = Identified("CLIENT APP [3] 4 \"" + kGuid + "\" 0 800 480");
  Feed(app, "N 1 2 \x1b]0;owned\x07\x7f\n");
  const std::string text = log.Text();
  EXPECT_TRUE(log.Contains("EventIf: client identification \"\\x1B[2JNOPE\\x07\"\n")) << text;
  EXPECT_TRUE(log.Contains("Got N message from app with payload '1 2 \\x1B]0;owned\\x07\\x7F'\n")) << text;
  for (char c : text) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << "raw byte " << int{static_cast<unsigned char>(c)};
  }
}

TEST_F(EventIfTest, AppIndexTakenByAnotherGuidOrGivenANewTokenIsWarned) {
  // The two guids differ in their first 8 characters, which is all the log shows of a guid; the
  // tokens are 64 a's and 64 b's.
  const std::string nurse = "aaaaaaaa-1111-2222-3333-444444444444";
  const std::string other = "bbbbbbbb-5555-6666-7777-888888888888";
  const std::string nurse_token = std::string(64, 'a');
  const std::string other_token = std::string(64, 'b');
  auto app_line = [](const std::string& guid) { return "CLIENT APP [3] 3 \"" + guid + "\" 0 800 480"; };
  DebugCapture log;
  int first = Identified(app_line(nurse));
  Feed(first, "PT \"" + nurse_token + "\"\n");
  EXPECT_TRUE(log.Contains("ProcessMessage: app index 3 guid aaaaaaaa size 800x480\n")) << log.Text();
  EXPECT_FALSE(log.Contains(nurse)) << "only the first 8 characters of a guid are logged";
  EXPECT_FALSE(log.Contains("warning")) << "the first holder and its first token are nobody's change";

  // Her phone went to the background; another device takes the free index.
  CloseEventClient(first);
  log.Clear();
  // Another guid taking index 3 after the first one left is warned with both guids. So is its
  // first token, since the index never had that token.
  int intruder = Identified(app_line(other));
  EXPECT_TRUE(log.Contains("ProcessMessage: warning: APP index 3 taken by guid bbbbbbbb, last held by guid aaaaaaaa\n"))
      << log.Text();
  Feed(intruder, "PT \"" + other_token + "\"\n");
  EXPECT_TRUE(
      log.Contains("ProcessMessage: warning: app index 3 guid bbbbbbbb changes its push token to one it never "
                   "had (bbbbbbbb...)\n"))
      << log.Text();

  // She comes back with her own token: the index had it before.
  CloseEventClient(intruder);
  log.Clear();
  // The first guid, coming back, is warned once for taking the index from the other. Its token
  // raises nothing, since the index had that token before.
  int back = Identified(app_line(nurse));
  Feed(back, "PT \"" + nurse_token + "\"\n");
  EXPECT_EQ(log.Count("taken by guid aaaaaaaa, last held by guid bbbbbbbb"), 1) << log.Text();
  EXPECT_EQ(log.Count("push token"), 0) << log.Text();
  // The same device reconnecting is no change.
  log.Clear();
  // The same guid reconnecting straight away is warned of nothing.
  Identified(app_line(nurse));
  EXPECT_FALSE(log.Contains("warning")) << log.Text();
}

class EventIfClockTest : public EventIfTest {
 protected:
  void SetUp() override {
    EventIfTest::SetUp();
    // The fake clock starts from a fixed time; TearDown puts the real clock back.
    clock_.Set(1000, 1000);
    SetClockSource(&clock_);
  }
  void TearDown() override {
    SetClockSource(nullptr);
    EventIfTest::TearDown();
  }
  FakeClockSource clock_;
};

// A connected app keeps its index whoever held it before: a nurse's spare
// phone that took the index while her flat phone charged is not thrown off
// when the old one comes back, however soon. Only a client of the same guid
// takes a connected record over (its 1201, then the new 1200).
TEST_F(EventIfClockTest, AConnectedAppKeepsItsIndexAndOnlyItsOwnGuidTakesItOver) {
  const std::string old_phone = "aaaaaaaa-1111-2222-3333-444444444444";
  const std::string spare = "bbbbbbbb-5555-6666-7777-888888888888";
  auto connect = [&](const std::string& guid) {
    const int id = AddClient();
    Feed(id, "CLIENT APP [3] 6 \"" + guid + "\" 0 800 480\n");
    return id;
  };
  // Runs for a return 5 s and 65 s after the old phone left. In both runs, while the spare holds
  // index 6, the old phone is refused with "index in use" and nothing goes down or up. The spare
  // on a new connection then takes over its own record: 1201 for the old record, then 1200.
  for (const int64_t back_after_ms : {5000, 65000}) {
    SCOPED_TRACE(back_after_ms);
    // Each run starts from an empty table.
    EventIfReset();
    const int first = connect(old_phone);
    ASSERT_EQ(EventClients[first].kind, kClientApp);
    CloseEventClient(first);
    clock_.AdvanceMilliseconds(200);
    int holder = connect(spare);
    ASSERT_EQ(EventClients[holder].kind, kClientApp);
    SmeMessages();
    clock_.AdvanceMilliseconds(back_after_ms - 200);
    const int back = connect(old_phone);
    EXPECT_EQ(Received(back), "ERROR index in use\n");
    EXPECT_EQ(EventClients[back].kind, kClientUnidentified);
    EXPECT_EQ(EventClients[holder].kind, kClientApp) << "the spare keeps the index";
    EXPECT_TRUE(SmeMessages().empty()) << "nothing goes down, nothing comes up";

    // The spare on a new connection takes its own record over.
    const int renewed = connect(spare);
    EXPECT_EQ(EventClients[renewed].kind, kClientApp);
    EXPECT_EQ(EventClients[holder].socket, -1);
    auto m = SmeMessages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].Event().type, 1201);
    EXPECT_EQ(m[0].Event().data1, holder);
    EXPECT_EQ(m[1].Event().type, 1200);
    EXPECT_EQ(m[1].Event().data1, renewed);
    holder = renewed;
    // The old phone, refused, may try again: still refused while the spare stays.
    Feed(back, "CLIENT APP [3] 6 \"" + old_phone + "\" 0 800 480\n");
    EXPECT_EQ(Received(back), "ERROR index in use\n");
    EXPECT_EQ(EventClients[holder].kind, kClientApp);
  }
}

TEST_F(EventIfClockTest, ConnectionFromElsewhereThatNamesNoKindIsClosedAfterTheIdentifyTime) {
  // The identify time comes from the settings and must lie between 2 and 30 s for the clock steps
  // below to work.
  const int identify_ms = GetSettings().event_identify_ms;
  ASSERT_GE(identify_ms, 2000);
  ASSERT_LE(identify_ms, 30000);
  // Frees a new record and attaches its socket again as remote, as an accept from another address
  // would.
  auto from_elsewhere = [this] {
    const int id = AddClient();
    const int sock = EventClients[id].socket;
    EventIfFreeRecord(id);
    EventIfAttach(id, sock, true);
    return id;
  };
  int silent = from_elsewhere();
  int refused = from_elsewhere();
  int monitor = from_elsewhere();
  int local = AddClient();  // this machine's: not timed
  Feed(refused, "CLIENT NOSUCHKIND\n");
  // 1000 ms before the deadline nothing is closed, and the idle wait is bounded by the time left.
  clock_.AdvanceMilliseconds(identify_ms - 1000);
  Feed(monitor, "CLIENT MONITORTHIN 3 4 \"" + kGuid + "\" 800 480\n");
  SmeMessages();
  EXPECT_LE(EventIfIdleWaitMs(), 1000) << "the idle wait ends by the deadline";
  EXPECT_EQ(EventIfCloseUnidentified(), 0);
  EXPECT_NE(EventClients[silent].socket, -1);

  DebugCapture log;
  // At the deadline, the silent and the refused remote connections are closed, 2 in all. No event
  // is raised, since neither identified, and the far end sees end of file.
  clock_.AdvanceMilliseconds(1000);
  EXPECT_EQ(EventIfCloseUnidentified(), 2);
  EXPECT_EQ(EventClients[silent].socket, -1);
  EXPECT_EQ(EventClients[refused].socket, -1);
  EXPECT_NE(EventClients[monitor].socket, -1) << "an identified client stays";
  EXPECT_NE(EventClients[local].socket, -1) << "this machine's connection stays";
  EXPECT_TRUE(log.Contains("named no kind within"));
  EXPECT_TRUE(SmeMessages().empty()) << "closing an unidentified record raises nothing";
  char byte;
  EXPECT_EQ(read(peer_of_[silent], &byte, 1), 0) << "the peer sees the close";
  // Much later, nothing more is closed: the identified monitor and the local connection are not
  // timed.
  clock_.AdvanceMilliseconds(identify_ms * 2);
  EXPECT_EQ(EventIfCloseUnidentified(), 0);
  EXPECT_NE(EventClients[monitor].socket, -1);
  EXPECT_NE(EventClients[local].socket, -1);
}

// Connections over a real link from a second address of this namespace,
// as a host on the site network would make them.
class EventIfElsewhereTest : public EventIfTest {
 protected:
  static constexpr const char* kElsewhere = "192.0.2.77";
  static constexpr const char* kElsewhere2 = "192.0.2.78";
  void SetUp() override {
    EventIfTest::SetUp();
    // Adds two extra addresses to the loopback device with ip; TearDown deletes the ones that were
    // added. The listener takes every address, at a port the system picks.
    for (const char* address : {kElsewhere, kElsewhere2}) {
      ASSERT_TRUE(testing_support::RunQuiet(
          {testing_support::SystemTool("ip"), "addr", "add", std::string(address) + "/32", "dev", "lo"}))
          << "cannot add a second address (the namespace harness runs this test)";
      added_.push_back(address);
    }
    listen_ = GetServerSock(nullptr, 0);
    ASSERT_GE(listen_, 0);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    for (int fd : outside_) close(fd);
    if (listen_ >= 0) close(listen_);
    for (const char* address : added_) {
      testing_support::RunQuiet(
          {testing_support::SystemTool("ip"), "addr", "del", std::string(address) + "/32", "dev", "lo"});
    }
    EventIfTest::TearDown();
  }
  // Connects from `from` and runs accept steps until the server took the
  // connection (or sent it away); the record taken, or -1.
  int Connect(const char* from) {
    // Binds the source address first, so the server sees the connection as coming from there. The
    // target is loopback for a 127 source and the first added address otherwise. The record taken
    // is found by comparing sockets before and after the accept; -1 means the server sent the
    // connection away.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, std::string(from).rfind("127.", 0) == 0 ? "127.0.0.1" : kElsewhere, &to.sin_addr);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    outside_.push_back(s);
    std::vector<int> before;
    for (int i = 0; i < kEventClientCount; ++i) before.push_back(EventClients[i].socket);
    int accepted = 0;
    for (int i = 0; i < 200 && !accepted; ++i) {
      accepted = EventIfAccept(listen_);
      if (!accepted) usleep(1000);
    }
    EXPECT_EQ(accepted, 1);
    for (int i = 0; i < kEventClientCount; ++i) {
      if (before[i] == -1 && EventClients[i].socket != -1) {
        if (static_cast<size_t>(i) >= peer_of_.size()) peer_of_.resize(i + 1, -1);
        peer_of_[i] = s;
        return i;
      }
    }
    return -1;
  }
  // Bytes from the far end over TCP, then read steps until they arrived.
  void FeedTcp(int client, const std::string& bytes) {
    ASSERT_EQ(write(peer_of_[client], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Runs read steps until one of them reads data, for up to about a second.
    for (int i = 0; i < 1000 && EventIfReadClients() == 0; ++i) usleep(1000);
  }
  std::vector<const char*> added_;
  int listen_ = -1;
  int port_ = 0;
  std::vector<int> outside_;
};

TEST_F(EventIfElsewhereTest, LcdPanelClientIsRefusedFromAnotherAddress) {
  // An LCD from another address is refused at identification with its own ERROR line, so the B 6
  // after it is stopped as unidentified and nothing is queued. From loopback, the LCD identifies.
  int remote = Connect(kElsewhere);
  ASSERT_GE(remote, 0);
  EXPECT_EQ(EventClients[remote].remote, 1);
  DebugCapture log;
  FeedTcp(remote, "CLIENT LCD\nB 6\n");
  EXPECT_EQ(EventClients[remote].kind, kClientUnidentified);
  EXPECT_EQ(ReadUntil(outside_.back(), "\n"), "ERROR LCD accepted only from this machine\n");
  EXPECT_TRUE(log.Contains("ProcessMessage: client type LCD refused from a remote address\n"));
  EXPECT_TRUE(SmeMessages().empty()) << "no panel-up event, no silence button";

  int local = Connect("127.0.0.1");
  ASSERT_GE(local, 0);
  EXPECT_EQ(EventClients[local].remote, 0);
  FeedTcp(local, "CLIENT LCD\n");
  EXPECT_EQ(EventClients[local].kind, kClientLcd);
}

TEST_F(EventIfElsewhereTest, OneAddressHoldsOnlyItsShareAndRecordsAreKeptForThisMachine) {
  Settings s = GetSettings();
  // Each address may hold 3 records, and 4 are kept for this machine. A fourth connection from one
  // address is sent away as busy, while loopback still connects.
  s.event_clients_per_address = 3;
  s.event_clients_kept_local = 4;
  SetSettings(s);
  for (int i = 0; i < 3; ++i) ASSERT_GE(Connect(kElsewhere), 0);
  DebugCapture log;
  EXPECT_EQ(Connect(kElsewhere), -1) << "a fourth from the same address is sent away";
  EXPECT_EQ(ReadUntil(outside_.back(), "\n"), "ERROR event interface busy\n");
  EXPECT_TRUE(log.Contains("192.0.2.77 holds 3 connections already")) << log.Text();
  EXPECT_GE(Connect("127.0.0.1"), 0) << "this machine's programs still get in";

  // Only the kept records left free: another address is sent away, this
  // machine's programs are not.
  int free_records = 0;
  // Marks every free record taken except the last 4. Another address is then refused, and four
  // loopback connections still get records.
  for (int i = kEventClientCount - 1; i >= 0; --i) {
    if (EventClients[i].socket != -1) continue;
    if (free_records < 4) {
      ++free_records;
      continue;
    }
    EventClients[i].socket = 100000 + i;  // taken, never read
  }
  EventIfClientsChanged();
  EXPECT_EQ(Connect(kElsewhere2), -1);
  for (int i = 0; i < 4; ++i) EXPECT_GE(Connect("127.0.0.1"), 0) << i;
  // EventIfFreeRecord releases the marked records without closing those numbers.
  for (int i = 0; i < kEventClientCount; ++i) {
    if (EventClients[i].socket >= 100000) EventIfFreeRecord(i);
  }
  EventIfClientsChanged();
}

}  // namespace
