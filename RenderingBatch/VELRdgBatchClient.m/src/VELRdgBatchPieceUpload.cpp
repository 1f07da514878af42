// Uploads in pieces; see VELRdgBatchPieceUpload.h.
//
// One upload goes in rounds. A round opens the list (or finds it again), sends its entries in
// batches and, as each batch's answer names the pieces the server lacks, hands them to the
// senders: a few threads, each with a connection of its own, that read a piece, check it still
// hashes as its entry says, compress it and post it. The upload's thread meanwhile reports
// progress and watches for cancellation. When every piece went, it asks for the assembly. A
// list the server forgot (a restart without its state, 404) or an assembly that still lacks
// pieces (409, another client was receiving them) starts another round, at most
// kMostRounds times; each round's entries answers name again what is lacking.
//
// The file is cut on a thread of its own (on several threads, CutFile, in windows from the file's
// start, while another thread computes the whole hash), and the list is opened without a count
// at once: each window's pieces go as a batch of entries as soon as they are cut, so the first
// pieces are on the wire while the rest of the file is still being cut. A round that starts after
// the cut ended opens the list with its count and whole hash (found again, or a finished content);
// a list opened without them is told the whole hash with the first batch after the cut, and the
// hash cache keeps the file's record as soon as it is cut, so that a send started again finds it.
// With the hash cache, an unchanged file is not read at all, and a file that only grew is cut
// and hashed from its last recorded piece on.
// The hash state is kept in the hash cache as its bytes, which needs its layout.
#define XXH_STATIC_LINKING_ONLY
#include "VELRdgBatchPieceUpload.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <xxhash.h>
// The hash on the best instructions of the processor it runs on (AVX2 where there is AVX2), as
// the content hash of the chunked uploads takes it.
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#endif

#include "HostFramework/VELHttpClient.h"
#include "HostFramework/VELSystem.h"
#include "VELRdgBatchHashCache.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchPieceCutter.h"
#include "VELRdgBatchUploadExtension.h"
#include "VELRdgBatchUtilities.h"
#include "velqel/WireText.h"

namespace lre {
namespace utilities {
namespace client {

namespace {

namespace wire = velqel::wire;
using Kind = VELRdgBatchFailure::Kind;

// Attempts of one request when no answer comes (a server restarting), a pause apart.
constexpr int kAttempts = 10;
constexpr unsigned kPauseMs = 500;
// Rounds after the first: a list forgotten, or pieces another client was receiving.
constexpr int kMostRounds = 3;
constexpr unsigned kRoundPauseMs = 200;
// Entries per batch: the first pieces go a few milliseconds after the list is opened.
constexpr size_t kBatchEntries = 1024;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Buffer {
 public:
  ~Buffer() { VELHttpClient::ReleaseBuffer(data_); }
  char** out() { return &data_; }
  const char* get() const { return data_; }

 private:
  char* data_ = nullptr;
};

// One answer, or none.
struct Answer {
  int transportCode = 0;  // 0 when an answer came
  int status = 0;
  std::string code;    // VELQel-Refusal
  std::string reason;  // first line of a text/plain body
  nlohmann::json body;  // a JSON body, else null
  std::string peer;
  std::optional<std::string> extensions;  // VELQel-Extensions, when the answer had it
  std::optional<std::string> codecs;      // VELQel-Codecs
  bool ok() const { return transportCode == 0 && status >= 200 && status < 300; }
};

// A connection to the server, used by one thread.
class Connection {
 public:
  Connection(const PieceUploadSettings& settings) : transport_(nullptr, 1, 1) {
    urlStart_ = "http://" + wire::UrlHost(settings.host) + ":" + std::to_string(settings.port);
  }

  // Posts `body` to `target`, again after a pause while no answer comes (at most kAttempts
  // times), and not again once `stop` is set (the request in flight is then given up).
  Answer Post(const std::string& target, const char* body, size_t length, const char* mime,
              const std::atomic<bool>* stop) {
    Answer answer;
    if (stop != nullptr) {
      transport_.SetTransferCallback([stop](size_t, size_t) { return !stop->load(std::memory_order_relaxed); });
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        if (stop != nullptr && stop->load()) break;
        VELSleep(kPauseMs);
      }
      const std::string url = urlStart_ + target;
      int code = transport_.OpenRequest("POST", url.c_str(), VELHttpClient::kKeepConnection, 0);
      if (code == 0) code = transport_.AddHeaders("Cache-control: no-cache\r\n", VELHttpClient::kCoalesceWithComma);
      if (code == 0 && mime != nullptr) {
        code = transport_.AddHeaders((std::string("Content-Type: ") + mime + "\r\n").c_str(),
                                     VELHttpClient::kCoalesceWithComma);
      }
      if (code == 0) code = transport_.SendData(body, length);
      answer.transportCode = code;
      if (code == 0 || code == VELHttpClient::kErrorCancelled || code == VELHttpClient::kErrorAnswerTooLarge ||
          code == VELHttpClient::kErrorAnswerHeaderTooLarge) {
        break;
      }
    }
    if (stop != nullptr) transport_.SetTransferCallback(nullptr);
    if (answer.transportCode != 0) return answer;
    Buffer status;
    size_t statusLength = 0;
    if (transport_.QueryInfo(status.out(), &statusLength, 0, VELHttpClient::kStatusCode, nullptr) == 0 &&
        status.get() != nullptr) {
      answer.status = std::atoi(status.get());
    }
    Buffer refusal;
    size_t refusalLength = 0;
    if (transport_.QueryHeader(wire::kRefusalHeader, refusal.out(), &refusalLength) == 0 && refusal.get() != nullptr) {
      answer.code = refusal.get();
    }
    Buffer extensions;
    size_t extensionsLength = 0;
    if (transport_.QueryHeader(wire::kExtensionsHeader, extensions.out(), &extensionsLength) == 0 &&
        extensions.get() != nullptr) {
      answer.extensions = extensions.get();
    }
    Buffer codecs;
    size_t codecsLength = 0;
    if (transport_.QueryHeader(wire::kCodecsHeader, codecs.out(), &codecsLength) == 0 && codecs.get() != nullptr) {
      answer.codecs = codecs.get();
    }
    Buffer peer;
    size_t peerLength = 0;
    if (transport_.QueryInfo(peer.out(), &peerLength, 0, VELHttpClient::kPeerAddress, nullptr) == 0 &&
        peer.get() != nullptr) {
      answer.peer = peer.get();
    }
    Buffer type;
    size_t typeLength = 0;
    const std::string contentType =
        transport_.QueryInfo(type.out(), &typeLength, 0, VELHttpClient::kContentType, nullptr) == 0 && type.get()
            ? type.get()
            : "";
    Buffer text;
    size_t textLength = 0;
    if (transport_.ReadResponse(&textLength, text.out()) == 0 && text.get() != nullptr && textLength > 0) {
      if (contentType.compare(0, 16, "application/json") == 0) {
        answer.body = nlohmann::json::parse(text.get(), text.get() + textLength, nullptr, false);
        if (answer.body.is_discarded()) answer.body = nlohmann::json();
      } else if (contentType.compare(0, 10, "text/plain") == 0) {
        const char* const end = static_cast<const char*>(std::memchr(text.get(), '\n', textLength));
        answer.reason.assign(text.get(), end != nullptr ? static_cast<size_t>(end - text.get()) : textLength);
        if (!answer.reason.empty() && answer.reason.back() == '\r') answer.reason.pop_back();
        if (answer.reason.size() > 500) answer.reason.resize(500);
      }
    }
    return answer;
  }

