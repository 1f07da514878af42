#include "restore/BlockProgress.h"

#include <algorithm>
#include <cstdint>

#include "restore/BlockRestore.h"
#include "velqel/Lz4Sequences.h"

namespace velqel {

bool BlockRestoredLength(const char* block, size_t blockLength, uint64_t limit, uint64_t& length) {
  return SequencesRestoredLength(block, blockLength, limit, true, length);
}

void BlockProgress::RecordCuts(uint64_t pieceLength, uint64_t minSegment) {
  pieceLength_ = pieceLength;
  minSegment_ = std::max<uint64_t>(minSegment, 1);
  NextCut(0);
}

void BlockProgress::CheckAnnounced(std::vector<BlockCut> announced) {
  announced_ = std::move(announced);
  met_ = 0;
}

bool BlockProgress::MeetsAnnounced(size_t position, uint64_t restored) {
  for (; met_ < announced_.size() && announced_[met_].position <= position; ++met_) {
    if (announced_[met_].position != position || announced_[met_].output != restored) return false;
    segmentStart_ = restored;
  }
  return true;
}

void BlockProgress::NextCut(uint64_t from) {
  from = std::max(from, lastCut_ + minSegment_);
  if (pieceLength_ == 0) {
    nextCut_ = from;
    return;
  }
  // The first multiple of the piece length at or after `from`; none beyond the chunk.
  const uint64_t pieces = from / pieceLength_ + (from % pieceLength_ != 0);
  nextCut_ = pieces > limit_ / pieceLength_ ? UINT64_MAX : pieces * pieceLength_;
}

void BlockProgress::Advance(const char* block, size_t received) {
  if (broken_) return;
  const auto* const start = reinterpret_cast<const unsigned char*>(block);
  // The walk keeps its state in locals: the block's bytes could alias the members, which the
  // compiler would then store and load again for every sequence.
  const unsigned char* next = start + position_;
  uint64_t restored = restored_;
  uint64_t nextCut = nextCut_;
  const uint64_t limit = limit_;
  // The next announced cut's position (none: beyond every block) and the output that no match
  // may refer to bytes before.
  size_t announcedAt = met_ < announced_.size() ? announced_[met_].position : SIZE_MAX;
  uint64_t segmentStart = segmentStart_;
  // With a piece length, where the piece that holds the next match's first byte starts and
  // where it ends: no match may copy bytes from before that start, whether or not the block is
  // cut there (a segment may hold many pieces, and a short block is one segment).
  const uint64_t pieceLength = pieceLength_;
  uint64_t pieceStart = 0;
  uint64_t pieceEnd = pieceLength == 0 ? UINT64_MAX : 0;
  lz4::Sequence sequence;
  for (;;) {
    // A sequence with a match whose bytes have all arrived; the block's last one is Finish's.
    if (!lz4::ReadSequence(start, received, static_cast<size_t>(next - start), sequence) || sequence.last) break;
    const unsigned char* const p = start + sequence.end;
    const uint64_t offset = sequence.offset;
    const uint64_t match = sequence.matchLength - 4;
    const uint64_t produced = restored + sequence.literals;
    if (static_cast<size_t>(next - start) >= announcedAt) {
      if (!MeetsAnnounced(static_cast<size_t>(next - start), restored)) {
        broken_ = true;
        break;
      }
      announcedAt = met_ < announced_.size() ? announced_[met_].position : SIZE_MAX;
      segmentStart = segmentStart_;
    }
    if (produced >= pieceEnd) {
      pieceStart = produced - produced % pieceLength;
      pieceEnd = UINT64_MAX - pieceStart < pieceLength ? UINT64_MAX : pieceStart + pieceLength;
    }
    if (offset == 0 || offset > produced - std::max(segmentStart, pieceStart) || produced + match + 4 > limit) {
      broken_ = true;
      break;
    }
    const uint64_t output = produced + match + 4;
    if (output > nextCut) {  // this sequence holds the byte nextCut
      if (restored > 0) {
        cuts_.push_back({static_cast<size_t>(next - start), restored});
        lastCut_ = restored;
      }
      NextCut(output);
      nextCut = nextCut_;
    }
    restored = output;
    next = p;
  }
  restored_ = restored;
  position_ = static_cast<size_t>(next - start);
}

bool BlockProgress::Finish(const char* block, size_t length, uint64_t& restored) {
  Advance(block, length);
  if (broken_ || position_ > length) return false;
  // The last sequence, of literals only, may start an announced cut; none may lie beyond it.
  if (!MeetsAnnounced(position_, restored_) || met_ != announced_.size()) return false;
  uint64_t rest = 0;
  // The sequences after the last complete one, the literals-only last sequence among them.
  if (!BlockRestoredLength(block + position_, length - position_, limit_ - restored_, rest)) return false;
  restored = restored_ + rest;
  return true;
}

}  // namespace velqel
