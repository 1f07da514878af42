// The worker's side of the farm's endpoints (docs/farm.md, "Endpoints"): claims, reports, the
// preview, and fetching a task's inputs by link into a cache kept by content hash.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outputs/Status.h"

namespace httplib {
class Client;
}

namespace qelworker {

// The worker protocol this worker speaks.
constexpr int kWorkerProtocol = 1;

// What a report came back with.
enum class ReportAnswer {
  Accepted,
  Lost,          // the lease is not ours any more: drop the task and its outputs
  Cancelled,     // the job was cancelled or failed: stop the task
  Refused,       // the server refused the report itself (its reason in `why`)
  Unreachable,   // no answer
};

class Queue {
 public:
  // Talks to the queue at `url` ("http://HOST:PORT"); false with the reason for a URL that is not
  // one.
  static Status Parse(const std::string& url, std::string& host, int& port);
  Queue(std::string host, int port);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Asks for a task of `kinds`: the claim's answer, nothing when none is ready; a failure (the
  // server unreachable, or refusing this worker) with its reason.
  Status Claim(const std::string& worker, const std::vector<std::string>& kinds, std::optional<nlohmann::json>& task);
  // Sends a report ("progress", "done", "failed") on task `id` under `lease`.
  ReportAnswer Report(int64_t id, const std::string& lease, const std::string& kind, nlohmann::json body,
                      std::string& why);
  // Sends the latest preview of task `id`.
  ReportAnswer Preview(int64_t id, const std::string& lease, const std::vector<uint8_t>& jpeg, std::string& why);

  // The file `link` names, with content hash `hash` and `size` bytes, in `cache` (a folder kept by
  // hash: a file fetched before is not fetched again); `path` gets where it is. Fails when it
  // cannot be fetched or its bytes do not match the hash, leaving nothing in the cache.
  Status Fetch(const std::string& link, const std::string& hash, uint64_t size, const std::string& cache,
               std::string& path);
  // Removes the files of `cache` used least recently until it holds at most `limit` bytes.
  static void TrimCache(const std::string& cache, uint64_t limit);

 private:
  // One request at a time on the connection: the heartbeat and the task share it.
  std::mutex mutex_;
  std::string host_;
  int port_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace qelworker
