/*
 * Plans stored jobs into tasks, leases those tasks to workers, takes in their reports and
 * previews, and describes each job for the page. StartPlanning and JobStored queue job ids in
 * pending_, a single planner thread takes them from there, and PlanOne writes the resulting tasks
 * to tasks_. Claim, Report, Cancel and JobStatus then work on tasks_ and don't touch the plan
 * again. Open has to succeed before planning starts or requests are served, because it creates
 * tasks_. mutex_ guards the queue, the planning_ and stop_ flags and the previews; it is not held
 * while a job is planned.
 */
#include "farm/Farm.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "jobs/JobDocument.h"
#include "restore/ContentHash.h"
#include "server/Store.h"
#include "storage/Storage.h"
#include "text/Text.h"

namespace velqel {

namespace {

// In bytes, as std::string counts them.
constexpr size_t kMaxWorkerId = 128;
constexpr size_t kMaxReason = 2000;
constexpr size_t kMaxOutputs = 4096;
// Files are hashed in blocks of 1 MiB, so the memory used doesn't grow with the file.
constexpr size_t kHashBlock = size_t(1) << 20;

// A name in the job's folder, as a worker may give an output: one path segment of printable
// bytes, no folder of its own.
bool IsOutputName(const std::string& name) {
  // "." and ".." contain no separator and would pass the byte test below, though they name
  // folders.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, compare
    // below 0x20 and be refused as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '/' || c == '\\';
  });
}

// A worker's text for a log or the page: one line, at most `limit` bytes.
std::string OneLine(const std::string& text, size_t limit) {
  // A text shorter than the limit is taken whole.
  std::string line = text.substr(0, limit);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return line;
}

// A job's outputs as its folder would hold them: one per name, the latest (a logo task's stamped
// image takes the place of the rendered one), in the order the names first came.
std::vector<TaskOutput> LatestByName(const std::vector<TaskOutput>& outputs) {
  // For outputs a, b and then a again, the result is the second a followed by b.
  std::vector<TaskOutput> latest;
  // Maps a name to its index in `latest`, which stays valid because entries are replaced but not
  // removed.
  std::map<std::string, size_t> at;
  for (const TaskOutput& output : outputs) {
    const auto known = at.find(output.name);
    if (known == at.end()) {
      at.emplace(output.name, latest.size());
      latest.push_back(output);
    } else {
      latest[known->second] = output;
    }
  }
  return latest;
}

}  // namespace

// tasks_ stays null until Open creates it.
Farm::Farm(Store& store, Settings settings) : store_(store), settings_(settings) {}

// A std::thread that is still joinable when destroyed ends the program, so the planner is joined
// here. After an earlier Close this call finds nothing to join.
Farm::~Farm() { Close(); }

// Milliseconds since the Unix epoch. The times go into the task database, so they must still mean
// something after a restart, which a steady clock's would not.
int64_t Farm::Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Farm::Open(std::string& error) {
  std::string database;
  if (!store_.storage().TaskDatabase(database, error)) return false;
  // The task store reports an unusable database by throwing. The exception becomes the message for
  // the caller, and tasks_ stays null.
  try {
    tasks_ = std::make_unique<TaskStore>(database);
  } catch (const std::exception& e) {
    error = std::string(e.what()) + "; move the file away to start with no tasks (the jobs are planned again)";
    return false;
  }
  return true;
}

// Queues all stored jobs, including those planned in an earlier run, which PlanOne recognises and
// leaves alone. stop_ is cleared before the thread starts, since after a Close the loop would
// otherwise end at once.
void Farm::StartPlanning() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const nlohmann::json listing = store_.jobs().List();  // held: the loop walks a member of it
    for (const auto& entry : listing["jobs"]) pending_.push_back(entry["id"].get<std::string>());
    stop_ = false;
  }
  planner_ = std::thread([this] { PlanLoop(); });
}

// Counts the output links that name each upload: links are resolved one by one, so an upload named
// by three of them has the count 3. Before Open the result is empty.
std::map<std::string, size_t> Farm::ReferencedUploads() const {
  std::map<std::string, size_t> referenced;
  if (!tasks_) return referenced;
  for (const std::string& link : tasks_->OutputLinks())
    for (const std::string& id : UploadIdsOfLinks({link})) ++referenced[id];
  return referenced;
}

