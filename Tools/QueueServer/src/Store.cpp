/*
 * Keeps the uploads and jobs of the queue server on disk under two folders, with maps in memory
 * that mirror them. An upload goes through BeginChunk and EndChunk in pairs, grows as a part file,
 * and ends as one file in a folder named by its id; equal contents share one inode through hard
 * links in the content folder. Jobs are folders of two files, and the uploads they name are spared
 * by the sweep and by the cache limit. Open must come first: it locks the folders, rebuilds the
 * maps from the disk and starts the sweeping thread, which Close or the destructor ends. The maps
 * are guarded by mutex_; the posting and removal of jobs also hold postMutex_, taken before
 * mutex_.
 */
#include "Store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "Text.h"

namespace fs = std::filesystem;

namespace velqel {

namespace {

// These names start with a dot, so none can pass the lower-case hexadecimal check by which
// LoadUploads and LoadJobs recognise the folders of uploads and jobs.
constexpr const char* kPartialFolder = ".partial";
constexpr const char* kContentFolder = ".content";
constexpr const char* kStateSuffix = ".json";
// Marks a job folder that is being stored or removed. RemoveTemporaries deletes what carries this
// prefix at the next start, so a stop in the middle of either leaves no half job.
constexpr const char* kIncomingPrefix = ".incoming-";
constexpr const char* kJobDocument = "job.json";
constexpr const char* kJobState = "state.json";
constexpr size_t kUploadIdBytes = 16;  // 32 hexadecimal digits
constexpr size_t kJobIdBytes = 8;      // 16 hexadecimal digits

// The message is escaped as a whole, because callers put paths and the names of uploaded files
// into it.
void Warn(const std::string& message) {
  std::fprintf(stderr, "VELQelServer: %s\n", EscapeForLog(message).c_str());
}

// Writes a new file and flushes it to the disk, so that a job stored is a job kept.
bool WriteNewFile(const fs::path& path, const std::string& content) {
  // O_EXCL makes an existing name an error, so the function can't overwrite a file, and O_NOFOLLOW
  // refuses a symbolic link in its place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // Interrupted by a signal before a byte was written: the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, in which case the loop goes on from `done`. A
    // return of 0 counts as a failure, so the loop can't spin without progress.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fdatasync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when an earlier
  // step failed.
  return ::close(fd) == 0 && ok;
}

// Flushes a folder's entries to the disk; false with errno set when they may not be there.
bool SyncFolder(const fs::path& folder) {
  // A new or renamed entry survives a power loss only when the folder that holds it is flushed
  // too; flushing the file alone does not cover its name.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // close may overwrite errno, which callers put into their messages, so the value left by fsync
  // is carried over it.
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

// `content` is assigned only on success. An empty file reads as an empty string: inserting nothing
// sets the fail state of `text`, while the check looks at the bad state of `in`.
bool ReadWholeFile(const fs::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  content = text.str();
  return true;
}

// is_directory follows symbolic links, so the second test is what turns down a link that points to
// a folder.
bool IsRealDirectory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

// Makes the missing folders of `path` with the owner's rights only; folders that exist are left
// as they are.
bool MakeFolders(const fs::path& path, std::error_code& ec) {
  // Goes from the root down: for /srv/q/cache it tries /, /srv, /srv/q and /srv/q/cache, and takes
  // EEXIST as done. A plain file also answers EEXIST, so the last step checks for a folder; when
  // `path` is such a file the result is false with `ec` clear, which WhatToDo receives as error 0.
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
  // Ends each advice below, since another folder is a way out whatever the cause.
  const std::string another = "choose another folder with " + option + " DIR";
  switch (error) {
    case 0:
      return "remove or rename " + path.string() + ", which is not a folder, or " + another;
    case EACCES:
    case EPERM: {
      // A folder yet to be made needs the right to write into the nearest one that is there.
      fs::path there = folder;
      // Climbs to the nearest folder that exists: for /srv/q/cache with only /srv present, the
      // message names /srv. The root has no relative path, which ends the climb there.
      std::error_code ec;
      while (!fs::exists(there, ec) && there.has_relative_path()) there = there.parent_path();
      return "give the server's user write access to " + there.string() + ", or " + another;
    }
    case EROFS:
      return folder.string() + " is on a read-only file system: " + another;
    case ENOTDIR:
      return "a part of " + folder.string() + " is a file, not a folder: " + another;
    // Opening the lock file gives ELOOP when its name is a symbolic link, because of O_NOFOLLOW,
    // and EISDIR when it is a folder.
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

// MaskTokens hides the value of a member with this name at any depth of a job document.
constexpr const char* kMaskedKey = "tokens";

// Whether `pid` names a running process other than this one.
bool IsOtherProcess(long pid) {
  // The id read from a lock file may be stale, and the system may since have given it to this very
  // process, so the own id is ruled out. A process that runs has a folder named by its id in
  // /proc.
  struct stat info {};
  return pid > 0 && pid != static_cast<long>(::getpid()) &&
         ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

// The process that holds the lock file open as `fd`: the id its holder wrote into it when that
// process still runs, else a process found with the file among its open files in /proc (a
// server that wrote nothing); 0 when neither tells, for example when the holder runs as
// another user.
long LockHolder(int fd) {
  // One byte of the zeroed buffer is never filled, so strtol finds an end even when the file holds
  // more than 31 bytes.
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got > 0) {
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // Accepts a number followed by a newline, as LockFolder writes it, or by the end of the text.
    // For "1234\n" the result is 1234 if that process runs; otherwise the search below decides.
    if (end != text && (*end == '\n' || *end == '\0') && IsOtherProcess(pid)) return pid;
  }
  struct stat lock {};
  if (::fstat(fd, &lock) != 0) return 0;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    // Entries of /proc that are not made of digits alone are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    if (pid == static_cast<long>(::getpid())) continue;
    // The descriptors of another user's process may not be readable. The error then lands here,
    // the inner loop has nothing to visit, and the search goes on with the next process.
    std::error_code listing;
    for (const auto& open : fs::directory_iterator(process.path() / "fd", listing)) {
      struct stat target {};
      // stat follows the descriptor's link to the open file itself. Device and inode together
      // identify the file, whatever path it was opened by.
      if (::stat(open.path().c_str(), &target) == 0 && target.st_dev == lock.st_dev && target.st_ino == lock.st_ino) {
        return pid;
      }
    }
  }
  return 0;
}

// The upload id that a link's path names ("/files/<id>/..."), whatever its authority: the port a
// job was posted to may not be the one the server listens on now.
std::optional<std::string> UploadIdOfLink(const std::string& link) {
  static const std::string kFiles = "/files/";
  const size_t scheme = link.find("://");
  const size_t pathStart = link.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart == std::string::npos || link.compare(pathStart, kFiles.size(), kFiles) != 0) return std::nullopt;
  const size_t idStart = pathStart + kFiles.size();
  const size_t idEnd = link.find('/', idStart);
  // The id must be followed by a slash; "/files/<id>" alone names no file.
  if (idEnd == std::string::npos) return std::nullopt;
  std::string id = link.substr(idStart, idEnd - idStart);
  // Without this check any text between the slashes would be counted as an upload a job refers to.
  if (!IsLowerHex(id, kUploadIdBytes * 2)) return std::nullopt;
  return id;
}

// Gives each id once, in order. AddJob pins and unpins by this list, and ReferencedUploads counts
// by it, so a job that names one upload in two places counts as one reference. Links of another
// form are passed over.
std::vector<std::string> UploadIdsOfLinks(const std::vector<std::string>& links) {
  std::vector<std::string> ids;
  for (const std::string& link : links) {
    if (std::optional<std::string> id = UploadIdOfLink(link)) ids.push_back(std::move(*id));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::chrono::system_clock::time_point ModificationTime(const fs::path& path) {
  struct stat info {};
  // A time that cannot be read becomes the present, so the upload counts as just used and is not
  // swept at once.
  if (::lstat(path.c_str(), &info) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::from_time_t(info.st_mtime);
}

}  // namespace

// Replaces secrets in place, walking with a list of its own instead of recursion, so depth costs
// no call stack. {"tokens": ["a", "b"]} becomes {"tokens": "***"}, while null and the empty string
// stay, which still tells a reader that none was given.
void MaskTokens(nlohmann::json& document) {
  std::vector<nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        nlohmann::json& member = it.value();
        const bool none = member.is_null() || (member.is_string() && member.get_ref<const std::string&>().empty());
        // The masked value is replaced whole and not descended into. Assigning it moves no other
        // member, so the pointers waiting in `pending` stay valid.
        if (it.key() == kMaskedKey) {
          if (!none) member = "***";
        } else if (member.is_structured()) {
          pending.push_back(&member);
        }
      }
    } else if (value->is_array()) {
      for (nlohmann::json& element : *value) {
        if (element.is_structured()) pending.push_back(&element);
      }
    }
  }
}

// Appends the link of each object's "file" member to `links`. The first value that cannot be
// converted ends the walk with false and the reason in `why`; links found before it stay in the
// list.
bool CollectFileLinks(const nlohmann::json& document, std::vector<std::string>& links,
                      std::string& why) {
  // Depth first in document order: the children of a container are pushed last to first.
  std::vector<const nlohmann::json*> pending{&document};
  std::vector<const nlohmann::json*> children;
  while (!pending.empty()) {
    const nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      const auto file = value.find("file");
      if (file != value.end()) {
        std::string link;
        std::string reason;
        if (!FromCodeUnits(*file, link, reason)) {
          why = "a \"file\" member " + reason;
          return false;
        }
        links.push_back(std::move(link));
      }
    }
    // Only the document itself can be a plain value here, since the loop below pushes nothing but
    // objects and arrays.
    if (!value.is_structured()) continue;
    children.clear();
    for (const auto& child : value) {
      if (child.is_structured()) children.push_back(&child);
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return true;
}

// Touches neither the disk nor the locks; Open does that and can report a failure.
Store::Store(fs::path cache, fs::path out, Limits limits)
    : cache_(std::move(cache)), out_(std::move(out)), limits_(limits) {}

Store::~Store() {
  {
    // Set under the mutex so that the sweeper cannot check the flag, miss the change and then
    // sleep through the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  // Closing a descriptor releases its folder lock. This comes after the join, so another server
  // cannot take the folder while a sweep of this one still runs.
  for (const int fd : lockFds_) ::close(fd);
}

// The order matters. The locks come before anything is removed; unfinished uploads are read before
// temporaries are deleted, so theirs are spared; contents come before uploads, which are matched
// to them by inode; jobs come before the sweep, which would otherwise see their uploads as
// unreferenced. The load functions take no lock, so no other thread may use the store until this
// returns.
bool Store::Open(std::string& error) {
  for (const fs::path& folder : {cache_, out_}) {
    std::error_code ec;
    if (!MakeFolders(folder, ec)) {
      error = "cannot use the folder " + folder.string() + (ec ? ": " + ec.message() : ": it is not a folder") + "; " +
              WhatToDo(folder, folder, folder == cache_ ? "-cache" : "-out", ec.value());
      return false;
    }
  }
  if (!LockFolder(cache_, error)) return false;
  std::error_code ec;
  // When both options name the same folder it is locked once. A second open of the lock file would
  // conflict with the first lock even inside one process.
  if (!fs::equivalent(cache_, out_, ec) && !LockFolder(out_, error)) return false;
  RemoveTemporaries(LoadPartials());
  std::error_code mk;
  // Made only now: on a first start the folder is missing, and the two steps above then simply
  // find nothing to list.
  if (!MakeFolders(cache_ / kPartialFolder, mk)) {
    error = "cannot create the folder " + (cache_ / kPartialFolder).string() + (mk ? ": " + mk.message() : "") + "; " +
            WhatToDo(cache_ / kPartialFolder, cache_, "-cache", mk.value());
    return false;
  }
  LoadContents();
  LoadUploads();
  LoadJobs();
  // Gives back space once before the thread starts, so uploads that expired while the server was
  // down do not wait for the first interval.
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

// One server per folder: a second one would remove the first one's temporaries at its start.
bool Store::LockFolder(const fs::path& folder, std::string& error) {
  const fs::path lockPath = folder / ".lock";
  // The file stays behind when the server ends, which does no harm: the lock belongs to the open
  // descriptor, not to the file's existence, and the system drops it when the process dies.
  // O_CLOEXEC keeps a program started by this process from inheriting it.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int cause = errno;
    error = "cannot open " + lockPath.string() + ": " + std::strerror(cause) + "; " +
            WhatToDo(lockPath, folder, folder == cache_ ? "-cache" : "-out", cause);
    return false;
  }
  // LOCK_NB makes a taken folder an immediate error instead of a wait for the other server to end.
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
  // Emptied first, because an older, longer id would leave its tail: "99\n" written over "12345\n"
  // gives "99\n45\n". A failure only warns, since the lock holds without the text.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    Warn("cannot write the process id into " + lockPath.string() + ": " + std::strerror(errno));
  }
  // Kept open for the life of the store; closing it would give the folder away.
  lockFds_.push_back(fd);
  return true;
}

// Deletes what an earlier run left unfinished. For a kept id the part file and its ".json" state
// stay, while a leftover ".json.tmp" matches neither and goes. In the out folder only names with
// the incoming prefix are touched, so stored jobs and foreign files remain.
void Store::RemoveTemporaries(const std::vector<std::string>& keep) {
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
  for (const auto& entry : fs::directory_iterator(out_, ec)) {
    const std::string leaf = entry.path().filename().string();
    if (leaf.rfind(kIncomingPrefix, 0) == 0) {
      std::error_code rm;
      fs::remove_all(entry.path(), rm);
    }
  }
}

// Rebuilds the finished uploads from folders of the form <id>/<name>. An entry that does not fit
// is reported and left on the disk, except for an empty folder, which is removed.
void Store::LoadUploads() {
  // Which content a stored upload's file is a link of.
  std::map<ino_t, std::string> contentOfInode;
  // A hard link has the inode of its content, so the inode number tells which content an upload
  // shares without reading or hashing files.
  for (const auto& content : contents_) {
    struct stat info {};
    if (::lstat(ContentPath(content.first).c_str(), &info) == 0) contentOfInode.emplace(info.st_ino, content.first);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache_, ec)) {
    const std::string id = entry.path().filename().string();
    if (!IsLowerHex(id, kUploadIdBytes * 2) || !IsRealDirectory(entry)) continue;
    std::vector<fs::directory_entry> files;
    std::error_code listEc;
    for (const auto& inner : fs::directory_iterator(entry.path(), listEc)) files.push_back(inner);
    std::string why;
    if (files.empty()) {
      // Left by a stop between making the folder and moving the file in.
      std::error_code rm;
      // remove takes a folder only when it is empty, so one that merely could not be listed keeps
      // its files.
      fs::remove(entry.path(), rm);
      continue;
    }
    std::error_code typeEc;
    const std::string name = files.size() == 1 ? files[0].path().filename().string() : std::string();
    // Exactly one regular file is expected. The symbolic link test is separate because
    // is_regular_file follows links.
    if (files.size() != 1 || !files[0].is_regular_file(typeEc) || files[0].is_symlink(typeEc) ||
        !CheckBaseName(name, why)) {
      Warn("ignoring " + entry.path().string() + ": not a stored upload");
      continue;
    }
    Upload upload;
    upload.name = name;
    upload.finished = true;
    std::error_code sizeEc;
    upload.bytes = files[0].file_size(sizeEc);
    // The time of last use is not saved anywhere. After a restart the folder's modification time,
    // which changes when the file is put in, stands in for it.
    upload.lastUse = ModificationTime(entry.path());
    struct stat info {};
    if (::lstat(files[0].path().c_str(), &info) == 0) {
      const auto content = contentOfInode.find(info.st_ino);
      // Without a match `content` stays empty, and the upload's own bytes are then counted in the
      // cache size.
      if (content != contentOfInode.end()) upload.content = content->second;
    }
    uploads_.emplace(id, std::move(upload));
  }
}

// Restores uploads that a client may go on with after a restart and returns their ids for
// RemoveTemporaries to spare. An entry that fails a check is left out of the result, which has its
// files deleted.
std::vector<std::string> Store::LoadPartials() {
  std::vector<std::string> kept;
  const auto now = std::chrono::system_clock::now();
  // The state file holds wall clock time, while idle time is measured on the steady clock, whose
  // values mean nothing after a restart. Both are read once so that an age can be carried from one
  // to the other.
  const auto steadyNow = std::chrono::steady_clock::now();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache_ / kPartialFolder, ec)) {
    const std::string leaf = entry.path().filename().string();
    const size_t suffix = std::strlen(kStateSuffix);
    if (leaf.size() <= suffix || leaf.compare(leaf.size() - suffix, suffix, kStateSuffix) != 0) continue;
    const std::string id = leaf.substr(0, leaf.size() - suffix);
    if (!IsLowerHex(id, kUploadIdBytes * 2)) continue;
    std::string text;
    if (!ReadWholeFile(entry.path(), text)) continue;
    // With exceptions off, broken text gives a discarded value, which the is_object test below
    // turns down.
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
    // Each test runs only when those before it passed, so no field is used before it was read. At
    // least one chunk must be accepted and at least one still to come: with 5 chunks, `nextChunk`
    // may be 1 to 4.
    bool ok = state.is_object() && string("name", upload.name) && CheckNewBaseName(upload.name, why) &&
              string("hash", upload.hash) && IsHashText(upload.hash) && number("size", upload.size) &&
              upload.size > 0 && number("chunk_count", upload.chunkCount) && number("first_length", upload.firstLength) &&
              number("last_length", lastLength) && number("chunks", upload.nextChunk) &&
              number("bytes", upload.bytes) && string("client", upload.client) && string("time", time) &&
              ParseUtcTimestamp(time, last) && upload.nextChunk >= 1 && upload.nextChunk < upload.chunkCount &&
              upload.bytes <= upload.size && lastLength <= upload.bytes && upload.firstLength <= upload.bytes;
    // A clock set back would give a negative age; it counts as zero, so the upload is kept.
    const auto age = now > last ? now - last : std::chrono::system_clock::duration::zero();
    ok = ok && age <= limits_.keepUnfinished;
    // The part file holds at least what was accepted (a chunk being received when the server
    // was killed may have left more, which is cut off); its bytes rebuild the hash state now,
    // at the start, so that a chunk is never held up by it.
    const fs::path part = PartPath(id);
    struct stat info {};
    ok = ok && ::lstat(part.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<uint64_t>(info.st_size) >= upload.bytes &&
         ::truncate(part.c_str(), static_cast<off_t>(upload.bytes)) == 0;
    if (ok) {
      upload.state = NewHashState();
      // The running hash is not in the state file, so it is computed again from the accepted
      // bytes. Without it the digest after the last chunk could not be compared with the announced
      // one.
      ok = upload.state && HashFileBytes(part, upload.bytes, upload.state.get());
    }
    if (!ok) continue;  // removed with the other temporaries
    upload.lastLength = lastLength;
    upload.lastActivityUtc = last;
    // An upload last active two hours ago by the wall clock gets a steady time two hours back, so
    // the idle limits go on counting across the restart.
    upload.lastActivity = steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    uploads_.emplace(id, std::move(upload));
    kept.push_back(id);
  }
  return kept;
}

void Store::LoadContents() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache_ / kContentFolder, ec)) {
    const std::string leaf = entry.path().filename().string();
    uint64_t size = 0;
    // A name is 32 hash characters, a dash at index 32 and the size from index 33. Writing the
    // size out again and comparing turns down other spellings such as "-007", which would not
    // equal the key that ContentKey builds.
    if (leaf.size() < 34 || leaf[32] != '-' || !IsHashText(leaf.substr(0, 32)) ||
        !ParseDecimal(leaf.substr(33), size) || leaf != leaf.substr(0, 33) + std::to_string(size)) {
      continue;  // not the server's
    }
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (static_cast<uint64_t>(info.st_size) != size) {
      // Not the content its name says: the uploads linked to it keep their own links.
      Warn("removing " + entry.path().string() + ": its size is not the one its name says");
      std::error_code rm;
      fs::remove(entry.path(), rm);
      continue;
    }
    contents_.emplace(leaf, size);
  }
}

