#include "pager/pager.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/db_context.h"
#include "database/db_init.h"
#include "database/db_save.h"
#include "database/db_server.h"
#include "platform/bitmap.h"
#include "platform/clock_source.h"
#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_queue.h"
#include "platform/hv_time.h"
#include "tests/harness/test_support.h"
#include "wire/message_types.h"

namespace {

using testing_support::SourcePath;
using testing_support::TempDir;

std::string ReadSource(const std::string& relative) {
  std::ifstream in(SourcePath(relative), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Out {
  MSGHDR h{};
  std::vector<uint8_t> body;
};

// Everything waiting on a queue.
std::vector<Out> Drain(int queue) {
  std::vector<Out> all;
  unsigned char buf[kMsgBufferSize];
  for (;;) {
    int n = hvReadMessage(queue, buf, sizeof buf);
    if (n < kMsgHeaderSize) return all;
    Out o;
    memcpy(&o.h, buf, sizeof o.h);
    o.body.assign(buf + kMsgHeaderSize, buf + n);
    all.push_back(o);
  }
}

// A readable line per output: "RF 1001 <text> A", "PH ...", "EM ...", "APP ...".
std::vector<std::string> Lines(const std::vector<Out>& outs) {
  std::vector<std::string> lines;
  for (const Out& o : outs) {
    if (o.h.msgtype == MSG_RF_PAGE || o.h.msgtype == MSG_PHONE_PAGE) {
      RFPAGE p;
      memcpy(&p, o.body.data(), sizeof p);
      lines.push_back(std::string(o.h.msgtype == MSG_RF_PAGE ? "RF " : "PH ") + std::to_string(p.number) + " " +
                      p.text + " " + p.priority);
    } else if (o.h.msgtype == MSG_EMAIL) {
      EMAIL e;
      memcpy(&e, o.body.data(), sizeof e);
      lines.push_back(std::string("EM ") + e.address + " [" + e.subject + "] " + e.body);
    } else if (o.h.msgtype == MSG_APP_PAGE) {
      AppPage a;
      memcpy(&a, o.body.data(), sizeof a);
      lines.push_back(std::string("APP ") + std::to_string(CountBits(a.apps, 256)) + " " + a.text);
    }
  }
  return lines;
}

NETEVTMSG Event(int code, int type, int device_class, int module, int port, int address, int side, int32_t time,
                const char* name, std::initializer_list<int> zones = {}) {
  NETEVTMSG m;
  memset(&m, 0, sizeof m);
  m.event.type = code;
  m.event.data1 = type;
  m.event.data2 = device_class;
  m.event.time = time;
  m.event.src_module = static_cast<uint8_t>(module);
  m.event.src_type = 115;
  m.event.src_line = static_cast<uint8_t>(port);
  m.event.src_address = static_cast<uint8_t>(address);
  m.event.side = static_cast<uint8_t>(side);
  m.event.side_letter = side == 0 ? 'A' : side == 1 ? 'B' : ' ';
  memcpy(m.event.name, name, strnlen(name, 8));
  for (int z : zones) SetBit(m.zones, z, 256);
  return m;
}

// Monday 13 November 2023, 00:00 and 10:00 (server clock, already local).
constexpr int64_t kMonday0 = 1699833600;
constexpr int64_t kMonday10 = kMonday0 + 10 * 3600;

// The demo database behind the real request service, served by a thread of
// the test; every statement that reaches queue 8 is recorded.
class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.emplace(dir_.path(), 79);
    clock_.Set(kMonday10, 1000);
    SetClockSource(&clock_);
    TIME_OFFSET.store(0);
    ASSERT_EQ(hvQueueInit(), 0);
    ASSERT_EQ(InitDatabaseService(), 0);
    dir_.Write("default.tbl", ReadSource("data/demo/default.tbl"));
    dir_.Write("volatile.tbl", ReadSource("data/demo/volatile.tbl"));
    ASSERT_EQ(DBInitialize(), 0);
    RefreshDelay.store(0);
    RefreshLimit.store(0);
  }
  void TearDown() override {
    StopServer();
    pager_.reset();
    FreeImplicitHandles();
    SetClockSource(nullptr);
    hvQueueInit();
    scope_.reset();
  }

  // The service reads queue 11 here: this thread takes each request from
  // queue 8, records it and hands it on, so that none is served unrecorded.
  static constexpr int kServedQueue = 11;
  void StartServer() {
    PrimaryDBService().MapQueue(kQueueDatman, kServedQueue);
    stop_ = false;
    server_ = std::thread([this] {
      const int fd = hvQueueNotifyFd(kQueueDatman);
      unsigned char buf[kMsgBufferSize];
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 20);
        hvQueueNotifyDrain(kQueueDatman);
        std::lock_guard<std::mutex> lock(db_mutex_);
        int n;
        std::vector<std::vector<uint8_t>> taken;
        while ((n = hvReadMessage(kQueueDatman, buf, sizeof buf)) >= kMsgHeaderSize) {
          taken.emplace_back(buf, buf + n);
          std::lock_guard<std::mutex> q(requests_mutex_);
          requests_.emplace_back(reinterpret_cast<char*>(buf + kMsgHeaderSize));
        }
        // The database held on purpose (as while the autosave writes its
        // image): the request named waits hold_ms_ before it is served.
        for (auto& m : taken) {
          if (hold_ms_ <= 0 || hold_on_.empty()) continue;
          const std::string text(reinterpret_cast<char*>(m.data() + kMsgHeaderSize));
          if (text.find(hold_on_) == std::string::npos) continue;
          hold_on_.clear();
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_));
        }
        for (auto& m : taken) hvSendMessage(kServedQueue, m.data(), static_cast<int>(m.size()));
        if (!taken.empty()) ProcessDBRequests();
      }
    });
  }
  // The next request that contains `needle` is served `ms` late (set before
  // StartServer).
  void HoldDatabase(const std::string& needle, int ms) {
    hold_on_ = needle;
    hold_ms_ = ms;
  }
  void StopServer() {
    if (!server_.joinable()) return;
    stop_ = true;
    server_.join();
    PrimaryDBService().MapQueue(kQueueDatman, kQueueDatman);
  }
  // A statement run on the database while the service is held.
  void Sql(const std::string& statement) {
    std::lock_guard<std::mutex> lock(db_mutex_);
    std::string r = RunSMQuery("%s", statement.c_str());
    ASSERT_EQ(r.rfind("OK:", 0), 0u) << statement << " -> " << r;
  }
  // Statements asked so far, and forgets them.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> q(requests_mutex_);
    std::vector<std::string> r;
    r.swap(requests_);
    return r;
  }
  bool Asked(const std::string& needle) {
    for (const std::string& r : Requests())
      if (r.find(needle) != std::string::npos) return true;
    return false;
  }

  // A started engine on the demo (the server thread runs).
  Pager& Start() {
    StartServer();
    pager_.emplace();
    char error[128] = {};
    EXPECT_EQ(pager_->Initialize(error, sizeof error), 0) << error;
    EXPECT_EQ(pager_->LoadTypes(), 0);
    Drain(kQueueEvtif);
    Drain(kQueueSme);
    Requests();
    return *pager_;
  }
  // Serves every pending job (idle passes without waiting) and returns the outputs.
  std::vector<std::string> Flush() {
    for (size_t i = 0, jobs = pager_->PendingCount(); i < jobs; ++i) pager_->send_pending();
    std::vector<Out> all = Drain(kQueueEvtif);
    std::vector<Out> apps = Drain(kQueueSme);
    all.insert(all.end(), apps.begin(), apps.end());
    return Lines(all);
  }
  void Feed(const NETEVTMSG& m) { pager_->HandleMessage(MSG_NETEVENT, &m, sizeof m); }

  TempDir dir_;
  DBContext db_;
  ScopedCurrentDB current_{&db_};
  std::optional<testing_support::ScopedWorkDir> scope_;
  FakeClockSource clock_;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::mutex db_mutex_;
  std::mutex requests_mutex_;
  std::vector<std::string> requests_;
  std::string hold_on_;
  int hold_ms_ = 0;
  std::optional<Pager> pager_;
};

