// Recordings made, started, captured and stopped on several threads at once, each on a viewer
// of its own: every one succeeds, the renderer's version is announced once, and (in the
// thread-sanitizer build) the library's shared state is touched without a data race. Test mode
// names the working files from the shared counter.
#include <gtest/gtest.h>

#include <string>

#include "rdgtest/ChildProcess.h"
#include "rdgtest/ScratchDir.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(RecordingThreads, RecordingsOnFourThreadsAtOnceShareTheLibraryWithoutARace) {
  const rdgtest::ScratchDir scratch;
  for (const bool testMode : {true, false}) {
    SCOPED_TRACE(testMode ? "test mode" : "normal mode");
    const auto result = rdgtest::RunChild(
        std::string(RDG_BIN_DIR) + "/rdg-concurrency-probe",
        {"recordings", "4", std::string(RDG_TEST_DATA_DIR) + "/scenes/studio.json"},
        {{"VELTemp", scratch.Join(testMode ? "test" : "normal")},
         {"WEX_TSR_IN", testMode ? std::optional<std::string>("1") : std::nullopt},
         {"VELRdgDebug", std::string("1")}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("ThreadSanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(Count(result.out, "Using Lumenix"), 1u) << result.out;
    EXPECT_EQ(Count(result.out, "Stop recording"), 4u) << result.out;
  }
}

}  // namespace
