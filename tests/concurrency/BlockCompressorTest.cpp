// A chunk compressed in pieces on several threads is still one LZ4 block that restores to
// exactly the chunk, whatever the pieces hold: matches, long literal runs, pieces that do not
// compress at all (whose literals join the runs around them), and pieces too short to compress.
// Compressed straight from a file, through a few buffers reused piece after piece, it is the
// very same block, and the cuts it lists lie at its sequences and cut it into segments that
// each restore on their own to their bytes of the chunk.
#include <gtest/gtest.h>
#include <lz4.h>

#include <atomic>
#include <climits>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "HostFramework/KTBSysLz4.h"
#include "VELRdgBatchBlockCompressor.h"
#include "VELRdgBatchOs.h"
#include "rdgtest/ScratchDir.h"

namespace {

using lre::utilities::client::BlockCut;
using lre::utilities::client::BlockCompressBound;
using lre::utilities::client::BlockCompression;
using lre::utilities::client::CompressBlock;
using lre::utilities::client::CompressFileBlock;
using lre::utilities::client::FileBlock;

std::string Text(size_t size, unsigned seed) {
  static const char* const kWords[] = {"render ", "queue ", "chunk ", "upload ", "frame ", "scene ", "light "};
  std::mt19937 generator(seed);
  std::string text;
  while (text.size() < size) text += kWords[generator() % 7];
  text.resize(size);
  return text;
}

std::string Noise(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Pieces of `piece` bytes made as the letters of `layout` say: t text, n noise, z zeros, and
// then `tail` bytes of text.
std::string Layout(const std::string& layout, size_t piece, size_t tail) {
  std::string data;
  unsigned seed = 1;
  for (char kind : layout) {
    if (kind == 't') data += Text(piece, seed++);
    if (kind == 'n') data += Noise(piece, seed++);
    if (kind == 'z') data += std::string(piece, '\0');
  }
  return data + Text(tail, 99);
}

std::string Compress(const std::string& data, const BlockCompression& how) {
  const int length = static_cast<int>(data.size());
  const size_t bound = BlockCompressBound(length, how);
  EXPECT_GE(bound, static_cast<size_t>(KTBSysLZ4CompressBound(length)));
  std::string block(bound, '\0');
  const int size = CompressBlock(data.data(), block.data(), length, how);
  EXPECT_GT(size, 0);
  block.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return block;
}

// The strict decoder of the queue server: the block must be consumed whole and give exactly
// the original length.
std::string Restore(const std::string& block, size_t length) {
  std::string restored(length, '\x55');
  const int n = LZ4_decompress_safe(block.data(), restored.data(), static_cast<int>(block.size()), static_cast<int>(length));
  return n == static_cast<int>(length) ? restored : "<not a block of the whole chunk: " + std::to_string(n) + ">";
}

// Where each sequence of a well formed block starts: its token's offset and its output's.
std::map<uint64_t, uint64_t> SequenceStarts(const std::string& block) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(block.data());
  std::map<uint64_t, uint64_t> starts;
  size_t at = 0;
  uint64_t output = 0;
  const auto length = [&](size_t nibble) {
    if (nibble < 15) return nibble;
    unsigned char more;
    do {
      more = bytes[at++];
      nibble += more;
    } while (more == 255);
    return nibble;
  };
  while (at < block.size()) {
    starts[at] = output;
    const unsigned char token = bytes[at++];
    const size_t literals = length(token >> 4);
    at += literals;
    output += literals;
    if (at >= block.size()) break;
    at += 2;  // the match offset
    output += length(token & 15) + 4;
  }
  return starts;
}

std::vector<std::pair<uint64_t, uint64_t>> Pairs(const std::vector<BlockCut>& cuts) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (const BlockCut& cut : cuts) pairs.emplace_back(cut.position, cut.output);
  return pairs;
}

// The cuts of `block`, a block of `data`, are what the queue server relies on: strictly
// increasing, each at a sequence whose output starts where it says, and each segment from a
// cut (or the block's start) to the next (or the block's end) restores alone, into a window
// that starts at its own output, to exactly the chunk's bytes between the two outputs.
void ExpectSegmentsRestore(const std::string& block, const std::string& data, const std::vector<BlockCut>& cuts) {
  const std::map<uint64_t, uint64_t> starts = SequenceStarts(block);
  std::vector<BlockCut> bounds{BlockCut{0, 0}};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(BlockCut{block.size(), data.size()});
  for (size_t i = 1; i < bounds.size(); ++i) {
    const BlockCut& from = bounds[i - 1];
    const BlockCut& to = bounds[i];
    SCOPED_TRACE("segment from " + std::to_string(from.position) + ":" + std::to_string(from.output));
    ASSERT_LT(from.position, to.position);
    ASSERT_LT(from.output, to.output);
    if (i + 1 < bounds.size()) {
      const auto start = starts.find(to.position);
      ASSERT_TRUE(start != starts.end()) << to.position << " starts no sequence";
      EXPECT_EQ(start->second, to.output);
    }
    // The decoder is given the rest of the block: it stops at `want` bytes of output, but near
    // the end of its input it would take a last match for the end of the block.
    const int want = static_cast<int>(to.output - from.output);
    std::string restored(static_cast<size_t>(want), '\x55');
    const int n = LZ4_decompress_safe_partial(block.data() + from.position, restored.data(),
                                              static_cast<int>(block.size() - from.position), want, want);
    ASSERT_EQ(n, want);
    EXPECT_TRUE(restored == data.substr(static_cast<size_t>(from.output), static_cast<size_t>(want)));
  }
}

