// Preloaded into a child process by rdgtest::ScopedSyscallShim: wraps madvise, fsync,
// fdatasync, rename and link (see rdgtest/SyscallShim.h for what each option does).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define POPULATE_WRITE 23

namespace {

// Appends a line such as "rename a b" to the log, or does nothing if no log is named. A line that
// does not fit the buffer is dropped whole, not cut.
void Log(const char* what, const char* first, const char* second) {
  const char* path = getenv("RDG_SHIM_SYNC_LOG");
  if (!path || !*path) return;
  char line[8192];
  const int n = second ? snprintf(line, sizeof line, "%s %s %s\n", what, first, second)
                       : snprintf(line, sizeof line, "%s %s\n", what, first);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
  // The caller of the wrapped function must not see an errno left by open, write or close here.
  const int saved = errno;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // One write of one line: lines of several threads never interleave.
    if (write(fd, line, static_cast<size_t>(n)) < 0) {
    }
    close(fd);
  }
  errno = saved;
}

// A descriptor is only a number, so its path is looked up through /proc. readlink adds no
// terminator, hence the byte kept free; a failed lookup logs an empty path.
void LogDescriptor(const char* what, int descriptor) {
  if (!getenv("RDG_SHIM_SYNC_LOG")) return;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  Log(what, target, NULL);
}

}  // namespace

extern "C" {

// RTLD_NEXT finds the definition behind this library; calling madvise by name would come back
// here. The refusal uses EINVAL, as a kernel does for advice it does not know.
int madvise(void* start, size_t length, int advice) {
  static int (*real)(void*, size_t, int);
  if (!real) real = reinterpret_cast<int (*)(void*, size_t, int)>(dlsym(RTLD_NEXT, "madvise"));
  if (advice == POPULATE_WRITE && getenv("RDG_SHIM_NO_POPULATE_WRITE")) {
    errno = EINVAL;
    return -1;
  }
  return real(start, length, advice);
}

// Logged before the real call, so a sync that fails still appears. With RDG_SHIM_NO_SYNC set it
// reports success without syncing, and is logged all the same.
int fsync(int descriptor) {
  static int (*real)(int);
  if (!real) real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  LogDescriptor("fsync", descriptor);
  return getenv("RDG_SHIM_NO_SYNC") ? 0 : real(descriptor);
}

int fdatasync(int descriptor) {
  static int (*real)(int);
  if (!real) real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  LogDescriptor("fdatasync", descriptor);
  return getenv("RDG_SHIM_NO_SYNC") ? 0 : real(descriptor);
}

// Logging before the call puts attempted renames in sequence with the syncs around them, which
// lets a reader of the log check their order.
int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  Log("rename", from, to);
  return real(from, to);
}

int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "link"));
  Log("link", from, to);
  return real(from, to);
}

}  // extern "C"
