// What the queue server holds: uploads in the cache folder and jobs in the out folder.
//
// Cache folder:  .partial/<upload id>        an unfinished upload (removed at start and stop,
//                                            but kept when it was announced by content hash)
//                .partial/<upload id>.json   what an unfinished upload by hash has accepted
//                .content/<hash>-<size>      the content of finished uploads, once
//                <upload id>/<file name>     a finished upload (a hard link of its content)
// Out folder:    .incoming-<job id>/         a job being stored (removed at start)
//                <job id>/job.json           the job document as it was posted
//                <job id>/state.json         {"id", "state", "time"}
//
// A file or job appears under its final name only once it is complete, so a restart on the
// same folders keeps everything finished and forgets the rest. All operations are safe to call
// from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ContentHash.h"
#include "protocol/Refusals.h"

namespace velqel {

struct Limits {
  uint64_t maxFileSize = 16ull << 30;
  uint64_t maxChunkLength = 1ull << 30;
  uint64_t maxChunkCount = 1ull << 20;
  // What all unfinished uploads may hold at once: the chunks accepted and those being received.
  uint64_t maxUnfinishedSize = 32ull << 30;
  // At most this many uploads may be unfinished at the same time, and at most maxClientUploads
  // of them started from one client address.
  size_t maxUnfinishedUploads = 1024;
  size_t maxClientUploads = 64;
  // When either count is reached, the unfinished upload idle for the longest time beyond this
  // makes room for a new one (of the same client when the client's count is reached).
  std::chrono::seconds idleUploadTime{60};
  // Unfinished uploads by hash whose last chunk came within this time are loaded at start, and
  // while the server runs such an upload is forgotten after this long idle (at least
  // Store::kUploadIdleLimit).
  std::chrono::hours keepUnfinished{24};
  // A finished upload that no stored job names is removed this long after its last use (its
  // end, the question that made it, or the job post or removal that named it last).
  std::chrono::milliseconds keepUnreferenced{std::chrono::hours(24)};
  // Above 0: when the cache holds more than this many bytes, the least recently used uploads
  // that no stored job names are removed until it holds no more (or none is left to remove).
  uint64_t maxCacheSize = 0;
};

// The parameters of one chunk of an upload.
struct ChunkParams {
  std::string name;
  uint64_t length = 0;
  uint64_t chunk = 0;
  uint64_t chunkCount = 1;
  std::string id;  // empty on a first chunk
  std::string client;  // the address the request came from
  // The file's size and hash (32 lowercase hexadecimal digits), announced on the first chunk of
  // an upload by hash; empty and 0 otherwise.
  std::string hash;
  uint64_t size = 0;
};

// The question of an upload by hash, POST /upload2/lookup.
struct LookupParams {
  std::string name;
  uint64_t size = 0;
  std::string hash;
  uint64_t length = 0;  // of the first chunk
  uint64_t chunkCount = 1;
};

// Its answer: the upload that holds the file, or none.
struct LookupAnswer {
  enum class State { kNone, kPartial, kComplete };
  State state = State::kNone;
  std::string id;
  std::string name;
  uint64_t chunk = 0;  // for kPartial: the first chunk the upload does not hold
};

// A chunk admitted by BeginChunk: where its bytes go. For a resend of the chunk accepted last
// (`resend`), `partPath` and `offset` say where that chunk's bytes already are, to compare.
struct ChunkTicket {
  std::string id;
  std::string name;
  std::filesystem::path partPath;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool first = false;
  bool last = false;
  bool resend = false;
  // The upload's hash state with the chunks accepted before, to be fed this chunk's restored
  // bytes; EndChunk keeps it when the chunk counts. Null for a resend.
  HashState hash;
};

class Store {
 public:
  // Unfinished uploads idle for longer than this are forgotten when a new upload starts, even
  // when there is room.
  static constexpr std::chrono::seconds kUploadIdleLimit{3600};
  // Job documents nested deeper than this (the document itself is level 1) are refused: the
  // JSON library writes and compares documents by recursion on the machine stack.
  static constexpr size_t kMaxJobDepth = 512;
  // A job posted again with the same bytes within this time is the job stored the first time.
  static constexpr std::chrono::seconds kRepeatWindow{600};
  // The posts remembered for that, the latest ones.
  static constexpr size_t kMaxRememberedPosts = 1024;

