// The farm on top of the queue server's store (docs/farm.md): every stored job is planned into
// tasks (in a thread of its own, since planning reads the job's batch files), workers claim and
// report through the members below, and the latest preview of each job is kept in memory. The
// HTTP side is server/FarmRoutes. All members are safe to call from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "farm/JobPlan.h"
#include "farm/TaskStore.h"
#include "protocol/Refusals.h"
#include "uploads/UploadStore.h"

namespace velqel {

class FileReader;
class Store;

class Farm {
 public:
  // The version of the worker protocol this server speaks; a worker of another one is refused.
  static constexpr int kWorkerProtocol = 1;
  // The largest preview a worker may send.
  static constexpr size_t kMaxPreview = size_t(512) << 10;

  struct Settings {
    uint64_t stepsPerTask = 1;
    std::chrono::milliseconds lease{std::chrono::seconds(30)};
  };

  // Over `store`, which must outlive the farm; the tasks are kept where the store's storage says.
  Farm(Store& store, Settings settings);
  ~Farm();
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Opens the task database, before the store opens (so that its clean-up sees the farm's
  // outputs from the start). False with a message that says what the operator can do.
  bool Open(std::string& error);
  // Plans every stored job that has no tasks yet, and from then on every job stored; after the
  // store opened.
  void StartPlanning();
  // The uploads that the jobs' outputs are, with how many outputs name each (for the store's
  // clean-up); none before Open.
  std::map<std::string, size_t> ReferencedUploads() const;
  // Stops planning; called before the store closes.
  void Close();

  // A job was stored: it is planned soon, in the planning thread.
  void JobStored(const std::string& id);
  // A job was removed: its tasks are cancelled and forgotten.
  void JobRemoved(const std::string& id);
  // Waits until every job stored so far is planned (for tests and a clean stop).
  void WaitForPlans();

  // The answer to a claim (body of POST /tasks/claim): the task with its lease, or null when
  // none is ready. False with a refusal for a request that is not a claim of this protocol.
  // The links it gives name `authority` ("host:port", where the worker reached the server now)
  // when one is given, else the port they were made for.
  bool Claim(const nlohmann::json& request, std::optional<nlohmann::json>& answer, Refusal& refusal,
             const std::string& authority = std::string());
  // A worker's report on task `taskId`: "progress", "done" or "failed", with its body.
  bool Report(int64_t taskId, const std::string& kind, const nlohmann::json& request, nlohmann::json& answer,
              Refusal& refusal);
  // Keeps `jpeg` as the job's latest preview when `lease` holds task `taskId`.
  bool Preview(int64_t taskId, const std::string& lease, std::string jpeg, Refusal& refusal);
  // Cancels a job; false with job-unknown or a refusal when it has ended.
  bool Cancel(const std::string& jobId, Refusal& refusal);

  // What became of a job: {"state", "progress", "tasks", "done", "running", "failed", "reason",
  // "secondsLeft", "updated", "workers" (live ones of the farm), "outputs": [...], "preview": bool}, the outputs one per name (the
  // latest); a stored job not planned yet is queued; nothing for a job the store does not hold.
  // The links of the outputs name `authority` when one is given (see Claim).
  std::optional<nlohmann::json> JobStatus(const std::string& jobId, const std::string& authority = std::string()) const;
  // Gives each entry of a job listing ({"jobs": [{"id", "state", ...}...]}) the farm's state of
  // its job where the farm has one; the other entries keep the state they have.
  void ShowStates(nlohmann::json& listing) const;
  // The job's latest preview, a JPEG; nothing when none came.
  std::optional<std::string> LatestPreview(const std::string& jobId) const;

  TaskStore& tasks() { return *tasks_; }

  // The finished upload of this server that `link` names, whatever port the link gives (a link
  // names the port it was made for, which need not be the one the server listens on now).
  std::optional<StoredFile> LinkedUpload(const std::string& link) const;
  // `link` made for `authority` ("host:port") when it names a finished upload of this server;
  // as it is otherwise, and when `authority` is empty.
  std::string Relink(const std::string& link, const std::string& authority) const;

 private:
  void PlanLoop();
  void PlanOne(const std::string& id);
  static int64_t Now();
  // A reader of it; null when there is none.
  std::unique_ptr<FileReader> OpenLinked(const std::string& link) const;

  Store& store_;
  const Settings settings_;
  std::unique_ptr<TaskStore> tasks_;

  mutable std::mutex mutex_;
  std::condition_variable wake_, planned_;
  std::deque<std::string> pending_;
  bool planning_ = false;
  bool stop_ = false;
  std::thread planner_;
  // The latest preview of each job, with the task whose lease sent it.
  std::map<std::string, std::string> previews_;
};

}  // namespace velqel