 private:
  VELHttpClient transport_;
  std::string urlStart_;
};

// The file's list: its pieces, whole hash and the hash state before its last piece.
struct PieceList {
  std::vector<FilePiece> pieces;
  std::string wholeHash;
  std::string stateBeforeLast;
  uint64_t bytesRead = 0;
};

struct StateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};
using State = std::unique_ptr<XXH3_state_t, StateDeleter>;

State NewState() {
  State state(XXH3_createState());
  if (!state) throw std::bad_alloc();
  XXH3_128bits_reset(state.get());
  return state;
}

// Hashes [from, to) of `file` into `state` on the calling thread; false when a read fails or
// `stop` is set.
bool HashRangeHere(const os::InputFile& file, XXH3_state_t* state, uint64_t from, uint64_t to,
                   const std::atomic<bool>* stop) {
  constexpr size_t kRead = size_t{1} << 20;
  std::unique_ptr<char[]> buffer(new char[kRead]);
  for (uint64_t at = from; at < to;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kRead, to - at));
    if (!file.ReadAt(at, buffer.get(), want)) return false;
    XXH3_128bits_update(state, buffer.get(), want);
    at += want;
  }
  return true;
}

// HashRangeHere, with the reads (copies out of the system's cache, the slower half) made by a few
// threads ahead of the hash, into a ring of blocks: the hash is sequential, the reads need not be.
bool HashRange(const os::InputFile& file, XXH3_state_t* state, uint64_t from, uint64_t to,
               const std::atomic<bool>* stop) {
  constexpr size_t kBlock = size_t{2} << 20;
  constexpr unsigned kSlots = 8;
  constexpr unsigned kReaders = 3;
  if (to - from < uint64_t{4} * kSlots * kBlock) return HashRangeHere(file, state, from, to, stop);
  const uint64_t blocks = (to - from + kBlock - 1) / kBlock;
  std::unique_ptr<char[]> ring(new char[kSlots * kBlock]);
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t hashed = 0;             // blocks hashed: block b may be read once b < hashed + kSlots
  std::vector<uint64_t> ready(kSlots, UINT64_MAX);  // the block each slot holds, read
  bool failed = false;
  const auto read = [&](unsigned reader) {
    for (uint64_t b = reader; b < blocks; b += kReaders) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return failed || b < hashed + kSlots; });
        if (failed) return;
      }
      const uint64_t at = from + b * kBlock;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, to - at));
      const bool ok = (stop == nullptr || !stop->load(std::memory_order_relaxed)) &&
                      file.ReadAt(at, ring.get() + (b % kSlots) * kBlock, want);
      const std::lock_guard<std::mutex> lock(mutex);
      if (!ok) failed = true;
      ready[b % kSlots] = b;
      changed.notify_all();
      if (!ok) return;
    }
  };
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < kReaders; ++r) {
    try {
      readers.emplace_back(read, r);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (readers.size() < kReaders) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      failed = true;
      changed.notify_all();
    }
    for (std::thread& thread : readers) thread.join();
    return HashRangeHere(file, state, from, to, stop);
  }
  bool ok = true;
  for (uint64_t b = 0; b < blocks && ok; ++b) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return failed || ready[b % kSlots] == b; });
      if (failed) ok = false;
    }
    if (!ok) break;
    const uint64_t at = from + b * kBlock;
    XXH3_128bits_update(state, ring.get() + (b % kSlots) * kBlock, static_cast<size_t>(std::min<uint64_t>(kBlock, to - at)));
    const std::lock_guard<std::mutex> lock(mutex);
    hashed = b + 1;
    changed.notify_all();
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!ok) failed = true;
    changed.notify_all();
  }
  for (std::thread& thread : readers) thread.join();
  return ok;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A hash of 32 lowercase hexadecimal digits; nothing for any other text.
std::optional<XXH128_hash_t> ReadHash(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  XXH128_hash_t hash{0, 0};
  for (size_t i = 0; i < 32; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    uint64_t& half = i < 16 ? hash.high64 : hash.low64;
    half = (half << 4) | static_cast<uint64_t>(digit);
  }
  return hash;
}

// The hash state kept in a record, restored; nothing when its bytes are not a state that a reset
// without seed and updates can have made (a record of another build of the hash, or spoiled):
// its counts index its buffers. The state points at the hash's default secret, an address of the
// process that kept it: the restored state points at this process's.
std::optional<State> RestoredState(const std::string& bytes, uint64_t hashedLength) {
  if (bytes.size() != sizeof(XXH3_state_t)) return std::nullopt;
  State state = NewState();
  const unsigned char* const secret = state->extSecret;
  const size_t secretLimit = state->secretLimit;
  const size_t stripesPerBlock = state->nbStripesPerBlock;
  std::memcpy(static_cast<void*>(state.get()), bytes.data(), sizeof(XXH3_state_t));
  XXH3_state_t& kept = *state;
  if (kept.useSeed != 0 || kept.seed != 0 || kept.secretLimit != secretLimit ||
      kept.nbStripesPerBlock != stripesPerBlock || kept.bufferedSize > sizeof(kept.buffer) ||
      kept.nbStripesSoFar >= kept.nbStripesPerBlock || kept.totalLen != hashedLength) {
    return std::nullopt;
  }
  kept.extSecret = secret;
  return state;
}

