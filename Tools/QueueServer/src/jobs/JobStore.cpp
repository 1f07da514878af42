/*
 * Keeps an index of the stored jobs in memory beside the documents that a Storage holds. Load
 * fills the index at the start; Add writes to the storage first and then to the index, and Remove
 * follows the same order, so a storage failure leaves the index as it was. List and
 * ReferencedUploads answer from the index alone, while Get and the check for repeated posts read
 * the document back. Where both locks are needed, postMutex_ is taken before mutex_, and mutex_ is
 * not held while Add stores or Remove deletes.
 */
#include "jobs/JobStore.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "jobs/JobDocument.h"
#include "storage/Storage.h"
#include "text/Text.h"

namespace velqel {

namespace {

constexpr size_t kJobIdBytes = 8;  // 16 hexadecimal digits

}  // namespace

JobStore::JobStore(Storage& storage) : storage_(storage) {}

void JobStore::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Storage::Job& stored : storage_.Jobs()) {
    const std::string where = storage_.JobLocation(stored.id);
    // The depth is measured on the raw text, before a parsed value exists that would have to be
    // handled at that depth.
    if (JsonNestingDepth(stored.document) > kMaxJobDepth) {
      Warn("ignoring " + where + ": nested deeper than " + std::to_string(kMaxJobDepth) + " levels");
      continue;
    }
    // With exceptions off, malformed text gives a discarded value, which fails the is_object tests
    // below.
    const nlohmann::json document = nlohmann::json::parse(stored.document, nullptr, false);
    const nlohmann::json state = nlohmann::json::parse(stored.state, nullptr, false);
    std::vector<std::string> links;
    std::string why;
    // The order matters: value() throws on anything but an object, and CollectFileLinks fills the
    // links only for a record that passed the other tests.
    const bool ok = document.is_object() && state.is_object() && state.value("id", "") == stored.id &&
                    state.contains("time") && state["time"].is_string() && state.contains("state") &&
                    state["state"].is_string() && CollectFileLinks(document, links, why);
    if (!ok) {
      Warn("ignoring " + where + ": not a stored job");
      continue;
    }
    Job job;
    job.time = state["time"].get<std::string>();
    job.entry = MakeJobEntry(stored.id, job.time, state["state"].get<std::string>(), document, links);
    job.uploads = UploadIdsOfLinks(links);
    jobs_.emplace(stored.id, std::move(job));
  }
}

bool JobStore::Holds(const RecentPost& post, const std::string& document, size_t hash) const {
  // Hash and size are compared first, so that most different documents cost no read from the
  // storage.
  if (post.hash != hash || post.size != document.size()) return false;
  // The hash only finds the candidates; the stored bytes decide.
  std::string stored;
  // A document that cannot be read back counts as different.
  return storage_.ReadJobDocument(post.id, stored) && stored == document;
}

// The result points into recentPosts_, so it is valid only until that vector changes.
const JobStore::RecentPost* JobStore::RepeatedPost(const std::string& document, const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  // Posts are appended in time order, so the expired ones form a prefix. At 700 s, a post from 0 s
  // is dropped and one from 300 s, 400 s old, stays.
  const auto expired = std::find_if(recentPosts_.begin(), recentPosts_.end(),
                                    [&](const RecentPost& post) { return now - post.time <= kRepeatWindow; });
  recentPosts_.erase(recentPosts_.begin(), expired);
  const size_t hash = std::hash<std::string>()(document);
  for (auto it = recentPosts_.rbegin(); it != recentPosts_.rend(); ++it) {
    if (it->key != key) continue;
    // A key names its job whatever the bytes; without one, only the same bytes repeat a post.
    if (!key.empty() || Holds(*it, document, hash)) return &*it;
  }
  return nullptr;
}

