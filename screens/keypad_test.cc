// The keypad's dial string, the access rights and the typed clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "database/db_server.h"
#include "database/query.h"
#include "platform/bitmap.h"
#include "platform/debug_out.h"
#include "screens/keypad.h"
#include "screens/orderings.h"
#include "screens/screens_test_support.h"
#include "state/simu.h"
#include "wire/page_records.h"

namespace {

using screens_test::ScreensTest;

class KeypadTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    ResetAccessPasswordGuards();
    m_ = Monitor(5);
  }
  void Type(const std::string& keys, int limit = 37) {
    for (char k : keys) {
      Run(rtAppendDutyDialString, m_, static_cast<unsigned char>(k), limit);
      Run(rtValidateDialedTime, m_);
    }
  }
  std::string Dial() { return Data(m_)->keypad; }
  std::vector<int> Queued() {
    std::vector<int> out;
    EVTMSG e{};
    while (PollLocalEvent(&e) == 0) out.push_back(e.type);
    return out;
  }
  dbrec::Access* AddAccess(const char* password, bool all) {
    auto* a = Add<dbrec::Access>(db_, dbtable::Access);
    memcpy(a->Password, password, strnlen(password, sizeof a->Password));
    const uint8_t v = all ? 1 : 0;
    a->Master = a->Station = a->Transmitter = a->Zone = a->Patient = a->Staff = a->Clock = a->Redetect = a->Reporting =
        v;
    return a;
  }
  // Types the password on the display and checks it: 1291 right, 1292 not.
  int EnterPassword(Device* d, const char* password) {
    Run(rtClearDutyDialString, d);
    for (const char* k = password; *k != '\0'; ++k) Run(rtAppendDutyDialString, d, static_cast<unsigned char>(*k), 16);
    Run(rtCheckDialedAccessPassword, d);
    const std::vector<int> queued = Queued();
    EXPECT_EQ(queued.size(), 1u);
    return queued.empty() ? 0 : queued[0];
  }
  Device* m_ = nullptr;
};

TEST_F(KeypadTest, EachTypedClockDigitIsCheckedAgainstItsPosition) {
  struct Case {
    const char* keys;
    const char* kept;
  };
  const Case cases[] = {
      {"20251", "20251"},
      {"20252", "2025"},  // month tens 0-1
      {"2025123", "2025123"},
      {"20251231", "20251231"},  // day 31
      {"20251232", "2025123"},
      {"202502", "202502"},  // day ones 0-1 after 3
      {"2025132", "202512"},
      {"2025023", "2025023"},  // month ones 0-2 after 1; day tens 0-3
      {"2025024", "202502"},
      {"20250228", "20250228"},  // day tens above 3 refused
      {"202502283", "20250228"},
      {"2025022824", "202502282"},  // hour tens 0-2, hour ones 0-3 after 2
      {"20250228236", "2025022823"},
      {"202502282359", "202502282359"},
      {"2025022823599", "202502282359"},  // nothing past twelve
      {"A", ""},
      {"2025A", "2025"},  // digits only, at every position
      {"20251231235A", "20251231235"},
      {"2/", "2"},
  };
  for (const Case& c : cases) {
    Run(rtClearDutyDialString, m_);
    Type(c.keys);
    EXPECT_EQ(Dial(), c.kept) << c.keys;
  }
}

