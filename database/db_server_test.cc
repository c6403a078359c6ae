/*
 * Tests for the request service, driven only through its queues and public calls. Each test puts
 * type-2, type-12 or type-24 messages on queue 8, serves them with ProcessDBRequests, and reads
 * the answers from the requester's queue. ServerTest makes this process module 79, with fresh
 * queues, a fresh service and an empty database context, and restores everything it changed
 * afterwards. TwoModuleTest adds module 5 to the same process through a second DBService whose
 * queues are mapped to spare ids. A FakeModuleBus thread then carries queue-7 traffic and serves
 * module 5; g_serve_mutex keeps the two modules from being served at the same time. FakeResponder
 * stands in for a remote "/datman" so that client handles can be tested without a real server.
 */
#include "database/db_server.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/catalogue_records.h"
#include "database/db_context.h"
#include "database/db_hooks.h"
#include "database/db_locks.h"
#include "database/db_save.h"
#include "database/query.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "tests/harness/test_support.h"
#include "wire/message_types.h"

namespace {

// Held while a thread serves one of the modules: the slot table and the
// current database are the process's, so two modules are served in turn.
std::mutex g_serve_mutex;

// One message as read from a queue. got stays false when nothing was read. Text() stops at the
// first NUL, or returns the whole body when it has none.
struct Message {
  bool got = false;
  MSGHDR h{};
  std::vector<uint8_t> body;
  std::string Text() const {
    std::string s(body.begin(), body.end());
    size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
  }
};

// A wait_ms of 0 only looks at the queue; a positive value blocks for up to that many
// milliseconds.
Message ReadQueue(int queue, int wait_ms = 0) {
  unsigned char buf[kMsgBufferSize];
  int n = wait_ms > 0 ? hvWaitMessage(queue, buf, sizeof buf, wait_ms) : hvReadMessage(queue, buf, sizeof buf);
  Message m;
  // A read that returns less than a header, an error included, counts as no message.
  if (n < kMsgHeaderSize) return m;
  m.got = true;
  memcpy(&m.h, buf, sizeof m.h);
  m.body.assign(buf + kMsgHeaderSize, buf + n);
  return m;
}

// Builds a header and body and queues it on `queue`. Every header field is cut to one byte by the
// casts. By default the message goes to "/datman" of module 79 with zero destination tags.
void Put(int queue, int type, const void* body, int length, int src_queue, int src_module, int tag5 = 0, int tag6 = 0,
         int dst_queue = kQueueDatman, int dst_module = 79, int dst_tag1 = 0, int dst_tag2 = 0) {
  unsigned char buf[kMsgBufferSize];
  MSGHDR h{};
  h.msgtype = static_cast<uint8_t>(type);
  // datalen counts the body only; the answer check at 481 expects the same of the server.
  h.datalen = static_cast<uint16_t>(length);
  h.src_queue = static_cast<uint8_t>(src_queue);
  h.src_module = static_cast<uint8_t>(src_module);
  // tag5 and tag6 travel as the source tag bytes; the server copies them back into the answer's
  // destination tags.
  h.src_tag1 = static_cast<uint8_t>(tag5);
  h.src_tag2 = static_cast<uint8_t>(tag6);
  h.dst_queue = static_cast<uint8_t>(dst_queue);
  h.dst_module = static_cast<uint8_t>(dst_module);
  h.dst_tag1 = static_cast<uint8_t>(dst_tag1);
  h.dst_tag2 = static_cast<uint8_t>(dst_tag2);
  memcpy(buf, &h, sizeof h);
  memcpy(buf + kMsgHeaderSize, body, static_cast<size_t>(length));
  ASSERT_EQ(hvSendMessage(queue, buf, kMsgHeaderSize + length), 0);
}

// The length includes the NUL, so the server reads a terminated statement.
void PutText(int queue, const std::string& text, int src_queue, int src_module, int tag5 = 0, int tag6 = 0) {
  Put(queue, MSG_DB_REQUEST, text.c_str(), static_cast<int>(text.size()) + 1, src_queue, src_module, tag5, tag6);
}

class ServerTest : public ::testing::Test {
 protected:
  // The query services and MyModule are saved before anything changes them, so TearDown can put
  // them back. hvQueueInit empties every queue first, so nothing from an earlier test is served.
  void SetUp() override {
    saved_services_ = GetQueryServices();
    saved_module_ = MyModule.load();
    MyModule = 79;
    ASSERT_EQ(hvQueueInit(), 0);
    ASSERT_EQ(InitDatabaseService(), 0);
  }
  void TearDown() override {
    // The net poll limit lives in the process's service, which outlives the test. Tests that
    // shorten it would otherwise slow down or speed up later tests.
    PrimaryDBService().set_net_poll_limit(kNetPollLimit);
    FreeImplicitHandles();
    SetQueryServices(&saved_services_);
    MyModule = saved_module_;
    hvQueueInit();
  }

  // One request from a thread of this module, served, and its answer. An
  // all-module statement may wait for another module: later passes serve
  // until its answer is there.
  std::string Ask(const std::string& text, int src_queue = 14, int tag5 = 0, int tag6 = 0) {
    // The source module is 79, so the answer comes back to a local queue rather than through the
    // module bus.
    PutText(kQueueDatman, text, src_queue, 79, tag5, tag6);
    {
      std::lock_guard<std::mutex> serving(g_serve_mutex);
      // The first pass must handle exactly this message; an ordinary statement is answered within
      // it.
      EXPECT_EQ(ProcessDBRequests(), 1);
    }
    Message m = ReadQueue(src_queue);
    // A "net" word right after the leading number, in any case, marks a statement that may wait
    // for another module. For example, in "0 NET select" the blank is at index 1 and "NET" follows
    // it.
    const size_t blank = text.find(' ');
    const bool net = blank != std::string::npos && strncasecmp(text.c_str() + blank + 1, "net", 3) == 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Only net statements keep being served, one pass at a time with a 1 ms wait between them, for
    // up to 15 s.
    while (net && !m.got && std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> serving(g_serve_mutex);
        ProcessDBRequests();
      }
      m = ReadQueue(src_queue, 1);
    }
    // "(no answer)" is what the "ignore" cases expect.
    return m.got ? m.Text() : "(no answer)";
  }
  // Runs on QuickCursor directly, with no message involved. It fails the test unless the answer
  // starts with "OK:".
  void MustRun(const std::string& statement) {
    std::string r = RunSMQuery("%s", statement.c_str());
    ASSERT_EQ(r.rfind("OK:", 0), 0u) << statement << " -> " << r;
  }
  // Creates a Station record in the given context; the caller must have made that context current.
  // The name is copied with memcpy: at most sizeof ArchName bytes, and no NUL is added.
  void AddStation(DBContext* db, int index, const char* name, int exists, int module, int port, int address) {
    auto* s = static_cast<dbrec::Station*>(db->CreateThing(GetTableByName("Station")));
    ASSERT_NE(s, nullptr);
    s->Index = static_cast<uint8_t>(index);
    s->Module = static_cast<uint8_t>(module);
    s->Port = static_cast<uint8_t>(port);
    s->Address = static_cast<uint8_t>(address);
    s->Exists = static_cast<uint8_t>(exists);
    memcpy(s->ArchName, name, strnlen(name, sizeof s->ArchName));
  }

