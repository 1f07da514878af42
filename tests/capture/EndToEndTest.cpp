// The whole road on one machine: a recording of three captures on the studio scene, a render
// task in a job, sent with the uploader to the real queue server started as a child.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <thread>

#include "CaptureTestSupport.h"
#include "VELRdgBatchJob.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchRenderTask.h"
#include "VELRdgBatchUploader.h"
#include "Visualization/VEL3DRep.h"
#include "rdgtest/QueueServer.h"

namespace {

using capturetest::json;

std::string TextOf(const json& units) { return lre::utilities::client::TextFromCodeUnits(units).str(); }

// The upload lines of the server's request log, as the file names they carry, in order.
std::vector<std::string> UploadedNames(const std::string& log) {
  std::vector<std::string> names;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // A file goes in chunks or, once the server offered them, in pieces.
    size_t at = line.find("POST /upload2?filename=");
    size_t start = at + std::string("POST /upload2?filename=").size();
    if (at == std::string::npos) {
      at = line.find("POST /upload2/pieces?filename=");
      start = at + std::string("POST /upload2/pieces?filename=").size();
    }
    if (at == std::string::npos) continue;
    names.push_back(line.substr(start, line.find_first_of("& ", start) - start));
  }
  return names;
}

TEST(CaptureEndToEnd, ThreeCapturesReachTheQueueServerWithTheirFiles) {
  // Outside test mode every Send starts the queue monitor: a stand-in on PATH takes its place.
  const rdgtest::ScratchDir programs;
  const std::string monitor = programs.Write("VELQelMonitor.exe", "#!/bin/sh\nexit 0\n");
  ::chmod(monitor.c_str(), 0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (programs.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  const rdgtest::ScratchDir queue;
  const std::string cache = queue.Join("cache");
  const std::string out = queue.Join("out");
  rdgtest::QueueServerProcess server({"-v", "-port", "0", "-cache", cache, "-out", out});
  ASSERT_TRUE(server.started()) << server.Stderr();

  std::string error;
  const VELRefPtr<VELSupport> viewer =
      VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneFile(capturetest::StudioScenePath(), error));
  ASSERT_TRUE(viewer) << error;
  lre::VELRdgBatchRecording recording(*viewer);
  rdgtest::LogCapture log;
  ASSERT_EQ(recording.Start(), S_OK);
  lre::VELRdgBatchOverload first(nullptr);
  first.width = 640;
  first.height = 360;
  ASSERT_EQ(recording.Capture(first), S_OK);
  lre::VELRdgBatchOverload closeUp(nullptr);
  closeUp.viewpoint = viewer->GetViewpoint(1);
  closeUp.layers.emplace_back("alpha", VELUnicodeString());
  closeUp.stereoViews = 2;
  ASSERT_EQ(recording.Capture(closeUp), S_OK);
  // One object moved before the third capture.
  VEL3DRep* scene = viewer->GetViewpoint(0)->GetSceneRepresentation();
  const VEL3DRepObject& box = scene->GetObjects().at(1);
  VEL3DTransform moved = box.transform;
  moved[3] += 500.0f;
  ASSERT_TRUE(scene->SetObjectTransform(box.id, moved));
  lre::VELRdgBatchOverload plan(nullptr);
  plan.viewpoint = viewer->GetViewpoint(2);
  ASSERT_EQ(recording.Capture(plan), S_OK);
  ASSERT_EQ(recording.Stop(), S_OK);

  const auto& state = capturetest::State(recording);
  capturetest::Recorded recorded;
  capturetest::ReadBack(recording, recorded);
  ASSERT_TRUE(recorded.complete);
  EXPECT_EQ(recorded.steps.size(), 4u);  // 1 + 2 stereo views + 1
  EXPECT_EQ(recorded.scenes.size(), 2u);
  EXPECT_EQ(recorded.overloads.at("frames").size(), 4u);
  ASSERT_FALSE(state.thumbnailFile.IsEmpty());

  lre::VELRdgBatchJob job("ann", "lab");
  job.SetAlias("three captures");
  ASSERT_EQ(job.AppendTask(lre::VELRdgBatchRenderTask(recording, lre::VELRdgBatchRenderTask::Cpu, "", 9000, "")),
            S_OK);
  lre::VELRdgBatchUploader uploader("127.0.0.1", static_cast<unsigned int>(server.port()));
  ASSERT_EQ(uploader.AddPayload(job), S_OK);
  ASSERT_EQ(uploader.Send(), S_OK) << log.Text() << server.Stdout();

  // Uploaded in the order of the manifest's keys: captures, overloads, thumbnail.
  auto base = [](const VELUnicodeString& file) { return std::filesystem::path(file.str()).filename().string(); };
  const std::vector<std::string> files = {base(state.recordingFile), base(state.overloadsFile),
                                          base(state.thumbnailFile)};
  // The server logs a request after answering it: wait for the line of the job's post.
  std::string requests = server.Stdout();
  for (int i = 0; i < 500 && requests.find("POST /jobs") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    requests = server.Stdout();
  }
  EXPECT_EQ(UploadedNames(requests), files);

  // The stored job names the files by their links, and each link serves the file byte for byte.
  const std::vector<std::string> jobs = rdgtest::List(out);
  ASSERT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const std::string& n) { return n[0] != '.'; }), 1);
  std::string jobId;
  for (const std::string& name : jobs) {
    if (name[0] != '.') jobId = name;
  }
  const json stored = json::parse(rdgtest::ReadFile(out + "/" + jobId + "/job.json"));
  EXPECT_EQ(TextOf(stored.at("alias")), "three captures");
  const json& manifest = stored.at("tasks").at(0).at("recording");
  const struct {
    const char* key;
    VELUnicodeString path;
  } entries[] = {{"captures", state.recordingFile}, {"overloads", state.overloadsFile}, {"thumbnail", state.thumbnailFile}};
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.key);
    const std::string link = TextOf(manifest.at(entry.key).at("file"));
    EXPECT_EQ(link.rfind("http://127.0.0.1:" + std::to_string(server.port()) + "/files/", 0), 0u) << link;
    const rdgtest::Answer served = rdgtest::Get(server.port(), rdgtest::LinkPath(link));
    EXPECT_EQ(served.status, 200);
    EXPECT_TRUE(served.body == rdgtest::ReadFile(entry.path.str())) << "not byte-equal";
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
