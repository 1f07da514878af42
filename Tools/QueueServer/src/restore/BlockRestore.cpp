#include "restore/BlockRestore.h"

#include <xxhash.h>
// The library's entry points that pick the widest vector unit of the processor at run time
// (AVX2 where there is one: about 1.6 times the speed of the default ones on this kind of machine).
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
#endif

#include <lz4.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>

#include "velqel/Lz4Sequences.h"

namespace velqel {

namespace {

// A segment other than the last is decoded only once this many bytes beyond its end have
// arrived: the partial decoder stops short of its target when the input ends within a few bytes
// of where it reads, and the bytes beyond prove that the segment's last sequence is complete.
constexpr size_t kSlack = 64;
// Segments of one block decoded at once: several chunks arriving together share the pool.
constexpr size_t kWorkersPerBlock = 8;
constexpr int kWindow = 64 * 1024;
constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, Linux 5.14; older kernels refuse it

// The threads that decode segments, shared by every chunk: as many as the machine has cores
// (2 to 16), so that 64 connections uploading at once start no more threads than one. Jobs wait
// in a queue that holds at most kWorkersPerBlock per block being restored, and the walk of a
// block as it arrives (one job per block, ahead of the decoding).
class DecodePool {
 public:
  static DecodePool& Shared() {
    static DecodePool pool;
    return pool;
  }

  size_t size() const { return threads_.size(); }

  // False when the pool has no thread: the caller runs the job itself.
  bool Submit(std::function<void()> job, bool first = false) {
    if (threads_.empty()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (first) {
        jobs_.push_front(std::move(job));
      } else {
        jobs_.push_back(std::move(job));
      }
    }
    wake_.notify_one();
    return true;
  }

 private:
  DecodePool() {
    const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
    for (size_t i = 0; i < cores; ++i) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; with none the callers decode themselves
      }
    }
  }

  ~DecodePool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

bool SequencesRestoredLength(const char* sequences, size_t length, uint64_t limit, bool endsBlock,
                             uint64_t& restored) {
  const auto* const bytes = reinterpret_cast<const unsigned char*>(sequences);
  uint64_t produced = 0;
  if (length == 0) return false;
  lz4::Sequence sequence;
  for (size_t at = 0;; at = sequence.end) {
    // A segment ends right after a match; only the block's last sequence has literals alone.
    if (at == length) {
      if (endsBlock) return false;
      break;
    }
    if (!lz4::ReadSequence(bytes, length, at, sequence)) return false;
    produced += sequence.literals;
    if (produced > limit) return false;
    if (sequence.last) {
      if (!endsBlock) return false;
      break;
    }
    if (sequence.offset == 0 || sequence.offset > produced) return false;
    produced += sequence.matchLength;
    if (produced > limit) return false;
  }
  restored = produced;
  return true;
}

bool RunFirstOnPool(std::function<void()> job) { return DecodePool::Shared().Submit(std::move(job), true); }

BlockRestore::BlockRestore(char* out, uint64_t length, bool independent, bool release)
    : out_(out),
      length_(length),
      independent_(independent),
      release_(release),
      maxWorkers_(independent ? std::min(kWorkersPerBlock, std::max<size_t>(1, DecodePool::Shared().size())) : 1) {
  segments_.push_back(Segment());
  failed_ = length > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE);
}

BlockRestore::~BlockRestore() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.wait(lock, [&] { return workers_ == 0; });
}

void BlockRestore::SetHash(XXH3_state_t* hash) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hash_) hash_ = hash;
  FeedHash(lock);
}

void BlockRestore::AddCut(const BlockCut& cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Segment& before = segments_.back();
  if (cut.position <= before.position || cut.output <= before.output || cut.output >= length_) {
    failed_ = true;  // not a cut of this block
    return;
  }
  Segment segment;
  segment.position = cut.position;
  segment.output = cut.output;
  segments_.push_back(segment);
}

void BlockRestore::Advance(const char* block, size_t received, uint64_t writable) {
  std::unique_lock<std::mutex> lock(mutex_);
  block_ = block;
  while (closed_ + 1 < segments_.size()) {
    Segment& segment = segments_[closed_];
    const Segment& following = segments_[closed_ + 1];
    if (following.position > received || received - following.position < kSlack || following.output > writable) break;
    segment.outputLength = following.output - segment.output;
    segment.end = following.position;
    segment.available = received - segment.position;
    ++closed_;
  }
  Dispatch(lock);
}