  QueryServices saved_services_;
  int saved_module_ = 79;
  DBContext db_;
  // Declared after db_, so the scope starts after the context exists and ends before the context
  // is destroyed.
  ScopedCurrentDB scope_{&db_};
};

// The answer's flag follows the leading number: any non-zero number, even -3 or 25, gives 1.
// "connect" answers with flag 1 even after 0. "ignore", in any case, gets no answer at all.
TEST_F(ServerTest, AnswersCarryTheFlagOfTheNumberInFront) {
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"0 insert into patient index name values 1 \"P\"", "0 OK: 1 row inserted"},
      {"1 select name from patient", "1 \"P\" "},
      {"25 next", "1 EOF"},
      {"0 next", "0 ERROR: invalid cursor"},
      {"0 connect", "1 1"},
      {"0 CONNECT", "1 1"},
      {"1 connect", "1 1"},
      {"0 disc", "1 Disconnected"},
      {"0 reset", "0 OK: cursor reset"},
      {"-3 reset", "1 OK: cursor reset"},
      {"1 nonsense", "1 ERROR: GetSelect unexpected token 'nonsense'"},
      {"0", "0 ERROR: zero-length query"},
      {"1 ignore", "(no answer)"},
      {"0 IGNORE this", "(no answer)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.answer) << c.request;
}

TEST_F(ServerTest, TheAnswerGoesToTheSourceWithItsTags) {
  // Both requests are queued before a single pass. The second pass returns 0, which shows that the
  // first pass served both.
  PutText(kQueueDatman, "1 reset", kQueueConfig, 79, 0, 7);
  PutText(kQueueDatman, "0 reset", kQueueAudmdb, 79, 4, 200);
  EXPECT_EQ(ProcessDBRequests(), 1);
  EXPECT_EQ(ProcessDBRequests(), 0);
  Message a = ReadQueue(kQueueConfig);
  ASSERT_TRUE(a.got);
  EXPECT_EQ(a.h.msgtype, MSG_DB_RESULT);
  EXPECT_EQ(a.h.src_queue, kQueueDatman);
  EXPECT_EQ(a.h.src_module, 79);
  EXPECT_EQ(a.h.dst_queue, kQueueConfig);
  EXPECT_EQ(a.h.dst_module, 79);
  EXPECT_EQ(a.h.dst_tag1, 0);
  EXPECT_EQ(a.h.dst_tag2, 7);
  // The body ends with its NUL, and datalen counts the body without the header.
  EXPECT_EQ(a.h.datalen, a.body.size());
  EXPECT_EQ(a.body.back(), 0);  // NUL-ended text
  EXPECT_EQ(a.Text(), "1 OK: cursor reset");
  Message b = ReadQueue(kQueueAudmdb);
  ASSERT_TRUE(b.got);
  EXPECT_EQ(b.h.dst_tag1, 4);
  EXPECT_EQ(b.h.dst_tag2, 200);
  EXPECT_EQ(b.Text(), "0 OK: cursor reset");
}

// Cursors are kept per requester, that is per source queue, module and tags. Each requester's
// "next" therefore goes on from its own place in its own select.
TEST_F(ServerTest, EachRequesterKeepsItsOwnCursor) {
  MustRun("insert into patient index name values 1 \"A\"");
  MustRun("insert into patient index name values 2 \"B\"");
  MustRun("insert into patient index name values 3 \"C\"");
  DebugCapture log;
  EXPECT_EQ(Ask("1 select name from patient", kQueuePagedb), "1 \"A\" ");
  EXPECT_EQ(Ask("1 select index from patient", kQueueAudmdb), "1 1 ");
  EXPECT_EQ(Ask("1 next", kQueuePagedb), "1 \"B\" ");
  EXPECT_EQ(Ask("1 next", kQueueAudmdb), "1 2 ");
  // Configuration clients share queue 18 and differ by their tags.
  EXPECT_EQ(Ask("1 select name from patient", kQueueConfig, 0, 5), "1 \"A\" ");
  EXPECT_EQ(Ask("1 select name from patient where index = 3", kQueueConfig, 0, 6), "1 \"C\" ");
  EXPECT_EQ(Ask("1 next", kQueueConfig, 0, 5), "1 \"B\" ");
  EXPECT_EQ(Ask("1 next", kQueuePagedb), "1 \"C\" ");
  // Requester tags 0 and 200 on queue 18 find no cursor slot, as this answer shows.
  EXPECT_EQ(Ask("1 select name from patient", kQueueConfig, 0, 200), "1 ERROR: can not find a valid cursor slot!");
  std::string text = log.Text();
  // The log names a requester as queue:module:tag5:tag6.
  EXPECT_NE(text.find("ProcessDBRequests: allocating cursor for 14:79:0:0\n"), std::string::npos) << text;
  // A cursor is made once per requester.
  EXPECT_EQ(text.find("allocating cursor for 14:79:0:0"), text.rfind("allocating cursor for 14:79:0:0"));
}

// Lock names match without regard to case ("patient" and "Patient" conflict). "unlockall" and
// "unlock" act only on the requester's own locks.
TEST_F(ServerTest, LocksBelongToTheRequesterThatTookThem) {
  EXPECT_EQ(Ask("1 lock patient", kQueuePagedb), "1 OK: patient lock acquired");
  EXPECT_EQ(Ask("1 lock Patient", kQueueConfig, 0, 5), "1 ERROR: Patient lock in use elsewhere");
  EXPECT_EQ(Ask("1 unlockall", kQueueConfig, 0, 5), "1 OK: all locks released");
  EXPECT_EQ(Ask("1 unlock patient", kQueueConfig, 0, 5), "1 ERROR: patient lock in use elsewhere");
  EXPECT_EQ(Ask("1 unlockall", kQueuePagedb), "1 OK: all locks released");
  EXPECT_EQ(Ask("1 lock patient", kQueueConfig, 0, 5), "1 OK: patient lock acquired");
  EXPECT_EQ(Ask("1 unlock patient", kQueueConfig, 0, 5), "1 OK: patient lock released");
}

// Deleting staff 7 queues further statements: its bit in the staff group is cleared and its
// assignment goes away. These have all run by the time the delete's answer is read.
TEST_F(ServerTest, DeferredStatementsRunAfterTheMessageThatQueuedThem) {
  MustRun("insert into staff index name values 7 \"Ann\"");
  MustRun("insert into staffgroup index name staff values 1 \"G\" [7]");
  MustRun("insert into assignment index stafftype staffindex values 1 0 7");
  EXPECT_EQ(Ask("1 delete from staff where index = 7"), "1 OK: 1 row(s) deleted");
  EXPECT_EQ(PendingTriggeredQueries(), 0);
  EXPECT_EQ(Ask("1 select bitstate( staff , 7 ) from staffgroup"), "1 0 ");
  EXPECT_EQ(Ask("1 select count from assignment"), "1 0");
}