fs::path Store::ContentPath(const std::string& key) const { return cache_ / kContentFolder / key; }

// Saves what LoadPartials needs to go on after a restart, so keys and types must match on both
// sides. EndChunk calls it after each accepted chunk but the last, for uploads announced with a
// hash.
void Store::WritePartialState(const std::string& id, const Upload& upload) {
  nlohmann::json state;
  state["name"] = upload.name;
  state["size"] = upload.size;
  state["hash"] = upload.hash;
  state["chunk_count"] = upload.chunkCount;
  state["first_length"] = upload.firstLength;
  state["last_length"] = upload.lastLength;
  state["chunks"] = upload.nextChunk;
  state["bytes"] = upload.bytes;
  state["client"] = upload.client;
  state["time"] = UtcTimestamp(upload.lastActivityUtc);
  const std::string text = state.dump() + "\n";
  // A temporary renamed over the state: a stop at any moment leaves the old state or the new
  // one. Not flushed to the disk: after a power loss the hash check of the last chunk tells a
  // part file that lost bytes.
  const fs::path final = PartPath(id).string() + kStateSuffix;
  // The name ends in ".tmp", so LoadPartials does not take a half-written one for a state, and
  // RemoveTemporaries deletes it. O_TRUNC below reuses a leftover.
  const fs::path temporary = final.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok || ::rename(temporary.c_str(), final.c_str()) != 0) {
    // The upload goes on; only a restart before its end forgets it.
    Warn("cannot write " + final.string() + ": " + std::strerror(errno));
    std::error_code rm;
    fs::remove(temporary, rm);
  }
}