struct PieceCase {
  const char* name;
  std::string layout;
  size_t piece;        // bytes per piece in the data
  size_t tail;         // text after the pieces
  size_t pieceLength;  // the compressor's piece length
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class BlockInPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(BlockInPieces, RestoresToTheChunkWithAnyNumberOfThreads) {
  const PieceCase& c = GetParam();
  const std::string data = Layout(c.layout, c.piece, c.tail);
  std::string single;
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::string block = Compress(data, BlockCompression{c.pieceLength, threads});
    EXPECT_TRUE(Restore(block, data.size()) == data);
    // The join does not depend on which thread compressed which piece.
    if (single.empty()) single = block;
    EXPECT_TRUE(block == single);
  }
}

// The chunk sits in the file between other bytes; the threads read its pieces through fewer
// buffers than pieces (one buffer, then two, for up to 8 threads), so every buffer is reused and
// a literal taken from a buffer after its next read would show.
TEST_P(BlockInPieces, FromAFileIsTheSameBlockThroughReusedBuffers) {
  const PieceCase& c = GetParam();
  const std::string data = Layout(c.layout, c.piece, c.tail);
  const std::string before = Noise(777, 42);
  rdgtest::ScratchDir dir;
  lre::utilities::os::InputFile file;
  ASSERT_TRUE(file.Open(dir.Write("chunk.bin", before + data + Text(100, 7)).c_str()));
  const int length = static_cast<int>(data.size());
  for (const size_t buffers : {size_t{1}, size_t{2}}) {
    for (const unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE("buffers " + std::to_string(buffers) + ", threads " + std::to_string(threads));
      const BlockCompression how{c.pieceLength, threads, buffers * c.pieceLength};
      std::string block(BlockCompressBound(length, how), '\0');
      const FileBlock made = CompressFileBlock(file, before.size(), length, block.data(), how);
      ASSERT_EQ(made.status, FileBlock::Status::kCompressed);
      block.resize(static_cast<size_t>(made.size));
      EXPECT_TRUE(block == Compress(data, how));
      ExpectSegmentsRestore(block, data, made.cuts);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockInPieces,
    ::testing::Values(
        PieceCase{"TextInManyPieces", "tttttttt", 50000, 123, 4096},
        PieceCase{"NoiseOnly", "nnnn", 10000, 0, 4096},
        PieceCase{"NoiseBetweenText", "tnnt", 8192, 0, 8192},
        PieceCase{"TextBetweenNoise", "ntn", 8192, 7, 8192},
        PieceCase{"ZerosWithLongMatches", "zztz", 100000, 1, 30000},
        // Literal runs whose joined length needs 0, 1 and several extra length bytes.
        PieceCase{"ShortPiecesOfNoise", "n", 14, 0, 1},
        PieceCase{"RunsAcrossFifteen", "nnn", 7, 0, 8},
        PieceCase{"RunsAcrossTwoHundredSeventy", "nnntnnn", 135, 0, 135},
        PieceCase{"LastPieceOfOneByte", "tt", 4096, 1, 4096},
        PieceCase{"LastPieceTooShortToMatch", "zt", 4096, 12, 4096},
        PieceCase{"PiecesNotAlignedToTheData", "tnztn", 10000, 33, 3333}));

// A cut at every piece after the first that holds a match, none at a piece of literals alone
// (noise here), which only lengthens the run that the next cut's sequence starts with, and none
// at the block's start even when the pieces before are all literals. The same cuts on any
// number of threads; none for a chunk compressed whole.
TEST(BlockCompressor, AFileBlockListsACutAtEveryPieceThatHoldsAMatch) {
  const size_t piece = size_t{64} << 10;
  struct Case {
    const char* name;
    std::string layout;
    size_t tail;
    std::vector<uint64_t> cutPieces;  // the pieces whose first sequence is a cut
  };
  const Case cases[] = {
      {"noise and zeros between text", "tnttzn", 5000, {2, 3, 4, 6}},
      {"noise first", "nntt", 0, {3}},
      {"noise last", "ttnn", 0, {1}},
      {"a chunk of one piece", "t", 0, {}},
  };
  rdgtest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Layout(c.layout, piece, c.tail);
    lre::utilities::os::InputFile file;
    ASSERT_TRUE(file.Open(dir.Write(c.layout + ".bin", data).c_str()));
    const int length = static_cast<int>(data.size());
    std::vector<std::pair<uint64_t, uint64_t>> single;
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const BlockCompression how{piece, threads};
      std::string block(BlockCompressBound(length, how), '\0');
      const FileBlock made = CompressFileBlock(file, 0, length, block.data(), how);
      ASSERT_EQ(made.status, FileBlock::Status::kCompressed);
      block.resize(static_cast<size_t>(made.size));
      ExpectSegmentsRestore(block, data, made.cuts);
      // Each cut is the sequence whose output holds the first byte of its piece.
      const std::map<uint64_t, uint64_t> starts = SequenceStarts(block);
      ASSERT_EQ(made.cuts.size(), c.cutPieces.size());
      for (size_t i = 0; i < made.cuts.size(); ++i) {
        const auto at = starts.find(made.cuts[i].position);
        ASSERT_TRUE(at != starts.end());
        const uint64_t pieceStart = c.cutPieces[i] * piece;
        EXPECT_LE(at->second, pieceStart);
        EXPECT_GT(std::next(at) == starts.end() ? data.size() : std::next(at)->second, pieceStart);
      }
      if (single.empty()) single = Pairs(made.cuts);
      EXPECT_TRUE(Pairs(made.cuts) == single);
    }
  }
}

