// The road of a call through the real server on the demo care home: a
// receiver program reports a transmitter's alarm, the call starts, the
// event writer and central monitoring are handed its record, and the end
// follows the alarm's end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/server_test.h"
#include "tests/harness/test_support.h"

namespace {

using testing_support::LineClient;
using testing_support::ReceiverEvent;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::string StormTransmitters();

class CallRoadE2E : public testing_support::ServerTest {
 protected:
  // Starts the server on the demo files, with `extra` appended to the
  // configuration file.
  void StartServer(const std::string& extra = "") {
    work_.Write("default.tbl", DemoFile("default.tbl") + extra);
    ServerTest::StartServer();
  }

  // The server with the storm's transmitters, an event writer and a radio
  // receiver, once the writer's first pass has run since its identification
  // took effect.
  void StartStorm(LineClient* writer, LineClient* receiver) {
    ASSERT_NO_FATAL_FAILURE(StartServer(StormTransmitters()));
    ASSERT_NO_FATAL_FAILURE(Identify(writer, "CLIENT EVENTWRITER\n"));
    ASSERT_NO_FATAL_FAILURE(Identify(receiver, "CLIENT INOVONICS\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
};

// Fields of a NETEVTMSG line: event name, four words, source module, type,
// line, address, side, destination module, type, line, address, priority.
struct NetLine {
  std::string code;
  int type = -1, device_class = -1, src_module = -1, src_line = -1, src_address = -1;
  int station_module = -1, station_type = -1, station_line = -1, station_address = -1, priority = -1;
  std::string rest;  // side letter, name, zone flag and map
};

NetLine ParseNetLine(const std::string& line) {
  NetLine n;
  std::vector<std::string> w = Words(line);
  if (w.size() < 17 || w[0] != "NETEVTMSG") return n;
  n.code = w[1];
  n.type = std::stoi(w[2]);
  n.device_class = std::stoi(w[3]);
  n.src_module = std::stoi(w[6]);
  n.src_line = std::stoi(w[8]);
  n.src_address = std::stoi(w[9]);
  n.station_module = std::stoi(w[11]);
  n.station_type = std::stoi(w[12]);
  n.station_line = std::stoi(w[13]);
  n.station_address = std::stoi(w[14]);
  n.priority = std::stoi(w[15]);
  n.rest = line.substr(line.find(w[16], line.find(w[15] + " ")));
  return n;
}

TEST_F(CallRoadE2E, ReceiverAlarmBecomesACallThatTheEventWriterSeesStartAndEnd) {
  StartServer();
  LineClient writer;
  Identify(&writer, "CLIENT EVENTWRITER\n");
  LineClient receiver;
  Identify(&receiver, "CLIENT INOVONICS\n");

  // A radio ID that is not registered starts nothing; the pull cord in Rose
  // Ward bathroom 102 (radio ID 4200103, transmitter 3) starts its call.
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 9999999)));
  const auto alarm_at = Clock::now();
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));

  std::string line;
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(20))) << server_.output();
  NetLine start = ParseNetLine(line);
  EXPECT_EQ(start.type, 12) << line;         // bathroom call, from the pull cord's call map
  EXPECT_EQ(start.priority, 40) << line;     // the bathroom call type's priority
  EXPECT_EQ(start.device_class, 5) << line;  // a transmitter
  EXPECT_EQ(start.src_module, 79) << line;
  EXPECT_EQ(start.src_line, 1) << line;  // transmitter 3: line 1, address 3
  EXPECT_EQ(start.src_address, 3) << line;
  // Its location (12) belongs to station 33 of Rose Ward's controller.
  EXPECT_EQ(start.station_module, 1) << line;
  EXPECT_EQ(start.station_type, 60) << line;
  EXPECT_EQ(start.station_line, 1) << line;
  EXPECT_EQ(start.station_address, 1) << line;
  EXPECT_NE(start.rest.find("\"C-RB102\""), std::string::npos) << line;

  // The alarm's end counts once the reset keep-out is over; the call ends
  // two seconds later and the event writer gets the end record.
  std::this_thread::sleep_until(alarm_at + std::chrono::seconds(16));
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOff", 4200103)));
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallEnd ", &line, std::chrono::seconds(20))) << server_.output();
  NetLine end = ParseNetLine(line);
  EXPECT_EQ(end.type, 12) << line;
  EXPECT_EQ(end.src_line, 1) << line;
  EXPECT_EQ(end.src_address, 3) << line;
  EXPECT_NE(end.rest.find("\"C-RB102\""), std::string::npos) << line;
}