// Gives the finished part file its final name, sharing the bytes when the same content is held.
// Call it with mutex_ held and the upload's folder already made. On false errno tells why the
// rename failed; on true `toSync` lists the folders whose entries changed, for the caller to flush
// after releasing the lock.
bool Store::StoreFinished(const fs::path& part, const fs::path& final, const std::string& hash, uint64_t size,
                          std::vector<fs::path>& toSync) {
  const std::string key = ContentKey(hash, size);
  toSync = {final.parent_path(), cache_};
  if (!hash.empty()) {
    const auto held = contents_.find(key);
    if (held != contents_.end()) {
      // The new name becomes one more link to the held file and the uploaded copy is dropped, so
      // equal files take their space once.
      if (::link(ContentPath(key).c_str(), final.c_str()) == 0) {
        ::unlink(part.c_str());
        return true;
      }
      // The held content is gone (removed by hand) or takes no more links: this file takes
      // its place.
      contents_.erase(held);
    }
  }
  if (::rename(part.c_str(), final.c_str()) != 0) return false;
  // Without a digest there is no key to find the content by, so it is not offered to later
  // uploads.
  if (hash.empty()) return true;
  std::error_code ec;
  // The error is not looked at: when the folder cannot be made, the link below fails and the
  // upload simply keeps its own copy.
  MakeFolders(cache_ / kContentFolder, ec);
  // On a file system without hard links the link fails: the upload keeps its own copy and its
  // content is not held for later uploads, which is still correct, only not stored once.
  if (::link(final.c_str(), ContentPath(key).c_str()) == 0) {
    contents_.emplace(key, size);
    toSync.push_back(cache_ / kContentFolder);
  }
  return true;
}

