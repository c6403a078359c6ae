#include "interfaces/configif.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/cursor.h"
#include "database/db_context.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "database/query.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_sock.h"
#include "platform/port_ipc.h"
#include "platform/settings.h"
#include "tests/harness/test_support.h"
#include "wire/message_types.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kGreeting = "Module 79 Revision 0z6i589\n";
const std::string kPrompt = "config> ";

// The far end of one connection: what a terminal sees.
struct Peer {
  int fd = -1;
  std::string got;
};

struct QueueMessage {
  bool got = false;
  MSGHDR header{};
  std::string body;
};

class ConfigIfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = GetSettings();
    Settings s = saved_settings_;
    s.flags_root = dir_.path();
    SetSettings(s);
    saved_services_ = GetQueryServices();
    saved_module_ = MyModule.load();
    MyModule = 79;
    ShuttingDown = 0;
    ConfigMode = 0;
    ASSERT_EQ(hvQueueInit(), 0);
    ASSERT_EQ(InitDatabaseService(), 0);
    ASSERT_EQ(InitConfigClients(), 0);
    ConfigCommConnection = OpenComm(kQueueConfig);
    ASSERT_NE(ConfigCommConnection, nullptr);
    config_sock_ = GetServerSock("127.0.0.1", s.config_port);
    live_sock_ = GetServerSock("127.0.0.1", s.config_port2);
    ASSERT_GE(config_sock_, 0);
    ASSERT_GE(live_sock_, 0);
    for (int index = 1; index <= 3; ++index) {
      std::string r = RunSMQuery("insert into patient index name values %d \"%c\"", index, 'A' + index - 1);
      ASSERT_EQ(r.rfind("OK:", 0), 0u) << r;
    }
  }

  void TearDown() override {
    for (ConfigClient& c : ConfigClients) {
      if (c.socket != -1) close(c.socket);
    }
    InitConfigClients();
    for (Peer* p : peers_) {
      if (p->fd != -1) close(p->fd);
      delete p;
    }
    CloseListeners();
    CloseComm(ConfigCommConnection);
    ConfigCommConnection = nullptr;
    FreeImplicitHandles();
    PrimaryDBService().set_net_poll_limit(kNetPollLimit);
    SetQueryServices(&saved_services_);
    SetClockSource(nullptr);
    ShuttingDown = 0;
    ConfigMode = 0;
    MyModule = saved_module_;
    hvQueueInit();
    SetSettings(saved_settings_);
  }

  void CloseListeners() {
    if (config_sock_ >= 0) close(config_sock_);
    if (live_sock_ >= 0) close(live_sock_);
    config_sock_ = live_sock_ = -1;
  }

  // A terminal connecting to a port of this machine (not yet accepted).
  Peer& Connect(uint16_t port) {
    Peer* p = new Peer;
    peers_.push_back(p);
    p->fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(p->fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(p->fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
    fcntl(p->fd, F_SETFL, O_NONBLOCK);
    return *p;
  }
  uint16_t ConfigPort() const { return GetSettings().config_port; }
  uint16_t LivePort() const { return GetSettings().config_port2; }

  // The database server's side: what the state processor does each pass.
  static void Serve() {
    PI_LockMutex(DBImageMutex);
    ProcessDBRequests();
    PI_UnlockMutex(DBImageMutex);
  }

  // What has arrived at the terminal so far; false once it was closed.
  static bool Read(Peer& p) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        p.got.append(buffer, static_cast<size_t>(n));
        continue;
      }
      return !(n == 0);
    }
  }

  // Runs the service (and the database server when `serve`) for ms.
  void RunFor(int ms, bool serve = true) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    do {
      ConfigIfPass(config_sock_, live_sock_);
      if (serve) Serve();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (Clock::now() < end);
  }

  // Runs the service until the terminal holds at least `size` bytes, then
  // a little longer so that anything extra shows too; returns and clears
  // what it got.
  std::string Collect(Peer& p, size_t size, bool serve = true) {
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
      ConfigIfPass(config_sock_, live_sock_);
      if (serve) Serve();
      Read(p);
      if (p.got.size() >= size) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    RunFor(20, serve);
    Read(p);
    std::string out;
    out.swap(p.got);
    return out;
  }

  static void Send(Peer& p, const std::string& text) {
    ASSERT_EQ(write(p.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // One line and its reply, which ends with the prompt.
  std::string Ask(Peer& p, const std::string& line) {
    Send(p, line + "\n");
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
      ConfigIfPass(config_sock_, live_sock_);
      Serve();
      Read(p);
      if (p.got.size() >= kPrompt.size() && p.got.compare(p.got.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0)
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::string out;
    out.swap(p.got);
    const std::string tail = "\n" + kPrompt;
    if (out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0) {
      return out.substr(0, out.size() - tail.size());
    }
    return "(no prompted reply: '" + out + "')";
  }

  // A terminal attached and ready: greeting and prompt read.
  Peer& Attach(uint16_t port = 0) {
    Peer& p = Connect(port == 0 ? ConfigPort() : port);
    EXPECT_EQ(Collect(p, kGreeting.size() + kPrompt.size()), kGreeting + kPrompt);
    return p;
  }

  // The client index whose socket is the server end of the terminal's
  // connection, or -1.
  // The record whose socket is the other end of `p`: both ends' ports, as
  // two connections to the two ports may share one local port.
  int IndexOf(const Peer& p) {
    sockaddr_in mine{}, server{};
    socklen_t len = sizeof mine;
    getsockname(p.fd, reinterpret_cast<sockaddr*>(&mine), &len);
    len = sizeof server;
    getpeername(p.fd, reinterpret_cast<sockaddr*>(&server), &len);
    for (int i = 0; i < kConfigClientCount; ++i) {
      if (ConfigClients[i].socket == -1) continue;
      sockaddr_in theirs{}, local{};
      socklen_t tlen = sizeof theirs;
      getpeername(ConfigClients[i].socket, reinterpret_cast<sockaddr*>(&theirs), &tlen);
      tlen = sizeof local;
      getsockname(ConfigClients[i].socket, reinterpret_cast<sockaddr*>(&local), &tlen);
      if (theirs.sin_port == mine.sin_port && local.sin_port == server.sin_port) return i;
    }
    return -1;
  }

  static bool Closed(Peer& p) {
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      if (!Read(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  static QueueMessage TakeQueue(int queue) {
    unsigned char buffer[kMsgBufferSize];
    QueueMessage m;
    int n = hvReadMessage(queue, buffer, sizeof buffer);
    if (n < kMsgHeaderSize) return m;
    m.got = true;
    memcpy(&m.header, buffer, sizeof m.header);
    m.body.assign(reinterpret_cast<const char*>(buffer) + kMsgHeaderSize, static_cast<size_t>(n - kMsgHeaderSize));
    return m;
  }

  // An answer (type 3) put on a queue with the header's other fields.
  static void PutResult(int queue, MSGHDR h, const std::string& text) {
    unsigned char buffer[kMsgBufferSize];
    h.msgtype = MSG_DB_RESULT;
    h.datalen = static_cast<uint16_t>(text.size() + 1);
    memcpy(buffer, &h, sizeof h);
    memcpy(buffer + kMsgHeaderSize, text.c_str(), text.size() + 1);
    ASSERT_EQ(hvSendMessage(queue, buffer, kMsgHeaderSize + static_cast<int>(text.size()) + 1), 0);
  }

  // A message on queue 18 as the database server (or anyone else) sends it.
  static void PutReply(const std::string& text, int src_queue, int client, int src_module = 79, int tag1 = 0) {
    MSGHDR h{};
    h.src_queue = static_cast<uint8_t>(src_queue);
    h.src_module = static_cast<uint8_t>(src_module);
    h.dst_queue = kQueueConfig;
    h.dst_module = 79;
    h.dst_tag1 = static_cast<uint8_t>(tag1);
    h.dst_tag2 = static_cast<uint8_t>(client);
    PutResult(kQueueConfig, h, text);
  }

  // A piece the database server asked of another module (read from queue 7),
  // answered on its queue 10 as `module`'s queue `src_queue` would answer it.
  static void AnswerAs(const QueueMessage& asked, int module, const std::string& text, int src_queue = kQueueDatman) {
    MSGHDR h{};
    h.src_queue = static_cast<uint8_t>(src_queue);
    h.src_module = static_cast<uint8_t>(module);
    h.dst_queue = asked.header.src_queue;
    h.dst_module = 79;
    h.dst_tag1 = asked.header.src_tag1;
    h.dst_tag2 = asked.header.src_tag2;
    PutResult(asked.header.src_queue, h, text);
  }

  // Every message waiting for other modules, as "<module>: <text>".
  static std::vector<std::string> SentToModules() {
    std::vector<std::string> sent;
    for (QueueMessage m = TakeQueue(kQueueModbus); m.got; m = TakeQueue(kQueueModbus)) {
      sent.push_back(std::to_string(m.header.dst_module) + ": " + m.body.c_str());
    }
    return sent;
  }

  static void MakeModulesReady(std::initializer_list<int> modules) {
    for (int m : modules) {
      ASSERT_STREQ(RunSMQuery("insert into module modnum ready values %d 1", m), "OK: 1 row inserted");
    }
  }

  testing_support::TempDir dir_;
  Settings saved_settings_;
  QueryServices saved_services_;
  int saved_module_ = 79;
  DBContext db_;
  ScopedCurrentDB scope_{&db_};
  int config_sock_ = -1;
  int live_sock_ = -1;
  std::vector<Peer*> peers_;
};

TEST_F(ConfigIfTest, GreetingFirstAndThePromptOnlyOnceTheCursorResetIsConfirmed) {
  Peer& p = Connect(ConfigPort());
  // The database server does not answer yet: greeting alone.
  EXPECT_EQ(Collect(p, kGreeting.size(), /*serve=*/false), kGreeting);
  RunFor(30, /*serve=*/false);
  ASSERT_TRUE(Read(p));
  EXPECT_EQ(p.got, "");
  EXPECT_EQ(ConfigClients[0].ready, 0);
  // Its "OK: cursor reset" brings the prompt.
  EXPECT_EQ(Collect(p, kPrompt.size()), kPrompt);
  EXPECT_EQ(ConfigClients[0].ready, 1);
}

TEST_F(ConfigIfTest, StatementsAndCommandsGetTheirExactReplies) {
  Peer& p = Attach();
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"select name from patient", "\"A\" "},
      {"", "\"B\" "},  // the assumed "next"
      {"next", "\"C\" "},
      {"", "EOF"},
      {"", "ERROR: no valid assumed query"},  // EOF ended the listing
      {" \tselect name from patient where index = 2\t ", "\"B\" "},
      {"select name from patient where index = 9", "EOF"},
      {"", "ERROR: no valid assumed query"},
      {"quickselect name from patient where index = 3", "\"C\" "},
      {"update patient set name = \"Zed\" where index = 3", "OK: 1 row(s) updated"},
      {"", "ERROR: no valid assumed query"},  // an update assumes nothing
      {"select name from patient where index = 3", "\"Zed\" "},
      {"net select name from patient", "79 \"A\" "},
      {"", "79 \"B\" "},  // the assumed "net next"
      {"net next", "79 \"Zed\" "},
      {"", "EOF"},
      {"", "ERROR: no valid assumed query"},
      {"timeout", "timeout on"},
      {"notimeout", "timeout off"},
      {"lock patient", "OK: patient lock acquired"},
      {"unlockall", "OK: all locks released"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(p, c.line), c.reply) << "line '" << c.line << "'";
  }
}

TEST_F(ConfigIfTest, ConsoleWordsAreExactAndCaseSensitive) {
  Peer& p = Attach();
  // Not the console's words: statements, answered by the query language.
  for (const char* line : {"QUIT", "Exit", "shutdown now", "Prompt"}) {
    EXPECT_EQ(Ask(p, line).rfind("ERROR", 0), 0u) << line;
  }
  EXPECT_EQ(ShuttingDown.load(), 0);
  EXPECT_EQ(IndexOf(p), 0);
}

TEST_F(ConfigIfTest, ConfigureSetsConfigMode) {
  Peer& p = Attach();
  DebugCapture log;
  EXPECT_EQ(Ask(p, "configure"), "config mode");
  EXPECT_EQ(ConfigMode.load(), 1);
  EXPECT_TRUE(log.Contains("ConfigIf: config mode set!\n"));
}

TEST_F(ConfigIfTest, NoPromptEndsAResultWithTheLineEndAlone) {
  Peer& p = Attach();
  Send(p, "noprompt\n");
  EXPECT_EQ(Collect(p, 11), "prompt off\n");
  Send(p, "select name from patient where index = 1\n");
  EXPECT_EQ(Collect(p, 5), "\"A\" \n");
  Send(p, "\n");
  EXPECT_EQ(Collect(p, 4), "EOF\n");
  Send(p, "prompt\n");
  EXPECT_EQ(Collect(p, 18), "prompt on\nconfig> ");
}

TEST_F(ConfigIfTest, QuitAndExitCloseTheClient) {
  for (const char* word : {"quit", "exit"}) {
    Peer& p = Attach();
    DebugCapture log;
    Send(p, std::string(word) + "\n");
    RunFor(20);
    EXPECT_TRUE(Closed(p)) << word;
    EXPECT_TRUE(log.Contains("ConfigIf: client is leaving , closing connection\n")) << word;
  }
}

TEST_F(ConfigIfTest, ShutdownNeverWritesThroughALinkAtTheFlag) {
  // Someone who may write the flags folder points the flag at a file of the
  // server's: the shutdown must leave that file whole.
  dir_.Write("precious", "keep me");
  ASSERT_EQ(symlink(dir_.File("precious").c_str(), dir_.File("reboot").c_str()), 0);
  Peer& p = Attach();
  DebugCapture log;
  Send(p, "shutdown\n");
  RunFor(20);
  EXPECT_TRUE(Closed(p));
  EXPECT_EQ(dir_.Read("precious"), "keep me");
  EXPECT_TRUE(log.Contains("ConfigIf: unable to create the reboot flag\n"));
  EXPECT_EQ(ShuttingDown.load(), 1);  // the server stops all the same
}

TEST_F(ConfigIfTest, StatementLengthLimitOfTheQueueMessage) {
  Peer& p = Attach();
  auto padded = [](size_t length) {
    const std::string tail = " name from patient where index = 1";
    return "select" + std::string(length - 6 - tail.size(), ' ') + tail;
  };
  ASSERT_EQ(padded(495).size(), 495u);
  EXPECT_EQ(Ask(p, padded(495)), "\"A\" ");
  EXPECT_EQ(Ask(p, padded(496)), "ERROR: that query was too big for the comm layers!");
  EXPECT_EQ(Ask(p, padded(700)), "ERROR: that query was too big for the comm layers!");
  // A line that still fits the receive buffer: refused, not over-long.
  EXPECT_EQ(Ask(p, std::string(1022, 'x')), "ERROR: that query was too big for the comm layers!");
}

// Bytes arriving in chunks: each chunk is read by a pass of its own.
TEST_F(ConfigIfTest, LineFraming) {
  const std::string select = "select name from patient where index = 1";
  const std::string a = "\"A\" \nconfig> ";
  const std::string too_big = "ERROR: that query was too big for the buffers!\nconfig> ";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string replies;
  };
  const Case cases[] = {
      {"line over the buffer, then a statement", {std::string(1100, 'x') + "\n" + select + "\n"}, too_big + a},
      {"1023 characters and the line end fill the buffer",
       {std::string(1023, 'x') + "\n" + select + "\n"},
       too_big + a},
      {"over-long line in three chunks",
       {std::string(600, 'x'), std::string(600, 'x'), "\r\n" + select + "\n"},
       too_big + a},
      {"over-long line ended by CR, its LF in the next chunk",
       {std::string(1200, 'x') + "\r", "\n" + select + "\n"},
       too_big + a},
      {"statement in two chunks", {"select name from pat", "ient where index = 1\n"}, a},
      {"CR LF split over two reads is one line end",
       {"select name from patient\r", "\n", "next\n"},
       "\"A\" \nconfig> \"B\" \nconfig> "},
      {"CR LF in one read", {"select name from patient\r\n", "next\r\n"}, "\"A\" \nconfig> \"B\" \nconfig> "},
      {"two statements in one chunk: both run, in order",
       {"select name from patient\nnext\n", "next\n"},
       "\"A\" \nconfig> \"B\" \nconfig> \"C\" \nconfig> "},
      {"an over-long line between two statements",
       {select + "\n" + std::string(1100, 'x') + "\n" + select + "\n"},
       a + too_big + a},
      {"empty lines after a select run the assumed next",
       {"select name from patient\n\n\n\n\n"},
       "\"A\" \nconfig> \"B\" \nconfig> \"C\" \nconfig> EOF\nconfig> ERROR: no valid assumed query\nconfig> "},
      {"a lone LF is an empty line", {"select name from patient\n", "\n"}, "\"A\" \nconfig> \"B\" \nconfig> "},
      // These change the patients: last.
      {"a statement cut after a whole line waits for its end",
       {"select name from patient where index = 1\nupdate patient set na", "me = \"C3\" where index = 3\n",
        "select name from patient where index = 3\n"},
       a + "OK: 1 row(s) updated\nconfig> \"C3\" \nconfig> "},
      {"two updates in one chunk each get their reply",
       {"update patient set name = \"A1\" where index = 1\nupdate patient set name = \"A2\" where index = 2\n",
        "select name from patient where index < 3\n\n"},
       "OK: 1 row(s) updated\nconfig> OK: 1 row(s) updated\nconfig> \"A1\" \nconfig> \"A2\" \nconfig> "},
  };
  for (const Case& c : cases) {
    Peer& p = Attach();
    for (const std::string& chunk : c.chunks) {
      Send(p, chunk);
      RunFor(15);
    }
    EXPECT_EQ(Collect(p, c.replies.size()), c.replies) << c.name;
    EXPECT_EQ(ConfigClients[IndexOf(p)].overlong, 0) << c.name;
  }
}

// Bytes handed over in one piece are taken as the service's reads would
// take them: a line buffer's worth a read, every whole line of a read
// handled, nothing once a line closed the client.
TEST_F(ConfigIfTest, HandedBytesAreTakenAsTheReadsWouldTakeThem) {
  const std::string first = "select name from patient\n";
  const std::string filler(kConfigLineSize - first.size(), ' ');
  struct Case {
    const char* name;
    std::string bytes;
    std::string replies;
    bool closed;
  };
  const Case cases[] = {
      {"the second read's line runs", first + filler + "next\n", "\"A\" \nconfig> \"B\" \nconfig> ", false},
      {"the rest of the first read runs too", first + "next\n", "\"A\" \nconfig> \"B\" \nconfig> ", false},
      {"nothing after a quit", "quit\n" + std::string(kConfigLineSize - 5, ' ') + first, "", true},
      {"nothing after a quit in the same read", "quit\n" + first, "", true},
  };
  for (const Case& c : cases) {
    Peer& p = Attach();
    const int client = IndexOf(p);
    ASSERT_GE(client, 0) << c.name;
    ConfigIfTakeReceived(client, c.bytes.data(), c.bytes.size());
    RunFor(15);
    EXPECT_EQ(Collect(p, c.replies.size()), c.replies) << c.name;
    EXPECT_EQ(ConfigClients[client].socket == -1, c.closed) << c.name;
  }
}

TEST_F(ConfigIfTest, StatementsAreLoggedWithSecretsWithheldAndNextsNotAtAll) {
  Peer& p = Attach();
  DebugCapture log;
  Ask(p, "select name from patient");
  Ask(p, "next");
  Ask(p, "select password from access");
  Ask(p, "insert into access * values \"4321\" 1 1 1 1 1 1 1 1 1");
  Ask(p, "select name from patient where name = \"\x1b[2J\x07\"");
  const std::string text = log.Text();
  // A statement's control bytes are shown escaped: the log keeps one line per
  // statement and no terminal control of a client's making.
  EXPECT_NE(text.find("configif query 'select name from patient where name = \"\\x1B[2J\\x07\"'\n"), std::string::npos)
      << text;
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << int{static_cast<unsigned char>(c)};
  EXPECT_NE(text.find("configif query 'select name from patient'\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("configif query 'next'"), std::string::npos) << text;
  EXPECT_EQ(text.find("password from"), std::string::npos) << text;
  EXPECT_EQ(text.find("4321"), std::string::npos) << text;
  size_t withheld = 0;
  for (size_t at = text.find("configif query '(withheld)'\n"); at != std::string::npos;
       at = text.find("configif query '(withheld)'\n", at + 1)) {
    ++withheld;
  }
  EXPECT_EQ(withheld, 2u) << text;
}

TEST_F(ConfigIfTest, ResetOnAttachAndUnlockAllAfterCloseGoToTheDatabaseServer) {
  DebugCapture log;
  Peer& first = Connect(ConfigPort());
  Collect(first, kGreeting.size(), false);
  Peer& second = Connect(LivePort());
  Collect(second, kGreeting.size(), false);
  for (int client : {0, 1}) {
    QueueMessage m = TakeQueue(kQueueDatman);
    ASSERT_TRUE(m.got);
    EXPECT_EQ(m.header.msgtype, MSG_DB_REQUEST);
    EXPECT_EQ(m.body, std::string("1 reset", 8));
    EXPECT_EQ(m.header.datalen, 8);
    EXPECT_EQ(m.header.src_queue, kQueueConfig);
    EXPECT_EQ(m.header.src_module, 79);
    EXPECT_EQ(m.header.src_tag1, 0);
    EXPECT_EQ(m.header.src_tag2, client);
    EXPECT_EQ(m.header.dst_queue, kQueueDatman);
    EXPECT_EQ(m.header.dst_module, 79);
  }
  EXPECT_FALSE(TakeQueue(kQueueDatman).got);

  // A closed client keeps its record until "unlockall" has gone out for it.
  DetachConfigClient(0);
  EXPECT_EQ(ConfigClients[0].cleanup, 1);
  Peer& third = Connect(ConfigPort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_EQ(IndexOf(third), 2);
  TakeQueue(kQueueDatman);  // its reset

  EXPECT_EQ(CheckForLockCleanup(), 1);
  QueueMessage m = TakeQueue(kQueueDatman);
  ASSERT_TRUE(m.got);
  EXPECT_EQ(m.body, std::string("1 unlockall", 12));
  EXPECT_EQ(m.header.src_queue, kQueueConfig);
  EXPECT_EQ(m.header.src_tag2, 0);
  EXPECT_TRUE(log.Contains("cleaning up locks for 0\n"));
  EXPECT_EQ(ConfigClients[0].cleanup, 0);
  EXPECT_EQ(CheckForLockCleanup(), 0);  // sent once

  // The record stays taken until the database server has answered what it
  // was sent for it: the reset, then the release.
  Peer& fourth = Connect(ConfigPort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_EQ(IndexOf(fourth), 3);
  TakeQueue(kQueueDatman);  // its reset
  PutReply("1 OK: cursor reset", kQueueDatman, 0);
  EXPECT_EQ(CheckForResult(), 1);
  // Another module's database server answers none of them.
  PutReply("1 OK: all locks released", kQueueDatman, 0, 5);
  EXPECT_EQ(CheckForResult(), 1);
  Peer& fifth = Connect(ConfigPort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_EQ(IndexOf(fifth), 4);
  TakeQueue(kQueueDatman);
  PutReply("1 OK: all locks released", kQueueDatman, 0);
  EXPECT_EQ(CheckForResult(), 1);

  Peer& sixth = Connect(ConfigPort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_EQ(IndexOf(sixth), 0);
  EXPECT_EQ(ConfigClients[0].live, 0);
  EXPECT_EQ(ConfigClients[1].live, 1);
  (void)second;
}

TEST_F(ConfigIfTest, LocksOfAClientThatLeavesAreReleasedBeforeItsRecordIsReused) {
  Peer& holder = Attach();
  Peer& other = Attach();
  EXPECT_EQ(Ask(holder, "lock patient"), "OK: patient lock acquired");
  EXPECT_EQ(Ask(other, "lock Patient"), "ERROR: Patient lock in use elsewhere");
  DebugCapture log;
  close(holder.fd);
  holder.fd = -1;
  // One pass sees the close and sends "unlockall"; the next serves it.
  RunFor(30);
  EXPECT_TRUE(log.Contains("ConfigIf: CheckPort() failed , closing config client\n"));
  EXPECT_TRUE(log.Contains("cleaning up locks for 0\n"));
  EXPECT_EQ(Ask(other, "lock patient"), "OK: patient lock acquired");
  Peer& next = Attach();
  EXPECT_EQ(IndexOf(next), 0);
}

// A client that leaves while the database server is busy: its record is not
// given to the next client before its release has run, so the release frees
// nothing the next client took.
TEST_F(ConfigIfTest, ANewClientKeepsTheLockItTookWhileTheLastOnesReleaseWaited) {
  Peer& leaving = Attach();
  EXPECT_EQ(Ask(leaving, "lock patient"), "OK: patient lock acquired");
  const int record = IndexOf(leaving);
  Send(leaving, "quit\n");
  RunFor(20, /*serve=*/false);
  ASSERT_TRUE(Closed(leaving));
  EXPECT_EQ(ConfigClients[record].cleanup, 0);  // its "unlockall" is queued, not run

  Peer& next = Connect(ConfigPort());
  EXPECT_EQ(Collect(next, kGreeting.size(), /*serve=*/false), kGreeting);
  EXPECT_NE(IndexOf(next), record);
  Send(next, "lock transmitter\n");
  // Its line waits for its cursor reset, which the database server takes
  // after the release: the lock it then takes stays its own. The leaving
  // client's record is free again once its release was answered.
  RunFor(20, /*serve=*/false);
  ASSERT_TRUE(Read(next));
  EXPECT_EQ(next.got, "");
  const std::string locked = kPrompt + "OK: transmitter lock acquired\n" + kPrompt;
  EXPECT_EQ(Collect(next, locked.size()), locked);
  RunFor(30);
  Peer& third = Attach();
  EXPECT_EQ(IndexOf(third), record);
  EXPECT_EQ(Ask(third, "lock Transmitter"), "ERROR: Transmitter lock in use elsewhere");
  EXPECT_EQ(Ask(third, "lock Patient"), "OK: Patient lock acquired");
}

// A client closed while its net statement waits keeps its record until
// every answer it was owed is in: the net statement's and its release's.
TEST_F(ConfigIfTest, AClientClosedWhileItsNetStatementWaitsKeepsItsRecordUntilItsReleaseIsAnswered) {
  FakeClockSource clock;
  clock.Set(1000000, 5000);
  SetClockSource(&clock);
  ASSERT_STREQ(RunSMQuery("insert into module modnum ready values 2 1"), "OK: 1 row inserted");
  Peer& leaving = Attach();
  const int record = IndexOf(leaving);
  EXPECT_EQ(Ask(leaving, "timeout"), "timeout on");
  Send(leaving, "net select name from patient\n");
  RunFor(20);
  ASSERT_EQ(ConfigClients[record].net_waiting, 1);
  // Closed while the statement waits (a failed send, the stall of its
  // output): the statement ends and its release is queued.
  DetachConfigClient(record);
  RunFor(10, /*serve=*/false);
  ASSERT_TRUE(Closed(leaving));
  Peer& next = Connect(ConfigPort());
  EXPECT_EQ(Collect(next, kGreeting.size(), /*serve=*/false), kGreeting);
  EXPECT_NE(IndexOf(next), record) << "taken before its release was answered";
  Serve();                                 // the release runs
  ConfigIfPass(config_sock_, live_sock_);  // takes its answer
  Peer& after = Connect(ConfigPort());
  EXPECT_EQ(Collect(after, kGreeting.size(), /*serve=*/false), kGreeting);
  EXPECT_EQ(IndexOf(after), record);
}

// A client closed while its net statement waits for module 2 has the
// statement ended there and then: module 2's late "EOF" takes it on to no
// further module (module 3 is never sent a lock for a client that is gone),
// and its release goes to every module its statements reached.
TEST_F(ConfigIfTest, AClientClosedWhileItsNetStatementWaitsHasNoFurtherPieceSentForIt) {
  MakeModulesReady({2, 3});
  Peer& leaving = Attach();
  const int record = IndexOf(leaving);
  const std::string requester = "1 18 79 0 " + std::to_string(record) + " ";
  Send(leaving, "net lock Transmitter\n");
  RunFor(20);
  QueueMessage piece = TakeQueue(kQueueModbus);
  ASSERT_TRUE(piece.got);
  EXPECT_EQ(piece.header.dst_module, 2);
  EXPECT_EQ(std::string(piece.body.c_str()), requester + "lock Transmitter");
  AnswerAs(piece, 2, "1 OK: Transmitter lock acquired");
  const std::string locked = "02 OK: Transmitter lock acquired\n" + kPrompt;
  EXPECT_EQ(Collect(leaving, locked.size()), locked);
  Send(leaving, "net next\n");
  RunFor(20);
  piece = TakeQueue(kQueueModbus);
  ASSERT_TRUE(piece.got);
  EXPECT_EQ(std::string(piece.body.c_str()), requester + "next");
  // Module 2 is slow; the client is closed meanwhile.
  DetachConfigClient(record);
  RunFor(20);
  AnswerAs(piece, 2, "1 EOF");
  RunFor(50);
  EXPECT_EQ(SentToModules(), std::vector<std::string>{"2: " + requester + "unlockall"});
  Peer& next = Attach();
  EXPECT_EQ(IndexOf(next), record);
  EXPECT_EQ(Ask(next, "lock Transmitter"), "OK: Transmitter lock acquired");
}

// The time the server owes a client an answer is not idle time: a net
// statement that visits 24 modules, each answering just inside its 5 s,
// waits 96 s and still gets its answer; the idle time then counts from it.
TEST_F(ConfigIfTest, IdleTimeCountsFromTheLastReplyAndNotWhileANetStatementWaits) {
  FakeClockSource clock;
  clock.Set(1000000, 5000);
  SetClockSource(&clock);
  for (int m = 2; m <= 25; ++m) MakeModulesReady({m});
  Peer& p = Attach();
  EXPECT_EQ(Ask(p, "timeout"), "timeout on");
  Send(p, "net select name from patient where index = 1\n");
  for (int m = 2; m <= 25; ++m) {
    RunFor(10);
    QueueMessage piece = TakeQueue(kQueueModbus);
    ASSERT_TRUE(piece.got) << "module " << m;
    ASSERT_EQ(piece.header.dst_module, m);
    clock.Advance(4);
    RunFor(10);
    ASSERT_NE(IndexOf(p), -1) << "closed as idle " << (m - 1) * 4 << " s after its line";
    AnswerAs(piece, m, "1 EOF");
  }
  const std::string reply = "79 \"A\" \n" + kPrompt;
  EXPECT_EQ(Collect(p, reply.size()), reply);
  clock.Advance(90);
  RunFor(10);
  EXPECT_NE(IndexOf(p), -1) << "closed 90 s after its reply";
  DebugCapture log;
  clock.Advance(1);
  RunFor(10);
  EXPECT_TRUE(Closed(p));
  EXPECT_TRUE(log.Contains("ConfigIf: client timeout, closing config client\n"));
}

// An answer counts only from the module that was asked, from its database
// server, with the tag it was sent; a frame another module sends to the
// console's queue is no answer either. Each is logged and dropped.
TEST_F(ConfigIfTest, AnswersCountOnlyFromTheModuleAskedWithTheTagItWasSent) {
  MakeModulesReady({2, 3});
  Peer& p = Attach();
  const int client = IndexOf(p);
  DebugCapture log;
  Send(p, "net select name from patient where index = 1\n");
  RunFor(20);
  QueueMessage piece = TakeQueue(kQueueModbus);
  ASSERT_TRUE(piece.got);
  ASSERT_EQ(piece.header.dst_module, 2);
  AnswerAs(piece, 3, "1 FORGED-BY-MODULE-3");                     // the piece's tag, another module
  AnswerAs(piece, 2, "1 NOT-ITS-DATABASE", kQueueAudmdb);         // the module asked, another queue
  PutReply("1 FORGED-FOR-THE-CONSOLE", kQueueDatman, client, 3);  // to the console from another module
  PutReply("1 WRONG-TAG", kQueueDatman, client, 79, 1);           // this module, another tag
  RunFor(50);
  ASSERT_TRUE(Read(p));
  EXPECT_EQ(p.got, "");
  EXPECT_TRUE(log.Contains("ClientPoll: dropped an answer from module 3 that was not awaited\n")) << log.Text();
  EXPECT_TRUE(log.Contains("ClientPoll: dropped an answer from module 2 that was not awaited\n")) << log.Text();
  EXPECT_TRUE(log.Contains("CheckForResult: dropped a message of type 3 from queue 8 of module 3\n")) << log.Text();
  EXPECT_TRUE(log.Contains("CheckForResult: dropped a message of type 3 from queue 8 of module 79\n")) << log.Text();
  AnswerAs(piece, 2, "1 \"Remote\" ");
  const std::string remote = "02 \"Remote\" \n" + kPrompt;
  EXPECT_EQ(Collect(p, remote.size()), remote);
  EXPECT_EQ(Ask(p, "select name from patient where index = 2"), "\"B\" ");
}

// A client that took a lock on another module through "net lock" and leaves
// has its locks released there too: every module that got a statement of its
// cursor is sent its "unlockall", even one whose answer never came.
TEST_F(ConfigIfTest, AClientThatLeavesHasItsLocksOnOtherModulesReleased) {
  ASSERT_STREQ(RunSMQuery("insert into module modnum ready values 5 1"), "OK: 1 row inserted");
  PrimaryDBService().set_net_poll_limit(5);  // module 5 is played by this test and never answers
  Peer& netting = Attach();
  Peer& local = Attach();
  const int netting_client = IndexOf(netting), local_client = IndexOf(local);
  EXPECT_EQ(Ask(netting, "net lock Transmitter"), "ERROR: query timeout");
  EXPECT_EQ(Ask(local, "lock Patient"), "OK: Patient lock acquired");
  QueueMessage forwarded = TakeQueue(kQueueModbus);
  ASSERT_TRUE(forwarded.got);
  EXPECT_EQ(forwarded.header.dst_module, 5);
  EXPECT_EQ(forwarded.body, "1 18 79 0 " + std::to_string(netting_client) + " lock Transmitter" + std::string(1, '\0'));
  EXPECT_FALSE(TakeQueue(kQueueModbus).got);

  DebugCapture log;
  Send(local, "quit\n");
  RunFor(20);
  EXPECT_FALSE(TakeQueue(kQueueModbus).got) << "a client that sent nothing elsewhere";
  Send(netting, "quit\n");
  RunFor(20);
  QueueMessage release = TakeQueue(kQueueModbus);
  ASSERT_TRUE(release.got) << log.Text();
  EXPECT_EQ(release.header.msgtype, MSG_DB_REQUEST);
  EXPECT_EQ(release.header.src_queue, kQueueDatcli);
  EXPECT_EQ(release.header.src_module, 79);
  EXPECT_EQ(release.header.dst_queue, kQueueDatman);
  EXPECT_EQ(release.header.dst_module, 5);
  EXPECT_EQ(release.body, "1 18 79 0 " + std::to_string(netting_client) + " unlockall" + std::string(1, '\0'));
  EXPECT_FALSE(TakeQueue(kQueueModbus).got) << "sent once";
  EXPECT_TRUE(log.Contains("cleaning up locks for " + std::to_string(netting_client) + "\n"));
  EXPECT_TRUE(log.Contains("cleaning up locks for " + std::to_string(local_client) + "\n"));
}

// The lock release of a closed client that the full database queue drops is
// sent again at a later pass; the record stays taken until it went out.
TEST_F(ConfigIfTest, LockReleaseDroppedByAFullQueueIsSentLater) {
  Peer& holder = Attach();
  EXPECT_EQ(Ask(holder, "lock patient"), "OK: patient lock acquired");
  const int client = IndexOf(holder);
  ASSERT_GE(client, 0);
  unsigned char filler[kMsgHeaderSize] = {};
  filler[7] = kQueueDatman;
  while (hvQueueCount(kQueueDatman) < kQueueMessageLimit) {
    ASSERT_EQ(hvSendMessage(kQueueDatman, filler, sizeof filler), 0);
  }
  close(holder.fd);
  holder.fd = -1;
  DebugCapture log;
  RunFor(20, false);
  EXPECT_EQ(ConfigClients[client].cleanup, 1);
  EXPECT_FALSE(log.Contains("cleaning up locks for "));
  unsigned char raw[kMsgBufferSize];
  while (hvReadMessage(kQueueDatman, raw, sizeof raw) >= 0) {
  }
  RunFor(20);
  EXPECT_EQ(ConfigClients[client].cleanup, 0);
  EXPECT_TRUE(log.Contains("cleaning up locks for " + std::to_string(client) + "\n"));
  Peer& other = Attach();
  EXPECT_EQ(Ask(other, "lock patient"), "OK: patient lock acquired");
}

TEST_F(ConfigIfTest, RepliesFromTheDatabaseServer) {
  Peer& p = Attach();
  const int client = IndexOf(p);
  ASSERT_EQ(client, 0);
  DebugCapture log;

  ConfigClients[client].assumed = kAssumedNext;
  PutReply("1 \"X\" ", kQueueDatman, client);
  EXPECT_EQ(Collect(p, 13, false), "\"X\" \nconfig> ");
  EXPECT_EQ(ConfigClients[client].assumed, kAssumedNext);
  PutReply("1   EOF", kQueueDatman, client);
  EXPECT_EQ(Collect(p, 12, false), "EOF\nconfig> ");
  EXPECT_EQ(ConfigClients[client].assumed, kAssumedNone);

  // Not from the database server, or for no client: dropped.
  PutReply("1 not mine", kQueueSme, client);
  PutReply("1 \"Y\" ", kQueueDatman, 200);
  RunFor(20, false);
  ASSERT_TRUE(Read(p));
  EXPECT_EQ(p.got, "");
  EXPECT_TRUE(log.Contains("CheckForResult: PollDBResult returned an invalid client_index of 200\n"));

  // A client still waiting for its reset takes nothing else.
  Peer& fresh = Connect(ConfigPort());
  EXPECT_EQ(Collect(fresh, kGreeting.size(), false), kGreeting);
  const int f = IndexOf(fresh);
  hvQueueInit();  // its reset is never served
  PutReply("1 OK: all locks released", kQueueDatman, f);
  RunFor(20, false);
  ASSERT_TRUE(Read(fresh));
  EXPECT_EQ(fresh.got, "");
  EXPECT_EQ(ConfigClients[f].ready, 0);
  EXPECT_TRUE(log.Contains("CheckForResult: unexpected result during client setup: 'OK: all locks released'\n"));
  PutReply("1 OK: cursor reset ", kQueueDatman, f);
  EXPECT_EQ(Collect(fresh, kPrompt.size(), false), kPrompt);
  EXPECT_EQ(ConfigClients[f].ready, 1);

  // A closed client's reply is dropped.
  DetachConfigClient(f);
  PutReply("1 late", kQueueDatman, f);
  EXPECT_EQ(CheckForResult(), 1);
  EXPECT_FALSE(log.Contains("SendText() called but connection closed already"));
}

TEST_F(ConfigIfTest, LimitsOfTheClientTable) {
  // The config port is taken first when both have a connection waiting.
  Peer& on_live = Connect(LivePort());
  Peer& on_config = Connect(ConfigPort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_EQ(IndexOf(on_config), 0);
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_EQ(IndexOf(on_live), 1);
  EXPECT_EQ(ConfigClients[1].live, 1);

  // 49 more on the live port make 50.
  for (int i = 0; i < kConfigLiveClientMax - 1; ++i) {
    Connect(LivePort());
    ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  }
  DebugCapture log;
  Peer& live51 = Connect(LivePort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_TRUE(Closed(live51));
  EXPECT_EQ(live51.got, "ERROR: config live interface busy\n");
  EXPECT_TRUE(log.Contains("ConfigIf: config live clients maxed out\n"));
  // The same terminal on the config port is attached.
  Peer& same = Connect(ConfigPort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_EQ(IndexOf(same), 51);

  // A closed live client still counts until its locks are released.
  DetachConfigClient(1);
  Peer& still_full = Connect(LivePort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_TRUE(Closed(still_full));
  EXPECT_EQ(still_full.got, "ERROR: config live interface busy\n");
  CheckForLockCleanup();
  // ... and until the database server has answered its release.
  Peer& not_yet = Connect(LivePort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_TRUE(Closed(not_yet));
  EXPECT_EQ(not_yet.got, "ERROR: config live interface busy\n");
  Serve();
  while (CheckForResult() != 0) {
  }
  Peer& now_fits = Connect(LivePort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_EQ(IndexOf(now_fits), 1);

  // Fill the table on the config port: 110 clients in all.
  while (true) {
    int used = 0;
    for (const ConfigClient& c : ConfigClients) used += c.socket != -1 ? 1 : 0;
    if (used == kConfigClientCount) break;
    Connect(ConfigPort());
    ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  }
  Peer& extra = Connect(ConfigPort());
  ASSERT_EQ(CheckForClients(config_sock_, live_sock_), 1);
  EXPECT_TRUE(Closed(extra));
  EXPECT_EQ(extra.got, "ERROR: config interface busy\n");
  EXPECT_TRUE(log.Contains("ConfigIf: config port busy , sending new client away\n"));
  EXPECT_EQ(CheckForClients(config_sock_, live_sock_), 0);  // nothing pending
}

TEST_F(ConfigIfTest, IdleClientIsClosedOnlyAfterTimeout) {
  FakeClockSource clock;
  clock.Set(1000000, 5000);
  SetClockSource(&clock);
  Peer& idle = Attach();
  Peer& patient = Attach();
  EXPECT_EQ(Ask(idle, "timeout"), "timeout on");

  clock.Advance(60);
  EXPECT_EQ(Ask(idle, "select name from patient where index = 1"), "\"A\" ");  // activity
  clock.Advance(90);
  RunFor(10);
  ASSERT_TRUE(Read(idle));
  EXPECT_NE(IndexOf(idle), -1);

  DebugCapture log;
  clock.Advance(1);  // 91 s silent
  RunFor(10);
  EXPECT_TRUE(Closed(idle));
  EXPECT_TRUE(log.Contains("ConfigIf: client timeout, closing config client\n"));

  // Without "timeout" a client stays however long it is silent.
  clock.Advance(100000);
  EXPECT_EQ(Ask(patient, "select name from patient where index = 2"), "\"B\" ");
  EXPECT_EQ(Ask(patient, "timeout"), "timeout on");
  EXPECT_EQ(Ask(patient, "notimeout"), "timeout off");
  clock.Advance(1000);
  RunFor(10);
  EXPECT_EQ(Ask(patient, "select name from patient where index = 3"), "\"C\" ");
}

TEST_F(ConfigIfTest, ClientThatDoesNotReadIsClosedWithoutHoldingTheDatabase) {
  Peer& p = Attach();
  const int client = IndexOf(p);
  ASSERT_GE(client, 0);
  // Fill the way to the terminal, which reads nothing from now on.
  const int server_end = ConfigClients[client].socket;
  const int small = 4096;
  setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string junk(4096, 'j');
  // Full once nothing more has gone in for a while.
  auto last_progress = Clock::now();
  while (Clock::now() - last_progress < std::chrono::milliseconds(200)) {
    if (write(server_end, junk.data(), junk.size()) > 0) {
      last_progress = Clock::now();
    } else {
      ASSERT_EQ(errno, EAGAIN);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Send(p, "select name from patient where index = 1\n");

  DebugCapture log;
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread pass([&] {
    while (!log.Contains("ConfigIf: error sending message to config client\n") &&
           Clock::now() - start < std::chrono::seconds(10)) {
      ConfigIfPass(config_sock_, live_sock_);
    }
    done = true;
  });
  while (!log.Contains("configif query '") && Clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The result is being written now: the database is free meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  ASSERT_EQ(pthread_mutex_trylock(DBImageMutex), 0);
  pthread_mutex_unlock(DBImageMutex);
  pass.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << log.Text();
  EXPECT_TRUE(log.Contains("ConfigIf: error sending message to config client\n"));
  EXPECT_EQ(ConfigClients[client].socket, -1);
  EXPECT_EQ(ConfigClients[client].cleanup, 0);  // and its locks released
  EXPECT_TRUE(log.Contains("cleaning up locks for 0\n"));
}

// A net statement that waits for another module holds neither the database
// nor the other clients: module 2 is marked ready but nothing answers for it.
// Its time-out answer comes 5 s after the send, and a line its client sent
// meanwhile is answered after it.
TEST_F(ConfigIfTest, NetStatementWaitingForASilentModuleHoldsNeitherTheDatabaseNorOtherClients) {
  ASSERT_EQ(std::string(RunSMQuery("insert into module modnum ready values 2 1")).rfind("OK:", 0), 0u);
  Peer& waiting = Attach();
  Peer& other = Attach();
  DebugCapture log;
  std::atomic<bool> stop{false};
  std::thread service([&] {
    while (!stop) {
      ConfigIfPass(config_sock_, live_sock_);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto sent = Clock::now();
  Send(waiting, "net select name from patient\n");
  while (!log.Contains("configif query 'net select name from patient'") &&
         Clock::now() - sent < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Send(waiting, "select name from patient where index = 2\n");

  // The state processor's turn: the database is free while the statement waits.
  const auto asked = Clock::now();
  PI_LockMutex(DBImageMutex);
  const auto locked = Clock::now();
  EXPECT_EQ(std::string(RunSMQuery("update patient set name = \"Q\" where index = 3")), "OK: 1 row(s) updated");
  PI_UnlockMutex(DBImageMutex);
  EXPECT_LT(locked - asked, std::chrono::seconds(1));

  // Another client is answered at once.
  Send(other, "select name from patient where index = 3\n");
  const std::string other_reply = "\"Q\" \nconfig> ";
  while (other.got.size() < other_reply.size() && Clock::now() - asked < std::chrono::seconds(5)) {
    Serve();
    Read(other);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(other.got, other_reply);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));

  const std::string timed_out = "ERROR: query timeout\nconfig> ";
  while (waiting.got.size() < timed_out.size() && Clock::now() - sent < std::chrono::seconds(15)) {
    Serve();
    Read(waiting);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto took = Clock::now() - sent;
  EXPECT_GE(took, std::chrono::milliseconds(4990));
  EXPECT_LT(took, std::chrono::milliseconds(7500));
  const std::string both = timed_out + "\"B\" \nconfig> ";
  while (waiting.got.size() < both.size() && Clock::now() - sent < std::chrono::seconds(15)) {
    Serve();
    Read(waiting);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  service.join();
  EXPECT_EQ(waiting.got, both);
  waiting.got.clear();
  EXPECT_EQ(Ask(waiting, "net next"), "ERROR: invalid net cursor");
}

// Module 2 behind the module bus: takes the database requests the server
// routes to it (queue 7) and answers each, `delay` after it came, with the
// next of its answers (the last one repeats).
class AnsweringModule2 {
 public:
  AnsweringModule2(std::vector<std::string> answers, std::chrono::milliseconds delay)
      : answers_(std::move(answers)), delay_(delay), thread_([this] { Run(); }) {}
  ~AnsweringModule2() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> guard(mutex_);
    return asked_;
  }

 private:
  void Run() {
    size_t next = 0;
    unsigned char buffer[kMsgBufferSize];
    while (!stop_) {
      const int n = hvWaitMessage(kQueueModbus, buffer, sizeof buffer, 10);
      if (n < kMsgHeaderSize) continue;
      MSGHDR h;
      memcpy(&h, buffer, sizeof h);
      if (h.msgtype != MSG_DB_REQUEST || h.dst_module != 2) continue;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        asked_.emplace_back(reinterpret_cast<const char*>(buffer) + kMsgHeaderSize);
      }
      std::this_thread::sleep_for(delay_);
      const std::string& text = answers_[std::min(next++, answers_.size() - 1)];
      MSGHDR r{};
      r.msgtype = MSG_DB_RESULT;
      r.datalen = static_cast<uint16_t>(text.size() + 1);
      r.src_queue = kQueueDatman;
      r.src_module = 2;
      r.dst_queue = h.src_queue;
      r.dst_module = h.src_module;
      r.dst_tag1 = h.src_tag1;
      r.dst_tag2 = h.src_tag2;
      unsigned char out[kMsgBufferSize];
      memcpy(out, &r, sizeof r);
      memcpy(out + kMsgHeaderSize, text.c_str(), text.size() + 1);
      hvSendMessage(h.src_queue, out, kMsgHeaderSize + static_cast<int>(text.size()) + 1);
    }
  }
  std::vector<std::string> answers_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Another module's pieces come as it answers, each in its turn; the visit
// goes on to this module after module 2's "EOF".
TEST_F(ConfigIfTest, NetStatementGoesOnAsAnotherModuleAnswers) {
  ASSERT_EQ(std::string(RunSMQuery("insert into module modnum ready values 2 1")).rfind("OK:", 0), 0u);
  Peer& p = Attach();
  const int client = IndexOf(p);
  AnsweringModule2 module2({"1 \"Remote\" ", "1 EOF"}, std::chrono::milliseconds(200));
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"net select name from patient where index = 1", "02 \"Remote\" "},
      {"", "79 \"A\" "},  // module 2's "EOF", then this module
      {"", "EOF"},
      {"", "ERROR: no valid assumed query"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(p, c.line), c.reply) << "line '" << c.line << "'";
  const std::string requester = "18 79 0 " + std::to_string(client) + " ";
  EXPECT_EQ(module2.Asked(), (std::vector<std::string>{"1 " + requester + "select name from patient where index = 1",
                                                       "1 " + requester + "next"}));
}

// Lines pasted after a net statement whose piece another module has yet to
// send run after its answer: each reply comes in its line's order.
TEST_F(ConfigIfTest, LinesPastedAfterAWaitingNetStatementAreAnsweredAfterIt) {
  ASSERT_EQ(std::string(RunSMQuery("insert into module modnum ready values 2 1")).rfind("OK:", 0), 0u);
  Peer& p = Attach();
  AnsweringModule2 module2({"1 \"Remote\" "}, std::chrono::milliseconds(300));
  Send(p, "net select name from patient where index = 1\nselect name from patient where index = 2\n");
  const std::string both = "02 \"Remote\" \n" + kPrompt + "\"B\" \n" + kPrompt;
  EXPECT_EQ(Collect(p, both.size()), both);
}

// A client that pastes a script at once, before its cursor reset has been
// served, has its cursor reset first: the prompt, then each line's answer in
// order, the net statement going on to its end.
TEST_F(ConfigIfTest, AScriptSentBeforeThePromptRunsWholeAfterTheCursorReset) {
  ASSERT_EQ(std::string(RunSMQuery("insert into module modnum ready values 2 1")).rfind("OK:", 0), 0u);
  AnsweringModule2 module2({"1 \"Remote\" ", "1 EOF"}, std::chrono::milliseconds(100));
  Peer& p = Connect(ConfigPort());
  EXPECT_EQ(Collect(p, kGreeting.size(), /*serve=*/false), kGreeting);
  Send(p, "net select name from patient where index = 1\nnet next\nnet next\n");
  RunFor(30, /*serve=*/false);
  const std::string answered = kPrompt + "02 \"Remote\" \n" + kPrompt + "79 \"A\" \n" + kPrompt + "EOF\n" + kPrompt;
  EXPECT_EQ(Collect(p, answered.size()), answered);
}

// A terminal that stops reading holds up no other: the other's reply comes
// at once while the stuck one's waits, and the stuck one is closed as for a
// failed send once its output has not moved for the stall time.
TEST_F(ConfigIfTest, TerminalThatStopsReadingDelaysNoOther) {
  FakeClockSource clock;
  clock.Set(1700000000, 100);
  SetClockSource(&clock);
  Peer& stuck = Attach();
  Peer& other = Attach();
  const int client = IndexOf(stuck);
  ASSERT_GE(client, 0);
  const int small = 4096;
  setsockopt(ConfigClients[client].socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Its socket is full; then it asks for a result.
  const std::string junk(4096, 'j');
  for (int i = 0; i < 10000 && write(ConfigClients[client].socket, junk.data(), junk.size()) > 0; ++i) {
  }
  Send(stuck, "select name from patient where index = 1\n");
  RunFor(50);
  ASSERT_NE(ConfigClients[client].socket, -1);

  DebugCapture log;
  // The server's clock stands still: a reply within Ask's wait while the
  // stuck terminal is still open shows the other was not held up by it.
  EXPECT_EQ(Ask(other, "select name from patient where index = 2"), "\"B\" ");
  EXPECT_NE(ConfigClients[client].socket, -1);

  clock.AdvanceMilliseconds(999);
  RunFor(10);
  EXPECT_NE(ConfigClients[client].socket, -1) << "closed before the stall time";
  clock.AdvanceMilliseconds(1);
  RunFor(10);
  EXPECT_EQ(ConfigClients[client].socket, -1);
  EXPECT_TRUE(log.Contains("has read nothing for 1000 ms with ")) << log.Text();
  EXPECT_TRUE(log.Contains("ConfigIf: error sending message to config client\n"));
  EXPECT_EQ(Ask(other, "select name from patient where index = 3"), "\"C\" ");
}

TEST_F(ConfigIfTest, ServiceStopsAtOnceWhenItCannotListen) {
  struct Case {
    bool free_config;
    const char* log;
  };
  // The ports are held by the fixture's listening sockets.
  const Case cases[] = {
      {false, "ConfigIf: Error getting config socket\n"},
      {true, "ConfigIf: Error getting config-live socket\n"},
  };
  for (const Case& c : cases) {
    if (c.free_config) {
      close(config_sock_);
      config_sock_ = -1;
    }
    DebugCapture log;
    config_service();
    const std::string text = log.Text();
    EXPECT_EQ(text.rfind("Config Service Starting ...\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.log), std::string::npos) << text;
    EXPECT_EQ(text.find("starting main loop"), std::string::npos) << text;
  }
  // Nothing was left listening: the port can be taken again.
  config_sock_ = GetServerSock("127.0.0.1", ConfigPort());
  EXPECT_GE(config_sock_, 0);
}

TEST_F(ConfigIfTest, ShutdownWritesTheRebootFlagAndEndsTheService) {
  CloseListeners();
  CloseComm(ConfigCommConnection);
  ConfigCommConnection = nullptr;
  DebugCapture log;
  std::thread service([] { configif_main(nullptr); });
  // The database server runs in this thread meanwhile.
  Peer* p = nullptr;
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end && p == nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(ConfigPort());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
      p = new Peer;
      p->fd = fd;
      peers_.push_back(p);
    } else {
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_NE(p, nullptr);
  auto wait_for = [&](const std::string& text) {
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until && p->got.size() < text.size()) {
      Serve();
      Read(*p);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string out;
    out.swap(p->got);
    return out;
  };
  EXPECT_EQ(wait_for(kGreeting + kPrompt), kGreeting + kPrompt);
  Send(*p, "select name from patient where index = 1\n");
  EXPECT_EQ(wait_for("\"A\" \nconfig> "), "\"A\" \nconfig> ");
  Send(*p, "shutdown\n");
  EXPECT_TRUE(Closed(*p));
  service.join();
  EXPECT_EQ(ShuttingDown.load(), 1);
  EXPECT_EQ(access(dir_.File("reboot").c_str(), F_OK), 0);
  const std::string text = log.Text();
  EXPECT_EQ(text.rfind("Config Service Starting ...\n", 0), 0u) << text;
  EXPECT_NE(text.find("starting main loop for config_service\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ConfigIf: got a new connection on the config port sock = "), std::string::npos) << text;
  EXPECT_NE(text.find("ConfigIf: client has initiated shutdown , closing connection\n"), std::string::npos) << text;
}

}  // namespace
