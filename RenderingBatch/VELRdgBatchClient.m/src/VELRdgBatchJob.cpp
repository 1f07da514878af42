// The serialisable bases, the shared JSON helpers and the job.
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

VELRdgBatchSerializable::VELRdgBatchSerializable() = default;
VELRdgBatchSerializable::~VELRdgBatchSerializable() = default;

VELRdgBatchTask::VELRdgBatchTask() = default;
VELRdgBatchTask::~VELRdgBatchTask() = default;

namespace utilities {
namespace client {

nlohmann::json CodeUnitArray(const VELUnicodeString& text) {
  const int length = text.ConvertToWChar(nullptr);
  std::vector<char16_t> buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, 0);
  text.ConvertToWChar(buffer.data(), static_cast<int>(buffer.size()));
  nlohmann::json units = nlohmann::json::array();
  for (const char16_t unit : buffer) {
    if (unit == 0) break;
    units.push_back(static_cast<uint16_t>(unit));
  }
  return units;
}

VELUnicodeString TextFromCodeUnits(const nlohmann::json& units) {
  using nlohmann::json;
  if (!units.is_array()) {
    throw json::type_error::create(302, std::string("type must be array, but is ") + units.type_name(), &units);
  }
  std::u16string wide;
  wide.reserve(units.size());
  for (const json& unit : units) {
    bool inRange = false;
    if (unit.is_number_unsigned()) {
      inRange = unit.get<uint64_t>() <= 0xFFFF;
    } else if (unit.is_number_integer()) {
      const int64_t value = unit.get<int64_t>();
      inRange = value >= 0 && value <= 0xFFFF;
    }
    if (!inRange) {
      throw json::type_error::create(302, "a code unit must be an integer from 0 to 65535, but is " + unit.dump(),
                                     &units);
    }
    wide.push_back(static_cast<char16_t>(unit.get<uint64_t>()));
  }
  VELUnicodeString text;
  text.BuildFromWChar(wide);
  return text;
}

nlohmann::json EmbedDocument(const DocumentWriter& write) {
  std::stringstream stream;
  write(stream);
  return nlohmann::json::parse(stream.str(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

namespace {

const char* const kMaskedKey = "tokens";

bool IsSecret(const nlohmann::json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

bool HasSecret(const nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if ((it.key() == kMaskedKey && IsSecret(it.value())) || HasSecret(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (HasSecret(element)) return true;
    }
  }
  return false;
}

void MaskSecrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == kMaskedKey && IsSecret(it.value())) {
        it.value() = "***";
      } else {
        MaskSecrets(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) MaskSecrets(element);
  }
}

std::string DumpIndented(const nlohmann::json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string DumpForLog(const nlohmann::json& document) {
  // Copy only when there is something to hide: documents with recordings can be large.
  if (!HasSecret(document)) return DumpIndented(document);
  nlohmann::json masked = document;
  MaskSecrets(masked);
  return DumpIndented(masked);
}

void LogDocument(int level, const char* format, const nlohmann::json& document) {
  Logger& logger = Logger::Instance();
  if (level < kLogError || level > kLogDebug || format == nullptr || logger.Threshold() < level) return;
  logger.Write(level, format, DumpForLog(document).c_str());
}

}  // namespace client
}  // namespace utilities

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
  Impl& operator=(Impl&&) noexcept = default;

  VELUnicodeString alias;
  std::string user;
  std::string organization;
  std::vector<std::unique_ptr<VELRdgBatchTask>> tasks;  // clones owned by the job; none is null
};

VELRdgBatchJob::VELRdgBatchJob(const char* user, const char* organization)
    : impl_(new (std::nothrow) Impl(user, organization)) {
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

long VELRdgBatchJob::AppendTask(const VELRdgBatchTask& task) const {
  std::unique_ptr<VELRdgBatchTask> clone = task.Clone();
  if (!clone) {
    utilities::client::Logger::Instance().Write(utilities::client::kLogError,
                                                "The task could not be cloned; it is not added to the job");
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
  document["alias"] = CodeUnitArray(impl_->alias);
  document["user"] = impl_->user;
  document["organization"] = impl_->organization;
  for (const auto& task : impl_->tasks) {
    document["tasks"].push_back(EmbedDocument([&](std::ostream& inner) -> std::ostream& {
      return static_cast<const VELRdgBatchSerializable&>(*task).Serialize(inner);
    }));
  }
  LogDocument(kLogDebug, "Job json:\n%s", document);
  stream.width(2);
  stream << document;
  return stream;
}

}  // namespace lre
