// The logger's lines, its threshold and the assertion reports, each case in a child process
// because the threshold and test mode are fixed when the library loads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rdgtest/ChildProcess.h"

namespace {

using rdgtest::EnvChange;
using rdgtest::Lines;
using rdgtest::RunChild;

// Runs the probe program once per case with a chosen environment and compares its output, exit
// code or ending signal with exact expectations. Log lines are expected on standard output and
// assertion reports on standard error. The cases go from the threshold, over dropped, multi-line,
// cut and unformattable messages and the numbering of threads, to assertions that throw and one
// that ends the process.
const std::string kProbe = std::string(RDG_BIN_DIR) + "/rdg-foundation-probe";

// The caller's changes are appended after the two removals, so this relies on RunChild letting a
// later entry for the same variable win.
rdgtest::ChildResult Probe(const std::vector<std::string>& args, std::vector<EnvChange> env = {}) {
  // Every case starts from an environment without the variables it is about.
  std::vector<EnvChange> base = {{"VELRdgDebug", std::nullopt}, {"WEX_TSR_IN", std::nullopt}};
  base.insert(base.end(), env.begin(), env.end());
  return RunChild(kProbe, args, base);
}

struct ThresholdCase {
  const char* name;
  std::optional<std::string> debug;  // VELRdgDebug, unset when empty
  bool testMode;
  // Indexed by the level number handed to the probe, from 0 for error to 3 for debug.
  bool written[4];  // error, warn, info, debug
};

// GoogleTest finds this function by argument-dependent lookup and shows the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class LoggerThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LoggerThreshold, WritesExactlyTheLevelsAtOrBelowTheThreshold) {
  const ThresholdCase& c = GetParam();
  std::vector<EnvChange> env = {{"VELRdgDebug", c.debug}};
  if (c.testMode) env.push_back({"WEX_TSR_IN", std::string("1")});
  // The names are padded to five characters, as in the log line, so the colon stays in one column.
  static const char* const kNames[4] = {"error", "warn ", "info ", "debug"};
  for (int level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    const auto result = Probe({"log", std::to_string(level), "value %s", "v"}, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    if (c.written[level]) {
      EXPECT_EQ(result.out, std::string("  0.0   RZ4    lmnx ") + kNames[level] + ": value v\n");
    } else {
      // A filtered message must leave nothing behind, not even a prefix or an empty line, and the
      // probe still exits with 0.
      EXPECT_EQ(result.out, "");
    }
  }
}

// Without test mode, a value n shows levels up to n + 1, and never fewer than error and warn: "0",
// "-3" and "abc" all give levels 0 and 1, "1" adds info and "2" adds debug. Test mode raises that
// minimum to info but does not cap a higher setting, so "2" still shows debug. The two huge
// numbers must count as large: 2147483647 would overflow an int if one were added to it, and the
// twenty-digit text does not fit a long.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerThreshold,
    ::testing::Values(ThresholdCase{"unset", std::nullopt, false, {true, true, false, false}},
                      ThresholdCase{"zero", std::string("0"), false, {true, true, false, false}},
                      ThresholdCase{"negative", std::string("-3"), false, {true, true, false, false}},
                      ThresholdCase{"letters", std::string("abc"), false, {true, true, false, false}},
                      ThresholdCase{"one", std::string("1"), false, {true, true, true, false}},
                      ThresholdCase{"two", std::string("2"), false, {true, true, true, true}},
                      ThresholdCase{"seven", std::string("7"), false, {true, true, true, true}},
                      ThresholdCase{"largestInt", std::string("2147483647"), false, {true, true, true, true}},
                      ThresholdCase{"beyondLong", std::string("99999999999999999999"), false, {true, true, true, true}},
                      ThresholdCase{"blanksAndSign", std::string("  +1"), false, {true, true, true, false}},
                      ThresholdCase{"testModeUnset", std::nullopt, true, {true, true, true, false}},
                      ThresholdCase{"testModeZero", std::string("0"), true, {true, true, true, false}},
                      ThresholdCase{"testModeTwo", std::string("2"), true, {true, true, true, true}}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return info.param.name; });

