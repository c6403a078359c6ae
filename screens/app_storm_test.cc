// 255 connected apps with push tokens, running their real machines through
// a storm of 1,000 calls: after every annunciation change each app's N line
// and PN line name its first call, only when it changed, and the end of the
// last call clears every app without a push.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "screens/screens_test_support.h"
#include "state/notices.h"
#include "state/sm_tables.h"

namespace {

using screens_test::ScreensTest;

constexpr int kApps = 255;
constexpr int kCall = 10;
constexpr int kCalls = 1000;
constexpr int kFirstSlot = 3;  // client slot of app i is kFirstSlot + i
constexpr int kRelaySlot = 600;
constexpr int kGroups = 5;  // call k is assigned to the apps i with i % 5 == k % 5, or to all

std::string TokenOf(int app) {
  char token[65];
  snprintf(token, sizeof token, "%064x", 0xa000 + app);
  return token;
}

class AppStormTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    ResetInterfaceIds();
    AddCallType(kCall, 50, 0, 2, 0, "Nurse call", "Nurse", 3);
    Add<dbrec::PagerSettings>(db_, dbtable::PagerSettings)->Regenerate = 0;
    EVTMSG up{};
    up.data1 = kRelaySlot;
    CurrentEvent = &up;
    rtSavePushInterfaceId(nullptr, nullptr, 0, 0, 0);
    CurrentEvent = nullptr;
  }
  void TearDown() override {
    ResetInterfaceIds();
    ResetEngine();
    ScreensTest::TearDown();
  }

  // What each app got in one step: its show and clear N lines and its pushes.
  struct Got {
    std::vector<std::string> shown;   // texts of "N 0 1 0 2" lines
    std::vector<std::string> pushed;  // texts of PN lines on channel 0
    int cleared = 0;                  // "N 0 0 0 255" lines
    int other = 0;                    // anything else
  };

  std::vector<Got> Take() {
    std::vector<Got> got(kApps);
    std::map<std::string, int> app_of_token;
    for (int i = 0; i < kApps; ++i) app_of_token[TokenOf(i)] = i;
    for (const QueuedMessage& m : DrainQueue(kQueueEvtif)) {
      EXPECT_EQ(m.header.msgtype, MSG_CLIENT_TEXT);
      const int slot = m.header.dst_tag1 * 256 + m.header.dst_tag2;
      const std::string text(m.body.begin(), m.body.end() - 1);
      if (slot == kRelaySlot) {
        const std::string head = "PN \"";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        const std::string token = text.substr(head.size(), 64);
        EXPECT_EQ(app_of_token.count(token), 1u) << text;
        const std::string rest = text.substr(head.size() + 64);
        const std::string prefix = "\" 0 1 0 2 \"";
        if (rest.rfind(prefix, 0) == 0 && rest.back() == '"') {
          got[app_of_token[token]].pushed.push_back(rest.substr(prefix.size(), rest.size() - prefix.size() - 1));
        } else {
          ++got[app_of_token[token]].other;
        }
        continue;
      }
      const int app = slot - kFirstSlot;
      EXPECT_TRUE(app >= 0 && app < kApps) << slot;
      if (app < 0 || app >= kApps) continue;
      size_t start = 0;
      while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string show = "N 0 1 0 2 \"";
        if (line.rfind(show, 0) == 0) {
          got[app].shown.push_back(line.substr(show.size(), line.size() - show.size() - 1));
        } else if (line == "N 0 0 0 255 \"\"") {
          ++got[app].cleared;
        } else if (line.rfind("N ", 0) == 0 && line != "N 3 0 0 255 \"\"") {
          // The status channel is cleared with each change; lines other
          // than N are the display's own redraw of its header and list.
          ++got[app].other;
        }
      }
    }
    return got;
  }

  static std::string FirstCallOf(int app) {
    for (const LCell* c = CallList; c != nullptr; c = c->next) {
      const auto* r = static_cast<const ANNUNEVT*>(c->item);
      if (TestBit(r->app_map, app, 256))
        return "Nurse " + std::string(r->net.event.name, strnlen(r->net.event.name, 8));
    }
    return "";
  }

  void Annunciation() {
    EVTMSG e = screens_test::EventTo(116, kAppPort, 255, 2121);
    DispatchEvent(&e, nullptr);
    RunQueuedEvents();
  }
};