// Answers whether the client can skip sending. A held content with the same hash and size is
// linked into a new upload at once; failing that, the unfinished upload that got furthest is
// offered; otherwise the answer keeps its default state.
LookupAnswer Store::Lookup(const LookupParams& params) {
  std::unique_lock<std::mutex> lock(mutex_);
  LookupAnswer answer;
  answer.name = params.name;
  const std::string key = ContentKey(params.hash, params.size);
  const auto held = contents_.find(key);
  if (held != contents_.end()) {
    std::string id;
    std::error_code ec;
    // The disk is asked as well as the map, because a folder that LoadUploads ignored has a name
    // but no entry.
    do {
      id = RandomHex(kUploadIdBytes);
    } while (uploads_.count(id) != 0 || fs::exists(cache_ / id, ec));
    const fs::path folder = cache_ / id;
    if (::mkdir(folder.c_str(), 0700) == 0) {
      if (::link(ContentPath(key).c_str(), (folder / params.name).c_str()) == 0) {
        Upload upload;
        upload.name = params.name;
        upload.bytes = params.size;
        upload.finished = true;
        upload.lastActivity = std::chrono::steady_clock::now();
        upload.content = key;
        upload.lastUse = std::chrono::system_clock::now();
        uploads_.emplace(id, std::move(upload));
        // "complete" only once the new name is on the disk; the content's data is already.
        lock.unlock();
        if (!SyncFolders({folder, cache_})) {
          Warn("cannot flush " + folder.string() + " to the disk: " + std::strerror(errno));
          return answer;  // none: the client sends the file, which stores it anew
        }
        answer.state = LookupAnswer::State::kComplete;
        answer.id = id;
        return answer;
      }
      // Gone, or no more links: the file is uploaded again, and held again when it is.
      if (errno == ENOENT) contents_.erase(held);
      ::rmdir(folder.c_str());
    }
  }
  auto found = uploads_.end();
  for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
    const Upload& upload = it->second;
    // The length of the first chunk and the chunk count must agree too, since the client goes on
    // by chunk number and another division of the file would put bytes at wrong offsets. A busy
    // upload is passed over because a chunk is being written to it.
    if (upload.finished || upload.busy || upload.hash != params.hash || upload.size != params.size ||
        upload.name != params.name || upload.firstLength != params.length || upload.chunkCount != params.chunkCount) {
      continue;
    }
    if (found == uploads_.end() || upload.nextChunk > found->second.nextChunk) found = it;
  }
  if (found != uploads_.end()) {
    // Asked about, it is about to go on: not idle.
    found->second.lastActivity = std::chrono::steady_clock::now();
    answer.state = LookupAnswer::State::kPartial;
    answer.id = found->first;
    // Chunks count from 0, so the number accepted is also the number of the next one: after chunks
    // 0, 1 and 2 the client is told 3.
    answer.chunk = found->second.nextChunk;
  }
  return answer;
}

// Rebuilds the job list from the out folder. A folder that does not hold both files in the
// expected form is reported and left as it is.
void Store::LoadJobs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out_, ec)) {
    const std::string id = entry.path().filename().string();
    if (!IsLowerHex(id, kJobIdBytes * 2) || !IsRealDirectory(entry)) continue;
    std::string documentText;
    std::string stateText;
    nlohmann::json document;
    nlohmann::json state;
    std::vector<std::string> links;
    std::string why;
    bool ok = ReadWholeFile(entry.path() / kJobDocument, documentText) &&
              ReadWholeFile(entry.path() / kJobState, stateText);
    // Measured on the text before parsing, so that a deeply nested document is turned down before
    // a tree is built from it.
    if (ok && JsonNestingDepth(documentText) > kMaxJobDepth) {
      Warn("ignoring " + entry.path().string() + ": nested deeper than " + std::to_string(kMaxJobDepth) +
           " levels");
      continue;
    }
    if (ok) {
      document = nlohmann::json::parse(documentText, nullptr, false);
      state = nlohmann::json::parse(stateText, nullptr, false);
      // The id in the state must equal the folder's name, so a folder copied or renamed by hand is
      // not taken for a job of its new name.
      ok = document.is_object() && state.is_object() && state.value("id", "") == id &&
           state.contains("time") && state["time"].is_string() && state.contains("state") &&
           state["state"].is_string() && CollectFileLinks(document, links, why);
    }
    if (!ok) {
      Warn("ignoring " + entry.path().string() + ": not a stored job");
      continue;
    }
    Job job;
    job.time = state["time"].get<std::string>();
    job.entry = MakeEntry(id, job.time, state["state"].get<std::string>(), document, links);
    job.uploads = UploadIdsOfLinks(links);
    jobs_.emplace(id, std::move(job));
  }
}

// Ends the sweeper and forgets the unfinished uploads. A chunk that is still being received finds
// its upload gone in EndChunk, which then returns false. The folder locks stay until the
// destructor.
void Store::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (!it->second.finished) {
      // An upload by hash stays for a restart to go on with it; its state was written with its
      // last accepted chunk.
      std::error_code ec;
      if (it->second.hash.empty()) fs::remove(PartPath(it->first), ec);
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
}

fs::path Store::partialFolder() const { return cache_ / kPartialFolder; }

fs::path Store::PartPath(const std::string& id) const { return partialFolder() / id; }

