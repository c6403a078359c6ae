// The supporting machines of a monitor display and the non-interactive
// monitor's call board, run from the generated tables on a one-second fake
// clock: what the display client receives and when.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debug_out.h"
#include "screens/screens_test_support.h"
#include "state/sm_tables.h"

namespace {

using screens_test::ScreensTest;

constexpr int kStandard = 53;
constexpr int kNonInteractive = 54;
constexpr int kNurseCall = 10;

class MonitorMachinesTest : public ScreensTest {
 protected:
  void TearDown() override {
    ResetEngine();
    ScreensTest::TearDown();
  }

  // A monitor of `type` at index `index` with its record (supervised or not).
  Device* Make(int type, int index, bool supervised, dbrec::Monitor** record = nullptr) {
    auto* m = Add<dbrec::Monitor>(db_, dbtable::Monitor);
    if (record != nullptr) *record = m;
    m->Index = static_cast<uint8_t>(index);
    m->Supervised = supervised ? 1 : 0;
    m->Type = static_cast<uint8_t>(type);
    const DeviceDef* def = GetDeviceDefByType(type);
    EXPECT_NE(def, nullptr);
    Device* d = InstantiateDevice(def, 79, 79, kMonitorPort, index, kMonitorPort, index, 0);
    EXPECT_NE(d, nullptr);
    RunQueuedEvents();
    return d;
  }
  // A monitor as Make makes it, not supervised, its record watching nurse
  // calls in zone 1.
  Device* MakeWatchingNurseCalls(int type, int index, dbrec::Monitor** record = nullptr) {
    dbrec::Monitor* m = nullptr;
    Device* d = Make(type, index, false, &m);
    SetBit(m->Zones, 1, 256);
    SetBit(m->CallFilter, kNurseCall, 256);
    if (record != nullptr) *record = m;
    return d;
  }
  // An event addressed to the device alone.
  static EVTMSG EventTo(Device* d, int code, int a1 = 0, int a2 = 0, int a3 = 0) {
    return screens_test::EventTo(DeviceType(d), d->line, d->address, code, a1, a2, a3);
  }
  void Send(Device* d, int code, int a1 = 0, int a2 = 0, int a3 = 0) {
    EVTMSG e = EventTo(d, code, a1, a2, a3);
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
  }
  void Connect(Device* d, int slot) { Send(d, kClientUp, slot, 1920, 1080); }

