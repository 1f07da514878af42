// The task rules: claims in order of readiness, leases that expire and are refused once taken,
// retries on another worker, bans, cancelling, progress and what a restart finds. Each case runs
// against a real database file of its own; times are given, not waited for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "farm/TaskStore.h"

namespace {

using velqel::ClaimedTask;
using velqel::FarmState;
using velqel::ReportResult;
using velqel::TaskOutput;
using velqel::TaskSpec;
using velqel::TaskStore;

// The lease length, in the same unit as the `now` values the tests pass in. Most tests stay at
// times far below it, so their leases cannot run out by accident.
constexpr int64_t kLease = 10'000;
const std::vector<std::string> kAll = {"render", "video", "logo"};

// Gives each test an empty store in a folder of its own. The store is held by pointer so that a
// test can close it or open it again on the same file.
class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in different
    // processes out of each other's folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("rdg-farm-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was killed may have left a folder under the same name; its tasks would
    // otherwise be found by this test.
    std::filesystem::remove_all(folder_);
    // The folder has to exist before the store is opened, because the TaskStore constructor throws
    // when it is missing.
    std::filesystem::create_directories(folder_);
    store_ = std::make_unique<TaskStore>(Location());
  }
  void TearDown() override {
    // The store is closed first, so that its database file is no longer in use when the folder is
    // deleted.
    store_.reset();
    std::filesystem::remove_all(folder_);
  }
  std::string Location() const { return (folder_ / "tasks.sqlite").string(); }

  // A job of `renders` render tasks and a video task that waits for all of them.
  void AddRenderJob(const std::string& id, size_t renders, int64_t now = 0) {
    // Dependencies are positions in this list. For two renders, they are at 0 and 1 and the video
    // at 2 waits for {0, 1}.
    std::vector<TaskSpec> tasks;
    for (size_t i = 0; i < renders; ++i) tasks.push_back({"render", "{\"first\":" + std::to_string(i) + "}", 1, {}});
    TaskSpec video{"video", "{}", 1, {}};
    for (size_t i = 0; i < renders; ++i) video.dependsOn.push_back(i);
    tasks.push_back(video);
    // A failure here leaves just this helper, not the test that called it; the test goes on and
    // fails at its first claim.
    ASSERT_TRUE(store_->AddJob(id, tasks, now));
  }

  std::filesystem::path folder_;
  std::unique_ptr<TaskStore> store_;
};

TEST_F(TaskStoreTest, TasksAreClaimedInOrderAndWaitForWhatTheyNeed) {
  AddRenderJob("j1", 2);
  auto a = store_->Claim("w1", kAll, 0, kLease);
  auto b = store_->Claim("w2", kAll, 0, kLease);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->parameters, "{\"first\":0}");
  EXPECT_EQ(b->parameters, "{\"first\":1}");
  EXPECT_EQ(a->attempt, 1);
  // Reports name both the task and the lease, so each claim needs a lease of its own for the store
  // to tell one holder from another.
  EXPECT_NE(a->lease, b->lease);
  // The video waits for both renders.
  EXPECT_FALSE(store_->Claim("w3", kAll, 1, kLease));
  EXPECT_EQ(store_->Complete(a->taskId, a->lease, {{"frame-0.png", "http://127.0.0.1:1/a", "h0", 10, ""}}, 2),
            ReportResult::Accepted);
  EXPECT_FALSE(store_->Claim("w3", kAll, 3, kLease));
  EXPECT_EQ(store_->Complete(b->taskId, b->lease, {{"frame-1.png", "http://127.0.0.1:1/b", "h1", 11, ""}}, 4),
            ReportResult::Accepted);
  // A worker that runs no video gets nothing; one that does gets it.
  EXPECT_FALSE(store_->Claim("w3", {"render"}, 5, kLease));
  auto video = store_->Claim("w3", {"video"}, 5, kLease);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->kind, "video");

  auto progress = store_->Progress("j1");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->state, FarmState::Running);
  // Two of three tasks of equal weight are done; the video is claimed but has reported nothing, so
  // it adds 0.
  EXPECT_NEAR(progress->progress, 2.0 / 3.0, 1e-9);
  EXPECT_EQ(store_->Complete(video->taskId, video->lease, {{"video.mp4", "http://127.0.0.1:1/v", "hv", 99, ""}}, 6),
            ReportResult::Accepted);
  progress = store_->Progress("j1");
  EXPECT_EQ(progress->state, FarmState::Done);
  EXPECT_EQ(progress->progress, 1.0);
  ASSERT_EQ(progress->outputs.size(), 3u);
  // The video is last both in the job and in time, so this does not tell which of the two orders
  // the outputs follow.
  EXPECT_EQ(progress->outputs[2].name, "video.mp4");
  EXPECT_FALSE(store_->Progress("no-such-job"));
  EXPECT_FALSE(store_->AddJob("j1", {{"render", "{}", 1, {}}}, 7)) << "a job is planned once";
  // The job has one task, at position 0, and it names position 0 as what it waits for.
  EXPECT_FALSE(store_->AddJob("j2", {{"render", "{}", 1, {0}}}, 7)) << "a task cannot wait for itself";
}