// --- Client ------------------------------------------------------------------------------------

TEST_F(PagerTest, ConnectGivesHandleOneAndEveryStartQueryRunsWithoutError) {
  DebugCapture log;
  Pager& p = Start();
  EXPECT_EQ(p.handle.number, 1);
  // The exact settings block, the typo included; the access code is never logged.
  EXPECT_TRUE(log.Contains("\nPager Settings:\n\tBaseType       = A\n\tCOMP2Esc       = 0\n"));
  EXPECT_TRUE(log.Contains("\tSendEevice              = 1\n"));
  EXPECT_TRUE(log.Contains("DialPrefix = \"9\"\n"));
  EXPECT_EQ(p.capcode_mapping[0], 1001);
  EXPECT_EQ(p.capcode_mapping[5], 1006);
  EXPECT_EQ(p.capcode_mapping[6], -1);
  EXPECT_EQ(p.extension_mapping[3], 2202);
  EXPECT_STREQ(p.email_mapping[1].address, "maintenance@maplegrove.example");
  EXPECT_EQ(p.call_types[12].priority, 'B');
  EXPECT_STREQ(p.call_types[12].short_name, "Bath");
  EXPECT_TRUE(log.Contains("loaded 54 types for table faulttype (expected 106)\n"));

  // Every kind of job on the demo: no statement is refused.
  Feed(Event(kCallStart, 12, 4, 1, 1, 1, 0, kMonday10, "RB101", {1, 3}));     // station
  Feed(Event(kCallStart, 12, 5, 79, 1, 3, 2, kMonday10, "C-RB102", {1, 3}));  // transmitter
  Feed(Event(kFaultStart, 3, 0, 79, 0, 0, 2, kMonday10, "SERVER"));
  FOREIGNPAGE f{};
  f.foreign_index = 0;
  strcpy(f.text, "Door open");
  p.HandleMessage(MSG_FOREIGN_PAGE, &f, sizeof f);
  QuickPage q{};
  q.sender_kind = kPageSenderStaff;
  q.target_kind = kPageTargetGroupAndSecond;
  q.message_index = 1;
  q.original_sender = 1;
  strcpy(q.text, "Now");
  p.HandleMessage(MSG_QUICK_PAGE, &q, sizeof q);
  clock_.Set(kMonday0 + 465 * 60, 1000);  // 07:45: the scheduled messages
  p.generate_scheduled_messages();
  EXPECT_FALSE(log.Contains("query_db:")) << log.Text();
  EXPECT_FALSE(log.Contains("ERROR")) << log.Text();
  EXPECT_TRUE(log.Contains("generate_scheduled_messages message \"Handover in the day room\" ready to be sent\n"));
}

// The texts that read patients, locations, owners and detected places: every
// one of their statements runs on the demo, and each piece lands in the text.
TEST_F(PagerTest, PatientLocationAndOwnerTexts) {
  // Patient 20: a resident the demo does not have.
  Sql("insert into patient index name defaultlocation defaultside values 20 \"Mrs Green\" 12 0");
  Sql("insert into patientlocation patient location values 20 12");
  // The demo's bed sensor holds foreign device 0: the tag takes its place.
  Sql("delete from foreigndevice where index = 0");
  Sql("insert into foreigndevice index name devicetype location zones values 0 \"TAG-1\" 2 13 [1]");
  Sql("insert into deviceassignment deviceindex ownerindex devicetype ownertype values 0 20 4 2");
  Sql("update transmitter set patient = 20, location = 14, locationactive = 1 where index = 1");
  Sql("update hardwaredefinition set mobile = 1 where hwid = 103");
  Pager& p = Start();
  p.settings.pager_type = 0;
  p.settings.send_patients = 1;
  p.settings.send_detectedlocation = 1;
  p.settings.send_starttime = 0;
  DebugCapture log;
  struct Case {
    NETEVTMSG event;
    const char* text;
  };
  const Case cases[] = {
      // A fixed pull cord at the bathroom: its place and the patients there.
      {Event(kCallStart, 12, 5, 79, 1, 3, 2, kMonday10, "C-RB102", {1}),
       "CALL: Bath - C-RB102 Rose Ward bathroom 102, Mrs Green"},
      // A foreign tag owned by a patient: the patient, her place, where it was seen.
      {Event(kCallStart, 12, 6, 79, 100, 0, 2, kMonday10, "TAG-1", {1}),
       "CALL: Bath - TAG-1 Mrs Green, Rose Ward bathroom 102, detected at Rose Ward bathroom 104"},
  };
  for (const Case& c : cases) {
    Feed(c.event);
    std::vector<std::string> out = Flush();
    ASSERT_FALSE(out.empty()) << c.text;
    EXPECT_EQ(out.back(), std::string("RF 1003 ") + c.text + " B");
  }
  // A mobile pendant waits 15 s for its place, then pages with it.
  Feed(Event(kCallStart, 12, 5, 79, 1, 1, 2, kMonday10, "P-R102A", {1}));
  EXPECT_TRUE(Flush().empty());
  clock_.Set(kMonday10 + 15, 1000);
  p.regenerate_pages();
  std::vector<std::string> out = Flush();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(),
            "RF 1003 CALL: Bath - P-R102A Mrs Green, Rose Ward bathroom 102, detected at Rose Ward "
            "bathroom 106 B");
  EXPECT_FALSE(log.Contains("query_db:")) << log.Text();
  EXPECT_FALSE(log.Contains("ERROR")) << log.Text();
}