// All four messages are handled in one pass and none is answered. The name lookup and the station
// query are dropped because their 6-byte bodies are not the record sizes.
TEST_F(ServerTest, OtherMessageTypesAreLoggedAndDropped) {
  DebugCapture log;
  const char note[] = "hello";
  Put(kQueueDatman, MSG_DB_UNUSED, note, sizeof note, kQueuePagedb, 79);
  Put(kQueueDatman, 99, note, sizeof note, kQueuePagedb, 79);
  Put(kQueueDatman, MSG_NAME_LOOKUP, note, sizeof note, kQueueSme, 79);
  Put(kQueueDatman, MSG_SMDB_QUERY, note, sizeof note, kQueueSme, 79);
  EXPECT_EQ(ProcessDBRequests(), 1);
  EXPECT_EQ(ProcessDBRequests(), 0);
  EXPECT_TRUE(log.Contains("ProcessDBRequests(): unexpected notification! \"hello\"\n"));
  EXPECT_TRUE(log.Contains("ProcessDBRequests: unhandled msg type 99\n"));
  EXPECT_TRUE(log.Contains("ProcessDBRequests: name lookup of 6 bytes skipped\n"));
  EXPECT_TRUE(log.Contains("ProcessDBRequests: SMDB query of 6 bytes skipped\n"));
  EXPECT_FALSE(ReadQueue(kQueuePagedb).got);
  EXPECT_FALSE(ReadQueue(kQueueSme).got);
}

// A request forwarded from another module's "/datcli" reads "<n> <queue> <module> <tag5> <tag6>
// <statement>". The requester it names must belong to the sending module.
TEST_F(ServerTest, AForwardedRequestMustNameARequesterOfItsSender) {
  MustRun("insert into patient index name values 1 \"A\"");
  // From module 5's "/datcli", naming a requester of module 79: refused.
  PutText(kQueueDatman, "1 14 79 0 0 select name from patient", kQueueDatcli, 5, 1, 2);
  // Naming its own requester: served on that requester's cursor.
  PutText(kQueueDatman, "1 14 5 0 0 select name from patient", kQueueDatcli, 5, 1, 3);
  DebugCapture log;
  EXPECT_EQ(ProcessDBRequests(), 1);
  EXPECT_TRUE(log.Contains("ProcessDBRequests: request for module 79 refused from module 5\n"));
  // Answers for module 5 leave through the module bus queue.
  Message refused = ReadQueue(kQueueModbus);
  ASSERT_TRUE(refused.got);
  EXPECT_EQ(refused.h.dst_module, 5);
  EXPECT_EQ(refused.h.dst_queue, kQueueDatcli);
  EXPECT_EQ(refused.h.dst_tag2, 2);
  EXPECT_EQ(refused.Text(), "1 ERROR: requester does not belong to the sending module");
  Message served = ReadQueue(kQueueModbus);
  ASSERT_TRUE(served.got);
  EXPECT_EQ(served.h.dst_tag2, 3);
  EXPECT_EQ(served.Text(), "1 \"A\" ");
  EXPECT_TRUE(log.Contains("ProcessDBRequests: allocating cursor for 14:5:0:0\n"));
  // The refused request made no cursor; the accepted one made its cursor under module 5.
  EXPECT_EQ(ImplicitHandles[79][14], nullptr);
  EXPECT_NE(ImplicitHandles[5][14], nullptr);
}

// RunSMQuery keeps its answer in a buffer of its own. A statement run by DoQuery on another cursor
// leaves `kept` as it was.
TEST_F(ServerTest, RunSMQueryKeepsItsAnswerAndRunsDeferredStatements) {
  MustRun("insert into staff index name values 3 \"Ann\"");
  MustRun("insert into staffgroup index name staff values 1 \"G\" [3]");
  const char* answer = RunSMQuery("delete from staff where index = %d", 3);
  EXPECT_STREQ(answer, "OK: 1 row(s) deleted");
  EXPECT_EQ(PendingTriggeredQueries(), 0);
  EXPECT_STREQ(RunSMQuery("select bitstate( staff , 3 ) from staffgroup"), "0 ");
  // Another statement on another cursor does not overwrite the copy.
  const char* kept = RunSMQuery("select name from staffgroup");
  DBCursor other;
  char text[] = "select index from staffgroup";
  DoQuery(&other, text, 1);
  EXPECT_STREQ(kept, "\"G\" ");
  std::string long_statement = "select " + std::string(506, 'x');
  // "select " (7 characters) plus 506 characters makes 513, one past the 512 limit named in the
  // error.
  EXPECT_EQ(long_statement.size(), 513u);
  EXPECT_STREQ(RunSMQuery("%s", long_statement.c_str()), "ERROR: request exceeds max length of 512");
}

// Each of the names 0 to 8 gives 53 characters (quote, 50 letters, quote, blank), so nine give
// 477. "sevenxx" adds 10 for a total of 487, the longest answer that fits. "eightxxx" adds 11 for
// 488, which is refused.
TEST_F(ServerTest, SelectedStationQueriesComeBackInTheirRecord) {
  std::string fifty(50, 'n');
  for (int i = 0; i < 9; ++i)
    MustRun("insert into patient index name values " + std::to_string(i) + " \"" + fifty + "\"");
  MustRun("insert into patient index name values 9 \"sevenxx\"");
  struct Case {
    const char* last_name;  // of record 9
    const char* text;       // expected answer; nullptr: the select's own answer
  } cases[] = {
      {"sevenxx", nullptr},                                 // 487 characters
      {"eightxxx", "ERROR: SMDB result string too large"},  // 488
  };
  for (const Case& c : cases) {
    MustRun(std::string("update patient set name = \"") + c.last_name + "\" where index = 9");
    DBStationQueryRecord q{};
    // The event number and the device fields carry no meaning here; the test checks that they come
    // back unchanged.
    q.result_event = 1315;
    q.device_type = 60;
    q.device_module = 79;
    q.device_port = 12;
    q.device_address = 34;
    strcpy(q.text, "quickselect name from patient");
    Put(kQueueDatman, MSG_SMDB_QUERY, &q, sizeof q, kQueueSme, 79);
    EXPECT_EQ(ProcessDBRequests(), 1);
    Message m = ReadQueue(kQueueSme);
    ASSERT_TRUE(m.got);
    EXPECT_EQ(m.h.msgtype, MSG_SMDB_RESULT);
    // The device port and address come back as the answer's destination tags.
    EXPECT_EQ(m.h.dst_tag1, 12);
    EXPECT_EQ(m.h.dst_tag2, 34);
    ASSERT_EQ(m.body.size(), sizeof(DBStationQueryRecord));
    DBStationQueryRecord r;
    memcpy(&r, m.body.data(), sizeof r);
    EXPECT_EQ(r.result_event, 1315);
    EXPECT_EQ(r.device_type, 60);
    EXPECT_EQ(r.device_module, 79);
    EXPECT_EQ(r.device_port, 12);
    EXPECT_EQ(r.device_address, 34);
    std::string expect;
    if (c.text == nullptr) {
      for (int i = 0; i < 9; ++i) expect += "\"" + fifty + "\" ";
      expect += std::string("\"") + c.last_name + "\" ";
      EXPECT_EQ(expect.size(), 487u);
    } else {
      expect = c.text;
    }
    EXPECT_EQ(std::string(r.text), expect);
  }
  // A statement without its NUL is not run past the record.
  DBStationQueryRecord q{};
  q.device_module = 79;
  memset(q.text, 'x', sizeof q.text);
  Put(kQueueDatman, MSG_SMDB_QUERY, &q, sizeof q, kQueueSme, 79);
  ProcessDBRequests();
  Message m = ReadQueue(kQueueSme);
  ASSERT_TRUE(m.got);
  DBStationQueryRecord r;
  memcpy(&r, m.body.data(), sizeof r);
  EXPECT_STREQ(r.text, "ERROR: SMDB query not terminated");
}

