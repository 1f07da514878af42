#include "PreparedChunks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "text/Text.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace velqel {

namespace {

// The pages are faulted in this many bytes at a time, front first, so that the start of the
// file, which the chunk's first segments write, is ready soonest; a multiple of a huge page.
constexpr uint64_t kFaultStep = uint64_t(16) << 20;

}  // namespace

struct PreparedChunks::Entry {
  std::string key;
  uint64_t length = 0;
  std::filesystem::path path;
  std::chrono::steady_clock::time_point deadline;
  bool ready = false;    // its space is reserved: it may be claimed
  bool claimed = false;
  bool removed = false;  // no chunk claimed it in time, or it could not be made
  bool ended = false;    // its thread is done
  std::atomic<bool> stop{false};  // the server stops: fault in nothing more
  std::thread thread;
};

PreparedChunks::PreparedChunks(std::filesystem::path folder, Budget budget)
    : folder_(std::move(folder)), budget_(budget) {}

PreparedChunks::~PreparedChunks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& entry : entries_) entry->stop = true;
  }
  changed_.notify_all();
  // The threads remove what was not claimed; the entries stay in the list until they are done.
  for (auto& entry : entries_) {
    if (entry->thread.joinable()) entry->thread.join();
  }
}

void PreparedChunks::Reap() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->ended) {
      (*it)->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void PreparedChunks::Prepare(const std::string& key, uint64_t length) {
  if (length < budget_.smallest || length > static_cast<uint64_t>(SIZE_MAX)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Reap();
  uint64_t bytes = 0;
  const size_t files = Waiting(bytes);
  if (stopping_ || files >= budget_.files || length > budget_.bytes - std::min(budget_.bytes, bytes)) return;
  for (const auto& entry : entries_) {
    if (entry->key == key && !entry->claimed && !entry->removed) return;
  }
  // The disk keeps at least as much room again for everything else.
  struct statvfs disk {};
  if (::statvfs(folder_.c_str(), &disk) != 0 ||
      static_cast<uint64_t>(disk.f_bavail) / 2 < length / std::max<uint64_t>(1, disk.f_frsize) + 1) {
    return;
  }
  auto made = std::make_unique<Entry>();
  made->key = key;
  made->length = length;
  made->path = folder_ / ("ahead-" + RandomHex(8));
  made->deadline = std::chrono::steady_clock::now() + budget_.life;
  Entry& entry = *made;
  entries_.push_back(std::move(made));
  try {
    entry.thread = std::thread([this, &entry] { Keep(entry); });
  } catch (const std::system_error&) {
    entries_.pop_back();  // nothing was made for it yet
  }
}

bool PreparedChunks::Claim(const std::string& key, uint64_t length, const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Reap();
  for (auto& entry : entries_) {
    if (entry->key != key || entry->length != length || !entry->ready || entry->claimed || entry->removed) continue;
    // The thread removes a file only with mutex_ held and only when it is not claimed.
    if (::rename(entry->path.c_str(), path.c_str()) != 0) return false;
    entry->claimed = true;
    changed_.notify_all();
    return true;
  }
  return false;
}

size_t PreparedChunks::Waiting(uint64_t& bytes) const {
  size_t files = 0;
  bytes = 0;
  for (const auto& entry : entries_) {
    if (entry->claimed || entry->removed) continue;
    ++files;
    bytes += entry->length;
  }
  return files;
}

size_t PreparedChunks::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t bytes = 0;
  return Waiting(bytes);
}

void PreparedChunks::Keep(Entry& entry) {
  const uint64_t length = entry.length;
  const int fd = ::open(entry.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A file system that cannot reserve space gets nothing prepared: the chunk then reserves its
  // own space as its body proves it.
  bool ready = fd >= 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0;
  if (ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry.ready = true;
  }
  void* map = ready ? ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
  if (map != MAP_FAILED) {
    // Huge folios where the file system has them; only a hint.
    ::madvise(map, static_cast<size_t>(length), MADV_HUGEPAGE);
    char* const start = static_cast<char*>(map);
    std::atomic<uint64_t> next{0};
    // MADV_POPULATE_WRITE never changes what the pages hold, so it may go on after a chunk
    // claimed the file and is writing into it; it fails once the file was cut back (a refused
    // chunk), and the faulting ends there. There is no fallback that writes the pages.
    const auto fault = [&] {
      while (!entry.stop && std::chrono::steady_clock::now() < entry.deadline) {
        const uint64_t at = next.fetch_add(kFaultStep);
        if (at >= length) break;
        const size_t step = static_cast<size_t>(std::min(kFaultStep, length - at));
        if (::madvise(start + at, step, MADV_POPULATE_WRITE) != 0) break;
      }
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < budget_.threads; ++i) {
      try {
        helpers.emplace_back(fault);
      } catch (const std::system_error&) {
        break;  // fewer helpers
      }
    }
    fault();
    for (auto& helper : helpers) helper.join();
    ::munmap(map, static_cast<size_t>(length));
  }
  if (fd >= 0) ::close(fd);

  std::unique_lock<std::mutex> lock(mutex_);
  if (ready) changed_.wait_until(lock, entry.deadline, [&] { return entry.claimed || stopping_; });
  if (!entry.claimed) {
    if (fd >= 0) ::unlink(entry.path.c_str());
    entry.removed = true;
  }
  entry.ended = true;
}

}  // namespace velqel