// A job being planned is finished first, because the loop looks at stop_ between jobs. Ids still
// queued are not lost: the next StartPlanning lists the stored jobs again.
void Farm::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that the planner can't test the flag, miss the notification and then
    // sleep for good.
    stop_ = true;
  }
  wake_.notify_all();
  if (planner_.joinable()) planner_.join();
}

// The job must already be in the store, since PlanOne drops an id the store doesn't know.
void Farm::JobStored(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(id);
  }
  wake_.notify_all();
}

// The job must have left the store before this call. A planner working on it at this moment looks
// in the store once more after adding its tasks, and takes them away again when the job is gone.
void Farm::JobRemoved(const std::string& id) {
  if (!tasks_) return;
  tasks_->RemoveJob(id);
  std::lock_guard<std::mutex> lock(mutex_);
  previews_.erase(id);
}

void Farm::WaitForPlans() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, as an id leaves pending_ before its plan is made; planning_
  // covers that time. Stopping ends the wait too, because the remaining ids are then not planned.
  planned_.wait(lock, [this] { return (pending_.empty() && !planning_) || stop_; });
}

void Farm::PlanLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (stop_) break;
    const std::string id = pending_.front();
    pending_.pop_front();
    // Set under the same lock as the pop, so WaitForPlans can't see an empty queue with nothing
    // being planned in between.
    planning_ = true;
    // Planning may read and hash large files; JobStored and the preview calls must not wait for
    // that.
    lock.unlock();
    // An exception leaving the thread's function would end the process. Caught here, it costs one
    // job its plan and the loop goes on with the next.
    try {
      PlanOne(id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Could not plan job %s: %s\n", id.c_str(), e.what());
    }
    lock.lock();
    planning_ = false;
    planned_.notify_all();
  }
  // Close signals wake_ alone, so a caller in WaitForPlans is woken from here.
  planning_ = false;
  planned_.notify_all();
}

