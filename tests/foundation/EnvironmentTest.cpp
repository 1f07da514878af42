// The environment snapshot taken at load, test mode and the test-mode counter.
#include <gtest/gtest.h>

#include "rdgtest/ChildProcess.h"

namespace {

using rdgtest::Lines;
using rdgtest::RunChild;

// Each case starts the probe program in a child process with chosen environment variables and
// compares the lines it prints. The snapshot command prints five lines, changes the environment
// inside the child and prints the same five again, so indexes 0 to 4 show the state at load and 5
// to 9 the state after the change.
const std::string kProbe = std::string(RDG_BIN_DIR) + "/rdg-foundation-probe";

TEST(EnvironmentSnapshot, IsTakenAtLoadAndNeverRefreshed) {
  const auto result = RunChild(kProbe, {"snapshot"},
                               {{"VELTemp", std::string("/work/temp")},
                                {"VELCommandPath", std::string("/opt/a:/opt/b")},
                                {"WEX_TSR_IN", std::nullopt},
                                {"WEX_TSR_TMP", std::string("/t")}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const auto lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 10u);
  const std::vector<std::string> atLoad = {"temp=/work/temp", "command=/opt/a:/opt/b", "testIn=(null)", "testTmp=/t",
                                           "testMode=0"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), atLoad);
  // The probe then set WEX_TSR_IN and VELTemp and removed VELCommandPath: nothing changes.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), atLoad);
}

TEST(EnvironmentSnapshot, TestModeSetAtLoadStaysOn) {
  const auto result = RunChild(kProbe, {"snapshot"}, {{"WEX_TSR_IN", std::string("")}});
  const auto lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2], "testIn=");  // set, even empty: test mode
  EXPECT_EQ(lines[4], "testMode=1");
  EXPECT_EQ(lines[9], "testMode=1");
}

TEST(EnvironmentSnapshot, WithoutVELTempTheHostTemporaryDirectoryIsUsed) {
  // Unset and empty must both fall back to TMPDIR, whose trailing slash is dropped: /var/tmp/x/ is
  // shown as /var/tmp/x.
  for (const auto& temp : std::vector<std::optional<std::string>>{std::nullopt, std::string("")}) {
    const auto result = RunChild(kProbe, {"snapshot"}, {{"VELTemp", temp}, {"TMPDIR", std::string("/var/tmp/x/")}});
    EXPECT_EQ(Lines(result.out).at(0), "temp=/var/tmp/x");
  }
}

TEST(TestModeCounter, CountsFromZeroAndResetsToZero) {
  // The probe takes the counter twice, resets it twice and takes it again, so a repeated reset
  // must still leave it at 0.
  const auto result = RunChild(kProbe, {"counter"});
  EXPECT_EQ(result.out, "0 1 0\n");
}

}  // namespace
