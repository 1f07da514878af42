// The logo task: a logo stamped onto the images of a folder by the render queue.
#include "VELRdgBatchLogoTask.h"

#include <new>

#include "VELRdgBatchJson.h"
#include "VELRdgBatchUtilities.h"

namespace lre {

namespace {
const char* const kLogoSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchLogoTask";

// Read before the Impl is made, so that nothing is left behind when reading throws.
VELRdgBatchLogoTask::Parameters ParametersFromSettings(const char* repository) {
  VELRdgBatchLogoTask::Parameters parameters;
  VELString logoName = "Orwen";
  utilities::client::SettingsReader(repository).Read("LogoName", logoName);
  parameters.logo = logoName.CastToCharPtr();
  return parameters;
}
}  // namespace

struct VELRDG_LOCAL VELRdgBatchLogoTask::Impl {
  explicit Impl(const Parameters& values) : parameters(values) {}
  Parameters parameters;
};

VELRdgBatchLogoTask::VELRdgBatchLogoTask(const Parameters& parameters) : impl_(new (std::nothrow) Impl(parameters)) {
  VELRDG_ASSERT_IMPL(impl_, kLogoSource);
}

VELRdgBatchLogoTask::VELRdgBatchLogoTask(const char* repository)
    : impl_(new (std::nothrow) Impl(ParametersFromSettings(repository))) {
  VELRDG_ASSERT_IMPL(impl_, kLogoSource);
}

VELRdgBatchLogoTask::VELRdgBatchLogoTask(const VELRdgBatchLogoTask& other)
    : VELRdgBatchTask(other), impl_(new (std::nothrow) Impl(other.impl_->parameters)) {
  VELRDG_ASSERT_IMPL(impl_, kLogoSource);
}

VELRdgBatchLogoTask& VELRdgBatchLogoTask::operator=(const VELRdgBatchLogoTask& other) {
  if (this != &other) impl_->parameters = other.impl_->parameters;
  return *this;
}

VELRdgBatchLogoTask::~VELRdgBatchLogoTask() { delete impl_; }

std::unique_ptr<VELRdgBatchTask> VELRdgBatchLogoTask::Clone() const {
  return std::unique_ptr<VELRdgBatchTask>(new VELRdgBatchLogoTask(*this));
}

std::ostream& VELRdgBatchLogoTask::Serialize(std::ostream& stream) const {
  using utilities::client::CodeUnitArray;
  const Parameters& p = impl_->parameters;
  nlohmann::json document;
  document["type"] = "logo";
  document["directory"] = CodeUnitArray(p.directory);
  document["selector"] = CodeUnitArray(p.selector);
  // The logo name is written as text, unlike the folder texts.
  document["logo"] = p.logo.CastToCharPtr();
  document["position"] = p.position;
  stream << document;
  return stream;
}

}  // namespace lre
