// The render loop's finishing work beside the next step's render (docs/farm.md, "The worker"):
// a step's outputs are written, viewed and uploaded on finishing threads while the renderer
// works on the following step, and the outputs of one step go up a few at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qelworker {

// Work handed over in order and run on `threads` threads, at most `threads` pieces at a time
// (the one who adds waits for a free thread: memory stays bounded and the renderer never runs
// more than that many steps ahead of the uploads). With 0 threads each piece runs at once on
// the caller's thread, as if there were no queue. The first failure (by the order of adding)
// is kept: the pieces not yet started are then dropped, and Add, Check and Drain rethrow it.
class FinishQueue {
 public:
  explicit FinishQueue(unsigned threads);
  // Drops the pieces not started and waits for those that run: nothing outlives the queue.
  ~FinishQueue();
  FinishQueue(const FinishQueue&) = delete;
  FinishQueue& operator=(const FinishQueue&) = delete;

  // Runs `work` after the pieces added before it; waits while every thread is busy. Rethrows
  // the first failure so far instead of adding.
  void Add(std::function<void()> work);
  // Rethrows the first failure so far, if there is one.
  void Check();
  // Waits until every piece has ended; rethrows the first failure.
  void Drain();

 private:
  struct Piece {
    uint64_t order;
    std::function<void()> work;
  };
  void Loop();
  void RethrowLocked();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Piece> waiting_;  // in the order added
  std::vector<std::thread> threads_;
  unsigned capacity_;
  unsigned running_ = 0;
  uint64_t added_ = 0;
  uint64_t failedAt_ = UINT64_MAX;  // the order of the first failed piece
  std::exception_ptr failure_;
  bool quit_ = false;
};

// Runs work(0) to work(count - 1) on at most `threads` threads at once, the caller's among them;
// returns when all have ended, rethrowing the failure of the lowest index if any failed. Once one
// has failed, the indexes not yet started are skipped.
void RunEach(size_t count, unsigned threads, const std::function<void(size_t)>& work);

}  // namespace qelworker