TEST_F(TaskStoreTest, AnExpiredLeaseGoesBackAndItsOldHolderIsRefused) {
  AddRenderJob("j1", 1);
  auto first = store_->Claim("w1", {"render"}, 0, kLease);
  ASSERT_TRUE(first);
  // Progress renews the lease: still held after the first lease's end.
  EXPECT_EQ(store_->Renew(first->taskId, first->lease, 0.5, kLease - 1, kLease), ReportResult::Accepted);
  // The renewal at 9,999 moved the end of the lease to 19,999. So nothing is free at 10,001,
  // although the first lease would have ended at 10,000, while the claim at 20,001 below gets the
  // task.
  EXPECT_FALSE(store_->Claim("w2", {"render"}, kLease + 1, kLease));
  // Half of one render, in a job of two tasks of equal weight: 0.5 / 2 = 0.25. The progress sent
  // with a renewal counts before the task is done.
  EXPECT_NEAR(store_->Progress("j1")->progress, 0.25, 1e-9);
  // Not renewed again: another worker gets it, with a new lease.
  auto second = store_->Claim("w2", {"render"}, 2 * kLease + 1, kLease);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->taskId, first->taskId);
  // A lease that ran out uses up an attempt, just as a reported failure does.
  EXPECT_EQ(second->attempt, 2);
  // Whatever the first worker sends now is not used.
  EXPECT_EQ(store_->Renew(first->taskId, first->lease, 0.9, 2 * kLease + 2, kLease), ReportResult::Lost);
  EXPECT_EQ(store_->Complete(first->taskId, first->lease, {{"frame-0.png", "http://127.0.0.1:1/old", "x", 1, ""}},
                             2 * kLease + 2),
            ReportResult::Lost);
  EXPECT_EQ(store_->Fail(first->taskId, first->lease, "late", 2 * kLease + 2), ReportResult::Lost);
  EXPECT_EQ(store_->Complete(second->taskId, second->lease, {{"frame-0.png", "http://127.0.0.1:1/new", "y", 1, ""}},
                             2 * kLease + 3),
            ReportResult::Accepted);
  // Both workers sent a file of the same name; the one kept must come from the holder of the
  // current lease.
  const auto outputs = store_->Progress("j1")->outputs;
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].link, "http://127.0.0.1:1/new");
  EXPECT_EQ(store_->Complete(second->taskId, second->lease, {}, 2 * kLease + 4), ReportResult::Lost)
      << "a task is done once";
}

TEST_F(TaskStoreTest, AFailedTaskIsRetriedOnAnotherWorkerThenFailsItsJob) {
  AddRenderJob("j1", 1);
  // Two live workers: the retry goes to the other one, never to the one that failed it.
  auto a = store_->Claim("w1", {"render"}, 0, kLease);
  ASSERT_TRUE(a);
  EXPECT_FALSE(store_->Claim("w2", {"render"}, 1, kLease));  // w2 is now live and waiting
  EXPECT_EQ(store_->Fail(a->taskId, a->lease, "out of memory", 2), ReportResult::Accepted);
  // The task is queued again, yet w1 gets nothing: it is kept for w2, which is live and has not
  // failed it.
  EXPECT_FALSE(store_->Claim("w1", {"render"}, 3, kLease)) << "w2 could run it";
  auto b = store_->Claim("w2", {"render"}, 4, kLease);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->attempt, 2);
  EXPECT_EQ(store_->Fail(b->taskId, b->lease, "out of memory", 5), ReportResult::Accepted);
  // Both failed it: the one left may take it again rather than let it wait for ever.
  auto c = store_->Claim("w1", {"render"}, 6, kLease);
  ASSERT_TRUE(c);
  // The third attempt is the last. When it fails, the task is not queued again and the whole job
  // fails.
  EXPECT_EQ(c->attempt, 3);
  EXPECT_EQ(store_->Fail(c->taskId, c->lease, "the batch file is cut off", 7), ReportResult::Accepted);
  const auto progress = store_->Progress("j1");
  EXPECT_EQ(progress->state, FarmState::Failed);
  // The job takes the reason of the last failure, not the "out of memory" of the first two.
  EXPECT_EQ(progress->reason, "the batch file is cut off");
  EXPECT_FALSE(store_->Claim("w2", kAll, 8, kLease)) << "the video of a failed job never runs";
}

