// The operating system seam on POSIX systems (Linux first).
#include "VELRdgBatchOs.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>

namespace lre {
namespace utilities {
namespace os {

namespace {

// Size and alignment unit of a large buffer's start, 2 MiB; it must stay a power of two because
// LargeBuffer rounds with a bit mask made from it.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMapThreshold = size_t{4} << 20;

// Lets callers pass a null `error` when they don't want the reason; it is written on failure only,
// so a success leaves the caller's value as it was.
void SetError(int* error, int value) {
  if (error) *error = value;
}

}  // namespace

// Counts the processors the calling thread may run on, so a process pinned to 4 of 64 gets 4. When
// the mask cannot be read, the library's figure is used, and its "unknown" (0) becomes 1, so
// callers can divide by the result or start that many threads.
unsigned UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned reported = std::thread::hardware_concurrency();
  return reported ? reported : 1;
}

uint32_t CurrentThreadId() {
#if defined(__linux__)
  return static_cast<uint32_t>(::syscall(SYS_gettid));
#else
  return static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
#endif
}

// Probes whether something accepts TCP connections on the port: 0 for yes, else the error of the
// last address tried. The connection is closed at once. "localhost" may resolve to several
// addresses, and `timeoutMs` bounds the wait for each, so two silent addresses with 500 can take
// about 1000 ms.
int ConnectToLocalPort(unsigned port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo("localhost", service.c_str(), &hints, &found) != 0 || found == nullptr) return EHOSTUNREACH;
  // Starts non-zero because the loop runs only while no address has succeeded.
  int error = ECONNREFUSED;
  for (const addrinfo* address = found; address != nullptr && error != 0; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      error = 0;
    } else if (errno == EINPROGRESS || errno == EINTR) {
      // An interrupted connect goes on in the background like one in progress, so both are waited
      // for here. Becoming writable only says that the attempt has ended; SO_ERROR then gives its
      // outcome, 0 for connected, and overwrites `error`.
      pollfd writable{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&writable, 1, timeoutMs);
      } while (ready < 0 && errno == EINTR);
      socklen_t length = sizeof error;
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    } else {
      error = errno;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return error;
}

bool LocalTime(std::time_t seconds, std::tm& local) {
  local = std::tm{};
  if (::localtime_r(&seconds, &local) != nullptr) return true;
  // Cleared again, since a failed conversion may have left some fields filled.
  local = std::tm{};
  return false;
}

// Small buffers come from malloc, the others from a mapping of their own. `reserved_` is set only
// for a mapping, which is how the destructor knows how to release the memory. Contents are not
// initialised on the malloc path, so callers must write before they read.
LargeBuffer::LargeBuffer(size_t size) {
  if (size < kMapThreshold) {
    // malloc(0) may return null, which would look like a lack of memory.
    data_ = static_cast<char*>(std::malloc(size ? size : 1));
    if (!data_) throw std::bad_alloc();
    return;
  }
  // Room to align the start to a huge page; the slack is never touched.
  if (size > SIZE_MAX - kHugePage) throw std::bad_alloc();
  reservedSize_ = size + kHugePage;
  void* base = ::mmap(nullptr, reservedSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  reserved_ = base;
  // Rounds up to the next multiple of 2 MiB: a base ending in 0x201000 gives a start ending in
  // 0x400000. This skips less than kHugePage bytes, so `size` bytes still fit in the reservation.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  data_ = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(data_, size, MADV_HUGEPAGE);  // advice only: without huge pages it still works
#endif
}

LargeBuffer::~LargeBuffer() {
  if (reserved_) {
    ::munmap(reserved_, reservedSize_);
  } else {
    std::free(data_);
  }
}

InputFile::~InputFile() { Close(); }

// Whatever was open is closed first, so a failed Open leaves the object closed rather than on its
// former file.
bool InputFile::Open(const char* path) {
  Close();
  if (path == nullptr) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // Opening a directory for reading succeeds, so the type is checked on the descriptor.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  path_ = path;
  return true;
}

// Moves the descriptor's file position, which does not disturb ReadAt because pread takes its own
// offset.
int64_t InputFile::Size() const {
  if (handle_ < 0) return -1;
  const off_t end = ::lseek(static_cast<int>(handle_), 0, SEEK_END);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

// All or nothing: false when the file ends before `size` bytes, though the buffer may then be
// partly filled. With no shared file position, several threads can read through one object, as the
// workers of CompressFileBlock do.
bool InputFile::ReadAt(uint64_t offset, char* buffer, uint64_t size) const {
  if (handle_ < 0) return false;
  // One read is kept below what every system takes in one call.
  constexpr uint64_t kMaxRead = uint64_t{1} << 30;
  uint64_t done = 0;
  while (done < size) {
    const uint64_t want = size - done < kMaxRead ? size - done : kMaxRead;
    const ssize_t got = ::pread(static_cast<int>(handle_), buffer + done, static_cast<size_t>(want),
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

// Describes the open file itself, even if its path has since been renamed or replaced. A time of 5
// s and 7 ns becomes 5000000007.
bool InputFile::Identify(FileIdentity& identity) const {
  if (handle_ < 0) return false;
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return false;
  identity.size = static_cast<uint64_t>(info.st_size);
  identity.mtimeNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.device = static_cast<uint64_t>(info.st_dev);
  return true;
}

void InputFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  path_.clear();
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::CreateNew(const char* path, int* error) {
  Close();
  if (path == nullptr) {
    SetError(error, EINVAL);
    return false;
  }
  // O_EXCL with O_CREAT refuses any existing entry, a symbolic link included, dangling or not.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    SetError(error, errno);
    return false;
  }
  handle_ = fd;
  return true;
}

// Repeats until every byte is taken, since one write may accept only part. After false, a leading
// part of the data may already be in the file.
bool OutputFile::Write(const void* data, size_t size) {
  if (handle_ < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool OutputFile::Sync() { return handle_ >= 0 && ::fsync(static_cast<int>(handle_)) == 0; }

// Returns true when nothing is open, so repeated calls are harmless. The destructor drops the
// result, so a caller that must know whether closing failed has to call this itself.
bool OutputFile::Close() {
  if (handle_ < 0) return true;
  // close() is not retried on EINTR: on Linux the descriptor is released whatever it returns.
  const bool closed = ::close(static_cast<int>(handle_)) == 0;
  handle_ = -1;
  return closed;
}

char PathSeparator() { return '/'; }

bool RenameEntry(const char* source, const char* target, int* error) {
  if (source == nullptr || target == nullptr) {
    SetError(error, EINVAL);
    return false;
  }
  if (::rename(source, target) == 0) return true;
  SetError(error, errno);
  return false;
}

// A file that is already gone counts as removed; MakeThumbnail relies on this after a shot that
// deleted its own file.
bool RemoveFile(const char* path) {
  if (path == nullptr) return false;
  return ::unlink(path) == 0 || errno == ENOENT;
}

bool MakePrivateDirectory(const char* path, int* error) {
  if (path == nullptr) {
    SetError(error, EINVAL);
    return false;
  }
  if (::mkdir(path, S_IRWXU) == 0) return true;
  if (errno != EEXIST) {
    SetError(error, errno);
    return false;
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path is refused with ENOTDIR even when
  // it leads to a directory.
  if (::lstat(path, &info) != 0) {
    SetError(error, errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    SetError(error, ENOTDIR);
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    SetError(error, EPERM);
    return false;
  }
  return true;
}

uint32_t CurrentUserId() { return static_cast<uint32_t>(::geteuid()); }

std::string UserName(uint32_t id) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size.
  if (size <= 0) size = 16384;
  std::string buffer(static_cast<size_t>(size), '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return std::string();
  }
  // The name points into `buffer`, so it is copied into the result before the buffer goes.
  return found->pw_name;
}

bool EntryOwner(const char* path, uint32_t& owner) {
  struct stat info {};
  if (path == nullptr || ::lstat(path, &info) != 0) return false;
  owner = static_cast<uint32_t>(info.st_uid);
  return true;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

// Signal 0 delivers nothing and only checks the target. Any error but ESRCH, such as EPERM for
// another user's process, means it exists. Id 0 is refused because kill would take it as the
// caller's own process group.
bool ProcessExists(uint32_t processId) {
  if (processId == 0) return false;
  return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH;
}

// Builds a text that tells a process from a later one that was given the same id, as their start
// times differ. `mark` is written only on success.
bool ProcessStartMark(uint32_t processId, std::string& mark) {
#if defined(__linux__)
  // The boot's random identifier, the process's PID namespace, and field 22 of its stat line
  // (its start in clock ticks since the boot); the name in field 2 may hold spaces and
  // parentheses, so the fields are counted from its last ')'.
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  std::string boot;
  if (!std::getline(bootFile, boot) || boot.empty()) return false;
  // Read with the system's calls: a process that ends between the open and the read makes the
  // read fail (ESRCH), which the standard library's streams would throw.
  std::string stat;
  const int statFd = ::open(("/proc/" + std::to_string(processId) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (statFd < 0) return false;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(statFd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(statFd);
      if (got < 0) return false;
      break;
    }
    stat.append(buffer, static_cast<size_t>(got));
  }
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  size_t at = close + 1;
  std::string field;
  // The first field after the name is number 3, so twenty passes leave field 22 in `field`. For "7
  // (a) b) S 1 ..." the first pass yields "S".
  for (int number = 3; number <= 22; ++number) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const size_t end = stat.find(' ', at);
    field = stat.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (field.empty()) return false;
    at = end == std::string::npos ? stat.size() : end;
  }
  if (field.find_first_not_of("0123456789") != std::string::npos) return false;
  // The process table the id belongs to: "pid:[<number>]"; ids of two tables say nothing of
  // each other.
  char table[64] = {};
  const std::string link = "/proc/" + std::to_string(processId) + "/ns/pid";
  const ssize_t length = ::readlink(link.c_str(), table, sizeof table - 1);
  std::string tableNumber;
  // readlink returns -1 on failure; the loop then runs no pass and the number falls back to "0".
  for (ssize_t i = 0; i < length; ++i) {
    if (table[i] >= '0' && table[i] <= '9') tableNumber += table[i];
  }
  if (tableNumber.empty()) tableNumber = "0";
  mark = boot + "." + tableNumber + "." + field;
  return true;
#else
  (void)processId;
  (void)mark;
  return false;
#endif
}

}  // namespace os
}  // namespace utilities
}  // namespace lre
