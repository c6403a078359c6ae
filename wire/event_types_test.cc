/*
 * Checks the event-code table and its two lookups. The table is walked up to its end row with a
 * null name, and each row's name must start with a letter and hold only letters and digits. Names
 * and codes must each be unique across the rows. LookupEvent and ReverseLookupEvent must then map
 * every row both ways, accept only exact, case-sensitive names, and give no name for the listed
 * codes.
 */
#include "wire/event_types.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

TEST(EventTypes, TableHas325UniqueRowsAndEnds) {
  std::set<std::string> names;
  std::set<int> codes;
  int rows = 0;
  for (const EventType* row = EVENT_TYPES; row->name != nullptr; ++row) {
    ++rows;
    // The walk stops at the kEventTypeCount bound if no end row is reached, because a failed
    // ASSERT returns from the test.
    ASSERT_LE(rows, kEventTypeCount);
    names.insert(row->name);
    codes.insert(row->code);
    // The cast to unsigned char keeps isalpha and isalnum defined for bytes above 127.
    ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(row->name[0]))) << row->name;
    for (const char* p = row->name; *p; ++p) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(*p))) << row->name;
    }
  }
  EXPECT_EQ(rows, 325);
  // The rows go into sets, so a size of 325 for both sets proves that no name and no code repeats.
  EXPECT_EQ(names.size(), 325u);
  EXPECT_EQ(codes.size(), 325u);
  // The end row sits right after the 325 rows and carries the code -1.
  EXPECT_EQ(EVENT_TYPES[325].name, nullptr);
  EXPECT_EQ(EVENT_TYPES[325].code, -1);
}

TEST(EventTypes, LookupBothWays) {
  const struct {
    const char* name;
    int code;
  } rows[] = {
      {"StatRequest", 59},
      {"CallStart", 307},
      {"Status2Request", 363},
      {"VayyarFallDetected", 701},
      {"VayyarFaultData", 715},
      {"ForeignStart0", 801},
      {"ForeignEndStartStop", 831},
      {"ForeignEndExclusive", 852},
      {"ForeignStart45or46", 911},
      {"ForeignEndFaultPower", 953},
      {"PagingOverflow2", 1000},
      {"BlankStatus", 1018},
      {"DirtySensorOn", 1020},
      {"SecondaryBatteryLowOn", 1069},
      {"SourceZoneChange", 1593},
      {"OnHook", 1624},
      {"DialOther", 1639},
      {"ExtAPIUp", 1854},
      {"OrphanStatusChange", 1890},
      {"StationSelected", 2161},
      {"PairedMasterConnected", 2170},
      {"AggregateMessageDetected", 2215},
      {"L3StaffExit", 2234},
      {"IncidentReportFinal", 2307},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(LookupEvent(r.name), r.code);
    // ASSERT_NE ends the test at the first code that has no name, before the string comparison
    // runs.
    ASSERT_NE(ReverseLookupEvent(r.code), nullptr);
    EXPECT_STREQ(ReverseLookupEvent(r.code), r.name);
  }
  // Every row is found from its name and its code.
  for (const EventType* row = EVENT_TYPES; row->name != nullptr; ++row) {
    EXPECT_EQ(LookupEvent(row->name), row->code);
    // EXPECT_EQ on two const char* compares the pointers, so ReverseLookupEvent must return the
    // table's own name pointer.
    EXPECT_EQ(ReverseLookupEvent(row->code), row->name);
  }
}

TEST(EventTypes, NamesAreCaseSensitiveAndExact) {
  // The misses are case variants, a leading or trailing blank, a shortened and a lengthened name,
  // the empty string, and a near miss of ForeignStart45or46.
  const char* misses[] = {"callstart", "CALLSTART",  "CallStart ", " CallStart",
                          "CallStar",  "CallStartX", "",           "ForeignStart46"};
  for (const char* name : misses) EXPECT_EQ(LookupEvent(name), -1) << '"' << name << '"';
  EXPECT_EQ(LookupEvent(nullptr), -1);
}

// Internal codes have no name and so never appear on a text interface.
TEST(EventTypes, InternalCodesHaveNoName) {
  // The codes include 0 and the end row's -1, plus codes just next to real rows, such as 306
  // beside 307, 853 beside 852 and 1019 between 1018 and 1020.
  const int codes[] = {1620, 1561, 1562, 1566, 2121, 2222, 1019, 853, 0, -1, 306, 350};
  for (int code : codes) EXPECT_EQ(ReverseLookupEvent(code), nullptr) << code;
}

}  // namespace