bool BlockRestore::Finish(const char* block, size_t blockLength, XXH3_state_t* hash) {
  std::unique_lock<std::mutex> lock(mutex_);
  block_ = block;
  for (size_t i = closed_; i < segments_.size(); ++i) {
    Segment& segment = segments_[i];
    if (segment.position > blockLength) {
      failed_ = true;
      break;
    }
    segment.last = i + 1 == segments_.size();
    segment.outputLength = (segment.last ? length_ : segments_[i + 1].output) - segment.output;
    segment.end = segment.last ? blockLength : segments_[i + 1].position;
    segment.available = blockLength - segment.position;
    segment.padded = !segment.last && blockLength - segments_[i + 1].position < kSlack;
  }
  if (!failed_) closed_ = segments_.size();
  if (!hash_) hash_ = hash;
  Dispatch(lock);
  // The segments restored before the hash was known are hashed while the rest are decoded.
  FeedHash(lock);
  changed_.wait(lock, [&] { return workers_ == 0 && !hashing_; });
  FeedHash(lock);
  return !failed_ && next_ == segments_.size() && (!hash_ || hashed_ == segments_.size());
}

void BlockRestore::Dispatch(std::unique_lock<std::mutex>& lock) {
  while (!failed_ && !stopping_ && workers_ < maxWorkers_ && workers_ < closed_ - next_) {
    ++workers_;
    bool queued = false;
    try {
      queued = DecodePool::Shared().Submit([this] { Work(); });
    } catch (const std::bad_alloc&) {
    }
    if (!queued) {
      lock.unlock();
      Work();
      lock.lock();
    }
  }
}

void BlockRestore::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!failed_ && !stopping_ && next_ < closed_) {
    const size_t index = next_++;
    const Segment segment = segments_[index];
    const char* const block = block_;
    lock.unlock();
    Prepare(segment);
    const bool restored = Decode(block, segment);
    lock.lock();
    if (!restored) {
      failed_ = true;
      break;
    }
    segments_[index].done = true;
    if (hash_) {
      FeedHash(lock);  // lets go of the pages once they are hashed
    } else {
      lock.unlock();
      Release(segment);
      lock.lock();
    }
  }
  --workers_;
  changed_.notify_all();
}

bool BlockRestore::Decode(const char* block, const Segment& segment) const {
  const char* source = block + segment.position;
  int sourceLength = static_cast<int>(segment.available);
  // A segment that ends within kSlack bytes of the block's end is decoded from a copy with
  // room beyond it (rare: a cut near the end of the block).
  std::vector<char> padded;
  if (segment.padded) {
    try {
      padded.assign(source, source + segment.available);
      padded.resize(segment.available + kSlack, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    source = padded.data();
    sourceLength = static_cast<int>(padded.size());
  }
  const int want = static_cast<int>(segment.outputLength);
  char none = 0;
  char* const destination = want == 0 ? &none : out_ + segment.output;
  // A segment of a block in independent pieces sees nothing before its own output; otherwise it
  // sees as much of the output before it as a match can reach.
  const int window = independent_ ? 0 : static_cast<int>(std::min<uint64_t>(segment.output, kWindow));
  int got = -1;
  if (segment.last) {
    got = window == 0 ? LZ4_decompress_safe(source, destination, sourceLength, want)
                      : LZ4_decompress_safe_usingDict(source, destination, sourceLength, want, destination - window, window);
  } else {
    // Stops exactly at the segment's end, which the walk of the block found to end a sequence.
    got = window == 0 ? LZ4_decompress_safe_partial(source, destination, sourceLength, want, want)
                      : LZ4_decompress_safe_partial_usingDict(source, destination, sourceLength, want, want,
                                                              destination - window, window);
  }
  return got == want;
}

void BlockRestore::Prepare(const Segment& segment) const {
  if (!release_) return;
  // Faulting the file's fresh pages in one call costs a quarter of what the decoder's first
  // writes would; the segment's whole output is reserved in the file before it is decoded.
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(out_ + segment.output) / page * page;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(out_ + segment.output + segment.outputLength) + page - 1) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, kPopulateWrite);
}

void BlockRestore::Release(const Segment& segment) const {
  if (!release_) return;
  // Only the pages wholly inside the segment: a page shared with a neighbour may still be written.
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(out_ + segment.output) + page - 1) / page * page;
  const uintptr_t to = reinterpret_cast<uintptr_t>(out_ + segment.output + segment.outputLength) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void BlockRestore::FeedHash(std::unique_lock<std::mutex>& lock) {
  if (!hash_ || hashing_) return;
  hashing_ = true;
  while (!failed_ && hashed_ < segments_.size() && segments_[hashed_].done) {
    const Segment segment = segments_[hashed_];
    lock.unlock();
    XXH3_128bits_update(hash_, out_ + segment.output, static_cast<size_t>(segment.outputLength));
    Release(segment);
    lock.lock();
    ++hashed_;
  }
  hashing_ = false;
  changed_.notify_all();
}

}  // namespace velqel