  Store(std::filesystem::path cache, std::filesystem::path out, Limits limits);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates and locks the folders, removes the temporaries a previous run left and loads what
  // is stored. False with a message when the folders cannot be used.
  bool Open(std::string& error);
  // Removes the files of unfinished uploads. Called once no request runs any more.
  void Close();

  // Gives disk space back: removes the finished uploads that no stored job names and that were
  // last used longer than Limits::keepUnreferenced ago, the contents of .content that no upload
  // links to any more, and above Limits::maxCacheSize the least recently used unreferenced
  // uploads. Runs on a thread of the store's own between Open and Close; callable at any time.
  void Sweep();
  // The bytes the cache holds: every content once, the finished uploads that hold their own
  // copy, and what the unfinished uploads accepted.
  uint64_t CacheBytes() const;

  const Limits& limits() const { return limits_; }
  const std::filesystem::path& cacheFolder() const { return cache_; }
  const std::filesystem::path& outFolder() const { return out_; }
  // The folder of unfinished uploads (.partial), whose other files the store removes at start.
  std::filesystem::path partialFolder() const;

  // Admits one chunk: checks it against the upload's state and the limits, creates the upload
  // for a first chunk, and marks the upload busy until EndChunk. A chunk of the index and length
  // of the one the upload accepted last is admitted as a resend: the caller compares its bytes
  // with the stored ones and answers it as the first time when they are the same.
  bool BeginChunk(const ChunkParams& params, ChunkTicket& ticket, Refusal& refusal);
  // Ends an admitted chunk. When `written` is false the chunk left nothing behind (the caller
  // restored the file) and a first chunk's upload is dropped. When it is true the chunk counts,
  // and the last chunk moves the file to its final name. A resend changes nothing either way.
  bool EndChunk(const ChunkTicket& ticket, bool written, Refusal& refusal);

  // Answers the question of an upload by hash (see LookupAnswer). A held content makes a new
  // finished upload of it under `params.name`, a hard link of the content. Every question that
  // passed the parameters' checks is answered: a file above -max-file-size is refused at its
  // first chunk, since a client takes a refused question for a server without the extension.
  LookupAnswer Lookup(const LookupParams& params);

  // The path of a finished upload's file, when `id` names one whose file is `name`.
  std::optional<std::filesystem::path> FinishedFile(const std::string& id, const std::string& name) const;
  // The upload id of a finished upload that `link` names: "http://<host>:<port>/files/<id>/<name>"
  // with the name percent-encoded as LinkPath does and the port `port`.
  std::optional<std::string> ResolveLink(const std::string& link, int port) const;
  // "/files/<id>/<percent-encoded name>".
  static std::string LinkPath(const std::string& id, const std::string& name);
  // What names a content (in .content and wherever a content is meant): "<hash>-<size>".
  static std::string ContentKey(const std::string& hash, uint64_t size);

  // A finished upload as the monitor page shows it.
  struct StoredFile {
    std::string id;
    std::string name;
    uint64_t size = 0;
    std::filesystem::path path;
  };
  // The finished upload that `link` names, as ResolveLink reads links.
  std::optional<StoredFile> LinkedFile(const std::string& link, int port) const;

  // Stores a job document whose "file" links were checked; returns its id. The same bytes
  // posted again within kRepeatWindow are not stored twice: the id is the first post's (a
  // client that lost the answer posts again).
  bool AddJob(const std::string& document, const nlohmann::json& parsed,
              const std::vector<std::string>& links, std::string& id, Refusal& refusal);
  // Removes a job: its folder (moved out of its final name first, so that a restart never
  // finds half of it) and its listing entry, and forgets its posts, so that the same bytes
  // posted again make a new job. False when `id` names no job; a 500 refusal when its folder
  // cannot be moved.
  bool RemoveJob(const std::string& id, Refusal& refusal);
  // {"jobs": [entry...]} in the order of submission.
  nlohmann::json ListJobs() const;
  // The job's entry with its document under "job", every "tokens" member masked (MaskTokens).
  std::optional<nlohmann::json> GetJob(const std::string& id) const;

