// The follower of an LZ4 block as its bytes arrive, which decides how much of a chunk the server
// reserves on the disk: never more than the bytes received prove, and in the end exactly what
// the whole block restores to.
#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include "restore/BlockProgress.h"

namespace {

std::string Block(const std::string& data) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  const int n = LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()),
                                     static_cast<int>(block.size()));
  block.resize(static_cast<size_t>(n));
  return block;
}

TEST(BlockProgress, ProvesLessThanTheWholeBeforeTheEndAndExactlyItAtTheEnd) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < 300000) text += "render queue chunk " + std::to_string(random() % 500) + " ";
  std::string noise(70000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  for (const std::string& data : {text, noise, text.substr(0, 20) + noise + text, std::string(1, 'x')}) {
    SCOPED_TRACE(data.size());
    const std::string block = Block(data);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, block.size()}) {
      velqel::BlockProgress progress(data.size());
      uint64_t before = 0;
      for (size_t received = 0; received < block.size();) {
        received = std::min(block.size(), received + piece);
        progress.Advance(block.data(), received);
        // A block ends in literals: before its last byte arrived, never all of it is proven.
        if (received < block.size()) {
          EXPECT_LT(progress.restored(), data.size());
        }
        EXPECT_GE(progress.restored(), before);
        before = progress.restored();
      }
      uint64_t restored = 0;
      ASSERT_TRUE(progress.Finish(block.data(), block.size(), restored));
      EXPECT_EQ(restored, data.size());
    }
  }
}

TEST(BlockProgress, RefusesWhatIsNoBlockOfTheLength) {
  const std::string data(100000, 'a');
  const std::string block = Block(data);
  struct Case {
    const char* name;
    std::string block;
    uint64_t limit;
  } cases[] = {
      {"longer than the limit", block, data.size() - 1},
      {"cut short", block.substr(0, block.size() / 2), data.size()},
      {"a match before the start", std::string("\x1f" "a" "\x05\x00", 4) + std::string("\x10" "b", 2), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velqel::BlockProgress progress(c.limit);
    uint64_t restored = 0;
    const bool whole = progress.Finish(c.block.data(), c.block.size(), restored);
    EXPECT_FALSE(whole && restored == data.size());
    EXPECT_LE(progress.restored(), c.limit);
  }
}

}  // namespace