TEST_F(KeypadTest, TheTypedClockSetsTheCentralDeviceOrNothing) {
  struct Case {
    const char* digits;
    time_t expected;  // -1: nothing sent
  };
  const Case cases[] = {
      {"202501311230", 1738326600}, {"202502300800", DialedTime("202503020800")},  // 30 February is normalised
      {"197001010000", 0},          {"203801190314", 2147483640},
      {"203801190315", -1},  // past the 32-bit time field
      {"210001010000", -1},         {"196912312359", -1},
      {"20250131123", -1},
  };
  EXPECT_EQ(DialedTime("202503020800"), 1740902400);
  for (const Case& c : cases) {
    strcpy(Data(m_)->keypad, c.digits);
    Run(rtCheckDialedTime, m_);
    Run(rtSetDialedTime, m_);
    std::vector<EVTMSG> queued;
    EVTMSG e{};
    while (PollLocalEvent(&e) == 0) queued.push_back(e);
    const bool twelve = strlen(c.digits) == 12;
    ASSERT_EQ(queued.size(), (twelve ? 1u : 0u) + (c.expected >= 0 ? 1u : 0u)) << c.digits;
    if (twelve) {
      EXPECT_EQ(queued[0].type, 1309);
    }
    if (c.expected < 0) continue;
    const EVTMSG& set = queued.back();
    EXPECT_EQ(set.type, 306);
    EXPECT_EQ(set.time, c.expected) << c.digits;
    EXPECT_EQ(set.dst_module, 79);
    EXPECT_EQ(set.dst_type, 100);
    EXPECT_EQ(set.src_module, 0);
    EXPECT_EQ(set.data1, 0);
  }
}

TEST_F(KeypadTest, TheDialStringKeepsItsLimits) {
  Type("12345678", 4);
  EXPECT_EQ(Dial(), "1234");
  Run(rtClearDutyDialString, m_);
  for (int i = 0; i < 40; ++i) Run(rtAppendDutyDialString, m_, 'x', 200);
  EXPECT_EQ(Dial(), std::string(37, 'x')) << "37 characters whatever the limit";
  Run(rtBackspaceDutyDialString, m_);
  EXPECT_EQ(Dial().size(), 36u);
  Run(rtClearDutyDialString, m_);
  Run(rtBackspaceDutyDialString, m_);
  EXPECT_EQ(Dial(), "");
}

TEST_F(KeypadTest, RightsComeFromTheOpenRecordOrTheEnteredPassword) {
  const std::vector<std::pair<ActionFn, std::pair<int, int>>> checks = {
      {rtCheckAccessRedetect, {1295, 1296}}, {rtCheckAccessClock, {1297, 1298}},   {rtCheckAccessZone, {1299, 1300}},
      {rtCheckAccessMaster, {1301, 1302}},   {rtCheckAccessStation, {1303, 1304}}, {rtCheckAccessPatient, {1305, 1306}},
      {rtCheckAccessStaff, {1307, 1308}},
  };
  {
    // Everything open: no password is needed and every right is granted.
    DBContext db;
    ScopedCurrentDB scope(&db);
    auto* open = Add<dbrec::Access>(db, dbtable::Access);
    open->Master = open->Station = open->Transmitter = open->Zone = open->Patient = open->Staff = open->Clock =
        open->Redetect = open->Reporting = 1;
    Run(rtCheckAccessNeeded, m_);
    EXPECT_EQ(Queued(), std::vector<int>{1290});
    for (auto& [check, codes] : checks) {
      Run(check, m_);
      EXPECT_EQ(Queued(), std::vector<int>{codes.first});
    }
  }
  // A closed system: the password "4711" unlocks everything but the clock.
  AddAccess("", false);
  dbrec::Access* key = AddAccess("4711", true);
  key->Clock = 0;
  Run(rtCheckAccessNeeded, m_);
  EXPECT_EQ(Queued(), std::vector<int>{1289});
  for (auto& [check, codes] : checks) {
    Run(check, m_);
    EXPECT_EQ(Queued(), std::vector<int>{codes.second}) << "no password entered";
  }
  Type("9999");
  Run(rtCheckDialedAccessPassword, m_);
  EXPECT_EQ(Queued(), std::vector<int>{1292});
  Run(rtClearDutyDialString, m_);
  Type("4711");
  Run(rtCheckDialedAccessPassword, m_);
  EXPECT_EQ(Queued(), std::vector<int>{1291});
  Run(rtCopyAccessPassword, m_);
  Run(rtCheckAccessPasswordActive, m_);
  EXPECT_EQ(Queued(), std::vector<int>{1293});
  EXPECT_EQ(AccessPasswordActiveColor(m_, &machine_, 0), 0xFFFF00);
  for (auto& [check, codes] : checks) {
    Run(check, m_);
    EXPECT_EQ(Queued(), std::vector<int>{check == rtCheckAccessClock ? codes.second : codes.first});
  }
  Run(rtQueueEventIfAccessClockElse, m_, 2000, 2001);
  Run(rtQueueEventIfAccessMasterElse, m_, 2000, 2001);
  EXPECT_EQ(Queued(), (std::vector<int>{2001, 2000}));
  Run(rtClearAccessPassword, m_);
  Run(rtCheckAccessPasswordActive, m_);
  EXPECT_EQ(Queued(), std::vector<int>{1294});
  EXPECT_FALSE(AccessGranted(m_, kRightMaster)) << "the right goes with the password";
}

