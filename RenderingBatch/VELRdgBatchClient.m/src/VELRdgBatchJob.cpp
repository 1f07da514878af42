// The serialisable bases and the job.
#include "VELRdgBatchJob.h"

#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "VELRdgBatchJson.h"
#include "VELRdgBatchUtilities.h"

namespace lre {

// Keeps a job's alias, user, organization and tasks, and writes them as one JSON document. Tasks
// are cloned when appended and when the job is copied, so no two jobs hold the same task object.
// On output each task writes its own document, which is parsed and nested in the job's.
VELRdgBatchSerializable::VELRdgBatchSerializable() = default;
VELRdgBatchSerializable::~VELRdgBatchSerializable() = default;

VELRdgBatchTask::VELRdgBatchTask() = default;
VELRdgBatchTask::~VELRdgBatchTask() = default;

namespace {
const char* const kJobSource = "RenderingBatch/VELRdgBatchClient.m/src/VELRdgBatchJob";
}  // namespace

struct VELRDG_LOCAL VELRdgBatchJob::Impl {
  Impl(const char* userText, const char* organizationText)
      : user(userText ? userText : ""), organization(organizationText ? organizationText : "") {}

  // Deep: the tasks are cloned. Throws what a clone or an allocation throws.
  Impl(const Impl& other) : alias(other.alias), user(other.user), organization(other.organization) {
    tasks.reserve(other.tasks.size());
    for (const auto& task : other.tasks) tasks.push_back(task->Clone());
  }
  // The copy constructor above suppresses the implicit move assignment, which the job's operator=
  // needs to take over its finished copy.
  Impl& operator=(Impl&&) noexcept = default;

  VELUnicodeString alias;
  std::string user;
  std::string organization;
  std::vector<std::unique_ptr<VELRdgBatchTask>> tasks;  // clones owned by the job; none is null
};

VELRdgBatchJob::VELRdgBatchJob(const char* user, const char* organization)
    : impl_(new (std::nothrow) Impl(user, organization)) {
  // A failed allocation of the Impl itself gives null here; exceptions from its members'
  // constructors still pass through.
  VELRDG_ASSERT_IMPL(impl_, kJobSource);
}

VELRdgBatchJob::VELRdgBatchJob(const VELRdgBatchJob& other)
    : VELRdgBatchSerializable(other), impl_(new (std::nothrow) Impl(*other.impl_)) {
  VELRDG_ASSERT_IMPL(impl_, kJobSource);
}

VELRdgBatchJob& VELRdgBatchJob::operator=(const VELRdgBatchJob& other) {
  if (this == &other) return *this;
  // The copy is made first, so a failure leaves this job as it was.
  Impl copy(*other.impl_);
  *impl_ = std::move(copy);
  return *this;
}

VELRdgBatchJob::~VELRdgBatchJob() { delete impl_; }

// Const covers only the pointer impl_, so the job's tasks can still change.
long VELRdgBatchJob::AppendTask(const VELRdgBatchTask& task) const {
  std::unique_ptr<VELRdgBatchTask> clone = task.Clone();
  // Keeps null out of the list, because copying and Serialize dereference every entry unchecked.
  if (!clone) {
    utilities::client::LogError("The task could not be cloned; it is not added to the job");
    return E_FAIL;
  }
  impl_->tasks.push_back(std::move(clone));
  return S_OK;
}

long VELRdgBatchJob::SetAlias(const VELUnicodeString& alias) const {
  impl_->alias = alias;
  return S_OK;
}

std::ostream& VELRdgBatchJob::Serialize(std::ostream& stream) const {
  using namespace utilities::client;
  nlohmann::json document;
  // An array of UTF-16 code units, not a string: "Ab" becomes [65, 98].
  document["alias"] = CodeUnitArray(impl_->alias);
  document["user"] = impl_->user;
  document["organization"] = impl_->organization;
  // The first push_back turns the missing value into an array, so a job without tasks has no
  // "tasks" key.
  for (const auto& task : impl_->tasks) {
    document["tasks"].push_back(EmbedDocument([&](std::ostream& inner) -> std::ostream& {
      return static_cast<const VELRdgBatchSerializable&>(*task).Serialize(inner);
    }));
  }
  LogDocument(kLogDebug, "Job json:", document);
  // The JSON library takes the stream width as its indentation and resets it to 0.
  stream.width(2);
  stream << document;
  return stream;
}

}  // namespace lre
