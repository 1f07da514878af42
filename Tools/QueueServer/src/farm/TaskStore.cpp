/*
 * Keeps jobs, their tasks and the workers' leases in an SQLite database and moves them between
 * states. AddJob stores the tasks with a count of unfinished dependencies; Claim leases the oldest
 * ready one; Renew, Complete and Fail check that lease through OpenReport before they change
 * anything. A finished task lowers the count of those waiting for it, and a failed or expired one
 * is queued again or fails its job. One connection and one set of prepared statements are shared
 * under mutex_, and each change of state runs in a single transaction. The helpers without a lock
 * of their own, such as InsertJob, RecordFailure and ExpireLocked, rely on the caller's lock and
 * transaction.
 */
#include "farm/TaskStore.h"

#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

namespace velqel {

namespace {

// The schema's version, kept in `meta`; a database of another version is refused rather than
// read wrongly.
constexpr const char* kSchemaVersion = "1";

// The states as stored: FarmState's order.
int Code(FarmState state) { return static_cast<int>(state); }

// Runs at each opening, hence IF NOT EXISTS throughout. In tasks, `waiting` is the number of
// dependencies not done yet, so a task is ready at state 0 with waiting 0. task_failures only
// notes that a worker failed a task, while worker_failures counts a worker's failures over the
// whole job. Deleting a job reaches its tasks by cascade, and through them deps, failures and
// outputs.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS jobs(
  id TEXT PRIMARY KEY, seq INTEGER NOT NULL, state INTEGER NOT NULL, reason TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL, started INTEGER NOT NULL DEFAULT 0, updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY, job TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, idx INTEGER NOT NULL,
  kind TEXT NOT NULL, parameters TEXT NOT NULL, weight INTEGER NOT NULL, state INTEGER NOT NULL,
  waiting INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, lease TEXT, lease_until INTEGER,
  worker TEXT, progress REAL NOT NULL DEFAULT 0, cancel INTEGER NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS tasks_ready ON tasks(state, waiting);
CREATE INDEX IF NOT EXISTS tasks_job ON tasks(job, idx);
CREATE INDEX IF NOT EXISTS tasks_lease ON tasks(state, lease_until);
CREATE TABLE IF NOT EXISTS deps(
  task INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  on_task INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS deps_on ON deps(on_task);
CREATE TABLE IF NOT EXISTS task_failures(
  task INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, worker TEXT NOT NULL, PRIMARY KEY(task, worker));
CREATE TABLE IF NOT EXISTS worker_failures(
  job TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, worker TEXT NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY(job, worker));
CREATE TABLE IF NOT EXISTS workers(id TEXT PRIMARY KEY, kinds TEXT NOT NULL, last_seen INTEGER NOT NULL,
  lease_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS outputs(
  seq INTEGER PRIMARY KEY, task INTEGER NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  job TEXT NOT NULL, name TEXT NOT NULL, link TEXT NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL,
  view TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS outputs_job ON outputs(job, seq);
)sql";

// A worker is live while it was seen within two of its leases: it may be rendering a long task
// whose progress renews the lease.
constexpr const char* kLive = "o.last_seen + 2 * o.lease_ms >= ?2";

// The oldest ready task that `?1` may run: of a kind in `?3` (",kind,kind,"), of a job it did not
// fail too often, and not one it failed itself while another live worker could take it.
const std::string kClaimSql = std::string(R"sql(
SELECT t.id, t.job, t.kind, t.parameters, t.attempts FROM tasks t JOIN jobs j ON j.id = t.job
WHERE t.state = 0 AND t.waiting = 0 AND j.state IN (0, 1) AND instr(?3, ',' || t.kind || ',') > 0
  AND NOT EXISTS (SELECT 1 FROM worker_failures w WHERE w.job = t.job AND w.worker = ?1 AND w.count >= ?4)
  AND NOT (EXISTS (SELECT 1 FROM task_failures f WHERE f.task = t.id AND f.worker = ?1)
           AND EXISTS (SELECT 1 FROM workers o WHERE o.id <> ?1 AND )sql") + kLive + R"sql(
                         AND instr(o.kinds, ',' || t.kind || ',') > 0
                         AND NOT EXISTS (SELECT 1 FROM task_failures f2 WHERE f2.task = t.id AND f2.worker = o.id)
                         AND NOT EXISTS (SELECT 1 FROM worker_failures w2
                                         WHERE w2.job = t.job AND w2.worker = o.id AND w2.count >= ?4)))
ORDER BY j.seq, t.idx LIMIT 1
)sql";

// A prepared statement, reset after each use.
class Statement {
 public:
  // When this throws, the destructor does not run; nothing leaks, because SQLite leaves the handle
  // null if preparing fails.
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("Could not prepare a task query: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
  }
  Statement& Bind(int index, double value) {
    sqlite3_bind_double(statement_, index, value);
    return *this;
  }
  Statement& Bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound and be gone
    // before the statement runs.
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Steps once: true with a row, false when done. Throws on an error, so that the transaction
  // around it is rolled back.
  bool Step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is copied before the reset, because a later call on the connection may replace
    // it.
    const std::string message = sqlite3_errmsg(db_);
    Reset();
    throw std::runtime_error("Task query failed: " + message);
  }
  // Runs a statement that returns no rows.
  void Run() {
    Step();
    // Without the reset the next Bind would be refused, as SQLite takes no bindings on a statement
    // that is still under way.
    Reset();
  }
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }
  std::string Text(int column) const {
    // A NULL column, such as the worker of a queued task, gives a null pointer and becomes an
    // empty string. The text is fetched before its length, so that the length is that of the UTF-8
    // form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
  }
  void Reset() {
    sqlite3_reset(statement_);
    // sqlite3_reset keeps the bound values; clearing them keeps one call's values from leaking
    // into the next.
    sqlite3_clear_bindings(statement_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Resets a statement when the scope that stepped it ends, also by an exception.
struct ResetOnExit {
  Statement& statement;
  ~ResetOnExit() { statement.Reset(); }
};

// Gives 32 hexadecimal digits, four 32-bit values of 8 digits each, and the array's 33rd char is
// the terminator. As each claim makes a new lease, reports under an earlier one no longer match
// the task's row.
std::string NewLease() {
  std::random_device random;
  char text[33];
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
  return text;
}

// Builds the form the claim query searches: "render" and "video" become ",render,video,", in which
// it looks for ",render,". The commas on both sides stop one kind from matching as part of a
// longer one. An empty list gives ",", which matches no kind.
std::string KindList(const std::vector<std::string>& kinds) {
  std::string list = ",";
  for (const auto& kind : kinds) {
    if (kind.empty() || kind.find(',') != std::string::npos) continue;  // cannot name a task kind
    list += kind + ",";
  }
  return list;
}

}  // namespace

const char* FarmStateText(FarmState state) {
  switch (state) {
    case FarmState::Queued: return "queued";
    case FarmState::Running: return "running";
    case FarmState::Done: return "done";
    case FarmState::Failed: return "failed";
    case FarmState::Cancelled: return "cancelled";
  }
  // Reached only by a number outside the enumerators, which a cast from a stored integer can
  // produce.
  return "queued";
}

// The queries that are compiled once and reused, so each must be reset after use and all must go
// before the connection does. The SQL spells states as numbers that must agree with FarmState: 0
// queued, 1 running, 2 done, 4 cancelled. Some rules sit in the SQL itself: startJob sets
// `started` only the first time, endJob touches only a queued or running job, so the first ending
// stands, and startTask is what raises `attempts`.
struct TaskStore::Statements {
  explicit Statements(sqlite3* db)
      : insertJob(db, "INSERT INTO jobs(id, seq, state, created, updated) VALUES(?1, "
                      "(SELECT IFNULL(MAX(seq), 0) + 1 FROM jobs), 0, ?2, ?2)"),
        jobExists(db, "SELECT 1 FROM jobs WHERE id = ?1"),
        insertTask(db, "INSERT INTO tasks(job, idx, kind, parameters, weight, state, waiting) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6)"),
        insertDep(db, "INSERT INTO deps(task, on_task) VALUES(?1, ?2)"),
        claim(db, kClaimSql),
        seeWorker(db, "INSERT INTO workers(id, kinds, last_seen, lease_ms) VALUES(?1, ?2, ?3, ?4) "
                      "ON CONFLICT(id) DO UPDATE SET kinds = ?2, last_seen = ?3, lease_ms = ?4"),
        touchWorker(db, "UPDATE workers SET last_seen = ?2 WHERE id = ?1"),
        startTask(db, "UPDATE tasks SET state = 1, lease = ?2, lease_until = ?3, worker = ?4, "
                      "attempts = attempts + 1, progress = 0 WHERE id = ?1"),
        startJob(db, "UPDATE jobs SET state = 1, started = CASE WHEN started = 0 THEN ?2 ELSE started END, "
                     "updated = ?2 WHERE id = ?1 AND state = 0"),
        touchJob(db, "UPDATE jobs SET updated = ?2 WHERE id = ?1"),
        lease(db, "SELECT job, attempts, cancel, worker FROM tasks WHERE id = ?1 AND state = 1 AND lease = ?2"),
        renew(db, "UPDATE tasks SET lease_until = ?2, progress = ?3 WHERE id = ?1"),
        endTask(db, "UPDATE tasks SET state = ?2, lease = NULL, lease_until = NULL, cancel = 0, reason = ?3, "
                    "progress = CASE WHEN ?2 = 2 THEN 1 ELSE progress END WHERE id = ?1"),
        requeue(db, "UPDATE tasks SET state = 0, lease = NULL, lease_until = NULL, worker = NULL, progress = 0, "
                    "reason = ?2 WHERE id = ?1"),
        release(db, "UPDATE tasks SET waiting = waiting - 1 WHERE id IN (SELECT task FROM deps WHERE on_task = ?1)"),
        insertOutput(db, "INSERT INTO outputs(task, job, name, link, hash, size, view) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
        unfinished(db, "SELECT COUNT(*) FROM tasks WHERE job = ?1 AND state <> 2"),
        endJob(db, "UPDATE jobs SET state = ?2, reason = ?3, updated = ?4 WHERE id = ?1 AND state IN (0, 1)"),
        cancelQueued(db, "UPDATE tasks SET state = 4 WHERE job = ?1 AND state = 0"),
        flagRunning(db, "UPDATE tasks SET cancel = 1 WHERE job = ?1 AND state = 1"),
        jobState(db, "SELECT state FROM jobs WHERE id = ?1"),
        taskFailed(db, "INSERT OR IGNORE INTO task_failures(task, worker) VALUES(?1, ?2)"),
        workerFailed(db, "INSERT INTO worker_failures(job, worker, count) VALUES(?1, ?2, 1) "
                         "ON CONFLICT(job, worker) DO UPDATE SET count = count + 1"),
        unbannedLive(db, std::string("SELECT COUNT(*) FROM workers o WHERE ") + kLive +
                             " AND NOT EXISTS (SELECT 1 FROM worker_failures w WHERE w.job = ?1 AND "
                             "w.worker = o.id AND w.count >= ?3)"),
        expired(db, "SELECT id, worker, job, attempts, cancel FROM tasks WHERE state = 1 AND lease_until < ?1"),
        removeJob(db, "DELETE FROM jobs WHERE id = ?1"),
        jobRow(db, "SELECT state, reason, started, updated FROM jobs WHERE id = ?1"),
        taskRows(db, "SELECT state, weight, progress FROM tasks WHERE job = ?1"),
        outputRows(db, "SELECT name, link, hash, size, view FROM outputs WHERE job = ?1 ORDER BY seq") {}

  Statement insertJob, jobExists, insertTask, insertDep, claim, seeWorker, touchWorker, startTask, startJob, touchJob,
      lease, renew, endTask, requeue, release, insertOutput, unfinished, endJob, cancelQueued, flagRunning, jobState,
      taskFailed, workerFailed, unbannedLive, expired, removeJob, jobRow, taskRows, outputRows;
};

TaskStore::TaskStore(const std::string& location) {
  // NOMUTEX switches off SQLite's own locking of the connection, so each use of db_ after
  // construction must hold mutex_. URI lets the location be a file: URI as well as a path.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(location.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed;
    // it is null only when memory ran out.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("Could not open the task database " + location + ": " + message);
  }
  try {
    // WAL: a claim commits without rewriting the database, and readers (the page) never wait for
    // a claim. synchronous=NORMAL: a power cut may forget the last few claims and reports,
    // whose tasks then run again; it never leaves the database broken.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    // SQLite enforces foreign keys per connection and only on request; without this the cascades
    // that RemoveJob counts on would not happen. It has no effect inside a transaction, so it must
    // come before BEGIN.
    Exec("PRAGMA foreign_keys=ON");
    Exec("PRAGMA busy_timeout=5000");
    // The tables and the version row are made in one transaction, so an opening that fails leaves
    // no half-made schema.
    Exec("BEGIN IMMEDIATE");
    Exec(kSchema);
    {
      Statement version(db_, "SELECT value FROM meta WHERE key = 'schema'");
      if (version.Step()) {
        if (version.Text(0) != kSchemaVersion)
          throw std::runtime_error("The task database " + location + " is of another version (" + version.Text(0) +
                                   ") than this server's (" + kSchemaVersion + ")");
      } else {
        Statement(db_, std::string("INSERT INTO meta(key, value) VALUES('schema', '") + kSchemaVersion + "')").Run();
      }
    }
    Exec("COMMIT");
    // Preparing checks the SQL against the existing tables, so this has to follow the creation of
    // the schema.
    statements_ = std::make_unique<Statements>(db_);
  } catch (...) {
    // Called directly rather than through Exec, which could throw and hide the first error; with
    // no transaction open it merely fails. The clean-up is needed here because the destructor does
    // not run for a constructor that throws.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    statements_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

TaskStore::~TaskStore() {
  statements_.reset();  // every statement is finalised before the connection closes
  sqlite3_close(db_);
}

void TaskStore::Exec(const char* sql) const {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("Task database: " + text);
  }
}

// IMMEDIATE takes the write lock at once, so a method that reads first and then writes cannot find
// halfway that another connection has written in between.
void TaskStore::Begin() { Exec("BEGIN IMMEDIATE"); }
void TaskStore::Commit() { Exec("COMMIT"); }
// The result is ignored, since SQLite may already have rolled back by itself after some errors.
void TaskStore::Rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

// Runs `body` in one transaction with the store's lock held: committed when it returns, rolled
// back when it throws.
#define RDG_IN_TRANSACTION(body)           \
  std::lock_guard<std::mutex> lock(mutex_); \
  Begin();                                  \
  try {                                     \
    body;                                   \
  } catch (...) {                           \
    Rollback();                             \
    throw;                                  \
  }

// Needs the caller's transaction, which makes the look-up and the insert one step. False means
// that the id is taken and nothing was written; a new job starts as queued with the next seq, its
// place in the claim order.
bool TaskStore::InsertJob(const std::string& jobId, int64_t now) {
  auto& s = *statements_;
  {
    ResetOnExit reset{s.jobExists};
    if (s.jobExists.Bind(1, jobId).Step()) return false;
  }
  s.insertJob.Bind(1, jobId).Bind(2, now).Run();
  return true;
}

// A task may depend only on earlier entries of the list, which rules out cycles and means that
// ids[on] is known when it is needed. Three render tasks and a video task after them get waiting
// 0, 0, 0 and 3. Each dependency takes off one when it is done, so the entries of dependsOn must
// be distinct. A job without tasks is ended as done in the same transaction, as no later report
// could end it.
bool TaskStore::AddJob(const std::string& jobId, const std::vector<TaskSpec>& tasks, int64_t now) {
  for (size_t i = 0; i < tasks.size(); ++i)
    for (size_t on : tasks[i].dependsOn)
      if (on >= i) return false;
  auto& s = *statements_;
  RDG_IN_TRANSACTION({
    if (!InsertJob(jobId, now)) {
      // A plain return leaves the macro's block without an exception, so the transaction has to be
      // undone by hand.
      Rollback();
      return false;
    }
    std::vector<int64_t> ids;
    ids.reserve(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      const TaskSpec& task = tasks[i];
      s.insertTask.Bind(1, jobId)
          .Bind(2, static_cast<int64_t>(i))
          .Bind(3, task.kind)
          .Bind(4, task.parameters)
          .Bind(5, static_cast<int64_t>(task.weight))
          .Bind(6, static_cast<int64_t>(task.dependsOn.size()))
          .Run();
      // Read before the dependencies are inserted, as those inserts change the last row id.
      ids.push_back(sqlite3_last_insert_rowid(db_));
      for (size_t on : task.dependsOn) s.insertDep.Bind(1, ids.back()).Bind(2, ids[on]).Run();
    }
    if (tasks.empty()) s.endJob.Bind(1, jobId).Bind(2, int64_t{Code(FarmState::Done)}).Bind(3, std::string()).Bind(4, now).Run();
    Commit();
  })
  return true;
}

// Records a job that will have no tasks to run. It is inserted as queued and ended before the
// commit, so no claim sees it in between.
bool TaskStore::AddEndedJob(const std::string& jobId, FarmState state, const std::string& reason, int64_t now) {
  auto& s = *statements_;
  RDG_IN_TRANSACTION({
    if (!InsertJob(jobId, now)) {
      Rollback();
      return false;
    }
    s.endJob.Bind(1, jobId).Bind(2, int64_t{Code(state)}).Bind(3, reason).Bind(4, now).Run();
    Commit();
  })
  return true;
}

// The order matters: the worker is recorded first, so that it counts as live, then overdue leases
// are expired, so that a task they held can be given out by this very call. The chosen row, its
// new lease and the job's start are committed together, so two claims cannot get the same task.
// Nothing is returned when no task fits, but the worker's visit is still stored.
std::optional<ClaimedTask> TaskStore::Claim(const std::string& workerId, const std::vector<std::string>& kinds,
                                            int64_t now, int64_t leaseMs) {
  auto& s = *statements_;
  std::optional<ClaimedTask> claimed;
  RDG_IN_TRANSACTION({
    const std::string kindList = KindList(kinds);
    s.seeWorker.Bind(1, workerId).Bind(2, kindList).Bind(3, now).Bind(4, leaseMs).Run();
    ExpireLocked(now);
    {
      ResetOnExit reset{s.claim};
      s.claim.Bind(1, workerId).Bind(2, now).Bind(3, kindList).Bind(4, int64_t{kMaxWorkerFailures});
      if (s.claim.Step()) {
        claimed.emplace();
        claimed->taskId = s.claim.Int(0);
        claimed->jobId = s.claim.Text(1);
        claimed->kind = s.claim.Text(2);
        claimed->parameters = s.claim.Text(3);
        // The row still holds the count before this claim, which startTask raises below: a task
        // with 1 attempt behind it is handed out as attempt 2.
        claimed->attempt = static_cast<int>(s.claim.Int(4)) + 1;
      }
    }
    if (claimed) {
      claimed->lease = NewLease();
      claimed->leaseUntil = now + leaseMs;
      s.startTask.Bind(1, claimed->taskId).Bind(2, claimed->lease).Bind(3, claimed->leaseUntil).Bind(4, workerId).Run();
      s.startJob.Bind(1, claimed->jobId).Bind(2, now).Run();
    }
    Commit();
  })
  return claimed;
}

// Finds the task only while it is running under exactly this lease; a finished, requeued or
// removed task gives false. The deadline is not compared, so a late report still counts as long as
// no expiry has taken the lease away.
bool TaskStore::ReadLease(int64_t taskId, const std::string& lease, int64_t now, LeaseRow& row) {
  auto& s = *statements_;
  {
    ResetOnExit reset{s.lease};
    if (!s.lease.Bind(1, taskId).Bind(2, lease).Step()) return false;
    row.jobId = s.lease.Text(0);
    row.attempt = static_cast<int>(s.lease.Int(1));
    row.cancel = s.lease.Int(2) != 0;
    row.worker = s.lease.Text(3);
  }
  // A report counts as a sign of life, so a worker busy with one long task stays live without
  // claiming.
  s.touchWorker.Bind(1, row.worker).Bind(2, now).Run();
  return true;
}

// The common start of Renew, Complete and Fail, which go on only when it says Accepted. For a task
// flagged for cancelling it ends the task here and answers Cancelled; as that clears the lease, a
// further report under it is Lost.
ReportResult TaskStore::OpenReport(int64_t taskId, const std::string& lease, int64_t now, LeaseRow& row) {
  if (!ReadLease(taskId, lease, now, row)) return ReportResult::Lost;
  if (!row.cancel) return ReportResult::Accepted;
  EndCancelled(taskId);
  return ReportResult::Cancelled;
}

void TaskStore::EndCancelled(int64_t taskId) {
  statements_->endTask.Bind(1, taskId).Bind(2, int64_t{Code(FarmState::Cancelled)}).Bind(3, std::string("cancelled")).Run();
}

// Call it after the failure has been recorded, since the count must include it. With a single live
// worker that has just reached kMaxWorkerFailures for this job the query gives 0, and the job
// fails although attempts are left.
bool TaskStore::JobMustFail(const std::string& jobId, int attempt, int64_t now) {
  if (attempt >= kMaxAttempts) return true;
  auto& s = *statements_;
  ResetOnExit reset{s.unbannedLive};
  s.unbannedLive.Bind(1, jobId).Bind(2, now).Bind(3, int64_t{kMaxWorkerFailures}).Step();
  return s.unbannedLive.Int(0) == 0;
}

ReportResult TaskStore::Renew(int64_t taskId, const std::string& lease, double progress, int64_t now,
                              int64_t leaseMs) {
  auto& s = *statements_;
  ReportResult result = ReportResult::Accepted;
  RDG_IN_TRANSACTION({
    LeaseRow row;
    result = OpenReport(taskId, lease, now, row);
    if (result == ReportResult::Accepted) {
      // Written as a negation because each comparison with NaN is false: `progress < 0` would let
      // NaN through.
      if (!(progress >= 0)) progress = 0;  // NaN too
      if (progress > 1) progress = 1;
      // The new deadline counts from now, not from the old one: at 100000 with a lease of 30000 it
      // is 130000, however much time was left.
      s.renew.Bind(1, taskId).Bind(2, now + leaseMs).Bind(3, progress).Run();
      s.touchJob.Bind(1, row.jobId).Bind(2, now).Run();
    }
    Commit();
  })
  return result;
}

// Outputs, the task's end and the release of its dependants are committed together, so a task that
// waited for this one cannot be claimed before the outputs are stored. A Lost or Cancelled report
// stores no outputs.
ReportResult TaskStore::Complete(int64_t taskId, const std::string& lease, const std::vector<TaskOutput>& outputs,
                                 int64_t now) {
  auto& s = *statements_;
  ReportResult result = ReportResult::Accepted;
  RDG_IN_TRANSACTION({
    LeaseRow row;
    result = OpenReport(taskId, lease, now, row);
    if (result == ReportResult::Accepted) {
      for (const auto& output : outputs)
        s.insertOutput.Bind(1, taskId)
            .Bind(2, row.jobId)
            .Bind(3, output.name)
            .Bind(4, output.link)
            .Bind(5, output.contentHash)
            .Bind(6, static_cast<int64_t>(output.size))
            .Bind(7, output.view)
            .Run();
      // This has to precede FinishJobIfDone, which would otherwise count this task as unfinished
      // and leave the job open after its last task.
      s.endTask.Bind(1, taskId).Bind(2, int64_t{Code(FarmState::Done)}).Bind(3, std::string()).Run();
      s.release.Bind(1, taskId).Run();
      s.touchJob.Bind(1, row.jobId).Bind(2, now).Run();
      FinishJobIfDone(row.jobId, now);
    }
    Commit();
  })
  return result;
}

// Failed and cancelled tasks count as unfinished too, so a job becomes done only when each of its
// tasks is.
void TaskStore::FinishJobIfDone(const std::string& jobId, int64_t now) {
  auto& s = *statements_;
  int64_t unfinished = 0;
  {
    ResetOnExit reset{s.unfinished};
    s.unfinished.Bind(1, jobId).Step();
    unfinished = s.unfinished.Int(0);
  }
  if (unfinished == 0)
    s.endJob.Bind(1, jobId).Bind(2, int64_t{Code(FarmState::Done)}).Bind(3, std::string()).Bind(4, now).Run();
}

// Ends the job and what is left of it: queued tasks are cancelled at once, while running ones are
// only flagged, since a worker holds them and learns of it at its next report.
void TaskStore::FailJob(const std::string& jobId, const std::string& reason, int64_t now) {
  auto& s = *statements_;
  s.endJob.Bind(1, jobId).Bind(2, int64_t{Code(FarmState::Failed)}).Bind(3, reason).Bind(4, now).Run();
  s.cancelQueued.Bind(1, jobId).Run();
  s.flagRunning.Bind(1, jobId).Run();
}

ReportResult TaskStore::Fail(int64_t taskId, const std::string& lease, const std::string& reason, int64_t now) {
  ReportResult result = ReportResult::Accepted;
  RDG_IN_TRANSACTION({
    LeaseRow row;
    result = OpenReport(taskId, lease, now, row);
    if (result == ReportResult::Accepted) {
      RecordFailure(taskId, row.jobId, row.worker, reason, now, [&] {
        // The last attempt fails the job; so does a failure after which no live worker may run
        // the job any more, which would otherwise wait for ever.
        return JobMustFail(row.jobId, row.attempt, now);
      });
    }
    Commit();
  })
  return result;
}

// Notes the failure against both the task and the worker, then asks jobFails, which may read those
// notes and so must not be called earlier. A requeued task keeps its `attempts`, so tries add up
// across workers, and keeps the reason of its last failure.
void TaskStore::RecordFailure(int64_t taskId, const std::string& jobId, const std::string& worker,
                              const std::string& reason, int64_t now, const std::function<bool()>& jobFails) {
  auto& s = *statements_;
  s.taskFailed.Bind(1, taskId).Bind(2, worker).Run();
  s.workerFailed.Bind(1, jobId).Bind(2, worker).Run();
  if (jobFails()) {
    // The task leaves the running state before FailJob, which would otherwise flag it for
    // cancelling.
    s.endTask.Bind(1, taskId).Bind(2, int64_t{Code(FarmState::Failed)}).Bind(3, reason).Run();
    FailJob(jobId, reason, now);
  } else {
    s.requeue.Bind(1, taskId).Bind(2, reason).Run();
    s.touchJob.Bind(1, jobId).Bind(2, now).Run();
  }
}

// A lease is overdue only once its end lies before now: one ending at 130000 still holds at 130000
// and is expired at 130001. The result counts cancelled tasks as well as failed ones.
size_t TaskStore::ExpireLocked(int64_t now) {
  auto& s = *statements_;
  struct Expired {
    int64_t taskId;
    std::string worker, jobId;
    int attempt;
    bool cancel;
  };
  // The rows are collected first because the loop below updates the table this query is walking
  // through.
  std::vector<Expired> expired;
  {
    ResetOnExit reset{s.expired};
    s.expired.Bind(1, now);
    while (s.expired.Step())
      expired.push_back({s.expired.Int(0), s.expired.Text(1), s.expired.Text(2), static_cast<int>(s.expired.Int(3)),
                         s.expired.Int(4) != 0});
  }
  static const std::string kReason = "The worker stopped reporting before its lease ran out.";
  for (const Expired& task : expired) {
    // The worker's next report would have ended this task; as none came in time, it is ended here
    // and not counted as a failure.
    if (task.cancel) {
      EndCancelled(task.taskId);
      continue;
    }
    // A worker that stopped reporting may come back under a new id: only the last attempt fails
    // the job, never a ban of the worker that is gone.
    RecordFailure(task.taskId, task.jobId, task.worker, kReason, now, [&] { return task.attempt >= kMaxAttempts; });
  }
  return expired.size();
}

// Tells which job a lease belongs to without renewing it or marking the worker as seen. A task
// flagged for cancelling gives nothing, like an unknown lease.
std::optional<std::string> TaskStore::LeaseJob(int64_t taskId, const std::string& lease) const {
  auto& s = *statements_;
  std::lock_guard<std::mutex> lock(mutex_);
  // Declared after the lock, so it is destroyed first and the shared statement is reset while the
  // lock is still held.
  ResetOnExit reset{s.lease};
  if (!s.lease.Bind(1, taskId).Bind(2, lease).Step() || s.lease.Int(2) != 0) return std::nullopt;
  return s.lease.Text(0);
}

size_t TaskStore::ExpireLeases(int64_t now) {
  size_t count = 0;
  RDG_IN_TRANSACTION({
    count = ExpireLocked(now);
    Commit();
  })
  return count;
}

// False for an unknown job as well as for one that has ended. The job counts as cancelled at once,
// though its running tasks keep their leases until the next report or expiry.
bool TaskStore::CancelJob(const std::string& jobId, int64_t now) {
  auto& s = *statements_;
  bool cancelled = false;
  RDG_IN_TRANSACTION({
    {
      ResetOnExit reset{s.jobState};
      if (s.jobState.Bind(1, jobId).Step()) {
        const int64_t state = s.jobState.Int(0);
        cancelled = state == Code(FarmState::Queued) || state == Code(FarmState::Running);
      }
    }
    if (cancelled) {
      s.endJob.Bind(1, jobId).Bind(2, int64_t{Code(FarmState::Cancelled)}).Bind(3, std::string()).Bind(4, now).Run();
      s.cancelQueued.Bind(1, jobId).Run();
      s.flagRunning.Bind(1, jobId).Run();
    }
    Commit();
  })
  return cancelled;
}

// Removing the job's row takes its tasks and outputs along by cascade, so a worker still busy with
// one of them gets Lost at its next report. An unknown id changes nothing.
void TaskStore::RemoveJob(const std::string& jobId) {
  auto& s = *statements_;
  RDG_IN_TRANSACTION({
    s.removeJob.Bind(1, jobId).Run();
    Commit();
  })
}

size_t TaskStore::LiveWorkers(int64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement live(db_, std::string("SELECT COUNT(*) FROM workers o WHERE ") + kLive);
  // kLive names its parameter ?2, so the time is bound at 2 although this query has no first one.
  live.Bind(2, now).Step();
  return static_cast<size_t>(live.Int(0));
}

std::vector<std::string> TaskStore::OutputLinks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // UNION drops duplicates, so a link shared by several outputs comes back once; outputs without a
  // view add no empty entry.
  Statement links(db_, "SELECT link FROM outputs UNION SELECT view FROM outputs WHERE view <> ''");
  std::vector<std::string> found;
  while (links.Step()) found.push_back(links.Text(0));
  return found;
}

std::map<std::string, FarmState> TaskStore::JobStates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement rows(db_, "SELECT id, state FROM jobs");
  std::map<std::string, FarmState> states;
  while (rows.Step()) states.emplace(rows.Text(0), static_cast<FarmState>(rows.Int(1)));
  return states;
}

// Reads the job, its tasks and its outputs under one lock, so no report of this server falls
// between them. Cancelled tasks appear only in the total. The outputs come in the order they were
// stored, with repeated names kept, so the latest of a name is the last.
std::optional<JobProgress> TaskStore::Progress(const std::string& jobId) const {
  auto& s = *statements_;
  std::lock_guard<std::mutex> lock(mutex_);
  JobProgress progress;
  {
    ResetOnExit reset{s.jobRow};
    if (!s.jobRow.Bind(1, jobId).Step()) return std::nullopt;
    progress.state = static_cast<FarmState>(s.jobRow.Int(0));
    progress.reason = s.jobRow.Text(1);
    progress.started = s.jobRow.Int(2);
    progress.updated = s.jobRow.Int(3);
  }
  // Progress is weighted by the size of the tasks: with weights 4, 4 and 2, the first done and the
  // second half way, it is (4 + 2) / 10 = 0.6.
  double work = 0, done = 0;
  {
    ResetOnExit reset{s.taskRows};
    s.taskRows.Bind(1, jobId);
    while (s.taskRows.Step()) {
      const auto state = static_cast<FarmState>(s.taskRows.Int(0));
      const double weight = static_cast<double>(s.taskRows.Int(1));
      ++progress.tasks;
      work += weight;
      if (state == FarmState::Done) {
        ++progress.done;
        done += weight;
      } else if (state == FarmState::Running) {
        ++progress.running;
        done += weight * s.taskRows.Real(2);
      } else if (state == FarmState::Failed) {
        ++progress.failed;
      }
    }
  }
  // Without any weight there is nothing to divide by, so a job with no tasks shows 1 when done and
  // 0 otherwise.
  progress.progress = work > 0 ? done / work : (progress.state == FarmState::Done ? 1 : 0);
  {
    ResetOnExit reset{s.outputRows};
    s.outputRows.Bind(1, jobId);
    while (s.outputRows.Step())
      progress.outputs.push_back(TaskOutput{s.outputRows.Text(0), s.outputRows.Text(1), s.outputRows.Text(2),
                                            static_cast<uint64_t>(s.outputRows.Int(3)), s.outputRows.Text(4)});
  }
  return progress;
}

}  // namespace velqel
