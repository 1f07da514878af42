// The files of first chunks that a question announced, made ready before their bodies arrive.
//
// A client that asks whether the server holds a file (POST /upload2/lookup) and hears "none"
// compresses the file's first chunk next and then sends it; for a large chunk that takes a good
// part of a second, in which the server would otherwise wait. What restoring a large chunk into
// a new file costs the server most, after receiving it, is the file's new pages: the kernel
// allocates and zeroes each one as it is first written, and a virtual machine whose host took
// idle memory back pays more again. So in that time a file of the chunk's length is reserved on
// the disk and its pages are faulted into the page cache on a few threads, and the chunk, when it
// comes, takes that file over (Claim) instead of an empty one.
//
// What is prepared is bounded: the bytes and files not yet claimed, and the lifetime of a file
// that no chunk claims, after which it is removed. A prepared file holds zeros only; it lives in
// the cache's .partial folder, which the store empties of it at its next start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace velqel {

class PreparedChunks {
 public:
  struct Budget {
    uint64_t bytes = uint64_t(2) << 30;            // of the files not claimed yet, at once
    size_t files = 16;                             // not claimed yet, at once
    uint64_t smallest = uint64_t(32) << 20;        // shorter chunks are not prepared
    std::chrono::milliseconds life{10000};         // of a file no chunk claims, from its question
    size_t threads = 2;                            // that fault in one file's pages
  };

  // Prepares files in `folder`, which must exist, within `budget`.
  PreparedChunks(std::filesystem::path folder, Budget budget);
  // Stops the preparing and removes every file that no chunk claimed.
  ~PreparedChunks();
  PreparedChunks(const PreparedChunks&) = delete;
  PreparedChunks& operator=(const PreparedChunks&) = delete;

  // Starts preparing, in the background, a file of `length` bytes for the first chunk of the
  // upload that `key` names (its hash and size), unless one is prepared for `key` already, the
  // chunk is shorter than Budget::smallest, or the budget, the disk's free space (at least twice
  // `length`) or the system's threads do not allow it. Returns at once.
  void Prepare(const std::string& key, uint64_t length);

  // Moves the file prepared for `key` with `length` bytes to `path`, replacing what is there,
  // once its space is reserved; false, with nothing changed, when there is none. The file holds
  // `length` zero bytes and is the caller's from then on. The preparing threads may go on
  // faulting in its pages for a while, which never changes what the file holds.
  bool Claim(const std::string& key, uint64_t length, const std::filesystem::path& path);

  // The files prepared and not yet claimed nor removed.
  size_t waiting() const;

 private:
  struct Entry;

  void Keep(Entry& entry);  // an entry's own thread: reserve, fault in, wait for the chunk
  void Reap();              // joins the threads that ended; with mutex_ held
  // The files waiting (neither claimed nor removed) and their bytes; with mutex_ held.
  size_t Waiting(uint64_t& bytes) const;

  const std::filesystem::path folder_;
  const Budget budget_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<Entry>> entries_;
  bool stopping_ = false;
};

}  // namespace velqel
