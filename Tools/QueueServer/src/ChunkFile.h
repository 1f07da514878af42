// Restoring one uploaded chunk into its upload's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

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

  bool Open(const std::filesystem::path& path, uint64_t offset, uint64_t length, Refusal& refusal);
  // Restores `block` to exactly the chunk's length; anything else is refused.
  bool Restore(const char* block, size_t blockLength, Refusal& refusal);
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
  std::vector<std::thread> prefault_;
  bool restored_ = false;
  bool committed_ = false;
};

// The length that the LZ4 block restores to, found by walking its sequences without writing a
// byte: false when the block is cut short, refers to bytes before its start, or would restore
// to more than `limit`. The decoder stays the judge of a block that passes; this walk lets a
// chunk be refused before anything is reserved for it.
bool BlockRestoredLength(const char* block, size_t blockLength, uint64_t limit, uint64_t& length);

// Whether the block restores to exactly the `length` bytes stored at `offset` of the file.
bool MatchesStoredChunk(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                        const char* block, size_t blockLength);

}  // namespace velqel
