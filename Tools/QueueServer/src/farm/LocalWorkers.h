// The workers a queue server starts on its own machine (-workers N): VELQelWorker.exe from the
// server's own folder, each given its share of the cores, started again when one ends without
// being asked to, and stopped with the server.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velqel {

class LocalWorkers {
 public:
  // A worker that ends on its own is started again at most this often.
  static constexpr int kRestartSeconds = 5;

  // `count` workers for the queue on `port`; their caches go under `cache`.
  LocalWorkers(int count, int port, std::string cache);
  ~LocalWorkers();
  LocalWorkers(const LocalWorkers&) = delete;
  LocalWorkers& operator=(const LocalWorkers&) = delete;

  // Starts the workers and watches them. False with a warning's text when the worker program is
  // not beside the server (jobs then wait for a worker from elsewhere).
  bool Start(std::string& warning);
  // Stops them: SIGTERM, so that a task under way is handed back, then SIGKILL after 10 s.
  void Stop();

 private:
  pid_t Spawn(int index);
  void Watch();

  const int count_;
  const int port_;
  const std::string cache_;
  std::string program_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<pid_t> pids_;
  std::thread watcher_;
};

}  // namespace velqel
