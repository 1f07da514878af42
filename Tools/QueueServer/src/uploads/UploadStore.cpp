/*
 * Keeps the server's uploads from their first chunk to their removal, with the bookkeeping in
 * memory and the bytes in Storage. A chunk passes through BeginChunk, which checks it and hands
 * out a ticket, Reserve, which counts its bytes as they come, and EndChunk, which advances the
 * upload and finishes it after the last chunk. Finished uploads may share one stored content by
 * hash and size, and go once they are unreferenced too long or the cache is too large. The maps
 * are guarded by mutex_; the private helpers expect the caller to hold it. Load comes first, then
 * StartSweeping, then Close.
 */
#include "uploads/UploadStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "storage/Storage.h"
#include "text/Text.h"

namespace velqel {

namespace {

constexpr size_t kUploadIdBytes = 16;  // 32 hexadecimal digits

}  // namespace

UploadStore::UploadStore(Storage& storage, Limits limits) : storage_(storage), limits_(limits) {}

// A thread that is still joinable when its std::thread is destroyed ends the program, so the
// sweeper is joined here also when Close was not called.
UploadStore::~UploadStore() { StopSweeping(); }

// Sets the flag under the mutex, so that the sweeper cannot miss it between testing closing_ and
// going to sleep. The join happens without the mutex because a sweep in progress needs it to end.
// A second call, as from the destructor after Close, finds no joinable thread and does no harm.
void UploadStore::StopSweeping() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // The callback is dropped after the join, when no sweep can be using it any more. From here on
  // Referenced counts pins alone.
  references_ = nullptr;
}

// Rebuilds the maps from the disk. The parts to keep are the resumable uploads found here and
// those in keepParts, which belong to other holders; RemoveOtherParts is given both lists
// together, since a part named in neither is taken for a leftover.
void UploadStore::Load(const std::vector<std::string>& keepParts) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> kept = LoadPartials();
  kept.insert(kept.end(), keepParts.begin(), keepParts.end());
  storage_.RemoveOtherParts(kept);
  // The contents are read before the finished uploads, which look their own content up in this
  // map.
  for (const Storage::Content& content : storage_.Contents()) contents_.emplace(content.key, content.size);
  for (Storage::Finished& finished : storage_.FinishedUploads()) {
    Upload upload;
    upload.name = finished.name;
    upload.finished = true;
    upload.bytes = finished.size;
    upload.lastUse = finished.lastUse;
    // An upload whose content is not in the map is treated as holding its own copy, so
    // CacheBytesLocked counts its bytes by itself.
    upload.content = contents_.count(finished.content) != 0 ? finished.content : std::string();
    uploads_.emplace(finished.id, std::move(upload));
  }
}

// Takes up again the uploads by hash whose state is whole and recent enough, and returns their
// ids. A state that fails any check is skipped, and its part is then removed by Load. Called with
// mutex_ held.
std::vector<std::string> UploadStore::LoadPartials() {
  std::vector<std::string> kept;
  const auto now = std::chrono::system_clock::now();
  const auto steadyNow = std::chrono::steady_clock::now();
  for (const auto& [id, text] : storage_.PartStates()) {
    // Parsing without exceptions gives a discarded value for broken text; that is no object, so
    // the first test below turns it down.
    const nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
    Upload upload;
    std::string why;
    std::string time;
    uint64_t lastLength = 0;
    auto number = [&](const char* key, uint64_t& value) {
      const auto it = state.find(key);
      if (it == state.end() || !it->is_number_unsigned()) return false;
      value = it->get<uint64_t>();
      return true;
    };
    auto string = [&](const char* key, std::string& value) {
      const auto it = state.find(key);
      if (it == state.end() || !it->is_string()) return false;
      value = it->get<std::string>();
      return true;
    };
    std::chrono::system_clock::time_point last;
    // The order matters: each value is read before it is compared. Between restarts an upload has
    // at least one accepted chunk and lacks at least one, hence nextChunk from 1 to chunkCount -
    // 1. For a size of 250 in chunks of 100, the count must be 250 / 100 + 1 = 3, and with
    // nextChunk 2 the bytes must be 200.
    bool ok = state.is_object() && string("name", upload.name) && CheckNewBaseName(upload.name, why) &&
              string("hash", upload.contentHash) && IsHashText(upload.contentHash) && number("size", upload.size) &&
              upload.size > 0 && number("chunk_count", upload.chunkCount) && number("first_length", upload.firstLength) &&
              number("last_length", lastLength) && number("chunks", upload.nextChunk) &&
              number("bytes", upload.bytes) && string("client", upload.client) && string("time", time) &&
              ParseUtcTimestamp(time, last) && upload.nextChunk >= 1 && upload.nextChunk < upload.chunkCount &&
              upload.bytes <= upload.size && lastLength <= upload.bytes && upload.firstLength <= upload.bytes;
    // The chunks accepted before the last one of an upload are whole chunks of the first one's
    // length: that is where a client that resumes sends the next one. A state that says other
    // bytes could only be answered "partial" again and again, and its next chunk refused.
    ok = ok && upload.firstLength > 0 && lastLength == upload.firstLength &&
         upload.chunkCount == upload.size / upload.firstLength + (upload.size % upload.firstLength != 0) &&
         upload.bytes == upload.nextChunk * upload.firstLength;
    // A time in the future, as after the system clock was set back, counts as age zero instead of
    // giving a negative age.
    const auto age = now > last ? now - last : std::chrono::system_clock::duration::zero();
    ok = ok && age <= limits_.keepUnfinished;
    // The part's bytes rebuild the hash state now, at the start, so that a chunk is never held
    // up by it.
    if (ok) {
      upload.hashState = NewHashState();
      ok = upload.hashState && storage_.ResumePart(id, upload.bytes, upload.hashState.get());
    }
    if (!ok) continue;  // removed with the other parts
    upload.lastLength = lastLength;
    upload.lastActivityUtc = last;
    // The age carries over to the steady clock, so the time spent idle before the restart still
    // counts towards the idle limits. An upload last active an hour ago is an hour idle at once.
    upload.lastActivity = steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    uploads_.emplace(id, std::move(upload));
    kept.push_back(id);
  }
  return kept;
}

