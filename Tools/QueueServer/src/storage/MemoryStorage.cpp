/*
 * Keeps parts, part states, finished uploads, shared contents and jobs in maps guarded by one
 * mutex. A chunk goes from OpenChunk, which cuts the part back to the chunk's offset and hands out
 * a Sink, through the Sink's Restore, which decodes into a buffer of its own without the lock, to
 * its Commit, which puts the bytes into the part through WriteChunk. Finish then turns the part
 * into an immutable string that finished uploads, contents and readers own together. The mutex is
 * not recursive, so no method may call another locking one while it holds the lock.
 */
#include "storage/MemoryStorage.h"

#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velqel {

// A chunk restored in one decode of its whole block, kept until Commit writes it into the part.
class MemoryStorage::Sink final : public ChunkSink {
 public:
  Sink(MemoryStorage& storage, std::string id, uint64_t offset, uint64_t length)
      : storage_(storage), id_(std::move(id)), offset_(offset), length_(length) {}

  void SetPieceLength(uint64_t) override {}  // a whole decode checks the block either way
  void SetCuts(std::vector<BlockCut>) override {}
  void SetHash(XXH3_state_t* hash) override { hash_ = hash; }
  void SetDurable() override {}
  // Nothing is decoded early: Restore gets the whole block, so a bad one is refused there and not
  // while the body arrives.
  bool Arrived(const char*, size_t, Refusal&) override { return true; }

  // A hash given through SetHash wins over the one passed here. It is fed only after the decode
  // gave the full length, so a refused block leaves it untouched.
  bool Restore(const char* block, size_t blockLength, Refusal& refusal, XXH3_state_t* hash) override {
    if (!hash_) hash_ = hash;
    // Both sizes are cast to int for LZ4 below; a length of 3 GiB, for example, would become
    // negative there.
    if (length_ > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE) || blockLength > static_cast<size_t>(INT32_MAX)) {
      refusal = refusals::NotABlockOf(length_);
      return false;
    }
    bytes_.assign(static_cast<size_t>(length_), '\0');
    // With a length of 0 there is no byte in the buffer to point at, so the decoder gets the
    // address of this one with a capacity of 0.
    char none = 0;
    const int got = LZ4_decompress_safe(block, length_ == 0 ? &none : &bytes_[0], static_cast<int>(blockLength),
                                        static_cast<int>(length_));
    // For a length of 100, a block that restores to 60 bytes yields 60, and one that is malformed
    // or needs more than 100 yields a negative number; both are refused.
    if (got != static_cast<int>(length_)) {
      refusal = refusals::NotABlockOf(length_);
      return false;
    }
    if (hash_) XXH3_128bits_update(hash_, bytes_.data(), bytes_.size());
    restored_ = true;
    return true;
  }

  bool Commit(Refusal& refusal) override {
    if (!restored_) {
      refusal = refusals::InternalError("the chunk was not restored");
      return false;
    }
    // The buffer is moved away even when the write fails, so Commit is to be called once. The
    // refusal is the same whether the storage is full or the part was removed since OpenChunk.
    if (!storage_.WriteChunk(id_, offset_, std::move(bytes_))) {
      refusal = refusals::DiskFull();
      return false;
    }
    return true;
  }

 private:
  // The storage must outlive its sinks.
  MemoryStorage& storage_;
  const std::string id_;
  const uint64_t offset_;
  const uint64_t length_;
  XXH3_state_t* hash_ = nullptr;
  std::string bytes_;
  bool restored_ = false;
};

// Affects WriteChunk, Finish and StoreJob, which read the flag under the same lock; creating
// parts, writing part states and linking contents go on working.
void MemoryStorage::SetFull(bool full) {
  std::lock_guard<std::mutex> lock(mutex_);
  full_ = full;
}

bool MemoryStorage::Part(const std::string& id, std::string& bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = parts_.find(id);
  if (it == parts_.end()) return false;
  bytes = it->second;
  return true;
}

bool MemoryStorage::FinishedBytes(const std::string& id, const std::string& name, std::string& bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = finished_.find(id);
  if (it == finished_.end() || it->second.name != name) return false;
  bytes = *it->second.bytes;
  return true;
}

size_t MemoryStorage::ContentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_.size();
}

size_t MemoryStorage::JobCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

bool MemoryStorage::Open(std::string&) { return true; }

