// The codecs of one piece; see VELRdgBatchCodec.h.
#include "VELRdgBatchCodec.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <zstd.h>

#include "HostFramework/KTBSysLz4.h"
#include "velqel/WireText.h"

namespace lre {
namespace utilities {
namespace client {

namespace {

namespace wire = velqel::wire;

// Compares whole comma-separated entries, case-sensitively, after trimming spaces and tabs: "lz4,
// zstd" lists "zstd", while "zstd2" does not.
bool Lists(const std::string& offered, const char* name) {
  size_t at = 0;
  // The bound is inclusive so that an empty last entry is still compared; after the last entry
  // `at` is size + 1, which ends the loop.
  while (at <= offered.size()) {
    size_t end = offered.find(',', at);
    if (end == std::string::npos) end = offered.size();
    size_t first = at;
    size_t last = end;
    while (first < last && (offered[first] == ' ' || offered[first] == '\t')) ++first;
    while (last > first && (offered[last - 1] == ' ' || offered[last - 1] == '\t')) --last;
    if (offered.compare(first, last - first, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

const char* CodecName(PieceCodec codec) {
  switch (codec) {
    case PieceCodec::kZstd: return wire::kCodecZstd;
    case PieceCodec::kLz4: return wire::kCodecLz4;
    case PieceCodec::kNone: break;
  }
  return wire::kCodecNone;
}

// A codec named by the setting wins only when it is offered. Otherwise zstd goes before lz4,
// except that a setting of lz4 never turns into zstd: with only zstd offered it gives kNone, while
// a setting of zstd with only lz4 offered gives kLz4.
PieceCodec ChooseCodec(const std::string& setting, const std::string& offered) {
  if (setting == wire::kCodecNone) return PieceCodec::kNone;
  const bool zstd = Lists(offered, wire::kCodecZstd);
  const bool lz4 = Lists(offered, wire::kCodecLz4);
  if (setting == wire::kCodecZstd && zstd) return PieceCodec::kZstd;
  if (setting == wire::kCodecLz4 && lz4) return PieceCodec::kLz4;
  if (zstd && setting != wire::kCodecLz4) return PieceCodec::kZstd;
  if (lz4) return PieceCodec::kLz4;
  return PieceCodec::kNone;
}

struct PieceCompressor::Impl {
  // Made by the first zstd piece and reused for later ones, so two threads must not compress with
  // one PieceCompressor at the same time.
  ZSTD_CCtx* zstd = nullptr;
  int level = 1;
  ~Impl() { ZSTD_freeCCtx(zstd); }
};

PieceCompressor::PieceCompressor(int zstdLevel) : impl_(new Impl()) {
  // A level outside 1 to 19 becomes 1, not the nearest bound: 25 gives 1.
  impl_->level = zstdLevel >= 1 && zstdLevel <= 19 ? zstdLevel : 1;
}

PieceCompressor::~PieceCompressor() = default;

void PieceCompressor::SetZstdLevel(int zstdLevel) { impl_->level = zstdLevel >= 1 && zstdLevel <= 19 ? zstdLevel : 1; }

// `most` is cut to 19 and raised to at least the start: start 5 with most 3 gives 5 for both,
// which fixes the level.
ZstdLevelControl::ZstdLevelControl(int start, int most, unsigned window)
    : start_(start >= 1 && start <= 19 ? start : 1),
      most_(std::max(start_, std::min(most, 19))),
      window_(std::max(1u, window)),
      level_(start_),
      highest_(start_) {}

bool ZstdLevelControl::Note(int level, uint64_t compressNs, uint64_t wireNs) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Pieces compressed at an earlier level may report late; their times would distort the current
  // window.
  if (level != level_.load(std::memory_order_relaxed)) return false;
  ++count_;
  compressNs_ += compressNs;
  wireNs_ += wireNs;
  if (count_ < window_) return false;
  int next = level;
  // Compression of 40 ms against 100 ms on the wire raises the level, 120 ms lowers it, and 60 ms
  // keeps it; the gap between the two limits damps flipping back and forth.
  if (compressNs_ * 2 < wireNs_ && level < most_) {
    next = level + 1;
  } else if (compressNs_ > wireNs_ && level > start_) {
    next = level - 1;
  }
  count_ = 0;
  compressNs_ = 0;
  wireNs_ = 0;
  level_.store(next, std::memory_order_relaxed);
  // The mutex keeps this load and store together among callers of Note, so a higher value is not
  // overwritten by a lower one.
  if (next > highest_.load(std::memory_order_relaxed)) highest_.store(next, std::memory_order_relaxed);
  return next != level;
}

// Returns the codec really used, which can be kNone whatever was asked. `out` only grows, so
// `size`, not out.size(), tells how many bytes are valid.
PieceCodec PieceCompressor::Compress(PieceCodec codec, const char* data, size_t length, std::vector<char>& out,
                                     size_t& size) {
  size = 0;
  if (codec == PieceCodec::kZstd) {
    if (impl_->zstd == nullptr) impl_->zstd = ZSTD_createCCtx();
    if (impl_->zstd == nullptr) throw std::bad_alloc();
    const size_t bound = ZSTD_compressBound(length);
    if (out.size() < bound) out.resize(bound);
    const size_t made = ZSTD_compressCCtx(impl_->zstd, out.data(), out.size(), data, length, impl_->level);
    // An error and a result that saves nothing both fall through to the plain copy.
    if (!ZSTD_isError(made) && made < length) {
      size = made;
      return PieceCodec::kZstd;
    }
  } else if (codec == PieceCodec::kLz4 && length <= static_cast<size_t>(INT_MAX / 2)) {
    // The length limit above keeps these casts to int in range; longer input goes uncompressed.
    const int bound = KTBSysLZ4CompressBound(static_cast<int>(length));
    if (bound > 0 && out.size() < static_cast<size_t>(bound)) out.resize(static_cast<size_t>(bound));
    const int made = bound > 0 ? KTBSysLz4Compress(data, out.data(), static_cast<int>(length)) : 0;
    if (made > 0 && static_cast<size_t>(made) < length) {
      size = static_cast<size_t>(made);
      return PieceCodec::kLz4;
    }
  }
  // Not smaller: the bytes as they are.
  if (out.size() < length) out.resize(length);
  std::memcpy(out.data(), data, length);
  size = length;
  return PieceCodec::kNone;
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
