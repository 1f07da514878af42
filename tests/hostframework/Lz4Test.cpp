// LZ4 blocks made by the host's compressor are restored byte for byte by liblz4.
#include <gtest/gtest.h>

#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include "HostFramework/KTBSysLz4.h"

namespace {

// Compresses sample texts with the host's compressor and restores them with liblz4, which shows
// that the output is a plain LZ4 block. The bound sizes the output buffer, so it must be asked for
// before compressing. Inputs range from one byte through long runs to noise.
TEST(KTBSysLz4, BlocksRestoreByteForByte) {
  // A fixed seed gives the same noise in each run.
  std::mt19937 random(7);
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::vector<std::string> inputs = {std::string(1, 'a'), "hello hello hello hello hello",
                                           std::string(1 << 20, 'z'), noise};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    const int size = static_cast<int>(input.size());
    const int bound = KTBSysLZ4CompressBound(size);
    // Noise hardly shrinks, so the bound has to leave room for a block larger than its input.
    ASSERT_GE(bound, size);
    std::vector<char> block(static_cast<size_t>(bound));
    const int q = KTBSysLz4Compress(input.data(), block.data(), size);
    ASSERT_GT(q, 0);
    ASSERT_LE(q, bound);
    std::string restored(input.size(), '\0');
    EXPECT_EQ(LZ4_decompress_safe(block.data(), restored.data(), q, size), size);
    EXPECT_EQ(restored, input);
  }
}

// Both refusals are reported as 0, which is why the round trip above requires a result greater
// than 0.
TEST(KTBSysLz4, RefusesWhatCannotBeCompressed) {
  EXPECT_EQ(KTBSysLZ4CompressBound(0x7FFFFFFF), 0);  // above the block format's limit
  char out[16];
  EXPECT_EQ(KTBSysLz4Compress(nullptr, out, 4), 0);
}

}  // namespace
