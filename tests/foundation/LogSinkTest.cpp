// A host's own sink for the library's log lines, in place of standard output.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "VELRdgBatchDefs.h"
#include "VELRdgBatchUtilities.h"
#include "rdgtest/LogCapture.h"

namespace {

using Received = std::vector<std::pair<int, std::string>>;

// Routes log lines to a callback that appends level and text to the vector passed as its context.
// The test logs with the sink set, resets it and logs once more, while a capture of standard
// output shows which lines went there instead.
void Collect(int level, const char* line, void* context) { static_cast<Received*>(context)->emplace_back(level, line); }

TEST(LogSink, TakesEveryShownLineInsteadOfStandardOutputUntilReset) {
  using namespace lre::utilities::client;
  Received received;
  rdgtest::LogCapture output;
  SetLogSink(&Collect, &received);
  LogError("first %d", 1);
  LogWarn("two\nlines");
  LogDebug("below the threshold of this process");
  // The sink holds a pointer to the local vector, so it must be reset before the test returns.
  SetLogSink(nullptr, nullptr);
  LogError("back");

  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first, kLogError);
  EXPECT_EQ(rdgtest::LogLines(received[0].second), std::vector<std::string>{"error: first 1"});
  EXPECT_EQ(received[0].second.rfind("  0.", 0), 0u);  // the line as standard output would show it
  EXPECT_EQ(received[1].first, kLogWarn);
  EXPECT_EQ(rdgtest::LogLines(received[1].second), (std::vector<std::string>{"warn : two", "lines"}));
  EXPECT_EQ(output.Lines(), std::vector<std::string>{"error: back"});
}

}  // namespace
