// One LZ4 block from pieces compressed side by side; see VELRdgBatchBlockCompressor.h.
//
// The LZ4 block format is a series of sequences: a token (literal count in the high nibble,
// match length minus 4 in the low one, 15 meaning that bytes of 255 and a last byte below 255
// follow), the literal bytes, a two-byte match offset and the match length's extra bytes. The
// last sequence of a block is a literal run alone and ends the block. Joining piece k to the
// pieces before it therefore means: drop the header of the literal run that ends the block so
// far, and write piece k's first sequence again with that run put in front of its own literals.
//
// Piece k's block is written at the sum of the earlier pieces' bounds and moved down in place.
// The literals are taken from the blocks themselves, not from the chunk, so the join works as
// well when the chunk's bytes were read piece by piece into buffers that were reused since.
// The pending run (the literals that end the joined block so far) is kept in the destination
// just after the joined bytes, a gap for its header before it; when the next sequence takes it
// over, the run moves once to sit right after the new header.
//
// Writing never overtakes what is still to be read: the joined block of pieces 0..k-1, with the
// header and bytes of its pending run, is never longer than the sum of those pieces' block
// sizes (a merged run's header is never longer than the two headers it replaces), which is at
// most where piece k's block starts. Moving the pending run up to make room for a longer header
// may overwrite at most the first sequence's header of piece k, which the walk has read
// already. So the whole join needs no memory besides the destination, and it can run while
// later pieces are still being compressed: joining pieces 0..k writes only below the place of
// piece k + 1.
//
// The sequence that takes over the pending run is where piece k starts to restore its own
// bytes, and its matches, like those of every later piece, point at or after them: it is a cut
// (BlockCut), noted at the place its token is written, its output the piece's first byte less
// the pending run merged into it. A piece that is a literal run alone only lengthens the
// pending run, and the first sequence written at the block's start is no cut to announce.
#include "VELRdgBatchBlockCompressor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "HostFramework/KTBSysLz4.h"
#include "VELRdgBatchOs.h"
#include "velqel/Lz4Sequences.h"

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
  velqel::lz4::Sequence sequence;
  for (size_t at = 0;; at = sequence.end) {
    if (!velqel::lz4::ReadSequence(block, size, at, sequence)) return false;
    if (at == 0) {
      piece.firstToken = sequence.token;
      piece.firstLiterals = static_cast<size_t>(sequence.literals);
      piece.afterFirstLiterals = sequence.literalsAt + static_cast<size_t>(sequence.literals);
    }
    if (sequence.last) {
      piece.lastStart = sequence.start;
      piece.lastLiterals = static_cast<size_t>(sequence.literals);
      piece.literalsOnly = sequence.start == 0;
      return true;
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

// Bytes of the token and literal length bytes that WriteHead writes for `literals`.
size_t HeadSize(size_t literals) { return literals < 15 ? 1 : 2 + (literals - 15) / 255; }

unsigned DefaultThreads(const BlockCompression& how) {
  return how.threads ? how.threads : std::min(os::UsableCores(), kMostThreads);
}

// Joins the compressed pieces one after the other, each found at its place in the destination,
// into one block at the destination's start, and adds the block's cuts to `cuts`, which holds
// room for one per piece so that adding never allocates.
class Joiner {
 public:
  Joiner(char* destination, std::vector<BlockCut>& cuts)
      : out_(reinterpret_cast<unsigned char*>(destination)), cuts_(cuts) {}

  void Add(const Piece& piece) {
    const unsigned char* const block = out_ + piece.blockOffset;
    const size_t firstHead = piece.afterFirstLiterals - piece.firstLiterals;
    if (piece.literalsOnly) {
      std::memmove(out_ + pendingAt_ + pending_, block + firstHead, piece.firstLiterals);
      pending_ += piece.firstLiterals;
      return;
    }
    if (written_ > 0) cuts_.push_back(BlockCut{written_, piece.sourceOffset - pending_});
    const size_t literals = pending_ + piece.firstLiterals;
    const size_t head = HeadSize(literals);
    std::memmove(out_ + written_ + head, out_ + pendingAt_, pending_);
    WriteHead(out_ + written_, literals, piece.firstToken & 15);
    written_ += head + pending_;
    // The first sequence's own literals, then the piece's sequences up to its final run.
    const size_t rest = piece.lastStart - firstHead;
    std::memmove(out_ + written_, block + firstHead, rest);
    written_ += rest;
    pending_ = piece.lastLiterals;
    pendingAt_ = written_ + HeadSize(pending_);
    std::memmove(out_ + pendingAt_, block + piece.blockSize - pending_, pending_);
  }

  // Ends the block with the pending run; returns its size, 0 when it is beyond an int.
  int Finish() {
    const size_t head = HeadSize(pending_);
    std::memmove(out_ + written_ + head, out_ + pendingAt_, pending_);
    WriteHead(out_ + written_, pending_, 0);
    written_ += head + pending_;
    return written_ <= static_cast<size_t>(INT_MAX) ? static_cast<int>(written_) : 0;
  }

 private:
  unsigned char* out_;
  std::vector<BlockCut>& cuts_;
  size_t written_ = 0;    // the joined sequences end here
  size_t pendingAt_ = 0;  // the pending run's bytes start here, at or after written_
  size_t pending_ = 0;    // and are this many
};

enum class Run { kCompressed, kUnreadable, kStopped, kFailed };

// Compresses every piece into its place in `destination` on up to `threads` threads of its
// own, and joins them into one block on the caller's thread meanwhile, piece after piece as
// they are done: the join, whose writes touch fresh pages of the destination, is then mostly
// over when the last piece is. When no thread can be started, or `threads` is 1, the caller's
// thread compresses every piece first. `bytesOf(k, worker)` gives piece k's bytes for the
// thread numbered `worker` (below `threads`), null when they cannot be had; that, and `stop`
// when set, ends every thread's work after its current piece. `size` gets the block's size and
// `cuts` its cuts, both only with kCompressed.
template <typename BytesOf>
Run CompressPieces(std::vector<Piece>& pieces, char* destination, unsigned threads, const std::atomic<bool>* stop,
                   const BytesOf& bytesOf, int& size, std::vector<BlockCut>& cuts) {
  auto* const out = reinterpret_cast<unsigned char*>(destination);
  // Room for the cuts before any thread starts: an allocation that threw while the helpers run
  // would leave them unjoined.
  std::vector<BlockCut> joinedCuts;
  joinedCuts.reserve(pieces.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> abandon{false};
  std::atomic<bool> unreadable{false};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<char> done(pieces.size(), 0);  // under `mutex`
  unsigned running = 0;                       // under `mutex`
  auto work = [&](unsigned worker) {
    while (!abandon.load(std::memory_order_relaxed)) {
      if (stop && stop->load(std::memory_order_relaxed)) {
        stopped.store(true, std::memory_order_relaxed);
        abandon.store(true, std::memory_order_relaxed);
        break;
      }
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= pieces.size()) break;
      Piece& piece = pieces[k];
      const char* const bytes = bytesOf(k, worker);
      if (!bytes) {
        unreadable.store(true, std::memory_order_relaxed);
        abandon.store(true, std::memory_order_relaxed);
        break;
      }
      piece.blockSize = KTBSysLz4Compress(bytes, destination + piece.blockOffset, piece.length);
      piece.wellFormed =
          piece.blockSize > 0 && Walk(out + piece.blockOffset, static_cast<size_t>(piece.blockSize), piece);
      std::lock_guard<std::mutex> lock(mutex);
      done[k] = 1;
      changed.notify_one();
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    changed.notify_one();
  };

  threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, pieces.size())));
  std::vector<std::thread> helpers;
  if (threads > 1) {
    helpers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      try {
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++running;
        }
        helpers.emplace_back(work, i);
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        break;  // fewer threads
      }
    }
  }
  if (helpers.empty()) {
    running = 1;
    work(0);
  }

  Joiner joiner(destination, joinedCuts);
  bool wellFormed = true;
  for (size_t k = 0; k < pieces.size(); ++k) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return done[k] || running == 0; });
      if (!done[k]) break;  // abandoned
    }
    if (!pieces[k].wellFormed) {
      wellFormed = false;
      abandon.store(true, std::memory_order_relaxed);
      break;
    }
    joiner.Add(pieces[k]);
  }
  for (std::thread& helper : helpers) helper.join();
  if (unreadable.load()) return Run::kUnreadable;
  if (stopped.load()) return Run::kStopped;
  if (!wellFormed) return Run::kFailed;
  size = joiner.Finish();
  if (size <= 0) return Run::kFailed;
  cuts = std::move(joinedCuts);
  return Run::kCompressed;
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
  int size = 0;
  std::vector<BlockCut> cuts;
  CompressPieces(pieces, destination, DefaultThreads(how), nullptr,
                 [&](size_t k, unsigned) { return source + pieces[k].sourceOffset; }, size, cuts);
  return size;
}