// Stores the callback before the first sweep; without it, uploads that are named only through the
// callback would look unreferenced and could be removed. The first sweep runs on the caller's
// thread, since SweepLoop waits a whole interval before its own first one. False means that no
// thread runs, with the reason in error.
bool UploadStore::StartSweeping(References references, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    references_ = std::move(references);
  }
  Sweep();
  try {
    sweeper_ = std::thread([this] { SweepLoop(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the thread that gives disk space back: ") + e.what() +
            "; raise the number of processes the server's user may run (ulimit -u, TasksMax= of its service)";
    return false;
  }
  return true;
}

// Stops the sweeper, then takes the unfinished uploads out of the map, busy ones too; an EndChunk
// that comes later finds nothing and returns false. Finished uploads stay in the map and on the
// disk.
void UploadStore::Close() {
  StopSweeping();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (!it->second.finished) {
      // An upload by hash stays for a restart to go on with it; its state was written with its
      // last accepted chunk.
      if (it->second.contentHash.empty()) storage_.RemovePart(it->first);
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
}

// Writes what LoadPartials needs to go on after a restart. Both must agree on the field names and
// types: a field missing here makes the whole state fail there. EndChunk calls this after
// advancing the counters, so the state describes the chunk just accepted.
void UploadStore::WritePartialState(const std::string& id, const Upload& upload) {
  nlohmann::json state;
  state["name"] = upload.name;
  state["size"] = upload.size;
  state["hash"] = upload.contentHash;
  state["chunk_count"] = upload.chunkCount;
  state["first_length"] = upload.firstLength;
  state["last_length"] = upload.lastLength;
  state["chunks"] = upload.nextChunk;
  state["bytes"] = upload.bytes;
  state["client"] = upload.client;
  state["time"] = UtcTimestamp(upload.lastActivityUtc);
  std::string error;
  // The upload goes on when it cannot be written; only a restart before its end forgets it.
  // A file name is bytes and may be no UTF-8, which JSON text cannot hold: such a state is not
  // written either.
  std::string text;
  try {
    text = state.dump() + "\n";
  } catch (const nlohmann::json::type_error&) {
    Warn("cannot keep the upload " + id + " over a restart: its file name is not UTF-8");
    return;
  }
  if (!storage_.WritePartState(id, text, error)) Warn(error);
}

// The key joins hash and size, as in "<hash>-250" for 250 bytes. Finish, AdoptAssembled and Lookup
// must build it alike, and it must match the keys that Storage reports at the start, or a held
// content is not found.
std::string UploadStore::ContentKey(const std::string& hash, uint64_t size) { return hash + "-" + std::to_string(size); }

// Draws again until neither the map nor the storage knows the id. The id is not reserved by this,
// so the caller keeps mutex_ until the upload is in the map.
std::string UploadStore::NewUploadId() const {
  std::string id;
  do {
    id = RandomHex(kUploadIdBytes);
  } while (uploads_.count(id) != 0 || storage_.UploadExists(id));
  return id;
}

// For unfinished uploads, which have a part; finished ones go through RemoveFinished. The part is
// removed first because erasing the entry destroys the id that names it.
void UploadStore::DropUpload(UploadMap::iterator it) {
  storage_.RemovePart(it->first);
  uploads_.erase(it);
}

// Run before a new upload is admitted, so that abandoned ones do not count against it. A busy
// upload is spared however old its last activity is, since a request is still working on its part.
void UploadStore::ForgetIdleUploads() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    const Upload& upload = it->second;
    // An upload by hash may go on after a restart of its client: it is kept as long as a
    // restart of the server would keep it.
    const std::chrono::steady_clock::duration limit =
        upload.contentHash.empty() ? std::chrono::steady_clock::duration(kUploadIdleLimit)
                                   : std::chrono::steady_clock::duration(
                                         std::max<std::chrono::seconds>(kUploadIdleLimit, limits_.keepUnfinished));
    if (!upload.finished && !upload.busy && now - upload.lastActivity > limit) {
      // The iterator moves on before the entry is erased, because erasing from a map makes the
      // iterator to that entry invalid.
      DropUpload(it++);
    } else {
      ++it;
    }
  }
}

// Makes sure one more upload may start, dropping at most one idle upload for it. With a client
// limit of 4, a client that has 4 unfinished uploads loses its own longest idle one; when only the
// total is reached, the longest idle upload of any client goes. If none has been idle beyond
// idleUploadTime, the new upload is refused.
bool UploadStore::MakeRoomForUpload(const std::string& client, Refusal& refusal) {
  size_t unfinished = 0;
  size_t ofClient = 0;
  for (const auto& upload : uploads_) {
    if (upload.second.finished) continue;
    ++unfinished;
    if (upload.second.client == client) ++ofClient;
  }
  // The client's limit is looked at first: dropping one of its own uploads lowers the total as
  // well, so one removal serves both limits.
  const bool clientFull = ofClient >= limits_.maxClientUploads;
  if (!clientFull && unfinished < limits_.maxUnfinishedUploads) return true;
  // The upload idle for the longest time, of this client when its own count is the one reached:
  // a client that abandoned uploads gets its room back, another client's upload in progress is
  // not taken for it.
  const auto now = std::chrono::steady_clock::now();
  auto oldest = uploads_.end();
  for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
    const Upload& upload = it->second;
    if (upload.finished || upload.busy || (clientFull && upload.client != client)) continue;
    if (now - upload.lastActivity <= limits_.idleUploadTime) continue;
    if (oldest == uploads_.end() || upload.lastActivity < oldest->second.lastActivity) oldest = it;
  }
  if (oldest != uploads_.end()) {
    DropUpload(oldest);
    return true;
  }
  const auto idleSeconds = static_cast<uint64_t>(limits_.idleUploadTime.count());
  refusal = clientFull ? refusals::TooManyClientUploads(client, ofClient, idleSeconds)
                       : refusals::TooManyUploads(unfinished, idleSeconds);
  return false;
}

