/*
 * Keeps a fixed number of worker processes running beside the server and ends them with it. Start
 * puts one child per slot into pids_ and hands them to a thread running Watch, which polls for
 * ended children and refills their slots through Spawn. A slot holding -1 has no process. Stop
 * sets stopping_, joins that thread and only then signals the children, since after the join it
 * has pids_ to itself and no worker can be started again behind its back.
 */
#include "farm/LocalWorkers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "text/Text.h"

extern char** environ;

namespace velqel {

namespace fs = std::filesystem;

LocalWorkers::LocalWorkers(int count, int port, std::string cache)
    : count_(count), port_(port), cache_(std::move(cache)) {}

LocalWorkers::~LocalWorkers() { Stop(); }

bool LocalWorkers::Start(std::string& warning) {
  if (count_ <= 0) return true;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  program_ = (self.parent_path() / "VELQelWorker.exe").string();
  if (ec || ::access(program_.c_str(), X_OK) != 0) {
    warning = "no worker program " + program_ + " beside the server: jobs wait for a worker started elsewhere "
              "(VELQelWorker.exe -queue http://HOST:" + std::to_string(port_) + ")";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A worker that cannot be started leaves -1 in its slot, which the watcher tries to fill
    // later; the slot number stays the worker's index.
    for (int i = 0; i < count_; ++i) pids_.push_back(Spawn(i));
  }
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

pid_t LocalWorkers::Spawn(int index) {
  // Each worker renders on its share of the cores, and every core goes to one: 15 cores over 4
  // workers are 4, 4, 4 and 3 threads.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = static_cast<unsigned>(count_);
  // Start returns early for a count of 0 or less, so the divisor is positive here. With 2 cores
  // and 4 workers the shares are 1, 1, 0 and 0, and the outer max raises the zeros to 1.
  const unsigned threads =
      std::max(1u, cores / workers + (static_cast<unsigned>(index) < cores % workers ? 1u : 0u));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::vector<std::string> args = {program_,
                                         "-queue",
                                         "http://127.0.0.1:" + std::to_string(port_),
                                         "-id",
                                         std::string(host) + "-local-" + std::to_string(index + 1),
                                         "-cache",
                                         cache_,
                                         "-threads",
                                         std::to_string(threads)};
  // These pointers lead into args, which must stay alive and unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The worker gets no signal mask of the server's (whose stop signals a watcher thread takes).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program_.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    Warn("cannot start the worker " + program_ + ": " + std::strerror(error));
    return -1;
  }
  return pid;
}

void LocalWorkers::Watch() {
  std::vector<std::chrono::steady_clock::time_point> started(static_cast<size_t>(count_),
                                                             std::chrono::steady_clock::now());
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_; });
    if (stopping_) break;
    for (size_t i = 0; i < pids_.size(); ++i) {
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended and been
      // reaped. A slot at -1 skips this test and goes on to the restart.
      if (pids_[i] > 0 && ::waitpid(pids_[i], &status, WNOHANG) != pids_[i]) continue;
      if (pids_[i] > 0) {
        Warn("the worker " + std::to_string(pids_[i]) + " ended (" +
             (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                  : "status " + std::to_string(WEXITSTATUS(status))) +
             "); it is started again");
        pids_[i] = -1;
      }
      const auto now = std::chrono::steady_clock::now();
      // The time counts from the last start, not from the end: a worker that ran 20 s is replaced
      // in this pass, one that ended after 1 s waits until 5 s have passed. A failed Spawn waits
      // in the same way.
      if (now - started[i] < std::chrono::seconds(kRestartSeconds)) continue;
      started[i] = now;
      pids_[i] = Spawn(static_cast<int>(i));
    }
  }
}

void LocalWorkers::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // All are signalled before the first is waited for, so they shut down side by side and share one
  // deadline.
  for (pid_t pid : pids_)
    if (pid > 0) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t& pid : pids_) {
    while (pid > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno == ECHILD)) {
        pid = -1;
      } else if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
}

}  // namespace velqel