TEST_F(CallRoadE2E, CentralMonitoringIsHandedOnlyCallsItsFilterPasses) {
  StartServer();
  // Central monitoring on around the clock; the exit door moves to a
  // location that is not centrally monitored.
  Configure({"insert into CMSettings * values 1 0 0 \"\" 0 0 \"\" 0 \"\" [0-2] 0 0",
             "update Location set CentralMonitored = 0 where Index = 14",
             "update Transmitter set Location = 14 where Index = 6"});
  LineClient writer;
  Identify(&writer, "CLIENT EVENTWRITER\n");
  LineClient monitoring;
  Identify(&monitoring, "CLIENT CENTRALMONITORING\n");
  LineClient receiver;
  Identify(&receiver, "CLIENT INOVONICS\n");

  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4400001)));  // exit door contact
  std::string line;
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(20))) << server_.output();
  EXPECT_NE(line.find("\"D-EXIT\""), std::string::npos) << line;
  ASSERT_TRUE(receiver.Send(ReceiverEvent("AlarmOn", 4200103)));  // pull cord at monitored location 12
  ASSERT_TRUE(writer.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(20))) << server_.output();
  EXPECT_NE(line.find("\"C-RB102\""), std::string::npos) << line;

  // Central monitoring's first call is the pull cord's: the door's never came.
  ASSERT_TRUE(monitoring.WaitForLine("NETEVTMSG CallStart ", &line, std::chrono::seconds(20))) << server_.output();
  EXPECT_NE(line.find("\"C-RB102\""), std::string::npos) << line;
  EXPECT_EQ(line.find("\"D-EXIT\""), std::string::npos) << line;
}

constexpr int kStormTransmitters = 1000;
constexpr long kStormFirstRadioId = 5000000;

// The demo care home with 1000 more transmitters, "S-00000" on: acknowledged
// call buttons, whose alarm starts the call and whose acknowledgement ends
// it, without timers in between.
std::string StormTransmitters() { return testing_support::CallButtons(kStormTransmitters, kStormFirstRadioId); }