// A peer on queue 8 that answers from a script: each request gets the replies
// listed for it (handle number, text, whether its tags are the request's).
struct Reply {
  int handle;
  std::string text;
  bool same_tags = true;
  int delay_ms = 0;
  int module = 79;  // the module whose database answers
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::vector<Reply>> script) : script_(std::move(script)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    unsigned char buf[kMsgBufferSize];
    size_t next = 0;
    while (!stop_) {
      int n = hvWaitMessage(kQueueDatman, buf, sizeof buf, 20);
      if (n < kMsgHeaderSize) continue;
      MSGHDR h;
      memcpy(&h, buf, sizeof h);
      if (next >= script_.size()) continue;
      for (const Reply& r : script_[next]) {
        if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        char body[kMsgMaxBody];
        int len = snprintf(body, sizeof body, "%d %s", r.handle, r.text.c_str()) + 1;
        unsigned char out[kMsgBufferSize];
        MSGHDR o{};
        o.msgtype = MSG_DB_RESULT;
        o.datalen = static_cast<uint16_t>(len);
        o.src_queue = kQueueDatman;
        o.src_module = static_cast<uint8_t>(r.module);
        o.dst_queue = h.src_queue;
        o.dst_module = 79;
        o.dst_tag1 = r.same_tags ? h.src_tag1 : static_cast<uint8_t>(h.src_tag1 + 1);
        o.dst_tag2 = h.src_tag2;
        memcpy(out, &o, sizeof o);
        memcpy(out + kMsgHeaderSize, body, static_cast<size_t>(len));
        hvSendMessage(h.src_queue, out, kMsgHeaderSize + len);
      }
      ++next;
    }
  }
  std::vector<std::vector<Reply>> script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PagerClient, RepliesForOtherHandlesOrEarlierRequestsAreNeverTaken) {
  ASSERT_EQ(hvQueueInit(), 0);
  MyModule = 79;
  DebugCapture log;
  PagerDBHandle h;
  char result[kPagerReplySize];
  {
    ScriptedPeer peer({{{1, "1"}},
                       {{2, "\"other\" "}, {1, "\"other module\" ", true, 0, 1}, {1, "\"mine\" "}},
                       {{1, "\"stale\" ", false}, {1, "\"fresh\" "}}});
    // A patience of about 2 s, so that the wait below can run out.
    ASSERT_EQ(open_handle(&h, 79, kQueuePagedb, kPagerPollLimit), 0);
    EXPECT_EQ(h.number, 1);
    ASSERT_EQ(query_db(&h, "select a", result), 0);
    EXPECT_STREQ(result, "\"mine\" ");
    EXPECT_TRUE(log.Contains("receive_from_db: handle 1 received response for handle 2: \"other\" \n"));
    ASSERT_EQ(query_db(&h, "select b", result), 0);
    EXPECT_STREQ(result, "\"fresh\" ");
  }
  {
    // No reply: -2 after about two seconds; the reply that comes late is
    // never taken as the next query's answer. It comes late enough that a
    // busy machine's slow wake-up is not mistaken for waiting on it.
    ScriptedPeer peer({{{1, "\"late\" ", true, 5000}}, {{1, "\"right\" "}}});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(query_db(&h, "select slow", result), -2);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(4500));
    EXPECT_TRUE(log.Contains("query_db: error -1 from receive_from_db for query select slow\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5000) - waited + std::chrono::milliseconds(800));
    ASSERT_EQ(query_db(&h, "select next one", result), 0);
    EXPECT_STREQ(result, "\"right\" ");
  }
  {
    ScriptedPeer peer({{{1, "ERROR: no such table"}}});
    EXPECT_EQ(query_db(&h, "select x from nothing", result), -3);
    EXPECT_TRUE(log.Contains("query_db: ERROR: no such table for query select x from nothing\n"));
  }
  CloseComm(h.endpoint);
  hvQueueInit();
}

// --- Loaders -----------------------------------------------------------------------------------

TEST_F(PagerTest, NineteenPagerRowsFillSlotsInResultOrder) {
  Sql("delete from pager");
  for (int i = 0; i < 19; ++i) Sql("insert into pager capcode values " + std::to_string(3018 - i));
  Pager& p = Start();
  for (int i = 0; i < 19; ++i) EXPECT_EQ(p.capcode_mapping[i], 3018 - i) << i;  // the order rows were stored
  for (int i = 19; i < 256; ++i) EXPECT_EQ(p.capcode_mapping[i], -1) << i;
}

// The Pager table holds at most 256 rows: a peer that answers 257 shows
// the limit, over three batches.
TEST(PagerClient, MoreThan256CapcodesFail) {
  ASSERT_EQ(hvQueueInit(), 0);
  MyModule = 79;
  auto batch = [](int first, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(first + i) + " ";
    return text;
  };
  DebugCapture log;
  Pager p;
  {
    ScriptedPeer peer({{{1, "1"}}, {{1, batch(0, 90)}}, {{1, batch(90, 90)}}, {{1, batch(180, 77)}}, {{1, "EOF"}}});
    ASSERT_EQ(open_handle(&p.handle, 79, kQueuePagedb), 0);
    EXPECT_EQ(p.load_capcode_mapping(), -3);
  }
  EXPECT_TRUE(log.Contains("error in load_capcode_mapping: too many capcodes!\n"));
  EXPECT_EQ(p.capcode_mapping[255], 255);
  hvQueueInit();
}

// A bad type row fails the type load with the row's line (the paging thread
// then tries again while its fault stands). The database itself keeps short
// names to 8 characters, so a peer answers here.
struct BadTypeCase {
  std::vector<std::string> answers;  // calltype batch, then faulttype batch
  const char* line;
};

class BadTypeRows : public ::testing::TestWithParam<BadTypeCase> {};

TEST_P(BadTypeRows, FailTheTypeLoadWithTheRowsLine) {
  ASSERT_EQ(hvQueueInit(), 0);
  MyModule = 79;
  std::vector<std::vector<Reply>> script = {{{1, "1"}}};
  for (const std::string& a : GetParam().answers) script.push_back({{1, a}});
  DebugCapture log;
  Pager p;
  {
    ScriptedPeer peer(script);
    ASSERT_EQ(open_handle(&p.handle, 79, kQueuePagedb), 0);
    EXPECT_EQ(p.LoadTypes(), -1);
  }
  EXPECT_TRUE(log.Contains(GetParam().line)) << log.Text();
  hvQueueInit();
}

INSTANTIATE_TEST_SUITE_P(Rows, BadTypeRows,
                         ::testing::Values(BadTypeCase{{"12 \"Bathroom call\" \"NINECHARS\" \"B\" "},
                                                       "error: short name NINECHARS too big for table calltype\n"},
                                           BadTypeCase{{"EOF", "106 \"Odd fault\" \"Odd\" \"A\" "},
                                                       "error: bad index 106 for table faulttype\n"}));

// --- Thread ------------------------------------------------------------------------------------

TEST_F(PagerTest, UpdateDataKeepsOneRecordPerCallAndPagesEndsOnce) {
  Pager& p = Start();
  p.settings.automatic = 0;  // the list only
  DebugCapture log;
  const NETEVTMSG start = Event(kCallStart, 12, 4, 1, 1, 1, 0, kMonday10, "RB101");
  const NETEVTMSG end = Event(kCallEnd, 12, 4, 1, 1, 1, 0, kMonday10 + 5, "RB101");
  const NETEVTMSG other_side = Event(kCallStart, 12, 4, 1, 1, 1, 1, kMonday10, "RB101");
  pager_event unkept;
  // An end without a start.
  EXPECT_EQ(p.update_data(&end, &unkept), nullptr);
  EXPECT_TRUE(log.Contains("update_data: unable find match for resetting netevent\n"));
  // A start is stored; a second identical start overwrites it in place.
  pager_event* a = p.update_data(&start, &unkept);
  ASSERT_NE(a, nullptr);
  pager_event* b = p.update_data(&other_side, &unkept);
  EXPECT_EQ(p.ActiveCount(), 2);
  a->levels_paged = 3;
  EXPECT_EQ(p.update_data(&start, &unkept), a);
  EXPECT_TRUE(log.Contains("update_data: found unexpected match for new netevent, overwriting\n"));
  EXPECT_EQ(a->levels_paged, 0xffff);
  EXPECT_EQ(p.ActiveCount(), 2);
  EXPECT_EQ(p.linked_list, b);  // newest first, places kept
  // Its end returns a copy flagged as a reset and removes the stored one.
  pager_event* r = p.update_data(&end, &unkept);
  EXPECT_EQ(r, &unkept);
  EXPECT_EQ(r->reset, 1);
  EXPECT_EQ(p.ActiveCount(), 1);
  EXPECT_EQ(p.linked_list, b);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(b->previous, nullptr);
  // A code that is no call or fault.
  NETEVTMSG odd = start;
  odd.event.type = 311;
  EXPECT_EQ(p.update_data(&odd, &unkept), nullptr);
  EXPECT_TRUE(
      log.Contains("ERROR: unrecognized event type 311 in event_to_data\n"
                   "ERROR: problem in event_to_data, ignoring message!\n"));
  EXPECT_EQ(p.ActiveCount(), 1);
  // A record of the wrong length never reaches the list.
  p.HandleMessage(MSG_NETEVENT, &start, sizeof start - 1);
  EXPECT_TRUE(log.Contains("pager: message type 1 with a body of 72 bytes (not 73) dropped\n"));
  // With automatic paging off nothing is paged.
  Feed(Event(kCallStart, 12, 4, 1, 1, 2, 0, kMonday10, "RB102", {1}));
  EXPECT_EQ(p.PendingCount(), 0u);
}

// Jobs queued without an idle pass are all kept and leave in order; only a
// backlog beyond kPendingOverload raises the overflow notice, once per job
// queued behind it.
TEST_F(PagerTest, QueuedJobsAreNeverLostAndOnlyARealBacklogRaisesOverflow) {
  Pager& p = Start();
  struct Case {
    int jobs;
    size_t notices;
  };
  const Case cases[] = {{65, 0}, {100, 0}, {kPendingOverload, 0}, {kPendingOverload + 2, 2}};
  for (const Case& c : cases) {
    DebugCapture log;
    pager_message job{};
    SetBit(job.pagers, 0, 256);
    job.priority = 'A';
    for (int i = 0; i < c.jobs; ++i) {
      snprintf(job.text, sizeof job.text, "job %d", i);
      p.queue_pending_message(&job);
    }
    EXPECT_EQ(p.pending.size(), static_cast<size_t>(c.jobs));
    std::vector<Out> notices = Drain(kQueueSme);
    ASSERT_EQ(notices.size(), c.notices) << c.jobs;
    for (const Out& n : notices) {
      EXPECT_EQ(n.h.msgtype, MSG_EVENT);
      EXPECT_EQ(n.h.dst_tag1, 0);
      EXPECT_EQ(n.h.dst_tag2, 0);
      ASSERT_EQ(n.body.size(), 40u);
      EVTMSG e;
      memcpy(&e, n.body.data(), sizeof e);
      EVTMSG expected;
      memset(&expected, 0, sizeof expected);
      expected.type = kPagingOverflow;
      expected.time = static_cast<int32_t>(kMonday10);
      expected.src_module = expected.dst_module = 79;
      expected.src_type = expected.dst_type = 100;
      EXPECT_EQ(memcmp(&e, &expected, sizeof e), 0);
    }
    EXPECT_EQ(log.Contains("pager pending count: OVERFLOW\nSENDING A PAGING OVERFLOW EVENT\n"), c.notices > 0);
    std::vector<std::string> out = Flush();
    ASSERT_EQ(out.size(), static_cast<size_t>(c.jobs));
    for (int i = 0; i < c.jobs; ++i) ASSERT_EQ(out[i], "RF 1001 job " + std::to_string(i) + " A");
  }
  // A job for nobody is never queued.
  pager_message empty{};
  p.queue_pending_message(&empty);
  EXPECT_EQ(p.PendingCount(), 0u);
}

// A hundred calls in one burst (more than the 64 jobs a fixed ring held):
// each one's first page, each re-page round and each reset reach the pagers.
TEST_F(PagerTest, HundredCallsInOneBurstArePagedRepagedAndResetEveryOne) {
  Pager& p = Start();
  constexpr int kCalls = 100;
  auto name = [](int i) {
    char n[9];
    snprintf(n, sizeof n, "B-%03d", i);
    return std::string(n);
  };
  auto event = [&](int code, int i) { return Event(code, 12, 5, 79, 2, i, 2, kMonday10, name(i).c_str(), {1}); };
  // Pages to the first Rose Ward pager, by call: how many, and how many resets.
  auto count = [&](const std::vector<std::string>& out, bool reset) {
    std::map<std::string, int> pages;
    for (const std::string& line : out) {
      if (line.rfind("RF 1001 ", 0) != 0 || (line.find("RESET:") != std::string::npos) != reset) continue;
      const size_t at = line.find("B-");
      if (at != std::string::npos) ++pages[line.substr(at, 5)];
    }
    return pages;
  };
  auto expect_each_once = [&](const std::map<std::string, int>& pages, const char* what) {
    EXPECT_EQ(pages.size(), static_cast<size_t>(kCalls)) << what;
    for (int i = 0; i < kCalls; ++i) {
      auto it = pages.find(name(i));
      EXPECT_TRUE(it != pages.end() && it->second == 1) << what << " " << name(i);
    }
  };
  for (int i = 0; i < kCalls; ++i) Feed(event(kCallStart, i));
  expect_each_once(count(Flush(), false), "first page");
  EXPECT_TRUE(Drain(kQueueSme).empty());  // no overflow
  for (int round = 1; round <= 2; ++round) {
    clock_.Set(kMonday10 + round * p.settings.regeneration_interval, 1000 + round * p.settings.regeneration_interval);
    p.regenerate_pages();
    expect_each_once(count(Flush(), false), round == 1 ? "first re-page" : "second re-page");
  }
  for (int i = 0; i < kCalls; ++i) Feed(event(kCallEnd, i));
  expect_each_once(count(Flush(), true), "reset");
  EXPECT_EQ(p.ActiveCount(), 0);
  EXPECT_TRUE(Drain(kQueueSme).empty());
}

// Puts one record on the paging thread's queue 13, as the state processor
// does; false when the queue refuses it.
bool QueueForPager(int msgtype, const void* body, int length) {
  unsigned char message[kMsgBufferSize];
  MSGHDR h{};
  h.msgtype = static_cast<uint8_t>(msgtype);
  h.datalen = static_cast<uint16_t>(length);
  h.src_queue = kQueueSme;
  h.src_module = 79;
  h.dst_queue = kQueuePage;
  h.dst_module = 79;
  memcpy(message, &h, kMsgHeaderSize);
  memcpy(message + kMsgHeaderSize, body, static_cast<size_t>(length));
  return hvSendMessage(kQueuePage, message, kMsgHeaderSize + length) == 0;
}

void SendToPager(int msgtype, const void* body, int length) { ASSERT_TRUE(QueueForPager(msgtype, body, length)); }

// Standing calls due for a re-page: a new call's first page and a reset go
// out before the re-pages, even those made before they came; a round of
// re-pages being made stops for a call that waits on queue 13; the re-pages
// keep the order they were made in, and each goes once. A call's own re-page
// still waiting goes before its reset.
TEST_F(PagerTest, FirstPagesAndResetsGoBeforeDueRepages) {
  Pager& p = Start();
  p.settings.send_starttime = 0;
  constexpr int kStanding = 40;
  auto name = [](int i) {
    char n[9];
    snprintf(n, sizeof n, "B-%03d", i);
    return std::string(n);
  };
  auto event = [&](int code, int i) { return Event(code, 12, 5, 79, 2, i, 2, kMonday10, name(i).c_str(), {1}); };
  for (int i = 0; i < kStanding; ++i) Feed(event(kCallStart, i));
  ASSERT_EQ(Flush().size(), static_cast<size_t>(kStanding) * 5);  // three pagers, a phone, an e-mail each
  // The pages to the first Rose Ward pager, in the order they leave, as
  // "CALL B-007" or "RESET B-007", while the engine runs pass by pass.
  auto run = [&] {
    std::vector<std::string> order;
    // Until two passes in a row leave nothing to do.
    for (int pass = 0, idle = 0; pass < 5000 && idle < 2; ++pass) {
      p.RunPass(0);
      idle = p.PendingCount() == 0 && hvQueueCount(kQueuePage) == 0 ? idle + 1 : 0;
      for (const std::string& line : Lines(Drain(kQueueEvtif))) {
        if (line.rfind("RF 1001 ", 0) != 0) continue;
        const size_t at = line.find("B-");
        if (at == std::string::npos) continue;
        order.push_back(std::string(line.find("RESET:") != std::string::npos ? "RESET " : "CALL ") +
                        line.substr(at, 5));
      }
    }
    return order;
  };

  // A re-page round is made, then call 40 starts and call 0 ends.
  clock_.Set(kMonday10 + p.settings.regeneration_interval, 1000 + p.settings.regeneration_interval);
  p.regenerate_pages();
  EXPECT_EQ(p.PendingCount(), static_cast<size_t>(kStanding));
  const NETEVTMSG fresh = event(kCallStart, kStanding);
  const NETEVTMSG end = event(kCallEnd, 0);
  SendToPager(MSG_NETEVENT, &fresh, sizeof fresh);
  SendToPager(MSG_NETEVENT, &end, sizeof end);
  std::vector<std::string> order = run();
  // The re-pages were made newest call first: 39 down to 0; call 0's own
  // re-page goes with its reset.
  std::vector<std::string> expected = {"CALL B-040", "CALL B-000", "RESET B-000"};
  for (int i = kStanding - 1; i >= 1; --i) expected.push_back("CALL " + name(i));
  EXPECT_EQ(order, expected);

  // The next round, with a call already waiting when it begins: no re-page
  // is made before that call is paged, then each standing call once.
  clock_.Set(kMonday10 + 2 * p.settings.regeneration_interval, 1000 + 2 * p.settings.regeneration_interval);
  const NETEVTMSG another = event(kCallStart, kStanding + 1);
  SendToPager(MSG_NETEVENT, &another, sizeof another);
  p.regenerate_pages();
  EXPECT_EQ(p.PendingCount(), 0u);
  order = run();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "CALL B-041");
  expected = {"CALL B-041", "CALL B-040"};
  for (int i = kStanding - 1; i >= 1; --i) expected.push_back("CALL " + name(i));
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(Drain(kQueueSme).empty());  // no overflow
}

