// The demo's standard monitor through the real server, as a scripted
// display client: it opens on the Call list, a pull-cord alarm appears there
// as a call button with its tone, and the reset clears it; its keypads
// (dial, password, clock) and the access rights that an Access record added
// and deleted over the configuration console gives its settings screen.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hv_queue.h"
#include "tests/harness/modpeer.h"
#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"
#include "wire/evtmsg.h"
#include "wire/message_types.h"
#include "wire/screen_lines.h"

namespace {

using testing_support::LineClient;
using testing_support::ReceiverEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPrompt = "config> ";
const std::string kGuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kGreeting = "CLIENT MONITORTHIN 3 1 \"" + kGuid + "\" 1920 1080\n";

class MonitorE2E : public testing_support::ServerTest {
 protected:
  // Reads lines until one starts with `prefix`; every screen line read must
  // parse. The lines read are appended to `seen`.
  bool WaitFor(LineClient* c, const std::string& prefix, milliseconds timeout, std::vector<std::string>* seen,
               std::string* found = nullptr) {
    const auto until = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (!c->ReadLine(&line, left)) return false;
      if (line.empty()) continue;
      if (line != "P") {
        std::string copy = line;
        ScreenLine parsed;
        EXPECT_EQ(ReadScreenLine(copy.data(), &parsed), ScreenLineRead::kApplied) << line;
      }
      seen->push_back(line);
      if (line.rfind(prefix, 0) == 0) {
        if (found != nullptr) *found = line;
        return true;
      }
    }
    return false;
  }

  // Connects as the demo's standard monitor and waits for its Call list.
  void ConnectMonitor(LineClient* monitor) {
    ASSERT_TRUE(monitor->Connect(kEventPort, seconds(20))) << Tail();
    ASSERT_TRUE(monitor->Send(kGreeting));
    std::vector<std::string> seen;
    ASSERT_TRUE(WaitFor(monitor, "B 1 4 ", seconds(10), &seen)) << ::testing::PrintToString(seen) << Tail();
    ASSERT_TRUE(WaitFor(monitor, "F", seconds(5), &seen)) << ::testing::PrintToString(seen);
  }
  // Sends `lines` (each a display line without its line end) and waits for
  // a line that starts with `prefix` and holds `text`; true when one came.
  bool SendAndWait(LineClient* c, const std::vector<std::string>& lines, const std::string& prefix,
                   const std::string& text, std::vector<std::string>* seen, milliseconds timeout = seconds(10)) {
    for (const std::string& l : lines) {
      if (!c->Send(l + "\n")) return false;
    }
    const auto until = Clock::now() + timeout;
    std::string found;
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (!WaitFor(c, prefix, left, seen, &found)) return false;
      if (found.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Reads what arrives for `quiet`; the lines read go to `seen`.
  void Drain(LineClient* c, milliseconds quiet, std::vector<std::string>* seen) { WaitFor(c, "\x01", quiet, seen); }
  std::string PlaySounds() { return Ask("select playsounds from monitor where index = 1"); }
  static bool Has(const std::vector<std::string>& seen, const std::string& text) {
    for (const std::string& l : seen)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(MonitorE2E, StandardMonitorShowsThePullCordOnItsCallListUntilTheReset) {
  StartServer();
  LineClient monitor;
  ASSERT_TRUE(monitor.Connect(kEventPort, seconds(20))) << Tail();
  ASSERT_TRUE(monitor.Send(kGreeting));
  std::vector<std::string> seen;
  // The Call list: cleared, the frame's Calls button, the list flushed.
  ASSERT_TRUE(WaitFor(&monitor, "B 1 4 ", seconds(10), &seen)) << ::testing::PrintToString(seen) << Tail();
  ASSERT_TRUE(WaitFor(&monitor, "F", seconds(5), &seen)) << ::testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "C 1"), seen.end()) << ::testing::PrintToString(seen);

  LineClient receiver;
  ASSERT_TRUE(receiver.Connect(kEventPort, seconds(20)));
  ASSERT_TRUE(receiver.Send("CLIENT INOVONICS\n"));
  const auto alarm_at = Clock::now();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));  // pull cord, Rose Ward bathroom 102
  seen.clear();
  std::string button;
  ASSERT_TRUE(WaitFor(&monitor, "B4 1 20 ", seconds(10), &seen, &button)) << ::testing::PrintToString(seen) << Tail();
  EXPECT_LE(Clock::now() - alarm_at, seconds(2));
  EXPECT_NE(button.find("\"C-RB102\""), std::string::npos) << button;
  ASSERT_TRUE(WaitFor(&monitor, "T ", seconds(5), &seen)) << "the call's tone";