enum class Made { kMade, kChanged, kStopped };

// Takes pieces of the list as they are cut, in order.
using Publish = std::function<void(const std::vector<FilePiece>&)>;

// The first window of a cut that publishes, and the largest: the first pieces are known after a
// few milliseconds, later windows are long enough for every cutting thread. A window is at least
// two of the longest pieces, so that dropping its last piece (which the window's end may have
// cut short) leaves at least one.
constexpr uint64_t kFirstWindow = uint64_t{8} << 20;
constexpr uint64_t kLargestWindow = uint64_t{256} << 20;
static_assert(kFirstWindow >= 2 * kPieceMaximum, "a window holds more than one longest piece");

// CutFile of [from, size), in windows that each end with the start of their last piece, which the
// next window cuts again: every piece but the file's last is one the cut from `from` makes.
// Each window's pieces are appended to `pieces` and handed to `publish`.
CutStatus CutInWindows(const os::InputFile& file, uint64_t from, uint64_t size, unsigned threads,
                       const std::atomic<bool>* stop, std::vector<FilePiece>& pieces, const Publish& publish) {
  uint64_t window = kFirstWindow;
  for (uint64_t at = from; at < size;) {
    const uint64_t end = size - at > window ? at + window : size;
    std::vector<FilePiece> cut;
    const CutStatus status = CutFile(file, at, end, threads, stop, cut);
    if (status != CutStatus::kCut) return status;
    if (cut.empty()) return CutStatus::kShortRead;
    if (end < size) cut.pop_back();
    at = cut.empty() ? end : cut.back().offset + cut.back().length;
    if (end == size) at = size;
    pieces.insert(pieces.end(), cut.begin(), cut.end());
    publish(cut);
    window = std::min(window * 2, kLargestWindow);
  }
  return CutStatus::kCut;
}

// Cuts and hashes [from, size) of `file` after `pieces` (ending at `from`), with `state` holding
// the whole hash of the bytes before `from`; with `publish`, hands the pieces over as they are
// cut (those of `list` first).
Made CutAndHash(const os::InputFile& file, uint64_t from, uint64_t size, unsigned threads, State state,
                PieceList& list, const std::atomic<bool>* stop, const Publish& publish) {
  // The whole hash runs beside the cut up to where the last piece may start at the earliest,
  // and the rest after it, so that the state before the last piece can be kept.
  const uint64_t early = size > kPieceMaximum ? std::max(from, size - kPieceMaximum) : from;
  std::atomic<bool> hashed{false};
  bool hashOk = false;
  std::thread hasher;
  const auto hashEarly = [&] {
    hashOk = HashRange(file, state.get(), from, early, stop);
    hashed = true;
  };
  try {
    hasher = std::thread(hashEarly);
  } catch (const std::system_error&) {
    hashEarly();
  }
  CutStatus cut = CutStatus::kCut;
  if (publish) {
    if (!list.pieces.empty()) publish(list.pieces);
    cut = CutInWindows(file, from, size, threads, stop, list.pieces, publish);
  } else {
    cut = CutFile(file, from, size, threads, stop, list.pieces);
  }
  if (hasher.joinable()) hasher.join();
  if (cut == CutStatus::kStopped || (stop != nullptr && stop->load())) return Made::kStopped;
  if (cut != CutStatus::kCut || !hashOk || list.pieces.empty()) return Made::kChanged;
  const uint64_t lastStart = list.pieces.back().offset;
  if (!HashRange(file, state.get(), early, lastStart, stop)) return Made::kChanged;
  list.stateBeforeLast.assign(reinterpret_cast<const char*>(state.get()), sizeof(XXH3_state_t));
  if (!HashRange(file, state.get(), lastStart, size, stop)) return Made::kChanged;
  list.wholeHash = wire::ContentHashText(XXH3_128bits_digest(state.get()));
  list.bytesRead += 2 * (size - from);  // read once to cut and once to hash
  return Made::kMade;
}

// The list of `file` as `identity` has it, from the cache when a record fits.
Made MakeList(const os::InputFile& file, const os::FileIdentity& identity, const std::string& path,
              HashCache* cache, unsigned threads, PieceList& list, const std::atomic<bool>* stop,
              const Publish& publish) {
  list = PieceList();
  std::optional<HashCacheRecord> record;
  if (cache != nullptr) record = cache->Find(path);
  if (record && record->cutterVersion == kPieceCutterVersion && record->inode == identity.inode &&
      record->device == identity.device && !record->pieces.empty()) {
    std::vector<FilePiece> pieces;
    uint64_t offset = 0;
    bool readable = true;
    for (const HashCachePiece& piece : record->pieces) {
      const std::optional<XXH128_hash_t> hash = ReadHash(piece.hash);
      if (!hash || piece.length == 0) {
        readable = false;
        break;
      }
      pieces.push_back(FilePiece{offset, piece.length, *hash});
      offset += piece.length;
    }
    if (readable && offset == record->size) {
      if (record->size == identity.size && record->mtimeNs == identity.mtimeNs) {
        LogInfo("The hash cache knows %s: %zu pieces, nothing read", path.c_str(), pieces.size());
        list.pieces = std::move(pieces);
        list.wholeHash = record->wholeHash;
        list.stateBeforeLast = record->stateBeforeLastPiece;
        return Made::kMade;
      }
      if (identity.size > record->size && record->stateBeforeLastPiece.size() == sizeof(XXH3_state_t)) {
        // A file that grew: its recorded last piece must still hold the same bytes; the cut and
        // the whole hash go on from there.
        const FilePiece last = pieces.back();
        std::unique_ptr<char[]> bytes(new char[last.length]);
        std::optional<State> restored = RestoredState(record->stateBeforeLastPiece, last.offset);
        if (restored && file.ReadAt(last.offset, bytes.get(), last.length) &&
            XXH128_isEqual(XXH3_128bits(bytes.get(), last.length), last.hash)) {
          State state = std::move(*restored);
          pieces.pop_back();
          list.pieces = std::move(pieces);
          LogInfo("The hash cache knows %s up to byte %" PRIu64 ": reading from there on", path.c_str(), last.offset);
          list.bytesRead = last.length;
          return CutAndHash(file, last.offset, identity.size, threads, std::move(state), list, stop, publish);
        }
        LogInfo("The last recorded piece of %s changed: reading all of it", path.c_str());
      }
    }
  }
  if (record && cache != nullptr) cache->Forget(path);
  return CutAndHash(file, 0, identity.size, threads, NewState(), list, stop, publish);
}

