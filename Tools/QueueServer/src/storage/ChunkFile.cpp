#include "storage/ChunkFile.h"

#include <fcntl.h>
#include <lz4.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

namespace velqel {

namespace {

// Segments of a block that promised nothing are decoded one after the other as the body
// arrives, each of about this many bytes; a block in pieces is cut at its pieces, but never
// into segments much shorter than this.
constexpr uint64_t kSegment = uint64_t(4) << 20;

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

Refusal WriteRefusal(int error) { return refusals::WriteFailed(error); }

}  // namespace

ChunkFile::~ChunkFile() {
  WaitForWalk();
  if (!committed_) Rollback();
}

bool ChunkFile::Open(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                     Refusal& refusal) {
  path_ = path;
  offset_ = offset;
  length_ = length;
  progress_ = BlockProgress(length);
  fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    refusal = refusals::StorageError("open the upload's file", errno);
    return false;
  }
  opened_ = true;
  // Whatever lies beyond the bytes already accepted is not part of the file.
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
    refusal = WriteRefusal(errno);
    return false;
  }
  if (length == 0) return true;
  // The mapping covers the whole chunk; a page is touched only once Reserve extended the file
  // over it.
  const size_t page = PageSize();
  const uint64_t mapStart = offset / page * page;
  mapDelta_ = static_cast<size_t>(offset - mapStart);
  mapLength_ = mapDelta_ + static_cast<size_t>(length);
  void* p = ::mmap(nullptr, mapLength_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                   static_cast<off_t>(mapStart));
  if (p == MAP_FAILED) {
    mapLength_ = 0;
    direct_ = true;  // written from memory instead
    return true;
  }
  map_ = static_cast<char*>(p);
  // Asks for the file's new pages in the page cache as huge folios where the file system has
  // them: faulting in hundreds of megabytes of fresh pages then costs a fraction of what it
  // costs page by page, and decoding into the file keeps up with the body. Only a hint.
  ::madvise(map_, mapLength_, MADV_HUGEPAGE);
  return true;
}

bool ChunkFile::Reserve(uint64_t upTo, Refusal& refusal) {
  upTo = std::min(upTo, length_);
  if (direct_ || upTo <= reserved_) return true;
  const uint64_t from = reserved_;
  if (::fallocate(fd_, 0, static_cast<off_t>(offset_ + from), static_cast<off_t>(upTo - from)) != 0) {
    const int error = errno;
    // Written from memory instead; only before anything was decoded into the mapping, since
    // the hash may have been fed with that already.
    if ((error == EOPNOTSUPP || error == ENOSYS) && reserved_ == 0) {
      restore_.reset();
      cutsGiven_ = 0;
      Unmap();
      direct_ = true;
      return true;
    }
    refusal = WriteRefusal(error);
    return false;
  }
  reserved_ = upTo;
  return true;
}

void ChunkFile::StartWalk() {
  if (walking_) return;
  walking_ = true;
  progress_.RecordCuts(pieceLength_, kSegment);
  if (!announced_.empty()) progress_.CheckAnnounced(std::move(announced_));
}

bool ChunkFile::Arrived(const char* block, size_t received, Refusal& refusal) {
  std::unique_lock<std::mutex> lock(walkMutex_);
  if (walkFailed_) {
    refusal = walkRefusal_;
    return false;
  }
  walkBlock_ = block;
  toWalk_ = received;
  if (walkRunning_) return true;
  walkRunning_ = true;
  bool queued = false;
  try {
    queued = RunFirstOnPool([this] { Walk(); });
  } catch (const std::bad_alloc&) {
  }
  if (!queued) {
    lock.unlock();
    Walk();
    lock.lock();
    if (walkFailed_) refusal = walkRefusal_;
    return !walkFailed_;
  }
  return true;
}

void ChunkFile::Walk() {
  std::unique_lock<std::mutex> lock(walkMutex_);
  for (;;) {
    const char* const block = walkBlock_;
    const size_t received = toWalk_;
    lock.unlock();
    Refusal refusal;
    const bool walked = WalkTo(block, received, refusal);
    lock.lock();
    if (!walked) {
      walkFailed_ = true;
      walkRefusal_ = refusal;
    }
    if (!walked || toWalk_ == received) break;
  }
  walkRunning_ = false;
  walkDone_.notify_all();
}

void ChunkFile::WaitForWalk() {
  std::unique_lock<std::mutex> lock(walkMutex_);
  walkDone_.wait(lock, [&] { return !walkRunning_; });
}