// Builds both the map key and the file name of a content: a size of 1000 gives "<hash>-1000". With
// the size in it, files of different length cannot share a key.
std::string Store::ContentKey(const std::string& hash, uint64_t size) { return hash + "-" + std::to_string(size); }

// For unfinished uploads, with mutex_ held. The iterator is invalid afterwards, and the paths are
// built before the erase because they need its key.
void Store::DropUpload(std::map<std::string, Upload>::iterator it) {
  std::error_code ec;
  fs::remove(PartPath(it->first), ec);
  fs::remove(PartPath(it->first).string() + kStateSuffix, ec);
  uploads_.erase(it);
}

void Store::ForgetIdleUploads() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    const Upload& upload = it->second;
    // An upload by hash may go on after a restart of its client: it is kept as long as a
    // restart of the server would keep it.
    const std::chrono::steady_clock::duration limit =
        upload.hash.empty() ? std::chrono::steady_clock::duration(kUploadIdleLimit)
                            : std::chrono::steady_clock::duration(
                                  std::max<std::chrono::seconds>(kUploadIdleLimit, limits_.keepUnfinished));
    if (!upload.finished && !upload.busy && now - upload.lastActivity > limit) {
      // The increment happens before the call, so the loop already stands on the next entry when
      // this one is erased; erasing from a map leaves other iterators valid.
      DropUpload(it++);
    } else {
      ++it;
    }
  }
}

