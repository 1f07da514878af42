// The queue server's storage in two folders of a POSIX file system:
//
// Cache folder:  .lock                       held while a server uses the folder
//                .partial/<upload id>        an unfinished upload's part
//                .partial/<upload id>.json   what an unfinished upload by hash has accepted
//                .content/<hash>-<size>      the content of finished uploads, once
//                .content/<hash>-<size>.pieces  the pieces of a content assembled from them
//                <upload id>/<file name>     a finished upload (a hard link of its content)
// Out folder:    .lock
//                .incoming-<job id>/         a job being stored (removed at start)
//                <job id>/job.json           the job document as it was posted
//                <job id>/state.json         {"id", "state", "time"}
//
// A file or job appears under its final name only once it is complete and durable, so a restart
// on the same folders keeps everything finished and forgets the rest. Folders and files are made
// with the owner's rights only; Open refuses a cache or out folder, `.partial` or `.content` that
// belongs to another user or that another user can write, and a content that is not a plain
// file of the server's user is never served.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/Storage.h"

namespace velqel {

class PosixStorage final : public Storage {
 public:
  PosixStorage(std::filesystem::path cache, std::filesystem::path out);
  ~PosixStorage() override;
  PosixStorage(const PosixStorage&) = delete;
  PosixStorage& operator=(const PosixStorage&) = delete;

  bool Open(std::string& error) override;
  std::string CacheLocation() const override { return cache_.string(); }
  std::string OutLocation() const override { return out_.string(); }
  // In the out folder's .farm folder, beside the jobs.
  bool TaskDatabase(std::string& location, std::string& error) override;
  std::string JobLocation(const std::string& id) const override { return (out_ / id).string(); }
  std::string FinishedLocation(const std::string& id, const std::string& name) const override {
    return (cache_ / id / name).string();
  }

  bool SharesContents() const override { return true; }

  std::vector<std::pair<std::string, std::string>> PartStates() override;
  bool ResumePart(const std::string& id, uint64_t bytes, XXH3_state_t* hash) override;
  void RemoveOtherParts(const std::vector<std::string>& keep) override;
  bool CreatePart(const std::string& id, Refusal& refusal) override;
  void RemovePart(const std::string& id) override;
  bool WritePartState(const std::string& id, const std::string& text, std::string& error) override;
  void RemovePartState(const std::string& id) override;
  std::unique_ptr<ChunkSink> OpenChunk(const std::string& id, uint64_t offset, uint64_t length,
                                       Refusal& refusal) override;
  bool ChunkMatches(const std::string& id, const std::string& finishedName, uint64_t offset, uint64_t length,
                    const char* block, size_t blockLength) override;

  bool Finish(const std::string& id, const std::string& name, const std::string& content, bool& shared,
              int& error) override;
  bool UploadExists(const std::string& id) override;
  bool LinkContent(const std::string& content, const std::string& id, const std::string& name, int& error) override;
  std::vector<Finished> FinishedUploads() override;
  std::vector<Content> Contents() override;
  std::unique_ptr<FileReader> OpenFinished(const std::string& id, const std::string& name) override;
  void RemoveFinished(const std::string& id, const std::string& name) override;
  long long ContentUsers(const std::string& content) override;
  void RemoveContent(const std::string& content) override;

  bool HoldsPieces() const override { return true; }
  bool SizePart(const std::string& id, uint64_t size, Refusal& refusal) override;
  bool WritePart(const std::string& id, uint64_t offset, const char* data, size_t length, Refusal& refusal) override;
  // Tries copy_file_range first (which may share the blocks) and copies by pread and pwrite
  // whatever it does not copy, for whatever reason; the caller checks the bytes either way.
  bool CopyIntoPart(const std::string& content, uint64_t from, const std::string& id, uint64_t to, uint64_t length,
                    bool plain, int& error) override;
  bool HashPartPieces(const std::string& id, uint64_t offset, const std::vector<uint64_t>& lengths,
                      XXH3_state_t* whole, std::vector<XXH128_hash_t>& hashes, int& error) override;
  bool SealPart(const std::string& id, uint64_t offset, const std::vector<uint64_t>& lengths, XXH3_state_t* whole,
                std::vector<XXH128_hash_t>& hashes, int& error) override;
  bool HashPartRange(const std::string& id, uint64_t offset, uint64_t length, XXH128_hash_t& hash) override;
  std::chrono::system_clock::time_point PartTime(const std::string& id) override;
  bool WritePieceIndex(const std::string& content, const std::string& text, int& error) override;
  std::vector<std::pair<std::string, std::string>> PieceIndexes() override;

  // How the copy of a held piece uses the kernel's fast call: as it is, or (for tests of the
  // fallback) made to fail, or made to "succeed" with wrong bytes. Set from the environment
  // variable VELQEL_TEST_FAST_COPY ("fail", "corrupt") when the storage is made.
  enum class FastCopy { kUse, kFail, kCorrupt };
  void SetFastCopy(FastCopy mode) { fastCopy_ = mode; }

  std::vector<Job> Jobs() override;
  bool JobExists(const std::string& id) override;
  bool ReadJobDocument(const std::string& id, std::string& document) override;
  bool StoreJob(const std::string& id, const std::string& document, const std::string& state,
                Refusal& refusal) override;
  bool RemoveJob(const std::string& id, Refusal& refusal) override;

 private:
  bool LockFolder(const std::filesystem::path& folder, std::string& error);
  std::filesystem::path PartPath(const std::string& id) const;
  std::filesystem::path ContentPath(const std::string& key) const;

  const std::filesystem::path cache_;
  const std::filesystem::path out_;
  std::vector<int> lockFds_;
  FastCopy fastCopy_ = FastCopy::kUse;
};

}  // namespace velqel
