/*
 * Builds what the fault tests share: a stopped recording with a snapshot of its files, the log
 * lines a failed upload should leave, the answers of a minimal queue, and readers for what a
 * server stored. StoppedRecording finds its own files by comparing the working directory before
 * and after it records, and its Job puts them in a render task. A test can then send that job and
 * compare the directory with files() to see that the fault left them alone.
 */
#include "FaultTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRenderTask.h"
#include "Visualization/VELVisSceneFile.h"
#include "rdgtest/JobDocuments.h"
#include "rdgtest/Query.h"
#include "rdgtest/ScratchDir.h"

namespace faulttest {

namespace fs = std::filesystem;

std::string WorkingDirectory() {
  const char* temp = std::getenv("VELTemp");
  return std::string(temp ? temp : "/tmp") + "/BatchRendering";
}

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  // With the error_code, a folder that cannot be opened gives an empty map instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = rdgtest::ReadFile(entry.path().string());
  }
  return files;
}

StoppedRecording::StoppedRecording() {
  // One box in front of one perspective viewpoint, 160 × 120 pixels: small files.
  const char* const kScene = R"({
    "size": [160, 120],
    "objects": [{"name": "box", "mesh": {"type": "box", "size": [1000, 1000, 1000]},
                 "transform": {"translate": [0, 0, 500]}}],
    "viewpoints": [{"name": "front", "current": true, "position": [0, -5000, 1000],
                    "target": [0, 0, 1000], "fieldAngle": 30, "filmHeight": 24, "fNumber": 2.8}]
  })";
  std::string error;
  viewer_ = VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneText(kScene, "fault scene", error));
  if (!viewer_) {
    // Fatal assertions cannot be used in a constructor, so the failure is recorded by hand and
    // recording_ stays null.
    ADD_FAILURE() << error;
    return;
  }
  recording_ = std::make_unique<lre::VELRdgBatchRecording>(*viewer_);
  // Taken before Start, so that files already in the directory are not counted as this
  // recording's.
  const auto before = Snapshot(WorkingDirectory());
  EXPECT_EQ(recording_->Start(), S_OK);
  EXPECT_EQ(recording_->Capture(lre::VELRdgBatchOverload(nullptr)), S_OK);
  EXPECT_EQ(recording_->Stop(), S_OK);
  for (const auto& file : Snapshot(WorkingDirectory())) {
    if (!before.count(file.first)) files_.insert(file);
  }
  EXPECT_EQ(files_.size(), 3u) << "batch file, overloads document and thumbnail";
}

lre::VELRdgBatchJob StoppedRecording::Job(const std::string& alias, const std::vector<json>& extra) const {
  lre::VELRdgBatchJob job("ann", "lab");
  job.SetAlias(alias.c_str());
  EXPECT_EQ(job.AppendTask(lre::VELRdgBatchRenderTask(*recording_, lre::VELRdgBatchRenderTask::Cpu, "", 9000, "")),
            S_OK);
  for (const json& task : extra) EXPECT_EQ(job.AppendTask(rdgtest::JsonTask(task)), S_OK);
  return job;
}

std::string LastUploadedFile(const rdgtest::LogCapture& log) {
  const std::string prefix = "info : Uploading /";
  std::string path;
  for (const std::string& line : log.Lines()) {
    // The prefix ends with the path's own slash, so only absolute paths match, and cutting one
    // character early keeps that slash. Later matches replace earlier ones.
    if (line.rfind(prefix, 0) == 0) path = line.substr(prefix.size() - 1);
  }
  return path;
}

std::vector<std::string> FailedUploadLines(const rdgtest::LogCapture& log, int chunk, const char* kind) {
  const std::string path = LastUploadedFile(log);
  return {"error: Failed to send chunk " + std::to_string(chunk) + " of " + path + ": Aborting upload.",
          "error: Failed to upload job resources: " + path + " (" + kind + ")"};
}

std::string QueueAnswer(const rdgtest::RawMessage& request, int count) {
  const std::string target = request.Target();
  // 9 is the length of "/upload2?", so an upload without a query gets the 404 below.
  if (target.compare(0, 9, "/upload2?") == 0) {
    json answer;
    answer["file"] =
        rdgtest::Units("http://queue/files/" + std::to_string(count) + "/" + rdgtest::QueryValue(target, "filename"));
    answer["id"] = "u" + std::to_string(count);
    return rdgtest::RawResponse(200, "application/json", answer.dump());
  }
  if (target == "/jobs") {
    return rdgtest::RawResponse(200, "application/json", json{{"id", "job-" + std::to_string(count)}}.dump());
  }
  return rdgtest::RawResponse(404, "text/plain", "not found\n");
}

std::multimap<std::string, std::string> FinalFiles(const std::string& cache) {
  std::multimap<std::string, std::string> files;
  for (const std::string& id : rdgtest::List(cache)) {
    // A multimap is filled here because the same file name can be stored under several ids.
    if (id[0] == '.') continue;
    for (const std::string& name : rdgtest::List(cache + "/" + id)) {
      files.emplace(name, rdgtest::ReadFile(cache + "/" + id + "/" + name));
    }
  }
  return files;
}

std::string NoiseBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // One draw per byte, of which the low 8 bits are kept. The standard fixes the output of mt19937,
  // so a seed gives the same bytes on every platform.
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

}  // namespace faulttest
