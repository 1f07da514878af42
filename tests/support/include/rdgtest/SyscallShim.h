// A library preloaded into a child process that changes or records a few of its system calls,
// for the faults that only an older kernel or a power cut would show. Part of rdg_test_support;
// the library itself is rdg_test_syscall_shim, built beside the suites.
#pragma once

#include <string>
#include <vector>

namespace rdgtest {

// What the preloaded library does in the processes started while a ScopedSyscallShim lives.
struct SyscallShimOptions {
  // madvise(MADV_POPULATE_WRITE) fails with EINVAL, as before Linux 5.14.
  bool noPopulateWrite = false;
  // When not empty: every fsync, fdatasync, rename and link is appended to this file as a line
  // "fsync <path>", "fdatasync <path>", "rename <from> <to>" or "link <from> <to>", the path of a
  // descriptor as /proc/self/fd names it, before the call is made.
  std::string syncLog;
};
// Set by hand (not through these options), RDG_SHIM_NO_SYNC makes fsync and fdatasync succeed at
// once without flushing anything: what a benchmark uses to measure what the flushes cost.

// Sets the environment so that every process started while it lives preloads the library with
// `options` (under AddressSanitizer, with the runtime's check of the library order off), and
// puts the environment back when it ends.
class ScopedSyscallShim {
 public:
  explicit ScopedSyscallShim(const SyscallShimOptions& options);
  ~ScopedSyscallShim();
  ScopedSyscallShim(const ScopedSyscallShim&) = delete;
  ScopedSyscallShim& operator=(const ScopedSyscallShim&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;  // name, value ("\1" for unset)
};

// The lines of a sync log written so far.
std::vector<std::string> ReadSyncLog(const std::string& path);

}  // namespace rdgtest
