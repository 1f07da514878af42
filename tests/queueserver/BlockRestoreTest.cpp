// Restoring a chunk's LZ4 block into its file in segments while the body arrives: the bytes are
// those of one LZ4_decompress_safe of the whole block, a block that breaks its promise of
// independent pieces is refused, and a refused chunk leaves the file as it was before it.
#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/ChunkFile.h"
#include "VELRdgBatchBlockCompressor.h"

namespace {

namespace fs = std::filesystem;
using lre::utilities::client::BlockCompression;

constexpr size_t kMiB = size_t(1) << 20;

// Compressible text, with `noise` stretches of noise, some of them across piece boundaries, so that a
// piece may end in a literal run that runs on into the next piece.
std::string Data(size_t size, unsigned seed, bool noise = true) {
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size + 64);
  while (data.size() < size) {
    if (noise && random() % 20000 == 0) {
      const size_t noise = random() % (3 * kMiB / 2);
      for (size_t i = 0; i < noise && data.size() < size; ++i) data += static_cast<char>(random());
    } else {
      data += "frame " + std::to_string(random() % 5000) + " tile " + std::to_string(random() % 97) + "; ";
    }
  }
  data.resize(size);
  return data;
}

std::string Plain(const std::string& data) {
  std::string block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
  block.resize(static_cast<size_t>(LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()),
                                                        static_cast<int>(block.size()))));
  return block;
}

std::string Pieced(const std::string& data, size_t pieceLength, unsigned threads) {
  BlockCompression how;
  how.pieceLength = pieceLength;
  how.threads = threads;
  std::string block(lre::utilities::client::BlockCompressBound(static_cast<int>(data.size()), how), '\0');
  const int n = lre::utilities::client::CompressBlock(data.data(), block.data(), static_cast<int>(data.size()), how);
  EXPECT_GT(n, 0);
  block.resize(static_cast<size_t>(std::max(n, 0)));
  return block;
}

// One sequence of the block format: literals, then a match unless `offset` is 0.
void Sequence(std::string& block, const std::string& literals, uint16_t offset, size_t matchLength) {
  const size_t match = offset ? matchLength - 4 : 0;
  block += static_cast<char>((std::min<size_t>(literals.size(), 15) << 4) | std::min<size_t>(match, 15));
  const auto length = [&](size_t n) {
    if (n < 15) return;
    for (n -= 15; n >= 255; n -= 255) block += static_cast<char>(255);
    block += static_cast<char>(n);
  };
  length(literals.size());
  block += literals;
  if (!offset) return;
  block += static_cast<char>(offset & 0xff);
  block += static_cast<char>(offset >> 8);
  length(match);
}

// A sound block whose second sequence starts shortly before 4 MiB and copies, across that
// boundary, bytes from before its own start.
std::string MatchAcrossFourMiB() {
  std::mt19937 random(3);
  std::string literals(4 * kMiB - 100, '\0');
  for (char& c : literals) c = static_cast<char>(random());
  std::string block;
  Sequence(block, literals, 30000, 54);
  Sequence(block, "0123456789", 60000, 100);
  Sequence(block, std::string(20, 'z'), 0, 0);
  return block;
}