std::optional<StoredFile> Farm::LinkedUpload(const std::string& link) const {
  // Links name the port the client used, which need not be the one the server listens on now
  // (a restart on another port): the upload is found by the link's own port.
  static const std::string kScheme = "http://";
  if (link.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  const size_t path = link.find('/', kScheme.size());
  const size_t colon = link.rfind(':', path);
  if (path == std::string::npos || colon == std::string::npos || colon < kScheme.size()) return std::nullopt;
  uint64_t port = 0;
  if (!ParseDecimal(std::string_view(link).substr(colon + 1, path - colon - 1), port) || port > 65535) {
    return std::nullopt;
  }
  return store_.uploads().LinkedFile(link, static_cast<int>(port));
}

std::string Farm::Relink(const std::string& link, const std::string& authority) const {
  if (authority.empty()) return link;
  const auto file = LinkedUpload(link);
  return file ? "http://" + authority + UploadStore::LinkPath(file->id, file->name) : link;
}

// Null when the link names no held upload, so callers test the reader before use.
std::unique_ptr<FileReader> Farm::OpenLinked(const std::string& link) const {
  const auto file = LinkedUpload(link);
  return file ? store_.storage().OpenFinished(file->id, file->name) : nullptr;
}

// Runs on the planner thread without mutex_. It ends with the job's tasks stored, with the job
// stored as failed and a reason, or with nothing done when the job is already known to tasks_ or
// gone from the store.
void Farm::PlanOne(const std::string& id) {
  // This also finds a job that Cancel ended while it was still queued, so a cancelled job gets no
  // tasks.
  if (tasks_->Progress(id)) return;  // planned before a restart
  const auto entry = store_.jobs().Get(id);
  if (!entry) return;  // removed meanwhile
  const nlohmann::json& document = (*entry)["job"];

  // The hash and size of every file the job names: the hash the upload store checked when the
  // upload finished, or, for an upload that has none (one sent without its hash), read once.
  std::map<std::string, nlohmann::json> inputs;
  // Results are kept by link, so a file shared by many tasks is read and hashed once. The returned
  // pointer stays valid while more links are added, as std::map doesn't move its elements. Null
  // means the file is not held or could not be read.
  const auto describe = [&](const std::string& link) -> const nlohmann::json* {
    const auto known = inputs.find(link);
    if (known != inputs.end()) return &known->second;
    const auto stored = LinkedUpload(link);
    if (!stored) return nullptr;
    if (!stored->contentHash.empty())
      return &(inputs[link] = {{"link", link}, {"contentHash", stored->contentHash}, {"size", stored->size}});
    const std::unique_ptr<FileReader> file = store_.storage().OpenFinished(stored->id, stored->name);
    if (!file) return nullptr;
    HashState hash = NewHashState();
    std::string block(kHashBlock, '\0');
    // A short read is fine, since the offset advances by what came. Zero bytes before the end
    // counts as a failure; going on would loop forever. An empty file skips the loop and gets the
    // hash of no bytes.
    for (uint64_t offset = 0; offset < file->size();) {
      const long long got = file->Read(offset, block.data(), block.size());
      if (got <= 0) return nullptr;
      XXH3_128bits_update(hash.get(), block.data(), static_cast<size_t>(got));
      offset += static_cast<uint64_t>(got);
    }
    return &(inputs[link] = {{"link", link}, {"contentHash", HashHex(hash)}, {"size", file->size()}});
  };
  // PlanJob calls this for the step count of a batch file; `why` carries the reason when there is
  // none.
  const StepCounter steps = [&](const std::string& link, std::string& why) -> std::optional<uint64_t> {
    const std::unique_ptr<FileReader> file = OpenLinked(link);
    if (!file) {
      why = "the server does not hold it";
      return std::nullopt;
    }
    return CountBatchSteps(*file, why);
  };

  std::vector<TaskSpec> tasks;
  std::string why;
  // The failure is stored as an ended job, so JobStatus can show the reason and a restart doesn't
  // plan the job again.
  if (!PlanJob(document, steps, PlanSettings{settings_.stepsPerTask}, tasks, why)) {
    tasks_->AddEndedJob(id, FarmState::Failed, why, Now());
    return;
  }
  // A render task gets every file its task of the document names (the batch file, the overloads,
  // the thumbnail, an environment image sent beside them), each with its hash.
  for (TaskSpec& task : tasks) {
    if (task.kind != "render") continue;
    nlohmann::json parameters = nlohmann::json::parse(task.parameters);
    // Task numbers count from 1: number 3 is document["tasks"][2].
    const size_t number = parameters["task"].get<size_t>();
    std::vector<std::string> links;
    std::string reason;
    CollectFileLinks(document["tasks"][number - 1], links, reason);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& link : links) {
      const nlohmann::json* input = describe(link);
      if (!input) {
        // One unreadable file fails the whole job. No task has been stored yet, as AddJob comes
        // after the loop, so no worker can have claimed a part of it.
        tasks_->AddEndedJob(id, FarmState::Failed,
                            "A file of task " + std::to_string(number) + " cannot be read by the server: " + link,
                            Now());
        return;
      }
      list.push_back(*input);
    }
    parameters["inputs"] = std::move(list);
    task.parameters = parameters.dump();
  }
  // A JobRemoved that ran before this call found no tasks to remove, which is why the store is
  // asked again afterwards.
  tasks_->AddJob(id, tasks, Now());
  // Removed while it was planned: its tasks go too.
  if (!store_.jobs().Get(id)) tasks_->RemoveJob(id);
}