// --- Start-up ----------------------------------------------------------------------------------

// The paging thread as wardserver runs it, on the demo behind the test's
// database service, until Stop.
class PagerThread {
 public:
  explicit PagerThread(const PagerStartSettings& settings) : settings_(settings) {
    MyModule = 79;
    ShuttingDown = 0;
    StartupPager = 1;
    thread_ = std::thread([this] { pager_main(&settings_); });
  }
  ~PagerThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    ShuttingDown = 1;
    hvWakeAllReaders();
    thread_.join();
    ShuttingDown = 0;
    StartupPager = 0;
  }

 private:
  PagerStartSettings settings_;
  std::thread thread_;
};

// Sends one record to the paging thread's queue (as the state processor or
// the event interface does) and waits for a page to `to` ("RF 1001 ") that
// holds `needle`; the notices to the central device come back in *central.
bool SentAndPaged(int msgtype, const void* body, int length, const std::string& to, const std::string& needle,
                  std::vector<int>* central) {
  if (!QueueForPager(msgtype, body, length)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool paged = false;
  while (!paged && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : Lines(Drain(kQueueEvtif)))
      if (line.rfind(to, 0) == 0 && line.find(needle) != std::string::npos) paged = true;
    for (const Out& o : Drain(kQueueSme)) {
      EVTMSG e;
      if (o.h.msgtype != MSG_EVENT || o.body.size() != sizeof e) continue;
      memcpy(&e, o.body.data(), sizeof e);
      central->push_back(e.type);
    }
    if (!paged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return paged;
}

// The pull cord of Rose Ward bathroom 102 and its page to the ward's first pager.
bool PullCordPaged(std::vector<int>* central) {
  const NETEVTMSG start = Event(kCallStart, 12, 5, 79, 1, 3, 2, kMonday10, "C-RB102", {1, 3});
  return SentAndPaged(MSG_NETEVENT, &start, sizeof start, "RF 1001 ", "C-RB102", central);
}

// A database that answers one start-up query three seconds late (past the
// two seconds a reply usually takes): the reply is awaited, the server lives
// on, paging runs and no fault is raised.
class SlowStartReply : public PagerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SlowStartReply, IsAwaitedAndPagingRuns) {
  DebugCapture log;
  HoldDatabase(GetParam(), 3000);
  StartServer();
  PagerThread thread{PagerStartSettings{}};
  std::vector<int> central;
  EXPECT_TRUE(PullCordPaged(&central)) << log.Text();
  thread.Stop();
  EXPECT_TRUE(central.empty());
  EXPECT_TRUE(log.Contains("query_db: reply after ")) << log.Text();
  EXPECT_FALSE(log.Contains("paging cannot run")) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Queries, SlowStartReply,
                         ::testing::Values("connect", "from pagersettings", "from phonesettings",
                                           "quickselect capcode from pager"));

// A type load that fails (its reply later than the start-up wait) leaves
// paging off only until the next try: meanwhile the central server's fault
// stands, and the call that came meanwhile is paged once paging runs.
TEST_F(PagerTest, FailedTypeLoadIsRetriedWhileAFaultStands) {
  DebugCapture log;
  HoldDatabase("quickselect faulttype", 2500);
  StartServer();
  PagerStartSettings settings;
  settings.reply_wait_ms = 1000;
  settings.first_retry_ms = 500;
  PagerThread thread{settings};
  std::vector<int> central;
  EXPECT_TRUE(PullCordPaged(&central)) << log.Text();
  EXPECT_EQ(central, (std::vector<int>{kPagingDown, kPagingUp}));
  EXPECT_TRUE(
      log.Contains("pager: unable to load the call, fault or hardware types; paging cannot run, start tried "
                   "again in 500 ms\n"))
      << log.Text();
  // A manual page for staff 6 of Oak Ward goes out too (pager 1005).
  PAGEMSG page{};
  strcpy(page.text, "Please come to Oak 203");
  SetBit(page.staff, 6, 256);
  memset(page.staff_types, 0xff, sizeof page.staff_types);
  page.priority = 'C';
  EXPECT_TRUE(SentAndPaged(MSG_PAGE, &page, sizeof page, "RF 1005 ", "Oak 203", &central)) << log.Text();
  thread.Stop();
}

// The start retry never gives up: with its wait at the longest from the
// second try on, tries go on at that wait until the database answers.
TEST_F(PagerTest, StartRetryGoesOnAtTheLongestWait) {
  DebugCapture log;
  HoldDatabase("quickselect faulttype", 3000);
  StartServer();
  PagerStartSettings settings;
  settings.reply_wait_ms = 400;
  settings.first_retry_ms = 100;
  settings.max_retry_ms = 200;
  PagerThread thread{settings};
  std::vector<int> central;
  EXPECT_TRUE(PullCordPaged(&central)) << log.Text();
  thread.Stop();
  EXPECT_EQ(central, (std::vector<int>{kPagingDown, kPagingUp}));
  // Tried again at the longest wait more than once before it ran.
  const std::string text = log.Text();
  const std::string at_longest = "start tried again in 200 ms\n";
  size_t tries = 0;
  for (size_t at = text.find(at_longest); at != std::string::npos; at = text.find(at_longest, at + 1)) ++tries;
  EXPECT_GE(tries, 2u) << text;
}

// Once paging runs, a reply later than the 2 s a reply usually takes (the
// database held by a long statement or the autosave) is awaited: the call's
// first page goes as soon as it comes, with the same text and recipients as
// on a database that answers at once.
class SlowReplyWhilePaging : public PagerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SlowReplyWhilePaging, IsAwaitedAndThePageGoesWhole) {
  HoldDatabase(GetParam(), 3000);
  Pager& p = Start();
  p.settings.pager_type = 0;
  p.settings.send_starttime = 0;
  DebugCapture log;
  const NETEVTMSG cord = Event(kCallStart, 12, 5, 79, 1, 3, 2, kMonday10, "C-RB102", {1, 3});
  Feed(cord);
  const std::vector<std::string> held = Flush();
  EXPECT_TRUE(log.Contains("query_db: reply after ")) << log.Text();
  EXPECT_FALSE(log.Contains("ERROR")) << log.Text();
  EXPECT_FALSE(log.Contains("query error")) << log.Text();
  EXPECT_NE(std::find(held.begin(), held.end(), "RF 1001 CALL: Bath - C-RB102 Rose Ward bathroom 102 B"), held.end());
  // The same call again on a database that answers at once.
  Feed(cord);
  EXPECT_EQ(Flush(), held);
}

