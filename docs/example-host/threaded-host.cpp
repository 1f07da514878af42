// threaded-host SCENE LARGE_FILE: a host of the batch rendering client that sends from a thread
// of its own, so that its interface keeps working while a job goes to the queue.
//
// The host's interface thread (here the main thread) owns the viewer: it records on it, builds
// the jobs and hands them to a sending thread, which owns the uploader and sends them one at a
// time. Meanwhile the interface thread keeps drawing: a progress line from what the progress
// handler left for it, and the library's log lines. While the first job (a render of one capture)
// is sent it records a second capture; the second job (a render of that capture and LARGE_FILE,
// attached as one more file of the job) it cancels once LARGE_FILE is being sent, as a click on
// "Cancel" would.
//
// Which object is used on which thread:
//   - the viewer (VELSupport) and the recordings: the interface thread only; the copies of a
//     recording that tasks and jobs hold may be dropped on any thread (the last one deletes the
//     recording's files), and a recording is never started again while a job holding it is sent;
//   - a job: built on the interface thread, then handed over under the mutex and never touched
//     there again; the sending thread gives the uploader a copy and drops its own;
//   - the uploader: made, used and destroyed on the sending thread only;
//   - the progress handler and the log sink: called on the thread that sends (the sink on
//     whichever thread logs); they only copy what they are told under the mutex;
//   - cancelling: the interface thread sets an atomic flag that the progress handler returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchDefs.h"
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
using Stage = lre::VELRdgBatchProgress::Stage;

// A task of the host's own that hands the queue one more file: every "file" member of a job's
// document (a "file://" URL as an array of UTF-16 code units) is uploaded by Send and replaced
// by the server's link.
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

// The library's log lines, kept for the interface thread to show. The library calls the sink
// on whichever thread logs, one call at a time.
struct HostLog {
  std::mutex mutex;
  std::vector<std::string> lines;

  static void Sink(int /*level*/, const char* line, void* context) {
    HostLog& log = *static_cast<HostLog*>(context);
    const std::lock_guard<std::mutex> lock(log.mutex);
    log.lines.emplace_back(line);
  }
  std::vector<std::string> Take() {
    const std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  }
};

// Sends the jobs it is given on a thread of its own, one Send at a time.
class Sender {
 public:
  // What the interface thread draws: copied out under the mutex.
  struct Status {
    std::string file;          // the file being uploaded (empty before the first)
    Stage stage = Stage::kReading;
    unsigned long long bytesDone = 0;
    unsigned long long bytesTotal = 0;
    std::vector<long> results; // the result of each Send, in order
    std::vector<std::string> ids;  // the ids of the jobs the server accepted
  };

  Sender() : thread_([this] { Run(); }) {}
  // Cancels what is being sent and what waits, and ends the sending thread.
  ~Sender() {
    CancelAll();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Hands `job` to the sending thread; the caller keeps no reference to it.
  void Post(const lre::VELRdgBatchJob& job) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::make_unique<lre::VELRdgBatchJob>(job));
    }
    wake_.notify_all();
  }

  // Cancels the job being sent (its Send returns E_FAIL at once) and drops those that wait.
  // Returns at once; a job posted afterwards is sent as usual.
  void CancelAll() {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    cancel_ = true;
  }

  Status Snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

 private:
  void Run() {
    // Made here, so that the uploader lives on this thread alone.
    const lre::VELRdgBatchUploader uploader;
    uploader.SetProgressHandler([this](const lre::VELRdgBatchProgress& p) {
      const std::lock_guard<std::mutex> lock(mutex_);
      status_.file = p.file;  // valid only during the call
      status_.stage = p.stage;
      status_.bytesDone = p.bytesDone;
      status_.bytesTotal = p.bytesTotal;
      return !cancel_.load();
    });
    for (;;) {
      std::unique_ptr<lre::VELRdgBatchJob> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        cancel_ = false;  // a cancel asked before this job was taken went to the jobs dropped then
      }
      uploader.AddPayload(*job);
      job.reset();  // the uploader holds its own copy
      const long result = uploader.Send();
      const std::vector<std::string> ids = uploader.GetSentJobIds();
      const std::lock_guard<std::mutex> lock(mutex_);
      status_.results.push_back(result);
      status_.ids.insert(status_.ids.end(), ids.begin(), ids.end());
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<lre::VELRdgBatchJob>> queue_;
  Status status_;
  std::atomic<bool> cancel_{false};
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything above is made
};

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kReading: return "reading";
    case Stage::kCompressing: return "compressing";
    case Stage::kSending: return "sending";
    case Stage::kDone: return "done";
  }
  return "?";
}

