// example-host SCENE [LARGE_FILE]: a small host of the batch rendering client.
//
// It loads a viewer from a scene file, records one capture of it, sends a render job to the
// queue (the settings' "QueueAddress" and "QueuePort", else localhost:10001, where the library
// starts the local queue server found through VELCommandPath) with a progress line per stage,
// and prints the job's id. Given LARGE_FILE, it then sends a second job that carries that file
// and cancels its upload as soon as it is being sent, printing how long Send took to return.
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchJob.h"
#include "VELRdgBatchOverload.h"
#include "VELRdgBatchProgress.h"
#include "VELRdgBatchRecording.h"
#include "VELRdgBatchRenderTask.h"
#include "VELRdgBatchTask.h"
#include "VELRdgBatchUploader.h"
#include "Visualization/VELRefPtr.h"
#include "Visualization/VELSupport.h"
#include "Visualization/VELVisSceneFile.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* StageName(lre::VELRdgBatchProgress::Stage stage) {
  switch (stage) {
    case lre::VELRdgBatchProgress::Stage::kReading: return "reading";
    case lre::VELRdgBatchProgress::Stage::kCompressing: return "compressing";
    case lre::VELRdgBatchProgress::Stage::kSending: return "sending";
    case lre::VELRdgBatchProgress::Stage::kDone: return "done";
  }
  return "?";
}

void ShowProgress(const lre::VELRdgBatchProgress& p) {
  std::printf("progress: %s %s %llu/%llu bytes\n", StageName(p.stage), p.file,
              static_cast<unsigned long long>(p.bytesDone), static_cast<unsigned long long>(p.bytesTotal));
}

// A task of the host's own that hands the queue one more file: every "file" member of a job's
// document (a "file://" URL as an array of UTF-16 code units) is uploaded by Send.
class AttachmentTask : public lre::VELRdgBatchTask {
 public:
  explicit AttachmentTask(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<lre::VELRdgBatchTask> Clone() const override { return std::make_unique<AttachmentTask>(*this); }

 protected:
  std::ostream& Serialize(std::ostream& stream) const override {
    const VELUnicodeString url(("file://" + path_).c_str());
    std::vector<char16_t> units(static_cast<size_t>(url.ConvertToWChar()) + 1);
    url.ConvertToWChar(units.data(), static_cast<int>(units.size()));
    nlohmann::json file = nlohmann::json::array();
    for (const char16_t unit : units) {
      if (unit != 0) file.push_back(static_cast<unsigned>(unit));
    }
    return stream << nlohmann::json{{"type", "attachment"}, {"file", file}};
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: example-host SCENE [LARGE_FILE]\n");
    return 2;
  }

  // The viewer: on this platform a scene file loaded into a new drawing support.
  std::string error;
  VELRefPtr<VELSupport> support = VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneFile(argv[1], error));
  if (!support) {
    std::fprintf(stderr, "example-host: %s\n", error.c_str());
    return 1;
  }

  // One capture of what the viewer shows, at 640 x 360 pixels.
  lre::VELRdgBatchRecording recording(*support);
  if (recording.Start() < 0) return 1;
  lre::VELRdgBatchOverload overload;
  overload.width = 640;
  overload.height = 360;
  if (recording.Capture(overload) < 0 || recording.Stop() < 0) return 1;

  lre::VELRdgBatchJob job("ann", "lab");
  job.SetAlias("Example host");
  job.AppendTask(lre::VELRdgBatchRenderTask(recording, "RenderingBatchSettings", ""));

  lre::VELRdgBatchUploader uploader;
  uploader.SetProgressHandler([](const lre::VELRdgBatchProgress& p) {
    ShowProgress(p);
    return true;
  });
  uploader.AddPayload(job);
  if (uploader.Send() < 0) return 1;
  for (const std::string& id : uploader.GetSentJobIds()) std::printf("job id: %s\n", id.c_str());

  if (argc < 3) return 0;

  // The second job carries a large file; the user asks to stop once it is being sent.
  lre::VELRdgBatchJob large("ann", "lab");
  large.SetAlias("Example host, large file");
  large.AppendTask(AttachmentTask(argv[2]));
  bool asked = false;
  Clock::time_point askedAt;
  uploader.SetProgressHandler([&](const lre::VELRdgBatchProgress& p) {
    ShowProgress(p);
    if (!asked && p.stage == lre::VELRdgBatchProgress::Stage::kSending) {
      asked = true;
      askedAt = Clock::now();
    }
    return !asked;
  });
  uploader.AddPayload(large);
  const long result = uploader.Send();
  const double seconds = asked ? std::chrono::duration<double>(Clock::now() - askedAt).count() : -1.0;
  std::printf("second send: result %ld, %s, returned %.3f s after the cancel was asked\n", result,
              asked ? "cancel asked" : "never asked", seconds);
  return result < 0 && asked ? 0 : 1;
}
