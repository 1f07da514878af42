// The uploader: the queue of jobs, their resources uploaded and the jobs posted.
#include "VELRdgBatchUploader.h"

#include <algorithm>
#include <deque>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VELRdgBatchHttpClient.h"
#include "VELRdgBatchJson.h"
#include "VELRdgBatchQueueLaunch.h"
#include "VELRdgBatchUtilities.h"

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

}  // namespace

struct VELRDG_LOCAL VELRdgBatchUploader::Impl {
  VELUnicodeString address = utilities::client::kLoopbackHostName;
  unsigned int port = utilities::client::kDefaultQueuePort;
  int uploadExtension = 1;  // VELRdgBatchHttpClient::SetUploadExtension
  VELString uploadCodec = "auto";  // VELRdgBatchHttpClient::SetUploadCodec
  int uploadZstdLevel = 1;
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

    if (UploadResources(document, client) != S_OK) {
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
  client.SetUploadCodec(impl_->uploadCodec.CastToCharPtr(), impl_->uploadZstdLevel);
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