bool ChunkFile::WalkTo(const char* block, size_t received, Refusal& refusal) {
  StartWalk();
  progress_.Advance(block, received);
  if (progress_.restored() >= reserved_ + kReserveStep && !Reserve(progress_.restored(), refusal)) return false;
  if (!map_ || direct_ || length_ == 0) return true;
  if (!restore_) {
    restore_ = std::make_unique<BlockRestore>(map_ + mapDelta_, length_, pieceLength_ != 0, true);
    if (hash_) restore_->SetHash(hash_);
  }
  const std::vector<BlockCut>& cuts = progress_.cuts();
  for (; cutsGiven_ < cuts.size(); ++cutsGiven_) restore_->AddCut(cuts[cutsGiven_]);
  // Only the part of the file reserved so far may be written through the mapping.
  restore_->Advance(block, received, reserved_);
  return true;
}

bool ChunkFile::Restore(const char* block, size_t blockLength, Refusal& refusal, XXH3_state_t* hash) {
  WaitForWalk();
  if (walkFailed_) {
    refusal = walkRefusal_;
    return false;
  }
  const Refusal notABlock = refusals::NotABlockOf(length_);
  if (length_ == 0) {
    char none = 0;
    if (LZ4_decompress_safe(block, &none, static_cast<int>(std::min<size_t>(blockLength, INT32_MAX)), 0) != 0) {
      refusal = notABlock;
      return false;
    }
    restored_ = true;
    return true;
  }
  if (length_ > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE) ||
      blockLength > static_cast<size_t>(LZ4_compressBound(static_cast<int>(length_)))) {
    refusal = notABlock;
    return false;
  }
  // Only a block that restores to exactly the chunk's length gets the rest of its space.
  StartWalk();
  uint64_t restoredLength = 0;
  if (!progress_.Finish(block, blockLength, restoredLength) || restoredLength != length_) {
    refusal = notABlock;
    return false;
  }
  if (!Reserve(length_, refusal)) return false;
  std::unique_ptr<Buffer> memory;
  if (!map_) {
    restore_.reset();
    cutsGiven_ = 0;
    try {
      memory = std::make_unique<Buffer>(static_cast<size_t>(length_));
    } catch (const std::bad_alloc&) {
      refusal = refusals::OutOfMemory("not enough memory to restore the chunk");
      return false;
    }
  }
  if (!restore_) {
    restore_ = std::make_unique<BlockRestore>(memory ? memory->data() : map_ + mapDelta_, length_, pieceLength_ != 0,
                                              !memory);
  }
  const std::vector<BlockCut>& cuts = progress_.cuts();
  for (; cutsGiven_ < cuts.size(); ++cutsGiven_) restore_->AddCut(cuts[cutsGiven_]);
  if (hash_) restore_->SetHash(hash_);
  const bool whole = restore_->Finish(block, blockLength, hash);
  restore_.reset();
  if (!whole) {
    refusal = notABlock;
    return false;
  }
  for (size_t done = 0; memory && done < length_;) {
    const ssize_t n = ::pwrite(fd_, memory->data() + done, static_cast<size_t>(length_) - done,
                               static_cast<off_t>(offset_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      refusal = WriteRefusal(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  restored_ = true;
  return true;
}

bool ChunkFile::Commit(Refusal& refusal) {
  if (!restored_) {
    refusal = refusals::InternalError("the chunk was not restored");
    return false;
  }
  Unmap();
  if (durable_ && ::fdatasync(fd_) != 0) {
    const int error = errno;
    refusal = refusals::StorageError("flush the file to the disk", error);
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    refusal = WriteRefusal(errno);
    return false;
  }
  committed_ = true;
  return true;
}

void ChunkFile::Unmap() {
  restore_.reset();  // its decoders write into the mapping
  if (map_) {
    ::munmap(map_, mapLength_);
    map_ = nullptr;
  }
}

void ChunkFile::Rollback() {
  WaitForWalk();
  Unmap();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // When this fails the next chunk's Open cuts the file back.
  if (opened_ && ::truncate(path_.c_str(), static_cast<off_t>(offset_)) != 0) return;
}

bool MatchesStoredChunk(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                        const char* block, size_t blockLength) {
  if (length > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool same = false;
  try {
    Buffer restored(static_cast<size_t>(length));
    const int want = static_cast<int>(length);
    same = length == 0 ? LZ4_decompress_safe(block, restored.data(), static_cast<int>(blockLength), 0) == 0
                       : LZ4_decompress_safe(block, restored.data(), static_cast<int>(blockLength), want) == want;
    std::vector<char> stored(std::min<size_t>(static_cast<size_t>(length), size_t(1) << 20));
    for (uint64_t done = 0; same && done < length;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(stored.size(), length - done));
      const ssize_t n = ::pread(fd, stored.data(), want, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      same = n > 0 && std::memcmp(stored.data(), restored.data() + done, static_cast<size_t>(n)) == 0;
      done += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
  } catch (const std::bad_alloc&) {
    same = false;
  }
  ::close(fd);
  return same;
}

}  // namespace velqel
