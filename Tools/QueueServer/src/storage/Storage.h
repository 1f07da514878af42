// Where the queue server keeps its bytes: the parts of unfinished uploads and their states, the
// finished uploads, the contents they share, and the jobs. The rules above it (uploads/, jobs/)
// name things by upload id, file name, content key and job id only: no path leaves a storage,
// so that another kind of storage is another implementation of this interface.
//
// PosixStorage keeps them in the cache and out folders (docs/queue-protocol.md, "What the server
// keeps"); MemoryStorage keeps them in memory, for the rules' own tests.
//
// Every member may be called from several threads at once for different ids; the rules see to
// it that one id is worked on by one request at a time. What a member makes "durable" is on the
// disk (or wherever the storage keeps it) when it returns true.
#pragma once

#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Refusals.h"
#include "restore/BlockCut.h"

namespace velqel {

// Restores one chunk of an upload into its part: the body of the chunk's request is handed over
// as it arrives (Arrived), then whole (Restore), and Commit makes it part of the upload. Unless
// Commit succeeded, the sink's end leaves the part as it was before the chunk.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // The client promised that the chunk's block was compressed in independent pieces of
  // `pieceLength` bytes (0: nothing promised); a block that breaks the promise is refused.
  virtual void SetPieceLength(uint64_t pieceLength) = 0;
  // The client announced where the segments of its block in pieces start. Only a hint: a sink
  // may restore without them, and refuses a block whose cuts are not where it says.
  virtual void SetCuts(std::vector<BlockCut> cuts) = 0;
  // The hash that Restore feeds with the restored bytes in order, given before the body arrives
  // (it must outlive the sink).
  virtual void SetHash(XXH3_state_t* hash) = 0;
  // The chunk is its upload's last: Commit makes the whole part durable before it succeeds.
  virtual void SetDurable() = 0;
  // `received` bytes of the body are at `block` (the same buffer each time, growing). False with
  // a refusal when the chunk cannot be stored (no disk space).
  virtual bool Arrived(const char* block, size_t received, Refusal& refusal) = 0;
  // Restores the whole `blockLength` bytes at `block` to exactly the chunk's length (anything
  // else is refused with block-invalid), feeding `hash` when not null and none was set.
  virtual bool Restore(const char* block, size_t blockLength, Refusal& refusal, XXH3_state_t* hash = nullptr) = 0;
  // Makes the restored chunk part of the upload; false with a refusal when it cannot be written.
  virtual bool Commit(Refusal& refusal) = 0;
};

// The bytes of a finished upload, read at any offset.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual uint64_t size() const = 0;
  // Reads up to `length` bytes at `offset` into `out`; the count read, 0 at the end, -1 on a
  // failure.
  virtual long long Read(uint64_t offset, char* out, size_t length) = 0;
};

class Storage {
 public:
  // A finished upload found when the storage opened.
  struct Finished {
    std::string id;
    std::string name;
    uint64_t size = 0;
    std::chrono::system_clock::time_point lastUse;  // when it was finished, or last linked
    std::string content;  // the content it is held as, empty when it holds its own copy
  };
  // A content found when the storage opened: its key "<hash>-<size>" and its size.
  struct Content {
    std::string key;
    uint64_t size = 0;
  };
  // A stored job's two documents, as they were written.
  struct Job {
    std::string id;
    std::string document;
    std::string state;
  };

  virtual ~Storage() = default;

  // Makes and locks what the storage needs, and removes what a previous run left half made
  // (jobs being stored, upload folders without their file). False with a message that says what
  // the operator can do.
  virtual bool Open(std::string& error) = 0;
  // Where the storage keeps uploads and jobs, as an operator finds them (the start line, the
  // monitor); where it keeps one job, and one finished upload.
  virtual std::string CacheLocation() const = 0;
  virtual std::string OutLocation() const = 0;
  virtual std::string JobLocation(const std::string& id) const = 0;
  virtual std::string FinishedLocation(const std::string& id, const std::string& name) const = 0;