// The list as it is being cut, shared by the cutting thread and the upload's.
class Cutting {
 public:
  void Publish(const std::vector<FilePiece>& more) {
    const std::lock_guard<std::mutex> lock(mutex_);
    pieces_.insert(pieces_.end(), more.begin(), more.end());
    changed_.notify_all();
  }
  // The cut ended: with kMade, `list` is the whole list.
  void Finish(Made made, PieceList list) {
    const std::lock_guard<std::mutex> lock(mutex_);
    made_ = made;
    if (made == Made::kMade) {
      pieces_ = std::move(list.pieces);
      wholeHash_ = std::move(list.wholeHash);
    }
    done_ = true;
    changed_.notify_all();
  }
  // Up to `most` pieces from `first`, waiting up to `ms` for one while the cut goes on; `done`
  // tells whether the cut has ended (then `made` how).
  std::vector<FilePiece> Next(uint64_t first, size_t most, unsigned ms, bool& done, Made& made) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_ || pieces_.size() > first; });
    done = done_;
    made = made_;
    std::vector<FilePiece> batch;
    if (first < pieces_.size()) {
      const uint64_t end = std::min<uint64_t>(pieces_.size(), first + most);
      batch.assign(pieces_.begin() + static_cast<ptrdiff_t>(first), pieces_.begin() + static_cast<ptrdiff_t>(end));
    }
    return batch;
  }
  // Waits for the end of the cut; false unless it made the list.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return made_ == Made::kMade;
  }
  // Waits for the first pieces or the end of the cut (a list from the hash cache comes whole);
  // true when the cut has ended.
  bool WaitFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ || !pieces_.empty(); });
    return done_;
  }
  // Once the cut made the list.
  uint64_t count() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pieces_.size();
  }
  std::string wholeHash() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return wholeHash_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FilePiece> pieces_;
  std::string wholeHash_;
  bool done_ = false;
  Made made_ = Made::kMade;
};

uint64_t Nanoseconds(std::chrono::steady_clock::duration duration) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

