// The rules of uploads (docs/queue-protocol.md, "Upload" and "Uploads by content hash"): which
// chunk an upload takes next, resends, quotas and counts, idle uploads, the question of an
// upload by hash, finished uploads and the contents they share, and the disk given back. The
// bytes live in a Storage; this layer names them by ids only. All members are safe to call from
// several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Refusals.h"
#include "restore/ContentHash.h"

namespace velqel {

class Storage;

struct Limits {
  uint64_t maxFileSize = 16ull << 30;
  uint64_t maxChunkLength = 1ull << 30;
  uint64_t maxChunkCount = 1ull << 20;
  // What all unfinished uploads may hold at once: the chunks accepted and, of the chunks being
  // received, what their bodies received so far may restore to. When a chunk needs more, the
  // unfinished uploads that progressed least recently, idle beyond idleUploadTime, make room.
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
  // UploadStore::kUploadIdleLimit).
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
  std::string id;      // empty on a first chunk
  std::string client;  // the address the request came from
  // The file's size and content hash (32 lowercase hexadecimal digits), announced on the first
  // chunk of an upload by hash; empty and 0 otherwise.
  std::string contentHash;
  uint64_t size = 0;
};

// The question of an upload by hash, POST /upload2/lookup.
struct LookupParams {
  std::string name;
  uint64_t size = 0;
  std::string contentHash;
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

// A chunk admitted by BeginChunk: where its bytes go, by upload id and offset.
struct ChunkTicket {
  std::string id;
  std::string name;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool first = false;  // the upload's first chunk: refused, it leaves no upload
  bool last = false;   // the upload's last chunk: accepted, it finishes the upload
  // The chunk accepted last sent again: its bytes are compared with those at `offset`, of the
  // part or, when `finished`, of the finished file; nothing is written.
  bool resend = false;
  bool finished = false;
  // The upload's hash state with the chunks accepted before, to be fed this chunk's restored
  // bytes; EndChunk keeps it when the chunk counts. Null for a resend.
  HashState hashState;
};

// A finished upload as the monitor page shows it.
struct StoredFile {
  std::string id;
  std::string name;
  uint64_t size = 0;
  std::string location;  // where the storage keeps it, for the operator
};

class UploadStore {
 public:
  // Unfinished uploads idle for longer than this are forgotten when a new upload starts, even
  // when there is room.
  static constexpr std::chrono::seconds kUploadIdleLimit{3600};
  // The uploads that stored jobs (or jobs being stored) name, with how many name each.
  using References = std::function<std::map<std::string, size_t>()>;

  UploadStore(Storage& storage, Limits limits);
  // Stops giving disk space back.
  ~UploadStore();
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // Loads what the opened storage holds: the unfinished uploads by hash active within
  // Limits::keepUnfinished (the other parts are removed but those `keepParts` names: the lists
  // of uploads in pieces), the finished uploads and the contents.
  void Load(const std::vector<std::string>& keepParts = {});
  // Starts giving disk space back on a thread of its own (Sweep now and then), with
  // `references` telling which uploads jobs name. False with a message when it cannot start.
  bool StartSweeping(References references, std::string& error);
  // Stops the sweeping and waits for a sweep under way; the references are not asked again.
  void StopSweeping();
  // Stops the sweeping and removes the parts of unfinished uploads without a hash. Called once
  // no request runs any more.
  void Close();

  const Limits& limits() const { return limits_; }

  // Admits one chunk: checks it against the upload's state and the limits, creates the upload
  // for a first chunk, and marks the upload busy until EndChunk. A chunk of the index and length
  // of the one the upload accepted last is admitted as a resend: the caller compares its bytes
  // with the stored ones and answers it as the first time when they are the same.
  bool BeginChunk(const ChunkParams& params, ChunkTicket& ticket, Refusal& refusal);
  // Holds `bytes` (at most the chunk's length) of -max-unfinished-size for the admitted chunk,
  // what the part of its body received so far may restore to; called as the body arrives. False
  // with unfinished-quota when that does not fit, even after idle uploads made room.
  bool Reserve(const ChunkTicket& ticket, uint64_t bytes, Refusal& refusal);
  // Ends an admitted chunk. When `written` is false the chunk left nothing behind (the caller
  // restored the part) and a first chunk's upload is dropped. When it is true the chunk counts,
  // and the last chunk finishes the upload: its hash is checked and it is stored durably. A
  // resend changes nothing either way.
  bool EndChunk(const ChunkTicket& ticket, bool written, Refusal& refusal);

  // Answers the question of an upload by hash (see LookupAnswer). A held content makes a new
  // finished upload of it under `params.name`. Every question that passed the parameters'
  // checks is answered: a file above -max-file-size is refused at its first chunk, since a
  // client takes a refused question for a server without the extension.
  LookupAnswer Lookup(const LookupParams& params);

  // Uploads in pieces (uploads/PieceLists.h) are unfinished uploads too: what their lists hold
  // counts against Limits::maxUnfinishedSize beside the chunks (Hold and Release), and a list
  // assembled becomes a finished upload here.
  void HoldElsewhere(uint64_t bytes);
  void ReleaseElsewhere(uint64_t bytes);
  // What -max-unfinished-size leaves now.
  uint64_t QuotaLeft() const;
  // Whether `id` is taken by an upload, finished or not (or a folder of the storage).
  bool IdInUse(const std::string& id) const;
  // Makes the part `id`, whose bytes are durable and hash to `digest`, the finished upload `id`
  // of the file `name` held as its content. `content` gives the content's key when the file is
  // held as one (empty otherwise). False with a refusal when it cannot be stored.
  bool AdoptAssembled(const std::string& id, const std::string& name, const std::string& digest, uint64_t size,
                      std::string& content, Refusal& refusal);