  // Where the farm keeps its tasks (docs/farm.md): makes what the database needs and gives its
  // SQLite path or URI in `location`. False with a message that says what the operator can do.
  virtual bool TaskDatabase(std::string& location, std::string& error) = 0;

  // Capabilities. Contents are held once for all the finished uploads of the same bytes.
  virtual bool SharesContents() const = 0;

  // Unfinished uploads. The states kept from before (upload id, the state's text); a state whose
  // part is gone is none of them.
  virtual std::vector<std::pair<std::string, std::string>> PartStates() = 0;
  // Cuts a kept part back to its first `bytes` bytes and feeds them to `hash`; false when the
  // part does not hold that many.
  virtual bool ResumePart(const std::string& id, uint64_t bytes, XXH3_state_t* hash) = 0;
  // Removes every part and state but those of the uploads `keep` names.
  virtual void RemoveOtherParts(const std::vector<std::string>& keep) = 0;
  // Makes the empty part of a new upload.
  virtual bool CreatePart(const std::string& id, Refusal& refusal) = 0;
  // Removes a part and its state.
  virtual void RemovePart(const std::string& id) = 0;
  // Replaces the state of an unfinished upload, atomically (a stop at any moment leaves the old
  // or the new one); not durable. False when it could not be written: the upload goes on, but a
  // restart forgets it.
  virtual bool WritePartState(const std::string& id, const std::string& text, std::string& error) = 0;
  virtual void RemovePartState(const std::string& id) = 0;
  // A sink for the chunk of `length` bytes at `offset` of the upload's part, of which the bytes
  // from `offset` on are not part of the upload. Null with a refusal when the part cannot be
  // opened.
  virtual std::unique_ptr<ChunkSink> OpenChunk(const std::string& id, uint64_t offset, uint64_t length,
                                               Refusal& refusal) = 0;
  // Whether `block` restores to exactly the `length` bytes at `offset` of the upload: of its part,
  // or of its finished file `finishedName` when that is not empty.
  virtual bool ChunkMatches(const std::string& id, const std::string& finishedName, uint64_t offset, uint64_t length,
                            const char* block, size_t blockLength) = 0;

  // Finished uploads and contents. Makes the part of upload `id` its finished file `name`,
  // durable with every name that leads to it. With `content` (a key), the file is held as that
  // content: as the content already held (the part is dropped) or, when none is, as a new one.
  // `shared` tells whether the file is held as the content now (false where contents are not
  // shared). False with errno's value in `error` when nothing was finished.
  virtual bool Finish(const std::string& id, const std::string& name, const std::string& content, bool& shared,
                      int& error) = 0;
  // Whether the finished folder of upload `id` exists, finished or half made.
  virtual bool UploadExists(const std::string& id) = 0;
  // Makes the new finished upload `id` with the file `name` of the held `content`, durable.
  // False with errno's value in `error` (ENOENT: the content is gone).
  virtual bool LinkContent(const std::string& content, const std::string& id, const std::string& name,
                           int& error) = 0;
  // The finished uploads and the contents found when the storage opened.
  virtual std::vector<Finished> FinishedUploads() = 0;
  virtual std::vector<Content> Contents() = 0;
  // A reader of a finished upload's file; null when it is not there.
  virtual std::unique_ptr<FileReader> OpenFinished(const std::string& id, const std::string& name) = 0;
  virtual void RemoveFinished(const std::string& id, const std::string& name) = 0;
  // How many finished uploads hold `content` (links to it besides its own), -1 when it is gone.
  virtual long long ContentUsers(const std::string& content) = 0;
  virtual void RemoveContent(const std::string& content) = 0;