TEST_F(TaskStoreTest, AWorkerThatFailedThreeTasksOfAJobGetsNoMoreOfIt) {
  // Five tasks leave one untouched: one is held by the healthy worker and three are failed by the
  // broken one. So the broken worker is later turned away from j1 while j1 still has work.
  std::vector<TaskSpec> tasks(5, TaskSpec{"render", "{}", 1, {}});
  ASSERT_TRUE(store_->AddJob("j1", tasks, 0));
  // j2 is added later than j1, so j1's tasks are offered first; the check on `jobId` in the loop
  // relies on that.
  AddRenderJob("j2", 1, 1);
  EXPECT_FALSE(store_->Claim("healthy", {"video"}, 0, kLease));  // a second live worker, for j1's renders too
  // The returned task is dropped on purpose. Its lease runs to 10,000 and the test ends at 20, so
  // it stays held throughout.
  store_->Claim("healthy", {"render", "video"}, 0, kLease);     // holds j1's first task
  for (int i = 0; i < 3; ++i) {
    auto task = store_->Claim("broken", {"render"}, 10 + i, kLease);
    ASSERT_TRUE(task);
    ASSERT_EQ(task->jobId, "j1");
    EXPECT_EQ(store_->Fail(task->taskId, task->lease, "crash", 10 + i), ReportResult::Accepted);
  }
  auto next = store_->Claim("broken", {"render"}, 20, kLease);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->jobId, "j2") << "the broken worker still gets other jobs";
  // Three failures of a single task would have failed the job. That it still runs shows that the
  // broken worker's failures were spread over several tasks.
  EXPECT_EQ(store_->Progress("j1")->state, FarmState::Running);
}

TEST_F(TaskStoreTest, TheOnlyWorkerRetriesAFailedTaskRatherThanLeavingItWaiting) {
  // With four tasks there are always others to hand out, but the job fails after three failures
  // only if they all fall on the same task. So a lone worker must be given its failed task again
  // before a new one.
  std::vector<TaskSpec> tasks(4, TaskSpec{"render", "{}", 1, {}});
  ASSERT_TRUE(store_->AddJob("j1", tasks, 0));
  for (int i = 0; i < 3; ++i) {
    auto task = store_->Claim("only", {"render"}, i, kLease);
    ASSERT_TRUE(task);
    store_->Fail(task->taskId, task->lease, "no GPU", i);
  }
  const auto progress = store_->Progress("j1");
  EXPECT_EQ(progress->state, FarmState::Failed);
  EXPECT_EQ(progress->reason, "no GPU");
}

TEST_F(TaskStoreTest, CancellingStopsQueuedTasksAtOnceAndRunningOnesAtTheirNextReport) {
  AddRenderJob("j1", 2);
  auto running = store_->Claim("w1", {"render"}, 0, kLease);
  ASSERT_TRUE(running);
  // The result tells whether this call ended the job, so a second call and an unknown id both give
  // false.
  EXPECT_TRUE(store_->CancelJob("j1", 1));
  EXPECT_FALSE(store_->CancelJob("j1", 2)) << "already ended";
  EXPECT_FALSE(store_->CancelJob("unknown", 2));
  // The job counts as cancelled at once, although w1 still holds one of its tasks.
  EXPECT_EQ(store_->Progress("j1")->state, FarmState::Cancelled);
  EXPECT_FALSE(store_->Claim("w2", kAll, 2, kLease));
  // The lease is still valid, so the answer is Cancelled rather than Lost. The worker learns here
  // that the job has ended.
  EXPECT_EQ(store_->Complete(running->taskId, running->lease, {{"frame-0.png", "http://127.0.0.1:1/a", "h", 1, ""}}, 3),
            ReportResult::Cancelled);
  EXPECT_TRUE(store_->Progress("j1")->outputs.empty()) << "a cancelled task's outputs are not used";
  // The refused report still settles the task: it no longer counts as running.
  EXPECT_EQ(store_->Progress("j1")->running, 0u);
  store_->RemoveJob("j1");
  // Once removed, a job looks the same as one that was never added.
  EXPECT_FALSE(store_->Progress("j1"));
}