INSTANTIATE_TEST_SUITE_P(Queries, SlowReplyWhilePaging,
                         ::testing::Values("select hwtype patient location from transmitter",
                                           "quickselect bitstate( callfilter", "from shift",
                                           "from assignment where assigntype = 1",
                                           "quickselect deviceindex from deviceassignment"));

// A database silent past the engine's patience (shortened here) fails the
// job, with its log line and the paging fault; its next answer ends the fault
// and the call, never paged, is paged then.
TEST_F(PagerTest, SilentDatabaseFailsTheJobWithThePagingFaultUntilItAnswers) {
  StartServer();
  pager_.emplace();
  Pager& p = *pager_;
  char error[128] = {};
  ASSERT_EQ(p.Start(1000, error, sizeof error), 0) << error;
  Drain(kQueueEvtif);
  Drain(kQueueSme);
  auto central = [] {
    std::vector<int> codes;
    for (const Out& o : Drain(kQueueSme)) {
      EVTMSG e;
      if (o.h.msgtype != MSG_EVENT || o.body.size() != sizeof e) continue;
      memcpy(&e, o.body.data(), sizeof e);
      codes.push_back(e.type);
    }
    return codes;
  };
  StopServer();  // nothing answers queue 8 now
  DebugCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  Feed(Event(kCallStart, 12, 5, 79, 1, 3, 2, kMonday10, "C-RB102", {1, 3}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(p.PendingCount(), 0u);
  EXPECT_TRUE(log.Contains("query_db: no reply from the database in 1000 ms, paging fails until it answers\n"))
      << log.Text();
  EXPECT_EQ(central(), (std::vector<int>{kPagingDown}));

  StartServer();  // it answers again
  p.regenerate_pages();
  EXPECT_EQ(central(), (std::vector<int>{kPagingUp}));
  EXPECT_TRUE(log.Contains("query_db: the database answers again, paging runs\n")) << log.Text();
  std::vector<std::string> out = Flush();
  ASSERT_FALSE(out.empty()) << log.Text();
  EXPECT_NE(out.back().find("C-RB102"), std::string::npos) << out.back();
}

// --- Recipients --------------------------------------------------------------------------------

TEST_F(PagerTest, LevelsDueFollowTheIntervals) {
  Pager p;
  p.settings.secondary_interval = 60;
  p.settings.tertiary_interval = 120;
  for (int32_t& i : p.settings.intervals_4_to_8) i = 65535;
  p.settings.intervals_4_to_8[4] = 0;  // an interval of 0 is due at once
  struct Case {
    int elapsed;
    int levels;
  };
  for (const Case& c : {Case{0, 0x81}, Case{59, 0x81}, Case{60, 0x83}, Case{119, 0x83}, Case{120, 0x87}}) {
    EXPECT_EQ(p.get_levels(static_cast<int32_t>(kMonday10 - c.elapsed)), c.levels) << c.elapsed;
  }
}

TEST_F(PagerTest, StoredCallsArePagedAgainWhenDue) {
  Pager p;
  for (int32_t& i : p.settings.intervals_4_to_8) i = 65535;
  p.settings.tertiary_interval = 65535;
  struct Case {
    const char* name;
    int regenerate, secondary;
    int32_t mobile_index, since_start, since_page;  // seconds; since_page -1: never paged
    uint16_t levels_paged;
    bool due;
  };
  const Case cases[] = {
      {"located mobile, 14 s", 60, 65535, 7, 14, -1, 0xffff, false},
      {"located mobile, 15 s", 60, 65535, 7, 15, -1, 0xffff, true},
      {"never paged", 60, 65535, -1, 0, -1, 0xffff, true},
      {"59 s after its page", 60, 65535, -1, 59, 59, 1, false},
      {"60 s after its page", 60, 65535, -1, 60, 60, 1, true},
      {"Regenerate 0 never repeats", 0, 65535, -1, 10000, 10000, 1, false},
      {"Regenerate 0, level 2 due", 0, 60, -1, 60, 60, 1, true},
      {"level 2 already paged", 0, 60, -1, 70, 10, 3, false},
  };
  for (const Case& c : cases) {
    p.settings.regeneration_interval = c.regenerate;
    p.settings.secondary_interval = c.secondary;
    pager_event e;
    e.mobile_index = c.mobile_index;
    e.start_time = static_cast<int32_t>(kMonday10 - c.since_start);
    e.last_page_time = c.since_page < 0 ? -1 : static_cast<int32_t>(kMonday10 - c.since_page);
    e.levels_paged = c.levels_paged;
    EXPECT_EQ(p.needs_paging(&e), c.due) << c.name;
  }
}

TEST_F(PagerTest, OvernightShiftBelongsToItsStartDay) {
  Sql("delete from shift");
  Sql("insert into shift index weekdays starttime endtime values 5 [1] 1320 360");
  Pager& p = Start();
  struct Case {
    int64_t time;
    bool active;
  };
  const Case cases[] = {{kMonday10 + 13 * 3600, true},            // Monday 23:00
                        {kMonday10 + 19 * 3600 + 59 * 60, true},  // Tuesday 05:59
                        {kMonday10 - 5 * 3600, false}};           // Monday 05:00
  for (const Case& c : cases) {
    clock_.Set(c.time, 1000);
    page_filter f{};
    ASSERT_EQ(p.load_active_shifts(&f), 0);
    EXPECT_EQ(TestBit(f.active_shifts, 5, 256) == 1, c.active) << c.time;
  }
}

TEST_F(PagerTest, StationCallAsksItsStationThenItsZones) {
  Start();
  Feed(Event(kCallStart, 12, 4, 1, 0, 5, 0, kMonday10, "R105", {3}));
  std::vector<std::string> asked = Requests();
  std::string all;
  for (const std::string& r : asked) all += r + "\n";
  EXPECT_NE(all.find("where assigntype = 0 and assignindex = 534\n"), std::string::npos) << all;
  EXPECT_NE(all.find("where assigntype = 1 and assignindex in [#08" + std::string(62, '0') + "]\n"), std::string::npos)
      << all;
  EXPECT_LT(all.find("assignindex = 534"), all.find("assignindex in [#08"));
}

TEST_F(PagerTest, RecipientsByRowRulesAndLevels) {
  Pager& p = Start();
  // Zone 1 by day: the Rose Ward team (staff 0-4, 11): pagers 1001, 1002,
  // 1003, the phone of staff 2 and the e-mail of staff 0.
  Feed(Event(kCallStart, 12, 4, 1, 1, 1, 0, kMonday10, "RB101", {1}));
  std::vector<std::string> out = Flush();
  ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0].rfind("EM rose.charge@maplegrove.example [CALL: Bath", 0), 0u) << out[0];
  EXPECT_EQ(out[1].rfind("PH 2101 CALL: Bath", 0), 0u) << out[1];
  EXPECT_EQ(out[2].rfind("RF 1001 ", 0), 0u);
  EXPECT_EQ(out[3].rfind("RF 1002 ", 0), 0u);
  EXPECT_EQ(out[4].rfind("RF 1003 ", 0), 0u);
  // Inactive staff get nothing, even named in a manual page.
  Sql("update staff set active = 0 where index = 0");
  PAGEMSG page{};
  strcpy(page.text, "Hello");
  SetBit(page.staff, 0, 256);
  SetBit(page.staff, 1, 256);
  FillBitMap(page.staff_types, 256);
  page.priority = 'B';
  p.HandleMessage(MSG_PAGE, &page, sizeof page);
  out = Flush();
  // (the app page travels on its own queue, read last here)
  EXPECT_EQ(out, (std::vector<std::string>{"RF 1002 Hello B", "APP 1 Hello"}));
  // A row with StaffType 2 reaches every active staff member with a device.
  Sql("insert into assignment index assigntype stafftype assignindex staffindex level shiftindex filterindex "
      "faultfilterindex pageresets values 20 2 2 0 0 1 0 0 255 0");
  Feed(Event(kCallStart, 12, 4, 2, 0, 1, 0, kMonday10, "OB101"));
  out = Flush();
  EXPECT_EQ(out.size(), 8u) << ::testing::PrintToString(out);  // 1 e-mail (staff 10), 2 phones, 5 pagers
}