  // Whether `id` names a finished upload whose file is `name`.
  bool IsFinished(const std::string& id, const std::string& name) const;
  // The upload id of a finished upload that `link` names: "http://<host>:<port>/files/<id>/<name>"
  // with the name percent-encoded as LinkPath does and the port `port`.
  std::optional<std::string> ResolveLink(const std::string& link, int port) const;
  // The finished upload that `link` names, as ResolveLink reads links.
  std::optional<StoredFile> LinkedFile(const std::string& link, int port) const;
  // "/files/<id>/<percent-encoded name>".
  static std::string LinkPath(const std::string& id, const std::string& name);
  // What names a content: "<hash>-<size>".
  static std::string ContentKey(const std::string& hash, uint64_t size);

  // Holds the finished uploads `ids` against every removal until Unpin, for a job being stored
  // that names them; false with link-unknown when one of them is no longer held.
  bool Pin(const std::vector<std::string>& ids, Refusal& refusal);
  // Lets them go; their keep time starts anew.
  void Unpin(const std::vector<std::string>& ids);
  // Removes those of `ids` that no stored job names any more (a job that named them was
  // removed).
  void RemoveUnreferenced(const std::vector<std::string>& ids);

  // Gives disk space back: removes the finished uploads that no stored job names and that were
  // last used longer than Limits::keepUnreferenced ago, the contents that no upload holds any
  // more, and above Limits::maxCacheSize the least recently used unreferenced uploads.
  void Sweep();
  // The bytes the uploads hold: every content once, the finished uploads that hold their own
  // copy, and what the unfinished uploads accepted.
  uint64_t CacheBytes() const;

 private:
  struct Upload {
    std::string name;
    std::string client;
    uint64_t chunkCount = 1;
    uint64_t nextChunk = 0;
    uint64_t bytes = 0;
    uint64_t lastLength = 0;  // of the chunk accepted last, which may be sent again
    uint64_t pending = 0;     // of the chunk being received, held against the quota (Reserve)
    bool finished = false;
    bool busy = false;
    std::chrono::steady_clock::time_point lastActivity;
    // An upload by hash: the announced content hash and size, and the first chunk's length (what
    // the question compares); empty and 0 for an upload without a hash.
    std::string contentHash;
    uint64_t size = 0;
    uint64_t firstLength = 0;
    std::chrono::system_clock::time_point lastActivityUtc;  // written into the state
    HashState hashState;  // of the bytes accepted so far, while unfinished
    // A finished upload: the content it is held as (empty when it holds its own copy), and its
    // last use, from which Limits::keepUnreferenced counts.
    std::string content;
    std::chrono::system_clock::time_point lastUse;
  };
  using UploadMap = std::map<std::string, Upload>;

  // Loads the unfinished uploads by hash that the storage's states describe and that were
  // active within Limits::keepUnfinished; their ids.
  std::vector<std::string> LoadPartials();
  // Writes the state of an unfinished upload by hash; with mutex_ held.
  void WritePartialState(const std::string& id, const Upload& upload);
  void ForgetIdleUploads();  // with mutex_ held
  // Makes room for a new upload of `client` within the counts of Limits, dropping the upload
  // idle for the longest time beyond idleUploadTime when a count is reached; with mutex_ held.
  bool MakeRoomForUpload(const std::string& client, Refusal& refusal);
  // Frees `needed` bytes of Limits::maxUnfinishedSize by forgetting unfinished uploads idle
  // beyond idleUploadTime, least recently progressed first, never `keep` nor one receiving a
  // chunk; false when that is not enough. With mutex_ held.
  bool MakeRoomForBytes(uint64_t needed, const std::string& keep);
  void DropUpload(UploadMap::iterator it);  // with mutex_ held
  uint64_t UnfinishedBytes() const;         // with mutex_ held
  std::string NewUploadId() const;          // with mutex_ held
  // Finishes the upload of `ticket` whose last chunk was accepted: checks its hash and stores
  // it; with mutex_ held.
  bool Finish(const ChunkTicket& ticket, UploadMap::iterator it, Refusal& refusal);
  // The uploads that jobs name, and those pinned; with mutex_ held.
  std::map<std::string, size_t> Referenced() const;
  // Removes a finished upload and, when no other upload holds it any more, its content; with
  // mutex_ held.
  void RemoveFinished(UploadMap::iterator it);
  // Removes the contents that no upload holds; with mutex_ held.
  void RemoveUnheldContents();
  // Above Limits::maxCacheSize, removes unreferenced uploads, least recently used first, but
  // never `keep`; with mutex_ held.
  void EnforceCacheSize(const std::string& keep);
  uint64_t CacheBytesLocked() const;
  void SweepLoop();

  Storage& storage_;
  const Limits limits_;
  mutable std::mutex mutex_;
  UploadMap uploads_;
  // The contents held, by key, with their sizes.
  std::map<std::string, uint64_t> contents_;
  std::map<std::string, size_t> pinned_;
  References references_;
  std::thread sweeper_;
  std::condition_variable sweepWake_;
  bool closing_ = false;  // with mutex_ held
  std::atomic<uint64_t> elsewhere_{0};  // held by the lists of uploads in pieces
};

}  // namespace velqel
