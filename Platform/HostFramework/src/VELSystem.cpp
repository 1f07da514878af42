/*
 * Wraps process and file system services: environment lookup, path search and assembly, file
 * deletion, sleeping and fatal exit. Functions that return a `const char*` pass their result
 * through Intern, so callers never free it and may keep it. The path helpers work on text alone,
 * and only VELFindPath looks at the disk to see whether a file exists.
 */
#include "HostFramework/VELSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

// Texts handed out by this file stay valid for the process: they are interned here and
// never removed. Each distinct value is stored once, so repeated lookups do not grow it.
const char* Intern(const std::string& text) {
  static std::mutex mutex;
  static std::unordered_map<std::string, const std::string*> index;
  // A deque does not move its elements when it grows at the end, so the pointers in `index` and
  // those given to callers stay good. A vector would break both.
  static std::deque<std::string> store;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = index.find(text);
  if (it != index.end()) return it->second->c_str();
  store.push_back(text);
  index.emplace(text, &store.back());
  return store.back().c_str();
}

}  // namespace

const char* VELGetEnv(const char* name) {
  if (!name) return nullptr;
  const char* value = std::getenv(name);
  // The text is copied because a later change to the environment may invalidate what getenv
  // returned. A variable set to nothing gives "", not null.
  return value ? Intern(value) : nullptr;
}

const char* VELGetTempDirectory() {
  // Worked out on the first call only; later changes to TMPDIR have no effect. Trailing slashes
  // go, so "/var/tmp//" becomes "/var/tmp", but a lone "/" is kept.
  static const char* directory = [] {
    std::string dir;
    if (const char* t = std::getenv("TMPDIR"); t && *t) dir = t;
    if (dir.empty()) dir = "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return Intern(dir);
  }();
  return directory;
}

const char* VELFindPath(const char* fileName, const char* searchPath) {
  if (!fileName || !*fileName || !searchPath || !*searchPath) return nullptr;
  const std::string list(searchPath);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    // Empty entries are skipped and do not mean the current folder: "/a::/b" searches /a, then /b.
    if (!folder.empty()) {
      if (folder.back() != '/') folder += '/';
      const std::string candidate = folder + fileName;
      struct stat st {};
      // The first match in list order wins. A folder or device of that name does not count, but a
      // link to a regular file does, since stat follows links.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return Intern(candidate);
    }
    start = end + 1;
  }
  return nullptr;
}

int VELMakePath(VELUnicodeString& directory, const char* name) {
  std::string path = directory.str();
  std::string component = name ? name : "";
  while (!component.empty() && component.front() == '/') component.erase(0, 1);
  // Leading slashes of the name are already gone, so exactly one separator joins "/a" and "/b"
  // into "/a/b". An empty name adds nothing, and an empty directory gives the bare "b".
  if (!path.empty() && path.back() != '/' && !component.empty()) path += '/';
  path += component;
  directory = path.c_str();
  return 0;
}

int VELSplitPath(const VELUnicodeString& path, VELUnicodeString* directory, VELUnicodeString* fileName) {
  const std::string& text = path.str();
  const size_t slash = text.find_last_of('/');
  std::string dir;
  std::string file;
  if (slash == std::string::npos) {
    file = text;
  } else {
    // The root keeps its slash: "/x" splits into "/" and "x", "/a/b" into "/a" and "b". A path
    // ending in a slash has an empty file name.
    dir = slash == 0 ? "/" : text.substr(0, slash);
    file = text.substr(slash + 1);
  }
  // Both parts are complete before either output is written, so an output may be the same object
  // as `path`.
  if (directory) *directory = VELUnicodeString(dir);
  if (fileName) *fileName = VELUnicodeString(file);
  return 0;
}

// Returns 0 or an errno value instead of leaving the caller to read errno.
int _VELDeleteFile(const char* path) {  // NOLINT(bugprone-reserved-identifier)
  if (!path) return EINVAL;
  return ::unlink(path) == 0 ? 0 : errno;
}

void VELSleep(unsigned int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void VELFatalError(const char* message, const char* text1, const char* text2, const char* text3,
                   const char* file, int line) {
  // Flushed first because abort need not write out buffered output; this also keeps earlier output
  // ahead of the report.
  std::fflush(stdout);
  std::fprintf(stderr, "Fatal error: %s\n", message ? message : "(no message)");
  for (const char* extra : {text1, text2, text3}) {
    if (extra) std::fprintf(stderr, "  %s\n", extra);
  }
  std::fprintf(stderr, "  at %s:%d\n", file ? file : "(unknown file)", line);
  std::fflush(stderr);
  std::abort();
}
