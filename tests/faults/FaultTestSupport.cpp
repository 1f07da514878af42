#include "FaultTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "VELRdgBatchOverload.h"
#include "VELRdgBatchRenderTask.h"
#include "Visualization/VELVisSceneFile.h"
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
    ADD_FAILURE() << error;
    return;
  }
  recording_ = std::make_unique<lre::VELRdgBatchRecording>(*viewer_);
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
  for (const json& task : extra) EXPECT_EQ(job.AppendTask(JsonTask(task)), S_OK);
  return job;
}

json Units(const std::string& text) {
  json units = json::array();
  for (const char16_t unit : vel::Utf8ToUtf16(text)) units.push_back(static_cast<unsigned>(unit));
  return units;
}

std::string TextOf(const json& units) {
  std::u16string wide;
  for (const auto& unit : units) wide.push_back(static_cast<char16_t>(unit.get<unsigned>()));
  return vel::Utf16ToUtf8(wide.data(), wide.size());
}

std::vector<std::string> LogCapture::Lines() const {
  static const std::string kMarker = "RZ4    lmnx ";
  std::vector<std::string> lines;
  std::istringstream in(text_.str());
  for (std::string line; std::getline(in, line);) {
    const size_t marker = line.find(kMarker);
    lines.push_back(marker != std::string::npos ? line.substr(marker + kMarker.size()) : line);
  }
  return lines;
}

std::vector<std::string> LogCapture::Only(const std::vector<std::string>& prefixes) const {
  std::vector<std::string> kept;
  for (const auto& line : Lines()) {
    for (const auto& prefix : prefixes) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        kept.push_back(line);
        break;
      }
    }
  }
  return kept;
}

std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t query = target.find('?');
  if (query == std::string::npos) return "<absent>";
  const std::string text = "&" + target.substr(query + 1) + "&";
  const size_t at = text.find("&" + name + "=");
  if (at == std::string::npos) return "<absent>";
  const size_t start = at + name.size() + 2;
  return text.substr(start, text.find('&', start) - start);
}

std::string QueueAnswer(const rdgtest::RawMessage& request, int count) {
  const std::string target = request.Target();
  if (target.compare(0, 9, "/upload2?") == 0) {
    json answer;
    answer["file"] = Units("http://queue/files/" + std::to_string(count) + "/" + QueryValue(target, "filename"));
    answer["id"] = "u" + std::to_string(count);
    return rdgtest::RawResponse(200, "application/json", answer.dump());
  }
  if (target == "/jobs") {
    return rdgtest::RawResponse(200, "application/json", json{{"id", "job-" + std::to_string(count)}}.dump());
  }
  return rdgtest::RawResponse(404, "text/plain", "not found\n");
}

std::string NoiseBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

}  // namespace faulttest
