// The JSON helpers shared by every class that writes or reads a document.
#include "VELRdgBatchJson.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "VELRdgBatchUtilities.h"

namespace lre {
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

void LogDocument(int level, const char* heading, const nlohmann::json& document) {
  Logger& logger = Logger::Instance();
  if (heading == nullptr || !logger.Shows(level)) return;
  logger.Write(level, "%s\n%s", heading, DumpForLog(document).c_str());
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