std::string Decoded(const std::string& block, size_t length, bool& sound) {
  std::string out(length, '\0');
  char none = 0;
  const int got = LZ4_decompress_safe(block.data(), length ? out.data() : &none, static_cast<int>(block.size()),
                                      static_cast<int>(length));
  sound = got == static_cast<int>(length);
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class BlockRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("queueserver-restore-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Restores `block` as a chunk of `length` bytes after a prefix of `offset` bytes, handing it
  // over `step` bytes at a time (0: all at once); the hash of what was restored in `digest`,
  // given before the body (`hashEarly`) or only to Restore.
  bool Upload(const std::string& name, uint64_t offset, const std::string& block, uint64_t length,
              uint64_t pieceLength, size_t step, velqel::Refusal& refusal, XXH128_hash_t* digest = nullptr,
              bool hashEarly = false, const std::vector<velqel::BlockCut>* cuts = nullptr) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << Prefix(offset);
    // The hash outlives the file, whose decoders may feed it until it is gone.
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t*)> state(XXH3_createState(), XXH3_freeState);
    XXH3_state_t* const hash = state.get();
    XXH3_128bits_reset(hash);
    velqel::ChunkFile file;
    if (!file.Open(path, offset, length, refusal)) return false;
    file.SetPieceLength(pieceLength);
    if (cuts) file.SetCuts(*cuts);
    if (hashEarly) file.SetHash(hash);
    bool written = true;
    for (size_t received = 0; written && step && received < block.size();) {
      received = std::min(block.size(), received + step);
      written = file.Arrived(block.data(), received, refusal);
    }
    written = written && file.Restore(block.data(), block.size(), refusal, hash) && file.Commit(refusal);
    if (digest) *digest = XXH3_128bits_digest(hash);
    return written;
  }

  static std::string Prefix(uint64_t offset) { return std::string(static_cast<size_t>(offset), 'P'); }

  fs::path folder_;
};