TEST_F(AppStormTest, EveryAppFollowsItsFirstCallThroughAThousandCalls) {
  const DeviceDef* app_def = GetDeviceDefByType(116);
  ASSERT_NE(app_def, nullptr);
  for (int i = 0; i < kApps; ++i) {
    auto* a = Add<dbrec::MobileApp>(db_, dbtable::MobileApp);
    a->Index = static_cast<uint16_t>(i);
    memcpy(a->PushToken, TokenOf(i).data(), 64);
    a->Online = 1;
    a->AllowOffline = 1;
    ASSERT_NE(InstantiateDevice(app_def, 79, 79, kAppPort, i, kAppPort, i, 0), nullptr);
  }
  RunQueuedEvents();
  for (int i = 0; i < kApps; ++i) {
    EVTMSG up = screens_test::EventTo(116, kAppPort, i, 1200, kFirstSlot + i, 320, 568);
    DispatchEvent(&up, nullptr);
  }
  RunQueuedEvents();
  std::vector<Got> got = Take();
  for (int i = 0; i < kApps; ++i) {
    ASSERT_TRUE(got[i].pushed.empty() && got[i].shown.empty()) << "app " << i << ": no call yet";
    ASSERT_EQ(got[i].cleared, 1) << "app " << i << " starts with a clear call channel";
  }

  std::mt19937 random(21);
  std::vector<ANNUNEVT*> active;
  std::vector<std::string> notified(kApps);  // what each app was last told
  int started = 0, changes = 0, steps = 0;
  while (started < kCalls || !active.empty()) {
    // Each step starts up to five calls and ends up to four.
    const int starts = started < kCalls ? std::min<int>(kCalls - started, 1 + static_cast<int>(random() % 5)) : 0;
    for (int k = 0; k < starts; ++k, ++started) {
      char name[9];
      snprintf(name, sizeof name, "S%04d", started);
      ANNUNEVT* r = AddRecord(false, kCall, static_cast<int>(random() % 200), {}, name);
      r->net.event.src_line = 1;
      r->net.event.src_address = static_cast<uint8_t>(started % 250);
      r->net.event.src_module = static_cast<uint8_t>(started / 250);
      if (started % 7 == 0) {
        FillBitMap(r->app_map, 256);
      } else {
        for (int a = started % kGroups; a < kApps; a += kGroups) SetBit(r->app_map, a, 256);
      }
      active.push_back(r);
    }
    const int ends = started < kCalls ? static_cast<int>(random() % 5) : static_cast<int>(active.size());
    for (int k = 0; k < ends && !active.empty(); ++k) {
      const size_t at = random() % active.size();
      screens_test::EndCallRecord(active[at]);
      active.erase(active.begin() + static_cast<long>(at));
    }
    Annunciation();
    ++steps;
    got = Take();
    for (int a = 0; a < kApps; ++a) {
      const std::string first = FirstCallOf(a);
      const Got& g = got[a];
      ASSERT_EQ(g.other, 0) << "app " << a << " step " << steps;
      if (first == notified[a]) {
        ASSERT_TRUE(g.shown.empty() && g.pushed.empty() && g.cleared == 0)
            << "app " << a << " told again of an unchanged first call " << first << " at step " << steps;
        continue;
      }
      ++changes;
      if (first.empty()) {
        ASSERT_EQ(g.cleared, 1) << "app " << a << " step " << steps;
        ASSERT_TRUE(g.shown.empty() && g.pushed.empty()) << "app " << a << ": an end is not pushed";
      } else {
        ASSERT_EQ(g.shown, std::vector<std::string>{first}) << "app " << a << " step " << steps;
        ASSERT_EQ(g.pushed, std::vector<std::string>{first}) << "app " << a << " step " << steps;
      }
      notified[a] = first;
    }
  }
  EXPECT_EQ(CallList, nullptr);
  for (int a = 0; a < kApps; ++a) EXPECT_EQ(notified[a], "") << "app " << a << " ends cleared";
  printf("app storm: %d apps, %d calls, %d steps, %d first-call changes notified\n", kApps, kCalls, steps, changes);
  EXPECT_GT(changes, kApps * 10) << "the storm moved the first calls often";
}

}  // namespace
