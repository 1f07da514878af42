// The uploader: the queue of jobs, their resources uploaded and the jobs posted.
#include "VELRdgBatchUploader.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <filesystem>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchJobKey.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchQueueLaunch.h"
#include "VELRdgBatchUtilities.h"
#include "lmnx/BatchReader.h"
#include "velqel/WireText.h"

namespace lre {

namespace {

using utilities::client::kLogDebug;
using utilities::client::LogError;
using utilities::client::LogInfo;

const char* const kUploaderSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchUploader";
const char* const kFileMember = "file";
constexpr size_t kFileUrlPrefixLength = 7;  // "file://"

// The local path of a file URL: the text after the prefix, which is not examined. The URL
// separates folders with '/', the native separator here, so the rest is the path as it is.
VELUnicodeString PathOfFileUrl(const nlohmann::json& url) {
  std::u16string wide = utilities::client::TextFromCodeUnits(url).ToUtf16();
  wide.erase(0, std::min(kFileUrlPrefixLength, wide.size()));
  VELUnicodeString path;
  path.BuildFromWChar(wide);
  return path;
}

// Uploads the file of every object under `value` that has a member "file" and replaces the
// member by the returned link: an object's own file first, then its members in ascending key
// order and array elements by index. Stops at the first failed upload.
long UploadResources(nlohmann::json& value, const VELRdgBatchHttpClient& client) {
  long result = S_OK;
  if (value.is_object()) {
    const auto file = value.find(kFileMember);
    if (file != value.end()) {
      VELUnicodeString link;
      result = client.UploadFile(PathOfFileUrl(*file), link);
      if (result == S_OK) *file = utilities::client::CodeUnitArray(link);
    }
  }
  if (!value.is_object() && !value.is_array()) return result;
  for (auto& element : value) {
    if (result != S_OK) return result;
    if (element.is_object() || element.is_array()) result = UploadResources(element, client);
  }
  return result;
}

// An environment image that a render task's batch file names: the name the file uses (a path of
// this machine, absolute or relative to the batch file's folder) and the file found on disk.
struct EnvironmentImage {
  std::string name;
  std::string path;
};

// The image environments of the scenes of the batch file at `batch`, each name once. A name
// that names no file here is logged and left out: the job goes without it, and the renderer lights
// that scene with the environment's colour, as for any image it cannot find (a relative name
// may still name a file of the worker's assets). A file that cannot
// be read as a batch file names none (its upload goes on as before).
std::vector<EnvironmentImage> EnvironmentImagesOf(const std::string& batch) {
  namespace fs = std::filesystem;
  std::vector<EnvironmentImage> images;
  lmnx::Result<lmnx::BatchReader> opened = lmnx::BatchReader::open(batch);
  if (!opened.success()) return images;
  lmnx::BatchReader& reader = opened.value();
  std::set<std::string> seen;
  lmnx::BatchRecord record;
  for (;;) {
    lmnx::Result<bool> more = reader.next(record);
    if (!more.success() || !more.value()) break;
    if (record.kind != lmnx::BatchRecordKind::Scene || !record.data.contains("environment")) continue;
    const nlohmann::json& environment = record.data["environment"];
    if (!environment.is_object() || environment.value("kind", nlohmann::json()) != 2) continue;
    const nlohmann::json name = environment.value("name", nlohmann::json());
    if (!name.is_string() || name.get_ref<const std::string&>().empty() || !seen.insert(name.get<std::string>()).second)
      continue;
    const fs::path named(name.get<std::string>());
    std::error_code ec;
    std::string found;
    for (const fs::path& candidate :
         named.is_absolute() ? std::vector<fs::path>{named}
                             : std::vector<fs::path>{fs::path(batch).parent_path() / named, named}) {
      if (fs::is_regular_file(candidate, ec)) {
        found = fs::absolute(candidate, ec).string();
        break;
      }
    }
    if (found.empty() && named.is_absolute()) {
      utilities::client::LogWarn("The environment image \"%s\" of %s is not on this machine: the job goes without "
                                 "it, and its scenes are lit by the environment's colour",
                                 name.get_ref<const std::string&>().c_str(), batch.c_str());
      continue;
    }
    if (found.empty()) {
      // A relative name is also looked for in the asset folders of the renderer that renders it.
      utilities::client::LogInfo("The environment image \"%s\" of %s is not beside it: the job goes without it, "
                                 "for the workers to find in their assets",
                                 name.get_ref<const std::string&>().c_str(), batch.c_str());
      continue;
    }
    images.push_back({name.get<std::string>(), found});
  }
  return images;
}

// The local batch file of each render task of a job document, by the task's index.
std::vector<std::pair<size_t, std::string>> RenderBatchFiles(const nlohmann::json& document) {
  std::vector<std::pair<size_t, std::string>> files;
  const auto tasks = document.find("tasks");
  if (tasks == document.end() || !tasks->is_array()) return files;
  for (size_t i = 0; i < tasks->size(); ++i) {
    const nlohmann::json& task = (*tasks)[i];
    if (!task.is_object() || task.value("type", nlohmann::json()) != "render" || !task.contains("recording") ||
        !task["recording"].is_object() || !task["recording"].contains("captures") ||
        !task["recording"]["captures"].is_object() || !task["recording"]["captures"].contains("file"))
      continue;
    files.emplace_back(i, PathOfFileUrl(task["recording"]["captures"]["file"]).str());
  }
  return files;
}

// Sends the environment images of each render task with the task, for a server that runs a farm
// (it offered "farm"): each is uploaded as the task's other files are and listed in the task's
// "environments" [{"name", "file"}] under the name its batch file uses (docs/job-format.md), so
// that a worker on another machine lights the scene as it was recorded. `batches` are the
// tasks' local batch files, read before their "file" members became links.
long SendEnvironments(nlohmann::json& document, const std::vector<std::pair<size_t, std::string>>& batches,
                      const VELRdgBatchHttpClient& client) {
  using namespace utilities::client;
  for (const auto& [index, batch] : batches) {
    nlohmann::json environments = nlohmann::json::array();
    for (const EnvironmentImage& image : EnvironmentImagesOf(batch)) {
      nlohmann::json entry;
      entry["name"] = CodeUnitArray(VELUnicodeString(image.name.c_str()));
      entry[kFileMember] = CodeUnitArray(VELUnicodeString(("file://" + image.path).c_str()));
      environments.push_back(std::move(entry));
    }
    if (environments.empty()) continue;
    const long result = UploadResources(environments, client);
    if (result != S_OK) return result;
    document["tasks"][index]["environments"] = std::move(environments);
  }
  return S_OK;
}

}  // namespace

struct VELRDG_LOCAL VELRdgBatchUploader::Impl {
  VELUnicodeString address = utilities::client::kLoopbackHostName;
  unsigned int port = utilities::client::kDefaultQueuePort;
  int uploadExtension = 1;  // VELRdgBatchHttpClient::SetUploadExtension
  VELString uploadCodec = "auto";  // VELRdgBatchHttpClient::SetUploadCodec
  static constexpr int kLevelNotGiven = INT_MIN;
  int uploadZstdLevel = kLevelNotGiven;  // given in the settings: a fixed level
  std::deque<VELRdgBatchJob> queue;
  std::vector<std::string> sentIds;  // of the jobs the last Send had accepted
  VELRdgBatchProgressHandler progress;
  VELRdgBatchFailure failure;  // of the last Send