// Makes sure one more unfinished upload fits both the client's limit and the total, dropping an
// idle one if needed. Returns false with `refusal` set when no upload has been idle long enough.
// Call it with mutex_ held.
bool Store::MakeRoomForUpload(const std::string& client, Refusal& refusal) {
  size_t unfinished = 0;
  size_t ofClient = 0;
  for (const auto& upload : uploads_) {
    if (upload.second.finished) continue;
    ++unfinished;
    if (upload.second.client == client) ++ofClient;
  }
  // Reached counts as full, because the new upload comes on top: with a limit of 4 and 4
  // unfinished uploads, a fifth needs room.
  const bool clientFull = ofClient >= limits_.maxClientUploads;
  if (!clientFull && unfinished < limits_.maxUnfinishedUploads) return true;
  // The upload idle for the longest time, of this client when its own count is the one reached:
  // a client that abandoned uploads gets its room back, another client's upload in progress is
  // not taken for it.
  const auto now = std::chrono::steady_clock::now();
  auto oldest = uploads_.end();
  for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
    const Upload& upload = it->second;
    // A busy upload has a chunk being written to its part file, so it can't be dropped however
    // long ago it started.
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

// Counts the announced length of a chunk in progress as well as the accepted bytes. Otherwise two
// chunks sent at the same time could both be granted the same remaining room.
uint64_t Store::UnfinishedBytes() const {
  uint64_t held = 0;
  for (const auto& upload : uploads_) {
    if (!upload.second.finished) held += upload.second.bytes + upload.second.pending;
  }
  return held;
}

// Checks a chunk against the limits and its upload, reserves its bytes and fills the ticket that
// says where to write. The data is written after this returns, without the lock. Each ticket must
// be handed to EndChunk, also after a failure: until then the upload stays busy, is refused
// further chunks and is passed over when idle uploads are dropped.
bool Store::BeginChunk(const ChunkParams& params, ChunkTicket& ticket, Refusal& refusal) {
  auto refuse = [&refusal](Refusal why) {
    refusal = std::move(why);
    return false;
  };
  // These two limits depend on the request alone and are checked before the mutex is taken.
  if (params.length > limits_.maxChunkLength) return refuse(refusals::ChunkTooLong(params.length, limits_.maxChunkLength));
  if (params.chunkCount > limits_.maxChunkCount) {
    return refuse(refusals::TooManyChunks(params.chunkCount, limits_.maxChunkCount));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (params.chunk == 0) {
    if (!params.id.empty()) return refuse(refusals::IdOnFirstChunk());
    if (params.length > limits_.maxFileSize) return refuse(refusals::FileTooLarge(limits_.maxFileSize));
    if (!params.hash.empty()) {
      if (params.size > limits_.maxFileSize) return refuse(refusals::FileTooLarge(limits_.maxFileSize));
      // A chunk cannot be longer than the file, and a sole chunk must be all of it: for a size of
      // 1000 in one chunk, a length of 900 is refused.
      if (params.length > params.size || (params.chunkCount == 1 && params.length != params.size)) {
        return refuse(refusals::SizeNotAddingUp(params.size));
      }
    }
    HashState hash = NewHashState();
    if (!hash) return refuse(refusals::OutOfMemory("not enough memory for the upload"));
    // Expired uploads go first, so they count neither against the number of uploads nor against
    // the byte quota checked next.
    ForgetIdleUploads();
    if (!MakeRoomForUpload(params.client, refusal)) return false;
    // Taking the smaller value before subtracting keeps the unsigned result from wrapping. With a
    // quota of 100 and 120 held, 0 is left and any longer chunk is refused; with 70 held, up to 30
    // bytes pass.
    if (params.length > limits_.maxUnfinishedSize - std::min(limits_.maxUnfinishedSize, UnfinishedBytes())) {
      return refuse(refusals::UnfinishedQuota(limits_.maxUnfinishedSize));
    }
    std::string id;
    do {
      id = RandomHex(kUploadIdBytes);
    } while (uploads_.count(id) != 0);
    const fs::path part = PartPath(id);
    // The file is created empty here while the mutex is held, so a storage error is reported
    // before an entry exists in the map.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return refuse(refusals::StorageError("create the upload's file", errno));
    ::close(fd);
    Upload upload;
    upload.name = params.name;
    upload.client = params.client;
    upload.chunkCount = params.chunkCount;
    upload.busy = true;
    upload.pending = params.length;
    upload.lastActivity = std::chrono::steady_clock::now();
    upload.hash = params.hash;
    upload.size = params.size;
    upload.firstLength = params.length;
    uploads_.emplace(id, std::move(upload));
    // The first chunk starts at offset 0 and is also the last when the file has a single chunk.
    // The ticket carries the fresh hash state, which the upload takes over in EndChunk.
    ticket = {id, params.name, part, 0, params.length, true, params.chunkCount == 1, false, std::move(hash)};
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
  // A finished upload still takes its last chunk again: the answer that said it was complete may
  // have been lost.
  if (upload.finished && !resend) return refuse(refusals::UploadComplete(params.id));
  if (upload.name != params.name) return refuse(refusals::UploadMismatch("the file name does not match the upload's"));
  if (upload.chunkCount != params.chunkCount) {
    return refuse(refusals::UploadMismatch("the chunk count does not match the upload's (" +
                                           std::to_string(upload.chunkCount) + ")"));
  }
  if (upload.busy) return refuse(refusals::UploadBusy());
  if (resend) {
    // Nothing is reserved in `pending`, since these bytes are already counted in `upload.bytes`.
    upload.busy = true;
    if (!upload.finished) upload.lastActivity = std::chrono::steady_clock::now();
    // The offset points back at the chunk accepted last: with 3000 bytes accepted and a last
    // length of 1000 it is 2000. The path is the stored file once the upload is finished, and no
    // hash state goes along because the upload's hash already covers these bytes.
    ticket = {params.id, upload.name, upload.finished ? cache_ / params.id / upload.name : PartPath(params.id),
              upload.bytes - upload.lastLength, params.length, false, upload.finished, true, nullptr};
    return true;
  }
  if (params.chunk != upload.nextChunk) return refuse(refusals::ChunkOutOfOrder(params.chunk, upload.nextChunk));
  if (!upload.hash.empty()) {
    if (!params.hash.empty() && (params.hash != upload.hash || params.size != upload.size)) {
      return refuse(refusals::UploadMismatch("the size and hash do not match the upload's"));
    }
    const bool lastChunk = params.chunk + 1 == upload.chunkCount;
    // The chunks must add up to the announced size exactly. For a size of 2500 with 2000 accepted,
    // no chunk may exceed 500 bytes and the last must have 500.
    if (params.length > upload.size - upload.bytes || (lastChunk && upload.bytes + params.length != upload.size)) {
      return refuse(refusals::SizeNotAddingUp(upload.size));
    }
  } else if (!params.hash.empty()) {
    return refuse(refusals::UploadMismatch("the size and hash are announced on the first chunk only"));
  }
  if (params.length > limits_.maxFileSize - upload.bytes) return refuse(refusals::FileTooLarge(limits_.maxFileSize));
  if (params.length > limits_.maxUnfinishedSize - std::min(limits_.maxUnfinishedSize, UnfinishedBytes())) {
    return refuse(refusals::UnfinishedQuota(limits_.maxUnfinishedSize));
  }
  // The chunk is hashed into a copy. If it fails midway, the upload's own state still matches the
  // accepted bytes and the chunk can be sent again.
  HashState hash = CopyHashState(upload.state);
  if (!hash) return refuse(refusals::OutOfMemory("not enough memory for the upload"));
  upload.busy = true;
  upload.pending = params.length;
  upload.lastActivity = std::chrono::steady_clock::now();
  ticket = {params.id, upload.name, PartPath(params.id), upload.bytes, params.length, false,
            params.chunk + 1 == upload.chunkCount, false, std::move(hash)};
  return true;
}

// Settles the chunk that BeginChunk granted. A failed write takes back the reservation, an
// accepted one moves the upload forward, and the last one checks the hash and stores the file.
// False with `refusal` set means that the finished file was not accepted or its names could not be
// flushed.
bool Store::EndChunk(const ChunkTicket& ticket, bool written, Refusal& refusal) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = uploads_.find(ticket.id);
  // Close may have dropped the upload while the chunk was being received; `refusal` is then left
  // as it was.
  if (it == uploads_.end()) return false;
  Upload& upload = it->second;
  upload.busy = false;
  upload.pending = 0;
  // A chunk sent again was counted the first time, so bytes, chunk number and hash stay as they
  // are.
  if (ticket.resend) return true;
  upload.lastActivity = std::chrono::steady_clock::now();
  if (!written) {
    // When the first chunk fails there is nothing to go on from, so the whole upload goes. After a
    // later one the upload stays at its last accepted chunk, and the next ticket starts again at
    // the same offset.
    if (ticket.first) {
      std::error_code ec;
      fs::remove(ticket.partPath, ec);
      uploads_.erase(it);
    }
    return true;
  }
  upload.bytes += ticket.length;
  upload.lastLength = ticket.length;
  ++upload.nextChunk;
  // The ticket's copy, which now covers this chunk too, replaces the state that ended before it.
  upload.state = ticket.hash;
  upload.lastActivityUtc = std::chrono::system_clock::now();
  if (!ticket.last) {
    if (!upload.hash.empty()) WritePartialState(ticket.id, upload);
    return true;
  }

  const std::string digest = upload.state ? HashHex(upload.state) : std::string();
  // Compared before the file gets its final name, so content that does not match its announced
  // hash is never linked or held for others.
  if (!upload.hash.empty() && digest != upload.hash) {
    refusal = refusals::HashMismatch(digest, upload.hash);
    DropUpload(it);
    return false;
  }
  const fs::path folder = cache_ / ticket.id;
  const fs::path final = folder / ticket.name;
  std::vector<fs::path> toSync;
  const bool moved = (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) &&
                     StoreFinished(ticket.partPath, final, digest, upload.bytes, toSync);
  if (!moved) {
    refusal = refusals::StorageError("store the finished file", errno);
    std::error_code ec;
    // Takes the folder away only if it is empty, which it is when the file could not be moved in.
    fs::remove(folder, ec);
    DropUpload(it);
    return false;
  }
  std::error_code rm;
  fs::remove(PartPath(ticket.id).string() + kStateSuffix, rm);  // of an upload by hash
  upload.finished = true;
  upload.state.reset();
  const std::string key = ContentKey(digest, upload.bytes);
  // StoreFinished may have stored the file without holding its content. The field then stays
  // empty, so the cache size counts this upload by its own bytes.
  upload.content = !digest.empty() && contents_.count(key) != 0 ? key : std::string();
  upload.lastUse = std::chrono::system_clock::now();
  // The upload just finished is exempt: no job can name it yet, and it would otherwise be a
  // candidate for removal before its client could use it.
  EnforceCacheSize(ticket.id);
  // The file's data was flushed with its last chunk (ChunkFile::SetDurable); its names are
  // flushed here, outside the lock, before the answer says "complete".
  lock.unlock();
  if (!SyncFolders(toSync)) {
    refusal = refusals::StorageError("flush the finished file to the disk", errno);
    return false;
  }
  return true;
}

// The path is given out only for an upload that is finished and whose stored name equals `name`,
// so a request cannot reach another file through a known id.
std::optional<fs::path> Store::FinishedFile(const std::string& id, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end() || !it->second.finished || it->second.name != name) return std::nullopt;
  return cache_ / id / name;
}

// The one spelling of an upload's link path. ResolveLink compares against it, so a change here
// also changes which links are accepted.
std::string Store::LinkPath(const std::string& id, const std::string& name) {
  return "/files/" + id + "/" + PercentEncode(name);
}

// Accepts a link only in the form the server gives out, with any host but the port given. Returns
// the id of the finished upload it names, or nothing.
std::optional<std::string> Store::ResolveLink(const std::string& link, int port) const {
  static const std::string kScheme = "http://";
  if (link.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  const size_t pathStart = link.find('/', kScheme.size());
  if (pathStart == std::string::npos) return std::nullopt;
  const std::string authority = link.substr(kScheme.size(), pathStart - kScheme.size());
  const std::string portSuffix = ":" + std::to_string(port);
  // The colon is part of the compared ending, so for port 8080 "host:8080" passes and "host:18080"
  // does not. The authority must be longer than the ending, which rules out an empty host.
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
  // Building the path anew and comparing it whole turns down another percent encoding of the same
  // name, and anything added after it.
  if (it == uploads_.end() || !it->second.finished || LinkPath(id, it->second.name) != path) {
    return std::nullopt;
  }
  return id;
}

std::optional<Store::StoredFile> Store::LinkedFile(const std::string& link, int port) const {
  const std::optional<std::string> id = ResolveLink(link, port);
  if (!id) return std::nullopt;
  // ResolveLink takes and releases this same mutex, which is not recursive, so it is locked only
  // after that call. The upload may have been removed in between and is therefore looked up again.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = uploads_.find(*id);
  if (it == uploads_.end() || !it->second.finished) return std::nullopt;
  return StoredFile{*id, it->second.name, it->second.bytes, cache_ / *id / it->second.name};
}

// Builds what the job list shows, from selected members of the document. An alias that cannot be
// read as text and a user or organization that is not a string are left out rather than failing
// the job.
nlohmann::json Store::MakeEntry(const std::string& id, const std::string& time,
                                const std::string& state, const nlohmann::json& document,
                                const std::vector<std::string>& links) {
  nlohmann::json entry;
  entry["id"] = id;
  entry["time"] = time;
  entry["state"] = state;
  const auto alias = document.find("alias");
  if (alias != document.end()) {
    std::string text;
    std::string why;
    if (alias->is_string()) {
      entry["alias"] = *alias;
    } else if (FromCodeUnits(*alias, text, why)) {
      entry["alias"] = text;
    }
  }
  for (const char* key : {"user", "organization"}) {
    const auto member = document.find(key);
    if (member != document.end() && member->is_string()) entry[key] = *member;
  }
  entry["files"] = links;
  return entry;
}

// Finds the job that an identical document created within the repeat window, so a client that
// posts again gets the same id. Needs postMutex_, which guards `recentPosts_`.
std::optional<std::string> Store::RepeatedPost(const std::string& document) {
  const auto now = std::chrono::steady_clock::now();
  // Posts are appended in time order, so the expired ones are all at the front. The search stops
  // at the first that is still within the window, and what lies before it is erased.
  const auto expired = std::find_if(recentPosts_.begin(), recentPosts_.end(),
                                    [&](const RecentPost& post) { return now - post.time <= kRepeatWindow; });
  recentPosts_.erase(recentPosts_.begin(), expired);
  const size_t hash = std::hash<std::string>()(document);
  for (auto it = recentPosts_.rbegin(); it != recentPosts_.rend(); ++it) {
    if (it->hash != hash || it->size != document.size()) continue;
    // The hash only finds the candidates; the stored bytes decide.
    std::string stored;
    if (ReadWholeFile(out_ / it->id / kJobDocument, stored) && stored == document) return it->id;
  }
  return std::nullopt;
}

// Stores a job, or returns the id of an equal one posted shortly before. postMutex_ is held to the
// end, so of two equal posts arriving together the second waits and then finds the first. mutex_
// is taken only for the short steps on the maps, which leaves uploads and listings free while
// files are flushed.
bool Store::AddJob(const std::string& document, const nlohmann::json& parsed,
                   const std::vector<std::string>& links, std::string& id, Refusal& refusal) {
  std::lock_guard<std::mutex> posting(postMutex_);
  if (const std::optional<std::string> earlier = RepeatedPost(document)) {
    id = *earlier;
    return true;
  }
  std::string newId;
  const std::vector<std::string> uploads = UploadIdsOfLinks(links);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The links were checked, but the uploads they name may have gone since: the job would
    // name files the server no longer holds.
    for (const std::string& upload : uploads) {
      const auto it = uploads_.find(upload);
      if (it == uploads_.end() || !it->second.finished) {
        refusal = refusals::LinkUnknown("the upload " + upload + " that the job names is no longer held");
        return false;
      }
    }
    // Until the job is in `jobs_` nothing else shows that it needs these uploads. The pin counts
    // as a reference, so the sweep and the cache limit leave them alone while the files are
    // written.
    for (const std::string& upload : uploads) ++pinned_[upload];
    std::error_code ec;
    do {
      newId = RandomHex(kJobIdBytes);
    } while (jobs_.count(newId) != 0 || fs::exists(out_ / newId, ec));
  }
  // Must run with mutex_ held. Counts are used because several references could pin the same
  // upload, and the entry goes at zero. Renewing the last use starts the keep time anew from this
  // post.
  const auto unpin = [&] {
    const auto now = std::chrono::system_clock::now();
    for (const std::string& upload : uploads) {
      const auto it = pinned_.find(upload);
      if (it != pinned_.end() && --it->second == 0) pinned_.erase(it);
      const auto held = uploads_.find(upload);
      if (held != uploads_.end()) held->second.lastUse = now;
    }
  };
  const std::string time = UtcTimestamp(std::chrono::system_clock::now());
  nlohmann::json state;
  state["id"] = newId;
  state["time"] = time;
  state["state"] = "queued";

  const fs::path incoming = out_ / (kIncomingPrefix + newId);
  const fs::path final = out_ / newId;
  // The files are written under the incoming name and renamed as the last step, so a folder that
  // bears a job's id holds both files complete.
  const bool stored = ::mkdir(incoming.c_str(), 0700) == 0 &&
                      WriteNewFile(incoming / kJobDocument, document) &&
                      WriteNewFile(incoming / kJobState, state.dump() + "\n") &&
                      (SyncFolder(incoming), ::rename(incoming.c_str(), final.c_str()) == 0);
  if (!stored) {
    refusal = refusals::StorageError("store the job", errno);
    std::error_code ec;
    fs::remove_all(incoming, ec);
    std::lock_guard<std::mutex> lock(mutex_);
    unpin();
    return false;
  }
  // Flushes the rename itself; without it a power loss could bring back the incoming name, which
  // the next start deletes.
  SyncFolder(out_);
  Job job;
  job.time = time;
  job.entry = MakeEntry(newId, time, "queued", parsed, links);
  job.uploads = uploads;
  {
    // The job enters the map before the pins go, under one lock, so at no moment are its uploads
    // without a reference.
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.emplace(newId, std::move(job));
    unpin();
  }
  // The list is in order of time, so the entry dropped to keep it within its bound is the oldest.
  if (recentPosts_.size() == kMaxRememberedPosts) recentPosts_.erase(recentPosts_.begin());
  recentPosts_.push_back({std::hash<std::string>()(document), document.size(), newId,
                          std::chrono::steady_clock::now()});
  id = newId;
  return true;
}

// Moves the job's folder out of sight with one rename, then forgets the job with the uploads that
// no other job names, and deletes the files last. A stop after the rename leaves a folder that the
// next start removes.
bool Store::RemoveJob(const std::string& id, Refusal& refusal) {
  // The post memory's lock first, as AddJob takes them: no repeated post can answer the id
  // between the removal and the forgetting.
  std::lock_guard<std::mutex> posting(postMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.count(id) == 0) {
      refusal = refusals::JobUnknown(id);
      return false;
    }
  }
  // Under the name of a job being stored, which a restart removes.
  const fs::path final = out_ / id;
  fs::path removing = out_ / (kIncomingPrefix + id);
  std::error_code ec;
  // An earlier removal may have left its folder behind. For a taken name the endings "-1", "-2"
  // and so on are tried until one is free.
  for (int n = 1; fs::exists(removing, ec) || fs::is_symlink(removing, ec); ++n) {
    removing = out_ / (kIncomingPrefix + id + "-" + std::to_string(n));
  }
  // A folder that is already gone is no error: the job is then still taken out of the maps.
  if (::rename(final.c_str(), removing.c_str()) != 0 && errno != ENOENT) {
    refusal = refusals::StorageError("remove the job", errno);
    return false;
  }
  SyncFolder(out_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto job = jobs_.find(id);
    const std::vector<std::string> uploads = job != jobs_.end() ? job->second.uploads : std::vector<std::string>();
    jobs_.erase(id);
    // What only this job named goes with it.
    const std::map<std::string, size_t> referenced = ReferencedUploads();
    for (const std::string& upload : uploads) {
      const auto it = uploads_.find(upload);
      // The references were gathered after the job's own entry was erased, so what remains are
      // other jobs and pins. With either present the upload stays.
      if (it != uploads_.end() && it->second.finished && referenced.count(upload) == 0) RemoveFinished(it);
    }
  }
  // Otherwise the same document posted again within the repeat window could be answered with the
  // id of the removed job.
  recentPosts_.erase(std::remove_if(recentPosts_.begin(), recentPosts_.end(),
                                    [&](const RecentPost& post) { return post.id == id; }),
                     recentPosts_.end());
  fs::remove_all(removing, ec);
  return true;
}