std::vector<std::pair<std::string, std::string>> MemoryStorage::PartStates() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> states;
  for (const auto& state : states_) {
    // WritePartState does not ask for a part, so a state can stand without one; such a state is
    // left out.
    if (parts_.count(state.first) != 0) states.emplace_back(state.first, state.second);
  }
  return states;
}

// Cuts the part back to `bytes` and feeds the hash all that remains. A part of 150 bytes resumed
// at 100 keeps its first 100; one of 80 gives false and stays as it was, with the hash unfed.
bool MemoryStorage::ResumePart(const std::string& id, uint64_t bytes, XXH3_state_t* hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = parts_.find(id);
  if (it == parts_.end() || it->second.size() < bytes) return false;
  it->second.resize(static_cast<size_t>(bytes));
  XXH3_128bits_update(hash, it->second.data(), it->second.size());
  return true;
}

void MemoryStorage::RemoveOtherParts(const std::vector<std::string>& keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto kept = [&](const std::string& id) { return std::find(keep.begin(), keep.end(), id) != keep.end(); };
  // Erasing invalidates the iterator, so the loop goes on from the one that erase returns. States
  // get a pass of their own because one may exist without a part.
  for (auto it = parts_.begin(); it != parts_.end();) it = kept(it->first) ? std::next(it) : parts_.erase(it);
  for (auto it = states_.begin(); it != states_.end();) it = kept(it->first) ? std::next(it) : states_.erase(it);
}

bool MemoryStorage::CreatePart(const std::string& id, Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!parts_.emplace(id, std::string()).second) {
    refusal = refusals::StorageError("create the upload's file", EEXIST);
    return false;
  }
  return true;
}

void MemoryStorage::RemovePart(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  parts_.erase(id);
  states_.erase(id);
}

bool MemoryStorage::WritePartState(const std::string& id, const std::string& text, std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[id] = text;
  return true;
}

void MemoryStorage::RemovePartState(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.erase(id);
}

std::unique_ptr<ChunkSink> MemoryStorage::OpenChunk(const std::string& id, uint64_t offset, uint64_t length,
                                                    Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = parts_.find(id);
  if (it == parts_.end()) {
    refusal = refusals::StorageError("open the upload's file", ENOENT);
    return nullptr;
  }
  // The bytes from `offset` on are not part of the upload.
  if (it->second.size() > offset) it->second.resize(static_cast<size_t>(offset));
  return std::make_unique<Sink>(*this, id, offset, length);
}

bool MemoryStorage::WriteChunk(const std::string& id, uint64_t offset, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up again, as the lock was free between OpenChunk and Commit and the part may be gone.
  const auto it = parts_.find(id);
  if (full_ || it == parts_.end()) return false;
  // A part of 100 bytes that gets 20 bytes at offset 60 ends up with 80. A part shorter than
  // `offset` is filled up with zero bytes.
  it->second.resize(static_cast<size_t>(offset));
  it->second += bytes;
  return true;
}

bool MemoryStorage::ChunkMatches(const std::string& id, const std::string& finishedName, uint64_t offset,
                                 uint64_t length, const char* block, size_t blockLength) {
  std::string stored;
  // Part and FinishedBytes each take the lock themselves, so it must not be held here. They copy
  // the bytes out, and decoding and comparing then hold up no other caller.
  if (!(finishedName.empty() ? Part(id, stored) : FinishedBytes(id, finishedName, stored))) return false;
  if (offset + length > stored.size() || length > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE) ||
      blockLength > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  std::string restored(static_cast<size_t>(length), '\0');
  char none = 0;
  const int got = LZ4_decompress_safe(block, length == 0 ? &none : &restored[0], static_cast<int>(blockLength),
                                      static_cast<int>(length));
  return got == static_cast<int>(length) && stored.compare(static_cast<size_t>(offset), restored.size(), restored) == 0;
}

bool MemoryStorage::Finish(const std::string& id, const std::string& name, const std::string& content, bool& shared,
                           int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the checks, so that a failure also reports false.
  shared = false;
  const auto part = parts_.find(id);
  if (full_ || part == parts_.end() || finished_.count(id) != 0) {
    // Fullness is reported first; ENOENT stands both for a missing part and for an id that is
    // already finished.
    error = full_ ? ENOSPC : ENOENT;
    return false;
  }
  FinishedFile file;
  file.name = name;
  const bool sharing = shareContents_ && !content.empty();
  const auto held = sharing ? contents_.find(content) : contents_.end();
  // Bytes already held under this content are taken over and the part's own are dropped without
  // comparing them, so equal `content` must mean equal bytes.
  if (held != contents_.end()) {
    file.bytes = held->second;
  } else {
    // The move empties the part, which is erased below under the same lock, so nobody sees it
    // empty.
    file.bytes = std::make_shared<const std::string>(std::move(part->second));
    if (sharing) contents_.emplace(content, file.bytes);
  }
  shared = sharing;
  file.content = sharing ? content : std::string();
  parts_.erase(part);
  states_.erase(id);
  finished_.emplace(id, std::move(file));
  return true;
}

