#include "DemoTestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace demotest {

namespace fs = std::filesystem;

StandIns::StandIns() {
  const std::string monitor = dir_.Write("VELQelMonitor.exe", "#!/bin/sh\nexit 0\n");
  // "$*" joins the arguments with spaces, so a call without line breaks in them adds one line. The
  // log sits beside the script, found through $0, and is appended to.
  const std::string browser =
      dir_.Write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/xdg-open.calls\"\n");
  ::chmod(monitor.c_str(), 0755);
  ::chmod(browser.c_str(), 0755);
}

std::vector<std::string> StandIns::BrowserCalls() const {
  std::error_code ec;
  // The log appears with the first call, so a missing file means no calls.
  if (!fs::exists(dir_.Join("xdg-open.calls"), ec)) return {};
  return rdgtest::Lines(rdgtest::ReadFile(dir_.Join("xdg-open.calls")));
}

std::vector<rdgtest::EnvChange> DemoEnvironment(const std::string& temp, const StandIns& standIns) {
  const char* path = std::getenv("PATH");
  return {
      {"VELTemp", temp},
      {"PATH", standIns.path() + ":" + (path ? path : "/usr/bin:/bin")},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"VELRdgDebug", std::nullopt},
      {"VELRdgShowLog", std::nullopt},
      {"WEX_TSR_IN", std::nullopt},
      {"WEX_TSR_TMP", std::nullopt},
      {"VELCommandPath", std::nullopt},
      {"VELSettingsPath", std::nullopt},
  };
}

Summary ParseSummary(const std::string& out) {
  Summary summary;
  std::string label;
  for (const std::string& line : rdgtest::Lines(out)) {
    // Two blanks, a label padded to 15 columns, then the value from column 17: 18 characters are
    // the least that hold a value. "Job id:" is 7 characters long and so is followed by 8 blanks.
    if (line.size() < 18 || line.compare(0, 2, "  ") != 0) continue;
    std::string name = line.substr(2, 15);
    // For an all-blank label find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // name is erased. The line then counts as a continuation and keeps the previous label.
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty()) label = name;
    if (!label.empty()) summary[label].push_back(line.substr(17));
  }
  return summary;
}

long NumberAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  const size_t start = at + prefix.size();
  const size_t end = text.find_first_not_of("0123456789", start);
  const std::string digits = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // More than nine digits also give -1, which keeps std::stol within range even where long has 32
  // bits. With the prefix `width="`, the text `width="640"` gives 640.
  return digits.empty() || digits.size() > 9 ? -1 : std::stol(digits);
}

rdgtest::ChildResult RunDemo(const std::vector<std::string>& args, const std::vector<rdgtest::EnvChange>& env) {
  // The servers of most tests start no worker: the demo would wait for one in vain.
  std::vector<std::string> all = args;
  if (std::find(all.begin(), all.end(), "--wait-seconds") == all.end() &&
      std::find(all.begin(), all.end(), "--help") == all.end() && std::find(all.begin(), all.end(), "--version") == all.end())
    all.push_back("--no-wait");
  return rdgtest::RunChild(RDG_DEMO_PROGRAM, all, env);
}

std::vector<std::string> FilesUnder(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path().string());
  }
  return files;
}

bool ProcessRuns(const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code linkEc;
    // Entries that are no process, or whose link may not be read, give an empty path here instead
    // of an exception, and so do not match.
    if (fs::read_symlink(entry.path() / "exe", linkEc).filename() == name) return true;
  }
  return false;
}

std::vector<int> ProcessesWith(const std::string& name, const std::string& entry) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    std::error_code linkEc;
    if (fs::read_symlink(process.path() / "exe", linkEc).filename() != name) continue;
    // The kernel separates the entries of environ with NUL bytes. Whole entries are compared, so
    // "A=1" does not match "A=12".
    std::stringstream entries(rdgtest::ReadFile((process.path() / "environ").string()));
    for (std::string item; std::getline(entries, item, '\0');) {
      if (item == entry) found.push_back(std::stoi(process.path().filename().string()));
    }
  }
  return found;
}

bool ProbePort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection for a listening socket, so success does not show that the
  // server has accepted or answered.
  const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return listening;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

int RunToFiles(const std::string& program, const std::vector<std::string>& args, const std::string& outFile,
               const std::string& errFile, int seconds) {
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into `strings`, which must not grow from here on. The list is built before
  // the fork, so the child has nothing to allocate, and execve needs the closing null.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // A process group of its own, so that the browser's helper processes go with it.
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves out the exit handlers and buffered output copied from the parent.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // At the deadline `done` is still 0. The whole group is killed, and the second waitpid collects
  // the child so that no zombie stays.
  if (done != pid) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // Helpers still alive after the browser ended are not wanted either.
  ::kill(-pid, SIGKILL);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace demotest