// True with an empty `answer` means there is no task for this worker now; false means the claim
// itself was refused. `authority` is the host and port the returned links should name.
bool Farm::Claim(const nlohmann::json& request, std::optional<nlohmann::json>& answer, Refusal& refusal,
                 const std::string& authority) {
  answer.reset();
  if (!request.is_object()) {
    refusal = refusals::ReportInvalid("a claim is a JSON object");
    return false;
  }
  // Checked before the other members, so that a worker of another protocol is told about that and
  // not about a detail of its claim.
  const auto protocol = request.find("protocol");
  if (protocol == request.end() || !protocol->is_number_integer() || protocol->get<int64_t>() != kWorkerProtocol) {
    refusal = refusals::WorkerProtocol(
        "this server speaks worker protocol " + std::to_string(kWorkerProtocol) + ", the worker " +
        (protocol == request.end() ? std::string("named none") : "speaks " + OneLine(protocol->dump(), 40)) +
        ": run a worker of this server's version");
    return false;
  }
  const auto worker = request.find("worker");
  if (worker == request.end() || !worker->is_string() || worker->get_ref<const std::string&>().empty() ||
      worker->get_ref<const std::string&>().size() > kMaxWorkerId) {
    refusal = refusals::ReportInvalid("a claim names its worker, 1 to " + std::to_string(kMaxWorkerId) + " bytes");
    return false;
  }
  const auto kinds = request.find("kinds");
  std::vector<std::string> kindList;
  if (kinds == request.end() || !kinds->is_array()) {
    refusal = refusals::ReportInvalid("a claim lists the kinds of task the worker runs");
    return false;
  }
  // Entries that are not strings are skipped, not refused.
  for (const auto& kind : *kinds)
    if (kind.is_string()) kindList.push_back(kind.get<std::string>());

  const int64_t now = Now();
  const auto task = tasks_->Claim(worker->get<std::string>(), kindList, now, settings_.lease.count());
  if (!task) return true;
  // The links are rewritten in this copy. The stored parameters keep the plan's links, so a later
  // claim through another address is relinked for that address.
  nlohmann::json parameters = nlohmann::json::parse(task->parameters);
  // The plan's links name the port the job was posted to; the worker fetches from this one.
  for (const char* member : {"batch", "overloads"})
    if (parameters.contains(member) && parameters[member].is_string())
      parameters[member] = Relink(parameters[member].get<std::string>(), authority);
  for (const char* list : {"inputs", "environments"})
    if (parameters.contains(list) && parameters[list].is_array())
      for (auto& item : parameters[list])
        if (item.is_object() && item.contains("link") && item["link"].is_string())
          item["link"] = Relink(item["link"].get<std::string>(), authority);
  // "lease" is the token the worker must send back with its reports. The lease time is kept in
  // milliseconds and sent in seconds, so 90000 becomes 90.0.
  nlohmann::json body = {{"task",
                          {{"id", task->taskId},
                           {"job", task->jobId},
                           {"kind", task->kind},
                           {"attempt", task->attempt},
                           {"parameters", std::move(parameters)}}},
                         {"lease", task->lease},
                         {"leaseSeconds", static_cast<double>(settings_.lease.count()) / 1000.0}};
  // A task that works on the job's images gets what the tasks before it made.
  if (task->kind != "render") {
    // Stays an empty list when the job has no outputs yet, so the member is there for all kinds
    // but "render".
    nlohmann::json outputs = nlohmann::json::array();
    if (const auto progress = tasks_->Progress(task->jobId))
      for (const auto& output : LatestByName(progress->outputs))
        outputs.push_back({{"name", output.name},
                           {"link", Relink(output.link, authority)},
                           {"contentHash", output.contentHash},
                           {"size", output.size}});
    body["outputs"] = std::move(outputs);
  }
  answer = std::move(body);
  return true;
}