  // One second passes: the device timers run and what reached the event
  // interface is logged as "<second> <slot> <line>" ("off" for a drop).
  void Tick() {
    clock_.Advance(1);
    ++second_;
    CurrentTime = sm_time();
    ServiceTimers();
    RunQueuedEvents();
    Collect();
  }
  void Collect() {
    for (const QueuedMessage& m : DrainQueue(kQueueEvtif)) {
      const int slot = m.header.dst_tag1 * 256 + m.header.dst_tag2;
      const std::string at = std::to_string(second_) + " " + std::to_string(slot) + " ";
      if (m.header.msgtype == MSG_CLIENT_OFF) {
        log_.push_back(at + "off");
        continue;
      }
      ASSERT_EQ(m.header.msgtype, MSG_CLIENT_TEXT);
      std::string text(m.body.begin(), m.body.end() - 1);
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        log_.push_back(at + text.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  // The logged lines that start with `prefix` after the time and slot.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : log_) {
      const size_t body = l.find(' ', l.find(' ') + 1) + 1;
      if (l.compare(body, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
  }
  // The line last drawn on a button (slot) since the last clear.
  std::string LastDrawnOn(int slot) const {
    std::string last;
    for (const std::string& entry : log_) {
      const std::string line = entry.substr(entry.find(' ', entry.find(' ') + 1) + 1);
      if (line.rfind("C ", 0) == 0) last.clear();
      const size_t second = line.find(' ', line.find(' ') + 1);
      if ((line.rfind("R ", 0) == 0 || line.rfind("B", 0) == 0) && second != std::string::npos &&
          std::atoi(line.c_str() + second + 1) == slot)
        last = line;
    }
    return last;
  }
  static int FaultsOfType(int type) {
    int n = 0;
    for (const LCell* c = FaultList; c != nullptr; c = c->next)
      n += static_cast<const ANNUNEVT*>(c->item)->net.event.data1 == type;
    return n;
  }
  int StateOf(Device* d, const char* machine_name) {
    for (Machine* m = d->machines; m != nullptr; m = m->next) {
      if (std::string(m->definition->name).find(machine_name) == std::string::npos) continue;
      return m->state == nullptr ? -1 : static_cast<int>(m->state - m->definition->states);
    }
    return -2;
  }

  int second_ = 0;
  std::vector<std::string> log_;
};

TEST_F(MonitorMachinesTest, PollEveryFifteenSecondsAndDropTwentyFiveSecondsAfterTheLastAnswer) {
  Device* answers = Make(kNonInteractive, 0, false);
  Device* silent = Make(kNonInteractive, 1, false);
  ServiceTimers();  // takes the first second
  Connect(answers, 3);
  Connect(silent, 4);
  Collect();
  for (int s = 1; s <= 50; ++s) {
    Tick();
    if (s == 20) Send(answers, 1202);  // the "A" answer
  }
  EXPECT_EQ(Lines("P"),
            (std::vector<std::string>{"0 3 P", "0 4 P", "15 3 P", "15 4 P", "30 3 P", "30 4 P", "45 3 P", "45 4 P"}));
  EXPECT_EQ(Lines("off"), (std::vector<std::string>{"25 4 off", "45 3 off"}));
}

TEST_F(MonitorMachinesTest, NonInteractiveMonitorLeavesTheBoardAndComesBackWhenIdle) {
  Device* d = Make(kNonInteractive, 0, false);
  ServiceTimers();
  Connect(d, 3);
  Collect();
  ASSERT_FALSE(Lines("C ").empty()) << "the board is drawn on connecting";
  log_.clear();
  for (int s = 1; s <= 60; ++s) {
    Tick();
    if (s == 29) Send(d, 1208);  // a press on the clock keeps the display awake
    if (s == 40) {
      Send(d, 1207);  // a press on no button hands the display over
      Collect();
    }
  }
  // Handed over at 40 (cleared, flushed, sent to the local server), the
  // board again on the idle time-out 30 s after the press at 29, none at 30.
  EXPECT_EQ(Lines("G "), (std::vector<std::string>{"40 3 G \"127.0.0.1\" 1 \"\""}));
  EXPECT_EQ(Lines("C "), (std::vector<std::string>{"40 3 C 0", "59 3 C 0"}));
  int drawn_at_59 = 0;
  for (const std::string& l : Lines("B")) drawn_at_59 += l.rfind("59 3 ", 0) == 0;
  EXPECT_GT(drawn_at_59, 0) << "the board's buttons are drawn again on coming back";
}

TEST_F(MonitorMachinesTest, RelayButtonReturnsFiveSecondsAfterTheLastPress) {
  Device* d = Make(kNonInteractive, 0, false);
  ServiceTimers();
  std::vector<int> at;
  for (int s = 1; s <= 12; ++s) {
    Tick();
    if (s == 1 || s == 3) Send(d, 1360);
    if (StateOf(d, "MonitorRelayTimer") == 0 && !at.empty() && at.back() == -1) at.back() = s;
    if (StateOf(d, "MonitorRelayTimer") == 1 && (at.empty() || at.back() != -1)) at.push_back(-1);
  }
  // One run of the timer, ended (1361 queued) 5 s after the press at 3.
  EXPECT_EQ(at, (std::vector<int>{8}));
}

TEST_F(MonitorMachinesTest, SupervisedMonitorFaultsFifteenSecondsAfterStartUntilItsDisplayConnects) {
  Device* d = Make(kNonInteractive, 0, true);
  ServiceTimers();
  Send(d, 1571);  // the start-up check: the display is expected
  int raised_at = -1;
  for (int s = 1; s <= 20; ++s) {
    Tick();
    if (raised_at < 0 && FaultsOfType(30) == 1) raised_at = s;
  }
  EXPECT_EQ(raised_at, 15);
  Connect(d, 3);
  EXPECT_EQ(FaultsOfType(30), 0) << "the display's connection ends the fault";
  Send(d, kClientDown, 3);
  EXPECT_EQ(FaultsOfType(30), 1) << "losing it raises the fault again";
}

TEST_F(MonitorMachinesTest, UnsupervisedMonitorRaisesNoFault) {
  Device* d = Make(kNonInteractive, 0, false);
  ServiceTimers();
  Send(d, 1571);
  for (int s = 1; s <= 20; ++s) Tick();
  EXPECT_EQ(FaultsOfType(30), 0);
}

}  // namespace

namespace {

// The last line drawn on each slot ("B4 ..." or "R ...") after the log's
// latest clear, as a monitor's client would keep it.
std::map<int, std::string> SlotsAfterLastClear(const std::vector<std::string>& log) {
  std::map<int, std::string> slots;
  for (const std::string& entry : log) {
    const std::string line = entry.substr(entry.find(' ', entry.find(' ') + 1) + 1);
    if (line.rfind("C ", 0) == 0) slots.clear();
    int id = -1;
    // "R <address> <id> ..." and "B<n> <address> <id> ...".
    if (line.rfind("R ", 0) == 0 || line.rfind("B", 0) == 0) {
      const size_t second = line.find(' ', line.find(' ') + 1);
      if (second != std::string::npos) id = std::atoi(line.c_str() + second + 1);
    }
    if (id >= 0) slots[id] = line.substr(0, line.find(' '));
  }
  return slots;
}

TEST_F(MonitorMachinesTest, StandardMonitorOpensOnTheCallListAndScrollsByFive) {
  AddCallType(kNurseCall, 50, 0, 255, 0, "Nurse call", "Nurse", 3);
  for (int i = 0; i < 7; ++i) {
    const std::string name = "RM" + std::to_string(101 + i);
    AddRecord(false, kNurseCall, 100 - i, {1}, name.c_str());
  }
  Device* d = MakeWatchingNurseCalls(kStandard, 0);
  ServiceTimers();
  Connect(d, 3);
  Collect();
  ASSERT_FALSE(Lines("C ").empty()) << "connecting draws a screen";
  EXPECT_EQ(Data(d)->current_screen, 1) << "with no views the monitor opens on the Call list";
  struct Expect {
    const char* when;
    std::map<int, std::string> slots;  // call slots 20-24 and the arrows 38, 39
  };
  auto calls_and_arrows = [](const std::map<int, std::string>& all) {
    std::map<int, std::string> out;
    for (int id : {20, 21, 22, 23, 24, 38, 39})
      if (auto it = all.find(id); it != all.end()) out[id] = it->second;
    return out;
  };
  const Expect first{"first page", {{20, "B4"}, {21, "B4"}, {22, "B4"}, {23, "B4"}, {24, "B4"}, {38, "R"}, {39, "B"}}};
  EXPECT_EQ(calls_and_arrows(SlotsAfterLastClear(log_)), first.slots) << first.when;
  Send(d, 1208 + 39);  // scroll down
  Collect();
  const Expect second{"after scrolling",
                      {{20, "B4"}, {21, "B4"}, {22, "R"}, {23, "R"}, {24, "R"}, {38, "B"}, {39, "R"}}};
  EXPECT_EQ(calls_and_arrows(SlotsAfterLastClear(log_)), second.slots) << second.when;
  // The idle time-out returns the list to its top.
  Send(d, 1203);
  Collect();
  EXPECT_EQ(calls_and_arrows(SlotsAfterLastClear(log_)), first.slots) << "after the idle time-out";
}

// The padlock's keypad says what it asks for from the start: "Password: "
// before any key, a star for each key typed, and "Password: " again once
// the keys are erased.
TEST_F(MonitorMachinesTest, PasswordKeypadShowsItsTitleBeforeAnyKeyIsTyped) {
  Device* d = Make(kStandard, 0, false);
  ServiceTimers();
  Connect(d, 3);
  Collect();
  auto title = [&] { return LastDrawnOn(37); };  // the keypad's title button
  Send(d, 1208 + 8);                             // the padlock
  Collect();
  EXPECT_NE(title().find(" \"Password: \" "), std::string::npos) << title();
  Send(d, 1208 + 1);  // the key 2
  Collect();
  EXPECT_NE(title().find(" \"Password: *\" "), std::string::npos) << title();
  Send(d, 1208 + 38);  // backspace
  Collect();
  EXPECT_NE(title().find(" \"Password: \" "), std::string::npos) << title();
}

// A password entered during the wait after wrong ones is not called wrong:
// the screen says how long to wait. Six wrong passwords, then the right one
// at once; later, at a 64-s wait, the right one at +0, +14, +28, +43 and
// +57 s, and at +64 s it opens the monitor's settings.
TEST_F(MonitorMachinesTest, APasswordEnteredDuringTheWaitIsAnsweredWithTheTimeLeft) {
  Add<dbrec::Access>(db_, dbtable::Access);  // the open record grants nothing
  auto* key = Add<dbrec::Access>(db_, dbtable::Access);
  memcpy(key->Password, "4711", 4);
  key->Master = key->Station = key->Zone = key->Patient = key->Staff = key->Clock = key->Redetect = 1;
  Device* d = Make(kStandard, 0, false);
  ServiceTimers();
  Connect(d, 3);
  Collect();
  // Padlock, the digits, Enter: what the answer screen's message (10) says,
  // then back home; "" when the password opened the monitor.
  auto enter = [&](const char* password) {
    Send(d, 1208 + 8);
    for (const char* k = password; *k != '\0'; ++k) Send(d, 1208 + (*k == '0' ? 9 : *k - '1'));
    Send(d, 1208 + 40);
    Collect();
    if (ScreenData(d)->access_password[0] != '\0') return std::string();
    const std::string line = LastDrawnOn(10);
    const size_t open = line.find('"');
    Send(d, 1208 + 39);
    return open == std::string::npos ? line : line.substr(open, line.find('"', open + 1) - open + 1);
  };
  const std::string wrong = "\"Invalid Access Password.\"";
  // Each wrong one once the wait of the one before is over.
  for (int before : {0, 0, 0, 1, 2, 4}) {
    clock_.Advance(before);
    EXPECT_EQ(enter("9999"), wrong);
  }
  EXPECT_EQ(enter("4711"), "\"Too many wrong passwords. Try again in 8 s.\"");
  for (int before : {8, 16, 32}) {
    clock_.Advance(before);
    EXPECT_EQ(enter("9999"), wrong);
  }
  const struct {
    int at_s;
    const char* answer;
  } tries[] = {{0, "\"Too many wrong passwords. Try again in 1 min 4 s.\""},
               {14, "\"Too many wrong passwords. Try again in 50 s.\""},
               {28, "\"Too many wrong passwords. Try again in 36 s.\""},
               {43, "\"Too many wrong passwords. Try again in 21 s.\""},
               {57, "\"Too many wrong passwords. Try again in 7 s.\""},
               {64, ""}};
  int at = 0;
  for (const auto& t : tries) {
    clock_.Advance(t.at_s - at);
    at = t.at_s;
    EXPECT_EQ(enter("4711"), t.answer) << "+" << t.at_s << " s";
  }
  EXPECT_STREQ(ScreenData(d)->access_password, "4711");
}

// The list's call buttons pick from the scrolled list; the frame's two
// small call buttons show, and pick, the first two calls whatever the scroll.
TEST_F(MonitorMachinesTest, AfterAScrollTheSmallCallButtonsPickTheFirstTwoCalls) {
  AddCallType(kNurseCall, 50, 0, 255, 0, "Nurse call", "Nurse", 3);
  for (int i = 0; i < 7; ++i) {
    const std::string name = "RM" + std::to_string(101 + i);
    AddRecord(false, kNurseCall, 100 - i, {1}, name.c_str());
  }
  struct Case {
    int press;
    const char* picked;
  } cases[] = {{20, "RM106"}, {21, "RM107"}, {43, "RM101"}, {44, "RM102"}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press);
    Device* d = MakeWatchingNurseCalls(kStandard, index);
    Connect(d, 3 + index);
    ++index;
    Send(d, 1208 + 39);  // scroll down by five
    ASSERT_EQ(Data(d)->scroll, 5);
    clock_.AdvanceMilliseconds(500);  // the scrolled list seen
    Send(d, 1208 + c.press);
    EXPECT_STREQ(Data(d)->source.name, c.picked);
  }
}

// A press on a call slot acts on the call the client was last sent there,
// not on whatever holds that place in the list when the press arrives
// (redraws come at most once a second): a higher call that came in since
// does not take the press, and a press on a call that has ended since
// selects nothing and redraws the screen. So for the list's buttons and
// the frame's two small ones alike.
TEST_F(MonitorMachinesTest, ACallSlotPressActsOnTheCallTheSlotShowed) {
  AddCallType(kNurseCall, 50, 0, 255, 0, "Nurse call", "Nurse", 3);
  const struct {
    int press;
    const char* shown;  // what the slot showed at the last redraw
    const char* other;  // the other call drawn
  } cases[] = {
      {20, "PEND201", "PEND202"}, {21, "PEND202", "PEND201"}, {43, "PEND201", "PEND202"}, {44, "PEND202", "PEND201"}};
  int index = 0;
  // A monitor on its call list, the two calls drawn.
  auto showing_two_calls = [&](ANNUNEVT** first, ANNUNEVT** second) {
    ClearAnnunLists();
    *first = AddRecord(false, kNurseCall, 50, {1}, "PEND201");
    *second = AddRecord(false, kNurseCall, 40, {1}, "PEND202");
    Device* d = MakeWatchingNurseCalls(kStandard, index);
    Connect(d, 3 + index);
    ++index;
    Send(d, 2121);
    Collect();
    log_.clear();
    clock_.AdvanceMilliseconds(500);  // the two calls seen
    return d;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press);
    ANNUNEVT *first = nullptr, *second = nullptr;
    Device* d = showing_two_calls(&first, &second);
    AddRecord(false, kNurseCall, 90, {1}, "CORD102");
    Send(d, 1208 + c.press);
    EXPECT_STREQ(Data(d)->source.name, c.shown) << "a higher call came in unseen";

    d = showing_two_calls(&first, &second);
    screens_test::EndCallRecord(std::string(c.shown) == "PEND201" ? first : second);
    DebugCapture log;
    Send(d, 1208 + c.press);
    Collect();
    EXPECT_STREQ(Data(d)->source.name, "") << "the shown call ended unseen";
    EXPECT_TRUE(log.Contains("press refused")) << log.Text();
    bool redrawn = false;
    for (const std::string& l : log_) redrawn |= l.find(c.other) != std::string::npos;
    EXPECT_TRUE(redrawn) << "the screen is redrawn with the calls there now";
  }
  ClearAnnunLists();
}

// A press can leave a client before it reads a redraw (a phone saving
// power reads it hundreds of ms late): a press on a call slot whose call
// changed less than 0.5 s before may have been made on the call it showed
// before, and is refused as a press on a gone call is; from 0.5 s on it
// acts on the call the slot shows. A slot whose call stayed acts at once.
TEST_F(MonitorMachinesTest, APressSoonAfterItsSlotsCallChangedIsRefused) {
  AddCallType(kNurseCall, 50, 0, 255, 0, "Nurse call", "Nurse", 3);
  struct Case {
    bool app;
    int press;
    int new_priority;    // the call that comes in: above the two or below
    const char* soon;    // taken 300 ms after the redraw; nullptr: refused
    const char* at_500;  // taken 500 ms after it
  };
  const Case cases[] = {
      {false, 20, 90, nullptr, "C-RB102"}, {false, 21, 90, nullptr, "P-O201A"}, {false, 43, 90, nullptr, "C-RB102"},
      {false, 44, 90, nullptr, "P-O201A"}, {true, 20, 90, nullptr, "C-RB102"},  {true, 21, 90, nullptr, "P-O201A"},
      {false, 20, 10, "P-O201A", nullptr}, {true, 21, 10, "P-O202A", nullptr},
  };
  const DeviceDef* app_def = GetDeviceDefByType(kTypeApp);
  ASSERT_NE(app_def, nullptr);
  auto add_call = [&](int priority, const char* name, int address) {
    ANNUNEVT* r = AddRecord(false, kNurseCall, priority, {1}, name);
    r->net.event.data2 = 4;  // a station's
    r->net.event.src_type = 2;
    r->net.event.src_module = 79;
    r->net.event.src_line = 1;
    r->net.event.src_address = static_cast<uint8_t>(address);
    for (int app = 0; app < 16; ++app) SetBit(r->app_map, app, 256);
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app ? "app " : "monitor ") + std::to_string(c.press) + " new priority " +
                 std::to_string(c.new_priority));
    ClearAnnunLists();
    add_call(50, "P-O201A", 1);
    add_call(40, "P-O202A", 2);
    Device* d = nullptr;
    if (c.app) {
      d = InstantiateDevice(app_def, 79, 79, kAppPort, index, kAppPort, index, 0);
      ASSERT_NE(d, nullptr);
      RunQueuedEvents();
      Send(d, kClientUp, 3 + index, 320, 568);
    } else {
      d = MakeWatchingNurseCalls(kStandard, index);
      Connect(d, 3 + index);
    }
    ++index;
    Send(d, 2121);
    clock_.AdvanceMilliseconds(3000);  // the two calls seen a while
    add_call(c.new_priority, "C-RB102", 3);
    Send(d, 2121);
    Collect();
    log_.clear();

    clock_.AdvanceMilliseconds(300);
    DebugCapture log;
    Send(d, 1208 + c.press);
    Collect();
    if (c.soon == nullptr) {
      EXPECT_STREQ(Data(d)->source.name, "") << "nothing is selected";
      EXPECT_TRUE(log.Contains(" came there 300 ms before, press refused\n")) << log.Text();
      bool redrawn = false;
      for (const std::string& l : log_) redrawn |= l.find("C-RB102") != std::string::npos;
      EXPECT_TRUE(redrawn) << "the screen is redrawn";
      // The redraw shows the same calls: the time counts from their change.
      clock_.AdvanceMilliseconds(200);
      Send(d, 1208 + c.press);
      EXPECT_STREQ(Data(d)->source.name, c.at_500);
    } else {
      EXPECT_STREQ(Data(d)->source.name, c.soon) << "the slot's call did not change";
      EXPECT_FALSE(log.Contains("press refused")) << log.Text();
    }
  }
  ClearAnnunLists();
}

}  // namespace