TEST_F(PagerTest, NeverPagedResetReachesPageResetRowsOnEveryLevel) {
  Pager& p = Start();
  // A pendant made mobile: its start waits 15 s, its end comes before.
  Sql("update hardwaredefinition set mobile = 1 where hwid = 103");
  p.LoadTypes();
  Feed(Event(kCallStart, 12, 5, 79, 1, 0, 2, kMonday10, "P-R101A", {1}));
  EXPECT_EQ(p.PendingCount(), 0u);
  Requests();
  Feed(Event(kCallEnd, 12, 5, 79, 1, 0, 2, kMonday10 + 5, "P-R101A", {1}));
  std::vector<std::string> out = Flush();
  // Rows 0 and 1 (ward team day and evening, PageResets) with levels 255;
  // only the day shift is active.
  ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out);
  EXPECT_NE(out[2].find("RESET:"), std::string::npos) << out[2];
}

TEST_F(PagerTest, SecondaryLevelRepagesWhenDueBeforeRegenerate) {
  Pager& p = Start();
  p.settings.secondary_interval = 60;
  p.settings.regeneration_interval = 600;
  // Emergency in the Rose Ward: level 1 pages the team, level 2 the charge
  // nurses (row 5 covers zone 4) once 60 s have passed.
  Sql("update assignment set assignindex = 1 where index = 5");
  Feed(Event(kCallStart, 11, 4, 1, 1, 1, 0, kMonday10, "RB101", {1}));
  EXPECT_EQ(Flush().size(), 5u);
  clock_.Set(kMonday10 + 59, 1000);
  p.regenerate_pages();
  EXPECT_TRUE(Flush().empty());
  clock_.Set(kMonday10 + 60, 1000);
  DebugCapture log;
  p.regenerate_pages();
  EXPECT_TRUE(log.Contains("regenerating an automatic page\n"));
  std::vector<std::string> out = Flush();
  // Team again and now staff 5 (pager 1004) as charge nurse.
  EXPECT_EQ(out.size(), 6u) << ::testing::PrintToString(out);
  p.regenerate_pages();
  EXPECT_TRUE(Flush().empty());
}

