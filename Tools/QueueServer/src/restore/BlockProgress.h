// Walking an LZ4 block as its bytes arrive, without restoring a byte: what it restores to so
// far, where it may be cut into segments, and whether it keeps the promises of its sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "restore/BlockCut.h"

namespace velqel {

// The length that the LZ4 block restores to, found by walking its sequences without writing a
// byte: false when the block is cut short, refers to bytes before its start, or would restore
// to more than `limit`. The decoder stays the judge of a block that passes; this walk lets a
// chunk be refused before anything is reserved for it.
bool BlockRestoredLength(const char* block, size_t blockLength, uint64_t limit, uint64_t& length);

// Follows an LZ4 block as its bytes arrive: the bytes that its complete sequences so far restore
// to, without writing any. It stops counting at a sequence that refers to bytes before the
// block's start or restores beyond `limit`; BlockRestoredLength and the decoder stay the judges
// of the whole block.
class BlockProgress {
 public:
  explicit BlockProgress(uint64_t limit) : limit_(limit) {}
  // Notes where the block may be cut into segments, as the walk passes there: with a piece
  // length, at the sequence whose output holds a multiple of it; without (0), at the sequence
  // whose output holds the byte `minSegment` after the cut before. Cuts are at least about
  // `minSegment` apart, so that a block cut into tiny pieces costs no more than a few cuts.
  // With a piece length the walk also holds the block to its promise: it stops counting, as at a
  // broken sequence, at a match that copies bytes from before the start of the piece that holds
  // the match's first byte, cut there or not.
  void RecordCuts(uint64_t pieceLength, uint64_t minSegment);
  // `received` bytes of the block are at `block` (the same buffer every time, growing).
  void Advance(const char* block, size_t received);
  uint64_t restored() const { return restored_; }
  // With the whole block received (`length` bytes): what BlockRestoredLength tells of it, from
  // where Advance got to.
  bool Finish(const char* block, size_t length, uint64_t& restored);
  // The cuts noted so far, in order (the block's start is none of them).
  const std::vector<BlockCut>& cuts() const { return cuts_; }
  // The sender announced that its block may be cut at `announced` (in order, each further into
  // the block and the output than the one before) and each segment restored on its own: the walk
  // then stops counting, as at a broken sequence, unless each of them starts a sequence at its
  // output and no match after it refers to bytes before it. Set before the first Advance.
  void CheckAnnounced(std::vector<BlockCut> announced);

 private:
  void NextCut(uint64_t from);
  // The sequence at `position` starts with `restored` bytes before it: false when it passes an
  // announced cut that it does not start, or starts one at another output.
  bool MeetsAnnounced(size_t position, uint64_t restored);

  uint64_t limit_;
  size_t position_ = 0;  // where the next sequence starts
  uint64_t restored_ = 0;
  bool broken_ = false;
  uint64_t pieceLength_ = 0;
  uint64_t minSegment_ = 0;
  uint64_t nextCut_ = UINT64_MAX;  // the output byte whose sequence is the next cut
  uint64_t lastCut_ = 0;
  std::vector<BlockCut> cuts_;
  std::vector<BlockCut> announced_;
  size_t met_ = 0;              // of announced_, passed by the walk
  uint64_t segmentStart_ = 0;   // the output of the last announced cut passed: no match reaches before it
};

}  // namespace velqel
