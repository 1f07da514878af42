// The working directory of the recordings and the files in it.
#include "VELRdgBatchWorkingFiles.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "HostFramework/VELSystem.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchUtilities.h"

namespace lre {
namespace utilities {
namespace client {

namespace {

std::filesystem::path FileSystemPath(const VELUnicodeString& path) {
  return std::filesystem::u8path(path.str());
}

}  // namespace

VELUnicodeString SharedWorkingDirectory() {
  VELUnicodeString directory = Environment().temp;
  VELMakePath(directory, "BatchRendering");
  return directory;
}

VELUnicodeString OwnWorkingDirectory() {
  VELUnicodeString directory = SharedWorkingDirectory();
  directory += ("-" + std::to_string(os::CurrentUserId())).c_str();
  return directory;
}

namespace {

// Whether an entry of another user holds the shared working directory's name, and whose.
bool SharedNameTaken(uint32_t& owner) {
  return os::EntryOwner(SharedWorkingDirectory().CastToCharPtr(), owner) && owner != os::CurrentUserId();
}

std::string DescribeUser(uint32_t id) {
  const std::string name = os::UserName(id);
  return (name.empty() ? "user " : name + ", user ") + std::to_string(id);
}

}  // namespace

VELUnicodeString WorkingDirectory() {
  uint32_t owner = 0;
  return SharedNameTaken(owner) ? OwnWorkingDirectory() : SharedWorkingDirectory();
}

VELUnicodeString StateDirectory() {
  const char* state = VELGetEnv("XDG_STATE_HOME");
  VELUnicodeString folder;
  if (state != nullptr && *state == '/') {
    folder = state;
  } else if (const char* home = VELGetEnv("HOME"); home != nullptr && *home == '/') {
    folder = home;
    VELMakePath(folder, ".local");
    VELMakePath(folder, "state");
  } else {
    return VELUnicodeString();
  }
  VELMakePath(folder, "RenderingBatch");
  return folder;
}

std::string MakeStamp(std::time_t seconds, unsigned int milliseconds) {
  std::tm local{};
  os::LocalTime(seconds, local);  // a time it cannot represent gives the zeroed fields
  char dateTime[64] = {};
  std::strftime(dateTime, sizeof dateTime, "%Y_%m_%d-%H-%M-%S", &local);
  char stamp[80] = {};
  std::snprintf(stamp, sizeof stamp, "%s-%03u", dateTime, milliseconds);
  return stamp;
}

bool EnsureWorkingDirectory() {
  uint32_t owner = 0;
  const bool taken = SharedNameTaken(owner);
  const VELUnicodeString directory = taken ? OwnWorkingDirectory() : SharedWorkingDirectory();
  // The folders above it are shared ones (the temporary directory): made as they always were.
  const std::filesystem::path parent = FileSystemPath(directory).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      LogError("%s", error.message().c_str());
      return false;
    }
  }
  int error = 0;
  if (os::MakePrivateDirectory(directory.CastToCharPtr(), &error)) {
    // Said once a process: the folder is the same for every recording until its owner frees it.
    static std::atomic<bool> told{false};
    if (taken && !told.exchange(true)) {
      LogWarn("The working folder %s belongs to %s: this program's recordings go to %s, a folder of your own "
              "beside it",
              SharedWorkingDirectory().CastToCharPtr(), DescribeUser(owner).c_str(), directory.CastToCharPtr());
    }
    return true;
  }
  if (taken) {
    uint32_t ownOwner = 0;
    const bool ownTaken = os::EntryOwner(directory.CastToCharPtr(), ownOwner) && ownOwner != os::CurrentUserId();
    LogError("Working directory %s cannot be used: %s (%s belongs to %s%s%s); set VELTemp to a folder of your own",
             directory.CastToCharPtr(), std::generic_category().message(error).c_str(),
             SharedWorkingDirectory().CastToCharPtr(), DescribeUser(owner).c_str(),
             ownTaken ? ", this one to " : "", ownTaken ? DescribeUser(ownOwner).c_str() : "");
    return false;
  }
  LogError("Working directory %s cannot be used: %s", directory.CastToCharPtr(),
           std::generic_category().message(error).c_str());
  return false;
}

namespace {

// ---- The record of the files each process made ----
//
// A process that makes a working file appends its path, a line each, to a record of its own in
// "processes" under the state directory, named "<process id>_<start mark>": the mark tells the
// process from a later one that is given the same id. The record lies in the user's own state
// folder, not in the working directory, so that nothing but the recordings' files lies there.

constexpr const char* kRecordsFolder = "processes";

VELUnicodeString RecordsDirectory() {
  VELUnicodeString folder = StateDirectory();
  if (!folder.IsEmpty()) VELMakePath(folder, kRecordsFolder);
  return folder;
}

// "<process id>_<start mark>", or empty when the system does not tell the mark.
std::string RecordName(uint32_t processId, const std::string& mark) {
  return mark.empty() ? std::string() : std::to_string(processId) + "_" + mark;
}

std::mutex gRecordMutex;

// Adds `path` to this process's record. Without a state folder or a start mark nothing is
// recorded, and the file is only ever removed by its recording.
void RecordOwnFile(const VELUnicodeString& path) {
  // Asked each time, not kept: a child forked by the host is a process of its own.
  std::string mark;
  if (!os::ProcessStartMark(os::CurrentProcessId(), mark)) return;
  const std::string name = RecordName(os::CurrentProcessId(), mark);
  const VELUnicodeString folder = RecordsDirectory();
  if (folder.IsEmpty()) return;
  std::lock_guard<std::mutex> lock(gRecordMutex);
  const std::filesystem::path records = FileSystemPath(folder);
  std::error_code error;
  std::filesystem::create_directories(records.parent_path(), error);
  if (!os::MakePrivateDirectory(folder.CastToCharPtr())) return;
  std::ofstream record(records / name, std::ios::app | std::ios::binary);
  record << path.str() << '\n';
}

// The boot and the process table of a start mark ("<boot>.<table>.<start>"), or empty.
std::string BootAndTable(const std::string& mark) {
  const size_t last = mark.rfind('.');
  return last == std::string::npos || last == 0 ? std::string() : mark.substr(0, last);
}

// Whether the process a record is named after may still run. It has ended when its boot is
// over, or when in this process table no process of its id runs or one with another start
// does. A record of another process table (a container's) cannot be judged here and counts as
// running, as does one whose process's start cannot be read.
bool RecorderRuns(const std::string& recordName) {
  const size_t separator = recordName.find('_');
  if (separator == 0 || separator == std::string::npos || separator > 10 ||
      recordName.find_first_not_of("0123456789") != separator) {
    return true;  // not a record: left alone
  }
  const unsigned long id = std::stoul(recordName.substr(0, separator));
  if (id == 0 || id > 0xFFFFFFFFul) return true;
  const std::string recorded = BootAndTable(recordName.substr(separator + 1));
  std::string own;
  if (recorded.empty() || !os::ProcessStartMark(os::CurrentProcessId(), own)) return true;
  const std::string ownBootAndTable = BootAndTable(own);
  if (recorded.substr(0, recorded.rfind('.')) != ownBootAndTable.substr(0, ownBootAndTable.rfind('.'))) {
    return false;  // made before the machine started again
  }
  if (recorded != ownBootAndTable) return true;
  const uint32_t processId = static_cast<uint32_t>(id);
  if (!os::ProcessExists(processId)) return false;
  std::string mark;
  if (!os::ProcessStartMark(processId, mark)) return true;
  return RecordName(processId, mark) == recordName;
}

// A regular file of this user with that name, never followed through a link.
bool IsOwnPlainFile(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::regular) return false;
  uint32_t owner = 0;
  return os::EntryOwner(path.c_str(), owner) && owner == os::CurrentUserId();
}

// Whether `name` is `base` followed by nothing or digits, then ".tmp": the temporary files in
// which a document of `base` is written before it takes its name.
bool IsTemporaryOf(const std::string& name, const std::string& base) {
  const std::string suffix = ".tmp";
  if (name.size() < base.size() + suffix.size() || name.compare(0, base.size(), base) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string middle = name.substr(base.size(), name.size() - base.size() - suffix.size());
  return middle.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

void RemoveFilesOfEndedProcesses() {
  const VELUnicodeString folder = RecordsDirectory();
  if (folder.IsEmpty()) return;
  const std::filesystem::path records = FileSystemPath(folder);
  const std::filesystem::path work = FileSystemPath(WorkingDirectory());
  std::error_code error;
  // Only a folder of this user's own is read: what it names is removed.
  uint32_t owner = 0;
  if (!os::EntryOwner(folder.CastToCharPtr(), owner) || owner != os::CurrentUserId()) return;
  if (std::filesystem::symlink_status(records, error).type() != std::filesystem::file_type::directory) return;
  std::vector<std::filesystem::path> ended;
  for (const auto& entry : std::filesystem::directory_iterator(records, error)) {
    const std::string name = entry.path().filename().string();
    if (IsOwnPlainFile(entry.path()) && !RecorderRuns(name)) ended.push_back(entry.path());
  }
  if (ended.empty()) return;
  std::vector<std::string> workEntries;
  for (const auto& entry : std::filesystem::directory_iterator(work, error)) {
    workEntries.push_back(entry.path().filename().string());
  }
  for (const std::filesystem::path& record : ended) {
    std::ifstream lines(record, std::ios::binary);
    bool othersLeft = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const std::filesystem::path path = std::filesystem::u8path(line);
      if (path.parent_path() != work) {
        // Another working directory's (another VELTemp): left to a program that works there.
        othersLeft = othersLeft || FileExists(line.c_str());
        continue;
      }
      const std::string base = path.filename().string();
      if (base.empty() || base == "." || base == "..") continue;
      for (const std::string& name : workEntries) {
        if ((name == base || IsTemporaryOf(name, base)) && IsOwnPlainFile(work / name)) {
          DiscardFile((work / name).u8string().c_str());
        }
      }
    }
    lines.close();
    if (!othersLeft) std::filesystem::remove(record, error);
  }
}

VELUnicodeString MakeUniquePath(const char* extension) {
  if (!EnsureWorkingDirectory()) return VELUnicodeString();
  const VELUnicodeString directory = WorkingDirectory();
  for (;;) {
    std::time_t seconds = 0;
    unsigned int milliseconds = 0;
    if (IsTestMode()) {
      seconds = static_cast<std::time_t>(TakeTestCounter());
    } else {
      // 100-nanosecond ticks since 1970-01-01 00:00:00 UTC.
      using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
      const int64_t ticks =
          std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
      seconds = static_cast<std::time_t>(ticks / 10000000);
      milliseconds = static_cast<unsigned int>((ticks / 10000) % 1000);
    }
    std::string name = MakeStamp(seconds, milliseconds);
    if (extension != nullptr) {
      name += '.';
      name += extension;
    }
    VELUnicodeString candidate = directory;
    VELMakePath(candidate, name.c_str());
    // Creating the file is what reserves the name: a check of the disk alone would give it to
    // every recording that asks before the first one writes it.
    os::OutputFile file;
    int error = 0;
    if (file.CreateNew(candidate.CastToCharPtr(), &error)) {
      file.Close();  // empty: nothing written can be lost
      RecordOwnFile(candidate);
      return candidate;
    }
    // Taken (in normal mode: until the millisecond changes); any other failure would repeat.
    if (std::error_code(error, std::generic_category()) == std::errc::file_exists) continue;
    LogError("Failed to create %s: %s", candidate.CastToCharPtr(), std::generic_category().message(error).c_str());
    return VELUnicodeString();
  }
}

bool CreateParentDirectories(const VELUnicodeString& path) {
  const std::filesystem::path parent = FileSystemPath(path).parent_path();
  if (parent.empty()) return true;
  if (parent == FileSystemPath(WorkingDirectory())) return EnsureWorkingDirectory();
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (!error) return true;
  LogError("%s", error.message().c_str());
  return false;
}

bool FileExists(const VELUnicodeString& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(FileSystemPath(path), error);
  if (error) return false;
  return status.type() != std::filesystem::file_type::not_found &&
         status.type() != std::filesystem::file_type::none;
}

void DiscardFile(const VELUnicodeString& path) {
  LogInfo("Deleting %s", path.CastToCharPtr());
  if (IsTestMode()) {
    VELUnicodeString target = path;
    target += ".bak";
    for (unsigned int number = 1; FileExists(target); ++number) {
      target = path;
      target += std::to_string(number).c_str();
      target += ".bak";
    }
    RenameFile(path, target);
    return;
  }
  std::error_code error;
  std::filesystem::remove_all(FileSystemPath(path), error);
  // A path that does not exist is no error, also when a part of it is not a folder.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    LogError("%s", error.message().c_str());
  }
}

void RenameFile(const VELUnicodeString& source, const VELUnicodeString& target) {
  std::error_code error;
  if (!FileExists(source)) {
    error = std::make_error_code(std::errc::operation_not_permitted);
  } else {
    std::filesystem::rename(FileSystemPath(source), FileSystemPath(target), error);
  }
  if (error) LogError("%s", error.message().c_str());
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
