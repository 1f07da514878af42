// The cut of a file into pieces at content-defined boundaries for uploads in pieces
// (docs/queue-protocol.md, "Uploads in pieces"): a FastCDC-style gear hash with normalised
// chunking. A piece is at least kPieceMinimum bytes (the last one of a file may be shorter), at
// most kPieceMaximum, and near kPieceAverage on average. Whether a byte ends a piece depends only
// on the 64 bytes before it and on how far the piece has come, so an edit moves the boundaries
// of the pieces around it only and the pieces before and after it stay the same. Not installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <xxhash.h>

namespace lre {
namespace utilities {
namespace os {
class InputFile;
}
namespace client {

// The version of the cut's parameters (sizes, masks, gear table); a record of pieces cut by
// another version is cut again (the pieces would fall elsewhere).
constexpr uint32_t kPieceCutterVersion = 1;

constexpr size_t kPieceMinimum = size_t{256} << 10;
constexpr size_t kPieceAverage = size_t{1} << 20;
constexpr size_t kPieceMaximum = size_t{4} << 20;

// The seed of the gear table: entry i is the i-th output (from 0) of SplitMix64 started at this
// seed, so that another client can cut the same way.
constexpr uint64_t kGearSeed = 0x56454C5170696563ull;  // "VELQpiec"

// The gear table: 256 64-bit values.
const uint64_t* GearTable();

// The length of the piece that starts at `data`, of the `size` bytes there: at most
// kPieceMaximum, and all of `size` when it is not longer than kPieceMinimum. `size` must be at
// least kPieceMaximum unless the bytes end the file.
size_t CutPiece(const unsigned char* data, size_t size);

// One piece of a file: where it starts, its length and its XXH3-128 hash.
struct FilePiece {
  uint64_t offset = 0;
  uint64_t length = 0;
  XXH128_hash_t hash{};
};

// How CutFile ended.
enum class CutStatus { kCut, kShortRead, kStopped };

// Cuts the bytes of `file` from `from` (a boundary: 0, or where a piece of an earlier cut
// started) to `end` into pieces, each with its hash, appended to `pieces`. The range is split
// between up to `threads` threads (0: the machine's cores, at most 8) that cut their parts side by
// side; where a part starts is not a boundary, so the parts are joined where the cut before
// them meets one of their boundaries (the cut is the same from there on), and the bytes before
// that are cut again on the caller's thread: the pieces are exactly those of one cut from `from`.
// Each thread reads with InputFile::ReadAt into a buffer of its own of a few MiB. kShortRead when
// the file ended before `end` or a read failed; kStopped when `stop` (may be null) turned true.
CutStatus CutFile(const os::InputFile& file, uint64_t from, uint64_t end, unsigned threads,
                  const std::atomic<bool>* stop, std::vector<FilePiece>& pieces);

}  // namespace client
}  // namespace utilities
}  // namespace lre
