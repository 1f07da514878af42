// The JSON helpers shared by every class that writes or reads a document.
#include "VELRdgBatchJson.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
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

// A log line shows a document this deep at most; deeper values become kDeeperMarker. The dump
// of the JSON library recurses once per level, and an answer from a server may be nested as
// deep as it likes: the host must not die of showing it.
constexpr int kMaxShownDepth = 128;
const char* const kDeeperMarker = "<nested deeper than 128 levels>";

// Whether the shown text needs a copy of `document`: a secret to mask or a value too deep to
// show. Walks the document without recursion.
bool NeedsShownCopy(const nlohmann::json& document) {
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&document, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    if (depth > kMaxShownDepth) return true;
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (value->is_object() && it.key() == kMaskedKey && IsSecret(it.value())) return true;
      pending.emplace_back(&it.value(), depth + 1);
    }
  }
  return false;
}

// The copy of `document` that a log line shows: every secret masked, every container deeper
// than kMaxShownDepth replaced by kDeeperMarker. Made without recursion.
nlohmann::json ShownCopy(const nlohmann::json& document) {
  struct Item {
    const nlohmann::json* source;
    nlohmann::json* target;  // stays valid: a container gets all its elements before any is filled
    int depth;
  };
  nlohmann::json shown;
  std::vector<Item> pending{{&document, &shown, 1}};
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    const nlohmann::json& source = *item.source;
    nlohmann::json& target = *item.target;
    if (!source.is_structured()) {
      target = source;
    } else if (item.depth > kMaxShownDepth) {
      target = kDeeperMarker;
    } else if (source.is_array()) {
      target = nlohmann::json::array();
      auto& elements = target.get_ref<nlohmann::json::array_t&>();
      elements.resize(source.size());
      for (size_t i = 0; i < source.size(); ++i) pending.push_back({&source[i], &elements[i], item.depth + 1});
    } else {
      target = nlohmann::json::object();
      for (auto it = source.begin(); it != source.end(); ++it) {
        nlohmann::json& member = target[it.key()];
        if (it.key() == kMaskedKey && IsSecret(it.value())) {
          member = "***";
        } else {
          pending.push_back({&it.value(), &member, item.depth + 1});
        }
      }
    }
  }
  return shown;
}

std::string DumpIndented(const nlohmann::json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string DumpForLog(const nlohmann::json& document) {
  // Copy only when there is something to hide or cut: documents with recordings can be large.
  if (!NeedsShownCopy(document)) return DumpIndented(document);
  return DumpIndented(ShownCopy(document));
}

void LogDocument(int level, const char* heading, const nlohmann::json& document) {
  Logger& logger = Logger::Instance();
  if (heading == nullptr || !logger.Shows(level)) return;
  logger.Write(level, "%s\n%s", heading, DumpForLog(document).c_str());
}

}  // namespace client
}  // namespace utilities
}  // namespace lre