// --- Outputs -----------------------------------------------------------------------------------

TEST(PagerText, WrapKeepsWordsOnTwentyColumnLines) {
  char out[400];
  wrap_message("CALL: BATHROOM WEST WING 12", out, sizeof out);
  EXPECT_STREQ(out, "CALL: BATHROOM   WEST WING 12");
  // No room to spare: nothing moves.
  std::string full(150, 'x');
  full += " ABCDEF";
  wrap_message(full.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), full);
}

TEST_F(PagerTest, AutomaticTextsAndNeverPagingTypes) {
  Pager& p = Start();
  p.settings.pager_type = 0;
  p.settings.send_location = 0;
  p.settings.send_patients = 0;
  p.settings.send_starttime = 0;
  p.settings.global_on = 0;
  Feed(Event(kCallStart, 12, 4, 1, 1, 1, 0, kMonday10, "RB101", {1}));
  std::vector<std::string> out = Flush();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "RF 1003 CALL: Bath - RB101 A B");
  // Start time, broken down without a zone.
  p.settings.send_starttime = 1;
  Feed(Event(kCallStart, 12, 4, 1, 1, 2, 0, 1700000000, "RB102", {1}));
  out = Flush();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "RF 1003 CALL: Bath - RB102 A [22:13] B");
  // PagerType 1: blank and short name padded together to 11.
  p.settings.pager_type = 1;
  p.settings.send_starttime = 0;
  Feed(Event(kCallEnd, 12, 4, 1, 1, 2, 0, 1700000000, "RB102", {1}));
  out = Flush();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "RF 1003 RESET: Bath      RB102 A [22:13] B");
  // A type whose PageEsc is 'X' never pages: start, re-page or end.
  p.call_types[13].priority = 'X';
  Feed(Event(kCallStart, 13, 4, 1, 1, 3, 0, kMonday10, "RB103", {1}));
  clock_.Set(kMonday10 + 4000, 1000);
  p.regenerate_pages();
  Feed(Event(kCallEnd, 13, 4, 1, 1, 3, 0, kMonday10, "RB103", {1}));
  out = Flush();
  EXPECT_FALSE(out.empty());  // the other stored calls are re-paged
  for (const std::string& line : out) EXPECT_EQ(line.find("RB103"), std::string::npos) << line;
}

TEST_F(PagerTest, PhonePagesCarryTheCallbackSuffix) {
  Pager& p = Start();
  struct Case {
    const char* text;
    const char* access;
    const char* expected;
  };
  std::string long_text(157, 'w');
  const Case cases[] = {
      {"Call ext: 5", "", "Call ext  5EXT:9#2010050*1"},
      {"Call EXT: 5", "55", "Call EXT  5EXT:955*#2010050*1"},
  };
  for (const Case& c : cases) {
    strcpy(p.phone_access, c.access);
    p.send_to_phone(2101, c.text, 'A', "#2010050*1", 0);
    std::vector<std::string> out = Lines(Drain(kQueueEvtif));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::string("PH 2101 ") + c.expected + " A");
  }
  DebugCapture log;
  p.phone_access[0] = '\0';
  p.send_to_phone(2101, long_text.c_str(), 'A', "#2010050*1", 0);
  std::vector<std::string> out = Lines(Drain(kQueueEvtif));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "PH 2101 " + std::string(157 - 15, 'w') + "EXT:9#2010050*1 A");
  EXPECT_TRUE(log.Contains("send_to_phone: truncating message to fit\n"));
}

TEST_F(PagerTest, GlobalCapcodeAndEchoToPhone) {
  Pager& p = Start();
  struct Case {
    int global_on;
    int echo;
    std::vector<int> pagers;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {1, 0, {0, 1, 2, 3, 4, 5}, {"RF 1999 m A"}},
      {1, 0, {0, 1}, {"RF 1001 m A", "RF 1002 m A"}},
      {1,
       1,
       {0, 1, 2, 3, 4, 5},
       {"PH 1001 m A", "RF 1001 m A", "PH 1002 m A", "RF 1002 m A", "PH 1003 m A", "RF 1003 m A", "PH 1004 m A",
        "RF 1004 m A", "PH 1005 m A", "RF 1005 m A", "PH 1006 m A", "RF 1006 m A"}},
  };
  p.settings.pager_type = 0;
  for (const Case& c : cases) {
    p.settings.global_on = c.global_on;
    p.settings.global_cap = 1999;
    p.settings.echo_to_phone_out = c.echo;
    pager_message job{};
    strcpy(job.text, "m");
    job.priority = 'A';
    for (int i : c.pagers) SetBit(job.pagers, i, 256);
    p.send_to_devices(&job);
    EXPECT_EQ(Lines(Drain(kQueueEvtif)), c.expected);
    EXPECT_EQ(CountBits(job.pagers, 256), 0);
  }
  // No Pager rows: even an e-mail-only job also goes to the global capcode.
  for (int32_t& c : p.capcode_mapping) c = -1;
  p.settings.echo_to_phone_out = 0;
  pager_message job{};
  strcpy(job.text, "m");
  job.priority = 'A';
  SetBit(job.emails, 0, 256);
  p.send_to_devices(&job);
  EXPECT_EQ(Lines(Drain(kQueueEvtif)),
            (std::vector<std::string>{"EM rose.charge@maplegrove.example [m] m", "RF 1999 m A"}));
}