// Drops idle uploads, the longest idle first, until `needed` bytes fit. Each round removes one
// upload, so the loop ends; when no candidate is left it returns false, and what was dropped until
// then stays dropped. `keep` is the upload that asks for the room.
bool UploadStore::MakeRoomForBytes(uint64_t needed, const std::string& keep) {
  const auto now = std::chrono::steady_clock::now();
  // The std::min keeps the unsigned subtraction from wrapping when more is held than the limit
  // allows: with a limit of 1000 and 1200 bytes held, 0 are left and not a huge number.
  while (needed > limits_.maxUnfinishedSize - std::min(limits_.maxUnfinishedSize, UnfinishedBytes())) {
    // The upload that progressed least recently, idle beyond idleUploadTime: uploads that go on
    // never take each other's room, one left behind (also one loaded at start) gives it back.
    auto oldest = uploads_.end();
    for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
      const Upload& upload = it->second;
      // An upload without accepted bytes would free nothing, so it is passed over.
      if (upload.finished || upload.busy || it->first == keep || upload.bytes == 0) continue;
      if (now - upload.lastActivity <= limits_.idleUploadTime) continue;
      if (oldest == uploads_.end() || upload.lastActivity < oldest->second.lastActivity) oldest = it;
    }
    if (oldest == uploads_.end()) return false;
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - oldest->second.lastActivity);
    Warn("forgetting the unfinished upload " + oldest->first + " (" + oldest->second.name + ", " +
         std::to_string(oldest->second.bytes) + " bytes), idle for " + std::to_string(idle.count()) +
         " s, to make room within " + std::to_string(limits_.maxUnfinishedSize) + " bytes (-max-unfinished-size)");
    DropUpload(oldest);
  }
  return true;
}

// The bytes held against the quota: those reported through HoldElsewhere, the accepted chunks, and
// what chunks on their way have reserved in `pending`.
uint64_t UploadStore::UnfinishedBytes() const {
  uint64_t held = elsewhere_.load();
  for (const auto& upload : uploads_) {
    if (!upload.second.finished) held += upload.second.bytes + upload.second.pending;
  }
  return held;
}

