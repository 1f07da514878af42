/*
 * Turns UTF-16 text into a JSON array of its code units as numbers, and such an array back into
 * text as long as it is ASCII.
 */
#include "rdgtest/CodeUnits.h"

namespace rdgtest {

nlohmann::json UnitsOf(const std::u16string& text) {
  nlohmann::json units = nlohmann::json::array();
  for (const char16_t unit : text) units.push_back(static_cast<unsigned>(unit));
  return units;
}

std::string AsciiOfUnits(const nlohmann::json& units) {
  std::string text;
  if (!units.is_array()) return "<not an array>";
  for (const auto& unit : units) {
    if (!unit.is_number_unsigned() || unit.get<unsigned>() >= 128) return "<not ASCII>";
    text += static_cast<char>(unit.get<unsigned>());
  }
  return text;
}

}  // namespace rdgtest
