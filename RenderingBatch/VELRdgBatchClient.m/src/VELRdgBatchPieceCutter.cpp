// The content-defined cut of uploads in pieces; see VELRdgBatchPieceCutter.h.
//
// The gear hash rolls one byte in with h = (h << 1) + gear[byte]: after 64 bytes every earlier
// byte has been shifted out, so the top bits of h depend on the last 64 bytes alone. A byte ends
// a piece when the top bits of h under a mask are all zero. Normalised chunking uses a harder
// mask (more bits) before the piece reaches kPieceNormal bytes and an easier one after, which
// gathers the lengths closely around the average; no byte before kPieceMinimum is looked at.
#include "VELRdgBatchPieceCutter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "VELRdgBatchOs.h"
// The hash on the best instructions of the processor it runs on (AVX2 where there is AVX2), as
// the content hash of the chunked uploads takes it.
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#endif

namespace lre {
namespace utilities {
namespace client {

namespace {

// Where the easier mask takes over, and the two masks (of the top bits of the hash).
constexpr size_t kPieceNormal = size_t{3} << 18;  // 768 KiB
constexpr unsigned kHardBits = 21;
constexpr unsigned kEasyBits = 19;
constexpr uint64_t kHardMask = ~uint64_t{0} << (64 - kHardBits);
constexpr uint64_t kEasyMask = ~uint64_t{0} << (64 - kEasyBits);

struct Gear {
  uint64_t table[256];
  Gear() {
    uint64_t state = kGearSeed;
    for (uint64_t& value : table) {
      // SplitMix64.
      state += 0x9E3779B97F4A7C15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      value = z ^ (z >> 31);
    }
  }
};

const Gear& TheGear() {
  static const Gear gear;
  return gear;
}

// Bytes a cutting thread reads at a time, besides the piece that runs over from the last read.
constexpr size_t kCutRead = size_t{4} << 20;

unsigned CutThreads(unsigned asked) {
  if (asked != 0) return asked;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min(cores, 8u);
}

// Cuts [from, end) of `file` into `pieces`, from `from` as a boundary, and stops after the first
// piece that ends at or after `stopAt` (the file's end when none does), reading `readSize` bytes
// at a time besides what runs over. The buffer holds readSize + kPieceMaximum bytes.
CutStatus CutRange(const os::InputFile& file, uint64_t from, uint64_t end, uint64_t stopAt,
                   const std::atomic<bool>* stop, std::vector<FilePiece>& pieces, char* buffer, size_t readSize) {
  uint64_t at = from;        // where the next piece starts
  uint64_t bufferAt = from;  // the file offset of buffer[0]
  size_t filled = 0;         // bytes in the buffer
  while (at < end) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return CutStatus::kStopped;
    size_t start = static_cast<size_t>(at - bufferAt);
    if (filled - start < kPieceMaximum && bufferAt + filled < end) {
      // Less than the longest piece left in the buffer: keep it and read on behind it.
      std::memmove(buffer, buffer + start, filled - start);
      filled -= start;
      bufferAt = at;
      start = 0;
      const uint64_t want = std::min<uint64_t>(readSize + kPieceMaximum - filled, end - (bufferAt + filled));
      if (!file.ReadAt(bufferAt + filled, buffer + filled, want)) return CutStatus::kShortRead;
      filled += static_cast<size_t>(want);
    }
    const auto* data = reinterpret_cast<const unsigned char*>(buffer + start);
    const size_t length = CutPiece(data, filled - start);
    FilePiece piece;
    piece.offset = at;
    piece.length = length;
    piece.hash = XXH3_128bits(data, length);
    pieces.push_back(piece);
    at += length;
    if (at >= stopAt) break;
  }
  return CutStatus::kCut;
}

}  // namespace

const uint64_t* GearTable() { return TheGear().table; }

size_t CutPiece(const unsigned char* data, size_t size) {
  if (size <= kPieceMinimum) return size;
  const uint64_t* const gear = TheGear().table;
  const size_t normal = std::min(size, kPieceNormal);
  const size_t most = std::min(size, kPieceMaximum);
  uint64_t hash = 0;
  size_t i = kPieceMinimum;
  for (; i < normal; ++i) {
    hash = (hash << 1) + gear[data[i]];
    if ((hash & kHardMask) == 0) return i + 1;
  }
  for (; i < most; ++i) {
    hash = (hash << 1) + gear[data[i]];
    if ((hash & kEasyMask) == 0) return i + 1;
  }
  return most;
}

CutStatus CutFile(const os::InputFile& file, uint64_t from, uint64_t end, unsigned threads,
                  const std::atomic<bool>* stop, std::vector<FilePiece>& pieces) {
  if (from >= end) return CutStatus::kCut;
  const uint64_t length = end - from;
  // A part shorter than a few pieces would mostly be cut again when it is joined.
  const uint64_t fewest = uint64_t{32} * kPieceAverage;
  unsigned parts = CutThreads(threads);
  if (length / fewest < parts) parts = static_cast<unsigned>(std::max<uint64_t>(1, length / fewest));
  const size_t bufferSize = kCutRead + kPieceMaximum;
  std::vector<std::vector<FilePiece>> cut(parts);
  std::vector<CutStatus> status(parts, CutStatus::kCut);
  std::vector<uint64_t> starts(parts + 1);
  for (unsigned k = 0; k <= parts; ++k) starts[k] = from + length / parts * k;
  starts[parts] = end;
  {
    const auto work = [&](unsigned k) {
      std::unique_ptr<char[]> buffer(new char[bufferSize]);
      const uint64_t stopAt = k + 1 == parts ? end : starts[k + 1];
      status[k] = CutRange(file, starts[k], end, stopAt, stop, cut[k], buffer.get(), kCutRead);
    };
    std::vector<std::thread> running;
    for (unsigned k = 1; k < parts; ++k) {
      try {
        running.emplace_back(work, k);
      } catch (const std::system_error&) {
        // Without the thread that part is cut when it is joined.
        status[k] = CutStatus::kStopped;
        cut[k].clear();
      }
    }
    work(0);
    for (std::thread& thread : running) thread.join();
  }
  for (unsigned k = 0; k < parts; ++k) {
    if (status[k] == CutStatus::kShortRead) return CutStatus::kShortRead;
  }
  if (stop != nullptr && stop->load()) return CutStatus::kStopped;
  for (unsigned k = 1; k < parts; ++k) {
    if (status[k] != CutStatus::kCut) cut[k].clear();
  }
  // Joins the parts: the true cut goes on from `at`; where a part has a piece that starts there,
  // the part's pieces are the true ones from it on.
  std::unique_ptr<char[]> buffer;
  pieces.insert(pieces.end(), cut[0].begin(), cut[0].end());
  uint64_t at = cut[0].empty() ? from : cut[0].back().offset + cut[0].back().length;
  unsigned next = 1;
  while (at < end) {
    bool joined = false;
    for (unsigned k = next; k < parts && !joined; ++k) {
      const auto found = std::lower_bound(cut[k].begin(), cut[k].end(), at,
                                          [](const FilePiece& piece, uint64_t offset) { return piece.offset < offset; });
      if (found != cut[k].end() && found->offset == at) {
        pieces.insert(pieces.end(), found, cut[k].end());
        at = cut[k].back().offset + cut[k].back().length;
        next = k + 1;
        joined = true;
      }
    }
    if (joined) continue;
    // Not met yet: one piece cut from here on this thread.
    if (!buffer) buffer.reset(new char[kPieceMaximum]);
    std::vector<FilePiece> one;
    const CutStatus cutOne = CutRange(file, at, end, at + 1, stop, one, buffer.get(), 0);
    if (cutOne != CutStatus::kCut) return cutOne;
    pieces.push_back(one.front());
    at += one.front().length;
  }
  return CutStatus::kCut;
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
