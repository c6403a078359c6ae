/*
 * Checks ParseOptions against a table of argument lists and the result each must give, then checks
 * the usage text and the fields a full run sets. Each table case runs as its own named test. The
 * program name is put in front of the case's words, and besides the result the case checks that
 * `error` is filled exactly when the result is kBad.
 */
#include "panel/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace panel {
namespace {

struct OptionCase {
  const char* name;
  std::vector<const char*> args;
  OptionsResult result;
};

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, Result) {
  std::vector<const char*> argv = {"wardpanel"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  PanelOptions o;
  std::string error;
  EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), GetParam().result);
  // An error message must come with kBad and only with it, so kUsage and kRun leave `error` empty.
  EXPECT_EQ(error.empty(), GetParam().result != OptionsResult::kBad) << error;
}

// These stay at namespace scope because the table stores their c_str() pointers, which must remain
// valid while the cases run; 49 characters is the longest value accepted and 50 the shortest
// refused.
const std::string k49(49, 'h');
const std::string k50(50, 'h');

// The generator names each test after its case, so case names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTable,
    ::testing::Values(
        OptionCase{"none", {}, OptionsResult::kRun}, OptionCase{"help", {"-?"}, OptionsResult::kUsage},
        // Every option it does not know asks for the usage, however spelt.
        OptionCase{"unknown", {"-x"}, OptionsResult::kUsage},
        OptionCase{"long_help", {"--help"}, OptionsResult::kUsage},
        OptionCase{"long_unknown", {"--anything"}, OptionsResult::kUsage},
        OptionCase{"help_in_a_cluster", {"-d?"}, OptionsResult::kUsage},
        OptionCase{"unknown_in_a_cluster", {"-dz"}, OptionsResult::kUsage},
        OptionCase{"help_after_values", {"-i", "5", "-g", "g", "--help"}, OptionsResult::kUsage},
        OptionCase{"id_without_value", {"-i"}, OptionsResult::kBad},
        OptionCase{"id_not_a_number", {"-i", "abc"}, OptionsResult::kBad},
        OptionCase{"id_trailing_letters", {"-i", "5x"}, OptionsResult::kBad},
        OptionCase{"id_300", {"-i", "300"}, OptionsResult::kBad},
        OptionCase{"id_negative", {"-i", "-1"}, OptionsResult::kBad},
        OptionCase{"id_254", {"-i", "254"}, OptionsResult::kRun},
        OptionCase{"host_49", {"-h", k49.c_str()}, OptionsResult::kRun},
        OptionCase{"host_50", {"-h", k50.c_str()}, OptionsResult::kBad},
        OptionCase{"guid_50", {"-g", k50.c_str()}, OptionsResult::kBad},
        OptionCase{"version_50", {"-v", k50.c_str()}, OptionsResult::kBad},
        OptionCase{"stray_word", {"five"}, OptionsResult::kBad},
        OptionCase{"all", {"-d", "-f", "-i5", "-h", "10.0.0.2", "-v", "2", "-g", "g", "-b", "1"}, OptionsResult::kRun}),
    [](const ::testing::TestParamInfo<OptionCase>& i) { return std::string(i.param.name); });

// The usage names every option a newcomer needs to start a panel, the
// guid it greets the server with included.
TEST(Options, UsageNamesEachOptionOnALineOfItsOwn) {
  const std::string usage = UsageText("wardpanel");
  // rfind from position 0 can only match at the start, so this checks that the text begins with
  // the usage line.
  EXPECT_EQ(usage.rfind("Usage: wardpanel [OPTIONS]\n", 0), 0u) << usage;
  // Each line is searched with a newline in front, so it must start a line of its own.
  for (const char* line : {"\n  -d                   Debug Mode\n", "\n  -f                   FullScreen Mode\n",
                           "\n  -i [ID]              Set ID\n", "\n  -h [HOST]            HOST to connect to\n",
                           "\n  -g [GUID]            GUID to greet the server with\n", "\n  -v [VERSION]\n",
                           "\n  -?                   Print this help and exit\n"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(usage.substr(usage.size() - 2), "\n\n");
}

TEST(Options, ValuesAndLocalSetup) {
  const char* argv[] = {"wardpanel", "-df", "-i", "5", "-g", "abc", "-b", "1"};
  PanelOptions o;
  std::string error;
  ASSERT_EQ(ParseOptions(8, argv, &o, &error), OptionsResult::kRun);
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.full_screen);
  EXPECT_EQ(o.id, 5);
  EXPECT_EQ(o.guid, "abc");
  // No -h is given, so host keeps its default even though -i cleared local_setup.
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.logo, "Calder.png");
  EXPECT_FALSE(o.local_setup);

  PanelOptions plain;
  const char* none[] = {"wardpanel", "-b", "2"};
  // A -b value other than "1" is accepted but leaves the default logo, and without -i or -h
  // local_setup stays on.
  ASSERT_EQ(ParseOptions(3, none, &plain, &error), OptionsResult::kRun);
  EXPECT_TRUE(plain.local_setup);
  EXPECT_EQ(plain.logo, "logo_1920_1080.png");

  PanelOptions hosted;
  const char* host[] = {"wardpanel", "-h", "10.1.1.1"};
  ASSERT_EQ(ParseOptions(3, host, &hosted, &error), OptionsResult::kRun);
  EXPECT_FALSE(hosted.local_setup);
}

}  // namespace
}  // namespace panel