// Access passwords cannot be guessed at the speed of a script: after three
// wrong ones in a row a monitor checks the next only after a wait (1 s,
// doubling), the right one included; each other monitor keeps its own
// count. Every wrong entry is logged, never what was typed.
TEST_F(KeypadTest, WrongAccessPasswordsSlowTheMonitorsNextChecks) {
  AddAccess("", false);
  AddAccess("4711", true);
  Device* other = Monitor(6);
  auto enter = [this](Device* d, const char* password) { return EnterPassword(d, password); };
  constexpr int kRight = 1291, kWrong = 1292;
  DebugCapture log;
  EXPECT_EQ(enter(m_, "9991"), kWrong);
  EXPECT_EQ(enter(m_, "9992"), kWrong);
  EXPECT_EQ(log.Count("Access: wrong access password on "), 2) << log.Text();
  EXPECT_EQ(enter(m_, "9993"), kWrong);  // the third wrong one starts a wait
  EXPECT_TRUE(log.Contains("Access: wrong access password on 0:5, 3 in a row, next entry checked in 1 s\n"))
      << log.Text();
  EXPECT_EQ(enter(m_, "4711"), kWrong) << "the right password is not even compared during the wait";
  EXPECT_TRUE(log.Contains("Access: password entry on 0:5 refused, 1 s left of the wait after 3 wrong entries\n"))
      << log.Text();
  EXPECT_EQ(enter(other, "4711"), kRight) << "another monitor keeps its own count";
  clock_.Advance(1);
  EXPECT_EQ(enter(m_, "9994"), kWrong);
  clock_.Advance(1);
  EXPECT_EQ(enter(m_, "4711"), kWrong) << "the fourth wrong entry made the wait 2 s";
  clock_.Advance(1);
  EXPECT_EQ(enter(m_, "4711"), kRight);
  EXPECT_EQ(enter(m_, "9995"), kWrong) << "a right entry starts the count again";
  EXPECT_EQ(enter(m_, "4711"), kRight);
  for (const char* typed : {"9991", "9992", "9993", "9994", "9995", "4711"}) {
    EXPECT_FALSE(log.Contains(typed)) << typed;
  }
}