TEST_F(ServerTest, NameLookupsAnswerWithAnEventToTheAsker) {
  // The stations are given as index, name, exists, module, port, address. Both BOBs exist, and
  // GONE has Exists 0.
  AddStation(&db_, 1, "ANN", 1, 3, 4, 5);
  AddStation(&db_, 2, "BOB", 1, 3, 4, 6);
  AddStation(&db_, 3, "BOB", 1, 3, 5, 7);
  AddStation(&db_, 4, "GONE", 0, 3, 6, 8);
  struct Case {
    const char* name;
    int flags, exact;
    int code;
    int module, line, address;
  } cases[] = {
      {"ANN", 1, 1, 347, 3, 4, 5},       {"ann", 1, 1, 347, 3, 4, 5},   // names compare without case
      {"266", 1, 0, 347, 3, 4, 5},                                      // keypad digits
      {"BOB", 1, 1, 346, 0, 0, 0},       {"GONE", 1, 1, 345, 0, 0, 0},  // no longer exists
      {"ZED", 1, 1, 345, 0, 0, 0},       {"ANN", 0, 1, 345, 0, 0, 0},   // no look-up asked
      {"ANNABELLE", 1, 1, 345, 0, 0, 0},                                // 9 characters
      {"A\" or \"", 1, 1, 345, 0, 0, 0},                                // would change the statement
  };
  for (const Case& c : cases) {
    DBNameLookupRecord req{};
    req.flags = static_cast<uint8_t>(c.flags);
    // At most 32 characters are copied; the zero-initialised record supplies the NUL.
    memcpy(req.name, c.name, strnlen(c.name, sizeof req.name - 1));
    req.exact = static_cast<uint8_t>(c.exact);
    req.device_type = 120;
    req.device_module = 79;
    req.device_port = 150;
    req.device_address = 2;
    DebugCapture log;
    Put(kQueueDatman, MSG_NAME_LOOKUP, &req, sizeof req, kQueueSme, 79);
    EXPECT_EQ(ProcessDBRequests(), 1);
    // The log shows the name as it was sent, quotes included.
    EXPECT_TRUE(log.Contains(std::string("RunNameLookup( \"") + c.name + "\" )\n")) << c.name;
    Message m = ReadQueue(kQueueSme);
    ASSERT_TRUE(m.got) << c.name;
    EXPECT_EQ(m.h.msgtype, MSG_EVENT);
    EXPECT_EQ(m.h.src_queue, kQueueDatman);
    EXPECT_EQ(m.h.dst_tag1, 150);
    EXPECT_EQ(m.h.dst_tag2, 2);
    ASSERT_EQ(m.body.size(), sizeof(EVTMSG));
    EVTMSG e;
    memcpy(&e, m.body.data(), sizeof e);
    EXPECT_EQ(e.type, c.code) << c.name;
    EXPECT_EQ(e.data1, 0);
    // data2 carries the answering module's number.
    EXPECT_EQ(e.data2, 79);
    EXPECT_EQ(e.src_module, c.module) << c.name;
    EXPECT_EQ(e.src_line, c.line) << c.name;
    EXPECT_EQ(e.src_address, c.address) << c.name;
    EXPECT_EQ(e.dst_type, 120);
    EXPECT_EQ(e.dst_module, 79);
    EXPECT_EQ(e.dst_line, 150);
    EXPECT_EQ(e.dst_address, 2);
  }
}

TEST_F(ServerTest, SaveAndAutosaveStatementsReachTheImage) {
  testing_support::TempDir dir;
  std::string good = dir.File("database.img");
  std::string bad = dir.File("missing/database.img");
  int saved_auto = DBAutoSave.load(), saved_delay = RefreshDelay.load(), saved_limit = RefreshLimit.load();
  // Without this call, "save" and "autosaveoff" would not reach the image code. RefreshDelay is
  // set to 0 so that the insert can show autosave being armed.
  InstallImageServices();
  RefreshDelay = 0;
  EXPECT_EQ(Ask("1 insert into patient index name values 1 \"P\""), "1 OK: 1 row inserted");
  EXPECT_GT(RefreshDelay.load(), 0);  // autosave armed
  struct Case {
    const std::string* path;
    const char* answer;
    bool written;
  } cases[] = {
      {&good, "1 OK: database saved to flash.", true},
      {&bad, "1 ERROR: database save failed!", false},
  };
  for (const Case& c : cases) {
    // One image sector at the case's path, then a terminating entry. The bad path lies in a
    // directory that does not exist, so the save fails and writes no file.
    DBImageSector sectors[] = {{c.path->c_str(), -1}, {nullptr, 0}};
    SetDBImageSectors(sectors);
    EXPECT_EQ(Ask("1 save"), c.answer);
    EXPECT_EQ(access(c.path->c_str(), F_OK) == 0, c.written) << *c.path;
    SetDBImageSectors(nullptr);
  }
  EXPECT_EQ(Ask("1 autosaveoff"), "1 OK: autosave off");
  EXPECT_EQ(DBAutoSave.load(), 0);
  // The autosave globals are process-wide and are put back for the tests that follow.
  DBAutoSave = saved_auto;
  RefreshDelay = saved_delay;
  RefreshLimit = saved_limit;
}

// --- Client handles ---------------------------------------------------------------------

// Answers "/datman" like another module would, optionally first with an
// answer that carries another tag.
class FakeResponder {
 public:
  // thread_ is the last member declared, so the thread starts only after the flag, mutex and
  // request string exist.
  explicit FakeResponder(bool stale_first) : stale_first_(stale_first), thread_([this] { Run(); }) {}
  // Run waits at most 10 ms per read, so the join returns soon after stop_ is set.
  ~FakeResponder() {
    stop_ = true;
    thread_.join();
  }
  std::string request() {
    std::lock_guard<std::mutex> g(mutex_);
    return request_;
  }