// Checks a chunk before its bytes are read and marks its upload busy, so that a second chunk of
// the same upload is refused until EndChunk. The bytes themselves are written without the mutex,
// with the ticket telling where they go. The quota is only tested here; Reserve takes it as the
// bytes arrive. Each successful call needs its EndChunk, or the upload stays busy and is never
// forgotten for being idle.
bool UploadStore::BeginChunk(const ChunkParams& params, ChunkTicket& ticket, Refusal& refusal) {
  auto refuse = [&refusal](Refusal why) {
    refusal = std::move(why);
    return false;
  };
  if (params.length > limits_.maxChunkLength) return refuse(refusals::ChunkTooLong(params.length, limits_.maxChunkLength));
  if (params.chunkCount > limits_.maxChunkCount) {
    return refuse(refusals::TooManyChunks(params.chunkCount, limits_.maxChunkCount));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto quotaLeft = [&] {
    return limits_.maxUnfinishedSize - std::min(limits_.maxUnfinishedSize, UnfinishedBytes());
  };
  if (params.chunk == 0) {
    if (!params.id.empty()) return refuse(refusals::IdOnFirstChunk());
    if (params.length > limits_.maxFileSize) return refuse(refusals::FileTooLarge(limits_.maxFileSize));
    if (!params.contentHash.empty()) {
      if (params.size > limits_.maxFileSize) return refuse(refusals::FileTooLarge(limits_.maxFileSize));
      // With the hash the whole size is announced too, so a first chunk longer than the file, or
      // an only chunk that is not the whole file, is refused before anything is stored.
      if (params.length > params.size || (params.chunkCount == 1 && params.length != params.size)) {
        return refuse(refusals::SizeNotAddingUp(params.size));
      }
    }
    // The hash state is made before any room is made, so that a lack of memory does not cost
    // another upload its place.
    HashState hash = NewHashState();
    if (!hash) return refuse(refusals::OutOfMemory("not enough memory for the upload"));
    ForgetIdleUploads();
    if (!MakeRoomForUpload(params.client, refusal)) return false;
    if (params.length > quotaLeft() && !MakeRoomForBytes(params.length, std::string())) {
      return refuse(refusals::UnfinishedQuota(limits_.maxUnfinishedSize));
    }
    const std::string id = NewUploadId();
    // The part is created before the map entry, so a failure here leaves no entry to undo.
    if (!storage_.CreatePart(id, refusal)) return false;
    Upload upload;
    upload.name = params.name;
    upload.client = params.client;
    upload.chunkCount = params.chunkCount;
    upload.busy = true;
    upload.lastActivity = std::chrono::steady_clock::now();
    upload.contentHash = params.contentHash;
    upload.size = params.size;
    upload.firstLength = params.length;
    uploads_.emplace(id, std::move(upload));
    ticket = ChunkTicket();
    ticket.id = id;
    ticket.name = params.name;
    ticket.length = params.length;
    ticket.first = true;
    ticket.last = params.chunkCount == 1;
    // The ticket holds the hash state while the chunk is being written; the upload gets it in
    // EndChunk, when the bytes are known to be stored.
    ticket.hashState = std::move(hash);
    return true;
  }

  if (params.id.empty()) return refuse(refusals::IdMissing());
  const auto it = uploads_.find(params.id);
  if (it == uploads_.end()) return refuse(refusals::UploadUnknown(params.id));
  Upload& upload = it->second;
  // The chunk accepted last, sent again by a client that did not get the answer.
  const bool resend = upload.nextChunk > 0 && params.chunk + 1 == upload.nextChunk &&
                      params.length == upload.lastLength && upload.name == params.name &&
                      upload.chunkCount == params.chunkCount;
  // A finished upload still answers its last chunk sent again, for a client that lost the final
  // answer; any other chunk for it is refused.
  if (upload.finished && !resend) return refuse(refusals::UploadComplete(params.id));
  if (upload.name != params.name) return refuse(refusals::UploadMismatch("the file name does not match the upload's"));
  if (upload.chunkCount != params.chunkCount) {
    return refuse(refusals::UploadMismatch("the chunk count does not match the upload's (" +
                                           std::to_string(upload.chunkCount) + ")"));
  }
  if (upload.busy) return refuse(refusals::UploadBusy());
  ticket = ChunkTicket();
  ticket.id = params.id;
  ticket.name = upload.name;
  ticket.length = params.length;
  if (resend) {
    upload.busy = true;
    if (!upload.finished) upload.lastActivity = std::chrono::steady_clock::now();
    // The chunk sent again starts where the last accepted one did: with 300 bytes held and a last
    // length of 100, at offset 200. The ticket carries no hash state, as these bytes are already
    // in the upload's hash.
    ticket.offset = upload.bytes - upload.lastLength;
    ticket.last = upload.finished;
    ticket.resend = true;
    ticket.finished = upload.finished;
    return true;
  }
  if (params.chunk != upload.nextChunk) return refuse(refusals::ChunkOutOfOrder(params.chunk, upload.nextChunk));
  if (!upload.contentHash.empty()) {
    if (!params.contentHash.empty() && (params.contentHash != upload.contentHash || params.size != upload.size)) {
      return refuse(refusals::UploadMismatch("the size and hash do not match the upload's"));
    }
    const bool lastChunk = params.chunk + 1 == upload.chunkCount;
    // Comparing with what remains keeps `bytes` from passing `size`, on which the subtraction
    // relies. For a size of 250 with 200 bytes held, a last chunk must have exactly 50 bytes: 60
    // fails the first test, 40 the second.
    if (params.length > upload.size - upload.bytes || (lastChunk && upload.bytes + params.length != upload.size)) {
      return refuse(refusals::SizeNotAddingUp(upload.size));
    }
  } else if (!params.contentHash.empty()) {
    return refuse(refusals::UploadMismatch("the size and hash are announced on the first chunk only"));
  }
  if (params.length > limits_.maxFileSize - upload.bytes) return refuse(refusals::FileTooLarge(limits_.maxFileSize));
  if (params.length > quotaLeft() && !MakeRoomForBytes(params.length, params.id)) {
    return refuse(refusals::UnfinishedQuota(limits_.maxUnfinishedSize));
  }
  // The chunk is hashed into a copy. If its write fails, the upload still has the state from
  // before it, and the same chunk can be sent again.
  HashState hash = CopyHashState(upload.hashState);
  if (!hash) return refuse(refusals::OutOfMemory("not enough memory for the upload"));
  upload.busy = true;
  upload.lastActivity = std::chrono::steady_clock::now();
  ticket.offset = upload.bytes;
  ticket.last = params.chunk + 1 == upload.chunkCount;
  ticket.hashState = std::move(hash);
  return true;
}

// Counts a chunk's bytes against the quota while they arrive. `bytes` is the chunk's total so far,
// not an increment: with 100 pending, a length of 200 and `bytes` of 250, the wanted total is 200,
// so 100 more are asked for and `pending` becomes 200. A smaller total than before changes
// nothing.
bool UploadStore::Reserve(const ChunkTicket& ticket, uint64_t bytes, Refusal& refusal) {
  // A chunk sent again adds no bytes, as its first sending was counted already.
  if (ticket.resend) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = uploads_.find(ticket.id);
  // With the upload gone there is nothing to count for; EndChunk reports the loss.
  if (it == uploads_.end()) return true;
  const uint64_t wanted = std::min(bytes, ticket.length);
  if (wanted <= it->second.pending) return true;
  const uint64_t more = wanted - it->second.pending;
  if (more > limits_.maxUnfinishedSize - std::min(limits_.maxUnfinishedSize, UnfinishedBytes()) &&
      !MakeRoomForBytes(more, ticket.id)) {
    refusal = refusals::UnfinishedQuota(limits_.maxUnfinishedSize);
    return false;
  }
  it->second.pending = wanted;
  return true;
}

// Ends what BeginChunk began. A chunk that was not written leaves the counters and the hash state
// alone, so the client can send it again; if it was the first, the whole upload goes. A written
// chunk moves the upload on, and the last one leads to Finish.
bool UploadStore::EndChunk(const ChunkTicket& ticket, bool written, Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = uploads_.find(ticket.id);
  if (it == uploads_.end()) return false;
  Upload& upload = it->second;
  upload.busy = false;
  // The reservation is dropped before the length is added to `bytes`, all under one lock, so no
  // other thread sees the chunk counted twice or not at all.
  upload.pending = 0;
  if (ticket.resend) return true;
  upload.lastActivity = std::chrono::steady_clock::now();
  if (!written) {
    if (ticket.first) DropUpload(it);
    return true;
  }
  upload.bytes += ticket.length;
  upload.lastLength = ticket.length;
  ++upload.nextChunk;
  upload.hashState = ticket.hashState;
  // Set before the state is written, since WritePartialState stores this time and LoadPartials
  // reckons the age from it.
  upload.lastActivityUtc = std::chrono::system_clock::now();
  if (!ticket.last) {
    if (!upload.contentHash.empty()) WritePartialState(ticket.id, upload);
    return true;
  }
  return Finish(ticket, it, refusal);
}

// Turns the part into a finished upload; called with mutex_ held. The hash is compared before the
// storage is touched, and a file that differs from the announced hash is dropped whole, as there
// is no telling which chunk was wrong. After a failure `it` is no longer valid.
bool UploadStore::Finish(const ChunkTicket& ticket, UploadMap::iterator it, Refusal& refusal) {
  Upload& upload = it->second;
  const std::string digest = upload.hashState ? HashHex(upload.hashState) : std::string();
  if (!upload.contentHash.empty() && digest != upload.contentHash) {
    refusal = refusals::HashMismatch(digest, upload.contentHash);
    DropUpload(it);
    return false;
  }
  // Held once as its content where the storage shares contents, as the content already held
  // when there is one.
  const std::string key = digest.empty() || !storage_.SharesContents() ? std::string() : ContentKey(digest, upload.bytes);
  bool shared = false;
  int error = 0;
  if (!storage_.Finish(ticket.id, ticket.name, key, shared, error)) {
    refusal = refusals::StorageError("store the finished file", error);
    DropUpload(it);
    return false;
  }
  if (shared) {
    // If the content was held already, emplace leaves its entry as it is, and the bytes still
    // count once in the cache.
    contents_.emplace(key, upload.bytes);
  } else {
    contents_.erase(key);  // gone, or no more links: this upload holds its own copy
  }
  storage_.RemovePartState(ticket.id);
  upload.finished = true;
  upload.hashState.reset();
  upload.content = shared ? key : std::string();
  upload.lastUse = std::chrono::system_clock::now();
  // The new upload is named as the one to keep, because no job can refer to it yet and it could
  // otherwise be removed to make room.
  EnforceCacheSize(ticket.id);
  return true;
}

// Changes only the counter, without mutex_ and without testing the limit; a caller that must stay
// within the quota asks QuotaLeft first. What is added here has to be given back through
// ReleaseElsewhere in the same amount.
void UploadStore::HoldElsewhere(uint64_t bytes) { elsewhere_ += bytes; }

void UploadStore::ReleaseElsewhere(uint64_t bytes) { elsewhere_.fetch_sub(bytes); }

// A snapshot: the value can change as soon as the mutex is released.
uint64_t UploadStore::QuotaLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limits_.maxUnfinishedSize - std::min(limits_.maxUnfinishedSize, UnfinishedBytes());
}