// `kind` is "progress", "done" or "failed". The form of a report is checked before tasks_ is
// touched, so a malformed one leaves the task as it was. tasks_ then judges the lease. `answer`
// counts only when the result is true.
bool Farm::Report(int64_t taskId, const std::string& kind, const nlohmann::json& request, nlohmann::json& answer,
                  Refusal& refusal) {
  if (!request.is_object() || !request.contains("lease") || !request["lease"].is_string()) {
    refusal = refusals::ReportInvalid("a report is a JSON object with the task's \"lease\"");
    return false;
  }
  const std::string lease = request["lease"].get<std::string>();
  const int64_t now = Now();
  ReportResult result = ReportResult::Accepted;
  if (kind == "progress") {
    const auto progress = request.find("progress");
    if (progress == request.end() || !progress->is_number()) {
      refusal = refusals::ReportInvalid("a progress report gives \"progress\", a number from 0 to 1");
      return false;
    }
    // Progress and lease renewal are one step, with the new lease time counted from `now`.
    result = tasks_->Renew(taskId, lease, progress->get<double>(), now, settings_.lease.count());
    answer = {{"leaseSeconds", static_cast<double>(settings_.lease.count()) / 1000.0}};
  } else if (kind == "done") {
    const auto list = request.find("outputs");
    if (list == request.end() || !list->is_array() || list->size() > kMaxOutputs) {
      refusal = refusals::ReportInvalid("a report of a done task lists its \"outputs\" (at most " +
                                        std::to_string(kMaxOutputs) + ")");
      return false;
    }
    // The whole list is checked before Complete is called, so one bad output means none of them is
    // taken.
    std::vector<TaskOutput> outputs;
    for (const auto& item : *list) {
      TaskOutput output;
      if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("link") ||
          !item["link"].is_string() || !item.contains("contentHash") || !item["contentHash"].is_string()) {
        refusal = refusals::ReportInvalid("an output gives its \"name\", \"link\" and \"contentHash\"");
        return false;
      }
      output.name = item["name"].get<std::string>();
      output.link = item["link"].get<std::string>();
      output.contentHash = item["contentHash"].get<std::string>();
      if (!IsOutputName(output.name)) {
        refusal = refusals::ReportInvalid("an output's name is one file name of the job's folder");
        return false;
      }
      if (!IsHashText(output.contentHash)) {
        refusal = refusals::ReportInvalid("an output's content hash is 32 lowercase hexadecimal digits");
        return false;
      }
      // Only what this server holds becomes part of a job.
      const auto file = LinkedUpload(output.link);
      if (!file) {
        refusal = refusals::LinkUnknown("the output " + output.name + " names no file this server holds");
        return false;
      }
      // The size comes from the held file, not from the worker.
      output.size = file->size;
      // A view is a JPEG of the output for the page, held by this server like the output.
      if (item.contains("view") && item["view"].is_string() && !item["view"].get_ref<const std::string&>().empty()) {
        // A view is optional: when it is missing, empty or not a string, output.view stays empty
        // and JobStatus gives null for it.
        output.view = item["view"].get<std::string>();
        if (!LinkedUpload(output.view)) {
          refusal = refusals::LinkUnknown("the view of the output " + output.name + " names no file this server holds");
          return false;
        }
      }
      outputs.push_back(std::move(output));
    }
    result = tasks_->Complete(taskId, lease, outputs, now);
    answer = nlohmann::json::object();
  } else if (kind == "failed") {
    const auto reason = request.find("reason");
    if (reason == request.end() || !reason->is_string() || reason->get_ref<const std::string&>().empty()) {
      refusal = refusals::ReportInvalid("a report of a failed task gives its \"reason\"");
      return false;
    }
    // The reason ends up in the job's status, so line breaks become spaces and it is cut to
    // kMaxReason bytes.
    result = tasks_->Fail(taskId, lease, OneLine(reason->get<std::string>(), kMaxReason), now);
    answer = nlohmann::json::object();
  } else {
    refusal = refusals::ReportInvalid("a report is progress, done or failed");
    return false;
  }
  // One place turns the lease's outcome into a refusal for all three kinds of report.
  if (result == ReportResult::Lost) {
    refusal = refusals::LeaseLost(taskId);
    return false;
  }
  if (result == ReportResult::Cancelled) {
    refusal = refusals::TaskCancelled(taskId);
    return false;
  }
  return true;
}

bool Farm::Preview(int64_t taskId, const std::string& lease, std::string jpeg, Refusal& refusal) {
  if (jpeg.size() > kMaxPreview) {
    refusal = refusals::PreviewTooLarge(kMaxPreview);
    return false;
  }
  // A JPEG starts with its SOI marker; anything else would be served as one to the page.
  if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8) {
    refusal = refusals::ReportInvalid("a preview is a JPEG image");
    return false;
  }
  // The lease both proves that the task is the sender's and tells which job the image belongs to.
  const auto job = tasks_->LeaseJob(taskId, lease);
  if (!job) {
    refusal = refusals::LeaseLost(taskId);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A job has one preview, and a newer one replaces it. Previews live in memory alone, so a
  // restart starts without them.
  previews_[*job] = std::move(jpeg);
  return true;
}

