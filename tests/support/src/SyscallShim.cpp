/*
 * Changes the environment so that child processes started during an object's lifetime load the
 * shim library, and puts the old values back afterwards. The variables belong to the whole
 * process, so nested objects must end in reverse order.
 */
#include "rdgtest/SyscallShim.h"

#include <cstdlib>
#include <fstream>

namespace rdgtest {

namespace {

// The "\1" marks a variable that was not set, which must be told apart from one set to an empty
// string.
void Remember(std::vector<std::pair<std::string, std::string>>& saved, const char* name) {
  const char* value = std::getenv(name);
  saved.emplace_back(name, value ? value : "\1");
}

}  // namespace

ScopedSyscallShim::ScopedSyscallShim(const SyscallShimOptions& options) {
  for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "RDG_SHIM_NO_POPULATE_WRITE", "RDG_SHIM_SYNC_LOG"}) {
    Remember(saved_, name);
  }
  ::setenv("LD_PRELOAD", RDG_SYSCALL_SHIM, 1);
  // The sanitizer's runtime wants to be the first library; the shim only wraps a few calls.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Existing options are kept in front: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                  "verify_asan_link_order=0";
  ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  if (options.noPopulateWrite) ::setenv("RDG_SHIM_NO_POPULATE_WRITE", "1", 1);
  if (!options.syncLog.empty()) ::setenv("RDG_SHIM_SYNC_LOG", options.syncLog.c_str(), 1);
}

ScopedSyscallShim::~ScopedSyscallShim() {
  for (const auto& [name, value] : saved_) {
    if (value == "\1") {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

std::vector<std::string> ReadSyncLog(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace rdgtest