TEST_F(BlockRestoreTest, RestoresWhatOneDecodeRestoresAndRefusesTheRest) {
  const std::string data = Data(13 * kMiB + 12345, 1);
  const std::string repeated = [] {
    const std::string quarter = Data(4 * kMiB, 2, false);
    return quarter + quarter + quarter.substr(0, 3 * kMiB);
  }();
  const std::string pieced3 = Pieced(data, kMiB, 3);
  struct Case {
    const char* name;
    std::string block;
    uint64_t length;
    uint64_t pieces;
    bool accepted;
  } cases[] = {
      {"a plain block", Plain(data), data.size(), 0, true},
      {"pieces of 1 MiB on 1 thread", Pieced(data, kMiB, 1), data.size(), kMiB, true},
      {"pieces of 1 MiB on 3 threads", pieced3, data.size(), kMiB, true},
      {"pieces of 1 MiB on 8 threads", Pieced(data, kMiB, 8), data.size(), kMiB, true},
      {"pieces of 4 MiB on 8 threads", Pieced(data, 4 * kMiB, 8), data.size(), 4 * kMiB, true},
      {"pieces without the promise", pieced3, data.size(), 0, true},
      {"pieces promised 4 MiB apart, compressed 1 MiB apart", pieced3, data.size(), 4 * kMiB, true},
      {"a last piece of 64 bytes", Pieced(data.substr(0, 8 * kMiB + 64), 4 * kMiB, 3), 8 * kMiB + 64, 4 * kMiB, true},
      {"a piece longer than the chunk", Pieced(data, 16 * kMiB, 8), data.size(), 64 * kMiB, true},
      {"an absurd piece length", pieced3, data.size(), UINT64_MAX, true},
      {"a plain block of repeated quarters with the promise", Plain(repeated), repeated.size(), 4 * kMiB, false},
      {"a plain block of repeated quarters", Plain(repeated), repeated.size(), 0, true},
      {"a match across a piece boundary", MatchAcrossFourMiB(), 4 * kMiB + 84, 4 * kMiB, false},
      {"a match across 4 MiB without the promise", MatchAcrossFourMiB(), 4 * kMiB + 84, 0, true},
      {"cut short", pieced3.substr(0, pieced3.size() - 1000), data.size(), kMiB, false},
      {"cut short by one byte", pieced3.substr(0, pieced3.size() - 1), data.size(), kMiB, false},
      {"a byte after the block", pieced3 + std::string(1, '\0'), data.size(), kMiB, false},
      {"a block after the block", pieced3 + pieced3, data.size(), kMiB, false},
      {"a chunk one byte longer", pieced3, data.size() + 1, kMiB, false},
      {"a chunk one byte shorter", pieced3, data.size() - 1, kMiB, false},
      {"one byte", Plain("x"), 1, kMiB, true},
      {"a tiny chunk in pieces", Pieced(data.substr(0, 300), 16, 3), 300, 16, true},
      // The promise holds for every piece, also where the block is too short, or its pieces too
      // close together, to be cut into segments at them.
      {"a short plain block promised in pieces", Plain(data.substr(0, 200000)), 200000, 65536, false},
      {"a short plain block promised in one piece", Plain(data.substr(0, 200000)), 200000, 200000, true},
      {"pieces promised 512 KiB apart, compressed 1 MiB apart", pieced3, data.size(), kMiB / 2, false},
      {"nothing", Plain(""), 0, kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool sound = false;
    const std::string expected = Decoded(c.block, static_cast<size_t>(c.length), sound);
    // The promise only ever refuses more: whatever is accepted is what one decode restores.
    ASSERT_TRUE(sound || !c.accepted);
    for (const size_t step : {size_t{0}, size_t{65537}, size_t{1000003}}) {
      SCOPED_TRACE(step);
      const uint64_t offset = 5000;  // not a page boundary
      velqel::Refusal refusal;
      XXH128_hash_t digest{};
      const bool accepted = Upload("chunk", offset, c.block, c.length, c.pieces, step, refusal, &digest, step == 65537);
      const std::string stored = ReadFile(folder_ / "chunk");
      ASSERT_EQ(accepted, c.accepted) << refusal.reason;
      if (accepted) {
        ASSERT_EQ(stored.size(), offset + c.length);
        EXPECT_TRUE(stored.compare(0, offset, Prefix(offset)) == 0);
        EXPECT_TRUE(stored.compare(offset, std::string::npos, expected) == 0);
        EXPECT_TRUE(XXH128_isEqual(digest, XXH3_128bits(expected.data(), expected.size())));
      } else {
        EXPECT_EQ(refusal.status, 400);
        EXPECT_EQ(stored, Prefix(offset));  // cut back, the bytes before untouched
      }
    }
  }
}

TEST_F(BlockRestoreTest, CutsAtEveryPieceOfTheBlock) {
  // The segments really are the pieces: without cuts the parallel restore would go untested.
  const std::string data = Data(40 * kMiB, 4);
  const std::string block = Pieced(data, 4 * kMiB, 8);
  velqel::BlockProgress progress(data.size());
  progress.RecordCuts(4 * kMiB, 4 * kMiB);
  progress.Advance(block.data(), block.size());
  ASSERT_EQ(progress.cuts().size(), 9u);
  for (size_t k = 0; k < progress.cuts().size(); ++k) {
    EXPECT_LE(progress.cuts()[k].output, (k + 1) * 4 * kMiB);
    EXPECT_GT(progress.cuts()[k].output, (k + 1) * 4 * kMiB - kMiB);
  }
  // Pieces far shorter than a segment still make only a few cuts.
  velqel::BlockProgress tiny(data.size());
  tiny.RecordCuts(1, 4 * kMiB);
  tiny.Advance(block.data(), block.size());
  EXPECT_LE(tiny.cuts().size(), 2 * data.size() / (4 * kMiB));
}

// The cuts that the walk of the block finds at every `pieceLength` bytes of output.
std::vector<velqel::BlockCut> WalkedCuts(const std::string& block, uint64_t length, uint64_t pieceLength) {
  velqel::BlockProgress progress(length);
  progress.RecordCuts(pieceLength, 1);
  progress.Advance(block.data(), block.size());
  return progress.cuts();
}

TEST_F(BlockRestoreTest, AnnouncedCutsMustStartSequencesOfIndependentSegments) {
  const std::string data = Data(13 * kMiB + 12345, 7);
  const std::string block = Pieced(data, kMiB, 4);
  const std::vector<velqel::BlockCut> sound = WalkedCuts(block, data.size(), kMiB);
  ASSERT_GE(sound.size(), 12u);
  const auto changed = [&](size_t k, long position, long output) {
    std::vector<velqel::BlockCut> cuts = sound;
    cuts[k].position = static_cast<size_t>(static_cast<long>(cuts[k].position) + position);
    cuts[k].output = static_cast<uint64_t>(static_cast<long>(cuts[k].output) + output);
    return cuts;
  };
  std::vector<velqel::BlockCut> everyOther;
  for (size_t k = 1; k < sound.size(); k += 2) everyOther.push_back(sound[k]);
  const std::string quarter = Data(4 * kMiB, 8, false);
  const std::string repeated = quarter + quarter + quarter;
  const std::string plainRepeated = Plain(repeated);
  struct Case {
    const char* name;
    const std::string& block;
    const std::string& data;
    std::vector<velqel::BlockCut> cuts;
    bool accepted;
  } cases[] = {
      {"the cuts of every piece", block, data, sound, true},
      {"the cuts of every other piece", block, data, everyOther, true},
      {"only the last cut", block, data, {sound.back()}, true},
      {"a position one byte late", block, data, changed(5, 1, 0), false},
      {"a position one byte early", block, data, changed(5, -1, 0), false},
      {"an output one byte beyond", block, data, changed(5, 0, 1), false},
      {"an output one byte short", block, data, changed(5, 0, -1), false},
      {"the last cut beyond the block", block, data, {{block.size() + 10, data.size() - 10}}, false},
      // Cuts at sequences in the middle of the pieces: their matches reach before the cut.
      {"cuts within the pieces", block, data, WalkedCuts(block, data.size(), kMiB / 2), false},
      {"a block that breaks its promise", plainRepeated, repeated, WalkedCuts(plainRepeated, repeated.size(), 4 * kMiB),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t step : {size_t{0}, size_t{65537}, size_t{1000003}}) {
      SCOPED_TRACE(step);
      const uint64_t offset = 5000;
      velqel::Refusal refusal;
      XXH128_hash_t digest{};
      const bool accepted = Upload("chunk", offset, c.block, c.data.size(), kMiB, step, refusal, &digest,
                                   step == 65537, &c.cuts);
      const std::string stored = ReadFile(folder_ / "chunk");
      ASSERT_EQ(accepted, c.accepted) << refusal.reason;
      if (accepted) {
        EXPECT_TRUE(stored.compare(offset, std::string::npos, c.data) == 0);
        EXPECT_TRUE(XXH128_isEqual(digest, XXH3_128bits(c.data.data(), c.data.size())));
      } else {
        EXPECT_EQ(refusal.status, 400);
        EXPECT_EQ(stored, Prefix(offset));
      }
    }
  }
}

TEST_F(BlockRestoreTest, ChunksArrivingTogetherShareThePool) {
  constexpr int kChunks = 8;
  std::vector<std::string> data;
  std::vector<std::string> blocks;
  for (int i = 0; i < kChunks; ++i) {
    data.push_back(Data(9 * kMiB + i, 10 + i));
    blocks.push_back(i % 2 ? Plain(data.back()) : Pieced(data.back(), kMiB, 2));
  }
  std::vector<int> accepted(kChunks, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChunks; ++i) {
    threads.emplace_back([&, i] {
      velqel::Refusal refusal;
      accepted[i] = Upload("chunk" + std::to_string(i), 0, blocks[i], data[i].size(), i % 2 ? 0 : kMiB, 32768, refusal);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kChunks; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(accepted[i]);
    EXPECT_TRUE(ReadFile(folder_ / ("chunk" + std::to_string(i))) == data[i]);
  }
}

TEST_F(BlockRestoreTest, ARefusedChunkStopsWhileItArrives) {
  // The body's first bytes already break the promise: the segments decoded before the end fail
  // and the chunk is refused at Restore, its file cut back.
  const std::string quarter = Data(4 * kMiB, 5, false);
  const std::string data = quarter + quarter + quarter;
  const std::string block = Plain(data);
  velqel::Refusal refusal;
  EXPECT_FALSE(Upload("chunk", 0, block, data.size(), 4 * kMiB, 4096, refusal));
  EXPECT_EQ(refusal.status, 400);
  EXPECT_EQ(fs::file_size(folder_ / "chunk"), 0u);
}

}  // namespace
