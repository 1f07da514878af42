// Pieces of job documents for the suites that link the client library, shared or static (so
// these are inline here and not compiled into the support library): a task whose document is
// any JSON value, and UTF-8 text as code-unit arrays, converted by the host framework as the
// library converts it.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchTask.h"
#include "rdgtest/CodeUnits.h"

namespace rdgtest {

// A task whose document is the JSON value it was given.
class JsonTask : public lre::VELRdgBatchTask {
 public:
  explicit JsonTask(nlohmann::json document) : document_(std::move(document)) {}
  std::unique_ptr<lre::VELRdgBatchTask> Clone() const override { return std::make_unique<JsonTask>(*this); }

 protected:
  std::ostream& Serialize(std::ostream& stream) const override {
    stream << document_;  // takes the stream's width as the indentation and resets it
    return stream;
  }

 private:
  nlohmann::json document_;
};

// The code-unit array of UTF-8 text.
inline nlohmann::json Units(const std::string& text) { return UnitsOf(vel::Utf8ToUtf16(text)); }

// The UTF-8 text of a code-unit array.
inline std::string TextOf(const nlohmann::json& units) {
  std::u16string wide;
  for (const auto& unit : units) wide.push_back(static_cast<char16_t>(unit.get<unsigned>()));
  return vel::Utf16ToUtf8(wide.data(), wide.size());
}

// The "file" member value that names the local file `path`: "file://" and the path.
inline nlohmann::json FileUrl(const std::string& path) { return Units("file://" + path); }

}  // namespace rdgtest
