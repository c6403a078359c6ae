#include "wire/codes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "wire/devices.h"
#include "wire/event_types.h"

namespace {

struct Constant {
  std::string name;  // without the leading k
  long value;
};

// Every "inline constexpr <type> k<Name> = <number>;" of a header, in order.
std::vector<Constant> ReadConstants(const std::string& file) {
  std::ifstream in(std::string(WIRE_SOURCE_DIR) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::regex row(R"(inline constexpr [a-z0-9_]+ k([A-Za-z0-9]+) = (0x[0-9A-Fa-f]+|[0-9]+);)");
  std::vector<Constant> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), row); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1].str(), std::stol((*it)[2].str(), nullptr, 0)});
  }
  return out;
}

TEST(WireCodes, HeaderTextIsReadAsCompiled) {
  const std::vector<Constant> codes = ReadConstants("codes.h");
  ASSERT_GE(codes.size(), 80u);
  std::map<std::string, long> by_name;
  for (const Constant& c : codes) by_name[c.name] = c.value;
  EXPECT_EQ(by_name.at("CallStart"), wire::kCallStart);
  EXPECT_EQ(by_name.at("FaultEnd"), wire::kFaultEnd);
  EXPECT_EQ(by_name.at("FirstButtonPress"), wire::kFirstButtonPress);
  EXPECT_EQ(by_name.at("IncidentInactive"), wire::kIncidentInactive);
}

// A code with a name on the text interfaces carries that name here, and a
// name of the text interfaces stands for the table's number.
TEST(WireCodes, AgreeWithTheEventNamesTable) {
  int named = 0;
  for (const Constant& c : ReadConstants("codes.h")) {
    const char* table_name = ReverseLookupEvent(static_cast<int>(c.value));
    if (table_name != nullptr) {
      ++named;
      EXPECT_EQ(c.name, table_name) << "code " << c.value;
    }
    const int table_code = LookupEvent(c.name.c_str());
    if (table_code != -1) {
      EXPECT_EQ(c.value, table_code) << "k" << c.name;
    }
  }
  EXPECT_GE(named, 10);
}

TEST(WireCodes, EachCodeNamedOnce) {
  std::map<long, std::string> seen;
  for (const Constant& c : ReadConstants("codes.h")) {
    const auto [it, fresh] = seen.emplace(c.value, c.name);
    EXPECT_TRUE(fresh) << c.value << " is both k" << it->second << " and k" << c.name;
  }
}

// Within one enumeration of the device header a number has one name.
TEST(WireDevices, EachNumberNamedOnceInItsEnumeration) {
  const std::vector<Constant> all = ReadConstants("devices.h");
  ASSERT_GE(all.size(), 30u);
  for (const std::string prefix : {"Type", "Class", "Assigned"}) {
    std::map<long, std::string> seen;
    int rows = 0;
    for (const Constant& c : all) {
      if (c.name.rfind(prefix, 0) != 0) continue;
      ++rows;
      const auto [it, fresh] = seen.emplace(c.value, c.name);
      EXPECT_TRUE(fresh) << c.value << " is both k" << it->second << " and k" << c.name;
    }
    EXPECT_GE(rows, 5) << prefix;
  }
}

}  // namespace
