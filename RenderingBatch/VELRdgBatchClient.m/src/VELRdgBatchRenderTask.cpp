// The render task: a recording to render on a backend, made from values or from settings.
#include "VELRdgBatchRenderTask.h"

#include <new>
#include <string>
#include <utility>

#include "VELRdgBatchJson.h"
#include "VELRdgBatchUtilities.h"

namespace lre {

namespace {

const char* const kRenderTaskSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchRenderTask";

// The render engines a "RenderEngine" setting numbers, from 0: "iray", "lumenix", "irt",
// "iray_cloud", "zephr_cloud", "irt_cloud", "lumenix_cloud". Only "lumenix_cloud" matters here:
// it is the engine that renders on a distributed service.
constexpr int kLumenixCloudEngine = 6;

bool IsDeviceMode(const std::string& mode) { return mode == "mixed" || mode == "cuda" || mode == "cpu"; }

// The lumenix device mode of a "RenderMode" text such as "iray:cpu; irt:cuda; lumenix:cpu":
// the whole text when it is a mode itself, else what stands after "lumenix" and one more
// character, up to the next ";". Case-sensitive and untrimmed; anything that is not a mode
// is "cpu".
std::string LumenixDeviceMode(const std::string& renderMode) {
  if (IsDeviceMode(renderMode)) return renderMode;
  std::string mode;
  static const std::string kLumenix = "lumenix";
  const size_t found = renderMode.find(kLumenix);
  if (found != std::string::npos) {
    const size_t after = found + kLumenix.size();
    if (after < renderMode.size()) {
      const size_t start = after + 1;  // normally skips the colon
      const size_t end = renderMode.find(';', start);
      mode = renderMode.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
  }
  return IsDeviceMode(mode) ? mode : "cpu";
}

struct RenderSettings {
  VELRdgBatchRenderTask::Backend backend = VELRdgBatchRenderTask::Cpu;
  std::string host;
  unsigned short port = 9000;
};

RenderSettings ReadRenderSettings(const char* repository) {
  int engine = 1;
  VELString renderMode = "iray:cpu; irt:cuda; lumenix:cpu";
  const utilities::client::SettingsReader settings(repository);
  settings.Read("RenderEngine", engine);
  settings.Read("RenderMode", renderMode);

  RenderSettings result;
  result.backend = LumenixDeviceMode(renderMode.str()) == "cuda" ? VELRdgBatchRenderTask::Cuda
                                                                  : VELRdgBatchRenderTask::Cpu;

  VELUnicodeString hostName;
  unsigned int port = 9000;
  const utilities::client::SettingsReader precise("LumenixPreciseRepository");
  unsigned int distributed = 0;
  precise.Read("DistributedRendering", distributed);
  if (engine == kLumenixCloudEngine && distributed != 0) {
    precise.Read("HostName", hostName);
    precise.Read("Port", port);
  }
  result.host = hostName.CastToCharPtr();
  result.port = static_cast<unsigned short>(port & 0xFFFFu);
  return result;
}

}  // namespace

struct VELRDG_LOCAL VELRdgBatchRenderTask::Impl {
  Impl(const VELRdgBatchRecording& rec, Backend back, std::string hostName, unsigned short portNumber,
       std::string tokenText)
      : recording(rec), backend(back), host(std::move(hostName)), port(portNumber), tokens(std::move(tokenText)) {}

  VELRdgBatchRecording recording;  // shares the caller's recording state
  Backend backend;
  std::string host;
  unsigned short port;
  std::string tokens;
};

VELRdgBatchRenderTask::VELRdgBatchRenderTask(const VELRdgBatchRecording& recording, const Backend& backend,
                                             const char* host, unsigned short port, const char* tokens)
    : impl_(new (std::nothrow) Impl(recording, backend, host ? host : "", port, tokens ? tokens : "")) {
  VELRDG_ASSERT_IMPL(impl_, kRenderTaskSource);
}

VELRdgBatchRenderTask::VELRdgBatchRenderTask(const VELRdgBatchRecording& recording, const char* repository,
                                             const char* tokens)
    : impl_(nullptr) {
  // Read before the Impl is made, so that nothing is left behind when reading throws.
  RenderSettings settings = ReadRenderSettings(repository);
  impl_ = new (std::nothrow)
      Impl(recording, settings.backend, std::move(settings.host), settings.port, tokens ? tokens : "");
  VELRDG_ASSERT_IMPL(impl_, kRenderTaskSource);
}

VELRdgBatchRenderTask::VELRdgBatchRenderTask(const VELRdgBatchRenderTask& other)
    : VELRdgBatchTask(other),
      impl_(new (std::nothrow) Impl(other.impl_->recording, other.impl_->backend, other.impl_->host,
                                    other.impl_->port, other.impl_->tokens)) {
  VELRDG_ASSERT_IMPL(impl_, kRenderTaskSource);
}

VELRdgBatchRenderTask& VELRdgBatchRenderTask::operator=(const VELRdgBatchRenderTask& other) {
  if (this != &other) {
    impl_->recording = other.impl_->recording;
    impl_->backend = other.impl_->backend;
    impl_->host = other.impl_->host;
    impl_->port = other.impl_->port;
    impl_->tokens = other.impl_->tokens;
  }
  return *this;
}

VELRdgBatchRenderTask::~VELRdgBatchRenderTask() { delete impl_; }

std::unique_ptr<VELRdgBatchTask> VELRdgBatchRenderTask::Clone() const {
  return std::unique_ptr<VELRdgBatchTask>(new VELRdgBatchRenderTask(*this));
}

std::ostream& VELRdgBatchRenderTask::Serialize(std::ostream& stream) const {
  const Impl& task = *impl_;
  nlohmann::json document;
  document["type"] = "render";
  document["backend"] = static_cast<int32_t>(task.backend);
  document["host"] = task.host;
  document["port"] = task.port;
  document["tokens"] = task.tokens;
  document["recording"] = utilities::client::EmbedDocument([&task](std::ostream& inner) -> std::ostream& {
    return static_cast<const VELRdgBatchSerializable&>(task.recording).Serialize(inner);
  });
  stream << document;
  return stream;
}

}  // namespace lre