// Asks tasks_ first: a job with tasks still to stop is cancelled there. Otherwise the job is
// either not planned yet or already ended, and Progress tells which.
bool Farm::Cancel(const std::string& jobId, Refusal& refusal) {
  if (!store_.jobs().Get(jobId)) {
    refusal = refusals::JobUnknown(jobId);
    return false;
  }
  const int64_t now = Now();
  if (tasks_->CancelJob(jobId, now)) return true;
  const auto progress = tasks_->Progress(jobId);
  if (!progress) {
    // Not planned yet: it ends before it starts, and its plan finds it here.
    if (tasks_->AddEndedJob(jobId, FarmState::Cancelled, std::string(), now)) return true;
    // The job got its record between Progress and AddEndedJob, for example because the planner
    // finished just then. The second round finds that record and either cancels the job or reports
    // that it has ended.
    return Cancel(jobId, refusal);
  }
  refusal = refusals::JobEnded(jobId, FarmStateText(progress->state));
  return false;
}

std::optional<nlohmann::json> Farm::JobStatus(const std::string& jobId, const std::string& authority) const {
  // No value is returned only when neither tasks_ nor the store knows the job.
  auto progress = tasks_->Progress(jobId);
  if (!progress) {
    // Stored but not planned yet (planning runs beside the post): queued, nothing done.
    if (!store_.jobs().Get(jobId)) return std::nullopt;
    progress.emplace();
  }
  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& output : LatestByName(progress->outputs))
    outputs.push_back({{"name", output.name},
                       {"link", Relink(output.link, authority)},
                       {"contentHash", output.contentHash},
                       {"size", output.size},
                       {"view", output.view.empty() ? nlohmann::json(nullptr) : nlohmann::json(Relink(output.view, authority))}});
  // "workers" counts the live workers of the whole server, not those on this job.
  nlohmann::json status = {{"state", FarmStateText(progress->state)},
                           {"progress", progress->progress},
                           {"tasks", progress->tasks},
                           {"done", progress->done},
                           {"running", progress->running},
                           {"failed", progress->failed},
                           {"reason", progress->reason},
                           {"updated", progress->updated},
                           {"workers", tasks_->LiveWorkers(Now())},
                           {"outputs", std::move(outputs)}};
  // The time left at the pace so far; none before the first progress.
  if (progress->state == FarmState::Running && progress->started > 0 && progress->progress > 0) {
    // With 30 seconds gone at progress 0.25, 30 * 0.75 / 0.25 gives 90 seconds left. The lower
    // bound of 0 covers a clock that was set back, which would make the elapsed time negative.
    const double elapsed = static_cast<double>(Now() - progress->started) / 1000.0;
    status["secondsLeft"] = std::max(0.0, std::round(elapsed * (1 - progress->progress) / progress->progress));
  } else {
    // The member is present in both cases, null when there is no estimate.
    status["secondsLeft"] = nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  status["preview"] = previews_.count(jobId) > 0;
  return status;
}

void Farm::ShowStates(nlohmann::json& listing) const {
  if (!tasks_ || !listing.contains("jobs") || !listing["jobs"].is_array()) return;
  // All states are fetched at once instead of one query per job. An entry without a record in
  // tasks_ keeps the state it was listed with.
  const std::map<std::string, FarmState> states = tasks_->JobStates();
  for (auto& entry : listing["jobs"]) {
    const auto state = states.find(entry.value("id", std::string()));
    if (state != states.end()) entry["state"] = FarmStateText(state->second);
  }
}

std::optional<std::string> Farm::LatestPreview(const std::string& jobId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = previews_.find(jobId);
  if (found == previews_.end()) return std::nullopt;
  // The copy is made while the lock is held, since Preview may replace the stored image as soon as
  // it is released.
  return found->second;
}

}  // namespace velqel