// A joined literal run's length is written as a nibble plus bytes of 255 and a last byte:
// every run length up to past 2 × 255 + 15, both where a run joins the next piece's first
// sequence and at the end of the block.
TEST(BlockCompressor, EveryLiteralRunLengthAtAJoin) {
  for (size_t run = 1; run <= 560; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string joined = Noise(run, 3) + Text(3000, 4);  // noise piece, then text pieces
    ASSERT_TRUE(Restore(Compress(joined, BlockCompression{run, 2}), joined.size()) == joined);
    const std::string last = Noise(run, 5);  // literal-only pieces making the final run
    ASSERT_TRUE(Restore(Compress(last, BlockCompression{(run + 1) / 2, 2}), last.size()) == last);
  }
}

TEST(BlockCompressor, AChunkNotLongerThanAPieceIsTheCompressorsOwnBlock) {
  const std::string data = Text(4096, 5);
  const std::string block = Compress(data, BlockCompression{4096, 4});
  std::string own(static_cast<size_t>(KTBSysLZ4CompressBound(4096)), '\0');
  own.resize(static_cast<size_t>(KTBSysLz4Compress(data.data(), own.data(), 4096)));
  EXPECT_TRUE(block == own);
  EXPECT_EQ(BlockCompressBound(4096, BlockCompression{4096, 4}), static_cast<size_t>(KTBSysLZ4CompressBound(4096)));
}

// A file that ends before the chunk does (another process shrank it) fails the chunk, whether the
// missing bytes fall in its last piece, in a piece that other threads are reading beside it, or
// in a chunk of one piece; a stop flag set before the start abandons it.
TEST(BlockCompressor, FromAFileFailsWhenTheFileIsShortAndStopsWhenAsked) {
  rdgtest::ScratchDir dir;
  const std::string data = Text(40000, 8);
  lre::utilities::os::InputFile file;
  ASSERT_TRUE(file.Open(dir.Write("short.bin", data).c_str()));
  struct Case {
    const char* name;
    uint64_t offset;
    int length;
    size_t pieceLength;
  };
  for (const Case& c : {Case{"last piece one byte short", 0, 40001, 4096},
                        Case{"starts beyond the end", 50000, 9000, 4096},
                        Case{"one piece", 39000, 1001, 4096},
                        Case{"whole chunk of one piece", 0, 40001, size_t{1} << 20}}) {
    SCOPED_TRACE(c.name);
    const BlockCompression how{c.pieceLength, 4};
    std::string block(BlockCompressBound(c.length, how), '\0');
    const FileBlock made = CompressFileBlock(file, c.offset, c.length, block.data(), how);
    EXPECT_EQ(made.status, FileBlock::Status::kShortRead);
    EXPECT_TRUE(made.cuts.empty());  // though the pieces before the short one were joined
  }

  const std::atomic<bool> stop{true};
  for (const size_t pieceLength : {size_t{4096}, size_t{1} << 20}) {
    const BlockCompression how{pieceLength, 4};
    std::string block(BlockCompressBound(40000, how), '\0');
    EXPECT_EQ(CompressFileBlock(file, 0, 40000, block.data(), how, &stop).status, FileBlock::Status::kStopped);
  }
  const std::atomic<bool> go{false};
  std::string block(BlockCompressBound(40000), '\0');
  const FileBlock made = CompressFileBlock(file, 0, 40000, block.data(), BlockCompression(), &go);
  ASSERT_EQ(made.status, FileBlock::Status::kCompressed);
  block.resize(static_cast<size_t>(made.size));
  EXPECT_TRUE(Restore(block, data.size()) == data);
}

TEST(BlockCompressor, RefusesWhatTheCompressorRefuses) {
  char out[64];
  EXPECT_EQ(BlockCompressBound(-1), 0u);
  EXPECT_EQ(BlockCompressBound(INT_MAX), 0u);
  EXPECT_EQ(CompressBlock(nullptr, out, 4), 0);
  EXPECT_EQ(CompressBlock("abcd", nullptr, 4), 0);
  EXPECT_EQ(CompressBlock("abcd", out, -1), 0);
}

}  // namespace
