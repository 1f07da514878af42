// The video task: images of a folder assembled into a video by the render queue.
#include "VELRdgBatchVideoTask.h"

#include <new>

#include "VELRdgBatchJson.h"
#include "VELRdgBatchUtilities.h"

namespace lre {

namespace {
// Holds the settings of one video task and writes them as a JSON object of type "video". The
// parameters come from the caller or from a settings repository, and each task keeps them in an
// Impl of its own, so changing one copy leaves the others alone. Serialize reads them from there.
const char* const kVideoSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchVideoTask";

// Read before the Impl is made, so that nothing is left behind when reading throws.
VELRdgBatchVideoTask::Parameters ParametersFromSettings(const char* repository) {
  VELRdgBatchVideoTask::Parameters parameters;
  // Stays 30 when the repository cannot be opened, because SettingsReader::Read then does nothing.
  int framerate = 30;
  VELUnicodeString compression = "H.264";
  const utilities::client::SettingsReader settings(repository);
  settings.Read("SequenceFramerate", framerate);
  settings.Read("Compression", compression);
  parameters.fps = framerate;
  parameters.h264 = compression == "X.264";
  return parameters;
}
}  // namespace

struct VELRDG_LOCAL VELRdgBatchVideoTask::Impl {
  explicit Impl(const Parameters& values) : parameters(values) {}
  Parameters parameters;
};

// The nothrow new yields null when memory runs out, hence the check of impl_ in each constructor.
VELRdgBatchVideoTask::VELRdgBatchVideoTask(const Parameters& parameters)
    : impl_(new (std::nothrow) Impl(parameters)) {
  VELRDG_ASSERT_IMPL(impl_, kVideoSource);
}

VELRdgBatchVideoTask::VELRdgBatchVideoTask(const char* repository)
    : impl_(new (std::nothrow) Impl(ParametersFromSettings(repository))) {
  VELRDG_ASSERT_IMPL(impl_, kVideoSource);
}

VELRdgBatchVideoTask::VELRdgBatchVideoTask(const VELRdgBatchVideoTask& other)
    : VELRdgBatchTask(other), impl_(new (std::nothrow) Impl(other.impl_->parameters)) {
  VELRDG_ASSERT_IMPL(impl_, kVideoSource);
}

VELRdgBatchVideoTask& VELRdgBatchVideoTask::operator=(const VELRdgBatchVideoTask& other) {
  // Copies the values, not the pointer: each destructor deletes its own Impl.
  if (this != &other) impl_->parameters = other.impl_->parameters;
  return *this;
}

VELRdgBatchVideoTask::~VELRdgBatchVideoTask() { delete impl_; }

std::unique_ptr<VELRdgBatchTask> VELRdgBatchVideoTask::Clone() const {
  return std::unique_ptr<VELRdgBatchTask>(new VELRdgBatchVideoTask(*this));
}

std::ostream& VELRdgBatchVideoTask::Serialize(std::ostream& stream) const {
  using utilities::client::CodeUnitArray;
  const Parameters& p = impl_->parameters;
  nlohmann::json document;
  document["type"] = "video";
  document["directory"] = CodeUnitArray(p.directory);
  document["selector"] = CodeUnitArray(p.selector);
  document["video"] = CodeUnitArray(p.video);
  document["fps"] = p.fps;
  document["h264"] = p.h264;
  // The stream's width sets the indentation in nlohmann's operator<<; a width of 0 gives compact
  // text.
  stream << document;
  return stream;
}

}  // namespace lre
