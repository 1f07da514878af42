// Restoring one uploaded chunk into its upload's file.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <xxhash.h>

#include "restore/BlockProgress.h"
#include "restore/BlockRestore.h"
#include "restore/Buffer.h"
#include "storage/Storage.h"

namespace velqel {

// Writes one chunk at its offset of the upload's file. As the body arrives (Arrived), the file is
// extended over what the body proves it restores to (so a full disk is a clean refusal, not a
// fault while writing), and the segments of the LZ4 block whose bytes have all arrived are
// decoded straight into a mapping of the file on a shared
// pool of threads; Restore decodes the rest once the whole body is there. Where the file system cannot reserve space or map the
// file, the chunk is decoded into memory and written instead. Unless Commit succeeded, the
// destructor cuts the file back to the chunk's offset, so a refused chunk leaves nothing.
class ChunkFile final : public ChunkSink {
 public:
  // The disk space of a chunk is reserved in steps of this many proven bytes.
  static constexpr uint64_t kReserveStep = uint64_t(32) << 20;

  ChunkFile() = default;
  ~ChunkFile() override;
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  // Opens the upload's file for the chunk at `offset` of `length` bytes, cutting off whatever
  // lies beyond `offset`. Nothing is reserved on the disk yet.
  bool Open(const std::filesystem::path& path, uint64_t offset, uint64_t length, Refusal& refusal);
  // Reserves the chunk's first `upTo` bytes on the disk (never more than its length). Called as
  // the body proves what it restores to; false with a refusal when the disk has no room.
  bool Reserve(uint64_t upTo, Refusal& refusal);
  // The client promised that the chunk's block was compressed in independent pieces of
  // `pieceLength` bytes (no match refers to bytes before its piece's start), so that the pieces
  // can be restored side by side; 0 (the default) promises nothing. A block that breaks the
  // promise is refused by Restore. Set before the body arrives.
  void SetPieceLength(uint64_t pieceLength) override { pieceLength_ = pieceLength; }
  // The client announced where the segments of its block in pieces start (in order, each
  // further into the block and the output than the one before), each to be restored on its own:
  // the chunk is refused by Restore unless each cut starts a sequence at its output and no match
  // after it refers to bytes before it. The segments are found by the walk as without them. Set
  // before the body arrives.
  void SetCuts(std::vector<BlockCut> cuts) override { announced_ = std::move(cuts); }
  // The hash that Restore feeds, given before the body arrives, so that the restored bytes are
  // hashed as they are decoded rather than after the last of them (Restore's own `hash` is then
  // ignored). Optional: a hash given only to Restore catches up there. The hash must outlive
  // the ChunkFile: a refused chunk's decoders may feed it until the destructor waited for them.
  void SetHash(XXH3_state_t* hash) override { hash_ = hash; }
  // `received` bytes of the body are at `block` (the same buffer every time, growing): reserves
  // the space the body proves in steps of kReserveStep and decodes the segments whose bytes are
  // all here. False with a refusal when the disk has no room.
  bool Arrived(const char* block, size_t received, Refusal& refusal) override;
  // Restores `block` to exactly the chunk's length; anything else is refused with 400. When
  // `hash` is not null it is fed the restored bytes in order. A refused chunk may have fed it
  // part of its bytes: a caller that keeps a hash across chunks hands over a copy
  // (XXH3_copyState) and keeps it only once the chunk is accepted.
  bool Restore(const char* block, size_t blockLength, Refusal& refusal, XXH3_state_t* hash = nullptr) override;
  // The chunk is its upload's last: Commit flushes the whole file's data to the disk before it
  // succeeds, so that a file called complete survives a power cut.
  void SetDurable() override { durable_ = true; }
  // Closes the file with the restored chunk; false with a refusal when it cannot be written
  // (or, with SetDurable, flushed).
  bool Commit(Refusal& refusal) override;

 private:
  void StartWalk();
  void Walk();
  bool WalkTo(const char* block, size_t received, Refusal& refusal);
  void WaitForWalk();
  void Unmap();
  void Rollback();

  std::filesystem::path path_;
  bool opened_ = false;
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
  char* map_ = nullptr;
  size_t mapLength_ = 0;
  size_t mapDelta_ = 0;  // the chunk's offset within the mapping
  uint64_t reserved_ = 0;  // bytes of the chunk reserved on the disk
  bool direct_ = false;    // the file system cannot reserve: the chunk is written from memory
  uint64_t pieceLength_ = 0;
  std::vector<BlockCut> announced_;  // handed to progress_ when the walk starts
  XXH3_state_t* hash_ = nullptr;
  BlockProgress progress_{0};
  bool walking_ = false;
  std::unique_ptr<BlockRestore> restore_;  // decoding into the mapping as the body arrives
  size_t cutsGiven_ = 0;                   // of progress_.cuts(), handed to restore_
  // The walk of the body as it arrives runs on the pool, so that receiving the body costs only
  // its copy: Arrived hands it the bytes received, and only the walk touches progress_, the
  // reservation and restore_ until Restore or the destructor waited for it.
  std::mutex walkMutex_;
  std::condition_variable walkDone_;
  const char* walkBlock_ = nullptr;
  size_t toWalk_ = 0;
  bool walkRunning_ = false;
  bool walkFailed_ = false;
  Refusal walkRefusal_;
  bool restored_ = false;
  bool durable_ = false;
  bool committed_ = false;
};

// Whether the block restores to exactly the `length` bytes stored at `offset` of the file.
bool MatchesStoredChunk(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                        const char* block, size_t blockLength);

}  // namespace velqel