TEST(Logger, DropsInvalidLevelsAndNullFormats) {
  // The probe turns the text "(null)" into a real null format pointer.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"log", "4", "text"}, {"log", "-1", "text"}, {"log", "0", "(null)"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    // A value of 9 lets every valid level through, so empty output here comes from the bad level
    // or format and not from the threshold.
    const auto result = Probe(args, {{"VELRdgDebug", std::string("9")}});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
  }
}

TEST(Logger, OnlyTheFirstLineOfAMultiLineMessageCarriesThePrefix) {
  // Level 3 is written only with VELRdgDebug at 2 or more. The line breaks inside the argument
  // count just like the one in the format.
  const auto result = Probe({"log", "3", "Job json:\n%s", "{\n  \"a\": 1\n}"}, {{"VELRdgDebug", std::string("2")}});
  EXPECT_EQ(result.out, "  0.0   RZ4    lmnx debug: Job json:\n{\n  \"a\": 1\n}\n");
}

TEST(Logger, NumbersThreadsInTheOrderOfTheirFirstWrittenLine) {
  const auto result = Probe({"logmany"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The early thread is started before the main thread writes, and its first message is filtered,
  // yet it gets number 1: a number is given with the first line written, not with the start of the
  // thread or a dropped message. A thread keeps its number, so the main thread ends as 0.0 again.
  const std::vector<std::string> expected = {
      "  0.0   RZ4    lmnx warn : main thread",        "  0.1   RZ4    lmnx warn : early thread",
      "  0.1   RZ4    lmnx warn : early thread again", "  0.2   RZ4    lmnx error: third thread",
      "  0.0   RZ4    lmnx warn : main thread again"};
  EXPECT_EQ(Lines(result.out), expected);
}

TEST(Logger, CutsALongLineAt999Characters) {
  const auto result = Probe({"long", "5000"}, {{"VELRdgDebug", std::string("2")}});
  const std::string prefix = "  0.0   RZ4    lmnx debug: ";
  // The limit includes the prefix but not the line break: 27 characters of prefix, 972 of the 5000
  // x and the line break make 1000.
  ASSERT_EQ(result.out.size(), 1000u);
  EXPECT_EQ(result.out.substr(0, prefix.size()), prefix);
  EXPECT_EQ(result.out.substr(prefix.size(), 999 - prefix.size()), std::string(999 - prefix.size(), 'x'));
  EXPECT_EQ(result.out.back(), '\n');
}

TEST(Logger, AFormatErrorWritesTheParseErrorLineThenWhatWasFormatted) {
  const auto result = Probe({"badwide"});
  const auto lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[0], "ERROR: Failed to parse log message");
  // Whatever part of the line was formatted follows, never more than the prefix and "before ".
  EXPECT_EQ(std::string("  0.0   RZ4    lmnx error: before ").rfind(lines[1], 0), 0u) << lines[1];
}

TEST(AssertionFailure, ReportsOnStandardErrorAndThrowsWithItsText) {
  const auto result = Probe({"assert", "a", "7", "x > 0", ""});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // An empty message still takes its place: an empty last line in this report, and a space after
  // the expression in the exception's text.
  EXPECT_EQ(result.err, "a:7: Assertion failed\nx > 0\n\n");
  EXPECT_EQ(result.out, "what=[a:7: Assertion failed: x > 0 ]\n");
}

TEST(AssertionFailure, CarriesTheMessage) {
  const auto result = Probe({"assert", "lmnx/Error.h", "226", "checked_ || success()", "Error should not be left unchecked."});
  EXPECT_EQ(result.err, "lmnx/Error.h:226: Assertion failed\nchecked_ || success()\nError should not be left unchecked.\n");
  EXPECT_EQ(result.out,
            "what=[lmnx/Error.h:226: Assertion failed: checked_ || success() Error should not be left unchecked.]\n");
}

TEST(FatalAssertion, EndsTheProcessWithMessageSourcePathAndLine) {
  const auto result = Probe({"fatal"});
  // An aborted process ends by a signal, so the signal is checked here and not an exit code.
  EXPECT_NE(result.signal, 0);  // aborted
  EXPECT_NE(result.err.find("AssertionFailed:impl_ != nullptr"), std::string::npos) << result.err;
  // The search stops at the colon before the line number, so edits that move the assertion in the
  // probe do not break the test.
  EXPECT_NE(result.err.find("RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchProbe:"), std::string::npos)
      << result.err;
}

}  // namespace
