// Text as the job documents and the queue's answers carry it: an array of UTF-16 code units.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace rdgtest {

// The code-unit array of `text`.
nlohmann::json UnitsOf(const std::u16string& text);

// The text of a code-unit array whose units are all ASCII; "<not an array>" or "<not ASCII>"
// when it is not one, so that a comparison with the expected text fails readably.
std::string AsciiOfUnits(const nlohmann::json& units);

}  // namespace rdgtest