// The senders of one round. Pieces to send are queued by the upload's thread; a few compressing
// threads read each, check it still hashes as its entry says and compress it, and as many posting
// threads, each with a connection of its own, post the compressed pieces. A compressed piece
// waits for a poster in a short queue (one per poster at most), so that the next pieces are
// compressed while the current ones are on the wire and a poster that got its answer has the
// next body ready. With `aheadOff` each thread compresses a piece and then posts it, in turn.
class Senders {
 public:
  Senders(const PieceUploadSettings& settings, const os::InputFile& file, const std::string& listId, bool aheadOff)
      : settings_(settings), file_(file), listId_(listId), posters_(std::max(1u, settings.connections)) {
    if (settings.codec == PieceCodec::kZstd && settings.zstdAdapt)
      control_ = std::make_unique<ZstdLevelControl>(settings.zstdLevel);
    // In pairs of a compressing and a posting thread, so that any threads that started can send.
    struct Body {
      bool compressing;
      std::function<void()> run;
    };
    std::vector<Body> bodies;
    for (unsigned i = 0; i < posters_; ++i) {
      if (aheadOff) {
        bodies.push_back({false, [this] { SendInTurn(); }});
      } else {
        bodies.push_back({true, [this] { Compress(); }});
        bodies.push_back({false, [this] { PostReady(); }});
      }
    }
    const size_t enough = aheadOff ? 1 : 2;
    // Counted as running before they start, so that Wait never sees a thread that has not begun
    // as one that ended.
    running_ = static_cast<unsigned>(bodies.size());
    for (const Body& body : bodies) compressing_ += body.compressing ? 1 : 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
      try {
        threads_.emplace_back([this, body = bodies[i]] { Run(body.run, body.compressing); });
      } catch (const std::system_error&) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (size_t j = i; j < bodies.size(); ++j) {
          --running_;
          if (bodies[j].compressing) --compressing_;
        }
        ready_changed_.notify_all();
        if (i >= enough) break;
        // Not even one of each: those that started are stopped and waited for.
        stop_ = true;
        wake_.notify_all();
        lock.unlock();
        for (std::thread& thread : threads_) thread.join();
        throw;
      }
    }
  }
  ~Senders() {
    Stop();
    Finish();
  }

  void Add(uint64_t index, const FilePiece& piece) {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(index, piece);
    wake_.notify_one();
  }
  // No more pieces come.
  void Close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }
  void Stop() {
    stop_ = true;
    const std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
    ready_changed_.notify_all();
  }
  // Waits up to `ms` for every sender to end; true once they have.
  bool Wait(unsigned ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return running_ == 0; });
  }
  void Finish() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  enum class Outcome { kSent, kChanged, kListUnknown, kFailed };
  Outcome outcome() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
  }
  VELRdgBatchFailure failure() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  uint64_t sentBytes() const { return sentBytes_; }
  uint64_t bodyBytes() const { return bodyBytes_; }
  uint64_t piecesSent() const { return piecesSent_; }
  uint64_t bytesRead() const { return bytesRead_; }
  int zstdLevelMost() const { return zstdLevelMost_.load(); }

 private:
  // A piece read, checked and compressed, ready to be posted.
  struct Prepared {
    uint64_t index = 0;
    FilePiece piece;
    PieceCodec codec = PieceCodec::kNone;
    int level = 0;
    std::vector<char> body;
    size_t size = 0;
    uint64_t compressNs = 0;
  };

  // What a compressing thread keeps from piece to piece.
  struct Workspace {
    explicit Workspace(int level) : compressor(level), bytes(kPieceMaximum) {}
    PieceCompressor compressor;
    std::vector<char> bytes;
  };

  void End(Outcome outcome, VELRdgBatchFailure failure = VELRdgBatchFailure()) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (outcome_ == Outcome::kSent) {
        outcome_ = outcome;
        failure_ = std::move(failure);
      }
    }
    Stop();
  }

  void Run(const std::function<void()>& body, bool compressing) {
    try {
      body();
    } catch (const std::bad_alloc&) {
      VELRdgBatchFailure failure;
      failure.kind = Kind::kCompression;
      failure.reason = "out of memory";
      End(Outcome::kFailed, failure);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (compressing) {
      // The last compressing thread to end tells the posters that nothing more comes.
      --compressing_;
      ready_changed_.notify_all();
    }
    --running_;
    ended_.notify_all();
  }

  // The next piece of the queue; false when there is none to come or the senders stop.
  bool Take(uint64_t& index, FilePiece& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stop_ || closed_ || !queue_.empty(); });
    if (stop_ || queue_.empty()) return false;
    index = queue_.front().first;
    piece = queue_.front().second;
    queue_.pop_front();
    return true;
  }

  // Reads, checks and compresses `prepared`'s piece; false when the senders end (the file
  // changed since it was cut).
  bool Prepare(Workspace& space, Prepared& prepared) {
    const FilePiece& piece = prepared.piece;
    if (space.bytes.size() < piece.length) space.bytes.resize(piece.length);
    bytesRead_ += piece.length;
    // A piece that no longer hashes as its entry says: the file changed since it was cut.
    if (!file_.ReadAt(piece.offset, space.bytes.data(), piece.length) ||
        !XXH128_isEqual(XXH3_128bits(space.bytes.data(), piece.length), piece.hash)) {
      End(Outcome::kChanged);
      return false;
    }
    prepared.level = control_ ? control_->level() : settings_.zstdLevel;
    space.compressor.SetZstdLevel(prepared.level);
    const auto compressStart = std::chrono::steady_clock::now();
    prepared.codec = space.compressor.Compress(settings_.codec, space.bytes.data(), piece.length, prepared.body,
                                               prepared.size);
    prepared.compressNs = Nanoseconds(std::chrono::steady_clock::now() - compressStart);
    if (prepared.codec == PieceCodec::kZstd) {
      int most = zstdLevelMost_.load();
      while (prepared.level > most && !zstdLevelMost_.compare_exchange_weak(most, prepared.level)) {
      }
    }
    return true;
  }

  // Posts a prepared piece; false when the senders end.
  bool Post(Connection& connection, const Prepared& prepared) {
    const std::string target = wire::PiecesListPath(listId_, wire::kPiecesPieceSegment) + "?" +
                               wire::param::kIndex + "=" + std::to_string(prepared.index) +
                               wire::QueryParam(wire::param::kCodec, CodecName(prepared.codec));
    const auto postStart = std::chrono::steady_clock::now();
    const Answer answer = connection.Post(target, prepared.body.data(), prepared.size, "application/octet-stream", &stop_);
    if (stop_) return false;
    if (answer.ok()) {
      if (control_) {
        const uint64_t wireNs = Nanoseconds(std::chrono::steady_clock::now() - postStart);
        if (control_->Note(prepared.level, prepared.compressNs, wireNs))
          LogDebug("zstd level %d for the following pieces (was %d)", control_->level(), prepared.level);
      }
      sentBytes_ += prepared.piece.length;
      bodyBytes_ += prepared.size;
      ++piecesSent_;
      return true;
    }
    if (answer.status == 409) return true;  // another request is receiving it: the assembly tells
    if (answer.status == 404) {
      End(Outcome::kListUnknown);
      return false;
    }
    if (answer.code == "piece-mismatch") {
      End(Outcome::kChanged);
      return false;
    }
    VELRdgBatchFailure failure;
    failure.request = "POST " + target.substr(0, target.find('?'));
    failure.httpStatus = answer.status;
    failure.code = answer.code;
    if (answer.transportCode != 0) {
      failure.kind = Kind::kUnreachable;
      failure.reason = VELHttpClient::ErrorText(answer.transportCode);
      LogError("Could not send piece %" PRIu64 ": %s", prepared.index, failure.reason.c_str());
    } else {
      failure.kind = Kind::kRefused;
      failure.reason = answer.reason;
      LogError("Piece %" PRIu64 " refused (HTTP %d %s): %s", prepared.index, answer.status, answer.code.c_str(),
               answer.reason.c_str());
    }
    End(Outcome::kFailed, failure);
    return false;
  }

  // A thread that compresses a piece and posts it, then the next.
  void SendInTurn() {
    Connection connection(settings_);
    Workspace space(settings_.zstdLevel);
    Prepared prepared;
    while (Take(prepared.index, prepared.piece)) {
      if (!Prepare(space, prepared) || !Post(connection, prepared)) return;
    }
  }

  // A compressing thread: pieces from the queue into the ready queue, while it has room.
  void Compress() {
    Workspace space(settings_.zstdLevel);
    Prepared prepared;
    for (;;) {
      {
        // A body given back by a poster, so that the compressed bodies are not made anew.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (prepared.body.empty() && !spare_.empty()) {
          prepared.body = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!Take(prepared.index, prepared.piece) || !Prepare(space, prepared)) return;
      std::unique_lock<std::mutex> lock(mutex_);
      ready_changed_.wait(lock, [this] { return stop_ || ready_.size() < posters_; });
      if (stop_) return;
      ready_.push_back(std::move(prepared));
      prepared = Prepared();
      ready_changed_.notify_all();
    }
  }

  // A posting thread: compressed pieces from the ready queue onto its connection.
  void PostReady() {
    Connection connection(settings_);
    for (;;) {
      Prepared prepared;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_changed_.wait(lock, [this] { return stop_ || !ready_.empty() || compressing_ == 0; });
        if (stop_ || ready_.empty()) return;
        prepared = std::move(ready_.front());
        ready_.pop_front();
        ready_changed_.notify_all();
      }
      if (!Post(connection, prepared)) return;
      const std::lock_guard<std::mutex> lock(mutex_);
      spare_.push_back(std::move(prepared.body));
    }
  }

  const PieceUploadSettings& settings_;
  const os::InputFile& file_;
  const std::string listId_;
  const unsigned posters_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;           // the queue of pieces to compress changed
  std::condition_variable ready_changed_;  // the ready queue or the compressing threads changed
  std::condition_variable ended_;
  std::deque<std::pair<uint64_t, FilePiece>> queue_;
  std::deque<Prepared> ready_;
  std::vector<std::vector<char>> spare_;
  unsigned compressing_ = 0;  // compressing threads that have not ended
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  unsigned running_ = 0;
  Outcome outcome_ = Outcome::kSent;
  VELRdgBatchFailure failure_;
  std::atomic<uint64_t> sentBytes_{0};
  std::atomic<uint64_t> bodyBytes_{0};
  std::atomic<uint64_t> piecesSent_{0};
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<int> zstdLevelMost_{0};
  std::unique_ptr<ZstdLevelControl> control_;  // with an adaptive zstd level
  std::vector<std::thread> threads_;  // last: they start once every member above is made
};

