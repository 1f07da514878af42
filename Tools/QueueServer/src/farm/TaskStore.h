// The farm's tasks and their leases (docs/farm.md): a stored job is a set of tasks, each of one
// kind ("render", "video", "logo") with its parameters and the tasks it waits for; workers claim
// the tasks that are ready, hold them under a lease that their progress renews, and report them
// done with their outputs or failed with a reason. Everything lives in one SQLite database in WAL
// mode, so that a claim, a report or a cancel is one transaction and a restart finds what was
// running with its leases.
//
// Times are milliseconds of the system clock, given by the caller, so that the rules can be
// tested without waiting. All members are safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace velqel {

// The state of a task or of a job.
enum class FarmState { Queued, Running, Done, Failed, Cancelled };
const char* FarmStateText(FarmState state);

// One task of a job as the job's plan makes it.
struct TaskSpec {
  std::string kind;                // what a worker must be able to run
  std::string parameters;          // JSON text the worker reads
  uint64_t weight = 1;             // its share of the job's progress (render steps, frames)
  std::vector<size_t> dependsOn;   // indices of earlier tasks of the same job that must be done first
};

// A task given to a worker, with the lease it holds it under.
struct ClaimedTask {
  int64_t taskId = 0;
  std::string jobId;
  std::string kind;
  std::string parameters;
  std::string lease;      // the token every report must carry
  int64_t leaseUntil = 0; // when the task goes back to the queue unless renewed
  int attempt = 1;        // 1 for the first run, 2 and 3 for the retries
};

// An output a task reported: its name in the job (for example "frame-0001.png") and the link of
// the upload that holds it.
struct TaskOutput {
  std::string name;
  std::string link;
  std::string contentHash;
  uint64_t size = 0;
  std::string view;  // the link of a JPEG of it that a browser shows (for an EXR or TIFF frame); may be empty
};

// What became of a job: its state from its tasks, its progress (0 to 1) and its outputs.
struct JobProgress {
  FarmState state = FarmState::Queued;
  std::string reason;      // why it failed, empty otherwise
  double progress = 0;     // done work over all work, by the tasks' weights
  size_t tasks = 0, done = 0, running = 0, failed = 0;
  int64_t started = 0, updated = 0;  // first claim and last change, 0 when none
  std::vector<TaskOutput> outputs;   // in the order they were reported
};

// The answer to a report of a worker.
enum class ReportResult {
  Accepted,   // recorded
  Lost,       // the lease is not the task's current one (expired and claimed again, or unknown)
  Cancelled,  // the job was cancelled: the worker stops the task; nothing it sends is used
};

class TaskStore {
 public:
  // A task is tried this many times before its job fails; a worker that failed this many tasks
  // of a job gets no more of it.
  static constexpr int kMaxAttempts = 3;
  static constexpr int kMaxWorkerFailures = 3;

  // Opens (and makes) the database at `location`, a file path or an SQLite URI
  // ("file:name?mode=memory&cache=shared" keeps it in memory). Throws std::runtime_error with
  // SQLite's message when it cannot be opened or is not a task database of this version.
  explicit TaskStore(const std::string& location);
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Adds a job's tasks, all at once; false when the job already has tasks (a job is planned
  // once) or `tasks` names a dependency that is not an earlier task.
  bool AddJob(const std::string& jobId, const std::vector<TaskSpec>& tasks, int64_t now);

  // Records a job that ended before it had tasks (`state` failed, when its plan failed, or
  // cancelled) with `reason`. False when the job is already here.
  bool AddEndedJob(const std::string& jobId, FarmState state, const std::string& reason, int64_t now);

  // Gives `workerId` the oldest ready task of a kind it runs, under a lease of `leaseMs`: a task
  // is ready when it is queued, every task it waits for is done, and its job is neither
  // cancelled nor failed. Leases that expired before `now` are put back in the queue first. A
  // worker does not get a task it failed while another live worker could run it, nor any task of
  // a job of which it failed kMaxWorkerFailures tasks. Nothing when no task is ready.
  std::optional<ClaimedTask> Claim(const std::string& workerId, const std::vector<std::string>& kinds, int64_t now,
                                   int64_t leaseMs);

  // Renews the lease to `now + leaseMs` and records the task's progress (0 to 1).
  ReportResult Renew(int64_t taskId, const std::string& lease, double progress, int64_t now, int64_t leaseMs);
  // Marks the task done with its outputs; a job whose tasks are all done is done.
  ReportResult Complete(int64_t taskId, const std::string& lease, const std::vector<TaskOutput>& outputs,
                        int64_t now);
  // Records a failure: the task goes back to the queue for another attempt, or, at its last
  // attempt, it fails and so does its job with `reason` (its other tasks are cancelled).
  ReportResult Fail(int64_t taskId, const std::string& lease, const std::string& reason, int64_t now);

  // Cancels a job: its queued tasks at once, its running tasks at their next report. False when
  // the job has no tasks here or has already ended.
  bool CancelJob(const std::string& jobId, int64_t now);
  // Forgets a job and everything of its tasks.
  void RemoveJob(const std::string& jobId);

  // The job of task `taskId` when `lease` is its current lease and the task goes on.
  std::optional<std::string> LeaseJob(int64_t taskId, const std::string& lease) const;

  // Puts back in the queue every task whose lease expired before `now`; returns how many.
  size_t ExpireLeases(int64_t now);

  // How many workers are live at `now`: seen within two of their leases.
  size_t LiveWorkers(int64_t now) const;

  // The links of every output of every job, once each.
  std::vector<std::string> OutputLinks() const;

  // What became of the job; nothing when it has no tasks here.
  std::optional<JobProgress> Progress(const std::string& jobId) const;
  // The state of every job here, by id (one query, for the job listing).
  std::map<std::string, FarmState> JobStates() const;

 private:
  struct Statements;
  size_t ExpireLocked(int64_t now);
  void Exec(const char* sql) const;
  void Begin();
  void Commit();
  void Rollback();
  // The task of a report, when `lease` is its current lease.
  struct LeaseRow {
    std::string jobId, worker;
    int attempt = 0;
    bool cancel = false;  // its job was cancelled or failed: the task ends at this report
  };
  // Reads the task's row when `lease` is its current lease, and notes that its worker was seen.
  bool ReadLease(int64_t taskId, const std::string& lease, int64_t now, LeaseRow& row);
  // Adds the job's row; false when the job is already here.
  bool InsertJob(const std::string& jobId, int64_t now);
  // Reads the lease of a report: Lost when it is not the task's, Cancelled (the task is ended)
  // when its job was cancelled or failed, else Accepted with `row`.
  ReportResult OpenReport(int64_t taskId, const std::string& lease, int64_t now, LeaseRow& row);
  void EndCancelled(int64_t taskId);
  // Counts a failure of `worker` on the task, then fails the task and its job when `jobFails`
  // says so, else puts the task back in the queue with `reason`.
  void RecordFailure(int64_t taskId, const std::string& jobId, const std::string& worker, const std::string& reason,
                     int64_t now, const std::function<bool()>& jobFails);
  // Whether a failure at `attempt` fails the job (see Fail).
  bool JobMustFail(const std::string& jobId, int attempt, int64_t now);
  void FinishJobIfDone(const std::string& jobId, int64_t now);
  void FailJob(const std::string& jobId, const std::string& reason, int64_t now);

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
};

}  // namespace velqel