// A monitor's wait grows to 5 min and no further, and each whole 15 min
// without a wrong password takes one wrong entry off the count; the
// screen's answer to an entry refused during the wait says how long is
// left.
TEST_F(KeypadTest, AMonitorsWaitStopsAtFiveMinutesAndEachQuietQuarterHourForgivesOneWrongEntry) {
  AddAccess("", false);
  AddAccess("4711", true);
  DebugCapture log;
  auto wrong_logged = [&](int in_a_row, int wait) {
    return log.Contains("Access: wrong access password on 0:5, " + std::to_string(in_a_row) +
                        " in a row, next entry checked in " + std::to_string(wait) + " s\n");
  };
  auto answer = [this] {
    char out[kProviderTextSize] = {};
    EXPECT_EQ(AccessPasswordRefusal(m_, &machine_, out, 0), 0);
    return std::string(out);
  };
  // Wrong after wrong, each as soon as the last one's wait is over.
  const int waits[] = {0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  int wait = 0;
  for (int n = 1; n <= 14; ++n) {
    clock_.Advance(wait);
    EXPECT_EQ(EnterPassword(m_, "9999"), 1292);
    wait = waits[n - 1];
    EXPECT_TRUE(wrong_logged(n, wait)) << n << "\n" << log.Text();
    EXPECT_EQ(answer(), "Invalid Access Password.") << "a checked entry is wrong";
  }
  // During the 5-min wait the right password is not checked, and the
  // answer says so.
  const struct {
    int after_s;
    const char* answer;
  } refused[] = {{0, "Too many wrong passwords. Try again in 5 min."},
                 {14, "Too many wrong passwords. Try again in 4 min 46 s."},
                 {259, "Too many wrong passwords. Try again in 41 s."},
                 {299, "Too many wrong passwords. Try again in 1 s."}};
  int elapsed = 0;
  for (const auto& r : refused) {
    clock_.Advance(r.after_s - elapsed);
    elapsed = r.after_s;
    EXPECT_EQ(EnterPassword(m_, "4711"), 1292) << r.after_s;
    EXPECT_EQ(answer(), r.answer);
  }

  // Quiet times after the last wrong entry, then a wrong one: the count
  // goes down by one per whole quarter hour, never below none.
  constexpr int64_t kQuarter = 15 * 60 * 1000;
  const struct {
    int64_t quiet_ms;
    int in_a_row;
    int wait;
  } quiet[] = {{kQuarter - 1, 15, 300},     {kQuarter, 15, 300},         {3 * kQuarter, 13, 300},
               {4 * kQuarter + 1, 10, 128}, {2 * kQuarter - 1, 10, 128}, {96 * kQuarter, 1, 0}};
  int64_t since_last_wrong = elapsed * 1000LL;
  for (const auto& q : quiet) {
    clock_.AdvanceMilliseconds(q.quiet_ms - since_last_wrong);
    since_last_wrong = 0;
    log.Clear();
    EXPECT_EQ(EnterPassword(m_, "9999"), 1292);
    EXPECT_TRUE(wrong_logged(q.in_a_row, q.wait)) << q.quiet_ms << "\n" << log.Text();
  }
  EXPECT_EQ(EnterPassword(m_, "4711"), 1291) << "a day's quiet left one wrong one in the count: no wait";
}

// A guesser at one monitor: bursts of `burst` wrong passwords, each as soon
// as the wait before it is over, with `pause_ms` without a wrong one after
// each burst's last (burst 0: no pauses). Returns the passwords checked in
// 24 h.
class GuesserDayTest : public KeypadTest {
 protected:
  // One wrong password; the wait it starts in seconds, or -1 when it was
  // refused unchecked.
  int Guess() {
    DebugCapture log;
    EXPECT_EQ(EnterPassword(m_, "9999"), 1292);
    const std::string text = log.Text();
    constexpr std::string_view kNext = "next entry checked in ";
    const size_t at = text.find(kNext);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + kNext.size()));
  }
  int CheckedInADay(int burst, int64_t pause_ms) {
    ResetAccessPasswordGuards();
    constexpr int64_t kDayMs = 24LL * 3600 * 1000;
    int checked = 0;
    int in_burst = 0;
    for (int64_t t = 0; t < kDayMs;) {
      const int wait = Guess();
      EXPECT_GE(wait, 0) << "a guess came before its wait was over";
      ++checked;
      int64_t next = wait * 1000LL;
      if (burst > 0 && ++in_burst == burst) {
        next = std::max(next, pause_ms);
        in_burst = 0;
      }
      clock_.AdvanceMilliseconds(next);
      t += next;
    }
    return checked;
  }
};