// A list id as the server makes them: letters, digits, "-" and "_", so that it cannot change the
// path it goes into.
bool IsListId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

enum class Sent { kDone, kChanged, kFailed, kCancelled, kTooManyPieces };

using wire::MostPieces;

// Above this size a file may be cut into more pieces than a list holds (each piece but the last
// is at least kPieceMinimum bytes); at or below it, never.
constexpr uint64_t kLongestSureToFit = uint64_t{kPieceMinimum} * wire::kMostPieces;

class Upload {
 public:
  // With `openEarly`, a round that starts while the file is being cut opens the list without a
  // count; else each round waits for the cut.
  Upload(const PieceUploadSettings& settings, const os::InputFile& file, Cutting& cutting, bool openEarly,
         const std::string& encodedName, const PieceProgress& progress, uint64_t size, PieceUploadResult& result)
      : settings_(settings), file_(file), cutting_(cutting), openEarly_(openEarly), encodedName_(encodedName),
        progress_(progress), size_(size), result_(result), connection_(settings) {}

  Sent Run() {
    for (int round = 0;; ++round) {
      if (round > kMostRounds) return Fail(Kind::kRefused, "the server kept refusing the pieces of the list");
      // Another client may be sending or assembling the same list: give it a moment.
      if (round > 0) VELSleep(kRoundPauseMs * static_cast<unsigned>(round));
      const std::optional<Sent> sent = Round();
      if (sent) return *sent;
    }
  }

 private:
  Sent Fail(Kind kind, std::string reason, const std::string& request = std::string(), const Answer* answer = nullptr) {
    result_.failure = VELRdgBatchFailure();
    result_.failure.kind = kind;
    result_.failure.reason = std::move(reason);
    result_.failure.request = request;
    if (answer != nullptr) {
      result_.failure.httpStatus = answer->status;
      result_.failure.code = answer->code;
      if (!answer->reason.empty()) result_.failure.reason = answer->reason;
      if (answer->transportCode != 0) {
        result_.failure.kind = Kind::kUnreachable;
        result_.failure.reason = VELHttpClient::ErrorText(answer->transportCode);
      }
    }
    LogError("Upload in pieces failed: %s%s%s", request.c_str(), request.empty() ? "" : ": ",
             result_.failure.reason.c_str());
    return Sent::kFailed;
  }

  // Reads a "complete" answer; false when it is not one of this server.
  bool Complete(const Answer& answer) {
    std::vector<std::string> authorities{wire::UrlHost(settings_.host) + ":" + std::to_string(settings_.port)};
    if (!answer.peer.empty()) authorities.push_back(wire::UrlHost(answer.peer) + ":" + std::to_string(settings_.port));
    const LinkCheck check = [&](const std::u16string& link, const std::string& id) {
      return IsServerLink(link, authorities, id, encodedName_);
    };
    const LookupAnswer read = ReadLookupAnswer(answer.body, 1, check);
    if (read.state != LookupAnswer::State::kComplete) return false;
    result_.link = read.link;
    result_.id = read.id;
    result_.done = true;
    return true;
  }

  // Progress; false when cancelled.
  bool Report(uint64_t sent, bool sending = false) {
    if (!progress_) return true;
    const uint64_t done = std::min(size_, held_ + sent);
    return progress_(done, held_, sending);
  }

