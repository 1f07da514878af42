#include "storage/PosixStorage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "storage/ChunkFile.h"
#include "text/Text.h"

namespace fs = std::filesystem;

namespace velqel {

namespace {

constexpr const char* kPartialFolder = ".partial";
constexpr const char* kFarmFolder = ".farm";  // in the out folder: the farm's task database
constexpr const char* kContentFolder = ".content";
constexpr const char* kStateSuffix = ".json";
constexpr const char* kPiecesSuffix = ".pieces";
constexpr const char* kIncomingPrefix = ".incoming-";
constexpr const char* kJobDocument = "job.json";
constexpr const char* kJobState = "state.json";

// Writes all of `text` to `fd`; false with errno set when it cannot.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a new file and flushes it to the disk, so that a job stored is a job kept.
bool WriteNewFile(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, content) && ::fdatasync(fd) == 0;
  const int error = errno;
  const bool closed = ::close(fd) == 0;
  if (!ok) errno = error;
  return closed && ok;
}

// Flushes a folder's entries to the disk; false with errno set when they may not be there.
bool SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

// Flushes every folder of `folders`; false with errno set at the first that fails.
bool SyncFolders(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (!SyncFolder(folder)) return false;
  }
  return true;
}

bool ReadWholeFile(const fs::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  content = text.str();
  return true;
}

bool IsRealDirectory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

// Makes the missing folders of `path` with the owner's rights only; folders that exist are left
// as they are.
bool MakeFolders(const fs::path& path, std::error_code& ec) {
  fs::path current;
  for (const fs::path& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
  }
  return fs::is_directory(path, ec);
}

// The end of a start error: what the operator can do when `path` (the folder that `option`
// names, or one of the server's files or folders in it) cannot be made or opened for `error`,
// errno's value, or 0 when it is there but is not a folder.
std::string WhatToDo(const fs::path& path, const fs::path& folder, const std::string& option, int error) {
  const std::string another = "choose another folder with " + option + " DIR";
  switch (error) {
    case 0:
      return "remove or rename " + path.string() + ", which is not a folder, or " + another;
    case EACCES:
    case EPERM: {
      // A folder yet to be made needs the right to write into the nearest one that is there.
      fs::path there = folder;
      std::error_code ec;
      while (!fs::exists(there, ec) && there.has_relative_path()) there = there.parent_path();
      return "give the server's user write access to " + there.string() + ", or " + another;
    }
    case EROFS:
      return folder.string() + " is on a read-only file system: " + another;
    case ENOTDIR:
      return "a part of " + folder.string() + " is a file, not a folder: " + another;
    case ELOOP:
    case EISDIR:
      return "remove " + path.string() + ", which is not a plain file, or " + another;
    case ENOSPC:
    case EDQUOT:
      return "free space on the disk of " + folder.string() + ", or " + another;
    default:
      return another;
  }
}

// The login name of `uid`, or its number when it has none.
std::string LoginName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// A user as an operator knows them: "name (uid N)", or "uid N" without a name.
std::string UserName(uid_t uid) {
  const std::string name = LoginName(uid);
  const std::string number = std::to_string(uid);
  return name == number ? "uid " + number : name + " (uid " + number + ")";
}

// Why `folder` (the folder that `option` names, or one of the server's folders in it) may not
// hold the server's files, as the end of a start error; empty when it may. It must belong to the
// server's user and be writable by no other user, or that user could replace a stored file with
// other bytes of the same name and size. `named`: the folder the operator named, which may be a
// symbolic link to one; the server's own folders in it must be folders themselves. A folder that
// is not there is no objection.
std::string UnsafeFolder(const fs::path& folder, bool named, const std::string& option) {
  struct stat info {};
  if ((named ? ::stat(folder.c_str(), &info) : ::lstat(folder.c_str(), &info)) != 0) return std::string();
  const std::string another = "choose another folder with " + option + " DIR";
  const std::string start = "cannot use the folder " + folder.string() + ": ";
  if (!S_ISDIR(info.st_mode)) {
    return start + "it is not a folder; remove " + folder.string() + " (the server makes it again), or " + another;
  }
  const uid_t own = ::geteuid();
  if (info.st_uid != own) {
    return start + "it belongs to " + UserName(info.st_uid) + ", not to the server's user " + UserName(own) +
           ", who could change what it holds; give it to the server's user (chown -R " + LoginName(own) + " " +
           folder.string() + "), or " + another;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return start + "users other than the server's can write into it (mode " + mode +
           ") and could change what it holds; take their write access away (chmod go-w " + folder.string() +
           "), or " + another;
  }
  return std::string();
}