namespace {

// A press on a row that needs an access right acts only while the right is
// held: by the open Access record or the password entered on the display,
// as of the press, whatever was true when the button was drawn.
class MonitorRightsTest : public MonitorMachinesTest {
 protected:
  struct Effect {
    size_t lines = 0;
    int state = -1;
    std::vector<int> central;  // events queued to the central device
  };
  // Sends a press and notes what followed; central events are taken off the
  // local queue before they would be dispatched.
  Effect Press(Device* d, int slot) {
    Effect e;
    const size_t before = log_.size();
    EVTMSG p = EventTo(d, 1208 + slot);
    DispatchEvent(&p, nullptr);
    EVTMSG q{};
    std::vector<EVTMSG> others;
    while (PollLocalEvent(&q) == 0) {
      if (q.dst_type == 100) e.central.push_back(q.type);
      else others.push_back(q);
    }
    for (EVTMSG& o : others) QueueLocalEvent(&o);
    RunQueuedEvents();
    Collect();
    e.lines = log_.size() - before;
    e.state = StateOf(d, "MonitorDisplay");
    return e;
  }
};

TEST_F(MonitorRightsTest, EachGuardedRowActsOnlyWhileItsRightIsHeld) {
  struct Row {
    const char* what;
    std::vector<int> path;  // presses from the Call list to the screen
    int draw;               // the event that draws the button
    int press;
    uint8_t dbrec::Access::*right;
    int state_after;           // -1: stays
    std::vector<int> central;  // central events queued when it acts
  } rows[] = {
      {"Repair", {7, 15}, 1295, 36, &dbrec::Access::Redetect, -1, {356}},
      {"Redetect", {7, 15}, 2288, 37, &dbrec::Access::Redetect, -1, {332}},
      {"tone volume low", {3}, 2129, 11, &dbrec::Access::Master, -1, {}},
      {"tone volume high", {3}, 2129, 31, &dbrec::Access::Master, -1, {}},
      {"annunciation", {3}, 1299, 46, &dbrec::Access::Zone, 24, {}},
      {"connection", {3}, 1339, 48, &dbrec::Access::Master, 3, {}},
      {"send message", {7}, 1310, 18, &dbrec::Access::Staff, 36, {}},
  };
  // One open record (empty password) and one keyed "4711", rights set per step.
  auto* open = Add<dbrec::Access>(db_, dbtable::Access);
  auto* keyed = Add<dbrec::Access>(db_, dbtable::Access);
  std::memcpy(keyed->Password, "4711", 4);
  int index = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (dbrec::Access* a : {open, keyed}) std::memset(&a->Master, 0, 9);  // every right withdrawn
    log_.clear();
    Device* d = Make(kStandard, index, false);
    Connect(d, 3 + index);
    ++index;
    for (int press : r.path) Send(d, 1208 + press);
    Send(d, r.draw);
    Collect();
    const int screen = StateOf(d, "MonitorDisplay");

    // No record grants it: refused, one line in the log, nothing else.
    {
      DebugCapture capture;
      const Effect e = Press(d, r.press);
      EXPECT_EQ(e.lines, 0u);
      EXPECT_EQ(e.state, screen);
      EXPECT_TRUE(e.central.empty());
      EXPECT_TRUE(capture.Contains("refused event " + std::to_string(1208 + r.press)));
    }
    // The open record grants it: the row acts.
    open->*r.right = 1;
    Send(d, r.draw);
    Collect();
    Effect granted = Press(d, r.press);
    EXPECT_EQ(granted.central, r.central);
    EXPECT_EQ(granted.state, r.state_after < 0 ? screen : r.state_after);
    if (r.central.empty() && r.state_after < 0) {
      EXPECT_GT(granted.lines, 0u) << "the screen is redrawn";
    }
    if (r.state_after >= 0) continue;
    // Drawn while granted, then withdrawn: the press is refused.
    Send(d, r.draw);
    Collect();
    open->*r.right = 0;
    const Effect withdrawn = Press(d, r.press);
    EXPECT_EQ(withdrawn.lines, 0u);
    EXPECT_TRUE(withdrawn.central.empty());
    // The password entered on this display grants it again.
    keyed->*r.right = 1;
    std::memcpy(Data(d)->access_password, "4711", 5);
    const Effect with_password = Press(d, r.press);
    EXPECT_EQ(with_password.central, r.central);
  }
}

}  // namespace