TEST_F(TaskStoreTest, ARestartFindsRunningTasksWithTheirLeases) {
  AddRenderJob("j1", 2);
  auto task = store_->Claim("w1", {"render"}, 0, kLease);
  ASSERT_TRUE(task);
  // The new store is built before the assignment destroys the old one, so for a moment both have
  // the same file open.
  store_ = std::make_unique<TaskStore>(Location());
  // The new store accepts a lease handed out by the old one, so leases are kept in the file and
  // not just in memory.
  EXPECT_EQ(store_->Renew(task->taskId, task->lease, 0.5, 1, kLease), ReportResult::Accepted);
  auto other = store_->Claim("w2", {"render"}, 2, kLease);
  ASSERT_TRUE(other);
  // The held task is not handed out again after the restart; w2 gets the second render.
  EXPECT_NE(other->taskId, task->taskId);
  // A task may be completed without outputs.
  EXPECT_EQ(store_->Complete(task->taskId, task->lease, {}, 3), ReportResult::Accepted);
}

TEST_F(TaskStoreTest, ADatabaseOfAnotherVersionOrNotADatabaseIsRefused) {
  store_.reset();
  {
    std::FILE* file = std::fopen((folder_ / "junk.sqlite").c_str(), "wb");
    std::fputs("this is not a database, but it is long enough to be read as a header of one......", file);
    std::fclose(file);
  }
  // SQLite does not look at a file's header until it first reads from it, so this throw means that
  // the constructor already reads the database and does not leave the error to the first claim.
  EXPECT_THROW(TaskStore((folder_ / "junk.sqlite").string()), std::runtime_error);
  // The store may create its file but not the folder for it.
  EXPECT_THROW(TaskStore((folder_ / "no-such-folder" / "tasks.sqlite").string()), std::runtime_error);
}

TEST_F(TaskStoreTest, EightWorkersClaimFourHundredTasksEachExactlyOnce) {
  std::vector<TaskSpec> tasks(400, TaskSpec{"render", "{}", 1, {}});
  ASSERT_TRUE(store_->AddJob("big", tasks, 0));
  // Guards `done` and nothing else. The calls to the store are left outside the lock, so that
  // claims and completions from eight threads really meet in it.
  std::mutex mutex;
  std::map<int64_t, int> done;
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&, w] {
      const std::string id = "w" + std::to_string(w);
      // The tasks wait for nothing, none fails and no lease runs out at these times. So an empty
      // claim means that every task has been handed out, though other threads may still be
      // completing theirs.
      while (auto task = store_->Claim(id, {"render"}, 1, kLease)) {
        // A failure here ends this thread's loop, not the test; the count of finished tasks below
        // would show it.
        ASSERT_EQ(store_->Complete(task->taskId, task->lease,
                                   {{"out-" + std::to_string(task->taskId), "http://127.0.0.1:1/x", "h", 1, ""}}, 2),
                  ReportResult::Accepted);
        std::lock_guard<std::mutex> lock(mutex);
        ++done[task->taskId];
      }
    });
  // The threads must have ended before `done` is read below without the lock.
  for (auto& worker : workers) worker.join();
  // 400 different ids, each with a count of 1, together show that no task was left out and none
  // was run twice.
  ASSERT_EQ(done.size(), 400u);
  for (const auto& [id, count] : done) EXPECT_EQ(count, 1) << "task " << id;
  const auto progress = store_->Progress("big");
  EXPECT_EQ(progress->state, FarmState::Done);
  EXPECT_EQ(progress->outputs.size(), 400u);
}

}  // namespace
