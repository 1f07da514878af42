/*
 * Runs work on several threads in two ways: a bounded queue that takes pieces in order while its
 * owner goes on, and a loop that shares out a range of indexes and returns when it is finished.
 * The queue's adders, its threads and Drain sleep on one condition variable, so a wake-up goes to
 * all of them and each tests its own condition again. Both ways keep the exception of the earliest
 * failed piece and rethrow it to the caller.
 */
#include "worker/Pipeline.h"

#include <algorithm>
#include <atomic>

namespace qelworker {

FinishQueue::FinishQueue(unsigned threads) : capacity_(threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

FinishQueue::~FinishQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void FinishQueue::RethrowLocked() {
  if (failure_) std::rethrow_exception(failure_);
}

void FinishQueue::Add(std::function<void()> work) {
  if (threads_.empty()) {
    Check();
    const uint64_t order = added_++;
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (order < failedAt_) {
        failedAt_ = order;
        failure_ = std::current_exception();
      }
      throw;
    }
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Waiting pieces count towards the capacity like running ones: with 2 threads, one running and
  // one waiting piece hold back a third. A failure also ends the wait, so that the adder gets the
  // exception.
  changed_.wait(lock, [this] { return failure_ || running_ + waiting_.size() < capacity_; });
  RethrowLocked();
  waiting_.push_back(Piece{added_++, std::move(work)});
  changed_.notify_all();
}

void FinishQueue::Check() {
  std::lock_guard<std::mutex> lock(mutex_);
  RethrowLocked();
}

void FinishQueue::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return waiting_.empty() && running_ == 0; });
  RethrowLocked();
}

void FinishQueue::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || !waiting_.empty(); });
    if (quit_) return;
    Piece piece = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    if (piece.order > failedAt_) {
      // A piece before it failed: the task fails with that, and nothing after it is done.
      changed_.notify_all();
      continue;
    }
    ++running_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      piece.work();
    } catch (...) {
      failed = std::current_exception();
    }
    piece.work = nullptr;  // what it held goes before the next piece is taken
    lock.lock();
    --running_;
    // Pieces can fail out of order: if piece 3 fails and then piece 1, failedAt_ goes from 3 to 1
    // and the exception of piece 1 is kept.
    if (failed && piece.order < failedAt_) {
      failedAt_ = piece.order;
      failure_ = failed;
      // Pieces added after it are not run.
      waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [&](const Piece& p) { return p.order > failedAt_; }),
                     waiting_.end());
    }
    changed_.notify_all();
  }
}

void RunEach(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
  // The caller runs the loop too: 5 indexes on 3 threads need 2 helpers. For a count of 0 nothing
  // is subtracted, since 0 - 1 would wrap round to a huge size.
  const size_t helpers = std::min<size_t>(count, std::max(1u, threads)) - (count ? 1 : 0);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  size_t failedAt = SIZE_MAX;
  std::exception_ptr failure;
  auto loop = [&] {
    for (size_t i = next.fetch_add(1); i < count && !failed; i = next.fetch_add(1)) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (i < failedAt) {
          failedAt = i;
          failure = std::current_exception();
        }
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) pool.emplace_back(loop);
  loop();
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qelworker