bool MemoryStorage::UploadExists(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_.count(id) != 0;
}

// Adds a finished upload on top of bytes already held: nothing is copied, no part is needed, and a
// full storage does not refuse it.
bool MemoryStorage::LinkContent(const std::string& content, const std::string& id, const std::string& name,
                                int& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto held = contents_.find(content);
  if (held == contents_.end() || finished_.count(id) != 0) {
    error = held == contents_.end() ? ENOENT : EEXIST;
    return false;
  }
  finished_.emplace(id, FinishedFile{name, held->second, content});
  return true;
}

std::vector<Storage::Finished> MemoryStorage::FinishedUploads() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Finished> found;
  for (const auto& file : finished_) {
    // No finishing time is kept, so each call reports every upload as of now.
    found.push_back({file.first, file.second.name, file.second.bytes->size(), std::chrono::system_clock::now(),
                     file.second.content});
  }
  return found;
}

std::vector<Storage::Content> MemoryStorage::Contents() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Content> found;
  for (const auto& content : contents_) found.push_back({content.first, content.second->size()});
  return found;
}

namespace {

// Shares ownership of the bytes, so an open reader goes on working after RemoveFinished or
// RemoveContent. It needs no lock because the string never changes.
class MemoryReader final : public FileReader {
 public:
  explicit MemoryReader(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_->size(); }
  long long Read(uint64_t offset, char* out, size_t length) override {
    // Keeps the subtraction below from wrapping around. With 100 bytes held, reading 20 at offset
    // 90 gives 10, and reading at 100 gives 0.
    if (offset >= bytes_->size()) return 0;
    const size_t n = std::min<size_t>(length, bytes_->size() - static_cast<size_t>(offset));
    std::memcpy(out, bytes_->data() + offset, n);
    return static_cast<long long>(n);
  }

 private:
  const std::shared_ptr<const std::string> bytes_;
};

}  // namespace

std::unique_ptr<FileReader> MemoryStorage::OpenFinished(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = finished_.find(id);
  if (it == finished_.end() || it->second.name != name) return nullptr;
  return std::make_unique<MemoryReader>(it->second.bytes);
}

// Does nothing unless the name matches too. The content stays held, even without users, until
// RemoveContent.
void MemoryStorage::RemoveFinished(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = finished_.find(id);
  if (it != finished_.end() && it->second.name == name) finished_.erase(it);
}

// Tells a content that is not held (-1) from one that is held but unused (0), counting by a scan
// over the finished uploads.
long long MemoryStorage::ContentUsers(const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (contents_.count(content) == 0) return -1;
  return std::count_if(finished_.begin(), finished_.end(),
                       [&](const auto& file) { return file.second.content == content; });
}

void MemoryStorage::RemoveContent(const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uploads that use the content keep their bytes through their own pointers. LinkContent no
  // longer finds it, and the next Finish with this content holds its own bytes under it anew.
  contents_.erase(content);
}

std::vector<Storage::Job> MemoryStorage::Jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Job> found;
  for (const auto& job : jobs_) found.push_back({job.first, job.second.first, job.second.second});
  return found;
}

bool MemoryStorage::JobExists(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.count(id) != 0;
}

bool MemoryStorage::ReadJobDocument(const std::string& id, std::string& document) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  document = it->second.first;
  return true;
}

bool MemoryStorage::StoreJob(const std::string& id, const std::string& document, const std::string& state,
                             Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refuses replacing a job as well as adding one; the stored document and state then stay as they
  // were.
  if (full_) {
    refusal = refusals::StorageError("store the job", ENOSPC);
    return false;
  }
  jobs_[id] = {document, state};
  return true;
}

// Succeeds for an unknown id too, so removing twice does no harm.
bool MemoryStorage::RemoveJob(const std::string& id, Refusal&) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.erase(id);
  return true;
}

}  // namespace velqel
