// The files made ready for first chunks: a claim takes over a file of zeros of the asked length,
// only for its key and length, and what no chunk claims is removed, within the budget's bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PreparedChunks.h"
#include "rdgtest/ScratchDir.h"

namespace {

namespace fs = std::filesystem;
using velqel::PreparedChunks;

constexpr uint64_t kMiB = uint64_t(1) << 20;

PreparedChunks::Budget SmallBudget() {
  PreparedChunks::Budget budget;
  budget.bytes = 16 * kMiB;
  budget.files = 3;
  budget.smallest = 1 * kMiB;
  budget.life = std::chrono::milliseconds(20000);
  return budget;
}

// Claims until the file is ready (its space reserved), for at most a few seconds.
bool ClaimSoon(PreparedChunks& prepared, const std::string& key, uint64_t length, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (prepared.Claim(key, length, path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the folder holds `count` entries, for at most a few seconds.
bool Holds(const rdgtest::ScratchDir& dir, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rdgtest::List(dir.path()).size() != count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(PreparedChunksTest, AClaimTakesOverAFileOfZerosOfItsKeyAndLengthOnly) {
  rdgtest::ScratchDir folder;
  rdgtest::ScratchDir elsewhere;
  PreparedChunks prepared(folder.path(), SmallBudget());
  prepared.Prepare("aa-4194304", 4 * kMiB);
  prepared.Prepare("aa-4194304", 4 * kMiB);  // asked twice: one file
  prepared.Prepare("bb-4194304", 4 * kMiB);
  EXPECT_EQ(prepared.waiting(), 2u);

  const std::string path = elsewhere.Write("upload", "held before");
  ASSERT_TRUE(ClaimSoon(prepared, "aa-4194304", 4 * kMiB, elsewhere.Join("first")));
  // Made at the same time as the first, the second is ready by now (a miss is never true anyway).
  struct Miss {
    const char* what;
    std::string key;
    uint64_t length;
  };
  for (const Miss& miss : {Miss{"another key", "cc-4194304", 4 * kMiB}, Miss{"another length", "bb-4194304", 2 * kMiB},
                           Miss{"a key claimed already", "aa-4194304", 4 * kMiB}}) {
    SCOPED_TRACE(miss.what);
    EXPECT_FALSE(prepared.Claim(miss.key, miss.length, path));
    EXPECT_EQ(rdgtest::ReadFile(path), "held before");
  }
  ASSERT_TRUE(ClaimSoon(prepared, "bb-4194304", 4 * kMiB, path));
  EXPECT_EQ(rdgtest::ReadFile(path), std::string(4 * kMiB, '\0'));
  EXPECT_EQ(rdgtest::ReadFile(elsewhere.Join("first")), std::string(4 * kMiB, '\0'));
  EXPECT_EQ(prepared.waiting(), 0u);
  EXPECT_TRUE(rdgtest::List(folder.path()).empty());
  EXPECT_FALSE(prepared.Claim("bb-4194304", 4 * kMiB, path));
}

TEST(PreparedChunksTest, StaysWithinItsBudget) {
  rdgtest::ScratchDir folder;
  PreparedChunks prepared(folder.path(), SmallBudget());
  prepared.Prepare("short", kMiB - 1);         // shorter than the smallest
  prepared.Prepare("too-long", 17 * kMiB);     // more than all the bytes
  EXPECT_EQ(prepared.waiting(), 0u);
  prepared.Prepare("a", 6 * kMiB);
  prepared.Prepare("b", 6 * kMiB);
  prepared.Prepare("c", 6 * kMiB);              // the bytes: 18 of 16 MiB
  EXPECT_EQ(prepared.waiting(), 2u);
  prepared.Prepare("d", 2 * kMiB);
  prepared.Prepare("e", 2 * kMiB);              // the files: 4 of 3
  EXPECT_EQ(prepared.waiting(), 3u);
  EXPECT_TRUE(Holds(folder, 3));
  // A claim gives its share back.
  rdgtest::ScratchDir elsewhere;
  ASSERT_TRUE(ClaimSoon(prepared, "a", 6 * kMiB, elsewhere.Join("a")));
  prepared.Prepare("e", 2 * kMiB);
  EXPECT_EQ(prepared.waiting(), 3u);
}

TEST(PreparedChunksTest, WhatNoChunkClaimsIsRemoved) {
  rdgtest::ScratchDir folder;
  rdgtest::ScratchDir elsewhere;
  {
    PreparedChunks::Budget budget = SmallBudget();
    budget.life = std::chrono::milliseconds(300);
    PreparedChunks prepared(folder.path(), budget);
    prepared.Prepare("late", 2 * kMiB);
    EXPECT_TRUE(Holds(folder, 1));
    EXPECT_TRUE(Holds(folder, 0));  // after its life
    EXPECT_FALSE(prepared.Claim("late", 2 * kMiB, elsewhere.Join("late")));
    EXPECT_FALSE(fs::exists(elsewhere.Join("late")));
    EXPECT_EQ(prepared.waiting(), 0u);
  }
  {
    PreparedChunks prepared(folder.path(), SmallBudget());
    prepared.Prepare("x", 4 * kMiB);
    prepared.Prepare("y", 4 * kMiB);
    EXPECT_TRUE(Holds(folder, 2));
  }  // the server stops
  EXPECT_TRUE(rdgtest::List(folder.path()).empty());
}

}  // namespace