// Quick pages: the sender and original-sender bytes are staff indexes, so
// the second recipient's apps join and the sending staff member's own apps
// leave. In the demo app 0 belongs to B. Lindqvist (staff 1).
TEST_F(PagerTest, QuickPagesReachTheirTargetsApps) {
  Pager& p = Start();
  p.settings.pager_type = 0;
  struct Case {
    const char* name;
    uint8_t sender_kind, target_kind, target_index, message_index, sender_index, original_sender;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // One staff member, the whole text: staff 1's pager and app.
      {"staff",
       kPageSenderMonitor,
       kPageTargetStaff,
       1,
       kQuickPageWholeText,
       0,
       0,
       {"RF 1002 Come now A", "APP 1 Come now"}},
      // A group with a second recipient (staff 1), canned message with subject.
      {"group and second",
       kPageSenderMonitor,
       kPageTargetGroupAndSecond,
       1,
       0,
       0,
       1,
       {"PH 2201 Please come to the nurses station A", "RF 1003 Please come to the nurses station A",
        "RF 1004 Please come to the nurses station A", "RF 1005 Please come to the nurses station A",
        "APP 1 Please come to the nurses station"}},
      // Staff 1 pages its own team: its own app is left out.
      {"sender's own app",
       kPageSenderStaff,
       kPageTargetGroup,
       0,
       kQuickPageWholeText,
       1,
       0,
       {"EM rose.charge@maplegrove.example [Come now] Come now", "PH 2101 Come now A", "RF 1001 Come now A",
        "RF 1002 Come now A", "RF 1003 Come now A"}},
  };
  for (const Case& c : cases) {
    QuickPage q{};
    q.sender_kind = c.sender_kind;
    q.target_kind = c.target_kind;
    q.target_index = c.target_index;
    q.message_index = c.message_index;
    q.sender_index = c.sender_index;
    q.original_sender = c.original_sender;
    q.time = 12345;
    memcpy(q.text, "Come now", 8);
    p.HandleMessage(MSG_QUICK_PAGE, &q, sizeof q);
    EXPECT_EQ(Flush(), c.expected) << c.name;
  }
  // A canned message that cannot be read makes no job.
  DebugCapture log;
  QuickPage q{};
  q.target_kind = kPageTargetAllStaff;
  q.message_index = 77;
  p.HandleMessage(MSG_QUICK_PAGE, &q, sizeof q);
  EXPECT_TRUE(log.Contains("error processing quick page message\n"));
  EXPECT_TRUE(Flush().empty());
}

// Manual and foreign pages blank what pagers cannot show; a foreign page's
// unknown priority pages as 'A'; a station callback reaches phones only.
TEST_F(PagerTest, ManualAndForeignPageTexts) {
  Pager& p = Start();
  p.settings.pager_type = 0;
  PAGEMSG page{};
  strcpy(page.text, "Bed 4*needs~help");
  SetBit(page.staff, 2, 256);  // C. Moreau: phone 2101
  SetBit(page.staff, 1, 256);  // B. Lindqvist: pager 1002, app 0
  FillBitMap(page.staff_types, 256);
  page.priority = 'C';
  page.callback = kPageCallbackStation;
  page.callback_module = 1;
  page.callback_port = 0;
  page.callback_address = 5;
  p.HandleMessage(MSG_PAGE, &page, sizeof page);
  EXPECT_EQ(Flush(), (std::vector<std::string>{"PH 2101 Bed 4 needs helpEXT:9#201005*1 C", "RF 1002 Bed 4 needs help C",
                                               "APP 1 Bed 4 needs help"}));
  // A foreign page reaches the rows for everything (and those of its zones).
  Sql("insert into assignment index assigntype stafftype assignindex staffindex level shiftindex filterindex "
      "faultfilterindex pageresets values 21 2 0 0 7 1 0 0 255 0");
  FOREIGNPAGE f{};
  f.foreign_index = 12;
  strcpy(f.text, "Door~open");
  f.priority = 'Z';
  p.HandleMessage(MSG_FOREIGN_PAGE, &f, sizeof f);
  EXPECT_EQ(Flush(), (std::vector<std::string>{"PH 2201 Door open A"}));
}

TEST_F(PagerTest, ScheduledMessageGoesOnceInItsMinute) {
  Pager& p = Start();
  clock_.Set(kMonday0 + 465 * 60, 1000);  // Monday 07:45:00
  for (int i = 0; i < 5; ++i) p.generate_scheduled_messages();
  clock_.Advance(59);
  p.generate_scheduled_messages();
  EXPECT_EQ(p.PendingCount(), 2u);
  std::vector<std::string> out = Flush();
  // Both ward teams (L. Fischer is in both, so pager 1003 twice).
  EXPECT_EQ(out.size(), 10u) << ::testing::PrintToString(out);
  clock_.Advance(1);  // 07:46
  p.generate_scheduled_messages();
  EXPECT_EQ(p.PendingCount(), 0u);
}

// "Round 0230" (02:30 Monday to Friday, to the Rose Ward team: three pagers,
// a phone, an e-mail address and the app, six pages) as the clock ticks, is
// set back and forward: each of its minutes is paged once; a step back pages
// nothing again, a step forward pages what it went over (within a day) once,
// at the step.
TEST_F(PagerTest, ScheduledMessagesFollowStepsOfTheClock) {
  Sql("insert into scheduledmessage index weekdays time stafftype staffindex message pageesc values 2 [1-5] 150 1 0 "
      "\"Round 0230\" \"B\"");
  Pager& p = Start();
  const auto at = [](int day, int hour, int minute, int second) {
    return kMonday0 + day * 86400 + hour * 3600 + minute * 60 + second;
  };
  struct Look {
    int64_t clock;
    int pages;  // Round 0230 pages then, of every kind
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"no step: the minutes tick by",
       {{at(0, 2, 28, 30), 0},
        {at(0, 2, 29, 0), 0},
        {at(0, 2, 29, 59), 0},
        {at(0, 2, 30, 0), 6},
        {at(0, 2, 30, 30), 0},
        {at(0, 2, 31, 0), 0}}},
      {"back 60 s after the pages, then forward again",
       {{at(0, 2, 29, 50), 0},
        {at(0, 2, 30, 5), 6},
        {at(0, 2, 31, 10), 0},
        {at(0, 2, 30, 10), 0},
        {at(0, 2, 30, 50), 0},
        {at(0, 2, 31, 45), 0},
        {at(0, 2, 32, 10), 0}}},
      {"forward over 02:30: paged at the step",
       {{at(0, 2, 29, 30), 0}, {at(0, 3, 29, 40), 6}, {at(0, 3, 30, 0), 0}, {at(0, 3, 31, 0), 0}}},
      {"forward over 02:30, then back before it",
       {{at(0, 2, 29, 30), 0},
        {at(0, 3, 29, 40), 6},
        {at(0, 2, 29, 45), 0},
        {at(0, 2, 30, 0), 0},
        {at(0, 3, 30, 10), 0}}},
      {"two days forward: the latest of three 02:30s only", {{at(0, 2, 29, 30), 0}, {at(2, 3, 0, 0), 6}}},
      {"a day and an hour forward", {{at(0, 2, 29, 30), 0}, {at(1, 3, 29, 30), 6}}},
      {"Friday to Saturday: Friday's over a day back, Saturday's not due",
       {{at(4, 2, 29, 30), 0}, {at(5, 2, 40, 0), 0}}},
      {"over Saturday's 02:30: not due", {{at(5, 2, 0, 0), 0}, {at(5, 3, 0, 0), 0}}},
      {"Sunday night to Monday 03:00", {{at(6, 23, 0, 0), 0}, {at(7, 3, 0, 0), 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p.last_scheduled_minute = kMinuteNone;
    p.clock_behind = false;
    int64_t raw = 1000;
    for (const Look& look : c.looks) {
      clock_.Set(look.clock, raw += 30);
      DebugCapture log;
      p.generate_scheduled_messages();
      p.generate_scheduled_messages();  // a second pass in the same second
      int pages = 0;
      for (const std::string& line : Flush())
        if (line.find("Round 0230") != std::string::npos) ++pages;
      EXPECT_EQ(pages, look.pages) << "at " << (look.clock - kMonday0) / 60 << " minutes: " << log.Text();
    }
  }
}

}  // namespace
