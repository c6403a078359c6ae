#include <gtest/gtest.h>

#include "tests/harness/test_support.h"

using testing_support::ProgramPath;
using testing_support::RunProgram;

TEST(Wardserver, SelfTestPassesAndExitsZero) {
  std::string out;
  EXPECT_EQ(RunProgram({ProgramPath("wardserver"), "--test"}, &out), 0) << out;
  EXPECT_EQ(out.find("Tests failed!"), std::string::npos) << out;
}
