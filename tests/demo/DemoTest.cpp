// rdg-demo as a user runs it: against the real queue server on a free port of 127.0.0.1, and
// with bad input.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "DemoTestSupport.h"
#include "rdgtest/Ports.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The value of a summary row up to the " (" that adds the kind and size of a file.
std::string PathOf(const std::string& row) { return row.substr(0, row.find(" (")); }

json Lines(const std::string& jsonLines) {
  json records = json::array();
  for (const std::string& line : rdgtest::Lines(jsonLines)) {
    if (!line.empty()) records.push_back(json::parse(line));
  }
  return records;
}

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<rdgtest::QueueServerProcess>(
        std::vector<std::string>{"-port", "0", "-cache", scratch_.Join("cache"), "-out", scratch_.Join("out")});
    ASSERT_TRUE(server_->started()) << server_->Stderr();
    queue_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0);
    }
  }

  rdgtest::ScratchDir scratch_;
  demotest::StandIns standIns_;
  std::unique_ptr<rdgtest::QueueServerProcess> server_;
  std::string queue_;
};

// With a server that renders (its own worker), the demo waits for its job and ends with the links
// of the frames, the video and the job's page.
TEST(DemoRender, WaitsForItsJobAndPrintsItsFramesVideoAndPage) {
  rdgtest::ScratchDir scratch;
  const demotest::StandIns standIns;
  rdgtest::QueueServerProcess server(
      {"-port", "0", "-cache", scratch.Join("cache"), "-out", scratch.Join("out"), "-workers", "1"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  const rdgtest::ChildResult run =
      demotest::RunDemo({"--queue", "127.0.0.1:" + std::to_string(server.port()), "--wait-seconds", "240"},
                        demotest::DemoEnvironment(scratch.Join("work"), standIns));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err << server.Stderr();
  EXPECT_NE(run.out.find("The job was rendered"), std::string::npos) << run.out;
  demotest::Summary summary = demotest::ParseSummary(run.out);
  const std::string id = summary["Job id:"].at(0);
  EXPECT_EQ(summary["Job page:"], (std::vector<std::string>{url + "/#job=" + id}));
  ASSERT_FALSE(summary["Frames:"].empty()) << run.out;
  ASSERT_EQ(summary["Video:"].size(), 1u) << run.out;
  const std::string video = summary["Video:"][0].substr(0, summary["Video:"][0].find(' '));
  ASSERT_EQ(video.rfind(url + "/files/", 0), 0u) << video;
  const rdgtest::Answer file = rdgtest::Get(server.port(), video.substr(url.size()));
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body.substr(4, 4), "ftyp") << "an MP4 file";
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST_F(DemoRun, SendsItsJobAndTheServerKeepsEveryFileByteForByte) {
  const std::string temp = scratch_.Join("work");
  const rdgtest::ChildResult run =
      demotest::RunDemo({"--queue", queue_, "--keep"}, demotest::DemoEnvironment(temp, standIns_));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  demotest::Summary summary = demotest::ParseSummary(run.out);
  ASSERT_EQ(summary["Job id:"].size(), 1u) << run.out;
  const std::string id = summary["Job id:"][0];

  // The summary's job is the one the server lists, with the demo's alias and three tasks.
  const json listing = rdgtest::Get(server_->port(), "/jobs").Json();
  ASSERT_EQ(listing.at("jobs").size(), 1u) << listing.dump();
  const json& listed = listing["jobs"][0];
  EXPECT_EQ(listed.at("id"), id);
  EXPECT_EQ(listed.at("alias"), summary["Alias:"].at(0));
  const json job = rdgtest::Get(server_->port(), "/jobs/" + id).Json().at("job");
  std::vector<std::string> types;
  for (const json& task : job.at("tasks")) types.push_back(task.at("type"));
  EXPECT_EQ(types, (std::vector<std::string>{"render", "video", "logo"}));
  EXPECT_EQ(job["tasks"][1].at("fps"), 24);  // from the example settings

  // Each stored file is served under its link and equals the working file it was made from,
  // which --keep left in place; the summary names where the server stored it.
  EXPECT_EQ(summary["Job stored in:"], (std::vector<std::string>{scratch_.Join("out") + "/" + id}));
  const std::vector<std::string>& stored = summary["Files stored:"];
  const std::vector<std::string>& kept = summary["Working files:"];
  ASSERT_EQ(listed.at("files").size(), 3u);
  ASSERT_EQ(stored.size(), 3u) << run.out;
  ASSERT_EQ(kept.size(), 3u) << run.out;
  for (size_t i = 0; i < 3; ++i) {
    const std::string link = listed["files"][i];
    SCOPED_TRACE(link);
    const std::string name = link.substr(link.rfind('/') + 1);
    const rdgtest::Answer served = rdgtest::Get(server_->port(), rdgtest::LinkPath(link));
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(fs::path(PathOf(stored[i])).filename(), name);
    EXPECT_EQ(PathOf(stored[i]).rfind(scratch_.Join("cache") + "/", 0), 0u);
    EXPECT_EQ(kept[i], temp + "/BatchRendering/" + name);
    EXPECT_TRUE(served.body == rdgtest::ReadFile(kept[i])) << "differs from the working file";
    EXPECT_TRUE(served.body == rdgtest::ReadFile(PathOf(stored[i]))) << "differs from the stored file";
  }

  // The thumbnail is a JPEG of the first capture's size; the recording holds three captures,
  // the first of two stereo views.
  ASSERT_EQ(summary["Thumbnail:"].size(), 1u);
  EXPECT_EQ(rdgtest::ReadFile(summary["Thumbnail:"][0]).substr(0, 2), "\xFF\xD8");
  const json overloads = json::parse(rdgtest::ReadFile(PathOf(stored[1])));
  std::vector<std::pair<int, int>> views;
  for (const json& frame : overloads.at("frames")) {
    views.emplace_back(frame.at("stereo"), frame.at("view"));
    EXPECT_EQ(frame.at("resolution"), json({640, 360}));
  }
  EXPECT_EQ(views, (std::vector<std::pair<int, int>>{{2, 0}, {2, 1}, {0, 0}, {0, 0}}));
  const json batch = Lines(rdgtest::ReadFile(PathOf(stored[0])));
  EXPECT_EQ(batch.back().at("type"), "end");
  EXPECT_EQ(batch.back().at("steps"), 4);

  EXPECT_EQ(summary["Monitor page:"], (std::vector<std::string>{"http://" + queue_ + "/"}));
  EXPECT_NE(run.out.find("To stop it: kill " + std::to_string(server_->pid()) + "\n"), std::string::npos) << run.out;
}

TEST_F(DemoRun, LeavesNoWorkingFileBehindAndTakesEveryCaptureFromAnotherViewpoint) {
  const std::string temp = scratch_.Join("work");
  const rdgtest::ChildResult run =
      demotest::RunDemo({"--queue", queue_, "--captures", "6"}, demotest::DemoEnvironment(temp, standIns_));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(demotest::FilesUnder(temp), std::vector<std::string>{});

  demotest::Summary summary = demotest::ParseSummary(run.out);
  ASSERT_EQ(summary["Files stored:"].size(), 3u) << run.out;
  EXPECT_TRUE(summary["Working files:"].empty());
  const json batch = Lines(rdgtest::ReadFile(PathOf(summary["Files stored:"][0])));
  std::set<std::string> cameras;
  size_t steps = 0;
  for (const json& record : batch) {
    if (record.at("type") != "step") continue;
    ++steps;
    cameras.insert(record.at("camera").at("transformation").dump());
  }
  EXPECT_EQ(steps, 7u);  // two stereo views, then five single views
  // The scene's three viewpoints, then three views around the shown one's target; the two
  // stereo views may share their transformation.
  EXPECT_GE(cameras.size(), 6u);
}

// What ./run demo does: no queue given, so the settings' localhost:10001, where nothing runs
// yet; and the same on another port of localhost. The library starts the local queue server on
// the queue's port through the launch script it finds on VELCommandPath, which the demo points
// at its own folder.
TEST(DemoLocalServer, HasTheLibraryStartTheLocalQueueServerOnTheQueuesPortWhichKeepsRunning) {
  if (demotest::ProbePort(10001) || demotest::ProcessRuns("VELQelServer.exe")) {
    GTEST_SKIP() << "a queue server runs on this machine, or something else listens on port 10001";
  }
  const int otherPort = rdgtest::UnusedPort();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int port;
  } cases[] = {
      {"the settings' localhost:10001", {}, 10001},
      {"localhost on another port", {"--queue", "localhost:" + std::to_string(otherPort)}, otherPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const rdgtest::ScratchDir scratch;
    const demotest::StandIns standIns;
    std::vector<rdgtest::EnvChange> env = demotest::DemoEnvironment(scratch.Join("work"), standIns);
    env.emplace_back("XDG_CACHE_HOME", scratch.Join("cache"));  // the started server's folders
    const rdgtest::ChildResult run = demotest::RunDemo(c.args, env);

    const long stopPid = demotest::NumberAfter(run.out, "To stop it: kill ");
    // The servers this run started carry its cache folder in their environment.
    const std::vector<int> started =
        demotest::ProcessesWith("VELQelServer.exe", "XDG_CACHE_HOME=" + scratch.Join("cache"));
    for (const int pid : started) ::kill(pid, SIGTERM);
    std::error_code ec;
    for (const int pid : started) {
      for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(pid), ec); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("starting the local queue server"), std::string::npos) << run.out;
    ASSERT_GT(stopPid, 0) << run.out;
    EXPECT_EQ(started, std::vector<int>{static_cast<int>(stopPid)});
    demotest::Summary summary = demotest::ParseSummary(run.out);
    ASSERT_EQ(summary["Job id:"].size(), 1u) << run.out;
    EXPECT_EQ(summary["Job stored in:"],
              (std::vector<std::string>{scratch.Join("cache") + "/RenderingBatch/Images/" + summary["Job id:"][0]}));
    EXPECT_EQ(summary["Monitor page:"],
              (std::vector<std::string>{"http://localhost:" + std::to_string(c.port) + "/"}));
    EXPECT_TRUE(fs::exists(scratch.Join("cache") + "/RenderingBatch/Images/" + summary["Job id:"][0] + "/job.json"));
  }
}

TEST(DemoBadInput, SaysInOneLineWhatIsWrongAndLeavesNothingBehind) {
  const rdgtest::ScratchDir scratch;
  const demotest::StandIns standIns;
  const std::string badScene = scratch.Write("bad-scene.json", "{\"objects\": [");
  const std::string noViewpoints = scratch.Write("no-viewpoints.json", "{\"objects\": []}");
  fs::create_directories(scratch.Join("empty-settings"));
  scratch.Write("broken-settings/RenderingBatchSettings.json", "{\"QueuePort\": 10001,");
  scratch.Write("typed-settings/RenderingBatchSettings.json", "{\"QueuePort\": \"ten thousand\"}");
  const int silentPort = rdgtest::UnusedPort();
  scratch.Write("silent-queue/RenderingBatchSettings.json",
                "{\"QueueAddress\": \"127.0.0.1\", \"QueuePort\": " + std::to_string(silentPort) + "}");
  // A program that holds a port and answers HTTP, but is no queue server.
  rdgtest::TestHttpServer other;
  other.Respond({404, "text/html", "<html>not here</html>"});
  const std::string otherQueue = "127.0.0.1:" + std::to_string(other.port());
  // A queue server that lists its jobs but has no room for uploads: the job fails after the
  // recording was made, which must not stay behind either.
  rdgtest::TestHttpServer full;
  full.SetHandler([](const rdgtest::RecordedRequest& request) {
    if (request.method == "GET") return rdgtest::ScriptedResponse{200, "application/json", "{\"jobs\": []}"};
    return rdgtest::ScriptedResponse{507, "text/plain", "not enough disk space for the chunk"};
  });
  const std::string fullQueue = "127.0.0.1:" + std::to_string(full.port());

  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  } cases[] = {
      {"missing scene", {"--scene", scratch.Join("none.json")}, 1, "cannot load the scene: " + scratch.Join("none.json")},
      {"scene not JSON", {"--scene", badScene}, 1, "not valid JSON"},
      {"scene without viewpoints", {"--scene", noViewpoints}, 1, "\"viewpoints\" is missing"},
      {"missing settings folder", {"--settings", scratch.Join("none")}, 1, "does not exist"},
      {"settings folder without the repository", {"--settings", scratch.Join("empty-settings")}, 1,
       "holds no RenderingBatchSettings.json"},
      {"settings not JSON", {"--settings", scratch.Join("broken-settings")}, 1, "is not a JSON object"},
      {"setting of the wrong type", {"--settings", scratch.Join("typed-settings")}, 1, "\"QueuePort\" must be"},
      {"queue that does not answer", {"--queue", "127.0.0.1:" + std::to_string(silentPort)}, 1,
       "no render queue server answers at http://127.0.0.1:" + std::to_string(silentPort)},
      {"settings' queue that does not answer", {"--settings", scratch.Join("silent-queue")}, 1,
       "no render queue server answers"},
      {"port in use", {"--queue", otherQueue}, 1, "is in use by a program that is not a render queue server"},
      {"queue without room", {"--queue", fullQueue}, 1, "did not accept the job"},
      {"no captures", {"--captures", "0"}, 2, "--captures takes a number from 1 to 100"},
      {"bad queue address", {"--queue", "localhost"}, 2, "--queue takes HOST:PORT"},
      {"unknown option", {"--fast"}, 2, "unknown option '--fast'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string temp = scratch.Join(std::string("work-") + c.name);
    const rdgtest::ChildResult run = demotest::RunDemo(c.args, demotest::DemoEnvironment(temp, standIns));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const std::vector<std::string> lines = rdgtest::Lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("rdg-demo: ", 0), 0u) << run.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << run.err;
    if (c.exitCode == 1) {
      EXPECT_EQ(lines.size(), 1u) << run.err;
      EXPECT_NE(lines[0].find("; "), std::string::npos) << "no advice: " << run.err;
    } else {
      EXPECT_NE(run.err.find("Usage: rdg-demo"), std::string::npos);
    }
    EXPECT_EQ(run.out.find("Job id:"), std::string::npos) << run.out;
    EXPECT_EQ(demotest::FilesUnder(temp), std::vector<std::string>{});
  }
  for (const rdgtest::RecordedRequest& request : other.Requests()) EXPECT_EQ(request.method, "GET") << request.target;
}

TEST(DemoHelp, ExplainsItsOptions) {
  const demotest::StandIns standIns;
  const rdgtest::ScratchDir scratch;
  const rdgtest::ChildResult run = demotest::RunDemo({"-h"}, demotest::DemoEnvironment(scratch.path(), standIns));
  EXPECT_EQ(run.exitCode, 0);
  for (const char* option : {"--scene FILE", "--settings DIR", "--queue HOST:PORT", "--captures N", "--keep"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
