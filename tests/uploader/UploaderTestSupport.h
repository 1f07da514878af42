// Shared pieces of the uploader suites: a task of the tests' own whose document is any JSON
// value, file URLs as the recording writes them, and the log lines a call wrote.
#pragma once

#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostFramework/VELUnicodeString.h"
#include "VELRdgBatchTask.h"

namespace uploadertest {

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
inline nlohmann::json Units(const std::string& text) {
  nlohmann::json units = nlohmann::json::array();
  for (const char16_t unit : vel::Utf8ToUtf16(text)) units.push_back(static_cast<unsigned>(unit));
  return units;
}

// UTF-8 text of a code-unit array.
inline std::string TextOf(const nlohmann::json& units) {
  std::u16string wide;
  for (const auto& unit : units) wide.push_back(static_cast<char16_t>(unit.get<unsigned>()));
  return vel::Utf16ToUtf8(wide.data(), wide.size());
}

// The "file" member value that names the local file `path`: "file://" and the path.
inline nlohmann::json FileUrl(const std::string& path) { return Units("file://" + path); }

// Collects what the logger writes to standard output while it lives. Lines are given from the
// level name on ("info : Sending jobs..."); continuation lines of a message as they are.
class LogCapture {
 public:
  LogCapture() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
  ~LogCapture() { std::cout.rdbuf(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return LogLines(text_.str()); }
  std::string Text() const { return text_.str(); }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  static std::vector<std::string> LogLines(const std::string& text) {
    static const std::string kMarker = "RZ4    lmnx ";
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      const size_t marker = line.find(kMarker);
      lines.push_back(line.compare(0, 4, "  0.") == 0 && marker != std::string::npos
                          ? line.substr(marker + kMarker.size())
                          : line);
    }
    return lines;
  }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

}  // namespace uploadertest