namespace {

// A selected station that does not answer its query within 5 s is shown as
// unavailable; an answer (1362) in time stops the timer.
TEST_F(MonitorMachinesTest, StationScreenGivesUpFiveSecondsWithoutAnAnswer) {
  struct Case {
    int answer_at;  // second of the 1362, 0 none
    bool unavailable;
  } cases[] = {{0, true}, {3, false}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer_at);
    log_.clear();
    Device* d = Make(kStandard, index, false);
    ServiceTimers();
    Connect(d, 3 + index);
    ++index;
    Send(d, 1282);  // the selection is a station
    Collect();
    ASSERT_EQ(StateOf(d, "MonitorDisplay"), 11);
    int shown_at = -1;
    for (int s = 1; s <= 8; ++s) {
      Tick();
      if (s == c.answer_at) Send(d, 1362);
      for (const std::string& l : log_)
        if (shown_at < 0 && l.find("\"Unable to load station.\"") != std::string::npos) shown_at = second_;
    }
    EXPECT_EQ(shown_at >= 0, c.unavailable);
    if (c.unavailable) {
      EXPECT_EQ(shown_at - (second_ - 8), 5) << "five seconds after the station screen opened";
    }
  }
}

}  // namespace

namespace {

// "Backup Config" is on slot 14 of the standard Menu and 13 of the main
// one; either press queues 365 to the central device.
TEST_F(MonitorRightsTest, BackupConfigFromEachMenu) {
  struct Case {
    int type;
    int press;
  } cases[] = {{kStandard, 14}, {52, 13}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log_.clear();
    Device* d = Make(c.type, index, false);
    Connect(d, 3 + index);
    ++index;
    Send(d, 1208 + 7);  // Menu
    Collect();
    bool drawn = false;
    for (const std::string& l : log_) {
      drawn = drawn ||
              (l.find("B " + std::to_string(d->address) + " " + std::to_string(c.press) + " ") != std::string::npos &&
               l.find("\"Backup Config\"") != std::string::npos);
    }
    EXPECT_TRUE(drawn) << ::testing::PrintToString(log_);
    EXPECT_EQ(Press(d, c.press).central, (std::vector<int>{365}));
  }
}

}  // namespace

