// A storage that keeps everything in memory, for the tests of the rules above the storage (and
// any host that wants a queue that forgets at its end). Contents are shared unless it is made
// without. It can be made to refuse what a full disk refuses (SetFull).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/Storage.h"

namespace velqel {

class MemoryStorage final : public Storage {
 public:
  // With `shareContents` false, every finished upload holds its own copy and no content is held.
  explicit MemoryStorage(bool shareContents = true) : shareContents_(shareContents) {}

  // From now on, writing a chunk or a finished file fails as on a full disk (or works again).
  void SetFull(bool full);
  // What is held, for the tests: the bytes of a part, of a finished upload, of a content, of a
  // job's document; whether each is there.
  bool Part(const std::string& id, std::string& bytes) const;
  bool FinishedBytes(const std::string& id, const std::string& name, std::string& bytes) const;
  size_t ContentCount() const;
  size_t JobCount() const;

  bool Open(std::string& error) override;
  std::string CacheLocation() const override { return "memory:cache"; }
  std::string OutLocation() const override { return "memory:out"; }
  // A database in memory of this storage's own, gone with its last connection.
  bool TaskDatabase(std::string& location, std::string&) override {
    location = "file:velqel-tasks-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "?mode=memory&cache=shared";
    return true;
  }
  std::string JobLocation(const std::string& id) const override { return "memory:out/" + id; }
  std::string FinishedLocation(const std::string& id, const std::string& name) const override {
    return "memory:cache/" + id + "/" + name;
  }

  bool SharesContents() const override { return shareContents_; }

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

  std::vector<Job> Jobs() override;
  bool JobExists(const std::string& id) override;
  bool ReadJobDocument(const std::string& id, std::string& document) override;
  bool StoreJob(const std::string& id, const std::string& document, const std::string& state,
                Refusal& refusal) override;
  bool RemoveJob(const std::string& id, Refusal& refusal) override;

 private:
  class Sink;
  using Bytes = std::shared_ptr<const std::string>;
  struct FinishedFile {
    std::string name;
    Bytes bytes;
    std::string content;
  };

  // Writes a committed chunk into a part; false when the storage is full.
  bool WriteChunk(const std::string& id, uint64_t offset, std::string bytes);

  const bool shareContents_;
  mutable std::mutex mutex_;
  bool full_ = false;
  std::map<std::string, std::string> parts_;
  std::map<std::string, std::string> states_;
  std::map<std::string, FinishedFile> finished_;
  std::map<std::string, Bytes> contents_;
  std::map<std::string, std::pair<std::string, std::string>> jobs_;  // document, state
};

}  // namespace velqel
