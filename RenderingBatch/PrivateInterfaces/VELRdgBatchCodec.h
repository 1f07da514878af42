// The codecs of one piece of an upload in pieces (docs/queue-protocol.md, "Uploads in pieces"):
// zstd (one frame), LZ4 (one block) or none (the bytes as they are). Not installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lre {
namespace utilities {
namespace client {

enum class PieceCodec { kNone, kLz4, kZstd };

// The codec's name on the wire: "none", "lz4", "zstd".
const char* CodecName(PieceCodec codec);

// The codec an upload uses with a server that restores `offered` (the VELQel-Codecs value, a
// comma-separated list, blanks around names allowed): `setting` "zstd" or "lz4" when the server
// offers it, "none" always; "auto" (or empty) zstd when offered, else LZ4 when offered, else
// none. A codec the server does not offer is never the result.
PieceCodec ChooseCodec(const std::string& setting, const std::string& offered);

// Compresses pieces on one thread, reusing its state from piece to piece.
class PieceCompressor {
 public:
  // `zstdLevel`: the zstd level (1 to 19; 0 or out of range: 1).
  explicit PieceCompressor(int zstdLevel = 1);
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  // The `length` bytes at `data` with `codec` into `out` (grown as needed; `size` its bytes):
  // the codec used, which is kNone, with the bytes copied, when the codec fails or does not make
  // them smaller. Throws std::bad_alloc.
  PieceCodec Compress(PieceCodec codec, const char* data, size_t length, std::vector<char>& out, size_t& size);

  // The zstd level of the following pieces (as the constructor takes it).
  void SetZstdLevel(int zstdLevel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The highest zstd level an adaptive upload rises to: beyond it zstd's speed falls much faster
// than its ratio grows.
constexpr int kZstdAdaptMost = 6;

// The zstd level of one upload's senders when it adapts to the link: it starts at `start` and
// moves by one level at a time, never below `start` nor above max(start, `most`). After each
// `window` pieces compressed at the current level, it rises when their compression took less
// than half the time their requests waited on the wire (the link is the limit: fewer bytes are
// worth more processor time), and falls when compression took longer than the wire (the
// processor became the limit). Thread-safe; a report of a piece compressed at another level is
// ignored.
class ZstdLevelControl {
 public:
  ZstdLevelControl(int start, int most = kZstdAdaptMost, unsigned window = 4);
  int level() const { return level_.load(std::memory_order_relaxed); }
  // The highest level given out.
  int highest() const { return highest_.load(std::memory_order_relaxed); }
  // One piece compressed at `level` in `compressNs`, whose request then took `wireNs`; true when
  // the level changed.
  bool Note(int level, uint64_t compressNs, uint64_t wireNs);

 private:
  const int start_;
  const int most_;
  const unsigned window_;
  std::atomic<int> level_;
  std::atomic<int> highest_;
  std::mutex mutex_;
  unsigned count_ = 0;
  uint64_t compressNs_ = 0;
  uint64_t wireNs_ = 0;
};

}  // namespace client
}  // namespace utilities
}  // namespace lre