nlohmann::json Store::ListJobs() const {
  std::vector<std::pair<std::string, const Job*>> order;
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard<std::mutex> lock(mutex_);
  // Sorted by the time text, with the id appended so that jobs of the same time have a fixed
  // order. The pointers into `jobs_` hold because the lock is kept until the list is built.
  for (const auto& job : jobs_) order.emplace_back(job.second.time + job.first, &job.second);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& item : order) list.push_back(item.second->entry);
  nlohmann::json result;
  result["jobs"] = std::move(list);
  return result;
}

// Copies the entry under the lock and reads the document from the disk without it. A job removed
// in between is reported like an unknown one.
std::optional<nlohmann::json> Store::GetJob(const std::string& id) const {
  nlohmann::json entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    entry = it->second.entry;
  }
  std::string text;
  if (!ReadWholeFile(out_ / id / kJobDocument, text)) return std::nullopt;
  if (JsonNestingDepth(text) > kMaxJobDepth) return std::nullopt;
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  // Masks the parsed copy that goes into the answer; the stored document keeps its values.
  MaskTokens(document);
  entry["job"] = std::move(document);
  return entry;
}

// Counts the references to each upload from stored jobs and from posts in progress: named by two
// jobs and pinned once gives 3. Needs mutex_.
std::map<std::string, size_t> Store::ReferencedUploads() const {
  std::map<std::string, size_t> referenced = pinned_;
  for (const auto& job : jobs_) {
    for (const std::string& upload : job.second.uploads) ++referenced[upload];
  }
  return referenced;
}