// Whether the held content at `path` may be served: a plain file of the server's user, its
// identity in `info`. Anything else (a symbolic link, a file of another user) was not made by
// the server; `why` says what it is, empty when there is nothing at `path`.
bool IsOwnContent(const fs::path& path, struct stat& info, std::string& why) {
  why.clear();
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISREG(info.st_mode)) {
    why = "it is not a plain file";
  } else if (info.st_uid != ::geteuid()) {
    why = "it belongs to " + UserName(info.st_uid);
  }
  return why.empty();
}

// Whether `pid` names a running process other than this one.
bool IsOtherProcess(long pid) {
  struct stat info {};
  return pid > 0 && pid != static_cast<long>(::getpid()) &&
         ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

// The process that holds the lock file open as `fd`: the id its holder wrote into it when that
// process still runs, else a process found with the file among its open files in /proc (a
// server that wrote nothing); 0 when neither tells, for example when the holder runs as
// another user.
long LockHolder(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got > 0) {
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end != text && (*end == '\n' || *end == '\0') && IsOtherProcess(pid)) return pid;
  }
  struct stat lock {};
  if (::fstat(fd, &lock) != 0) return 0;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    if (pid == static_cast<long>(::getpid())) continue;
    std::error_code listing;
    for (const auto& open : fs::directory_iterator(process.path() / "fd", listing)) {
      struct stat target {};
      if (::stat(open.path().c_str(), &target) == 0 && target.st_dev == lock.st_dev && target.st_ino == lock.st_ino) {
        return pid;
      }
    }
  }
  return 0;
}

std::chrono::system_clock::time_point ModificationTime(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::from_time_t(info.st_mtime);
}

// A finished upload's file, read with pread.
class PosixReader final : public FileReader {
 public:
  PosixReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixReader() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  long long Read(uint64_t offset, char* out, size_t length) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

 private:
  const int fd_;
  const uint64_t size_;
};

}  // namespace

PosixStorage::PosixStorage(fs::path cache, fs::path out) : cache_(std::move(cache)), out_(std::move(out)) {
  const char* fastCopy = std::getenv("VELQEL_TEST_FAST_COPY");
  if (fastCopy != nullptr && std::strcmp(fastCopy, "fail") == 0) fastCopy_ = FastCopy::kFail;
  if (fastCopy != nullptr && std::strcmp(fastCopy, "corrupt") == 0) fastCopy_ = FastCopy::kCorrupt;
}

PosixStorage::~PosixStorage() {
  for (const int fd : lockFds_) ::close(fd);
}