// Pausing never buys a guesser more passwords a day than guessing on at the
// longest wait does (a quiet quarter hour gives back one cheap try, and
// that try costs the quarter hour), while a nurse who mistypes once a day
// never waits.
TEST_F(GuesserDayTest, PausingBuysNoMoreTriesADayAndAnOccasionalMistypeNeverWaits) {
  AddAccess("", false);
  AddAccess("4711", true);
  constexpr int64_t kQuarter = 15 * 60 * 1000;
  const int no_pauses = CheckedInADay(0, 0);
  // 12 tries in the first 511 s, then one every 5 min.
  EXPECT_LE(no_pauses, 300);
  printf("guesser, no pauses: %d passwords a day\n", no_pauses);
  const struct {
    int burst;
    int64_t pause_ms;
  } patterns[] = {{10, kQuarter},    {10, 2 * kQuarter}, {1, kQuarter},  {3, kQuarter},
                  {5, 3 * kQuarter}, {12, 4 * kQuarter}, {20, kQuarter}, {11, 11 * kQuarter}};
  for (const auto& p : patterns) {
    const int checked = CheckedInADay(p.burst, p.pause_ms);
    printf("guesser, %d then %lld min quiet: %d passwords a day\n", p.burst, static_cast<long long>(p.pause_ms / 60000),
           checked);
    EXPECT_LE(checked, no_pauses) << p.burst << " then " << p.pause_ms / 60000 << " min";
  }

  // A mistype a day for a month, never followed by the right password, and
  // a day that began with three in a row: no entry waits.
  ResetAccessPasswordGuards();
  for (int i = 0; i < 3; ++i) Guess();
  for (int day = 1; day <= 30; ++day) {
    clock_.AdvanceMilliseconds(96 * kQuarter);
    EXPECT_EQ(Guess(), 0) << "day " << day;
  }
  EXPECT_EQ(EnterPassword(m_, "4711"), 1291);
}

}  // namespace

// ---- quick pages

namespace {

const DeviceDef kPairedMonitorDef = {"test_paired_monitor", nullptr, nullptr, nullptr, 55};

class QuickPageTest : public KeypadTest {
 protected:
  void AddCentral() {
    auto* m = Add<dbrec::Module>(db_, dbtable::Module);
    m->Modnum = 79;
    m->Exists = 1;
  }
  static std::vector<QuickPage> Pages() {
    std::vector<QuickPage> out;
    for (const QueuedMessage& q : DrainQueue(kQueuePage)) {
      EXPECT_EQ(q.header.msgtype, MSG_QUICK_PAGE);
      EXPECT_EQ(q.header.dst_module, 79);
      EXPECT_EQ(q.header.dst_tag1, 0);
      EXPECT_EQ(q.header.dst_tag2, 0);
      QuickPage p{};
      EXPECT_EQ(q.body.size(), sizeof p);
      memcpy(&p, q.body.data(), std::min(q.body.size(), sizeof p));
      out.push_back(p);
    }
    return out;
  }
};

TEST_F(QuickPageTest, APairedMonitorPagesAsItsMaster) {
  DrainQueue(kQueuePage);
  auto* rec = Add<dbrec::Monitor>(db_, dbtable::Monitor);
  rec->Index = 6;
  rec->PairedModule = 12;
  rec->PairedIndex = 70;
  Device* paired = Monitor(6, &kPairedMonitorDef);
  Data(paired)->source = SavedSource{4, '<', 12, 1, 4, 2, "ROOM 14", ' '};
  Run(rtButtonData, paired, 3, 17);  // slot 3 lists staff member 17
  Run(rtSavePageTarget, paired, 3, 0);
  Run(rtButtonData, paired, 8, 42);  // slot 8 lists message 42

  Run(rtSendPage, paired, 8);
  EXPECT_TRUE(Pages().empty()) << "no central module: nothing is sent";
  AddCentral();
  DebugCapture log;
  Run(rtSendPage, paired, 8);
  Run(rtSendPage, paired, 50);  // not a slot
  std::vector<QuickPage> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  const uint8_t expected[16] = {1, 0, 17, 42, 70, 12, 0, 0};
  uint8_t bytes[sizeof(QuickPage)];
  memcpy(bytes, &pages[0], sizeof bytes);
  EXPECT_EQ(memcmp(bytes, expected, 8), 0);
  int32_t time;
  memcpy(&time, bytes + 8, 4);
  EXPECT_EQ(time, screens_test::kNow);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 12)), "ROOM 14");
  EXPECT_TRUE(
      log.Contains("SendPage: original sender 0, target type 0, target index 17, sender type 1, sender index 70, "
                   "sender mod 12, message index 42,  subject 'ROOM 14', sent to module 79\n"))
      << log.Text();

  // A typed page: the subject first, then the text; message index 255.
  Run(rtInitDialedPageWithSubject, paired);
  EXPECT_STREQ(Data(paired)->keypad, "ROOM 14 ");
  for (char c : std::string("help")) Run(rtAppendDutyDialString, paired, c, 37);
  Run(rtSendDialedPage, paired);
  pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].message_index, 255);
  EXPECT_EQ(std::string(pages[0].text, strnlen(pages[0].text, sizeof pages[0].text)), "ROOM 14 help");
}