bool UploadStore::IdInUse(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_.count(id) != 0 || storage_.UploadExists(id);
}

// Takes in a file that was put together outside the chunk path, under the id its part already has.
// The caller vouches for digest and size, which are not checked here. When the storage fails, the
// part is not removed here, unlike in Finish. `content` receives the key of the shared content, or
// nothing when the upload has its own copy.
bool UploadStore::AdoptAssembled(const std::string& id, const std::string& name, const std::string& digest,
                                 uint64_t size, std::string& content, Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (uploads_.count(id) != 0) {
    refusal = refusals::InternalError("the list's id is taken by an upload");
    return false;
  }
  const std::string key = storage_.SharesContents() ? ContentKey(digest, size) : std::string();
  bool shared = false;
  int error = 0;
  if (!storage_.Finish(id, name, key, shared, error)) {
    refusal = refusals::StorageError("store the finished file", error);
    return false;
  }
  if (shared) {
    contents_.emplace(key, size);
  } else {
    contents_.erase(key);
  }
  storage_.RemovePartState(id);
  Upload upload;
  upload.name = name;
  upload.bytes = size;
  upload.finished = true;
  upload.lastActivity = std::chrono::steady_clock::now();
  upload.content = shared ? key : std::string();
  upload.lastUse = std::chrono::system_clock::now();
  uploads_.emplace(id, std::move(upload));
  content = shared ? key : std::string();
  EnforceCacheSize(id);
  return true;
}

