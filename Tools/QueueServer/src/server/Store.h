// What the queue server holds: the uploads and the jobs, each with its own rules (uploads/,
// jobs/), over one storage (storage/). This is where they meet: a job pins the uploads it names
// while it is stored, and a removed job takes with it the uploads that only it named. With a farm,
// every stored job is planned into tasks, and the outputs of its tasks are held like the uploads
// it names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "farm/Farm.h"
#include "jobs/JobStore.h"
#include "storage/Storage.h"
#include "uploads/PieceLists.h"
#include "uploads/UploadStore.h"

namespace velqel {

class Store {
 public:
  static constexpr size_t kMaxJobDepth = JobStore::kMaxJobDepth;

  // Over the server's folders: uploads in `cache`, jobs in `out` (PosixStorage).
  Store(const std::string& cache, const std::string& out, Limits limits);
  // Over a storage of the caller's, which must outlive the store.
  Store(Storage& storage, Limits limits);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs a farm over the store (docs/farm.md), opened and closed with it; before Open.
  void EnableFarm(Farm::Settings settings);

  // Opens the storage, loads what it holds (and the farm's tasks) and starts giving disk space
  // back. False with a message that says what the operator can do.
  bool Open(std::string& error);
  // Stops giving disk space back and removes the parts of unfinished uploads without a hash.
  // Called once no request runs any more.
  void Close();

  Storage& storage() { return storage_; }
  const Storage& storage() const { return storage_; }
  UploadStore& uploads() { return uploads_; }
  const UploadStore& uploads() const { return uploads_; }
  // The lists of uploads in pieces (used only where the storage HoldsPieces).
  PieceLists& pieces() { return pieces_; }
  JobStore& jobs() { return jobs_; }
  const JobStore& jobs() const { return jobs_; }
  const Limits& limits() const { return uploads_.limits(); }
  // The farm, when one was enabled; null otherwise.
  Farm* farm() { return farm_.get(); }

  // Stores a job whose "file" links were checked (see JobStore::Add); the uploads it names are
  // held against every removal until it is stored.
  bool AddJob(const std::string& document, const nlohmann::json& parsed, const std::vector<std::string>& links,
              const std::string& key, std::string& id, Refusal& refusal);
  // Removes a job and the finished uploads that no other stored job names (see JobStore::Remove).
  bool RemoveJob(const std::string& id, Refusal& refusal);

 private:
  std::unique_ptr<Storage> owned_;
  Storage& storage_;
  UploadStore uploads_;
  PieceLists pieces_;
  JobStore jobs_;
  std::unique_ptr<Farm> farm_;
};

}  // namespace velqel
