// Restoring one LZ4 block in segments, on a small pool of threads shared by every chunk, while
// the block still arrives.
#pragma once

#include <xxhash.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "restore/BlockCut.h"

namespace velqel {

// Runs `job` on the pool of threads that decode segments, before the jobs already waiting. False
// when the pool has no thread: the caller runs the job itself.
bool RunFirstOnPool(std::function<void()> job);

// Walks the `length` bytes of sequences at `sequences` on their own, without writing a byte: the
// bytes they restore to, with every match referring only to their own output. With `endsBlock`
// they must end as a block does, with a sequence of literals only; without it, exactly after a
// sequence's match, as a segment that another segment follows. False when they do not, are cut
// short, or restore to more than `limit`.
bool SequencesRestoredLength(const char* sequences, size_t length, uint64_t limit, bool endsBlock,
                             uint64_t& restored);

// Restores one block of `length` bytes into `out` in segments that start at cuts (given in
// order, each further into the block and the output than the one before; the first segment
// starts at the block's start).
//
// With `independent`, the block promised that no match refers to bytes before the cut that
// starts its segment: the segments are decoded side by side, each with a window that begins at
// its own output, so that a match that breaks the promise fails its segment. Without it, the
// segments are decoded one after the other, each seeing all the output before it, which is
// exactly what one decode of the whole block sees.
//
// A segment other than the last is decoded once its bytes and a few beyond them have arrived
// and its output lies below the bound the caller allows (the part of the file reserved so far).
// Whatever the block holds, nothing is written outside the segment's own output range.
class BlockRestore {
 public:
  // With `release`, `out` is a shared mapping of a file: the pages of a segment are let go of
  // once it is decoded (its bytes stay in the file's page cache), so that unmapping the chunk
  // at the end has nothing left to tear down. Never for memory that is not a file's.
  BlockRestore(char* out, uint64_t length, bool independent, bool release = false);
  // Segments not started yet are dropped; those being decoded are waited for.
  ~BlockRestore();
  BlockRestore(const BlockRestore&) = delete;
  BlockRestore& operator=(const BlockRestore&) = delete;

  // Feeds `hash` the restored bytes in order as the segments are decoded (the first hash given,
  // here or to Finish, is the one fed).
  void SetHash(XXH3_state_t* hash);
  // A further segment starts at `cut`.
  void AddCut(const BlockCut& cut);
  // `received` bytes of the block are at `block` (the same buffer each time, growing; bytes
  // below `received` no longer change), and output below `writable` may be written: decodes
  // what may be decoded of that.
  void Advance(const char* block, size_t received, uint64_t writable);
  // The whole block of `blockLength` bytes is at `block`: decodes the rest, waits for every
  // segment and, when a hash was given (`hash` or SetHash), feeds it the restored bytes in order. True when every
  // segment restored to exactly its part of the `length` bytes and the last one ended exactly
  // at the block's end.
  bool Finish(const char* block, size_t blockLength, XXH3_state_t* hash);

 private:
  struct Segment {
    size_t position = 0;
    size_t end = 0;  // where its sequences end in the block: the next cut, or the block's end
    uint64_t output = 0;
    uint64_t outputLength = 0;
    size_t available = 0;  // block bytes from `position` the decoder may read
    bool last = false;
    bool padded = false;  // too near the block's end: decoded from a padded copy
    bool done = false;
  };

  void Dispatch(std::unique_lock<std::mutex>& lock);
  void Work();
  bool Decode(const char* block, const Segment& segment) const;
  void Prepare(const Segment& segment) const;
  void Release(const Segment& segment) const;
  void FeedHash(std::unique_lock<std::mutex>& lock);

  char* const out_;
  const uint64_t length_;
  const bool independent_;
  const bool release_;
  const size_t maxWorkers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  const char* block_ = nullptr;
  std::vector<Segment> segments_;
  size_t closed_ = 0;  // segments whose end is known and whose bytes have arrived
  size_t next_ = 0;    // the next segment to decode
  size_t workers_ = 0;  // jobs of this block queued or running
  bool failed_ = false;
  bool stopping_ = false;
  XXH3_state_t* hash_ = nullptr;
  size_t hashed_ = 0;
  bool hashing_ = false;
};

}  // namespace velqel
