// The worker program against the real server: a job of a recorder's batch file and a video task
// is rendered step by step and assembled, its outputs uploaded and back on the job; an input whose
// bytes do not match its hash, a server that is no farm, and a stop in the middle of a task.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchHttpClient.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "rdgtest/TestHttpServer.h"

using nlohmann::json;
using rdgtest::Answer;

extern char** environ;

namespace {

const std::string kWorker = std::string(RDG_BIN_DIR) + "/VELQelWorker.exe";

std::string CorpusFile(const std::string& name) {
  std::ifstream in(std::string(RDG_TEST_DATA_DIR) + "/../fuzz/corpus/fuzz_batch_reader/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Starts `program` with `args`, its output thrown away; the child's pid.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class FarmWorkerTest : public rdgtest::QueueServerFixture {
 protected:
  std::string PostJob(const std::string& batch, bool withVideo, bool withLogo = false) {
    json recording;
    recording["captures"] = {{"type", "application/octet-stream"}, {"file", Units(Uploaded("box.lmnx", batch))}};
    json tasks = json::array({{{"type", "render"}, {"backend", 0}, {"host", ""}, {"port", 9000}, {"tokens", ""},
                               {"recording", recording}}});
    if (withLogo)
      tasks.push_back({{"type", "logo"}, {"directory", Units("$job")}, {"logo", "Orwen"}, {"position", 3},
                       {"selector", Units("beauty.*")}});
    if (withVideo)
      tasks.push_back({{"type", "video"}, {"directory", Units("$job")}, {"fps", 10}, {"h264", true},
                       {"selector", Units(".*")}, {"video", Units("$job\\production")}});
    const Answer posted = rdgtest::Post(port(), "/jobs", json{{"user", "ann"}, {"tasks", tasks}}.dump(), "application/json");
    EXPECT_EQ(posted.status, 200) << posted.body;
    return posted.Json().value("id", "");
  }
  // The job's progress; an empty object before its tasks are planned.
  json Progress(const std::string& job) {
    const Answer answer = rdgtest::Get(port(), "/jobs/" + job + "/progress");
    return answer.status == 200 ? answer.Json() : json::object();
  }
  // Waits until the job has ended (or 60 s).
  json Ended(const std::string& job) {
    for (int i = 0; i < 600; ++i) {
      const json progress = Progress(job);
      const std::string state = progress.value("state", "");
      if (state == "done" || state == "failed" || state == "cancelled") return progress;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Progress(job);
  }
  std::vector<std::string> WorkerArgs(const std::string& id) {
    return {"-queue", "http://127.0.0.1:" + std::to_string(port()), "-id", id, "-cache", dir_.Join("worker-" + id),
            "-samples", "2", "-threads", "2", "-poll-seconds", "1"};
  }
};

TEST_F(FarmWorkerTest, RendersEveryStepAndAssemblesTheVideo) {
  Start();
  const std::string job = PostJob(CorpusFile("box.lmnx"), true);
  std::vector<std::string> args = WorkerArgs("w1");
  args.insert(args.end(), {"-once", "-cache-size", "1K"});
  // Planning runs beside the post: wait until the job has its tasks.
  for (int i = 0; i < 100 && Progress(job).value("tasks", 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const rdgtest::ChildResult worker = rdgtest::RunChild(kWorker, args);
  ASSERT_EQ(worker.exitCode, 0) << worker.out << worker.err;
  const json progress = Ended(job);
  ASSERT_EQ(progress["state"], "done") << progress.dump(2) << worker.out << worker.err;
  // Three steps, each with its declared outputs, then the video.
  const json& outputs = progress["outputs"];
  ASSERT_GE(outputs.size(), 4u) << progress.dump(2);
  const json& video = outputs.back();
  EXPECT_EQ(video["name"], "production.mp4");
  for (const json& output : outputs) {
    std::string link = output["link"];
    const Answer file = rdgtest::Get(port(), link.substr(link.find("/files/")));
    ASSERT_EQ(file.status, 200) << link;
    EXPECT_EQ(file.body.size(), output["size"].get<uint64_t>());
    if (output["name"] == "production.mp4") {
      EXPECT_EQ(file.body.substr(4, 4), "ftyp") << "an MP4 file";
    } else {
      const std::string name = output["name"];
      EXPECT_NE(name.find("-step"), std::string::npos) << name;
      const bool png = file.body.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
      const bool jpeg = file.body.compare(0, 2, "\xFF\xD8") == 0;
      const bool exr = file.body.compare(0, 4, "\x76\x2f\x31\x01") == 0;
      const bool tiff = file.body.compare(0, 4, "II*\0", 4) == 0 || file.body.compare(0, 4, "MM\0*", 4) == 0;
      EXPECT_TRUE(png || jpeg || exr || tiff) << name;
      // What a browser cannot show comes with a JPEG view of it for the page.
      if (exr || tiff) {
        ASSERT_TRUE(output["view"].is_string()) << output.dump();
        const std::string view = output["view"];
        const Answer shown = rdgtest::Get(port(), view.substr(view.find("/files/")));
        EXPECT_EQ(shown.body.compare(0, 2, "\xFF\xD8"), 0) << name << "'s view is no JPEG";
      } else {
        EXPECT_TRUE(output["view"].is_null()) << output.dump();
      }
    }
  }
  EXPECT_NE(worker.out.find("video task"), std::string::npos) << worker.out;
  // The worker's cache of inputs was trimmed to its size after each task.
  uint64_t cached = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Join("worker-w1") + "/inputs"))
    cached += entry.file_size();
  EXPECT_LE(cached, 1024u);
}

TEST_F(FarmWorkerTest, TheDefaultLogoIsStampedOnTheFramesBeforeTheVideo) {
  Start();
  // The same steps with and without the logo: the renderer gives the same images for the same
  // inputs, so only what the logo stamped differs.
  const std::string plain = PostJob(CorpusFile("box.lmnx"), false);
  const std::string stamped = PostJob(CorpusFile("box.lmnx"), true, true);
  for (int i = 0; i < 100 && Progress(stamped).value("tasks", 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> args = WorkerArgs("w1");
  args.push_back("-once");
  const rdgtest::ChildResult worker = rdgtest::RunChild(kWorker, args);
  const json before = Ended(plain), after = Ended(stamped);
  ASSERT_EQ(after["state"], "done") << after.dump(2) << worker.out;
  std::map<std::string, std::string> rendered;
  for (const json& output : before["outputs"]) rendered[output["name"]] = output["contentHash"];
  size_t changed = 0;
  for (const json& output : after["outputs"]) {
    const std::string name = output["name"];
    if (name == "production.mp4") continue;
    ASSERT_TRUE(rendered.count(name)) << name;
    if (name.rfind("beauty", 0) == 0) {
      EXPECT_NE(output["contentHash"], rendered[name]) << name << " was not stamped";
      ++changed;
    } else {
      EXPECT_EQ(output["contentHash"], rendered[name]) << name << " is not one the selector takes";
    }
  }
  EXPECT_EQ(changed, 3u);
  EXPECT_EQ(after["outputs"].back()["name"], "production.mp4");
}

TEST_F(FarmWorkerTest, AnInputThatDoesNotMatchItsHashFailsTheTaskAndNothingIsUsed) {
  Start();
  const std::string batch = CorpusFile("box.lmnx");
  const std::string job = PostJob(batch, false);
  for (int i = 0; i < 100 && Progress(job).value("tasks", 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The stored bytes change behind the server's back (a disk that lies): the worker's check of
  // the hash it was given catches it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache())) {
    if (entry.is_regular_file() && entry.path().filename() == "box.lmnx") {
      std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(10);
      file.put('#');
    }
  }
  std::vector<std::string> args = WorkerArgs("w1");
  args.push_back("-once");
  const rdgtest::ChildResult worker = rdgtest::RunChild(kWorker, args);
  EXPECT_EQ(worker.exitCode, 0) << worker.err;
  const json progress = Ended(job);
  EXPECT_EQ(progress["state"], "failed") << progress.dump(2);
  EXPECT_NE(progress["reason"].get<std::string>().find("does not match its content hash"), std::string::npos)
      << progress.dump(2);
  EXPECT_TRUE(progress["outputs"].empty());
}

TEST_F(FarmWorkerTest, SaysSoWhenWhatAnswersIsNoFarmAndRefusesBadOptions) {
  rdgtest::TestHttpServer other;  // another HTTP server, which has no farm
  other.Respond({404, "text/plain", "Not Found"});
  const rdgtest::ChildResult none =
      rdgtest::RunChild(kWorker, {"-queue", "http://127.0.0.1:" + std::to_string(other.port()), "-cache", dir_.Join("w"), "-once"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("runs no farm"), std::string::npos) << none.err;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-queue", "ftp://x"}, "is not http://HOST:PORT"},
      {{"-queue", "http://127.0.0.1:0"}, "port from 1 to 65535"},
      {{"-samples", "0"}, "bad -samples 0"},
      {{"-finish-threads", "9"}, "bad -finish-threads 9"},
      {{"-upload-threads", "0"}, "bad -upload-threads 0"},
      {{"-bogus"}, "-bogus"},
  };
  for (const auto& c : cases) {
    const rdgtest::ChildResult bad = rdgtest::RunChild(kWorker, c.args);
    EXPECT_EQ(bad.exitCode, 2) << c.args[0];
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
  }
  const rdgtest::ChildResult version = rdgtest::RunChild(kWorker, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("VELQelWorker.exe ", 0), 0u) << version.out;
}

TEST_F(FarmWorkerTest, TheServersOwnWorkerRendersAJobAndTheHostLearnsWhatBecameOfIt) {
  Start({"-workers", "1"});
  const std::string job = PostJob(CorpusFile("box.lmnx"), true);
  // The host asks through the library, as a host that printed the job's id would.
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(port()));
  lre::VELRdgBatchJobStatus status;
  for (int i = 0; i < 600; ++i) {
    status = lre::VELRdgBatchJobStatus();
    if (client.GetJobStatus(job.c_str(), status) == 0 && status.Ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status.state, "done") << status.reason << server_->Stderr();
  EXPECT_EQ(status.progress, 1.0);
  ASSERT_FALSE(status.outputs.empty());
  EXPECT_EQ(status.outputs.back().name, "production.mp4");
  EXPECT_GT(status.outputs.back().size, 0u);
  EXPECT_EQ(status.page, "http://127.0.0.1:" + std::to_string(port()) + "/#job=" + job);
  EXPECT_NE(client.GetJobStatus("0123456789abcdef", status), 0) << "an unknown job";
  EXPECT_NE(client.GetJobStatus("../files", status), 0);
  EXPECT_EQ(client.GetLastFailure().kind, lre::VELRdgBatchFailure::Kind::kInvalidRequest);
  // The clean stop of the fixture's teardown also stops the worker: none is left behind.
}

// A worker on another machine: the server (with this test) and the worker each run in a network
// namespace of their own, joined by a pair of virtual Ethernet devices, so that the worker
// reaches the server only by its address on that link, as a render node of a studio would.
TEST_F(FarmWorkerTest, AWorkerOnAnotherHostRendersThroughTheNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  const std::string suffix = std::to_string(::getpid());
  const std::string queueHost = "rdg-queue-" + suffix, renderNode = "rdg-node-" + suffix;
  const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  if (run("ip netns add " + queueHost) != 0 || run("ip netns add " + renderNode) != 0) {
    run("ip netns del " + queueHost);
    GTEST_SKIP() << "ip netns is not available here";
  }
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  struct Cleanup {
    std::string a, b;
    int home;
    ~Cleanup() {
      if (home >= 0) {
        ::setns(home, CLONE_NEWNET);
        ::close(home);
      }
      std::system(("ip netns del " + a + " >/dev/null 2>&1").c_str());
      std::system(("ip netns del " + b + " >/dev/null 2>&1").c_str());
    }
  } cleanup{queueHost, renderNode, home};
  // Addresses of a test network (RFC 5737), on a link of their own.
  ASSERT_EQ(run("ip link add q0 netns " + queueHost + " type veth peer name n0 netns " + renderNode), 0);
  ASSERT_EQ(run("ip -n " + queueHost + " addr add 192.0.2.1/24 dev q0 && ip -n " + queueHost + " link set q0 up && ip -n " +
                queueHost + " link set lo up"),
            0);
  ASSERT_EQ(run("ip -n " + renderNode + " addr add 192.0.2.2/24 dev n0 && ip -n " + renderNode + " link set n0 up && ip -n " +
                renderNode + " link set lo up"),
            0);
  // This thread joins the queue's host: the server it starts runs there, and the test speaks to
  // it on that host's loopback.
  const int queueNet = ::open(("/var/run/netns/" + queueHost).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(queueNet, 0);
  ASSERT_EQ(::setns(queueNet, CLONE_NEWNET), 0);
  ::close(queueNet);
  Start({"-bind", "0.0.0.0"});
  const std::string job = PostJob(CorpusFile("box.lmnx"), true);
  for (int i = 0; i < 100 && Progress(job).value("tasks", 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const rdgtest::ChildResult worker = rdgtest::RunChild(
      "/usr/sbin/ip", {"netns", "exec", renderNode, kWorker, "-queue", "http://192.0.2.1:" + std::to_string(port()), "-id",
                       "render-node", "-cache", dir_.Join("node"), "-samples", "2", "-once"});
  EXPECT_EQ(worker.exitCode, 0) << worker.out << worker.err;
  const json progress = Ended(job);
  EXPECT_EQ(progress["state"], "done") << progress.dump(2) << worker.out << worker.err;
  // The outputs came back over that link; their links name where this question reached the
  // server (its loopback here), as every link the server gives does.
  ASSERT_FALSE(progress["outputs"].empty());
  const std::string video = progress["outputs"].back()["link"];
  EXPECT_EQ(video.rfind("http://127.0.0.1:" + std::to_string(port()) + "/files/", 0), 0u) << video;
  EXPECT_EQ(rdgtest::Get(port(), video.substr(video.find("/files/"))).status, 200) << video;
  // The node has no other way to the server: its own 127.0.0.1 is another machine's.
  const rdgtest::ChildResult local = rdgtest::RunChild(
      "/usr/sbin/ip", {"netns", "exec", renderNode, kWorker, "-queue", "http://127.0.0.1:" + std::to_string(port()),
                       "-cache", dir_.Join("node2"), "-once"});
  EXPECT_EQ(local.exitCode, 1) << local.out << local.err;
}

TEST_F(FarmWorkerTest, AServerWithoutAFarmIsNotAskedForProgress) {
  rdgtest::TestHttpServer plain;  // answers every request with 200 and a job's entry
  plain.Respond({200, "application/json", "{\"id\":\"0123456789abcdef\",\"state\":\"queued\"}"});
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(plain.port()));
  lre::VELRdgBatchJobStatus status;
  EXPECT_NE(client.GetJobStatus("0123456789abcdef", status), 0);
  EXPECT_EQ(client.GetLastFailure().kind, lre::VELRdgBatchFailure::Kind::kRefused);
  const auto requests = plain.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/jobs/0123456789abcdef") << "only what every queue server answers";
}

TEST_F(FarmWorkerTest, AWorkerKilledInTheMiddleOfATaskLeavesItToAnotherDoneOnce) {
  Start({"-task-lease-seconds", "2"});
  const std::string job = PostJob(CorpusFile("box.lmnx"), false);
  // A slow worker: its first step takes far longer than the lease.
  std::vector<std::string> slow = WorkerArgs("slow");
  slow[std::find(slow.begin(), slow.end(), "-samples") - slow.begin() + 1] = "100000";
  const pid_t killed = Spawn(kWorker, slow);
  ASSERT_GT(killed, 0);
  for (int i = 0; i < 200 && Progress(job).value("running", 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Progress(job)["running"], 1);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  std::vector<std::string> fast = WorkerArgs("fast");
  fast.push_back("-once");
  // The killed worker's lease runs out first; a worker that finds nothing ready waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const rdgtest::ChildResult rest = rdgtest::RunChild(kWorker, fast);
  EXPECT_EQ(rest.exitCode, 0) << rest.err;
  const json progress = Ended(job);
  ASSERT_EQ(progress["state"], "done") << progress.dump(2) << rest.out;
  std::set<std::string> names;
  for (const json& output : progress["outputs"]) EXPECT_TRUE(names.insert(output["name"]).second) << output.dump();
}

// A step's outputs are written and uploaded beside the next step's render: the job's outputs are
// the same bytes, in the same order, as when each step is finished before the next begins.
TEST_F(FarmWorkerTest, FinishingStepsBesideTheRenderGivesTheSameOutputsInTheSameOrder) {
  Start();
  std::vector<json> outputs;
  for (const std::vector<std::string>& finishing : std::vector<std::vector<std::string>>{
           {"-finish-threads", "0", "-upload-threads", "1"}, {"-finish-threads", "2", "-upload-threads", "4"}}) {
    const std::string job = PostJob(CorpusFile("box.lmnx"), false);
    for (int i = 0; i < 100 && Progress(job).value("tasks", 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> args = WorkerArgs("w-" + finishing[1]);
    args.insert(args.end(), finishing.begin(), finishing.end());
    args.push_back("-once");
    const rdgtest::ChildResult worker = rdgtest::RunChild(kWorker, args);
    ASSERT_EQ(worker.exitCode, 0) << worker.out << worker.err;
    const json progress = Ended(job);
    ASSERT_EQ(progress["state"], "done") << progress.dump(2) << worker.out;
    json named = json::array();
    for (const json& output : progress["outputs"]) named.push_back({output["name"], output["contentHash"]});
    outputs.push_back(named);
  }
  ASSERT_GE(outputs[0].size(), 6u) << outputs[0].dump();
  EXPECT_EQ(outputs[0], outputs[1]);
}

// An output that the server refuses (larger than it takes) fails the task in the finishing
// thread as it did on the render loop's: the task is reported failed with that reason, tried
// again, and the job fails with no output of it reported done.
TEST_F(FarmWorkerTest, AnUploadRefusedWhileTheNextStepRendersFailsTheTaskAndNothingIsDone) {
  // The batch file (9 KB) is taken; the OpenEXR images of its first step, made larger, are not.
  Start({"-max-file-size", "12K"});
  std::string batch = CorpusFile("box.lmnx");
  const size_t width = batch.find("\"width\":64"), height = batch.find("\"height\":48");
  ASSERT_TRUE(width != std::string::npos && height != std::string::npos);
  batch.replace(width, 10, "\"width\":256");
  batch.replace(batch.find("\"height\":48"), 11, "\"height\":192");
  const std::string job = PostJob(batch, false);
  for (int i = 0; i < 100 && Progress(job).value("tasks", 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> args = WorkerArgs("w1");
  args.insert(args.end(), {"-finish-threads", "1", "-once"});
  const rdgtest::ChildResult worker = rdgtest::RunChild(kWorker, args);
  EXPECT_EQ(worker.exitCode, 0) << worker.out << worker.err;
  const json progress = Ended(job);
  ASSERT_EQ(progress["state"], "failed") << progress.dump(2) << worker.out;
  EXPECT_NE(progress.dump().find("cannot upload the output"), std::string::npos) << progress.dump(2);
  EXPECT_TRUE(progress.value("outputs", json::array()).empty()) << progress.dump(2);
  EXPECT_EQ(worker.out.find(" done: "), std::string::npos) << worker.out;
}

}  // namespace

namespace {

// A JSON answer of the server on `port`, or an empty object.
json GetJson(int port, const std::string& target) {
  const Answer answer = rdgtest::Get(port, target);
  return answer.status == 200 ? answer.Json() : json::object();
}

std::string StateInListing(int port, const std::string& job) {
  for (const json& entry : GetJson(port, "/jobs").value("jobs", json::array()))
    if (entry.value("id", "") == job) return entry.value("state", "");
  return "(not listed)";
}

}  // namespace

// The listing gives the farm's state of each job; after a restart on another port the links of
// the outputs, of the page and of the tasks' inputs name the port the server answers on now.
TEST_F(FarmWorkerTest, TheListingGivesTheFarmsStateAndLinksFollowARestartOnAnotherPort) {
  Start();
  const std::string rendered = PostJob(CorpusFile("box.lmnx"), false);
  const std::string cancelled = PostJob(CorpusFile("box.lmnx"), false);
  ASSERT_EQ(rdgtest::Post(port(), "/jobs/" + cancelled + "/cancel", "", "").status, 200);
  for (int i = 0; i < 100 && Progress(rendered).value("tasks", 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> args = WorkerArgs("w1");
  args.push_back("-once");
  const rdgtest::ChildResult worker = rdgtest::RunChild(kWorker, args);
  ASSERT_EQ(Ended(rendered)["state"], "done") << worker.out << worker.err;
  const std::string waiting = PostJob(CorpusFile("box.lmnx"), false);  // rendered after the restart
  for (int i = 0; i < 100 && Progress(waiting).value("tasks", 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(StateInListing(port(), rendered), "done");
  EXPECT_EQ(StateInListing(port(), cancelled), "cancelled");
  EXPECT_EQ(StateInListing(port(), waiting), "queued");

  const int before = port();
  Restart();
  ASSERT_NE(port(), before);
  const std::string here = "http://127.0.0.1:" + std::to_string(port()) + "/files/";
  const json progress = Progress(rendered);
  ASSERT_FALSE(progress.value("outputs", json::array()).empty()) << progress.dump(2);
  for (const json& output : progress["outputs"]) {
    const std::string link = output["link"];
    ASSERT_EQ(link.rfind(here, 0), 0u) << link;
    const Answer file = rdgtest::Get(port(), link.substr(link.find("/files/")));
    EXPECT_EQ(file.status, 200) << link;
    EXPECT_EQ(file.body.size(), output["size"].get<uint64_t>()) << link;
  }
  // The page's view of the job still shows its frames.
  bool shown = false;
  for (const json& job : GetJson(port(), "/monitor/jobs").value("jobs", json::array())) {
    if (job.value("id", "") != rendered) continue;
    shown = true;
    for (const json& output : job["farm"]["outputs"]) EXPECT_TRUE(output["link"].is_string()) << output.dump();
  }
  EXPECT_TRUE(shown);
  // A worker fetches the inputs of a job posted before the restart from the port it reached.
  std::vector<std::string> again = WorkerArgs("w2");
  again.push_back("-once");
  const rdgtest::ChildResult after = rdgtest::RunChild(kWorker, again);
  const json done = Ended(waiting);
  EXPECT_EQ(done["state"], "done") << done.dump(2) << after.out << after.err;
  EXPECT_EQ(StateInListing(port(), waiting), "done");
}

// A file uploaded by its hash is planned with the hash the server checked when the upload
// finished, without reading it again: bytes that changed on the disk since are still caught by
// the worker's check against that hash.
TEST_F(FarmWorkerTest, ThePlanTakesTheHashOfTheUploadAndTheWorkerStillCatchesChangedBytes) {
  Start();
  const std::string batch = CorpusFile("box.lmnx");
  const std::string local = dir_.Join("box.lmnx");
  std::ofstream(local, std::ios::binary) << batch;
  const lre::VELRdgBatchHttpClient client("127.0.0.1", static_cast<unsigned>(port()));
  client.SetUploadExtension(2);
  VELUnicodeString link;
  ASSERT_EQ(client.UploadFile(VELUnicodeString(local), link), 0);
  // The content the upload is held as: "<hash>-<size>".
  std::string uploadHash;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache())) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != ".content") continue;
    const std::string name = entry.path().filename().string();
    ASSERT_EQ(name.substr(33), std::to_string(batch.size())) << name;
    uploadHash = name.substr(0, 32);
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    // A digit in the middle: the file still reads as a batch file of as many steps.
    const size_t at = batch.find_first_of("0123456789", batch.size() / 2);
    file.seekp(static_cast<std::streamoff>(at));
    file.put(batch[at] == '0' ? '1' : '0');
  }
  ASSERT_EQ(uploadHash.size(), 32u) << "the upload is held as a content";

  json recording;
  recording["captures"] = {{"type", "application/octet-stream"}, {"file", Units(std::string(link.CastToCharPtr()))}};
  const json job = {{"user", "ann"},
                    {"tasks", json::array({{{"type", "render"}, {"backend", 0}, {"host", ""}, {"port", 9000},
                                            {"tokens", ""}, {"recording", recording}}})}};
  const Answer posted = rdgtest::Post(port(), "/jobs", job.dump(), "application/json");
  ASSERT_EQ(posted.status, 200) << posted.body;
  const std::string id = posted.Json()["id"];
  std::vector<std::string> args = WorkerArgs("w1");
  args.push_back("-once");
  const rdgtest::ChildResult worker = rdgtest::RunChild(kWorker, args);
  const json progress = Ended(id);
  EXPECT_EQ(progress["state"], "failed") << progress.dump(2) << worker.out;
  const std::string reason = progress.value("reason", "");
  EXPECT_NE(reason.find("does not match its content hash"), std::string::npos) << reason;
  EXPECT_NE(reason.find("the task names " + std::to_string(batch.size()) + " bytes, hash " + uploadHash),
            std::string::npos)
      << reason;
}