  // Uploads in pieces (docs/queue-protocol.md, "Uploads in pieces"): a list's part is an
  // unfinished upload's part (CreatePart, RemovePart, WritePartState) written at any offset, and
  // a content assembled from pieces keeps an index of them beside it. Whether the storage can;
  // the members below are called only when it can (the defaults refuse).
  virtual bool HoldsPieces() const { return false; }
  // Makes the part `size` bytes long, a hole where nothing is written yet.
  virtual bool SizePart(const std::string& id, uint64_t size, Refusal& refusal) {
    (void)id, (void)size;
    refusal = refusals::StorageError("size the list's file", ENOSYS);
    return false;
  }
  // Writes `length` bytes at `offset` of the part; false with a refusal (WriteFailed).
  virtual bool WritePart(const std::string& id, uint64_t offset, const char* data, size_t length, Refusal& refusal) {
    (void)id, (void)offset, (void)data, (void)length;
    refusal = refusals::StorageError("write the piece", ENOSYS);
    return false;
  }
  // Copies `length` bytes at `from` of the held `content` (of the part itself when `content` is
  // empty) to `to` of the part. `plain`: by reads and writes only, never a faster call of the
  // kernel. False with errno's value in `error` (ENOENT: the content is gone).
  virtual bool CopyIntoPart(const std::string& content, uint64_t from, const std::string& id, uint64_t to,
                            uint64_t length, bool plain, int& error) {
    (void)content, (void)from, (void)id, (void)to, (void)length, (void)plain;
    error = ENOSYS;
    return false;
  }
  // Flushes the part's data to the disk, then reads it back from `offset` on in ranges of
  // `lengths`: feeds every byte to `whole` and gives each range's XXH3-128 in `hashes`. False
  // with errno's value in `error` when it cannot be flushed or read whole.
  virtual bool SealPart(const std::string& id, uint64_t offset, const std::vector<uint64_t>& lengths,
                        XXH3_state_t* whole, std::vector<XXH128_hash_t>& hashes, int& error) {
    (void)id, (void)offset, (void)lengths, (void)whole, (void)hashes;
    error = ENOSYS;
    return false;
  }
  // As SealPart without the flush: reads the ranges back from the part as it is now, and starts
  // (does not wait for) the writeback of what it read.
  virtual bool HashPartPieces(const std::string& id, uint64_t offset, const std::vector<uint64_t>& lengths,
                              XXH3_state_t* whole, std::vector<XXH128_hash_t>& hashes, int& error) {
    (void)id, (void)offset, (void)lengths, (void)whole, (void)hashes;
    error = ENOSYS;
    return false;
  }
  // The XXH3-128 of the `length` bytes at `offset` of the part; false when they cannot be read.
  virtual bool HashPartRange(const std::string& id, uint64_t offset, uint64_t length, XXH128_hash_t& hash) {
    (void)id, (void)offset, (void)length, (void)hash;
    return false;
  }
  // When the part was last written (a list's last piece), or the epoch when it is not there.
  virtual std::chrono::system_clock::time_point PartTime(const std::string& id) {
    (void)id;
    return {};
  }
  // Writes the index of the pieces of `content` (its text, replaced atomically); not flushed:
  // an index lost to a power cut only makes its pieces be sent again.
  virtual bool WritePieceIndex(const std::string& content, const std::string& text, int& error) {
    (void)content, (void)text;
    error = ENOSYS;
    return false;
  }
  // The indexes found beside the contents when the storage opened (content key, text).
  virtual std::vector<std::pair<std::string, std::string>> PieceIndexes() { return {}; }

  // Jobs. The jobs found when the storage opened.
  virtual std::vector<Job> Jobs() = 0;
  virtual bool JobExists(const std::string& id) = 0;
  // The document of a stored job, as it was posted; false when it cannot be read.
  virtual bool ReadJobDocument(const std::string& id, std::string& document) = 0;
  // Stores a job's documents, durable; a job appears whole or not at all.
  virtual bool StoreJob(const std::string& id, const std::string& document, const std::string& state,
                        Refusal& refusal) = 0;
  // Removes a job; once it returns true a restart never finds any of it.
  virtual bool RemoveJob(const std::string& id, Refusal& refusal) = 0;
};

}  // namespace velqel