  // Sends the job at the front of the queue. The caller removes it afterwards, whatever the
  // result; an exception leaves it in place.
  long SendFront(const VELRdgBatchHttpClient& client) {
    using namespace utilities::client;
    const VELRdgBatchJob& job = queue.front();
    nlohmann::json document = EmbedDocument([&job](std::ostream& stream) -> std::ostream& {
      return static_cast<const VELRdgBatchSerializable&>(job).Serialize(stream);
    });
    LogDocument(kLogDebug, "Job json:", document);

    // Read while the "file" members are still local paths.
    const std::vector<std::pair<size_t, std::string>> batches = RenderBatchFiles(document);
    long uploaded = UploadResources(document, client);
    // The uploads' answers told what the server offers; a server without a farm is sent the
    // job as it always was.
    const std::string server = std::string(address.CastToCharPtr()) + ":" + std::to_string(port);
    if (uploaded == S_OK && Offered(server, velqel::wire::kFarmToken))
      uploaded = SendEnvironments(document, batches, client);
    if (uploaded != S_OK) {
      failure = client.GetLastFailure();
      if (failure.file.empty()) {
        LogError("Failed to upload job resources");
      } else {
        LogError("Failed to upload job resources: %s (%s)", failure.file.c_str(), FailureKindName(failure.kind));
      }
      return E_FAIL;
    }

    std::ostringstream body;
    body.width(0);
    body << document;
    const std::string data = body.str();
    LogDocument(kLogDebug, "Request data:", document);
    nlohmann::json answer;
    const long result = client.SendRequest("POST", "/jobs", answer, data.c_str(), data.size(), "application/json");
    if (result != S_OK) {
      failure = client.GetLastFailure();
      return result;
    }
    LogDocument(kLogDebug, "Response json:", answer);
    // The subscript turns a null answer into an object and adds a missing "id" as null, so
    // that the conversion raises the type error for every answer without a string "id".
    std::string id = answer["id"].get<std::string>();
    if (id.empty()) {
      LogError("No job id in response");
      failure = VELRdgBatchFailure();
      failure.kind = VELRdgBatchFailure::Kind::kInvalidAnswer;
      failure.request = "POST /jobs";
      failure.reason = "no job id in the answer";
      return E_FAIL;
    }
    sentIds.push_back(std::move(id));
    return S_OK;
  }
};

VELRdgBatchUploader::VELRdgBatchUploader(const VELUnicodeString& address, unsigned int port)
    : impl_(new (std::nothrow) Impl()) {
  VELRDG_ASSERT_IMPL(impl_, kUploaderSource);
  impl_->address = address;
  impl_->port = port;
}

VELRdgBatchUploader::VELRdgBatchUploader(const char* repository) : impl_(new (std::nothrow) Impl()) {
  VELRDG_ASSERT_IMPL(impl_, kUploaderSource);
  const utilities::client::SettingsReader settings(repository);
  if (!settings.IsOpen()) return;
  VELString address(impl_->address.CastToCharPtr());
  settings.Read("QueueAddress", address);
  impl_->address = address.CastToCharPtr();
  unsigned int port = impl_->port;
  settings.Read("QueuePort", port);
  impl_->port = port != 0 ? port : utilities::client::kDefaultQueuePort;
  settings.Read("QueueUploadExtension", impl_->uploadExtension);
  settings.Read("QueueUploadCodec", impl_->uploadCodec);
  settings.Read("QueueUploadZstdLevel", impl_->uploadZstdLevel);
}

VELRdgBatchUploader::~VELRdgBatchUploader() {
  impl_->queue.clear();
  delete impl_;
}

long VELRdgBatchUploader::AddPayload(const VELRdgBatchJob& job) const {
  impl_->queue.emplace_back(job);
  return S_OK;
}

long VELRdgBatchUploader::Send() const {
  using namespace utilities::client;
  impl_->sentIds.clear();
  impl_->failure = VELRdgBatchFailure();
  if (impl_->queue.empty()) {
    impl_->failure.kind = VELRdgBatchFailure::Kind::kNothingToSend;
    return E_FAIL;
  }
  if (impl_->address == kLoopbackHostName) StartLocalQueueServer(impl_->port);
  StartQueueMonitor(impl_->address, impl_->port);
  LogInfo("Sending jobs...");
  const VELRdgBatchHttpClient client(impl_->address.CastToCharPtr(), impl_->port);
  client.SetProgressHandler(impl_->progress);
  client.SetUploadExtension(impl_->uploadExtension);
  const bool levelGiven = impl_->uploadZstdLevel != Impl::kLevelNotGiven;
  client.SetUploadCodec(impl_->uploadCodec.CastToCharPtr(), levelGiven ? impl_->uploadZstdLevel : 1);
  client.SetUploadZstdAdapt(!levelGiven);
  long result = S_OK;
  while (!impl_->queue.empty() && result == S_OK) {
    result = impl_->SendFront(client);
    impl_->queue.pop_front();
  }
  LogInfo("Sending jobs... done");
  return result;
}

std::vector<std::string> VELRdgBatchUploader::GetSentJobIds() const { return impl_->sentIds; }

VELRdgBatchFailure VELRdgBatchUploader::GetLastFailure() const { return impl_->failure; }

void VELRdgBatchUploader::SetProgressHandler(VELRdgBatchProgressHandler handler) const {
  impl_->progress = std::move(handler);
}

}  // namespace lre