 private:
  struct Upload {
    std::string name;
    std::string client;
    uint64_t chunkCount = 1;
    uint64_t nextChunk = 0;
    uint64_t bytes = 0;
    uint64_t lastLength = 0;  // of the chunk accepted last, which may be sent again
    uint64_t pending = 0;     // bytes of the chunk being received, held against the quota
    bool finished = false;
    bool busy = false;
    std::chrono::steady_clock::time_point lastActivity;
    // An upload by hash: the announced hash and size, and the first chunk's length (what the
    // question compares); empty and 0 for an upload without a hash.
    std::string hash;
    uint64_t size = 0;
    uint64_t firstLength = 0;
    std::chrono::system_clock::time_point lastActivityUtc;  // written into the state
    HashState state;  // of the bytes accepted so far, while unfinished
    // A finished upload: the content in .content its file is a link of (empty when it holds its
    // own copy), and its last use, from which Limits::keepUnreferenced counts.
    std::string content;
    std::chrono::system_clock::time_point lastUse;
  };
  struct RecentPost {
    size_t hash = 0;
    size_t size = 0;
    std::string id;
    std::chrono::steady_clock::time_point time;
  };
  struct Job {
    std::string time;
    nlohmann::json entry;  // the listing entry
    std::vector<std::string> uploads;  // the ids of the uploads its links name
  };

  bool LockFolder(const std::filesystem::path& folder, std::string& error);
  void RemoveTemporaries(const std::vector<std::string>& keep);
  void LoadUploads();
  // Loads the unfinished uploads by hash that .partial/<id>.json files describe and that were
  // active within Limits::keepUnfinished; their ids.
  std::vector<std::string> LoadPartials();
  void LoadContents();
  // Writes the state of an unfinished upload by hash, atomically; with mutex_ held.
  void WritePartialState(const std::string& id, const Upload& upload);
  // Puts the finished file at `part` under `final`, keeping its content once: a hard link of
  // the held content when there is one, else the file itself, then linked into .content. With
  // mutex_ held; false with errno set when the file cannot be stored. `toSync` gets the folders
  // whose entries changed, to be flushed before the file is called complete.
  bool StoreFinished(const std::filesystem::path& part, const std::filesystem::path& final,
                     const std::string& hash, uint64_t size, std::vector<std::filesystem::path>& toSync);
  std::filesystem::path ContentPath(const std::string& key) const;
  void LoadJobs();
  void ForgetIdleUploads();  // with mutex_ held
  // Makes room for a new upload of `client` within the counts of Limits, dropping the upload
  // idle for the longest time beyond idleUploadTime when a count is reached; with mutex_ held.
  bool MakeRoomForUpload(const std::string& client, Refusal& refusal);
  void DropUpload(std::map<std::string, Upload>::iterator it);  // with mutex_ held
  uint64_t UnfinishedBytes() const;  // with mutex_ held
  // The id of a job stored from exactly `document` within kRepeatWindow; with postMutex_ held.
  std::optional<std::string> RepeatedPost(const std::string& document);
  std::filesystem::path PartPath(const std::string& id) const;
  // The ids of the uploads that stored jobs name or that a job being stored holds; with mutex_
  // held.
  std::map<std::string, size_t> ReferencedUploads() const;
  // Removes a finished upload's folder and, when no other upload links to it any more, its
  // content; with mutex_ held.
  void RemoveFinished(std::map<std::string, Upload>::iterator it);
  // Removes the contents of .content that no upload links to; with mutex_ held.
  void RemoveUnlinkedContents();
  // Above Limits::maxCacheSize, removes unreferenced uploads, least recently used first, but
  // never `keep`; with mutex_ held.
  void EnforceCacheSize(const std::string& keep);
  uint64_t CacheBytesLocked() const;
  void SweepLoop();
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
  // The contents held in .content, by "<hash>-<size>".
  std::map<std::string, uint64_t> contents_;
  // Held from the look-up of a repeated post to the storing of a new one, so that the same post
  // arriving twice at once is stored once.
  std::mutex postMutex_;
  std::vector<RecentPost> recentPosts_;  // oldest first
  // The uploads a job being stored names, from its check to its entry in jobs_: never removed.
  std::map<std::string, size_t> pinned_;
  std::thread sweeper_;
  std::condition_variable sweepWake_;
  bool closing_ = false;  // with mutex_ held
};

// Collects the "file" members of every object in `document`, at any depth, as UTF-8 links, in
// document order. Fails with the reason when one is not a code-unit array. Walks the document
// without recursion, so any depth the parser took is safe.
bool CollectFileLinks(const nlohmann::json& document, std::vector<std::string>& links,
                      std::string& why);

// Replaces, at any depth, the value of every member named "tokens" (the credentials of a
// renderer's service) by "***"; an empty string and null stay as they are, to tell that there
// are none. Walks the document without recursion.
void MaskTokens(nlohmann::json& document);

}  // namespace velqel
