// Restoring one uploaded chunk into its upload's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include <xxhash.h>

#include "Store.h"

namespace velqel {

// Memory for a request body or a restored chunk. A large buffer is a fresh anonymous mapping
// that asks for huge pages, so that the first touch of hundreds of megabytes does not fault
// page by page. Throws std::bad_alloc when the memory cannot be had.
class Buffer {
 public:
  explicit Buffer(size_t size);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // the mapping's length, 0 when the memory came from the heap
};

// Writes one chunk at its offset of the upload's file. Open extends the file to hold the chunk
// (so a full disk is a clean refusal, not a fault while writing), maps the region and makes its
// pages ready on a helper thread while the caller still receives the body; Restore decodes the
// LZ4 block straight into the mapping. Where the file system cannot reserve space or map the
// file, the chunk is decoded into memory and written instead. Unless Commit succeeded, the
// destructor cuts the file back to the chunk's offset, so a refused chunk leaves nothing.
class ChunkFile {
 public:
  ChunkFile() = default;
  ~ChunkFile();
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  // Opens the upload's file for the chunk at `offset` of `length` bytes, cutting off whatever
  // lies beyond `offset`. Nothing is reserved on the disk yet.
  bool Open(const std::filesystem::path& path, uint64_t offset, uint64_t length, Refusal& refusal);
  // Reserves the chunk's first `upTo` bytes on the disk (never more than its length) and makes
  // their pages ready for writing in the background, so that this overlaps with receiving the
  // rest of the body. Called as the body proves what it restores to; false with a refusal when
  // the disk has no room.
  bool Reserve(uint64_t upTo, Refusal& refusal);
  // Restores `block` to exactly the chunk's length; anything else is refused. When `hash` is not
  // null it is fed the chunk's restored bytes, in order, once they are decoded.
  bool Restore(const char* block, size_t blockLength, Refusal& refusal, XXH3_state_t* hash = nullptr);
  // The block was compressed in pieces of `bytes` uncompressed bytes (the upload's `pieces`
  // parameter): no match reaches back before the start of its piece. Only stored for now.
  void SetPieceLength(uint64_t bytes) { pieceLength_ = bytes; }
  bool Commit(Refusal& refusal);

 private:
  void JoinHelpers();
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
  std::vector<std::thread> prefault_;
  bool restored_ = false;
  bool committed_ = false;
  uint64_t pieceLength_ = 0;  // 0: not compressed in pieces
};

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
  // `received` bytes of the block are at `block` (the same buffer every time, growing).
  void Advance(const char* block, size_t received);
  uint64_t restored() const { return restored_; }
  // With the whole block received (`length` bytes): what BlockRestoredLength tells of it, from
  // where Advance got to.
  bool Finish(const char* block, size_t length, uint64_t& restored);

 private:
  uint64_t limit_;
  size_t position_ = 0;  // where the next sequence starts
  uint64_t restored_ = 0;
  bool broken_ = false;
};

// Whether the block restores to exactly the `length` bytes stored at `offset` of the file.
bool MatchesStoredChunk(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                        const char* block, size_t blockLength);

}  // namespace velqel