  std::this_thread::sleep_until(alarm_at + seconds(16));  // past the reset keep-out
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOff", 4200103)));
  seen.clear();
  ASSERT_TRUE(WaitFor(&monitor, "R 1 20 ", seconds(20), &seen)) << ::testing::PrintToString(seen);
}

// The keypads of the standard monitor: a key on the Call list opens the dial
// keypad with its character; a name that no controller knows fails after
// the lookup's time-out; the password keypad hides what is typed and
// refuses a password that no Access record has.
TEST_F(MonitorE2E, KeypadsDialHidePasswordsAndRefuseAnUnknownOne) {
  StartServer();
  LineClient monitor;
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor(&monitor));
  std::vector<std::string> seen;
  // Key '7' (code 55) on the Call list: the dial keypad shows it typed.
  ASSERT_TRUE(SendAndWait(&monitor, {"D 55"}, "B", "\"'7'\"", &seen)) << ::testing::PrintToString(seen);
  // "8" and "Q" typed by touch, then Enter: the demo's controllers are not
  // on line, so the lookup gets no match and gives up.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 7", "B 10"}, "B", "\"'78Q'\"", &seen)) << ::testing::PrintToString(seen);
  const auto entered = Clock::now();
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Station not found, or multiple matches.\"", &seen))
      << ::testing::PrintToString(seen) << Tail();
  EXPECT_LE(Clock::now() - entered, seconds(5));
  EXPECT_TRUE(Has(seen, "\"'78Q'\"")) << "the lookup screen names what was dialled: " << ::testing::PrintToString(seen);
  // Cancel: back on the Call list.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 39"}, "B", "\"Calls\"", &seen)) << ::testing::PrintToString(seen);

  // No Access record: the lock is drawn; it opens the password keypad,
  // which shows a star per character.
  ASSERT_TRUE(Has(seen, "B 1 8 ") || WaitFor(&monitor, "B 1 8 ", seconds(5), &seen))
      << "the access lock: " << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 8", "B 0", "B 1", "B 2"}, "B", "\"Password: ***\"", &seen))
      << ::testing::PrintToString(seen);
  EXPECT_FALSE(Has(seen, "123")) << "the typed password is never shown";
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Invalid Access Password.\"", &seen))
      << ::testing::PrintToString(seen);
  // The clock needs a right nobody has: the press on it changes nothing.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 39"}, "B", "\"Calls\"", &seen)) << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  seen.clear();
  ASSERT_TRUE(monitor.Send("B 0\n"));
  Drain(&monitor, seconds(2), &seen);
  EXPECT_FALSE(Has(seen, "C 1")) << ::testing::PrintToString(seen);
}