// Deletes a finished upload and, with its last user, the shared content. Needs mutex_ and leaves
// the iterator invalid, which is why the content key is copied before the erase.
void Store::RemoveFinished(std::map<std::string, Upload>::iterator it) {
  const fs::path folder = cache_ / it->first;
  std::error_code ec;
  fs::remove(folder / it->second.name, ec);
  fs::remove(folder, ec);
  const std::string content = it->second.content;
  uploads_.erase(it);
  if (content.empty()) return;
  // The content goes once no upload links to it: its own name is its last link.
  struct stat info {};
  // The link count does the bookkeeping. A content shared by two uploads has 3 links; removing one
  // upload leaves 2 and the content stays, removing the other leaves 1, its own name, and it goes.
  if (::lstat(ContentPath(content).c_str(), &info) == 0 && info.st_nlink <= 1) {
    ::unlink(ContentPath(content).c_str());
    contents_.erase(content);
  }
}

// Drops contents that no upload folder links to any longer, and entries whose file has vanished,
// so that neither is counted in the cache size.
void Store::RemoveUnlinkedContents() {
  for (auto it = contents_.begin(); it != contents_.end();) {
    struct stat info {};
    const fs::path path = ContentPath(it->first);
    const bool present = ::lstat(path.c_str(), &info) == 0;
    if (!present || info.st_nlink <= 1) {
      // An upload folder removed by hand leaves its content with no other link.
      if (present) ::unlink(path.c_str());
      it = contents_.erase(it);
    } else {
      ++it;
    }
  }
}

// Shared content is counted once however many uploads link to it: two uploads of one 1000-byte
// content add 1000. Finished uploads without a held content add their own size, and unfinished
// ones what UnfinishedBytes gives.
uint64_t Store::CacheBytesLocked() const {
  uint64_t bytes = UnfinishedBytes();
  for (const auto& content : contents_) bytes += content.second;
  for (const auto& upload : uploads_) {
    if (upload.second.finished && upload.second.content.empty()) bytes += upload.second.bytes;
  }
  return bytes;
}

uint64_t Store::CacheBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CacheBytesLocked();
}

// Removes finished uploads, least recently used first, until the cache fits. Uploads named by a
// job or pinned, and the one given as `keep`, are exempt. Needs mutex_; a limit of 0 switches it
// off.
void Store::EnforceCacheSize(const std::string& keep) {
  if (limits_.maxCacheSize == 0) return;
  // Gathered once for all rounds, because removing uploads changes neither jobs nor pins while the
  // lock is held.
  const std::map<std::string, size_t> referenced = ReferencedUploads();
  // The total is computed anew each round, since removing an upload whose content is still shared
  // frees nothing.
  while (CacheBytesLocked() > limits_.maxCacheSize) {
    auto oldest = uploads_.end();
    for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
      if (!it->second.finished || it->first == keep || referenced.count(it->first) != 0) continue;
      if (oldest == uploads_.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    // What is left is in use, so the cache may stay above its limit until jobs are removed or
    // uploads end.
    if (oldest == uploads_.end()) return;
    Warn("removing the upload " + oldest->first + " (" + oldest->second.name + ", " +
         std::to_string(oldest->second.bytes) + " bytes), used least recently, to keep the cache within " +
         std::to_string(limits_.maxCacheSize) + " bytes (-max-cache-size)");
    RemoveFinished(oldest);
  }
}

// Removes finished uploads that no job names once their keep time is over, then contents without
// links, then whatever the cache limit still demands. Takes mutex_ itself, so the caller must not
// hold it.
void Store::Sweep() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::map<std::string, size_t> referenced = ReferencedUploads();
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  uint64_t removedBytes = 0;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    const Upload& upload = it->second;
    if (upload.finished && referenced.count(it->first) == 0 && now - upload.lastUse >= limits_.keepUnreferenced) {
      ++removed;
      removedBytes += upload.bytes;
      // The iterator moves on before the call erases the entry, as in ForgetIdleUploads. The size
      // is added above because the entry is gone afterwards.
      RemoveFinished(it++);
    } else {
      ++it;
    }
  }
  if (removed != 0) {
    Warn("removed " + std::to_string(removed) + " uploads (" + std::to_string(removedBytes) +
         " bytes) that no stored job names, unused for longer than -keep-unreferenced-hours");
  }
  RemoveUnlinkedContents();
  EnforceCacheSize(std::string());
}

void Store::SweepLoop() {
  // Often enough that an upload outlives its keep time by at most a quarter of it (and a minute).
  const auto interval = std::clamp<std::chrono::milliseconds>(limits_.keepUnreferenced / 4,
                                                              std::chrono::seconds(1), std::chrono::seconds(60));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closing_) {
    // The wait releases the mutex while it sleeps and returns true as soon as the store is
    // closing, so shutting down does not wait for the interval to pass.
    if (sweepWake_.wait_for(lock, interval, [this] { return closing_; })) break;
    // Sweep locks the mutex itself and would deadlock otherwise. The loop condition reads
    // `closing_` again after relocking, in case the store was closed during the sweep.
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

}  // namespace velqel