FileBlock CompressFileBlock(const os::InputFile& file, uint64_t offset, int length, char* destination,
                            const BlockCompression& how, const std::atomic<bool>* stop) {
  FileBlock result;
  if (!destination || length < 0 || KTBSysLZ4CompressBound(length) <= 0) return result;
  if (stop && stop->load(std::memory_order_relaxed)) {
    result.status = FileBlock::Status::kStopped;
    return result;
  }
  if (!Cut(length, how)) {
    const os::LargeBuffer whole(static_cast<size_t>(length));
    if (!file.ReadAt(offset, whole.data(), static_cast<uint64_t>(length))) {
      result.status = FileBlock::Status::kShortRead;
      return result;
    }
    result.size = KTBSysLz4Compress(whole.data(), destination, length);
    result.status = result.size > 0 ? FileBlock::Status::kCompressed : FileBlock::Status::kFailed;
    return result;
  }

  std::vector<Piece> pieces = CutIntoPieces(length, how.pieceLength);
  // One buffer per thread, within the budget; a thread's first read touches it.
  const size_t budgetThreads = std::max<size_t>(1, how.readBufferMemory / how.pieceLength);
  const unsigned threads =
      static_cast<unsigned>(std::min<size_t>({DefaultThreads(how), budgetThreads, pieces.size()}));
  std::vector<std::unique_ptr<os::LargeBuffer>> buffers;
  for (unsigned i = 0; i < threads; ++i) buffers.push_back(std::make_unique<os::LargeBuffer>(how.pieceLength));
  const auto bytesOf = [&](size_t k, unsigned worker) -> const char* {
    const Piece& piece = pieces[k];
    char* const bytes = buffers[worker]->data();
    return file.ReadAt(offset + piece.sourceOffset, bytes, static_cast<uint64_t>(piece.length)) ? bytes : nullptr;
  };
  int size = 0;
  switch (CompressPieces(pieces, destination, threads, stop, bytesOf, size, result.cuts)) {
    case Run::kCompressed:
      result.status = FileBlock::Status::kCompressed;
      result.size = size;
      break;
    case Run::kUnreadable:
      result.status = FileBlock::Status::kShortRead;
      break;
    case Run::kStopped:
      result.status = FileBlock::Status::kStopped;
      break;
    case Run::kFailed:
      result.status = FileBlock::Status::kFailed;
      break;
  }
  return result;
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
