// The worker's finishing pipeline in process: pieces run in the order added, never more of them
// at once than its threads (the renderer stays at most that many steps ahead), the first failure
// by order is the one kept and nothing after it runs, and the destructor leaves nothing running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "worker/Pipeline.h"

namespace {

using qelworker::FinishQueue;
using qelworker::RunEach;

std::string FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(FinishQueueTest, RunsPiecesInOrderAndNeverHoldsMoreThanItsThreads) {
  for (unsigned threads : {0u, 1u, 2u}) {
    FinishQueue queue(threads);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> held{0}, mostHeld{0};  // pieces added and not ended
    for (int i = 0; i < 12; ++i) {
      const int now = ++held;
      mostHeld = std::max(mostHeld.load(), now);
      queue.Add([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
        --held;
      });
    }
    queue.Drain();
    EXPECT_EQ(held, 0) << threads << " threads: Drain returned before every piece had ended";
    EXPECT_LE(mostHeld, static_cast<int>(std::max(1u, threads)) + 1) << threads << " threads";
    ASSERT_EQ(order.size(), 12u);
    if (threads <= 1) {
      for (int i = 0; i < 12; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i) << threads << " threads";
    }
  }
}

TEST(FinishQueueTest, TheFirstFailureByOrderIsKeptAndNothingAfterItRuns) {
  for (unsigned threads : {0u, 1u, 3u}) {
    FinishQueue queue(threads);
    std::atomic<bool> laterRan{false};
    std::string added;
    try {
      // Piece 1 fails after piece 2 has failed: the task's reason is piece 1's, the earlier step.
      queue.Add([] {});
      queue.Add([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        throw std::runtime_error("step 1");
      });
      queue.Add([] { throw std::runtime_error("step 2"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      for (int i = 0; i < 5; ++i) queue.Add([&] { laterRan = true; });
    } catch (const std::exception& e) {
      added = e.what();
    }
    EXPECT_EQ(added, "step 1") << threads << " threads: Add goes on after a failure";
    EXPECT_EQ(FailureOf([&] { queue.Check(); }), "step 1") << threads << " threads";
    EXPECT_EQ(FailureOf([&] { queue.Drain(); }), "step 1") << threads << " threads";
    EXPECT_FALSE(laterRan) << threads << " threads: a piece after the failure ran";
  }
}

TEST(FinishQueueTest, TheDestructorWaitsForWhatRuns) {
  std::atomic<bool> started{false};
  std::atomic<int> ended{0};
  {
    FinishQueue queue(1);
    queue.Add([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++ended;
    });
    while (!started) std::this_thread::yield();
  }
  EXPECT_EQ(ended, 1) << "the running piece outlived its queue";
}

TEST(RunEachTest, RunsEveryIndexAtMostThreadsAtOnceAndKeepsTheLowestFailure) {
  std::atomic<int> running{0}, most{0};
  std::vector<std::atomic<int>> runs(20);
  RunEach(20, 4, [&](size_t i) {
    const int now = ++running;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ++runs[i];
    --running;
  });
  for (const auto& count : runs) EXPECT_EQ(count, 1);
  EXPECT_LE(most, 4);
  EXPECT_GE(most, 2) << "the indexes ran one after the other";
  RunEach(0, 4, [](size_t) { FAIL() << "no index to run"; });

  const std::string failure = FailureOf([] {
    RunEach(8, 4, [](size_t i) {
      if (i == 5) throw std::runtime_error("index 5");
      if (i == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("index 2");
      }
    });
  });
  EXPECT_EQ(failure, "index 2");
}

}  // namespace