TEST_F(QuickPageTest, AnAppOwnerPagingAGroupWithoutThemIsTheSecondRecipient) {
  AddCentral();
  DrainQueue(kQueuePage);
  ASSERT_EQ(std::string(RunSMQuery("insert into staffgroup index name staff values 2 \"Night\" [5]")).rfind("OK:", 0),
            0u);
  ASSERT_EQ(
      std::string(RunSMQuery("insert into deviceassignment ownertype ownerindex devicetype deviceindex values 0 9 5 %d",
                             AppIndex(kAppPort, 0)))
          .rfind("OK:", 0),
      0u);
  Device* app = App(0);
  Run(rtButtonData, app, 4, 2);
  Run(rtSavePageTarget, app, 4, 1);  // the group
  Run(rtSendDialedPage, app);
  std::vector<QuickPage> pages = Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].sender_kind, 2);
  EXPECT_EQ(pages[0].sender_index, 9);
  EXPECT_EQ(pages[0].target_kind, 3);
  EXPECT_EQ(pages[0].target_index, 2);
  EXPECT_EQ(pages[0].original_sender, 9);
}

}  // namespace

// ---- the orderings the lists are drawn from

namespace {

TEST(OrderingLabels, KeepTheirFormAndSize) {
  char checkin[kCheckInLabelSize];
  CheckInLabel(480, 1020, 0x3E, checkin);  // bits 1-5
  EXPECT_STREQ(checkin, "08:00-17:00 _MTWTF_");
  CheckInLabel(65535, 0, 0x7F, checkin);
  EXPECT_STREQ(checkin, "1092:15-00:00 SMTWT") << "cut, never past the label";
  char rounding[kRoundingLabelSize];
  RoundingLabel(420, 1140, 120, 0x41, rounding);
  EXPECT_STREQ(rounding, "07:00-19:00 (02:00) S_____S");
  RoundingLabel(65535, 65535, 65535, 0x7F, rounding);
  EXPECT_EQ(strlen(rounding), kRoundingLabelSize - 1u);
}

TEST_F(KeypadTest, OrderingsFollowTableOrderAndAreLogged) {
  for (int z : {7, 3, 200}) {
    auto* zone = Add<dbrec::Zone>(db_, dbtable::Zone);
    zone->ZoneID = static_cast<uint8_t>(z);
  }
  AddCallType(9, 10, 0);
  AddCallType(4, 10, 0);
  auto* c = Add<dbrec::CheckInTimes>(db_, dbtable::CheckInTimes);
  c->Index = 6;
  c->StartTime = 480;
  c->EndTime = 1020;
  c->WeekDays[0] = 0x3E;
  DebugCapture log;
  InitDefinitionOrderings();
  ASSERT_EQ(NumDefinedZones, 3);
  EXPECT_EQ(OrderingOfDefinedZones[0], 7);
  EXPECT_EQ(OrderingOfDefinedZones[2], 200);
  ASSERT_EQ(NumDefinedCallTypes, 2);
  EXPECT_EQ(OrderingOfDefinedCallTypes[0], 9);
  ASSERT_EQ(NumDefinedCheckInTimes, 1);
  EXPECT_EQ(OrderingOfDefinedCheckInTimes[0], 6);
  EXPECT_STREQ(RepresentationOfDefinedCheckInTimes[0], "08:00-17:00 _MTWTF_");
  EXPECT_EQ(NumDefinedRoundingSchedules, 0);
  for (const char* line :
       {"InitDefinedZoneOrdering: loaded 3 zones\n", "InitDefinedCallTypeOrdering: loaded 2 calltypes\n",
        "InitDefinedCheckInTimeOrderingAndRepresentation: loaded 1 checkin times\n",
        "InitDefinedRoundingScheduleOrderingAndRepresentation: loaded 0 rounding schedules\n"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_EQ(GetSimuHooks().init_definition_orderings, &InitDefinitionOrderings) << "built at start-up";
}

}  // namespace

// ---- dial by name

namespace {

TEST_F(KeypadTest, ANameIsLookedUpOnEveryReadyControllerAndCompletesWhenAllAnswered) {
  for (int module : {12, 30, 77, 79}) {
    auto* rec = Add<dbrec::Module>(db_, dbtable::Module);
    rec->Modnum = static_cast<uint8_t>(module);
    rec->Exists = 1;
    rec->Ready = 1;
  }
  DrainQueue(kQueueModbus);
  for (char c : std::string("ROOM14WEST")) Run(rtAppendDutyDialString, m_, c, 37);  // the saved name keeps eight
  Run(rtFindDutyDialTarget, m_);
  std::vector<QueuedMessage> out = DrainQueue(kQueueModbus);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header.msgtype, MSG_NAME_LOOKUP);
  EXPECT_EQ(out[0].header.dst_module, 255);
  EXPECT_EQ(out[0].header.dst_queue, kQueueDatman);
  DBNameLookupRecord request{};
  ASSERT_EQ(out[0].body.size(), sizeof request);
  memcpy(&request, out[0].body.data(), sizeof request);
  EXPECT_STREQ(request.name, "ROOM14WEST");
  EXPECT_EQ(request.exact, 1);
  EXPECT_EQ(request.device_module, 79);
  EXPECT_EQ(request.device_address, 5);
  EXPECT_EQ(CountBits(Data(m_)->module_map, 80), 2) << "modules 12 and 30; 77 and 79 never answer";

  auto answer = [&](int code, int module, int line) {
    EVTMSG e{};
    e.type = code;
    e.data2 = module;
    e.src_module = static_cast<uint8_t>(module);
    e.src_line = static_cast<uint8_t>(line);
    e.src_address = 4;
    CurrentEvent = &e;
    if (code == 347) Run(rtSaveDutyDialTarget, m_);
    Run(rtMarkDutyNameLookupResult, m_);
    CurrentEvent = nullptr;
  };
  DebugCapture log;
  answer(345, 90, 0);
  EXPECT_TRUE(log.Contains("MarkDutyNameLookupResult invalid module 90\n"));
  answer(345, 12, 0);
  EXPECT_TRUE(Queued().empty());
  answer(347, 30, 1);
  EXPECT_EQ(Queued(), std::vector<int>{349});
  EXPECT_TRUE(log.Contains("MarkDutyNameLookupResult NameLookupComplete\n"));
  const SavedSource& s = Data(m_)->source;
  EXPECT_EQ(s.kind, 4);
  EXPECT_EQ(s.type, '<');
  EXPECT_EQ(s.module, 30);
  EXPECT_STREQ(s.name, "ROOM14WE");

  // A name longer than the request holds is not sent.
  Run(rtClearDutyDialString, m_);
  for (int i = 0; i < 33; ++i) Run(rtAppendDutyDialString, m_, 'x', 37);
  Run(rtFindDutyDialTarget, m_);
  EXPECT_TRUE(DrainQueue(kQueueModbus).empty());
}

}  // namespace