// Answers whether a file needs to be sent. A held content of the same hash and size becomes a new
// finished upload without any bytes sent; otherwise an unfinished upload with the same name, hash,
// size and chunking is offered for going on.
LookupAnswer UploadStore::Lookup(const LookupParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  LookupAnswer answer;
  answer.name = params.name;
  const std::string key = ContentKey(params.contentHash, params.size);
  const auto held = contents_.find(key);
  if (held != contents_.end()) {
    const std::string id = NewUploadId();
    int error = 0;
    // The new upload shares the content's bytes, which CacheBytesLocked counts once, so the cache
    // does not grow and its limit need not be enforced here.
    if (storage_.LinkContent(key, id, params.name, error)) {
      Upload upload;
      upload.name = params.name;
      upload.bytes = params.size;
      upload.finished = true;
      upload.lastActivity = std::chrono::steady_clock::now();
      upload.content = key;
      upload.lastUse = std::chrono::system_clock::now();
      uploads_.emplace(id, std::move(upload));
      answer.state = LookupAnswer::State::kComplete;
      answer.id = id;
      return answer;
    }
    // Gone, or no more links: the file is uploaded again, and held again when it is.
    if (error == ENOENT) contents_.erase(held);
    // EMLINK means that the file has as many links as the file system allows. The content is still
    // good for its present holders, so it stays in the map and the file is sent again.
    if (error != ENOENT && error != EMLINK) Warn("cannot make an upload of a held content: " + std::string(std::strerror(error)));
  }
  auto found = uploads_.end();
  for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
    const Upload& upload = it->second;
    if (upload.finished || upload.busy || upload.contentHash != params.contentHash || upload.size != params.size ||
        upload.name != params.name || upload.firstLength != params.length || upload.chunkCount != params.chunkCount) {
      continue;
    }
    // Among several matches the one furthest along wins, as it leaves the least to send. Its
    // nextChunk is the index to go on from: after chunks 0 and 1 the answer is 2.
    if (found == uploads_.end() || upload.nextChunk > found->second.nextChunk) found = it;
  }
  if (found != uploads_.end()) {
    // A question is no progress: an upload that only questions keep asking about stays idle,
    // and gives its room to a new upload like any other (its client's next chunk then gets 404
    // and the next question "none").
    answer.state = LookupAnswer::State::kPartial;
    answer.id = found->first;
    answer.chunk = found->second.nextChunk;
  }
  return answer;
}

