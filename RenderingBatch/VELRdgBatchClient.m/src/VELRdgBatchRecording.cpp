// The recording: its shared state and lifecycle, and the manifest.
#include "VELRdgBatchRecording.h"

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "HostFramework/VELSystem.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchOs.h"
#include "VELRdgBatchRecordingImpl.h"
#include "VELRdgBatchUtilities.h"
#include "VELRdgBatchWorkingFiles.h"
#include "lmnx/Version.h"

namespace lre {

namespace {

using utilities::client::kLogDebug;
using utilities::client::LogDebug;
using utilities::client::LogError;
using utilities::client::LogInfo;

const char* const kRecordingSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchRecording";

// Set while the library is loaded; the first recording made on a drawing support clears it.
// Atomic, since recordings may be made on several threads at once.
std::atomic<bool> gVersionNotAnnounced{true};

int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "file://" and the path, as a code-unit array. Where the backslash separates folders, each
// becomes a slash; elsewhere it is a character of a name and stays, so that the URL names the
// file that exists.
nlohmann::json FileReference(const char* type, const VELUnicodeString& path) {
  VELUnicodeString url = "file://";
  url += path;
  if (utilities::os::PathSeparator() == '\\') url.ReplaceAll("\\", "/");
  nlohmann::json reference;
  reference["type"] = type;
  reference["file"] = utilities::client::CodeUnitArray(url);
  return reference;
}

// Writes the document with two-space indentation over the file `path`, whole or not at all: into
// a new temporary file beside it (created so that no link is followed and no existing file is
// taken over), made durable and closed, then renamed to `path` in one step. False when any of
// that fails; the temporary file is removed then, and `path` keeps what it held. The JSON
// library's type error (text that is not UTF-8) is raised before any file is made.
bool WriteDocument(const VELUnicodeString& path, const nlohmann::json& document) {
  const std::string text = document.dump(2);
  utilities::os::OutputFile file;
  VELUnicodeString temporary;
  for (unsigned int number = 0;; ++number) {
    temporary = path;
    if (number != 0) temporary += std::to_string(number).c_str();
    temporary += ".tmp";
    int error = 0;
    if (file.CreateNew(temporary.CastToCharPtr(), &error)) break;
    // One left behind by a process that ended while writing takes its name; try the next.
    if (std::error_code(error, std::generic_category()) != std::errc::file_exists) return false;
  }
  const bool written = file.Write(text.data(), text.size()) && file.Sync();
  const bool closed = file.Close();
  if (written && closed && utilities::os::RenameEntry(temporary.CastToCharPtr(), path.CastToCharPtr())) return true;
  utilities::os::RemoveFile(temporary.CastToCharPtr());
  return false;
}

}  // namespace

VELRdgBatchRecording::VELRdgBatchRecording(const VELSupport& support)
    : impl_(new (std::nothrow) Impl(support)) {
  VELRDG_ASSERT_IMPL(impl_, kRecordingSource);
  if (gVersionNotAnnounced.exchange(false)) {
    const lmnxVersionNumber* version = lmnxGetVersionNumber();
    if (version != nullptr && version->text != nullptr) {
      LogInfo("Using Lumenix %s", version->text);
    }
  }
}

VELRdgBatchRecording::VELRdgBatchRecording(const VELRdgBatchRecording& other)
    : VELRdgBatchSerializable(other), impl_(other.impl_) {
  VELRDG_ASSERT_IMPL(impl_, kRecordingSource);
}

VELRdgBatchRecording& VELRdgBatchRecording::operator=(const VELRdgBatchRecording& other) {
  // The shared pointer takes the other share before it drops its own.
  if (this != &other) impl_ = other.impl_;
  return *this;
}

VELRdgBatchRecording::~VELRdgBatchRecording() = default;

long VELRdgBatchRecording::Start() const {
  Impl& state = *impl_;
  if (state.recorder.valid()) {
    LogError("Recorder already started");
    return E_FAIL;
  }
  LogInfo("Start recording");
  state.startTime = MonotonicNanoseconds();
  state.overloads = nullptr;

  // The previous recording's files go; the thumbnail stays with the state.
  for (VELUnicodeString* path : {&state.recordingFile, &state.overloadsFile}) {
    if (path->IsEmpty()) continue;
    LogDebug("Deleting %s", path->CastToCharPtr());
    _VELDeleteFile(path->CastToCharPtr());
    path->Reset();
  }

  // What hosts that were killed left behind goes before this recording adds to the folder.
  utilities::client::RemoveFilesOfEndedProcesses();
  state.recordingFile = utilities::client::MakeUniquePath("lmnx");
  if (state.recordingFile.IsEmpty()) {
    LogError("Recording file name is empty");
    return E_FAIL;
  }
  state.overloadsFile = utilities::client::MakeUniquePath("json");
  if (state.overloadsFile.IsEmpty()) {
    LogError("Overload file name is empty");
    return E_FAIL;
  }

  lmnx::Result<lmnx::BatchRecorder> created = lmnx::BatchRecorder::create(
      state.recordingFile.CastToCharPtr(), 0x8076, static_cast<lmnx::CpuArchitecture>(2));
  if (created.failed()) {
    LogError("Failed to create recorder: %s", created.errorText().c_str());
    return E_FAIL;
  }
  state.recorder = std::move(created).value();
  return S_OK;
}

long VELRdgBatchRecording::Stop() const {
  Impl& state = *impl_;
  if (!state.recorder.valid()) {
    LogError("Recorder was not started");
    return E_FAIL;
  }
  // Releasing the recorder completes the batch file.
  state.recorder = lmnx::BatchRecorder();

  if (!WriteDocument(state.overloadsFile, state.overloads)) {
    LogError("Failed to write %s", state.overloadsFile.CastToCharPtr());
    return E_FAIL;
  }
  utilities::client::LogDocument(kLogDebug, "Job json:", state.overloads);
  LogInfo("Saved: %s", state.recordingFile.CastToCharPtr());
  LogInfo("Saved: %s", state.overloadsFile.CastToCharPtr());
  LogInfo("Stop recording (elapsed: %.2fs)",
            static_cast<double>(MonotonicNanoseconds() - state.startTime) / 1e9);
  return S_OK;
}

bool VELRdgBatchRecording::IsNull() const {
  const Impl& state = *impl_;
  return state.recordingFile.IsEmpty() || state.overloadsFile.IsEmpty() || state.recorder.valid();
}

std::ostream& VELRdgBatchRecording::Serialize(std::ostream& stream) const {
  const Impl& state = *impl_;
  nlohmann::json manifest;
  manifest["captures"] = FileReference("application/octet-stream", state.recordingFile);
  manifest["overloads"] = FileReference("application/json", state.overloadsFile);
  manifest["thumbnail"] = FileReference("application/octet-stream", state.thumbnailFile);
  stream << manifest;  // indented by the stream's width, which it resets to 0
  return stream;
}

}  // namespace lre