bool PosixStorage::Open(std::string& error) {
  for (const fs::path& folder : {cache_, out_}) {
    std::error_code ec;
    const std::string option = folder == cache_ ? "-cache" : "-out";
    if (!MakeFolders(folder, ec)) {
      error = "cannot use the folder " + folder.string() + (ec ? ": " + ec.message() : ": it is not a folder") + "; " +
              WhatToDo(folder, folder, option, ec.value());
      return false;
    }
    error = UnsafeFolder(folder, true, option);
    if (!error.empty()) return false;
  }
  if (!LockFolder(cache_, error)) return false;
  std::error_code ec;
  if (!fs::equivalent(cache_, out_, ec) && !LockFolder(out_, error)) return false;
  std::error_code mk;
  if (!MakeFolders(cache_ / kPartialFolder, mk)) {
    error = "cannot create the folder " + (cache_ / kPartialFolder).string() + (mk ? ": " + mk.message() : "") + "; " +
            WhatToDo(cache_ / kPartialFolder, cache_, "-cache", mk.value());
    return false;
  }
  // The folders of unfinished uploads and of contents, which the server made (the latter once
  // it first held one).
  for (const char* own : {kPartialFolder, kContentFolder}) {
    error = UnsafeFolder(cache_ / own, false, "-cache");
    if (!error.empty()) return false;
  }
  // Jobs half stored by a previous run.
  for (const auto& entry : fs::directory_iterator(out_, ec)) {
    if (entry.path().filename().string().rfind(kIncomingPrefix, 0) == 0) {
      std::error_code rm;
      fs::remove_all(entry.path(), rm);
    }
  }
  return true;
}

bool PosixStorage::TaskDatabase(std::string& location, std::string& error) {
  const fs::path folder = out_ / kFarmFolder;
  // Another user who could write the database could hand out tasks of their own making.
  const std::string unsafe = UnsafeFolder(folder, false, "-out");
  if (!unsafe.empty()) {
    error = unsafe;
    return false;
  }
  std::error_code ec;
  if (!MakeFolders(folder, ec)) {
    error = "cannot create the folder " + folder.string() + (ec ? ": " + ec.message() : "") + "; " +
            WhatToDo(folder, out_, "-out", ec.value());
    return false;
  }
  location = (folder / "tasks.sqlite").string();
  return true;
}

// One server per folder: a second one would remove the first one's temporaries at its start.
bool PosixStorage::LockFolder(const fs::path& folder, std::string& error) {
  const fs::path lockPath = folder / ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int cause = errno;
    error = "cannot open " + lockPath.string() + ": " + std::strerror(cause) + "; " +
            WhatToDo(lockPath, folder, folder == cache_ ? "-cache" : "-out", cause);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const long holder = LockHolder(fd);
    error = "the folder " + folder.string() + " is used by another queue server" +
            (holder > 0 ? " (process " + std::to_string(holder) + ")"
                        : " (its process id cannot be read: it may run as another user)") +
            "; stop that server" + (holder > 0 ? " (kill " + std::to_string(holder) + ")" : std::string()) +
            ", or give -cache DIR and -out DIR of other folders";
    ::close(fd);
    return false;
  }
  // The holder's process id, for the message of a second server that finds the folder taken.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    Warn("cannot write the process id into " + lockPath.string() + ": " + std::strerror(errno));
  }
  lockFds_.push_back(fd);
  return true;
}

fs::path PosixStorage::PartPath(const std::string& id) const { return cache_ / kPartialFolder / id; }

fs::path PosixStorage::ContentPath(const std::string& key) const { return cache_ / kContentFolder / key; }

std::vector<std::pair<std::string, std::string>> PosixStorage::PartStates() {
  std::vector<std::pair<std::string, std::string>> states;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache_ / kPartialFolder, ec)) {
    const std::string leaf = entry.path().filename().string();
    const size_t suffix = std::strlen(kStateSuffix);
    if (leaf.size() <= suffix || leaf.compare(leaf.size() - suffix, suffix, kStateSuffix) != 0) continue;
    const std::string id = leaf.substr(0, leaf.size() - suffix);
    std::string text;
    if (IsLowerHex(id, 32) && ReadWholeFile(entry.path(), text)) states.emplace_back(id, std::move(text));
  }
  return states;
}

bool PosixStorage::ResumePart(const std::string& id, uint64_t bytes, XXH3_state_t* hash) {
  // The part holds at least what was accepted (a chunk being received when the server was
  // killed may have left more, which is cut off).
  const fs::path part = PartPath(id);
  struct stat info {};
  if (::lstat(part.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) < bytes ||
      ::truncate(part.c_str(), static_cast<off_t>(bytes)) != 0) {
    return false;
  }
  const int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(size_t(1) << 20);
  uint64_t done = 0;
  while (done < bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - done));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    XXH3_128bits_update(hash, buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return done == bytes;
}