// Many transmitters raise and clear calls in waves; the event writer must
// see every start and every end exactly once.
TEST_F(CallRoadE2E, StormOfCallsReachesTheEventWriterOnceEach) {
  constexpr int kTransmitters = kStormTransmitters;
  constexpr int kWaves = 10;
  constexpr long kFirstRadioId = kStormFirstRadioId;
  char name[16];
  LineClient writer, receiver;
  ASSERT_NO_FATAL_FAILURE(StartStorm(&writer, &receiver));

  std::map<std::string, int> starts, ends;
  std::vector<double> latencies_ms;
  for (int wave = 0; wave < kWaves; ++wave) {
    for (const char* step : {"AlarmOn", "Acknowledge"}) {
      const bool starting = std::string(step) == "AlarmOn";
      std::map<std::string, Clock::time_point> sent;
      for (int i = 0; i < kTransmitters; ++i) {
        snprintf(name, sizeof name, "S-%05d", i);
        sent["\"" + std::string(name) + "\""] = Clock::now();
        ASSERT_TRUE(receiver.Send(ReceiverEvent(step, kFirstRadioId + i)));
      }
      // Every record of this step before the next step begins: a call that
      // started and ended within one pass would never be handed over.
      const std::string needle = starting ? "NETEVTMSG CallStart " : "NETEVTMSG CallEnd ";
      int seen = 0;
      std::string line;
      while (seen < kTransmitters) {
        ASSERT_TRUE(writer.WaitForLine(needle, &line, std::chrono::seconds(60)))
            << "wave " << wave << " " << step << ": " << seen << " of " << kTransmitters;
        const std::vector<std::string> w = Words(line);
        std::string key;
        for (const std::string& word : w) {
          if (word.rfind("\"S-", 0) == 0) key = word;
        }
        ASSERT_FALSE(key.empty()) << line;
        if (starting) {
          ++starts[key];
          latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[key]).count());
        } else {
          ++ends[key];
        }
        ++seen;
      }
    }
  }
  ASSERT_EQ(starts.size(), static_cast<size_t>(kTransmitters));
  ASSERT_EQ(ends.size(), static_cast<size_t>(kTransmitters));
  for (const auto& [key, count] : starts) EXPECT_EQ(count, kWaves) << key;
  for (const auto& [key, count] : ends) EXPECT_EQ(count, kWaves) << key;
  // Nothing more arrives: no start or end was sent twice.
  std::string line;
  EXPECT_FALSE(writer.WaitForLine("NETEVTMSG Call", &line, std::chrono::seconds(2))) << line;

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms[latencies_ms.size() / 2];
  const double p99 = latencies_ms[latencies_ms.size() * 99 / 100];
  printf("storm: %zu calls, alarm to start record median %.1f ms, 99th percentile %.1f ms\n", latencies_ms.size(),
         median, p99);
}

// The same calls with nothing paced: each wave's alarms and
// acknowledgements go back to back, so many a call starts and ends between
// two passes. Every one is still recorded, its start before its end.
TEST_F(CallRoadE2E, UnpacedStormRecordsEveryCallStartThenEnd) {
  constexpr int kWaves = 10;
  LineClient writer, receiver;
  ASSERT_NO_FATAL_FAILURE(StartStorm(&writer, &receiver));

  // Read while sending: a writer that waited would be dropped as stalled.
  std::map<std::string, std::string> records;  // per transmitter: S start, E end
  int got = 0;
  std::thread reader([&] {
    std::string line;
    while (got < 2 * kStormTransmitters * kWaves &&
           writer.WaitForLine("NETEVTMSG Call", &line, std::chrono::seconds(60))) {
      const std::vector<std::string> w = Words(line);
      if (w.size() < 2 || (w[1] != "CallStart" && w[1] != "CallEnd")) continue;
      std::string key;
      for (const std::string& word : w) {
        if (word.rfind("\"S-", 0) == 0) key = word;
      }
      records[key] += w[1] == "CallStart" ? 'S' : 'E';
      ++got;
    }
  });
  for (int wave = 0; wave < kWaves; ++wave) {
    for (const char* step : {"AlarmOn", "Acknowledge"}) {
      for (int i = 0; i < kStormTransmitters; ++i) {
        if (!receiver.Send(ReceiverEvent(step, kStormFirstRadioId + i))) ADD_FAILURE() << step << " " << i;
      }
    }
  }
  reader.join();
  EXPECT_EQ(got, 2 * kStormTransmitters * kWaves);
  EXPECT_EQ(records.size(), static_cast<size_t>(kStormTransmitters));
  std::string expected;
  for (int wave = 0; wave < kWaves; ++wave) expected += "SE";
  int wrong = 0;
  for (const auto& [key, sequence] : records) {
    if (sequence != expected && ++wrong <= 5) ADD_FAILURE() << key << " recorded " << sequence;
  }
  EXPECT_EQ(wrong, 0);
  std::string line;
  EXPECT_FALSE(writer.WaitForLine("NETEVTMSG Call", &line, std::chrono::seconds(2))) << line;
}

}  // namespace
