#include "outputs/FileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace qelworker {

FileSink::~FileSink() { discard(); }

Status FileSink::open(const std::string& finalPath) {
  discard();
  error_.clear();
  finalPath_ = finalPath;
  // The temporary name starts with a dot so that a folder listing (the video and logo tasks'
  // selectors) does not take an unfinished file for a frame.
  const size_t slash = finalPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  if (leaf.empty()) return Status::failure("cannot write " + finalPath + ": the path names no file");
  // open() with O_EXCL rather than mkstemp: the file gets the usual permissions under the
  // process's umask (mkstemp makes it 0600, and reading the umask means changing it, which is not
  // safe while other threads make files).
  static std::atomic<uint64_t> counter{0};
  std::random_device entropy;
  int fd = -1;
  std::string name;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08x%04x", static_cast<unsigned>(entropy()),
                  static_cast<unsigned>(counter.fetch_add(1) & 0xFFFF));
    name = folder + "." + leaf + ".part-" + suffix;
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    return Status::failure("cannot write " + finalPath + ": " + std::strerror(e));
  }
  file_ = ::fdopen(fd, "w+b");
  temporaryPath_ = name;
  if (!file_) {
    const int e = errno;
    ::close(fd);
    ::unlink(temporaryPath_.c_str());
    temporaryPath_.clear();
    return Status::failure("cannot write " + finalPath + ": " + std::strerror(e));
  }
  return Status();
}

void FileSink::failWithErrno(const char* what) {
  const int e = errno;
  if (error_.empty()) error_ = std::string(what) + ": " + (e ? std::strerror(e) : "unknown error");
}

void FileSink::fail(const std::string& reason) {
  if (error_.empty()) error_ = reason.empty() ? std::string("the encoder failed") : reason;
}

bool FileSink::write(const void* data, size_t size) {
  if (!file_ || !error_.empty()) return false;
  if (size == 0) return true;
  errno = 0;
  if (std::fwrite(data, 1, size, file_) != size) {
    failWithErrno("write failed");
    return false;
  }
  return true;
}

bool FileSink::seek(uint64_t position) {
  if (!file_ || !error_.empty()) return false;
  if (::fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) {
    failWithErrno("seek failed");
    return false;
  }
  return true;
}

bool FileSink::seekEnd() {
  if (!file_ || !error_.empty()) return false;
  if (::fseeko(file_, 0, SEEK_END) != 0) {
    failWithErrno("seek failed");
    return false;
  }
  return true;
}

uint64_t FileSink::tell() {
  if (!file_) return 0;
  const off_t at = ::ftello(file_);
  return at < 0 ? 0 : static_cast<uint64_t>(at);
}

Status FileSink::commit() {
  if (!file_) return Status::failure("cannot write " + finalPath_ + ": " + (error_.empty() ? "not open" : error_));
  // Buffered bytes may still fail to reach the disk: a full disk often shows only here.
  if (error_.empty() && std::fflush(file_) != 0) failWithErrno("write failed");
  if (error_.empty() && ::fsync(::fileno(file_)) != 0) failWithErrno("sync failed");
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (error_.empty() && closed != 0) failWithErrno("close failed");
  if (error_.empty() && ::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) failWithErrno("rename failed");
  if (!error_.empty()) {
    ::unlink(temporaryPath_.c_str());
    temporaryPath_.clear();
    return Status::failure("cannot write " + finalPath_ + ": " + error_);
  }
  temporaryPath_.clear();
  return Status();
}

void FileSink::discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temporaryPath_.empty()) {
    ::unlink(temporaryPath_.c_str());
    temporaryPath_.clear();
  }
}

Status writeFileAtomically(const std::string& path, const void* data, size_t size) {
  FileSink sink;
  Status opened = sink.open(path);
  if (!opened) return opened;
  sink.write(data, size);
  return sink.commit();
}

}  // namespace qelworker