  // One round; nothing when another round is to come.
  std::optional<Sent> Round() {
    // A file that may need more pieces than a list holds is cut whole first, so that it goes in
    // chunks before any piece went when it does.
    if ((!openEarly_ || size_ > kLongestSureToFit) && !cutting_.Wait()) return Sent::kChanged;
    // Opened while the cut goes on: without a count (the entries are bounded by the size) and
    // without the whole hash, which is not known yet: the batch that follows the end of the cut
    // tells it, so that the list is found again by a later send (one with the file's record in
    // the hash cache opens with count and hash) once its entries fixed its count.
    const bool counted = cutting_.WaitFirst();
    if (counted && !cutting_.Wait()) return Sent::kChanged;
    if (counted && cutting_.count() > MostPieces(size_)) return Sent::kTooManyPieces;
    std::string open = std::string(wire::kPiecesPath) + "?" + wire::param::kFileName + "=" + encodedName_ +
                       wire::QueryParam(wire::param::kSize, std::to_string(size_));
    if (counted) {
      open += wire::QueryParam(wire::param::kCount, std::to_string(cutting_.count()));
      if (!withoutHash_) open += wire::QueryParam(wire::param::kHash, cutting_.wholeHash());
    }
    const auto roundStart = std::chrono::steady_clock::now();
    const Answer opened = connection_.Post(open, nullptr, 0, nullptr, nullptr);
    const std::string openRequest = std::string("POST ") + wire::kPiecesPath;
    if (opened.transportCode == 0 && !OffersUploadPieces(opened.extensions ? opened.extensions->c_str() : nullptr)) {
      // What answers no longer offers pieces (another server took the port over): the file
      // goes as it would have gone to that server, and so do the next ones.
      NotePiecesOffer(settings_.host + ":" + std::to_string(settings_.port),
                      opened.extensions ? opened.extensions->c_str() : nullptr,
                      opened.codecs ? opened.codecs->c_str() : nullptr);
      LogInfo("The server no longer offers uploads in pieces (HTTP %d): uploading as before", opened.status);
      result_.notOffered = true;
      return Sent::kFailed;
    }
    if (!opened.ok()) return Fail(Kind::kRefused, "the list was not opened", openRequest, &opened);
    const nlohmann::json& body = opened.body;
    const std::string state = body.is_object() && body.contains("state") && body["state"].is_string()
                                  ? body["state"].get<std::string>()
                                  : "";
    if (state == wire::answer::kStateComplete) {
      if (!Complete(opened)) return Fail(Kind::kInvalidAnswer, "the answer to the list is not the documented one", openRequest);
      held_ = size_;
      Report(0);
      LogInfo("The server already holds the file: nothing sent");
      return Sent::kDone;
    }
    if (state != wire::answer::kStateOpen || !body.contains("list") || !body["list"].is_string() ||
        !IsListId(body["list"].get<std::string>())) {
      return Fail(Kind::kInvalidAnswer, "the answer to the list is not the documented one", openRequest);
    }
    const std::string listId = body["list"].get<std::string>();
    held_ = 0;
    if (!Report(0, true)) return Sent::kCancelled;

    LogDebug("List %s opened (%s count) after %.3fs", listId.c_str(), counted ? "with its" : "without a",
             SecondsSince(roundStart));
    Senders senders(settings_, file_, listId, !compressAhead_);
    std::optional<Sent> ended;
    bool again = false;
    // The whole hash is told to a list opened without it, not to one that was to be found never.
    bool tellHash = !counted && !withoutHash_;
    for (uint64_t first = 0; !ended && !again;) {
      bool done = false;
      Made made = Made::kMade;
      const std::vector<FilePiece> batch = cutting_.Next(first, kBatchEntries, 20, done, made);
      // With the first batch after the end of the cut, or alone in an empty one.
      const bool withHash = tellHash && done && made == Made::kMade;
      if (batch.empty() && !withHash) {
        if (done && made != Made::kMade) {
          ended = made == Made::kStopped ? Sent::kCancelled : Sent::kChanged;
          break;
        }
        if (done) break;
        if (!Report(senders.sentBytes())) {
          ended = Sent::kCancelled;
          break;
        }
        continue;
      }
      const uint64_t end = first + batch.size();
      std::string text;
      text.reserve(batch.size() * 44);
      for (const FilePiece& piece : batch) {
        text += std::to_string(piece.length);
        text += ' ';
        text += wire::ContentHashText(piece.hash);
        text += '\n';
      }
      std::string target = wire::PiecesListPath(listId, wire::kPiecesEntriesSegment) + "?" +
                           wire::param::kFirst + "=" + std::to_string(first);
      if (withHash) target += wire::QueryParam(wire::param::kHash, cutting_.wholeHash());
      const Answer answer = connection_.Post(target, text.data(), text.size(), "text/plain", nullptr);
      if (withHash) tellHash = false;
      if (withHash && answer.transportCode == 0 && answer.status == 400) {
        // Not taken (a server that checks its parameters otherwise): the batch goes again
        // without it, and the list is only not found again.
        LogInfo("The server did not take the whole hash with the entries (HTTP %d %s): sending them without it",
                answer.status, answer.code.c_str());
        continue;
      }
      if (answer.status == 409 && first == 0 && answer.code == "entries-out-of-order") {
        // A list found again by the hash, with entries cut another way: a list of its own,
        // which is never found again (the hash is still checked when it is assembled).
        withoutHash_ = true;
      }
      if (answer.status == 404 || answer.status == 409) {
        LogInfo("Entries from %" PRIu64 " refused (HTTP %d %s): opening the list again", first, answer.status,
                answer.code.c_str());
        again = true;
        break;
      }
      if (!answer.ok()) {
        ended = Fail(Kind::kRefused, "the entries were refused", "POST /upload2/pieces/<list>/entries", &answer);
        break;
      }
      const auto missing = answer.body.is_object() ? answer.body.find("missing") : answer.body.end();
      if (!answer.body.is_object() || missing == answer.body.end() || !missing->is_array()) {
        ended = Fail(Kind::kInvalidAnswer, "the answer to the entries is not the documented one");
        break;
      }
      std::vector<bool> lacking(end - first, false);
      for (const auto& index : *missing) {
        if (!index.is_number_unsigned() || index.get<uint64_t>() < first || index.get<uint64_t>() >= end) {
          ended = Fail(Kind::kInvalidAnswer, "the answer to the entries names a piece outside the batch");
          break;
        }
        lacking[index.get<uint64_t>() - first] = true;
      }
      if (ended) break;
      for (uint64_t i = first; i < end; ++i) {
        if (lacking[i - first]) {
          senders.Add(i, batch[i - first]);
        } else {
          held_ += batch[i - first].length;
        }
      }
      if (first == 0) LogDebug("First entries answered after %.3fs", SecondsSince(roundStart));
      first = end;
      if (!Report(senders.sentBytes())) {
        ended = Sent::kCancelled;
        break;
      }
    }
    senders.Close();
    if (ended || again) senders.Stop();
    while (!senders.Wait(10)) {
      if (!Report(senders.sentBytes())) {
        senders.Stop();
        ended = Sent::kCancelled;
      }
    }
    senders.Finish();
    result_.bodyBytes += senders.bodyBytes();
    result_.piecesSent += senders.piecesSent();
    result_.zstdLevelMost = std::max(result_.zstdLevelMost, senders.zstdLevelMost());
    result_.bytesRead += senders.bytesRead();
    if (ended) return ended;
    switch (senders.outcome()) {
      case Senders::Outcome::kSent: break;
      case Senders::Outcome::kChanged: return Sent::kChanged;
      case Senders::Outcome::kListUnknown:
        LogInfo("The server forgot the list: opening it again");
        return std::nullopt;
      case Senders::Outcome::kFailed:
        result_.failure = senders.failure();
        return Sent::kFailed;
    }
    if (again) return std::nullopt;

    // The file as cut, still: else what the server assembles is not what the file holds.
    if (!cutting_.Wait()) return Sent::kChanged;
    os::FileIdentity now;
    if (!file_.Identify(now) || now != identity) return Sent::kChanged;
    const std::string assemble = wire::PiecesListPath(listId, wire::kPiecesAssembleSegment) + "?" +
                                 wire::param::kHash + "=" + cutting_.wholeHash();
    LogDebug("Pieces sent after %.3fs: asking for the assembly", SecondsSince(roundStart));
    const Answer assembled = connection_.Post(assemble, nullptr, 0, nullptr, nullptr);
    LogDebug("Assembly answered after %.3fs", SecondsSince(roundStart));
    const std::string assembleRequest = "POST /upload2/pieces/<list>/assemble";
    if (assembled.ok()) {
      if (!Complete(assembled)) return Fail(Kind::kInvalidAnswer, "the answer to the assembly is not the documented one", assembleRequest);
      Report(senders.sentBytes());
      return Sent::kDone;
    }
    if (assembled.status == 404 || assembled.status == 409) {
      LogInfo("Assembly refused (HTTP %d): opening the list again", assembled.status);
      return std::nullopt;
    }
    if (assembled.status == 422) {
      Fail(Kind::kHashMismatch, "the assembled file does not match its content hash", assembleRequest, &assembled);
      result_.failure.kind = Kind::kHashMismatch;
      return Sent::kFailed;
    }
    return Fail(Kind::kRefused, "the assembly was refused", assembleRequest, &assembled);
  }