namespace {

// A behaviour change that the station's controller refuses while the
// station has active calls (1364): the list and its arrows go, the refusal
// shows on slot 41 for three seconds, then the list is asked for again.
TEST_F(MonitorMachinesTest, BehaviourRefusedWithActiveCallsShowsForThreeSeconds) {
  Device* d = Make(kStandard, 0, false);
  ServiceTimers();
  Connect(d, 3);
  Send(d, 1282);                                         // a station is selected: its screen
  for (int press : {19, 49, 49}) Send(d, 1208 + press);  // zones, check-in, behaviour
  ASSERT_EQ(StateOf(d, "MonitorDisplay"), 57);
  Collect();
  log_.clear();
  Send(d, 1364);
  Collect();
  // "<second> <slot> <kind> <address> <id> ..." -> "<second> <kind> <id>".
  auto brief = [](const std::string& entry) {
    std::istringstream words(entry);
    std::string second, slot, kind, address, id;
    words >> second >> slot >> kind >> address >> id;
    return second + " " + kind + " " + id;
  };
  std::vector<std::string> at_refusal;
  for (const std::string& l : log_) at_refusal.push_back(brief(l));
  for (const char* want : {"0 R 31", "0 R 32", "0 R 33", "0 R 34", "0 R 35", "0 R 38", "0 R 39"})
    EXPECT_NE(std::find(at_refusal.begin(), at_refusal.end(), want), at_refusal.end()) << want;
  bool refusal_drawn = false;
  for (const std::string& l : log_)
    refusal_drawn = refusal_drawn || (brief(l).rfind("0 B", 0) == 0 && brief(l).find(" 41") != std::string::npos &&
                                      l.find("\"Unable To Change With Active Calls\"") != std::string::npos);
  EXPECT_TRUE(refusal_drawn) << ::testing::PrintToString(log_);
  log_.clear();
  int removed_at = -1;
  for (int s = 1; s <= 5; ++s) {
    Tick();
    for (const std::string& l : log_)
      if (removed_at < 0 && brief(l) == std::to_string(s) + " R 41") removed_at = s;
  }
  EXPECT_EQ(removed_at, 3);
}

}  // namespace

