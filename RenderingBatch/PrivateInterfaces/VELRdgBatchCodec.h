// The codecs of one piece of an upload in pieces (docs/queue-protocol.md, "Uploads in pieces"):
// zstd (one frame), LZ4 (one block) or none (the bytes as they are). Not installed.
#pragma once

#include <cstddef>
#include <memory>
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
}  // namespace utilities
}  // namespace lre
