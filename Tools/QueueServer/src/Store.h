// What the queue server holds: uploads in the cache folder and jobs in the out folder.
//
// Cache folder:  .partial/<upload id>        an unfinished upload (removed at start and stop)
//                <upload id>/<file name>     a finished upload
// Out folder:    .incoming-<job id>/         a job being stored (removed at start)
//                <job id>/job.json           the job document as it was posted
//                <job id>/state.json         {"id", "state", "time"}
//
// A file or job appears under its final name only once it is complete, so a restart on the
// same folders keeps everything finished and forgets the rest. All operations are safe to call
// from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velqel {

struct Limits {
  uint64_t maxFileSize = 16ull << 30;
  uint64_t maxChunkLength = 1ull << 30;
  uint64_t maxChunkCount = 1ull << 20;
};

// A refused request: the HTTP status and a one-line reason.
struct Refusal {
  int status = 0;
  std::string reason;
};

// The parameters of one chunk of an upload.
struct ChunkParams {
  std::string name;
  uint64_t length = 0;
  uint64_t chunk = 0;
  uint64_t chunkCount = 1;
  std::string id;  // empty on a first chunk
};

// A chunk admitted by BeginChunk: where its bytes go.
struct ChunkTicket {
  std::string id;
  std::string name;
  std::filesystem::path partPath;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool first = false;
  bool last = false;
};

class Store {
 public:
  // Unfinished uploads idle for longer than this are forgotten when a new upload starts.
  static constexpr std::chrono::seconds kUploadIdleLimit{3600};
  // At most this many uploads may be unfinished at the same time.
  static constexpr size_t kMaxUnfinishedUploads = 1024;

  Store(std::filesystem::path cache, std::filesystem::path out, Limits limits);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates and locks the folders, removes the temporaries a previous run left and loads what
  // is stored. False with a message when the folders cannot be used.
  bool Open(std::string& error);
  // Removes the files of unfinished uploads. Called once no request runs any more.
  void Close();

  const Limits& limits() const { return limits_; }
  const std::filesystem::path& cacheFolder() const { return cache_; }
  const std::filesystem::path& outFolder() const { return out_; }

  // Admits one chunk: checks it against the upload's state and the limits, creates the upload
  // for a first chunk, and marks the upload busy until EndChunk.
  bool BeginChunk(const ChunkParams& params, ChunkTicket& ticket, Refusal& refusal);
  // Ends an admitted chunk. When `written` is false the chunk left nothing behind (the caller
  // restored the file) and a first chunk's upload is dropped. When it is true the chunk counts,
  // and the last chunk moves the file to its final name.
  bool EndChunk(const ChunkTicket& ticket, bool written, Refusal& refusal);

  // The path of a finished upload's file, when `id` names one whose file is `name`.
  std::optional<std::filesystem::path> FinishedFile(const std::string& id, const std::string& name) const;
  // The upload id of a finished upload that `link` names: "http://<host>:<port>/files/<id>/<name>"
  // with the name percent-encoded as LinkPath does and the port `port`.
  std::optional<std::string> ResolveLink(const std::string& link, int port) const;
  // "/files/<id>/<percent-encoded name>".
  static std::string LinkPath(const std::string& id, const std::string& name);

  // A finished upload as the monitor page shows it.
  struct StoredFile {
    std::string id;
    std::string name;
    uint64_t size = 0;
    std::filesystem::path path;
  };
  // The finished upload that `link` names, as ResolveLink reads links.
  std::optional<StoredFile> LinkedFile(const std::string& link, int port) const;

  // Stores a job document whose "file" links were checked; returns its id.
  bool AddJob(const std::string& document, const nlohmann::json& parsed,
              const std::vector<std::string>& links, std::string& id, Refusal& refusal);
  // {"jobs": [entry...]} in the order of submission.
  nlohmann::json ListJobs() const;
  // The job's entry with its document under "job".
  std::optional<nlohmann::json> GetJob(const std::string& id) const;

 private:
  struct Upload {
    std::string name;
    uint64_t chunkCount = 1;
    uint64_t nextChunk = 0;
    uint64_t bytes = 0;
    bool finished = false;
    bool busy = false;
    std::chrono::steady_clock::time_point lastActivity;
  };
  struct Job {
    std::string time;
    nlohmann::json entry;  // the listing entry
  };

  bool LockFolder(const std::filesystem::path& folder, std::string& error);
  void RemoveTemporaries();
  void LoadUploads();
  void LoadJobs();
  void ForgetIdleUploads();  // with mutex_ held
  std::filesystem::path PartPath(const std::string& id) const;
  static nlohmann::json MakeEntry(const std::string& id, const std::string& time,
                                  const std::string& state, const nlohmann::json& document,
                                  const std::vector<std::string>& links);

  const std::filesystem::path cache_;
  const std::filesystem::path out_;
  const Limits limits_;
  std::vector<int> lockFds_;
  mutable std::mutex mutex_;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, Job> jobs_;
};

// Collects the "file" members of every object in `document`, at any depth, as UTF-8 links.
// Fails with the reason when one is not a code-unit array.
bool CollectFileLinks(const nlohmann::json& document, std::vector<std::string>& links,
                      std::string& why);

}  // namespace velqel