 private:
  void Run() {
    while (!stop_) {
      Message m = ReadQueue(kQueueDatman, 10);
      if (!m.got) continue;
      {
        std::lock_guard<std::mutex> g(mutex_);
        // Keeps the text of the last request, so the test can check the "0 " or "1 " the client
        // put in front.
        request_ = m.Text();
      }
      if (stale_first_) {
        // An answer with the tag of an earlier request.
        const char stale[] = "1 stale";
        // The stale answer's second tag is one below the request's, wrapping from 0 to 255 through
        // the cast. The handle must drop it as not awaited.
        Put(kQueueDatcli, MSG_DB_RESULT, stale, sizeof stale, kQueueDatman, 79, 0, 0, kQueueDatcli, 79, m.h.src_tag1,
            static_cast<uint8_t>(m.h.src_tag2 - 1));
      }
      // The leading "1" and blanks are stripped by RunDBQuery, which leaves "the answer".
      const char answer[] = "1   the answer";
      Put(kQueueDatcli, MSG_DB_RESULT, answer, sizeof answer, kQueueDatman, 79, 0, 0, kQueueDatcli, 79, m.h.src_tag1,
          m.h.src_tag2);
    }
  }
  bool stale_first_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

TEST_F(ServerTest, RunDBQueryOnAnUnboundHandleTakesOnlyItsOwnAnswer) {
  char reply[kDBReplyBufferSize];
  // Poll limit 500, so the handle waits 500 x 2 ms = 1 s for an answer.
  DBClient* h = DBClientInit(ClientSend, ClientPoll, reply, 500);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->module, -1);
  EXPECT_EQ(h->state, -1);
  // An answer left over from before is drained, not taken.
  const char old[] = "1 old";
  // A leftover answer with zero tags is queued before the request. It must be drained, not taken
  // as the answer.
  Put(kQueueDatcli, MSG_DB_RESULT, old, sizeof old, kQueueDatman, 79, 0, 0, kQueueDatcli, 79);
  DebugCapture log;
  char out[kDBRequestBufferSize];
  {
    FakeResponder responder(true);
    EXPECT_EQ(RunDBQuery(h, "select name from patient", out), 0);
    EXPECT_EQ(responder.request(), "0 select name from patient");
  }
  EXPECT_STREQ(out, "the answer");
  EXPECT_TRUE(log.Contains("ClientPoll: dropped an answer from module 79 that was not awaited\n"));
  EXPECT_TRUE(log.Contains("ClientSend: sending 'select name from patient' to module 79\n"));
  // An unbound handle returns to module -1 and state -1 once its one statement is done.
  EXPECT_EQ(h->module, -1);
  EXPECT_EQ(h->state, -1);

  // Bound: the statement carries 1.
  DBConnect(h, 79);
  {
    FakeResponder responder(false);
    RunDBQuery(h, "select index from patient", out);
    EXPECT_EQ(responder.request(), "1 select index from patient");
  }
  EXPECT_EQ(h->state, 1);
  DBDisconnect(h);
  EXPECT_EQ(h->module, -1);
  EXPECT_EQ(h->state, -1);
  DBClientFree(h);
}

TEST_F(ServerTest, RunDBQueryTimesOut) {
  char reply[kDBReplyBufferSize];
  // A poll limit of 25 gives 25 x 2 ms = 50 ms. The check allows from 40 ms up to 1 s.
  DBClient* h = DBClientInit(ClientSend, ClientPoll, reply, 25);
  char out[kDBRequestBufferSize];
  auto start = std::chrono::steady_clock::now();
  RunDBQuery(h, "select name from patient", out);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_STREQ(out, "ERROR: query timeout");
  EXPECT_GE(took, std::chrono::milliseconds(40));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  // Without a poll function it times out at once.
  DBClient* no_poll = DBClientInit(ClientSend, nullptr, reply, 2500);
  start = std::chrono::steady_clock::now();
  RunDBQuery(no_poll, "select name from patient", out);
  EXPECT_STREQ(out, "ERROR: query timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  DBClientFree(h);
  DBClientFree(no_poll);
}

// --- Two modules in one process -----------------------------------------------------------

// Module 5 lives in this process with its own database; its queues 8, 9 and
// 10 are mapped onto unused queue ids. This thread stands in for the module
// bus: it moves what leaves through queue 7 to the module it is for, and
// serves module 5's "/datman" when something arrived there. Messages for
// module 1 are held back; on request they are answered late, ahead of the
// next answer for this module.
class FakeModuleBus {
 public:
  explicit FakeModuleBus(DBService* remote) : remote_(remote), thread_([this] { Run(); }) {}
  ~FakeModuleBus() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> answer_module1_late{false};

 private:
  // Carries queue-7 messages by destination module. For module 5 it delivers to the mapped local
  // queue and serves that module once. For module 79 it delivers to the queue id itself. It holds
  // messages for module 1 and drops messages for any other module.
  void Run() {
    unsigned char buf[kMsgBufferSize];
    while (!stop_) {
      int n = hvWaitMessage(kQueueModbus, buf, sizeof buf, 10);
      if (n < kMsgHeaderSize) continue;
      MSGHDR h;
      memcpy(&h, buf, sizeof h);
      if (h.dst_module == remote_->module()) {
        hvSendMessage(remote_->LocalQueue(h.dst_queue), buf, n);
        // ScopedDBService swaps the current context and the cursor slots. The mutex keeps the test
        // thread from serving module 79 while module 5 is current.
        std::lock_guard<std::mutex> serving(g_serve_mutex);
        ScopedDBService active(remote_);
        ProcessDBRequests();
      } else if (h.dst_module == 79) {
        // A late "1 99" goes out with the tags of each held request, ahead of this answer, so the
        // client sees it first.
        if (answer_module1_late && h.dst_queue == kQueueDatcli) {
          for (const MSGHDR& held : held_) {
            const char late[] = "1 99";
            Put(kQueueDatcli, MSG_DB_RESULT, late, sizeof late, kQueueDatman, 1, 0, 0, kQueueDatcli, 79, held.src_tag1,
                held.src_tag2);
          }
          held_.clear();
        }
        hvSendMessage(h.dst_queue, buf, n);
      } else if (h.dst_module == 1) {
        held_.push_back(h);
      }
    }
  }
  DBService* remote_;
  std::vector<MSGHDR> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TwoModuleTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Module 5's queues 8, 10 and the "/sme" queue 19 are placed on queue ids 11, 12 and 15.
    remote_.MapQueue(kQueueDatman, 11);
    remote_.MapQueue(kQueueDatcli, 12);
    remote_.MapQueue(kQueueSme, 15);
    {
      // Module 5's database gets two zones and a station named ANN; the local one gets three
      // zones. The module table marks 5 as ready and 6 as not ready.
      ScopedDBService active(&remote_);
      ASSERT_EQ(InitImplicitHandles(), 0);
      MustRun("insert into zone zoneid zonename values 0 \"R0\"");
      MustRun("insert into zone zoneid zonename values 1 \"R1\"");
      AddStation(&remote_db_, 9, "ANN", 1, 5, 2, 3);
    }
    MustRun("insert into zone zoneid zonename values 10 \"L10\"");
    MustRun("insert into zone zoneid zonename values 11 \"L11\"");
    MustRun("insert into zone zoneid zonename values 12 \"L12\"");
    MustRun("insert into module modnum ready values 5 1");
    MustRun("insert into module modnum ready values 6 0");
  }

  DBContext remote_db_;
  // remote_db_ is declared first, so it exists when remote_ takes its address.
  DBService remote_{5, &remote_db_};
};

