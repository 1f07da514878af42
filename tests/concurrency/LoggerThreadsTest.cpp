// The logger written from many threads at once: every line whole, none lost, one number per
// thread.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "rdgtest/ChildProcess.h"

namespace {

TEST(LoggerThreads, SixteenThreadsWriteWholeLinesAndLoseNone) {
  constexpr int kThreads = 16;
  constexpr int kLines = 300;
  const auto result = rdgtest::RunChild(std::string(RDG_BIN_DIR) + "/rdg-concurrency-probe",
                                        {"logger", std::to_string(kThreads), std::to_string(kLines)},
                                        {{"VELRdgDebug", std::nullopt}, {"WEX_TSR_IN", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::regex line(R"(  0\.(\d+) *RZ4    lmnx warn : thread (\d+) line (\d+) \.{300})");
  std::map<int, std::set<int>> seen;      // thread -> line numbers
  std::map<int, std::set<int>> numbers;   // thread -> logger numbers shown
  int count = 0;
  for (const auto& text : rdgtest::Lines(result.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << "broken line: " << text;
    const int thread = std::stoi(m[2]);
    EXPECT_TRUE(seen[thread].insert(std::stoi(m[3])).second) << "duplicate: " << text;
    numbers[thread].insert(std::stoi(m[1]));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::set<int> allNumbers;
  for (const auto& [thread, shown] : numbers) {
    EXPECT_EQ(shown.size(), 1u) << "thread " << thread << " shown with several numbers";
    allNumbers.insert(*shown.begin());
  }
  EXPECT_EQ(allNumbers.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(*allNumbers.rbegin(), kThreads - 1);  // numbered 0 .. 15 in order of first line
}

}  // namespace
