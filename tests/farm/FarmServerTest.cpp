// The farm's routes against the real server program: a worker's claim, progress, preview and
// report over real sockets, with real uploads of a recorder's batch file; leases that run out,
// a restart while a task runs, cancelling, and the refusals a wrong worker gets.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "velqel/WireText.h"

using nlohmann::json;
using rdgtest::Answer;

namespace {

// Opened in binary so that hashes and sizes taken from the string match the file byte for byte. A
// file that cannot be opened gives an empty string, not an error, and shows only in what the test
// does next.
std::string CorpusFile(const std::string& name) {
  std::ifstream in(std::string(RDG_TEST_DATA_DIR) + "/../fuzz/corpus/fuzz_batch_reader/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A small real JPEG: the start and end markers around nothing a decoder needs here.
const std::string kPreview = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(32, 'x') + std::string("\xFF\xD9", 2);

// Each test starts the server, posts a job, then plays the worker by hand: the JSON that ClaimTask
// returns holds the task's id and its lease, and Report needs both. Every helper asks for port()
// at the time of the call, so a claim taken before a restart can still be reported after it.
class FarmServerTest : public rdgtest::QueueServerFixture {
 protected:
  // A job with one render task over `batch` (uploaded) and a video task after it.
  std::string PostJob(const std::string& batch, bool withVideo = true) {
    json recording;
    recording["captures"] = {{"type", "application/octet-stream"}, {"file", Units(Uploaded("scene.lmnx", batch))}};
    recording["overloads"] = {{"type", "application/json"}, {"file", Units(Uploaded("scene.json", "{}"))}};
    // The token has a value here so that the render test can check that it is not handed on to a
    // worker.
    json tasks = json::array({{{"type", "render"}, {"backend", 0}, {"host", ""}, {"port", 9000}, {"tokens", "secret"},
                               {"recording", recording}}});
    if (withVideo)
      tasks.push_back({{"type", "video"}, {"directory", Units("$job")}, {"fps", 25}, {"h264", true},
                       {"selector", Units(".*")}, {"video", Units("$job\\production")}});
    const Answer posted = rdgtest::Post(port(), "/jobs", json{{"user", "ann"}, {"tasks", tasks}}.dump(), "application/json");
    EXPECT_EQ(posted.status, 200) << posted.body;
    return posted.Json().value("id", "");
  }
  // A single try that returns the raw answer: tests read 204 as nothing to hand out, and pass
  // another protocol or fewer kinds to see what the server does with them.
  Answer Claim(const std::string& worker, json kinds = {"render", "video", "logo"}, int protocol = 1) {
    return rdgtest::Post(port(), "/tasks/claim", json{{"protocol", protocol}, {"worker", worker}, {"kinds", kinds}}.dump(),
                         "application/json");
  }
  // Claims until a task comes (planning runs beside the job's post).
  json ClaimTask(const std::string& worker, json kinds = {"render", "video", "logo"}) {
    // 500 tries 10 ms apart, so it gives up after about five seconds. A status other than 200 or
    // 204 is recorded as a failure, but the loop goes on.
    for (int i = 0; i < 500; ++i) {
      const Answer answer = Claim(worker, kinds);
      if (answer.status == 200) return answer.Json();
      EXPECT_EQ(answer.status, 204) << answer.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is added by
    // hand and the caller gets a null value.
    ADD_FAILURE() << "no task came";
    return json();
  }
  // The body is taken by value because the lease is written into it. It is the lease of the claim
  // passed in, so reporting with an older claim sends that claim's lease.
  Answer Report(const json& claimed, const std::string& kind, json body) {
    body["lease"] = claimed["lease"];
    return rdgtest::Post(port(), "/tasks/" + std::to_string(claimed["task"]["id"].get<int64_t>()) + "/" + kind,
                         body.dump(), "application/json");
  }
  json Progress(const std::string& job) {
    const Answer answer = rdgtest::Get(port(), "/jobs/" + job + "/progress");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.Json();
  }
  // Really uploads the bytes, so the link is one the server gave out, and hashes the same bytes,
  // so link and contentHash belong together.
  json Output(const std::string& name, const std::string& bytes) {
    return {{"name", name},
            {"link", Uploaded(name, bytes)},
            {"contentHash", velqel::wire::ContentHashText(XXH3_128bits(bytes.data(), bytes.size()))}};
  }
};

TEST_F(FarmServerTest, AWorkerRendersAJobStepByStepAndItsVideoComesLast) {
  Start();
  const std::string batch = CorpusFile("box.lmnx");  // three steps
  const std::string job = PostJob(batch);
  json outputs = json::array();
  // With a single worker the steps come in order, one to a task: firstStep is 0, 1, 2 and
  // stepCount stays 1.
  for (int step = 0; step < 3; ++step) {
    const json claimed = ClaimTask("w1");
    ASSERT_EQ(claimed["task"]["kind"], "render");
    const json& parameters = claimed["task"]["parameters"];
    EXPECT_EQ(parameters["firstStep"], step);
    EXPECT_EQ(parameters["stepCount"], 1);
    EXPECT_FALSE(parameters.contains("tokens"));
    // The two inputs are the recording's captures and overloads; the batch file comes first.
    ASSERT_EQ(parameters["inputs"].size(), 2u);
    EXPECT_EQ(parameters["inputs"][0]["link"], parameters["batch"]);
    // The expected hash is computed from the test's own copy, so the server must have hashed the
    // content that was uploaded.
    EXPECT_EQ(parameters["inputs"][0]["contentHash"],
              velqel::wire::ContentHashText(XXH3_128bits(batch.data(), batch.size())));
    EXPECT_EQ(parameters["inputs"][0]["size"], batch.size());
    EXPECT_GT(claimed["leaseSeconds"].get<double>(), 0);

    EXPECT_EQ(Report(claimed, "progress", {{"progress", 0.5}}).status, 200);
    // The body is the image itself, so the lease travels in the query and not in a JSON field as
    // it does with Report.
    const Answer preview = rdgtest::Post(port(), "/tasks/" + std::to_string(claimed["task"]["id"].get<int64_t>()) +
                                                     "/preview?lease=" + claimed["lease"].get<std::string>(),
                                         kPreview, "image/jpeg");
    EXPECT_EQ(preview.status, 204) << preview.body;
    const json output = Output("frame-" + std::to_string(step) + ".png", "png bytes " + std::to_string(step));
    outputs.push_back(output);
    // The inner braces make an array of one output: a single object in them cannot be read as a
    // key and its value.
    const Answer done = Report(claimed, "done", {{"outputs", {output}}});
    EXPECT_EQ(done.status, 200) << done.body;
  }
  json progress = Progress(job);
  EXPECT_EQ(progress["state"], "running");
  // Three of the job's four tasks are done and the video has not begun: 3 / 4 = 0.75. The half
  // progress reported earlier for each render no longer counts on top.
  EXPECT_NEAR(progress["progress"].get<double>(), 0.75, 1e-9);
  EXPECT_EQ(progress["preview"], true);
  const Answer preview = rdgtest::Get(port(), "/jobs/" + job + "/preview");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.contentType, "image/jpeg");
  EXPECT_EQ(preview.body, kPreview);

  // The earlier claims accepted video tasks too but got renders, so the video is held back until
  // every frame is done.
  const json video = ClaimTask("w1");
  ASSERT_EQ(video["task"]["kind"], "video");
  EXPECT_EQ(video["task"]["parameters"]["fps"], 25);
  EXPECT_EQ(video["task"]["parameters"]["video"], "$job\\production");
  ASSERT_EQ(video["outputs"].size(), 3u) << "the video gets the frames";
  EXPECT_EQ(video["outputs"][2]["link"], outputs[2]["link"]);
  EXPECT_EQ(Report(video, "done", {{"outputs", {Output("production.mp4", "mp4 bytes")}}}).status, 200);
  progress = Progress(job);
  EXPECT_EQ(progress["state"], "done");
  EXPECT_EQ(progress["progress"], 1.0);
  // Three frames and the video.
  EXPECT_EQ(progress["outputs"].size(), 4u);
  EXPECT_EQ(Claim("w1").status, 204);
}

// Eight workers at once over HTTP against one job of 400 render tasks (a batch file whose end
// line counts 400 steps): every task is claimed and done exactly once, and the job ends done.
TEST_F(FarmServerTest, EightWorkersClaimFourHundredTasksAtOnceAndEachIsDoneOnce) {
  Start();
  // Only a header and an end line, with no step records between them: the workers here render
  // nothing, so the count in the end line is all that matters.
  const std::string batch =
      "{\"cpuArchitecture\":2,\"flags\":0,\"format\":\"lmnx-batch\",\"sdk\":\"1.0.0\",\"type\":\"header\",\"version\":2}\n"
      "{\"meshes\":0,\"scenes\":0,\"steps\":400,\"type\":\"end\"}\n";
  const std::string job = PostJob(batch, false);
  // All 400 tasks must exist before the threads start, because a worker takes its first 204 as the
  // end of the work and would leave early.
  for (int i = 0; i < 500 && Progress(job).value("tasks", 0) != 400; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::mutex mutex;
  std::map<int64_t, int> done;
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (;;) {
        const Answer claimed = Claim("w" + std::to_string(w), {"render"});
        if (claimed.status == 204) break;
        // A failed ASSERT returns from this lambda only: that worker stops while the others and
        // the test go on.
        ASSERT_EQ(claimed.status, 200) << claimed.body;
        const json task = claimed.Json();
        ASSERT_EQ(Report(task, "done", {{"outputs", json::array()}}).status, 200);
        // Taken only around the count, so the claims and reports of the eight workers still
        // overlap at the server.
        std::lock_guard<std::mutex> lock(mutex);
        ++done[task["task"]["id"].get<int64_t>()];
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // 400 different ids show that no task was lost; the count of 1 for each shows that none was
  // handed out twice.
  EXPECT_EQ(done.size(), 400u);
  for (const auto& [id, count] : done) EXPECT_EQ(count, 1) << "task " << id;
  EXPECT_EQ(Progress(job)["state"], "done");
}

TEST_F(FarmServerTest, ALeaseThatRunsOutGoesToAnotherWorkerAndTheFirstIsRefused) {
  Start({"-task-lease-seconds", "1"});
  const std::string job = PostJob(CorpusFile("header-only.lmnx") , true);
  // No steps: the video is the only task.
  const json first = ClaimTask("w1");
  ASSERT_EQ(first["task"]["kind"], "video");
  // Half a second longer than the one second lease, with no report in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const json second = ClaimTask("w2");
  EXPECT_EQ(second["task"]["id"], first["task"]["id"]);
  EXPECT_EQ(second["task"]["attempt"], 2);
  for (const char* kind : {"progress", "done", "failed"}) {
    // One body carries the fields of all three kinds of report, so that the refusal is about the
    // lease and not about a missing field.
    const Answer late = Report(first, kind, {{"progress", 1}, {"outputs", json::array()}, {"reason", "late"}});
    EXPECT_EQ(late.status, 409) << kind;
    EXPECT_EQ(late.refusal, "lease-lost") << kind;
  }
  // The late reports must not have disturbed the second worker's claim, which still ends the task.
  EXPECT_EQ(Report(second, "done", {{"outputs", json::array()}}).status, 200);
  EXPECT_EQ(Progress(job)["state"], "done");
}

TEST_F(FarmServerTest, ARestartKeepsTheRunningTaskOfItsWorker) {
  Start();
  const std::string job = PostJob(CorpusFile("box.lmnx"), false);
  const json claimed = ClaimTask("w1");
  Restart();
  // The lease given out before the restart is still accepted, so the worker need not claim again.
  EXPECT_EQ(Report(claimed, "progress", {{"progress", 0.2}}).status, 200);
  EXPECT_EQ(Report(claimed, "done", {{"outputs", json::array()}}).status, 200);
  const json next = ClaimTask("w1");
  // Step 0 is done, so step 1 is next. Planning the job again would offer step 0 once more and
  // give 6 tasks instead of 3.
  EXPECT_EQ(next["task"]["parameters"]["firstStep"], 1) << "the job was not planned twice";
  EXPECT_EQ(Progress(job)["tasks"], 3);
}

TEST_F(FarmServerTest, CancellingStopsTheJobAndARemovedJobTakesItsTasks) {
  Start();
  const std::string job = PostJob(CorpusFile("box.lmnx"));
  const json claimed = ClaimTask("w1");
  const Answer cancelled = rdgtest::Post(port(), "/jobs/" + job + "/cancel", "");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(rdgtest::Post(port(), "/jobs/" + job + "/cancel", "").refusal, "job-ended");
  EXPECT_EQ(rdgtest::Post(port(), "/jobs/0123456789abcdef/cancel", "").status, 404);
  // A worker learns of the cancelling from the answer to its next report; the refusal differs from
  // the lease-lost of a lease that ran out.
  const Answer stopped = Report(claimed, "progress", {{"progress", 0.5}});
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.refusal, "task-cancelled");
  EXPECT_EQ(Claim("w1").status, 204);
  EXPECT_EQ(Progress(job)["state"], "cancelled");

  const std::string other = PostJob(CorpusFile("box.lmnx"));
  // The claim is not kept: it is there so that the job is removed while one of its tasks is
  // running.
  ClaimTask("w1");
  // rfind from position 0 compared with 0 tests that the answer starts with this status line.
  ASSERT_EQ(rdgtest::RawExchange(port(), "DELETE /jobs/" + other + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind(
                "HTTP/1.1 200", 0),
            0u);
  EXPECT_EQ(rdgtest::Get(port(), "/jobs/" + other + "/progress").status, 404);
  EXPECT_EQ(Claim("w1").status, 204);
}

TEST_F(FarmServerTest, AJobThatCannotRenderFailsWithItsReason) {
  Start();
  // The post itself is accepted, since the content is looked at only when the job is planned;
  // hence the polling below for the failed state.
  const std::string job = PostJob("GIF89a not a batch file\n");
  json progress;
  for (int i = 0; i < 500; ++i) {
    const Answer answer = rdgtest::Get(port(), "/jobs/" + job + "/progress");
    if (answer.status == 200 && answer.Json()["state"] == "failed") {
      progress = answer.Json();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // If the job never failed, progress is still null, its reason is null too, and this comparison
  // fails.
  EXPECT_EQ(progress["reason"],
            "The batch file of task 1 cannot be rendered: it is not a batch file (its first line is not a batch "
            "header).");
  EXPECT_EQ(Claim("w1").status, 204);
}

TEST_F(FarmServerTest, WorkersAndReportsThatDoNotFitAreRefusedWithAReason) {
  Start();
  const Answer old = Claim("w1", {"render"}, 2);
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.refusal, "worker-protocol");
  EXPECT_NE(old.body.find("worker protocol 1"), std::string::npos) << old.body;
  EXPECT_EQ(rdgtest::Post(port(), "/tasks/claim", "{\"protocol\":1}", "application/json").refusal, "report-invalid");
  EXPECT_EQ(rdgtest::Post(port(), "/tasks/claim", "not json", "application/json").refusal, "report-invalid");
  EXPECT_EQ(rdgtest::Post(port(), "/tasks/claim", "{}", "text/plain").refusal, "report-invalid");

  PostJob(CorpusFile("box.lmnx"));
  const json claimed = ClaimTask("w1");
  struct Case {
    json output;
    std::string refusal;
  };
  // 32 hex digits, the form of a real content hash, so the rows that use it are refused for some
  // other field.
  const std::string hash(32, 'a');
  // The fourth row is well formed and fails only because the server did not give out its link. The
  // first two also have an unknown link, yet expect report-invalid: the name is judged before the
  // link.
  const Case cases[] = {
      {{{"name", "../escape.png"}, {"link", "x"}, {"contentHash", hash}}, "report-invalid"},
      {{{"name", "a/b.png"}, {"link", "x"}, {"contentHash", hash}}, "report-invalid"},
      {{{"name", "a.png"}, {"link", "x"}, {"contentHash", "ABC"}}, "report-invalid"},
      {{{"name", "a.png"}, {"link", "http://evil.example/files/0123/a.png"}, {"contentHash", hash}}, "link-unknown"},
      {{{"name", "a.png"}}, "report-invalid"},
  };
  for (const auto& c : cases) {
    // The rows share one claim, so a refused report must leave the task running for the next.
    const Answer answer = Report(claimed, "done", {{"outputs", {c.output}}});
    EXPECT_EQ(answer.refusal, c.refusal) << c.output.dump();
  }
  EXPECT_EQ(Report(claimed, "progress", {{"progress", "half"}}).refusal, "report-invalid");
  EXPECT_EQ(Report(claimed, "failed", json::object()).refusal, "report-invalid");
  // The declared type is right and the bytes are not, so the server has to look at the content.
  const Answer notJpeg = rdgtest::Post(port(), "/tasks/" + std::to_string(claimed["task"]["id"].get<int64_t>()) +
                                                   "/preview?lease=" + claimed["lease"].get<std::string>(),
                                       "<svg/>", "image/jpeg");
  EXPECT_EQ(notJpeg.refusal, "report-invalid");
  // Nothing refused was used: the task still goes on.
  EXPECT_EQ(Report(claimed, "progress", {{"progress", 0.1}}).status, 200);
}

}  // namespace
