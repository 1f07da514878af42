// The working directory of the recordings and the files in it.
#include "VELRdgBatchWorkingFiles.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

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

VELUnicodeString WorkingDirectory() {
  VELUnicodeString directory = Environment().temp;
  VELMakePath(directory, "BatchRendering");
  return directory;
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
  const VELUnicodeString directory = WorkingDirectory();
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
  if (os::MakePrivateDirectory(directory.CastToCharPtr(), &error)) return true;
  LogError("Working directory %s cannot be used: %s", directory.CastToCharPtr(),
           std::generic_category().message(error).c_str());
  return false;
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
