// What the job logs when it is written, and the fatal assertion of the constructors; each case
// runs in a child process because the logger's threshold is fixed at its first use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rdgtest/ChildProcess.h"

namespace {

// The directory comes from the build's RDG_BIN_DIR macro, so these cases run the probe executable
// found there, and it must be built first.
const std::string kProbe = std::string(RDG_BIN_DIR) + "/rdg-jobs-probe";

// A null debug becomes an empty optional instead of a string, because building a std::string from
// a null pointer is undefined. Both variables are handed over for each run, so a case never
// depends on what the surrounding shell has set for them.
rdgtest::ChildResult Probe(const std::vector<std::string>& args, const char* debug = "2") {
  std::vector<rdgtest::EnvChange> env = {{"WEX_TSR_IN", std::nullopt}};
  env.emplace_back("VELRdgDebug", debug ? std::optional<std::string>(debug) : std::nullopt);
  return rdgtest::RunChild(kProbe, args, env);
}

// The search resumes one character after the start of the last hit, so overlapping hits count too:
// "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(JobLog, TheDebugLineMasksTokensWhileTheDocumentKeepsThem) {
  const auto result = Probe({"log", "tokens"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The probe prints its log lines first and the document after this marker, so the two halves can
  // be checked separately. The assertion on the position must come before the second substr, which
  // would throw if given npos.
  const size_t split = result.out.find("--- document\n");
  ASSERT_NE(split, std::string::npos) << result.out;
  const std::string log = result.out.substr(0, split);
  const std::string document = result.out.substr(split);

  // rfind with position 0 matches only at the very start, so the job line has to be the first
  // thing printed.
  EXPECT_EQ(log.rfind("  0.0   RZ4    lmnx debug: Job json:\n{\n  \"alias\": [],\n", 0), 0u) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  // The first task's two tokens members are masked; the second task's empty ones stay empty.
  EXPECT_EQ(Count(log, "\"tokens\": \"***\""), 2u) << log;
  EXPECT_EQ(Count(log, "\"tokens\": \"\""), 2u) << log;
  // Both members keep their real value here, which shows that masking does not touch what is
  // written to the stream.
  EXPECT_EQ(Count(document, "\"tokens\": \"s3cret-one\""), 2u) << document;
  EXPECT_EQ(document.find("***"), std::string::npos);
}

TEST(JobLog, InvalidUtf8IsReplacedInTheLogLineAndRaisedByTheDocument) {
  const auto result = Probe({"log", "bad-user"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The bytes EF BF BD are U+FFFD, the replacement character. The literal is split before the b,
  // which is a hex digit and would otherwise be read as part of the \xBD escape.
  EXPECT_NE(result.out.find("\"user\": \"a\xEF\xBF\xBD" "b\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("type_error 316"), std::string::npos) << result.out;
}

TEST(JobLog, ATaskThatCannotBeWrittenStopsTheJobBeforeItsLogLine) {
  const auto result = Probe({"log", "bad-logo"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The tasks have to be embedded before the log line can be made, so an error raised there leaves
  // no log line at all.
  EXPECT_EQ(result.out.find("Job json"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("type_error 316"), std::string::npos) << result.out;
}

TEST(JobLog, AFailedStreamStillGetsTheLogLine) {
  const auto result = Probe({"log", "failed-stream"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("debug: Job json:\n{\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("written\n"), std::string::npos);
}

TEST(JobLog, NoDebugLineByDefault) {
  const auto result = Probe({"log", "tokens"}, nullptr);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The output starts with the document marker, so nothing was logged ahead of it.
  EXPECT_EQ(result.out.rfind("--- document\n", 0), 0u) << result.out;
}

TEST(JobFatalAssertion, EveryConstructorStopsWithItsSourcePath) {
  const struct {
    const char* what;
    const char* source;
  } cases[] = {
      {"job", "VELRdgBatchJob"},
      {"job-copy", "VELRdgBatchJob"},
      {"video", "VELRdgBatchVideoTask"},
      {"video-settings", "VELRdgBatchVideoTask"},
      {"video-clone", "VELRdgBatchVideoTask"},
      {"logo", "VELRdgBatchLogoTask"},
      {"logo-settings", "VELRdgBatchLogoTask"},
      {"logo-clone", "VELRdgBatchLogoTask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = Probe({"fatal", c.what});
    // A nonzero signal means that the child was killed by its abort and did not return from main.
    EXPECT_NE(result.signal, 0) << result.out;
    EXPECT_NE(result.err.find("AssertionFailed:impl_ != nullptr"), std::string::npos) << result.err;
    // The colon directly after the name closes the match, so a longer file name with the same
    // beginning does not pass.
    EXPECT_NE(result.err.find(std::string("RenderingBatch/VELRdgBatchClient.m/src/") + c.source + ":"),
              std::string::npos)
        << result.err;
  }
  // The same mode without a failing constructor must run to its end, which ties the aborts above
  // to the constructors.
  const auto control = Probe({"fatal", "nothing"});
  EXPECT_EQ(control.exitCode, 0);
  EXPECT_EQ(control.out, "made\n");
}

}  // namespace
