// An environment image that a recording names by a path of the host's machine travels with the
// job to a server that runs a farm, and the worker lights the scene with it although the image is
// neither on its machine nor among its assets; a server without a farm is sent what it always was.
// The jobs go through the client library's uploader, to the real server and the real worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VELRdgBatchJob.h"
#include "VELRdgBatchUploader.h"
#include "lmnx/Renderer.h"
#include "outputs/ImageReader.h"
#include "rdgtest/ChildProcess.h"
#include "rdgtest/JobDocuments.h"
#include "rdgtest/QueueServer.h"
#include "rdgtest/QueueServerFixture.h"
#include "rdgtest/ScratchDir.h"
#include "rdgtest/TestHttpServer.h"

namespace {

using nlohmann::json;

const std::string kWorker = std::string(RDG_BIN_DIR) + "/VELQelWorker.exe";

// Every Send starts the queue monitor outside test mode: a stand-in on PATH takes its place.
const rdgtest::ScratchDir& MonitorDir() {
  static const rdgtest::ScratchDir dir;
  return dir;
}
const bool kEnvironmentReady = [] {
  const std::string monitor = MonitorDir().Write("VELQelMonitor.exe", "#!/bin/sh\nexit 0\n");
  ::chmod(monitor.c_str(), 0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (MonitorDir().path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  return true;
}();

std::string CorpusFile(const std::string& name) {
  std::ifstream in(std::string(RDG_TEST_DATA_DIR) + "/../fuzz/corpus/fuzz_batch_reader/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The recorder's box scene lit only by an image environment named `image`.
std::string BatchWithEnvironment(const std::string& image) {
  std::istringstream lines(CorpusFile("box.lmnx"));
  std::string line, out;
  while (std::getline(lines, line)) {
    json record = json::parse(line);
    if (record.value("type", "") == "scene") {
      json& environment = record["environment"];
      environment["kind"] = 2;
      environment["name"] = image;
      environment["ambientIntensity"] = 0.0;
      environment["sun"]["enabled"] = false;
      environment.erase("background");  // the camera sees the environment itself
    }
    out += record.dump() + "\n";
  }
  return out;
}

// A Radiance image of 4 x 2 pixels of one colour: uncompressed RGBE scanlines (a width below 8).
std::string TintedHdr(unsigned char r, unsigned char g, unsigned char b) {
  std::string bytes = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 4\n";
  for (int i = 0; i < 8; ++i) bytes += std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), '\x81'};
  return bytes;
}

// A render task of the recording whose batch file is `batch`, as a host's job holds it.
lre::VELRdgBatchJob RenderJob(const std::string& batch) {
  json recording;
  recording["captures"] = {{"type", "application/octet-stream"}, {"file", rdgtest::FileUrl(batch)}};
  lre::VELRdgBatchJob job("ann", "lab");
  job.AppendTask(rdgtest::JsonTask(
      {{"type", "render"}, {"backend", 0}, {"host", ""}, {"port", 9000}, {"tokens", ""}, {"recording", recording}}));
  return job;
}

// Sends `job` to the server on `port`; the job's id, empty when it was not sent.
std::string Send(int port, const lre::VELRdgBatchJob& job) {
  const lre::VELRdgBatchUploader uploader(VELUnicodeString("127.0.0.1"), static_cast<unsigned>(port));
  uploader.AddPayload(job);
  if (uploader.Send() != 0 || uploader.GetSentJobIds().size() != 1) return std::string();
  return uploader.GetSentJobIds()[0];
}

// The mean of red over green of an image's pixels.
double RedOverGreen(const lmnx::SinkImage& image) {
  double red = 0, green = 0;
  for (size_t i = 0; i + 1 < image.pixels.size(); i += static_cast<size_t>(image.channels)) {
    red += image.pixels[i];
    green += image.pixels[i + 1];
  }
  return green > 0 ? red / green : 0;
}

class FarmEnvironmentTest : public rdgtest::QueueServerFixture {
 protected:
  json Ended(const std::string& job) {
    json progress;
    for (int i = 0; i < 600; ++i) {
      const rdgtest::Answer answer = rdgtest::Get(port(), "/jobs/" + job + "/progress");
      progress = answer.status == 200 ? answer.Json() : json::object();
      const std::string state = progress.value("state", "");
      if (state == "done" || state == "failed" || state == "cancelled") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return progress;
  }
  // The job's first beauty image, fetched and read.
  lmnx::SinkImage Beauty(const json& progress) {
    lmnx::SinkImage image;
    for (const json& output : progress.value("outputs", json::array())) {
      const std::string name = output["name"];
      if (name.rfind("beauty-step0.", 0) != 0) continue;
      const std::string link = output["link"];
      const rdgtest::Answer file = rdgtest::Get(port(), link.substr(link.find("/files/")));
      const std::string path = dir_.Join(progress.value("id", std::string("job")) + "-" + name);
      std::ofstream(path, std::ios::binary) << file.body;
      EXPECT_TRUE(static_cast<bool>(qelworker::readImage(path, image))) << path;
    }
    return image;
  }
};

TEST_F(FarmEnvironmentTest, TheImageTravelsWithTheJobAndLightsTheSceneOnAWorkerWithoutIt) {
  Start();
  const std::string host = dir_.Join("host");
  std::filesystem::create_directories(host);
  const std::string image = host + "/tinted.hdr";
  std::ofstream(image, std::ios::binary) << TintedHdr(255, 16, 16);
  const std::string batch = host + "/scene.lmnx";
  std::ofstream(batch, std::ios::binary) << BatchWithEnvironment(image);
  const std::string lit = Send(port(), RenderJob(batch));
  ASSERT_FALSE(lit.empty());
  // The same recording once its image is gone from the host: the job goes without it.
  std::filesystem::rename(image, host + "/elsewhere.hdr");
  const std::string unlit = Send(port(), RenderJob(batch));
  ASSERT_FALSE(unlit.empty());

  // The image is listed under the name the batch file uses, as a file of the server.
  const json stored = rdgtest::Get(port(), "/jobs/" + lit).Json();
  const json& task = stored["job"]["tasks"][0];
  ASSERT_TRUE(task.contains("environments")) << task.dump();
  ASSERT_EQ(task["environments"].size(), 1u);
  EXPECT_EQ(rdgtest::TextOf(task["environments"][0]["name"]), image);
  EXPECT_EQ(rdgtest::TextOf(task["environments"][0]["file"]).rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_FALSE(rdgtest::Get(port(), "/jobs/" + unlit).Json()["job"]["tasks"][0].contains("environments"));

  // The worker runs on this machine, where the host's path names nothing now, and its assets
  // hold no such image.
  const std::string assets = dir_.Join("assets");
  std::filesystem::create_directories(assets);
  const rdgtest::ChildResult worker = rdgtest::RunChild(
      kWorker, {"-queue", "http://127.0.0.1:" + std::to_string(port()), "-id", "w1", "-cache", dir_.Join("worker"),
                "-assets", assets, "-samples", "4", "-threads", "2", "-poll-seconds", "1", "-once"});
  ASSERT_EQ(worker.exitCode, 0) << worker.out << worker.err;
  json litProgress = Ended(lit), unlitProgress = Ended(unlit);
  ASSERT_EQ(litProgress["state"], "done") << litProgress.dump(2) << worker.out;
  ASSERT_EQ(unlitProgress["state"], "done") << unlitProgress.dump(2) << worker.out;
  litProgress["id"] = lit;
  unlitProgress["id"] = unlit;
  const lmnx::SinkImage tinted = Beauty(litProgress), plain = Beauty(unlitProgress);
  ASSERT_FALSE(tinted.pixels.empty());
  ASSERT_FALSE(plain.pixels.empty());
  // A red sky gives a red frame; the environment's white colour, which lights the job that went
  // without its image, a grey one.
  EXPECT_GT(RedOverGreen(tinted), 2.0) << worker.out << worker.err;
  EXPECT_LT(RedOverGreen(plain), 1.5);
  EXPECT_NE(worker.out.find("neither a file of the task nor one of the worker's assets"), std::string::npos)
      << "the job without its image is lit with a warning:\n" << worker.out;
}

// The name a batch file gives its image is a path of the host's machine: the worker never opens
// it as one. Only a relative name that stays inside an asset folder, links followed, is looked
// for there; anything else is lit by the environment's colour.
TEST_F(FarmEnvironmentTest, TheWorkerReadsNoImageOutsideItsOwnFoldersByTheJobsName) {
  Start();
  const std::string assets = dir_.Join("assets");
  std::filesystem::create_directories(assets + "/sub");
  const std::string outside = dir_.Join("outside.hdr");
  std::ofstream(outside, std::ios::binary) << TintedHdr(255, 16, 16);
  std::ofstream(assets + "/sub/inside.hdr", std::ios::binary) << TintedHdr(255, 16, 16);
  std::filesystem::create_symlink(outside, assets + "/link.hdr");
  const struct {
    std::string name;
    bool lit;
  } cases[] = {{outside, false}, {"../outside.hdr", false}, {"sub/../../outside.hdr", false},
               {"link.hdr", false}, {"sub/inside.hdr", true}};
  std::vector<std::string> jobs;
  for (const auto& c : cases) {
    // Posted as a host that sends no image would post it.
    json recording;
    recording["captures"] = {{"type", "application/octet-stream"},
                             {"file", Units(Uploaded("scene.lmnx", BatchWithEnvironment(c.name)))}};
    const json job = {{"user", "ann"},
                      {"tasks", json::array({{{"type", "render"}, {"backend", 0}, {"host", ""}, {"port", 9000},
                                              {"tokens", ""}, {"recording", recording}}})}};
    const rdgtest::Answer posted = rdgtest::Post(port(), "/jobs", job.dump(), "application/json");
    ASSERT_EQ(posted.status, 200) << posted.body;
    jobs.push_back(posted.Json()["id"]);
  }
  const rdgtest::ChildResult worker = rdgtest::RunChild(
      kWorker, {"-queue", "http://127.0.0.1:" + std::to_string(port()), "-id", "w1", "-cache", dir_.Join("worker"),
                "-assets", assets, "-samples", "4", "-threads", "2", "-poll-seconds", "1", "-once"});
  ASSERT_EQ(worker.exitCode, 0) << worker.out << worker.err;
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    json progress = Ended(jobs[i]);
    ASSERT_EQ(progress["state"], "done") << progress.dump(2) << worker.out;
    progress["id"] = jobs[i];
    const lmnx::SinkImage frame = Beauty(progress);
    ASSERT_FALSE(frame.pixels.empty());
    if (cases[i].lit) {
      EXPECT_GT(RedOverGreen(frame), 2.0);
    } else {
      EXPECT_LT(RedOverGreen(frame), 1.5);
    }
  }
}

// A server that offers no farm sees the requests it always saw: the image is neither uploaded
// nor named in the job.
TEST(FarmEnvironment, AServerWithoutAFarmIsSentTheJobAsBefore) {
  rdgtest::ScratchDir dir;
  const std::string image = dir.Write("tinted.hdr", TintedHdr(255, 16, 16));
  const std::string batch = dir.Write("scene.lmnx", BatchWithEnvironment(image));
  const auto requestsOf = [&] {
    rdgtest::TestHttpServer plain;
    int uploads = 0;
    plain.SetHandler([&uploads](const rdgtest::RecordedRequest& request) -> rdgtest::ScriptedResponse {
      if (request.path == "/upload2") {
        ++uploads;
        json answer = {{"file", rdgtest::Units("http://queue/files/" + std::to_string(uploads) + "/scene.lmnx")},
                       {"id", "u" + std::to_string(uploads)}};
        return {200, "application/json", answer.dump()};
      }
      return {200, "application/json", json{{"id", "0123456789abcdef"}}.dump()};
    });
    EXPECT_EQ(Send(plain.port(), RenderJob(batch)), "0123456789abcdef");
    std::vector<std::string> seen;
    for (const auto& request : plain.Requests()) seen.push_back(request.method + " " + request.target + "\n" + request.body);
    return seen;
  };
  const std::vector<std::string> withImage = requestsOf();
  std::filesystem::remove(image);
  const std::vector<std::string> withoutImage = requestsOf();
  ASSERT_EQ(withImage.size(), 2u) << ::testing::PrintToString(withImage);  // the batch file, then the job
  EXPECT_EQ(withImage, withoutImage);
  EXPECT_EQ(withImage.back().find("environments"), std::string::npos) << withImage.back();
}

}  // namespace