namespace {

// The main monitor's machines have no tone machine: its station's panel
// sounds the calls. The standard and the non-interactive monitor play the
// call's track from the moment their display connects, and again while the
// call lasts.
TEST_F(MonitorMachinesTest, EveryMonitorButTheMainOnePlaysTheCallsTone) {
  AddCallType(kNurseCall, 50, 0, 2, 10, "Nurse call", "Nurse", 3);
  AddRecord(false, kNurseCall, 50, {1}, "RM101");
  struct Case {
    int type;
    bool tone;
  } cases[] = {{52, false}, {kStandard, true}, {kNonInteractive, true}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log_.clear();
    dbrec::Monitor* record = nullptr;
    Device* d = MakeWatchingNurseCalls(c.type, index, &record);
    record->PlaySounds = 1;
    ServiceTimers();
    Connect(d, 3 + index);
    ++index;
    Collect();
    for (int s = 0; s < 20; ++s) Tick();
    const std::vector<std::string> tones = Lines("T ");
    EXPECT_EQ(!tones.empty(), c.tone) << ::testing::PrintToString(log_);
    if (c.tone) {
      EXPECT_EQ(tones.front().substr(tones.front().find(' ', tones.front().find(' ') + 1) + 1), "T 2 ");
      EXPECT_GT(tones.size(), 2u) << "repeated while the call lasts";
    }
  }
}

}  // namespace