 public:
  os::FileIdentity identity;

 private:
  const PieceUploadSettings& settings_;
  const os::InputFile& file_;
  Cutting& cutting_;
  const bool openEarly_;
  const std::string& encodedName_;
  const PieceProgress& progress_;
  const uint64_t size_;
  PieceUploadResult& result_;
  Connection connection_;
  uint64_t held_ = 0;
  bool withoutHash_ = false;  // the list is opened without the hash
  // Pieces compressed while others are on the wire, unless VELRdgCompressAhead is "off" (each
  // sender then compresses a piece and posts it in turn, for comparison).
  const bool compressAhead_ = [] {
    const char* const setting = std::getenv("VELRdgCompressAhead");
    return setting == nullptr || std::strcmp(setting, "off") != 0;
  }();
};

// Keeps the record of `path` as cut: `identity` and `list`.
void StoreRecord(HashCache& cache, const std::string& path, const os::FileIdentity& identity, const PieceList& list) {
  HashCacheRecord record;
  record.size = identity.size;
  record.mtimeNs = identity.mtimeNs;
  record.inode = identity.inode;
  record.device = identity.device;
  record.cutterVersion = kPieceCutterVersion;
  record.wholeHash = list.wholeHash;
  record.stateBeforeLastPiece = list.stateBeforeLast;
  record.pieces.reserve(list.pieces.size());
  for (const FilePiece& piece : list.pieces) {
    record.pieces.push_back(HashCachePiece{piece.length, wire::ContentHashText(piece.hash)});
  }
  cache.Store(path, record);
}

}  // namespace

PieceUploadResult UploadInPieces(const PieceUploadSettings& settings, const std::string& path,
                                 const std::string& encodedName, const PieceProgress& progress) {
  PieceUploadResult result;
  const auto failWith = [&result](Kind kind, const std::string& reason) {
    result.failure = VELRdgBatchFailure();
    result.failure.kind = kind;
    result.failure.reason = reason;
    return result;
  };
  os::InputFile file;
  if (!file.Open(path.c_str())) {
    LogError("Could not read %s", path.c_str());
    return failWith(Kind::kFileUnreadable, "the file cannot be opened or is no regular file");
  }
  const auto start = std::chrono::steady_clock::now();
  // A cut from the file's start opens the list before it ends, unless VELRdgPieceStream is "off".
  const char* const streamSetting = std::getenv("VELRdgPieceStream");
  const bool openEarly = streamSetting == nullptr || std::strcmp(streamSetting, "off") != 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::atomic<bool> stop{false};
    os::FileIdentity before;
    if (!file.Identify(before) || before.size == 0) {
      LogError("Could not read %s", path.c_str());
      return failWith(Kind::kFileUnreadable, "the file cannot be read or is empty");
    }
    PieceList list;
    HashCache* const cache = attempt == 0 ? settings.cache : nullptr;
    // The cut runs on a thread of its own while the upload opens the list and sends the first
    // pieces; the list it makes is read only after the thread ended.
    Cutting cutting;
    Made made = Made::kMade;
    const auto cut = [&] {
      made = MakeList(file, before, path, cache, settings.cutThreads, list, &stop,
                      [&cutting](const std::vector<FilePiece>& more) { cutting.Publish(more); });
      os::FileIdentity after;
      if (made == Made::kMade && (!file.Identify(after) || after != before)) made = Made::kChanged;
      if (made == Made::kMade) {
        LogInfo("Cut %s into %zu pieces (elapsed: %.2fs), content hash %s", path.c_str(), list.pieces.size(),
                SecondsSince(start), list.wholeHash.c_str());
      }
      cutting.Finish(made, made == Made::kMade ? list : PieceList());
      // Kept at once, not after the upload: the record describes the file's bytes, so that a
      // send that breaks off and is started again (also by another process) opens the list with
      // its count and hash and finds what arrived. A piece found changed later forgets it (once
      // this thread ended).
      if (made == Made::kMade && settings.cache != nullptr) StoreRecord(*settings.cache, path, before, list);
    };
    std::thread cutter;
    try {
      cutter = std::thread(cut);
    } catch (const std::system_error&) {
      cut();
    }
    Upload upload(settings, file, cutting, openEarly, encodedName, progress, before.size, result);
    upload.identity = before;
    const Sent sent = upload.Run();
    if (sent != Sent::kDone) stop = true;  // the cut is of no more use
    if (cutter.joinable()) cutter.join();
    result.bytesRead += list.bytesRead;
    {
      if (sent == Sent::kDone) {
        LogInfo("Upload in pieces complete (elapsed: %.2fs): %" PRIu64 " pieces sent in %" PRIu64 " bytes",
                SecondsSince(start), result.piecesSent, result.bodyBytes);
        return result;
      }
      if (sent == Sent::kCancelled) return failWith(Kind::kCancelled, "");
      if (sent == Sent::kTooManyPieces) {
        LogInfo("%s is cut into more pieces than a list of the server holds (%" PRIu64 "): uploading it in chunks",
                path.c_str(), MostPieces(before.size));
        result.tooManyPieces = true;
        return result;
      }
      if (sent == Sent::kFailed) return result;  // with notOffered, nothing was logged as an error
    }
    // The file changed while it was read: once more from a fresh read, without the cache.
    if (settings.cache != nullptr) settings.cache->Forget(path);
    if (attempt == 0) {
      LogWarn("%s changed while it was being read: reading it again", path.c_str());
      continue;
    }
  }
  LogError("%s changed while it was being read: upload failed", path.c_str());
  return failWith(Kind::kFileUnreadable, "the file changed while it was being read");
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