// Rights come from Access records: with only a keyed record, the settings
// screen asks for the password and its tone button does nothing; after the
// password the button is drawn and flips the monitor's tones; with the
// record deleted the drawn button does nothing again. The password also
// opens the clock, whose keypad starts with the century.
TEST_F(MonitorE2E, AnAccessRecordGivesTheSettingsScreenItsRightsOnlyWhileItExists) {
  StartServer();
  ASSERT_EQ(Ask("insert into Access * values \"4711\" 1 1 1 1 1 1 1 1 1").rfind("OK", 0), 0u) << Tail();
  ASSERT_EQ(PlaySounds(), "1 \n" + kPrompt);
  LineClient monitor;
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor(&monitor));
  std::vector<std::string> seen;
  // Settings without the password.
  ASSERT_TRUE(SendAndWait(&monitor, {"B 3"}, "B", "\"Access Password Required\"", &seen))
      << ::testing::PrintToString(seen) << Tail();
  Drain(&monitor, milliseconds(500), &seen);
  EXPECT_FALSE(Has(seen, "\"Play Tones\"")) << ::testing::PrintToString(seen);
  seen.clear();
  ASSERT_TRUE(monitor.Send("B 47\n"));
  Drain(&monitor, seconds(1), &seen);
  EXPECT_EQ(PlaySounds(), "1 \n" + kPrompt) << "refused without the right";

  // The password: "4711" on the keypad (slots 3, 6, 0, 0).
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 8", "B 3", "B 6", "B 0", "B 0"}, "B", "\"Password: ****\"", &seen))
      << ::testing::PrintToString(seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Calls\"", &seen)) << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 3"}, "B", "\"Play Tones\"", &seen)) << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  ASSERT_TRUE(monitor.Send("B 47\n"));
  const auto until = Clock::now() + seconds(10);
  while (PlaySounds() != "0 \n" + kPrompt && Clock::now() < until) Drain(&monitor, milliseconds(100), &seen);
  EXPECT_EQ(PlaySounds(), "0 \n" + kPrompt) << "the press flipped the tones";

  // The clock: its keypad starts with "20".
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 0"}, "B", "\"Set Time\"", &seen)) << ::testing::PrintToString(seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 36"}, "B", "\"Set Time: 20yy-mm-dd hh:mm\"", &seen))
      << ::testing::PrintToString(seen);
  // "2", "6", then a month tens of 2, which no month has.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 1", "B 5", "B 1"}, "B", "\"Set Time: 2026-mm-dd hh:mm\"", &seen))
      << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(500), &seen);
  EXPECT_FALSE(Has(seen, "2026-2")) << ::testing::PrintToString(seen);

  // Back to the settings; the record deleted, the drawn button does nothing.
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 39", "B 3"}, "B", "\"Play Tones\"", &seen)) << ::testing::PrintToString(seen);
  Drain(&monitor, milliseconds(300), &seen);
  ASSERT_EQ(Ask("delete from Access where password = \"4711\"").rfind("OK", 0), 0u);
  seen.clear();
  ASSERT_TRUE(monitor.Send("B 47\n"));
  Drain(&monitor, seconds(1), &seen);
  EXPECT_EQ(PlaySounds(), "0 \n" + kPrompt) << "refused once the record is gone";
  EXPECT_NE(server_.output().find("refused event 1255"), std::string::npos) << Tail();
}

// Dial by name against a controller: the project's peer plays Rose Ward's
// controller (module 1) on the module bus and answers the name lookup with
// one station (the Station screen opens on it, and with no answer to its
// query gives up), with several (refused at once) or not at all (refused
// after the lookup's 3-second time-out).
class MonitorDialE2E : public MonitorE2E {
 protected:
  void TearDown() override {
    if (peer_) peer_->Stop();
    server_.Kill(SIGTERM);
    server_.Wait(seconds(30));
    unlink(kSubnetFile);
  }
  static constexpr const char* kSubnetFile = "/usr/local/kv742/data/subnet";
  modpeer::VethNamespace ns_;
  std::unique_ptr<modpeer::Peer> peer_;
  std::atomic<int> answer_{347};
};