// One capture of what the viewer shows, at 640 x 360 pixels; false when it failed (the log says why).
bool Record(lre::VELRdgBatchRecording& recording) {
  if (recording.Start() < 0) return false;
  lre::VELRdgBatchOverload overload;
  overload.width = 640;
  overload.height = 360;
  return recording.Capture(overload) >= 0 && recording.Stop() >= 0;
}

// The interface thread's frame: the new log lines and, when it changed, the progress line.
struct Screen {
  std::string shown;
  unsigned long frames = 0;

  void Draw(HostLog& log, const Sender::Status& status) {
    ++frames;
    for (const std::string& line : log.Take()) std::printf("log: %s\n", line.c_str());
    if (status.file.empty()) return;
    char text[512];
    std::snprintf(text, sizeof text, "progress: %s %s %llu/%llu bytes", StageName(status.stage),
                  status.file.c_str(), status.bytesDone, status.bytesTotal);
    if (shown != text) {
      shown = text;
      std::printf("%s\n", text);
    }
  }
};

// The host's interface thread: everything but the sending.
int RunHost(const char* scene, const std::string& largeFile, HostLog& log) {
  std::string error;
  VELRefPtr<VELSupport> support = VELRefPtr<VELSupport>::Adopt(VELVisLoadSceneFile(scene, error));
  if (!support) {
    std::fprintf(stderr, "threaded-host: %s\n", error.c_str());
    return 1;
  }
  Screen screen;
  Sender sender;
  // Draws a frame every 10 ms until `done` holds for what the sending thread reports.
  const auto drawUntil = [&](auto done) {
    Sender::Status now = sender.Snapshot();
    while (!done(now)) {
      screen.Draw(log, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = sender.Snapshot();
    }
    screen.Draw(log, now);
    return now;
  };

  // The first job: one capture, handed over; this thread drops its recording handle at once.
  {
    lre::VELRdgBatchRecording first(*support);
    if (!Record(first)) return 1;
    lre::VELRdgBatchJob job("ann", "lab");
    job.SetAlias("Threaded host");
    job.AppendTask(lre::VELRdgBatchRenderTask(first, "RenderingBatchSettings", ""));
    sender.Post(job);
  }
  // The user goes on working in the viewer while the job is sent.
  lre::VELRdgBatchRecording second(*support);
  const bool recorded = Record(second);
  std::printf("second capture recorded while sending: %s\n", recorded ? "yes" : "no");
  const Sender::Status afterFirst = drawUntil([](const Sender::Status& s) { return s.results.size() == 1; });
  for (const std::string& id : afterFirst.ids) std::printf("job id: %s\n", id.c_str());
  if (!recorded || afterFirst.results[0] < 0) return 1;

  // The second job carries the large file; the user cancels as soon as its upload begins.
  lre::VELRdgBatchJob large("ann", "lab");
  large.SetAlias("Threaded host, large file");
  large.AppendTask(lre::VELRdgBatchRenderTask(second, "RenderingBatchSettings", ""));
  large.AppendTask(AttachmentTask(largeFile));
  sender.Post(large);
  const Sender::Status seen = drawUntil(
      [&](const Sender::Status& s) { return s.results.size() == 2 || s.file == largeFile; });
  const bool asked = seen.results.size() < 2;
  if (asked) sender.CancelAll();
  const Clock::time_point askedAt = Clock::now();
  const unsigned long framesBefore = screen.frames;
  const Sender::Status after = drawUntil([](const Sender::Status& s) { return s.results.size() == 2; });
  const double seconds = std::chrono::duration<double>(Clock::now() - askedAt).count();
  std::printf("second send: result %ld, %s, returned %.3f s after the cancel was asked, %lu frames drawn meanwhile\n",
              after.results[1], asked ? "cancel asked" : "never asked", seconds, screen.frames - framesBefore);
  return after.results[1] < 0 && asked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: threaded-host SCENE LARGE_FILE\n");
    return 2;
  }
  HostLog log;
  lre::utilities::client::SetLogSink(&HostLog::Sink, &log);
  const int status = RunHost(argv[1], argv[2], log);
  // The sending thread has ended with RunHost: nothing logs to the sink any more.
  lre::utilities::client::SetLogSink(nullptr, nullptr);
  for (const std::string& line : log.Take()) std::printf("log: %s\n", line.c_str());
  return status;
}