void PosixStorage::RemoveOtherParts(const std::vector<std::string>& keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache_ / kPartialFolder, ec)) {
    const std::string leaf = entry.path().filename().string();
    const bool kept = std::any_of(keep.begin(), keep.end(), [&](const std::string& id) {
      return leaf == id || leaf == id + kStateSuffix;
    });
    if (kept) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
  }
}

bool PosixStorage::CreatePart(const std::string& id, Refusal& refusal) {
  const int fd = ::open(PartPath(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    refusal = refusals::StorageError("create the upload's file", errno);
    return false;
  }
  ::close(fd);
  return true;
}

void PosixStorage::RemovePart(const std::string& id) {
  std::error_code ec;
  fs::remove(PartPath(id), ec);
  RemovePartState(id);
}

bool PosixStorage::WritePartState(const std::string& id, const std::string& text, std::string& error) {
  // A temporary renamed over the state: a stop at any moment leaves the old state or the new
  // one. Not flushed to the disk: after a power loss the hash check of the last chunk tells a
  // part file that lost bytes.
  const fs::path final = PartPath(id).string() + kStateSuffix;
  const fs::path temporary = final.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && WriteAll(fd, text);
  int cause = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    cause = errno;
  }
  if (ok && ::rename(temporary.c_str(), final.c_str()) != 0) {
    ok = false;
    cause = errno;
  }
  if (!ok) {
    error = "cannot write " + final.string() + ": " + std::strerror(cause);
    std::error_code rm;
    fs::remove(temporary, rm);
  }
  return ok;
}

void PosixStorage::RemovePartState(const std::string& id) {
  std::error_code ec;
  fs::remove(PartPath(id).string() + kStateSuffix, ec);
}

std::unique_ptr<ChunkSink> PosixStorage::OpenChunk(const std::string& id, uint64_t offset, uint64_t length,
                                                   Refusal& refusal) {
  auto file = std::make_unique<ChunkFile>();
  if (!file->Open(PartPath(id), offset, length, refusal)) return nullptr;
  return file;
}

bool PosixStorage::ChunkMatches(const std::string& id, const std::string& finishedName, uint64_t offset,
                                uint64_t length, const char* block, size_t blockLength) {
  const fs::path path = finishedName.empty() ? PartPath(id) : cache_ / id / finishedName;
  return MatchesStoredChunk(path, offset, length, block, blockLength);
}

bool PosixStorage::Finish(const std::string& id, const std::string& name, const std::string& content, bool& shared,
                          int& error) {
  shared = false;
  const fs::path folder = cache_ / id;
  const fs::path final = folder / name;
  const fs::path part = PartPath(id);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno;
    return false;
  }
  std::vector<fs::path> toSync{folder, cache_};
  bool placed = false;
  // The bytes of a content already held: the upload becomes one more link of it. An entry under
  // the content's name that the server did not make is removed: the upload becomes the content.
  bool held = false;
  if (!content.empty()) {
    struct stat info {};
    std::string why;
    held = IsOwnContent(ContentPath(content), info, why);
    if (!why.empty()) {
      Warn("removing " + ContentPath(content).string() + ": " + why + ", not a content the server holds");
      ::unlink(ContentPath(content).c_str());
    }
  }
  if (held && ::link(ContentPath(content).c_str(), final.c_str()) == 0) {
    ::unlink(part.c_str());
    placed = shared = true;
  }
  if (!placed) {
    if (::rename(part.c_str(), final.c_str()) != 0) {
      error = errno;
      std::error_code rm;
      fs::remove(folder, rm);
      return false;
    }
    if (!content.empty()) {
      std::error_code ec;
      MakeFolders(cache_ / kContentFolder, ec);
      // On a file system without hard links the link fails: the upload keeps its own copy and
      // its content is not held for later uploads, which is still correct, only not stored once.
      if (::link(final.c_str(), ContentPath(content).c_str()) == 0) {
        shared = true;
        toSync.push_back(cache_ / kContentFolder);
      }
    }
  }
  // The file's data was flushed with its last chunk (ChunkSink::SetDurable); the names that
  // lead to it are flushed before it is called finished.
  if (!SyncFolders(toSync)) {
    error = errno;
    return false;
  }
  return true;
}