bool JobStore::Add(const std::string& document, const nlohmann::json& parsed, const std::vector<std::string>& links,
                   const std::vector<std::string>& uploads, const std::string& key, std::string& id,
                   Refusal& refusal) {
  std::lock_guard<std::mutex> posting(postMutex_);
  if (const RecentPost* earlier = RepeatedPost(document, key)) {
    // A key given to another document is the client's mistake: answering the first job's id
    // would report a job as stored that never was.
    if (!key.empty() && !Holds(*earlier, document, std::hash<std::string>()(document))) {
      refusal = refusals::JobKeyReused();
      return false;
    }
    id = earlier->id;
    return true;
  }
  std::string newId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The storage is asked too, because a job that Load ignored still occupies its id there.
    // postMutex_ keeps another Add from drawing the same id after mutex_ is released.
    do {
      newId = RandomHex(kJobIdBytes);
    } while (jobs_.count(newId) != 0 || storage_.JobExists(newId));
  }
  const std::string time = UtcTimestamp(std::chrono::system_clock::now());
  nlohmann::json state;
  state["id"] = newId;
  state["time"] = time;
  state["state"] = "queued";
  if (!storage_.StoreJob(newId, document, state.dump() + "\n", refusal)) return false;
  Job job;
  job.time = time;
  job.entry = MakeJobEntry(newId, time, "queued", parsed, links);
  job.uploads = uploads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.emplace(newId, std::move(job));
  }
  // The oldest post gives way, which keeps the vector sorted by time and bounded.
  if (recentPosts_.size() == kMaxRememberedPosts) recentPosts_.erase(recentPosts_.begin());
  recentPosts_.push_back({std::hash<std::string>()(document), document.size(), key, newId,
                          std::chrono::steady_clock::now()});
  id = newId;
  return true;
}

bool JobStore::Remove(const std::string& id, std::vector<std::string>& uploads, Refusal& refusal) {
  // The post memory's lock first, as Add takes them: no repeated post can answer the id between
  // the removal and the forgetting.
  std::lock_guard<std::mutex> posting(postMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only indexed jobs can be removed; one that Load ignored is reported as unknown.
    if (jobs_.count(id) == 0) {
      refusal = refusals::JobUnknown(id);
      return false;
    }
  }
  if (!storage_.RemoveJob(id, refusal)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto job = jobs_.find(id);
    if (job != jobs_.end()) {
      uploads = job->second.uploads;
      jobs_.erase(job);
    }
  }
  recentPosts_.erase(std::remove_if(recentPosts_.begin(), recentPosts_.end(),
                                    [&](const RecentPost& post) { return post.id == id; }),
                     recentPosts_.end());
  return true;
}

nlohmann::json JobStore::List() const {
  std::vector<std::pair<std::string, const Job*>> order;
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard<std::mutex> lock(mutex_);
  // The id follows the time in the sort key, so jobs of the same time keep a stable order. The
  // pointers stay valid because the lock is held to the end.
  for (const auto& job : jobs_) order.emplace_back(job.second.time + job.first, &job.second);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& item : order) list.push_back(item.second->entry);
  nlohmann::json result;
  result["jobs"] = std::move(list);
  return result;
}

std::optional<nlohmann::json> JobStore::Get(const std::string& id) const {
  nlohmann::json entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    // The entry is copied so that the file can be read without the lock; a job removed in between
    // ends as nullopt at the read.
    entry = it->second.entry;
  }
  std::string text;
  if (!storage_.ReadJobDocument(id, text)) return std::nullopt;
  if (JsonNestingDepth(text) > kMaxJobDepth) return std::nullopt;
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  MaskTokens(document);
  entry["job"] = std::move(document);
  return entry;
}

std::map<std::string, size_t> JobStore::ReferencedUploads() const {
  std::map<std::string, size_t> referenced;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& job : jobs_) {
    // Each job adds one for every id in its list: two jobs naming A, one of them also B, give A 2
    // and B 1.
    for (const std::string& upload : job.second.uploads) ++referenced[upload];
  }
  return referenced;
}

}  // namespace velqel
