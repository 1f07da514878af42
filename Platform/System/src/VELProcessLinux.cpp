#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "System/VELProcess.h"

extern char** environ;

namespace vel {
namespace sys {

bool ListProcesses(std::vector<uint32_t>& ids, size_t maxCount) {
  ids.clear();
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  while (ids.size() < maxCount) {
    const dirent* entry = ::readdir(proc);
    if (!entry) break;
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || id > UINT32_MAX) continue;
    ids.push_back(static_cast<uint32_t>(id));
  }
  ::closedir(proc);
  return true;
}

bool GetProcessExecutableName(uint32_t processId, std::string& name) {
  const std::string link = "/proc/" + std::to_string(processId) + "/exe";
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
  if (n <= 0) return false;
  std::string path(target, static_cast<size_t>(n));
  // An executable replaced on disk while it runs still names the same program.
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.erase(path.size() - kDeleted.size());
  }
  const size_t slash = path.find_last_of('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return !name.empty();
}

namespace {

// Everything the forked processes need is prepared before fork: after it, in a program with
// other threads, only async-signal-safe calls are allowed.
struct LaunchPlan {
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::string resolved;  // full path of the program
  // What each of standard output (0) and error (1) becomes in the program.
  enum class Stream { kKeep, kNull, kLog } streams[2] = {Stream::kNull, Stream::kNull};
  std::string logPath;
  std::vector<std::string> environment;  // the caller's, with the additions
  std::vector<char*> envp;
};

bool Resolve(const std::string& program, std::string& resolved) {
  if (program.find('/') != std::string::npos) {
    resolved = program;
    return true;
  }
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      resolved = candidate;
      return true;
    }
    start = end + 1;
  }
  return false;
}

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Gives the program the default signal mask and dispositions. A handler is reset by exec on its
// own, but a blocked or ignored signal would stay so in the program.
void ResetSignals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::sigaction(signal, &byDefault, nullptr);  // fails harmlessly for the numbers no signal has
  }
}

[[noreturn]] void RunGrandchild(const LaunchPlan& plan, int reportFd) {
  ResetSignals();
  // Keep the report pipe clear of the standard streams, then give it descriptor 3.
  int report = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
  if (report < 0) report = reportFd;
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int log = -1;
  if (!plan.logPath.empty() &&
      (plan.streams[0] == LaunchPlan::Stream::kLog || plan.streams[1] == LaunchPlan::Stream::kLog)) {
    log = ::open(plan.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (devNull >= 0) ::dup2(devNull, 0);
  for (int stream = 0; stream < 2; ++stream) {
    const int target = stream + 1;
    switch (plan.streams[stream]) {
      case LaunchPlan::Stream::kKeep:
        break;
      case LaunchPlan::Stream::kLog:
        if (log >= 0) {
          ::dup2(log, target);
          break;
        }
        [[fallthrough]];
      case LaunchPlan::Stream::kNull:
        if (devNull >= 0) ::dup2(devNull, target);
        break;
    }
  }
  if (report != 3 && ::dup2(report, 3) == 3) report = 3;
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  // Nothing of the caller's but the standard streams reaches the program.
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
  ::execve(plan.resolved.c_str(), plan.argv.data(), plan.envp.empty() ? environ : plan.envp.data());
  const int error = errno;
  WriteAll(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

int LaunchDetached(const std::string& program, const std::vector<std::string>& arguments, WindowMode mode,
                   const std::string& logPath, bool* usedLog, const std::vector<std::string>& environment) {
  if (usedLog) *usedLog = false;
  LaunchPlan plan;
  if (program.empty()) return EINVAL;
  for (const std::string& entry : environment) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) return EINVAL;
  }
  if (!environment.empty()) {
    // An added name hides the caller's variable of that name.
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
      const std::string existing = *variable;
      const std::string name = existing.substr(0, existing.find('=') + 1);
      const bool replaced = std::any_of(environment.begin(), environment.end(),
                                        [&](const std::string& entry) { return entry.rfind(name, 0) == 0; });
      if (!replaced) plan.environment.push_back(existing);
    }
    plan.environment.insert(plan.environment.end(), environment.begin(), environment.end());
    for (auto& s : plan.environment) plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
  }
  if (!Resolve(program, plan.resolved)) return ENOENT;
  if (mode == WindowMode::kShown) {
    bool logged = false;
    for (int stream = 0; stream < 2; ++stream) {
      if (::isatty(stream + 1)) {
        plan.streams[stream] = LaunchPlan::Stream::kKeep;
      } else if (!logPath.empty()) {
        plan.streams[stream] = LaunchPlan::Stream::kLog;
        logged = true;
      }
    }
    plan.logPath = logPath;
    if (usedLog) *usedLog = logged;
  } else if (mode == WindowMode::kLogged && !logPath.empty()) {
    plan.streams[0] = plan.streams[1] = LaunchPlan::Stream::kLog;
    plan.logPath = logPath;
    if (usedLog) *usedLog = true;
  }
  plan.strings.push_back(program);
  plan.strings.insert(plan.strings.end(), arguments.begin(), arguments.end());
  for (auto& s : plan.strings) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (child == 0) {
    // The intermediate process starts a new session, forks the program and exits at once, so
    // the program is adopted by init and never becomes the caller's zombie.
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int error = errno;
      WriteAll(report[1], &error, sizeof error);
      ::_exit(127);
    }
    if (grandchild == 0) RunGrandchild(plan, report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe reaches end of file when exec succeeded (close-on-exec) or the program ended.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace sys
}  // namespace vel
