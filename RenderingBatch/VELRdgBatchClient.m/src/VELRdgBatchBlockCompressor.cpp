// One LZ4 block from pieces compressed side by side; see VELRdgBatchBlockCompressor.h.
//
// The LZ4 block format is a series of sequences: a token (literal count in the high nibble,
// match length minus 4 in the low one, 15 meaning that bytes of 255 and a last byte below 255
// follow), the literal bytes, a two-byte match offset and the match length's extra bytes. The
// last sequence of a block is a literal run alone and ends the block. Joining piece k to the
// pieces before it therefore means: drop the literal run that ends the block so far, and
// write piece k's first sequence again with that run put in front of its own literals. Literal
// bytes are the chunk's own bytes, so they are copied from the source rather than the blocks.
//
// Piece k's block is written at the sum of the earlier pieces' bounds and moved down in place.
// Writing never overtakes reading: the joined bytes of pieces 0..k-1, plus the header and
// bytes of the pending literal run, never exceed the sum of those pieces' block sizes (merging
// two runs saves a token and costs at most one extra length byte), which is at most where
// piece k's block starts. So the whole join needs no memory besides the destination.
#include "VELRdgBatchBlockCompressor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "HostFramework/KTBSysLz4.h"
#include "VELRdgBatchOs.h"

namespace lre {
namespace utilities {
namespace client {

namespace {

constexpr unsigned kMostThreads = 8;

struct Piece {
  size_t sourceOffset = 0;
  int length = 0;
  size_t blockOffset = 0;  // where its block is written in the destination
  int blockSize = 0;       // 0: its compression failed
  // What the join needs of the block, found by walking its sequences.
  bool wellFormed = false;
  bool literalsOnly = false;      // the block is one literal run
  unsigned char firstToken = 0;
  size_t firstLiterals = 0;       // literal count of the first sequence
  size_t afterFirstLiterals = 0;  // block offset just after those literals
  size_t lastStart = 0;           // block offset of the final literal run's token
  size_t lastLiterals = 0;        // its literal count
};

// Walks the sequences of a block that KTBSysLz4Compress wrote. False when it is not a well
// formed block, which the join then refuses rather than guess at.
bool Walk(const unsigned char* block, size_t size, Piece& piece) {
  size_t at = 0;
  bool first = true;
  for (;;) {
    if (at >= size) return false;
    const size_t start = at;
    const unsigned char token = block[at++];
    size_t literals = token >> 4;
    if (literals == 15) {
      unsigned char more;
      do {
        if (at >= size) return false;
        more = block[at++];
        literals += more;
      } while (more == 255);
    }
    if (literals > size - at) return false;
    if (first) {
      piece.firstToken = token;
      piece.firstLiterals = literals;
      piece.afterFirstLiterals = at + literals;
      first = false;
    }
    at += literals;
    if (at == size) {
      piece.lastStart = start;
      piece.lastLiterals = literals;
      piece.literalsOnly = start == 0;
      return true;
    }
    if (size - at < 2) return false;
    at += 2;  // the match offset
    if ((token & 15) == 15) {
      unsigned char more;
      do {
        if (at >= size) return false;
        more = block[at++];
      } while (more == 255);
    }
  }
}

// Writes a sequence's token and literal length bytes; returns how many bytes that took.
size_t WriteHead(unsigned char* out, size_t literals, unsigned char matchNibble) {
  if (literals < 15) {
    out[0] = static_cast<unsigned char>(literals << 4 | matchNibble);
    return 1;
  }
  size_t written = 0;
  out[written++] = static_cast<unsigned char>(0xF0 | matchNibble);
  size_t rest = literals - 15;
  for (; rest >= 255; rest -= 255) out[written++] = 255;
  out[written++] = static_cast<unsigned char>(rest);
  return written;
}

std::vector<Piece> CutIntoPieces(int length, size_t pieceLength) {
  std::vector<Piece> pieces;
  size_t blockOffset = 0;
  for (size_t offset = 0; offset < static_cast<size_t>(length); offset += pieceLength) {
    Piece piece;
    piece.sourceOffset = offset;
    piece.length = static_cast<int>(std::min(pieceLength, static_cast<size_t>(length) - offset));
    piece.blockOffset = blockOffset;
    blockOffset += static_cast<size_t>(KTBSysLZ4CompressBound(piece.length));
    pieces.push_back(piece);
  }
  return pieces;
}

bool Cut(int length, const BlockCompression& how) {
  return how.pieceLength > 0 && static_cast<size_t>(length) > how.pieceLength;
}

}  // namespace

size_t BlockCompressBound(int length, const BlockCompression& how) {
  if (length < 0) return 0;
  const int whole = KTBSysLZ4CompressBound(length);
  if (whole <= 0) return 0;
  if (!Cut(length, how)) return static_cast<size_t>(whole);
  const Piece last = CutIntoPieces(length, how.pieceLength).back();
  return last.blockOffset + static_cast<size_t>(KTBSysLZ4CompressBound(last.length));
}

int CompressBlock(const char* source, char* destination, int length, const BlockCompression& how) {
  if (!source || !destination || length < 0 || KTBSysLZ4CompressBound(length) <= 0) return 0;
  if (!Cut(length, how)) return KTBSysLz4Compress(source, destination, length);

  std::vector<Piece> pieces = CutIntoPieces(length, how.pieceLength);
  auto* const out = reinterpret_cast<unsigned char*>(destination);

  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
      Piece& piece = pieces[k];
      piece.blockSize = KTBSysLz4Compress(source + piece.sourceOffset, destination + piece.blockOffset, piece.length);
      piece.wellFormed =
          piece.blockSize > 0 && Walk(out + piece.blockOffset, static_cast<size_t>(piece.blockSize), piece);
    }
  };
  unsigned threads = how.threads ? how.threads : std::min(os::UsableCores(), kMostThreads);
  threads = static_cast<unsigned>(std::min<size_t>(threads, pieces.size()));
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);  // at least one: the caller's
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the caller's thread takes the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();

  for (const Piece& piece : pieces) {
    if (!piece.wellFormed) return 0;
  }

  // The join. `pending` literals starting at source offset `pendingStart` are the run that
  // ends the block so far; they are always the source bytes just before the next piece.
  const Piece& first = pieces.front();
  size_t written = first.literalsOnly ? 0 : first.lastStart;  // piece 0's block is already in place
  size_t pendingStart = first.literalsOnly ? 0 : static_cast<size_t>(first.length) - first.lastLiterals;
  size_t pending = first.literalsOnly ? static_cast<size_t>(first.length) : first.lastLiterals;
  for (size_t k = 1; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    if (piece.literalsOnly) {
      pending += static_cast<size_t>(piece.length);
      continue;
    }
    const size_t literals = pending + piece.firstLiterals;
    const size_t restFrom = piece.blockOffset + piece.afterFirstLiterals;
    const size_t restLength = piece.lastStart - piece.afterFirstLiterals;
    written += WriteHead(out + written, literals, piece.firstToken & 15);
    std::memcpy(out + written, source + pendingStart, literals);
    written += literals;
    std::memmove(out + written, out + restFrom, restLength);
    written += restLength;
    pendingStart = piece.sourceOffset + static_cast<size_t>(piece.length) - piece.lastLiterals;
    pending = piece.lastLiterals;
  }
  written += WriteHead(out + written, pending, 0);
  std::memcpy(out + written, source + pendingStart, pending);
  written += pending;
  return written <= static_cast<size_t>(INT_MAX) ? static_cast<int>(written) : 0;
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