bool PosixStorage::UploadExists(const std::string& id) {
  std::error_code ec;
  return fs::exists(cache_ / id, ec) || fs::is_symlink(cache_ / id, ec);
}

bool PosixStorage::LinkContent(const std::string& content, const std::string& id, const std::string& name,
                               int& error) {
  const fs::path folder = cache_ / id;
  // Only a content the server made is linked: anything else under its name is taken for absent.
  const fs::path held = ContentPath(content);
  struct stat info {};
  std::string why;
  if (!IsOwnContent(held, info, why)) {
    if (!why.empty()) Warn("not serving " + held.string() + ": " + why + ", not a content the server holds; taken for absent");
    error = ENOENT;
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    error = errno;
    return false;
  }
  if (::link(held.c_str(), (folder / name).c_str()) != 0) {
    error = errno;
    ::rmdir(folder.c_str());
    return false;
  }
  // Finished only once the new name is on the disk; the content's data is already.
  if (!SyncFolders({folder, cache_})) {
    error = errno;
    return false;
  }
  return true;
}

std::vector<Storage::Finished> PosixStorage::FinishedUploads() {
  // Which content a stored upload's file is a link of.
  std::map<ino_t, std::string> contentOfInode;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache_ / kContentFolder, ec)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0) contentOfInode.emplace(info.st_ino, entry.path().filename().string());
  }
  std::vector<Finished> found;
  for (const auto& entry : fs::directory_iterator(cache_, ec)) {
    const std::string id = entry.path().filename().string();
    if (!IsLowerHex(id, 32) || !IsRealDirectory(entry)) continue;
    std::vector<fs::directory_entry> files;
    std::error_code listEc;
    for (const auto& inner : fs::directory_iterator(entry.path(), listEc)) files.push_back(inner);
    std::string why;
    if (files.empty()) {
      // Left by a stop between making the folder and moving the file in.
      std::error_code rm;
      fs::remove(entry.path(), rm);
      continue;
    }
    std::error_code typeEc;
    const std::string name = files.size() == 1 ? files[0].path().filename().string() : std::string();
    if (files.size() != 1 || !files[0].is_regular_file(typeEc) || files[0].is_symlink(typeEc) ||
        !CheckBaseName(name, why)) {
      Warn("ignoring " + entry.path().string() + ": not a stored upload");
      continue;
    }
    Finished upload;
    upload.id = id;
    upload.name = name;
    std::error_code sizeEc;
    upload.size = files[0].file_size(sizeEc);
    upload.lastUse = ModificationTime(entry.path());
    struct stat info {};
    if (::lstat(files[0].path().c_str(), &info) == 0) {
      const auto content = contentOfInode.find(info.st_ino);
      if (content != contentOfInode.end()) upload.content = content->second;
    }
    found.push_back(std::move(upload));
  }
  return found;
}

std::vector<Storage::Content> PosixStorage::Contents() {
  std::vector<Content> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache_ / kContentFolder, ec)) {
    const std::string leaf = entry.path().filename().string();
    uint64_t size = 0;
    if (leaf.size() < 34 || leaf[32] != '-' || !IsLowerHex(leaf.substr(0, 32), 32) ||
        !ParseDecimal(leaf.substr(33), size) || leaf != leaf.substr(0, 33) + std::to_string(size)) {
      continue;  // not the server's
    }
    struct stat info {};
    std::string why;
    if (!IsOwnContent(entry.path(), info, why)) {
      if (!why.empty()) Warn("ignoring " + entry.path().string() + ": " + why + ", not a content the server holds");
      continue;
    }
    if (static_cast<uint64_t>(info.st_size) != size) {
      // Not the content its name says: the uploads linked to it keep their own links.
      Warn("removing " + entry.path().string() + ": its size is not the one its name says");
      std::error_code rm;
      fs::remove(entry.path(), rm);
      continue;
    }
    found.push_back({leaf, size});
  }
  return found;
}