// Each piece answers "<flag> <module> <result>", with the module in two digits. Module 5 is
// visited, then this module 79, and module 6, which is not ready, is skipped. "EOF" follows the
// last module, and after that the net cursor is gone.
TEST_F(TwoModuleTest, NetStatementsVisitEveryReadyModuleInTurn) {
  EXPECT_EQ(PrimaryDBService().net_poll_limit(), 2500);
  FakeModuleBus bus(&remote_);
  struct Step {
    int requester;
    const char* request;
    const char* answer;
  } steps[] = {
      {kQueuePagedb, "1 net select count from zone", "1 05 2"},
      {kQueuePagedb, "1 net next", "1 79 3"},
      {kQueuePagedb, "1 net next", "1 EOF"},
      {kQueuePagedb, "1 net next", "1 ERROR: invalid net cursor"},
      // Two requesters read one record per piece, each at its own place on
      // both modules.
      {kQueuePagedb, "1 net select zoneid from zone", "1 05 0 "},
      {kQueueAudmdb, "0 NET select zonename from zone", "0 05 \"R0\" "},
      {kQueuePagedb, "1 net next", "1 05 1 "},
      {kQueuePagedb, "1 net next", "1 79 10 "},
      {kQueueAudmdb, "0 net next", "0 05 \"R1\" "},
      {kQueuePagedb, "1 net next", "1 79 11 "},
      {kQueueAudmdb, "0 net next", "0 79 \"L10\" "},
      {kQueuePagedb, "1 net next", "1 79 12 "},
      {kQueuePagedb, "1 net next", "1 EOF"},
      // An ordinary statement ends the requester's net statement.
      {kQueueAudmdb, "0 select count from zone", "0 3"},
      {kQueueAudmdb, "0 net next", "0 ERROR: invalid net cursor"},
      // Errors end it at once.
      {kQueuePagedb, "1 net select nosuch from zone", "1 ERROR: unknown field 'nosuch'"},
      {kQueuePagedb, "1 net next", "1 ERROR: invalid net cursor"},
      {kQueuePagedb, "1 netty", "1 ERROR: error parsing 'net'"},
  };
  for (const Step& s : steps) EXPECT_EQ(Ask(s.request, s.requester), s.answer) << s.request;
}

// Nine names give 477 characters and "elevenxxxxx" with its quotes and blank gives 14, for 491,
// the longest answer of an ordinary statement. It must come through from module 5 whole.
TEST_F(TwoModuleTest, AFullLengthAnswerFromAnotherModuleIsTaken) {
  // Nine names of 50 and one of 11 characters: a quick select of 491.
  std::string fifty(50, 'n');
  {
    ScopedDBService active(&remote_);
    for (int i = 0; i < 9; ++i)
      MustRun("insert into patient index name values " + std::to_string(i) + " \"" + fifty + "\"");
    MustRun("insert into patient index name values 9 \"elevenxxxxx\"");
  }
  std::string full;
  for (int i = 0; i < 9; ++i) full += "\"" + fifty + "\" ";
  full += "\"elevenxxxxx\" ";
  ASSERT_EQ(full.size(), 491u);
  FakeModuleBus bus(&remote_);
  EXPECT_EQ(Ask("1 net quickselect name from patient"), "1 05 " + full);
  EXPECT_EQ(Ask("1 net next"), "1 EOF");
}

TEST_F(TwoModuleTest, AStatementTooLongToForwardIsRefusedAtOnce) {
  FakeModuleBus bus(&remote_);
  // Pads "select count from zone" with blanks after "select" up to the given length.
  auto padded = [](size_t length) {
    std::string s = "select count from zone";
    return s.insert(6, length - s.size(), ' ');
  };
  // "14 79 0 0 " in front and "1 " before that: 485 characters still fit a message.
  EXPECT_EQ(Ask("1 net " + padded(485)), "1 05 2");
  EXPECT_EQ(Ask("1 net next"), "1 79 3");
  // One character more than the 485 that fit. The statement is refused before any module is asked,
  // and the answer ends in a newline.
  EXPECT_EQ(Ask("1 net " + padded(486)), "1 ERROR: query to long to forward to another module\n");
  EXPECT_EQ(Ask("1 net next"), "1 ERROR: invalid net cursor");
}

// A select that fetches the pin is logged as "(withheld)". A later select without the pin is
// logged in full, and "4321" never appears in the log.
TEST_F(TwoModuleTest, SecretsFetchedFromAnotherModuleStayOutOfTheLog) {
  {
    ScopedDBService active(&remote_);
    MustRun("insert into monitor index name pin values 1 \"Desk\" \"4321\"");
  }
  FakeModuleBus bus(&remote_);
  DebugCapture log;
  EXPECT_EQ(Ask("1 net select name pin from monitor"), "1 05 \"Desk\" \"4321\" ");
  EXPECT_EQ(Ask("1 net next"), "1 EOF");
  EXPECT_EQ(Ask("1 net select name from monitor"), "1 05 \"Desk\" ");
  std::string text = log.Text();
  EXPECT_EQ(text.find("4321"), std::string::npos) << text;
  EXPECT_NE(text.find("ClientPoll: got '(withheld)' from module 5"), std::string::npos);
  EXPECT_NE(text.find("ClientPoll: got '1 \"Desk\" ' from module 5"), std::string::npos);
}

// A requester that goes away has its locks released on every other module
// that was sent a statement of its cursor, once; one that sent none there
// sends nothing.
TEST_F(TwoModuleTest, LocksTakenOnAnotherModuleAreReleasedThereWhenTheRequesterGoes) {
  {
    FakeModuleBus bus(&remote_);
    EXPECT_EQ(Ask("1 net lock Transmitter", kQueueConfig, 0, 4), "1 05 OK: Transmitter lock acquired");
    // The same requester now also holds the lock on its own module, which the release of other
    // modules must not touch.
    EXPECT_EQ(Ask("1 lock Transmitter", kQueueConfig, 0, 4), "1 OK: Transmitter lock acquired");
    EXPECT_EQ(Ask("1 net lock transmitter", kQueueConfig, 0, 5), "1 ERROR: transmitter lock in use elsewhere");
    EXPECT_EQ(Ask("1 select count from zone", kQueueConfig, 0, 6), "1 3");

    DBCursor** gone = LocateCursorSlot(nullptr, kQueueConfig, 79, 0, 4);
    DBCursor** local_only = LocateCursorSlot(nullptr, kQueueConfig, 79, 0, 6);
    ASSERT_TRUE(gone != nullptr && *gone != nullptr && local_only != nullptr && *local_only != nullptr);
    DebugCapture log;
    // Tag 6 ran only local statements, so there is no other module to release on.
    EXPECT_EQ(ReleaseNetLocks(*local_only, kQueueConfig, 79, 0, 6), 0);
    EXPECT_EQ(ReleaseNetLocks(*gone, kQueueConfig, 79, 0, 4), 1);
    // The first call forgets the peers, so a second call sends nothing.
    EXPECT_EQ(ReleaseNetLocks(*gone, kQueueConfig, 79, 0, 4), 0);  // once
    EXPECT_TRUE(log.Contains("ReleaseNetLocks: unlockall for 18:79:0:4 sent to module 5\n")) << log.Text();
    // Module 5 has run it when its answer is back (an answer nobody awaits).
    Message answer = ReadQueue(kQueueDatcli, 3000);
    ASSERT_TRUE(answer.got);
    EXPECT_EQ(answer.Text(), "1 OK: all locks released");
    EXPECT_EQ(answer.h.src_module, 5);
  }
  {
    ScopedDBService active(&remote_);
    // Module 5's lock is free again, taken here on module 5's QuickCursor.
    EXPECT_STREQ(RunSMQuery("lock transmitter"), "OK: transmitter lock acquired");
  }
  // Here the requester's own release is the console's "unlockall".
  EXPECT_EQ(Ask("1 lock transmitter", kQueueConfig, 0, 5), "1 ERROR: transmitter lock in use elsewhere");
}