bool UploadStore::IsFinished(const std::string& id, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = uploads_.find(id);
  return it != uploads_.end() && it->second.finished && it->second.name == name;
}

std::string UploadStore::LinkPath(const std::string& id, const std::string& name) {
  return "/files/" + id + "/" + PercentEncode(name);
}

std::optional<std::string> UploadStore::ResolveLink(const std::string& link, int port) const {
  static const std::string kScheme = "http://";
  if (link.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  const size_t pathStart = link.find('/', kScheme.size());
  if (pathStart == std::string::npos) return std::nullopt;
  const std::string authority = link.substr(kScheme.size(), pathStart - kScheme.size());
  const std::string portSuffix = ":" + std::to_string(port);
  // An authority no longer than the port suffix has no host. In a URL, '@' ends the user part and
  // '?' or '#' ends the authority, so with one of them the port found at the end might not be the
  // one a client would connect to.
  if (authority.size() <= portSuffix.size() ||
      authority.compare(authority.size() - portSuffix.size(), portSuffix.size(), portSuffix) != 0 ||
      authority.find_first_of("@?#") != std::string::npos) {
    return std::nullopt;
  }
  static const std::string kFiles = "/files/";
  const std::string path = link.substr(pathStart);
  if (path.compare(0, kFiles.size(), kFiles) != 0) return std::nullopt;
  const size_t idEnd = path.find('/', kFiles.size());
  if (idEnd == std::string::npos) return std::nullopt;
  const std::string id = path.substr(kFiles.size(), idEnd - kFiles.size());
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = uploads_.find(id);
  // The path is built anew from the stored name and compared whole, so a link with a query,
  // another name or a name encoded in another way does not match.
  if (it == uploads_.end() || !it->second.finished || LinkPath(id, it->second.name) != path) {
    return std::nullopt;
  }
  return id;
}

std::optional<StoredFile> UploadStore::LinkedFile(const std::string& link, int port) const {
  const std::optional<std::string> id = ResolveLink(link, port);
  if (!id) return std::nullopt;
  // ResolveLink has released the mutex, which cannot be locked twice by one thread, so the upload
  // may have gone in between and is looked up again.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = uploads_.find(*id);
  if (it == uploads_.end() || !it->second.finished) return std::nullopt;
  return StoredFile{*id, it->second.name, it->second.bytes, storage_.FinishedLocation(*id, it->second.name)};
}

// Protects uploads from removal while a job that names them is not yet, or no longer, covered by
// the references callback. All ids are tested before the first is counted, so a refusal leaves no
// pin behind. An id listed twice is pinned twice; Unpin must get the same list.
bool UploadStore::Pin(const std::vector<std::string>& ids, Refusal& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The links were checked, but the uploads they name may have gone since: the job would name
  // files the server no longer holds.
  for (const std::string& id : ids) {
    const auto it = uploads_.find(id);
    if (it == uploads_.end() || !it->second.finished) {
      refusal = refusals::LinkUnknown("the upload " + id + " that the job names is no longer held");
      return false;
    }
  }
  for (const std::string& id : ids) ++pinned_[id];
  return true;
}

void UploadStore::Unpin(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::system_clock::now();
  for (const std::string& id : ids) {
    const auto pin = pinned_.find(id);
    // The entry has to go at zero, because Referenced would otherwise still list the id, and the
    // callers test for its presence and not for its count.
    if (pin != pinned_.end() && --pin->second == 0) pinned_.erase(pin);
    const auto it = uploads_.find(id);
    // The keep time starts again when the pin is released, so the next sweep does not take an
    // upload that was in use until now.
    if (it != uploads_.end()) it->second.lastUse = now;
  }
}

// Removes the given uploads at once, without waiting for keepUnreferenced, unless a job or a pin
// still names them. Unfinished and unknown ids are passed over.
void UploadStore::RemoveUnreferenced(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::map<std::string, size_t> referenced = Referenced();
  for (const std::string& id : ids) {
    const auto it = uploads_.find(id);
    if (it != uploads_.end() && it->second.finished && referenced.count(id) == 0) RemoveFinished(it);
  }
}

// Joins the ids from the callback with the pinned ones. The callback runs with mutex_ held, so it
// must not call a method of this store that locks it, which would block forever.
std::map<std::string, size_t> UploadStore::Referenced() const {
  std::map<std::string, size_t> referenced = references_ ? references_() : std::map<std::string, size_t>();
  for (const auto& pin : pinned_) referenced[pin.first] += pin.second;
  return referenced;
}

void UploadStore::RemoveFinished(UploadMap::iterator it) {
  storage_.RemoveFinished(it->first, it->second.name);
  // Copied because erasing the entry destroys the string, while the content can be judged only
  // after this upload's own file is gone from the storage.
  const std::string content = it->second.content;
  uploads_.erase(it);
  // The content goes once no upload holds it.
  if (!content.empty() && storage_.ContentUsers(content) <= 0) {
    storage_.RemoveContent(content);
    contents_.erase(content);
  }
}

void UploadStore::RemoveUnheldContents() {
  for (auto it = contents_.begin(); it != contents_.end();) {
    // An upload removed by hand leaves its content with no other holder.
    const long long users = storage_.ContentUsers(it->first);
    if (users <= 0) {
      // Zero users means the storage holds the content for nobody, so it is removed. A negative
      // count is no count of holders: the entry is only forgotten, and the storage is not asked to
      // remove anything.
      if (users == 0) storage_.RemoveContent(it->first);
      it = contents_.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts a shared content once, however many uploads hold it: three uploads of one content of 100
// bytes add 100, while three with their own copies add 300. Unfinished bytes are included.
uint64_t UploadStore::CacheBytesLocked() const {
  uint64_t bytes = UnfinishedBytes();
  for (const auto& content : contents_) bytes += content.second;
  for (const auto& upload : uploads_) {
    if (upload.second.finished && upload.second.content.empty()) bytes += upload.second.bytes;
  }
  return bytes;
}

uint64_t UploadStore::CacheBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CacheBytesLocked();
}

// Removes finished uploads, the least recently used first, until the cache fits; a limit of 0
// means none. Uploads that are referenced or named by `keep` stay even if the cache then remains
// too large. Removing one of several holders of a content frees nothing, so the loop may have to
// take the others too before the size falls.
void UploadStore::EnforceCacheSize(const std::string& keep) {
  if (limits_.maxCacheSize == 0) return;
  const std::map<std::string, size_t> referenced = Referenced();
  while (CacheBytesLocked() > limits_.maxCacheSize) {
    auto oldest = uploads_.end();
    for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
      if (!it->second.finished || it->first == keep || referenced.count(it->first) != 0) continue;
      if (oldest == uploads_.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    if (oldest == uploads_.end()) return;
    Warn("removing the upload " + oldest->first + " (" + oldest->second.name + ", " +
         std::to_string(oldest->second.bytes) + " bytes), used least recently, to keep the cache within " +
         std::to_string(limits_.maxCacheSize) + " bytes (-max-cache-size)");
    RemoveFinished(oldest);
  }
}

// Removes what has been unreferenced for the keep time, then contents without holders, and
// enforces the cache size last, so that no upload is removed for space the first two steps give
// back. The bytes reported are the uploads' sizes, which can exceed the disk space freed when
// contents are shared.
void UploadStore::Sweep() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::map<std::string, size_t> referenced = Referenced();
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  uint64_t removedBytes = 0;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    const Upload& upload = it->second;
    if (upload.finished && referenced.count(it->first) == 0 && now - upload.lastUse >= limits_.keepUnreferenced) {
      ++removed;
      removedBytes += upload.bytes;
      RemoveFinished(it++);
    } else {
      ++it;
    }
  }
  if (removed != 0) {
    Warn("removed " + std::to_string(removed) + " uploads (" + std::to_string(removedBytes) +
         " bytes) that no stored job names, unused for longer than -keep-unreferenced-hours");
  }
  RemoveUnheldContents();
  EnforceCacheSize(std::string());
}

// Sweeps at a quarter of the keep time, held between 1 and 60 seconds: 24 hours would give 6 hours
// and so become 60 seconds, and a keep time of zero gives 1 second.
void UploadStore::SweepLoop() {
  // Often enough that an upload outlives its keep time by at most a quarter of it (and a minute).
  const auto interval = std::clamp<std::chrono::milliseconds>(limits_.keepUnreferenced / 4,
                                                              std::chrono::seconds(1), std::chrono::seconds(60));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closing_) {
    if (sweepWake_.wait_for(lock, interval, [this] { return closing_; })) break;
    // Sweep locks the mutex itself, so it is released around the call. A stop requested meanwhile
    // is seen by the loop's condition before the next wait.
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

}  // namespace velqel