TEST_F(MonitorDialE2E, DialByNameOpensTheOneStationFoundAndRefusesSeveralMatchesOrNoAnswer) {
  FILE* subnet = fopen(kSubnetFile, "w");
  ASSERT_NE(subnet, nullptr);
  fputs("192.0.2\n", subnet);
  fclose(subnet);
  ASSERT_TRUE(ns_.Create("192.0.2", {101})) << ns_.error();
  peer_ = std::make_unique<modpeer::Peer>("192.0.2.179", "192.0.2.255", ns_.Factory());
  // The controller's answer to a lookup: station 1/0/5 or several.
  peer_->rules.Add({MSG_NAME_LOOKUP, kQueueDatman, -1, [this](const modpeer::Frame& asked) {
                      if (answer_.load() == 0) return std::vector<modpeer::Frame>{};  // silent
                      EVTMSG e;
                      std::memset(&e, 0, sizeof e);
                      e.type = answer_.load();
                      e.data2 = 1;
                      if (e.type == 347) {
                        e.src_module = 1;
                        e.src_line = 0;
                        e.src_address = 5;
                      }
                      const uint8_t* request = asked.body.data();
                      e.dst_type = request[35];
                      e.dst_module = request[36];
                      e.dst_line = request[37];
                      e.dst_address = request[38];
                      return std::vector<modpeer::Frame>{modpeer::MakeFrame(MSG_EVENT, kQueueDatman, 1, kQueueSme,
                                                                            asked.header.src_module, &e, sizeof e)};
                    }});
  ASSERT_TRUE(peer_->HearPresence(50051));
  peer_->Start();
  StartServer();
  ASSERT_TRUE(peer_->WaitPresence([](const auto& heard) { return !heard.empty(); }, seconds(30))) << Tail();
  const uint32_t checksum = static_cast<uint32_t>(peer_->PresenceHeard().back().record.words[3]);
  ASSERT_TRUE(peer_->AddModule(modpeer::Peer::At("192.0.2", 1, checksum), true));
  const auto ready_until = Clock::now() + seconds(30);
  while (Ask("select ready from module where modnum = 1") != "1 \n" + kPrompt && Clock::now() < ready_until)
    std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(Ask("select ready from module where modnum = 1"), "1 \n" + kPrompt) << Tail();

  LineClient monitor;
  ASSERT_NO_FATAL_FAILURE(ConnectMonitor(&monitor));
  std::vector<std::string> seen;
  // "RB" typed (slots 13 and 33) and entered: one station, whose screen opens.
  ASSERT_TRUE(SendAndWait(&monitor, {"B 6", "B 13", "B 33"}, "B", "\"'RB'\"", &seen)) << ::testing::PrintToString(seen);
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Station RB\"", &seen))
      << ::testing::PrintToString(seen) << Tail();
  EXPECT_FALSE(Has(seen, "Station not found")) << ::testing::PrintToString(seen);
  const auto opened = Clock::now();
  // The controller does not answer the station's query: given up after 5 s.
  ASSERT_TRUE(SendAndWait(&monitor, {}, "B", "\"Unable to load station.\"", &seen, seconds(15)))
      << ::testing::PrintToString(seen);
  EXPECT_GE(Clock::now() - opened, milliseconds(3500)) << "the server's timers run on whole seconds";

  // Several matches: refused without waiting for the time-out.
  answer_ = 346;
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 6", "B 13", "B 33"}, "B", "\"'RB'\"", &seen)) << ::testing::PrintToString(seen);
  const auto entered = Clock::now();
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Station not found, or multiple matches.\"", &seen))
      << ::testing::PrintToString(seen) << Tail();
  EXPECT_LT(Clock::now() - entered, milliseconds(1500)) << "before the lookup's 3-second time-out";
  EXPECT_NE(server_.output().find("MultipleFound"), std::string::npos) << Tail();

  // A controller that never answers: refused when the 3 seconds are up.
  answer_ = 0;
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 39", "B 6", "B 13", "B 33"}, "B", "\"'RB'\"", &seen))
      << ::testing::PrintToString(seen);
  const auto asked = Clock::now();
  seen.clear();
  ASSERT_TRUE(SendAndWait(&monitor, {"B 40"}, "B", "\"Station not found, or multiple matches.\"", &seen))
      << ::testing::PrintToString(seen) << Tail();
  EXPECT_GE(Clock::now() - asked, milliseconds(1900)) << "not before the time-out (whole seconds: 2 to 3 s)";
}

}  // namespace