// What goes to and comes from another module through queue 10 is logged
// escaped: a name of that module's making cannot break a log line or reach
// the terminal that reads the log.
TEST_F(TwoModuleTest, StatementsAndAnswersOfAnotherModuleAreLoggedEscaped) {
  FakeModuleBus bus(&remote_);
  DebugCapture log;
  // The statement carries an escape sequence and a bell. The forwarded statement and its log lines
  // must show them as \x escapes.
  EXPECT_EQ(Ask("1 net select count from zone where zonename = \"\x1b[2J\x07\" or zoneid = 1"), "1 05 1");
  // Another module's answer, as it could come.
  char reply[kDBReplyBufferSize];
  DBClient* h = DBClientInit(ClientSend, ClientPoll, reply, 10);
  ASSERT_NE(h, nullptr);
  // The forged answer's second destination tag is 77, so setting the handle's tag makes it the
  // awaited answer.
  h->tag = 77;
  const char forged[] = "1 \"\x1b]0;x\x07\"\r\nforged line";
  Put(kQueueDatcli, MSG_DB_RESULT, forged, sizeof forged, kQueueDatman, 5, 0, 0, kQueueDatcli, 79, 0, 77);
  EXPECT_EQ(ClientPoll(h, 0), 1);
  DBClientFree(h);
  const std::string text = log.Text();
  for (const char* line : {
           "ProcessNetDBRequest: query = \"net select count from zone where zonename = \"\\x1B[2J\\x07\" or zoneid = "
           "1\"\n",
           "ClientSend: sending '14 79 0 0 select count from zone where zonename = \"\\x1B[2J\\x07\" or zoneid = 1' to "
           "module 5\n",
           "MQ_DEV_DATCLI: 14 79 0 0 \"select count from zone where zonename = \"\\x1B[2J\\x07\" or zoneid = 1\"\n",
           "ClientPoll: got '1 \"\\x1B]0;x\\x07\"\\r\\nforged line' from module 5\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Every character logged is printable ASCII or a newline.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << int{static_cast<unsigned char>(c)};
}

TEST_F(TwoModuleTest, AModuleThatDoesNotAnswerEndsTheStatementAndItsLateAnswerIsNotTaken) {
  MustRun("insert into module modnum ready values 1 1");
  // A limit of 25 polls makes module 1's wait 50 ms.
  PrimaryDBService().set_net_poll_limit(25);
  FakeModuleBus bus(&remote_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("1 net select count from zone"), "1 ERROR: query timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(Ask("1 net next"), "1 ERROR: invalid net cursor");

  // Module 1 leaves; its answer arrives late, just ahead of module 5's.
  MustRun("update module set ready = 0 where modnum = 1");
  bus.answer_module1_late = true;
  DebugCapture log;
  EXPECT_EQ(Ask("1 net select count from zone"), "1 05 2");
  EXPECT_TRUE(log.Contains("ClientPoll: dropped an answer from module 1 that was not awaited\n")) << log.Text();
  EXPECT_EQ(Ask("1 net next"), "1 79 3");
}

// A module that is ready but never answers: a peer's all-module statement
// waits for it without holding up the request service, and ends at the
// deadline, 5 s from the send.
TEST_F(TwoModuleTest, ANetRequestWaitingForASilentModuleHoldsUpNothingElse) {
  // Module 1 is ready, but the bus holds everything sent to it. The default limit gives 2500 x 2
  // ms = 5 s.
  MustRun("insert into module modnum ready values 1 1");
  FakeModuleBus bus(&remote_);
  const auto sent = std::chrono::steady_clock::now();
  // Module 5's pager asks over the bus; its answer comes back through the bus.
  PutText(kQueueDatman, "1 net select count from zone", kQueuePagedb, 5);
  {
    std::lock_guard<std::mutex> serving(g_serve_mutex);
    EXPECT_EQ(ProcessDBRequests(), 1);
  }
  // The first pass sends the piece and returns at once instead of waiting for module 1.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  // Another requester is answered at once meanwhile.
  EXPECT_EQ(Ask("1 select count from zone", kQueueAudmdb), "1 3");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  Message m;
  while (!m.got && std::chrono::steady_clock::now() - sent < std::chrono::seconds(15)) {
    {
      std::lock_guard<std::mutex> serving(g_serve_mutex);
      ProcessDBRequests();
    }
    m = ReadQueue(kQueuePagedb, 1);
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(m.Text(), "1 ERROR: query timeout");
  EXPECT_EQ(m.h.dst_module, 5);
  // The timeout comes no sooner than 5 s from the send, allowing 10 ms for clock granularity.
  EXPECT_GE(took, std::chrono::milliseconds(4990));
  EXPECT_LT(took, std::chrono::milliseconds(7500));
}

// Requests that a requester sends while its statement waits for another
// module's piece run after that piece, in order, as they would if the
// piece had come at once; module 1, when ready, never answers.
TEST_F(TwoModuleTest, LaterRequestsOfAWaitingRequesterRunAfterThePieceInOrder) {
  // All three requests are queued before any is served. The second and third are held back behind
  // the net statement and answered in order once it finishes or times out. The cases run one after
  // the other: only the second makes module 1 ready and silent.
  struct Case {
    bool silent_module1;
    std::vector<std::string> answers;
  } cases[] = {
      {false, {"1 05 2", "1 3", "1 ERROR: invalid net cursor"}},
      {true, {"1 ERROR: query timeout", "1 3", "1 ERROR: invalid net cursor"}},
  };
  PrimaryDBService().set_net_poll_limit(25);
  FakeModuleBus bus(&remote_);
  for (const Case& c : cases) {
    if (c.silent_module1) MustRun("insert into module modnum ready values 1 1");
    for (const char* request : {"1 net select count from zone", "1 select count from zone", "1 net next"}) {
      PutText(kQueueDatman, request, kQueuePagedb, 79);
    }
    // Another requester meanwhile is answered at once.
    EXPECT_EQ(Ask("0 select count from zone", kQueueAudmdb), "0 3");
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (got.size() < c.answers.size() && std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> serving(g_serve_mutex);
        ProcessDBRequests();
      }
      Message m = ReadQueue(kQueuePagedb, 1);
      if (m.got) got.push_back(m.Text());
    }
    EXPECT_EQ(got, c.answers) << c.silent_module1;
  }
}

// Requests held back behind a waiting net statement are bounded per
// requester: one that floods is answered with an error at once past the
// bound, its own release is still held back, and another requester's
// requests are held back up to its own bound, and its releases always,
// whatever the first one sent.
TEST_F(ServerTest, HeldBackRequestsAreBoundedPerRequesterAndReleasesAreNeverDropped) {
  // Module 2 never answers: nothing here carries queue 7, so both net statements wait until the
  // fake clock passes their deadline.
  MustRun("insert into module modnum ready values 2 1");  // asked first, never answers
  // The fake clock decides the deadline, so the waits cannot run out while the flood is being
  // queued.
  FakeClockSource clock;                                  // the pieces wait until the test lets them time out
  clock.Set(1000000, 5000);
  SetClockSource(&clock);
  // Two requesters, each with its cursor: the paging engine's handle and the
  // audio manager's.
  constexpr int kFlooding = kQueuePagedb, kOther = kQueueAudmdb;
  std::map<int, std::map<std::string, int>> got;  // requester's queue -> answer -> count
  auto serve_and_read = [&got] {
    {
      std::lock_guard<std::mutex> serving(g_serve_mutex);
      ProcessDBRequests();
    }
    for (int queue : {kFlooding, kOther}) {
      for (Message m = ReadQueue(queue); m.got; m = ReadQueue(queue)) ++got[queue][m.Text()];
    }
  };
  for (int queue : {kFlooding, kOther}) PutText(kQueueDatman, "1 net select count from zone", queue, 79);
  // Neither requester is answered; both wait on module 2.
  serve_and_read();
  EXPECT_TRUE(got.empty());
  // As many requests as one queue holds, in rounds a queue takes.
  for (int sent = 0; sent < kQueueMessageLimit; sent += 4096) {
    for (int i = 0; i < 4096; ++i) PutText(kQueueDatman, "1 select count from zone", kFlooding, 79);
    serve_and_read();
  }
  // Queued after the flood, yet held back and not refused.
  PutText(kQueueDatman, "1 unlockall", kFlooding, 79);
  // The other requester's plain requests, one past its own bound.
  for (int i = 0; i <= kMaxHeldBackRequests; ++i) PutText(kQueueDatman, "1 select count from zone", kOther, 79);
  PutText(kQueueDatman, "1 unlockall", kOther, 79);
  PutText(kQueueDatman, "1 reset", kOther, 79);
  serve_and_read();
  // Of the flood, kMaxHeldBackRequests were held back and every other request was refused at once.
  EXPECT_EQ(
      got[kFlooding],
      (std::map<std::string, int>{{std::string("1 ") + kTooManyHeldBack, kQueueMessageLimit - kMaxHeldBackRequests}}));
  EXPECT_EQ(got[kOther], (std::map<std::string, int>{{std::string("1 ") + kTooManyHeldBack, 1}}))
      << "the other requester's requests are refused while the first one floods";
  // The pieces time out; what was held back runs in order.
  clock.Advance(6);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (got[kOther].count("1 OK: cursor reset") == 0 && std::chrono::steady_clock::now() < end) serve_and_read();
  EXPECT_EQ(got[kFlooding], (std::map<std::string, int>{
                                {std::string("1 ") + kTooManyHeldBack, kQueueMessageLimit - kMaxHeldBackRequests},
                                {"1 ERROR: query timeout", 1},
                                {"1 0", kMaxHeldBackRequests},
                                {"1 OK: all locks released", 1}}));
  EXPECT_EQ(got[kOther], (std::map<std::string, int>{{std::string("1 ") + kTooManyHeldBack, 1},
                                                     {"1 ERROR: query timeout", 1},
                                                     {"1 0", kMaxHeldBackRequests},
                                                     {"1 OK: all locks released", 1},
                                                     {"1 OK: cursor reset", 1}}));
  SetClockSource(nullptr);
}

TEST_F(TwoModuleTest, NameLookupsAndStationQueriesReachTheOtherModule) {
  FakeModuleBus bus(&remote_);
  DBNameLookupRecord req{};
  req.flags = 1;
  strcpy(req.name, "ANN");
  req.exact = 1;
  req.device_type = 120;
  req.device_module = 79;
  req.device_port = 150;
  req.device_address = 1;
  MSGHDR h{};
  h.msgtype = MSG_NAME_LOOKUP;
  h.src_queue = kQueueSme;
  h.src_module = 79;
  h.dst_queue = kQueueDatman;
  // A lookup routed to module 5 goes through the bus, which also serves it. One for module 79 goes
  // to the local queue 8 and is served here.
  for (int module : {5, 79}) {
    h.dst_module = static_cast<uint8_t>(module);
    ASSERT_EQ(PrimaryDBService().Route(h, &req, sizeof req), 0);
    if (module == 79) ProcessDBRequests();
    Message m = ReadQueue(kQueueSme, 2000);
    ASSERT_TRUE(m.got) << module;
    EVTMSG e;
    memcpy(&e, m.body.data(), sizeof e);
    EXPECT_EQ(e.data2, module);
    EXPECT_EQ(m.h.src_module, module);
    EXPECT_EQ(m.h.dst_tag1, 150);
    if (module == 5) {
      EXPECT_EQ(e.type, kNameLookupStationFound);
      EXPECT_EQ(e.src_module, 5);
      EXPECT_EQ(e.src_line, 2);
      EXPECT_EQ(e.src_address, 3);
    } else {
      // ANN is only in module 5's database.
      EXPECT_EQ(e.type, kNameLookupNothingFound);  // the station is module 5's
    }
  }

  DBStationQueryRecord q{};
  q.result_event = 1315;
  q.device_module = 79;
  q.device_port = 7;
  q.device_address = 8;
  strcpy(q.text, "select count from zone");
  h.msgtype = MSG_SMDB_QUERY;
  h.dst_module = 5;
  ASSERT_EQ(PrimaryDBService().Route(h, &q, sizeof q), 0);
  Message m = ReadQueue(kQueueSme, 2000);
  ASSERT_TRUE(m.got);
  EXPECT_EQ(m.h.msgtype, MSG_SMDB_RESULT);
  EXPECT_EQ(m.h.src_module, 5);
  DBStationQueryRecord r;
  memcpy(&r, m.body.data(), sizeof r);
  // Module 5 has two zones; the record comes back with its event number unchanged.
  EXPECT_STREQ(r.text, "2");
  EXPECT_EQ(r.result_event, 1315);
}

}  // namespace

// Outside the anonymous namespace, but uses the same fixture. An error naming the procedure and
// its index shows that the service reached the procedure itself.
TEST_F(ServerTest, StoredProceduresAreReachedThroughTheService) {
  // Answered by the procedure itself, not by the "not available" fallback.
  EXPECT_STREQ(RunSMQuery("call TransmitterInfo 999"), "ERROR: TransmitterInfo error loading transmitter index 999");
  EXPECT_EQ(std::string(RunSMQuery("call NoSuchProcedure")).find("is not available"), std::string::npos);
}