std::unique_ptr<FileReader> PosixStorage::OpenFinished(const std::string& id, const std::string& name) {
  const fs::path path = cache_ / id / name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (fd < 0) return nullptr;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixReader>(fd, static_cast<uint64_t>(info.st_size));
}

void PosixStorage::RemoveFinished(const std::string& id, const std::string& name) {
  const fs::path folder = cache_ / id;
  std::error_code ec;
  fs::remove(folder / name, ec);
  fs::remove(folder, ec);
}

long long PosixStorage::ContentUsers(const std::string& content) {
  struct stat info {};
  if (::lstat(ContentPath(content).c_str(), &info) != 0) return -1;
  return static_cast<long long>(info.st_nlink) - 1;
}

void PosixStorage::RemoveContent(const std::string& content) {
  ::unlink(ContentPath(content).c_str());
  ::unlink((ContentPath(content).string() + kPiecesSuffix).c_str());
}

namespace {

// Writes all `length` bytes at `offset` of `fd`; false with errno set.
bool PwriteAll(int fd, const char* data, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads all `length` bytes at `offset` of `fd`; false with errno set (EIO at a short end).
bool PreadAll(int fd, char* out, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    out += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// A file descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

constexpr size_t kCopyBuffer = size_t(1) << 20;

}  // namespace

bool PosixStorage::SizePart(const std::string& id, uint64_t size, Refusal& refusal) {
  if (::truncate(PartPath(id).c_str(), static_cast<off_t>(size)) != 0) {
    refusal = refusals::WriteFailed(errno);
    return false;
  }
  return true;
}

bool PosixStorage::WritePart(const std::string& id, uint64_t offset, const char* data, size_t length,
                             Refusal& refusal) {
  const Fd part(::open(PartPath(id).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (part.fd < 0 || !PwriteAll(part.fd, data, length, offset)) {
    refusal = refusals::WriteFailed(errno);
    return false;
  }
  return true;
}

bool PosixStorage::CopyIntoPart(const std::string& content, uint64_t from, const std::string& id, uint64_t to,
                                uint64_t length, bool plain, int& error) {
  const Fd part(::open(PartPath(id).c_str(), (content.empty() ? O_RDWR : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC));
  if (part.fd < 0) {
    error = errno;
    return false;
  }
  int sourceFd = part.fd;
  std::unique_ptr<Fd> source;
  if (!content.empty()) {
    // Only a content the server made is read: anything else under its name is taken for absent.
    struct stat info {};
    std::string why;
    if (!IsOwnContent(ContentPath(content), info, why)) {
      error = ENOENT;
      return false;
    }
    source = std::make_unique<Fd>(::open(ContentPath(content).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source->fd < 0) {
      error = errno;
      return false;
    }
    struct stat opened {};
    if (::fstat(source->fd, &opened) != 0 || opened.st_ino != info.st_ino ||
        static_cast<uint64_t>(opened.st_size) < from + length) {
      error = ENOENT;
      return false;
    }
    sourceFd = source->fd;
  }
  uint64_t done = 0;
  if (!plain && fastCopy_ != FastCopy::kFail) {
    // The fast call may copy less than asked, or nothing (another file system, a kernel without
    // it, a file system that refuses it): what it leaves is copied below.
    while (done < length) {
      loff_t in = static_cast<loff_t>(from + done);
      loff_t out = static_cast<loff_t>(to + done);
      const ssize_t n = ::copy_file_range(sourceFd, &in, part.fd, &out, static_cast<size_t>(length - done), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    if (fastCopy_ == FastCopy::kCorrupt && done > 0) {
      // The test seam of a fast call that says it copied but wrote other bytes.
      const char wrong = '\x5a';
      if (!PwriteAll(part.fd, &wrong, 1, to)) {
        error = errno;
        return false;
      }
    }
  }
  std::vector<char> buffer;
  while (done < length) {
    if (buffer.empty()) buffer.resize(static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, length - done)));
    const size_t step = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    if (!PreadAll(sourceFd, buffer.data(), step, from + done) || !PwriteAll(part.fd, buffer.data(), step, to + done)) {
      error = errno;
      return false;
    }
    done += step;
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // The writeback of the copy begins now, so that the flush of the assembly has less to wait for.
  (void)::sync_file_range(part.fd, static_cast<off_t>(to), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
  return true;
}

namespace {

// Reads [offset, offset + the sum of `lengths`) of `fd` in ranges of `lengths`, feeding `whole`
// and giving each range's hash in `hashes`.
bool HashPieces(int fd, uint64_t offset, const std::vector<uint64_t>& lengths, XXH3_state_t* whole,
                std::vector<XXH128_hash_t>& hashes, int& error) {
  hashes.clear();
  hashes.reserve(lengths.size());
  std::vector<char> buffer(kCopyBuffer);
  XXH3_state_t* piece = XXH3_createState();
  if (piece == nullptr) {
    error = ENOMEM;
    return false;
  }
  bool ok = true;
  for (const uint64_t length : lengths) {
    XXH3_128bits_reset(piece);
    for (uint64_t done = 0; ok && done < length;) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
      ok = PreadAll(fd, buffer.data(), step, offset + done);
      if (!ok) break;
      XXH3_128bits_update(piece, buffer.data(), step);
      XXH3_128bits_update(whole, buffer.data(), step);
      done += step;
    }
    if (!ok) break;
    hashes.push_back(XXH3_128bits_digest(piece));
    offset += length;
  }
  if (!ok) error = errno;
  XXH3_freeState(piece);
  return ok;
}

}  // namespace

bool PosixStorage::HashPartPieces(const std::string& id, uint64_t offset, const std::vector<uint64_t>& lengths,
                                  XXH3_state_t* whole, std::vector<XXH128_hash_t>& hashes, int& error) {
  const Fd part(::open(PartPath(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (part.fd < 0) {
    error = errno;
    return false;
  }
  if (!HashPieces(part.fd, offset, lengths, whole, hashes, error)) return false;
  uint64_t length = 0;
  for (const uint64_t piece : lengths) length += piece;
#ifdef SYNC_FILE_RANGE_WRITE
  // The writeback of what was hashed begins now, so that the flush of the assembly has less to
  // wait for; a file system that cannot is flushed whole then.
  (void)::sync_file_range(part.fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
  return true;
}

bool PosixStorage::SealPart(const std::string& id, uint64_t offset, const std::vector<uint64_t>& lengths,
                            XXH3_state_t* whole, std::vector<XXH128_hash_t>& hashes, int& error) {
  const Fd part(::open(PartPath(id).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (part.fd < 0 || ::fdatasync(part.fd) != 0) {
    error = errno;
    return false;
  }
  // Read back after the flush: what is hashed is what the file holds, whichever way each range
  // got there (a piece received, a piece copied by the kernel or by hand).
  return HashPieces(part.fd, offset, lengths, whole, hashes, error);
}

bool PosixStorage::HashPartRange(const std::string& id, uint64_t offset, uint64_t length, XXH128_hash_t& hash) {
  const Fd part(::open(PartPath(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (part.fd < 0) return false;
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(length, kCopyBuffer)));
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) return false;
  XXH3_128bits_reset(state);
  bool ok = true;
  for (uint64_t done = 0; ok && done < length;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    ok = PreadAll(part.fd, buffer.data(), step, offset + done);
    if (ok) XXH3_128bits_update(state, buffer.data(), step);
    done += step;
  }
  hash = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  return ok;
}

std::chrono::system_clock::time_point PosixStorage::PartTime(const std::string& id) {
  struct stat info {};
  if (::lstat(PartPath(id).c_str(), &info) != 0) return {};
  return std::chrono::system_clock::from_time_t(info.st_mtime);
}

bool PosixStorage::WritePieceIndex(const std::string& content, const std::string& text, int& error) {
  const fs::path final = ContentPath(content).string() + kPiecesSuffix;
  const fs::path temporary = final.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && WriteAll(fd, text);
  error = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), final.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::vector<std::pair<std::string, std::string>> PosixStorage::PieceIndexes() {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  const size_t suffix = std::strlen(kPiecesSuffix);
  for (const auto& entry : fs::directory_iterator(cache_ / kContentFolder, ec)) {
    const std::string leaf = entry.path().filename().string();
    if (leaf.size() <= suffix || leaf.compare(leaf.size() - suffix, suffix, kPiecesSuffix) != 0) continue;
    const std::string key = leaf.substr(0, leaf.size() - suffix);
    struct stat info {};
    std::string why;
    std::string text;
    // An index whose content is gone (removed by hand, or a stop between the two) goes too.
    if (!IsOwnContent(ContentPath(key), info, why)) {
      ::unlink(entry.path().c_str());
      continue;
    }
    if (IsOwnContent(entry.path(), info, why) && ReadWholeFile(entry.path(), text)) found.emplace_back(key, std::move(text));
  }
  return found;
}

std::vector<Storage::Job> PosixStorage::Jobs() {
  std::vector<Job> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out_, ec)) {
    const std::string id = entry.path().filename().string();
    if (!IsLowerHex(id, 16) || !IsRealDirectory(entry)) continue;
    Job job;
    job.id = id;
    if (!ReadWholeFile(entry.path() / kJobDocument, job.document) || !ReadWholeFile(entry.path() / kJobState, job.state)) {
      Warn("ignoring " + entry.path().string() + ": not a stored job");
      continue;
    }
    found.push_back(std::move(job));
  }
  return found;
}

bool PosixStorage::JobExists(const std::string& id) {
  std::error_code ec;
  return fs::exists(out_ / id, ec) || fs::is_symlink(out_ / id, ec);
}

bool PosixStorage::ReadJobDocument(const std::string& id, std::string& document) {
  return ReadWholeFile(out_ / id / kJobDocument, document);
}

bool PosixStorage::StoreJob(const std::string& id, const std::string& document, const std::string& state,
                            Refusal& refusal) {
  const fs::path incoming = out_ / (kIncomingPrefix + id);
  const fs::path final = out_ / id;
  const bool stored = ::mkdir(incoming.c_str(), 0700) == 0 && WriteNewFile(incoming / kJobDocument, document) &&
                      WriteNewFile(incoming / kJobState, state) && SyncFolder(incoming) &&
                      ::rename(incoming.c_str(), final.c_str()) == 0;
  if (!stored) {
    refusal = refusals::StorageError("store the job", errno);
    std::error_code ec;
    fs::remove_all(incoming, ec);
    return false;
  }
  SyncFolder(out_);
  return true;
}

bool PosixStorage::RemoveJob(const std::string& id, Refusal& refusal) {
  // Under the name of a job being stored, which a restart removes.
  const fs::path final = out_ / id;
  fs::path removing = out_ / (kIncomingPrefix + id);
  std::error_code ec;
  for (int n = 1; fs::exists(removing, ec) || fs::is_symlink(removing, ec); ++n) {
    removing = out_ / (kIncomingPrefix + id + "-" + std::to_string(n));
  }
  if (::rename(final.c_str(), removing.c_str()) != 0 && errno != ENOENT) {
    refusal = refusals::StorageError("remove the job", errno);
    return false;
  }
  SyncFolder(out_);
  fs::remove_all(removing, ec);
  return true;
}

}  // namespace velqel
