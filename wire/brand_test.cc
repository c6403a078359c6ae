/*
 * Checks LoadBrandID against contents written to a temporary directory, including texts without a
 * number and a number pushed past the 31 bytes read, and that a missing file, a directory and a
 * null path all give 0.
 */
#include "wire/brand.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/harness/test_support.h"

namespace {

TEST(Brand, FileContentsGiveTheBrand) {
  struct Case {
    const char* label;
    std::string content;
    int brand;
  } cases[] = {
      {"one and new line", "1\n", 1},
      {"one without new line", "1", 1},
      {"other number", "2\n", 2},
      {"zero", "0\n", 0},
      {"text", "Calder\n", 0},
      {"empty", "", 0},
      {"blank line", "\n", 0},
      {"leading blank", " 1\n", 1},
      // Only the first 31 bytes are read: a number behind them is not seen.
      {"number past 31 bytes", std::string(31, ' ') + "1\n", 0},
      {"number ends at byte 31", std::string(30, ' ') + "7", 7},
  };
  // One directory serves every case; each case rewrites the same file before it is read.
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir.Write("brand", c.content);
    EXPECT_EQ(LoadBrandID(dir.File("brand").c_str()), c.brand);
  }
}

TEST(Brand, MissingFileGivesZero) {
  testing_support::TempDir dir;
  // Nothing is written here, so the path names no file and open fails.
  EXPECT_EQ(LoadBrandID(dir.File("brand").c_str()), 0);
  EXPECT_EQ(LoadBrandID(dir.path().c_str()), 0);  // a directory reads as nothing
  EXPECT_EQ(LoadBrandID(nullptr), 0);
}

}  // namespace
